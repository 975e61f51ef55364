/*
 * Exercises the allocator through its public functions and checks the results from outside: by
 * reading the eight header bytes before a pointer, by asking the underlying allocator about the
 * block start, and by recording hook calls. Each expected process stop runs as a death test in a
 * child process, so the remaining tests keep a working process. Hooks and the thread heap index
 * are process-wide, so a test that sets them also clears them again. The stream routines are
 * compared with plainly computed buffers that end in guard bytes, which show any write past the
 * promised length.
 */
#include "KWCore/MemoryAllocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "testing/AssertRecorder.h"

#if defined(KW_SYSTEM_ALLOCATOR)
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#else
#include <gperftools/tcmalloc.h>
#endif
#if defined(KW_SANITIZE)
// AddressSanitizer usually reports first (use after free, wild SEGV): only death counts.
#define STOP_TEXT(text) ""
#else
// EXPECT_DEATH searches the child's stderr for this as a regular expression, so a fragment of the
// stop message is enough and patterns such as .* work.
#define STOP_TEXT(text) text
#endif

namespace {

// Hides where a pointer came from, so the compiler neither elides a new/delete pair
// nor reasons about bytes before the object.
template <class T>
T* Escape(T* p) {
  // Emits no instruction, but tells the compiler that p may have been changed, so it has to treat
  // the result as a pointer of unknown origin.
  asm volatile("" : "+r"(p));
  return p;
}

// Returns a copy made with memcpy, so a later tag change needs a new call. The eight bytes before
// p must still be readable: call it before the underlying block is given back.
BlockHeader Header_Of(const void* p) {
  BlockHeader header;
  std::memcpy(&header, static_cast<const char*>(Escape(p)) - sizeof(BlockHeader), sizeof header);
  return header;
}

bool Is_Aligned(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// The real start of the underlying block for P's tag, checked against the underlying
// allocator; then the block is given back without the library's free path.
void Expect_Block_Start_Matches_Tag(void* p, size_t rounded) {
  // Read before the release below, which overwrites it with BLOCK_TAG_FREED; the expected offset
  // depends on the old value.
  uint32_t tag = Header_Of(p).Tag;
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(tag == BLOCK_TAG_AT_16 || tag == BLOCK_TAG_AT_8) << std::hex << tag;
  void* start = nullptr;
  EXPECT_EQ(Release_Block_Header(p, &start), nullptr);
  EXPECT_EQ(Header_Of(p).Tag, BLOCK_TAG_FREED);
  // For P at 0x20, BLOCK_TAG_AT_16 means a start at 0x10 and BLOCK_TAG_AT_8 a start at 0x18, which
  // is 8 past a multiple of 16.
  size_t offset = tag == BLOCK_TAG_AT_16 ? 16 : 8;
  EXPECT_EQ(static_cast<char*>(start), static_cast<char*>(p) - offset);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(start) % 16, tag == BLOCK_TAG_AT_16 ? 0u : 8u);
#if defined(KW_SYSTEM_ALLOCATOR)
  // Ownership holds only for the exact start of a chunk.
  ASSERT_TRUE(__sanitizer_get_ownership(start));
  // The sanitizer reports exactly the bytes requested, so equality can be asked here.
  EXPECT_EQ(__sanitizer_get_allocated_size(start), rounded + BLOCK_OVERHEAD);
#else
  // tcmalloc rounds requests up to its size classes, so only a lower bound holds.
  EXPECT_GE(tc_malloc_size(start), rounded + BLOCK_OVERHEAD);
#endif
  // Free_Memory would stop here, because the tag already says freed.
  EXPECT_EQ(Raw_Free(nullptr, start), 1);
}

// Hook records: the hooks are plain function pointers and run inside the allocator,
// so they write into a fixed array and never allocate.
struct HookEvent {
  int Kind;  // 0 allocation, 1 first free, 2 second free
  // P for kinds 0 and 1, but P - 16 for kind 2.
  void* Pointer;
  // Rounded size + 16 for kind 0, always 0 for kind 1, the stored size alone for kind 2.
  size_t Size;
  // The header's tag at the moment of the call; 0 for kind 2, whose hook receives P - 16 instead
  // of P.
  uint32_t TagSeen;
};
constexpr size_t MAX_EVENTS = 4096;
HookEvent g_events[MAX_EVENTS];
// Also counts events that no longer fit the array, so it can exceed MAX_EVENTS; readers must clamp
// it.
std::atomic<size_t> g_event_count{0};

// fetch_add hands each caller an index of its own, so hooks running on several threads write
// different elements without a lock. Events past the end are dropped.
void Record(const HookEvent& event) {
  size_t at = g_event_count.fetch_add(1);
  if (at < MAX_EVENTS) g_events[at] = event;
}
void Record_Allocation(size_t block_size, void* p) { Record({0, p, block_size, Header_Of(p).Tag}); }
void Record_Free(void* p) { Record({1, p, 0, Header_Of(p).Tag}); }
void Record_Free_Size(void* block, size_t size) { Record({2, block, size, 0}); }

// Installs all three hooks for one scope. Only events for pointers a test names are
// looked at, so allocations of the test framework don't matter.
class HookScope {
 public:
  HookScope() {
    // Reset before the hooks go in, so events of an earlier scope are not counted.
    g_event_count = 0;
    Set_Allocation_Hook(Record_Allocation);
    Set_Free_Hook(Record_Free);
    Set_Free_Size_Hook(Record_Free_Size);
  }
  // Clears the hooks even when a failed ASSERT leaves the test early; a second Stop only stores
  // null again.
  ~HookScope() { Stop(); }
  // Call this before For. The vectors For builds allocate through operator new, and one of them
  // could reuse the address of a freed block under test and add events for it.
  void Stop() {
    Set_Allocation_Hook(nullptr);
    Set_Free_Hook(nullptr);
    Set_Free_Size_Hook(nullptr);
  }
  std::vector<HookEvent> For(const void* p) const {
    size_t count = std::min(g_event_count.load(), MAX_EVENTS);
    std::vector<HookEvent> out;
    for (size_t i = 0; i < count; ++i) {
      const HookEvent& e = g_events[i];
      // Kind 2 recorded P - 16, so 16 is added back before the comparison with P: 0x1000 matches a
      // P of 0x1010.
      const void* user = e.Kind == 2 ? static_cast<const char*>(e.Pointer) + 16 : e.Pointer;
      if (user == p) out.push_back(e);
    }
    return out;
  }
};

TEST(MemoryAllocator, SizesAreRoundedAndEveryBlockIsTagged) {
  struct Case {
    size_t Requested;
    size_t Stored;
  };
  // Stored is (Requested + 3) with the two low bits cleared: 13 gives 16, 4097 gives 4100, and 0
  // stays 0 although it still gets a block with a header.
  const Case cases[] = {{0, 0},     {1, 4},       {2, 4},         {3, 4},
                        {4, 4},     {5, 8},       {13, 16},       {16, 16},
                        {200, 200}, {4097, 4100}, {65535, 65536}, {1 << 20, 1 << 20}};
  // All blocks stay live until the loop at the end, so the address comparison for sizes 0 and 1 is
  // between two live blocks.
  std::vector<void*> blocks;
  for (const Case& c : cases) {
    void* p = Allocate_Memory(c.Requested);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Is_Aligned(p, 16)) << c.Requested;
    EXPECT_EQ(Header_Of(p).Size, c.Stored) << c.Requested;
    EXPECT_EQ(Get_Allocation_Size(p), c.Stored) << c.Requested;
    std::memset(p, 0x5A, c.Stored);  // the whole rounded size is usable
    blocks.push_back(p);
  }
  EXPECT_NE(blocks[0], blocks[1]) << "sizes 0 and 1 share a block";
  for (size_t i = 0; i < blocks.size(); ++i)
    Expect_Block_Start_Matches_Tag(blocks[i], cases[i].Stored);
  EXPECT_EQ(Get_Allocation_Size(nullptr), 0u);
}

