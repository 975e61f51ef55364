#include "KWCrash/CrashReportFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "KWCrash/DumpZip.h"
#include "testing/KWCrash/helpers/CrashDiskRoom.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/KWCrash/helpers/SystemTextTurn.h"
#include "KWDebug/DebugOutput.h"
#include "testing/HostileFileNames.h"
#include "testing/TestFiles.h"

namespace {

const std::string PROGRAM = "/opt/game";

void Parse(const std::string& reply, CrashReplyStruct& out,
           const std::vector<std::string>& always = {},
           const std::vector<std::string>& excluded = {}) {
  Parse_Reply(reply, always, excluded, "/data/Rudado_T1.dmp", PROGRAM,
              Get_Crash_Allowed_Folders(PROGRAM, "/data"), out);
}

// The crash report files' tests. One that writes the program folder's system text, or
// plants something under its name, first takes the text's turn for its whole length.
class CrashReportFiles : public ::testing::Test {
 protected:
  // Holds the system text's turn, then clears its name of what was left there; sets
  // Program and System_Text. Call under ASSERT_NO_FATAL_FAILURE.
  void Take_System_Text_Turn() {
    ASSERT_TRUE(Get_Program_Folder(Program));
    System_Text = Program + "dxdiag.txt";
    Turn.emplace(Program);
    ASSERT_TRUE(Turn->Held());
    std::filesystem::remove(System_Text);
  }

  KW_string Program;
  std::string System_Text;
  std::optional<kw_test::SystemTextTurn> Turn;
};

TEST(CrashReply, NothingWanted) {
  CrashReplyStruct reply;
  Parse("-1\r\n", reply, {"always.txt"});
  EXPECT_TRUE(reply.Nothing_Wanted);
  EXPECT_EQ(reply.Files, std::vector<std::string>{"always.txt"});
  Parse("1234", reply);
  EXPECT_FALSE(reply.Nothing_Wanted);
  EXPECT_EQ(reply.Crash_Id, 1234u);
  EXPECT_TRUE(reply.Files.empty());
  Parse("0\n*.dmp", reply);
  EXPECT_TRUE(reply.Files.empty());
}

// The id is the first line only when that line is wholly a decimal number of at most 32
// bits; anything else gives no id (0) and takes nothing, as 0 does.
TEST(CrashReply, TheIdIsTakenOnlyFromAWholeDecimalNumberInRange) {
  struct Case {
    const char* Line;
    uint32_t Id;
  } cases[] = {
      {"1", 1u},
      {"1234", 1234u},
      {"0001234", 1234u},
      {"4294967294", 4294967294u},
      {"000000000004294967294", 4294967294u},
      {"4294967296", 0u},
      {"4294967297", 0u},
      {"18446744073709551617", 0u},
      {"99999999999999999999999999", 0u},
      {"-2", 0u},
      {"+12", 0u},
      {" 12", 0u},
      {"12 ", 0u},
      {"12abc", 0u},
      {"0x10", 0u},
      {"abc", 0u},
      {"0", 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    CrashReplyStruct reply;
    Parse(std::string(c.Line) + "\r\n*.dmp\r\n", reply);
    EXPECT_EQ(reply.Crash_Id, c.Id);
    EXPECT_FALSE(reply.Nothing_Wanted);
    EXPECT_EQ(reply.Files.size(), c.Id != 0 ? 1u : 0u);
  }
  // The id's largest value is the service's "-1": it ends the parse, as it always did.
  CrashReplyStruct reply;
  Parse("4294967295\r\n*.dmp\r\n", reply);
  EXPECT_EQ(reply.Crash_Id, 4294967295u);
  EXPECT_TRUE(reply.Files.empty());
}

TEST(CrashReply, FilesAndExclusions) {
  CrashReplyStruct reply;
  Parse("1234\r\n*.DMP\r\n\r\ndxdiag.txt\r\n", reply, {"first.log"});
  EXPECT_EQ(reply.Crash_Id, 1234u);
  EXPECT_TRUE(reply.Run_Dxdiag);
  EXPECT_EQ(reply.Files,
            (std::vector<std::string>{"first.log", "/data/Rudado_T1.dmp", PROGRAM + "/dxdiag.txt"}));
  Parse("9\nSecret.TXT\nother.txt\n", reply, {}, {"secret.txt"});
  EXPECT_EQ(reply.Files, std::vector<std::string>{PROGRAM + "/other.txt"});
  // No dump was written: "*.dmp" offers nothing.
  Parse_Reply("1234\r\n*.dmp\r\ndxdiag.txt\r\n", {"first.log"}, {}, "", PROGRAM,
              Get_Crash_Allowed_Folders(PROGRAM, "/data"), reply);
  EXPECT_EQ(reply.Files, (std::vector<std::string>{"first.log", PROGRAM + "/dxdiag.txt"}));
}

TEST(CrashReply, ServerChosenFilesStayInTheAllowedFolders) {
  setenv("APPDATA", "/home/u/.app", 1);
  const auto allowed = Get_Crash_Allowed_Folders(PROGRAM, "/data");
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"*.log", true},
      {"log\\*.txt", true},
      {"/data/_Except.txt", true},
      {"%APPDATA%\\Kettlewick\\Sunmere\\log\\*.log", true},
      {"/opt/game/./x.txt", true},
      {"..\\..\\etc\\passwd", false},
      {"log/../../x", false},
      {"/etc/passwd", false},
      {"/data/sub/x.txt", false},
      {"other/x.txt", false},
      {"*/x.txt", false},
      {"%HOME%/.ssh/id_rsa", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Is_Allowed_Crash_File(c.name, PROGRAM, allowed), c.allowed) << c.name;
  }
  CrashReplyStruct reply;
  Parse("5\n/etc/passwd\n..\\secret\nfine.txt\n", reply);
  EXPECT_EQ(reply.Files, std::vector<std::string>{PROGRAM + "/fine.txt"});
}

