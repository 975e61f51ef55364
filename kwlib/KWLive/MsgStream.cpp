/*
 * Does the stream work that the inline fast paths hand over: fetching spans, reads and writes
 * across segments or at the end of the data, erasing, seeking, checksums and longer varints. A
 * slow read or write first pulls its position back inside the buffer, then tries one copy on a
 * fresh span, and last goes through the buffer's interface. A span must match its cursor, so code
 * that moves a position by other means also sets that span's Left to 0.
 */
#include "KWLive/MsgStream.h"

#include <algorithm>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"

// The temporary pointer lives until the delegated constructor returns, by which time Buffer holds
// a reference of its own.
MsgStreamClass::MsgStreamClass() : MsgStreamClass(Create_Segmented_Byte_Buffer().Get()) {}

MsgStreamClass::MsgStreamClass(ByteBufferClass* buffer) : Buffer(buffer) {
  KW_FATAL_ASSERT_TEXT(buffer != nullptr, "buffer != NULL");
  Segmented = Buffer->Get_Segmented_Buffer();
  WritePosition = Get_Size();
}

MsgStreamClass::MsgStreamClass(const MsgStreamClass& other)
    : Buffer(other.Buffer), Segmented(other.Segmented) {
  WritePosition = Get_Size();
}

uint32_t MsgStreamClass::Get_Bytes_Left() const {
  // Another stream may have shrunk the buffer, and an unchecked subtraction would then wrap to a
  // huge count.
  const uint32_t size = Get_Size();
  return ReadPosition < size ? size - ReadPosition : 0;
}

bool MsgStreamClass::Fetch_Span(Span& span, uint32_t position) {
  // Cleared first, so that a failed fetch cannot leave an old address in use.
  span.Left = 0;
  if (Segmented == nullptr) return false;
  uint32_t length = 0;
  uint8_t* at = Segmented->Get_Contiguous(position, length);
  if (at == nullptr || length == 0) return false;
  span = {at, length, Segmented->Get_Layout()};
  return true;
}

bool MsgStreamClass::Fetch_Read_Span(uint32_t n) {
  return n != 0 && Fetch_Span(ReadSpan, ReadPosition) && n <= ReadSpan.Left;
}

int32_t MsgStreamClass::Read_Slow(void* destination, uint32_t n) {
  if (n == 0) return -1;
  // Another stream over the buffer may have erased bytes behind our back.
  const uint32_t size = Get_Size();
  ReadPosition = std::min(ReadPosition, size);
  // Cuts the read at the end of the data: at position 10 of 12, a request for 5 becomes 2.
  n = std::min(n, size - ReadPosition);
  if (n == 0) return 0;
  if (Fetch_Read_Span(n)) {
    std::memcpy(destination, ReadSpan.At, n);
    Advance(ReadSpan, ReadPosition, n);
    return int32_t(n);
  }
  // Across a segment boundary, or another buffer type.
  const uint32_t count = Buffer->Read(ReadPosition, destination, n);
  ReadPosition += count;
  // The position moved without the span, so its address no longer fits and must be fetched again.
  ReadSpan.Left = 0;
  return int32_t(count);
}

int32_t MsgStreamClass::Write_Slow(const void* source, uint32_t n) {
  if (n == 0) return -1;
  WritePosition = std::min(WritePosition, Get_Size());
  if (Buffer->Is_Fixed_Size()) {
    const uint32_t capacity = Buffer->Get_Capacity();
    // With capacity 100 and position 98, a write of 5 is cut to 2; at capacity it stores nothing
    // and returns 0.
    n = WritePosition < capacity ? std::min(n, capacity - WritePosition) : 0;
    if (n == 0) return 0;
  }
  // An overwrite inside one segment's data changes no fill: a plain copy.
  if (source != nullptr && Fetch_Span(WriteSpan, WritePosition) && n <= WriteSpan.Left) {
    std::memcpy(WriteSpan.At, source, n);
    Advance(WriteSpan, WritePosition, n);
    return int32_t(n);
  }
  const uint32_t count = Buffer->Write(WritePosition, source, n);
  WritePosition += count;
  WriteSpan.Left = 0;
  return int32_t(count);
}

