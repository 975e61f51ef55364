/*
 * Runs a message holding every kind of field through its list of primitives, and tests the shared
 * offset helper. Fill_Sample supplies a small and a large value set; Encode turns a message into
 * bytes, which are then read back whole, cut short, altered, or moved about inside a segmented
 * buffer. A read must either succeed or return KWLIVE_BAD_MESSAGE_READ, and no fatal assert may be
 * raised by altered bytes. The definition bytes are checked at both ends of the list.
 */
#include "KWLive/ProtocolPrimitives.h"

#include <gtest/gtest.h>

#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/KWLive/testdata/PrimitiveTestMessage.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;

namespace {

Bytes Encode(const FieldList& fields, const AllKindsMessage& message) {
  MsgStreamClass stream;
  Write_Fields(fields, &message, stream);
  return Bytes_Of(stream);
}

}  // namespace

TEST(ProtocolPrimitives, EveryKindRoundTrips) {
  const FieldList fields = Make_All_Kinds_Fields();
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    AllKindsMessage sent;
    Fill_Sample(sent, large);
    const Bytes wire = Encode(fields, sent);
    if (large) {
      EXPECT_GT(wire.size(), 3 * 4000u);
    }

    AllKindsMessage received;
    MsgStreamClass stream = Stream_Of(wire);
    ASSERT_TRUE(Read_Fields(fields, &received, stream).ok());
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
    // Encoding the received message again compares every field at once, including those with no
    // direct check below.
    EXPECT_EQ(Encode(fields, received), wire);
    // A few members compared directly, so that a symmetric fault cannot hide.
    EXPECT_EQ(received.I64, sent.I64);
    EXPECT_EQ(received.Text, sent.Text);
    EXPECT_EQ(received.Wide, sent.Wide);
    EXPECT_EQ(received.Doubles, sent.Doubles);
    EXPECT_EQ(received.Names, sent.Names);
    EXPECT_EQ(received.Map, sent.Map);
    EXPECT_EQ(received.Stamp, sent.Stamp);
    EXPECT_EQ(received.Hops[0].Text, "first");
  }
}

TEST(ProtocolPrimitives, RoundTripAfterPrependEraseAndResize) {
  const FieldList fields = Make_All_Kinds_Fields();
  AllKindsMessage sent;
  Fill_Sample(sent, true);
  const Bytes wire = Encode(fields, sent);

  RefCountPtr<SegmentedByteBufferClass> buffer = Create_Segmented_Byte_Buffer();
  MsgStreamClass stream(buffer);
  // Junk in front that straddles a segment edge, then the message.
  const Bytes junk(3990, 0x5A);
  stream.Write(junk.data(), uint32_t(junk.size()));
  Write_Fields(fields, &sent, stream);
  // Drop the junk: positions move back with it.
  EXPECT_EQ(stream.Erase(0, uint32_t(junk.size())), int32_t(junk.size()));
  // The write position stood at 3990 plus the message size; erasing in front of it must pull it
  // back by 3990, or later writes would leave a gap.
  EXPECT_EQ(stream.Get_Write_Position(), wire.size());
  // A header put in front of the body, skipped by the reader.
  const uint8_t header[7] = {1, 2, 3, 4, 5, 6, 7};
  buffer->Get_Buffer().Prepend(header, sizeof(header));
  // Room reserved behind the message stays zero and is not read.
  EXPECT_EQ(stream.Resize(stream.Get_Size() + 5000), int32_t(wire.size() + 7 + 5000));

  // A second stream over the same buffer has its own read position, so it has to skip the 7 header
  // bytes itself. It then sees the message followed by the 5000 reserved bytes.
  MsgStreamClass reader(buffer);
  EXPECT_EQ(reader.Seek_Read(sizeof(header), SEEK_ABSOLUTE), sizeof(header));
  AllKindsMessage received;
  ASSERT_TRUE(Read_Fields(fields, &received, reader).ok());
  // Stopping exactly here shows that no field ran on into the reserved zeros.
  EXPECT_EQ(reader.Get_Read_Position(), sizeof(header) + wire.size());
  EXPECT_EQ(Encode(fields, received), wire);
}

