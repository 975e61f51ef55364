#include "KWCrash/DumpZip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/KWCrash/helpers/ZipEntries.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Dialog.h"
#include "testing/HostileFileNames.h"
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

namespace {

// Only regular files go into a crash zip: a link to a file elsewhere and a FIFO among
// the log files are passed over, at once.
TEST_F(DumpZipFixture, ZipFilesTakesRegularFilesOnly) {
  const std::string elsewhere = Folder.File("../") + std::filesystem::path(Folder.Path).filename().string() + "-elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory(Folder.File("log"));
  kw_test::Write_File_Text(Folder.File("log/real.log"), "real");
  ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::SYMLINK, Folder.File("log/link.log"),
                                          elsewhere + "/secret.txt"));
  ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::FIFO, Folder.File("log/fifo.log"), ""));
  std::vector<std::string> added;
  bool zipped = false;
  EXPECT_TRUE(kw_test::Returns_Within(
      [&] { zipped = Zip_Files(Folder.File("r.zip"), {Folder.File("log") + "/*.log"}, Folder.Path, &added); },
      std::chrono::milliseconds(20000 * test_wait::SLOWDOWN), Folder.File("log/fifo.log")));
  ASSERT_TRUE(zipped);
  EXPECT_EQ(added, std::vector<std::string>{Folder.File("log/real.log")});
  const std::string out = Folder.File("out");
  ASSERT_EQ(Run_Quiet("unzip -o " + Folder.File("r.zip") + " -d " + out), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/log/real.log"), "real");
  EXPECT_FALSE(std::filesystem::exists(out + "/log/link.log"));
  EXPECT_FALSE(std::filesystem::exists(out + "/log/fifo.log"));
  std::error_code ignored;
  std::filesystem::remove_all(elsewhere, ignored);
}

// An entry is named after the path that reached its file, less the data or program
// folder, and is never absolute and never holds a ".." part or a '\' (an archive reader
// warns, drops the part, or writes outside the folder it unpacks in): whatever spelling
// reached the file, the archive unpacks cleanly. Names that never held such parts are
// named as they always were.
TEST_F(DumpZipFixture, ZipFilesEntryNamesNeitherClimbNorStartAtTheRoot) {
  namespace fs = std::filesystem;
  const std::string data_name = fs::path(Folder.Path).filename().string();
  const std::string beside = Folder.Path + "-beside";
  const std::string beside_name = data_name + "-beside";
  fs::create_directory(beside);
  kw_test::Write_File_Text(beside + "/y.txt", "BESIDE");
  fs::create_directory_symlink(beside, Folder.File("alias"));
  fs::create_directory(Folder.File("sub"));
  kw_test::Write_File_Text(Folder.File("sub/x.txt"), "SUB");
  // Found by a pattern: on this system '\' is part of the file's name.
  kw_test::Write_File_Text(Folder.File("a\\..\\..\\up.bs"), "BACKSLASH");
  KW_string program;
  ASSERT_TRUE(Get_Program_Folder(program));
  while (program.size() > 1 && program.back() == '/') program.pop_back();
  const std::string program_name = fs::path(program).filename().string();
  const std::string in_program = "kwcrash-entry-" + std::to_string(getpid()) + ".txt";
  kw_test::Write_File_Text(program + "/" + in_program, "PROGRAM");
  // The folder beside the data folder, as an entry names it: no leading '/'.
  const std::string beside_entry = beside.substr(beside.find_first_not_of('/'));
  const std::string data_parent_entry =
      fs::path(Folder.Path).parent_path().string().substr(1) + "/up.bs";
  struct Case {
    std::string Pattern;
    std::string Entry;
    std::string Text;
    bool From_Sub = false;  // the pattern read from the "sub" folder
  } cases[] = {
      {Folder.File("sub/x.txt"), "sub/x.txt", "SUB"},
      {Folder.Path + "/./sub//x.txt", "sub/x.txt", "SUB"},
      {Folder.Path + "\\sub\\x.txt", "sub/x.txt", "SUB"},
      {Folder.File("sub/../sub/x.txt"), "sub/x.txt", "SUB"},
      {Folder.File("../" + data_name + "/sub/x.txt"), "sub/x.txt", "SUB"},
      {Folder.File("sub/../../" + data_name + "/sub/x.txt"), "sub/x.txt", "SUB"},
      // Through a linked folder and back by "..": named as written, the ".." taken.
      {Folder.File("alias/../" + beside_name + "/y.txt"), beside_name + "/y.txt", "BESIDE"},
      {Folder.File("alias/y.txt"), "alias/y.txt", "BESIDE"},
      // Outside both folders.
      {beside + "/y.txt", beside_entry + "/y.txt", "BESIDE"},
      {beside + "/../" + beside_name + "/y.txt", beside_entry + "/y.txt", "BESIDE"},
      {"/../" + beside.substr(1) + "/y.txt", beside_entry + "/y.txt", "BESIDE"},
      // In the program folder.
      {program + "/" + in_program, in_program, "PROGRAM"},
      {program + "/../" + program_name + "/" + in_program, in_program, "PROGRAM"},
      // Relative names, read from the current folder.
      {"x.txt", "x.txt", "SUB", true},
      {"../sub/x.txt", "sub/x.txt", "SUB", true},
      {"./../../" + data_name + "/sub/x.txt", "sub/x.txt", "SUB", true},
      // A '\' in a file's own name is a separator to archive readers.
      {Folder.File("*.bs"), data_parent_entry, "BACKSLASH"},
  };
  const fs::path old = fs::current_path();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    const std::string zip = Folder.File("r" + std::to_string(index) + ".zip");
    const std::string out = Folder.File("out" + std::to_string(index++));
    if (c.From_Sub) fs::current_path(Folder.File("sub"));
    const bool zipped = Zip_Files(zip, {c.Pattern}, Folder.Path);
    fs::current_path(old);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(Zip_Entries(zip), std::vector<std::string>{c.Entry});
    EXPECT_EQ(Run_Quiet("unzip -o '" + zip + "' -d '" + out + "'"), 0);
    EXPECT_EQ(kw_test::Read_File_Text(out + "/" + c.Entry), c.Text);
  }
  fs::remove(program + "/" + in_program);
  std::error_code ignored;
  fs::remove_all(beside, ignored);
}

