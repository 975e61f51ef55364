/*
 * Checks the MD5 code against the RFC 1321 test values, Crypto++, and PlainMD5, a second
 * implementation that favours plainness over speed. The helpers turn digests into lowercase hex,
 * so that results compare as strings and print readably on failure. Plain digests are tested in
 * one pass and in pieces, and the keyed digest is compared with Plain_Keyed_Digest. Several tests
 * also read or set context fields directly, so they depend on the layout of MD5Context.
 */
#include "KWCore/MD5.h"

// Must come before the include: Crypto++ declares the namespace used in CryptoPP_MD5 only when
// this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/TestBytes.h"

namespace {

using kw_test::Random_Bytes;
using kw_test::To_Bytes;

using Bytes = std::vector<uint8_t>;

std::string Digest_Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Digest_Hex(const uint8_t (&digest)[MD5_DIGEST_SIZE]) {
  return Digest_Hex(digest, MD5_DIGEST_SIZE);
}

std::string CryptoPP_MD5(const Bytes& data) {
  CryptoPP::Weak::MD5 md5;
  uint8_t digest[16];
  md5.CalculateDigest(digest, data.data(), data.size());
  return Digest_Hex(digest, 16);
}

// A plain MD5 written from RFC 1321 alone: constants from the sine, one block at a
// time, padding and length computed with 64-bit arithmetic.
struct PlainMD5 {
  // Carries over from one Finish to the next; Plain_Keyed_Digest relies on this, and an unrelated
  // message needs a new object.
  uint32_t State[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

  void Compress(const uint8_t* block) {
    static const int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23},
                                     {6, 10, 15, 21}};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
             uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // i runs on from 16 here, which changes nothing modulo 16: i = 16 gives 81 % 16 = 1 and i
        // = 17 gives 86 % 16 = 6, the word order of the MD5_G steps.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      // The sine's magnitude is below 1, so the product fits 32 bits. i = 0 gives floor(sin(1) *
      // 2^32) = 0xd76aa478, the first constant in MD5_Transform.
      uint32_t k = uint32_t(std::floor(std::fabs(std::sin(double(i + 1))) * 4294967296.0));
      uint32_t sum = a + f + k + m[g];
      int s = shifts[i / 16][i % 4];
      uint32_t rotated = (sum << s) | (sum >> (32 - s));
      // The order matters: each variable is read before it is overwritten, and b changes last,
      // after c has taken its old value.
      a = d;
      d = c;
      c = b;
      b = b + rotated;
    }
    State[0] += a;
    State[1] += b;
    State[2] += c;
    State[3] += d;
  }

  // Pads `message` (whose first byte sits at a block boundary) for a length field of
  // `bit_length` and compresses all of it; returns the last padded block.
  Bytes Finish(Bytes message, uint64_t bit_length) {
    // The 0x80 byte is added in every case: 56 bytes grow to 57, to 120 with zeros, and to 128
    // with the length. The result is never empty, so the last 64 bytes exist.
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    // The length comes from the caller because in the keyed digest it isn't the size of message.
    for (int i = 0; i < 8; ++i) message.push_back(uint8_t(bit_length >> (8 * i)));
    for (size_t at = 0; at < message.size(); at += 64) Compress(message.data() + at);
    return Bytes(message.end() - 64, message.end());
  }

  std::string Digest() const {
    uint8_t out[16];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(State[i] >> (8 * k));
    return Digest_Hex(out, 16);
  }
};

std::string Plain_MD5(const Bytes& data) {
  PlainMD5 md5;
  md5.Finish(data, uint64_t(data.size()) * 8);
  return md5.Digest();
}

// The keyed digest as its peers describe it: finish K, then treat the bit count 8|K|
// as a byte count, so D lands at offset (8|K|) mod 64 of K's last padded block, and
// the final length field counts 8 * (8|K| + |D|) bits.
std::string Plain_Keyed_Digest(const Bytes& key, const Bytes& data) {
  PlainMD5 md5;
  const uint64_t key_bits = uint64_t(key.size()) * 8;
  Bytes last_block = md5.Finish(key, key_bits);
  // A 1-byte key gives 8 key bits, so the key byte, 0x80 and six zeros stay in front of the data.
  // A 16-byte key gives 128, and nothing is kept.
  Bytes message(last_block.begin(), last_block.begin() + long(key_bits % 64));
  message.insert(message.end(), data.begin(), data.end());
  md5.Finish(message, (key_bits + data.size()) * 8);
  return md5.Digest();
}

std::string Our_MD5(const Bytes& data) {
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory(data.data(), data.size(), digest);
  return Digest_Hex(digest);
}

