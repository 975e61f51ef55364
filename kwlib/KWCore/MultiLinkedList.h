// Multi-linked lists: ordered lists of objects that may sit in any number of lists.
//
// Objects derive from ListMembershipClass, which maps each list the object is in to
// the link node that represents it there (a FastPtrHashMap with 4 inline slots: an
// object in up to three lists allocates nothing for its memberships). Adding, finding
// and removing an object therefore take constant time and never search a list. The
// node of one list lives inside the member, so an object that is in a single list at a
// time (a task in a scheduler bucket) never allocates a node and is unlinked without
// touching memory of its own beyond its neighbours.
//
// Ownership: a list never owns or deletes its members. A member that is destroyed
// leaves every list it is in (Remove_From_All_Lists); a list that is destroyed unlinks
// every member first, so neither side is left with a dangling record. Add_Tail_With_Ref
// takes one reference to the member (RefCountClass); whoever empties such a list
// releases those references.
//
// Contract:
// - Adding a member twice to one list is refused (false); removing an absent member
//   returns null. Order is the order the adds gave.
// - A membership that cannot be found while a list is emptied (a corrupted member) is
//   reported with a non-fatal assert and its node is unlinked anyway.
// - Consistency problems of the memberships raise the FastPtrHash asserts.
// - With the check flag set, every add and unlink walks the whole list afterwards and
//   reports any inconsistency (a debugging aid; it changes nothing).
//
// Thread safety: none. A list and its members are used by one thread at a time; the
// owner locks.
#pragma once

#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "KWCore/FastPtrHash.h"
#include "KWCore/RefCount.h"
#include "KWCore/TypeRecord.h"

class GenericMultiLinkedList;
class ListMembershipClass;

// One member's place in one list.
struct MultiListNode {
  MultiListNode* Next;
  MultiListNode* Prev;
  ListMembershipClass* Member;  // null only in a list's sentinel
};

// The memberships of an object: list -> its node in that list.
using ListMembershipMap = FastPtrHashMap<GenericMultiLinkedList*, MultiListNode*, 4>;

class ListMembershipClass {
 public:
  ListMembershipClass() = default;
  // A copy is a new object that is in no list; assignment keeps each side's lists.
  ListMembershipClass(const ListMembershipClass&) : ListMembershipClass() {}
  ListMembershipClass& operator=(const ListMembershipClass&) { return *this; }
  virtual ~ListMembershipClass() { Remove_From_All_Lists(); }

  // Unlinks this object from every list it is in and frees its memberships' storage.
  void Remove_From_All_Lists();

  bool Is_In_List(const GenericMultiLinkedList* list) const {
    return Memberships.Contains(const_cast<GenericMultiLinkedList*>(list));
  }
  uint32_t Get_List_Count() const { return Memberships.Count(); }

  // Calls f(GenericMultiLinkedList*) for every list this object is in, in slot order.
  // f must not add this object to a list or remove it from one.
  template <class F>
  void For_Each_List(F&& f) {
    for (auto it = Memberships.Begin(); !it.Is_End(); ++it) f(it->Key);
  }

 protected:
  ListMembershipMap Memberships;

 private:
  friend class GenericMultiLinkedList;

  // The embedded node; free while its Member is null.
  MultiListNode OwnNode{nullptr, nullptr, nullptr};
};

class GenericMultiLinkedList {
 public:
  static const TypeRecordClass Type_Record;

  // Iteration over the nodes; Get_Member is null at the end.
  class NodeIterator {
   public:
    NodeIterator(const GenericMultiLinkedList* list, MultiListNode* node)
        : List(list), Node(node) {}
    ListMembershipClass* Get_Member() const { return Node->Member; }
    bool Is_End() const { return Node == &List->Sentinel; }
    NodeIterator& Next() {
      Node = Node->Next;
      return *this;
    }
    NodeIterator& Prev() {
      Node = Node->Prev;
      return *this;
    }
    bool operator==(const NodeIterator& other) const { return Node == other.Node; }

   private:
    const GenericMultiLinkedList* List;
    MultiListNode* Node;
  };

  // The argument is ignored (kept for the list kinds that pass one through).
  explicit GenericMultiLinkedList(int32_t unused = 0);
  // Unlinks every member (a list is never destroyed with members still pointing at it).
  virtual ~GenericMultiLinkedList();
  GenericMultiLinkedList(const GenericMultiLinkedList&) = delete;
  GenericMultiLinkedList& operator=(const GenericMultiLinkedList&) = delete;

  virtual const TypeRecordClass* Get_Type() const { return &Type_Record; }

  // False when the member is already in this list.
  bool Add_Tail(ListMembershipClass* member);
  bool Add_Head(ListMembershipClass* member);
  // False when the member is already in this list or the anchor is not.
  bool Insert_Before(ListMembershipClass* member, ListMembershipClass* anchor);
  // Add_Tail; when added, the list takes one reference to the object.
  template <class T>
    requires std::is_base_of_v<ListMembershipClass, T> && std::is_base_of_v<RefCountClass, T>
  bool Add_Tail_With_Ref(T* object) {
    if (!Add_Tail(object)) return false;
    static_cast<RefCountClass*>(object)->Add_Ref();
    return true;
  }

