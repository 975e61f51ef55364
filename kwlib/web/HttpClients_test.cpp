#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/KWData/TraceRecorder.h"
#include "KWFile/XMLParser.h"
#include "platform/Http.h"
#include "platform/Notice.h"
#include "platform/Threads.h"
#include "testing/BoundedCall.h"
#include "testing/HttpTestPeer.h"
#include "testing/LoopbackSocket.h"
#include "testing/NginxTestPeer.h"
#include "testing/ScriptedHttpPeer.h"
#include "testing/TestDeadlines.h"
#include "testing/WaitUntil.h"
#include "web/HttpGet.h"
#include "web/HttpPost.h"
#include "web/PatchQuery.h"
#include "web/XMLRPCRequest.h"

namespace {

struct TempFolder : kw_test::PeerTempFolder {
  TempFolder() : kw_test::PeerTempFolder("kwclients") {}
};

std::string Json_Text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char code[8];
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) {
      std::snprintf(code, sizeof(code), "\\u%04x", c);
      out += code;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// A peer answering path with the replies in order (the last one repeats).
struct Peer {
  bool Start(const std::string& path, const std::vector<std::string>& replies) {
    std::string json = "{" + Json_Text(path) + ": [";
    for (size_t i = 0; i < replies.size(); ++i) json += (i > 0 ? ", " : "") + Json_Text(replies[i]);
    return Server.Start(Folder.Path + "/record", json + "]}");
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Server.Port) + path; }
  TempFolder Folder;
  kw_test::HttpTestPeer Server;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

int Closed_Port() {
  Peer peer;
  if (!peer.Start("/", {""})) return 0;
  const int port = peer.Server.Port;
  peer.Server.Stop();
  return port;
}

bool Wait_Get() { return kw_test::Wait_Until([] { return !HttpGetClass::Is_Busy(); }); }
bool Wait_Post() { return kw_test::Wait_Until([] { return !HttpPostClass::Is_Busy(); }); }
bool Wait_XMLRPC() {
  return kw_test::Wait_Until([] { return XMLRPCRequestClass::Get_Request_Thread().Is_Done(); });
}

TEST(HttpGet, SendsTheEncodedTextAsTheBodyOfAGetAndCutsTheReply) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/g", {"0123456789"}));
  char buffer[8];
  std::memset(buffer, 'Z', sizeof(buffer));
  ASSERT_NE(HttpGetClass::Submit(peer.Url("/g"), "a b:c+d&e", buffer, 6), 0);
  ASSERT_TRUE(Wait_Get());
  int32_t status = -1, received = -1;
  ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received, 5);
  EXPECT_EQ(std::string(buffer, 7), std::string("01234\0Z", 7));
  const auto requests = peer.Server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Head.rfind("GET /g HTTP/1.1\r\n", 0), 0u) << requests[0].Head;
  EXPECT_EQ(requests[0].Body, "a+b%3Ac+d&e");
  for (const char* header : {"Content-Type: application/x-www-form-urlencoded\r\n", "Accept: */*\r\n",
                             "User-Agent: HttpGet\r\n", "Content-Length: 11\r\n"}) {
    EXPECT_EQ(Count(requests[0].Head, header), 1u) << header;
  }
}

TEST(HttpGet, AnEmptyReplyIsASuccess) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/", {""}));
  char buffer[16] = {};
  HttpGetClass::Submit(peer.Url("/"), "", buffer, sizeof(buffer));
  ASSERT_TRUE(Wait_Get());
  int32_t status = -1, received = -1;
  ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received, 0);
}

TEST(HttpGet, ResultsWaitForTheEndAndResetWaitsToo) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/h", {"!hold late"}));
  char buffer[16] = {};
  HttpGetClass::Submit(peer.Url("/h"), "x", buffer, sizeof(buffer));
  ASSERT_TRUE(kw_test::Wait_Until([&] { return peer.Server.Requests().size() == 1; }));
  int32_t status = -1, received = -1;
  EXPECT_FALSE(HttpGetClass::Get_Result(status, received));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(received, 0);
  HttpGetClass::Reset();
  EXPECT_TRUE(HttpGetClass::Is_Busy());
  peer.Server.Release();
  ASSERT_TRUE(Wait_Get());
  ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
  EXPECT_EQ(received, 4);
  EXPECT_STREQ(buffer, "late");
  HttpGetClass::Reset();
  EXPECT_FALSE(HttpGetClass::Get_Result(status, received));
}

// Each exchange's own status: a failure to send 1, to receive 2 (an error page too),
// none 0, whatever the exchange before it gave.
TEST(HttpGet, FailuresGiveTheirStatus) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/f", {"!close"}));
  Peer pages;
  ASSERT_TRUE(pages.Start("/p", {"!status 404 gone", "!status 500 broken", "fine", "!status 503 ", "fine"}));
  const std::string closed = "http://127.0.0.1:" + std::to_string(Closed_Port()) + "/";
  struct Case {
    std::string url;
    std::string parameters;
    int32_t status;
  } cases[] = {{closed, "x", 1},
               {pages.Url("/p"), "x", 2},
               {peer.Url("/f"), "x", 2},
               {pages.Url("/p"), "x", 2},
               {"ftp://127.0.0.1/", "x", 1},
               {pages.Url("/p"), "x", 0},
               {peer.Url("/f"), std::string(4095, 'p'), 2},
               {pages.Url("/p"), "x", 2},
               {pages.Url("/p"), "x", 0},
               {peer.Url("/f"), std::string(4094, 'p') + ":", 1}};
  TraceRecorder traces;
  for (const Case& c : cases) {
    char buffer[16] = {};
    HttpGetClass::Submit(c.url, c.parameters, buffer, sizeof(buffer));
    ASSERT_TRUE(Wait_Get());
    int32_t status = -1, received = -1;
    ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
    EXPECT_EQ(status, c.status) << c.url;
  }
  EXPECT_EQ(pages.Server.Requests().size(), 5u);
  // The text of 4095 bytes went, the longer encoded one did not.
  const auto requests = peer.Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Body.size(), 4095u);
  EXPECT_EQ(traces.Get().back(), "HttpGetThreadClass: Parameters too long\n");
}

