/*
 * Drives the four object primitives through one Members record: values are written and compared
 * with exact wire bytes, then read back into a second record. The primitives are built once from
 * the addresses in a layout object and then used on other Members objects, which works because
 * each keeps only an offset. Further tests feed hand-made bytes for nulls, unregistered ids,
 * truncation, huge counts and deep nesting, with AssertRecorder catching what is reported
 * meanwhile. The last tests go through whole messages, where Read_Message takes the id and creates
 * the object before read fills in its fields.
 */
#include "KWLive/ObjectPrimitives.h"

#include <gtest/gtest.h>

#include <functional>

#include "KWLive/LibraryMessages.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;
using message_test::CheckedTestMessage;
using message_test::NestTestMessage;
using message_test::ObjectsTestMessage;

namespace {

// Before keeps the tested members away from offset 0, so a primitive that ignored its offset would
// touch the wrong bytes and be noticed.
struct Members {
  uint64_t Before = 0;
  NameRefClass Name;
  BitVectorClass Bits;
  DynamicBitStreamClass Stream;
  RefCountPtr<BaseMessage> Message;
};

// Lends only its addresses to the creation functions below. It is declared first because globals
// of one source file are constructed in order of declaration.
const Members g_layout;
const MsgProtocolPrimitivePtr g_name = Create_Name_Ref_Primitive(&g_layout, &g_layout.Name);
const MsgProtocolPrimitivePtr g_bits = Create_Bit_Vector_Primitive(&g_layout, &g_layout.Bits);
const MsgProtocolPrimitivePtr g_stream = Create_Bit_Stream_Primitive(&g_layout, &g_layout.Stream);
const MsgProtocolPrimitivePtr g_message = Create_Message_Primitive(&g_layout, &g_layout.Message);

// The nest chain: depth NestTestMessages, each holding the next, the last holding null.
Bytes Nest_Chain(uint32_t depth) {
  // Ids run from the outermost message inwards, but the tail bytes come back from the innermost
  // outwards, since a message reads its Tail only after its Inner is complete. Depth 2 gives 10 7D
  // 10 7D 19 00 01: the inner message has Tail 0, the outer one Tail 1.
  Bytes wire;
  for (uint32_t i = 0; i < depth; ++i) wire = wire + Bytes{0x10, 0x7D};  // id 4002
  wire.push_back(0x19);
  for (uint32_t i = 0; i < depth; ++i) wire.push_back(uint8_t(i));
  return wire;
}

}  // namespace

TEST(ObjectPrimitives, Definitions) {
  EXPECT_EQ(Definition_Of(*g_name), Text_Bytes("NameRefProtocolPrimativeV2"));
  EXPECT_EQ(Definition_Of(*g_bits), Text_Bytes("BitVectorProtocolPrimative"));
  EXPECT_EQ(Definition_Of(*g_stream), Text_Bytes("BitStreamProtocolPrimative"));
  EXPECT_EQ(Definition_Of(*g_message), Text_Bytes("KWLiveMessageProtocolPrimative"));
  // Literal lengths hold the texts to their spelling independently of Text_Bytes: a terminator or
  // a corrected misspelling that changed the length would show here.
  EXPECT_EQ(Definition_Of(*g_name).size(), 26u);
  EXPECT_EQ(Definition_Of(*g_message).size(), 30u);
}

