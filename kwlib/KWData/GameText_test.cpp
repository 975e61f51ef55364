#include "KWData/GameText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"
#include "KWCore/TextParameter.h"
#include "testing/LooseFileTestFolder.h"
#include "KWData/XMLReaders.h"
#include "KWFile/Language.h"
#include "testing/AssertRecorder.h"
#include "platform/Files.h"
#if !defined(KW_SYSTEM_ALLOCATOR)
#include "testing/PeakMemory.h"
#endif
#include "testing/TestDeadlines.h"

namespace {

struct TableText {
  std::string Id;
  std::u16string Text;
};

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

std::string UTF16LE(const std::u16string& text) {
  std::string out;
  for (char16_t u : text) {
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  }
  return out;
}

uint32_t Key(const std::string& id) {
  std::string upper = id;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return CRC_Memory(upper.data(), upper.size());
}

// A string table, byte for byte: records sorted by key (stable: records of one key keep
// their order), or in the order given.
std::string Table(std::vector<TableText> texts, bool sorted = true) {
  if (sorted)
    std::stable_sort(texts.begin(), texts.end(),
                     [](const TableText& a, const TableText& b) { return Key(a.Id) < Key(b.Id); });
  std::string out;
  Put32(out, uint32_t(texts.size()));
  for (const TableText& t : texts) {
    Put32(out, Key(t.Id));
    Put32(out, uint32_t(t.Text.size()));
    Put32(out, uint32_t(t.Id.size()));
  }
  for (const TableText& t : texts) out += UTF16LE(t.Text);
  for (const TableText& t : texts) out += t.Id;
  return out;
}

constexpr char BASE[] = "Data\\Text\\Master.dat";
constexpr char TABLE_LOC[] = "Data\\Text\\Master_EN-US.LOC";
constexpr char TABLE_DAT[] = "Data\\Text\\Master_EN-US.DAT";

class GameTextTest : public LooseFileTestFolder {
 protected:
  void Load(const std::vector<TableText>& texts) {
    Write(TABLE_LOC, Table(texts));
    ASSERT_TRUE(Text.System_Initialize(0, BASE));
  }
  GameTextClass Text;
};

TEST_F(GameTextTest, IdsAnyCaseNarrowAndWide) {
  Load({{"Menu_OK", u"OK!"}, {"Other", u"\U0001F600 smile"}});
  EXPECT_TRUE(Text.Is_Loaded());
  EXPECT_EQ(Text.Get_Language(), 0);
  EXPECT_EQ(Text.Get_Extension(), ".LOC");
  for (const char* id : {"menu_ok", "MENU_OK", "Menu_Ok"}) {
    KW_wstring out;
    EXPECT_TRUE(Text.Find_Text(id, out)) << id;
    EXPECT_EQ(out, u"OK!");
  }
  KW_wstring out;
  EXPECT_TRUE(Text.Find_Text(KW_wstring(u"mEnU_oK"), out));
  EXPECT_EQ(Text.Get_Text(KW_wstring(u"other")), u"\U0001F600 smile");
  EXPECT_EQ(Text.Get_Text(Key("OTHER")), u"\U0001F600 smile");
  EXPECT_EQ(Text.Get_Text_CStr("nope"), u"[MISSING]");
  EXPECT_FALSE(Text.Find_Text("nope", out));
  EXPECT_EQ(out, u"[MISSING]");
}

// Every id of a large table is found with its own text and no other id is; the
// index of a table loaded over another holds only the new table's keys.
TEST_F(GameTextTest, EveryIdOfALargeTableIsFoundAndNoOther) {
  std::vector<TableText> texts;
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    texts.push_back({"TEXT_" + n, u"text " + std::u16string(n.begin(), n.end())});
  }
  Load(texts);
  KW_wstring out;
  for (const TableText& t : texts) {
    ASSERT_TRUE(Text.Find_Text(t.Id.c_str(), out)) << t.Id;
    ASSERT_EQ(out, t.Text) << t.Id;
  }
  for (int i = 5000; i < 10000; ++i)
    ASSERT_FALSE(Text.Find_Text(("TEXT_" + std::to_string(i)).c_str(), out)) << i;

