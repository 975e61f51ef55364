/*
 * Drives the Http_ calls against peers that run inside the test process and checks both ends: the
 * caller's result, last error, status and bytes, and the requests the peer recorded. An exchange
 * goes session, connection, request, then send, receive, read, and the handles are closed in the
 * opposite order. Post and Exchange_With run that path in one call, while OpenRequest only opens
 * and closes the handles and leaves the steps between to the test. The last error is read right
 * after the call that failed, before another call can replace it. Environment variables and the
 * default bounds are shared by the whole process, so a test that changes them puts them back.
 */
#include "platform/Http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cstring>
#include <string>
#include <tuple>

#include "testing/HttpTestPeer.h"
#include "testing/ScriptedHttpPeer.h"
#include "testing/ThreadState.h"

namespace {

// Declare it before the peer that records into it: locals are destroyed in reverse order, so the
// folder then outlives the peer.
struct TempFolder : kw_test::PeerTempFolder {
  TempFolder() : kw_test::PeerTempFolder("kwhttp") {}
};

// Copies each char into one char16_t without decoding, so it is right for ASCII only. The callers
// pass header names, digits, urls and paths.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One request through every step; the reply's body (first read of 8191 bytes).
struct Exchange {
  // True only if each step from opening the request to the read succeeded.
  bool Ok = false;
  // 0 when Ok, otherwise the last error as it stood before the handles were closed.
  uint32_t Error = 0;
  // Stays 0 when a step before the read failed; it is filled in even if the read itself fails.
  uint32_t Status = 0;
  std::string Reply;
};

// Sends the body in one of two ways: whole with the send call, or, with stream set, announced by a
// Content-Length header and then written in pieces. Once ok is false the remaining steps are
// skipped, but the handles are still closed.
Exchange Post(int port, const char16_t* path, const std::string& body, bool secure = false,
              bool stream = false) {
  Exchange result;
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", uint16_t(port));
  HttpHandle request =
      Http_Open_Request(connection, u"POST", path, u"http://ref.example/", u"*/*", secure);
  bool ok = request != nullptr;
  if (ok && stream) {
    // The send below passes a total of 0, so the caller's own Content-Length line is what
    // announces the streamed body.
    const std::u16string headers =
        Wide("Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: x/y\r\n");
    ok = Http_Send_Request(request, headers.c_str(), nullptr, 0, 0);
    // Pieces of 1000 bytes, the last one shorter: a body of 2500 goes as 1000, 1000 and 500. The
    // offset moves on by 1000 whatever was written, so a short write has to count as a failure or
    // bytes would be skipped.
    for (size_t at = 0; ok && at < body.size(); at += 1000) {
      uint32_t written = 0;
      const uint32_t part = uint32_t(std::min<size_t>(1000, body.size() - at));
      ok = Http_Write_Data(request, body.data() + at, part, &written) && written == part;
    }
  } else if (ok) {
    // The length given now equals the total length, so nothing is left for Http_Write_Data.
    ok = Http_Send_Request(request, u"Content-Type: application/x-www-form-urlencoded\r\n",
                           body.data(), uint32_t(body.size()), uint32_t(body.size()));
  }
  ok = ok && Http_Receive_Response(request);
  if (ok) {
    char buffer[8192] = {};
    uint32_t read = 0;
    // A single read: whatever the reply holds beyond 8191 bytes is not fetched.
    ok = Http_Read_Data(request, buffer, 8191, &read);
    // Taken by count, not up to a terminator, so a zero byte in the reply would be kept.
    result.Reply.assign(buffer, read);
    result.Status = Http_Get_Status_Code(request);
  }
  result.Ok = ok;
  // Read before the handles are closed, so that nothing the closing does can replace the error
  // being reported.
  result.Error = ok ? 0 : Http_Get_Last_Error();
  Http_Close_Handle(request);
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
  return result;
}

// A url without a port takes the one of its scheme, and the scheme is matched in any letter case.
// Failures come in two kinds: no known scheme at all, and a known scheme followed by an unusable
// rest, here an empty host or a port above 65535.
TEST(Http, CracksUrls) {
  HttpUrlComponents parts;
  ASSERT_TRUE(Http_Crack_Url(u"http://127.0.0.1:8080/", parts));
  EXPECT_EQ(parts.Host, u"127.0.0.1");
  EXPECT_EQ(parts.Port, 8080);
  EXPECT_EQ(parts.Path, u"/");
  EXPECT_FALSE(parts.Secure);
  ASSERT_TRUE(Http_Crack_Url(u"HTTPS://Host.example/a/b?x=1", parts));
  EXPECT_EQ(parts.Port, 443);
  EXPECT_EQ(parts.Path, u"/a/b?x=1");
  EXPECT_TRUE(parts.Secure);
  // parts still holds port 443 and the secure mark of the url before, so 80 here also shows that a
  // crack sets the port anew.
  ASSERT_TRUE(Http_Crack_Url(u"http://h", parts));
  EXPECT_EQ(parts.Port, 80);
  struct Case {
    const char16_t* url;
    uint32_t error;
  } bad[] = {{u"ftp://h/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
             {u"nonsense", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
             {u"http://", ERROR_WINHTTP_INVALID_URL},
             {u"http://h:99999/", ERROR_WINHTTP_INVALID_URL}};
  for (const Case& c : bad) {
    EXPECT_FALSE(Http_Crack_Url(c.url, parts));
    EXPECT_EQ(Http_Get_Last_Error(), c.error);
  }
}

TEST(Http, PostsWithHeadersAndReadsTheReply) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
  // The JSON maps a path to its replies. In a raw string the \r\n are JSON escapes, so it is the
  // peer that turns them into the line ends expected in the reply below.
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/a/b": ["1234\r\n*.dmp\r\n"]})"));
  // The path is given without its leading slash; the request line checked below must have it all
  // the same.
  const Exchange result = Post(peer.Port, u"a/b", "user=x&y=z");
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Status, 200u);
  EXPECT_EQ(result.Reply, "1234\r\n*.dmp\r\n");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a "begins with" test that
  // does not search the rest of the head.
  EXPECT_EQ(requests[0].Head.rfind("POST /a/b HTTP/1.1\r\n", 0), 0u) << requests[0].Head;
  // Each line is looked for with its line end, so a longer value does not pass: "Content-Length:
  // 10" would otherwise match a length of 100 too. The body "user=x&y=z" is 10 bytes.
  for (const char* header : {"Referer: http://ref.example/\r\n", "Accept: */*\r\n",
                             "User-Agent: KWTestAgent\r\n", "Content-Length: 10\r\n",
                             "Content-Type: application/x-www-form-urlencoded\r\n"}) {
    EXPECT_NE(requests[0].Head.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(requests[0].Body, "user=x&y=z");
}

// The body goes out in 100 writes of 1000 bytes under a length the caller declared, and has to
// arrive unchanged with that length sent once.
TEST(Http, StreamsADeclaredBody) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/up": ["success"]})"));
  std::string body;
  // The letters repeat every 26 bytes and 1000 leaves a remainder of 12, so two neighbouring
  // pieces differ and swapping them would show in the comparison.
  for (int i = 0; i < 100000; ++i) body += char('a' + i % 26);
  const Exchange result = Post(peer.Port, u"/up", body, false, true);
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Reply, "success");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 100000 bytes.
  EXPECT_TRUE(requests[0].Body == body);
  EXPECT_NE(requests[0].Head.find("Content-Length: 100000\r\n"), std::string::npos);
  // Fails if a second length line directly follows the caller's own.
  EXPECT_EQ(requests[0].Head.find("Content-Length: 100000\r\nContent-Length"), std::string::npos);
}

