// TreeCullClass: a dynamic tree of axis-aligned boxes for box, frustum, ray and circle
// queries over moving objects, behind the culling interface (CullSystem.h).
//
// Every inner node has two children; an object sits in the deepest node whose box
// strictly contains its box (Classify_Box_Box CULL_INSIDE). Nodes only grow while
// objects are added or moved; an entry that leaves its node moves up to the first
// ancestor holding it, never down. The tree asks for a rebuild (Needs_Rebuild) when a
// node gathers more than 16 entries through Add_Object or when more than a fifth of
// the objects have changed node since the last rebuild; Update, Update_All_Trees and
// TreeCullServiceTask run it. After a rebuild node boxes are 1.1 times their contents.
// Objects whose largest half-extent exceeds the size limit stay in the root's array.
//
// Nodes come three to a block: a node in slot 0 has its children in slots 1 and 2 of
// its own block, a node in slot 1 or 2 gets a fresh block per child (slot 0 there).
//
// Boxes that are not finite: Update_Object drops them (also anything beyond
// +-150000.0); an entry added with one (or with a negative extent, or a coordinate
// beyond 1e30) stays where it is put but never widens a node's box, so queries may miss
// it; the other objects are always found.
//
// List-form queries link the matching entries through Next_Result from the result
// head, in reverse gathering order; array forms append the objects in gathering order.
// Excluded objects (Is_Cull_Excluded) are never in a result.
//
// Thread safety: Update_Object may run on several threads at once (node spin locks, a
// single-try lock per entry; an update racing another of the same entry, or arriving
// during a rebuild or Clear, is dropped). Rebuild and Clear first wait until no update
// is in flight. Add_Object, Remove_Object, Clear, the rebuilds and the queries run one
// at a time and not alongside updates. The registry of trees is locked; the
// statistics counters are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <oneapi/tbb/spin_mutex.h>

#include "KWCore/FixedContainers.h"
#include "KWCore/KWTime.h"
#include "KWMath/Culling3D.h"
#include "KWMath/CullSystem.h"
#include "KWSignal/ScheduledTask.h"
#include "platform/Types.h"

class TreeCullClass;
struct TreeCullNodeClass;

struct alignas(16) TreeCullEntryClass : CullEntryClass {
  TreeCullEntryClass* Next_Result = nullptr;
  TreeCullNodeClass* Node = nullptr;  // null only while an update moves it
  int32_t Slot = 0;                   // index in the node's entry array
  float Sort_Key = 0.0f;              // during a build
  Box3 Box;
  std::atomic<uint8_t> Update_Lock{0};
};

struct alignas(16) TreeCullNodeClass {
  Box3 Box;
  FixedVector<TreeCullEntryClass*, 4> Entries;
  TreeCullNodeClass* Child[2] = {nullptr, nullptr};
  TreeCullNodeClass* Parent = nullptr;
  tbb::spin_mutex Lock;  // guards Entries and Box
  uint8_t Block_Slot = 0;

  bool Is_Empty_Leaf() const { return Entries.empty() && Child[0] == nullptr && Child[1] == nullptr; }
};

class TreeCullClass : public CullSystemClass {
 public:
  static constexpr float DEFAULT_SIZE_LIMIT = 1000.0f;
  static constexpr float UPDATE_LIMIT = 150000.0f;

  explicit TreeCullClass(bool register_tree = true);
  ~TreeCullClass() override;
  TreeCullClass(const TreeCullClass&) = delete;
  TreeCullClass& operator=(const TreeCullClass&) = delete;

  void Add_Object(CullObjectClass* object) override;
  void Remove_Object(CullObjectClass* object) override;
  bool Get_Status_Flag() const override { return Status_Flag; }
  void Update_Object(CullEntryClass* entry, const Box3* box) override;

  void Clear();
  void Rebuild();
  // The three leading values are not read.
  void Set_Size_Limit_And_Rebuild(float, float, float, float limit);
  void Reset_Size_Limit_And_Rebuild();
  // Rebuilds when the tree asks for it, storing now as the rebuild time.
  void Update(KWTimeType now);

