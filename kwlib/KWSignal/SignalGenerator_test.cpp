/*
 * Wires logging listeners to generators, sends signals and compares who was called, with what and
 * in which order. A listener appends to the test's log before running its optional action, which
 * may rewire, signal again or destroy objects in mid-delivery. The save tests write chunk files in
 * memory and either walk the chunks or load them into fresh objects. Where a load must relink
 * listeners, scheduling is suspended first, the chunks are read, the pointer fixups run, and only
 * then is scheduling resumed, because loaded listeners are added only while suspended and signals
 * are sent only when not. Deferral, suspension, fixup requests and save keys outlive a test body,
 * so the fixture resets them after each test.
 */
#include "KWSignal/SignalGenerator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "KWCore/EnumConverter.h"
#include "KWFile/SaveLoad.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "testing/AssertRecorder.h"

namespace signal_generator_test {

using namespace ChunkFile;
using signal_test::Bytes;

// One logged call. The generator and data pointers are kept as addresses to compare: a test may
// have destroyed the generator, and a deferred copy may be gone, by the time the log is read.
struct Call {
  std::string Listener;
  SignalGenerator* Generator;
  KWSignalType Type;
  SignalDataClass* Data;
  // The defaulted comparison covers all four members, so comparing whole logs also checks that the
  // very same generator and data object were passed on, not only the order of the names.
  bool operator==(const Call&) const = default;
};

// A listener whose reaction each test sets through Action, so that one class can remove, add, nest
// or destroy from inside a delivery.
class Listener : public SignalListenerClass {
 public:
  Listener(std::string name, std::vector<Call>* log) : Name(std::move(name)), Log(log) {}
  void On_Signal(SignalGenerator* generator, KWSignalType type, SignalDataClass* data) override {
    // Logging comes before the action. A nested emission therefore appears after the call that
    // caused it (outer, then killer), and the call is on record even if the action destroys the
    // generator.
    Log->push_back({Name, generator, type, data});
    // Most listeners set no action, and calling an empty std::function would throw.
    if (Action) Action(generator, type, data);
  }
  bool Is_Saveable() const override { return Saveable; }

