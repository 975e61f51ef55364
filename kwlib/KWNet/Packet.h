// PacketClass: one datagram (or one framed stream record) of the networking layer, a
// growable bit stream with a fixed header in its first bits, and BitPatternClass, the
// leading payload patterns that mark what a receiver accepts.
//
// Header (stream bit order, least significant bit first; P = 16 with the size prefix):
//   0 .. P-1      total length in bytes (size-prefix packets only; stream framing)
//   P .. P+31     CRC
//   P+32          secure      P+33 resend      P+34 compressed (0 when no-compress)
//   P+35 .. P+56  packet id (0x3FFFFF: none)
//   P+57 .. P+58  packet type: 0 guaranteed, 1 plain, 2 acknowledgement, 3 resend request
// then the payload, not byte-aligned. A datagram shorter than (59 + P + 7) / 8 bytes is
// never a packet.
//
// Security (with a ConnectionSecurityContext): H = 4 (6 with the prefix). Bytes H to
// H+6 stay in clear, the bytes from H+7 up to the digest are XORed with the keystream of
// a copy of the context's run context (every packet from the same keystream start), and
// the last 16 bytes are the MD5 continued from the key's MD5 context over everything
// before them. The CRC of a secure packet covers its first 7 (9) bytes with the CRC
// field zeroed, from the context's seed; that of a plain packet the bytes from H to the
// end of the payload, from 0. A packet stays marked secure once enciphered, so a resend
// is not enciphered twice.
//
// Reserve: the bytes kept for the digest, 16 in a secure handler's pool, else 0. Writes
// grow the buffer so that that many bytes stay free past the write position.
//
// Ownership: packets are reference counted; a pool (PacketPool.h) keeps those it made.
// Thread safety: a packet has one user at a time. Bit patterns register at construction
// into one unlocked process-wide list: construct them before other threads run.
#pragma once

#include <cstdint>

#include "KWCore/KWTime.h"
#include "KWCore/MultiLinkedList.h"
#include "KWCore/RefCount.h"
#include "KWFile/BitStream.h"
#include "KWNet/ConnectionSecurityContext.h"
#include "KWNet/IPAddress.h"

inline constexpr int32_t PACKET_HEADER_BITS = 59;
inline constexpr int32_t PACKET_SIZE_PREFIX_BITS = 16;
inline constexpr uint32_t PACKET_NO_ID = 0x3FFFFF;
inline constexpr int32_t PACKET_DIGEST_BYTES = 16;
// Bytes after the header's first ones that stay in clear in a secure packet.
inline constexpr int32_t PACKET_CLEAR_BYTES = 7;

enum PacketTypeEnum : uint32_t {
  PACKET_TYPE_GUARANTEED = 0,
  PACKET_TYPE_PLAIN = 1,
  PACKET_TYPE_ACK = 2,
  PACKET_TYPE_RESEND_REQUEST = 3,
};

class PacketClass : public DynamicBitStreamClass, public ListMembershipClass, public RefCountClass {
 public:
  PacketClass(int32_t size_bytes, bool size_prefix, int32_t reserve_bytes);
  PacketClass(const PacketClass& other);
  PacketClass& operator=(const PacketClass& other);
  DynamicBitStreamClass& operator=(const DynamicBitStreamClass& other) override;
  ~PacketClass() override;

  bool Put_Data(uint32_t value, int32_t bits) override;
  bool Put_Bit_Buffer(const void* bytes, int32_t bits) override;
  bool Put_Data_64(uint64_t value, int32_t bits) override;
  // The stream's Get_Bit_Buffer, bit for bit, with unaligned whole bytes shifted out at
  // once rather than read as one 8-bit field each.
  bool Get_Bit_Buffer(void* bytes, int32_t bits);
  // Zeroes the buffer; the write position goes just after the header.
  void Clear() override;

  // Positions and readable end 0, saved positions dropped; type plain, no id, counters,
  // send times, user word, CRC, size prefix and flags cleared. The receive time and the
  // address stay.
  void Reset();
  // Readable end = bytes * 8 (within the buffer): the size of a received datagram.
  void Set_Size(int32_t bytes);
  int32_t Get_Size() const { return (Get_Readable_Bits() + 7) / 8; }
  // 6 with the size prefix, else 4.
  int32_t Get_Header_Size() const { return SizePrefixFeature ? 6 : 4; }
  int32_t Get_Header_Bits() const {
    return PACKET_HEADER_BITS + (SizePrefixFeature ? PACKET_SIZE_PREFIX_BITS : 0);
  }
  int32_t Get_Min_Packet_Bytes() const { return (Get_Header_Bits() + 7) / 8; }

  // Writes the header over the first bits; with a context, also enciphers (unless the
  // packet is already secure) and appends the digest. The bytes to send are
  // Get_Send_Size afterwards.
  void Encode_Header(const ConnectionSecurityContext* context);
  // Checks and reads the header of a received packet (readable end = its length). With
  // size_only, only whether the whole record is there (stream framing).
  bool Decode_Header(bool size_only, const ConnectionSecurityContext* context);
  // Stream framing: whether a whole record is among `available` bytes; else the bytes
  // still missing.
  bool Check_Complete(int32_t available, int32_t& missing, const ConnectionSecurityContext* context);
  // The acceptance test of every received well-formed packet.
  bool Is_Accepted();
  // (write position + 7) / 8, plus the reserve when the packet is secure.
  int32_t Get_Send_Size() const;

