// SegmentedBuffer: the growable byte store behind every message stream.
//
// Bytes live in 4000-byte segments that never move once allocated: appending never
// copies existing data, and every segment hands out its bytes as one contiguous span
// (checksums, digests, the cipher and zlib run over the spans in place). A run-length
// table of segment fills (EncodedCollection: runs of neighbouring segments holding the
// same number of bytes) maps an offset to a segment in one step per run, which is one
// or two runs in the usual case (a row of full segments and a partly filled last one).
//
// Invariants after every operation:
//   1. The content is the concatenation of the segments' data, in order; the size is
//      the sum over the runs.
//   2. The runs are maximal and cover every segment in order, except in a freshly
//      constructed buffer (one empty segment, no runs).
//   3. Every segment but the last has no free space (full, or sealed at its fill).
//   4. Every segment holds at least one byte, except the single segment of a fresh
//      buffer; an operation that empties a segment releases it. Erasing everything
//      leaves no segment; the next write creates one.
//
// Contract:
// - Offsets, sizes and counts are 32-bit. A write at or beyond the end appends at the
//   end. Bytes added without a source (a reservation, Resize) are zero; a no-source
//   write over existing bytes leaves them as they are.
// - Read copies only bytes that exist and returns their count. Read, Erase and
//   Get_Contiguous at or past the end do nothing and give 0 / no pointer.
// - The buffer never grows past 0xFFFFFFFF bytes: a write is cut at that size.
// - A segment that cannot be allocated is a fatal assert "bb" (the library allocator
//   stops the process before that can happen).
// - Get_Layout changes whenever bytes move or segments are released (Erase, Prepend);
//   while it stays the same, an address handed out by Get_Contiguous still holds the
//   bytes of its offset (writes change them in place, appends add behind them).
// - Append_In_Tail is the fast append: bytes that fit in the last segment's free space
//   are copied there and only the last run is touched; Write takes it too.
// - Not copyable.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

class SegmentedBuffer;

constexpr uint32_t SEGMENT_SIZE = 4000;
constexpr uint32_t INVALID_SEGMENT_INDEX = 0xFFFFFFFFu;

// One 4000-byte block and the four pointers that delimit its data:
// block start <= data begin <= data end <= limit <= block start + SEGMENT_SIZE.
class BufferSegment {
 public:
  // A new empty segment; null when the memory cannot be had.
  static std::unique_ptr<BufferSegment> Create();

  BufferSegment(const BufferSegment&) = delete;
  BufferSegment& operator=(const BufferSegment&) = delete;

  // Copies min(n, fill - within) bytes from data begin + within; returns that count.
  uint32_t Read(uint32_t within, void* destination, uint32_t n) const;
  // Stores d = min(n, capacity - within) bytes at data begin + within (zeros beyond the
  // current data when there is no source) and extends the data to cover them; returns d.
  uint32_t Write(uint32_t within, const void* source, uint32_t n);
  // Removes the bytes [a, b) of the data; later bytes close up.
  void Remove_Range(uint32_t a, uint32_t b);
  // Copies n bytes behind the data; the caller has checked the free space.
  void Append(const void* source, uint32_t n) {
    std::memcpy(DataEnd, source, n);
    DataEnd += n;
  }
  // Keeps the first k bytes of the data.
  void Set_Fill(uint32_t k);
  // Drops the first k bytes by moving data begin.
  void Consume_Front(uint32_t k);
  // Nothing more can be written behind the data.
  void Seal() { Limit = DataEnd; }

  uint32_t Get_Fill() const { return uint32_t(DataEnd - DataBegin); }
  uint32_t Get_Capacity() const { return uint32_t(Limit - DataBegin); }
  uint32_t Get_Free_Space() const { return uint32_t(Limit - DataEnd); }
  bool Is_Empty() const { return DataEnd == DataBegin; }
  uint8_t* Get_Data() { return DataBegin; }
  const uint8_t* Get_Data() const { return DataBegin; }

