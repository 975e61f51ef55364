// The observer hive.
//
// Lifetimes, the part that needs care:
// - The subject table holds one reference to each SubjectNode. A node leaves the table
//   when its last topic goes; while any notification of the hive runs, the node is also
//   kept in PendingReleases, so walks on it (and on its lists) stay valid until the
//   outermost notification returns.
// - The key-node map holds one reference to each HiveKeyNode; the key node holds its
//   observer. A walk keeps references to the members it called, so a member that leaves
//   (and may be destroyed) during the walk is never mistaken for a new member that reuses
//   its address.
// - Lists are referenced by their node's ObserverMap and by the walk using them; a list
//   leaves the map only when empty.
// Every table entry is taken out of its table before the reference it held is dropped,
// so destructors never run inside a table operation.
#include "kwobserver/Hive.h"

#include <utility>

namespace KWObserver {

namespace {

constexpr char RECURSION_PROBLEM[] =
    "Fatal-ling before we blow the stack due to too many levels of recursion.";

void Misuse_Assert(bool condition, const char* text) {
  KW_ASSERT_EX(condition, text, Traits::Facility, nullptr, true);
}

}  // namespace

// Key nodes ------------------------------------------------------------------------------

HiveKeyNode::~HiveKeyNode() = default;

void HiveKeyNode::Set_Callback(ObserverBase* observer) {
  if (!Callback) {
    Callback = observer;
    return;
  }
  Misuse_Assert(Callback->Is_Equal(*observer), "Callback->Is_Equal(callback)");
}

void HiveKeyNode::Invoke(SubjectNode* node, const NameRefClass& topic, void* message) {
  ObserverBase* observer = Callback.Get();
  if (observer->Is_One_Shot()) Owner->Add_One_Shot(node, this);
  observer->Notify(node->Get_Subject_Ptr(), topic, message);
}

uint32_t HiveKeyNode::Get_Observer_List_Count() const {
  uint32_t count = 0;
  const_cast<HiveKeyNode*>(this)->For_Each_List([&count](GenericMultiLinkedList* list) {
    if (list->Get_Type() == &ObserverList::Type_Record) ++count;
  });
  return count;
}

void HiveKeyNode::Detach_All() {
  FixedVector<RefCountPtr<ObserverList>, Traits::DetachInlineCount> lists;
  For_Each_List([&lists](GenericMultiLinkedList* list) {
    if (list->Get_Type() != &ObserverList::Type_Record) return;
    auto* observers = static_cast<ObserverList*>(list);
    if (!observers->Is_Removal_Target()) return;
    Misuse_Assert(!observers->Is_Empty(), "!olist->Is_Empty()");
    lists.emplace_back(observers);
  });
  for (RefCountPtr<ObserverList>& list : lists) {
    list->Remove(this);
    list->On_Member_Detached(this);
  }
}

void HiveKeyNode::Detach_And_Erase() {
  RefCountPtr<HiveKeyNode> self(this);
  Detach_All();
  if (Owner != nullptr) Owner->Erase_Exact_Key_Node(this);
}

// Observer lists ---------------------------------------------------------------------------

constinit const TypeRecordClass ObserverList::Type_Record(&GenericMultiLinkedList::Type_Record,
                                                          "KWObserver::ObserverList");

ObserverList::~ObserverList() { Misuse_Assert(Get_Count() == 0, "Get_Count() == 0"); }

void ObserverList::On_Member_Detached(ListMembershipClass* member) {
  Owner->Remove_Observer_Key(static_cast<HiveKeyNode*>(member), Is_Empty(), this);
}

// Auto-remove lists ------------------------------------------------------------------------

void AutoRemoveList::Remove_All_Observers() {
  while (HiveKeyNode* key = Get_Head()) {
    RefCountPtr<HiveKeyNode> hold(key);
    Remove(key);
    key->Detach_And_Erase();
  }
}

// Subject nodes ----------------------------------------------------------------------------

SubjectNode::~SubjectNode() {
  Misuse_Assert(ObserverMap.Count() == 0, "ObserverMap.empty()");
  if (Owner != nullptr) Owner->Remove_Subject_Node(this);
}

bool SubjectNode::Is_Hive_Clearing() const { return Owner != nullptr && Owner->Is_Clearing(); }

ObserverList* SubjectNode::Find_List(const NameRefClass& topic) {
  const int32_t index = ObserverMap.Find_Index(topic.Get_Entry());
  return index >= 0 ? ObserverMap.Slot_At(index).Value.Get() : nullptr;
}

bool SubjectNode::Add_Key(const NameRefClass& topic, HiveKeyNode* key) {
  ObserverList* list = Find_List(topic);
  if (list == nullptr) {
    RefCountPtr<ObserverList> created(new ObserverList(this));
    list = created.Get();
    ObserverMap.Insert(topic.Get_Entry(), std::move(created));
  }
  return list->Add_Tail(key);
}

bool SubjectNode::Remove_Key(const NameRefClass& topic, HiveKeyNode* key) {
  ObserverList* list = Find_List(topic);
  if (list == nullptr) return false;
  Changed = true;
  if (list->Remove(key) == nullptr) return false;
  if (list->Is_Empty()) Erase_Topic(topic.Get_Entry(), list);
  return true;
}

void SubjectNode::Erase_Topic(NameTableEntryClass* topic, const ObserverList* expected) {
  const int32_t index = ObserverMap.Find_Index(topic);
  if (index < 0) return;
  RefCountPtr<ObserverList>& stored = ObserverMap.Slot_At(index).Value;
  if (expected != nullptr && stored.Get() != expected) return;
  RefCountPtr<ObserverList> list = std::move(stored);
  ObserverMap.Remove(topic);
}

void SubjectNode::Remove_Observer_Key(HiveKeyNode* key, bool erase, ObserverList* list) {
  Changed = true;
  if (!erase) return;
  Erase_Topic(key->Get_Callback()->Get_Topic_Key().Get_Entry(), list);
  // Last: this may release the node.
  if (ObserverMap.Count() == 0 && Owner != nullptr) Owner->Remove_Subject_Node(this);
}

void SubjectNode::Notify_Observers(const NameRefClass& topic, void* message) {
  const int32_t index = ObserverMap.Find_Index(topic.Get_Entry());
  if (index < 0) return;
  RefCountPtr<ObserverList> list = ObserverMap.Slot_At(index).Value;

  if (RecurseLevel + 1 >= Traits::MaxRecurseCount) {
    KW_ASSERT_EX(false, "RecurseLevel < Tr::MaxRecurseCount", GLOBAL_FACILITY, RECURSION_PROBLEM,
                 true);
    return;  // one level less than the stack could take
  }
  ++RecurseLevel;

  // The members called so far, in call order.
  FixedVector<RefCountPtr<HiveKeyNode>, Traits::CalledInlineCount> called;
  called.reserve(uint32_t(list->Get_Count()));
  const bool changed_at_entry = Changed;
  Changed = false;
  bool changed_during = false;

  auto member = list->Begin();
  uint32_t matched = 0;
  for (;;) {
    // Skip the members already called, matched in the order they were called.
    for (; matched < called.size() && !member.Is_End(); ++matched) {
      if (*member == called[matched].Get()) ++member;
    }
    if (member.Is_End()) break;

    HiveKeyNode* key = *member;
    called.emplace_back(key);
    key->Invoke(this, topic, message);

    if (Changed) {
      // A member left one of this node's lists: its list node may be gone.
      Changed = false;
      changed_during = true;
      member = list->Begin();
      matched = 0;
    } else {
      matched = called.size() - 1;  // steps past the member just called
    }
  }

  if (changed_at_entry || changed_during) Changed = true;
  --RecurseLevel;
}

// The hive ---------------------------------------------------------------------------------

Hive::~Hive() {
  Misuse_Assert(RecurseCount == 0, "RecurseCount == 0");
  Clearing = true;
  RecurseCount = 1;  // nodes that empty now wait in PendingReleases

  DeferredEvents.clear();
  for (auto& entry : HiveKeyNodeMap) entry.second->Detach_All();
  HiveKeyNodeMap.clear();

  // Every node has emptied by now; take any that remain out before releasing them.
  for (auto it = SubjectTable.Begin(); !it.Is_End(); ++it) {
    it->Value->Removed = true;
    PendingReleases.push_back(std::move(it->Value));
  }
  SubjectTable.Clear(true);
  PendingReleases.clear();

  NullSubjectNode.Owner = nullptr;
  OneShotRemoveList.clear();
  RecurseCount = 0;
}

SubjectNode* Hive::Find_Subject_Node(const void* subject) {
  if (subject == nullptr) return &NullSubjectNode;
  const int32_t index = SubjectTable.Find_Index(subject);
  return index >= 0 ? SubjectTable.Slot_At(index).Value.Get() : nullptr;
}

SubjectNode* Hive::Find_Or_Create_Node(const void* subject) {
  if (SubjectNode* node = Find_Subject_Node(subject)) return node;
  RefCountPtr<SubjectNode> created(new SubjectNode(this, subject));
  SubjectNode* node = created.Get();
  SubjectTable.Insert(subject, std::move(created));
  return node;
}

HiveKeyNode* Hive::Find_Key_Node(ObserverBase* observer) {
  const auto found = HiveKeyNodeMap.find(observer);
  return found != HiveKeyNodeMap.end() ? found->second.Get() : nullptr;
}

HiveKeyNode* Hive::Find_Or_Create_Key_Node(ObserverBase* observer) {
  if (HiveKeyNode* key = Find_Key_Node(observer)) return key;
  const auto inserted =
      HiveKeyNodeMap.try_emplace(observer, RefCountPtr<HiveKeyNode>(new HiveKeyNode(this)));
  return inserted.first->second.Get();
}

uint32_t Hive::Erase_Key_Node(ObserverBase* observer) { return HiveKeyNodeMap.erase(observer); }

void Hive::Erase_Exact_Key_Node(HiveKeyNode* key) {
  const auto found = HiveKeyNodeMap.find(key->Get_Callback());
  if (found != HiveKeyNodeMap.end() && found->second.Get() == key) HiveKeyNodeMap.erase(found);
}

void Hive::Remove_Subject_Node(SubjectNode* node) {
  if (node == &NullSubjectNode || node->Removed) return;
  node->Removed = true;
  if (RecurseCount != 0) PendingReleases.emplace_back(node);
  const int32_t index = SubjectTable.Find_Index(node->Subject);
  if (index < 0) return;
  RefCountPtr<SubjectNode>& stored = SubjectTable.Slot_At(index).Value;
  if (stored.Get() != node) return;
  RefCountPtr<SubjectNode> released = std::move(stored);
  SubjectTable.Remove(node->Subject);
}

void Hive::Add_Observer(const void* subject, ObserverBase* observer) {
  Misuse_Assert(observer != nullptr, "callback");
  if (observer == nullptr) return;
  RefCountPtr<ObserverBase> hold(observer);

  SubjectNode* node = Find_Or_Create_Node(subject);
  HiveKeyNode* key = Find_Or_Create_Key_Node(observer);
  key->Set_Callback(observer);
  AutoRemoveList* auto_remove = observer->Get_AutoRemove_Observer();
  if (auto_remove != nullptr) auto_remove->Add_Tail(key);

  const bool was_added = node->Add_Key(observer->Get_Topic_Key(), key);
  Misuse_Assert(was_added || auto_remove != nullptr,
                "was_added || callback->Get_AutoRemove_Observer()");
}

void Hive::Remove_Observer(const void* subject, ObserverBase* observer) {
  if (observer == nullptr) return;
  RefCountPtr<ObserverBase> hold(observer);
  Remove_Observer_From_Node(Find_Subject_Node(subject), observer);
}

void Hive::Remove_Observer_From_Node(SubjectNode* node, ObserverBase* observer) {
  const bool auto_remove = observer->Get_AutoRemove_Observer() != nullptr;
  HiveKeyNode* found = Find_Key_Node(observer);
  if (found == nullptr) {
    if (!auto_remove) Misuse_Assert(false, "it != HiveKeyNodeMap.end()");
    return;
  }
  RefCountPtr<HiveKeyNode> key(found);

  const bool removed = node != nullptr && node->Remove_Key(observer->Get_Topic_Key(), found);
  if (!removed) {
    if (!auto_remove)
      Misuse_Assert(false,
                    "false && \"Attempt to remove observer that was never registered; consider "
                    "changing it to an AutoRemove observer\"");
    return;
  }
  if (found->Get_Observer_List_Count() == 0)
    Misuse_Assert(Erase_Key_Node(observer) > 0, "HiveKeyNodeMap.erase(HiveKeyNode(callback)) > 0");
  if (node != &NullSubjectNode && node->ObserverMap.Count() == 0) Remove_Subject_Node(node);
}

void Hive::Notify(const void* subject, void* message, const NameRefClass& topic) {
  Notify_No_Subject(subject, message, topic);
  if (subject == nullptr) return;

  Enter_Notification();
  const int32_t index = SubjectTable.Find_Index(subject);
  if (index >= 0) {
    SubjectNode* node = SubjectTable.Slot_At(index).Value.Get();
    Misuse_Assert(node->Get_Subject_Ptr() == subject, "node->Get_Subject_Ptr() == subject");
    node->Notify_Observers(topic, message);
    Remove_One_Shots(node);
  }
  Leave_Notification();
  Misuse_Assert(RecurseCount != 0 || OneShotRemoveList.empty(),
                "RecurseCount || OneShotRemoveList.empty()");
}

void Hive::Notify_No_Subject(const void* subject, void* message, const NameRefClass& topic) {
  Enter_Notification();
  // Nested publications restore the subject of the one they interrupted.
  const void* outer_subject = NullSubjectNode.Subject;
  NullSubjectNode.Subject = subject;
  NullSubjectNode.Notify_Observers(topic, message);
  NullSubjectNode.Subject = outer_subject;
  Remove_One_Shots(&NullSubjectNode);
  Leave_Notification();
  Misuse_Assert(RecurseCount != 0 || OneShotRemoveList.empty(),
                "RecurseCount || OneShotRemoveList.empty()");
}

void Hive::Leave_Notification() {
  if (--RecurseCount != 0) return;
  std::vector<RefCountPtr<SubjectNode>> released;
  released.swap(PendingReleases);
}

void Hive::Add_One_Shot(SubjectNode* node, HiveKeyNode* key) {
  OneShotRemoveList.push_back(OneShotEntry{node, RefCountPtr<HiveKeyNode>(key)});
}

void Hive::Remove_One_Shots(SubjectNode* node) {
  for (auto it = OneShotRemoveList.begin(); it != OneShotRemoveList.end();) {
    if (it->Node != node) {
      ++it;
      continue;
    }
    RefCountPtr<HiveKeyNode> key = std::move(it->Key);
    it = OneShotRemoveList.erase(it);
    ObserverBase* observer = key->Get_Callback();
    // Already gone (removed by hand, or by an earlier entry of the same observer).
    ObserverList* list = node->Find_List(observer->Get_Topic_Key());
    if (list == nullptr || !list->Contains(key.Get())) continue;
    Remove_Observer_From_Node(node, observer);
  }
}

void Hive::Queue_Event(std::unique_ptr<DeferredEventBase> event) {
  if (!event) return;
  DeferredEvents.push_back(std::move(event));
  ++EventsQueued;
}

uint32_t Hive::Process_Deferred_Events() {
  const uint32_t queued = DeferredEvents.size();
  // Events are taken in queue order: those queued before this call are the ones whose
  // place in that order is below this mark. A nested call (from an observer) takes its
  // own share; what is queued meanwhile, here or there, waits for a later call.
  const uint64_t queued_before = EventsQueued;
  while (EventsTaken < queued_before && !DeferredEvents.empty()) {
    std::unique_ptr<DeferredEventBase> event = std::move(DeferredEvents.front());
    DeferredEvents.pop_front();
    ++EventsTaken;
    Notify(event->Get_Subject(), event->Get_Message(), event->Get_Topic_Key());
  }
  return queued;
}

}  // namespace KWObserver
