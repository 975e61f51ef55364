/*
 * Tests the string helpers with tables of literal inputs and results, then with wider checks where
 * a table is not enough. Wildcard matching is compared with a plain recursive matcher on random
 * input, replacing is timed against plain appending, and eight threads run the helpers at once to
 * show that their scratch strings do not mix. Outputs are often preset with "stale" or "kept" to
 * tell a replaced result from an untouched one. The format hook test leaves state in its own
 * thread, so the order of its steps matters.
 */
#include "KWCore/StringUtils.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"

namespace {

// The backtracking definition of the wildcard match, kept literal as the reference.
bool Reference_Match_From(const char* p, const char* t) {
  // The loop runs on the text, so a pattern that is used up first falls to the last return inside
  // the loop, and a text that ends first falls to the star skipping below it.
  while (*t != 0) {
    if (*p == '*') {
      if (p[1] == 0) return true;
      // The star either stands for nothing (step the pattern) or takes one more character (step
      // the text and keep the star). Trying both at every character makes the time exponential in
      // the stars, so this suits only short inputs.
      return Reference_Match_From(p + 1, t) || Reference_Match_From(p, t + 1);
    }
    // toupper is defined only for EOF and values an unsigned char can hold, so a negative char
    // must be cast first.
    if (*p == '?' || (*p != 0 && toupper(static_cast<unsigned char>(*p)) ==
                                     toupper(static_cast<unsigned char>(*t)))) {
      ++p;
      ++t;
      continue;
    }
    // Reached on a mismatch or at the end of the pattern. The end counts as a match with text left
    // over, which is the prefix rule: "abc" against "abcdef" stops here at "d" and gives true.
    return *p == 0;
  }
  while (*p == '*') ++p;
  // With the text used up only stars may remain, as they can stand for nothing: "**" matches "",
  // while "?" does not.
  return *p == 0;
}

bool Reference_Match(const char* pattern, const char* text) {
  // The recursion alone would accept an empty pattern as a prefix of any text, so it has to be
  // turned away before the first call.
  if (pattern == nullptr || *pattern == 0) return false;
  return Reference_Match_From(pattern, text);
}

// Gathers the lines of one dump and passes the dump's return value out through result. The default
// callback result of 5 differs from the 0 and 1 that Hex_Dump returns by itself, so a test can
// tell which of them it got.
std::vector<KW_string> Dump_Lines(const void* data, size_t length, int* result,
                                  int callback_result = 5) {
  std::vector<KW_string> lines;
  *result = Hex_Dump(data, length, [&](const KW_string& line) {
    lines.push_back(line);
    return callback_result;
  });
  return lines;
}

}  // namespace

// Formatting -------------------------------------------------------------------------

TEST(StringPrintf, ResultFailureEmptyAndNull) {
  KW_string s = "before";
  EXPECT_EQ(String_Printf(s, "%d-%s", 42, "x"), 4);
  EXPECT_EQ(s, "42-x");
  // 70,000 characters do not fit the 65,536-unit buffer, so the failure text is stored and its
  // length, 24, comes back instead of a negative code.
  EXPECT_EQ(String_Printf(s, "%70000d", 1), 24);
  EXPECT_EQ(s, "String_Printf -- Failed!");
  s = "kept";
  // An empty result leaves the string alone, and the return value is the length of what it still
  // holds: 4 for "kept", not 0.
  EXPECT_EQ(String_Printf(s, "%s", ""), 4);
  EXPECT_EQ(s, "kept");
  const char* no_format = nullptr;
  // The argument list is null as well, so the null format has to be caught before any argument is
  // read.
  EXPECT_EQ(String_Printf_V(s, no_format, nullptr), 0);
  EXPECT_EQ(s, "kept");
  // The string may be its own argument.
  EXPECT_EQ(String_Printf(s, "%s!", s.c_str()), 5);
  EXPECT_EQ(s, "kept!");
  // The largest result that fits: 65,535 characters and the closing NUL fill the buffer of 65,536
  // exactly.
  EXPECT_EQ(String_Printf(s, "%65535d", 1), 65535);
}

TEST(StringPrintf, WideForms) {
  KW_wstring w = u"before";
  // The length counts UTF-16 units: "7", "-" and the accented letter are one each and the emoji is
  // a surrogate pair, which makes 5.
  EXPECT_EQ(String_Printf(w, u"%d-%s", 7, u"\u00e9\U0001F600"), 5);
  EXPECT_EQ(w, u"7-\u00e9\U0001F600");
  EXPECT_EQ(String_Printf(w, u"%70000d", 1), 24);
  EXPECT_EQ(w, u"String_Printf -- Failed!");
  w = u"kept";
  EXPECT_EQ(String_Printf(w, u"%s", u""), 4);
  EXPECT_EQ(w, u"kept");
  EXPECT_EQ(String_Printf(w, static_cast<const char16_t*>(nullptr)), 0);
  EXPECT_EQ(w, u"kept");
}

