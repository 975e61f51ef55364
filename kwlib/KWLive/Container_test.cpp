#include "KWLive/Container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "KWLive/Compression.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SequencePrimitives.h"
#include "KWLive/SecurityContext.h"
#include "KWLive/SegmentedBuffer.h"
#include "KWLive/UberPing.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"
#include "testing/SyscallCount.h"
#include "testing/TestBytes.h"

using namespace primitive_test;

namespace {

using kw_test::Random_Bytes;

constexpr uint16_t RAW_TEST_MESSAGE = 4030;
constexpr uint16_t BLOB_TEST_MESSAGE = 4031;

// A type that may travel in a raw batch.
class RawTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    const RawTestMessage m;
    id.Set_Flags(KW::MsgID::RAW_BATCH_FLAG);
    id.Add_Field(Create_UInt32_Primitive(&m, &m.Value));
  }
  static inline KW::TypedMsgID<RawTestMessage> Msg_ID{
      RAW_TEST_MESSAGE, "MsgID::RAW_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  uint32_t Value = 0;
};

// Any number of bytes as one raw block.
class BlobTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    const BlobTestMessage m;
    id.Add_Field(Create_Vector_Primitive(&m, &m.Data));
  }
  static inline KW::TypedMsgID<BlobTestMessage> Msg_ID{
      BLOB_TEST_MESSAGE, "MsgID::BLOB_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  std::vector<uint8_t> Data;
};

RefCountPtr<BaseMessage> Make_Blob(const Bytes& data) {
  RefCountPtr<BlobTestMessage> m(new BlobTestMessage());
  m->Data = data;
  return RefCountPtr<BaseMessage>(m.Get());
}

RefCountPtr<BaseMessage> Make_Test(int32_t value, const std::string& text) {
  RefCountPtr<KW::TestMessage> m(new KW::TestMessage());
  m->Value = value;
  m->Text = text;
  m->Value64 = 0x1122334455667788ull + uint64_t(value);
  return RefCountPtr<BaseMessage>(m.Get());
}

RefCountPtr<BaseMessage> Make_Mixed() {
  RefCountPtr<message_test::MixedTestMessage> m(new message_test::MixedTestMessage());
  m->Fill_Sample();
  return RefCountPtr<BaseMessage>(m.Get());
}

RefCountPtr<BaseMessage> Make_Raw(uint32_t value) {
  RefCountPtr<RawTestMessage> m(new RawTestMessage());
  m->Value = value;
  return RefCountPtr<BaseMessage>(m.Get());
}

Bytes Wire_Of(const BaseMessage& message) {
  MsgStreamClass stream;
  message.write(stream);
  return Bytes_Of(stream);
}

std::vector<Bytes> Wires_Of(const ContainerClass::MessageList& messages) {
  std::vector<Bytes> out;
  for (const auto& m : messages) out.push_back(m ? Wire_Of(*m) : Bytes{0x19});
  return out;
}

RefCountPtr<KW::ComSecurityContext> Make_Fixed_Context() {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const uint8_t iv[16] = {0xF0, 0xE0, 0xD0};
  RefCountPtr<KW::ComSecurityContext> context;
  EXPECT_TRUE(Create_Security_Context(context, key, 16, iv, 16));
  return context;
}

// Header and body as a reader decodes them, with the header checked against `context`.
KW::ErrorType Decode(MsgStreamClass& stream, ContainerClass& out,
                     KW::ComSecurityInterface* context = nullptr,
                     CompressionInterface* compression = nullptr,
                     ContainerSequenceClass* sequence = nullptr) {
  ContainerHeaderClass header;
  const KW::ErrorType result = header.Read(context, stream, sequence);
  if (!result.ok()) return result;
  out.Get_Header() = header;
  return out.read(stream, context, compression);
}

// A container around `body` whose header announces `body_length` (unkeyed).
Bytes Raw_Container(const Bytes& body, uint32_t body_length) {
  ContainerHeaderClass header;
  header.Set_Body_Length(body_length);
  MsgStreamClass stream;
  header.Write(stream);
  return Bytes_Of(stream) + body;
}

}  // namespace

TEST(ContainerTest, EmptyContainerIsSixKnownBytes) {
  ContainerClass container;
  MsgStreamClass stream;
  ASSERT_TRUE(container.Write_To_Stream(stream).ok());
  EXPECT_EQ(Bytes_Of(stream), (Bytes{0x01, 0x00, 0xBE, 0x23, 0xC2, 0x58}));
  EXPECT_EQ(container.Get_Header().Get_Check(), 0x58C223BEu);
  EXPECT_EQ(ContainerHeaderClass::Get_Minimum_Size(), 6u);
}

TEST(ContainerTest, LengthFieldIsTheSmallestThatHoldsTheBodyLength) {
  struct Case {
    uint32_t length;
    uint32_t field_size;
  };
  for (const Case& c : {Case{0, 1}, Case{255, 1}, Case{256, 2}, Case{65535, 2}, Case{65536, 3},
                        Case{16777215, 3}, Case{16777216, 4}, Case{0xFFFFFFFF, 4}}) {
    ContainerHeaderClass header;
    header.Set_Body_Length(c.length);
    EXPECT_EQ(header.Get_Length_Field_Size(), c.field_size) << c.length;
    EXPECT_EQ(header.Get_Flags(), uint8_t((c.field_size - 1) << 5)) << c.length;
    EXPECT_EQ(header.Get_Header_Size(), 5 + c.field_size) << c.length;
  }
  // Through write: bodies of 255 and 256 bytes.
  for (const uint32_t body_size : {255u, 256u}) {
    size_t text = 0;
    while (Wire_Of(*Make_Test(1, std::string(text, 'x'))).size() < body_size) ++text;
    ContainerClass container;
    container.Add_Message(Make_Test(1, std::string(text, 'x')).Get());
    MsgStreamClass stream;
    ASSERT_TRUE(container.Write_To_Stream(stream).ok());
    ASSERT_EQ(container.Get_Header().Get_Body_Length(), body_size);
    EXPECT_EQ(Bytes_Of(stream)[0], body_size == 256 ? 0x20 : 0x00) << body_size;
  }
}

