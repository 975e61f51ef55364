/*
 * Builds, frames, protects and checks network packets held as growable bit streams. A sender
 * appends the payload behind the space left for the header; Encode_Header then fills that space
 * in, enciphers and signs when given a context, and Get_Send_Size tells how many bytes go out. On
 * receipt the readable end is set to the datagram's length, Decode_Header checks CRC and digest
 * before it deciphers, and Is_Accepted looks for a known pattern at the start of the payload.
 * Those patterns sit in one process-wide list that BitPatternClass objects join and leave through
 * their constructor and destructor.
 */
#include "KWNet/Packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/MD5.h"
#include "KWLive/SecurityContext.h"
#include "KWLive/Sosemanuk.h"
#include "platform/Messages.h"

namespace {

// Carries its own copy of value, width and mask, so a lookup does not go through Owner. Owner is
// only the key by which a pattern's destructor finds its entry.
struct RegisteredPattern {
  uint32_t Value;
  int32_t Bits;
  uint32_t Mask;
  const BitPatternClass* Owner;
};

// Created by the first registration, deleted when the last pattern leaves.
std::vector<RegisteredPattern>*& Pattern_List() {
  // Being local to the function, the pointer is ready even when a global pattern in another source
  // file registers first. A plain pointer has no destructor either, so patterns destroyed late at
  // shutdown can still reach it.
  static std::vector<RegisteredPattern>* list = nullptr;
  return list;
}

// Serves for loading and for storing, as a byte swap undoes itself. Stream bytes 01 02 followed by
// six zeros become the number 0x0201 on either kind of machine.
uint64_t Little_Endian_64(uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(value);
  return value;
}

bool Digest_Equal(const uint8_t* a, const uint8_t* b) {
  uint8_t difference = 0;
  // Gathers the differences of all 16 bytes with no early exit, so the work does not depend on
  // where two digests first differ.
  for (int32_t i = 0; i < PACKET_DIGEST_BYTES; ++i) difference |= uint8_t(a[i] ^ b[i]);
  return difference == 0;
}

void Trace_Digest(const char* label, const uint8_t* digest) {
  Debug_Printf("PacketClass::Decode_Header -- %s:\n", label);
  Pretty_Print_Buffer_Debug(digest, PACKET_DIGEST_BYTES);
}

}  // namespace

// ---------------------------------------------------------------------------------
// PacketClass

PacketClass::PacketClass(int32_t size_bytes, bool size_prefix, int32_t reserve_bytes)
    : DynamicBitStreamClass(std::max(size_bytes, 0) * 8),
      Reserve(std::max(reserve_bytes, 0)),
      SizePrefixFeature(size_prefix) {
  Set_Readable_Bits(0);
  Set_Tagged(false);
}

PacketClass::PacketClass(const PacketClass& other)
    : DynamicBitStreamClass(other), ListMembershipClass(), RefCountClass() {
  // The copy starts with a list membership and reference count of its own; only stream contents
  // and packet fields come from the source.
  Copy_Fields(other);
}

PacketClass& PacketClass::operator=(const PacketClass& other) {
  if (this == &other) return *this;
  DynamicBitStreamClass::operator=(other);
  Copy_Fields(other);
  return *this;
}

DynamicBitStreamClass& PacketClass::operator=(const DynamicBitStreamClass& other) {
  // Reached when a packet is assigned through a stream reference. A source that is really a packet
  // brings its fields along; a bare stream replaces the bits and leaves this packet's fields as
  // they were.
  if (const auto* packet = dynamic_cast<const PacketClass*>(&other)) return *this = *packet;
  return DynamicBitStreamClass::operator=(other);
}

PacketClass::~PacketClass() = default;

// Takes over Reserve and SizePrefixFeature too, so the target adopts the source's header layout.
// Both copy paths rely on this list: a new field missing here would silently keep its old value.
void PacketClass::Copy_Fields(const PacketClass& other) {
  Reserve = other.Reserve;
  PacketType = other.PacketType;
  PacketID = other.PacketID;
  ResendCount = other.ResendCount;
  FirstSendTime = other.FirstSendTime;
  LastSendTime = other.LastSendTime;
  ReceiveTime = other.ReceiveTime;
  UserWord = other.UserWord;
  Address = other.Address;
  CRC = other.CRC;
  SizePrefix = other.SizePrefix;
  Secure = other.Secure;
  Compressed = other.Compressed;
  NoCompress = other.NoCompress;
  SizePrefixFeature = other.SizePrefixFeature;
}

