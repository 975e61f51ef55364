// The library allocator.
//
// Every block carries an 8-byte header {tag, rounded size} directly before the
// 16-byte aligned user pointer P. The underlying allocator returns 8-aligned blocks,
// so P lies either 16 bytes (block 16-aligned) or 8 bytes (block 8 past a multiple
// of 16) behind the block start; the tag says which, so Free_Memory finds the start
// again without a search and without a size argument. A freed header is re-tagged,
// so a second free, or a pointer that never came from here, meets a wrong tag and
// stops the process before the underlying allocator can corrupt itself.
//
// The global operator new and delete, with all their standard variants, live in this
// translation unit: the build forces this archive member in (--undefined=_Znwm), so
// these definitions are the ones every library of the process resolves to.
//
// In the sanitizer builds the same header logic runs over malloc/free, so AddressSanitizer
// sees every overrun past the block and every use after free.
//
// Two Windows details have no counterpart here:
// - The first allocation asked the OS to terminate the process on heap corruption
//   (HeapSetInformation). Linux has no such switch for tcmalloc or glibc; the tag
//   checks below are the stop, so there is no first-call flag either.
// - The fatal stop recorded the process heap for the crash report; there is no OS
//   heap object to record, so the stop only writes to address 0.
#include "KWCore/MemoryAllocator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "KWCore/Assert.h"

#if !defined(KW_SYSTEM_ALLOCATOR)
#include <gperftools/tcmalloc.h>
// Called through the GOT, not the PLT: one jump less on every allocation.
extern "C" void* tc_malloc(size_t size) noexcept __attribute__((noplt));
extern "C" void tc_free(void* ptr) noexcept __attribute__((noplt));
#endif

namespace {

// Read on every allocation by every thread: a cache line of their own, so no
// neighbouring variable that is written often shares it.
struct alignas(64) AllocatorHooks {
  std::atomic<AllocationHook> Allocation{nullptr};
  std::atomic<FreeHook> Free{nullptr};
  std::atomic<FreeSizeHook> Free_Size{nullptr};
};
AllocatorHooks g_hooks;

std::atomic<int32_t> g_thread_heap_tls_index{-1};

// One thread's value of the heap slot; a value stored under another slot index
// reads as empty, as a fresh OS slot would.
struct ThreadHeapSlot {
  int32_t Index = -1;
  HeapHandle Heap = nullptr;
};
thread_local ThreadHeapSlot t_thread_heap_slot;

// The process heap's handle. There is no OS heap object behind it.
constexpr HeapHandle PROCESS_HEAP = nullptr;

// Read through a volatile so the compiler cannot see that the stop writes to null.
int* volatile g_stop_address = nullptr;

// The allocator's fatal stop: a one-line note on stderr, then an access violation for
// the crash handling to dump. Nothing here allocates.
[[noreturn]] __attribute__((noinline, cold, no_sanitize("undefined"))) void Stop_Process(
    const char* reason, const void* p, uint64_t value) {
  char text[160];
  int length = std::snprintf(text, sizeof text, "Allocator stop: %s (pointer %p, value 0x%llX)\n",
                             reason, p, static_cast<unsigned long long>(value));
  if (length > 0) {
    // wait: row Stop_Process
    ssize_t written = write(STDERR_FILENO, text, std::min(size_t(length), sizeof text - 1));
    (void)written;
  }
  *g_stop_address = 0;
  std::abort();  // only reached when address 0 is mapped
}

#if defined(KW_SYSTEM_ALLOCATOR)
void* Underlying_Allocate(size_t size) { return std::malloc(size); }
void Underlying_Free(void* block) { std::free(block); }
void* Underlying_Allocate_Over_Aligned(size_t alignment, size_t size) {
  // aligned_alloc wants a size that is a non-zero multiple of the alignment.
  size_t wanted = std::max<size_t>(size, 1);
  if (wanted > SIZE_MAX - (alignment - 1)) Stop_Process("aligned size overflows", nullptr, size);
  wanted = (wanted + alignment - 1) & ~(alignment - 1);
  return std::aligned_alloc(alignment, wanted);
}
#else
void* Underlying_Allocate(size_t size) { return tc_malloc(size); }
void Underlying_Free(void* block) { tc_free(block); }
void* Underlying_Allocate_Over_Aligned(size_t alignment, size_t size) {
  return tc_memalign(alignment, std::max<size_t>(size, 1));
}
#endif

// The requested size rounded up to a multiple of 4, or a stop when that does not fit
// the header's 32-bit size field (which also keeps rounded + 16 from overflowing).
inline uint32_t Round_Size(size_t size) {
  if (size > MAX_ALLOCATION_SIZE) [[unlikely]]
    Stop_Process("allocation size does not fit the block header", nullptr, size);
  return uint32_t((size + 3) & ~size_t(3));
}

inline BlockHeader* Header_Of(const void* p) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(p)) -
                                        sizeof(BlockHeader));
}

