#include "KWNet/PacketSequencer.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "testing/ManualClock.h"
#include "testing/TestDeadlines.h"

namespace sequencer_test {

class SequencerNetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { net_test::Use_Loopback_Only(); }
};
::testing::Environment* const Sequencer_Net_Environment =
    ::testing::AddGlobalTestEnvironment(new SequencerNetEnvironment);

IPAddressClass Loopback(uint16_t port) { return IPAddressClass(IP_LOOPBACK_ADDRESS, port); }

constexpr uint32_t PAYLOAD_KIND = 2;  // a registered 4-bit payload pattern

struct TestOwner : PacketSequencerOwner {
  bool Failed = false;
  int32_t MTU = 576;
  bool Is_Failed() const override { return Failed; }
  int32_t Get_MTU() const override { return MTU; }
  int32_t Get_Max_Packet_Size() const override { return MTU - 28; }
};

// A handler that stands for a stream transport: it can be marked disconnected.
class StreamHandler : public PacketHandlerClass {
 public:
  void Disconnect() override { Disconnected = true; }
  bool Is_Disconnected() const override { return Disconnected; }
  bool Is_Stream() const override { return true; }
  bool Disconnected = false;
};

struct Datagram {
  std::vector<uint8_t> Bytes;
  uint64_t Time = 0;
};

// One side: an unthreaded handler on 127.0.0.1 whose datagrams are recorded, not sent.
struct Endpoint {
  explicit Endpoint(bool stream = false) : Handler(stream ? new StreamHandler : new PacketHandlerClass) {
    Port = net_test::Free_Port();
    PacketHandlerParams params;
    params.Port = Port;
    params.Threaded = 0;
    params.PacketCount = 16;
    EXPECT_TRUE(Handler->Init(params));
    Handler->Set_Send_Function([this](int, const void* data, int32_t length, int32_t, const sockaddr_in&) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      Outbox.push_back({std::vector<uint8_t>(bytes, bytes + length), Get_Elapsed_Milliseconds()});
      return length;
    });
  }
  ~Endpoint() {
    Sequencer.reset();
    Handler.reset();
  }

  void Connect_To(const Endpoint& peer) {
    Sequencer = std::make_unique<PacketSequencerClass>(Loopback(peer.Port), Handler.get(), &Owner);
    Sequencer->Set_Event_Callback(&On_Event, reinterpret_cast<uintptr_t>(this));
  }
  static void On_Event(int32_t event, uintptr_t user) { reinterpret_cast<Endpoint*>(user)->Events.push_back(event); }

  PacketClass* New_Packet() {
    PacketClass* packet = Handler->Get_Pool()->Get_Packet();
    packet->Clear();
    return packet;
  }
  // A guaranteed packet carrying `payload` after the 4-bit kind.
  bool Send(const std::vector<uint8_t>& payload, bool* would_block = nullptr) {
    PacketClass* packet = New_Packet();
    packet->Put_Data(PAYLOAD_KIND, 4);
    if (!payload.empty()) packet->Put_Bit_Buffer(payload.data(), int32_t(payload.size()) * 8);
    const bool taken = Sequencer->Send_Guaranteed(packet, would_block);
    if (!taken) Handler->Get_Pool()->Release_Packet(packet);
    return taken;
  }
  // The next in-order payload (when its bits match `pattern`, if given), or false.
  bool Receive(std::vector<uint8_t>& payload, const BitPatternClass* pattern = nullptr) {
    PacketClass* packet = Sequencer->Take_Packet(pattern, true);
    if (packet == nullptr) return false;
    EXPECT_EQ(packet->Get_Data(4), PAYLOAD_KIND);
    const int32_t bytes = (packet->Get_Readable_Bits() - packet->Get_Read_Bit_Position()) / 8;
    payload.assign(size_t(std::max(bytes, 0)), 0);
    if (bytes > 0) packet->Get_Bit_Buffer(payload.data(), bytes * 8);
    Handler->Get_Pool()->Release_Packet(packet);
    return true;
  }
  // Hands a datagram to this side's handler as if it came from `from`.
  void Take(const Datagram& datagram, uint16_t from) {
    Take_Into(Handler->Get_Pool()->Get_Packet(int32_t(datagram.Bytes.size()) + 64), datagram, from);
  }
  // The same, received into a given packet of this side's pool.
  void Take_Into(PacketClass* packet, const Datagram& datagram, uint16_t from) {
    ASSERT_GE(packet->Get_Buffer_Size(), int32_t(datagram.Bytes.size()));
    std::memcpy(packet->Get_Buffer_Ptr(), datagram.Bytes.data(), datagram.Bytes.size());
    if (!Handler->Process_Recv_Packet(packet, Loopback(from), int32_t(datagram.Bytes.size()))) {
      Handler->Get_Pool()->Release_Packet(packet);
    }
  }

  std::unique_ptr<PacketHandlerClass> Handler;
  uint16_t Port = 0;
  TestOwner Owner;
  std::unique_ptr<PacketSequencerClass> Sequencer;
  std::vector<Datagram> Outbox;
  std::vector<int32_t> Events;
};

// Delivers (and forgets) everything `from` sent so far.
void Deliver_All(Endpoint& from, Endpoint& to) {
  std::vector<Datagram> sent;
  sent.swap(from.Outbox);
  for (const Datagram& datagram : sent) to.Take(datagram, from.Port);
}

uint32_t Type_Of(const Datagram& datagram) {
  // Bits 57 and 58 of the header.
  return (datagram.Bytes[7] >> 1) & 3u;
}
uint32_t Id_Of(const Datagram& datagram) {
  uint64_t bits = 0;
  std::memcpy(&bits, datagram.Bytes.data(), 8);
  return uint32_t(bits >> 35) & SEQUENCER_ID_MASK;
}

std::vector<uint8_t> Random_Bytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = uint8_t(random());
  return bytes;
}

std::vector<uint8_t> Text_Bytes(size_t count) {
  static const char words[] = "player moved to sector seven; health 100; ammo 42; ";
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(words[i % (sizeof words - 1)]);
  return bytes;
}

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Restart_Clock();
    Clock.Advance_Milliseconds(1);
    A.Connect_To(B);
    B.Connect_To(A);
  }
  ManualClock Clock;
  Endpoint A;
  Endpoint B;
};

TEST_F(SequencerTest, PacketsArriveInOrderAndAcknowledgementsEmptyTheSendList) {
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(A.Send({i, uint8_t(i + 10)}));
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 3);
  Deliver_All(A, B);
  std::vector<uint8_t> payload;
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(B.Receive(payload));
    EXPECT_EQ(payload, (std::vector<uint8_t>{i, uint8_t(i + 10)}));
  }
  EXPECT_FALSE(B.Receive(payload));
  ASSERT_EQ(B.Outbox.size(), 3u);
  for (const Datagram& ack : B.Outbox) EXPECT_EQ(Type_Of(ack), PACKET_TYPE_ACK);
  Deliver_All(B, A);
  A.Sequencer->Service();
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 0);
  EXPECT_TRUE(A.Outbox.empty());
}

TEST_F(SequencerTest, OutOfOrderPacketsComeOutInIdOrderAndDuplicatesAreAckedButQueuedOnce) {
  A.Sequencer->Set_Id_Counters(3, 0);
  B.Sequencer->Set_Id_Counters(0, 3);
  for (uint8_t i = 3; i <= 5; ++i) ASSERT_TRUE(A.Send({i}));
  const std::vector<Datagram> sent = A.Outbox;
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint8_t> payload;
  B.Take(sent[2], A.Port);  // 5
  EXPECT_FALSE(B.Receive(payload)) << "the head is above the expected id";
  B.Take(sent[0], A.Port);  // 3
  B.Take(sent[1], A.Port);  // 4
  B.Take(sent[1], A.Port);  // 4 again
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), 3);
  const auto acks = [&] {
    std::vector<uint32_t> ids;
    for (const Datagram& datagram : B.Outbox) {
      if (Type_Of(datagram) == PACKET_TYPE_ACK) ids.push_back(Id_Of(datagram));
    }
    return ids;
  };
  EXPECT_EQ(acks(), (std::vector<uint32_t>{5, 3, 4, 4})) << "every copy is acknowledged";
  for (uint8_t expected = 3; expected <= 5; ++expected) {
    ASSERT_TRUE(B.Receive(payload));
    EXPECT_EQ(payload, std::vector<uint8_t>{expected});
  }
  B.Take(sent[0], A.Port);  // below the expected id now: acknowledged, dropped
  EXPECT_EQ(acks(), (std::vector<uint32_t>{5, 3, 4, 4, 3}));
  EXPECT_FALSE(B.Receive(payload));
}