void PacketClass::Make_Room(int32_t bits) {
  // Summed in 64 bits so that large positions cannot overflow. The capacity must end up strictly
  // greater than the sum; with 59 bits written, 32 to add and a reserve of 16 bytes, that means
  // more than 219 bits. If growing fails, the caller's write goes ahead with the buffer as it is.
  const int64_t needed = int64_t(Get_Write_Bit_Position()) + bits + int64_t(Reserve) * 8;
  while (int64_t(Get_Capacity_Bits()) <= needed) {
    if (!Grow_Buffer()) return;
  }
}

bool PacketClass::Put_Data(uint32_t value, int32_t bits) {
  Make_Room(bits);
  return DynamicBitStreamClass::Put_Data(value, bits);
}

bool PacketClass::Put_Bit_Buffer(const void* bytes, int32_t bits) {
  Make_Room(bits);
  const int32_t position = Get_Write_Bit_Position();
  const int32_t offset = position & 7;
  const int32_t whole = bits / 8;
  // Payloads follow the 59-bit header, so they are rarely byte-aligned: shift the whole
  // bytes in at once rather than one 8-bit field each. The bits are the same; the
  // aligned, tagged, short and failing cases stay with the stream's own path.
  if (offset == 0 || whole < 2 || bytes == nullptr || Is_Tagged() || Is_Tag_Detect() ||
      int64_t(position) + bits >= Get_Capacity_Bits()) {
    return DynamicBitStreamClass::Put_Bit_Buffer(bytes, bits);
  }
  const auto* source = static_cast<const uint8_t*>(bytes);
  // Fetched after Make_Room, since growing may move the buffer.
  uint8_t* target = Get_Buffer_Ptr() + (position >> 3);
  const uint32_t low_mask = (1u << offset) - 1;  // bits below the write position stay
  // The carry holds the bits that spill into the next target byte. At position 59 the offset is 3:
  // source bytes FF 01 put F8 above the three kept bits, carry 7, and then store 0F. An offset of
  // 0 must not get here, because the shift by 64 - offset below would be undefined.
  uint64_t carry = target[0] & low_mask;
  int32_t i = 0;
  // Eight bytes per step (little-endian words: byte k holds stream bits 8k .. 8k+7).
  for (; i + 8 <= whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, source + i, sizeof word);
    word = Little_Endian_64(word);
    const uint64_t shifted = Little_Endian_64((word << offset) | carry);
    std::memcpy(target + i, &shifted, sizeof shifted);
    carry = word >> (64 - offset);
  }
  for (; i < whole; ++i) {
    target[i] = uint8_t(carry | (uint32_t(source[i]) << offset));
    carry = uint32_t(source[i]) >> (8 - offset);
  }
  target[whole] = uint8_t((target[whole] & ~low_mask) | carry);  // bits above the field stay
  Set_Write_Bit_Position(position + whole * 8);
  Add_Bits_Written_Counter(whole * 8);
  const int32_t rest = bits % 8;
  // Whole bytes are already in and counted, so just the low `rest` bits of the final source byte
  // remain.
  return rest == 0 || Put_Data(source[whole], rest);
}

