/*
 * Resolves host names and addresses through the platform resolver, keeps the machine's own address
 * lists, and answers asynchronous lookups from a process-wide cache. Resolver results arrive in
 * network byte order and are converted here, since IPAddressClass works in host order. The
 * IPAddressClass and NetworkClass lists are filled by the same builder but stored apart, and
 * neither takes a lock. An asynchronous lookup runs Resolve_Host on a worker thread, which hands
 * its answer back through the atomics of a cached record.
 */
#include "KWNet/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KWCore/MD5.h"
#include "KWCore/Random.h"
#include "KWCore/StringUtils.h"
#include "KWCore/ThreadLocal.h"
#include "KWNet/IPAddress.h"
#include "KWNet/Network.h"
#include "KWNet/WinsockErrors.h"
#include "platform/ImmortalObject.h"
#include "platform/Messages.h"
#include "platform/Resolver.h"
#include "platform/Threads.h"

namespace {

constexpr size_t HOST_NAME_KEPT = 255;

// Two separate lists: rebuilding or clearing one leaves the other as it was.
std::vector<IPAddressClass> Local_Addresses;
std::vector<IPAddressClass> Network_Local_Addresses;
// Host order; 0 means not chosen yet, which is what Init_Local_Address tests.
uint32_t Local_Address = 0;

struct HostScratch {
  KW_string Text;
};
// Separate from the scratch string in IPAddress.cpp, so the As_String forms do not overwrite a
// host name returned by As_Host_Name.
ThreadLocalClass<HostScratch> Host_Scratch;

// Records live for the process, owned by the list. Any thread may look up: the map and
// the list are taken under the one lock, held for a find (and, for a new name, the
// record's making); a record once found is read through its atomics alone.
struct HostCache {
  std::mutex Lock;
  std::unordered_map<KW_string, HostLookupClass*> Map;
  std::vector<std::unique_ptr<HostLookupClass>> Records;
};
std::once_flag Host_Cache_Once;
HostCache* Host_Cache = nullptr;

// Compares the name as given, without changing its case; false when the machine's name cannot be
// read.
bool Is_Own_Host_Name(const KW_string& name) {
  std::string own;
  return Get_Local_Host_Name(own) && own == name;
}

// Both classes' Find_Local_Addresses: 0 or the error code; `network` picks the texts.
int32_t Build_Local_List(std::vector<IPAddressClass>& list, bool network) {
  // Clearing first means that every failing return leaves the list empty instead of holding
  // addresses from an earlier build.
  list.clear();
  std::string host;
  if (!Get_Local_Host_Name(host)) {
    // Taken before any tracing, because a call made in between may change errno.
    const int32_t code = Errno_To_WSA_Error(errno);
    if (Get_Debug_Print_Flag()) {
      if (network) {
        Debug_Printf("NetworkClass::Get_Local_Addresses - gethostbyname failed with error code %d - %s", code,
                     Get_WSA_Error_Text(code));
      } else {
        Debug_Printf("IPAddressClass::Get_Local_Addresses - gethostbyname failed with error code %d ", code);
      }
    }
    return code;
  }
  if (Get_Debug_Print_Flag()) Debug_Printf(network ? "Local host is %s" : "Local host is %s\n", host.c_str());
  std::vector<uint32_t> addresses;
  if (!IPAddressClass::Get_Interface_Addresses(addresses)) {
    const int32_t code = errno;
    if (Get_Debug_Print_Flag()) {
      Debug_Printf(network ? "NetworkClass::Find_Local_Addresses: Error: getaddrinfo() returned error code %d"
                           : "IPAddressClass::Find_Local_Addresses: Error: getaddrinfo() returned error code %d\n",
                   code);
    }
    return code;
  }
  if (addresses.empty()) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf(network ? "NetworkClass::Find_Local_Addresses: Error: getaddrinfo() hosts list is NULL"
                           : "IPAddressClass::Find_Local_Addresses: Error: getaddrinfo() hosts list is NULL\n");
    }
    // No addresses is not an error: the caller gets 0 and an empty list.
    return 0;
  }
  for (const uint32_t address : addresses) {
    const IPAddressClass entry(address, 0);
    if (Get_Debug_Print_Flag()) {
      // As_Dotted_String and As_String write into the same scratch string, so each needs its own
      // print call; in a shared call both arguments would point at one text.
      Debug_Printf(network ? "Detected IP address: %s" : "Detected IP address: %s\n", entry.As_Dotted_String());
      Debug_Printf(network ? "Adding IP %s to list of local addresses" : "Adding IP %s to list of local addresses\n",
                   entry.As_String());
    }
    list.push_back(entry);
  }
  return 0;
}

