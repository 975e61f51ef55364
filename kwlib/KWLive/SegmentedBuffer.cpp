/*
 * Stores a growing byte sequence in fixed-size blocks and turns a byte offset into a segment index
 * and an inner offset through a table of fills. Read and Erase resolve the offset first; Write
 * does so when the bytes cannot simply go behind the last segment. The walk then runs along
 * Segments, with each BufferSegment clamping copies to its own data or capacity.
 * EncodedCollection, Size and Tail are derived from Segments and must be refreshed before a change
 * returns: by Grow_Tail_Run after a tail append, otherwise by Re_Encode from the first touched
 * segment, or from 0 once segments were removed or inserted.
 */
#include "KWLive/SegmentedBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "KWCore/Assert.h"

// ---------------------------------------------------------------------------------
// BufferSegment

std::unique_ptr<BufferSegment> BufferSegment::Create() {
  // The constructor is private, so make_unique cannot reach it; nothrow new turns a failed
  // allocation into a null result instead of an exception.
  std::unique_ptr<BufferSegment> segment(new (std::nothrow) BufferSegment());
  if (segment == nullptr) return nullptr;
  // The block starts uninitialised, which is why Write has to zero reserved bytes itself. If this
  // allocation fails, the unique_ptr frees the segment object on return.
  segment->Block.reset(new (std::nothrow) uint8_t[SEGMENT_SIZE]);
  if (segment->Block == nullptr) return nullptr;
  segment->DataBegin = segment->DataEnd = segment->Block.get();
  segment->Limit = segment->Block.get() + SEGMENT_SIZE;
  return segment;
}

uint32_t BufferSegment::Read(uint32_t within, void* destination, uint32_t n) const {
  const uint32_t fill = Get_Fill();
  // Returning here also keeps fill - within from wrapping around below.
  if (within >= fill) return 0;
  const uint32_t count = std::min(n, fill - within);
  std::memcpy(destination, DataBegin + within, count);
  return count;
}

uint32_t BufferSegment::Write(uint32_t within, const void* source, uint32_t n) {
  // Capacity counts from DataBegin, so room given up by Consume_Front is not used again, and a
  // sealed segment accepts overwrites up to its fill. Callers keep within at or below the fill; a
  // larger value with a source would leave unset bytes inside the data.
  const uint32_t capacity = Get_Capacity();
  if (within >= capacity) return 0;
  const uint32_t count = std::min(n, capacity - within);
  uint8_t* at = DataBegin + within;
  if (source != nullptr) {
    std::memcpy(at, source, count);
  } else if (at + count > DataEnd) {
    // A reservation: bytes that become data here for the first time are zero.
    uint8_t* fresh = std::max(at, DataEnd);
    // With fill 10, within 5 and n 10 the range ends at 15: bytes 10 to 14 are cleared, bytes 5 to
    // 9 keep their values.
    std::memset(fresh, 0, size_t(at + count - fresh));
  }
  // An overwrite that stops short of the current end must not shrink the data, hence the maximum.
  DataEnd = std::max(DataEnd, at + count);
  return count;
}

void BufferSegment::Remove_Range(uint32_t a, uint32_t b) {
  // Source and target may overlap, so this must be memmove. Removing 100 to 150 from 300 bytes
  // moves 150 bytes down and leaves a fill of 250. Requires a <= b <= fill.
  std::memmove(DataBegin + a, DataBegin + b, size_t(DataEnd - (DataBegin + b)));
  DataEnd -= b - a;
}

// Limit stays put, so the cut bytes turn into free space until Erase seals the segment.
void BufferSegment::Set_Fill(uint32_t k) { DataEnd = DataBegin + k; }

// No bytes move: capacity shrinks together with the fill, and the free space stays the same. k
// must not exceed the fill.
void BufferSegment::Consume_Front(uint32_t k) { DataBegin += k; }

// ---------------------------------------------------------------------------------
// SegmentPosition

bool SegmentPosition::Is_Valid() const {
  return Index != INVALID_SEGMENT_INDEX && Buffer != nullptr &&
         Index < Buffer->Get_Segment_Count();
}

