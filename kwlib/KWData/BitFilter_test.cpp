/*
 * Checks how filter texts turn into lists of value and mask entries, in the 32 bit and the 64 bit
 * form, and how a failure report is worded and cut. The fixture fills the process's enum registry
 * with small enums before a test and destroys it afterwards, and Parse looks the names up there by
 * enum name. Most checks run from tables of text, expected entries and expected answer; the report
 * test composes its texts directly and needs no registry.
 */
#include "KWData/BitFilter.h"

#include <gtest/gtest.h>

#include <string>

#include "KWCore/EnumConverter.h"

namespace {

using E = BitFilterClass::Entry;
using W = WideBitFilterClass::Entry;

class BitFilterTest : public ::testing::Test {
 protected:
  // The registry is a singleton, so it is destroyed first: names left from earlier use in the
  // process could otherwise clash with these or change a result.
  void SetUp() override {
    EnumConverterClass::Destroy_Instance();
    EnumConverterClass* r = EnumConverterClass::Get_Instance();
    // "AB" is worth two bits and "NONE" no bits, which gives the table below both special cases
    // beside the single-bit names.
    for (const auto& [name, value] : {std::pair{"A", 1u}, {"B", 2u}, {"C", 4u}, {"AB", 3u}, {"NONE", 0u}})
      ASSERT_TRUE(r->Add_Enum("Plain", name, value, false));
    for (const auto& [name, value] : {std::pair{"A", 1u}, {"B", 2u}, {"C", 4u}})
      ASSERT_TRUE(r->Add_Enum("Bits", name, value, true));
    // These values are bit numbers for the wide filter: 63 is the last that fits in 64 bits and 70
    // lies beyond it.
    for (const auto& [name, value] : {std::pair{"A", 0u}, {"B", 1u}, {"TOP", 63u}, {"HUGE", 70u}})
      ASSERT_TRUE(r->Add_Enum("Numbers", name, value, false));
  }
  void TearDown() override { EnumConverterClass::Destroy_Instance(); }
};

// In "A+!B", A puts 1 in both halves and !B adds 2 to the mask alone, giving {1, 3}. In "C+AB" the
// two bits of AB become entries of their own, ahead of the term's {4, 4}.
TEST_F(BitFilterTest, ExampleTable) {
  struct Case {
    const char* text;
    const char* enum_name;
    std::vector<E> entries;
    bool ok;
  };
  const Case cases[] = {
      {"A", "Plain", {{1, 1}}, true},
      {"A+!B", "Plain", {{1, 3}}, true},
      {"A | C", "Plain", {{1, 1}, {4, 4}}, true},
      {"A,C", "Plain", {{1, 1}, {4, 4}}, true},
      {"~A + C", "Plain", {{4, 5}}, true},
      {"AB", "Plain", {{1, 1}, {2, 2}}, true},
      {"C+AB", "Plain", {{1, 1}, {2, 2}, {4, 4}}, true},
      {"", "Plain", {}, true},
      {" | , ", "Plain", {}, true},
      {"A+X+C", "Plain", {{1, 1}}, false},
      {"!AB", "Plain", {{1, 1}, {2, 2}}, true},
      {"NONE", "Plain", {}, true},
      {"A+NONE", "Plain", {{1, 1}}, true},
      {"A++C", "Plain", {{5, 5}}, true},
      {"A||C", "Plain", {{1, 1}, {4, 4}}, true},
      {"A\nc", "Plain", {{1, 1}, {4, 4}}, true},
      {"! A", "Plain", {}, false},
      {"! A", "Bits", {{0, 1}}, true},
      {"A|B+X|C", "Plain", {{1, 1}, {2, 2}}, false},
      {"A", "NoSuchEnum", {}, false},
  };
  for (const Case& c : cases) {
    BitFilterClass filter;
    // A leftover entry is planted so that the comparison also proves that Parse drops old
    // contents, even for an empty text or an unknown enum.
    filter.Entries.push_back({9, 9});
    EXPECT_EQ(filter.Parse(c.text, c.enum_name, true), c.ok) << c.text;
    EXPECT_EQ(filter.Entries, c.entries) << c.text;
  }
}

// "A+HUGE" stands twice because the answer depends on the quiet flag: a quiet parse passes over
// the name and succeeds, a loud one fails. Both keep A's {1, 1}.
TEST_F(BitFilterTest, WideFilterUsesBitNumbers) {
  struct Case {
    const char* text;
    bool quiet;
    std::vector<W> entries;
    bool ok;
  };
  const Case cases[] = {
      {"A+!B", true, {{1, 3}}, true},
      {"TOP|B", true, {{uint64_t(1) << 63, uint64_t(1) << 63}, {2, 2}}, true},
      {"A+HUGE", true, {{1, 1}}, true},
      {"A+HUGE", false, {{1, 1}}, false},
      {"A+HUGE|B", false, {{1, 1}}, false},
      {"A|X", true, {{1, 1}}, false},
  };
  for (const Case& c : cases) {
    WideBitFilterClass filter;
    EXPECT_EQ(filter.Parse(c.text, "Numbers", c.quiet), c.ok) << c.text;
    EXPECT_EQ(filter.Entries, c.entries) << c.text;
  }
}

// What one parse holds is bounded by its text: a factor naming several bits gives one
// entry per bit (32 for a full value), so at most 16 entries a text byte (a factor and
// its delimiter take two); a wide term gives one entry.
TEST_F(BitFilterTest, EntriesAreBoundedByTheTextsLength) {
  ASSERT_TRUE(EnumConverterClass::Get_Instance()->Add_Enum("Plain", "F", 0xFFFFFFFFu, false));
  std::string factors = "F";
  for (int i = 1; i < 10000; ++i) factors += "+F";
  BitFilterClass filter;
  EXPECT_TRUE(filter.Parse(factors, "Plain", true));
  // 10000 factors of 32 bits give 320000 entries. The text has 19999 characters, so the bound
  // below, 16 * 20000, is met exactly.
  EXPECT_EQ(filter.Entries.size(), 32u * 10000u);
  EXPECT_LE(filter.Entries.size(), 16u * (factors.size() + 1));
  std::string terms = "A";
  for (int i = 1; i < 10000; ++i) terms += "|A";
  WideBitFilterClass wide;
  EXPECT_TRUE(wide.Parse(terms, "Numbers", true));
  EXPECT_EQ(wide.Entries.size(), 10000u);
  EXPECT_LE(wide.Entries.size(), (terms.size() + 1) / 2);
}

TEST(FilterReportTest, TextsAndLimit) {
  EXPECT_EQ(Compose_Filter_Report("A+X", "X", false),
            "Error: Filter \"A+X\" is not a valid filter (\"X\" is not a valid category).");
  EXPECT_EQ(Compose_Filter_Report("A+HUGE", "HUGE", true),
            "Error: Filter \"A+HUGE\" is not a valid filter (\"HUGE\" is not a valid category) "
            "because the internal 64 bit filter size was exceeded  See a programmer.");
  const KW_string long_filter(1000, 'Q');
  const KW_string report = Compose_Filter_Report(long_filter, "Q", false);
  EXPECT_EQ(report.size(), FILTER_REPORT_SIZE - 1);
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  EXPECT_EQ(report.rfind("Error: Filter \"QQQ", 0), 0u);
}

TEST_F(BitFilterTest, LongFailingFilterIsReportedSafely) {
  // Not quiet: the report goes to the log, cut to its buffer.
  BitFilterClass filter;
  // No name in the text is known, so the failing term has no bits and leaves no entry.
  EXPECT_FALSE(filter.Parse(KW_string(1000, 'X'), "Plain", false));
  EXPECT_TRUE(filter.Entries.empty());
}

}  // namespace