  Write(TABLE_LOC, Table({{"OTHER", u"other"}}));
  ASSERT_TRUE(Text.Load_Table(BASE, 0));
  EXPECT_FALSE(Text.Find_Text("TEXT_1", out));
  EXPECT_TRUE(Text.Find_Text("other", out));
  Text.Unload();
  EXPECT_FALSE(Text.Find_Text("other", out));
  EXPECT_EQ(out, u"[MISSING]");
}

// Records of one key: the first in the table is served, however many follow. Records
// out of key order (a table its writer did not sort): each is still found.
TEST_F(GameTextTest, RepeatedAndUnsortedKeys) {
  std::vector<TableText> repeated = {{"SAME", u"first"}};
  for (int i = 0; i < 20000; ++i) repeated.push_back({"same", u"later"});
  repeated.push_back({"ELSE", u"else"});
  Load(repeated);
  EXPECT_EQ(Text.Get_Text("same"), u"first");
  EXPECT_EQ(Text.Get_Text("else"), u"else");

  std::vector<TableText> texts;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    texts.push_back({"ID" + n, u"t" + std::u16string(n.begin(), n.end())});
  }
  std::sort(texts.begin(), texts.end(),
            [](const TableText& a, const TableText& b) { return Key(a.Id) > Key(b.Id); });
  Write(TABLE_LOC, Table(texts, false));
  ASSERT_TRUE(Text.Load_Table(BASE, 0));
  for (const TableText& t : texts) EXPECT_EQ(Text.Get_Text(KW_string(t.Id)), t.Text) << t.Id;
}

TEST_F(GameTextTest, RefusedTables) {
  const std::string good = Table({{"A", u"x"}, {"B", u"yy"}});
  std::string zero_count;
  Put32(zero_count, 0);
  std::string huge_count;
  Put32(huge_count, 0xFFFFFFFFu);
  huge_count += std::string(24, '\0');
  std::string huge_length = good;
  huge_length[8] = char(0xFF);  // the first record's TextLength
  huge_length[9] = char(0xFF);
  huge_length[10] = char(0xFF);
  huge_length[11] = char(0x7F);
  std::string long_id;
  {
    const std::string id(4096, 'I');
    Put32(long_id, 1);
    Put32(long_id, Key(id));
    Put32(long_id, 0);
    Put32(long_id, 4096);
    long_id += id;
  }
  const std::string cases[] = {good + "X", good.substr(0, good.size() - 1), zero_count,
                               huge_count, huge_length, long_id, "", "\x01\x00"};
  for (const std::string& bytes : cases) {
    Write(TABLE_LOC, bytes);
    GameTextClass text;
    EXPECT_FALSE(text.System_Initialize(0, BASE)) << bytes.size();
    EXPECT_FALSE(text.Is_Loaded());
    EXPECT_EQ(text.Get_Language(), -1);
    EXPECT_EQ(text.Get_Extension(), ".DAT");
  }
}

TEST_F(GameTextTest, LongTextIsCutAndAnIdBelowTheLimitIsKept) {
  const std::u16string long_text(5000, u'w');
  const std::string id(4095, 'i');
  Load({{"LONG", long_text}, {id, u"ok"}});
  EXPECT_EQ(Text.Get_Text("long"), std::u16string(4096, u'w'));
  EXPECT_EQ(Text.Get_Text(id), u"ok");
}

