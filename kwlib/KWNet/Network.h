// NetworkClass: network start-up. Here only its local address list and the port test;
// both work as IPAddressClass's (IPAddress.h) but keep a list of their own and report
// the failing error code.
#pragma once

#include <cstdint>
#include <vector>

#include "KWNet/IPAddress.h"

class NetworkClass {
 public:
  // 0, or the failing Winsock number (gethostname) or getifaddrs error; rebuilds the list.
  static int32_t Find_Local_Addresses();
  static const std::vector<IPAddressClass>& Get_Local_Addresses();
  static bool Test_Port_Availability(uint32_t address, uint16_t port, bool tcp);
};
