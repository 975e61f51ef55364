// Starts nginx for one test or benchmark on 127.0.0.1 and stops it: in the foreground,
// as the caller's user, every path in a private folder, serving plain HTTP and HTTPS
// (a certificate for 127.0.0.1 signed by a private CA: Ca_File() is what
// KW_TLS_CA_FILE should name; Other_Ca_File() an unrelated CA).
//
// Served: the static files written with Write_File under /files/, and /fixed, which
// answers every method with the fixed text given to Start. PUT under /dav/ stores the
// body (Dav_File names it on disk; 201 new, 204 replaced). /early500 answers 500 with
// "early error page\n" at once, without reading the request's body, then keeps the connection
// for 300 s, reading and dropping whatever comes (a client that missed the answer and
// waits to hand over the rest of its body stays busy that long). With Log_Access set before
// Start, each request is logged to Access_Log() as "<method> <uri> <Range or -> <status>".
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/StopTestChild.h"
#include "testing/HttpTestPeer.h"
#include "testing/TestFiles.h"

extern char** environ;

namespace kw_test {

class NginxTestPeer {
 public:
  static constexpr const char* NGINX = "/usr/sbin/nginx";

  NginxTestPeer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kwnginx-XXXXXX").string();
    Folder = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~NginxTestPeer() {
    Stop();
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
  NginxTestPeer(const NginxTestPeer&) = delete;
  NginxTestPeer& operator=(const NginxTestPeer&) = delete;

  // Ready (both ports accept connections) within 5 s, or false.
  bool Start(const std::string& fixed_reply) {
    if (Folder.empty() || !Make_Test_Certificates(Folder)) return false;
    std::filesystem::create_directories(Folder + "/www/files");
    std::filesystem::create_directories(Folder + "/temp");
    for (int attempt = 0; attempt < 5; ++attempt) {
      Http_Port = Free_Port();
      Https_Port = Free_Port();
      if (Http_Port == 0 || Https_Port == 0 || Http_Port == Https_Port) continue;
      Write_File_Text(Folder + "/www/fixed.txt", fixed_reply);
      Write_File_Text(Folder + "/nginx.conf", Config());
      if (Spawn() && Wait_Ready()) return true;
      Stop();
    }
    return false;
  }

  void Write_File(const std::string& name, const std::string& bytes) {
    Write_File_Text(Folder + "/www/files/" + name, bytes);
  }

  // Stops the server through its pidfd and reaps it.
  void Stop() { kw_test::Stop_Test_Child(Pid); }

  std::string Access_Log() const { return Folder + "/access.log"; }
  std::string Dav_File(const std::string& name) const { return Folder + "/www/dav/" + name; }
  bool Log_Access = false;

  std::string Ca_File() const { return Folder + "/ca.pem"; }
  std::string Other_Ca_File() const { return Folder + "/other_ca.pem"; }
  std::string Http_Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Http_Port) + path;
  }
  std::string Https_Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(Https_Port) + path;
  }

  int Http_Port = 0;
  int Https_Port = 0;

 private:
  static int Free_Port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
  }

  static bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
  }

  std::string Config() const {
    const std::string temp = Folder + "/temp";
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + Folder + "/nginx.pid;\n"
           "error_log stderr warn;\nevents { worker_connections 256; }\nhttp {\n"
           + (Log_Access ? "  log_format kwtest '$request_method $uri $http_range $status';\n"
                           "  access_log " + Access_Log() + " kwtest;\n"
                         : std::string("  access_log off;\n")) +
           "  keepalive_requests 1000000;\n"
           "  client_body_temp_path " + temp + "/body;\n  proxy_temp_path " + temp + "/proxy;\n"
           "  fastcgi_temp_path " + temp + "/fastcgi;\n  uwsgi_temp_path " + temp + "/uwsgi;\n"
           "  scgi_temp_path " + temp + "/scgi;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(Http_Port) + ";\n"
           "    listen 127.0.0.1:" + std::to_string(Https_Port) + " ssl;\n"
           "    ssl_certificate " + Folder + "/server.pem;\n    ssl_certificate_key " + Folder + "/server.key;\n"
           "    root " + Folder + "/www;\n"
           "    location = /fixed { default_type text/xml; try_files /fixed.txt =404; error_page 405 =200 /fixed.txt; }\n"
           "    location = /fixed.txt { default_type text/xml; }\n"
           "    location /dav/ { dav_methods PUT; create_full_put_path on; client_max_body_size 0; }\n"
           "    location = /early500 { client_max_body_size 0; lingering_time 300s; lingering_timeout 300s;\n"
           "      return 500 \"early error page\\n\"; }\n"
           "  }\n}\n";
  }

  bool Spawn() {
    std::vector<std::string> words = {NGINX, "-p", Folder, "-c", Folder + "/nginx.conf", "-e", "stderr"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (Folder + "/nginx.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&Pid, NGINX, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Pid = -1;
    return spawned == 0;
  }

  bool Wait_Ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == Pid) {
        Pid = -1;
        return false;
      }
      if (Accepts(Http_Port) && Accepts(Https_Port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Folder;
  pid_t Pid = -1;
};

}  // namespace kw_test
