/*
 * Checks the wildcard compare through a table of pattern and text pairs, and the ignore list
 * through small files written for each test. The list tests write IGNORE.TXT, load it into a fresh
 * list, then ask about paths or look at the split patterns. Together they pin down how lines are
 * cut and split, which path parts must agree, and what a failed load prints and leaves behind.
 */
#include "KWFile/TrovefileIgnoreList.h"

#include <gtest/gtest.h>

#include <string>

#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

struct WildcardCase {
  const char* Pattern;
  const char* Text;
  bool Matches;
};

TEST(WildcardCompareTest, PatternTable) {
  // "*" accepts the empty text because a run may have no characters, while ".TMP" against "" fails
  // because pattern characters remain. Extension patterns rely on that second result when a path
  // has no extension.
  const WildcardCase cases[] = {
      {"A?C", "abc", true},         {"*.XML", "FILE.XML", true}, {"*", "", true},
      {"*", "ANYTHING", true},      {"*.xml", "file.XML", true}, {"ABC", "ABC", true},
      {"ABC", "AB", false},         {".TMP", "", false},         {"DATA\\SUB\\", "", false},
      {"*.XML", "FILE.TXT", false}, {"A?C", "ABD", false},       {"DATA\\", "DATA\\SUB\\", false},
      {"AB*", "AB", true},          {"", "", true},              {"", "X", false},
  };
  for (const WildcardCase& c : cases)
    EXPECT_EQ(Wildcard_Compare_No_Case(c.Pattern, c.Text) == 0, c.Matches)
        << c.Pattern << " / " << c.Text;
}

class IgnoreListTest : public file_test::ScratchFolderTest {};

TEST_F(IgnoreListTest, ExtensionAndFolderPatterns) {
  file_test::Write_File_Text("IGNORE.TXT", "*.TMP\r\nDATA\\*\r\n");
  TrovefileIgnoreListClass list;
  list.Load_Ignore_File("IGNORE.TXT");
  ASSERT_EQ(list.Get_Patterns().size(), 2u);
  EXPECT_FALSE(Is_Loose_File_Registered("IGNORE.TXT"));
  EXPECT_TRUE(list.Is_Ignored("X.TMP"));
  EXPECT_TRUE(list.Is_Ignored("OTHER\\DEEP\\X.tmp"));
  // README has an empty extension, which ".TMP" does not match.
  EXPECT_FALSE(list.Is_Ignored("README"));
  EXPECT_FALSE(list.Is_Ignored("X.TMPL"));
  EXPECT_TRUE(list.Is_Ignored("DATA\\X.XML"));
  EXPECT_TRUE(list.Is_Ignored("data/x.xml"));
  // "DATA\" is compared with the whole directory "DATA\SUB\", so a folder pattern does not reach
  // into sub-folders.
  EXPECT_FALSE(list.Is_Ignored("DATA\\SUB\\X.XML"));
  EXPECT_FALSE(list.Is_Ignored("X.XML"));
}

TEST_F(IgnoreListTest, FolderPatternSparesOtherFolders) {
  file_test::Write_File_Text("IGNORE.TXT", "DATA/SUB/*.TMP");
  TrovefileIgnoreListClass list;
  list.Load_Ignore_File("IGNORE.TXT");
  ASSERT_EQ(list.Get_Patterns().size(), 1u);
  // The stored directory keeps its closing separator.
  EXPECT_EQ(list.Get_Patterns()[0].DirPattern, "DATA\\SUB\\");
  EXPECT_TRUE(list.Is_Ignored("DATA\\SUB\\X.TMP"));
  EXPECT_FALSE(list.Is_Ignored("DATA\\X.TMP"));
  EXPECT_FALSE(list.Is_Ignored("X.TMP"));
}

TEST_F(IgnoreListTest, LinesOfOneCharacterAreSkippedAndLongLinesCut) {
  const std::string long_line = std::string(300, 'L');
  // The lone "X", the lone CR and the empty line add nothing, and the last line counts without a
  // line end, which leaves four patterns.
  file_test::Write_File_Text("IGNORE.TXT", "X\n\r\nY\r\n" + long_line + "\nAB\r\r\n\n*.BAK");
  TrovefileIgnoreListClass list;
  list.Load_Ignore_File("IGNORE.TXT");
  // "Y\r" counts two characters and becomes "Y"; "AB\r\r" keeps one CR.
  ASSERT_EQ(list.Get_Patterns().size(), 4u);
  EXPECT_EQ(list.Get_Patterns()[0].NamePattern, "Y");
  EXPECT_EQ(list.Get_Patterns()[1].NamePattern, std::string(260, 'L'));
  EXPECT_EQ(list.Get_Patterns()[2].NamePattern, "AB\r");
  EXPECT_EQ(list.Get_Patterns()[3].ExtPattern, ".BAK");
  EXPECT_TRUE(list.Is_Ignored("Y"));
  EXPECT_FALSE(list.Is_Ignored("X"));
}

TEST_F(IgnoreListTest, MissingFileWarnsAndKeepsTheList) {
  file_test::Write_File_Text("IGNORE.TXT", "*.TMP\n");
  TrovefileIgnoreListClass list;
  list.Set_Verbose(true);
  testing::internal::CaptureStdout();
  list.Load_Ignore_File("IGNORE.TXT");
  list.Load_Ignore_File("MISSING.TXT");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loaded ignore file IGNORE.TXT\n"
            "   ignoring: *.TMP\n"
            "Warning - Failed to load ignore file MISSING.TXT\n");
  // The pattern from the first load survives the failed second one.
  EXPECT_EQ(list.Get_Patterns().size(), 1u);
  EXPECT_FALSE(TrovefileIgnoreListClass().Is_Ignored("X.TMP"));
}

}  // namespace