TEST_F(CrashReportFiles, FormEncoding) {
  EXPECT_EQ(Encode_Form_Value("a b:c"), "a+b%3Ac");
  EXPECT_EQ(Encode_Form_Value("x&y=z+w%"), "x%26y%3Dz%2Bw%");
  EXPECT_EQ(Format_Crash_Eip(0x40ABCD), "000000000040ABCD");
  EXPECT_EQ(Format_Crash_Hash(0x1234), "00001234");
  CrashReportInfoStruct info;
  info.User_Part_1 = "a b:c";
  info.User_Part_2 = "me&you";
  info.Client_Version = "0.93.1";
  info.Program_Name = "RudadoZ.exe";
  info.Crash_Hash = 0x1234;
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Eip = 0x40ABCD;
  EXPECT_EQ(Build_Crash_Form_Body(info, "ABCD", "N01-C04"),
            "user=a+b%3Ac.me%26you&client_version=0.93.1&exe_name=RudadoZ.exe&crash_hash=00001234"
            "&crash_timestamp=2026-01-02+03%3A04%3A05.000&hardware_sig=ABCD&hardware_feat=N01-C04"
            "&eip=000000000040ABCD");
}

TEST_F(CrashReportFiles, ReportNameAndOfflineList) {
  EXPECT_EQ(Make_Crash_Report_Name("RudadoZ.exe", "2026-01-02 03:04:05.000", 77),
            "RudadoZ-exe_2026-01-02_03-04-05-000_77");
  const auto server = Make_Offline_Crash_File_List("d.dmp", "InstanceServerG");
  EXPECT_EQ(server.front(), "d.dmp");
  EXPECT_EQ(server.size(), 16u);
  EXPECT_EQ(server[8], "log\\*.dmp");
  const auto client = Make_Offline_Crash_File_List("d.dmp", "myCLIENT.exe");
  EXPECT_EQ(client[8], "%APPDATA%\\Kettlewick\\Sunmere\\log\\*.dmp");
  EXPECT_EQ(client[15], "%APPDATA%\\Kettlewick\\Sunmere\\log\\*.txt.5");
  // No dump was written: the patterns only.
  const auto without_dump = Make_Offline_Crash_File_List("", "InstanceServerG");
  EXPECT_EQ(without_dump.size(), 15u);
  EXPECT_EQ(without_dump.front(), "*.log");
  EXPECT_EQ(std::count(without_dump.begin(), without_dump.end(), ""), 0);
}

TEST_F(CrashReportFiles, IndexRoundTrip) {
  CrashTestFolder folder;
  CrashReportInfoStruct info;
  info.Dump_Path = folder.File("R_T1.dmp");
  info.Program_Name = "RudadoZ.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Base_Path = folder.File("RudadoZ-exe_2026-01-02_03-04-05-000_77");
  info.User_Part_1 = "acct";
  info.User_Part_2 = "avatar";
  info.Client_Version = "0.93.629543";
  info.Crash_Hash = 0xDEADBEEF;
  info.Crash_Id = 1234;
  info.Eip = 0x123456789ABCull;
  info.Process_Id = 77;
  ASSERT_TRUE(Write_Index(folder.File("i.txt"), info));
  EXPECT_EQ(kw_test::Read_File_Text(folder.File("i.txt")),
            info.Dump_Path + "\r\nRudadoZ.exe\r\n2026-01-02 03:04:05.000\r\n" + info.Base_Path +
                "\r\nacct\r\navatar\r\n0.93.629543\r\n3735928559,1234,20015998343868\r\n77\r\n");
  CrashReportInfoStruct back;
  ASSERT_TRUE(Read_Index(folder.File("i.txt"), back));
  EXPECT_EQ(back.Zip_Path, info.Base_Path + ".zip");
  EXPECT_EQ(back.Eip, info.Eip);
  EXPECT_EQ(back.Crash_Hash, info.Crash_Hash);
  EXPECT_EQ(back.Process_Id, 77u);
  EXPECT_EQ(back.User_Part_2, "avatar");
  // A disk with no room, or room for all but the index's last byte: no index is left.
  const size_t length = kw_test::Read_File_Text(folder.File("i.txt")).size();
  static size_t room = 0;
  for (const size_t free_bytes : {size_t(0), length - 1}) {
    room = free_bytes;
    Set_Crash_File_Write_Hook_For_Testing([](int, size_t size) {
      const size_t taken = std::min(room, size);
      room -= taken;
      return taken;
    });
    EXPECT_FALSE(Write_Index(folder.File("j.txt"), info)) << free_bytes;
    Set_Crash_File_Write_Hook_For_Testing(nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder.File("j.txt"))) << free_bytes;
  }
}

