#include "KWData/BitFilter.h"

#include <bit>
#include <cstdio>

#include "KWCore/EnumConverter.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"

namespace {

constexpr char TERM_DELIMITERS[] = "|,\n";
constexpr char FACTOR_DELIMITERS[] = "+";
constexpr char FACTOR_TRIM[] = "\t\n\r ";

void Log_Filter_Report(const KW_string& filter, const KW_string& name, bool wide) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "%s", Compose_Filter_Report(filter, name, wide).c_str());
}

// Adds a one-bit value to the term's entry: Mask always, Value unless negated.
template <typename Entry, typename Bits>
void Accumulate(Entry& entry, Bits bit, bool negated) {
  entry.Mask |= bit;
  if (negated)
    entry.Value &= ~bit;
  else
    entry.Value |= bit;
}

// The parse common to both forms. Terms are cut at '|', ',' and LF, factors at '+',
// from private copies. add (entries, entry, negated, name, value) takes one converted
// factor and answers 1 to go on, 0 to skip the factor, -1 to fail (already reported).
// A failure still appends the current term's entry when it has bits, then stops.
template <typename Entry, typename Add>
bool Parse_Filter(std::vector<Entry>& entries, const KW_string& text, const KW_string& enum_name,
                  bool quiet, Add&& add) {
  entries.clear();
  const EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  KW_string terms = text;
  int32_t term_position = 0;
  while (char* term = String_Next_Token(term_position, terms.data(), TERM_DELIMITERS)) {
    Entry entry;
    KW_string factors = term;
    int32_t factor_position = 0;
    bool ok = true;
    while (char* factor = String_Next_Token(factor_position, factors.data(), FACTOR_DELIMITERS)) {
      KW_string trimmed;
      String_Trim(trimmed, factor);
      if (trimmed.empty()) continue;
      const bool negated = trimmed[0] == '!' || trimmed[0] == '~';
      const KW_string name = negated ? trimmed.substr(1) : trimmed;
      uint32_t value = 0;
      if (!registry->String_To_UInt(enum_name, name, value)) {
        if (!quiet) Log_Filter_Report(text, name, false);
        ok = false;
      } else {
        ok = add(entries, entry, negated, name, value) >= 0;
      }
      if (!ok) break;
    }
    if (entry.Mask != 0) entries.push_back(entry);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

KW_string Compose_Filter_Report(const KW_string& filter, const KW_string& name, bool wide) {
  char buffer[FILTER_REPORT_SIZE];
  std::snprintf(buffer, sizeof buffer, wide ? FILTER_REPORT_WIDE_FORMAT : FILTER_REPORT_FORMAT,
                filter.c_str(), name.c_str());
  return buffer;
}

bool BitFilterClass::Parse(const KW_string& text, const KW_string& enum_name, bool quiet) {
  return Parse_Filter(Entries, text, enum_name, quiet,
                      [](std::vector<Entry>& entries, Entry& entry, bool negated, const KW_string&,
                         uint32_t value) {
                        if (std::popcount(value) == 1) {
                          Accumulate(entry, value, negated);
                        } else {
                          // A group: one entry per bit; negation and the term do not apply.
                          for (uint32_t bits = value; bits != 0; bits &= bits - 1) {
                            const uint32_t bit = bits & (0u - bits);
                            entries.push_back({bit, bit});
                          }
                        }
                        return 1;
                      });
}

bool WideBitFilterClass::Parse(const KW_string& text, const KW_string& enum_name, bool quiet) {
  return Parse_Filter(Entries, text, enum_name, quiet,
                      [&text, quiet](std::vector<Entry>&, Entry& entry, bool negated,
                                     const KW_string& name, uint32_t number) {
                        if (number >= 64) {
                          if (quiet) return 0;
                          Log_Filter_Report(text, name, true);
                          return -1;
                        }
                        Accumulate(entry, uint64_t(1) << number, negated);
                        return 1;
                      });
}
