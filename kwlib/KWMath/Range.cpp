/*
 * Writes a range's two integers as micro chunks inside one data chunk and reads them back by id,
 * so their order in the file does not matter to the reader. Both directions carry on after a
 * failed step and return the combined result.
 */
#include "KWMath/Range.h"

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"

namespace {

constexpr uint32_t RANGE_ATOMIC_DATA_CHUNK = 0;
constexpr uint8_t RANGE_LEFT_MICRO_CHUNK = 0;
constexpr uint8_t RANGE_RIGHT_MICRO_CHUNK = 1;

}  // namespace

bool RangeClass::Save(ChunkFile::ChunkFileWriterClass& writer) const {
  bool ok = writer.Open_Chunk("RANGE_ATOMIC_DATA_CHUNK", RANGE_ATOMIC_DATA_CHUNK);
  if (ok) {
    // The call stands left of "&& ok" so that it still runs after an earlier failure, which keeps
    // each open paired with its close. Written the other way round, the first failure would skip
    // the later closes.
    ok = writer.Open_Micro_Chunk("RANGE_LEFT_MICRO_CHUNK", RANGE_LEFT_MICRO_CHUNK) && ok;
    ok = writer.Write_Int32(Left) && ok;
    ok = writer.Close_Micro_Chunk() && ok;
    ok = writer.Open_Micro_Chunk("RANGE_RIGHT_MICRO_CHUNK", RANGE_RIGHT_MICRO_CHUNK) && ok;
    ok = writer.Write_Int32(Right) && ok;
    ok = writer.Close_Micro_Chunk() && ok;
  }
  ok = writer.Close_Chunk() && ok;
  return ok;
}

bool RangeClass::Load(ChunkFile::ChunkFileReaderClass& reader) {
  bool ok = true;
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == RANGE_ATOMIC_DATA_CHUNK) {
      while (reader.Open_Micro_Chunk()) {
        switch (reader.Get_Current_Micro_Chunk_ID()) {
          case RANGE_LEFT_MICRO_CHUNK:
            ok = reader.Read_Int32(Left) && ok;
            break;
          case RANGE_RIGHT_MICRO_CHUNK:
            ok = reader.Read_Int32(Right) && ok;
            break;
          default:
            break;
        }
        ok = reader.Close_Micro_Chunk() && ok;
      }
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}