  // The member, or null when it is not in this list.
  ListMembershipClass* Remove(ListMembershipClass* member);
  // False for an empty list; otherwise unlinks the last node and reports its member
  // (null when the member had no record of this list).
  bool Remove_Tail(ListMembershipClass*& member);
  // Remove_Tail until the list is empty.
  void Remove_All();

  bool Contains(const ListMembershipClass* member) const {
    return member != nullptr && member->Is_In_List(this);
  }
  int32_t Get_Count() const { return Count; }
  bool Is_Empty() const { return Count == 0; }
  ListMembershipClass* Get_Head() const { return Sentinel.Next->Member; }
  ListMembershipClass* Get_Tail() const { return Sentinel.Prev->Member; }

  NodeIterator Begin() const { return {this, Sentinel.Next}; }
  NodeIterator Reverse_Begin() const { return {this, Sentinel.Prev}; }
  NodeIterator End() const { return {this, const_cast<MultiListNode*>(&Sentinel)}; }
  // At the member's node; when the member is not in this list, the first node (forward)
  // or the last node (reverse).
  NodeIterator Iterator_At(ListMembershipClass* member) const;
  NodeIterator Reverse_Iterator_At(ListMembershipClass* member) const;

  // Unlinks the node stored at `index` of `memberships` (a member's map entry for this
  // list); with erase, the map entry is removed too.
  void Unlink_Node(ListMembershipMap& memberships, int32_t index, bool erase);

  void Set_Check(bool check) { CheckFlag = check ? 1 : 0; }
  // Walks the list and reports any inconsistency (non-fatal); true when consistent.
  bool Check_List() const;

 private:
  friend class ListMembershipClass;

  static MultiListNode* Allocate_Node(MultiListNode* next, MultiListNode* prev,
                                      ListMembershipClass* member);
  static void Free_Node(MultiListNode* node);
  // Stores the node for the entry just inserted at `index` of the member's map.
  void Link_Before(ListMembershipClass* member, int32_t index, MultiListNode* next);
  // Splices the node out, frees it and counts it out.
  void Drop_Node(MultiListNode* node);
  void After_Change() const {
    if (CheckFlag) Check_List();
  }

  MultiListNode Sentinel;
  int32_t Count = 0;
  uint8_t CheckFlag = 0;
};

// A list kind with two more hooks: a notification about a member that left (nothing in
// the base) and a removal predicate (false in the base).
class HookedMultiLinkedList : public GenericMultiLinkedList {
 public:
  using GenericMultiLinkedList::GenericMultiLinkedList;
  virtual void On_Member_Detached(ListMembershipClass* member) { (void)member; }
  virtual bool Is_Removal_Target() const { return false; }
};

// A list of T (derived from ListMembershipClass).
template <class T, class Base = GenericMultiLinkedList>
class MultiLinkedList : public Base {
  static_assert(std::is_base_of_v<ListMembershipClass, T>,
                "members derive from ListMembershipClass");
  static_assert(std::is_base_of_v<GenericMultiLinkedList, Base>, "Base is a list kind");

 public:
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T*;
    using difference_type = std::ptrdiff_t;
    using pointer = T* const*;
    using reference = T*;

    Iterator() : Node(nullptr, nullptr) {}
    explicit Iterator(GenericMultiLinkedList::NodeIterator node) : Node(node) {}
    T* operator*() const { return static_cast<T*>(Node.Get_Member()); }
    Iterator& operator++() {
      Node.Next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      Node.Next();
      return old;
    }
    Iterator& operator--() {
      Node.Prev();
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      Node.Prev();
      return old;
    }
    bool operator==(const Iterator& other) const { return Node == other.Node; }
    bool Is_End() const { return Node.Is_End(); }

   private:
    GenericMultiLinkedList::NodeIterator Node;
  };

  using Base::Base;

  bool Add_Tail(T* member) { return Base::Add_Tail(member); }
  bool Add_Head(T* member) { return Base::Add_Head(member); }
  bool Insert_Before(T* member, T* anchor) { return Base::Insert_Before(member, anchor); }
  T* Remove(T* member) { return static_cast<T*>(Base::Remove(member)); }
  bool Remove_Tail(T*& member) {
    ListMembershipClass* removed = nullptr;
    const bool result = Base::Remove_Tail(removed);
    member = static_cast<T*>(removed);
    return result;
  }
  T* Get_Head() const { return static_cast<T*>(Base::Get_Head()); }
  T* Get_Tail() const { return static_cast<T*>(Base::Get_Tail()); }

  Iterator Begin() const { return Iterator(Base::Begin()); }
  Iterator End() const { return Iterator(Base::End()); }
  // A reverse walk starts here and steps with -- until Is_End.
  Iterator Reverse_Begin() const { return Iterator(Base::Reverse_Begin()); }
  Iterator begin() const { return Begin(); }
  Iterator end() const { return End(); }
  Iterator Iterator_At(T* member) const { return Iterator(Base::Iterator_At(member)); }
  Iterator Reverse_Iterator_At(T* member) const {
    return Iterator(Base::Reverse_Iterator_At(member));
  }
};