// A table of empty records: 12 bytes each in the file. The load holds each record's
// starts, flag and index slots, not two strings and an entry of its own (9 times the
// file before).
TEST_F(GameTextTest, EmptyRecordsCostAFewTimesTheirBytes) {
  constexpr uint32_t COUNT = 1000000;
  std::string table;
  Put32(table, COUNT);
  for (uint32_t i = 0; i < COUNT; ++i) {
    Put32(table, i);
    Put32(table, 0);
    Put32(table, 0);
  }
  Write(TABLE_LOC, table);
  ASSERT_TRUE(Text.Load_Table(BASE, 0));
  EXPECT_EQ(Text.Get_Count(), COUNT);
#if !defined(KW_SYSTEM_ALLOCATOR)
  const double growth = peak_memory::Child_Peak_Growth([&] {
    GameTextClass text;
    if (!text.Load_Table(BASE, 0)) _exit(2);
  });
  ASSERT_GT(growth, 0);
  EXPECT_LT(growth, 5.0 * double(table.size())) << growth / double(table.size()) << " times the file";
#endif
}

// A table past the bound is refused before it is read; one at the bound loads. Both
// are sparse: one text of zeros (cut to TEXT_LIMIT units) and a two-byte id.
TEST_F(GameTextTest, TablesPastTheBoundAreRefused) {
  for (const uint64_t size : {GAME_TEXT_MAX_TABLE_FILE_BYTES, GAME_TEXT_MAX_TABLE_FILE_BYTES + 2}) {
    SCOPED_TRACE(size);
    std::string head;
    Put32(head, 1);
    Put32(head, Key("ZZ"));
    Put32(head, uint32_t((size - 4 - 12 - 2) / 2));
    Put32(head, 2);
    Write(TABLE_LOC, head);
    {
      std::ofstream file(Disk_Path(TABLE_LOC), std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(std::streamoff(size - 2));
      file << "ZZ";
    }
    ASSERT_EQ(std::filesystem::file_size(Disk_Path(TABLE_LOC)), size);
    GameTextClass text;
    const bool fits = size <= GAME_TEXT_MAX_TABLE_FILE_BYTES;
    ASSERT_EQ(text.Load_Table(BASE, 0), fits);
    if (fits) {
      KW_wstring out;
      text.Get_Text_At(0, out);
      EXPECT_TRUE(out == std::u16string(GameTextClass::TEXT_LIMIT, u'\0'));
      continue;
    }
#if !defined(KW_SYSTEM_ALLOCATOR)
    const double growth = peak_memory::Child_Peak_Growth([&] {
      GameTextClass refused;
      if (refused.Load_Table(BASE, 0)) _exit(2);
    });
    ASSERT_GE(growth, 0);
    // A refusal costs about 1 MiB (the child's first touches of code and allocator); a
    // table read before the refusal costs its 64 MiB.
    EXPECT_LT(growth, 8.0 * 1048576) << growth / 1048576 << " MiB";
#endif
  }
}

TEST_F(GameTextTest, BadPathsAndLanguagesFail) {
  Write(TABLE_LOC, Table({{"A", u"x"}}));
  GameTextClass text;
  EXPECT_FALSE(text.System_Initialize(18, BASE));
  EXPECT_FALSE(text.System_Initialize(-1, BASE));
  EXPECT_FALSE(text.System_Initialize(0, nullptr));
  std::string long_base(300, 'd');
  long_base += "\\Master.dat";
  EXPECT_FALSE(text.System_Initialize(0, long_base.c_str()));
  EXPECT_FALSE(text.Has_Localized_File(BASE, 18, false));
  EXPECT_TRUE(GameTextClass().Has_Localized_File(BASE, 0, true));
}

TEST_F(GameTextTest, FallbackToDatIsSeenByTheMasterTextProbe) {
  Write("Data\\Text\\MasterTextFile_EN-US.DAT", Table({{"HELLO", u"Hi"}}));
  EXPECT_EQ(Get_Master_Text_File_Name(0), ".\\Data\\Text\\MasterTextFile_EN-US.LOC");
  ASSERT_TRUE(TheGameText.System_Initialize(0, "Data\\Text\\MasterTextFile.dat"));
  EXPECT_EQ(TheGameText.Get_Extension(), ".DAT");
  EXPECT_EQ(Get_Master_Text_File_Name(0), ".\\Data\\Text\\MasterTextFile_EN-US.DAT");
  EXPECT_EQ(TheGameText.Get_Text("hello"), u"Hi");
  TheGameText.Unload();
  EXPECT_EQ(Get_Master_Text_File_Name(0), ".\\Data\\Text\\MasterTextFile_EN-US.LOC");
}

TEST_F(GameTextTest, TextParametersLookUpTheirIdsInTheGameText) {
  Write(TABLE_LOC, Table({{"UNIT_NAME", u"Knight"}, {"TEMPLATE", u"The ##0 and ##{who}"}}));
  TextParameterClass parameter("unit_name", "");
  KW_wstring out;
  ASSERT_TRUE(parameter.Append_To_Text(out));
  EXPECT_EQ(out, u"unit_name");  // not loaded yet
  ASSERT_TRUE(TheGameText.System_Initialize(0, BASE));
  ASSERT_TRUE(parameter.Append_To_Text(out));
  EXPECT_EQ(out, u"Knight");
  KW_wstring formatted;
  EXPECT_TRUE(Format_Text_With_Parameters(
      "template", 0, 0, false,
      {TextParameterClass("UNIT_NAME", ""), TextParameterClass(KW_wstring(u"Bob"), "who")},
      formatted));
  EXPECT_EQ(formatted, u"The Knight and Bob");

  std::vector<KW_wstring> texts{u"stale", u"stale", u"stale"};
  Text_IDs_To_Texts({"unit_name", "nope"}, texts);
  EXPECT_EQ(texts, (std::vector<KW_wstring>{u"Knight", u"[MISSING]"}));
  Text_Names_To_Texts({NameRefClass("UNIT_NAME"), NameRefClass(), NameRefClass(u"UNIT_NAME")}, texts);
  EXPECT_EQ(texts, (std::vector<KW_wstring>{u"Knight", u"", u"[MISSING]"}));
  TheGameText.Unload();
}

TEST_F(GameTextTest, BeforeLoading) {
  EXPECT_EQ(Text.Get_Text("X"), u"[MISSING]");
  KW_wstring out;
  Text.Format_Text(out, KW_string("Some_Id"), std::vector<KW_wstring>{u"a"}, false);
  EXPECT_EQ(out, u"Some_Id");
  Text.Format_Text(out, KW_wstring(u"Wide_Id"), std::vector<const KW_wstring*>{}, false);
  EXPECT_EQ(out, u"Wide_Id");
  AssertRecorder asserts;
  out = u"kept";
  Text.Get_Text_At(0, out);
  EXPECT_EQ(out, u"kept");
  EXPECT_EQ(asserts.Count(), 1u);
}

TEST_F(GameTextTest, FormatTextFillsNumberedPlaceholders) {
  Load({{"SCORE", u"Score: ##0 of ##1"},
        {"ELEVEN", u"##0 ##1 ##2 ##3 ##4 ##5 ##6 ##7 ##8 ##9 ##10"},
        {"PARAM_ID", u"looked up"}});
  KW_wstring out;
  Text.Format_Text(out, KW_string("score"), std::vector<KW_wstring>{u"5", u"10"}, false);
  EXPECT_EQ(out, u"Score: 5 of 10");
  std::vector<KW_wstring> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(u"p" + std::u16string(1, char16_t(u'a' + i)));
  Text.Format_Text(out, KW_wstring(u"eleven"), eleven, false);
  EXPECT_EQ(out, u"pa pb pc pd pe pf pg ph pi pj pk");
  // A null pointer ends the list.
  const KW_wstring five = u"5";
  Text.Format_Text(out, KW_string("SCORE"), std::vector<const KW_wstring*>{&five, nullptr, &five}, false);
  EXPECT_EQ(out, u"Score: 5 of ##1");
  // Parameters that are text ids are looked up in TheGameText.
  Write("Data\\Global_EN-US.LOC", Table({{"PARAM_ID", u"global"}}));
  ASSERT_TRUE(TheGameText.System_Initialize(0, "Data\\Global.x"));
  Text.Format_Text(out, KW_string("SCORE"), std::vector<KW_wstring>{u"param_id", u"7"}, true);
  EXPECT_EQ(out, u"Score: global of 7");
  Text.Format_Text(out, KW_string("SCORE"), std::vector<KW_wstring>{u"param_id", u"7"}, false);
  EXPECT_EQ(out, u"Score: param_id of 7");
  TheGameText.Unload();
}

namespace {

std::u16string Repeated(const std::u16string& part, size_t count) {
  std::u16string out;
  for (size_t i = 0; i < count; ++i) out += part;
  return out;
}

}  // namespace

// A parameter that holds the next placeholder is filled by the next parameter, in the
// text as the earlier ones left it, whether it was looked up or given: 1,365 of them
// and 4,095 units each would make 5.6 million units, and a third parameter 7.6 billion.
// A parameter that would pass the cap is not put in; under the cap every result is the
// one of that order.
TEST_F(GameTextTest, FormatTextResultsAreCapped) {
  const std::u16string p0 = Repeated(u"##1", 1365);
  const std::u16string p1 = Repeated(u"##2", 1365);
  const std::u16string p2(4095, u'x');
  const size_t cap = NUMBERED_TOKEN_MAX_RESULT_LENGTH;
  // 16 placeholders of 4,096 units each make exactly the cap.
  const std::u16string at_cap_text = Repeated(u"##1", 16);
  const std::u16string at_cap_fill(cap / 16, u'f');
  std::vector<TableText> texts = {{"MSG", u"##0"},        {"MSG_PLUS", u"+##0"},  {"P0", p0},
                                  {"P1", p1},             {"P2", p2},             {"NEST0", u"##1##1"},
                                  {"NEST1", u"<##2>"},    {"NEST2", u"x"},        {"CAP0", at_cap_text},
                                  {"CAP1", at_cap_fill}};
  Write("Data\\Global_EN-US.LOC", Table(texts));
  ASSERT_TRUE(TheGameText.System_Initialize(0, "Data\\Global.x"));
  struct FormatCase {
    const char* Name;
    const char* Id;
    std::vector<std::u16string> Ids;  // the parameters, looked up
    std::u16string Expected;
  };
  const FormatCase cases[] = {
      {"one parameter", "MSG", {u"P0"}, p0},
      {"two parameters: the second would pass the cap", "MSG", {u"P0", u"P1"}, p0},
      {"three parameters", "MSG", {u"P0", u"P1", u"P2"}, p0},
      {"nested under the cap", "MSG", {u"NEST0", u"NEST1", u"NEST2"}, u"<x><x>"},
      {"exactly the cap", "MSG", {u"CAP0", u"CAP1"}, Repeated(at_cap_fill, 16)},
      {"one unit past the cap", "MSG_PLUS", {u"CAP0", u"CAP1"}, u"+" + at_cap_text},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const bool look_up : {true, false}) {
      SCOPED_TRACE(look_up ? "looked up" : "given");
      // Given: the texts the ids name, placeholders and all, passed by the caller.
      std::vector<KW_wstring> parameters;
      for (const std::u16string& id : c.Ids)
        parameters.push_back(look_up ? id : TheGameText.Get_Text(KW_wstring(id)));
      KW_wstring out;
      TheGameText.Format_Text(out, KW_string(c.Id), parameters, look_up);
      EXPECT_LE(out.size(), cap);
      EXPECT_TRUE(out == c.Expected) << out.size() << " units, expected " << c.Expected.size();
    }
  }
  TheGameText.Unload();
}

