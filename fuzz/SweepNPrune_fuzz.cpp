// The sweep-and-prune broad phase driven by data: its grid (minimum, maximum, cell size)
// any floats, then adds, updates and removals of 32 boxes (senders and receivers, some
// sharing a group) at places the input chooses, any floats or finite 16-bit values over
// 8. A refused grid is replaced, and the markers stay within MAX_MARKERS; a box with a
// refused place is not linked; after every step the moved box's partners (at the end
// every box's) are exactly the boxes of the other kind it overlaps (touching counts),
// as a brute-force pass finds, and each partner lists it.
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "FuzzScratch.h"
#include "KWMath/SweepNPrune.h"
#include "driver/QuietAsserts.h"

using fuzz_scratch::Check;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  bool Done() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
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

 private:
  const uint8_t* Data;
  size_t Size;
  size_t At = 0;
};

constexpr size_t BOX_COUNT = 32;
constexpr size_t MAX_STEPS = 2048;

bool Pairs(const SweepNPruneBox& a, const SweepNPruneBox& b) {
  if (a.Min.Kind == b.Min.Kind || a.UserData == b.UserData || (a.Group != -1 && a.Group == b.Group)) return false;
  for (int axis = 0; axis < 2; ++axis)
    if (b.Min.Value[axis] > a.Max.Value[axis] || a.Min.Value[axis] > b.Max.Value[axis]) return false;
  return true;
}

// The box's partners are exactly the linked boxes it pairs with, and each of them lists it.
void Check_Pairs(const std::vector<std::unique_ptr<SweepNPruneBox>>& boxes, const SweepNPruneBox& a) {
  size_t partners = 0;
  for (auto& b : boxes) {
    const bool pair = a.Is_Linked() && b->Is_Linked() && Pairs(a, *b);
    Check(a.BoxList.Contains(b.get()) == pair && b->BoxList.Contains(const_cast<SweepNPruneBox*>(&a)) == pair);
    partners += pair;
  }
  Check(a.BoxList.Count() == partners);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const bool defer = (in.Byte() & 1) != 0;
  const float grid_min = in.Raw_Float();
  const float grid_max = in.Raw_Float();
  const float grid_cell = in.Raw_Float();
  SweepNPrune sweep(nullptr, nullptr, nullptr, grid_min, grid_max, grid_cell, defer);
  Check(sweep.Get_Markers().size() <= SweepNPrune::MAX_MARKERS);
  std::vector<std::unique_ptr<SweepNPruneBox>> boxes;
  for (size_t i = 0; i < BOX_COUNT; ++i) {
    auto box = std::make_unique<SweepNPruneBox>();
    box->Set_Kind(uint8_t(i % 2));
    box->UserData = i < 30 ? i + 1 : 1;  // the last two share a sender's and a receiver's data
    box->Group = i % 5 == 0 ? 7 : -1;
    boxes.push_back(std::move(box));
  }
  for (size_t step = 0; step < MAX_STEPS && !in.Done(); ++step) {
    const uint8_t op = in.Byte();
    SweepNPruneBox& box = *boxes[op % BOX_COUNT];
    if (box.Is_Linked() && (op & 0xC0) == 0xC0) {
      sweep.Remove_Box(&box);
      continue;
    }
    if ((op & 0x20) != 0) {
      const float min_x = in.Raw_Float(), min_y = in.Raw_Float();
      const float max_x = in.Raw_Float(), max_y = in.Raw_Float();
      box.Set(min_x, min_y, max_x, max_y);
    } else {
      const float x = in.Finite(), y = in.Finite();
      const uint8_t w = in.Byte(), h = in.Byte();
      box.Set(x, y, x + float(w) / 4.0f, y + float(h) / 4.0f);
    }
    const bool sound = box.Min.Value[0] <= box.Max.Value[0] && box.Min.Value[1] <= box.Max.Value[1] &&
                       box.Min.Value[0] > -FLT_MAX && box.Max.Value[0] < FLT_MAX &&
                       box.Min.Value[1] > -FLT_MAX && box.Max.Value[1] < FLT_MAX;
    const bool placed = box.Is_Linked() ? sweep.Update_Box(&box) : sweep.Add_Box(&box);
    Check(placed == sound && box.Is_Linked() == sound);
    // A step changes only the moved box's pairs: its own list and its place in the others'.
    Check_Pairs(boxes, box);
  }
  for (auto& box : boxes) Check_Pairs(boxes, *box);
  for (auto& box : boxes) {
    if (box->Is_Linked()) sweep.Remove_Box(box.get());
  }
  Check(sweep.Get_Box_Count() == 0);
  return 0;
}
