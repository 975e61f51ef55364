// Tests of the REST client: the HTTP test peer on 127.0.0.1 in a scratch folder, and
// small helpers to read its JSON echo.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "testing/HttpTestPeer.h"
#include "testing/TestFiles.h"
#include "web/VItem.h"

namespace kw_test {

class RESTPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Transfers go straight to 127.0.0.1 whatever the environment says.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "kwrest-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Folder = pattern;
    std::filesystem::create_directory(Record_Folder());
  }
  void TearDown() override {
    Peer.Stop();
    unsetenv("KW_TLS_CA_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }

  std::string Record_Folder() const { return Folder + "/record"; }
  // Fails the test when the peer cannot start.
  void Start_Peer(bool secure = false) {
    if (secure) {
      ASSERT_TRUE(Make_Test_Certificates(Folder));
      ASSERT_TRUE(Peer.Start(Record_Folder(), "", Folder + "/server.pem", Folder + "/server.key"));
    } else {
      ASSERT_TRUE(Peer.Start(Record_Folder()));
    }
  }
  std::string Url(const std::string& path, bool secure = false) const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(Peer.Port) + path;
  }
  // "<active> <most at once>" of the peer's held requests; "" before the first.
  std::string Concurrency() const { return Read_File_Text(Record_Folder() + "/concurrency"); }
  void Open_Gate(const std::string& name) const { Write_File_Text(Record_Folder() + "/" + name, ""); }

  std::string Folder;
  HttpTestPeer Peer;
};

inline std::string To_Hex(const std::string& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof(pair), "%02x", c);
    out += pair;
  }
  return out;
}

inline std::string From_Hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The values of one request header in the echo (lower-case name), in order.
inline std::vector<std::string> Echo_Header(const VItem& echo, const std::string& name) {
  std::vector<std::string> out;
  const VItem& values = echo.Find("headers").Find(name);
  if (const VItemArray* array = values.Array_Ptr()) {
    for (const VItem& value : *array) {
      if (const KW_string* text = value.String_Ptr()) out.push_back(*text);
    }
  }
  return out;
}

inline std::string Echo_Text(const VItem& echo, const std::string& name) {
  const KW_string* text = echo.Find(name).String_Ptr();
  return text != nullptr ? *text : std::string("<missing>");
}

// "a=1&b=2" as a name -> value map (order-free).
inline std::map<std::string, std::string> Query_Pairs(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(at, end - at);
    const size_t equals = piece.find('=');
    out[piece.substr(0, equals)] = equals == std::string::npos ? "" : piece.substr(equals + 1);
    at = end + 1;
  }
  return out;
}

}  // namespace kw_test
