// KeyedTallyClass: counts integer samples per integer key and keeps the extremes of all
// sample values seen.
//
// The extremes start at MaxValue = INT32_MIN and MinValue = INT32_MAX, so the first
// sample sets both. Sums wrap as unsigned 32-bit values. Thread safety: one thread at a
// time.
#pragma once

#include <cstdint>
#include <map>

class KeyedTallyClass {
 public:
  struct EntryType {
    int32_t Count = 0;
    int32_t Sum = 0;
  };

  void Add_Sample(int32_t key, int32_t value);

  int32_t Get_Max_Value() const { return MaxValue; }
  int32_t Get_Min_Value() const { return MinValue; }
  const std::map<int32_t, EntryType>& Get_Tally() const { return Tally; }

 private:
  int32_t MaxValue = INT32_MIN;
  int32_t MinValue = INT32_MAX;
  std::map<int32_t, EntryType> Tally;
};
