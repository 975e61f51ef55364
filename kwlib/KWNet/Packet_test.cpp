/*
 * Checks packets against results worked out independently: a bitwise CRC, a bit-image writer and a
 * library stream cipher give the expected wire bytes, and plain 8-bit fields give the expected
 * result of bulk copies. A typical test builds a packet, encodes its header, copies the wire bytes
 * out and loads them into a second packet to decode. The encoding has to come before the copy, as
 * it sets the CRC and, under a security context, enciphers the body and appends the digest. The
 * pool tests follow the free and total counts as packets are taken and released, with a manual
 * clock driving the trimming.
 */
#include "KWNet/Packet.h"

#include <cryptopp/sosemanuk.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KWFile/MemoryFile.h"
#include "KWNet/PacketChunk.h"
#include "KWNet/PacketPool.h"
#include "platform/Messages.h"
#include "testing/ManualClock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 32 hex digits, so a 16-byte key. The array also holds a terminating zero, which the users of
// sizeof below have to leave out.
constexpr char KEY_TEXT[] = "00112233445566778899aabbccddeeff";

// The reference CRC-32, bit by bit.
uint32_t Bitwise_CRC32(const uint8_t* data, size_t length, uint32_t crc = 0) {
  // Inverting on entry and again on return lets a former result be passed as the start value to
  // continue a sum. A start of 0 gives the usual CRC-32, and a key's seed gives the keyed one.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only for a bit shifted out as 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Least-significant-bit-first writer for expected wire images.
struct BitImage {
  // Put only sets bits, so it relies on these zeros and cannot overwrite a field already written.
  // It does not check the end: an image may take 512 bits at most.
  Bytes Data = Bytes(64, 0);
  int Position = 0;
  // Example: at position 35, Put(5, 22) sets bits 35 and 37, which are bits 3 and 5 of byte 4, and
  // leaves the position at 57.
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++Position) {
      if ((value >> i) & 1u) Data[size_t(Position / 8)] |= uint8_t(1u << (Position % 8));
    }
  }
};

// Uses EXPECT because gtest's ASSERT macros can only return from a void function. A failed build
// of the record is reported, but the test goes on.
ConnectionSecurityContext Make_Context(bool secure_required = false) {
  PacketSecurityRecord record;
  EXPECT_TRUE(Build_Packet_Security_Record(record, KEY_TEXT, sizeof KEY_TEXT - 1));
  return ConnectionSecurityContext(IPAddressClass(IP_LOOPBACK_ADDRESS, 4000), std::move(record),
                                   secure_required);
}

Bytes Key_Bytes() {
  Bytes key;
  // sizeof is 33 with the terminator. The last pair starts at 30, and at 32 the condition 33 < 33
  // ends the loop, so the zero is never parsed as a digit.
  for (size_t i = 0; i + 1 < sizeof KEY_TEXT; i += 2) {
    key.push_back(uint8_t(std::stoi(std::string(KEY_TEXT + i, 2), nullptr, 16)));
  }
  return key;
}

// Takes the data by value and enciphers that copy in place. A stream cipher XORs its keystream, so
// the same call would also decipher.
Bytes Oracle_Keystream_Xor(const Bytes& key, Bytes data) {
  CryptoPP::Sosemanuk::Encryption cipher;
  const Bytes iv(16, 0);
  cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
  cipher.ProcessData(data.data(), data.data(), data.size());
  return data;
}

// Returns a copy, so a later encode of the same packet does not change bytes taken earlier. Call
// it after Encode_Header, once the send size and contents are final.
Bytes Wire(const PacketClass& packet) {
  const uint8_t* data = packet.Get_Buffer_Ptr();
  return Bytes(data, data + packet.Get_Send_Size());
}

// A received datagram in a fresh packet of the given reserve.
void Receive(PacketClass& packet, const Bytes& wire) {
  // The reset clears what an earlier decode left, so one packet can receive twice. The copy is not
  // bounded here: the packet's buffer must hold the whole wire image. The guard avoids memcpy from
  // the pointer of an empty vector, which may be null.
  packet.Reset();
  if (!wire.empty()) std::memcpy(packet.Get_Buffer_Ptr(), wire.data(), wire.size());
  packet.Set_Size(int32_t(wire.size()));
}

