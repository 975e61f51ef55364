// SweepNPrune: a 2-D sweep-and-prune broad phase. Boxes of two kinds, Senders (Kind 0)
// and Receivers (Kind 1), are kept sorted by their endpoints in an x list and a y list;
// the overlapping Sender-Receiver pairs are maintained incrementally and reported
// through enter, exit and move callbacks (per box or global), called at once or queued
// until the end of the operation (DeferCallbacks).
//
// Endpoints of equal value are ordered mins, index markers, maxes, so that touching
// boxes (one's Max equal to the other's Min) always pair and a pair ends exactly when
// the boxes part. Index markers at GridMin, GridMin + GridCellSize, ... (a float sum)
// let a new box start its search inside its cell.
//
// Refusals: Add_Box and Update_Box answer false for Min > Max or a value not strictly
// inside +-FLT_MAX; Add_Box then links nothing, Update_Box removes the box (as
// Remove_Box does). A grid that is not finite, empty, or whose step cannot advance the
// float sum is replaced by (0, 1, 1) with a non-fatal assert; more than 2^20 markers are
// avoided by widening the step.
//
// The set asserts ("overlap.Receiver->BoxList.insert(overlap.Sender).second" and the
// two erase checks) report facility 128, fatal.
//
// Thread safety: none; one thread at a time. Boxes belong to the caller and must stay
// alive (and unmoved) while linked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <type_traits>
#include <vector>

#include "KWCore/FastPtrHash.h"

struct SweepNPruneEndpoint {
  static constexpr uint8_t END_MIN = 0, END_MAX = 1, END_MARKER = 2;
  static constexpr uint8_t KIND_SENDER = 0, KIND_RECEIVER = 1, KIND_SENTINEL = 2, KIND_MARKER = 3;

  SweepNPruneEndpoint* Prev[2] = {nullptr, nullptr};
  SweepNPruneEndpoint* Next[2] = {nullptr, nullptr};
  float Value[2] = {0.0f, 0.0f};
  uint8_t EndType = END_MIN;
  uint8_t Kind = KIND_SENDER;
};

// context (the Receiver's Context), sender user data, receiver user data.
using SweepNPruneCallback = void (*)(uintptr_t context, uintptr_t sender_user_data, uintptr_t receiver_user_data);

struct SweepNPruneBox {
  SweepNPruneBox() { Max.EndType = SweepNPruneEndpoint::END_MAX; }
  SweepNPruneBox(const SweepNPruneBox&) = delete;
  SweepNPruneBox& operator=(const SweepNPruneBox&) = delete;

  SweepNPruneEndpoint Min;  // EndType 0
  SweepNPruneEndpoint Max;  // EndType 1, directly after Min
  uintptr_t Context = 0;
  uintptr_t UserData = 0;   // equal UserData never pair
  FastPtrHash<SweepNPruneBox*> BoxList;  // partners of the other kind
  int32_t Group = -1;       // equal groups other than -1 never pair
  int32_t NoMoveNotify = 0; // 1: no move calls for this Receiver's pairs
  SweepNPruneCallback EnterCallback = nullptr;
  SweepNPruneCallback ExitCallback = nullptr;

  bool Is_Linked() const { return Min.Prev[0] != nullptr && Max.Prev[0] != nullptr; }
  // Both endpoints of one kind.
  void Set_Kind(uint8_t kind) { Min.Kind = Max.Kind = kind; }
  void Set(float min_x, float min_y, float max_x, float max_y) {
    Min.Value[0] = min_x;
    Min.Value[1] = min_y;
    Max.Value[0] = max_x;
    Max.Value[1] = max_y;
  }
};

static_assert(std::is_standard_layout_v<SweepNPruneBox>);
static_assert(offsetof(SweepNPruneBox, Min) == 0 && offsetof(SweepNPruneBox, Max) == sizeof(SweepNPruneEndpoint));

struct SweepNPruneOverlap {
  SweepNPruneBox* Sender = nullptr;
  SweepNPruneBox* Receiver = nullptr;
};

