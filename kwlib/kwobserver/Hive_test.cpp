/*
 * These tests drive a hive from outside: they subscribe recording observers, publish small
 * messages and compare the calls with what the walk rules predict. The probes append their names
 * to a shared log, so one vector comparison checks who was called, in which order and how often. A
 * probe's action runs inside its call, which is how the tests subscribe, unsubscribe, publish and
 * process events in the middle of a notification. Ownership is checked through reference counts
 * and live-instance counters, and misuse through an AssertRecorder that collects the assert, so
 * the test goes on after a fatal one. A final random run compares the hive with a plain model.
 */
#include "kwobserver/Hive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "testing/AssertRecorder.h"

using namespace KWObserver;

namespace {

struct Ping {
  int Value = 0;
};
// A second message type gives a second topic, for tests where a subject has no observers of a
// message or has lists for two topics.
struct Pong {
  int Value = 0;
};

// Compared as a whole with the expression text of the recorded assert, so the inner quotes and the
// wording must match it character for character.
constexpr char NEVER_REGISTERED[] =
    "false && \"Attempt to remove observer that was never registered; consider changing it "
    "to an AutoRemove observer\"";

// Subjects are only addresses.
int g_subjects[4];
// Elements of one array have distinct addresses, which is all a subject needs.
const void* const S1 = &g_subjects[0];
const void* const S2 = &g_subjects[1];
const void* const S3 = &g_subjects[2];

// Records every call in a shared log and runs an optional action. Probes are distinct
// observers (equal only to themselves).
template <class T>
class Probe : public Observer<T> {
 public:
  using Action = std::function<void(Probe& self, const void* subject, T* message)>;

  Probe(std::string name, std::vector<std::string>* log, bool one_shot = false,
        AutoRemoveList* auto_remove = nullptr)
      : Observer<T>(one_shot), Name(std::move(name)), Log(log), AutoRemove(auto_remove) {
    ++Live;
  }
  ~Probe() override { --Live; }

  // Adding the address spreads probes of one topic over the hash buckets. This agrees with
  // Is_Equal, since a probe equals only itself and so has one hash for its whole life.
  uint32_t Get_Hash() const override {
    return this->Get_Topic_Key().Get_Hash() + uint32_t(reinterpret_cast<uintptr_t>(this) >> 4);
  }
  bool Is_Equal(const ObserverBase& other) const override { return this == &other; }
  AutoRemoveList* Get_AutoRemove_Observer() const override { return AutoRemove; }

  std::string Name;
  // May be null: the probe then keeps its counters but logs nothing. A log that is given must
  // outlive the probe's last call.
  std::vector<std::string>* Log;
  AutoRemoveList* AutoRemove;
  Action On_Call;
  uint32_t Calls = 0;
  const void* Last_Subject = nullptr;
  T* Last_Message = nullptr;
  // Each message type's Probe has its own counter, so Probe<Pong> instances do not show up in
  // PingProbe::Live.
  static inline int Live = 0;

 protected:
  // Everything is recorded before the action runs. An action therefore sees Calls == 1 during the
  // first call, which the guards in the tests rely on, and a nested publication logs its names
  // after this one.
  void Invoke(const void* subject, T* message) override {
    ++Calls;
    Last_Subject = subject;
    Last_Message = message;
    if (Log != nullptr) Log->push_back(Name);
    if (On_Call) On_Call(*this, subject, message);
  }
};

using PingProbe = Probe<Ping>;
using ProbePtr = RefCountPtr<PingProbe>;

// The returned pointer holds a reference, so the probe survives its removal from a hive. Its count
// is 2 while it is registered and 1 after it has left.
ProbePtr Make_Probe(const std::string& name, std::vector<std::string>* log, bool one_shot = false,
                    AutoRemoveList* auto_remove = nullptr) {
  return ProbePtr(new PingProbe(name, log, one_shot, auto_remove));
}

using Log = std::vector<std::string>;

}  // namespace

// Topic keys ------------------------------------------------------------------------------

TEST(ObserverTopicKey, OnePerTypeFromAnyThread) {
  // A const message type shares the key of the plain type, so both name the same topic.
  EXPECT_EQ(Get_Topic_Key_Of<Ping>(), Get_Topic_Key_Of<const Ping>());
  EXPECT_NE(Get_Topic_Key_Of<Ping>(), Get_Topic_Key_Of<Pong>());
  EXPECT_FALSE(Get_Topic_Key_Of<Ping>().Is_Null());
  EXPECT_EQ(Get_Topic_Key_Of<Ping>().Get_String(), typeid(Ping).name());

  // A type local to this test has no key yet, so the eight threads compete to create it.
  struct Fresh {};
  std::vector<const NameTableEntryClass*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size already and each thread writes only its own element, so the
  // writes need no lock. The joins below make them visible before they are read.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = Get_Topic_Key_Of<Fresh>().Get_Entry(); });
  for (std::thread& thread : threads) thread.join();
  for (const NameTableEntryClass* entry : seen) EXPECT_EQ(entry, seen[0]);
}

// Publication -----------------------------------------------------------------------------