TEST(Http, ReplyIsReadInOnePieceOfAtMost8191Bytes) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
  // 809 bytes longer than the one read Post makes; the request is closed with those still unread.
  const std::string long_reply(9000, 'r');
  ASSERT_TRUE(peer.Start(folder.Path + "/record", "{\"/\": [\"" + long_reply + "\"]}"));
  const Exchange result = Post(peer.Port, u"/", "x");
  ASSERT_TRUE(result.Ok);
  EXPECT_EQ(result.Reply.size(), 8191u);
}

TEST(Http, ServerDownIsAnError) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(folder.Path + "/record"));
  // The port is one that a peer really held and then gave up, so the connection attempt meets a
  // port with no listener.
  const int port = peer.Port;
  peer.Stop();
  const Exchange result = Post(port, u"/", "x");
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, ERROR_WINHTTP_CANNOT_CONNECT);
}

// Each call must report a handle of the wrong kind or in the wrong state through its result and
// the last error, without a request ever being sent.
TEST(Http, MisusedHandlesFail) {
  EXPECT_EQ(Http_Connect(nullptr, u"h", 80), nullptr);
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INVALID_HANDLE);
  HttpHandle session = Http_Open(u"a");
  // A session where a connection is expected: the handle is valid, but of the wrong kind.
  EXPECT_EQ(Http_Open_Request(session, u"GET", u"/", nullptr, nullptr, false), nullptr);
  // Nothing has to listen on port 1, since no step here gets as far as the network.
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", 1);
  HttpHandle request = Http_Open_Request(connection, nullptr, u"/", nullptr, nullptr, false);
  char buffer[4];
  uint32_t read = 0;
  // The request was opened but not sent, so there is no reply to read yet: the error names the
  // state and not the handle.
  EXPECT_FALSE(Http_Read_Data(request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(Http_Write_Data(request, buffer, 1, &read));
  Http_Close_Handle(request);
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
}

// The same server is asked twice with only the CA file changed in between. The first exchange must
// succeed and the second must fail in the TLS check, which shows that the certificate is verified
// against the configured file.
TEST(Http, HttpsVerifiesThePeerAgainstTheConfiguredCA) {
  TempFolder folder;
  ASSERT_TRUE(kw_test::Make_Test_Certificates(folder.Path));
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/s": ["secure"]})",
                         folder.Path + "/server.pem", folder.Path + "/server.key"));
  setenv(HTTP_TLS_CA_FILE_SETTING, (folder.Path + "/ca.pem").c_str(), 1);
  const Exchange good = Post(peer.Port, u"/s", "x", true);
  // Post opens a new session each time, and the second one has to see the new setting: a CA kept
  // from the first exchange would let this request through.
  setenv(HTTP_TLS_CA_FILE_SETTING, (folder.Path + "/other_ca.pem").c_str(), 1);
  const Exchange bad = Post(peer.Port, u"/s", "x", true);
  // Cleared before the results are checked, so that later tests in this process do not inherit the
  // CA file.
  unsetenv(HTTP_TLS_CA_FILE_SETTING);
  EXPECT_TRUE(good.Ok) << good.Error;
  EXPECT_EQ(good.Reply, "secure");
  EXPECT_FALSE(bad.Ok);
  EXPECT_EQ(bad.Error, ERROR_WINHTTP_SECURE_FAILURE);
}

}  // namespace

namespace {

// One open request to a peer, for the tests that step through the layer themselves.
struct OpenRequest {
  // Without a shared connection it opens and owns a session, a connection and the request. With
  // one it opens the request alone and the port is not used, which is why such callers pass 0.
  OpenRequest(int port, const char16_t* verb, const char16_t* path, HttpHandle shared_connection = nullptr) {
    if (shared_connection == nullptr) {
      Session = Http_Open(u"KWTestAgent");
      Connection = Http_Connect(Session, u"127.0.0.1", uint16_t(port));
    }
    Request = Http_Open_Request(shared_connection != nullptr ? shared_connection : Connection, verb, path,
                                nullptr, nullptr, false);
  }
  // Closes the request first, then only what the constructor opened itself. A shared connection
  // stays open for its owner and for the requests that follow.
  ~OpenRequest() {
    Http_Close_Handle(Request);
    if (Connection != nullptr) Http_Close_Handle(Connection);
    if (Session != nullptr) Http_Close_Handle(Session);
  }
  // Sends the body whole and without a header block; an empty body gives a length and a total of
  // 0.
  bool Send(const std::string& body = "") {
    return Http_Send_Request(Request, nullptr, body.data(), uint32_t(body.size()), uint32_t(body.size()));
  }
  // Null when the connection is shared; the destructor tells by this what it has to close.
  HttpHandle Session = nullptr;
  HttpHandle Connection = nullptr;
  HttpHandle Request = nullptr;
};

std::string Replies(const std::string& path, const std::string& reply) {
  std::string escaped;
  // Unsigned on purpose: where char is signed, a byte of 0x80 or more would be negative, and %04x
  // would print it with leading f digits that do not fit in code.
  for (unsigned char c : reply) {
    char code[8];
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) {
      std::snprintf(code, sizeof(code), "\\u%04x", c);
      escaped += code;
    } else {
      escaped += char(c);
    }
  }
  return "{\"" + path + "\": [\"" + escaped + "\"]}";
}

struct PeerFixture {
  bool Start(const std::string& replies_json) { return Peer.Start(Folder.Path + "/record", replies_json); }
  // Declared before Peer, so that the peer is destroyed while the folder of its record still
  // exists.
  TempFolder Folder;
  kw_test::HttpTestPeer Peer;
};

