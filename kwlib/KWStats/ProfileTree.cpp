/*
 * Builds one tree of named nodes per registered thread and turns the trees into XML-like report
 * files. A thread needs a table entry from Register_Profile_Thread first; its later calls find
 * that entry by the current thread id, grow its tree and add to its counters. Readers take no lock
 * for the table and the links, but Report_Mutex keeps report writing and tree freeing apart. The
 * slow-frame check compares a frame's time with the previous one and writes the report before it
 * clears the counters. The object sampler is independent of the trees and groups values by type
 * and CRC key under its own mutex.
 */
#include "KWStats/ProfileTree.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KWCore/CRC.h"
#include "KWCore/EnumConverter.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "KWFile/FileClass.h"
#include "platform/Files.h"
#include "platform/ImmortalObject.h"
#include "platform/Threads.h"

namespace {

constexpr size_t REPORT_LINE_BUFFER = 257;
constexpr size_t REPORT_LINE_LIMIT = 65536;
// The comparison is strict: after a 16 ms frame, 32 ms is exactly 2.0 and passes as normal, while
// 33 ms triggers a report.
constexpr float SLOW_FRAME_RATIO = 2.0f;
// Counted in calls of Check_Slow_Frame, not in time.
constexpr int32_t SLOW_FRAME_PAUSE = 20;

// Siblings are walked in the loop and only children recurse, so stack use follows the depth of the
// tree, not its width. Node names are not freed, since a node only points at its name.
void Delete_Tree(ProfileNode* node) {
  while (node != nullptr) {
    // The link must be read before owned deletes the node at the end of this pass.
    ProfileNode* next = node->Next_Sibling.load(std::memory_order_acquire);
    Delete_Tree(node->First_Child.load(std::memory_order_acquire));
    std::unique_ptr<ProfileNode> owned(node);
    node = next;
  }
}

// Clears the numbers but keeps the nodes, so node pointers held elsewhere stay valid across a
// reset.
void Reset_Tree(ProfileNode* node) {
  for (; node != nullptr; node = node->Next_Sibling.load(std::memory_order_acquire)) {
    node->Call_Count.store(0, std::memory_order_relaxed);
    node->Total_Time.store(0, std::memory_order_relaxed);
    node->Added_Time.store(0, std::memory_order_relaxed);
    node->Added_Calls.store(0, std::memory_order_relaxed);
    Reset_Tree(node->First_Child.load(std::memory_order_acquire));
  }
}

// Multiplies before dividing and drops the fraction: 2 of 3 gives 66. The caller must rule out a
// whole of 0.
int32_t Percent(int64_t part, int64_t whole) { return int32_t(part * 100 / whole); }

}  // namespace

// Both strings are kept as pointers and must outlive the profiler. The format receives one int,
// the report number.
ProfilerClass::ProfilerClass(const char* tree_tag, const char* file_format)
    : Tree_Tag(tree_tag), File_Format(file_format) {}

ProfilerClass::~ProfilerClass() { Free_Profile_Trees(); }

// Ids already in the table are not compared, so a thread should register once: a second entry for
// the same id would stay unused, because lookups return the one with the lowest index.
void ProfilerClass::Register_Profile_Thread(uint32_t thread_id, KWHandle handle, const char* name) {
  if (thread_id == 0 || thread_id == PROFILE_ENTRY_CLAIMED) return;
  for (ProfileThreadEntry& entry : Threads) {
    uint32_t free_id = 0;
    // The strong form matters, because a spurious failure would pass over a free entry. A failed
    // exchange overwrites free_id, which is why it starts at 0 again for each entry.
    if (!entry.Thread_Id.compare_exchange_strong(free_id, PROFILE_ENTRY_CLAIMED,
                                                 std::memory_order_acquire))
      continue;
    // Claimed: nobody reads the entry until its id is published below.
    entry.Thread_Handle = handle;
    entry.Thread_Name = name != nullptr ? name : "";
    // Root_Node needs no reset, because a free entry has none: Free_Profile_Trees detaches the
    // tree before it gives the id back.
    entry.Current_Node.store(nullptr, std::memory_order_relaxed);
    entry.In_Scope.store(false, std::memory_order_relaxed);
    // Must come last. The release pairs with the acquire in Published_Id, so whoever sees the id
    // also sees the plain handle and name fields.
    entry.Thread_Id.store(thread_id, std::memory_order_release);
    return;
  }
}

