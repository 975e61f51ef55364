/*
 * Exercises how SaveLoadClass turns object addresses into small keys on save and back into
 * pointers on load. Writers store a key wherever a pointer would go. Loading registers each object
 * under its key and files a request for each pointer field, and Process_Pointer_Fixups then fills
 * the fields and runs the queued callbacks. The tests share the static state of SaveLoadClass, so
 * the fixtures reset it around each test. Failures are observed through recorded asserts, captured
 * stdout and reference counts.
 */
#include "KWFile/SaveLoad.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KWDebug/LogManager.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "platform/Messages.h"
#include "testing/AssertRecorder.h"

namespace save_load_test {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;

// The recorder is queried with the assert's expression text, so the escaped quotes and the "false
// &&" prefix are part of what must match.
const char* const MAP_ASSERT = "false && \"SaveLoadClass::Map_Pointer failed!\"";
const char* const LINKAGE_ASSERT = "false && \"SaveLoadClass::Map_Test_Pointer_Linkage\"";

class NodeB;

// A: reference counted, points at a B.
class NodeA : public RefCountClass {
 public:
  // An uncounted link: setting it, by hand or by a fixup, leaves the reference counts alone.
  NodeB* Other = nullptr;
  int32_t Value = 0;
};

// B: holds a counted pointer to an A.
class NodeB {
 public:
  // NodeB has no destructor that gives this reference back, so a test that lets a fixup fill the
  // field must release it itself.
  NodeA* Owner = nullptr;
  int32_t Value = 0;
};

// Without virtual functions there is no vtable pointer, which is why the linkage report is
// expected to show "VT: 0" for such an object.
class Plain {
 public:
  int32_t Value = 0;
};

// The virtual destructor gives the object a vtable pointer, which the linkage report is expected
// to print.
class Polymorphic {
 public:
  virtual ~Polymorphic() = default;
};

// Writes chunk 0 with three micro chunks: 0 is the object's own key, 1 the key of Other, 2 the
// value. Load relies on these ids and on Save_B using the same layout under chunk 1.
void Save_A(ChunkFileWriterClass& w, const NodeA& a) {
  w.Open_Chunk("NODE_A_ATOMIC_DATA_CHUNK", 0);
  w.Open_Micro_Chunk("NODE_A_THIS_POINTER_MICRO_CHUNK", 0);
  w.Write_Pointer(&a);
  // Marks the object as saved. Without this, Test_Pointer_Linkage would report the references
  // written to it.
  SaveLoadClass::Register_Saved_Object(&a);
  w.Close_Micro_Chunk();
  w.Open_Micro_Chunk(1);
  w.Write_Pointer(a.Other);
  w.Close_Micro_Chunk();
  w.Open_Micro_Chunk(2);
  w.Write_Int32(a.Value);
  w.Close_Micro_Chunk();
  w.Close_Chunk();
}

// Same layout as Save_A, but opened by id alone, so the round trip covers both the named and the
// unnamed overloads.
void Save_B(ChunkFileWriterClass& w, const NodeB& b) {
  w.Open_Chunk(1);
  w.Open_Micro_Chunk(0);
  w.Write_Pointer(&b);
  SaveLoadClass::Register_Saved_Object(&b);
  w.Close_Micro_Chunk();
  w.Open_Micro_Chunk(1);
  w.Write_Pointer(b.Owner);
  w.Close_Micro_Chunk();
  w.Open_Micro_Chunk(2);
  w.Write_Int32(b.Value);
  w.Close_Micro_Chunk();
  w.Close_Chunk();
}

// Reads what Save_A and Save_B wrote into two existing nodes. Pointer fields are not set here: the
// addresses of the fields are filed with their keys, so both nodes must stay in place until
// Process_Pointer_Fixups has run.
void Load(ChunkFileReaderClass& r, NodeA& a, NodeB& b) {
  while (r.Open_Chunk()) {
    // Chunk 0 means NodeA; any other id is taken as NodeB, which is enough for the two chunks the
    // savers write.
    const bool is_a = r.Get_Current_Chunk_ID() == 0;
    while (r.Open_Micro_Chunk()) {
      uint32_t key = 0;
      switch (r.Get_Current_Micro_Chunk_ID()) {
        case 0:
          r.Read_Pointer(key);
          if (is_a) {
            SaveLoadClass::Register_Pointer(key, &a);
          } else {
            SaveLoadClass::Register_Pointer(key, &b);
          }
          break;
        case 1:
          r.Read_Pointer(key);
          if (is_a) {
            SaveLoadClass::Request_Pointer_Fixup(&a.Other, key, __FILE__, __LINE__);
          } else {
            // The counted variant makes the fixup add a reference to the NodeA that Owner ends up
            // pointing at.
            SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&b.Owner, key, __FILE__, __LINE__);
          }
          break;
        // Reached by micro chunk 2, the value; any further id would be read as an Int32 too.
        default:
          r.Read_Int32(is_a ? a.Value : b.Value);
          break;
      }
      r.Close_Micro_Chunk();
    }
    r.Close_Chunk();
  }
}

class SaveLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { SaveLoadClass::Reset(); }
  // Reset deals with the load side and Clear_Saved_Objects with the save side. Clearing the saved
  // set also restarts the keys, so that a test may expect its first key to be 1.
  void TearDown() override {
    SaveLoadClass::Reset();
    SaveLoadClass::Clear_Saved_Objects();
  }
};

// The INFO logger prints on stdout while the fixture lives.
class SaveLoadLogTest : public SaveLoadTest {
 protected:
  void SetUp() override {
    SaveLoadTest::SetUp();
    // The existing log manager and the log4cxx configuration are dropped before Init_Logging, so
    // output set up earlier does not mix with the console output that the tests count.
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    Init_Logging("/nonexistent/kw-saveload.properties");  // console fallback on stdout
  }
  void TearDown() override {
    KW::LogManagerClass::Destroy_Instance();
    log4cxx::LogManager::resetConfiguration();
    SaveLoadTest::TearDown();
  }
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  static size_t Count_Of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
};

// The parameter is the flags value handed to the writer. The reader is given no flags, so it has
// to recognise the form from the bytes.
class SaveLoadFormTest : public SaveLoadTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SaveLoadFormTest, ObjectsAreRelinkedThroughTheirKeys) {
  AssertRecorder recorder;
  Bytes bytes;
  {
    // The two nodes form a cycle, so neither save order avoids a reference to something not yet
    // written. Here a gets key 1, and b gets key 2 when Save_A writes a.Other, before b's own
    // chunk exists.
    NodeA a;
    NodeB b;
    a.Other = &b;
    a.Value = 11;
    b.Owner = &a;
    b.Value = 22;
    MemoryFileClass file;
    ChunkFileWriterClass w(&file, GetParam());
    Save_A(w, a);
    Save_B(w, b);
    ASSERT_TRUE(w.Finish());
    SaveLoadClass::Test_Pointer_Linkage();  // both saved: silent
    bytes = chunk_test::Contents(file);
  }
  EXPECT_EQ(recorder.Count(), 0u);

  // New nodes at other addresses stand in for the saved ones, so the stored keys are the only way
  // to relink them. NodeA is on the heap because it is reference counted; Add_Ref gives the test
  // its own reference, bringing the count to 1.
  NodeA* a = new NodeA;
  NodeB b;
  a->Add_Ref();
  {
    MemoryFileClass file;
    file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass r(&file);
    ASSERT_TRUE(r.Is_Valid());
    Load(r, *a, b);
  }
  // One plain and one counted request: the counted one is included in this total. Nothing is
  // written to the fields before the pass, hence the null check that follows.
  EXPECT_EQ(SaveLoadClass::Get_Request_Count(), 2u);
  EXPECT_EQ(a->Other, nullptr);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(a->Other, &b);
  EXPECT_EQ(b.Owner, a);
  EXPECT_EQ(a->Value, 11);
  EXPECT_EQ(b.Value, 22);
  EXPECT_EQ(a->Get_Ref_Count(), 2) << "one reference for the counted field";
  EXPECT_EQ(SaveLoadClass::Get_Request_Count(), 0u);
  EXPECT_EQ(SaveLoadClass::Get_Ref_Counted_Count(), 0u);
  EXPECT_EQ(SaveLoadClass::Get_Pointer_Map_Count(), 0u);
  EXPECT_EQ(SaveLoadClass::Get_Callback_Count(), 0u);
  // The first pass emptied the lists. If the counted request were still there, this call would
  // raise the count from 2 to 3.
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(a->Get_Ref_Count(), 2) << "a second call does nothing";
  EXPECT_EQ(a->Other, &b);
  EXPECT_EQ(recorder.Count(), 0u);
  a->Release_Ref();
  a->Release_Ref();  // b's reference
}