TEST(ContainerTest, RoundTripsEveryWriteOption) {
  struct Case {
    const char* name;
    bool keyed;
    bool sequenced;
    bool compressed;
  };
  const Case cases[] = {
      {"plain", false, false, false},         {"compressed", false, false, true},
      {"keyed", true, false, false},          {"keyed compressed", true, false, true},
      {"keyed sequenced", true, true, false}, {"keyed sequenced compressed", true, true, true},
  };
  auto context = Make_Fixed_Context();
  for (const Case& c : cases) {
    RefCountPtr<ZLibCompression> sender_zip(new ZLibCompression());
    RefCountPtr<ZLibCompression> receiver_zip(new ZLibCompression());
    RefCountPtr<ContainerSequenceClass> send_counter(new ContainerSequenceClass());
    RefCountPtr<ContainerSequenceClass> receive_counter(new ContainerSequenceClass());
    KW::ComSecurityInterface* ctx = c.keyed ? context.Get() : nullptr;
    CompressionInterface* out_zip = c.compressed ? sender_zip.Get() : nullptr;
    CompressionInterface* in_zip = c.compressed ? receiver_zip.Get() : nullptr;

    // Two containers back to back: the compressor and the counter carry over.
    MsgStreamClass stream;
    std::vector<std::vector<Bytes>> sent;
    for (int n = 0; n < 2; ++n) {
      ContainerClass container;
      container.Add_Message(Make_Mixed().Get());
      container.Add_Message(Make_Test(n, "second message of the batch").Get());
      container.Add_Message(Make_Mixed().Get());
      ASSERT_TRUE(container.write(stream, ctx, out_zip, c.sequenced ? send_counter.Get() : nullptr)
                      .ok())
          << c.name;
      const ContainerHeaderClass& header = container.Get_Header();
      EXPECT_EQ(header.Is_Keyed(), c.keyed) << c.name;
      EXPECT_EQ(header.Is_Compressed(), c.compressed) << c.name;
      EXPECT_EQ(header.Has_Sequence(), c.sequenced) << c.name;
      EXPECT_FALSE(header.Is_Raw_Batch()) << c.name;
      sent.push_back(Wires_Of(container.Get_Messages()));
    }
    const Bytes wire = Bytes_Of(stream);

    MsgStreamClass received = Stream_Of(wire);
    for (int n = 0; n < 2; ++n) {
      ContainerClass container;
      ASSERT_TRUE(Decode(received, container, ctx, in_zip,
                         c.sequenced ? receive_counter.Get() : nullptr)
                      .ok())
          << c.name << " container " << n;
      EXPECT_EQ(Wires_Of(container.Get_Messages()), sent[n]) << c.name << " container " << n;
      if (c.sequenced) {
        EXPECT_EQ(container.Get_Header().Get_Sequence(), n) << c.name;
      }
    }
    EXPECT_EQ(received.Get_Read_Position(), wire.size()) << c.name;
    if (c.sequenced) {
      EXPECT_EQ(receive_counter->Get_Out_Of_Order_Count(), 0) << c.name;
    }

    // The body is hidden when keyed: the plain text of a message does not show.
    const std::string wire_text(wire.begin(), wire.end());
    EXPECT_EQ(wire_text.find("second message") == std::string::npos, c.keyed || c.compressed)
        << c.name;
  }
}

TEST(ContainerTest, SmallBodyIsSentUncompressed) {
  RefCountPtr<ZLibCompression> zip(new ZLibCompression());
  ContainerClass container;
  container.Add_Message(Make_Test(7, "short").Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.write(stream, nullptr, zip.Get(), nullptr).ok());
  EXPECT_FALSE(container.Get_Header().Is_Compressed());
  ContainerClass back;
  ASSERT_TRUE(Decode(stream, back).ok());  // no compressor needed
  EXPECT_EQ(Wires_Of(back.Get_Messages()), Wires_Of(container.Get_Messages()));
}

TEST(ContainerTest, RawBatchIsMarkedAndKeptWholeOnlyWhenAccepted) {
  ContainerClass container;
  container.Add_Message(Make_Raw(1).Get());
  container.Add_Message(Make_Raw(0xDEADBEEF).Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.Write_To_Stream(stream).ok());
  ASSERT_TRUE(container.Get_Header().Is_Raw_Batch());
  const Bytes wire = Bytes_Of(stream);
  const Bytes body(wire.begin() + 6, wire.end());

  // Default mode: message by message, and the raw mark is cleared.
  MsgStreamClass first = Stream_Of(wire);
  ContainerClass decoded;
  ASSERT_TRUE(Decode(first, decoded).ok());
  EXPECT_EQ(Wires_Of(decoded.Get_Messages()), Wires_Of(container.Get_Messages()));
  EXPECT_FALSE(decoded.Get_Header().Is_Raw_Batch());

  // Accepting raw bodies: one message buffer with the body bytes.
  MsgStreamClass second = Stream_Of(wire);
  ContainerClass whole;
  whole.Set_Accept_Raw(true);
  ASSERT_TRUE(Decode(second, whole).ok());
  ASSERT_EQ(whole.Get_Messages().size(), 1u);
  auto* buffer = dynamic_cast<KW::MessageBuffer*>(whole.Get_Messages()[0].Get());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Bytes_Of(buffer->Stream), body);
  EXPECT_EQ(second.Get_Read_Position(), wire.size());

  // One message without the flag spoils the batch.
  container.Add_Message(Make_Test(1, "x").Get());
  MsgStreamClass mixed;
  ASSERT_TRUE(container.Write_To_Stream(mixed).ok());
  EXPECT_FALSE(container.Get_Header().Is_Raw_Batch());
}

TEST(ContainerTest, AuxValueTravelsInTheHeader) {
  ContainerHeaderClass settings;
  settings.Set_Aux_Value(0xCAFEF00D);
  ContainerClass container(settings);
  container.Add_Message(Make_Test(3, "aux").Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.Write_To_Stream(stream).ok());
  EXPECT_EQ(container.Get_Header().Get_Header_Size(), 10u);
  const Bytes wire = Bytes_Of(stream);
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 6), (Bytes{0x0D, 0xF0, 0xFE, 0xCA}));

  ContainerClass back;
  ASSERT_TRUE(Decode(stream, back).ok());
  EXPECT_TRUE(back.Get_Header().Has_Aux_Value());
  EXPECT_EQ(back.Get_Header().Get_Aux_Value(), 0xCAFEF00Du);
}