TEST_F(SequencerTest, DeliveryRunsAcrossTheIdWrap) {
  A.Sequencer->Set_Id_Counters(0x3FFFFD, 0);
  B.Sequencer->Set_Id_Counters(0, 0x3FFFFD);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(A.Send({i}));
  std::vector<Datagram> sent = A.Outbox;
  EXPECT_EQ(Id_Of(sent[2]), 0x3FFFFFu) << "an ordinary id on the wire";
  EXPECT_EQ(Id_Of(sent[3]), 0u);
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) B.Take(*it, A.Port);
  std::vector<uint8_t> payload;
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(B.Receive(payload)) << int(i);
    EXPECT_EQ(payload, std::vector<uint8_t>{i});
  }
  EXPECT_EQ(B.Sequencer->Get_Expected_Id(), 3u);
  Deliver_All(B, A);
  A.Sequencer->Service();
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 0);
}

TEST_F(SequencerTest, UnacknowledgedPacketIsResentOnAGrowingTimerThenTheLinkTimesOut) {
  ASSERT_TRUE(A.Send({1, 2, 3}));
  const uint64_t first = A.Outbox.at(0).Time;
  while (A.Events.empty() && Get_Elapsed_Milliseconds() < first + 60000) {
    Clock.Advance_Milliseconds(1);
    A.Sequencer->Service();
  }
  ASSERT_EQ(A.Events, std::vector<int32_t>{SEQUENCER_EVENT_TIMED_OUT});
  EXPECT_EQ(Get_Elapsed_Milliseconds(), first + 40001);
  EXPECT_TRUE(A.Sequencer->Is_Timed_Out());
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < A.Outbox.size(); ++i) gaps.push_back(A.Outbox[i].Time - A.Outbox[i - 1].Time);
  ASSERT_GE(gaps.size(), 6u);
  // (resends / 2 + 1) * 1000 ms, strictly more than that, capped at 3000.
  const std::vector<uint64_t> start = {1001, 1001, 2001, 2001, 3001, 3001};
  EXPECT_EQ(std::vector<uint64_t>(gaps.begin(), gaps.begin() + 6), start);
  for (size_t i = 6; i < gaps.size(); ++i) EXPECT_EQ(gaps[i], 3001u);
  EXPECT_EQ(A.Sequencer->Get_Total_Resends(), int32_t(gaps.size()));
  // Nothing more once timed out.
  A.Outbox.clear();
  Clock.Advance_Milliseconds(5000);
  A.Sequencer->Service();
  EXPECT_TRUE(A.Outbox.empty());
  EXPECT_FALSE(A.Send({4}));
}

TEST_F(SequencerTest, AnAcknowledgementOfAResendGivesNoRTTSample) {
  Clock.Advance_Milliseconds(20000);  // past the 10 s update window: a sample updates at once
  ASSERT_TRUE(A.Send({1}));
  A.Outbox.clear();
  Clock.Advance_Milliseconds(1001);
  A.Sequencer->Service();
  ASSERT_EQ(A.Outbox.size(), 1u);
  Deliver_All(A, B);
  Deliver_All(B, A);
  A.Sequencer->Service();
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 0);
  EXPECT_EQ(A.Sequencer->Get_RTT(), SEQUENCER_INITIAL_RTT_MS);
  EXPECT_EQ(A.Sequencer->Get_RTO(), SEQUENCER_INITIAL_RTO_MS);

  ASSERT_TRUE(A.Send({2}));
  Clock.Advance_Milliseconds(40);
  Deliver_All(A, B);
  Deliver_All(B, A);
  A.Sequencer->Service();
  EXPECT_EQ(A.Sequencer->Get_RTT(), 40u);
  EXPECT_EQ(A.Sequencer->Get_RTO(), 300u);
}

TEST(SequencerRTO, Formula) {
  const struct {
    uint32_t RTT;
    uint64_t RTO;
  } cases[] = {{0, 300},     {100, 300},   {171, 300},   {172, 301},     {500, 875},
               {1000, 1750}, {1714, 2999}, {1715, 3000}, {100000, 3000}, {UINT32_MAX, 3000}};
  for (const auto& c : cases) EXPECT_EQ(PacketSequencerClass::Compute_RTO(c.RTT), c.RTO) << c.RTT;
}

TEST_F(SequencerTest, ALargePacketIsSplitAndJoinedByteIdenticalOnlyWhenWhole) {
  const std::vector<uint8_t> payload = Random_Bytes(2000, 7);
  ASSERT_TRUE(A.Send(payload));
  EXPECT_TRUE(A.Sequencer->Was_Last_Send_Split());
  const std::vector<Datagram> sent = A.Outbox;
  ASSERT_EQ(sent.size(), 5u) << "a management packet and 4 pieces";
  for (const Datagram& datagram : sent) EXPECT_LE(datagram.Bytes.size(), 548u);
  std::vector<uint8_t> received;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (i != 3) B.Take(sent[i], A.Port);
  }
  EXPECT_FALSE(B.Receive(received)) << "a piece is missing";
  B.Take(sent[3], A.Port);
  PacketClass* peeked = B.Sequencer->Peek_Packet();
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), 1);
  ASSERT_TRUE(B.Receive(received));
  EXPECT_EQ(received, payload);
  EXPECT_FALSE(B.Receive(received));
  EXPECT_EQ(B.Sequencer->Get_Expected_Id(), 5u);
}

// Takes `wanted` from the pool once more: a released packet goes to the back of the free
// list. Null when it is not free.
PacketClass* Take_Again(PacketPoolClass& pool, PacketClass* wanted) {
  std::vector<PacketClass*> others;
  PacketClass* found = nullptr;
  for (int32_t left = pool.Get_Free_Count(); left > 0 && found == nullptr; --left) {
    PacketClass* packet = pool.Get_Packet();
    if (packet == wanted) {
      found = packet;
    } else {
      others.push_back(packet);
    }
  }
  pool.Release_Packets(others.data(), int32_t(others.size()));
  return found;
}

// A packet consumed with its read position still pushed (a listener's connection
// request is released so) goes back to the pool and returns as the head of a split
// group that arrives ahead of its pieces: the group waits, then joins, and the link
// stays up.
TEST_F(SequencerTest, AGroupHeadReceivedIntoARecycledPacketWaitsForItsPiecesAndJoins) {
  const std::vector<uint8_t> payload = Random_Bytes(2000, 9);
  ASSERT_TRUE(A.Send(payload));
  const std::vector<Datagram> sent = A.Outbox;
  ASSERT_EQ(sent.size(), 5u) << "a management packet and 4 pieces";
  PacketPoolClass& pool = *B.Handler->Get_Pool();
  PacketClass* recycled = pool.Get_Packet();
  recycled->Push_Read_Position();
  pool.Release_Packet(recycled);
  ASSERT_EQ(Take_Again(pool, recycled), recycled);
  B.Take_Into(recycled, sent[0], A.Port);
  std::vector<uint8_t> received;
  EXPECT_FALSE(B.Receive(received)) << "the pieces have not arrived";
  for (size_t i = 1; i < sent.size(); ++i) B.Take(sent[i], A.Port);
  ASSERT_TRUE(B.Receive(received));
  EXPECT_EQ(received, payload);
  EXPECT_FALSE(B.Receive(received));
  EXPECT_TRUE(B.Events.empty()) << "the link ended";
  EXPECT_FALSE(B.Sequencer->Is_Timed_Out());
}

TEST_F(SequencerTest, APatternTakesOnlyAMatchingHeadAndLeavesOthersQueued) {
  const BitPatternClass marked((0x5A << 4) | PAYLOAD_KIND, 12);  // the kind, then the first byte
  std::vector<uint8_t> large = Random_Bytes(2000, 11);
  large[0] = 0x5A;
  ASSERT_TRUE(A.Send({0x5A, 1}));
  ASSERT_TRUE(A.Send({0x33, 2}));
  ASSERT_TRUE(A.Send(large));
  Deliver_All(A, B);
  std::vector<uint8_t> received;
  ASSERT_TRUE(B.Receive(received, &marked));
  EXPECT_EQ(received, (std::vector<uint8_t>{0x5A, 1}));
  // A head that does not match stays where it is, peeked or taken.
  const int32_t queued = B.Sequencer->Get_Receive_Queue_Count();
  EXPECT_EQ(B.Sequencer->Take_Packet(&marked, true), nullptr);
  EXPECT_EQ(B.Sequencer->Take_Packet(&marked, false), nullptr);
  EXPECT_EQ(B.Sequencer->Get_Expected_Id(), 1u);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), queued);
  ASSERT_TRUE(B.Receive(received));
  EXPECT_EQ(received, (std::vector<uint8_t>{0x33, 2}));
  // A split group is joined, matched and taken in the same call.
  PacketClass* peeked = B.Sequencer->Take_Packet(&marked, false);
  ASSERT_NE(peeked, nullptr);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), 1);
  ASSERT_TRUE(B.Receive(received, &marked));
  EXPECT_EQ(received, large);
  EXPECT_FALSE(B.Receive(received));
  EXPECT_EQ(B.Sequencer->Get_Expected_Id(), 2u + 5u);
}