// Tag and size in one store.
inline void Write_Header(void* p, uint32_t tag, uint32_t rounded) {
  const BlockHeader header{tag, rounded};
  std::memcpy(Header_Of(p), &header, sizeof header);
}

// The underlying block start of a live P, by its tag; any other tag stops.
inline void* Block_Start(void* p) {
  uint32_t tag = Header_Of(p)->Tag;
  if (tag == BLOCK_TAG_AT_16) [[likely]]
    return static_cast<char*>(p) - 16;
  if (tag == BLOCK_TAG_AT_8) return static_cast<char*>(p) - 8;
  Stop_Process("wrong block tag", p, tag);
}

inline void* Stamp_Header(void* block, uint32_t rounded) {
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  if (start == 0) Stop_Process("null block", nullptr, rounded);
  if (start % 8 != 0) Stop_Process("misaligned block", nullptr, start);
  bool at_16 = start % 16 == 0;
  char* p = static_cast<char*>(block) + (at_16 ? 16 : 8);
  Write_Header(p, at_16 ? BLOCK_TAG_AT_16 : BLOCK_TAG_AT_8, rounded);
  return p;
}

// Out of line, reading the size back from the header and returning P, so the
// allocation path keeps nothing alive across the hook call.
__attribute__((noinline, cold)) void* Notify_Allocation(void* p) noexcept {
  Call_Allocation_Hook(Header_Of(p)->Size + BLOCK_OVERHEAD, p);
  return p;
}

// Every block start but a 16-aligned one (which the underlying allocator gives for
// every size the allocator asks for): 8 past a multiple of 16, null or misaligned.
__attribute__((noinline, cold)) void* Stamp_Other_Block(void* block, uint64_t header) noexcept {
  const uint32_t rounded = uint32_t(header >> 32);
  if (block == nullptr) Stop_Process("out of memory", nullptr, rounded);
  void* p = Stamp_Header(block, rounded);
  if (g_hooks.Allocation.load(std::memory_order_acquire) != nullptr) return Notify_Allocation(p);
  return p;
}

// The rest of Free_Memory for a block at 16 whose tag is already marked freed, with a
// free hook set.
__attribute__((noinline, cold)) void Free_Hooked_Block(void* p) noexcept {
  Call_Free_Hooks(p);
  Underlying_Free(static_cast<char*>(p) - 16);
}

// The rest of Free_Memory for a tag other than BLOCK_TAG_AT_16.
__attribute__((noinline, cold)) void Free_Other_Block(void* p) noexcept {
  void* block = Block_Start(p);
  Header_Of(p)->Tag = BLOCK_TAG_FREED;
  Call_Free_Hooks(p);
  Underlying_Free(block);
}