 private:
  BufferSegment() = default;

  std::unique_ptr<uint8_t[]> Block;
  uint8_t* DataBegin = nullptr;
  uint8_t* DataEnd = nullptr;
  uint8_t* Limit = nullptr;
};

// Segments first .. last (inclusive) each hold exactly Fill bytes.
struct SegmentRun {
  uint32_t First;
  uint32_t Last;
  uint32_t Fill;
  bool operator==(const SegmentRun&) const = default;
};

struct SegmentPosition {
  uint32_t Index = INVALID_SEGMENT_INDEX;
  uint32_t Within = 0;
  const SegmentedBuffer* Buffer = nullptr;

  // The index names an existing segment.
  bool Is_Valid() const;
};

class SegmentedBuffer {
 public:
  SegmentedBuffer();
  ~SegmentedBuffer();
  SegmentedBuffer(const SegmentedBuffer&) = delete;
  SegmentedBuffer& operator=(const SegmentedBuffer&) = delete;

  // The segment and offset of a byte offset; the offset that ends a run resolves to the
  // next segment at 0, so the size resolves to index = segment count (not valid).
  SegmentPosition Find_Position(uint32_t offset) const;
  // {count - 1, fill of the last segment}; {0, 0} when there is no segment.
  SegmentPosition End_Position() const;

  uint32_t Read(uint32_t offset, void* destination, uint32_t n) const;
  // Overwrites, then appends; returns the bytes stored (n unless cut at the size limit).
  uint32_t Write(uint32_t offset, const void* source, uint32_t n);
  // Removes [offset, offset + n) (cut at the end); returns the count removed.
  uint32_t Erase(uint32_t offset, uint32_t n);
  uint32_t Erase_Front(uint32_t n) { return Erase(0, n); }
  // Puts n bytes in front of the content; returns the new size. n = 0 changes nothing.
  uint32_t Prepend(const void* source, uint32_t n);
  // Grows the content to n bytes (the new ones zero); a smaller n changes nothing.
  // Returns the size.
  uint32_t Resize(uint32_t n);

  uint32_t Get_Size() const { return Size; }
  // Size plus the free space of the last segment; 0 without segments.
  uint32_t Get_Capacity() const;
  // The bytes from the offset to the end of its segment's data, and their count; null
  // and 0 when the offset does not lie in a segment.
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length);
  const uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) const;
  uint64_t Get_Layout() const { return Layout; }

  // Appends n bytes when they fit in the free space of the last segment; false, and
  // nothing done, when they do not, for n = 0 and without a source.
  bool Append_In_Tail(const void* source, uint32_t n) {
    if (Tail == nullptr || source == nullptr || n == 0 || n > Tail->Get_Free_Space() ||
        n > 0xFFFFFFFFu - Size)
      return false;
    Tail->Append(source, n);
    Size += n;
    Grow_Tail_Run();
    return true;
  }

  // Inspection.
  uint32_t Get_Segment_Count() const { return uint32_t(Segments.size()); }
  const BufferSegment& Get_Segment(uint32_t index) const { return *Segments[index]; }
  const std::vector<SegmentRun>& Get_Runs() const { return EncodedCollection; }
  // Invariants 1 to 4 above hold, and the kept size and last segment agree with them.
  bool Check_Invariants() const;

 private:
  using SegmentSequence = std::deque<std::unique_ptr<BufferSegment>>;

  // Rebuilds the run table from segment `first` on, keeping the runs before it.
  void Re_Encode(uint32_t first);
  void Re_Encode_All();
  // Brings the last run up to the last segment's new fill.
  void Grow_Tail_Run();
  // Appends a new segment; false (after the "bb" assert) when none can be made.
  bool Append_Segment();

  SegmentSequence Segments;
  std::vector<SegmentRun> EncodedCollection;
  // Kept with the run table: its sum, and the last segment (null without segments).
  uint32_t Size = 0;
  BufferSegment* Tail = nullptr;
  uint64_t Layout = 0;
};
