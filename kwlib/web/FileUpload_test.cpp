/*
 * Exercises the upload against real servers on the loopback interface: a scripted peer that
 * records requests, an nginx with a DAV folder, and a socket peer that controls how fast the body
 * is taken. The fixture supplies a temporary folder, a source file and a clean environment, and
 * the tests compare the boolean result, what the server received and the exact stderr text. The
 * time-out tests change process-wide defaults before the upload and set them again afterwards, so
 * they must not run alongside other uploads in the same process.
 */
#include "web/FileUpload.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/Http.h"
#include "testing/BoundedCall.h"
#include "testing/HostileFileNames.h"
#include "testing/HttpTestPeer.h"
#include "testing/NginxTestPeer.h"
#include "testing/StandInRecord.h"
#include "testing/StderrCapture.h"
#include "testing/TestFiles.h"
#include "testing/WaitUntil.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t UPLOAD_SIZE = 5000000;

// A pattern that shows lost or moved blocks. The term i * 7 alone repeats every 256 bytes, so i /
// 4096 shifts each 4096-byte block by one: byte 0 is 0 and byte 4096 is (28672 + 1) & 0xFF = 1.
std::string Upload_Bytes(uint32_t size) {
  std::string bytes(size, '\0');
  for (uint32_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

class UploadTest : public ::testing::Test {
 protected:
  // libcurl reads these variables itself, and a proxy set on the machine would otherwise receive
  // the loopback requests.
  UploadTest() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
  }
  // Runs even when an assertion has ended the test early, so a test authority never stays set for
  // the next test.
  ~UploadTest() override {
    unsetenv(HTTP_TLS_CA_FILE_SETTING);
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
  std::string Source(const std::string& bytes) {
    const std::string path = Folder + "/source.bin";
    kw_test::Write_File_Text(path, bytes);
    return path;
  }
  // The python peer answering PUT /up with reply (its reply-table form).
  bool Start_Scripted(const std::string& reply) {
    // On a restart within one test the folder already exists; create_directory then changes
    // nothing.
    fs::create_directory(Folder + "/record");
    return Scripted.Start(Folder + "/record", "{\"/up\": [\"" + reply + "\"]}");
  }
  std::string Scripted_Url() const { return "http://127.0.0.1:" + std::to_string(Scripted.Port) + "/up"; }

  std::string Folder = kw_test::Make_Temp_Folder("kwupload");
  kw_test::HttpTestPeer Scripted;
};

TEST_F(UploadTest, PutCarriesTheSizeAndTheBytesWithoutExpect) {
  ASSERT_TRUE(Start_Scripted("!status 201 Created"));
  // The empty file is the edge case: it must still be sent, with a declared length of 0.
  for (uint32_t size : {0u, UPLOAD_SIZE}) {
    SCOPED_TRACE(size);
    const std::string bytes = Upload_Bytes(size);
    FileUploadClass upload(Source(bytes), Scripted_Url());
    EXPECT_TRUE(upload.Upload());
  }
  const std::vector<kw_test::HttpTestPeer::Request> requests = Scripted.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (size_t at = 0; at < 2; ++at) {
    const std::string& head = requests[at].Head;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(head.rfind("PUT /up HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(at == 0 ? 0 : UPLOAD_SIZE) + "\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  }
  // Compared inside EXPECT_TRUE so that a mismatch does not print five million bytes.
  EXPECT_TRUE(requests[1].Body == Upload_Bytes(UPLOAD_SIZE));
}

TEST_F(UploadTest, DavStoresTheFileOnCreateAndReplace) {
  kw_test::NginxTestPeer nginx;
  nginx.Log_Access = true;
  ASSERT_TRUE(nginx.Start(""));
  const std::string bytes = Upload_Bytes(UPLOAD_SIZE);
  FileUploadClass upload(Source(bytes), nginx.Http_Url("/dav/stored.bin"));
  EXPECT_TRUE(upload.Upload());  // 201
  EXPECT_TRUE(kw_test::Read_File_Text(nginx.Dav_File("stored.bin")) == bytes);
  EXPECT_TRUE(upload.Upload());  // 204
  EXPECT_TRUE(kw_test::Read_File_Text(nginx.Dav_File("stored.bin")) == bytes);
  // nginx logs a request just after it has answered it.
  const std::string expected_log = "PUT /dav/stored.bin - 201\nPUT /dav/stored.bin - 204\n";
  // Waits for the length only; the comparison below decides, and also shows the content if the
  // wait ran out.
  kw_test::Wait_Until([&] { return kw_test::Read_File_Text(nginx.Access_Log()).size() >= expected_log.size(); });
  EXPECT_EQ(kw_test::Read_File_Text(nginx.Access_Log()), expected_log);
}

TEST_F(UploadTest, StatusOutsideSuccessIsAFailure) {
  for (const char* reply : {"!status 204 No Content", "!status 301 Moved", "!status 403 Forbidden",
                            "!status 500 Broken"}) {
    SCOPED_TRACE(reply);
    // Each reply needs a peer of its own, since the reply table is given at the start.
    Scripted.Stop();
    ASSERT_TRUE(Start_Scripted(reply));
    // The expected result comes from the reply itself: only the 204 entry contains " 204 ", so the
    // other three must fail with the status message.
    const bool success = std::string(reply).find(" 204 ") != std::string::npos;
    StderrCapture capture;
    FileUploadClass upload(Source("abc"), Scripted_Url());
    EXPECT_EQ(upload.Upload(), success);
    EXPECT_EQ(capture.Text(), success ? "" : "curl_easy_perform() failed: HTTP response code said error\n");
  }
}

TEST_F(UploadTest, MissingInputsAndClosedPortFail) {
  const std::string source = Source("abc");
  // These three calls fail on the path, the url or the open, before libcurl is used, so the port
  // in the url is never contacted.
  EXPECT_FALSE(FileUploadClass("", "http://127.0.0.1:9/up").Upload());
  EXPECT_FALSE(FileUploadClass(source, "").Upload());
  EXPECT_FALSE(FileUploadClass(Folder + "/missing.bin", "http://127.0.0.1:9/up").Upload());
  ASSERT_TRUE(Start_Scripted("!status 201 Created"));
  const std::string url = Scripted_Url();
  // Starting and then stopping the peer yields a port that was just free, with no listener left on
  // it. The url is built first, while the peer still runs.
  Scripted.Stop();
  StderrCapture capture;
  EXPECT_FALSE(FileUploadClass(source, url).Upload());
  EXPECT_EQ(capture.Text(), "curl_easy_perform() failed: Couldn't connect to server\n");
}

// A FIFO or a folder at the path: refused at once, before any connection. "At once" is
// the bound for a call that must not block (an open of the FIFO that waited would wait
// for a writer for good), wide enough for a loaded machine.
TEST_F(UploadTest, AFileThatIsNotARegularFileIsRefusedAtOnce) {
  ASSERT_TRUE(Start_Scripted("!status 201 Created"));
  const std::string fifo = Folder + "/fifo.bin";
  ASSERT_TRUE(kw_test::Make_Hostile_Entry(kw_test::HostileKind::FIFO, fifo, ""));
  ASSERT_TRUE(fs::create_directory(Folder + "/folder.bin"));
  for (const std::string& path : {fifo, Folder + "/folder.bin"}) {
    SCOPED_TRACE(path);
    // Starts as true, so the later check passes only if the call really returned and stored false.
    bool uploaded = true;
    EXPECT_TRUE(kw_test::Returns_Within([&] { uploaded = FileUploadClass(path, Scripted_Url()).Upload(); },
                                        kw_test::PROMPT_RETURN, path == fifo ? fifo : ""));
    EXPECT_FALSE(uploaded);
  }
  EXPECT_TRUE(Scripted.Requests().empty());
}

TEST_F(UploadTest, HttpsTrustsOnlyTheNamedAuthority) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start(""));
  const std::string source = Source(Upload_Bytes(1000));
  FileUploadClass upload(source, nginx.Https_Url("/dav/secure.bin"));
  // The same object uploads twice under different authorities, so the test passes only if the
  // setting is read again for each upload.
  setenv(HTTP_TLS_CA_FILE_SETTING, nginx.Ca_File().c_str(), 1);
  EXPECT_TRUE(upload.Upload());
  EXPECT_TRUE(fs::exists(nginx.Dav_File("secure.bin")));
  setenv(HTTP_TLS_CA_FILE_SETTING, nginx.Other_Ca_File().c_str(), 1);
  StderrCapture capture;
  EXPECT_FALSE(upload.Upload());
  // Only the prefix is compared, because the wording after it depends on the TLS library behind
  // libcurl.
  EXPECT_NE(capture.Text().find("curl_easy_perform() failed: "), std::string::npos);
}

// A peer of the upload bound tests on 127.0.0.1: it accepts one connection and either
// stays silent or reads the request slowly (a small receive buffer, 32 KiB every 30 ms)
// and answers 200 once the whole body has come.
class UploadBoundPeer {
 public:
  // Binds to port 0 so that the system picks a free port, which getsockname then reads back. Port
  // stays 0 if any step fails, and the tests check for that before uploading. The receive buffer
  // is set before listen because accepted connections inherit it from the listener.
  explicit UploadBoundPeer(bool silent) : Silent(silent) {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 32 * 1024;
    setsockopt(Listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 && listen(Listener, 4) == 0) {
      Port = ntohs(address.sin_port);
    }
    Worker = std::thread([this] { Serve(); });
  }
  // The order matters: the flag ends the serving loop, shutdown wakes a thread still blocked in
  // accept, and the descriptor is closed only after the join, so its number cannot be reused while
  // the worker still holds it.
  ~UploadBoundPeer() {
    Stop = true;
    shutdown(Listener, SHUT_RDWR);
    Worker.join();
    close(Listener);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/up"; }
  int Port = 0;
  // Written by the worker and read by the test's thread, hence atomic.
  std::atomic<size_t> Body_Bytes{0};

 private:
  void Serve() {
    const int client = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    size_t declared = 0;
    char buffer[32 * 1024];
    while (!Stop) {
      if (Silent) {
        // Takes nothing and says nothing; waits for the client to go.
        pollfd gone{client, POLLRDHUP, 0};
        // The 50 ms limit lets the loop look at Stop regularly; a result above 0 means the client
        // has closed or the connection has failed.
        if (poll(&gone, 1, 50) > 0) break;
        continue;
      }
      pollfd entry{client, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      size_t body = size_t(got);
      // Until the blank line has come, pieces are gathered in head. The piece that completes it
      // may already carry body bytes, which are counted: 190 bytes gathered with the blank line at
      // 150 leave 190 - 150 - 4 = 36. The 16 below is the length of "Content-Length: ".
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(buffer, size_t(got));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t field = head.find("Content-Length: ");
        declared = field != std::string::npos ? std::strtoull(head.c_str() + field + 16, nullptr, 10) : 0;
        body = head.size() - end - 4;
      }
      Body_Bytes += body;
      if (Body_Bytes >= declared) {
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The size leaves out the literal's closing NUL. MSG_NOSIGNAL turns a client that has gone
        // into an error instead of a SIGPIPE that would end the test process.
        send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        break;
      }
      // A slow server: the reads are paced, so the upload outlasts the client's steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    close(client);
  }

  bool Silent;
  int Listener = -1;
  std::atomic<bool> Stop{false};
  std::thread Worker;
};

// Silence bound: 2 s here (the layer's shortened send and receive time-outs).
constexpr int32_t SILENCE_MS = 2000;

// The 2000 ms become a low-speed time of 2 s. The lower limit allows 100 ms for timer rounding,
// and the upper one is generous, so that a loaded machine does not fail the test.
TEST_F(UploadTest, ASilentServerEndsTheUploadAfterTheSilenceBound) {
  Http_Set_Default_Timeouts_For_Tests(0, SILENCE_MS, SILENCE_MS);
  UploadBoundPeer peer(true);
  ASSERT_NE(peer.Port, 0);
  StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileUploadClass(Source(Upload_Bytes(1000)), peer.Url()).Upload());
  const auto took = std::chrono::steady_clock::now() - start;
  Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
  EXPECT_GE(took, std::chrono::milliseconds(SILENCE_MS - 100));
  EXPECT_LT(took, std::chrono::milliseconds(SILENCE_MS + 10000 * test_wait::SLOWDOWN));
  EXPECT_EQ(capture.Text(), "curl_easy_perform() failed: Timeout was reached\n");
}

// The body is 160 times 32 KiB and the head comes on top, so the peer needs more than 160 reads.
// With 30 ms after each read but the last, the upload takes at least 4.8 s, well past the 2 s
// bound, although no single gap comes near it.
TEST_F(UploadTest, ASlowServerThatKeepsReadingIsWaitedForPastTheBound) {
  Http_Set_Default_Timeouts_For_Tests(0, SILENCE_MS, SILENCE_MS);
  UploadBoundPeer peer(false);
  ASSERT_NE(peer.Port, 0);
  const uint32_t size = 5 * 1024 * 1024;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(FileUploadClass(Source(Upload_Bytes(size)), peer.Url()).Upload());
  const auto took = std::chrono::steady_clock::now() - start;
  Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
  EXPECT_EQ(peer.Body_Bytes.load(), size);
  // Longer than the bound in all: no limit on the whole transfer.
  EXPECT_GT(took, std::chrono::milliseconds(SILENCE_MS));
}

}  // namespace
