// IPAddressClass: the IPv4 endpoint every part of the networking layer passes around
// (packet source and destination, connection peer, key of per-address tables).
//
// Address and port are in host byte order (127.0.0.1 is 0x7F000001). Equality takes
// both; ordering is by address, then port (unsigned); Hash is (port << 16) ^ address.
//
// Text forms come twice: To_* write into the caller's string; As_* return a pointer into
// the calling thread's scratch string, valid until that thread's next As_* call.
//   To_String            "%d.%d.%d.%d ; %u"  (the form of every trace line)
//   To_String_With_Colon "%d.%d.%d.%d:%u"
//   To_Dotted_String     "%d.%d.%d.%d"
//
// Parse splits the text at any of ":; \t": the first token is a dotted address
// (inet_addr), the second a decimal port of which the low 16 bits are kept; anything
// else is ignored. An address text inet_addr refuses gives 0xFFFFFFFF.
//
// Name lookup and local addresses (HostLookup.cpp) go through the platform resolver
// (platform/Resolver.h), which tests replace:
//   - Resolve_Host: a dotted text (first character a digit) through inet_addr, so an
//     invalid one gives 0xFFFFFFFF; the empty name and the machine's own name give the
//     local addresses; any other name its getaddrinfo addresses. The LAST address is
//     the result; 0 when there is none.
//   - The local addresses are the IPv4 addresses of the interfaces that are up, each
//     once, in the order the system lists them; loopback addresses only when there is
//     nothing else. A rebuilt list replaces the old one.
//   - Test_Port_Availability: whether a socket of that kind binds to the address and
//     port now.
// The local address list, the local address and the private address text are meant
// for the thread that initialises networking; they take no lock.
//
// Thread safety: a value type; the scratch strings are per thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Types.h"

class IPAddressClass {
 public:
  constexpr IPAddressClass() = default;
  constexpr IPAddressClass(uint32_t address, uint16_t port) : Address(address), Port(port) {}
  // From text, as Parse.
  explicit IPAddressClass(const char* text) { Parse(text); }

  static IPAddressClass From_Sockaddr(const sockaddr_in& address);
  static IPAddressClass From_Sockaddr(const sockaddr_in* address);
  void To_Sockaddr(sockaddr_in& out) const;
  // Family AF_INET, port and address copied without byte-order conversion.
  void To_Sockaddr_Raw(sockaddr_in& out) const;

  void Parse(const char* text);

  constexpr bool operator==(const IPAddressClass& other) const {
    return Address == other.Address && Port == other.Port;
  }
  constexpr bool operator<(const IPAddressClass& other) const {
    return Address < other.Address || (Address == other.Address && Port < other.Port);
  }
  constexpr uint32_t Hash() const { return (uint32_t(Port) << 16) ^ Address; }

  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; false for null.
  static bool Is_Private_Address(const IPAddressClass* address);

  void To_String(KW_string& out) const;
  void To_String_With_Colon(KW_string& out) const;
  void To_Dotted_String(KW_string& out) const;
  const char* As_String() const;
  const char* As_String_With_Colon() const;
  const char* As_Dotted_String() const;

  // Host order; 0 on failure (0xFFFFFFFF for a dotted text inet_addr refuses).
  static uint32_t Resolve_Host(const char* name);
  // The name the resolver gives for the address, else the dotted text.
  void To_Host_Name(KW_string& out) const;
  const char* As_Host_Name() const;
  static void Find_Local_Addresses();
  static const std::vector<IPAddressClass>& Get_Local_Addresses();
  // The machine's own addresses (host order), as Resolve_Host and the local list take
  // them: the up interfaces' IPv4 addresses, each once, loopback only when there is
  // nothing else. False when the interfaces cannot be listed. Keeps no state: any
  // thread may call it.
  static bool Get_Interface_Addresses(std::vector<uint32_t>& addresses);
  // The first private address of the local list (built when empty); 0 when none.
  static uint32_t Get_Private_Local_Address();
  // That address as dotted text, formatted on the first call and kept.
  static const char* Get_Private_Local_Address_String();
  static void Init_Local_Address();
  static void Set_Local_Address(uint32_t address);
  static uint32_t Get_Local_Address();
  // The local address (initialised first) as dotted text in the thread's scratch string.
  static const char* Get_Local_Address_String();
  // 32 upper-case hex digits: the MD5 of "%8.8X%16.16llX" of a random number and value.
  static void Make_Unique_Id(KW_string& out, uint64_t value);
  static bool Test_Port_Availability(uint32_t address, uint16_t port, bool tcp);
  // 127.0.0.1, or equal (port ignored) to an entry of the local list.
  static bool Is_Local_Address(const IPAddressClass& address);
  // Whether the first address of the address's host name is one of this machine's
  // interface addresses.
  static bool Is_Local_Host(const IPAddressClass& address);

  uint32_t Get_Address() const { return Address; }
  uint16_t Get_Port() const { return Port; }
  void Set_Address(uint32_t address) { Address = address; }
  void Set_Port(uint16_t port) { Port = port; }

 private:
  uint32_t Address = 0;
  uint16_t Port = 0;
};

inline constexpr uint32_t IP_LOOPBACK_ADDRESS = 0x7F000001;

// An address one thread may move while others read it: kept as one 64-bit word, so a
// reader sees the old address or the new one, never the one's host with the other's
// port. Reads and writes are as cheap as a plain word's.
class AtomicIPAddress {
 public:
  AtomicIPAddress() = default;
  AtomicIPAddress(const IPAddressClass& address) : Value(Pack(address)) {}
  AtomicIPAddress(const AtomicIPAddress& other) : Value(other.Value.load(std::memory_order_acquire)) {}
  AtomicIPAddress& operator=(const IPAddressClass& address) {
    Store(address);
    return *this;
  }
  AtomicIPAddress& operator=(const AtomicIPAddress& other) {
    Store(other.Load());
    return *this;
  }

  IPAddressClass Load() const {
    const uint64_t value = Value.load(std::memory_order_acquire);
    return IPAddressClass(uint32_t(value >> 16), uint16_t(value));
  }
  void Store(const IPAddressClass& address) { Value.store(Pack(address), std::memory_order_release); }
  operator IPAddressClass() const { return Load(); }
  // In the thread's scratch text (IPAddressClass::As_String).
  const char* As_String() const { return Load().As_String(); }

 private:
  static uint64_t Pack(const IPAddressClass& address) {
    return (uint64_t(address.Get_Address()) << 16) | address.Get_Port();
  }
  std::atomic<uint64_t> Value{0};
};

template <>
struct std::hash<IPAddressClass> {
  size_t operator()(const IPAddressClass& address) const noexcept { return address.Hash(); }
};
