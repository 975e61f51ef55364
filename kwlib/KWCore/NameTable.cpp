// The name table.
//
// Entries are owned by the name set (a TBB concurrent set of entry pointers hashed by
// the stored CRC-32). Acquire, insert and release run concurrently under the store
// lock held for reading; the concurrent containers take the concurrent inserts and
// the reference counts are atomic. Only a purge erases, under the write lock, so an
// entry found under the read lock stays alive for the rest of that operation.
//
// Every acquire passes through the read side, so it must not serialise the threads:
// readers announce themselves in per-thread counters and queue on the TBB lock only
// while a purge is pending (see NameTableStoreClass).
//
// A release that leaves the count above 0 takes no lock at all: the purge frees only
// entries at 0, so such a release cannot race it. The step to 0 (and the candidate
// insert that follows it) happens under the read lock, so a purge sees either the
// entry at 0 and in the candidate map, or neither.
#include "KWCore/NameTable.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/InlineUtils.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/SanitizerAnnotations.h"
#include "platform/Threads.h"

static_assert(std::endian::native == std::endian::little,
              "wide names hash their UTF-16 units as little-endian bytes in place");

namespace {

constexpr size_t INITIAL_BUCKETS = 8;
constexpr float MAX_LOAD_FACTOR = 4.0f;
constexpr int32_t TEST_NAME_MODULUS = 200000;

std::atomic<bool> Locking_Enabled{true};
std::atomic<uint32_t> Duplicate_Inserts{0};

// The global table lives in static storage and is never destroyed, so handles held by
// other static objects stay usable during exit.
alignas(NameTable) unsigned char Instance_Storage[sizeof(NameTable)];
std::atomic<NameTable*> Instance{nullptr};
std::once_flag Instance_Once;

// The calling thread's reader slot.
size_t Reader_Slot_Index() {
  static std::atomic<uint32_t> next_slot{0};
  thread_local const size_t slot =
      next_slot.fetch_add(1, std::memory_order_relaxed) % NameTableStoreClass::READER_SLOTS;
  return slot;
}

// The store lock for reading while locking is on; released early on request.
class StoreReadLock {
 public:
  explicit StoreReadLock(NameTableStoreClass& store) {
    if (!NameTable::Is_Locking_Enabled()) return;
    std::atomic<int32_t>& count = store.Readers[Reader_Slot_Index()].Count;
    // Pairs with the writer's pending mark: either the writer sees this count or this
    // reader sees the mark.
    count.fetch_add(1, std::memory_order_seq_cst);
    if (store.WritersPending.load(std::memory_order_seq_cst) == 0) {
      Announced = &count;
      return;
    }
    count.fetch_sub(1, std::memory_order_release);
    Store_Lock = &store.StoreLock;
    kw_sanitizer::Before_Lock(Store_Lock, true);
    Lock.acquire(store.StoreLock, false);
    kw_sanitizer::After_Lock(Store_Lock, true);
  }
  ~StoreReadLock() { Release(); }
  StoreReadLock(const StoreReadLock&) = delete;
  StoreReadLock& operator=(const StoreReadLock&) = delete;

  void Release() {
    if (Announced != nullptr) {
      Announced->fetch_sub(1, std::memory_order_release);
      Announced = nullptr;
    }
    if (Store_Lock != nullptr) {
      kw_sanitizer::Before_Unlock(Store_Lock, true);
      Lock.release();
      kw_sanitizer::After_Unlock(Store_Lock, true);
      Store_Lock = nullptr;
    }
  }

 private:
  tbb::queuing_rw_mutex::scoped_lock Lock;
  std::atomic<int32_t>* Announced = nullptr;
  tbb::queuing_rw_mutex* Store_Lock = nullptr;  // set while queued on it
};

// The store lock for writing while locking is on.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(NameTableStoreClass& store) : Store(store) {
    if (!NameTable::Is_Locking_Enabled()) return;
    Held = true;
    Store.WritersPending.fetch_add(1, std::memory_order_seq_cst);
    kw_sanitizer::Before_Lock(&Store.StoreLock, false);
    Lock.acquire(Store.StoreLock, true);
    kw_sanitizer::After_Lock(&Store.StoreLock, false);
    for (auto& reader : Store.Readers) {
      while (reader.Count.load(std::memory_order_seq_cst) != 0) Yield_Thread();
    }
  }
  ~StoreWriteLock() {
    if (!Held) return;
    Store.WritersPending.fetch_sub(1, std::memory_order_seq_cst);
    kw_sanitizer::Before_Unlock(&Store.StoreLock, false);
    Lock.release();
    kw_sanitizer::After_Unlock(&Store.StoreLock, false);
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

 private:
  NameTableStoreClass& Store;
  tbb::queuing_rw_mutex::scoped_lock Lock;
  bool Held = false;
};

