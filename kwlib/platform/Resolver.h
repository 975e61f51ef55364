// Host-name resolution of the platform layer.
//
// Resolve_Host_IPv4 turns a host name (or a dotted IPv4 text) into IPv4 addresses
// through getaddrinfo, in the order the system gives them, duplicates dropped.
// Addresses are in network byte order, as they go into sockaddr_in.
//
// Tests replace the system resolver with Set_Resolver, so that no name ever goes to
// a name server; the replacement stays until it is removed (pass nullptr).
//
// The same seam gives the machine's own name (gethostname), the name of an address
// (getnameinfo, a name only) and the interface addresses (getifaddrs). A replacement
// that does not override them answers them from the system.
//
// Thread safety: Resolve_Host_IPv4 may run on any thread. Set_Resolver must not run
// while another thread resolves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One IPv4 address of a network interface.
struct InterfaceAddressStruct {
  std::string Name;
  uint32_t Address = 0;  // network byte order
  bool Up = false;
  bool Loopback = false;
};

class ResolverInterface {
 public:
  virtual ~ResolverInterface() = default;
  // Fills addresses (network byte order) and returns true, or returns false when the
  // name does not resolve to any IPv4 address.
  virtual bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) = 0;
  // The machine's own host name; false when it cannot be had.
  virtual bool Get_Host_Name(std::string& name);
  // The host name of an IPv4 address (network byte order); false when it has none.
  virtual bool Get_Address_Name(uint32_t address, std::string& name);
  // Every IPv4 address of every interface, in the system's order.
  virtual bool Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& addresses);
};

// Installs a resolver in place of the system one (nullptr restores it); returns the
// previous replacement, nullptr when the system resolver was in use.
ResolverInterface* Set_Resolver(ResolverInterface* resolver);

// The IPv4 addresses of host; false (addresses empty) when there are none or the
// name is empty.
bool Resolve_Host_IPv4(const std::string& host, std::vector<uint32_t>& addresses);

// Through the installed resolver, else the system.
bool Get_Local_Host_Name(std::string& name);
bool Get_IPv4_Address_Name(uint32_t address, std::string& name);
bool Get_Interface_IPv4_Addresses(std::vector<InterfaceAddressStruct>& addresses);