TEST(MemoryAllocator, WriteBlockHeaderPlacesHeaderByBlockAlignment) {
  alignas(16) unsigned char buffer[64];
  struct Case {
    size_t Offset;
    uint32_t Tag;
  };
  for (Case c : {Case{0, BLOCK_TAG_AT_16}, Case{8, BLOCK_TAG_AT_8}, Case{16, BLOCK_TAG_AT_16}}) {
    std::memset(buffer, 0, sizeof buffer);
    void* block = buffer + c.Offset;
    // Size 13 is stored as 16 and the block needs 16 + 16 bytes, so even the case at offset 16
    // ends at byte 48 of the 64.
    void* p = Write_Block_Header(block, 13);
    // P is the next multiple of 16 after the block start: offsets 0 and 8 both give 16, offset 16
    // gives 32.
    EXPECT_EQ(static_cast<unsigned char*>(p), buffer + (c.Offset + 16) / 16 * 16);
    EXPECT_EQ(Header_Of(p).Tag, c.Tag);
    EXPECT_EQ(Header_Of(p).Size, 16u);
    // The header is the little-endian pair right before P.
    const unsigned char* raw = static_cast<unsigned char*>(p) - 8;
    EXPECT_EQ(raw[0], c.Tag & 0xFF);
    EXPECT_EQ(raw[3], c.Tag >> 24);
    EXPECT_EQ(raw[4], 16);
    void* start = nullptr;
    EXPECT_EQ(Release_Block_Header(p, &start), nullptr);
    EXPECT_EQ(start, block);
    EXPECT_EQ(Header_Of(p).Tag, BLOCK_TAG_FREED);
  }
}