TEST(HttpLayer, CrackUrlKeepsTheQueryDropsTheFragmentAndLimitsParts) {
  HttpUrlComponents parts;
  ASSERT_TRUE(Http_Crack_Url(u"http://h/p?q=1#frag", parts));
  EXPECT_EQ(parts.Path, u"/p?q=1");
  const std::u16string long_part(HTTP_MAX_URL_PART, u'a');
  // The longest path that is accepted: the slash and one character fewer than the limit add up to
  // exactly HTTP_MAX_URL_PART.
  EXPECT_TRUE(Http_Crack_Url(u"http://" + long_part.substr(0, 63) + u"/" + long_part.substr(1), parts));
  // The slash plus a full-length part is one character over the limit.
  EXPECT_FALSE(Http_Crack_Url(u"http://h/" + long_part, parts));
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INSUFFICIENT_BUFFER);
  // The limit holds for the host too, which is one character over it here because of the b.
  EXPECT_FALSE(Http_Crack_Url(u"http://" + long_part + u"b/", parts));
}

TEST(HttpLayer, MalformedHeaderBlocksFailTheSend) {
  // Four defects: a bare line feed, a bare carriage return, a line without a colon and a zero
  // character inside a value. The last block is built with its length, 8 units, since a plain
  // literal would end at the zero.
  struct Case {
    std::u16string block;
  } cases[] = {{u"A: b\nC: d\r\n"}, {u"A: b\rC: d\r\n"}, {u"A: b\r\nno colon\r\n"},
               {std::u16string(u"A: b\0c\r\n", 8)}};
  for (const Case& c : cases) {
    // Nothing has to listen on port 1: the block must be refused before a connection is tried,
    // otherwise the error would be one of connecting.
    OpenRequest open(1, u"GET", u"/");
    // The block's length is passed along, so the zero character is seen as part of the block and
    // does not end it early.
    EXPECT_FALSE(Http_Send_Request(open.Request, c.block.c_str(), nullptr, 0, 0, uint32_t(c.block.size())));
    EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INVALID_PARAMETER);
  }
}

// The flags option accepts 0 and refuses the non-zero value tried here, while an option number the
// layer does not know has an error of its own.
TEST(HttpLayer, SecurityFlagsThatWeakenChecksAreRefused) {
  OpenRequest open(1, u"POST", u"/");
  const uint32_t weak = 0x3300;
  const uint32_t none = 0;
  EXPECT_FALSE(Http_Set_Option(open.Request, HTTP_OPTION_SECURITY_FLAGS, &weak, sizeof(weak)));
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Http_Set_Option(open.Request, HTTP_OPTION_SECURITY_FLAGS, &none, sizeof(none)));
  EXPECT_FALSE(Http_Set_Option(open.Request, 99, &none, sizeof(none)));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_INVALID_OPTION);
}

TEST(HttpLayer, SendsOnlyTheHeadersAskedForAndNoProxy) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(Replies("/p", "ok")));
  // A proxy in the environment is never used.
  setenv("http_proxy", "http://127.0.0.1:1/", 1);
  OpenRequest open(fixture.Peer.Port, u"POST", u"/p");
  const bool sent = open.Send("body");
  // Restored before the first assertion on the result, because a failed ASSERT leaves the test at
  // once and would leave the variable set for later tests.
  unsetenv("http_proxy");
  ASSERT_TRUE(sent) << Http_Get_Last_Error();
  ASSERT_TRUE(Http_Receive_Response(open.Request));
  const auto requests = fixture.Peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0].Head;
  // curl adds an Accept line by itself, and a form Content-Type to a POST, unless it is told not
  // to. Neither was asked for here, so neither may show up.
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  // The first match of the whole line and the last match of the name must be at the same place, so
  // a second Content-Length further down would fail the check.
  EXPECT_EQ(head.find("Content-Length: 4\r\n"), head.rfind("Content-Length")) << head;
}

// The peer sees the client's port, which tells one network connection from another: two requests
// on one connection handle must come from the same port, and a second handle in the same session
// must come from a different one.
TEST(HttpLayer, AConnectionKeepsItsNetworkConnection) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(Replies("/k", "kept")));
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle first_connection = Http_Connect(session, u"127.0.0.1", uint16_t(fixture.Peer.Port));
  HttpHandle second_connection = Http_Connect(session, u"127.0.0.1", uint16_t(fixture.Peer.Port));
  // The order matters for the port checks at the end: requests 0 and 1 use the first connection,
  // request 2 the second.
  for (HttpHandle connection : {first_connection, first_connection, second_connection}) {
    // Closed at the end of each round, before the next request is opened, so the next one can take
    // over the network connection.
    OpenRequest open(0, u"GET", u"/k", connection);
    ASSERT_TRUE(open.Send());
    ASSERT_TRUE(Http_Receive_Response(open.Request));
    char buffer[8];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), "kept");
  }
  Http_Close_Handle(first_connection);
  Http_Close_Handle(second_connection);
  Http_Close_Handle(session);
  const auto requests = fixture.Peer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Client_Port, requests[1].Client_Port);
  EXPECT_NE(requests[0].Client_Port, requests[2].Client_Port);
}

TEST(HttpLayer, ReadsAreExactAndHeadersCanBeQueried) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(Replies("/big", "!big 100000")));
  OpenRequest open(fixture.Peer.Port, u"GET", u"/big");
  ASSERT_TRUE(open.Send());
  ASSERT_TRUE(Http_Receive_Response(open.Request));
  // Too small on purpose: "100000" takes six digits and a terminator, and the call must report
  // those 7 bytes as the length needed.
  char small[4];
  uint32_t length = 0;
  // Asked for in lower case here and in mixed case below; both must find the header.
  EXPECT_FALSE(Http_Query_Header(open.Request, "content-length", small, sizeof(small), &length));
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 7u);
  char value[16];
  ASSERT_TRUE(Http_Query_Header(open.Request, "Content-Length", value, sizeof(value), &length));
  EXPECT_EQ(std::string(value), "100000");
  EXPECT_FALSE(Http_Query_Header(open.Request, "X-Missing", value, sizeof(value), &length));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_HEADER_NOT_FOUND);
  std::string body;
  // Reads until a successful read of 0 bytes, which marks the end. With 777 bytes at a time,
  // 100000 bytes take 128 full reads, one of 544, and then the empty one.
  for (;;) {
    char buffer[777];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    if (read == 0) break;
    body.append(buffer, read);
    // Before the body is complete, a read must fill the whole buffer: the layer has to wait for
    // more data and not hand out what happens to be there.
    if (body.size() < 100000) {
      ASSERT_EQ(read, sizeof(buffer));
    }
  }
  ASSERT_EQ(body.size(), 100000u);
  // The body repeats the alphabet, and 99990 leaves a remainder of 20 when divided by 26, so the
  // last ten bytes start at u and wrap around to d.
  EXPECT_EQ(body.substr(99990), "uvwxyzabcd");
}