TEST(ObjectPrimitives, NameWireForms) {
  struct Case {
    const char* label;
    std::function<void(Members&)> set;
    Bytes wire;
  } cases[] = {
      {"null", [](Members&) {}, {0x00, 0x00}},
      {"narrow", [](Members& m) { m.Name = NameRefClass(std::string_view("ab")); }, {0x00, 0x02, 'a', 'b'}},
      {"wide", [](Members& m) { m.Name = NameRefClass(std::u16string_view(u"ab")); },
       {0x01, 0x04, 'a', 0x00, 'b', 0x00}},
  };
  for (const Case& c : cases) {
    Members m;
    c.set(m);
    EXPECT_EQ(Wire_Of(*g_name, &m), c.wire) << c.label;
    Members back;
    MsgStreamClass stream = Stream_Of(c.wire);
    ASSERT_TRUE(g_name->Read(&back, stream)) << c.label;
    // Reading goes into a fresh record, so an equal name can only have come from the wire, or be
    // the null it started with.
    EXPECT_EQ(back.Name, m.Name) << c.label;
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  }
  // A 300-byte name takes a two-byte count; longer than one read chunk also works.
  Members m;
  // The count is a varint, low seven bits first: 3000 = 23 * 128 + 56, so the first byte is 56
  // with the continuation bit (B8) and the second is 23 (17 hex). With the kind byte in front,
  // that makes the three bytes compared below.
  const KW_string long_name(3000, 'n');
  m.Name = NameRefClass(std::string_view(long_name));
  Bytes wire = Wire_Of(*g_name, &m);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{0x00, 0xB8, 0x17}));
  Members back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(g_name->Read(&back, stream));
  EXPECT_EQ(back.Name.Get_String(), long_name);
  // An odd wide count drops the last half unit.
  Members odd;
  MsgStreamClass odd_stream = Stream_Of({0x01, 0x03, 'x', 0x00, 'y'});
  ASSERT_TRUE(g_name->Read(&odd, odd_stream));
  EXPECT_EQ(odd.Name.Get_Wide_String(), u"x");
}

TEST(ObjectPrimitives, NameCountZeroLeavesTheMember) {
  Members m;
  m.Name = NameRefClass(std::string_view("kept"));
  // A null name also has count 0, so null survives a round trip only into a member that is null
  // already, as in a fresh message. Reading into a reused object keeps the old name.
  MsgStreamClass stream = Stream_Of({0x01, 0x00});
  ASSERT_TRUE(g_name->Read(&m, stream));
  EXPECT_EQ(m.Name.Get_String(), "kept");
}

TEST(ObjectPrimitives, NameAtEightBytesIntoTheMember) {
  struct Record {
    uint64_t Key = 0;
    NameRefClass Name;
  };
  // The factory gets the address of Entry, not of Name, and adds the 8 itself. The offset it must
  // reach is therefore that of Entry plus 8.
  struct Holder {
    uint32_t Head = 0;
    Record Entry;
  } holder;
  // Ties the test to the fixed 8 in the factory: if Record's layout changed, the build would stop
  // instead of the test reading a wrong address.
  static_assert(offsetof(Record, Name) == 8);
  MsgProtocolPrimitivePtr primitive = Create_Name_Ref_Primitive_At_8(&holder, &holder.Entry);
  holder.Entry.Name = NameRefClass(std::string_view("at8"));
  EXPECT_EQ(Wire_Of(*primitive, &holder), (Bytes{0x00, 0x03, 'a', 't', '8'}));
}

TEST(ObjectPrimitives, BitVectorWireForms) {
  Members empty;
  EXPECT_EQ(Wire_Of(*g_bits, &empty), (Bytes{0x00}));
  Members ten;
  ten.Bits.Resize(10);
  ten.Bits.Set_Bit(0, true);
  ten.Bits.Set_Bit(9, true);
  // Bits fill each byte from its low end: bit 0 gives 01 in the first byte, bit 9 is bit 1 of the
  // second and gives 02. Ten bits take (10 + 7) / 8 = 2 bytes.
  EXPECT_EQ(Wire_Of(*g_bits, &ten), (Bytes{0x0A, 0x01, 0x02}));

  Members back;
  // Starting with 3 bits shows that a read replaces the old size instead of keeping or extending
  // it.
  back.Bits.Resize(3);
  MsgStreamClass stream = Stream_Of({0x0A, 0x81, 0x03});
  ASSERT_TRUE(g_bits->Read(&back, stream));
  EXPECT_EQ(back.Bits.Get_Count(), 10);
  EXPECT_EQ(Bytes(back.Bits.Get_Data(), back.Bits.Get_Data() + 2), (Bytes{0x81, 0x03}));
  // Unlike a name, a bit vector with count 0 is a real value: it empties the member that held ten
  // bits.
  MsgStreamClass zero = Stream_Of({0x00});
  ASSERT_TRUE(g_bits->Read(&back, zero));
  EXPECT_EQ(back.Bits.Get_Count(), 0);
  EXPECT_EQ(back.Bits.Get_Byte_Count(), 0u);
}