TEST(ContainerTest, PingCarriesTheSendersTimingValue) {
  auto context = Make_Fixed_Context();
  for (KW::ComSecurityInterface* ctx : {static_cast<KW::ComSecurityInterface*>(nullptr),
                                        static_cast<KW::ComSecurityInterface*>(context.Get())}) {
    RefCountPtr<KW::UberPingMessage> ping(new KW::UberPingMessage());
    ContainerClass container;
    container.Add_Message(Make_Test(1, "before the ping").Get());
    container.Add_Message(ping.Get());
    MsgStreamClass stream;
    ASSERT_TRUE(container.write(stream, ctx, nullptr, nullptr).ok());
    const ContainerHeaderClass& sent = container.Get_Header();
    ASSERT_TRUE(sent.Has_Timing());
    ASSERT_EQ(ping->Hops.size(), 1u);  // the send hop
    const uint64_t send_time = ping->Hops[0].Time;

    // A slow sender: the field is patched after the check and the digest were made.
    Bytes wire = Bytes_Of(stream);
    wire[sent.Get_Timing_Offset()] = 0xE8;
    wire[sent.Get_Timing_Offset() + 1] = 0x03;  // 1000 ms

    MsgStreamClass received = Stream_Of(wire);
    ContainerClass back;
    ASSERT_TRUE(Decode(received, back, ctx).ok()) << (ctx != nullptr);
    EXPECT_EQ(back.Get_Header().Get_Timing_Value(), 1000);
    ASSERT_EQ(back.Get_Messages().size(), 2u);
    auto* got = dynamic_cast<KW::UberPingMessage*>(back.Get_Messages()[1].Get());
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->Hops.size(), 2u);
    EXPECT_EQ(got->Hops[0].Time, send_time + 1000);
    EXPECT_EQ(got->Hops[1].Time, back.Get_Header().Get_Receive_Time().Get_UInt64());
  }
}

TEST(ContainerTest, FiveBytesWaitForTheRest) {
  ContainerClass container;
  container.Add_Message(Make_Test(5, "waiting").Get());
  MsgStreamClass full;
  ASSERT_TRUE(container.Write_To_Stream(full).ok());
  const Bytes wire = Bytes_Of(full);

  MsgStreamClass stream = Stream_Of(Bytes(wire.begin(), wire.begin() + 5));
  ContainerHeaderClass header;
  EXPECT_EQ(header.Read(stream).Get_Code(), KWLIVE_NOT_ENOUGH_DATA);
  EXPECT_EQ(stream.Get_Read_Position(), 0u);
  stream.Write(wire.data() + 5, uint32_t(wire.size() - 5));
  ContainerClass back;
  ASSERT_TRUE(Decode(stream, back).ok());
  EXPECT_EQ(Wires_Of(back.Get_Messages()), Wires_Of(container.Get_Messages()));
}

TEST(ContainerTest, OneHeaderObjectDecodesConsecutiveHeaders) {
  ContainerClass big;
  big.Add_Message(Make_Test(1, std::string(400, 'b')).Get());
  ContainerClass small;
  small.Add_Message(Make_Test(2, "s").Get());
  MsgStreamClass stream;
  ASSERT_TRUE(big.Write_To_Stream(stream).ok());
  ASSERT_TRUE(small.Write_To_Stream(stream).ok());

  ContainerHeaderClass header;
  ASSERT_TRUE(header.Read(stream).ok());
  EXPECT_EQ(header.Get_Body_Length(), big.Get_Header().Get_Body_Length());
  stream.Seek_Read(header.Get_Body_Length(), SEEK_FROM_CURRENT);
  ASSERT_TRUE(header.Read(stream).ok());
  EXPECT_EQ(header.Get_Body_Length(), small.Get_Header().Get_Body_Length());
}

TEST(ContainerTest, NullEntryIsWrittenAsNullMessageAndStopsTheReader) {
  ContainerClass container;
  container.Set_Mark_Raw(false);
  container.Add_Message(Make_Test(1, "kept").Get());
  container.Add_Message(nullptr);
  container.Add_Message(Make_Test(2, "never read").Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.Write_To_Stream(stream).ok());
  const Bytes wire = Bytes_Of(stream);
  const Bytes first = Wire_Of(*container.Get_Messages()[0]);
  EXPECT_EQ(wire[6 + first.size()], 0x19);

  ContainerClass back;
  EXPECT_EQ(Decode(stream, back).Get_Code(), KWLIVE_NO_SUCH_MSG_ID);
  ASSERT_EQ(back.Get_Messages().size(), 1u);
  EXPECT_EQ(Wire_Of(*back.Get_Messages()[0]), first);
  EXPECT_EQ(stream.Get_Read_Position(), wire.size());
}

// Peer bytes that a reader refuses, each with its own code and without an assert that
// ends the process.
TEST(ContainerTest, CorruptContainersAreRefusedWithTheirCodes) {
  auto context = Make_Fixed_Context();
  const Bytes test_wire = Wire_Of(*Make_Test(9, "overrun"));
  const Bytes tail = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x33, 0x44};

  auto unkeyed = [&] {
    ContainerClass c;
    c.Add_Message(Make_Test(4, "unkeyed").Get());
    MsgStreamClass s;
    c.Write_To_Stream(s);
    return Bytes_Of(s);
  }();
  auto keyed = [&] {
    ContainerClass c;
    c.Add_Message(Make_Test(4, "keyed").Get());
    MsgStreamClass s;
    c.Write_To_Stream(s, context.Get());
    return Bytes_Of(s);
  }();
  Bytes bad_crc = unkeyed;
  bad_crc[3] ^= 0x01;
  Bytes bad_digest = keyed;
  bad_digest.back() ^= 0x80;
  // 5 MB announced in a 4-byte length field.
  const Bytes oversized = Raw_Container({}, 5u * 1024 * 1024);
  // The message's last field runs past the body into the bytes behind it.
  const Bytes overrun = Raw_Container(test_wire, uint32_t(test_wire.size() - 3)) + tail;
  // Only the first byte of a two-byte id (TEST_MESSAGE is 8191: F8 FF) is in the body.
  const Bytes cut_id = Raw_Container({0xF8}, 1) + Bytes{0xFF} + test_wire;
  const Bytes short_body = Bytes(unkeyed.begin(), unkeyed.end() - 1);
  const Bytes unregistered = Raw_Container({0xF8, 0xF8}, 2);  // id 7967, not registered

  struct Case {
    const char* name;
    Bytes wire;
    KW::ComSecurityInterface* context;
    uint16_t code;
  };
  const Case cases[] = {
      {"bad CRC", bad_crc, nullptr, KWLIVE_CONTAINER_CRC_PROBLEM},
      {"keyed read without context", keyed, nullptr, KWLIVE_CONTAINER_CRC_PROBLEM},
      {"short body", short_body, nullptr, KWLIVE_NOT_ENOUGH_DATA},
      {"short digest", Bytes(keyed.begin(), keyed.end() - 1), context.Get(),
       KWLIVE_NOT_ENOUGH_DATA},
      {"missing keyed flag with a context", unkeyed, context.Get(), KWLIVE_SECURITY_BAD_MD5},
      {"bad digest", bad_digest, context.Get(), KWLIVE_SECURITY_BAD_MD5},
      {"oversized length", oversized, nullptr, KWLIVE_MESSAGE_TOO_LONG},
      {"message overruns its body", overrun, nullptr, KWLIVE_BAD_MESSAGE_READ},
      {"body cut inside an id", cut_id, nullptr, KWLIVE_NO_SUCH_MSG_ID},
      {"unregistered id", unregistered, nullptr, KWLIVE_NO_SUCH_MSG_ID},
  };
  for (const Case& c : cases) {
    AssertRecorder asserts;
    MsgStreamClass stream = Stream_Of(c.wire);
    ContainerClass container;
    EXPECT_EQ(Decode(stream, container, c.context).Get_Code(), c.code) << c.name;
    EXPECT_EQ(asserts.Count(), 0u) << c.name;
  }
}

