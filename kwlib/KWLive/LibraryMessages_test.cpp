/*
 * Tests the library's messages from construction through the wire to delivery. Sample messages are
 * written to a stream, created again from their id and filled from the bytes, then compared by
 * their serialised form. Further tests cover cloning, with shared or separate storage, and
 * dispatch through a hive, where reference counts show who keeps a message alive. The last tests
 * race threads for a topic key and feed in damaged encodings. Id objects and the quantizer table
 * are shared by the whole process, so a test that replaces one puts it back.
 */
#include "KWLive/LibraryMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "kwobserver/Hive.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;
using KW::MsgID;

namespace {

// Reading takes two steps: Read_Message consumes the id and creates an empty message of that type,
// then read fills its fields. Both start at the stream's current read position, so one stream can
// carry many messages in turn. Null means that no message could be created, and callers check for
// it.
RefCountPtr<BaseMessage> Round_Trip(const BaseMessage& message, MsgStreamClass& stream) {
  EXPECT_TRUE(message.write(stream).ok());
  RefCountPtr<BaseMessage> back = MsgID::Read_Message(stream);
  if (back == nullptr) return nullptr;
  EXPECT_TRUE(back->read(stream).ok());
  return back;
}

// Serialises into a fresh stream, so two messages of any sampled type can be compared by their
// bytes without knowing their fields.
Bytes Written_Bytes(const BaseMessage& message) {
  MsgStreamClass stream;
  message.write(stream);
  return Bytes_Of(stream);
}

// One sample of each library message (the buffer message travels alone: it has no id).
std::vector<RefCountPtr<BaseMessage>> Samples(bool large) {
  // The small set keeps each message short. The large set has long texts and lists, to make single
  // messages spread over several segments.
  std::vector<RefCountPtr<BaseMessage>> out;
  RefCountPtr<KW::PingMessage> ping(new KW::PingMessage());
  ping->Value = -7;
  out.push_back(ping);
  RefCountPtr<KW::PongMessage> pong(new KW::PongMessage());
  pong->Value = 0x7FFFFFFF;
  out.push_back(pong);
  out.push_back(new KW::ASyncImplBaseMessage());
  RefCountPtr<KW::UberPingMessage> uber(new KW::UberPingMessage());
  uber->Origin = "origin";
  uber->Value = 3;
  uber->Stamp = KWTimeType(1, 2);
  for (uint32_t i = 0; i < (large ? 700u : 3u); ++i) uber->Hops.push_back({i * 1000ull, large ? "hop" : ""});
  out.push_back(uber);
  out.push_back(new KW::EmptyMessage());
  RefCountPtr<KW::BitStreamMessage> bits(new KW::BitStreamMessage());
  // Five values of 11 bits fit easily into the default 8192 bits. The large sample needs at least
  // 5000 * 11 = 55000 bits, so its buffer has to grow.
  for (int i = 0; i < (large ? 5000 : 5); ++i) bits->Bits.Put_Data(uint32_t(i), 11);
  out.push_back(bits);
  out.push_back(new KW::IPCHelloMessage(4242));
  RefCountPtr<KW::TestMessage> test(new KW::TestMessage());
  test->Value = -1;
  test->Text = large ? KW_string(6000, 'q') : "test";
  test->Value64 = ~0ull;
  out.push_back(test);
  return out;
}

}  // namespace

// All samples go through one stream one after another, so a message that reads too few or too many
// bytes also upsets the next one.
TEST(LibraryMessages, EveryMessageRoundTripsThroughAStream) {
  for (bool large : {false, true}) {
    MsgStreamClass stream;
    stream.Write(Bytes(large ? 3990 : 1, 0).data(), large ? 3990 : 1);  // start near a segment end
    // Skips the padding, so that the first read starts at the first message's id.
    stream.Seek_Read(large ? 3990 : 1, SEEK_ABSOLUTE);
    for (const RefCountPtr<BaseMessage>& message : Samples(large)) {
      RefCountPtr<BaseMessage> back = Round_Trip(*message, stream);
      ASSERT_NE(back, nullptr) << message->Get_Msg_ID()->Get_Name();
      // Compares addresses: the message that was read must lead to the very same id object, not
      // merely to one with an equal number.
      EXPECT_EQ(back->Get_Msg_ID(), message->Get_Msg_ID());
      EXPECT_EQ(Written_Bytes(*back), Written_Bytes(*message)) << message->Get_Msg_ID()->Get_Name();
    }
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
    // Guards the test itself: unless the data fills more than three segments, the large run would
    // prove little about crossing segment borders.
    if (large) {
      EXPECT_GT(stream.Get_Size(), 3 * SEGMENT_SIZE);
    }
  }
}

