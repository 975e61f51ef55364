#include "platform/Http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/HttpTestPeer.h"

namespace {

struct TempFolder {
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kwhttp-XXXXXX").string();
    Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directory(Path + "/record");
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string Path;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// One request through every step; the reply's body (first read of 8191 bytes).
struct Exchange {
  bool Ok = false;
  uint32_t Error = 0;
  uint32_t Status = 0;
  std::string Reply;
};

Exchange Post(int port, const char16_t* path, const std::string& body, bool secure = false,
              bool stream = false) {
  Exchange result;
  HttpHandle session = Http_Open(u"KWTestAgent");
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", uint16_t(port));
  HttpHandle request =
      Http_Open_Request(connection, u"POST", path, u"http://ref.example/", u"*/*", secure);
  bool ok = request != nullptr;
  if (ok && stream) {
    const std::u16string headers =
        Wide("Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: x/y\r\n");
    ok = Http_Send_Request(request, headers.c_str(), nullptr, 0, 0);
    for (size_t at = 0; ok && at < body.size(); at += 1000) {
      uint32_t written = 0;
      const uint32_t part = uint32_t(std::min<size_t>(1000, body.size() - at));
      ok = Http_Write_Data(request, body.data() + at, part, &written) && written == part;
    }
  } else if (ok) {
    ok = Http_Send_Request(request, u"Content-Type: application/x-www-form-urlencoded\r\n",
                           body.data(), uint32_t(body.size()), uint32_t(body.size()));
  }
  ok = ok && Http_Receive_Response(request);
  if (ok) {
    char buffer[8192] = {};
    uint32_t read = 0;
    ok = Http_Read_Data(request, buffer, 8191, &read);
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
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/a/b": ["1234\r\n*.dmp\r\n"]})"));
  const Exchange result = Post(peer.Port, u"a/b", "user=x&y=z");
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Status, 200u);
  EXPECT_EQ(result.Reply, "1234\r\n*.dmp\r\n");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Head.rfind("POST /a/b HTTP/1.1\r\n", 0), 0u) << requests[0].Head;
  for (const char* header : {"Referer: http://ref.example/\r\n", "Accept: */*\r\n",
                             "User-Agent: KWTestAgent\r\n", "Content-Length: 10\r\n",
                             "Content-Type: application/x-www-form-urlencoded\r\n"}) {
    EXPECT_NE(requests[0].Head.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(requests[0].Body, "user=x&y=z");
}

TEST(Http, StreamsADeclaredBody) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/up": ["success"]})"));
  std::string body;
  for (int i = 0; i < 100000; ++i) body += char('a' + i % 26);
  const Exchange result = Post(peer.Port, u"/up", body, false, true);
  ASSERT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Reply, "success");
  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].Body == body);
  EXPECT_NE(requests[0].Head.find("Content-Length: 100000\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].Head.find("Content-Length: 100000\r\nContent-Length"), std::string::npos);
}

TEST(Http, ReplyIsReadInOnePieceOfAtMost8191Bytes) {
  TempFolder folder;
  kw_test::HttpTestPeer peer;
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
  const int port = peer.Port;
  peer.Stop();
  const Exchange result = Post(port, u"/", "x");
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, ERROR_WINHTTP_CANNOT_CONNECT);
}

TEST(Http, MisusedHandlesFail) {
  EXPECT_EQ(Http_Connect(nullptr, u"h", 80), nullptr);
  EXPECT_EQ(Http_Get_Last_Error(), HTTP_ERROR_INVALID_HANDLE);
  HttpHandle session = Http_Open(u"a");
  EXPECT_EQ(Http_Open_Request(session, u"GET", u"/", nullptr, nullptr, false), nullptr);
  HttpHandle connection = Http_Connect(session, u"127.0.0.1", 1);
  HttpHandle request = Http_Open_Request(connection, nullptr, u"/", nullptr, nullptr, false);
  char buffer[4];
  uint32_t read = 0;
  EXPECT_FALSE(Http_Read_Data(request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(Http_Get_Last_Error(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(Http_Write_Data(request, buffer, 1, &read));
  Http_Close_Handle(request);
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
}

TEST(Http, HttpsVerifiesThePeerAgainstTheConfiguredCA) {
  TempFolder folder;
  ASSERT_TRUE(kw_test::Make_Test_Certificates(folder.Path));
  kw_test::HttpTestPeer peer;
  ASSERT_TRUE(peer.Start(folder.Path + "/record", R"({"/s": ["secure"]})",
                         folder.Path + "/server.pem", folder.Path + "/server.key"));
  setenv(HTTP_TLS_CA_FILE_SETTING, (folder.Path + "/ca.pem").c_str(), 1);
  const Exchange good = Post(peer.Port, u"/s", "x", true);
  setenv(HTTP_TLS_CA_FILE_SETTING, (folder.Path + "/other_ca.pem").c_str(), 1);
  const Exchange bad = Post(peer.Port, u"/s", "x", true);
  unsetenv(HTTP_TLS_CA_FILE_SETTING);
  EXPECT_TRUE(good.Ok) << good.Error;
  EXPECT_EQ(good.Reply, "secure");
  EXPECT_FALSE(bad.Ok);
  EXPECT_EQ(bad.Error, ERROR_WINHTTP_SECURE_FAILURE);
}

}  // namespace