class SweepNPrune {
 public:
  using Listener = std::function<void(SweepNPruneBox*)>;

  SweepNPrune(SweepNPruneCallback enter, SweepNPruneCallback exit, SweepNPruneCallback move, float grid_min,
              float grid_max, float grid_cell_size, bool defer_callbacks);
  ~SweepNPrune();
  SweepNPrune(const SweepNPrune&) = delete;
  SweepNPrune& operator=(const SweepNPrune&) = delete;

  // The box must be unlinked with an empty BoxList and its fields filled.
  bool Add_Box(SweepNPruneBox* box);
  void Remove_Box(SweepNPruneBox* box);
  // After new values were written into the box's Min and Max.
  bool Update_Box(SweepNPruneBox* box);
  // The enter dispatch again for every current pair (queued calls are not flushed).
  void Report_All_Overlaps();
  void Dump_Axis(const SweepNPruneEndpoint* start, int32_t axis) const;

  void Add_Add_Listener(Listener listener) { AddListeners.push_back(std::move(listener)); }
  void Add_Remove_Listener(Listener listener) { RemoveListeners.push_back(std::move(listener)); }
  void Add_Move_Listener(Listener listener) { MoveListeners.push_back(std::move(listener)); }
  template <class T>
  static Listener Bind(T* object, void (T::*member)(SweepNPruneBox*)) {
    return [object, member](SweepNPruneBox* box) { (object->*member)(box); };
  }

  void Set_Callbacks_Enabled(bool enabled) { CallbacksEnabled = enabled ? 1 : 0; }
  const SweepNPruneEndpoint* Get_Head() const { return &Sentinel.Min; }
  const SweepNPruneEndpoint* Get_Tail() const { return &Sentinel.Max; }
  int32_t Get_Box_Count() const { return BoxCount; }
  int32_t Get_Operation_Depth() const { return OperationDepth; }
  float Get_Grid_Min() const { return GridMin; }
  float Get_Grid_Max() const { return GridMax; }
  float Get_Grid_Cell_Size() const { return GridCellSize; }
  const std::vector<SweepNPruneEndpoint*>& Get_Markers() const { return Markers; }
  size_t Get_Deferred_Count() const { return DeferredQueue.size(); }

  static constexpr size_t MAX_MARKERS = size_t(1) << 20;

 private:
  struct DeferredCall {
    SweepNPruneCallback Callback;
    uintptr_t Context, Sender, Receiver;
  };

  void Build_Markers(float grid_min, float grid_max, float grid_cell_size);
  void Insert_Endpoints(SweepNPruneBox* box);
  void Start_Pair(SweepNPruneBox* a, SweepNPruneBox* b);
  void End_Pair(SweepNPruneBox* a, SweepNPruneBox* b);
  void Dispatch_Enter(const SweepNPruneOverlap& pair);
  void Dispatch_Exit(const SweepNPruneOverlap& pair);
  void Dispatch(const SweepNPruneOverlap& pair, SweepNPruneCallback global, SweepNPruneCallback receiver_own,
                SweepNPruneCallback sender_own);
  void Dispatch_Move(const SweepNPruneOverlap& pair);
  void Call(SweepNPruneCallback callback, const SweepNPruneOverlap& pair);
  void Flush_Deferred();
  void Unlink_Removed(SweepNPruneBox* box);

  SweepNPruneBox Sentinel;
  uint8_t CallbacksEnabled = 1;
  int32_t OperationDepth = 0;
  int32_t BoxCount = 0;
  float GridMin = 0.0f, GridMax = 1.0f, GridCellSize = 1.0f;
  std::vector<SweepNPruneEndpoint*> Markers;
  uint8_t DeferCallbacks = 0;
  std::deque<DeferredCall> DeferredQueue;
  SweepNPruneCallback EnterCallback = nullptr;
  SweepNPruneCallback ExitCallback = nullptr;
  SweepNPruneCallback MoveCallback = nullptr;
  std::vector<Listener> AddListeners, RemoveListeners, MoveListeners;
};
