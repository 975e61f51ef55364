// Memory contexts: small polymorphic allocators that group allocations and count the
// bytes they hold.
//
// Contexts form trees. A child only names its parent; every allocation made through
// any context of a tree is served and counted by the tree's root. A context made
// without a parent (or with the default context as parent) becomes a root: it gets a
// private tracking node (a TrackingMemoryContextClass) as its parent, whose 64-bit
// counter measures everything allocated through the context and its children. The
// process-wide default context is itself a tracking context; it counts the node
// blocks it hands out (TRACKING_NODE_BLOCK_SIZE, "S", each) and the blocks allocated
// through it.
//
// Blocks: Context_Allocate returns 16-byte aligned memory preceded by a 4-byte size
// word holding the requested size + 4, which is also what the root counts; the block
// may be freed through any context of the same tree. The counted figures are those of
// a 4-byte header, though the block really starts 16 bytes before the caller's bytes
// (alignment). A tracking node starts its own count at S, the size of its own block.
//
// Lifetime: destroying a root context releases its tracking node (its bytes still
// counted are dropped, and S leaves the default context's counter); destroying a child
// releases nothing. The memory of a context object belongs to whoever made it. A root
// made while no default context exists creates the default context first.
//
// Speed: a context's parent is fixed once it is built, so each context keeps its root
// from construction on and Context_Allocate / Context_Free never walk the chain. When
// that root is a tracking node without a delegate (every tree made here), both are
// inline: one library allocator call, the size word and the counter, no virtual call.
//
// Thread safety: the default context's creation and destruction are guarded by one
// lock. Its counter is shared by every thread (roots made and destroyed, blocks
// allocated through it), so it is updated atomically and the default context is never
// served inline. A tree's own counter is plain: a tree is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class MemoryContextClass;
class TrackingMemoryContextClass;

// Null for a null context (an assert) or a size whose size word would overflow.
inline void* Context_Allocate(size_t size, MemoryContextClass* context);
// A null block does nothing.
inline void Context_Free(MemoryContextClass* context, void* block);

namespace memory_context_detail {
// Every case the inline forms of Context_Allocate and Context_Free leave out: a null
// context or block, an oversized request, a root that is not an inline tracking node.
void* Allocate_Through_Root(size_t size, MemoryContextClass* context);
void Free_Through_Root(MemoryContextClass* context, void* block);
}  // namespace memory_context_detail

class MemoryContextClass {
 public:
  explicit MemoryContextClass(MemoryContextClass* parent = nullptr);
  virtual ~MemoryContextClass();
  MemoryContextClass(const MemoryContextClass&) = delete;
  MemoryContextClass& operator=(const MemoryContextClass&) = delete;

  // The library allocator (global operator new / delete).
  virtual void* Allocate(size_t size);
  virtual void Free(void* block);
  // Does nothing in either form.
  virtual void Hook(void* argument);
  // Counting: nothing here; the tracking form adds or subtracts size. Return size.
  virtual uint32_t On_Allocate(MemoryContextClass* context, void* block, uint32_t size);
  virtual uint32_t On_Free(MemoryContextClass* context, void* block, uint32_t size);

  MemoryContextClass* Get_Parent() const { return Parent; }

 protected:
  struct TrackingTag {};
  // The tracking form's constructor: no parent, its own root, nothing allocated.
  MemoryContextClass(TrackingTag, MemoryContextClass* delegate)
      : Root(this), InlineTracking(delegate == nullptr), Delegate(delegate) {}

 private:
  MemoryContextClass* Parent = nullptr;
  // Find_Root_Context(this), taken when the context is built.
  MemoryContextClass* Root = nullptr;

 protected:
  // Set in a tracking node without a delegate (the usual root; its class is final):
  // Context_Allocate and Context_Free serve and count its blocks inline.
  bool InlineTracking = false;
  // Set in the default context only: ByteCounter is shared between threads and is
  // touched through atomic operations alone.
  bool AtomicCounter = false;
  // Tracking form only.
  uint64_t ByteCounter = 0;
  MemoryContextClass* Owner = nullptr;
  MemoryContextClass* Delegate = nullptr;

  friend MemoryContextClass* Find_Root_Context(MemoryContextClass* context);
  friend void* Context_Allocate(size_t size, MemoryContextClass* context);
  friend void Context_Free(MemoryContextClass* context, void* block);
  friend void* memory_context_detail::Allocate_Through_Root(size_t size, MemoryContextClass* context);
  friend void memory_context_detail::Free_Through_Root(MemoryContextClass* context, void* block);
};

class TrackingMemoryContextClass final : public MemoryContextClass {
 public:
  // A node serving `owner` (null for the default context); a null delegate means the
  // library allocator. The counter starts at `initial_count`. A shared node (the
  // default context) counts atomically and is never served inline.
  TrackingMemoryContextClass(MemoryContextClass* owner, MemoryContextClass* delegate,
                             uint64_t initial_count, bool shared = false);
  ~TrackingMemoryContextClass() override = default;

  void* Allocate(size_t size) override;
  void Free(void* block) override;
  uint32_t On_Allocate(MemoryContextClass* context, void* block, uint32_t size) override;
  uint32_t On_Free(MemoryContextClass* context, void* block, uint32_t size) override;

  uint64_t Get_Byte_Count() const;
  MemoryContextClass* Get_Owner() const { return Owner; }

  // Takes S off the default context's counter, destroys the node and frees its block.
  void Release_Tracking_Node();
};

// Caller's bytes start this far into a block: the size word sits in its last 4 bytes.
inline constexpr size_t MEMORY_CONTEXT_BLOCK_OFFSET = 16;
// S: a tracking node and its 4-byte size word.
inline constexpr uint32_t TRACKING_NODE_BLOCK_SIZE = uint32_t(sizeof(TrackingMemoryContextClass) + 4);

// Follows parents until a context without one (or its own parent); null for null.
MemoryContextClass* Find_Root_Context(MemoryContextClass* context);

// Creates the default context once (nothing when it exists).
void Create_Default_Memory_Context();
void Destroy_Default_Memory_Context();
// Null when none exists.
TrackingMemoryContextClass* Get_Default_Memory_Context();

inline void* Context_Allocate(size_t size, MemoryContextClass* context) {
  if (context != nullptr) [[likely]] {
    MemoryContextClass* root = context->Root;
    if (root->InlineTracking && size <= UINT32_MAX - 4) [[likely]] {
      auto* block = static_cast<uint8_t*>(::operator new(size + MEMORY_CONTEXT_BLOCK_OFFSET));
      const uint32_t counted = uint32_t(size + 4);
      std::memcpy(block + MEMORY_CONTEXT_BLOCK_OFFSET - 4, &counted, sizeof counted);
      root->ByteCounter += counted;
      return block + MEMORY_CONTEXT_BLOCK_OFFSET;
    }
  }
  return memory_context_detail::Allocate_Through_Root(size, context);
}

inline void Context_Free(MemoryContextClass* context, void* block) {
  if (context != nullptr && block != nullptr) [[likely]] {
    MemoryContextClass* root = context->Root;
    if (root->InlineTracking) [[likely]] {
      uint32_t counted;
      std::memcpy(&counted, static_cast<uint8_t*>(block) - 4, sizeof counted);
      root->ByteCounter -= counted;
      ::operator delete(static_cast<uint8_t*>(block) - MEMORY_CONTEXT_BLOCK_OFFSET);
      return;
    }
  }
  memory_context_detail::Free_Through_Root(context, block);
}