TEST(MemoryAllocatorDeathTest, BadBlockStartStops) {
  alignas(16) static unsigned char buffer[64];
  // A start 4 past a multiple of 16 fails the multiple-of-8 check before any header is written.
  // Null has its own check ahead of it, since address 0 would pass as aligned.
  EXPECT_DEATH(Write_Block_Header(buffer + 4, 8), STOP_TEXT("misaligned block"));
  EXPECT_DEATH(Write_Block_Header(nullptr, 8), STOP_TEXT("null block"));
}

TEST(MemoryAllocator, HooksSeeAllocationAndBothFreeSteps) {
  HookScope hooks;
  void* p = Allocate_Memory(13);
  Free_Memory(p);
  hooks.Stop();
  std::vector<HookEvent> events = hooks.For(p);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Kind, 0);
  // The request of 13 is rounded to 16 and reported with the overhead, so the hook sees 32; the
  // free-size hook below sees 16.
  EXPECT_EQ(events[0].Size, 16u + BLOCK_OVERHEAD);
  EXPECT_EQ(events[1].Kind, 1);
  // Free_Memory marks the header before it calls the hooks, so a free hook cannot learn from the
  // tag where the block started.
  EXPECT_EQ(events[1].TagSeen, BLOCK_TAG_FREED);
  EXPECT_EQ(events[2].Kind, 2);
  EXPECT_EQ(events[2].Pointer, static_cast<char*>(p) - 16);
  EXPECT_EQ(events[2].Size, 16u);
}

TEST(MemoryAllocator, CallFunctionsRunHooksOnlyWhenSet) {
  alignas(16) unsigned char buffer[48];
  // The block starts 8 past a multiple of 16, so P is buffer + 16. It needs 20 + 16 = 36 bytes and
  // ends at byte 44 of 48.
  void* p = Write_Block_Header(buffer + 8, 20);
  Call_Allocation_Hook(36, p);  // no hooks: nothing happens
  Call_Free_Hooks(p);
  HookScope hooks;
  Call_Allocation_Hook(36, p);
  Call_Free_Hooks(p);
  hooks.Stop();
  std::vector<HookEvent> events = hooks.For(p);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Size, 36u);
  // Call_Free_Hooks leaves the tag alone; marking it freed is its caller's job, and nobody did so
  // here.
  EXPECT_EQ(events[1].TagSeen, BLOCK_TAG_AT_8);
  // This lies 8 bytes before the real block start at buffer + 8.
  EXPECT_EQ(events[2].Pointer, static_cast<void*>(buffer));  // P - 16 for both tag kinds
  EXPECT_EQ(events[2].Size, 20u);
}

