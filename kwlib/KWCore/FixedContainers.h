// Fixed containers: small containers whose first elements live inside the container
// object, so that ordinary use allocates nothing.
//
//   FixedNodePool<Node, N>   N node-sized slots inline; beyond them, blocks from the
//                            library allocator (Allocate_Memory).
//   FixedVector<T, N>        a vector whose first N elements are inline; growth moves
//                            them to a block from the library allocator.
//   FixedList<T, N>          a doubly-linked list whose nodes come from a pool of N.
//   FixedHashMap<K, V, N, B> a chained hash map whose nodes come from a pool of N and
//                            whose first bucket array (the largest prime bucket count
//                            not above B) is inline.
//   PrimeRehashPolicy        the bucket policy of FixedHashMap: bucket counts are primes
//                            from PRIME_BUCKET_COUNTS; a map grows when an insert would
//                            take its load (elements / buckets) above the maximum load
//                            factor, to the smallest prime that keeps the load within the
//                            maximum and is at least the growth factor times the old
//                            count. Buckets are chosen by hash modulo bucket count.
//
// Ownership: each container owns its elements and destroys them when they are erased or
// the container is cleared or destroyed. An element is unlinked before its destructor
// runs, so a destructor that looks at the container sees it consistent (it must not
// erase other elements of a container that is being cleared).
//
// Contract:
// - Containers hold pointers into themselves: they can be neither copied nor moved.
// - A pool slot is given back to its own pool, a heap block to the allocator; which one
//   a node is, is decided by its address alone.
// - Iterators stay valid until their element is erased (FixedList, FixedHashMap); a
//   FixedHashMap rehash keeps nodes but invalidates iteration order. FixedVector
//   iterators are invalidated by any growth.
// - Indexes out of range and pops of empty containers are fatal asserts.
// - Allocation failures stop the process (the library allocator's contract).
//
// Thread safety: none; a container is used by one thread at a time, its owner locks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "KWCore/Assert.h"
#include "KWCore/MemoryAllocator.h"

// Node pool --------------------------------------------------------------------------

template <class Node, uint32_t N>
class FixedNodePool {
  static_assert(N > 0, "a pool holds at least one node");
  static_assert(alignof(Node) <= 16, "nodes fit the allocator's alignment");

 public:
  FixedNodePool() = default;
  FixedNodePool(const FixedNodePool&) = delete;
  FixedNodePool& operator=(const FixedNodePool&) = delete;
  // Every node must have been freed by then (the containers see to it).
  ~FixedNodePool() = default;

  // Raw storage for one Node: a pool slot while one is free, else a heap block.
  void* Allocate() {
    if (FreeHead != nullptr) {
      void* slot = FreeHead;
      std::memcpy(&FreeHead, slot, sizeof(void*));
      ++PoolUsed;
      return slot;
    }
    if (NextUnused < N) {
      ++PoolUsed;
      return Storage + size_t(NextUnused++) * SLOT_SIZE;
    }
    ++HeapCount;
    return Allocate_Memory(sizeof(Node));
  }

  // Gives storage from Allocate back (null is ignored).
  void Free(void* p) {
    if (p == nullptr) return;
    if (Owns(p)) {
      std::memcpy(p, &FreeHead, sizeof(void*));
      FreeHead = p;
      --PoolUsed;
      return;
    }
    --HeapCount;
    Free_Memory(p);
  }

  bool Owns(const void* p) const {
    const auto address = reinterpret_cast<uintptr_t>(p);
    const auto first = reinterpret_cast<uintptr_t>(Storage);
    return address >= first && address < first + sizeof(Storage);
  }

  static constexpr uint32_t Get_Pool_Capacity() { return N; }
  // Pool slots in use and heap blocks outstanding.
  uint32_t Get_Pool_Used() const { return PoolUsed; }
  uint32_t Get_Heap_Count() const { return HeapCount; }

 private:
  static constexpr size_t SLOT_ALIGN = std::max(alignof(Node), alignof(void*));
  // A free slot holds the link to the next free slot.
  static constexpr size_t SLOT_SIZE =
      (std::max(sizeof(Node), sizeof(void*)) + SLOT_ALIGN - 1) / SLOT_ALIGN * SLOT_ALIGN;