  std::string Name;
  // Not owned. The vector must outlive the listener, which holds for the fixture's Log because
  // test locals are destroyed before the fixture.
  std::vector<Call>* Log;
  bool Saveable = true;
  // Actions often capture test locals by reference, so they may run only while the test body is
  // still active.
  std::function<void(SignalGenerator*, KWSignalType, SignalDataClass*)> Action;
};

// Reduces a log to the listener names in call order, for tests where generator, type and data do
// not matter.
std::vector<std::string> Names(const std::vector<Call>& log) {
  std::vector<std::string> names;
  for (const Call& call : log) names.push_back(call.Listener);
  return names;
}

class SignalTest : public ::testing::Test {
 protected:
  // Runs after the test body and its locals are gone, also when an ASSERT left the body early with
  // scheduling still suspended. Without it, a leftover suspension would make the next test's
  // Add_Listener and Signal calls do nothing, and leftover fixup requests would point at dead
  // variables.
  void TearDown() override {
    Disable_Deferred_Signals();
    Set_Scheduling_Suspended(false);
    SaveLoadClass::Reset();
    SaveLoadClass::Clear_Saved_Objects();
  }
  std::vector<Call> Log;
};

// Covers both kinds of removal during a walk: a listener that unlinks itself while being called,
// and one that unlinks a later listener the walk has yet to reach.
TEST_F(SignalTest, ListenersRemovedDuringAnEmissionAreSkippedAndTheRestCalledOnce) {
  SignalGenerator generator;
  Listener a("a", &Log), b("b", &Log), c("c", &Log), d("d", &Log);
  for (Listener* l : {&a, &b, &c, &d}) ASSERT_TRUE(generator.Add_Listener(OBJECT_CREATED, l));
  // b removes itself, then c removes d, which has not been called yet.
  b.Action = [&](SignalGenerator* g, KWSignalType t, SignalDataClass*) { EXPECT_TRUE(g->Remove_Listener(t, &b)); };
  // Sums the results of c's removals. The first emission removes d and adds 1; in the second, c
  // runs again but d is no longer listed, so Remove_Listener returns false and adds 0. The total
  // of 1 checks both answers.
  int removed_d = 0;
  c.Action = [&](SignalGenerator* g, KWSignalType t, SignalDataClass*) { removed_d += g->Remove_Listener(t, &d); };
  Signal(&generator, OBJECT_CREATED, nullptr);
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a", "b", "c"}));
  Log.clear();
  Signal(&generator, OBJECT_CREATED, nullptr);
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(removed_d, 1);
}

TEST_F(SignalTest, AListenerDestroyedDuringAnEmissionIsNeverCalledAgain) {
  SignalGenerator generator;
  Listener a("a", &Log), c("c", &Log);
  // Held on the heap so that a's action can destroy it while the walk is under way. It sits
  // between a and c, so the walk must get past the gap its destructor leaves in the list.
  auto doomed = std::make_unique<Listener>("doomed", &Log);
  generator.Add_Listener(OBJECT_CREATED, &a);
  generator.Add_Listener(OBJECT_CREATED, doomed.get());
  generator.Add_Listener(OBJECT_CREATED, &c);
  a.Action = [&](SignalGenerator*, KWSignalType, SignalDataClass*) { doomed.reset(); };
  Signal(&generator, OBJECT_CREATED, nullptr);
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a", "c"}));
}

TEST_F(SignalTest, AListenerAddedDuringAnEmissionIsCalledInIt) {
  SignalGenerator generator;
  Listener a("a", &Log), late("late", &Log), other_type("other", &Log);
  generator.Add_Listener(OBJECT_CREATED, &a);
  a.Action = [&](SignalGenerator* g, KWSignalType, SignalDataClass*) {
    // The first add appends to the list being walked, the second puts a listener under another
    // type in the same generator's map. Only the first may be called in this emission.
    g->Add_Listener(OBJECT_CREATED, &late);
    g->Add_Listener(OBJECT_SPAWNED, &other_type);
  };
  // The smart pointer keeps the data alive through the emission. Direct listeners must receive
  // this same object, which the whole-log comparison below checks by address.
  RefCountPtr<SignalDataClass> data(new SignalDataClass());
  Signal(&generator, OBJECT_CREATED, data.Get());
  EXPECT_EQ(Log, (std::vector<Call>{{"a", &generator, OBJECT_CREATED, data.Get()},
                                    {"late", &generator, OBJECT_CREATED, data.Get()}}));
}

TEST_F(SignalTest, SixteenNestedEmissionsTripTheAssertFifteenDoNot) {
  // Tests both sides of the limit: 15 nested emissions are the deepest allowed, 16 the first to
  // trip the assert.
  for (int levels : {15, 16}) {
    SignalGenerator generator;
    Listener nest("nest", &Log);
    int depth = 0;
    // Each call counts itself and signals again until the wanted depth. With levels at 15, calls 1
    // to 14 signal and the 15th does not, which gives exactly 15 emissions nested in each other.
    nest.Action = [&](SignalGenerator* g, KWSignalType t, SignalDataClass*) {
      if (++depth < levels) Signal(g, t, nullptr);
    };
    generator.Add_Listener(INPUT_CONTEXTS_UPDATED, &nest);
    // Records asserts instead of letting a fatal one end the process. The 16th emission therefore
    // still calls its listener, and depth reaches 16 in that case too.
    AssertRecorder asserts;
    Signal(&generator, INPUT_CONTEXTS_UPDATED, nullptr);
    EXPECT_EQ(depth, levels);
    // The count is looked up by the text of the asserted expression, so renaming RecurseLevel or
    // rewording the condition in the emission code means changing this string as well.
    ASSERT_EQ(asserts.Count("RecurseLevel < 16"), levels == 16 ? 1u : 0u) << levels;
    if (levels == 16) {
      EXPECT_TRUE(asserts.Asserts()[0].Fatal);
      EXPECT_EQ(asserts.Asserts()[0].Problem,
                "Fatal-ling before we blow the stack due to too many levels of recursion.");
    }
    // Each emission must give its level back on return, also after the assert; otherwise later
    // signals on the same generator would reach the limit too early.
    EXPECT_EQ(generator.Get_Recurse_Level(), 0);
  }
}

TEST_F(SignalTest, SuspendedSchedulingRefusesSignalsAndRewiring) {
  SignalGenerator generator;
  Listener a("a", &Log), b("b", &Log);
  generator.Add_Listener(OBJECT_CREATED, &a);
  Set_Scheduling_Suspended(true);
  EXPECT_FALSE(generator.Add_Listener_Checked(OBJECT_CREATED, &b));
  // The free function returns nothing, so its refusal can be judged only by what the later
  // emission calls.
  Add_Listener(&generator, &b, OBJECT_CREATED);
  EXPECT_FALSE(generator.Remove_Listener(OBJECT_CREATED, &a));
  Signal(&generator, OBJECT_CREATED, nullptr);
  EXPECT_TRUE(Log.empty());
  // The exception to the refusals above: this is the entry point the post-load step depends on,
  // and it works only in the suspended state.
  EXPECT_TRUE(generator.Add_Loaded_Listener(OBJECT_CREATED, &b));
  Set_Scheduling_Suspended(false);
  EXPECT_FALSE(generator.Add_Loaded_Listener(OBJECT_SPAWNED, &b)) << "only while loading";
  Signal(&generator, OBJECT_CREATED, nullptr);
  // a is still called, so the removal was refused, and b follows it once, through the loaded add.
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a", "b"}));
}

// One listener sits in four lists: two types on the first generator, one on the second and one
// deferred list of the first. Each removal call must clear only the lists it names.
TEST_F(SignalTest, RemoveFromGeneratorAndFromAllLeaveOtherListsAlone) {
  SignalGenerator first, second;
  Listener a("a", &Log);
  first.Add_Listener(OBJECT_CREATED, &a);
  first.Add_Listener(OBJECT_SPAWNED, &a);
  second.Add_Listener(OBJECT_CREATED, &a);
  Enable_Deferred_Signals();
  Add_Deferred_Listener(&first, &a, OBJECT_CREATED);
  // Takes a out of both direct lists of the first generator, whatever the type, but leaves its
  // deferred list and the second generator alone.
  Remove_Listener_From_Generator(&first, &a);
  // Nobody listens directly any more, but because deferral is enabled this still queues a copy,
  // which the deferred listener hears further down.
  Signal(&first, OBJECT_CREATED, nullptr);
  Signal(&first, OBJECT_SPAWNED, nullptr);
  Signal(&second, OBJECT_CREATED, nullptr);
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Log[0].Generator, &second);
  Log.clear();
  Process_Deferred_Signals();
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"a"})) << "the deferred list is another list";
  Log.clear();
  // Empties the direct list the removal from the first generator left in place, the one on the
  // second generator.
  Remove_Listener_From_All(&a);
  Signal(&second, OBJECT_CREATED, nullptr);
  EXPECT_TRUE(Log.empty());
}

// Deferred signals ---------------------------------------------------------------------------

TEST_F(SignalTest, DeferredListenersHearCopiesAtTheNextProcessing) {
  SignalGenerator generator;
  Listener direct("direct", &Log), deferred("deferred", &Log);
  generator.Add_Listener(OBJECT_CREATED, &direct);
  Enable_Deferred_Signals();
  Add_Deferred_Listener(&generator, &deferred, OBJECT_CREATED);
  std::string copy_type;
  // The type name is copied while the listener is being called, because the queued copy need not
  // exist once its delivery is over.
  deferred.Action = [&](SignalGenerator*, KWSignalType, SignalDataClass* copy) { copy_type = copy->Get_Type()->Name; };
  // A derived data type, so the test also checks that the virtual Make_Deferred_Copy picks the
  // matching deferred class rather than the base one.
  RefCountPtr<SignalDataClass> data(new AudioHUDVoiceSFXEventSignalDataClass());
  Signal(&generator, OBJECT_CREATED, data.Get());
  ASSERT_EQ(Names(Log), (std::vector<std::string>{"direct"}));
  // The direct listener gets the caller's own object at once; only the deferred path works on a
  // copy.
  EXPECT_EQ(Log[0].Data, data.Get());
  Process_Deferred_Signals();
  ASSERT_EQ(Names(Log), (std::vector<std::string>{"direct", "deferred"}));
  EXPECT_EQ(Log[1].Generator, &generator);
  EXPECT_EQ(Log[1].Type, OBJECT_CREATED);
  EXPECT_EQ(copy_type, "DeferredAudioHUDVoiceSFXEventSignalDataClass");
  Log.clear();
  Process_Deferred_Signals();
  EXPECT_TRUE(Log.empty()) << "each copy is delivered once";
}

