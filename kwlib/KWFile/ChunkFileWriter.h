// ChunkFile::ChunkFileWriterClass: writes a chunk file (KWFile/ChunkFile.h gives the
// format) into a FileClass.
//
// Use: construct on a file (opened for writing when it is not open; the chunk file
// starts at the file's current position), then nest Open_Chunk / Close_Chunk, write
// values into leaves or into micro chunks (Open_Micro_Chunk / Close_Micro_Chunk), and
// Finish (the destructor finishes a writer that was not finished). Every operation
// answers whether all of its writes went through; a short write of the target makes
// the result false without stopping the writer.
//
// Flags: encoding in bits 0-3 (0 plain, 1 zlib at the level given), CHUNK_FLAG_SECTIONED,
// CHUNK_FLAG_TYPED (a tag byte before every value), CHUNK_FLAG_BIG_ENDIAN (numbers
// byte-swapped), CHUNK_FLAG_NATIVE (clears itself and the big-endian flag). The XML
// encoding (2) is not available yet: such a writer, like one with encoding 3..15, stays
// invalid and writes nothing.
//
// Buffering: bytes pass through a 32 KB input buffer and, encoded, a 32 KB output
// buffer. Without CHUNK_FLAG_SECTIONED the headers precede contents whose sizes are
// known only at the end, so leaf contents are gathered in an in-memory file and the
// whole tree is replayed into the file at Finish. With it, each outermost chunk is
// written as one section when it closes; the in-memory flag then gathers the section's
// data in memory first and writes it when the section closes.
//
// Limits: 256 open chunks (the reader accepts at most 255, so files meant to be read
// keep below that); a micro chunk holds at most 255 bytes and opens only inside a leaf,
// one at a time; a String holds at most 65,535 bytes. A chunk holds either sub-chunks
// or bytes: writing into a container, opening a sub-chunk in a leaf that already holds
// bytes and writing outside every chunk are refused, since each would corrupt the file.
//
// Pointers: Write_Pointer stores the 32-bit key the caller gives (the save/load
// registry hands out keys), never an address.
//
// Ownership: the target file is not owned and stays open. Thread safety: one thread at
// a time per writer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "platform/Types.h"

namespace ChunkFile {

class ChunkFileWriterClass {
 public:
  ChunkFileWriterClass(FileClass* file, uint32_t flags = 0, int32_t zlib_level = 6,
                       bool in_memory = false);
  ~ChunkFileWriterClass();
  ChunkFileWriterClass(const ChunkFileWriterClass&) = delete;
  ChunkFileWriterClass& operator=(const ChunkFileWriterClass&) = delete;

  bool Is_Valid() const { return Valid; }
  // The stored flags (after CHUNK_FLAG_NATIVE was applied).
  uint32_t Get_Flags() const { return Flags; }
  bool Is_Typed() const { return (Flags & CHUNK_FLAG_TYPED) != 0; }
  bool Is_Native() const { return Native; }
  int32_t Get_Depth() const { return Depth; }

  // The name is kept only by the XML form.
  bool Open_Chunk(const char* name, uint32_t id);
  bool Open_Chunk(uint32_t id);
  bool Close_Chunk();
  bool Open_Micro_Chunk(const char* name, uint8_t id);
  bool Open_Micro_Chunk(uint8_t id);
  bool Close_Micro_Chunk();

  // Raw bytes into the open micro chunk or the current leaf; every value ends here.
  bool Write(const void* bytes, uint32_t n, uint32_t* written = nullptr);
  bool Finish();

  // Writes the header image at the file's current position: the 8 leading bytes, the
  // first record (or, without write_record, a Seek 20 bytes forward) and the user data.
  bool Write_Header(FileClass* file, bool native, bool write_record);

  // Typed files: the tag byte; untyped files: nothing.
  bool Begin_Value_Tag(uint8_t tag);
  bool End_Value_Tag(uint8_t tag);

  bool Write_Int32(int32_t value);
  bool Write_UInt32(uint32_t value);
  bool Write_Int64(int64_t value);
  bool Write_UInt64(uint64_t value);
  bool Write_Bool(bool value);
  bool Write_Time(const KWTimeType& value);
  // False (nothing written) for null or more than MAX_CHUNK_STRING_LENGTH bytes.
  bool Write_String(const char* text);
  bool Write_String(const KW_string& text);
  bool Write_Pointer(uint32_t key);
  // Typed files: a uint32 length before the bytes.
  bool Write_Raw(const void* bytes, uint32_t n);

 private:
  enum StreamKind { DATA_STREAM, TABLE_STREAM };
  enum FlushMode { FLUSH_NONE, FLUSH_FULL, FLUSH_FINISH };

  bool Write_Value(uint8_t tag, const void* prefix, uint32_t prefix_size, const void* body,
                   uint32_t body_size);
  bool Buffer_Input(const uint8_t* bytes, uint32_t n);
  bool Encode_Input(FlushMode flush);
  bool Encode_Block(StreamKind stream, const uint8_t* bytes, uint32_t n, FlushMode flush);
  bool Flush_Output();
  bool Encode_Table(FlushMode flush);
  bool Drain_Memory_File(FlushMode flush);
  bool Replay_Tree();
  bool Write_Section();
  bool Write_Record_At(int64_t position, const SectionRecordStruct& record);
  bool Write_To_File(const void* bytes, uint32_t n);
  void End_Deflate();

  // Header image.
  uint8_t HeaderFlags = 0;
  SectionRecordStruct HeaderRecord;
  int32_t UserData[2] = {0, 0};

  SectionRecordStruct Record;
  int64_t RecordPosition = 0;
  int64_t StartPosition = 0;

  FileClass* File;
  uint32_t Flags = 0;
  uint32_t Encoding = 0;
  bool Native = true;
  bool Valid = false;
  bool Finished = false;
  bool FinishResult = false;

  std::vector<ChunkHeaderStruct> Table;
  uint32_t Stack[MAX_CHUNK_DEPTH] = {};
  int32_t Depth = 0;

  uint8_t MicroID = 0;
  uint8_t MicroSize = 0;
  uint8_t MicroData[MAX_MICRO_CHUNK_SIZE] = {};
  bool MicroOpen = false;

  std::unique_ptr<uint8_t[]> InputBuffer;
  uint32_t InputFill = 0;
  std::unique_ptr<uint8_t[]> OutputBuffer;
  uint32_t OutputFill = 0;

  z_stream DataDeflate = {};
  z_stream TableDeflate = {};
  bool DeflateReady = false;

  MemoryFileClass MemoryFile;
  bool InMemory = false;
};

}  // namespace ChunkFile