// Packs each serialised message into a bit stream message, sends that through a stream, and
// unpacks and reads the inner message at the far end.
TEST(LibraryMessages, MessagesTravelInsideABitStreamAtAnOddBitPosition) {
  for (const RefCountPtr<BaseMessage>& message : Samples(true)) {
    const Bytes wire = Written_Bytes(*message);
    KW::BitStreamMessage carrier;
    // Three bits go in first, so that the length and the message bytes after them do not begin at
    // the start of the stream. The reader must take the parts in the same order and widths: 3
    // bits, 32 bits, then size * 8 bits.
    ASSERT_TRUE(carrier.Bits.Put_Data(0x5, 3));
    ASSERT_TRUE(carrier.Bits.Put_Data(uint32_t(wire.size()), 32));
    ASSERT_TRUE(carrier.Bits.Put_Bit_Buffer(wire.data(), int32_t(wire.size() * 8)));

    MsgStreamClass stream;
    RefCountPtr<BaseMessage> arrived = Round_Trip(carrier, stream);
    ASSERT_NE(arrived, nullptr);
    // The cast relies on the carrier's id: Read_Message creates the class registered under it,
    // here BitStreamMessage.
    auto& bits = static_cast<KW::BitStreamMessage*>(arrived.Get())->Bits;
    EXPECT_EQ(bits.Get_Data(3), 0x5u);
    const uint32_t size = bits.Get_Data(32);
    // Stops here on a wrong length, before it is used to size the vector and the bit count below.
    ASSERT_EQ(size, wire.size());
    Bytes unpacked(size);
    ASSERT_TRUE(bits.Get_Bit_Buffer(unpacked.data(), int32_t(size * 8)));
    MsgStreamClass inner = Stream_Of(unpacked);
    RefCountPtr<BaseMessage> back = MsgID::Read_Message(inner);
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(back->read(inner).ok());
    EXPECT_EQ(Written_Bytes(*back), wire) << message->Get_Msg_ID()->Get_Name();
  }
}

TEST(LibraryMessages, BitStreamMessageCarriesQuantisedFloats) {
  const BitStreamQuantizerStruct table[] = {{-10.0f, 10.0f, 0.01f, 11, false}, {0, 0, 0, 32, true}};
  // The table is set for the process, not for one message. The writes below and the reads after
  // the round trip pick a row by index, so both sides need the same table.
  Set_Bit_Stream_Quantizer_Table(table, 2);
  KW::BitStreamMessage message;
  const float values[] = {-10.0f, -3.14f, 0.0f, 2.5f, 9.99f};
  for (float v : values) ASSERT_TRUE(message.Bits.Put_Float_Quantized(v, 0));
  const float vector3[] = {1.25f, -1e30f, 3.5e-5f};
  ASSERT_TRUE(message.Bits.Put_Vector3_Quantized(vector3, 1));

  MsgStreamClass stream;
  RefCountPtr<BaseMessage> back = Round_Trip(message, stream);
  ASSERT_NE(back, nullptr);
  auto& bits = static_cast<KW::BitStreamMessage*>(back.Get())->Bits;
  // An equal write position shows that the bit count travelled with the data, not just the whole
  // bytes.
  EXPECT_EQ(bits.Get_Write_Bit_Position(), message.Bits.Get_Write_Bit_Position());
  // Row 0 loses precision: values come back within 0.006, a little over half of that row's 0.01.
  // Row 1 must return its floats exactly, even -1e30, as the plain equality checks below demand.
  for (float v : values) EXPECT_NEAR(bits.Get_Float_Quantized(0), v, 0.006f);
  float back3[3] = {};
  ASSERT_TRUE(bits.Get_Vector3_Quantized(back3, 1));
  EXPECT_EQ(back3[0], vector3[0]);
  EXPECT_EQ(back3[1], vector3[1]);
  EXPECT_EQ(back3[2], vector3[2]);
  // Clears the process-wide table again, so that later tests do not run with this one's rows.
  Set_Bit_Stream_Quantizer_Table(nullptr, 0);
}

