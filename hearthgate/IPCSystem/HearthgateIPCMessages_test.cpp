/*
 * Tests the launcher messages from registration to delivery: their id objects, their one-byte form
 * in a stream, their passage through two IPC systems and their dispatch to a hive. A shared table
 * of expected ids, names and id objects drives the tests that cover every class. The dispatch
 * tests attach Delivery counters as observers and compare reference counts before and after, which
 * shows who holds a message at each stage.
 */
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "KWLive/IPCSystem.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgStream.h"
#include "testing/AssertRecorder.h"
#include "testing/ScopedRuntimeFolder.h"

namespace {

// One row of the expected registrations. IdObject points at the class's global object rather than
// a copy, because the tests compare addresses.
struct LauncherMessageCase {
  uint16_t Id;
  const char* Name;
  KW::MsgID* IdObject;
};

// The ids are written as plain numbers, not through the HG_ constants, so renumbering a constant
// makes the tests fail instead of silently changing the wire format.
const std::vector<LauncherMessageCase>& Launcher_Messages() {
  static const std::vector<LauncherMessageCase> cases = {
      {10, "HearthgateIPCMsgID::HG_CLIENT_ACTIVE", &HGClientActiveMessage::Msg_ID},
      {11, "HearthgateIPCMsgID::HG_SERVER_ACTIVE", &HGServerActiveMessage::Msg_ID},
      {12, "HearthgateIPCMsgID::HG_CLIENT_HEARTBEAT", &HGClientHeartbeatMessage::Msg_ID},
      {13, "HearthgateIPCMsgID::HG_SERVER_HEARTBEAT", &HGServerHeartbeatMessage::Msg_ID},
      {14, "HearthgateIPCMsgID::HG_CLIENT_RESTART", &HGClientForceRestartMessage::Msg_ID},
      {15, "HearthgateIPCMsgID::HG_CLIENT_LAUNCH_TERRAIN_EDITOR",
       &HGClientLaunchTerrainEditorMessage::Msg_ID},
  };
  return cases;
}

// Counts deliveries and checks that each delivered message is still referenced.
struct Delivery {
  int Count = 0;
  int Unreferenced = 0;
  // Holds no reference, so it may outlive the message: compare it, but do not dereference it.
  BaseMessage* Last = nullptr;
};

// The hive hands back the address given to Add_Delegate_Observer as user_data, so the Delivery
// must still exist whenever an event is delivered.
template <class T>
void Record_Delivery(T* message, const KWObserver::NoSubject*, void* user_data) {
  auto* delivery = static_cast<Delivery*>(user_data);
  ++delivery->Count;
  // The count has to be read during the call, since the last reference may be dropped as soon as
  // delivery ends.
  if (message->Get_Ref_Count() < 1) ++delivery->Unreferenced;
  delivery->Last = message;
}

template <class T>
void Observe(KWObserver::Hive& hive, Delivery& delivery) {
  hive.Add_Delegate_Observer<T>(&delivery, &Record_Delivery<T>);
}

}  // namespace

TEST(HearthgateIPCMessagesTest, EachIdIsRegisteredUnderItsNameAndCreatesItsOwnClass) {
  for (const LauncherMessageCase& c : Launcher_Messages()) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(KW::MsgID::Find(c.Id), c.IdObject);
    EXPECT_EQ(c.IdObject->Get_Id(), c.Id);
    EXPECT_EQ(c.IdObject->Get_Name(), c.Name);
    EXPECT_TRUE(c.IdObject->Get_Fields().empty());
    EXPECT_FALSE(c.IdObject->Is_Excluded_From_Hash());

    RefCountPtr<BaseMessage> created = c.IdObject->Create_Message();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Get_Msg_ID(), c.IdObject);
    // The type record is the one of BaseMessage for all six classes, so only the id object tells
    // them apart.
    EXPECT_EQ(created->Get_Type(), &BaseMessage::Type_Record);
    EXPECT_EQ(created->Get_Ref_Count(), 1);
    RefCountPtr<BaseMessage> clone = c.IdObject->Clone_Message(*created);
    ASSERT_TRUE(clone);
    // A clone is a separate object that shares nothing but the id object with its source.
    EXPECT_NE(clone.Get(), created.Get());
    EXPECT_EQ(clone->Get_Msg_ID(), c.IdObject);
  }
}

TEST(HearthgateIPCMessagesTest, OnlyTheIdTravelsAsOneByte) {
  for (const LauncherMessageCase& c : Launcher_Messages()) {
    SCOPED_TRACE(c.Name);
    RefCountPtr<BaseMessage> message = c.IdObject->Create_Message();
    MsgStreamClass stream;
    ASSERT_TRUE(message->Write_Fields(stream).ok());
    ASSERT_EQ(stream.Get_Size(), 1u);
    uint8_t byte = 0;
    stream.Seek_Read(0, SEEK_ABSOLUTE);
    ASSERT_EQ(stream.Read(&byte, 1), 1);
    // Id 10 gives 80 + 1 = 0x51. The cast keeps the whole value only up to id 31 (0xF9); id 32
    // would give 257.
    EXPECT_EQ(byte, uint8_t((c.Id << 3) | 1));  // 14 -> 0x71, 15 -> 0x79

    // The byte check above moved the read position past the only byte, so it is set back before
    // the message is read.
    stream.Seek_Read(0, SEEK_ABSOLUTE);
    RefCountPtr<BaseMessage> read = KW::MsgID::Read_Message(stream);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Get_Msg_ID(), c.IdObject);
    // Reading the fields must succeed even though the id was the last byte in the stream.
    EXPECT_TRUE(read->Read_Fields(stream).ok());
  }
}

