#include "KWCore/KeyValueFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/CRC.h"
#include "testing/AssertRecorder.h"
#if !defined(KW_SYSTEM_ALLOCATOR)
#include "testing/PeakMemory.h"
#endif

namespace {

bool Parse_Text(KeyValueFileClass& file, const std::string& text) {
  std::istringstream stream(text);
  return file.Parse(stream);
}

std::string Saved(const KeyValueFileClass& file) {
  std::ostringstream stream;
  EXPECT_TRUE(file.Save(stream));
  return stream.str();
}

std::string Value_Of(const KeyValueFileClass& file, const std::string& key) {
  std::string value = "<absent>";
  file.Get_Value(key, value);
  return value;
}

TEST(KeyValueFile, ParsesLines) {
  struct LineCase {
    const char* Text;
    std::vector<std::pair<std::string, std::string>> Entries;  // key, value
  };
  const LineCase cases[] = {
      {"a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
      {"a=1\nb=2", {{"a", "1"}, {"b", "2"}}},  // no line feed at the end
      {"  key name \t=\t value with blanks  \n", {{"key name", "value with blanks"}}},
      {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"a=1\rtail\n", {{"a", "1"}}},  // the value ends at the first carriage return
      {"a=b=c\n", {{"a", "b=c"}}},
      {"#a=1\nb=2\n", {{"b", "2"}}},
      {" #a=1\n", {{"#a", "1"}}},  // only a "#" in the first column is a comment
      {"no equals sign\nc=3\n", {{"c", "3"}}},
      {"a=first\na=second\n", {{"a", "first"}}},
      {"=empty key\n", {{"", "empty key"}}},
      {"k=\n", {{"k", ""}}},
      {"Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}},  // case-sensitive
      {"\n\n\n", {}},
      {"", {}},
  };
  for (const LineCase& c : cases) {
    KeyValueFileClass file;
    EXPECT_TRUE(Parse_Text(file, c.Text)) << c.Text;
    EXPECT_EQ(file.Get_Entries().size(), c.Entries.size()) << c.Text;
    for (const auto& [key, value] : c.Entries) EXPECT_EQ(Value_Of(file, key), value) << c.Text;
  }
}

TEST(KeyValueFile, EntriesAreKeyedByCrc64) {
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, "GameIndex=7\n"));
  const uint64_t key = CRC64_String(KW_string("GameIndex"));
  EXPECT_EQ(KeyValueFileClass::Key_Hash("GameIndex"), key);
  ASSERT_EQ(file.Get_Entries().count(key), 1u);
  EXPECT_EQ(file.Get_Entries().at(key).first, "GameIndex");
  KW_string value;
  EXPECT_TRUE(file.Lookup_String_By_Key64(key, value, "default"));
  EXPECT_EQ(value, "7");
  EXPECT_FALSE(file.Lookup_String_By_Key64(key + 1, value, "default"));
  EXPECT_EQ(value, "default");
}

TEST(KeyValueFile, ExpandsReferences) {
  struct ExpandCase {
    const char* Text;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const ExpandCase cases[] = {
      {"b=${a}x\na=1\nc=${b}${a}\n", {{"a", "1"}, {"b", "1x"}, {"c", "1x1"}}},
      {"root=C:\\Game\ndata=${root}\\Data\nmaps=${data}\\Maps\n",
       {{"maps", "C:\\Game\\Data\\Maps"}}},
      // A reference after an undefined one stays as written.
      {"a=1\nb=${nope}${a}\n", {{"b", "${nope}${a}"}}},
      {"a=1\nb=${a}${nope}${a}\n", {{"b", "1${nope}${a}"}}},
      {"a=1\nb=${a\n", {{"b", "${a"}}},
      {"a=1\nb=}${a}\n", {{"b", "}1"}}},
      {"=E\nb=<${}>\n", {{"b", "<E>"}}},
      {"a=${a}\n", {{"a", "${a}"}}},
      // A chain that ends in a value referring only to itself settles there.
      {"a=${a}\nb=${a}\ne=y${b}\n", {{"a", "${a}"}, {"b", "${a}"}, {"e", "y${a}"}}},
      {"a=${a}\nb=<${a}>${c}\nc=2\n", {{"b", "<${a}>${c}"}}},
  };
  for (const ExpandCase& c : cases) {
    KeyValueFileClass file;
    EXPECT_TRUE(Parse_Text(file, c.Text)) << c.Text;
    for (const auto& [key, value] : c.Values) EXPECT_EQ(Value_Of(file, key), value) << c.Text;
  }
}

TEST(KeyValueFile, ReferenceCyclesStop) {
  // Each would expand for ever: a self reference with text around it, a pair, a ring
  // of three that would rotate, and an entry that leads into a cycle.
  const char* cycles[] = {
      "a=x${a}\n",    "a=${b}1\nb=${a}2\n", "a=${b}\nb=${c}\nc=${a}\n", "x=${a}\na=${b}\nb=${a}\n",
      "a=${a}${a}\n",
  };
  for (const char* text : cycles) {
    KeyValueFileClass file;
    EXPECT_TRUE(Parse_Text(file, text)) << text;
    for (const auto& [hash, entry] : file.Get_Entries())
      EXPECT_NE(entry.second.find("${"), KW_string::npos) << text << " " << entry.first;
  }
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, "a=x${a}\nb=${a}!\nc=${b}\n"));
  EXPECT_EQ(Value_Of(file, "a"), "x${a}");
  EXPECT_EQ(Value_Of(file, "b"), "${a}!");
}

