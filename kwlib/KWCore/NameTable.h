// Interned names: the process-wide NameTable and NameRefClass handles.
//
// Every distinct text is stored once, in one NameTableEntryClass. A NameRefClass is a
// single pointer to that entry (null for the empty name), so handles compare, hash
// and copy as pointers; the text is compared and hashed only when a handle is made
// from a string. Narrow and wide (UTF-16) names live in the same table and never
// equal each other; names are case-sensitive. An entry's hash is zlib's CRC-32 of the
// name's bytes (the UTF-16 units little-endian for a wide name).
//
// Lifetime: entries are reference counted by their handles. An entry whose count
// falls to 0 stays in the table as a purge candidate; candidates are freed in batches
// once the table holds more than 8192 names and more than 1/32 of them are candidates
// (or by Purge_All_Unreferenced). An entry that was revived after becoming a
// candidate is "rescued" by the purge; entries rescued more often than the table's
// running average are no longer made candidates. Permanent entries are never counted
// and never freed. An entry's text (and Get_C_String's pointer) stays valid for as
// long as any handle to it exists.
//
// Contract:
// - NameTable::Create_Instance builds the global table once; any call that needs it
//   creates it on first use, from any thread. It is never destroyed.
// - Misuse is a fatal assert: "RefCount >= 0" when a reference is added to an entry
//   whose count is negative, "entry->RefCount > 0" when an entry at 0 is released.
// - A table other than the global one (tests, tools) must outlive every handle made
//   from it.
//
// Thread safety: acquire, release, copies and purges may run on any thread at once.
// Lookups, inserts and releases share the store lock (a TBB queuing reader-writer
// mutex) for reading; only a purge takes it for writing, and one purge runs at a time.
// Disable_Locking (process-wide, for single-threaded programs) turns the lock, the
// release assert and reclamation off; entries at 0 then stay in the table.
#pragma once

#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_unordered_set.h>
#include <oneapi/tbb/queuing_rw_mutex.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "KWCore/ReachableAllocator.h"
#include "platform/Types.h"

class NameTable;
class NameTableEntryClass;

// The text a lookup searches for, with its hash computed once.
struct NameLookupKey {
  const void* Data;
  size_t Length;  // characters (UTF-16 units for a wide name)
  uint32_t Hash;
  bool Wide;
};

// Hashing and equality of the name set; transparent so that a lookup needs no copy of
// the text.
struct NameTableEntryEqual {
  using is_transparent = void;
  bool operator()(const NameTableEntryClass* a, const NameTableEntryClass* b) const;
  bool operator()(const NameTableEntryClass* a, const NameLookupKey& b) const;
  bool operator()(const NameLookupKey& a, const NameTableEntryClass* b) const;
};

struct NameTableEntryHash {
  using transparent_key_equal = NameTableEntryEqual;
  size_t operator()(const NameTableEntryClass* entry) const;
  size_t operator()(const NameLookupKey& key) const { return key.Hash; }
};

// The candidate map's hash: entries are 16-byte aligned, so the low bits say nothing.
struct NameTableEntryPointerHash {
  size_t operator()(const NameTableEntryClass* entry) const {
    return size_t((reinterpret_cast<uintptr_t>(entry) >> 4) * 0x9E3779B97F4A7C15ull);
  }
};

// Both take their memory from the ordinary heap and keep their bucket arrays reachable
// (ReachableAllocator): the global table is never destroyed.
using NameSetType =
    tbb::concurrent_unordered_set<NameTableEntryClass*, NameTableEntryHash, NameTableEntryEqual,
                                  ReachableAllocator<NameTableEntryClass*>>;
using NameCandidateMapType =
    tbb::concurrent_unordered_map<NameTableEntryClass*, bool, NameTableEntryPointerHash,
                                  std::equal_to<NameTableEntryClass*>,
                                  ReachableAllocator<std::pair<NameTableEntryClass* const, bool>>>;

// The set's insert moves the key into its node and, when a concurrent insert beside it
// makes it search again, compares the moved-from key: a key type whose moved-from value
// differs (a string, a handle that nulls its source) could then be kept twice. Entry
// pointers move by copying.
static_assert(std::is_trivially_copyable_v<NameSetType::key_type>,
              "the name set's key must stay equal to itself when moved");

// One interned name. Entries are made and freed only by their NameTable.
class NameTableEntryClass {
 public:
  NameTableEntryClass(const NameTableEntryClass&) = delete;
  NameTableEntryClass& operator=(const NameTableEntryClass&) = delete;

  // Narrow and wide entries are never equal.
  bool Is_Same_Name(const NameTableEntryClass& other) const;

  // Unless permanent: fatal assert "RefCount >= 0" when negative, then +1.
  void Add_Ref();
  // Unless permanent: NameTable::Release_Entry.
  void Release();

