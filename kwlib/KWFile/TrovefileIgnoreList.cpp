/*
 * Reads wildcard patterns from text files, one per line, and answers whether a path matches a
 * pattern. Pattern lines and queried paths go through the same split into directory, name and
 * extension, so like is compared with like. Patterns add up over successive loads, and a query
 * sees just those loaded before it.
 */
#include "KWFile/TrovefileIgnoreList.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "platform/MemoryHelpers.h"

namespace {

// A path split as the patterns are: directory (with "\" separators), name, extension.
bool Split_Pattern_Path(const KW_string& path, TrovefileIgnorePattern& parts) {
  const size_t size = path.size() + 1;
  // No part is longer than the whole path, so its length plus the terminator is enough for each
  // buffer. The drive is split off and dropped, so it plays no role in matching.
  std::vector<char> drive(size), directory(size), name(size), extension(size);
  if (Split_Path(path.c_str(), drive.data(), size, directory.data(), size, name.data(), size,
                 extension.data(), size) != 0)
    return false;
  parts.DirPattern = directory.data();
  for (char& c : parts.DirPattern)
    if (c == '/') c = '\\';
  parts.NamePattern = name.data();
  parts.ExtPattern = extension.data();
  return true;
}

// An empty pattern part accepts any text.
bool Part_Matches(const KW_string& pattern, const KW_string& text) {
  return pattern.empty() || Wildcard_Compare_No_Case(pattern.c_str(), text.c_str()) == 0;
}

bool Same_Char_No_Case(char a, char b) {
  return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

}  // namespace

// Returns 0 on a match, like a string compare. It builds a candidate from literals in the pattern
// and characters the wildcards take from the text, then compares it with the text: "tr*e" on
// "TREE" gives "trEe", which is equal but for case.
int Wildcard_Compare_No_Case(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 1;
  const size_t pattern_length = std::strlen(pattern);
  const size_t text_length = std::strlen(text);
  KW_string candidate;
  candidate.reserve(text_length);
  size_t p = 0;
  size_t t = 0;
  while (p < pattern_length && t < text_length) {
    const char c = pattern[p++];
    if (c == '*') {
      candidate += text[t++];
      // After a final "*" this is the terminating zero, which no text character equals, so the
      // star takes the rest.
      const char next = pattern[p];
      const size_t pattern_left = pattern_length - p;
      while (t < text_length && !Same_Char_No_Case(text[t], next) &&
             text_length - t > pattern_left)
        candidate += text[t++];
    } else if (c == '?') {
      candidate += text[t++];
    } else {
      candidate += c;
      ++t;
    }
  }
  for (; p < pattern_length; ++p)
    if (pattern[p] != '*') return 1;
  return Compare_Strings_No_Case(candidate.c_str(), text);
}

void TrovefileIgnoreListClass::Load_Ignore_File(const KW_string& path) {
  LooseFileRegistrationClass registration(path);
  FileClass file;
  if (!file.Open(path, FileClass::MODE_READ)) {
    std::printf("Warning - Failed to load ignore file %s\n", path.c_str());
    return;
  }
  const int32_t size = file.Size();
  KW_string text(size_t(size > 0 ? size : 0), '\0');
  const int32_t read = text.empty() ? 0 : file.Read(text.data(), int32_t(text.size()));
  // A short read keeps the bytes received; a failed one leaves no text.
  text.resize(size_t(read > 0 ? read : 0));
  file.Close();
  // The text ends at its first zero byte, as a terminated buffer does.
  text.resize(std::strlen(text.c_str()));
  if (Verbose) std::printf("Loaded ignore file %s\n", path.c_str());

  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '\r' || text[at] == '\n') {
      ++at;
      continue;
    }
    size_t end = text.find('\n', at);
    if (end == KW_string::npos) end = text.size();
    KW_string line = text.substr(at, end - at);
    at = end;
    if (line.size() <= 1) continue;
    if (line.back() == '\r') line.pop_back();
    // Overlong lines are cut, not dropped.
    if (line.size() > TROVEFILE_IGNORE_PART_LENGTH) line.resize(TROVEFILE_IGNORE_PART_LENGTH);
    Add_Pattern_Line(line);
  }
}

void TrovefileIgnoreListClass::Add_Pattern_Line(const KW_string& line) {
  if (Verbose) std::printf("   ignoring: %s\n", line.c_str());
  TrovefileIgnorePattern pattern;
  if (Split_Pattern_Path(line, pattern)) Patterns.push_back(std::move(pattern));
}

// One pattern must match in all three parts; a path that cannot be split is not ignored.
bool TrovefileIgnoreListClass::Is_Ignored(const KW_string& path) const {
  if (Patterns.empty()) return false;
  TrovefileIgnorePattern parts;
  if (!Split_Pattern_Path(path, parts)) return false;
  for (const TrovefileIgnorePattern& pattern : Patterns) {
    if (Part_Matches(pattern.DirPattern, parts.DirPattern) &&
        Part_Matches(pattern.NamePattern, parts.NamePattern) &&
        Part_Matches(pattern.ExtPattern, parts.ExtPattern))
      return true;
  }
  return false;
}