TEST(Hive, PublicationReachesNullSubjectThenSubjectObservers) {
  // Locals are destroyed in reverse order, so the log outlives the hive and the probes that point
  // to it.
  Log log;
  Hive hive;
  ProbePtr any = Make_Probe("any", &log);
  ProbePtr any2 = Make_Probe("any2", &log);
  ProbePtr on1 = Make_Probe("on1", &log);
  ProbePtr on1b = Make_Probe("on1b", &log);
  ProbePtr on2 = Make_Probe("on2", &log);
  // The subscriptions are interleaved on purpose: on1 comes first, yet any and any2 must be called
  // before it, because order holds only within one list.
  hive.Add_Observer(S1, on1.Get());
  hive.Add_Observer(nullptr, any.Get());
  hive.Add_Observer(S2, on2.Get());
  hive.Add_Observer(nullptr, any2.Get());
  hive.Add_Observer(S1, on1b.Get());

  struct Case {
    const void* Subject;
    Log Expected;
  };
  // S3 has no observers of its own, so it reaches just the two without a subject. A null subject
  // walks that same list once, not twice.
  const Case cases[] = {
      {S1, {"any", "any2", "on1", "on1b"}},
      {S2, {"any", "any2", "on2"}},
      {S3, {"any", "any2"}},
      {nullptr, {"any", "any2"}},
  };
  for (const Case& c : cases) {
    log.clear();
    Ping ping;
    hive.Publish(c.Subject, &ping);
    EXPECT_EQ(log, c.Expected);
    // Observers without a subject see the publishing subject.
    EXPECT_EQ(any->Last_Subject, c.Subject);
    EXPECT_EQ(any->Last_Message, &ping);
  }
  // Only the first case reached on1, so the later publications must have left its subject alone.
  EXPECT_EQ(on1->Last_Subject, S1);

  log.clear();
  Pong pong;
  hive.Publish(S1, &pong);  // nobody observes Pong
  EXPECT_TRUE(log.empty());
  // Only S1 and S2 have nodes: publishing on S3 looked a node up without creating one. The five
  // key nodes match the five probes.
  EXPECT_EQ(hive.Get_Subject_Count(), 2u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 5u);
}

TEST(Hive, RemovingTheLastObserverDropsTheSubjectAndTheObserver) {
  Log log;
  Hive hive;
  ProbePtr a = Make_Probe("a", &log);
  hive.Add_Observer(S1, a.Get());
  hive.Add_Observer(S2, a.Get());  // the same observer, two subjects, one key node
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);
  EXPECT_EQ(a->Get_Ref_Count(), 2);  // ours and the key node's

  // Leaving S1 drops that subject's node, but the key node stays because it is still in the list
  // of S2. Removal from S2 then empties its list set and it goes too.
  hive.Remove_Observer(S1, a.Get());
  EXPECT_EQ(hive.Get_Subject_Count(), 1u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);
  hive.Remove_Observer(S2, a.Get());
  EXPECT_EQ(hive.Get_Subject_Count(), 0u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 0u);
  EXPECT_EQ(a->Get_Ref_Count(), 1);

  // A temporary observer that nobody holds is freed by the hive.
  const int live = PingProbe::Live;
  // The key node holds the only reference here, so the probe lives exactly as long as its
  // registration.
  hive.Add_Observer(nullptr, new PingProbe("temp", &log));
  EXPECT_EQ(PingProbe::Live, live + 1);
  Ping ping;
  hive.Publish(&ping);
  EXPECT_EQ(log, Log{"temp"});
}

// Changes during a notification -----------------------------------------------------------

TEST(Hive, ObserverAddedDuringNotificationIsCalledInTheSameWalk) {
  Log log;
  Hive hive;
  ProbePtr a = Make_Probe("a", &log);
  ProbePtr b = Make_Probe("b", &log);
  ProbePtr late = Make_Probe("late", &log);
  a->On_Call = [&](PingProbe&, const void*, Ping*) {
    // The guard keeps a later call of a from adding late to the same list again, which would raise
    // the double-add assert.
    if (late->Calls == 0) hive.Add_Observer(S1, late.Get());
    EXPECT_FALSE(hive.Find_Subject_Node(S1)->Is_Changed());  // adding is no change
  };
  hive.Add_Observer(S1, a.Get());
  hive.Add_Observer(S1, b.Get());
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(log, (Log{"a", "b", "late"}));
}

