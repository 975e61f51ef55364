// The uniform culling grid set up from data: the grid's origin, far corner, cell size
// and object size limit are any floats (NaN, infinite, huge); the objects and a query
// box are finite (16-bit values over 8). A refused set-up keeps the grid as it was;
// every entry sits in the cell Cell_Index gives its box, within MAX_CELLS cells; a box
// query gives each object once and agrees with the brute-force answer, but for objects
// within 1e-3 of the query's faces.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzScratch.h"
#include "KWMath/GridCull.h"
#include "testing/KWMath/CullTestScene.h"

using fuzz_scratch::Check;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  size_t Left() const { return Size - At; }
  float Raw_Float() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t(Byte()) << (8 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  float Finite() {
    const uint8_t low = Byte();
    const uint8_t high = Byte();
    return float(int16_t(uint16_t(low | high << 8))) / 8.0f;
  }
  Vector3SIMD Raw_Vector() {
    const float x = Raw_Float(), y = Raw_Float(), z = Raw_Float();
    return Vector3SIMD(x, y, z);
  }
  Box3 Finite_Box() {
    const float cx = Finite(), cy = Finite(), cz = Finite();
    const float x = Finite(), y = Finite(), z = Finite();
    return Box3(Vector3SIMD(cx, cy, cz), Vector3SIMD(x < 0 ? -x : x, y < 0 ? -y : y, z < 0 ? -z : z));
  }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }

 private:
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
};

constexpr size_t MAX_OBJECTS = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const Vector3SIMD origin = in.Raw_Vector();
  const Vector3SIMD far_corner = in.Raw_Vector();
  const Vector3SIMD cell_size = in.Raw_Vector();
  const float limit = in.Raw_Float();
  const Box3 query = in.Finite_Box();
  std::vector<std::unique_ptr<cull_test::TestObject>> objects;
  while (in.Left() > 0 && objects.size() < MAX_OBJECTS) {
    const bool excluded = (in.Byte() & 1) != 0;
    objects.push_back(std::make_unique<cull_test::TestObject>(in.Finite_Box(), excluded));
  }
  GridCullClass grid;
  for (auto& object : objects) grid.Add_Object(object.get());
  const int32_t cells_before = grid.Get_Cell_Count();
  const bool taken = grid.Initialize(origin, far_corner, cell_size, limit);
  Check(taken || grid.Get_Cell_Count() == cells_before);
  Check(grid.Get_Cell_Count() >= 1 && grid.Get_Cell_Count() <= GridCullClass::MAX_CELLS);
  // Excluded objects are in no cell until their next update; the others where their box says.
  size_t placed = 0;
  for (int32_t c = 0; c < grid.Get_Cell_Count(); ++c) {
    for (GridCullEntryClass* e = grid.Get_Cell(c); e != nullptr; e = e->Cell_Next, ++placed) {
      Check(e->Cell == c && grid.Cell_Index(*e->Object->Get_Cull_Box()) == c);
    }
  }
  Check(placed <= objects.size() && size_t(grid.Get_Entry_Count()) == objects.size());
  cull_test::ObjectSet brute, near;
  for (auto& object : objects) {
    if (cull_test::Near_Box_Boundary(query, object->Box)) near.insert(object.get());
    if (!object->Excluded && Classify_Box_Box(query, object->Box) != CULL_OUTSIDE) brute.insert(object.get());
  }
  grid.Collect_Box(&query);
  cull_test::ObjectSet found;
  size_t listed = 0;
  for (GridCullEntryClass* e = grid.Get_Result_Head(); e != nullptr; e = e->Result_Next, ++listed) {
    found.insert(e->Object);
  }
  Check(listed == found.size());
  Check(cull_test::Without(found, near) == cull_test::Without(brute, near));
  for (auto& object : objects) grid.Remove_Object(object.get());
  return 0;
}
