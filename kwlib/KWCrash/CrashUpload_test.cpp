#include "KWCrash/CrashUpload.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "KWCrash/CrashStatusWindow.h"
#include "KWCrash/ExceptionReport.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Http.h"
#include "platform/Threads.h"
#include "testing/HostileFileNames.h"
#include "testing/HttpTestPeer.h"
#include "testing/ScriptedHttpPeer.h"
#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"
#include "testing/TestShards.h"

namespace {

namespace fs = std::filesystem;

const std::string DELIMITER = CRASH_UPLOAD_DELIMITER;
const std::string CLIENT = "/ZADEROCrashUpload/Client";
const std::string FILES = "/ZADEROCrashUpload/CrashFiles";

bool Exists(const std::string& path) { return fs::exists(path); }

struct UploadFixture : ::testing::Test {
  CrashTestFolder Folder;
  std::string Old_Directory;
  kw_test::HttpTestPeer Peer;
  CrashStatusWindowClass Window;
  CrashUploadClass Upload;
  std::string Dump;
  std::string Report_Name = "Rudado-exe_2026-01-02_03-04-05-000_77";

  void SetUp() override {
    Old_Directory = fs::current_path();
    fs::create_directory(Folder.File("record"));
    fs::current_path(Folder.Path);
    Clear_Crash_File_Lists();
    Set_Skip_Crash_Packaging(false);
    Dump = Folder.File("Rudado_T77.dmp");
    kw_test::Write_File_Text(Dump, "MDMP dump bytes");
    kw_test::Write_File_Text(Folder.File("_Except_77.txt"), "Build: Rudado.exe 1.2.3\n");
  }
  void TearDown() override {
    Peer.Stop();
    fs::current_path(Old_Directory);
    Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
    Set_Skip_Crash_Packaging(false);
    unsetenv(HTTP_TLS_CA_FILE_SETTING);
  }
  std::string Address(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Peer.Port) + "/";
  }
  void Use_Peer(const std::string& replies, const char* scheme = "http", const std::string& cert = "",
                const std::string& key = "") {
    ASSERT_TRUE(Peer.Start(Folder.File("record"), replies, cert, key));
    const std::string address = Address(scheme);
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  }
  void Use_Server_Down() {
    ASSERT_TRUE(Peer.Start(Folder.File("record")));
    const std::string address = Address();
    Peer.Stop();
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  }
  void Run_Upload() {
    ASSERT_TRUE(Upload.Start_Crash_Upload(Dump, 0x1234, "Rudado.exe", "2026-01-02 03:04:05.000",
                                          "a b:c", "x&y", "1.2.3", 0x40ABCD, 0, &Window, 77));
    ASSERT_TRUE(test_wait::Until([&] { return Upload.Is_Finished(); }, test_wait::PROCESS_EVENT));
  }
  std::string Base() const { return Folder.File(Report_Name); }
};

