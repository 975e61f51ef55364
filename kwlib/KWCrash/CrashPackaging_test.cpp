// Packaging a crash report from what the service's reply names: each file once, never
// the archive itself, never an excluded file, within the report's totals; an archive
// that could not be written whole is never taken for a packed report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KWCrash/CrashReportFiles.h"
#include "KWCrash/CrashUpload.h"
#include "KWCrash/DumpZip.h"
#include "KWDebug/DebugOutput.h"
#include "KWCore/OSHelpers.h"
#include "testing/HttpTestPeer.h"
#include "testing/KWCrash/helpers/CrashDiskRoom.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/KWCrash/helpers/ZipEntries.h"
#include "testing/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// Bytes deflate cannot shrink.
std::string Random_Bytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed | 1;
  for (char& c : bytes) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = char(state);
  }
  return bytes;
}

// How many entries have `name` as their last path part (an entry name keeps the folders
// of the name that reached the file, less its "." and ".." parts).
size_t Entries_Named(const std::vector<std::string>& entries, const std::string& name) {
  return size_t(std::count_if(entries.begin(), entries.end(), [&name](const std::string& entry) {
    const size_t slash = entry.find_last_of('/');
    return (slash == std::string::npos ? entry : entry.substr(slash + 1)) == name;
  }));
}

bool Zip_Tests_Whole(const std::string& zip) {
  return std::system(("unzip -tqq '" + zip + "' >/dev/null 2>&1").c_str()) == 0;
}

// Files of this process limited to `limit` bytes, with SIGXFSZ ignored (a write past the
// limit fails with EFBIG) until the end of the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    Previous_Handler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &Previous);
    rlimit next = Previous;
    next.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &next);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &Previous);
    signal(SIGXFSZ, Previous_Handler);
  }

 private:
  rlimit Previous{};
  sighandler_t Previous_Handler = SIG_DFL;
};

CrashReportInfoStruct Report_In(const std::string& data, uint32_t pid) {
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = pid;
  info.Dump_Path = data + "/Rudado_T" + std::to_string(pid) + ".dmp";
  return info;
}

// The reply parsed as the reporter does, for a report of the data folder.
std::vector<std::string> Reply_Files(const std::string& reply, const std::string& data,
                                     const CrashReportInfoStruct& info) {
  KW_string program;
  Get_Program_Folder(program);
  while (program.size() > 1 && program.back() == '/') program.pop_back();
  CrashReplyStruct parsed;
  Parse_Reply(reply, Get_Crash_Attached_Files(), Get_Crash_Excluded_Files(), info.Dump_Path,
              program, Get_Crash_Allowed_Folders(program, data), parsed);
  return parsed.Files;
}

std::string Base_Name(const CrashReportInfoStruct& info) {
  return Make_Crash_Report_Name(info.Program_Name, info.Crash_Time, info.Process_Id);
}

// A crashed child's report in a data folder of its own, as the launcher leaves it: the
// dump and the child's exception report ("REPORT") written, the dump the one file listed.
struct ChildReport {
  ChildReport(uint32_t pid, const std::string& dump_bytes) : Info(Report_In(Folder.Path, pid)) {
    kw_test::Write_File_Text(Info.Dump_Path, dump_bytes);
    kw_test::Write_File_Text(Folder.File("_Except_" + std::to_string(pid) + ".txt"), "REPORT");
  }
  // Packs the listed files; the status lines said are kept in Said.
  bool Package() {
    return Package_Crash_Report(Info, Files, false, Folder.Path,
                                [this](const KW_string& text) { Said.push_back(text); });
  }

  CrashTestFolder Folder;
  CrashReportInfoStruct Info;
  std::vector<std::string> Files{Info.Dump_Path};
  std::vector<std::string> Said;
};

