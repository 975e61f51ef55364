/*
 * Implements waitable handles on top of file descriptors, with eventfd counters as the signals of
 * events and semaphores. A handle is looked up in a locked table, which yields a shared reference
 * to its object; setting or releasing writes to the object's counter, and waiting polls the
 * descriptors and then calls Consume to take the signal. A ready poll result is only a hint, since
 * another waiter may take the signal first, so the wait loops go round again when Consume fails.
 * The handle table and the map of named events are the process-wide state, each behind its own
 * lock. Objects are destroyed outside the table lock.
 */
#include "platform/Handles.h"
#include "platform/ImmortalObject.h"
#include "platform/SanitizerAnnotations.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The handle table maps 64-bit keys to shared objects: the low half is the slot index
// plus one, the high half the slot's generation, which changes every time the slot is
// freed, so a stale key never reaches the object that took its slot.

namespace {

// All bits set but the lowest. Its low half, 0xFFFFFFFE, is far above the highest slot number, so
// Add can never hand out this key.
constexpr uintptr_t CURRENT_THREAD_PSEUDO_KEY = ~uintptr_t(1);
constexpr uint32_t MAXIMUM_HANDLE_SLOTS = 0x00FFFFFF;
// Keeps generations to 31 bits: after 0x7FFFFFFF the next one is 0 again.
constexpr uint32_t GENERATION_MASK = 0x7FFFFFFF;


// A slot index is either in use or listed in Free, and the vector only grows. The lock guards the
// slots, their generations and the free list together.
class HandleTable {
 public:
  // The first object takes slot 0 in generation 0 and gets key 1. Once it is closed, the next
  // object in that slot gets 0x100000001, so the old key no longer matches. The plus one keeps
  // every key from being null, which is also the result when the table is full.
  KWHandle Add(std::shared_ptr<HandleObject> object) {
    std::lock_guard<std::mutex> guard(Lock);
    uint32_t index = 0;
    if (!Free.empty()) {
      index = Free.back();
      Free.pop_back();
    } else {
      if (Slots.size() >= MAXIMUM_HANDLE_SLOTS) return nullptr;
      index = uint32_t(Slots.size());
      Slots.push_back(Slot{});
    }
    Slots[index].Object = std::move(object);
    uintptr_t key = (uintptr_t(Slots[index].Generation) << 32) | (uintptr_t(index) + 1);
    return reinterpret_cast<KWHandle>(key);
  }

  // Returns a counted reference copied under the lock, so the object stays alive for the caller
  // even if its handle is closed right afterwards.
  std::shared_ptr<HandleObject> Find(KWHandle handle) {
    std::lock_guard<std::mutex> guard(Lock);
    Slot* slot = Locate(handle);
    return slot ? slot->Object : nullptr;
  }

  // The object is handed back so that its destructor runs outside the table lock.
  std::shared_ptr<HandleObject> Remove(KWHandle handle) {
    std::lock_guard<std::mutex> guard(Lock);
    Slot* slot = Locate(handle);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<HandleObject> object = std::move(slot->Object);
    slot->Object.reset();
    // Changed at the moment of freeing, so the closed key is already stale before the slot is
    // given out again.
    slot->Generation = (slot->Generation + 1) & GENERATION_MASK;
    Free.push_back(uint32_t(slot - Slots.data()));
    return object;
  }

 private:
  struct Slot {
    std::shared_ptr<HandleObject> Object;
    uint32_t Generation = 0;
  };

  // Call it with Lock held, and do not keep the pointer past that: a push_back in Add may move the
  // slots.
  Slot* Locate(KWHandle handle) {
    uintptr_t key = reinterpret_cast<uintptr_t>(handle);
    uint32_t index_plus_one = uint32_t(key);
    uint32_t generation = uint32_t(key >> 32);
    if (index_plus_one == 0 || index_plus_one > Slots.size()) return nullptr;
    Slot& slot = Slots[index_plus_one - 1];
    // An empty slot must be refused separately, because its new generation is one that a made-up
    // key could carry.
    if (slot.Object == nullptr || slot.Generation != generation) return nullptr;
    return &slot;
  }

  std::mutex Lock;
  std::vector<Slot> Slots;
  std::vector<uint32_t> Free;
};

HandleTable& Table() {
  static ImmortalObject<HandleTable> table;
  return *table;
}

// Non-blocking mode lets a read of a zero counter return at once, so a waiter that lost the race
// learns of it instead of hanging in the read.
int Make_Eventfd(uint32_t initial, int extra_flags) {
  return eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | extra_flags);
}

// The two kinds of event differ only in what a wait does to the counter. Manual reset leaves it
// alone, so it stays readable; auto reset reads it, which drops it to 0 however many sets had
// added up.
class EventObject : public HandleObject {
 public:
  EventObject(int fd, bool manual_reset, std::string name)
      : HandleObject(fd), Manual_Reset(manual_reset), Name(std::move(name)) {}
  ~EventObject() override;