NameLookupKey Make_Key(std::string_view name) {
  return {name.data(), name.size(), CRC_Memory(name.data(), name.size(), 0), false};
}

NameLookupKey Make_Key(std::u16string_view name) {
  const size_t bytes = name.size() * sizeof(char16_t);
  return {name.data(), name.size(), CRC_Memory(name.data(), bytes, 0), true};
}

bool Same_Text(const NameTableEntryClass& entry, const NameLookupKey& key) {
  if (entry.Is_Wide() != key.Wide) return false;
  if (key.Wide)
    return std::u16string_view(entry.Get_Wide_String()) ==
           std::u16string_view(static_cast<const char16_t*>(key.Data), key.Length);
  return std::string_view(entry.Get_String()) ==
         std::string_view(static_cast<const char*>(key.Data), key.Length);
}

}  // namespace

// Hashing and equality ---------------------------------------------------------------

bool NameTableEntryEqual::operator()(const NameTableEntryClass* a,
                                     const NameTableEntryClass* b) const {
  return a->Is_Same_Name(*b);
}

bool NameTableEntryEqual::operator()(const NameTableEntryClass* a, const NameLookupKey& b) const {
  return Same_Text(*a, b);
}

bool NameTableEntryEqual::operator()(const NameLookupKey& a, const NameTableEntryClass* b) const {
  return Same_Text(*b, a);
}

size_t NameTableEntryHash::operator()(const NameTableEntryClass* entry) const {
  return entry->Get_Hash();
}

// Entries ----------------------------------------------------------------------------

NameTableEntryClass::NameTableEntryClass(NameTable* table, const NameLookupKey& key, bool permanent)
    : Table(table), Hash(key.Hash), Wide(key.Wide), Permanent(permanent) {
  if (key.Wide)
    Wide_Text.assign(static_cast<const char16_t*>(key.Data), key.Length);
  else
    Text.assign(static_cast<const char*>(key.Data), key.Length);
}

bool NameTableEntryClass::Is_Same_Name(const NameTableEntryClass& other) const {
  if (Wide != other.Wide) return false;
  return Wide ? Wide_Text == other.Wide_Text : Text == other.Text;
}

void NameTableEntryClass::Add_Ref() {
  if (Is_Permanent()) return;
  const int32_t count = RefCount.fetch_add(1, std::memory_order_relaxed);
  KW_FATAL_ASSERT_TEXT(count >= 0, "RefCount >= 0");
  if (count < 0) RefCount.fetch_sub(1, std::memory_order_relaxed);  // leave a bad count as it was
}

void NameTableEntryClass::Release() {
  if (Is_Permanent()) return;
  Table->Release_Entry(this);
}

void NameTable::Free_Entry(NameTableEntryClass* entry) {
  std::unique_ptr<NameTableEntryClass> owner(entry);
}

// Store and instance -----------------------------------------------------------------

NameTableStoreClass::NameTableStoreClass() : Candidates(INITIAL_BUCKETS), Names(INITIAL_BUCKETS) {
  Candidates.max_load_factor(MAX_LOAD_FACTOR);
  Names.max_load_factor(MAX_LOAD_FACTOR);
}

NameTable::NameTable() = default;

NameTable::~NameTable() {
  for (NameTableEntryClass* entry : Store.Names) Free_Entry(entry);
}

void NameTable::Create_Instance() {
  std::call_once(Instance_Once, [] {
    Instance.store(std::construct_at(reinterpret_cast<NameTable*>(Instance_Storage)),
                   std::memory_order_release);
  });
}

NameTable& NameTable::Get_Instance() {
  NameTable* table = Instance.load(std::memory_order_acquire);
  if (table != nullptr) [[likely]]
    return *table;
  Create_Instance();
  return *Instance.load(std::memory_order_acquire);
}

bool NameTable::Has_Instance() { return Instance.load(std::memory_order_acquire) != nullptr; }

