#include "KWCrash/DumpZip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "platform/Dialog.h"
#include "testing/TestFiles.h"

namespace {

std::vector<std::string> Boxes;
int Record_Box(const char* text, const char* caption, uint32_t) {
  Boxes.push_back(std::string(caption) + "|" + text);
  return IDOK;
}

int Run_Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct DumpZipFixture : ::testing::Test {
  CrashTestFolder Folder;
  DialogAnswerHook Previous = nullptr;
  void SetUp() override {
    Boxes.clear();
    Previous = Set_Dialog_Answer_Hook(&Record_Box);
    Set_Crash_Application_Name("Hearthgate");
    unsetenv(DUMP_ZIP_PASSWORD_SETTING);
  }
  void TearDown() override {
    Set_Dialog_Answer_Hook(Previous);
    Set_Crash_Application_Name(nullptr);
    unsetenv(DUMP_ZIP_PASSWORD_SETTING);
  }
};

TEST_F(DumpZipFixture, PacksTheDumpWithThePassword) {
  std::string bytes;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) bytes += char((i * 7) ^ (i >> 9));
  kw_test::Write_File_Text(Folder.File("crash.dmp"), bytes);
  ASSERT_TRUE(Zip_Dump_File(Folder.File("crash.dat").c_str()));
  EXPECT_TRUE(Boxes.empty());
  EXPECT_TRUE(std::filesystem::exists(Folder.File("crash.dmp")));
  const std::string out = Folder.File("out");
  std::filesystem::create_directory(out);
  EXPECT_EQ(Run_Quiet("unzip -P Wq7mLp2z -o " + Folder.File("crash.zip") + " -d " + out), 0);
  EXPECT_TRUE(kw_test::Read_File_Text(out + "/crash.dmp") == bytes);
  std::filesystem::remove(out + "/crash.dmp");
  EXPECT_NE(Run_Quiet("unzip -P wrong -o " + Folder.File("crash.zip") + " -d " + out), 0);
  EXPECT_FALSE(kw_test::Read_File_Text(out + "/crash.dmp") == bytes);
}

TEST_F(DumpZipFixture, PasswordIsASetting) {
  kw_test::Write_File_Text(Folder.File("a.dmp"), "dump bytes");
  setenv(DUMP_ZIP_PASSWORD_SETTING, "other-secret", 1);
  ASSERT_TRUE(Zip_Dump_File(Folder.File("a.dmp").c_str()));
  const std::string out = Folder.File("out");
  EXPECT_NE(Run_Quiet("unzip -P Wq7mLp2z -o " + Folder.File("a.zip") + " -d " + out), 0);
  EXPECT_EQ(Run_Quiet("unzip -P other-secret -o " + Folder.File("a.zip") + " -d " + out), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/a.dmp"), "dump bytes");
}

TEST_F(DumpZipFixture, FailuresAreShown) {
  EXPECT_FALSE(Zip_Dump_File(Folder.File("missing.dmp").c_str()));
  ASSERT_EQ(Boxes.size(), 1u);
  EXPECT_EQ(Boxes[0], Folder.File("missing.dmp") + "|Unable to open dump file");
  kw_test::Write_File_Text(Folder.File("b.dmp"), "x");
  std::filesystem::create_directory(Folder.File("b.zip"));  // the archive cannot be made
  EXPECT_FALSE(Zip_Dump_File(Folder.File("b.dmp").c_str()));
  ASSERT_EQ(Boxes.size(), 2u);
  EXPECT_EQ(Boxes[1], "Hearthgate|Unable to create zip file");
}

TEST_F(DumpZipFixture, ZipFilesExpandsPatternsAndNamesEntries) {
  setenv("KW_CRASH_TEST_FOLDER", Folder.Path.c_str(), 1);
  std::filesystem::create_directory(Folder.File("log"));
  kw_test::Write_File_Text(Folder.File("log/one.log"), "1");
  kw_test::Write_File_Text(Folder.File("log/two.log"), "22");
  kw_test::Write_File_Text(Folder.File("log/skip.txt"), "3");
  kw_test::Write_File_Text(Folder.File("top.txt"), "4");
  std::vector<std::string> added;
  ASSERT_TRUE(Zip_Files(Folder.File("r.zip"),
                        {"%KW_CRASH_TEST_FOLDER%\\log\\*.log", Folder.File("top.txt"),
                         Folder.File("absent.txt")},
                        Folder.Path, &added));
  unsetenv("KW_CRASH_TEST_FOLDER");
  EXPECT_EQ(added.size(), 3u);
  const std::string out = Folder.File("out");
  ASSERT_EQ(Run_Quiet("unzip -o " + Folder.File("r.zip") + " -d " + out), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/log/two.log"), "22");
  EXPECT_EQ(kw_test::Read_File_Text(out + "/top.txt"), "4");
  EXPECT_FALSE(std::filesystem::exists(out + "/log/skip.txt"));
}

TEST(DumpZip, ExpandsEnvironmentText) {
  setenv("KW_CRASH_X", "val", 1);
  EXPECT_EQ(Expand_Environment_Text("a%KW_CRASH_X%b"), "avalb");
  EXPECT_EQ(Expand_Environment_Text("%KW_CRASH_UNSET_Y%z"), "%KW_CRASH_UNSET_Y%z");
  EXPECT_EQ(Expand_Environment_Text("50%"), "50%");
  unsetenv("KW_CRASH_X");
}

}  // namespace
