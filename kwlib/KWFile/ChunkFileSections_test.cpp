// Sectioned files: each outermost chunk is a section of its own, and in encoding 1 one
// deflate stream runs over all of them, fully flushed at each section's end. A section
// must read back the same whether the sections before it held bytes or not, and whether
// the caller read them or skipped them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"

namespace chunk_sections_test {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Contents;

struct Flags {
  const char* Name;
  uint32_t Value;
};

const Flags ZLIB_SECTIONED_FLAGS[] = {
    {"zlib-sectioned", CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED},
    {"zlib-sectioned-typed", CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED | CHUNK_FLAG_TYPED},
    {"zlib-sectioned-typed-big",
     CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED | CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN},
};

// What the first outermost chunk holds.
enum class First { EMPTY_LEAF, CONTAINER_OF_EMPTY_LEAF, LEAF_OF_4_BYTES };
// How the values of the chunks after it are written.
enum class Values { PLAIN, MICRO_CHUNKED };

const char* Name_Of(First first) {
  switch (first) {
    case First::EMPTY_LEAF: return "empty-leaf";
    case First::CONTAINER_OF_EMPTY_LEAF: return "container-of-empty-leaf";
    case First::LEAF_OF_4_BYTES: return "leaf-of-4-bytes";
  }
  return "?";
}

bool Write_First(ChunkFileWriterClass& w, First first) {
  switch (first) {
    case First::EMPTY_LEAF:
      return w.Open_Chunk(1) && w.Close_Chunk();
    case First::CONTAINER_OF_EMPTY_LEAF:
      return w.Open_Chunk(1) && w.Open_Chunk(2) && w.Close_Chunk() && w.Close_Chunk();
    case First::LEAF_OF_4_BYTES:
      return w.Open_Chunk(1) && w.Write_UInt32(0xA1B2C3D4) && w.Close_Chunk();
  }
  return false;
}

bool Write_Values(ChunkFileWriterClass& w, uint32_t id, uint32_t a, uint32_t b, Values values) {
  bool ok = w.Open_Chunk(id);
  if (values == Values::MICRO_CHUNKED) {
    ok &= w.Open_Micro_Chunk(5) && w.Write_UInt32(a) && w.Close_Micro_Chunk();
    ok &= w.Open_Micro_Chunk(6) && w.Write_UInt32(b) && w.Close_Micro_Chunk();
  } else {
    ok &= w.Write_UInt32(a) && w.Write_UInt32(b);
  }
  return ok && w.Close_Chunk();
}

// The first chunk, then chunk 3 {7, 8}, an empty leaf 4, and chunk 5 {9, 10}.
Bytes Write_File(uint32_t flags, First first, Values values) {
  MemoryFileClass file;
  ChunkFileWriterClass w(&file, flags);
  bool ok = Write_First(w, first);
  ok &= Write_Values(w, 3, 7, 8, values);
  ok &= w.Open_Chunk(4) && w.Close_Chunk();
  ok &= Write_Values(w, 5, 9, 10, values);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(w.Finish());
  return Contents(file);
}

void Expect_Values(ChunkFileReaderClass& r, uint32_t id, uint32_t a, uint32_t b, Values values,
                   const std::string& where) {
  ASSERT_TRUE(r.Open_Chunk()) << where << " chunk " << id;
  EXPECT_EQ(r.Get_Current_Chunk_ID(), id) << where;
  uint32_t got_a = 0, got_b = 0;
  if (values == Values::MICRO_CHUNKED) {
    EXPECT_TRUE(r.Open_Micro_Chunk()) << where;
    EXPECT_TRUE(r.Read_UInt32(got_a)) << where;
    EXPECT_TRUE(r.Close_Micro_Chunk()) << where;
    EXPECT_TRUE(r.Open_Micro_Chunk()) << where;
    EXPECT_TRUE(r.Read_UInt32(got_b)) << where;
    EXPECT_TRUE(r.Close_Micro_Chunk()) << where;
  } else {
    EXPECT_TRUE(r.Read_UInt32(got_a)) << where;
    EXPECT_TRUE(r.Read_UInt32(got_b)) << where;
  }
  EXPECT_EQ(got_a, a) << where;
  EXPECT_EQ(got_b, b) << where;
  EXPECT_TRUE(r.Close_Chunk()) << where;
}

// Reads the file with the first chunk's contents read or skipped (closed at once).
void Expect_File(const Bytes& bytes, First first, Values values, bool read_first,
                 const std::string& where) {
  MemoryFileClass file("sections.chk");
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass r(&file);
  ASSERT_TRUE(r.Is_Valid()) << where;
  ASSERT_TRUE(r.Open_Chunk()) << where;
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u) << where;
  if (read_first && first == First::CONTAINER_OF_EMPTY_LEAF) {
    ASSERT_TRUE(r.Open_Chunk()) << where;
    EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u) << where;
    EXPECT_TRUE(r.Close_Chunk()) << where;
  } else if (read_first && first == First::LEAF_OF_4_BYTES) {
    uint32_t value = 0;
    EXPECT_TRUE(r.Read_UInt32(value)) << where;
    EXPECT_EQ(value, 0xA1B2C3D4u) << where;
  }
  EXPECT_TRUE(r.Close_Chunk()) << where;
  Expect_Values(r, 3, 7, 8, values, where);
  ASSERT_TRUE(r.Open_Chunk()) << where;
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 4u) << where;
  EXPECT_TRUE(r.Close_Chunk()) << where;
  Expect_Values(r, 5, 9, 10, values, where);
  EXPECT_FALSE(r.Open_Chunk()) << where << ": end of file";
}