TEST(HttpLayer, ASilentPeerTimesOutAfterTheTestTimeout) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(Replies("/s", "!stall")));
  // In force only while the session below is opened, since a session takes its bounds at that
  // moment.
  Http_Set_Default_Timeouts_For_Tests(0, 300, 300);
  OpenRequest open(fixture.Peer.Port, u"GET", u"/s");
  // Put back before the first assertion, so that a failure here cannot shorten the waits of later
  // tests.
  Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
  ASSERT_TRUE(open.Send());
  // Started after the send, so that only the wait for the reply is measured against the bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Http_Receive_Response(open.Request));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_TIMEOUT);
  // Not before the bound; ended by it, far before the peer's deadline.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, test_wait::PROCESS_EVENT);
}

TEST(HttpLayer, CancelEndsABlockingReadFromAnotherThread) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(Replies("/c", "!partial HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab")));
  OpenRequest open(fixture.Peer.Port, u"GET", u"/c");
  ASSERT_TRUE(open.Send());
  ASSERT_TRUE(Http_Receive_Response(open.Request));
  // The system's id of the reading thread, 0 until it is about to read.
  std::atomic<uint32_t> reader{0};
  // Needs no lock: the canceller writes it, and this thread reads it only after the join.
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&] {
    // Cancel once the read sleeps in its wait for the rest of the body (a cancel that
    // came first would also end it: cancels are sticky).
    test_wait::Until(
        [&] { return reader.load() != 0 && kw_test::Thread_State(reader.load()) == 'S'; },
        test_wait::THREAD_EVENT);
    // Taken before the cancel, so the measured time includes the cancel call itself.
    cancelled = std::chrono::steady_clock::now();
    Http_Cancel(open.Request);
  });
  // The peer sends 2 of the 100 bytes it declared, so a read for all 100 has to block.
  char buffer[100];
  uint32_t read = 0;
  // Stored right before the read, so the canceller starts watching this thread's state only when
  // the blocking call is next.
  reader = uint32_t(gettid());
  const bool ok = Http_Read_Data(open.Request, buffer, sizeof(buffer), &read);
  const auto ended = std::chrono::steady_clock::now();
  // Joined before the checks and before open is destroyed, so the cancel cannot meet a closed
  // request.
  canceller.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_OPERATION_CANCELLED);
  // Well inside the 30 s receive time-out the read would otherwise wait for, and wide
  // enough for a loaded machine.
  EXPECT_LT(ended - cancelled, std::chrono::seconds(10));
  // No second cancel is made; this read must fail because of the first one.
  EXPECT_FALSE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_OPERATION_CANCELLED);
}

// Closed requests leave their handles to later ones: a cancelled one (its wake-up still
// pending) and one whose body stopped half-read must not touch the requests after them.
TEST(HttpLayer, HandlesOfEndedRequestsServeTheNextOnes) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(R"({"/a": ["first"], "/b": ["second"]})"));
  {
    // Both requests of this block end at its closing brace, one cancelled and never read, the
    // other with two of the five bytes of "first" taken.
    OpenRequest cancelled(fixture.Peer.Port, u"GET", u"/a");
    ASSERT_TRUE(cancelled.Send());
    ASSERT_TRUE(Http_Receive_Response(cancelled.Request));
    ASSERT_TRUE(Http_Cancel(cancelled.Request));
    OpenRequest half_read(fixture.Peer.Port, u"GET", u"/a");
    ASSERT_TRUE(half_read.Send());
    ASSERT_TRUE(Http_Receive_Response(half_read.Request));
    char two[2];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(half_read.Request, two, sizeof(two), &read));
  }
  std::string large;
  for (int i = 0; i < 100000; ++i) large += char('a' + i % 26);
  // Small bodies given whole go with the request; larger ones through the body reader.
  for (const std::string& body : {std::string("x=1"), large, std::string(), std::string("y=2")}) {
    const Exchange result = Post(fixture.Peer.Port, u"/b", body);
    ASSERT_TRUE(result.Ok) << result.Error;
    EXPECT_EQ(result.Reply, "second");
  }
  const auto requests = fixture.Peer.Requests();
  // Two requests from the block above and four posts, so the posts start at index 2.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[2].Body, "x=1");
  EXPECT_TRUE(requests[3].Body == large);
  EXPECT_EQ(requests[4].Body, "");
  // An empty POST still has to declare its length of 0.
  EXPECT_NE(requests[4].Head.find("Content-Length: 0\r\n"), std::string::npos) << requests[4].Head;
  EXPECT_EQ(requests[5].Body, "y=2");
}

