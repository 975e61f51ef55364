// NetworkDatapackProtocolPrimitive: the message field of a member that holds a
// reference-counted, polymorphic datapack object (RefCountPtr<DatapackClass>).
//
// Wire form: the object's 32-bit registry key, least significant byte first, then what
// its serialiser writes (nothing without one). Definition: the 32 characters
// "NetworkDatapackProtocolPrimitive" alone.
//
// Reading looks the key up in Datapack_Registry(); the entry yields the object to hold,
// which then reads its own fields. A key that is already held leaves the member and its
// reference alone. Refused reads (the message read fails):
//   - fewer than 4 bytes left;
//   - a key the registry does not hold (the member is cleared first);
//   - the serialiser's read failing.
// Writing an empty member is a programming error: a non-fatal assert, nothing written,
// false (the message's write does not check it, so its read back fails).
//
// Ownership: the registry does not own its entries; whoever registers an entry removes
// it before the entry dies. Thread safety: the registry takes no lock; it must not change
// while messages are read.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "KWCore/RefCount.h"
#include "KWLive/ProtocolPrimitives.h"

class DatapackClass;

class DatapackSerializerClass {
 public:
  virtual ~DatapackSerializerClass() = default;
  virtual bool Read(DatapackClass& object, MsgStreamClass& stream) = 0;
  virtual bool Write(const DatapackClass& object, MsgStreamClass& stream) = 0;
};

class DatapackClass : public RefCountClass {
 public:
  // Null when the object has no fields of its own on the wire.
  virtual DatapackSerializerClass* Get_Serializer() const = 0;
  virtual uint32_t Get_Registry_Key() const = 0;
};

class DatapackRegistrationClass {
 public:
  virtual ~DatapackRegistrationClass() = default;
  // The object a read of this entry's key places in the member (a shared one or a new
  // one each time), or null.
  virtual RefCountPtr<DatapackClass> Get_Datapack() = 0;
};

using DatapackRegistryType = std::unordered_map<uint32_t, DatapackRegistrationClass*>;

// The process-wide registry, empty until a program registers its types; never
// destroyed, so threads that still read messages while the process exits find it.
DatapackRegistryType& Datapack_Registry();

class NetworkDatapackProtocolPrimitive final : public MsgProtocolPrimitive {
 public:
  static constexpr char DEFINITION[] = "NetworkDatapackProtocolPrimitive";
  static constexpr uint32_t KEY_BYTES = 4;

  explicit NetworkDatapackProtocolPrimitive(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return KEY_BYTES; }
};

MsgProtocolPrimitivePtr Create_Datapack_Primitive(const void* base,
                                                  const RefCountPtr<DatapackClass>* member);
