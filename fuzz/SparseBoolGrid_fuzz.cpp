// Arbitrary bytes as a saved sparse boolean grid: the first byte chooses the form (even:
// a chunk file for SparseBoolGridClass::Load, odd: a bit stream for Load_Bits), the rest
// is the data. Checks: no crash, overrun or hang, never more rows than the loads allow,
// and the rows always match Y_Size once anything was applied.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWCore/Assert.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWMath/SparseBoolGrid.h"

namespace {

// Corrupt-data reports are expected; a fatal assert is a bug.
void Quiet_Assert_Handler(const char*, const char*, int32_t, uint32_t, uint32_t, const char*, bool fatal) {
  if (fatal) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  Set_Assert_Handler_Hook(&Quiet_Assert_Handler);
  SparseBoolGridClass grid;
  if ((data[0] & 1) == 0) {
    MemoryFileClass file("fuzz.chunk");
    file.Attach_Buffer(data + 1, uint32_t(size - 1));
    ChunkFile::ChunkFileReaderClass reader(&file);
    grid.Load(reader);
  } else {
    std::vector<uint8_t> bytes(data + 1, data + size);
    BitStreamClass stream(bytes.data(), int32_t(bytes.size() * 8));
    stream.Set_Readable_Bits(int32_t(bytes.size() * 8));
    grid.Load_Bits(stream);
  }
  if (grid.Get_Row_Count() > SparseBoolGridClass::MAX_ROWS) std::abort();
  if (grid.Get_Row_Count() != 0 && grid.Get_Row_Count() != grid.Y_Size) std::abort();
  return 0;
}