// Hostile and broken replies. A body the peer cuts short (its connection closed or
// reset before the declared length or the last chunk) fails the read that meets the
// cut, with the bytes that came, and every read after it; a body read whole is no
// error, however long the reply.
TEST(HttpLayer, BrokenRepliesFailTheReadThatMeetsTheCut) {
  // An array, so that sizeof counts past the zero byte in the header; the case below takes one
  // byte less to leave out the terminator.
  static const char NUL_REPLY[] = "!raw HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok";
  const std::string mega(2 << 20, 'h');
  struct Case {
    const char* name;
    std::string reply;
    // Whether Http_Receive_Response succeeds. If it does not, error is the error of that call and
    // body is not used.
    bool received;
    std::string body;  // the bytes of the body that came
    uint32_t error;    // of the read that meets the body's end (0: a clean end)
  } cases[] = {
      {"reset", "!reset HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true, "hello",
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"truncated", "!raw HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true, "hello",
       ERROR_WINHTTP_CONNECTION_ERROR},
      {"chunked without its last chunk", "!raw HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       true, "hello", ERROR_WINHTTP_CONNECTION_ERROR},
      {"whole", "!raw HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", 0},
      {"whole chunked", "!raw HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
       "hello", 0},
      {"closed", "!close", false, "", ERROR_WINHTTP_CONNECTION_ERROR},
      {"nul in a header", std::string(NUL_REPLY, sizeof(NUL_REPLY) - 1),
       false, "", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"line without a colon", "!raw HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\nok", false, "",
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {"megabyte header line", "!raw HTTP/1.1 200 OK\r\nX-Big: " + mega + "\r\nContent-Length: 2\r\n\r\nok", false, "",
       ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
      {"body beyond the buffer", "!big 3000000", true, std::string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFixture fixture;
    ASSERT_TRUE(fixture.Start(Replies("/h", c.reply)));
    OpenRequest open(fixture.Peer.Port, u"GET", u"/h");
    ASSERT_TRUE(open.Send());
    const bool received = Http_Receive_Response(open.Request);
    ASSERT_EQ(received, c.received) << Http_Get_Last_Error();
    if (!received) {
      EXPECT_EQ(Http_Get_Last_Error(), c.error);
      continue;
    }
    char buffer[200];
    uint32_t read = 0;
    // Among the received cases only the big reply has no body text, and it is checked by its first
    // ten bytes alone.
    if (c.body.empty()) {
      // Only what was asked for is read, however long the reply.
      ASSERT_TRUE(Http_Read_Data(open.Request, buffer, 10, &read));
      EXPECT_EQ(std::string(buffer, read), "abcdefghij");
      continue;
    }
    // The buffer of 200 bytes is larger than any length declared by the cases that get here, so
    // the first read runs into the end or the cut of the body.
    const bool first = Http_Read_Data(open.Request, buffer, sizeof(buffer), &read);
    EXPECT_EQ(first, c.error == 0);
    // Checked for failed reads too: the five bytes that came before the cut are delivered along
    // with the failure.
    EXPECT_EQ(std::string(buffer, read), c.body);
    if (c.error != 0) {
      EXPECT_EQ(Http_Get_Last_Error(), c.error);
    }
    // After a clean end another read succeeds with 0 bytes; after a cut it fails again with the
    // same error. Both give no bytes.
    const bool next = Http_Read_Data(open.Request, buffer, sizeof(buffer), &read);
    EXPECT_EQ(next, c.error == 0);
    EXPECT_EQ(read, 0u);
    if (c.error != 0) {
      EXPECT_EQ(Http_Get_Last_Error(), c.error);
    }
  }
}

// Reply headers up to the layer's limit are taken; past it, and for a line past curl's
// own line limit, the response fails as a header overflow (never as a reset).
TEST(HttpLayer, ReplyHeadersPastTheLimitAreAnOverflow) {
  // Makes header lines of exactly 1024 bytes each: a name such as "X-H00000: " takes 10, the
  // filler 1012 and the line end 2. The number of lines is therefore the size in KiB.
  const auto lines_of = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "X-H%05zu: ", i);
      std::string line = name + std::string(1024 - std::strlen(name) - 2, 'v') + "\r\n";
      text += line;
    }
    return text;
  };
  // Four lines below the limit leaves 4 KiB for the status line and the length line that the peer
  // sends as well.
  const size_t under = HTTP_MAX_HEADER_BYTES / 1024 - 4;
  const size_t over = HTTP_MAX_HEADER_BYTES / 1024 + 4;
  struct Case {
    const char* name;
    std::string headers;
    bool received;
    // Replaced only by the last case, which sends 2 MiB before its first line end.
    std::string status_line = "HTTP/1.1 200 OK\r\n";
  } cases[] = {
      {"just under", lines_of(under), true},
      {"just over", lines_of(over), false},
      {"one line of 110 KiB", "X-Long: " + std::string(110 * 1024, 'l') + "\r\n", false},
      {"a status line that never ends", "", false, "HTTP/1.1 200 " + std::string(2 * 1024 * 1024, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFixture fixture;
    ASSERT_TRUE(fixture.Start(Replies("/h", "!raw " + c.status_line + c.headers + "Content-Length: 2\r\n\r\nok")));
    OpenRequest open(fixture.Peer.Port, u"GET", u"/h");
    ASSERT_TRUE(open.Send());
    const bool received = Http_Receive_Response(open.Request);
    EXPECT_EQ(received, c.received) << Http_Get_Last_Error();
    if (!received) {
      // One error for all three failing cases, whether the headers were too large in total or a
      // single line was too long.
      EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
      continue;
    }
    char buffer[8];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), "ok");
  }
}

TEST(HttpLayer, RedirectsAreFollowedUnlessTheBodyCannotBeResent) {
  PeerFixture fixture;
  ASSERT_TRUE(fixture.Start(R"({"/moved": ["!redirect 302 /target"], "/kept": ["!redirect 307 /target"],
                               "/target": ["arrived"]})"));
  // Both paths lead to /target but differ in what is sent there: after a 302 the POST becomes a
  // GET, while a 307 keeps the method and needs the body a second time.
  for (const char16_t* path : {u"/moved", u"/kept"}) {
    OpenRequest open(fixture.Peer.Port, u"POST", path);
    ASSERT_TRUE(open.Send("data"));
    ASSERT_TRUE(Http_Receive_Response(open.Request)) << Http_Get_Last_Error();
    char buffer[16];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), "arrived");
  }
  auto requests = fixture.Peer.Requests();
  // Two requests for each path, so the followed ones are at index 1 and index 3.
  ASSERT_EQ(requests.size(), 4u);
  // The space after the path makes it an exact match and not just a prefix of a longer path.
  EXPECT_EQ(requests[1].Head.rfind("GET /target ", 0), 0u) << requests[1].Head;
  EXPECT_EQ(requests[3].Head.rfind("POST /target ", 0), 0u) << requests[3].Head;
  EXPECT_EQ(requests[3].Body, "data");

  // A 304 that names a target is followed as curl follows it: the status and the body
  // are the target's. Without a Location it is the final reply, with no body.
  PeerFixture not_modified;
  ASSERT_TRUE(not_modified.Start(R"({"/cached": ["!redirect 304 /target"], "/target": ["arrived"],
                                     "/kept": ["!raw HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n"]})"));
  for (const auto& [path, status, body] : {std::tuple<const char16_t*, uint32_t, std::string>{u"/cached", 200, "arrived"},
                                           {u"/kept", 304, ""}}) {
    OpenRequest open(not_modified.Peer.Port, u"GET", path);
    ASSERT_TRUE(open.Send());
    ASSERT_TRUE(Http_Receive_Response(open.Request)) << Http_Get_Last_Error();
    EXPECT_EQ(Http_Get_Status_Code(open.Request), status);
    char buffer[16];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), body);
  }

  // A streamed body cannot be sent again.
  OpenRequest streamed(fixture.Peer.Port, u"POST", u"/kept");
  ASSERT_TRUE(Http_Send_Request(streamed.Request, u"Content-Length: 4\r\n", nullptr, 0, 0));
  uint32_t written = 0;
  ASSERT_TRUE(Http_Write_Data(streamed.Request, "data", 4, &written));
  EXPECT_FALSE(Http_Receive_Response(streamed.Request));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_REDIRECT_FAILED);
}

}  // namespace

