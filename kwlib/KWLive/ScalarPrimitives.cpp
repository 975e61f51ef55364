/*
 * Implements the field coders for numbers, strings and the time type, plus the functions that
 * create them. Each creation function turns a member's address within a sample object into an
 * offset, and the primitive later applies that offset to whichever message it is given. Numbers
 * are handled wholly by the templates of the header, so here they only need a type, a coding and a
 * flag. String reads take a length first, then clear the member, then append the bytes; that order
 * keeps the old text when the length is refused. The validated string adds one step after the
 * plain read, and the time goes through a local value before the member is set.
 */
#include "KWLive/ScalarPrimitives.h"

#include <algorithm>
#include <cstring>

namespace {

// Strings are read through one chunk buffer on the stack; no temporary string.
constexpr uint32_t STRING_CHUNK_SIZE = 1024;

// T is deduced from the member pointer and selects the default coding, so the pointer type alone
// decides how a set flag acts. A caller that needs another coding for the same type must name both
// template arguments.
template <class T, NumericCoding Coding = Default_Numeric_Coding<T>()>
MsgProtocolPrimitivePtr Make_Numeric(const void* base, const T* member, bool varint) {
  return std::make_unique<NumericProtocolPrimative<T, Coding>>(Member_Offset(base, member),
                                                                varint);
}

}  // namespace

MsgProtocolPrimitivePtr Create_Char_Primitive(const void* base, const char* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_Int8_Primitive(const void* base, const int8_t* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_Int16_Primitive(const void* base, const int16_t* member,
                                               bool varint) {
  return Make_Numeric(base, member, varint);
}
MsgProtocolPrimitivePtr Create_Int32_Primitive(const void* base, const int32_t* member,
                                               bool varint) {
  return Make_Numeric(base, member, varint);
}
// The flag is fixed at false, so the value takes 8 raw bytes although int64_t has a zigzag coding.
// That coding is reached by constructing NumericProtocolPrimative<int64_t> directly with the flag
// set.
MsgProtocolPrimitivePtr Create_Int64_Primitive(const void* base, const int64_t* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_UInt8_Primitive(const void* base, const uint8_t* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_UInt16_Primitive(const void* base, const uint16_t* member,
                                                bool varint) {
  return Make_Numeric(base, member, varint);
}
MsgProtocolPrimitivePtr Create_UInt32_Primitive(const void* base, const uint32_t* member,
                                                bool varint) {
  return Make_Numeric(base, member, varint);
}
MsgProtocolPrimitivePtr Create_UInt64_Primitive(const void* base, const uint64_t* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_Long_Primitive(const void* base, const int32_t* member,
                                              bool varint) {
  // Raw must be named here: the default coding of int32_t is ZigZag32, and with the flag set -5
  // would go out as the single byte 0x09 instead of FB FF FF FF.
  return Make_Numeric<int32_t, NumericCoding::Raw>(base, member, varint);
}
MsgProtocolPrimitivePtr Create_Float_Primitive(const void* base, const float* member) {
  return Make_Numeric(base, member, false);
}
MsgProtocolPrimitivePtr Create_Double_Primitive(const void* base, const double* member) {
  return Make_Numeric(base, member, false);
}

// ---------------------------------------------------------------------------------
// Strings

bool Read_String_Bytes(MsgStreamClass& stream, uint32_t length, KW_string& out) {
  // Bytes that lie in one segment go straight from it into the string.
  if (const uint8_t* at = stream.Read_In_Place(length)) {
    // Appends rather than assigns, so a caller that wants only the new text clears the string
    // first.
    out.append(reinterpret_cast<const char*>(at), length);
    return true;
  }
  // Reached when the bytes cannot be had in one piece. A length of 2500 is read as 1024, 1024 and
  // 452 bytes.
  char chunk[STRING_CHUNK_SIZE];
  while (length > 0) {
    const uint32_t take = std::min(length, STRING_CHUNK_SIZE);
    // When a later chunk fails, the chunks already appended stay in the string.
    if (!Read_Exact(stream, chunk, take)) return false;
    out.append(chunk, take);
    length -= take;
  }
  return true;
}

bool Read_String_Bytes(MsgStreamClass& stream, uint32_t length, KW_wstring& out) {
  if (const uint8_t* at = stream.Read_In_Place(length)) {
    // The span need not be aligned for 16-bit units: copied as bytes.
    const size_t units = length / 2;
    // The units go behind what the string already holds. A length of 3 gives one unit, so two
    // bytes are copied and the third is consumed without being stored.
    const size_t before = out.size();
    out.resize(before + units);
    std::memcpy(out.data() + before, at, units * sizeof(KW_wchar));
    return true;
  }
  // 512 units of two bytes fill exactly one chunk of 1024 bytes. As that size is even, a unit is
  // never split between chunks, and only the last chunk can have an odd length.
  KW_wchar chunk[STRING_CHUNK_SIZE / 2];
  while (length > 0) {
    const uint32_t take = std::min(length, STRING_CHUNK_SIZE);
    if (!Read_Exact(stream, chunk, take)) return false;
    // An odd trailing byte carries no whole unit and is dropped.
    out.append(chunk, take / 2);
    length -= take;
  }
  return true;
}

void StringProtocolPrimative::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "StringProtocolPrimative");
  Write_Definition_UInt32(stream, 1);
}

// A missing, cut or too large length fails before the member is touched, so the old text survives
// it.
bool StringProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  uint32_t length = 0;
  if (!Read_Byte_Length(stream, length)) return false;
  // A length of 0 leaves the member untouched: it reads as empty only into a fresh
  // member, which every caller provides (a new message, a new map scratch element).
  if (length == 0) return true;
  KW_string& member = Member<KW_string>(base);
  // Needed because Read_String_Bytes appends; without it the new text would follow the old.
  member.clear();
  return Read_String_Bytes(stream, length, member);
}

bool StringProtocolPrimative::Write(const void* base, MsgStreamClass& stream) const {
  const KW_string& member = Member<KW_string>(base);
  // The reduced length serves both as the prefix and as the number of bytes sent, so a reader
  // stays in step with the next field even when the text was cut: 70000 bytes announce and send
  // 4464.
  const uint32_t length = Wire_Length_16(member.size());
  stream.Write_VarInt32(length);
  if (length > 0) stream.Write(member.data(), length);
  return true;
}

void WideStringProtocolPrimative::Write_Definition(MsgStreamClass& stream) const {
  // Uses the narrow class's name on purpose of the format; the number 2 after it is all that tells
  // the two definitions apart.
  Write_Definition_Text(stream, "StringProtocolPrimative");
  Write_Definition_UInt32(stream, 2);
}

bool WideStringProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  uint32_t length = 0;
  if (!Read_Byte_Length(stream, length)) return false;
  if (length == 0) return true;
  KW_wstring& member = Member<KW_wstring>(base);
  member.clear();
  return Read_String_Bytes(stream, length, member);
}

bool WideStringProtocolPrimative::Write(const void* base, MsgStreamClass& stream) const {
  const KW_wstring& member = Member<KW_wstring>(base);
  // The size is turned into bytes before it is reduced: 40000 units are 80000 bytes, of which
  // 14464 go out. Both 65536 and the byte size are even, so the cut falls between units.
  const uint32_t length = Wire_Length_16(member.size() * sizeof(KW_wchar));
  stream.Write_VarInt32(length);
  if (length > 0) stream.Write(member.data(), length);
  return true;
}

// The delegate is asked only after a complete read. A length of 0 also counts as one, and the
// delegate then judges the text the member already held.
bool ValidatedStringProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  if (!StringProtocolPrimative::Read(base, stream)) return false;
  if (Validator.Is_Empty()) return true;
  if (Validator(&Member<KW_string>(base))) return true;
  // Only a refusal by the delegate is noted, not a read that ran out of bytes. The refused text
  // stays in the member.
  Note_Read_Rejection();
  return false;
}