TEST(LibraryMessages, ConstructionDefaults) {
  KW::BitStreamMessage bits;
  // 8192 bits / 8 = 1024 bytes.
  EXPECT_EQ(bits.Bits.Get_Buffer_Size(), 1024);
  EXPECT_EQ(bits.Bits.Get_Capacity_Bits(), 8192);
  EXPECT_TRUE(bits.Bits.Is_Tag_Detect());
  EXPECT_TRUE(bits.Bits.Is_Tagged());
  // A default hello leaves the hash empty. Only the constructor that takes a process id computes
  // it.
  EXPECT_EQ(KW::IPCHelloMessage().ProtocolHash, "");
  KW::IPCHelloMessage hello(77);
  EXPECT_EQ(hello.PID, 77u);
  EXPECT_EQ(hello.ProtocolHash, KW::Get_Protocol_Hash_Up_To_Msg(MsgID::LAST_KWLIB_MESSAGE));
  EXPECT_EQ(KW::MessageBuffer().Stream.Get_Size(), 0u);
  EXPECT_EQ(KW::TestMessage().Text, "");
}

TEST(LibraryMessages, ClonesThroughTheIdObjects) {
  for (const RefCountPtr<BaseMessage>& message : Samples(false)) {
    RefCountPtr<BaseMessage> clone = message->Get_Msg_ID()->Clone_Message(*message);
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, message);
    // The new clone belongs to this pointer alone. A higher count would mean a leaked reference.
    EXPECT_EQ(clone->Get_Ref_Count(), 1);
    EXPECT_EQ(Written_Bytes(*clone), Written_Bytes(*message)) << message->Get_Msg_ID()->Get_Name();
  }
  // The null id creates nothing, even when it is handed a valid message to copy.
  EXPECT_EQ(KW::Get_Null_Message_ID().Clone_Message(KW::EmptyMessage()), nullptr);
}

TEST(LibraryMessages, MessageBufferClonesShareTheirBytes) {
  MsgStreamClass source = Stream_Of({1, 2, 3, 4});
  RefCountPtr<KW::MessageBuffer> buffer(new KW::MessageBuffer(source, 4));
  RefCountPtr<BaseMessage> clone = KW::MessageBuffer::Msg_ID.Clone_Message(*buffer);
  auto* copy = static_cast<KW::MessageBuffer*>(clone.Get());
  // Both streams use one buffer, but each has its own positions. That is why moving the original's
  // read position to 2 below leaves the clone still starting at byte 1.
  EXPECT_EQ(copy->Stream.Get_Buffer(), buffer->Stream.Get_Buffer());
  EXPECT_EQ(copy->Stream.Get_Read_Position(), 0u);
  EXPECT_EQ(copy->Stream.Get_Write_Position(), 4u);
  buffer->Stream.Seek_Read(2, SEEK_ABSOLUTE);
  EXPECT_EQ(Bytes_Of(copy->Stream), (Bytes{1, 2, 3, 4}));
  uint8_t first = 0;
  copy->Stream.Read_Byte(first);
  EXPECT_EQ(first, 1);
}

TEST(LibraryMessages, BitStreamMessageClonesOwnTheirBits) {
  RefCountPtr<KW::BitStreamMessage> message(new KW::BitStreamMessage());
  message->Bits.Put_Data(0xAB, 8);
  RefCountPtr<BaseMessage> clone = KW::BitStreamMessage::Msg_ID.Clone_Message(*message);
  auto* copy = static_cast<KW::BitStreamMessage*>(clone.Get());
  EXPECT_NE(copy->Bits.Get_Buffer_Ptr(), message->Bits.Get_Buffer_Ptr());
  // Noted before the clone is written to, so the next checks can tell that the extra 16 bits
  // reached only the clone.
  const int32_t written = message->Bits.Get_Write_Bit_Position();
  copy->Bits.Put_Data(0xFFFF, 16);
  EXPECT_EQ(message->Bits.Get_Write_Bit_Position(), written);
  EXPECT_GT(copy->Bits.Get_Write_Bit_Position(), written);
  // A plain copy writes the same bytes as its original, while the clone, now 16 bits longer, no
  // longer does.
  EXPECT_EQ(Written_Bytes(*message), Written_Bytes(KW::BitStreamMessage(*message)));
  EXPECT_NE(Written_Bytes(*message), Written_Bytes(*copy));
}

