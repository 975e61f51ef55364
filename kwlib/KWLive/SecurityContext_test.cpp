/*
 * Checks the security contexts against results worked out by other means. The keyed digest is
 * compared with a model that drives MD5's compression function block by block, and the cipher with
 * the Sosemanuk of Crypto++. Helpers create contexts and signed containers in memory; the tests
 * turn streams into byte vectors, alter them and load them into new streams to see what validation
 * or decryption makes of them. The tests share no state, so they can run in any order.
 */
#include "KWLive/SecurityContext.h"

// Has to come before md5.h, which offers the Weak namespace used below only when this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sosemanuk.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KWCore/CRC.h"
#include "KWLive/Container.h"
#include "KWLive/KWLiveErrors.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"

using namespace primitive_test;

namespace {

// The step of 31 alone would repeat after 256 bytes; i >> 7 shifts the values by one more every
// 128 bytes. With seed 0x11, index 0 gives 0x11, index 1 gives 0x30 and index 256 gives 0x13, so
// misplaced blocks show up.
Bytes Security_Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + 31 * i + (i >> 7));
  return out;
}

// The keyed digest worked out from MD5's compression function alone: finish K, then go
// on from that finished state with the byte counter 8*|K| taken as a byte count, so D
// lands at offset (8*|K|) mod 64 of K's last padded block.
Bytes Model_Keyed_Digest(const Bytes& key, const Bytes& data) {
  // The key must fit one padded block: 55 bytes, the 0x80 marker and the 8-byte length make 64.
  EXPECT_LE(key.size(), 55u);
  // MD5's standard initial state.
  CryptoPP::word32 state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  uint8_t block[64] = {};
  auto transform = [&] {
    CryptoPP::word32 words[16];
    std::memcpy(words, block, sizeof words);  // little-endian host
    CryptoPP::Weak::MD5::Transform(state, words);
  };
  // MD5 stores the bit count with its lowest byte first, in the last 8 bytes of a block.
  auto put_length = [&](uint64_t bits) {
    for (int i = 0; i < 8; ++i) block[56 + i] = uint8_t(bits >> (8 * i));
  };
  std::memcpy(block, key.data(), key.size());
  block[key.size()] = 0x80;
  put_length(8 * key.size());
  transform();

  // A 16-byte key resumes at 128 mod 64 = 0, a 5-byte key at 40. In the second case bytes 0 to 39
  // still hold the key, its marker and zeros, and they are digested again along with the data.
  size_t position = (8 * key.size()) % 64;
  // For a 5-byte key and 200 data bytes this is 40 + 200 = 240, so the final length field says
  // 1920 bits.
  const uint64_t total = 8 * key.size() + data.size();
  for (uint8_t byte : data) {
    block[position++] = byte;
    if (position == 64) {
      transform();
      position = 0;
    }
  }
  block[position++] = 0x80;
  // The length needs bytes 56 to 63. From position 0, 55 data bytes and the marker end exactly at
  // 56 and fit; 56 data bytes end at 57, so this block is closed and the length goes into another.
  if (position > 56) {
    std::memset(block + position, 0, 64 - position);
    transform();
    position = 0;
  }
  // The block still holds bytes of earlier data or of the key, so the gap before the length must
  // be cleared.
  std::memset(block + position, 0, 56 - position);
  put_length(8 * total);
  transform();

  Bytes digest(16);
  std::memcpy(digest.data(), state, 16);
  return digest;
}

// The same recipe through the library's own calls: MD5_Memory saves the finished key state and
// MD5_Continue goes on from it.
Bytes Library_Keyed_Digest(const Bytes& key, const Bytes& data) {
  MD5Context saved;
  uint8_t key_digest[MD5_DIGEST_SIZE];
  MD5_Memory(key.data(), key.size(), key_digest, &saved);
  Bytes digest(MD5_DIGEST_SIZE);
  MD5_Continue(saved, data.data(), data.size(), digest.data());
  return digest;
}

// Takes data by value, so the caller's bytes stay as they were while the copy is processed in
// place.
Bytes Oracle_Keystream_Xor(const Bytes& key16, const Bytes& iv16, Bytes data) {
  CryptoPP::Sosemanuk::Encryption cipher;
  cipher.SetKeyWithIV(key16.data(), key16.size(), iv16.data(), iv16.size());
  cipher.ProcessData(data.data(), data.data(), data.size());
  return data;
}

