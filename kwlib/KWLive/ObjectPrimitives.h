// Object protocol primitives: members that are objects of other parts of the library.
//
//   NameRefProtocolPrimativeV2       NameRefClass (interned name, null allowed)
//   BitVectorProtocolPrimative       BitVectorClass
//   BitStreamProtocolPrimative       DynamicBitStreamClass
//   KWLiveMessageProtocolPrimative   RefCountPtr<BaseMessage> (a nested message, null allowed)
//
// Wire forms:
//   name        kind byte (00 narrow or null, 01 wide), 32-bit varint byte count n, then
//               the n bytes (UTF-16LE for a wide name): null 00 00, "ab" 00 02 61 62,
//               u"ab" 01 04 61 00 62 00
//   bit vector  32-bit varint bit count B, then (B + 7) / 8 bytes: 10 bits 0A xx xx
//   bit stream  32-bit varint n = bits written, then (n + 7) / 8 bytes of the buffer with
//               the bits after n zeroed
//   message     the nested message as a top-level one: wire id then fields; a null
//               member is the id of NULL_MESSAGE alone (19)
// Definitions: the bare texts "NameRefProtocolPrimativeV2", "BitVectorProtocolPrimative",
// "BitStreamProtocolPrimative", "KWLiveMessageProtocolPrimative" (misspellings kept).
//
// Reading (see ProtocolPrimitives.h for the shared rules): every count is checked
// against the bytes left before anything is allocated, and a missing byte fails the
// read. A name count of 0 leaves the member as it was. A bit count above
// MAX_BIT_VECTOR_COUNT (a bit vector) or beyond the growable stream's maximum fails.
// A nested message:
//   - an incomplete id fails the read;
//   - NULL_MESSAGE or an id without a registered type sets the member to null and
//     succeeds, having consumed only the id (the next fields take the nested bytes);
//   - its fields failing because their bytes ran out or were malformed, or the nesting
//     reaching MAX_EMBEDDED_MESSAGE_DEPTH, fails the read;
//   - its fields failing because a validator refused a value is reported (non-fatal
//     assert "ok") and the read goes on with the message as far as it was read.
// The nesting depth is counted per thread.
//
// See ProtocolPrimitives.h for the model, ownership and threading.
#pragma once

#include <cstdint>

#include "KWCore/BitVector.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"
#include "KWFile/BitStream.h"
#include "KWLive/ProtocolPrimitives.h"

class BaseMessage;

// The deepest chain of messages nested in one another that a read accepts.
constexpr uint32_t MAX_EMBEDDED_MESSAGE_DEPTH = 32;

class NameRefProtocolPrimativeV2 : public MsgProtocolPrimitive {
 public:
  explicit NameRefProtocolPrimativeV2(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 2; }
  // The name, and the wide text it is read through.
  DecodeMemoryBound Get_Decode_Memory() const override {
    return {NAME_DECODE_MEMORY.Fixed + 64, NAME_DECODE_MEMORY.Per_Wire_Byte + 3};
  }
};

class BitVectorProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit BitVectorProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  // One array of the bits, in whole words.
  DecodeMemoryBound Get_Decode_Memory() const override { return {Allocated_Block_Size(8), 1}; }
};

class BitStreamProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit BitStreamProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  // A new buffer of the bits' bytes (the member's old one goes after the copy).
  DecodeMemoryBound Get_Decode_Memory() const override { return {Allocated_Block_Size(0), 1}; }
};

class KWLiveMessageProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit KWLiveMessageProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  // A nested message of any registered type, charged to its own bytes: each takes at
  // least its id's byte, which carries the largest fixed part of any type; every other
  // byte the largest per-byte part (KW::Get_Nested_Message_Memory_Per_Byte).
  DecodeMemoryBound Get_Decode_Memory() const override;
};

MsgProtocolPrimitivePtr Create_Name_Ref_Primitive(const void* base, const NameRefClass* member);
// For a handle lying 8 bytes into the member given.
MsgProtocolPrimitivePtr Create_Name_Ref_Primitive_At_8(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Bit_Vector_Primitive(const void* base, const BitVectorClass* member);
MsgProtocolPrimitivePtr Create_Bit_Stream_Primitive(const void* base,
                                                    const DynamicBitStreamClass* member);
MsgProtocolPrimitivePtr Create_Message_Primitive(const void* base,
                                                 const RefCountPtr<BaseMessage>* member);
