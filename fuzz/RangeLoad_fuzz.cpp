// Arbitrary bytes read as a chunk file of saved integer ranges: RangeClass::Load walks
// every chunk at the top level. Checks: no crash, overrun or hang, and the load closes
// every chunk it opened (the reader is back at the top level).
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/Range.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  fuzz_asserts::Install();
  MemoryFileClass file("fuzz.chunk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  RangeClass range;
  range.Load(reader);
  if (reader.Get_Depth() != 0) std::abort();
  return 0;
}
