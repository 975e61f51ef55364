// Shared-memory ring: a named byte ring that carries a byte stream from one process to
// another on the same machine (the transport under the IPC channels and the local-host
// datagram service).
//
// Layout of the shared memory, a wire format shared with every process that opens the
// ring (little-endian 32-bit fields):
//   0 capacity (written once by the creator)   4 reserved (0)   8 reserved (0)
//   12 read offset   16 write offset   20 used   24 the data area, capacity bytes
// Offsets run from 0 to capacity; an offset equal to capacity means the same as 0
// (a transfer that ends exactly at the end of the data area leaves it there).
// The ring's named mutex is the ring's name followed by "_IPCMutex". The creator is
// the process whose exclusive creation of the shared memory succeeded; it writes the
// header. Every other process maps the object at its real size and uses the capacity
// it finds there, waiting up to SHARED_MEMORY_RING_OPEN_WAIT_MS for the creator to
// write it (objects appear under their name already sized, so only the header can be
// late). A file whose header gives a capacity its size cannot hold is refused at once;
// one whose capacity is still 0 after the wait is refused, and that same file is
// refused at once by later opens of this process. Why the calling thread's latest open
// failed is kept (Get_Last_Shared_Memory_Ring_Failure).
//
// Outside bytes: any process of the user can write the header. Every operation loads
// the header once and checks it before it copies anything (capacity not 0 and within
// the mapping, offsets and used from 0 to capacity); a bad header makes the operation
// return 0 or false, and nothing is ever read or written outside the mapping. The
// unlocked forms also check the header against what this handle last did: the writer
// alone moves the write offset and only it raises used, the reader alone moves the
// read offset and only it lowers used, so a write offset that is not where this
// handle's last write left it (or a used count above what it left) is another process
// writing where it should not, and likewise for the reader. The one exception is an
// empty ring whose offsets meet (one that was reset): the handle takes it as it is.
// The unlocked reader also checks that the read offset plus used meets the write
// offset. The writer stores its offset just after raising used, so a reader can find
// them apart for a moment: it then reads nothing, and only the same mismatch still
// there SHARED_MEMORY_RING_MISMATCH_MS later is an inconsistency. That moment lasts as
// long as the writer is kept off the processor between the two stores, which on a
// loaded machine is well past 100 ms; the wait is set far beyond that.
// The first operation that finds a header inconsistent reports it (a non-fatal
// assert, NETWORK_FACILITY) and marks the handle (Is_Shared_Memory_Ring_Inconsistent);
// later ones fail the same way without a report. A header put right makes the
// operations work again.
//
// Truncation: any process of the user can also cut the ring's file short under the
// mapping. Every operation touches the mapping under a MappedAccessGuard
// (platform/MappedAccessGuard.h), so a fault on a lost page completes on private
// zero-filled memory instead of ending the process; the operation then fails, the
// handle is marked truncated and inconsistent (reported once, like any inconsistency)
// and every later operation fails at once. Check_Shared_Memory_Ring_File finds a cut
// before any page faults, at the cost of one system call; it is for callers whose
// operations are not on a fast path. A truncated handle is only closed: a reset would
// write a header the shortened file cannot back, and the file itself is made anew once
// both sides have let it go.
//
// Forms: the locked forms may be used by any number of writers and readers in any
// processes (the named mutex serialises them; an abandoned mutex counts as had). The
// unlocked forms are for exactly one writer and one reader: each moves only its own
// offset and changes the used field with an atomic compare-and-exchange after copying.
// A ring is used with one kind of form only. Transfers carry no framing.
//
// Failures other than an inconsistent header are 0 or false results and are not
// reported. A SharedMemoryRingStruct is a set
// of handles owned by the caller: not thread-safe, movable, not copyable; destroying
// one that is still open releases its handles (without taking the mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/Handles.h"
#include "platform/Types.h"

inline constexpr uint32_t SHARED_MEMORY_RING_HEADER_SIZE = 24;
// How long an opener waits for the creator to write the header.
inline constexpr uint32_t SHARED_MEMORY_RING_OPEN_WAIT_MS = 1000;
inline constexpr char SHARED_MEMORY_RING_MUTEX_SUFFIX[] = "_IPCMutex";
// How long the unlocked reader lets offsets and used disagree before it reports them.
inline constexpr uint32_t SHARED_MEMORY_RING_MISMATCH_MS = 5000;

// Byte offsets of the header fields.
enum SharedMemoryRingField : uint32_t {
  RING_FIELD_CAPACITY = 0,
  RING_FIELD_RESERVED_1 = 4,
  RING_FIELD_RESERVED_2 = 8,
  RING_FIELD_READ_OFFSET = 12,
  RING_FIELD_WRITE_OFFSET = 16,
  RING_FIELD_USED = 20,
};

// The mutex handle's value while the ring is closed.
inline KWHandle Invalid_Ring_Mutex_Handle() {
  return reinterpret_cast<KWHandle>(~uintptr_t(0));
}

