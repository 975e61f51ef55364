#include "KWCore/CRC.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "testing/TestBytes.h"

namespace {

using kw_test::Random_Bytes;

uint32_t Zlib_CRC(const std::vector<uint8_t>& bytes, uint32_t start = 0) {
  if (bytes.empty()) return start;  // zlib answers 0 for a null buffer
  return uint32_t(crc32(start, bytes.data(), uInt(bytes.size())));
}

// Bytes around the letter ranges, so that off-by-one case folding shows.
std::vector<uint8_t> Random_Text(std::mt19937& rng, size_t n) {
  static const uint8_t pool[] = {'@', 'A', 'Z', '[', '`', 'a', 'm', 'z', '{', '0', ' ', 0x00,
                                 0x7F, 0x80, 0xC1, 0xE1, 0xFA, 0xFF};
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = (rng() & 1) ? pool[rng() % sizeof pool] : uint8_t(rng());
  return out;
}

uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// The byte-at-a-time CRC-64, table built at run time as the checksum is defined.
uint64_t Reference_CRC64(const std::vector<uint8_t>& bytes, uint64_t start) {
  static const std::vector<uint64_t> table = [] {
    std::vector<uint64_t> t(256);
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC2DC3A07BB09D9FFull : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint64_t c = start;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c;
}

}  // namespace

TEST(CRC32, CheckValueAndChaining) {
  const char digits[] = "123456789";
  EXPECT_EQ(CRC32_Update(digits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(CRC_Memory(digits, 9), 0xCBF43926u);
  EXPECT_EQ(CRC_String(digits), 0xCBF43926u);
  EXPECT_EQ(CRC_String(""), 0u);
  EXPECT_EQ(CRC_String(nullptr), 0u);
  uint32_t chained = CRC32_Update(digits + 4, 5, CRC32_Update(digits, 4, 0));
  EXPECT_EQ(chained, 0xCBF43926u);
  EXPECT_EQ(CRC32_Update(digits, 0, 0x12345678u), 0x12345678u);
}

TEST(CRC32, TableIsTheStandardOne) {
  EXPECT_EQ(CRC32_Table[1], 0x77073096u);
  const z_crc_t* zlib_table = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(CRC32_Table[i], zlib_table[i]) << i;
}

TEST(CRC32, RawStepsAreZlibWithoutInversion) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    uint32_t start = rng();
    uint8_t byte = uint8_t(rng());
    EXPECT_EQ(CRC32_Step(byte, start), ~Zlib_CRC({byte}, ~start));
    uint32_t value = rng();
    std::vector<uint8_t> le = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                               uint8_t(value >> 24)};
    EXPECT_EQ(CRC32_UInt32(value, start), ~Zlib_CRC(le, ~start));
  }
  static_assert(CRC32_UInt32(0, 0) == 0);
}

TEST(CRC32, StringNoCaseIsCrcOfUpperCasedText) {
  EXPECT_EQ(CRC32_String_No_Case("abc", 3, 0), CRC32_String_No_Case("ABC", 3, 0));
  EXPECT_EQ(CRC32_String_No_Case("abc", 3, 0), CRC32_Update("ABC", 3, 0));
  EXPECT_EQ(CRC32_String_No_Case(KW_string("abc")), CRC32_Update("ABC", 3, 0));
  EXPECT_EQ(CRC32_String_No_Case("", 0, 0x5A5A5A5Au), 0x5A5A5A5Au);

  std::mt19937 rng(12);
  std::vector<size_t> lengths;
  for (size_t length = 0; length < 70; ++length) lengths.push_back(length);
  // Around the folding block's edges.
  for (size_t length : {4095, 4096, 4097, 8192, 9001}) lengths.push_back(length);
  for (size_t length : lengths) {
    std::vector<uint8_t> text = Random_Text(rng, length);
    std::vector<uint8_t> upper(text);
    for (auto& c : upper) c = Upper(c);
    uint32_t start = (length % 3 == 0) ? 0 : uint32_t(rng());
    EXPECT_EQ(CRC32_String_No_Case(reinterpret_cast<const char*>(text.data()), length, start),
              Zlib_CRC(upper, start))
        << "length " << length;
  }
}

TEST(CRC32, WideNoCaseIsCrcOfUpperCasedUtf16LE) {
  const KW_wstring abc = u"abc";
  EXPECT_EQ(CRC32_Wide_No_Case(abc), CRC32_Wide_No_Case(u"ABC"));
  EXPECT_EQ(CRC32_Wide_No_Case(abc), Zlib_CRC({'A', 0, 'B', 0, 'C', 0}));

  std::mt19937 rng(13);
  // Units whose low byte is a lower-case letter must not be folded.
  static const char16_t pool[] = {u'a', u'z', u'{', u'`', u'A', 0x0161, 0x017A, 0x4E61, 0xFF41,
                                  0x00E1, 0xD83D, 0xDE00, 0x0000};
  std::vector<size_t> counts;
  for (size_t count = 0; count < 40; ++count) counts.push_back(count);
  for (size_t count : {2047, 2048, 2049, 5000}) counts.push_back(count);
  for (size_t count : counts) {
    KW_wstring text;
    std::vector<uint8_t> le;
    for (size_t i = 0; i < count; ++i) {
      char16_t unit = (rng() & 1) ? pool[rng() % std::size(pool)] : char16_t(rng());
      text.push_back(unit);
      char16_t upper = (unit >= u'a' && unit <= u'z') ? char16_t(unit - 32) : unit;
      le.push_back(uint8_t(upper & 0xFF));
      le.push_back(uint8_t(upper >> 8));
    }
    uint32_t start = uint32_t(rng());
    EXPECT_EQ(CRC32_Wide_No_Case(text.data(), count, start), Zlib_CRC(le, start)) << count;
  }
}

TEST(CRC64, CheckValueTableAndEmptyInput) {
  EXPECT_EQ(CRC64_Memory("123456789", 9, 0), 0x295FFAB138444437ull);
  EXPECT_EQ(CRC64_String("123456789", 0), 0x295FFAB138444437ull);
  EXPECT_EQ(CRC64_String(KW_string("123456789")), 0x295FFAB138444437ull);
  EXPECT_EQ(CRC64_Table[0], 0u);
  EXPECT_EQ(CRC64_Table[1], 0x028EC89C119A34D4ull);
  EXPECT_EQ(CRC64_Memory(nullptr, 0, 0xDEADBEEFCAFEF00Dull), 0xDEADBEEFCAFEF00Dull);
  EXPECT_EQ(CRC64_String("", 77), 77u);
  EXPECT_EQ(CRC64_String(nullptr, 77), 77u);
  const uint8_t zero = 0;
  EXPECT_EQ(CRC64_Memory(&zero, 1, 0), CRC64_Table[0]);
}

TEST(CRC64, MatchesByteAtATimeDefinition) {
  std::mt19937 rng(14);
  for (size_t length = 0; length < 100; ++length) {
    std::vector<uint8_t> bytes = Random_Bytes(rng, length);
    uint64_t start = (length % 2) ? (uint64_t(rng()) << 32 | rng()) : 0;
    ASSERT_EQ(CRC64_Memory(bytes.data(), length, start), Reference_CRC64(bytes, start))
        << length;
  }
  // Chaining over pieces gives the whole (there is no inversion).
  std::vector<uint8_t> bytes = Random_Bytes(rng, 1000);
  uint64_t whole = CRC64_Memory(bytes.data(), bytes.size(), 0);
  uint64_t part = CRC64_Memory(bytes.data(), 333, 0);
  EXPECT_EQ(CRC64_Memory(bytes.data() + 333, 667, part), whole);
}