// However the reply spells the data folder's archives, the archive being written is not
// one of its own entries: packaging ends with a small whole zip holding the dump once.
TEST(CrashPackaging, TheArchiveIsNeverOneOfItsEntries) {
  CrashTestFolder home;
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  setenv("HOME", home.Path.c_str(), 1);
  const std::string data = home.Path + "/.local/share/Kettlewick/TarrowHosts";
  fs::create_directories(data);
  const CrashReportInfoStruct model = Report_In(data, 41);
  const std::string dump_bytes = Random_Bytes(1 << 20, 41);
  const std::string own_name = data + "/" + Base_Name(model) + ".zip";
  const std::vector<std::string> spellings = {
      "%HOME%/.local/share/Kettlewick/TarrowHosts/*.zip", own_name, data + "/./*.zip",
      data + "//*"};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    CrashReportInfoStruct info = model;
    kw_test::Write_File_Text(info.Dump_Path, dump_bytes);
    // A zip of an earlier report lies there too.
    kw_test::Write_File_Text(data + "/earlier.zip", "PK-earlier");
    std::vector<std::string> files = Reply_Files("1234\r\n*.dmp\r\n" + spelling + "\r\n", data, info);
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> said;
    bool packaged = false;
    {
      // A guard only: the archive never comes near it when it is not read into itself.
      FileSizeLimit guard(rlim_t(64) << 20);
      packaged = Package_Crash_Report(info, files, false, data,
                                      [&said](const KW_string& text) { said.push_back(text); });
    }
    EXPECT_TRUE(packaged);
    ASSERT_TRUE(fs::exists(info.Zip_Path));
    EXPECT_LT(fs::file_size(info.Zip_Path), uintmax_t(2) << 20);
    EXPECT_TRUE(Zip_Tests_Whole(info.Zip_Path));
    const std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    EXPECT_EQ(Entries_Named(entries, Base_Name(info) + ".zip"), 0u);
    EXPECT_EQ(Entries_Named(entries, "Rudado_T41.dmp"), 1u);
    EXPECT_FALSE(fs::exists(info.Dump_Path));
    EXPECT_TRUE(said.empty()) << said.front();
    Delete_Crash_Files(info, data);
    fs::remove(data + "/earlier.zip");
  }
  setenv("HOME", saved_home.c_str(), 1);
}

