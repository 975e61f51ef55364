/*
 * Runs published SHA test vectors through the hash holder, in one call and in pieces, and checks
 * restarting, verification, ownership transfer and the empty holder. Digests are compared as
 * lower-case hex text, so a failure prints readable values. Several tests use one hash object for
 * message after message and so depend on each finishing call leaving it restarted.
 */
#include "KWCore/HashFacade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/AssertRecorder.h"

namespace {

// Writes the high half of each byte first, so 0xa9 becomes "a9", in the lower case that the
// expected digests use.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const uint8_t* Bytes_Of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// The buffer size comes from the holder, so the hash must have been created before. The length
// comes from strlen, which limits messages to text without zero bytes.
std::string Digest_Of(HashClass& hash, const char* message) {
  std::vector<uint8_t> digest(hash.Get_Digest_Size());
  hash.Calculate_Digest(digest.data(), Bytes_Of(message), std::strlen(message));
  return Hex(digest);
}

const char* const ABC = "abc";
const char* const EMPTY = "";
// 56 characters, or 448 bits. In SHA-1 and SHA-256 the padding byte and the 8-byte length no
// longer fit into the same 64-byte block (56 + 1 + 8 = 65), so a second block is needed.
const char* const LONG_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Size counts bytes, so Digest has twice as many characters.
struct FipsCase {
  int Type;
  unsigned Size;
  const char* Message;
  const char* Digest;
};

// Other tests pick rows by index: 0 is SHA-1 of ABC, 3 and 4 are SHA-256 of ABC and of the empty
// message. New rows belong at the end.
const FipsCase FIPS_180_VECTORS[] = {
    {0, 20, ABC, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {0, 20, EMPTY, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {0, 20, LONG_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {1, 32, ABC, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {1, 32, EMPTY, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {1, 32, LONG_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {2, 48, ABC,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {2, 48, EMPTY,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {2, 48, LONG_448,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
    {3, 64, ABC,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {3, 64, EMPTY,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
     "63b931bd47417a81a538327af927da3e"},
    {3, 64, LONG_448,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
     "31ad85c7a71dd70354ec631238ca3445"},
};

}  // namespace

TEST(HashFacade, Fips180Vectors) {
  for (const FipsCase& c : FIPS_180_VECTORS) {
    HashClass hash;
    Create_Hash(hash, c.Type);
    EXPECT_EQ(hash.Get_Digest_Size(), c.Size) << c.Type;
    EXPECT_EQ(Digest_Of(hash, c.Message), c.Digest) << "type " << c.Type << " " << c.Message;

    // The same message in pieces through Update and Final.
    const size_t length = std::strlen(c.Message);
    // The 56-character message makes eleven pieces of 5 and one of 1; the empty one makes no
    // Update call at all. The loop starts from a fresh state only because Calculate_Digest
    // restarted the hash.
    for (size_t at = 0; at < length; at += 5)
      hash.Update(Bytes_Of(c.Message) + at, std::min<size_t>(5, length - at));
    std::vector<uint8_t> digest(c.Size);
    hash.Final(digest.data());
    EXPECT_EQ(Hex(digest), c.Digest) << "pieces, type " << c.Type;
  }
}

TEST(HashFacade, UnknownTypesGiveSha1) {
  for (int type : {0, 4, -1, 1000}) {
    HashClass hash;
    Create_Hash(hash, type);
    EXPECT_EQ(hash.Get_Digest_Size(), 20u) << type;
    EXPECT_EQ(Digest_Of(hash, ABC), FIPS_180_VECTORS[0].Digest) << type;
  }
}

TEST(HashFacade, FinalRestartsTheHash) {
  HashClass hash;
  Create_Hash(hash, 1);
  std::vector<uint8_t> first(32), second(32);
  // With no Update in between, both calls must give the digest of the empty message; state left
  // over from the first would change the second.
  hash.Final(first.data());
  hash.Final(second.data());
  EXPECT_EQ(Hex(first), FIPS_180_VECTORS[4].Digest);
  EXPECT_EQ(Hex(second), FIPS_180_VECTORS[4].Digest);

  hash.Update(Bytes_Of("discarded"), 9);
  hash.Restart();
  hash.Update(Bytes_Of(ABC), 3);
  hash.Final(first.data());
  EXPECT_EQ(Hex(first), FIPS_180_VECTORS[3].Digest);
}

TEST(HashFacade, VerifyDigest) {
  for (int type : {0, 1, 2, 3}) {
    HashClass hash;
    Create_Hash(hash, type);
    std::vector<uint8_t> digest(hash.Get_Digest_Size());
    hash.Calculate_Digest(digest.data(), Bytes_Of(LONG_448), std::strlen(LONG_448));
    EXPECT_TRUE(hash.Verify_Digest(digest.data(), Bytes_Of(LONG_448), std::strlen(LONG_448)));
    // The streaming form: Verify finishes what Update has added and compares it.
    hash.Update(Bytes_Of(LONG_448), std::strlen(LONG_448));
    EXPECT_TRUE(hash.Verify(digest.data()));
    // One flipped bit in the middle of the digest must be enough to fail the comparison.
    digest[digest.size() / 2] ^= 0x01;
    EXPECT_FALSE(hash.Verify_Digest(digest.data(), Bytes_Of(LONG_448), std::strlen(LONG_448)));
    // The failed verify restarted the hash: a fresh message verifies.
    digest[digest.size() / 2] ^= 0x01;
    EXPECT_TRUE(hash.Verify_Digest(digest.data(), Bytes_Of(LONG_448), std::strlen(LONG_448)));
  }
}

TEST(HashFacade, AssignmentTakesTheObjectOver) {
  HashClass source;
  Create_Hash(source, 2);
  HashClass target;
  Create_Hash(target, 0);
  // The source is a plain named object, yet it is emptied: this picks the overload that takes a
  // non-const reference.
  target = source;
  EXPECT_TRUE(source.Is_Empty());
  ASSERT_FALSE(target.Is_Empty());
  EXPECT_EQ(target.Get_Digest_Size(), 48u);

  target = target;  // self-assignment keeps the object
  ASSERT_FALSE(target.Is_Empty());
  EXPECT_EQ(target.Get_Digest_Size(), 48u);

  HashClass moved;
  moved = std::move(target);
  EXPECT_TRUE(target.Is_Empty());
  EXPECT_EQ(moved.Get_Digest_Size(), 48u);

  // The source has been empty since its object went to target.
  moved = source;  // an empty source empties the target
  EXPECT_TRUE(moved.Is_Empty());
}

TEST(HashFacade, EmptyHolderIsACallerError) {
  AssertRecorder recorder;
  HashClass hash;
  EXPECT_EQ(hash.Get_Digest_Size(), 0u);
  uint8_t digest[20] = {};
  EXPECT_FALSE(hash.Verify(digest));
  // One assert for each of the two calls, which still return 0 and false after it.
  ASSERT_EQ(recorder.Count(), 2u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
  EXPECT_EQ(recorder.Asserts()[0].Expression, "HashClass used before Create_Hash");
}