TEST(KeyValueFile, RunawayGrowthStopsAtTheMaximum) {
  // Acyclic, but each level doubles: 2^20 characters unless the maximum stops it.
  std::string text = "v0=xxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 20; ++i)
    text += "v" + std::to_string(i) + "=${v" + std::to_string(i - 1) + "}${v" +
            std::to_string(i - 1) + "}\n";
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, text));
  EXPECT_EQ(Value_Of(file, "v8"), std::string(16 << 8, 'x'));
  for (const auto& [hash, entry] : file.Get_Entries())
    EXPECT_LE(entry.second.size(), KEY_VALUE_MAX_EXPANDED_LENGTH) << entry.first;
  EXPECT_EQ(Value_Of(file, "v12"), std::string(16 << 12, 'x'));  // exactly the maximum
  EXPECT_NE(Value_Of(file, "v13").find("${"), std::string::npos);
}

namespace {

// Every entry of a fan: one entry of 1,000 bytes, then `count` entries that each refer
// to it once. The bytes of its keys and values: the text the expansion is bounded by.
struct Fan {
  std::string Text;
  size_t Entry_Bytes = 0;
};

Fan Make_Fan(size_t count) {
  Fan fan;
  fan.Text = "h=" + std::string(1000, 'x') + "\n";
  fan.Entry_Bytes = 1 + 1000;
  for (size_t i = 0; i < count; ++i) {
    const std::string key = "a" + std::to_string(i);
    fan.Text += key + "=${h}\n";
    fan.Entry_Bytes += key.size() + 4;
  }
  return fan;
}

// Each reference adds 996 bytes and makes a value of 1,000.
bool Fan_Fits(size_t count) {
  const size_t text = Make_Fan(count).Entry_Bytes;
  return count * 996 <= Key_Value_Expansion_Added_Limit(text) &&
         count * 1000 <= Key_Value_Expansion_Copied_Limit(text);
}

// "h" of 1,000 bytes, "g" of 60 references to it, then entries that each refer to "g"
// up to about 88 KB of text: each would grow to 60 KB (over 0.5 GB together).
std::string Fan_Of_Fans_Text() {
  std::string text = "h=" + std::string(1000, 'x') + "\ng=";
  for (int i = 0; i < 60; ++i) text += "${h}";
  text += "\n";
  for (int i = 0; text.size() < 88000; ++i) text += "a" + std::to_string(i) + "=${g}\n";
  return text;
}

}  // namespace

// The bound holds for the whole expansion, not only for each value: a text may add and
// copy only a small multiple of itself.
TEST(KeyValueFile, ExpansionIsBoundedInTotal) {
  const std::string text = Fan_Of_Fans_Text();
  ASSERT_GE(text.size(), 88000u);
  {
    AssertRecorder asserts;
    KeyValueFileClass file;
    EXPECT_TRUE(Parse_Text(file, text));
    size_t total = 0;
    for (const auto& [hash, entry] : file.Get_Entries()) total += entry.first.size() + entry.second.size();
    EXPECT_LE(total, text.size() + Key_Value_Expansion_Added_Limit(text.size()));
    EXPECT_EQ(asserts.Count("expansion within its total bound"), 1u);
    // Where the expansion stopped, the references stay as written: each value is its
    // "${g}", or the part of "g" made so far (1,000 x per reference made, then "${h}"s).
    for (const auto& [hash, entry] : file.Get_Entries()) {
      if (entry.first[0] != 'a' || entry.second == "${g}") continue;
      const size_t made = entry.second.find_first_not_of('x');
      std::string rest = made == std::string::npos ? "" : entry.second.substr(made);
      EXPECT_EQ(made == std::string::npos ? entry.second.size() % 1000 : made % 1000, 0u) << entry.first;
      while (rest.rfind("${h}", 0) == 0) rest.erase(0, 4);
      EXPECT_EQ(rest, "") << entry.first;
    }
  }
#if !defined(KW_SYSTEM_ALLOCATOR)
  const double growth = peak_memory::Child_Peak_Growth([&] {
    AssertRecorder asserts;
    KeyValueFileClass file;
    if (!Parse_Text(file, text)) _exit(2);
  });
  ASSERT_GT(growth, 0);
  EXPECT_LT(growth, 16.0 * 1048576) << growth / 1048576 << " MiB";  // 1.86 GiB unbounded
#endif
}

