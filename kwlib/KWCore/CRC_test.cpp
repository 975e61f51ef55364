#include "KWCore/CRC.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "KWCore/CRCFold.h"
#include "testing/TestBytes.h"

namespace {

using kw_test::Random_Bytes;

uint32_t Zlib_CRC(const std::vector<uint8_t>& bytes, uint32_t start = 0) {
  if (bytes.empty()) return start;  // zlib answers 0 for a null buffer
  return uint32_t(crc32(start, bytes.data(), uInt(bytes.size())));
}

// Bytes around the letter ranges, so that off-by-one case folding shows.
std::vector<uint8_t> Random_Text(std::mt19937& rng, size_t n) {
  static const uint8_t pool[] = {'@', 'A', 'Z',  '[',  '`',  'a',  'm',  'z',  '{',
                                 '0', ' ', 0x00, 0x7F, 0x80, 0xC1, 0xE1, 0xFA, 0xFF};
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

using crc_detail::CRCKernel;
using crc_detail::Kernel_Limit_Scope;

// The fastest kernel by what the CPU reports.
CRCKernel Kernel_The_CPU_Runs() {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1"))
    return CRCKernel::TABLE;
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw"))
    return CRCKernel::VPCLMUL;
  return CRCKernel::PCLMUL;
#else
  return CRCKernel::TABLE;
#endif
}

// Every kernel this CPU runs, the table first.
std::vector<CRCKernel> Kernels_Here() {
  std::vector<CRCKernel> kernels;
  for (CRCKernel k : {CRCKernel::TABLE, CRCKernel::PCLMUL, CRCKernel::VPCLMUL})
    if (k <= crc_detail::Best_Kernel()) kernels.push_back(k);
  return kernels;
}

// One input for every kernel: the bytes sit at an offset into their own allocation and
// end where it ends, so that a kernel reading past the end trips the sanitizer.
struct Path_Case {
  size_t Length;
  size_t Offset;
  uint32_t Start32;
  uint64_t Start64;
  size_t Split;  // where a chained computation breaks the input
};

// Every length up to 300 (both sides of the kernels' 64-byte minimum, their 16-byte
// blocks and the 256 bytes of the widest kernel's step), the ends of larger blocks,
// and random lengths up to several KiB.
std::vector<Path_Case> Path_Cases(std::mt19937& rng) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 8191}) lengths.push_back(n);
  for (int i = 0; i < 60; ++i) lengths.push_back(300 + rng() % 6000);
  std::vector<Path_Case> cases;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t n = lengths[i];
    const bool zero_start = i % 4 == 0;
    cases.push_back({n, i % 16, zero_start ? 0 : uint32_t(rng()),
                     zero_start ? 0 : (uint64_t(rng()) << 32 | rng()),
                     n == 0 ? 0 : rng() % (n + 1)});
  }
  return cases;
}

struct Path_Results {
  uint32_t Memory;
  uint32_t Memory_Chained;
  uint32_t No_Case;
  uint32_t No_Case_Chained;
  uint32_t Wide;
  uint32_t Wide_Chained;
  uint64_t CRC64;
  uint64_t CRC64_Chained;

  bool operator==(const Path_Results&) const = default;
};

Path_Results Run_Path_Case(const Path_Case& c, const uint8_t* bytes, const KW_wchar* units) {
  const char* text = reinterpret_cast<const char*>(bytes);
  const size_t count = c.Length / 2;
  const size_t unit_split = c.Split / 2;
  Path_Results r;
  r.Memory = CRC32_Update(bytes, c.Length, c.Start32);
  r.Memory_Chained =
      CRC32_Update(bytes + c.Split, c.Length - c.Split, CRC32_Update(bytes, c.Split, c.Start32));
  r.No_Case = CRC32_String_No_Case(text, c.Length, c.Start32);
  r.No_Case_Chained = CRC32_String_No_Case(text + c.Split, c.Length - c.Split,
                                           CRC32_String_No_Case(text, c.Split, c.Start32));
  r.Wide = CRC32_Wide_No_Case(units, count, c.Start32);
  r.Wide_Chained = CRC32_Wide_No_Case(units + unit_split, count - unit_split,
                                      CRC32_Wide_No_Case(units, unit_split, c.Start32));
  r.CRC64 = CRC64_Memory(bytes, c.Length, c.Start64);
  r.CRC64_Chained =
      CRC64_Memory(bytes + c.Split, c.Length - c.Split, CRC64_Memory(bytes, c.Split, c.Start64));
  return r;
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
  static const char16_t pool[] = {u'a',   u'z',   u'{',   u'`',   u'A',   0x0161, 0x017A,
                                  0x4E61, 0xFF41, 0x00E1, 0xD83D, 0xDE00, 0x0000};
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
    ASSERT_EQ(CRC64_Memory(bytes.data(), length, start), Reference_CRC64(bytes, start)) << length;
  }
  // Chaining over pieces gives the whole (there is no inversion).
  std::vector<uint8_t> bytes = Random_Bytes(rng, 1000);
  uint64_t whole = CRC64_Memory(bytes.data(), bytes.size(), 0);
  uint64_t part = CRC64_Memory(bytes.data(), 333, 0);
  EXPECT_EQ(CRC64_Memory(bytes.data() + 333, 667, part), whole);
}

