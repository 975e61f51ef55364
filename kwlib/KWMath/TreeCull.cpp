/*
 * Keeps the boxes of cull objects in a binary tree and answers box, frustum, ray and circle
 * queries. Add_Object files an entry in a deep node that encloses it, Update_Object lifts it
 * towards the root when it leaves that node, and Rebuild gathers the entries at the root and
 * splits them anew. Updates may run in parallel; Rebuild and Clear hold them off through
 * Rebuilding and Updates_In_Flight. Queries leave a chain from Result_Head or append to the
 * caller's vectors. Needs_Rebuild asks for a rebuild, which comes from Update, called by the
 * service task, or from Update_All_Trees.
 */
#include "KWMath/TreeCull.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <thread>

#include "KWCore/StringUtils.h"
#include "KWFile/SaveLoad.h"
#include "KWMath/Scalar.h"
#include "KWSignal/TaskScheduler.h"

const KWTimeType Tree_Cull_Interval = KWTimeType::From_UInt64(1000);

namespace {

struct TreeCullStatistics {
  std::atomic<int32_t> Ob{0}, Ry{0}, Bx{0}, Fr{0}, Ch{0}, ReB{0}, MaxD{0}, All{0};
};

TreeCullStatistics& Stats() {
  static TreeCullStatistics stats;
  return stats;
}

void Bump(std::atomic<int32_t>& counter, int32_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

// A failed exchange reloads seen, so the loop ends when this depth is stored or another thread has
// stored one at least as great.
void Raise_Max_Depth(int32_t depth) {
  int32_t seen = Stats().MaxD.load(std::memory_order_relaxed);
  while (depth > seen && !Stats().MaxD.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

CullRegistry<TreeCullClass>& Registry() { return CullRegistry<TreeCullClass>::Get(); }

// Finite, not inverted, and small enough that unions and plane distances of node boxes
// cannot overflow (an infinite node extent meets a zero normal component as NaN, which
// the frustum test takes for inside).
bool Is_Finite_Box(const Box3& box) {
  for (int32_t i = 0; i < 3; ++i) {
    const float c = box.Center[i], e = box.Extent[i];
    if (!(e >= 0.0f && std::fabs(c) <= 1e30f && e <= 1e30f)) return false;
  }
  return true;
}

bool Contains(const TreeCullNodeClass& node, const Box3& box) {
  return Classify_Box_Box(node.Box, box) == CULL_INSIDE;
}

// Depth first, Child[0] before Child[1]. Sibling boxes may overlap, so the first path that
// encloses the box wins, which need not be the tightest.
TreeCullNodeClass* Find_Deepest(TreeCullNodeClass* node, const Box3& box) {
  if (node == nullptr || !Contains(*node, box)) return nullptr;
  if (TreeCullNodeClass* found = Find_Deepest(node->Child[0], box)) return found;
  if (TreeCullNodeClass* found = Find_Deepest(node->Child[1], box)) return found;
  return node;
}

// The nodes of a block lie in one array, so stepping back by Block_Slot reaches slot 0: from slot
// 1, slot 2 is node - 1 + 2.
TreeCullNodeClass* Block_Node(TreeCullNodeClass* node, int32_t slot) { return node - node->Block_Slot + slot; }

void Free_Block(TreeCullNodeClass* slot0) {
  delete reinterpret_cast<TreeCullClass::NodeBlock*>(slot0);
}

// The first finite box of the list starts a node's box (a non-finite start would
// poison every union after it); the first box when none is finite.
Box3 Start_Box(const std::vector<TreeCullEntryClass*>& list) {
  for (const TreeCullEntryClass* e : list)
    if (Is_Finite_Box(e->Box)) return e->Box;
  return list.front()->Box;
}

// Keys in ascending order, NaN last.
bool Key_Less(const TreeCullEntryClass* a, const TreeCullEntryClass* b) {
  if (std::isnan(a->Sort_Key)) return false;
  if (std::isnan(b->Sort_Key)) return true;
  return a->Sort_Key < b->Sort_Key;
}

// Shares the entries out by count, the lower keys to list0: 17 entries give 8 and 9. Under 16 they
// are sorted; otherwise 16 buckets order them roughly, as entries within a bucket keep their input
// order.
void Split(std::vector<TreeCullEntryClass*>& entries, int32_t axis, std::vector<TreeCullEntryClass*>& list0,
           std::vector<TreeCullEntryClass*>& list1) {
  const size_t n = entries.size();
  float lo = FLT_MAX, hi = -FLT_MAX;
  for (TreeCullEntryClass* e : entries) {
    e->Sort_Key = axis < 0 ? e->Box.Extent.Length_Squared() : e->Box.Center[axis];
    if (e->Sort_Key < lo) lo = e->Sort_Key;
    if (e->Sort_Key > hi) hi = e->Sort_Key;
  }
  // Equal keys would make the range zero. With keys of 5, hi becomes 6, the entries land in bucket
  // 0 and the list is simply halved.
  if (!(lo < hi)) hi = lo + 1.0f;
  list0.clear();
  list1.clear();
  list0.reserve(n / 2);
  list1.reserve(n / 2 + 1);
  if (n < 16) {
    std::sort(entries.begin(), entries.end(), Key_Less);
    for (size_t i = 0; i < n; ++i) (i < n / 2 ? list0 : list1).push_back(entries[i]);
    return;
  }
  std::vector<TreeCullEntryClass*> buckets[16];
  const float r = 1.0f / (hi - lo);
  for (TreeCullEntryClass* e : entries) {
    // With lo 0 and hi 8, key 3 gives 3 * 16 / 8 = bucket 6; the highest key gives 16 and is
    // clamped to 15.
    const int32_t b = std::clamp(Truncate_To_Int32(((e->Sort_Key - lo) * 16.0f) * r), 0, 15);
    buckets[b].push_back(e);
  }
  size_t taken = 0;
  for (const auto& bucket : buckets)
    for (TreeCullEntryClass* e : bucket) (taken++ < n / 2 ? list0 : list1).push_back(e);
}

// Slack of a tenth lets entries move a little without leaving their node: an extent of 10 becomes
// 11. The loop follows Child[1] and recursion Child[0], as in the query walks.
void Inflate(TreeCullNodeClass* node) {
  for (; node != nullptr; node = node->Child[1]) {
    node->Box.Extent.X *= 1.1f;
    node->Box.Extent.Y *= 1.1f;
    node->Box.Extent.Z *= 1.1f;
    Inflate(node->Child[0]);
  }
}

// Query walks; take(entry) gathers.
template <class Take>
void Visit_Box(const TreeCullNodeClass* node, const Box3& query, bool take_all, Take& take) {
  // Leaving out a node drops its subtree, which relies on a node's box enclosing the finite entry
  // boxes beneath it. Once a node lies wholly inside the query, take_all spares its descendants
  // their tests.
  for (; node != nullptr; node = node->Child[1]) {
    if (node->Is_Empty_Leaf()) return;
    if (!take_all) {
      const int32_t r = Classify_Box_Box(query, node->Box);
      if (r == CULL_OUTSIDE) return;
      take_all = r == CULL_INSIDE;
    }
    for (TreeCullEntryClass* e : node->Entries)
      if (take_all || Classify_Box_Box(query, e->Box) != CULL_OUTSIDE) take(e);
    Visit_Box(node->Child[0], query, take_all, take);
  }
}

template <class Take>
void Visit_Frustum(const TreeCullNodeClass* node, const Frustum& frustum, uint32_t mask, bool take_all, Take& take) {
  for (; node != nullptr; node = node->Child[1]) {
    if (node->Is_Empty_Leaf()) return;
    if (!take_all) {
      const int32_t r = Classify_Frustum_Box(frustum, node->Box, &mask);
      if (r == CULL_OUTSIDE) return;
      take_all = r == CULL_INSIDE;
    }
    for (TreeCullEntryClass* e : node->Entries) {
      // A copy per entry, so that what the test writes for one entry does not reach the next or
      // the children.
      uint32_t own = mask;
      if (take_all || Classify_Frustum_Box(frustum, e->Box, &own) != CULL_OUTSIDE) take(e);
    }
    Visit_Frustum(node->Child[0], frustum, mask, take_all, take);
  }
}

template <class Take>
void Visit_Ray(const TreeCullNodeClass* node, const Segment3& ray, Take& take) {
  for (; node != nullptr; node = node->Child[1]) {
    if (node->Is_Empty_Leaf()) return;
    if (!Ray_Hits_Box(node->Box, ray.Start, ray.Direction)) return;
    for (TreeCullEntryClass* e : node->Entries)
      if (Ray_Hits_Box(e->Box, ray.Start, ray.Direction)) take(e);
    Visit_Ray(node->Child[0], ray, take);
  }
}

void Visit_Frustum_Nodes(TreeCullNodeClass* node, const Frustum& frustum, std::vector<TreeCullNodeClass*>& inside,
                         std::vector<TreeCullNodeClass*>& partial) {
  // A node wholly inside stands for its subtree, so its children are not listed. Nodes the frustum
  // cuts are listed only when they are leaves.
  for (; node != nullptr; node = node->Child[1]) {
    if (node->Is_Empty_Leaf()) return;
    uint32_t mask = 0;
    const int32_t r = Classify_Frustum_Box(frustum, node->Box, &mask);
    if (r == CULL_INSIDE) {
      inside.push_back(node);
      return;
    }
    if (r == CULL_OUTSIDE) return;
    if (node->Child[0] == nullptr && node->Child[1] == nullptr) partial.push_back(node);
    Visit_Frustum_Nodes(node->Child[0], frustum, inside, partial);
  }
}

Box3 Circle_Box(const Vector3SIMD& p, float r) {
  const Vector3SIMD lo(p.X - r, p.Y - r, 0.0f), hi(p.X + r, p.Y + r, p.Z);
  return Box3((lo + hi) * 0.5f, (hi - lo) * 0.5f);
}

}  // namespace

// Construction ------------------------------------------------------------------------------

TreeCullClass::TreeCullClass(bool register_tree) : Root_Block(new NodeBlock), Registered(register_tree) {
  if (Registered) Registry().Add(this);
}

TreeCullClass::~TreeCullClass() {
  // Leaves the registry first, so Update_All_Trees does not find a tree that is being emptied.
  if (Registered) Registry().Remove(this);
  Clear();
  delete Root_Block;
}

// Node membership ---------------------------------------------------------------------------

void TreeCullClass::Insert(TreeCullNodeClass* node, TreeCullEntryClass* entry) {
  // The box grows to take in a finite entry box and is not shrunk until a rebuild; an entry whose
  // box is not finite is filed without growing it.
  tbb::spin_mutex::scoped_lock lock(node->Lock);
  if (Is_Finite_Box(entry->Box)) node->Box.Add_Box(entry->Box);
  entry->Slot = int32_t(node->Entries.size());
  node->Entries.push_back(entry);
  entry->Node = node;
}

// Slot makes this constant time: the last entry fills the gap and learns its new slot, so list
// order is not kept. With A, B, C, D, removing B leaves A, D, C.
void TreeCullClass::Remove_From_Node(TreeCullNodeClass* node, TreeCullEntryClass* entry) {
  tbb::spin_mutex::scoped_lock lock(node->Lock);
  const uint32_t slot = uint32_t(entry->Slot);
  if (slot < node->Entries.size() && node->Entries[slot] == entry) {
    TreeCullEntryClass* last = node->Entries.back();
    node->Entries[slot] = last;
    last->Slot = int32_t(slot);
    node->Entries.pop_back();
  }
  entry->Node = nullptr;
}

// Objects -------------------------------------------------------------------------------------

void TreeCullClass::Add_Object(CullObjectClass* object) {
  // Adds take no part in the handshake between updates and rebuilds, so the caller keeps them
  // apart from both. An object already in this tree is left as it is.
  if (object == nullptr || object->Find_Cull_Entry(this) != nullptr) return;
  auto* entry = new TreeCullEntryClass;
  entry->System = this;
  entry->Object = object;
  object->Add_Cull_Entry(entry);
  entry->Box = *object->Get_Cull_Box();
  TreeCullNodeClass* root = Get_Root();
  TreeCullNodeClass* target = root;
  if (Contains(*root, entry->Box)) {
    if (TreeCullNodeClass* found = Find_Deepest(root->Child[0], entry->Box))
      target = found;
    else if (TreeCullNodeClass* found1 = Find_Deepest(root->Child[1], entry->Box))
      target = found1;
  }
  Insert(target, entry);
  // A 17th entry in one node asks for a rebuild; it is not done here, but by a later Update or
  // Update_All_Trees.
  if (target->Entries.size() > 16) Needs_Rebuild.store(true, std::memory_order_relaxed);
  Bump(Stats().Ob);
  ++Object_Count;
}

void TreeCullClass::Remove_Object(CullObjectClass* object) {
  if (object == nullptr) return;
  auto* entry = static_cast<TreeCullEntryClass*>(object->Find_Cull_Entry(this));
  if (entry == nullptr) return;
  if (entry->Node != nullptr) Remove_From_Node(entry->Node, entry);
  object->Remove_Cull_Entry(entry);
  delete entry;
  Bump(Stats().Ob, -1);
  --Object_Count;
}

void TreeCullClass::Update_Object(CullEntryClass* base_entry, const Box3* box) {
  for (int32_t i = 0; i < 3; ++i) {
    for (const float v : {box->Center[i], box->Extent[i]})
      if (!(v >= -UPDATE_LIMIT && v <= UPDATE_LIMIT)) return;  // also NaN and infinities
  }
  // Joining the in-flight count before reading the flag: a rebuild that sets the flag
  // first waits for this update, one that sets it later is seen here.
  if (Rebuilding.load(std::memory_order_relaxed)) return;  // spares a waiting rebuild the churn
  Updates_In_Flight.fetch_add(1, std::memory_order_seq_cst);
  struct Leave {
    // Gives the count back on each way out, also the early returns below; a missed decrement would
    // leave Begin_Exclusive waiting for good.
    std::atomic<int32_t>& Count;
    ~Leave() { Count.fetch_sub(1, std::memory_order_release); }
  } leave{Updates_In_Flight};
  if (Rebuilding.load(std::memory_order_seq_cst)) return;
  auto* entry = static_cast<TreeCullEntryClass*>(base_entry);
  uint8_t expected = 0;
  // A second thread updating the same entry gives up instead of waiting, and its box is not
  // stored.
  if (!entry->Update_Lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  entry->Box = *box;
  TreeCullNodeClass* node = entry->Node;
  if (node != nullptr) {
    bool inside;
    {
      tbb::spin_mutex::scoped_lock lock(node->Lock);
      inside = Contains(*node, entry->Box);
    }
    if (!inside) {
      Bump(Stats().Ch);
      const int32_t moves = Moves_Since_Rebuild.fetch_add(1, std::memory_order_relaxed) + 1;
      // Entries move up but not down between rebuilds, so the tree gets coarser. More than a fifth
      // moved asks for a rebuild: with 100 objects, the 21st move does.
      if (int64_t(moves) * 5 > Object_Count) Needs_Rebuild.store(true, std::memory_order_relaxed);
      Remove_From_Node(node, entry);
      TreeCullNodeClass* target = node->Parent;
      for (; target != nullptr; target = target->Parent) {
        tbb::spin_mutex::scoped_lock lock(target->Lock);
        if (Contains(*target, entry->Box)) break;
      }
      // No enclosing ancestor: the entry goes to the root, and Insert grows the root's box.
      Insert(target != nullptr ? target : Get_Root(), entry);
    }
  }
  entry->Update_Lock.store(0, std::memory_order_release);
}

// Rebuilds ------------------------------------------------------------------------------------

void TreeCullClass::Begin_Exclusive() {
  // The flag goes up before the count is read; the other way round, an update could slip in
  // between. This holds off updates, not queries or a second rebuild, and the caller must clear
  // Rebuilding.
  Rebuilding.store(true, std::memory_order_seq_cst);
  while (Updates_In_Flight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// Moves the entries below node to the root's list and drops the children. Their Node and Slot are
// out of date afterwards, so the caller has to refile or delete them.
void TreeCullClass::Collapse(TreeCullNodeClass* node) {
  TreeCullNodeClass* root = Get_Root();
  for (int32_t e = 0; e < 2; ++e) {
    TreeCullNodeClass* child = node->Child[e];
    if (child == nullptr) continue;
    // Deeper levels go first: a child in slot 0 has its own children in slots 1 and 2 of the block
    // freed below.
    Collapse(child);
    for (TreeCullEntryClass* entry : child->Entries) root->Entries.push_back(entry);
    child->Entries.clear();
    if (child->Block_Slot == 0) Free_Block(child);
    node->Child[e] = nullptr;
  }
}

// Splits node in two until a part has fewer than 4 entries or depth passes 16, and returns the
// number of levels added. The axis is the longest of the parent's box; extents (5, 5, 1) give 1,
// since X must be strictly greater.
int32_t TreeCullClass::Build(TreeCullNodeClass* node, const TreeCullNodeClass* parent, int32_t depth) {
  if (depth > 16 || node->Entries.size() < 4) return 0;
  const Vector3SIMD& x = parent->Box.Extent;
  const int32_t axis = x.X > x.Y && x.X > x.Z ? 0 : (x.Y > x.Z ? 1 : 2);
  std::vector<TreeCullEntryClass*> entries(node->Entries.begin(), node->Entries.end());
  node->Entries.clear();
  std::vector<TreeCullEntryClass*> lists[2];
  Split(entries, axis, lists[0], lists[1]);
  int32_t height[2] = {0, 0};
  for (int32_t e = 0; e < 2; ++e) {
    TreeCullNodeClass* child;
    // A block holds a node and its two children: slot 0 finds them in slots 1 and 2, while a node
    // in slot 1 or 2 starts a new block for each child.
    if (node->Block_Slot == 0) {
      child = Block_Node(node, e + 1);
      child->Block_Slot = uint8_t(e + 1);
    } else {
      child = &(new NodeBlock)->Nodes[0];
      for (int32_t s = 0; s < 3; ++s) child[s].Block_Slot = uint8_t(s);
    }
    node->Child[e] = child;
    child->Parent = node;
    child->Entries.reserve(uint32_t(lists[e].size()));
    // Starts from an entry's box so that the node's earlier box does not enter the union in
    // Insert.
    if (!lists[e].empty()) child->Box = Start_Box(lists[e]);
    for (TreeCullEntryClass* entry : lists[e]) Insert(child, entry);
    height[e] = Build(child, node, depth + 1);
  }
  return std::max(height[0], height[1]) + 1;
}

void TreeCullClass::Rebuild() {
  Begin_Exclusive();
  TreeCullNodeClass* root = Get_Root();
  root->Entries.reserve(4096);
  Collapse(root);
  std::vector<TreeCullEntryClass*> small, large;
  if (!root->Entries.empty()) {
    std::vector<TreeCullEntryClass*> all(root->Entries.begin(), root->Entries.end());
    root->Box = Start_Box(all);
    for (TreeCullEntryClass* e : all) {
      e->Node = root;
      if (Is_Finite_Box(e->Box)) root->Box.Add_Box(e->Box);
      (e->Box.Extent.Max_Component() > Size_Limit ? large : small).push_back(e);
    }
  }
  // Oversized entries are kept aside so they do not swell the boxes further down. Build reads its
  // input from the root's list, hence the small ones alone go back first; the large ones join
  // after it.
  root->Entries.clear();
  for (TreeCullEntryClass* e : small) {
    e->Slot = int32_t(root->Entries.size());
    root->Entries.push_back(e);
  }
  if (!small.empty()) Max_Depth = Build(root, root, 0);
  for (TreeCullEntryClass* e : large) {
    e->Slot = int32_t(root->Entries.size());
    e->Node = root;
    root->Entries.push_back(e);
  }
  Inflate(root);
  Moves_Since_Rebuild.store(0, std::memory_order_relaxed);
  Bump(Stats().ReB);
  // Cleared while updates are still held off, so a request raised by a later update is kept.
  // Dropping Rebuilding last lets updates in on a finished tree.
  Needs_Rebuild.store(false, std::memory_order_relaxed);
  Rebuilding.store(false, std::memory_order_seq_cst);
}

// The first three values are ignored; the limit is the largest extent component an entry may have
// and still go below the root.
void TreeCullClass::Set_Size_Limit_And_Rebuild(float, float, float, float limit) {
  Size_Limit = limit;
  Rebuild();
}

void TreeCullClass::Reset_Size_Limit_And_Rebuild() {
  Size_Limit = DEFAULT_SIZE_LIMIT;
  Rebuild();
}

void TreeCullClass::Update(KWTimeType now) {
  if (!Needs_Rebuild.load(std::memory_order_relaxed)) return;
  Last_Rebuild_Time = now;
  Rebuild();
  Raise_Max_Depth(Max_Depth);
}

void TreeCullClass::Clear() {
  Begin_Exclusive();
  // The chain runs through entries that are deleted below.
  Result_Head = nullptr;
  TreeCullNodeClass* root = Get_Root();
  root->Entries.reserve(4096);
  Collapse(root);
  for (TreeCullEntryClass* e : root->Entries) {
    e->Object->Remove_Cull_Entry(e);
    delete e;
  }
  root->Entries.clear();
  Object_Count = 0;
  Max_Depth = 0;
  Rebuilding.store(false, std::memory_order_seq_cst);
}

void TreeCullClass::Update_All_Trees(KWTimeType now) {
  // Held across the rebuilds, so nothing reached from Rebuild may lock the registry again.
  std::lock_guard<std::mutex> lock(Registry().Lock);
  for (TreeCullClass* tree : Registry().Items) {
    if (!tree->Get_Needs_Rebuild()) continue;
    if (!(now - tree->Last_Rebuild_Time).Is_After(Tree_Cull_Interval)) continue;
    tree->Last_Rebuild_Time = now;
    tree->Rebuild();
    Raise_Max_Depth(tree->Max_Depth);
  }
}

KW_string& TreeCullClass::Format_Statistics(KW_string& string) {
  TreeCullStatistics& s = Stats();
  int32_t trees = 0, max_root = 0;
  {
    std::lock_guard<std::mutex> lock(Registry().Lock);
    trees = int32_t(Registry().Items.size());
    for (TreeCullClass* tree : Registry().Items)
      max_root = std::max(max_root, int32_t(tree->Get_Root()->Entries.size()));
  }
  string.clear();
  String_Printf(string, "TreeCull (%d) Ob(%d) Ry(%d) Bx(%d) Fr(%d) Ch(%d) ReB(%d) MaxD(%d) MaxR(%d) All(%d)\n", trees,
                s.Ob.load(), s.Ry.load(), s.Bx.load(), s.Fr.load(), s.Ch.load(), s.ReB.load(), s.MaxD.load(), max_root,
                s.All.load());
  // Counts are since the last report, except Ob and MaxD, which run on.
  for (std::atomic<int32_t>* counter : {&s.All, &s.ReB, &s.Ch, &s.Fr, &s.Bx, &s.Ry})
    counter->store(0, std::memory_order_relaxed);
  return string;
}

// Queries ---------------------------------------------------------------------------------------

void TreeCullClass::Finish_List(const std::vector<TreeCullEntryClass*>& gathered) {
  // Each entry is put in front, so A, B, C gathered come out as C, B, A. The link lives in the
  // entry, so a tree holds one result chain at a time.
  TreeCullEntryClass* head = nullptr;
  for (TreeCullEntryClass* e : gathered) {
    if (e->Object->Is_Cull_Excluded()) continue;
    e->Next_Result = head;
    head = e;
  }
  Result_Head = head;
}

namespace {

struct Gather {
  std::vector<TreeCullEntryClass*>& Out;
  void operator()(TreeCullEntryClass* e) { Out.push_back(e); }
};

struct GatherObjects {
  std::vector<CullObjectClass*>& Out;
  void operator()(TreeCullEntryClass* e) {
    if (!e->Object->Is_Cull_Excluded()) Out.push_back(e->Object);
  }
};

}  // namespace

void TreeCullClass::Collect_Box(const Box3* box) {
  Result_Head = nullptr;
  // Scratch and Result_Head belong to the tree, so two queries of this sort must not run on it
  // together.
  Scratch.clear();
  Gather take{Scratch};
  Visit_Box(Get_Root(), *box, false, take);
  Finish_List(Scratch);
  Bump(Stats().Bx);
}

void TreeCullClass::Collect_Frustum(const Frustum* frustum) {
  Result_Head = nullptr;
  Scratch.clear();
  Gather take{Scratch};
  Visit_Frustum(Get_Root(), *frustum, 0, false, take);
  Finish_List(Scratch);
  Bump(Stats().Fr);
}

void TreeCullClass::Collect_Ray(const Segment3* ray) {
  Result_Head = nullptr;
  Scratch.clear();
  Gather take{Scratch};
  Visit_Ray(Get_Root(), *ray, take);
  Finish_List(Scratch);
  Bump(Stats().Ry);
}

void TreeCullClass::Collect_Circle(const Vector3SIMD* point, const float* radius) {
  Result_Head = nullptr;
  Scratch.clear();
  const Vector3SIMD p = *point;
  const float r = *radius;
  // The box walk picks candidates; an entry counts when its center lies within the radius on X and
  // Y. For radius 5 at the origin, a box with center (6, 0) and extent 2 is left out.
  auto take = [&](TreeCullEntryClass* e) {
    const float dx = e->Box.Center.X - p.X, dy = e->Box.Center.Y - p.Y;
    if (std::sqrt(dx * dx + dy * dy) <= r) Scratch.push_back(e);
  };
  Visit_Box(Get_Root(), Circle_Box(p, r), false, take);
  Finish_List(Scratch);
  Bump(Stats().Bx);
}

void TreeCullClass::Collect_All() {
  Result_Head = nullptr;
  Scratch.clear();
  Scratch.reserve(size_t(std::max(Object_Count, 0)));
  Gather take{Scratch};
  Visit_Box(Get_Root(), Box3(), true, take);
  Finish_List(Scratch);
  Bump(Stats().All);
}

// Appends to out without clearing it and leaves Result_Head, Next_Result and Scratch alone, so an
// earlier chain survives.
void TreeCullClass::Collect_Box_Objects(const Box3* box, std::vector<CullObjectClass*>& out) {
  GatherObjects take{out};
  Visit_Box(Get_Root(), *box, false, take);
  Bump(Stats().Bx);
}

void TreeCullClass::Collect_Frustum_Objects(const Frustum* frustum, std::vector<CullObjectClass*>& out) {
  GatherObjects take{out};
  Visit_Frustum(Get_Root(), *frustum, 0, false, take);
  Bump(Stats().Fr);
}

void TreeCullClass::Collect_Ray_Objects(const Segment3* ray, std::vector<CullObjectClass*>& out) {
  GatherObjects take{out};
  Visit_Ray(Get_Root(), *ray, take);
  Bump(Stats().Ry);
}

// The nodes are those of the tree itself and may be freed by the next rebuild, so the lists must
// not outlive it.
void TreeCullClass::Collect_Frustum_Nodes(const Frustum* frustum, std::vector<TreeCullNodeClass*>& inside,
                                          std::vector<TreeCullNodeClass*>& partial_leaves) {
  Visit_Frustum_Nodes(Get_Root(), *frustum, inside, partial_leaves);
}

// Service task -----------------------------------------------------------------------------------

bool TreeCullServiceTask::Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options) {
  bool ok = writer.Open_Chunk("TREE_CULL_SERVICE_TASK_BASECLASS_CHUNK", 0);
  ok = ok && ScheduledTaskClass::Save(writer, options);
  // Close_Chunk stands before ok so that it runs after a failed write as well.
  ok = writer.Close_Chunk() && ok;
  ok = ok && writer.Open_Chunk("TREE_CULL_SERVICE_TASK_ATOMIC_DATA_CHUNK", 1);
  if (ok) {
    ok = writer.Open_Micro_Chunk("TREE_CULL_SERVICE_TASK_TREE_MICRO_CHUNK", 0);
    ok = ok && writer.Write_Pointer(Tree);
    ok = writer.Close_Micro_Chunk() && ok;
    ok = writer.Close_Chunk() && ok;
  }
  return ok;
}

bool TreeCullServiceTask::Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options) {
  bool ok = true;
  // The last key read names the tree (the fixups run in order, so the last one filed
  // wins): one fixup for the load, however often the file repeats the key.
  uint32_t tree_key = 0;
  while (reader.Open_Chunk()) {
    switch (reader.Get_Current_Chunk_ID()) {
      case 0:
        ok = ScheduledTaskClass::Load(reader, options) && ok;
        break;
      case 1:
        while (reader.Open_Micro_Chunk()) {
          if (reader.Get_Current_Micro_Chunk_ID() == 0) {
            uint32_t key = 0;
            const bool read = reader.Read_Pointer(key);
            ok = read && ok;
            // Null until the fixup fills it in; a key of 0 stands for no tree and asks for no
            // fixup.
            Tree = nullptr;
            if (read && key != 0) tree_key = key;
          }
          reader.Close_Micro_Chunk();
        }
        break;
      default:
        break;
    }
    ok = reader.Close_Chunk() && ok;
  }
  if (tree_key != 0) {
    SaveLoadClass::Request_Pointer_Fixup(&Tree, tree_key, __FILE__, __LINE__);
    // The fixup writes into this task: held until the fixups are processed or Reset,
    // whatever becomes of the load that made it.
    SaveLoadClass::Hold_Object(this, 0);
  }
  return ok;
}

void TreeCullServiceTask::Service_Impl(KWTimeType now) {
  // The next time is set before the task goes back to the scheduler below.
  ServiceTime = now + Tree_Cull_Interval;
  // A loaded task whose tree could not be re-linked keeps its schedule and nothing else.
  if (Tree != nullptr) Tree->Update(now);
  if (Get_Scheduler() != nullptr) Get_Scheduler()->Schedule_Task(this);
}

bool Register_Tree_Cull_Service_Task_Factory() { return Register_Scheduled_Task_Factory<TreeCullServiceTask>(); }
