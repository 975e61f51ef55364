/*
 * Gives each launcher message class its id object and turns a message known only by its base class
 * into a publication under its concrete class. Get_Msg_ID links the two halves: it leads from any
 * instance to the id object of its class, and Dispatch switches on the number held there. A new
 * message class needs an id object, a Get_Msg_ID override and a case in Dispatch, or it falls
 * through to the refusal.
 */
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"

KW::TypedMsgID<HGClientActiveMessage> HGClientActiveMessage::Msg_ID(
    HearthgateIPCMsgID::HG_CLIENT_ACTIVE, "HearthgateIPCMsgID::HG_CLIENT_ACTIVE");
KW::TypedMsgID<HGServerActiveMessage> HGServerActiveMessage::Msg_ID(
    HearthgateIPCMsgID::HG_SERVER_ACTIVE, "HearthgateIPCMsgID::HG_SERVER_ACTIVE");
KW::TypedMsgID<HGClientHeartbeatMessage> HGClientHeartbeatMessage::Msg_ID(
    HearthgateIPCMsgID::HG_CLIENT_HEARTBEAT, "HearthgateIPCMsgID::HG_CLIENT_HEARTBEAT");
KW::TypedMsgID<HGServerHeartbeatMessage> HGServerHeartbeatMessage::Msg_ID(
    HearthgateIPCMsgID::HG_SERVER_HEARTBEAT, "HearthgateIPCMsgID::HG_SERVER_HEARTBEAT");
KW::TypedMsgID<HGClientForceRestartMessage> HGClientForceRestartMessage::Msg_ID(
    HearthgateIPCMsgID::HG_CLIENT_RESTART, "HearthgateIPCMsgID::HG_CLIENT_RESTART");
KW::TypedMsgID<HGClientLaunchTerrainEditorMessage> HGClientLaunchTerrainEditorMessage::Msg_ID(
    HearthgateIPCMsgID::HG_CLIENT_LAUNCH_TERRAIN_EDITOR,
    "HearthgateIPCMsgID::HG_CLIENT_LAUNCH_TERRAIN_EDITOR");

// Every instance of a class returns the same address, so two messages can be compared by class
// through this pointer.
KW::MsgID* HGClientActiveMessage::Get_Msg_ID() const { return &Msg_ID; }
KW::MsgID* HGServerActiveMessage::Get_Msg_ID() const { return &Msg_ID; }
KW::MsgID* HGClientHeartbeatMessage::Get_Msg_ID() const { return &Msg_ID; }
KW::MsgID* HGServerHeartbeatMessage::Get_Msg_ID() const { return &Msg_ID; }
KW::MsgID* HGClientForceRestartMessage::Get_Msg_ID() const { return &Msg_ID; }
KW::MsgID* HGClientLaunchTerrainEditorMessage::Get_Msg_ID() const { return &Msg_ID; }

bool HearthgateIPCMsgID::Dispatch(BaseMessage* message, KWObserver::Hive& hive, bool immediate) {
  if (message == nullptr) return false;
  const KW::MsgID* id = message->Get_Msg_ID();
  if (id == nullptr) return false;
  // The observers' class is a template argument, fixed at compile time, so the runtime id has to
  // select the instantiation here. The result of Dispatch_Message_As is passed on unchanged.
  switch (id->Get_Id()) {
    case HG_CLIENT_ACTIVE:
      return KW::Dispatch_Message_As<HGClientActiveMessage>(message, hive, immediate);
    case HG_SERVER_ACTIVE:
      return KW::Dispatch_Message_As<HGServerActiveMessage>(message, hive, immediate);
    case HG_CLIENT_HEARTBEAT:
      return KW::Dispatch_Message_As<HGClientHeartbeatMessage>(message, hive, immediate);
    case HG_SERVER_HEARTBEAT:
      return KW::Dispatch_Message_As<HGServerHeartbeatMessage>(message, hive, immediate);
    case HG_CLIENT_RESTART:
      return KW::Dispatch_Message_As<HGClientForceRestartMessage>(message, hive, immediate);
    case HG_CLIENT_LAUNCH_TERRAIN_EDITOR:
      return KW::Dispatch_Message_As<HGClientLaunchTerrainEditorMessage>(message, hive, immediate);
    // A message of another family, such as KW::PingMessage, ends here with the hive untouched.
    default:
      return false;
  }
}
