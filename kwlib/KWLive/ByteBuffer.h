// Byte-buffer objects: the reference-counted store that message streams share.
//
// A MsgStreamClass never owns bytes; it holds a counted reference to a ByteBufferClass
// and keeps its own read and write positions, so several streams can share one buffer
// without copying. SegmentedByteBufferClass, over a SegmentedBuffer, is the only
// implementation; Create_Segmented_Byte_Buffer makes a new empty one.
//
// Contract the streams rely on (offsets and counts are 32-bit):
// - Read copies only bytes that exist and returns their count (0 at or past the end).
// - Write stores the bytes, overwriting and then appending; a fixed-size buffer may
//   store fewer (the stream clamps first). Bytes reserved by Resize are zero.
// - Erase returns the count removed; later bytes move down.
// - Get_Contiguous returns at least one byte for an offset below Get_Size; walking a
//   range by repeated calls visits every byte in place.
// - Get_Segmented_Buffer exposes the SegmentedBuffer of a segmented object so that a
//   stream can read and write within one segment without a virtual call per field.
//
// ContainerSequenceClass: the 16-bit sequence numbers of one container link.
//
// Ownership: objects are reference counted (RefCountClass); the factory returns the
// first reference. Thread safety: only the reference count is atomic; content
// operations of one buffer (and one sequence counter) run on one thread at a time.
#pragma once

#include <cstdint>

#include "KWCore/RefCount.h"
#include "KWLive/SegmentedBuffer.h"

class ByteBufferClass : public RefCountClass {
 public:
  virtual uint32_t Read(uint32_t offset, void* destination, uint32_t n) = 0;
  virtual uint32_t Write(uint32_t offset, const void* source, uint32_t n) = 0;
  virtual uint32_t Erase(uint32_t offset, uint32_t n) = 0;
  virtual uint32_t Get_Size() const = 0;
  virtual uint32_t Resize(uint32_t n) = 0;
  virtual uint32_t Get_Capacity() const = 0;
  virtual bool Is_Fixed_Size() const = 0;
  // The granularity in which storage grows.
  virtual uint32_t Get_Segment_Size() const { return SEGMENT_SIZE; }
  // The bytes from the offset to the end of one contiguous piece and their count; null
  // and 0 at or past the end.
  virtual uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) = 0;
  // The segmented store behind the object, or null: streams take their fast paths
  // straight on it.
  virtual SegmentedBuffer* Get_Segmented_Buffer() { return nullptr; }
};

class SegmentedByteBufferClass : public ByteBufferClass {
 public:
  uint32_t Read(uint32_t offset, void* destination, uint32_t n) override {
    return Buffer.Read(offset, destination, n);
  }
  uint32_t Write(uint32_t offset, const void* source, uint32_t n) override {
    return Buffer.Write(offset, source, n);
  }
  uint32_t Erase(uint32_t offset, uint32_t n) override { return Buffer.Erase(offset, n); }
  uint32_t Get_Size() const override { return Buffer.Get_Size(); }
  uint32_t Resize(uint32_t n) override { return Buffer.Resize(n); }
  uint32_t Get_Capacity() const override { return Buffer.Get_Capacity(); }
  bool Is_Fixed_Size() const override { return false; }
  uint32_t Get_Segment_Size() const override { return SEGMENT_SIZE; }
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) override {
    return Buffer.Get_Contiguous(offset, length);
  }

  SegmentedBuffer* Get_Segmented_Buffer() override { return &Buffer; }

  // The store itself, for what the interface does not offer (Prepend).
  SegmentedBuffer& Get_Buffer() { return Buffer; }

 private:
  SegmentedBuffer Buffer;
};

// A new, empty buffer (size 0, capacity 4000) holding its first reference; null when
// memory cannot be had.
RefCountPtr<SegmentedByteBufferClass> Create_Segmented_Byte_Buffer();

class ContainerSequenceClass : public RefCountClass {
 public:
  static constexpr uint16_t NO_SEQUENCE = 0xFFFF;

  // The number the next container sent carries; the counter then advances (wrapping).
  uint16_t Get_Next_Send_Sequence();
  // Always true. A number that does not rise above the last one received counts as out
  // of order, unless nothing has been received (last is 0xFFFF); it becomes the last.
  bool Check_Received_Sequence(uint16_t number);
  // Last received minus one (0 becomes 0xFFFF, none); returns the new value.
  uint16_t Step_Back_Received_Sequence();

  uint16_t Get_Last_Received() const { return LastReceived; }
  uint16_t Get_Next_To_Send() const { return NextToSend; }
  uint16_t Get_Out_Of_Order_Count() const { return OutOfOrderCount; }

 private:
  uint16_t LastReceived = NO_SEQUENCE;
  uint16_t NextToSend = 0;
  uint16_t OutOfOrderCount = 0;
};

// The post-increment of a lone 16-bit sequence counter: the old value; the counter
// advances, wrapping from 0xFFFF to 0.
inline uint16_t Next_Sequence(uint16_t& counter) { return counter++; }
