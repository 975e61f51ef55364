/*
 * Compares the keystream code with two fixed vectors and with Crypto++'s Sosemanuk, then checks
 * how run contexts keep, advance or restart their position. The comparison tests feed the same key
 * and IV to Our_Keystream and Oracle_Keystream and expect equal bytes. The context tests start
 * from Sosemanuk_Setup instead, often encrypting zeros so that the output is the keystream itself.
 * The tests share no state, so they can run in any order.
 */
#include "KWLive/Sosemanuk.h"

#include <cryptopp/sosemanuk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "A7C083FEB7" gives 5 bytes. A single digit left at the end is
// dropped, and a pair that is not hex becomes 0 without an error.
Bytes From_Hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    out.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
  }
  return out;
}

// Our keystream for key and IV (the IV as given: cut to / filled up to 16 bytes).
Bytes Our_Keystream(const Bytes& key, const Bytes& iv, size_t n) {
  SosemanukKeyContext kc;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns Bytes.
  EXPECT_TRUE(Sosemanuk_Key_Schedule(kc, key.data(), key.size()));
  SosemanukRunContext rc;
  Sosemanuk_Init_IV(rc, kc, iv.data(), iv.size());
  Bytes out(n);
  Sosemanuk_Keystream_Bytes(rc, out.data(), n);
  return out;
}

// The oracle, which takes exactly 16 IV bytes.
Bytes Oracle_Keystream(const Bytes& key, const Bytes& iv, size_t n) {
  // Repeats the cut and zero-fill of Sosemanuk_Init_IV: 20 IV bytes lose their last 4, 5 bytes
  // gain 11 zeros, and an empty IV becomes 16 zeros.
  Bytes iv16(SOSEMANUK_IV_SIZE, 0);
  std::copy_n(iv.begin(), std::min(iv.size(), iv16.size()), iv16.begin());
  CryptoPP::Sosemanuk::Encryption cipher;
  cipher.SetKeyWithIV(key.data(), key.size(), iv16.data(), iv16.size());
  Bytes out(n, 0);
  cipher.ProcessData(out.data(), out.data(), out.size());
  return out;
}

// ECRYPT's digest of a long keystream: the XOR of its 64-byte blocks.
Bytes Xor_Digest(const Bytes& stream) {
  // Byte i lands in digest[i % 64], so bytes 0, 64, 128 and so on fold together, and a wrong byte
  // anywhere in the stream changes the digest unless another error cancels it.
  Bytes digest(64, 0);
  for (size_t i = 0; i < stream.size(); ++i) digest[i % 64] ^= stream[i];
  return digest;
}

// The 5-byte key also tests the padding: 01 and 26 zeros follow B7. The 160 expected bytes are
// exactly two keystream blocks.
TEST(SosemanukTest, ReferenceVectorOfTheAuthors) {
  const Bytes key = From_Hex("A7C083FEB7");
  const Bytes iv = From_Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes expected = From_Hex(
      "FE81D2162C9A100D04895C454A77515BBE6A431A935CB90E2221EBB7EF502328"
      "943539492EFF6310C871054C2889CC728F82E86B1AFFF4334B6127A13A155C75"
      "151630BD482EB673FF5DB477FA6C53EBE1A4EC38C23C5400C315455D93A2ACED"
      "9598604727FA340D5F2A8BD757B77833F74BD2BC049313C80616B4A06268AE35"
      "0DB92EEC4FA56C171374A67A80C006D0EAD048CE7B640F17D3D5A62D1F251C21");
  EXPECT_EQ(Our_Keystream(key, iv, expected.size()), expected);
}

TEST(SosemanukTest, EstreamSet6Vector3With256BitKey) {
  const Bytes key = From_Hex("0F62B5085BAE0154A7FA4DA0F34699EC3F92E5388BDE3184D72A7DD02376C91C");
  const Bytes iv = From_Hex("288FF65DC42B92F960C72E95FC63CA31");
  const Bytes digest = From_Hex(
      "CC09FB7405DD54BBF09407B1D2033FBBAC53F388DD387A46F2B8FCFF692A7838"
      "353523A621A55D08DA0CA5348AE96D8B0D6A028F309982EF6628054D01B9A368");
  // 131072 bytes are 1638 blocks of 80 and 32 bytes more, so the buffered tail is covered too.
  EXPECT_EQ(Xor_Digest(Our_Keystream(key, iv, 131072)), digest);
}