// Twelve rows: three sets of flags, a first chunk that holds no data bytes (an empty
// leaf, or a container of one), values plain or in micro chunks; each read with the
// first chunk read and skipped. The rows with a first leaf of 4 bytes, and the same
// shapes plain sectioned and zlib unsectioned, are controls.
TEST(ChunkFileSectionsTest, ChunksAfterAnEmptyFirstSectionReadBack) {
  std::vector<Flags> flag_sets(std::begin(ZLIB_SECTIONED_FLAGS), std::end(ZLIB_SECTIONED_FLAGS));
  flag_sets.push_back({"sectioned", CHUNK_FLAG_SECTIONED});
  flag_sets.push_back({"zlib", CHUNK_ENCODING_ZLIB | CHUNK_FLAG_TYPED});
  for (const Flags& flags : flag_sets) {
    for (First first : {First::EMPTY_LEAF, First::CONTAINER_OF_EMPTY_LEAF, First::LEAF_OF_4_BYTES}) {
      for (Values values : {Values::PLAIN, Values::MICRO_CHUNKED}) {
        const Bytes bytes = Write_File(flags.Value, first, values);
        for (bool read_first : {true, false}) {
          const std::string where = std::string(flags.Name) + " / " + Name_Of(first) + " / " +
                                    (values == Values::PLAIN ? "plain" : "micro-chunked") +
                                    (read_first ? " / first read" : " / first skipped");
          Expect_File(bytes, first, values, read_first, where);
        }
      }
    }
  }
}

// Files already written in this form: Open_Chunk(1); Close_Chunk(); Open_Chunk(3);
// Write_UInt32(7); Write_UInt32(8); Close_Chunk(); Finish(), encoding 1, sectioned, untyped,
// little-endian. The first section's data is the stream's header and an empty flush
// block; the second's starts where that left off.
const uint8_t WRITTEN_WITH_EMPTY_FIRST_SECTION[] = {
    // clang-format off
    // header, first record {0, 8, 7, 15, CRC}, user data
    0x43, 0x48, 0x02, 0x01, 0x11, 0xff, 0xff, 0xff,
    0xc6, 0x95, 0x1d, 0x3b, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
    0x0f, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // section 1: data, table
    0x78, 0x9c, 0x00, 0x00, 0x00, 0xff, 0xff,
    0x78, 0x9c, 0x62, 0x64, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
    // second record {CRC, 0, 13, 13, 13}, section 2: data, table
    0xc6, 0x2b, 0x85, 0xa9, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00,
    0x0d, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00,
    0x62, 0x67, 0x60, 0x60, 0xe0, 0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
    0x62, 0x66, 0x60, 0x60, 0xe0, 0x00, 0x62, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
    // last record, zero; the ends of both streams
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x60, 0x00, 0x10,
    0x03, 0x00, 0x00, 0x58, 0x00, 0x0d,
    // clang-format on
};

TEST(ChunkFileSectionsTest, StoredFileWithAnEmptyFirstSectionReadsBack) {
  MemoryFileClass file("stored.chk");
  file.Copy_From_Buffer(WRITTEN_WITH_EMPTY_FIRST_SECTION, sizeof WRITTEN_WITH_EMPTY_FIRST_SECTION);
  ChunkFileReaderClass r(&file);
  ASSERT_TRUE(r.Is_Valid());
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u);
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u);
  EXPECT_TRUE(r.Close_Chunk());
  Expect_Values(r, 3, 7, 8, Values::PLAIN, "stored");
  EXPECT_FALSE(r.Open_Chunk());
}

}  // namespace chunk_sections_test
