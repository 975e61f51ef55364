/*
 * Turns a field into its key=value text: To_Text renders the value into a local string, by
 * overload for narrow, wide and other types, and then replaces out with the key, '=' and that
 * string.
 */
#include "KWStats/MetricFields.h"

#include "KWCore/NumberFormat.h"
#include "KWCore/StringConvert.h"

namespace {

// The original converted through a 256-byte buffer.
constexpr size_t WIDE_VALUE_BUFFER = 256;

void Value_Text(KW_string& out, const KW_string& value) { out = value; }

void Value_Text(KW_string& out, const KW_wstring& value) {
  char buffer[WIDE_VALUE_BUFFER];
  const size_t length = Wide_To_UTF8_Prefix(buffer, sizeof buffer, value.c_str());
  out.assign(buffer, length);
}

template <typename T>
void Value_Text(KW_string& out, const T& value) {
  Metric_Value_To_String(out, value);
}

}  // namespace

template <typename T>
void MetricField<T>::To_Text(KW_string& out) const {
  KW_string value;
  Value_Text(value, Value);
  out = Get_Key();
  out += '=';
  out += value;
}

void MetricTimeField::To_Text(KW_string& out) const {
  KW_string value;
  Metric_Value_To_String(value, Value.Get_UInt64());
  out = Get_Key();
  out += '=';
  out += value;
}

// The member bodies live in this file, so a new value type needs a line here and the matching
// extern line in the header.
template class MetricField<uint64_t>;
template class MetricField<int64_t>;
template class MetricField<uint32_t>;
template class MetricField<float>;
template class MetricField<std::pair<float, float>>;
template class MetricField<KW_string>;
template class MetricField<KW_wstring>;