  alignas(SLOT_ALIGN) unsigned char Storage[SLOT_SIZE * N];
  void* FreeHead = nullptr;  // freed slots, last freed first
  uint32_t NextUnused = 0;   // slots never handed out start here
  uint32_t PoolUsed = 0;
  uint32_t HeapCount = 0;
};

// Vector -----------------------------------------------------------------------------

template <class T, uint32_t N>
class FixedVector {
  static_assert(N > 0, "at least one inline element");
  static_assert(alignof(T) <= 16, "elements fit the allocator's alignment");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  FixedVector() = default;
  FixedVector(const FixedVector&) = delete;
  FixedVector& operator=(const FixedVector&) = delete;
  ~FixedVector() {
    clear();
    Release_Heap();
  }

  uint32_t size() const { return Count; }
  uint32_t capacity() const { return Capacity; }
  bool empty() const { return Count == 0; }
  bool Uses_Inline_Storage() const { return Heap == nullptr; }

  T* data() { return Items(); }
  const T* data() const { return Items(); }
  T* begin() { return Items(); }
  T* end() { return Items() + Count; }
  const T* begin() const { return Items(); }
  const T* end() const { return Items() + Count; }

  T& operator[](uint32_t i) {
    KW_FATAL_ASSERT_TEXT(i < Count, "FixedVector index out of range");
    return Items()[i];
  }
  const T& operator[](uint32_t i) const {
    KW_FATAL_ASSERT_TEXT(i < Count, "FixedVector index out of range");
    return Items()[i];
  }
  T& back() { return (*this)[Count - 1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (Count < Capacity) {
      T* item = std::construct_at(Items() + Count, std::forward<Args>(args)...);
      ++Count;
      return *item;
    }
    // The new element is built first: the arguments may refer to elements of this vector.
    const uint32_t grown = Grown_Capacity(uint64_t(Count) + 1);
    T* fresh = static_cast<T*>(Allocate_Memory(size_t(grown) * sizeof(T)));
    std::construct_at(fresh + Count, std::forward<Args>(args)...);
    Move_To(fresh, grown);
    ++Count;
    return Items()[Count - 1];
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }

  void pop_back() {
    KW_FATAL_ASSERT_TEXT(Count != 0, "FixedVector pop_back of an empty vector");
    if (Count == 0) return;
    --Count;
    std::destroy_at(Items() + Count);
  }

  // Destroys every element; the storage stays.
  void clear() {
    while (Count != 0) pop_back();
  }

  void reserve(uint32_t wanted) {
    if (wanted <= Capacity) return;
    const uint32_t grown = Grown_Capacity(wanted);
    Move_To(static_cast<T*>(Allocate_Memory(size_t(grown) * sizeof(T))), grown);
  }

 private:
  T* Items() { return Heap != nullptr ? Heap : reinterpret_cast<T*>(Inline); }
  const T* Items() const { return Heap != nullptr ? Heap : reinterpret_cast<const T*>(Inline); }

  // At least `wanted` and at least twice the current capacity, within 32 bits.
  uint32_t Grown_Capacity(uint64_t wanted) const {
    const uint64_t doubled = uint64_t(Capacity) * 2;
    const uint64_t grown = std::max(wanted, doubled);
    KW_FATAL_ASSERT_TEXT(wanted <= UINT32_MAX, "FixedVector too large");
    return uint32_t(std::min<uint64_t>(grown, UINT32_MAX));
  }

  // Moves the first Count elements into `fresh` (capacity `grown`) and adopts it.
  void Move_To(T* fresh, uint32_t grown) {
    T* old = Items();
    std::uninitialized_move_n(old, Count, fresh);
    std::destroy_n(old, Count);
    Release_Heap();
    Heap = fresh;
    Capacity = grown;
  }

  void Release_Heap() {
    if (Heap == nullptr) return;
    Free_Memory(Heap);
    Heap = nullptr;
    Capacity = N;
  }

  T* Heap = nullptr;  // null while the inline elements are in use
  uint32_t Count = 0;
  uint32_t Capacity = N;
  alignas(T) unsigned char Inline[sizeof(T) * N];
};

// List -------------------------------------------------------------------------------

template <class T, uint32_t N>
class FixedList {
  struct Link {
    Link* Next;
    Link* Prev;
  };
  struct Node : Link {
    template <class... Args>
    explicit Node(Args&&... args) : Link{nullptr, nullptr}, Value(std::forward<Args>(args)...) {}
    T Value;
  };

