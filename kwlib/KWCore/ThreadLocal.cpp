#include "KWCore/ThreadLocal.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "KWCore/Assert.h"

namespace {

using EntryVector = std::vector<ThreadLocalEntry>;

// A destructor that uses another thread-local object re-creates it; such objects are
// destroyed on a further pass, a bounded number of times (as pthread does for keys).
constexpr int MAX_DESTROY_PASSES = 4;

std::once_flag g_slot_once;
pthread_key_t g_slot_key;
std::mutex g_index_lock;
int32_t g_next_index = 0;

[[noreturn]] void Stop(const char* text) {
  KW_FATAL_ASSERT_TEXT(false, text);
  abort();
}

bool Destroy_One_Pass(EntryVector& entries) {
  bool destroyed = false;
  // By index, newest last; entries are copied out since a destructor may grow the vector.
  for (size_t i = entries.size(); i-- > 0;) {
    ThreadLocalEntry entry = entries[i];
    if (entry.Object == nullptr) continue;
    entries[i] = ThreadLocalEntry{};
    entry.Destroy(entry.Object);
    destroyed = true;
  }
  return destroyed;
}

// Key destructor: runs on the ending thread with the slot already cleared.
void Destroy_Thread_Objects(void* value) {
  std::unique_ptr<EntryVector> entries(static_cast<EntryVector*>(value));
  // Keep the vector in the slot while the objects die, so that their destructors find
  // the thread's other objects instead of building a second vector.
  pthread_setspecific(g_slot_key, entries.get());
  for (int pass = 0; pass < MAX_DESTROY_PASSES; ++pass) {
    if (!Destroy_One_Pass(*entries)) break;
  }
  pthread_setspecific(g_slot_key, nullptr);
}

void Create_Slot() {
  if (pthread_key_create(&g_slot_key, &Destroy_Thread_Objects) != 0)
    Stop("ThreadLocalSlot: no thread-local slot left");
}

EntryVector* Thread_Entries() { return static_cast<EntryVector*>(pthread_getspecific(g_slot_key)); }

}  // namespace

void ThreadLocalSlot::Init_Index(std::atomic<int32_t>& index) {
  std::call_once(g_slot_once, &Create_Slot);
  std::lock_guard<std::mutex> lock(g_index_lock);
  if (index.load(std::memory_order_relaxed) >= 0) return;
  index.store(g_next_index++, std::memory_order_release);
}

ThreadLocalEntry& ThreadLocalSlot::Get_Entry(int32_t index) {
  KW_FATAL_ASSERT(index >= 0);
  EntryVector* entries = Thread_Entries();
  if (entries == nullptr) {
    auto created = std::make_unique<EntryVector>();
    if (pthread_setspecific(g_slot_key, created.get()) != 0)
      Stop("ThreadLocalSlot: storing the thread's vector failed");
    entries = created.release();
  }
  if (entries->size() < size_t(index) + 1) entries->resize(size_t(index) + 1);
  return (*entries)[size_t(index)];
}

size_t ThreadLocalSlot::Get_Thread_Entry_Count() {
  std::call_once(g_slot_once, &Create_Slot);
  EntryVector* entries = Thread_Entries();
  return entries == nullptr ? 0 : entries->size();
}

const ThreadLocalEntry* ThreadLocalSlot::Get_Thread_Entry(size_t index) {
  std::call_once(g_slot_once, &Create_Slot);
  EntryVector* entries = Thread_Entries();
  if (entries == nullptr || index >= entries->size()) return nullptr;
  return &(*entries)[index];
}

int32_t ThreadLocalSlot::Get_Next_Index() {
  std::lock_guard<std::mutex> lock(g_index_lock);
  return g_next_index;
}

void ThreadLocalSlot::Create_Slot_Again_For_Test() { Create_Slot(); }