// The two hot paths do the least the header needs: one size check, one header store,
// and one hook test on the way in; one tag test, one tag store and the hook tests on
// the way out. Every other case leaves through a cold function. They are inlined into
// the entry points and the global operators alike.
__attribute__((always_inline)) inline void* Allocate_Block(size_t size) noexcept {
  const uint32_t rounded = Round_Size(size);
  // The whole header, made before the call so that only it lives across the call.
  const uint64_t header = uint64_t(rounded) << 32 | BLOCK_TAG_AT_16;
  void* block = Underlying_Allocate(size_t(rounded) + BLOCK_OVERHEAD);
  if ((reinterpret_cast<uintptr_t>(block) % 16 != 0) | (block == nullptr)) [[unlikely]]
    return Stamp_Other_Block(block, header);
  void* p = static_cast<char*>(block) + 16;
  static_assert(sizeof header == sizeof(BlockHeader));
  std::memcpy(Header_Of(p), &header, sizeof header);  // little-endian: tag, then size
  if (g_hooks.Allocation.load(std::memory_order_acquire) != nullptr) [[unlikely]]
    return Notify_Allocation(p);
  return p;
}

__attribute__((always_inline)) inline void Free_Block(void* p) noexcept {
  if (p == nullptr) return;
  BlockHeader* header = Header_Of(p);
  if (header->Tag != BLOCK_TAG_AT_16) [[unlikely]]
    return Free_Other_Block(p);
  header->Tag = BLOCK_TAG_FREED;
  // Test the hooks here so the common case makes no call.
  if (g_hooks.Free.load(std::memory_order_acquire) != nullptr ||
      g_hooks.Free_Size.load(std::memory_order_acquire) != nullptr) [[unlikely]]
    return Free_Hooked_Block(p);
  // Unsized: the underlying allocator finds the size itself, so its work does not wait
  // for the header load, which usually misses the cache.
  Underlying_Free(static_cast<char*>(p) - 16);
}

}  // namespace

void* Allocate_Memory(size_t size) { return Allocate_Block(size); }

void Free_Memory(void* p) { Free_Block(p); }

size_t Get_Allocation_Size(const void* p) {
  if (p == nullptr) return 0;
  Block_Start(const_cast<void*>(p));
  return Header_Of(p)->Size;
}

void* Allocate_Zeroed_Memory(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) [[unlikely]]
    Stop_Process("zeroed allocation size overflows", nullptr, count);
  void* p = Allocate_Memory(total);
  std::memset(p, 0, Header_Of(p)->Size);
  return p;
}

char* Duplicate_String(const char* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = std::strlen(text) + 1;
  char* copy = static_cast<char*>(Allocate_Memory(bytes));
  std::memcpy(copy, text, bytes);
  return copy;
}

void* Reallocate_Memory_Ex(void* p, size_t size, uint32_t flags) {
  if (p == nullptr) return Allocate_Memory(size);
  if (size == 0) {
    Free_Memory(p);
    return nullptr;
  }
  // Blocks are never grown or shrunk in place.
  if (flags & REALLOCATE_IN_PLACE) return nullptr;
  uint32_t rounded = Round_Size(size);
  size_t stored = Get_Allocation_Size(p);
  if (rounded == stored) return p;
  void* fresh = Allocate_Memory(rounded);
  size_t keep = std::min<size_t>(stored, rounded);
  if (keep > 128)
    Stream_Copy_Aligned(fresh, p, keep);
  else
    std::memcpy(fresh, p, keep);
  Free_Memory(p);
  return fresh;
}

void* Reallocate_Memory(void* p, size_t size) { return Reallocate_Memory_Ex(p, size, 0); }

void* Reallocate_In_Place(void* p, size_t size) {
  return Reallocate_Memory_Ex(p, size, REALLOCATE_IN_PLACE);
}

bool Test_Allocation(size_t size) {
  if (size > MAX_ALLOCATION_SIZE) return true;
  void* block = Underlying_Allocate(size);
  if (block == nullptr) return true;
  Underlying_Free(block);
  return false;
}

void Set_Allocation_Hook(AllocationHook hook) {
  g_hooks.Allocation.store(hook, std::memory_order_release);
}
void Set_Free_Hook(FreeHook hook) { g_hooks.Free.store(hook, std::memory_order_release); }
void Set_Free_Size_Hook(FreeSizeHook hook) {
  g_hooks.Free_Size.store(hook, std::memory_order_release);
}

