// Chunk-file helpers built on the typed values: copying a whole file from a reader to a
// writer (binary to XML and back, typed to untyped), copying a micro chunk as Raw, and
// the micro-chunk and container savers the library shares.
//
// Copy_Chunk_File walks every chunk the reader opens and opens the same id in the
// writer. Leaves of untyped files are copied as their bytes (one Raw value). Leaves of
// typed files are copied value by value: the copier reads each tag itself (so the
// reader's tag checks are suspended for the rest of its life) and copies the value
// with the matching typed read and write, micro chunks included; Box3 values keep
// their six stored floats. Refused (false at once): an untyped reader with a typed
// writer. False: a tag of no type (the copy stops there: the bytes after it cannot be
// told apart), a value the reader cannot read or the writer refuses, a failed chunk.
//
// Thread safety: one thread at a time per reader and writer.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"

namespace ChunkFile {

using UInt32PairVector = std::vector<std::pair<uint32_t, uint32_t>>;

inline constexpr uint8_t PAIR_FIRST_MICRO_CHUNK_ID = 1;
inline constexpr uint8_t PAIR_SECOND_MICRO_CHUNK_ID = 2;

bool Copy_Chunk_File(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader);
// The whole data of the reader's open micro chunk read with Read_Raw (its size; nothing
// for size 0) and written with Write_Raw.
bool Copy_Micro_Chunk_As_Raw(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader);
// A micro chunk holding two Int64 values.
bool Write_Int64_Pair_Micro_Chunk(ChunkFileWriterClass& writer, uint8_t micro_id, int64_t first,
                                  int64_t second);
// Chunk 0 holding one chunk 1 per pair, each with micro chunks 1 (first) and 2 (second).
bool Save_UInt32_Pair_Vector(const UInt32PairVector& pairs, ChunkFileWriterClass& writer);
// Empties the vector, then reads every chunk 0 at the reader's current level. False when
// an entry is not chunk 1 (it is closed and the load stops).
bool Load_UInt32_Pair_Vector(UInt32PairVector& pairs, ChunkFileReaderClass& reader);

}  // namespace ChunkFile
