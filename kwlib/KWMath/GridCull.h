// GridCullClass: the uniform-grid culling system (CullSystem.h). Space is cut into
// NX x NY x NZ equal cells; an object sits in the cell holding its box's centre, or in
// the overflow cell 0 when it is larger than Max_Object_Size or outside the grid. The
// grid stores no boxes: queries read each candidate's Get_Cull_Box. Queries walk a box
// of cells, halving it while the volume test is inconclusive; cells wholly inside are
// taken without testing their objects. The overflow cell is scanned by every query.
//
// Cell coordinates: floor of (single-precision reciprocal x single-precision
// difference) taken in double, range tests and clamps on that double (NaN: the
// overflow cell, an empty range).
//
// Entries of excluded objects are left in no cell by Initialize (Cell -1) until their
// next Update_Object. Initialize refuses, leaving the grid as it was, non-finite
// arguments, a cell size <= 0, an axis below 1 cell and more than 2^24 cells. Clear
// deletes the entries and keeps the (emptied) cells; the destructor deletes the entries.
//
// Thread safety: none for a grid (one thread at a time); the registry of grids is
// locked and the statistics counters are relaxed atomics.
#pragma once

#include <cstdint>
#include <vector>

#include "KWMath/Culling3D.h"
#include "KWMath/CullSystem.h"
#include "platform/Types.h"

struct GridCullEntryClass : CullEntryClass {
  GridCullEntryClass* Result_Next = nullptr;
  GridCullEntryClass* Cell_Next = nullptr;
  GridCullEntryClass* Cell_Prev = nullptr;  // null for a cell's first entry
  int32_t Cell = -1;                         // -1: in no cell
};

class GridCullClass : public CullSystemClass {
 public:
  static constexpr int64_t MAX_CELLS = int64_t(1) << 24;

  // The default grid (Reset), registered.
  GridCullClass();
  ~GridCullClass() override;
  GridCullClass(const GridCullClass&) = delete;
  GridCullClass& operator=(const GridCullClass&) = delete;

  // Origin (-10, -10, -50), far corner (5000, 5000, 150), cells (100, 100, 200), limit 50.
  void Reset();
  // Re-bins every registered entry; false (nothing changed) for refused arguments.
  bool Initialize(const Vector3SIMD& origin, const Vector3SIMD& far_corner, const Vector3SIMD& cell_size,
                  float object_size_limit);
  void Clear();

  void Add_Object(CullObjectClass* object) override;
  void Remove_Object(CullObjectClass* object) override;
  void Update_Object(CullEntryClass* entry, const Box3* box) override;

  void Collect_Frustum(const Frustum* frustum);
  void Collect_Box(const Box3* box);
  void Collect_Ray(const Segment3* segment);
  void Collect_Ray_Objects(const Segment3* segment, std::vector<CullObjectClass*>& out);
  // The overflow cell's non-excluded entries as the result; answers its entry count.
  int32_t Collect_Overflow();

  // "GridCull (%d) Ob(%d) ..." into string; resets Ry, Bx, Fr, Ch and ChU.
  static KW_string& Format_Statistics(KW_string& string);

  int32_t Cell_Index(const Box3& box) const;
  // False for an empty range.
  bool Cell_Range(const Box3& box, Box3i& out) const;
  Box3 Cell_Range_Box(const Box3i& cells) const;

  GridCullEntryClass* Get_Result_Head() const { return static_cast<GridCullEntryClass*>(Result_Head); }
  GridCullEntryClass* Get_Cell(int32_t index) const { return Cells[size_t(index)]; }
  int32_t Get_Cell_Count() const { return Cell_Count; }
  int32_t Get_NX() const { return NX; }
  int32_t Get_NY() const { return NY; }
  int32_t Get_NZ() const { return NZ; }
  int32_t Get_Entry_Count() const { return Entry_Count; }

 private:
  template <class Test, class Take>
  void Walk(const Box3i& cells, const Test& test, uint32_t mask, Take& take);
  // Box ranges up to this many cells have their entries and objects read ahead of the walk.
  static constexpr int64_t TOUCH_CELLS = 4096;
  void Touch_Cells(const Box3i& cells) const;
  template <class Take>
  void Collect_Cells(const Box3i& cells, Take& take);
  void Link(GridCullEntryClass* entry, int32_t cell);
  void Unlink(GridCullEntryClass* entry);
  void Delete_Entries();
  template <class Take>
  void Ray_Query(const Segment3& segment, Take& take);

  std::vector<GridCullEntryClass*> Cells;  // cell 0 the overflow cell
  Vector3SIMD Origin;
  Vector3SIMD Cell_Size;
  float Inverse_Size[3] = {0.0f, 0.0f, 0.0f};
  int32_t NX = 0, NY = 0, NZ = 0;
  int32_t Cell_Count = 0;
  float Max_Object_Size = 0.0f;
  int32_t Entry_Count = 0;
  // Entries in no cell (Cell -1), linked as a cell's are, so that Clear and the
  // destructor reach them.
  GridCullEntryClass* Homeless = nullptr;
};
