// Arbitrary bytes read as a chunk file (binary or XML) from memory: every chunk and
// every micro chunk is opened, each leaf and micro chunk gets typed reads chosen from
// its id, and Close_Chunk skips whatever was left. A second pass opens every chunk and
// closes it at once, so that the skipping paths see whole sub-trees. A third copies the
// file through Copy_Chunk_File into memory writers (typed binary and XML, or untyped
// binary for an untyped file) and reads the copy back. A fourth loads typed pointers:
// each micro chunk 0 registers its key for one of two types, each micro chunk 1 asks
// for a fixup of either type, then the fixups run. Checks: the reader's counters stay
// inside the current chunk and micro chunk, the depth stays below the limit, outputs
// (exact-size heap buffers) never overrun, fixed fields hold only objects of their own
// type, and only non-fatal asserts are reported.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileCopy.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/SaveLoad.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

using ChunkFile::ChunkFileReaderClass;

void Check(bool condition) {
  if (!condition) std::abort();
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
  switch (choice % 24) {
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
    case 8: {
      KW_wstring text;
      reader.Read_Wstring(text);
      break;
    }
    case 9: {
      DynamicBitStreamClass stream(8);
      if (reader.Read_BitStream(stream)) {
        Check(stream.Get_Write_Bit_Position() <= stream.Get_Capacity_Bits());
        Check(stream.Get_Read_Bit_Position() <= stream.Get_Readable_Bits());
      }
      break;
    }
    case 10: {
      auto packet = std::make_unique<ChunkFile::ChunkPacketStruct>();
      reader.Read_Packet(*packet);
      break;
    }
    case 11: {
      Box3 box;
      reader.Read_Box3(box);
      break;
    }
    case 12: {
      Matrix33 m;
      reader.Read_Matrix33(m);
      break;
    }
    case 13: {
      Matrix3d m;
      reader.Read_Matrix3d(m);
      break;
    }
    case 14: {
      OrientedBox2 box;
      reader.Read_OrientedBox2(box);
      break;
    }
    case 15: {
      Vector4 v;
      reader.Read_Vector4(v);
      break;
    }
    case 16: {
      Vector3i v;
      reader.Read_Vector3i(v);
      break;
    }
    case 17: {
      RGBA c;
      reader.Read_RGBA(c);
      break;
    }
    case 18: {
      uint8_t flags;
      reader.Read_Flags(flags);
      break;
    }
    case 19: {
      float f;
      reader.Read_Float(f);
      break;
    }
    case 20: {
      int16_t i;
      reader.Read_Int16(i);
      break;
    }
    case 21: {
      NameRefClass name;
      reader.Read_Name(name);
      break;
    }
    case 22: {
      uint8_t byte;
      reader.Read_UInt8(byte);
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

// The copy, when it succeeds, must read back as a file of its own.
void Copy(const uint8_t* data, size_t size, uint32_t writer_flags) {
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFileReaderClass reader(&file);
  if (!reader.Is_Typed()) writer_flags &= ~uint32_t(ChunkFile::CHUNK_FLAG_TYPED);
  if (!reader.Is_Typed() && (writer_flags & ChunkFile::CHUNK_FLAG_ENCODING_MASK) == ChunkFile::CHUNK_ENCODING_XML)
    writer_flags = 0;
  MemoryFileClass copy;
  bool copied = false;
  {
    ChunkFile::ChunkFileWriterClass writer(&copy, writer_flags);
    copied = ChunkFile::Copy_Chunk_File(writer, reader);
    writer.Finish();
  }
  if (!copied) return;
  copy.Seek(0, FILE_SEEK_BEGIN);
  ChunkFileReaderClass again(&copy);
  Check(again.Is_Valid());
  Walk_Level(again);
}

struct FuzzTypeA {
  int32_t Value = 0;
};
struct FuzzTypeB {
  int64_t Value = 0;
};

struct PointerLoad {
  FuzzTypeA ObjectsA[4];
  FuzzTypeB ObjectsB[4];
  int32_t Registered = 0;
  std::vector<std::unique_ptr<FuzzTypeA*>> FieldsA;
  std::vector<std::unique_ptr<FuzzTypeB*>> FieldsB;
};

// Micro chunk 0 registers an object, micro chunk 1 asks for a fixup; the type of each
// follows the micro chunk's size.
void Load_Pointer_Level(ChunkFileReaderClass& reader, PointerLoad& load) {
  while (reader.Open_Chunk()) {
    if (reader.Is_Current_Chunk_Container()) {
      Load_Pointer_Level(reader, load);
    } else {
      while (reader.Open_Micro_Chunk()) {
        uint32_t key = 0;
        const bool as_a = reader.Get_Current_Micro_Chunk_Size() % 2 == 0;
        const uint8_t id = reader.Get_Current_Micro_Chunk_ID();
        if (reader.Read_Pointer(key)) {
          if (id == 0 && load.Registered < 4) {
            if (as_a) {
              SaveLoadClass::Register_Pointer(key, &load.ObjectsA[load.Registered]);
            } else {
              SaveLoadClass::Register_Pointer(key, &load.ObjectsB[load.Registered]);
            }
            ++load.Registered;
          } else if (id == 1 && load.FieldsA.size() + load.FieldsB.size() < 64) {
            if (as_a) {
              load.FieldsA.push_back(std::make_unique<FuzzTypeA*>(nullptr));
              SaveLoadClass::Request_Pointer_Fixup(load.FieldsA.back().get(), key, "fuzz", 1);
            } else {
              load.FieldsB.push_back(std::make_unique<FuzzTypeB*>(nullptr));
              SaveLoadClass::Request_Pointer_Fixup(load.FieldsB.back().get(), key, "fuzz", 2);
            }
          }
        }
        reader.Close_Micro_Chunk();
      }
    }
    reader.Close_Chunk();
  }
}

void Load_Pointers(const uint8_t* data, size_t size) {
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFileReaderClass reader(&file);
  auto load = std::make_unique<PointerLoad>();
  Load_Pointer_Level(reader, *load);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  // A fixed field holds only an object registered with its own type.
  for (const auto& field : load->FieldsA)
    Check(*field == nullptr || (*field >= load->ObjectsA && *field < load->ObjectsA + 4));
  for (const auto& field : load->FieldsB)
    Check(*field == nullptr || (*field >= load->ObjectsB && *field < load->ObjectsB + 4));
  SaveLoadClass::Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  Walk(data, size, false);
  Walk(data, size, true);
  Copy(data, size, ChunkFile::CHUNK_FLAG_TYPED);
  Copy(data, size, ChunkFile::CHUNK_ENCODING_XML);
  Load_Pointers(data, size);
  return 0;
}
