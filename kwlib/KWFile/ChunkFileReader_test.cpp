/*
 * Tests the reader on files made by the writer, on small files put together byte by byte, and on
 * damaged or contradictory ones. Write_Tree fixes one tree of chunks, Tree_File stores it in a
 * given form, and the round-trip tests read it back in the same order, so the two sides must be
 * changed together. Craft and Body lay out little-endian files at fixed positions that several
 * tests then patch. The section tests build their files with StreamEncoder and Record_Bytes and
 * judge the reader by the bytes that Counting sees it take from the file.
 */
#include "KWFile/ChunkFileReader.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KWDebug/LogManager.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/XMLParser.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/AssertRecorder.h"

namespace {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Append;
using chunk_test::Append_U32;
using chunk_test::Contents;

// Compared with the expression text the reader reports, so it has to match that text character for
// character.
const char* const DEPTH_ASSERT = "StackIndex < MAX_CHUNK_DEPTH - 1";

// A hand-made little-endian file: header of the given version, first record {0,
// data offset, data size, 0, 0}, user data, then `after_header` (padding and body).
Bytes Craft(const Bytes& body, uint8_t minor = 1, uint8_t flags = 0, uint32_t data_offset = 8,
            const Bytes& padding = {}) {
  // These 8 bytes put the record fields at bytes 8, 12, 16, 20 and 24, the user data at 28 and
  // whatever follows at 36. Tests that patch a field count on these positions.
  Bytes file = {'C', 'H', 2, minor, flags, 0xFF, 0xFF, 0xFF};
  // The data size is that of the body without the padding, so a caller that passes padding must
  // raise data_offset by the same amount.
  for (uint32_t v : {0u, data_offset, uint32_t(body.size()), 0u, 0u}) Append_U32(file, v);
  Append(file, Bytes(8, 0));
  Append(file, padding);
  Append(file, body);
  return file;
}

// Chunk headers and bytes of a data stream.
struct Body {
  Bytes Data;
  // The size is written as given and not compared with the bytes that follow. That lets a test
  // claim more than it stores, such as a leaf of 100 bytes with 3 behind it.
  Body& Chunk(uint32_t id, uint32_t size) {
    Append_U32(Data, id);
    Append_U32(Data, size);
    return *this;
  }
  // For a container the size field holds the number of direct sub-chunks, with the container bit
  // set, and not a length in bytes.
  Body& Container(uint32_t id, uint32_t count) { return Chunk(id, CHUNK_CONTAINER_BIT | count); }
  Body& Raw(const Bytes& bytes) {
    Append(Data, bytes);
    return *this;
  }
};

// A reader over its own copy of the bytes.
struct Source {
  // The reader keeps a pointer to File and does not own it, so a Source has to be declared before
  // its reader and outlive it.
  explicit Source(const Bytes& bytes, const char* name = "test.chk") : File(name) {
    File.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  }
  MemoryFileClass File;
};

// A file that counts the bytes read from it.
template <typename Base>
class Counting : public Base {
 public:
  using Base::Base;
  int32_t Read(void* buffer, int32_t length) override {
    const int32_t got = Base::Read(buffer, length);
    // A result of zero or less is not added: a negative one cast to unsigned would make the total
    // huge.
    if (got > 0) BytesRead += uint64_t(got);
    return got;
  }
  uint64_t BytesRead = 0;
};

// Every chunk and micro chunk, with the value reads a loader would try; returns the
// chunks opened. Nothing here may crash, hang or overrun whatever the bytes are.
void Walk_Level(ChunkFileReaderClass& reader) {
  while (reader.Open_Chunk()) {
    if (reader.Is_Current_Chunk_Container()) {
      // The recursion is as deep as the file's nesting, which the reader limits to 255 open
      // chunks, so a crafted file cannot exhaust the call stack here.
      Walk_Level(reader);
    } else {
      for (int i = 0; reader.Open_Micro_Chunk(); ++i) {
        int32_t i32;
        int64_t i64;
        bool flag;
        KW_string text;
        char buffer[8];
        uint8_t raw[16];
        // Adding i makes the choice of read depend on position as well as id, so values also meet
        // reads of another type. Micro chunk 1 in first place gives 1, a String and an Int64;
        // micro chunk 2 in second place gives 3, a Raw. The results are ignored on purpose.
        switch ((reader.Get_Current_Micro_Chunk_ID() + i) % 4) {
          case 0: reader.Read_Int32(i32); reader.Read_Bool(flag); break;
          case 1: reader.Read_String(text); reader.Read_Int64(i64); break;
          case 2: reader.Read_String(buffer, sizeof buffer); break;
          default: reader.Read_Raw(raw, sizeof raw); break;
        }
        // Needed after failed reads too: it skips what is left, so the next Open_Micro_Chunk
        // starts at the right byte.
        reader.Close_Micro_Chunk();
      }
      KW_string text;
      // Reached when no further micro chunk opens. What is left of the leaf is tried as a String,
      // which covers leaves holding bare values.
      reader.Read_String(text);
    }
    reader.Close_Chunk();
  }
}

uint32_t Walk(const Bytes& bytes) {
  Source source(bytes);
  ChunkFileReaderClass reader(&source.File);
  Walk_Level(reader);
  while (reader.Get_Depth() > 0) reader.Close_Chunk();
  // The count includes chunks that Close_Chunk opened while skipping, so for an intact file it is
  // the number of chunks in the whole tree.
  return reader.Get_Chunks_Opened();
}

// Round trips ---------------------------------------------------------------------------

struct Form {
  const char* Name;
  uint32_t Flags;
  // Goes to the writer's constructor alone. The reader is not told, so both settings must give
  // files that it reads alike.
  bool InMemory;
};

// GoogleTest finds this overload by argument type and prints the name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const Form& form, std::ostream* out) { *out << form.Name; }

// The names become parts of test names, so they must be unique and made of letters, digits or
// underscores. The flags are compared with Get_Flags exactly, so an entry has to list the very
// bits the writer stores.
const Form FORMS[] = {
    {"Plain", 0, false},
    {"Zlib", CHUNK_ENCODING_ZLIB, false},
    {"Sectioned", CHUNK_FLAG_SECTIONED, false},
    {"SectionedInMemory", CHUNK_FLAG_SECTIONED, true},
    {"ZlibSectioned", CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED, false},
    {"ZlibSectionedInMemory", CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED, true},
    {"Typed", CHUNK_FLAG_TYPED, false},
    {"TypedZlibSectioned", CHUNK_FLAG_TYPED | CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED, false},
    {"BigEndian", CHUNK_FLAG_BIG_ENDIAN, false},
    {"BigEndianTypedZlib", CHUNK_FLAG_BIG_ENDIAN | CHUNK_FLAG_TYPED | CHUNK_ENCODING_ZLIB, false},
    {"BigEndianTypedSectioned", CHUNK_FLAG_BIG_ENDIAN | CHUNK_FLAG_TYPED | CHUNK_FLAG_SECTIONED,
     false},
};

// The eight bytes all differ, so a swap of the wrong width or a lost half shows up in the
// comparison.
const KWTimeType TIME = KWTimeType::From_UInt64(0x8877665544332211ull);
constexpr uint32_t LEAF_COUNT = 5000;  // more table entries than the first table block

// A fixed seed gives the writing and the reading side the same bytes without storing them. The
// sequence looks random, so zlib can hardly shrink it and the stored stream stays long in the
// compressed forms as well.
Bytes Big_Bytes() {
  Bytes big(100000);
  uint32_t x = 99;
  for (uint8_t& b : big) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo a power of two repeat after
    // short periods.
    b = uint8_t(x >> 24);
  }
  return big;
}

