// Folder collection searches the mounted archives once per folder it appends, and each
// search walks every record of every archive: an archive of N files each in a folder of
// its own costs N searches of N records, quadratic in the archive. This test shows that
// cost as a ratio of two sizes in one run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KWData/XMLDataFile.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/LooseFileTestFolder.h"

namespace collect_folders_cost_test {

class CollectFoldersCostTest : public LooseFileTestFolder {
 protected:
  void TearDown() override {
    if (Manager) Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    LooseFileTestFolder::TearDown();
  }

  // Mounts an archive of `folders` files "DATA\F<i>\X", each in a folder of its own, and
  // answers the seconds one Collect_Folders of "DATA\" takes and the folders it appends.
  double Collect_Seconds(int folders, size_t& collected, size_t& archive_bytes) {
    if (Manager) Manager->Remove_All_Trovefiles();
    archive_test::ArchiveBuilder builder;
    for (int i = 0; i < folders; ++i)
      builder.Add("DATA\\F" + std::to_string(i) + "\\X", archive_test::Text_Bytes("x"), false);
    const auto bytes = builder.Build();
    archive_bytes = bytes.size();
    const std::string name = "data" + std::to_string(folders) + ".trv";
    Write(name, std::string(bytes.begin(), bytes.end()));
    if (!Manager) Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
    EXPECT_NE(Manager->Add_Trovefile(name.c_str(), 0, 0, 0), -1);
    std::vector<KW_string> out;
    const auto started = std::chrono::steady_clock::now();
    Collect_Folders("DATA\\", out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    collected = out.size();
    return seconds;
  }

  std::unique_ptr<TrovefileManagerClass> Manager;
};

TEST_F(CollectFoldersCostTest, ArchiveFoldersCostLinearlyInTheArchiveShowsAFault) {
  // KW_PROBE_COLLECT_FOLDERS sets another small size for a figures run.
  const char* probe = std::getenv("KW_PROBE_COLLECT_FOLDERS");
  const int small = probe != nullptr ? std::atoi(probe) : 500, large = 8 * small;
  size_t small_folders = 0, large_folders = 0, small_bytes = 0, large_bytes = 0;
  const double small_seconds = Collect_Seconds(small, small_folders, small_bytes);
  const double large_seconds = Collect_Seconds(large, large_folders, large_bytes);
  ASSERT_EQ(small_folders, size_t(small) + 1);
  ASSERT_EQ(large_folders, size_t(large) + 1);
  const double ratio = large_seconds / small_seconds;
  std::printf("%d folders (archive %zu bytes): %.4f s; %d folders (archive %zu bytes): %.4f s; ratio %.1f "
              "(linear about 8, quadratic about 64)\n",
              small, small_bytes, small_seconds, large, large_bytes, large_seconds, ratio);
  // Eight times the archive: linear work takes about eight times as long.
  EXPECT_LE(ratio, 24.0);
}

}  // namespace collect_folders_cost_test