// The placeholders are filled in one pass each, built once. The second parameter puts
// 16 placeholders in place of each of the first's; the third fills them: 16 times as
// many costs about 16 times as much, where moving the rest of the text at each one
// would cost 256 times as much.
TEST_F(GameTextTest, FormatTextTimeFollowsTheResult) {
  Load({{"MSG", u"##0"}, {"FEW", Repeated(u"##1", 85)}, {"MANY", Repeated(u"##1", 1360)}});
  const KW_wstring sixteen = Repeated(u"##2", 16);
  auto format = [&](const char* first) {
    KW_wstring out;
    Text.Format_Text(out, KW_string("MSG"), std::vector<KW_wstring>{Text.Get_Text(first), sixteen, u"y"},
                     false);
    return out.size();
  };
  ASSERT_EQ(format("FEW"), 85u * 16);
  ASSERT_EQ(format("MANY"), 16 * format("FEW"));
  auto fastest = [](const std::function<void()>& work) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
      timespec start{};
      timespec end{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      work();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      best = std::min(best, double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9);
    }
    return best;
  };
  size_t sink = 0;
  const double few = fastest([&] { sink += format("FEW"); });
  const double many = fastest([&] { sink += format("MANY"); });
  EXPECT_LT(many, 48 * few) << many << " s against " << few << " s";
}