  // The narrow text; empty for a wide entry.
  const KW_string& Get_String() const { return Text; }
  // The wide text; empty for a narrow entry.
  const KW_wstring& Get_Wide_String() const { return Wide_Text; }
  uint32_t Get_Hash() const { return Hash; }
  int32_t Get_Ref_Count() const { return RefCount.load(std::memory_order_relaxed); }
  int32_t Get_Rescue_Count() const { return RescueCount; }
  uint16_t Get_Duplicate_Count() const { return DuplicateCount.load(std::memory_order_relaxed); }
  bool Is_Wide() const { return Wide; }
  bool Is_Permanent() const { return Permanent.load(std::memory_order_acquire); }
  NameTable* Get_Table() const { return Table; }

 private:
  friend class NameTable;
  NameTableEntryClass(NameTable* table, const NameLookupKey& key, bool permanent);

  KW_string Text;
  KW_wstring Wide_Text;
  NameSetType::iterator Position;  // this entry's place in the name set
  NameTable* Table;
  uint32_t Hash;
  std::atomic<int32_t> RefCount{1};
  int32_t RescueCount = 0;  // changed only under the write lock
  std::atomic<uint16_t> DuplicateCount{0};
  bool Wide;
  std::atomic<bool> Permanent;
};

// The table's storage.
//
// The store lock's read side has a fast path: a reader announces itself in one of
// READER_SLOTS per-thread counters and goes ahead while no writer is pending; only
// while a writer (a purge) is pending does it queue on StoreLock. A writer marks itself
// pending, takes StoreLock for writing, then waits until every counter is 0. Readers
// thus exclude the writer exactly as with StoreLock alone, without all of them
// passing through the one queue.
class NameTableStoreClass {
 public:
  static constexpr size_t READER_SLOTS = 32;

  NameTableStoreClass();

  tbb::queuing_rw_mutex StoreLock;
  NameCandidateMapType Candidates;
  NameSetType Names;

  struct alignas(64) ReaderSlot {
    std::atomic<int32_t> Count{0};
  };
  ReaderSlot Readers[READER_SLOTS];
  std::atomic<int32_t> WritersPending{0};
};

class NameTable {
 public:
  // A purge starts when names > PURGE_NAME_THRESHOLD and candidates > names / 32.
  static constexpr size_t PURGE_NAME_THRESHOLD = 8192;
  static constexpr size_t PURGE_CANDIDATE_DIVISOR = 32;
  // Rescue average: fixed point in units of 1/4096.
  static constexpr int32_t RESCUE_AVERAGE_ONE = 4096;
  static constexpr int32_t DEFAULT_TEST_ITERATIONS = 8000000;

  NameTable();
  // Frees every entry; no handle of this table may remain.
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // Builds the global table once; safe from any thread, any number of times.
  static void Create_Instance();
  // The global table, created on first use.
  static NameTable& Get_Instance();
  static bool Has_Instance();

  // Process-wide: no store lock, no release assert, no reclamation from now on.
  static void Disable_Locking();
  static bool Is_Locking_Enabled();

  // The entry of the name with one reference taken (none for a permanent entry);
  // null for an empty name. permanent pins the entry for the rest of the process.
  NameTableEntryClass* Acquire_Entry(std::string_view name, bool permanent);
  NameTableEntryClass* Acquire_Entry_Wide(std::u16string_view name, bool permanent);
  // Drops one reference; an entry at 0 may become a purge candidate.
  void Release_Entry(NameTableEntryClass* entry);

  // One purge pass: 0, or non-zero (nothing done) when another purge was running.
  int32_t Purge_Unreferenced();
  // Makes every unreferenced, non-permanent entry a candidate and purges them all.
  void Purge_All_Unreferenced();

  // The self-test: interns and drops "NameRefTest%d" names from every TBB worker.
  void Test(int32_t iterations = DEFAULT_TEST_ITERATIONS);

  // Diagnostics. Find_Entry takes no reference: the pointer is only good until the next
  // purge.
  size_t Get_Name_Count() const { return Store.Names.size(); }
  size_t Get_Candidate_Count() const { return Store.Candidates.size(); }
  int32_t Get_Rescue_Average() const { return RescueAverage.load(std::memory_order_relaxed); }
  const NameTableEntryClass* Find_Entry(std::string_view name);
  const NameTableEntryClass* Find_Entry_Wide(std::u16string_view name);
  // Inserts that lost the race to a concurrent insert of the same name, all tables.
  static uint32_t Get_Duplicate_Count();

  // The next rescue average after a rescue that gave an entry `rescue_count`: an
  // exponential average with weight 1/8, computed in 64 bits and kept in 0..INT32_MAX.
  static int32_t Next_Rescue_Average(int32_t average, int32_t rescue_count);

  // Test seam: called by Purge_Unreferenced after it set the purge-running flag and
  // before it takes the store lock for writing. Null: nothing.
  using PurgeTestHook = void (*)(void* context);
  void Set_Purge_Test_Hook(PurgeTestHook hook, void* context);

