/*
 * Checks lookups against a small set that the fixture rebuilds for each test. The tests pass the
 * same two output pointers to successive calls, so a null result after a hit also shows that Find
 * clears what the previous call left.
 */
#include "KWCore/FilePatternSet.h"

#include <gtest/gtest.h>

namespace {

using PatternRecord = FilePatternSetClass::PatternRecord;
using FolderEntry = FilePatternSetClass::FolderEntry;

class FilePatternSetTest : public ::testing::Test {
 protected:
  // Each record gets its own word pair, so a test can tell from Word0 which one was found.
  void SetUp() override {
    ASSERT_TRUE(Set.Add_Pattern(1, "C:\\Game\\", "*.txt", 1, 10));
    ASSERT_TRUE(Set.Add_Pattern(1, "C:\\Game\\", "*.dds", 2, 20));
    ASSERT_TRUE(Set.Add_Pattern(1, "D:\\Tools\\", "*.exe", 3, 30));
    ASSERT_TRUE(Set.Add_Pattern(2, "C:\\Game\\", "*.log", 4, 40));
  }
  FilePatternSetClass Set{"test"};
  const PatternRecord* Pattern = nullptr;
  const FolderEntry* Folder = nullptr;
};

TEST_F(FilePatternSetTest, FolderKeyIsACaseInsensitivePrefix) {
  Set.Find("c:\\GAME\\sub\\deeper\\readme.TXT", Pattern, Folder, 1);
  ASSERT_NE(Folder, nullptr);
  ASSERT_NE(Pattern, nullptr);
  EXPECT_EQ(Pattern->Pattern, "*.txt");
  EXPECT_EQ(Pattern->Word0, 1u);
  EXPECT_EQ(Pattern->Word1, 10u);
  // Both kind 1 patterns for this folder share one entry; the kind 2 pattern is not counted.
  EXPECT_EQ(Folder->Patterns.size(), 2u);
}

TEST_F(FilePatternSetTest, FolderWithoutAMatchingPattern) {
  Set.Find("C:\\Game\\model.obj", Pattern, Folder, 1);
  EXPECT_NE(Folder, nullptr);
  EXPECT_EQ(Pattern, nullptr);
  // A folder shorter than every key matches none of them.
  Set.Find("C:\\readme.txt", Pattern, Folder, 1);
  EXPECT_EQ(Folder, nullptr);
  EXPECT_EQ(Pattern, nullptr);
}

TEST_F(FilePatternSetTest, KindsAreSeparateAndOthersFindNothing) {
  Set.Find("C:\\Game\\crash.log", Pattern, Folder, 2);
  ASSERT_NE(Pattern, nullptr);
  EXPECT_EQ(Pattern->Word0, 4u);
  Set.Find("C:\\Game\\crash.log", Pattern, Folder, 1);
  EXPECT_EQ(Pattern, nullptr);
  // Folder still points at the kind 1 entry here, so the first pass shows that a rejected kind
  // clears it too.
  for (int32_t kind : {0, 3, -1}) {
    Set.Find("C:\\Game\\readme.txt", Pattern, Folder, kind);
    EXPECT_EQ(Pattern, nullptr) << kind;
    EXPECT_EQ(Folder, nullptr) << kind;
  }
  EXPECT_FALSE(Set.Add_Pattern(3, "C:\\", "*", 0, 0));
}

TEST_F(FilePatternSetTest, PathWithoutFolderSearchesEveryEntry) {
  Set.Find("tool.exe", Pattern, Folder, 1);
  ASSERT_NE(Pattern, nullptr);
  EXPECT_EQ(Pattern->Word0, 3u);  // found in the second entry
  EXPECT_EQ(Folder, nullptr);
  Set.Find("picture.png", Pattern, Folder, 1);
  EXPECT_EQ(Pattern, nullptr);
}

TEST_F(FilePatternSetTest, OverlongPartsFindNothing) {
  // The folder alone would match C:\Game\, so a null Folder shows that the 300-character name
  // stops the lookup before any key is compared.
  Set.Find("C:\\Game\\" + KW_string(300, 'a') + ".txt", Pattern, Folder, 1);
  EXPECT_EQ(Pattern, nullptr);
  EXPECT_EQ(Folder, nullptr);
}

}  // namespace