// Size must be at least the input's length, or the copy would run past the end of out.
Bytes Padded(const Bytes& bytes, size_t size) {
  Bytes out(size, 0);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// After a failure the returned context is null.
RefCountPtr<KW::ComSecurityContext> Make_Context(const Bytes& key, const Bytes& iv) {
  RefCountPtr<KW::ComSecurityContext> context;
  EXPECT_TRUE(Create_Security_Context(context, key.data(), uint16_t(key.size()), iv.data(),
                                      uint16_t(iv.size())));
  return context;
}

// A signed container by hand: header (keyed, with the context), body, digest.
struct SignedContainer {
  ContainerHeaderClass Header;
  MsgStreamClass Stream;
};

void Write_Signed(SignedContainer& out, KW::ComSecurityContext& context, const Bytes& body,
                  bool timing) {
  // The length and flags have to be set before Header.Write puts the header on the stream.
  out.Header.Set_Body_Length(uint32_t(body.size()));
  out.Header.Set_Keyed();
  out.Header.Set_Aux_Value(0xA1B2C3D4);
  out.Header.Set_Timing(timing);
  out.Header.Write(&context, out.Stream);
  if (!body.empty()) out.Stream.Write(body.data(), uint32_t(body.size()));
  // Called right after the body, because signing finds the container's start by counting back from
  // the write position.
  ASSERT_TRUE(context.Write_HMAC(out.Stream, out.Header).ok());
}

}  // namespace

TEST(SecurityContextTest, KeyedDigestIsMD5ContinuedFromTheFinishedKeyContext) {
  // The four key lengths resume at block offsets 0, 40, 32 and 8.
  for (size_t key_size : {16u, 5u, 12u, 1u}) {
    const Bytes key = Security_Pattern(key_size, 0x11);
    // With the 16-byte key, 55 is the longest data that pads within one block, 56 needs a second,
    // 64 fills one exactly and 200 spans several.
    for (size_t data_size : {0u, 1u, 55u, 56u, 64u, 200u}) {
      const Bytes data = Security_Pattern(data_size, 0x77);
      EXPECT_EQ(Library_Keyed_Digest(key, data), Model_Keyed_Digest(key, data))
          << "key " << key_size << " data " << data_size;
    }
  }
}

TEST(SecurityContextTest, WriteHMACSignsHeaderAndBodyWithTheKeyAtItsOwnLength) {
  // The 5-byte key tells the two key lengths apart: a digest made with the zero-padded 16-byte
  // field would not match.
  for (size_t key_size : {16u, 5u}) {
    const Bytes key = Security_Pattern(key_size, 0x42);
    auto context = Make_Context(key, Security_Pattern(16, 0x99));
    Bytes key_digest(16);
    MD5_Memory(key.data(), key.size(), key_digest.data());
    EXPECT_EQ(context->Get_Key_Digest(), key_digest);
    EXPECT_EQ(context->Get_HMAC_Size(), 16u);

    SignedContainer container;
    const Bytes body = Security_Pattern(300, 3);
    Write_Signed(container, *context, body, false);
    const Bytes all = Bytes_Of(container.Stream);
    const size_t covered = container.Header.Get_Header_Size() + body.size();
    ASSERT_EQ(all.size(), covered + 16);
    const Bytes signed_part(all.begin(), all.begin() + long(covered));
    const Bytes digest(all.begin() + long(covered), all.end());
    EXPECT_EQ(digest, Library_Keyed_Digest(key, signed_part)) << key_size;
    // The model shares no code with the library's MD5, so an error common to signing and the
    // library helper would still show here.
    EXPECT_EQ(digest, Model_Keyed_Digest(key, signed_part)) << key_size;
  }
}

