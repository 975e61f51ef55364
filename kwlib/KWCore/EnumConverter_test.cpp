/*
 * Exercises the enum registry through its public calls: each fixture test registers a few enums,
 * then converts between names, values and CRCs and checks both the answers and what a refusal
 * leaves behind. The registry is one object for the whole process, so the fixture clears it before
 * and after every test that uses it. Outputs are usually preloaded with a marker, which shows
 * whether a failed call wrote to them. The last two tests cover threads: parallel lookups on a
 * finished registry, then a race to create the instance.
 */
#include "KWCore/EnumConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// CRC-32 of the upper-cased names (zlib crc32).
constexpr uint32_t CRC_RED = 0x6CC61D05u;
constexpr uint32_t CRC_GREEN = 0x27CE2C91u;
// Serves as a CRC that no registered name has: CRIMSON is offered once and refused.
constexpr uint32_t CRC_CRIMSON = 0x1D2B0C0Au;
// Two different names with the same CRC-32.
constexpr char COLLIDING_A[] = "9AVKK976";
// Both names are already in capitals, so upper-casing leaves them and their shared CRC unchanged,
// and a name read back equals its constant.
constexpr char COLLIDING_B[] = "H23RIW";
constexpr uint32_t CRC_COLLIDING = 0xD03A5FCEu;

// Preloaded into outputs before calls that must fail. No test registers this number, so finding it
// afterwards means that nothing was written.
constexpr uint32_t UNTOUCHED = 0xDEADBEEFu;

class EnumConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fetched anew for each test, because the instance test at the end destroys the registry and a
    // pointer kept from before would dangle.
    Registry = EnumConverterClass::Get_Instance();
    Registry->Clear();
  }
  void TearDown() override { Registry->Clear(); }

  // A bit-field enum A=1, B=2, C=4.
  void Add_ABC() {
    // ASSERT_TRUE leaves the enclosing function on failure, so a failure here ends this helper and
    // not the test that called it.
    ASSERT_TRUE(Registry->Add_Enum("Bits", "A", 1, true));
    ASSERT_TRUE(Registry->Add_Enum("Bits", "B", 2, true));
    ASSERT_TRUE(Registry->Add_Enum("Bits", "C", 4, true));
  }

  // Borrowed from the singleton; the fixture empties the registry but never deletes it.
  EnumConverterClass* Registry = nullptr;
};

}  // namespace

TEST_F(EnumConverterTest, NamesIgnoreCaseAndComeBackInCapitals) {
  EXPECT_TRUE(Registry->Add_Enum("Colour", "red", 3, false));
  EXPECT_TRUE(Registry->Add_Enum("COLOUR", "Red", 3, false));
  EXPECT_TRUE(Registry->Add_Enum("colour", "RED", 3, false));
  // Three spellings of the enum and of the value name must fold into one enum with one pair. Were
  // case significant, the differently spelled names could not all share this single entry.
  EXPECT_EQ(Registry->Get_Value_Count("ColouR"), 1u);

  KW_string name;
  EXPECT_TRUE(Registry->UInt_To_String("colour", 3, name));
  EXPECT_EQ(name, "RED");
  uint32_t value = 0;
  EXPECT_TRUE(Registry->String_To_UInt("Colour", "rEd", value));
  EXPECT_EQ(value, 3u);
  EXPECT_TRUE(Registry->Has_Value("COLOUR", "red"));
}

