// Starts kwlib/testing/http_test_peer.py on 127.0.0.1 for one test and stops it.
// Targets that use it define KW_HTTP_TEST_PEER_SCRIPT (the script's path). The script
// runs on the system's interpreter (the python3 package), not whatever PATH finds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/StopTestChild.h"
#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

extern char** environ;

namespace kw_test {

// A private scratch folder with the "record" folder the peer writes into; removed with
// everything in it.
struct PeerTempFolder {
  explicit PeerTempFolder(const char* prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directory(Path + "/record");
  }
  ~PeerTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  PeerTempFolder(const PeerTempFolder&) = delete;
  PeerTempFolder& operator=(const PeerTempFolder&) = delete;
  std::string Path;
};

class HttpTestPeer {
 public:
  struct Request {
    std::string Head;
    std::string Body;
    int Client_Port = 0;
  };

  // record_folder must exist; replies_json may be empty; cert/key empty for plain HTTP.
  bool Start(const std::string& record_folder, const std::string& replies_json = "",
             const std::string& cert = "", const std::string& key = "") {
    Record_Folder = record_folder;
    std::vector<std::string> words = {PYTHON, KW_HTTP_TEST_PEER_SCRIPT, "--record", record_folder};
    if (!replies_json.empty()) {
      const std::string path = record_folder + "/../replies.json";
      Write_File_Text(path, replies_json);
      words.insert(words.end(), {"--replies", path});
    }
    if (!cert.empty()) words.insert(words.end(), {"--cert", cert, "--key", key});
    return Start_Program(words);
  }

  // Any peer program that prints "PORT <n>" once it listens.
  bool Start_Program(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const int spawned = posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
      close(pipe_fds[0]);
      Pid = -1;
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{pipe_fds[0], POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
      if (got <= 0) break;
      line.append(buffer, size_t(got));
    }
    close(pipe_fds[0]);
    if (line.rfind("PORT ", 0) != 0) return false;
    Port = std::atoi(line.c_str() + 5);
    return Port > 0;
  }

  void Stop() { kw_test::Stop_Test_Child(Pid); }

  ~HttpTestPeer() { Stop(); }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    for (int n = 0;; ++n) {
      char name[16];
      std::snprintf(name, sizeof(name), "/%03d", n);
      const std::string base = Record_Folder + name;
      if (!std::filesystem::exists(base + ".head")) break;
      out.push_back({Read_File_Text(base + ".head"), Read_File_Text(base + ".body"),
                     std::atoi(Read_File_Text(base + ".port").c_str())});
    }
    return out;
  }

  // Lets "!hold" replies go.
  void Release() const { Write_File_Text(Record_Folder + "/release", ""); }

  int Port = 0;

 public:
  static constexpr const char* PYTHON = "/usr/bin/python3";

 private:
  pid_t Pid = -1;
  std::string Record_Folder;
};

}  // namespace kw_test

namespace kw_test {

// Makes ca.pem (a test CA), server.pem/server.key (127.0.0.1, signed by it) and
// other_ca.pem (an unrelated CA) in folder with openssl; false when a step fails.
inline bool Make_Test_Certificates(const std::string& folder) {
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  Write_File_Text(folder + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
  const std::string steps[] = {
      "openssl req -x509" + key + " -keyout " + folder + "/ca.key -out " + folder +
          "/ca.pem -days 2 -subj /CN=KWTestCA",
      "openssl req -x509" + key + " -keyout " + folder + "/other_ca.key -out " + folder +
          "/other_ca.pem -days 2 -subj /CN=KWOtherCA",
      "openssl req" + key + " -keyout " + folder + "/server.key -out " + folder +
          "/server.csr -subj /CN=127.0.0.1",
      "openssl x509 -req -in " + folder + "/server.csr -CA " + folder + "/ca.pem -CAkey " +
          folder + "/ca.key -CAcreateserial -out " + folder + "/server.pem -days 2 -extfile " +
          folder + "/san.ext",
  };
  for (const std::string& step : steps) {
    if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

}  // namespace kw_test