TEST(Hive, UnsubscribingDuringNotification) {
  struct Case {
    const char* Name;
    const char* Remover;  // the observer that removes
    const char* Removed;  // whom it removes
    bool Re_Add;          // and adds again at once
    Log Expected;
  };
  // In the re-add case b turns the list a, b, c, d into a, c, d, b. The restarted walk skips a,
  // calls c and d, and then meets b at its new place, hence the second b in the log.
  const Case cases[] = {
      {"itself", "b", "b", false, {"a", "b", "c", "d"}},
      {"a later one", "b", "c", false, {"a", "b", "d"}},
      {"an earlier one", "c", "a", false, {"a", "b", "c", "d"}},
      {"itself, then again", "b", "b", true, {"a", "b", "c", "d", "b"}},
      {"the last one", "d", "d", false, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    Log log;
    Hive hive;
    std::map<std::string, ProbePtr> probes;
    for (const char* name : {"a", "b", "c", "d"}) {
      probes[name] = Make_Probe(name, &log);
      hive.Add_Observer(S1, probes[name].Get());
    }
    PingProbe* removed = probes[c.Removed].Get();
    probes[c.Remover]->On_Call = [&, removed](PingProbe& self, const void*, Ping*) {
      // Without this guard the re-add case would not end: each call of b would put b at the end
      // again, to be called once more. It also stops the second publication from removing an
      // observer that has already left.
      if (self.Calls > 1) return;
      hive.Remove_Observer(S1, removed);
      if (c.Re_Add) hive.Add_Observer(S1, removed);
    };
    Ping ping;
    hive.Publish(S1, &ping);
    EXPECT_EQ(log, c.Expected) << c.Name;
    // The next publication sees the list as it was left.
    log.clear();
    hive.Publish(S1, &ping);
    Log after = {"a", "b", "c", "d"};
    if (c.Re_Add) {
      after = {"a", "c", "d", "b"};
    } else {
      // The log holds strings, so the search compares the text of the name and not the pointer.
      after.erase(std::find(after.begin(), after.end(), c.Removed));
    }
    EXPECT_EQ(log, after) << c.Name;
  }
}

TEST(Hive, RemovingAnObserverOfAnotherTopicRestartsTheWalkSafely) {
  Log log;
  Hive hive;
  ProbePtr a = Make_Probe("a", &log);
  ProbePtr b = Make_Probe("b", &log);
  ProbePtr c = Make_Probe("c", &log);
  RefCountPtr<Probe<Pong>> pong(new Probe<Pong>("pong", &log));
  hive.Add_Observer(S1, a.Get());
  hive.Add_Observer(S1, b.Get());
  hive.Add_Observer(S1, c.Get());
  hive.Add_Observer(S1, pong.Get());
  // The changed flag belongs to the subject node and not to one list, so dropping the Pong topic
  // restarts the Ping walk. On the restart a and b are skipped, which also keeps this removal from
  // running twice.
  b->On_Call = [&](PingProbe&, const void*, Ping*) { hive.Remove_Observer(S1, pong.Get()); };
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(log, (Log{"a", "b", "c"}));
  EXPECT_EQ(pong->Get_Ref_Count(), 1);
}

TEST(Hive, AnObserverFreedAndReplacedDuringTheWalkIsNotMistakenForTheNewOne) {
  // b removes a and itself, then adds a fresh observer, which now follows the keeper.
  // The fresh key node may well reuse the memory of a freed one; it must still be called.
  Log log;
  Hive hive;
  ProbePtr keeper = Make_Probe("keeper", &log);
  ProbePtr b = Make_Probe("b", &log);
  ProbePtr fresh = Make_Probe("fresh", &log);
  // With no reference in the test, the removal inside b's call destroys this probe and the pointer
  // dangles from then on.
  PingProbe* a = new PingProbe("a", &log);  // held by the hive alone
  hive.Add_Observer(S1, keeper.Get());
  hive.Add_Observer(S1, a);
  hive.Add_Observer(S1, b.Get());
  b->On_Call = [&](PingProbe& self, const void*, Ping*) {
    // A second run would pass the freed a to the hive.
    if (self.Calls > 1) return;
    hive.Remove_Observer(S1, a);
    // The test's own pointer to b keeps the probe, and with it the running action, alive after
    // this removal.
    hive.Remove_Observer(S1, &self);
    hive.Add_Observer(S1, fresh.Get());
  };
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(log, (Log{"keeper", "a", "b", "fresh"}));
}

TEST(Hive, SubjectNodeOutlivesItsLastObserverUntilTheOutermostNotificationEnds) {
  Log log;
  Hive hive;
  ProbePtr a = Make_Probe("a", &log);
  ProbePtr watcher = Make_Probe("watcher", &log);
  hive.Add_Observer(S1, a.Get());
  hive.Add_Observer(nullptr, watcher.Get());
  // This raw pointer is used inside a's call after the node has left the subject table. It is
  // still valid there because the pending releases keep the node until the outermost notification
  // returns.
  SubjectNode* node = hive.Find_Subject_Node(S1);
  uint32_t pending_inside = 0;
  a->On_Call = [&](PingProbe& self, const void*, Ping* message) {
    if (self.Calls > 1) return;
    hive.Remove_Observer(S1, &self);
    EXPECT_EQ(hive.Get_Subject_Count(), 0u);
    EXPECT_TRUE(node->Is_Removed());
    pending_inside = hive.Get_Pending_Release_Count();
    // The lookup for S1 finds nothing now, so only watcher is called. That gives the log watcher,
    // a, watcher.
    hive.Publish(S1, message);  // nested: the node is out of the table already
  };
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(pending_inside, 1u);
  EXPECT_EQ(hive.Get_Pending_Release_Count(), 0u);
  EXPECT_EQ(hive.Get_Recurse_Count(), 0u);
  EXPECT_EQ(log, (Log{"watcher", "a", "watcher"}));
  // A new subscription for the same subject gets a new node.
  hive.Add_Observer(S1, a.Get());
  EXPECT_EQ(hive.Get_Subject_Count(), 1u);
}

// Nesting -----------------------------------------------------------------------------------

TEST(Hive, NestingIsBoundedAtSixteenLevels) {
  struct Case {
    const void* Subject;
    int Depth;  // publications wanted, the first included
    uint32_t Expected_Calls;
    size_t Expected_Asserts;
  };
  // With 16 wanted, the 15th call still publishes, and that 16th level asserts before reaching the
  // probe: 15 calls, one assert. With 40 wanted the chain breaks at the same point, so there is
  // one assert and not 25.
  const Case cases[] = {
      {S1, 15, 15, 0},
      {S1, 16, 15, 1},
      {nullptr, 15, 15, 0},
      {nullptr, 40, 15, 1},
  };
  for (const Case& c : cases) {
    AssertRecorder recorder;
    Hive hive;
    ProbePtr deep = Make_Probe("deep", nullptr);
    int depth = 0;
    deep->On_Call = [&](PingProbe&, const void* subject, Ping* message) {
      if (++depth < c.Depth) hive.Publish(subject, message);
    };
    hive.Add_Observer(c.Subject, deep.Get());
    Ping ping;
    hive.Publish(c.Subject, &ping);
    EXPECT_EQ(deep->Calls, c.Expected_Calls) << c.Depth;
    // This must stop the test on a mismatch, because the first recorded assert is indexed below.
    ASSERT_EQ(recorder.Count(), c.Expected_Asserts) << c.Depth;
    if (c.Expected_Asserts != 0) {
      const RecordedAssert a = recorder.Asserts()[0];
      EXPECT_EQ(a.Expression, "RecurseLevel < Tr::MaxRecurseCount");
      EXPECT_EQ(a.Problem,
                "Fatal-ling before we blow the stack due to too many levels of recursion.");
      EXPECT_TRUE(a.Fatal);
      // The recursion assert carries the global facility, unlike the misuse asserts, which use
      // 0x80.
      EXPECT_EQ(a.Mask, GLOBAL_FACILITY);
    }
    // The level must return to zero after the assert as well, or later publications on this node
    // would reach the bound too early.
    EXPECT_EQ(hive.Find_Subject_Node(c.Subject)->Get_Recurse_Level(), 0u);
  }
}

TEST(Hive, NestedPublicationRestoresTheOuterSubject) {
  Log log;
  Hive hive;
  ProbePtr first = Make_Probe("first", &log);
  ProbePtr second = Make_Probe("second", &log);
  first->On_Call = [&](PingProbe& self, const void*, Ping* message) {
    // Limited to the first call, since the nested publication on S2 calls this same observer again
    // and would otherwise nest until the bound.
    if (self.Calls == 1) hive.Publish(S2, message);
  };
  hive.Add_Observer(nullptr, first.Get());
  hive.Add_Observer(nullptr, second.Get());
  std::vector<const void*> seen;
  second->On_Call = [&](PingProbe&, const void* subject, Ping*) {
    seen.push_back(subject);
    // Both publications walk the one embedded node, so its subject has to be S2 during the nested
    // walk and S1 again when the outer walk goes on to second.
    EXPECT_EQ(hive.Find_Subject_Node(nullptr)->Get_Subject_Ptr(), subject);
  };
  Ping ping;
  hive.Publish(S1, &ping);
  // The nested publication on S2, then the rest of the outer one on S1.
  EXPECT_EQ(seen, (std::vector<const void*>{S2, S1}));
  EXPECT_EQ(hive.Find_Subject_Node(nullptr)->Get_Subject_Ptr(), nullptr);
}

// One-shot and auto-remove observers --------------------------------------------------------

TEST(Hive, OneShotObserversAreRemovedAfterTheirCall) {
  struct Case {
    const char* Name;
    const void* Subscribed;
    const void* Published;
  };
  // In the last case the call comes from the embedded node although the publication names S1. The
  // removal must use the node whose walk made the call; trying S1 would raise the never-registered
  // assert.
  const Case cases[] = {
      {"subject", S1, S1},
      {"no subject", nullptr, nullptr},
      {"no subject, published on a subject", nullptr, S1},
  };
  for (const Case& c : cases) {
    AssertRecorder recorder;
    Log log;
    Hive hive;
    ProbePtr once = Make_Probe("once", &log, true);
    ProbePtr always = Make_Probe("always", &log);
    hive.Add_Observer(c.Subscribed, once.Get());
    hive.Add_Observer(c.Subscribed, always.Get());
    // The temporary pointer ends with this statement, leaving the hive as the only holder.
    hive.Add_Observer(S1, Make_Probe("s1", nullptr).Get());  // S1 has a node in every case
    Ping ping;
    hive.Publish(c.Published, &ping);
    hive.Publish(c.Published, &ping);
    EXPECT_EQ(log, (Log{"once", "always", "always"})) << c.Name;
    EXPECT_EQ(once->Get_Ref_Count(), 1) << c.Name;
    EXPECT_EQ(hive.Get_One_Shot_Count(), 0u) << c.Name;
    EXPECT_EQ(recorder.Count(), 0u) << c.Name;
  }
}

TEST(Hive, OneShotRemovedByHandDuringItsCallIsNotRemovedTwice) {
  AssertRecorder recorder;
  Log log;
  Hive hive;
  ProbePtr once = Make_Probe("once", &log, true);
  once->On_Call = [&](PingProbe& self, const void*, Ping* message) {
    // The hive noted this observer for removal before calling it, so the note is still pending
    // when the observer leaves by itself. Handling the note afterwards must find it gone and raise
    // no assert.
    hive.Remove_Observer(S1, &self);
    hive.Publish(S1, message);  // nested: nothing left to call
  };
  hive.Add_Observer(S1, once.Get());
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(once->Calls, 1u);
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 0u);
}

