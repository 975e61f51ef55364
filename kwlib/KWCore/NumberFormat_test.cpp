/*
 * Checks number grouping, time spans, metric texts and the three remap forms, mostly through
 * tables of inputs and expected results. The language is process-wide state, so the test that
 * changes it does so through a guard object that puts the former value back. Tests expecting
 * commas rely on that. The integer remap is also compared with a 128-bit reference over exhaustive
 * small ranges and repeatable random ones.
 */
#include "KWCore/NumberFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace {

// Widens each char to one UTF-16 unit, which is right for ASCII texts only.
std::u16string U(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

// Sets the number language for a scope. The former value is read in the initializer list, before
// the constructor body overwrites it, and the destructor restores it even when a failed ASSERT
// leaves the test early.
class ScopedNumberLanguage {
 public:
  explicit ScopedNumberLanguage(int32_t language) : Previous(Get_Number_Format_Language()) {
    Set_Number_Format_Language(language);
  }
  ~ScopedNumberLanguage() { Set_Number_Format_Language(Previous); }

 private:
  int32_t Previous;
};

}  // namespace

TEST(NumberFormat, SeparatorsInEnglish) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-5, "-5"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const Case& c : cases) {
    // Starting with text in the string shows that the formatter replaces it.
    KW_wstring out = u"old";
    EXPECT_TRUE(Format_Number_With_Separators(c.value, out));
    EXPECT_EQ(out, U(c.text)) << c.value;
  }
  KW_wstring out;
  // This value is beyond int64_t, so it covers the unsigned overload and the longest digit string,
  // 20 digits.
  Format_Number_With_Separators(std::numeric_limits<uint64_t>::max(), out);
  EXPECT_EQ(out, u"18,446,744,073,709,551,615");
  // Written as a subtraction because 2147483648 does not fit an int; the cast picks the overload
  // under test.
  Format_Number_With_Separators(int32_t(-2147483647 - 1), out);
  EXPECT_EQ(out, u"-2,147,483,648");
  Format_Number_With_Separators(uint32_t(4294967295u), out);
  EXPECT_EQ(out, u"4,294,967,295");
}

TEST(NumberFormat, SeparatorsFollowTheLanguage) {
  struct Case {
    int32_t language;
    const char* text;
  } cases[] = {{0, "1,234,567"}, {1, "1,234,567"}, {2, "1,234,567"}, {3, "1.234.567"},
               {4, "1.234.567"}, {5, "1.234.567"}, {6, "1,234,567"}, {17, "1,234,567"}};
  for (const Case& c : cases) {
    // The guard ends with each pass, so every case starts from the language set before the loop.
    ScopedNumberLanguage language(c.language);
    KW_wstring out;
    Format_Number_With_Separators(int64_t(1234567), out);
    EXPECT_EQ(out, U(c.text)) << c.language;
  }
}

TEST(NumberFormat, TimeSpans) {
  struct Case {
    int32_t seconds;
    bool always_hours, pad_minutes;
    const char* text;
  } cases[] = {
      {0, false, false, "0:00"},        {59, false, false, "0:59"},
      {65, false, false, "1:05"},       {65, true, false, "0:1:05"},
      {3600, false, false, "1:0:00"},   {3600, false, true, "1:00:00"},
      {3725, false, false, "1:2:05"},   {3725, false, true, "1:02:05"},
      {3600000, false, false, "1,000:0:00"},
      // The single-precision step rounds these up past int32; the text is still true.
      {INT32_MAX, false, false, "596,523:14:08"}, {INT32_MAX, true, true, "596,523:14:08"},
      {INT32_MIN, false, false, "-35791394:-8"}, {INT32_MIN, true, false, "-596,523:-14:-8"},
  };
  // INT32_MAX becomes 2147483648 as a float. 596,523 hours take 2,147,482,800 of those seconds,
  // and the remaining 848 are 14 minutes and 8 seconds. The negative cases show the sign carried
  // by each part, with hours split off only when always_hours asks for them.
  for (const Case& c : cases) {
    KW_wstring out = u">";
    EXPECT_TRUE(Format_Time_Span(c.seconds, out, c.always_hours, c.pad_minutes));
    EXPECT_EQ(out, u">" + U(c.text)) << c.seconds;  // appended
  }
}