// ---- Dispatch through the hive ----

namespace {

// Collects what the observers see. The tests pass its address as the user pointer of each
// delegate, and the callbacks cast it back.
struct DispatchLog {
  std::vector<int32_t> Values;
  std::vector<int32_t> RefCounts;  // of the message while it is delivered
  int Others = 0;
};

void On_Test(KW::TestMessage* message, const KWObserver::NoSubject*, void* user) {
  auto* log = static_cast<DispatchLog*>(user);
  log->Values.push_back(message->Value);
  log->RefCounts.push_back(message->Get_Ref_Count());
}

void On_Ping(KW::PingMessage*, const KWObserver::NoSubject*, void* user) {
  ++static_cast<DispatchLog*>(user)->Others;
}

// A message that counts how many of its kind are alive.
class CountedMessage : public BaseMessage {
 public:
  static inline std::atomic<int> Alive{0};
  CountedMessage() { ++Alive; }
  ~CountedMessage() override { --Alive; }
  // Borrows the id of EmptyMessage. That is enough here, because the tests post this type to the
  // hive directly and never look it up by id.
  KW::MsgID* Get_Msg_ID() const override { return &KW::EmptyMessage::Msg_ID; }
};

void On_Counted(CountedMessage*, const KWObserver::NoSubject*, void* user) {
  ++static_cast<DispatchLog*>(user)->Others;
}

}  // namespace

// The last argument of Dispatch picks the path: true delivers before the call returns, false
// queues an event that waits for Process_Deferred_Events.
TEST(LibraryMessages, DispatchNowAndDeferred) {
  KWObserver::Hive hive;
  DispatchLog log;
  hive.Add_Delegate_Observer<KW::TestMessage>(&log, &On_Test);
  hive.Add_Delegate_Observer<KW::PingMessage>(&log, &On_Ping);

  RefCountPtr<KW::TestMessage> now(new KW::TestMessage());
  now->Value = 1;
  EXPECT_TRUE(MsgID::Dispatch(now.Get(), hive, true));
  EXPECT_EQ(log.Values, (std::vector<int32_t>{1}));
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 0u);

  RefCountPtr<KW::TestMessage> later(new KW::TestMessage());
  later->Value = 2;
  EXPECT_TRUE(MsgID::Dispatch(later.Get(), hive, false));
  EXPECT_EQ(later->Get_Ref_Count(), 2);  // the event holds one
  EXPECT_EQ(log.Values.size(), 1u);
  KW::TestMessage* raw = later.Get();
  later = nullptr;  // the hive's reference keeps it alive
  EXPECT_EQ(raw->Get_Ref_Count(), 1);
  // Delivery ends with the event releasing the last reference, so raw must not be used after this
  // line.
  EXPECT_EQ(hive.Process_Deferred_Events(), 1u);
  EXPECT_EQ(log.Values, (std::vector<int32_t>{1, 2}));
  // While the second message was delivered, the event's reference was the only one left.
  EXPECT_EQ(log.RefCounts[1], 1);

  RefCountPtr<KW::PingMessage> ping(new KW::PingMessage());
  EXPECT_TRUE(MsgID::Dispatch(ping.Get(), hive, false));
  EXPECT_EQ(hive.Process_Deferred_Events(), 1u);
  EXPECT_EQ(log.Others, 1);
  // Back to the test's own reference: the processed event has given up the one it held.
  EXPECT_EQ(ping->Get_Ref_Count(), 1);
}