TEST(Hive, RemovingWhatWasNeverAddedAsserts) {
  AssertRecorder recorder;
  Hive hive;
  ProbePtr stranger = Make_Probe("stranger", nullptr);
  // An observer without a key node fails at the map lookup, while one registered for other
  // subjects fails later, at the list. That is why the first expression differs from the other
  // two.
  hive.Remove_Observer(S1, stranger.Get());  // no key node at all
  ProbePtr elsewhere = Make_Probe("elsewhere", nullptr);
  hive.Add_Observer(S2, elsewhere.Get());
  hive.Remove_Observer(S1, elsewhere.Get());  // a key node, but not for S1
  hive.Remove_Observer(nullptr, elsewhere.Get());
  const std::vector<RecordedAssert> asserts = recorder.Asserts();
  ASSERT_EQ(asserts.size(), 3u);
  EXPECT_EQ(asserts[0].Expression, "it != HiveKeyNodeMap.end()");
  EXPECT_EQ(asserts[1].Expression, NEVER_REGISTERED);
  EXPECT_EQ(asserts[2].Expression, NEVER_REGISTERED);
  for (const RecordedAssert& a : asserts) {
    EXPECT_TRUE(a.Fatal);
    EXPECT_EQ(a.Mask, 0x80u);
  }
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);  // untouched

  // Adding the same observer twice to one list.
  recorder.Clear();
  hive.Add_Observer(S2, elsewhere.Get());
  EXPECT_EQ(recorder.Count("was_added || callback->Get_AutoRemove_Observer()"), 1u);
}