TEST(StringPrintf, HooksTrackTheThreadsFormatCall) {
  // Calling the hook directly with 1 leaves this thread marked as inside a format call, a state
  // that a real call would already have ended by the time it returned.
  Printf_Format_Hook(1, "narrow %d");
  EXPECT_EQ(Is_Thread_Inside_Printf(), 1);
  KW_string format;
  Get_Thread_Printf_Format(format);
  EXPECT_EQ(format, "narrow %d");

  // Another thread has its own flag and text.
  char other_flag = -1;
  // The new thread has made no format call, so it reads 0 while this thread still reads 1. The
  // join comes before other_flag is read, so the two accesses do not race.
  std::thread([&] { other_flag = Is_Thread_Inside_Printf(); }).join();
  EXPECT_EQ(other_flag, 0);

  // The installed hooks end the call: the flag drops and the text empties.
  Install_Printf_Hooks();
  KW_string out;
  // The flag is still 1 from the direct hook call above, so the 0 read next shows that the
  // installed hook ran at the end of this call.
  String_Printf(out, "%d", 1);
  EXPECT_EQ(Is_Thread_Inside_Printf(), 0);
  Get_Thread_Printf_Format(format);
  EXPECT_EQ(format, "");

  // The wide hook stores UTF-8, so the surrogate pair comes back as one four-byte sequence. The
  // wide format call that follows then clears the flag again.
  Printf_Wide_Format_Hook(1, u"wide \U0001F600 %s");
  Get_Thread_Printf_Format(format);
  EXPECT_EQ(format, "wide \xF0\x9F\x98\x80 %s");
  KW_wstring wide_out;
  String_Printf(wide_out, u"%d", 2);
  EXPECT_EQ(Is_Thread_Inside_Printf(), 0);
  Set_Format_Hook(nullptr);
  Set_Wide_Format_Hook(nullptr);

  // At most 511 bytes of the UTF-8 form, cut at a character boundary.
  KW_wstring long_format(509, u'x');
  // Each euro sign takes 3 bytes in UTF-8. The first would end at byte 512, one past the limit of
  // 511, so it is dropped whole and 509 bytes remain.
  long_format += u"\u20ac\u20ac";
  Printf_Wide_Format_Hook(1, long_format.c_str());
  Get_Thread_Printf_Format(format);
  EXPECT_EQ(format, KW_string(509, 'x'));
  Printf_Wide_Format_Hook(1, KW_wstring(600, u'y').c_str());
  Get_Thread_Printf_Format(format);
  EXPECT_EQ(format, KW_string(511, 'y'));
  // Nothing else ends the direct calls made with 1, so this one sets the thread's flag back to 0
  // before later tests run on the same thread.
  Printf_Wide_Format_Hook(0, u"");
  EXPECT_EQ(Is_Thread_Inside_Printf(), 0);
}

// Case --------------------------------------------------------------------------------

TEST(StringCase, NarrowChangesOnlyAsciiLetters) {
  KW_string s;
  // The bytes C3 A9 are a lower-case e with acute in UTF-8. Its upper case would be C3 89, so
  // unchanged bytes show that only a-z is mapped.
  String_To_Upper(s, "abc-XYZ \xC3\xA9 z");
  EXPECT_EQ(s, "ABC-XYZ \xC3\xA9 Z");
  String_To_Lower(s, KW_string("ABC-xyz \xC3\x89"));
  EXPECT_EQ(s, "abc-xyz \xC3\x89");
  String_To_Upper(s, nullptr);
  EXPECT_EQ(s, "");
  s = "self";
  // The input points into the output string, so the helper must finish reading the text before it
  // assigns the result.
  String_To_Upper(s, s.c_str());
  EXPECT_EQ(s, "SELF");
}

TEST(StringCase, WideMapsEachUnit) {
  // U+00FF is a useful row because its upper case, U+0178, lies outside Latin-1: a mapping limited
  // to one byte could not produce it.
  const struct {
    KW_wstring Text;
    KW_wstring Upper;
    KW_wstring Lower;
  } cases[] = {
      {u"abc", u"ABC", u"abc"},
      {u"\u00e9\u00ff\u03c9", u"\u00c9\u0178\u03a9", u"\u00e9\u00ff\u03c9"},
      {u"\u00c0\u0416", u"\u00c0\u0416", u"\u00e0\u0436"},
      // One unit in, one unit out: sharp s stays.
      {u"stra\u00dfe", u"STRA\u00dfE", u"stra\u00dfe"},
      // Surrogates are left alone, even where the character has a case.
      {u"\U00010428", u"\U00010428", u"\U00010428"},
  };
  for (const auto& c : cases) {
    KW_wstring out;
    String_To_Upper_Wide(out, c.Text);
    EXPECT_EQ(out, c.Upper);
    String_To_Lower_Wide(out, c.Text);
    EXPECT_EQ(out, c.Lower);
  }
  EXPECT_EQ(Wide_Char_To_Upper(u'q'), u'Q');
  EXPECT_EQ(Wide_Char_To_Lower(u'Q'), u'q');
}