int32_t Call(const std::string& url, const char* method, std::vector<const char*> types,
             std::vector<const char*> values, char* buffer, int32_t size, bool secure = false);

// GET, XML-RPC and the patch query judge the HTTP status as POST does: an answer
// outside 200-299 is a failure (status or error 2), its body kept, the status traced.
TEST(HttpClientsStatus, ErrorPagesAreFailuresWithTheirBodyKept) {
  struct Case {
    const char* reply;
    const char* body;
    const char* code;
  } cases[] = {{"!status 404 not here", "not here", "404"},
               {"!status 500 broken", "broken", "500"},
               {"!status 404 ", "", "404"},
               {"!status 500 ", "", "500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer peer;
    ASSERT_TRUE(peer.Start("/s", {c.reply}));
    TraceRecorder traces;
    const std::string line = std::string("HTTP status ") + c.code + " from web server\n";

    char buffer[32] = {};
    HttpGetClass::Submit(peer.Url("/s"), "", buffer, sizeof(buffer));
    ASSERT_TRUE(Wait_Get());
    int32_t status = -1, received = -1;
    ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(received, int32_t(std::strlen(c.body)));
    EXPECT_STREQ(buffer, c.body);
    HttpGetClass::Reset();

    char reply[32] = {};
    EXPECT_EQ(Call(peer.Url("/s"), "m", {}, {}, reply, sizeof(reply) - 1), 2);
    EXPECT_STREQ(reply, c.body);

    KW_wstring url;
    for (char ch : peer.Url("/s")) url += char16_t(ch);
    GetPatchClass::Query_Available_Patch(url, 1, 2, 3, 4, 5);
    KW_string path, hash;
    bool self = false;
    uint32_t n[4] = {};
    int32_t count = -1, error = -1;
    ASSERT_TRUE(kw_test::Wait_Until(
        [&] { return GetPatchClass::Get_Result(path, hash, self, n[0], n[1], n[2], n[3], count, error); }));
    EXPECT_EQ(error, 2);
    EXPECT_EQ(count, 0);

    const std::vector<std::string>& lines = traces.Get();
    for (const char* prefix : {"HttpGetThreadClass: ", "XMLRPCRequestThreadClass: ", "PatchQueryThreadClass: "}) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), prefix + line), 1) << prefix;
    }
  }
}