TEST(Hive, AutoRemoveObserversMayBeRemovedFreelyAndLeaveWithTheirList) {
  AssertRecorder recorder;
  Log log;
  Hive hive;
  ProbePtr kept = Make_Probe("kept", &log);
  hive.Add_Observer(S1, kept.Get());
  {
    // The inner scope destroys a's pointer first and then the list. In between, the hive's key
    // node alone keeps the probe alive, until the list's destructor takes it out of the hive.
    AutoRemoveList auto_remove;
    ProbePtr a = Make_Probe("a", &log, false, &auto_remove);
    hive.Remove_Observer(S1, a.Get());  // never added: quietly nothing
    hive.Add_Observer(S1, a.Get());
    hive.Add_Observer(S1, a.Get());  // twice: quietly nothing
    hive.Add_Observer(S2, a.Get());
    hive.Add_Observer(nullptr, a.Get());
    Ping ping;
    hive.Publish(S1, &ping);
    // The first a is its subscription without a subject; then come kept and a from the list of S1,
    // in that order. Adding a twice to S1 gave it no second call.
    EXPECT_EQ(log, (Log{"a", "kept", "a"}));
    hive.Remove_Observer(S2, a.Get());
    hive.Remove_Observer(S2, a.Get());  // again: quietly nothing
    // S2 went with its last observer, and the embedded node is not counted as a subject.
    EXPECT_EQ(hive.Get_Subject_Count(), 1u);
    // One member despite several subscriptions, because the list holds the key node and a has just
    // one.
    EXPECT_EQ(auto_remove.Get_Count(), 1);
    EXPECT_EQ(a->Get_Ref_Count(), 2);
    // The list goes: a leaves the hive everywhere.
  }
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);
  EXPECT_EQ(hive.Get_Subject_Count(), 1u);
  log.clear();
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(log, Log{"kept"});
}

TEST(Hive, AutoRemoveDuringTheObserversOwnCall) {
  AssertRecorder recorder;
  Log log;
  Hive hive;
  AutoRemoveList auto_remove;
  ProbePtr a = Make_Probe("a", &log, false, &auto_remove);
  ProbePtr b = Make_Probe("b", &log);
  // The first call reaches a through the list without a subject. This removal also takes it out of
  // the list of S1 before that list is walked, so only b follows.
  a->On_Call = [&](PingProbe&, const void*, Ping*) { auto_remove.Remove_All_Observers(); };
  hive.Add_Observer(S1, a.Get());
  hive.Add_Observer(nullptr, a.Get());
  hive.Add_Observer(S1, b.Get());
  Ping ping;
  hive.Publish(S1, &ping);
  EXPECT_EQ(log, (Log{"a", "b"}));  // a left everywhere during its first call
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);
  EXPECT_EQ(a->Get_Ref_Count(), 1);
  EXPECT_EQ(recorder.Count(), 0u);
}

// Deferred events ---------------------------------------------------------------------------

namespace {

// A message that counts its live instances, so a test can tell when an event let go of it. It
// serves as an owned, a borrowed and a reference-counted message.
struct Counted : RefCountClass {
  static inline int Live = 0;
  explicit Counted(int value) : Value(value) { ++Live; }
  ~Counted() override { --Live; }
  int Value;
};

// A deferred event that holds a counted reference to its message.
class CountedEvent final : public DeferredEventBase {
 public:
  // The flags are 0 because the message must be released through its count and not deleted as an
  // owned one. The base keeps the bare pointer, which stays valid as long as Held does.
  CountedEvent(const void* subject, Counted* message)
      : DeferredEventBase(Get_Topic_Key_Of<Counted>(), subject, message, 0), Held(message) {}

 private:
  RefCountPtr<Counted> Held;
};

}  // namespace

