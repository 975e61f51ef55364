// Arbitrary bytes read as a chunk file (binary, plain or compressed, or XML) from memory
// and loaded into a mask, first a fresh one, then one that already holds bits. Checks:
// no crash or overrun; the bit array never exceeds the mask limit and its byte count
// matches its bit count; only non-fatal asserts are reported.
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/MTMask.h"
#include "KWFile/MemoryFile.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Load_Into(MTMaskClass& mask, const uint8_t* data, size_t size) {
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  mask.Load(reader);
  Check(reader.Get_Depth() == 0);
  Check(mask.Bits.Get_Count() <= MAX_MTMASK_BITS);
  const int32_t count = mask.Bits.Get_Count();
  Check(mask.Bits.Get_Byte_Count() == (count > 0 ? uint32_t((int64_t(count) + 7) / 8) : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  MTMaskClass fresh;
  Load_Into(fresh, data, size);
  MTMaskClass filled;
  filled.Width = 7;
  filled.Height = 9;
  filled.Bits.Resize(63, true);
  Load_Into(filled, data, size);
  return 0;
}
