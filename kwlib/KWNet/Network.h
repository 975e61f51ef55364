// NetworkClass: network start-up of a game process (all static, used from the thread
// that owns the network).
//
// Init creates the process-wide bandwidth limiter and connection manager (once), a UDP
// handler bound to the first free port of base + i * step (i < count), and starts the
// manager on it; Shutdown undoes all of it. A handler that an earlier Init could not
// bind stays installed, and a later Init binds it over its own port range first.
// Set_Packet_Handler over an installed handler is a programming error (fatal assert).
//
// The local address list and the port test work as IPAddressClass's (IPAddress.h) but
// keep a list of their own and report the failing error code.
#pragma once

#include <cstdint>
#include <vector>

#include "KWNet/IPAddress.h"

class PacketHandlerClass;
class ConnectionManagerClass;
class BandwidthLimiterClass;
struct PacketHandlerParams;

// Where Set_Packet_Handler's assert reports itself.
inline constexpr char NETWORK_ASSERT_SOURCE[] = "qa\\libs\\kwlib\\KWNet\\Network";
inline constexpr int32_t NETWORK_SET_HANDLER_ASSERT_LINE = 233;
inline constexpr uint32_t NETWORK_LIMITER_CAPACITY = 0x60000;
inline constexpr uint32_t NETWORK_LIMITER_RATE = 0x180000;

class NetworkClass {
 public:
  static bool Init(const char* name, uint16_t base_port, bool bind_local, const PacketHandlerParams* params,
                   int32_t port_count, int32_t port_step);
  static void Shutdown();
  static void Set_Packet_Handler(PacketHandlerClass* handler);
  // Valid only while a handler is installed.
  static uint16_t Get_Port();
  static PacketHandlerClass* Create_Packet_Handler(uint16_t port);
  static void Destroy_Packet_Handler(PacketHandlerClass* handler);
  static void Service();

  static PacketHandlerClass* Get_Packet_Handler();
  static ConnectionManagerClass* Get_Connection_Manager();
  static BandwidthLimiterClass* Get_Bandwidth_Limiter();
  static bool Is_Initialised();

  // 0, or the failing Winsock number (gethostname) or getifaddrs error; rebuilds the list.
  static int32_t Find_Local_Addresses();
  static const std::vector<IPAddressClass>& Get_Local_Addresses();
  static void Clear_Local_Addresses();
  static bool Test_Port_Availability(uint32_t address, uint16_t port, bool tcp);
};
