/*
 * Serialises a message by delegating to its id object, which is passed the message and walks the
 * field list. The timed read and write go through the virtual Read_Fields and Write_Fields, so a
 * subclass override is measured too.
 */
#include "KWLive/BaseMessage.h"

#include "KWStats/Metrics.h"
#include "platform/Clock.h"

// constinit forces compile-time initialisation, so global constructors in other files can already
// use the record.
constinit const TypeRecordClass BaseMessage::Type_Record(nullptr, "BaseMessage");

namespace {

constexpr char MESSAGE_READ_PROFILE_NAME[] = "BaseMessage::read";
constexpr char MESSAGE_WRITE_PROFILE_NAME[] = "BaseMessage::write";

// The bytes moved under the id's name, the time under the operation's name.
void Record_Message_Metrics(const BaseMessage& message, const char* profile_name,
                            uint64_t start, uint32_t bytes) {
  KW::Record_Value_Metric({message.Get_Msg_ID()->Get_Name().c_str(), int64_t(bytes)});
  // The counter is read after the value metric is recorded, so the time includes that call.
  KW::Record_Profile_Metric({profile_name, start, Read_Performance_Counter() - start});
}

}  // namespace

KW::ErrorType BaseMessage::Read_Fields(MsgStreamClass& stream) {
  return Get_Msg_ID()->Read_Fields(*this, stream);
}

KW::ErrorType BaseMessage::Write_Fields(MsgStreamClass& stream) const {
  const KW::MsgID* id = Get_Msg_ID();
  // The id must precede the fields: the receiver needs it to choose which message to create, and
  // Read_Fields expects it already consumed.
  id->Write_ID(stream);
  return id->Write_Fields(*this, stream);
}

KW::ErrorType BaseMessage::read(MsgStreamClass& stream) {
  const uint64_t start = Read_Performance_Counter();
  const uint32_t before = stream.Get_Read_Position();
  const KW::ErrorType result = Read_Fields(stream);
  // Recorded even when a field fails; moving from position 10 to 34 counts 24 bytes.
  Record_Message_Metrics(*this, MESSAGE_READ_PROFILE_NAME, start,
                         stream.Get_Read_Position() - before);
  return result;
}

KW::ErrorType BaseMessage::write(MsgStreamClass& stream) const {
  const uint64_t start = Read_Performance_Counter();
  const uint32_t before = stream.Get_Write_Position();
  const KW::ErrorType result = Write_Fields(stream);
  // Unlike the read count, this one includes the wire id.
  Record_Message_Metrics(*this, MESSAGE_WRITE_PROFILE_NAME, start,
                         stream.Get_Write_Position() - before);
  return result;
}
