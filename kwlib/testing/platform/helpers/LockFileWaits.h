// Test support: counts the long lock waits of a registry key's writers, of any process.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

// Counts the long lock waits of a key's writers: each change opens the key's ".lock" for
// its wait and closes it once it has the lock or has given up, and the kernel reports
// every open and close of it, of any process, in order. A change that finds the lock held
// and gives up at once has the file open for microseconds; one that waits has it open for
// its wait (the store's bound, 5 s, or what its allowance has left).
class LockFileWaits {
 public:
  // A change that has the file open at least this long waited.
  static constexpr std::chrono::milliseconds LONG_WAIT{1000};

  explicit LockFileWaits(const std::string& key_folder) : FD(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (FD >= 0 && inotify_add_watch(FD, key_folder.c_str(), IN_OPEN | IN_CLOSE) >= 0) {
      Watcher = std::thread([this] { Watch(); });
    }
  }
  ~LockFileWaits() { Stop(); }
  LockFileWaits(const LockFileWaits&) = delete;
  LockFileWaits& operator=(const LockFileWaits&) = delete;

  bool Is_Watching() const { return Watcher.joinable(); }
  // Ends the watch (a change still waiting counts if it has waited long already); the
  // long waits seen.
  int Stop() {
    Stopping = true;
    if (Watcher.joinable()) Watcher.join();
    if (FD >= 0) close(FD);
    FD = -1;
    return LongWaits.load();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Watch() {
    std::deque<Clock::time_point> opened;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const bool stopping = Stopping.load();
      pollfd entry{FD, POLLIN, 0};
      poll(&entry, 1, 10);  // a slice: the test ends the watch
      for (;;) {
        const ssize_t got = read(FD, buffer, sizeof buffer);
        if (got <= 0) break;
        const Clock::time_point now = Clock::now();
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          at += ssize_t(sizeof(inotify_event) + event->len);
          if (event->len == 0 || std::strcmp(event->name, ".lock") != 0) continue;
          if ((event->mask & IN_OPEN) != 0) {
            opened.push_back(now);
          } else if ((event->mask & IN_CLOSE) != 0 && !opened.empty()) {
            if (now - opened.front() >= LONG_WAIT) ++LongWaits;
            opened.pop_front();
          }
        }
      }
      if (stopping) {
        for (const Clock::time_point since : opened) {
          if (Clock::now() - since >= LONG_WAIT) ++LongWaits;
        }
        return;
      }
    }
  }

  int FD;
  std::atomic<bool> Stopping{false};
  std::atomic<int> LongWaits{0};
  std::thread Watcher;
};