// Every name that reaches one file, however often and however spelled, packs it once.
TEST(CrashPackaging, EachFileIsPackedOnceWhateverNamesReachIt) {
  struct Case {
    const char* Name;
    std::string Reply;  // after the id line; empty: the offline list
    std::vector<std::string> Entries;
  };
  CrashTestFolder folder;
  const std::string& data = folder.Path;
  const CrashReportInfoStruct model = Report_In(data, 42);
  const std::string except_entry = Base_Name(model) + "_Except.txt";
  std::string many_dumps;
  for (int i = 0; i < 1000; ++i) many_dumps += "*.dmp\r\n";
  const std::vector<Case> cases = {
      {"the dump asked for 1000 times", many_dumps, {"Rudado_T42.dmp", except_entry}},
      {"three spellings of one file",
       data + "/x.log\r\n" + data + "/./x.log\r\n" + data + "//x.log\r\n",
       {"x.log", except_entry}},
      {"a pattern and a name for one file", data + "/*.log\r\n" + data + "/x.log\r\n",
       {"x.log", except_entry}},
      {"a doubled separator and a '.' part name the entry as the plain name would",
       data + "//./x.log\r\n" + data + "/.//*.dmp\r\n",
       {"x.log", "Rudado_T42.dmp", except_entry}},
      {"the offline list, from the data folder", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CrashReportInfoStruct info = model;
    kw_test::Write_File_Text(info.Dump_Path, Random_Bytes(20000, 42));
    kw_test::Write_File_Text(data + "/_Except_42.txt", "REPORT");
    kw_test::Write_File_Text(data + "/x.log", "LOG");
    std::vector<std::string> files;
    const fs::path old = fs::current_path();
    std::vector<std::string> expected = c.Entries;
    if (c.Reply.empty()) {
      // The offline patterns are taken in the current folder: here the data folder,
      // whose "*.txt" finds the report's "_Except.txt" copy that packaging adds again.
      fs::current_path(data);
      files = Make_Offline_Crash_File_List(info.Dump_Path, info.Program_Name);
      expected = {"Rudado_T42.dmp", "x.log", except_entry};
    } else {
      files = Reply_Files("1234\r\n" + c.Reply, data, info);
    }
    const bool packaged = Package_Crash_Report(info, files, false, data);
    fs::current_path(old);
    ASSERT_TRUE(packaged);
    EXPECT_LT(fs::file_size(info.Zip_Path), uintmax_t(30000));
    std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    Delete_Crash_Files(info, data);
    fs::remove(data + "/x.log");
  }
}

// A reply naming more than the report's totals packs files up to the bound, its own dump
// and report besides, and says how many it left out.
TEST(CrashPackaging, AReplyPastTheTotalsPacksUpToTheBound) {
  CrashTestFolder folder;
  const std::string& data = folder.Path;
  const CrashReportInfoStruct model = Report_In(data, 43);
  const std::string except_entry = Base_Name(model) + "_Except.txt";
  struct Case {
    const char* Name;
    size_t Small_Files;     // "s<n>.log", a few bytes each
    size_t Large_Files;     // "l<n>.bin", sparse, each over half the byte total
    size_t Packed_Small;
    size_t Packed_Large;
  };
  const size_t past_files = CRASH_REPORT_MAX_FILES + 44;
  const Case cases[] = {
      {"files up to the file total", CRASH_REPORT_MAX_FILES, 0, CRASH_REPORT_MAX_FILES, 0},
      {"files past the file total", past_files, 0, CRASH_REPORT_MAX_FILES, 0},
      {"bytes past the byte total", 3, 2, 3, 1},
  };
  const uint64_t large_size = CRASH_REPORT_MAX_BYTES / 2 + 4096;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CrashReportInfoStruct info = model;
    kw_test::Write_File_Text(info.Dump_Path, Random_Bytes(5000, 43));
    kw_test::Write_File_Text(data + "/_Except_43.txt", "REPORT");
    std::string reply = "1234\r\n*.dmp\r\n";
    for (size_t i = 0; i < c.Large_Files; ++i) {
      const std::string name = data + "/l" + std::to_string(i) + ".bin";
      kw_test::Write_File_Text(name, "");
      fs::resize_file(name, large_size);
      reply += name + "\r\n";
    }
    for (size_t i = 0; i < c.Small_Files; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "s%04zu.log", i);
      kw_test::Write_File_Text(data + "/" + name, name);
    }
    // Named twice, in two spellings: each file is packed, or left out, once.
    if (c.Small_Files > 0) reply += data + "/*.log\r\n" + data + "/./*.log\r\n";
    std::vector<std::string> files = Reply_Files(reply, data, info);
    std::vector<std::string> said;
    ASSERT_TRUE(Package_Crash_Report(info, files, false, data,
                                     [&said](const KW_string& text) { said.push_back(text); }));
    const std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    const auto count_ending = [&entries](const std::string& tail) {
      return size_t(std::count_if(entries.begin(), entries.end(), [&tail](const std::string& e) {
        return e.size() >= tail.size() && e.compare(e.size() - tail.size(), tail.size(), tail) == 0;
      }));
    };
    EXPECT_EQ(count_ending(".log"), c.Packed_Small);
    EXPECT_EQ(count_ending(".bin"), c.Packed_Large);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Rudado_T43.dmp"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), except_entry), 1);
    const size_t left_out = c.Small_Files + c.Large_Files - c.Packed_Small - c.Packed_Large;
    if (left_out == 0) {
      EXPECT_TRUE(said.empty());
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].rfind(std::to_string(left_out) + " file(s) left out of the crash report", 0), 0u)
          << said[0];
    }
    Delete_Crash_Files(info, data);
    for (const auto& entry : fs::directory_iterator(data)) fs::remove(entry.path());
  }
}