TEST(ContainerTest, ReaderWaitsForTheWholeBodyWithoutMoving) {
  auto context = Make_Fixed_Context();
  ContainerClass container;
  container.Add_Message(Make_Test(1, "complete me").Get());
  MsgStreamClass full;
  ASSERT_TRUE(container.Write_To_Stream(full, context.Get()).ok());
  const Bytes wire = Bytes_Of(full);
  const uint32_t header_size = container.Get_Header().Get_Header_Size();

  // Header complete, body and digest not: the body read waits, then succeeds.
  MsgStreamClass stream = Stream_Of(Bytes(wire.begin(), wire.begin() + header_size + 4));
  ContainerHeaderClass header;
  ASSERT_TRUE(header.Read(context.Get(), stream, nullptr).ok());
  ContainerClass back(header);
  EXPECT_EQ(back.read(stream, context.Get(), nullptr).Get_Code(), KWLIVE_NOT_ENOUGH_DATA);
  EXPECT_EQ(stream.Get_Read_Position(), header_size);
  EXPECT_TRUE(back.Get_Messages().empty());
  stream.Write(wire.data() + header_size + 4, uint32_t(wire.size() - header_size - 4));
  ASSERT_TRUE(back.read(stream, context.Get(), nullptr).ok());
  EXPECT_EQ(Wires_Of(back.Get_Messages()), Wires_Of(container.Get_Messages()));
  EXPECT_EQ(stream.Get_Read_Position(), wire.size());
}

