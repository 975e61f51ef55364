/*
 * Keeps wildcard patterns grouped by folder in two maps and looks up a path in one of them. Adding
 * and finding share one kind check, so an unknown kind reaches neither map. Patterns within an
 * entry are tried in the order they were added. Results point into the set, so adding to the same
 * folder can move its records and leave an earlier pattern pointer dangling.
 */
#include "KWCore/FilePatternSet.h"

#include "KWCore/InlineUtils.h"
#include "KWCore/StringUtils.h"
#include "platform/MemoryHelpers.h"

namespace {

constexpr size_t PART_SIZE = 256;   // 255 characters and the terminator
constexpr size_t DRIVE_SIZE = 260;

const FilePatternSetClass::PatternRecord* First_Match(const FilePatternSetClass::FolderEntry& entry,
                                                      const KW_string& file_name) {
  for (const FilePatternSetClass::PatternRecord& record : entry.Patterns)
    if (Wildcard_Match(record.Pattern.c_str(), file_name.c_str())) return &record;
  return nullptr;
}

}  // namespace

const FilePatternSetClass::FolderMap* FilePatternSetClass::Get_Map(int32_t kind) const {
  if (kind == KIND_FIRST) return &Maps[0];
  if (kind == KIND_SECOND) return &Maps[1];
  return nullptr;
}

bool FilePatternSetClass::Add_Pattern(int32_t kind, const KW_string& folder,
                                      const KW_string& pattern, uint32_t word0, uint32_t word1) {
  if (Get_Map(kind) == nullptr) return false;
  // The check above keeps this index at 0 or 1. Repeated patterns stay as separate records.
  Maps[kind - KIND_FIRST][folder].Patterns.push_back(PatternRecord{word0, word1, pattern});
  return true;
}

void FilePatternSetClass::Find(const KW_string& full_path, const PatternRecord*& pattern,
                               const FolderEntry*& folder, int32_t kind) const {
  pattern = nullptr;
  folder = nullptr;
  const FolderMap* map = Get_Map(kind);
  if (map == nullptr) return;

  char drive[DRIVE_SIZE], directory[PART_SIZE], name[PART_SIZE], extension[PART_SIZE];
  if (Split_Path(full_path.c_str(), drive, sizeof drive, directory, sizeof directory, name,
                 sizeof name, extension, sizeof extension) != 0)
    return;
  const KW_string folder_path = KW_string(drive) + directory;
  const KW_string file_name = KW_string(name) + extension;

  if (folder_path.empty()) {
    for (const auto& [key, entry] : *map) {
      pattern = First_Match(entry, file_name);
      if (pattern != nullptr) return;
    }
    return;
  }
  for (const auto& [key, entry] : *map) {
    if (Compare_Strings_No_Case_N(key.c_str(), folder_path.c_str(), key.size()) != 0) continue;
    folder = &entry;
    pattern = First_Match(entry, file_name);
    return;
  }
}