void Call_Allocation_Hook(size_t block_size, void* p) {
  AllocationHook hook = g_hooks.Allocation.load(std::memory_order_acquire);
  if (hook != nullptr) hook(block_size, p);
}

void Call_Free_Hooks(void* p) {
  FreeHook free_hook = g_hooks.Free.load(std::memory_order_acquire);
  if (free_hook != nullptr) free_hook(p);
  FreeSizeHook size_hook = g_hooks.Free_Size.load(std::memory_order_acquire);
  // P - 16 for both tag kinds.
  if (size_hook != nullptr) size_hook(static_cast<char*>(p) - 16, Header_Of(p)->Size);
}

void* Write_Block_Header(void* block, size_t size) { return Stamp_Header(block, Round_Size(size)); }

HeapHandle Release_Block_Header(void* p, void** block_start) {
  if (p == nullptr) Stop_Process("null block released", p, 0);
  void* block = Block_Start(p);
  Header_Of(p)->Tag = BLOCK_TAG_FREED;
  if (block_start != nullptr) *block_start = block;
  return PROCESS_HEAP;
}

void* Raw_Allocate(void*, size_t size) { return Underlying_Allocate(size); }

int Raw_Free(void*, void* block) {
  Underlying_Free(block);
  return 1;
}

int32_t Get_Thread_Heap_TLS_Index() {
  return g_thread_heap_tls_index.load(std::memory_order_acquire);
}

void Set_Thread_Heap_TLS_Index(int32_t index) {
  g_thread_heap_tls_index.store(index, std::memory_order_release);
}

HeapHandle Set_Thread_Heap(HeapHandle heap) {
  int32_t index = Get_Thread_Heap_TLS_Index();
  if (index == -1) return nullptr;
  ThreadHeapSlot& slot = t_thread_heap_slot;
  HeapHandle previous = slot.Index == index ? slot.Heap : nullptr;
  slot.Index = index;
  slot.Heap = heap != nullptr ? heap : PROCESS_HEAP;
  return previous;
}

bool Get_Thread_Heap_Usage(size_t& committed_bytes, size_t& uncommitted_bytes, HeapHandle) {
  committed_bytes = 0;
  uncommitted_bytes = 0;
  // No thread of this system gets a private heap: a null handle (the caller's slot) and
  // the process heap both leave nothing to walk, and any other handle names no heap of
  // this process.
  return false;
}

void Stream_Copy_Aligned(void* destination, const void* source, size_t length) {
  auto* dst = static_cast<__m128i*>(destination);
  auto* src = static_cast<const __m128i*>(source);
  for (size_t pass = length / 128; pass != 0; --pass) {
    _mm_prefetch(reinterpret_cast<const char*>(src) + 128, _MM_HINT_NTA);
    _mm_prefetch(reinterpret_cast<const char*>(src) + 192, _MM_HINT_NTA);
    __m128i r0 = _mm_load_si128(src + 0);
    __m128i r1 = _mm_load_si128(src + 1);
    __m128i r2 = _mm_load_si128(src + 2);
    __m128i r3 = _mm_load_si128(src + 3);
    __m128i r4 = _mm_load_si128(src + 4);
    __m128i r5 = _mm_load_si128(src + 5);
    __m128i r6 = _mm_load_si128(src + 6);
    __m128i r7 = _mm_load_si128(src + 7);
    _mm_stream_si128(dst + 0, r0);
    _mm_stream_si128(dst + 1, r1);
    _mm_stream_si128(dst + 2, r2);
    _mm_stream_si128(dst + 3, r3);
    _mm_stream_si128(dst + 4, r4);
    _mm_stream_si128(dst + 5, r5);
    _mm_stream_si128(dst + 6, r6);
    _mm_stream_si128(dst + 7, r7);
    src += 8;
    dst += 8;
  }
  // Whole 32-bit words of the rest; a final length % 4 bytes is not part of the contract.
  std::memcpy(dst, src, (length % 128) & ~size_t(3));
  _mm_sfence();
}

