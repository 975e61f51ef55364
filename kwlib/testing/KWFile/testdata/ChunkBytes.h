// Byte helpers of the chunk-file tests.
#pragma once

#include <cstdint>
#include <vector>

#include "KWFile/MemoryFile.h"

namespace chunk_test {

using Bytes = std::vector<uint8_t>;

// Every byte the memory file holds.
inline Bytes Contents(MemoryFileClass& file) {
  const uint8_t* data = file.Get_Buffer();
  return data == nullptr ? Bytes() : Bytes(data, data + file.Size());
}

// Appends value as four bytes, least significant first unless big_endian.
inline void Append_U32(Bytes& out, uint32_t value, bool big_endian = false) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    out.push_back(uint8_t(value >> shift));
  }
}

inline void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace chunk_test