MsgProtocolPrimitivePtr Create_String_Primitive(const void* base, const KW_string* member) {
  return std::make_unique<StringProtocolPrimative>(Member_Offset(base, member));
}

MsgProtocolPrimitivePtr Create_Wide_String_Primitive(const void* base, const KW_wstring* member) {
  return std::make_unique<WideStringProtocolPrimative>(Member_Offset(base, member));
}

MsgProtocolPrimitivePtr Create_Validated_String_Primitive(const void* base,
                                                          const KW_string* member,
                                                          StringValidationDelegate validator) {
  return std::make_unique<ValidatedStringProtocolPrimative>(Member_Offset(base, member),
                                                            validator);
}

// ---------------------------------------------------------------------------------
// The library time

MsgProtocolPrimitivePtr KWTimeTypePrimitive::Create(const void* base, const KWTimeType* member,
                                                    bool round_up) {
  return std::make_unique<KWTimeTypePrimitive>(Member_Offset(base, member), round_up);
}

void KWTimeTypePrimitive::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "KWTimeTypePrimitive");
  // The flag is part of the definition although it changes neither the bytes written nor their
  // number.
  Write_Definition_Byte(stream, RoundUp);
}

bool KWTimeTypePrimitive::Read(void* base, MsgStreamClass& stream) const {
  uint64_t value = 0;
  // Reading into a local keeps the member unchanged when fewer than 8 bytes are left.
  if (!Read_Exact(stream, &value, sizeof(value))) return false;
  // With a granularity of 100, the value 8589935593 becomes 8589935600.
  if (RoundUp != 0) value = Round_Up_To_Time_Granularity(value);
  Member<KWTimeType>(base) = KWTimeType::From_UInt64(value);
  return true;
}

bool KWTimeTypePrimitive::Write(const void* base, MsgStreamClass& stream) const {
  const KWTimeType& member = Member<KWTimeType>(base);
  // Sends the object's own memory, unrounded. Read passes the same 8 bytes to From_UInt64 as one
  // integer, so the layout of KWTimeType is part of the wire form.
  stream.Write(&member, sizeof(KWTimeType));
  return true;
}