// The archive cut by a full disk at any point (its close, inside the dump's entry, its
// first byte) is no package: false, said, the cut zip removed, the dump and the report
// kept, no index.
TEST(CrashPackaging, AnArchiveCutAtAnyWriteIsNoPackage) {
  const std::string dump_bytes = Random_Bytes(300000, 44);
  // The whole archive's size, from a report packed without a limit.
  uintmax_t whole = 0;
  {
    ChildReport report(44, dump_bytes);
    ASSERT_TRUE(report.Package());
    whole = fs::file_size(report.Info.Zip_Path);
    ASSERT_GT(whole, dump_bytes.size());
  }
  const std::map<std::string, rlim_t> limits = {
      {"at the end record", rlim_t(whole - 8)},
      {"inside the dump's entry", rlim_t(dump_bytes.size() / 2)},
      {"at the first byte", 0}};
  for (const auto& [name, limit] : limits) {
    SCOPED_TRACE(name);
    ChildReport report(44, dump_bytes);
    const CrashReportInfoStruct& info = report.Info;
    const std::vector<std::string>& said = report.Said;
    bool packaged = true;
    {
      FileSizeLimit full_disk(limit);
      packaged = report.Package();
    }
    EXPECT_FALSE(packaged);
    EXPECT_EQ(kw_test::Read_File_Text(info.Dump_Path), dump_bytes);
    EXPECT_EQ(kw_test::Read_File_Text(info.Base_Path + "_Except.txt"), "REPORT");
    EXPECT_FALSE(fs::exists(info.Zip_Path));
    EXPECT_FALSE(fs::exists(info.Base_Path + ".txt"));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("Unable to write crash report archive " + info.Zip_Path + ": ", 0), 0u)
        << said[0];
  }
}

size_t Refuse_Every_Write(int, size_t) { return 0; }

// The dump goes only once the zip and the index are both whole: an index the disk
// refuses leaves the dump beside the zip, and says so.
TEST(CrashPackaging, TheDumpStaysUntilZipAndIndexAreWhole) {
  CrashTestFolder folder;
  CrashReportInfoStruct info = Report_In(folder.Path, 45);
  kw_test::Write_File_Text(info.Dump_Path, "DUMP");
  std::vector<std::string> files = {info.Dump_Path};
  std::vector<std::string> said;
  const CrashFileWriteHook previous = Set_Crash_File_Write_Hook_For_Testing(&Refuse_Every_Write);
  const bool packaged = Package_Crash_Report(
      info, files, false, folder.Path, [&said](const KW_string& text) { said.push_back(text); });
  Set_Crash_File_Write_Hook_For_Testing(previous);
  EXPECT_TRUE(packaged);
  EXPECT_TRUE(Zip_Tests_Whole(info.Zip_Path));
  EXPECT_FALSE(fs::exists(info.Base_Path + ".txt"));
  EXPECT_EQ(kw_test::Read_File_Text(info.Dump_Path), "DUMP");
  EXPECT_EQ(said, std::vector<std::string>{"Unable to write the crash report index " +
                                           info.Base_Path + ".txt\r\n"});

  // With the index whole the dump goes, also when its name is written with a backslash
  // before the file name, as the launcher writes it.
  CrashReportInfoStruct next = Report_In(folder.Path, 48);
  kw_test::Write_File_Text(next.Dump_Path, "DUMP");
  const std::string on_disk = next.Dump_Path;
  next.Dump_Path = folder.Path + "\\Rudado_T48.dmp";
  std::vector<std::string> list = {next.Dump_Path};
  ASSERT_TRUE(Package_Crash_Report(next, list, false, folder.Path));
  CrashReportInfoStruct index;
  ASSERT_TRUE(Read_Index(next.Base_Path + ".txt", index));
  EXPECT_EQ(index.Dump_Path, next.Dump_Path);
  EXPECT_FALSE(fs::exists(on_disk));
  EXPECT_EQ(Entries_Named(Zip_Entries(next.Zip_Path), "Rudado_T48.dmp"), 1u);
}

// The archive's own close. Interrupted (EINTR: the descriptor is released and what was
// written stays), a whole archive is the package: the index is written and the dump,
// inside it, goes. A close that reports a failed write (EIO) leaves no package: the
// archive is removed and said once, the dump and the report stay, no index.
std::atomic<int> Archive_Close_Error{0};
int Answer_Archive_Close(int) { return Archive_Close_Error.load(); }