TEST_F(SequencerTest, APacketNeedingMoreThan4096PiecesIsRefused) {
  // 535 bytes a piece at MTU 576 without security; the packet's own header takes 8.
  const size_t pieces_4096 = 535 * 4096 - 8;
  EXPECT_TRUE(A.Send(std::vector<uint8_t>(pieces_4096, 1)));
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 4097);
  Deliver_All(A, B);
  std::vector<uint8_t> received;
  ASSERT_TRUE(B.Receive(received));
  EXPECT_EQ(received.size(), pieces_4096);
  A.Outbox.clear();
  EXPECT_FALSE(A.Send(std::vector<uint8_t>(pieces_4096 + 1, 1)));
  EXPECT_TRUE(A.Outbox.empty());
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 4097);
}

class MeasuredCompressor : public PacketCompressorClass {
 public:
  explicit MeasuredCompressor(uint32_t length) : Length(length) {}
  void Set_Compression_Level(int32_t) override {}
  void Set_Mode(uint8_t) override {}
  bool On_Decompress(const uint8_t*, uint32_t, uint8_t*, uint32_t&) override { return false; }
  bool On_Compress(const uint8_t*, uint32_t, uint8_t* output, uint32_t& output_bytes) override {
    ++Calls;
    std::memset(output, 0, Length);
    output_bytes = Length;
    return true;
  }
  uint32_t Length;
  int Calls = 0;
};

TEST_F(SequencerTest, CompressionThresholds) {
  A.Owner.MTU = 1500;
  A.Sequencer->Enable_Compression(true);
  // The packet's byte size (header area included) below 500: never offered.
  auto* counter = new MeasuredCompressor(10);
  A.Sequencer->Set_Compressor(RefCountPtr<PacketCompressorClass>(counter));
  ASSERT_TRUE(A.Send(std::vector<uint8_t>(491, 0)));  // 8 + 0.5 + 491 bytes: 499
  EXPECT_EQ(counter->Calls, 0);
  EXPECT_EQ(A.Sequencer->Get_Last_Compression_Ratio(), 0.0f);
  // A payload of 600 bytes must shrink below 592.
  const struct {
    uint32_t Length;
    bool Compressed;
  } cases[] = {{595, false}, {592, false}, {591, true}};
  for (const auto& c : cases) {
    A.Sequencer->Set_Compressor(RefCountPtr<PacketCompressorClass>(new MeasuredCompressor(c.Length)));
    A.Outbox.clear();
    std::vector<uint8_t> payload(600 - 1, 0);  // with the 4-bit kind: 600 payload bytes after the header
    ASSERT_TRUE(A.Send(payload));
    ASSERT_EQ(A.Outbox.size(), 1u);
    const bool compressed = (A.Outbox[0].Bytes[4] >> 2) & 1;
    EXPECT_EQ(compressed, c.Compressed) << c.Length;
  }
}

TEST_F(SequencerTest, CompressedPacketsArriveIntactAlsoWhenSplit) {
  A.Sequencer->Enable_Compression(true);
  std::vector<std::vector<uint8_t>> payloads = {Text_Bytes(1200), Random_Bytes(700, 3), Text_Bytes(20000),
                                                Text_Bytes(501), Random_Bytes(3000, 4)};
  for (const auto& payload : payloads) ASSERT_TRUE(A.Send(payload));
  EXPECT_GT(A.Sequencer->Get_Compression_Saved(), 15000u);
  Deliver_All(A, B);
  std::vector<uint8_t> received;
  for (const auto& payload : payloads) {
    ASSERT_TRUE(B.Receive(received));
    EXPECT_EQ(received, payload);
  }
  EXPECT_TRUE(B.Events.empty());
}

// Packets of mixed compressibility: text, fresh random bytes, repeats of an earlier random
// packet and halves of both, 500 to 2,000 bytes.
std::vector<std::vector<uint8_t>> Mixed_Run(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<uint8_t>> run;
  std::vector<uint8_t> last_random = Random_Bytes(2000, seed + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t size = 500 + random() % 1501;
    std::vector<uint8_t> payload;
    switch (random() % 4) {
      case 0: payload = Text_Bytes(size); break;
      case 1:
        last_random = Random_Bytes(2000, uint32_t(random()));
        payload.assign(last_random.begin(), last_random.begin() + std::ptrdiff_t(size));
        break;
      case 2: payload.assign(last_random.begin(), last_random.begin() + std::ptrdiff_t(size)); break;
      default: {
        payload = Random_Bytes(size / 2, uint32_t(random()));
        const std::vector<uint8_t> text = Text_Bytes(size - size / 2);
        payload.insert(payload.end(), text.begin(), text.end());
        break;
      }
    }
    run.push_back(std::move(payload));
  }
  return run;
}

// Every packet arrives as sent in each flush mode, also those the sender compressed and
// then sent plain because they saved too little: a later packet never refers back into
// bytes the receiver did not inflate, and both ends reset before the same packet.
TEST_F(SequencerTest, EveryPacketArrivesAsSentInEachCompressorMode) {
  const std::vector<uint8_t> text = Text_Bytes(1000);
  const std::vector<uint8_t> noise = Random_Bytes(600, 11);
  const struct {
    const char* Name;
    std::vector<std::vector<uint8_t>> Payloads;
    uint64_t ResetMark;  // 0: the default
    bool OneByOne;       // delivered and taken after each send
  } cases[] = {
      {"text, noise, the same noise again", {text, noise, noise}, 0, false},
      // The plain packet must not count towards the reset mark on the sender alone, or the
      // receiver resets one packet late, under a packet that refers back.
      {"text, noise, text, text with a reset mark of 1,200", {text, noise, text, text}, 1200, false},
      {"a mixed run", Mixed_Run(120, 5), 0, true},
      {"a mixed run with a small reset mark", Mixed_Run(120, 6), 4000, true},
  };
  for (const uint8_t mode : {uint8_t(0), uint8_t(1)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + ", mode " + std::to_string(mode));
      [&] {  // a failed row ends only itself
        Endpoint a;
        Endpoint b;
        a.Connect_To(b);
        b.Connect_To(a);
        a.Owner.MTU = 1500;
        b.Owner.MTU = 1500;
        for (Endpoint* side : {&a, &b}) {
          auto* compressor = new ZLibCompressor();
          compressor->Set_Compression_Level(9);
          compressor->Set_Mode(mode);
          compressor->Set_Reset_Mark(c.ResetMark);
          side->Sequencer->Set_Compressor(RefCountPtr<PacketCompressorClass>(compressor));
          side->Sequencer->Enable_Compression(true);
        }
        std::vector<float> ratios;
        std::vector<uint8_t> received;
        size_t taken = 0;
        for (const auto& payload : c.Payloads) {
          ASSERT_TRUE(a.Send(payload));
          ratios.push_back(a.Sequencer->Get_Last_Compression_Ratio());
          if (!c.OneByOne) continue;
          Deliver_All(a, b);
          ASSERT_TRUE(b.Receive(received));
          EXPECT_EQ(received, c.Payloads[taken]) << "packet " << taken;
          ++taken;
          Deliver_All(b, a);
        }
        a.Sequencer->Service();
        Deliver_All(a, b);
        for (; taken < c.Payloads.size(); ++taken) {
          ASSERT_TRUE(b.Receive(received)) << "packet " << taken;
          EXPECT_EQ(received, c.Payloads[taken]) << "packet " << taken;
        }
        EXPECT_FALSE(b.Receive(received));
        EXPECT_TRUE(b.Events.empty());
        if (c.Payloads.size() <= 4) {
          EXPECT_LT(ratios[0], 0.5f);
          EXPECT_EQ(ratios[1], 1.0f);  // compressed, then sent plain
        } else {
          // The run mixes both kinds: some packets went compressed, some plain after compressing.
          EXPECT_GT(std::count(ratios.begin(), ratios.end(), 1.0f), 5);
          EXPECT_GT(std::count_if(ratios.begin(), ratios.end(), [](float r) { return r < 0.9f; }), 5);
        }
      }();
    }
  }
}

// ---------------------------------------------------------------------------------
// Hostile input: hand-made packets straight into Process_Packet.

struct Forged {
  PacketClass* Packet;
};