TEST(StringCase, NormalizeDropsPunctuationAndUpperCases) {
  KW_wstring out;
  // The text has characters from all four dropped ranges and also their neighbours: blank (32),
  // "@" (64), the backquote (96) and "~" (126) lie just outside and must stay.
  String_Normalize_Wide(out, u"Hi, there! (a_b) {x|y}@`~ 9 \"q\" [r]\\s^-.;/:?<=>\u00e9");
  EXPECT_EQ(out, u"HI THERE AB XY@`~ 9 Q RS\u00c9");
}

// Trimming ----------------------------------------------------------------------------

TEST(StringTrim, NarrowForms) {
  const struct {
    KW_string Text;
    KW_string Expected;
  } cases[] = {
      // Vertical tab and form feed are not white space here.
      {"\t \r\n", ""},        {"", ""},           {" a b ", "a b"},
      {"\r\nline\t", "line"}, {"\va\f", "\va\f"}, {" \v ", "\v"},
  };
  for (const auto& c : cases) {
    // The preset text shows that an empty result is really assigned, unlike in String_Printf,
    // where an empty result leaves the old text.
    KW_string out = "stale";
    String_Trim(out, c.Text);
    EXPECT_EQ(out, c.Expected);
    String_Trim(out, c.Text.c_str());
    EXPECT_EQ(out, c.Expected);
  }
  KW_string out;
  // Only the first 5 bytes, "  ab ", are looked at, so the blank after "ab" is trailing white
  // space and "cd" plays no part.
  String_Trim(out, "  ab  cd", 5);
  EXPECT_EQ(out, "ab");
  String_Trim(out, static_cast<const char*>(nullptr));
  EXPECT_EQ(out, "");
  out = "  self ";
  String_Trim(out, out);
  EXPECT_EQ(out, "self");
}

TEST(StringTrim, WideForms) {
  const KW_wstring text = u" \t\u00e9 x\r\n";
  KW_wstring out;
  String_Trim(out, text);
  EXPECT_EQ(out, u"\u00e9 x");
  String_Trim(out, text.c_str());
  EXPECT_EQ(out, u"\u00e9 x");
  // The count cuts before trimming: 3 units are blank, tab and the accented letter. The right trim
  // below takes 4 units, so the blank after the letter comes in and is removed, while the leading
  // white space stays.
  String_Trim(out, text.c_str(), 3);
  EXPECT_EQ(out, u"\u00e9");
  String_Trim_Left(out, text);
  EXPECT_EQ(out, u"\u00e9 x\r\n");
  String_Trim_Left(out, text.c_str());
  EXPECT_EQ(out, u"\u00e9 x\r\n");
  String_Trim_Right(out, text);
  EXPECT_EQ(out, u" \t\u00e9 x");
  String_Trim_Right(out, text.c_str(), 4);
  EXPECT_EQ(out, u" \t\u00e9");
  // The vertical tab and the no-break space U+00A0 are outside the four trimmed characters, though
  // wider definitions of white space include them.
  String_Trim(out, u"\v\u00a0");
  EXPECT_EQ(out, u"\v\u00a0");
}

// Paths -------------------------------------------------------------------------------

