// Scalar protocol primitives: numbers, narrow and wide strings (plain and validated),
// fixed in-place arrays, and the library time.
//
// Wire forms (little-endian throughout):
//   numeric        the member's width in raw bytes; with the varint flag, int32 / int64
//                  as zigzag varints and uint32 / uint64 as varints (other types stay
//                  raw: the flag is then only recorded in the definition)
//   string         32-bit varint n = byte length modulo 65536, then n bytes; a wide
//                  string counts 2 bytes per UTF-16 unit and sends the units
//   fixed array    count x width raw bytes, no count on the wire
//   time           the KWTimeType's 8 bytes raw
// Definitions:
//   numeric        "NumericProtocolPrimative", flag byte, width (uint32)
//   string         "StringProtocolPrimative", uint32 1 (narrow; also validated) or 2 (wide)
//   fixed array    "BufferProtocolPrimative", element width (uint32), count (uint32)
//   time           "KWTimeTypePrimitive", flag byte
//
// Numeric member types and their creation functions (flag: the varint flag, 0 or 1):
//   char, int8_t               Create_Char_Primitive, Create_Int8_Primitive
//   int16_t                    Create_Int16_Primitive (flag)
//   int32_t                    Create_Int32_Primitive (flag: zigzag varint)
//   int64_t                    Create_Int64_Primitive
//   uint8_t, uint16_t          Create_UInt8_Primitive, Create_UInt16_Primitive (flag)
//   uint32_t                   Create_UInt32_Primitive (flag: varint)
//   uint64_t                   Create_UInt64_Primitive
//   int32_t as a "long"        Create_Long_Primitive (flag, never a varint)
//   float, double              Create_Float_Primitive, Create_Double_Primitive
//
// Strings longer than the 16-bit wire length are reported when written (non-fatal
// assert "length <= 0xFFFF") and go out cut to their length modulo 65536. A string is
// read only when all its announced bytes are there; a length of 0 leaves the member as
// it was.
//
// See ProtocolPrimitives.h for the model, reading rules, ownership and threading.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "KWCore/Delegate.h"
#include "KWCore/KWTime.h"
#include "KWLive/ProtocolPrimitives.h"
#include "platform/Types.h"

// How a numeric member is coded when its varint flag is set.
enum class NumericCoding : uint8_t { Raw, ZigZag32, ZigZag64, VarInt32, VarInt64 };

template <class T>
constexpr NumericCoding Default_Numeric_Coding() {
  if constexpr (std::is_same_v<T, int32_t>) return NumericCoding::ZigZag32;
  if constexpr (std::is_same_v<T, int64_t>) return NumericCoding::ZigZag64;
  if constexpr (std::is_same_v<T, uint32_t>) return NumericCoding::VarInt32;
  if constexpr (std::is_same_v<T, uint64_t>) return NumericCoding::VarInt64;
  return NumericCoding::Raw;
}

// One value of T: raw, or (flag and coding) as a varint. Shared by the numeric and
// vector primitives.
template <class T, NumericCoding Coding>
struct NumericWire {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr bool Can_VarInt = Coding != NumericCoding::Raw;

  static void Write(MsgStreamClass& stream, const T& value, bool varint) {
    if constexpr (Coding == NumericCoding::ZigZag32) {
      if (varint) return stream.Write_ZigZag32(value);
    } else if constexpr (Coding == NumericCoding::ZigZag64) {
      if (varint) return stream.Write_ZigZag64(value);
    } else if constexpr (Coding == NumericCoding::VarInt32) {
      if (varint) return stream.Write_VarInt32(value);
    } else if constexpr (Coding == NumericCoding::VarInt64) {
      if (varint) return stream.Write_VarInt64(value);
    }
    stream.Write(&value, sizeof(T));
  }

