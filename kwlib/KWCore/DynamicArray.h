// DynamicArrayClass: the library's growable array. SimpleClassContainer: a counted,
// circular, sentinel-headed list of owned objects.
//
// DynamicArrayClass keeps {Items, Count, capacity word}. The capacity word holds the
// capacity in bits 0-30 and a flag in bit 31 (the owns-memory bit) that no operation
// reads or changes except its own accessors, the copy constructor and operator=, which
// take the other array's word. An append to a full array first grows it to
// capacity + max(capacity / 4, 10).
//
// Storage, chosen by the element type:
// - Trivially copyable elements live in blocks of malloc/realloc; resizing keeps the
//   contents (realloc) whatever the keep argument says. Elements past the old capacity
//   start zeroed.
// - Other elements live in blocks of default-constructed elements from the library
//   allocator (the global operator new); every slot up to the capacity holds a
//   constructed element, elements move by copy assignment, and freeing the storage runs
//   every element's destructor. Such types need a default constructor and copy
//   assignment.
// A request whose byte count does not fit 32 bits, or that the system cannot satisfy,
// stops the process: Items is never null with a non-zero capacity.
//
// Contract: indexes are checked against Count where the operation reports (Delete
// returns false); operator[] and Move_Items on indexes outside the array are
// programming errors and fatal. Delete_Item and Find_Index need operator==.
//
// Thread safety: none; an array belongs to its owner, who locks when sharing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "KWCore/Assert.h"

// Heap family storage: malloc/realloc/free of `bytes` (0 frees and returns null).
// Stops the process when the count does not fit 32 bits or the system has no memory.
void* Dynamic_Array_Heap_Resize(void* items, uint64_t bytes);
// Stops the process for an element block that does not fit a 32-bit byte count.
void Dynamic_Array_Check_Bytes(uint64_t bytes);

template <typename T>
class DynamicArrayClass {
 public:
  static constexpr uint32_t CAPACITY_MASK = 0x7FFFFFFFu;
  static constexpr uint32_t OWNS_MEMORY_BIT = 0x80000000u;
  static constexpr bool HEAP_STORAGE = std::is_trivially_copyable_v<T>;

  explicit DynamicArrayClass(int32_t initial_capacity = 0) {
    if (initial_capacity > 0) Resize(initial_capacity);
  }

  DynamicArrayClass(const DynamicArrayClass& other) { Copy_From(other); }

  DynamicArrayClass& operator=(const DynamicArrayClass& other) {
    if (this == &other) return *this;
    Free_Storage();
    Copy_From(other);
    return *this;
  }

  virtual ~DynamicArrayClass() { Free_Storage(); }

  // Frees the storage: capacity 0 (bit 31 kept), Count 0.
  void Clear() { Free_Storage(); }

  // New capacity 0 frees the storage. Otherwise Count becomes min(Count, capacity), or
  // the new capacity when set_count_to_capacity is true. keep_contents matters only to
  // the library-allocator family (the heap family always keeps).
  void Resize(int32_t new_capacity, bool set_count_to_capacity = false, bool keep_contents = true) {
    KW_FATAL_ASSERT(new_capacity >= 0);
    if (new_capacity == 0) {
      Free_Storage();
      return;
    }
    if constexpr (HEAP_STORAGE) {
      Heap_Resize(uint32_t(new_capacity));
    } else {
      Object_Resize(uint32_t(new_capacity), keep_contents);
    }
    if (Count > new_capacity) Count = new_capacity;
    if (set_count_to_capacity) Count = new_capacity;
  }

  void Reserve(int32_t capacity) {
    if (int32_t(Get_Capacity()) < capacity) Resize(capacity);
  }

  bool Add(const T& item) {
    if (uint32_t(Count) == Get_Capacity()) {
      if (Is_Inside(&item)) {
        // Growing frees the block the item lives in.
        const T copy(item);
        Grow();
        Items[Count] = copy;
      } else {
        Grow();
        Items[Count] = item;
      }
    } else {
      Items[Count] = item;
    }
    ++Count;
    return true;
  }

  // Resizes to the sum of both Counts, then adds the other's elements in order.
  DynamicArrayClass& Append(const DynamicArrayClass& other) {
    if (this == &other) return *this;
    Resize(Count + other.Count);
    for (int32_t i = 0; i < other.Count; ++i) Add(other.Items[i]);
    return *this;
  }