// eSTREAM set 1 (one key bit set, zero IV) and set 2-style keys, 128- and 256-bit.
TEST(SosemanukTest, EstreamKeysMatchOracle) {
  for (size_t key_size : {16u, 32u}) {
    for (size_t bit : {0u, 1u, 7u, 8u, 63u, 64u, 127u, 128u, 255u}) {
      // Bits 128 and 255 exist only in the 32-byte key; with 16 bytes, key[bit / 8] would write
      // past the end.
      if (bit >= key_size * 8) continue;
      Bytes key(key_size, 0);
      // Bits count from the top of each byte: bit 0 is 0x80 in byte 0, bit 63 is 0x01 in byte 7.
      key[bit / 8] = uint8_t(0x80 >> (bit % 8));
      const Bytes iv(16, 0);
      EXPECT_EQ(Our_Keystream(key, iv, 512), Oracle_Keystream(key, iv, 512))
          << "key size " << key_size << " bit " << bit;
    }
    for (uint8_t fill : {0x00, 0x09, 0x55, 0xFF}) {
      const Bytes key(key_size, fill);
      const Bytes iv(16, fill);
      EXPECT_EQ(Our_Keystream(key, iv, 256), Oracle_Keystream(key, iv, 256))
          << "key size " << key_size << " fill " << int(fill);
    }
  }
}

TEST(SosemanukTest, RandomKeysAndIVsMatchOracle) {
  // The fixed seed makes every run draw the same cases, so a failure can be repeated.
  std::mt19937 rng(20240607);
  for (int round = 0; round < 200; ++round) {
    // 1 to 32 bytes; length 0 is left out because the key schedule refuses it.
    Bytes key(1 + rng() % 32);
    for (auto& b : key) b = uint8_t(rng());
    Bytes iv(rng() % 21);  // 0..20: zero-filled below 16, cut above
    for (auto& b : iv) b = uint8_t(rng());
    const size_t n = rng() % 700;
    ASSERT_EQ(Our_Keystream(key, iv, n), Oracle_Keystream(key, iv, n))
        << "key " << key.size() << " iv " << iv.size() << " n " << n;
  }
}

TEST(SosemanukTest, EncryptInPiecesContinuesTheKeystream) {
  const Bytes key = From_Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes whole = Oracle_Keystream(key, {}, 1000);
  SosemanukRunContext rc;
  ASSERT_TRUE(Sosemanuk_Setup(key.data(), key.size(), rc));
  // A fresh context holds no keystream yet, so the first call has to make a block.
  EXPECT_EQ(rc.Position, SOSEMANUK_BLOCK_SIZE);

  // 80 bytes go straight through as a whole block; the other 20 come from a newly buffered block,
  // which leaves Position at 20.
  Bytes data(100, 0);
  Sosemanuk_Crypt(data.data(), data.size(), rc);
  EXPECT_EQ(rc.Position, 20u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.begin()));

  // The 60 bytes left in the buffer cover this exactly: 20 + 60 = 80, and no new block is made.
  Bytes more(60, 0);
  Sosemanuk_Crypt(more.data(), more.size(), rc);
  EXPECT_EQ(rc.Position, 80u);
  EXPECT_TRUE(std::equal(more.begin(), more.end(), whole.begin() + 100));

  // Odd piece sizes across block borders, input and output apart.
  size_t offset = 160;
  // From the block border at 160, 1 and 79 fill one block, 81 takes a block and one byte, and 0
  // must change nothing. The pieces add up to 531, so the last ends at 691, within the 1000 oracle
  // bytes.
  for (size_t piece : {1u, 79u, 81u, 0u, 160u, 3u, 7u, 200u}) {
    Bytes in(piece, 0x5A), out(piece, 0);
    Sosemanuk_Encrypt(rc, in.data(), out.data(), piece);
    for (size_t i = 0; i < piece; ++i)
      ASSERT_EQ(out[i], uint8_t(0x5A ^ whole[offset + i])) << "piece " << piece << " at " << i;
    offset += piece;
  }
}

