// KWObserver::Hive: the library's typed publish/subscribe hub.
//
//   hive.Add_Observer(subject, observer);   // observer of message type T, for a subject
//   hive.Add_Observer(nullptr, observer);   // ... for every subject
//   hive.Publish(subject, &message);        // calls them now, on this thread
//   hive.Queue_Event(subject, &message, owns);
//   hive.Process_Deferred_Events();         // later
//
// A publication of message type T on behalf of subject S (any object pointer, or null)
// calls every observer of T subscribed without a subject (they see S as the subject),
// then every observer of T subscribed for S, each list in subscription order.
//
// Inside a notification observers may subscribe, unsubscribe (themselves or others) and
// publish again. A new observer added to the list being walked is called later in the
// same walk. Removing any observer of the node being walked restarts the walk from the
// first member, skipping those already called as long as the list keeps their order, so
// nobody is skipped or called twice; an observer that removed and re-added itself (it
// moved to the end) is called once more. Nested walks of one node are bounded: the 16th
// level is a fatal assert (facility 0). A node whose last observer leaves during a
// notification stays alive until the outermost notification of the hive returns.
//
// Structure: a subject table (FastPtrHashMap, 128 inline slots) maps each subject to a
// SubjectNode; observers without a subject use the node embedded in the hive. Each node
// maps topic keys to ObserverLists (multi-linked lists). Each registered observer has one
// HiveKeyNode (found by the observer's Get_Hash / Is_Equal in a FixedHashMap with a pool
// of 128 nodes and 127 buckets), which is the member of every list the observer is in.
// Deferred events (a pool of 256) and pending one-shot removals (a pool of 64) are
// FixedLists; none of these allocate in ordinary use.
//
// Ownership: the hive holds one reference to each registered observer (through its key
// node) and takes one for the duration of Add_Observer and Remove_Observer, so an
// observer nobody else holds is destroyed when it leaves the hive (or when an Add finds
// an equal observer already registered). A deferred event owns its message when asked to
// (deleted with the event); otherwise the caller keeps the message alive until the event
// has been processed or the hive destroyed. Subjects are never dereferenced.
//
// Misuse is a fatal assert with facility 0x80: removing an observer that was never added
// (unless it is an auto-remove observer), adding an observer twice to one list (likewise),
// destroying a hive inside its own notification.
//
// Thread safety: none. A hive and its observers are used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KWCore/FastPtrHash.h"
#include "KWCore/FixedContainers.h"
#include "KWCore/MultiLinkedList.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "kwobserver/Observer.h"

namespace KWObserver {

struct Traits {
  static constexpr uint32_t MaxRecurseCount = 16;
  static constexpr uint32_t SubjectTableSlots = 128;
  static constexpr uint32_t KeyNodePoolSize = 128;
  static constexpr uint32_t KeyNodeBucketHint = 129;  // the largest prime not above: 127
  static constexpr float KeyNodeMaxLoadFactor = 10000.0f;
  static constexpr float KeyNodeGrowthFactor = 2.0f;
  static constexpr uint32_t DeferredEventPoolSize = 256;
  static constexpr uint32_t OneShotPoolSize = 64;
  static constexpr uint32_t CalledInlineCount = 128;  // per notification
  static constexpr uint32_t DetachInlineCount = 128;
  static constexpr uint64_t Facility = COMPONENT_FACILITY;  // 0x80
};

class Hive;
class SubjectNode;

// One registered observer: the member of every observer list it is in.
class HiveKeyNode final : public ListMembershipClass, public RefCountClass {
 public:
  explicit HiveKeyNode(Hive* owner) : Owner(owner) {}
  ~HiveKeyNode() override;