void NameTable::Disable_Locking() { Locking_Enabled.store(false, std::memory_order_relaxed); }

bool NameTable::Is_Locking_Enabled() { return Locking_Enabled.load(std::memory_order_relaxed); }

uint32_t NameTable::Get_Duplicate_Count() {
  return Duplicate_Inserts.load(std::memory_order_relaxed);
}

void NameTable::Set_Purge_Test_Hook(PurgeTestHook hook, void* context) {
  PurgeHookContext.store(context, std::memory_order_relaxed);
  PurgeHook.store(hook, std::memory_order_release);
}

// Acquire ----------------------------------------------------------------------------

NameTableEntryClass* NameTable::Acquire_Entry(std::string_view name, bool permanent) {
  if (name.empty()) return nullptr;
  return Acquire(Make_Key(name), permanent);
}

NameTableEntryClass* NameTable::Acquire_Entry_Wide(std::u16string_view name, bool permanent) {
  if (name.empty()) return nullptr;
  return Acquire(Make_Key(name), permanent);
}

NameTableEntryClass* NameTable::Use_Found(NameTableEntryClass* entry, bool permanent) {
  if (permanent) {
    entry->Permanent.store(true, std::memory_order_release);
    return entry;
  }
  entry->Add_Ref();  // nothing for a permanent entry
  return entry;
}

NameTableEntryClass* NameTable::Acquire(const NameLookupKey& key, bool permanent) {
  StoreReadLock lock(Store);
  auto found = Store.Names.find(key);
  if (found != Store.Names.end()) return Use_Found(*found, permanent);

  std::unique_ptr<NameTableEntryClass> fresh(new NameTableEntryClass(this, key, permanent));
  auto [position, inserted] = Store.Names.insert(fresh.get());
  if (inserted) {
    // Only a purge reads the position, and none runs while this read lock is held.
    fresh->Position = position;
    return fresh.release();
  }

  // A concurrent insert of the same name won; our copy goes with `fresh`.
  NameTableEntryClass* winner = *position;
  winner->DuplicateCount.fetch_add(1, std::memory_order_relaxed);
  Duplicate_Inserts.fetch_add(1, std::memory_order_relaxed);
  return Use_Found(winner, permanent);
}

NameTableEntryClass* Acquire_Name_Entry(std::string_view name, bool permanent) {
  if (name.empty()) return nullptr;
  return NameTable::Get_Instance().Acquire_Entry(name, permanent);
}

NameTableEntryClass* Acquire_Name_Entry_Wide(std::u16string_view name, bool permanent) {
  if (name.empty()) return nullptr;
  return NameTable::Get_Instance().Acquire_Entry_Wide(name, permanent);
}

NameTableEntryClass* NameTable::Find(const NameLookupKey& key) {
  StoreReadLock lock(Store);
  auto found = Store.Names.find(key);
  return found != Store.Names.end() ? *found : nullptr;
}

const NameTableEntryClass* NameTable::Find_Entry(std::string_view name) {
  if (name.empty()) return nullptr;
  return Find(Make_Key(name));
}

const NameTableEntryClass* NameTable::Find_Entry_Wide(std::u16string_view name) {
  if (name.empty()) return nullptr;
  return Find(Make_Key(name));
}

// Release and purge ------------------------------------------------------------------

void NameTable::Release_Entry(NameTableEntryClass* entry) {
  if (entry == nullptr || entry->Is_Permanent()) return;
  if (!Is_Locking_Enabled()) {
    entry->RefCount.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }

  int32_t count = entry->RefCount.load(std::memory_order_relaxed);
  KW_FATAL_ASSERT_TEXT(count > 0, "entry->RefCount > 0");
  if (count <= 0) return;
  while (count > 1) {
    if (entry->RefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                              std::memory_order_relaxed))
      return;
  }

  StoreReadLock lock(Store);
  if (entry->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
  // Entries revived more often than the average stay out of the candidate map.
  if (Get_Rescue_Average() / RESCUE_AVERAGE_ONE < entry->RescueCount) return;
  Store.Candidates.insert({entry, true});

  const size_t names = Store.Names.size();
  if (names <= PURGE_NAME_THRESHOLD) return;
  if (Store.Candidates.size() <= names / PURGE_CANDIDATE_DIVISOR) return;
  lock.Release();
  Purge_Unreferenced();
}

