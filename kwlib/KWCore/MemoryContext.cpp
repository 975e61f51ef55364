/*
 * Builds and releases the tracking nodes that head each tree, and carries the allocation and free
 * paths that are not served inline. Allocate_Through_Root asks the context's stored Root for
 * memory, writes the size word and then counts it; Free_Through_Root reads that word back to undo
 * the count before the memory goes. g_default_lock guards the g_default_context pointer, while the
 * default counter itself relies on atomic updates.
 */
#include "KWCore/MemoryContext.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "KWCore/Assert.h"

namespace {

std::mutex g_default_lock;
TrackingMemoryContextClass* g_default_context = nullptr;

// The caller must hold g_default_lock. The mutex is not recursive, so the constructor calls this
// instead of Create_Default_Memory_Context, which would lock it again. The tracking constructor
// takes no lock, so it can run in here.
void Create_Default_Locked() {
  if (g_default_context == nullptr)
    g_default_context = new TrackingMemoryContextClass(nullptr, nullptr, 0, true);
}

uint8_t* Block_Of(void* caller_bytes) {
  return static_cast<uint8_t*>(caller_bytes) - MEMORY_CONTEXT_BLOCK_OFFSET;
}

// Goes through memcpy because the word lies in raw storage just before the caller's bytes, at
// offsets 12 to 15 of the block.
uint32_t Read_Size_Word(const void* caller_bytes) {
  uint32_t size;
  std::memcpy(&size, static_cast<const uint8_t*>(caller_bytes) - 4, sizeof size);
  return size;
}

void Write_Size_Word(uint8_t* block, uint32_t size) {
  std::memcpy(block + MEMORY_CONTEXT_BLOCK_OFFSET - 4, &size, sizeof size);
}

}  // namespace

// Plain form ---------------------------------------------------------------------------

MemoryContextClass::MemoryContextClass(MemoryContextClass* parent) : Parent(parent) {
  std::lock_guard<std::mutex> lock(g_default_lock);
  // The default context is excluded, so no chain runs through it: a context naming it gets a node
  // of its own instead. A context given itself as parent also comes this way and becomes its own
  // root.
  if (parent != nullptr && parent != g_default_context) {  // a child shares parent's root
    Root = Find_Root_Context(this);
    return;
  }

  Create_Default_Locked();
  MemoryContextClass* root = Find_Root_Context(g_default_context);
  auto* block = static_cast<uint8_t*>(
      root->Allocate(MEMORY_CONTEXT_BLOCK_OFFSET + sizeof(TrackingMemoryContextClass)));
  // Release_Tracking_Node subtracts the same constant instead of reading this word, so the two
  // must stay equal.
  Write_Size_Word(block, TRACKING_NODE_BLOCK_SIZE);
  root->On_Allocate(g_default_context, block + MEMORY_CONTEXT_BLOCK_OFFSET, TRACKING_NODE_BLOCK_SIZE);
  // Replaces the parent passed in, so later children that walk up from this context end at the
  // node.
  Parent = new (block + MEMORY_CONTEXT_BLOCK_OFFSET)
      TrackingMemoryContextClass(this, nullptr, TRACKING_NODE_BLOCK_SIZE);
  Root = Parent;
}

// Children must be destroyed before their root context, because this reads root->Owner and the
// node is gone once its owner is destroyed.
MemoryContextClass::~MemoryContextClass() {
  // Only a root context owns its tracking node; Owner is set in tracking nodes only.
  MemoryContextClass* root = Root;
  if (root != this && root->Owner == this)
    static_cast<TrackingMemoryContextClass*>(root)->Release_Tracking_Node();
}

void* MemoryContextClass::Allocate(size_t size) { return ::operator new(size); }
void MemoryContextClass::Free(void* block) { ::operator delete(block); }
void MemoryContextClass::Hook(void*) {}
uint32_t MemoryContextClass::On_Allocate(MemoryContextClass*, void*, uint32_t size) { return size; }
uint32_t MemoryContextClass::On_Free(MemoryContextClass*, void*, uint32_t size) { return size; }

// Tracking form ------------------------------------------------------------------------

TrackingMemoryContextClass::TrackingMemoryContextClass(MemoryContextClass* owner,
                                                       MemoryContextClass* delegate,
                                                       uint64_t initial_count, bool shared)
    : MemoryContextClass(TrackingTag{}, delegate) {
  ByteCounter = initial_count;
  Owner = owner;
  AtomicCounter = shared;
  // The base constructor turned inline service on for the null delegate. It must be off here,
  // since the inline path changes ByteCounter with a plain addition.
  if (shared) InlineTracking = false;
}