TEST_F(SignalTest, AWithdrawnGeneratorsCopiesAreDeliveredNotAlive) {
  Enable_Deferred_Signals();
  Listener deferred("deferred", &Log);
  // Both variables start with the opposite of the expected result, true and a non-null address, so
  // the checks cannot pass unless the action really ran and overwrote them.
  bool alive = true;
  const void* copy_generator = &alive;
  deferred.Action = [&](SignalGenerator*, KWSignalType, SignalDataClass* data) {
    // The downcast is valid because deferred listeners are handed the queued copy, which is a
    // DeferredSignalDataClass. A direct listener gets whatever data the caller passed and may not
    // cast this way.
    auto* copy = static_cast<DeferredSignalDataClass*>(data);
    alive = copy->Alive;
    copy_generator = copy->Generator;
  };
  {
    // The generator dies at the end of this block while its copy is still queued. Its destructor
    // must mark that copy, since the listener is told about it only afterwards.
    SignalGenerator generator;
    Add_Deferred_Listener(&generator, &deferred, REPLAYS_UPDATED);
    Signal(&generator, REPLAYS_UPDATED, nullptr);
  }
  Process_Deferred_Signals();
  ASSERT_EQ(Names(Log), (std::vector<std::string>{"deferred"}));
  EXPECT_EQ(Log[0].Generator, nullptr);
  EXPECT_FALSE(alive);
  EXPECT_EQ(copy_generator, nullptr);
}

TEST_F(SignalTest, ANewGeneratorAtAWithdrawnOnesAddressKeepsItsDeferredListeners) {
  Enable_Deferred_Signals();
  Listener old_listener("old", &Log), new_listener("new", &Log);
  // Constructing both generators in the same storage guarantees the reused address, which a heap
  // allocator would give only by chance.
  alignas(SignalGenerator) unsigned char storage[sizeof(SignalGenerator)];
  auto* first = new (storage) SignalGenerator();
  Add_Deferred_Listener(first, &old_listener, OBJECT_CREATED);
  Signal(first, OBJECT_CREATED, nullptr);
  // Ends the object but keeps the memory. The registry entry has to go at this moment: if it
  // stayed under the address, the second generator would find it and its listener would land in
  // the old entry.
  first->~SignalGenerator();
  auto* second = new (storage) SignalGenerator();
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(storage));
  Add_Deferred_Listener(second, &new_listener, OBJECT_CREATED);
  Process_Deferred_Signals();
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"old"})) << "the old copy reaches the old entry";
  Log.clear();
  Signal(second, OBJECT_CREATED, nullptr);
  // The old entry was destroyed after the previous delivery. If the new generator had shared it,
  // its listener would be gone and this second delivery would call no one.
  Process_Deferred_Signals();
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"new"})) << "the new entry outlived the old one's end";
  // An object built by placement new in a byte array has no automatic destructor call. It must be
  // ended by hand before the storage goes away, so that the registry is not left with an entry for
  // a dead generator.
  second->~SignalGenerator();
}

TEST_F(SignalTest, ACopySignalledDuringProcessingIsDeliveredInTheSameCall) {
  Enable_Deferred_Signals();
  SignalGenerator generator;
  Listener echo("echo", &Log);
  int echoes = 0;
  echo.Action = [&](SignalGenerator* g, KWSignalType, SignalDataClass*) {
    // One copy is queued before processing. Deliveries 1 and 2 each queue another and delivery 3
    // stops, so a single processing call makes three deliveries and the next call finds nothing
    // left.
    if (++echoes < 3) Signal(g, GAME_SETTINGS_CHANGED, nullptr);
  };
  Add_Deferred_Listener(&generator, &echo, GAME_SETTINGS_CHANGED);
  Signal(&generator, GAME_SETTINGS_CHANGED, nullptr);
  Process_Deferred_Signals();
  EXPECT_EQ(echoes, 3);
  Process_Deferred_Signals();
  EXPECT_EQ(echoes, 3);
}

TEST_F(SignalTest, DisablingReleasesEveryCopyAndEntry) {
  Enable_Deferred_Signals();
  Listener deferred("deferred", &Log);
  {
    SignalGenerator generator;
    // Inside this block the generator gets a registry entry and two queued copies, then is
    // destroyed, so the disabling below meets an entry that is already withdrawn but not yet
    // delivered.
    Add_Deferred_Listener(&generator, &deferred, OBJECT_CREATED);
    Signal(&generator, OBJECT_CREATED, nullptr);
    Signal(&generator, OBJECT_CREATED, nullptr);
  }
  Disable_Deferred_Signals();
  EXPECT_FALSE(Are_Deferred_Signals_Enabled());
  // With deferral off this must do nothing: the copies were dropped, not delivered late.
  Process_Deferred_Signals();
  EXPECT_TRUE(Log.empty());
}

// Save and load ---------------------------------------------------------------------------------

