/*
 * Writes small chunk files into memory and compares the stored bytes with images built by hand
 * from the format's rules. The helpers at the top build the expected header, record and CRC
 * without calling the writer, so a mistake in the writer cannot hide in the expectation. Most
 * tests open chunks, write values, close in reverse order, then let Finish or the destructor
 * complete the file before reading its contents. Other tests read the file back with the reader,
 * inflate it with zlib, cut the target short, or count allocated bytes to check how the cost
 * grows.
 */
#include "KWFile/ChunkFileWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/AssertRecorder.h"

namespace {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Append;
using chunk_test::Append_U32;
using chunk_test::Contents;

// zlib's CRC-32 of the section's streams, continued over the stored record fields.
uint32_t Section_CRC(const Bytes& streams, const Bytes& record_fields) {
  // Feeding the first result into the second call gives the CRC of both ranges joined. An empty
  // section works too: for a null pointer zlib returns 0, which is also the start value.
  uLong crc = crc32(0, streams.data(), uInt(streams.size()));
  return uint32_t(crc32(crc, record_fields.data(), uInt(record_fields.size())));
}

// A record {crc, fields...} in the given byte order, with its CRC computed.
Bytes Record(const Bytes& streams, uint32_t data_offset, uint32_t data_size,
             uint32_t table_offset, uint32_t table_size, bool big_endian = false) {
  Bytes fields;
  // The fields are laid out in file byte order before the CRC is taken, so the CRC covers the
  // swapped bytes in a big-endian file. The CRC itself is then stored in that same order.
  Append_U32(fields, data_offset, big_endian);
  Append_U32(fields, data_size, big_endian);
  Append_U32(fields, table_offset, big_endian);
  Append_U32(fields, table_size, big_endian);
  Bytes record;
  Append_U32(record, Section_CRC(streams, fields), big_endian);
  Append(record, fields);
  return record;
}

// The 36-byte header of a single-section ordinary file holding `body`.
Bytes Ordinary_File(uint8_t flags, const Bytes& body, bool big_endian = false) {
  // Byte 4 holds the flags. The header adds up as 8 bytes here, 20 for the record and 8 of user
  // data, which makes 36.
  Bytes file = {'C', 'H', 2, 1, flags, 0xFF, 0xFF, 0xFF};
  // Offsets count from the end of the record, so 8 skips the user data and lands on the body at
  // byte 36. An ordinary file keeps chunk headers and contents in one stream, hence the zero table
  // offset and size.
  Append(file, Record(body, 8, uint32_t(body.size()), 0, 0, big_endian));
  Append(file, Bytes(8, 0));  // user data
  Append(file, body);
  return file;
}

TEST(ChunkFileWriterTest, OneChunkFileIsByteExact) {
  MemoryFileClass file;
  {
    // The inner scope destroys the writer before the bytes are compared, so the test also shows
    // that the destructor adds nothing after an explicit Finish.
    ChunkFileWriterClass writer(&file, 0, 6, false);
    ASSERT_TRUE(writer.Is_Valid());
    EXPECT_TRUE(writer.Open_Chunk(7));
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    EXPECT_TRUE(writer.Write(data, 3));
    EXPECT_TRUE(writer.Close_Chunk());
    EXPECT_TRUE(writer.Finish());
    EXPECT_FALSE(writer.Is_Valid());
  }
  // Chunk id 7, then size 3, both as 32-bit little-endian numbers, then the contents. That is 11
  // bytes, and with the 36-byte header 47.
  const Bytes body = {7, 0, 0, 0, 3, 0, 0, 0, 0xA1, 0xA2, 0xA3};
  const Bytes expected = Ordinary_File(0, body);
  ASSERT_EQ(expected.size(), 47u);
  EXPECT_EQ(Contents(file), expected);
}

TEST(ChunkFileWriterTest, BigEndianFlagSwapsIdsSizesAndRecordButNotUserData) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, CHUNK_FLAG_BIG_ENDIAN, 6, false);
    writer.Open_Chunk(7);
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    writer.Write(data, 3);
    writer.Close_Chunk();
  }  // the destructor finishes
  const Bytes body = {0, 0, 0, 7, 0, 0, 0, 3, 0xA1, 0xA2, 0xA3};
  // The flags byte 0x40 marks the big-endian file. Raw data bytes keep their order; only numbers
  // are swapped.
  EXPECT_EQ(Contents(file), Ordinary_File(0x40, body, true));
}

