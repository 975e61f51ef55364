// Message fields holding datapack objects: the input is read as the fields of a message
// with two datapack members and a trailing byte, with one registered type that reads a
// length-prefixed run of bytes and one without fields; what reads back is written again
// and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "DatapackFieldMessage.h"

namespace {

using namespace datapack_field;

void Check(bool condition) {
  if (!condition) std::abort();
}

NewEntry<RunPack> run_entry;
NewEntry<BarePack> bare_entry;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Datapack_Registry()[1] = &run_entry;
  Datapack_Registry()[2] = &bare_entry;
  MsgStreamClass input;
  if (size > 0) input.Write(data, uint32_t(size));
  FuzzMessage message;
  if (!FuzzMessage::Msg_ID.Read_Fields(message, input).ok()) return 0;
  MsgStreamClass again;
  FuzzMessage::Msg_ID.Write_Fields(message, again);
  FuzzMessage back;
  Check(FuzzMessage::Msg_ID.Read_Fields(back, again).ok());
  Check(back.First->Get_Registry_Key() == message.First->Get_Registry_Key());
  Check(back.Second->Get_Registry_Key() == message.Second->Get_Registry_Key());
  Check(back.Tail == message.Tail);
  return 0;
}