bool PacketClass::Get_Bit_Buffer(void* bytes, int32_t bits) {
  const int32_t position = Get_Read_Bit_Position();
  const int32_t offset = position & 7;
  const int32_t whole = bits / 8;
  if (offset == 0 || whole < 2 || bytes == nullptr || Is_Tagged() || Is_Tag_Detect() ||
      int64_t(position) + int64_t(whole) * 8 > Get_Readable_Bits()) {
    return DynamicBitStreamClass::Get_Bit_Buffer(bytes, bits);
  }
  auto* target = static_cast<uint8_t*>(bytes);
  const uint8_t* source = Get_Buffer_Ptr() + (position >> 3);
  // Output byte i is source bytes i and i + 1 shifted down by the offset; source byte
  // `whole` is still inside the readable bits.
  int32_t i = 0;
  // The ninth byte, source[i + 8], supplies the top `offset` bits of each output word. As i + 8
  // never exceeds `whole`, that read stays within the range checked above.
  for (; i + 8 <= whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, source + i, sizeof word);
    word = Little_Endian_64(word);
    const uint64_t shifted =
        Little_Endian_64((word >> offset) | (uint64_t(source[i + 8]) << (64 - offset)));
    std::memcpy(target + i, &shifted, sizeof shifted);
  }
  for (; i < whole; ++i) {
    target[i] = uint8_t((uint32_t(source[i]) >> offset) | (uint32_t(source[i + 1]) << (8 - offset)));
  }
  Set_Read_Bit_Position(position + whole * 8);
  const int32_t rest = bits % 8;
  if (rest == 0) return true;
  uint32_t last = 0;
  const bool ok = Get_Data_Checked(rest, last);
  // On failure the final byte is set to zero, but the whole bytes before it have been delivered
  // and consumed.
  target[whole] = ok ? uint8_t(last) : 0;
  return ok;
}

bool PacketClass::Put_Data_64(uint64_t value, int32_t bits) {
  Make_Room(bits);
  return DynamicBitStreamClass::Put_Data_64(value, bits);
}

void PacketClass::Clear() {
  DynamicBitStreamClass::Clear();
  // Payload can thus be written first, from bit 59 or 75 on, and the header filled in later by
  // Encode_Header.
  Set_Write_Bit_Position(Get_Header_Bits());
}

void PacketClass::Reset() {
  // A recycled packet carries no saved positions into its next use: a callback that
  // consumes a packet after pushing its read position leaves an entry behind, and as
  // Pop restores the first saved entry, every later Push/Pop pair would land there.
  while (Get_Saved_Read_Positions().Get_Count() > 0) Pop_Read_Position();
  while (Get_Saved_Write_Positions().Get_Count() > 0) Pop_Write_Position();
  // Must follow the pops, which move the positions. The write position ends at 0, inside the
  // header area, unlike after Clear. Reserve and SizePrefixFeature stay, as they describe the
  // packet's layout and not one use of it.
  Set_Read_Bit_Position(0);
  Set_Write_Bit_Position(0);
  Set_Readable_Bits(0);
  PacketType = PACKET_TYPE_PLAIN;
  PacketID = PACKET_NO_ID;
  ResendCount = 0;
  FirstSendTime.Clear();
  LastSendTime.Clear();
  UserWord = 0;
  CRC = 0;
  SizePrefix = 0;
  Secure = false;
  Compressed = false;
  NoCompress = false;
}

void PacketClass::Set_Size(int32_t bytes) { Set_Readable_Bits(std::max(bytes, 0) * 8); }

int32_t PacketClass::Get_Send_Size() const {
  // With 100 bits written this gives 13 bytes, or 29 for a secure packet with a reserve of 16.
  return (Get_Write_Bit_Position() + 7) / 8 + (Secure ? Reserve : 0);
}

// Secure packets have only their leading bytes covered, all within the part left in clear, so the
// result is the same before and after enciphering. Decode_Header depends on that to check the CRC
// first. The saved field is put back because the digest covers the CRC bytes as well.
uint32_t PacketClass::Compute_CRC(const ConnectionSecurityContext* context, int32_t length) {
  uint8_t* buffer = Get_Buffer_Ptr();
  const int32_t header = Get_Header_Size();
  if (context != nullptr || Secure) {
    // The CRC field counts as zero.
    const int32_t field = header - 4;
    uint8_t saved[4];
    std::memcpy(saved, buffer + field, 4);
    std::memset(buffer + field, 0, 4);
    const uint32_t seed = context != nullptr ? context->Record.CRCSeed : 0;
    const uint32_t crc = CRC_Memory(buffer, size_t(header + 3), seed);
    std::memcpy(buffer + field, saved, 4);
    return crc;
  }
  return length > header ? CRC32_Update(buffer + header, size_t(length - header), 0) : 0;
}