// Finds out by really binding, then closes the socket again. The answer describes only that
// moment: another program can take the port before the caller binds it. A socket that cannot be
// created also counts as not available.
bool Port_Binds(uint32_t address, uint16_t port, bool tcp) {
  const int fd = tcp ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)
                     : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in bound{};
  IPAddressClass(address, port).To_Sockaddr(bound);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0;
  close(fd);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Resolution

uint32_t IPAddressClass::Resolve_Host(const char* name) {
  KW_string text;
  if (name == nullptr || *name == '\0') {
    std::string own;
    if (!Get_Local_Host_Name(own)) return 0;
    text = own;
  } else {
    text.assign(name, std::min(std::strlen(name), HOST_NAME_KEPT));
  }
  if (text[0] >= '0' && text[0] <= '9') return ntohl(inet_addr(text.c_str()));
  // The machine's own name is answered from the interface list, without asking the resolver for
  // that name's addresses.
  if (Is_Own_Host_Name(text)) {
    std::vector<uint32_t> addresses;
    // Already in host order, unlike the addresses from Resolve_Host_IPv4 below, which still need
    // ntohl.
    return Get_Interface_Addresses(addresses) && !addresses.empty() ? addresses.back() : 0;
  }
  std::vector<uint32_t> addresses;
  if (!Resolve_Host_IPv4(text, addresses) || addresses.empty()) return 0;
  return ntohl(addresses.back());
}

void IPAddressClass::To_Host_Name(KW_string& out) const {
  std::string name;
  if (Get_IPv4_Address_Name(htonl(Address), name)) {
    out = name;
  } else {
    To_Dotted_String(out);
  }
}

const char* IPAddressClass::As_Host_Name() const {
  KW_string& text = Host_Scratch.Get()->Text;
  To_Host_Name(text);
  return text.c_str();
}

// ---------------------------------------------------------------------------------
// Local addresses

bool IPAddressClass::Get_Interface_Addresses(std::vector<uint32_t>& out) {
  out.clear();
  std::vector<InterfaceAddressStruct> interfaces;
  if (!Get_Interface_IPv4_Addresses(interfaces)) return false;
  std::vector<uint32_t> loopback;
  for (const InterfaceAddressStruct& entry : interfaces) {
    if (!entry.Up) continue;
    // Loopback addresses are gathered apart, so that they can be dropped once any other address is
    // found.
    std::vector<uint32_t>& list = entry.Loopback ? loopback : out;
    const uint32_t address = ntohl(entry.Address);
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }
  if (out.empty()) out = loopback;
  return true;
}

// Drops the error code; a failed build shows only as an empty list.
void IPAddressClass::Find_Local_Addresses() { Build_Local_List(Local_Addresses, false); }

const std::vector<IPAddressClass>& IPAddressClass::Get_Local_Addresses() { return Local_Addresses; }

uint32_t IPAddressClass::Get_Private_Local_Address() {
  // An empty list may also come from an earlier build that failed, so each call then tries again.
  if (Local_Addresses.empty()) Find_Local_Addresses();
  for (const IPAddressClass& entry : Local_Addresses) {
    if (Is_Private_Address(&entry)) return entry.Address;
  }
  return 0;
}

const char* IPAddressClass::Get_Private_Local_Address_String() {
  static const KW_string text = [] {
    KW_string formatted;
    IPAddressClass(Get_Private_Local_Address(), 0).To_Dotted_String(formatted);
    return formatted;
  }();
  return text.c_str();
}

void IPAddressClass::Init_Local_Address() {
  // An address given to Set_Local_Address is kept, unless it was 0, which lets the next call
  // choose again.
  if (Local_Address != 0) return;
  Local_Address = Get_Private_Local_Address();
  if (Local_Address != 0) return;
  Local_Address = Local_Addresses.empty() ? IP_LOOPBACK_ADDRESS : Local_Addresses.front().Address;
}

void IPAddressClass::Set_Local_Address(uint32_t address) { Local_Address = address; }

uint32_t IPAddressClass::Get_Local_Address() { return Local_Address; }

const char* IPAddressClass::Get_Local_Address_String() {
  Init_Local_Address();
  return IPAddressClass(Local_Address, 0).As_Dotted_String();
}