// The 4-bit kind comes first, so the payload bytes straddle byte boundaries. With 40 payload bytes
// and no size prefix the packet has 59 + 4 + 320 = 383 bits, sent as 48 bytes.
PacketClass Payload_Packet(int32_t reserve, int payload_bytes, bool prefix = false) {
  PacketClass packet(1500, prefix, reserve);
  packet.Clear();
  packet.Put_Data(2, 4);  // a registered payload kind
  for (int i = 0; i < payload_bytes; ++i) packet.Put_Data(uint32_t(i * 7 + 1) & 0xFF, 8);
  return packet;
}

}  // namespace

TEST(PacketTest, HeaderBytesAreExactWithAndWithoutSizePrefix) {
  for (const bool prefix : {false, true}) {
    PacketClass packet(64, prefix, 0);
    packet.Clear();
    packet.Put_Data(0xA5, 8);
    packet.Set_ID(5);
    packet.Set_Type(PACKET_TYPE_GUARANTEED);
    packet.Encode_Header(nullptr);

    BitImage image;
    // The fields below add up to 32 + 3 + 22 + 2 = 59 bits, and the prefix adds 16. With the 8-bit
    // payload, rounded up, the length is 74 / 8 = 9 bytes, or 90 / 8 = 11 with the prefix, which
    // counts itself.
    const int header_bits = prefix ? 75 : 59;
    const int length = (header_bits + 8 + 7) / 8;
    if (prefix) image.Put(uint32_t(length), 16);
    const int crc_byte = image.Position / 8;
    image.Put(0, 32);
    image.Put(0, 3);
    image.Put(5, 22);
    image.Put(0, 2);
    image.Put(0xA5, 8);
    // The CRC covers what follows its own field, so neither the prefix nor the CRC is in it: 9 - 4
    // and 11 - 6 both leave 5 bytes. That is why it can be filled in last, low byte first.
    const int h = prefix ? 6 : 4;
    const uint32_t crc = Bitwise_CRC32(image.Data.data() + h, size_t(length - h));
    for (int i = 0; i < 4; ++i) image.Data[size_t(crc_byte + i)] = uint8_t(crc >> (8 * i));
    image.Data.resize(size_t(length));

    EXPECT_EQ(Wire(packet), image.Data) << "prefix " << prefix;
    EXPECT_EQ(packet.Get_CRC(), crc);

    PacketClass received(64, prefix, 0);
    Receive(received, image.Data);
    ASSERT_TRUE(received.Decode_Header(false, nullptr));
    EXPECT_EQ(received.Get_ID(), 5u);
    EXPECT_EQ(received.Get_Type(), uint32_t(PACKET_TYPE_GUARANTEED));
    EXPECT_EQ(received.Get_Data(8), 0xA5u);
  }
}

TEST(PacketTest, TooShortDatagramsAreNeverPackets) {
  for (const bool prefix : {false, true}) {
    PacketClass packet(64, prefix, 0);
    // One byte less than the header needs: 59 bits take 8 bytes and 75 bits take 10.
    Receive(packet, Bytes(prefix ? 9 : 7, 0));
    EXPECT_FALSE(packet.Decode_Header(false, nullptr)) << prefix;
  }
}

