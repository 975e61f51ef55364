#include "KWCore/KeyValueFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"

namespace {

using EntryMap = KeyValueFileClass::EntryMap;

// One entry during the expansion: where its first complete reference sits and the entry
// it names (NO_TARGET when there is none or the name is undefined).
struct Node {
  static constexpr uint32_t NO_TARGET = UINT32_MAX;
  EntryMap::value_type* Entry = nullptr;
  uint32_t Target = NO_TARGET;
  size_t Open = 0;   // the "${"
  size_t Close = 0;  // the "}"
  bool Whole = false;  // the reference is the entire value
  // Still to be tried in the coming passes. An entry leaves for good once its value can
  // no longer change: no defined reference, a reference to a value that is only a
  // reference to itself, or a path of references that runs into a loop.
  bool Active = false;
  bool Loops = false;
  enum Walk : uint8_t { UNVISITED, VISITING, ENDS, LOOPS } State = UNVISITED;
};

// What the whole expansion may still add, copy (every value a pass makes is a copy) and
// do (one step per entry a pass visits, one per byte read or written).
struct ExpansionBudget {
  size_t Added = 0;
  size_t Copied = 0;
  size_t Work = 0;
  size_t Used = 0;
  bool Cut = false;
  // False, and the budget cut, when `steps` more do not fit.
  bool Spend(size_t steps) {
    if (steps > Work - Used) {
      Cut = true;
      return false;
    }
    Used += steps;
    return true;
  }
};

class Expansion {
 public:
  Expansion(EntryMap& entries, ExpansionBudget& budget) : Budget(budget) {
    Nodes.reserve(entries.size());
    Hashes.reserve(entries.size());
    for (auto& entry : entries) {
      Nodes.push_back(Node{&entry});
      Hashes.push_back(entry.first);
    }
  }

  void Run() {
    for (uint32_t i = 0; i < Nodes.size() && !Budget.Cut; ++i) {
      Find_Reference(Nodes[i]);
      if (Nodes[i].Active) Active.push_back(i);
    }
    for (int pass = 0; pass < KEY_VALUE_MAX_EXPANSION_PASSES && !Budget.Cut && !Active.empty(); ++pass) {
      if (!Run_Pass()) break;
    }
  }

 private:
  // The node's first complete reference in its current value.
  void Find_Reference(Node& node) {
    const KW_string& value = node.Entry->second.second;
    node.Target = Node::NO_TARGET;
    node.Active = false;
    const size_t open = value.find("${");
    const size_t close = open == KW_string::npos ? KW_string::npos : value.find('}', open + 2);
    if (!Budget.Spend(1 + (close == KW_string::npos ? value.size() : close + 1))) return;
    if (close == KW_string::npos) return;
    const uint64_t hash = KeyValueFileClass::Key_Hash(value.substr(open + 2, close - open - 2));
    const auto found = std::lower_bound(Hashes.begin(), Hashes.end(), hash);
    if (found == Hashes.end() || *found != hash) return;
    node.Target = uint32_t(found - Hashes.begin());
    node.Open = open;
    node.Close = close;
    node.Whole = open == 0 && close + 1 == value.size();
    node.Active = true;
  }

  // Every active entry's first reference forms a graph with at most one edge per entry.
  // An entry whose path of references runs into a cycle would be expanded forever: it
  // leaves. A value that is nothing but a reference to its own entry ("a=${a}") expands
  // to itself: it is a fixed point, not a cycle, so the paths that reach it end there.
  // Entries that have left end a path as they left it.
  void Mark_Loops() {
    for (const uint32_t i : Active) {
      Node& node = Nodes[i];
      node.State = node.Whole && node.Target == i ? Node::ENDS : Node::UNVISITED;
    }
    for (const uint32_t start : Active) {
      Path.clear();
      uint32_t at = start;
      bool loops = false;
      for (;;) {
        Node& node = Nodes[at];
        if (!node.Active) {
          loops = node.Loops;
          break;
        }
        if (node.State != Node::UNVISITED) {
          // A node met while still on the path closes a cycle.
          loops = node.State != Node::ENDS;
          break;
        }
        node.State = Node::VISITING;
        Path.push_back(at);
        at = node.Target;
      }
      Budget.Spend(Path.size());
      for (const uint32_t i : Path) Nodes[i].State = loops ? Node::LOOPS : Node::ENDS;
    }
  }

  // One pass over the active entries, each expanded from the values as they were at the
  // start of the pass; false when nothing changed.
  bool Run_Pass() {
    Mark_Loops();
    Changed.clear();
    Kept.clear();
    for (const uint32_t i : Active) {
      Node& node = Nodes[i];
      if (node.State == Node::LOOPS) {
        node.Loops = true;
        node.Active = false;
        continue;
      }
      if (Budget.Cut) {
        Kept.push_back(i);
        continue;
      }
      KW_string expanded;
      switch (Expand(node, expanded)) {
        case CHANGED:
          Changed.emplace_back(i, std::move(expanded));
          break;
        case SAME:  // the reference names a fixed point: it will never change
          node.Active = false;
          continue;
        case NOT_MADE:
          break;
      }
      Kept.push_back(i);
    }
    for (auto& [i, value] : Changed) {
      Nodes[i].Entry->second.second = std::move(value);
      Find_Reference(Nodes[i]);
    }
    Active.clear();
    for (const uint32_t i : Kept)
      if (Nodes[i].Active) Active.push_back(i);
    return !Changed.empty();
  }