namespace {

using kw_test::ScriptedHttpPeer;

// GET or POST through every step against 127.0.0.1 or ::1, the host as given; the
// reply's body (one read of up to 64 bytes).
Exchange Exchange_With(const char16_t* host, int port, const char16_t* verb, const std::string& body) {
  Exchange result;
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle connection = Http_Connect(session, host, uint16_t(port));
  HttpHandle request = Http_Open_Request(connection, verb, u"/six", nullptr, u"*/*", false);
  // No header block is passed, so the body's length comes from the total alone.
  bool ok = request != nullptr && Http_Send_Request(request, nullptr, body.data(), uint32_t(body.size()),
                                                    uint32_t(body.size()));
  ok = ok && Http_Receive_Response(request);
  if (ok) {
    char buffer[64];
    uint32_t read = 0;
    ok = Http_Read_Data(request, buffer, sizeof(buffer), &read);
    // The buffer has no terminator; the count alone says how much of it is the reply.
    result.Reply.assign(buffer, read);
    result.Status = Http_Get_Status_Code(request);
  }
  result.Ok = ok;
  result.Error = ok ? 0 : Http_Get_Last_Error();
  Http_Close_Handle(request);
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
  return result;
}

// The url form of an IPv6 address is cracked to the bare address, which Http_Connect
// takes as it takes the bracketed form; both reach a peer on ::1.
TEST(HttpLayer, Ipv6LiteralUrlsReachAPeerOnTheIpv6Loopback) {
  ScriptedHttpPeer peer;
  // The reply repeats the request's body after a fixed mark, so the caller's side shows whether
  // the body arrived: "six:" for the GET, "six:body" for the POST.
  if (!peer.Start(AF_INET6, [](const ScriptedHttpPeer::Request& request) {
        return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("six:" + request.Body)};
      })) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1): the IPv6 url test cannot run";
  }
  HttpUrlComponents parts;
  ASSERT_TRUE(Http_Crack_Url(Wide("http://[::1]:" + std::to_string(peer.Port) + "/six"), parts));
  EXPECT_EQ(parts.Host, u"::1");
  EXPECT_EQ(parts.Port, peer.Port);
  EXPECT_EQ(parts.Path, u"/six");
  // The bare host as cracked from the url; the POST below passes the bracketed form, and both must
  // arrive.
  const Exchange get = Exchange_With(parts.Host.c_str(), parts.Port, u"GET", "");
  EXPECT_TRUE(get.Ok) << get.Error;
  EXPECT_EQ(get.Reply, "six:");
  const Exchange post = Exchange_With(u"[::1]", peer.Port, u"POST", "body");
  EXPECT_TRUE(post.Ok) << post.Error;
  EXPECT_EQ(post.Reply, "six:body");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The Host line must have the brackets in both requests, though one host was given without them.
  // The line end in front ties the match to the start of a header line.
  const std::string host_line = "\r\nHost: [::1]:" + std::to_string(peer.Port) + "\r\n";
  EXPECT_NE(requests[0].Head.find(host_line), std::string::npos) << requests[0].Head;
  EXPECT_NE(requests[1].Head.find(host_line), std::string::npos) << requests[1].Head;
}

TEST(HttpLayer, Ipv6HostsCrackBareAndBadBracketsAreRefused) {
  HttpUrlComponents parts;
  ASSERT_TRUE(Http_Crack_Url(u"https://[2001:db8::7]/a", parts));
  EXPECT_EQ(parts.Host, u"2001:db8::7");
  EXPECT_EQ(parts.Port, 443);
  // In a url the percent sign before the zone name is written as %25 and must come out as a plain
  // percent sign.
  ASSERT_TRUE(Http_Crack_Url(u"http://[fe80::1%25eth0]:81/", parts));
  EXPECT_EQ(parts.Host, u"fe80::1%eth0");
  HttpHandle session = Http_Open(u"KWTestAgent");
  // Not closed, not opened, empty, followed by more text, and nested: each must be refused when
  // the connection is made, under a session that is itself valid.
  for (const char16_t* bad : {u"[::1", u"::1]", u"[]", u"[::1]x", u"[[::1]]"}) {
    // The message copies the host unit by unit into a narrow string, which works because the hosts
    // are ASCII.
    EXPECT_EQ(Http_Connect(session, bad, 80), nullptr) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_INVALID_URL);
  }
  Http_Close_Handle(session);
}

