/*
 * Turns a list of fields into one text line and hands it to a logger. The Log overloads of
 * GameMetricClass choose the logger and end in Log_Game_Metric, which joins the fields.
 * Update_Interval_Metric decides by the clock when to call Log, and Set_Field_Value changes what
 * the next line will say.
 */
#include "KWStats/NameValueMetric.h"

#include <cstring>

#include "KWCore/StringUtils.h"

namespace KW {

namespace {

// A null field is skipped without clearing first, so it leaves no stray separator: a=1, null, b=2
// gives "a=1, b=2".
void Append_Field(KW_string& text, const MetricFieldBase* field, bool& first) {
  if (field == nullptr) return;
  KW_string field_text;
  field->To_Text(field_text);
  if (!first) text += ", ";
  text += field_text;
  first = false;
}

template <typename Field>
bool Set_If(MetricFieldBase* field, int64_t value) {
  auto* typed = dynamic_cast<Field*>(field);
  if (typed == nullptr) return false;
  typed->Value = typename Field::ValueType(value);
  return true;
}

}  // namespace

void Log_Game_Metric(KWLogger* logger, const char* name, const std::vector<MetricFieldBase*>& fields,
                     const std::vector<MetricFieldBase*>* further_fields) {
  // Returns before any field is asked for its text, so a disabled logger costs no formatting.
  if (logger == nullptr || !logger->Is_Enabled(KWLogger::LOG_LEVEL_INFO)) return;
  KW_string text;
  String_Printf(text, "%lld\t[%s]\t ", (long long)Get_Time(nullptr), name != nullptr ? name : "");
  bool first = true;
  for (const MetricFieldBase* field : fields) Append_Field(text, field, first);
  if (further_fields != nullptr)
    for (const MetricFieldBase* field : *further_fields) Append_Field(text, field, first);
  static constexpr LogLocation location{
      "void __cdecl Log_Game_Metric(class KW::KWLogger *,const char *,const class "
      "std::vector<class MetricFieldBase *,class std::allocator<class MetricFieldBase *> > "
      "&,const class std::vector<class MetricFieldBase *,class std::allocator<class "
      "MetricFieldBase *> > *)",
      "qa\\libs\\kwlib\\KWStats\\NameValueMetric", 109};
  logger->Log(KWLogger::LOG_LEVEL_INFO, text, location);
}

GameMetricClass::GameMetricClass(const char* name, KWLogger* logger, KWTimeType report_interval)
    : Name(name != nullptr ? name : ""), Report_Interval(report_interval), Logger(logger) {}

void GameMetricClass::Log() { Log(nullptr); }

void GameMetricClass::Log(KWLogger* logger) {
  Log_Game_Metric(logger != nullptr ? logger : Logger.Get(), Name.c_str(), Fields, nullptr);
}

void GameMetricClass::Log(KWLogger* logger, const std::vector<MetricFieldBase*>& further_fields) {
  Log_Game_Metric(logger != nullptr ? logger : Logger.Get(), Name.c_str(), Fields,
                  &further_fields);
}

// KW_TIME_ZERO in Last_Report_Time means not started. With an interval of 10 and calls at 100, 105
// and 111, the first stores 100, the second returns, and the third logs and stores 111, so the
// next line is due at 121, not 120.
void GameMetricClass::Update_Interval_Metric() {
  const KWTimeType now = Get_Current_Time();
  if (!(Last_Report_Time == KW_TIME_ZERO)) {
    if (!(now - Last_Report_Time >= Report_Interval)) return;
    Log();
  }
  Last_Report_Time = now;
}

bool GameMetricClass::Set_Field_Value(const char* key, int64_t value) {
  if (key == nullptr) return false;
  for (MetricFieldBase* field : Fields) {
    // The search goes on past a matching key whose field takes no integer, so a later field with
    // the same key can still be set.
    if (field == nullptr || std::strcmp(field->Get_Key(), key) != 0) continue;
    if (Set_If<MetricField<uint64_t>>(field, value) || Set_If<MetricField<int64_t>>(field, value) ||
        Set_If<MetricField<uint32_t>>(field, value))
      return true;
  }
  return false;
}

}  // namespace KW