TEST_F(UploadFixture, FullUpload) {
  Use_Peer("{\"" + CLIENT + "\": [\"1234\\r\\n*.dmp\\r\\n\"], \"" + FILES + "\": [\"success\"]}");
  Run_Upload();
  EXPECT_TRUE(Upload.Is_Upload_Done());
  EXPECT_TRUE(Upload.Is_Report_Sent());
  const auto requests = Peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Head.rfind("POST " + CLIENT + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].Head.find("Referer: " + Address() + "\r\n"), std::string::npos);
  EXPECT_NE(requests[0].Head.find("User-Agent: KWLibCrashUpload\r\n"), std::string::npos);
  EXPECT_NE(requests[0].Head.find("Content-Type: application/x-www-form-urlencoded\r\n"),
            std::string::npos);
  // No fingerprint was computed in this process: both texts are empty.
  EXPECT_EQ(requests[0].Body,
            "user=a+b%3Ac.x%26y&client_version=1.2.3&exe_name=Rudado.exe&crash_hash=00001234"
            "&crash_timestamp=2026-01-02+03%3A04%3A05.000&hardware_sig=&hardware_feat="
            "&eip=000000000040ABCD");

  const std::string zip_path = Base() + ".zip";
  const std::string head =
      DELIMITER + "\r\nContent-Disposition: form-data; name=\"crash_hash\"\r\n\r\n00001234\r\n" +
      DELIMITER + "\r\nContent-Disposition: form-data; name=\"crash_id\"\r\n\r\n1234\r\n" +
      DELIMITER +
      "\r\nContent-Disposition: form-data; name=\"summary_txt\"; filename=\".\\_Except.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nBuild: Rudado.exe 1.2.3\n\r\n" +
      DELIMITER + "\r\nContent-Disposition: form-data; name=\"zip_file\"; filename=\"" + zip_path +
      "\"\r\nContent-Type: application/x-zip-compressed\r\n\r\n";
  const std::string& body = requests[1].Body;
  ASSERT_GT(body.size(), head.size() + DELIMITER.size() + 6);
  EXPECT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(body.size() - DELIMITER.size() - 6), "\r\n" + DELIMITER + "--\r\n");
  EXPECT_EQ(requests[1].Head.rfind("POST " + FILES + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[1].Head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(requests[1].Head.find("Content-Type: multipart/form-data; boundary=" +
                                  DELIMITER.substr(2) + "\r\n"),
            std::string::npos);
  EXPECT_NE(requests[1].Head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  const std::string zip = body.substr(head.size(), body.size() - head.size() - DELIMITER.size() - 6);
  kw_test::Write_File_Text(Folder.File("sent.zip"), zip);
  ASSERT_EQ(std::system(("unzip -o -q " + Folder.File("sent.zip") + " -d " + Folder.File("out"))
                            .c_str()),
            0);
  EXPECT_EQ(kw_test::Read_File_Text(Folder.File("out/Rudado_T77.dmp")), "MDMP dump bytes");
  EXPECT_EQ(kw_test::Read_File_Text(Folder.File("out/" + Report_Name + "_Except.txt")),
            "Build: Rudado.exe 1.2.3\n");

  EXPECT_EQ(Window.Get_Text(),
            "Contacting crash reporting server: " + Address() +
                "\r\nPackaging report for upload...\r\nSending crash report\r\n" +
                std::to_string(zip.size()) +
                " sent.\r\nWickam Crash Link: \r\nhttp://127.0.0.1:8080/ZADEROCrashViewer/"
                "RudadoZetFile?id=1234&type=report\r\nDone.\r\n");
  for (const std::string& gone : {Dump, zip_path, Base() + ".txt", Base() + "_Except.txt"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
}

TEST_F(UploadFixture, NothingWantedDeletesTheLocalFiles) {
  kw_test::Write_File_Text(Folder.File("_Except.txt"), "in-process report");
  Use_Peer("{\"" + CLIENT + "\": [\"-1\\r\\n\"]}");
  Run_Upload();
  EXPECT_EQ(Peer.Requests().size(), 1u);
  EXPECT_NE(Window.Get_Text().find("Nothing to do\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(Dump));
  EXPECT_FALSE(Exists(Folder.File("_Except.txt")));
}

TEST_F(UploadFixture, AnIdAloneKeepsTheFilesForLater) {
  Use_Peer("{\"" + CLIENT + "\": [\"1234\"]}");
  Run_Upload();
  EXPECT_NE(Window.Get_Text().find("Nothing to do\r\n(Disconnected) Packaging"), std::string::npos);
  EXPECT_FALSE(Upload.Is_Report_Sent());
  // Not uploaded and packaging not skipped: the files are kept packed for a resend.
  EXPECT_TRUE(Exists(Base() + ".zip"));
  EXPECT_TRUE(Exists(Base() + ".txt"));
}

TEST_F(UploadFixture, SuccessWithALineEndFailsAndAnUnaskedDumpStays) {
  // A relative name is taken in the program folder.
  const std::string other = "kwcrash-other-" + std::to_string(getpid()) + ".txt";
  Use_Peer("{\"" + CLIENT + "\": [\"1234\\r\\n" + other + "\\r\\n/etc/passwd\\r\\n..\\\\x.txt\\r\\n\"], \"" +
           FILES + "\": [\"success\\r\\n\"]}");
  const std::string in_program = Make_Program_Folder_Path(other.c_str());
  kw_test::Write_File_Text(in_program, "other");
  Run_Upload();
  std::filesystem::remove(in_program);
  EXPECT_FALSE(Upload.Is_Upload_Done());
  EXPECT_TRUE(Upload.Is_Report_Sent());
  EXPECT_NE(Window.Get_Text().find("Upload failed!, Response: success\r\n\r\nUnable to complete "
                                   "sending of error report\r\n"),
            std::string::npos);
  EXPECT_TRUE(Exists(Dump));  // not asked for, so not zipped, so not deleted
  const std::string zip = Base() + ".zip";
  ASSERT_TRUE(Exists(zip));
  ASSERT_EQ(std::system(("unzip -o -q " + zip + " -d " + Folder.File("out")).c_str()), 0);
  EXPECT_EQ(kw_test::Read_File_Text(Folder.File("out/" + other)), "other");
  EXPECT_FALSE(Exists(Folder.File("out/passwd")));
  EXPECT_FALSE(Exists(Folder.File("out/etc")));
  EXPECT_TRUE(Exists(Base() + ".txt"));
}

TEST_F(UploadFixture, ServerDownPackagesForLaterAndResends) {
  Use_Server_Down();
  Run_Upload();
  EXPECT_NE(Window.Get_Text().find("Unable to complete sending of error report\r\n(Disconnected) "
                                   "Packaging report for upload at later time...\r\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(Dump));
  ASSERT_TRUE(Exists(Base() + ".zip"));
  EXPECT_EQ(kw_test::Read_File_Text(Base() + ".txt"),
            Dump + "\r\nRudado.exe\r\n2026-01-02 03:04:05.000\r\n" + Base() +
                "\r\na b:c\r\nx&y\r\n1.2.3\r\n4660,0,4238285\r\n77\r\n");

  Use_Peer("{\"" + CLIENT + "\": [\"55\\r\\n*.dmp\\r\\n\"], \"" + FILES + "\": [\"success\"]}");
  ASSERT_TRUE(Resend_Pending_Crash_Reports(true));
  EXPECT_TRUE(Is_Resend_Finished());
  const auto requests = Peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].Body.find("name=\"crash_id\"\r\n\r\n55\r\n"), std::string::npos);
  EXPECT_FALSE(Exists(Base() + ".zip"));
  EXPECT_FALSE(Exists(Base() + ".txt"));
}

TEST_F(UploadFixture, ServerDownWithSkipPackagingDeletes) {
  Set_Skip_Crash_Packaging(true);
  Use_Server_Down();
  Run_Upload();
  EXPECT_EQ(Window.Get_Text().find("(Disconnected)"), std::string::npos);
  EXPECT_FALSE(Exists(Dump));
  EXPECT_FALSE(Exists(Base() + ".zip"));
}

TEST_F(UploadFixture, NoAddressNoUpload) {
  Set_Crash_Upload_Address(u"");
  EXPECT_FALSE(Upload.Start_Crash_Upload(Dump, 1, "R", "t", "u", "v", "1", 0, 0, nullptr, 1));
  EXPECT_TRUE(Upload.Is_Finished());
  EXPECT_EQ(Upload.Get_Zip_Path(), "");
}

TEST_F(UploadFixture, HttpsUsesTheConfiguredCA) {
  ASSERT_TRUE(kw_test::Make_Test_Certificates(Folder.Path));
  setenv(HTTP_TLS_CA_FILE_SETTING, Folder.File("ca.pem").c_str(), 1);
  Use_Peer("{\"" + CLIENT + "\": [\"1234\"]}", "https", Folder.File("server.pem"),
           Folder.File("server.key"));
  Run_Upload();
  EXPECT_EQ(Peer.Requests().size(), 1u);
  EXPECT_NE(Window.Get_Text().find("Nothing to do\r\n"), std::string::npos);

  CrashUploadClass second;
  CrashStatusWindowClass window;
  setenv(HTTP_TLS_CA_FILE_SETTING, Folder.File("other_ca.pem").c_str(), 1);
  ASSERT_TRUE(second.Start_Crash_Upload(Dump, 1, "Rudado.exe", "t", "u", "v", "1", 0, 0, &window, 77));
  ASSERT_TRUE(test_wait::Until([&] { return second.Is_Finished(); }, test_wait::PROCESS_EVENT));
  EXPECT_EQ(Peer.Requests().size(), 1u);
  EXPECT_NE(window.Get_Text().find("Unable to complete sending of error report\r\n"),
            std::string::npos);
}

// The server's answer to the report's first request trickles past the call total (a
// byte every 100 ms, never silent for the silence bound) or is cut short by its close
// (short of its length, or a chunk without the last): the contact fails within a
// generous deadline and the report is packaged for later, though the bytes that came
// read as a crash id and a file list. A whole answer goes on to send the files.
TEST_F(UploadFixture, AnAnswerThatTricklesOrIsCutShortIsAFailedContact) {
  using kw_test::ScriptedHttpPeer;
  using After = ScriptedHttpPeer::After;
  const std::string wanted = "1234\r\n*.dmp\r\n";
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof(chunk_size), "%zx", wanted.size());
  const struct {
    const char* name;
    ScriptedHttpPeer::Reply reply;
    bool done;
  } cases[] = {
      {"trickle past the total",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + wanted, After::CLOSE, std::string(100000, '\n'),
        std::chrono::milliseconds(100)},
       false},
      {"cut short of its length", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + wanted, After::CLOSE}, false},
      {"cut short chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunk_size) + "\r\n" + wanted + "\r\n", After::CLOSE}, false},
      {"whole", {ScriptedHttpPeer::Whole_Reply(wanted)}, true},
  };
  struct CallTotal {
    CallTotal() {
      Http_Set_Default_Timeouts_For_Tests(0, 1000, 1000);
      Http_Set_Default_Call_Total_For_Tests(3000);
    }
    ~CallTotal() {
      Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
      Http_Set_Default_Call_Total_For_Tests(0);
    }
  } total;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kw_test::Write_File_Text(Dump, "MDMP dump bytes");
    fs::remove(Base() + ".zip");
    ScriptedHttpPeer peer;
    ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request& request) {
      return request.Line().rfind("POST " + CLIENT + " ", 0) == 0 ? c.reply
                                                                 : ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("success")};
    }));
    const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
    CrashStatusWindowClass window;
    CrashUploadClass upload;
    ASSERT_TRUE(upload.Start_Crash_Upload(Dump, 0x1234, "Rudado.exe", "2026-01-02 03:04:05.000", "a b:c", "x&y",
                                          "1.2.3", 0x40ABCD, 0, &window, 77));
    EXPECT_TRUE(test_wait::Until([&] { return upload.Is_Finished(); }, test_wait::PROCESS_EVENT));
    peer.Stop();
    ASSERT_TRUE(test_wait::Until([&] { return upload.Is_Finished(); }, test_wait::PROCESS_EVENT));
    EXPECT_EQ(upload.Is_Upload_Done(), c.done) << window.Get_Text();
    EXPECT_EQ(peer.Requests().size(), c.done ? 2u : 1u);
    if (!c.done) {
      EXPECT_NE(window.Get_Text().find("Unable to complete sending of error report\r\n(Disconnected) "
                                       "Packaging report for upload at later time...\r\n"),
                std::string::npos)
          << window.Get_Text();
      EXPECT_TRUE(Exists(Base() + ".zip"));
    }
  }
}

