// MTMaskClass: a width x height mask of bits kept in a BitVectorClass, saved in and
// loaded from chunk files.
//
// Chunks: MTMASK_CHUNK_DIMENSIONS holds micro chunk 0 "MTMASK_VAR_WIDTH" and micro chunk
// 1 "MTMASK_VAR_HEIGHT" (typed 32-bit integers); MTMASK_CHUNK_BITS holds one raw value,
// the bit array's bytes. How a cell maps to a bit is the owner's.
//
// Load reads the chunks at the reader's current level. The dimension chunk sets the
// dimensions it holds (a missing one keeps its value) and resizes the bit array to
// width x height bits (old bytes kept, new ones clear); a product below 0 or above
// MAX_MTMASK_BITS fails the load and leaves the array as it was. A second dimension chunk
// fails the load and is skipped (dimensions and array stay). The raw chunk fills as
// many bytes as the array holds at that moment (none after construction). Other chunks
// are skipped. Every step's failure makes the result false; nothing read is true.
//
// Save and Save_To_File refuse (false, nothing written, the file left as it was) a mask
// whose width x height Load would refuse. Save_To_File writes a zlib-compressed chunk
// file in native byte order (level 6);
// Load_From_File reads any chunk file. Both give false when the file does not open,
// and Load_From_File also for a file that is no chunk file.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstdint>

#include "KWCore/BitVector.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "platform/Types.h"

inline constexpr uint32_t MTMASK_CHUNK_DIMENSIONS = 0x069C5BC2;
inline constexpr uint32_t MTMASK_CHUNK_BITS = 0x069C5BC3;
inline constexpr uint8_t MTMASK_MICRO_WIDTH = 0;
inline constexpr uint8_t MTMASK_MICRO_HEIGHT = 1;
// The largest mask a file may ask for: 16384 x 16384 bits (32 MB).
inline constexpr int64_t MAX_MTMASK_BITS = int64_t(1) << 28;

class MTMaskClass {
 public:
  bool Save(ChunkFile::ChunkFileWriterClass& writer) const;
  bool Load(ChunkFile::ChunkFileReaderClass& reader);
  bool Save_To_File(const char* file_name) const;
  bool Load_From_File(const char* file_name);

  int32_t Width = 0;
  int32_t Height = 0;
  BitVectorClass Bits;
};