TEST(ObjectPrimitives, BitStreamWireFormZeroesUnusedBits) {
  Members m;
  m.Stream.Put_Data(0xABC, 12);
  // Stale bits beyond the write position must not go out.
  m.Stream.Get_Buffer_Ptr()[1] |= 0xF0;
  // The buffer now holds BC FA. Twelve bits need two bytes, of which the second keeps only its low
  // four bits, so FA goes out as 0A. Without the masking, equal streams could give different wire
  // bytes.
  EXPECT_EQ(Wire_Of(*g_stream, &m), (Bytes{0x0C, 0xBC, 0x0A}));

  Members back;
  MsgStreamClass stream = Stream_Of({0x0C, 0xBC, 0x0A});
  ASSERT_TRUE(g_stream->Read(&back, stream));
  // The bit count on the wire becomes the write position, while the read position starts at 0, so
  // the next Get_Data returns the first bits stored.
  EXPECT_EQ(back.Stream.Get_Write_Bit_Position(), 12);
  EXPECT_EQ(back.Stream.Get_Read_Bit_Position(), 0);
  EXPECT_EQ(back.Stream.Get_Data(12), 0xABCu);

  Members none;
  EXPECT_EQ(Wire_Of(*g_stream, &none), (Bytes{0x00}));
  MsgStreamClass zero = Stream_Of({0x00});
  // The target still holds the 12 bits from above, so this shows that a zero count clears the
  // stream.
  ASSERT_TRUE(g_stream->Read(&back, zero));
  EXPECT_EQ(back.Stream.Get_Write_Bit_Position(), 0);
}

TEST(ObjectPrimitives, BitStreamAcrossSegments) {
  Members m;
  // The product wraps modulo 2^32 and only its low 7 bits are stored. As the multiplier is odd,
  // those bits run through all 128 values before repeating, so a lost or doubled byte at a segment
  // edge shifts the values and shows up.
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_TRUE(m.Stream.Put_Data(i * 2654435761u, 7));
  MsgStreamClass stream;
  stream.Write_Byte(0xEE);  // the field starts off the segment grid
  g_stream->Write(&m, stream);
  // 70000 bits are 8750 bytes, with a three-byte count and the leading EE in front: 8754 in all.
  // This check keeps the test meaningful should the segment size grow.
  EXPECT_GT(stream.Get_Size(), 2 * SEGMENT_SIZE);
  uint8_t skip = 0;
  stream.Read_Byte(skip);
  Members back;
  ASSERT_TRUE(g_stream->Read(&back, stream));
  EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  ASSERT_EQ(back.Stream.Get_Write_Bit_Position(), 70000);
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(back.Stream.Get_Data(7), (i * 2654435761u) & 0x7F);
}

TEST(ObjectPrimitives, EmbeddedNullAndUnregistered) {
  Members m;
  EXPECT_EQ(Wire_Of(*g_message, &m), (Bytes{0x19}));

  Members back;
  // The member starts out holding a message, so the null found afterwards must have been set by
  // the read. The 42 behind the id belongs to whatever field comes next and must stay unread.
  back.Message = KW::MsgID::Create_Message_By_Id(KW::MsgID::PING_MESSAGE);
  MsgStreamClass null_stream = Stream_Of({0x19, 0x42});
  ASSERT_TRUE(g_message->Read(&back, null_stream));
  EXPECT_EQ(back.Message, nullptr);
  EXPECT_EQ(null_stream.Get_Bytes_Left(), 1u);

  // An unregistered id consumes only its own bytes.
  back.Message = KW::MsgID::Create_Message_By_Id(KW::MsgID::PING_MESSAGE);
  MsgStreamClass unknown = Stream_Of({0xF8, 0x7F, 0x05, 0x00, 0x00, 0x00});
  ASSERT_TRUE(g_message->Read(&back, unknown));
  EXPECT_EQ(back.Message, nullptr);
  EXPECT_EQ(unknown.Get_Read_Position(), 2u);
}

