// Archives packed in memory read back through the archive manager as the files they
// were packed from: random file sets from fixed seeds (0-byte files among them, files
// across the cipher's blocks), names of letters, digits, folders and dots looked up in
// another case, in the current and old layouts, plain and encrypted, aligned or not,
// mounted streamed, whole and header only (the index read back, no bytes served). The seed is in every failure message
// (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/TrovefileUtil.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/RoundTripSeeds.h"

namespace trovefile_round_trip_test {

using Bytes = std::vector<uint8_t>;

// Packs named byte strings into an archive in memory, writes the image to disk, mounts it through
// the archive manager and compares what comes back with the source bytes. The fixture owns one
// manager per test and publishes it as TheTrovefileManager while that test runs. The tests walk
// layouts and mount modes in nested loops and open sub-files by passing the id of the archive
// under test. A mount is removed before the same file name is written or mounted again, so one
// pass does not read the archive of another.
class TrovefileRoundTrip : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    // The folder fixture is set up first and torn down last, so the manager and its mounts live
    // entirely inside it.
    file_test::ScratchFolderTest::SetUp();
    Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
  }
  void TearDown() override {
    // A test that stopped early can leave an archive mounted, so all are removed while the global
    // still points at the manager. The pointer is cleared before the manager is destroyed, so it
    // is not left dangling.
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    file_test::ScratchFolderTest::TearDown();
  }
  std::unique_ptr<TrovefileManagerClass> Manager;
};

