// FastPtrHash: the library's small open-addressing hash table keyed by object pointers.
//
//   FastPtrHash<Key*, N>            a set of pointers
//   FastPtrHashMap<Key*, Value, N>  a map from a pointer to one Value per key
//
// A new table allocates nothing: its first entries live in N inline slots inside the
// object (N a power of two, at least 4); growth moves them to an array from the
// library allocator, and only Clear(true) brings the table back to its inline slots.
// Null is never a key; a slot whose key is null is empty.
//
// Probing is linear from the home slot (p >> 4) & (Capacity - 1), wrapping. The table
// doubles when an insert finds ArrayCount == Capacity - Capacity / 3 (checked before
// the key is looked up), and halves when a Remove leaves ArrayCount < Capacity / 3 with
// Capacity > 8. A removal re-inserts the rest of the probe run after the hole
// (Fix_Probe_Chain), so every entry stays reachable from its home slot.
//
// Values (map form): the table owns the Value in each stored pair. An insert that
// stores its pair copies (or moves) the given value in, so with a counted reference
// such as RefCountPtr the table holds exactly one reference per stored value; an insert
// of a key already present keeps the existing pair and takes nothing. Removing an entry
// or clearing the table resets its value, which drops that reference; growth, shrink
// and probe-run repair move values and never take or drop a reference. Value must be
// default-constructible (the empty value) and nothrow-movable.
//
// Iteration: Begin, Next_Used and the iterator visit slots in slot order, starting at
// the slot just after the first empty slot and wrapping once around. A probe run never
// crosses an empty slot, so a removal during iteration only moves entries that were not
// yet visited, and only towards the hole. Remove_At(iterator) removes the current entry
// and returns the iterator to continue with: the same slot when an unvisited entry
// moved into it, else the next occupied slot. Remove_At never shrinks the table (a
// rehash would reorder the entries still to visit); the shrink waits for the next
// Remove or Insert. Iterating so visits every entry that is not removed exactly once.
// Insert and Remove invalidate iterators.
//
// Misuse and corruption are fatal asserts from this header: "false" (a probe went full
// circle), "added" and "ArrayCount == old_count" (a rehash lost an entry),
// "ArrayCount--" (a removal from an empty table). A capacity too large for its byte
// count stops the process like a failed allocation.
//
// Thread safety: none; a table is used by one thread at a time, its owner locks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

#include "KWCore/Assert.h"
#include "KWCore/MemoryAllocator.h"

template <class K, class V>
struct FastPtrHashPair {
  K Key{};
  V Value{};
};

template <class K, uint32_t N = 4, class V = void>
class FastPtrHash {
  static_assert(std::is_pointer_v<K>, "FastPtrHash keys are pointers");
  static_assert(N >= 4 && (N & (N - 1)) == 0, "N is a power of two, at least 4");

 public:
  static constexpr bool IS_MAP = !std::is_void_v<V>;
  using Slot = std::conditional_t<IS_MAP, FastPtrHashPair<K, V>, K>;
  // The largest capacity: a power of two whose index fits an int32_t and whose byte
  // count fits the allocator's size field.
  static constexpr uint64_t MAX_CAPACITY =
      (uint64_t(MAX_ALLOCATION_SIZE) / sizeof(Slot)) >= (uint64_t(1) << 31)
          ? (uint64_t(1) << 31)
          : std::bit_floor(uint64_t(MAX_ALLOCATION_SIZE) / sizeof(Slot));

  class Iterator {
   public:
    int32_t Index() const { return SlotIndex; }
    bool Is_End() const { return SlotIndex < 0; }
    // The key (set form) or the pair (map form).
    decltype(auto) operator*() const { return Table->Slot_At(SlotIndex); }
    Slot* operator->() const { return &Table->Slot_At(SlotIndex); }
    Iterator& operator++() { return *this = Table->Next_Used(*this); }
    bool operator==(const Iterator& other) const {
      return Table == other.Table && SlotIndex == other.SlotIndex;
    }

   private:
    friend class FastPtrHash;
    Iterator(FastPtrHash* table, int32_t index, uint32_t start)
        : Table(table), SlotIndex(index), Start(start) {}
    FastPtrHash* Table;
    int32_t SlotIndex;  // -1 at the end
    uint32_t Start;     // the slot iteration began at
  };

  struct InsertResult {
    FastPtrHash* Table;
    int32_t Index;  // -1 for a null key
    bool Added;
  };

  FastPtrHash() = default;
  FastPtrHash(const FastPtrHash&) = delete;
  FastPtrHash& operator=(const FastPtrHash&) = delete;
  ~FastPtrHash() { Clear(true); }

  uint32_t Count() const { return ArrayCount; }
  uint32_t Get_Capacity() const { return Capacity; }
  bool Uses_Inline_Slots() const { return Slots == nullptr; }