TEST(PacketTest, SecurePacketEnciphersExactlyTheBodyWithTheStreamCipher) {
  const ConnectionSecurityContext context = Make_Context();
  PacketClass plain = Payload_Packet(16, 40);
  // Copied before either is encoded, so the two differ only by what the security context does.
  PacketClass secure = plain;
  plain.Encode_Header(nullptr);
  secure.Encode_Header(&context);

  const Bytes clear = Wire(plain);
  const Bytes wire = Wire(secure);
  const int h = 4;
  const size_t length = clear.size() + 16;
  ASSERT_EQ(wire.size(), length);
  // The bytes after the CRC up to H+7 are in clear (the secure bit aside).
  EXPECT_EQ(wire[size_t(h)], uint8_t(clear[size_t(h)] | 1u));
  // The 59-bit header ends inside byte 7, so bytes 8 to 10 are payload that stays in clear.
  // Enciphering starts at byte 11.
  for (int i = h + 1; i < h + 7; ++i) EXPECT_EQ(wire[size_t(i)], clear[size_t(i)]) << i;
  // H+7 up to the digest: the plaintext XOR the keystream from its start, zero IV.
  const Bytes body(clear.begin() + h + 7, clear.end());
  EXPECT_EQ(Bytes(wire.begin() + h + 7, wire.end() - 16), Oracle_Keystream_Xor(Key_Bytes(), body));
  // The digest: the key's MD5 continued over everything before it.
  uint8_t digest[16];
  // The input is the finished wire image, with its CRC and enciphered body. The digest therefore
  // has to be computed last when encoding.
  MD5_Continue(context.Record.KeyState, wire.data(), length - 16, digest);
  EXPECT_EQ(Bytes(wire.end() - 16, wire.end()), Bytes(digest, digest + 16));
  // The CRC: the first 7 bytes, CRC field zeroed, from the key's seed.
  Bytes first(wire.begin(), wire.begin() + 7);
  // The field is zeroed because the CRC cannot cover its own value. Only bytes 4 to 6 contribute
  // content, so changes further on are left to the digest to detect.
  std::memset(first.data(), 0, 4);
  uint32_t crc = 0;
  std::memcpy(&crc, wire.data(), 4);
  EXPECT_EQ(crc, Bitwise_CRC32(first.data(), 7, context.Record.CRCSeed));

  PacketClass received(1500, false, 16);
  Receive(received, wire);
  ASSERT_TRUE(received.Decode_Header(false, &context));
  EXPECT_TRUE(received.Is_Secure());
  // Decoding takes the digest off the readable length: the 64 bytes received leave 48, or 384
  // bits, one of them padding. The body is deciphered in place, and the reader stands just after
  // the header.
  EXPECT_EQ(received.Get_Readable_Bits(), int32_t(length - 16) * 8);
  EXPECT_EQ(Bytes(received.Get_Buffer_Ptr() + h + 7, received.Get_Buffer_Ptr() + length - 16), body);
  EXPECT_EQ(received.Get_Data(4), 2u);
}

TEST(PacketTest, ResendEnciphersOnceAndBothCopiesDecode) {
  const ConnectionSecurityContext context = Make_Context();
  PacketClass packet = Payload_Packet(16, 30);
  packet.Encode_Header(&context);
  const Bytes first = Wire(packet);
  packet.Set_Resend_Count(1);
  // Encodes a packet whose body is already enciphered. A second pass with the same key and zero IV
  // would XOR the keystream away again and send plaintext, so only the header, CRC and digest may
  // be redone. Equal sizes show that no second digest was appended.
  packet.Encode_Header(&context);
  const Bytes second = Wire(packet);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_EQ(Bytes(first.begin() + 11, first.end() - 16), Bytes(second.begin() + 11, second.end() - 16));
  EXPECT_NE(first, second);  // resend bit, CRC and digest differ
  for (const Bytes& wire : {first, second}) {
    PacketClass received(1500, false, 16);
    Receive(received, wire);
    EXPECT_TRUE(received.Decode_Header(false, &context));
  }
}

TEST(PacketTest, FlippedDigestBitRejectsWithoutDeciphering) {
  const ConnectionSecurityContext context = Make_Context();
  PacketClass packet = Payload_Packet(16, 30);
  packet.Encode_Header(&context);
  Bytes wire = Wire(packet);
  // Falls inside the 16-byte digest. The CRC covers the first 7 bytes only and stays right, so the
  // digest check has to refuse the packet.
  wire[wire.size() - 3] ^= 0x10;
  PacketClass received(1500, false, 16);
  Receive(received, wire);
  EXPECT_FALSE(received.Decode_Header(false, &context));
  // An unchanged buffer shows that the digest is checked before anything is deciphered in place.
  EXPECT_EQ(Bytes(received.Get_Buffer_Ptr(), received.Get_Buffer_Ptr() + wire.size()), wire);
}

