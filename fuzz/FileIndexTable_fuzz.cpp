// Arbitrary bytes loaded as a file index table (both layouts). Load must answer without
// crashing, reading past its buffers or allocating by a hostile count; every record it
// keeps must be found again by its CRC, and a table it accepts saves again.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KWCore/CRC.h"
#include "KWFile/FileIndexTable.h"
#include "FuzzScratch.h"
#include "KWFile/LooseFiles.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-index-fuzz-XXXXXX");
  // Save reports to standard output; keep the fuzzer's output clean.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::Write_File("table.idx", data, size);
  Register_Loose_File(path.c_str());
  FileIndexTableClass table;
  const bool loaded = table.Load(path);
  Check(table.Get_Records().size() <= size / 21 + 1);
  for (const auto& [crc, record] : table.Get_Records()) {
    Check(record.Name.size() <= FILE_INDEX_TABLE_MAX_NAME_LENGTH);
    Check(record.Note.empty());
    uint32_t x, y, w, h;
    Check(table.Find_By_CRC(crc, x, y, w, h));
    Check(x == record.X && y == record.Y && w == record.Width && h == record.Height);
  }
  if (loaded) Check(table.Save(fuzz_scratch::Folder() + "/saved.idx"));
  return 0;
}