// Builds 100 { 101, 102 { 103, 104, 105 { 106 } } }, then 200 with LEAF_COUNT leaves, then 300.
// The &= does not short-circuit, so later lines run after a failure and the result is false if one
// of them failed.
bool Write_Tree(ChunkFileWriterClass& w) {
  bool ok = w.Open_Chunk("Outer", 100);
  ok &= w.Open_Chunk(101);
  ok &= w.Open_Micro_Chunk(1) && w.Write_Int32(-5) && w.Close_Micro_Chunk();
  ok &= w.Open_Micro_Chunk(2) && w.Write_String("hello") && w.Close_Micro_Chunk();
  ok &= w.Open_Micro_Chunk(3) && w.Write_Bool(true) && w.Write_Time(TIME) &&
        w.Write_Pointer(0xCAFEF00D) && w.Close_Micro_Chunk();
  ok &= w.Open_Micro_Chunk(4) && w.Write_Int64(-1234567890123ll) && w.Close_Micro_Chunk();
  // An id above 127 would come back negative if it passed through a signed byte on the way.
  ok &= w.Open_Micro_Chunk(200) && w.Write_Raw("abc", 3) && w.Close_Micro_Chunk();
  ok &= w.Close_Chunk();
  ok &= w.Open_Chunk(102);
  const Bytes big = Big_Bytes();
  // 100,000 bytes are more than a 16-bit length can express, so this leaf needs the full 32-bit
  // size.
  ok &= w.Open_Chunk(103) && w.Write_Raw(big.data(), uint32_t(big.size())) && w.Close_Chunk();
  // A leaf without bytes: opening and closing it must work although there is nothing to read or
  // skip.
  ok &= w.Open_Chunk(104) && w.Close_Chunk();
  ok &= w.Open_Chunk(105) && w.Open_Chunk(106) && w.Write_UInt32(106) && w.Close_Chunk() &&
        w.Close_Chunk();
  ok &= w.Close_Chunk();
  ok &= w.Close_Chunk();
  ok &= w.Open_Chunk(200);
  for (uint32_t i = 0; i < LEAF_COUNT; ++i)
    ok &= w.Open_Chunk(1000 + i) && w.Write_UInt32(i) && w.Close_Chunk();
  ok &= w.Close_Chunk();
  // The longest string allowed, then 64 set bits, then an empty string. Ending on the empty one
  // checks that its length is consumed and the leaf comes out at exactly 0 bytes left.
  ok &= w.Open_Chunk(300) && w.Write_String(KW_string(MAX_CHUNK_STRING_LENGTH, 's')) &&
        w.Write_UInt64(~0ull) && w.Write_String("") && w.Close_Chunk();
  return ok;
}

Bytes Tree_File(const Form& form) {
  MemoryFileClass file;
  ChunkFileWriterClass writer(&file, form.Flags, 6, form.InMemory);
  EXPECT_TRUE(Write_Tree(writer));
  EXPECT_TRUE(writer.Finish());
  return Contents(file);
}

// Stands for "do not compare", used where tags make the size depend on the form. One bit of the
// stored field marks containers, so no real size can have all bits set.
constexpr uint32_t ANY_SIZE = ~0u;

void Expect_Chunk(ChunkFileReaderClass& r, uint32_t id, bool container, uint32_t size) {
  // An ASSERT in a helper leaves the helper and not the test, so after a chunk fails to open the
  // caller goes on and reports further failures. Look at the first one.
  ASSERT_TRUE(r.Open_Chunk()) << id;
  EXPECT_EQ(r.Get_Current_Chunk_ID(), id);
  EXPECT_EQ(r.Is_Current_Chunk_Container(), container) << id;
  if (size != ANY_SIZE) {
    EXPECT_EQ(r.Get_Current_Chunk_Size(), size) << id;
  }
}

void Expect_Micro(ChunkFileReaderClass& r, uint8_t id) {
  ASSERT_TRUE(r.Open_Micro_Chunk()) << int(id);
  EXPECT_EQ(r.Get_Current_Micro_Chunk_ID(), id);
}

