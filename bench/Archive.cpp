// Archive sub-file reads in bytes/second: one 8 MiB sub-file read whole through
// FileClass in 64 KiB pieces, stored plain and encrypted in a stream-mode archive and
// copied out of a whole-image archive, against the same bytes read from a loose file on
// disk, and against Crypto++ alone decrypting the encrypted sub-file's stored bytes.
// Every file is in the page cache (written just before), so a read is processor work.
//
// The figures to compare are the ratios, each the median over 31 pairs of ours over the
// baseline timed alternately in thread CPU time (AlternatingRatio.h):
//   archive/loose  a plain stream-mode sub-file against the loose file. Goal: at most
//                  1.2. It reads the same bytes from the archive's file at an offset,
//                  plus a look-up and the manager's lock per piece, so it cannot go
//                  much below 1.0.
//   image/loose    the plain sub-file of a whole-image archive against the loose file.
//                  Goal: at most 1.2.
//   archive/cryptopp  the encrypted stream-mode sub-file against Crypto++ decrypting
//                  its stored bytes alone. Goal: at most 1.3. The archive's read does
//                  the same decryption plus the file read, so about 1.0 is its floor.
// The absolute benchmarks give each rate alone.
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWFile/Encryptor.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"

namespace {

constexpr size_t SUBFILE_SIZE = 8 * 1024 * 1024;
constexpr int32_t PIECE_SIZE = 64 * 1024;

// The scratch folder with the archives and the loose file, mounted for the whole run.
class ArchiveFixture {
 public:
  ArchiveFixture() {
    std::string folder = (std::filesystem::temp_directory_path() / "kw-bench-archive-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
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
    CipherText = archive_test::Encrypt_Stream(contents, TROVEFILE_KEY_TEXT_DEFAULT,
                                              TROVEFILE_IV_TEXT_DEFAULT);
  }

  ~ArchiveFixture() {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    std::error_code error;
    std::filesystem::remove_all(Folder, error);
  }

  std::string Folder;
  std::string LooseName;
  archive_test::Bytes CipherText;  // the encrypted sub-file's stored bytes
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

// Reads the whole sub-file through FileClass in PIECE_SIZE pieces; false when it does
// not open or reads short.
bool Read_Once(const std::string& name, std::vector<uint8_t>& buffer) {
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return false;
  size_t total = 0;
  for (int32_t n; (n = file.Read(buffer.data(), PIECE_SIZE)) > 0;) total += size_t(n);
  benchmark::DoNotOptimize(buffer.data());
  return total == SUBFILE_SIZE;
}

void Read_Whole(benchmark::State& state, const std::string& name) {
  Fixture();  // mounts the archives, whichever benchmark runs first
  std::vector<uint8_t> buffer(PIECE_SIZE);
  for (auto _ : state) {
    if (!Read_Once(name, buffer)) {
      state.SkipWithError("open failed or short read");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SUBFILE_SIZE));
}

// The baseline of the encrypted reads: Crypto++ alone decrypting the same stored bytes
// into the same piece buffer, keyed once per stream from the archive key and IV as the
// archive cipher is.
class CryptoppBaseline {
 public:
  CryptoppBaseline() : CipherText(Fixture().CipherText) {  // the fixture sets key and IV
    Get_Trovefile_Key(Key);
    Get_Trovefile_IV(IV);
  }
  void Decrypt_Once(std::vector<uint8_t>& buffer) {
    Cipher.SetKeyWithIV(Key, sizeof Key, IV, sizeof IV);
    for (size_t at = 0; at < SUBFILE_SIZE; at += PIECE_SIZE) {
      Cipher.ProcessData(buffer.data(), CipherText.data() + at, PIECE_SIZE);
      benchmark::DoNotOptimize(buffer.data());
    }
  }

 private:
  const archive_test::Bytes& CipherText;
  uint8_t Key[TROVEFILE_KEY_SIZE];
  uint8_t IV[TROVEFILE_KEY_SIZE];
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption Cipher;
};

void BM_CryptoppDecrypt(benchmark::State& state) {
  CryptoppBaseline baseline;
  std::vector<uint8_t> buffer(PIECE_SIZE);
  for (auto _ : state) baseline.Decrypt_Once(buffer);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SUBFILE_SIZE));
}

void BM_LooseFile(benchmark::State& state) { Read_Whole(state, Fixture().LooseName); }
void BM_ArchivePlain(benchmark::State& state) { Read_Whole(state, "DATA\\PLAIN.BIN"); }
void BM_ArchiveEncrypted(benchmark::State& state) { Read_Whole(state, "DATA\\SECRET.BIN"); }
void BM_ImagePlain(benchmark::State& state) { Read_Whole(state, "DATA\\IMAGE_PLAIN.BIN"); }
void BM_ImageEncrypted(benchmark::State& state) { Read_Whole(state, "DATA\\IMAGE_SECRET.BIN"); }

constexpr int RATIO_PAIRS = 31;

// A sub-file against the loose file, read alternately.
void Read_Ratio(benchmark::State& state, const char* name, const std::string& subfile) {
  ArchiveFixture& fixture = Fixture();
  std::vector<uint8_t> ours_buffer(PIECE_SIZE);
  std::vector<uint8_t> loose_buffer(PIECE_SIZE);
  bool ok = true;
  Run_Alternating_Ratio(
      state, name, [&] { ok = Read_Once(subfile, ours_buffer) && ok; },
      [&] { ok = Read_Once(fixture.LooseName, loose_buffer) && ok; });
  if (!ok) state.SkipWithError("open failed or short read");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * SUBFILE_SIZE));
}

void BM_ArchivePlain_Vs_Loose(benchmark::State& state) { Read_Ratio(state, "archive/loose", "DATA\\PLAIN.BIN"); }
void BM_ImagePlain_Vs_Loose(benchmark::State& state) {
  Read_Ratio(state, "image/loose", "DATA\\IMAGE_PLAIN.BIN");
}

// The encrypted stream-mode read against the Crypto++ baseline.
void BM_ArchiveEncrypted_Ratio(benchmark::State& state) {
  Fixture();
  CryptoppBaseline baseline;
  std::vector<uint8_t> read_buffer(PIECE_SIZE);
  std::vector<uint8_t> baseline_buffer(PIECE_SIZE);
  bool ok = true;
  Run_Alternating_Ratio(
      state, "archive/cryptopp", [&] { ok = Read_Once("DATA\\SECRET.BIN", read_buffer) && ok; },
      [&] { baseline.Decrypt_Once(baseline_buffer); });
  if (!ok) {
    state.SkipWithError("open failed or short read");
    return;
  }
  // Both end on the same plain bytes: the sub-file's last piece.
  if (read_buffer != baseline_buffer) state.SkipWithError("the baseline decrypted other bytes");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * SUBFILE_SIZE));
}

BENCHMARK(BM_CryptoppDecrypt);
BENCHMARK(BM_LooseFile);
BENCHMARK(BM_ArchivePlain);
BENCHMARK(BM_ArchiveEncrypted);
BENCHMARK(BM_ImagePlain);
BENCHMARK(BM_ImageEncrypted);
BENCHMARK(BM_ArchivePlain_Vs_Loose)->Iterations(RATIO_PAIRS);
BENCHMARK(BM_ImagePlain_Vs_Loose)->Iterations(RATIO_PAIRS);
BENCHMARK(BM_ArchiveEncrypted_Ratio)->Iterations(RATIO_PAIRS);

}  // namespace

BENCHMARK_MAIN();