// curl follows no Location that is missing, empty or blank: such a 3xx is the final
// reply, with its status and body.
TEST(HttpLayer, A3xxWithoutATargetIsTheFinalReplyWithItsBody) {
  struct Case {
    const char* name;
    // Brings its own line end, so the empty string leaves the header out altogether.
    std::string location_line;
  } cases[] = {{"empty", "Location:\r\n"}, {"blank", "Location: \t \r\n"}, {"none", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerFixture fixture;
    ASSERT_TRUE(fixture.Start(
        Replies("/r", "!raw HTTP/1.1 302 Found\r\n" + c.location_line + "Content-Length: 5\r\n\r\nmoved")));
    OpenRequest open(fixture.Peer.Port, u"GET", u"/r");
    ASSERT_TRUE(open.Send());
    ASSERT_TRUE(Http_Receive_Response(open.Request)) << Http_Get_Last_Error();
    EXPECT_EQ(Http_Get_Status_Code(open.Request), 302u);
    char buffer[16];
    uint32_t read = 0;
    ASSERT_TRUE(Http_Read_Data(open.Request, buffer, sizeof(buffer), &read));
    EXPECT_EQ(std::string(buffer, read), "moved");
    // A single request shows that no second one was made for the redirect.
    EXPECT_EQ(fixture.Peer.Requests().size(), 1u);
  }
}

// Counts the places where part begins in text, 0 if there are none. The search goes on one
// character after each match, so overlapping ones count: "aa" occurs twice in "aaa".
size_t Count_Text(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A send that fails (a refused header block; a peer that refuses the connection) leaves
// the request as it was: the retry sends its own headers, and the layer's once.
TEST(HttpLayer, AFailedSendLeavesNothingForTheRetry) {
  ScriptedHttpPeer peer;
  // Binding and listening are separate steps, so one port can first refuse the connection and
  // later accept it for the same request handle.
  ASSERT_TRUE(peer.Bind(AF_INET));
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", uint16_t(peer.Port));
  HttpHandle request = Http_Open_Request(connection, u"POST", u"/retry", u"http://ref.example/", u"*/*", false);
  ASSERT_NE(request, nullptr);
  // The first line is well formed and only the second is bad, so X-First must not stay behind from
  // a block that was refused half way through.
  EXPECT_FALSE(Http_Send_Request(request, u"X-First: 1\r\nno colon\r\n", "b", 1, 1));
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INVALID_PARAMETER);
  // Bound, not listening: the connection is refused.
  EXPECT_FALSE(Http_Send_Request(request, u"X-Second: 2\r\n", "b", 1, 1));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_CANNOT_CONNECT);
  ASSERT_TRUE(peer.Listen([](const ScriptedHttpPeer::Request&) {
    return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("ok")};
  }));
  ASSERT_TRUE(Http_Send_Request(request, u"X-Third: 3\r\n", "body", 4, 4)) << Http_Get_Last_Error();
  ASSERT_TRUE(Http_Receive_Response(request)) << Http_Get_Last_Error();
  char buffer[8];
  uint32_t read = 0;
  ASSERT_TRUE(Http_Read_Data(request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, read), "ok");
  Http_Close_Handle(request);
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
  const auto requests = peer.Requests();
  // The two failed sends never reached the peer; only the third was recorded.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0].Head;
  EXPECT_EQ(head.find("X-First"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Second"), std::string::npos) << head;
  EXPECT_EQ(Count_Text(head, "X-Third: 3\r\n"), 1u) << head;
  // Accept and Referer were given when the request was opened, and three sends must not have piled
  // them up.
  EXPECT_EQ(Count_Text(head, "Accept: */*\r\n"), 1u) << head;
  EXPECT_EQ(Count_Text(head, "Referer: http://ref.example/\r\n"), 1u) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(requests[0].Body, "body");
}

// A body that stops short and goes silent: a read the receive bound ends fails with the
// time-out, however many bytes came; a read those bytes fill succeeds.
TEST(HttpLayer, ABodyCutShortByTheReceiveBoundFailsTheRead) {
  // The peer's headers must come within it too, on a loaded machine.
  constexpr int32_t RECEIVE_MS = 1000 * test_wait::SLOWDOWN;
  struct Case {
    const char* name;
    std::string reply;  // sent, then silence
    std::string came;   // the body's bytes in it
  } cases[] = {
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'p'),
       std::string(1000, 'p')},
      {"chunked without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello"},
  };
  for (const Case& c : cases) {
    // The buffer decides the outcome: one byte larger than what came, and the read waits for a
    // byte that never arrives; exactly as large, and it is full and succeeds. For the first case
    // that is 1001 against 1000 bytes.
    for (const bool larger : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (larger ? ", larger buffer" : ", buffer filled"));
      ScriptedHttpPeer peer;
      // The handler refers to c, which is fine as the peer is destroyed at the end of each round,
      // before the case is.
      ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request&) {
        return ScriptedHttpPeer::Reply{c.reply, ScriptedHttpPeer::After::SILENT};
      }));
      Http_Set_Default_Timeouts_For_Tests(0, 0, RECEIVE_MS);
      OpenRequest open(peer.Port, u"GET", u"/short");
      Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
      ASSERT_TRUE(open.Send());
      ASSERT_TRUE(Http_Receive_Response(open.Request));
      std::string buffer(c.came.size() + (larger ? 1 : 0), '\0');
      uint32_t read = 0;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = Http_Read_Data(open.Request, buffer.data(), uint32_t(buffer.size()), &read);
      const auto waited = std::chrono::steady_clock::now() - start;
      // The count is set in both outcomes, so a read that times out still tells how many bytes it
      // delivered.
      EXPECT_EQ(read, c.came.size());
      EXPECT_EQ(buffer.substr(0, read), c.came);
      EXPECT_LT(waited, test_wait::PROCESS_EVENT);
      if (larger) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_TIMEOUT);
        EXPECT_GE(waited, std::chrono::milliseconds(RECEIVE_MS));
        // The time-out stays with the request: the next read fails in the same way.
        EXPECT_FALSE(Http_Read_Data(open.Request, buffer.data(), uint32_t(buffer.size()), &read));
        EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_TIMEOUT);
      } else {
        EXPECT_TRUE(ok) << Http_Get_Last_Error();
      }
    }
  }
}

// The bounds of the sessions opened in its scope: send and receive silence, and the
// call total.
struct CallBounds {
  // Has to live only while the session is opened, because the session keeps the bounds it took
  // then.
  CallBounds(int32_t silence_ms, int32_t total_ms) {
    Http_Set_Default_Timeouts_For_Tests(0, silence_ms, silence_ms);
    Http_Set_Default_Call_Total_For_Tests(total_ms);
  }
  // Resets to 0 and not to the values found before, so these scopes must not be nested: the end of
  // an inner one would also end the bounds of the outer.
  ~CallBounds() {
    Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
    Http_Set_Default_Call_Total_For_Tests(0);
  }
};

// Cancels the request should the call in its scope outlast the generous deadline: a
// call that nothing else ends fails with the cancel, not with the time-out.
class CallWatchdog {
 public:
  // The thread holds the request handle until the destructor has joined it, so the request must
  // outlive the watchdog.
  explicit CallWatchdog(HttpHandle request)
      : Watch([this, request] {
          const auto ended = [this] { return Ended.load(); };
          if (!test_wait::Until(ended, test_wait::PROCESS_EVENT, std::chrono::milliseconds(10))) Http_Cancel(request);
        }) {}
  // The flag is set before the join; the other way round, the join would wait for the whole
  // deadline and the request would be cancelled. After the join no cancel can come any more.
  ~CallWatchdog() {
    Ended = true;
    Watch.join();
  }

 private:
  // Declared before Watch, because members are initialized in this order and the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> Ended{false};
  std::thread Watch;
};