// Mirrors what Write_Tree puts into chunk 101, value by value. The micro chunks are read in file
// order, so a change there needs the same change here.
void Read_Leaf_101(ChunkFileReaderClass& r) {
  Expect_Micro(r, 1);
  int32_t i32 = 0;
  EXPECT_TRUE(r.Read_Int32(i32));
  EXPECT_EQ(i32, -5);
  // Holds in typed and untyped forms alike, because the tag counts among the micro chunk's bytes
  // and the read has consumed it.
  EXPECT_EQ(r.Get_Micro_Chunk_Bytes_Left(), 0u);
  EXPECT_TRUE(r.Close_Micro_Chunk());
  Expect_Micro(r, 2);
  KW_string text;
  EXPECT_TRUE(r.Read_String(text));
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(r.Close_Micro_Chunk());
  Expect_Micro(r, 3);
  bool flag = false;
  KWTimeType time;
  uint32_t key = 0;
  EXPECT_TRUE(r.Read_Bool(flag));
  EXPECT_TRUE(r.Read_Time(time));
  EXPECT_TRUE(r.Read_Pointer(key));
  EXPECT_TRUE(flag);
  EXPECT_EQ(time.Get_UInt64(), TIME.Get_UInt64());
  EXPECT_EQ(key, 0xCAFEF00Du);
  EXPECT_TRUE(r.Close_Micro_Chunk());
  Expect_Micro(r, 4);
  int64_t i64 = 0;
  EXPECT_TRUE(r.Read_Int64(i64));
  EXPECT_EQ(i64, -1234567890123ll);
  EXPECT_TRUE(r.Close_Micro_Chunk());
  Expect_Micro(r, 200);
  // One byte longer than the value and zeroed, so the three characters read are terminated for the
  // string comparison.
  char raw[4] = {};
  uint32_t count = 0;
  EXPECT_TRUE(r.Read_Raw(raw, 3, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(raw, "abc");
  EXPECT_TRUE(r.Close_Micro_Chunk());
  // The five micro chunks fill the leaf to its last byte, so a sixth must be refused at the exact
  // end.
  EXPECT_FALSE(r.Open_Micro_Chunk());
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u);
}

class ChunkFileRoundTripTest : public ::testing::TestWithParam<Form> {};

TEST_P(ChunkFileRoundTripTest, EveryChunkAndValueReadsBack) {
  const Form& form = GetParam();
  const Bytes bytes = Tree_File(form);
  Source source(bytes);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  EXPECT_EQ(r.Get_Version_Major(), 2);
  EXPECT_EQ(r.Get_Version_Minor(), 1);
  EXPECT_EQ(r.Get_Flags(), form.Flags);
  // Starting from -1 shows that the zeros come from the reader.
  int32_t user[2] = {-1, -1};
  r.Get_User_Data(user[0], user[1]);
  EXPECT_EQ(user[0], 0);
  EXPECT_EQ(user[1], 0);

  Expect_Chunk(r, 100, true, 2);
  Expect_Chunk(r, 101, false, ANY_SIZE);
  Read_Leaf_101(r);
  EXPECT_TRUE(r.Close_Chunk());
  Expect_Chunk(r, 102, true, 3);
  const Bytes big = Big_Bytes();
  // In typed files a Raw value carries a tag byte and a 4-byte length, so the leaf has 100,005
  // bytes instead of 100,000.
  Expect_Chunk(r, 103, false, uint32_t(big.size()) + (r.Is_Typed() ? 5u : 0u));
  Bytes got(big.size());
  EXPECT_TRUE(r.Read_Raw(got.data(), uint32_t(got.size())));
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(r.Close_Chunk());
  Expect_Chunk(r, 104, false, 0);
  EXPECT_TRUE(r.Close_Chunk());
  Expect_Chunk(r, 105, true, 1);
  Expect_Chunk(r, 106, false, r.Is_Typed() ? 5 : 4);
  uint32_t u32 = 0;
  EXPECT_TRUE(r.Read_UInt32(u32));
  EXPECT_EQ(u32, 106u);
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_TRUE(r.Close_Chunk());
  // The false marks the end of the sub-chunks and leaves 102 open; the Close_Chunk that follows is
  // still needed to get back to 100.
  EXPECT_FALSE(r.Open_Chunk()) << "end of 102";
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_FALSE(r.Open_Chunk()) << "end of 100";
  EXPECT_TRUE(r.Close_Chunk());

  Expect_Chunk(r, 200, true, LEAF_COUNT);
  for (uint32_t i = 0; i < LEAF_COUNT; ++i) {
    // ASSERT is used in this loop so that one misplaced chunk ends the test instead of printing
    // thousands of failures.
    ASSERT_TRUE(r.Open_Chunk()) << i;
    ASSERT_EQ(r.Get_Current_Chunk_ID(), 1000 + i);
    ASSERT_TRUE(r.Read_UInt32(u32));
    ASSERT_EQ(u32, i);
    ASSERT_TRUE(r.Close_Chunk());
  }
  EXPECT_FALSE(r.Open_Chunk());
  EXPECT_TRUE(r.Close_Chunk());

  Expect_Chunk(r, 300, false, ANY_SIZE);
  KW_string text;
  EXPECT_TRUE(r.Read_String(text));
  EXPECT_EQ(text, KW_string(MAX_CHUNK_STRING_LENGTH, 's'));
  int64_t i64 = 0;
  // Written with Write_UInt64 as all ones. The two widths share a tag, so the signed read succeeds
  // and gives -1.
  EXPECT_TRUE(r.Read_Int64(i64));
  EXPECT_EQ(i64, -1);
  // Given another value first, so that an empty result must have been stored by the read.
  text = "x";
  EXPECT_TRUE(r.Read_String(text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u);
  EXPECT_TRUE(r.Close_Chunk());

  EXPECT_FALSE(r.Open_Chunk()) << "end of file";
  EXPECT_EQ(r.Get_Depth(), 0);
  // Seven chunks from 100 to 106, chunk 200, its 5000 leaves and chunk 300 make 5009.
  EXPECT_EQ(r.Get_Chunks_Opened(), 7u + 1u + LEAF_COUNT + 1u);
}

// Close_Chunk skips what was not read: micro chunks, sub-chunks and their nested chunks.
TEST_P(ChunkFileRoundTripTest, CloseChunkSkipsUnreadSubChunks) {
  const Bytes bytes = Tree_File(GetParam());
  Source source(bytes);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  Expect_Chunk(r, 100, true, 2);
  Expect_Chunk(r, 101, false, ANY_SIZE);
  Expect_Micro(r, 1);
  EXPECT_TRUE(r.Close_Chunk()) << "with the micro chunk open";
  EXPECT_FALSE(r.Is_Micro_Chunk_Open());
  EXPECT_TRUE(r.Close_Chunk()) << "skips 102, 103 to 106";
  Expect_Chunk(r, 200, true, LEAF_COUNT);
  Expect_Chunk(r, 1000, false, ANY_SIZE);
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_TRUE(r.Close_Chunk()) << "skips the other leaves";
  Expect_Chunk(r, 300, false, ANY_SIZE);
  KW_string text;
  EXPECT_TRUE(r.Read_String(text));
  EXPECT_EQ(text.size(), MAX_CHUNK_STRING_LENGTH);
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_FALSE(r.Open_Chunk());
  // Skipping walks the skipped chunks.
  EXPECT_EQ(r.Get_Chunks_Opened(), 7u + 1u + LEAF_COUNT + 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, ChunkFileRoundTripTest, ::testing::ValuesIn(FORMS),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           return std::string(info.param.Name);
                         });

class ChunkFileDiskTest : public file_test::ScratchFolderTest {};

TEST_F(ChunkFileDiskTest, DiskFileRoundTrip) {
  {
    FileClass out("save.chk");
    ChunkFileWriterClass writer(&out, CHUNK_FLAG_NATIVE | CHUNK_ENCODING_ZLIB | CHUNK_FLAG_TYPED,
                                6, false);
    EXPECT_TRUE(Write_Tree(writer));
    EXPECT_TRUE(writer.Finish());
    // The file is closed before it is opened again for reading, after Finish has written what the
    // writer still held.
    out.Close();
  }
  Register_Loose_File("save.chk");
  {
    FileClass in("save.chk");
    ChunkFileReaderClass r(&in);
    ASSERT_TRUE(r.Is_Valid());
    Expect_Chunk(r, 100, true, 2);
    Expect_Chunk(r, 101, false, ANY_SIZE);
    Read_Leaf_101(r);
    EXPECT_TRUE(r.Close_Chunk());
    // Closes 100 with 102 unread, so more than 100,000 bytes are skipped through the inflate
    // stream of a disk file.
    EXPECT_TRUE(r.Close_Chunk());
    Expect_Chunk(r, 200, true, LEAF_COUNT);
  }
}

// An XML text above the XML reader's bound is refused from the open file's size, before
// any of it is read: the files are sparse, reading one would cost its size in memory.
TEST_F(ChunkFileDiskTest, XMLTextAboveTheBoundIsRefusedBeforeItIsRead) {
  MemoryFileClass xml;
  {
    ChunkFileWriterClass writer(&xml, CHUNK_ENCODING_XML | CHUNK_FLAG_TYPED);
    EXPECT_TRUE(writer.Open_Chunk(7) && writer.Write_Int32(5) && writer.Close_Chunk());
    EXPECT_TRUE(writer.Finish());
  }
  const Bytes text = Contents(xml);
  const struct {
    const char* Name;
    // The size the file is set to once the text is in it: unchanged, one byte over the bound, or
    // 1,572,864,000 bytes, which still fits a signed 32-bit size.
    uint64_t Size;
    bool Valid;
  } cases[] = {
      {"small.chk", text.size(), true},
      {"over.chk", uint64_t(XML_MAX_FILE_SIZE) + 1, false},
      {"huge.chk", uint64_t(1500) * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    file_test::Write_File_Bytes(c.Name, text);
    // Growing a file this way fills it with zeros after the text, so the start still looks like a
    // good XML file and only the size speaks against it.
    std::filesystem::resize_file(c.Name, c.Size);
    Register_Loose_File(c.Name);
    Counting<FileClass> in(c.Name);
    ChunkFileReaderClass r(&in);
    EXPECT_EQ(r.Is_Valid(), c.Valid) << c.Name;
    // The binary header is tried first.
    EXPECT_LE(in.BytesRead, CHUNK_FILE_HEADER_SIZE + (c.Valid ? c.Size : 0)) << c.Name;
  }
}

// Crafted files -------------------------------------------------------------------------

TEST(ChunkFileReaderTest, VersionDecidesWhereTheFirstSectionStarts) {
  // The same layout: 2.0 counts the data offset from the end of the 36-byte header,
  // 2.1 from the end of the first record (byte 28).
  const Bytes body = Body().Chunk(7, 3).Raw({'a', 'b', 'c'}).Data;
  const Bytes padding = {'X', 'X', 'X', 'X'};
  const struct {
    uint8_t Minor;
    uint32_t Offset;
  } cases[] = {{0, 4}, {1, 12}};
  // Both cases put the body at byte 40: 36 + 4 for version 2.0 and 28 + 12 for 2.1. Starting at
  // the wrong base would take X characters for a chunk header.
  for (const auto& c : cases) {
    Source source(Craft(body, c.Minor, 0, c.Offset, padding));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Is_Valid()) << int(c.Minor);
    EXPECT_EQ(r.Get_Version_Minor(), c.Minor);
    ASSERT_TRUE(r.Open_Chunk());
    EXPECT_EQ(r.Get_Current_Chunk_ID(), 7u);
    char text[4] = {};
    EXPECT_TRUE(r.Read(text, 3));
    EXPECT_STREQ(text, "abc");
  }
}

TEST(ChunkFileReaderTest, UserDataIsNeverSwapped) {
  // Craft writes little-endian numbers, so the record and the chunk header are patched to
  // big-endian below. The chunk's size is 0 and reads the same either way.
  Bytes bytes = Craft(Body().Chunk(1, 0).Data, 1, CHUNK_FLAG_BIG_ENDIAN);
  // Big-endian record fields.
  const uint8_t record[16] = {0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // Starts at byte 12 because the record's first field, at byte 8, is zero in both orders.
  std::memcpy(bytes.data() + 12, record, sizeof record);
  const int32_t user[2] = {0x11223344, -5};
  // Copied in the host's own byte order and expected back unchanged, although the rest of the
  // header is swapped.
  std::memcpy(bytes.data() + 28, user, sizeof user);
  // Byte 36 is the start of the chunk id. Moving the 1 from its first byte to its last turns 01 00
  // 00 00 into 00 00 00 01.
  bytes[36 + 3] = 1;  // chunk id 1, big-endian
  bytes[36] = 0;
  Source source(bytes);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  EXPECT_FALSE(r.Is_Native());
  int32_t first = 0, second = 0;
  r.Get_User_Data(first, second);
  EXPECT_EQ(first, 0x11223344);
  EXPECT_EQ(second, -5);
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 1u);
  EXPECT_EQ(r.Get_First_Record().DataSize, 8u);
}

TEST(ChunkFileReaderTest, NotAChunkFileLeavesTheReaderInvalid) {
  const Bytes good = Craft(Body().Chunk(1, 0).Data);
  Bytes version22 = good;
  version22[3] = 2;
  Bytes magic = good;
  magic[1] = 'X';
  Bytes xml_encoding = good;
  xml_encoding[4] = CHUNK_ENCODING_XML;
  Bytes encoding3 = good;
  encoding3[4] = 3;
  // One byte short of the 36-byte header.
  const Bytes short_file(good.begin(), good.begin() + 35);
  Bytes beyond = good;
  beyond[16] = 9;  // data size 9 of an 8-byte stream
  // Each of these fails as a binary file and then as XML text, since neither form fits. The
  // operations are tried afterwards to show that an invalid reader answers false instead of
  // touching its streams.
  for (const Bytes& bytes : {version22, magic, xml_encoding, encoding3, short_file, beyond, Bytes()}) {
    Source source(bytes);
    ChunkFileReaderClass r(&source.File);
    EXPECT_FALSE(r.Is_Valid());
    EXPECT_FALSE(r.Open_Chunk());
    EXPECT_FALSE(r.Open_Micro_Chunk());
    uint8_t byte;
    EXPECT_FALSE(r.Read(&byte, 1));
    EXPECT_FALSE(r.Close_Chunk());
  }
  ChunkFileReaderClass no_file(nullptr);
  EXPECT_FALSE(no_file.Is_Valid());
}

TEST(ChunkFileReaderTest, ChunkFileMayStartInsideTheFile) {
  Bytes bytes = {'j', 'u', 'n', 'k'};
  Append(bytes, Craft(Body().Chunk(5, 1).Raw({'z'}).Data));
  Source source(bytes);
  // The reader takes the file's position at construction as the start of the chunk file, so the
  // seek must come first. Offsets then count from byte 4.
  source.File.Seek(4, FILE_SEEK_BEGIN);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  ASSERT_TRUE(r.Open_Chunk());
  char c = 0;
  EXPECT_TRUE(r.Read(&c, 1));
  EXPECT_EQ(c, 'z');
}

TEST(ChunkFileReaderTest, ChunkBoundaries) {
  const Bytes body =
      Body().Container(1, 1).Chunk(2, 3).Raw({'a', 'b', 'c'}).Chunk(3, 1).Raw({'z'}).Data;
  Source source(Craft(body));
  ChunkFileReaderClass r(&source.File);
  uint8_t buffer[4] = {};
  EXPECT_FALSE(r.Read(buffer, 1)) << "outside every chunk";
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_FALSE(r.Read(buffer, 1)) << "in a container";
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_FALSE(r.Open_Chunk()) << "inside a leaf";
  // Preset to 99, so the 0 expected below shows that a refused read still sets the count.
  uint32_t got = 99;
  EXPECT_FALSE(r.Read(buffer, 4, &got)) << "4 bytes of a 3-byte leaf";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 3u);
  EXPECT_TRUE(r.Read(nullptr, 1)) << "skips";
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 2u);
  EXPECT_TRUE(r.Close_Chunk()) << "skips the rest";
  EXPECT_FALSE(r.Open_Chunk()) << "end of the container";
  EXPECT_EQ(r.Get_Depth(), 1);
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_EQ(r.Get_Depth(), 0);
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 3u);
  EXPECT_TRUE(r.Read(buffer, 1));
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_FALSE(r.Open_Chunk());
  EXPECT_FALSE(r.Close_Chunk()) << "nothing open";
}