  void Collect_Box(const Box3* box);
  void Collect_Frustum(const Frustum* frustum);
  void Collect_Ray(const Segment3* ray);
  void Collect_Circle(const Vector3SIMD* point, const float* radius);
  void Collect_All();
  void Collect_Box_Objects(const Box3* box, std::vector<CullObjectClass*>& out);
  void Collect_Frustum_Objects(const Frustum* frustum, std::vector<CullObjectClass*>& out);
  void Collect_Ray_Objects(const Segment3* ray, std::vector<CullObjectClass*>& out);
  // Nodes wholly inside, and leaves partly inside; no counter changes.
  void Collect_Frustum_Nodes(const Frustum* frustum, std::vector<TreeCullNodeClass*>& inside,
                             std::vector<TreeCullNodeClass*>& partial_leaves);

  TreeCullEntryClass* Get_Result_Head() const { return static_cast<TreeCullEntryClass*>(Result_Head); }
  TreeCullNodeClass* Get_Root() { return &Root_Block->Nodes[0]; }
  int32_t Get_Object_Count() const { return Object_Count; }
  int32_t Get_Max_Depth() const { return Max_Depth; }
  int32_t Get_Moves_Since_Rebuild() const { return Moves_Since_Rebuild.load(std::memory_order_relaxed); }
  float Get_Size_Limit() const { return Size_Limit; }
  bool Get_Needs_Rebuild() const { return Needs_Rebuild.load(std::memory_order_relaxed); }
  KWTimeType Get_Last_Rebuild_Time() const { return Last_Rebuild_Time; }

  static void Update_All_Trees(KWTimeType now);
  // "TreeCull (%d) Ob(%d) ..." into string; resets All, ReB, Ch, Fr, Bx and Ry.
  static KW_string& Format_Statistics(KW_string& string);

  struct NodeBlock {
    TreeCullNodeClass Nodes[3];
  };

 private:
  void Insert(TreeCullNodeClass* node, TreeCullEntryClass* entry);
  void Remove_From_Node(TreeCullNodeClass* node, TreeCullEntryClass* entry);
  void Begin_Exclusive();
  void Collapse(TreeCullNodeClass* node);
  int32_t Build(TreeCullNodeClass* node, const TreeCullNodeClass* parent, int32_t depth);
  void Finish_List(const std::vector<TreeCullEntryClass*>& gathered);

  NodeBlock* Root_Block;
  int32_t Object_Count = 0;
  int32_t Max_Depth = 0;
  std::atomic<int32_t> Moves_Since_Rebuild{0};
  float Size_Limit = DEFAULT_SIZE_LIMIT;
  KWTimeType Last_Rebuild_Time;
  std::atomic<bool> Needs_Rebuild{false};
  std::atomic<bool> Rebuilding{false};
  std::atomic<int32_t> Updates_In_Flight{0};
  bool Status_Flag = false;
  bool Registered;
  std::vector<TreeCullEntryClass*> Scratch;
};

// The rebuild interval and the service task's period: 1000 ms.
extern const KWTimeType Tree_Cull_Interval;

// Rebuilds its tree when asked, once a period, on the scheduler that holds it.
//
// The task neither owns its tree nor is known to it: the tree keeps no link to the tasks
// that service it and is not reference counted, and Tree is set by its owner or by the
// pointer fixups. An owner that frees a tree while a task servicing it may still run
// first sets that task's Tree to null (the service then only reschedules), on the
// thread that runs the scheduler; Unschedule_Task serves as well, except while
// scheduling is suspended, when it leaves the task scheduled.
class TreeCullServiceTask : public ScheduledTaskImpl<TreeCullServiceTask> {
 public:
  static constexpr char FACTORY_NAME[] = "TreeCullServiceTask";

  // Chunk 0 the base data; chunk 1 micro chunk 0 the tree as a pointer key.
  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options) override;
  // The tree is set by the pointer fixups (null when its key is unknown). The task must
  // be reference counted (on the heap): a tree key holds it (SaveLoadClass::Hold_Object)
  // until SaveLoadClass::Reset.
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options) override;
  // Next run now + Tree_Cull_Interval; the tree's Update (skipped without a tree);
  // schedules itself again.
  void Service_Impl(KWTimeType now) override;

  TreeCullClass* Tree = nullptr;
};

// Enters TreeCullServiceTask in the scheduled-task factory; true.
bool Register_Tree_Cull_Service_Task_Factory();