// The report's summary at <base>_Except.txt held by a FIFO, a link or a file larger than
// any report: the upload completes within seconds and sends "NO-EXCEPT-FILE", reading
// nothing through the entry (nor packing it).
TEST_F(UploadFixture, ASummaryThatIsNotAWholeRegularReportIsSentAsNoExceptFile) {
  Use_Peer("{\"" + CLIENT + "\": [\"1234\\r\\n*.dmp\\r\\n\"], \"" + FILES + "\": [\"success\"]}");
  const std::string elsewhere = kw_test::Make_Temp_Folder("kwcrash-elsewhere");
  const std::string target = elsewhere + "/target.txt";
  enum class Entry { FIFO, SYMLINK, OVERSIZE };
  for (const Entry entry : {Entry::FIFO, Entry::SYMLINK, Entry::OVERSIZE}) {
    SCOPED_TRACE(int(entry));
    const size_t before = Peer.Requests().size();
    kw_test::Write_File_Text(Dump, "MDMP dump bytes");
    // The child's report is gone; the summary's name is held instead.
    fs::remove(Folder.File("_Except_77.txt"));
    const std::string summary = Base() + "_Except.txt";
    if (entry == Entry::FIFO) {
      ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::FIFO, summary, target));
    }
    if (entry == Entry::SYMLINK) {
      ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::SYMLINK, summary, target));
    }
    if (entry == Entry::OVERSIZE) kw_test::Write_File_Text(summary, std::string(REPORT_BUFFER_LIMIT + 1, 'r'));
    CrashStatusWindowClass window;
    CrashUploadClass upload;
    ASSERT_TRUE(upload.Start_Crash_Upload(Dump, 0x1234, "Rudado.exe", "2026-01-02 03:04:05.000", "a b:c", "x&y",
                                          "1.2.3", 0x40ABCD, 0, &window, 77));
    const bool finished = test_wait::Until([&] { return upload.Is_Finished(); },
                                           std::chrono::milliseconds(20000 * test_wait::SLOWDOWN));
    if (!finished && entry == Entry::FIFO) {
      // Lets a reader blocked on the FIFO go, so that the test can end.
      const int writer = open(summary.c_str(), O_WRONLY | O_NONBLOCK);
      test_wait::Until([&] { return upload.Is_Finished(); }, test_wait::PROCESS_EVENT);
      if (writer >= 0) close(writer);
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(upload.Is_Upload_Done()) << window.Get_Text();
    const auto requests = Peer.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string& body = requests.back().Body;
    EXPECT_NE(body.find("filename=\".\\_Except.txt\"\r\nContent-Type: text/plain\r\n\r\nNO-EXCEPT-FILE\r\n"),
              std::string::npos)
        << body.substr(0, 1200);
    EXPECT_EQ(body.find(kw_test::HOSTILE_TARGET_TEXT), std::string::npos);
    fs::remove(summary);
  }
  EXPECT_EQ(kw_test::Read_File_Text(target), kw_test::HOSTILE_TARGET_TEXT);
  std::error_code ignored;
  fs::remove_all(elsewhere, ignored);
}

