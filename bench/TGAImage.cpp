// The TGA reader beside stb_image's stbi_load_from_memory on one 2048 x 2048 24-bit
// picture held in memory, uncompressed (type 2) and run-length encoded (type 10). The
// picture has flat areas (runs) and noisy ones (raw packets). Both sides decode to 3
// bytes per pixel. The counter to read, per picture:
//   time_vs_stb  our decoding time over stb_image's (goal <= 1.2)
#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "AlternatingRatio.h"
#include "KWData/ImageFile.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TGAWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t SIZE = 2048;

Bytes Picture_File(bool compressed) {
  std::mt19937 rng(17);
  Bytes pixels(size_t(SIZE) * SIZE * 3);
  for (uint32_t y = 0; y < SIZE; ++y) {
    for (uint32_t x = 0; x < SIZE; ++x) {
      uint8_t* p = &pixels[(size_t(y) * SIZE + x) * 3];
      const bool flat = ((x / 64) + (y / 64)) % 2 == 0;
      p[0] = flat ? uint8_t(x / 64 * 8) : uint8_t(rng());
      p[1] = flat ? uint8_t(y / 64 * 8) : uint8_t(rng());
      p[2] = flat ? 128 : uint8_t(rng());
    }
  }
  TGAImageHeaderStruct header;
  header.Width = SIZE;
  header.Height = SIZE;
  header.PixelDepth = 24;
  header.ImageDescriptor = 0;
  header.PixelByteCount = uint32_t(pixels.size());
  MemoryFileClass file;
  if (!Write_TGA_File(file, header, pixels.data(), compressed)) std::abort();
  return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

void BM_TGAVsStb(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const Bytes bytes = Picture_File(compressed);
  state.SetLabel(compressed ? "RLE" : "uncompressed");
  auto ours = [&] {
    MemoryFileClass file("picture.tga");
    file.Attach_Buffer(bytes.data(), uint32_t(bytes.size()));
    ImageFileClass image;
    if (!image.Load(&file, false, false)) std::abort();
    benchmark::DoNotOptimize(image.Data[0]);
  };
  auto theirs = [&] {
    int width = 0, height = 0, channels = 0;
    stbi_uc* data = stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 0);
    if (data == nullptr || width != SIZE || channels != 3) std::abort();
    benchmark::DoNotOptimize(data[0]);
    stbi_image_free(data);
  };
  Run_Alternating_Ratio(state, "time_vs_stb", ours, theirs);
}
BENCHMARK(BM_TGAVsStb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
