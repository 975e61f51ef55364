// Multi-linked lists.
//
// Each list is a circular doubly-linked chain through a sentinel node. A member's
// memberships map leads straight to its node in any list, so the list itself is only
// walked by iteration and by the optional check pass.
#include "KWCore/MultiLinkedList.h"

#include <memory>

#include "KWCore/Assert.h"
#include "KWCore/MemoryAllocator.h"

// Keeps each list's chain of nodes and its members' maps in step. An add claims the map entry
// first, where a refused insert is the duplicate test, and Link_Before then splices a node in and
// stores it in that entry. A removal finds the entry, clears it and has Drop_Node splice the node
// out. Link_Before and Drop_Node carry the changes to Count, and both end in After_Change, so
// chain, count and maps must agree by that point when checking is on.
constinit const TypeRecordClass GenericMultiLinkedList::Type_Record(nullptr,
                                                                    "GenericMultiLinkedList");

// Nodes ------------------------------------------------------------------------------

MultiListNode* GenericMultiLinkedList::Allocate_Node(MultiListNode* next, MultiListNode* prev,
                                                     ListMembershipClass* member) {
  // A null Member marks the embedded node as free. A member that joins A and then B has its own
  // node in A and an allocated one in B; once it leaves A, the next list it joins gets the
  // embedded node again.
  if (member->OwnNode.Member == nullptr) {
    member->OwnNode = MultiListNode{next, prev, member};
    return &member->OwnNode;
  }
  void* block = Allocate_Memory(sizeof(MultiListNode));
  return std::construct_at(static_cast<MultiListNode*>(block), MultiListNode{next, prev, member});
}

void GenericMultiLinkedList::Free_Node(MultiListNode* node) {
  // The address tells the two kinds of node apart. An embedded node is part of the member and must
  // not reach Free_Memory.
  if (node->Member != nullptr && node == &node->Member->OwnNode) {
    node->Member = nullptr;
    return;
  }
  Free_Memory(node);
}

void GenericMultiLinkedList::Link_Before(ListMembershipClass* member, int32_t index,
                                         MultiListNode* next) {
  // The old predecessor has to be read before next->Prev is overwritten. In an empty list next and
  // next->Prev are both the sentinel, so the new node points to it both ways without a special
  // case.
  MultiListNode* node = Allocate_Node(next, next->Prev, member);
  next->Prev->Next = node;
  next->Prev = node;
  // The entry held null since the insert; it needs its node before After_Change, because
  // Check_List compares the two.
  member->Memberships.Slot_At(index).Value = node;
  ++Count;
  After_Change();
}

// Leaves the member's map alone, so the caller must clear the entry that still points at this
// node.
void GenericMultiLinkedList::Drop_Node(MultiListNode* node) {
  node->Next->Prev = node->Prev;
  node->Prev->Next = node->Next;
  Free_Node(node);
  --Count;
  After_Change();
}

// Lists ------------------------------------------------------------------------------

GenericMultiLinkedList::GenericMultiLinkedList(int32_t) : Sentinel{&Sentinel, &Sentinel, nullptr} {}

GenericMultiLinkedList::~GenericMultiLinkedList() { Remove_All(); }

bool GenericMultiLinkedList::Add_Tail(ListMembershipClass* member) {
  if (member == nullptr) return false;
  const auto result = member->Memberships.Insert(this, nullptr);
  if (!result.Added) return false;
  Link_Before(member, result.Index, &Sentinel);
  return true;
}

bool GenericMultiLinkedList::Add_Head(ListMembershipClass* member) {
  if (member == nullptr) return false;
  const auto result = member->Memberships.Insert(this, nullptr);
  if (!result.Added) return false;
  Link_Before(member, result.Index, Sentinel.Next);
  return true;
}

bool GenericMultiLinkedList::Insert_Before(ListMembershipClass* member,
                                           ListMembershipClass* anchor) {
  if (member == nullptr || anchor == nullptr) return false;
  // The anchor is looked up before the insert, so a missing anchor leaves no half-made entry in
  // the member's map.
  const int32_t anchor_index = anchor->Memberships.Find_Index(this);
  if (anchor_index < 0) return false;
  MultiListNode* anchor_node = anchor->Memberships.Slot_At(anchor_index).Value;
  const auto result = member->Memberships.Insert(this, nullptr);
  if (!result.Added) return false;
  Link_Before(member, result.Index, anchor_node);
  return true;
}

