/*
 * Adds each sample to its key's entry and to the shared extremes.
 */
#include "KWCore/KeyedTally.h"

void KeyedTallyClass::Add_Sample(int32_t key, int32_t value) {
  auto [entry, created] = Tally.try_emplace(key);
  if (created) {
    entry->second = EntryType{1, value};
  } else {
    entry->second.Count = int32_t(uint32_t(entry->second.Count) + 1u);
    entry->second.Sum = int32_t(uint32_t(entry->second.Sum) + uint32_t(value));
  }
  // No else here: a first sample has to reach both extremes.
  if (value > MaxValue) MaxValue = value;
  if (value < MinValue) MinValue = value;
}