TEST_F(SignalTest, SaveWritesOnlySaveableListeners) {
  // The same chunks and values must come back in either byte order, so the reading code below is
  // shared by both passes.
  for (uint32_t flags : {CHUNK_FLAG_TYPED, CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN}) {
    SignalGenerator generator;
    Listener a("a", &Log), hidden("hidden", &Log), c("c", &Log);
    // The unsaveable listener stands between the other two, so skipping it must neither leave a
    // gap in the keys nor be counted.
    hidden.Saveable = false;
    for (Listener* l : {&a, &hidden, &c}) generator.Add_Listener(PLAYER_GROUP_CHANGED, l);
    bool saved = false;
    const Bytes bytes = signal_test::Write_Chunk_File(
        flags, [&](ChunkFileWriterClass& w) { return generator.Save(w, SaveOptionsClass(true)); }, &saved);
    ASSERT_TRUE(saved);
    // Asked before the saved objects are cleared, so the answers are the keys the save has just
    // handed out and can be compared with those in the file.
    const uint32_t key_a = SaveLoadClass::Get_Save_Key(static_cast<const SignalListenerClass*>(&a));
    const uint32_t key_c = SaveLoadClass::Get_Save_Key(static_cast<const SignalListenerClass*>(&c));
    uint32_t crc = 0;
    ASSERT_TRUE(EnumConverterClass::Get_Instance()->UInt_To_Name_CRC("KWSignalType", PLAYER_GROUP_CHANGED, crc));
    // Walks the layout in order: chunk 0 holds the generator's key; chunk 1 is the map, with one
    // chunk 2 per type; inside that, chunk 3 holds the type's CRC and name and chunk 4 the
    // listener count and keys. A failing ASSERT here leaves only this lambda, not the test.
    signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 0u);
      ASSERT_TRUE(r.Open_Micro_Chunk());
      EXPECT_EQ(r.Get_Current_Micro_Chunk_ID(), 0u);
      r.Close_Micro_Chunk();
      r.Close_Chunk();
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u);
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 2u);
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 3u);
      uint32_t read_crc = 0;
      KW_string name;
      ASSERT_TRUE(r.Open_Micro_Chunk());
      EXPECT_EQ(r.Get_Current_Micro_Chunk_ID(), 1u);
      EXPECT_TRUE(r.Read_UInt32(read_crc));
      r.Close_Micro_Chunk();
      ASSERT_TRUE(r.Open_Micro_Chunk());
      EXPECT_EQ(r.Get_Current_Micro_Chunk_ID(), 2u);
      EXPECT_TRUE(r.Read_String(name));
      r.Close_Micro_Chunk();
      EXPECT_EQ(read_crc, crc);
      EXPECT_EQ(name, "PLAYER_GROUP_CHANGED");
      r.Close_Chunk();
      ASSERT_TRUE(r.Open_Chunk());
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 4u);
      uint32_t count = 0, first = 0, second = 0;
      EXPECT_TRUE(r.Read_UInt32(count));
      EXPECT_TRUE(r.Read_Pointer(first));
      EXPECT_TRUE(r.Read_Pointer(second));
      // The count is of the listeners written, 2 of the 3 registered. A load uses it to know how
      // many keys follow, so it must leave out the hidden one.
      EXPECT_EQ(count, 2u);
      EXPECT_EQ(first, key_a);
      EXPECT_EQ(second, key_c);
      EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u);
    });
    // The next pass creates new listeners, possibly at the same stack addresses. Clearing keeps
    // them from being taken for objects that already have a key.
    SaveLoadClass::Clear_Saved_Objects();
  }
}

TEST_F(SignalTest, ALoadRelinksListenersSkippingUnknownKeysAndOtherTypes) {
  SignalGenerator generator;
  Listener a("a", &Log), b("b", &Log), c("c", &Log);
  generator.Add_Listener(OBJECT_CREATED, &a);
  generator.Add_Listener(OBJECT_CREATED, &b);
  generator.Add_Listener(COMPONENT_ENABLED, &c);
  // Only a is saved as an object, in chunk 10. The keys of b and c occur solely in the generator's
  // lists in chunk 11, so a load has nothing of its own to resolve them to.
  const Bytes bytes = signal_test::Write_Chunk_File(0, [&](ChunkFileWriterClass& w) {
    return w.Open_Chunk(10) && a.Save_Listener(w, SaveOptionsClass()) && w.Close_Chunk() && w.Open_Chunk(11) &&
           generator.Save(w, SaveOptionsClass()) && w.Close_Chunk();
  });
  // Must be read before the next line forgets the keys, since the load below needs b's number to
  // register a wrong object under it.
  const uint32_t key_b = SaveLoadClass::Get_Save_Key(static_cast<const SignalListenerClass*>(&b));
  SaveLoadClass::Clear_Saved_Objects();

  std::vector<Call> loaded_log;
  Listener loaded_a("loaded a", &loaded_log);
  SignalGenerator loaded;
  // b's key now names an object of another type; c's key names nothing.
  RefCountPtr<signal_test::IdTask> impostor(new signal_test::IdTask(1));
  // Registered through its task base, so the key is found but names no listener. The slot has to
  // stay null: calling the task as a listener would be undefined.
  SaveLoadClass::Register_Pointer(key_b, static_cast<ScheduledTaskClass*>(impostor.Get()));
  Set_Scheduling_Suspended(true);
  ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
    bool ok = r.Open_Chunk() && loaded_a.Load_Listener(r, SaveOptionsClass()) && r.Close_Chunk();
    // The first chunk's result is tested last, so the generator is still read when the listener's
    // load fails and the reader stays in step with the chunks.
    return r.Open_Chunk() && loaded.Load(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
  }));
  {
    AssertRecorder asserts;
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    // One report for b's key, which finds the wrong type, and one for c's key, which finds
    // nothing; a's key resolves silently. Both are non-fatal, so a save with missing listeners
    // still loads.
    EXPECT_EQ(asserts.Count(), 2u) << "the two misses are reported";
    for (const RecordedAssert& recorded : asserts.Asserts()) EXPECT_FALSE(recorded.Fatal);
  }
  Set_Scheduling_Suspended(false);
  Signal(&loaded, OBJECT_CREATED, nullptr);
  Signal(&loaded, COMPONENT_ENABLED, nullptr);
  EXPECT_EQ(Names(loaded_log), (std::vector<std::string>{"loaded a"}));
  // The originals are still alive and log here. An empty log shows that the loaded generator was
  // linked to the new objects, not to the ones that were saved.
  EXPECT_TRUE(Log.empty());
}

TEST_F(SignalTest, ListsOfUnnamedTypesMakeTheSaveFalseAndTheLoadRefuseThem) {
  SignalGenerator generator;
  Listener a("a", &Log);
  // 77 has no registered name, so there is no CRC under which a load could recognise the list.
  generator.Add_Listener(KWSignalType(77), &a);
  // Starts as true so that the false checked below has to come from the save itself.
  bool saved = true;
  const Bytes bytes = signal_test::Write_Chunk_File(
      0, [&](ChunkFileWriterClass& w) { return generator.Save(w, SaveOptionsClass()); }, &saved);
  EXPECT_FALSE(saved);
  SignalGenerator loaded;
  EXPECT_FALSE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
}