TEST(SosemanukTest, CryptCopyRestartsAndCryptContinues) {
  const Bytes key = From_Hex("0102030405060708090A0B0C0D0E0F10");
  SosemanukRunContext stored;
  ASSERT_TRUE(Sosemanuk_Setup(key.data(), key.size(), stored));
  const SosemanukRunContext before = stored;

  const Bytes plain = From_Hex("48656C6C6F2C20706C61696E207465787420676F6573206865726521");
  Bytes a = plain, b = plain;
  Sosemanuk_Crypt_Copy(a.data(), a.size(), stored);
  Sosemanuk_Crypt_Copy(b.data(), b.size(), stored);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, plain);
  // Comparing raw memory works because the 132-byte struct has no padding.
  EXPECT_EQ(std::memcmp(&before, &stored, sizeof stored), 0);

  // The stored-bytes forms behave the same.
  uint8_t bytes[SOSEMANUK_RUN_CONTEXT_SIZE];
  // Taken while stored is still at its start; after the Sosemanuk_Crypt calls on stored below, c
  // would no longer equal a.
  std::memcpy(bytes, &stored, sizeof bytes);
  Bytes c = plain;
  Sosemanuk_Crypt_Copy(c.data(), c.size(), bytes);
  EXPECT_EQ(c, a);
  Bytes d = plain, e = plain;
  Sosemanuk_Crypt(d.data(), d.size(), bytes);
  // The text is 28 bytes long, so d used keystream bytes 0 to 27 and e gets 28 to 55.
  Sosemanuk_Crypt(e.data(), e.size(), bytes);
  EXPECT_EQ(d, a);
  EXPECT_NE(e, a);  // the stored context advanced

  // Decrypting with a fresh copy restores the data.
  Sosemanuk_Crypt_Copy(a.data(), a.size(), stored);
  EXPECT_EQ(a, plain);

  // Crypt on the context advances it.
  Bytes f = plain, g = plain;
  Sosemanuk_Crypt(f.data(), f.size(), stored);
  Sosemanuk_Crypt(g.data(), g.size(), stored);
  EXPECT_EQ(f, c);
  EXPECT_NE(g, f);
}

TEST(SosemanukTest, SetupIsTheZeroIVKeystreamAndCapsAt32Bytes) {
  Bytes key(40);
  // Gives bytes 32 to 39 nonzero values, so a key that wrongly included them would differ from the
  // capped one.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(3 * i + 1);
  SosemanukRunContext rc;
  ASSERT_TRUE(Sosemanuk_Setup(key.data(), 16, rc));
  Bytes out(300, 0);
  Sosemanuk_Crypt(out.data(), out.size(), rc);
  EXPECT_EQ(out, Oracle_Keystream(Bytes(key.begin(), key.begin() + 16), {}, 300));

  // Reuses the context advanced above; Setup zeroes it first, so nothing of the earlier key
  // remains.
  ASSERT_TRUE(Sosemanuk_Setup(key.data(), key.size(), rc));
  Bytes long_out(300, 0);
  Sosemanuk_Crypt(long_out.data(), long_out.size(), rc);
  EXPECT_EQ(long_out, Oracle_Keystream(Bytes(key.begin(), key.begin() + 32), {}, 300));
}

TEST(SosemanukTest, RefusedKeysLeaveZeroedContexts) {
  const uint8_t key[33] = {1, 2, 3};
  auto is_zero = [](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
  };

  SosemanukKeyContext kc;
  // The 0xAB fill makes sure that zeros found afterwards were written by the call.
  std::memset(&kc, 0xAB, sizeof kc);
  EXPECT_FALSE(Sosemanuk_Key_Schedule(kc, key, 0));
  EXPECT_TRUE(is_zero(&kc, sizeof kc));
  std::memset(&kc, 0xAB, sizeof kc);
  EXPECT_FALSE(Sosemanuk_Key_Schedule(kc, key, 33));
  EXPECT_TRUE(is_zero(&kc, sizeof kc));
  EXPECT_TRUE(Sosemanuk_Key_Schedule(kc, key, 1));
  EXPECT_TRUE(Sosemanuk_Key_Schedule(kc, key, 32));

  SosemanukRunContext rc;
  std::memset(&rc, 0xAB, sizeof rc);
  EXPECT_FALSE(Sosemanuk_Setup(key, 0, rc));
  EXPECT_TRUE(is_zero(&rc, sizeof rc));
  // The same 33 bytes that the key schedule refused above are accepted here.
  EXPECT_TRUE(Sosemanuk_Setup(key, 33, rc));  // capped at 32
}

TEST(SosemanukTest, RunContextSize) { EXPECT_EQ(Sosemanuk_Get_Run_Context_Size(), 132u); }

}  // namespace
