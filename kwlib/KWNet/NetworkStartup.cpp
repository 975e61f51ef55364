/*
 * Starts and stops the process's networking around three shared objects: a packet handler, a
 * bandwidth limiter and a connection manager. Init creates whichever are missing, binds the
 * handler if it has no socket, and then starts the manager on it. A failed Init keeps what it
 * created, so the caller can either try again or call Shutdown, which deletes all three in both
 * cases.
 */
#include <memory>

#include "KWCore/Assert.h"
#include "KWNet/BandwidthLimiter.h"
#include "KWNet/ConnectionManager.h"
#include "KWNet/Network.h"
#include "KWNet/PacketHandler.h"
#include "platform/Messages.h"

namespace {

PacketHandlerClass* Installed_Handler = nullptr;
BandwidthLimiterClass* Network_Limiter = nullptr;
ConnectionManagerClass* Network_Manager = nullptr;
// Set only at the end of a successful Init. The three pointers above can be non-null while this is
// still false.
bool Network_Initialised = false;

void Network_Trace(const char* text) {
  if (Get_Debug_Print_Flag()) Debug_Printf("%s", text);
}

// Binds the handler to the first port of the range that is free.
bool Bind_Over_Range(PacketHandlerClass& handler, PacketHandlerParams& block, uint16_t base_port, int32_t count,
                     int32_t step) {
  for (int32_t i = 0; i < count; ++i) {
    // With base 2300, step 10 and count 3 the ports tried are 2300, 2310 and 2320. A count of zero
    // tries none and fails.
    block.Port = uint16_t(base_port + i * step);
    if (handler.Init(block)) return true;
  }
  Network_Trace("NetworkClass::Init -- Port bind failed!");
  return false;
}

}  // namespace

bool NetworkClass::Init(const char* name, uint16_t base_port, bool bind_local, const PacketHandlerParams* params,
                        int32_t port_count, int32_t port_step) {
  if (Get_Debug_Print_Flag()) Debug_Printf("NetworkClass::Init with port %u", unsigned(base_port));
  if (Network_Limiter == nullptr) Network_Limiter = new BandwidthLimiterClass();
  if (Network_Manager == nullptr) Network_Manager = new ConnectionManagerClass();
  if (Installed_Handler == nullptr) Set_Packet_Handler(new PacketHandlerClass("PacketHandler Thread"));
  // A handler an earlier Init could not bind is bound now, over this range.
  if (!Installed_Handler->Has_Socket()) {
    // Works on a copy, because BindLocal and each attempted Port are written into it and the
    // caller's block is const.
    PacketHandlerParams block = params != nullptr ? *params : PacketHandlerParams();
    block.BindLocal = bind_local ? 1 : 0;
    // Returning here leaves the handler installed without a socket, which is the state the test
    // above looks for on the next call.
    if (!Bind_Over_Range(*Installed_Handler, block, base_port, port_count, port_step)) return false;
    Network_Limiter->Set_Capacity(NETWORK_LIMITER_CAPACITY);
    Network_Limiter->Set_Rate(NETWORK_LIMITER_RATE);
    Installed_Handler->Set_Bandwidth_Limiter(Network_Limiter);
  }
  if (!Network_Manager->Start(name, Installed_Handler, 0, false, nullptr)) {
    Network_Trace("NetworkClass::Init -- Initialization failed!");
    return false;
  }
  // The result is not checked: failing to list local addresses does not fail the start-up.
  Find_Local_Addresses();
  Network_Trace("NetworkClass::Init -- Initialization complete");
  Network_Initialised = true;
  return true;
}

void NetworkClass::Shutdown() {
  // Stopping applies only after a successful Init, while the deletions below also run after a
  // failed one. Pointers are set to null so that a second call finds nothing to delete and a later
  // Init starts afresh.
  if (Network_Initialised) {
    Network_Manager->Stop();
    if (Installed_Handler != nullptr) Installed_Handler->Shutdown();
    Clear_Local_Addresses();
    Network_Initialised = false;
  }
  delete Installed_Handler;
  Installed_Handler = nullptr;
  delete Network_Manager;
  Network_Manager = nullptr;
  // The limiter goes last because the handler was given a pointer to it.
  delete Network_Limiter;
  Network_Limiter = nullptr;
}

void NetworkClass::Set_Packet_Handler(PacketHandlerClass* handler) {
  if (handler != nullptr && Installed_Handler != nullptr) {
    Assert_Handler_Mask("!handler || !PacketHandler", NETWORK_ASSERT_SOURCE, NETWORK_SET_HANDLER_ASSERT_LINE,
                        NETWORK_FACILITY, nullptr, true);
  }
  // Also reached when an assert hook returns. The previous handler is not deleted here, so whoever
  // replaces or uninstalls it must still hold a pointer to it.
  Installed_Handler = handler;
}

uint16_t NetworkClass::Get_Port() { return Installed_Handler != nullptr ? Installed_Handler->Get_Port() : 0; }

PacketHandlerClass* NetworkClass::Create_Packet_Handler(uint16_t port) {
  // Frees the handler if binding fails. On success ownership passes to the caller, who ends it
  // with Destroy_Packet_Handler; the handler is never installed as the shared one.
  auto handler = std::make_unique<PacketHandlerClass>("PacketHandler Thread");
  if (!handler->Init(port, false, true, nullptr)) return nullptr;
  handler->Set_Bandwidth_Limiter(Network_Limiter);
  return handler.release();
}

void NetworkClass::Destroy_Packet_Handler(PacketHandlerClass* handler) {
  if (handler == nullptr) return;
  handler->Shutdown();
  delete handler;
}

void NetworkClass::Service() {
  // Does nothing before the first Init and after Shutdown.
  if (Network_Manager != nullptr) Network_Manager->Service(nullptr, nullptr, 0, 0);
}

PacketHandlerClass* NetworkClass::Get_Packet_Handler() { return Installed_Handler; }
ConnectionManagerClass* NetworkClass::Get_Connection_Manager() { return Network_Manager; }
BandwidthLimiterClass* NetworkClass::Get_Bandwidth_Limiter() { return Network_Limiter; }
bool NetworkClass::Is_Initialised() { return Network_Initialised; }