TEST(StringPaths, ComponentsOfPaths) {
  // The rows with "dir.x" tell the last two helpers apart. Get_File_Title takes the file name
  // first and so keeps "name", while Remove_Extension cuts at the last dot of the whole path,
  // which here is in the directory: "dir.x\name" becomes "dir".
  const struct {
    const char* Path;
    const char* File_Name;
    const char* Directory;
    const char* Title;
    const char* Without_Extension;
  } cases[] = {
      {"a/b\\c", "c", "a/b", "c", "a/b\\c"},
      {"a\\b/c.txt", "c.txt", "a\\b", "c", "a\\b/c"},
      {"file.txt", "file.txt", "file.txt", "file", "file"},
      {"C:\\dir.x\\name", "name", "C:\\dir.x", "name", "C:\\dir"},
      {"dir.x\\name", "name", "dir.x", "name", "dir"},
      {"arc.tar.gz", "arc.tar.gz", "arc.tar.gz", "arc.tar", "arc.tar"},
      {"dir/", "", "dir", "", "dir/"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    KW_string out;
    Get_File_Name_From_Path(out, c.Path);
    EXPECT_EQ(out, c.File_Name) << c.Path;
    Get_Directory_From_Path(out, c.Path);
    EXPECT_EQ(out, c.Directory) << c.Path;
    Get_File_Title(out, c.Path);
    EXPECT_EQ(out, c.Title) << c.Path;
    Remove_Extension(out, c.Path);
    EXPECT_EQ(out, c.Without_Extension) << c.Path;
  }
  KW_string out = "stale";
  Get_File_Name_From_Path(out, nullptr);
  EXPECT_EQ(out, "");
}

// Search and replace ------------------------------------------------------------------

TEST(StringFind, Table) {
  // An empty pattern is found at 0 when substrings are allowed. Without them the lengths must
  // agree, so it matches only an empty text and gives -1 against "abc".
  const struct {
    const char* Text;
    const char* Pattern;
    bool Ignore_Case;
    bool Allow_Substring;
    int32_t Expected;
  } cases[] = {
      {"Hello World", "World", false, true, 6},
      {"Hello World", "world", false, true, -1},
      {"Hello World", "world", true, true, 6},
      {"Hello World", "World", false, false, -1},
      {"Hello World", "hello world", true, false, 0},
      {"Hello World", "Hello World", false, false, 0},
      {"abc", "abcd", true, true, -1},
      {"aaab", "aab", false, true, 1},  // restart one after a failed partial match
      {"xyxyz", "xyz", false, true, 2},
      {"abc", "", false, true, 0},
      {"", "", false, false, 0},
      {"abc", "", false, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        String_Find(KW_string(c.Text), KW_string(c.Pattern), c.Ignore_Case, c.Allow_Substring),
        c.Expected)
        << c.Text << " / " << c.Pattern;
    EXPECT_EQ(String_Find(c.Text, c.Pattern, c.Ignore_Case, c.Allow_Substring), c.Expected);
  }
  EXPECT_EQ(String_Find(nullptr, "a", false, true), -1);
  // The index counts UTF-16 units: five letters and a blank come before the match, hence 6.
  // Ignoring case covers the accented letter too, and the same search with case on fails.
  EXPECT_EQ(
      String_Find(KW_wstring(u"gro\u00dfe \u00c4pfel"), KW_wstring(u"\u00e4PFEL"), true, true), 6);
  EXPECT_EQ(
      String_Find(KW_wstring(u"gro\u00dfe \u00c4pfel"), KW_wstring(u"\u00e4PFEL"), false, true),
      -1);
}

TEST(StringReplace, ForwardAndBackward) {
  // The two "aab" rows show how direction changes the result. Both first turn the match at 1 into
  // "ab". The forward search goes on after the inserted "b" and stops there, while the backward
  // search continues from 0, finds the new "ab" and leaves "b".
  const struct {
    KW_string Text;
    KW_string Pattern;
    KW_string Replacement;
    size_t Start;
    bool Backward;
    KW_string Expected;
  } cases[] = {
      {"a.b.c", ".", "::", 0, false, "a::b::c"},
      {"a.b.c", ".", "::", 2, false, "a.b::c"},
      {"aa", "a", "aa", 0, false, "aaaa"},  // searches resume after the replacement
      {"aab", "ab", "b", 0, false, "ab"},
      {"a.b.c", ".", "-", KW_string::npos, true, "a-b-c"},
      {"a.b.c", ".", "-", 2, true, "a-b.c"},
      {"aab", "ab", "b", KW_string::npos, true, "b"},  // backward rescans what it made
      {"abc", "", "x", 0, false, "abc"},
      {"abc", "", "x", KW_string::npos, true, "abc"},
      {"abc", "z", "x", 0, false, "abc"},
  };
  for (const auto& c : cases) {
    KW_string out = "stale";
    EXPECT_EQ(String_Replace_All(out, c.Text, c.Pattern, c.Replacement, c.Start, c.Backward), -1);
    EXPECT_EQ(out, c.Expected) << c.Text << " " << c.Pattern << " " << c.Start << " " << c.Backward;
    // Widening byte by byte is a correct conversion only because the rows hold nothing but ASCII.
    // A row with UTF-8 bytes would need a real conversion.
    KW_wstring wide_text(c.Text.begin(), c.Text.end());
    KW_wstring wide_out;
    EXPECT_EQ(String_Replace_All_Wide(
                  wide_out, wide_text, KW_wstring(c.Pattern.begin(), c.Pattern.end()),
                  KW_wstring(c.Replacement.begin(), c.Replacement.end()), c.Start, c.Backward),
              -1);
    EXPECT_EQ(wide_out, KW_wstring(c.Expected.begin(), c.Expected.end()));
  }
  KW_string self = "x-y";
  // One object is output, text and replacement at once. The "-" that comes in with the replacement
  // is not replaced again: "x", then "x-y", then "y" gives "xx-yy".
  String_Replace_All(self, self, "-", self);
  EXPECT_EQ(self, "xx-yy");
}

TEST(StringReplace, InPlaceWide) {
  KW_wstring text = u"one two one";
  // The replacement comes before the pattern in this overload, the reverse of the forms with an
  // output string. Both have the same type, so swapped arguments would still compile.
  EXPECT_TRUE(String_Replace_All(text, u"1", u"one"));
  EXPECT_EQ(text, u"1 two 1");
  EXPECT_FALSE(String_Replace_All(text, u"1", u"three"));
  EXPECT_EQ(text, u"1 two 1");
  EXPECT_FALSE(String_Replace_All(text, u"x", u""));
}

TEST(StringReplace, NumberedTokenLeavesLongerNumbers) {
  KW_wstring text = u"##1 and ##12 and ##1.";
  EXPECT_TRUE(Replace_Numbered_Token(text, u"A", 1));
  EXPECT_EQ(text, u"A and ##12 and A.");
  EXPECT_TRUE(Replace_Numbered_Token(text, u"B", 12));
  EXPECT_EQ(text, u"A and B and A.");
  EXPECT_FALSE(Replace_Numbered_Token(text, u"C", 3));
  text = u"##10##1";
  // The "##1" at the start of "##10" is skipped because a digit follows it. The replacement holds
  // the token itself, and its copy stays, as the search goes on behind the inserted text.
  EXPECT_TRUE(Replace_Numbered_Token(text, u"[##1]", 1));
  EXPECT_EQ(text, u"##10[##1]");
  text = u"##-4";
  // A negative number is looked for with its minus sign, so -4 stands for "##-4".
  EXPECT_TRUE(Replace_Numbered_Token(text, u"neg", -4));
  EXPECT_EQ(text, u"neg");
}

// A placeholder may stand many times in a text and its replacement may hold the next
// one: the result is capped. At the cap the text is made; one unit past it nothing is
// replaced. A text already longer than the cap may still be filled in without growing.
TEST(StringReplace, NumberedTokenResultIsCapped) {
  const size_t cap = NUMBERED_TOKEN_MAX_RESULT_LENGTH;
  // 65,536 / 16 gives 4,096 placeholders. With a replacement of 16 units they come to exactly the
  // cap, and one more character in the text goes past it.
  const size_t count = cap / 16;
  const KW_wstring placeholders = [&] {
    KW_wstring text;
    for (size_t i = 0; i < count; ++i) text += u"##0";
    return text;
  }();
  // The last three texts have 65,536 + 3 * 4,096 = 77,824 units, already over the cap. Replacing
  // with 1 unit gives 69,632 and with 3 units the same length, both allowed. With 4 units it would
  // be 81,920, longer than both the cap and the text, so it is refused.
  struct Case {
    const char* Name;
    KW_wstring Text;
    KW_wstring Replacement;
    bool Replaced;
  } const table[] = {
      {"result exactly the cap", placeholders, KW_wstring(16, u'r'), true},
      {"one unit past the cap", placeholders + u"!", KW_wstring(16, u'r'), false},
      {"a longer text that shrinks", KW_wstring(cap, u'-') + placeholders, u"r", true},
      {"a longer text that keeps its length", KW_wstring(cap, u'-') + placeholders, u"abc", true},
      {"a longer text that grows", KW_wstring(cap, u'-') + placeholders, u"abcd", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.Name);
    KW_wstring text = c.Text;
    EXPECT_EQ(Replace_Numbered_Token(text, c.Replacement, 0), c.Replaced);
    if (!c.Replaced) {
      // Comparing inside EXPECT_TRUE makes a failure print only the length, not two texts of tens
      // of thousands of units.
      EXPECT_TRUE(text == c.Text) << "changed to " << text.size() << " units";
      continue;
    }
    EXPECT_LE(text.size(), std::max(cap, c.Text.size()));
    EXPECT_EQ(text.find(u"##0"), KW_wstring::npos);
  }
}

namespace {

// The processor time of the calling thread for the fastest of a few runs of `work`.
double Fastest_Thread_Seconds(const std::function<void()>& work) {
  // Starts far above any real run, so the first measurement replaces it. Taking the minimum drops
  // runs that were slowed by something else.
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    // The nanosecond difference may be negative and still adds up correctly: from 1.9 s to 2.1 s
    // is 1 s minus 0.8 s, which is 0.2 s.
    best = std::min(best, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
  }
  return best;
}

}  // namespace

// Every replace form builds its result once: a text with 16 times as many occurrences
// gives a result 16 times as long, and replacing in it costs a few times what building
// a text of the result's length by appending costs, where moving the tail at each
// occurrence would cost hundreds of times as much (16,000 to 80,000 occurrences).
TEST(StringReplace, ManyOccurrencesCostTheirLength) {
  auto narrow = [](size_t length) {
    // Whole parts are appended until the length is reached, so the size can pass it by up to one
    // part less a character. The lengths used for the input texts are multiples of 3 and come out
    // exact, which the factor of 16 below relies on.
    KW_string text;
    while (text.size() < length) text += "ab.";
    return text;
  };
  auto wide = [](size_t length, const KW_wstring& part) {
    KW_wstring text;
    while (text.size() < length) text += part;
    return text;
  };
  // 80,000 occurrences in the longer texts; the placeholders' result stays under the cap.
  const KW_string texts[2] = {narrow(15000), narrow(240000)};
  const KW_wstring wide_texts[2] = {wide(15000, u"ab."), wide(240000, u"ab.")};
  // 1,000 and 16,000 placeholders. Filled with 4 units each, the longer text becomes 64,000 units,
  // just under the cap of 65,536. A longer text or replacement here would make the call refuse and
  // the length check fail.
  const KW_wstring token_texts[2] = {wide(3000, u"##0"), wide(48000, u"##0")};
  struct Form {
    const char* Name;
    std::function<size_t(int which)> Replace;  // the result's length
    bool Wide;
  } const forms[] = {
      {"String_Replace_All forward",
       [&](int which) {
         KW_string out;
         String_Replace_All(out, texts[which], ".", "::");
         return out.size();
       },
       false},
      {"String_Replace_All backward",
       [&](int which) {
         KW_string out;
         String_Replace_All(out, texts[which], ".", "::", KW_string::npos, true);
         return out.size();
       },
       false},
      {"String_Replace_All_Wide",
       [&](int which) {
         KW_wstring out;
         String_Replace_All_Wide(out, wide_texts[which], u".", u"::");
         return out.size();
       },
       true},
      {"String_Replace_All in place",
       [&](int which) {
         // The in-place forms change their argument, so each run works on a fresh copy. The cost
         // of that copy is part of the measured time.
         KW_wstring text = wide_texts[which];
         String_Replace_All(text, u"::", u".");
         return text.size();
       },
       true},
      {"Replace_Numbered_Token",
       [&](int which) {
         KW_wstring text = token_texts[which];
         Replace_Numbered_Token(text, u"wxyz", 0);
         return text.size();
       },
       true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.Name);
    // Checks that the work was really done before it is timed: 5,000 occurrences give 20,000 units
    // and 80,000 give 320,000.
    EXPECT_EQ(form.Replace(1), form.Replace(0) * 16);
#if !defined(KW_TSAN)
    // Both sides work on texts of one length in one run, so neither the caches nor the
    // machine's load tell them apart. (ThreadSanitizer's own cost of large blocks says
    // nothing of the replace's.)
    size_t sink = 0;
    const size_t length = form.Replace(1);
    // The yardstick appends in the same character width as the form being timed, up to the length
    // of that form's result.
    const double appending = Fastest_Thread_Seconds(
        [&] { sink += form.Wide ? wide(length, u"ab.").size() : narrow(length).size(); });
    const double replacing = Fastest_Thread_Seconds([&] { sink += form.Replace(1); });
    // The limit is a ratio, not a time, so it holds on slow and fast machines. The factor of 64
    // leaves room for noise but stays below the cost of moving the tail at each occurrence.
    EXPECT_LT(replacing, 64 * appending) << replacing << " s against " << appending << " s";
#endif
  }
}

TEST(StringReplace, NamedTokenFirstOnly) {
  KW_wstring text = u"##{name} meets ##{name}";
  EXPECT_TRUE(Replace_Named_Token(text, u"Ann", u"name"));
  EXPECT_EQ(text, u"Ann meets ##{name}");
  EXPECT_FALSE(Replace_Named_Token(text, u"Ann", u"other"));
  EXPECT_EQ(text, u"Ann meets ##{name}");
}

TEST(StringReplace, RemoveSuffixPrefixLast) {
  KW_string out;
  String_Remove_Suffix(out, "file.txt", ".txt");
  EXPECT_EQ(out, "file");
  String_Remove_Suffix(out, "file.txt", ".doc");
  EXPECT_EQ(out, "file.txt");
  // A suffix longer than the text must count as not present. Subtracting the lengths without that
  // check would wrap around, as sizes are unsigned.
  String_Remove_Suffix(out, "t", "long suffix");
  EXPECT_EQ(out, "t");
  String_Remove_Prefix(out, "prefix-body", "prefix-");
  EXPECT_EQ(out, "body");
  String_Remove_Prefix(out, "body", "prefix-");
  EXPECT_EQ(out, "body");
  String_Remove_Last(out, "a-b-c", "-");
  EXPECT_EQ(out, "a-bc");
  String_Remove_Last(out, "abc", "x");
  EXPECT_EQ(out, "abc");

  KW_wstring wide;
  String_Remove_Suffix(wide, u"name\u00e9", u"\u00e9");
  EXPECT_EQ(wide, u"name");
  String_Remove_Prefix(wide, u"\u00e9name", u"\u00e9");
  EXPECT_EQ(wide, u"name");
  String_Remove_Last(wide, u"ab ab ab", u"ab");
  // Only the part itself goes, so the blank that stood before the last "ab" remains at the end.
  EXPECT_EQ(wide, u"ab ab ");
}

// Split, join, tokens -----------------------------------------------------------------

TEST(StringSplit, NarrowSkipsEmptyWideKeepsThem) {
  // The vector starts with an element to show that splitting appends and does not clear it.
  // Callers that reuse a vector have to clear it themselves, as the lines below do.
  std::vector<KW_string> parts = {"kept"};
  String_Split(",a,,b,", parts, ",");
  EXPECT_EQ(parts, (std::vector<KW_string>{"kept", "a", "b"}));

  std::vector<KW_wstring> wide;
  String_Split_Wide(u",a,,b,", wide, u",");
  // Four delimiters give five tokens, the empty ones before the first and after the last comma
  // included.
  EXPECT_EQ(wide, (std::vector<KW_wstring>{u"", u"a", u"", u"b", u""}));
  wide.clear();
  String_Split_Wide(u"", wide, u",");
  EXPECT_EQ(wide, (std::vector<KW_wstring>{u""}));
  wide.clear();
  String_Split_Wide(u"a;b,c", wide, u",;");
  EXPECT_EQ(wide, (std::vector<KW_wstring>{u"a", u"b", u"c"}));

  parts.clear();
  String_Split(" a , ,b\t;c ", parts, ",;");
  EXPECT_EQ(parts, (std::vector<KW_string>{" a ", " ", "b\t", "c "}));
  parts.clear();
  // Empty runs are dropped before trimming, not after, so the token that is a single blank stays
  // in the list as an empty string.
  String_Split_Trimmed(" a , ,b\t;c ", parts, ",;");
  EXPECT_EQ(parts, (std::vector<KW_string>{"a", "", "b", "c"}));
  parts.clear();
  String_Split("", parts, ",");
  EXPECT_TRUE(parts.empty());

  // Splitting an element of the output vector itself.
  parts = {"x,y,z,w,v,u,t,s,r"};
  // The text is a reference into the vector that receives the tokens. Appending nine of them can
  // reallocate the vector and move parts[0], so the helper must not read the text through that
  // reference once it has begun to append.
  String_Split(parts[0], parts, ",");
  EXPECT_EQ(parts.size(), 10u);
  EXPECT_EQ(parts[9], "r");
}

TEST(StringJoin, Forms) {
  KW_string out = "stale";
  String_Join(out, {}, ", ");
  EXPECT_EQ(out, "");
  String_Join(out, {"one"}, ", ");
  EXPECT_EQ(out, "one");
  // An empty part still gets its separators, so the number of parts can be read back from the
  // joined text.
  String_Join(out, {"a", "", "c"}, ", ");
  EXPECT_EQ(out, "a, , c");
  KW_wstring wide;
  String_Join(wide, {u"\u00e9", u"b"}, u"|");
  EXPECT_EQ(wide, u"\u00e9|b");
}

TEST(StringTokens, NextTokenForms) {
  // The text is an array and not a pointer to a literal because the tokeniser writes NULs into it.
  char text[] = "  ab, cd,,ef";
  int32_t position = 0;
  std::vector<std::string> tokens;
  while (char* token = String_Next_Token(position, text, " ,")) tokens.push_back(token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"ab", "cd", "ef"}));
  // The position stops at the closing NUL, index 12, and not behind it, so a further call returns
  // null again.
  EXPECT_EQ(position, 12);

  char fields[] = "a b  c d e";
  position = 0;
  EXPECT_STREQ(String_Next_Token(position, fields, " ", 2), "a b");
  // The blank at index 3 ends the second field and is overwritten, which leaves the position at 4.
  // The second blank there is skipped as a leading delimiter by the next call.
  EXPECT_EQ(position, 4);
  EXPECT_STREQ(String_Next_Token(position, fields, " ", 2), "c d");
  // Only one field is left although two were asked for. The short token is returned, and null
  // comes only when no field is left.
  EXPECT_STREQ(String_Next_Token(position, fields, " ", 2), "e");
  EXPECT_EQ(String_Next_Token(position, fields, " ", 2), nullptr);

  char16_t wide[] = u";x;;y";
  position = 0;
  EXPECT_EQ(KW_wstring(String_Next_Token(position, wide, u";")), u"x");
  EXPECT_EQ(KW_wstring(String_Next_Token(position, wide, u";")), u"y");
  EXPECT_EQ(String_Next_Token(position, wide, u";"), nullptr);

  char16_t keep[] = u"a,,b,";
  position = 0;
  std::vector<KW_wstring> wide_tokens;
  while (char16_t* token = String_Next_Token_Keep_Empty(position, keep, u","))
    wide_tokens.push_back(token);
  // The comma at the end gives no final empty token, as the text is used up behind it.
  // String_Split_Wide does return one for such a text.
  EXPECT_EQ(wide_tokens, (std::vector<KW_wstring>{u"a", u"", u"b"}));
  EXPECT_EQ(position, 5);
}