TEST_F(EnumConverterTest, ConversionsBetweenNameValueAndCRC) {
  ASSERT_TRUE(Registry->Add_Enum("Colour", "Red", 1, false));
  ASSERT_TRUE(Registry->Add_Enum("Colour", "Green", 2, false));

  uint32_t crc = 0;
  EXPECT_TRUE(Registry->UInt_To_Name_CRC("Colour", 1, crc));
  EXPECT_EQ(crc, CRC_RED);
  // The lower-case query must give the CRC of "GREEN", since the CRC belongs to the stored
  // capitals and not to the text passed in.
  EXPECT_TRUE(Registry->String_To_Name_CRC("Colour", "green", crc));
  EXPECT_EQ(crc, CRC_GREEN);
  uint32_t value = 0;
  EXPECT_TRUE(Registry->Name_CRC_To_UInt("Colour", CRC_GREEN, value));
  EXPECT_EQ(value, 2u);
  KW_string name;
  EXPECT_TRUE(Registry->Name_CRC_To_String("Colour", CRC_RED, name));
  EXPECT_EQ(name, "RED");
  EXPECT_TRUE(Registry->UInt_To_String("Colour", 2, name));
  EXPECT_EQ(name, "GREEN");

  // Misses leave the outputs alone.
  crc = UNTOUCHED;
  value = UNTOUCHED;
  name = "kept";
  EXPECT_FALSE(Registry->UInt_To_Name_CRC("Colour", 9, crc));
  // A CRC could be computed for any text, but the call answers only for names registered in the
  // enum, so "Blue" fails.
  EXPECT_FALSE(Registry->String_To_Name_CRC("Colour", "Blue", crc));
  EXPECT_FALSE(Registry->Name_CRC_To_UInt("Colour", CRC_CRIMSON, value));
  EXPECT_FALSE(Registry->Name_CRC_To_String("Colour", CRC_CRIMSON, name));
  EXPECT_FALSE(Registry->UInt_To_String("Colour", 9, name));
  EXPECT_FALSE(Registry->String_To_UInt("Colour", "Blue", value));
  EXPECT_EQ(crc, UNTOUCHED);
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_EQ(name, "kept");
}

TEST_F(EnumConverterTest, ConflictingPairsAreRefused) {
  // Value 0 is a real entry here: the second name for it below must be refused just as for any
  // other value.
  EXPECT_TRUE(Registry->Add_Enum("Colour", "RED", 0, false));
  EXPECT_TRUE(Registry->Add_Enum("Colour", "RED", 0, false));       // identical: accepted
  EXPECT_FALSE(Registry->Add_Enum("Colour", "RED", 1, false));      // a name with two values
  EXPECT_FALSE(Registry->Add_Enum("Colour", "CRIMSON", 0, false));  // a value with two names

  EXPECT_FALSE(Registry->Has_Value("Colour", "CRIMSON"));
  uint32_t out = UNTOUCHED;
  EXPECT_FALSE(Registry->Name_CRC_To_UInt("Colour", CRC_CRIMSON, out));
  // Looks for value 1 from the refused RED = 1, which must not have stayed in the value table.
  EXPECT_FALSE(Registry->UInt_To_Name_CRC("Colour", 1, out));
  EXPECT_EQ(Registry->Get_Value_Count("Colour"), 1u);
  // The maximum stays 0 although 1 was offered, because a refused add must not raise it.
  EXPECT_EQ(Registry->Get_Max_Value("Colour"), 0u);
  KW_string name;
  EXPECT_TRUE(Registry->UInt_To_String("Colour", 0, name));
  EXPECT_EQ(name, "RED");
}

TEST_F(EnumConverterTest, CRCConflictRollsBackEveryTable) {
  ASSERT_TRUE(Registry->Add_Enum("Hashes", COLLIDING_A, 1, false));
  // Name and value are both free here, and only the CRC clashes. The refusal must therefore hold
  // for the name and value tables too, where this pair alone would have been accepted.
  EXPECT_FALSE(Registry->Add_Enum("Hashes", COLLIDING_B, 2, false));

  // The refused name left nothing behind in any table.
  EXPECT_FALSE(Registry->Has_Value("Hashes", COLLIDING_B));
  EXPECT_EQ(Registry->Get_Value_Count("Hashes"), 1u);
  KW_string name = "kept";
  EXPECT_FALSE(Registry->UInt_To_String("Hashes", 2, name));
  uint32_t crc = UNTOUCHED;
  EXPECT_FALSE(Registry->UInt_To_Name_CRC("Hashes", 2, crc));
  EXPECT_EQ(crc, UNTOUCHED);
  // A maximum of 2 would mean the refused value was counted, and the next automatic value would
  // then skip a number.
  EXPECT_EQ(Registry->Get_Max_Value("Hashes"), 1u);
  EXPECT_TRUE(Registry->Name_CRC_To_String("Hashes", CRC_COLLIDING, name));
  EXPECT_EQ(name, COLLIDING_A);
  EnumValueVector values;
  ASSERT_TRUE(Registry->Get_Enum_Vector("Hashes", values, true));
  EXPECT_EQ(values, (EnumValueVector{{1, COLLIDING_A}}));

  // Value 2 is free again, and the name is welcome in another enum.
  EXPECT_TRUE(Registry->Add_Enum("Hashes", "OTHER", 2, false));
  // The tables belong to one enum each, so the same CRC in "Hashes" does not matter here.
  EXPECT_TRUE(Registry->Add_Enum("Other", COLLIDING_B, 2, false));
}