// The same round trip runs in four forms: no flags, typed, typed with big-endian order, and XML.
INSTANTIATE_TEST_SUITE_P(Forms, SaveLoadFormTest,
                         ::testing::Values(0u, uint32_t(CHUNK_FLAG_TYPED),
                                           uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN),
                                           uint32_t(CHUNK_ENCODING_XML)));

TEST_F(SaveLoadTest, KeysAreSmallNumbersOnePerObject) {
  // Two addresses that share their low 32 bits.
  const void* low = reinterpret_cast<const void*>(uintptr_t(0x100000010ull));
  // Cutting both addresses to 32 bits would leave 0x10 twice, so a key derived that way could not
  // tell them apart. The pointers serve as values only and are never dereferenced.
  const void* high = reinterpret_cast<const void*>(uintptr_t(0x200000010ull));
  const uint32_t first = SaveLoadClass::Get_Save_Key(low);
  const uint32_t second = SaveLoadClass::Get_Save_Key(high);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(SaveLoadClass::Get_Save_Key(low), first);
  EXPECT_EQ(SaveLoadClass::Get_Save_Key(nullptr), 0u);
  SaveLoadClass::Clear_Saved_Objects();
  // The same address had key 2 before the clear, so a key is valid only within one saved set.
  EXPECT_EQ(SaveLoadClass::Get_Save_Key(high), 1u) << "keys start over with the saved set";

  // What a writer stores for them.
  SaveLoadClass::Clear_Saved_Objects();
  // The clear above matters: key 1 was just given to another address, and p1 would otherwise be
  // written as 2.
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, 0);
    w.Open_Chunk(1);
    const Plain p1, p2;
    w.Write_Pointer(&p1);
    w.Write_Pointer(&p2);
    w.Write_Pointer(&p1);
    w.Write_Pointer(static_cast<const Plain*>(nullptr));
    w.Write_Pointer(nullptr);
    w.Close_Chunk();
  }
  const Bytes all = chunk_test::Contents(file);
  // Skips the 44 bytes in front of the keys. The rest must be exactly five little-endian 32-bit
  // values: 1 and 2 for the two objects, 1 again for the repeated one, and 0 for the typed null
  // and for nullptr.
  EXPECT_EQ(Bytes(all.begin() + 44, all.end()),
            (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SaveLoadLogTest, WrongTypeAndUnknownKeysGiveNull) {
  AssertRecorder recorder;
  Plain plain;
  NodeB b;
  SaveLoadClass::Register_Pointer(5, &plain);
  SaveLoadClass::Register_Pointer(6, &b);
  // Fields that should end up null start out non-null, and the one that should be filled starts
  // out null, so each check proves that the pass wrote to the field.
  NodeB* wrong = &b;
  NodeB* unknown = &b;
  NodeB* right = nullptr;
  NodeB* none = &b;
  NodeB* sentinel = &b;
  // Key 5 exists but was registered for a Plain, while the field is a NodeB pointer. Key 77 in the
  // next request was never registered; the log shows it in hex as 0x0000004D.
  SaveLoadClass::Request_Pointer_Fixup(&wrong, 5, "wrong.cpp", 10);
  SaveLoadClass::Request_Pointer_Fixup(&unknown, 77, "unknown.cpp", 20);
  SaveLoadClass::Request_Pointer_Fixup(&right, 6, "right.cpp", 30);
  // Key 0 and NO_OBJECT_KEY stand for "no object": the fields become null without a log line or an
  // assert, which is why four null results go with only two reports.
  SaveLoadClass::Request_Pointer_Fixup(&none, 0, "none.cpp", 40);
  SaveLoadClass::Request_Pointer_Fixup(&sentinel, SaveLoadClass::NO_OBJECT_KEY, "none.cpp", 50);
  testing::internal::CaptureStdout();
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong, nullptr);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(right, &b);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(sentinel, nullptr);
  EXPECT_EQ(Count_Of(printed, "SaveLoadClass::Map_Pointer -- Request to fixup old pointer"), 2u) << printed;
  EXPECT_NE(printed.find("wrong.cpp(10) : SaveLoadClass::Map_Pointer -- Request to fixup old pointer 0x00000005 failed!"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("unknown.cpp(20) : SaveLoadClass::Map_Pointer -- Request to fixup old pointer 0x0000004D failed!"),
            std::string::npos)
      << printed;
  // The count by text and the total are both 2, so no other assert fired during the pass.
  EXPECT_EQ(recorder.Count(MAP_ASSERT), 2u);
  EXPECT_EQ(recorder.Count(), 2u);
  // The failures are not fatal: the pass went on and still resolved the "right" request, filed
  // after the two bad ones.
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal);
  // The typed look-up answers the same.
  SaveLoadClass::Register_Pointer(8, &plain);
  EXPECT_EQ(SaveLoadClass::Map_Pointer<Plain>(8, "here", 1), &plain);
  // This failing look-up comes after the recorder was checked, so whatever it records cannot
  // disturb those counts.
  EXPECT_EQ(SaveLoadClass::Map_Pointer<NodeB>(8, "here", 2), nullptr);
}