TEST(PacketTest, SecureRequiredRefusesAPlainPacketWithARightCRC) {
  const ConnectionSecurityContext required = Make_Context(true);
  const ConnectionSecurityContext optional = Make_Context(false);
  PacketClass packet = Payload_Packet(16, 10);
  packet.Encode_Header(nullptr);
  const Bytes wire = Wire(packet);
  PacketClass received(1500, false, 16);
  Receive(received, wire);
  EXPECT_FALSE(received.Decode_Header(false, &required));
  // Loads the bytes afresh, so the second decode does not depend on what the refused one left. It
  // passes under a context with a key, so the CRC of a plain packet does not use the key's seed.
  Receive(received, wire);
  EXPECT_TRUE(received.Decode_Header(false, &optional));
}

TEST(PacketTest, SecurePacketsTooShortForHeaderAndDigestAreRejected) {
  const ConnectionSecurityContext context = Make_Context();
  // 24 bytes are 8 for the header and 16 for the digest. The CRC and digest here are zeros, so a
  // refusal does not tell which check made it; the cut packets further down single out the size
  // check.
  for (int size = 0; size <= 24; ++size) {
    PacketClass received(64, false, 16);
    Bytes wire(size_t(size), 0);
    if (size > 4) wire[4] = 1;  // secure bit
    Receive(received, wire);
    EXPECT_FALSE(received.Decode_Header(false, &context)) << size;
  }
}

// The trace hook is a plain function with no state of its own, so it collects here. The list
// outlives a test and has to be cleared before each capture.
std::vector<std::string>& Captured_Traces() {
  static std::vector<std::string> traces;
  return traces;
}
void Capture_Trace(uint32_t, int32_t, const char* text) { Captured_Traces().emplace_back(text); }

// A secure packet cut to no more bytes than its digest takes keeps a right CRC (it covers
// the header only): only the size check refuses it.
TEST(PacketTest, ASecurePacketWithARightCRCButNoRoomForItsDigestIsRefusedBySize) {
  const ConnectionSecurityContext context = Make_Context();
  PacketClass packet = Payload_Packet(16, 30);
  packet.Encode_Header(&context);
  const Bytes whole = Wire(packet);
  // The CRC needs the first 7 bytes, which all three cuts keep. 8 is the least that holds the
  // header, and 16 is the size of the digest alone.
  for (size_t size : {size_t(8), size_t(12), size_t(16)}) {
    SCOPED_TRACE(size);
    ASSERT_LT(size, whole.size());
    const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(size));
    PacketClass received(64, false, 16);
    Receive(received, cut);
    Captured_Traces().clear();
    const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(&Capture_Trace);
    const bool decoded = received.Decode_Header(false, &context);
    // Put back before the expectations, so the previous hook is in place again whatever they
    // report.
    Set_Debug_Print_Capture_For_Tests(previous);
    EXPECT_FALSE(decoded);
    // Joined into one string, so a message is found even if it was printed in several pieces.
    std::string traces;
    for (const std::string& text : Captured_Traces()) traces += text;
    EXPECT_NE(traces.find("test size is incorrect"), std::string::npos) << traces;
    EXPECT_EQ(traces.find("CRC is incorrect"), std::string::npos) << traces;
  }
}

TEST(PacketTest, CheckCompleteReportsMissingBytes) {
  PacketClass packet(400, true, 0);
  int32_t missing = -1;
  // The header with its prefix takes 10 bytes; 5 are there, so 5 are missing.
  EXPECT_FALSE(packet.Check_Complete(5, missing, nullptr));
  EXPECT_EQ(missing, 5);

  std::memset(packet.Get_Buffer_Ptr(), 0, 400);
  // The prefix is stored low byte first: 300 is 44 + 1 * 256. It counts the whole packet, so with
  // 120 bytes there 180 are missing.
  packet.Get_Buffer_Ptr()[0] = 300 & 0xFF;
  packet.Get_Buffer_Ptr()[1] = 300 >> 8;
  EXPECT_FALSE(packet.Check_Complete(120, missing, nullptr));
  EXPECT_EQ(missing, 180);
  EXPECT_TRUE(packet.Check_Complete(300, missing, nullptr));
  EXPECT_EQ(missing, 0);
  // The check may be repeated as more bytes arrive, and must leave the reader at the start for the
  // decode.
  EXPECT_EQ(packet.Get_Read_Bit_Position(), 0);
}