TEST_F(SignalTest, SaveRegistersTheTypeNamesAgainAfterARegistryClear) {
  // Empties the name registry, so the save can find the type's CRC only by registering the names
  // again itself.
  EnumConverterClass::Get_Instance()->Clear();
  SignalGenerator generator;
  Listener a("a", &Log);
  generator.Add_Listener(KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT, &a);
  bool saved = false;
  const Bytes bytes = signal_test::Write_Chunk_File(
      0, [&](ChunkFileWriterClass& w) { return generator.Save(w, SaveOptionsClass()); }, &saved);
  EXPECT_TRUE(saved);
  EXPECT_EQ(EnumConverterClass::Get_Instance()->Get_Value_Count("KWSignalType"), 15u);
  KW_string name;
  EXPECT_TRUE(EnumConverterClass::Get_Instance()->UInt_To_String("KWSignalType", 14, name));
  EXPECT_EQ(name, "KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT");
  // Cleared a second time, because the load has to register the names on its own and not profit
  // from the save having done so.
  EnumConverterClass::Get_Instance()->Clear();
  SignalGenerator loaded;
  EXPECT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
}

TEST_F(SignalTest, HostileListenerCountsFailBeforeSizing) {
  const Bytes bytes = signal_test::Write_Chunk_File(CHUNK_FLAG_TYPED, [&](ChunkFileWriterClass& w) {
    uint32_t crc = 0;
    Register_Signal_Type_Names();
    EnumConverterClass::Get_Instance()->UInt_To_Name_CRC("KWSignalType", 2, crc);
    // The chunk claims 0x40000000 listeners, about 1.07 billion, but holds one key. A table sized
    // from that count would need 8 GiB with 8-byte pointers, so the load must refuse before it
    // allocates.
    return w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(1) && w.Write_UInt32(crc) &&
           w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4) && w.Write_UInt32(0x40000000u) &&
           w.Write_Pointer(uint32_t(5)) && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
  });
  SignalGenerator loaded;
  EXPECT_FALSE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
}

// Loads of hostile generators -------------------------------------------------------------

uint32_t Type_CRC(KWSignalType type) {
  uint32_t crc = 0;
  // The lookup needs the names in place, and another test clears the registry, so they are
  // registered on each call. If the lookup failed, the result would stay 0.
  Register_Signal_Type_Names();
  EnumConverterClass::Get_Instance()->UInt_To_Name_CRC("KWSignalType", uint32_t(type), crc);
  return crc;
}

// Writes an entry's key chunk with the CRC alone. The name that a real save adds in micro chunk 2
// is left out, since types are matched by CRC.
bool Key_Chunk(ChunkFileWriterClass& w, uint32_t crc) {
  return w.Open_Chunk(3) && w.Open_Micro_Chunk(1) && w.Write_UInt32(crc) && w.Close_Micro_Chunk() && w.Close_Chunk();
}

bool Data_Chunk(ChunkFileWriterClass& w, const std::vector<uint32_t>& keys) {
  bool ok = w.Open_Chunk(4) && w.Write_UInt32(uint32_t(keys.size()));
  for (uint32_t key : keys) ok = ok && w.Write_Pointer(key);
  // The chunk is closed before the earlier results are looked at, so a failed write does not leave
  // it open and nest the following chunks wrongly.
  return w.Close_Chunk() && ok;
}

// A generator whose one map entry (OBJECT_CREATED) holds two data chunks for key 7: one
// slot, then two.
bool Write_Second_Data_Chunk(ChunkFileWriterClass& w) {
  return w.Open_Chunk(0) && w.Open_Micro_Chunk(0) && w.Write_Pointer(uint32_t(1)) && w.Close_Micro_Chunk() &&
         w.Close_Chunk() && w.Open_Chunk(1) && w.Open_Chunk(2) && Key_Chunk(w, Type_CRC(OBJECT_CREATED)) &&
         Data_Chunk(w, {7}) && Data_Chunk(w, {7, 7}) && w.Close_Chunk() && w.Close_Chunk();
}