// A peer on 127.0.0.1 that writes its reply as soon as it accepts a connection, before
// the request comes, and closes each connection once the client has closed it (with no
// reply: at once). A client then may meet the reply or the close, and what it leads
// to, while it is still sending.
class EagerPeer {
 public:
  explicit EagerPeer(std::string reply) : Reply(std::move(reply)) {
    Listener = Open_Loopback_Listener(Port);
    if (Listener >= 0) Worker = std::thread([this] { Serve(); });
  }
  ~EagerPeer() {
    Stopping = true;
    if (Worker.joinable()) Worker.join();
    for (int client : Clients) close(client);
    if (Listener >= 0) close(Listener);
  }
  EagerPeer(const EagerPeer&) = delete;
  EagerPeer& operator=(const EagerPeer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
  int Port = 0;
  int Listener = -1;
  std::atomic<int> Accepted{0};

 private:
  void Serve() {
    while (!Stopping) {
      std::vector<pollfd> fds{{Listener, POLLIN, 0}};
      for (int client : Clients) fds.push_back({client, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int client = accept(Listener, nullptr, nullptr);
        if (client >= 0) {
          ++Accepted;
          if (Reply.empty()) {
            close(client);
          } else {
            (void)!send(client, Reply.data(), Reply.size(), MSG_NOSIGNAL);
            Clients.push_back(client);
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char sink[4096];
        if (recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        close(fds[i].fd);
        Clients.erase(std::find(Clients.begin(), Clients.end(), fds[i].fd));
      }
    }
  }

  std::string Reply;
  std::vector<int> Clients;
  std::atomic<bool> Stopping{false};
  std::thread Worker;
};

// A refused redirect (to another scheme), a redirect loop and a connection closed
// without a reply fail on the receiving side, whenever curl meets them: also when the
// reply or the close is there before the request has gone (the eager peers), so that
// curl meets it while the request step runs.
TEST(HttpGet, RedirectsAndClosesMetWhileSendingAreReceiveFailures) {
  const std::string other_scheme = "ftp://127.0.0.1:" + std::to_string(Closed_Loopback_Port()) + "/x";
  EagerPeer away("HTTP/1.1 302 Found\r\nLocation: " + other_scheme + "\r\nContent-Length: 0\r\n\r\n");
  EagerPeer loop("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EagerPeer closing("");
  ASSERT_GE(away.Listener, 0);
  ASSERT_GE(loop.Listener, 0);
  ASSERT_GE(closing.Listener, 0);
  const std::pair<const EagerPeer*, const char*> peers[] = {{&away, "/away"}, {&loop, "/loop"}, {&closing, "/c"}};
  for (const auto& [peer, path] : peers) {
    // A close is met while sending more rarely than a reply.
    const int runs = peer == &closing ? 300 : 50;
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(std::string(path) + " run " + std::to_string(run));
      char buffer[16] = {};
      HttpGetClass::Submit(peer->Url(path), "", buffer, sizeof(buffer));
      ASSERT_TRUE(Wait_Get());
      int32_t status = -1, received = -1;
      ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
      EXPECT_EQ(status, 2);
      HttpGetClass::Reset();
    }
  }
  EXPECT_GT(away.Accepted, 0);
  EXPECT_GT(loop.Accepted, 0);
  EXPECT_GT(closing.Accepted, 0);
}

// A refused redirect (to another scheme) and a redirect loop fail on the receiving
// side, whenever curl meets them.
TEST(HttpGet, RefusedRedirectsAreReceiveFailures) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/loop", {"!redirect 302 /loop"}));
  const std::string other_scheme = "ftp://127.0.0.1:" + std::to_string(peer.Server.Port) + "/x";
  for (const std::string& path : {std::string("/loop"), std::string("/away")}) {
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(path + " run " + std::to_string(run));
      Peer away;
      if (path == "/away") {
        ASSERT_TRUE(away.Start("/away", {"!redirect 302 " + other_scheme}));
      }
      char buffer[16] = {};
      HttpGetClass::Submit((path == "/away" ? away : peer).Url(path), "", buffer, sizeof(buffer));
      ASSERT_TRUE(Wait_Get());
      int32_t status = -1, received = -1;
      ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
      EXPECT_EQ(status, 2);
      HttpGetClass::Reset();
    }
  }
}

struct PostCall {
  std::vector<const char*> Names;
  std::vector<const char*> Values;
  bool URL_Encoded = false;
  const char* Extra = nullptr;
  int32_t JSON_Length = 0;
  const char* JSON = nullptr;
};

int32_t Post(const std::string& url, const PostCall& call, void* buffer, int32_t size, int32_t* received) {
  HttpPostClass::Submit(url, const_cast<const char**>(call.Names.data()), const_cast<const char**>(call.Values.data()),
                        int32_t(call.Names.size()), buffer, size, call.URL_Encoded, call.Extra, call.JSON_Length,
                        call.JSON);
  if (!Wait_Post()) return -1;
  int32_t status = -1;
  HttpPostClass::Get_Result(status, *received);
  return status;
}

TEST(HttpPost, SendsEachBodyFormWithItsHeaders) {
  const std::string boundary = HTTP_POST_BOUNDARY;
  struct Case {
    const char* name;
    PostCall call;
    std::string body;
    std::string type;
  } cases[] = {
      {"multipart", {{"x y"}, {"v"}, false, nullptr, 0, nullptr},
       "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"x y\"; filename=\".\\x y.txt\"\r\nContent-Type: "
           "text/plain\r\n\r\nv\r\n--" +
           boundary + "--\r\n",
       "multipart/form-data; boundary=" + boundary},
      {"no fields", {{}, {}, false, nullptr, 0, nullptr}, "--" + boundary + "--\r\n",
       "multipart/form-data; boundary=" + boundary},
      {"url-encoded beside json", {{"a", "b"}, {"1 2", "x&y"}, true, "X-Extra: 1\r\n", 7, "{\"j\":1}"},
       "a=1 2&b=x&y", "application/x-www-form-urlencoded"},
      {"json with a wrong length", {{}, {}, false, nullptr, 3, "{\"j\":12}"}, "{\"j\":12}", "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    ASSERT_TRUE(peer.Start("/p", {"ok"}));
    char buffer[8] = {};
    int32_t received = -1;
    EXPECT_EQ(Post(peer.Url("/p"), c.call, buffer, sizeof(buffer), &received), 0);
    const auto requests = peer.Server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0].Head;
    EXPECT_EQ(head.rfind("POST /p HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(requests[0].Body, c.body);
    for (const std::string& header : {"Content-Length: " + std::to_string(c.body.size()) + "\r\n",
                                      std::string("Cache-Control: no-cache\r\n"), "Content-Type: " + c.type + "\r\n",
                                      std::string("Accept: */*\r\n"), std::string("User-Agent: HttpPost\r\n")}) {
      EXPECT_EQ(Count(head, header), 1u) << header << head;
    }
    EXPECT_EQ(Count(head, "Content-Length"), 1u);
    EXPECT_EQ(Count(head, "Content-Type"), 1u);
    EXPECT_EQ(Count(head, "Expect"), 0u);
    EXPECT_EQ(Count(head, "X-Extra: 1\r\n"), c.call.Extra != nullptr ? 1u : 0u);
  }
  EXPECT_EQ(cases[1].body.size(), 66u);
}

TEST(HttpPost, StoresTheReplyAndJudgesTheHttpStatus) {
  struct Case {
    std::string reply;
    bool buffer;
    int32_t status;
    std::string stored;
  } cases[] = {{"abcd", true, 0, "abcd"},        {"abcdefgh", true, 0, "abcd"}, {"!status 404 nf", true, 2, "nf"},
               {"!status 500 boom", true, 2, "boom"}, {"!status 204 ", true, 0, ""},  {"abcd", false, 0, ""},
               {"!redirect 307 /elsewhere", true, 2, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer peer;
    ASSERT_TRUE(peer.Start("/r", {c.reply}));
    char buffer[5];
    std::memset(buffer, 'Z', sizeof(buffer));
    int32_t received = -1;
    EXPECT_EQ(Post(peer.Url("/r"), PostCall{}, c.buffer ? buffer : nullptr, 4, &received), c.status);
    EXPECT_EQ(received, int32_t(c.stored.size()));
    // Result size bytes are read, no room kept for a terminator; nothing past them.
    if (c.buffer) {
      EXPECT_EQ(std::string(buffer, c.stored.size()), c.stored);
    }
    EXPECT_EQ(buffer[4], 'Z');
  }
}

// nginx answers /early500 before it reads the body: the exchange stops sending, reads
// the answer and ends at once.
TEST(HttpPost, AnEarlyErrorAnswerEndsTheExchangeAtOnceWithItsPage) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("fixed"));
  // nginx keeps an /early500 connection open for 300 s after its answer, and the
  // exchanges of this test wait 300 s in silence before they fail: an exchange that
  // missed the answer and waits to hand over the rest of the body lasts that long, ten
  // times the test's wait for a thread's event (five times under the sanitizers), so it
  // is still busy when that wait ends. A sound one ends in well under a second; the
  // sanitizer builds need seconds for the 6 MiB body, up to about 14 s on a loaded
  // machine.
  struct SilenceBound {
    SilenceBound() { Http_Set_Default_Timeouts_For_Tests(0, 300000, 300000); }
    ~SilenceBound() { Http_Set_Default_Timeouts_For_Tests(0, 0, 0); }
  } silence_bound;
  const std::chrono::milliseconds bound = test_wait::THREAD_EVENT;
  for (const size_t size : {size_t(5), size_t(6) << 20}) {
    const std::string value(size, 'v');
    PostCall call;
    call.Names = {"f"};
    call.Values = {value.c_str()};
    std::chrono::milliseconds slowest(0);
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE("body " + std::to_string(size) + ", run " + std::to_string(run));
      char buffer[64] = {};
      int32_t received = -1;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Post(nginx.Http_Url("/early500"), call, buffer, sizeof(buffer) - 1, &received), 2);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      slowest = std::max(slowest, took);
      // One exchange that missed the answer already shows the fault; the runs after it
      // would each wait as long.
      ASSERT_LT(took, bound);
      EXPECT_STREQ(buffer, "early error page\n");
      EXPECT_EQ(received, 17);
    }
    std::printf("early answer, body of %zu bytes: slowest of 20 runs %lld ms\n", size,
                static_cast<long long>(slowest.count()));
  }
}

TEST(PatchQuery, PostsTheVersionForm) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/patch", {"NoPatch\r\n"}));
  KW_wstring url;
  for (char c : peer.Url("/patch")) url += char16_t(c);
  ASSERT_NE(GetPatchClass::Query_Available_Patch(url, 7, 1, 0, 12, 3), 0);
  ASSERT_TRUE(kw_test::Wait_Until([] { return GetPatchClass::Get_Query_Thread().Get_Done(); }));
  const auto requests = peer.Server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Head.rfind("POST /patch HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(requests[0].Body, "product_code=7&major_version=1&minor_version=0&sub_minor_version=12&sub_sub_minor_version=3");
  EXPECT_EQ(Count(requests[0].Head, "User-Agent: PatchQuery\r\n"), 1u);
}

TEST(PatchQuery, RepliesFollowTheGrammar) {
  const std::string long_path(1100, 'p');
  struct Case {
    std::string reply;
    int32_t error;
    uint32_t numbers[4];
    bool self;
    std::string path;
    std::string hash;
    int32_t count;
  } cases[] = {
      {"Patch 0: major=1, minor=2, sub_minor=3, sub_sub_minor=4, self=1, path=a/b.zip, hash=ff\r\nPatch 1: x\r\n", 0,
       {1, 2, 3, 4}, true, "a/b.zip", "ff", 2},
      {"NoPatch\r\n", 0, {0, 0, 0, 0}, false, "", "", 0},
      {"", 0, {0, 0, 0, 0}, false, "", "", 0},
      {"NoPatch", 2, {0, 0, 0, 0}, false, "", "", 0},
      {"Patch 0: major=5, minor=6, sub_minor=7, sub_sub_minor=8, self=0, path=" + long_path + ", hash=h\r\n", 0,
       {5, 6, 7, 8}, false, long_path.substr(0, 1023), "h", 1},
      {"Patch 0: major=1, minor=99999999999, sub_minor=3, sub_sub_minor=4, self=1, path=q, hash=r\r\n", 0,
       {1, 0, 0, 0}, false, "q", "r", 1},
      {"Other text path=x, hash=y\r\n", 0, {0, 0, 0, 0}, false, "x", "y", 0},
      {"Patch 0: path=x,hash=y\r\n", 0, {0, 0, 0, 0}, false, "", "y", 1},
      {"Patch 0: path=xhash=y\r\n", 2, {0, 0, 0, 0}, false, "", "", 0},
      {"Patch 0: path=x, hash=y", 2, {0, 0, 0, 0}, false, "", "", 0},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  Peer peer;
  ASSERT_TRUE(peer.Start("/patch", replies));
  KW_wstring url;
  for (char c : peer.Url("/patch")) url += char16_t(c);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    GetPatchClass::Query_Available_Patch(url, 1, 2, 3, 4, 5);
    KW_string path = "old", hash = "old";
    bool self = true;
    uint32_t n[4] = {9, 9, 9, 9};
    int32_t count = -1, error = -1;
    ASSERT_TRUE(kw_test::Wait_Until(
        [&] { return GetPatchClass::Get_Result(path, hash, self, n[0], n[1], n[2], n[3], count, error); }));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::vector<uint32_t>(n, n + 4), std::vector<uint32_t>(c.numbers, c.numbers + 4));
    EXPECT_EQ(self, c.self);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(hash, c.hash);
    EXPECT_EQ(count, c.count);
  }
}

int32_t Call(const std::string& url, const char* method, std::vector<const char*> types,
             std::vector<const char*> values, char* buffer, int32_t size, bool secure) {
  XMLRPCRequestClass::Submit(url, method, secure, types.data(), values.data(), int32_t(types.size()), buffer, size);
  if (!Wait_XMLRPC()) return -1;
  int32_t status = -1, count = -1;
  uint32_t word = 1;
  const KW_string* first = nullptr;
  const KW_string* second = nullptr;
  EXPECT_TRUE(XMLRPCRequestClass::Get_Result(status, word, first, second, count));
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(count, 0);
  return status;
}

TEST(XMLRPCRequest, WritesTheMethodCallDocument) {
  Peer peer;
  ASSERT_TRUE(peer.Start("/RPC2", {"<ok/>"}));
  char buffer[16];
  ASSERT_EQ(Call(peer.Url("/RPC2"), "none", {}, {}, buffer, sizeof(buffer)), 0);
  const char* text = "5 < 6 & \"x\" 'y'";
  ASSERT_EQ(Call(peer.Url("/RPC2"), "typed", {"string", "STRING", "int"}, {text, text, text}, buffer, sizeof(buffer)),
            0);
  const auto requests = peer.Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Body,
            "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>none</methodName>\n<params>\n</params>\n"
            "</methodCall>\n");
  EXPECT_EQ(requests[1].Body,
            "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>typed</methodName>\n<params>\n"
            "<param>\n<value><string>5 &lt; 6 &amp; &quot;x&quot; 'y'</string></value>\n</param>\n"
            "<param>\n<value><STRING>5 &lt; 6 &amp; &quot;x&quot; 'y'</STRING></value>\n</param>\n"
            "<param>\n<value><int>5 < 6 & \"x\" 'y'</int></value>\n</param>\n"
            "</params>\n</methodCall>\n");
  for (const char* header : {"Content-Type: text/xml\r\n", "Cache-Control: no-cache\r\n",
                             "Accept: text/html,application/xhtml+xml,application/xml\r\n",
                             "User-Agent: ZELXMLRPCRequest\r\n"}) {
    EXPECT_EQ(Count(requests[1].Head, header), 1u) << header;
  }
  EXPECT_EQ(Count(requests[1].Head, "Content-Length: " + std::to_string(requests[1].Body.size()) + "\r\n"), 1u);
}

