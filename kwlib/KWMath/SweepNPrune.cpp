/*
 * Tracks which 2-D boxes of opposite kinds, sender and receiver, overlap, and reports pairs that
 * start, end or move. Box mins and maxes sit in one sorted linked list per axis, between two
 * sentinels and among fixed markers that give insertion a nearby start. Add_Box scans for
 * partners; afterwards the caller writes new values into a box and calls Update_Box, which shifts
 * its ends and tests the boxes they pass. Paired boxes hold each other in BoxList, which keeps an
 * enter or exit from being reported twice. Callbacks run at once or from a queue emptied before
 * the operation's listeners run.
 */
#include "KWMath/SweepNPrune.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "KWCore/Assert.h"
#include "platform/Messages.h"

namespace {

constexpr uint64_t SWEEP_FACILITY = 128;

using Endpoint = SweepNPruneEndpoint;

// Order at one value: mins, markers, maxes.
int32_t Rank(const Endpoint* e) { return e->EndType == Endpoint::END_MIN ? 0 : e->EndType == Endpoint::END_MARKER ? 1 : 2; }

// The tie rule must agree with Overlap: a min sorts before a max of equal value, so boxes that
// only touch, such as [0, 5] and [5, 9], cross in the lists and count as overlapping.
bool Before(const Endpoint* a, const Endpoint* b, int32_t axis) {
  return a->Value[axis] < b->Value[axis] || (a->Value[axis] == b->Value[axis] && Rank(a) < Rank(b));
}

// Needs Min to be the first member of the box and Max to follow it directly. Callers must rule out
// markers and sentinels first, as their EndType does not tell their place in a box.
SweepNPruneBox* Box_Of(Endpoint* e) {
  return reinterpret_cast<SweepNPruneBox*>(e->EndType == Endpoint::END_MIN ? e : e - 1);
}

// A linked endpoint has a neighbour on both sides, because the sentinels close the list, so no
// null test is needed. The endpoint's own pointers are left stale.
void Unlink(Endpoint* e, int32_t axis) {
  e->Prev[axis]->Next[axis] = e->Next[axis];
  e->Next[axis]->Prev[axis] = e->Prev[axis];
}

// The node must not be the head sentinel, which has nothing before it to write through. Its old
// Prev is used twice before the last line overwrites it.
void Link_Before(Endpoint* e, Endpoint* node, int32_t axis) {
  e->Next[axis] = node;
  e->Prev[axis] = node->Prev[axis];
  node->Prev[axis]->Next[axis] = e;
  node->Prev[axis] = e;
}

void Link_After(Endpoint* e, Endpoint* node, int32_t axis) { Link_Before(e, node->Next[axis], axis); }

// A group of -1 means no group, so two such boxes may still pair. The test is repeated when a pair
// ends, so Kind, Group and UserData must stay unchanged while a box is linked, or the pair would
// remain in both BoxLists.
bool Can_Pair(const SweepNPruneBox* a, const SweepNPruneBox* b) {
  if (a->Min.Kind > Endpoint::KIND_RECEIVER || b->Min.Kind > Endpoint::KIND_RECEIVER) return false;
  return a->Min.Kind != b->Min.Kind && a->UserData != b->UserData && !(a->Group != -1 && b->Group == a->Group);
}

bool Overlap(const SweepNPruneBox* a, const SweepNPruneBox* b) {
  for (int32_t axis = 0; axis < 2; ++axis)
    if (b->Min.Value[axis] > a->Max.Value[axis] || a->Min.Value[axis] > b->Max.Value[axis]) return false;
  return true;
}

// Meaningful only for boxes of different kinds, which Can_Pair ensures: if a is not the sender, b
// must be.
SweepNPruneOverlap Ordered(SweepNPruneBox* a, SweepNPruneBox* b) {
  return a->Min.Kind == Endpoint::KIND_SENDER ? SweepNPruneOverlap{a, b} : SweepNPruneOverlap{b, a};
}

// Min <= Max on both axes, every value strictly inside +-FLT_MAX, one kind of box.
bool Valid_Box(const SweepNPruneBox* box) {
  for (int32_t axis = 0; axis < 2; ++axis) {
    const float lo = box->Min.Value[axis], hi = box->Max.Value[axis];
    // Written as a negated conjunction so that a NaN, which fails every comparison, is refused
    // too. The strict bounds keep each box between the sentinels, where the list walks rely on
    // stopping.
    if (!(lo > -FLT_MAX && lo < FLT_MAX && hi > -FLT_MAX && hi < FLT_MAX && lo <= hi)) return false;
  }
  return box->Min.Kind == box->Max.Kind && box->Min.Kind <= Endpoint::KIND_RECEIVER &&
         box->Min.EndType == Endpoint::END_MIN && box->Max.EndType == Endpoint::END_MAX;
}

}  // namespace