// What of a crash is left in the data folder once its reporter has ended (the dump,
// the child's report "_Except_77.txt", the in-process "_Except.txt", the package, its
// report copy and index), the dump named with '/' or, as the launcher names it, with
// '\\': with skip-packaging on nothing, whatever the contact gave; with it off, nothing
// after a "-1" either (the service wants nothing of this crash, attached files
// included: nothing is packed, sent or kept), and the package after a failed contact.
TEST_F(UploadFixture, WhatOfACrashStaysOnceTheReporterEnds) {
  using kw_test::ScriptedHttpPeer;
  std::string first_reply;
  ScriptedHttpPeer peer;
  ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request& request) {
    return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply(
        request.Line().rfind("POST " + CLIENT + " ", 0) == 0 ? first_reply : "success")};
  }));
  const std::string answering = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
  // The package for a resend; the in-process report stays as packaging leaves it.
  const std::string kept_package[] = {Report_Name + ".txt", Report_Name + ".zip", Report_Name + "_Except.txt",
                                      "_Except.txt"};
  const struct {
    const char* name;
    bool skip;
    const char* reply;  // null: the server is down
    bool attached;
    std::set<std::string> left;
  } cases[] = {
      {"skip, server down", true, nullptr, false, {}},
      {"skip, -1", true, "-1\r\n", false, {}},
      {"skip, an id alone", true, "1234\r\n", false, {}},
      {"-1", false, "-1\r\n", false, {}},
      {"-1 with an attached file", false, "-1\r\n", true, {}},
      {"server down", false, nullptr, false, {std::begin(kept_package), std::end(kept_package)}},
  };
  const std::string attached = Folder.File("attached.log");
  for (const auto& c : cases) {
    for (const char* separator : {"/", "\\"}) {
      SCOPED_TRACE(std::string(c.name) + ", dump named with " + separator);
      for (const auto& entry : fs::directory_iterator(Folder.Path)) {
        if (entry.path().filename() != "record") fs::remove_all(entry.path());
      }
      kw_test::Write_File_Text(Dump, "MDMP dump bytes");
      kw_test::Write_File_Text(Folder.File("_Except_77.txt"), "Build: Rudado.exe 1.2.3\n");
      kw_test::Write_File_Text(Folder.File("_Except.txt"), "in-process report");
      Clear_Crash_File_Lists();
      if (c.attached) {
        kw_test::Write_File_Text(attached, "attached");
        Add_Crash_Attached_File(attached.c_str());
      }
      Set_Skip_Crash_Packaging(c.skip);
      first_reply = c.reply != nullptr ? c.reply : "";
      const std::string address = c.reply != nullptr ? answering : "http://127.0.0.1:1/";
      Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
      const size_t requests_before = peer.Requests().size();
      CrashStatusWindowClass window;
      CrashUploadClass upload;
      ASSERT_TRUE(upload.Start_Crash_Upload(Folder.Path + separator + "Rudado_T77.dmp", 0x1234, "Rudado.exe",
                                            "2026-01-02 03:04:05.000", "a b:c", "x&y", "1.2.3", 0x40ABCD, 0,
                                            &window, 77));
      ASSERT_TRUE(test_wait::Until([&] { return upload.Is_Finished(); }, test_wait::PROCESS_EVENT));
      Clear_Crash_File_Lists();
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(Folder.Path)) {
        const std::string name = entry.path().filename().string();
        if (name != "record" && entry.path() != attached) left.insert(name);
      }
      EXPECT_EQ(left, c.left) << window.Get_Text();
      EXPECT_FALSE(upload.Is_Upload_Done());
      if (c.reply != nullptr) {
        EXPECT_EQ(peer.Requests().size(), requests_before + 1);
        EXPECT_FALSE(upload.Is_Report_Sent());
      }
      if (c.reply != nullptr && c.reply[0] == '-') {
        EXPECT_EQ(window.Get_Text().find("(Disconnected)"), std::string::npos) << window.Get_Text();
      }
      if (c.attached) {
        EXPECT_TRUE(Exists(attached));
      }
    }
  }
}