TEST(ContainerTest, OverrunStopsAtTheBodyEndAndNextContainerStillDecodes) {
  const Bytes test_wire = Wire_Of(*Make_Test(9, "overrun"));
  ContainerClass next;
  next.Add_Message(Make_Test(10, "next").Get());
  MsgStreamClass next_stream;
  ASSERT_TRUE(next.Write_To_Stream(next_stream).ok());
  const uint32_t cut = uint32_t(test_wire.size() - 3);
  const Bytes first = Raw_Container(Bytes(test_wire.begin(), test_wire.begin() + cut), cut);

  MsgStreamClass stream = Stream_Of(first + Bytes_Of(next_stream));
  ContainerClass broken;
  EXPECT_EQ(Decode(stream, broken).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
  EXPECT_EQ(stream.Get_Read_Position(), first.size());
  ContainerClass good;
  ASSERT_TRUE(Decode(stream, good).ok());
  EXPECT_EQ(Wires_Of(good.Get_Messages()), Wires_Of(next.Get_Messages()));
}

TEST(ContainerTest, CompressedBodyWithoutCompressorIsRefused) {
  RefCountPtr<ZLibCompression> zip(new ZLibCompression());
  ContainerClass container;
  container.Add_Message(Make_Test(1, std::string(500, 'z')).Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.write(stream, nullptr, zip.Get(), nullptr).ok());
  ASSERT_TRUE(container.Get_Header().Is_Compressed());

  AssertRecorder asserts;
  ContainerClass back;
  EXPECT_EQ(Decode(stream, back).Get_Code(), KWLIVE_COMPRESSION_ERROR);
  EXPECT_EQ(asserts.Count("ci"), 1u);
  for (const RecordedAssert& a : asserts.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;
  EXPECT_TRUE(back.Get_Messages().empty());
}

// A broken compressed stream is the owner's to act on: the compressor says so.
TEST(ContainerTest, InflateErrorBreaksTheLink) {
  RefCountPtr<ZLibCompression> sender(new ZLibCompression());
  RefCountPtr<ZLibCompression> receiver(new ZLibCompression());
  ContainerClass container;
  container.Add_Message(Make_Test(1, std::string(500, 'q')).Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.write(stream, nullptr, sender.Get(), nullptr).ok());
  Bytes wire = Bytes_Of(stream);
  const uint32_t header_size = container.Get_Header().Get_Header_Size();
  for (size_t i = header_size; i < wire.size(); ++i) wire[i] = 0xFF;

  MsgStreamClass received = Stream_Of(wire);
  ContainerClass back;
  EXPECT_EQ(Decode(received, back, nullptr, receiver.Get()).Get_Code(), KWLIVE_COMPRESSION_ERROR);
  EXPECT_TRUE(receiver->Is_Link_Broken());
  EXPECT_TRUE(back.Get_Messages().empty());
}

TEST(ContainerTest, LargeIncompressibleBodyRoundTripsCompressed) {
  RefCountPtr<ZLibCompression> sender(new ZLibCompression());
  RefCountPtr<ZLibCompression> receiver(new ZLibCompression());
  const Bytes noise = Random_Bytes(2600u * 1024, 11);
  ContainerClass container;
  container.Add_Message(Make_Blob(noise).Get());
  MsgStreamClass stream;
  ASSERT_TRUE(container.write(stream, nullptr, sender.Get(), nullptr).ok());
  ASSERT_TRUE(container.Get_Header().Is_Compressed());

  ContainerClass back;
  ASSERT_TRUE(Decode(stream, back, nullptr, receiver.Get()).ok());
  ASSERT_EQ(back.Get_Messages().size(), 1u);
  auto* blob = dynamic_cast<BlobTestMessage*>(back.Get_Messages()[0].Get());
  ASSERT_NE(blob, nullptr);
  EXPECT_TRUE(blob->Data == noise);
}

TEST(ContainerTest, WriteRefusesAContainerAboveTheMaximum) {
  ContainerClass container;
  container.Add_Message(Make_Blob(Bytes(MAX_CONTAINER_SIZE, 'm')).Get());
  MsgStreamClass stream;
  EXPECT_EQ(container.Write_To_Stream(stream).Get_Code(), KWLIVE_MESSAGE_TOO_LONG);
  EXPECT_EQ(stream.Get_Size(), 0u);
}

// The thread's processor-time clock is a system call, dearer than decoding a field-less
// message: a read with a deadline looks at it once per DECODE_DEADLINE_CHECK_MESSAGES
// messages (or DECODE_DEADLINE_CHECK_BYTES bytes), a read without one never.
TEST(ContainerTest, ADecodeReadsTheClockOncePerCheckOfWorkAndNeverWithoutADeadline) {
  using Clock = ContainerReadLimitsStruct::Clock;
  constexpr uint8_t EMPTY_MESSAGE_ID = 0x29;
  constexpr uint32_t FIELDLESS = 20000;
  constexpr uint32_t STRINGS = 400;
  Bytes strings;
  for (uint32_t i = 0; i < STRINGS; ++i) {
    const Bytes one = Wire_Of(*Make_Test(int32_t(i), std::string(1000, 'x')));
    strings.insert(strings.end(), one.begin(), one.end());
  }
  ContainerReadLimitsStruct far;
  far.Deadline = Clock::now() + std::chrono::hours(24);
  struct Case {
    const char* label;
    Bytes body;
    uint32_t messages;
    ContainerReadLimitsStruct limits;
    long least, most;  // clock_gettime calls
  };
  // Work noted before each message after the first: one read per full check.
  const long by_count = long((FIELDLESS - 1) / DECODE_DEADLINE_CHECK_MESSAGES);
  const long by_bytes = long(uint64_t(strings.size()) / DECODE_DEADLINE_CHECK_BYTES);
  const Case cases[] = {
      {"field-less, no deadline", Bytes(FIELDLESS, EMPTY_MESSAGE_ID), FIELDLESS, {}, 0, 0},
      {"field-less, a deadline far ahead", Bytes(FIELDLESS, EMPTY_MESSAGE_ID), FIELDLESS, far,
       by_count, by_count},
      {"kilobyte strings, no deadline", strings, STRINGS, {}, 0, 0},
      {"kilobyte strings, a deadline far ahead", strings, STRINGS, far, by_bytes - 1, by_bytes},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const Bytes wire = Raw_Container(test.body, uint32_t(test.body.size()));
    const long calls = kw_test::Count_System_Calls(SYS_clock_gettime, [&] {
      MsgStreamClass stream = Stream_Of(wire);
      ContainerClass container;
      container.Set_Read_Limits(test.limits);
      return Decode(stream, container).ok() && container.Get_Messages().size() == test.messages;
    });
    EXPECT_GE(calls, test.least);
    EXPECT_LE(calls, test.most);
  }
}

TEST(ContainerTest, ResetRestoresDefaults) {
  ContainerHeaderClass settings;
  settings.Set_Aux_Value(5);
  ContainerClass container(settings);
  container.Set_Accept_Raw(true);
  container.Set_Mark_Raw(false);
  container.Add_Message(Make_Test(1, "a").Get());
  container.Reset(0);
  EXPECT_TRUE(container.Get_Messages().empty());
  EXPECT_EQ(container.Get_Header().Get_Flags(), 0);
  EXPECT_EQ(container.Get_Mode(), ContainerClass::DEFAULT_MODE);
}

// What one read may add is bounded: messages, their estimated memory (by default an
// allowance plus a multiple of the container's size) and a deadline (looked at once per
// check's work, so a passed one still lets that much through). Past a bound the
// rest of the body is skipped like after a failed message: the messages before stay,
// the stream stands behind the container and the next one decodes.
TEST(ContainerTest, ReadStopsAtItsBoundsBehindTheContainer) {
  using Clock = ContainerReadLimitsStruct::Clock;
  const Bytes ping_wire = Wire_Of(KW::PingMessage());
  Bytes pings;
  for (int i = 0; i < 1000; ++i) pings = pings + ping_wire;
  constexpr uint8_t MESSAGE_BUFFER_ID = 0x31;
  struct Case {
    const char* label;
    Bytes body;
    ContainerReadLimitsStruct limits;
    ContainerReadLimit hit;
    size_t messages;  // SIZE_MAX: checked against the memory bound instead
  };
  ContainerReadLimitsStruct three;
  three.Max_Messages = 3;
  ContainerReadLimitsStruct late;
  late.Deadline = Clock::now();
  ContainerReadLimitsStruct tiny;
  tiny.Max_Memory = 1;
  const Case cases[] = {
      {"1000 pings within the defaults", pings, {}, ContainerReadLimit::NONE, 1000},
      {"64 KB of buffer ids, default memory bound", Bytes(64 * 1024, MESSAGE_BUFFER_ID), {},
       ContainerReadLimit::MEMORY, SIZE_MAX},
      {"three messages at most", pings, three, ContainerReadLimit::MESSAGES, 3},
      {"deadline passed: one check's work", pings, late, ContainerReadLimit::TIME,
       DECODE_DEADLINE_CHECK_MESSAGES},
      {"no memory: not even the first", pings, tiny, ContainerReadLimit::MEMORY, 0},
  };
  ContainerClass next;
  next.Add_Message(Make_Test(10, "next").Get());
  MsgStreamClass next_stream;
  ASSERT_TRUE(next.Write_To_Stream(next_stream).ok());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    const Bytes first = Raw_Container(test.body, uint32_t(test.body.size()));
    MsgStreamClass stream = Stream_Of(first + Bytes_Of(next_stream));
    ContainerClass container;
    container.Set_Read_Limits(test.limits);
    const KW::ErrorType result = Decode(stream, container);
    EXPECT_EQ(container.Get_Read_Limit_Hit(), test.hit);
    EXPECT_EQ(result.Get_Code(),
              test.hit == ContainerReadLimit::NONE ? 0 : KWLIVE_CONTAINER_BUFFER_OVERFLOW);
    const size_t count = container.Get_Messages().size();
    if (test.messages != SIZE_MAX) {
      EXPECT_EQ(count, test.messages);
    } else {
      // Each holds a 4000-byte segment: without the bound all 65,536 were made.
      uint64_t memory = 0;
      for (const auto& message : container.Get_Messages())
        memory += Estimate_Decoded_Message_Memory(*message, 1);
      EXPECT_GE(memory, SEGMENT_SIZE * count);
      EXPECT_LE(memory, Default_Container_Decode_Memory(first.size()));
      EXPECT_GT(count, 0u);
      EXPECT_LT(count, test.body.size() / 8);
    }
    EXPECT_EQ(stream.Get_Read_Position(), first.size());
    ContainerClass good;
    ASSERT_TRUE(Decode(stream, good).ok());
    EXPECT_EQ(Wires_Of(good.Get_Messages()), Wires_Of(next.Get_Messages()));
    EXPECT_EQ(good.Get_Read_Limit_Hit(), ContainerReadLimit::NONE);
  }
}

// The decode bound's estimate against what decoding really allocates -----------------

namespace {

// The library allocator's count of what the calling thread allocates (each block's
// rounded size plus its header, as the hooks see it) while a piece of work runs: the
// highest the bytes allocated less the bytes freed rose.
class AllocationMeter {
 public:
  template <class Work>
  static int64_t Peak_Of(Work&& work) {
    Set_Allocation_Hook(&On_Allocate);
    Set_Free_Size_Hook(&On_Free);
    Live = 0;
    Peak = 0;
    Active = true;
    work();
    Active = false;
    Set_Allocation_Hook(nullptr);
    Set_Free_Size_Hook(nullptr);
    return Peak;
  }

 private:
  static void On_Allocate(size_t block_size, void*) {
    if (!Active) return;
    Live += int64_t(block_size);
    Peak = std::max(Peak, Live);
  }
  static void On_Free(void*, size_t size) {
    if (Active) Live -= int64_t(size + BLOCK_OVERHEAD);
  }
  static inline thread_local bool Active = false;
  static inline thread_local int64_t Live = 0;
  static inline thread_local int64_t Peak = 0;
};

// One container of `messages` as write makes it (nothing on failure), and write's result.
KW::ErrorType Write_Container_Of(const ContainerClass::MessageList& messages, Bytes& out) {
  ContainerClass container(ContainerHeaderClass(), messages);
  MsgStreamClass stream;
  const KW::ErrorType result = container.Write_To_Stream(stream);
  out = Bytes_Of(stream);
  return result;
}

// `count` times the sample: fresh copies of a ping (which collects a hop each time it
// is written), the sample itself for every other type.
ContainerClass::MessageList Copies_Of(const BaseMessage& sample, size_t count) {
  const bool ping = sample.Get_Msg_ID() == &KW::UberPingMessage::Msg_ID;
  ContainerClass::MessageList messages;
  messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    messages.push_back(ping ? sample.Get_Msg_ID()->Clone_Message(sample)
                            : RefCountPtr<BaseMessage>(const_cast<BaseMessage*>(&sample)));
  }
  return messages;
}

// The peak allocation of decoding the container under the default limits (after one
// decode of it unmeasured when warm is set: what the first decode of a type sets up once
// is no message's cost); the count of messages decoded goes to `decoded` (-1 on failure).
int64_t Decode_Peak(const Bytes& wire, int64_t& decoded, bool warm) {
  decoded = -1;
  MsgStreamClass stream = Stream_Of(wire);
  ContainerHeaderClass header;
  if (!header.Read(stream).ok()) return -1;
  const uint32_t body = stream.Get_Read_Position();
  if (warm) {
    ContainerClass first(header);
    if (!first.read(stream, nullptr, nullptr).ok()) return -1;
    stream.Seek_Read(body, SEEK_ABSOLUTE);
  }
  int64_t count = -1;
  const int64_t peak = AllocationMeter::Peak_Of([&] {
    ContainerClass container(header);
    if (container.read(stream, nullptr, nullptr).ok())
      count = int64_t(container.Get_Messages().size());
  });
  decoded = count;
  return peak;
}

uint32_t Body_Length_Of(const Bytes& container) {
  MsgStreamClass stream = Stream_Of(container);
  ContainerHeaderClass header;
  return header.Read(stream).ok() ? header.Get_Body_Length() : 0;
}

struct CostRow {
  std::string label;
  RefCountPtr<BaseMessage> sample;
};

std::vector<CostRow> Cost_Rows() {
  std::vector<CostRow> rows;
  // Every registered type as a fresh message of it makes itself on the wire; a buffer,
  // which writes no id, holding its own id (what a reader decodes into one).
  for (const auto& [id, type] : KW::MsgID::Get_Registry()) {
    RefCountPtr<BaseMessage> fresh = type->Create_Message();
    if (!fresh) continue;
    if (type == &KW::MessageBuffer::Msg_ID) {
      MsgStreamClass bytes;
      type->Write_ID(bytes);
      bytes.Seek_Read(0, SEEK_ABSOLUTE);
      fresh = RefCountPtr<BaseMessage>(new KW::MessageBuffer(bytes, bytes.Get_Size()));
    }
    rows.push_back({type->Get_Name() + " (fresh)", fresh});
  }
  // And with contents.
  RefCountPtr<KW::UberPingMessage> ping(new KW::UberPingMessage());
  ping->Origin = std::string(100, 'o');
  for (int i = 0; i < 40; ++i)
    ping->Hops.push_back({uint64_t(i) * 1000, std::string(size_t(i), 'h')});
  rows.push_back({"UberPing, 40 hops", RefCountPtr<BaseMessage>(ping.Get())});
  RefCountPtr<KW::BitStreamMessage> bits(new KW::BitStreamMessage());
  for (int i = 0; i < 5000; ++i) bits->Bits.Put_Data(uint32_t(i), 13);
  rows.push_back({"BitStream, 65,000 bits", RefCountPtr<BaseMessage>(bits.Get())});
  rows.push_back({"Test, 1000-byte text", Make_Test(5, std::string(1000, 't'))});
  rows.push_back({"Test, 16-byte text", Make_Test(5, std::string(16, 't'))});
  RefCountPtr<KW::IPCHelloMessage> hello(new KW::IPCHelloMessage(1234));
  rows.push_back({"IPCHello with the protocol hash", RefCountPtr<BaseMessage>(hello.Get())});
  rows.push_back({"Mixed sample", Make_Mixed()});
  RefCountPtr<message_test::NestTestMessage> nest(new message_test::NestTestMessage());
  RefCountPtr<message_test::NestTestMessage> inner(new message_test::NestTestMessage());
  inner->Inner = Make_Test(9, std::string(40, 'n'));
  nest->Inner = RefCountPtr<BaseMessage>(inner.Get());
  rows.push_back({"Nest of Nest of Test", RefCountPtr<BaseMessage>(nest.Get())});
  return rows;
}

}  // namespace