SweepNPrune::SweepNPrune(SweepNPruneCallback enter, SweepNPruneCallback exit, SweepNPruneCallback move,
                         float grid_min, float grid_max, float grid_cell_size, bool defer_callbacks)
    : DeferCallbacks(defer_callbacks ? 1 : 0), EnterCallback(enter), ExitCallback(exit), MoveCallback(move) {
  Endpoint& head = Sentinel.Min;
  Endpoint& tail = Sentinel.Max;
  // The sentinels lie beyond any value Valid_Box accepts, so a walk comparing against a box end
  // stops at them without testing for the end of the list.
  head.Value[0] = head.Value[1] = -FLT_MAX;
  head.EndType = Endpoint::END_MAX;
  head.Kind = Endpoint::KIND_SENTINEL;
  tail.Value[0] = tail.Value[1] = FLT_MAX;
  tail.EndType = Endpoint::END_MIN;
  tail.Kind = Endpoint::KIND_SENTINEL;
  for (int32_t axis = 0; axis < 2; ++axis) {
    head.Next[axis] = &tail;
    tail.Prev[axis] = &head;
  }
  Sentinel.Context = ~uintptr_t(0);
  Sentinel.UserData = 0;
  Sentinel.Group = -1;
  Build_Markers(grid_min, grid_max, grid_cell_size);
}

SweepNPrune::~SweepNPrune() {
  for (Endpoint* marker : Markers) delete marker;
  Markers.clear();
  MoveListeners.clear();
  RemoveListeners.clear();
  AddListeners.clear();
  DeferredQueue.clear();
}

// Start values come from repeated float addition: a grid from 0 to 10 with cell size 3 gives 0, 3,
// 6 and 9. Both axes share the same markers.
void SweepNPrune::Build_Markers(float grid_min, float grid_max, float grid_cell_size) {
  std::vector<float> values;
  bool usable = std::isfinite(grid_min) && std::isfinite(grid_max) && std::isfinite(grid_cell_size) &&
                grid_min < grid_max && grid_cell_size > 0.0f;
  if (usable) {
    // Widen a step that would give more than MAX_MARKERS markers.
    const double count = std::ceil((double(grid_max) - double(grid_min)) / double(grid_cell_size));
    if (count > double(MAX_MARKERS)) {
      grid_cell_size = float((double(grid_max) - double(grid_min)) / double(MAX_MARKERS));
      // Rounding the step to float can leave it slightly too small, which would still give one
      // marker too many, so it is nudged up until the count fits.
      while (std::ceil((double(grid_max) - double(grid_min)) / double(grid_cell_size)) > double(MAX_MARKERS))
        grid_cell_size = std::nextafter(grid_cell_size, FLT_MAX);
    }
    for (float v = grid_min; v < grid_max && values.size() < MAX_MARKERS;) {
      values.push_back(v);
      const float next = v + grid_cell_size;
      // At 1e8 neighbouring floats are 8 apart, so adding 1 gives 1e8 again and the loop would
      // repeat the same value.
      if (!(next > v)) {  // the float sum cannot advance
        usable = false;
        break;
      }
      v = next;
    }
  }
  KW_ASSERT_EX(usable, "SweepNPrune grid", SWEEP_FACILITY, "refused grid: (0, 1, 1) instead", false);
  if (!usable) {
    grid_min = 0.0f;
    grid_max = 1.0f;
    grid_cell_size = 1.0f;
    values.assign(1, 0.0f);
  }
  GridMin = grid_min;
  GridMax = grid_max;
  GridCellSize = grid_cell_size;
  Markers.reserve(values.size());
  for (const float v : values) {
    auto* marker = new Endpoint;
    marker->Value[0] = marker->Value[1] = v;
    marker->EndType = Endpoint::END_MARKER;
    marker->Kind = Endpoint::KIND_MARKER;
    // Values ascend and no box is linked yet, so appending before the tail keeps both lists
    // sorted.
    for (int32_t axis = 0; axis < 2; ++axis) Link_Before(marker, &Sentinel.Max, axis);
    Markers.push_back(marker);
  }
}

// Pairs and dispatch ----------------------------------------------------------------------------