TEST(PacketTest, AcceptanceTable) {
  struct Case {
    uint32_t Type;
    bool Compressed;
    uint32_t Payload;
    int Bits;
    bool Accepted;
  };
  // The third and fourth rows differ only in the compressed flag: a compressed payload is accepted
  // without matching a registered pattern, while an uncompressed one has to match. The two types
  // with no payload bits are accepted as they are.
  const Case cases[] = {
      {PACKET_TYPE_ACK, false, 0, 0, true},
      {PACKET_TYPE_RESEND_REQUEST, false, 0, 0, true},
      {PACKET_TYPE_GUARANTEED, true, 10, 4, true},
      {PACKET_TYPE_GUARANTEED, false, 10, 4, false},
      {PACKET_TYPE_PLAIN, false, 10, 4, false},
      {PACKET_TYPE_PLAIN, false, 11, 4, true},
      {PACKET_TYPE_PLAIN, false, 0xF000F000u, 32, true},
      {PACKET_TYPE_PLAIN, false, 0xF000F00Fu, 32, false},
  };
  for (const Case& c : cases) {
    PacketClass packet(64, false, 0);
    packet.Clear();
    if (c.Bits > 0) packet.Put_Data(c.Payload, c.Bits);
    packet.Set_Type(c.Type);
    packet.Set_Compressed(c.Compressed);
    packet.Encode_Header(nullptr);
    PacketClass received(64, false, 0);
    Receive(received, Wire(packet));
    ASSERT_TRUE(received.Decode_Header(false, nullptr));
    const int32_t position = received.Get_Read_Bit_Position();
    EXPECT_EQ(received.Is_Accepted(), c.Accepted) << c.Type << " " << c.Payload;
    // Acceptance only peeks, so whoever handles the packet next still reads the payload from its
    // first bit.
    EXPECT_EQ(received.Get_Read_Bit_Position(), position);
    if (c.Type == PACKET_TYPE_PLAIN) {
      // Moves the readable end to the reader. A plain packet needs a pattern to match, so even the
      // rows accepted above are now refused.
      received.Set_Readable_Bits(position);  // nothing left to read
      EXPECT_FALSE(received.Is_Accepted());
    }
  }
}

TEST(PacketTest, RegisteredPatternWithFewBitsComparesOnlyThose) {
  // The second argument says how many low bits of the value are present. Fewer bits make a looser
  // match: 1010 fails with four, yet passes with three.
  EXPECT_FALSE(BitPatternClass::Is_Registered_Pattern(0b1010, 4));
  EXPECT_TRUE(BitPatternClass::Is_Registered_Pattern(0b1010, 3));  // 010 is pattern 2's
  EXPECT_TRUE(BitPatternClass::Is_Registered_Pattern(0x49960201u, 32));
}

TEST(PacketTest, BitPatternPeekReadAndWrite) {
  PacketClass packet(64, false, 0);
  packet.Clear();
  CONNECTION_TEST_PATTERN.Write(packet);
  // Makes what was written readable. 59 + 32 = 91 bits round up to 12 bytes, or 96 bits.
  packet.Set_Size(packet.Get_Written_Byte_Count());
  packet.Set_Read_Bit_Position(PACKET_HEADER_BITS);
  EXPECT_FALSE(CONNECTION_CONTROL_PATTERN.Peek_Matches(packet));
  EXPECT_TRUE(CONNECTION_TEST_PATTERN.Peek_Matches(packet));
  EXPECT_EQ(packet.Get_Read_Bit_Position(), PACKET_HEADER_BITS);
  // Unlike a peek, a read consumes its 32 bits even when the pattern differs, which leaves 96 - 91
  // = 5 bits. Try alternatives with peeks first.
  EXPECT_FALSE(CONNECTION_CONTROL_PATTERN.Read_Matches(packet));
  EXPECT_EQ(packet.Get_Read_Bit_Position(), PACKET_HEADER_BITS + 32);
  EXPECT_FALSE(CONNECTION_TEST_PATTERN.Peek_Matches(packet));  // too few bits left
}

