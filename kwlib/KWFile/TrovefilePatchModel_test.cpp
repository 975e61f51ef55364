// Patches as a game uses them: the original archive V1 with the patch mounted in front
// must read every file of the version the patch was built for exactly as that version
// holds it, after a plain build and after any chain of updates. A model of versions
// V1..Vn, each step adding, changing (same or another size), putting back V1's bytes,
// removing and changing ignored files, checks every name after every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileIgnoreList.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/TrovefileUtil.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/RoundTripSeeds.h"

namespace patch_model_test {

using Bytes = std::vector<uint8_t>;
using Version = std::map<std::string, Bytes>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TrovefilePatchModelTest : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    file_test::ScratchFolderTest::SetUp();
    Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
    file_test::Write_File_Text("IGNORE.TXT", "*.TMP\r\n");
    Ignore.Load_Ignore_File("IGNORE.TXT");
  }
  void TearDown() override {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    file_test::ScratchFolderTest::TearDown();
  }

  // Packs the version in memory (in the layout VersionFlags names) and writes it to disk.
  void Write_Version(const std::string& archive, const Version& version) {
    std::vector<TrovefileMemoryEntry> entries;
    for (const auto& [name, bytes] : version)
      entries.push_back(TrovefileMemoryEntry{uint32_t(bytes.size()), name, bytes});
    TrovefileUtil packer(VersionFlags, 1, 1, 1.0f, nullptr);
    MemoryFileClass out(archive.c_str());
    ASSERT_EQ(packer.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_OK) << archive;
    const uint8_t* data = out.Get_Buffer();
    file_test::Write_File_Bytes(archive, Bytes(data, data + out.Size()));
  }

  int32_t Build(const std::string& to, bool update) {
    TrovefileUtil util("", (update ? uint32_t(TROVEFILE_UTIL_UPDATE_PATCH) : 0u) | PatchFlags, 1, 1, 1.0f, nullptr, "", "");
    return util.Build_Patch(to, "V1.TRV", "PATCH.TRV", Ignore);
  }

  // What V1 with the patch (when one exists) in front reads for each name; nullopt
  // when no archive holds it.
  std::map<std::string, std::optional<Bytes>> Read_Through_Patch(const std::vector<std::string>& names) {
    std::map<std::string, std::optional<Bytes>> out;
    const int32_t base = Manager->Add_Trovefile("V1.TRV", TROVEFILE_LOAD_STREAM, 0, 0);
    EXPECT_NE(base, -1);
    if (std::filesystem::exists("PATCH.TRV")) {
      EXPECT_NE(Manager->Add_Trovefile("PATCH.TRV", TROVEFILE_LOAD_STREAM, 0, 0), -1);
    }
    for (const std::string& name : names) {
      FileClass file;
      if (!file.Open(name, FileClass::MODE_READ, true, FileClass::ANY_ARCHIVE)) {
        out[name] = std::nullopt;
        continue;
      }
      Bytes bytes(size_t(std::max(file.Size(), 0)));
      if (!bytes.empty()) {
        EXPECT_EQ(file.Read(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size())) << name;
      }
      out[name] = bytes;
    }
    Manager->Remove_All_Trovefiles();
    return out;
  }

  // Random chains of versions from fixed seeds; the seed is in every failure message.
  void Run_Random_Chains(uint32_t seed_count);

  std::unique_ptr<TrovefileManagerClass> Manager;
  TrovefileIgnoreListClass Ignore;
  // The packer's flags for the versions, and the flags a build adds for the patch.
  uint32_t VersionFlags = TROVEFILE_UTIL_PREAMBLE;
  uint32_t PatchFlags = 0;
};

std::string Show(const std::optional<Bytes>& bytes) {
  if (!bytes) return "(absent)";
  return "\"" + std::string(bytes->begin(), bytes->end()) + "\"";
}