TEST(ChunkFileWriterTest, NativeFlagRemovesItselfAndBigEndian) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, CHUNK_FLAG_NATIVE | CHUNK_FLAG_BIG_ENDIAN | CHUNK_FLAG_TYPED,
                                6, false);
    EXPECT_TRUE(writer.Is_Native());
    EXPECT_EQ(writer.Get_Flags(), CHUNK_FLAG_TYPED);
  }
  // No chunk was opened, yet a complete header with an empty body is written. The flags byte 0x20
  // is the typed flag alone, so neither removed flag reaches the file.
  EXPECT_EQ(Contents(file), Ordinary_File(0x20, {}));
}

TEST(ChunkFileWriterTest, ContainersCountSubChunksAndOutermostChunksFollowEachOther) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file);
    // The name does not appear in the expected bytes; in this encoding only the id is stored.
    EXPECT_TRUE(writer.Open_Chunk("Outer", 1));
    EXPECT_TRUE(writer.Open_Chunk(2));
    EXPECT_TRUE(writer.Close_Chunk());
    EXPECT_TRUE(writer.Open_Chunk(3));
    EXPECT_TRUE(writer.Close_Chunk());
    EXPECT_TRUE(writer.Close_Chunk());
    EXPECT_TRUE(writer.Open_Chunk(4));
    EXPECT_TRUE(writer.Write_Bool(true));
    EXPECT_TRUE(writer.Close_Chunk());
  }
  Bytes body;
  // Pairs of id and size. The top bit of the size marks a container and the low bits then count
  // its direct sub-chunks, so 0x80000002 means two children, not two bytes. Chunks 2 and 3 are
  // empty leaves, and chunk 4 is a leaf with the one byte of the bool.
  for (uint32_t v : {1u, 0x80000002u, 2u, 0u, 3u, 0u, 4u, 1u}) Append_U32(body, v);
  body.push_back(1);
  EXPECT_EQ(Contents(file), Ordinary_File(0, body));
}

// The sectioned layout: each outermost chunk ends a section (data stream of leaf
// contents, then the table of headers); a zeroed record ends the file. The in-memory
// flag gathers each section's data first and must give the same bytes.
TEST(ChunkFileWriterTest, SectionedLayoutIsByteExactWithAndWithoutInMemory) {
  Bytes expected = {'C', 'H', 2, 1, 0x10, 0xFF, 0xFF, 0xFF};
  const Bytes data0 = {0xA1, 0xA2, 0xA3};
  Bytes table0;
  for (uint32_t v : {7u, 3u}) Append_U32(table0, v);
  Bytes streams0 = data0;
  Append(streams0, table0);
  // The data starts after the 8 bytes of user data and is 3 bytes long, so the table starts at 8 +
  // 3 = 11. It holds one 8-byte chunk header.
  Append(expected, Record(streams0, 8, 3, 11, 8));
  Append(expected, Bytes(8, 0));
  Append(expected, streams0);
  const Bytes data1 = {0xB1};
  Bytes table1;
  // Headers stand in the order the chunks were opened: container 9 with one child, then leaf 10
  // with one byte.
  for (uint32_t v : {9u, 0x80000001u, 10u, 1u}) Append_U32(table1, v);
  Bytes streams1 = data1;
  Append(streams1, table1);
  // User data follows only the first record, so this section's data starts at offset 0. The table
  // comes after its single byte and holds two headers, 16 bytes.
  Append(expected, Record(streams1, 0, 1, 1, 16));
  Append(expected, streams1);
  Append(expected, Bytes(20, 0));
  // The first section ends at 36 + 11 = 47, the second adds 20 + 17 to reach 84, and the 20-byte
  // zeroed record ends the file at 104.
  ASSERT_EQ(expected.size(), 104u);

  for (bool in_memory : {false, true}) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass writer(&file, CHUNK_FLAG_SECTIONED, 6, in_memory);
      writer.Open_Chunk(7);
      writer.Write(data0.data(), 3);
      EXPECT_TRUE(writer.Close_Chunk());
      writer.Open_Chunk(9);
      writer.Open_Chunk(10);
      writer.Write(data1.data(), 1);
      writer.Close_Chunk();
      EXPECT_TRUE(writer.Close_Chunk());
      EXPECT_TRUE(writer.Finish());
    }
    EXPECT_EQ(Contents(file), expected) << "in memory " << in_memory;
  }
}