TEST(ProtocolPrimitives, EveryTruncationFailsCleanly) {
  const FieldList fields = Make_All_Kinds_Fields();
  for (bool large : {false, true}) {
    AllKindsMessage sent;
    Fill_Sample(sent, large);
    const Bytes wire = Encode(fields, sent);
    // The small message is cut at every length, the large one at every 97th to limit the run time.
    // The full length is left out because it would succeed; each shorter prefix must fail, as the
    // last field is a pair of fixed-width numbers that cannot do without its final byte.
    const size_t step = large ? 97 : 1;
    for (size_t length = 0; length < wire.size(); length += step) {
      MsgStreamClass stream = Stream_Of(Bytes(wire.begin(), wire.begin() + long(length)));
      AllKindsMessage received;
      ASSERT_EQ(Read_Fields(fields, &received, stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ)
          << "prefix of " << length << " of " << wire.size() << " bytes";
    }
  }
}

TEST(ProtocolPrimitives, CorruptBytesReadOrFailCleanly) {
  const FieldList fields = Make_All_Kinds_Fields();
  AllKindsMessage sent;
  Fill_Sample(sent, false);
  const Bytes wire = Encode(fields, sent);
  AssertRecorder recorder;  // the fixed array's count check reports, never ends the test
  size_t failures = 0;
  for (size_t at = 0; at < wire.size(); ++at) {
    // 80 and FF set the continuation bit of a varint, 00 and 7F clear it, so counts and lengths
    // become unfinished, huge, empty or merely wrong. A replacement may equal the original byte or
    // change just a plain number, which is why success is accepted too.
    for (uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes corrupt = wire;
      corrupt[at] = value;
      MsgStreamClass stream = Stream_Of(corrupt);
      AllKindsMessage received;
      const KW::ErrorType result = Read_Fields(fields, &received, stream);
      ASSERT_TRUE(result.ok() || result.Get_Code() == KWLIVE_BAD_MESSAGE_READ);
      if (!result.ok()) ++failures;
    }
  }
  // Guards the test itself: if no alteration made a read fail, the loop would have proved nothing
  // about the failure path.
  EXPECT_GT(failures, 0u);
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;
}

TEST(ProtocolPrimitives, DefinitionOfTheWholeMessage) {
  const FieldList fields = Make_All_Kinds_Fields();
  MsgStreamClass stream;
  for (const MsgProtocolPrimitivePtr& field : fields) field->Write_Definition(stream);
  const Bytes definition = Bytes_Of(stream);
  // Starts with the char member: "NumericProtocolPrimative", flag 0, width 1.
  EXPECT_EQ(Bytes(definition.begin(), definition.begin() + 29),
            Text_Bytes("NumericProtocolPrimative", {0, 1, 0, 0, 0}));
  // Ends with the pair composite.
  const Bytes tail = Text_Bytes("CompositeProtocolPrimitive") +
                     Text_Bytes("NumericProtocolPrimative", {0, 2, 0, 0, 0}) +
                     Text_Bytes("NumericProtocolPrimative", {0, 4, 0, 0, 0});
  ASSERT_GT(definition.size(), tail.size());
  EXPECT_EQ(Bytes(definition.end() - long(tail.size()), definition.end()), tail);
}

TEST(ProtocolPrimitives, MemberOffsets) {
  AllKindsMessage m;
  EXPECT_EQ(Member_Offset(&m, &m.C), 0u);
  const auto distance = [&m](const void* member) {
    return uint32_t(static_cast<const uint8_t*>(member) - reinterpret_cast<const uint8_t*>(&m));
  };
  EXPECT_EQ(Member_Offset(&m, &m.Pair), distance(&m.Pair));
  // Registrations may use base 0 with the offset itself as the address, so a null base has to give
  // back that number unchanged.
  EXPECT_EQ(Member_Offset(nullptr, reinterpret_cast<const void*>(uintptr_t(12))), 12u);
  EXPECT_EQ(Create_Int32_Primitive(&m, &m.I32)->Get_Offset(), distance(&m.I32));
  // Created before the call, so that the fatal assert raised by it is recorded and can be
  // examined.
  AssertRecorder recorder;
  Member_Offset(&m.Pair, &m.C);  // a member before its base: a registration error
  ASSERT_EQ(recorder.Count("member lies inside its message"), 1u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
}