void PacketClass::Encode_Header(const ConnectionSecurityContext* context) {
  const int32_t end = Get_Write_Bit_Position();
  // Remembers whether the payload is already ciphertext. Secure is then set anew from the context.
  const bool was_secure = Secure;
  Secure = false;
  int32_t length = (end + 7) / 8;
  // The digest counts towards the length, and so towards the size prefix. For 100 bits of header
  // and payload, length is 13 + 16 = 29.
  if (context != nullptr && Reserve >= PACKET_DIGEST_BYTES) length += PACKET_DIGEST_BYTES;
  const int32_t needed = std::max(length, Get_Min_Packet_Bytes()) + Reserve;
  if (Get_Buffer_Size() < needed) Resize_Buffer(needed * 8);

  Set_Write_Bit_Position(0);
  if (SizePrefixFeature) Put_Data(uint32_t(length) & 0xFFFF, PACKET_SIZE_PREFIX_BITS);
  const int32_t crc_position = Get_Write_Bit_Position();
  // Placeholder for the CRC, which can be computed only once the flags, id and type behind it are
  // written, as it covers bytes holding them.
  Put_Data(0, 32);
  Put_Data(context != nullptr ? 1 : 0, 1);
  Put_Data(ResendCount != 0 ? 1 : 0, 1);
  Put_Data(Compressed && !NoCompress ? 1 : 0, 1);
  Put_Data(PacketID, 22);
  Put_Data(PacketType, 2);
  Secure = context != nullptr;

  CRC = Compute_CRC(context, length);
  Set_Write_Bit_Position(crc_position);
  Put_Data(CRC, 32);
  // Back to the end of the payload, from which Get_Send_Size counts.
  Set_Write_Bit_Position(end);
  if (context == nullptr) return;

  uint8_t* buffer = Get_Buffer_Ptr();
  const int32_t clear_end = Get_Header_Size() + PACKET_CLEAR_BYTES;
  const int32_t cipher_bytes = length - clear_end - PACKET_DIGEST_BYTES;
  // The cipher is an XOR, so a second pass on a resend would turn the payload back into plain
  // text. Continuing the 29-byte example without a size prefix, clear_end is 11 and 2 bytes are
  // enciphered.
  if (!was_secure && cipher_bytes > 0) {
    KW_ASSERT_EX(context->Has_Cipher(), "context->Has_Cipher()", NETWORK_FACILITY, nullptr, false);
    if (context->Has_Cipher()) {
      Sosemanuk_Crypt_Copy(buffer + clear_end, size_t(cipher_bytes), context->Record.CipherState.data());
    }
  }
  if (Reserve >= PACKET_DIGEST_BYTES && length - Reserve >= 0) {
    // Has to come last: it signs the finished header and the ciphertext. In the example it covers
    // 13 bytes and stores the digest in bytes 13 to 28.
    MD5_Continue(context->Record.KeyState, buffer, size_t(length - Reserve), buffer + length - Reserve);
  }
}

