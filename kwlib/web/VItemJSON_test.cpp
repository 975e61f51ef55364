#include "web/VItemJSON.h"

#include <json-parser/json.h>
#include <json/json.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#if !defined(KW_SYSTEM_ALLOCATOR)
#include "testing/PeakMemory.h"
#endif

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>

#include "KWCore/StringConvert.h"
#include "web/VItem.h"

namespace {

// Writes narrow and wide; the wide text must be the same characters.
void Expect_Written(const VItem& value, const KW_string& expected) {
  EXPECT_EQ(value.To_JSON(), expected);
  KW_wstring wide;
  UTF8_To_Wide(wide, expected);
  EXPECT_EQ(value.To_JSON_Wide(), wide);
}

TEST(VItemJSONTest, WriterCases) {
  {
    VItem a;
    a.Push_Int64(1);
    a.Push_String("a");
    a[2u];  // none
    VItem null_value;
    null_value.Set_Null();
    a.Push_Back(null_value);
    SCOPED_TRACE("array with none element");
    Expect_Written(a, "[1,\"a\",null]");
  }
  {
    VItem o;
    o.Add_String("k", "x\"y");
    SCOPED_TRACE("quote escaped inside member");
    Expect_Written(o, "{\"k\":\"x\\\"y\"}");
  }
  {
    VItem s("/");
    SCOPED_TRACE("lone string: solidus escaped, no quotes");
    Expect_Written(s, "\\/");
  }
  {
    VItem s("caf\xC3\xA9 \xE2\x82\xAC");
    SCOPED_TRACE("non-ASCII passes through");
    Expect_Written(s, "caf\xC3\xA9 \xE2\x82\xAC");
  }
  {
    VItem s(KW_string("\b\t\n\f\r\\\x01\x1F\x7F", 9).c_str());
    SCOPED_TRACE("escapes and other control characters");
    Expect_Written(s, "\\b\\t\\n\\f\\r\\\\\\u0001\\u001F\x7F");
  }
  {
    VItem empty_array;
    empty_array.Set_Array(VItemArray());
    VItem empty_object;
    empty_object.Set_Object(VItemMap());
    VItem all_none;
    all_none["a"];
    all_none["b"];
    SCOPED_TRACE("empty containers");
    Expect_Written(empty_array, "[]");
    Expect_Written(empty_object, "{}");
    Expect_Written(all_none, "{}");
  }
  {
    VItem w(u"\u00e9\"");
    VItem o;
    o.Add_WString("w", u"\u00e9");
    SCOPED_TRACE("wide strings");
    Expect_Written(w, "\xC3\xA9\\\"");
    Expect_Written(o, "{\"w\":\"\xC3\xA9\"}");
  }
  {
    VItem v;
    SCOPED_TRACE("none writes nothing");
    Expect_Written(v, "");
  }
}

TEST(VItemJSONTest, DoublesShortestExactFromSixDigits) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {500.0, "500"},
      {0.1, "0.1"},
      {100000.0, "100000"},
      {1234567.0, "1234567"},
      {1234567.89, "1234567.89"},
      {1e-5, "1e-05"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Expect_Written(VItem(c.value), c.text);
  }
  VItem parsed = VItem::Parse_JSON("[" + VItem(500.0).To_JSON() + "," + VItem(1234567.0).To_JSON() + "]");
  int64_t n = 0;
  EXPECT_TRUE(parsed.Get_Int64_At(0, n));
  EXPECT_EQ(n, 500);
  EXPECT_TRUE(parsed.Get_Int64_At(1, n));
  EXPECT_EQ(n, 1234567);
  for (double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 1e-300, 0.1 + 0.2}) {
    double back = 0;
    EXPECT_TRUE(VItem::Parse_JSON("[" + VItem(d).To_JSON() + "]").Get_Double_At(0, back));
    EXPECT_NEAR(back, d, std::fabs(d) * 1e-15);
  }
}

