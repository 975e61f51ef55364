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
// Flags: encoding in bits 0-3 (0 plain, 1 zlib at the level given, 2 XML text),
// CHUNK_FLAG_SECTIONED, CHUNK_FLAG_TYPED (a tag byte before every value),
// CHUNK_FLAG_BIG_ENDIAN (numbers byte-swapped), CHUNK_FLAG_NATIVE (clears itself and
// the big-endian flag). Encodings 3..15 leave the writer invalid: it writes nothing.
//
// Buffering: bytes pass through a 32 KB input buffer and, encoded, a 32 KB output
// buffer. Without CHUNK_FLAG_SECTIONED the headers precede contents whose sizes are
// known only at the end, so leaf contents are gathered in an in-memory file and the
// whole tree is replayed into the file at Finish. With it, each outermost chunk is
// written as one section when it closes; the in-memory flag then gathers the section's
// data in memory first and writes it when the section closes.
//
// XML (encoding 2): the file is text, gathered in memory and written at Finish: the
// declaration, <ChunkFile>, a <Header> with the user data, then one element per chunk
// (<Chunk Name= Id=>), micro chunk (<MicroChunk Name= Id=>) and value (<Int32>...),
// tab-indented by depth. Values are texts ("%f" floats, decimal integers, Time as its
// full 64-bit value, Raw as hex pairs, Wstring as UTF-8, BitStream and Packet as nested
// elements); nothing is byte-swapped. Texts escape &, < and > (names &, < and ").
// The form is always typed. Bytes given to Write directly count towards the sizes but
// are dropped. A String or Wstring holding a NUL, which the reader could not see, and a
// Wstring holding a lone surrogate, which UTF-8 cannot carry, are refused (false,
// nothing written); every other string reads back exactly. A float's "%f" text keeps
// six decimals: a float reads back rounded to the nearest millionth (1e-7 as 0), and
// only floats that are such values already (0.5, 12.25) read back exactly.
//
// Limits: 255 open chunks (MAX_OPEN_CHUNKS, as many as the reader opens; one more is
// refused, so every file written reads back); a micro chunk holds at most 255 bytes (its typed binary form, also
// in XML) and opens only inside a leaf, one at a time; a String or Wstring holds at
// most 65,535 units. A value that does not fit its micro chunk is refused whole. A
// chunk holds either sub-chunks or bytes: writing into a container, opening a
// sub-chunk in a leaf that already holds bytes and writing outside every chunk are
// refused, since each would corrupt the file.
//
// Pointers: a Pointer value holds a 32-bit key, never an address. The object form of
// Write_Pointer takes the key that SaveLoadClass hands out for the object (0 for null)
// and records the reference for SaveLoadClass::Test_Pointer_Linkage; the key form
// stores the key given.
//
// Ownership: the target file is not owned and stays open. Thread safety: one thread at
// a time per writer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/NameTable.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/SaveLoad.h"
#include "KWMath/Matrix.h"
#include "KWMath/Quaternion.h"
#include "KWMath/RGBA.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"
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
  // The XML form is always typed.
  bool Is_Typed() const { return (Flags & CHUNK_FLAG_TYPED) != 0 || Encoding == CHUNK_ENCODING_XML; }
  bool Is_XML() const { return Encoding == CHUNK_ENCODING_XML; }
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

  // Typed files: the tag byte; untyped files: nothing; XML: the indentation and the
  // value's start tag. End_Value_Tag: XML only, the end tag.
  bool Begin_Value_Tag(uint8_t tag);
  bool End_Value_Tag(uint8_t tag);
  // XML only (false otherwise): "\n", the indentation, then <name>text</name>"\n".
  bool Write_XML_Element(const char* name, const char* text);
  bool Write_XML_Element(const char* name, int64_t value);
  // The XML text gathered so far (the body; empty for binary writers).
  const KW_string& Get_XML_Text() const { return XMLText; }

  bool Write_Int8(int8_t value);
  bool Write_UInt8(uint8_t value);
  bool Write_Int16(int16_t value);
  bool Write_UInt16(uint16_t value);
  bool Write_Int32(int32_t value);
  bool Write_UInt32(uint32_t value);
  bool Write_Int64(int64_t value);
  bool Write_UInt64(uint64_t value);
  bool Write_Float(float value);
  bool Write_Bool(bool value);
  bool Write_Time(const KWTimeType& value);
  // False (nothing written) for null or more than MAX_CHUNK_STRING_LENGTH bytes.
  bool Write_String(const char* text);
  bool Write_String(const KW_string& text);
  // UTF-16 units; at most MAX_CHUNK_STRING_LENGTH.
  bool Write_Wstring(const char16_t* text);
  bool Write_Wstring(const KW_wstring& text);
  // The name's text as a String; an empty String for a null or a wide name.
  bool Write_Name(const NameRefClass& name);
  bool Write_Vector2(const Vector2& value);
  bool Write_Vector3(const Vector3& value);
  bool Write_Vector4(const Vector4& value);
  bool Write_Vector4(float x, float y, float z, float w);
  bool Write_Quaternion(const Quaternion& value);
  bool Write_RGBA(const RGBA& value);
  bool Write_Facing(const Facing& value);
  bool Write_Circle(const Circle& value);
  // Stored as the minimum corner then the maximum: Center - Extent, Center + Extent.
  bool Write_Box3(const Box3& value);
  // The six stored floats as they are (minimum x, y, z, maximum x, y, z).
  bool Write_Box3_Bounds(const float bounds[6]);
  bool Write_OrientedBox2(const OrientedBox2& value);
  bool Write_Matrix22(const Matrix22& value);
  // Nine floats, row by row (W of each row is not stored).
  bool Write_Matrix33(const Matrix33& value);
  bool Write_Matrix3d(const Matrix3d& value);
  bool Write_Vector2i(const Vector2i& value);
  bool Write_Vector3i(const Vector3i& value);
  bool Write_Vector4i(const Vector4i& value);
  // The write and read positions and the written bytes (ceil(write / 8)).
  bool Write_BitStream(const BitStreamClass& stream);
  bool Write_Packet(const ChunkPacketStruct& packet);
  bool Write_Flags(uint8_t value);
  bool Write_Pointer(uint32_t key);
  bool Write_Pointer(std::nullptr_t) { return Write_Pointer(uint32_t(0)); }
  // The object's save key; a non-null object is recorded (with the caller's source
  // position) for SaveLoadClass::Test_Pointer_Linkage.
  template <typename T>
  bool Write_Pointer(const T* object, const char* file = __builtin_FILE(),
                     int32_t line = __builtin_LINE()) {
    if (object == nullptr) return Write_Pointer(uint32_t(0));
    SaveLoadClass::Record_Reference(object, file, line);
    return Write_Pointer(SaveLoadClass::Get_Save_Key(object));
  }
  // Typed files: a uint32 length before the bytes.
  bool Write_Raw(const void* bytes, uint32_t n);

 private:
  enum StreamKind { DATA_STREAM, TABLE_STREAM };
  enum FlushMode { FLUSH_NONE, FLUSH_FULL, FLUSH_FINISH };

  // One value: tag, prefix and body in the stored form, and in XML the text that
  // text_of appends. Refused whole when it does not fit the open micro chunk.
  template <typename TextOf>
  bool Write_Value(uint8_t tag, const void* prefix, uint32_t prefix_size, const void* body,
                   uint32_t body_size, TextOf text_of);
  bool Fits_Micro_Chunk(uint64_t bytes);
  bool Write_Floats(uint8_t tag, const float* values, uint32_t count);
  bool Write_Ints(uint8_t tag, const int32_t* values, uint32_t count);
  bool Write_Integer(uint8_t tag, uint64_t value, uint32_t size, bool is_signed);
  void Append_Indentation();
  bool Finish_XML();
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

  // XML: the body text and the indentation depth.
  KW_string XMLText;
  int32_t Indentation = 1;
};

}  // namespace ChunkFile