// Write_Index acknowledges only an index Read_Index reads back as the same report:
// each text field at the reader's line limit round-trips; one past it, or holding a
// line end or a NUL, is refused with no file made.
TEST_F(CrashReportFiles, IndexWriterRefusesWhatTheReaderWouldNotReadBack) {
  const std::string longest(CRASH_INDEX_LINE_LIMIT, 'p');
  const struct {
    const char* Name;
    std::string CrashReportInfoStruct::*Field;
    std::string Value;
    bool Written;
  } cases[] = {
      {"dump path at the line limit", &CrashReportInfoStruct::Dump_Path, longest, true},
      {"dump path one past", &CrashReportInfoStruct::Dump_Path, longest + "p", false},
      {"base path at the line limit", &CrashReportInfoStruct::Base_Path, longest, true},
      {"version one past", &CrashReportInfoStruct::Client_Version, longest + "p", false},
      {"user part with a line feed", &CrashReportInfoStruct::User_Part_1, "acct\nname", false},
      {"user part with a carriage return", &CrashReportInfoStruct::User_Part_2, "ava\rtar", false},
      {"program name with a NUL", &CrashReportInfoStruct::Program_Name, std::string("Rud\0Z", 5),
       false},
      {"crash time with a line feed", &CrashReportInfoStruct::Crash_Time, "2026\n01", false},
      {"empty user part", &CrashReportInfoStruct::User_Part_1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    CrashTestFolder folder;
    CrashReportInfoStruct info;
    info.Dump_Path = "/data/R_T1.dmp";
    info.Program_Name = "RudadoZ.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Base_Path = "/data/RudadoZ-exe_77";
    info.User_Part_1 = "acct";
    info.User_Part_2 = "avatar";
    info.Client_Version = "0.93.629543";
    info.Crash_Hash = 0xFFFFFFFFu;
    info.Crash_Id = 0xFFFFFFFFu;
    info.Eip = UINT64_MAX;
    info.Process_Id = 0xFFFFFFFFu;
    info.*c.Field = c.Value;
    const std::string index = folder.File("i.txt");
    EXPECT_EQ(Write_Index(index, info), c.Written);
    if (!c.Written) {
      EXPECT_FALSE(std::filesystem::exists(index));
      continue;
    }
    CrashReportInfoStruct back;
    ASSERT_TRUE(Read_Index(index, back));
    for (std::string CrashReportInfoStruct::*field :
         {&CrashReportInfoStruct::Dump_Path, &CrashReportInfoStruct::Program_Name,
          &CrashReportInfoStruct::Crash_Time, &CrashReportInfoStruct::Base_Path,
          &CrashReportInfoStruct::User_Part_1, &CrashReportInfoStruct::User_Part_2,
          &CrashReportInfoStruct::Client_Version})
      EXPECT_EQ(back.*field, info.*field);
    EXPECT_EQ(back.Crash_Hash, info.Crash_Hash);
    EXPECT_EQ(back.Crash_Id, info.Crash_Id);
    EXPECT_EQ(back.Eip, info.Eip);
    EXPECT_EQ(back.Process_Id, info.Process_Id);
  }
}

// A report whose index is refused is still packed: the zip is made (this run sends
// it), and no index is left for a later run to read otherwise.
TEST_F(CrashReportFiles, PackagingWithARefusedIndexKeepsTheZipAndWritesNoIndex) {
  CrashTestFolder folder;
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 11;
  info.User_Part_1 = "acct\nname";
  info.Dump_Path = folder.File("Rudado_T11.dmp");
  kw_test::Write_File_Text(info.Dump_Path, "DUMP");
  std::vector<std::string> files = {info.Dump_Path};
  ASSERT_TRUE(Package_Crash_Report(info, files, false, folder.Path));
  EXPECT_TRUE(std::filesystem::exists(info.Zip_Path));
  EXPECT_FALSE(std::filesystem::exists(info.Base_Path + ".txt"));
}

TEST_F(CrashReportFiles, BadIndexesAreRefused) {
  CrashReportInfoStruct out;
  EXPECT_FALSE(Parse_Index("", out));
  EXPECT_FALSE(Parse_Index("a\nb\nc\nd\ne\nf\ng\n", out));
  EXPECT_FALSE(Parse_Index("a\nb\nc\nd\ne\nf\ng\n1,2\n", out));
  EXPECT_FALSE(Parse_Index(std::string(600, 'x') + "\nb\nc\nd\ne\nf\ng\n1,2,3\n", out));
  ASSERT_TRUE(Parse_Index("a\nb\nc\nd\ne\nf\ng\n1,2,3", out));
  EXPECT_EQ(out.Process_Id, 0u);
  EXPECT_EQ(out.Eip, 3u);
}

TEST_F(CrashReportFiles, ListsIgnoreCaseDuplicates) {
  Clear_Crash_File_Lists();
  Add_Crash_Attached_File("A.txt");
  Add_Crash_Attached_File("a.TXT");
  Add_Crash_Attached_File("b.txt");
  Add_Crash_Excluded_File("x");
  Add_Crash_Excluded_File("X");
  EXPECT_EQ(Get_Crash_Attached_Files(), (std::vector<std::string>{"A.txt", "b.txt"}));
  EXPECT_EQ(Get_Crash_Excluded_Files(), std::vector<std::string>{"x"});
  Clear_Crash_File_Lists();
}

TEST_F(CrashReportFiles, PackagingDeletesTheDumpOnlyOnceZipped) {
  CrashTestFolder folder;
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 9;
  info.Dump_Path = folder.File("Rudado_T9.dmp");
  kw_test::Write_File_Text(info.Dump_Path, "DUMP");
  kw_test::Write_File_Text(folder.File("_Except_9.txt"), "REPORT");
  std::vector<std::string> files = {info.Dump_Path};
  ASSERT_TRUE(Package_Crash_Report(info, files, false, folder.Path));
  EXPECT_EQ(info.Base_Path, folder.File("Rudado-exe_2026-01-02_03-04-05-000_9"));
  EXPECT_FALSE(std::filesystem::exists(info.Dump_Path));
  EXPECT_FALSE(std::filesystem::exists(folder.File("_Except_9.txt")));
  EXPECT_EQ(kw_test::Read_File_Text(info.Base_Path + "_Except.txt"), "REPORT");
  EXPECT_TRUE(std::filesystem::exists(info.Zip_Path));
  CrashReportInfoStruct index;
  ASSERT_TRUE(Read_Index(info.Base_Path + ".txt", index));
  EXPECT_EQ(index.Dump_Path, info.Dump_Path);
  const std::string out = folder.File("out");
  ASSERT_EQ(std::system(("unzip -o " + info.Zip_Path + " -d " + out + " >/dev/null").c_str()), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/Rudado_T9.dmp"), "DUMP");

  // A dump that cannot go into the zip (here a folder of that name) stays.
  CrashReportInfoStruct second = info;
  second.Process_Id = 10;
  second.Dump_Path = folder.File("unreadable.dmp");
  std::filesystem::create_directory(second.Dump_Path);
  std::vector<std::string> list = {second.Dump_Path};
  ASSERT_TRUE(Package_Crash_Report(second, list, false, folder.Path));
  EXPECT_TRUE(std::filesystem::exists(second.Dump_Path));
  Delete_Crash_Files(info, folder.Path);
  EXPECT_FALSE(std::filesystem::exists(info.Zip_Path));
  EXPECT_FALSE(std::filesystem::exists(info.Base_Path + ".txt"));
  EXPECT_FALSE(std::filesystem::exists(info.Base_Path + "_Except.txt"));
}

// The system text "dxdiag.txt" in the program folder: written when the name is free;
// a FIFO or a link held there by another process neither blocks the packaging nor is
// written through, and stays as it was with the file it leads to. A text not written
// (held name, full disk by the bytes free) is said once, no cut file is left, and the
// packaging's list no longer names it, so nothing found under that name is packed.
TEST_F(CrashReportFiles, SystemTextNameHeldElsewhereIsLeftAlone) {
  using kw_test::HostileKind;
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  const size_t text_size = Make_System_Text().size();
  ASSERT_GT(text_size, 0u);
  struct Case {
    const char* Name;
    std::optional<HostileKind> Held;
    std::optional<size_t> Free;
  };
  const Case cases[] = {{"free name", std::nullopt, std::nullopt},
                        {"FIFO", HostileKind::FIFO, std::nullopt},
                        {"symbolic link", HostileKind::SYMLINK, std::nullopt},
                        {"second name of another file", HostileKind::HARD_LINK, std::nullopt},
                        {"full disk: nothing free", std::nullopt, 0},
                        {"full disk: half the text free", std::nullopt, text_size / 2},
                        {"full disk: one byte short", std::nullopt, text_size - 1},
                        {"room for the text", std::nullopt, text_size + 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CrashTestFolder folder;
    const std::string target = folder.File("elsewhere.txt");
    if (c.Held) {
      ASSERT_TRUE(kw_test::Make_Hostile_Entry(*c.Held, System_Text, target));
    }
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = 11;
    // The service asked for the system text, as its reply lists it.
    std::vector<std::string> files{System_Text};
    std::vector<std::string> said;
    {
      const CrashDiskRoom room(c.Free);
      EXPECT_TRUE(kw_test::Returns_Within(
          [&] {
            Package_Crash_Report(info, files, true, folder.Path,
                                 [&said](const KW_string& text) { said.push_back(text); });
          },
          std::chrono::milliseconds(20000 * test_wait::SLOWDOWN),
          c.Held == HostileKind::FIFO ? System_Text : ""));
    }
    const bool written = !c.Held && (!c.Free || *c.Free >= text_size);
    const size_t said_unwritten =
        size_t(std::count(said.begin(), said.end(),
                          "Unable to write the system text " + System_Text + "\r\n"));
    const bool listed = std::find(files.begin(), files.end(), System_Text) != files.end();
    if (written) {
      EXPECT_NE(kw_test::Read_File_Text(System_Text).find("System Information"), std::string::npos);
      EXPECT_EQ(said_unwritten, 0u);
      EXPECT_TRUE(listed);
    } else {
      EXPECT_EQ(said_unwritten, 1u);
      EXPECT_FALSE(listed);
      if (c.Held) {
        EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(*c.Held, System_Text, target));
      } else {
        EXPECT_FALSE(std::filesystem::exists(System_Text));
      }
    }
    std::filesystem::remove(System_Text);
  }
}

// A system text not written leaves its name out of the archive whatever reaches it: the
// service may ask for the text and for a pattern that matches its name too, and what the
// name holds then (the second name of another file) is not the system text.
TEST_F(CrashReportFiles, ASystemTextNotWrittenIsPackedByNoPatternEither) {
  using kw_test::HostileKind;
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  struct Case {
    const char* Name;
    std::optional<HostileKind> Held;
    std::optional<size_t> Free;
  };
  const Case cases[] = {{"second name of another file", HostileKind::HARD_LINK, std::nullopt},
                        {"symbolic link", HostileKind::SYMLINK, std::nullopt},
                        {"FIFO", HostileKind::FIFO, std::nullopt},
                        {"full disk: nothing free", std::nullopt, 0},
                        {"room for the text", std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CrashTestFolder folder;
    const std::string target = folder.File("elsewhere.txt");
    if (c.Held) {
      ASSERT_TRUE(kw_test::Make_Hostile_Entry(*c.Held, System_Text, target));
    }
    CrashReplyStruct reply;
    Parse_Reply("7\ndxdiag.txt\ndxdiag.t?t\n", {}, {}, "", Program,
                Get_Crash_Allowed_Folders(Program, folder.Path), reply);
    ASSERT_TRUE(reply.Run_Dxdiag);
    ASSERT_EQ(reply.Files.size(), 2u);
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = 12;
    std::vector<std::string> files = reply.Files;
    bool packaged = false;
    {
      const CrashDiskRoom room(c.Free);
      EXPECT_TRUE(kw_test::Returns_Within(
          [&] { packaged = Package_Crash_Report(info, files, true, folder.Path); },
          std::chrono::milliseconds(20000 * test_wait::SLOWDOWN),
          c.Held == HostileKind::FIFO ? System_Text : ""));
    }
    const bool written = !c.Held && !c.Free;
    if (c.Held) {
      EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(*c.Held, System_Text, target));
    }
    std::filesystem::remove(System_Text);
    ASSERT_TRUE(packaged);
    const std::string out = folder.File("out");
    // unzip answers 11 for an archive none of whose entries it was asked for; any entry
    // it does have is extracted.
    std::system(("unzip -o " + info.Zip_Path + " -d " + out + " >/dev/null 2>&1").c_str());
    if (written) {
      EXPECT_NE(kw_test::Read_File_Text(out + "/dxdiag.txt").find("System Information"),
                std::string::npos);
    } else {
      EXPECT_FALSE(std::filesystem::exists(out + "/dxdiag.txt"))
          << "packed: " << kw_test::Read_File_Text(out + "/dxdiag.txt");
    }
  }
}

// The report's archive, unpacked beside it, holds the system text whole.
void Expect_Packed_System_Text(const CrashTestFolder& folder, const CrashReportInfoStruct& info,
                               int which, const std::string& text) {
  const std::string out = folder.File("out" + std::to_string(which));
  std::system(("unzip -o " + info.Zip_Path + " -d " + out + " >/dev/null 2>&1").c_str());
  const std::string packed = kw_test::Read_File_Text(out + "/dxdiag.txt");
  EXPECT_EQ(packed.size(), text.size());
  EXPECT_TRUE(packed == text) << "packed: " << packed.substr(0, 80);
}

// Two crash reports packed at once (two uploads of one launcher, or launchers sharing
// the program folder) both write the one "dxdiag.txt". The first is held before the
// last byte of its text until the second has either reached its own text's first write
// (the file emptied under the first) or found the text locked; then each archive must
// hold the whole text.
enum class PackRole { NONE, FIRST, SECOND };
thread_local PackRole Pack_Role = PackRole::NONE;
thread_local size_t Pack_Writes = 0;
std::atomic<bool> Second_Go{false};
std::atomic<bool> Second_Writing{false};
std::atomic<bool> First_Done{false};
std::atomic<uint64_t> Lock_Waits_Before{0};
std::atomic<bool> Pack_Wait_Ran_Out{false};

size_t Pack_At_Once(int, size_t size) {
  const size_t call = ++Pack_Writes;
  const auto wait = [](auto predicate) {
    if (!test_wait::Until(predicate, test_wait::THREAD_EVENT)) Pack_Wait_Ran_Out = true;
  };
  if (Pack_Role == PackRole::FIRST && call == 1 && size > 1) return size - 1;
  if (Pack_Role == PackRole::FIRST && call == 2) {
    Second_Go = true;
    wait([] {
      return Second_Writing.load() || Get_System_Text_Lock_Waits() > Lock_Waits_Before.load();
    });
  }
  if (Pack_Role == PackRole::SECOND && call == 1) {
    Second_Writing = true;
    wait([] { return First_Done.load(); });
  }
  return size;
}

TEST_F(CrashReportFiles, TwoReportsPackedAtOnceEachPackTheirOwnSystemTextWhole) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  const std::string text = Make_System_Text();
  ASSERT_GT(text.size(), 1u);
  CrashTestFolder folder;
  Second_Go = false;
  Second_Writing = false;
  First_Done = false;
  Pack_Wait_Ran_Out = false;
  Lock_Waits_Before = Get_System_Text_Lock_Waits();
  CrashReportInfoStruct infos[2];
  bool packaged[2] = {false, false};
  const auto pack = [&](int which) {
    Pack_Role = which == 0 ? PackRole::FIRST : PackRole::SECOND;
    Pack_Writes = 0;
    infos[which].Program_Name = "Rudado.exe";
    infos[which].Crash_Time = "2026-01-02 03:04:05.000";
    infos[which].Process_Id = uint32_t(21 + which);
    std::vector<std::string> files{System_Text};
    packaged[which] = Package_Crash_Report(infos[which], files, true, folder.Path);
  };
  const CrashFileWriteHook previous = Set_Crash_File_Write_Hook_For_Testing(&Pack_At_Once);
  std::thread first([&] {
    pack(0);
    First_Done = true;
  });
  std::thread second([&] {
    if (test_wait::Until([] { return Second_Go.load(); }, test_wait::THREAD_EVENT)) pack(1);
  });
  first.join();
  second.join();
  Set_Crash_File_Write_Hook_For_Testing(previous);
  std::filesystem::remove(System_Text);
  EXPECT_FALSE(Pack_Wait_Ran_Out.load());
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "first" : "second");
    ASSERT_TRUE(packaged[which]);
    Expect_Packed_System_Text(folder, infos[which], which, text);
  }
}