void SweepNPrune::Start_Pair(SweepNPruneBox* a, SweepNPruneBox* b) {
  const SweepNPruneOverlap overlap = Ordered(a, b);
  // A diagonal move can find the same pair on both axes; the second insertion adds nothing and
  // returns before a second enter is sent.
  if (!overlap.Sender->BoxList.Insert(overlap.Receiver).Added) return;
  const bool added = overlap.Receiver->BoxList.Insert(overlap.Sender).Added;
  KW_ASSERT_EX(added, "overlap.Receiver->BoxList.insert(overlap.Sender).second", SWEEP_FACILITY, nullptr, true);
  Dispatch_Enter(overlap);
}

void SweepNPrune::End_Pair(SweepNPruneBox* a, SweepNPruneBox* b) {
  const SweepNPruneOverlap overlap = Ordered(a, b);
  // Update_Box also calls this for boxes that were passed on one axis but never overlapped on the
  // other; they are not in the list, so no exit is sent.
  if (!overlap.Sender->BoxList.Remove(overlap.Receiver)) return;
  const bool removed = overlap.Receiver->BoxList.Remove(overlap.Sender);
  KW_ASSERT_EX(removed, "overlap.Receiver->BoxList.erase(overlap.Sender) > 0", SWEEP_FACILITY, nullptr, true);
  Dispatch_Exit(overlap);
}

void SweepNPrune::Call(SweepNPruneCallback callback, const SweepNPruneOverlap& pair) {
  // The values are copied when the event happens, so a queued call does not read the boxes later.
  // The context is the receiver's, even for a sender's own callback.
  const DeferredCall call{callback, pair.Receiver->Context, pair.Sender->UserData, pair.Receiver->UserData};
  if (DeferCallbacks)
    DeferredQueue.push_back(call);
  else
    call.Callback(call.Context, call.Sender, call.Receiver);
}

void SweepNPrune::Dispatch(const SweepNPruneOverlap& pair, SweepNPruneCallback global,
                           SweepNPruneCallback receiver_own, SweepNPruneCallback sender_own) {
  if (!CallbacksEnabled) return;
  // A callback set on either box replaces the global one for this event. If both have one, both
  // are called, receiver first.
  if (receiver_own == nullptr && sender_own == nullptr) {
    if (global != nullptr) Call(global, pair);
    return;
  }
  if (receiver_own != nullptr) Call(receiver_own, pair);
  if (sender_own != nullptr) Call(sender_own, pair);
}

void SweepNPrune::Dispatch_Enter(const SweepNPruneOverlap& pair) {
  Dispatch(pair, EnterCallback, pair.Receiver->EnterCallback, pair.Sender->EnterCallback);
}

void SweepNPrune::Dispatch_Exit(const SweepNPruneOverlap& pair) {
  Dispatch(pair, ExitCallback, pair.Receiver->ExitCallback, pair.Sender->ExitCallback);
}

void SweepNPrune::Dispatch_Move(const SweepNPruneOverlap& pair) {
  // When calls are immediate, a receiver with its own enter or exit callback gets no move call.
  // MoveCallback is not tested here, so the caller must do it.
  if (DeferCallbacks || (pair.Receiver->EnterCallback == nullptr && pair.Receiver->ExitCallback == nullptr))
    Call(MoveCallback, pair);
}

void SweepNPrune::Flush_Deferred() {
  if (!DeferCallbacks) return;
  while (!DeferredQueue.empty()) {
    const DeferredCall call = DeferredQueue.front();
    // Popped before the call, so a callback that starts another operation, and with it a nested
    // flush, cannot run this entry again. Entries added meanwhile are handled by the same loop.
    DeferredQueue.pop_front();
    call.Callback(call.Context, call.Sender, call.Receiver);
  }
}

// Operations --------------------------------------------------------------------------------------

void SweepNPrune::Insert_Endpoints(SweepNPruneBox* box) {
  if (box->Is_Linked()) return;
  for (int32_t axis = 0; axis < 2; ++axis) {
    const float lo = box->Min.Value[axis];
    Endpoint* node = &Sentinel.Min;
    if (lo >= GridMin) {
      const float cell = (lo - GridMin) / GridCellSize;
      size_t index = Markers.size() - 1;
      // With a grid from 0 to 100 and cell size 10, a min of 37 gives cell 3.7 and starts at
      // marker 3, value 30. A min of 250 starts at the last marker, and one below the grid at the
      // head. Comparing before the cast keeps the index in range.
      if (lo < GridMax && cell < float(index)) index = size_t(cell);
      node = Markers[index];
      // A marker of a float sum can lie a hair above its cell's start.
      while (node != &Sentinel.Min && node->Value[axis] >= lo) node = node->Prev[axis];
    }
    while (Before(node, &box->Min, axis)) node = node->Next[axis];
    Link_Before(&box->Min, node, axis);
    // Max never sorts before its own Min, so the search can go on from there.
    node = box->Min.Next[axis];
    while (Before(node, &box->Max, axis)) node = node->Next[axis];
    Link_Before(&box->Max, node, axis);
  }
}

