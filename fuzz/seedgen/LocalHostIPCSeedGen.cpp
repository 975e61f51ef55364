// Seeds of the same-machine channel's ring target (LocalHostIPCFrames), written by the
// channel itself: a LocalHostIPC port sends datagrams to another port of a scratch
// runtime folder, and the bytes of the data ring between them become the seed. Frames
// of one byte, just below, at and above the target's 64-byte buffer, larger ones, and
// runs of one, a few and many.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/Assert.h"
#include "KWNet/LocalHostIPC.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

constexpr uint16_t SENDER = 7101;
constexpr uint16_t RECEIVER = 7102;

// The ring bytes after sending one datagram of each length, in order.
Bytes Ring_After(const std::vector<uint32_t>& lengths, bool& ok) {
  ok = true;
  LocalHostIPC sender;
  sender.Open_Port(SENDER);
  LocalHostIPC receiver;  // its port must exist for the channel to open
  receiver.Open_Port(RECEIVER);
  uint8_t fill = 0;
  for (uint32_t length : lengths) {
    std::vector<uint8_t> datagram(length);
    for (uint8_t& b : datagram) b = fill++;
    ok = sender.Send_To(datagram.data(), int32_t(length), IPAddressClass(IP_LOOPBACK_ADDRESS, RECEIVER)) ==
             int32_t(length) &&
         ok;
  }
  SharedMemoryRingStruct ring;
  Bytes bytes;
  if (Open_Shared_Memory_Ring(LocalHostIPC::Ring_Name(SENDER, RECEIVER).c_str(), ring, LOCAL_HOST_IPC_RING_SIZE)) {
    bytes.resize(Get_Shared_Memory_Ring_Used(ring));
    if (!bytes.empty()) ok = Read_Shared_Memory_Ring_Unlocked(ring, bytes.data(), uint32_t(bytes.size())) == bytes.size() && ok;
    Close_Shared_Memory_Ring(ring);
  } else {
    ok = false;
  }
  receiver.Close();
  sender.Close();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  fuzz_scratch::Create_Folder("/tmp/kw-lhipc-seedgen-XXXXXX");
  setenv("XDG_RUNTIME_DIR", fuzz_scratch::Folder().c_str(), 1);
  Set_Assert_Handler_Hook([](const char*, const char*, int32_t, uint32_t, uint32_t, const char*, bool) {});
  struct Layout {
    const char* Name;
    std::vector<uint32_t> Lengths;
  };
  const Layout layouts[] = {
      {"one-byte", {1}},
      {"buffer-less-one", {63}},
      {"buffer", {64}},
      {"buffer-plus-one", {65}},
      {"large", {1400}},
      {"few", {3, 64, 1, 65, 10}},
      {"many-small", std::vector<uint32_t>(60, 7)},
  };
  for (const Layout& layout : layouts) {
    bool ok = false;
    const Bytes bytes = Ring_After(layout.Lengths, ok);
    out.Add("LocalHostIPCFrames", layout.Name, bytes, ok);
  }
  fuzz_scratch::Remove_Folder();
  return out.Finish("same-machine rings");
}
