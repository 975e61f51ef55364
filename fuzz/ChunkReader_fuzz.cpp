// Arbitrary bytes read as a chunk file from memory: every chunk and every micro chunk
// is opened, each leaf and micro chunk gets typed reads chosen from its id, and
// Close_Chunk skips whatever was left. A second pass opens every chunk and closes it at
// once, so that the skipping paths see whole sub-trees. Checks: the reader's counters
// stay inside the current chunk and micro chunk, the depth stays below the limit,
// outputs (exact-size heap buffers) never overrun, and only non-fatal asserts are
// reported.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"

namespace {

using ChunkFile::ChunkFileReaderClass;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Corrupt-file reports are expected; a fatal assert is a bug.
void Quiet_Assert_Handler(const char*, const char*, int32_t, uint32_t, uint32_t, const char*,
                          bool fatal) {
  if (fatal) std::abort();
}

void Check_State(const ChunkFileReaderClass& reader) {
  Check(reader.Get_Depth() >= 0 && reader.Get_Depth() < ChunkFile::MAX_CHUNK_DEPTH);
  Check(reader.Get_Chunk_Bytes_Left() <= reader.Get_Current_Chunk_Size());
  if (reader.Is_Micro_Chunk_Open()) {
    Check(reader.Get_Micro_Chunk_Bytes_Left() <= reader.Get_Current_Micro_Chunk_Size());
    Check(reader.Get_Micro_Chunk_Bytes_Left() <= reader.Get_Chunk_Bytes_Left());
  }
}

// One typed read picked by `choice`; sizes come from the reader so that exact-size
// buffers catch any overrun.
void Read_Value(ChunkFileReaderClass& reader, uint32_t choice) {
  switch (choice % 9) {
    case 0: {
      int32_t value;
      reader.Read_Int32(value);
      break;
    }
    case 1: {
      uint32_t value;
      reader.Read_UInt32(value);
      break;
    }
    case 2: {
      int64_t value;
      reader.Read_Int64(value);
      break;
    }
    case 3: {
      bool value;
      reader.Read_Bool(value);
      break;
    }
    case 4: {
      KWTimeType value;
      reader.Read_Time(value);
      break;
    }
    case 5: {
      uint32_t key;
      reader.Read_Pointer(key);
      break;
    }
    case 6: {
      KW_string text;
      reader.Read_String(text);
      break;
    }
    case 7: {
      const uint32_t size = 1 + choice % 11;
      auto buffer = std::make_unique<char[]>(size);
      if (reader.Read_String(buffer.get(), size)) Check(std::strlen(buffer.get()) < size);
      break;
    }
    default: {
      // A chunk size comes from the input: bound the buffer, not the read.
      const uint32_t n = reader.Is_Micro_Chunk_Open()
                             ? reader.Get_Micro_Chunk_Bytes_Left()
                             : std::min<uint32_t>(reader.Get_Chunk_Bytes_Left() / 2, 4096);
      auto buffer = std::make_unique<uint8_t[]>(n + 1);
      uint32_t count = 0;
      reader.Read_Raw(buffer.get(), n, &count);
      Check(count <= n);
      break;
    }
  }
  Check_State(reader);
}

void Read_Leaf(ChunkFileReaderClass& reader) {
  const uint32_t id = reader.Get_Current_Chunk_ID();
  int micro = 0;
  while (reader.Open_Micro_Chunk()) {
    Check_State(reader);
    const uint32_t micro_id = reader.Get_Current_Micro_Chunk_ID();
    for (uint32_t i = 0; i < 1 + micro_id % 3; ++i) Read_Value(reader, micro_id + i + id);
    reader.Close_Micro_Chunk();  // false when the file ends inside the micro chunk
    Check(!reader.Is_Micro_Chunk_Open());
    ++micro;
  }
  // Whatever is left, as plain values.
  for (uint32_t i = 0; i < 4 && reader.Get_Chunk_Bytes_Left() > 0; ++i)
    Read_Value(reader, id + uint32_t(micro) + i);
}

void Walk_Level(ChunkFileReaderClass& reader) {
  while (reader.Open_Chunk()) {
    Check_State(reader);
    if (reader.Is_Current_Chunk_Container()) {
      Walk_Level(reader);
    } else {
      Read_Leaf(reader);
    }
    const int32_t depth = reader.Get_Depth();
    reader.Close_Chunk();
    Check(reader.Get_Depth() == depth - 1);
    Check_State(reader);
  }
}

void Walk(const uint8_t* data, size_t size, bool skip_only) {
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));  // reads never write
  ChunkFileReaderClass reader(&file);
  if (skip_only) {
    while (reader.Open_Chunk()) reader.Close_Chunk();
  } else {
    Walk_Level(reader);
  }
  Check(reader.Get_Depth() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Set_Assert_Handler_Hook(&Quiet_Assert_Handler);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  Walk(data, size, false);
  Walk(data, size, true);
  return 0;
}