// A report that does not write the system text itself but whose list reaches it by a
// pattern (the service's "*.txt", taken in the program folder) packs it only whole: held
// in the first write of another report that is writing it, it waits for that report's
// lock, and both archives hold the whole text.
thread_local bool Writes_The_Text = false;
thread_local size_t Text_Writer_Calls = 0;
std::atomic<bool> Reader_Go{false};
std::atomic<bool> Reader_Done{false};
std::atomic<bool> Text_Wait_Ran_Out{false};

size_t Hold_The_Text_Writer(int, size_t size) {
  if (Writes_The_Text && ++Text_Writer_Calls == 1) {
    // The text is locked and emptied, none of it written yet.
    Reader_Go = true;
    if (!test_wait::Until(
            [] { return Reader_Done.load() || Get_System_Text_Lock_Waits() > Lock_Waits_Before.load(); },
            test_wait::THREAD_EVENT)) {
      Text_Wait_Ran_Out = true;
    }
  }
  return size;
}

TEST_F(CrashReportFiles, APatternReachingTheSystemTextWaitsForTheReportWritingIt) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  const std::string text = Make_System_Text();
  // An earlier report's text, whole, is what the pattern finds before the writer starts.
  kw_test::Write_File_Text(System_Text, text);
  CrashTestFolder folder;
  CrashReplyStruct reply;
  Parse_Reply("7\n*.txt\n", {}, {}, "", Program, Get_Crash_Allowed_Folders(Program, folder.Path),
              reply);
  ASSERT_EQ(reply.Files.size(), 1u);
  ASSERT_FALSE(reply.Run_Dxdiag);
  Reader_Go = false;
  Reader_Done = false;
  Text_Wait_Ran_Out = false;
  Lock_Waits_Before = Get_System_Text_Lock_Waits();
  CrashReportInfoStruct infos[2];
  bool packaged[2] = {false, false};
  for (int which = 0; which < 2; ++which) {
    infos[which].Program_Name = "Rudado.exe";
    infos[which].Crash_Time = "2026-01-02 03:04:05.000";
    infos[which].Process_Id = uint32_t(51 + which);
  }
  const CrashFileWriteHook previous = Set_Crash_File_Write_Hook_For_Testing(&Hold_The_Text_Writer);
  std::thread writer([&] {
    Writes_The_Text = true;
    std::vector<std::string> files{System_Text};
    packaged[0] = Package_Crash_Report(infos[0], files, true, folder.Path);
  });
  std::thread reader([&] {
    if (test_wait::Until([] { return Reader_Go.load(); }, test_wait::THREAD_EVENT)) {
      std::vector<std::string> files = reply.Files;
      packaged[1] = Package_Crash_Report(infos[1], files, false, folder.Path);
    }
    Reader_Done = true;
  });
  writer.join();
  reader.join();
  Set_Crash_File_Write_Hook_For_Testing(previous);
  std::filesystem::remove(System_Text);
  EXPECT_FALSE(Text_Wait_Ran_Out.load());
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "the report writing the text" : "the report finding it by a pattern");
    ASSERT_TRUE(packaged[which]);
    Expect_Packed_System_Text(folder, infos[which], which, text);
  }
}