TEST(ChunkFileReaderTest, TypedReadOfAnotherTypeFails) {
  MemoryFileClass file;
  {
    // The file is not finished explicitly here. The inner block ends the writer's life before
    // Contents takes the bytes.
    ChunkFileWriterClass w(&file, CHUNK_FLAG_TYPED);
    w.Open_Chunk(1);
    w.Open_Micro_Chunk(1);
    w.Write_Bool(true);
    w.Close_Micro_Chunk();
    w.Open_Micro_Chunk(2);
    w.Write_Int32(7);
    w.Close_Micro_Chunk();
    w.Write_Int32(9);
    w.Close_Chunk();
  }
  Source source(Contents(file));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  ASSERT_TRUE(r.Open_Micro_Chunk());
  int32_t value = 123;
  EXPECT_FALSE(r.Read_Int32(value));
  EXPECT_EQ(value, 123);
  // The failed read has consumed the tag and not the value; closing skips the rest, and the next
  // micro chunk opens where it should.
  EXPECT_TRUE(r.Close_Micro_Chunk());
  ASSERT_TRUE(r.Open_Micro_Chunk());
  int64_t wide = 0;
  EXPECT_FALSE(r.Read_Int64(wide)) << "an Int32 is no Int64";
  EXPECT_TRUE(r.Close_Micro_Chunk());
  EXPECT_FALSE(r.Open_Micro_Chunk()) << "an Int32 tag is no micro chunk";
  // The bare Int32 takes five bytes, a tag and four of value. The attempt to open a micro chunk
  // used up the tag.
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 4u) << "the tag was consumed";
  EXPECT_TRUE(r.Close_Chunk());
}