// Just under the bound every reference is expanded; one entry more and the expansion is
// cut where the budget ends: the entries it reached are whole, the rest keep "${h}".
TEST(KeyValueFile, ExpansionBoundEdges) {
  size_t fits = 1;
  while (Fan_Fits(fits + 1)) ++fits;
  ASSERT_GT(fits, 100u);
  for (const size_t count : {fits, fits + 1}) {
    SCOPED_TRACE(count);
    AssertRecorder asserts;
    KeyValueFileClass file;
    ASSERT_TRUE(Parse_Text(file, Make_Fan(count).Text));
    size_t expanded = 0, kept = 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string value = Value_Of(file, "a" + std::to_string(i));
      if (value == std::string(1000, 'x')) ++expanded;
      else if (value == "${h}") ++kept;
    }
    EXPECT_EQ(expanded, fits);
    EXPECT_EQ(kept, count - fits);
    EXPECT_EQ(asserts.Count("expansion within its total bound"), count == fits ? 0u : 1u);
  }
}

namespace {

std::string Repeated(const std::string& part, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += part;
  return out;
}

// Many plain lines and a few lines that keep passes going: each pass replaces one
// reference of a value, so "g" takes 250 passes and "v", which takes in g's references
// too, about 500.
std::string Plain_Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + "=x\n";
  return text;
}

size_t Entry_Bytes(const std::string& text) {
  size_t bytes = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) bytes += line.size() - 1;  // less the "="
  return bytes;
}

}  // namespace

// The work of an expansion follows the values that change, not the passes times the
// whole file: lines that keep 250 or 500 passes going cost what they cost alone, and the
// 100,000 other lines what they cost without them.
TEST(KeyValueFile, LongRunsOfPassesCostTheirOwnValues) {
  struct RunCase {
    const char* Name;
    std::vector<std::string> Lines;
    std::vector<std::pair<std::string, std::string>> Values;
  };
  const RunCase cases[] = {
      {"e, v", {"e=", "v=" + Repeated("${e}", 250)}, {{"v", ""}}},
      {"e, g, v", {"e=", "g=" + Repeated("${e}", 250), "v=" + Repeated("${g}", 250)}, {{"g", ""}, {"v", ""}}},
      {"text around the references",
       {"e=1", "g=" + Repeated("${e}", 60), "v=" + Repeated("<${g}>", 40)},
       {{"g", std::string(60, '1')}, {"v", Repeated("<" + std::string(60, '1') + ">", 40)}}},
  };
  const std::string plain = Plain_Lines(100000);
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, plain));
  const size_t plain_work = file.Get_Expansion_Work();
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string lines;
    for (const std::string& line : c.Lines) lines += line + "\n";
    size_t work[2] = {};
    for (const bool with_plain : {false, true}) {
      const std::string text = (with_plain ? plain : "") + lines;
      AssertRecorder asserts;
      ASSERT_TRUE(Parse_Text(file, text));
      EXPECT_EQ(asserts.Count("expansion within its total bound"), 0u);
      for (const auto& [key, value] : c.Values) EXPECT_EQ(Value_Of(file, key), value) << key;
      work[with_plain] = file.Get_Expansion_Work();
    }
    EXPECT_EQ(Value_Of(file, "k99999"), "x");
    // A visit of every entry in each of 500 passes would be about 150 steps a byte.
    EXPECT_LE(work[true], work[false] + plain_work) << work[false] << " alone, " << plain_work << " plain";
    EXPECT_LE(work[true], 2 * Entry_Bytes(plain + lines));
  }
}