TEST_F(EnumConverterTest, BitFieldIsFixedWhenTheEnumIsCreated) {
  ASSERT_TRUE(Registry->Add_Enum("Flags", "A", 1, true));
  ASSERT_TRUE(Registry->Add_Enum("Flags", "B", 2, false));  // argument ignored
  uint32_t value = 0;
  // Splitting at '|' works only for a bit-field enum, so 1 | 2 = 3 proves that the false passed
  // with B did not change the kind.
  EXPECT_TRUE(Registry->String_To_UInt("Flags", "A|B", value));
  EXPECT_EQ(value, 3u);

  ASSERT_TRUE(Registry->Add_Enum("Plain", "A", 1, false));
  ASSERT_TRUE(Registry->Add_Enum("Plain", "B", 2, true));  // argument ignored
  // In a plain enum the whole text is one name, and none is called "A|B".
  EXPECT_FALSE(Registry->String_To_UInt("Plain", "A|B", value));
}

TEST_F(EnumConverterTest, BitFieldTexts) {
  Add_ABC();
  struct Case {
    const char* Text;
    bool Ok;
    uint32_t Value;
  };
  // Names are ORed, so "a|c" gives 1 | 4 = 5. Runs of delimiters and a trailing one add nothing,
  // and a text without names gives 0. One unknown name fails the whole text: "A|D" must not report
  // the 1 of A.
  const Case cases[] = {
      {"a|c", true, 5}, {"A, C", true, 5}, {"C  A", true, 5}, {"A\tC", true, 5}, {"A\nC|", true, 5},
      {"", true, 0},    {" | ,", true, 0}, {"A|D", false, 0}, {"B", true, 2},
  };
  for (const Case& c : cases) {
    // Reset for every case, so a result left over from the previous text cannot pass for this one.
    uint32_t value = UNTOUCHED;
    EXPECT_EQ(Registry->String_To_UInt("Bits", c.Text, value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Ok ? c.Value : UNTOUCHED) << c.Text;
  }

  struct Back {
    uint32_t Value;
    bool Ok;
    const char* Text;
  };
  // 6 is 2 + 4 and reads "B | C". 8 has no name, and 9 = 8 + 1 fails as a whole instead of giving
  // just "A". Zero succeeds with an empty text, which differs from a failure that leaves "kept".
  const Back backs[] = {
      {6, true, "B | C"}, {7, true, "A | B | C"}, {8, false, ""}, {9, false, ""}, {0, true, ""}};
  for (const Back& b : backs) {
    KW_string text = "kept";
    EXPECT_EQ(Registry->UInt_To_String("Bits", b.Value, text), b.Ok) << b.Value;
    EXPECT_EQ(text, b.Ok ? b.Text : "kept") << b.Value;
  }
}

TEST_F(EnumConverterTest, BitFieldNamesOfSingleBitsOnly) {
  ASSERT_TRUE(Registry->Add_Enum("Sparse", "B", 2, true));
  ASSERT_TRUE(Registry->Add_Enum("Sparse", "E", 16, true));
  ASSERT_TRUE(Registry->Add_Enum("Sparse", "NONE", 0, true));
  // 18 is 2 + 16, the bits of B and E. It is accepted as a value of its own because its name,
  // value and CRC are all new.
  ASSERT_TRUE(Registry->Add_Enum("Sparse", "BOTH", 18, true));
  KW_string text;
  // The text is built bit by bit from bit 0 up: bit 1 gives "B" and bit 4 gives "E", so the entry
  // for 18 is never consulted.
  EXPECT_TRUE(Registry->UInt_To_String("Sparse", 18, text));
  EXPECT_EQ(text, "B | E");  // the name of 18 itself is not used
  EXPECT_TRUE(Registry->UInt_To_String("Sparse", 0, text));
  EXPECT_EQ(text, "");  // nor the name of 0
}

TEST_F(EnumConverterTest, PlainEnumsDoNotTrim) {
  ASSERT_TRUE(Registry->Add_Enum("Colour", "RED", 1, false));
  uint32_t value = UNTOUCHED;
  // The blank counts as part of the name, whereas a bit-field enum would skip it as a delimiter.
  EXPECT_FALSE(Registry->String_To_UInt("Colour", " RED", value));
  EXPECT_FALSE(Registry->String_To_UInt("Colour", "RED|RED", value));
  EXPECT_EQ(value, UNTOUCHED);
}

TEST_F(EnumConverterTest, NextValues) {
  ASSERT_TRUE(Registry->Add_Enum("Count", "ZERO", 0, false));
  ASSERT_TRUE(Registry->Add_Enum("Count", "SEVEN", 7, false));
  // The next value follows the maximum, 7 + 1 = 8; the gap from 1 to 6 is not filled.
  EXPECT_EQ(Registry->Get_Next_Value("Count", false), 8u);
  ASSERT_TRUE(Registry->Add_Enum("Mask", "G", 0x40, true));
  EXPECT_EQ(Registry->Get_Next_Value("Mask", true), 0x80u);
  // The argument decides, not the enum's kind.
  EXPECT_EQ(Registry->Get_Next_Value("Mask", false), 0x41u);
  EXPECT_EQ(Registry->Get_Next_Value("Missing", false), 0u);
  EXPECT_EQ(Registry->Get_Next_Value("Missing", true), 1u);
  ASSERT_TRUE(Registry->Add_Enum("Zero", "Z", 0, true));
  // Shifting a maximum of 0 would give 0 again, so the first bit has to be chosen as a special
  // case.
  EXPECT_EQ(Registry->Get_Next_Value("Zero", true), 1u);

  uint32_t value = 0;
  EXPECT_TRUE(Registry->Add_Enum_Next("Count", "EIGHT", false, value));
  EXPECT_EQ(value, 8u);
  // "Fresh" does not exist yet, so this call creates it as a bit field starting at 1; the next add
  // shifts that to 2.
  EXPECT_TRUE(Registry->Add_Enum_Next("Fresh", "FIRST", true, value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(Registry->Add_Enum_Next("Fresh", "SECOND", true));
  EXPECT_EQ(Registry->Get_Max_Value("Fresh"), 2u);

  // If_Missing: an existing name stays as it is; a new one gets the next value.
  EXPECT_TRUE(Registry->Add_Enum_If_Missing("Count", "seven", false));
  // ZERO, SEVEN and EIGHT: "seven" was found despite its case, so nothing was added.
  EXPECT_EQ(Registry->Get_Value_Count("Count"), 3u);
  EXPECT_TRUE(Registry->Add_Enum_If_Missing("Count", "NINE", false));
  ASSERT_TRUE(Registry->String_To_UInt("Count", "NINE", value));
  EXPECT_EQ(value, 9u);
}

TEST_F(EnumConverterTest, NextValueThatWouldWrapIsRefused) {
  ASSERT_TRUE(Registry->Add_Enum("Wide", "TOP", 0xFFFFFFFFu, false));
  uint32_t value = UNTOUCHED;
  EXPECT_EQ(Registry->Get_Next_Value("Wide", false), 0u);  // the plain query wraps
  // 0xFFFFFFFF + 1 wraps to 0. The add is refused even though 0 is unused in this enum, since a
  // wrapped value would no longer be above the maximum.
  EXPECT_FALSE(Registry->Add_Enum_Next("Wide", "OVER", false, value));
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_FALSE(Registry->Add_Enum_If_Missing("Wide", "OVER", false));
  // Presence is checked before a next value is worked out, so a full enum still answers true for a
  // name it has.
  EXPECT_TRUE(Registry->Add_Enum_If_Missing("Wide", "TOP", false));  // present: fine
  EXPECT_EQ(Registry->Get_Value_Count("Wide"), 1u);
  EXPECT_FALSE(Registry->Has_Value("Wide", "OVER"));

  ASSERT_TRUE(Registry->Add_Enum("HighBit", "H", 0x80000000u, true));
  // 0x80000000 << 1 loses its only bit and becomes 0 in 32 bits, which counts as a wrap.
  EXPECT_FALSE(Registry->Add_Enum_Next("HighBit", "NEXT", true));
  EXPECT_FALSE(Registry->Has_Value("HighBit", "NEXT"));
  // Not a wrap: 0x80000000 + 1 as a plain value.
  EXPECT_TRUE(Registry->Add_Enum_Next("HighBit", "PLAIN", false, value));
  EXPECT_EQ(value, 0x80000001u);

  ASSERT_TRUE(Registry->Add_Enum("LastBit", "G", 0x40000000u, true));
  // Bit 31 itself is still usable: 0x40000000 << 1 = 0x80000000 fits.
  EXPECT_TRUE(Registry->Add_Enum_Next("LastBit", "H", true, value));
  EXPECT_EQ(value, 0x80000000u);
}

TEST_F(EnumConverterTest, MaxValueIsUnsigned) {
  ASSERT_TRUE(Registry->Add_Enum("Big", "LOW", 5, false));
  // Read as signed this would be -16, below both 5 and 100; an unsigned comparison must keep it as
  // the maximum.
  ASSERT_TRUE(Registry->Add_Enum("Big", "HIGH", 0xFFFFFFF0u, false));
  ASSERT_TRUE(Registry->Add_Enum("Big", "MID", 100, false));
  uint32_t max = 0;
  EXPECT_TRUE(Registry->Find_Max_Value("Big", max));
  EXPECT_EQ(max, 0xFFFFFFF0u);
  EXPECT_EQ(Registry->Get_Max_Value("big"), 0xFFFFFFF0u);
}

TEST_F(EnumConverterTest, UnknownEnumAnswersNothing) {
  // Another enum does hold A = 1, so the misses below come from the enum name and would fail if
  // the lookup ignored it.
  ASSERT_TRUE(Registry->Add_Enum("Known", "A", 1, false));
  const KW_string missing = "Missing";
  uint32_t value = UNTOUCHED;
  KW_string text = "kept";
  EXPECT_FALSE(Registry->Has_Value(missing, "A"));
  EXPECT_EQ(Registry->Get_Value_Count(missing), 0u);
  EXPECT_FALSE(Registry->Find_Max_Value(missing, value));
  EXPECT_EQ(Registry->Get_Max_Value(missing), 0u);
  EXPECT_FALSE(Registry->String_To_UInt(missing, "A", value));
  EXPECT_FALSE(Registry->UInt_To_String(missing, 1, text));
  EXPECT_FALSE(Registry->String_To_Name_CRC(missing, "A", value));
  EXPECT_FALSE(Registry->UInt_To_Name_CRC(missing, 1, value));
  EXPECT_FALSE(Registry->Name_CRC_To_UInt(missing, CRC_RED, value));
  EXPECT_FALSE(Registry->Name_CRC_To_String(missing, CRC_RED, text));
  EXPECT_EQ(Registry->Get_Enum_Vector(missing), nullptr);
  EnumValueVector values{{7, "SEVEN"}};
  EXPECT_FALSE(Registry->Get_Enum_Vector(missing, values, true));
  EXPECT_EQ(values.size(), 1u);
  // -5 has bits set in both 32-bit halves, so a stray write of a zero high word would show as
  // well.
  int64_t wide = -5;
  EXPECT_FALSE(Registry->String_To_Value(missing, "A", wide));
  EXPECT_EQ(wide, -5);
  EXPECT_EQ(value, UNTOUCHED);
  EXPECT_EQ(text, "kept");
  // Looking up a missing enum does not create it.
  EXPECT_EQ(Registry->Get_Enum_Vector(missing), nullptr);
}

TEST_F(EnumConverterTest, EnumVectorAppendsAndSorts) {
  ASSERT_TRUE(Registry->Add_Enum("Order", "C", 30, false));
  ASSERT_TRUE(Registry->Add_Enum("Order", "A", 10, false));
  ASSERT_TRUE(Registry->Add_Enum("Order", "B", 20, false));
  // The pointer looks straight into the registry and is valid only until the next registration or
  // Clear, so nothing may be added while it is used.
  const ValueToStringMapType* table = Registry->Get_Enum_Vector("Order");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->at(20).Name, "B");

  EnumValueVector values{{99, "FIRST"}};
  ASSERT_TRUE(Registry->Get_Enum_Vector("Order", values, true));
  // The old entry is kept and sorted with the rest.
  EXPECT_EQ(values, (EnumValueVector{{10, "A"}, {20, "B"}, {30, "C"}, {99, "FIRST"}}));
}

TEST_F(EnumConverterTest, TypedValueForms) {
  ASSERT_TRUE(Registry->Add_Enum("Typed", "ALL", 0xFFFFFFFFu, false));
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  EXPECT_TRUE(Registry->String_To_Value("Typed", "all", i32));
  EXPECT_TRUE(Registry->String_To_Value("Typed", "all", u32));
  EXPECT_TRUE(Registry->String_To_Value("Typed", "all", i64));
  EXPECT_TRUE(Registry->String_To_Value("Typed", "all", u64));
  // The same 32 bits read as signed are -1. The 64-bit forms widen the unsigned value, giving
  // 4294967295 and not a sign-extended -1.
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  EXPECT_EQ(i64, 0xFFFFFFFFll);  // zero high word
  EXPECT_EQ(u64, 0xFFFFFFFFull);
  u64 = 77;
  EXPECT_FALSE(Registry->String_To_Value("Typed", "none", u64));
  EXPECT_EQ(u64, 77u);
}

TEST_F(EnumConverterTest, ClearForgetsEveryEnum) {
  ASSERT_TRUE(Registry->Add_Enum("Gone", "A", 1, false));
  Registry->Clear();
  EXPECT_FALSE(Registry->Has_Value("Gone", "A"));
  EXPECT_EQ(Registry->Get_Enum_Vector("Gone"), nullptr);
  // Re-created with a new kind.
  ASSERT_TRUE(Registry->Add_Enum("Gone", "A", 1, true));
  ASSERT_TRUE(Registry->Add_Enum("Gone", "B", 2, true));
  uint32_t value = 0;
  // The joined text parses only if the re-created enum is a bit field, so the old plain kind did
  // not survive Clear.
  EXPECT_TRUE(Registry->String_To_UInt("Gone", "A|B", value));
  EXPECT_EQ(value, 3u);
}

TEST_F(EnumConverterTest, LookupsRunOnManyThreadsAtOnce) {
  Add_ABC();
  // All registration ends before the first thread starts, because the registry has no lock and may
  // only be read concurrently.
  for (uint32_t i = 0; i < 200; ++i)
    ASSERT_TRUE(Registry->Add_Enum("Numbers", "N" + std::to_string(i), i, false));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the counter is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // 7 and 200 share no factor, so any 200 consecutive rounds visit every number once. For
        // example, round 30 on thread 3 gives 213 % 200 = 13.
        const uint32_t n = uint32_t(round * 7 + t) % 200;
        uint32_t value = 0;
        KW_string text;
        if (!Registry->String_To_UInt("numbers", "n" + std::to_string(n), value) || value != n)
          ++failures;
        // Odd threads expect 1 | 4 = 5 and even ones 2 | 4 = 6, so a parse buffer shared between
        // threads would show up as wrong sums.
        if (!Registry->String_To_UInt("bits", t % 2 ? "a | c" : "B,C", value) ||
            value != (t % 2 ? 5u : 6u))
          ++failures;
        if (!Registry->UInt_To_String("Bits", 7, text) || text != "A | B | C") ++failures;
        uint32_t crc = 0;
        // A round trip: the number gives its name's CRC, and that CRC must lead back to the same
        // number.
        if (!Registry->UInt_To_Name_CRC("Numbers", n, crc) ||
            !Registry->Name_CRC_To_UInt("Numbers", crc, value) || value != n)
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(EnumConverterInstance, CreatedOnceWhateverTheNumberOfCallers) {
  // Removes any instance left by earlier tests, so that the threads below really compete to create
  // it. No other thread may be using the registry at this point.
  EnumConverterClass::Destroy_Instance();
  ASSERT_FALSE(EnumConverterClass::Has_Instance());
  // Holds the threads back until all are started, so that their first calls fall close together.
  std::atomic<bool> go{false};
  // Sized in advance: each thread writes only its own element, and the vector never reallocates
  // under them.
  std::vector<EnumConverterClass*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = i % 2 ? EnumConverterClass::Create_Instance() : EnumConverterClass::Get_Instance();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (EnumConverterClass* instance : seen) EXPECT_EQ(instance, seen[0]);
  // Needed besides the comparison above, since eight null results would also equal one another.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(EnumConverterClass::Get_Instance(), seen[0]);
}
