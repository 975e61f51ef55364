// Chunk files: the library's save format. Constants and stored forms shared by the
// writer (ChunkFileWriter.h) and the reader (ChunkFileReader.h).
//
// A chunk file is a tree of chunks. Every chunk has a 32-bit id and holds either
// sub-chunks (a container) or bytes (a leaf); inside a leaf's bytes, micro chunks
// (one-byte id, one-byte size, at most 255 data bytes) hold single values.
//
// Binary form (encodings 0 plain and 1 zlib), all offsets in bytes:
//   0   "CH"                      magic
//   2   2, 1                      version written (2.0 and 2.1 are read)
//   4   flags                     CHUNK_FLAG_*
//   5   0xFF 0xFF 0xFF
//   8   first section record      SectionRecordStruct, 20 bytes
//   28  user data                 two int32 in memory order, never swapped
//   36  first section: data stream, then table stream
// Section record: five uint32 {CRC, data offset, data size, table offset, table size};
// offsets count from the end of the record. The CRC is zlib's CRC-32 of the section's
// data and table bytes as stored, continued over the 16 stored bytes of the other four
// fields.
// Chunk header: uint32 id, uint32 size; bit 31 of size marks a container whose low 31
// bits count its direct sub-chunks, otherwise the low 31 bits count the leaf's bytes.
// Every number is in the file's byte order (big-endian with CHUNK_FLAG_BIG_ENDIAN).
//
// Layouts: without CHUNK_FLAG_SECTIONED one section holds the whole tree in pre-order
// (each header followed by its contents). With it, each outermost chunk ends a section
// whose data stream holds only leaf contents and whose table stream holds the headers
// in pre-order; the next record follows the section, and a zeroed record ends the file.
//
// Thread safety: constants and pure functions only.
#pragma once

#include <cstdint>
#include <cstring>

#include "KWCore/ByteOrder.h"
#include "KWCore/CRC.h"
#include "KWCore/KWTime.h"
#include "KWFile/BitStream.h"