TEST(ChunkFileWriterTest, ChunkFileStartsAtTheFilesCurrentPosition) {
  MemoryFileClass file;
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  const Bytes prefix = {'p', 'r', 'e', 'f', 'x'};
  // Leaves the file open at position 5. The writer has to start there and neither rewind nor
  // truncate, or the prefix would be lost.
  file.Write(prefix.data(), int32_t(prefix.size()));
  {
    ChunkFileWriterClass writer(&file);
    writer.Open_Chunk(7);
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    writer.Write(data, 3);
    writer.Close_Chunk();
  }
  Bytes expected = prefix;
  // The record is the same as for a file starting at 0, because its offsets do not depend on where
  // the chunk file begins.
  Append(expected, Ordinary_File(0, {7, 0, 0, 0, 3, 0, 0, 0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(Contents(file), expected);
}

// The stored bytes of one leaf holding what `write` puts there.
Bytes Leaf_Bytes(uint32_t flags, const std::function<void(ChunkFileWriterClass&)>& write) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, flags, 6, false);
    writer.Open_Chunk(1);
    write(writer);
    writer.Close_Chunk();
  }
  const Bytes all = Contents(file);
  // A file too short to hold both headers gives an empty result, so the caller's comparison fails
  // instead of the iterators running past the end.
  if (all.size() < 44) return {};
  return Bytes(all.begin() + 44, all.end());  // after the header and the chunk header
}