class AppendFormatter : public GameTextFormatterClass {
 public:
  void Post_Format(KW_wstring& text) override { text += u"!"; }
  void Post_Format_With(int32_t a, int32_t b, KW_wstring& text) override {
    text += u"<" + std::u16string(1, char16_t(u'0' + a)) + std::u16string(1, char16_t(u'0' + b)) + u">";
  }
};

TEST_F(GameTextTest, SwitchesSubstitutionsAndFormatter) {
  Load({{"NAME", u"Hello ##PLAYER"}, {"PLAIN", u"No ##x but ##PLAYER"}, {"T", u"[TBL]"}, {"Q", u"##PLAYER?"}});
  Text.Add_Substitution(u"##PLAYER", u"Ann");
  Text.Add_Substitution(u"NOTOKEN", u"ignored");
  EXPECT_EQ(Text.Get_Text("name"), u"Hello Ann");
  EXPECT_EQ(Text.Get_Text("t"), u"[TBL]");
  Text.Set_Show_Ids_For_Placeholder(true);
  EXPECT_EQ(Text.Get_Text("t"), u"T");
  Text.Set_Show_Ids(true);
  EXPECT_EQ(Text.Get_Text("name"), u"NAME");
  Text.Set_Show_Ids(false);
  Text.Remove_Substitution(u"##PLAYER");
  EXPECT_EQ(Text.Get_Text("name"), u"Hello ##PLAYER");
  Text.Add_Substitution(u"##PLAYER", u"Bo");
  Text.Set_Formatter(new AppendFormatter);
  EXPECT_EQ(Text.Get_Text("q"), u"Bo?!");
  EXPECT_EQ(Text.Get_Text("missing"), u"[MISSING]!");
  KW_wstring out;
  EXPECT_TRUE(Text.Find_Text(KW_string("q"), out, 1, 2, true));
  EXPECT_EQ(out, u"Bo?<12>");
  Text.Unload();  // releases the formatter; substitutions stay
  Load({{"Q", u"##PLAYER?"}});
  EXPECT_EQ(Text.Get_Text("q"), u"Bo?");
}

