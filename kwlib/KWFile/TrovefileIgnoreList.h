// The ignore list of the archive patch builder and its wildcard compare.
//
// An ignore file holds one path pattern per line (CR LF or LF); lines of one
// character are skipped and longer lines are cut to 260 characters. Each pattern is
// split like a path into directory, file name and extension ("/" in the directory
// becomes "\"); a path is ignored when some pattern's non-empty parts all match the
// same parts of the path. "*.TMP" ignores every .TMP file in any folder (and nothing
// without that extension); "DATA\*" ignores the files directly in DATA.
//
// Load_Ignore_File reads the disk (the file is registered as a loose file while it is
// read) and prints to standard output, not to the tool log.
//
// Thread safety: none; one list is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Types.h"

inline constexpr size_t TROVEFILE_IGNORE_PART_LENGTH = 260;

struct TrovefileIgnorePattern {
  KW_string DirPattern;
  KW_string NamePattern;
  KW_string ExtPattern;
};

class TrovefileIgnoreListClass {
 public:
  // Appends the file's patterns; a file that cannot be opened leaves the list as it was
  // and prints "Warning - Failed to load ignore file %s\n".
  void Load_Ignore_File(const KW_string& path);
  // False for an empty list.
  bool Is_Ignored(const KW_string& path) const;

  void Set_Verbose(bool verbose) { Verbose = verbose; }
  const std::vector<TrovefileIgnorePattern>& Get_Patterns() const { return Patterns; }

 private:
  void Add_Pattern_Line(const KW_string& line);

  std::vector<TrovefileIgnorePattern> Patterns;
  bool Verbose = false;
};

// 0 when the text matches the pattern ("?" one character, "*" a run), letters compared
// without case; non-zero otherwise. A text that runs out while pattern characters other
// than "*" remain does not match.
int Wildcard_Compare_No_Case(const char* pattern, const char* text);