// Gives each letter an even chance of changing case. A draw is made for digits, dots and
// separators too, though they come out unchanged, so the number of draws depends on the length of
// the name alone.
std::string Flip_Case(std::string name, round_trip::Random& random) {
  for (char& c : name)
    if (random.Chance(50)) c = char(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  return name;
}

TEST_F(TrovefileRoundTrip, RandomFileSetsReadBackInEveryLayoutAndMount) {
  struct Layout {
    uint32_t Flags;
    int32_t Alignment;
  };
  // Flags of 0 give the old layout without the preamble. The encrypted rows leave the preamble
  // flag out because the packer's constructor adds it.
  const Layout layouts[] = {{TROVEFILE_UTIL_PREAMBLE, 1}, {TROVEFILE_UTIL_PREAMBLE, 2048}, {0, 1},
                            {TROVEFILE_UTIL_ENCRYPT, 1},  {TROVEFILE_UTIL_ENCRYPT, 4096}};
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  for (const uint32_t seed : round_trip::Seeds(8)) {
    round_trip::Random random(seed);
    // The packer stores names in upper case, so the key is the spelling the index must give back,
    // while the entry keeps the mixed case as drawn.
    std::map<std::string, Bytes> files;  // by upper-cased name
    std::vector<TrovefileMemoryEntry> entries;
    for (uint32_t n = 1 + random.Below(30); n > 0; --n) {
      std::string name;
      for (uint32_t parts = random.Below(3); parts > 0; --parts) {
        for (uint32_t k = 1 + random.Below(8); k > 0; --k) name += alphabet[random.Below(uint32_t(alphabet.size()))];
        name += '\\';
      }
      for (uint32_t k = 1 + random.Below(12); k > 0; --k) name += alphabet[random.Below(uint32_t(alphabet.size()))];
      if (random.Chance(70)) name += ".BIN";
      std::string upper = name;
      for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Two names that differ only in case would be stored as one, so the later one is dropped and
      // the set may end up smaller than the count drawn.
      if (files.count(upper) != 0) continue;
      // The chances are taken in turn: 20% of the files are empty, 10% of the other 80% (8% of
      // all) have 40000 to 69999 bytes, and the remaining 72% have 0 to 99.
      const size_t size = random.Chance(20) ? 0 : random.Chance(10) ? 40000 + random.Below(30000) : random.Below(100);
      const Bytes data = random.Bytes(size);
      // Two names whose CRCs meet cannot share an archive; the packer says so.
      bool clash = false;
      for (const auto& [other, bytes] : files) clash = clash || archive_test::Name_CRC(other) == archive_test::Name_CRC(upper);
      if (clash) continue;
      files[upper] = data;
      entries.push_back(TrovefileMemoryEntry{uint32_t(size), name, data});
    }
    for (const Layout& layout : layouts) {
      const std::string where = round_trip::Seed_Text(seed) + " flags " + std::to_string(layout.Flags) +
                                " alignment " + std::to_string(layout.Alignment);
      // One alignment serves both the sub-files and the end of the archive. The null log silences
      // the packer, so a refusal shows only in the result code.
      TrovefileUtil packer(layout.Flags, layout.Alignment, layout.Alignment, 2.0f, nullptr);
      MemoryFileClass out("ROUND.TRV");
      ASSERT_EQ(packer.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_OK) << where;
      // The manager mounts an archive by file name, so the packed image has to be on disk first.
      file_test::Write_File_Bytes("ROUND.TRV", Bytes(out.Get_Buffer(), out.Get_Buffer() + out.Size()));
      for (const int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE, TROVEFILE_LOAD_HEADER_ONLY}) {
        const int32_t id = Manager->Add_Trovefile("ROUND.TRV", mode, 0, 0);
        ASSERT_NE(id, -1) << where << " mode " << mode;
        EXPECT_EQ(Manager->Get_Subfile_Count(id), files.size()) << where;
        for (const auto& [name, bytes] : files) {
          // Drawn anew for each mount, so the same sub-file is asked for in different spellings
          // across the modes.
          const std::string asked = Flip_Case(name, random);
          if (mode == TROVEFILE_LOAD_HEADER_ONLY) {
            // Only the index is read: each name is found with its stored spelling, size
            // and CRC, and no sub-file's bytes are served.
            uint32_t size = 0;
            // Starts at the value for not found, so the check below proves that the lookup set it
            // even though it returned no data.
            int32_t index = -1;
            EXPECT_EQ(Manager->Subfile_Find_Data_Image(id, asked, size, index), nullptr) << where << " " << asked;
            ASSERT_NE(index, -1) << where << " " << asked;
            EXPECT_EQ(Manager->Get_Subfile_Size_By_Index(id, index), uint32_t(bytes.size())) << where << " " << asked;
            EXPECT_EQ(Manager->Get_Subfile_CRC(id, index), archive_test::Name_CRC(name)) << where << " " << asked;
            KW_string stored;
            Manager->Get_Subfile_Name_By_Index(id, index, stored);
            EXPECT_EQ(std::string(stored.c_str()), name) << where << " " << asked;
            FileClass file;
            // The open may fail or succeed in this mode, and both are accepted. Once it succeeds,
            // though, a read has to yield nothing. Empty files are left out since they have no
            // byte to withhold.
            if (file.Open(asked, FileClass::MODE_READ, true, id) && !bytes.empty()) {
              uint8_t byte = 0;
              EXPECT_LE(file.Read(&byte, 1), 0) << where << " " << asked;
            }
            continue;
          }
          FileClass file;
          ASSERT_TRUE(file.Open(asked, FileClass::MODE_READ, true, id)) << where << " " << asked;
          EXPECT_EQ(file.Size(), int32_t(bytes.size())) << where << " " << asked;
          Bytes got(bytes.size());
          // An empty file is not read. It passes by its size of 0 and by comparing two empty
          // vectors.
          if (!got.empty()) {
            EXPECT_EQ(file.Read(got.data(), int32_t(got.size())), int32_t(got.size())) << where << " " << asked;
          }
          EXPECT_TRUE(got == bytes) << where << " " << asked << " mode " << mode;
        }
        // The next mode mounts the same file name and the next layout overwrites it, so this mount
        // has to go first.
        ASSERT_TRUE(Manager->Remove_Trovefile_By_ID(id)) << where;
        // The EXPECT checks do not stop the test by themselves. Leaving after the first mount with
        // a failure keeps one fault from being reported again for the other layouts and seeds.
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Seeks and reads in any mix read the bytes at the position sought, in every mount:
// an encrypted sub-file streamed from the archive is one cipher stream from its first
// byte, so a seek forward decrypts up to the position and one backward starts the
// stream again.
TEST_F(TrovefileRoundTrip, SeeksAndReadsInAnyMixReadTheBytesAtThePosition) {
  for (const uint32_t seed : round_trip::Seeds(6)) {
    round_trip::Random random(seed);
    // Half of the seeds give 1 to 200 bytes, the others 300000 to 339999. The size is at least 1,
    // so there is always a byte to seek to and read.
    const size_t size = random.Chance(50) ? 1 + random.Below(200) : 300000 + random.Below(40000);
    const Bytes data = random.Bytes(size);
    // An in-memory pack keeps list order, so T.BIN is stored behind S.BIN and a read that ran over
    // the end of the first would meet foreign bytes instead of the end of the archive.
    const std::vector<TrovefileMemoryEntry> entries = {TrovefileMemoryEntry{uint32_t(size), "DATA\\S.BIN", data},
                                                       TrovefileMemoryEntry{3, "T.BIN", Bytes{1, 2, 3}}};
    for (const uint32_t flags : {uint32_t(TROVEFILE_UTIL_PREAMBLE), uint32_t(TROVEFILE_UTIL_ENCRYPT)}) {
      TrovefileUtil packer(flags, 1, 1, 2.0f, nullptr);
      MemoryFileClass out("SEEK.TRV");
      ASSERT_EQ(packer.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_OK);
      file_test::Write_File_Bytes("SEEK.TRV", Bytes(out.Get_Buffer(), out.Get_Buffer() + out.Size()));
      for (const int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE}) {
        const std::string where = round_trip::Seed_Text(seed) + " size " + std::to_string(size) + " flags " +
                                  std::to_string(flags) + " mode " + std::to_string(mode);
        const int32_t id = Manager->Add_Trovefile("SEEK.TRV", mode, 0, 0);
        ASSERT_NE(id, -1) << where;
        FileClass file;
        // Lower case and a forward slash are used on purpose: the lookup must match them to the
        // stored DATA\S.BIN.
        ASSERT_TRUE(file.Open("data/s.bin", FileClass::MODE_READ, true, id)) << where;
        // The size found by a seek to the end, then the whole file from the start.
        ASSERT_EQ(file.Seek(0, FILE_SEEK_END), int32_t(size)) << where;
        uint8_t past = 0;
        EXPECT_EQ(file.Read(&past, 1), 0) << where;
        ASSERT_EQ(file.Seek(0, FILE_SEEK_BEGIN), 0) << where;
        Bytes whole(size);
        ASSERT_EQ(file.Read(whole.data(), int32_t(size)), int32_t(size)) << where;
        ASSERT_TRUE(whole == data) << where;
        // The position the file should have, tracked apart from the file itself. The full read
        // above left it at the end.
        int64_t position = int64_t(size);
        std::string steps;
        for (int step = 0; step < 24; ++step) {
          if (random.Chance(60)) {
            const uint32_t origin = random.Below(3);
            // The offset is built backwards from a target between 0 and size, so no seek leaves
            // the file. With size 100 and position 70, a draw of 20 from the current position
            // gives offset -50 and target 20, and a draw of 30 from the end gives offset -30 and
            // target 70.
            const int64_t offset = origin == FILE_SEEK_BEGIN     ? int64_t(random.Below(uint32_t(size) + 1))
                                   : origin == FILE_SEEK_CURRENT ? int64_t(random.Below(uint32_t(size) + 1)) - position
                                                                 : -int64_t(random.Below(uint32_t(size) + 1));
            const int64_t expected = origin == FILE_SEEK_BEGIN     ? offset
                                     : origin == FILE_SEEK_CURRENT ? position + offset
                                                                   : int64_t(size) + offset;
            steps += " seek " + std::to_string(offset) + "/" + std::to_string(origin);
            ASSERT_EQ(file.Seek(offset, int32_t(origin)), int32_t(expected)) << where << steps;
            position = expected;
          }
          const uint32_t length = random.Chance(20) ? random.Below(70000) : random.Below(40);
          steps += " read " + std::to_string(length);
          Bytes got(length);
          const int32_t count = length == 0 ? 0 : file.Read(got.data(), int32_t(length));
          // A read that crosses the end is cut short there: at position 95 of 100 a request for 30
          // bytes must return 5, and at position 100 it must return 0.
          const int64_t wanted = std::min<int64_t>(length, int64_t(size) - position);
          ASSERT_EQ(count, int32_t(wanted)) << where << steps;
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, data.begin() + position)) << where << steps;
          position += count;
        }
        // The file object outlives this block of statements, so it is closed by hand before the
        // archive it reads from is removed.
        file.Close();
        ASSERT_TRUE(Manager->Remove_Trovefile_By_ID(id)) << where;
      }
    }
  }
}

// A sectioned chunk file, whose reader seeks to each section, reads back from an
// archive in every layout and mount (an encrypted one streamed among them).
TEST_F(TrovefileRoundTrip, SectionedChunkFilesReadBackFromEveryLayoutAndMount) {
  for (const uint32_t chunk_flags : {ChunkFile::CHUNK_FLAG_SECTIONED, ChunkFile::CHUNK_FLAG_SECTIONED | ChunkFile::CHUNK_ENCODING_ZLIB}) {
    MemoryFileClass chunk_file;
    {
      // The writer lives in its own scope, so it is finished and destroyed before the buffer is
      // copied below.
      ChunkFile::ChunkFileWriterClass writer(&chunk_file, chunk_flags);
      for (uint32_t id = 1; id <= 3; ++id) {
        ASSERT_TRUE(writer.Open_Chunk(id));
        // The values tell the chunks apart: chunk 2 holds 2000 to 2039, so a seek to the wrong
        // section shows up as a wrong value and not just as a wrong id.
        for (uint32_t k = 0; k < 40; ++k) ASSERT_TRUE(writer.Write_UInt32(id * 1000 + k));
        ASSERT_TRUE(writer.Close_Chunk());
      }
      ASSERT_TRUE(writer.Finish());
    }
    const Bytes bytes(chunk_file.Get_Buffer(), chunk_file.Get_Buffer() + chunk_file.Size());
    for (const uint32_t flags : {uint32_t(TROVEFILE_UTIL_PREAMBLE), uint32_t(TROVEFILE_UTIL_ENCRYPT)}) {
      TrovefileUtil packer(flags, 1, 1, 2.0f, nullptr);
      MemoryFileClass out("CHUNKS.TRV");
      ASSERT_EQ(packer.Pack_From_List_In_Memory({TrovefileMemoryEntry{uint32_t(bytes.size()), "SAVE.CHK", bytes}}, out),
                TROVEFILE_UTIL_OK);
      file_test::Write_File_Bytes("CHUNKS.TRV", Bytes(out.Get_Buffer(), out.Get_Buffer() + out.Size()));
      for (const int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE}) {
        const std::string where =
            "chunk flags " + std::to_string(chunk_flags) + " flags " + std::to_string(flags) + " mode " + std::to_string(mode);
        const int32_t id = Manager->Add_Trovefile("CHUNKS.TRV", mode, 0, 0);
        ASSERT_NE(id, -1) << where;
        {
          // Reader and file go out of scope before the archive is removed.
          FileClass file;
          ASSERT_TRUE(file.Open("SAVE.CHK", FileClass::MODE_READ, true, id)) << where;
          ChunkFile::ChunkFileReaderClass reader(&file);
          for (uint32_t chunk = 1; chunk <= 3; ++chunk) {
            ASSERT_TRUE(reader.Open_Chunk()) << where << " chunk " << chunk;
            EXPECT_EQ(reader.Get_Current_Chunk_ID(), chunk) << where;
            for (uint32_t k = 0; k < 40; ++k) {
              uint32_t value = 0;
              EXPECT_TRUE(reader.Read_UInt32(value)) << where << " chunk " << chunk << " value " << k;
              EXPECT_EQ(value, chunk * 1000 + k) << where << " chunk " << chunk << " value " << k;
              if (::testing::Test::HasFailure()) return;
            }
            ASSERT_TRUE(reader.Close_Chunk()) << where;
          }
          // After the third chunk a further open must fail, which shows that the reader stops at
          // the end of the chunk data.
          EXPECT_FALSE(reader.Open_Chunk()) << where;
        }
        ASSERT_TRUE(Manager->Remove_Trovefile_By_ID(id)) << where;
      }
    }
  }
}

}  // namespace trovefile_round_trip_test