TEST(ChunkFileReaderTest, StringForms) {
  // "hello" filling a 5-byte micro chunk without a length field: the first two
  // characters, read as a length, exceed the chunk.
  {
    // The micro chunk header is id 0 and size 5. Read as a little-endian length, "he" is 0x6568 or
    // 25,960, far more than the 7-byte chunk, so the two bytes are taken as characters.
    const Bytes body = Body().Chunk(1, 7).Raw({0, 5, 'h', 'e', 'l', 'l', 'o'}).Data;
    Source source(Craft(body));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    ASSERT_TRUE(r.Open_Micro_Chunk());
    KW_string text;
    EXPECT_TRUE(r.Read_String(text));
    EXPECT_EQ(text, "hello");
  }
  // The buffer form keeps size - 1 characters, terminates, and leaves the rest unread.
  {
    const Bytes body = Body().Chunk(1, 7).Raw({5, 0, 'w', 'o', 'r', 'l', 'd'}).Data;
    Source source(Craft(body));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    char buffer[4];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(r.Read_String(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "wor");
    // Two bytes of length and three characters are gone from the seven, which leaves "ld".
    EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 2u);
    EXPECT_FALSE(r.Read_String(buffer, 0));
  }
  // One byte left: a one-character string without a length.
  {
    const Bytes body = Body().Chunk(1, 1).Raw({'q'}).Data;
    Source source(Craft(body));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    KW_string text;
    EXPECT_TRUE(r.Read_String(text));
    EXPECT_EQ(text, "q");
  }
  // A length within the chunk but beyond the unread bytes fails.
  {
    // A length of 5 is not above the chunk's size of 6, so it counts as a length and not as
    // characters. Only 4 bytes follow it, so the read fails.
    const Bytes body = Body().Chunk(1, 6).Raw({5, 0, 'a', 'b', 'c', 'd'}).Data;
    Source source(Craft(body));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    KW_string text = "kept";
    EXPECT_FALSE(r.Read_String(text));
    EXPECT_EQ(text, "kept");
  }
}

