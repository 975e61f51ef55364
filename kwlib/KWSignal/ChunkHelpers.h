// Small helpers for the savers and loaders of this folder.
#pragma once

#include <cstdint>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"

namespace kwsignal_detail {

// Opens a micro chunk, runs write(), closes it; true when all three went through.
template <class F>
bool Write_Micro_Chunk(ChunkFile::ChunkFileWriterClass& writer, const char* name, uint8_t id,
                       F&& write) {
  bool ok = writer.Open_Micro_Chunk(name, id);
  ok = write() && ok;
  return writer.Close_Micro_Chunk() && ok;
}

}  // namespace kwsignal_detail
