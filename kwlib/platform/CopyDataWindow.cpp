#include "platform/CopyDataWindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/RuntimeFolder.h"
#include "platform/ScopedFd.h"

namespace {

constexpr char WINDOW_SUFFIX[] = ".wnd";
constexpr size_t WINDOW_HEADER_SIZE = 8;


bool Make_Address(const KW_string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket to the window at path; -1 (errno set) when none answers within
// timeout_ms. The connect never blocks: a window whose owner does not accept (hung,
// stopped, busy) has a full listen backlog, and the connect then fails with EAGAIN
// at once; it is tried again, with short pauses, until the bound. The socket stays
// non-blocking.
int Connect_Window(const KW_string& path, uint32_t timeout_ms) {
  sockaddr_un address;
  if (!Make_Address(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
    const int error = errno;
    const bool retry = error == EAGAIN || error == EINTR;
    const auto now = std::chrono::steady_clock::now();
    if (!retry || now >= end) {
      close(fd);
      errno = error;
      return -1;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
}

int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The object name back from a runtime file name; false for hashed (too long) names.
bool Decode_File_Name(const std::string& file, KW_string& out) {
  out.clear();
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '#') return false;
    if (file[i] != '%') {
      out += file[i];
      continue;
    }
    if (i + 2 >= file.size()) return false;
    const int high = Hex_Value(file[i + 1]), low = Hex_Value(file[i + 2]);
    if (high < 0 || low < 0) return false;
    out += char(high * 16 + low);
    i += 2;
  }
  return true;
}

void Put_32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t Get_32(const uint8_t* in) {
  return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
         (uint32_t(in[3]) << 24);
}

}  // namespace

std::vector<CopyDataWindowInfo> Enumerate_Copy_Data_Windows() {
  std::vector<CopyDataWindowInfo> windows;
  const int folder = Open_Runtime_Folder();
  if (folder < 0) return windows;
  const KW_string base = Get_Runtime_Folder_Path();
  DIR* directory = fdopendir(folder);
  if (directory == nullptr) {
    close(folder);
    return windows;
  }
  std::vector<std::string> names;
  const size_t suffix_length = sizeof(WINDOW_SUFFIX) - 1;
  while (dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.size() > suffix_length &&
        name.compare(name.size() - suffix_length, suffix_length, WINDOW_SUFFIX) == 0) {
      names.push_back(name);
    }
  }
  closedir(directory);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    KW_string object;
    if (!Decode_File_Name(name.substr(0, name.size() - suffix_length), object)) continue;
    const size_t dot = object.rfind('.');
    if (dot == KW_string::npos || dot == 0) continue;
    const KW_string path = base + "/" + name;
    ScopedFd fd(Connect_Window(path, COPY_DATA_ENUMERATION_CONNECT_MS));
    if (fd.Get() < 0) {
      // Nobody listens: the window's process has gone. A window that does not take
      // the connection in time (EAGAIN) is alive but not answering: skipped.
      if (errno == ECONNREFUSED) unlink(path.c_str());
      continue;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    windows.push_back({object.substr(0, dot), path, uint32_t(credentials.pid)});
  }
  return windows;
}

CopyDataSend::~CopyDataSend() {
  if (Fd >= 0) close(Fd);
}

bool CopyDataSend::Start(const KW_string& path, const CopyDataStruct& data,
                         uint32_t connect_timeout_ms) {
  if (Fd >= 0) {
    close(Fd);
    Fd = -1;
  }
  if (data.cbData > COPY_DATA_MAX_BYTES || (data.cbData > 0 && data.lpData == nullptr)) {
    return false;
  }
  ScopedFd fd(Connect_Window(path, connect_timeout_ms));
  if (fd.Get() < 0) return false;
  std::vector<uint8_t> packet(WINDOW_HEADER_SIZE + data.cbData);
  Put_32(packet.data(), data.dwData);
  Put_32(packet.data() + 4, data.cbData);
  if (data.cbData > 0) memcpy(packet.data() + WINDOW_HEADER_SIZE, data.lpData, data.cbData);
  // A fresh connection's queue has room for one packet: a send that would block fails.
  if (send(fd.Get(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      ssize_t(packet.size())) {
    return false;
  }
  Fd = fd.Release();
  return true;
}

CopyDataSend::AnswerState CopyDataSend::Check_Answer(uint32_t& result) {
  if (Fd < 0) return ANSWER_FAILED;
  uint8_t answer[4];
  const ssize_t received = recv(Fd, answer, sizeof(answer), MSG_DONTWAIT);
  if (received == ssize_t(sizeof(answer))) {
    result = Get_32(answer);
    return ANSWER_RECEIVED;
  }
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return ANSWER_PENDING;
  }
  // Closed, or answered with something else.
  return ANSWER_FAILED;
}

CopyDataWindow::~CopyDataWindow() { Destroy(); }

bool CopyDataWindow::Create(const char* class_name) {
  Destroy();
  if (class_name == nullptr || class_name[0] == '\0') return false;
  const int folder = Open_Runtime_Folder();
  if (folder < 0) return false;
  close(folder);
  const KW_string object = KW_string(class_name) + "." + std::to_string(getpid());
  const KW_string file = Make_Runtime_Object_File_Name(object.c_str(), WINDOW_SUFFIX);
  const KW_string path = Get_Runtime_Folder_Path() + "/" + file;
  sockaddr_un address;
  if (file.empty() || !Make_Address(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A file left by an earlier process with this id is stale.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0600);
  Listener = fd;
  Path = path;
  return true;
}

void CopyDataWindow::Destroy() {
  if (Listener < 0) return;
  close(Listener);
  unlink(Path.c_str());
  Listener = -1;
  Path.clear();
}

bool CopyDataWindow::Serve_One(const Handler& handler, int timeout_ms) {
  if (Listener < 0) return false;
  pollfd entry{Listener, POLLIN, 0};
  if (poll(&entry, 1, timeout_ms) <= 0) return false;
  ScopedFd connection(accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.Get() < 0) return false;
  // One packet; MSG_TRUNC gives its whole length, so a packet longer than the limit is
  // told apart.
  std::vector<uint8_t> packet(WINDOW_HEADER_SIZE + COPY_DATA_MAX_BYTES);
  pollfd data_entry{connection.Get(), POLLIN, 0};
  if (poll(&data_entry, 1, timeout_ms) <= 0) return false;
  const ssize_t received = recv(connection.Get(), packet.data(), packet.size(), MSG_TRUNC);
  if (received < ssize_t(WINDOW_HEADER_SIZE) || size_t(received) > packet.size()) return false;
  CopyDataStruct data;
  data.dwData = Get_32(packet.data());
  data.cbData = Get_32(packet.data() + 4);
  if (data.cbData != size_t(received) - WINDOW_HEADER_SIZE) return false;
  data.lpData = packet.data() + WINDOW_HEADER_SIZE;
  uint8_t answer[4];
  Put_32(answer, handler(data));
  send(connection.Get(), answer, sizeof(answer), MSG_NOSIGNAL);
  return true;
}
