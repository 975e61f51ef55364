// JSON text of any bytes: parse, write, and when the root is an array or an object parse
// the written text again. The second tree must equal the first: numbers by value (an
// integral double may come back as an integer, a non-finite one as null, others within
// the parser's rounding), strings and names byte for byte. And on every input, the
// pre-scan against json-parser itself: wherever the pre-scan lets the text through, the
// parser's tree nests no deeper and the parser holds no more bytes than its bounds.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "web/VItem.h"
#include "web/VItemJSON.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same_Number(double a, const VItem& b) {
  double other;
  if (b.Get_Type() == VItem::TYPE_INT64) other = double(b.Int64_Value());
  else if (b.Get_Type() == VItem::TYPE_DOUBLE) other = b.Double_Value();
  else return false;
  if (a == other) return true;
  // The parser does not round correctly: allow a small relative error and tiny values.
  return std::fabs(a - other) <= std::fabs(a) * 1e-12 || std::fabs(a) < 1e-300;
}

void Check_Equal(const VItem& a, const VItem& b) {
  switch (a.Get_Type()) {
    case VItem::TYPE_DOUBLE:
      if (!std::isfinite(a.Double_Value())) {
        Check(b.Get_Type() == VItem::TYPE_NULL);
      } else {
        Check(Same_Number(a.Double_Value(), b));
      }
      return;
    case VItem::TYPE_INT64:
      Check(b.Get_Type() == VItem::TYPE_INT64 && b.Int64_Value() == a.Int64_Value());
      return;
    case VItem::TYPE_STRING:
      Check(b.Get_Type() == VItem::TYPE_STRING && *b.String_Ptr() == *a.String_Ptr());
      return;
    case VItem::TYPE_BOOL:
      Check(b.Get_Type() == VItem::TYPE_BOOL && b.Bool_Value() == a.Bool_Value());
      return;
    case VItem::TYPE_ARRAY: {
      Check(b.Get_Type() == VItem::TYPE_ARRAY && b.Array_Ptr()->size() == a.Array_Ptr()->size());
      for (size_t i = 0; i < a.Array_Ptr()->size(); ++i) Check_Equal((*a.Array_Ptr())[i], (*b.Array_Ptr())[i]);
      return;
    }
    case VItem::TYPE_OBJECT:
      Check(b.Get_Type() == VItem::TYPE_OBJECT && b.Object_Ptr()->size() == a.Object_Ptr()->size());
      for (const auto& [key, member] : *a.Object_Ptr()) {
        auto found = b.Object_Ptr()->find(key);
        Check(found != b.Object_Ptr()->end());
        Check_Equal(member, found->second);
      }
      return;
    default:
      Check(b.Get_Type() == a.Get_Type());
      return;
  }
}

void Check_Pre_Scan(const KW_string& text) {
  KW_string decoded;
  JSONTextMeasure bound;
  if (!JSON_Pre_Scan(text.data(), text.size(), &decoded, &bound)) return;
  const KW_string& input = decoded.empty() ? text : decoded;
  bool parsed = false;
  const JSONTextMeasure parser = Measure_JSON_Parse(input.data(), input.size(), parsed);
  Check(parser.Memory <= bound.Memory);
  Check(!parsed || parser.Depth <= bound.Depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KW_string text(reinterpret_cast<const char*>(data), size);
  Check_Pre_Scan(text);
  VItem first = VItem::Parse_JSON(text);
  const KW_string written = first.To_JSON();
  (void)first.To_JSON_Wide();
  if (first.Get_Type() != VItem::TYPE_ARRAY && first.Get_Type() != VItem::TYPE_OBJECT) return 0;
  VItem second = VItem::Parse_JSON(written);
  Check_Equal(first, second);
  return 0;
}
