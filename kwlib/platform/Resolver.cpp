/*
 * Answers host-name, address-name and interface questions from an installed replacement object, or
 * from the system's socket library when none is installed. One process-wide pointer holds the
 * replacement, and each public lookup loads it once, so a single object answers the whole call.
 * Resolve_Host_IPv4 clears and checks the result around whichever side answers. The other three
 * lookups build a SystemResolver on the stack as fallback and pass the chosen object's answer on
 * unchanged.
 */
#include "platform/Resolver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace {

// Not owned: the installed object must outlive its installation and any call still using it. The
// atomic covers the pointer, not the object.
std::atomic<ResolverInterface*> Installed_Resolver{nullptr};

bool System_Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With no socket type given, getaddrinfo may list one address several times, once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // wait: row System_Resolve_IPv4
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    // Repeats are also sought among entries already in the vector, so callers must clear it first.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  freeaddrinfo(list);
  return !addresses.empty();
}

}  // namespace

bool ResolverInterface::Get_Host_Name(std::string& name) {
  char buffer[256] = {};
  // The last byte is never offered to gethostname, so the text stays terminated even if the name
  // is cut.
  if (gethostname(buffer, sizeof buffer - 1) != 0) {
    return false;
  }
  name = buffer;
  return true;
}

bool ResolverInterface::Get_Address_Name(uint32_t address, std::string& name) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  // wait: row ResolverInterface::Get_Address_Name
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address, host,
                  sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    // NI_NAMEREQD makes a nameless address fail here; without it the numeric text would come back
    // as a name.
    return false;
  }
  name = host;
  return true;
}

bool ResolverInterface::Get_Interface_Addresses(std::vector<InterfaceAddressStruct>& addresses) {
  addresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return false;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must precede the family
    // test.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    InterfaceAddressStruct address;
    address.Name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.Address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    address.Up = (entry->ifa_flags & IFF_UP) != 0;
    address.Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    addresses.push_back(address);
  }
  freeifaddrs(list);
  return true;
}

namespace {

// The system's answers for the three questions.
class SystemResolver : public ResolverInterface {
 public:
  bool Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) override {
    return System_Resolve_IPv4(host, addresses);
  }
};

// The caller passes in the fallback so that the returned reference outlives this function.
ResolverInterface& Active_Resolver(SystemResolver& system) {
  ResolverInterface* resolver = Installed_Resolver.load();
  return resolver != nullptr ? *resolver : system;
}

}  // namespace

bool Get_Local_Host_Name(std::string& name) {
  SystemResolver system;
  return Active_Resolver(system).Get_Host_Name(name);
}

bool Get_IPv4_Address_Name(uint32_t address, std::string& name) {
  SystemResolver system;
  return Active_Resolver(system).Get_Address_Name(address, name);
}

bool Get_Interface_IPv4_Addresses(std::vector<InterfaceAddressStruct>& addresses) {
  SystemResolver system;
  return Active_Resolver(system).Get_Interface_Addresses(addresses);
}

ResolverInterface* Set_Resolver(ResolverInterface* resolver) {
  return Installed_Resolver.exchange(resolver);
}

bool Resolve_Host_IPv4(const std::string& host, std::vector<uint32_t>& addresses) {
  addresses.clear();
  if (host.empty()) {
    return false;
  }
  ResolverInterface* resolver = Installed_Resolver.load();
  bool found = resolver != nullptr ? resolver->Resolve_IPv4(host, addresses)
                                   : System_Resolve_IPv4(host, addresses);
  if (!found) {
    // Drops entries that a failing resolver may have added before giving up.
    addresses.clear();
  }
  return found && !addresses.empty();
}