void GenericMultiLinkedList::Unlink_Node(ListMembershipMap& memberships, int32_t index,
                                         bool erase) {
  auto& slot = memberships.Slot_At(index);
  // Copied out first because the slot is cleared below and the node is still needed for the
  // unlinking.
  MultiListNode* node = slot.Value;
  if (erase) {
    slot.Key = nullptr;
    slot.Value = nullptr;
    memberships.Fix_Probe_Chain(index);
  }
  Drop_Node(node);
}

ListMembershipClass* GenericMultiLinkedList::Remove(ListMembershipClass* member) {
  if (member == nullptr) return nullptr;
  const int32_t index = member->Memberships.Find_Index(this);
  if (index < 0) return nullptr;
  Unlink_Node(member->Memberships, index, true);
  return member;
}

bool GenericMultiLinkedList::Remove_Tail(ListMembershipClass*& member) {
  member = nullptr;
  MultiListNode* node = Sentinel.Prev;
  if (node == &Sentinel) return false;

  ListMembershipClass* tail = node->Member;
  const int32_t index = tail != nullptr ? tail->Memberships.Find_Index(this) : -1;
  // A negative index also covers a null tail, so the second test never dereferences one.
  if (index < 0 || tail->Memberships.Slot_At(index).Value != node) {
    // The member lost its record of this list: unlink the node anyway so that emptying
    // the list always ends.
    KW_ASSERT_MSG(false,
                  "GenericMultiLinkedList::Remove_Tail: the tail member has no "
                  "membership record for this list; its node is unlinked anyway");
    Drop_Node(node);
    return true;
  }
  Unlink_Node(tail->Memberships, index, true);
  member = tail;
  return true;
}

void GenericMultiLinkedList::Remove_All() {
  ListMembershipClass* member = nullptr;
  // Each true result has taken one node out, even when it reports a null member, so the loop ends.
  while (Remove_Tail(member)) {
  }
}

GenericMultiLinkedList::NodeIterator GenericMultiLinkedList::Iterator_At(
    ListMembershipClass* member) const {
  auto* self = const_cast<GenericMultiLinkedList*>(this);
  const int32_t index = member != nullptr ? member->Memberships.Find_Index(self) : -1;
  if (index < 0) return Begin();
  return {this, member->Memberships.Slot_At(index).Value};
}

GenericMultiLinkedList::NodeIterator GenericMultiLinkedList::Reverse_Iterator_At(
    ListMembershipClass* member) const {
  auto* self = const_cast<GenericMultiLinkedList*>(this);
  const int32_t index = member != nullptr ? member->Memberships.Find_Index(self) : -1;
  if (index < 0) return Reverse_Begin();
  return {this, member->Memberships.Slot_At(index).Value};
}

bool GenericMultiLinkedList::Check_List() const {
  auto* self = const_cast<GenericMultiLinkedList*>(this);
  bool consistent = true;
  int32_t walked = 0;
  const MultiListNode* prev = &Sentinel;
  for (const MultiListNode* node = Sentinel.Next; node != &Sentinel; node = node->Next) {
    if (++walked > Count) {  // also stops a corrupted, endless chain
      consistent = false;
      break;
    }
    // Stops here since the member is dereferenced next; a wrong map entry below is only noted, as
    // the chain can still be followed.
    if (node->Prev != prev || node->Member == nullptr) {
      consistent = false;
      break;
    }
    const int32_t index = node->Member->Memberships.Find_Index(self);
    if (index < 0 || node->Member->Memberships.Slot_At(index).Value != node) consistent = false;
    prev = node;
  }
  // Catches a chain that is too short, such as one node walked with a Count of 2.
  if (consistent && (walked != Count || Sentinel.Prev != prev)) consistent = false;
  KW_ASSERT_MSG(consistent,
                "GenericMultiLinkedList check: the links, the count or a member's "
                "memberships disagree");
  return consistent;
}

// Members ----------------------------------------------------------------------------

void ListMembershipClass::Remove_From_All_Lists() {
  // Drop_Node does not change the map, so the iterator stays usable; the entries go together
  // afterwards.
  for (auto it = Memberships.Begin(); !it.Is_End(); ++it) it->Key->Drop_Node(it->Value);
  Memberships.Clear(true);
}