  // The first observer given is kept (with a reference); a later one must be equal.
  void Set_Callback(ObserverBase* observer);
  ObserverBase* Get_Callback() const { return Callback.Get(); }
  // Records a one-shot observer for removal, then notifies the observer.
  void Invoke(SubjectNode* node, const NameRefClass& topic, void* message);
  // Leaves every observer list it is in (the lists' owners drop emptied topics and
  // nodes); the key node stays in the hive's map.
  void Detach_All();
  // Detach_All, then leaves the hive's map.
  void Detach_And_Erase();
  // Observer lists holding this node (other lists, such as an AutoRemoveList, not counted).
  uint32_t Get_Observer_List_Count() const;

 private:
  RefCountPtr<ObserverBase> Callback;
  Hive* Owner;
};

// The observers of one topic of one subject node, in subscription order.
class ObserverList final : public MultiLinkedList<HiveKeyNode, HookedMultiLinkedList>,
                           public RefCountClass {
 public:
  static const TypeRecordClass Type_Record;

  explicit ObserverList(SubjectNode* owner) : Owner(owner) {}
  ~ObserverList() override;

  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
  // A member left through Detach_All: the owner notes the change and drops the topic
  // when this list is now empty.
  void On_Member_Detached(ListMembershipClass* member) override;
  bool Is_Removal_Target() const override { return true; }
  SubjectNode* Get_Owner() const { return Owner; }

 private:
  SubjectNode* Owner;
};

// The observers of one subject (or, embedded in the hive, of no subject).
class SubjectNode final : public RefCountClass {
 public:
  SubjectNode(Hive* owner, const void* subject) : Owner(owner), Subject(subject) {}
  ~SubjectNode() override;
  SubjectNode(const SubjectNode&) = delete;
  SubjectNode& operator=(const SubjectNode&) = delete;

  // Calls the topic's observers (see the walk at the top of this file).
  void Notify_Observers(const NameRefClass& topic, void* message);
  // The subject; for the embedded node, the subject being published while a
  // notification runs, else null.
  const void* Get_Subject_Ptr() const { return Subject; }
  // A key node left `list` outside Remove_Observer: notes the change; with erase, drops
  // the topic (when it is still `list`) and, when no topic is left, the node.
  void Remove_Observer_Key(HiveKeyNode* key, bool erase, ObserverList* list);
  bool Is_Hive_Clearing() const;

  bool Is_Removed() const { return Removed; }
  bool Is_Changed() const { return Changed; }
  uint32_t Get_Recurse_Level() const { return RecurseLevel; }
  uint32_t Get_Topic_Count() const { return ObserverMap.Count(); }
  // The topic's list, or null.
  ObserverList* Find_List(const NameRefClass& topic);

 private:
  friend class Hive;

  // False when the key node is already in the topic's list.
  bool Add_Key(const NameRefClass& topic, HiveKeyNode* key);
  // False when it is not in the topic's list; the changed flag is set whenever the topic
  // exists, and an emptied topic is dropped.
  bool Remove_Key(const NameRefClass& topic, HiveKeyNode* key);
  // Drops the topic when its list is `expected` (any list for null).
  void Erase_Topic(NameTableEntryClass* topic, const ObserverList* expected);

  FastPtrHashMap<NameTableEntryClass*, RefCountPtr<ObserverList>, 4> ObserverMap;
  Hive* Owner;
  const void* Subject;
  uint32_t RecurseLevel = 0;  // nested walks of this node
  bool Removed = false;       // left the subject table
  bool Changed = false;       // an observer left one of its lists
};

// Removes its observers from every hive when asked or when it is destroyed. An observer
// whose Get_AutoRemove_Observer returns this list is registered with it by the hive.
class AutoRemoveList final : public MultiLinkedList<HiveKeyNode> {
 public:
  AutoRemoveList() = default;
  ~AutoRemoveList() override { Remove_All_Observers(); }
  void Remove_All_Observers();
};

// A message waiting in a hive's deferred events. The base carries what the hive needs;
// each kind of event decides what it holds on to (DeferredEvent<T> can own its message;
// other kinds may hold a reference to it).
class DeferredEventBase {
 public:
  static constexpr uint8_t OWNS_MESSAGE = 0x01;