  InsertResult Insert(K p)
    requires(!IS_MAP)
  {
    return Insert_Entry(p, 0);
  }
  template <class U>
  InsertResult Insert(K p, U&& value)
    requires(IS_MAP)
  {
    return Insert_Entry(p, std::forward<U>(value));
  }

  int32_t Find_Index(K p) const {
    if (p == nullptr || ArrayCount == 0) return -1;
    const Slot* table = Table();
    const uint32_t mask = Capacity - 1;
    uint32_t i = Home(p, mask);
    for (uint32_t n = 0; n < Capacity; ++n, i = (i + 1) & mask) {
      K key = Key_Of(table[i]);
      if (key == p) return int32_t(i);
      if (key == nullptr) return -1;
    }
    KW_FATAL_ASSERT_TEXT(false, "false");
    return -1;
  }

  bool Contains(K p) const { return Find_Index(p) >= 0; }

  // The slot at a valid index: the key (set form) or the pair (map form).
  Slot& Slot_At(int32_t index) { return Table()[index]; }
  const Slot& Slot_At(int32_t index) const { return Table()[index]; }

  bool Remove(K p) {
    const int32_t i = Find_Index(p);
    if (i < 0) return false;
    Clear_Slot(Table()[i]);
    Repair_After_Removal(uint32_t(i), true);
    return true;
  }

  Iterator Begin() {
    if (Capacity == 0 || ArrayCount == 0) return End();
    const Slot* table = Table();
    uint32_t empty = 0;
    while (empty < Capacity && Key_Of(table[empty]) != nullptr) ++empty;
    const uint32_t start = (empty + 1) & (Capacity - 1);
    return Scan_From(start, 0);
  }

  Iterator End() { return Iterator(this, -1, 0); }

  Iterator Next_Used(const Iterator& it) {
    if (it.SlotIndex < 0) return End();
    const uint32_t offset = (uint32_t(it.SlotIndex) - it.Start) & (Capacity - 1);
    return Scan_From(it.Start, offset + 1);
  }

  // Removes the entry at the iterator and returns where to continue (see the top).
  Iterator Remove_At(const Iterator& it) {
    if (it.SlotIndex < 0) return End();
    const uint32_t i = uint32_t(it.SlotIndex);
    Slot* table = Table();
    KW_FATAL_ASSERT_TEXT(Key_Of(table[i]) != nullptr, "Remove_At of an empty slot");
    if (Key_Of(table[i]) == nullptr) return Next_Used(it);
    Clear_Slot(table[i]);
    Repair_After_Removal(i, false);
    if (Key_Of(table[i]) != nullptr) return it;
    return Next_Used(it);
  }

  // release true: frees any allocated array and makes the table new again.
  // release false: empties every slot where it is and keeps the capacity.
  void Clear(bool release) {
    ShrinkPending = false;
    if (release) {
      if (Slots != nullptr) {
        std::destroy_n(Slots, Capacity);
        Free_Memory(Slots);
        Slots = nullptr;
      }
      for (Slot& slot : Inline) Clear_Slot(slot);
      Capacity = 0;
      ArrayCount = 0;
      return;
    }
    if (ArrayCount == 0) return;
    ArrayCount = 0;
    Slot* table = Table();
    for (uint32_t i = 0; i < Capacity; ++i) Clear_Slot(table[i]);
  }

  // Rebuilds the table with `capacity` slots in a new allocated array.
  void Rehash(uint64_t capacity) {
    const bool valid = capacity != 0 && (capacity & (capacity - 1)) == 0 && capacity <= MAX_CAPACITY;
    KW_FATAL_ASSERT_TEXT(valid, "FastPtrHash capacity too large for an allocation");
    if (!valid) std::abort();  // never go on with a short array

    Slot* const old_table = Table();
    const bool old_inline = Slots == nullptr;
    const uint32_t old_capacity = Capacity;
    const uint32_t old_count = ArrayCount;

    Slot* fresh = static_cast<Slot*>(Allocate_Memory(size_t(capacity) * sizeof(Slot)));
    std::uninitialized_value_construct_n(fresh, size_t(capacity));
    Slots = fresh;
    Capacity = uint32_t(capacity);
    ArrayCount = 0;
    ShrinkPending = false;

    for (uint32_t i = 0; i < old_capacity; ++i) {
      Slot& slot = old_table[i];
      if (Key_Of(slot) == nullptr) continue;
      bool added = false;
      Move_In(slot, added);
      KW_FATAL_ASSERT_TEXT(added, "added");
      if (added) ++ArrayCount;
      Clear_Slot(slot);
    }
    KW_FATAL_ASSERT_TEXT(ArrayCount == old_count, "ArrayCount == old_count");

    if (!old_inline) {
      std::destroy_n(old_table, old_capacity);
      Free_Memory(old_table);
    }
  }

