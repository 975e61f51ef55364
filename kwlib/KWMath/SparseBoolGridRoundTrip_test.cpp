// Bool grids saved by Save read back through Load as they were, in every form of chunk
// file the writer makes: random extents (the int32 limits among them), rows empty,
// rows with storage but no ranges, rows of one range and of many, ranges at the int32
// limits, the last row filled, from fixed seeds (the seed is in every failure message,
// testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/SparseBoolGrid.h"
#include "testing/RoundTripSeeds.h"

namespace sparse_bool_grid_round_trip_test {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using Bytes = std::vector<uint8_t>;

// Of the six draws, 0 to 2 give the values most likely to break a sign or width conversion, 3
// gives an arbitrary 32-bit pattern, and 4 and 5 share the default, so about a third of the
// results are small numbers from -1000 to 999.
int32_t Random_Int(round_trip::Random& random) {
  switch (random.Below(6)) {
    case 0: return std::numeric_limits<int32_t>::min();
    case 1: return std::numeric_limits<int32_t>::max();
    case 2: return -1;
    case 3: return int32_t(random.Next());
    default: return int32_t(random.Below(2000)) - 1000;
  }
}

// The grid is const, so the const Get_Row is called and reading gives no row storage. A row
// without storage and a row with empty storage both come out as an empty vector, which is why the
// two compare equal after a load that stores neither.
std::vector<std::vector<RangeClass>> Rows_Of(const SparseBoolGridClass& grid) {
  std::vector<std::vector<RangeClass>> rows(grid.Get_Row_Count());
  for (uint32_t y = 0; y < grid.Get_Row_Count(); ++y)
    for (const RangeClass& range : grid.Get_Row(y)) rows[y].push_back(range);
  return rows;
}

TEST(SparseBoolGridRoundTrip, RandomGridsReadBackInEveryChunkForm) {
  const uint32_t forms[] = {0u,
                            ChunkFile::CHUNK_FLAG_TYPED,
                            ChunkFile::CHUNK_FLAG_TYPED | ChunkFile::CHUNK_FLAG_BIG_ENDIAN,
                            ChunkFile::CHUNK_FLAG_BIG_ENDIAN,
                            ChunkFile::CHUNK_FLAG_SECTIONED,
                            ChunkFile::CHUNK_ENCODING_ZLIB,
                            ChunkFile::CHUNK_ENCODING_ZLIB | ChunkFile::CHUNK_FLAG_SECTIONED,
                            ChunkFile::CHUNK_ENCODING_ZLIB | ChunkFile::CHUNK_FLAG_SECTIONED |
                                ChunkFile::CHUNK_FLAG_TYPED | ChunkFile::CHUNK_FLAG_BIG_ENDIAN,
                            ChunkFile::CHUNK_ENCODING_XML};
  for (const uint32_t seed : round_trip::Seeds(16)) {
    round_trip::Random random(seed);
    SparseBoolGridClass grid;
    // A y_size of 0 covers the form in which Save writes the extents and no grid chunk at all.
    const uint32_t y_size = random.Chance(10) ? 0 : random.Between(1, 60);
    ASSERT_TRUE(grid.Set_Extents(random.Next(), y_size, Random_Int(random), Random_Int(random), Random_Int(random),
                                 Random_Int(random)));
    for (uint32_t y = 0; y < y_size; ++y) {
      const uint32_t kind = random.Below(10);
      if (kind < 4) continue;                // no storage
      SparseBoolGridClass::Row& row = grid.Get_Row(y);
      if (kind == 4) continue;               // storage, no ranges
      // Kinds 5 to 7 fill one range and kinds 8 and 9 fill 2 to 40. Left and Right are drawn
      // independently, so reversed ranges occur and have to survive unchanged.
      const uint32_t count = kind < 8 ? 1 : random.Between(2, 40);
      for (uint32_t i = 0; i < count; ++i) row.push_back(RangeClass(Random_Int(random), Random_Int(random)));
    }
    // The last row has the highest index a load accepts, y_size - 1. The test for 0 comes first
    // because y_size - 1 would wrap around on an empty grid.
    if (y_size > 0 && random.Chance(50)) grid.Get_Row(y_size - 1).push_back(RangeClass(Random_Int(random), 0));
    // Taken once before any save, so each chunk form is compared with the same contents.
    const std::vector<std::vector<RangeClass>> expected = Rows_Of(grid);

    for (const uint32_t flags : forms) {
      const std::string where = round_trip::Seed_Text(seed) + " flags " + std::to_string(flags);
      MemoryFileClass file;
      {
        ChunkFileWriterClass writer(&file, flags);
        ASSERT_TRUE(grid.Save(writer)) << where;
        ASSERT_TRUE(writer.Finish()) << where;
      }
      const Bytes bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
      MemoryFileClass in;
      in.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
      ChunkFileReaderClass reader(&in);
      SparseBoolGridClass loaded;
      ASSERT_TRUE(loaded.Load(reader)) << where;
      EXPECT_EQ(loaded.X_Size, grid.X_Size) << where;
      EXPECT_EQ(loaded.Y_Size, grid.Y_Size) << where;
      EXPECT_EQ(loaded.X_Min, grid.X_Min) << where;
      EXPECT_EQ(loaded.X_Max, grid.X_Max) << where;
      EXPECT_EQ(loaded.Y_Min, grid.Y_Min) << where;
      EXPECT_EQ(loaded.Y_Max, grid.Y_Max) << where;
      // Compares row by row in stored order, so a lost, merged or reordered range fails.
      EXPECT_EQ(Rows_Of(loaded), expected) << where;
      // The EXPECT checks above do not stop the test. Returning here keeps one broken form from
      // repeating its failure for the remaining forms and seeds.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace sparse_bool_grid_round_trip_test