// ---------------------------------------------------------------------------------
// SegmentedBuffer

SegmentedBuffer::SegmentedBuffer() { Append_Segment(); }

SegmentedBuffer::~SegmentedBuffer() = default;

// Sets Tail but leaves Size and the runs alone, as the new segment is still empty; Write
// re-encodes once it holds bytes.
bool SegmentedBuffer::Append_Segment() {
  std::unique_ptr<BufferSegment> segment = BufferSegment::Create();
  KW_ASSERT_EX(segment != nullptr, "bb", NETWORK_FACILITY, nullptr, true);
  if (segment == nullptr) return false;
  Segments.push_back(std::move(segment));
  Tail = Segments.back().get();
  return true;
}

SegmentPosition SegmentedBuffer::Find_Position(uint32_t offset) const {
  // Answered without the runs, because a fresh buffer has none and its empty segment must still be
  // found. When there are no segments the result fails Is_Valid.
  if (offset == 0) return {0, 0, this};
  uint64_t before = 0;
  uint32_t base = 0;
  for (const SegmentRun& run : EncodedCollection) {
    const uint32_t count = run.Last - run.First + 1;
    const uint64_t end = before + uint64_t(count) * run.Fill;
    // The end is inclusive: an offset that ends a run lands on the next segment at 0.
    if (run.Fill != 0 && offset >= before && offset <= end) {
      const uint64_t into = offset - before;
      // In a run of three segments of 4000 bytes, offset 7999 gives index 7999 / 4000 = 1 and
      // remainder 3999.
      return {base + uint32_t(into / run.Fill), uint32_t(into % run.Fill), this};
    }
    before = end;
    base += count;
  }
  return {INVALID_SEGMENT_INDEX, 0, this};
}

SegmentPosition SegmentedBuffer::End_Position() const {
  if (Segments.empty()) return {0, 0, this};
  return {uint32_t(Segments.size() - 1), Segments.back()->Get_Fill(), this};
}

uint32_t SegmentedBuffer::Read(uint32_t offset, void* destination, uint32_t n) const {
  if (n == 0) return 0;
  const SegmentPosition position = Find_Position(offset);
  if (!position.Is_Valid()) return 0;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint32_t copied = 0;
  uint32_t within = position.Within;
  for (size_t i = position.Index; i < Segments.size() && copied < n; ++i) {
    copied += Segments[i]->Read(within, out + copied, n - copied);
    within = 0;
  }
  return copied;
}

uint32_t SegmentedBuffer::Write(uint32_t offset, const void* source, uint32_t n) {
  if (n == 0) return 0;
  if (offset >= Size && Append_In_Tail(source, n)) return n;
  SegmentPosition position = Find_Position(offset);
  // An offset at or past the end names no segment; starting behind the last segment's data means
  // no gap can arise.
  if (!position.Is_Valid()) position = End_Position();
  // The content never grows past what a 32-bit size can count.
  const uint64_t start = std::min(offset, Get_Size());
  n = uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFull - start));

  const uint8_t* from = static_cast<const uint8_t*>(source);
  uint32_t written = 0;
  uint32_t within = position.Within;
  for (size_t index = position.Index; written < n; ++index) {
    // A full or sealed last segment stores 0 bytes, so the loop steps past it and gets a new one
    // here. An empty sequence starts at index 0 and takes the same path.
    if (index == Segments.size() && !Append_Segment()) break;
    written += Segments[index]->Write(within, from != nullptr ? from + written : nullptr,
                                      n - written);
    within = 0;
  }
  // Segments before position.Index kept their fills, so their runs can stay.
  Re_Encode(position.Index);
  return written;
}