// The service answers the files' request before it has read the zip ("success" at once,
// or a redirect the client follows as a GET that answers "success"): the zip did not go
// whole, so the send failed and the package and its index stay for a resend. A service
// that reads the whole request and answers "success" gets the upload done.
TEST_F(UploadFixture, AFilesRequestAnsweredBeforeTheZipWentWholeIsAFailedSend) {
  using kw_test::ScriptedHttpPeer;
  const std::string moved = "/ZADEROCrashUpload/Moved";
  const struct {
    const char* name;
    bool unread;
    std::string answer;
    bool done;
  } cases[] = {
      {"success before the zip", true, ScriptedHttpPeer::Whole_Reply("success"), false},
      {"redirect before the zip, success as a GET", true,
       "HTTP/1.1 302 Found\r\nLocation: " + moved + "\r\nContent-Length: 0\r\n\r\n", false},
      {"success after the whole zip", false, ScriptedHttpPeer::Whole_Reply("success"), true},
  };
  // Random bytes, so that the zip is as large: far more than the peer's and the
  // system's buffers take while the peer reads nothing.
  std::string dump(2 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : dump) {
    state = state * 1664525u + 1013904223u;
    c = char(state >> 24);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kw_test::Write_File_Text(Dump, dump);
    kw_test::Write_File_Text(Folder.File("_Except_77.txt"), "Build: Rudado.exe 1.2.3\n");
    for (const std::string& gone : {Base() + ".zip", Base() + ".txt", Base() + "_Except.txt"}) fs::remove(gone);
    ScriptedHttpPeer peer;
    peer.Receive_Buffer = 4096;
    if (c.unread) {
      peer.Answer_Unread = [](const std::string& head) { return head.rfind("POST " + FILES + " ", 0) == 0; };
    }
    ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request& request) {
      if (request.Line().rfind("POST " + CLIENT + " ", 0) == 0) {
        return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("1234\r\n*.dmp\r\n")};
      }
      if (request.Line().rfind("POST " + FILES + " ", 0) == 0) return ScriptedHttpPeer::Reply{c.answer};
      return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("success")};
    }));
    const std::string address = "http://127.0.0.1:" + std::to_string(peer.Port) + "/";
    Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
    CrashStatusWindowClass window;
    CrashUploadClass upload;
    ASSERT_TRUE(upload.Start_Crash_Upload(Dump, 0x1234, "Rudado.exe", "2026-01-02 03:04:05.000", "a b:c", "x&y",
                                          "1.2.3", 0x40ABCD, 0, &window, 77));
    ASSERT_TRUE(test_wait::Until([&] { return upload.Is_Finished(); }, test_wait::PROCESS_EVENT));
    peer.Stop();
    const std::string text = window.Get_Text();
    EXPECT_EQ(upload.Is_Upload_Done(), c.done) << text;
    EXPECT_TRUE(upload.Is_Report_Sent());
    EXPECT_FALSE(Exists(Dump));  // packed
    if (c.done) {
      EXPECT_NE(text.find("Done.\r\n"), std::string::npos) << text;
      for (const std::string& gone : {Base() + ".zip", Base() + ".txt", Base() + "_Except.txt"}) {
        EXPECT_FALSE(Exists(gone)) << gone;
      }
      continue;
    }
    EXPECT_NE(text.find("Sending crash report\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Unable to complete sending of error report\r\n")) << text;
    EXPECT_EQ(text.find("Done.\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("(Disconnected)"), std::string::npos) << text;
    // Kept for a resend: the zip with the dump in it, its report copy and its index.
    EXPECT_TRUE(Exists(Base() + "_Except.txt"));
    EXPECT_TRUE(Exists(Base() + ".txt"));
    const std::string out = Folder.File("out");
    fs::remove_all(out);
    EXPECT_EQ(std::system(("unzip -o -q " + Base() + ".zip -d " + out + " 2>/dev/null").c_str()), 0);
    EXPECT_TRUE(Exists(out + "/Rudado_T77.dmp") && kw_test::Read_File_Text(out + "/Rudado_T77.dmp") == dump);
  }
}