TEST(PacketTest, ReserveStaysFreePastTheWritePosition) {
  PacketClass packet(8, false, 16);
  packet.Clear();
  // Outgrows the 8-byte buffer many times over. 59 + 800 bits take 108 bytes, so at least 124 must
  // be allocated: the digest needs its 16 bytes after growth too.
  for (int i = 0; i < 100; ++i) packet.Put_Data(0xFF, 8);
  EXPECT_GE(packet.Get_Buffer_Size(), packet.Get_Written_Byte_Count() + 16);
}

// The bulk byte write must leave exactly what one 8-bit field per byte leaves: the same
// bits at every offset, the neighbouring bits untouched, the same position and count.
TEST(PacketTest, BitBufferWriteEqualsByteFieldsAtEveryOffset) {
  Bytes data(37);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 73 + 11);
  struct Case {
    int32_t Start;
    int32_t Bits;
  };
  // The starts cover bit offsets 3, 7, 5, 0 and 1. The lengths include whole bytes, partial last
  // bytes and a run shorter than a byte.
  const Case cases[] = {{59, 296}, {63, 8 * 37}, {61, 8 * 37 - 3}, {64, 8 * 37}, {3, 17}, {5, 9}, {1, 7}};
  for (const Case& c : cases) {
    PacketClass bulk(64, false, 0), fields(64, false, 0);
    for (PacketClass* packet : {&bulk, &fields}) {
      for (int i = 0; i < 64; ++i) packet->Put_Data(0xA5, 8);  // bits the write must keep
      packet->Set_Write_Bit_Position(c.Start);
    }
    const int32_t counter = Get_Bits_Written_Counter();
    ASSERT_TRUE(bulk.Put_Bit_Buffer(data.data(), c.Bits)) << c.Start;
    // Taken before the field writes below, which would add to the same running counter.
    const int32_t bulk_count = Get_Bits_Written_Counter() - counter;
    for (int32_t i = 0; i < c.Bits / 8; ++i) ASSERT_TRUE(fields.Put_Data(data[size_t(i)], 8));
    if (c.Bits % 8 != 0) {
      // The last partial byte gives its low bits. For 17 bits these are two whole bytes and bit 0
      // of the third.
      ASSERT_TRUE(fields.Put_Data(data[size_t(c.Bits / 8)], c.Bits % 8));
    }
    // The stream's aligned copy counts nothing; every other path counts what it wrote.
    if (c.Start % 8 != 0) {
      EXPECT_EQ(bulk_count, c.Bits) << c.Start;
    }
    EXPECT_EQ(bulk.Get_Write_Bit_Position(), fields.Get_Write_Bit_Position()) << c.Start;
    ASSERT_EQ(bulk.Get_Buffer_Size(), fields.Get_Buffer_Size());
    EXPECT_EQ(0, std::memcmp(bulk.Get_Buffer_Ptr(), fields.Get_Buffer_Ptr(), size_t(bulk.Get_Buffer_Size())))
        << c.Start << " " << c.Bits;
  }
}

TEST(PacketTest, BitBufferReadEqualsByteFieldsAtEveryOffset) {
  Bytes data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 151 + 7);
  struct Case {
    int32_t Start;
    int32_t Bits;
  };
  // Runs to the readable end, 8-byte steps and their tails, a partial last byte, and
  // reads past the end (the stream's failure: false, the missing bytes zeroed).
  const Case cases[] = {{59, 8 * 40}, {99, 8 * 50 + 5}, {61, 8 * 9}, {63, 8 * 56}, {3, 17},
                        {5, 9},       {64, 8 * 20},     {67, 8 * 61}, {67, 8 * 70}, {100, 8 * 51 + 7}};
  for (const Case& c : cases) {
    PacketClass packet(64, false, 0);
    packet.Put_Bit_Buffer(data.data(), 8 * 64);
    packet.Set_Readable_Bits(8 * 64);
    PacketClass same = packet;
    packet.Set_Read_Bit_Position(c.Start);
    same.Set_Read_Bit_Position(c.Start);
    // Filled with a value other than zero, so a byte that one path clears and the other leaves
    // alone shows as a difference.
    Bytes bulk(size_t(c.Bits + 7) / 8, 0xEE), fields(bulk.size(), 0xEE);
    const bool bulk_ok = packet.Get_Bit_Buffer(bulk.data(), c.Bits);
    // The qualified name runs the base stream's reader instead of the packet's own, which makes it
    // the reference.
    const bool fields_ok = same.BitStreamClass::Get_Bit_Buffer(fields.data(), c.Bits);
    EXPECT_EQ(bulk_ok, fields_ok) << c.Start << " " << c.Bits;
    EXPECT_EQ(bulk, fields) << c.Start << " " << c.Bits;
    EXPECT_EQ(packet.Get_Read_Bit_Position(), same.Get_Read_Bit_Position()) << c.Start << " " << c.Bits;
  }
}