TEST(StringTokens, CharInSet) {
  EXPECT_TRUE(Is_Char_In_Set('b', "abc"));
  EXPECT_FALSE(Is_Char_In_Set('d', "abc"));
  // The NUL that ends the set is not a member of it, unlike with strchr, which finds the
  // terminator.
  EXPECT_FALSE(Is_Char_In_Set('\0', "abc"));
  EXPECT_FALSE(Is_Char_In_Set('a', nullptr));
  EXPECT_TRUE(Is_Char_In_Set(u'\u00e9', u"x\u00e9"));
  EXPECT_FALSE(Is_Char_In_Set(u'\0', u"x"));
}

// Wildcards ---------------------------------------------------------------------------

TEST(StringWildcard, Table) {
  const struct {
    const char* Pattern;
    const char* Text;
    bool Expected;
  } cases[] = {
      {"abc", "abc", true},     {"abc", "abcdef", true}, {"a*c", "abxc", true},
      {"*.txt", "a.TXT", true}, {"", "", false},         {"", "abc", false},
      {"*", "", true},          {"**", "", true},        {"*", "abc", true},
      {"?", "", false},         {"a?c", "abc", true},    {"a?c", "ac", false},
      {"abc", "ab", false},     {"a*c", "abxd", false},  {"*.txt", "a.tx", false},
      {"a*b*c", "aXbYc", true}, {"A*B", "axxb", true},   {"a*c", "abxcd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wildcard_Match(c.Pattern, c.Text), c.Expected) << c.Pattern << " / " << c.Text;
    // The reference matcher runs through the same table, so the random comparison below rests on a
    // definition that has itself been checked.
    EXPECT_EQ(Reference_Match(c.Pattern, c.Text), c.Expected) << c.Pattern << " / " << c.Text;
  }
  EXPECT_FALSE(Wildcard_Match(nullptr, "a"));
  // A null text counts as empty, which "*" matches, while a null pattern counts as an empty
  // pattern and matches nothing.
  EXPECT_TRUE(Wildcard_Match("*", nullptr));
}

TEST(StringWildcard, AgreesWithBacktrackingDefinition) {
  // The seed is fixed and the output of mt19937 is laid down by the C++ standard, so every run
  // tries the same cases and a failure can be repeated.
  std::mt19937 random(77);
  const char pattern_alphabet[] = "ab*?A";
  const char text_alphabet[] = "abB";
  for (int round = 0; round < 50000; ++round) {
    // Patterns have 0 to 8 characters and texts 0 to 10, short enough for the backtracking
    // reference. Small alphabets make matches frequent, and the capitals bring in the case rule.
    std::string pattern(random() % 9, ' ');
    for (char& c : pattern) c = pattern_alphabet[random() % 5];
    std::string text(random() % 11, ' ');
    for (char& c : text) c = text_alphabet[random() % 3];
    ASSERT_EQ(Wildcard_Match(pattern.c_str(), text.c_str()),
              Reference_Match(pattern.c_str(), text.c_str()))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
}

TEST(StringWildcard, ManyStarsAgainstLongText) {
  // Backtracking would take exponential time here.
  const std::string text(200, 'a');
  // There is no "b" in the text, so every way of sharing the letters among the stars fails, and a
  // backtracking matcher would try them all before giving up.
  EXPECT_FALSE(Wildcard_Match("*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
  EXPECT_TRUE(Wildcard_Match("*a*a*a*a*a*a*a*a*a*a*b", (text + "b").c_str()));
}

// Hex dump ----------------------------------------------------------------------------

TEST(StringHexDump, FullAndShortLines) {
  const char sixteen[] = "0123456789ABCDEF";
  int result = 0;
  std::vector<KW_string> lines = Dump_Lines(sixteen, 16, &result);
  // The result is 1 and not the callback's 5, because the data ends exactly at a line end and
  // there is no short last line.
  EXPECT_EQ(result, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0000:30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46  0123456789ABCDEF ");

  const char seventeen[] = "0123456789ABCDEFG";
  lines = Dump_Lines(seventeen, 17, &result, 5);
  EXPECT_EQ(result, 5);
  ASSERT_EQ(lines.size(), 2u);
  // The offset is in hex, so the second line starts at 0010. The two digits are padded by 47 to 49
  // and the single character by 16 to 17, so both lines are 5 + 49 + 17 = 71 long.
  EXPECT_EQ(lines[1], "0010:47" + KW_string(47, ' ') + "G" + KW_string(16, ' '));
  EXPECT_EQ(lines[0].size(), 71u);
  EXPECT_EQ(lines[1].size(), 71u);

  lines = Dump_Lines(sixteen, 0, &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(StringHexDump, UnprintableAndHighBytesShowAsDots) {
  // The bytes sit on both sides of the printable range: 0x1F and 0x7F show as dots, 0x20 and 0x7E
  // as themselves. The values from 0x80 up would be negative in a signed char and must come out as
  // dots too.
  const unsigned char bytes[] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xE9, 0xFF};
  int result = 0;
  std::vector<KW_string> lines = Dump_Lines(bytes, sizeof bytes, &result, -3);
  EXPECT_EQ(result, -3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "0000:00 1F 20 7E 7F 80 E9 FF" + KW_string(26, ' ') + ".. ~...." + KW_string(9, ' '));
}

// Threads -----------------------------------------------------------------------------

TEST(StringThreads, ScratchStringsArePerThread) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, and the vector keeps its size while they run, so no
  // lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const KW_string mine = "thread-" + std::to_string(t) + "-";
      for (int i = 0; i < 2000; ++i) {
        KW_string out;
        // Each round chains two helpers: "thread-3-17" becomes "thread_3_17" and then
        // "THREAD_3_17". A scratch string shared between threads would bring in another thread's
        // digits or a torn text.
        String_Replace_All(out, mine + std::to_string(i), "-", "_");
        KW_string upper;
        String_To_Upper(upper, out.c_str());
        KW_string expected = "THREAD_" + std::to_string(t) + "_" + std::to_string(i);
        if (upper != expected) ++failures[size_t(t)];
      }
    });
  }
  // All threads are joined before the counts are read. Leaving one joinable would also end the
  // program when the vector is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}