namespace ChunkFile {

inline constexpr uint8_t CHUNK_FILE_MAGIC[2] = {'C', 'H'};
inline constexpr uint8_t CHUNK_FILE_VERSION_MAJOR = 2;
inline constexpr uint8_t CHUNK_FILE_VERSION_MINOR = 1;
inline constexpr uint8_t CHUNK_FILE_VERSION_MINOR_OLD = 0;

// Flags byte.
inline constexpr uint32_t CHUNK_FLAG_ENCODING_MASK = 0x0F;
inline constexpr uint32_t CHUNK_FLAG_SECTIONED = 0x10;
inline constexpr uint32_t CHUNK_FLAG_TYPED = 0x20;
inline constexpr uint32_t CHUNK_FLAG_BIG_ENDIAN = 0x40;
// Accepted by the writer only: clears itself and CHUNK_FLAG_BIG_ENDIAN.
inline constexpr uint32_t CHUNK_FLAG_NATIVE = 0x80;

enum ChunkEncodingType : uint32_t {
  CHUNK_ENCODING_PLAIN = 0,
  CHUNK_ENCODING_ZLIB = 1,
  CHUNK_ENCODING_XML = 2,
};

inline constexpr uint32_t CHUNK_HEADER_LEAD_SIZE = 8;  // magic, version, flags, 3 x 0xFF
inline constexpr uint32_t SECTION_RECORD_SIZE = 20;
inline constexpr uint32_t USER_DATA_SIZE = 8;
inline constexpr uint32_t CHUNK_FILE_HEADER_SIZE = 36;
// Where the first record ends: version 2.1 counts the first section from here.
inline constexpr uint32_t FIRST_RECORD_END = CHUNK_HEADER_LEAD_SIZE + SECTION_RECORD_SIZE;
// The first section's data offset skips the user data.
inline constexpr uint32_t FIRST_DATA_OFFSET = USER_DATA_SIZE;

inline constexpr uint32_t CHUNK_HEADER_SIZE = 8;
inline constexpr uint32_t CHUNK_CONTAINER_BIT = 0x80000000u;
inline constexpr uint32_t CHUNK_SIZE_MASK = 0x7FFFFFFFu;

inline constexpr int32_t MAX_CHUNK_DEPTH = 256;
// The most chunks open at once, writing and reading: the reader refuses the last entry
// of its stack, so the writer stops there too and every tree it writes reads back.
inline constexpr int32_t MAX_OPEN_CHUNKS = MAX_CHUNK_DEPTH - 1;
inline constexpr uint32_t MAX_MICRO_CHUNK_SIZE = 255;
inline constexpr uint32_t CHUNK_BLOCK_BUFFER_SIZE = 32768;
inline constexpr uint32_t CHUNK_TABLE_GROWTH = 4096;
// The String value stores a 16-bit length.
inline constexpr uint32_t MAX_CHUNK_STRING_LENGTH = 0xFFFF;

// One-byte type tags of typed files (CHUNK_FLAG_TYPED). Tags 49, 57 and 58 are unused.
enum ChunkValueType : uint8_t {
  CHUNK_VALUE_INT8 = 32,
  CHUNK_VALUE_INT16 = 33,
  CHUNK_VALUE_INT32 = 34,
  CHUNK_VALUE_INT64 = 35,
  CHUNK_VALUE_FLOAT = 36,
  CHUNK_VALUE_STRING = 37,
  CHUNK_VALUE_WSTRING = 38,
  CHUNK_VALUE_BOOL = 39,
  CHUNK_VALUE_VECTOR2 = 40,
  CHUNK_VALUE_VECTOR3 = 41,
  CHUNK_VALUE_VECTOR4 = 42,
  CHUNK_VALUE_QUATERNION = 43,
  CHUNK_VALUE_RGBA = 44,
  CHUNK_VALUE_BITSTREAM = 45,
  CHUNK_VALUE_POINTER = 46,
  CHUNK_VALUE_MATRIX3D = 47,
  CHUNK_VALUE_VECTOR2I = 48,
  CHUNK_VALUE_VECTOR4I = 50,
  CHUNK_VALUE_MICROCHUNK = 51,
  CHUNK_VALUE_FLAGS = 52,
  CHUNK_VALUE_RAW = 53,
  CHUNK_VALUE_FACING = 54,
  CHUNK_VALUE_TIME = 55,
  CHUNK_VALUE_MATRIX33 = 56,
  CHUNK_VALUE_VECTOR3I = 59,
  CHUNK_VALUE_BOX3 = 60,
  CHUNK_VALUE_CIRCLE = 61,
  CHUNK_VALUE_ORIENTEDBOX2 = 62,
  CHUNK_VALUE_MATRIX22 = 63,
  CHUNK_VALUE_PACKET = 64,
};

// What the name lookup answers for a name of no type.
inline constexpr uint8_t CHUNK_VALUE_UNKNOWN = 65;

// The type's name ("Unknown" for a tag of no type).
const char* Get_Chunk_Value_Type_Name(uint8_t tag);
// The tag of a name, compared exactly; CHUNK_VALUE_UNKNOWN for any other name.
uint8_t Get_Chunk_Value_Type(const char* name);

// A network packet as a Packet value stores it: the packet's fields and its bit
// stream. The packet class of the networking layer converts to and from it.
struct ChunkPacketStruct {
  uint32_t PacketID = 0;
  int32_t PacketType = 0;
  int32_t ResendCount = 0;
  KWTimeType FirstSendTime;
  KWTimeType LastSendTime;
  KWTimeType AckTime;
  int32_t SenderID = 0;
  uint32_t PacketCRC = 0;
  uint16_t PacketSizePrefixValue = 0;
  bool Secured = false;
  bool Compressed = false;
  DynamicBitStreamClass Stream;
};

// The names of a Packet value's fields in the XML form, in stored order.
inline constexpr const char* CHUNK_PACKET_FIELD_NAMES[] = {
    "PacketID",  "PacketType", "ResendCount",           "FirstSendTime", "LastSendTime", "AckTime",
    "SenderID",  "PacketCRC",  "PacketSizePrefixValue", "Secured",       "Compressed",
};
// The sub-elements of a BitStream value in the XML form.
inline constexpr char CHUNK_XML_WRITE_BIT_POSITION[] = "WriteBitPosition";
inline constexpr char CHUNK_XML_READ_BIT_POSITION[] = "ReadBitPosition";
inline constexpr char CHUNK_XML_BYTES_WRITTEN[] = "BytesWritten";
inline constexpr char CHUNK_XML_STREAM_BUFFER_CONTENTS[] = "StreamBufferContents";
// A bit stream's positions (and so its bytes) in a BitStream value are at most this.
inline constexpr uint32_t MAX_CHUNK_BIT_STREAM_BITS = 0x7FFFFFFF;

// A Flags byte in a byte-swapped file: bit 0 becomes bit 7.
inline constexpr uint8_t Reverse_Flag_Bits(uint8_t value) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i)
    if ((value & (1u << i)) != 0) out = uint8_t(out | (0x80u >> i));
  return out;
}