TEST(Hive, DeferredEventsAreDeliveredLaterInOrder) {
  Log log;
  Hive hive;
  ProbePtr any = Make_Probe("any", &log);
  ProbePtr on1 = Make_Probe("on1", &log);
  hive.Add_Observer(nullptr, any.Get());
  hive.Add_Observer(S1, on1.Get());
  std::vector<int> values;
  any->On_Call = [&](PingProbe&, const void*, Ping* message) { values.push_back(message->Value); };

  // These messages are not owned by the events, so they have to stay in scope until the events
  // have been processed.
  Ping first{1}, second{2};
  hive.Queue_Event(&first, false);
  hive.Queue_Event(S1, &second, false);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 2u);
  EXPECT_EQ(hive.Process_Deferred_Events(), 2u);
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
  EXPECT_EQ(log, (Log{"any", "any", "on1"}));
  EXPECT_EQ(hive.Process_Deferred_Events(), 0u);
}

TEST(Hive, EventsQueuedWhileProcessingWaitForTheNextCall) {
  Hive hive;
  ProbePtr requeue = Make_Probe("requeue", nullptr);
  Ping later{9};
  requeue->On_Call = [&](PingProbe& self, const void*, Ping*) {
    // Calls 1 to 3 belong to the first pass and queue one event each; calls 4 to 6 queue none. The
    // passes therefore return 3, 3 and 0.
    if (self.Calls <= 3) hive.Queue_Event(&later, false);
  };
  hive.Add_Observer(nullptr, requeue.Get());
  Ping ping;
  for (int i = 0; i < 3; ++i) hive.Queue_Event(&ping, false);
  EXPECT_EQ(hive.Process_Deferred_Events(), 3u);
  EXPECT_EQ(requeue->Calls, 3u);
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 3u);
  EXPECT_EQ(hive.Process_Deferred_Events(), 3u);
  EXPECT_EQ(requeue->Last_Message, &later);
  EXPECT_EQ(hive.Process_Deferred_Events(), 0u);
}

// An observer that processes the deferred events itself (a nested call), then queues
// more: the nested call takes what was queued at its entry, and the outer one still
// leaves what was queued during it for the next call.
TEST(Hive, ANestedProcessingLeavesEventsQueuedDuringTheOuterOneForTheNextCall) {
  Hive hive;
  ProbePtr probe = Make_Probe("probe", nullptr);
  Ping first{1}, second{2}, queued_inside{3}, late{4};
  std::vector<int> values;
  std::vector<uint32_t> nested_counts;
  probe->On_Call = [&](PingProbe&, const void*, Ping* message) {
    values.push_back(message->Value);
    // Only the first message starts a nested call; messages 2 and 3 arrive within it and are just
    // recorded.
    if (message != &first) return;
    hive.Queue_Event(&queued_inside, false);
    nested_counts.push_back(hive.Process_Deferred_Events());
    hive.Queue_Event(&late, false);
  };
  hive.Add_Observer(nullptr, probe.Get());
  hive.Queue_Event(&first, false);
  hive.Queue_Event(&second, false);
  // The result counts what was queued at entry. This call published only the first event itself,
  // as the nested one took the second, and it must not make up for that by taking late.
  EXPECT_EQ(hive.Process_Deferred_Events(), 2u);
  EXPECT_EQ(nested_counts, std::vector<uint32_t>{2u}) << "the nested call found second and the one queued before it";
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3})) << "late was queued during the outer call";
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 1u);
  EXPECT_EQ(hive.Process_Deferred_Events(), 1u);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(hive.Process_Deferred_Events(), 0u);
}

TEST(Hive, DeferredEventsOwnOrHoldTheirMessages) {
  RefCountPtr<Probe<Counted>> observer(new Probe<Counted>("counted", nullptr));
  {
    Hive hive;
    hive.Add_Observer(nullptr, observer.Get());
    // Destroyed before the hive, which is allowed because its event has been processed by then.
    Counted kept(1);
    hive.Queue_Event(new Counted(2), true);  // owned: deleted with the event
    hive.Queue_Event(&kept, false);          // not owned: left alone
    RefCountPtr<Counted> shared(new Counted(3));
    hive.Queue_Event(std::make_unique<CountedEvent>(S1, shared.Get()));
    shared = nullptr;  // the event's reference keeps it
    // The three are kept, the owned message 2 and the shared message 3, which now lives by the
    // event's reference alone. Processing deletes the last two and leaves kept.
    EXPECT_EQ(Counted::Live, 3);
    EXPECT_EQ(hive.Process_Deferred_Events(), 3u);
    EXPECT_EQ(observer->Calls, 3u);
    EXPECT_EQ(observer->Last_Subject, S1);
    EXPECT_EQ(Counted::Live, 1);

    // Events still queued when the hive goes are deleted with it.
    hive.Queue_Event(new Counted(4), true);
    hive.Queue_Event(std::make_unique<CountedEvent>(nullptr, new Counted(5)));
    EXPECT_EQ(Counted::Live, 3);
    hive.Queue_Event(std::unique_ptr<DeferredEventBase>());  // ignored
    EXPECT_EQ(hive.Get_Deferred_Event_Count(), 2u);
  }
  EXPECT_EQ(Counted::Live, 0);
  // Destroying the hive deletes the two waiting events without publishing them, so the call count
  // stays at 3.
  EXPECT_EQ(observer->Calls, 3u);
  EXPECT_EQ(observer->Get_Ref_Count(), 1);
}