// The case that showed the fault: V2 changes F and H, V3 puts both back as V1 has them
// and changes only G; V4 equals V1 throughout.
TEST_F(TrovefilePatchModelTest, UpdateToAVersionThatPutsBackTheOriginalsBytes) {
  const Version v1 = {{"F", Text("original")}, {"H", Text("same")}, {"G", Text("g one")}};
  Version v2 = v1;
  v2["F"] = Text("changed!");
  v2["H"] = Text("longer text");
  Version v3 = v1;
  v3["G"] = Text("g two");
  Write_Version("V1.TRV", v1);
  Write_Version("V2.TRV", v2);
  Write_Version("V3.TRV", v3);
  Write_Version("V4.TRV", v1);
  ASSERT_EQ(Build("V2.TRV", false), TROVEFILE_UTIL_OK);
  struct Step {
    const char* Archive;
    const Version* Holds;
  };
  for (const Step& step : {Step{"V3.TRV", &v3}, Step{"V4.TRV", &v1}}) {
    ASSERT_EQ(Build(step.Archive, true), TROVEFILE_UTIL_OK) << step.Archive;
    const auto read = Read_Through_Patch({"F", "G", "H"});
    for (const auto& [name, bytes] : *step.Holds)
      EXPECT_EQ(Show(read.at(name)), Show(bytes)) << step.Archive << " " << name;
  }
  // The patch now reads as V4: updating to V4 again has nothing to do and leaves it.
  const Bytes patch = file_test::Read_File_Bytes("PATCH.TRV");
  ASSERT_EQ(Build("V4.TRV", true), TROVEFILE_UTIL_OK);
  EXPECT_EQ(file_test::Read_File_Bytes("PATCH.TRV"), patch);
}