  enum Outcome { CHANGED, SAME, NOT_MADE };

  // The value with its first reference replaced. NOT_MADE when the result would be too
  // long (tried again in the next pass: the named value may shrink) or pass the budget
  // (then the budget notes the cut).
  Outcome Expand(const Node& node, KW_string& out) {
    const KW_string& value = node.Entry->second.second;
    const KW_string& found = Nodes[node.Target].Entry->second.second;
    const size_t tail = value.size() - node.Close - 1;
    const size_t length = node.Open + found.size() + tail;
    if (!Budget.Spend(1)) return NOT_MADE;
    if (length > KEY_VALUE_MAX_EXPANDED_LENGTH) return NOT_MADE;
    const size_t added = length > value.size() ? length - value.size() : 0;
    if (added > Budget.Added || length > Budget.Copied || !Budget.Spend(length)) {
      Budget.Cut = true;
      return NOT_MADE;
    }
    out.reserve(length);
    out.assign(value, 0, node.Open);
    out += found;
    out.append(value, node.Close + 1, tail);
    if (out == value) return SAME;
    Budget.Added -= added;
    Budget.Copied -= length;
    return CHANGED;
  }

  ExpansionBudget& Budget;
  std::vector<Node> Nodes;        // in map order, so by hash
  std::vector<uint64_t> Hashes;   // Nodes' hashes, for the look-up of a name
  std::vector<uint32_t> Active;   // in map order
  std::vector<uint32_t> Kept;
  std::vector<uint32_t> Path;
  std::vector<std::pair<uint32_t, KW_string>> Changed;
};

// One line as Parse reads it: false for a comment or a line without "=".
bool Split_Line(const char* line, KW_string& key, KW_string& value) {
  if (line[0] == '#') return false;
  const char* equals = strchr(line, '=');
  if (equals == nullptr) return false;
  String_Trim(key, line, size_t(equals - line));
  const char* value_text = equals + 1;
  String_Trim(value, value_text, strcspn(value_text, "\r"));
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
  KW_string key;
  KW_string value;
  if (Split_Line(line, key, value)) Add_Entry(key, value);
}

bool KeyValueFileClass::Entry_Reads_Back(const KW_string& key, const KW_string& value) {
  // Parse stops at a line that fills its buffer; a line feed ends a line and a NUL the
  // text of one.
  if (key.size() + 1 + value.size() >= KEY_VALUE_LINE_BUFFER) return false;
  const KW_string line = key + '=' + value;
  if (line.find_first_of(KW_string("\n\0", 2)) != KW_string::npos) return false;
  KW_string read_key;
  KW_string read_value;
  return Split_Line(line.c_str(), read_key, read_value) && read_key == key && read_value == value;
}

void KeyValueFileClass::Add_Entry(const KW_string& key, const KW_string& value) {
  Entries.try_emplace(Key_Hash(key), key, value);
}

void KeyValueFileClass::Remove_Entry(const KW_string& key) { Entries.erase(Key_Hash(key)); }

void KeyValueFileClass::Expand_Variables() {
  size_t text = 0;
  for (const auto& [hash, entry] : Entries) text += entry.first.size() + entry.second.size();
  ExpansionBudget budget{Key_Value_Expansion_Added_Limit(text), Key_Value_Expansion_Copied_Limit(text),
                         Key_Value_Expansion_Work_Limit(text)};
  Expansion(Entries, budget).Run();
  Expansion_Work = budget.Used;
  if (budget.Cut) {
    char problem[200];
    std::snprintf(problem, sizeof problem,
                  "settings expansion cut: %zu bytes of entries may add %zu, copy %zu and do %zu steps",
                  text, Key_Value_Expansion_Added_Limit(text), Key_Value_Expansion_Copied_Limit(text),
                  Key_Value_Expansion_Work_Limit(text));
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
  // Everything is checked before anything is written: what Parse or a load would not
  // take back as it stands is not written at all.
  size_t text = 0;
  for (const auto& [key, value] : pairs) {
    if (!Entry_Reads_Back(key, value)) return false;
    text += key.size() + value.size() + 2;
  }
  if (text > KEY_VALUE_MAX_FILE_BYTES) return false;
  for (const auto& [key, value] : pairs) {
    stream << key << '=' << value << '\n';
    if (!stream.good()) return false;
  }
  return stream.good();
}

void KeyValueFileClass::Reset() {
  Entries.clear();
  Expansion_Work = 0;
  Last_Write_Time = 0;
  Name_Hash = 0;
}