  bool Consume() override { return Manual_Reset || Take_From_Counter(); }
  void Restore() override {
    if (!Manual_Reset) Add_To_Counter(1);
  }
  bool Set() { return Add_To_Counter(1); }
  // Draining an event that is not signalled is still a successful reset.
  bool Reset() {
    Take_From_Counter();
    return true;
  }

 private:
  bool Manual_Reset;
  std::string Name;
};

// Holds weak references, so the map never keeps an event alive. One lock covers lookup and
// creation, so two threads opening the same name at once get the same event.
class NamedEvents {
 public:
  std::shared_ptr<EventObject> Open(const std::string& name, bool manual_reset) {
    std::lock_guard<std::mutex> guard(Lock);
    std::weak_ptr<EventObject>& entry = Events[name];
    // An expired reference gives null here, and the entry is then filled with a new event.
    if (std::shared_ptr<EventObject> existing = entry.lock()) return existing;
    int fd = Make_Eventfd(0, 0);
    if (fd < 0) return nullptr;
    auto event = std::make_shared<EventObject>(fd, manual_reset, name);
    entry = event;
    return event;
  }

  // A new event of the same name may already have taken the entry; only an expired one
  // is ours to remove.
  void Forget(const std::string& name) {
    std::lock_guard<std::mutex> guard(Lock);
    auto found = Events.find(name);
    if (found != Events.end() && found->second.expired()) Events.erase(found);
  }

 private:
  std::mutex Lock;
  std::map<std::string, std::weak_ptr<EventObject>> Events;
};

NamedEvents& Named_Events() {
  static ImmortalObject<NamedEvents> names;
  return *names;
}

// By now the last shared reference is gone, so Forget finds this event's entry expired. Unnamed
// events were never entered in the map.
EventObject::~EventObject() {
  if (!Name.empty()) Named_Events().Forget(Name);
}

class SemaphoreObject : public HandleObject {
 public:
  SemaphoreObject(int fd, int32_t count, int32_t maximum)
      : HandleObject(fd), Count(count), Maximum(maximum) {}

  // The count mirrors the eventfd counter under the lock, so that the maximum check of
  // a release sees exactly the units not yet taken.
  bool Consume() override {
    std::lock_guard<std::mutex> guard(Lock);
    // The counter decides: Count goes down only when a unit was really taken, so the two stay
    // equal.
    if (!Take_From_Counter()) return false;
    --Count;
    return true;
  }
  void Restore() override {
    std::lock_guard<std::mutex> guard(Lock);
    if (Add_To_Counter(1)) ++Count;
  }
  bool Release(int32_t count) {
    if (count <= 0) return false;
    std::lock_guard<std::mutex> guard(Lock);
    // Compares with the room left, since adding the two counts could overflow. With a maximum of 5
    // and a count of 3, releasing 3 is refused because only 2 fit.
    if (count > Maximum - Count) return false;
    // Written before Count changes, so a failed write leaves both as they were.
    if (!Add_To_Counter(uint64_t(count))) return false;
    Count += count;
    return true;
  }

 private:
  std::mutex Lock;
  int32_t Count;
  int32_t Maximum;
};

// Inherits a Consume that takes nothing, so a readable descriptor satisfies each wait until
// someone reads it.
class DescriptorObject : public HandleObject {
 public:
  explicit DescriptorObject(int fd) : HandleObject(fd) {}
};

template <typename T>
std::shared_ptr<T> Find_Object(const KWHandle* address) {
  // The cast gives null for an object of another kind, so Set_Event on a semaphore's handle
  // returns 0 and touches nothing.
  if (address == nullptr) return nullptr;
  return std::dynamic_pointer_cast<T>(Get_Handle_Object(*address));
}

// Remaining time of a wait as a poll() timeout.
class WaitDeadline {
 public:
  // The end is fixed once, so repeated polls share one time limit and do not start it afresh.
  explicit WaitDeadline(uint32_t milliseconds)
      : Infinite(milliseconds == INFINITE),
        End(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

  int Poll_Timeout() const {
    if (Infinite) return -1;
    auto left = End - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Round up, so a wait never returns early for lack of a partial millisecond.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A finite wait can be up to 4,294,967,294 ms, more than poll's int can hold. The capped poll
    // then ends early, and the wait loops go on because Expired is still false.
    return ms > INT_MAX ? INT_MAX : int(ms);
  }
  bool Expired() const { return !Infinite && std::chrono::steady_clock::now() >= End; }

 private:
  bool Infinite;
  std::chrono::steady_clock::time_point End;
};

// poll reports hang-up and error without being asked, which is why the requests name POLLIN alone.
constexpr short READY_EVENTS = POLLIN | POLLHUP | POLLERR;

// poll() that restarts after signals. -1 on failure or on a descriptor that is not open.
int Poll_Descriptors(pollfd* fds, size_t count, const WaitDeadline& deadline) {
  for (;;) {
    // wait: row Poll_Descriptors
    int result = poll(fds, nfds_t(count), deadline.Poll_Timeout());
    // The next round works out the timeout again, so signals do not lengthen the wait.
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return -1;
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].revents & POLLNVAL) return -1;
    }
    return result;
  }
}