TEST_F(SaveLoadLogTest, LinkageReportsReferencesToUnsavedObjects) {
  AssertRecorder recorder;
  Plain saved, unsaved;
  Polymorphic virtual_unsaved;
  SaveLoadClass::Register_Saved_Object(&saved);
  MemoryFileClass file;
  ChunkFileWriterClass w(&file, CHUNK_FLAG_TYPED);
  w.Open_Chunk(1);
  w.Write_Pointer(&saved);
  // The file name and line passed along with the pointer are what the report later prints in front
  // of the message.
  w.Write_Pointer(&unsaved, "unsaved.cpp", 12);
  w.Write_Pointer(&virtual_unsaved, "virtual.cpp", 34);
  w.Close_Chunk();
  // Has to be asked before Test_Pointer_Linkage, which leaves the saved set empty.
  EXPECT_TRUE(SaveLoadClass::Is_Object_Saved(&saved));
  EXPECT_FALSE(SaveLoadClass::Is_Object_Saved(&unsaved));
  testing::internal::CaptureStdout();
  SaveLoadClass::Test_Pointer_Linkage();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorder.Count(LINKAGE_ASSERT), 2u);
  char expected[160];
  // The address is printed with at least eight upper-case digits, the table with %#llx in lower
  // case. The longest line is about 124 characters with 64-bit addresses, so 160 is enough; a cut
  // text would still be found by the search and would check less.
  std::snprintf(expected, sizeof expected,
                "unsaved.cpp(12) : SaveLoadClass::Test_Pointer_Linkage -- Object at 0x%8.8llX(VT: 0) was not saved!",
                (unsigned long long)uintptr_t(&unsaved));
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;
  // Reads the first pointer-sized word of the object, where the common C++ ABIs keep the vtable
  // pointer.
  const void* table = *reinterpret_cast<void* const*>(&virtual_unsaved);
  std::snprintf(expected, sizeof expected,
                "virtual.cpp(34) : SaveLoadClass::Test_Pointer_Linkage -- Object at 0x%8.8llX(VT: %#llx) was not saved!",
                (unsigned long long)uintptr_t(&virtual_unsaved), (unsigned long long)uintptr_t(table));
  EXPECT_NE(printed.find(expected), std::string::npos) << printed;
  EXPECT_EQ(SaveLoadClass::Get_Saved_Object_Count(), 0u);
  SaveLoadClass::Test_Pointer_Linkage();
  EXPECT_EQ(recorder.Count(LINKAGE_ASSERT), 2u) << "the references were emptied";
}

TEST_F(SaveLoadTest, CollisionsKeepTheFirstMappingAndTraceOnlyWhenAsked) {
  // Static so that the lambda can use it without a capture and still convert to a plain function
  // pointer. Being static, it also outlives the test, hence the clear.
  static std::string traced;
  traced.clear();
  const OutputDebugTextHook previous = Set_Output_Debug_Text_Hook([](const char* text) { traced += text; });
  Plain first, second;
  SaveLoadClass::Register_Pointer(9, &first);
  SaveLoadClass::Register_Pointer(9, &first);
  // A real collision, but debug tracing is off, so nothing may be traced; the identical
  // registration above it is no conflict at all.
  SaveLoadClass::Register_Pointer(9, &second);
  EXPECT_TRUE(traced.empty());
  SaveLoadClass::Set_Debug(true);
  SaveLoadClass::Register_Pointer(9, &second);
  // Both the debug switch and the hook are global, so they are put back before the checks.
  SaveLoadClass::Set_Debug(false);
  Set_Output_Debug_Text_Hook(previous);
  char expected[200];
  std::snprintf(expected, sizeof expected,
                "Pointer fixup collision: 0x00000009 (old) is currently pointing to 0x%8.8llX, but 0x%8.8llX is "
                "also trying to reference it\n",
                (unsigned long long)uintptr_t(&first), (unsigned long long)uintptr_t(&second));
  EXPECT_EQ(traced, expected);
  SaveLoadClass::Register_Pointer(0, &second);  // nothing for key 0
  // Four registrations under key 9 and one under key 0 leave a single entry.
  EXPECT_EQ(SaveLoadClass::Get_Pointer_Map_Count(), 1u);
  Plain* field = nullptr;
  SaveLoadClass::Request_Pointer_Fixup(&field, 9, __FILE__, __LINE__);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(field, &first);
}

