// Archive sub-file reads in bytes/second: one 8 MiB sub-file read whole through
// FileClass in 64 KiB pieces, stored plain and encrypted in a stream-mode archive and
// copied out of a whole-image archive, against the same bytes read from a loose file on
// disk. Compare the figures of one run with each other (goal: encrypted within 2x of
// the plain file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KWFile/Encryptor.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/testdata/ArchiveBuilder.h"

namespace {

constexpr size_t SUBFILE_SIZE = 8 * 1024 * 1024;
constexpr int32_t PIECE_SIZE = 64 * 1024;

// The scratch folder with the archives and the loose file, mounted for the whole run.
class ArchiveFixture {
 public:
  ArchiveFixture() {
    char folder[] = "/tmp/kw-bench-archive-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    Folder = folder;
    Set_Trovefile_Key_From_String(TROVEFILE_KEY_TEXT_DEFAULT);
    Set_Trovefile_IV_From_String(TROVEFILE_IV_TEXT_DEFAULT);
    const archive_test::Bytes contents = archive_test::Pattern_Bytes(SUBFILE_SIZE, 11);
    Write(Folder + "/loose.bin", contents);
    Register_Loose_File("loose.bin");

    archive_test::ArchiveBuilder builder;
    builder.Encrypted = true;
    builder.Alignment = 4096;
    builder.Add("DATA\\PLAIN.BIN", contents, false);
    builder.Add("DATA\\SECRET.BIN", contents, true);
    const archive_test::Bytes archive = builder.Build();
    Write(Folder + "/stream.trv", archive);
    builder.Entries[0].Name = "DATA\\IMAGE_PLAIN.BIN";
    builder.Entries[1].Name = "DATA\\IMAGE_SECRET.BIN";
    Write(Folder + "/image.trv", builder.Build());

    Manager = std::make_unique<TrovefileManagerClass>(
        RefCountPtr<TrovefileEncryptorFactoryClass>(new TrovefileEncryptorFactoryClass()));
    TheTrovefileManager = Manager.get();
    const std::string stream_name = Folder + "/stream.trv";
    const std::string image_name = Folder + "/image.trv";
    if (Manager->Add_Trovefile(stream_name, 0, 0, 0) == -1) std::abort();
    if (Manager->Add_Trovefile(image_name, 1, 0, 0) == -1) std::abort();
    LooseName = Folder + "/loose.bin";
  }

  ~ArchiveFixture() {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    std::error_code error;
    std::filesystem::remove_all(Folder, error);
  }

  std::string Folder;
  std::string LooseName;
  std::unique_ptr<TrovefileManagerClass> Manager;

 private:
  static void Write(const std::string& path, const archive_test::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

ArchiveFixture& Fixture() {
  static ArchiveFixture fixture;
  return fixture;
}

void Read_Whole(benchmark::State& state, const std::string& name) {
  std::vector<uint8_t> buffer(PIECE_SIZE);
  for (auto _ : state) {
    FileClass file;
    if (!file.Open(name, FileClass::MODE_READ)) {
      state.SkipWithError("open failed");
      return;
    }
    size_t total = 0;
    for (int32_t n; (n = file.Read(buffer.data(), PIECE_SIZE)) > 0;) total += size_t(n);
    if (total != SUBFILE_SIZE) {
      state.SkipWithError("short read");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SUBFILE_SIZE));
}

void BM_LooseFile(benchmark::State& state) { Read_Whole(state, Fixture().LooseName); }
void BM_ArchivePlain(benchmark::State& state) { Read_Whole(state, "DATA\\PLAIN.BIN"); }
void BM_ArchiveEncrypted(benchmark::State& state) { Read_Whole(state, "DATA\\SECRET.BIN"); }
void BM_ImagePlain(benchmark::State& state) { Read_Whole(state, "DATA\\IMAGE_PLAIN.BIN"); }
void BM_ImageEncrypted(benchmark::State& state) { Read_Whole(state, "DATA\\IMAGE_SECRET.BIN"); }

BENCHMARK(BM_LooseFile);
BENCHMARK(BM_ArchivePlain);
BENCHMARK(BM_ArchiveEncrypted);
BENCHMARK(BM_ImagePlain);
BENCHMARK(BM_ImageEncrypted);

}  // namespace

BENCHMARK_MAIN();