  // False (value untouched) when the bytes run out.
  static bool Read(MsgStreamClass& stream, T& value, bool varint) {
    if constexpr (Coding == NumericCoding::ZigZag32) {
      if (varint) return stream.Read_ZigZag32(value) > 0;
    } else if constexpr (Coding == NumericCoding::ZigZag64) {
      if (varint) return stream.Read_ZigZag64(value) > 0;
    } else if constexpr (Coding == NumericCoding::VarInt32) {
      if (varint) return stream.Read_VarInt32(value) > 0;
    } else if constexpr (Coding == NumericCoding::VarInt64) {
      if (varint) return stream.Read_VarInt64(value) > 0;
    }
    return Read_Exact(stream, &value, sizeof(T));
  }

  static uint32_t Min_Size(bool varint) { return varint && Can_VarInt ? 1 : uint32_t(sizeof(T)); }
};

template <class T, NumericCoding Coding = Default_Numeric_Coding<T>()>
class NumericProtocolPrimative : public MsgProtocolPrimitive {
 public:
  using Wire = NumericWire<T, Coding>;

  NumericProtocolPrimative(uint32_t offset, bool varint)
      : MsgProtocolPrimitive(offset), VarInt(varint ? 1 : 0) {}

  void Write_Definition(MsgStreamClass& stream) const override {
    Write_Definition_Text(stream, "NumericProtocolPrimative");
    Write_Definition_Byte(stream, VarInt);
    Write_Definition_UInt32(stream, uint32_t(sizeof(T)));
  }
  bool Read(void* base, MsgStreamClass& stream) const override {
    return Wire::Read(stream, Member<T>(base), VarInt != 0);
  }
  bool Write(const void* base, MsgStreamClass& stream) const override {
    Wire::Write(stream, Member<T>(base), VarInt != 0);
    return true;
  }
  uint32_t Get_Min_Wire_Size() const override { return Wire::Min_Size(VarInt != 0); }
  DecodeMemoryBound Get_Decode_Memory() const override { return {}; }

  uint8_t Get_VarInt_Flag() const { return VarInt; }

 private:
  uint8_t VarInt;
};

MsgProtocolPrimitivePtr Create_Char_Primitive(const void* base, const char* member);
MsgProtocolPrimitivePtr Create_Int8_Primitive(const void* base, const int8_t* member);
MsgProtocolPrimitivePtr Create_Int16_Primitive(const void* base, const int16_t* member,
                                               bool varint = false);
MsgProtocolPrimitivePtr Create_Int32_Primitive(const void* base, const int32_t* member,
                                               bool varint = false);
MsgProtocolPrimitivePtr Create_Int64_Primitive(const void* base, const int64_t* member);
MsgProtocolPrimitivePtr Create_UInt8_Primitive(const void* base, const uint8_t* member);
MsgProtocolPrimitivePtr Create_UInt16_Primitive(const void* base, const uint16_t* member,
                                                bool varint = false);
MsgProtocolPrimitivePtr Create_UInt32_Primitive(const void* base, const uint32_t* member,
                                                bool varint = false);
MsgProtocolPrimitivePtr Create_UInt64_Primitive(const void* base, const uint64_t* member);
// A 32-bit "long" member: 4 raw bytes whatever the flag.
MsgProtocolPrimitivePtr Create_Long_Primitive(const void* base, const int32_t* member,
                                              bool varint = false);
MsgProtocolPrimitivePtr Create_Float_Primitive(const void* base, const float* member);
MsgProtocolPrimitivePtr Create_Double_Primitive(const void* base, const double* member);

// ---------------------------------------------------------------------------------
// Strings

// A string of n bytes read into an empty member: one block of at least 31 bytes when it
// leaves the in-object buffer; read chunk by chunk it grows by doubling, the old and the
// new block living together for a moment: at most 3n + two block headers.
constexpr DecodeMemoryBound STRING_DECODE_MEMORY{64, 3};

class StringProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit StringProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  DecodeMemoryBound Get_Decode_Memory() const override { return STRING_DECODE_MEMORY; }
};

class WideStringProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit WideStringProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  DecodeMemoryBound Get_Decode_Memory() const override { return STRING_DECODE_MEMORY; }
};

// A narrow string whose read also asks a validation delegate (given the member's
// address); its answer is the read's result. Indistinguishable from a plain narrow
// string on the wire and in the definition.
using StringValidationDelegate = Delegate<bool(KW_string*)>;

class ValidatedStringProtocolPrimative : public StringProtocolPrimative {
 public:
  ValidatedStringProtocolPrimative(uint32_t offset, StringValidationDelegate validator)
      : StringProtocolPrimative(offset), Validator(validator) {}
  bool Read(void* base, MsgStreamClass& stream) const override;

 private:
  StringValidationDelegate Validator;
};

MsgProtocolPrimitivePtr Create_String_Primitive(const void* base, const KW_string* member);
MsgProtocolPrimitivePtr Create_Wide_String_Primitive(const void* base, const KW_wstring* member);
// An empty delegate validates nothing (every read that gets its bytes succeeds).
MsgProtocolPrimitivePtr Create_Validated_String_Primitive(const void* base,
                                                          const KW_string* member,
                                                          StringValidationDelegate validator);

// Reads the L bytes of a string (L already checked against the bytes left) into `out`,
// through a 1024-byte chunk buffer; a wide string takes floor(c / 2) units per chunk of
// c bytes. False when the stream delivers fewer bytes.
bool Read_String_Bytes(MsgStreamClass& stream, uint32_t length, KW_string& out);
bool Read_String_Bytes(MsgStreamClass& stream, uint32_t length, KW_wstring& out);

// ---------------------------------------------------------------------------------
// Fixed in-place arrays

// The element types of fixed arrays, lists (and the block vectors among others).
template <class T>
concept BlockElementType =
    std::is_same_v<T, char> || std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> ||
    std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

template <BlockElementType T>
class BufferProtocolPrimative : public MsgProtocolPrimitive {
 public:
  BufferProtocolPrimative(uint32_t offset, uint32_t count)
      : MsgProtocolPrimitive(offset), Count(count) {}

  void Write_Definition(MsgStreamClass& stream) const override {
    Write_Definition_Text(stream, "BufferProtocolPrimative");
    Write_Definition_UInt32(stream, uint32_t(sizeof(T)));
    Write_Definition_UInt32(stream, Count);
  }
  bool Read(void* base, MsgStreamClass& stream) const override {
    return Read_Exact(stream, &Member<T>(base), Get_Min_Wire_Size());
  }
  bool Write(const void* base, MsgStreamClass& stream) const override {
    if (Count != 0) stream.Write(&Member<T>(base), Get_Min_Wire_Size());
    return true;
  }
  uint32_t Get_Min_Wire_Size() const override { return Saturated_Product(Count, sizeof(T)); }
  DecodeMemoryBound Get_Decode_Memory() const override { return {}; }

 private:
  uint32_t Count;
};

// An in-place array of `count` elements starting at `member`.
template <BlockElementType T>
MsgProtocolPrimitivePtr Create_Buffer_Primitive(const void* base, const T* member,
                                                uint32_t count) {
  return std::make_unique<BufferProtocolPrimative<T>>(Member_Offset(base, member), count);
}

// ---------------------------------------------------------------------------------
// The library time

class KWTimeTypePrimitive : public MsgProtocolPrimitive {
 public:
  // With the flag set, a value read is rounded up to a multiple of the clock granularity.
  KWTimeTypePrimitive(uint32_t offset, bool round_up)
      : MsgProtocolPrimitive(offset), RoundUp(round_up ? 1 : 0) {}
  static MsgProtocolPrimitivePtr Create(const void* base, const KWTimeType* member,
                                        bool round_up = false);

  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return sizeof(KWTimeType); }
  DecodeMemoryBound Get_Decode_Memory() const override { return {}; }

 private:
  uint8_t RoundUp;
};
