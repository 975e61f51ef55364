// A bool grid load keeps one range per range entry chunk of a row's data chunk, bounded
// only by the bytes after inflation: empty entries of eight bytes each deflate about a
// thousandfold, so a deflated file holds about a thousand times more ranges per stored
// byte than a plain one. This test shows that cost as the peak memory per stored byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/SparseBoolGrid.h"
#include "testing/PeakMemory.h"

namespace sparse_bool_grid_load_cost_test {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using Bytes = std::vector<uint8_t>;

// A grid of one row whose data chunk holds `count` empty range entries.
Bytes Repeated_Range_Save(uint32_t flags, uint32_t count) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, flags);
    const int32_t fields[6] = {8, 1, 0, 7, 0, 0};
    bool ok = w.Open_Chunk(0);
    for (uint8_t id = 0; id < 6; ++id) ok = ok && w.Open_Micro_Chunk(id) && w.Write_Int32(fields[id]) && w.Close_Micro_Chunk();
    ok = ok && w.Close_Chunk() && w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(6) &&
         w.Write_UInt32(0) && w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4);
    for (uint32_t i = 0; ok && i < count; ++i) ok = w.Open_Chunk(12) && w.Close_Chunk();
    ok = ok && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
    EXPECT_TRUE(ok && w.Finish());
  }
  return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

TEST(SparseBoolGridLoadCost, MemoryPerStoredByteStaysWithinAPlainFilesShowsAFault) {
  const uint32_t count = 4u << 20;
  struct Case {
    const char* Name;
    uint32_t Flags;
  };
  double per_byte[2] = {0, 0};
  const Case cases[2] = {{"zlib", ChunkFile::CHUNK_ENCODING_ZLIB}, {"plain", 0u}};
  for (int i = 0; i < 2; ++i) {
    const Bytes bytes = Repeated_Range_Save(cases[i].Flags, count);
    size_t ranges = 0;
    const double growth = peak_memory::Child_Peak_Growth([&] {
      MemoryFileClass file;
      file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
      ChunkFileReaderClass reader(&file);
      SparseBoolGridClass grid;
      grid.Load(reader);
      ranges = grid.Get_Row(0).size();
      if (ranges != count) std::_Exit(2);
    });
    ASSERT_GT(growth, 0) << cases[i].Name;
    per_byte[i] = growth / double(bytes.size());
    std::printf("%s: stored %zu bytes, %u ranges kept, peak memory +%.1f MiB, %.1f bytes per stored byte\n",
                cases[i].Name, bytes.size(), count, growth / 1048576.0, per_byte[i]);
  }
  EXPECT_LE(per_byte[0], 8 * per_byte[1] + 8) << "peak memory per stored byte, deflated against plain";
}

}  // namespace sparse_bool_grid_load_cost_test