  bool Delete(int32_t index) {
    if (index < 0 || index >= Count) return false;
    const int32_t after = Count - index - 1;
    if constexpr (HEAP_STORAGE) {
      if (after > 0) memmove(Items + index, Items + index + 1, size_t(after) * sizeof(T));
    } else {
      Move_Items(index, index + 1, after);
    }
    --Count;
    return true;
  }

  bool Delete_Item(const T& value) {
    const int32_t index = Find_Index(value);
    return index >= 0 && Delete(index);
  }

  int32_t Find_Index(const T& value) const {
    if (Items == nullptr) return -1;
    for (int32_t i = 0; i < Count; ++i) {
      if (Items[i] == value) return i;
    }
    return -1;
  }

  // Copies count elements from source to destination inside the storage; overlapping
  // ranges stay intact (front to back unless the destination lies after the source).
  void Move_Items(int32_t destination, int32_t source, int32_t count) {
    if (count <= 0) return;
    const int64_t capacity = Get_Capacity();
    KW_FATAL_ASSERT(destination >= 0 && source >= 0 && destination + int64_t(count) <= capacity &&
                    source + int64_t(count) <= capacity);
    if (destination <= source) {
      for (int32_t i = 0; i < count; ++i) Items[destination + i] = Items[source + i];
    } else {
      for (int32_t i = count - 1; i >= 0; --i) Items[destination + i] = Items[source + i];
    }
  }

  T& operator[](int32_t index) {
    KW_FATAL_ASSERT(index >= 0 && index < Count);
    return Items[index];
  }
  const T& operator[](int32_t index) const {
    KW_FATAL_ASSERT(index >= 0 && index < Count);
    return Items[index];
  }

  int32_t Get_Count() const { return Count; }
  bool Is_Empty() const { return Count == 0; }
  T* Get_Items() { return Items; }
  const T* Get_Items() const { return Items; }
  T* begin() { return Items; }
  T* end() { return Items + Count; }
  const T* begin() const { return Items; }
  const T* end() const { return Items + Count; }

  uint32_t Get_Capacity() const { return CapacityWord & CAPACITY_MASK; }
  bool Get_Owns_Memory_Bit() const { return (CapacityWord & OWNS_MEMORY_BIT) != 0; }
  void Set_Owns_Memory_Bit(bool on) {
    CapacityWord = on ? (CapacityWord | OWNS_MEMORY_BIT) : (CapacityWord & CAPACITY_MASK);
  }

 protected:
  // Raw capacity-word writers, both keeping bit 31; they do not touch the storage.
  void Set_Capacity(uint32_t capacity) {
    CapacityWord = (CapacityWord & OWNS_MEMORY_BIT) | (capacity & CAPACITY_MASK);
  }
  void Add_Capacity(uint32_t amount) { Set_Capacity(Get_Capacity() + amount); }

 private:
  bool Is_Inside(const T* item) const {
    const auto address = reinterpret_cast<uintptr_t>(item);
    return Items != nullptr && address >= reinterpret_cast<uintptr_t>(Items) &&
           address < reinterpret_cast<uintptr_t>(Items + Get_Capacity());
  }

  void Grow() {
    const uint32_t capacity = Get_Capacity();
    const uint32_t step = capacity / 4 > 10 ? capacity / 4 : 10;
    KW_FATAL_ASSERT(uint64_t(capacity) + step <= CAPACITY_MASK);
    Resize(int32_t(capacity + step));
  }

  void Heap_Resize(uint32_t new_capacity) {
    const uint32_t old_capacity = Get_Capacity();
    Items = static_cast<T*>(Dynamic_Array_Heap_Resize(Items, uint64_t(new_capacity) * sizeof(T)));
    if (new_capacity > old_capacity)
      memset(static_cast<void*>(Items + old_capacity), 0,
             size_t(new_capacity - old_capacity) * sizeof(T));
    Set_Capacity(new_capacity);
  }