// The system text not written (here its name is a second name of a file the service
// also asks for by that file's own name): the system text's name is left out, the other
// file is packed under its own name. A name that reaches the system text through another
// folder's spelling (a link to the program folder) is left out as the name itself is.
TEST_F(CrashReportFiles, AFileListedUnderItsOwnNameIsPackedThoughTheUnwrittenTextIsASecondNameOfIt) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  CrashTestFolder folder;
  const std::string own = folder.File("own.txt");
  kw_test::Write_File_Text(own, "OWN FILE");
  ASSERT_EQ(link(own.c_str(), System_Text.c_str()), 0);
  const std::string alias = folder.File("alias");
  std::filesystem::create_directory_symlink(Program, alias);
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 53;
  std::vector<std::string> files{System_Text, own, alias + "/dxdiag.txt"};
  std::vector<std::string> said;
  const bool packaged = Package_Crash_Report(
      info, files, true, folder.Path, [&said](const KW_string& text) { said.push_back(text); });
  std::filesystem::remove(System_Text);
  ASSERT_TRUE(packaged);
  EXPECT_EQ(std::count(said.begin(), said.end(), "Unable to write the system text " + System_Text + "\r\n"),
            1);
  EXPECT_EQ(kw_test::Read_File_Text(own), "OWN FILE");
  const std::string out = folder.File("out");
  std::system(("unzip -o " + info.Zip_Path + " -d " + out + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(kw_test::Read_File_Text(out + "/own.txt"), "OWN FILE");
  EXPECT_FALSE(std::filesystem::exists(out + "/dxdiag.txt"));
  EXPECT_FALSE(std::filesystem::exists(out + "/alias/dxdiag.txt"));
}

// The names of a zip's entries (unzip's listing).
std::vector<std::string> Names_In_Archive(const std::string& zip) {
  std::vector<std::string> names;
  FILE* list = popen(("unzip -Z1 '" + zip + "' 2>/dev/null").c_str(), "r");
  if (list == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  pclose(list);
  return names;
}

// A report that does not write the system text, and finds none when it starts, packs no
// text that appears while it packs: that one is another report's, emptied and being
// written under its lock. Here the other report's text appears (made, locked, its first
// bytes written) while this report says that its child's report cannot take its packed
// name (a folder holds that name), after its start and before its archive. The list
// reaches the text by a pattern through the program folder's own name, and through a
// link to that folder.
TEST_F(CrashReportFiles, ASystemTextAppearingWhileAReportPacksIsLeftOutWhateverSpellingReachesIt) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  CrashTestFolder folder;
  const std::string alias = folder.File("alias");
  std::filesystem::create_directory_symlink(Program, alias);
  const struct {
    const char* Name;
    std::string Pattern;
  } rows[] = {
      {"the program folder's own name", Program + "*.txt"},
      {"a link to the program folder", alias + "/*.txt"},
  };
  uint32_t process_id = 71;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::filesystem::remove(System_Text);
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = process_id++;
    CrashReportInfoStruct named = info;
    Set_Crash_Report_Paths(named, folder.Path);
    std::filesystem::create_directory(named.Base_Path + "_Except.txt");
    const std::string child_report =
        folder.Path + "/_Except_" + std::to_string(info.Process_Id) + ".txt";
    kw_test::Write_File_Text(child_report, "REPORT");
    int other_report = -1;
    const auto status = [&](const KW_string& text) {
      if (other_report >= 0 || text.rfind("Unable to rename", 0) != 0) return;
      other_report = open(System_Text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (other_report < 0) return;
      if (flock(other_report, LOCK_EX) != 0 || write(other_report, "PART", 4) != 4) {
        close(other_report);
        other_report = -2;
      }
    };
    std::vector<std::string> files{row.Pattern};
    const bool packaged = Package_Crash_Report(info, files, false, folder.Path, status);
    if (other_report >= 0) close(other_report);
    std::filesystem::remove(System_Text);
    ASSERT_GE(other_report, 0) << "the other report's text was not made while this one packed";
    ASSERT_TRUE(packaged);
    const std::vector<std::string> entries = Names_In_Archive(info.Zip_Path);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& entry) {
                              return entry.size() >= 10 &&
                                     entry.compare(entry.size() - 10, 10, "dxdiag.txt") == 0;
                            }),
              0);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&info](const std::string& entry) {
                              return entry.find("_Except_" + std::to_string(info.Process_Id) +
                                                ".txt") != std::string::npos;
                            }),
              1);
  }
}