TEST(MemoryAllocator, FreeOfNullDoesNothing) {
  HookScope hooks;
  Free_Memory(nullptr);
  hooks.Stop();
  EXPECT_TRUE(hooks.For(nullptr).empty());
}

TEST(MemoryAllocatorDeathTest, WrongTagStops) {
  // The stop message prints the tag it found. The first free left BLOCK_TAG_FREED there, and the
  // expression looks for that value.
  EXPECT_DEATH(
      {
        void* p = Allocate_Memory(32);
        Free_Memory(p);
        Free_Memory(p);
      },
      STOP_TEXT("wrong block tag.*0x1EADBEEF"));
  // Static storage is zeroed, so the tag read at foreign + 8 is 0, which matches neither live tag.
  // Passing foreign + 16 keeps the header read inside the array.
  alignas(16) static unsigned char foreign[32];  // never came from the allocator
  EXPECT_DEATH(Free_Memory(foreign + 16), STOP_TEXT("wrong block tag"));
  EXPECT_DEATH(Get_Allocation_Size(foreign + 16), STOP_TEXT("wrong block tag"));
  EXPECT_DEATH(Release_Block_Header(foreign + 16, nullptr), STOP_TEXT("wrong block tag"));
  // The tag is checked while the old size is measured, before a new block is requested.
  EXPECT_DEATH(Reallocate_Memory(foreign + 16, 64), STOP_TEXT("wrong block tag"));
}

TEST(MemoryAllocatorDeathTest, OversizedRequestsStopInsteadOfShortBlocks) {
  const char* text = STOP_TEXT("size does not fit the block header");
  EXPECT_DEATH(Allocate_Memory(SIZE_MAX), text);
  EXPECT_DEATH(Allocate_Memory(SIZE_MAX - 15), text);  // + 3 + 16 wraps
  // 0xFFFFFFFD would round up to 0x100000000, one past what 32 bits hold.
  EXPECT_DEATH(Allocate_Memory(MAX_ALLOCATION_SIZE + 1), text);
  // The product 0x100010000 fits size_t, so the multiplication check passes and the header size
  // check stops it.
  EXPECT_DEATH(Allocate_Zeroed_Memory(0x10000, 0x10001), text);  // product > 32 bits
  // 2^63 times 2 wraps to 0 in 64 bits; without the multiplication check this would become a
  // request for an empty block.
  EXPECT_DEATH(Allocate_Zeroed_Memory(SIZE_MAX / 2 + 1, 2),
               STOP_TEXT("zeroed allocation size overflows"));
  EXPECT_DEATH(Reallocate_Memory(Allocate_Memory(8), SIZE_MAX), text);
  alignas(16) static unsigned char buffer[32];
  // SIZE_MAX - 2 plus 3 wraps to 0, so the limit has to be tested before rounding.
  EXPECT_DEATH(Write_Block_Header(buffer, SIZE_MAX - 2), text);
  EXPECT_DEATH((void)::operator new(SIZE_MAX, std::nothrow), text);
  EXPECT_DEATH((void)::operator new[](SIZE_MAX, std::nothrow), text);
}

// Caps the address space at 1 GiB, then asks for 2 GiB.
void Allocate_Beyond_Address_Space_Limit() {
  // Run this only inside a death test: the lowered limit stays in force for the rest of the
  // process.
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(1) << 30);
  setrlimit(RLIMIT_AS, &limit);
  // 2 GiB is below MAX_ALLOCATION_SIZE, so the size check lets it through and the failure comes
  // from the underlying allocator.
  Allocate_Memory(size_t(2) << 30);
}

TEST(MemoryAllocatorDeathTest, OutOfMemoryStops) {
  EXPECT_DEATH(Allocate_Beyond_Address_Space_Limit(), STOP_TEXT("out of memory"));
}

TEST(MemoryAllocator, TestAllocationAsksWithoutStopping) {
  EXPECT_FALSE(Test_Allocation(64));
  EXPECT_FALSE(Test_Allocation(0));
  // Sizes beyond the limit are answered without asking the underlying allocator.
  EXPECT_TRUE(Test_Allocation(MAX_ALLOCATION_SIZE + 1));
  EXPECT_TRUE(Test_Allocation(SIZE_MAX));
}

