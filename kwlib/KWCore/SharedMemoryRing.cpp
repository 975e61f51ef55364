#include "KWCore/SharedMemoryRing.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "KWCore/MemoryAllocator.h"
#include "platform/NamedObjects.h"

// The header is read and written in place as native 32-bit integers (atomically, since
// two processes share it), which is the stored little-endian form only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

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

// Each field is loaded once; the caller works only with these values, so a header
// changed by another process in the meantime cannot take a copy out of the mapping.
bool Load_Header(const SharedMemoryRingStruct& ring, RingHeader& header) {
  header.Capacity = Field(ring, RING_FIELD_CAPACITY).load(std::memory_order_acquire);
  header.Read = Field(ring, RING_FIELD_READ_OFFSET).load(std::memory_order_acquire);
  header.Write = Field(ring, RING_FIELD_WRITE_OFFSET).load(std::memory_order_acquire);
  header.Used = Field(ring, RING_FIELD_USED).load(std::memory_order_acquire);
  size_t data_size = ring.View_Size - SHARED_MEMORY_RING_HEADER_SIZE;
  return header.Capacity != 0 && header.Capacity <= data_size &&
         header.Read <= header.Capacity && header.Write <= header.Capacity &&
         header.Used <= header.Capacity;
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

// The used field is the one field both sides change. False when another process put a
// value there that the change would take outside 0..capacity.
bool Add_Used(const SharedMemoryRingStruct& ring, uint32_t capacity, uint32_t length) {
  std::atomic_ref<uint32_t> used = Field(ring, RING_FIELD_USED);
  uint32_t current = used.load(std::memory_order_acquire);
  do {
    if (uint64_t(current) + length > capacity) return false;
  } while (!used.compare_exchange_weak(current, current + length, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  return true;
}

bool Subtract_Used(const SharedMemoryRingStruct& ring, uint32_t length) {
  std::atomic_ref<uint32_t> used = Field(ring, RING_FIELD_USED);
  uint32_t current = used.load(std::memory_order_acquire);
  do {
    if (current < length) return false;
  } while (!used.compare_exchange_weak(current, current - length, std::memory_order_acq_rel,
                                       std::memory_order_acquire));
  return true;
}

uint32_t Write_Bytes(SharedMemoryRingStruct& ring, const void* data, uint32_t length) {
  RingHeader header;
  if (!Load_Header(ring, header)) return 0;
  if (uint64_t(header.Used) + length > header.Capacity) return 0;
  if (length == 0 || data == nullptr) return 0;
  uint32_t write = Copy_In(Data(ring), header.Capacity, header.Write,
                           static_cast<const uint8_t*>(data), length);
  Field(ring, RING_FIELD_WRITE_OFFSET).store(write, std::memory_order_release);
  return Add_Used(ring, header.Capacity, length) ? length : 0;
}

uint32_t Read_Bytes(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum) {
  RingHeader header;
  if (!Load_Header(ring, header)) return 0;
  uint32_t count = std::min(maximum, header.Used);
  if (count == 0 || buffer == nullptr) return 0;
  uint32_t read = Copy_Out(Data(ring), header.Capacity, header.Read,
                           static_cast<uint8_t*>(buffer), count);
  Field(ring, RING_FIELD_READ_OFFSET).store(read, std::memory_order_release);
  return Subtract_Used(ring, count) ? count : 0;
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

// An opener may arrive between the creator's creation of the shared memory and its
// writing of the header: wait, bounded, for a capacity that the mapping can hold.
bool Wait_For_Creator(SharedMemoryRingStruct& ring) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(SHARED_MEMORY_RING_OPEN_WAIT_MS);
  for (;;) {
    // The clock first: a header written before the end is seen even when this thread
    // was held up past the end between the two reads.
    const bool expired = std::chrono::steady_clock::now() >= end;
    uint32_t capacity = Field(ring, RING_FIELD_CAPACITY).load(std::memory_order_acquire);
    bool fits = uint64_t(capacity) + SHARED_MEMORY_RING_HEADER_SIZE <= ring.View_Size;
    if (capacity != 0 && fits) return true;
    if (expired) return false;
    if (capacity != 0) {
      // The object may still be growing: map it again at its current size.
      size_t size = 0;
      auto* view = static_cast<uint8_t*>(Map_Shared_Memory(ring.Mapping, &size));
      if (view != nullptr && size > ring.View_Size) {
        Unmap_Shared_Memory(ring.View);
        ring.View = view;
        ring.View_Size = size;
        continue;
      }
      if (view != nullptr) Unmap_Shared_Memory(view);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SharedMemoryRingStruct::SharedMemoryRingStruct(SharedMemoryRingStruct&& other) noexcept
    : Mapping(std::exchange(other.Mapping, nullptr)),
      Mutex(std::exchange(other.Mutex, Invalid_Ring_Mutex_Handle())),
      View(std::exchange(other.View, nullptr)),
      View_Size(std::exchange(other.View_Size, 0)) {}

SharedMemoryRingStruct& SharedMemoryRingStruct::operator=(SharedMemoryRingStruct&& other) noexcept {
  if (this != &other) {
    Release_Handles(*this);
    Mapping = std::exchange(other.Mapping, nullptr);
    Mutex = std::exchange(other.Mutex, Invalid_Ring_Mutex_Handle());
    View = std::exchange(other.View, nullptr);
    View_Size = std::exchange(other.View_Size, 0);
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
  bool created = false;
  ring.Mapping =
      Create_Named_Shared_Memory(name, uint64_t(capacity) + SHARED_MEMORY_RING_HEADER_SIZE, &created);
  if (ring.Mapping == nullptr) return false;
  ring.View = static_cast<uint8_t*>(Map_Shared_Memory(ring.Mapping, &ring.View_Size));
  if (ring.View == nullptr || ring.View_Size < SHARED_MEMORY_RING_HEADER_SIZE) {
    Release_Handles(ring);
    return false;
  }
  KWHandle mutex = Create_Ring_Mutex(name);
  if (mutex == nullptr) {
    Release_Handles(ring);
    return false;
  }
  ring.Mutex = mutex;
  if (created) {
    Initialize_Header(ring, capacity);
  } else if (!Wait_For_Creator(ring)) {
    Release_Handles(ring);
    return false;
  }
  return true;
}

bool Close_Shared_Memory_Ring(SharedMemoryRingStruct& ring) {
  if (ring.View == nullptr) return false;
  if (!Is_Mutex_Had(Wait_For_Named_Mutex(ring.Mutex, 0))) return false;
  bool released = Release_Named_Mutex(ring.Mutex);
  return Release_Handles(ring) && released;
}

bool Is_Shared_Memory_Ring_Open(const SharedMemoryRingStruct& ring) { return ring.View != nullptr; }

uint32_t Write_Shared_Memory_Ring(SharedMemoryRingStruct& ring, const void* data, uint32_t length,
                                  uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  return lock.Is_Had() ? Write_Bytes(ring, data, length) : 0;
}

uint32_t Read_Shared_Memory_Ring(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum,
                                 uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  return lock.Is_Had() ? Read_Bytes(ring, buffer, maximum) : 0;
}

uint32_t Write_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, const void* data,
                                           uint32_t length) {
  return ring.View != nullptr ? Write_Bytes(ring, data, length) : 0;
}

uint32_t Read_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, void* buffer,
                                          uint32_t maximum) {
  return ring.View != nullptr ? Read_Bytes(ring, buffer, maximum) : 0;
}

uint32_t Get_Shared_Memory_Ring_Used_Locked(SharedMemoryRingStruct& ring, uint32_t timeout_ms) {
  if (ring.View == nullptr) return 0;
  RingLock lock(ring, timeout_ms);
  RingHeader header;
  return lock.Is_Had() && Load_Header(ring, header) ? header.Used : 0;
}

uint32_t Get_Shared_Memory_Ring_Used(const SharedMemoryRingStruct& ring) {
  RingHeader header;
  return ring.View != nullptr && Load_Header(ring, header) ? header.Used : 0;
}

bool Copy_Shared_Memory_Ring(const char* new_name, SharedMemoryRingStruct& source,
                             SharedMemoryRingStruct& destination) {
  RingHeader header;
  if (source.View == nullptr || destination.View != nullptr) return false;
  if (!Load_Header(source, header)) return false;
  if (!Open_Shared_Memory_Ring(new_name, destination, header.Capacity)) return false;
  RingLock lock(source, 0);
  RingHeader existing;
  // A destination that existed keeps its creator's capacity: it must hold the source.
  if (!lock.Is_Had() || !Load_Header(destination, existing) || existing.Capacity < header.Capacity) {
    Release_Handles(destination);
    return false;
  }
  std::memcpy(destination.View, source.View, size_t(header.Capacity) + SHARED_MEMORY_RING_HEADER_SIZE);
  return true;
}
