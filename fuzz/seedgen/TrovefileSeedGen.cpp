// Seeds of the archive target (TrovefileHeader), packed by the archive tool from
// memory: the old layout and the current one (with its preamble), plain and encrypted,
// one sub-file, several (names with folders, an empty sub-file, names whose CRCs
// order differently from the list), and data alignment.
#include <cstdint>
#include <string>
#include <vector>

#include "KWFile/Encryptor.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileUtil.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

TrovefileMemoryEntry Entry(const char* name, const std::string& text) {
  return TrovefileMemoryEntry{uint32_t(text.size()), name, Bytes(text.begin(), text.end())};
}

void Archives(Output& out) {
  const std::string target = "TrovefileHeader";
  struct Layout {
    const char* Name;
    std::vector<TrovefileMemoryEntry> Entries;
  };
  const Layout layouts[] = {
      {"one", {Entry("readme.txt", "hello")}},
      {"several",
       {Entry("data\\b.txt", "bbb"), Entry("A.TXT", "aa"), Entry("Data/Maps/c.map", std::string(40, 'c')),
        Entry("empty.dat", ""), Entry("z", std::string(17, 'z'))}},
  };
  struct Mode {
    const char* Name;
    uint32_t Flags;
    int32_t Alignment;
    int32_t Archive_Alignment;
  };
  const Mode modes[] = {
      {"old-layout", 0, 1, 1},
      {"current", TROVEFILE_UTIL_PREAMBLE, 1, 1},
      {"encrypted-old-layout", TROVEFILE_UTIL_ENCRYPT, 1, 1},
      {"encrypted-current", TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_PREAMBLE, 1, 1},
      {"aligned", TROVEFILE_UTIL_PREAMBLE, 16, 64},
  };
  for (const Layout& layout : layouts) {
    for (const Mode& mode : modes) {
      TrovefileUtil util(mode.Flags, mode.Alignment, mode.Archive_Alignment, 1.5f, nullptr);
      MemoryFileClass file("SEED.TRV");
      const bool ok = util.Pack_From_List_In_Memory(layout.Entries, file) == TROVEFILE_UTIL_OK;
      const uint8_t* data = file.Get_Buffer();
      out.Add(target, std::string(layout.Name) + "-" + mode.Name,
              data == nullptr ? Bytes() : Bytes(data, data + file.Size()), ok);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Set_Trovefile_Key_From_String(TROVEFILE_KEY_TEXT_DEFAULT);
  Set_Trovefile_IV_From_String(TROVEFILE_IV_TEXT_DEFAULT);
  Archives(out);
  return out.Finish("archives");
}