TEST_F(SignalTest, AnEntryWithASecondDataChunkIsRefusedBeforeItsSlotsMove) {
  const Bytes fixture = signal_test::Read_Test_Data("signal_second_data_chunk.chunk");
  ASSERT_EQ(fixture.size(), 116u);
  // Ties the stored fixture to the writer above. If the chunk format changes, this comparison
  // fails and shows that the file no longer matches, instead of the refusal below failing for an
  // unrelated reason.
  EXPECT_EQ(fixture, signal_test::Write_Chunk_File(0, Write_Second_Data_Chunk)) << "the layout the fixture holds";
  Listener seven("seven", &Log);
  // Key 7 must resolve to a real listener, so that the pending fixup really writes into the first
  // slot. With an unknown key the write would not happen and a moved slot would go unnoticed.
  SaveLoadClass::Register_Pointer(7, static_cast<SignalListenerClass*>(&seven));
  SignalGenerator loaded;
  Set_Scheduling_Suspended(true);
  AssertRecorder asserts;
  EXPECT_FALSE(signal_test::Read_Chunk_File(fixture, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
  // The fixups filed for the first chunk's slot write into storage that never moved.
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  Set_Scheduling_Suspended(false);
  Signal(&loaded, OBJECT_CREATED, nullptr);
  EXPECT_TRUE(Log.empty()) << "a refused load adds no listener";
}

// One malformed generator save. Write must close each chunk it opens, because the test puts the
// result inside an owner's chunk and adds a sibling after it.
struct HostileGenerator {
  const char* Name;
  uint32_t Flags;
  std::function<bool(ChunkFileWriterClass&)> Write;
};

TEST_F(SignalTest, AFailedLoadLeavesTheReaderAtTheDepthItFound) {
  const uint32_t crc = Type_CRC(OBJECT_CREATED);
  const HostileGenerator cases[] = {
      {"a key of no type", 0, [](ChunkFileWriterClass& w) {
         // The CRC belongs to no registered type name, so the load fails while chunks 1 and 2 are
         // open around the key.
         return w.Open_Chunk(1) && w.Open_Chunk(2) && Key_Chunk(w, 0xDEADBEEF) && w.Close_Chunk() && w.Close_Chunk();
       }},
      {"data before the key", 0, [](ChunkFileWriterClass& w) {
         // The listener keys come before the entry has named its type, so there is no list they
         // could belong to.
         return w.Open_Chunk(1) && w.Open_Chunk(2) && Data_Chunk(w, {2}) && w.Close_Chunk() && w.Close_Chunk();
       }},
      {"no count", 0, [crc](ChunkFileWriterClass& w) {
         // The data chunk is empty, so reading the count itself fails, one level deeper than the
         // key cases.
         return w.Open_Chunk(1) && w.Open_Chunk(2) && Key_Chunk(w, crc) && w.Open_Chunk(4) && w.Close_Chunk() &&
                w.Close_Chunk() && w.Close_Chunk();
       }},
      {"a count past the bytes", 0, [crc](ChunkFileWriterClass& w) {
         return w.Open_Chunk(1) && w.Open_Chunk(2) && Key_Chunk(w, crc) && w.Open_Chunk(4) &&
                w.Write_UInt32(0x40000000u) && w.Write_Pointer(uint32_t(5)) && w.Close_Chunk() && w.Close_Chunk() &&
                w.Close_Chunk();
       }},
      {"a key that is not a pointer", CHUNK_FLAG_TYPED, [crc](ChunkFileWriterClass& w) {
         // Needs the typed flag: only then does the file tell a plain integer from a pointer key,
         // and the value 5 is refused for its type. The count of 1 is correct.
         return w.Open_Chunk(1) && w.Open_Chunk(2) && Key_Chunk(w, crc) && w.Open_Chunk(4) && w.Write_UInt32(1) &&
                w.Write_UInt32(5) && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
       }},
      {"a second data chunk", 0, Write_Second_Data_Chunk},
  };
  for (const HostileGenerator& c : cases) {
    const Bytes bytes = signal_test::Write_Chunk_File(c.Flags, [&](ChunkFileWriterClass& w) {
      // The owner's chunk 10 is followed by chunk 11 with a marker value. Reaching that marker
      // after the failure shows that the owner can carry on with its own data.
      return w.Open_Chunk(10) && c.Write(w) && w.Close_Chunk() && w.Open_Chunk(11) && w.Write_UInt32(0x51B11) &&
             w.Close_Chunk();
    });
    SignalGenerator loaded;
    AssertRecorder asserts;
    signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      EXPECT_TRUE(r.Open_Chunk()) << c.Name;
      // Taken inside the owner's chunk. If a refused load left a chunk open, the owner's
      // Close_Chunk would close that one instead, and the next Open_Chunk would look in the wrong
      // place.
      const int32_t depth = r.Get_Depth();
      EXPECT_FALSE(loaded.Load(r, SaveOptionsClass())) << c.Name;
      EXPECT_EQ(r.Get_Depth(), depth) << c.Name;
      EXPECT_TRUE(r.Close_Chunk()) << c.Name;
      EXPECT_TRUE(r.Open_Chunk()) << c.Name;
      EXPECT_EQ(r.Get_Current_Chunk_ID(), 11u) << c.Name;
      uint32_t value = 0;
      EXPECT_TRUE(r.Read_UInt32(value) && value == 0x51B11u) << c.Name;
      return true;
    });
    // A load refused late, as with the second data chunk, may already have filed fixups for its
    // slots. They run while the generator still exists, and the Reset then leaves nothing pending
    // for the next case.
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    SaveLoadClass::Reset();
  }
}

// Lifetimes: generators destroyed by their listeners or before their load's fixups ------

TEST_F(SignalTest, AListenerThatDestroysItsGeneratorEndsTheEmission) {
  struct Case {
    const char* Name;
    bool Nested;
    bool Deferred;
    std::vector<std::string> Called;
  };
  // Called lists the names expected in full, so an "after" listener appearing in the log means
  // that the walk went on past the destruction.
  const Case cases[] = {
      {"direct", false, false, {"killer"}},
      {"nested", true, false, {"outer", "killer"}},
      {"deferred, its entry destroyed", false, true, {"killer"}},
  };
  for (const Case& c : cases) {
    Log.clear();
    auto generator = std::make_unique<SignalGenerator>();
    Listener outer("outer", &Log), after_outer("after outer", &Log);
    Listener killer("killer", &Log), after_killer("after killer", &Log);
    if (c.Deferred) {
      Enable_Deferred_Signals();
      Add_Deferred_Listener(generator.get(), &killer, OBJECT_CREATED);
      Add_Deferred_Listener(generator.get(), &after_killer, OBJECT_CREATED);
      // Destroys the registry entry whose list is being walked, while the generator itself stays
      // alive. This is the deferred counterpart of destroying the generator in a direct emission.
      killer.Action = [](SignalGenerator*, KWSignalType, SignalDataClass*) { Disable_Deferred_Signals(); };
      Signal(generator.get(), OBJECT_CREATED, nullptr);
      Process_Deferred_Signals();
    } else {
      // In the nested case the killer listens to another type, so it runs in an inner emission of
      // the same generator while the outer one is halfway through its own list.
      const KWSignalType killed = c.Nested ? OBJECT_SPAWNED : OBJECT_CREATED;
      if (c.Nested) {
        generator->Add_Listener(OBJECT_CREATED, &outer);
        generator->Add_Listener(OBJECT_CREATED, &after_outer);
        // When this inner Signal returns, the generator is already gone. The outer emission must
        // notice that without touching it and must not go on to after_outer.
        outer.Action = [](SignalGenerator* g, KWSignalType, SignalDataClass*) { Signal(g, OBJECT_SPAWNED, nullptr); };
      }
      generator->Add_Listener(killed, &killer);
      generator->Add_Listener(killed, &after_killer);
      killer.Action = [&](SignalGenerator*, KWSignalType, SignalDataClass*) { generator.reset(); };
      Signal(generator.get(), OBJECT_CREATED, nullptr);
      EXPECT_EQ(generator, nullptr) << c.Name;
    }
    EXPECT_EQ(Names(Log), c.Called) << c.Name;
    Disable_Deferred_Signals();
  }
}