TEST(MemoryAllocator, ZeroedMemoryAndStringCopies) {
  // Dirty a block of the same size first, so a reused block shows stale bytes.
  void* dirty = Allocate_Memory(21);
  // 21 is stored as 24, so all 24 bytes belong to the block.
  std::memset(dirty, 0xAA, 24);
  Free_Memory(dirty);
  auto* zeroed = static_cast<unsigned char*>(Allocate_Zeroed_Memory(7, 3));
  ASSERT_EQ(Get_Allocation_Size(zeroed), 24u);
  // Zeroing covers the rounded size, so the three bytes past the requested 7 x 3 = 21 must be 0
  // too.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(zeroed[i], 0) << i;
  Free_Memory(zeroed);
  // A product of 0 still yields a real block that has to be freed.
  Free_Memory(Allocate_Zeroed_Memory(0, 100));

  EXPECT_EQ(Duplicate_String(nullptr), nullptr);
  const char* text = "Kettle";
  char* copy = Duplicate_String(text);
  EXPECT_STREQ(copy, text);
  EXPECT_NE(copy, text);
  // Six characters and the terminator make 7, stored as 8.
  EXPECT_EQ(Get_Allocation_Size(copy), 8u);
  Free_Memory(copy);
  char* empty = Duplicate_String("");
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(Get_Allocation_Size(empty), 4u);
  Free_Memory(empty);
}

TEST(MemoryAllocator, ReallocateEdgeCases) {
  // Same rounded size: the same block.
  void* p = Allocate_Memory(13);
  // 13, 14 and 16 all round to 16, which is what gets compared with the stored size.
  EXPECT_EQ(Reallocate_Memory_Ex(p, 16, 0), p);
  EXPECT_EQ(Reallocate_Memory(p, 14), p);
  EXPECT_EQ(Get_Allocation_Size(p), 16u);

  // In place: never moved, never resized; the block stays live.
  std::memset(p, 0x3C, 16);
  EXPECT_EQ(Reallocate_In_Place(p, 100), nullptr);
  // Even an unchanged size gives null, because the in-place flag is tested before the sizes are
  // compared.
  EXPECT_EQ(Reallocate_In_Place(p, 16), nullptr);
  EXPECT_TRUE(Header_Of(p).Tag == BLOCK_TAG_AT_16 || Header_Of(p).Tag == BLOCK_TAG_AT_8);
  EXPECT_EQ(Get_Allocation_Size(p), 16u);
  EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0x3C);

  // Size 0 frees, whatever the flags.
  for (uint32_t flags : {0u, REALLOCATE_IN_PLACE}) {
    void* q = Allocate_Memory(24);
    HookScope hooks;
    EXPECT_EQ(Reallocate_Memory_Ex(q, 0, flags), nullptr);
    hooks.Stop();
    // q was allocated before the hooks were set, so only the two free events belong to it.
    EXPECT_EQ(hooks.For(q).size(), 2u) << "not freed with flags " << flags;
  }

  // Null allocates, with the in-place flag too.
  void* fresh = Reallocate_Memory_Ex(nullptr, 40, REALLOCATE_IN_PLACE);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Get_Allocation_Size(fresh), 40u);
  Free_Memory(fresh);
  Free_Memory(p);
}

TEST(MemoryAllocator, ReallocateKeepsContents) {
  struct Case {
    size_t From, To;
  };
  // Copies above 128 bytes take the streaming path, the others a plain copy.
  for (Case c : {Case{200, 400}, Case{400, 100}, Case{100, 60}, Case{60, 300}, Case{13, 2000},
                 Case{4096, 4100}, Case{1000, 132}}) {
    auto* p = static_cast<unsigned char*>(Allocate_Memory(c.From));
    // The values repeat only after 256 bytes, so a misplaced 16-byte or 128-byte piece shows up.
    for (size_t i = 0; i < c.From; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* q = static_cast<unsigned char*>(Reallocate_Memory(p, c.To));
    ASSERT_NE(q, nullptr);
    // The new block is allocated before the old one is freed, so the addresses must differ.
    EXPECT_NE(q, p);
    EXPECT_EQ(Get_Allocation_Size(q), (c.To + 3) / 4 * 4);
    size_t kept = std::min(c.From, c.To);
    for (size_t i = 0; i < kept; ++i)
      ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1))
          << c.From << "->" << c.To << " at " << i;
    Free_Memory(q);
  }
}