TEST(ChunkFileReaderTest, TypedRawReadsAtMostTheStoredLength) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, CHUNK_FLAG_TYPED);
    w.Open_Chunk(1);
    w.Write_Raw("abcdef", 6);
    w.Write_Raw("gh", 2);
    w.Close_Chunk();
  }
  Source source(Contents(file));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  char buffer[8] = {};
  uint32_t count = 0;
  // Four of the six stored bytes are delivered and "ef" is skipped, so the next read starts at the
  // tag of the second value.
  EXPECT_TRUE(r.Read_Raw(buffer, 4, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_FALSE(r.Read_Raw(buffer, 3, &count)) << "only 2 stored";
  EXPECT_EQ(count, 0u);
}

// Micro chunks must fit the unread bytes of their chunk; 255 data bytes is the most.
TEST(ChunkFileReaderTest, MicroChunkSizeIsCheckedAgainstItsChunk) {
  {
    Bytes data = {1, 255};
    // 257 bytes in all: the id, the size and 255 of data, the largest amount a one-byte size can
    // state.
    data.resize(2 + 255, 0x42);
    Source source(Craft(Body().Chunk(1, uint32_t(data.size())).Raw(data).Data));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    ASSERT_TRUE(r.Open_Micro_Chunk());
    EXPECT_EQ(r.Get_Current_Micro_Chunk_Size(), 255);
    Bytes got(256);
    // Refused as a whole before anything is taken, which is why the full 255 bytes can still be
    // read on the next line.
    EXPECT_FALSE(r.Read(got.data(), 256)) << "one byte beyond the micro chunk";
    EXPECT_TRUE(r.Read(got.data(), 255));
    EXPECT_EQ(got[254], 0x42);
    EXPECT_FALSE(r.Read(got.data(), 1));
    EXPECT_TRUE(r.Close_Micro_Chunk());
  }
  {
    Source source(Craft(Body().Chunk(1, 4).Raw({1, 200, 0, 0}).Data));
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    EXPECT_FALSE(r.Open_Micro_Chunk()) << "200 bytes claimed, 2 left";
    EXPECT_FALSE(r.Is_Micro_Chunk_Open());
    EXPECT_TRUE(r.Close_Chunk());
  }
}

// Hostile files -------------------------------------------------------------------------

Bytes Nested_Containers(uint32_t levels) {
  Body body;
  for (uint32_t i = 0; i < levels; ++i) body.Container(i, 1);
  body.Chunk(levels, 0);
  return Craft(body.Data);
}

TEST(ChunkFileReaderTest, Depth255IsRefusedWithoutEndingTheProcess) {
  AssertRecorder recorder;
  // 256 containers and a leaf are 257 deep, past the 255 chunks that may be open at once.
  Source source(Nested_Containers(256));
  ChunkFileReaderClass r(&source.File);
  for (int i = 0; i < MAX_CHUNK_DEPTH - 1; ++i) ASSERT_TRUE(r.Open_Chunk()) << i;
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_FALSE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Depth(), MAX_CHUNK_DEPTH - 1);
  ASSERT_EQ(recorder.Count(DEPTH_ASSERT), 1u);
  // The results are not checked: the innermost open container still counts a sub-chunk that cannot
  // be opened. What matters is that each call brings the depth down by one.
  for (int i = 0; i < MAX_CHUNK_DEPTH - 1; ++i) r.Close_Chunk();
  EXPECT_EQ(r.Get_Depth(), 0);
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;

  // 254 levels and a leaf: the deepest a file may go.
  AssertRecorder quiet;
  Source fits(Nested_Containers(254));
  ChunkFileReaderClass ok(&fits.File);
  for (int i = 0; i < MAX_CHUNK_DEPTH - 1; ++i) ASSERT_TRUE(ok.Open_Chunk()) << i;
  EXPECT_FALSE(ok.Is_Current_Chunk_Container());
  for (int i = 0; i < MAX_CHUNK_DEPTH - 1; ++i) EXPECT_TRUE(ok.Close_Chunk()) << i;
  EXPECT_EQ(quiet.Count(), 0u);
}

// A crafted sub-chunk count must not drive Close_Chunk past the chunks that exist.
TEST(ChunkFileReaderTest, CloseChunkStopsAtTheFirstMissingSubChunk) {
  const Bytes body =
      Body().Container(1, CHUNK_SIZE_MASK).Chunk(2, 1).Raw({'a'}).Chunk(3, 0).Data;
  Source source(Craft(body));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_Size(), CHUNK_SIZE_MASK);
  // Closing opens chunks 2 and 3 as children, fails on the third and stops there instead of trying
  // the rest of the claimed count. With the container itself that makes the three chunks expected
  // below.
  EXPECT_FALSE(r.Close_Chunk());
  EXPECT_EQ(r.Get_Depth(), 0);
  EXPECT_EQ(r.Get_Chunks_Opened(), 3u);
  EXPECT_FALSE(r.Open_Chunk());
}

TEST(ChunkFileReaderTest, LeafLongerThanTheStreamFailsCleanly) {
  const Bytes body = Body().Chunk(1, 100).Raw({'a', 'b', 'c'}).Data;
  Source source(Craft(body));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  uint8_t buffer[10];
  uint32_t got = 0;
  // Ten bytes lie within the claimed 100, so the read is attempted and delivers the 3 that exist.
  // A read past the leaf's end would be refused with a count of 0.
  EXPECT_FALSE(r.Read(buffer, 10, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_FALSE(r.Close_Chunk());
  EXPECT_FALSE(r.Open_Chunk());
}

TEST(ChunkFileReaderTest, SectionRecordBeyondTheFileEndsTheTree) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, CHUNK_FLAG_SECTIONED);
    for (uint32_t id : {1u, 2u}) {
      w.Open_Chunk(id);
      w.Write_UInt32(id);
      w.Close_Chunk();
    }
  }
  const Bytes good = Contents(file);
  // Second record right after the first section (36 + 4 data + 8 table).
  for (const uint32_t field_offset : {4u, 8u, 12u, 16u}) {
    Bytes bytes = good;
    // Still positive as a signed 32-bit number, so it is not caught merely for being negative; a
    // sum with a file position must be compared with the file's size.
    const uint32_t huge = 0x7FFFFFF0u;
    std::memcpy(bytes.data() + 48 + field_offset, &huge, 4);
    Source source(bytes);
    ChunkFileReaderClass r(&source.File);
    ASSERT_TRUE(r.Open_Chunk());
    // Chunk 1 itself is intact. Closing the last chunk of a section moves on to the next record,
    // so the damage there shows up in this result.
    EXPECT_FALSE(r.Close_Chunk()) << field_offset;
    EXPECT_FALSE(r.Open_Chunk()) << field_offset;
  }
  Source source(good);
  ChunkFileReaderClass r(&source.File);
  for (uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(r.Open_Chunk());
    uint32_t value = 0;
    EXPECT_TRUE(r.Read_UInt32(value));
    EXPECT_EQ(value, id);
    EXPECT_TRUE(r.Close_Chunk());
  }
  EXPECT_FALSE(r.Open_Chunk()) << "the zeroed last record";
}

// Sections and the bytes a load reads --------------------------------------------------

// The top level of a file opened and closed chunk by chunk, as a loader that knows
// none of the ids does: each Close_Chunk skips (reads, inflates) the whole chunk.
struct TopLevelWalk {
  uint32_t Chunks = 0;
  bool Closed = true;
  uint64_t BytesRead = 0;
};

TopLevelWalk Walk_Top_Level(const Bytes& bytes) {
  Counting<MemoryFileClass> file("count.chk");
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass r(&file);
  TopLevelWalk walk;
  while (r.Open_Chunk()) {
    ++walk.Chunks;
    // One failed close is enough to make Closed false for good, while the walk goes on until no
    // chunk opens.
    walk.Closed &= r.Close_Chunk();
  }
  // Includes what the constructor read, so the header and first record count towards the total as
  // well.
  walk.BytesRead = file.BytesRead;
  return walk;
}