void IPAddressClass::Make_Unique_Id(KW_string& out, uint64_t value) {
  char text[40];
  std::snprintf(text, sizeof text, "%8.8X%16.16llX", RandomClass::Get_Global().Get_Random(),
                static_cast<unsigned long long>(value));
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory(text, std::strlen(text), digest, nullptr);
  char hex[2 * MD5_DIGEST_SIZE + 1];
  // Each call writes two digits and a terminator, which the next call overwrites; the last
  // terminator lands in the extra byte of hex.
  for (size_t i = 0; i < MD5_DIGEST_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  out.assign(hex, 2 * MD5_DIGEST_SIZE);
}

bool IPAddressClass::Test_Port_Availability(uint32_t address, uint16_t port, bool tcp) {
  return Port_Binds(address, port, tcp);
}

// Does not build the list: before Find_Local_Addresses has run, loopback alone is recognised.
bool IPAddressClass::Is_Local_Address(const IPAddressClass& address) {
  if (address.Address == IP_LOOPBACK_ADDRESS) return true;
  return std::any_of(Local_Addresses.begin(), Local_Addresses.end(),
                     [&](const IPAddressClass& entry) { return entry.Address == address.Address; });
}

// Goes from address to name and back to addresses, then looks for the first one among the
// interfaces. Both sides of that comparison are in network order, so nothing is converted.
// Interfaces that are down or loopback count here too, unlike in Get_Interface_Addresses.
bool IPAddressClass::Is_Local_Host(const IPAddressClass& address) {
  std::vector<InterfaceAddressStruct> interfaces;
  if (!Get_Interface_IPv4_Addresses(interfaces)) interfaces.clear();
  std::string name;
  if (!Get_IPv4_Address_Name(htonl(address.Address), name)) return false;
  std::vector<uint32_t> addresses;
  if (!Resolve_Host_IPv4(name, addresses) || addresses.empty()) return false;
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const InterfaceAddressStruct& entry) { return entry.Address == addresses.front(); });
}

int32_t NetworkClass::Find_Local_Addresses() { return Build_Local_List(Network_Local_Addresses, true); }

const std::vector<IPAddressClass>& NetworkClass::Get_Local_Addresses() { return Network_Local_Addresses; }

void NetworkClass::Clear_Local_Addresses() { Network_Local_Addresses.clear(); }

bool NetworkClass::Test_Port_Availability(uint32_t address, uint16_t port, bool tcp) {
  return Port_Binds(address, port, tcp);
}

// ---------------------------------------------------------------------------------
// Asynchronous lookup

AddrLookupThreadClass::AddrLookupThreadClass(HostLookupClass* record, KW_string name)
    : WorkerThreadClass("AddrLookupThread"), Record(record), Name(std::move(name)) {}

void AddrLookupThreadClass::Run() {
  Record->Result.store(IPAddressClass::Resolve_Host(Name.c_str()), std::memory_order_relaxed);
  // The release store publishes the relaxed store of Result before it: a caller whose acquire load
  // sees LOOKUP_DONE also sees the address. In the other order a caller could read the initial
  // 0xFFFFFFFF as an answer.
  Record->Pending.store(HostLookupClass::LOOKUP_DONE, std::memory_order_release);
}

bool Lookup_Host_Async(const char* name, uint32_t& address) {
  std::call_once(Host_Cache_Once, [] {
    static ImmortalObject<HostCache> cache;
    Host_Cache = cache.Get();
  });
  KW_string key;
  // A null name shares the record of the empty name, which Resolve_Host answers with the machine's
  // own address.
  String_To_Upper(key, name != nullptr ? name : "");
  HostLookupClass* lookup = nullptr;
  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(Host_Cache->Lock);
    const auto found = Host_Cache->Map.find(key);
    if (found != Host_Cache->Map.end()) {
      lookup = found->second;
    } else {
      // The record is complete before it is published: other threads may find it at once.
      auto record = std::make_unique<HostLookupClass>();
      record->HostName = key;
      lookup = record.get();
      Host_Cache->Records.push_back(std::move(record));
      // The map's plain pointer stays valid when Records grows, because only the unique_ptr moves
      // and not the record it owns.
      Host_Cache->Map.emplace(key, lookup);
      inserted = true;
    }
  }
  // A record whose thread could not be started was never looked up: the next caller
  // claims it (one caller only) and starts the lookup again.
  uint8_t unstarted = HostLookupClass::LOOKUP_NOT_STARTED;
  // A new record starts as LOOKUP_PENDING, so the exchange fails for other callers while the
  // inserting one starts the thread. Of several callers that find LOOKUP_NOT_STARTED, one wins the
  // exchange.
  if (inserted || lookup->Pending.compare_exchange_strong(unstarted, HostLookupClass::LOOKUP_PENDING,
                                                           std::memory_order_acq_rel)) {
    // The thread gets the caller's spelling, not the upper-cased key, which serves only to find
    // the record.
    auto* thread = new AddrLookupThreadClass(lookup, name != nullptr ? name : "");
    // After a successful start the thread object may already have deleted itself in After_Run, so
    // it must not be touched again. One that did not start never gets there and is deleted here.
    if (!thread->Start(THREAD_PRIORITY_INDEX_NORMAL)) {
      delete thread;
      lookup->Pending.store(HostLookupClass::LOOKUP_NOT_STARTED, std::memory_order_release);
    }
    return false;
  }
  if (lookup->Pending.load(std::memory_order_acquire) != HostLookupClass::LOOKUP_DONE) return false;
  address = lookup->Result.load(std::memory_order_relaxed);
  return true;
}
