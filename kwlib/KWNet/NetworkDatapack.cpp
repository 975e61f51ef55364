/*
 * Turns a datapack member into a registry key followed by the object's own fields, and back.
 * Writing asks the held object for its key and serialiser; reading uses the key to find an entry,
 * takes the object from that entry and lets the object's serialiser consume the rest. The registry
 * is the only link between the two directions, so a key must be registered before a message
 * carrying it is read.
 */
#include "KWNet/NetworkDatapack.h"

#include "KWCore/Assert.h"
#include "platform/ImmortalObject.h"

DatapackRegistryType& Datapack_Registry() {
  // Never destroyed: threads may still read messages while the process exits.
  static ImmortalObject<DatapackRegistryType> registry;
  return *registry;
}

void NetworkDatapackProtocolPrimitive::Write_Definition(MsgStreamClass& stream) const {
  // The array is 33 bytes with its terminator; subtracting one writes the 32 characters only.
  stream.Write(DEFINITION, sizeof DEFINITION - 1);
}

bool NetworkDatapackProtocolPrimitive::Write(const void* base, MsgStreamClass& stream) const {
  const RefCountPtr<DatapackClass>& object = Member<RefCountPtr<DatapackClass>>(base);
  KW_ASSERT_EX(object != nullptr, "object != nullptr", NETWORK_FACILITY, nullptr, false);
  // The assert above is not fatal, so this return is what prevents the null dereference below.
  if (object == nullptr) return false;
  const uint32_t key = object->Get_Registry_Key();
  // Shifting fixes the byte order whatever the host's: key 0x11223344 goes out as 44 33 22 11.
  const uint8_t bytes[KEY_BYTES] = {uint8_t(key), uint8_t(key >> 8), uint8_t(key >> 16),
                                    uint8_t(key >> 24)};
  stream.Write(bytes, KEY_BYTES);
  DatapackSerializerClass* serializer = object->Get_Serializer();
  return serializer != nullptr && serializer->Write(*object, stream);
}

bool NetworkDatapackProtocolPrimitive::Read(void* base, MsgStreamClass& stream) const {
  if (stream.Get_Bytes_Left() < KEY_BYTES) return false;
  uint8_t bytes[KEY_BYTES] = {};
  if (stream.Read(bytes, KEY_BYTES) != int32_t(KEY_BYTES)) return false;
  const uint32_t key =
      uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  RefCountPtr<DatapackClass>& member = Member<RefCountPtr<DatapackClass>>(base);
  const DatapackRegistryType& registry = Datapack_Registry();
  const auto entry = registry.find(key);
  RefCountPtr<DatapackClass> object;
  if (entry != registry.end() && entry->second != nullptr) object = entry->second->Get_Datapack();
  // An unknown key leaves object null, so this assignment also clears the member. When the entry
  // yields the object already held, the assignment is skipped.
  if (object != member) member = object;
  if (member == nullptr) return false;  // nothing can read the object's fields
  DatapackSerializerClass* serializer = member->Get_Serializer();
  // The fields are read after the member has been replaced, so a failure here leaves the new
  // object in place. If the entry hands out a shared object, all its holders see the new values.
  return serializer == nullptr || serializer->Read(*member, stream);
}

MsgProtocolPrimitivePtr Create_Datapack_Primitive(const void* base,
                                                  const RefCountPtr<DatapackClass>* member) {
  // Only the offset within the message is kept, so the primitive does not depend on the instance
  // used to create it.
  return std::make_unique<NetworkDatapackProtocolPrimitive>(Member_Offset(base, member));
}