// One stream's stored pieces across sections: as given (plain), or one deflate stream
// with a full flush after each section's piece, as the writer stores them (the first
// piece starts with the zlib header).
class StreamEncoder {
 public:
  explicit StreamEncoder(bool zlib) : Zlib(zlib) {
    if (Zlib) {
      // EXPECT is used because ASSERT returns from the function, which a constructor does not
      // allow.
      EXPECT_EQ(deflateInit(&Stream, 6), Z_OK);
    }
  }
  ~StreamEncoder() {
    if (Zlib) deflateEnd(&Stream);
  }
  // A copy would refer to the same deflate state, and both destructors would end it.
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  Bytes Section(const Bytes& piece) {
    if (!Zlib) return piece;
    // deflateBound allows for a single finishing call; the 64 extra bytes leave room for the flush
    // marker, so one deflate call takes in the whole piece.
    Bytes out(deflateBound(&Stream, uLong(piece.size())) + 64);
    Stream.next_in = const_cast<uint8_t*>(piece.data());
    Stream.avail_in = uInt(piece.size());
    Stream.next_out = out.data();
    Stream.avail_out = uInt(out.size());
    // A full flush ends the piece on a byte boundary and forgets the earlier data, but leaves the
    // stream open for the next section. That is why Z_OK is expected and not Z_STREAM_END.
    EXPECT_EQ(deflate(&Stream, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(Stream.avail_in, 0u);
    out.resize(out.size() - Stream.avail_out);
    return out;
  }

 private:
  bool Zlib;
  z_stream Stream = {};
};

// Offsets count from the end of the record itself, so 0 means directly behind it. The first field
// is left zero.
Bytes Record_Bytes(uint32_t data_offset, uint32_t data_size, uint32_t table_offset,
                   uint32_t table_size) {
  Bytes record;
  for (uint32_t v : {0u, data_offset, data_size, table_offset, table_size}) Append_U32(record, v);
  return record;
}

// The 36-byte header of a sectioned 2.1 file (little-endian, untyped).
Bytes Sectioned_Head(uint32_t encoding, const Bytes& first_record) {
  Bytes file = {'C', 'H', 2, 1, uint8_t(CHUNK_FLAG_SECTIONED | encoding), 0xFF, 0xFF, 0xFF};
  Append(file, first_record);
  Append(file, Bytes(USER_DATA_SIZE, 0));
  return file;
}

// In a sectioned file the chunk headers go to the table stream and the leaf bytes to the data
// stream, so this is a complete table piece for one leaf.
Bytes Leaf_Header(uint32_t id, uint32_t size) { return Body().Chunk(id, size).Data; }

Bytes Pattern(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + 1);
  return bytes;
}

// Sections laid out as the writer lays them out: record, data, table, each next record
// where the table ends, every stream touching the next.
Bytes Adjacent_Sections(uint32_t encoding, uint32_t count) {
  StreamEncoder data(encoding == CHUNK_ENCODING_ZLIB);
  StreamEncoder table(encoding == CHUNK_ENCODING_ZLIB);
  Bytes file;
  for (uint32_t i = 0; i < count; ++i) {
    const Bytes d = data.Section(Pattern(100 + i));
    const Bytes t = table.Section(Leaf_Header(i + 1, 100 + i));
    // The user data lies between the first record and its streams and has to be stepped over;
    // later records have their data right behind them. For the second plain section the record is
    // {0, 0, 101, 101, 8}.
    const uint32_t lead = i == 0 ? FIRST_DATA_OFFSET : 0;
    const Bytes record = Record_Bytes(lead, uint32_t(d.size()), lead + uint32_t(d.size()),
                                      uint32_t(t.size()));
    if (i == 0) {
      file = Sectioned_Head(encoding, record);
    } else {
      Append(file, record);
    }
    Append(file, d);
    Append(file, t);
  }
  // An all-zero record marks the end of the sections.
  Append(file, Bytes(SECTION_RECORD_SIZE, 0));
  return file;
}

// `count` sections, each a record and a table of one leaf of the region's size, every
// data stream pointing at one region after the last record. In zlib the region is
// `region_size` zeros deflated with a full flush and no final block: the first section
// takes it from its zlib header, the others from the block after it, so the inflate
// stream would go on through every copy.
Bytes Shared_Region(uint32_t encoding, uint32_t count, uint32_t region_size) {
  const bool zlib = encoding == CHUNK_ENCODING_ZLIB;
  StreamEncoder data(zlib);
  StreamEncoder table(zlib);
  // A run of zeros deflates to about a thousandth of its size, so a reader that followed all the
  // records would inflate a megabyte per section from a very small file.
  const Bytes region = data.Section(zlib ? Bytes(region_size, 0) : Pattern(region_size));
  const uint32_t skip = zlib ? 2 : 0;  // the zlib header
  std::vector<Bytes> tables;
  // The tables are made first because their stored sizes decide where the records and the region
  // lie.
  for (uint32_t i = 0; i < count; ++i) tables.push_back(table.Section(Leaf_Header(7, region_size)));
  // Where each record ends and where the region starts.
  std::vector<uint64_t> record_ends;
  uint64_t at = FIRST_RECORD_END;
  for (uint32_t i = 0; i < count; ++i) {
    record_ends.push_back(at);
    // Steps from the end of one record over its table and the next record. For two plain sections
    // the records end at 28 and 64, and the region starts at 92.
    at += (i == 0 ? USER_DATA_SIZE : 0) + tables[i].size() + SECTION_RECORD_SIZE;
  }
  const uint64_t region_at = at;
  Bytes file;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t lead = i == 0 ? FIRST_DATA_OFFSET : 0;
    const uint32_t from = i == 0 ? 0 : skip;
    // The distance from this record's end to the shared region. In the plain example above that is
    // 64 for the first section and 28 for the second, both naming byte 92.
    const Bytes record =
        Record_Bytes(uint32_t(region_at + from - record_ends[i]), uint32_t(region.size() - from),
                     lead, uint32_t(tables[i].size()));
    if (i == 0) {
      file = Sectioned_Head(encoding, record);
    } else {
      Append(file, record);
    }
    Append(file, tables[i]);
  }
  Append(file, Bytes(SECTION_RECORD_SIZE, 0));
  // Checks the computed layout against the bytes written; if they differed, the records would
  // point beside the region and the test would prove nothing.
  EXPECT_EQ(file.size(), region_at);
  Append(file, region);
  return file;
}

// Two plain sections whose second one's table starts on the last byte of its data.
Bytes Streams_Overlapping_By_One_Byte() {
  Bytes file = Adjacent_Sections(CHUNK_ENCODING_PLAIN, 1);
  // Takes off the closing zero record so that another section can follow directly.
  file.resize(file.size() - SECTION_RECORD_SIZE);
  Bytes d = Pattern(50);
  const Bytes t = Leaf_Header(2, 50);
  // The shared byte is made right for both streams, so their contents are valid and the overlap is
  // the one thing left to object to.
  d.back() = t.front();
  // The data covers bytes 0 to 49 and the table starts at 49, so exactly one byte belongs to both.
  Append(file, Record_Bytes(0, uint32_t(d.size()), uint32_t(d.size() - 1), uint32_t(t.size())));
  Append(file, Bytes(d.begin(), d.end() - 1));
  Append(file, t);
  Append(file, Bytes(SECTION_RECORD_SIZE, 0));
  return file;
}