// A deferred listener that destroys the generator (not its entry) ends the delivery:
// no listener after it is handed the freed generator (one called would get null).
TEST_F(SignalTest, DeferredListenersAfterOneThatDestroysTheGeneratorGetNoFreedGenerator) {
  Enable_Deferred_Signals();
  auto generator = std::make_unique<SignalGenerator>();
  Listener killer("killer", &Log), after_killer("after killer", &Log);
  Add_Deferred_Listener(generator.get(), &killer, OBJECT_CREATED);
  Add_Deferred_Listener(generator.get(), &after_killer, OBJECT_CREATED);
  killer.Action = [&](SignalGenerator*, KWSignalType, SignalDataClass*) { generator.reset(); };
  // What a listener does with the generator it is told about: leaves its direct list.
  after_killer.Action = [&](SignalGenerator* g, KWSignalType type, SignalDataClass*) {
    // Using the generator pointer it receives is normal for a listener, and with a destroyed
    // generator it would access freed memory. The null check is the rule deferred listeners
    // follow.
    if (g != nullptr) Remove_Listener(g, &after_killer, type);
  };
  Signal(generator.get(), OBJECT_CREATED, nullptr);
  Process_Deferred_Signals();
  EXPECT_EQ(generator, nullptr);
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ(Log[0].Listener, "killer");
  // Starts behind the killer's own call, which rightly received the live generator. Calls after it
  // are tolerated only with a null generator; no call at all passes too.
  for (size_t i = 1; i < Log.size(); ++i) {
    EXPECT_EQ(Log[i].Generator, nullptr) << Log[i].Listener << " was handed the destroyed generator";
  }
}

// The same generator's save (one saveable listener of OBJECT_CREATED) inside each of two
// owner chunks 10: a hand-edited save that repeats the owner's chunk.
bool Write_Repeated_Generator_Chunk(ChunkFileWriterClass& w, SignalGenerator& generator) {
  bool ok = true;
  // The earlier result is combined last, so the second chunk is written even if the first failed.
  // Both copies carry the same generator and listener keys.
  for (int i = 0; i < 2; ++i) ok = w.Open_Chunk(10) && generator.Save(w, SaveOptionsClass()) && w.Close_Chunk() && ok;
  return ok;
}

TEST_F(SignalTest, NoPostLoadStepOrKeyReachesAGeneratorOnceDestroyed) {
  Listener saved("saved", &Log);
  SignalGenerator original;
  original.Add_Listener(OBJECT_CREATED, &saved);
  // Clears keys left by earlier saves, so that this save hands out the same numbers as the fixture
  // compared below.
  SaveLoadClass::Clear_Saved_Objects();
  const Bytes bytes = signal_test::Write_Chunk_File(
      0, [&](ChunkFileWriterClass& w) { return Write_Repeated_Generator_Chunk(w, original); });
  const uint32_t generator_key = SaveLoadClass::Get_Save_Key(static_cast<const SignalGenerator*>(&original));
  const uint32_t listener_key = SaveLoadClass::Get_Save_Key(static_cast<const SignalListenerClass*>(&saved));
  SaveLoadClass::Clear_Saved_Objects();
  EXPECT_EQ(signal_test::Read_Test_Data("signal_repeated_generator_chunk.chunk"), bytes) << "the layout the fixture holds";
  struct Case {
    int OwnerChunks;
    bool Freed;
  };
  // Covers one or two loads into the same generator, each with the generator either kept or
  // destroyed before the fixups run.
  for (const Case c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{2, true}}) {
    const std::string name = std::to_string(c.OwnerChunks) + " owner chunks" + (c.Freed ? ", freed" : "");
    Log.clear();
    Listener loaded("loaded", &Log);
    // No listener chunk is in this save, so the key is registered by hand to give the generator's
    // slot something to resolve to.
    SaveLoadClass::Register_Pointer(listener_key, static_cast<SignalListenerClass*>(&loaded));
    Set_Scheduling_Suspended(true);
    auto generator = std::make_unique<SignalGenerator>();
    AssertRecorder asserts;
    std::vector<bool> results;
    signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      for (int i = 0; i < c.OwnerChunks && r.Open_Chunk(); ++i) {
        results.push_back(generator->Load(r, SaveOptionsClass()));
        r.Close_Chunk();
      }
      return true;
    });
    // The second Load, while the first one's step is pending, is refused.
    const std::vector<bool> expected = c.OwnerChunks == 1 ? std::vector<bool>{true} : std::vector<bool>{true, false};
    EXPECT_EQ(results, expected) << name;
    SignalGenerator* live = generator.get();
    if (c.Freed) {
      // Destroyed while the load's step is still pending. The destructor has to cut the link to
      // the waiting table and withdraw the key, or the steps below would reach freed memory.
      generator.reset();
      live = nullptr;
    }
    // Stands in for another loaded object that refers to the generator by key. It must end up with
    // the live generator, or with null once that was freed.
    SignalGenerator* holder = nullptr;
    SaveLoadClass::Request_Pointer_Fixup(&holder, generator_key, __FILE__, __LINE__);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    Set_Scheduling_Suspended(false);
    EXPECT_EQ(holder, live) << name << ": a freed generator's key resolves as an unknown one";
    for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal) << name << " " << a.Expression;
    if (live != nullptr) {
      Signal(live, OBJECT_CREATED, nullptr);
      // The save held the list twice, but the refused second load adds nothing, so the listener is
      // called once.
      EXPECT_EQ(Names(Log), std::vector<std::string>{"loaded"}) << name << ": the first load's listener, once";
    }
    SaveLoadClass::Reset();
  }
}