struct SharedMemoryRingStruct {
  KWHandle Mapping = nullptr;
  KWHandle Mutex = Invalid_Ring_Mutex_Handle();
  // The header's address; the ring is open exactly when it is not null.
  uint8_t* View = nullptr;
  // Bytes mapped: the shared memory's real size.
  size_t View_Size = 0;
  // What this handle's last unlocked write (read) left in the header; checked by the
  // next one. Not known before the first.
  bool Knows_Write = false;
  bool Knows_Read = false;
  uint32_t Own_Write_Offset = 0;
  uint32_t Own_Read_Offset = 0;
  uint32_t Used_After_Write = 0;
  uint32_t Used_After_Read = 0;
  // The reader's last mismatch of offsets and used, and since when it has been seen.
  bool Mismatch = false;
  uint32_t Mismatch_Write = 0;
  uint32_t Mismatch_Used = 0;
  std::chrono::steady_clock::time_point Mismatch_Since;
  // An operation found the header inconsistent (reported once); cleared by a reset.
  mutable bool Inconsistent = false;
  // The file was found shorter than the mapping (Inconsistent is set too); only closing
  // clears it.
  mutable bool Truncated = false;

  SharedMemoryRingStruct() = default;
  SharedMemoryRingStruct(SharedMemoryRingStruct&& other) noexcept;
  SharedMemoryRingStruct& operator=(SharedMemoryRingStruct&& other) noexcept;
  SharedMemoryRingStruct(const SharedMemoryRingStruct&) = delete;
  SharedMemoryRingStruct& operator=(const SharedMemoryRingStruct&) = delete;
  ~SharedMemoryRingStruct();
};

// False when the ring is already open, for a null or empty name, a capacity of 0 or
// one whose mapping size would not fit in 32 bits, and on any failure (nothing stays
// open).
bool Open_Shared_Memory_Ring(const char* name, SharedMemoryRingStruct& ring, uint32_t capacity);
// One line for a log: why the calling thread's latest Open_Shared_Memory_Ring failed
// (the file and what is wrong with it); empty after one that succeeded.
KW_string Get_Last_Shared_Memory_Ring_Failure();
// False when not open or when the mutex cannot be taken at once (the ring then stays
// open); otherwise closes everything and returns whether every close succeeded.
bool Close_Shared_Memory_Ring(SharedMemoryRingStruct& ring);
bool Is_Shared_Memory_Ring_Open(const SharedMemoryRingStruct& ring);
// True once an operation on this handle found the header inconsistent.
bool Is_Shared_Memory_Ring_Inconsistent(const SharedMemoryRingStruct& ring);
// True once the ring's file was found cut short under the mapping.
bool Is_Shared_Memory_Ring_Truncated(const SharedMemoryRingStruct& ring);
// Compares the file's size with the mapping (one system call). False when the ring is
// not open, is already truncated, or its file is now shorter than the mapping (the
// handle is then marked truncated, see above).
bool Check_Shared_Memory_Ring_File(SharedMemoryRingStruct& ring);
// Makes the ring empty and consistent again, as its creator left it: capacity from the
// mapping's real size, offsets and used 0 (whatever was unread is dropped). For a side
// that gave up on a ring another process corrupted; the other side's unlocked forms
// take the empty ring as it is. False when not open or truncated.
bool Reset_Shared_Memory_Ring(SharedMemoryRingStruct& ring);

// All or nothing: length when the bytes were written, else 0 (no room, not open, mutex
// not had within the timeout, bad header).
uint32_t Write_Shared_Memory_Ring(SharedMemoryRingStruct& ring, const void* data, uint32_t length,
                                  uint32_t timeout_ms);
// As many bytes as are there, up to maximum; 0 when empty, not open, mutex not had or
// bad header.
uint32_t Read_Shared_Memory_Ring(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum,
                                 uint32_t timeout_ms);
uint32_t Write_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, const void* data,
                                           uint32_t length);
uint32_t Read_Shared_Memory_Ring_Unlocked(SharedMemoryRingStruct& ring, void* buffer,
                                          uint32_t maximum);

// The used field; 0 when not open, the mutex is not had or the header is bad.
uint32_t Get_Shared_Memory_Ring_Used_Locked(SharedMemoryRingStruct& ring, uint32_t timeout_ms);
uint32_t Get_Shared_Memory_Ring_Used(const SharedMemoryRingStruct& ring);
// The capacity field; 0 when not open or the header is bad.
uint32_t Get_Shared_Memory_Ring_Capacity(const SharedMemoryRingStruct& ring);

// Opens destination under new_name with the source's capacity and copies the source's
// header and data into it while holding the source's mutex (taken without waiting).
// False, changing nothing, when the source is not open or its header is bad or the
// destination is already open; false, with the destination closed again, when it
// cannot be opened, the source's mutex is busy, or the destination already existed
// with a smaller capacity (or a bad header).
bool Copy_Shared_Memory_Ring(const char* new_name, SharedMemoryRingStruct& source,
                             SharedMemoryRingStruct& destination);
