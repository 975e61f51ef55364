// Folder collection lists the mounted archives' directories once per collection, in one
// pass over their records, and then takes each folder's archive side from that listing:
// an archive of N files each in a folder of its own costs about N, not N searches of N
// records. This test shows that cost as a ratio of two sizes in one run, counted, not
// timed: the blocks the collection allocates. Each stored name is longer than a string
// keeps inline, so every look at a record (its name normalised and split) allocates,
// and the library allocator's hook counts every block; a count is the same on a loaded
// machine as on an idle one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "KWData/XMLDataFile.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/LooseFileTestFolder.h"

namespace collect_folders_cost_test {

// Blocks allocated on the counting thread while it counts.
thread_local bool Counting = false;
thread_local uint64_t Blocks = 0;

void Count_Block(size_t, void*) {
  if (Counting) ++Blocks;
}

class CollectFoldersCostTest : public LooseFileTestFolder {
 protected:
  void TearDown() override {
    Set_Allocation_Hook(nullptr);
    if (Manager) Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    LooseFileTestFolder::TearDown();
  }

  // Mounts an archive of `folders` files "DATA\FOLDER_<i>\RECORD_<i>.DAT", each in a
  // folder of its own, and answers the blocks one Collect_Folders of "DATA\" allocates
  // and the folders it appends.
  uint64_t Collect_Blocks(int folders, size_t& collected, size_t& archive_bytes) {
    if (Manager) Manager->Remove_All_Trovefiles();
    archive_test::ArchiveBuilder builder;
    for (int i = 0; i < folders; ++i) {
      const std::string number = std::to_string(i);
      builder.Add("DATA\\FOLDER_" + number + "\\RECORD_" + number + ".DAT", archive_test::Text_Bytes("x"), false);
    }
    const auto bytes = builder.Build();
    archive_bytes = bytes.size();
    const std::string name = "data" + std::to_string(folders) + ".trv";
    Write(name, std::string(bytes.begin(), bytes.end()));
    if (!Manager) Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
    EXPECT_NE(Manager->Add_Trovefile(name.c_str(), 0, 0, 0), -1);
    std::vector<KW_string> out;
    Set_Allocation_Hook(Count_Block);
    Blocks = 0;
    Counting = true;
    Collect_Folders("DATA\\", out);
    Counting = false;
    Set_Allocation_Hook(nullptr);
    collected = out.size();
    return Blocks;
  }

  std::unique_ptr<TrovefileManagerClass> Manager;
};

TEST_F(CollectFoldersCostTest, ArchiveFoldersCostLinearlyInTheArchive) {
  // KW_PROBE_COLLECT_FOLDERS sets another small size for a figures run.
  const char* probe = std::getenv("KW_PROBE_COLLECT_FOLDERS");
  const int small = probe != nullptr ? std::max(100, std::atoi(probe)) : 400, large = 8 * small;
  size_t small_folders = 0, large_folders = 0, small_bytes = 0, large_bytes = 0;
  const uint64_t small_blocks = Collect_Blocks(small, small_folders, small_bytes);
  const uint64_t large_blocks = Collect_Blocks(large, large_folders, large_bytes);
  ASSERT_EQ(small_folders, size_t(small) + 1);
  ASSERT_EQ(large_folders, size_t(large) + 1);
  // Some work for each record and folder: nothing counted would prove nothing.
  ASSERT_GE(small_blocks, uint64_t(small));
  const double ratio = double(large_blocks) / double(small_blocks);
  std::printf("%d folders (archive %zu bytes): %llu blocks; %d folders (archive %zu bytes): %llu blocks; "
              "ratio %.2f (linear about 8, quadratic about 64)\n",
              small, small_bytes, static_cast<unsigned long long>(small_blocks), large, large_bytes,
              static_cast<unsigned long long>(large_blocks), ratio);
  // Eight times the archive: linear work allocates about eight times as many blocks.
  EXPECT_LE(ratio, 16.0);
}

// The listing a collection takes the archives' side from hands out, for each directory,
// what a search of it does: the same names, kinds and order, over odd stored names
// (doubled, leading and closing separators, lower case, a file and a folder of one name)
// and a name two archives hold; also a listing of what lies below one directory.
TEST_F(CollectFoldersCostTest, ArchiveListingMatchesASearchOfEachDirectory) {
  const std::vector<std::vector<std::string>> archives = {
      {"DATA\\A\\X", "DATA\\A\\B\\Y", "DATA\\b\\Z", "DATA\\\\C\\W", "\\DATA\\D\\V", "DATA\\A", "DATA\\E\\",
       "DATA\\F\\G\\H\\I", "TOP", "DATA\\.\\J"},
      {"DATA\\A\\X", "DATA\\A\\Q", "DATA\\C\\K", "data\\L\\M", "DATA\\F\\G"},
  };
  Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
  TheTrovefileManager = Manager.get();
  for (size_t a = 0; a < archives.size(); ++a) {
    archive_test::ArchiveBuilder builder;
    for (const std::string& name : archives[a]) builder.Add(name, archive_test::Text_Bytes("x"), false);
    const auto bytes = builder.Build();
    const std::string file = "odd" + std::to_string(a) + ".trv";
    Write(file, std::string(bytes.begin(), bytes.end()));
    ASSERT_NE(Manager->Add_Trovefile(file.c_str(), 0, 0, 0), -1);
  }
  const TrovefileListingClass whole = Manager->List_Archive_Directories("*.*");
  const TrovefileListingClass below_data = Manager->List_Archive_Directories("DATA\\*.*");
  const char* directories[] = {"",         "DATA\\",     "DATA\\A\\",   "DATA\\A\\B\\", "DATA\\C\\", "DATA\\D\\",
                               "\\DATA\\", "DATA\\\\", "DATA\\E\\",   "DATA\\F\\",    "DATA\\F\\G\\", "data\\",
                               "DATA\\B\\", "NONE\\",     "data\\l\\",   "DATA\\.\\"};
  for (const char* directory : directories) {
    const KW_string pattern = KW_string(directory) + "*.*";
    std::vector<std::pair<std::string, bool>> searched, listed;
    FindFileDataStruct data;
    auto search = Manager->Find_First(pattern.c_str(), data, false);
    for (bool more = search != nullptr; more; more = Manager->Find_Next(search.get(), data))
      searched.emplace_back(data.FileName, data.IsDirectory);
    Manager->Find_Close(search, data);
    if (const auto* entries = whole.Find(pattern.c_str()))
      for (const auto& entry : *entries) listed.emplace_back(entry.Name, entry.IsDirectory);
    EXPECT_EQ(listed, searched) << pattern;
    // A listing below "DATA" covers DATA and what lies below it, and only that.
    const bool covered = below_data.Covers(pattern.c_str());
    const KW_string normal = Normalize_Subfile_Name(pattern);
    EXPECT_EQ(covered, normal.rfind("DATA\\", 0) == 0) << pattern;
    if (!covered) continue;
    listed.clear();
    if (const auto* entries = below_data.Find(pattern.c_str()))
      for (const auto& entry : *entries) listed.emplace_back(entry.Name, entry.IsDirectory);
    EXPECT_EQ(listed, searched) << pattern << " below DATA";
  }
}

}  // namespace collect_folders_cost_test