uint32_t SegmentedBuffer::Erase(uint32_t offset, uint32_t n) {
  const SegmentPosition start = Find_Position(offset);
  if (!start.Is_Valid()) return 0;
  // The 64-bit sum keeps offset + n from wrapping before it is cut to the size.
  const uint64_t end_offset = std::min<uint64_t>(uint64_t(offset) + n, Get_Size());
  SegmentPosition end = Find_Position(uint32_t(end_offset));
  if (!end.Is_Valid()) end = End_Position();

  const size_t si = start.Index, so = start.Within;
  const size_t ei = end.Index, eo = end.Within;
  SegmentSequence kept;
  uint32_t removed = 0;
  for (size_t i = 0; i < Segments.size(); ++i) {
    std::unique_ptr<BufferSegment>& segment = Segments[i];
    const uint32_t fill = segment->Get_Fill();
    bool keep = true;
    if (i < si || i > ei) {
      // untouched
    } else if (i == si && i == ei) {
      // A segment emptied whole is dropped, since a run may not have a fill of 0.
      if (so == 0 && eo == fill) {
        keep = false;
        removed += fill;
      } else {
        segment->Remove_Range(uint32_t(so), uint32_t(eo));
        removed += uint32_t(eo - so);
        // Free room in a segment that is not the last would let a later overwrite spill into it
        // and lengthen the content in the middle.
        if (i + 1 != Segments.size()) segment->Seal();
      }
    } else if (i == si) {
      // Erase(100, 3900) on fills 4000 and 100 ends at segment 1, byte 0: segment 0 is cut to 100
      // and sealed, segment 1 loses nothing.
      if (so > 0) {
        removed += fill - uint32_t(so);
        segment->Set_Fill(uint32_t(so));
        segment->Seal();
      } else {
        keep = false;
        removed += fill;
      }
    } else if (i < ei) {
      keep = false;
      removed += fill;
    } else {  // i == ei > si: drop the front without copying
      segment->Consume_Front(uint32_t(eo));
      removed += uint32_t(eo);
      keep = !segment->Is_Empty();
    }
    if (keep) kept.push_back(std::move(segment));
  }
  // The segments not kept are released with the old sequence.
  Segments.swap(kept);
  ++Layout;
  // Size, Tail and the runs describe the old sequence until this rebuild; without it Tail could be
  // left pointing at a released segment.
  Re_Encode_All();
  return removed;
}

uint32_t SegmentedBuffer::Prepend(const void* source, uint32_t n) {
  const uint32_t size = Get_Size();
  n = std::min(n, 0xFFFFFFFFu - size);
  if (n == 0) return size;
  SegmentedBuffer front;
  // Building the new bytes in a separate buffer lets the old segments change owner without copying
  // their content.
  front.Write(0, source, n);
  // The old segments follow, so the new last one must take no more bytes.
  front.Segments.back()->Seal();
  for (std::unique_ptr<BufferSegment>& segment : Segments) {
    // A fresh buffer's empty segment would break invariant 4 behind the new bytes.
    if (!segment->Is_Empty()) front.Segments.push_back(std::move(segment));
  }
  Segments.swap(front.Segments);
  ++Layout;
  Re_Encode_All();
  return Get_Size();
}

uint32_t SegmentedBuffer::Resize(uint32_t n) {
  const uint32_t size = Get_Size();
  if (n <= size) return size;
  Write(size, nullptr, n - size);
  return Get_Size();
}

uint32_t SegmentedBuffer::Get_Capacity() const {
  if (Segments.empty()) return 0;
  return Get_Size() + Segments.back()->Get_Free_Space();
}

const uint8_t* SegmentedBuffer::Get_Contiguous(uint32_t offset, uint32_t& length) const {
  length = 0;
  const SegmentPosition position = Find_Position(offset);
  if (!position.Is_Valid()) return nullptr;
  const BufferSegment& segment = *Segments[position.Index];
  if (position.Within > segment.Get_Fill()) return nullptr;
  length = segment.Get_Fill() - position.Within;
  return segment.Get_Data() + position.Within;
}

uint8_t* SegmentedBuffer::Get_Contiguous(uint32_t offset, uint32_t& length) {
  // as_const selects the const overload; without it the call would resolve to this method and
  // recurse.
  return const_cast<uint8_t*>(std::as_const(*this).Get_Contiguous(offset, length));
}