// The system text not written (its name is a second name of a file of the report's own):
// no pattern finds what its name holds, whatever spelling of the program folder it goes
// through (a linked folder, "." and ".." parts), while the other name, listed after the
// pattern, is packed under its own name with its own bytes. The other texts the pattern
// finds there (one of this test's, and any other test process's) are packed and unpack
// cleanly: no entry climbs by "..", whatever spelling reached its file.
TEST_F(CrashReportFiles, APatternThroughAnotherSpellingOfTheProgramFolderFindsNoUnwrittenText) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  const std::string program_part = std::filesystem::path(Program).parent_path().filename().string();
  ASSERT_FALSE(program_part.empty());
  const std::string beside_name = "kwcrash-spelled-" + std::to_string(getpid()) + ".txt";
  kw_test::Write_File_Text(Program + beside_name, "BESIDE");
  // Removed however the test ends: other test processes pack this folder's texts too.
  struct Removed {
    std::string Path;
    ~Removed() { std::filesystem::remove(Path); }
  } const beside_removed{Program + beside_name};
  // Relative to the data folder: the alias is a link to the program folder made there.
  const std::vector<std::string> patterns = {
      Program + "*.txt",                         // the program folder as the text is named
      "alias/*.txt",                              // through the linked folder
      "alias/dx*.t?t",                            // a narrower pattern through it
      "alias/./*.txt",                            // with a "." part
      "alias/../" + program_part + "/*.txt",      // back into it by ".."
      "alias/dxdiag.txt",                         // the name itself through the link
  };
  for (const std::string& spelling : patterns) {
    SCOPED_TRACE(spelling);
    std::filesystem::remove(System_Text);
    CrashTestFolder folder;
    const std::string own = folder.File("own.txt");
    kw_test::Write_File_Text(own, "OWN FILE");
    ASSERT_EQ(link(own.c_str(), System_Text.c_str()), 0);
    std::filesystem::create_directory_symlink(Program, folder.File("alias"));
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = 54;
    const std::string pattern = spelling[0] == '/' ? spelling : folder.File(spelling);
    std::vector<std::string> files{pattern, own};
    std::vector<std::string> said;
    const bool packaged = Package_Crash_Report(
        info, files, true, folder.Path, [&said](const KW_string& text) { said.push_back(text); });
    std::filesystem::remove(System_Text);
    ASSERT_TRUE(packaged);
    EXPECT_EQ(said, std::vector<std::string>{"Unable to write the system text " + System_Text + "\r\n"});
    const std::string out = folder.File("out");
    ASSERT_EQ(std::system(("unzip -o '" + info.Zip_Path + "' -d '" + out + "' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(kw_test::Read_File_Text(out + "/own.txt"), "OWN FILE");
    std::vector<std::string> texts, beside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      if (entry.path().filename() == "dxdiag.txt") texts.push_back(entry.path().string());
      if (entry.path().filename() == beside_name) beside.push_back(entry.path().string());
    }
    EXPECT_TRUE(texts.empty()) << texts.front();
    // The narrower patterns do not reach it.
    if (spelling.find("*.txt") != std::string::npos) {
      ASSERT_EQ(beside.size(), 1u);
      EXPECT_EQ(kw_test::Read_File_Text(beside.front()), "BESIDE");
    }
  }
}

// The index and the system text, written whole, are kept when their close is only
// interrupted (EINTR: the descriptor is released, the bytes stay) and packed as usual;
// a close that reports a failed write (EIO) leaves neither, and each is said.
TEST_F(CrashReportFiles, AnInterruptedCloseKeepsTheIndexAndSystemTextAndAFailedOneRemovesThem) {
  ASSERT_NO_FATAL_FAILURE(Take_System_Text_Turn());
  for (const CrashCloseCase& c : CRASH_CLOSE_CASES) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove(System_Text);
    CrashTestFolder folder;
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = 31;
    std::vector<std::string> files{System_Text};
    std::vector<std::string> said;
    bool packaged = false;
    {
      const CrashCloseAnswer answer(c.Error);
      packaged = Package_Crash_Report(info, files, true, folder.Path,
                                      [&said](const KW_string& text) { said.push_back(text); });
    }
    ASSERT_TRUE(packaged);
    const std::string out = folder.File("out");
    std::system(("unzip -o " + info.Zip_Path + " -d " + out + " >/dev/null 2>&1").c_str());
    const size_t said_text = size_t(std::count(
        said.begin(), said.end(), "Unable to write the system text " + System_Text + "\r\n"));
    const size_t said_index =
        size_t(std::count(said.begin(), said.end(),
                          "Unable to write the crash report index " + info.Base_Path + ".txt\r\n"));
    EXPECT_EQ(std::filesystem::exists(info.Base_Path + ".txt"), c.Kept);
    EXPECT_EQ(said_index, c.Kept ? 0u : 1u);
    EXPECT_EQ(said_text, c.Kept ? 0u : 1u);
    // The turn keeps the other test processes off the name meanwhile: what is there is
    // what this report left.
    EXPECT_EQ(std::filesystem::exists(System_Text), c.Kept);
    EXPECT_EQ(kw_test::Read_File_Text(out + "/dxdiag.txt") == Make_System_Text(), c.Kept);
    std::filesystem::remove(System_Text);
  }
}