// Delegate observers --------------------------------------------------------------------------

namespace {

struct Listener {
  std::vector<std::pair<int, void*>> Calls;
  const Hive::NoSubject* Last_Subject = nullptr;
  // The subject arrives typed as NoSubject but is only an address to compare, not an object to
  // read.
  void On_Ping(Ping* message, const Hive::NoSubject* subject, void* user_data) {
    Calls.emplace_back(message->Value, user_data);
    Last_Subject = subject;
  }
};

int g_free_calls = 0;
void On_Ping_Free(Ping*, const Hive::NoSubject*, void*) { ++g_free_calls; }

}  // namespace

TEST(DelegateObserver, ForwardsMessageSubjectAndUserData) {
  Hive hive;
  Listener listener;
  int tag = 0;
  hive.Add_Delegate_Observer(S1, &tag, &listener, &Listener::On_Ping);
  // The null here is the user data: this overload takes no subject, so the listener hears
  // publications for every subject.
  hive.Add_Delegate_Observer(nullptr, &listener, &Listener::On_Ping);
  g_free_calls = 0;
  hive.Add_Delegate_Observer<Ping>(nullptr, &On_Ping_Free);
  Ping ping{7};
  hive.Publish(S1, &ping);
  // The entry with null user data comes first although it was added second, since observers
  // without a subject precede those of S1.
  EXPECT_EQ(listener.Calls, (std::vector<std::pair<int, void*>>{{7, nullptr}, {7, &tag}}));
  EXPECT_EQ(static_cast<const void*>(listener.Last_Subject), S1);
  EXPECT_EQ(g_free_calls, 1);
}

TEST(DelegateObserver, EqualityDecidesWhatIsTheSameSubscription) {
  Listener listener, other;
  int tag = 0;
  using D = DelegateObserver<Ping>;
  RefCountPtr<D> base(new D(nullptr, &listener, &Listener::On_Ping));
  struct Case {
    const char* Name;
    RefCountPtr<ObserverBase> Other;
    bool Equal;
  };
  const Case cases[] = {
      {"same function and user data", new D(nullptr, &listener, &Listener::On_Ping), true},
      {"other user data", new D(&tag, &listener, &Listener::On_Ping), false},
      {"other object", new D(nullptr, &other, &Listener::On_Ping), false},
      {"free function", new D(nullptr, &On_Ping_Free), false},
      {"other message type",
       new DelegateObserver<Pong>(nullptr, DelegateObserver<Pong>::FreeFunction()), false},
      {"not a delegate", new PingProbe("probe", nullptr), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base->Is_Equal(*c.Other), c.Equal) << c.Name;
    // Hashes are compared only for equal observers, since unequal ones may collide. The delegate
    // on the other object has the same topic, user data and delegate type, so its hash equals
    // base's and only Is_Equal tells them apart.
    if (c.Equal) {
      EXPECT_EQ(base->Get_Hash(), c.Other->Get_Hash()) << c.Name;
    }
  }
  // The hash is the sum of the topic key, the user data and the delegate type key.
  RefCountPtr<D> tagged(
      new D(reinterpret_cast<void*>(uintptr_t(5)), &listener, &Listener::On_Ping));
  // The user data is an address made from the number 5, so its share of the sum is known; nothing
  // reads through it.
  EXPECT_EQ(tagged->Get_Hash(),
            Get_Topic_Key_Of<Ping>().Get_Hash() + 5u + D::Get_Delegate_Type_Key().Get_Hash());
}

TEST(DelegateObserver, EqualDelegatesShareOneKeyNode) {
  AssertRecorder recorder;
  Hive hive;
  Listener listener;
  int tag = 0;
  hive.Add_Delegate_Observer(S1, nullptr, &listener, &Listener::On_Ping);
  hive.Add_Delegate_Observer(S1, nullptr, &listener, &Listener::On_Ping);
  // The second delegate is a new object, but it equals the first, so the hive finds the existing
  // key node and sees that it is already in the list.
  EXPECT_EQ(recorder.Count("was_added || callback->Get_AutoRemove_Observer()"), 1u);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 1u);

  hive.Add_Delegate_Observer(S1, &tag, &listener, &Listener::On_Ping);
  EXPECT_EQ(hive.Get_Key_Node_Count(), 2u);
  Ping ping{3};
  hive.Publish(S1, &ping);
  // One call for the null user data and one for tag; a duplicate entry would have made three.
  EXPECT_EQ(listener.Calls.size(), 2u);

  // An equal observer removes the registered one.
  hive.Remove_Observer(S1, new DelegateObserver<Ping>(nullptr, &listener, &Listener::On_Ping));
  listener.Calls.clear();
  hive.Publish(S1, &ping);
  EXPECT_EQ(listener.Calls, (std::vector<std::pair<int, void*>>{{3, &tag}}));
  // Still only the assert from the double add: removing through an equal but different object is
  // no misuse.
  EXPECT_EQ(recorder.Count(), 1u);
}

