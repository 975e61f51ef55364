// What every web client does with the url it is given: only http and https are
// spoken, and the path and query go out as written (percent-encoded once).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "testing/HttpTestPeer.h"
#include "testing/LoopbackSocket.h"
#include "testing/StandInRecord.h"
#include "testing/StderrCapture.h"
#include "testing/TestFiles.h"
#include "testing/WaitUntil.h"
#include "web/FileUpload.h"
#include "web/HTTPDownload.h"
#include "web/HTTPDownloadThread.h"
#include "web/HttpGet.h"
#include "web/HttpPost.h"
#include "web/JSONRESTQuery.h"
#include "web/PatchQuery.h"
#include "web/XMLRPCRequest.h"

namespace {

namespace fs = std::filesystem;

// Decodes UTF-8 into UTF-16 for the client that takes a wide url. The lead byte gives the sequence
// length and the first payload bits. Continuation bytes are not validated, so callers must pass
// well-formed UTF-8.
KW_wstring Widen_Utf8(const std::string& text) {
  KW_wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t code = c;
    size_t length = 1;
    if (c >= 0xF0) {
      code = c & 0x07;
      length = 4;
    } else if (c >= 0xE0) {
      code = c & 0x0F;
      length = 3;
    } else if (c >= 0xC0) {
      code = c & 0x1F;
      length = 2;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    for (size_t k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += length;
    if (code >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which gives
      // D83D and DE00.
      code -= 0x10000;
      out += char16_t(0xD800 + (code >> 10));
      out += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      out += char16_t(code);
    }
  }
  return out;
}

// Each client, run to its end on one url; its result in words for the messages.
struct Client {
  // The tests compare this text to choose a client's expectations, so a renamed client needs those
  // comparisons changed too.
  const char* Name;
  // The folder is for clients that need files on disk; the others ignore it.
  std::function<std::string(const std::string& url, const std::string& folder)> Run;
};

std::string Run_Get(const std::string& url, const std::string&) {
  char buffer[64] = {};
  HttpGetClass::Submit(url, "", buffer, sizeof(buffer));
  // The reply goes into a buffer on this stack frame, so the request must be over before the
  // function returns.
  EXPECT_TRUE(kw_test::Wait_Until([] { return !HttpGetClass::Is_Busy(); }));
  // Preset to -1 so that a result which was never filled in stands out in the returned text.
  int32_t status = -1, received = -1;
  HttpGetClass::Get_Result(status, received);
  HttpGetClass::Reset();
  return "status " + std::to_string(status) + ", " + std::string(buffer);
}

std::string Run_Post(const std::string& url, const std::string&) {
  char buffer[64] = {};
  // Passing one byte less than the buffer holds keeps the last zero in place, so the text read
  // back below is terminated.
  HttpPostClass::Submit(url, nullptr, nullptr, 0, buffer, sizeof(buffer) - 1, false, nullptr, 0, nullptr);
  EXPECT_TRUE(kw_test::Wait_Until([] { return !HttpPostClass::Is_Busy(); }));
  int32_t status = -1, received = -1;
  HttpPostClass::Get_Result(status, received);
  return "status " + std::to_string(status) + ", " + std::string(buffer);
}

std::string Run_Patch_Query(const std::string& url, const std::string&) {
  GetPatchClass::Query_Available_Patch(Widen_Utf8(url), 1, 2, 3, 4, 5);
  KW_string path, hash;
  bool self = false;
  uint32_t n[4] = {};
  int32_t count = 0, error = -1;
  EXPECT_TRUE(kw_test::Wait_Until(
      [&] { return GetPatchClass::Get_Result(path, hash, self, n[0], n[1], n[2], n[3], count, error); }));
  return "error " + std::to_string(error);
}

std::string Run_XMLRPC(const std::string& url, const std::string&) {
  char buffer[64] = {};
  XMLRPCRequestClass::Submit(url, "m", false, nullptr, nullptr, 0, buffer, sizeof(buffer) - 1);
  // Completion is asked of the request thread itself, and the result is fetched only once it is
  // done.
  EXPECT_TRUE(kw_test::Wait_Until([] { return XMLRPCRequestClass::Get_Request_Thread().Is_Done(); }));
  int32_t status = -1, count = 0;
  uint32_t word = 0;
  const KW_string* first = nullptr;
  const KW_string* second = nullptr;
  XMLRPCRequestClass::Get_Result(status, word, first, second, count);
  return "status " + std::to_string(status) + ", " + std::string(buffer);
}

std::string Run_Download(const std::string& url, const std::string& folder) {
  // This setting is static and outlives the call, so it is put back to 0 once the status has been
  // read.
  HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(1);
  HTTPDownloadClass::Download_File(folder + "/downloaded.bin", url, 1, false, nullptr, 0);
  EXPECT_TRUE(kw_test::Wait_Until([] { return HTTPDownloadClass::Are_All_Finished(); }));
  uint64_t bytes = 0, total = 0;
  bool complete = false, failed = false, stop = false, timed_out = false;
  const char* message = nullptr;
  HTTPDownloadClass::Get_Status(bytes, total, complete, failed, message, stop, timed_out);
  HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(0);
  // The message may be null, which must not be used to build a string.
  return std::string(complete ? "complete" : "not complete") + ", " + (message != nullptr ? message : "");
}

std::string Run_Upload(const std::string& url, const std::string& folder) {
  const std::string source = folder + "/upload-source.bin";
  kw_test::Write_File_Text(source, "uploaded bytes");
  // Capturing starts before the upload so that the error text printed to stderr becomes part of
  // the result.
  StderrCapture capture;
  const bool ok = FileUploadClass(source, url).Upload();
  return std::string(ok ? "true" : "false") + ", " + capture.Text();
}

std::string Run_REST(const std::string& url, const std::string&) {
  // Holds a reference for the whole function, so the status and reply can still be read after the
  // query is done.
  RefCountPtr<JSONRESTQueryClass> query(new JSONRESTQueryClass);
  query->Url = url;
  query->Time_Out = 60;
  JSONREST::Queue_Query(query.Get());
  // Waits in the mode that processes events, unlike the plain waits of the other clients.
  EXPECT_TRUE(test_wait::Until([&] { return query->Is_Done(); }, test_wait::PROCESS_EVENT));
  return "status " + std::to_string(query->Status_Code) + ", reply " +
         std::string(query->Reply_Body.begin(), query->Reply_Body.end());
}

// The list is built on first use and shared by both tests, so a client added here is run through
// both of them and needs an expected result in each.
const std::vector<Client>& Every_Client() {
  static const std::vector<Client> clients = {
      {"GET", Run_Get},           {"POST", Run_Post},         {"patch query", Run_Patch_Query},
      {"XML-RPC", Run_XMLRPC},    {"download", Run_Download}, {"upload", Run_Upload},
      {"REST", Run_REST}};
  return clients;
}

class WebClientUrlsTest : public ::testing::Test {
 protected:
  WebClientUrlsTest() {
    // libcurl takes proxies from these variables, and a proxy could carry requests away from the
    // loopback sockets that the tests watch. The removal lasts for the rest of the process.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "ftp_proxy", "FTP_PROXY"}) {
      unsetenv(name);
    }
  }
  ~WebClientUrlsTest() override {
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  // Made anew for each test, so files left by one are not seen by the other.
  std::string Folder = kw_test::Make_Temp_Folder("kwclienturls");
};

// Whether a connection waits on the listener (a client that connected and left is
// still in its queue).
bool Has_Connection(int listener) {
  // The flags apply to the accepted socket only. The listener must already be non-blocking, or
  // this call would wait when its queue is empty.
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) return false;
  close(accepted);
  return true;
}

// Every client with urls of other schemes: nothing connects to the named port, and a
// file url neither writes the named file nor reads it back.
TEST_F(WebClientUrlsTest, OnlyHttpAndHttpsAreSpokenByEveryClient) {
  int port = 0;
  const int listener = Open_Loopback_Listener(port);
  ASSERT_GE(listener, 0);
  // Lets Has_Connection return at once when no client has connected, which is the expected outcome
  // here.
  fcntl(listener, F_SETFL, O_NONBLOCK);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string existing = Folder + "/existing.txt";
  kw_test::Write_File_Text(existing, "local secret");
  for (const Client& client : Every_Client()) {
    for (const char* scheme : {"file", "ftp", "gopher", "dict", "scp", "telnet", "ldap", "smb"}) {
      const bool is_file = std::string(scheme) == "file";
      // The test never creates this file, so finding it later means that the client wrote it.
      const std::string target = Folder + "/written-by-" + std::string(client.Name) + ".bin";
      // An upload would write the file it names; everything else would read it.
      const std::string named = client.Name == std::string("upload") ? target : existing;
      // A file url names a path in the test folder; the other schemes name the listener's port,
      // where a connection attempt would be noticed.
      const std::string url = is_file ? "file://" + named : std::string(scheme) + "://" + address + "/x";
      SCOPED_TRACE(std::string(client.Name) + " " + url);
      const std::string result = client.Run(url, Folder);
      EXPECT_FALSE(Has_Connection(listener)) << result;
      // The result includes whatever the client put in its reply buffer or message, so file
      // contents that were read would show up here.
      EXPECT_EQ(result.find("local secret"), std::string::npos) << result;
      if (is_file) {
        EXPECT_FALSE(fs::exists(target)) << result;
      }
      EXPECT_EQ(kw_test::Read_File_Text(existing), "local secret");
      if (client.Name == std::string("upload")) {
        EXPECT_EQ(result, "false, curl_easy_perform() failed: Unsupported protocol\n");
      } else if (client.Name == std::string("REST")) {
        EXPECT_EQ(result, "status 0, reply ");
      } else if (client.Name == std::string("download")) {
        // Only the start is compared, because the download's own message follows it.
        EXPECT_EQ(result.rfind("not complete", 0), 0u) << result;
      } else if (client.Name == std::string("patch query")) {
        EXPECT_EQ(result, "error 1");
      } else {
        // GET, POST and XML-RPC end here: status 1 and an empty reply buffer.
        EXPECT_EQ(result, "status 1, ");
      }
    }
  }
  close(listener);
}

// Undoes one level of percent-encoding, so a%20b gives "a b" while a%2520b gives a%20b. A percent
// sign without two hex digits after it is copied as it stands.
std::string Percent_Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each client's requests reach the server with only ASCII in their request line, and
// the target decodes to exactly the bytes written in the url.
TEST_F(WebClientUrlsTest, UrlsGoOutAsWrittenFromEveryClient) {
  const std::string record = Folder + "/record";
  fs::create_directories(record);
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(record));
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port);
  const std::string lines_file = record + "/request-lines.log";
  for (const Client& client : Every_Client()) {
    // The download's peer serves /dl/ paths (its HEAD and GET are both checked).
    const std::string prefix = client.Name == std::string("download") ? "/dl" : "";
    // The download sends a HEAD and then a GET, so two request lines have to arrive and both are
    // checked.
    const size_t requests = client.Name == std::string("download") ? 2 : 1;
    // The first url holds raw UTF-8 bytes that the client must encode. The second is already
    // encoded and must not be encoded again: %2520 would decode to %20 instead of a space.
    for (const std::string& written : std::vector<std::string>{prefix + "/caf\xC3\xA9?q=\xE2\x82\xAC", prefix + "/a%20b"}) {
      SCOPED_TRACE(std::string(client.Name) + " " + written);
      std::error_code ignored;
      // Each run starts without a log, so the lines counted below belong to this client and url.
      fs::remove(lines_file, ignored);
      const std::string result = client.Run(base + written, Folder);
      ASSERT_TRUE(kw_test::Wait_Until([&] {
        const std::string lines = kw_test::Read_File_Text(lines_file);
        // Counting newlines instead of checking for any content means that the lines read next are
        // complete.
        return size_t(std::count(lines.begin(), lines.end(), '\n')) >= requests;
      })) << result;
      const std::string lines = kw_test::Read_File_Text(lines_file);
      size_t at = 0;
      for (size_t n = 0; n < requests; ++n) {
        const size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        at = end + 1;
        // Printable ASCII only: a raw 0xC3 from the first url would fail here.
        for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << line;
        // The target lies between the first and last space, as in GET /a%20b HTTP/1.1. An
        // unencoded space inside it would be kept, and a line with fewer than two spaces is
        // rejected below.
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        ASSERT_NE(first, last) << line;
        const std::string target = line.substr(first + 1, last - first - 1);
        // The first url has no percent signs, so its decoded form is the url itself; only the
        // second needs its decoded form spelled out.
        const std::string expected = written == prefix + "/a%20b" ? prefix + "/a b" : written;
        EXPECT_EQ(Percent_Decode(target), expected) << line;
      }
    }
  }
}

}  // namespace