int32_t MsgStreamClass::Erase(uint32_t offset, uint32_t n) {
  const uint32_t count = Buffer->Erase(offset, n);
  ReadSpan.Left = WriteSpan.Left = 0;
  // Summed in 64 bits so that the end cannot wrap. After erasing 4 bytes at 10, position 20
  // becomes 16, 12 becomes 10 and 5 stays.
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
      // Unsigned wrap allows backward seeks: from 10, an offset of 0xFFFFFFFE gives 8.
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
  // Dropped even if the seek fails, which costs only a new fetch.
  ReadSpan.Left = 0;
  return Seek(ReadPosition, offset, origin);
}

uint32_t MsgStreamClass::Seek_Write(uint32_t offset, uint32_t origin) {
  WriteSpan.Left = 0;
  return Seek(WritePosition, offset, origin);
}

int32_t MsgStreamClass::Resize(uint32_t n) {
  if (n < Get_Size()) return -1;
  if (Buffer->Is_Fixed_Size()) n = std::min(n, Buffer->Get_Capacity());
  // The write position stays put, so after growth from the old end the next write fills the added
  // bytes instead of appending.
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
    // Feeding the running value back in makes the result independent of where segments split the
    // range.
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

namespace {

// Decodes up to MAX_BYTES groups of 7 bits, lowest first, from the `available` bytes at
// `bytes`; bits above the value's width are dropped. The count of bytes on success, -1
// when MAX_BYTES bytes all carry the continuation bit, 0 when the bytes run out first.
template <class T, size_t MAX_BYTES>
int32_t Decode_VarInt(const uint8_t* bytes, uint32_t available, T& value) {
  const uint32_t limit = uint32_t(std::min<size_t>(available, MAX_BYTES));
  T result = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    const uint8_t byte = bytes[i];
    // Widening to T before the shift keeps high groups. AC 02 gives 0x2C + (2 << 7) = 300.
    result |= T(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      value = result;
      return int32_t(i + 1);
    }
  }
  return limit == MAX_BYTES ? -1 : 0;
}

}  // namespace

template <class T, size_t MAX_BYTES>
int32_t MsgStreamClass::Read_VarInt(T& value) {
  if (Span_Holds(ReadSpan, 1) || Fetch_Read_Span(1)) {
    const int32_t count = Decode_VarInt<T, MAX_BYTES>(ReadSpan.At, ReadSpan.Left, value);
    // Zero means the span ended mid-varint. Nothing has been consumed yet, so the loop below
    // starts again from the same first byte.
    if (count != 0) {
      // The bytes consumed stay consumed when no byte ends the varint.
      Advance(ReadSpan, ReadPosition, count > 0 ? uint32_t(count) : uint32_t(MAX_BYTES));
      return count;
    }
  }
  // Across a segment boundary or into the end of the data: byte by byte.
  T result = 0;
  for (uint32_t count = 1; count <= MAX_BYTES; ++count) {
    uint8_t byte = 0;
    // The end of the data also gives -1, and the bytes read before it stay consumed.
    if (Read_Byte(byte) != 1) return -1;
    result |= T(byte & 0x7F) << (7 * (count - 1));
    if ((byte & 0x80) == 0) {
      value = result;
      return int32_t(count);
    }
  }
  return -1;
}

// The template body is visible only in this source file, so the header's inline callers elsewhere
// link against these two instantiations.
template int32_t MsgStreamClass::Read_VarInt<uint32_t, MAX_VARINT32_BYTES>(uint32_t&);
template int32_t MsgStreamClass::Read_VarInt<uint64_t, MAX_VARINT64_BYTES>(uint64_t&);

int32_t MsgStreamClass::Read_ZigZag32(int32_t& value) {
  uint32_t raw = 0;
  const int32_t count = Read_VarInt32(raw);
  // Decoded only on success, so a failure leaves value untouched. Raw 3 gives 1 ^ 0xFFFFFFFF,
  // which is -2.
  if (count > 0) value = ZigZag_Decode32(raw);
  return count;
}

int32_t MsgStreamClass::Read_ZigZag64(int64_t& value) {
  uint64_t raw = 0;
  const int32_t count = Read_VarInt64(raw);
  if (count > 0) value = ZigZag_Decode64(raw);
  return count;
}