TEST_F(SignalTest, AListenerFreedBeforeTheFixupsIsNeverAdded) {
  Listener saved("saved", &Log);
  SignalGenerator original;
  original.Add_Listener(OBJECT_CREATED, &saved);
  SaveLoadClass::Clear_Saved_Objects();
  // The generator in chunk 1, its listener in chunk 2.
  const Bytes bytes = signal_test::Write_Chunk_File(0, [&](ChunkFileWriterClass& w) {
    // The generator comes first, so its slot asks for the listener's key before the listener has
    // been loaded and registered it.
    return w.Open_Chunk(1) && original.Save(w, SaveOptionsClass()) && w.Close_Chunk() && w.Open_Chunk(2) &&
           saved.Save_Listener(w, SaveOptionsClass()) && w.Close_Chunk();
  });
  SaveLoadClass::Clear_Saved_Objects();
  // The first pass keeps the listener and shows that this save does relink it, so the empty log of
  // the second pass is due to the freeing alone.
  for (bool freed : {false, true}) {
    Log.clear();
    SignalGenerator generator;
    auto listener = std::make_unique<Listener>("loaded", &Log);
    Set_Scheduling_Suspended(true);
    EXPECT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
      bool ok = r.Open_Chunk() && generator.Load(r, SaveOptionsClass()) && r.Close_Chunk();
      return r.Open_Chunk() && listener->Load_Listener(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
    })) << freed;
    // Its load has registered its key, and the destructor must withdraw it. Otherwise the fixup
    // would write a dangling pointer into the generator's slot and the step would link it.
    if (freed) listener.reset();
    AssertRecorder asserts;
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    Set_Scheduling_Suspended(false);
    Signal(&generator, OBJECT_CREATED, nullptr);
    EXPECT_EQ(Names(Log), freed ? std::vector<std::string>{} : std::vector<std::string>{"loaded"}) << freed;
    for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;
    SaveLoadClass::Reset();
  }
}

// Freed by a post-load step that runs before the generator's, after the fixups wrote
// the table's slot.
TEST_F(SignalTest, AListenerFreedByAnEarlierPostLoadStepIsNeverAdded) {
  Listener saved("saved", &Log);
  SignalGenerator original;
  original.Add_Listener(OBJECT_CREATED, &saved);
  SaveLoadClass::Clear_Saved_Objects();
  const Bytes bytes = signal_test::Write_Chunk_File(0, [&](ChunkFileWriterClass& w) {
    return w.Open_Chunk(1) && original.Save(w, SaveOptionsClass()) && w.Close_Chunk() && w.Open_Chunk(2) &&
           saved.Save_Listener(w, SaveOptionsClass()) && w.Close_Chunk();
  });
  SaveLoadClass::Clear_Saved_Objects();
  Log.clear();
  SignalGenerator generator;
  // A raw pointer, because the callback filed below takes ownership and deletes the listener. The
  // test must not delete it again.
  auto* listener = new Listener("loaded", &Log);
  Set_Scheduling_Suspended(true);
  // The owner's step, filed before the generator loads.
  SaveLoadClass::Add_Post_Load_Callback([](void* object) { delete static_cast<Listener*>(object); }, listener);
  EXPECT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
    bool ok = r.Open_Chunk() && generator.Load(r, SaveOptionsClass()) && r.Close_Chunk();
    return r.Open_Chunk() && listener->Load_Listener(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
  }));
  // First the fixups write the listener into the table's slot, then the steps run in the order
  // filed. The owner's step deletes the listener, whose destructor clears that slot, and the
  // generator's step finds null and adds nothing.
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  Set_Scheduling_Suspended(false);
  Signal(&generator, OBJECT_CREATED, nullptr);
  EXPECT_EQ(Names(Log), std::vector<std::string>{});
  SaveLoadClass::Reset();
}


// The same with the listener loaded first (its own step has run when the owner's frees
// it) and named by two generators' tables beside a listener that stays: only the freed
// one's slots are cleared.
TEST_F(SignalTest, AListenerFreedByAnEarlierPostLoadStepLeavesEveryTableAndOnlyIt) {
  Listener saved_freed("saved freed", &Log), saved_kept("saved kept", &Log);
  SignalGenerator first_original, second_original;
  // Both generators list the freed listener before the kept one, so two separate tables name it
  // and the kept one's slot sits right behind the cleared one.
  for (SignalGenerator* generator : {&first_original, &second_original}) {
    generator->Add_Listener(OBJECT_CREATED, &saved_freed);
    generator->Add_Listener(OBJECT_CREATED, &saved_kept);
  }
  SaveLoadClass::Clear_Saved_Objects();
  const Bytes bytes = signal_test::Write_Chunk_File(0, [&](ChunkFileWriterClass& w) {
    // Listeners are written before generators, which lets the reading code file the owner's
    // deletion between the two groups of post-load steps.
    return w.Open_Chunk(1) && saved_freed.Save_Listener(w, SaveOptionsClass()) && w.Close_Chunk() &&
           w.Open_Chunk(2) && saved_kept.Save_Listener(w, SaveOptionsClass()) && w.Close_Chunk() &&
           w.Open_Chunk(3) && first_original.Save(w, SaveOptionsClass()) && w.Close_Chunk() &&
           w.Open_Chunk(4) && second_original.Save(w, SaveOptionsClass()) && w.Close_Chunk();
  });
  SaveLoadClass::Clear_Saved_Objects();
  Log.clear();
  SignalGenerator first, second;
  auto* freed = new Listener("freed", &Log);
  Listener kept("kept", &Log);
  Set_Scheduling_Suspended(true);
  EXPECT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) {
    bool ok = r.Open_Chunk() && freed->Load_Listener(r, SaveOptionsClass()) && r.Close_Chunk();
    ok = r.Open_Chunk() && kept.Load_Listener(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
    // The owner's step, filed after the listeners' and before the generators'.
    SaveLoadClass::Add_Post_Load_Callback([](void* object) { delete static_cast<Listener*>(object); }, freed);
    ok = r.Open_Chunk() && first.Load(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
    return r.Open_Chunk() && second.Load(r, SaveOptionsClass()) && r.Close_Chunk() && ok;
  }));
  // The steps run as freed's own, kept's own, the deletion, then the two generators'. At the
  // deletion both tables are still waiting, so the destructor has to find and clear a slot in
  // each.
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  Set_Scheduling_Suspended(false);
  Signal(&first, OBJECT_CREATED, nullptr);
  Signal(&second, OBJECT_CREATED, nullptr);
  // One call from each generator. A missing "kept" would mean that clearing went beyond the freed
  // listener's slots; a "freed" would mean that a slot was missed.
  EXPECT_EQ(Names(Log), (std::vector<std::string>{"kept", "kept"}));
  SaveLoadClass::Reset();
}

}  // namespace signal_generator_test