uint64_t TrackingMemoryContextClass::Get_Byte_Count() const {
  if (!AtomicCounter) return ByteCounter;
  // atomic_ref needs a non-const object, hence the cast. Relaxed order is enough for a lone figure
  // that publishes no other data.
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(ByteCounter))
      .load(std::memory_order_relaxed);
}

void* TrackingMemoryContextClass::Allocate(size_t size) {
  return Delegate != nullptr ? Delegate->Allocate(size) : ::operator new(size);
}

void TrackingMemoryContextClass::Free(void* block) {
  if (Delegate != nullptr)
    Delegate->Free(block);
  else
    ::operator delete(block);
}

uint32_t TrackingMemoryContextClass::On_Allocate(MemoryContextClass*, void*, uint32_t size) {
  if (AtomicCounter)
    std::atomic_ref<uint64_t>(ByteCounter).fetch_add(size, std::memory_order_relaxed);
  else
    ByteCounter += size;
  return size;
}

uint32_t TrackingMemoryContextClass::On_Free(MemoryContextClass*, void*, uint32_t size) {
  if (AtomicCounter)
    std::atomic_ref<uint64_t>(ByteCounter).fetch_sub(size, std::memory_order_relaxed);
  else
    ByteCounter -= size;
  return size;
}

void TrackingMemoryContextClass::Release_Tracking_Node() {
  {
    // Covers both the null test and the update, so the default context cannot be destroyed between
    // them.
    std::lock_guard<std::mutex> lock(g_default_lock);
    if (g_default_context != nullptr)
      g_default_context->On_Free(g_default_context, nullptr, TRACKING_NODE_BLOCK_SIZE);
  }
  Owner = nullptr;  // a node never has a parent
  // Taken while the node is still alive; the destructor ends the object but leaves its storage to
  // be deleted separately.
  uint8_t* block = Block_Of(this);
  this->~TrackingMemoryContextClass();
  // The node's own root is itself, now in the plain form: nothing is counted.
  ::operator delete(block);
}

// Free functions -----------------------------------------------------------------------

MemoryContextClass* Find_Root_Context(MemoryContextClass* context) {
  while (context != nullptr && context->Parent != nullptr && context->Parent != context)
    context = context->Parent;
  return context;
}

void* memory_context_detail::Allocate_Through_Root(size_t size, MemoryContextClass* context) {
  KW_ASSERT_MSG(context != nullptr, "Context_Allocate -- no context");
  // The largest size accepted is UINT32_MAX - 4, whose size word is exactly UINT32_MAX.
  if (context == nullptr || size > UINT32_MAX - 4) return nullptr;
  MemoryContextClass* root = context->Root;
  auto* block = static_cast<uint8_t*>(root->Allocate(size + MEMORY_CONTEXT_BLOCK_OFFSET));
  // A delegate's Allocate may return null, and then nothing has been counted yet.
  if (block == nullptr) return nullptr;
  const uint32_t counted = uint32_t(size + 4);
  Write_Size_Word(block, counted);
  root->On_Allocate(context, block + MEMORY_CONTEXT_BLOCK_OFFSET, counted);
  return block + MEMORY_CONTEXT_BLOCK_OFFSET;
}

void memory_context_detail::Free_Through_Root(MemoryContextClass* context, void* block) {
  if (block == nullptr) return;
  KW_ASSERT_MSG(context != nullptr, "Context_Free -- no context");
  if (context == nullptr) return;
  MemoryContextClass* root = context->Root;
  // Must come before Free, as the size word lives inside the block being released.
  root->On_Free(context, block, Read_Size_Word(block));
  root->Free(Block_Of(block));
}

void Create_Default_Memory_Context() {
  std::lock_guard<std::mutex> lock(g_default_lock);
  Create_Default_Locked();
}

void Destroy_Default_Memory_Context() {
  std::lock_guard<std::mutex> lock(g_default_lock);
  // Runs under the lock without deadlock: the default context is its own root, so its destructor
  // releases no node and never locks.
  delete g_default_context;
  g_default_context = nullptr;
}

// The lock covers only the read of the pointer. The caller must not use the result after
// Destroy_Default_Memory_Context.
TrackingMemoryContextClass* Get_Default_Memory_Context() {
  std::lock_guard<std::mutex> lock(g_default_lock);
  return g_default_context;
}