using ObjectList = std::vector<std::shared_ptr<HandleObject>>;

uint32_t Wait_Any(const ObjectList& objects, const WaitDeadline& deadline) {
  std::vector<pollfd> fds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) fds[i] = pollfd{objects[i]->Get_FD(), POLLIN, 0};
  for (;;) {
    int ready = Poll_Descriptors(fds.data(), fds.size(), deadline);
    if (ready < 0) return WAIT_FAILED;
    for (size_t i = 0; i < fds.size(); ++i) {
      // If Consume fails, the scan moves on to the next ready object.
      if ((fds[i].revents & READY_EVENTS) && objects[i]->Consume()) {
        kw_sanitizer::Acquire(objects[i].get());
        return WAIT_OBJECT_0 + uint32_t(i);
      }
    }
    // Tested only after a poll and a scan, so a wait of 0 ms still takes a signal that is already
    // there.
    if (deadline.Expired()) return WAIT_TIMEOUT;
  }
}

// Takes every object's signal in order; gives back what it took when one is gone.
bool Consume_All(const ObjectList& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    // When the third of three objects fails, i is 2 and the loop restores objects 1 and 0. A
    // failure at the first restores nothing.
    if (objects[i]->Consume()) continue;
    while (i-- > 0) objects[i]->Restore();
    return false;
  }
  return true;
}

uint32_t Wait_All(const ObjectList& objects, const WaitDeadline& deadline) {
  // Compares objects and not handles, so two handles to one named event count as a duplicate.
  // Taking an auto-reset event the first time would empty it, and the second take would fail.
  for (size_t i = 0; i < objects.size(); ++i) {
    for (size_t j = i + 1; j < objects.size(); ++j) {
      if (objects[i] == objects[j]) return WAIT_FAILED;
    }
  }
  // Poll only the objects not yet seen signalled (a manual event that stays signalled
  // would otherwise turn the wait into a busy loop), then check all of them at once.
  std::vector<size_t> pending(objects.size());
  // Holds indexes into objects. In the first poll of each round fds[i] belongs to pending[i], not
  // to objects[i].
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    for (size_t index : pending) fds.push_back(pollfd{objects[index]->Get_FD(), POLLIN, 0});
    if (Poll_Descriptors(fds.data(), fds.size(), deadline) < 0) return WAIT_FAILED;
    std::vector<size_t> still_pending;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & READY_EVENTS)) still_pending.push_back(pending[i]);
    }
    pending.swap(still_pending);
    if (pending.empty()) {
      fds.clear();
      for (const auto& object : objects) fds.push_back(pollfd{object->Get_FD(), POLLIN, 0});
      // Objects dropped from pending in earlier rounds may have lost their signal since, so all
      // are polled again with no waiting. Those no longer ready become the new pending list.
      if (Poll_Descriptors(fds.data(), fds.size(), WaitDeadline(0)) < 0) return WAIT_FAILED;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & READY_EVENTS)) pending.push_back(i);
      }
      if (pending.empty() && Consume_All(objects)) {
        for (const auto& object : objects) kw_sanitizer::Acquire(object.get());
        return WAIT_OBJECT_0;
      }
      // Another waiter took a signal in between: wait for all again.
      if (pending.empty()) {
        for (size_t i = 0; i < objects.size(); ++i) pending.push_back(i);
      }
    }
    if (deadline.Expired()) return WAIT_TIMEOUT;
  }
}

}  // namespace

// A derived destructor runs before this one, so a named event leaves the map before its descriptor
// is closed.
HandleObject::~HandleObject() {
  if (FD >= 0) close(FD);
}

bool HandleObject::Add_To_Counter(uint64_t n) const {
  // Comes before the write, because a waiter may wake and reach its matching Acquire as soon as
  // the counter changes.
  kw_sanitizer::Release(this);
  for (;;) {
    // wait: none, a non-blocking eventfd
    ssize_t written = write(FD, &n, sizeof n);
    if (written == ssize_t(sizeof n)) return true;
    if (written < 0 && errno == EINTR) continue;
    return false;
  }
}

