#include "KWLive/MsgStream.h"

#include <algorithm>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"

size_t Encode_VarInt32(uint32_t value, uint8_t* out) {
  size_t count = 0;
  while (value >= 0x80) {
    out[count++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  out[count++] = uint8_t(value);
  return count;
}

size_t Encode_VarInt64(uint64_t value, uint8_t* out) {
  size_t count = 0;
  while (value >= 0x80) {
    out[count++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  out[count++] = uint8_t(value);
  return count;
}

MsgStreamClass::MsgStreamClass() : MsgStreamClass(Create_Segmented_Byte_Buffer().Get()) {}

MsgStreamClass::MsgStreamClass(ByteBufferClass* buffer) : Buffer(buffer) {
  KW_FATAL_ASSERT_TEXT(buffer != nullptr, "buffer != NULL");
  WritePosition = Buffer->Get_Size();
}

MsgStreamClass::MsgStreamClass(const MsgStreamClass& other) : Buffer(other.Buffer) {
  WritePosition = Buffer->Get_Size();
}

uint32_t MsgStreamClass::Get_Bytes_Left() const {
  const uint32_t size = Get_Size();
  return ReadPosition < size ? size - ReadPosition : 0;
}

int32_t MsgStreamClass::Read(void* destination, uint32_t n) {
  if (n == 0) return -1;
  // Another stream over the buffer may have erased bytes behind our back.
  const uint32_t size = Get_Size();
  ReadPosition = std::min(ReadPosition, size);
  n = std::min(n, size - ReadPosition);
  if (n == 0) return 0;
  const uint32_t count = Buffer->Read(ReadPosition, destination, n);
  ReadPosition += count;
  return int32_t(count);
}

int32_t MsgStreamClass::Write(const void* source, uint32_t n) {
  if (n == 0) return -1;
  WritePosition = std::min(WritePosition, Get_Size());
  if (Buffer->Is_Fixed_Size()) {
    const uint32_t capacity = Buffer->Get_Capacity();
    n = WritePosition < capacity ? std::min(n, capacity - WritePosition) : 0;
    if (n == 0) return 0;
  }
  const uint32_t count = Buffer->Write(WritePosition, source, n);
  WritePosition += count;
  return int32_t(count);
}

int32_t MsgStreamClass::Erase(uint32_t offset, uint32_t n) {
  const uint32_t count = Buffer->Erase(offset, n);
  const uint64_t end = uint64_t(offset) + count;
  for (uint32_t* position : {&ReadPosition, &WritePosition}) {
    if (*position >= end) {
      *position -= count;
    } else if (*position >= offset) {
      *position = offset;
    }
  }
  return int32_t(count);
}

uint32_t MsgStreamClass::Seek(uint32_t& position, uint32_t offset, uint32_t origin) {
  uint32_t target = 0;
  switch (origin) {
    case SEEK_FROM_CURRENT:
      target = position + offset;
      break;
    case SEEK_FROM_END:
      target = Get_Size() + offset;
      break;
    case SEEK_ABSOLUTE:
      target = offset;
      break;
    default:
      target = 0;
      break;
  }
  if (target > Get_Size()) return SEEK_FAILED;
  position = target;
  return target;
}

uint32_t MsgStreamClass::Seek_Read(uint32_t offset, uint32_t origin) {
  return Seek(ReadPosition, offset, origin);
}

uint32_t MsgStreamClass::Seek_Write(uint32_t offset, uint32_t origin) {
  return Seek(WritePosition, offset, origin);
}

int32_t MsgStreamClass::Resize(uint32_t n) {
  if (n < Get_Size()) return -1;
  if (Buffer->Is_Fixed_Size()) n = std::min(n, Buffer->Get_Capacity());
  return int32_t(Buffer->Resize(n));
}

uint32_t MsgStreamClass::CRC_Range(const uint8_t* prefix_begin, const uint8_t* prefix_end,
                                   uint32_t offset, uint32_t length) {
  uint32_t crc = 0;
  if (prefix_begin != nullptr && prefix_end > prefix_begin)
    crc = CRC_Memory(prefix_begin, size_t(prefix_end - prefix_begin), 0);
  while (length > 0) {
    uint32_t available = 0;
    const uint8_t* span = Buffer->Get_Contiguous(offset, available);
    if (span == nullptr || available == 0) break;
    const uint32_t take = std::min(available, length);
    crc = CRC_Memory(span, take, crc);
    offset += take;
    length -= take;
  }
  return crc;
}

void MsgStreamClass::MD5_Range(MD5Context& context, uint32_t offset, uint32_t length) {
  while (length > 0) {
    uint32_t available = 0;
    const uint8_t* span = Buffer->Get_Contiguous(offset, available);
    if (span == nullptr || available == 0) break;
    const uint32_t take = std::min(available, length);
    MD5_Update(context, span, take);
    offset += take;
    length -= take;
  }
  MD5_Final(context, nullptr);
}

void MsgStreamClass::Write_VarInt32(uint32_t value) {
  uint8_t bytes[MAX_VARINT32_BYTES];
  Write(bytes, uint32_t(Encode_VarInt32(value, bytes)));
}

void MsgStreamClass::Write_VarInt64(uint64_t value) {
  uint8_t bytes[MAX_VARINT64_BYTES];
  Write(bytes, uint32_t(Encode_VarInt64(value, bytes)));
}

namespace {

// Up to MAX_BYTES groups of 7 bits, lowest first; bits above the value's width are
// dropped. The count of bytes read, or -1 when the stream ends or no byte ends it.
template <class T, uint32_t MAX_BYTES>
int32_t Read_VarInt(MsgStreamClass& stream, T& value) {
  T result = 0;
  for (uint32_t count = 1; count <= MAX_BYTES; ++count) {
    uint8_t byte = 0;
    if (stream.Read_Byte(byte) != 1) return -1;
    result |= T(byte & 0x7F) << (7 * (count - 1));
    if ((byte & 0x80) == 0) {
      value = result;
      return int32_t(count);
    }
  }
  return -1;
}

}  // namespace

int32_t MsgStreamClass::Read_VarInt32(uint32_t& value) {
  return Read_VarInt<uint32_t, 5>(*this, value);
}

int32_t MsgStreamClass::Read_VarInt64(uint64_t& value) {
  return Read_VarInt<uint64_t, 10>(*this, value);
}

int32_t MsgStreamClass::Read_ZigZag32(int32_t& value) {
  uint32_t raw = 0;
  const int32_t count = Read_VarInt32(raw);
  if (count > 0) value = ZigZag_Decode32(raw);
  return count;
}

int32_t MsgStreamClass::Read_ZigZag64(int64_t& value) {
  uint64_t raw = 0;
  const int32_t count = Read_VarInt64(raw);
  if (count > 0) value = ZigZag_Decode64(raw);
  return count;
}