TEST(NumberFormat, TimeSpansWithHundredths) {
  struct Case {
    float seconds;
    bool always_hundredths;
    const char* text;
  } cases[] = {{5.0f, false, "0:05"},   {5.0f, true, "0:05:00"}, {65.5f, false, "1:05:50"},
               {1.07f, false, "0:01:07"}, {0.99f, false, "0:00:99"}};
  // For 65.5 the whole part gives 1:05 and the half gives int(50.01) = 50. For 5.0 the hundredths
  // are 0, so they appear only in the case that forces them.
  for (const Case& c : cases) {
    KW_wstring out;
    EXPECT_TRUE(Format_Time_Span_Hundredths(c.seconds, out, false, false, c.always_hundredths));
    EXPECT_EQ(out, U(c.text)) << c.seconds;
  }
}

TEST(NumberFormat, TimeSpansWithHundredthsRefuseWhatInt32CannotHold) {
  struct Case {
    float seconds;
    bool formats;
    const char* text;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), false, ""},
      {std::numeric_limits<float>::infinity(), false, ""},
      {-std::numeric_limits<float>::infinity(), false, ""},
      {3e9f, false, ""},
      {-3e9f, false, ""},
      {2147483648.0f, false, ""},             // 2^31: one past int32
      {2147483520.0f, true, "596,523:12:00"},  // the largest float below 2^31
      {-2147483648.0f, true, "-35791394:-8"},  // INT32_MIN itself
  };
  // Floats just below 2^31 are 128 apart, hence 2147483520 as the last accepted value; it lies 720
  // seconds past 596,523 hours, which gives 12:00. INT32_MIN is exact as a float, so its fraction
  // is 0 and no hundredths follow.
  for (const Case& c : cases) {
    KW_wstring out = u">";
    EXPECT_EQ(Format_Time_Span_Hundredths(c.seconds, out, false, false, false), c.formats)
        << c.seconds;
    EXPECT_EQ(out, u">" + U(c.text)) << c.seconds;  // nothing appended on failure
  }
}

TEST(NumberFormat, MetricValueTexts) {
  // One string serves all the calls, since each one replaces the text left by the call before.
  KW_string out;
  Metric_Value_To_String(out, std::pair<float, float>(1.5f, 2.0f));
  EXPECT_EQ(out, "(1.5,2)");
  Metric_Value_To_String(out, std::tuple<float, float, float>(1.5f, -2.0f, 0.25f));
  EXPECT_EQ(out, "(1.5,-2,0.25)");
  Metric_Value_To_String(out, 'A');
  EXPECT_EQ(out, "A");
  Metric_Value_To_String(out, static_cast<unsigned char>('z'));
  EXPECT_EQ(out, "z");
  // int64_t may be long or long long depending on the platform; both have an overload, so the call
  // is never ambiguous.
  Metric_Value_To_String(out, int64_t(-9223372036854775807LL - 1));
  EXPECT_EQ(out, "-9223372036854775808");
  Metric_Value_To_String(out, uint64_t(18446744073709551615ULL));
  EXPECT_EQ(out, "18446744073709551615");
  Metric_Value_To_String(out, short(-3));
  EXPECT_EQ(out, "-3");
  // Six significant digits is the stream default, which also turns the exponent form on here.
  Metric_Value_To_String(out, 1234567.0);
  EXPECT_EQ(out, "1.23457e+06");
  Metric_Value_To_String(out, 0.1f);
  EXPECT_EQ(out, "0.1");
}

TEST(NumberFormat, RemapValue) {
  struct Case {
    double v, a, b, c, d;
    bool clamp;
    double expected;
  } cases[] = {
      {5, 0, 10, 100, 200, false, 150}, {15, 0, 10, 100, 200, true, 200},
      {-5, 0, 10, 100, 200, true, 100}, {15, 0, 10, 100, 200, false, 250},
      {5, 10, 0, 100, 200, false, 150}, {5, 3, 3, 7, 9, false, 7},
      {2, 0, 10, 200, 100, false, 120},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Remap_Value(c.v, c.a, c.b, c.c, c.d, c.clamp), c.expected) << c.v;
    // The float and int forms always clamp.
    const double clamped = Remap_Value(c.v, c.a, c.b, c.c, c.d, true);
    // The flag is passed as false, yet the expected value is the clamped one: 15 from 0..10 must
    // give 200 here, where the double form gave 250 or 200 depending on the flag.
    EXPECT_FLOAT_EQ(Remap_Value(float(c.v), float(c.a), float(c.b), float(c.c), float(c.d), false),
                    float(clamped));
    // Every clamped result in the table is a whole number, so truncation cannot make the int form
    // differ.
    EXPECT_EQ(Remap_Value(int32_t(c.v), int32_t(c.a), int32_t(c.b), int32_t(c.c), int32_t(c.d),
                          false),
              int32_t(clamped));
  }
  // The int form truncates the scaled offset.
  EXPECT_EQ(Remap_Value(int32_t(1), 0, 3, 0, 10, false), 3);
  // Half of the output width 4294967295 is 2147483647.5; truncated and added to -2147483648 it
  // gives -1.
  EXPECT_EQ(Remap_Value(int32_t(5), 0, 10, INT32_MIN, INT32_MAX, false), -1);
  // Ranges as wide as int32: the ends map to the ends, never past them.
  EXPECT_EQ(Remap_Value(INT32_MAX, -2147483647, INT32_MAX, INT32_MIN, INT32_MAX, false), INT32_MAX);
  EXPECT_EQ(Remap_Value(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, false), INT32_MIN);
  // Swapped output ends are sorted first, so the top of the input still maps to INT32_MAX.
  EXPECT_EQ(Remap_Value(INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, false), INT32_MAX);
  // The offset is 2^31 x (2^31 - 1) / (2^32 - 1), a quarter below 2^30, so it truncates to 2^30 -
  // 1.
  EXPECT_EQ(Remap_Value(int32_t(0), INT32_MIN, INT32_MAX, 0, INT32_MAX, false), 1073741823);
  EXPECT_EQ(Remap_Value(int32_t(7), INT32_MIN, INT32_MAX, -5, -5, false), -5);
}

