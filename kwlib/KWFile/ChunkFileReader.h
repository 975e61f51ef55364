// ChunkFile::ChunkFileReaderClass: reads a chunk file (KWFile/ChunkFile.h gives the
// format) from a FileClass.
//
// Use: construct on a file (opened for reading when it is not open; the chunk file
// starts at the file's current position), check Is_Valid, then walk the tree:
//   while (reader.Open_Chunk()) {
//     switch (reader.Get_Current_Chunk_ID()) { ... read values or micro chunks ... }
//     reader.Close_Chunk();   // skips whatever was not read, sub-chunks included
//   }
// Inside a leaf, Open_Micro_Chunk / Close_Micro_Chunk step through micro chunks.
//
// Versions 2.0 and 2.1 of the binary form are read, plain or zlib, ordinary or
// sectioned, in either byte order. Any other file is tried as the XML form: parsed once
// (texts untrimmed) and converted into an in-memory image of a typed, native chunk
// file, which is then read like any other (flags 0x22, user data from the header). An
// XML file whose structure or values the writer could not have produced (a chunk
// holding both values and sub-chunks, a micro chunk over 255 bytes, a String over
// 65,535 bytes, hex text of odd length or with other characters, BitStream counts that
// disagree, a Packet missing a field) is refused whole. A file that is neither leaves
// the reader invalid: every operation fails.
//
// Untrusted input: everything read from the file is checked before use. A read never
// crosses the end of the current leaf or micro chunk and reads happen only inside a
// leaf; a micro chunk must fit the unread bytes of its chunk; every section record
// must lie inside the file, and sections follow one another without sharing a byte (a
// section's record and streams lie after everything earlier sections used, and its two
// streams do not overlap), so a load reads and inflates each stored byte at most once;
// a section that breaks this ends the tree (Close_Chunk false). At most 255 chunks are
// open at once (MAX_OPEN_CHUNKS, the writer's bound too; depth 255 reports
// "StackIndex < MAX_CHUNK_DEPTH - 1" without ending the process); Close_Chunk stops at
// the first sub-chunk that does not open. An XML text larger than XML_MAX_FILE_SIZE is
// refused from the file's size before it is read.
// Each failure is the operation's false, so a caller can Close_Chunk and go on with the
// next sibling; nothing hangs on a count read from the file. The two "Probable
// corrupted/tampered file" messages go to the calling thread's INFO logger. The section
// CRC is not verified.
//
// Typed values: in typed files each value read checks its tag first and fails on
// another (the tag byte is consumed; the caller closes the micro chunk or chunk to
// resynchronise). Failed reads leave their output unchanged. Numbers are swapped in
// byte-swapped files, Flags bit-reversed; a BitStream value's positions are at most
// INT32_MAX and its bytes must lie in the current chunk (or micro chunk) before the
// stream is resized; a read position past the bytes loaded is kept as far as the
// stream allows (at its readable end), so reads then fail as at the end.
//
// Ownership: the source file is not owned and stays open. Thread safety: one thread at
// a time per reader and its file.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "KWCore/KWTime.h"
#include "KWCore/NameTable.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/Matrix.h"
#include "KWMath/Quaternion.h"
#include "KWMath/RGBA.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"
#include "platform/Types.h"

namespace ChunkFile {

class ChunkFileReaderClass {
 public:
  explicit ChunkFileReaderClass(FileClass* file);
  ~ChunkFileReaderClass();
  ChunkFileReaderClass(const ChunkFileReaderClass&) = delete;
  ChunkFileReaderClass& operator=(const ChunkFileReaderClass&) = delete;

  bool Is_Valid() const { return Valid; }

  bool Open_Chunk();
  bool Close_Chunk();
  bool Open_Micro_Chunk();
  // Skips the unread rest; false when the file ends inside the micro chunk.
  bool Close_Micro_Chunk();
  // n bytes from the current leaf (or open micro chunk); a null buffer skips them.
  // Refused (false, nothing read) when they would cross its end; false with `got` below
  // n when the file runs out.
  bool Read(void* buffer, uint32_t n, uint32_t* got = nullptr);
  // Ends the inflate streams and frees the block buffers; the reader becomes invalid.
  void Close_Streams();