TEST(VItemJSONTest, ParseCases) {
  struct Case {
    const char* text;
    uint32_t type;
  } cases[] = {
      {"null", VItem::TYPE_NULL},
      {"true", VItem::TYPE_BOOL},
      {"-42", VItem::TYPE_INT64},
      {"1.5", VItem::TYPE_DOUBLE},
      {"1e3", VItem::TYPE_DOUBLE},
      {"\"s\"", VItem::TYPE_STRING},
      {"[1,]", VItem::TYPE_NONE},
      {"{\"a\":1,}", VItem::TYPE_NONE},
      {"[1, ]", VItem::TYPE_NONE},
      {"[1] // c", VItem::TYPE_NONE},
      {"/* c */ [1]", VItem::TYPE_NONE},
      {"", VItem::TYPE_NONE},
      {"[1", VItem::TYPE_NONE},
      {"{\"a\":", VItem::TYPE_NONE},
      {"[\",]\"]", VItem::TYPE_ARRAY},
      {"[\"\\\",]\"]", VItem::TYPE_ARRAY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VItem::Parse_JSON(c.text).Get_Type(), c.type);
  }
  EXPECT_TRUE(VItem::Parse_JSON(nullptr).Is_None());
  VItem dup = VItem::Parse_JSON("{\"a\":1,\"a\":2}");
  int64_t n = 0;
  EXPECT_TRUE(dup.Get_Int64("a", n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(dup.Object_Ptr()->size(), 1u);
  // An escaped zero ends the name and the string.
  VItem zero = VItem::Parse_JSON("{\"ab\\u0000cd\":\"x\\u0000y\"}");
  KW_string s;
  EXPECT_TRUE(zero.Get_String("ab", s));
  EXPECT_EQ(s, "x");
  // Parsed values carry no parent link.
  VItem nested = VItem::Parse_JSON("[[1],{\"k\":[2]}]");
  ASSERT_EQ(nested.Get_Type(), VItem::TYPE_ARRAY);
  EXPECT_EQ((*nested.Array_Ptr())[0].Get_Parent(), nullptr);
  EXPECT_EQ(nested.Find_Recursive("k")->Get_Parent(), nullptr);
}


uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

enum class Kind { INTEGER, REAL };
struct NumeralCase {
  KW_string Text;
  Kind Type;
  int64_t Integer;
  double Real;  // as python3's float() reads the text, as a hexadecimal literal
};

// The reader's value of one numeral, in an array, as an object's member and as the whole
// text: the same type and bits each time.
void Expect_Numeral(const NumeralCase& c) {
  SCOPED_TRACE(c.Text.substr(0, 40));
  const VItem in_array = VItem::Parse_JSON("[" + c.Text + "]");
  const VItem in_object = VItem::Parse_JSON("{\"n\": " + c.Text + " ,\"s\":\"1e400\"}");
  const VItem alone = VItem::Parse_JSON(c.Text);
  ASSERT_EQ(in_array.Get_Type(), VItem::TYPE_ARRAY);
  ASSERT_EQ(in_object.Get_Type(), VItem::TYPE_OBJECT);
  for (const VItem* value : {&(*in_array.Array_Ptr())[0], &in_object.Find("n"), &alone}) {
    if (c.Type == Kind::INTEGER) {
      ASSERT_EQ(value->Get_Type(), VItem::TYPE_INT64);
      EXPECT_EQ(value->Int64_Value(), c.Integer);
    } else {
      ASSERT_EQ(value->Get_Type(), VItem::TYPE_DOUBLE);
      EXPECT_EQ(Bits(value->Double_Value()), Bits(c.Real)) << value->Double_Value() << " != " << c.Real;
    }
  }
  int64_t integer = 0;
  double real = 0;
  const JSONNumeralRead read = Read_JSON_Numeral(c.Text.data(), c.Text.size(), integer, real);
  EXPECT_EQ(read, c.Type == Kind::INTEGER ? JSONNumeralRead::INTEGER : JSONNumeralRead::REAL);
}

// Each numeral reads as python3's json.loads reads it (its float() for every numeral
// with a fraction or an exponent, or past int64): the nearest double, bit for bit;
// integers within int64 stay integers, INT64_MIN included.
TEST(VItemJSONTest, NumeralsReadAsTheirNearestDouble) {
  const NumeralCase cases[] = {
      {"0e400", Kind::REAL, 0, 0x0.0p+0},  // 0.0
      {"-0e999", Kind::REAL, 0, -0x0.0p+0},  // -0.0
      {"0.001e310", Kind::REAL, 0, 0x1.c7b1f3cac7433p+1019},  // 1e+307
      {"0.1e309", Kind::REAL, 0, 0x1.1ccf385ebc8a0p+1023},  // 1e+308
      {"1" + KW_string(400, '0') + "e-400", Kind::REAL, 0, 0x1.0000000000000p+0},  // 1.0
      {"0." + KW_string(330, '0') + "5e330", Kind::REAL, 0, 0x1.0000000000000p-1},  // 0.5
      {"5e-324", Kind::REAL, 0, 0x0.0000000000001p-1022},  // 5e-324
      {"100e-310", Kind::REAL, 0, 0x0.730d67819e8d2p-1022},  // 1e-308
      {"17e-1", Kind::REAL, 0, 0x1.b333333333333p+0},  // 1.7
      {"3.0e-5", Kind::REAL, 0, 0x1.f75104d551d69p-16},  // 3e-05
      {"1e23", Kind::REAL, 0, 0x1.52d02c7e14af6p+76},  // 1e+23
      {"12345678901234567890.5", Kind::REAL, 0, 0x1.56a95319d63e1p+63},  // 1.2345678901234567e+19
      {"9223372036854775808.0", Kind::REAL, 0, 0x1.0000000000000p+63},  // 9.223372036854776e+18
      {"-9223372036854775808", Kind::INTEGER, std::numeric_limits<int64_t>::min(), 0},
      {"9223372036854775807", Kind::INTEGER, INT64_C(9223372036854775807), 0},
      {"-9223372036854775807", Kind::INTEGER, INT64_C(-9223372036854775807), 0},
      {"9223372036854775808", Kind::REAL, 0, 0x1.0000000000000p+63},  // 9.223372036854776e+18
      {"-9223372036854775809", Kind::REAL, 0, -0x1.0000000000000p+63},  // -9.223372036854776e+18
      {"12345678901234567891", Kind::REAL, 0, 0x1.56a95319d63e1p+63},  // 1.2345678901234567e+19
      {"2147483647", Kind::INTEGER, INT64_C(2147483647), 0},
      {"-2147483648", Kind::INTEGER, INT64_C(-2147483648), 0},
      {"2147483648", Kind::INTEGER, INT64_C(2147483648), 0},
      {"4294967296", Kind::INTEGER, INT64_C(4294967296), 0},
      {"2e-324", Kind::REAL, 0, 0x0.0p+0},  // 0.0
      {"3e-324", Kind::REAL, 0, 0x0.0000000000001p-1022},  // 5e-324
      {"2.4703282292062328e-324", Kind::REAL, 0, 0x0.0000000000001p-1022},  // 5e-324
      {"2.4703282292062327e-324", Kind::REAL, 0, 0x0.0p+0},  // 0.0
      {"1.7976931348623157e308", Kind::REAL, 0, 0x1.fffffffffffffp+1023},  // 1.7976931348623157e+308
      {"1.7976931348623158e308", Kind::REAL, 0, 0x1.fffffffffffffp+1023},  // 1.7976931348623157e+308
      {"2.2250738585072011e-308", Kind::REAL, 0, 0x0.fffffffffffffp-1022},  // 2.225073858507201e-308
      {"2.2250738585072014e-308", Kind::REAL, 0, 0x1.0000000000000p-1022},  // 2.2250738585072014e-308
      {"4.9406564584124654e-324", Kind::REAL, 0, 0x0.0000000000001p-1022},  // 5e-324
      {"-0", Kind::INTEGER, INT64_C(0), 0},
      {"-0.0", Kind::REAL, 0, -0x0.0p+0},  // -0.0
      {"0", Kind::INTEGER, INT64_C(0), 0},
      {"9007199254740993", Kind::INTEGER, INT64_C(9007199254740993), 0},
      {"9007199254740993.0", Kind::REAL, 0, 0x1.0000000000000p+53},  // 9007199254740992.0
      {"9007199254740991.0", Kind::REAL, 0, 0x1.fffffffffffffp+52},  // 9007199254740991.0
      {"0.1", Kind::REAL, 0, 0x1.999999999999ap-4},  // 0.1
      {"1e-400", Kind::REAL, 0, 0x0.0p+0},  // 0.0
      {"-1e-400", Kind::REAL, 0, -0x0.0p+0},  // -0.0
      {"1E+2", Kind::REAL, 0, 0x1.9000000000000p+6},  // 100.0
      {"1e-0", Kind::REAL, 0, 0x1.0000000000000p+0},  // 1.0
      {"0.30000000000000004", Kind::REAL, 0, 0x1.3333333333334p-2},  // 0.30000000000000004
      {"8.98846567431158e307", Kind::REAL, 0, 0x1.0000000000000p+1023},  // 8.98846567431158e+307
      {"2.225073858507201136057409796709131975934819546351645648e-308", Kind::REAL, 0, 0x0.fffffffffffffp-1022},  // 2.225073858507201e-308
      {"0.5e-323", Kind::REAL, 0, 0x0.0000000000001p-1022},  // 5e-324
      {"123456789012345678901234567890e-30", Kind::REAL, 0, 0x1.f9add3746f65fp-4},  // 0.12345678901234568
  };
  for (const NumeralCase& c : cases) Expect_Numeral(c);
  // The parser reads numerals of up to 18 integer digits in place: such a text is not
  // copied. A longer integer part, which it may refuse, becomes a zero it reads.
  KW_string decoded;
  const KW_string plain = "[1.5,-2,1e5,-922337203685477580.5,{\"a\":0}]";
  ASSERT_TRUE(JSON_Pre_Scan(plain.data(), plain.size(), &decoded));
  EXPECT_TRUE(decoded.empty());
  const KW_string long_integer = "[\"12345678901234567890.5\",-12345678901234567890.5e1]";
  ASSERT_TRUE(JSON_Pre_Scan(long_integer.data(), long_integer.size(), &decoded));
  EXPECT_EQ(decoded, "[\"12345678901234567890.5\",0" + KW_string(strlen("-12345678901234567890.5e1") - 1, ' ') + "]");
  // An integer written by the writer reads back as that integer, INT64_MIN included.
  VItem edges;
  for (int64_t n : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t(0), int64_t(-1)})
    edges.Push_Int64(n);
  const VItem back = VItem::Parse_JSON(edges.To_JSON());
  int64_t n = 0;
  ASSERT_TRUE(back.Get_Int64_At(0, n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(back.Get_Int64_At(1, n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::max());
}

// A numeral whose magnitude rounds past the largest double refuses its text, and so does
// a numeral against JSON's grammar (python3 refuses each of those; it reads the first
// kind as infinity, and "NaN" and "Infinity" as such, which JSON has no numerals for).
TEST(VItemJSONTest, NumeralsPastTheLargestDoubleOrWithoutDigitsRefuseTheText) {
  const KW_string too_large[] = {"1e400", "-1e400", "1.7976931348623159e308", "-1.7976931348623159e308",
                                 "179769313486231581e292", KW_string(310, '9'), "-" + KW_string(400, '9') + ".5",
                                 "1e999999", "0.000001e315"};
  for (const KW_string& text : too_large) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_TRUE(VItem::Parse_JSON("[" + text + "]").Is_None());
    EXPECT_TRUE(VItem::Parse_JSON("{\"ok\":1,\"n\":[" + text + "]}").Is_None());
    EXPECT_TRUE(VItem::Parse_JSON(text).Is_None());
    int64_t integer = 0;
    double real = 0;
    EXPECT_EQ(Read_JSON_Numeral(text.data(), text.size(), integer, real), JSONNumeralRead::TOO_LARGE);
  }
  const char* const invalid[] = {"-", "-e5", ".5", "-.5", "1.", "1.e5", "1e", "1e+", "1E-", "+1", "01", "-01",
                                 "00", "1.5.5", "1e5e5", "1e5.5", "--1", "1-2", "1+2", "0x10", "-Infinity", "NaN",
                                 "Infinity", "1 2", "- 1"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(VItem::Parse_JSON("[" + KW_string(text) + "]").Is_None());
    EXPECT_TRUE(VItem::Parse_JSON(text).Is_None());
    int64_t integer = 0;
    double real = 0;
    EXPECT_EQ(Read_JSON_Numeral(text, strlen(text), integer, real), JSONNumeralRead::INVALID);
  }
  // The cut numerals the parser read as zero.
  for (const char* text : {"[-]", "{\"a\":-}", "[-,1]", "-e5", "[1,-]", "{\"a\":[-e5]}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(VItem::Parse_JSON(text).Is_None());
    EXPECT_FALSE(JSON_Pre_Scan(text, strlen(text)));
  }
  // Numeral-like text inside strings is text.
  KW_string value;
  EXPECT_TRUE(VItem::Parse_JSON("[\"-\",\"1e400\",\"-e5\"]").Get_String_At(1, value));
  EXPECT_EQ(value, "1e400");
}

// Strings as python3's json.loads reads the same bytes: a raw control character, an
// unknown escape, a cut "\u" and bytes that are not UTF-8 refuse the text, in values and
// in names; python3 passes an encoded surrogate (it decodes with surrogatepass), which
// is refused here as an unpaired surrogate escape is. An escaped zero ends the string
// or name here (python3 keeps the rest).
TEST(VItemJSONTest, StringsReadAsStrictJSON) {
  const struct {
    const char* Content;  // between the quotes
    const char* Read;     // null: refused
  } cases[] = {
      {"\t", nullptr},
      {"\x01", nullptr},
      {"a\x1f" "b", nullptr},
      {"\n", nullptr},
      {"\\x", nullptr},
      {"\\a", nullptr},
      {"\\U0041", nullptr},
      {"\\u12", nullptr},
      {"\\u12G4", nullptr},
      {"\xff\xfe", nullptr},
      {"\xc0\xaf", nullptr},
      {"\xe0\x80\xaf", nullptr},
      {"\xf0\x80\x80\xaf", nullptr},
      {"\xf4\x90\x80\x80", nullptr},
      {"\xf8\x88\x80\x80\x80", nullptr},
      {"\x80", nullptr},
      {"\xc3", nullptr},
      {"\xe2\x82", nullptr},
      {"\xe2\x82z", nullptr},
      {"\xed\xa0\x80", nullptr},
      {"\x7f", "\x7f"},
      {"\xc2\x80", "\xc2\x80"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"\\u0041\\u00e9", "A\xc3\xa9"},
      {"a\\u0000b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Content);
    const KW_string content = c.Content;
    for (const KW_string& text : {"[\"" + content + "\"]", "{\"" + content + "\":1}", "\"" + content + "\""}) {
      const VItem value = VItem::Parse_JSON(text);
      EXPECT_EQ(value.Is_None(), c.Read == nullptr) << text;
      EXPECT_EQ(JSON_Pre_Scan(text.data(), text.size()), c.Read != nullptr) << text;
    }
    if (c.Read != nullptr) {
      KW_string read;
      EXPECT_TRUE(VItem::Parse_JSON("[\"" + content + "\"]").Get_String_At(0, read));
      EXPECT_EQ(read, c.Read);
      int64_t member = 0;
      EXPECT_TRUE(VItem::Parse_JSON("{\"" + content + "\":1}").Get_Int64(c.Read, member));
    }
  }
}

// To_JSON then Parse_JSON gives every finite double back bit for bit: uniform bits,
// subnormals, the extremes and the integers around 2^53. An integral double may come
// back as the integer of the same value (500.0 is written 500); -0.0 is written "-0",
// which reads as the integer 0.
TEST(VItemJSONTest, DoublesRoundTripBitEqual) {
  std::mt19937_64 random(83);
  std::vector<double> values = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                std::nextafter(std::numeric_limits<double>::max(), 0.0), 9007199254740991.0,
                                9007199254740992.0, 9007199254740994.0, 9223372036854775808.0, 18446744073709551616.0,
                                1e23, 0.1, 0.3, 1.0 / 3, 5e-324, 1e-308, 2.2250738585072009e-308, 123456.0, 1234567.0};
  for (int i = 0; i < 100000; ++i) values.push_back(std::bit_cast<double>(random()));
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<double>(random() & ((uint64_t(1) << 52) - 1)));
  for (int i = 0; i < 20000; ++i) values.push_back(std::ldexp(std::bit_cast<double>((random() & ((uint64_t(1) << 52) - 1)) | 0x3FF0000000000000), int(random() % 2098) - 1074));
  for (int i = 0; i < 20000; ++i) values.push_back(double(int64_t(random() % (uint64_t(1) << 54)) - (int64_t(1) << 53)));
  VItem all;
  size_t checked = 0;
  for (double value : values) {
    if (!std::isfinite(value)) continue;
    const double sign_free = value == 0 ? 0.0 : value;
    all.Push_Double(sign_free);
    ++checked;
  }
  // Ten rounds: nothing moves.
  VItem back = all;
  for (int round = 0; round < 10; ++round) back = VItem::Parse_JSON(back.To_JSON());
  ASSERT_EQ(back.Get_Type(), VItem::TYPE_ARRAY);
  ASSERT_EQ(back.Array_Ptr()->size(), checked);
  size_t changed = 0;
  for (size_t i = 0; i < checked; ++i) {
    const double sent = (*all.Array_Ptr())[i].Double_Value();
    const VItem& read = (*back.Array_Ptr())[i];
    const double got = read.Get_Type() == VItem::TYPE_INT64 ? double(read.Int64_Value()) : read.Double_Value();
    if (read.Get_Type() == VItem::TYPE_INT64) {
      EXPECT_EQ(double(int64_t(sent)), sent);
    }
    if (Bits(got) != Bits(sent)) {
      if (++changed < 5) ADD_FAILURE() << std::hexfloat << sent << " came back " << got;
    }
  }
  EXPECT_EQ(changed, 0u);
  int64_t zero = 1;
  EXPECT_TRUE(VItem::Parse_JSON("[" + VItem(-0.0).To_JSON() + "]").Get_Int64_At(0, zero));
  EXPECT_EQ(zero, 0);
}

struct ParserTree {
  explicit ParserTree(const char* text) {
    json_settings settings{};
    char error[128];
    value = json_parse_ex(&settings, text, strlen(text), error);
  }
  ~ParserTree() {
    if (value) json_value_free(value);
  }
  json_value* value = nullptr;
};

TEST(VItemJSONTest, FromParserValue) {
  ParserTree null_tree("null");
  ASSERT_NE(null_tree.value, nullptr);
  VItem a;
  EXPECT_FALSE(a.Push_From_JSON_Value(null_tree.value));
  EXPECT_TRUE(a.Is_None());
  VItem set;
  set.Set_From_JSON_Value(null_tree.value);
  EXPECT_EQ(set.Get_Type(), VItem::TYPE_NULL);

  ParserTree tree("{\"o\":{\"x\":1,\"n\":null},\"l\":[true,null,\"s\"],\"d\":2.5}");
  ASSERT_NE(tree.value, nullptr);
  VItem built;
  for (unsigned i = 0; i < tree.value->u.object.length; ++i)
    EXPECT_TRUE(built.Add_Member_From_JSON_Value(tree.value->u.object.values[i].name, tree.value->u.object.values[i].value));
  // Nulls dropped; stored members carry parent links.
  EXPECT_EQ(built.To_JSON().size(), VItem::Parse_JSON("{\"o\":{\"x\":1},\"l\":[true,\"s\"],\"d\":2.5}").To_JSON().size());
  EXPECT_EQ(built.Find("o").Object_Ptr()->size(), 1u);
  EXPECT_EQ(built.Find("l").Array_Ptr()->size(), 2u);
  EXPECT_EQ(built.Find("d").Get_Parent(), &built);
  VItem direct(tree.value);
  EXPECT_EQ(direct.Find("o").Object_Ptr()->size(), 2u);
  EXPECT_EQ(direct.Find("d").Get_Parent(), nullptr);
}

TEST(VItemJSONTest, HostileTexts) {
  const KW_string deep_ok = KW_string(MAX_JSON_DEPTH, '[') + KW_string(MAX_JSON_DEPTH, ']');
  EXPECT_EQ(VItem::Parse_JSON(deep_ok).Get_Type(), VItem::TYPE_ARRAY);
  const KW_string too_deep = KW_string(MAX_JSON_DEPTH + 1, '[') + KW_string(MAX_JSON_DEPTH + 1, ']');
  EXPECT_TRUE(VItem::Parse_JSON(too_deep).Is_None());
  EXPECT_TRUE(VItem::Parse_JSON(KW_string(1000000, '[') + KW_string(1000000, ']')).Is_None());
  EXPECT_TRUE(VItem::Parse_JSON(KW_string(1000000, '{')).Is_None());

  // Huge numerals: no crash; each is refused or gives a value written as valid JSON. A
  // magnitude past the largest double refuses the text; a long fraction reads as its
  // nearest double, a long run of leading zeros too.
  struct Numeral {
    KW_string text;
    const char* written;  // null: refused
  } numerals[] = {
      {"[" + KW_string(1000000, '9') + "]", nullptr},
      {"[0." + KW_string(1000000, '1') + "]", "[0.1111111111111111]"},
      {"[0." + KW_string(1000000, '0') + "1e1000001]", "[1]"},
      {"[1e999999]", nullptr},
      {"[1e99999999999999999999999999]", nullptr},
      {"[1e-99999999999999999999999999]", "[0]"},
      {"[-" + KW_string(400, '9') + ".5]", nullptr},
  };
  for (const Numeral& numeral : numerals) {
    SCOPED_TRACE(numeral.text.substr(0, 12));
    VItem v = VItem::Parse_JSON(numeral.text);
    if (numeral.written == nullptr) {
      EXPECT_TRUE(v.Is_None());
    } else {
      ASSERT_EQ(v.Get_Type(), VItem::TYPE_ARRAY);
      EXPECT_EQ(v.To_JSON(), numeral.written);
      EXPECT_FALSE(VItem::Parse_JSON(v.To_JSON()).Is_None());
    }
  }

  const KW_string full = "{\"a\":[1,2.5,\"x\\u00e9\",{\"b\":null}],\"c\":true}";
  for (size_t cut = 1; cut < full.size(); ++cut) EXPECT_TRUE(VItem::Parse_JSON(full.substr(0, cut)).Is_None()) << cut;
  for (const char* text : {"[\"\xFF\xFE\"]", "[\"\xC3\"]", "[\"\\ud800\"]", "[\"\\udc00x\"]", "[\"\\u0000\"]",
                           "[\"\\uZZZZ\"]", "{\"\\ud800\":1}"}) {
    VItem v = VItem::Parse_JSON(text);
    (void)v.To_JSON();
    (void)v.To_JSON_Wide();
  }
}

// Escaped surrogate pairs give their code point's UTF-8 bytes, in names and in values,
// for every plane; an unpaired surrogate escape refuses the whole text.
TEST(VItemJSONTest, SurrogatePairsDecodeInEveryPlane) {
  struct Case {
    const char* escaped;
    const char* utf8;
  } cases[] = {
      {"\\ud800\\udc00", "\xF0\x90\x80\x80"},  // U+10000
      {"\\uD83F\\uDFFF", "\xF0\x9F\xBF\xBF"},  // U+1FFFF
      {"\\ud840\\udc00", "\xF0\xA0\x80\x80"},  // U+20000
      {"\\ud87e\\udc00", "\xF0\xAF\xA0\x80"},  // U+2F800
      {"\\udbff\\udfff", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    const KW_string escaped = c.escaped;
    const KW_string utf8 = c.utf8;
    VItem v = VItem::Parse_JSON("{\"k" + escaped + "\":\"a" + escaped + "b\",\"n\":[\"" + escaped + "\"]}");
    ASSERT_EQ(v.Get_Type(), VItem::TYPE_OBJECT);
    KW_string value;
    EXPECT_TRUE(v.Get_String("k" + utf8, value));
    EXPECT_EQ(value, "a" + utf8 + "b");
    EXPECT_TRUE(v.Find("n").Get_String_At(0, value));
    EXPECT_EQ(value, utf8);
    // Other escapes around a pair still decode, and a lone string too.
    EXPECT_TRUE(VItem::Parse_JSON("[\"\\\\u\\\"" + escaped + "\\u00e9\\n\"]").Get_String_At(0, value));
    EXPECT_EQ(value, "\\u\"" + utf8 + "\xC3\xA9\n");
    EXPECT_EQ(VItem::Parse_JSON("\"" + escaped + "\"").To_JSON(), utf8);
  }
  // An escaped backslash before "u" is no escape: the text after it stays as written.
  KW_string value;
  EXPECT_TRUE(VItem::Parse_JSON("[\"\\\\ud800\"]").Get_String_At(0, value));
  EXPECT_EQ(value, "\\ud800");
}

TEST(VItemJSONTest, UnpairedSurrogateEscapesRefused) {
  for (const char* escaped : {"\\uD800\\uD800", "\\uDC00\\uD800", "\\uD800x", "\\ud800", "\\udc00",
                              "\\uDBFF\\u0041", "\\uD800\\n\\uDC00", "\\uDFFF\\uDFFF", "\\ud800\\udc0"}) {
    SCOPED_TRACE(escaped);
    const KW_string text = escaped;
    EXPECT_TRUE(VItem::Parse_JSON("[\"" + text + "\"]").Is_None());
    EXPECT_TRUE(VItem::Parse_JSON("{\"" + text + "\":1}").Is_None());
    EXPECT_TRUE(VItem::Parse_JSON("{\"k\":\"ok\",\"v\":[\"a\",\"" + text + "\"]}").Is_None());
    EXPECT_FALSE(JSON_Pre_Scan(("[\"" + text + "\"]").c_str(), text.size() + 4));
  }
  // Surrogate-like texts outside strings are the parser's to refuse; inside a string
  // without a backslash they are plain characters.
  KW_string value;
  EXPECT_TRUE(VItem::Parse_JSON("[\"uD800\"]").Get_String_At(0, value));
  EXPECT_EQ(value, "uD800");
}

KW_string Repeated(const KW_string& open, const KW_string& item, const KW_string& close, size_t size) {
  KW_string text = open;
  text.reserve(size + item.size() + close.size());
  while (text.size() < size) text += item;
  text.pop_back();  // the last separator
  return text + close;
}

// The parse is bounded by what it builds, not only by the text's bytes: texts of many
// small values are refused before the parser sees them, while texts of the same size of
// fewer, larger values still parse.
TEST(VItemJSONTest, ParseMemoryIsBoundedBeforeTheParser) {
  const size_t MiB = size_t(1) << 20;
  const struct {
    const char* Name;
    KW_string Text;
    bool Parsed;
  } cases[] = {
      {"numbers", Repeated("[", "0,", "]", 8 * MiB), false},
      {"empty arrays", Repeated("[", "[],", "]", 12 * MiB), false},
      {"empty objects", Repeated("[", "{},", "]", 12 * MiB), false},
      {"empty strings", Repeated("[", "\"\",", "]", 12 * MiB), false},
      {"empty names", Repeated("{", "\"\":0,", "}", 16 * MiB), false},
      {"records", Repeated("[", "{\"id\":12345,\"n\":\"r123\",\"ok\":true},", "]", 8 * MiB), true},
      {"one long string", "[\"" + KW_string(64 * MiB, 'a') + "\"]", true},
      {"numbers under the bound", Repeated("[", "0,", "]", MiB), true},
  };
  for (const auto& c : cases) {
    JSONTextMeasure measure;
    EXPECT_EQ(JSON_Pre_Scan(c.Text.data(), c.Text.size(), nullptr, &measure), c.Parsed) << c.Name;
    EXPECT_EQ(VItem::Parse_JSON(c.Text).Is_None(), !c.Parsed) << c.Name;
    if (c.Parsed) {
      EXPECT_LE(measure.Memory, MAX_JSON_PARSE_MEMORY) << c.Name;
    }
  }
}

// Strings and escapes are read as the parser reads them: a bracket, comma or colon
// inside a string, escaped or not, is not structure; forms the parser refuses (comments
// under strict settings) may be counted high, never low.
TEST(VItemJSONTest, PreScanReadsStringsAsTheParser) {
  const struct {
    KW_string Text;
    bool Scanned;  // the pre-scan lets it through
    int Depth;     // its depth bound then
    bool Parsed;
  } cases[] = {
      {"[\"]]]],,:}\"]", true, 1, true},
      {"[\"\\\"[[[[\"]", true, 1, true},
      {"[\"\\\\\",[[1]]]", true, 3, true},
      {"[\"\\u005D\\u005d\\u007D\",[1]]", true, 2, true},
      {"[\"\\u0022[[\",{\"a\":[1]}]", true, 3, true},
      {"[\"\\uD83D\\uDE00\",[1]]", true, 2, true},
      {"[\"\\uD83D]\"]", false, 0, false},
      {"[1]/*[[[*/", true, 3, false},
      {"[/*]*/[[]]]", true, 2, false},
      {"// [[[[\n[1]", true, 5, false},
      {"[\"a\\", true, 1, false},
      {"[\"a\\\"]", true, 1, false},
      {"[1,]", false, 0, false},
      {"[\",]\"]", true, 1, true},
      {KW_string("[[1]]\0[[[", 9), true, 3, true},  // the parse stops at the zero
  };
  for (const auto& c : cases) {
    JSONTextMeasure measure;
    ASSERT_EQ(JSON_Pre_Scan(c.Text.data(), c.Text.size(), nullptr, &measure), c.Scanned) << c.Text;
    if (c.Scanned) {
      EXPECT_EQ(measure.Depth, c.Depth) << c.Text;
    }
    EXPECT_EQ(VItem::Parse_JSON(c.Text.c_str()).Is_None(), !c.Parsed) << c.Text;
  }
}

// A random JSON text whose strings hold the forms a reader may take for structure.
KW_string Random_JSON_Text(std::mt19937& random, int depth) {
  static const char* const strings[] = {"\"\"", "\"]}\"", "\"\\\"[{\"", "\"\\\\\"", "\"\\u005D\\u007b\"",
                                        "\"\\u0022[\"", "\"\\uD83D\\uDE00]\"", "\"a,b:c\"", "\"\xC3\xA9\""};
  static const char* const scalars[] = {"0", "-2.5e3", "true", "null", "-12345678901234567890.5e-3"};
  const uint32_t kind = depth > 6 ? random() % 2 : random() % 4;
  if (kind == 0) return strings[random() % std::size(strings)];
  if (kind == 1) return scalars[random() % std::size(scalars)];
  const bool object = kind == 3;
  KW_string text = object ? "{" : "[";
  const int count = int(random() % 4);
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    if (object) text += KW_string(strings[random() % std::size(strings)]) + ":";
    text += Random_JSON_Text(random, depth + 1);
  }
  return text + (object ? "}" : "]");
}

// Random texts, valid or with a few pieces put in anywhere: wherever the pre-scan lets a
// text through, the parser's tree nests no deeper and the parser holds no more bytes
// than the pre-scan's bounds.
TEST(VItemJSONTest, PreScanBoundsAreNeverBelowTheParser) {
  const char* const pieces[] = {"[", "{", "]", "}", "\"", "\\", "\\u", "D83D", ":", ",", "/*", "*/", "//", "\n", "\xF0"};
  std::mt19937 random(64);
  int parsed = 0, nested = 0;
  for (int round = 0; round < 50000; ++round) {
    KW_string text = Random_JSON_Text(random, 0);
    const int changes = int(random() % 3);
    for (int i = 0; i < changes; ++i) text.insert(random() % (text.size() + 1), pieces[random() % std::size(pieces)]);
    KW_string decoded;
    JSONTextMeasure bound;
    if (!JSON_Pre_Scan(text.data(), text.size(), &decoded, &bound)) continue;
    const KW_string& input = decoded.empty() ? text : decoded;
    bool ok = false;
    const JSONTextMeasure parser = Measure_JSON_Parse(input.data(), input.size(), ok);
    ASSERT_LE(parser.Memory, bound.Memory) << text;
    if (!ok) continue;
    ++parsed;
    if (parser.Depth >= 3) ++nested;
    ASSERT_LE(parser.Depth, bound.Depth) << text;
  }
  // Enough of them parse, and nest, for the comparison to tell.
  EXPECT_GT(parsed, 10000);
  EXPECT_GT(nested, 2000);
  // And texts of many small values at their largest under the bound.
  for (const KW_string& text : {Repeated("[", "0,", "]", 3u << 20), Repeated("{", "\"\":[],", "}", 3u << 20),
                                Repeated("[", "\"\\u00e9\",", "]", 3u << 20)}) {
    JSONTextMeasure bound;
    ASSERT_TRUE(JSON_Pre_Scan(text.data(), text.size(), nullptr, &bound)) << text.substr(0, 12);
    bool ok = false;
    const JSONTextMeasure parser = Measure_JSON_Parse(text.data(), text.size(), ok);
    EXPECT_TRUE(ok);
    EXPECT_LE(parser.Memory, bound.Memory) << text.substr(0, 12);
  }
}

// What one parse of a hostile text costs, as the growth of a child's peak resident memory:
// a text of small values past the bound costs no more than its own bytes, the largest
// one under it a small multiple of the bound.
TEST(VItemJSONTest, HostileTextsPeakWithinTheBound) {
#if defined(KW_SYSTEM_ALLOCATOR)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory: resident peaks mean nothing here";
#else
  const KW_string past = Repeated("[", "0,", "]", size_t(16) << 20);
  const double refused = peak_memory::Child_Peak_Growth([&] { VItem::Parse_JSON(past); });
  ASSERT_GE(refused, 0);
  EXPECT_LT(refused, double(past.size())) << refused / 1048576 << " MiB";
  KW_string under = Repeated("[", "0,", "]", size_t(4) << 20);
  while (!JSON_Pre_Scan(under.data(), under.size())) under.erase(1, 2);
  const double parsed = peak_memory::Child_Peak_Growth([&] {
    if (VItem::Parse_JSON(under).Is_None()) _exit(2);
  });
  ASSERT_GT(parsed, 0);
  EXPECT_LT(parsed, 2.0 * double(MAX_JSON_PARSE_MEMORY)) << parsed / 1048576 << " MiB";
#endif
}

// The conversion frees the parser's subtrees as it goes: parse-and-convert needs at most
// half again the parser's own peak. Measured as the growth of the peak resident memory
// of a child process that hands the allocator's free memory back first.
TEST(VItemJSONTest, ParseAndConvertPeakNearParserPeak) {
#if defined(KW_SYSTEM_ALLOCATOR)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory: resident peaks mean nothing here";
#else
  KW_string text = "[";
  text.reserve(9u << 20);
  for (int id = 0; text.size() < (8u << 20); ++id) {
    if (id) text += ",";
    text += "{\"id\":" + std::to_string(id) + ",\"n\":\"r" + std::to_string(id % 1000) + "\",\"ok\":true}";
  }
  text += "]";
  const double parser = peak_memory::Child_Peak_Growth([&] {
    json_settings settings{};
    settings.value_extra = 16;
    char error[128] = {};
    json_value* value = json_parse_ex(&settings, text.data(), text.size(), error);
    if (value == nullptr) _exit(2);
    json_value_free(value);
  });
  const double ours = peak_memory::Child_Peak_Growth([&] {
    if (VItem::Parse_JSON(text).Get_Type() != VItem::TYPE_ARRAY) _exit(2);
  });
  ASSERT_GT(parser, 0);
  ASSERT_GT(ours, 0);
  EXPECT_LE(ours / parser, 1.5) << "parser " << parser / 1048576 << " MiB, ours " << ours / 1048576 << " MiB";
#endif
}

// --- Cross-checks against jsoncpp ---

VItem Random_Tree(std::mt19937& rng, int depth) {
  const int kind = depth > 3 ? int(rng() % 6) : int(rng() % 8);
  VItem v;
  switch (kind) {
    case 0: v.Set_Null(); break;
    case 1: v.Set_Bool(rng() & 1); break;
    case 2: v.Set_Int64(int64_t(uint64_t(rng()) << 32 | rng())); break;
    case 3: {
      static const double extremes[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::min(), 2.2250738585072e-300,
                                        0.1, -1e-300, 123456789.125};
      v.Set_Double(rng() % 2 ? extremes[rng() % 7] : std::ldexp(double(rng()) + 0.5, int(rng() % 200) - 100));
      break;
    }
    case 4:
    case 5: {
      KW_string s;
      const int length = int(rng() % 12);
      for (int i = 0; i < length; ++i) {
        switch (rng() % 4) {
          case 0: s += char(1 + rng() % 31); break;  // control characters, no zero
          case 1: s += "\xC3\xA9\xE2\x82\xAC"; break;
          case 2: s += "\"\\/"; break;
          default: s += char('a' + rng() % 26); break;
        }
      }
      v.Set_String(s);
      break;
    }
    case 6: {
      v.Set_Array(VItemArray());
      const int count = int(rng() % 5);
      for (int i = 0; i < count; ++i) v.Push_Back(Random_Tree(rng, depth + 1));
      break;
    }
    default: {
      v.Set_Object(VItemMap());
      const int count = int(rng() % 5);
      for (int i = 0; i < count; ++i) v.Add_Member("k" + std::to_string(rng() % 8) + "\n\xC3\xA9", Random_Tree(rng, depth + 1));
      break;
    }
  }
  return v;
}

bool Close_Doubles(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= std::fabs(a) * 1e-15;
}

// Numbers compare by value: an integral double may come back as an integer.
void Expect_Equal(const VItem& ours, const Json::Value& theirs) {
  switch (ours.Get_Type()) {
    case VItem::TYPE_NULL: EXPECT_TRUE(theirs.isNull()); return;
    case VItem::TYPE_BOOL: ASSERT_TRUE(theirs.isBool()); EXPECT_EQ(theirs.asBool(), ours.Bool_Value()); return;
    case VItem::TYPE_INT64: ASSERT_TRUE(theirs.isInt64()); EXPECT_EQ(theirs.asInt64(), ours.Int64_Value()); return;
    case VItem::TYPE_DOUBLE:
      ASSERT_TRUE(theirs.isNumeric());
      EXPECT_TRUE(Close_Doubles(ours.Double_Value(), theirs.asDouble())) << ours.Double_Value() << " " << theirs.asDouble();
      return;
    case VItem::TYPE_STRING: ASSERT_TRUE(theirs.isString()); EXPECT_EQ(theirs.asString(), *ours.String_Ptr()); return;
    case VItem::TYPE_ARRAY:
      ASSERT_TRUE(theirs.isArray());
      ASSERT_EQ(theirs.size(), ours.Array_Ptr()->size());
      for (Json::ArrayIndex i = 0; i < theirs.size(); ++i) Expect_Equal((*ours.Array_Ptr())[i], theirs[i]);
      return;
    case VItem::TYPE_OBJECT:
      ASSERT_TRUE(theirs.isObject());
      ASSERT_EQ(theirs.size(), ours.Object_Ptr()->size());
      for (const auto& [key, member] : *ours.Object_Ptr()) {
        ASSERT_TRUE(theirs.isMember(key)) << key;
        Expect_Equal(member, theirs[key]);
      }
      return;
    default: FAIL() << "unexpected type " << ours.Get_Type();
  }
}

bool Jsoncpp_Parse(const KW_string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  JSONCPP_STRING errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

TEST(VItemJSONTest, OurTextReadByJsoncppStrict) {
  std::mt19937 rng(24);
  for (int i = 0; i < 300; ++i) {
    VItem tree = Random_Tree(rng, 0);
    if (tree.Get_Type() != VItem::TYPE_ARRAY && tree.Get_Type() != VItem::TYPE_OBJECT) continue;
    const KW_string text = tree.To_JSON();
    Json::Value theirs;
    ASSERT_TRUE(Jsoncpp_Parse(text, theirs)) << text;
    Expect_Equal(tree, theirs);
    // And our own reader gives the same tree back.
    KW_string wide_as_utf8;
    Wide_To_UTF8(wide_as_utf8, tree.To_JSON_Wide());
    EXPECT_EQ(wide_as_utf8, text);
  }
}

TEST(VItemJSONTest, JsoncppTextParsedHere) {
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) {
    VItem tree = Random_Tree(rng, 0);
    if (tree.Get_Type() != VItem::TYPE_ARRAY && tree.Get_Type() != VItem::TYPE_OBJECT) continue;
    Json::Value theirs;
    ASSERT_TRUE(Jsoncpp_Parse(tree.To_JSON(), theirs));
    Json::StreamWriterBuilder writer;
    const KW_string text = Json::writeString(writer, theirs);
    VItem ours = VItem::Parse_JSON(text);
    ASSERT_FALSE(ours.Is_None()) << text;
    Expect_Equal(ours, theirs);
  }
}

TEST(VItemJSONTest, JsonTestRuns) {
  // Prints only while the debug trace is on; must walk and build without faults.
  JSON_Test();
  ParserTree tree("{\"a\":[1,{\"b\":null}],\"c\":\"s\"}");
  JSON_Iter(tree.value);
  JSON_Iter(nullptr);
}

}  // namespace

// A narrow string is meant to hold UTF-8, but nothing stops a caller from storing other
// bytes (a file name, a Latin-1 text). The writer must still give text its own reader
// and any other JSON reader takes: each ill-formed part becomes U+FFFD, as the wide
// writer's conversion does, and well-formed characters are kept.
TEST(VItemJSONTest, NarrowStringsThatAreNotUTF8WriteTextTheReaderTakes) {
  const KW_string replacement = "\xEF\xBF\xBD";
  struct Case {
    KW_string text;
    KW_string written;  // the string's JSON content
  };
  const Case cases[] = {
      {"a\xFF" "b", "a" + replacement + "b"},
      {"\xFF", replacement},
      {"\xC3\xA9\xE9", "\xC3\xA9" + replacement},        // Latin-1 after a good character
      {"x\xE2\x82", "x" + replacement},                   // cut at the end
      {"\x80z", replacement + "z"},                       // stray continuation byte
      {"\xC0\xAF", replacement + replacement},            // overlong '/'
      {"\xED\xA0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},     // well-formed text is untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    VItemArray array;
    array.push_back(VItem(c.text.c_str()));
    VItemMap map;
    map[c.text] = VItem(int64_t(1));
    for (const VItem& tree : {VItem(array), VItem(map)}) {
      const KW_string text = tree.To_JSON();
      const KW_string expected = tree.Get_Type() == VItem::TYPE_ARRAY ? "[\"" + c.written + "\"]"
                                                                        : "{\"" + c.written + "\":1}";
      EXPECT_EQ(text, expected);
      EXPECT_FALSE(VItem::Parse_JSON(text.c_str()).Is_None()) << text;
      Json::Value theirs;
      EXPECT_TRUE(Jsoncpp_Parse(text, theirs)) << text;
      KW_string wide_as_utf8;
      Wide_To_UTF8(wide_as_utf8, tree.To_JSON_Wide());
      EXPECT_EQ(wide_as_utf8, text);
    }
  }
  // A zero byte still writes as an escape, with the bytes around it checked on their own.
  VItemArray with_zero;
  with_zero.push_back(VItem(KW_string("\xFF\0\xC3\xA9", 4).c_str()));
  KW_string zero_text("a\0\xFF", 3);
  VItem zero_item;
  zero_item.Set_String(zero_text);
  with_zero.push_back(zero_item);
  EXPECT_EQ(VItem(with_zero).To_JSON(), "[\"" + replacement + "\",\"a\\u0000" + replacement + "\"]");
}

