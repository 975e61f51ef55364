// A folder's archive list (Data\Trovefiles.xml) as the mod loader reads it, the input
// being the list's text; the folder holds two archives (Data/one.trv, and two.trv at
// its top) and a sub-folder. Whatever the names and however often and however they spell
// a file, each archive file is mounted at most once, every mount is registered-only and
// a name leaving the folder mounts nothing. The list's name is registered as a loose
// file, as a game registers it, so that the loader reads it from the folder at all; the
// replay fails when no seed mounts an archive (the loader was never reached).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/TrovefileUtil.h"

using fuzz_scratch::Check;

namespace {

// Inputs that mounted at least one archive.
size_t g_mounting_inputs = 0;

void Write_Archive(const char* file_name, const char* sub_file, const std::string& text) {
  const std::vector<TrovefileMemoryEntry> entries = {
      TrovefileMemoryEntry{uint32_t(text.size()), sub_file, std::vector<uint8_t>(text.begin(), text.end())}};
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.5f, nullptr);
  MemoryFileClass file("FUZZ.TRV");
  Check(util.Pack_From_List_In_Memory(entries, file) == TROVEFILE_UTIL_OK);
  fuzz_scratch::Write_File(file_name, file.Get_Buffer(), file.Size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-archive-list-fuzz-XXXXXX");
  std::filesystem::create_directories(fuzz_scratch::Folder() + "/Data/sub");
  Write_Archive("Data/one.trv", "DATA\\ONE.TXT", "one");
  Write_Archive("two.trv", "DATA\\TWO.TXT", "two");
  Register_Loose_File("Trovefiles.xml");
  return 0;
}

// The replay's check after the seeds: some seed must have mounted an archive.
extern "C" int KWFuzzAfterSeeds() { return g_mounting_inputs > 0 ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch::Write_File("Data/Trovefiles.xml", data, size);
  TrovefileManagerClass manager;
  TheTrovefileManager = &manager;
  manager.Load_Trovefile_List_From_Directory(fuzz_scratch::Folder());
  Check(manager.Get_Archive_Count() <= 2);
  if (manager.Get_Archive_Count() > 0) ++g_mounting_inputs;
  for (int32_t id = 0; id < 256; ++id) Check(!manager.Has_Trovefile(id) || manager.Is_Registered_Only(id));
  manager.Remove_All_Trovefiles();
  TheTrovefileManager = nullptr;
  return 0;
}