TEST_F(GameTextTest, ALargerTableLoadedOverAnotherAppliesItsSubstitutions) {
  Load({{"ONLY", u"one"}});
  std::vector<TableText> texts;
  for (int i = 0; i < 64; ++i) texts.push_back({"TEXT" + std::to_string(i), u"plain"});
  // The text whose record sorts last sits at the last position of the new table.
  auto last = std::max_element(texts.begin(), texts.end(),
                               [](const TableText& a, const TableText& b) { return Key(a.Id) < Key(b.Id); });
  last->Text = u"Hi ##PLAYER";
  Write(TABLE_LOC, Table(texts));
  ASSERT_TRUE(Text.Load_Table(BASE, 0));
  Text.Add_Substitution(u"##PLAYER", u"Ann");
  EXPECT_EQ(Text.Get_Text(KW_string(last->Id)), u"Hi Ann");
  const std::string other = last->Id == "TEXT0" ? "TEXT1" : "TEXT0";
  EXPECT_EQ(Text.Get_Text(KW_string(other)), u"plain");
}

TEST_F(GameTextTest, TranslationRequestWithoutServiceKeepsTheText) {
  Load({{"A", u"text"}});
  Text.Set_Translation_Language("de");
  EXPECT_EQ(Text.Get_Text("a"), u"text");
  Text.Set_Translation_Language("en");
  EXPECT_EQ(Text.Get_Text("a"), u"text");
}