TEST(PacketTest, CopyTakesFieldsAndStream) {
  PacketClass packet = Payload_Packet(0, 12);
  packet.Set_ID(77);
  packet.Set_User_Word(9);
  packet.Set_Address(IPAddressClass(0x0A000001, 99));
  PacketClass copy = packet;
  EXPECT_TRUE(copy == packet);
  EXPECT_EQ(copy.Get_Address(), packet.Get_Address());
  EXPECT_EQ(copy.Get_Write_Bit_Position(), packet.Get_Write_Bit_Position());
  // 59 + 4 + 96 = 159 bits, which is 20 bytes: the whole of what was written.
  EXPECT_EQ(0, std::memcmp(copy.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr(), 20));
  copy.Set_Resend_Count(2);
  EXPECT_FALSE(copy == packet);
}

TEST(PacketTest, ChunkPacketValueKeepsFieldsAndStream) {
  PacketClass packet = Payload_Packet(0, 12);
  packet.Set_ID(123);
  packet.Set_Type(PACKET_TYPE_GUARANTEED);
  packet.Set_Resend_Count(3);
  // Larger than 32 bits: a time cut to its low word would come back as 1. The negative user word
  // below checks in the same way that the sign is kept.
  packet.Set_First_Send_Time(KWTimeType::From_UInt64(0x100000001ull));
  packet.Set_Last_Send_Time(KWTimeType::From_UInt64(5));
  packet.Set_Receive_Time(KWTimeType::From_UInt64(6));
  packet.Set_User_Word(-7);
  packet.Set_CRC(0xCAFEBABE);
  packet.Set_Size_Prefix(321);
  packet.Set_Secure(true);
  packet.Set_Compressed(true);

  MemoryFileClass file;
  {
    // The chunk must be closed and the writer finished before the file is read. The block also
    // ends the writer's life before the reader opens.
    ChunkFile::ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_TYPED, 6, false);
    ASSERT_TRUE(writer.Open_Chunk(1));
    ASSERT_TRUE(Write_Packet(writer, packet));
    ASSERT_TRUE(writer.Close_Chunk());
    ASSERT_TRUE(writer.Finish());
  }
  // Writing leaves the file at its end, so the reader has to start from the beginning again.
  file.Seek(0, 0);
  ChunkFile::ChunkFileReaderClass reader(&file);
  ASSERT_TRUE(reader.Open_Chunk());
  // Starts with 4 bytes for a stream of 20, so loading has to make room.
  PacketClass loaded(4, false, 0);
  ASSERT_TRUE(Read_Packet(reader, loaded));
  EXPECT_TRUE(loaded == packet);
  EXPECT_EQ(loaded.Get_Write_Bit_Position(), packet.Get_Write_Bit_Position());
  EXPECT_EQ(0, std::memcmp(loaded.Get_Buffer_Ptr(), packet.Get_Buffer_Ptr(),
                           size_t(packet.Get_Written_Byte_Count())));
}

TEST(PacketPoolTest, OverridePacketIsHandedOutAndDeletedOnRelease) {
  PacketPoolClass pool;
  pool.Allocate_Packet_Buffers(4, 1500, false, 0);
  // Larger than the pool's buffers, so an extra packet is made: the total rises to 5 and the four
  // free ones stay. Its release deletes it, and the pointer must not be used after that.
  PacketClass* big = pool.Get_Packet(4000);
  EXPECT_EQ(big->Get_Buffer_Size(), 4000);
  EXPECT_EQ(pool.Get_Free_Count(), 4);
  EXPECT_EQ(pool.Get_Total_Count(), 5);
  PacketClass* normal = pool.Get_Packet();
  EXPECT_EQ(normal->Get_Buffer_Size(), 1500);
  pool.Release_Packet(big);
  EXPECT_EQ(pool.Get_Total_Count(), 4);
  pool.Release_Packet(normal);
  EXPECT_EQ(pool.Get_Free_Count(), 4);
  // The pool still owns this packet, so the pointer is valid. Listing it twice would let two users
  // get the same packet.
  pool.Release_Packet(normal);  // a second release changes nothing
  EXPECT_EQ(pool.Get_Free_Count(), 4);
}

