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
// Name lookup, local addresses and port tests are in HostLookup.h.
//
// Thread safety: a value type; the scratch strings are per thread.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>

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

  uint32_t Get_Address() const { return Address; }
  uint16_t Get_Port() const { return Port; }
  void Set_Address(uint32_t address) { Address = address; }
  void Set_Port(uint16_t port) { Port = port; }

 private:
  uint32_t Address = 0;
  uint16_t Port = 0;
};

inline constexpr uint32_t IP_LOOPBACK_ADDRESS = 0x7F000001;

template <>
struct std::hash<IPAddressClass> {
  size_t operator()(const IPAddressClass& address) const noexcept { return address.Hash(); }
};