 private:
  NameTableEntryClass* Acquire(const NameLookupKey& key, bool permanent);
  NameTableEntryClass* Use_Found(NameTableEntryClass* entry, bool permanent);
  NameTableEntryClass* Find(const NameLookupKey& key);
  static void Free_Entry(NameTableEntryClass* entry);
  // Under the write lock: rescue or free every candidate.
  void Purge_Candidates();

  NameTableStoreClass Store;
  std::atomic<int32_t> PurgeRunning{0};
  std::atomic<int32_t> RescueAverage{0};
  std::atomic<PurgeTestHook> PurgeHook{nullptr};
  std::atomic<void*> PurgeHookContext{nullptr};
};

// The same as the table's Acquire_Entry forms, on the global table.
NameTableEntryClass* Acquire_Name_Entry(std::string_view name, bool permanent);
NameTableEntryClass* Acquire_Name_Entry_Wide(std::u16string_view name, bool permanent);

// A handle to an interned name: one pointer, null for the empty name.
class NameRefClass {
 public:
  NameRefClass() noexcept = default;
  // Interned in the global table; an empty text gives the null handle.
  explicit NameRefClass(std::string_view name) : Entry(Acquire_Name_Entry(name, false)) {}
  explicit NameRefClass(std::u16string_view name) : Entry(Acquire_Name_Entry_Wide(name, false)) {}
  NameRefClass(const NameRefClass& other) noexcept : Entry(other.Entry) { Add(Entry); }
  NameRefClass(NameRefClass&& other) noexcept : Entry(std::exchange(other.Entry, nullptr)) {}
  ~NameRefClass() { Drop(Entry); }

  // Takes over a reference that the caller acquired (Acquire_Entry of any table).
  static NameRefClass Adopt(NameTableEntryClass* entry) noexcept {
    NameRefClass ref;
    ref.Entry = entry;
    return ref;
  }

  NameRefClass& operator=(const NameRefClass& other) noexcept {
    // The new reference first: dropping the old one may free a shared entry.
    Add(other.Entry);
    Drop(std::exchange(Entry, other.Entry));
    return *this;
  }
  NameRefClass& operator=(NameRefClass&& other) noexcept {
    if (this != &other) Drop(std::exchange(Entry, std::exchange(other.Entry, nullptr)));
    return *this;
  }
  NameRefClass& operator=(std::string_view name) {
    Drop(std::exchange(Entry, nullptr));
    Entry = Acquire_Name_Entry(name, false);
    return *this;
  }
  NameRefClass& operator=(std::u16string_view name) {
    Drop(std::exchange(Entry, nullptr));
    Entry = Acquire_Name_Entry_Wide(name, false);
    return *this;
  }

  // The narrow text; the process-wide empty string for a null handle or a wide name.
  const KW_string& Get_String() const;
  const char* Get_C_String() const { return Get_String().c_str(); }
  // The wide text; the process-wide empty wide string for a null handle or a narrow name.
  const KW_wstring& Get_Wide_String() const;

  bool Is_Null() const noexcept { return Entry == nullptr; }
  bool Is_Wide() const noexcept { return Entry != nullptr && Entry->Is_Wide(); }
  // The entry's CRC-32; 0 for a null handle.
  uint32_t Get_Hash() const noexcept { return Entry != nullptr ? Entry->Get_Hash() : 0; }
  NameTableEntryClass* Get_Entry() const noexcept { return Entry; }

  bool operator==(const NameRefClass& other) const noexcept { return Entry == other.Entry; }
  std::strong_ordering operator<=>(const NameRefClass& other) const noexcept {
    return std::compare_three_way()(Entry, other.Entry);
  }

 private:
  static void Add(NameTableEntryClass* entry) {
    if (entry != nullptr && !entry->Is_Permanent()) entry->Add_Ref();
  }
  static void Drop(NameTableEntryClass* entry) {
    if (entry != nullptr && !entry->Is_Permanent()) entry->Release();
  }

  NameTableEntryClass* Entry = nullptr;
};

static_assert(sizeof(NameRefClass) == sizeof(void*));

// A null pointer gives the null handle.
NameRefClass Make_Name_Ref_From_C_String(const char* text);

template <>
struct std::hash<NameRefClass> {
  size_t operator()(const NameRefClass& name) const noexcept {
    return std::hash<const void*>()(name.Get_Entry());
  }
};

// The key of maps keyed by a name and three 32-bit words.
struct NameKeyStruct {
  NameRefClass Name;
  uint32_t Words[3] = {0, 0, 0};

  bool operator==(const NameKeyStruct& other) const = default;
};

// The name's CRC-32 (0 for a null name) continued with raw CRC-32 steps over the
// three words, each little-endian, without inversion.
uint32_t Hash_Name_Key(const NameKeyStruct& key);

struct NameKeyHash {
  size_t operator()(const NameKeyStruct& key) const { return Hash_Name_Key(key); }
};
