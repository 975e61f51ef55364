#include "KWCore/SharedMemoryRing.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "KWCore/Assert.h"
#include "KWCore/MemoryAllocator.h"
#include "platform/MappedAccessGuard.h"
#include "platform/NamedObjects.h"

// The header is read and written in place as native 32-bit integers (atomically, since
// two processes share it), which is the stored little-endian form only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr char RING_CONSISTENT_TEXT[] = "the shared-memory ring's header is consistent";
constexpr char RING_TRUNCATED_PROBLEM[] =
    "SharedMemoryRing -- the ring's file was cut short under its mapping";

// One consistent reading of the header, checked before any copy.
struct RingHeader {
  uint32_t Capacity = 0;
  uint32_t Read = 0;
  uint32_t Write = 0;
  uint32_t Used = 0;
};

std::atomic_ref<uint32_t> Field(const SharedMemoryRingStruct& ring, uint32_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(ring.View + offset));
}

uint8_t* Data(const SharedMemoryRingStruct& ring) {
  return ring.View + SHARED_MEMORY_RING_HEADER_SIZE;
}

// The first inconsistency a handle meets is reported, at the check that found it.
bool Refuse(const SharedMemoryRingStruct& ring, const char* problem,
            const char* file = __builtin_FILE(), int32_t line = __builtin_LINE()) {
  // A header on a page lost to truncation reads as zeros: the cut is the problem.
  if (MappedAccessGuard::Is_Any_Cut()) {
    ring.Truncated = true;
    problem = RING_TRUNCATED_PROBLEM;
  }
  if (!ring.Inconsistent) {
    ring.Inconsistent = true;
    Assert_Handler_Mask(RING_CONSISTENT_TEXT, file, line,
                        NETWORK_FACILITY, problem, false);
  }
  return false;
}

void Note_Truncated(const SharedMemoryRingStruct& ring, const char* file = __builtin_FILE(),
                    int32_t line = __builtin_LINE()) {
  ring.Truncated = true;
  Refuse(ring, RING_TRUNCATED_PROBLEM, file, line);
}

// Runs an access to the mapping under a guard; a page lost to truncation makes the
// access complete on private memory and marks the handle (its result is discarded).
template <class Result, class Access>
Result Guarded(const SharedMemoryRingStruct& ring, Result failed, Access access) {
  if (ring.Truncated) return failed;
  MappedAccessGuard guard(ring.View, ring.View_Size);
  Result result = access();
  if (!guard.Was_Cut()) return result;
  Note_Truncated(ring);
  return failed;
}

// Each field is loaded once; the caller works only with these values, so a header
// changed by another process in the meantime cannot take a copy out of the mapping.
bool Load_Header(const SharedMemoryRingStruct& ring, RingHeader& header) {
  header.Capacity = Field(ring, RING_FIELD_CAPACITY).load(std::memory_order_acquire);
  header.Read = Field(ring, RING_FIELD_READ_OFFSET).load(std::memory_order_acquire);
  header.Write = Field(ring, RING_FIELD_WRITE_OFFSET).load(std::memory_order_acquire);
  header.Used = Field(ring, RING_FIELD_USED).load(std::memory_order_acquire);
  size_t data_size = ring.View_Size - SHARED_MEMORY_RING_HEADER_SIZE;
  if (header.Capacity != 0 && header.Capacity <= data_size && header.Read <= header.Capacity &&
      header.Write <= header.Capacity && header.Used <= header.Capacity) {
    return true;
  }
  return Refuse(ring, "SharedMemoryRing -- header out of range (capacity, offsets or used)");
}

// Read offset plus used meets the write offset (an offset equal to capacity is 0).
bool Offsets_Agree(const RingHeader& header) {
  return (uint64_t(header.Read) + header.Used) % header.Capacity ==
         header.Write % header.Capacity;
}

// The unlocked writer's own check (see the header file).
bool Check_Writer(const SharedMemoryRingStruct& ring, const RingHeader& header) {
  if (!ring.Knows_Write) return true;
  if (header.Write == ring.Own_Write_Offset && header.Used <= ring.Used_After_Write) return true;
  if (header.Used == 0 && Offsets_Agree(header)) return true;
  return Refuse(ring, "SharedMemoryRing -- write offset or used changed by another writer");
}