bool SweepNPrune::Add_Box(SweepNPruneBox* box) {
  if (box == nullptr || box->Is_Linked() || !Valid_Box(box)) return false;
  ++BoxCount;
  ++OperationDepth;
  Insert_Endpoints(box);
  // Starts at the head because a box beginning far to the left may still reach this one. The
  // tail's value exceeds any valid max, so the loop ends before Box_Of could see it.
  for (Endpoint* e = Sentinel.Min.Next[0]; e->Value[0] <= box->Max.Value[0]; e = e->Next[0]) {
    if (e->EndType != Endpoint::END_MIN) continue;
    SweepNPruneBox* other = Box_Of(e);
    if (other != box && Can_Pair(box, other) && Overlap(box, other)) Start_Pair(box, other);
  }
  Flush_Deferred();
  --OperationDepth;
  for (const Listener& listener : AddListeners) listener(box);
  return true;
}

void SweepNPrune::Remove_Box(SweepNPruneBox* box) {
  if (box == nullptr || !box->Is_Linked()) return;
  --BoxCount;
  ++OperationDepth;
  for (int32_t axis = 0; axis < 2; ++axis) {
    Unlink(&box->Min, axis);
    Unlink(&box->Max, axis);
  }
  // Only the partners' lists change inside the loop; the box's own list is being walked and is
  // cleared afterwards.
  for (auto it = box->BoxList.Begin(); !it.Is_End(); ++it) {
    SweepNPruneBox* partner = *it;
    const bool removed = partner->BoxList.Remove(box);
    KW_ASSERT_EX(removed, "(*it)->BoxList.erase(box) > 0", SWEEP_FACILITY, nullptr, true);
    Dispatch_Exit(Ordered(box, partner));
  }
  box->BoxList.Clear(true);
  for (int32_t axis = 0; axis < 2; ++axis) {
    box->Min.Prev[axis] = box->Min.Next[axis] = nullptr;
    box->Max.Prev[axis] = box->Max.Next[axis] = nullptr;
  }
  Flush_Deferred();
  --OperationDepth;
  for (const Listener& listener : RemoveListeners) listener(box);
}

bool SweepNPrune::Update_Box(SweepNPruneBox* box) {
  if (box == nullptr || !box->Is_Linked()) return false;
  if (!Valid_Box(box)) {
    // The old values are gone: the box cannot stay in the lists.
    Remove_Box(box);
    return false;
  }
  ++OperationDepth;
  Endpoint* const lo = &box->Min;
  Endpoint* const hi = &box->Max;
  // Growing steps come before shrinking ones. When [0, 1] becomes [5, 6], Max must move right
  // first, or Min would stop at Max's old place in step 3.
  for (int32_t axis = 0; axis < 2; ++axis) {
    // 1. Min moves left, passing maxes (and markers) that now lie at or after it.
    const uint8_t kind = lo->Kind;
    Endpoint* node = lo->Prev[axis];
    while (Before(lo, node, axis)) {
      Endpoint* next = node->Prev[axis];
      if (const Endpoint* ahead = next->Prev[axis]) __builtin_prefetch(ahead->Prev[axis]);
      if (node->EndType == Endpoint::END_MAX && node->Kind != kind) {
        SweepNPruneBox* other = Box_Of(node);
        // Passing a max is not enough: a box that jumps from [10, 11] to [2, 3] passes the max of
        // [5, 7] without overlapping it. The test uses the new values on both axes.
        if (Overlap(box, other) && Can_Pair(box, other)) Start_Pair(box, other);
      }
      node = next;
    }
    if (node != lo->Prev[axis]) {
      Unlink(lo, axis);
      Link_After(lo, node, axis);
    }
    // 2. Max moves right, passing mins (and markers) at or before it.
    node = hi->Next[axis];
    while (Before(node, hi, axis)) {
      Endpoint* next = node->Next[axis];
      if (const Endpoint* ahead = next->Next[axis]) __builtin_prefetch(ahead->Next[axis]);
      if (node->EndType == Endpoint::END_MIN && node->Kind != kind) {
        SweepNPruneBox* other = Box_Of(node);
        if (Overlap(box, other) && Can_Pair(box, other)) Start_Pair(box, other);
      }
      node = next;
    }
    if (node != hi->Next[axis]) {
      Unlink(hi, axis);
      Link_Before(hi, node, axis);
    }
    // 3. Min moves right past maxes now strictly below it.
    node = lo->Next[axis];
    while (Before(node, lo, axis)) {
      Endpoint* next = node->Next[axis];
      if (const Endpoint* ahead = next->Next[axis]) __builtin_prefetch(ahead->Next[axis]);
      if (node->EndType == Endpoint::END_MAX && node->Kind != kind) {
        SweepNPruneBox* other = Box_Of(node);
        if (!Overlap(box, other) && Can_Pair(box, other)) End_Pair(box, other);
      }
      node = next;
    }
    if (node != lo->Next[axis]) {
      Unlink(lo, axis);
      Link_Before(lo, node, axis);
    }
    // 4. Max moves left past mins now strictly above it.
    node = hi->Prev[axis];
    while (Before(hi, node, axis)) {
      Endpoint* next = node->Prev[axis];
      if (const Endpoint* ahead = next->Prev[axis]) __builtin_prefetch(ahead->Prev[axis]);
      if (node->EndType == Endpoint::END_MIN && node->Kind != kind) {
        SweepNPruneBox* other = Box_Of(node);
        if (!Overlap(box, other) && Can_Pair(box, other)) End_Pair(box, other);
      }
      node = next;
    }
    if (node != hi->Prev[axis]) {
      Unlink(hi, axis);
      Link_After(hi, node, axis);
    }
  }
  if (CallbacksEnabled && MoveCallback != nullptr) {
    // The receiver's NoMoveNotify decides, whichever box moved; the sender's is not read. Pairs
    // started above get their enter before this move.
    if (lo->Kind == Endpoint::KIND_SENDER) {
      for (auto it = box->BoxList.Begin(); !it.Is_End(); ++it)
        if ((*it)->NoMoveNotify != 1) Dispatch_Move({box, *it});
    } else if (box->NoMoveNotify != 1) {
      for (auto it = box->BoxList.Begin(); !it.Is_End(); ++it) Dispatch_Move({*it, box});
    }
  }
  Flush_Deferred();
  --OperationDepth;
  for (const Listener& listener : MoveListeners) listener(box);
  return true;
}

