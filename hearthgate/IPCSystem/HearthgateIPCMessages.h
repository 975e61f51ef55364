// The launcher's IPC messages: what the game client and the instance server may send to
// the launcher over its two channels (HearthgateIPCMessageHandler.h).
//
//   id  class                                registered name
//   10  HGClientActiveMessage                "HearthgateIPCMsgID::HG_CLIENT_ACTIVE"
//   11  HGServerActiveMessage                "HearthgateIPCMsgID::HG_SERVER_ACTIVE"
//   12  HGClientHeartbeatMessage             "HearthgateIPCMsgID::HG_CLIENT_HEARTBEAT"
//   13  HGServerHeartbeatMessage             "HearthgateIPCMsgID::HG_SERVER_HEARTBEAT"
//   14  HGClientForceRestartMessage          "HearthgateIPCMsgID::HG_CLIENT_RESTART"
//   15  HGClientLaunchTerrainEditorMessage   "HearthgateIPCMsgID::HG_CLIENT_LAUNCH_TERRAIN_EDITOR"
//
// None has fields: on the wire a message is its id alone (one byte, (id << 3) | 1).
// Each class has one global id object (KW::TypedMsgID), registered by id during static
// initialisation; none is excluded from the protocol hash.
//
// HearthgateIPCMsgID::Dispatch publishes a launcher message to a hive's observers of its
// class: now, or as a deferred event that holds a reference to the message until the
// hive has delivered or dropped it (the message must therefore be reference counted,
// i.e. created through its id or held by a RefCountPtr).
//
// Ownership and threading as BaseMessage.h: messages are reference counted and used by
// one thread at a time.
#pragma once

#include <cstdint>

#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "kwobserver/Hive.h"

class HearthgateIPCMsgID {
 public:
  static constexpr uint16_t HG_CLIENT_ACTIVE = 10;
  static constexpr uint16_t HG_SERVER_ACTIVE = 11;
  static constexpr uint16_t HG_CLIENT_HEARTBEAT = 12;
  static constexpr uint16_t HG_SERVER_HEARTBEAT = 13;
  static constexpr uint16_t HG_CLIENT_RESTART = 14;
  static constexpr uint16_t HG_CLIENT_LAUNCH_TERRAIN_EDITOR = 15;

  // Publishes the message to the hive's observers of its class with no subject, now
  // (immediate) or deferred. False, and nothing done, for a null message and for any id
  // but 10 to 15 (or a message that is not of the class registered under its id).
  static bool Dispatch(BaseMessage* message, KWObserver::Hive& hive, bool immediate);
};

class HGClientActiveMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGClientActiveMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};

class HGServerActiveMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGServerActiveMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};

class HGClientHeartbeatMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGClientHeartbeatMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};

class HGServerHeartbeatMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGServerHeartbeatMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};

class HGClientForceRestartMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGClientForceRestartMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};

class HGClientLaunchTerrainEditorMessage : public BaseMessage {
 public:
  static KW::TypedMsgID<HGClientLaunchTerrainEditorMessage> Msg_ID;
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override;
};