PacketClass* Forge(Endpoint& to, const Endpoint& from, uint32_t id) {
  PacketClass* packet = to.New_Packet();
  packet->Set_Type(PACKET_TYPE_GUARANTEED);
  packet->Set_ID(id);
  packet->Set_Address(Loopback(from.Port));
  return packet;
}
void Feed(Endpoint& to, PacketClass* packet) {
  packet->Set_Readable_Bits(packet->Get_Write_Bit_Position());
  packet->Set_Read_Bit_Position(packet->Get_Header_Bits());
  if (!to.Sequencer->Process_Packet(packet)) to.Handler->Get_Pool()->Release_Packet(packet);
}
void Feed_Management(Endpoint& to, const Endpoint& from, uint32_t id, uint32_t marker, uint32_t last, uint32_t total) {
  PacketClass* packet = Forge(to, from, id);
  packet->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
  packet->Put_Data(marker, 8);
  packet->Put_Data(last, 32);
  packet->Put_Data(0, 1);
  packet->Put_Data(total, 32);
  packet->Put_Data(total * 8, 32);
  Feed(to, packet);
}
void Feed_Piece(Endpoint& to, const Endpoint& from, uint32_t id, uint32_t marker, size_t bytes) {
  PacketClass* packet = Forge(to, from, id);
  packet->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
  packet->Put_Data(marker, 8);
  const std::vector<uint8_t> data(bytes, 0x5A);
  packet->Put_Bit_Buffer(data.data(), int32_t(bytes) * 8);
  Feed(to, packet);
}
void Feed_Compressed(Endpoint& to, const Endpoint& from, uint32_t id, uint32_t length,
                     const std::vector<uint8_t>& data) {
  PacketClass* packet = Forge(to, from, id);
  packet->Put_Data(0, 4);
  packet->Put_Data(length, 18);
  if (!data.empty()) packet->Put_Bit_Buffer(data.data(), int32_t(data.size()) * 8);
  packet->Set_Compressed(true);
  Feed(to, packet);
}

struct HostileCase {
  const char* Name;
  void (*Build)(Endpoint& to, const Endpoint& from);
};

const HostileCase HOSTILE_CASES[] = {
    {"huge total",
     [](Endpoint& to, const Endpoint& from) {
       Feed_Management(to, from, 0, 0, 1, 0xFFFFFFF0u);
       Feed_Piece(to, from, 1, 1, 100);
     }},
    {"last id far ahead", [](Endpoint& to, const Endpoint& from) { Feed_Management(to, from, 0, 0, 5000, 100); }},
    {"last id behind",
     [](Endpoint& to, const Endpoint& from) { Feed_Management(to, from, 0, 0, SEQUENCER_ID_MASK, 100); }},
    {"head with a piece marker", [](Endpoint& to, const Endpoint& from) { Feed_Management(to, from, 0, 1, 1, 100); }},
    {"piece with a management marker",
     [](Endpoint& to, const Endpoint& from) {
       Feed_Management(to, from, 0, 0, 2, 200);
       Feed_Piece(to, from, 1, 1, 100);
       Feed_Piece(to, from, 2, 0, 100);
     }},
    {"bytes not adding up",
     [](Endpoint& to, const Endpoint& from) {
       Feed_Management(to, from, 0, 0, 2, 200);
       Feed_Piece(to, from, 1, 1, 100);
       Feed_Piece(to, from, 2, 1, 99);
     }},
    {"truncated management",
     [](Endpoint& to, const Endpoint& from) {
       PacketClass* packet = Forge(to, from, 0);
       packet->Put_Data(SPLIT_PACKET_PATTERN_VALUE, 32);
       packet->Put_Data(0, 8);
       Feed(to, packet);
     }},
    {"compressed length past the packet",
     [](Endpoint& to, const Endpoint& from) { Feed_Compressed(to, from, 0, 50, std::vector<uint8_t>(49, 0)); }},
    {"compressed length past the buffer",
     [](Endpoint& to, const Endpoint& from) {
       Feed_Compressed(to, from, 0, 0x3FFFF, std::vector<uint8_t>(0x3FFFF, 0));
     }},
    {"garbage deflate data",
     [](Endpoint& to, const Endpoint& from) { Feed_Compressed(to, from, 0, 64, Random_Bytes(64, 11)); }},
    {"compressed with no length",
     [](Endpoint& to, const Endpoint& from) {
       PacketClass* packet = Forge(to, from, 0);
       packet->Put_Data(0, 3);
       packet->Set_Compressed(true);
       Feed(to, packet);
     }},
};

TEST_F(SequencerTest, HostileGroupsAndCompressedPayloadsEndTheLink) {
  for (const HostileCase& c : HOSTILE_CASES) {
    SCOPED_TRACE(c.Name);
    Endpoint receiver;
    receiver.Connect_To(A);
    c.Build(receiver, A);
    std::vector<uint8_t> payload;
    EXPECT_FALSE(receiver.Receive(payload));
    EXPECT_EQ(receiver.Events, std::vector<int32_t>{SEQUENCER_EVENT_TIMED_OUT});
    EXPECT_TRUE(receiver.Sequencer->Is_Timed_Out());
    EXPECT_EQ(receiver.Sequencer->Peek_Packet(), nullptr);
    EXPECT_EQ(receiver.Events.size(), 1u) << "the link ends once";
  }
}

TEST_F(SequencerTest, InStreamModeHostileInputDisconnectsTheHandler) {
  for (const HostileCase& c : HOSTILE_CASES) {
    SCOPED_TRACE(c.Name);
    Endpoint receiver(true);
    receiver.Connect_To(A);
    receiver.Sequencer->Set_Stream_Mode(true);
    c.Build(receiver, A);
    std::vector<uint8_t> payload;
    EXPECT_FALSE(receiver.Receive(payload));
    const bool expect_disconnect = std::strcmp(c.Name, "last id far ahead") != 0;
    // 5000 ids ahead is a possible stream group: it waits for its pieces.
    EXPECT_EQ(static_cast<StreamHandler*>(receiver.Handler.get())->Disconnected, expect_disconnect);
    EXPECT_TRUE(receiver.Events.empty());
  }
}

