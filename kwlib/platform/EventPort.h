// EventPortClass: the completion-port stand-in. One epoll instance and one eventfd.
//
// Sockets are armed one-shot for read or write readiness under a key; a worker's Wait
// returns one entry at a time: a readiness event (key, direction) or a posted entry
// (key, bytes, tag) queued by Post. Posted entries come before readiness events once
// the eventfd has fired. A socket armed for both directions is registered twice: the
// write interest on a duplicate descriptor (epoll keys on descriptor and file).
//
// Ownership: the port owns its epoll and eventfd descriptors; sockets stay their
// owners'. Remove must run before a socket is closed.
// Thread safety: every operation may run on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

enum EventPortKindEnum : uint8_t {
  EVENT_PORT_READABLE = 0,
  EVENT_PORT_WRITABLE = 1,
  EVENT_PORT_POSTED = 2,
};

struct EventPortEntry {
  uint64_t Key = 0;
  EventPortKindEnum Kind = EVENT_PORT_POSTED;
  uint32_t Bytes = 0;
  uintptr_t Tag = 0;  // the posted entry's record (0: none)
  uint32_t Events = 0;  // epoll events of a readiness entry
};

class EventPortClass {
 public:
  EventPortClass();
  ~EventPortClass();
  EventPortClass(const EventPortClass&) = delete;
  EventPortClass& operator=(const EventPortClass&) = delete;

  bool Is_Valid() const { return EpollFD >= 0 && WakeFD >= 0; }
  // One-shot interest in `kind` readiness of `fd` (read) or `write_fd` (its duplicate).
  bool Arm(int fd, uint64_t key, EventPortKindEnum kind);
  // Drops every interest of `fd`; harmless when there is none.
  void Remove(int fd);
  void Post(uint64_t key, uint32_t bytes, uintptr_t tag);
  // Blocks until an entry arrives (timeout_ms < 0: no limit); false on time-out or error.
  bool Wait(EventPortEntry& entry, int32_t timeout_ms);

 private:
  int EpollFD = -1;
  int WakeFD = -1;
  std::mutex Lock;
  std::deque<EventPortEntry> Posted;
};
