// Seeds of the file index table target (FileIndexTable), saved by
// FileIndexTableClass::Save (the current layout; the old layout has no writer and keeps
// its hand-made seeds): one record, many, empty names, names whose length fills the
// padding exactly, the longest saved name and longer ones (cut on save), names equal
// but for case, and the extreme numbers and flags.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KWFile/FileIndexTable.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

TrovefileIndexRecord Record(const std::string& name, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                            uint8_t flag) {
  TrovefileIndexRecord record;
  record.Name = name.c_str();
  record.X = x;
  record.Y = y;
  record.Width = width;
  record.Height = height;
  record.Flag = flag;
  return record;
}

// Save's bytes; its report on standard output is dropped.
Bytes Saved(const std::vector<TrovefileIndexRecord>& records, const std::string& scratch, bool& ok) {
  FileIndexTableClass table;
  ok = table.Build(records);
  std::fflush(stdout);
  const int kept = dup(STDOUT_FILENO);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) ok = false;
  ok = table.Save(scratch.c_str()) && ok;
  std::fflush(stdout);
  if (kept >= 0) {
    dup2(kept, STDOUT_FILENO);
    close(kept);
  }
  std::ifstream in(scratch, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Tables(Output& out) {
  const std::string target = "FileIndexTable";
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("kw-seedgen-index-" + std::to_string(getpid()))).string();
  std::vector<TrovefileIndexRecord> many;
  for (uint32_t i = 0; i < 40; ++i)
    many.push_back(Record("TEXTURES\\TILE" + std::to_string(i) + ".TGA", i * 64, i * 32, 64, 32, uint8_t(i & 1)));
  struct Layout {
    const char* Name;
    std::vector<TrovefileIndexRecord> Records;
  };
  const Layout layouts[] = {
      {"one", {Record("ICON.TGA", 1, 2, 3, 4, 0)}},
      {"many", many},
      {"empty-name", {Record("", 0, 0, 0, 0, 0), Record("A", 5, 6, 7, 8, 1)}},
      // Name lengths 3, 4 and 7, 8: padding of 1 and of 4 zero bytes.
      {"padding", {Record("ABC", 1, 1, 1, 1, 0), Record("ABCD", 2, 2, 2, 2, 0), Record("ABCDEFG", 3, 3, 3, 3, 1),
                   Record("ABCDEFGH", 4, 4, 4, 4, 1)}},
      {"longest-name", {Record(std::string(FILE_INDEX_TABLE_SAVED_NAME_LIMIT, 'L'), 9, 9, 9, 9, 0)}},
      {"case-pair", {Record("ui\\Button.tga", 1, 2, 3, 4, 0), Record("UI\\BUTTON.TGA", 5, 6, 7, 8, 1)}},
      {"extremes", {Record("MAX", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF),
                    Record("ZERO", 0, 0, 0, 0, 0), Record("FLAG", 0x80000000u, 1, 0x7FFFFFFFu, 2, 0x80)}},
  };
  for (const Layout& layout : layouts) {
    bool ok = false;
    const Bytes bytes = Saved(layout.Records, scratch, ok);
    out.Add(target, layout.Name, bytes, ok);
  }
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Tables(out);
  return out.Finish("file index tables");
}
