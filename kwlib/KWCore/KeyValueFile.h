// KeyValueFileClass: key=value settings text in which a value may use another entry's
// value as "${name}".
//
// Entries live in a map ordered by the CRC-64 (start 0, CRC.h) of the key text; keys
// are compared only through that hash, case-sensitively. Adding a key that is present
// keeps the earlier entry.
//
// Parse reads lines of at most 1023 characters (a line feed ends a line; a line is text
// up to its first NUL). A line starting with "#" is a comment; a line without "=" is
// ignored; otherwise the key is the text before the first "=" and the value the text
// after it up to the first carriage return, both trimmed of tab, line feed, carriage
// return and blank. A line of 1024 characters or more, comment or not, stops Parse with
// false; the entries read before it stay and no expansion runs. At the end of the text
// the references are expanded and Parse returns true.
//
// Expansion works in passes. Each pass replaces the first "${name}" of every value
// whose name is defined (by the values as they were at the start of the pass); passes
// repeat until one changes nothing. A reference after an undefined one stays as it is.
// It stops where it could not end: a value whose first reference leads, reference by
// reference, into a loop keeps that reference (a value that is only a reference to its
// own entry, "a=${a}", is no loop: it expands to itself, so a value that leads to it is
// expanded until it settles); a replacement that would make a value
// longer than KEY_VALUE_MAX_EXPANDED_LENGTH is not made; no more than
// KEY_VALUE_MAX_EXPANSION_PASSES passes run; and the whole expansion is bounded by the
// text it starts from (the bytes of every key and value): the bytes it adds to the
// values and the bytes of the values it makes (every pass copies each value it changes)
// stay within Key_Value_Expansion_Added_Limit and Key_Value_Expansion_Copied_Limit of
// that size (at most a few MiB), and its steps (one for each entry a pass visits, one
// for each byte it reads or writes) within Key_Value_Expansion_Work_Limit, a small
// multiple of that size. A pass visits only the entries that may still change, so a
// long run of passes over a few values costs those values, not the whole file. A
// replacement or step that would pass a bound is not made, the pass ends, no further
// pass runs, the remaining references stay as they are, and one non-fatal bad-data
// assert (one log line) says that the expansion was cut; Parse still returns true.
//
// Save writes one "key=value" line per entry, sorted by key text then value text
// (byte-wise), and is true when the stream is still good afterwards. It writes only
// what Parse reads back as it stands: when any entry's line would read otherwise
// (Entry_Reads_Back: a key holding "=" or starting with "#", a key or value holding a
// line feed or NUL, a value holding a carriage return, blanks, tabs, carriage returns
// or line feeds at either end of either, a line of KEY_VALUE_LINE_BUFFER characters or
// more), or the text would be longer than KEY_VALUE_MAX_FILE_BYTES (what a load reads),
// Save is false and writes nothing. The format has no escapes, so such entries cannot
// be written at all. A "${name}" in a value is the format's reference: it is written as
// it stands and expanded by the reader.
//
// Loading from and saving to files (with the file's last-write time and a hash of its
// name for Reload_If_Changed) are in KWFile/KeyValueFileIO.h, above this layer; this
// class holds their state.
//
// Thread safety: none; an object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <utility>

#include "platform/Types.h"

inline constexpr size_t KEY_VALUE_LINE_BUFFER = 1024;
// The largest settings text a load reads (KWFile/KeyValueFileIO.h) and Save writes.
inline constexpr size_t KEY_VALUE_MAX_FILE_BYTES = 16u << 20;
inline constexpr size_t KEY_VALUE_MAX_EXPANDED_LENGTH = 65536;
inline constexpr int KEY_VALUE_MAX_EXPANSION_PASSES = 1024;
// Any text may add and copy this much; beyond it a small multiple of its own size, up
// to the ceiling.
inline constexpr size_t KEY_VALUE_EXPANSION_ALLOWANCE = 1u << 20;
inline constexpr size_t KEY_VALUE_EXPANSION_ADDED_PER_TEXT_BYTE = 4;
inline constexpr size_t KEY_VALUE_EXPANSION_COPIED_PER_TEXT_BYTE = 16;
inline constexpr size_t KEY_VALUE_EXPANSION_CEILING = 4u << 20;

