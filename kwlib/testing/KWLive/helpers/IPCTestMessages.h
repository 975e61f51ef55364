// Test support: the messages the IPC tests and kw_ipc_peer exchange. Each is a
// KW::TestMessage whose fields can be checked on arrival: Value is its number, Value64
// holds the number and the text length, Text is a pattern derived from both.
#pragma once

#include <cstdint>
#include <string>

#include "KWCore/RefCount.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/LibraryMessages.h"

inline std::string IPC_Test_Text(int32_t value, uint32_t length) {
  std::string text(length, 'a');
  for (uint32_t i = 0; i < length; ++i) text[i] = char('a' + (uint32_t(value) * 7u + i) % 26u);
  return text;
}

inline RefCountPtr<KW::TestMessage> Make_IPC_Test_Message(int32_t value, uint32_t length) {
  RefCountPtr<KW::TestMessage> message(new KW::TestMessage());
  message->Value = value;
  message->Value64 = uint64_t(uint32_t(value)) << 32 | length;
  message->Text = IPC_Test_Text(value, length);
  return message;
}

// True when the message is a test message whose fields agree; its number into value.
inline bool Check_IPC_Test_Message(const BaseMessage* message, int32_t* value) {
  if (message == nullptr || message->Get_Msg_ID() != &KW::TestMessage::Msg_ID) return false;
  const auto* test = static_cast<const KW::TestMessage*>(message);
  const uint32_t length = uint32_t(test->Value64);
  if (uint32_t(test->Value64 >> 32) != uint32_t(test->Value)) return false;
  if (test->Text != IPC_Test_Text(test->Value, length)) return false;
  if (value != nullptr) *value = test->Value;
  return true;
}
