// FilePatternSetClass: for a full file path, which registered folder it lies in and
// which of that folder's file-name wildcard patterns it matches.
//
// Two independent kinds of pattern lists (1 and 2, for instance inclusion and
// exclusion) each map a folder key (a drive and folder prefix) to a folder entry, a
// list of pattern records. Maps are ordered by the key's bytes. A folder key matches a
// path whose folder starts with it, without regard to case, so a key covers every
// folder below it. Patterns use Wildcard_Match (KWCore/StringUtils.h).
//
// Reference counted: the destructor asserts that the count is 0 or -1. Thread safety:
// one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "KWCore/MultiLinkedList.h"
#include "KWCore/RefCount.h"
#include "platform/Types.h"

class FilePatternSetClass : public ListMembershipClass, public RefCountClass {
 public:
  struct PatternRecord {
    uint32_t Word0 = 0;
    uint32_t Word1 = 0;
    KW_string Pattern;
  };
  struct FolderEntry {
    std::vector<PatternRecord> Patterns;
  };
  static constexpr int32_t KIND_FIRST = 1;
  static constexpr int32_t KIND_SECOND = 2;

  explicit FilePatternSetClass(const KW_string& name) : Name(name) {}

  const KW_string& Get_Name() const { return Name; }

  // Appends a pattern record to the folder's entry of the given kind (made when
  // missing). False, nothing added, for a kind other than 1 or 2.
  bool Add_Pattern(int32_t kind, const KW_string& folder, const KW_string& pattern,
                   uint32_t word0, uint32_t word1);

  // Both outputs null first; kind 1 or 2 (others end the call). With a folder in the
  // path: the first folder entry (map order) whose key prefixes it, then that entry's
  // first pattern accepting the file name. Without a folder: the first pattern of any
  // entry (map order) accepting the file name, the folder output left null. A path
  // whose parts exceed 255 characters finds nothing.
  void Find(const KW_string& full_path, const PatternRecord*& pattern, const FolderEntry*& folder,
            int32_t kind) const;

 private:
  using FolderMap = std::map<KW_string, FolderEntry>;
  const FolderMap* Get_Map(int32_t kind) const;

  KW_string Name;
  FolderMap Maps[2];
};