// Dispatch must return false for a message outside the library's set, and must neither queue an
// event nor keep a reference.
TEST(LibraryMessages, DispatchRefusesOtherIds) {
  KWObserver::Hive hive;
  KW::TypedMsgID<message_test::NestTestMessage>* nest = &message_test::NestTestMessage::Msg_ID;
  RefCountPtr<BaseMessage> other = nest->Create_Message();
  EXPECT_FALSE(MsgID::Dispatch(other.Get(), hive, false));
  EXPECT_FALSE(MsgID::Dispatch(other.Get(), hive, true));
  EXPECT_EQ(other->Get_Ref_Count(), 1);
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 0u);
  EXPECT_FALSE(MsgID::Dispatch(nullptr, hive, true));

  // A launcher id (10) has a dispatcher of its own.
  class LauncherMessage : public BaseMessage {
   public:
    static void Register_Message_Fields(KW::MsgID&) {}
    KW::MsgID* Get_Msg_ID() const override { return Id; }
    KW::MsgID* Id = nullptr;
  };
  // Id 10 is outside the library's own ids, 0 to 8 and 8191. Excluding it from the hash keeps this
  // temporary id from changing the protocol hash.
  KW::TypedMsgID<LauncherMessage> launcher(10, "HearthgateIPCMsgID::TEST", KW::MsgHashUse::Excluded_From_Hash);
  RefCountPtr<LauncherMessage> message(new LauncherMessage());
  // The id object is local to this test, so each message is pointed at it by hand. It must outlive
  // the messages that use it.
  message->Id = &launcher;
  EXPECT_FALSE(MsgID::Dispatch(message.Get(), hive, false));
  EXPECT_EQ(message->Get_Ref_Count(), 1);

  // Another class registered under a library id is not taken for the library's class.
  {
    // Takes over the registry slot of EMPTY_MESSAGE with a different class. A dispatcher that
    // trusted the number alone would treat the object as an EmptyMessage.
    KW::TypedMsgID<LauncherMessage> impostor_id(MsgID::EMPTY_MESSAGE, "Impostor",
                                                KW::MsgHashUse::Excluded_From_Hash);
    RefCountPtr<LauncherMessage> impostor(new LauncherMessage());
    impostor->Id = &impostor_id;
    EXPECT_FALSE(MsgID::Dispatch(impostor.Get(), hive, true));
    EXPECT_FALSE(MsgID::Dispatch(impostor.Get(), hive, false));
  }
  // Puts the real id object back once the impostor's scope has ended. Later tests need it to
  // create EmptyMessage from the wire.
  MsgID::Set_Registry_Entry(MsgID::EMPTY_MESSAGE, &KW::EmptyMessage::Msg_ID);
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 0u);
}

TEST(LibraryMessages, DeferredEventsReleaseExactlyOnce) {
  AssertRecorder recorder;
  DispatchLog log;
  // Stays alive through the whole test, so every count of living messages below includes it.
  RefCountPtr<CountedMessage> kept(new CountedMessage());
  {
    KWObserver::Hive hive;
    hive.Add_Delegate_Observer<CountedMessage>(&log, &On_Counted);
    // Delivered: the message dies with its event.
    KW::Post_Message_Deferred(hive, nullptr, new CountedMessage());
    // Two alive: the kept message and the one waiting in the queue.
    EXPECT_EQ(CountedMessage::Alive, 2);
    hive.Process_Deferred_Events();
    EXPECT_EQ(log.Others, 1);
    EXPECT_EQ(CountedMessage::Alive, 1);

    // Held elsewhere too: the event's release leaves the other reference.
    KW::Post_Message_Deferred(hive, nullptr, kept.Get());
    KW::Post_Message_Deferred(hive, nullptr, kept.Get());
    // One reference from the test and one from each of the two queued events, even though both
    // carry the same message.
    EXPECT_EQ(kept->Get_Ref_Count(), 3);
    hive.Process_Deferred_Events();
    EXPECT_EQ(kept->Get_Ref_Count(), 1);

    // Never processed: destroying the hive drops the events and releases the messages.
    KW::Post_Message_Deferred(hive, nullptr, new CountedMessage());
    KW::Post_Message_Deferred(hive, nullptr, kept.Get());
    // The kept message and the new one. Closing the scope destroys the hive with both events still
    // queued.
    EXPECT_EQ(CountedMessage::Alive, 2);
  }
  EXPECT_EQ(CountedMessage::Alive, 1);  // `kept` only
  EXPECT_EQ(kept->Get_Ref_Count(), 1);
  // Releasing everything must not have raised a single assert, such as one for a reference dropped
  // twice.
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(LibraryMessages, ConcurrentFirstPublishMakesOneTopicKey) {
  // A type local to this test, so that no other test has asked for its topic key before the
  // threads race to create it.
  struct FreshType : BaseMessage {
    KW::MsgID* Get_Msg_ID() const override { return &KW::EmptyMessage::Msg_ID; }
  };
  // Each thread writes only its own element and the vector is never resized, so the writes need no
  // lock. The results are read after all threads are joined.
  std::vector<const NameRefClass*> keys(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&keys, i] { keys[i] = &KWObserver::Get_Topic_Key_Of<FreshType>(); });
  for (std::thread& t : threads) t.join();
  for (const NameRefClass* key : keys) {
    EXPECT_EQ(key, keys[0]);
    EXPECT_FALSE(key->Is_Null());
  }
}