TEST_F(GameTextTest, OverrideFiles) {
  Load({{"TEXT_HELLO", u"Table ##PLAYER"}, {"PLAIN", u"plain"}});
  Text.Add_Substitution(u"##PLAYER", u"Ann");
  const std::string crlf = UTF16LE(
      u"\"TEXT_HELLO\",\"Over ##PLAYER\\nline\"\r\n"
      u"\"TEXT_HELLO\",\"second wins not\"\r\n"
      u"\"TEXT_Hello\",\"mixed\"\r\n"
      u"\"TEXT_NEW\" , \"new\"\r\n"
      u"\"PLAIN\",\"no mark\"\r\n"
      u"\"text_low\",\"lower mark\"\r\n"
      u"\"TEXT_EMPTY\",\"\"\r\n"
      u"\"TEXT_CUT\",\"no closing\r\n");
  Write("over_crlf.txt", crlf);
  ASSERT_TRUE(Text.Load_Override_File("over_crlf.txt", true));
  EXPECT_EQ(Text.Get_Override_Count(), 3u);  // TEXT_HELLO, TEXT_Hello, TEXT_NEW
  EXPECT_EQ(Text.Get_Text("text_hello"), u"Over Ann\nline");
  EXPECT_EQ(Text.Get_Text("plain"), u"plain");
  // Served as written, without substitutions: the table has no TEXT_NEW.
  EXPECT_EQ(Text.Get_Text("TEXT_NEW"), u"new");
  // Keyed as written: 'TEXT_Hello' is looked up upper-cased and finds the other record.
  EXPECT_EQ(Text.Get_Text("TEXT_Hello"), u"Over Ann\nline");

  // LF-only lines, a last line without a line end, and a leading byte-order mark that
  // stays part of the first line.
  const std::string lf = UTF16LE(u"\uFEFF\"TEXT_A\",\"a\"\n\"TEXT_B\",\"b\"");
  Write("over_lf.txt", lf);
  ASSERT_TRUE(Text.Load_Override_File("over_lf.txt", true));
  EXPECT_EQ(Text.Get_Override_Count(), 2u);
  EXPECT_EQ(Text.Get_Text("TEXT_A"), u"a");
  EXPECT_EQ(Text.Get_Text("TEXT_B"), u"b");

  EXPECT_FALSE(Text.Load_Override_File("missing.txt", false));
  EXPECT_FALSE(Text.Load_Override_File(nullptr, true));
  EXPECT_EQ(Text.Get_Override_Count(), 0u);
  // A cut file: half a unit at the end.
  Write("over_cut.txt", lf.substr(0, lf.size() - 1));
  EXPECT_TRUE(Text.Load_Override_File("over_cut.txt", true));
  EXPECT_EQ(Text.Get_Override_Count(), 1u);
}

// Fails every platform read after the first of a load.
std::atomic<int> g_reads_before_fault{0};
bool Fail_After_First_Read(FileHandle, uint32_t) { return g_reads_before_fault.fetch_sub(1) <= 0; }