namespace {

// The entry's thread id once it is published; 0 for a free or claimed entry.
uint32_t Published_Id(const ProfileThreadEntry& entry) {
  const uint32_t id = entry.Thread_Id.load(std::memory_order_acquire);
  return id == PROFILE_ENTRY_CLAIMED ? 0 : id;
}

}  // namespace

ProfileThreadEntry* ProfilerClass::Find_Profile_Thread(int32_t& index) {
  const uint32_t self = Get_Current_Thread_Id();
  // Free and claimed entries read as 0 through Published_Id, so a self of 0 would match one of
  // them.
  if (self != 0 && self != PROFILE_ENTRY_CLAIMED)
    for (index = 0; index < PROFILE_THREAD_COUNT; ++index)
      if (Published_Id(Threads[index]) == self) return &Threads[index];
  index = PROFILE_THREAD_COUNT;
  return nullptr;
}

uint32_t ProfilerClass::Get_Thread_Id(int32_t index) const {
  if (index < 0 || index >= PROFILE_THREAD_COUNT) return 0;
  return Published_Id(Threads[index]);
}

KWHandle ProfilerClass::Get_Thread_Handle(int32_t index) const {
  if (index < 0 || index >= PROFILE_THREAD_COUNT) return nullptr;
  // The handle is a plain field, so it is read only after the published id has been seen.
  if (Published_Id(Threads[index]) == 0) return nullptr;
  return Threads[index].Thread_Handle;
}

// Null means either an unknown thread or a registered one that has not created its root yet.
ProfileNode* ProfilerClass::Get_Root_Node(uint32_t thread_id) const {
  if (thread_id == 0 || thread_id == PROFILE_ENTRY_CLAIMED) return nullptr;
  for (const ProfileThreadEntry& entry : Threads)
    if (Published_Id(entry) == thread_id) return entry.Root_Node.load(std::memory_order_acquire);
  return nullptr;
}

// The tree owns the returned node until Free_Profile_Trees. The name is not copied and must live
// as long as the node. A non-null parent must belong to the calling thread's own tree; this is not
// checked.
ProfileNode* ProfilerClass::Create_Profile_Node(ProfileNode* parent, const char* name) {
  int32_t index = 0;
  ProfileThreadEntry* entry = Find_Profile_Thread(index);
  if (entry == nullptr) return nullptr;
  if (parent == nullptr) {
    ProfileNode* root = entry->Root_Node.load(std::memory_order_acquire);
    // Asking for a root again returns the existing one, and the new name is ignored.
    if (root != nullptr) return root;
    auto node = std::make_unique<ProfileNode>(name, nullptr);
    entry->Root_Node.store(node.get(), std::memory_order_release);
    return node.release();
  }
  auto node = std::make_unique<ProfileNode>(name, parent);
  // Only the owning thread links nodes; readers see a fully built node.
  std::atomic<ProfileNode*>* link = &parent->First_Child;
  while (ProfileNode* next = link->load(std::memory_order_acquire)) link = &next->Next_Sibling;
  // Here link is the parent's First_Child if it had no children, otherwise the last sibling's
  // Next_Sibling. Appending at the end keeps children in creation order in reports, at the cost of
  // walking all siblings.
  link->store(node.get(), std::memory_order_release);
  return node.release();
}

void ProfilerClass::Set_Profile_Scope(ProfileNode* node) {
  int32_t index = 0;
  ProfileThreadEntry* entry = Find_Profile_Thread(index);
  if (entry == nullptr) return;
  // The node is stored before the flag, so a reader that sees the scope being entered also sees
  // its node.
  entry->Current_Node.store(node, std::memory_order_release);
  entry->In_Scope.store(node != nullptr, std::memory_order_release);
}

// Touches this node only; parents are not updated. These two counters feed the report, while
// Profiler_Add_Time fills the separate Added pair, which the report does not print.
void ProfilerClass::Add_Node_Time(ProfileNode& node, int64_t time) {
  node.Call_Count.fetch_add(1, std::memory_order_relaxed);
  node.Total_Time.fetch_add(time, std::memory_order_relaxed);
}

void ProfilerClass::Profiler_Add_Time(int64_t ticks) {
  int32_t index = 0;
  ProfileThreadEntry* entry = Find_Profile_Thread(index);
  if (entry == nullptr) return;
  ProfileNode* node = entry->In_Scope.load(std::memory_order_acquire)
                          ? entry->Current_Node.load(std::memory_order_acquire)
                          : entry->Root_Node.load(std::memory_order_acquire);
  // With root A, child B and current node C below B, adding 50 ticks gives each of the three one
  // added call and 50 ticks. A registered thread without a root adds nothing.
  for (; node != nullptr; node = node->Parent) {
    node->Added_Calls.fetch_add(1, std::memory_order_relaxed);
    node->Added_Time.fetch_add(ticks, std::memory_order_relaxed);
  }
}