TEST(MemoryAllocator, GlobalOperatorsCarryTheHeader) {
  struct alignas(16) Sixteen {
    char Bytes[16];
  };
  HookScope hooks;
  void* plain = Escape(new char);
  void* array = Escape(new char[13]);
  void* nothrow = Escape(new (std::nothrow) int[3]);
  void* sixteen = Escape(new Sixteen);
  void* aligned8 = Escape(::operator new(24, std::align_val_t(8)));
  void* aligned16 = Escape(::operator new[](24, std::align_val_t(16), std::nothrow));
  struct Case {
    void* Pointer;
    size_t Stored;
  };
  // Alignments 8 and 16 take the same tagged path as plain new, so every pointer here has a
  // header: one char is stored as 4, 13 as 16, three ints as 12.
  const Case cases[] = {{plain, 4},    {array, 16},    {nothrow, 12},
                        {sixteen, 16}, {aligned8, 24}, {aligned16, 24}};
  for (const Case& c : cases) {
    EXPECT_TRUE(Is_Aligned(c.Pointer, 16));
    uint32_t tag = Header_Of(c.Pointer).Tag;
    EXPECT_TRUE(tag == BLOCK_TAG_AT_16 || tag == BLOCK_TAG_AT_8) << std::hex << tag;
    EXPECT_EQ(Get_Allocation_Size(c.Pointer), c.Stored);
  }
  delete static_cast<char*>(plain);  // sized delete
  delete[] static_cast<char*>(array);
  ::operator delete[](nothrow, std::nothrow);
  delete static_cast<Sixteen*>(sixteen);
#if defined(__cpp_sized_deallocation)
  ::operator delete(aligned8, 24, std::align_val_t(8));
#else
  ::operator delete(aligned8, std::align_val_t(8));
#endif
  ::operator delete[](aligned16, std::align_val_t(16), std::nothrow);
  hooks.Stop();
  for (const Case& c : cases) {
    std::vector<HookEvent> events = hooks.For(c.Pointer);
    ASSERT_EQ(events.size(), 3u) << "allocation, free, free size";
    EXPECT_EQ(events[1].TagSeen, BLOCK_TAG_FREED);
  }
}

TEST(MemoryAllocator, OverAlignedOperatorsHonourAlignment) {
  struct alignas(64) Line {
    char Bytes[64];
  };
  struct alignas(4096) Page {
    char Bytes[100];
  };
  HookScope hooks;
  Line* line = Escape(new Line);
  Line* lines = Escape(new Line[5]);
  Page* page = Escape(new (std::nothrow) Page);
  // Size 0 is raised to 1 byte for the aligned allocator, so this is a real block to delete.
  void* zero = Escape(::operator new(0, std::align_val_t(128)));
  EXPECT_TRUE(Is_Aligned(line, 64));
  EXPECT_TRUE(Is_Aligned(lines, 64));
  EXPECT_TRUE(Is_Aligned(page, 4096));
  EXPECT_TRUE(Is_Aligned(zero, 128));
  std::memset(lines, 1, 5 * sizeof(Line));
  // sizeof(Page) is 4096, not 100, since a type's size is a multiple of its alignment.
  std::memset(page, 2, sizeof(Page));
  // Kept as plain addresses for the lookup after the objects are deleted.
  const void* line_address = Escape<void>(line);
  const void* page_address = Escape<void>(page);
  delete line;
  delete[] lines;
  delete page;
  ::operator delete(zero, std::align_val_t(128));
  hooks.Stop();
  // No header: the tagged path never sees these blocks.
  EXPECT_TRUE(hooks.For(line_address).empty());
  EXPECT_TRUE(hooks.For(page_address).empty());
}

TEST(MemoryAllocator, RawAllocateHasNoHeader) {
  HookScope hooks;
  void* block = Raw_Allocate(nullptr, 100);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0, 100);
  EXPECT_EQ(Raw_Free(nullptr, block), 1);
  hooks.Stop();
  EXPECT_TRUE(hooks.For(block).empty());
}

