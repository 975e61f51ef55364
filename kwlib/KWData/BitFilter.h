// Bit-field filters: expressions over an enum's value names, parsed into lists of
// {Value, Mask} entries that are alternatives of each other. In an entry, of the bits
// in Mask those in Value must be set and the others clear.
//
// Grammar: terms separated by '|', ',' or LF; a term is factors joined by '+'; a
// factor is a value name, negated by a leading '!' or '~'. BitFilterClass's values are
// bit masks (a name worth several bits adds one {b, b} entry per bit, negation and the
// other factors not applying); WideBitFilterClass's values are bit numbers 0..63.
//
// A failed parse answers false and keeps the entries appended before it (the failing
// term's own entry included when it has bits). Unless quiet, it logs a report at WARN
// through the calling thread's logger set (at most FILTER_REPORT_SIZE - 1 characters).
//
// Thread safety: a filter belongs to its caller; parses only read the enum registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Types.h"

inline constexpr size_t FILTER_REPORT_SIZE = 256;
inline constexpr char FILTER_REPORT_FORMAT[] =
    "Error: Filter \"%s\" is not a valid filter (\"%s\" is not a valid category).";
inline constexpr char FILTER_REPORT_WIDE_FORMAT[] =
    "Error: Filter \"%s\" is not a valid filter (\"%s\" is not a valid category) because the "
    "internal 64 bit filter size was exceeded  See a programmer.";

// Composes a failure report into FILTER_REPORT_SIZE bytes (cut when longer).
KW_string Compose_Filter_Report(const KW_string& filter, const KW_string& name, bool wide);

class BitFilterClass {
 public:
  struct Entry {
    uint32_t Value = 0;
    uint32_t Mask = 0;
    bool operator==(const Entry&) const = default;
  };
  bool Parse(const KW_string& text, const KW_string& enum_name, bool quiet);
  std::vector<Entry> Entries;
};

class WideBitFilterClass {
 public:
  struct Entry {
    uint64_t Value = 0;
    uint64_t Mask = 0;
    bool operator==(const Entry&) const = default;
  };
  bool Parse(const KW_string& text, const KW_string& enum_name, bool quiet);
  std::vector<Entry> Entries;
};