// The owner polls the reporter while it runs (the holder's zip path; the thread's facts,
// file list and flags), with the server down (the report is packaged for later) and
// with a server that asks for the dump and takes it: every value read is one the
// reporter published whole, and the last ones are the crash's.
TEST_F(UploadFixture, GettersPolledWhileTheReporterRunsReadWholeValues) {
  using kw_test::ScriptedHttpPeer;
  ScriptedHttpPeer peer;
  ASSERT_TRUE(peer.Start(AF_INET, [](const ScriptedHttpPeer::Request& request) {
    return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply(
        request.Line().rfind("POST " + CLIENT + " ", 0) == 0 ? "1234\r\n*.dmp\r\n" : "success")};
  }));
  const struct {
    const char* name;
    std::string address;
    uint32_t crash_id;
  } cases[] = {
      {"server down", "http://127.0.0.1:1/", 0},
      {"answering", "http://127.0.0.1:" + std::to_string(peer.Port) + "/", 1234},
  };
  const std::string zip_path = Base() + ".zip";
  const auto whole = [&](const std::string& path) { return path.empty() || path == zip_path; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set_Crash_Upload_Address(KW_wstring(c.address.begin(), c.address.end()));
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      for (const std::string& gone : {zip_path, Base() + ".txt", Base() + "_Except.txt"}) fs::remove(gone);
      kw_test::Write_File_Text(Dump, "MDMP");
      kw_test::Write_File_Text(Folder.File("_Except_77.txt"), "Build: Rudado.exe 1.2.3\n");
      CrashUploadClass upload;
      ASSERT_TRUE(upload.Start_Crash_Upload(Dump, 0x1234, "Rudado.exe", "2026-01-02 03:04:05.000", "a b:c", "x&y",
                                            "1.2.3", 0x40ABCD, 0, nullptr, 77));
      size_t torn = 0;
      ASSERT_TRUE(test_wait::Until(
          [&] {
            torn += size_t(!whole(upload.Get_Zip_Path()));
            return upload.Is_Finished();
          },
          test_wait::PROCESS_EVENT, std::chrono::microseconds(100)));
      EXPECT_EQ(torn, 0u);
      EXPECT_EQ(upload.Get_Zip_Path(), zip_path);

      for (const std::string& gone : {zip_path, Base() + ".txt", Base() + "_Except.txt"}) fs::remove(gone);
      kw_test::Write_File_Text(Dump, "MDMP");
      kw_test::Write_File_Text(Folder.File("_Except_77.txt"), "Build: Rudado.exe 1.2.3\n");
      CrashReportInfoStruct info;
      info.Dump_Path = Dump;
      info.Program_Name = "Rudado.exe";
      info.Crash_Time = "2026-01-02 03:04:05.000";
      info.Process_Id = 77;
      CrashUploadThread thread;
      thread.Set_Parameters(info, nullptr, false);
      ASSERT_NE(thread.Start(), 0);
      size_t torn_info = 0, torn_files = 0, dxdiag = 0;
      ASSERT_TRUE(test_wait::Until(
          [&] {
            const CrashReportInfoStruct seen = thread.Get_Info();
            torn_info += size_t(!whole(seen.Zip_Path) || seen.Dump_Path != Dump ||
                                (seen.Crash_Id != 0 && seen.Crash_Id != c.crash_id));
            for (const KW_string& file : thread.Get_File_List()) torn_files += size_t(file.empty());
            dxdiag += size_t(thread.Is_Run_Dxdiag());
            return thread.Is_Finished();
          },
          test_wait::PROCESS_EVENT, std::chrono::microseconds(100)));
      EXPECT_EQ(torn_info, 0u);
      EXPECT_EQ(torn_files, 0u);
      EXPECT_EQ(dxdiag, 0u);
      const CrashReportInfoStruct last = thread.Get_Info();
      EXPECT_EQ(last.Zip_Path, zip_path);
      EXPECT_EQ(last.Base_Path, Base());
      EXPECT_EQ(last.Crash_Id, c.crash_id);
      const std::vector<KW_string> files = thread.Get_File_List();
      ASSERT_FALSE(files.empty());
      EXPECT_EQ(files.front(), Dump);
      EXPECT_EQ(files.back(), Base() + "_Except.txt");
    }
  }
}

// One caller waits for the resend it started while another keeps asking for a resend
// without waiting: the second one replaces the first thread once it has finished, and
// the waiter still returns once its own thread has ended (never reading a thread that
// was freed under it). The server is a closed port, so each resend of the one saved
// index fails at once and then pauses.
TEST(CrashResend, AWaiterOutlivesAnotherCallerReplacingTheFinishedThread) {
  CrashTestFolder folder;
  Set_Crash_Upload_Address(u"http://127.0.0.1:1/");
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 77;
  Set_Crash_Report_Paths(info, folder.Path);
  ASSERT_TRUE(Write_Index(info.Base_Path + ".txt", info));

  std::atomic<bool> returned{false};
  bool waited = false;
  std::thread waiter([&] {
    waited = Resend_Pending_Crash_Reports(true);
    returned = true;
  });
  // The waiter's call has started the thread (which runs for the pause at least).
  ASSERT_TRUE(test_wait::Until([&] { return returned || !Is_Resend_Finished(); }, test_wait::THREAD_EVENT));
  int replaced = 0;
  const bool waiter_returned = test_wait::Until(
      [&] {
        replaced += int(Resend_Pending_Crash_Reports(false));
        return returned.load();
      },
      test_wait::PROCESS_EVENT);
  // Past a failure the waiter ends once the last thread started has.
  waiter.join();
  EXPECT_TRUE(waiter_returned) << replaced << " replaced";
  EXPECT_TRUE(waited);
  EXPECT_TRUE(test_wait::Until([] { return Is_Resend_Finished(); }, test_wait::PROCESS_EVENT));
  Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
}