// A consumer that pushed a position and released the packet without popping it (as a
// packet callback does with a packet it takes) must not hand that entry on: Pop restores
// the first saved entry, so the next user's Push/Pop pair would land on the old one.
TEST(PacketPoolTest, APacketComesBackWithoutThePositionsItsLastUserSaved) {
  // With a single packet in the pool, the next Get_Packet has to return the one just released.
  PacketPoolClass pool;
  pool.Allocate_Packet_Buffers(1, 600, false, 0);
  PacketClass* packet = pool.Get_Packet();
  packet->Clear();
  packet->Put_Data(0xABCD, 16);
  packet->Set_Readable_Bits(packet->Get_Write_Bit_Position());
  packet->Push_Read_Position();   // saved at 0
  packet->Push_Write_Position();  // saved just after the header
  pool.Release_Packet(packet);
  ASSERT_EQ(pool.Get_Packet(), packet) << "the pool's only packet";
  EXPECT_EQ(packet->Get_Saved_Read_Positions().Get_Count(), 0);
  EXPECT_EQ(packet->Get_Saved_Write_Positions().Get_Count(), 0);

  // Its next life as a received datagram: a reader saves and restores its position.
  packet->Set_Readable_Bits(400);
  packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
  packet->Push_Read_Position();
  packet->Get_Data(32);
  // The read went from bit 59 to 91, and the pop has to bring it back to 59. An entry left from
  // the first use would have put it at 0.
  packet->Pop_Read_Position();
  EXPECT_EQ(packet->Get_Read_Bit_Position(), packet->Get_Header_Bits());
  packet->Set_Write_Bit_Position(200);
  packet->Push_Write_Position();
  packet->Put_Data(1, 8);
  packet->Pop_Write_Position();
  EXPECT_EQ(packet->Get_Write_Bit_Position(), 200);
  pool.Release_Packet(packet);
}

TEST(PacketPoolTest, TrimsFiftyPerHalfSecond) {
  ManualClock clock;
  Restart_Clock();
  clock.Advance_Milliseconds(1000);
  PacketPoolClass pool;
  pool.Allocate_Packet_Buffers(10, 100, false, 0);
  std::vector<PacketClass*> out;
  for (int i = 0; i < 134; ++i) out.push_back(pool.Get_Packet());
  // Runs on through all the phases: 11 + 120 + 3 = 134, so every packet taken is given back.
  size_t next = 0;
  for (; next < 11; ++next) pool.Release_Packet(out[next]);
  EXPECT_EQ(pool.Get_Free_Count(), 10);  // one over the minimum, trimmed; the trim time set
  // These come within the half second after the first trim, so none is deleted and the list grows
  // from 10 to 130.
  for (int i = 0; i < 120; ++i) pool.Release_Packet(out[next++]);
  EXPECT_EQ(pool.Get_Free_Count(), 130);
  clock.Advance_Milliseconds(500);
  // The release makes 131 free and the interval has passed. One trim deletes at most 50, so 81
  // stay although the minimum is 10.
  pool.Release_Packet(out[next++]);
  EXPECT_EQ(pool.Get_Free_Count(), 81);
  // One millisecond short of the interval, so the release only adds: 82. The next millisecond
  // completes it, and 83 - 50 leaves 33, which shows that exactly 500 ms is enough.
  clock.Advance_Milliseconds(499);
  pool.Release_Packet(out[next++]);
  EXPECT_EQ(pool.Get_Free_Count(), 82);
  clock.Advance_Milliseconds(1);
  pool.Release_Packet(out[next++]);
  EXPECT_EQ(pool.Get_Free_Count(), 33);
}
