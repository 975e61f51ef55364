// The archive tool against its baselines, as ratios measured in one run:
//   - packing 2,000 files (200 MB, in the page cache) into a plain archive against GNU
//     tar -cf of the same tree (goal: within 1.2x), counter "pack/tar";
//   - extracting all of them from that archive against tar -xf of the tar file (goal:
//     within 1.5x), counter "extract/tar";
//   - packing the same bytes encrypted, from memory into memory, against Crypto++'s
//     AES-128-CBC over the same bytes in memory (goal: within 1.3x), counter
//     "pack/cryptopp".
// Each iteration runs both sides in alternating order and the median of the
// iterations' ratios is reported, so a load that comes and goes falls on both alike.
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KWCore/MD5.h"
#include "KWFile/Encryptor.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/OverwriteQuery.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/TrovefileUtil.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"

// Measures packing, extraction and encrypted packing over one generated tree that exists both on
// disk and in memory. Each benchmark obtains the shared fixture, prepares its inputs and hands
// Compare two callables that return success, plus a step to run untimed before each pair. The
// fixture makes its scratch folder the process's working directory, because the source names are
// relative. Extraction changes that directory for a while and must restore it.
extern char** environ;

namespace {

constexpr int FOLDERS = 20;
constexpr int FILES_PER_FOLDER = 100;
// A multiple of the 16-byte AES block (6,250 blocks), so the Crypto++ side needs no padding.
constexpr size_t FILE_SIZE = 100000;  // 2,000 files, 200 MB

// Owns the scratch folder and the archive manager. Element i of Sources, Archive_Names and Memory
// describes the same file.
class PackFixture {
 public:
  PackFixture() {
    std::string folder = (std::filesystem::temp_directory_path() / "kw-bench-pack-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    Folder = folder;
    Set_Trovefile_Key_From_String(TROVEFILE_KEY_TEXT_DEFAULT);
    Set_Trovefile_IV_From_String(TROVEFILE_IV_TEXT_DEFAULT);
    for (int d = 0; d < FOLDERS; ++d) {
      char name[64];
      std::snprintf(name, sizeof name, "TREE/D%02d", d);
      std::filesystem::create_directories(Folder + "/" + name);
      for (int f = 0; f < FILES_PER_FOLDER; ++f) {
        std::snprintf(name, sizeof name, "TREE/D%02d/F%03d.BIN", d, f);
        // The seed differs for every file, since f stays below 1000: folder 3, file 7 gives 3007.
        archive_test::Bytes bytes = archive_test::Pattern_Bytes(FILE_SIZE, uint32_t(d * 1000 + f));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // packing. The write must come before bytes is moved into Memory below.
        std::ofstream(Folder + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        Sources.push_back(name);
        // Skips the five characters of "TREE/" and turns the remaining slash round:
        // TREE/D03/F007.BIN becomes TREE\D03\F007.BIN.
        Archive_Names.push_back(std::string("TREE\\") + std::string(name + 5));
        for (char& c : Archive_Names.back())
          if (c == '/') c = '\\';
        Memory.push_back(TrovefileMemoryEntry{uint32_t(FILE_SIZE), Sources.back(), std::move(bytes)});
      }
    }
    if (chdir(Folder.c_str()) != 0) std::abort();
    Manager = std::make_unique<TrovefileManagerClass>(
        RefCountPtr<TrovefileEncryptorFactoryClass>(new TrovefileEncryptorFactoryClass()));
    TheTrovefileManager = Manager.get();
  }
  ~PackFixture() {
    Manager->Remove_All_Trovefiles();
    // The global pointer is cleared while Manager still exists; the member itself is destroyed
    // after this body.
    TheTrovefileManager = nullptr;
    std::error_code error;
    std::filesystem::remove_all(Folder, error);
  }

  std::string Folder;
  std::vector<KW_string> Sources;
  std::vector<KW_string> Archive_Names;
  std::vector<TrovefileMemoryEntry> Memory;
  std::unique_ptr<TrovefileManagerClass> Manager;
};

PackFixture& Fixture() {
  // Built on the first call, which each benchmark makes before its timed loop, and removed at
  // program exit.
  static PackFixture fixture;
  return fixture;
}

// Wall-clock time, because tar works in a child process whose processor time the calling thread's
// CPU clock would not count.
template <typename Work>
double Nanoseconds(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Runs tar with the arguments; true when it exits with 0.
bool Run_Tar(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tar");
  std::vector<char*> argv;
  // The pointers refer into the strings of arguments, which must not change from here until the
  // spawn. The list ends in a null pointer, as posix_spawnp requires.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Waiting here makes the timed span cover tar's whole run and reaps the child. A tar ended by a
  // signal counts as a failure.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Both sides of one comparison, alternating which goes first; the median ratio.
template <typename Ours, typename Theirs, typename Before>
void Compare(benchmark::State& state, const char* counter, Ours ours, Theirs theirs,
             Before before) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    before();
    state.ResumeTiming();
    double ours_ns = 0;
    double theirs_ns = 0;
    bool ok_ours = true;
    bool ok_theirs = true;
    auto run_ours = [&] { ours_ns = Nanoseconds([&] { ok_ours = ours(); }); };
    auto run_theirs = [&] { theirs_ns = Nanoseconds([&] { ok_theirs = theirs(); }); };
    if (ours_first) {
      run_ours();
      run_theirs();
    } else {
      run_theirs();
      run_ours();
    }
    ours_first = !ours_first;
    if (!ok_ours || !ok_theirs) {
      // If both sides fail, the archive tool is the one named. Returning at once leaves the ratio
      // counter unset.
      state.SkipWithError(ok_ours ? "the baseline failed" : "the archive tool failed");
      return;
    }
    ratios.push_back(ours_ns / theirs_ns);
  }
  // Needs at least one ratio. With six, index 3 is taken, the upper of the two middle values.
  std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
  state.counters[counter] = ratios[ratios.size() / 2];
  // The factor 2 counts both sides: 400 MB per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * FOLDERS * FILES_PER_FOLDER * FILE_SIZE));
}

void BM_Pack_Ratio(benchmark::State& state) {
  PackFixture& fixture = Fixture();
  TrovefileUtil util(fixture.Folder + "/OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
  Compare(
      state, "pack/tar", [&] { return util.Pack_From_List(fixture.Sources) == TROVEFILE_UTIL_OK; },
      [&] { return Run_Tar({"-cf", fixture.Folder + "/OUT.TAR", "-C", fixture.Folder, "TREE"}); },
      [] {});
}

void BM_Extract_Ratio(benchmark::State& state) {
  PackFixture& fixture = Fixture();
  const std::string archive = fixture.Folder + "/OUT.TRV";
  const std::string tar_file = fixture.Folder + "/OUT.TAR";
  TrovefileUtil packer(archive, TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
  // Builds both archives here, so this benchmark also works when the packing one has not run.
  if (packer.Pack_From_List(fixture.Sources) != TROVEFILE_UTIL_OK ||
      !Run_Tar({"-cf", tar_file, "-C", fixture.Folder, "TREE"})) {
    state.SkipWithError("could not build the inputs");
    return;
  }
  const std::string ours_folder = fixture.Folder + "/X_OURS";
  const std::string tar_folder = fixture.Folder + "/X_TAR";
  TrovefileUtil util(archive, 0, 1, 1, 1.0f, nullptr, "", "");
  ConsoleOverwriteQueryClass query([] { return int('y'); }, stdout);
  Compare(
      state, "extract/tar",
      [&] {
        if (chdir(ours_folder.c_str()) != 0) return false;
        const int32_t result = util.Extract_Files(fixture.Archive_Names, &query);
        // The return to the scratch folder is evaluated first, so it happens even when extraction
        // failed.
        return chdir(fixture.Folder.c_str()) == 0 && result == TROVEFILE_UTIL_OK;
      },
      [&] { return Run_Tar({"-xf", tar_file, "-C", tar_folder}); },
      [&] {
        // Both targets start empty in every iteration, so neither side meets files from the last
        // one. The folders must exist for chdir and for tar's -C.
        std::error_code error;
        std::filesystem::remove_all(ours_folder, error);
        std::filesystem::remove_all(tar_folder, error);
        std::filesystem::create_directory(ours_folder);
        std::filesystem::create_directory(tar_folder);
      });
}

void BM_EncryptedPack_Ratio(benchmark::State& state) {
  PackFixture& fixture = Fixture();
  TrovefileUtil util(TROVEFILE_UTIL_ENCRYPT, 1, 1, 1.0f, nullptr);
  MemoryFileClass output("OUT.TRV");
  uint8_t key[16];
  uint8_t iv[16];
  Get_Trovefile_Key(key);
  Get_Trovefile_IV(iv);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher;
  // Allocated and zeroed before timing, so the first touch of its pages is not charged to
  // Crypto++.
  std::vector<uint8_t> target(FOLDERS * FILES_PER_FOLDER * (FILE_SIZE + 16));
  Compare(
      state, "pack/cryptopp",
      [&] { return util.Pack_From_List_In_Memory(fixture.Memory, output) == TROVEFILE_UTIL_OK; },
      [&] {
        // One stream per file, as the archive keeps them, into one output buffer.
        size_t at = 0;
        for (const TrovefileMemoryEntry& entry : fixture.Memory) {
          // CBC carries its chaining state from call to call, so the key and IV are set again to
          // start each file's own stream.
          cipher.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
          // Rounds down to whole blocks, which CBC processing requires; 100,000 bytes stay
          // 100,000.
          cipher.ProcessData(target.data() + at, entry.Data.data(), entry.Size / 16 * 16);
          at += entry.Size / 16 * 16;
        }
        return true;
      },
      [] {});
}

}  // namespace

// An even number of iterations lets each side go first three times.
BENCHMARK(BM_Pack_Ratio)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_Extract_Ratio)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_EncryptedPack_Ratio)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

BENCHMARK_MAIN();