// The int form's offset is the exact product (value - low) x (out-high - out-low) over
// (high - low), truncated: checked against a 128-bit computation, on ranges that map a
// whole number to a whole number (where a fraction rounded in double fell one short) and
// on random ranges up to all of int32.
TEST(NumberFormat, IntRemapTruncatesTheExactScaledOffset) {
  // Reference for the int form. The product can pass the int64_t range but fits easily in 128
  // bits, and after the clamp no factor is negative, so the division rounds down.
  auto exact = [](int32_t v, int32_t a, int32_t b, int32_t c, int32_t d) {
    const __int128 lo = std::min(a, b), hi = std::max(a, b), out_lo = std::min(c, d), out_hi = std::max(c, d);
    if (lo == hi) return int32_t(out_lo);
    const __int128 x = std::clamp<__int128>(v, lo, hi);
    return int32_t(out_lo + (x - lo) * (out_hi - out_lo) / (hi - lo));
  };
  struct Case {
    int32_t v, a, b, c, d, expected;
  } cases[] = {
      {15, 0, 22, 0, 22, 15},        {13, 0, 23, 0, 23, 13},    {30, 0, 44, 100, 144, 130},
      {15, 22, 0, 22, 0, 15},        {31, 0, 39, -39, 0, -8},   {1000015, 1000000, 1000022, 0, 22, 15},
      {0, 0, 3, 0, 10, 0},           {3, 0, 3, 0, 10, 10},      {1, 0, 3, 0, 10, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Remap_Value(c.v, c.a, c.b, c.c, c.d, false), c.expected) << c.v << " of " << c.a << ".." << c.b;
    // The reference is held to the same handwritten results, so an error shared by both forms
    // would still show here.
    EXPECT_EQ(exact(c.v, c.a, c.b, c.c, c.d), c.expected);
  }
  int32_t wrong = 0;
  // Mapping a range onto itself must return each input. Mismatches are counted over all 20,300
  // pairs and reported once.
  for (int32_t n = 1; n <= 200; ++n)
    for (int32_t k = 0; k <= n; ++k) wrong += Remap_Value(k, 0, n, 0, n, false) != k;
  EXPECT_EQ(wrong, 0) << "whole numbers of 0 .. n mapped onto 0 .. n";
  // A fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
  std::mt19937_64 rng(80);
  auto draw = [&](int bits) {
    // Values run from -span/2 to span/2 - 1. With 33 bits that is twice the int32 range, so about
    // half the draws clamp to INT32_MIN or INT32_MAX and the extreme ends are tested often.
    const int64_t span = int64_t(1) << bits;
    return int32_t(std::clamp<int64_t>(int64_t(rng() % uint64_t(span)) - span / 2, INT32_MIN, INT32_MAX));
  };
  for (int round = 0; round < 20000; ++round) {
    // Widths run from 2 to 33 bits. At 2 bits the values are only -2 to 1, so empty ranges with
    // equal ends come up regularly.
    const int bits = 2 + int(rng() % 32);
    const int32_t v = draw(bits), a = draw(bits), b = draw(bits), c = draw(bits), d = draw(bits);
    ASSERT_EQ(Remap_Value(v, a, b, c, d, false), exact(v, a, b, c, d)) << v << " " << a << " " << b << " " << c << " " << d;
  }
}