// With a parent total of 400 and a node total of 150 the result is 37, the fraction being dropped.
// A root counts as 100 because it has nothing to be compared with.
int32_t ProfilerClass::Get_Percent_Of_Parent(const ProfileNode* node) {
  if (node == nullptr || node->Parent == nullptr) return 100;
  const ProfileNode* parent = node->Parent;
  const int64_t parent_total = parent->Total_Time.load(std::memory_order_relaxed);
  // After a reset the totals are 0, so this check also prevents a division by zero.
  if (parent->Call_Count.load(std::memory_order_relaxed) == 0 ||
      node->Call_Count.load(std::memory_order_relaxed) == 0 || parent_total == 0)
    return 0;
  return Percent(node->Total_Time.load(std::memory_order_relaxed), parent_total);
}

int32_t ProfilerClass::Get_Percent_Of_Thread(int32_t thread_index, const ProfileNode* node) const {
  const uint32_t thread_id = Get_Thread_Id(thread_index);
  const ProfileNode* root = Get_Root_Node(thread_id);
  // Without a thread, root or node there is no base to compare with, and 100 is returned as for a
  // parentless node.
  if (thread_id == 0 || root == nullptr || node == nullptr) return 100;
  const int64_t root_total = root->Total_Time.load(std::memory_order_relaxed);
  if (root->Call_Count.load(std::memory_order_relaxed) == 0 ||
      node->Call_Count.load(std::memory_order_relaxed) == 0 || root_total == 0)
    return 0;
  return Percent(node->Total_Time.load(std::memory_order_relaxed), root_total);
}

void ProfilerClass::Reset_Profile_Counters() {
  for (ProfileThreadEntry& entry : Threads)
    if (Published_Id(entry) != 0) Reset_Tree(entry.Root_Node.load(std::memory_order_acquire));
}

// Also unregisters every published thread: afterwards its calls find no entry until it registers
// again. Node pointers kept outside, including a cursor's Node, are dangling after this.
void ProfilerClass::Free_Profile_Trees() {
  // Not while a report reads the names and trees.
  std::lock_guard<std::mutex> lock(Report_Mutex);
  for (ProfileThreadEntry& entry : Threads) {
    // An entry being filled belongs to its registration; a published one is claimed
    // here so that nobody registers into it while it is emptied.
    uint32_t id = entry.Thread_Id.load(std::memory_order_acquire);
    // A failed exchange reloads id, so the loop retries after a spurious failure or a change and
    // stops once someone else has claimed the entry. Free entries are claimed as well and simply
    // return to 0.
    while (id != PROFILE_ENTRY_CLAIMED &&
           !entry.Thread_Id.compare_exchange_weak(id, PROFILE_ENTRY_CLAIMED,
                                                  std::memory_order_acquire)) {
    }
    if (id == PROFILE_ENTRY_CLAIMED) continue;
    // The root is detached before its nodes are deleted, so a later lookup gets null instead of a
    // freed node.
    Delete_Tree(entry.Root_Node.exchange(nullptr, std::memory_order_acq_rel));
    entry.Current_Node.store(nullptr, std::memory_order_release);
    entry.In_Scope.store(false, std::memory_order_release);
    entry.Thread_Handle = nullptr;
    entry.Thread_Name.clear();
    // Released last, so a new registration can only take the entry once it is empty.
    entry.Thread_Id.store(0, std::memory_order_release);
  }
}

void ProfilerClass::Append_Profile_Report_Line(int32_t tabs, const char* format, ...) {
  if (tabs > 0) Report_Text.append(size_t(tabs), '\t');
  // The line goes into a buffer sized by the format: 257 bytes, or three times the
  // format's length (at most 64 KB) for a long one; a longer line is cut there.
  const size_t format_length = std::strlen(format);
  // A format of 256 characters gets 257 bytes, one of 300 gets 900, and one of 30000 is capped at
  // 65536. This is only the minimum size; the measured length can raise it below.
  const size_t size = format_length <= REPORT_LINE_BUFFER - 1
                          ? REPORT_LINE_BUFFER
                          : std::min(format_length * 3, REPORT_LINE_LIMIT);
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring call uses up its argument list, so it works on a copy and args stays fresh for
  // the real formatting.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative result is a formatting error and 0 is an empty line; in both cases only the tabs
  // have been added.
  if (needed > 0) {
    // Report lines grow as needed: node names of any length stay whole.
    std::vector<char> line(std::max(size, size_t(needed) + 1));
    std::vsnprintf(line.data(), line.size(), format, args);
    // Appends the text without its terminating zero.
    Report_Text.append(line.data(), size_t(needed));
  }
  va_end(args);
}