  // The innermost open chunk (0 when none).
  uint32_t Get_Current_Chunk_ID() const;
  // Bytes of a leaf or sub-chunks of a container.
  uint32_t Get_Current_Chunk_Size() const;
  bool Is_Current_Chunk_Container() const;
  // Unread bytes of the current leaf (0 for a container or none).
  uint32_t Get_Chunk_Bytes_Left() const;
  uint8_t Get_Current_Micro_Chunk_ID() const { return MicroID; }
  uint8_t Get_Current_Micro_Chunk_Size() const { return MicroSize; }
  uint32_t Get_Micro_Chunk_Bytes_Left() const;
  bool Is_Micro_Chunk_Open() const { return MicroOpen; }
  int32_t Get_Depth() const { return Depth; }
  uint32_t Get_Chunks_Opened() const { return ChunksOpened; }

  void Get_User_Data(int32_t& first, int32_t& second) const;
  uint8_t Get_Version_Major() const { return VersionMajor; }
  uint8_t Get_Version_Minor() const { return VersionMinor; }
  uint32_t Get_Flags() const { return Flags; }
  bool Is_Typed() const { return (Flags & CHUNK_FLAG_TYPED) != 0; }
  bool Is_Native() const { return Native; }
  bool Is_Sectioned() const { return (Flags & CHUNK_FLAG_SECTIONED) != 0; }
  const SectionRecordStruct& Get_First_Record() const { return FirstRecord; }

  // For a copier that reads the tags itself: typed reads stop checking (and reading)
  // tags for the rest of the reader's life.
  void Suspend_Tag_Checks() { TagChecksSuspended = true; }
  bool Are_Tag_Checks_Suspended() const { return TagChecksSuspended; }
  // True when the file was read from its XML form.
  bool Is_XML() const { return Encoding == CHUNK_ENCODING_XML; }

  bool Read_Int8(int8_t& value);
  bool Read_UInt8(uint8_t& value);
  bool Read_Int16(int16_t& value);
  bool Read_UInt16(uint16_t& value);
  bool Read_Int32(int32_t& value);
  bool Read_UInt32(uint32_t& value);
  bool Read_Int64(int64_t& value);
  bool Read_UInt64(uint64_t& value);
  bool Read_Float(float& value);
  // Any non-zero byte is true.
  bool Read_Bool(bool& value);
  bool Read_Flags(uint8_t& value);
  bool Read_Wstring(KW_wstring& text);
  // A String made into a name-table entry (an empty String gives the null name).
  bool Read_Name(NameRefClass& name);
  bool Read_Vector2(Vector2& value);
  bool Read_Vector3(Vector3& value);
  bool Read_Vector4(Vector4& value);
  bool Read_Quaternion(Quaternion& value);
  bool Read_RGBA(RGBA& value);
  bool Read_Facing(Facing& value);
  bool Read_Circle(Circle& value);
  // Center = (minimum + maximum) / 2, Extent = (maximum - minimum) / 2, W 0.
  bool Read_Box3(Box3& value);
  // The six stored floats as they are (minimum x, y, z, maximum x, y, z).
  bool Read_Box3_Bounds(float bounds[6]);
  bool Read_OrientedBox2(OrientedBox2& value);
  bool Read_Matrix22(Matrix22& value);
  // W of each row is cleared.
  bool Read_Matrix33(Matrix33& value);
  bool Read_Matrix3d(Matrix3d& value);
  bool Read_Vector2i(Vector2i& value);
  bool Read_Vector3i(Vector3i& value);
  bool Read_Vector4i(Vector4i& value);
  // The tag, then Read_BitStream_Data.
  bool Read_BitStream(DynamicBitStreamClass& stream);
  // The two positions and the written bytes (see the header comment).
  bool Read_BitStream_Data(DynamicBitStreamClass& stream);
  // The fields change only when all of them and the stream were read (the stream is
  // loaded in place).
  bool Read_Packet(ChunkPacketStruct& packet);
  bool Read_Time(KWTimeType& value);
  bool Read_Pointer(uint32_t& key);
  // Typed files: the stored length must be at least n; n bytes are read and the rest of
  // the value skipped. Untyped files: n bytes. count gets the bytes read.
  bool Read_Raw(void* buffer, uint32_t n, uint32_t* count = nullptr);
  bool Read_String(KW_string& text);
  // At most size - 1 characters, always terminated (size 0 fails); the rest of the
  // string stays unread.
  bool Read_String(char* buffer, uint32_t size);

