/*
 * Checks a ping message that gathers time-stamped hops on its way between processes: default
 * state, byte layout, sending and receiving, copying, and the process identity that names its
 * origin. The layout test writes a message, compares the bytes and then reads the same stream back
 * into a new message. The identity is kept per thread but built from a process-wide fingerprint
 * and record source, so the last test asks for it on fresh threads, and finally puts the previous
 * source back and clears the fingerprint.
 */
#include "KWLive/UberPing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "KWCore/MachineFingerprint.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"

using namespace primitive_test;
using KW::UberPingMessage;

namespace {

// A thread keeps the first identity it computes, so a fresh thread is needed to see the present
// state of the fingerprint. The join ends the thread before the captured local is read and
// returned.
KW_string Identity_On_New_Thread() {
  KW_string identity;
  std::thread([&identity] { identity = Get_Process_Identity(); }).join();
  return identity;
}

std::string Pid_Suffix() { return "_" + std::to_string(getpid()); }

// Reports one processor and leaves the other lists empty, so the fingerprint does not depend on
// the hardware that runs the test.
class OneMachine : public HardwareRecordSourceClass {
 public:
  bool Query_Devices(ProcessorInfoList& processors, PhysicalMediaInfoList&,
                     VideoControllerInfoList&) override {
    ProcessorInfoClass p;
    p.Name = u"Ping CPU";
    processors.Add(p);
    return true;
  }
  bool Query_Network_Adapters(NetworkAdapterInfoList&) override { return true; }
};

}  // namespace

TEST(UberPing, Defaults) {
  UberPingMessage ping;
  EXPECT_TRUE(ping.Hops.empty());
  EXPECT_GE(ping.Hops.capacity(), UberPingMessage::RESERVED_HOPS);
  EXPECT_EQ(ping.Origin, "");
  EXPECT_EQ(ping.Stamp, KW_TIME_ZERO);
  EXPECT_EQ(ping.Value, 0u);
  EXPECT_EQ(ping.Get_Msg_ID()->Get_Id(), KW::MsgID::UBER_PING_MESSAGE);
  // RandomValue comes from the global generator: four pings do not all agree.
  const uint32_t first = ping.RandomValue;
  bool differs = false;
  for (int i = 0; i < 4; ++i) differs |= UberPingMessage().RandomValue != first;
  EXPECT_TRUE(differs);
}

TEST(UberPing, WireOrderDiffersFromMemberOrder) {
  UberPingMessage ping;
  // The second hop has no text, so it takes eight bytes of time and one length byte, 9 in all. The
  // bytes of its time all differ, which exposes a wrong byte order.
  ping.Hops = {{1, "a"}, {0x0102030405060708ull, ""}};
  ping.Origin = "o";
  ping.Stamp = KWTimeType(0x01020304, 5);
  ping.Value = 7;
  ping.RandomValue = 9;
  MsgStreamClass stream;
  ASSERT_TRUE(ping.write(stream).ok());
  // Integers go out lowest byte first: 0x01020304 becomes 4, 3, 2, 1. Stamp comes last, after
  // Value and RandomValue.
  const Bytes expected = {0x21,                                            // id 4
                          0x02,                                            // two hops
                          1, 0, 0, 0, 0, 0, 0, 0, 0x01, 'a',               // hop 1
                          8, 7, 6, 5, 4, 3, 2, 1, 0x00,                    // hop 2
                          0x01, 'o',                                       // Origin
                          7, 0, 0, 0,                                      // Value
                          9, 0, 0, 0,                                      // RandomValue
                          4, 3, 2, 1, 5, 0, 0, 0};                         // Stamp
  EXPECT_EQ(Bytes_Of(stream), expected);

  RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->read(stream).ok());
  // The cast is unchecked and relies on the id in the stream having selected an UberPingMessage.
  const auto* read = static_cast<const UberPingMessage*>(back.Get());
  ASSERT_EQ(read->Hops.size(), 2u);
  EXPECT_EQ(read->Hops[0].Time, 1u);
  EXPECT_EQ(read->Hops[0].Text, "a");
  EXPECT_EQ(read->Hops[1].Time, 0x0102030405060708ull);
  EXPECT_EQ(read->Origin, "o");
  EXPECT_EQ(read->Stamp, ping.Stamp);
  EXPECT_EQ(read->Value, 7u);
  EXPECT_EQ(read->RandomValue, 9u);
}

