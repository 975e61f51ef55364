// Small helpers for the savers and loaders of this folder.
#pragma once

#include <cstdint>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SaveLoad.h"

namespace kwsignal_detail {

// Opens a micro chunk, runs write(), closes it; true when all three went through.
template <class F>
bool Write_Micro_Chunk(ChunkFile::ChunkFileWriterClass& writer, const char* name, uint8_t id,
                       F&& write) {
  bool ok = writer.Open_Micro_Chunk(name, id);
  ok = write() && ok;
  return writer.Close_Micro_Chunk() && ok;
}

// Reads the pointer of the open micro chunk and registers (old key -> object), the
// object's own key in a saved file.
template <class T>
bool Register_Loaded_Pointer(ChunkFile::ChunkFileReaderClass& reader, T* object) {
  uint32_t old_key = 0;
  if (!reader.Read_Pointer(old_key)) return false;
  SaveLoadClass::Register_Pointer(old_key, object);
  return true;
}

// Reads the micro chunks of an open chunk whose micro chunk 0 holds the object's own
// key; the others are skipped.
template <class T>
bool Load_This_Pointer_Chunk(ChunkFile::ChunkFileReaderClass& reader, T* object) {
  bool ok = true;
  while (reader.Open_Micro_Chunk()) {
    if (reader.Get_Current_Micro_Chunk_ID() == 0) ok = Register_Loaded_Pointer(reader, object) && ok;
    ok = reader.Close_Micro_Chunk() && ok;
  }
  return ok;
}

// Closes chunks until the reader is back at `depth`: a load that fails inside nested
// chunks leaves the reader where its caller found it. Stops when a close no longer
// lowers the depth (an invalid reader).
inline void Close_To_Depth(ChunkFile::ChunkFileReaderClass& reader, int32_t depth) {
  while (reader.Get_Depth() > depth) {
    const int32_t before = reader.Get_Depth();
    reader.Close_Chunk();
    if (reader.Get_Depth() >= before) return;
  }
}

}  // namespace kwsignal_detail