// A plain first section whose table comes first and whose data is everything after it:
// a whole second section and the last record, which the next record then reads again.
Bytes Next_Section_Inside_The_Data() {
  Bytes nested = Record_Bytes(0, 60, 60, CHUNK_HEADER_SIZE);
  Append(nested, Pattern(60));
  Append(nested, Leaf_Header(2, 60));
  Append(nested, Bytes(SECTION_RECORD_SIZE, 0));
  // 20 + 60 + 8 + 20 = 108 bytes: a record, its data, its table and the closing record.
  const uint32_t n = uint32_t(nested.size());
  Bytes file = Sectioned_Head(CHUNK_ENCODING_PLAIN,
                              Record_Bytes(FIRST_DATA_OFFSET + CHUNK_HEADER_SIZE, n,
                                           FIRST_DATA_OFFSET, CHUNK_HEADER_SIZE));
  // The next record is looked for where the table ends, which here is the first byte of the
  // section's own data.
  Append(file, Leaf_Header(1, n));
  Append(file, nested);
  return file;
}

// Sections may not share bytes: a record or stream that lies in bytes an earlier section
// used (or a section's two streams that overlap) ends the tree, so whatever the records
// say, a load reads each stored byte at most once; sections laid out as the writer
// lays them out, streams touching, read whole. Judged by the bytes the load reads
// from the file: never more than the file holds.
TEST(ChunkFileReaderTest, SectionsThatShareBytesEndTheTree) {
  constexpr uint32_t SECTIONS = 64;
  const struct {
    const char* Name;
    Bytes File;
    uint32_t Chunks;
    bool Closed;
  } cases[] = {
      {"adjacent plain", Adjacent_Sections(CHUNK_ENCODING_PLAIN, 3), 3, true},
      {"adjacent zlib", Adjacent_Sections(CHUNK_ENCODING_ZLIB, 3), 3, true},
      {"shared region plain", Shared_Region(CHUNK_ENCODING_PLAIN, SECTIONS, 64 * 1024), 1, false},
      {"shared region zlib", Shared_Region(CHUNK_ENCODING_ZLIB, SECTIONS, 1024 * 1024), 1, false},
      {"streams overlap by one byte", Streams_Overlapping_By_One_Byte(), 1, false},
      {"next section inside the data", Next_Section_Inside_The_Data(), 1, false},
  };
  for (const auto& c : cases) {
    const TopLevelWalk walk = Walk_Top_Level(c.File);
    // In the bad cases the first section is sound, so one chunk opens. The walk then ends when
    // closing it reaches the second record.
    EXPECT_EQ(walk.Chunks, c.Chunks) << c.Name;
    EXPECT_EQ(walk.Closed, c.Closed) << c.Name;
    // Following 64 plain records to the same 64 KiB would read 4 MiB from a file of under 70 KB,
    // far above this limit.
    EXPECT_LE(walk.BytesRead, c.File.size()) << c.Name;
  }
  // What the writer writes, every form.
  for (const Form& form : FORMS) {
    const Bytes file = Tree_File(form);
    const TopLevelWalk walk = Walk_Top_Level(file);
    EXPECT_EQ(walk.Chunks, 3u) << form.Name;
    EXPECT_TRUE(walk.Closed) << form.Name;
    EXPECT_LE(walk.BytesRead, file.size()) << form.Name;
  }
}

// Every truncation and every single-byte corruption of each form walks to an end
// without a fatal report, an overrun or a hang.
TEST(ChunkFileReaderTest, TruncatedAndCorruptedFilesFailCleanly) {
  AssertRecorder recorder;
  for (const Form& form : FORMS) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, form.Flags, 6, form.InMemory);
      w.Open_Chunk(1);
      w.Open_Chunk(2);
      w.Open_Micro_Chunk(1);
      w.Write_Int32(-5);
      w.Write_String("text");
      w.Close_Micro_Chunk();
      w.Open_Micro_Chunk(2);
      w.Write_Raw("raw", 3);
      w.Close_Micro_Chunk();
      w.Close_Chunk();
      w.Open_Chunk(3);
      w.Write_Int64(9);
      w.Close_Chunk();
      w.Close_Chunk();
      w.Open_Chunk(4);
      w.Write_String("second section");
      w.Close_Chunk();
    }
    const Bytes good = Contents(file);
    // The undamaged file is walked first, to show that the walk reaches all four chunks before the
    // damaged copies are tried.
    EXPECT_EQ(Walk(good), 4u) << form.Name;
    for (size_t length = 0; length < good.size(); ++length)
      Walk(Bytes(good.begin(), good.begin() + long(length)));
    for (size_t at = 0; at < good.size(); ++at) {
      // The masks flip the lowest bit, the highest bit and the whole byte: small changes to
      // counts, changes to top bits such as the container mark, and values far off.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes bad = good;
        bad[at] ^= mask;
        Walk(bad);
      }
    }
  }
  // Reports as such are allowed, since damage may well nest chunks too deep. What must not occur
  // is a fatal one.
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;
}

// The two "Probable corrupted/tampered file" lines go to the thread's INFO logger.
TEST(ChunkFileReaderTest, CorruptFileMessagesGoToTheInfoLogger) {
  // Drops whatever logging set-up earlier tests left behind, so that the fallback below is what
  // handles the messages.
  KW::LogManagerClass::Destroy_Instance();
  log4cxx::LogManager::resetConfiguration();
  Init_Logging("/nonexistent/kw-chunkfile.properties");  // console fallback on stdout
  AssertRecorder recorder;
  testing::internal::CaptureStdout();
  {
    Source source(Nested_Containers(256), "deep.chk");
    ChunkFileReaderClass r(&source.File);
    // One more open than the reader allows: 255 succeed and the last one writes the message with
    // ChunkDepth 255.
    for (int i = 0; i < MAX_CHUNK_DEPTH; ++i) r.Open_Chunk();
  }
  {
    // The container claims five sub-chunks and holds one, so closing it fails on the second with
    // the container still open, hence ChunkDepth 1.
    const Bytes body = Body().Container(1, 5).Chunk(2, 0).Data;
    Source source(Craft(body), "count.chk");
    ChunkFileReaderClass r(&source.File);
    r.Open_Chunk();
    r.Close_Chunk();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  // Logging is torn down before the checks, so a failed expectation does not leave this set-up to
  // later tests.
  KW::LogManagerClass::Destroy_Instance();
  log4cxx::LogManager::resetConfiguration();
  EXPECT_NE(printed.find("ChunkFileReaderClass::Open_Chunk exceeded maximum chunk depth.  "
                         "Probable corrupted/tampered file.  Filename: deep.chk  ChunkDepth: 255"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("ChunkFileReaderClass::Close_Chunk inconsistent state!  Probable "
                         "corrupted/tampered file.  Filename: count.chk  ChunkDepth: 1"),
            std::string::npos)
      << printed;
}

}  // namespace