// For every registered type, the estimate is at least what decoding a message of it
// allocates (the allocator's count, peaks included, beyond an empty container's); and a
// container of as many as write accepts decodes whole under the default limits, within
// the default bound in real allocation too.
TEST(ContainerTest, TheMemoryEstimateBoundsEachTypesDecodeAndWhatWriteAcceptsReadsBackWhole) {
  Bytes empty;
  ASSERT_TRUE(Write_Container_Of({}, empty).ok());
  int64_t none = 0;
  const int64_t base = Decode_Peak(empty, none, true);
  ASSERT_EQ(none, 0);
  const bool print = std::getenv("KW_PRINT_DECODE_COSTS") != nullptr;
  for (const CostRow& row : Cost_Rows()) {
    SCOPED_TRACE(row.label);
    const BaseMessage& sample = *row.sample;
    // One message, and the bytes each more adds to the body.
    Bytes one, two;
    ASSERT_TRUE(Write_Container_Of(Copies_Of(sample, 1), one).ok());
    ASSERT_TRUE(Write_Container_Of(Copies_Of(sample, 2), two).ok());
    const uint64_t wire_bytes = Body_Length_Of(two) - Body_Length_Of(one);
    int64_t decoded = 0;
    const int64_t cost = Decode_Peak(one, decoded, true) - base;
    ASSERT_EQ(decoded, 1);
    const uint64_t estimate = Estimate_Decoded_Message_Memory(sample, uint32_t(wire_bytes));
    EXPECT_GE(int64_t(estimate), cost) << wire_bytes << " wire bytes";
    // The most write accepts, by its two rules: the container's size, and the estimate of
    // what reading it allocates against the default bound for the container's size
    // (header included: its length field's bytes, and the timing value of a ping's).
    const uint64_t written = Estimate_Written_Message_Memory(sample, uint32_t(wire_bytes));
    uint64_t most = (MAX_CONTAINER_SIZE - ContainerHeaderClass::MAXIMUM_SIZE) / wire_bytes;
    const uint64_t per_body_byte = CONTAINER_DECODE_MEMORY_PER_BYTE * wire_bytes;
    if (written > per_body_byte) {
      const bool timed = sample.Get_Msg_ID() == &KW::UberPingMessage::Msg_ID;
      const auto fits = [&](uint64_t count) {
        const uint64_t body = count * wire_bytes;
        const uint64_t header = ContainerHeaderClass::Get_Minimum_Size() + (timed ? 2 : 0) +
                                (body >= (1u << 8)) + (body >= (1u << 16)) + (body >= (1u << 24));
        return ContainerHeaderClass::MAXIMUM_SIZE + body <= MAX_CONTAINER_SIZE &&
               count * written <= Default_Container_Decode_Memory(header + body);
      };
      most = std::min(most, CONTAINER_DECODE_MEMORY_ALLOWANCE / (written - per_body_byte));
      while (fits(most + 1)) ++most;
    }
    Bytes over;
    const KW::ErrorType refusal = Write_Container_Of(Copies_Of(sample, most + 1), over);
    EXPECT_TRUE(refusal.Get_Code() == KWLIVE_CONTAINER_BUFFER_OVERFLOW ||
                refusal.Get_Code() == KWLIVE_MESSAGE_TOO_LONG)
        << refusal.Get_Code();
    EXPECT_TRUE(over.empty());
    Bytes whole;
    ASSERT_TRUE(Write_Container_Of(Copies_Of(sample, most), whole).ok()) << most << " messages";
    const int64_t peak = Decode_Peak(whole, decoded, false);
    EXPECT_EQ(decoded, int64_t(most)) << "of a container of " << whole.size() << " bytes";
    EXPECT_LE(peak, int64_t(Default_Container_Decode_Memory(whole.size())));
    if (print) {
      std::printf("%-40s wire %6llu  estimate %7llu  measured %6lld | most %7llu in %7zu bytes, "
                  "peak %9lld of %9llu (%s)\n",
                  row.label.c_str(), (unsigned long long)wire_bytes, (unsigned long long)estimate,
                  (long long)cost, (unsigned long long)most, whole.size(), (long long)peak,
                  (unsigned long long)Default_Container_Decode_Memory(whole.size()),
                  refusal.Get_Code() == KWLIVE_MESSAGE_TOO_LONG ? "size" : "memory");
    }
  }
  // A name field read from n bytes (a kind byte, a length, the text) may make a new
  // entry of the name table: what that costs is within the name's bound.
  for (const size_t length : {size_t(1), size_t(40), size_t(5000)}) {
    SCOPED_TRACE(length);
    static int run = 0;
    std::string text =
        "ContainerTest.name." + std::to_string(getpid()) + "." + std::to_string(++run);
    text.resize(std::max(text.size(), length), 'n');
    std::vector<NameRefClass> kept;
    kept.reserve(1);
    const int64_t cost =
        AllocationMeter::Peak_Of([&] { kept.emplace_back(std::string_view(text)); });
    EXPECT_LE(cost, int64_t(NAME_DECODE_MEMORY.At(text.size() + 2)));
    if (print) std::printf("name of %zu bytes: %lld of %llu\n", text.size(), (long long)cost,
                           (unsigned long long)NAME_DECODE_MEMORY.At(text.size() + 2));
  }
}