// Writes the node, then its children one tab deeper, then the closing tag. Siblings of the node
// passed in are not written, so the caller names the top of the subtree. Report_Text is shared, so
// the report lock should be held.
void ProfilerClass::Write_Profile_Node(const ProfileNode* node, int32_t depth,
                                       int32_t thread_index) {
  if (node == nullptr) return;
  // The counters are read live, so numbers in one report can come from slightly different moments
  // if threads keep counting.
  Append_Profile_Report_Line(depth, "<Node name=\"%s\" perc_tot=\"%d\" perc_parent=\"%d\" calls=\"%d\">\n",
                             node->Name != nullptr ? node->Name : "",
                             Get_Percent_Of_Thread(thread_index, node), Get_Percent_Of_Parent(node),
                             node->Call_Count.load(std::memory_order_relaxed));
  for (const ProfileNode* child = node->First_Child.load(std::memory_order_acquire); child != nullptr;
       child = child->Next_Sibling.load(std::memory_order_acquire))
    Write_Profile_Node(child, depth + 1, thread_index);
  Append_Profile_Report_Line(depth, "</Node>\n");
}

namespace {

// Without a log manager the message is dropped. An error of 0 means no system reason was recorded.
void Log_Report_Not_Written(const KW_string& name, const char* why, int error) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "Write_Profile_Tree_Report -- the profile report %s was not written: %s (%s)",
                name.c_str(), why, error != 0 ? std::strerror(error) : "no reason given");
}

}  // namespace

// The number is returned whether or not the file could be written, so it does not tell the caller
// about success.
int32_t ProfilerClass::Write_Profile_Tree_Report() {
  std::lock_guard<std::mutex> lock(Report_Mutex);
  Report_Text.clear();
  for (int32_t index = 0; index < PROFILE_THREAD_COUNT; ++index) {
    const ProfileThreadEntry& entry = Threads[index];
    if (Published_Id(entry) == 0) continue;
    Append_Profile_Report_Line(0, "<%s name=\"%s\">\n", Tree_Tag, entry.Thread_Name.c_str());
    Append_Profile_Report_Line(0, "<%s>\n", Tree_Tag);
    Write_Profile_Node(entry.Root_Node.load(std::memory_order_acquire), 1, index);
    Append_Profile_Report_Line(0, "</%s>\n\n\n", Tree_Tag);
  }
  // Taken before the file is opened, so a failed report uses up its number too and the next one
  // gets a new name.
  const int32_t number = Report_Counter++;
  KW_string file_name;
  String_Printf(file_name, File_Format, number);
  FileClass file(file_name);
  if (!file.Open(FileClass::MODE_WRITE)) {
    Log_Report_Not_Written(file_name, "it cannot be created", errno);
    return number;
  }
  const int32_t size = int32_t(Report_Text.size());
  const bool written = file.Write(Report_Text.data(), size) == size;
  // Saved before Close, which may change errno.
  const int write_error = errno;
  const bool closed = file.Close();
  // The write's error wins, because it came first; the later value counts only when the close
  // alone failed.
  const int error = written ? errno : write_error;
  if (!written || !closed) {
    // A cut report would read as the whole tree: none is left. Removed by the name as the
    // open found it (a name of another case when only that one exists), not the exact text.
    Delete_File(file_name.c_str());
    Log_Report_Not_Written(file_name, "it could not be written whole; the part written is removed",
                           error);
  }
  return number;
}

// Created on the first call. The two profilers share nothing: a thread registered here is still
// unknown to the network profiler and must be registered there separately.
ProfilerClass& Get_Frame_Profiler() {
  static ImmortalObject<ProfilerClass> profiler("Profile_Tree", "_Slow_Frame_Profile_%03d.xml");
  return *profiler;
}

ProfilerClass& Get_Network_Profiler() {
  static ImmortalObject<ProfilerClass> profiler("NetworkProfile_Tree",
                                                "_Large_Frame_Network_Profile_%03d.xml");
  return *profiler;
}