TEST(DelegateObserver, AnotherTypesTopicAsserts) {
  AssertRecorder recorder;
  Listener listener;
  RefCountPtr<DelegateObserver<Ping>> observer(
      new DelegateObserver<Ping>(nullptr, &listener, &Listener::On_Ping));
  Pong pong;
  // Publish derives the topic from the message type, so a mismatch has to be produced by calling
  // the observer directly.
  observer->Notify(S1, Get_Topic_Key_Of<Pong>(), &pong);
  EXPECT_TRUE(listener.Calls.empty());  // the message never reaches the delegate
  ASSERT_EQ(recorder.Count("topic == Get_Topic_Key()"), 1u);
  EXPECT_EQ(recorder.Asserts()[0].Mask, 0x80u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
}

// Clearing and volume -------------------------------------------------------------------------

TEST(Hive, DestructionReleasesEverything) {
  const int live = PingProbe::Live;
  std::vector<int> subjects(300);
  {
    AutoRemoveList auto_remove;  // outlives the hive: its members leave with the hive
    auto hive = std::make_unique<Hive>();
    for (int i = 0; i < 300; ++i) {
      // Beyond the inline subject slots and the key-node pool.
      hive->Add_Observer(&subjects[i], new PingProbe("p", nullptr));
      hive->Add_Observer(&subjects[i], new PingProbe("q", nullptr, false, &auto_remove));
      hive->Add_Observer(nullptr, new PingProbe("n", nullptr));
    }
    hive->Add_Observer(&subjects[0], new Probe<Pong>("pong", nullptr));
    EXPECT_EQ(hive->Get_Subject_Count(), 300u);
    // Three Ping probes for each of 300 subjects make 900, and the Pong probe is one more. It is
    // missing from the Live count below because that counter covers Ping probes only.
    EXPECT_EQ(hive->Get_Key_Node_Count(), 901u);
    EXPECT_EQ(PingProbe::Live, live + 900);
    EXPECT_EQ(auto_remove.Get_Count(), 300);
    Ping ping;
    // This walks the 300 observers without a subject, which is beyond the 128 that one
    // notification can track inline.
    hive->Publish(&subjects[7], &ping);
    hive.reset();
    // Checked while the list still exists: the hive's destruction must have taken its members out,
    // or the list's destructor would later work on key nodes that are gone.
    EXPECT_EQ(auto_remove.Get_Count(), 0);
    EXPECT_EQ(PingProbe::Live, live);
  }
  EXPECT_EQ(PingProbe::Live, live);
}

namespace {
std::atomic<int> g_allocations{0};
void Count_Allocation(size_t, void*) { ++g_allocations; }
}  // namespace

TEST(Hive, OrdinaryPublicationAllocatesNothing) {
  Hive hive;
  std::vector<ProbePtr> probes;
  for (int i = 0; i < 100; ++i) {
    // The null log matters, since appending names to a vector would allocate during the measured
    // publications.
    probes.push_back(Make_Probe("p", nullptr));
    // Odd indexes go to S1 and even ones to no subject. That is 50 observers in each list, within
    // the inline capacity of a notification.
    hive.Add_Observer(i % 2 ? S1 : nullptr, probes.back().Get());
  }
  Ping ping;
  g_allocations = 0;
  // The hook is set only around the publications, so neither the setup above nor the checks below
  // are counted.
  Set_Allocation_Hook(Count_Allocation);
  for (int i = 0; i < 50; ++i) hive.Publish(S1, &ping);
  Set_Allocation_Hook(nullptr);
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(probes[0]->Calls, 50u);
  EXPECT_EQ(probes[1]->Calls, 50u);
}

TEST(Hive, RandomSubscriptionsAgainstAModel) {
  // The fixed seed makes each run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(3);
  Log log;
  Hive hive;
  std::vector<ProbePtr> probes;
  for (int i = 0; i < 40; ++i) probes.push_back(Make_Probe(std::to_string(i), &log));
  const void* subjects[] = {nullptr, S1, S2, S3};
  // Model: per subject, the probes in subscription order.
  std::map<const void*, std::vector<int>> model;
  for (int step = 0; step < 5000; ++step) {
    const void* subject = subjects[random() % 4];
    const int p = int(random() % probes.size());
    // The reference stays valid when the code below adds other subjects to the model, because
    // inserting into a std::map does not move its existing elements.
    std::vector<int>& list = model[subject];
    const bool present = std::find(list.begin(), list.end(), p) != list.end();
    const uint32_t action = random() % 3;
    // Adding a probe that is present, or removing one that is absent, falls through to the
    // publication, so the hive gets no request it would assert on.
    if (action == 0 && !present) {
      hive.Add_Observer(subject, probes[p].Get());
      list.push_back(p);
    } else if (action == 1 && present) {
      hive.Remove_Observer(subject, probes[p].Get());
      list.erase(std::find(list.begin(), list.end(), p));
    } else {
      log.clear();
      Ping ping;
      hive.Publish(subject, &ping);
      Log expected;
      for (int i : model[nullptr]) expected.push_back(std::to_string(i));
      if (subject != nullptr)
        for (int i : model[subject]) expected.push_back(std::to_string(i));
      // Stops at the first difference; after that the hive and the model would disagree at every
      // later step and hide the step that caused it.
      ASSERT_EQ(log, expected) << step;
    }
    uint32_t nodes = 0;
    // A subject should have a node exactly while its model list has members. The null subject is
    // left out because its node is embedded in the hive and not in the table.
    for (const void* s : {S1, S2, S3}) nodes += model[s].empty() ? 0 : 1;
    ASSERT_EQ(hive.Get_Subject_Count(), nodes) << step;
  }
}