  // The probing store: an empty slot takes the entry (added true); a slot holding p
  // gives its index (added false). ArrayCount is the caller's business.
  int32_t Insert_Slot(K p, bool& added)
    requires(!IS_MAP)
  {
    return Store(p, added, [](Slot& slot, K key) { slot = key; });
  }
  template <class U>
  int32_t Insert_Slot(K p, U&& value, bool& added)
    requires(IS_MAP)
  {
    return Store(p, added, [&value](Slot& slot, K key) {
      slot.Key = key;
      slot.Value = std::forward<U>(value);
    });
  }

  // Runs after slot i was emptied: counts the entry out and shrinks the table or
  // repairs the probe run after i.
  void Fix_Probe_Chain(int32_t i) { Repair_After_Removal(uint32_t(i), true); }

 private:
  static_assert(!IS_MAP || std::is_nothrow_move_assignable_v<Slot>,
                "values move without throwing");
  static_assert(alignof(Slot) <= 16, "slots fit the allocator's alignment");

  static uint32_t Home(K p, uint32_t mask) {
    return uint32_t(reinterpret_cast<uintptr_t>(p) >> 4) & mask;
  }

  static K Key_Of(const Slot& slot) {
    if constexpr (IS_MAP)
      return slot.Key;
    else
      return slot;
  }

  static void Clear_Slot(Slot& slot) {
    if constexpr (IS_MAP) {
      slot.Key = nullptr;
      slot.Value = V{};
    } else {
      slot = nullptr;
    }
  }

  Slot* Table() { return Slots != nullptr ? Slots : Inline; }
  const Slot* Table() const { return Slots != nullptr ? Slots : Inline; }

  bool Is_Sparse() const { return Capacity > 8 && ArrayCount < Capacity / 3; }

  template <class Put>
  int32_t Store(K p, bool& added, Put put) {
    added = false;
    Slot* table = Table();
    const uint32_t mask = Capacity - 1;
    uint32_t i = Home(p, mask);
    for (uint32_t n = 0; n < Capacity; ++n, i = (i + 1) & mask) {
      K key = Key_Of(table[i]);
      if (key == p) return int32_t(i);
      if (key == nullptr) {
        put(table[i], p);
        added = true;
        return int32_t(i);
      }
    }
    KW_FATAL_ASSERT_TEXT(false, "false");
    return -1;
  }

  // Re-inserts the entry held in `slot` (another slot of this or the old table).
  int32_t Move_In(Slot& slot, bool& added) {
    if constexpr (IS_MAP)
      return Insert_Slot(slot.Key, std::move(slot.Value), added);
    else
      return Insert_Slot(slot, added);
  }

  template <class U>
  InsertResult Insert_Entry(K p, [[maybe_unused]] U&& value) {
    if (p == nullptr) return {this, -1, false};
    if (Capacity == 0) {
      Capacity = N;
      ArrayCount = 0;
    } else {
      if (ShrinkPending) Shrink_To_Fit();
      if (ArrayCount >= Capacity - Capacity / 3) Rehash(uint64_t(Capacity) * 2);
    }
    bool added = false;
    int32_t index;
    if constexpr (IS_MAP)
      index = Insert_Slot(p, std::forward<U>(value), added);
    else
      index = Insert_Slot(p, added);
    if (added) ++ArrayCount;
    return {this, index, added};
  }

  // Halves the table until it is no longer sparse (after removals during iteration).
  void Shrink_To_Fit() {
    ShrinkPending = false;
    uint32_t target = Capacity;
    while (target > 8 && ArrayCount < target / 3) target /= 2;
    if (target != Capacity) Rehash(target);
  }

  void Repair_After_Removal(uint32_t i, bool allow_shrink) {
    KW_FATAL_ASSERT_TEXT(ArrayCount != 0, "ArrayCount--");
    if (ArrayCount == 0) return;
    --ArrayCount;
    if (Is_Sparse()) {
      if (allow_shrink) {
        Rehash(Capacity / 2);
        return;
      }
      ShrinkPending = true;
    }
    Slot* table = Table();
    const uint32_t mask = Capacity - 1;
    uint32_t j = (i + 1) & mask;
    for (uint32_t n = 1; n < Capacity; ++n, j = (j + 1) & mask) {
      if (Key_Of(table[j]) == nullptr) break;
      Slot moving = std::move(table[j]);
      Clear_Slot(table[j]);
      bool added = false;
      Move_In(moving, added);
    }
  }

  Iterator Scan_From(uint32_t start, uint32_t offset) {
    const Slot* table = Table();
    const uint32_t mask = Capacity - 1;
    for (; offset < Capacity; ++offset) {
      const uint32_t i = (start + offset) & mask;
      if (Key_Of(table[i]) != nullptr) return Iterator(this, int32_t(i), start);
    }
    return End();
  }

  uint32_t Capacity = 0;
  uint32_t ArrayCount = 0;
  // Set when a Remove_At left the table sparse; the next Insert shrinks it.
  bool ShrinkPending = false;
  Slot* Slots = nullptr;  // null while the inline slots are in use
  Slot Inline[N]{};
};

template <class K, class V, uint32_t N = 4>
using FastPtrHashMap = FastPtrHash<K, N, V>;