TEST(XMLRPCRequest, AnXmlRpcServerEchoesAString) {
  TempFolder folder;
  kw_test::HttpTestPeer server;
  ASSERT_TRUE(server.Start_Program({kw_test::HttpTestPeer::PYTHON, KW_XMLRPC_TEST_PEER_SCRIPT}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port) + "/RPC2";
  std::vector<char> buffer(4096);
  ASSERT_EQ(Call(url, "echo", {"string"}, {"a < b & \"c\""}, buffer.data(), int32_t(buffer.size()) - 1), 0);
  std::string reply = buffer.data();
  // The parser expects no declaration.
  ASSERT_EQ(reply.rfind("<?xml", 0), 0u) << reply;
  reply = reply.substr(reply.find("?>") + 2);
  XMLParserClass parser;
  ASSERT_EQ(parser.Load_From_Text(reply.c_str()), XML_OK) << reply;
  // The load leaves the parser on the document element's first child.
  KW_string name;
  parser.Get_Name(name);
  EXPECT_EQ(name, "params");
  for (const char* step : {"param", "value", "string"}) {
    ASSERT_EQ(parser.Goto_First_Child(), XML_OK) << step;
    parser.Get_Name(name);
    ASSERT_EQ(name, step);
  }
  KW_string value;
  parser.Get_Value(value);
  EXPECT_EQ(value, "a < b & \"c\"");
  // The server refuses the "STRING" type and the unescaped "int" value.
  for (const char* type : {"STRING", "int"}) {
    std::memset(buffer.data(), 0, buffer.size());
    ASSERT_EQ(Call(url, "echo", {type}, {"5 < 6"}, buffer.data(), int32_t(buffer.size()) - 1), 0);
    EXPECT_NE(std::string(buffer.data()).find("<fault>"), std::string::npos) << buffer.data();
  }
}

TEST(XMLRPCRequest, KeepsItsConnectionForOneServerOnly) {
  Peer first;
  Peer second;
  ASSERT_TRUE(first.Start("/x", {"one", "two", "!close", "four", "five"}));
  ASSERT_TRUE(second.Start("/x", {"other"}));
  char buffer[8];
  EXPECT_EQ(Call(first.Url("/x"), "m", {}, {}, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(Call(first.Url("/x"), "m", {}, {}, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(Call(second.Url("/x"), "m", {}, {}, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(std::string(buffer, 5), "other");
  EXPECT_EQ(Call(first.Url("/x"), "m", {}, {}, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(Call(first.Url("/x"), "m", {}, {}, buffer, sizeof(buffer)), 0);
  // A long reply is cut at the buffer, with no terminator.
  char small[4];
  EXPECT_EQ(Call(first.Url("/x"), "m", {}, {}, small, sizeof(small)), 0);
  EXPECT_EQ(std::string(small, 4), "five");
  const auto requests = first.Server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  ASSERT_EQ(second.Server.Requests().size(), 1u);
  EXPECT_EQ(requests[0].Client_Port, requests[1].Client_Port);
  // After the other server and after a failure: new connections.
  EXPECT_NE(requests[2].Client_Port, requests[1].Client_Port);
  EXPECT_NE(requests[3].Client_Port, requests[2].Client_Port);
  EXPECT_EQ(requests[4].Client_Port, requests[3].Client_Port);
}

}  // namespace

namespace {

// The CA file setting for one scope.
struct CaFileSetting {
  explicit CaFileSetting(const std::string& path) { setenv(HTTP_TLS_CA_FILE_SETTING, path.c_str(), 1); }
  ~CaFileSetting() { unsetenv(HTTP_TLS_CA_FILE_SETTING); }
};

TEST(HttpClientsTls, HttpsUrlsUseVerifiedTls) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("<?xml version=\"1.0\"?>\n<methodResponse/>\n"));
  nginx.Write_File("page.txt", "secure page");
  struct Case {
    std::string ca;
    int32_t get_status;
    int32_t xmlrpc_status;
  } cases[] = {{nginx.Ca_File(), 0, 0}, {nginx.Other_Ca_File(), 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca);
    CaFileSetting setting(c.ca);
    char buffer[64] = {};
    HttpGetClass::Submit(nginx.Https_Url("/files/page.txt"), "a=b", buffer, sizeof(buffer));
    ASSERT_TRUE(Wait_Get());
    int32_t status = -1, received = -1;
    ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
    EXPECT_EQ(status, c.get_status);
    EXPECT_STREQ(buffer, c.get_status == 0 ? "secure page" : "");
    char reply[64] = {};
    EXPECT_EQ(Call(nginx.Https_Url("/fixed"), "m", {}, {}, reply, sizeof(reply) - 1, true), c.xmlrpc_status);
    EXPECT_STREQ(reply, c.xmlrpc_status == 0 ? "<?xml version=\"1.0\"?>\n<methodResponse/>\n" : "");
  }
  // The secure flag alone asks for TLS too: the plain port cannot answer it.
  CaFileSetting setting(nginx.Ca_File());
  char reply[64] = {};
  EXPECT_EQ(Call(nginx.Http_Url("/fixed"), "m", {}, {}, reply, sizeof(reply) - 1, true), 2);
}

}  // namespace

namespace {

// A client thread that holds a request to a peer that never answers.
class StalledExchange : public HttpRequestThreadClass {
 public:
  StalledExchange(std::string url, std::atomic<uint32_t>& error)
      : HttpRequestThreadClass("StalledExchange"), Url(std::move(url)), Error(error) {}
  ~StalledExchange() override { Stop_Exchange(); }
  void Submit() {
    Begin_Submit();
    Launch();
  }

 protected:
  void Run_Request() override {
    HttpExchangeHandles handles(this);
    KW_wstring wide(Url.begin(), Url.end());
    HttpUrlComponents parts;
    Http_Crack_Url(wide, parts);
    handles.Session = Http_Open(u"Stalled");
    handles.Connection = Http_Connect(handles.Session, parts.Host.c_str(), parts.Port);
    handles.Request = Http_Open_Request(handles.Connection, u"GET", parts.Path.c_str(), nullptr, nullptr, false);
    if (Track_Request(handles.Request) && Http_Send_Request(handles.Request, nullptr, nullptr, 0, 0) &&
        !Http_Receive_Response(handles.Request)) {
      Error = Http_Get_Last_Error();
    }
  }

 private:
  std::string Url;
  std::atomic<uint32_t>& Error;
};

TEST(HttpRequestThread, DestroyingTheObjectCancelsARunningExchange) {
  // The exchange's receive waits 300 s in silence: one the destructor does not cancel
  // lasts that long (the test stops the peer once the bound has passed, which ends it).
  struct SilenceBound {
    SilenceBound() { Http_Set_Default_Timeouts_For_Tests(0, 0, 300000); }
    ~SilenceBound() { Http_Set_Default_Timeouts_For_Tests(0, 0, 0); }
  } silence_bound;
  Peer peer;
  ASSERT_TRUE(peer.Start("/s", {"!stall"}));
  std::atomic<uint32_t> error{0};
  auto exchange = std::make_unique<StalledExchange>(peer.Url("/s"), error);
  exchange->Submit();
  ASSERT_TRUE(kw_test::Wait_Until([&] { return peer.Server.Requests().size() == 1; }));
  EXPECT_TRUE(exchange->Is_Busy());
  // Ended by the cancel, in well under a second; the bound is for a loaded machine.
  EXPECT_TRUE(kw_test::Returns_Within(
      std::chrono::milliseconds(10000 * test_wait::SLOWDOWN), [&] { exchange.reset(); },
      [&] { peer.Server.Stop(); }))
      << "the destructor waited for the exchange";
  EXPECT_EQ(error.load(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

// A client thread whose exchange only records the thread that ran it.
class RecordingExchange : public HttpRequestThreadClass {
 public:
  RecordingExchange() : HttpRequestThreadClass("RecordingExchange") {}
  ~RecordingExchange() override { Stop_Exchange(); }
  // Submits one exchange and waits until it is done; false if it never is.
  bool Run_One() {
    Begin_Submit();
    if (Launch() == 0) return false;
    return kw_test::Wait_Until([&] { return Is_Done() && !Is_Busy(); });
  }
  std::vector<uint32_t> Threads;

 protected:
  void Run_Request() override { Threads.push_back(Get_Current_Thread_Id()); }
};

TEST(HttpRequestThread, ASubmitWhileTheThreadWaitsRunsOnItAndDestroyingEndsTheWait) {
  auto exchange = std::make_unique<RecordingExchange>();
  exchange->Set_Idle_Linger_For_Testing(3600 * 1000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange->Run_One());
  ASSERT_EQ(exchange->Threads.size(), 3u);
  EXPECT_EQ(exchange->Threads[1], exchange->Threads[0]);
  EXPECT_EQ(exchange->Threads[2], exchange->Threads[0]);
  EXPECT_TRUE(exchange->Is_Thread_Running());
  const auto start = std::chrono::steady_clock::now();
  exchange.reset();
  // Woken, not waiting out its hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * test_wait::SLOWDOWN));
}

TEST(HttpRequestThread, ASubmitAfterTheWaitRanOutStartsAFreshThread) {
  RecordingExchange exchange;
  exchange.Set_Idle_Linger_For_Testing(1);
  ASSERT_TRUE(exchange.Run_One());
  ASSERT_TRUE(kw_test::Wait_Until([&] { return !exchange.Is_Thread_Running(); }));
  ASSERT_TRUE(exchange.Run_One());
  EXPECT_EQ(exchange.Threads.size(), 2u);
}

TEST(HttpRequestThread, SubmitsRacingTheEndOfTheWaitAllRun) {
  RecordingExchange exchange;
  // Waits of 0 and 1 ms end while the next submit reserves the thread or starts another.
  for (int i = 0; i < 2000; ++i) {
    exchange.Set_Idle_Linger_For_Testing(uint32_t(i & 1));
    ASSERT_TRUE(exchange.Run_One()) << "submit " << i;
  }
  EXPECT_EQ(exchange.Threads.size(), 2000u);
}

// An exchange held where no cancel reaches it (a call the HTTP layer does not cancel),
// until the test lets go (a test that failed before that frees it at the deadline).
// Set when a HeldExchange's own members are destroyed, which follows its destructor's
// stop: a thread still running then would be using an object taken apart under it.
std::atomic<bool> g_held_exchange_members_gone{false};
// What the held thread saw of that when it wrote its own field after the hold.
std::atomic<bool> g_held_exchange_saw_members_gone{false};

struct HeldExchangeMembersWatch {
  ~HeldExchangeMembersWatch() { g_held_exchange_members_gone.store(true); }
};

class HeldExchange : public HttpRequestThreadClass {
 public:
  HeldExchange() : HttpRequestThreadClass("HeldExchange") {}
  ~HeldExchange() override { Stop_Exchange(); }
  void Submit() {
    Begin_Submit();
    Launch();
  }
  std::atomic<bool> Entered{false};
  std::atomic<bool> Release{false};
  std::atomic<int32_t> Ended{0};
  HeldExchangeMembersWatch Members_Watch;

 protected:
  void Run_Request() override {
    Entered.store(true);
    test_wait::Until([this] { return Release.load(); }, test_wait::PROCESS_EVENT);
    g_held_exchange_saw_members_gone.store(g_held_exchange_members_gone.load());
    Status = 1;  // the object's own field, written after the hold
    Ended.fetch_add(1);
  }
};

std::atomic<int32_t> Held_Exchange_Reports{0};
void Count_Held_Exchange_Report(const char* text) {
  if (std::strstr(text, "(HeldExchange) failed to exit within") != nullptr) Held_Exchange_Reports.fetch_add(1);
}

// Destroying the object while its exchange is held past the stop's bound reports the
// thread once the bound has passed and waits on: nothing the thread uses is freed
// before it has ended, and the object's own members stay until then (the base's own
// wait for the thread would keep the memory, but not the members, past the report).
TEST(HttpRequestThread, DestroyingTheObjectWaitsPastTheStopBoundForAnExchangeStillRunning) {
  g_held_exchange_members_gone.store(false);
  g_held_exchange_saw_members_gone.store(false);
  auto exchange = std::make_unique<HeldExchange>();
  HeldExchange* held = exchange.get();
  exchange->Submit();
  ASSERT_TRUE(test_wait::Until([&] { return held->Entered.load(); }, test_wait::THREAD_EVENT));
  Held_Exchange_Reports.store(0);
  const PlatformNoticeHook previous = Set_Platform_Notice_Hook(&Count_Held_Exchange_Report);
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    exchange.reset();
    destroyed.store(true);
  });
  EXPECT_TRUE(test_wait::Until([] { return Held_Exchange_Reports.load() == 1; },
                               std::chrono::seconds(ThreadClass::EXIT_REPORT_SECONDS) + test_wait::THREAD_EVENT));
  // A destructor that went on past the report would take the members apart under the
  // held thread: a short wait of the test's own for that, which must not happen.
  const bool members_gone_under_the_thread = test_wait::Until(
      [] { return g_held_exchange_members_gone.load(); }, std::chrono::seconds(2), std::chrono::milliseconds(10));
  EXPECT_FALSE(members_gone_under_the_thread) << "the destructor went on while its thread was held";
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(held->Ended.load(), 0);
  held->Release.store(true);
  owner.join();
  Set_Platform_Notice_Hook(previous);
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(g_held_exchange_saw_members_gone.load()) << "the thread ran on after its object's members went";
  EXPECT_TRUE(g_held_exchange_members_gone.load());
}

}  // namespace


namespace {

using kw_test::ScriptedHttpPeer;

// The receive bound of the sessions opened in its scope.
struct ReceiveBound {
  explicit ReceiveBound(int32_t milliseconds) { Http_Set_Default_Timeouts_For_Tests(0, 0, milliseconds); }
  ~ReceiveBound() { Http_Set_Default_Timeouts_For_Tests(0, 0, 0); }
};

enum class Client { GET, POST, XMLRPC, PATCH };

// One exchange of the client with a buffer that lets it read `read_size` bytes (the
// patch query reads its own PATCH_REPLY_SIZE); its status (the patch query: its error)
// and received count (-1 where the client keeps none).
std::pair<int32_t, int32_t> Run_Client(Client client, const std::string& url, std::vector<char>& buffer,
                                       int32_t read_size) {
  int32_t status = -1, received = -1;
  switch (client) {
    case Client::GET:
      // One byte is kept for the terminator.
      buffer.assign(size_t(read_size) + 1, '\0');
      HttpGetClass::Submit(url, "", buffer.data(), read_size + 1);
      if (!Wait_Get() || !HttpGetClass::Get_Result(status, received)) return {-1, -1};
      return {status, received};
    case Client::POST:
      buffer.assign(size_t(read_size), '\0');
      status = Post(url, PostCall{}, buffer.data(), read_size, &received);
      return {status, received};
    case Client::XMLRPC:
      buffer.assign(size_t(read_size), '\0');
      return {Call(url, "m", {}, {}, buffer.data(), read_size), -1};
    case Client::PATCH: {
      buffer.clear();
      GetPatchClass::Query_Available_Patch(KW_wstring(url.begin(), url.end()), 1, 2, 3, 4, 5);
      KW_string path, hash;
      bool self = false;
      uint32_t n[4] = {};
      int32_t count = 0;
      if (!kw_test::Wait_Until(
              [&] { return GetPatchClass::Get_Result(path, hash, self, n[0], n[1], n[2], n[3], count, status); })) {
        return {-1, -1};
      }
      return {status, -1};
    }
  }
  return {-1, -1};
}

// A server sends part of a body and goes silent: the one read of each client fails
// after the receive bound (status 2) when its buffer has room for more, and succeeds
// with those bytes when they fill it.
TEST(HttpClientsShortBody, ABodyThatStopsShortFailsTheReadAfterTheReceiveBound) {
  constexpr int32_t RECEIVE_MS = 500;
  const std::string came(1000, 'q');
  const struct {
    Client client;
    const char* name;
  } clients[] = {{Client::GET, "GET"}, {Client::POST, "POST"}, {Client::XMLRPC, "XML-RPC"}};
  for (const auto& c : clients) {
    for (const bool larger : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (larger ? ", larger buffer" : ", buffer no larger"));
      ScriptedHttpPeer peer;
      ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request&) {
        return ScriptedHttpPeer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + came,
                                       ScriptedHttpPeer::After::SILENT};
      }));
      const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port) + "/short";
      ReceiveBound bound(RECEIVE_MS);
      std::vector<char> buffer;
      const auto start = std::chrono::steady_clock::now();
      const auto [status, received] = Run_Client(c.client, url, buffer, int32_t(came.size()) + (larger ? 1000 : 0));
      const auto took = std::chrono::steady_clock::now() - start;
      if (larger) {
        EXPECT_EQ(status, 2);
        EXPECT_GE(took, std::chrono::milliseconds(RECEIVE_MS));
      } else {
        EXPECT_EQ(status, 0);
        if (received != -1) {
          EXPECT_EQ(received, int32_t(came.size()));
        }
        EXPECT_EQ(std::string(buffer.data(), came.size()), came);
      }
      EXPECT_LT(took, test_wait::PROCESS_EVENT);
      peer.Stop();
      EXPECT_EQ(peer.Requests().size(), 1u);
    }
  }
}

// The call total of the sessions opened in its scope, with the silence bounds.
struct CallTotal {
  CallTotal(int32_t silence_ms, int32_t total_ms) {
    Http_Set_Default_Timeouts_For_Tests(0, silence_ms, silence_ms);
    Http_Set_Default_Call_Total_For_Tests(total_ms);
  }
  ~CallTotal() {
    Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
    Http_Set_Default_Call_Total_For_Tests(0);
  }
};

// The one read of each client against a reply that trickles past the call total (a
// byte every 100 ms, never silent for the silence bound), that the peer cuts short by
// closing (short of its length, or a chunk without the last), or that comes whole: the
// first three fail (status 2) within a generous deadline, the whole one gives its bytes
// (status 0).
TEST(HttpClientsOneRead, AReplyThatTricklesOrIsCutShortFailsAndAWholeOneIsRead) {
  constexpr int32_t SILENCE_MS = 1000;
  constexpr int32_t TOTAL_MS = 3000;
  using After = ScriptedHttpPeer::After;
  // A reply the patch query takes as an answer, padded to 1,000 bytes.
  std::string came = "Patch 0: major=1, minor=2, sub_minor=3, sub_sub_minor=4, self=0, path=p, hash=h\r\n";
  came.resize(1000, 'q');
  const struct {
    const char* name;
    ScriptedHttpPeer::Reply reply;
    int32_t status;
  } replies[] = {
      {"trickle past the total",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", After::CLOSE, std::string(100000, 't'),
        std::chrono::milliseconds(100)},
       2},
      {"cut short of its length", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + came, After::CLOSE}, 2},
      {"cut short chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + came + "\r\n", After::CLOSE}, 2},
      {"whole", {ScriptedHttpPeer::Whole_Reply(came)}, 0},
  };
  const struct {
    Client client;
    const char* name;
  } clients[] = {{Client::GET, "GET"}, {Client::POST, "POST"}, {Client::XMLRPC, "XML-RPC"}, {Client::PATCH, "patch"}};
  for (const auto& c : clients) {
    for (const auto& r : replies) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      ScriptedHttpPeer peer;
      ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request&) { return r.reply; }));
      const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port) + "/one-read";
      CallTotal total(SILENCE_MS, TOTAL_MS);
      std::vector<char> buffer;
      const auto start = std::chrono::steady_clock::now();
      const auto [status, received] = Run_Client(c.client, url, buffer, 200000);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(status, r.status);
      EXPECT_LT(took, test_wait::PROCESS_EVENT);
      if (r.status == 0) {
        if (received != -1) {
          EXPECT_EQ(received, int32_t(came.size()));
        }
        if (!buffer.empty()) {
          EXPECT_EQ(std::string(buffer.data(), came.size()), came);
        }
      }
      peer.Stop();
      EXPECT_EQ(peer.Requests().size(), 1u);
    }
  }
}

// Urls naming an IPv6 address reach a peer on ::1 through the GET and POST clients.
TEST(HttpClientsIpv6, GetAndPostReachAPeerOnTheIpv6Loopback) {
  ScriptedHttpPeer peer;
  if (!peer.Start(AF_INET6, [](const ScriptedHttpPeer::Request& request) {
        return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply(request.Line().substr(0, 4) + request.Body)};
      })) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1): the IPv6 url test cannot run";
  }
  const std::string url = "http://[::1]:" + std::to_string(peer.Port) + "/six";
  char buffer[64] = {};
  ASSERT_NE(HttpGetClass::Submit(url, "a b", buffer, sizeof(buffer)), 0);
  ASSERT_TRUE(Wait_Get());
  int32_t status = -1, received = -1;
  ASSERT_TRUE(HttpGetClass::Get_Result(status, received));
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(buffer, "GET a+b");
  char reply[64] = {};
  PostCall call;
  call.JSON = "{}";
  call.JSON_Length = 2;
  EXPECT_EQ(Post(url, call, reply, sizeof(reply) - 1, &received), 0);
  EXPECT_STREQ(reply, "POST{}");
  EXPECT_EQ(peer.Requests().size(), 2u);
}

}  // namespace
