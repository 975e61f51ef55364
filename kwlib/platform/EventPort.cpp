/*
 * Merges socket readiness and posted entries into one stream that worker threads draw from through
 * Wait. Sockets report through epoll directly, while Post queues an entry under the mutex and
 * raises an eventfd that the same epoll instance watches. The 64-bit epoll data tells the two
 * apart: a reserved marker for the eventfd, a packed key and direction for sockets.
 */
#include "platform/EventPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint64_t WAKE_MARKER = ~uint64_t(0);

// The low bit holds the direction: key 5 for writing packs to 11, and Wait recovers 11 >> 1 = 5.
// The shift drops the key's top bit, so keys must fit in 63 bits.
uint64_t Pack(uint64_t key, EventPortKindEnum kind) { return (key << 1) | (kind == EVENT_PORT_WRITABLE ? 1 : 0); }

}  // namespace

EventPortClass::EventPortClass()
    : EpollFD(epoll_create1(EPOLL_CLOEXEC)), WakeFD(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
  if (!Is_Valid()) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_MARKER;
  // Without the wake registration posted entries would go unnoticed, so WakeFD is dropped and
  // Is_Valid turns false.
  if (epoll_ctl(EpollFD, EPOLL_CTL_ADD, WakeFD, &event) != 0) {
    close(WakeFD);
    WakeFD = -1;
  }
}

EventPortClass::~EventPortClass() {
  if (EpollFD >= 0) close(EpollFD);
  if (WakeFD >= 0) close(WakeFD);
}

bool EventPortClass::Arm(int fd, uint64_t key, EventPortKindEnum kind) {
  if (!Is_Valid() || fd < 0) return false;
  epoll_event event{};
  event.events = (kind == EVENT_PORT_WRITABLE ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  event.data.u64 = Pack(key, kind);
  // A one-shot descriptor stays registered after it fires, so re-arming is a modification; ENOENT
  // marks the first use, which adds it.
  if (epoll_ctl(EpollFD, EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return errno == ENOENT && epoll_ctl(EpollFD, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventPortClass::Remove(int fd) {
  if (EpollFD >= 0 && fd >= 0) epoll_ctl(EpollFD, EPOLL_CTL_DEL, fd, nullptr);
}

void EventPortClass::Post(uint64_t key, uint32_t bytes, uintptr_t tag) {
  {
    // The entry is queued before the eventfd is raised, so a worker woken by it finds something to
    // take.
    std::lock_guard<std::mutex> lock(Lock);
    EventPortEntry entry;
    entry.Key = key;
    entry.Kind = EVENT_PORT_POSTED;
    entry.Bytes = bytes;
    entry.Tag = tag;
    Posted.push_back(entry);
  }
  const uint64_t one = 1;
  // wait: none, a non-blocking eventfd
  while (write(WakeFD, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool EventPortClass::Wait(EventPortEntry& entry, int32_t timeout_ms) {
  if (!Is_Valid()) return false;
  for (;;) {
    epoll_event event{};
    // wait: row EventPortClass::Wait
    const int count = epoll_wait(EpollFD, &event, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    if (event.data.u64 != WAKE_MARKER) {
      entry = EventPortEntry();
      entry.Key = event.data.u64 >> 1;
      entry.Kind = (event.data.u64 & 1) != 0 ? EVENT_PORT_WRITABLE : EVENT_PORT_READABLE;
      entry.Events = event.events;
      return true;
    }
    // Semaphore mode: each successful read stands for one queued entry.
    uint64_t value = 0;
    // wait: none, a non-blocking eventfd
    if (read(WakeFD, &value, sizeof value) != sizeof value) continue;  // another worker took it
    std::lock_guard<std::mutex> lock(Lock);
    if (Posted.empty()) continue;
    entry = Posted.front();
    Posted.pop_front();
    return true;
  }
}
