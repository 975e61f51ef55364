// The kernel command line the safe-mode check reads, from the file the setting names
// (any bytes another process put there): the answer is the model's over the first
// 64 KiB up to the first NUL, split at blanks, and never more is read.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzScratch.h"
#include "platform/StartupChecks.h"

using fuzz_scratch::Check;

namespace {

constexpr size_t READ_LIMIT = 64 * 1024;

bool Model_Is_Safe_Mode(const uint8_t* data, size_t size) {
  static const char* const SAFE_WORDS[] = {
      "single", "s", "S", "-s", "1", "-b", "rescue", "emergency",
      "systemd.unit=rescue.target", "systemd.unit=emergency.target", "rd.rescue", "rd.emergency",
  };
  if (size == 0) return false;
  size = std::min(size, READ_LIMIT);
  const void* nul = std::memchr(data, 0, size);
  if (nul != nullptr) size = size_t(static_cast<const uint8_t*>(nul) - data);
  size_t at = 0;
  while (at < size) {
    while (at < size && std::isspace(data[at])) ++at;
    const size_t start = at;
    while (at < size && !std::isspace(data[at])) ++at;
    if (at == start) break;
    const std::string word(reinterpret_cast<const char*>(data + start), at - start);
    for (const char* safe : SAFE_WORDS) {
      if (word == safe) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-cmdline-fuzz-XXXXXX");
  setenv("KW_KERNEL_CMDLINE_FILE", (fuzz_scratch::Folder() + "/cmdline").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch::Write_File("cmdline", data, size);
  Check(Is_Safe_Mode_Boot() == Model_Is_Safe_Mode(data, size));
  return 0;
}
