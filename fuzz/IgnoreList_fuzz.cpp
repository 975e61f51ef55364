// Arbitrary bytes loaded as an ignore file, then each line of the input and a few fixed
// paths asked of Is_Ignored, and the input's halves given to Wildcard_Compare_No_Case.
// Nothing may crash, overrun or hang; every pattern part stays within 260 characters.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzScratch.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileIgnoreList.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-ignore-fuzz-XXXXXX");
  // Load_Ignore_File reports to standard output; keep the fuzzer's output clean.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::Write_File("ignore.txt", data, size);
  TrovefileIgnoreListClass list;
  list.Set_Verbose(size % 2 == 1);
  list.Load_Ignore_File(path);
  for (const TrovefileIgnorePattern& pattern : list.Get_Patterns()) {
    Check(pattern.DirPattern.size() <= TROVEFILE_IGNORE_PART_LENGTH);
    Check(pattern.NamePattern.size() <= TROVEFILE_IGNORE_PART_LENGTH);
    Check(pattern.ExtPattern.size() <= TROVEFILE_IGNORE_PART_LENGTH);
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int guard = 0; guard < 64 && start <= text.size(); ++guard) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    list.Is_Ignored(std::string(text.c_str() + start, text.c_str() + end));
    start = end + 1;
  }
  for (const char* fixed : {"X.TMP", "DATA\\X.XML", "DATA\\SUB\\X.XML", "README", ""})
    list.Is_Ignored(fixed);
  const std::string pattern = text.substr(0, text.size() / 2);
  const std::string subject = text.substr(text.size() / 2);
  Wildcard_Compare_No_Case(pattern.c_str(), subject.c_str());
  Wildcard_Compare_No_Case(subject.c_str(), pattern.c_str());
  return 0;
}