bool Check_Reader(SharedMemoryRingStruct& ring, const RingHeader& header) {
  const bool agree = Offsets_Agree(header);
  const bool own = !ring.Knows_Read ||
                   (header.Read == ring.Own_Read_Offset && header.Used >= ring.Used_After_Read);
  if (!own && !(agree && header.Read == 0)) {
    return Refuse(ring, "SharedMemoryRing -- read offset or used changed by another reader");
  }
  if (agree) {
    ring.Mismatch = false;
    return true;
  }
  // Possibly a writer between raising used and storing its offset: wait and see.
  const auto now = std::chrono::steady_clock::now();
  if (!ring.Mismatch || header.Write != ring.Mismatch_Write || header.Used != ring.Mismatch_Used) {
    ring.Mismatch = true;
    ring.Mismatch_Write = header.Write;
    ring.Mismatch_Used = header.Used;
    ring.Mismatch_Since = now;
    return false;
  }
  if (now - ring.Mismatch_Since < std::chrono::milliseconds(SHARED_MEMORY_RING_MISMATCH_MS)) {
    return false;
  }
  return Refuse(ring, "SharedMemoryRing -- read offset plus used does not meet the write offset");
}

// Copies into the data area from offset (0 to capacity, capacity meaning 0), wrapping
// at the end; length is at most capacity. Returns the new offset.
uint32_t Copy_In(uint8_t* data, uint32_t capacity, uint32_t offset, const uint8_t* source,
                 uint32_t length) {
  if (uint64_t(offset) + length > capacity) {
    uint32_t tail = capacity - offset;
    std::memcpy(data + offset, source, tail);
    std::memcpy(data, source + tail, length - tail);
    return length - tail;
  }
  std::memcpy(data + offset, source, length);
  return offset + length;
}

uint32_t Copy_Out(const uint8_t* data, uint32_t capacity, uint32_t offset, uint8_t* target,
                  uint32_t length) {
  if (uint64_t(offset) + length > capacity) {
    uint32_t tail = capacity - offset;
    std::memcpy(target, data + offset, tail);
    std::memcpy(target + tail, data, length - tail);
    return length - tail;
  }
  std::memcpy(target, data + offset, length);
  return offset + length;
}

