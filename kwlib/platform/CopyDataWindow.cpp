#include "platform/CopyDataWindow.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// Pauses between tries at a window whose backlog is full.
constexpr auto FIRST_RETRY_PAUSE = std::chrono::microseconds(500);
constexpr auto LAST_RETRY_PAUSE = std::chrono::microseconds(8000);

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
  auto pause = FIRST_RETRY_PAUSE;
  for (;;) {
    // wait: row Connect_Window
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
    pause = std::min(pause * 2, LAST_RETRY_PAUSE);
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

// A window file found while enumerating, and what trying it found.
struct WindowFile {
  enum Answer { BUSY, LISTED, DROPPED };
  std::string Name;  // in the runtime folder
  KW_string Class_Name;
  Answer State = BUSY;  // BUSY: not tried yet, or its backlog was full
  uint32_t Process_Id = 0;
};

// Attempts at a temporary name before Create gives up (each name is random: a clash is
// another process that took it first, or chance).
constexpr int WINDOW_TEMPORARY_NAME_ATTEMPTS = 16;

std::atomic<CopyDataWindowStepHook> Copy_Data_Window_Step_Hook{nullptr};

void Run_Copy_Data_Window_Step(CopyDataWindowStep step, const KW_string& path) {
  if (const CopyDataWindowStepHook hook = Copy_Data_Window_Step_Hook.load()) hook(step, path);
}


bool Is_Same_File(int folder, const std::string& name, uint64_t device, uint64_t inode) {
  struct stat named {};
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         uint64_t(named.st_dev) == device && uint64_t(named.st_ino) == inode;
}

// Removes a window's file, but only while the name still holds that file (device and
// inode): a file made anew under the name since (its process re-created the window)
// stays. The name is looked at first and left alone when it holds another file; else
// it is renamed aside, what was taken is compared, and one made anew between the look
// and the rename is put back instead of removed.
void Remove_Window_File_If_Same(int folder, const std::string& name, uint64_t device,
                                uint64_t inode) {
  if (!Is_Same_File(folder, name, device, inode)) return;
  std::string aside;
  if (!Make_Runtime_Temporary_Name("", aside)) return;
  if (renameat(folder, name.c_str(), folder, aside.c_str()) != 0) return;  // gone already
  // Not the file looked at: put back, unless a newer one holds the name already (the
  // one taken aside is then superseded and goes).
  if (!Is_Same_File(folder, aside, device, inode) &&
      renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  unlinkat(folder, aside.c_str(), 0);
}

// The socket an enumeration connects with. A connect that fails leaves it unconnected,
// so one serves every refused and busy try; one that succeeds uses it up.
struct ProbeSocket {
  int Fd = -1;
  ProbeSocket() = default;
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  ~ProbeSocket() {
    if (Fd >= 0) close(Fd);
  }
};

// One connect to the window, never waiting. A window that takes it is listed with
// its peer's process; one that refuses it has no listener (its process has gone) and
// its file is removed; one whose backlog is full stays BUSY; anything else drops it.
void Try_Window(int folder, const KW_string& base, WindowFile& file, ProbeSocket& probe) {
  file.State = WindowFile::DROPPED;
  struct stat found {};
  sockaddr_un address;
  if (fstatat(folder, file.Name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(found.st_mode) || !Make_Address(base + "/" + file.Name, address)) {
    return;
  }
  if (probe.Fd < 0) probe.Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe.Fd < 0) return;
  // wait: none, a non-blocking socket
  if (connect(probe.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN || errno == EINTR) file.State = WindowFile::BUSY;
    if (errno == ECONNREFUSED) {
      // No listener: its process has gone, or its window is being destroyed (and removes
      // the file itself). Windows in the making are under temporary names.
      Run_Copy_Data_Window_Step(CopyDataWindowStep::ENUMERATION_REFUSED, base + "/" + file.Name);
      Remove_Window_File_If_Same(folder, file.Name, found.st_dev, found.st_ino);
    }
    return;
  }
  const ScopedFd connected(std::exchange(probe.Fd, -1));
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(connected.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return;
  file.Process_Id = uint32_t(credentials.pid);
  file.State = WindowFile::LISTED;
}

}  // namespace

std::vector<CopyDataWindowInfo> Enumerate_Copy_Data_Windows() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(COPY_DATA_ENUMERATION_MS);
  const auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::vector<CopyDataWindowInfo> windows;
  ScopedFd folder(Open_Runtime_Folder());
  if (folder.Get() < 0) return windows;
  const KW_string base = Get_Runtime_Folder_Path();
  std::vector<WindowFile> files;
  {
    const int listing = fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0);
    DIR* directory = listing >= 0 ? fdopendir(listing) : nullptr;
    if (directory == nullptr) {
      if (listing >= 0) close(listing);
      return windows;
    }
    const size_t suffix_length = sizeof(WINDOW_SUFFIX) - 1;
    // A folder filled by another process is read only as far as its first entries: a
    // count, not the clock, so that a loaded machine still reads every window of a folder
    // of a sound size.
    size_t entries_read = 0;
    while (dirent* entry = readdir(directory)) {
      if (++entries_read > COPY_DATA_ENUMERATION_MAX_ENTRIES) break;
      const std::string name = entry->d_name;
      if (name.size() <= suffix_length ||
          name.compare(name.size() - suffix_length, suffix_length, WINDOW_SUFFIX) != 0) {
        continue;
      }
      KW_string object;
      if (!Decode_File_Name(name.substr(0, name.size() - suffix_length), object)) continue;
      const size_t dot = object.rfind('.');
      if (dot == KW_string::npos || dot == 0) continue;
      files.push_back({name, object.substr(0, dot)});
    }
    closedir(directory);
  }
  std::sort(files.begin(), files.end(),
            [](const WindowFile& a, const WindowFile& b) { return a.Name < b.Name; });

  // Every window read is tried once without waiting (a slow machine's first round may
  // pass the deadline; each try is one connect that never waits); the busy ones (a full
  // backlog: the owner is hung, stopped or slow to accept) again after a pause, until
  // all have answered or the one deadline of the enumeration has passed.
  ProbeSocket probe;
  auto pause = FIRST_RETRY_PAUSE;
  for (bool busy_left = true, first_round = true; busy_left; first_round = false) {
    busy_left = false;
    for (WindowFile& file : files) {
      if (file.State != WindowFile::BUSY) continue;
      if (!first_round && past_deadline()) break;
      Try_Window(folder.Get(), base, file, probe);
      busy_left = busy_left || file.State == WindowFile::BUSY;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!busy_left || now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, LAST_RETRY_PAUSE);
  }
  for (const WindowFile& file : files) {
    if (file.State == WindowFile::LISTED) {
      windows.push_back({file.Class_Name, base + "/" + file.Name, file.Process_Id});
    }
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

CopyDataWindowStepHook Set_Copy_Data_Window_Step_Hook(CopyDataWindowStepHook hook) {
  return Copy_Data_Window_Step_Hook.exchange(hook);
}

bool CopyDataWindow::Create(const char* class_name) {
  Destroy();
  if (class_name == nullptr || class_name[0] == '\0') return false;
  const ScopedFd folder(Open_Runtime_Folder());
  if (folder.Get() < 0) return false;
  const KW_string object = KW_string(class_name) + "." + std::to_string(getpid());
  const KW_string file = Make_Runtime_Object_File_Name(object.c_str(), WINDOW_SUFFIX);
  const KW_string base = Get_Runtime_Folder_Path();
  const KW_string path = base + "/" + file;
  sockaddr_un address;
  if (file.empty() || !Make_Address(path, address)) return false;
  // Non-blocking, like the connections it accepts: Serve_One's polls are the window's
  // only waits on a sender.
  ScopedFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return false;
  // Bound under a temporary name: an enumeration that found the file before the window
  // listens would be refused and take the window for dead.
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    if (attempt == WINDOW_TEMPORARY_NAME_ATTEMPTS || !Make_Runtime_Temporary_Name("", temporary) ||
        !Make_Address(base + "/" + temporary, address)) {
      return false;
    }
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
    if (errno != EADDRINUSE) return false;
  }
  struct stat bound {};
  bool ready = fchmodat(folder.Get(), temporary.c_str(), 0600, 0) == 0 &&
               fstatat(folder.Get(), temporary.c_str(), &bound, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISSOCK(bound.st_mode);
  Run_Copy_Data_Window_Step(CopyDataWindowStep::CREATE_BOUND, base + "/" + temporary);
  ready = ready && listen(fd.Get(), 16) == 0;
  Run_Copy_Data_Window_Step(CopyDataWindowStep::CREATE_LISTENING, base + "/" + temporary);
  // The rename replaces a file left under the name by an earlier process with this id.
  if (!ready || renameat(folder.Get(), temporary.c_str(), folder.Get(), file.c_str()) != 0) {
    unlinkat(folder.Get(), temporary.c_str(), 0);
    return false;
  }
  Listener = fd.Release();
  Path = path;
  File_Device = uint64_t(bound.st_dev);
  File_Inode = uint64_t(bound.st_ino);
  return true;
}

void CopyDataWindow::Destroy() {
  if (Listener < 0) return;
  Run_Copy_Data_Window_Step(CopyDataWindowStep::DESTROY_BEFORE_REMOVE, Path);
  // The file goes while the window still takes connections, so no enumeration is
  // refused by it meanwhile; the folder is the one the window was made in.
  const size_t slash = Path.rfind('/');
  const ScopedFd folder(open(Path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) {
    Remove_Window_File_If_Same(folder.Get(), Path.substr(slash + 1), File_Device, File_Inode);
  }
  Run_Copy_Data_Window_Step(CopyDataWindowStep::DESTROY_BEFORE_CLOSE, Path);
  close(Listener);
  Listener = -1;
  Path.clear();
  File_Device = File_Inode = 0;
}

bool CopyDataWindow::Serve_One(const Handler& handler, int timeout_ms) {
  if (Listener < 0) return false;
  pollfd entry{Listener, POLLIN, 0};
  // wait: row CopyDataWindow::Serve_One
  if (poll(&entry, 1, timeout_ms) <= 0) return false;
  // wait: row CopyDataWindow::Serve_One
  ScopedFd connection(accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection.Get() < 0) return false;
  // One packet; MSG_TRUNC gives its whole length, so a packet longer than the limit is
  // told apart.
  std::vector<uint8_t> packet(WINDOW_HEADER_SIZE + COPY_DATA_MAX_BYTES);
  // The sender is mid-send: its connect and its block are two steps, and it may be
  // paused between them for longer than the caller's wait for senders.
  const int packet_wait_ms = timeout_ms < 0 ? timeout_ms : std::max(timeout_ms, int(COPY_DATA_PACKET_WAIT_MS));
  pollfd data_entry{connection.Get(), POLLIN, 0};
  // wait: row CopyDataWindow::Serve_One
  if (poll(&data_entry, 1, packet_wait_ms) <= 0) return false;
  // wait: row CopyDataWindow::Serve_One
  const ssize_t received = recv(connection.Get(), packet.data(), packet.size(), MSG_TRUNC);
  if (received < ssize_t(WINDOW_HEADER_SIZE) || size_t(received) > packet.size()) return false;
  CopyDataStruct data;
  data.dwData = Get_32(packet.data());
  data.cbData = Get_32(packet.data() + 4);
  if (data.cbData != size_t(received) - WINDOW_HEADER_SIZE) return false;
  data.lpData = packet.data() + WINDOW_HEADER_SIZE;
  uint8_t answer[4];
  Put_32(answer, handler(data));
  send(connection.Get(), answer, sizeof(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  return true;
}
