// Arbitrary bytes loaded as a file index table (both layouts). Load must answer without
// crashing, reading past its buffers or allocating by a hostile count; every record it
// keeps must be found again by its CRC, and a table it accepts saves again.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KWCore/CRC.h"
#include "KWFile/FileIndexTable.h"
#include "KWFile/LooseFiles.h"

namespace {

std::string Scratch_Folder;

void Check(bool condition) {
  if (!condition) std::abort();
}

void Remove_Scratch() {
  std::error_code error;
  std::filesystem::remove_all(Scratch_Folder, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/kw-index-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  Scratch_Folder = folder;
  std::atexit(&Remove_Scratch);
  // Save reports to standard output; keep the fuzzer's output clean.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Scratch_Folder + "/table.idx";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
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
  if (loaded) Check(table.Save(Scratch_Folder + "/saved.idx"));
  return 0;
}