  void Object_Resize(uint32_t new_capacity, bool keep_contents) {
    const uint32_t old_capacity = Get_Capacity();
    if (Items != nullptr && new_capacity == old_capacity) return;
    Dynamic_Array_Check_Bytes(uint64_t(new_capacity) * sizeof(T));
    std::unique_ptr<T[]> fresh = std::make_unique<T[]>(new_capacity);
    std::unique_ptr<T[]> old(Items);
    if (old != nullptr && keep_contents) {
      const uint32_t keep = old_capacity < new_capacity ? old_capacity : new_capacity;
      for (uint32_t i = 0; i < keep; ++i) fresh[i] = old[i];
    }
    if (old == nullptr) Count = 0;
    Items = fresh.release();
    Set_Capacity(new_capacity);
  }

  void Free_Storage() {
    if constexpr (HEAP_STORAGE) {
      Items = static_cast<T*>(Dynamic_Array_Heap_Resize(Items, 0));
    } else {
      std::unique_ptr<T[]>(Items).reset();
      Items = nullptr;
    }
    Count = 0;
    Set_Capacity(0);
  }

  // As a copy: the other's capacity word, flag included; Count elements copied.
  void Copy_From(const DynamicArrayClass& other) {
    const uint32_t capacity = other.Get_Capacity();
    if (capacity > 0) {
      Resize(int32_t(capacity));
      for (int32_t i = 0; i < other.Count; ++i) Items[i] = other.Items[i];
    }
    CapacityWord = other.CapacityWord;
    Count = other.Count;
  }

  T* Items = nullptr;
  int32_t Count = 0;
  uint32_t CapacityWord = 0;
};

// A counted, circular, sentinel-headed list that owns its elements. The chunk-file
// save of the container comes with the chunk files.
template <typename T>
class SimpleClassContainer {
  struct Link {
    Link* Next;
    Link* Prev;
  };
  struct Node : Link {
    template <typename... Args>
    explicit Node(Args&&... args) : Link{nullptr, nullptr}, Value(std::forward<Args>(args)...) {}
    T Value;
  };

 public:
  template <typename Value, typename LinkPointer>
  class Iterator_Of {
   public:
    explicit Iterator_Of(LinkPointer link) : Current(link) {}
    Value& operator*() const { return static_cast<Node*>(const_cast<Link*>(Current))->Value; }
    Value* operator->() const { return &**this; }
    Iterator_Of& operator++() {
      Current = Current->Next;
      return *this;
    }
    bool operator==(const Iterator_Of& other) const { return Current == other.Current; }
    bool operator!=(const Iterator_Of& other) const { return Current != other.Current; }

   private:
    friend class SimpleClassContainer;
    LinkPointer Current;
  };
  using Iterator = Iterator_Of<T, Link*>;
  using ConstIterator = Iterator_Of<const T, const Link*>;

  SimpleClassContainer() = default;
  SimpleClassContainer(const SimpleClassContainer&) = delete;
  SimpleClassContainer& operator=(const SimpleClassContainer&) = delete;
  ~SimpleClassContainer() { Clear(); }

  // Appends an element made from args at the tail.
  template <typename... Args>
  T& Add(Args&&... args) {
    auto node = std::make_unique<Node>(std::forward<Args>(args)...);
    Node* raw = node.release();
    raw->Next = &Head;
    raw->Prev = Head.Prev;
    Head.Prev->Next = raw;
    Head.Prev = raw;
    ++Count;
    return raw->Value;
  }

  // Removes and destroys the element at `position`; returns the position after it.
  Iterator Remove(Iterator position) {
    KW_FATAL_ASSERT(position.Current != &Head);
    Link* next = position.Current->Next;
    Unlink(static_cast<Node*>(position.Current));
    return Iterator(next);
  }

  void Clear() {
    while (Head.Next != &Head) Unlink(static_cast<Node*>(Head.Next));
  }

  uint32_t Get_Count() const { return Count; }
  bool Is_Empty() const { return Count == 0; }

  Iterator begin() { return Iterator(Head.Next); }
  Iterator end() { return Iterator(&Head); }
  ConstIterator begin() const { return ConstIterator(Head.Next); }
  ConstIterator end() const { return ConstIterator(&Head); }

 private:
  void Unlink(Node* node) {
    node->Prev->Next = node->Next;
    node->Next->Prev = node->Prev;
    --Count;
    std::unique_ptr<Node>(node).reset();
  }

  Link Head{&Head, &Head};
  uint32_t Count = 0;
};