TEST(UberPing, HostileHopCountsFailCleanly) {
  // A count of hops beyond what the bytes could hold (9 bytes each at least).
  MsgStreamClass stream = Stream_Of({0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  UberPingMessage ping;
  // Read_Fields starts at the hop count, so this stream has no message id in front.
  EXPECT_EQ(ping.Read_Fields(stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
  EXPECT_TRUE(ping.Hops.empty());
}

TEST(UberPing, SendAndReceiveHops) {
  UberPingMessage ping;
  ping.Record_Send_Hop(100);
  EXPECT_EQ(ping.Origin, Get_Process_Identity());
  ASSERT_EQ(ping.Hops.size(), 1u);
  EXPECT_EQ(ping.Hops[0].Time, 100u);
  EXPECT_EQ(ping.Hops[0].Text, "");

  // The second argument moves the hop already recorded, 100 + 3 = 103, while the new hop takes 250
  // as it is.
  ping.Record_Receive_Hop(250, 3);
  ASSERT_EQ(ping.Hops.size(), 2u);
  EXPECT_EQ(ping.Hops[0].Time, 103u);
  EXPECT_EQ(ping.Hops[1].Time, 250u);

  // A second send keeps the origin.
  ping.Origin = "first sender";
  ping.Record_Send_Hop(300);
  EXPECT_EQ(ping.Origin, "first sender");
  EXPECT_EQ(ping.Hops.size(), 3u);

  UberPingMessage unsent;
  // With no earlier hop to adjust, a receive records nothing, not even its own time.
  unsent.Record_Receive_Hop(5, 0xFFFF);
  EXPECT_TRUE(unsent.Hops.empty());
  EXPECT_EQ(unsent.Origin, "");
}

TEST(UberPing, AddHopUsesTheClock) {
  UberPingMessage ping;
  const uint64_t before = Get_Elapsed_Milliseconds();
  // The two clock readings bracket the call, so the test needs no exact time.
  ping.Add_Hop();
  const uint64_t after = Get_Elapsed_Milliseconds();
  ASSERT_EQ(ping.Hops.size(), 1u);
  EXPECT_GE(ping.Hops[0].Time, before);
  EXPECT_LE(ping.Hops[0].Time, after);
}

TEST(UberPing, IsFromThisProcess) {
  UberPingMessage ping;
  // An empty origin must not count as a match.
  EXPECT_FALSE(ping.Is_From_This_Process());
  ping.Record_Send_Hop(1);
  EXPECT_TRUE(ping.Is_From_This_Process());
  // The peer's copy carries our identity, not its own.
  UberPingMessage at_peer;
  at_peer.Origin = "0123456789ABCDEF0123456789ABCDEF_1";
  EXPECT_FALSE(at_peer.Is_From_This_Process());
}

TEST(UberPing, CopyFromAppendsHops) {
  UberPingMessage other;
  other.Hops = {{1, "A"}, {2, "B"}};
  other.Origin = "other";
  other.Stamp = KWTimeType(7, 0);
  other.Value = 11;
  other.RandomValue = 12;
  UberPingMessage ping;
  ping.Hops = {{3, "C"}};
  ping.Copy_From(other);
  ASSERT_EQ(ping.Hops.size(), 3u);
  EXPECT_EQ(ping.Hops[0].Text, "C");
  EXPECT_EQ(ping.Hops[1].Text, "A");
  EXPECT_EQ(ping.Hops[2].Text, "B");
  EXPECT_EQ(ping.Origin, "other");
  EXPECT_EQ(ping.Stamp, other.Stamp);
  EXPECT_EQ(ping.Value, 11u);
  EXPECT_EQ(ping.RandomValue, 12u);
  // Copying a message onto itself doubles the three hops to 6, so the append must cope with a
  // source list that is the one growing.
  ping.Copy_From(ping);
  EXPECT_EQ(ping.Hops.size(), 6u);
}

TEST(UberPing, ProcessIdentityIsTheFingerprintAndProcessId) {
  Reset_Hardware_Fingerprint_For_Test();
  OneMachine machine;
  // The source is a local object held by pointer, so the previous one must be put back before this
  // test returns.
  HardwareRecordSourceClass* previous = Set_Hardware_Record_Source(&machine);

  // Before the fingerprint exists the identity is the process id alone.
  EXPECT_EQ(Identity_On_New_Thread(), Pid_Suffix());

  Init_Hardware_Fingerprint();
  KW_string digest, summary;
  Get_Hardware_Fingerprint(digest, summary);
  ASSERT_EQ(digest.size(), 32u);
  const KW_string identity = Identity_On_New_Thread();
  EXPECT_EQ(identity, digest + Pid_Suffix());
  EXPECT_EQ(Identity_On_New_Thread(), identity);

  // Each thread keeps what it computed first.
  KW_string early, late;
  // Both calls run on one thread with a reset between them: the second must still give the digest
  // form, although a new thread would now get the process id alone.
  std::thread keeper([&] {
    early = Get_Process_Identity();
    Reset_Hardware_Fingerprint_For_Test();
    late = Get_Process_Identity();
  });
  keeper.join();
  EXPECT_EQ(early, identity);
  EXPECT_EQ(late, identity);

  Set_Hardware_Record_Source(previous);
  Reset_Hardware_Fingerprint_For_Test();
}