std::string Our_Keyed_Digest(const Bytes& key, const Bytes& data) {
  MD5Context saved;
  uint8_t key_digest[MD5_DIGEST_SIZE];
  MD5_Memory(key.data(), key.size(), key_digest, &saved);
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Continue(saved, data.data(), data.size(), digest);
  return Digest_Hex(digest);
}

struct RfcCase {
  const char* Message;
  const char* Digest;
};

// The 62-byte message leaves no room for the length field in its block, and the 80-byte one spans
// two blocks.
const RfcCase RFC1321_SUITE[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(MD5, RfcSuiteInOnePass) {
  for (const RfcCase& c : RFC1321_SUITE) {
    EXPECT_EQ(Our_MD5(To_Bytes(c.Message)), c.Digest) << '"' << c.Message << '"';
    EXPECT_EQ(Plain_MD5(To_Bytes(c.Message)), c.Digest) << "test reference";
  }
}

// The 80-byte message arrives as 1, 7, 0, 13 and 59 bytes. The last piece starts at offset 21, so
// it fills 43 bytes, transforms the block and buffers 16.
TEST(MD5, RfcSuiteInUnevenUpdates) {
  static const size_t pieces[] = {1, 7, 0, 13, 64, 3, 2};
  for (const RfcCase& c : RFC1321_SUITE) {
    MD5Context context;
    MD5_Init(context);
    const size_t length = std::strlen(c.Message);
    size_t at = 0;
    for (size_t k = 0; at < length; ++k) {
      size_t n = std::min(pieces[k % std::size(pieces)], length - at);
      MD5_Update(context, c.Message + at, n);
      at += n;
    }
    uint8_t digest[MD5_DIGEST_SIZE];
    MD5_Final(context, digest);
    EXPECT_EQ(Digest_Hex(digest), c.Digest) << '"' << c.Message << '"';
  }
}

// At 55 and 119 bytes the padding just fits the block; at 56 and 120 it takes another. The fixed
// seed makes a failure repeatable.
TEST(MD5, LengthsAroundThePaddingBoundary) {
  std::mt19937 rng(21);
  for (size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    Bytes data = Random_Bytes(rng, length);
    EXPECT_EQ(Our_MD5(data), CryptoPP_MD5(data)) << length;
    EXPECT_EQ(Our_MD5(data), Plain_MD5(data)) << length;
  }
}

// Pieces run from 0 to 149 bytes, so they can be empty or span whole blocks. An empty piece leaves
// the position unchanged and the loop draws again.
TEST(MD5, RandomInputsInRandomPiecesMatchCryptoPP) {
  std::mt19937 rng(22);
  for (int round = 0; round < 300; ++round) {
    Bytes data = Random_Bytes(rng, rng() % 700);
    MD5Context context;
    MD5_Init(context);
    size_t at = 0;
    while (at < data.size()) {
      size_t n = std::min<size_t>(rng() % 150, data.size() - at);
      MD5_Update(context, data.data() + at, n);
      at += n;
    }
    uint8_t digest[MD5_DIGEST_SIZE];
    MD5_Final(context, digest);
    ASSERT_EQ(Digest_Hex(digest), CryptoPP_MD5(data)) << "size " << data.size();
  }
}

TEST(MD5, FinalWithoutOutputLeavesDigestInContext) {
  MD5Context context;
  MD5_Init(context);
  MD5_Update(context, "abc", 3);
  MD5_Final(context, nullptr);
  EXPECT_EQ(Digest_Hex(context.digest), "900150983cd24fb0d6963f7d28e17f72");
  // The low count now holds the bit count.
  EXPECT_EQ(context.count_low, 24u);
  EXPECT_EQ(context.count_high, 0u);
}

// memcmp over the whole struct works because its fields add up to 168 bytes with no padding, and
// MD5_Init zeroes what the hash doesn't fill.
TEST(MD5, MemoryHandsBackTheFinishedContext) {
  MD5Context finished;
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory("abc", 3, digest, &finished);
  MD5Context manual;
  MD5_Init(manual);
  MD5_Update(manual, "abc", 3);
  MD5_Final(manual, nullptr);
  EXPECT_EQ(std::memcmp(&finished, &manual, sizeof manual), 0);
  EXPECT_EQ(std::memcmp(finished.digest, digest, MD5_DIGEST_SIZE), 0);
}

// 58 bytes push the length field into a second block, so after finishing block holds only zeros
// and the length. The digest of "abc" at the end shows that these leftovers don't affect a later
// message.
TEST(MD5, ReinitKeepsBlockWordsAndDigest) {
  MD5Context context;
  MD5_Init(context);
  MD5_Update(context, "some earlier message that fills a block or more .........", 58);
  MD5_Final(context, nullptr);
  MD5Context before = context;
  MD5_Reinit(context);
  EXPECT_EQ(context.count_low, 0u);
  EXPECT_EQ(context.count_high, 0u);
  EXPECT_EQ(context.state[0], 0x67452301u);
  EXPECT_EQ(context.state[3], 0x10325476u);
  EXPECT_EQ(std::memcmp(context.block, before.block, sizeof before.block), 0);
  EXPECT_EQ(std::memcmp(context.words, before.words, sizeof before.words), 0);
  EXPECT_EQ(std::memcmp(context.digest, before.digest, sizeof before.digest), 0);
  MD5_Update(context, "abc", 3);
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Final(context, digest);
  EXPECT_EQ(Digest_Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// The 200 byte values all differ, so words from the wrong block would show. They make three whole
// blocks, the last at 128 to 191, and leave 8 bytes in block.
TEST(MD5, TransformLeavesTheLastBlocksWords) {
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  MD5Context context;
  MD5_Init(context);
  MD5_Update(context, data.data(), data.size());  // transforms bytes 0..191 directly
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = data.data() + 128 + 4 * i;
    uint32_t expected = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                        uint32_t(p[3]) << 24;
    EXPECT_EQ(context.words[i], expected) << i;
  }
  EXPECT_EQ(context.count_low, 200u);
  EXPECT_EQ(std::memcmp(context.block, data.data() + 192, 8), 0);
}

// The key lengths put the data at offsets 0, 8, 32 and 56. With a 1-byte key, 47 bytes of data
// just leave room for the length field, 48 don't, and 56 fill the block exactly.
TEST(MD5, ContinuedDigestMatchesThePeersDefinition) {
  std::mt19937 rng(23);
  for (size_t key_length : {0, 1, 7, 8, 15, 16, 55, 56, 64, 100}) {
    for (size_t data_length : {0, 1, 20, 47, 48, 55, 56, 63, 64, 65, 200}) {
      Bytes key = Random_Bytes(rng, key_length);
      Bytes data = Random_Bytes(rng, data_length);
      ASSERT_EQ(Our_Keyed_Digest(key, data), Plain_Keyed_Digest(key, data))
          << "key " << key_length << " data " << data_length;
    }
  }
  // It is not the digest of the joined bytes.
  Bytes key = To_Bytes("0123456789abcdef");
  Bytes data = To_Bytes("header bytes");
  Bytes joined = key;
  joined.insert(joined.end(), data.begin(), data.end());
  EXPECT_NE(Our_Keyed_Digest(key, data), Our_MD5(joined));
}

TEST(MD5, ContinueLeavesTheSavedContextAlone) {
  MD5Context saved;
  uint8_t key_digest[MD5_DIGEST_SIZE];
  MD5_Memory("sixteen byte key", 16, key_digest, &saved);
  const MD5Context copy = saved;
  uint8_t first[MD5_DIGEST_SIZE], second[MD5_DIGEST_SIZE];
  MD5_Continue(saved, "packet", 6, first);
  MD5_Continue(saved, "packet", 6, second);
  EXPECT_EQ(Digest_Hex(first), Digest_Hex(second));
  EXPECT_EQ(std::memcmp(&saved, &copy, sizeof saved), 0);

  // Continuing with nothing pads a second time: a new digest.
  uint8_t again[MD5_DIGEST_SIZE];
  MD5_Continue(saved, nullptr, 0, again);
  EXPECT_NE(Digest_Hex(again), Digest_Hex(key_digest));
}

TEST(MD5, ContinuedCountKeepsTheTwentyNineBitArithmetic) {
  // A finished context whose bit count has the top bits set (a key of 2^27 bytes):
  // the continued update masks to 29 bits, carries one unit, and finishing shifts the
  // masked count.
  MD5Context context;
  MD5_Init(context);
  // 0xC0000000 + 10 masks to 0x0A, which is below the old count, so one unit is carried. Setting
  // the field by hand avoids hashing that much input; the state words play no part in these
  // checks.
  context.count_low = 0xC0000000;
  MD5_Update(context, "0123456789", 10);
  EXPECT_EQ(context.count_low, 0x0000000Au);
  EXPECT_EQ(context.count_high, 1u);
  EXPECT_EQ(std::memcmp(context.block, "0123456789", 10), 0);
  MD5_Final(context, nullptr);
  EXPECT_EQ(context.count_low, 0x50u);
  const uint8_t length_field[8] = {0x50, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(context.block + 56, length_field, 8), 0);

  // The carry of a plain count across 2^29 bytes.
  MD5_Init(context);
  // This is 64 below 2^29 and a multiple of 64, so one block brings the count to exactly 2^29,
  // which masks to 0.
  context.count_low = 0x1FFFFFC0;
  Bytes block(64, 0x5A);
  MD5_Update(context, block.data(), block.size());
  EXPECT_EQ(context.count_low, 0u);
  EXPECT_EQ(context.count_high, 1u);
}
