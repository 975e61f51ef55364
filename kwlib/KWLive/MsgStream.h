// MsgStreamClass: the byte cursor through which every message field, message id,
// container header, IPC channel, digest and compressor reads and writes; and the
// protocol's integer codings (base-128 varints and the zigzag mapping).
//
// A stream holds one counted reference to a ByteBufferClass (never null) and two
// independent positions in it: reads from the start, writes behind the bytes already
// there. Streams built over one buffer (or copied from one another) share its bytes.
//
// Varints: 7-bit groups, lowest first, bit 7 set on every byte but the last (the
// unsigned varint of Protocol Buffers, unsigned LEB128): 300 -> AC 02,
// 2^32 - 1 -> FF FF FF FF 0F; a 64-bit value takes up to 10 bytes. ZigZag maps
// 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4.
//
// Contract: nothing throws or asserts on data; failures are results. -1 for a
// zero-length Read or Write, for a Resize below the size, for a failed varint read (the
// bytes it consumed stay consumed) and for a seek past the size (0xFFFFFFFF as an
// unsigned result; the position is kept). A Read that meets the end returns the short
// count. Positions stay within 0..size of the buffer as this stream last saw it.
//
// Fast paths: over a segmented buffer the stream keeps, for each cursor, the address of
// the byte at its position and how many bytes of that segment follow it, valid while the
// buffer's layout (SegmentedBuffer::Get_Layout) is unchanged. A read, an overwrite or a
// varint that lies inside that span is a copy (or a decode) straight on it; an append
// that fits in the last segment goes to SegmentedBuffer::Append_In_Tail. Everything
// else (a span to fetch, a range across a segment boundary or the end, another buffer
// type) takes the general path through the ByteBufferClass interface. Both give the
// same bytes, positions and results.
//
// Thread safety: a stream is used by one thread at a time. The buffer's reference count
// is atomic, so streams on different threads may share a buffer's lifetime, but not
// read and write it at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KWCore/MD5.h"
#include "KWCore/RefCount.h"
#include "KWLive/ByteBuffer.h"

constexpr size_t MAX_VARINT32_BYTES = 5;
constexpr size_t MAX_VARINT64_BYTES = 10;

