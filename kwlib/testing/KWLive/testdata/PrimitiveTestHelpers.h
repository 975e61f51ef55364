// Small helpers shared by the protocol primitive tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "KWCore/ErrorType.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/MsgStream.h"
#include "KWLive/ProtocolPrimitives.h"

namespace primitive_test {

using Bytes = std::vector<uint8_t>;

// Every byte of the stream's buffer, walked segment by segment.
inline Bytes Bytes_Of(MsgStreamClass& stream) {
  Bytes out;
  uint32_t offset = 0;
  while (offset < stream.Get_Size()) {
    uint32_t length = 0;
    const uint8_t* span = stream.Get_Contiguous(offset, length);
    if (span == nullptr || length == 0) break;
    out.insert(out.end(), span, span + length);
    offset += length;
  }
  return out;
}

inline MsgStreamClass Stream_Of(const Bytes& bytes) {
  MsgStreamClass stream;
  if (!bytes.empty()) stream.Write(bytes.data(), uint32_t(bytes.size()));
  return stream;
}

// The bytes of a text without terminator, followed by `tail`.
inline Bytes Text_Bytes(std::string_view text, std::initializer_list<uint8_t> tail = {}) {
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), tail);
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Definition_Of(const MsgProtocolPrimitive& primitive) {
  MsgStreamClass stream;
  primitive.Write_Definition(stream);
  return Bytes_Of(stream);
}

inline Bytes Wire_Of(const MsgProtocolPrimitive& primitive, const void* base) {
  MsgStreamClass stream;
  primitive.Write(base, stream);
  return Bytes_Of(stream);
}

using FieldList = std::vector<MsgProtocolPrimitivePtr>;

// What a message id does with its field list: each primitive in order, stopping at
// the first that fails with KWLIVE_BAD_MESSAGE_READ.
inline KW::ErrorType Read_Fields(const FieldList& fields, void* message, MsgStreamClass& stream) {
  for (const MsgProtocolPrimitivePtr& field : fields) {
    if (!field->Read(message, stream)) return KWLIVE_BAD_MESSAGE_READ;
  }
  return 0;
}

inline void Write_Fields(const FieldList& fields, const void* message, MsgStreamClass& stream) {
  for (const MsgProtocolPrimitivePtr& field : fields) field->Write(message, stream);
}

}  // namespace primitive_test