// These free functions reach the frame profiler only; the network profiler has just its report
// call here and is otherwise used through Get_Network_Profiler.
void Register_Profile_Thread(uint32_t thread_id, KWHandle handle, const char* name) {
  Get_Frame_Profiler().Register_Profile_Thread(thread_id, handle, name);
}
void Profiler_Add_Time(int64_t ticks) { Get_Frame_Profiler().Profiler_Add_Time(ticks); }
void Reset_Profile_Counters() { Get_Frame_Profiler().Reset_Profile_Counters(); }
void Free_Profile_Trees() { Get_Frame_Profiler().Free_Profile_Trees(); }
void Write_Profile_Tree_Report() { Get_Frame_Profiler().Write_Profile_Tree_Report(); }
void Write_Network_Profile_Tree_Report() { Get_Network_Profiler().Write_Profile_Tree_Report(); }

// Cursor ---------------------------------------------------------------------------------

void ProfileNodeCursor::Initialize() {
  Node = nullptr;
  // An index of -1 means that no thread is chosen, and the next Select picks one.
  Thread_Index = -1;
  Thread_Id = 0;
}

void ProfileNodeCursor::Next() {
  if (Node != nullptr) {
    // After the last sibling Node becomes null, which puts the cursor back at its thread's level;
    // one more call then drops the thread.
    Node = Node->Next_Sibling.load(std::memory_order_acquire);
    return;
  }
  if (Thread_Index != -1) Initialize();
}

ProfileNode* ProfileNodeCursor::Level_First_Child() const {
  // At a thread's level the root itself is skipped and its children form the list. With no thread
  // chosen the id is 0, which has no root, so the list is empty.
  const ProfileNode* parent = Node != nullptr ? Node : Profiler.Get_Root_Node(Thread_Id);
  return parent != nullptr ? parent->First_Child.load(std::memory_order_acquire) : nullptr;
}

void ProfileNodeCursor::Select(int32_t index) {
  // The index has two meanings: a table index while no thread is chosen, and afterwards a position
  // among the children of the current level.
  if (Thread_Index == -1) {
    if (index >= 0 && index < PROFILE_THREAD_COUNT && Profiler.Get_Thread_Id(index) != 0) {
      Thread_Index = index;
      Thread_Id = Profiler.Get_Thread_Id(index);
      Node = nullptr;
    }
    return;
  }
  ProfileNode* child = Level_First_Child();
  // Of three children, index 1 gives the second, and index 5 runs off the end and leaves the
  // cursor where it was. A negative index gives the first child.
  for (int32_t i = 0; child != nullptr && i < index; ++i)
    child = child->Next_Sibling.load(std::memory_order_acquire);
  // Only a child that has children of its own is entered, so the cursor never descends into an
  // empty level.
  if (child != nullptr && child->First_Child.load(std::memory_order_acquire) != nullptr)
    Node = child;
}

int32_t ProfileNodeCursor::Get_Child_Count() const {
  int32_t count = 0;
  for (ProfileNode* child = Level_First_Child(); child != nullptr;
       child = child->Next_Sibling.load(std::memory_order_acquire))
    ++count;
  return count;
}

// Slow-frame check ---------------------------------------------------------------------

namespace {

// Only the switch is atomic; the other two fields require that Check_Slow_Frame is called from one
// thread at a time.
struct SlowFrameState {
  std::atomic<bool> Enabled{false};
  int32_t Countdown = 0;
  float Previous_Time = 0.0f;
};

SlowFrameState& Slow_Frame() {
  static SlowFrameState state;
  return state;
}

}  // namespace

void Enable_Slow_Frame_Check(bool enable) { Slow_Frame().Enabled.store(enable); }

void Check_Slow_Frame(float frame_time) {
  SlowFrameState& state = Slow_Frame();
  if (state.Enabled.load()) {
    // Skips the first frame, which has nothing to compare with, and keeps the division below away
    // from zero.
    if (state.Previous_Time > 0.0f) {
      if (state.Countdown > 0) {
        // No comparison is made during the pause, so slow frames in it go unreported: after a
        // report the next 20 checks count down and the 21st compares again.
        --state.Countdown;
      } else if (frame_time / state.Previous_Time > SLOW_FRAME_RATIO) {
        Write_Profile_Tree_Report();
        state.Countdown = SLOW_FRAME_PAUSE;
      }
    }
    // Must follow the report, which needs the counters of the frame just ended. Clearing them at
    // each check makes a report cover a single frame.
    Reset_Profile_Counters();
  }
  // Kept up to date while the check is off as well, so the first check after switching on compares
  // with the real previous frame.
  state.Previous_Time = frame_time;
}

