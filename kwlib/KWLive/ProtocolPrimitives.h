// MsgProtocolPrimitive: the field descriptor of one member of a message type.
//
// A message type owns an ordered list of primitives. Each knows the byte offset of its
// member inside the message object and how to write the member to, and read it from, a
// MsgStreamClass; a message's wire image is the primitives' outputs one after another.
// Write_Definition appends an exact description of the member's type and coding (a
// type text without terminator, then the family's flag and size fields, little-endian);
// the definitions of a message's primitives feed its definition digest and through it
// the protocol hash that two processes compare, so every definition byte is fixed. Some
// type texts are misspelt ("...Primative"): they stay so.
//
// The families live in ScalarPrimitives.h (numbers, strings, fixed arrays, times) and
// SequencePrimitives.h (vectors, lists, arrays, maps, composites). Creation functions
// take (message base address, member address[, flag or count]); the offset is the
// difference, so registrations may pass any object of the message type (or base 0 and
// the member's offset as an address).
//
// Reading outside bytes. Read returns false, and the message read fails
// (KWLIVE_BAD_MESSAGE_READ), when the bytes run out: a short fixed-width read, a short
// raw block, a failed varint, or a string length, element count or block size larger
// than the bytes left. Counts are bounded before anything is allocated: by the bytes
// left divided by the element's smallest wire size (Get_Min_Wire_Size), and by
// MAX_ZERO_SIZE_ELEMENT_COUNT where an element can take no bytes at all. A failed read
// leaves the member it failed on as it was, except a sequence that failed while its
// elements were being read: it keeps the elements read so far (an array through its
// access object may also hold default elements behind them).
//
// Ownership: a primitive owns the primitives and access objects handed to it. Message
// ids keep their primitives for the life of the process.
// Thread safety: primitives are immutable after construction; any number of threads may
// use one at once on different messages and streams.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "KWLive/MsgStream.h"

static_assert(std::endian::native == std::endian::little,
              "members are copied to the wire as they lie in memory");

// The most elements a count may announce when an element can take no wire bytes.
constexpr uint32_t MAX_ZERO_SIZE_ELEMENT_COUNT = 4096;

// What reading a value may allocate, as the library allocator counts it (each block's
// size rounded up to 4, plus its 16-byte header), peaks included: at most
// Fixed + Per_Wire_Byte x the wire bytes the value took. Bounds of values read one after
// another add their fixed parts; the larger per-byte part covers all their bytes.
struct DecodeMemoryBound {
  uint64_t Fixed = 0;
  uint64_t Per_Wire_Byte = 0;

  DecodeMemoryBound& Add(const DecodeMemoryBound& other) {
    Fixed += other.Fixed;
    if (other.Per_Wire_Byte > Per_Wire_Byte) Per_Wire_Byte = other.Per_Wire_Byte;
    return *this;
  }
  uint64_t At(uint64_t wire_bytes) const { return Fixed + Per_Wire_Byte * wire_bytes; }
};

// One block of `size` bytes as the library allocator counts it.
constexpr uint64_t Allocated_Block_Size(uint64_t size) { return ((size + 3) & ~uint64_t(3)) + 16; }

// A primitive that does not state its bound is taken to allocate this much.
constexpr DecodeMemoryBound UNSTATED_DECODE_MEMORY{4096, 64};
// A name read from n bytes: a new entry of the name table (the entry, its text, and the
// nodes of the table's sets), or nothing when it is known already.
constexpr DecodeMemoryBound NAME_DECODE_MEMORY{512, 3};

class MsgProtocolPrimitive {
 public:
  explicit MsgProtocolPrimitive(uint32_t offset) : Offset(offset) {}
  virtual ~MsgProtocolPrimitive() = default;
  MsgProtocolPrimitive(const MsgProtocolPrimitive&) = delete;
  MsgProtocolPrimitive& operator=(const MsgProtocolPrimitive&) = delete;

  // Appends the definition bytes at the stream's write position.
  virtual void Write_Definition(MsgStreamClass& stream) const = 0;
  // Reads the member at base + offset from the stream's read position.
  virtual bool Read(void* base, MsgStreamClass& stream) const = 0;
  // Writes the member at base + offset at the stream's write position. The result is
  // true for every primitive here; callers do not use it.
  virtual bool Write(const void* base, MsgStreamClass& stream) const = 0;
  // The fewest bytes any value of the member takes on the wire (0 when unknown).
  virtual uint32_t Get_Min_Wire_Size() const { return 0; }
  // The most a read of the member may allocate (members read into fresh messages).
  virtual DecodeMemoryBound Get_Decode_Memory() const { return UNSTATED_DECODE_MEMORY; }

  uint32_t Get_Offset() const { return Offset; }

 protected:
  template <class T>
  T& Member(void* base) const {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(base) + Offset);
  }
  template <class T>
  const T& Member(const void* base) const {
    return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(base) + Offset);
  }

  uint32_t Offset;
};

using MsgProtocolPrimitivePtr = std::unique_ptr<MsgProtocolPrimitive>;

// member - base as a 32-bit offset; a member before its base or more than 4 GB behind
// it is a fatal assert (a registration error).
uint32_t Member_Offset(const void* base, const void* member);

// Definition pieces: a text without terminator, a byte, a little-endian uint32.
void Write_Definition_Text(MsgStreamClass& stream, const char* text);
void Write_Definition_Byte(MsgStreamClass& stream, uint8_t value);
void Write_Definition_UInt32(MsgStreamClass& stream, uint32_t value);

// A validated field whose validator refused its value marks the calling thread; the
// embedded-message primitive takes the mark to tell a refused value (reported, the outer
// read goes on) from bytes that ran out (the outer read fails).
void Note_Read_Rejection();
// Whether the mark is set; clears it.
bool Take_Read_Rejection();

// Reads exactly n bytes, or nothing and false when fewer are left.
bool Read_Exact(MsgStreamClass& stream, void* destination, uint32_t n);
// Reads a 32-bit varint count of elements whose smallest wire size is min_element_size;
// false when the varint fails or the count cannot fit the bytes left (or, for elements
// of size 0, exceeds MAX_ZERO_SIZE_ELEMENT_COUNT).
bool Read_Element_Count(MsgStreamClass& stream, uint32_t min_element_size, uint32_t& count);
// Reads a 32-bit varint byte length; false when it fails or exceeds the bytes left.
bool Read_Byte_Length(MsgStreamClass& stream, uint32_t& length);

// The 16-bit wire length of a string of `bytes` bytes: bytes modulo 65536. A longer
// string is reported (non-fatal assert "length <= 0xFFFF").
uint32_t Wire_Length_16(size_t bytes);

// Size arithmetic that saturates instead of wrapping.
constexpr uint32_t Saturated_Product(uint64_t a, uint64_t b) {
  const uint64_t product = a * b;
  return product > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(product);
}
constexpr uint32_t Saturated_Sum(uint64_t a, uint64_t b) {
  return a + b > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(a + b);
}
