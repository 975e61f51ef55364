// Message fields holding datapack objects: the input is read as the fields of a message
// with two datapack members and a trailing byte, with one registered type that reads a
// length-prefixed run of bytes and one without fields; what reads back is written again
// and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWNet/NetworkDatapack.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class RunPack : public DatapackClass {
 public:
  class Serializer : public DatapackSerializerClass {
   public:
    bool Read(DatapackClass& object, MsgStreamClass& stream) override {
      uint8_t length = 0;
      if (stream.Read_Byte(length) != 1 || stream.Get_Bytes_Left() < length) return false;
      auto& bytes = static_cast<RunPack&>(object).Bytes;
      bytes.assign(length, 0);
      return length == 0 || stream.Read(bytes.data(), length) == length;
    }
    bool Write(const DatapackClass& object, MsgStreamClass& stream) override {
      const auto& bytes = static_cast<const RunPack&>(object).Bytes;
      stream.Write_Byte(uint8_t(bytes.size()));
      if (!bytes.empty()) stream.Write(bytes.data(), uint32_t(bytes.size()));
      return true;
    }
  };
  DatapackSerializerClass* Get_Serializer() const override { return &Shared; }
  uint32_t Get_Registry_Key() const override { return 1; }
  std::vector<uint8_t> Bytes;
  static inline Serializer Shared;
};

class BarePack : public DatapackClass {
 public:
  DatapackSerializerClass* Get_Serializer() const override { return nullptr; }
  uint32_t Get_Registry_Key() const override { return 2; }
};

// A new object for every read.
template <class T>
class NewEntry : public DatapackRegistrationClass {
 public:
  RefCountPtr<DatapackClass> Get_Datapack() override { return RefCountPtr<DatapackClass>(new T); }
};

class FuzzMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    const FuzzMessage m;
    id.Add_Field(Create_Datapack_Primitive(&m, &m.First));
    id.Add_Field(Create_Datapack_Primitive(&m, &m.Second));
    id.Add_Field(Create_UInt8_Primitive(&m, &m.Tail));
  }
  static inline KW::TypedMsgID<FuzzMessage> Msg_ID{4021, "MsgID::DATAPACK_FUZZ_MESSAGE",
                                                   KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  RefCountPtr<DatapackClass> First;
  RefCountPtr<DatapackClass> Second;
  uint8_t Tail = 0;
};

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
