// Arbitrary bytes as a texture build settings file, read from disk by name through
// FileClass and TinyXML. Checks: no crash, overrun or stack exhaustion (deep nesting is
// refused before TinyXML parses); every folder entry is stored under its own folder path,
// which, when set, ends in a backslash.
#include <cstdint>

#include "FuzzScratch.h"
#include "KWData/TextureBuildSettings.h"
#include "KWFile/LooseFiles.h"

namespace {

void Check_Folders(const TextureFolderMap& folders) {
  for (const auto& [path, entry] : folders) {
    fuzz_scratch::Check(path == entry.Folder);
    fuzz_scratch::Check(path.empty() || path.back() == '\\');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-texture-settings-fuzz-XXXXXX");
  Set_Loose_File_Rule(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  TextureBuildSettingsClass settings;
  settings.Settings_File = fuzz_scratch::Write_File("settings.xml", data, size);
  if (!settings.Load()) return 0;
  Check_Folders(settings.PC_Folders);
  Check_Folders(settings.Xbox360_Folders);
  return 0;
}