// Stream mode holds a group's pieces as they come: a claim beyond the piece cap, pieces
// beyond the claimed bytes, or a claimed group of one-byte pieces end the link, and the
// pieces held never pass the cap.
TEST_F(SequencerTest, StreamModeBoundsTheSplitGroupItHolds) {
  struct Case {
    const char* Name;
    uint32_t Last;
    uint32_t Total;
    size_t PieceBytes;
    uint32_t PiecesSent;
  };
  const Case cases[] = {
      {"2^21-1 pieces claimed", SEQUENCER_ID_HALF - 1, SEQUENCER_STREAM_MAX_JOIN_BYTES, 1, 20000},
      {"one piece over the cap", SEQUENCER_STREAM_MAX_PIECES + 1, 1000000, 1, 20000},
      {"a total over the cap", 10, uint32_t(SEQUENCER_STREAM_MAX_JOIN_BYTES) + 1, 1, 10},
      {"one-byte pieces for a claimed 8 MiB", SEQUENCER_STREAM_MAX_PIECES, SEQUENCER_STREAM_MAX_JOIN_BYTES, 1, 20000},
      {"pieces past the claimed bytes", 5000, 100, 60, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Endpoint receiver(true);
    receiver.Connect_To(A);
    receiver.Sequencer->Set_Stream_Mode(true);
    auto* handler = static_cast<StreamHandler*>(receiver.Handler.get());
    Feed_Management(receiver, A, 0, 0, c.Last, c.Total);
    std::vector<uint8_t> payload;
    int32_t most_held = 0;
    for (uint32_t id = 1; id <= c.PiecesSent && !handler->Disconnected; ++id) {
      Feed_Piece(receiver, A, id, 1, c.PieceBytes);
      // The owner looks now and then, as a connection's Service does.
      if (id % 64 == 0 || id == c.PiecesSent) {
        EXPECT_FALSE(receiver.Receive(payload));
        most_held = std::max(most_held, receiver.Sequencer->Get_Receive_Queue_Count());
      }
    }
    EXPECT_FALSE(receiver.Receive(payload));
    EXPECT_TRUE(handler->Disconnected);
    EXPECT_LE(most_held, int32_t(SEQUENCER_STREAM_MAX_PIECES) + 1);
  }
}

TEST_F(SequencerTest, StreamModeDeliversInArrivalOrderWithoutAcknowledgementsAndJoinsLargeGroups) {
  Endpoint sender(true);
  Endpoint receiver(true);
  sender.Connect_To(receiver);
  receiver.Connect_To(sender);
  sender.Sequencer->Set_Stream_Mode(true);
  receiver.Sequencer->Set_Stream_Mode(true);
  ASSERT_TRUE(sender.Send({1}));
  EXPECT_EQ(sender.Sequencer->Get_Send_List_Count(), 0) << "nothing is kept for resending";
  const std::vector<uint8_t> big = Random_Bytes(535 * 5000 - 8, 5);  // 5000 pieces
  ASSERT_TRUE(sender.Send(big));
  ASSERT_TRUE(sender.Send({2}));
  EXPECT_EQ(sender.Outbox.size(), 1u + 5001u + 1u);
  Deliver_All(sender, receiver);
  EXPECT_TRUE(receiver.Outbox.empty()) << "no acknowledgements";
  std::vector<uint8_t> received;
  ASSERT_TRUE(receiver.Receive(received));
  EXPECT_EQ(received, std::vector<uint8_t>{1});
  ASSERT_TRUE(receiver.Receive(received));
  EXPECT_TRUE(received == big);
  ASSERT_TRUE(receiver.Receive(received));
  EXPECT_EQ(received, std::vector<uint8_t>{2});
}

// A stream's handler runs its callbacks under its map lock, which the owner's sends take:
// a resend request on a stream (nothing is resent there) is released at once and never
// reaches the send-list lock (the hook that runs before that lock is not called).
std::atomic<int32_t> Stream_Resend_Hook_Calls{0};
void Count_Stream_Resend_Request(PacketSequencerClass*, uint32_t) { Stream_Resend_Hook_Calls.fetch_add(1); }

TEST_F(SequencerTest, InStreamModeAResendRequestIsReleasedWithoutTheSendListLock) {
  Endpoint sender(true);
  Endpoint receiver(true);
  sender.Connect_To(receiver);
  receiver.Connect_To(sender);
  sender.Sequencer->Set_Stream_Mode(true);
  receiver.Sequencer->Set_Stream_Mode(true);
  ASSERT_TRUE(sender.Send({1}));
  ASSERT_TRUE(sender.Send(Random_Bytes(2000, 3)));  // split: sent without the send-list lock
  EXPECT_EQ(sender.Outbox.size(), 1u + 5u);
  sender.Outbox.clear();
  Stream_Resend_Hook_Calls = 0;
  const SequencerResendRequestHook old = PacketSequencerClass::Set_Resend_Request_Hook(&Count_Stream_Resend_Request);
  const int32_t total_before = sender.Handler->Get_Pool()->Get_Total_Count();
  for (uint32_t id = 0; id < 3; ++id) ASSERT_TRUE(receiver.Sequencer->Send_Resend_Request(id));
  Deliver_All(receiver, sender);
  PacketSequencerClass::Set_Resend_Request_Hook(old);
  EXPECT_EQ(Stream_Resend_Hook_Calls.load(), 0);
  EXPECT_EQ(sender.Handler->Get_Pool()->Get_Total_Count(), total_before) << "each request went back to the pool";
  sender.Sequencer->Service();
  EXPECT_TRUE(sender.Outbox.empty()) << "nothing is resent on a stream";
}

// Stream mode: arrivals wait on their own list until the owner takes them.
struct StreamPair {
  StreamPair() : Sender(true), Receiver(true) {
    Sender.Connect_To(Receiver);
    Receiver.Connect_To(Sender);
    Sender.Sequencer->Set_Stream_Mode(true);
    Receiver.Sequencer->Set_Stream_Mode(true);
  }
  Endpoint Sender;
  Endpoint Receiver;
};

TEST_F(SequencerTest, StreamModeJoinsAGroupOfTheLargestSizeAndRefusesALargerOne) {
  StreamPair pair;
  pair.Sender.Owner.MTU = 1400;
  pair.Receiver.Owner.MTU = 1400;
  // The packet's own header takes 8 bytes before the 4-bit kind and the payload.
  const std::vector<uint8_t> largest = Random_Bytes(size_t(SEQUENCER_STREAM_MAX_JOIN_BYTES) - 8, 3);
  ASSERT_TRUE(pair.Sender.Send(largest));
  EXPECT_LE(pair.Sender.Outbox.size(), size_t(SEQUENCER_STREAM_MAX_PIECES) + 1);
  Deliver_All(pair.Sender, pair.Receiver);
  std::vector<uint8_t> received;
  ASSERT_TRUE(pair.Receiver.Receive(received));
  EXPECT_TRUE(received == largest);
  EXPECT_FALSE(static_cast<StreamHandler*>(pair.Receiver.Handler.get())->Disconnected);
  pair.Sender.Outbox.clear();
  EXPECT_FALSE(pair.Sender.Send(Random_Bytes(size_t(SEQUENCER_STREAM_MAX_JOIN_BYTES) - 7, 4)));
  EXPECT_TRUE(pair.Sender.Outbox.empty());
  // At a small MTU the piece cap binds first.
  pair.Sender.Owner.MTU = 576;
  EXPECT_TRUE(pair.Sender.Send(Random_Bytes(535 * SEQUENCER_STREAM_MAX_PIECES - 8, 5)));
  pair.Sender.Outbox.clear();
  EXPECT_FALSE(pair.Sender.Send(Random_Bytes(535 * SEQUENCER_STREAM_MAX_PIECES - 7, 6)));
  EXPECT_TRUE(pair.Sender.Outbox.empty());
}

TEST_F(SequencerTest, StreamModeGroupCompletedByLaterArrivalsJoins) {
  StreamPair pair;
  const std::vector<uint8_t> big = Random_Bytes(2000, 11);  // a management packet and pieces
  ASSERT_TRUE(pair.Sender.Send(big));
  ASSERT_TRUE(pair.Sender.Send({7}));
  std::vector<Datagram> sent;
  sent.swap(pair.Sender.Outbox);
  ASSERT_GE(sent.size(), 4u);
  // The head of the group is taken into the owner's queue, incomplete.
  pair.Receiver.Take(sent[0], pair.Sender.Port);
  pair.Receiver.Take(sent[1], pair.Sender.Port);
  std::vector<uint8_t> received;
  EXPECT_FALSE(pair.Receiver.Receive(received));
  // The rest arrives later: the owner must look past its own queue for it.
  for (size_t i = 2; i < sent.size(); ++i) pair.Receiver.Take(sent[i], pair.Sender.Port);
  EXPECT_EQ(pair.Receiver.Sequencer->Get_Receive_Queue_Count(), int32_t(sent.size()));
  ASSERT_TRUE(pair.Receiver.Receive(received));
  EXPECT_TRUE(received == big);
  ASSERT_TRUE(pair.Receiver.Receive(received));
  EXPECT_EQ(received, std::vector<uint8_t>{7});
  EXPECT_EQ(pair.Receiver.Sequencer->Get_Receive_Queue_Count(), 0);
}

TEST_F(SequencerTest, StreamModeArrivalsNotYetTakenGoBackToThePoolWithTheSequencer) {
  StreamPair pair;
  PacketPoolClass* pool = pair.Receiver.Handler->Get_Pool();
  const int32_t free_before = pool->Get_Free_Count();
  const int32_t total_before = pool->Get_Total_Count();
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(pair.Sender.Send({i}));
  Deliver_All(pair.Sender, pair.Receiver);
  std::vector<uint8_t> received;
  ASSERT_TRUE(pair.Receiver.Receive(received));  // takes all five across
  for (uint8_t i = 5; i < 9; ++i) ASSERT_TRUE(pair.Sender.Send({i}));
  Deliver_All(pair.Sender, pair.Receiver);  // four wait on the arrival list
  EXPECT_EQ(pair.Receiver.Sequencer->Get_Receive_Queue_Count(), 8);
  pair.Receiver.Sequencer.reset();
  EXPECT_EQ(pool->Get_Free_Count(), free_before);
  EXPECT_EQ(pool->Get_Total_Count(), total_before) << "every received packet went back";
}

TEST_F(SequencerTest, StreamModeArrivalsFromTheReceivingThreadReachTheOwnerWholeAndInOrder) {
  StreamPair pair;
  // Small payloads with a split group now and then, as a stream carries them.
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t i = 0; i < 600; ++i) {
    expected.push_back(i % 97 == 5 ? Random_Bytes(1500 + i, i) : std::vector<uint8_t>{uint8_t(i), uint8_t(i >> 8)});
    ASSERT_TRUE(pair.Sender.Send(expected.back()));
  }
  std::vector<Datagram> sent;
  sent.swap(pair.Sender.Outbox);
  std::thread receiving([&] {
    for (const Datagram& datagram : sent) pair.Receiver.Take(datagram, pair.Sender.Port);
  });
  std::vector<std::vector<uint8_t>> received;
  const auto deadline = std::chrono::steady_clock::now() + test_wait::THREAD_EVENT;
  std::vector<uint8_t> payload;
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    if (pair.Receiver.Receive(payload)) received.push_back(payload);
  }
  receiving.join();
  EXPECT_TRUE(received == expected);
  EXPECT_FALSE(pair.Receiver.Receive(payload));
}

TEST_F(SequencerTest, PacketsFromOthersDummiesAndFailedConnectionsAreNotConsumed) {
  ASSERT_TRUE(A.Send({1}));
  Endpoint stranger;
  B.Take(A.Outbox[0], stranger.Port);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), 0);
  PacketClass* dummy = Forge(B, A, 0);
  dummy->Set_Type(PACKET_TYPE_PLAIN);
  DUMMY_PACKET_PATTERN.Write(*dummy);
  dummy->Set_Readable_Bits(dummy->Get_Write_Bit_Position());
  dummy->Set_Read_Bit_Position(dummy->Get_Header_Bits());
  EXPECT_FALSE(B.Sequencer->Process_Packet(dummy));
  B.Handler->Get_Pool()->Release_Packet(dummy);
  B.Owner.Failed = true;
  B.Take(A.Outbox[0], A.Port);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), 0);
  EXPECT_TRUE(B.Outbox.empty());
}