// The used field is the one field both sides change. False, changing nothing, when
// another process put a value there that the change would take outside 0..capacity;
// else the new value in `after`.
bool Add_Used(const SharedMemoryRingStruct& ring, uint32_t capacity, uint32_t length,
              uint32_t& after) {
  std::atomic_ref<uint32_t> used = Field(ring, RING_FIELD_USED);
  uint32_t current = used.load(std::memory_order_acquire);
  do {
    if (uint64_t(current) + length > capacity) {
      return Refuse(ring, "SharedMemoryRing -- used raised by another writer");
    }
  } while (!used.compare_exchange_weak(current, current + length, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  after = current + length;
  return true;
}

bool Subtract_Used(const SharedMemoryRingStruct& ring, uint32_t length, uint32_t& after) {
  std::atomic_ref<uint32_t> used = Field(ring, RING_FIELD_USED);
  uint32_t current = used.load(std::memory_order_acquire);
  do {
    if (current < length) return Refuse(ring, "SharedMemoryRing -- used lowered by another reader");
  } while (!used.compare_exchange_weak(current, current - length, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  after = current - length;
  return true;
}

// `own`: the unlocked form, which checks and records what this handle did. The offset
// is stored only once used took the change, so a refused update leaves the header as
// it was (and the reader never relies on the write offset, nor the writer on the read
// offset).
uint32_t Write_Bytes(SharedMemoryRingStruct& ring, const void* data, uint32_t length, bool own) {
  RingHeader header;
  if (!Load_Header(ring, header)) return 0;
  if (own && !Check_Writer(ring, header)) return 0;
  if (uint64_t(header.Used) + length > header.Capacity) return 0;
  if (length == 0 || data == nullptr) return 0;
  uint32_t write = Copy_In(Data(ring), header.Capacity, header.Write,
                           static_cast<const uint8_t*>(data), length);
  uint32_t used = 0;
  if (!Add_Used(ring, header.Capacity, length, used)) return 0;
  Field(ring, RING_FIELD_WRITE_OFFSET).store(write, std::memory_order_release);
  if (own) {
    ring.Knows_Write = true;
    ring.Own_Write_Offset = write;
    ring.Used_After_Write = used;
  }
  return length;
}

uint32_t Read_Bytes(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum, bool own) {
  RingHeader header;
  if (!Load_Header(ring, header)) return 0;
  if (own && !Check_Reader(ring, header)) return 0;
  uint32_t count = std::min(maximum, header.Used);
  if (count == 0 || buffer == nullptr) return 0;
  uint32_t read = Copy_Out(Data(ring), header.Capacity, header.Read,
                           static_cast<uint8_t*>(buffer), count);
  uint32_t used = 0;
  if (!Subtract_Used(ring, count, used)) return 0;
  Field(ring, RING_FIELD_READ_OFFSET).store(read, std::memory_order_release);
  if (own) {
    ring.Knows_Read = true;
    ring.Own_Read_Offset = read;
    ring.Used_After_Read = used;
  }
  return count;
}

bool Is_Mutex_Had(uint32_t wait_result) {
  return wait_result == WAIT_OBJECT_0 || wait_result == WAIT_ABANDONED_0;
}

// Holds the ring's mutex for a scope when the wait got it.
class RingLock {
 public:
  RingLock(const SharedMemoryRingStruct& ring, uint32_t timeout_ms)
      : Mutex(ring.Mutex), Had(Is_Mutex_Had(Wait_For_Named_Mutex(ring.Mutex, timeout_ms))) {}
  ~RingLock() {
    if (Had) Release_Named_Mutex(Mutex);
  }
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;

  bool Is_Had() const { return Had; }

 private:
  KWHandle Mutex;
  bool Had;
};

struct AllocatorDeleter {
  void operator()(char* block) const { Free_Memory(block); }
};

KWHandle Create_Ring_Mutex(const char* ring_name) {
  size_t name_length = std::strlen(ring_name);
  size_t suffix_length = sizeof(SHARED_MEMORY_RING_MUTEX_SUFFIX) - 1;
  std::unique_ptr<char, AllocatorDeleter> mutex_name(
      static_cast<char*>(Allocate_Zeroed_Memory(name_length + suffix_length + 1, 1)));
  std::memcpy(mutex_name.get(), ring_name, name_length);
  std::memcpy(mutex_name.get() + name_length, SHARED_MEMORY_RING_MUTEX_SUFFIX, suffix_length);
  return Create_Named_Mutex(mutex_name.get(), false, nullptr);
}

void Forget_Own_State(SharedMemoryRingStruct& ring) {
  ring.Knows_Write = false;
  ring.Knows_Read = false;
  ring.Own_Write_Offset = 0;
  ring.Own_Read_Offset = 0;
  ring.Used_After_Write = 0;
  ring.Used_After_Read = 0;
  ring.Mismatch = false;
  ring.Inconsistent = false;
}

// Closes whatever is open without taking the mutex; true when every close succeeded.
bool Release_Handles(SharedMemoryRingStruct& ring) {
  bool closed = true;
  if (ring.View != nullptr) closed = Unmap_Shared_Memory(ring.View) && closed;
  if (ring.Mapping != nullptr) closed = Close_Named_Shared_Memory(ring.Mapping) && closed;
  if (ring.Mutex != Invalid_Ring_Mutex_Handle()) closed = Close_Named_Mutex(ring.Mutex) && closed;
  ring.View = nullptr;
  ring.View_Size = 0;
  ring.Mapping = nullptr;
  ring.Mutex = Invalid_Ring_Mutex_Handle();
  Forget_Own_State(ring);
  ring.Truncated = false;
  return closed;
}

void Initialize_Header(SharedMemoryRingStruct& ring, uint32_t capacity) {
  for (uint32_t field : {RING_FIELD_RESERVED_1, RING_FIELD_RESERVED_2, RING_FIELD_READ_OFFSET,
                         RING_FIELD_WRITE_OFFSET, RING_FIELD_USED}) {
    Field(ring, field).store(0, std::memory_order_relaxed);
  }
  // Last, so that an opener that sees the capacity sees the rest of the header too.
  Field(ring, RING_FIELD_CAPACITY).store(capacity, std::memory_order_release);
}

thread_local KW_string t_ring_failure;

void Note_Open_Failure(const char* name, const KW_string& why) {
  t_ring_failure = Get_Named_Object_Path(name, "shm") + ": " + why;
}

// Files whose header stayed empty for a whole wait: held by a process that will not
// write it, so later opens refuse them at once instead of waiting again.
class EmptyHeaderFiles {
 public:
  bool Contains(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> guard(Lock);
    return Files.count({device, inode}) != 0;
  }
  void Add(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> guard(Lock);
    Files.insert({device, inode});
  }

 private:
  std::mutex Lock;
  std::set<std::pair<uint64_t, uint64_t>> Files;
};

EmptyHeaderFiles& Empty_Header_Files() {
  static EmptyHeaderFiles* files = new EmptyHeaderFiles();  // used until the process ends
  return *files;
}

// An opener may arrive between the creator's creation of the shared memory and its
// writing of the header: wait, bounded, for the capacity. The object appeared under its
// name already at its full size, so a capacity the mapping cannot hold will never fit:
// refused at once.
bool Wait_For_Creator(const char* name, SharedMemoryRingStruct& ring) {
  uint64_t device = 0;
  uint64_t inode = 0;
  const bool known = Get_Shared_Memory_File_Identity(ring.Mapping, &device, &inode);
  const bool waited_before = known && Empty_Header_Files().Contains(device, inode);
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(waited_before ? 0 : SHARED_MEMORY_RING_OPEN_WAIT_MS);
  for (;;) {
    // The clock first: a header written before the end is seen even when this thread
    // was held up past the end between the two reads.
    const bool expired = std::chrono::steady_clock::now() >= end;
    const uint32_t capacity = Guarded<uint32_t>(ring, 0, [&] {
      return Field(ring, RING_FIELD_CAPACITY).load(std::memory_order_acquire);
    });
    if (ring.Truncated) {
      Note_Open_Failure(name, "cut short while being opened");
      return false;
    }
    if (capacity != 0) {
      if (uint64_t(capacity) + SHARED_MEMORY_RING_HEADER_SIZE <= ring.View_Size) return true;
      Note_Open_Failure(name, std::to_string(ring.View_Size) +
                                  " bytes, too short for the capacity " +
                                  std::to_string(capacity) + " its header gives");
      return false;
    }
    if (expired) {
      if (known) Empty_Header_Files().Add(device, inode);
      Note_Open_Failure(name, waited_before
                                  ? "header still empty (capacity 0), as at an earlier open"
                                  : "header still empty (capacity 0) after " +
                                        std::to_string(SHARED_MEMORY_RING_OPEN_WAIT_MS) +
                                        " ms; held by a process that does not write it");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SharedMemoryRingStruct::SharedMemoryRingStruct(SharedMemoryRingStruct&& other) noexcept
    : Mapping(std::exchange(other.Mapping, nullptr)),
      Mutex(std::exchange(other.Mutex, Invalid_Ring_Mutex_Handle())),
      View(std::exchange(other.View, nullptr)),
      View_Size(std::exchange(other.View_Size, 0)),
      Knows_Write(other.Knows_Write),
      Knows_Read(other.Knows_Read),
      Own_Write_Offset(other.Own_Write_Offset),
      Own_Read_Offset(other.Own_Read_Offset),
      Used_After_Write(other.Used_After_Write),
      Used_After_Read(other.Used_After_Read),
      Mismatch(other.Mismatch),
      Mismatch_Write(other.Mismatch_Write),
      Mismatch_Used(other.Mismatch_Used),
      Mismatch_Since(other.Mismatch_Since),
      Inconsistent(other.Inconsistent),
      Truncated(std::exchange(other.Truncated, false)) {
  Forget_Own_State(other);
}

SharedMemoryRingStruct& SharedMemoryRingStruct::operator=(SharedMemoryRingStruct&& other) noexcept {
  if (this != &other) {
    Release_Handles(*this);
    Mapping = std::exchange(other.Mapping, nullptr);
    Mutex = std::exchange(other.Mutex, Invalid_Ring_Mutex_Handle());
    View = std::exchange(other.View, nullptr);
    View_Size = std::exchange(other.View_Size, 0);
    Knows_Write = other.Knows_Write;
    Knows_Read = other.Knows_Read;
    Own_Write_Offset = other.Own_Write_Offset;
    Own_Read_Offset = other.Own_Read_Offset;
    Used_After_Write = other.Used_After_Write;
    Used_After_Read = other.Used_After_Read;
    Mismatch = other.Mismatch;
    Mismatch_Write = other.Mismatch_Write;
    Mismatch_Used = other.Mismatch_Used;
    Mismatch_Since = other.Mismatch_Since;
    Inconsistent = other.Inconsistent;
    Truncated = std::exchange(other.Truncated, false);
    Forget_Own_State(other);
  }
  return *this;
}

SharedMemoryRingStruct::~SharedMemoryRingStruct() { Release_Handles(*this); }

bool Open_Shared_Memory_Ring(const char* name, SharedMemoryRingStruct& ring, uint32_t capacity) {
  if (ring.View != nullptr) return false;
  if (name == nullptr || name[0] == '\0' || capacity == 0 ||
      capacity > UINT32_MAX - SHARED_MEMORY_RING_HEADER_SIZE) {
    return false;
  }
  t_ring_failure.clear();
  bool created = false;
  ring.Mapping =
      Create_Named_Shared_Memory(name, uint64_t(capacity) + SHARED_MEMORY_RING_HEADER_SIZE, &created);
  if (ring.Mapping == nullptr) {
    const NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
    t_ring_failure = failure.Refusal != NamedObjectRefusal::NONE
                         ? Describe_Named_Object_Failure(failure)
                         : Get_Named_Object_Path(name, "shm") + ": cannot be created or opened";
    return false;
  }
  ring.View = static_cast<uint8_t*>(Map_Shared_Memory(ring.Mapping, &ring.View_Size));
  if (ring.View == nullptr || ring.View_Size < SHARED_MEMORY_RING_HEADER_SIZE) {
    Note_Open_Failure(name, ring.View == nullptr ? "empty, or cannot be mapped"
                                                 : "shorter than a ring header");
    Release_Handles(ring);
    return false;
  }
  KWHandle mutex = Create_Ring_Mutex(name);
  if (mutex == nullptr) {
    const NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
    t_ring_failure = failure.Refusal != NamedObjectRefusal::NONE
                         ? Describe_Named_Object_Failure(failure)
                         : KW_string(name) + SHARED_MEMORY_RING_MUTEX_SUFFIX +
                               ": the ring's mutex cannot be created or opened";
    Release_Handles(ring);
    return false;
  }
  ring.Mutex = mutex;
  if (created) {
    Guarded<bool>(ring, false, [&] {
      Initialize_Header(ring, capacity);
      return true;
    });
  }
  if (ring.Truncated && created) Note_Open_Failure(name, "cut short while being made");
  if (ring.Truncated || (!created && !Wait_For_Creator(name, ring))) {
    Release_Handles(ring);
    return false;
  }
  return true;
}

KW_string Get_Last_Shared_Memory_Ring_Failure() { return t_ring_failure; }

bool Close_Shared_Memory_Ring(SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr) return false;
  if (!Is_Mutex_Had(Wait_For_Named_Mutex(ring.Mutex, 0))) return false;
  bool released = Release_Named_Mutex(ring.Mutex);
  return Release_Handles(ring) && released;
}

bool Is_Shared_Memory_Ring_Open(const SharedMemoryRingStruct& ring) { return ring.View != nullptr; }

bool Is_Shared_Memory_Ring_Inconsistent(const SharedMemoryRingStruct& ring) {
  return ring.Inconsistent;
}

bool Is_Shared_Memory_Ring_Truncated(const SharedMemoryRingStruct& ring) { return ring.Truncated; }

bool Check_Shared_Memory_Ring_File(SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr || ring.Truncated) return false;
  uint64_t size = 0;
  if (!Get_Shared_Memory_File_Size(ring.Mapping, &size)) return false;
  if (size >= ring.View_Size) return true;
  Note_Truncated(ring);
  return false;
}

bool Reset_Shared_Memory_Ring(SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr || ring.View_Size <= SHARED_MEMORY_RING_HEADER_SIZE) return false;
  // A header claiming the whole mapping must not go into a file that was cut short,
  // also where the cut left the header's page.
  if (!Check_Shared_Memory_Ring_File(ring)) return false;
  const size_t data_size = ring.View_Size - SHARED_MEMORY_RING_HEADER_SIZE;
  const bool written = Guarded<bool>(ring, false, [&] {
    Initialize_Header(ring, uint32_t(std::min<size_t>(data_size, UINT32_MAX)));
    return true;
  });
  if (!written) return false;
  Forget_Own_State(ring);
  return true;
}

uint32_t Write_Shared_Memory_Ring(SharedMemoryRingStruct& ring, const void* data, uint32_t length,
                                  uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  if (!lock.Is_Had()) return 0;
  return Guarded<uint32_t>(ring, 0, [&] { return Write_Bytes(ring, data, length, false); });
}

uint32_t Read_Shared_Memory_Ring(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum,
                                 uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  if (!lock.Is_Had()) return 0;
  return Guarded<uint32_t>(ring, 0, [&] { return Read_Bytes(ring, buffer, maximum, false); });
}

uint32_t Write_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, const void* data,
                                           uint32_t length) {
  if (ring.View == nullptr) return 0;
  return Guarded<uint32_t>(ring, 0, [&] { return Write_Bytes(ring, data, length, true); });
}

uint32_t Read_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, void* buffer,
                                          uint32_t maximum) {
  if (ring.View == nullptr) return 0;
  return Guarded<uint32_t>(ring, 0, [&] { return Read_Bytes(ring, buffer, maximum, true); });
}

uint32_t Get_Shared_Memory_Ring_Used_Locked(SharedMemoryRingStruct& ring, uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  if (!lock.Is_Had()) return 0;
  return Guarded<uint32_t>(ring, 0, [&] {
    RingHeader header;
    return Load_Header(ring, header) ? header.Used : 0;
  });
}

uint32_t Get_Shared_Memory_Ring_Used(const SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr) return 0;
  return Guarded<uint32_t>(ring, 0, [&] {
    RingHeader header;
    return Load_Header(ring, header) ? header.Used : 0;
  });
}

uint32_t Get_Shared_Memory_Ring_Capacity(const SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr) return 0;
  return Guarded<uint32_t>(ring, 0, [&] {
    RingHeader header;
    return Load_Header(ring, header) ? header.Capacity : 0;
  });
}

bool Copy_Shared_Memory_Ring(const char* new_name, SharedMemoryRingStruct& source,
                             SharedMemoryRingStruct& destination) {
  RingHeader header;
  if (source.View == nullptr || destination.View != nullptr) return false;
  if (!Guarded<bool>(source, false, [&] { return Load_Header(source, header); })) return false;
  if (!Open_Shared_Memory_Ring(new_name, destination, header.Capacity)) return false;
  RingLock lock(source, 0);
  RingHeader existing;
  // A destination that existed keeps its creator's capacity: it must hold the source.
  const bool room = lock.Is_Had() && Guarded<bool>(destination, false, [&] {
    return Load_Header(destination, existing) && existing.Capacity >= header.Capacity;
  });
  const bool copied = room && Guarded<bool>(source, false, [&] {
    return Guarded<bool>(destination, false, [&] {
      std::memcpy(destination.View, source.View,
                  size_t(header.Capacity) + SHARED_MEMORY_RING_HEADER_SIZE);
      return true;
    });
  });
  if (!copied) {
    Release_Handles(destination);
    return false;
  }
  return true;
}
