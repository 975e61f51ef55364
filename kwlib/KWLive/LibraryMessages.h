// The message library's own message types and their id objects.
//
//   id    registered name                     class                  wire fields after the id
//   0     "MsgID::PING_MESSAGE"               PingMessage            Value int32
//   1     "MsgID::PONG_MESSAGE"               PongMessage            Value int32
//   2     "MsgID::ASYNC_IMPL_MESSAGE"         ASyncImplBaseMessage   none
//   3     "NULL_MESSAGE"                      none (no message ever exists for it)
//   4     "MsgID::UBER_PING_MESSAGE"          UberPingMessage        see UberPing.h
//   5     "MsgID::EMPTY_MESSAGE"              EmptyMessage           none
//   6     "MsgID::MESSAGE_CONTAINER_BUFFER"   MessageBuffer          raw bytes, no id
//   7     "MsgID::BITSTREAM_MESSAGE"          BitStreamMessage       Bits (bit-stream field)
//   8     "MsgID::IPC_HELLO_MESSAGE"          IPCHelloMessage        PID uint32, ProtocolHash string
//   8191  "MsgID::TEST_MESSAGE"               TestMessage            Value int32, Text string,
//                                                                    Value64 uint64
// Numbers are raw little-endian at full width (no varints): a Ping of 5 is
// 01 05 00 00 00, an Empty message 29.
//
// MessageBuffer holds the serialised bytes of a container body as a whole: it reads no
// fields (its bytes come with its construction) and writes its bytes as they are,
// without an id. Copies share the bytes. BitStreamMessage copies own their bits.
//
// Ownership and threading as BaseMessage.h. The id objects are globals registered during
// static initialisation; none is excluded from the protocol hash.
#pragma once

#include <cstdint>

#include "KWFile/BitStream.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "KWLive/MsgStream.h"
#include "KWLive/UberPing.h"
#include "platform/Types.h"

namespace KW {

class PingMessage : public BaseMessage {
 public:
  static TypedMsgID<PingMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);
  MsgID* Get_Msg_ID() const override;

  int32_t Value = 0;
};

class PongMessage : public BaseMessage {
 public:
  static TypedMsgID<PongMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);
  MsgID* Get_Msg_ID() const override;

  int32_t Value = 0;
};

class ASyncImplBaseMessage : public BaseMessage {
 public:
  static TypedMsgID<ASyncImplBaseMessage> Msg_ID;
  static void Register_Message_Fields(MsgID&) {}
  MsgID* Get_Msg_ID() const override;
};

class EmptyMessage : public BaseMessage {
 public:
  static TypedMsgID<EmptyMessage> Msg_ID;
  static void Register_Message_Fields(MsgID&) {}
  MsgID* Get_Msg_ID() const override;
};

class MessageBuffer : public BaseMessage {
 public:
  static TypedMsgID<MessageBuffer> Msg_ID;
  static void Register_Message_Fields(MsgID&) {}

  // An empty stream over a new segmented buffer.
  MessageBuffer() = default;
  // The source's bytes from its read position up to (not including) `end`; the
  // source's positions do not move.
  MessageBuffer(MsgStreamClass& source, uint32_t end);
  // Shares the other's bytes: read position 0, write position at the size.
  MessageBuffer(const MessageBuffer& other) = default;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  MsgID* Get_Msg_ID() const override;
  // The buffer object and its first segment.
  static uint64_t Get_Constructed_Memory();
  // Reads nothing: success.
  ErrorType Read_Fields(MsgStreamClass& stream) override;
  // Appends every byte of the buffer, no id; success.
  ErrorType Write_Fields(MsgStreamClass& stream) const override;

  MsgStreamClass Stream;
};

class BitStreamMessage : public BaseMessage {
 public:
  static constexpr int32_t DEFAULT_BITS = 8192;
  static TypedMsgID<BitStreamMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);

  // 8192 bits (1024 bytes), tag detection and tagging on.
  BitStreamMessage();
  static constexpr uint64_t Get_Constructed_Memory() {
    return Allocated_Block_Size(DEFAULT_BITS / 8);
  }
  BitStreamMessage(const BitStreamMessage& other) = default;
  BitStreamMessage& operator=(const BitStreamMessage&) = delete;

  MsgID* Get_Msg_ID() const override;

  DynamicBitStreamClass Bits;
};

class IPCHelloMessage : public BaseMessage {
 public:
  static TypedMsgID<IPCHelloMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);

  IPCHelloMessage() = default;
  // The process id and the protocol hash up to MsgID::LAST_KWLIB_MESSAGE.
  explicit IPCHelloMessage(uint32_t pid);

  MsgID* Get_Msg_ID() const override;

  uint32_t PID = 0;
  KW_string ProtocolHash;
};

class TestMessage : public BaseMessage {
 public:
  static TypedMsgID<TestMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);
  MsgID* Get_Msg_ID() const override;

  int32_t Value = 0;
  KW_string Text;
  uint64_t Value64 = 0;
};

// The id object of NULL_MESSAGE: a plain MsgID that creates no message.
MsgID& Get_Null_Message_ID();

}  // namespace KW