TEST_F(SequencerTest, AResendRequestMakesThePacketDueAtTheNextService) {
  ASSERT_TRUE(A.Send({1}));
  A.Outbox.clear();
  A.Sequencer->Service();
  EXPECT_TRUE(A.Outbox.empty());
  ASSERT_TRUE(B.Sequencer->Send_Resend_Request(0));
  Deliver_All(B, A);
  A.Sequencer->Service();
  ASSERT_EQ(A.Outbox.size(), 1u);
  EXPECT_EQ(Id_Of(A.Outbox[0]), 0u);
}

// The receiver asks once for each id missing before a packet that arrived ahead of it;
// the sender resends those at its next Service, without waiting for their timers.
TEST_F(SequencerTest, AGapIsAskedForOnceAndResentAtTheNextService) {
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(A.Send({i}));
  const std::vector<Datagram> sent = A.Outbox;
  A.Outbox.clear();
  const auto outbox = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> kinds;  // type, id
    for (const Datagram& datagram : B.Outbox) kinds.emplace_back(Type_Of(datagram), Id_Of(datagram));
    return kinds;
  };
  using Kinds = std::vector<std::pair<uint32_t, uint32_t>>;
  constexpr uint32_t ACK = PACKET_TYPE_ACK;
  constexpr uint32_t ASK = PACKET_TYPE_RESEND_REQUEST;
  for (const size_t arrived : {0, 2, 5, 5, 2}) B.Take(sent[arrived], A.Port);  // 1, 3 and 4 lost; copies
  EXPECT_EQ(outbox(), (Kinds{{ACK, 0}, {ACK, 2}, {ASK, 1}, {ACK, 5}, {ASK, 3}, {ASK, 4}, {ACK, 5}, {ACK, 2}}));
  Deliver_All(B, A);
  A.Sequencer->Service();  // the clock stands still: no timer is due
  std::vector<uint32_t> resent;
  for (const Datagram& datagram : A.Outbox) resent.push_back(Id_Of(datagram));
  EXPECT_EQ(resent, (std::vector<uint32_t>{1, 3, 4}));
  Deliver_All(A, B);
  std::vector<uint8_t> payload;
  for (uint8_t expected = 0; expected < 6; ++expected) {
    ASSERT_TRUE(B.Receive(payload));
    EXPECT_EQ(payload, std::vector<uint8_t>{expected});
  }
  Deliver_All(B, A);
  A.Sequencer->Service();
  EXPECT_EQ(A.Sequencer->Get_Send_List_Count(), 0);
}

// A long gap is asked for SEQUENCER_GAP_REQUESTS_PER_PACKET ids per arrival, each id once.
TEST_F(SequencerTest, ALongGapIsAskedForAFewIdsPerArrival) {
  constexpr uint32_t GAP = 40;
  std::vector<uint32_t> asked;
  for (uint32_t id = GAP; id < GAP + 4; ++id) {
    B.Outbox.clear();
    PacketClass* packet = Forge(B, A, id);
    packet->Put_Data(PAYLOAD_KIND, 4);
    Feed(B, packet);
    uint32_t this_arrival = 0;
    for (const Datagram& datagram : B.Outbox) {
      if (Type_Of(datagram) != PACKET_TYPE_RESEND_REQUEST) continue;
      asked.push_back(Id_Of(datagram));
      ++this_arrival;
    }
    EXPECT_LE(this_arrival, SEQUENCER_GAP_REQUESTS_PER_PACKET);
  }
  std::vector<uint32_t> all(GAP);
  for (uint32_t id = 0; id < GAP; ++id) all[id] = id;
  EXPECT_EQ(asked, all);
}

TEST_F(SequencerTest, AFloodFarAheadIsDroppedWithoutAcknowledgement) {
  for (uint32_t id = 1; id <= SEQUENCER_FLOOD_LIMIT + 1; ++id) {
    PacketClass* packet = Forge(B, A, id);
    packet->Put_Data(PAYLOAD_KIND, 4);
    Feed(B, packet);
  }
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), int32_t(SEQUENCER_FLOOD_LIMIT + 1));
  B.Outbox.clear();
  PacketClass* far = Forge(B, A, SEQUENCER_FLOOD_LIMIT + 10);
  far->Put_Data(PAYLOAD_KIND, 4);
  Feed(B, far);
  EXPECT_EQ(B.Sequencer->Get_Receive_Queue_Count(), int32_t(SEQUENCER_FLOOD_LIMIT + 1));
  EXPECT_TRUE(B.Outbox.empty());
}