TEST_F(SaveLoadTest, CountedFixupsAddOneReferenceEach) {
  NodeA* target = new NodeA;
  target->Add_Ref();
  SaveLoadClass::Register_Pointer(3, target);
  NodeA* one = nullptr;
  NodeA* two = nullptr;
  // The field's address identifies a request. Filing &one twice returns the same index and leaves
  // two entries, so the count ends at 1 + 2 = 3; a duplicate entry would make it 4.
  const int32_t index = SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&one, 3, __FILE__, __LINE__);
  EXPECT_EQ(SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&one, 3, __FILE__, __LINE__), index)
      << "a field already listed";
  SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&two, 3, __FILE__, __LINE__);
  EXPECT_EQ(SaveLoadClass::Get_Ref_Counted_Count(), 2u);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(one, target);
  EXPECT_EQ(two, target);
  EXPECT_EQ(target->Get_Ref_Count(), 3);
  target->Release_Ref();
  target->Release_Ref();
  target->Release_Ref();
}

struct CallbackLog {
  std::vector<std::string> Calls;
  // Records both arguments: first the one given to Process_Pointer_Fixups, then the one stored at
  // registration.
  void Member(void* process_argument, void* argument) {
    Calls.push_back(std::string("member ") + static_cast<const char*>(process_argument) + " " +
                    static_cast<const char*>(argument));
  }
};

// A post-load callback gets a single void pointer, used here for the text, so the log is reached
// through this global. It must be set before the pass runs.
CallbackLog* Current_Log = nullptr;
void Post_Load(void* argument) { Current_Log->Calls.push_back(static_cast<const char*>(argument)); }

TEST_F(SaveLoadTest, CallbacksRunAfterTheFixupsInOrder) {
  CallbackLog log;
  Current_Log = &log;
  char first[] = "first", second[] = "second", removed[] = "removed", process[] = "process", stored[] = "stored";
  Plain target;
  Plain* field = nullptr;
  SaveLoadClass::Register_Pointer(4, &target);
  SaveLoadClass::Request_Pointer_Fixup(&field, 4, __FILE__, __LINE__);
  SaveLoadClass::Add_Member_Callback(&log, &CallbackLog::Member, stored);
  SaveLoadClass::Add_Post_Load_Callback(&Post_Load, first);
  SaveLoadClass::Add_Post_Load_Callback(&Post_Load, removed);
  SaveLoadClass::Add_Post_Load_Callback(nullptr, removed);
  SaveLoadClass::Add_Post_Load_Callback(&Post_Load, second);
  SaveLoadClass::Add_Post_Load_Callback(&Post_Load, removed);
  // Drops only the first entry with this function and argument. The list first, removed, second,
  // removed becomes first, second, removed.
  SaveLoadClass::Remove_Post_Load_Callback(&Post_Load, removed);
  // The template argument is spelled out because it cannot be deduced from nullptr. The null
  // registrations, this one and the post-load one above, leave no trace in the calls.
  SaveLoadClass::Add_Member_Callback<CallbackLog>(nullptr, nullptr, stored);
  SaveLoadClass::Process_Pointer_Fixups(process);
  EXPECT_EQ(field, &target);
  // The member callback was registered first yet comes last: post-load callbacks run before member
  // callbacks.
  EXPECT_EQ(log.Calls, (std::vector<std::string>{"first", "second", "removed", "member process stored"}));
  Current_Log = nullptr;
}

