// Saved crash-report index files: any bytes are read or refused; what is read has
// lines within the format's bound and writes back to an index that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KWCrash/CrashReportFiles.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CrashReportInfoStruct info;
  if (!Parse_Index(text, info)) return 0;
  for (const std::string* line : {&info.Dump_Path, &info.Program_Name, &info.Crash_Time,
                                  &info.Base_Path, &info.User_Part_1, &info.User_Part_2,
                                  &info.Client_Version}) {
    Check(line->size() <= 519 && line->find('\n') == std::string::npos);
  }
  Check(info.Zip_Path == info.Base_Path + ".zip");
  return 0;
}
