// Shared by the networking fuzz targets: one unthreaded packet handler on a free port of
// 127.0.0.1 whose send function only counts (nothing leaves the process), and a reader
// of the fuzzer's bytes that yields zeros past the end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"

namespace net_fuzz {

inline PacketHandlerClass& Handler() {
  static PacketHandlerClass* handler = [] {
    net_test::Use_Loopback_Only();
    auto* made = new PacketHandlerClass;
    PacketHandlerParams params;
    params.Threaded = 0;
    params.PacketCount = 8;
    for (int attempt = 0; attempt < 20; ++attempt) {
      params.Port = net_test::Free_Port();
      if (params.Port != 0 && made->Init(params)) break;
    }
    if (made->Get_Pool() == nullptr) std::abort();
    made->Set_Send_Function([](int, const void*, int32_t length, int32_t, const sockaddr_in&) { return length; });
    return made;
  }();
  return *handler;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  bool Done() const { return At >= Size; }
  uint32_t Byte() { return At < Size ? Data[At++] : 0; }
  uint32_t Word() { return Byte() | (Byte() << 8); }
  // Up to `count` bytes; `count` becomes the number taken.
  const uint8_t* Take(size_t& count) {
    count = std::min(count, Size - std::min(At, Size));
    const uint8_t* start = Data + At;
    At += count;
    return start;
  }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
};

}  // namespace net_fuzz