TEST(ObjectPrimitives, EmbeddedMessageRoundTrip) {
  Members m;
  RefCountPtr<KW::TestMessage> inner(new KW::TestMessage());
  inner->Value = -2;
  inner->Text = "in";
  inner->Value64 = 9;
  m.Message = inner;
  const Bytes wire = Wire_Of(*g_message, &m);
  // F8 FF is the id, FE FF FF FF is -2 in little-endian, 02 is the text length before "in", and
  // the 9 fills eight bytes.
  EXPECT_EQ(wire, (Bytes{0xF8, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x02, 'i', 'n', 9, 0, 0, 0, 0, 0, 0, 0}));

  Members back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(g_message->Read(&back, stream));
  ASSERT_NE(back.Message, nullptr);
  EXPECT_EQ(back.Message->Get_Ref_Count(), 1);  // the member holds the only reference
  const auto* read = static_cast<const KW::TestMessage*>(back.Message.Get());
  // The static_cast above checks nothing at run time; comparing the address of the type's id is
  // what shows that a TestMessage was created.
  EXPECT_EQ(read->Get_Msg_ID(), &KW::TestMessage::Msg_ID);
  EXPECT_EQ(read->Value, -2);
  EXPECT_EQ(read->Text, "in");
  EXPECT_EQ(read->Value64, 9u);
}

TEST(ObjectPrimitives, NestingWithinTheLimitReads) {
  const Bytes wire = Nest_Chain(MAX_EMBEDDED_MESSAGE_DEPTH);
  Members back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(g_message->Read(&back, stream));
  EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  uint32_t depth = 0;
  for (const BaseMessage* at = back.Message.Get(); at != nullptr; ++depth) {
    const auto* nest = static_cast<const NestTestMessage*>(at);
    // The tails were numbered from the innermost message, so the outermost, met first, holds 31
    // and the last one 0.
    EXPECT_EQ(nest->Tail, uint8_t(MAX_EMBEDDED_MESSAGE_DEPTH - 1 - depth));
    at = nest->Inner.Get();
  }
  EXPECT_EQ(depth, MAX_EMBEDDED_MESSAGE_DEPTH);
}

// Truncated and hostile encodings: each read fails cleanly, nothing fatal is raised.
TEST(ObjectPrimitives, MalformedInputFailsCleanly) {
  // Each entry breaks one rule. In "short bytes", 11 hex announces 17 bits, which need 3 bytes
  // where 2 follow. FF FF FF FF 0F is 2^32 - 1: adding 7 in 32 bits would wrap to 6 and give a
  // length of 0 bytes, so such a count must be refused before rounding. 80 80 80 80 08 is 2^31,
  // one more than an int32 holds.
  struct Case {
    const char* label;
    const MsgProtocolPrimitive* primitive;
    Bytes wire;
  } cases[] = {
      {"name: no kind byte", g_name.get(), {}},
      {"name: no count", g_name.get(), {0x00}},
      {"name: unfinished count", g_name.get(), {0x00, 0x80}},
      {"name: count beyond the bytes", g_name.get(), {0x00, 0x03, 'a', 'b'}},
      {"name: huge wide count", g_name.get(), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}},
      {"bit vector: no count", g_bits.get(), {}},
      {"bit vector: short bytes", g_bits.get(), {0x0A, 0x01}},
      {"bit vector: huge count", g_bits.get(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3}},
      {"bit vector: beyond the largest vector", g_bits.get(), {0xF9, 0xFF, 0xFF, 0xFF, 0x07}},
      {"bit stream: no count", g_stream.get(), {}},
      {"bit stream: short bytes", g_stream.get(), {0x11, 0x01, 0x02}},
      {"bit stream: huge count", g_stream.get(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}},
      {"bit stream: beyond int32", g_stream.get(), {0x80, 0x80, 0x80, 0x80, 0x08, 0x01}},
      {"message: no id", g_message.get(), {}},
      {"message: id cut after one byte", g_message.get(), {0xF8}},
      {"message: nested fields cut short", g_message.get(), {0x01, 0x05, 0x00}},
      {"message: nested string beyond the bytes", g_message.get(), {0xF8, 0xFF, 1, 0, 0, 0, 0x40, 'x'}},
      {"message: nested id cut", g_message.get(), {0x10, 0x7D, 0xF8}},
      {"message: nesting beyond the limit", g_message.get(), Nest_Chain(MAX_EMBEDDED_MESSAGE_DEPTH + 1)},
      {"message: deep hostile chain", g_message.get(), Nest_Chain(5000)},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps the asserts apart, so a fatal one is reported under the
    // right label.
    AssertRecorder recorder;
    Members m;
    MsgStreamClass stream = Stream_Of(c.wire);
    EXPECT_FALSE(c.primitive->Read(&m, stream)) << c.label;
    EXPECT_LE(stream.Get_Read_Position(), c.wire.size());
    for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << c.label << ": " << a.Expression;
  }
}