  // Header fields compared; address and payload not.
  bool operator==(const PacketClass& other) const;

  uint32_t Get_Type() const { return PacketType; }
  void Set_Type(uint32_t type) { PacketType = type; }
  uint32_t Get_ID() const { return PacketID; }
  void Set_ID(uint32_t id) { PacketID = id; }
  int32_t Get_Resend_Count() const { return ResendCount; }
  void Set_Resend_Count(int32_t count) { ResendCount = count; }
  const KWTimeType& Get_First_Send_Time() const { return FirstSendTime; }
  void Set_First_Send_Time(const KWTimeType& time) { FirstSendTime = time; }
  const KWTimeType& Get_Last_Send_Time() const { return LastSendTime; }
  void Set_Last_Send_Time(const KWTimeType& time) { LastSendTime = time; }
  const KWTimeType& Get_Receive_Time() const { return ReceiveTime; }
  void Set_Receive_Time(const KWTimeType& time) { ReceiveTime = time; }
  int32_t Get_User_Word() const { return UserWord; }
  void Set_User_Word(int32_t word) { UserWord = word; }
  const IPAddressClass& Get_Address() const { return Address; }
  void Set_Address(const IPAddressClass& address) { Address = address; }
  uint32_t Get_CRC() const { return CRC; }
  void Set_CRC(uint32_t crc) { CRC = crc; }
  uint16_t Get_Size_Prefix() const { return SizePrefix; }
  void Set_Size_Prefix(uint16_t value) { SizePrefix = value; }
  bool Is_Secure() const { return Secure; }
  void Set_Secure(bool on) { Secure = on; }
  bool Is_Compressed() const { return Compressed; }
  void Set_Compressed(bool on) { Compressed = on; }
  bool Is_No_Compress() const { return NoCompress; }
  void Set_No_Compress(bool on) { NoCompress = on; }
  bool Has_Size_Prefix() const { return SizePrefixFeature; }
  int32_t Get_Reserve() const { return Reserve; }

 private:
  void Copy_Fields(const PacketClass& other);
  // Grows the buffer so that `bits` more bits and the reserve fit past the write position.
  void Make_Room(int32_t bits);
  uint32_t Compute_CRC(const ConnectionSecurityContext* context, int32_t length);

  int32_t Reserve = 0;
  uint32_t PacketType = PACKET_TYPE_PLAIN;
  uint32_t PacketID = PACKET_NO_ID;
  int32_t ResendCount = 0;
  KWTimeType FirstSendTime;
  KWTimeType LastSendTime;
  KWTimeType ReceiveTime;
  int32_t UserWord = -1;
  IPAddressClass Address;
  uint32_t CRC = 0;
  uint16_t SizePrefix = 0;
  bool Secure = false;
  bool Compressed = false;
  bool NoCompress = false;
  bool SizePrefixFeature = false;
};

class BitPatternClass {
 public:
  // Registers itself at the end of the process-wide list.
  BitPatternClass(uint32_t value, int32_t bits);
  ~BitPatternClass();
  BitPatternClass(const BitPatternClass&) = delete;
  BitPatternClass& operator=(const BitPatternClass&) = delete;

  // Whether the next `bits` bits equal the pattern; the read position stays.
  bool Peek_Matches(PacketClass& packet) const;
  // The same, but the bits are consumed whenever there are enough.
  bool Read_Matches(PacketClass& packet) const;
  // Writes the pattern when it fits below the packet's capacity.
  void Write(PacketClass& packet) const;

  // Whether `value` (its low `available_bits` bits) begins with a registered pattern;
  // with fewer bits than a pattern has, only those are compared.
  static bool Is_Registered_Pattern(uint32_t value, int32_t available_bits);

  uint32_t Get_Value() const { return Value; }
  int32_t Get_Bits() const { return Bits; }
  uint32_t Get_Mask() const { return Mask; }

 private:
  uint32_t Value;
  int32_t Bits;
  uint32_t Mask;
};

// The system's patterns, registered in this order at start-up: the ten 4-bit payload
// kinds, then these.
extern const BitPatternClass CONNECTION_CONTROL_PATTERN;  // 0xF000F000
extern const BitPatternClass DUMMY_PACKET_PATTERN;        // 0xF000F001
extern const BitPatternClass CONNECTION_TEST_PATTERN;     // 0xF000F00E
extern const BitPatternClass SPLIT_PACKET_PATTERN;        // 0x49960201

// The low `bits` bits set (all for 32 or more).
constexpr uint32_t Bit_Pattern_Mask(int32_t bits) {
  return bits >= 32 ? 0xFFFFFFFFu : bits <= 0 ? 0u : (1u << bits) - 1u;
}