void Stream_Fill_Aligned(void* destination, __m128i pattern, size_t length) {
  auto* dst = static_cast<__m128i*>(destination);
  size_t stores = length / 16;
  for (size_t pass = stores / 8; pass != 0; --pass) {
    _mm_stream_si128(dst + 0, pattern);
    _mm_stream_si128(dst + 1, pattern);
    _mm_stream_si128(dst + 2, pattern);
    _mm_stream_si128(dst + 3, pattern);
    _mm_stream_si128(dst + 4, pattern);
    _mm_stream_si128(dst + 5, pattern);
    _mm_stream_si128(dst + 6, pattern);
    _mm_stream_si128(dst + 7, pattern);
    dst += 8;
  }
  for (size_t rest = stores % 8; rest != 0; --rest) _mm_stream_si128(dst++, pattern);
  _mm_sfence();
}

void Stream_Fill_Aligned_32(void* destination, uint32_t value, size_t length) {
  if (length % 16 != 0) {
    KW_FATAL_ASSERT_TEXT(false, "(length & 15) == 0");
    return;
  }
  Stream_Fill_Aligned(destination, _mm_set1_epi32(int32_t(value)), length);
}

void Stream_Fill_Aligned_Low_32(void* destination, uint32_t value, size_t length) {
  if (length % 16 != 0) {
    KW_FATAL_ASSERT_TEXT(false, "(length & 15) == 0");
    return;
  }
  Stream_Fill_Aligned(destination, _mm_setr_epi32(int32_t(value), 0, 0, 0), length);
}

// ---------------------------------------------------------------------------------
// Global allocation operators. Alignments up to 16 are what every block has anyway,
// so they take the tagged path. Larger alignments cannot keep the header directly
// before P at a fixed offset from the block start: they come from the underlying
// aligned allocator without header. The standard pairs an aligned new with the
// aligned delete of the same alignment, so such a block is never seen by Free_Memory.
// Nothing here returns null or throws: a failed allocation stops the process, the
// nothrow forms included.

namespace {

void* Allocate_Aligned(size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  if (align <= 16) return Allocate_Memory(size);
  if ((align & (align - 1)) != 0) Stop_Process("alignment is not a power of two", nullptr, align);
  void* p = Underlying_Allocate_Over_Aligned(align, size);
  if (p == nullptr) [[unlikely]]
    Stop_Process("out of memory (aligned)", nullptr, size);
  return p;
}

void Free_Aligned(void* p, std::align_val_t alignment) {
  if (static_cast<size_t>(alignment) <= 16) {
    Free_Memory(p);
    return;
  }
  Underlying_Free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate_Block(size); }
void* operator new[](size_t size) { return Allocate_Block(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate_Block(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate_Block(size); }
void* operator new(size_t size, std::align_val_t alignment) {
  return Allocate_Aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return Allocate_Aligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate_Aligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate_Aligned(size, alignment);
}

void operator delete(void* p) noexcept { Free_Block(p); }
void operator delete[](void* p) noexcept { Free_Block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free_Memory(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free_Memory(p); }
void operator delete(void* p, size_t) noexcept { Free_Block(p); }
void operator delete[](void* p, size_t) noexcept { Free_Block(p); }
void operator delete(void* p, std::align_val_t alignment) noexcept { Free_Aligned(p, alignment); }
void operator delete[](void* p, std::align_val_t alignment) noexcept { Free_Aligned(p, alignment); }
void operator delete(void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  Free_Aligned(p, alignment);
}
void operator delete[](void* p, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  Free_Aligned(p, alignment);
}
void operator delete(void* p, size_t, std::align_val_t alignment) noexcept {
  Free_Aligned(p, alignment);
}
void operator delete[](void* p, size_t, std::align_val_t alignment) noexcept {
  Free_Aligned(p, alignment);
}