TEST(MemoryAllocator, ThreadHeapSlot) {
  // Holds only while nothing earlier in the process has set an index; the last line of this test
  // puts -1 back.
  ASSERT_EQ(Get_Thread_Heap_TLS_Index(), -1);
  // Only stored and compared, never dereferenced.
  HeapHandle fake = reinterpret_cast<HeapHandle>(uintptr_t(0x1000));
  // Non-zero start values make it visible that the outputs are set to 0 even when the result is
  // false.
  size_t committed = 77, uncommitted = 77;

  // No slot: nothing is stored.
  EXPECT_EQ(Set_Thread_Heap(fake), nullptr);
  EXPECT_EQ(Set_Thread_Heap(nullptr), nullptr);
  EXPECT_FALSE(Get_Thread_Heap_Usage(committed, uncommitted, nullptr));
  EXPECT_EQ(committed, 0u);
  EXPECT_EQ(uncommitted, 0u);

  Set_Thread_Heap_TLS_Index(3);
  EXPECT_EQ(Get_Thread_Heap_TLS_Index(), 3);
  // The thread's slot has not been written under index 3 yet, so the previous value reads as null;
  // the next call gets fake back.
  EXPECT_EQ(Set_Thread_Heap(fake), nullptr);
  EXPECT_EQ(Set_Thread_Heap(fake), fake);
  // Each thread has its own value.
  std::thread([&] { EXPECT_EQ(Set_Thread_Heap(nullptr), nullptr); }).join();
  // Null stores the process heap, which has a null handle here.
  EXPECT_EQ(Set_Thread_Heap(nullptr), fake);
  EXPECT_EQ(Set_Thread_Heap(fake), nullptr);
  // A value stored under another index does not show through a new one.
  Set_Thread_Heap_TLS_Index(4);
  // The slot still holds fake, but under index 3, so it reads as empty for index 4.
  EXPECT_EQ(Set_Thread_Heap(nullptr), nullptr);

  committed = uncommitted = 77;
  EXPECT_FALSE(Get_Thread_Heap_Usage(committed, uncommitted, nullptr));  // the process heap
  EXPECT_EQ(committed, 0u);
  EXPECT_EQ(uncommitted, 0u);
  Set_Thread_Heap_TLS_Index(-1);
}

// Stream routines against memcpy/memset references; bytes past what the routine
// promises to write must stay untouched.
constexpr size_t GUARD = 160;
// With 160 guard bytes after each buffer, one 128-byte pass too many still lands inside the
// allocation and is detected.
constexpr unsigned char GUARD_BYTE = 0xCD;

TEST(MemoryAllocator, StreamCopyMatchesMemcpy) {
  // Chosen around the 128-byte pass: 124 is tail only, 128 is one pass without tail, 260 is two
  // passes and one word, 4164 is 32 passes and 68 bytes. All are multiples of 4, as the routine
  // requires.
  for (size_t length : {0u, 4u, 60u, 124u, 128u, 132u, 252u, 256u, 260u, 1020u, 4096u + 68u}) {
    auto* source = static_cast<unsigned char*>(Allocate_Memory(length + GUARD));
    auto* destination = static_cast<unsigned char*>(Allocate_Memory(length + GUARD));
    for (size_t i = 0; i < length + GUARD; ++i) source[i] = static_cast<unsigned char>(i * 13 + 5);
    std::memset(destination, GUARD_BYTE, length + GUARD);
    Stream_Copy_Aligned(destination, source, length);
    EXPECT_EQ(std::memcmp(destination, source, length), 0) << length;
    for (size_t i = length; i < length + GUARD; ++i)
      ASSERT_EQ(destination[i], GUARD_BYTE) << length << " wrote " << i;
    Free_Memory(source);
    Free_Memory(destination);
  }
}

