// The library allocator: every block of the program, the global operator new and
// delete included, comes from Allocate_Memory and goes back through Free_Memory.
//
// Block layout, counted from the user pointer P (always a multiple of 16):
//   P - 8  tag   BLOCK_TAG_AT_16 (0x0EADBEEF): the underlying block starts at P - 16
//                BLOCK_TAG_AT_8  (0xFEADBEEF): the underlying block starts at P - 8
//                BLOCK_TAG_FREED (0x1EADBEEF): the block has been freed
//   P - 4  size  the requested size rounded up to a multiple of 4
// The underlying allocator (tcmalloc; malloc in the sanitizer builds) is asked for the
// rounded size + 16 bytes.
//
// Contract:
// - Allocation never returns null and never a short block. Running out of memory, a
//   size whose arithmetic overflows or whose rounded value does not fit the header's
//   32-bit size field, a bad block start, and a wrong tag when a block is freed or
//   measured all stop the process at once with a write to address 0, which the crash
//   handling turns into a dump. Test_Allocation asks without stopping.
// - Blocks from Allocate_Memory (and operator new with alignment <= 16) are freed with
//   Free_Memory (or operator delete); never with free(), never twice.
// - Stream_* routines take 16-byte aligned buffers.
//
// Thread safety: every function may run on any thread; the allocator keeps no lock of
// its own. The hooks are process-wide and are meant to be set before use.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

constexpr uint32_t BLOCK_TAG_AT_16 = 0x0EADBEEF;
constexpr uint32_t BLOCK_TAG_AT_8 = 0xFEADBEEF;
constexpr uint32_t BLOCK_TAG_FREED = 0x1EADBEEF;
// Bytes asked of the underlying allocator beyond the rounded size.
constexpr size_t BLOCK_OVERHEAD = 16;
// The largest size whose rounded value fits the header's 32-bit size field.
constexpr size_t MAX_ALLOCATION_SIZE = 0xFFFFFFFCu;
// Reallocate_Memory_Ex flag: never move the block.
constexpr uint32_t REALLOCATE_IN_PLACE = 0x10;

// The eight bytes directly before every user pointer.
struct BlockHeader {
  uint32_t Tag;
  uint32_t Size;
};
static_assert(sizeof(BlockHeader) == 8);

// A heap a thread can own. No thread of this system gets a private heap, so every
// handle in use is null: the process heap, or no heap.
struct KWHeap;
using HeapHandle = KWHeap*;

using AllocationHook = void (*)(size_t block_size, void* p);
using FreeHook = void (*)(void* p);
using FreeSizeHook = void (*)(void* block, size_t size);

// A 16-byte aligned block of at least `size` bytes (size 0 gives a distinct block).
__attribute__((returns_nonnull, assume_aligned(16))) void* Allocate_Memory(size_t size);
// Null is ignored.
void Free_Memory(void* p);
// The stored (rounded) size; 0 for null.
size_t Get_Allocation_Size(const void* p);
// count x size bytes, zero-filled.
__attribute__((returns_nonnull, assume_aligned(16))) void* Allocate_Zeroed_Memory(size_t count,
                                                                                  size_t size);
// A copy of text from Allocate_Memory; null for null.
char* Duplicate_String(const char* text);

// Null p allocates (whatever the flags). Size 0 frees p and returns null. With
// REALLOCATE_IN_PLACE a live block is never moved or resized: the result is null and
// the block is left as it was. Otherwise the same rounded size returns p, and any
// other size moves the contents (up to the smaller size) into a new block.
void* Reallocate_Memory_Ex(void* p, size_t size, uint32_t flags);
void* Reallocate_Memory(void* p, size_t size);
void* Reallocate_In_Place(void* p, size_t size);

// Asks the underlying allocator for `size` bytes and gives them back: true when that
// failed, or when size is beyond MAX_ALLOCATION_SIZE (Allocate_Memory would stop).
bool Test_Allocation(size_t size);

// Hooks, null at start. The allocation hook sees (rounded size + 16, P) after every
// allocation; the free hooks see (P) after the tag was set to freed, then
// (P - 16, stored size), before the block is released.
void Set_Allocation_Hook(AllocationHook hook);
void Set_Free_Hook(FreeHook hook);
void Set_Free_Size_Hook(FreeSizeHook hook);
void Call_Allocation_Hook(size_t block_size, void* p);
void Call_Free_Hooks(void* p);

// Stamps the header into a block the caller obtained itself (at least rounded size +
// 16 bytes, 8-byte aligned) and returns P. Null or a misaligned block stops the process.
void* Write_Block_Header(void* block, size_t size);
// Validates P's tag (a wrong one stops the process), marks it freed and stores the
// underlying block start; the caller frees that block itself. Returns the process
// heap's handle (null here).
HeapHandle Release_Block_Header(void* p, void** block_start);

// The underlying allocator without header, for callbacks that carry a context.
// Raw_Allocate passes a failure through as null; Raw_Free always returns 1.
void* Raw_Allocate(void* context, size_t size);
int Raw_Free(void* context, void* block);

// The process-wide index of the per-thread heap slot: -1 (no slot) until set.
int32_t Get_Thread_Heap_TLS_Index();
void Set_Thread_Heap_TLS_Index(int32_t index);
// Stores heap (the process heap when null) in the calling thread's slot and returns
// the previous value; null, storing nothing, while there is no slot.
HeapHandle Set_Thread_Heap(HeapHandle heap);
// Committed and uncommitted bytes of a private heap (null: the calling thread's).
// Outputs start at 0. False for no heap and for the process heap, which is every heap
// of this system.
bool Get_Thread_Heap_Usage(size_t& committed_bytes, size_t& uncommitted_bytes, HeapHandle heap);

// Copies length bytes (a multiple of 4) between 16-byte aligned buffers with
// non-temporal stores: whole 128-byte passes, then 32-bit words.
void Stream_Copy_Aligned(void* destination, const void* source, size_t length);
// Stores the pattern into every whole 16 bytes of length; a tail below 16 bytes is
// not written.
void Stream_Fill_Aligned(void* destination, __m128i pattern, size_t length);
// Fill with value in all four lanes, or in the lowest lane of each 16 bytes with the
// other lanes 0. length must be a multiple of 16 (fatal assert).
void Stream_Fill_Aligned_32(void* destination, uint32_t value, size_t length);
void Stream_Fill_Aligned_Low_32(void* destination, uint32_t value, size_t length);
