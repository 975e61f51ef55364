// Arbitrary texts parsed as bit-field filters, both forms, over a plain enum with
// one-bit and several-bit values, a bit-field enum and an enum of bit numbers (some of
// 64 and above). The first byte picks the enum and the quiet flag. Every entry has a
// Mask other than 0 and a Value inside its Mask; a wide entry never holds bits beyond
// 63 by construction. The entries stay within the bound a text's length sets.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "KWCore/EnumConverter.h"
#include "KWData/BitFilter.h"

namespace {

using fuzz_scratch::Check;

void Register() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  EnumConverterClass* r = EnumConverterClass::Get_Instance();
  const std::pair<const char*, uint32_t> plain[] = {{"A", 1}, {"B", 2}, {"C", 4}, {"AB", 3}, {"NONE", 0}, {"ALL", 0xFFFFFFFFu}};
  for (const auto& [name, value] : plain) r->Add_Enum("Plain", name, value, false);
  for (const auto& [name, value] : plain) r->Add_Enum("Bits", name, value, true);
  const std::pair<const char*, uint32_t> numbers[] = {{"A", 0}, {"B", 1}, {"TOP", 63}, {"HUGE", 64}, {"MAX", 0xFFFFFFFFu}};
  for (const auto& [name, value] : numbers) r->Add_Enum("Numbers", name, value, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Register();
  static const char* const enums[] = {"Plain", "Bits", "Numbers", "Missing"};
  const char* enum_name = enums[data[0] & 3];
  const bool quiet = (data[0] & 4) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  BitFilterClass filter;
  filter.Parse(text, enum_name, quiet);
  for (const auto& entry : filter.Entries) Check(entry.Mask != 0 && (entry.Value & ~entry.Mask) == 0);
  // The cost: a factor and its delimiter take two bytes at least and give at most 32
  // entries (a value of several bits, one per bit); a wide term gives one.
  Check(filter.Entries.size() <= 16 * (text.size() + 1));
  WideBitFilterClass wide;
  wide.Parse(text, enum_name, quiet);
  for (const auto& entry : wide.Entries) Check(entry.Mask != 0 && (entry.Value & ~entry.Mask) == 0);
  Check(wide.Entries.size() <= (text.size() + 1) / 2);
  return 0;
}
