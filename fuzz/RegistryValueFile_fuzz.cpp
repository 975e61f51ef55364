// Registry value files of arbitrary bytes: a file that parses is written out again and
// must parse to the same values and the same bytes; one that does not parses to nothing.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/RegistryStore.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same_Values(const std::vector<RegistryValueStruct>& a, const std::vector<RegistryValueStruct>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Type != b[i].Type || a[i].Data != b[i].Data) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<RegistryValueStruct> values;
  if (!Parse_Registry_Value_File(data, size, values)) {
    Check(values.empty());
    return 0;
  }
  std::vector<uint8_t> written;
  Serialize_Registry_Value_File(values, written);
  std::vector<RegistryValueStruct> again;
  Check(Parse_Registry_Value_File(written.data(), written.size(), again));
  Check(Same_Values(values, again));
  std::vector<uint8_t> rewritten;
  Serialize_Registry_Value_File(again, rewritten);
  Check(rewritten == written);
  return 0;
}
