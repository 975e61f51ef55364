// Host-name resolution of the platform layer.
//
// Resolve_Host_IPv4 turns a host name (or a dotted IPv4 text) into IPv4 addresses
// through getaddrinfo, in the order the system gives them, duplicates dropped.
// Addresses are in network byte order, as they go into sockaddr_in.
//
// Tests replace the system resolver with Set_Resolver, so that no name ever goes to
// a name server; the replacement stays until it is removed (pass nullptr).
//
// Thread safety: Resolve_Host_IPv4 may run on any thread. Set_Resolver must not run
// while another thread resolves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ResolverInterface {
 public:
  virtual ~ResolverInterface() = default;
  // Fills addresses (network byte order) and returns true, or returns false when the
  // name does not resolve to any IPv4 address.
  virtual bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) = 0;
};

// Installs a resolver in place of the system one (nullptr restores it); returns the
// previous replacement, nullptr when the system resolver was in use.
ResolverInterface* Set_Resolver(ResolverInterface* resolver);

// The IPv4 addresses of host; false (addresses empty) when there are none or the
// name is empty.
bool Resolve_Host_IPv4(const std::string& host, std::vector<uint32_t>& addresses);