TEST(HearthgateIPCMessagesTest, EveryMessageCrossesTheIPCSystemAsItsOwnClass) {
  // Declared before both IPC systems, so it is destroyed after them.
  ScopedRuntimeFolder folder("kw-hg-msg");
  const NameRefClass name("MireHGClient42");
  IPCSystemClass sender;
  IPCSystemClass receiver;
  IPCChannelSettingsStruct first;
  first.Name = name;
  first.Index = 1;
  // Both ends use the same channel name and differ only in Index, 1 for the receiver and 0 for the
  // sender.
  IPCChannelSettingsStruct second = first;
  second.Index = 0;
  ASSERT_TRUE(receiver.Open_Channel(first));
  ASSERT_TRUE(sender.Open_Channel(second));

  // All six are sent before any is fetched, so the second loop also checks that they arrive in
  // sending order.
  for (const LauncherMessageCase& c : Launcher_Messages()) {
    RefCountPtr<BaseMessage> message = c.IdObject->Create_Message();
    ASSERT_TRUE(sender.Send_Message(name, message.Get()));
  }
  for (const LauncherMessageCase& c : Launcher_Messages()) {
    SCOPED_TRACE(c.Name);
    RefCountPtr<BaseMessage> got = receiver.Get_Next_Message(name);
    ASSERT_TRUE(got) << "the hello is kept inside the IPC system";
    EXPECT_EQ(got->Get_Msg_ID(), c.IdObject);
  }
  EXPECT_FALSE(receiver.Get_Next_Message(name));
  // Both ends live in this process, so the remote process id is our own.
  EXPECT_EQ(receiver.Find_Channel(name)->RemotePID, uint32_t(getpid()));
}

TEST(HearthgateIPCMessagesTest, ImmediateDispatchReachesTheObserversOfTheClassOnly) {
  KWObserver::Hive hive;
  Delivery restarts;
  Delivery editors;
  Observe<HGClientForceRestartMessage>(hive, restarts);
  Observe<HGClientLaunchTerrainEditorMessage>(hive, editors);

  for (const LauncherMessageCase& c : Launcher_Messages()) {
    RefCountPtr<BaseMessage> message = c.IdObject->Create_Message();
    // Four of the six classes have no observer here, yet the result is true: it reports that the
    // message was published, not that somebody received it.
    EXPECT_TRUE(HearthgateIPCMsgID::Dispatch(message.Get(), hive, true)) << c.Name;
  }
  EXPECT_EQ(restarts.Count, 1);
  EXPECT_EQ(editors.Count, 1);
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 0u);
}

TEST(HearthgateIPCMessagesTest, OtherIdsAndNullAreRefused) {
  KWObserver::Hive hive;
  RefCountPtr<KW::PingMessage> ping(new KW::PingMessage());
  EXPECT_FALSE(HearthgateIPCMsgID::Dispatch(ping.Get(), hive, true));
  // Tried deferred as well, because a wrongly accepted message would then show up only in the
  // queue count below.
  EXPECT_FALSE(HearthgateIPCMsgID::Dispatch(ping.Get(), hive, false));
  EXPECT_FALSE(HearthgateIPCMsgID::Dispatch(nullptr, hive, true));
  EXPECT_EQ(hive.Get_Deferred_Event_Count(), 0u);
}

TEST(HearthgateIPCMessagesTest, ADeferredEventKeepsItsMessageAliveUntilDelivered) {
  KWObserver::Hive hive;
  Delivery restarts;
  Observe<HGClientForceRestartMessage>(hive, restarts);

  BaseMessage* raw = nullptr;
  {
    RefCountPtr<BaseMessage> message = HGClientForceRestartMessage::Msg_ID.Create_Message();
    raw = message.Get();
    ASSERT_TRUE(HearthgateIPCMsgID::Dispatch(raw, hive, false));
    EXPECT_EQ(restarts.Count, 0) << "deferred: nothing is delivered yet";
    // One reference belongs to the local pointer and one to the queued event.
    EXPECT_EQ(message->Get_Ref_Count(), 2) << "the event holds its own reference";
  }  // the caller lets go before the hive processes the event

  EXPECT_EQ(hive.Process_Deferred_Events(), 1u);
  EXPECT_EQ(restarts.Count, 1);
  // The event's reference was the only one left, so a zero here shows that it was still held
  // during the callback.
  EXPECT_EQ(restarts.Unreferenced, 0);
  EXPECT_EQ(restarts.Last, raw);
  // A delivered event leaves the queue, so a second pass finds nothing.
  EXPECT_EQ(hive.Process_Deferred_Events(), 0u);
}

TEST(HearthgateIPCMessagesTest, AHiveDestroyedWithAQueuedEventReleasesTheMessage) {
  // Created outside the hive's scope, so that its count can still be read once the hive is gone: 2
  // while queued, 1 afterwards.
  RefCountPtr<BaseMessage> message = HGClientLaunchTerrainEditorMessage::Msg_ID.Create_Message();
  {
    KWObserver::Hive hive;
    ASSERT_TRUE(HearthgateIPCMsgID::Dispatch(message.Get(), hive, false));
    EXPECT_EQ(message->Get_Ref_Count(), 2);
  }
  EXPECT_EQ(message->Get_Ref_Count(), 1);
}
