// Arbitrary bytes decoded as messages, back to back, the way a container body is read:
// a wire id, a message of that type from the registry, its fields. Besides the
// library's messages the test types are registered (names, bit vectors, bit streams,
// nested messages, a validated text), so every object primitive is reachable. Every
// read must stay inside the data and end in a message or none, success or
// KWLIVE_BAD_MESSAGE_READ; a message read without a report must write bytes that read
// back to a message writing the same bytes. A fatal assert is a finding (abort).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWCore/Assert.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "driver/QuietAsserts.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> Bytes_Written(const BaseMessage& message) {
  MsgStreamClass out;
  Check(message.write(out).ok());
  std::vector<uint8_t> bytes(out.Get_Size());
  if (!bytes.empty()) Check(out.Read(bytes.data(), uint32_t(bytes.size())) == int32_t(bytes.size()));
  return bytes;
}

// A nested buffer message goes out without an id (its bytes are taken as they are), so
// a message holding one cannot read back as itself.
bool Holds_Buffer_Message(const BaseMessage* message) {
  for (int depth = 0; message != nullptr; ++depth) {
    Check(depth <= int(MAX_EMBEDDED_MESSAGE_DEPTH));
    if (message->Get_Msg_ID()->Get_Id() == KW::MsgID::MESSAGE_CONTAINER_BUFFER) return true;
    if (const auto* nest = dynamic_cast<const message_test::NestTestMessage*>(message)) {
      message = nest->Inner.Get();
    } else if (const auto* objects = dynamic_cast<const message_test::ObjectsTestMessage*>(message)) {
      message = objects->Nested.Get();
    } else {
      return false;
    }
  }
  return false;
}

// What was read writes back to bytes that read to a message writing the same bytes.
void Check_Round_Trip(const BaseMessage& message) {
  if (Holds_Buffer_Message(&message)) return;
  const std::vector<uint8_t> first = Bytes_Written(message);
  MsgStreamClass again;
  again.Write(first.data(), uint32_t(first.size()));
  RefCountPtr<BaseMessage> copy = KW::MsgID::Read_Message(again);
  Check(copy != nullptr);
  Check(copy->read(again).ok());
  Check(again.Get_Bytes_Left() == 0);
  Check(Bytes_Written(*copy) == first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MsgStreamClass stream;
  if (size > 0) stream.Write(data, uint32_t(size));
  while (stream.Get_Bytes_Left() > 0) {
    const uint32_t before = stream.Get_Read_Position();
    RefCountPtr<BaseMessage> message = KW::MsgID::Read_Message(stream);
    Check(stream.Get_Read_Position() > before && stream.Get_Read_Position() <= size);
    if (message == nullptr) break;
    Check(message->Get_Ref_Count() == 1);
    const int asserts_before = fuzz_asserts::Reported();
    const KW::ErrorType result = message->read(stream);
    Check(result.ok() || result.Get_Code() == KWLIVE_BAD_MESSAGE_READ);
    Check(stream.Get_Read_Position() <= size);
    if (!result.ok()) break;
    if (fuzz_asserts::Reported() == asserts_before) Check_Round_Trip(*message);
  }
  return 0;
}
