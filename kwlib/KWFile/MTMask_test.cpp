#include "KWFile/MTMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/ImageTools.h"

namespace {

// Bytes allocated on the counting thread while it counts.
thread_local bool Counting = false;
thread_local uint64_t Counted_Bytes = 0;

void Count_Bytes(size_t block_size, void*) {
  if (Counting) Counted_Bytes += block_size;
}

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

MTMaskClass Mask_3_By_5() {
  MTMaskClass mask;
  mask.Width = 3;
  mask.Height = 5;
  mask.Bits.Resize(15);
  mask.Bits.Get_Data()[0] = 0xA5;
  mask.Bits.Get_Data()[1] = 0x5A;
  return mask;
}

// Writes with `write`, then reopens the memory file for reading.
template <typename Write>
void Write_Chunks(MemoryFileClass& file, uint32_t flags, Write write) {
  {
    ChunkFileWriterClass writer(&file, flags);
    write(writer);
    EXPECT_TRUE(writer.Finish());
  }
  file.Close();
}

class MTMaskTest : public file_test::ScratchFolderTest {};

TEST_F(MTMaskTest, ThreeByFiveThroughACompressedFile) {
  const MTMaskClass saved = Mask_3_By_5();
  ASSERT_TRUE(saved.Save_To_File("mask.chk"));
  LooseFileRegistrationClass loose("mask.chk");
  MTMaskClass loaded;
  ASSERT_TRUE(loaded.Load_From_File("mask.chk"));
  EXPECT_EQ(loaded.Width, 3);
  EXPECT_EQ(loaded.Height, 5);
  ASSERT_EQ(loaded.Bits.Get_Count(), 15);
  ASSERT_EQ(loaded.Bits.Get_Byte_Count(), 2u);
  EXPECT_EQ(loaded.Bits.Get_Data()[0], 0xA5);
  EXPECT_EQ(loaded.Bits.Get_Data()[1], 0x5A);

  // The file is a zlib chunk file in native order: its flags byte says so.
  const std::vector<uint8_t> bytes = file_test::Read_File_Bytes("mask.chk");
  MemoryFileClass copy;
  copy.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass reader(&copy);
  ASSERT_TRUE(reader.Is_Valid());
  EXPECT_EQ(reader.Get_Flags() & ChunkFile::CHUNK_FLAG_ENCODING_MASK, uint32_t(ChunkFile::CHUNK_ENCODING_ZLIB));
}

TEST_F(MTMaskTest, TypedAndXMLFilesLoadToo) {
  for (uint32_t flags : {uint32_t(ChunkFile::CHUNK_FLAG_TYPED), uint32_t(ChunkFile::CHUNK_ENCODING_XML)}) {
    MemoryFileClass file;
    Write_Chunks(file, flags, [](ChunkFileWriterClass& w) { EXPECT_TRUE(Mask_3_By_5().Save(w)); });
    ChunkFileReaderClass reader(&file);
    MTMaskClass loaded;
    EXPECT_TRUE(loaded.Load(reader)) << flags;
    EXPECT_EQ(loaded.Height, 5) << flags;
    ASSERT_EQ(loaded.Bits.Get_Byte_Count(), 2u) << flags;
    EXPECT_EQ(loaded.Bits.Get_Data()[1], 0x5A) << flags;
  }
}

TEST_F(MTMaskTest, WidthOnlyKeepsTheHeight) {
  MemoryFileClass file;
  Write_Chunks(file, 0, [](ChunkFileWriterClass& w) {
    w.Open_Chunk(MTMASK_CHUNK_DIMENSIONS);
    w.Open_Micro_Chunk(MTMASK_MICRO_WIDTH);
    w.Write_Int32(4);
    w.Close_Micro_Chunk();
    w.Close_Chunk();
  });
  ChunkFileReaderClass reader(&file);
  MTMaskClass mask;
  mask.Height = 6;
  EXPECT_TRUE(mask.Load(reader));
  EXPECT_EQ(mask.Width, 4);
  EXPECT_EQ(mask.Height, 6);
  EXPECT_EQ(mask.Bits.Get_Count(), 24);
}

TEST_F(MTMaskTest, RawChunkBeforeDimensionsFillsTheArrayAsItIs) {
  MemoryFileClass file;
  Write_Chunks(file, 0, [](ChunkFileWriterClass& w) {
    const uint8_t bytes[2] = {0xFF, 0x0F};
    w.Open_Chunk(MTMASK_CHUNK_BITS);
    w.Write_Raw(bytes, 2);
    w.Close_Chunk();
    w.Open_Chunk(0x1234);  // skipped
    w.Write_Int32(1);
    w.Close_Chunk();
  });
  ChunkFileReaderClass reader(&file);
  MTMaskClass mask;
  mask.Bits.Resize(8);
  EXPECT_TRUE(mask.Load(reader));
  EXPECT_EQ(mask.Bits.Get_Count(), 8);
  EXPECT_EQ(mask.Bits.Get_Data()[0], 0xFF);
}

TEST_F(MTMaskTest, HostileDimensionsFailBeforeResizing) {
  struct Case {
    int32_t Width, Height;
  };
  for (const Case& c : {Case{-1, 5}, Case{65536, 65536}, Case{INT32_MAX, 2}, Case{16385, 16384},
                        Case{INT32_MIN, 1}}) {
    MemoryFileClass file;
    Write_Chunks(file, 0, [&](ChunkFileWriterClass& w) {
      MTMaskClass hostile;
      hostile.Width = c.Width;
      hostile.Height = c.Height;
      w.Open_Chunk(MTMASK_CHUNK_DIMENSIONS);
      w.Open_Micro_Chunk(MTMASK_MICRO_WIDTH);
      w.Write_Int32(c.Width);
      w.Close_Micro_Chunk();
      w.Open_Micro_Chunk(MTMASK_MICRO_HEIGHT);
      w.Write_Int32(c.Height);
      w.Close_Micro_Chunk();
      w.Close_Chunk();
    });
    ChunkFileReaderClass reader(&file);
    MTMaskClass mask;
    mask.Bits.Resize(9);
    EXPECT_FALSE(mask.Load(reader)) << c.Width << " x " << c.Height;
    EXPECT_EQ(mask.Bits.Get_Count(), 9);
  }
}

// Dimension chunks with the given sides, in order.
void Write_Dimension_Chunks(MemoryFileClass& file, const std::vector<std::pair<int32_t, int32_t>>& sides) {
  Write_Chunks(file, ChunkFile::CHUNK_FLAG_TYPED, [&](ChunkFileWriterClass& w) {
    for (const auto& [width, height] : sides) {
      w.Open_Chunk(MTMASK_CHUNK_DIMENSIONS);
      w.Open_Micro_Chunk(MTMASK_MICRO_WIDTH);
      w.Write_Int32(width);
      w.Close_Micro_Chunk();
      w.Open_Micro_Chunk(MTMASK_MICRO_HEIGHT);
      w.Write_Int32(height);
      w.Close_Micro_Chunk();
      w.Close_Chunk();
    }
  });
}

TEST_F(MTMaskTest, ASecondDimensionChunkFailsTheLoadAndIsSkipped) {
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> sides;
    bool ok;
    int32_t width, height;
  } cases[] = {
      {"one chunk", {{3, 5}}, true, 3, 5},
      {"the same chunk twice", {{3, 5}, {3, 5}}, false, 3, 5},
      {"then none", {{3, 5}, {0, 0}}, false, 3, 5},
      {"none, then the largest", {{0, 0}, {1 << 14, 1 << 14}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    MemoryFileClass file;
    Write_Dimension_Chunks(file, c.sides);
    ChunkFileReaderClass reader(&file);
    MTMaskClass mask;
    EXPECT_EQ(mask.Load(reader), c.ok) << c.name;
    EXPECT_EQ(mask.Width, c.width) << c.name;
    EXPECT_EQ(mask.Height, c.height) << c.name;
    EXPECT_EQ(mask.Bits.Get_Count(), c.width * c.height) << c.name;
  }

  // Cost: dimension chunks alternating none and the largest mask load about as cheaply as
  // the same count of 1 x 1 chunks (each resize would allocate and clear 32 MB). Counted,
  // not timed: the bytes the load allocates on this thread, as the library allocator's
  // hook sees them, are the same on a loaded machine as on an idle one.
  const auto load_bytes = [](const std::vector<std::pair<int32_t, int32_t>>& sides) {
    MemoryFileClass file;
    Write_Dimension_Chunks(file, sides);
    ChunkFileReaderClass reader(&file);
    MTMaskClass mask;
    Set_Allocation_Hook(Count_Bytes);
    Counted_Bytes = 0;
    Counting = true;
    mask.Load(reader);
    Counting = false;
    Set_Allocation_Hook(nullptr);
    return Counted_Bytes;
  };
  constexpr int CHUNKS = 2000;
  std::vector<std::pair<int32_t, int32_t>> small, alternating;
  for (int i = 0; i < CHUNKS; ++i) {
    small.emplace_back(1, 1);
    alternating.emplace_back(i % 2 == 0 ? 0 : 1 << 14, i % 2 == 0 ? 0 : 1 << 14);
  }
  const uint64_t small_bytes = load_bytes(small);
  const uint64_t alternating_bytes = load_bytes(alternating);
  std::printf("%d dimension chunks: 1 x 1 each %llu bytes allocated, alternating none and the largest %llu\n",
              CHUNKS, static_cast<unsigned long long>(small_bytes), static_cast<unsigned long long>(alternating_bytes));
  // At most one mask of the largest size beyond what the small chunks cost.
  const uint64_t largest_mask_bytes = (uint64_t(1) << 14) * (uint64_t(1) << 14) / 8;
  EXPECT_LE(alternating_bytes, small_bytes + largest_mask_bytes)
      << alternating_bytes << " bytes against " << small_bytes << " bytes";
}

// What Save writes, Load takes: dimensions at the bound round-trip, and those one past
// it (or negative) are not written, the file left as it was.
TEST_F(MTMaskTest, SaveRefusesDimensionsTheLoadRefuses) {
  struct Case {
    int32_t width, height;
    bool saved;
  } cases[] = {{16384, 16384, true}, {16385, 16384, false}, {-1, 8, false}, {8, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    ASSERT_TRUE(Mask_3_By_5().Save_To_File("kept.chk"));
    const std::vector<uint8_t> before = file_test::Read_File_Bytes("kept.chk");
    MTMaskClass mask;
    mask.Width = c.width;
    mask.Height = c.height;
    if (c.saved) mask.Bits.Resize(int32_t(int64_t(c.width) * c.height), false);
    EXPECT_EQ(mask.Save_To_File("kept.chk"), c.saved);
    LooseFileRegistrationClass loose("kept.chk");
    MTMaskClass loaded;
    if (c.saved) {
      ASSERT_TRUE(loaded.Load_From_File("kept.chk"));
      EXPECT_EQ(loaded.Width, c.width);
      EXPECT_EQ(loaded.Height, c.height);
    } else {
      EXPECT_EQ(file_test::Read_File_Bytes("kept.chk"), before);
      MemoryFileClass memory;
      {
        ChunkFileWriterClass writer(&memory, 0);
        EXPECT_FALSE(mask.Save(writer));
      }
    }
  }
}

TEST_F(MTMaskTest, SaveCountsEveryStep) {
  // A leaf opened outside every chunk's rules is refused: a raw value written into a
  // container fails, and so must the save.
  MemoryFileClass file;
  ChunkFileWriterClass writer(&file, 0);
  ASSERT_TRUE(writer.Open_Chunk(1));
  ASSERT_TRUE(writer.Write_Int32(5));  // the outer chunk is a leaf now
  EXPECT_FALSE(Mask_3_By_5().Save(writer));  // its sub-chunks cannot open

  // A sectioned writer writes each outermost chunk when it closes: the raw chunk's
  // bytes reach a file that refuses them.
  file_test::ShortWriteFile refusing(ChunkFile::CHUNK_FILE_HEADER_SIZE + 30);
  ChunkFileWriterClass sectioned(&refusing, ChunkFile::CHUNK_FLAG_SECTIONED);
  MTMaskClass big;
  big.Width = 64;
  big.Height = 64;
  big.Bits.Resize(64 * 64);
  EXPECT_FALSE(big.Save(sectioned));
}

// A memory file that refuses the first write of one whole output block: in a plain
// sectioned writer only a raw value larger than two blocks reaches that write.
class RefuseFirstFullBlock : public MemoryFileClass {
 public:
  RefuseFirstFullBlock() : MemoryFileClass("REFUSE.CHK") {}
  int32_t Write(const void* buffer, int32_t length) override {
    if (!Refused && length == int32_t(ChunkFile::CHUNK_BLOCK_BUFFER_SIZE)) {
      Refused = true;
      return 0;
    }
    return MemoryFileClass::Write(buffer, length);
  }
  bool Refused = false;
};

TEST_F(MTMaskTest, SaveFailsWhenOnlyTheRawWriteFails) {
  MTMaskClass big;
  big.Width = 1024;
  big.Height = 1024;
  big.Bits.Resize(1024 * 1024);  // 128 KB of raw bits
  // The same steps by hand: every chunk opens and closes, only Write_Raw fails.
  {
    RefuseFirstFullBlock file;
    ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_SECTIONED);
    ASSERT_TRUE(writer.Open_Chunk(MTMASK_CHUNK_DIMENSIONS));
    ASSERT_TRUE(writer.Close_Chunk());
    ASSERT_TRUE(writer.Open_Chunk(MTMASK_CHUNK_BITS));
    EXPECT_FALSE(writer.Write_Raw(big.Bits.Get_Data(), big.Bits.Get_Byte_Count()));
    EXPECT_TRUE(file.Refused);
    EXPECT_TRUE(writer.Close_Chunk());
  }
  RefuseFirstFullBlock file;
  ChunkFileWriterClass writer(&file, ChunkFile::CHUNK_FLAG_SECTIONED);
  EXPECT_FALSE(big.Save(writer));
  EXPECT_TRUE(file.Refused);
}

TEST_F(MTMaskTest, FilesThatDoNotOpenOrAreNoChunkFiles) {
  EXPECT_FALSE(Mask_3_By_5().Save_To_File("missing-folder/mask.chk"));
  EXPECT_FALSE(std::filesystem::exists("missing-folder"));
  MTMaskClass mask;
  EXPECT_FALSE(mask.Load_From_File("absent.chk"));
  file_test::Write_File_Text("text.chk", "not a chunk file");
  LooseFileRegistrationClass loose("text.chk");
  EXPECT_FALSE(mask.Load_From_File("text.chk"));
}

}  // namespace