// The steps have a total too. An entry whose expansion would pass the maximum length is
// tried again in each pass (the value it names may still shrink): entries that reach a
// reference to a value of the maximum length while other lines keep 800 passes going are
// tried some 800 times each. The expansion is cut at its budget of steps, reported once,
// and the entries keep the references not yet replaced.
TEST(KeyValueFile, ExpansionStepsAreBoundedInTotal) {
  // "d7" is 65,536 bytes after 10 passes; each "r" entry reaches its "${d7}" after 11.
  std::string text = "d0=" + std::string(KEY_VALUE_MAX_EXPANDED_LENGTH >> 7, 'x') + "\n";
  for (int i = 1; i <= 7; ++i)
    text += "d" + std::to_string(i) + "=${d" + std::to_string(i - 1) + "}${d" + std::to_string(i - 1) + "}\n";
  text += "=\ng=" + Repeated("${}", 340) + "\nv=" + Repeated("${g}", 250) + "\nw=" + Repeated("${v}", 250) + "\n";
  for (int i = 0; i < 6000; ++i) text += "r" + std::to_string(i) + "=" + Repeated("${}", 11) + "${d7}x\n";
  const size_t limit = Key_Value_Expansion_Work_Limit(Entry_Bytes(text));
  AssertRecorder asserts;
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, text));
  EXPECT_EQ(asserts.Count("expansion within its total bound"), 1u);
  EXPECT_EQ(Value_Of(file, "d7").size(), KEY_VALUE_MAX_EXPANDED_LENGTH);
  EXPECT_EQ(Value_Of(file, "r0"), "${d7}x");
  EXPECT_NE(Value_Of(file, "w").find("${"), std::string::npos);
  // Cut by the steps, not by the bytes added or copied.
  EXPECT_LE(file.Get_Expansion_Work(), limit);
  EXPECT_GT(file.Get_Expansion_Work(), limit - 1000) << limit;
}

TEST(KeyValueFile, LongLinesStopParsing) {
  const std::string fits(1023 - 2, 'v');
  KeyValueFileClass file;
  EXPECT_TRUE(Parse_Text(file, "a=" + fits + "\nb=2\n"));
  EXPECT_EQ(Value_Of(file, "a"), fits);
  EXPECT_EQ(Value_Of(file, "b"), "2");

  // 1024 characters: false, what came before stays, nothing after, no expansion.
  const std::string too_long(1024 - 2, 'v');
  EXPECT_FALSE(Parse_Text(file, "x=1\ny=${x}\na=" + too_long + "\nb=2\n"));
  EXPECT_EQ(Value_Of(file, "x"), "1");
  EXPECT_EQ(Value_Of(file, "y"), "${x}");
  EXPECT_EQ(Value_Of(file, "a"), "<absent>");
  EXPECT_EQ(Value_Of(file, "b"), "<absent>");

  // A long comment is no excuse to drop the rest silently.
  EXPECT_FALSE(Parse_Text(file, "#" + std::string(2000, 'c') + "\nb=2\n"));
  EXPECT_EQ(Value_Of(file, "b"), "<absent>");
}

TEST(KeyValueFile, ParseReplacesEarlierEntries) {
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file, "old=1\n"));
  ASSERT_TRUE(Parse_Text(file, "new=2\n"));
  EXPECT_EQ(Value_Of(file, "old"), "<absent>");
  EXPECT_EQ(Value_Of(file, "new"), "2");
}

TEST(KeyValueFile, SaveSortsByKeyAndRoundTrips) {
  KeyValueFileClass file;
  ASSERT_TRUE(Parse_Text(file,
                         "zeta=last\nAlpha=upper\nalpha=lower\n\xC3\xA9t\xC3\xA9=8bit\n"
                         "mid = spaced value \n"));
  const std::string text = Saved(file);
  EXPECT_EQ(text,
            "Alpha=upper\nalpha=lower\nmid=spaced value\nzeta=last\n\xC3\xA9t\xC3\xA9=8bit\n");
  KeyValueFileClass again;
  ASSERT_TRUE(Parse_Text(again, text));
  EXPECT_EQ(Saved(again), text);
  EXPECT_EQ(again.Get_Entries(), file.Get_Entries());
}