TEST(CrashPackaging, AnArchiveWhoseCloseIsInterruptedIsThePackageAndOneWhoseCloseFailsIsNone) {
  const std::string dump_bytes = Random_Bytes(300000, 47);
  for (const CrashCloseCase& c : CRASH_CLOSE_CASES) {
    SCOPED_TRACE(c.Name);
    ChildReport report(47, dump_bytes);
    const CrashReportInfoStruct& info = report.Info;
    const std::vector<std::string>& said = report.Said;
    Archive_Close_Error = c.Error;
    const CrashFileCloseHook previous = Set_Crash_Archive_Close_Hook_For_Testing(&Answer_Archive_Close);
    const bool packaged = report.Package();
    Set_Crash_Archive_Close_Hook_For_Testing(previous);
    EXPECT_EQ(packaged, c.Kept);
    EXPECT_EQ(kw_test::Read_File_Text(info.Base_Path + "_Except.txt"), "REPORT");
    if (c.Kept) {
      EXPECT_TRUE(said.empty()) << said[0];
      EXPECT_TRUE(Zip_Tests_Whole(info.Zip_Path));
      EXPECT_EQ(Entries_Named(Zip_Entries(info.Zip_Path), "Rudado_T47.dmp"), 1u);
      EXPECT_TRUE(fs::exists(info.Base_Path + ".txt"));
      EXPECT_FALSE(fs::exists(info.Dump_Path));
    } else {
      EXPECT_FALSE(fs::exists(info.Zip_Path));
      EXPECT_FALSE(fs::exists(info.Base_Path + ".txt"));
      EXPECT_EQ(kw_test::Read_File_Text(info.Dump_Path), dump_bytes);
      EXPECT_EQ(said, std::vector<std::string>{"Unable to write crash report archive " +
                                               info.Zip_Path + ": Input/output error\r\n"});
    }
  }
}