// The encodings of value into out (room for 5 / 10 bytes); return the byte count.
inline size_t Encode_VarInt32(uint32_t value, uint8_t* out) {
  size_t count = 0;
  while (value >= 0x80) {
    out[count++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  out[count++] = uint8_t(value);
  return count;
}
inline size_t Encode_VarInt64(uint64_t value, uint8_t* out) {
  size_t count = 0;
  while (value >= 0x80) {
    out[count++] = uint8_t(value | 0x80);
    value >>= 7;
  }
  out[count++] = uint8_t(value);
  return count;
}

constexpr uint32_t ZigZag_Encode32(int32_t n) {
  return (uint32_t(n) << 1) ^ uint32_t(n >> 31);
}
constexpr uint64_t ZigZag_Encode64(int64_t n) {
  return (uint64_t(n) << 1) ^ uint64_t(n >> 63);
}
constexpr int32_t ZigZag_Decode32(uint32_t u) { return int32_t((u >> 1) ^ (0u - (u & 1))); }
constexpr int64_t ZigZag_Decode64(uint64_t u) {
  return int64_t((u >> 1) ^ (0ull - (u & 1)));
}

// Seek origins.
constexpr uint32_t SEEK_FROM_CURRENT = 0;
constexpr uint32_t SEEK_FROM_END = 1;
constexpr uint32_t SEEK_ABSOLUTE = 2;
constexpr uint32_t SEEK_FAILED = 0xFFFFFFFFu;

class MsgStreamClass {
 public:
  // Over a new, empty segmented buffer.
  MsgStreamClass();
  // Over the buffer (a fatal assert when null): read position 0, write position = size.
  explicit MsgStreamClass(ByteBufferClass* buffer);
  template <class T>
  explicit MsgStreamClass(const RefCountPtr<T>& buffer) : MsgStreamClass(buffer.Get()) {}
  // Shares the other stream's buffer; read position 0, write position = size.
  MsgStreamClass(const MsgStreamClass& other);
  MsgStreamClass& operator=(const MsgStreamClass&) = delete;
  ~MsgStreamClass() = default;

  ByteBufferClass* Get_Buffer() const { return Buffer.Get(); }
  uint32_t Get_Size() const {
    return Segmented != nullptr ? Segmented->Get_Size() : Buffer->Get_Size();
  }
  uint32_t Get_Read_Position() const { return ReadPosition; }
  uint32_t Get_Write_Position() const { return WritePosition; }
  // Size minus read position (0 when the position lies beyond the size).
  uint32_t Get_Bytes_Left() const;
  bool Is_Empty() const { return Get_Size() == 0; }
  uint32_t Get_Segment_Size() const { return Buffer->Get_Segment_Size(); }

  // Bytes copied and the read position advanced by them; 0 at the end, -1 for n = 0.
  int32_t Read(void* destination, uint32_t n) {
    if (!Span_Holds(ReadSpan, n)) return Read_Slow(destination, n);
    std::memcpy(destination, ReadSpan.At, n);
    Advance(ReadSpan, ReadPosition, n);
    return int32_t(n);
  }
  // Bytes stored and the write position advanced by them; -1 for n = 0. A fixed-size
  // buffer takes no more than its capacity.
  int32_t Write(const void* source, uint32_t n) {
    if (Segmented != nullptr) {
      if (WritePosition == Segmented->Get_Size()) {
        if (Segmented->Append_In_Tail(source, n)) {
          WritePosition += n;
          return int32_t(n);
        }
      } else if (Span_Holds(WriteSpan, n) && source != nullptr) {
        std::memcpy(WriteSpan.At, source, n);
        Advance(WriteSpan, WritePosition, n);
        return int32_t(n);
      }
    }
    return Write_Slow(source, n);
  }
  // The address of the next n bytes when they lie in one segment, the read position
  // moved past them; null, nothing read, otherwise (across segments, fewer bytes left,
  // n = 0, another buffer type). The address is good until the buffer is next changed.
  const uint8_t* Read_In_Place(uint32_t n) {
    if (!Span_Holds(ReadSpan, n) && !Fetch_Read_Span(n)) return nullptr;
    const uint8_t* at = ReadSpan.At;
    Advance(ReadSpan, ReadPosition, n);
    return at;
  }
  int32_t Read_Byte(uint8_t& destination) { return Read(&destination, 1); }
  int32_t Write_Byte(uint8_t value) { return Write(&value, 1); }
  // Removes bytes from the buffer and moves both positions with them; returns the count.
  int32_t Erase(uint32_t offset, uint32_t n);

  // New position = offset + (current | size | 0) by origin, modulo 2^32 (any other origin
  // gives 0); SEEK_FAILED, position unchanged, when it lies beyond the size.
  uint32_t Seek_Read(uint32_t offset, uint32_t origin);
  uint32_t Seek_Write(uint32_t offset, uint32_t origin);
  // -1 below the current size; otherwise the buffer's Resize (to at most the capacity of
  // a fixed-size buffer). Positions do not move.
  int32_t Resize(uint32_t n);
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) {
    return Buffer->Get_Contiguous(offset, length);
  }

  // CRC-32 (zlib) of the prefix bytes [prefix_begin, prefix_end) followed by the
  // buffer's bytes [offset, offset + length); the range is cut at the end of the data.
  uint32_t CRC_Range(const uint8_t* prefix_begin, const uint8_t* prefix_end, uint32_t offset,
                     uint32_t length);
  // MD5_Update of the range into the context, then MD5_Final without output (the digest
  // stays in the context).
  void MD5_Range(MD5Context& context, uint32_t offset, uint32_t length);

  void Write_VarInt32(uint32_t value) {
    uint8_t bytes[MAX_VARINT32_BYTES];
    Write(bytes, uint32_t(Encode_VarInt32(value, bytes)));
  }
  void Write_VarInt64(uint64_t value) {
    uint8_t bytes[MAX_VARINT64_BYTES];
    Write(bytes, uint32_t(Encode_VarInt64(value, bytes)));
  }
  void Write_ZigZag32(int32_t value) { Write_VarInt32(ZigZag_Encode32(value)); }
  void Write_ZigZag64(int64_t value) { Write_VarInt64(ZigZag_Encode64(value)); }
  // Bytes consumed, or -1 (output untouched) when the data ends first or no terminating
  // byte comes within 5 / 10 bytes. Bits beyond 32 / 64 are dropped.
  int32_t Read_VarInt32(uint32_t& value) {
    if (Span_Holds(ReadSpan, 1) && ReadSpan.At[0] < 0x80) {
      value = ReadSpan.At[0];
      Advance(ReadSpan, ReadPosition, 1);
      return 1;
    }
    return Read_VarInt<uint32_t, MAX_VARINT32_BYTES>(value);
  }
  int32_t Read_VarInt64(uint64_t& value) {
    if (Span_Holds(ReadSpan, 1) && ReadSpan.At[0] < 0x80) {
      value = ReadSpan.At[0];
      Advance(ReadSpan, ReadPosition, 1);
      return 1;
    }
    return Read_VarInt<uint64_t, MAX_VARINT64_BYTES>(value);
  }
  int32_t Read_ZigZag32(int32_t& value);
  int32_t Read_ZigZag64(int64_t& value);

 private:
  // The bytes of one segment from a cursor's position on: At is the byte at the
  // position, Left how many bytes of data follow from there (0: no span), taken under
  // the layout Layout.
  struct Span {
    uint8_t* At = nullptr;
    uint32_t Left = 0;
    uint64_t Layout = 0;
  };

  // The span is current and holds 1 <= n <= Left bytes (a span is only ever set over a
  // segmented buffer).
  bool Span_Holds(const Span& span, uint32_t n) const {
    return n - 1u < span.Left && span.Layout == Segmented->Get_Layout();
  }
  static void Advance(Span& span, uint32_t& position, uint32_t n) {
    span.At += n;
    span.Left -= n;
    position += n;
  }
  // Takes the span at the position from the segmented buffer; false when there is none.
  bool Fetch_Span(Span& span, uint32_t position);
  // Fetches the read span; true when it holds n bytes.
  bool Fetch_Read_Span(uint32_t n);

  int32_t Read_Slow(void* destination, uint32_t n);
  int32_t Write_Slow(const void* source, uint32_t n);
  // The varint read beyond a single byte in the span: decoded on the span when its bytes
  // lie there, else byte by byte.
  template <class T, size_t MAX_BYTES>
  int32_t Read_VarInt(T& value);
  uint32_t Seek(uint32_t& position, uint32_t offset, uint32_t origin);

  uint32_t ReadPosition = 0;
  uint32_t WritePosition = 0;
  RefCountPtr<ByteBufferClass> Buffer;
  // The buffer's segmented store, or null for another buffer type.
  SegmentedBuffer* Segmented = nullptr;
  Span ReadSpan;
  Span WriteSpan;
};
