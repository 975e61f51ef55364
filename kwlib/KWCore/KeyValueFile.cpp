#include "KWCore/KeyValueFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"

namespace {

using EntryMap = KeyValueFileClass::EntryMap;

// What one expansion pass knows of an entry: the entry its first complete reference
// names (null when there is none or the name is undefined) and where that reference
// sits in the value.
struct Reference {
  const EntryMap::value_type* Target = nullptr;
  size_t Open = 0;   // the "${"
  size_t Close = 0;  // the "}"
  bool Whole = false;  // the reference is the entire value
  enum State : uint8_t { UNVISITED, VISITING, ENDS, LOOPS } Walk = UNVISITED;
};

using ReferenceMap = std::unordered_map<uint64_t, Reference>;

Reference Find_Reference(const EntryMap& entries, const KW_string& value) {
  Reference reference;
  const size_t open = value.find("${");
  if (open == KW_string::npos) return reference;
  const size_t close = value.find('}', open + 2);
  if (close == KW_string::npos) return reference;
  const auto found =
      entries.find(KeyValueFileClass::Key_Hash(value.substr(open + 2, close - open - 2)));
  if (found == entries.end()) return reference;
  reference.Target = &*found;
  reference.Open = open;
  reference.Close = close;
  reference.Whole = open == 0 && close + 1 == value.size();
  return reference;
}

// Every entry's first reference forms a graph with at most one edge per entry. An entry
// whose path of references runs into a cycle would be expanded forever: mark it. A value
// that is nothing but a reference to its own entry ("a=${a}") expands to itself: it is
// a fixed point, not a cycle, so the paths that reach it end there and settle.
void Mark_Loops(ReferenceMap& references) {
  for (auto& [hash, reference] : references) {
    if (reference.Whole && reference.Target != nullptr && reference.Target->first == hash) {
      reference.Walk = Reference::ENDS;
    }
  }
  std::vector<Reference*> path;
  for (auto& [hash, start] : references) {
    path.clear();
    Reference* node = &start;
    while (node->Walk == Reference::UNVISITED) {
      node->Walk = Reference::VISITING;
      path.push_back(node);
      if (node->Target == nullptr) break;
      node = &references.at(node->Target->first);
    }
    // A node met while still on the path closes a cycle.
    const bool loops = node->Walk == Reference::VISITING ? node->Target != nullptr
                                                         : node->Walk == Reference::LOOPS;
    for (Reference* visited : path) visited->Walk = loops ? Reference::LOOPS : Reference::ENDS;
  }
}

// What the whole expansion may still add and copy (every value a pass makes is a copy).
struct ExpansionBudget {
  size_t Added = 0;
  size_t Copied = 0;
  bool Cut = false;
};

// The value with its first reference replaced; false when nothing changes or the result
// would be too long or pass the budget (then the budget notes the cut).
bool Expand_Value(const KW_string& value, const Reference& reference, ExpansionBudget& budget,
                  KW_string& out) {
  if (reference.Target == nullptr || reference.Walk == Reference::LOOPS) return false;
  const KW_string& found = reference.Target->second.second;
  const size_t tail = value.size() - reference.Close - 1;
  const size_t length = reference.Open + found.size() + tail;
  if (length > KEY_VALUE_MAX_EXPANDED_LENGTH) return false;
  const size_t added = length > value.size() ? length - value.size() : 0;
  if (added > budget.Added || length > budget.Copied) {
    budget.Cut = true;
    return false;
  }
  out.assign(value, 0, reference.Open);
  out += found;
  out.append(value, reference.Close + 1, tail);
  if (out == value) return false;
  budget.Added -= added;
  budget.Copied -= length;
  return true;
}

}  // namespace

uint64_t KeyValueFileClass::Key_Hash(const KW_string& key) { return CRC64_String(key); }

