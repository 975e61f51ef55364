/*
 * Checks the scalar primitives byte by byte: the wire form, the definition, the way back into a
 * message, and what a failed read leaves behind. In each test a Scalars object named s only
 * supplies member addresses for the offsets, while other Scalars objects hold the values written
 * and read. Some tests call a primitive directly, and others go through a field list to see the
 * resulting status and whether later fields are still read. The string tests also watch the
 * asserts raised for texts that are too long, and the time test changes the shared granularity for
 * its duration.
 */
#include "KWLive/ScalarPrimitives.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;

namespace {

// Has one member for each kind of primitive tested. The zero defaults make a fresh object a known
// start, so a value found after a read must have come from the stream.
struct Scalars {
  char C = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  int32_t Long = 0;
  float F = 0;
  double D = 0;
  KW_string Text;
  KW_wstring Wide;
  uint16_t Fixed[3] = {0, 0, 0};
  KWTimeType Stamp;
};

// Builds the expected bytes: the name, the flag, then the width as a little-endian 32-bit number.
// Only its lowest byte is filled in, which is enough for widths of 1 to 8.
Bytes Numeric_Definition(uint8_t flag, uint32_t width) {
  return Text_Bytes("NumericProtocolPrimative", {flag, uint8_t(width), 0, 0, 0});
}

// Refuses any text that contains an X and counts how often it is asked, so a test can tell a
// skipped check from a passed one.
class TextChecker {
 public:
  bool Check(KW_string* text) {
    ++Calls;
    return text->find('X') == KW_string::npos;
  }
  int Calls = 0;
};

}  // namespace