// A header file left beside the patch by an earlier pack (the reader takes a registered
// one over the archive's own header) goes when a build writes the patch.
TEST_F(TrovefilePatchModelTest, ABuildRemovesAHeaderFileLeftBesideThePatch) {
  const Version v1 = {{"F", Text("original")}, {"G", Text("g")}};
  Version v2 = v1;
  v2["F"] = Text("changed and longer");
  Version v3 = v2;
  v3["G"] = Text("g, changed");
  Write_Version("V1.TRV", v1);
  Write_Version("V2.TRV", v2);
  Write_Version("V3.TRV", v3);
  file_test::Write_File_Text("F", "x");
  file_test::Write_File_Text("G", "y");
  Register_Loose_File("PATCH.TRVh");
  struct Step {
    const char* Archive;
    bool Update;
    const Version* Holds;
  };
  for (const Step& step : {Step{"V2.TRV", false, &v2}, Step{"V3.TRV", true, &v3}}) {
    // The header of another archive of F and G, left under the patch's header name.
    TrovefileUtil packer("OTHER.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, 1, 1, 1.0f, nullptr, "", "");
    ASSERT_EQ(packer.Pack_From_List({"F", "G"}), TROVEFILE_UTIL_OK);
    std::filesystem::copy_file("OTHER.TRVh", "PATCH.TRVh", std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(Build(step.Archive, step.Update), TROVEFILE_UTIL_OK) << step.Archive;
    EXPECT_FALSE(std::filesystem::exists("PATCH.TRVh")) << step.Archive;
    const auto read = Read_Through_Patch({"F", "G"});
    for (const auto& [name, bytes] : *step.Holds) EXPECT_EQ(Show(read.at(name)), Show(bytes)) << step.Archive << " " << name;
  }
}

void TrovefilePatchModelTest::Run_Random_Chains(uint32_t seed_count) {
  const std::vector<std::string> pool = {"F0.TXT", "F1.TXT", "F2.TXT", "F3.TXT",
                                         "F4.TXT", "F5.TXT", "I0.TMP", "I1.TMP"};
  auto ignored = [](const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".TMP"; };
  const std::string layout = "versions' flags " + std::to_string(VersionFlags) + " patch flags " +
                             std::to_string(PatchFlags) + ", ";
  for (const uint32_t seed : round_trip::Seeds(seed_count)) {
    round_trip::Random random(seed);
    auto contents = [&](size_t size) {
      Bytes out(size);
      for (uint8_t& b : out) b = uint8_t('a' + random.Below(26));
      return out;
    };
    Version v1;
    for (const std::string& name : pool)
      if (random.Chance(70)) v1[name] = contents(random.Below(24));
    if (v1.empty()) v1[pool[0]] = contents(3);
    Write_Version("V1.TRV", v1);
    std::filesystem::remove("PATCH.TRV");
    // What V1 with the patch reads for the ignored names: a build leaves them alone.
    std::map<std::string, std::optional<Bytes>> view;
    for (const std::string& name : pool)
      if (ignored(name)) view[name] = v1.count(name) ? std::optional<Bytes>(v1.at(name)) : std::nullopt;
    Version previous = v1;
    std::string history;
    for (int k = 2; k <= 9; ++k) {
      Version next = previous;
      for (const std::string& name : pool) {
        const bool held = next.count(name) != 0;
        switch (random.Below(7)) {
          case 0:  // same size, other bytes
            if (held && !next[name].empty()) next[name][random.Below(uint32_t(next[name].size()))] ^= 0x20;
            break;
          case 1:  // another size (0-byte files among them)
            next[name] = contents(held ? (next[name].size() + 1 + random.Below(5)) % 30 : random.Below(10));
            break;
          case 2:  // back to V1's bytes
            if (v1.count(name)) {
              next[name] = v1.at(name);
            } else {
              next.erase(name);
            }
            break;
          case 3:
            next.erase(name);
            break;
          default:
            break;
        }
      }
      if (next.empty()) next[pool[1]] = contents(2);
      const std::string archive = "V" + std::to_string(k) + ".TRV";
      Write_Version(archive, next);
      const bool update = random.Chance(75);
      if (!update) {
        std::filesystem::remove("PATCH.TRV");
        for (auto& [name, bytes] : view) bytes = v1.count(name) ? std::optional<Bytes>(v1.at(name)) : std::nullopt;
      }
      history += std::string(update ? ", update to " : ", build of ") + archive;
      const std::string where = layout + round_trip::Seed_Text(seed) + ":" + history;
      ASSERT_EQ(Build(archive, update), TROVEFILE_UTIL_OK) << where;
      const auto read = Read_Through_Patch(pool);
      for (const std::string& name : pool) {
        if (ignored(name)) {
          EXPECT_EQ(Show(read.at(name)), Show(view.at(name))) << where << " ignored " << name;
        } else if (next.count(name)) {
          EXPECT_EQ(Show(read.at(name)), Show(next.at(name))) << where << " " << name;
        }
      }
      if (::testing::Test::HasFailure()) return;
      previous = next;
    }
  }
}

TEST_F(TrovefilePatchModelTest, EveryBuildAndUpdateReadsAsItsVersion) { Run_Random_Chains(12); }

// The same chains over encrypted versions, an encrypted patch, and the old layout.
TEST_F(TrovefilePatchModelTest, EveryBuildAndUpdateReadsAsItsVersionInEveryLayout) {
  struct Layout {
    uint32_t Versions;
    uint32_t Patch;
  };
  for (const Layout layout : {Layout{TROVEFILE_UTIL_ENCRYPT, 0}, Layout{TROVEFILE_UTIL_PREAMBLE, TROVEFILE_UTIL_ENCRYPT},
                              Layout{TROVEFILE_UTIL_ENCRYPT, TROVEFILE_UTIL_ENCRYPT}, Layout{0, 0}}) {
    VersionFlags = layout.Versions;
    PatchFlags = layout.Patch;
    Run_Random_Chains(4);
    if (HasFailure()) return;
  }
}

}  // namespace patch_model_test