void SegmentedBuffer::Re_Encode(uint32_t first) {
  // Keep the runs wholly before `first`; cut the one that holds it.
  size_t keep = 0;
  while (keep < EncodedCollection.size() && EncodedCollection[keep].First < first) {
    SegmentRun& run = EncodedCollection[keep++];
    // With first = 1, the run 0 to 2 is cut to 0 to 0; the loop below extends it again where the
    // fills still match.
    if (run.Last >= first) {
      run.Last = first - 1;
      break;
    }
  }
  KW_ASSERT_EX(keep <= EncodedCollection.size(), "resizeTo<=EncodedCollection.size()",
               NETWORK_FACILITY, nullptr, true);
  EncodedCollection.resize(keep);

  for (size_t i = first; i < Segments.size(); ++i) {
    const uint32_t fill = Segments[i]->Get_Fill();
    if (!EncodedCollection.empty() && EncodedCollection.back().Fill == fill &&
        EncodedCollection.back().Last + 1 == i) {
      EncodedCollection.back().Last = uint32_t(i);
    } else {
      EncodedCollection.push_back({uint32_t(i), uint32_t(i), fill});
    }
  }
  uint64_t size = 0;
  for (const SegmentRun& run : EncodedCollection)
    size += uint64_t(run.Last - run.First + 1) * run.Fill;
  Size = uint32_t(size);
  Tail = Segments.empty() ? nullptr : Segments.back().get();
}

void SegmentedBuffer::Grow_Tail_Run() {
  const uint32_t fill = Tail->Get_Fill();
  // No runs: a fresh buffer's only segment takes its first bytes.
  if (EncodedCollection.empty()) {
    EncodedCollection.push_back({0, 0, fill});
    return;
  }
  SegmentRun& last = EncodedCollection.back();
  const uint32_t index = last.Last;
  if (last.First < index) {
    // The last segment leaves a run of equal fills for a run of its own.
    last.Last = index - 1;
    // Run {0, 1, 100} whose last segment grows by 5 becomes {0, 0, 100} and {1, 1, 105}.
    EncodedCollection.push_back({index, index, fill});
    return;
  }
  last.Fill = fill;
  // Runs stay maximal: a last segment that now matches the run before joins it.
  const size_t count = EncodedCollection.size();
  // Runs {0, 0, 4000} and {1, 1, 3990} become {0, 1, 4000} after 10 more bytes.
  if (count >= 2 && EncodedCollection[count - 2].Fill == fill) {
    EncodedCollection[count - 2].Last = index;
    EncodedCollection.pop_back();
  }
}

void SegmentedBuffer::Re_Encode_All() {
  EncodedCollection.clear();
  Re_Encode(0);
}

bool SegmentedBuffer::Check_Invariants() const {
  // The kept size and last segment follow the runs and the sequence.
  if (Tail != (Segments.empty() ? nullptr : Segments.back().get())) return false;
  uint64_t size = 0;
  for (const SegmentRun& run : EncodedCollection)
    size += uint64_t(run.Last - run.First + 1) * run.Fill;
  if (size != Size) return false;
  // A fresh buffer: one empty segment and no runs.
  if (EncodedCollection.empty())
    return Segments.empty() || (Segments.size() == 1 && Segments[0]->Is_Empty());
  // The segment index at which the coming run must start, so a gap or overlap between runs fails
  // the check.
  uint32_t next = 0;
  for (size_t r = 0; r < EncodedCollection.size(); ++r) {
    const SegmentRun& run = EncodedCollection[r];
    if (run.First != next || run.Last < run.First || run.Fill == 0) return false;
    if (r > 0 && EncodedCollection[r - 1].Fill == run.Fill) return false;
    for (uint32_t i = run.First; i <= run.Last; ++i) {
      if (i >= Segments.size() || Segments[i]->Get_Fill() != run.Fill) return false;
      if (i + 1 < Segments.size() && Segments[i]->Get_Free_Space() != 0) return false;
      if (Segments[i]->Get_Capacity() > SEGMENT_SIZE) return false;
    }
    next = run.Last + 1;
  }
  // Fails when segments remain behind the last run.
  return next == Segments.size();
}