// A file whose reads end before the size it had when it was opened (a log cut while it
// is packed; a kernel file that states a size it never gives) is left out and said once,
// never kept as a short entry that would pass for the file; the rest of the report is
// packed, and the dump, whole inside it, goes.
TEST(CrashPackaging, AFileReadShortIsLeftOutAndSaidNeverPackedShort) {
  const std::string short_file = "/sys/devices/system/cpu/online";
  struct stat info_short {};
  ASSERT_EQ(stat(short_file.c_str(), &info_short), 0);
  const std::string short_bytes = kw_test::Read_File_Text(short_file);
  ASSERT_LT(short_bytes.size(), size_t(info_short.st_size)) << "not a file read short";
  const std::string dump_bytes = Random_Bytes(200000, 49);
  // The file read short in each place of the list: before the dump, between, last.
  const std::vector<std::vector<std::string>> orders = {{short_file, "DUMP", "LOG"},
                                                        {"DUMP", short_file, "LOG"},
                                                        {"DUMP", "LOG", short_file}};
  for (const std::vector<std::string>& order : orders) {
    SCOPED_TRACE(order[0] + " " + order[1] + " " + order[2]);
    CrashTestFolder folder;
    CrashReportInfoStruct info = Report_In(folder.Path, 49);
    kw_test::Write_File_Text(info.Dump_Path, dump_bytes);
    kw_test::Write_File_Text(folder.File("_Except_49.txt"), "REPORT");
    kw_test::Write_File_Text(folder.File("game.log"), "LOG LINES");
    std::vector<std::string> files;
    for (const std::string& name : order) {
      files.push_back(name == "DUMP" ? info.Dump_Path : name == "LOG" ? folder.File("game.log") : name);
    }
    std::vector<std::string> said;
    ASSERT_TRUE(Package_Crash_Report(info, files, false, folder.Path,
                                     [&said](const KW_string& text) { said.push_back(text); }));
    EXPECT_TRUE(Zip_Tests_Whole(info.Zip_Path));
    const std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    EXPECT_EQ(Entries_Named(entries, "online"), 0u);
    EXPECT_EQ(Entries_Named(entries, "Rudado_T49.dmp"), 1u);
    EXPECT_EQ(Entries_Named(entries, "game.log"), 1u);
    EXPECT_EQ(Entries_Named(entries, "Rudado-exe_2026-01-02_03-04-05-000_49_Except.txt"), 1u);
    EXPECT_EQ(said, std::vector<std::string>{short_file + " could not be read to its size of " +
                                             std::to_string(info_short.st_size) +
                                             " bytes; left out of the crash report\r\n"});
    const std::string out = folder.File("out");
    ASSERT_EQ(std::system(("unzip -o '" + info.Zip_Path + "' -d '" + out + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(kw_test::Read_File_Text(out + "/Rudado_T49.dmp"), dump_bytes);
    EXPECT_EQ(kw_test::Read_File_Text(out + "/game.log"), "LOG LINES");
    EXPECT_TRUE(fs::exists(info.Base_Path + ".txt"));
    EXPECT_FALSE(fs::exists(info.Dump_Path));
  }
}

// Files read short are found in one pass and all left out of the next: as many of them
// as there are passes, or more, still give the archive, each said once.
TEST(CrashPackaging, FilesReadShortAreAllLeftOutInOnePass) {
  const std::vector<std::string> kernel_files = {
      "/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
      "/sys/devices/system/cpu/present", "/sys/devices/system/cpu/kernel_max",
      "/sys/devices/system/cpu/offline"};
  ASSERT_GT(kernel_files.size(), size_t(ZIP_FILES_PASSES));
  for (const std::string& name : kernel_files) {
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0) << name;
    ASSERT_LT(kw_test::Read_File_Text(name).size(), size_t(info.st_size)) << name;
  }
  for (const size_t count : {size_t(1), size_t(ZIP_FILES_PASSES - 1), size_t(ZIP_FILES_PASSES),
                             kernel_files.size()}) {
    SCOPED_TRACE(std::to_string(count) + " files read short");
    ChildReport report(50, "DUMP");
    const CrashReportInfoStruct& info = report.Info;
    const std::vector<std::string>& said = report.Said;
    report.Files.insert(report.Files.end(), kernel_files.begin(), kernel_files.begin() + long(count));
    ASSERT_TRUE(report.Package());
    EXPECT_EQ(said.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::count(said.begin(), said.end(),
                           kernel_files[i] + " could not be read to its size of " +
                               std::to_string(fs::file_size(kernel_files[i])) +
                               " bytes; left out of the crash report\r\n"),
                1)
          << kernel_files[i];
    }
    EXPECT_TRUE(Zip_Tests_Whole(info.Zip_Path));
    const std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(Entries_Named(entries, "Rudado_T50.dmp"), 1u);
    EXPECT_FALSE(fs::exists(info.Dump_Path));
    EXPECT_TRUE(fs::exists(info.Base_Path + ".txt"));
  }
}

// Files that keep changing take every pass: each pass finds a new file read short, and
// one file, whole in every pass before, is read short only in the last. The report is
// not given up for it: the archive is made, whole as an archive, with that file's entry
// holding what was read, said once, and not counted among the files added; every file
// read short before the last pass is left out and said once.
// Each file becomes one read short by its folder, a link that the status line of the
// pass before turns to the kernel's folder, whose files state a size they never give.
TEST(CrashPackaging, AFileReadShortOnlyInTheLastPassKeepsItsEntrySaidAndNotAdded) {
  const std::string kernel = "/sys/devices/system/cpu";
  // In list order; each is read short from the pass after the one before it was.
  const std::vector<std::string> changing = {"online", "present", "possible"};
  ASSERT_EQ(changing.size() + 1, size_t(ZIP_FILES_PASSES));
  std::map<std::string, std::string> kernel_bytes;
  for (const std::string& name : changing) {
    kernel_bytes[name] = kw_test::Read_File_Text(kernel + "/" + name);
    ASSERT_LT(kernel_bytes[name].size(), fs::file_size(kernel + "/" + name)) << name;
  }
  const std::string always_short = kernel + "/kernel_max";
  ASSERT_LT(kw_test::Read_File_Text(always_short).size(), fs::file_size(always_short));

  CrashTestFolder folder;
  for (const std::string& name : changing) {
    fs::create_directories(folder.File("real_" + name));
    kw_test::Write_File_Text(folder.File("real_" + name + "/" + name), "WHOLE " + name);
    fs::create_directory_symlink(folder.File("real_" + name), folder.File("at_" + name));
  }
  kw_test::Write_File_Text(folder.File("game.log"), "LOG LINES");
  std::vector<std::string> files;
  for (const std::string& name : changing) files.push_back(folder.File("at_" + name + "/" + name));
  files.push_back(folder.File("game.log"));
  files.push_back(always_short);

  // The Nth file read short turns the folder of the file before it in the list to the
  // kernel's: the last one in the list goes first.
  std::vector<std::string> said;
  size_t read_short = 0;
  bool turned = true;
  ZipFilesRulesStruct rules;
  rules.Status = [&](const KW_string& text) {
    said.push_back(text);
    if (text.find(" could not be read to its size of ") == KW_string::npos) return;
    ++read_short;
    if (read_short > changing.size()) return;
    const std::string link = folder.File("at_" + changing[changing.size() - read_short]);
    const std::string next = link + ".next";
    std::error_code error;
    fs::create_directory_symlink(kernel, next, error);
    turned = turned && !error && std::rename(next.c_str(), link.c_str()) == 0;
  };
  std::vector<KW_string> added;
  const std::string zip = folder.File("r.zip");
  ASSERT_TRUE(Zip_Files(zip, files, folder.Path, &added, rules));
  ASSERT_TRUE(turned);

  // Passes 1 to 3 each found one file read short; the last found the first file short.
  std::vector<std::string> expected_said = {always_short};
  for (size_t i = changing.size() - 1; i > 0; --i) {
    expected_said.push_back(folder.File("at_" + changing[i] + "/" + changing[i]));
  }
  for (std::string& path : expected_said) {
    path += " could not be read to its size of " + std::to_string(fs::file_size(path)) +
            " bytes; left out of the crash report\r\n";
  }
  expected_said.push_back(folder.File("at_online/online") +
                          " was cut while it was packed; its entry holds only what could be read\r\n");
  EXPECT_EQ(said, expected_said);

  EXPECT_TRUE(Zip_Tests_Whole(zip));
  std::vector<std::string> entries = Zip_Entries(zip);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"at_online/online", "game.log"}));
  const std::string out = folder.File("out");
  ASSERT_EQ(std::system(("unzip -o '" + zip + "' -d '" + out + "' >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/at_online/online"), kernel_bytes["online"]);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/game.log"), "LOG LINES");
  EXPECT_EQ(added, std::vector<KW_string>{folder.File("game.log")});
}