// Whole messages as a container body holds them: truncated and hostile encodings end in
// KWLIVE_BAD_MESSAGE_READ or in no message at all, never in a fatal report.
TEST(LibraryMessages, MalformedMessagesFailCleanly) {
  // Repeats the two-byte id 10 7D 3000 times, each level nesting the next, and ends with the null
  // message's id: 3000 * 2 + 1 = 6001 bytes.
  const Bytes deep = [] {
    Bytes wire;
    for (int i = 0; i < 3000; ++i) wire = wire + Bytes{0x10, 0x7D};
    return wire + Bytes{0x19};
  }();
  // One-byte ids are id * 8 + 1: ping 0 is 01, null 3 is 19. Two-byte ids are id * 8, low byte
  // first: 8191 gives FFF8, stored as F8 FF. Lengths are varints, so FF FF 03 claims 65535 bytes
  // of text where one follows, and 40 claims 64 bits, or 8 bytes, where three follow.
  struct Case {
    const char* label;
    Bytes wire;
    bool message;  // an id is read and a message created
  } cases[] = {
      {"empty body", {}, false},
      {"two-byte id cut", {0xF8}, false},
      {"null message", {0x19}, false},
      {"unregistered id", {0xF8, 0x7F, 1, 2, 3}, false},
      {"ping cut", {0x01, 0x05, 0x00, 0x00}, true},
      {"pong without value", {0x09}, true},
      {"test: text longer than the bytes", {0xF8, 0xFF, 1, 0, 0, 0, 0xFF, 0xFF, 0x03, 'a'}, true},
      {"test: value64 cut", {0xF8, 0xFF, 1, 0, 0, 0, 0x00, 1, 2, 3}, true},
      {"test: unfinished varint", {0xF8, 0xFF, 1, 0, 0, 0, 0x80, 0x80}, true},
      {"uber ping: huge hop count", {0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"uber ping: hop text beyond the bytes", {0x21, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}, true},
      {"uber ping: stamp cut", {0x21, 0x00, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0}, true},
      {"bit stream: huge bit count", {0x39, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xAA}, true},
      {"bit stream: bytes cut", {0x39, 0x40, 1, 2, 3}, true},
      {"hello: hash longer than the bytes", {0x41, 1, 0, 0, 0, 0x28, 'A', 'B'}, true},
      {"objects: name count beyond the bytes", {0x08, 0x7D, 0x00, 0x05, 'a'}, true},
      {"objects: bit vector count beyond int32", {0x08, 0x7D, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true},
      {"objects: nested id missing", {0x08, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
      {"objects: nested message cut", {0x08, 0x7D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05}, true},
      {"nest: 3000 levels", deep, true},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each case, so an assert is blamed on the input that raised it.
    AssertRecorder recorder;
    MsgStreamClass stream = Stream_Of(c.wire);
    RefCountPtr<BaseMessage> message = MsgID::Read_Message(stream);
    // A readable, registered id gives a message even when its fields are damaged. The damage must
    // then show up in read, not here.
    ASSERT_EQ(message != nullptr, c.message) << c.label;
    if (message != nullptr) {
      EXPECT_EQ(message->read(stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ) << c.label;
    }
    // Even a failed read must not leave the position beyond the bytes that were supplied.
    EXPECT_LE(stream.Get_Read_Position(), c.wire.size()) << c.label;
    // Bad input may be reported by an ordinary assert, but not by a fatal one.
    for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << c.label << ": " << a.Expression;
  }
}
