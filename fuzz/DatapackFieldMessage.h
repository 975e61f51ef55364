// The message the datapack field target reads (two datapack members and a trailing byte)
// and its datapack types: one registered type that reads a length-prefixed run of bytes
// and one without fields. Shared with the seed generator, which writes such messages.
#pragma once

#include <cstdint>
#include <vector>

#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWNet/NetworkDatapack.h"

namespace datapack_field {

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

}  // namespace datapack_field