TEST_F(GameTextTest, OverrideFileWithAReadErrorPartWayAddsNothing) {
  Load({{"TEXT_KEPT", u"table"}});
  Write("before.txt", UTF16LE(u"\"TEXT_KEPT\",\"kept\"\r\n"));
  ASSERT_TRUE(Text.Load_Override_File("before.txt", true));
  // Records in the first 64 KiB block and after it.
  std::u16string lines;
  for (int i = 0; lines.size() < 100000; ++i)
    lines += u"\"TEXT_" + std::u16string(1, char16_t(u'A' + i % 26)) + u"\",\"x\"\r\n";
  const std::string bytes = UTF16LE(lines);
  ASSERT_GT(bytes.size(), 65536u * 2);
  Write("big.txt", bytes);
  ASSERT_TRUE(Text.Load_Override_File("big.txt", false));  // reads whole without the fault
  ASSERT_EQ(Text.Get_Override_Count(), 27u);

  ASSERT_TRUE(Text.Load_Override_File("before.txt", true));
  g_reads_before_fault = 1;
  const ReadFileFaultHook previous = Set_Read_File_Fault_Hook(&Fail_After_First_Read);
  const bool loaded = Text.Load_Override_File("big.txt", false);
  Set_Read_File_Fault_Hook(previous);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(Text.Get_Override_Count(), 1u);
  EXPECT_EQ(Text.Get_Text("TEXT_KEPT"), u"kept");
}

// The path of the file the next platform read should grow past the override bound.
std::string g_grow_path;
bool Grow_On_First_Read(FileHandle, uint32_t) {
  if (!g_grow_path.empty()) {
    std::ofstream(g_grow_path, std::ios::binary | std::ios::app) << std::string(GAME_TEXT_MAX_OVERRIDE_FILE_BYTES, 'g');
    g_grow_path.clear();
  }
  return false;
}

// Anything but a regular file of at most the bound is refused whole, at once and
// without reading it into memory; the overrides already loaded stay as they were.
TEST_F(GameTextTest, OverrideFilesAreRegularAndBounded) {
  Load({{"TEXT_KEPT", u"table"}});
  Write("before.txt", UTF16LE(u"\"TEXT_KEPT\",\"kept\"\r\n"));
  ASSERT_TRUE(Text.Load_Override_File("before.txt", true));

  // Exactly the bound: one record, then blanks.
  std::string at_bound = UTF16LE(u"\"TEXT_BIG\",\"big\"\r\n");
  at_bound.resize(GAME_TEXT_MAX_OVERRIDE_FILE_BYTES, ' ');
  Write("at_bound.txt", at_bound);
  Write("past_bound.txt", at_bound + " ");
  Write("growing.txt", at_bound.substr(0, 200000));
  ASSERT_EQ(symlink("/dev/zero", Disk_Path("zero.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(Disk_Path("fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_directory(Disk_Path("folder.txt"));

  for (const char* name : {"zero.txt", "past_bound.txt", "fifo.txt", "folder.txt"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Text.Load_Override_File(name, false)) << name;
    // Refused at once: a generous bound, far below reading /dev/zero to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5) * test_wait::SLOWDOWN) << name;
    EXPECT_EQ(Text.Get_Override_Count(), 1u) << name;
    EXPECT_EQ(Text.Get_Text("TEXT_KEPT"), u"kept") << name;
  }

  // A file that grows past the bound after it was opened.
  g_grow_path = Disk_Path("growing.txt").string();
  const ReadFileFaultHook previous = Set_Read_File_Fault_Hook(&Grow_On_First_Read);
  const bool grown = Text.Load_Override_File("growing.txt", false);
  Set_Read_File_Fault_Hook(previous);
  EXPECT_TRUE(g_grow_path.empty()) << "the hook ran";
  EXPECT_FALSE(grown);
  EXPECT_EQ(Text.Get_Override_Count(), 1u);

  ASSERT_TRUE(Text.Load_Override_File("at_bound.txt", false));
  EXPECT_EQ(Text.Get_Override_Count(), 2u);
  EXPECT_EQ(Text.Get_Text("TEXT_BIG"), u"big");

#if !defined(KW_SYSTEM_ALLOCATOR)
  // Refused before anything is read: memory does not grow towards the bound.
  const double growth = peak_memory::Child_Peak_Growth([&] {
    if (Text.Load_Override_File("zero.txt", false)) _exit(2);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, double(GAME_TEXT_MAX_OVERRIDE_FILE_BYTES)) << growth / 1048576 << " MiB";
#endif
}

}  // namespace