TEST(SecurityContextTest, ValidateHMACAcceptsTheDigestAndRefusesEveryChange) {
  auto context = Make_Context(Security_Pattern(16, 1), Security_Pattern(16, 2));
  SignedContainer good;
  Write_Signed(good, *context, Security_Pattern(50, 9), false);
  const Bytes bytes = Bytes_Of(good.Stream);
  const uint32_t header_size = good.Header.Get_Header_Size();

  // Validation gets the header of the good container, not the one just parsed. A changed length
  // byte on the wire therefore cannot alter the range, and the call reaches the digest comparison.
  auto validate = [&](const Bytes& wire, uint32_t* read_after = nullptr) {
    MsgStreamClass stream = Stream_Of(wire);
    ContainerHeaderClass header;
    // The header check itself is not what this test is about: read past it.
    header.Read(context.Get(), stream, nullptr);
    // Sets the position explicitly, since Read may have refused a header with a changed byte.
    stream.Seek_Read(header_size, SEEK_ABSOLUTE);
    const KW::ErrorType result = context->Validate_HMAC(stream, good.Header);
    if (read_after != nullptr) *read_after = stream.Get_Read_Position();
    EXPECT_EQ(stream.Get_Write_Position(), wire.size());
    return result.Get_Code();
  };

  uint32_t read_after = 0;
  EXPECT_EQ(validate(bytes, &read_after), 0);
  EXPECT_EQ(read_after, header_size);
  // Covers each byte of header, body and digest in turn. XOR with 0x20 flips one bit, so the byte
  // is sure to differ.
  for (size_t i = 0; i < bytes.size(); ++i) {
    Bytes changed = bytes;
    changed[i] ^= 0x20;
    EXPECT_EQ(validate(changed, &read_after), KWLIVE_SECURITY_BAD_MD5) << "byte " << i;
    EXPECT_EQ(read_after, header_size);
  }
  // Only 15 of the 16 digest bytes have arrived.
  EXPECT_EQ(validate(Bytes(bytes.begin(), bytes.end() - 1)), KWLIVE_NOT_ENOUGH_DATA);
}

TEST(SecurityContextTest, TimingFieldPatchedAfterSigningStillValidatesAndReadsZero) {
  auto context = Make_Context(Security_Pattern(16, 5), {});
  SignedContainer container;
  Write_Signed(container, *context, Security_Pattern(20, 4), true);
  const uint32_t timing_offset = container.Header.Get_Timing_Offset();
  ASSERT_GT(timing_offset, 0u);
  Bytes wire = Bytes_Of(container.Stream);
  // Lowest byte first: 0x34 then 0x12 read back as 0x1234.
  wire[timing_offset] = 0x34;
  wire[timing_offset + 1] = 0x12;

  MsgStreamClass stream = Stream_Of(wire);
  ContainerHeaderClass header;
  ASSERT_TRUE(header.Read(context.Get(), stream, nullptr).ok());
  // The value must be taken from the parsed header, because validation zeroes the field in the
  // stream.
  EXPECT_EQ(header.Get_Timing_Value(), 0x1234);
  EXPECT_TRUE(context->Validate_HMAC(stream, header).ok());
  const Bytes after = Bytes_Of(stream);
  EXPECT_EQ(after[timing_offset], 0);
  EXPECT_EQ(after[timing_offset + 1], 0);
  EXPECT_EQ(stream.Get_Read_Position(), header.Get_Header_Size());
}

TEST(SecurityContextTest, EncryptUsesTheZeroPaddedKeyFieldAndRestartsEachCall) {
  const Bytes short_key = {0xA7, 0xC0, 0x83, 0xFE, 0xB7};
  const Bytes short_iv = {1, 2, 3};
  auto context = Make_Context(short_key, short_iv);
  // Crosses segment borders of the body stream.
  const Bytes body = Security_Pattern(9000, 0x3C);
  const Bytes expected = Oracle_Keystream_Xor(Padded(short_key, 16), Padded(short_iv, 16), body);

  // The second round would give other bytes if the context carried its keystream on from the
  // first.
  for (int round = 0; round < 2; ++round) {
    MsgStreamClass stream = Stream_Of(body);
    ASSERT_TRUE(context->Encrypt(stream).ok());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 9000-byte vectors.
    EXPECT_TRUE(Bytes_Of(stream) == expected) << "round " << round;
  }

  // Decrypt: body length bytes from the read position, positions kept.
  const Bytes prefix = {0xEE, 0xEE, 0xEE}, suffix = {0xDD, 0xDD};
  // The marker bytes on both sides show that only the body is touched and that the keystream
  // starts at the read position, 3, rather than at the start of the stream.
  MsgStreamClass stream = Stream_Of(prefix + expected + suffix);
  stream.Seek_Read(uint32_t(prefix.size()), SEEK_ABSOLUTE);
  ContainerHeaderClass header;
  // Decrypt takes only the body length from this header, so it need not be written to the stream.
  header.Set_Body_Length(uint32_t(body.size()));
  ASSERT_TRUE(context->Decrypt(stream, header).ok());
  EXPECT_EQ(stream.Get_Read_Position(), prefix.size());
  EXPECT_TRUE(Bytes_Of(stream) == prefix + body + suffix);
}

