// Arbitrary bytes read as a chunk file of saved SH colours: every chunk at the top level
// is read with SHColor9::Read. Checks: no crash, overrun or hang, and the reader is back
// at the top level afterwards.
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/SphericalHarmonics.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz_asserts::Install();
  MemoryFileClass file("fuzz.chunk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  while (reader.Open_Chunk()) {
    SHColor9 colour;
    colour.Reset();
    colour.Read(reader);
    reader.Close_Chunk();
  }
  if (reader.Get_Depth() != 0) std::abort();
  return 0;
}
