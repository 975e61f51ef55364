/*
 * Converts path texts between the two separator styles, finds their spelling on disk and matches
 * file names against patterns. Resolve_Path asks the OS about the path as written first and walks
 * it component by component only when that fails, so a correctly spelled path costs one lookup and
 * no folder scan. Joining, canonicalizing and pattern matching work on the text alone and never
 * touch the disk. The buffer overloads build the full text first and leave the fitting to
 * Copy_Result, so a caller never sees a cut path.
 */
#include "platform/Paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/MemoryHelpers.h"
#include "platform/ScopedDir.h"

namespace {

bool Is_Separator(char c) { return c == '/' || c == '\\'; }

// lstat does not follow a final link, so a dangling link counts as existing and its name is kept
// as spelled.
bool Exists_No_Follow(const KW_string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The entry of `folder` equal to `name` without regard to case; the smallest such name
// in byte order, so the choice does not depend on the order the OS lists entries in.
KW_string Find_Entry_No_Case(const KW_string& folder, const KW_string& name) {
  ScopedDir dir(opendir(folder.c_str()));
  // A folder that cannot be opened looks the same as one without a match: the caller then keeps
  // the rest of the path as written.
  if (!dir) return {};
  KW_string best;
  while (dirent* entry = readdir(dir.get())) {
    if (Compare_Strings_No_Case(entry->d_name, name.c_str()) != 0) continue;
    if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
  }
  return best;
}

// Consumes one component and the run of '/' after it per turn; result holds what is resolved so
// far, separators included. A leading '/' yields an empty component, so only the separator is
// added and the next name is looked up in the root.
KW_string Resolve_Components(const KW_string& path) {
  KW_string result;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == KW_string::npos) end = path.size();
    size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    KW_string component = path.substr(pos, end - pos);
    KW_string separators = path.substr(end, next - end);
    if (!component.empty()) {
      KW_string candidate = result + component;
      if (!Exists_No_Follow(candidate)) {
        // For the first component of a relative path result is still empty, which opendir cannot
        // open, so "." is searched. The "." is not put into the result, which stays relative.
        KW_string match = Find_Entry_No_Case(result.empty() ? KW_string(".") : result, component);
        if (match.empty()) return result + path.substr(pos);
        candidate = result + match;
      }
      result = candidate;
    }
    result += separators;
    pos = next;
  }
  return result;
}

size_t Strip_Trailing_Separators(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && Is_Separator(text[length - 1])) --length;
  return length;
}

// Copies the whole text or none of it. The terminator counts: "a\b" needs a size of 4. On failure
// the buffer becomes an empty text, unless it is null or has size 0, when nothing is written.
bool Copy_Result(char* buffer, size_t size, const KW_string& text, bool ok) {
  if (buffer == nullptr || size == 0) return false;
  if (!ok || text.size() + 1 > size) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

bool Is_Drive(const KW_string& component) {
  return component.size() == 2 && component[1] == ':';
}

// Remembers only the last '*' and the name position where the text after it is being tried. On a
// mismatch that '*' takes one more character: for "abc" and "a*c", 'c' fails against 'b', resume
// moves on to 'c' and the match succeeds. Earlier stars need no retry, which keeps the work within
// name length times pattern length.
bool Match_Pattern(const char* name, const char* pattern) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    // Tested before the literal comparison, so that a '*' occurring in the name itself does not
    // use up the wildcard as an ordinary character.
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' &&
               (*pattern == '?' || To_Lower_ASCII(*pattern) == To_Lower_ASCII(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace

bool Is_Path_Length_Valid(const char* path) {
  // strnlen looks at no more than MAX_PATH bytes, however long the text is; 259 characters pass,
  // 260 do not.
  return path != nullptr && strnlen(path, MAX_PATH) < MAX_PATH;
}

KW_string To_System_Path(const char* path) {
  KW_string result = path ? path : "";
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

KW_string Resolve_Path(const char* path) {
  if (!Is_Path_Length_Valid(path) || path[0] == '\0') return {};
  KW_string exact = To_System_Path(path);
  if (Exists_No_Follow(exact)) return exact;
  return Resolve_Components(exact);
}

KW_string Join_Path(const char* first, const char* second, char separator) {
  if (first == nullptr) first = "";
  if (second == nullptr) second = "";
  while (Is_Separator(*second)) ++second;
  // A first text of separators only shrinks to nothing, and the added separator restores the root:
  // "/" and "b" give "/b".
  KW_string result(first, Strip_Trailing_Separators(first));
  result += separator;
  result += second;
  return result;
}

bool Join_Path(char* buffer, size_t size, const char* first, const char* second,
               char separator) {
  return Copy_Result(buffer, size, Join_Path(first, second, separator), true);
}

KW_string Canonicalize_Path(const char* path) {
  if (!Is_Path_Length_Valid(path) || path[0] == '\0') return {};
  const char separator = std::strchr(path, '\\') ? '\\' : '/';
  const bool rooted = Is_Separator(path[0]);
  const bool trailing = Is_Separator(path[std::strlen(path) - 1]);

  std::vector<KW_string> parts;
  bool has_drive = false;
  for (const char* p = path; *p != '\0';) {
    while (Is_Separator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !Is_Separator(*p)) ++p;
    KW_string part(start, size_t(p - start));
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be removed. A kept ".." stays, so "..\a\..\..\b" becomes "..\..\b",
      // and a leading drive is never popped. When nothing can go, a rooted or drive path drops the
      // "..".
      bool can_pop = !parts.empty() && parts.back() != ".." && !(has_drive && parts.size() == 1);
      if (can_pop) {
        parts.pop_back();
      } else if (!rooted && !has_drive) {
        parts.push_back(part);
      }
      continue;
    }
    if (parts.empty() && !rooted && Is_Drive(part)) has_drive = true;
    parts.push_back(part);
  }

  KW_string result = rooted ? KW_string(1, separator) : KW_string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += separator;
    result += parts[i];
  }
  // Returns before the trailing separator is added: the root already is one and would be doubled.
  if (parts.empty()) return rooted ? result : KW_string(".");
  if (trailing || (has_drive && parts.size() == 1)) result += separator;
  return result;
}

bool Canonicalize_Path(char* buffer, size_t size, const char* path) {
  KW_string text = Canonicalize_Path(path);
  // A successful result is never empty, since a collapsed path gives "." or the root, so empty
  // text means the path was refused.
  return Copy_Result(buffer, size, text, !text.empty());
}

bool Get_Current_Directory(uint32_t length, char* buffer) {
  std::vector<char> scratch(4096);
  if (getcwd(scratch.data(), scratch.size()) == nullptr) {
    if (buffer != nullptr && length > 0) buffer[0] = '\0';
    return false;
  }
  return Copy_Result(buffer, length, KW_string(scratch.data()), true);
}

bool File_Name_Matches_Pattern(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return false;
  // Match_Pattern would demand a dot in the name, so this pattern needs its own case.
  if (std::strcmp(pattern, "*.*") == 0) return true;
  if (Match_Pattern(name, pattern)) return true;
  size_t length = std::strlen(pattern);
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*') {
    // "foo.*" is tried again as "foo". The stem may hold wildcards itself: "a*.*" also matches
    // "abc" through "a*".
    KW_string stem(pattern, length - 2);
    return Match_Pattern(name, stem.c_str());
  }
  return false;
}