// A buffer's bytes are the messages they hold: write reckons them as a reader decodes
// them, so a buffer of ordinary messages goes whole and one of costly ids is refused.
TEST(ContainerTest, ABuffersBytesAreReckonedAsTheMessagesTheyHold) {
  struct Case {
    const char* label;
    Bytes bytes;
    size_t messages;  // decoded back; 0: write refuses
  };
  Bytes tests;
  for (int i = 0; i < 3000; ++i) {
    const Bytes one = Wire_Of(*Make_Test(i, "forwarded " + std::to_string(i)));
    tests.insert(tests.end(), one.begin(), one.end());
  }
  constexpr uint8_t MESSAGE_BUFFER_ID = 0x31;
  const Case cases[] = {
      {"3000 test messages", tests, 3000},
      {"64 KB of buffer ids", Bytes(64 * 1024, MESSAGE_BUFFER_ID), 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    MsgStreamClass source = Stream_Of(test.bytes);
    ContainerClass out;
    out.Add_Message(new KW::MessageBuffer(source, source.Get_Size()));
    MsgStreamClass stream;
    const KW::ErrorType written = out.Write_To_Stream(stream);
    if (test.messages == 0) {
      EXPECT_EQ(written.Get_Code(), KWLIVE_CONTAINER_BUFFER_OVERFLOW);
      EXPECT_EQ(out.Get_Read_Limit_Hit(), ContainerReadLimit::MEMORY);
      EXPECT_EQ(stream.Get_Size(), 0u);
      continue;
    }
    ASSERT_TRUE(written.ok());
    ContainerClass in;
    ASSERT_TRUE(Decode(stream, in).ok());
    EXPECT_EQ(in.Get_Messages().size(), test.messages);
  }
}

namespace {

// A type registered only after decode bounds were computed: an object far dearer than
// any type registered before it, written as its id alone.
class LateCostlyTestMessage : public BaseMessage {
 public:
  static constexpr uint16_t ID = 4010;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
  char Payload[256 * 1024] = {};
};

KW::MsgID& Late_Costly_ID() {
  static KW::TypedMsgID<LateCostlyTestMessage> id{
      LateCostlyTestMessage::ID, "MsgID::LATE_COSTLY_TEST_MESSAGE",
      KW::MsgHashUse::Excluded_From_Hash};
  return id;
}
KW::MsgID* LateCostlyTestMessage::Get_Msg_ID() const { return &Late_Costly_ID(); }

}  // namespace

// Bounds computed before a type was registered cover it once it is: a nested message of
// that type is reckoned at its cost, so write refuses what the reader's bound would not
// hold, and one such message is estimated at no less than its decode allocates.
TEST(ContainerTest, ANestedMessageOfATypeRegisteredLaterIsReckonedAtItsCost) {
  // Bounds in use before the type comes.
  RefCountPtr<message_test::NestTestMessage> nest(new message_test::NestTestMessage());
  (void)Estimate_Decoded_Message_Memory(*nest, 3);
  (void)KW::Get_Nested_Message_Memory_Per_Byte();
  KW::MsgID::Set_Registry_Entry(LateCostlyTestMessage::ID, &Late_Costly_ID());
  nest->Inner = RefCountPtr<BaseMessage>(new LateCostlyTestMessage());

  Bytes one;
  ASSERT_TRUE(Write_Container_Of({RefCountPtr<BaseMessage>(nest.Get())}, one).ok());
  int64_t decoded = 0;
  const int64_t cost = Decode_Peak(one, decoded, false);
  ASSERT_EQ(decoded, 1);
  const uint32_t wire_bytes = Body_Length_Of(one);
  EXPECT_GE(int64_t(Estimate_Decoded_Message_Memory(*nest, wire_bytes)), cost);

  // Twenty of them allocate more than the default bound of their few bytes.
  const ContainerClass::MessageList twenty(20, RefCountPtr<BaseMessage>(nest.Get()));
  Bytes wire;
  const KW::ErrorType written = Write_Container_Of(twenty, wire);
  if (written.ok()) {
    const int64_t peak = Decode_Peak(wire, decoded, false);
    EXPECT_EQ(decoded, 20);
    EXPECT_LE(peak, int64_t(Default_Container_Decode_Memory(wire.size())));
  } else {
    EXPECT_EQ(written.Get_Code(), KWLIVE_CONTAINER_BUFFER_OVERFLOW);
    EXPECT_TRUE(wire.empty());
  }
  // Emptied (which marks the bounds stale), then erased.
  KW::MsgID::Set_Registry_Entry(LateCostlyTestMessage::ID, nullptr);
  KW::MsgID::Get_Registry().erase(LateCostlyTestMessage::ID);
  // Gone again: the bounds fall back to what they were.
  EXPECT_LT(KW::Get_Nested_Message_Memory_Per_Byte(), uint64_t(256) * 1024);
}

// Write measures the reader's bound on the container the reader gets, header and digest
// included: around the most field-less messages a default reader decodes whole, write
// accepts exactly the containers the reader takes.
TEST(ContainerTest, WriteAcceptsExactlyWhatTheDefaultReaderTakesWhole) {
  RefCountPtr<BaseMessage> empty(new KW::EmptyMessage());
  const uint64_t beyond_bytes =
      Estimate_Decoded_Message_Memory(*empty, 1) - CONTAINER_DECODE_MEMORY_PER_BYTE;
  const uint64_t first = CONTAINER_DECODE_MEMORY_ALLOWANCE / beyond_bytes;
  int taken = 0;
  int refused = 0;
  for (uint64_t count = first - 1; count <= first + 12; ++count) {
    SCOPED_TRACE(count);
    const ContainerClass::MessageList list(count, empty);
    Bytes written;
    const KW::ErrorType result = Write_Container_Of(list, written);
    // The same container made whatever its estimate, and what a default reader makes of it.
    ContainerClass loose(ContainerHeaderClass(), list);
    ContainerReadLimitsStruct limits;
    limits.Max_Memory = UINT64_MAX;
    loose.Set_Read_Limits(limits);
    MsgStreamClass stream;
    ASSERT_TRUE(loose.Write_To_Stream(stream).ok());
    int64_t decoded = 0;
    Decode_Peak(Bytes_Of(stream), decoded, false);
    const bool whole = decoded == int64_t(count);
    EXPECT_EQ(result.ok(), whole) << result.Get_Code() << ", decoded " << decoded;
    if (result.ok()) {
      EXPECT_EQ(written, Bytes_Of(stream));
    } else {
      EXPECT_EQ(result.Get_Code(), KWLIVE_CONTAINER_BUFFER_OVERFLOW);
      EXPECT_TRUE(written.empty());
    }
    (whole ? taken : refused) += 1;
  }
  // Both sides of the bound were met.
  EXPECT_GT(taken, 1);
  EXPECT_GT(refused, 1);
}
