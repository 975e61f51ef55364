// Game metrics: a named list of statistic fields written as one log line,
//   <seconds since 1970> "\t[" name "]\t " field ", " field ...
// where each field writes itself as key=value (KWStats/MetricFields.h).
//
// GameMetricClass keeps a metric's fields, name, logger and report interval;
// Update_Interval_Metric logs it at most once per interval of the library clock (its
// first call only starts the clock).
//
// Ownership: fields are borrowed; they must outlive the metric's use of them.
// Thread safety: Log_Game_Metric may run on any thread; a GameMetricClass belongs to
// one thread at a time.
#pragma once

#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/RefCount.h"
#include "KWDebug/Logger.h"
#include "KWStats/MetricFields.h"

namespace KW {

// Logs at INFO when the logger exists and is enabled. With an empty first list the
// first further field leads the line.
void Log_Game_Metric(KWLogger* logger, const char* name, const std::vector<MetricFieldBase*>& fields,
                     const std::vector<MetricFieldBase*>* further_fields);

class GameMetricClass {
 public:
  GameMetricClass(const char* name, KWLogger* logger, KWTimeType report_interval = KW_TIME_ZERO);

  void Add_Field(MetricFieldBase* field) { Fields.push_back(field); }
  const std::vector<MetricFieldBase*>& Get_Fields() const { return Fields; }

  void Log();
  // With the given logger (its own when null).
  void Log(KWLogger* logger);
  void Log(KWLogger* logger, const std::vector<MetricFieldBase*>& further_fields);

  // Logs when a full interval has passed since the last report; the first call only
  // stores the time.
  void Update_Interval_Metric();

  // Sets an integer field (unsigned or signed 64-bit, unsigned 32-bit) by key; false
  // when no such field holds an integer.
  bool Set_Field_Value(const char* key, int64_t value);

  void Set_Report_Interval(KWTimeType interval) { Report_Interval = interval; }
  KWTimeType Get_Last_Report_Time() const { return Last_Report_Time; }

 private:
  std::vector<MetricFieldBase*> Fields;
  KW_string Name;
  KWTimeType Last_Report_Time;
  KWTimeType Report_Interval;
  RefCountPtr<KWLogger> Logger;
};

}  // namespace KW