// Object sampler --------------------------------------------------------------------------

namespace {

using ProfileObjectMap = std::unordered_map<uint32_t, ProfileObjectRecord>;

struct ObjectSampler {
  std::atomic<bool> Enabled{false};
  std::mutex Mutex;
  // One map per type that has samples, keyed by the type's value: the enum's largest
  // value (set by a definition file, without a bound) only bounds the types taken.
  std::unordered_map<uint32_t, ProfileObjectMap> By_Type;

  // The map of a type the enum covers (up to its largest value, plus one); null before
  // the enum exists and for a type beyond it.
  ProfileObjectMap* Table_For(uint32_t type) {
    EnumConverterClass* converter = EnumConverterClass::Get_Instance();
    uint32_t largest = 0;
    // With a largest value of 7, types 0 to 8 are taken and 9 is refused. The sum is made in 64
    // bits, because in 32 bits a largest value of 0xFFFFFFFF would wrap to 0.
    if (converter == nullptr || !converter->Find_Max_Value(PROFILE_OBJECT_TYPE_ENUM, largest) ||
        uint64_t(type) > uint64_t(largest) + 1)
      return nullptr;
    // Creates an empty map on the type's first use, so the caller must hold Mutex.
    return &By_Type[type];
  }
};

ObjectSampler& Sampler() {
  static ImmortalObject<ObjectSampler> sampler;
  return *sampler;
}

}  // namespace

// Each CRC call continues from the previous result, so the order of the parts is fixed: type and
// count, name, then value.
uint32_t Profile_Object_Key(const ProfileObjectSample& sample) {
  const uint32_t words[2] = {sample.Type, sample.Count};
  uint32_t crc = CRC32_Update(words, sizeof words, 0);
  const KW_string& name = sample.Name.Get_String();
  crc = CRC32_Update(name.data(), name.size(), crc);
  // Keeps the low 32 bits: 0x100000005 and 5 both give 5 and share a record if the rest matches,
  // while values that differ in these bits normally get separate records.
  const uint32_t first_word = uint32_t(sample.Value);
  return CRC32_Update(&first_word, sizeof first_word, crc);
}

void Enable_Profile_Objects() {
  ObjectSampler& sampler = Sampler();
  // Records from an earlier run survive switching off and on again; only enabling while already on
  // discards them.
  if (sampler.Enabled.load()) {
    std::lock_guard<std::mutex> lock(sampler.Mutex);
    // Swapping with a temporary also gives the maps' memory back, which clear need not do.
    decltype(sampler.By_Type)().swap(sampler.By_Type);
  }
  sampler.Enabled.store(true);
}

// Records stay readable after this.
void Disable_Profile_Objects() { Sampler().Enabled.store(false); }

void Record_Profile_Object(const ProfileObjectSample& sample) {
  ObjectSampler& sampler = Sampler();
  // Checked before locking, so a disabled sampler costs one atomic load. A sample already past
  // this point can still be added after a disable.
  if (!sampler.Enabled.load()) return;
  std::lock_guard<std::mutex> lock(sampler.Mutex);
  ProfileObjectMap* map = sampler.Table_For(sample.Type);
  if (map == nullptr) return;
  const uint32_t key = Profile_Object_Key(sample);
  auto [found, inserted] = map->try_emplace(key);
  ProfileObjectRecord& record = found->second;
  // The first sample fills in the record's identity; later ones with the same key only append
  // their value.
  if (inserted) {
    record.Key = key;
    record.Type = sample.Type;
    record.Name = sample.Name;
    record.Count = sample.Count;
    // Room for 100 values avoids early reallocations; it is not a limit.
    record.Samples.reserve(100);
  }
  record.Samples.push_back(sample.Value);
}

std::vector<ProfileObjectRecord> Get_Profile_Object_Records(uint32_t type) {
  ObjectSampler& sampler = Sampler();
  std::lock_guard<std::mutex> lock(sampler.Mutex);
  std::vector<ProfileObjectRecord> records;
  // Uses find instead of Table_For, so a query creates no empty map and does not depend on the
  // enum.
  const auto table = sampler.By_Type.find(type);
  if (table == sampler.By_Type.end()) return records;
  // Copied under the lock, so later samples do not change the result. The order is that of the
  // hash map and means nothing.
  for (const auto& [key, record] : table->second) records.push_back(record);
  return records;
}