// A data folder given relative to the current folder, climbing by "..", still names
// the entries of the files under it from itself, as a path spelled the same way does.
TEST_F(DumpZipFixture, ZipFilesDropsARelativeDataFolderThatClimbs) {
  namespace fs = std::filesystem;
  fs::create_directory(Folder.File("data"));
  fs::create_directory(Folder.File("data/logs"));
  fs::create_directory(Folder.File("run"));
  kw_test::Write_File_Text(Folder.File("data/logs/x.log"), "LOG");
  const std::string run_name = "run";
  struct Case {
    std::string Data_Folder;
    std::string Pattern;
    std::string Entry;
  } cases[] = {
      {"../data", "../data/logs/x.log", "logs/x.log"},
      {"../data/", "./../data//logs/x.log", "logs/x.log"},
      {"..", "../data/logs/x.log", "data/logs/x.log"},
      {"../run/../data", "../data/logs/x.log", "logs/x.log"},
      // The folder climbs, the path is absolute.
      {"../data", Folder.File("data/logs/x.log"), "logs/x.log"},
  };
  const fs::path old = fs::current_path();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data_Folder + " | " + c.Pattern);
    const std::string zip = Folder.File("c" + std::to_string(index++) + ".zip");
    fs::current_path(Folder.File(run_name));
    const bool zipped = Zip_Files(zip, {c.Pattern}, c.Data_Folder);
    fs::current_path(old);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(Zip_Entries(zip), std::vector<std::string>{c.Entry});
  }
}

// Two files reached by different paths never share an entry name: a file outside both
// folders, named from the root without its '/', and a file under the data folder along
// the same parts.
TEST_F(DumpZipFixture, ZipFilesGivesDifferentFilesDifferentEntries) {
  namespace fs = std::filesystem;
  const std::string beside = Folder.Path + "-beside";
  fs::create_directory(beside);
  kw_test::Write_File_Text(beside + "/y.txt", "OUTSIDE");
  const std::string under = Folder.File(beside.substr(beside.find_first_not_of('/')));
  fs::create_directories(under);
  kw_test::Write_File_Text(under + "/y.txt", "UNDER");
  const std::string zip = Folder.File("both.zip");
  ASSERT_TRUE(Zip_Files(zip, {beside + "/y.txt", under + "/y.txt"}, Folder.Path));
  const std::vector<std::string> entries = Zip_Entries(zip);
  const std::string entry = beside.substr(beside.find_first_not_of('/')) + "/y";
  EXPECT_EQ(entries, (std::vector<std::string>{entry + ".txt", entry + "~2.txt"}));
  const std::string out = Folder.File("out");
  EXPECT_EQ(Run_Quiet("unzip -o '" + zip + "' -d '" + out + "'"), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/" + entry + ".txt"), "OUTSIDE");
  EXPECT_EQ(kw_test::Read_File_Text(out + "/" + entry + "~2.txt"), "UNDER");
  std::error_code ignored;
  fs::remove_all(beside, ignored);
}

// The archives themselves are not written through a link or into a FIFO, and a dump
// held by a FIFO is not waited on.
TEST_F(DumpZipFixture, ArchivesAndDumpsHeldElsewhereAreRefusedAtOnce) {
  const std::string elsewhere = Folder.File("../") + std::filesystem::path(Folder.Path).filename().string() + "-other";
  std::filesystem::create_directory(elsewhere);
  const auto limit = std::chrono::milliseconds(20000 * test_wait::SLOWDOWN);
  for (const kw_test::HostileKind kind : {kw_test::HostileKind::FIFO, kw_test::HostileKind::SYMLINK}) {
    SCOPED_TRACE(kw_test::Hostile_Kind_Name(kind));
    const std::string zip = Folder.File("held-" + std::to_string(int(kind)) + ".zip");
    const std::string target = elsewhere + "/target.zip";
    ASSERT_TRUE(kw_test::Make_Hostile_Entry(kind, zip, target));
    bool zipped = true;
    EXPECT_TRUE(kw_test::Returns_Within([&] { zipped = Zip_Files(zip, {}, Folder.Path); }, limit,
                                        kind == kw_test::HostileKind::FIFO ? zip : ""));
    EXPECT_FALSE(zipped);
    EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(kind, zip, target));
  }
  ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::FIFO, Folder.File("fifo.dmp"), ""));
  bool zipped = true;
  EXPECT_TRUE(kw_test::Returns_Within([&] { zipped = Zip_Dump_File(Folder.File("fifo.dmp").c_str()); }, limit,
                                      Folder.File("fifo.dmp")));
  EXPECT_FALSE(zipped);
  std::error_code ignored;
  std::filesystem::remove_all(elsewhere, ignored);
}

}  // namespace