struct ChunkHeaderStruct {
  uint32_t ID = 0;
  uint32_t Size = 0;

  bool Is_Container() const { return (Size & CHUNK_CONTAINER_BIT) != 0; }
  // Bytes of a leaf or sub-chunks of a container.
  uint32_t Get_Count() const { return Size & CHUNK_SIZE_MASK; }
};

struct SectionRecordStruct {
  uint32_t CRC = 0;
  uint32_t DataOffset = 0;
  uint32_t DataSize = 0;
  uint32_t TableOffset = 0;
  uint32_t TableSize = 0;
};

inline uint32_t To_File_Order(uint32_t value, bool native) {
  return native ? value : Byte_Swap_32(value);
}

inline void Store_UInt32(uint8_t* out, uint32_t value, bool native) {
  const uint32_t stored = To_File_Order(value, native);
  std::memcpy(out, &stored, 4);
}

inline uint32_t Load_UInt32(const uint8_t* in, bool native) {
  uint32_t stored;
  std::memcpy(&stored, in, 4);
  return To_File_Order(stored, native);
}

inline void Store_Chunk_Header(uint8_t out[CHUNK_HEADER_SIZE], const ChunkHeaderStruct& header,
                               bool native) {
  Store_UInt32(out, header.ID, native);
  Store_UInt32(out + 4, header.Size, native);
}

inline ChunkHeaderStruct Load_Chunk_Header(const uint8_t in[CHUNK_HEADER_SIZE], bool native) {
  return ChunkHeaderStruct{Load_UInt32(in, native), Load_UInt32(in + 4, native)};
}

// The record's stored bytes with its CRC field as given.
inline void Store_Section_Record(uint8_t out[SECTION_RECORD_SIZE],
                                 const SectionRecordStruct& record, bool native) {
  Store_UInt32(out, record.CRC, native);
  Store_UInt32(out + 4, record.DataOffset, native);
  Store_UInt32(out + 8, record.DataSize, native);
  Store_UInt32(out + 12, record.TableOffset, native);
  Store_UInt32(out + 16, record.TableSize, native);
}

inline SectionRecordStruct Load_Section_Record(const uint8_t in[SECTION_RECORD_SIZE],
                                               bool native) {
  return SectionRecordStruct{Load_UInt32(in, native), Load_UInt32(in + 4, native),
                             Load_UInt32(in + 8, native), Load_UInt32(in + 12, native),
                             Load_UInt32(in + 16, native)};
}

// Continues crc_of_streams (the CRC of the section's stored data and table bytes) over
// the stored bytes of the record's four offset and size fields.
inline uint32_t Complete_Section_CRC(uint32_t crc_of_streams, const SectionRecordStruct& record,
                                     bool native) {
  uint8_t stored[SECTION_RECORD_SIZE];
  Store_Section_Record(stored, record, native);
  return CRC_Memory(stored + 4, SECTION_RECORD_SIZE - 4, crc_of_streams);
}

}  // namespace ChunkFile
