/*
 * Converts IPv4 endpoints between host-order values, socket addresses and text. The text forms
 * share one formatter, and the As_* forms wrap their To_* counterparts around one scratch string
 * per thread. Parsing resets the endpoint first, so text that is missing or incomplete leaves
 * zeros behind.
 */
#include "KWNet/IPAddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "KWCore/StringUtils.h"
#include "KWCore/ThreadLocal.h"

namespace {

struct AddressScratch {
  KW_string Text;
};
ThreadLocalClass<AddressScratch> Address_Scratch;

void Format_Address(KW_string& out, uint32_t address, const char* tail_format, uint16_t port,
                    bool with_port) {
  char text[48];
  int length = std::snprintf(text, sizeof text, "%d.%d.%d.%d", int(address >> 24),
                             int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
                             int(address & 0xFF));
  if (with_port) {
    length += std::snprintf(text + length, sizeof text - size_t(length), tail_format, unsigned(port));
  }
  out.assign(text, size_t(length));
}

}  // namespace

IPAddressClass IPAddressClass::From_Sockaddr(const sockaddr_in& address) {
  return IPAddressClass(ntohl(address.sin_addr.s_addr), ntohs(address.sin_port));
}

IPAddressClass IPAddressClass::From_Sockaddr(const sockaddr_in* address) {
  // Null gives the default endpoint, address 0 and port 0.
  return address == nullptr ? IPAddressClass() : From_Sockaddr(*address);
}

void IPAddressClass::To_Sockaddr(sockaddr_in& out) const {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(Port);
  out.sin_addr.s_addr = htonl(Address);
}

void IPAddressClass::To_Sockaddr_Raw(sockaddr_in& out) const {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = Port;
  out.sin_addr.s_addr = Address;
}

void IPAddressClass::Parse(const char* text) {
  Address = 0;
  Port = 0;
  if (text == nullptr) return;
  std::vector<KW_string> tokens;
  String_Split(text, tokens, ":; \t");
  if (!tokens.empty()) Address = ntohl(inet_addr(tokens[0].c_str()));
  if (tokens.size() < 2) return;
  std::istringstream stream(tokens[1]);
  long long port = 0;
  // The number is read wide and then cut: 65616 keeps its low 16 bits, 80. Text that does not
  // start with a number fails the read and leaves the port 0.
  if (stream >> port) Port = uint16_t(port & 0xFFFF);
}

bool IPAddressClass::Is_Private_Address(const IPAddressClass* address) {
  if (address == nullptr) return false;
  const uint32_t a = address->Address;
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

void IPAddressClass::To_String(KW_string& out) const {
  Format_Address(out, Address, " ; %u", Port, true);
}

void IPAddressClass::To_String_With_Colon(KW_string& out) const {
  Format_Address(out, Address, ":%u", Port, true);
}

void IPAddressClass::To_Dotted_String(KW_string& out) const {
  Format_Address(out, Address, "", Port, false);
}

const char* IPAddressClass::As_String() const {
  KW_string& text = Address_Scratch.Get()->Text;
  To_String(text);
  return text.c_str();
}

const char* IPAddressClass::As_String_With_Colon() const {
  KW_string& text = Address_Scratch.Get()->Text;
  To_String_With_Colon(text);
  return text.c_str();
}

const char* IPAddressClass::As_Dotted_String() const {
  // The same string as the two methods above use, so a pointer from either of them shows this text
  // after the call.
  KW_string& text = Address_Scratch.Get()->Text;
  To_Dotted_String(text);
  return text.c_str();
}
