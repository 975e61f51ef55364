#include "platform/Resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<ResolverInterface*> Installed_Resolver{nullptr};

bool System_Resolve_IPv4(const std::string& host, std::vector<uint32_t>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    return false;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
      continue;
    }
    uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  freeaddrinfo(list);
  return !addresses.empty();
}

}  // namespace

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
    addresses.clear();
  }
  return found && !addresses.empty();
}
