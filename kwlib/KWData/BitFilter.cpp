#include "KWData/BitFilter.h"

#include <bit>
#include <cstdio>
#include <functional>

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

// The factors of a text, term by term: visit (term index, negated, name text) until it
// answers false. The terms and factors are cut from private copies.
template <typename Visit>
void For_Each_Factor(const KW_string& text, Visit&& visit, const std::function<void()>& end_term) {
  KW_string terms = text;
  int32_t term_position = 0;
  while (char* term = String_Next_Token(term_position, terms.data(), TERM_DELIMITERS)) {
    KW_string factors = term;
    int32_t factor_position = 0;
    bool go_on = true;
    while (char* factor = String_Next_Token(factor_position, factors.data(), FACTOR_DELIMITERS)) {
      KW_string trimmed;
      String_Trim(trimmed, factor);
      if (trimmed.empty()) continue;
      const bool negated = trimmed[0] == '!' || trimmed[0] == '~';
      if (!visit(negated, negated ? trimmed.substr(1) : trimmed)) {
        go_on = false;
        break;
      }
    }
    end_term();
    if (!go_on) return;
  }
}

}  // namespace

KW_string Compose_Filter_Report(const KW_string& filter, const KW_string& name, bool wide) {
  char buffer[FILTER_REPORT_SIZE];
  std::snprintf(buffer, sizeof buffer, wide ? FILTER_REPORT_WIDE_FORMAT : FILTER_REPORT_FORMAT,
                filter.c_str(), name.c_str());
  return buffer;
}

bool BitFilterClass::Parse(const KW_string& text, const KW_string& enum_name, bool quiet) {
  Entries.clear();
  const EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  Entry entry;
  bool ok = true;
  For_Each_Factor(
      text,
      [&](bool negated, const KW_string& name) {
        uint32_t value = 0;
        if (!registry->String_To_UInt(enum_name, name, value)) {
          ok = false;
          if (!quiet) Log_Filter_Report(text, name, false);
          return false;
        }
        if (std::popcount(value) == 1) {
          entry.Mask |= value;
          if (negated)
            entry.Value &= ~value;
          else
            entry.Value |= value;
        } else {
          for (uint32_t bits = value; bits != 0; bits &= bits - 1) {
            const uint32_t bit = bits & (0u - bits);
            Entries.push_back({bit, bit});
          }
        }
        return true;
      },
      [&] {
        if (entry.Mask != 0) Entries.push_back(entry);
        entry = {};
      });
  return ok;
}

bool WideBitFilterClass::Parse(const KW_string& text, const KW_string& enum_name, bool quiet) {
  Entries.clear();
  const EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  Entry entry;
  bool ok = true;
  For_Each_Factor(
      text,
      [&](bool negated, const KW_string& name) {
        uint32_t number = 0;
        if (!registry->String_To_UInt(enum_name, name, number)) {
          ok = false;
          if (!quiet) Log_Filter_Report(text, name, false);
          return false;
        }
        if (number >= 64) {
          if (quiet) return true;
          ok = false;
          Log_Filter_Report(text, name, true);
          return false;
        }
        const uint64_t bit = uint64_t(1) << number;
        entry.Mask |= bit;
        if (negated)
          entry.Value &= ~bit;
        else
          entry.Value |= bit;
        return true;
      },
      [&] {
        if (entry.Mask != 0) Entries.push_back(entry);
        entry = {};
      });
  return ok;
}