 public:
  using value_type = T;
  using Pool = FixedNodePool<Node, N>;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;

    Iter() = default;
    template <bool C = Const>
      requires C
    Iter(const Iter<false>& other) : Current(other.Current) {}

    reference operator*() const { return static_cast<Node*>(Current)->Value; }
    pointer operator->() const { return &static_cast<Node*>(Current)->Value; }
    Iter& operator++() {
      Current = Current->Next;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      Current = Current->Next;
      return old;
    }
    Iter& operator--() {
      Current = Current->Prev;
      return *this;
    }
    Iter operator--(int) {
      Iter old = *this;
      Current = Current->Prev;
      return old;
    }
    bool operator==(const Iter& other) const { return Current == other.Current; }

   private:
    friend class FixedList;
    template <bool>
    friend class Iter;
    explicit Iter(Link* link) : Current(link) {}
    Link* Current = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  FixedList() : Head{&Head, &Head} {}
  FixedList(const FixedList&) = delete;
  FixedList& operator=(const FixedList&) = delete;
  ~FixedList() { clear(); }

  uint32_t size() const { return Count; }
  bool empty() const { return Count == 0; }

  iterator begin() { return iterator(Head.Next); }
  iterator end() { return iterator(&Head); }
  const_iterator begin() const { return const_iterator(Head.Next); }
  const_iterator end() const { return const_iterator(const_cast<Link*>(&Head)); }

  T& front() {
    KW_FATAL_ASSERT_TEXT(Count != 0, "FixedList front of an empty list");
    return static_cast<Node*>(Head.Next)->Value;
  }
  T& back() {
    KW_FATAL_ASSERT_TEXT(Count != 0, "FixedList back of an empty list");
    return static_cast<Node*>(Head.Prev)->Value;
  }