// What the receiving thread holds for an owner that is away stays within its stated
// bound for every kind of packet, counted in pool packets made: acknowledgements past the
// bound are dropped and counted (the first still empties the send list), guaranteed
// packets far ahead of a gap are dropped, and a stream ends its link at the bound while
// every record before it is delivered in order and none after it.
TEST_F(SequencerTest, WhatWaitsForAnAbsentOwnerStaysWithinItsBoundForEveryKind) {
  enum class Kind { ACKNOWLEDGEMENTS, AHEAD_OF_A_GAP, STREAM_RECORDS };
  struct Case {
    const char* Name;
    Kind What;
    bool Stream;
    size_t Fed;
    size_t MostHeld;  // pool packets the receiving side may hold
  };
  const Case cases[] = {
      {"acknowledgements", Kind::ACKNOWLEDGEMENTS, false, 4 * SEQUENCER_ACK_QUEUE_LIMIT, 0},
      {"acknowledgements over a stream", Kind::ACKNOWLEDGEMENTS, true, 4 * SEQUENCER_ACK_QUEUE_LIMIT, 0},
      {"guaranteed packets behind a gap", Kind::AHEAD_OF_A_GAP, false, 3 * SEQUENCER_FLOOD_LIMIT,
       2 * (SEQUENCER_FLOOD_LIMIT + 1)},
      {"stream records", Kind::STREAM_RECORDS, true, SEQUENCER_STREAM_ARRIVAL_LIMIT + 4096,
       SEQUENCER_STREAM_ARRIVAL_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Endpoint owner(c.Stream);
    Endpoint peer(c.Stream);
    owner.Connect_To(peer);
    peer.Connect_To(owner);
    owner.Sequencer->Set_Stream_Mode(c.Stream);
    peer.Sequencer->Set_Stream_Mode(c.Stream);
    if (c.What == Kind::ACKNOWLEDGEMENTS) {
      ASSERT_TRUE(owner.Send({1}));
    }
    PacketPoolClass* pool = owner.Handler->Get_Pool();
    const int32_t made_before = pool->Get_Total_Count();
    // The handler's receiving thread, while the owner does nothing.
    std::thread receiving([&] {
      for (uint32_t i = 0; i < c.Fed; ++i) {
        // Ids from 1: id 0, the one the owner expects, never comes.
        PacketClass* packet = Forge(owner, peer, c.What == Kind::AHEAD_OF_A_GAP ? i + 1 : i);
        if (c.What == Kind::ACKNOWLEDGEMENTS) {
          packet->Set_ID(0);
          packet->Set_Type(PACKET_TYPE_ACK);
        } else {
          packet->Put_Data(PAYLOAD_KIND, 4);
          packet->Put_Data(i, 32);
        }
        Feed(owner, packet);
      }
    });
    receiving.join();
    const int32_t held = pool->Get_Total_Count() - made_before;
    EXPECT_LE(held, int32_t(c.MostHeld)) << "of " << c.Fed << " fed";
    auto* stream_handler = c.Stream ? static_cast<StreamHandler*>(owner.Handler.get()) : nullptr;
    switch (c.What) {
      case Kind::ACKNOWLEDGEMENTS:
        EXPECT_EQ(owner.Sequencer->Get_Ack_Queue_Count(), int32_t(SEQUENCER_ACK_QUEUE_LIMIT));
        EXPECT_EQ(owner.Sequencer->Get_Dropped_Ack_Count(), c.Fed - SEQUENCER_ACK_QUEUE_LIMIT);
        owner.Sequencer->Service();
        EXPECT_EQ(owner.Sequencer->Get_Ack_Queue_Count(), 0);
        EXPECT_EQ(owner.Sequencer->Get_Send_List_Count(), 0);
        break;
      case Kind::AHEAD_OF_A_GAP:
        EXPECT_LE(owner.Sequencer->Get_Receive_Queue_Count(), int32_t(c.MostHeld));
        break;
      case Kind::STREAM_RECORDS: {
        EXPECT_EQ(owner.Sequencer->Get_Receive_Queue_Count(), int32_t(SEQUENCER_STREAM_ARRIVAL_LIMIT));
        EXPECT_TRUE(stream_handler->Disconnected) << "a record past the bound ends the link";
        uint32_t delivered = 0;
        bool in_order = true;
        while (PacketClass* packet = owner.Sequencer->Get_Packet()) {
          in_order = in_order && packet->Get_Data(4) == PAYLOAD_KIND && packet->Get_Data(32) == delivered;
          ++delivered;
          pool->Release_Packet(packet);
        }
        EXPECT_TRUE(in_order);
        EXPECT_EQ(delivered, uint32_t(SEQUENCER_STREAM_ARRIVAL_LIMIT));
        break;
      }
    }
    if (stream_handler != nullptr && c.What != Kind::STREAM_RECORDS) {
      EXPECT_FALSE(stream_handler->Disconnected);
    }
  }
}

// Over real sockets, where a batch of received datagrams is acknowledged in one batch
// of sends: every copy of every packet is acknowledged, in arrival order, and each
// packet is delivered once, in order.
TEST(SequencerSocketTest, EveryCopyInAReceivedBatchIsAcknowledgedInOrder) {
  struct AckLog {
    std::vector<uint32_t> Ids;
    PacketPoolClass* Pool = nullptr;
    static bool On_Packet(PacketClass* packet, uintptr_t user) {
      auto* log = reinterpret_cast<AckLog*>(user);
      if (packet->Get_Type() != PACKET_TYPE_ACK) return false;
      log->Ids.push_back(packet->Get_ID());
      log->Pool->Release_Packet(packet);
      return true;
    }
  } log;
  const auto init = [](PacketHandlerClass& handler) {
    PacketHandlerParams params;
    params.Threaded = 0;
    params.ReceiveBuffer = 1 << 20;
    for (int attempt = 0; attempt < 20; ++attempt) {
      params.Port = net_test::Free_Port();
      if (handler.Init(params)) return true;
    }
    return false;
  };
  PacketHandlerClass sender, receiver;
  ASSERT_TRUE(init(sender));
  ASSERT_TRUE(init(receiver));
  log.Pool = sender.Get_Pool();
  sender.Add_Packet_Callback(&AckLog::On_Packet, reinterpret_cast<uintptr_t>(&log));
  TestOwner owner;
  PacketSequencerClass sequencer(Loopback(sender.Get_Port()), &receiver, &owner);
  constexpr uint32_t COUNT = 40;
  std::vector<uint32_t> sent;
  {
    SendBatchScope batch(&sender);
    for (uint32_t copy = 0; copy < 2; ++copy) {
      for (uint32_t id = 0; id < COUNT; ++id) {
        // Ids 0 and 1 go twice in a row as well.
        for (uint32_t twice = 0; twice < (copy == 0 && id < 2 ? 2u : 1u); ++twice) {
          PacketClass* packet = sender.Get_Pool()->Get_Packet();
          packet->Clear();
          packet->Put_Data(PAYLOAD_KIND, 4);
          packet->Put_Data(id, 32);
          packet->Set_ID(id);
          packet->Set_Type(PACKET_TYPE_GUARANTEED);
          packet->Set_Address(Loopback(receiver.Get_Port()));
          ASSERT_TRUE(sender.Send_Packet(packet, nullptr, nullptr, false));
          sender.Get_Pool()->Release_Packet(packet);
          sent.push_back(id);
        }
      }
    }
  }
  std::vector<uint32_t> delivered;
  ASSERT_TRUE(test_wait::Until(
      [&] {
        receiver.Update();
        sender.Update();
        while (PacketClass* packet = sequencer.Get_Packet()) {
          EXPECT_EQ(packet->Get_Data(4), PAYLOAD_KIND);
          delivered.push_back(packet->Get_Data(32));
          receiver.Get_Pool()->Release_Packet(packet);
        }
        return log.Ids.size() >= sent.size() && delivered.size() >= COUNT;
      },
      test_wait::THREAD_EVENT))
      << log.Ids.size() << " " << delivered.size();
  EXPECT_EQ(log.Ids, sent);
  std::vector<uint32_t> in_order(COUNT);
  for (uint32_t id = 0; id < COUNT; ++id) in_order[id] = id;
  EXPECT_EQ(delivered, in_order);
}

// The lock order of the send-list lock against the handler's callback lock. The handler's
// receiving thread holds the callback lock while a resend request waits for the send-list
// lock; the owner's sends under the send-list lock (Service's resends, Send_Guaranteed, a
// split group's batch) meet a refusal of a departed peer's port, whose report takes the
// callback lock. The hooks hold the receiving thread in the resend request's callback
// until the owner's thread reports the refusal, so the two threads cross there every
// time: the owner's call returns, the request is served, the refusal is reported and the
// handler shuts down, each within its bound.
namespace lock_order {

// A threaded handler whose socket the test watches for a queued refusal.
class WatchedHandler : public PacketHandlerClass {
 public:
  int Socket_For_Test() const { return Current_Socket(); }
};

struct HookState {
  std::atomic<PacketSequencerClass*> Sequencer{nullptr};
  std::atomic<PacketHandlerClass*> Handler{nullptr};
  std::atomic<uint32_t> RefusedPort{0};
  std::atomic<int32_t> Requests{0};   // resend requests taken by the sequencer
  std::atomic<bool> Holding{false};   // the receiving thread waits in the hook
  std::atomic<bool> Reported{false};  // the owner's thread reports the refusal
  std::atomic<bool> Passed{false};    // the held request went on
  std::atomic<bool> Free{false};      // the test lets the hook go
};
HookState Hooks;

void On_Resend_Request(PacketSequencerClass* sequencer, uint32_t) {
  if (sequencer != Hooks.Sequencer.load()) return;
  if (Hooks.Requests.fetch_add(1) + 1 != 2) return;  // the first request is served at once
  Hooks.Holding = true;
  test_wait::Until([] { return Hooks.Reported.load() || Hooks.Free.load(); }, test_wait::THREAD_EVENT,
                   std::chrono::microseconds(100));
  Hooks.Passed = true;
}

void On_Report(PacketHandlerClass* handler, const IPAddressClass& address) {
  if (handler == Hooks.Handler.load() && address.Get_Port() == Hooks.RefusedPort.load()) Hooks.Reported = true;
}

struct PeerLog {
  std::mutex Lock;
  std::vector<IPAddressClass> Unreachable;
  std::vector<uint32_t> Guaranteed;  // ids of guaranteed packets the peer received
  PacketPoolClass* Pool = nullptr;
  static void On_Unreachable(PacketHandlerClass*, uintptr_t user, const IPAddressClass& address) {
    auto* log = reinterpret_cast<PeerLog*>(user);
    std::lock_guard<std::mutex> lock(log->Lock);
    log->Unreachable.push_back(address);
  }
  static bool On_Packet(PacketClass* packet, uintptr_t user) {
    auto* log = reinterpret_cast<PeerLog*>(user);
    if (packet->Get_Type() != PACKET_TYPE_GUARANTEED) return false;
    {
      std::lock_guard<std::mutex> lock(log->Lock);
      log->Guaranteed.push_back(packet->Get_ID());
    }
    log->Pool->Release_Packet(packet);
    return true;
  }
  size_t Count_Unreachable() {
    std::lock_guard<std::mutex> lock(Lock);
    return Unreachable.size();
  }
  size_t Count_Guaranteed(uint32_t id) {
    std::lock_guard<std::mutex> lock(Lock);
    return size_t(std::count(Guaranteed.begin(), Guaranteed.end(), id));
  }
};

bool Init_On_Free_Port(PacketHandlerClass& handler, bool threaded) {
  PacketHandlerParams params;
  params.Threaded = threaded ? 1 : 0;
  params.ReceiveBuffer = 1 << 20;
  for (int attempt = 0; attempt < 20; ++attempt) {
    params.Port = net_test::Free_Port();
    if (handler.Init(params)) return true;
  }
  return false;
}

void Send_Resend_Request(PacketHandlerClass& from, uint16_t to, uint32_t id) {
  PacketClass* request = from.Get_Pool()->Get_Packet();
  request->Clear();
  request->Set_ID(id);
  request->Set_Type(PACKET_TYPE_RESEND_REQUEST);
  request->Set_Address(Loopback(to));
  EXPECT_TRUE(from.Send_Packet(request, nullptr, nullptr, false));
  from.Get_Pool()->Release_Packet(request);
}

// Runs `call` on a thread of its own; a call still blocked at the bound has the two
// threads locked against each other for good, which nothing can undo: the test program
// ends there, failed.
void Must_Return(const char* what, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  if (!test_wait::Until([&] { return done.load(); }, test_wait::THREAD_EVENT)) {
    std::fprintf(stderr, "FAILED: %s did not return: the owner's and the receiving thread are locked for good\n",
                 what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

enum class SendKind { RESEND, GUARANTEED, SPLIT_BATCH };

}  // namespace lock_order

TEST(SequencerLockOrderTest, SendsUnderTheSendListLockMeetingARefusalLetTheReceivingThreadServeResendRequests) {
  using namespace lock_order;
  const struct {
    const char* Name;
    SendKind Kind;
  } rows[] = {
      {"Service resend", SendKind::RESEND},
      {"Send_Guaranteed", SendKind::GUARANTEED},
      {"split batch", SendKind::SPLIT_BATCH},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    Hooks.Requests = 0;
    Hooks.Holding = false;
    Hooks.Reported = false;
    Hooks.Passed = false;
    Hooks.Free = false;
    WatchedHandler handler;  // the owner's side, threaded as a listener's handler is
    PacketHandlerClass peer;  // a live peer, pumped by the test
    ASSERT_TRUE(Init_On_Free_Port(handler, true));
    ASSERT_TRUE(Init_On_Free_Port(peer, false));
    PeerLog at_handler, at_peer;
    at_peer.Pool = peer.Get_Pool();
    handler.Add_Unreachable_Port_Callback(&PeerLog::On_Unreachable, reinterpret_cast<uintptr_t>(&at_handler));
    peer.Add_Packet_Callback(&PeerLog::On_Packet, reinterpret_cast<uintptr_t>(&at_peer));
    TestOwner owner;
    auto sequencer = std::make_unique<PacketSequencerClass>(Loopback(peer.Get_Port()), &handler, &owner);
    sequencer->Set_Timeout(KW_TIME_ZERO);
    const auto send = [&](size_t bytes) {
      PacketClass* packet = handler.Get_Pool()->Get_Packet();
      packet->Clear();
      packet->Put_Data(PAYLOAD_KIND, 4);
      const std::vector<uint8_t> payload = Text_Bytes(bytes);
      packet->Put_Bit_Buffer(payload.data(), int32_t(payload.size()) * 8);
      const bool taken = sequencer->Send_Guaranteed(packet, nullptr);
      if (!taken) handler.Get_Pool()->Release_Packet(packet);
      return taken;
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(send(16));  // never acknowledged
    const IPAddressClass departed = Loopback(net_test::Free_Port());
    Hooks.Sequencer = sequencer.get();
    Hooks.Handler = &handler;
    Hooks.RefusedPort = departed.Get_Port();
    const SequencerResendRequestHook old_request_hook = PacketSequencerClass::Set_Resend_Request_Hook(&On_Resend_Request);
    const UnreachableReportHook old_report_hook = Set_Unreachable_Report_Hook(&On_Report);

    // The peer asks for ids 0 and 1: 0 is served (due at the next Service), the
    // receiving thread waits in 1's callback under the callback lock.
    Send_Resend_Request(peer, handler.Get_Port(), 0);
    Send_Resend_Request(peer, handler.Get_Port(), 1);
    ASSERT_TRUE(test_wait::Until([] { return Hooks.Holding.load(); }, test_wait::THREAD_EVENT));
    // A departed peer's refusal waits on the socket for the next call.
    ASSERT_TRUE([&] {
      PacketClass* plain = handler.Get_Pool()->Get_Packet();
      plain->Clear();
      plain->Put_Data(PAYLOAD_KIND, 4);
      plain->Put_Data(7, 32);
      plain->Set_Address(departed);
      const bool sent = handler.Send_Packet(plain, nullptr, nullptr, false);
      handler.Get_Pool()->Release_Packet(plain);
      return sent;
    }());
    ASSERT_TRUE(test_wait::Until(
        [&] {
          pollfd watched{handler.Socket_For_Test(), 0, 0};
          return poll(&watched, 1, 0) == 1 && (watched.revents & POLLERR) != 0;
        },
        test_wait::THREAD_EVENT));

    Must_Return(row.Name, [&] {
      switch (row.Kind) {
        case SendKind::RESEND:
          sequencer->Service();
          break;
        case SendKind::GUARANTEED:
          EXPECT_TRUE(send(16));
          break;
        case SendKind::SPLIT_BATCH:
          EXPECT_TRUE(send(2000));
          EXPECT_TRUE(sequencer->Was_Last_Send_Split());
          break;
      }
    });
    EXPECT_TRUE(Hooks.Reported.load()) << "the send met the refusal";
    ASSERT_TRUE(test_wait::Until([] { return Hooks.Passed.load(); }, test_wait::THREAD_EVENT));
    ASSERT_TRUE(test_wait::Until([&] { return at_handler.Count_Unreachable() > 0; }, test_wait::THREAD_EVENT));
    {
      std::lock_guard<std::mutex> lock(at_handler.Lock);
      for (const IPAddressClass& address : at_handler.Unreachable) EXPECT_EQ(address, departed);
    }
    EXPECT_FALSE(sequencer->Is_Port_Unreachable()) << "the live peer's link stays";

    // Both requests were served: the next passes send ids 0 and 1 again.
    Hooks.Free = true;
    PacketSequencerClass::Set_Resend_Request_Hook(old_request_hook);
    Set_Unreachable_Report_Hook(old_report_hook);
    ASSERT_TRUE(test_wait::Until(
        [&] {
          sequencer->Service();
          peer.Update();
          return at_peer.Count_Guaranteed(0) >= 2 && at_peer.Count_Guaranteed(1) >= 2;
        },
        test_wait::THREAD_EVENT))
        << at_peer.Count_Guaranteed(0) << " " << at_peer.Count_Guaranteed(1);
    EXPECT_EQ(Hooks.Requests.load(), 2);

    sequencer.reset();
    Must_Return("Shutdown", [&] { handler.Shutdown(); });
    Hooks.Sequencer = nullptr;
    Hooks.Handler = nullptr;
  }
}

// The event callback runs with no sequencer lock held, also when the refusal of the
// sequencer's own peer comes back through a send made under the send-list lock: another
// thread asking for the send list's count (which takes that lock) gets it while the
// callback waits.
TEST(SequencerLockOrderTest, ThePeersRefusalMetUnderTheSendListLockFiresTheEventWithNoSequencerLockHeld) {
  using namespace lock_order;
  struct Probe {
    PacketSequencerClass* Sequencer = nullptr;
    std::atomic<int32_t> Event{-1};
    std::atomic<bool> LockFree{false};
    std::shared_ptr<std::atomic<bool>> Asked;  // the other thread has its answer
  } probe;
  const auto on_event = [](int32_t event, uintptr_t user) {
    auto* self = reinterpret_cast<Probe*>(user);
    self->Event = event;
    auto asked = std::make_shared<std::atomic<bool>>(false);
    self->Asked = asked;
    PacketSequencerClass* sequencer = self->Sequencer;
    // Detached: held up for as long as this thread holds the lock, it ends after.
    std::thread([sequencer, asked] {
      sequencer->Get_Send_List_Count();
      asked->store(true);
    }).detach();
    self->LockFree = test_wait::Until([&] { return asked->load(); }, test_wait::THREAD_EVENT);
  };
  WatchedHandler handler;
  ASSERT_TRUE(Init_On_Free_Port(handler, false));
  const IPAddressClass departed = Loopback(net_test::Free_Port());
  TestOwner owner;
  auto sequencer = std::make_unique<PacketSequencerClass>(departed, &handler, &owner);
  probe.Sequencer = sequencer.get();
  sequencer->Set_Event_Callback(on_event, reinterpret_cast<uintptr_t>(&probe));
  const auto send = [&] {
    PacketClass* packet = handler.Get_Pool()->Get_Packet();
    packet->Clear();
    packet->Put_Data(PAYLOAD_KIND, 4);
    packet->Put_Data(9, 32);
    const bool taken = sequencer->Send_Guaranteed(packet, nullptr);
    if (!taken) handler.Get_Pool()->Release_Packet(packet);
    return taken;
  };
  ASSERT_TRUE(send());  // its port is closed: the refusal waits on the socket
  ASSERT_TRUE(test_wait::Until(
      [&] {
        pollfd watched{handler.Socket_For_Test(), 0, 0};
        return poll(&watched, 1, 0) == 1 && (watched.revents & POLLERR) != 0;
      },
      test_wait::THREAD_EVENT));
  ASSERT_TRUE(send());  // meets the refusal under the send-list lock
  EXPECT_EQ(probe.Event.load(), SEQUENCER_EVENT_PORT_UNREACHABLE);
  EXPECT_TRUE(sequencer->Is_Port_Unreachable());
  EXPECT_TRUE(probe.LockFree.load()) << "the event ran under the send-list lock";
  ASSERT_NE(probe.Asked, nullptr);
  ASSERT_TRUE(test_wait::Until([&] { return probe.Asked->load(); }, test_wait::THREAD_EVENT));
  sequencer.reset();
}

}  // namespace sequencer_test