TEST(ChunkFileWriterTest, ValueStoredForms) {
  const uint32_t TYPED = CHUNK_FLAG_TYPED;
  const uint32_t BIG = CHUNK_FLAG_BIG_ENDIAN;
  struct Case {
    const char* Name;
    uint32_t Flags;
    std::function<void(ChunkFileWriterClass&)> Write;
    Bytes Expected;
  };
  // Eight different bytes make any wrong byte order visible.
  const KWTimeType time = KWTimeType::From_UInt64(0x0102030405060708ull);
  // With the typed flag a tag byte comes before each value, as 39 before a bool; raw data then
  // also gains a 32-bit length. Strings store a 16-bit length and no terminator; for wide strings
  // it counts UTF-16 units, so the emoji's surrogate pair makes 3 with the letter. Big-endian flag
  // bytes have their bits reversed: 0x06 is 00000110 and becomes 01100000, or 0x60. The box is
  // given as centre and extent but stored as corners: centre 1,1,1 with extent 1,0,0.5 gives
  // 0,1,0.5 and 2,1,1.5.
  const Case cases[] = {
      {"bool typed", TYPED, [](auto& w) { w.Write_Bool(true); }, {39, 1}},
      {"bool", 0, [](auto& w) { w.Write_Bool(false); }, {0}},
      {"string", 0, [](auto& w) { w.Write_String("abc"); }, {3, 0, 'a', 'b', 'c'}},
      {"string big-endian", BIG, [](auto& w) { w.Write_String(KW_string("abc")); },
       {0, 3, 'a', 'b', 'c'}},
      {"string typed", TYPED, [](auto& w) { w.Write_String(""); }, {37, 0, 0}},
      {"int32 typed", TYPED, [](auto& w) { w.Write_Int32(-2); }, {34, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint32 big-endian", BIG, [](auto& w) { w.Write_UInt32(0x01020304); }, {1, 2, 3, 4}},
      {"int64 typed", TYPED, [](auto& w) { w.Write_Int64(-1); },
       {35, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint64 big-endian", BIG, [](auto& w) { w.Write_UInt64(0x0102030405060708ull); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"time typed", TYPED, [&](auto& w) { w.Write_Time(time); }, {55, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"time big-endian", BIG, [&](auto& w) { w.Write_Time(time); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"pointer typed", TYPED, [](auto& w) { w.Write_Pointer(0x11223344); },
       {46, 0x44, 0x33, 0x22, 0x11}},
      {"raw", 0, [](auto& w) { w.Write_Raw("xy", 2); }, {'x', 'y'}},
      {"raw typed", TYPED, [](auto& w) { w.Write_Raw("xy", 2); }, {53, 2, 0, 0, 0, 'x', 'y'}},
      {"raw typed big-endian", TYPED | BIG, [](auto& w) { w.Write_Raw("xy", 2); },
       {53, 0, 0, 0, 2, 'x', 'y'}},
      {"micro chunk", 0,
       [](auto& w) {
         // A micro chunk is stored as a one-byte id and a one-byte size, then its contents: 4
         // bytes of integer and 1 of bool give size 5. The name is not stored.
         w.Open_Micro_Chunk("VALUE", 5);
         w.Write_UInt32(0x01020304);
         w.Write_Bool(true);
         w.Close_Micro_Chunk();
       },
       {5, 5, 4, 3, 2, 1, 1}},
      {"micro chunk typed", TYPED,
       [](auto& w) {
         // The tags of the values count towards the size, (1 + 4) + (1 + 1) = 7, while the micro
         // chunk's own tag 51 stands before its id and is not counted.
         w.Open_Micro_Chunk(5);
         w.Write_UInt32(0x01020304);
         w.Write_Bool(true);
         w.Close_Micro_Chunk();
       },
       {51, 5, 7, 34, 4, 3, 2, 1, 39, 1}},
      {"empty micro chunk", 0,
       [](auto& w) {
         w.Open_Micro_Chunk(9);
         w.Close_Micro_Chunk();
       },
       {9, 0}},
      {"flags big-endian", BIG, [](auto& w) { w.Write_Flags(1); }, {128}},
      {"flags typed", TYPED, [](auto& w) { w.Write_Flags(0x06); }, {52, 0x06}},
      {"flags typed big-endian", TYPED | BIG, [](auto& w) { w.Write_Flags(0x06); }, {52, 0x60}},
      {"int8 typed", TYPED, [](auto& w) { w.Write_Int8(-2); }, {32, 0xFE}},
      {"uint8", 0, [](auto& w) { w.Write_UInt8(200); }, {200}},
      {"int16 typed big-endian", TYPED | BIG, [](auto& w) { w.Write_Int16(-2); }, {33, 0xFF, 0xFE}},
      {"uint16", 0, [](auto& w) { w.Write_UInt16(0x0102); }, {2, 1}},
      {"float typed", TYPED, [](auto& w) { w.Write_Float(1.0f); }, {36, 0, 0, 0x80, 0x3F}},
      {"float big-endian", BIG, [](auto& w) { w.Write_Float(-2.0f); }, {0xC0, 0, 0, 0}},
      {"wstring typed", TYPED, [](auto& w) { w.Write_Wstring(u"A\U0001F600"); },
       {38, 3, 0, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE}},
      {"wstring big-endian", BIG, [](auto& w) { w.Write_Wstring(KW_wstring(u"A")); }, {0, 1, 0, 'A'}},
      {"vector2i typed", TYPED, [](auto& w) { w.Write_Vector2i(Vector2i(1, -1)); },
       {48, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"vector4 from floats", BIG, [](auto& w) { w.Write_Vector4(1.0f, 0.0f, 0.0f, -2.0f); },
       {0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0}},
      {"box3 as minimum and maximum", 0,
       [](auto& w) { w.Write_Box3(Box3(Vector3SIMD(1, 1, 1), Vector3SIMD(1, 0, 0.5f))); },
       {0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x80, 0x3F, 0, 0, 0xC0, 0x3F}},
      {"matrix33 without W", TYPED,
       [](auto& w) {
         Matrix33 m(0, 0, 0, 0, 0, 0, 0, 0, 1);
         // A W that leaked into the file would add bytes to the expected 36, which are nine floats
         // of 4 bytes after the tag.
         m.Row[0].W = 9;  // not stored
         w.Write_Matrix33(m);
       },
       {56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
      {"bitstream typed", TYPED,
       [](auto& w) {
         DynamicBitStreamClass stream(16);
         // Nine set bits need two bytes: the first eight fill 0xFF and the ninth is the low bit of
         // 0x01. The stored count is 9, in bits rather than bytes.
         stream.Put_Data(0x1FF, 9);
         w.Write_BitStream(stream);
       },
       {45, 9, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01}},
      {"name", 0, [](auto& w) { w.Write_Name(NameRefClass("ab")); }, {2, 0, 'a', 'b'}},
      {"null name", 0, [](auto& w) { w.Write_Name(NameRefClass()); }, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Leaf_Bytes(c.Flags, c.Write), c.Expected) << c.Name;
}

TEST(ChunkFileWriterTest, MicroChunkHoldsAtMost255Bytes) {
  // Catches the writer's asserts so that they can be counted; the 255 writes that fit must raise
  // none.
  AssertRecorder recorder;
  MemoryFileClass file;
  ChunkFileWriterClass writer(&file);
  writer.Open_Chunk(1);
  ASSERT_TRUE(writer.Open_Micro_Chunk(3));
  const uint8_t byte = 0x5A;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(writer.Write(&byte, 1)) << i;
  EXPECT_EQ(recorder.Count(), 0u);
  // Starts at a value the writer would not produce, so the check for 0 proves that a refused write
  // does set the count.
  uint32_t written = 99;
  EXPECT_FALSE(writer.Write(&byte, 1, &written));
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(recorder.Count("false"), 1u);
  EXPECT_FALSE(recorder.Asserts()[0].Fatal);
  // The refusal does not spoil the writer: the micro chunk, the chunk and the file still close
  // normally.
  EXPECT_TRUE(writer.Close_Micro_Chunk());
  writer.Close_Chunk();
  EXPECT_TRUE(writer.Finish());
  const Bytes all = Contents(file);
  ASSERT_EQ(all.size(), 36u + 8u + 2u + 255u);
  uint32_t leaf_size;
  // Byte 40 is the size field of the chunk header, after the 36-byte file header and the 4-byte
  // id. It counts the micro chunk's two header bytes as well, so 2 + 255 = 257.
  std::memcpy(&leaf_size, all.data() + 40, 4);
  EXPECT_EQ(leaf_size, 257u);
  EXPECT_EQ(all[44], 3);
  EXPECT_EQ(all[45], 255);
}

// A typed value that does not fit the rest of a micro chunk leaves nothing behind.
TEST(ChunkFileWriterTest, RefusedValueInAMicroChunkWritesNothing) {
  AssertRecorder recorder;
  const Bytes leaf = Leaf_Bytes(CHUNK_FLAG_TYPED, [](ChunkFileWriterClass& w) {
    w.Open_Micro_Chunk(1);
    // 251 bytes leave room for 4 more. That would fit the bare integer but not its tag, so a
    // writer that checked tag and value separately would leave a stray tag behind.
    const Bytes filler(251, 0xEE);
    EXPECT_TRUE(w.Write(filler.data(), uint32_t(filler.size())));
    EXPECT_FALSE(w.Write_UInt32(7));  // 5 more bytes would make 256
    EXPECT_TRUE(w.Write_Bool(true));  // 2 more make 253
    w.Close_Micro_Chunk();
  });
  // The leaf starts with the micro chunk's tag, id and size, 3 bytes.
  ASSERT_EQ(leaf.size(), 3u + 253u);
  EXPECT_EQ(leaf[2], 253);
  // The bool's tag comes directly after the filler, which proves that no byte of the refused
  // integer was kept.
  EXPECT_EQ(leaf[3 + 251], 39);
  EXPECT_EQ(recorder.Count("false"), 1u);
}

TEST(ChunkFileWriterTest, StringLengthLimit) {
  const KW_string longest(MAX_CHUNK_STRING_LENGTH, 'q');
  const Bytes leaf = Leaf_Bytes(0, [&](ChunkFileWriterClass& w) {
    EXPECT_TRUE(w.Write_String(longest));
    EXPECT_FALSE(w.Write_String(longest + "q"));
    EXPECT_FALSE(w.Write_String((longest + "q").c_str()));
    // The cast selects the overload for C strings; a null pointer is refused there rather than
    // stored as an empty string.
    EXPECT_FALSE(w.Write_String(static_cast<const char*>(nullptr)));
  });
  // The leaf holds just the length and the longest string, so the three refused calls added
  // nothing. The length bytes 0xFF 0xFF show that the limit is 65,535, the most 16 bits can hold.
  ASSERT_EQ(leaf.size(), 2u + MAX_CHUNK_STRING_LENGTH);
  EXPECT_EQ(leaf[0], 0xFF);
  EXPECT_EQ(leaf[1], 0xFF);
}

// The writer keeps as many chunks open as the reader opens, and no more: at the bound
// the deepest leaf and its value read back in every encoding; one more is refused and
// the file still reads back whole.
TEST(ChunkFileWriterTest, OpenChunksStopWhereTheReaderStops) {
  for (const uint32_t flags : {uint32_t(0), uint32_t(CHUNK_FLAG_TYPED | CHUNK_ENCODING_ZLIB),
                               uint32_t(CHUNK_FLAG_SECTIONED), uint32_t(CHUNK_ENCODING_XML)}) {
    SCOPED_TRACE(flags);
    MemoryFileClass file;
    ChunkFileWriterClass writer(&file, flags, 6, false);
    // Every chunk is nested in the one before, and the ids count from 0 so that the reader's loop
    // can check each level.
    for (int i = 0; i < MAX_OPEN_CHUNKS; ++i) ASSERT_TRUE(writer.Open_Chunk(uint32_t(i))) << i;
    EXPECT_EQ(writer.Get_Depth(), 255);
    EXPECT_FALSE(writer.Open_Chunk(999));
    EXPECT_EQ(writer.Get_Depth(), MAX_OPEN_CHUNKS);
    // The refused chunk must not count as a child of the deepest one, which would turn that leaf
    // into a container and make this write fail.
    EXPECT_TRUE(writer.Write_UInt32(0xC0FFEE));
    for (int i = 0; i < MAX_OPEN_CHUNKS; ++i) ASSERT_TRUE(writer.Close_Chunk()) << i;
    EXPECT_FALSE(writer.Close_Chunk());
    ASSERT_TRUE(writer.Finish());
    if (flags == 0) {
      // 255 chunk headers of 8 bytes and one 4-byte value; the containers add nothing beyond their
      // headers.
      EXPECT_EQ(Contents(file).size(), 36u + 255u * 8u + 4u);
    }

    // Made only after the writer has finished, so the count at the end covers the reading alone.
    AssertRecorder recorder;
    MemoryFileClass source;
    const Bytes bytes = Contents(file);
    source.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass reader(&source);
    ASSERT_TRUE(reader.Is_Valid());
    for (int i = 0; i < MAX_OPEN_CHUNKS; ++i) {
      ASSERT_TRUE(reader.Open_Chunk()) << i;
      ASSERT_EQ(reader.Get_Current_Chunk_ID(), uint32_t(i));
    }
    uint32_t value = 0;
    EXPECT_TRUE(reader.Read_UInt32(value));
    EXPECT_EQ(value, 0xC0FFEEu);
    for (int i = 0; i < MAX_OPEN_CHUNKS; ++i) ASSERT_TRUE(reader.Close_Chunk()) << i;
    // The file has a single outermost chunk, so once that is closed there is nothing left to open.
    EXPECT_FALSE(reader.Open_Chunk());
    EXPECT_EQ(recorder.Count(), 0u);
  }
}

// Each of these would store a tree the format cannot describe.
TEST(ChunkFileWriterTest, RefusesWritesThatWouldCorruptTheTree) {
  MemoryFileClass file;
  ChunkFileWriterClass writer(&file);
  const uint8_t byte = 1;
  EXPECT_FALSE(writer.Write(&byte, 1)) << "outside every chunk";
  EXPECT_FALSE(writer.Open_Micro_Chunk(1)) << "outside every chunk";
  EXPECT_FALSE(writer.Close_Chunk());
  EXPECT_FALSE(writer.Close_Micro_Chunk());
  ASSERT_TRUE(writer.Open_Chunk(1));
  ASSERT_TRUE(writer.Open_Chunk(2));
  // Closing a sub-chunk, even an empty one, has made chunk 1 a container, which is why raw bytes
  // are refused from here on.
  ASSERT_TRUE(writer.Close_Chunk());
  EXPECT_FALSE(writer.Write(&byte, 1)) << "into a container";
  EXPECT_FALSE(writer.Open_Micro_Chunk(1)) << "in a container";
  ASSERT_TRUE(writer.Open_Chunk(3));
  ASSERT_TRUE(writer.Write(&byte, 1));
  EXPECT_FALSE(writer.Open_Chunk(4)) << "a leaf holding bytes";
  ASSERT_TRUE(writer.Open_Micro_Chunk(1));
  EXPECT_FALSE(writer.Open_Micro_Chunk(2)) << "a second micro chunk";
  EXPECT_FALSE(writer.Open_Chunk(4)) << "inside a micro chunk";
  EXPECT_FALSE(writer.Close_Chunk()) << "with a micro chunk open";
  EXPECT_TRUE(writer.Close_Micro_Chunk());
  EXPECT_TRUE(writer.Close_Chunk());
  EXPECT_TRUE(writer.Close_Chunk());
  EXPECT_TRUE(writer.Finish());
  Bytes body;
  // Only the accepted calls show: container 1 with two children, empty leaf 2, and leaf 3 with 3
  // bytes. A refused open that was still counted would change 0x80000002.
  for (uint32_t v : {1u, 0x80000002u, 2u, 0u, 3u, 3u}) Append_U32(body, v);
  // The raw byte 1, then the micro chunk's id 1 and its size 0.
  Append(body, {1, 1, 0});
  EXPECT_EQ(Contents(file), Ordinary_File(0, body));
}

TEST(ChunkFileWriterTest, UnsupportedEncodingsWriteNothing) {
  for (uint32_t encoding : {3u, 4u, 15u}) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass writer(&file, encoding, 6, false);
      EXPECT_FALSE(writer.Is_Valid());
      EXPECT_FALSE(writer.Open_Chunk(1));
      EXPECT_FALSE(writer.Write_Int32(1));
      EXPECT_FALSE(writer.Finish());
    }
    // Checked after the scope ends, so neither Finish nor the destructor may write as much as a
    // header.
    EXPECT_EQ(file.Size(), 0) << encoding;
  }
  ChunkFileWriterClass no_file(nullptr);
  EXPECT_FALSE(no_file.Is_Valid());
}

// Inflating the compressed data stream gives the plain one, across many blocks.
TEST(ChunkFileWriterTest, CompressedFileHoldsTheDeflatedPlainBody) {
  Bytes big(100000);
  // A fixed seed gives the same bytes in every run. Only seven values occur, so each byte carries
  // less than 3 bits and compression has to shrink it well below half.
  uint32_t x = 12345;
  for (uint8_t& b : big) {
    x = x * 1103515245u + 12345u;
    b = uint8_t((x >> 16) % 7);  // compressible but not trivial
  }
  auto write = [&](ChunkFileWriterClass& writer) {
    writer.Open_Chunk(1);
    writer.Open_Chunk(2);
    writer.Write(big.data(), uint32_t(big.size()));
    writer.Close_Chunk();
    writer.Open_Chunk(3);
    writer.Write_String("tail");
    writer.Close_Chunk();
    writer.Close_Chunk();
  };
  MemoryFileClass plain_file;
  MemoryFileClass zlib_file;
  {
    ChunkFileWriterClass plain(&plain_file, 0, 6, false);
    // The native flag does not reach the file; the flags byte checked below holds the encoding 1
    // alone.
    ChunkFileWriterClass packed(&zlib_file, CHUNK_FLAG_NATIVE | CHUNK_ENCODING_ZLIB, 6, false);
    write(plain);
    write(packed);
    EXPECT_TRUE(plain.Finish());
    EXPECT_TRUE(packed.Finish());
  }
  const Bytes plain_bytes = Contents(plain_file);
  const Bytes zlib_bytes = Contents(zlib_file);
  ASSERT_GT(zlib_bytes.size(), 36u);
  EXPECT_EQ(zlib_bytes[4], 1);
  EXPECT_LT(zlib_bytes.size(), plain_bytes.size() / 2);
  uint32_t data_size;
  // The data size is the record's third number: 8 bytes of header start, 4 of CRC and 4 of data
  // offset put it at byte 16.
  std::memcpy(&data_size, zlib_bytes.data() + 16, 4);
  ASSERT_EQ(36u + data_size, zlib_bytes.size());
  const Bytes body(plain_bytes.begin() + 36, plain_bytes.end());
  // Some spare room lets a slightly too long result inflate and then show up in the comparison.
  // The call replaces the length with the true size, to which the buffer is cut.
  Bytes inflated(body.size() + 16);
  uLongf length = uLongf(inflated.size());
  ASSERT_EQ(uncompress(inflated.data(), &length, zlib_bytes.data() + 36, data_size), Z_OK);
  inflated.resize(length);
  // The plain body includes the chunk headers, so they are compressed together with the contents
  // in one zlib stream.
  EXPECT_EQ(inflated, body);
  // The record's CRC covers the stored (compressed) bytes.
  uint32_t stored_crc;
  std::memcpy(&stored_crc, zlib_bytes.data() + 8, 4);
  const Bytes streams(zlib_bytes.begin() + 36, zlib_bytes.end());
  // The four record fields after the CRC, bytes 12 to 27, taken as stored.
  const Bytes fields(zlib_bytes.begin() + 12, zlib_bytes.begin() + 28);
  EXPECT_EQ(stored_crc, Section_CRC(streams, fields));
}

// A file whose writes come back short after `limit` bytes.
class ShortFile : public MemoryFileClass {
 public:
  explicit ShortFile(int32_t limit) : Limit(limit) {}
  int32_t Write(const void* buffer, int32_t length) override {
    // The room left shrinks as the position advances, and the lower bound of 0 keeps the length
    // from going negative once the position is past the limit. The return value is then smaller
    // than the length asked for.
    const int32_t room = std::max(0, Limit - Tell());
    return MemoryFileClass::Write(buffer, std::min(length, room));
  }

 private:
  int32_t Limit;
};

TEST(ChunkFileWriterTest, ShortWriteOfTheTargetFailsTheResult) {
  // The whole file would take 36 + 8 + 4 = 48 bytes, so a limit of 40 lets the header through and
  // cuts the body.
  ShortFile file(40);
  ChunkFileWriterClass writer(&file);
  ASSERT_TRUE(writer.Is_Valid());
  EXPECT_TRUE(writer.Open_Chunk(1));
  EXPECT_TRUE(writer.Write_Int32(5));
  // The chunk calls still succeed here; the failure is reported by Finish, so a caller has to
  // check that result to know the file is complete.
  EXPECT_TRUE(writer.Close_Chunk());
  EXPECT_FALSE(writer.Finish());
  EXPECT_FALSE(writer.Finish()) << "done once, the result stays";
}

// Bytes allocated on this thread while a counted step runs.
thread_local bool CountingBytes = false;
// Both variables are per thread, so allocations made by other threads, whose flag stays false, do
// not disturb the count.
thread_local uint64_t CountedBytes = 0;

void Count_Bytes(size_t block_size, void*) {
  // Sizes are added and frees are not subtracted, so the sum measures total traffic, including
  // each regrown copy of a table, rather than peak use.
  if (CountingBytes) CountedBytes += block_size;
}

// The bytes allocated while `chunks` empty chunks are written into one container and the
// file finished.
uint64_t Bytes_To_Write_Chunks(uint32_t chunks, uint32_t flags) {
  MemoryFileClass file;
  Set_Allocation_Hook(Count_Bytes);
  CountedBytes = 0;
  CountingBytes = true;
  bool ok = false;
  {
    ChunkFileWriterClass writer(&file, flags);
    ok = writer.Open_Chunk(1);
    // Stops at the first failure, so a broken writer ends the loop early and is reported below.
    for (uint32_t i = 0; ok && i < chunks; ++i) ok = writer.Open_Chunk(12) && writer.Close_Chunk();
    ok = ok && writer.Close_Chunk() && writer.Finish();
  }
  CountingBytes = false;
  // The counting stops and the hook is removed before the expectation, so building a failure
  // message is not counted and later tests run without the hook.
  Set_Allocation_Hook(nullptr);
  EXPECT_TRUE(ok) << chunks << " chunks";
  return CountedBytes;
}

// A file of many chunks costs memory traffic in proportion to its chunks: the chunk table
// grows by a share of its size, not by a fixed step (which copies the whole table every
// 4,096 chunks: 4 times the chunks cost 16 times the bytes). Counted, not timed.
TEST(ChunkFileWriterTest, ManyChunksCostInProportionToTheirCount) {
  for (uint32_t flags : {0u, uint32_t(CHUNK_ENCODING_ZLIB), uint32_t(CHUNK_FLAG_SECTIONED)}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    const uint64_t small = Bytes_To_Write_Chunks(1u << 16, flags);
    const uint64_t large = Bytes_To_Write_Chunks(1u << 18, flags);
    // Also guards the division below against a zero divisor.
    ASSERT_GT(small, 0u) << "the allocator's hook saw nothing";
    const double ratio = double(large) / double(small);
    // Linear is about 4, the fixed step about 16.
    EXPECT_LT(ratio, 8.0) << small << " bytes for 65,536 chunks, " << large << " for 262,144";
  }
}

}  // namespace