bool PacketClass::Decode_Header(bool size_only, const ConnectionSecurityContext* context) {
  const int32_t n = (Get_Readable_Bits() + 7) / 8;
  if (n < Get_Min_Packet_Bytes()) return false;
  SizePrefix = uint16_t(n);
  Set_Write_Bit_Position((n - Reserve) * 8);
  Set_Read_Bit_Position(0);
  // Without the size prefix feature SizePrefix keeps the received length, so a size_only call
  // succeeds.
  if (SizePrefixFeature) SizePrefix = uint16_t(Get_Data(PACKET_SIZE_PREFIX_BITS));
  if (size_only) return n >= int32_t(SizePrefix);

  // These reads must mirror the field order and widths written by Encode_Header.
  const uint32_t received_crc = Get_Data(32);
  const bool secure = Get_Data(1) != 0;
  const bool resend = Get_Data(1) != 0;
  const bool compressed = Get_Data(1) != 0;
  if (!secure && context != nullptr && context->SecureRequired) return false;

  // Set before Compute_CRC, which picks its secure form by this flag even when there is no
  // context. Each failure below sets it back to false.
  Secure = secure;
  const uint32_t computed = Compute_CRC(secure ? context : nullptr, n);
  if (computed != received_crc) {
    if (Get_Debug_Print_Flag()) {
      Debug_Printf(
          "PacketClass::Decode_Header -- Decode error - message CRC is incorrect(Ours: %8.8X, "
          "Theirs: %8.8X). Security = %s\n",
          computed, received_crc, secure ? "true" : "false");
      if (secure && context != nullptr) {
        Debug_Printf("[%s] CRC mismatch! Calculated CRC [%u] Local CRC [%u]\n",
                     "PacketClass::Decode_Header", computed, received_crc);
      }
    }
    Secure = false;
    return false;
  }

  uint8_t* buffer = Get_Buffer_Ptr();
  const bool has_digest = secure && context != nullptr && Reserve >= PACKET_DIGEST_BYTES;
  if (has_digest) {
    const int32_t signed_bytes = n - Reserve;
    if (signed_bytes <= 0) {
      if (Get_Debug_Print_Flag()) {
        Debug_Printf("FAILED PacketClass::Decode_Header test size is incorrect %d from %s\n", n,
                     Address.As_String());
      }
      Secure = false;
      return false;
    }
    uint8_t digest[MD5_DIGEST_SIZE];
    // Computed over the bytes as received, so it has to precede deciphering.
    MD5_Continue(context->Record.KeyState, buffer, size_t(signed_bytes), digest);
    if (!Digest_Equal(digest, buffer + signed_bytes)) {
      if (Get_Debug_Print_Flag()) {
        Debug_Printf("PacketClass::Decode_Header -- Decode error - message hash is incorrect. Security = %s\n",
                     "true");
        Trace_Digest("Ours", digest);
        Trace_Digest("Theirs", buffer + signed_bytes);
      }
      Secure = false;
      return false;
    }
  }
  if (secure && context != nullptr) {
    const int32_t clear_end = Get_Header_Size() + PACKET_CLEAR_BYTES;
    const int32_t cipher_bytes = n - PACKET_DIGEST_BYTES - clear_end;
    if (cipher_bytes > 0 && context->Has_Cipher()) {
      // The same XOR with the same starting state as in Encode_Header restores the payload.
      Sosemanuk_Crypt_Copy(buffer + clear_end, size_t(cipher_bytes), context->Record.CipherState.data());
    }
  }

  // The checks worked on the raw buffer, so the read position still stands just behind the three
  // flags.
  PacketID = Get_Data(22);
  PacketType = Get_Data(2);
  CRC = received_crc;
  ResendCount = resend ? 1 : 0;
  Compressed = compressed;
  // Hides the digest from payload readers. With n = 29 the readable end becomes 104 bits, so up to
  // 7 padding bits can follow the payload.
  if (has_digest) Set_Readable_Bits(n * 8 - PACKET_DIGEST_BYTES * 8);
  return true;
}

bool PacketClass::Check_Complete(int32_t available, int32_t& missing,
                                 const ConnectionSecurityContext* context) {
  const int32_t minimum = Get_Min_Packet_Bytes();
  if (available < minimum) {
    // The prefix cannot be judged yet, so this asks just for the smallest packet. With the prefix
    // that is 10 bytes: 4 available give 6 missing, and once 10 are there a prefix of 29 gives 19.
    // On success the readable end still spans all available bytes, which may reach past this
    // record.
    missing = minimum - available;
    return false;
  }
  Set_Readable_Bits(available * 8);
  SizePrefix = 0;
  Set_Read_Bit_Position(0);
  if (Decode_Header(true, context)) {
    Set_Read_Bit_Position(0);
    missing = 0;
    return true;
  }
  missing = int32_t(SizePrefix) - available;
  return false;
}