// An eventfd read returns the full eight bytes or fails, so a failure other than an interruption,
// such as a zero counter, means nothing was taken.
bool HandleObject::Take_From_Counter() const {
  uint64_t value = 0;
  for (;;) {
    // wait: none, a non-blocking eventfd
    ssize_t got = read(FD, &value, sizeof value);
    if (got == ssize_t(sizeof value)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// If the table is full, the reference passed in is dropped; an object without other owners is
// destroyed then and closes its descriptor, so the creating functions need no cleanup.
KWHandle Register_Handle_Object(std::shared_ptr<HandleObject> object) {
  if (object == nullptr) return nullptr;
  return Table().Add(std::move(object));
}

std::shared_ptr<HandleObject> Get_Handle_Object(KWHandle handle) {
  if (handle == nullptr || handle == Get_Current_Thread_Handle()) return nullptr;
  return Table().Find(handle);
}

KWHandle Get_Current_Thread_Handle() {
  return reinterpret_cast<KWHandle>(CURRENT_THREAD_PSEUDO_KEY);
}

KWHandle Create_Event(bool manual_reset) {
  int fd = Make_Eventfd(0, 0);
  if (fd < 0) return nullptr;
  return Register_Handle_Object(std::make_shared<EventObject>(fd, manual_reset, std::string()));
}

// Each successful call makes a new handle, even when the event already exists, so each has to be
// closed on its own.
KWHandle Create_Event(const char* name, bool manual_reset) {
  if (name == nullptr || name[0] == '\0') return Create_Event(manual_reset);
  return Register_Handle_Object(Named_Events().Open(name, manual_reset));
}

int32_t Close_Event(KWHandle* handle) { return handle ? Close_Handle(*handle) : 0; }

int32_t Set_Event(KWHandle* handle) {
  // This reference keeps the descriptor open until the write is done, even if another thread
  // closes the handle meanwhile.
  std::shared_ptr<EventObject> event = Find_Object<EventObject>(handle);
  return event && event->Set() ? 1 : 0;
}

int32_t Reset_Event(KWHandle* handle) {
  std::shared_ptr<EventObject> event = Find_Object<EventObject>(handle);
  return event && event->Reset() ? 1 : 0;
}

KWHandle Create_Semaphore(int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) return nullptr;
  // Semaphore mode makes each read take one unit instead of the whole counter. The counter and
  // Count both start at initial_count.
  int fd = Make_Eventfd(uint32_t(initial_count), EFD_SEMAPHORE);
  if (fd < 0) return nullptr;
  return Register_Handle_Object(
      std::make_shared<SemaphoreObject>(fd, initial_count, maximum_count));
}

int32_t Close_Semaphore(KWHandle* handle) { return handle ? Close_Handle(*handle) : 0; }

uint32_t Wait_For_Semaphore(KWHandle* handle, uint32_t milliseconds) {
  return Wait_For_Handle(handle, milliseconds);
}

int32_t Release_Semaphore(KWHandle* handle, int32_t count) {
  std::shared_ptr<SemaphoreObject> semaphore = Find_Object<SemaphoreObject>(handle);
  return semaphore && semaphore->Release(count) ? 1 : 0;
}

uint32_t Wait_For_Handle(KWHandle* handle, uint32_t milliseconds) {
  if (handle == nullptr) return WAIT_FAILED;
  return Wait_For_Handles(1, handle, false, milliseconds);
}

uint32_t Wait_For_Handles(uint8_t count, const KWHandle* handles, bool wait_for_all,
                          uint32_t milliseconds) {
  if (handles == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
  // The references are held for the whole wait, so no polled descriptor can be closed, and its
  // number reused, while poll is using it.
  ObjectList objects;
  objects.reserve(count);
  for (uint8_t i = 0; i < count; ++i) {
    std::shared_ptr<HandleObject> object = Get_Handle_Object(handles[i]);
    // One bad handle fails the whole call before any waiting, even when another object is already
    // signalled.
    if (object == nullptr) return WAIT_FAILED;
    objects.push_back(std::move(object));
  }
  WaitDeadline deadline(milliseconds);
  return wait_for_all ? Wait_All(objects, deadline) : Wait_Any(objects, deadline);
}

int32_t Close_Handle(KWHandle handle) {
  if (handle == nullptr) return 0;
  if (handle == Get_Current_Thread_Handle()) return 1;
  // The reference returned by Remove is dropped at the end of this statement, after the table lock
  // has been released. If a wait still holds the object, it is destroyed only when that wait ends.
  return Table().Remove(handle) != nullptr ? 1 : 0;
}

KWHandle Create_FD_Handle(int fd) {
  if (fd < 0) return nullptr;
  return Register_Handle_Object(std::make_shared<DescriptorObject>(fd));
}

int Get_Handle_FD(KWHandle handle) {
  std::shared_ptr<HandleObject> object = Get_Handle_Object(handle);
  return object ? object->Get_FD() : -1;
}