// Callbacks that change the lists while the pass walks them.
struct ChangingCallbacks {
  std::vector<std::string> Calls;
  int32_t Added = 0;
};
ChangingCallbacks* Changing = nullptr;
// Shared arrays, because a removal has to pass the same argument that was registered.
char Added_Name[] = "added", Late_Name[] = "late", Removed_Name[] = "removed";
void Log_Call(void* argument) { Changing->Calls.push_back(static_cast<const char*>(argument)); }
void Add_Many(void* argument) {
  Log_Call(argument);
  // Enough to move the list's storage under the walk.
  for (int32_t i = 0; i < 64; ++i) {
    SaveLoadClass::Add_Post_Load_Callback(&Log_Call, Added_Name);
    ++Changing->Added;
  }
}
// Removes an entry that the test places behind this one, so it is still waiting when the walk
// reaches this step.
void Remove_Later(void* argument) {
  Log_Call(argument);
  SaveLoadClass::Remove_Post_Load_Callback(&Log_Call, Removed_Name);
}
// Changes both lists from inside a member callback. It registers itself again, so the object has
// to outlive the pass.
struct MemberAdder {
  void Add(void*, void* argument) {
    Changing->Calls.push_back(static_cast<const char*>(argument));
    for (int32_t i = 0; i < 64; ++i) SaveLoadClass::Add_Member_Callback(this, &MemberAdder::Late, Late_Name);
    SaveLoadClass::Add_Post_Load_Callback(&Log_Call, Late_Name);
  }
  void Late(void*, void* argument) { Changing->Calls.push_back(static_cast<const char*>(argument)); }
};

TEST_F(SaveLoadTest, CallbacksAddedDuringThePassRunInItAndRemovedOnesDoNot) {
  ChangingCallbacks log;
  Changing = &log;
  char first[] = "first", adder[] = "adder", remover[] = "remover", last[] = "last", member[] = "member";
  SaveLoadClass::Add_Post_Load_Callback(&Log_Call, first);
  SaveLoadClass::Add_Post_Load_Callback(&Add_Many, adder);
  SaveLoadClass::Add_Post_Load_Callback(&Remove_Later, remover);
  SaveLoadClass::Add_Post_Load_Callback(&Log_Call, Removed_Name);
  SaveLoadClass::Add_Post_Load_Callback(&Log_Call, last);
  MemberAdder object;
  SaveLoadClass::Add_Member_Callback(&object, &MemberAdder::Add, member);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  // Entries added during the walk go to the end, so "last" still precedes the 64 "added" calls,
  // and "Removed_Name" is never called. Member callbacks start once the post-load list is used up.
  std::vector<std::string> expected = {"first", "adder", "remover", "last"};
  expected.insert(expected.end(), size_t(log.Added), "added");
  expected.push_back("member");
  expected.insert(expected.end(), 64, "late");  // the member callbacks added by "member"
  expected.push_back("late");                   // and its post-load callback, after them
  EXPECT_EQ(log.Calls, expected);
  EXPECT_EQ(SaveLoadClass::Get_Callback_Count(), 0u);
  Changing = nullptr;
}

TEST_F(SaveLoadTest, ResetReleasesHeldObjectsAndSizesTheArrays) {
  NodeA* held = new NodeA;
  held->Add_Ref();
  // Holding the same object twice makes two entries with one reference each: 1 + 2 = 3.
  SaveLoadClass::Hold_Object(held, 0);
  SaveLoadClass::Hold_Object(held, 3);
  EXPECT_EQ(held->Get_Ref_Count(), 3);
  EXPECT_EQ(SaveLoadClass::Get_Held_Object_Count(), 2u);
  Plain p;
  Plain* field = nullptr;
  SaveLoadClass::Register_Pointer(1, &p);
  SaveLoadClass::Request_Pointer_Fixup(&field, 1, __FILE__, __LINE__);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(held->Get_Ref_Count(), 3) << "held until the lists are released";
  // Drops both held references, taking the count from 3 back to the test's own 1. The fixup pass
  // before it had left them alone.
  SaveLoadClass::Reset();
  EXPECT_EQ(held->Get_Ref_Count(), 1);
  EXPECT_EQ(SaveLoadClass::Get_Held_Object_Count(), 0u);
  EXPECT_GE(SaveLoadClass::Get_Request_Capacity(), SaveLoadClass::RESET_CAPACITY);
  held->Release_Ref();
}