 private:
  struct StreamState {
    int64_t FilePosition = 0;
    // Stored bytes of the section not yet taken from the file.
    uint32_t Remaining = 0;
    std::unique_ptr<uint8_t[]> Input;
    z_stream Inflate = {};
    bool InflateReady = false;
    std::unique_ptr<uint8_t[]> Output;
    uint32_t OutputFill = 0;
    uint32_t ReadOffset = 0;
  };
  struct ChunkLevel {
    ChunkHeaderStruct Header;
    uint32_t Consumed = 0;  // bytes of a leaf, closed sub-chunks of a container
  };

  bool Read_Header();
  bool Set_Up_Streams();
  bool Set_Section(int64_t record_end, const SectionRecordStruct& record);
  bool Next_Section();
  // Takes the rest of the section's stored bytes through the stream (encoding 1) and
  // empties its output, so that the next section starts where the writer started it.
  bool Finish_Section_Stream(StreamState& stream);
  // Drops whatever the streams hold: nothing more is read.
  void End_Streams();
  bool Read_Chunk_Header(ChunkHeaderStruct& header);
  bool Refill(StreamState& stream);
  bool Refill_Inflate(StreamState& stream);
  uint32_t Stream_Read(StreamState& stream, uint8_t* buffer, uint32_t n);
  ChunkLevel* Current_Leaf();
  uint32_t Bytes_Readable();
  bool Read_Tag(uint8_t expected);
  bool Read_Value(uint8_t tag, void* value, uint32_t size);
  bool Read_Floats(uint8_t tag, float* values, uint32_t count);
  bool Read_Ints(uint8_t tag, int32_t* values, uint32_t count);
  // An inner tag of a composite value: read whenever the file is typed.
  bool Read_Inner_Tag(uint8_t expected);
  bool Read_XML_Header(int64_t start);
  bool Read_String_Length(uint32_t& length, uint8_t first[2], bool& first_are_characters);
  const char* Get_File_Name() const;

  FileClass* File;
  // Where the streams are read from: the file, or the image of an XML file.
  FileClass* StreamFile;
  MemoryFileClass XMLImage;
  bool Valid = false;
  uint8_t VersionMajor = 0;
  uint8_t VersionMinor = 0;
  uint32_t Flags = 0;
  uint32_t Encoding = 0;
  bool Native = true;
  bool TagChecksSuspended = false;
  SectionRecordStruct FirstRecord;
  int32_t UserData[2] = {0, 0};

  // The section being read: where its record ends and the record itself.
  int64_t SectionRecordEnd = 0;
  SectionRecordStruct SectionRecord;
  // Where the bytes the sections so far used end: the next record lies at or after it.
  int64_t SectionFloor = 0;

  ChunkLevel Stack[MAX_CHUNK_DEPTH];
  int32_t Depth = 0;
  uint32_t ChunksOpened = 0;

  uint8_t MicroID = 0;
  uint8_t MicroSize = 0;
  uint32_t MicroConsumed = 0;
  bool MicroOpen = false;

  StreamState DataStream;
  StreamState TableStream;
};

}  // namespace ChunkFile
