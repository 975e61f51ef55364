// The saved-asserts loader on arbitrary bytes: it must stay inside the data, load the
// same records into both lists, and what it loaded must survive a save and a reload
// whole (the writer leaves out an entry too long for its buffer or past the size bound).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KWDebug/AssertHandler.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<IgnoredAssertRecord> Records_Of(IgnoredAssertList& list) {
  CriticalSectionLockClass lock(list.Lock);
  return std::vector<IgnoredAssertRecord>(list.Records.begin(), list.Records.end());
}

bool Same_Records(const std::vector<IgnoredAssertRecord>& a,
                  const std::vector<IgnoredAssertRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Line != b[i].Line || a[i].File != b[i].File) return false;
  }
  return true;
}

int32_t Stated_Count(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  return int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                 uint32_t(data[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t loaded = Load_Ignored_Asserts_From_Memory(data, size);
  if (size > SAVED_ASSERTS_MAX_FILE_SIZE) {
    Check(loaded == -1);
    return 0;
  }
  Check(loaded >= 0 && loaded <= std::max<int32_t>(Stated_Count(data, size), 0));
  const std::vector<IgnoredAssertRecord> saved = Records_Of(Get_Saved_Asserts());
  Check(int32_t(saved.size()) == loaded);
  Check(Same_Records(saved, Records_Of(Get_Ignored_Asserts())));
  for (const IgnoredAssertRecord& record : saved) {
    Check(!record.File.empty() && record.File.size() < SAVED_ASSERT_ENTRY_BUFFER_SIZE);
    Check(record.File.find_first_of(std::string(" \t\n\v\f\r\0", 7)) == std::string::npos);
    Check(record.Mask == 0 && record.Count == 0);
  }

  std::vector<uint8_t> image;
  Format_Saved_Asserts(image);
  Check(image.size() <= SAVED_ASSERTS_MAX_FILE_SIZE);
  const int32_t kept = Load_Ignored_Asserts_From_Memory(image.data(), image.size());
  const std::vector<IgnoredAssertRecord> reloaded = Records_Of(Get_Saved_Asserts());
  Check(kept >= 0 && size_t(kept) == reloaded.size());
  // What reloads is what was loaded, whole and in order, but for entries the writer
  // leaves out: one too long for its entry buffer, and those past the size bound.
  size_t next = 0;
  for (const IgnoredAssertRecord& record : saved) {
    if (next < reloaded.size() && reloaded[next].Line == record.Line &&
        reloaded[next].File == record.File) {
      ++next;
      continue;
    }
    const size_t entry = std::to_string(record.Line).size() + 2 + record.File.size() + 2;
    Check(entry >= SAVED_ASSERT_ENTRY_BUFFER_SIZE ||
          image.size() + entry + 1 > SAVED_ASSERTS_MAX_FILE_SIZE);
  }
  Check(next == reloaded.size());
  return 0;
}