// A child report that cannot be renamed (its new name is held by a folder) is said and
// packed under its own name, not lost.
TEST(CrashPackaging, AChildReportThatCannotBeRenamedIsPackedUnderItsOwnName) {
  ChildReport report(46, "DUMP");
  CrashReportInfoStruct named = report.Info;
  Set_Crash_Report_Paths(named, report.Folder.Path);
  fs::create_directories(named.Base_Path + "_Except.txt/held");
  ASSERT_TRUE(report.Package());
  const std::vector<std::string>& said = report.Said;
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].rfind("Unable to rename " + report.Folder.File("_Except_46.txt") + " to ", 0), 0u)
      << said[0];
  std::vector<std::string> entries = Zip_Entries(report.Info.Zip_Path);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Rudado_T46.dmp", "_Except_46.txt"}));
}

// An excluded file is never packed, whatever name or pattern reaches it: judged on the
// file found, by its last name part (without case) and by its identity.
TEST(CrashPackaging, AnExcludedFileIsNeverPackedWhateverNameReachesIt) {
  CrashTestFolder folder;
  KW_string program;
  ASSERT_TRUE(Get_Program_Folder(program));
  while (program.size() > 1 && program.back() == '/') program.pop_back();
  const std::string secret = "kwcrash-secret-" + std::to_string(getpid()) + ".txt";
  const std::string second_name = "kwcrash-alias-" + std::to_string(getpid()) + ".txt";
  kw_test::Write_File_Text(program + "/" + secret, "SECRET");
  fs::create_hard_link(program + "/" + secret, program + "/" + second_name);
  Clear_Crash_File_Lists();
  Add_Crash_Excluded_File(secret.c_str());
  std::string upper = secret;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> names = {"./" + secret,
                                          secret.substr(0, secret.size() - 5) + "?.txt",
                                          "kwcrash-secret-*.txt",
                                          "*.txt",
                                          program + "/" + secret,
                                          program + "//" + secret,
                                          second_name,
                                          secret,
                                          upper};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    CrashReportInfoStruct info = Report_In(folder.Path, 47);
    kw_test::Write_File_Text(info.Dump_Path, "DUMP");
    std::vector<std::string> files = Reply_Files("1234\r\n*.dmp\r\n" + name + "\r\n", folder.Path, info);
    ASSERT_TRUE(Package_Crash_Report(info, files, false, folder.Path));
    const std::vector<std::string> entries = Zip_Entries(info.Zip_Path);
    EXPECT_EQ(Entries_Named(entries, "Rudado_T47.dmp"), 1u);
    EXPECT_EQ(Entries_Named(entries, secret), 0u);
    EXPECT_EQ(Entries_Named(entries, second_name), 0u);
    Delete_Crash_Files(info, folder.Path);
  }
  Clear_Crash_File_Lists();
  fs::remove(program + "/" + secret);
  fs::remove(program + "/" + second_name);
}