  DeferredEventBase(const NameRefClass& topic, const void* subject, void* message, uint8_t flags)
      : Topic(topic), Subject(subject), Message(message), Flags(flags) {}
  virtual ~DeferredEventBase() = default;
  DeferredEventBase(const DeferredEventBase&) = delete;
  DeferredEventBase& operator=(const DeferredEventBase&) = delete;

  const NameRefClass& Get_Topic_Key() const { return Topic; }
  const void* Get_Subject() const { return Subject; }
  void* Get_Message() const { return Message; }
  uint8_t Get_Flags() const { return Flags; }

 private:
  NameRefClass Topic;
  const void* Subject;
  void* Message;
  uint8_t Flags;
};

// A deferred message of type T; with owns, the message is deleted with the event.
template <class T>
class DeferredEvent final : public DeferredEventBase {
 public:
  DeferredEvent(const void* subject, T* message, bool owns)
      : DeferredEventBase(Get_Topic_Key_Of<T>(), subject, message, owns ? OWNS_MESSAGE : 0),
        Owned(owns ? message : nullptr) {}

 private:
  std::unique_ptr<T> Owned;
};

class Hive {
 public:
  using NoSubject = KWObserver::NoSubject;

  Hive()
      : HiveKeyNodeMap(Traits::KeyNodeMaxLoadFactor, Traits::KeyNodeGrowthFactor),
        NullSubjectNode(this, nullptr) {}
  // Clears the hive: deletes queued events, detaches every observer and releases them.
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  // Subscribes the observer to its message type for the subject (null: every subject).
  void Add_Observer(const void* subject, ObserverBase* observer);
  // Unsubscribes the observer (or an equal one) from the subject (null: the observers
  // without a subject).
  void Remove_Observer(const void* subject, ObserverBase* observer);

  template <class T>
  void Publish(const void* subject, T* message) {
    Notify(subject, message, Get_Topic_Key_Of<T>());
  }
  template <class T>
  void Publish(T* message) {
    Notify(nullptr, message, Get_Topic_Key_Of<T>());
  }
  // The observers without a subject, then those of the subject, of the topic.
  void Notify(const void* subject, void* message, const NameRefClass& topic);

  // Appends a deferred event; with owns, the hive deletes the message with the event.
  template <class T>
  void Queue_Event(const void* subject, T* message, bool owns) {
    Queue_Event(std::make_unique<DeferredEvent<T>>(subject, message, owns));
  }
  template <class T>
  void Queue_Event(T* message, bool owns) {
    Queue_Event(std::make_unique<DeferredEvent<T>>(nullptr, message, owns));
  }
  // Any kind of event (null is ignored).
  void Queue_Event(std::unique_ptr<DeferredEventBase> event);
  // The name the message dispatch uses for Queue_Event.
  template <class T>
  void Post_Deferred(const void* subject, T* message, bool owns) {
    Queue_Event(subject, message, owns);
  }
  template <class T>
  void Post_Deferred(T* message, bool owns) {
    Queue_Event(message, owns);
  }
  // Publishes, in order, the events that were queued on entry (events queued meanwhile
  // wait for the next call) and deletes them. Returns how many were queued on entry. An
  // observer may call it again (nested): that call publishes what is queued at its own
  // entry and not yet taken, and the outer call then goes on with what is left of its
  // own, never with events queued after it began.
  uint32_t Process_Deferred_Events();

