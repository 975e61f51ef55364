// Arbitrary bytes read as a chunk file (binary, plain or compressed, or XML) from memory
// and loaded into a parameter list of three parameters: an integer and a float (primary
// and secondary forms) and a string. Checks: no crash or overrun; the string keeps
// within the chunk string limit; only non-fatal asserts are reported.
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/ParameterList.h"
#include "driver/FuzzParameterList.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

using namespace fuzz_parameters;
using ChunkFile::ChunkFileReaderClass;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  IntParameter count;
  FloatParameter scale;
  StringParameter texture;
  ParameterListClass list;
  list.Add_Parameter(&count);
  list.Add_Parameter(&scale);
  list.Add_Parameter(&texture);
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFileReaderClass reader(&file);
  list.Load(reader);
  Check(reader.Get_Depth() == 0);
  Check(texture.Value.size() <= ChunkFile::MAX_CHUNK_STRING_LENGTH);
  return 0;
}