// A saved index names the files a resend sends and then deletes. One planted in the data
// folder under another name than its report's (its base path elsewhere), or naming as its
// dump a file that is no dump, is not resent: nothing goes to the service, nothing of
// what it names is deleted.
TEST(CrashResend, AnIndexNotOfItsOwnReportSendsAndDeletesNothing) {
  CrashTestFolder folder;
  const std::string elsewhere = folder.Path + "-elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<std::string> kept = {elsewhere + "/secret.zip", elsewhere + "/secret_Except.txt",
                                         elsewhere + "/secret.txt", elsewhere + "/precious.dat",
                                         folder.File("evil.zip"), folder.File("evil_Except.txt")};
  for (const std::string& path : kept) kw_test::Write_File_Text(path, "KEEP " + path);
  CrashReportInfoStruct planted = Report_In(folder.Path, 49);
  planted.Base_Path = elsewhere + "/secret";
  planted.Dump_Path = elsewhere + "/precious.dat";
  ASSERT_TRUE(Write_Index(folder.File("planted.txt"), planted));
  // Its own index, but a dump that is no dump.
  CrashReportInfoStruct own = planted;
  own.Base_Path = folder.File("evil");
  ASSERT_TRUE(Write_Index(folder.File("evil.txt"), own));
  CrashReportInfoStruct read;
  EXPECT_TRUE(Read_Index(folder.File("planted.txt"), read));
  EXPECT_FALSE(Read_Saved_Index(folder.File("planted.txt"), read));
  EXPECT_FALSE(Read_Saved_Index(folder.File("evil.txt"), read));
  // A report's own index, its dump named with either separator, is read.
  own.Dump_Path = folder.Path + "\\Rudado_T49.DMP";
  ASSERT_TRUE(Write_Index(folder.File("evil.txt"), own));
  EXPECT_TRUE(Read_Saved_Index(folder.File("evil.txt"), read));
  EXPECT_EQ(read.Base_Path, own.Base_Path);
  own.Dump_Path = elsewhere + "/precious.dat";
  ASSERT_TRUE(Write_Index(folder.File("evil.txt"), own));

  kw_test::HttpTestPeer peer;
  fs::create_directory(folder.File("record"));
  ASSERT_TRUE(peer.Start(folder.File("record"),
                         "{\"/ZADEROCrashUpload/Client\": [\"55\\r\\n*.dmp\\r\\n\"], "
                         "\"/ZADEROCrashUpload/CrashFiles\": [\"success\"]}"));
  const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
  Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  ASSERT_TRUE(Resend_Pending_Crash_Reports(true));
  EXPECT_TRUE(Is_Resend_Finished());
  EXPECT_TRUE(peer.Requests().empty());
  peer.Stop();
  Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
  for (const std::string& path : kept) EXPECT_EQ(kw_test::Read_File_Text(path), "KEEP " + path);
  std::error_code ignored;
  fs::remove_all(elsewhere, ignored);
}

}  // namespace