  // Builds the element directly before `position`.
  template <class... Args>
  iterator emplace(const_iterator position, Args&&... args) {
    void* storage = NodePool.Allocate();
    Node* node;
    try {
      node = ::new (storage) Node(std::forward<Args>(args)...);
    } catch (...) {
      NodePool.Free(storage);
      throw;
    }
    Link* next = position.Current;
    node->Next = next;
    node->Prev = next->Prev;
    next->Prev->Next = node;
    next->Prev = node;
    ++Count;
    return iterator(node);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *emplace(end(), std::forward<Args>(args)...);
  }
  template <class... Args>
  T& emplace_front(Args&&... args) {
    return *emplace(begin(), std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_front(const T& value) { emplace_front(value); }
  void push_front(T&& value) { emplace_front(std::move(value)); }

  // Unlinks the element, then destroys it; returns the element that followed it.
  iterator erase(const_iterator position) {
    Link* link = position.Current;
    KW_FATAL_ASSERT_TEXT(link != &Head, "FixedList erase of the end");
    if (link == &Head) return end();
    Link* next = link->Next;
    link->Prev->Next = next;
    next->Prev = link->Prev;
    --Count;
    Node* node = static_cast<Node*>(link);
    std::destroy_at(node);
    NodePool.Free(node);
    return iterator(next);
  }
  void pop_front() {
    KW_FATAL_ASSERT_TEXT(Count != 0, "FixedList pop_front of an empty list");
    if (Count != 0) erase(begin());
  }
  void pop_back() {
    KW_FATAL_ASSERT_TEXT(Count != 0, "FixedList pop_back of an empty list");
    if (Count != 0) erase(iterator(Head.Prev));
  }
  void clear() {
    while (Count != 0) erase(begin());
  }

  const Pool& Get_Pool() const { return NodePool; }

 private:
  Link Head;  // the sentinel: Next is the first node, Prev the last
  uint32_t Count = 0;
  Pool NodePool;
};

// Prime bucket policy ----------------------------------------------------------------

// Ascending primes: every prime below 256, then primes about 1/8 apart, up to the
// largest prime below 2^32.
inline constexpr uint32_t PRIME_BUCKET_COUNTS[] = {
    2u, 3u, 5u, 7u, 11u, 13u, 17u, 19u, 23u, 29u, 31u, 37u, 41u, 43u, 47u, 53u, 59u, 61u, 67u,
    71u, 73u, 79u, 83u, 89u, 97u, 101u, 103u, 107u, 109u, 113u, 127u, 131u, 137u, 139u, 149u,
    151u, 157u, 163u, 167u, 173u, 179u, 181u, 191u, 193u, 197u, 199u, 211u, 223u, 227u, 229u,
    233u, 239u, 241u, 251u, 283u, 331u, 373u, 421u, 479u, 541u, 613u, 691u, 787u, 887u, 1009u,
    1151u, 1297u, 1471u, 1657u, 1867u, 2111u, 2377u, 2677u, 3019u, 3407u, 3833u, 4327u, 4871u,
    5483u, 6173u, 6947u, 7817u, 8803u, 9907u, 11149u, 12547u, 14143u, 15913u, 17903u, 20143u,
    22669u, 25523u, 28723u, 32321u, 36373u, 40927u, 46049u, 51817u, 58309u, 65599u, 73819u,
    83047u, 93463u, 105167u, 118343u, 133153u, 149803u, 168533u, 189613u, 213319u, 239999u,
    270001u, 303767u, 341743u, 384469u, 432539u, 486617u, 547453u, 615887u, 692893u, 779507u,
    876947u, 986567u, 1109891u, 1248631u, 1404721u, 1580339u, 1777891u, 2000143u, 2250163u,
    2531443u, 2847893u, 3203909u, 3604417u, 4054987u, 4561877u, 5132117u, 5773679u, 6495389u,
    7307323u, 8220743u, 9248339u, 10404403u, 11704963u, 13168091u, 14814103u, 16665881u,
    18749123u, 21092779u, 23729411u, 26695609u, 30032573u, 33786659u, 38010019u, 42761287u,
    48106453u, 54119761u, 60884741u, 68495347u, 77057297u, 86689469u, 97525661u, 109716379u,
    123430961u, 138859837u, 156217333u, 175744531u, 197712607u, 222426683u, 250230023u,
    281508827u, 316697431u, 356284619u, 400820209u, 450922753u, 507288107u, 570699121u,
    642036517u, 722291083u, 812577517u, 914149741u, 1028418463u, 1156970821u, 1301592203u,
    1464291239u, 1647327679u, 1853243677u, 2084899139u, 2345511541u, 2638700497u, 2968538081u,
    3339605383u, 3757056091u, 4226688133u, 4294967291u,
};

struct PrimeRehashPolicy {
  float MaxLoadFactor = 1.0f;
  float GrowthFactor = 2.0f;

  // The largest table prime not above n; the smallest prime for n below it.
  static constexpr uint32_t Get_Prev_Bucket_Count(uint32_t n) {
    const uint32_t* end = std::end(PRIME_BUCKET_COUNTS);
    const uint32_t* above = std::upper_bound(std::begin(PRIME_BUCKET_COUNTS), end, n);
    return above == std::begin(PRIME_BUCKET_COUNTS) ? PRIME_BUCKET_COUNTS[0] : above[-1];
  }
  // The smallest table prime not below n; the largest prime for n above it.
  static constexpr uint32_t Get_Next_Bucket_Count(uint64_t n) {
    const uint32_t* end = std::end(PRIME_BUCKET_COUNTS);
    if (n > end[-1]) return end[-1];
    return *std::lower_bound(std::begin(PRIME_BUCKET_COUNTS), end, uint32_t(n));
  }

  // The fewest buckets that hold `element_count` elements within the maximum load.
  uint32_t Get_Bucket_Count(uint64_t element_count) const {
    return Get_Next_Bucket_Count(Ceil_Count(double(element_count) / MaxLoadFactor));
  }

  // 0 when `bucket_count` buckets hold element_count + element_add elements within the
  // maximum load; otherwise the bucket count to grow to.
  uint32_t Get_Rehash_Required(uint32_t bucket_count, uint64_t element_count,
                               uint64_t element_add) const {
    const double needed = double(element_count + element_add);
    if (needed <= double(bucket_count) * MaxLoadFactor) return 0;
    const double least = std::max(needed / MaxLoadFactor, double(bucket_count) * GrowthFactor);
    const uint32_t grown = Get_Next_Bucket_Count(Ceil_Count(least));
    return grown > bucket_count ? grown : 0;
  }

 private:
  static uint64_t Ceil_Count(double n) {
    if (!(n > 0.0)) return 0;
    if (n >= 4294967296.0) return uint64_t(1) << 32;
    return uint64_t(std::ceil(n));
  }
};

// Hash map ---------------------------------------------------------------------------

template <class K, class V, uint32_t N, uint32_t BucketHint, class Hash = std::hash<K>,
          class Equal = std::equal_to<K>>
class FixedHashMap {
  struct Node {
    template <class... Args>
    explicit Node(size_t hash, Args&&... args)
        : Next(nullptr), HashCode(hash), Value(std::forward<Args>(args)...) {}
    Node* Next;
    size_t HashCode;
    std::pair<const K, V> Value;
  };

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using Pool = FixedNodePool<Node, N>;
  static constexpr uint32_t INLINE_BUCKET_COUNT =
      PrimeRehashPolicy::Get_Prev_Bucket_Count(BucketHint);

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const K, V>;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    template <bool C = Const>
      requires C
    Iter(const Iter<false>& other)
        : Map(other.Map), Current(other.Current), Bucket(other.Bucket) {}

    reference operator*() const { return Current->Value; }
    pointer operator->() const { return &Current->Value; }
    Iter& operator++() {
      if (Current->Next != nullptr) {
        Current = Current->Next;
      } else {
        *this = Map->First_From(Bucket + 1);
      }
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& other) const { return Current == other.Current; }

   private:
    friend class FixedHashMap;
    template <bool>
    friend class Iter;
    Iter(const FixedHashMap* map, Node* node, uint32_t bucket)
        : Map(map), Current(node), Bucket(bucket) {}
    const FixedHashMap* Map = nullptr;
    Node* Current = nullptr;  // null at the end
    uint32_t Bucket = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  explicit FixedHashMap(float max_load_factor = 1.0f, float growth_factor = 2.0f,
                        const Hash& hash = Hash(), const Equal& equal = Equal())
      : Policy{max_load_factor, growth_factor}, Hasher(hash), Equals(equal) {}
  FixedHashMap(const FixedHashMap&) = delete;
  FixedHashMap& operator=(const FixedHashMap&) = delete;
  ~FixedHashMap() {
    clear();
    Release_Buckets();
  }

  uint32_t size() const { return Count; }
  bool empty() const { return Count == 0; }
  uint32_t bucket_count() const { return BucketCount; }
  float load_factor() const { return float(Count) / float(BucketCount); }
  float max_load_factor() const { return Policy.MaxLoadFactor; }
  void max_load_factor(float factor) { Policy.MaxLoadFactor = factor; }
  const PrimeRehashPolicy& Get_Rehash_Policy() const { return Policy; }
  const Pool& Get_Pool() const { return NodePool; }

  iterator begin() { return First_From(0); }
  iterator end() { return iterator(this, nullptr, 0); }
  const_iterator begin() const { return First_From(0); }
  const_iterator end() const { return const_iterator(this, nullptr, 0); }

  iterator find(const K& key) {
    const size_t hash = Hasher(key);
    const uint32_t bucket = Bucket_Of(hash);
    for (Node* node = Buckets[bucket]; node != nullptr; node = node->Next)
      if (node->HashCode == hash && Equals(node->Value.first, key))
        return iterator(this, node, bucket);
    return end();
  }
  const_iterator find(const K& key) const { return const_cast<FixedHashMap*>(this)->find(key); }
  bool contains(const K& key) const { return find(key) != end(); }
  uint32_t count(const K& key) const { return contains(key) ? 1 : 0; }

  // Inserts {key, V(args...)} unless the key is present; the bool tells which.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const K& key, Args&&... args) {
    iterator found = find(key);
    if (found != end()) return {found, false};
    const uint32_t grown = Policy.Get_Rehash_Required(BucketCount, Count, 1);
    if (grown != 0) Relink(grown);
    const size_t hash = Hasher(key);
    const uint32_t bucket = Bucket_Of(hash);
    void* storage = NodePool.Allocate();
    Node* node;
    try {
      node = ::new (storage) Node(hash, std::piecewise_construct, std::forward_as_tuple(key),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      NodePool.Free(storage);
      throw;
    }
    node->Next = Buckets[bucket];
    Buckets[bucket] = node;
    ++Count;
    return {iterator(this, node, bucket), true};
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    return try_emplace(value.first, value.second);
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    return try_emplace(value.first, std::move(value.second));
  }

  // Unlinks the element, then destroys it; returns the element that followed it.
  iterator erase(const_iterator position) {
    Node* node = position.Current;
    KW_FATAL_ASSERT_TEXT(node != nullptr, "FixedHashMap erase of the end");
    if (node == nullptr) return end();
    iterator next(this, node, position.Bucket);
    ++next;
    Unlink(node, position.Bucket);
    Destroy_Node(node);
    return next;
  }
  uint32_t erase(const K& key) {
    iterator found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }

  // Destroys every element; the bucket array stays.
  void clear() {
    // Unlink everything first, so that destructors see an empty map.
    Node* chain = nullptr;
    for (uint32_t i = 0; i < BucketCount; ++i) {
      while (Node* node = Buckets[i]) {
        Buckets[i] = node->Next;
        node->Next = chain;
        chain = node;
      }
    }
    Count = 0;
    while (chain != nullptr) {
      Node* node = chain;
      chain = chain->Next;
      Destroy_Node(node);
    }
  }

  // Rebuilds with at least `buckets` buckets and enough for the elements at the maximum
  // load (a table prime); a smaller result than the current count changes nothing.
  void rehash(uint32_t buckets) {
    const uint32_t wanted = std::max(PrimeRehashPolicy::Get_Next_Bucket_Count(buckets),
                                     Policy.Get_Bucket_Count(Count));
    if (wanted > BucketCount) Relink(wanted);
  }

 private:
  uint32_t Bucket_Of(size_t hash) const { return uint32_t(hash % BucketCount); }

  iterator First_From(uint32_t bucket) const {
    auto* self = const_cast<FixedHashMap*>(this);
    for (; bucket < BucketCount; ++bucket)
      if (Buckets[bucket] != nullptr) return iterator(self, Buckets[bucket], bucket);
    return iterator(self, nullptr, 0);
  }

  void Unlink(Node* node, uint32_t bucket) {
    Node** link = &Buckets[bucket];
    while (*link != node) link = &(*link)->Next;
    *link = node->Next;
    --Count;
  }

  void Destroy_Node(Node* node) {
    std::destroy_at(node);
    NodePool.Free(node);
  }

  void Relink(uint32_t buckets) {
    // Bucket counts only grow, so a new array is always beyond the inline one.
    Node** fresh = static_cast<Node**>(Allocate_Memory(size_t(buckets) * sizeof(Node*)));
    std::fill_n(fresh, buckets, nullptr);
    for (uint32_t i = 0; i < BucketCount; ++i) {
      while (Node* node = Buckets[i]) {
        Buckets[i] = node->Next;
        const uint32_t target = uint32_t(node->HashCode % buckets);
        node->Next = fresh[target];
        fresh[target] = node;
      }
    }
    Release_Buckets();
    Buckets = fresh;
    BucketCount = buckets;
  }

  void Release_Buckets() {
    if (Buckets != Inline) Free_Memory(Buckets);
    Buckets = Inline;
    BucketCount = INLINE_BUCKET_COUNT;
  }

  PrimeRehashPolicy Policy;
  Hash Hasher;
  Equal Equals;
  Node** Buckets = Inline;
  uint32_t BucketCount = INLINE_BUCKET_COUNT;
  uint32_t Count = 0;
  Node* Inline[INLINE_BUCKET_COUNT] = {};
  Pool NodePool;
};