constexpr size_t Key_Value_Expansion_Added_Limit(size_t text_bytes) {
  const size_t scaled = text_bytes > KEY_VALUE_EXPANSION_CEILING
                            ? KEY_VALUE_EXPANSION_CEILING
                            : KEY_VALUE_EXPANSION_ADDED_PER_TEXT_BYTE * text_bytes;
  const size_t limit = KEY_VALUE_EXPANSION_ALLOWANCE + scaled;
  return limit < KEY_VALUE_EXPANSION_CEILING ? limit : KEY_VALUE_EXPANSION_CEILING;
}
constexpr size_t Key_Value_Expansion_Copied_Limit(size_t text_bytes) {
  const size_t scaled = text_bytes > KEY_VALUE_EXPANSION_CEILING
                            ? KEY_VALUE_EXPANSION_CEILING
                            : KEY_VALUE_EXPANSION_COPIED_PER_TEXT_BYTE * text_bytes;
  const size_t limit = KEY_VALUE_EXPANSION_ALLOWANCE + scaled;
  return limit < KEY_VALUE_EXPANSION_CEILING ? limit : KEY_VALUE_EXPANSION_CEILING;
}
// The steps of the whole expansion: reading each value once for its first reference is
// one step a byte, so there is no ceiling; beyond that it covers the copies above twice
// over (each value made is written and read again) with room for the passes' visits.
inline constexpr size_t KEY_VALUE_EXPANSION_WORK_ALLOWANCE = 4 * KEY_VALUE_EXPANSION_ALLOWANCE;
inline constexpr size_t KEY_VALUE_EXPANSION_WORK_PER_TEXT_BYTE = 32;
constexpr size_t Key_Value_Expansion_Work_Limit(size_t text_bytes) {
  return KEY_VALUE_EXPANSION_WORK_ALLOWANCE + KEY_VALUE_EXPANSION_WORK_PER_TEXT_BYTE * text_bytes;
}

class KeyValueFileClass {
 public:
  using EntryMap = std::map<uint64_t, std::pair<KW_string, KW_string>>;

  // Clears the entries, reads the stream as described above.
  bool Parse(std::istream& stream);
  bool Save(std::ostream& stream) const;

  void Add_Entry(const KW_string& key, const KW_string& value);
  void Remove_Entry(const KW_string& key);
  void Expand_Variables();

  // The value under the 64-bit key, else default_text (false).
  bool Lookup_String_By_Key64(uint64_t key, KW_string& out, const KW_string& default_text) const;
  bool Get_Value(const KW_string& key, KW_string& out, const KW_string& default_text) const;
  // An absent key leaves out as it is.
  bool Get_Value(const KW_string& key, KW_string& out) const;

  // Empties the entries and clears the file's time and name hash.
  void Reset();

  const EntryMap& Get_Entries() const { return Entries; }
  uint64_t Get_Last_Write_Time() const { return Last_Write_Time; }
  uint64_t Get_Name_Hash() const { return Name_Hash; }
  // Records the file a load read (KWFile/KeyValueFileIO.h).
  void Set_File_State(uint64_t last_write_time, uint64_t name_hash) {
    Last_Write_Time = last_write_time;
    Name_Hash = name_hash;
  }

  static uint64_t Key_Hash(const KW_string& key);
  // Whether the line Save writes for the entry reads back through Parse as the same key
  // and value (references aside).
  static bool Entry_Reads_Back(const KW_string& key, const KW_string& value);
  // The steps the latest expansion took, as counted against Key_Value_Expansion_Work_Limit.
  size_t Get_Expansion_Work() const { return Expansion_Work; }

 private:
  void Parse_Line(const char* line);

  uint64_t Last_Write_Time = 0;
  uint64_t Name_Hash = 0;
  size_t Expansion_Work = 0;
  EntryMap Entries;
};