bool KeyValueFileClass::Parse(std::istream& stream) {
  Entries.clear();
  char line[KEY_VALUE_LINE_BUFFER];
  while (stream.good()) {
    stream.getline(line, sizeof line);
    // A line that fills the buffer sets failbit before the end of the data. Checked for
    // comments too, and before the cut line is used: the rest of the text is never
    // dropped silently.
    if (stream.fail() && !stream.eof()) return false;
    Parse_Line(line);
  }
  Expand_Variables();
  return true;
}

void KeyValueFileClass::Parse_Line(const char* line) {
  if (line[0] == '#') return;
  const char* equals = strchr(line, '=');
  if (equals == nullptr) return;
  KW_string key;
  String_Trim(key, line, size_t(equals - line));
  const char* value_text = equals + 1;
  KW_string value;
  String_Trim(value, value_text, strcspn(value_text, "\r"));
  Add_Entry(key, value);
}

void KeyValueFileClass::Add_Entry(const KW_string& key, const KW_string& value) {
  Entries.try_emplace(Key_Hash(key), key, value);
}

void KeyValueFileClass::Remove_Entry(const KW_string& key) { Entries.erase(Key_Hash(key)); }

void KeyValueFileClass::Expand_Variables() {
  size_t text = 0;
  for (const auto& [hash, entry] : Entries) text += entry.first.size() + entry.second.size();
  ExpansionBudget budget{Key_Value_Expansion_Added_Limit(text),
                         Key_Value_Expansion_Copied_Limit(text)};
  for (int pass = 0; pass < KEY_VALUE_MAX_EXPANSION_PASSES && !budget.Cut; ++pass) {
    ReferenceMap references;
    references.reserve(Entries.size());
    for (const auto& [hash, entry] : Entries)
      references.emplace(hash, Find_Reference(Entries, entry.second));
    Mark_Loops(references);

    // Every value of a pass is expanded from the values as they were at its start.
    std::vector<std::pair<uint64_t, KW_string>> changed;
    for (const auto& [hash, entry] : Entries) {
      KW_string expanded;
      if (Expand_Value(entry.second, references.at(hash), budget, expanded))
        changed.emplace_back(hash, std::move(expanded));
    }
    for (auto& [hash, value] : changed) Entries.at(hash).second = std::move(value);
    if (changed.empty()) break;
  }
  if (budget.Cut) {
    char problem[160];
    std::snprintf(problem, sizeof problem,
                  "settings expansion cut: %zu bytes of entries may add %zu and copy %zu bytes",
                  text, Key_Value_Expansion_Added_Limit(text), Key_Value_Expansion_Copied_Limit(text));
    KW_ASSERT_EX(false, "expansion within its total bound", BAD_DATA_FACILITY, problem, false);
  }
}

bool KeyValueFileClass::Lookup_String_By_Key64(uint64_t key, KW_string& out,
                                               const KW_string& default_text) const {
  const auto found = Entries.find(key);
  if (found == Entries.end()) {
    out = default_text;
    return false;
  }
  out = found->second.second;
  return true;
}

bool KeyValueFileClass::Get_Value(const KW_string& key, KW_string& out,
                                  const KW_string& default_text) const {
  return Lookup_String_By_Key64(Key_Hash(key), out, default_text);
}

bool KeyValueFileClass::Get_Value(const KW_string& key, KW_string& out) const {
  return Lookup_String_By_Key64(Key_Hash(key), out, out);
}

bool KeyValueFileClass::Save(std::ostream& stream) const {
  std::vector<std::pair<KW_string, KW_string>> pairs;
  pairs.reserve(Entries.size());
  for (const auto& [hash, entry] : Entries) pairs.push_back(entry);
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [key, value] : pairs) {
    stream << key << '=' << value << '\n';
    if (!stream.good()) return false;
  }
  return stream.good();
}

void KeyValueFileClass::Reset() {
  Entries.clear();
  Last_Write_Time = 0;
  Name_Hash = 0;
}