  // A DelegateObserver of T calling object->function (message, subject, user data).
  template <class T, class C>
  void Add_Delegate_Observer(const void* subject, void* user_data, C* object,
                             void (C::*function)(T*, const NoSubject*, void*)) {
    Add_Observer(subject, new DelegateObserver<T>(user_data, object, function));
  }
  template <class T, class C>
  void Add_Delegate_Observer(void* user_data, C* object,
                             void (C::*function)(T*, const NoSubject*, void*)) {
    Add_Observer(nullptr, new DelegateObserver<T>(user_data, object, function));
  }
  // The same with a free function.
  template <class T>
  void Add_Delegate_Observer(const void* subject, void* user_data,
                             void (*function)(T*, const NoSubject*, void*)) {
    Add_Observer(subject, new DelegateObserver<T>(user_data, function));
  }
  template <class T>
  void Add_Delegate_Observer(void* user_data, void (*function)(T*, const NoSubject*, void*)) {
    Add_Observer(nullptr, new DelegateObserver<T>(user_data, function));
  }

  // State, for diagnostics and tests.
  uint32_t Get_Recurse_Count() const { return RecurseCount; }
  bool Is_Clearing() const { return Clearing; }
  uint32_t Get_Subject_Count() const { return SubjectTable.Count(); }
  uint32_t Get_Key_Node_Count() const { return HiveKeyNodeMap.size(); }
  uint32_t Get_Deferred_Event_Count() const { return DeferredEvents.size(); }
  uint32_t Get_Pending_Release_Count() const { return uint32_t(PendingReleases.size()); }
  uint32_t Get_One_Shot_Count() const { return OneShotRemoveList.size(); }
  // The subject's node, or (null subject) the embedded node; null when none.
  SubjectNode* Find_Subject_Node(const void* subject);

 private:
  friend class HiveKeyNode;
  friend class SubjectNode;

  struct ObserverHash {
    size_t operator()(const ObserverBase* observer) const { return observer->Get_Hash(); }
  };
  struct ObserverEqual {
    bool operator()(const ObserverBase* stored, const ObserverBase* wanted) const {
      return stored->Is_Equal(*wanted);
    }
  };
  using KeyNodeMap = FixedHashMap<ObserverBase*, RefCountPtr<HiveKeyNode>, Traits::KeyNodePoolSize,
                                  Traits::KeyNodeBucketHint, ObserverHash, ObserverEqual>;

  struct OneShotEntry {
    SubjectNode* Node;  // the node whose walk called the observer
    RefCountPtr<HiveKeyNode> Key;
  };

  SubjectNode* Find_Or_Create_Node(const void* subject);
  HiveKeyNode* Find_Or_Create_Key_Node(ObserverBase* observer);
  HiveKeyNode* Find_Key_Node(ObserverBase* observer);
  // Removes the map entry equal to the observer; the number removed.
  uint32_t Erase_Key_Node(ObserverBase* observer);
  // Removes the map entry when it is this key node.
  void Erase_Exact_Key_Node(HiveKeyNode* key);
  // Takes the node out of the subject table (kept until the outermost notification ends).
  void Remove_Subject_Node(SubjectNode* node);
  void Remove_Observer_From_Node(SubjectNode* node, ObserverBase* observer);

  void Notify_No_Subject(const void* subject, void* message, const NameRefClass& topic);
  void Add_One_Shot(SubjectNode* node, HiveKeyNode* key);
  void Remove_One_Shots(SubjectNode* node);
  void Enter_Notification() { ++RecurseCount; }
  void Leave_Notification();

  FastPtrHashMap<const void*, RefCountPtr<SubjectNode>, Traits::SubjectTableSlots> SubjectTable;
  std::vector<RefCountPtr<SubjectNode>> PendingReleases;
  KeyNodeMap HiveKeyNodeMap;
  SubjectNode NullSubjectNode;
  FixedList<std::unique_ptr<DeferredEventBase>, Traits::DeferredEventPoolSize> DeferredEvents;
  FixedList<OneShotEntry, Traits::OneShotPoolSize> OneShotRemoveList;
  uint32_t RecurseCount = 0;  // notifications of this hive in progress
  // Deferred events ever queued and ever taken, so that each Process_Deferred_Events,
  // nested ones too, takes only what was queued before it began.
  uint64_t EventsQueued = 0;
  uint64_t EventsTaken = 0;
  bool Clearing = false;
};

}  // namespace KWObserver
