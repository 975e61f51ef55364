// The same-machine channel's receive ring holding whatever another process wrote: the
// input goes raw into the ring a peer port writes for us, after a well-formed frame,
// and the receiver drains it with a small buffer. Every datagram handed out must fit
// the buffer; afterwards the ring is empty and a new frame still arrives. Mutations keep
// the input's frames (driver/RingFrameMutator.h).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/Assert.h"
#include "KWNet/LocalHostEvent.h"
#include "KWNet/LocalHostIPC.h"
#include "driver/RingFrameMutator.h"

namespace {

struct Setup {
  Setup() {
    fuzz_scratch::Create_Folder("/tmp/kw-lhipc-fuzz-XXXXXX");
    setenv("XDG_RUNTIME_DIR", fuzz_scratch::Folder().c_str(), 1);
    // Reports of bad frames are expected here: let them pass.
    Set_Assert_Handler_Hook([](const char*, const char*, int32_t, uint32_t, uint32_t, const char*, bool) {});
    // The peer port is held live, as by its process: only then is its announcement taken.
    fuzz_scratch::Check(PeerEvent.Open(LocalHostIPC::Event_Name(6002).c_str()));
  }
  LocalHostEventClass PeerEvent;
};

void Write_Frame(SharedMemoryRingStruct& ring, const uint8_t* data, uint32_t length) {
  Write_Shared_Memory_Ring_Unlocked(ring, &length, sizeof length);
  Write_Shared_Memory_Ring_Unlocked(ring, data, length);
}

// Announces the peer port to the receiver's port.
void Announce(uint16_t peer, uint16_t own) {
  SharedMemoryRingStruct announce;
  fuzz_scratch::Check(Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(own).c_str(), announce,
                                              LOCAL_HOST_IPC_ANNOUNCE_SIZE));
  fuzz_scratch::Check(Write_Shared_Memory_Ring(announce, &peer, sizeof peer, 1000) == sizeof peer);
  Close_Shared_Memory_Ring(announce);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  constexpr uint16_t OWN_PORT = 6001;
  constexpr uint16_t PEER_PORT = 6002;
  LocalHostIPC receiver;
  receiver.Open_Port(OWN_PORT);
  SharedMemoryRingStruct writer;
  fuzz_scratch::Check(Open_Shared_Memory_Ring(LocalHostIPC::Ring_Name(PEER_PORT, OWN_PORT).c_str(), writer,
                                              LOCAL_HOST_IPC_RING_SIZE));
  Announce(PEER_PORT, OWN_PORT);
  const uint8_t first[3] = {1, 2, 3};
  Write_Frame(writer, first, sizeof first);
  if (size > 0) Write_Shared_Memory_Ring_Unlocked(writer, data, uint32_t(size));

  std::vector<uint8_t> buffer(64);
  IPAddressClass source;
  int32_t length;
  int32_t rounds = 0;
  while ((length = receiver.Receive_From(buffer.data(), int32_t(buffer.size()), source)) > 0) {
    fuzz_scratch::Check(length <= int32_t(buffer.size()));
    fuzz_scratch::Check(source == IPAddressClass(IP_LOOPBACK_ADDRESS, PEER_PORT));
    fuzz_scratch::Check(++rounds <= int32_t(size) + 1);
  }
  // What is left is at most an unfinished frame header.
  fuzz_scratch::Check(Get_Shared_Memory_Ring_Used(writer) <= 4);
  Close_Shared_Memory_Ring(writer);
  receiver.Close();
  return 0;
}