int32_t NameTable::Next_Rescue_Average(int32_t average, int32_t rescue_count) {
  // 7/8 of the old average plus 1/8 of the new count (count << 21 is count x 4096 x 512).
  const int64_t next = int64_t(average) * 3584 / 4096 + (int64_t(rescue_count) << 21) / 4096;
  return int32_t(std::clamp<int64_t>(next, 0, std::numeric_limits<int32_t>::max()));
}

void NameTable::Purge_Candidates() {
  for (auto& candidate : Store.Candidates) {
    NameTableEntryClass* entry = candidate.first;
    if (entry->Get_Ref_Count() != 0 || entry->Is_Permanent()) {
      if (entry->RescueCount < std::numeric_limits<int32_t>::max()) ++entry->RescueCount;
      RescueAverage.store(Next_Rescue_Average(Get_Rescue_Average(), entry->RescueCount),
                          std::memory_order_relaxed);
      continue;
    }
    Store.Names.unsafe_erase(entry->Position);
    Free_Entry(entry);
  }
  Store.Candidates.clear();
}

int32_t NameTable::Purge_Unreferenced() {
  int32_t expected = 0;
  if (!PurgeRunning.compare_exchange_strong(expected, 1, std::memory_order_acquire))
    return expected;

  if (PurgeTestHook hook = PurgeHook.load(std::memory_order_acquire))
    hook(PurgeHookContext.load(std::memory_order_relaxed));

  {
    StoreWriteLock lock(Store);
    Purge_Candidates();
  }
  PurgeRunning.store(0, std::memory_order_release);
  return 0;
}

void NameTable::Purge_All_Unreferenced() {
  if (!Is_Locking_Enabled()) return;
  {
    StoreReadLock lock(Store);
    for (NameTableEntryClass* entry : Store.Names) {
      if (entry->Get_Ref_Count() == 0 && !entry->Is_Permanent())
        Store.Candidates.insert({entry, true});
    }
  }
  while (Store.Candidates.size() != 0) {
    // Another purge is running: it empties the map too; wait for it.
    if (Purge_Unreferenced() != 0) Yield_Thread();
  }
}

// Handles ----------------------------------------------------------------------------

const KW_string& NameRefClass::Get_String() const {
  if (Entry == nullptr || Entry->Is_Wide()) return Get_Empty_String();
  return Entry->Get_String();
}

const KW_wstring& NameRefClass::Get_Wide_String() const {
  if (Entry == nullptr || !Entry->Is_Wide()) return Get_Empty_Wide_String();
  return Entry->Get_Wide_String();
}

NameRefClass Make_Name_Ref_From_C_String(const char* text) {
  if (text == nullptr) return NameRefClass();
  return NameRefClass(std::string_view(text));
}

uint32_t Hash_Name_Key(const NameKeyStruct& key) {
  uint32_t crc = key.Name.Get_Hash();
  for (uint32_t word : key.Words) crc = CRC32_UInt32(word, crc);
  return crc;
}

// Self-test --------------------------------------------------------------------------

void NameTable::Test(int32_t iterations) {
  const uint64_t start = Read_Performance_Counter();
  tbb::task_arena arena(tbb::task_arena::automatic);
  tbb::affinity_partitioner partitioner;

  auto body = [this](const tbb::blocked_range<int32_t>& range) {
    std::minstd_rand random(uint32_t(range.begin()) * 2654435761u + 1u);
    std::vector<NameRefClass> kept;
    char text[32];
    char16_t wide[32];
    for (int32_t i = range.begin(); i != range.end(); ++i) {
      const int length = std::snprintf(text, sizeof(text), "NameRefTest%d", i % TEST_NAME_MODULUS);
      if (random() & 1) {
        std::copy(text, text + length, wide);
        kept.push_back(NameRefClass::Adopt(Acquire_Entry_Wide({wide, size_t(length)}, false)));
      } else {
        kept.push_back(NameRefClass::Adopt(Acquire_Entry({text, size_t(length)}, false)));
      }
      if (random() % 4 != 0) kept.pop_back();
    }
  };
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, std::max(iterations, 0), 1), body,
                      partitioner);
  });

  const double seconds =
      double(Read_Performance_Counter() - start) / double(Read_Performance_Frequency());
  Debug_Printf("NameTable::Test -- Iterations: %d, threads: %d, time: %.8f", iterations,
               arena.max_concurrency(), seconds);
}
