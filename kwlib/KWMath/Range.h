// RangeClass: an integer range {Left, Right}; (-1, -1) is the empty range. Its chunk
// form is chunk "RANGE_ATOMIC_DATA_CHUNK" (id 0) holding micro chunks
// "RANGE_LEFT_MICRO_CHUNK" (id 0) and "RANGE_RIGHT_MICRO_CHUNK" (id 1), each an Int32.
//
// Load reads every chunk at the reader's current level: id 0 is the data chunk (other
// micro chunk ids skipped), other chunks are skipped. A missing micro chunk leaves its
// value as it was. Both return true when every step succeeded.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

namespace ChunkFile {
class ChunkFileWriterClass;
class ChunkFileReaderClass;
}  // namespace ChunkFile

class RangeClass {
 public:
  RangeClass() = default;
  RangeClass(int32_t left, int32_t right) : Left(left), Right(right) {}

  bool operator==(const RangeClass& other) const { return Left == other.Left && Right == other.Right; }
  bool operator!=(const RangeClass& other) const { return !(*this == other); }
  void Reset() { Left = -1; Right = -1; }

  bool Save(ChunkFile::ChunkFileWriterClass& writer) const;
  bool Load(ChunkFile::ChunkFileReaderClass& reader);

  int32_t Left = -1;
  int32_t Right = -1;
};

static_assert(sizeof(RangeClass) == 8);