TEST(SecurityContextTest, CreateRefusesKeysAndIVsAbove16Bytes) {
  const Bytes seventeen = Security_Pattern(17, 8), sixteen = Security_Pattern(16, 8);
  struct Case {
    const Bytes* key;
    const Bytes* iv;
    bool accepted;
  };
  // The first case shows that 16 itself is allowed; the others exceed the limit with one field at
  // a time.
  for (const Case& c : {Case{&sixteen, &sixteen, true}, Case{&seventeen, &sixteen, false},
                        Case{&sixteen, &seventeen, false}}) {
    RefCountPtr<KW::ComSecurityContext> context;
    EXPECT_EQ(Create_Security_Context(context, c.key->data(), uint16_t(c.key->size()),
                                      c.iv->data(), uint16_t(c.iv->size())),
              c.accepted);
    EXPECT_EQ(context != nullptr, c.accepted);
  }
}

TEST(SecurityContextTest, PacketRecordFromHexKeyText) {
  const char text[] = "00112233445566778899aabbccddeeff";
  PacketSecurityRecord record;
  ASSERT_TRUE(Build_Packet_Security_Record(record, text, 32));
  const Bytes key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(record.CRCSeed, CRC32_Update(key.data(), key.size(), 0));
  EXPECT_EQ(record.Reserved, 0u);
  ASSERT_EQ(record.CipherState.size(), SOSEMANUK_RUN_CONTEXT_SIZE);

  // Every packet starts at the keystream position of the freshly set-up key.
  const Bytes packet = Security_Pattern(100, 0x10);
  // A cipher set up without an IV must give the same keystream as one with 16 zero bytes.
  const Bytes expected = Oracle_Keystream_Xor(key, Bytes(16, 0), packet);
  // The second pass shows that encrypting leaves the stored cipher state unchanged.
  for (int i = 0; i < 2; ++i) {
    Bytes data = packet;
    Sosemanuk_Crypt_Copy(data.data(), data.size(), record.CipherState.data());
    EXPECT_EQ(data, expected);
  }
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Continue(record.KeyState, packet.data(), packet.size(), digest);
  EXPECT_EQ(Bytes(digest, digest + 16), Model_Keyed_Digest(key, packet));
}

// An empty key cannot key the cipher: no record is built from it.
TEST(SecurityContextTest, PacketRecordRefusesEmptyOrBadKeyText) {
  // The first two texts hold no full pair. "zz11" fails at its first pair, and "0011g2" at its
  // third, after two bytes have been decoded.
  for (const std::string text : {"", "7", "zz11", "0011g2"}) {
    PacketSecurityRecord record;
    // A nonzero start value makes it visible that the refusal resets the record.
    record.CRCSeed = 1;
    EXPECT_FALSE(Build_Packet_Security_Record(record, text.c_str(), text.size())) << text;
    EXPECT_TRUE(record.CipherState.empty()) << text;
    EXPECT_EQ(record.CRCSeed, 0u) << text;
  }
}

TEST(SecurityContextTest, SelfTestDigestsTheTwoTextsUnderTheTestKey) {
  EXPECT_EQ(std::strlen(SECURITY_TEST_KEY_TEXT), 32u);
  EXPECT_EQ(std::strlen(SECURITY_TEST_TEXT_1), 68u);
  EXPECT_EQ(std::strlen(SECURITY_TEST_TEXT_2), 59u);

  SecuritySelfTestResult result;
  ASSERT_TRUE(Test_Security_Context_Code(&result));
  // Decoded here with std::stoul, so the check does not lean on the decoder under test.
  Bytes key;
  for (size_t i = 0; i < 32; i += 2)
    key.push_back(uint8_t(std::stoul(std::string(SECURITY_TEST_KEY_TEXT + i, 2), nullptr, 16)));
  EXPECT_EQ(result.CRCSeed, CRC32_Update(key.data(), key.size(), 0));
  Bytes key_digest(16);
  MD5_Memory(key.data(), key.size(), key_digest.data());
  EXPECT_EQ(Bytes(result.KeyDigest, result.KeyDigest + 16), key_digest);
  // The ranges stop before the terminating zero, which the self-test leaves out as well.
  const Bytes text1(SECURITY_TEST_TEXT_1, SECURITY_TEST_TEXT_1 + 68);
  const Bytes text2(SECURITY_TEST_TEXT_2, SECURITY_TEST_TEXT_2 + 59);
  EXPECT_EQ(Bytes(result.Digest1, result.Digest1 + 16), Model_Keyed_Digest(key, text1));
  EXPECT_EQ(Bytes(result.Digest2, result.Digest2 + 16), Model_Keyed_Digest(key, text2));
}
