/*
 * Pins the exact bytes that library messages put on the wire, and what reading them back does to
 * fields, stream positions and metrics. Messages are written to a fresh stream and compared byte
 * by byte. Reading takes two steps on one stream: Read_Message consumes the id and makes the
 * object, then read fills its fields from the bytes that follow. The last tests cover
 * MessageBuffer, which carries a range of raw bytes instead of fields.
 */
#include "KWLive/BaseMessage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KWLive/LibraryMessages.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/KWLive/testdata/SampleRecorder.h"
#include "KWStats/Metrics.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;

namespace {

Bytes Written(const BaseMessage& message) {
  MsgStreamClass stream;
  // EXPECT, not ASSERT: gtest's fatal form needs a void function, and this one returns the bytes.
  EXPECT_TRUE(message.write(stream).ok());
  return Bytes_Of(stream);
}

}  // namespace

TEST(BaseMessage, WireImagesOfLibraryMessages) {
  KW::PingMessage ping;
  ping.Value = 5;
  EXPECT_EQ(Written(ping), (Bytes{0x01, 0x05, 0x00, 0x00, 0x00}));
  KW::PongMessage pong;
  pong.Value = -1;
  EXPECT_EQ(Written(pong), (Bytes{0x09, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Written(KW::EmptyMessage()), (Bytes{0x29}));
  EXPECT_EQ(Written(KW::ASyncImplBaseMessage()), (Bytes{0x11}));

  KW::TestMessage test;
  test.Value = 0x01020304;
  test.Text = "hi";
  test.Value64 = 0x1122334455667788ull;
  // Two id bytes, Value low byte first, one length byte (2) before the text, then the eight bytes
  // of Value64.
  EXPECT_EQ(Written(test), (Bytes{0xF8, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x02, 'h', 'i', 0x88, 0x77,
                                  0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  KW::IPCHelloMessage hello;
  hello.PID = 0x1234;
  hello.ProtocolHash = "AB";
  EXPECT_EQ(Written(hello), (Bytes{0x41, 0x34, 0x12, 0x00, 0x00, 0x02, 'A', 'B'}));
}

TEST(BaseMessage, TypeRecordAndHook) {
  KW::EmptyMessage empty;
  EXPECT_STREQ(empty.Get_Type()->Name, "BaseMessage");
  // The same address, not just an equal name: EmptyMessage reports the base's own record.
  EXPECT_EQ(empty.Get_Type(), &BaseMessage::Type_Record);
  EXPECT_EQ(BaseMessage::Type_Record.Name_Hash, FNV1_Hash("BaseMessage"));
  empty.Message_Hook();
}

TEST(BaseMessage, ReadFailureLeavesLaterMembersAtDefaults) {
  // The int32 is cut short: nothing of the message is read.
  MsgStreamClass stream = Stream_Of({0xF8, 0xFF, 0x01, 0x02});
  // Takes F8 FF as the id, which leaves two bytes for an int32 that needs four.
  RefCountPtr<BaseMessage> message = KW::MsgID::Read_Message(stream);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->read(stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
  const auto* test = static_cast<const KW::TestMessage*>(message.Get());
  EXPECT_EQ(test->Value, 0);
  EXPECT_EQ(test->Text, "");
  EXPECT_EQ(test->Value64, 0u);
}

TEST(BaseMessage, ReadAndWriteRecordTheirMetrics) {
  SampleRecorder recorder;
  KW::TestMessage test;
  test.Text = "abc";
  MsgStreamClass stream;
  ASSERT_TRUE(test.write(stream).ok());
  RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
  ASSERT_TRUE(back->read(stream).ok());
  MsgStreamClass cut = Stream_Of({0x01, 0x07});
  RefCountPtr<BaseMessage> ping = KW::MsgID::Read_Message(cut);
  EXPECT_FALSE(ping->read(cut).ok());

  EXPECT_EQ(recorder.Profiles,
            (std::vector<std::string>{"BaseMessage::write", "BaseMessage::read", "BaseMessage::read"}));
  // Bytes moved: the write includes the two id bytes, the reads only the fields; a
  // failed read still records what it consumed.
  using Sample = std::pair<std::string, int64_t>;
  // 18 is 2 id bytes + 4 + 1 length byte + 3 of text + 8; the read drops the id, giving 16. The
  // cut ping has one byte left for a four-byte field, so it consumes 0.
  EXPECT_EQ(recorder.Values, (std::vector<Sample>{{"MsgID::TEST_MESSAGE", 18},
                                                 {"MsgID::TEST_MESSAGE", 16},
                                                 {"MsgID::PING_MESSAGE", 0}}));
}

TEST(BaseMessage, MessageBufferTakesARangeAndWritesItRaw) {
  MsgStreamClass source;
  for (uint8_t i = 0; i < 30; ++i) source.Write_Byte(i);
  source.Seek_Read(10, SEEK_ABSOLUTE);
  // The second argument is an end offset, not a count: read position 10 and end 20 give bytes 10
  // to 19.
  KW::MessageBuffer buffer(source, 20);
  EXPECT_EQ(source.Get_Read_Position(), 10u);
  EXPECT_EQ(source.Get_Write_Position(), 30u);
  EXPECT_EQ(Bytes_Of(buffer.Stream), (Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(buffer.Stream.Get_Read_Position(), 0u);

  MsgStreamClass out;
  // A byte already in place shows that write appends, and that no id precedes the raw bytes.
  out.Write_Byte(0xEE);
  ASSERT_TRUE(buffer.write(out).ok());
  EXPECT_EQ(Bytes_Of(out), (Bytes{0xEE, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  MsgStreamClass nothing_read = Stream_Of({1, 2, 3});
  EXPECT_TRUE(buffer.read(nothing_read).ok());
  EXPECT_EQ(nothing_read.Get_Read_Position(), 0u);
}

TEST(BaseMessage, MessageBufferAcrossSegments) {
  MsgStreamClass source;
  for (uint32_t i = 0; i < 9000; ++i) source.Write_Byte(uint8_t(i * 7));
  // With 4000-byte segments, the range 3500 to 8500 crosses the boundaries at 4000 and 8000.
  source.Seek_Read(3500, SEEK_ABSOLUTE);
  KW::MessageBuffer buffer(source, 8500);
  const Bytes bytes = Bytes_Of(buffer.Stream);
  ASSERT_EQ(bytes.size(), 5000u);
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(bytes[i], uint8_t((i + 3500) * 7));
  MsgStreamClass out;
  buffer.write(out);
  EXPECT_EQ(Bytes_Of(out), bytes);
}