// A post-load step that loads something of its own (registers, files a counted request
// and processes the fixups) inside the pass: the nested pass resolves, counts and calls
// only what is new, so every step runs once and every counted fixup adds one reference.
TEST_F(SaveLoadTest, ANestedPassRunsEachStepOnceAndCountsEachFixupOnce) {
  // State shared by the steps. It travels as the callback argument because the lambdas capture
  // nothing.
  struct Nested {
    NodeA* Outer_Target = nullptr;
    NodeA* Outer_Field = nullptr;
    NodeA* Inner_Target = nullptr;
    NodeA* Inner_Field = nullptr;
    int Outer_Steps = 0;
    int Inner_Steps = 0;
    int Later_Steps = 0;
  } nested;
  nested.Outer_Target = new NodeA;
  nested.Outer_Target->Add_Ref();
  nested.Inner_Target = new NodeA;
  nested.Inner_Target->Add_Ref();
  SaveLoadClass::Register_Pointer(3, nested.Outer_Target);
  SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&nested.Outer_Field, 3, __FILE__, __LINE__);
  SaveLoadClass::Add_Post_Load_Callback(
      [](void* argument) {
        auto& state = *static_cast<Nested*>(argument);
        // Bounded: a nested pass that ran this step again would nest once more only.
        if (++state.Outer_Steps > 2) return;
        // The inner load uses a key of its own, 4, and files its request and callback before
        // starting the nested pass, so that pass has new work to do while the outer one is still
        // running.
        SaveLoadClass::Register_Pointer(4, state.Inner_Target);
        SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&state.Inner_Field, 4, __FILE__, __LINE__);
        SaveLoadClass::Add_Post_Load_Callback([](void* inner) { ++static_cast<Nested*>(inner)->Inner_Steps; },
                                              argument);
        SaveLoadClass::Process_Pointer_Fixups(nullptr);
      },
      &nested);
  SaveLoadClass::Add_Post_Load_Callback([](void* argument) { ++static_cast<Nested*>(argument)->Later_Steps; },
                                        &nested);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(nested.Outer_Field, nested.Outer_Target);
  EXPECT_EQ(nested.Inner_Field, nested.Inner_Target);
  EXPECT_EQ(nested.Outer_Steps, 1);
  EXPECT_EQ(nested.Inner_Steps, 1);
  EXPECT_EQ(nested.Later_Steps, 1);
  // One reference from the test and one from the counted field. A nested pass that handled the
  // outer request again would give 3.
  EXPECT_EQ(nested.Outer_Target->Get_Ref_Count(), 2);
  EXPECT_EQ(nested.Inner_Target->Get_Ref_Count(), 2);
  EXPECT_EQ(SaveLoadClass::Get_Request_Count(), 0u);
  EXPECT_EQ(SaveLoadClass::Get_Callback_Count(), 0u);
  while (nested.Outer_Target->Get_Ref_Count() > 1) nested.Outer_Target->Release_Ref();
  while (nested.Inner_Target->Get_Ref_Count() > 1) nested.Inner_Target->Release_Ref();
  // The loops above stop at one reference whatever the count became, so these releases free the
  // nodes even after a failed expectation.
  nested.Outer_Target->Release_Ref();
  nested.Inner_Target->Release_Ref();
}

// Two post-load steps that each load something of their own: each load's keys are its
// own (keys start from 1 in every file), so the second load's key resolves to what the
// second load registered, not to the first load's object of the same key.
TEST_F(SaveLoadTest, NestedLoadsOneAfterAnotherResolveTheirOwnKeys) {
  // Within this test the local type hides the function Load.
  struct Load {
    Plain Target;
    Plain* Field = nullptr;
  } loads[2];
  const auto step = [](void* argument) {
    Load& load = *static_cast<Load*>(argument);
    // Both steps use key 4 on purpose. Since the first mapping wins a collision, an entry left
    // over from the first load would make the second field point at loads[0].Target.
    SaveLoadClass::Register_Pointer(4, &load.Target);
    SaveLoadClass::Request_Pointer_Fixup(&load.Field, 4, __FILE__, __LINE__);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
  };
  // Both steps are queued before the outer pass starts, so the second load follows a completed
  // nested pass within the same outer one.
  for (Load& load : loads) SaveLoadClass::Add_Post_Load_Callback(step, &load);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  EXPECT_EQ(loads[0].Field, &loads[0].Target);
  EXPECT_EQ(loads[1].Field, &loads[1].Target);
}

}  // namespace save_load_test
