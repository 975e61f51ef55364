/*
 * Checks the sampled hash, the whole-key hash, the key comparison and the two maps built from
 * them. The sampled hash has fixed expected values, while the whole-key hash starts from a seed
 * drawn per process, so its results are only compared with each other. The map tests then show
 * hash and comparison working together on lookup and insertion.
 */
#include "KWCore/NoCaseKeys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "KWCore/InlineUtils.h"

namespace {

// The cast loses nothing, since operator() only widens a 32-bit hash.
uint32_t Hash_Of(const KW_string& key) { return static_cast<uint32_t>(Hash_String_No_Case()(key)); }

TEST(HashStringNoCase, KnownValues) {
  struct Case {
    KW_string Key;
    uint32_t Hash;
  };
  // The empty key skips the loop and returns the starting value. For 0x80 an unsigned byte would
  // give 0x050C5D9F instead.
  const Case cases[] = {
      {"", 0x811C9DC5u},
      {"abc", 0x439C2F4Bu},
      {"ABC", 0x439C2F4Bu},
      {KW_string(1, '\x80'), 0xFAF3A29Fu},  // (0x811C9DC5 * 16777619) ^ 0xFFFFFF80
  };
  for (const Case& c : cases) EXPECT_EQ(Hash_Of(c.Key), c.Hash) << c.Key;
}

TEST(HashStringNoCase, LongKeysAreSampledWithAStride) {
  // 11 characters: stride 2 samples 0, 2, ..., 10; 20 characters: stride 3, 0 .. 18.
  EXPECT_EQ(Hash_Of("abcdefghijk"), Hash_Of("acegik"));
  // Indexes 0, 3, 6, 9, 12, 15 and 18 remain; the expected key has under ten characters, so all of
  // it is hashed.
  EXPECT_EQ(Hash_Of("ABCDEFGHIJKLMNOPQRST"), Hash_Of("adgjmps"));
  // A difference in a skipped character keeps the hash but not the key.
  EXPECT_EQ(Hash_Of("aXcdefghijk"), Hash_Of("abcdefghijk"));
  EXPECT_EQ(Strings_Differ_No_Case()("aXcdefghijk", "abcdefghijk"), 1);
  // 9 characters: every one counts.
  EXPECT_NE(Hash_Of("abcdefghi"), Hash_Of("abcdefgXi"));
}

TEST(StringsDifferNoCase, Cases) {
  struct Case {
    KW_string A, B;
    int Result;
  };
  // Keys holding a NUL need an explicit length, or the constructor would stop at the NUL.
  const Case cases[] = {
      {"", "", 0},
      {"Name", "nAME", 0},
      {"Name", "Names", 1},
      {"Na", "", 1},
      {"a\xC9", "a\xE9", 1},  // accented letters are not folded
      {KW_string("a\0b", 3), KW_string("A\0B", 3), 0},
      {KW_string("a\0b", 3), KW_string("a\0c", 3), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Strings_Differ_No_Case()(c.A, c.B), c.Result) << c.A;
}

TEST(StringsDifferNoCase, AgreesWithEqualNoCaseOnEveryBytePair) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const KW_string x(1, char(a)), y(1, char(b));
      const int expected = Equal_No_Case(x.data(), x.data() + 1, y.data()) ? 0 : 1;
      // ASSERT stops at the first bad pair instead of reporting up to 65,536.
      ASSERT_EQ(Strings_Differ_No_Case()(x, y), expected) << a << " " << b;
    }
  // The hash folds as tolower does, then widens the byte with its sign.
  for (int a = 0; a < 256; ++a) {
    const int32_t folded = int8_t(std::tolower(a));
    EXPECT_EQ(Hash_Of(KW_string(1, char(a))), (0x811C9DC5u * 16777619u) ^ uint32_t(folded)) << a;
  }
}

TEST(NoCaseStringMap, FindsKeysInAnyCaseAndKeepsTheFirstText) {
  No_Case_String_Map<int> map;
  map.emplace("Name", 1);
  ASSERT_NE(map.find("NAME"), map.end());
  ASSERT_NE(map.find("name"), map.end());
  EXPECT_EQ(map.find("names"), map.end());
  // operator[] finds the existing element and replaces only its value.
  map["NAME"] = 2;
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "Name");
  EXPECT_EQ(map.begin()->second, 2);
  map.emplace("N\xC4ME", 3);
  EXPECT_EQ(map.size(), 2u);
}

// The whole-key hash: the same for keys equal but for case, and every byte counts.
TEST(HashWholeStringNoCase, ReadsEveryByteAndIgnoresCase) {
  const Hash_Whole_String_No_Case hash;
  EXPECT_EQ(hash("Content-Type"), hash("CONTENT-type"));
  EXPECT_EQ(hash(""), hash(""));
  const KW_string base(40, 'a');
  // Forty characters give stride 5, so index 1 is not sampled.
  EXPECT_EQ(Hash_Of(base), Hash_Of(KW_string(base).replace(1, 1, "b")));  // the sample skips it
  for (size_t i = 0; i < base.size(); ++i) {
    for (const char c : {'b', 'B', '\x80', '\0'}) {
      KW_string other = base;
      other[i] = c;
      // This holds for whatever seed is drawn: xor and multiplication by an odd number are
      // reversible in 64 bits, so equally long keys with one differing folded byte cannot meet
      // again.
      EXPECT_NE(hash(other), hash(base)) << i << " " << int(c);
    }
  }
  EXPECT_NE(hash(KW_string("a\0", 2)), hash("a"));
}

TEST(NoCaseWholeKeyMap, FindsKeysInAnyCaseAndKeepsTheFirstText) {
  No_Case_Whole_Key_Map<int> map;
  map.emplace("Name", 1);
  EXPECT_FALSE(map.emplace("NAME", 2).second);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("name"), 1);
  EXPECT_EQ(map.begin()->first, "Name");
  EXPECT_EQ(map.find("names"), map.end());
}

}  // namespace