// A resend thread stopped while it pauses after one report (sent to a closed port, so
// it fails at once) ends there: the other saved report is left for the next resend,
// and the last report the thread took up is still the one seen before the stop.
TEST(CrashResend, AStoppedResendEndsItsPauseAndSendsNoFurtherReport) {
  CrashTestFolder folder;
  Set_Crash_Upload_Address(u"http://127.0.0.1:1/");
  const char* names[] = {"Rudado.exe", "Hoplin.exe"};
  for (int i = 0; i < 2; ++i) {
    CrashReportInfoStruct info;
    info.Program_Name = names[i];
    info.Crash_Time = "2026-01-02 03:04:0" + std::to_string(i) + ".000";
    info.Process_Id = uint32_t(70 + i);
    Set_Crash_Report_Paths(info, folder.Path);
    ASSERT_TRUE(Write_Index(info.Base_Path + ".txt", info));
  }
  CrashUploadThread thread;
  thread.Set_Parameters(CrashReportInfoStruct{}, nullptr, true);
  ASSERT_NE(thread.Start(), 0);
  // The first report the thread took up (either: the folder's order is its own).
  ASSERT_TRUE(test_wait::Until([&] { return !thread.Get_Info().Program_Name.empty(); },
                               test_wait::PROCESS_EVENT));
  const KW_string first = thread.Get_Info().Program_Name;
  thread.Stop_And_Join(ThreadClass::EXIT_REPORT_SECONDS);
  EXPECT_TRUE(thread.Is_Finished());
  EXPECT_EQ(thread.Get_Info().Program_Name, first);
  EXPECT_FALSE(thread.Is_Report_Sent());
  // Both reports are still saved for the next resend.
  for (int i = 0; i < 2; ++i) {
    CrashReportInfoStruct info;
    info.Program_Name = names[i];
    info.Crash_Time = "2026-01-02 03:04:0" + std::to_string(i) + ".000";
    info.Process_Id = uint32_t(70 + i);
    Set_Crash_Report_Paths(info, folder.Path);
    EXPECT_TRUE(std::filesystem::exists(info.Base_Path + ".txt")) << names[i];
  }
  Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
}

