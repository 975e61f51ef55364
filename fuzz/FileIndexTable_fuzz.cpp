// Arbitrary bytes loaded as a file index table (both layouts). Load must answer without
// crashing, reading past its buffers or allocating by a hostile count; every record it
// keeps must be found again by its CRC, and a table it accepts saves again (unless Save
// refuses what Load would not read back) and reloads as the same table.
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
  if (!loaded) return 0;
  // A table it accepts saves again and reloads as the same table, unless Save refuses
  // it: a name longer than Save takes, or a file past Load's bound.
  uint64_t saved_size = 8;
  bool takes = true;
  for (const auto& [crc, record] : table.Get_Records()) {
    saved_size += 4 + (record.Name.size() / 4 + 1) * 4 + 17;
    takes = takes && record.Name.size() <= FILE_INDEX_TABLE_SAVED_NAME_LIMIT;
  }
  takes = takes && saved_size <= FILE_INDEX_TABLE_MAX_FILE_SIZE;
  const std::string saved = fuzz_scratch::Folder() + "/saved.idx";
  Check(table.Save(saved) == takes);
  if (!takes) return 0;
  Register_Loose_File(saved.c_str());
  FileIndexTableClass reloaded;
  Check(reloaded.Load(saved));
  Check(reloaded.Get_Records().size() == table.Get_Records().size());
  for (const auto& [crc, record] : table.Get_Records()) {
    const auto found = reloaded.Get_Records().find(crc);
    Check(found != reloaded.Get_Records().end() && found->second.Name == record.Name &&
          found->second.X == record.X && found->second.Flag == record.Flag);
  }
  return 0;
}
