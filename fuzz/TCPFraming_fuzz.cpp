// Stream framing of received TCP bytes in both modes: the input, cut into blocks whose
// sizes the input chooses, is fed to an event-mode and a completion-mode handler's
// framing. Afterwards every pool packet must be back in the pool or with the framer.
#include <cstdint>
#include <cstdlib>

#include "NetFuzzSupport.h"
#include "KWNet/TCPPacketHandler.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

TCPPacketHandlerClass& Stream_Handler(bool iocp) {
  static TCPPacketHandlerClass* handlers[2] = {};
  TCPPacketHandlerClass*& handler = handlers[iocp ? 1 : 0];
  if (handler == nullptr) {
    net_test::Use_Loopback_Only();
    handler = new TCPPacketHandlerClass;
    PacketHandlerParams params;
    params.Port = 0;
    params.Threaded = 0;
    params.PacketCount = 4;
    params.UseIOCP = iocp ? 1 : 0;
    Check(handler->Init(params));
  }
  return *handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool iocp : {false, true}) {
    TCPPacketHandlerClass& handler = Stream_Handler(iocp);
    handler.Reset_Stream();
    net_fuzz::Reader reader(data, size);
    while (!reader.Done()) {
      size_t block = reader.Byte() * 4 + 1;
      const uint8_t* bytes = reader.Take(block);
      if (!handler.Process_Stream_Bytes(bytes, int32_t(block))) break;
    }
    PacketPoolClass* pool = handler.Get_Pool();
    const int32_t held = pool->Get_Total_Count() - pool->Get_Free_Count();
    Check(held == 0 || held == 1);
  }
  return 0;
}
