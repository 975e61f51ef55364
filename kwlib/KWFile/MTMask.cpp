#include "KWFile/MTMask.h"

#include "KWFile/FileClass.h"

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

namespace {

bool Save_Dimension(ChunkFileWriterClass& writer, const char* name, uint8_t id, int32_t value) {
  bool ok = writer.Open_Micro_Chunk(name, id);
  ok = writer.Write_Int32(value) && ok;
  return writer.Close_Micro_Chunk() && ok;
}

// What Load takes: width x height from 0 to MAX_MTMASK_BITS.
bool Loadable_Dimensions(int32_t width, int32_t height) {
  const int64_t bits = int64_t(width) * int64_t(height);
  return bits >= 0 && bits <= MAX_MTMASK_BITS;
}

}  // namespace

bool MTMaskClass::Save(ChunkFileWriterClass& writer) const {
  // A mask Load would refuse is not written at all.
  if (!Loadable_Dimensions(Width, Height)) return false;
  // Every step counts: a chunk that did not open or a raw write that failed is a
  // failed save.
  bool ok = writer.Open_Chunk(MTMASK_CHUNK_DIMENSIONS);
  ok = Save_Dimension(writer, "MTMASK_VAR_WIDTH", MTMASK_MICRO_WIDTH, Width) && ok;
  ok = Save_Dimension(writer, "MTMASK_VAR_HEIGHT", MTMASK_MICRO_HEIGHT, Height) && ok;
  ok = writer.Close_Chunk() && ok;
  ok = writer.Open_Chunk(MTMASK_CHUNK_BITS) && ok;
  ok = writer.Write_Raw(Bits.Get_Data(), Bits.Get_Byte_Count()) && ok;
  return writer.Close_Chunk() && ok;
}

bool MTMaskClass::Load(ChunkFileReaderClass& reader) {
  bool ok = true;
  bool have_dimensions = false;
  while (reader.Open_Chunk()) {
    switch (reader.Get_Current_Chunk_ID()) {
      case MTMASK_CHUNK_DIMENSIONS: {
        // A saved mask has one; every further one would resize and clear the array
        // again, so it fails the load and is skipped.
        if (have_dimensions) {
          ok = false;
          break;
        }
        have_dimensions = true;
        while (reader.Open_Micro_Chunk()) {
          // Read as written (a signed typed value), so typed and XML files load too.
          const uint8_t id = reader.Get_Current_Micro_Chunk_ID();
          if (id == MTMASK_MICRO_WIDTH) ok = reader.Read_Int32(Width) && ok;
          if (id == MTMASK_MICRO_HEIGHT) ok = reader.Read_Int32(Height) && ok;
          ok = reader.Close_Micro_Chunk() && ok;
        }
        const int64_t bits = int64_t(Width) * int64_t(Height);
        if (bits < 0 || bits > MAX_MTMASK_BITS)
          ok = false;
        else
          Bits.Resize(int32_t(bits), false);
        break;
      }
      case MTMASK_CHUNK_BITS:
        ok = reader.Read_Raw(Bits.Get_Data(), Bits.Get_Byte_Count()) && ok;
        break;
      default:
        break;
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

bool MTMaskClass::Save_To_File(const char* file_name) const {
  // Refused before the file is opened (and emptied).
  if (!Loadable_Dimensions(Width, Height)) return false;
  FileClass file(file_name);
  if (!file.Open(FileClass::MODE_WRITE, false, FileClass::ANY_ARCHIVE)) return false;
  bool ok;
  {
    ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_ENCODING_ZLIB | ChunkFile::CHUNK_FLAG_NATIVE, 6,
                                false);
    ok = Save(writer);
    ok = writer.Finish() && ok;
  }
  return file.Close() && ok;
}

bool MTMaskClass::Load_From_File(const char* file_name) {
  FileClass file(file_name);
  if (!file.Open(FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return false;
  bool ok;
  {
    ChunkFileReaderClass reader(&file);
    ok = reader.Is_Valid() && Load(reader);
    reader.Close_Streams();
  }
  file.Close();
  return ok;
}
