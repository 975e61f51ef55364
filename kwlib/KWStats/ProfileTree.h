// Hierarchical profilers: the frame profiler and the network profiler, each with a
// table of up to 16 registered threads that own a tree of named nodes with call counts
// and times; XML-like tree reports ("_Slow_Frame_Profile_%03d.xml" when a frame is
// suddenly slow, "_Large_Frame_Network_Profile_%03d.xml" on request); and an object
// sampler that keeps samples by object type.
//
// Nodes are made by the host (Create_Profile_Node); a registered thread adds time to
// its nodes while another thread reads the trees for reports without a lock: counters
// are relaxed atomics, links are published with release stores, and a table entry is
// claimed by a compare-and-swap of its id to PROFILE_ENTRY_CLAIMED, filled, and only
// then published by a release store of the thread id; readers skip a claimed entry.
// Free_Profile_Trees only while no thread profiles (it waits for a report being
// written). The object sampler takes its own lock.
//
// Report names are written unescaped, as the original did.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "KWCore/NameTable.h"
#include "platform/Handles.h"
#include "platform/Types.h"

struct ProfileNode {
  explicit ProfileNode(const char* name, ProfileNode* parent) : Parent(parent), Name(name) {}

  std::atomic<ProfileNode*> Next_Sibling{nullptr};
  ProfileNode* const Parent;
  std::atomic<ProfileNode*> First_Child{nullptr};
  const char* const Name;
  std::atomic<int32_t> Call_Count{0};
  std::atomic<int64_t> Total_Time{0};  // ticks (frame) or a count (network)
  std::atomic<int64_t> Added_Time{0};  // frame nodes: changed by Profiler_Add_Time
  std::atomic<int32_t> Added_Calls{0};
};

inline constexpr int32_t PROFILE_THREAD_COUNT = 16;
// The id of an entry being filled: never a thread id, never registered or reported.
inline constexpr uint32_t PROFILE_ENTRY_CLAIMED = 0xFFFFFFFFu;

struct ProfileThreadEntry {
  std::atomic<ProfileNode*> Current_Node{nullptr};
  std::atomic<ProfileNode*> Root_Node{nullptr};
  std::atomic<bool> In_Scope{false};
  KWHandle Thread_Handle = nullptr;
  std::atomic<uint32_t> Thread_Id{0};  // 0: free; PROFILE_ENTRY_CLAIMED: being filled
  KW_string Thread_Name;
};

class ProfilerClass {
 public:
  ProfilerClass(const char* tree_tag, const char* file_format);
  ~ProfilerClass();
  ProfilerClass(const ProfilerClass&) = delete;
  ProfilerClass& operator=(const ProfilerClass&) = delete;

  // Takes the first free entry; nothing when all 16 are in use (or for the ids 0 and
  // PROFILE_ENTRY_CLAIMED).
  void Register_Profile_Thread(uint32_t thread_id, KWHandle handle, const char* name);
  // The calling thread's entry and index (PROFILE_THREAD_COUNT and null when absent).
  ProfileThreadEntry* Find_Profile_Thread(int32_t& index);
  uint32_t Get_Thread_Id(int32_t index) const;
  KWHandle Get_Thread_Handle(int32_t index) const;
  ProfileNode* Get_Root_Node(uint32_t thread_id) const;
  const ProfileThreadEntry& Get_Entry(int32_t index) const { return Threads[index]; }

  // Host side: a new last child of parent (the calling thread's root when parent is
  // null and it has none). Null for an unregistered thread.
  ProfileNode* Create_Profile_Node(ProfileNode* parent, const char* name);
  // The calling thread's current node while in scope (null: leaves the scope).
  void Set_Profile_Scope(ProfileNode* node);
  // One call and the time on the node.
  static void Add_Node_Time(ProfileNode& node, int64_t time);

  // The calling thread's node (current in scope, else root) and every ancestor: one
  // added call and the ticks on the added time.
  void Profiler_Add_Time(int64_t ticks);

  static int32_t Get_Percent_Of_Parent(const ProfileNode* node);
  int32_t Get_Percent_Of_Thread(int32_t thread_index, const ProfileNode* node) const;

  void Reset_Profile_Counters();
  void Free_Profile_Trees();

  // Writes the report file and returns its number; the report text stays readable. A
  // file not written whole is removed, and that is logged with why.
  int32_t Write_Profile_Tree_Report();
  void Write_Profile_Node(const ProfileNode* node, int32_t depth, int32_t thread_index);
  void Append_Profile_Report_Line(int32_t tabs, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  const KW_string& Get_Report_Text() const { return Report_Text; }
  int32_t Get_Report_Counter() const { return Report_Counter; }

 private:
  ProfileThreadEntry Threads[PROFILE_THREAD_COUNT];
  std::mutex Report_Mutex;  // one report at a time
  KW_string Report_Text;
  int32_t Report_Counter = 0;
  const char* const Tree_Tag;
  const char* const File_Format;
};

ProfilerClass& Get_Frame_Profiler();
ProfilerClass& Get_Network_Profiler();

// The frame profiler's operations under their usual names.
void Register_Profile_Thread(uint32_t thread_id, KWHandle handle, const char* name);
void Profiler_Add_Time(int64_t ticks);
void Reset_Profile_Counters();
void Free_Profile_Trees();
void Write_Profile_Tree_Report();
void Write_Network_Profile_Tree_Report();

// Browsing a profiler's trees: at a thread's level (node null) or at a node.
class ProfileNodeCursor {
 public:
  explicit ProfileNodeCursor(ProfilerClass& profiler = Get_Frame_Profiler()) : Profiler(profiler) {}
  void Initialize();
  void Next();
  void Select(int32_t index);
  int32_t Get_Child_Count() const;

  ProfileNode* Node = nullptr;
  int32_t Thread_Index = -1;
  uint32_t Thread_Id = 0;

 private:
  ProfileNode* Level_First_Child() const;
  ProfilerClass& Profiler;
};

// Slow-frame check: when on and the frame took more than twice the previous one
// (outside the 20-frame pause after a report), writes the frame report; then resets
// the frame counters.
void Enable_Slow_Frame_Check(bool enable);
void Check_Slow_Frame(float frame_time);

// Object sampler.
struct ProfileObjectSample {
  uint32_t Type = 0;
  NameRefClass Name;
  uint32_t Count = 0;
  uint64_t Value = 0;
};

struct ProfileObjectRecord {
  uint32_t Key = 0;
  uint32_t Type = 0;
  NameRefClass Name;
  uint32_t Count = 0;
  std::vector<uint64_t> Samples;
};

inline constexpr char PROFILE_OBJECT_TYPE_ENUM[] = "ProfileObjectTypeEnum";

// Turns the sampler on; when it was on, empties every map first.
void Enable_Profile_Objects();
void Disable_Profile_Objects();
// While on: adds the sample's value to its record (by CRC-32 key of type, count, name
// and the value's first word). Dropped until the type enum exists and for a type
// beyond it.
void Record_Profile_Object(const ProfileObjectSample& sample);
// The records of one type (a copy; empty for a type outside the table).
std::vector<ProfileObjectRecord> Get_Profile_Object_Records(uint32_t type);
uint32_t Profile_Object_Key(const ProfileObjectSample& sample);