TEST(CRCPaths, KernelIsTheFastestTheCPURunsUnlessCapped) {
  const CRCKernel best = crc_detail::Best_Kernel();
  EXPECT_EQ(best, Kernel_The_CPU_Runs());
  EXPECT_EQ(crc_detail::Active_Kernel(), best);
  for (CRCKernel limit : {CRCKernel::TABLE, CRCKernel::PCLMUL, CRCKernel::VPCLMUL}) {
    Kernel_Limit_Scope scope(limit);
    EXPECT_EQ(crc_detail::Active_Kernel(), std::min(limit, best)) << int(limit);
  }
  EXPECT_EQ(crc_detail::Active_Kernel(), best);
}

// Each kernel the CPU runs, the forced table and zlib path among them, against the
// others and against references that share no code with any: zlib over an upper-cased
// copy, and the byte-at-a-time CRC-64. Chaining at a random split continues from a
// non-zero state.
TEST(CRCPaths, EveryKernelEqualsTheTablePath) {
  std::mt19937 rng(15);
  const std::vector<CRCKernel> kernels = Kernels_Here();
  for (const Path_Case& c : Path_Cases(rng)) {
    std::vector<uint8_t> buffer(c.Offset + c.Length);
    const std::vector<uint8_t> text = Random_Text(rng, c.Length);
    std::copy(text.begin(), text.end(), buffer.begin() + ptrdiff_t(c.Offset));
    const uint8_t* bytes = buffer.data() + c.Offset;
    // UTF-16 units start 2-byte aligned at any of the eight offsets inside 16 bytes.
    const size_t count = c.Length / 2;
    std::vector<KW_wchar> unit_buffer(c.Offset / 2 + count);
    if (count > 0) std::memcpy(unit_buffer.data() + c.Offset / 2, text.data(), count * 2);
    const KW_wchar* units = unit_buffer.data() + c.Offset / 2;

    std::vector<uint8_t> upper(text);
    for (auto& b : upper) b = Upper(b);
    std::vector<uint8_t> upper_wide;
    for (size_t i = 0; i < count; ++i) {
      const uint16_t unit = uint16_t(text[2 * i] | text[2 * i + 1] << 8);
      const uint16_t folded = (unit >= 'a' && unit <= 'z') ? uint16_t(unit - 32) : unit;
      upper_wide.push_back(uint8_t(folded));
      upper_wide.push_back(uint8_t(folded >> 8));
    }
    const uint32_t expected_memory = Zlib_CRC(text, c.Start32);
    const uint32_t expected32 = Zlib_CRC(upper, c.Start32);
    const uint32_t expected_wide = Zlib_CRC(upper_wide, c.Start32);
    const uint64_t expected64 = Reference_CRC64(text, c.Start64);

    Path_Results table{};
    for (CRCKernel kernel : kernels) {
      Path_Results r;
      {
        Kernel_Limit_Scope scope(kernel);
        r = Run_Path_Case(c, bytes, units);
      }
      if (kernel == CRCKernel::TABLE) table = r;
      SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << ", length " << c.Length
                                      << ", offset " << c.Offset << ", split " << c.Split);
      EXPECT_TRUE(r == table);
      EXPECT_EQ(r.Memory, expected_memory);
      EXPECT_EQ(r.Memory_Chained, expected_memory);
      EXPECT_EQ(r.No_Case, expected32);
      EXPECT_EQ(r.No_Case_Chained, expected32);
      EXPECT_EQ(r.Wide, expected_wide);
      EXPECT_EQ(r.Wide_Chained, expected_wide);
      EXPECT_EQ(r.CRC64, expected64);
      EXPECT_EQ(r.CRC64_Chained, expected64);
    }
    if (HasFailure()) break;
  }
}

// Check values through the kernels, which take 64 bytes and more. From a raw register
// of 0 leading zero bytes change nothing, and a register S equals a register of 0 with
// S added to the next four bytes. So zero bytes and then the nine digits with their
// first four bytes inverted, from the start ~0 (a raw register of 0), give the nine
// digits' check value; no byte of them is a lower-case letter, alone or as a unit.
// 64 bytes reach the 128-bit lanes, 512 the 512-bit registers.
TEST(CRCPaths, CheckValuesThroughTheKernels) {
  for (size_t length : {64, 512}) {
    std::vector<uint8_t> padded(length, 0);
    std::memcpy(padded.data() + length - 9, "123456789", 9);
    for (size_t i = length - 9; i < length - 5; ++i) padded[i] = uint8_t(~padded[i]);
    std::vector<KW_wchar> units(length / 2);
    std::memcpy(units.data(), padded.data(), length);
    std::vector<uint8_t> zeros_then_digits(length, 0);
    std::memcpy(zeros_then_digits.data() + length - 9, "123456789", 9);
    const std::vector<uint8_t> zeros(length, 0);

    for (CRCKernel kernel : Kernels_Here()) {
      SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << ", length " << length);
      Kernel_Limit_Scope scope(kernel);
      EXPECT_EQ(CRC32_Update(padded.data(), length, 0xFFFFFFFFu), 0xCBF43926u);
      EXPECT_EQ(
          CRC32_String_No_Case(reinterpret_cast<const char*>(padded.data()), length, 0xFFFFFFFFu),
          0xCBF43926u);
      EXPECT_EQ(CRC32_Wide_No_Case(units.data(), length / 2, 0xFFFFFFFFu), 0xCBF43926u);
      EXPECT_EQ(CRC64_Memory(zeros_then_digits.data(), length, 0), CRC64_Memory("123456789", 9, 0));
      EXPECT_EQ(CRC64_Memory(zeros_then_digits.data(), length, 0), 0x295FFAB138444437ull);
      EXPECT_EQ(CRC64_Memory(zeros.data(), zeros.size(), 0), 0u);
    }
  }
}