// Save writes only what Parse reads back as it stands; anything else makes it false with
// nothing written. Each case is one entry, and then the same entry beside a good one.
TEST(KeyValueFile, SaveWritesOnlyWhatParseReadsBack) {
  const std::string line_1023(1023 - 2, 'v');  // with "k=": the longest line
  const struct Case {
    const char* what;
    std::string key;
    std::string value;
    bool reads_back;
  } cases[] = {
      {"line of 1023 characters", "k", line_1023, true},
      {"line of 1024 characters", "k", line_1023 + "v", false},
      {"key with '='", "a=b", "v", false},
      {"value with '='", "a", "b=c", true},
      {"key starting with '#'", "#a", "v", false},
      {"value starting with '#'", "a", "#v", true},
      {"key with a line feed", "a\nb", "v", false},
      {"value with a line feed", "a", "x\ny", false},
      {"value with a carriage return", "a", "x\ry", false},
      {"key with a carriage return inside", "a\rb", "v", true},
      {"value with a leading blank", "a", " v", false},
      {"value with a trailing tab", "a", "v\t", false},
      {"key with a trailing blank", "a ", "v", false},
      {"key with a leading tab", "\ta", "v", false},
      {"blanks inside", "a b", "c d", true},
      {"value with a NUL", "a", std::string("x\0y", 3), false},
      {"key with a NUL", std::string("a\0b", 3), "v", false},
      {"empty key and value", "", "", true},
      {"undefined reference", "r", "${nowhere}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool with_good : {false, true}) {
      KeyValueFileClass file;
      file.Add_Entry(c.key, c.value);
      if (with_good) file.Add_Entry("good", "1");
      EXPECT_EQ(KeyValueFileClass::Entry_Reads_Back(c.key, c.value), c.reads_back);
      std::ostringstream stream;
      EXPECT_EQ(file.Save(stream), c.reads_back);
      if (!c.reads_back) {
        EXPECT_EQ(stream.str(), "");
        continue;
      }
      KeyValueFileClass again;
      ASSERT_TRUE(Parse_Text(again, stream.str()));
      EXPECT_EQ(again.Get_Entries(), file.Get_Entries());
    }
  }
}

// The whole text Save writes is bounded by what a load reads: at the bound it round-trips,
// one entry more and Save writes nothing.
TEST(KeyValueFile, SaveWritesAtMostTheLargestTextALoadReads) {
  constexpr size_t LINE = KEY_VALUE_LINE_BUFFER;  // 1023 characters and the line feed
  static_assert(KEY_VALUE_MAX_FILE_BYTES % LINE == 0);
  KeyValueFileClass file;
  for (size_t i = 0; i < KEY_VALUE_MAX_FILE_BYTES / LINE; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%06zu", i);
    file.Add_Entry(key, std::string(LINE - 1 - 8, char('a' + i % 26)));
  }
  std::ostringstream stream;
  ASSERT_TRUE(file.Save(stream));
  ASSERT_EQ(stream.str().size(), KEY_VALUE_MAX_FILE_BYTES);
  KeyValueFileClass again;
  ASSERT_TRUE(Parse_Text(again, stream.str()));
  EXPECT_TRUE(again.Get_Entries() == file.Get_Entries());

  file.Add_Entry("z", "");  // three bytes more
  std::ostringstream past;
  EXPECT_FALSE(file.Save(past));
  EXPECT_EQ(past.str().size(), 0u);
}

TEST(KeyValueFile, SaveReportsStreamFailure) {
  KeyValueFileClass file;
  file.Add_Entry("a", "1");
  std::ostringstream stream;
  stream.setstate(std::ios::badbit);
  EXPECT_FALSE(file.Save(stream));
  KeyValueFileClass empty;
  std::ostringstream good;
  EXPECT_TRUE(empty.Save(good));
  EXPECT_EQ(good.str(), "");
}

TEST(KeyValueFile, EditingEntries) {
  KeyValueFileClass file;
  file.Add_Entry("k", "1");
  file.Add_Entry("k", "2");  // the earlier entry stays
  EXPECT_EQ(Value_Of(file, "k"), "1");

  KW_string value = "mine";
  EXPECT_FALSE(file.Get_Value("absent", value));
  EXPECT_EQ(value, "mine");
  EXPECT_FALSE(file.Get_Value("absent", value, "fallback"));
  EXPECT_EQ(value, "fallback");

  file.Add_Entry("ref", "${k}/${k}");
  file.Expand_Variables();
  EXPECT_EQ(Value_Of(file, "ref"), "1/1");

  file.Remove_Entry("k");
  file.Remove_Entry("never there");
  EXPECT_EQ(Value_Of(file, "k"), "<absent>");
  file.Reset();
  EXPECT_TRUE(file.Get_Entries().empty());
  EXPECT_EQ(file.Get_Last_Write_Time(), 0u);
  EXPECT_EQ(file.Get_Name_Hash(), 0u);
}

}  // namespace
