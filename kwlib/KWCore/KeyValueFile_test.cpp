#include "KWCore/KeyValueFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/CRC.h"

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