TEST(MemoryAllocator, StreamFillMatchesPatternCopies) {
  alignas(16) unsigned char pattern_bytes[16];
  // Sixteen different bytes, so a shifted or reordered pattern cannot match.
  for (int i = 0; i < 16; ++i) pattern_bytes[i] = static_cast<unsigned char>(0xA0 + i);
  __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern_bytes));
  // 8 and 15 must write nothing, 24 writes only 16 bytes, 200 is one pass of eight stores plus
  // four single ones, and 1072 is eight passes plus three.
  for (size_t length : {0u, 8u, 15u, 16u, 24u, 40u, 128u, 136u, 200u, 1072u}) {
    auto* destination = static_cast<unsigned char*>(Allocate_Memory(length + GUARD));
    std::vector<unsigned char> expected(length + GUARD, GUARD_BYTE);
    for (size_t at = 0; at + 16 <= length; at += 16) std::memcpy(&expected[at], pattern_bytes, 16);
    std::memset(destination, GUARD_BYTE, length + GUARD);
    Stream_Fill_Aligned(destination, pattern, length);
    EXPECT_EQ(std::memcmp(destination, expected.data(), length + GUARD), 0) << length;
    Free_Memory(destination);
  }
}

TEST(MemoryAllocator, StreamFill32Lanes) {
  const uint32_t value = 0x12345678;
  for (size_t length : {0u, 16u, 48u, 128u, 144u, 1040u}) {
    auto* all = static_cast<uint32_t*>(Allocate_Memory(length + GUARD));
    auto* low = static_cast<uint32_t*>(Allocate_Memory(length + GUARD));
    std::memset(all, GUARD_BYTE, length + GUARD);
    std::memset(low, GUARD_BYTE, length + GUARD);
    Stream_Fill_Aligned_32(all, value, length);
    Stream_Fill_Aligned_Low_32(low, value, length);
    for (size_t word = 0; word < length / 4; ++word) {
      ASSERT_EQ(all[word], value) << length << " word " << word;
      // The value sits in the lowest lane, so it appears in words 0, 4, 8 and so on, with zeros
      // between.
      ASSERT_EQ(low[word], word % 4 == 0 ? value : 0u) << length << " word " << word;
    }
    EXPECT_EQ(all[length / 4], 0xCDCDCDCDu);
    EXPECT_EQ(low[length / 4], 0xCDCDCDCDu);
    Free_Memory(all);
    Free_Memory(low);
  }
}

TEST(MemoryAllocator, StreamFill32RejectsPartialLanes) {
  alignas(16) uint32_t buffer[16];
  std::memset(buffer, GUARD_BYTE, sizeof buffer);
  AssertRecorder recorder;
  // 40 leaves a remainder of 8 and 20 one of 4, so both calls must assert.
  Stream_Fill_Aligned_32(buffer, 1, 40);
  Stream_Fill_Aligned_Low_32(buffer, 1, 20);
  ASSERT_EQ(recorder.Count("(length & 15) == 0"), 2u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
  // The length is checked before any store, so not even the whole 16-byte parts are written.
  EXPECT_EQ(buffer[0], 0xCDCDCDCDu);
}

TEST(MemoryAllocator, BlocksMoveBetweenThreads) {
  constexpr int THREADS = 8;
  constexpr int BLOCKS = 2000;
  // Sized before the threads start; each thread then appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<void*>> made(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < BLOCKS; ++i) {
        // Sizes run from 16 to at most 515, so threads mix many block sizes and each block has
        // room for the owner byte.
        size_t size = 16 + (i * 37 + t) % 500;
        auto* p = static_cast<unsigned char*>(Allocate_Memory(size));
        p[0] = static_cast<unsigned char>(t);
        made[t].push_back(p);
      }
    });
  // All allocating threads must finish first: the freeing threads read the vectors and blocks
  // these wrote.
  for (std::thread& t : threads) t.join();
  threads.clear();
  // Each thread frees another thread's blocks.
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&made, t] {
      // Thread 7 wraps to owner 0, so each list is freed by exactly one thread and no block twice.
      int owner = (t + 1) % THREADS;
      for (void* p : made[owner]) {
        ASSERT_EQ(static_cast<unsigned char*>(p)[0], owner);
        Free_Memory(p);
      }
    });
  for (std::thread& t : threads) t.join();
}

}  // namespace