TEST(ScalarPrimitives, NumericWireFormsAndDefinitions) {
  Scalars s;
  struct Case {
    const char* name;
    MsgProtocolPrimitivePtr primitive;
    std::function<void(Scalars&)> set;
    Bytes wire;
    Bytes definition;
  };
  // The flagged int32 turns -5 into 2 * 5 - 1 = 9, one byte. The flagged uint32 splits 300 into
  // 7-bit groups, low group first: 44 with the continuation bit is 0xAC, then 2. The flagged
  // 16-bit and long cases keep their full width, and only the definition shows the flag.
  Case cases[] = {
      {"int32 flag 0", Create_Int32_Primitive(&s, &s.I32), [](Scalars& m) { m.I32 = -5; },
       {0xFB, 0xFF, 0xFF, 0xFF}, Numeric_Definition(0, 4)},
      {"int32 flag 1", Create_Int32_Primitive(&s, &s.I32, true), [](Scalars& m) { m.I32 = -5; },
       {0x09}, Numeric_Definition(1, 4)},
      {"uint32 flag 1", Create_UInt32_Primitive(&s, &s.U32, true),
       [](Scalars& m) { m.U32 = 300; }, {0xAC, 0x02}, Numeric_Definition(1, 4)},
      {"uint16 flag 1 stays raw", Create_UInt16_Primitive(&s, &s.U16, true),
       [](Scalars& m) { m.U16 = 0x1234; }, {0x34, 0x12}, Numeric_Definition(1, 2)},
      {"int16 flag 1 stays raw", Create_Int16_Primitive(&s, &s.I16, true),
       [](Scalars& m) { m.I16 = -2; }, {0xFE, 0xFF}, Numeric_Definition(1, 2)},
      {"long flag 1 stays raw", Create_Long_Primitive(&s, &s.Long, true),
       [](Scalars& m) { m.Long = -5; }, {0xFB, 0xFF, 0xFF, 0xFF}, Numeric_Definition(1, 4)},
      {"int64", Create_Int64_Primitive(&s, &s.I64), [](Scalars& m) { m.I64 = -2; },
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Numeric_Definition(0, 8)},
      {"uint64", Create_UInt64_Primitive(&s, &s.U64),
       [](Scalars& m) { m.U64 = 0x0102030405060708ull; },
       {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, Numeric_Definition(0, 8)},
      {"char", Create_Char_Primitive(&s, &s.C), [](Scalars& m) { m.C = 'z'; }, {'z'},
       Numeric_Definition(0, 1)},
      {"int8", Create_Int8_Primitive(&s, &s.I8), [](Scalars& m) { m.I8 = -1; }, {0xFF},
       Numeric_Definition(0, 1)},
      {"uint8", Create_UInt8_Primitive(&s, &s.U8), [](Scalars& m) { m.U8 = 0x80; }, {0x80},
       Numeric_Definition(0, 1)},
      {"float", Create_Float_Primitive(&s, &s.F), [](Scalars& m) { m.F = 1.0f; },
       {0x00, 0x00, 0x80, 0x3F}, Numeric_Definition(0, 4)},
      {"double", Create_Double_Primitive(&s, &s.D), [](Scalars& m) { m.D = -2.0; },
       {0, 0, 0, 0, 0, 0, 0x00, 0xC0}, Numeric_Definition(0, 8)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scalars message;
    c.set(message);
    EXPECT_EQ(Wire_Of(*c.primitive, &message), c.wire);
    EXPECT_EQ(Definition_Of(*c.primitive), c.definition);
    // And back into a fresh message.
    Scalars fresh;
    // Reads the expected bytes, not the ones just written, so reader and writer are each held to
    // the table.
    MsgStreamClass stream = Stream_Of(c.wire);
    ASSERT_TRUE(c.primitive->Read(&fresh, stream));
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
    // Each case uses a different member, so the value read is compared by encoding it again
    // instead of naming the member.
    EXPECT_EQ(Wire_Of(*c.primitive, &fresh), c.wire);
  }
  // The 29 bytes of an int32 definition with flag 0.
  EXPECT_EQ(Definition_Of(*Create_Int32_Primitive(&s, &s.I32)).size(), 29u);
}

TEST(ScalarPrimitives, VarIntCodingsRoundTrip) {
  Scalars s;
  FieldList fields;
  fields.push_back(Create_Int32_Primitive(&s, &s.I32, true));
  fields.push_back(Create_UInt32_Primitive(&s, &s.U32, true));
  // Built directly because the creation functions for 64-bit members take no flag and produce the
  // raw form.
  fields.push_back(std::make_unique<NumericProtocolPrimative<int64_t>>(
      Member_Offset(&s, &s.I64), true));
  fields.push_back(std::make_unique<NumericProtocolPrimative<uint64_t>>(
      Member_Offset(&s, &s.U64), true));
  // Zero, both neighbours of zero and both limits cover the shortest and the longest 32-bit
  // encodings.
  const int32_t ints[] = {0, -1, 1, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()};
  for (int32_t v : ints) {
    Scalars m;
    m.I32 = v;
    m.U32 = uint32_t(v);
    // Multiplying by 2 to the 32nd moves the value into the upper half. The smallest int32 gives
    // exactly the smallest int64, so nothing overflows.
    m.I64 = int64_t(v) * 4294967296ll;
    // The complement turns 0 into all ones, the longest 64-bit varint, and -1 into 0, the
    // shortest.
    m.U64 = ~uint64_t(v);
    MsgStreamClass stream;
    Write_Fields(fields, &m, stream);
    Scalars back;
    ASSERT_TRUE(Read_Fields(fields, &back, stream).ok());
    EXPECT_EQ(back.I32, m.I32);
    EXPECT_EQ(back.U32, m.U32);
    EXPECT_EQ(back.I64, m.I64);
    EXPECT_EQ(back.U64, m.U64);
    // Nothing left over means that each read took exactly as many bytes as its write produced.
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  }
}

TEST(ScalarPrimitives, StringWireForms) {
  Scalars s;
  MsgProtocolPrimitivePtr narrow = Create_String_Primitive(&s, &s.Text);
  MsgProtocolPrimitivePtr wide = Create_Wide_String_Primitive(&s, &s.Wide);
  EXPECT_EQ(Definition_Of(*narrow), Text_Bytes("StringProtocolPrimative", {1, 0, 0, 0}));
  EXPECT_EQ(Definition_Of(*wide), Text_Bytes("StringProtocolPrimative", {2, 0, 0, 0}));

  Scalars m;
  m.Text = "abc";
  EXPECT_EQ(Wire_Of(*narrow, &m), (Bytes{0x03, 'a', 'b', 'c'}));
  m.Text.clear();
  EXPECT_EQ(Wire_Of(*narrow, &m), (Bytes{0x00}));
  // The length counts bytes, so two units announce 4.
  m.Wide = u"ab";
  EXPECT_EQ(Wire_Of(*wide, &m), (Bytes{0x04, 'a', 0, 'b', 0}));

  // A length of 0 leaves the member as it was.
  Scalars keep;
  // The member is filled beforehand, since an empty one could not show whether a zero length
  // clears it.
  keep.Text = "kept";
  MsgStreamClass zero = Stream_Of({0x00});
  EXPECT_TRUE(narrow->Read(&keep, zero));
  EXPECT_EQ(keep.Text, "kept");

  // An odd byte at the end of a wide string is dropped.
  Scalars odd;
  // Three bytes hold one whole unit. The last byte is dropped from the text but still consumed, so
  // a following field would start at the right place.
  MsgStreamClass bytes = Stream_Of({0x03, 'a', 0, 'b'});
  EXPECT_TRUE(wide->Read(&odd, bytes));
  EXPECT_EQ(odd.Wide, u"a");
  EXPECT_EQ(bytes.Get_Bytes_Left(), 0u);
}

TEST(ScalarPrimitives, LongStringsKeepTheLengthModulo65536AndAreReported) {
  Scalars s;
  MsgProtocolPrimitivePtr narrow = Create_String_Primitive(&s, &s.Text);
  Scalars m;
  m.Text.assign(70000, 'q');
  // Marks the first character, so the check of the third wire byte proves that the start of the
  // text is sent and not its end.
  m.Text[0] = 'A';
  // Its counts add up over the whole test, which is why the wide string below is expected to bring
  // the same assert to 2.
  AssertRecorder recorder;
  const Bytes wire = Wire_Of(*narrow, &m);
  ASSERT_EQ(recorder.Count("length <= 0xFFFF"), 1u);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
  // 4464 = 70000 - 65536 as a varint, then the first 4464 bytes.
  ASSERT_EQ(wire.size(), 2u + 4464u);
  // 4464 is 34 * 128 + 112: the low group 112 with the continuation bit is 0xF0, and 34 is 0x22.
  EXPECT_EQ(wire[0], 0xF0);
  EXPECT_EQ(wire[1], 0x22);
  EXPECT_EQ(wire[2], 'A');

  MsgProtocolPrimitivePtr wide = Create_Wide_String_Primitive(&s, &s.Wide);
  m.Wide.assign(40000, u'w');  // 80000 bytes: 14464 on the wire
  const Bytes wide_wire = Wire_Of(*wide, &m);
  EXPECT_EQ(recorder.Count("length <= 0xFFFF"), 2u);
  EXPECT_EQ(wide_wire.size(), 2u + 14464u);

  // Exactly 65535 bytes go whole and quietly.
  m.Text.assign(65535, 'k');
  // 65535 is the largest length that is not reduced. It needs three varint bytes, because two
  // reach only 16383.
  EXPECT_EQ(Wire_Of(*narrow, &m).size(), 3u + 65535u);
  // The total is still 2, so the last write raised no assert of any kind.
  EXPECT_EQ(recorder.Count(), 2u);
}

TEST(ScalarPrimitives, LongStringReadCrossesChunksAndSegments) {
  Scalars s;
  MsgProtocolPrimitivePtr narrow = Create_String_Primitive(&s, &s.Text);
  // 1025 is one byte more than a chunk, and 65535 is the longest text that goes out whole.
  for (size_t length : {1025u, 4000u, 9001u, 65535u}) {
    Scalars m;
    // 1024 is not a multiple of 26, so the letters are out of step from one chunk to the next, and
    // a lost, doubled or swapped chunk changes the text.
    for (size_t i = 0; i < length; ++i) m.Text.push_back(char('a' + i % 26));
    MsgStreamClass stream;
    stream.Write("pad", 3);  // the string straddles segment edges at other offsets
    narrow->Write(&m, stream);
    // Skips the three bytes of padding, so that the read begins at the string's length.
    stream.Seek_Read(3, SEEK_ABSOLUTE);
    Scalars back;
    ASSERT_TRUE(narrow->Read(&back, stream));
    EXPECT_EQ(back.Text, m.Text);
  }
}

TEST(ScalarPrimitives, ValidatedStringAsksItsDelegate) {
  Scalars s;
  TextChecker checker;
  // The delegate is bound to the local checker by address, so its call count can be examined after
  // the reads.
  MsgProtocolPrimitivePtr checked = Create_Validated_String_Primitive(
      &s, &s.Text, StringValidationDelegate(&checker, &TextChecker::Check));
  // Indistinguishable from a plain string in its definition and wire form.
  EXPECT_EQ(Definition_Of(*checked), Definition_Of(*Create_String_Primitive(&s, &s.Text)));

  FieldList fields;
  // The list takes ownership and leaves checked empty, so its definition has to be compared before
  // this.
  fields.push_back(std::move(checked));
  // A field behind the string shows whether reading goes on after the delegate's answer.
  fields.push_back(Create_UInt8_Primitive(&s, &s.U8));

  Scalars good;
  MsgStreamClass fine = Stream_Of({0x02, 'o', 'k', 0x07});
  EXPECT_TRUE(Read_Fields(fields, &good, fine).ok());
  EXPECT_EQ(good.U8, 7);

  Scalars bad;
  MsgStreamClass rejected = Stream_Of({0x03, 'a', 'X', 'b', 0x07});
  EXPECT_EQ(Read_Fields(fields, &bad, rejected).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
  EXPECT_EQ(bad.Text, "aXb");  // the member holds what was read
  EXPECT_EQ(bad.U8, 0);        // and nothing further was read
  // One call for each of the two reads, the accepted and the refused one.
  EXPECT_EQ(checker.Calls, 2);

  // An empty delegate accepts everything.
  MsgProtocolPrimitivePtr unchecked =
      Create_Validated_String_Primitive(&s, &s.Text, StringValidationDelegate());
  // The same letter that the checker refuses passes here, because no delegate is asked.
  MsgStreamClass any = Stream_Of({0x01, 'X'});
  EXPECT_TRUE(unchecked->Read(&bad, any));
}

TEST(ScalarPrimitives, FixedArray) {
  Scalars s;
  // Takes the address of the first element; the count is given separately, as the pointer does not
  // carry it.
  MsgProtocolPrimitivePtr fixed = Create_Buffer_Primitive(&s, &s.Fixed[0], 3);
  EXPECT_EQ(Definition_Of(*fixed),
            Text_Bytes("BufferProtocolPrimative", {2, 0, 0, 0, 3, 0, 0, 0}));
  Scalars m;
  m.Fixed[0] = 1;
  m.Fixed[1] = 0x0203;
  m.Fixed[2] = 0xFFFF;
  const Bytes wire = Wire_Of(*fixed, &m);
  // Three elements of two bytes, low byte first. The count appears in the definition but not here,
  // so both sides must agree on it beforehand.
  EXPECT_EQ(wire, (Bytes{1, 0, 3, 2, 0xFF, 0xFF}));
  Scalars back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(fixed->Read(&back, stream));
  EXPECT_EQ(back.Fixed[1], 0x0203);
  // The member D is a single double, so this primitive with a count of 2 is only asked for its
  // definition; a read or write would go past the member.
  EXPECT_EQ(Definition_Of(*Create_Buffer_Primitive(&s, &s.D, 2)),
            Text_Bytes("BufferProtocolPrimative", {8, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(ScalarPrimitives, TimeCarriesEightRawBytes) {
  Scalars s;
  MsgProtocolPrimitivePtr plain = KWTimeTypePrimitive::Create(&s, &s.Stamp);
  MsgProtocolPrimitivePtr rounded = KWTimeTypePrimitive::Create(&s, &s.Stamp, true);
  EXPECT_EQ(Definition_Of(*plain), Text_Bytes("KWTimeTypePrimitive", {0}));
  EXPECT_EQ(Definition_Of(*rounded), Text_Bytes("KWTimeTypePrimitive", {1}));
  // 19 characters of name and one flag byte.
  EXPECT_EQ(Definition_Of(*plain).size(), 20u);

  Scalars m;
  // 1001 is 0x3E9 and fills the first four bytes, low byte first; 2 fills the last four. Read as
  // one 64-bit number this is 2 * 4294967296 + 1001 = 8589935593.
  m.Stamp = KWTimeType(1001, 2);
  const Bytes wire = Wire_Of(*plain, &m);
  EXPECT_EQ(wire, (Bytes{0xE9, 0x03, 0, 0, 2, 0, 0, 0}));

  // The granularity is shared state outside the primitive, so the old value is kept for the last
  // line of the test to put back.
  const uint32_t saved = Get_Time_Granularity();
  Set_Time_Granularity_Value(100);
  Scalars back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(rounded->Read(&back, stream));
  EXPECT_EQ(back.Stamp.Get_UInt64(), Round_Up_To_Time_Granularity(m.Stamp.Get_UInt64()));
  EXPECT_EQ(back.Stamp.Get_UInt64() % 100, 0u);
  // 8589935593 is not a multiple of 100, so rounding has to change it; an exact multiple could not
  // show whether the flag had any effect.
  EXPECT_GT(back.Stamp.Get_UInt64(), m.Stamp.Get_UInt64());
  MsgStreamClass again = Stream_Of(wire);
  // The plain primitive reads the same bytes over the rounded value and yields the exact stamp, so
  // rounding depends on the flag alone.
  ASSERT_TRUE(plain->Read(&back, again));
  EXPECT_EQ(back.Stamp, m.Stamp);
  Set_Time_Granularity_Value(saved);
}

TEST(ScalarPrimitives, ShortDataFailsAndLeavesTheMember) {
  Scalars s;
  struct Case {
    const char* name;
    MsgProtocolPrimitivePtr primitive;
    Bytes wire;
  };
  // The numbers and the time lack bytes, or are varints that do not end: 0x80 and 0x85 promise
  // another byte, and a 32-bit varint has at most five. Two strings and the wide one announce more
  // than is there; the huge length is 4294967295 with a single byte behind it. The array has 5 of
  // its 6 bytes, so a read that stored whole elements first would be noticed.
  Case cases[] = {
      {"int32 with 3 bytes", Create_Int32_Primitive(&s, &s.I32), {1, 2, 3}},
      {"int64 with 7 bytes", Create_Int64_Primitive(&s, &s.I64), {1, 2, 3, 4, 5, 6, 7}},
      {"uint16 with 1 byte", Create_UInt16_Primitive(&s, &s.U16), {1}},
      {"uint8 with nothing", Create_UInt8_Primitive(&s, &s.U8), {}},
      {"double with 4 bytes", Create_Double_Primitive(&s, &s.D), {1, 2, 3, 4}},
      {"zigzag without end", Create_Int32_Primitive(&s, &s.I32, true), {0x80, 0x80}},
      {"varint of six bytes", Create_UInt32_Primitive(&s, &s.U32, true),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"string without length", Create_String_Primitive(&s, &s.Text), {}},
      {"string length cut", Create_String_Primitive(&s, &s.Text), {0x85}},
      {"string longer than the data", Create_String_Primitive(&s, &s.Text), {0x05, 'a', 'b'}},
      {"huge string length", Create_String_Primitive(&s, &s.Text),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}},
      {"wide string longer than the data", Create_Wide_String_Primitive(&s, &s.Wide),
       {0x08, 'a', 0, 'b', 0}},
      {"fixed array short", Create_Buffer_Primitive(&s, &s.Fixed[0], 3), {1, 2, 3, 4, 5}},
      {"time with 7 bytes", KWTimeTypePrimitive::Create(&s, &s.Stamp), {1, 2, 3, 4, 5, 6, 7}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scalars m;
    // Values other than the defaults, so a member that was cleared or partly overwritten would
    // differ afterwards.
    m.I32 = 11;
    m.I64 = 12;
    m.U16 = 13;
    m.U8 = 14;
    m.D = 15;
    m.U32 = 16;
    m.Text = "old";
    m.Wide = u"old";
    m.Fixed[0] = 17;
    m.Stamp = KWTimeType(18, 0);
    // Encoding the member with the primitive under test gives one form of comparison that suits
    // every type in the table.
    const Bytes before = Wire_Of(*c.primitive, &m);
    MsgStreamClass stream = Stream_Of(c.wire);
    FieldList fields;
    fields.push_back(std::move(c.primitive));
    EXPECT_EQ(Read_Fields(fields, &m, stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
    // Goes through the list because the primitive was moved there and the case no longer owns it.
    EXPECT_EQ(Wire_Of(*fields[0], &m), before);
  }
}