// A peer that keeps a call busy with a byte now and then, never silent for as long as
// the silence bound, or that reads the request's body a little at a time: the call
// ends by its total with the time-out, whichever step it is. A body paced but whole
// within the total reads whole, and so does one within a silence bound the caller set
// longer than the total.
TEST(HttpLayer, EachCallEndsWithinItsTotalHoweverThePeerPacesItsBytes) {
  // The pace of 100 ms is a tenth of the silence bound, so a trickling peer never trips that bound
  // and only the total of 3 s can end the call.
  constexpr int32_t SILENCE_MS = 1000;
  constexpr int32_t TOTAL_MS = 3000;
  constexpr auto PACE = std::chrono::milliseconds(100);
  using After = ScriptedHttpPeer::After;
  // The call that is timed. The steps before it must succeed in each case.
  enum class Step { RECEIVE, READ, WRITE };
  // Short header lines, each whole well within the silence bound, far below the limit
  // on header bytes in all.
  std::string header_lines;
  // 20000 lines of 4 bytes are 80000 bytes; at one byte every 100 ms they would take more than two
  // hours, so the headers cannot end within the total.
  for (int i = 0; i < 20000; ++i) header_lines += "a:\r\n";
  // 32 MiB. Drained at no more than 16 KiB every 10 ms it takes over 20 s, against a total of 3 s.
  const std::string upload(32 << 20, 'u');
  struct Case {
    const char* name;
    Step step;
    ScriptedHttpPeer::Reply reply;
    bool slow_reader;
    std::string whole;  // the body a whole read gives (empty: the call times out)
    int32_t silence_ms = SILENCE_MS;
    int32_t total_ms = TOTAL_MS;
  } cases[] = {
      {"reply headers trickled", Step::RECEIVE, {"HTTP/1.1 200 OK\r\n", After::CLOSE, header_lines, PACE}, false, ""},
      {"body trickled", Step::READ,
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", After::CLOSE, std::string(100000, 't'), PACE}, false,
       ""},
      {"request body read slowly", Step::WRITE, {ScriptedHttpPeer::Whole_Reply("ok")}, true, ""},
      {"body trickled whole within the total", Step::READ,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", After::KEEP_OPEN, "whole", PACE}, false, "whole"},
      // 500 ms of trickle against a total of 300 ms and a silence bound of 3 s.
      {"body trickled past a total shorter than the silence bound", Step::READ,
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", After::KEEP_OPEN, "whole", PACE}, false, "whole", 3000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpPeer peer;
    if (c.slow_reader) {
      // A small window, drained at most 16 KiB every 10 ms: curl's upload buffer empties
      // many times within the silence bound, and the upload would take many times the
      // total.
      peer.Receive_Buffer = 16384;
      peer.Read_Size = 16384;
      peer.Read_Every = std::chrono::milliseconds(10);
    }
    ASSERT_TRUE(peer.Start(AF_INET, [&](const ScriptedHttpPeer::Request&) { return c.reply; }));
    // Held by pointer so that the request can be opened within the scope of the bounds and used
    // after that scope ends.
    std::unique_ptr<OpenRequest> open;
    {
      CallBounds bounds(c.silence_ms, c.total_ms);
      open = std::make_unique<OpenRequest>(peer.Port, c.step == Step::WRITE ? u"POST" : u"GET", u"/paced");
    }
    bool ok = false;
    auto start = std::chrono::steady_clock::now();
    std::string body;
    if (c.step == Step::WRITE) {
      const std::u16string headers = Wide("Content-Length: " + std::to_string(upload.size()) + "\r\n");
      ASSERT_TRUE(Http_Send_Request(open->Request, headers.c_str(), nullptr, 0, 0));
      uint32_t written = 0;
      // Started again here, so that the timing covers the write alone and not the send before it.
      start = std::chrono::steady_clock::now();
      CallWatchdog watchdog(open->Request);
      ok = Http_Write_Data(open->Request, upload.data(), uint32_t(upload.size()), &written);
      // The total must have stopped the write part way; a full count would mean that the peer was
      // not slow enough to test it.
      EXPECT_LT(written, upload.size());
    } else {
      ASSERT_TRUE(open->Send());
      if (c.step == Step::READ) {
        ASSERT_TRUE(Http_Receive_Response(open->Request)) << Http_Get_Last_Error();
        start = std::chrono::steady_clock::now();
        // Twice the longest body, so the read cannot end by filling its buffer: it ends with the
        // body or with the total.
        std::string buffer(200000, '\0');
        uint32_t read = 0;
        CallWatchdog watchdog(open->Request);
        ok = Http_Read_Data(open->Request, buffer.data(), uint32_t(buffer.size()), &read);
        body = buffer.substr(0, read);
      } else {
        CallWatchdog watchdog(open->Request);
        ok = Http_Receive_Response(open->Request);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, test_wait::PROCESS_EVENT);
    // These bodies arrive complete. Five bytes at 100 ms each take about 500 ms, well within the
    // total of 3 s. The last case goes over its total of 300 ms but has a silence bound of 3 s,
    // and must succeed too.
    if (!c.whole.empty()) {
      EXPECT_TRUE(ok) << Http_Get_Last_Error();
      EXPECT_EQ(body, c.whole);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_TIMEOUT);
    // Lasting at least the total rules out the silence bound as what ended the call, since that
    // would have fired after about 1 s.
    EXPECT_GE(took, std::chrono::milliseconds(c.total_ms));
  }
}

// Requests of one connection on eight threads at once: each transfer has a connection
// cache of its own while it runs, and requests that follow one another still reuse
// network connections.
TEST(HttpLayer, ConnectionsServeRequestsOfManyThreadsAtOnce) {
  constexpr int THREADS = 8;
  constexpr int EACH = 100;
  ScriptedHttpPeer peer;
  // The reply repeats the request line, and each path is unique, so a reply that reached the wrong
  // request would be noticed.
  ASSERT_TRUE(peer.Start(AF_INET, [](const ScriptedHttpPeer::Request& request) {
    return ScriptedHttpPeer::Reply{ScriptedHttpPeer::Whole_Reply("re:" + request.Line())};
  }));
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", uint16_t(peer.Port));
  // The value is dropped: the figure taken after the threads have ended should cover only the
  // requests of this test.
  Http_Take_Most_Requests_Per_Share_For_Tests();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // The port is ignored, as the connection is shared. The widened path is a temporary that
        // lasts until the constructor returns.
        OpenRequest open(0, u"GET", Wide(path).c_str(), connection);
        char buffer[64];
        uint32_t read = 0;
        if (open.Send() && Http_Receive_Response(open.Request) &&
            Http_Read_Data(open.Request, buffer, sizeof(buffer), &read) &&
            std::string(buffer, read) == "re:GET " + path + " HTTP/1.1") {
          ++good;
        }
      }
    });
  }
  // Joined before the connection is closed, since the threads open their requests on it until they
  // end.
  for (std::thread& thread : threads) thread.join();
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
  EXPECT_EQ(good.load(), THREADS * EACH);
  // At no time did two requests use the same share, in spite of eight threads on one connection.
  EXPECT_EQ(Http_Take_Most_Requests_Per_Share_For_Tests(), 1);
  peer.Stop();
  // Network connections were reused: far fewer than the requests.
  const auto requests = peer.Requests();
  EXPECT_EQ(requests.size(), size_t(THREADS * EACH));
  // A set counts each network connection once, however many requests it carried.
  std::set<int> connections;
  for (const auto& request : requests) connections.insert(request.Connection);
  // Below 200 connections for 800 requests, so on average each one served more than four.
  EXPECT_LT(connections.size(), size_t(THREADS * EACH / 4));
}

}  // namespace
