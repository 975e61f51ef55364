// BaseMessage: the reference-counted base of every message, KW::TypedMsgID (the id
// object of one message class), and the deferred hive event that holds a message.
//
// A message class writes no serialisation code: its id object's field list reads and
// writes its members (MsgID.h). The wire image of a message is its wire id followed by
// the output of each field primitive in list order, nothing between them.
//
//   class MyMessage : public BaseMessage {
//    public:
//     static KW::TypedMsgID<MyMessage> Msg_ID;            // defined once, a global
//     static void Register_Message_Fields(KW::MsgID& id);  // run by Msg_ID's constructor
//     KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }
//     int32_t Value = 0;
//   };
//
// Register_Message_Fields appends primitives made from a prototype object and its
// members (base = the object's address); Read_Fields hands the primitives the address
// of the whole message object, so the offsets fit any class layout.
//
// read / write are the timed forms the containers call: they record the bytes moved
// under the id's registered name (a value metric) and the time under "BaseMessage::read"
// / "BaseMessage::write" (a profile metric).
//
// Ownership: messages are reference counted; whoever creates one holds the first
// reference through a RefCountPtr. A copy starts with a count of 0.
// Thread safety: a message is used by one thread at a time; only its count is atomic.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/Assert.h"
#include "KWCore/ErrorType.h"
#include "KWCore/RefCount.h"
#include "KWCore/TypeRecord.h"
#include "KWLive/MsgID.h"
#include "KWLive/MsgStream.h"
#include "kwobserver/Hive.h"

class BaseMessage : public RefCountClass {
 public:
  static const TypeRecordClass Type_Record;  // "BaseMessage"

  virtual const TypeRecordClass* Get_Type() const { return &Type_Record; }
  // The fields through the id's list (the id itself was read by whoever created the
  // message); KWLIVE_BAD_MESSAGE_READ when a field fails.
  virtual KW::ErrorType Read_Fields(MsgStreamClass& stream);
  // The wire id, then the fields; success.
  virtual KW::ErrorType Write_Fields(MsgStreamClass& stream) const;
  // A per-class hook; empty in every library message.
  virtual void Message_Hook() {}
  virtual KW::MsgID* Get_Msg_ID() const = 0;

  // Timed Read_Fields / Write_Fields with their metrics; the result unchanged.
  KW::ErrorType read(MsgStreamClass& stream);
  KW::ErrorType write(MsgStreamClass& stream) const;
};

namespace KW {

// Whether a message type takes part in the protocol hash.
enum class MsgHashUse : uint8_t { Hashed, Excluded_From_Hash };

// The id object of message class T: creates and clones T, and registers T's fields
// (T::Register_Message_Fields) right after the base constructor has registered the id.
template <class T>
class TypedMsgID final : public MsgID {
 public:
  TypedMsgID(uint16_t id, const char* name, MsgHashUse hash_use = MsgHashUse::Hashed)
      : MsgID(id, name), HashUse(hash_use) {
    T::Register_Message_Fields(*this);
  }

  RefCountPtr<BaseMessage> Create_Message() const override {
    return RefCountPtr<BaseMessage>(new T());
  }
  // The message must be of this type (a fatal assert otherwise).
  RefCountPtr<BaseMessage> Clone_Message(const BaseMessage& message) const override {
    const bool same_type = message.Get_Msg_ID() == this;
    KW_FATAL_ASSERT_TEXT(same_type, "message.Get_Msg_ID() == this");
    if (!same_type) return nullptr;
    return RefCountPtr<BaseMessage>(new T(static_cast<const T&>(message)));
  }
  bool Is_Excluded_From_Hash() const override {
    return HashUse == MsgHashUse::Excluded_From_Hash;
  }
  // A type whose constructor allocates says how much with a static
  // Get_Constructed_Memory().
  uint64_t Get_Object_Memory() const override {
    uint64_t memory = Allocated_Block_Size(sizeof(T));
    if constexpr (requires { T::Get_Constructed_Memory(); }) memory += T::Get_Constructed_Memory();
    return memory;
  }

 private:
  MsgHashUse HashUse;
};

// A deferred hive event of message type T that holds one reference to its message: the
// message lives until the hive has delivered the event or dropped it (hive destroyed),
// and is then released through its reference count, never deleted directly.
template <class T>
class MessageDeferredEvent final : public KWObserver::DeferredEventBase {
 public:
  MessageDeferredEvent(const void* subject, T* message)
      : KWObserver::DeferredEventBase(KWObserver::Get_Topic_Key_Of<T>(), subject, message, 0),
        Held(message) {}

 private:
  RefCountPtr<T> Held;
};

// Queues such an event on the hive.
template <class T>
void Post_Message_Deferred(KWObserver::Hive& hive, const void* subject, T* message) {
  hive.Queue_Event(std::make_unique<MessageDeferredEvent<T>>(subject, message));
}

// Publishes the message as a T, now or deferred, with no subject. False when its id
// object is not T's (another class may have been registered under the id).
template <class T>
bool Dispatch_Message_As(BaseMessage* message, KWObserver::Hive& hive, bool immediate) {
  if (message->Get_Msg_ID() != &T::Msg_ID) return false;
  T* typed = static_cast<T*>(message);
  if (immediate) {
    hive.Publish(typed);
  } else {
    Post_Message_Deferred(hive, nullptr, typed);
  }
  return true;
}

}  // namespace KW