TEST(ObjectPrimitives, RefusedNestedValueIsReportedAndTheReadGoesOn) {
  // Checked{Text "aXb" refused}, then the outer message's tail byte.
  const Bytes wire = {0x10, 0x7D, 0x18, 0x7D, 0x03, 'a', 'X', 'b', 0x07, 0x00, 0x00, 0x00};
  // Read_Message takes 10 7D, the Inner field takes 18 7D and the refused text, and Tail takes 07.
  // The three zeros stay unread.
  MsgStreamClass stream = Stream_Of(wire);
  RefCountPtr<BaseMessage> outer = KW::MsgID::Read_Message(stream);
  ASSERT_NE(outer, nullptr);
  AssertRecorder recorder;
  EXPECT_TRUE(outer->read(stream).ok());
  EXPECT_EQ(recorder.Count("ok"), 1u);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
  const auto* nest = static_cast<const NestTestMessage*>(outer.Get());
  ASSERT_NE(nest->Inner, nullptr);
  // A refused value is still stored: validation stops the nested read after the text has reached
  // its member.
  EXPECT_EQ(static_cast<const CheckedTestMessage*>(nest->Inner.Get())->Text, "aXb");
  // The nested number was never read: the outer tail took the next byte.
  EXPECT_EQ(static_cast<const CheckedTestMessage*>(nest->Inner.Get())->Number, 0);
  EXPECT_EQ(nest->Tail, 0x07);

  // A refusal deeper down does not excuse bytes that run out further up.
  const Bytes cut = {0x10, 0x7D, 0x10, 0x7D, 0x18, 0x7D, 0x01, 'X'};
  // The innermost text is refused, so the middle message goes on to its own Tail, for which no
  // byte is left. The rejection mark must be used up by then; if it lingered, the top message
  // would take this shortage for another refusal and succeed.
  MsgStreamClass cut_stream = Stream_Of(cut);
  RefCountPtr<BaseMessage> top = KW::MsgID::Read_Message(cut_stream);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->read(cut_stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
}

TEST(ObjectPrimitives, ObjectsMessageRoundTrip) {
  RefCountPtr<ObjectsTestMessage> m(new ObjectsTestMessage());
  m->Name = NameRefClass(std::string_view("objects"));
  m->WideName = NameRefClass(std::u16string_view(u"wide \u00E9"));
  m->Bits.Resize(13);
  // Bit 12 is the last of 13 and lies in the second byte, so a byte count rounded down would lose
  // it.
  m->Bits.Set_Bit(12, true);
  m->Stream.Put_Data(0x5, 3);
  RefCountPtr<KW::PingMessage> ping(new KW::PingMessage());
  ping->Value = 99;
  m->Nested = ping;
  m->Tail = -1;

  MsgStreamClass stream;
  // write puts the id in front of the fields, which is why Read_Message can start on the same
  // stream.
  ASSERT_TRUE(m->write(stream).ok());
  RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->read(stream).ok());
  EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  const auto* read = static_cast<const ObjectsTestMessage*>(back.Get());
  EXPECT_EQ(read->Name, m->Name);
  EXPECT_EQ(read->WideName, m->WideName);
  EXPECT_EQ(read->Bits.Get_Count(), 13);
  EXPECT_EQ(read->Bits.Get_Bit(12), 1);
  EXPECT_EQ(read->Stream.Get_Write_Bit_Position(), 3);
  ASSERT_NE(read->Nested, nullptr);
  EXPECT_EQ(static_cast<const KW::PingMessage*>(read->Nested.Get())->Value, 99);
  // Tail follows the nested message, so its value is right only if every field before it consumed
  // exactly its own bytes.
  EXPECT_EQ(read->Tail, -1);
}