// A reporter whose thread the system refuses is no reporter: the start answers false
// and holds nothing, so nothing reads as running for good (a waiting caller would wait
// for ever, and every later start be refused), and once threads start again the next
// start runs. For the crash's upload and for the resend of saved reports.
TEST(CrashResend, AThreadTheSystemRefusesIsNoReporterAndTheNextStartRuns) {
  CrashTestFolder folder;
  Set_Crash_Upload_Address(u"http://127.0.0.1:1/");
  ASSERT_TRUE(test_wait::Until([] { return Is_Resend_Finished(); }, test_wait::PROCESS_EVENT));
  // The upload that fails to reach the closed port cleans its crash's files up in the
  // test's folder rather than packing the working folder's logs for later.
  const bool skip_packaging = Get_Skip_Crash_Packaging();
  Set_Skip_Crash_Packaging(true);
  CrashUploadClass upload;
  const struct {
    const char* Name;
    std::function<bool()> Start;
    std::function<bool()> Finished;
  } rows[] = {
      {"the crash's upload",
       [&] {
         return upload.Start_Crash_Upload(folder.File("Rudado_T5.dmp"), 5, "Rudado.exe",
                                          "2026-01-02 03:04:05.000", "u", "v", "1.0", 0, 0, nullptr, 5);
       },
       [&] { return upload.Is_Finished(); }},
      {"the resend", [] { return Resend_Pending_Crash_Reports(false); }, [] { return Is_Resend_Finished(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    Set_Thread_Start_Fails_For_Testing(true);
    const bool refused_start = row.Start();
    Set_Thread_Start_Fails_For_Testing(false);
    EXPECT_FALSE(refused_start);
    EXPECT_TRUE(row.Finished());
    EXPECT_TRUE(row.Start());
    EXPECT_TRUE(test_wait::Until(row.Finished, test_wait::PROCESS_EVENT));
  }
  Set_Skip_Crash_Packaging(skip_packaging);
  Set_Crash_Upload_Address(CRASH_UPLOAD_DEFAULT_ADDRESS);
}

// A crash server on 127.0.0.1 that never answers: it listens and never accepts, so a
// client's connection completes in its queue and its request is never read.
struct SilentCrashServer {
  SilentCrashServer() {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(Fd, 4) != 0 || getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    Port = ntohs(address.sin_port);
  }
  ~SilentCrashServer() {
    if (Fd >= 0) close(Fd);
  }
  // Whether a client's connection waits in the queue within the bound.
  bool Connected_Within(std::chrono::milliseconds bound) const {
    pollfd entry{Fd, POLLIN, 0};
    // wait: this test's own listener, within the bound
    return poll(&entry, 1, int(bound.count())) == 1;
  }
  int Fd = -1;
  uint16_t Port = 0;
};

// What each HTTP call of the exiting child may wait for the silent server: 10 minutes.
constexpr int32_t SILENT_CALL_MS = 600000;

// Run by the next test in a child of its own: the resend of the parent's saved report
// calls a server that never answers (each call's bounds SILENT_CALL_MS), and the child
// exits once the call is under way. Its status: 0 once exit has run its handlers.
TEST(CrashResendExitChild, ExitsWhileItsResendCallsASilentServer) {
  if (getenv("KW_RESEND_EXIT_CHILD") == nullptr)
    GTEST_SKIP() << "the child of CrashResend.AnExitIsNeverHeldByTheResendsCallToASilentServer";
  const SilentCrashServer server;
  if (server.Port == 0) std::_Exit(2);
  const CrashTestFolder folder;  // the parent's, holding the saved index
  Http_Set_Default_Timeouts_For_Tests(SILENT_CALL_MS, SILENT_CALL_MS, SILENT_CALL_MS);
  Http_Set_Default_Call_Total_For_Tests(SILENT_CALL_MS);
  const std::string address = "http://127.0.0.1:" + std::to_string(server.Port) + "/";
  Set_Crash_Upload_Address(KW_wstring(address.begin(), address.end()));
  if (!Resend_Pending_Crash_Reports(false)) std::_Exit(3);
  if (!server.Connected_Within(test_wait::PROCESS_EVENT)) std::_Exit(4);
  std::exit(0);
}

// A process that exits while its crash resend waits on a crash server that never
// answers ends at once: the exit's stop cuts the resend's call short, and the report
// stays saved for the next resend. Waiting for the call instead holds the exit for the
// call's bounds (10 min here, the upload's 30 min in the product), far past this test's
// bound (2 min, twice that with the sanitizers); the child ends in about a second, a few
// seconds at load.
TEST(CrashResend, AnExitIsNeverHeldByTheResendsCallToASilentServer) {
  CrashTestFolder folder;
  CrashReportInfoStruct info;
  info.Program_Name = "Rudado.exe";
  info.Crash_Time = "2026-01-02 03:04:05.000";
  info.Process_Id = 79;
  Set_Crash_Report_Paths(info, folder.Path);
  ASSERT_TRUE(Write_Index(info.Base_Path + ".txt", info));
  kw_test::Clear_Shard_Environment();
  std::vector<std::string> words = {"/proc/self/exe",
                                    "--gtest_filter=CrashResendExitChild.ExitsWhileItsResendCallsASilentServer"};
  // The child ends by exit in the middle of its test: the leak check would read what
  // the test still holds as lost.
  std::vector<std::string> settings = {"KW_RESEND_EXIT_CHILD=1",
                                       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:allocator_may_return_null=1"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) envp.push_back(*entry);
  }
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  const bool ended = test_wait::Until([&] { return waitpid(child, &status, WNOHANG) == child; },
                                      test_wait::LAUNCHER_RUN, std::chrono::milliseconds(20));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child's exit waited for its resend's call to the silent server";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(Exists(info.Base_Path + ".txt"));
}

// An index that is not a regular file is skipped at once.
TEST(CrashIndex, AnIndexThatIsNotARegularFileIsNotRead) {
  CrashTestFolder folder;
  const std::string elsewhere = kw_test::Make_Temp_Folder("kwcrash-elsewhere");
  CrashReportInfoStruct info;
  info.Base_Path = folder.File("base");
  info.Program_Name = "Rudado.exe";
  const std::string good = folder.File("good.txt");
  ASSERT_TRUE(Write_Index(good, info));
  for (const kw_test::HostileKind kind : {kw_test::HostileKind::FIFO, kw_test::HostileKind::SYMLINK,
                                          kw_test::HostileKind::FOLDER}) {
    SCOPED_TRACE(kw_test::Hostile_Kind_Name(kind));
    const std::string path = folder.File("held-" + std::to_string(int(kind)) + ".txt");
    const std::string target = elsewhere + "/target-" + std::to_string(int(kind)) + ".txt";
    ASSERT_TRUE(kw_test::Make_Hostile_Entry(kind, path, target));
    if (kind == kw_test::HostileKind::SYMLINK) fs::copy_file(good, target, fs::copy_options::overwrite_existing);
    bool read = true;
    CrashReportInfoStruct out;
    EXPECT_TRUE(kw_test::Returns_Within([&] { read = Read_Index(path, out); }, std::chrono::seconds(5 * test_wait::SLOWDOWN),
                                        kind == kw_test::HostileKind::FIFO ? path : ""));
    EXPECT_FALSE(read);
    // And an index is never written through such an entry.
    CrashReportInfoStruct other = info;
    other.Program_Name = "Other.exe";
    bool written = true;
    EXPECT_TRUE(kw_test::Returns_Within([&] { written = Write_Index(path, other); },
                                        std::chrono::seconds(5 * test_wait::SLOWDOWN),
                                        kind == kw_test::HostileKind::FIFO ? path : ""));
    EXPECT_FALSE(written);
    if (kind == kw_test::HostileKind::SYMLINK) {
      EXPECT_EQ(kw_test::Read_File_Text(target), kw_test::Read_File_Text(good));
    }
  }
  CrashReportInfoStruct out;
  EXPECT_TRUE(Read_Index(good, out));
  EXPECT_EQ(out.Program_Name, "Rudado.exe");
  std::error_code ignored;
  fs::remove_all(elsewhere, ignored);
}

}  // namespace