// A relative name the service asks for is judged in the program folder and packed from
// there, not from the current folder, under the name it was asked by.
TEST_F(CrashReportFiles, RelativeServerNamesArePackedFromTheProgramFolder) {
  CrashTestFolder folder;
  KW_string program;
  ASSERT_TRUE(Get_Program_Folder(program));
  const std::string name = "kwcrash-asked-" + std::to_string(getpid()) + ".txt";
  const std::string in_program = program + name;
  kw_test::Write_File_Text(in_program, "PROGRAM FOLDER");
  kw_test::Write_File_Text(folder.File(name), "CURRENT FOLDER");
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path);
  CrashReplyStruct reply;
  Parse_Reply("7\n" + name + "\n", {}, {}, "", program,
              Get_Crash_Allowed_Folders(program, folder.Path), reply);
  const bool zipped = Zip_Files(folder.File("asked.zip"), reply.Files, folder.Path);
  std::filesystem::current_path(old);
  std::filesystem::remove(in_program);
  ASSERT_TRUE(zipped);
  ASSERT_EQ(reply.Files.size(), 1u);
  const std::string out = folder.File("out");
  ASSERT_EQ(std::system(("unzip -o " + folder.File("asked.zip") + " -d " + out + " >/dev/null").c_str()), 0);
  EXPECT_EQ(kw_test::Read_File_Text(out + "/" + name), "PROGRAM FOLDER");
}

