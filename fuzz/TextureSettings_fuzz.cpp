// Arbitrary bytes as a texture build settings file, read from disk by name through
// FileClass and TinyXML. Checks: no crash, overrun or stack exhaustion (deep nesting and
// many attributes are refused before TinyXML parses); every folder entry is stored under
// its own folder path, which, when set, ends in a backslash. And on every input, in each
// encoding, the guard against TinyXML itself with small limits: where the guard lets the
// text through, the tree TinyXML builds is no deeper and has no element with more
// attributes than the guard counted.
#include <tinyxml.h>

#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "KWData/TextureBuildSettings.h"
#include "KWFile/LooseFiles.h"

namespace {

constexpr int32_t SMALL_LIMIT = 12;

void Check_Folders(const TextureFolderMap& folders) {
  for (const auto& [path, entry] : folders) {
    fuzz_scratch::Check(path == entry.Folder);
    fuzz_scratch::Check(path.empty() || path.back() == '\\');
  }
}

void Check_Guard(const std::string& text, TiXmlEncoding encoding) {
  const XMLTextMeasure guard = Measure_XML_Text(text.data(), text.size(), encoding, SMALL_LIMIT, SMALL_LIMIT);
  if (guard.Depth > SMALL_LIMIT || guard.Attributes > SMALL_LIMIT) return;
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, encoding);
  const XMLTextMeasure tree = Measure_Tiny_Tree(document);
  fuzz_scratch::Check(tree.Depth <= guard.Depth);
  fuzz_scratch::Check(tree.Attributes <= guard.Attributes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-texture-settings-fuzz-XXXXXX");
  Set_Loose_File_Rule(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const TiXmlEncoding encoding : {TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY})
    Check_Guard(text, encoding);
  TextureBuildSettingsClass settings;
  settings.Settings_File = fuzz_scratch::Write_File("settings.xml", data, size);
  if (!settings.Load()) return 0;
  Check_Folders(settings.PC_Folders);
  Check_Folders(settings.Xbox360_Folders);
  return 0;
}