bool PacketClass::Is_Accepted() {
  // Neither these types nor compressed guaranteed packets are tested for a pattern. For others the
  // read position must be at the start of the payload, as Decode_Header leaves it.
  if (PacketType == PACKET_TYPE_ACK || PacketType == PACKET_TYPE_RESEND_REQUEST) return true;
  if (PacketType == PACKET_TYPE_GUARANTEED && Compressed) return true;
  const int32_t bits = std::min(Get_Readable_Bits_Left(), 32);
  // An empty payload has to stop here: with 0 bits the mask would be 0 and any registered pattern
  // would match.
  if (bits <= 0) return false;
  const int32_t position = Get_Read_Bit_Position();
  const uint32_t value = Get_Data(bits);
  Set_Read_Bit_Position(position);
  return BitPatternClass::Is_Registered_Pattern(value, bits);
}

bool PacketClass::operator==(const PacketClass& other) const {
  // Reserve and SizePrefixFeature are not compared either.
  return PacketType == other.PacketType && PacketID == other.PacketID &&
         ResendCount == other.ResendCount && FirstSendTime == other.FirstSendTime &&
         LastSendTime == other.LastSendTime && ReceiveTime == other.ReceiveTime &&
         UserWord == other.UserWord && CRC == other.CRC && SizePrefix == other.SizePrefix &&
         Secure == other.Secure && Compressed == other.Compressed && NoCompress == other.NoCompress;
}

// ---------------------------------------------------------------------------------
// BitPatternClass

BitPatternClass::BitPatternClass(uint32_t value, int32_t bits)
    : Value(value), Bits(bits), Mask(Bit_Pattern_Mask(bits)) {
  auto& list = Pattern_List();
  if (list == nullptr) list = new std::vector<RegisteredPattern>();
  list->push_back({Value, Bits, Mask, this});
}

BitPatternClass::~BitPatternClass() {
  auto& list = Pattern_List();
  if (list == nullptr) return;
  std::erase_if(*list, [this](const RegisteredPattern& entry) { return entry.Owner == this; });
  if (list->empty()) {
    delete list;
    // Back to null, so a later registration starts a new list.
    list = nullptr;
  }
}

bool BitPatternClass::Peek_Matches(PacketClass& packet) const {
  if (packet.Get_Readable_Bits_Left() < Bits) return false;
  const int32_t position = packet.Get_Read_Bit_Position();
  const uint32_t value = packet.Get_Data(std::min(Bits, 32));
  packet.Set_Read_Bit_Position(position);
  return value == (Value & Mask);
}

bool BitPatternClass::Read_Matches(PacketClass& packet) const {
  if (packet.Get_Readable_Bits_Left() < Bits) return false;
  return packet.Get_Data(std::min(Bits, 32)) == (Value & Mask);
}

void BitPatternClass::Write(PacketClass& packet) const {
  if (Bits < packet.Get_Capacity_Bits() - packet.Get_Write_Bit_Position()) {
    packet.Put_Data(Value, std::min(Bits, 32));
  }
}

bool BitPatternClass::Is_Registered_Pattern(uint32_t value, int32_t available_bits) {
  const auto* list = Pattern_List();
  if (list == nullptr) return false;
  for (const RegisteredPattern& entry : *list) {
    // With 32 bits available, a 4-bit pattern tests just the low 4 bits; with 3 available, pattern
    // 2 matches when the low 3 bits are 010.
    const uint32_t mask = available_bits >= entry.Bits ? entry.Mask : Bit_Pattern_Mask(available_bits);
    if ((value & mask) == (entry.Value & mask)) return true;
  }
  return false;
}

// The system's patterns, in registration order.
namespace {
// The low four bits of the 32-bit patterns below are 0, 1, 14 and 1, none of them used here, so a
// 4-bit kind cannot be mistaken for one of those.
const BitPatternClass Payload_Patterns[] = {{2, 4}, {3, 4}, {4, 4}, {6, 4}, {7, 4},
                                            {8, 4}, {9, 4}, {5, 4}, {12, 4}, {11, 4}};
}  // namespace
const BitPatternClass CONNECTION_CONTROL_PATTERN(0xF000F000u, 32);
const BitPatternClass DUMMY_PACKET_PATTERN(0xF000F001u, 32);
const BitPatternClass CONNECTION_TEST_PATTERN(0xF000F00Eu, 32);
const BitPatternClass SPLIT_PACKET_PATTERN(0x49960201u, 32);
