#include "platform/OpenUrl.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Threads.h"

namespace {

bool Starts_With_No_Case(const KW_string& text, const char* prefix) {
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) {
    if (at >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[at])) != prefix[at]) return false;
  }
  return true;
}

std::atomic<bool> Poll_Fails{false};
std::atomic<uint64_t> Poll_Count{0};

int Reaper_Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  Poll_Count.fetch_add(1);
  if (Poll_Fails.load()) {
    errno = ENOMEM;
    return -1;
  }
  // wait: row Reaper_Poll
  return poll(fds, count, timeout_ms);
}

// One thread that waits on the pidfds of the children it holds and drops each once
// Has_Ended has reaped it. An eventfd wakes it for a new child or for the stop.
class ChildReaperClass {
 public:
  ~ChildReaperClass() {
    {
      std::lock_guard<std::mutex> guard(Lock);
      Stopping = true;
    }
    Wake();
    // wait: own thread, woken above
    if (Thread.joinable()) Thread.join();
    if (WakeFd >= 0) close(WakeFd);
  }

  void Add(std::unique_ptr<ChildProcess> child) {
    if (child == nullptr) return;
    std::lock_guard<std::mutex> guard(Lock);
    if (Stopping) return;
    if (WakeFd < 0) WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Children.push_back(std::move(child));
    if (!Thread.joinable()) {
      try {
        Thread = std::thread([this] {
          Make_Thread_Signal_Stack();
          Loop();
        });
      } catch (const std::system_error&) {
        // The system refused the thread: the child is kept, and the next child handed
        // over starts the reaper again.
        return;
      }
    }
    Wake();
  }

  size_t Count() {
    std::lock_guard<std::mutex> guard(Lock);
    return Children.size();
  }

 private:
  void Wake() {
    if (WakeFd < 0) return;
    const uint64_t one = 1;
    // wait: none, a non-blocking eventfd
    ssize_t ignored = write(WakeFd, &one, sizeof one);
    (void)ignored;
  }

  void Loop() {
    std::vector<pollfd> watched;
    bool unwatchable = false;
    while (true) {
      watched.clear();
      {
        std::lock_guard<std::mutex> guard(Lock);
        if (Stopping) return;
        Children.erase(std::remove_if(Children.begin(), Children.end(),
                                      [](const std::unique_ptr<ChildProcess>& child) {
                                        return child->Has_Ended();
                                      }),
                       Children.end());
        watched.push_back({WakeFd, POLLIN, 0});
        unwatchable = false;
        for (const std::unique_ptr<ChildProcess>& child : Children) {
          const int pidfd = child->Get_Process_Fd();
          if (pidfd >= 0) watched.push_back({pidfd, POLLIN, 0});
          else unwatchable = true;
        }
      }
      // A child without a pidfd (it could not be opened) cannot wake the poll when it
      // ends: while one is held, the poll ends every REAPER_UNWATCHABLE_CHECK_MS and
      // the loop asks each child again.
      const int timeout = unwatchable ? int(REAPER_UNWATCHABLE_CHECK_MS) : -1;
      if (Reaper_Poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
        // Keep reaping; a lasting failure must not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(REAPER_RETRY_WAIT_MS));
        continue;
      }
      uint64_t count = 0;
      // wait: none, a non-blocking eventfd
      ssize_t ignored = read(WakeFd, &count, sizeof count);
      (void)ignored;
    }
  }

  std::mutex Lock;
  std::vector<std::unique_ptr<ChildProcess>> Children;
  std::thread Thread;
  int WakeFd = -1;
  bool Stopping = false;
};

ChildReaperClass& Reaper() {
  static ChildReaperClass reaper;
  return reaper;
}

}  // namespace

bool Is_Web_Url(const KW_string& url) {
  return Starts_With_No_Case(url, "http://") || Starts_With_No_Case(url, "https://");
}

bool Open_Url(const KW_string& url) {
  if (!Is_Web_Url(url)) return false;
  const char* setting = std::getenv(URL_OPENER_SETTING);
  const KW_string opener = setting != nullptr && setting[0] != '\0' ? setting : DEFAULT_URL_OPENER;
  auto child = std::make_unique<ChildProcess>();
  if (!child->Start_With_Argument_Vector(opener, {opener, url})) return false;
  if (!child->Wait_For_Exit(OPEN_URL_WAIT_MS)) {
    Keep_Child_Until_Ended(std::move(child));
    return true;
  }
  return child->Get_Exit_Code() == 0;
}

void Keep_Child_Until_Ended(std::unique_ptr<ChildProcess> child) { Reaper().Add(std::move(child)); }

size_t Get_Kept_Child_Count() { return Reaper().Count(); }

void Set_Reaper_Poll_Fails(bool fail) { Poll_Fails.store(fail); }

uint64_t Get_Reaper_Poll_Count() { return Poll_Count.load(); }