void SweepNPrune::Report_All_Overlaps() {
  for (Endpoint* e = Sentinel.Min.Next[0]; e != &Sentinel.Max; e = e->Next[0]) {
    // Visiting senders only reports each pair once, although both boxes list it.
    if (e->EndType != Endpoint::END_MIN || e->Kind != Endpoint::KIND_SENDER) continue;
    SweepNPruneBox* sender = Box_Of(e);
    for (auto it = sender->BoxList.Begin(); !it.Is_End(); ++it) Dispatch_Enter({sender, *it});
  }
}

void SweepNPrune::Dump_Axis(const SweepNPruneEndpoint* start, int32_t axis) const {
  if (!Get_Debug_Print_Flag() || start == nullptr || axis < 0 || axis > 1) return;
  Debug_Printf("\nSweepNPrune Axis %d:\n", axis);
  for (const Endpoint* e = start; e != nullptr; e = e->Next[axis]) {
    char kind[64], end[64];
    // Sentinels are handled before Box_Of, which would take the head, an END_MAX stored in Min,
    // for a Max and step back out of the box.
    const SweepNPruneBox* box = e->Kind == Endpoint::KIND_SENTINEL ? &Sentinel
                                : e->Kind == Endpoint::KIND_MARKER  ? nullptr
                                                                     : Box_Of(const_cast<Endpoint*>(e));
    const void* context = box ? reinterpret_cast<const void*>(box->Context) : nullptr;
    switch (e->Kind) {
      case Endpoint::KIND_SENDER:
        std::snprintf(kind, sizeof kind, "SENDER   %p:", context);
        break;
      case Endpoint::KIND_RECEIVER:
        std::snprintf(kind, sizeof kind, "RECEIVER %p:", context);
        break;
      case Endpoint::KIND_SENTINEL:
        std::snprintf(kind, sizeof kind, "SENTINEL %p:", context);
        break;
      default:
        std::snprintf(kind, sizeof kind, "INDEX      :");
        break;
    }
    const double value = e->Value[axis];
    if (e->EndType == Endpoint::END_MIN)
      std::snprintf(end, sizeof end, " min = %4.1f", value);
    else if (e->EndType == Endpoint::END_MAX)
      std::snprintf(end, sizeof end, " max = %4.1f", value);
    else
      std::snprintf(end, sizeof end, " idx = %4.1f", value);
    Debug_Printf("    %s %s\n", kind, end);
  }
  Debug_Printf("\n");
}