// A name the service asks for is judged once expanded, and the file packed is the one
// judged: an expansion that yields another %VAR% is not expanded again on the way to the
// zip (which would lead out of the allowed folders).
TEST(CrashReply, ANameIsExpandedOnceJudgedAndPackedAlike) {
  CrashTestFolder folder;
  KW_string program;
  ASSERT_TRUE(Get_Program_Folder(program));
  const std::string secret = folder.File("secret.txt");
  kw_test::Write_File_Text(secret, "NOT ASKED FOR");
  // From the program folder up to the root, then down to the file.
  std::string up;
  for (char c : std::filesystem::path(program).lexically_normal().string()) {
    if (c == '/') up += "../";
  }
  setenv("KWCRASH_INNER_NAME", (up + secret.substr(1)).c_str(), 1);
  setenv("KWCRASH_OUTER_NAME", "%KWCRASH_INNER_NAME%", 1);
  CrashReplyStruct reply;
  Parse_Reply("7\n%KWCRASH_OUTER_NAME%\n", {}, {}, "", program,
              Get_Crash_Allowed_Folders(program, folder.Path), reply);
  std::vector<KW_string> added;
  const bool zipped = Zip_Files(folder.File("asked.zip"), reply.Files, folder.Path, &added);
  unsetenv("KWCRASH_OUTER_NAME");
  unsetenv("KWCRASH_INNER_NAME");
  EXPECT_TRUE(zipped);
  EXPECT_TRUE(reply.Files.empty()) << reply.Files.front();
  EXPECT_TRUE(added.empty()) << added.front();
}

// The soft file-size limit back at the hard one: the next writes succeed.
void Lift_Size_Limit(int) {
  rlimit size;
  getrlimit(RLIMIT_FSIZE, &size);
  size.rlim_cur = size.rlim_max;
  setrlimit(RLIMIT_FSIZE, &size);
}

// Packs the dump alone while files are limited to limit bytes until the first write past
// it (which fails), as a passing write error; exits 0 when nothing was packaged, the dump
// stays and no cut zip is left.
void Package_With_One_Failed_Write(CrashReportInfoStruct info, const std::string& folder,
                                   rlim_t limit) {
  signal(SIGXFSZ, &Lift_Size_Limit);
  rlimit size;
  getrlimit(RLIMIT_FSIZE, &size);
  size.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &size);
  std::vector<std::string> files = {info.Dump_Path};
  const bool packaged = Package_Crash_Report(info, files, false, folder);
  CrashReportInfoStruct named = info;
  Set_Crash_Report_Paths(named, folder);
  std::_Exit(!packaged && std::filesystem::exists(info.Dump_Path) &&
                     !std::filesystem::exists(named.Zip_Path)
                 ? 0
                 : 1);
}

// A write of the zip fails part-way through the dump's entry (the file-size limit, lifted
// again at once, so the later writes succeed): the archive is not whole, so nothing is
// packaged and the dump stays.
TEST(CrashReportFilesDeathTest, ADumpCutShortInTheZipStays) {
  CrashTestFolder folder;
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 11;
  info.Dump_Path = folder.File("Rudado_T11.dmp");
  // Bytes deflate cannot shrink, four times the limit.
  std::string bytes(4 << 20, '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : bytes) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = char(state);
  }
  kw_test::Write_File_Text(info.Dump_Path, bytes);
  kw_test::Write_File_Text(folder.File("_Except_11.txt"), "REPORT");
  EXPECT_EXIT(Package_With_One_Failed_Write(info, folder.Path, 1 << 20),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::filesystem::file_size(info.Dump_Path), bytes.size());
}

}  // namespace
