/*
 * Exercises TrovefileUtil end to end: packing loose files or memory lists into archives, building
 * patches from two archives and extracting files again, with results checked byte for byte, by
 * result code and by log text. The base fixture gives a test a scratch folder and a fresh manager,
 * which is also published through the global TheTrovefileManager. A typical test writes its
 * sources, runs the tool, then either picks the output apart at fixed offsets or mounts it and
 * reads sub-files back through FileClass. Two derived fixtures add a ready archive to extract from
 * and a pair of archives to patch between. Mounts, the global manager and the dialog hook are
 * shared state, so tear-down resets them, and many tests check that the tool leaves no mount
 * behind.
 */
#include "KWFile/TrovefileUtil.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KWCore/MD5.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/OverwriteQuery.h"
#include "KWFile/Trovefile.h"
#include "KWFile/TrovefileIgnoreList.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/KWFile/testdata/PackerFixtures.h"
#include "platform/Dialog.h"
#include "testing/AssertRecorder.h"

namespace {

using archive_test::Bytes;
using archive_test::Get_UInt32;
using archive_test::Name_CRC;
using file_test::Read_File_Bytes;
using file_test::Write_File_Bytes;
using file_test::Write_File_Text;

// The log of one tool object, read back as text.
class LogCapture {
 public:
  // open_memstream keeps the addresses of Buffer and Length and updates both when the stream is
  // flushed or closed, so the object must stay where it was built and must not be copied.
  LogCapture() : File(open_memstream(&Buffer, &Length)) {}
  // The stream is closed first, because fclose still writes through Buffer; the memory that
  // open_memstream allocated is the caller's to free only after that.
  ~LogCapture() {
    std::fclose(File);
    std::free(Buffer);
  }
  FILE* Get() { return File; }
  // The flush brings Buffer and Length up to date. The stream stays open, so a test can take the
  // text, run another call and look only at what was added.
  std::string Text() {
    std::fflush(File);
    return std::string(Buffer, Length);
  }

 private:
  // Declared before File, because members are initialised in declaration order: with File first,
  // these defaults would overwrite the values that open_memstream had stored.
  char* Buffer = nullptr;
  size_t Length = 0;
  FILE* File;
};

// Fixture sources, listed in ascending CRC order.
const std::vector<std::pair<std::string, std::string>> kFixtureSources = {
    {"FIVE.TXT", "HELLO"},
    {"DATA\\SEVENTEEN.BIN", "0123456789ABCDEFG"},
    {"DATA\\EMPTY.TXT", ""},
};

// Turns an archive name into a disk name, DATA\EMPTY.TXT into DATA/EMPTY.TXT. A backslash is an
// ordinary file name character on POSIX systems, so without this no DATA folder would be made.
std::string Disk_Name(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Returns a copy, so the bytes stay valid when the memory file changes. The file need not be open:
// the tests call this after the pack has closed its output.
Bytes Memory_Bytes(MemoryFileClass& file) {
  return Bytes(file.Get_Buffer(), file.Get_Buffer() + file.Size());
}

// One cipher stream decrypted with Crypto++ (key and IV: MD5 of the default texts).
Bytes Decrypt_Stream(const uint8_t* cipher, size_t size) {
  // An MD5 digest is 16 bytes, so the key selects AES-128 and the IV fills exactly one cipher
  // block.
  uint8_t key[16];
  uint8_t iv[16];
  MD5_Memory(TROVEFILE_KEY_TEXT_DEFAULT, std::strlen(TROVEFILE_KEY_TEXT_DEFAULT), key);
  MD5_Memory(TROVEFILE_IV_TEXT_DEFAULT, std::strlen(TROVEFILE_IV_TEXT_DEFAULT), iv);
  Bytes out(cipher, cipher + size);
  // An empty vector may hand out a null data pointer, so nothing is passed to the cipher for a
  // stream of no bytes.
  if (size == 0) return out;
  // CBC chains its blocks, and a fresh decryptor starts again at the IV. Callers must therefore
  // pass one whole run from its first byte, with a size that is a multiple of 16; names, records
  // and file data are decrypted in separate calls.
  CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(key, sizeof key, iv);
  decryption.ProcessData(out.data(), out.data(), out.size());
  return out;
}

// Answers every question the same way and remembers what was asked.
class ScriptedQuery : public OverwriteQueryClass {
 public:
  explicit ScriptedQuery(bool answer) : Answer(answer) {}
  bool Ask_Overwrite(const KW_string& path) override {
    // Recorded whatever the answer is, so a test can tell a refused question from one that was not
    // asked.
    Asked.push_back(path);
    return Answer;
  }
  bool Answer;
  std::vector<std::string> Asked;
};

// A memory file whose writes stop short after a number of bytes.
class ShortWriteFile : public MemoryFileClass {
 public:
  explicit ShortWriteFile(uint32_t limit) : MemoryFileClass("SHORT.TRV"), Limit(limit) {}
  // Passes on only what still fits below Limit, as a disk running full would. With a limit of 55
  // and 51 bytes already held, a 10-byte write stores 4.
  int32_t Write(const void* buffer, int32_t length) override {
    // The inner min keeps the unsigned subtraction from wrapping once Size reaches or passes
    // Limit; room is then 0. Size stands for the write position, so this suits a writer that only
    // appends.
    const uint32_t room = Limit - std::min(Limit, uint32_t(Size()));
    return MemoryFileClass::Write(buffer, std::min(length, int32_t(room)));
  }

 private:
  uint32_t Limit;
};

// Tests use Manager, while the code under test finds the same object through TheTrovefileManager.
// A test can therefore clear the global to act out a program without a manager and still count
// mounts afterwards.
class TrovefileUtilTest : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    file_test::ScratchFolderTest::SetUp();
    Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    // A bare pointer to the object that Manager owns, so it is valid only until the tear-down.
    TheTrovefileManager = Manager.get();
  }
  // Tests may leave archives mounted, the global cleared or the dialog hook set, so these are
  // reset whatever the outcome. The global is cleared before the manager is destroyed, so it does
  // not point at a dead object, and the base class goes last, when no mount still uses files in
  // the scratch folder.
  void TearDown() override {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    Set_Dialog_Answer_Hook(nullptr);
    file_test::ScratchFolderTest::TearDown();
  }

  // Returns the disk names in list order. As that is CRC order too, list position, name index and
  // record index agree for these sources: 0 is FIVE.TXT, 1 is DATA\SEVENTEEN.BIN and 2 is
  // DATA\EMPTY.TXT.
  std::vector<KW_string> Write_Fixture_Sources() {
    std::vector<KW_string> list;
    for (const auto& [name, text] : kFixtureSources) {
      Write_File_Text(Disk_Name(name), text);
      list.push_back(Disk_Name(name));
    }
    return list;
  }

  // The sub-file's bytes read through FileClass from the mounted archives.
  Bytes Read_Subfile(const std::string& name, int32_t archive_id = FileClass::ANY_ARCHIVE) {
    FileClass file;
    // These two marker bytes stand for a failed open. An empty result would not do, because an
    // empty sub-file also reads as no bytes.
    if (!file.Open(name, FileClass::MODE_READ, true, archive_id)) return Bytes{0xDE, 0xAD};
    // A negative Size turned into size_t would ask for a huge allocation, hence the floor at 0.
    Bytes out(size_t(std::max(file.Size(), 0)));
    if (!out.empty()) {
      EXPECT_EQ(file.Read(out.data(), int32_t(out.size())), int32_t(out.size()));
    }
    return out;
  }

  std::unique_ptr<TrovefileManagerClass> Manager;
};

// ------------------------------------------------------------------------------------
// Byte fixtures

struct FixtureCase {
  uint32_t Flags;
  const char* Archive;
  bool HeaderFile;
};

// Compares whole archives with stored hex fixtures of the current and the old layout. The
// header-file case expects the same archive as the first case, because asking for a separate
// header must not change the archive itself.
TEST_F(TrovefileUtilTest, PackFromListEqualsTheLayoutFixtures) {
  const FixtureCase cases[] = {
      {TROVEFILE_UTIL_PREAMBLE, packer_test::PACKER_FIXTURE_CURRENT, false},
      {0, packer_test::PACKER_FIXTURE_OLD, false},
      {TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, packer_test::PACKER_FIXTURE_CURRENT,
       true},
  };
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.Flags);
    // Files of the previous pass are removed, so that a pack which wrote nothing cannot pass for a
    // match and a leftover header file cannot upset the check below.
    std::filesystem::remove("OUT.TRV");
    std::filesystem::remove("OUT.TRVh");
    TrovefileUtil util("OUT.TRV", c.Flags, 16, 64, 1.5f, nullptr, "", "");
    ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
    EXPECT_EQ(Read_File_Bytes("OUT.TRV"), packer_test::Parse_Hex_Fixture(c.Archive));
    if (c.HeaderFile) {
      const Bytes archive = packer_test::Parse_Hex_Fixture(c.Archive);
      // The header file repeats the start of the archive, padding included: 24 fixed bytes, 46 of
      // names and 3 records of 20 make 130, which alignment 16 rounds up to 144.
      EXPECT_EQ(Read_File_Bytes("OUT.TRVh"), Bytes(archive.begin(), archive.begin() + 144));
    } else {
      EXPECT_FALSE(std::filesystem::exists("OUT.TRVh"));
    }
  }
}

// The archive must equal the one packed from relative names, so the part of the path up to the
// current folder has to be dropped before names are stored and CRCs taken.
TEST_F(TrovefileUtilTest, AbsoluteSourcesAreStoredRelativeToTheCurrentFolder) {
  std::vector<KW_string> sources = Write_Fixture_Sources();
  for (KW_string& source : sources) source = Folder + "/" + source;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 16, 64, 1.5f, nullptr, "", "");
  ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  EXPECT_EQ(Read_File_Bytes("OUT.TRV"),
            packer_test::Parse_Hex_Fixture(packer_test::PACKER_FIXTURE_CURRENT));
}

// Both in-memory overloads, one taking bytes in entries and one taking file objects, must give the
// same archive as the pack from disk. One tool object serves both calls, so the first may not
// leave state behind that changes the second.
TEST_F(TrovefileUtilTest, InMemoryPacksEqualTheFixture) {
  const Bytes expected = packer_test::Parse_Hex_Fixture(packer_test::PACKER_FIXTURE_CURRENT);
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 16, 64, 1.5f, nullptr);

  std::vector<TrovefileMemoryEntry> entries;
  for (const auto& [name, text] : kFixtureSources)
    entries.push_back(TrovefileMemoryEntry{uint32_t(text.size()), name, Bytes(text.begin(), text.end())});
  MemoryFileClass from_memory("MEMORY.TRV");
  ASSERT_EQ(util.Pack_From_List_In_Memory(entries, from_memory), TROVEFILE_UTIL_OK);
  EXPECT_EQ(Memory_Bytes(from_memory), expected);
  EXPECT_FALSE(from_memory.Is_Open());

  std::vector<std::unique_ptr<MemoryFileClass>> files;
  // Bare pointers to the objects that files owns. When files grows it moves the unique_ptrs but
  // not the objects, so pointers taken earlier in the loop stay valid.
  std::vector<FileClass*> objects;
  for (const auto& [name, text] : kFixtureSources) {
    files.push_back(std::make_unique<MemoryFileClass>(name));
    // An empty text has no bytes to copy, so that file is only opened, which gives the packer a
    // source of size 0.
    if (text.empty()) {
      files.back()->Open(FileClass::MODE_READ);
    } else {
      files.back()->Copy_From_Buffer(text.data(), uint32_t(text.size()));
    }
    objects.push_back(files.back().get());
  }
  MemoryFileClass from_objects("OBJECTS.TRV");
  ASSERT_EQ(util.Pack_From_List_In_Memory(objects, from_objects), TROVEFILE_UTIL_OK);
  EXPECT_EQ(Memory_Bytes(from_objects), expected);
}

// Unlike the pack from disk, the in-memory pack neither sorts by CRC nor refuses equal CRCs:
// records stay where the caller put them. A caller who wants names found in the archive must sort
// the entries first, as the extraction and patch tests do.
TEST_F(TrovefileUtilTest, InMemoryPacksKeepListOrderAndEqualCRCs) {
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr);
  std::vector<TrovefileMemoryEntry> entries = {
      {3, "data\\b.txt", {'b', 'b', 'b'}}, {2, "A.TXT", {'a', 'a'}}, {1, "DATA\\B.TXT", {'c'}}};
  MemoryFileClass out("OUT.TRV");
  ASSERT_EQ(util.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_OK);
  const Bytes bytes = Memory_Bytes(out);
  // A name is stored as a 2-byte length and its characters, so names of 10, 5 and 10 characters
  // put the first record at 24 + 12 + 7 + 12 = 55. A record takes 20 bytes: Flags at 0, CRC at 2,
  // Index at 6, size at 10, data offset at 14 and name index at 18.
  const uint32_t records = 24 + (2 + 10) + (2 + 5) + (2 + 10);
  // The entry was given as data\b.txt; the CRC is taken from the normalized name, so records 0 and
  // 2 carry the same one.
  EXPECT_EQ(Get_UInt32(bytes, records + 2), Name_CRC("DATA\\B.TXT"));
  EXPECT_EQ(Get_UInt32(bytes, records + 2 + 4), 0u);  // Index: list position
  EXPECT_EQ(Get_UInt32(bytes, records + 20 + 2), Name_CRC("A.TXT"));
  EXPECT_EQ(Get_UInt32(bytes, records + 40 + 2), Name_CRC("DATA\\B.TXT"));
  EXPECT_EQ(Get_UInt32(bytes, records + 40 + 6), 2u);
}

// The name table keeps the caller's order EMPTY, FIVE, SEVENTEEN, while the records are sorted by
// CRC into FIVE, SEVENTEEN, EMPTY. Their name indexes are thus 1, 2, 0, and only NameIndex links a
// record to its name.
TEST_F(TrovefileUtilTest, NameTableKeepsListOrderWhileRecordsFollowCRC) {
  Write_Fixture_Sources();
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
  ASSERT_EQ(util.Pack_From_List({"data/empty.txt", "FIVE.TXT", "DATA/SEVENTEEN.BIN"}),
            TROVEFILE_UTIL_OK);
  TrovefileClass archive("OUT.TRV", archive_test::New_Factory());
  Register_Loose_File("OUT.TRV");
  ASSERT_TRUE(archive.Open(TROVEFILE_LOAD_HEADER_ONLY));
  EXPECT_EQ(archive.Get_Names(),
            (std::vector<KW_string>{"DATA\\EMPTY.TXT", "FIVE.TXT", "DATA\\SEVENTEEN.BIN"}));
  uint32_t previous = 0;
  for (uint32_t i = 0; i < archive.Get_File_Count(); ++i) {
    const TrovefileRecordStruct* record = archive.Get_Record(int32_t(i));
    // Index is the record's position after sorting, not the position of the source in the caller's
    // list.
    EXPECT_EQ(record->Index, i);
    EXPECT_GE(record->CRC, previous);
    previous = record->CRC;
    EXPECT_EQ(Name_CRC(archive.Get_Names()[record->NameIndex]), record->CRC);
  }
}

// Pins the verbose log to the character. With alignment 16, FIVE.TXT takes 5 + 11 bytes at 144 and
// DATA\SEVENTEEN.BIN 17 + 15 at 160; the empty file sits at 192 and adds nothing. As 192 is a
// multiple of 64, the end of the archive needs no padding.
TEST_F(TrovefileUtilTest, OnePacksLogLines) {
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_VERBOSE, 16, 64, 1.5f,
                     log.Get(), "", "");
  ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  char line[3][200];
  std::snprintf(line[0], sizeof line[0],
                "> %4d - %64s, %7d bytes (+%d encryption +%d padding), CRC %u, Offset %d\n", 0,
                "FIVE.TXT", 5, 0, 11, 0x24BB04AAu, 144);
  std::snprintf(line[1], sizeof line[1],
                "> %4d - %64s, %7d bytes (+%d encryption +%d padding), CRC %u, Offset %d\n", 1,
                "DATA\\SEVENTEEN.BIN", 17, 0, 15, 0x7025E37Eu, 160);
  std::snprintf(line[2], sizeof line[2],
                "> %4d - %64s, %7d bytes (+%d encryption +%d padding), CRC %u, Offset %d\n", 2,
                "DATA\\EMPTY.TXT", 0, 0, 0, 0xF04E0BD1u, 192);
  // The header's 14 pad bytes are 144 - 130. Total padding counts only the part after the header:
  // 11 + 15 = 26 of its 48 bytes, or 54.167%.
  const std::string expected = std::string(line[0]) + line[1] + line[2] +
                               "> Wrote 144 header bytes (14 pad bytes)\n"
                               "> Wrote 22 bytes of combined subfile data\n"
                               "> Wrote 0 bytes of trovefile padding\n"
                               "> Wrote 26 bytes of total padding (54.167%)\n"
                               "> Output file OUT.TRV written 192 bytes total, containing 3 subfiles\n"
                               "\n";
  EXPECT_EQ(log.Text(), expected);
}

// ------------------------------------------------------------------------------------
// Encryption

TEST_F(TrovefileUtilTest, EncryptedArchiveDecryptsToThePlainRuns) {
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  TrovefileUtil util("ENC.TRV", TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_PREAMBLE, 16, 64, 1.5f,
                     nullptr, "", "");
  ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  const Bytes bytes = Read_File_Bytes("ENC.TRV");
  const Bytes plain = packer_test::Parse_Hex_Fixture(packer_test::PACKER_FIXTURE_CURRENT);

  ASSERT_GE(bytes.size(), 24u);
  // The first 24 bytes stay plain, as they hold what a reader needs to find the encrypted runs:
  // the header size at 8, the counts at 12 and 16 and the name table size at 20.
  EXPECT_EQ(Get_UInt32(bytes, 0), 0x8FFFFFFFu);
  EXPECT_EQ(Get_UInt32(bytes, 4), Get_UInt32(plain, 4));  // Version 1.5
  EXPECT_EQ(Get_UInt32(bytes, 12), 3u);
  EXPECT_EQ(Get_UInt32(bytes, 16), 3u);
  const uint32_t name_table_size = Get_UInt32(bytes, 20);
  EXPECT_EQ(name_table_size, 48u);  // 46 rounded up to 16
  EXPECT_EQ(Decrypt_Stream(&bytes[24], 48), [&] {
    // The plain name table is 46 bytes long. The 2 bytes that fill it up to 48 are zeros added
    // before encryption, so they come back as zeros.
    Bytes run(plain.begin() + 24, plain.begin() + 24 + 46);
    run.resize(48, 0);
    return run;
  }());

  // Records: Flags 1 in plain, then 18 record bytes and 14 bytes of the source name.
  const uint32_t header_size = Get_UInt32(bytes, 8);
  EXPECT_EQ(header_size, 176u);  // 24 + 48 + 3 * 34 = 174, padded to 16
  const size_t plain_records = 24 + 46;
  const uint32_t expected_offsets[3] = {176, 192, 224};
  const uint32_t sizes[3] = {5, 17, 0};
  for (size_t i = 0; i < 3; ++i) {
    // A record takes 34 bytes here, 2 for Flags and 32 encrypted, in place of 20 in a plain
    // archive.
    const size_t at = 24 + 48 + i * 34;
    EXPECT_EQ(bytes[at], 1);
    EXPECT_EQ(bytes[at + 1], 0);
    // Leaving out the 2 bytes of Flags gives the 18 bytes that are encrypted: CRC at 0, Index at
    // 4, size at 8, data offset at 12 and name index at 16.
    Bytes expected(plain.begin() + long(plain_records + i * 20 + 2),
                   plain.begin() + long(plain_records + i * 20 + 20));
    // DataOffset differs from the plain fixture: the encrypted header is longer.
    expected[12] = uint8_t(expected_offsets[i]);
    // Two bytes are enough, because these offsets and those of the plain fixture are below 65536
    // and so the upper two bytes are 0 in both.
    expected[13] = uint8_t(expected_offsets[i] >> 8);
    std::string source_name = kFixtureSources[i].first;
    // 18 record bytes and 14 name bytes fill two cipher blocks. FIVE.TXT is filled up with zeros,
    // DATA\SEVENTEEN.BIN is cut to DATA\SEVENTEEN, and DATA\EMPTY.TXT fits exactly.
    source_name.resize(14, '\0');
    expected.insert(expected.end(), source_name.begin(), source_name.end());
    EXPECT_EQ(Decrypt_Stream(&bytes[at + 2], 32), expected) << i;
    // The recorded size is the source's true length, 17 for data that takes up 32 bytes, so that a
    // reader can drop the fill.
    EXPECT_EQ(Get_UInt32(Decrypt_Stream(&bytes[at + 2], 32), 8), sizes[i]);
  }
  for (size_t at = 174; at < 176; ++at) EXPECT_EQ(bytes[at], 0) << at;

  // Data: each source one stream zero-filled to 16; the empty source has no bytes.
  Bytes five = Decrypt_Stream(&bytes[176], 16);
  EXPECT_EQ(five, (Bytes{'H', 'E', 'L', 'L', 'O', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes seventeen = Decrypt_Stream(&bytes[192], 32);
  Bytes expected_seventeen(kFixtureSources[1].second.begin(), kFixtureSources[1].second.end());
  expected_seventeen.resize(32, 0);
  EXPECT_EQ(seventeen, expected_seventeen);
  // The empty source adds nothing; 224 bytes are padded to 256.
  ASSERT_EQ(bytes.size(), 256u);
  for (size_t at = 224; at < 256; ++at) EXPECT_EQ(bytes[at], 0) << at;
}

TEST_F(TrovefileUtilTest, EncryptWithoutThePreambleBitStillWritesTheCurrentLayout) {
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  TrovefileUtil util("ENC.TRV", TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_VERIFY, 1, 1, 1.0f,
                     nullptr, "", "");
  // Asked for encryption without the preamble bit, the tool already reports that bit before a pack
  // has run, so the flags read back tell which layout will be written.
  EXPECT_NE(util.Get_Flags() & TROVEFILE_UTIL_PREAMBLE, 0u);
  ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  EXPECT_EQ(Get_UInt32(Read_File_Bytes("ENC.TRV"), 0), 0x8FFFFFFFu);
  ASSERT_NE(Manager->Add_Trovefile("ENC.TRV", TROVEFILE_LOAD_STREAM, 0, 0), -1);
  EXPECT_EQ(Read_Subfile("DATA\\SEVENTEEN.BIN"), archive_test::Text_Bytes("0123456789ABCDEFG"));
}

// The block size may change only how a source is read and written, not the archive. Encryption is
// the sharper case, since the cipher chain must run on from block to block within one source.
TEST_F(TrovefileUtilTest, SmallBlocksGiveTheSameBytes) {
  // 100003 bytes are 2083 blocks of 48 and 19 bytes more, so the last read is neither a full block
  // nor a multiple of 16. ONE.TXT is shorter than one cipher block.
  Write_File_Bytes("BIG.BIN", archive_test::Pattern_Bytes(100003, 7));
  Write_File_Bytes("MID.BIN", archive_test::Pattern_Bytes(4096, 9));
  Write_File_Text("ONE.TXT", "x");
  for (uint32_t flags : {uint32_t(TROVEFILE_UTIL_PREAMBLE),
                         uint32_t(TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_VERIFY)}) {
    SCOPED_TRACE(flags);
    TrovefileUtil whole("WHOLE.TRV", flags, 16, 512, 1.0f, nullptr, "", "");
    whole.Set_Block_Size(1u << 20);
    TrovefileUtil blocks("BLOCKS.TRV", flags, 16, 512, 1.0f, nullptr, "", "");
    // 48 is the next multiple of 16, so a full block always splits into whole cipher blocks.
    blocks.Set_Block_Size(40);  // rounded up to 48
    EXPECT_EQ(blocks.Get_Block_Size(), 48u);
    ASSERT_EQ(whole.Pack_From_List({"BIG.BIN", "MID.BIN", "ONE.TXT"}), TROVEFILE_UTIL_OK);
    ASSERT_EQ(blocks.Pack_From_List({"BIG.BIN", "MID.BIN", "ONE.TXT"}), TROVEFILE_UTIL_OK);
    EXPECT_EQ(Read_File_Bytes("WHOLE.TRV"), Read_File_Bytes("BLOCKS.TRV"));
  }
}

// ------------------------------------------------------------------------------------
// The reader and the manager open what the packer writes

TEST_F(TrovefileUtilTest, ReaderServesEveryPackedLayoutInEveryMode) {
  // The sizes are chosen for their edges: 5000 bytes cross a 4096 boundary, DATA\C.TXT is empty,
  // and 33 bytes are one more than two cipher blocks.
  std::vector<std::pair<std::string, Bytes>> contents = {
      {"A.BIN", archive_test::Pattern_Bytes(5000, 1)},
      {"DATA\\XML\\B.XML", archive_test::Text_Bytes("<b/>")},
      {"DATA\\C.TXT", {}},
      {"D.BIN", archive_test::Pattern_Bytes(33, 2)}};
  std::vector<KW_string> sources;
  for (const auto& [name, bytes] : contents) {
    Write_File_Bytes(Disk_Name(name), bytes);
    sources.push_back(Disk_Name(name));
  }
  struct Layout {
    uint32_t Flags;
    int32_t Alignment;
  };
  const Layout layouts[] = {
      {TROVEFILE_UTIL_PREAMBLE, 1},
      {TROVEFILE_UTIL_PREAMBLE, 4096},
      {0, 1},
      {0, 4096},
      {TROVEFILE_UTIL_ENCRYPT, 1},
      {TROVEFILE_UTIL_ENCRYPT, 4096},
      {TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, 4096},
      {TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_HEADER_FILE, 1},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(testing::Message() << layout.Flags << " align " << layout.Alignment);
    // The name is registered in every round, so a mount can find a header file where one was
    // written. Rounds without that flag must work with the name registered and no such file on
    // disk.
    Register_Loose_File("OUT.TRVh");
    std::filesystem::remove("OUT.TRVh");
    TrovefileUtil util("OUT.TRV", layout.Flags, layout.Alignment, layout.Alignment, 2.0f, nullptr,
                       "", "");
    ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
    for (int32_t mode = 0; mode <= 2; ++mode) {
      SCOPED_TRACE(mode);
      // Only one archive is mounted at a time, so Read_Subfile, which searches any archive, can
      // get its bytes only from this one.
      const int32_t id = Manager->Add_Trovefile("OUT.TRV", mode, 0, 0);
      ASSERT_NE(id, -1);
      for (const auto& [name, bytes] : contents) {
        // In this mode only the lookup and the recorded size are checked. index starts at -1, so a
        // name that is not found leaves it there.
        if (mode == TROVEFILE_LOAD_HEADER_ONLY) {
          int32_t index = -1;
          uint32_t size = 0;
          Manager->Subfile_Find_Data_Image(id, name, size, index);
          ASSERT_NE(index, -1) << name;
          EXPECT_EQ(Manager->Get_Subfile_Size_By_Index(id, index), bytes.size());
        } else {
          EXPECT_EQ(Read_Subfile(name), bytes) << name;
        }
      }
      ASSERT_TRUE(Manager->Remove_Trovefile_By_ID(id));
    }
  }
}

TEST_F(TrovefileUtilTest, RegisteredHeaderFileIsReadWhenTheArchiveHeaderIsSpoilt) {
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, 16, 64,
                     1.5f, nullptr, "", "");
  ASSERT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  Bytes bytes = Read_File_Bytes("OUT.TRV");
  // The first 12 bytes, with marker, version and header size, are kept; the rest of the 144-byte
  // header is overwritten. The reads below can then succeed only with the counts, names and
  // records of OUT.TRVh, while the file data still comes from the archive.
  std::fill(bytes.begin() + 12, bytes.begin() + 144, 0xEE);  // counts, names, records
  Write_File_Bytes("OUT.TRV", bytes);
  Register_Loose_File("OUT.TRVh");
  ASSERT_NE(Manager->Add_Trovefile("OUT.TRV", TROVEFILE_LOAD_IMAGE, 0, 0), -1);
  EXPECT_EQ(Read_Subfile("data/seventeen.bin"), archive_test::Text_Bytes("0123456789ABCDEFG"));
  EXPECT_EQ(Read_Subfile("FIVE.TXT"), archive_test::Text_Bytes("HELLO"));
}

TEST_F(TrovefileUtilTest, PackedConfigArchiveOpensAsTheLauncherOpensIt) {
  Write_File_Text("DATA/SETTINGS.XML", "<settings/>");
  TrovefileUtil util("DATA/CONFIG.TRV", TROVEFILE_UTIL_ENCRYPT, 1, 1, 1.0f, nullptr, "", "");
  ASSERT_EQ(util.Pack_From_List({"DATA/SETTINGS.XML"}), TROVEFILE_UTIL_OK);
  // With the loose source gone, the read below can only be served from the archive.
  std::filesystem::remove("DATA/SETTINGS.XML");

  Register_Loose_File("DATA\\CONFIG.TRV");
  ASSERT_NE(Manager->Add_Trovefile("DATA\\CONFIG.TRV", TROVEFILE_LOAD_STREAM, 0, 0), -1);
  EXPECT_EQ(Read_Subfile("Data\\Settings.xml"), archive_test::Text_Bytes("<settings/>"));
  EXPECT_TRUE(Manager->Remove_All_Trovefiles());
}

// ------------------------------------------------------------------------------------
// Result codes

TEST_F(TrovefileUtilTest, EmptyListsGiveOneWithTheirTexts) {
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get(), "", "");
  // An empty list is refused before any output is created, by the pack from disk as well as by
  // both in-memory overloads.
  EXPECT_EQ(util.Pack_From_List({}), TROVEFILE_UTIL_EMPTY_LIST);
  MemoryFileClass out("M.TRV");
  EXPECT_EQ(util.Pack_From_List_In_Memory(std::vector<TrovefileMemoryEntry>{}, out),
            TROVEFILE_UTIL_EMPTY_LIST);
  EXPECT_EQ(util.Pack_From_List_In_Memory(std::vector<FileClass*>{}, out),
            TROVEFILE_UTIL_EMPTY_LIST);
  EXPECT_EQ(log.Text(),
            "ERROR: Pack_From_List - File list size is 0.\n"
            "[TrovefileUtil::Pack_From_List_In_Memory] ERROR: - File list size is 0.\n"
            "[TrovefileUtil::Pack_From_List_In_Memory] ERROR: - File list size is 0.\n");
  EXPECT_FALSE(std::filesystem::exists("OUT.TRV"));
}

TEST_F(TrovefileUtilTest, MissingSourceGivesTwoAndLeavesTheArchiveUntouched) {
  // An old archive is put in place first. The missing source has to be noticed before the output
  // is opened for write, or these bytes would be lost.
  Write_File_Text("OUT.TRV", "old archive");
  Write_File_Text("A.TXT", "a");
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Pack_From_List({"A.TXT", " missing/b.txt "}), TROVEFILE_UTIL_CANNOT_OPEN);
  // The message shows the name as the packer normalized it: blanks trimmed, letters in upper case
  // and slashes turned into backslashes.
  EXPECT_EQ(log.Text(), "Error: Source input file 'MISSING\\B.TXT' not found or can't be opened!\n");
  EXPECT_EQ(Read_File_Bytes("OUT.TRV"), archive_test::Text_Bytes("old archive"));
}

TEST_F(TrovefileUtilTest, FullNamesOf259CharactersAreRefused) {
  // A relative name of exactly n characters: nested folders, then the file.
  auto make_name = [](size_t n, char tag) {
    std::string name;
    // File systems limit the length of a single path part, so the name is built from folders of 99
    // characters and a slash. For n = 258 this gives 100 + 100 + 58, for 259 it gives 100 + 100 +
    // 59.
    while (name.size() + 101 < n) {
      name.append(99, tag);
      name.push_back('/');
    }
    name += std::string(n - name.size(), tag);
    return name;
  };
  const std::string ok = make_name(258, 'a');
  const std::string long_name = make_name(259, 'b');
  Write_File_Text(ok, "ok");
  Write_File_Text(long_name, "long");
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Pack_From_List({ok}), TROVEFILE_UTIL_OK);
  // The log grows from call to call; its length at this point marks where the text of the next
  // call begins.
  const std::string before = log.Text();
  EXPECT_EQ(util.Pack_From_List({long_name}), TROVEFILE_UTIL_FULL_NAME_TOO_LONG);
  EXPECT_EQ(log.Text().substr(before.size()),
            "Error: Full file name is too long - 259 characters - can't exceed 260 characters\n");
}

TEST_F(TrovefileUtilTest, DuplicateCRCsGiveFive) {
  Write_File_Text("A/X.TXT", "1");
  Write_File_Text("B/X.TXT", "2");
  Write_File_Text("Same.txt", "3");
  {
    LogCapture log;
    // With bare names both sources are stored as X.TXT, so their CRCs collide although the folders
    // differ. With folders kept, the last call of this test packs the same two files.
    TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_BARE_NAMES, 1, 1, 1.0f,
                       log.Get(), "", "");
    EXPECT_EQ(util.Pack_From_List({"A/X.TXT", "B/X.TXT"}), TROVEFILE_UTIL_DUPLICATE_CRC);
    EXPECT_EQ(log.Text(),
              "Error: Duplicate file CRC's found for 'X.TXT' and 'X.TXT'\n\n"
              "VOZUVURAVOROD WILL NOT GENERATE OUT.TRV !!!!\n");
  }
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
  // CRCs are taken without regard to case, so two spellings of one name are duplicates as well.
  EXPECT_EQ(util.Pack_From_List({"Same.txt", "SAME.TXT"}), TROVEFILE_UTIL_DUPLICATE_CRC);
  EXPECT_FALSE(std::filesystem::exists("OUT.TRV"));
  EXPECT_EQ(util.Pack_From_List({"A/X.TXT", "B/X.TXT"}), TROVEFILE_UTIL_OK);
}

TEST_F(TrovefileUtilTest, UncreatableHeaderFileGivesSix) {
  Write_File_Text("A.TXT", "a");
  // A folder of this name makes it impossible to open the header file for write.
  std::filesystem::create_directory("OUT.TRVh");
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, 1, 1, 1.0f,
                     log.Get(), "", "");
  EXPECT_EQ(util.Pack_From_List({"A.TXT"}), TROVEFILE_UTIL_CANNOT_CREATE_HEADER_FILE);
  EXPECT_EQ(log.Text(), "Error: Cannot open output file 'OUT.TRVh' for write.\n");
}

// ------------------------------------------------------------------------------------
// Mends

int g_error_boxes = 0;

// Answers the message box in place of a user and counts the boxes captioned ERROR that carry the
// error icon.
int Count_Error_Boxes(const char*, const char* caption, uint32_t style) {
  if (std::strcmp(caption, "ERROR") == 0 && (style & MB_ICONERROR) == MB_ICONERROR) ++g_error_boxes;
  return IDOK;
}

TEST_F(TrovefileUtilTest, SourcesAndArchivesBeyond4GBAreRefusedBeforeWriting) {
  // ftruncate sets the length without writing data, so these files take up hardly any disk space.
  // ASSERT needs a function returning void, which the lambda is, and on failure it leaves only the
  // lambda.
  auto sparse = [](const char* name, uint64_t size) {
    const int fd = open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
  };
  // One more than 32 bits can hold: cut to 32 bits, this size would be 0.
  sparse("HUGE.BIN", 0x100000000ull);
  // Either half fits in 32 bits, but together they are 0x120000000. A 32-bit sum would wrap to
  // 0x20000000 and let the pack through, so the total has to be kept in 64 bits.
  sparse("HALF1.BIN", 0x90000000ull);
  sparse("HALF2.BIN", 0x90000000ull);
  Set_Dialog_Answer_Hook(&Count_Error_Boxes);
  g_error_boxes = 0;
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Pack_From_List({"HUGE.BIN"}), TROVEFILE_UTIL_TOO_LARGE);
  EXPECT_EQ(util.Pack_From_List({"HALF1.BIN", "HALF2.BIN"}), TROVEFILE_UTIL_TOO_LARGE);
  EXPECT_FALSE(std::filesystem::exists("OUT.TRV"));
  const std::string line =
      "OUT.TRV exceeds maximum size of 4GB, this Trove file WILL NOT FUNCTION CORRECTLY and MUST "
      "be split into multiple files.\n";
  EXPECT_EQ(log.Text(), line + line);
  EXPECT_EQ(g_error_boxes, 2);

  // A 2-4 GB source is valid: its size is counted in full.
  sparse("LARGE.BIN", 0xC0000000ull);
  MemoryFileClass out("M.TRV");
  FileClass large;
  Register_Loose_File("LARGE.BIN");
  ASSERT_TRUE(large.Open("LARGE.BIN", FileClass::MODE_READ));
  // Twice 0xC0000000 is 0x180000000, which is beyond the limit. Taken as signed 32-bit numbers the
  // two sizes would be negative, and their sum would pass any upper bound.
  std::vector<FileClass*> objects = {&large, &large};
  EXPECT_EQ(util.Pack_From_List_In_Memory(objects, out), TROVEFILE_UTIL_TOO_LARGE);
}

TEST_F(TrovefileUtilTest, LongMemoryNamesGiveFour) {
  LogCapture log;
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get());
  MemoryFileClass out("M.TRV");
  std::vector<TrovefileMemoryEntry> entries = {{1, std::string(258, 'n'), {'x'}}};
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_OK);
  const std::string before = log.Text();
  // One character more is refused. In-memory names get the base name code, while the pack from
  // disk answers the same length with the full name code.
  entries[0].Name = std::string(259, 'n');
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_BASE_NAME_TOO_LONG);
  EXPECT_EQ(log.Text().substr(before.size()),
            "Error: Base file name is too long - 259 characters - can't exceed 260 characters\n");
}

TEST_F(TrovefileUtilTest, MoreFilesThanTheNameIndexHoldsAreRefusedBeforeWriting) {
  LogCapture log;
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get());
  MemoryFileClass out("M.TRV");
  // A record stores its name index in 16 bits, 0 to 65535, so 65536 files fit and one more does
  // not.
  std::vector<TrovefileMemoryEntry> entries(TROVEFILE_UTIL_MAX_FILE_COUNT + 1);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].Name = "F" + std::to_string(i);
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_TOO_LARGE);
  EXPECT_FALSE(out.Is_Open());
  EXPECT_EQ(log.Text(), "Error: 65537 files - an archive can't hold more than 65536 files\n");
  // These sources do not exist and share one name, so getting this code shows that files are
  // counted before they are opened or their CRCs compared.
  const std::vector<KW_string> sources(TROVEFILE_UTIL_MAX_FILE_COUNT + 1, "missing.txt");
  EXPECT_EQ(util.Pack_From_List(sources), TROVEFILE_UTIL_TOO_LARGE);
}

TEST_F(TrovefileUtilTest, ShortMemoryDataGivesTwo) {
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr);
  MemoryFileClass out("M.TRV");
  // The entry claims 4 bytes but holds 3. Copying by the claimed size would read past the end of
  // the vector, so the mismatch has to be reported instead.
  std::vector<TrovefileMemoryEntry> entries = {{4, "A.TXT", {'a', 'b', 'c'}}};
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, out), TROVEFILE_UTIL_CANNOT_OPEN);
  EXPECT_FALSE(out.Is_Open());
}

TEST_F(TrovefileUtilTest, AlignmentBelowOneActsAsOne) {
  const std::vector<KW_string> sources = Write_Fixture_Sources();
  // Rounding up to a multiple of 0 or of a negative number has no meaning, so both alignments
  // count as 1, which means no padding.
  TrovefileUtil zero("ZERO.TRV", TROVEFILE_UTIL_PREAMBLE, 0, -5, 1.0f, nullptr, "", "");
  TrovefileUtil one("ONE.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
  ASSERT_EQ(zero.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  ASSERT_EQ(one.Pack_From_List(sources), TROVEFILE_UTIL_OK);
  const Bytes bytes = Read_File_Bytes("ZERO.TRV");
  EXPECT_EQ(bytes, Read_File_Bytes("ONE.TRV"));
  EXPECT_EQ(bytes.size(), 24u + 46u + 60u + 22u);  // no padding anywhere
}

TEST_F(TrovefileUtilTest, ShortWriteGivesTen) {
  LogCapture log;
  TrovefileUtil util(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, log.Get());
  std::vector<TrovefileMemoryEntry> entries = {{10, "A.TXT", Bytes(10, 'a')}};
  // 20 is less than the 24 fixed bytes, so writing falls short inside the header.
  ShortWriteFile header_short(20);
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, header_short), TROVEFILE_UTIL_SHORT_WRITE);
  const uint32_t header = 24 + 7 + 20;
  // The header is 24 fixed bytes, 2 + 5 for the name and one record of 20, or 51. It fits, and so
  // do 4 of the 10 data bytes, so the failure comes in the data and the message can name the file
  // and both counts.
  ShortWriteFile data_short(header + 4);
  EXPECT_EQ(util.Pack_From_List_In_Memory(entries, data_short), TROVEFILE_UTIL_SHORT_WRITE);
  EXPECT_NE(log.Text().find("Error: File A.TXT size is 10 bytes, but 4 bytes were written.\n"),
            std::string::npos)
      << log.Text();
}

// ------------------------------------------------------------------------------------
// Incremental packing

void Set_Write_Time(const char* name, time_t seconds) {
  // utimensat takes the access time first and the modification time second. Whole seconds set by
  // hand keep the comparisons independent of the clock.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name, times, 0), 0);
}

TEST_F(TrovefileUtilTest, IncrementalPackSkipsUnchangedAndRepacksNewerOrAdded) {
  Write_File_Text("A.TXT", "a");
  Write_File_Text("B.TXT", "b");
  Write_File_Text("C.TXT", "c");
  const time_t base = 1700000000;
  Set_Write_Time("A.TXT", base);
  Set_Write_Time("B.TXT", base);
  Set_Write_Time("C.TXT", base);
  LogCapture log;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_INCREMENTAL, 1, 1, 1.0f,
                     log.Get(), "", "");
  ASSERT_EQ(util.Pack_From_List({"A.TXT", "B.TXT"}), TROVEFILE_UTIL_OK);
  // The pack gave the archive the present time. A fixed one puts it a known distance after the
  // sources and lets the check below see whether the file was written again.
  Set_Write_Time("OUT.TRV", base + 100);
  const Bytes packed = Read_File_Bytes("OUT.TRV");

  std::string before = log.Text();
  EXPECT_EQ(util.Pack_From_List({"A.TXT", "B.TXT"}), TROVEFILE_UTIL_OK);
  EXPECT_EQ(log.Text().substr(before.size()), "No source files changed - nothing to do\n");
  struct stat info {};
  ASSERT_EQ(stat("OUT.TRV", &info), 0);
  EXPECT_EQ(info.st_mtime, base + 100);
  EXPECT_EQ(Read_File_Bytes("OUT.TRV"), packed);
  // The check mounts the archive to read its CRCs; that mount must be gone again.
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);

  // An added source repacks although no time changed.
  before = log.Text();
  // C.TXT is older than the archive, so comparing times would miss it. The source list has to be
  // compared with the archive's contents as well.
  EXPECT_EQ(util.Pack_From_List({"A.TXT", "B.TXT", "C.TXT"}), TROVEFILE_UTIL_OK);
  EXPECT_NE(log.Text().substr(before.size()).find("containing 3 subfiles"), std::string::npos);

  // A source newer than the archive repacks.
  Set_Write_Time("OUT.TRV", base + 100);
  // The repack had given the archive the present time, later than base + 200, so it was set back
  // first; otherwise B.TXT would not count as newer.
  Set_Write_Time("B.TXT", base + 200);
  before = log.Text();
  EXPECT_EQ(util.Pack_From_List({"A.TXT", "B.TXT", "C.TXT"}), TROVEFILE_UTIL_OK);
  EXPECT_NE(log.Text().substr(before.size()).find("containing 3 subfiles"), std::string::npos);
}

// The incremental pack's check mounts the output archive to read its CRCs and removes
// that mount only when it made it: a caller's mount of the output, by any spelling or
// link, keeps its data image and open sub-file, whether the check finds the archive up
// to date or the pack then fails.
TEST_F(TrovefileUtilTest, IncrementalCheckLeavesTheCallersMountOfTheOutput) {
  Write_File_Text("A.TXT", "a first source of some length");
  Write_File_Text("B.TXT", "b second source");
  const time_t base = 1700000000;
  Set_Write_Time("A.TXT", base);
  Set_Write_Time("B.TXT", base);
  {
    TrovefileUtil packer("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "", "");
    ASSERT_EQ(packer.Pack_From_List({"A.TXT", "B.TXT"}), TROVEFILE_UTIL_OK);
  }
  Set_Write_Time("OUT.TRV", base + 100);
  // A second name for the same file. No comparison of paths can match it with OUT.TRV, so the file
  // itself has to be recognised.
  std::filesystem::create_hard_link("OUT.TRV", "LINK.TRV");
  const Bytes a_bytes = Read_File_Bytes("A.TXT");
  const Bytes b_bytes = Read_File_Bytes("B.TXT");
  const std::pair<const char*, std::string> spellings[] = {
      {"same name", "OUT.TRV"}, {"other case", "out.trv"}, {"other spelling", Folder + "/./OUT.TRV"},
      {"hard link", Folder + "/LINK.TRV"}};
  for (const auto& [label, spelling] : spellings)
    for (const bool succeeds : {true, false}) {
      SCOPED_TRACE(std::string(label) + (succeeds ? ", up to date" : ", a source missing"));
      // Plays the caller's part. The data image and the sub-file read 4 bytes in are state that
      // would be lost if the mount were removed, even if it were made again.
      const int32_t id = Manager->Add_Trovefile("OUT.TRV", TROVEFILE_LOAD_IMAGE, 0, 0);
      ASSERT_NE(id, -1);
      uint32_t size = 0;
      int32_t index = -1;
      const uint8_t* image = Manager->Subfile_Find_Data_Image(id, "A.TXT", size, index);
      ASSERT_NE(image, nullptr);
      FileClass open_file;
      ASSERT_TRUE(open_file.Open("B.TXT", FileClass::MODE_READ, true, id));
      Bytes read(4);
      ASSERT_EQ(open_file.Read(read.data(), 4), 4);
      const size_t open_before = Manager->Get_Open_Subfile_Count();

      TrovefileUtil util(spelling, TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_INCREMENTAL, 1, 1, 1.0f, nullptr, "",
                         "");
      // NONE.TXT does not exist, so the second list makes the pack fail on its sources.
      const std::vector<KW_string> sources =
          succeeds ? std::vector<KW_string>{"A.TXT", "B.TXT"} : std::vector<KW_string>{"A.TXT", "B.TXT", "NONE.TXT"};
      EXPECT_EQ(util.Pack_From_List(sources), succeeds ? TROVEFILE_UTIL_OK : TROVEFILE_UTIL_CANNOT_OPEN);

      EXPECT_EQ(Manager->Get_Archive_Count(), 1u);
      int32_t found = -1;
      EXPECT_TRUE(Manager->Find_Trovefile_By_ID(id, found));
      EXPECT_EQ(Manager->Get_Open_Subfile_Count(), open_before);
      // image points to memory that belongs to the mount, so it may be read only if the mount with
      // this id is still there.
      if (found == id) {
        EXPECT_EQ(Bytes(image, image + size), a_bytes);
        Bytes rest(b_bytes.size() - 4);
        EXPECT_EQ(open_file.Read(rest.data(), int32_t(rest.size())), int32_t(rest.size()));
        // The 4 bytes read before the pack and the rest read after it must join up to the whole
        // source, which shows that the read position was kept.
        read.insert(read.end(), rest.begin(), rest.end());
        EXPECT_EQ(read, b_bytes);
        open_file.Close();
        EXPECT_TRUE(Manager->Free_Data_Image(id, image));
      }
      Manager->Remove_All_Trovefiles();
      EXPECT_EQ(Read_File_Bytes("LINK.TRV"), Read_File_Bytes("OUT.TRV"));
    }
}

TEST_F(TrovefileUtilTest, IncrementalPackWithoutAManagerPacks) {
  Write_File_Text("A.TXT", "a");
  // Without a manager the old archive cannot be mounted for the check. The second call, which does
  // find an archive, must then simply pack instead of failing.
  TheTrovefileManager = nullptr;
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_INCREMENTAL, 1, 1, 1.0f,
                     nullptr, "", "");
  EXPECT_EQ(util.Pack_From_List({"A.TXT"}), TROVEFILE_UTIL_OK);
  EXPECT_EQ(util.Pack_From_List({"A.TXT"}), TROVEFILE_UTIL_OK);
  EXPECT_TRUE(std::filesystem::exists("OUT.TRV"));
}

// ------------------------------------------------------------------------------------
// Name mapping

TEST_F(TrovefileUtilTest, PrefixesMapBothWaysWithoutCase) {
  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "build\\out\\",
                     "DATA\\");
  const std::pair<std::string, std::string> forward[] = {
      {"BUILD\\OUT\\X.XML", "DATA\\X.XML"},
      {"Build\\Out\\Sub\\Y.XML", "DATA\\Sub\\Y.XML"},
      {"OTHER\\Z.XML", "OTHER\\Z.XML"},
      {"BUILD\\", "BUILD\\"}};
  for (const auto& [from, to] : forward) {
    KW_string text = from;
    util.Map_Source_To_Archive(text);
    EXPECT_EQ(text, to);
  }
  // The way back matches without case too, and puts in the source prefix as it was given to the
  // constructor.
  KW_string back = "data\\x.xml";
  util.Map_Archive_To_Source(back);
  EXPECT_EQ(back, "build\\out\\x.xml");

  Write_File_Text("build/out/x.xml", "x");
  ASSERT_EQ(util.Pack_From_List({"build/out/x.xml"}), TROVEFILE_UTIL_OK);
  ASSERT_NE(Manager->Add_Trovefile("OUT.TRV", TROVEFILE_LOAD_IMAGE, 0, 0), -1);
  EXPECT_EQ(Read_Subfile("DATA\\X.XML"), archive_test::Text_Bytes("x"));
}

TEST_F(TrovefileUtilTest, PathMapTranslatesByFileName) {
  TrovefilePathMapClass map;
  // The path is entered under its bare file name, which Add_Path also registers as a loose file.
  // Lookups ignore the folder and case of the name asked for, so other\UNITS.XML finds this entry;
  // a name with no entry comes back unchanged.
  map.Add_Path("gen/tables/Units.xml", "DATA\\XML");
  EXPECT_TRUE(Is_Loose_File_Registered("Units.xml"));
  EXPECT_EQ(map.Lookup_Forward("other\\UNITS.XML"), "DATA\\XML\\UNITS.XML");
  // The reverse lookup returns the path just as it was added, so it also opens on a file system
  // that tells upper from lower case.
  EXPECT_EQ(map.Lookup_Reverse("DATA\\XML\\units.xml"), "gen/tables/Units.xml");
  EXPECT_EQ(map.Lookup_Forward("NOT.XML"), "NOT.XML");

  TrovefileUtil util("OUT.TRV", TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr, "IGNORED\\", "X\\");
  // The map takes the place of both prefixes, which have no effect from here on. The tool gets its
  // address, so the map must live as long as the tool uses it; declared first, it is destroyed
  // last.
  util.Set_Path_Map(&map);
  KW_string text = "any/Units.xml";
  util.Map_Source_To_Archive(text);
  EXPECT_EQ(text, "DATA\\XML\\UNITS.XML");
  util.Map_Archive_To_Source(text);
  EXPECT_EQ(text, "gen/tables/Units.xml");

  Write_File_Text("gen/tables/Units.xml", "<units/>");
  ASSERT_EQ(util.Pack_From_List({"gen/tables/Units.xml"}), TROVEFILE_UTIL_OK);
  ASSERT_NE(Manager->Add_Trovefile("OUT.TRV", TROVEFILE_LOAD_IMAGE, 0, 0), -1);
  EXPECT_EQ(Read_Subfile("DATA\\XML\\UNITS.XML"), archive_test::Text_Bytes("<units/>"));
}

// ------------------------------------------------------------------------------------
// Extraction

class TrovefileExtractTest : public TrovefileUtilTest {
 protected:
  // The archive comes from ArchiveBuilder and not from the packer, so extraction is tested apart
  // from packing. The base set-up has to run first, as it prepares the folder the archive is
  // written to.
  void SetUp() override {
    TrovefileUtilTest::SetUp();
    archive_test::ArchiveBuilder builder;
    builder.Encrypted = true;
    builder.Add("A.TXT", archive_test::Text_Bytes("new a"))
        .Add("DATA\\SUB\\B.TXT", archive_test::Text_Bytes("new b"))
        .Add("C.TXT", {});
    Write_File_Bytes("IN.TRV", builder.Build());
  }
};

// A missing name does not stop the run: later names are still written, and the call returns the
// code of the failure. The lookup in the archive ignores case, while the file on disk gets the
// spelling the caller used.
TEST_F(TrovefileExtractTest, MissingMiddleNameGivesElevenAndWritesTheOthers) {
  LogCapture log;
  TrovefileUtil util("IN.TRV", 0, 1, 1, 1.0f, log.Get(), "", "");
  ScriptedQuery query(false);
  EXPECT_EQ(util.Extract_Files({"A.TXT", "MISSING.TXT", "Data/Sub/B.txt", "C.TXT"}, &query),
            TROVEFILE_UTIL_NOT_FOUND);
  EXPECT_EQ(Read_File_Bytes("A.TXT"), archive_test::Text_Bytes("new a"));
  EXPECT_EQ(Read_File_Bytes("Data/Sub/B.txt"), archive_test::Text_Bytes("new b"));
  EXPECT_TRUE(std::filesystem::is_regular_file("C.TXT"));
  EXPECT_EQ(std::filesystem::file_size("C.TXT"), 0u);
  // No target existed, so no question was due; had one been asked, the no would have kept the file
  // from being written.
  EXPECT_TRUE(query.Asked.empty());
  EXPECT_EQ(log.Text(),
            "> Extracting file A.TXT (5 bytes)...\n"
            "Error: File MISSING.TXT not found in Trovefile IN.TRV\n"
            "> Extracting file Data/Sub/B.txt (5 bytes)...\n"
            "> Extracting file C.TXT (0 bytes)...\n"
            "\nFile extraction sequence unsuccessful.\n");
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
}

// A no keeps the old file and is not a failure, so the result is still OK. Only an existing target
// is asked about, so C.TXT is written without a question.
TEST_F(TrovefileExtractTest, ExistingFilesAreAskedAboutAndKeptOnNo) {
  Write_File_Text("A.TXT", "old a");
  LogCapture log;
  TrovefileUtil util("IN.TRV", 0, 1, 1, 1.0f, log.Get(), "", "");
  ScriptedQuery no(false);
  EXPECT_EQ(util.Extract_Files({"A.TXT", "C.TXT"}, &no), TROVEFILE_UTIL_OK);
  EXPECT_EQ(no.Asked, (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(Read_File_Bytes("A.TXT"), archive_test::Text_Bytes("old a"));
  EXPECT_FALSE(Is_Loose_File_Registered("A.TXT"));
  EXPECT_NE(log.Text().find("\nFile extraction sequence successful.\n"), std::string::npos);

  ScriptedQuery yes(true);
  EXPECT_EQ(util.Extract_Files({"A.TXT"}, &yes), TROVEFILE_UTIL_OK);
  EXPECT_EQ(yes.Asked, (std::vector<std::string>{"A.TXT"}));
  EXPECT_EQ(Read_File_Bytes("A.TXT"), archive_test::Text_Bytes("new a"));
}

TEST_F(TrovefileExtractTest, ExtractionFailuresGiveTheirCodes) {
  LogCapture log;
  TrovefileUtil util("IN.TRV", 0, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Extract_Files({}, nullptr), TROVEFILE_UTIL_NOTHING_TO_EXTRACT);
  std::filesystem::create_directory("A.TXT");  // the target cannot be opened for write
  ScriptedQuery yes(true);
  EXPECT_EQ(util.Extract_Files({"A.TXT"}, &yes), TROVEFILE_UTIL_CANNOT_WRITE_FILE);
  TrovefileUtil missing("NONE.TRV", 0, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(missing.Extract_Files({"A.TXT"}, &yes), TROVEFILE_UTIL_CANNOT_OPEN_ARCHIVE);
  // Without a manager nothing can be mounted, which is reported just like a missing archive.
  // Manager still owns the object, so the mounts can be counted at the end.
  TheTrovefileManager = nullptr;
  EXPECT_EQ(util.Extract_Files({"A.TXT"}, &yes), TROVEFILE_UTIL_CANNOT_OPEN_ARCHIVE);
  EXPECT_EQ(log.Text(),
            "Error: No files to extract.\n"
            "> Extracting file A.TXT (5 bytes)...\n"
            "Error: File A.TXT cannot be opened for write.\n"
            "\nFile extraction sequence unsuccessful.\n"
            "Error: Could not open Trovefile 'NONE.TRV'\n"
            "Error: Could not open Trovefile 'IN.TRV'\n");
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
}

// Every entry below the scratch folder with its mode, the extraction folder's own
// contents left out.
std::map<std::string, std::filesystem::perms> Tree_Outside(const std::string& root,
                                                           const std::string& inside) {
  std::map<std::string, std::filesystem::perms> tree;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    // The slash belongs to the prefix, so the extraction folder itself stays in the result and a
    // change to its mode would show; only what lies below it is left out.
    if (path.rfind(inside + "/", 0) == 0) continue;
    tree[path] = it->symlink_status().permissions();
  }
  return tree;
}

TEST_F(TrovefileExtractTest, NamesLeadingOutsideTheCurrentFolderAreRefused) {
  // Extraction starts two folders down, so every escape would still land in the scratch
  // folder; the folders above are read-only, so making them writable would show.
  const std::string work = Folder + "/OUTER/INNER/WORK";
  std::filesystem::create_directories(work);
  std::filesystem::create_directory(Folder + "/OUTER/INNER/DATA");
  // Read and execute allow passing through the folder but not creating entries in it. The modes
  // are restored at the end of the test, so that the scratch folder can be removed.
  std::filesystem::permissions(Folder + "/OUTER", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
  std::filesystem::permissions(Folder + "/OUTER/INNER/DATA",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_exec);
  ASSERT_EQ(chdir(work.c_str()), 0);

  const std::string absolute = Folder + "/ABSOLUTE/ABS.TXT";
  // Seen from WORK, DATA\..\..\UP.TXT would end in INNER and A\..\..\..\DEEP.TXT in OUTER. The
  // others are an absolute path, a name with a drive letter and one that starts by going up.
  const std::vector<std::string> hostile = {"DATA\\..\\..\\UP.TXT", "A\\..\\..\\..\\DEEP.TXT",
                                            absolute, "C:\\X.TXT", "..\\INNER\\DATA\\IN.TXT"};
  std::vector<TrovefileMemoryEntry> entries;
  // Each stored under the key the reader looks the listed name up by.
  for (const std::string& name : hostile)
    entries.push_back({3, Normalize_Subfile_Name(name), {'b', 'a', 'd'}});
  // This name goes up as well but ends at OK\GOOD.TXT, below the current folder, so it has to be
  // extracted. What counts is where the path leads, not whether it contains two dots.
  entries.push_back({4, "GOOD\\..\\OK\\GOOD.TXT", {'g', 'o', 'o', 'd'}});
  // Records in CRC order, so that the reader finds every name.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return Name_CRC(a.Name) < Name_CRC(b.Name); });
  TrovefileUtil packer(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr);
  MemoryFileClass archive("HOSTILE.TRV");
  ASSERT_EQ(packer.Pack_From_List_In_Memory(entries, archive), TROVEFILE_UTIL_OK);
  Write_File_Bytes(Folder + "/HOSTILE.TRV", Memory_Bytes(archive));

  const auto before = Tree_Outside(Folder, work);
  LogCapture log;
  TrovefileUtil util(Folder + "/HOSTILE.TRV", 0, 1, 1, 1.0f, log.Get(), "", "");
  ScriptedQuery yes(true);
  std::vector<KW_string> names(hostile.begin(), hostile.end());
  // Listed last, so the run has to go on after the refusals, and the result must still report
  // them.
  names.push_back("GOOD\\..\\OK\\GOOD.TXT");
  EXPECT_EQ(util.Extract_Files(names, &yes), TROVEFILE_UTIL_OUTSIDE_CURRENT_DIRECTORY);

  EXPECT_EQ(Read_File_Bytes("OK/GOOD.TXT"), archive_test::Text_Bytes("good"));
  EXPECT_EQ(Tree_Outside(Folder, work), before);
  std::vector<std::string> inside;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work))
    inside.push_back(entry.path().string().substr(work.size()));
  std::sort(inside.begin(), inside.end());
  // GOOD is there as an empty folder, because the path passes through it before going up and into
  // OK.
  EXPECT_EQ(inside, (std::vector<std::string>{"/GOOD", "/OK", "/OK/GOOD.TXT"}));
  const std::string text = log.Text();
  for (const std::string& name : hostile)
    EXPECT_NE(text.find("Error: File " + name +
                        " would be written outside the current directory - not extracted.\n"),
              std::string::npos)
        << name;
  // The first announcement in the log is the one for GOOD, so none of the refused names got as far
  // as being announced.
  EXPECT_EQ(text.find("> Extracting file"), text.find("> Extracting file GOOD")) << text;
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  std::filesystem::permissions(Folder + "/OUTER", std::filesystem::perms::owner_all);
  std::filesystem::permissions(Folder + "/OUTER/INNER/DATA", std::filesystem::perms::owner_all);
}

// ------------------------------------------------------------------------------------
// Patches

class TrovefilePatchTest : public TrovefileUtilTest {
 protected:
  // The files stand for the cases a patch has to tell apart: A.TXT is equal, B.TXT has the same
  // size but one other byte, C.TXT grew, D.TXT and README are new, E.TMP is new but matches the
  // ignore pattern, and GONE.TXT is only in the original.
  void SetUp() override {
    TrovefileUtilTest::SetUp();
    archive_test::ArchiveBuilder from;
    from.Add("A.TXT", archive_test::Text_Bytes("same"))
        .Add("B.TXT", archive_test::Text_Bytes("bbbb"))
        .Add("C.TXT", archive_test::Text_Bytes("cc"))
        .Add("GONE.TXT", archive_test::Text_Bytes("only in the original"));
    Write_File_Bytes("FROM.TRV", from.Build());
    archive_test::ArchiveBuilder to;
    to.Encrypted = true;  // encrypted sub-files go into the patch decrypted
    to.Add("A.TXT", archive_test::Text_Bytes("same"))
        .Add("B.TXT", archive_test::Text_Bytes("bBbb"))
        .Add("C.TXT", archive_test::Text_Bytes("ccc"))
        .Add("D.TXT", archive_test::Text_Bytes("new"))
        .Add("E.TMP", archive_test::Text_Bytes("scratch"))
        .Add("README", archive_test::Text_Bytes("read me"));
    Write_File_Bytes("TO.TRV", to.Build());
    for (const auto& entry : to.Entries) ToContents[entry.Name] = entry.Data;
    // The line ends in CR LF; the CR must not become part of the pattern, or E.TMP would not match
    // it.
    Write_File_Text("IGNORE.TXT", "*.TMP\r\n");
    Ignore.Load_Ignore_File("IGNORE.TXT");
  }

  // The patch's records in file order: name and bytes; also checks the plain,
  // unpadded old layout.
  std::vector<std::pair<std::string, Bytes>> Patch_Contents(const std::string& name) {
    const Bytes bytes = Read_File_Bytes(name);
    std::vector<std::pair<std::string, Bytes>> out;
    // Anything shorter than the 12 fixed bytes gives an empty list, so the test's comparison fails
    // instead of this code reading past the end.
    if (bytes.size() < 12) return out;
    // The old layout has no marker in front: the file count is at 0 and the size of the name table
    // at 8, followed from 12 on by names, records and data.
    const uint32_t count = Get_UInt32(bytes, 0);
    size_t at = 12;
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t length = uint16_t(bytes[at] | (bytes[at + 1] << 8));
      names.emplace_back(bytes.begin() + long(at + 2), bytes.begin() + long(at + 2 + length));
      at += 2 + length;
    }
    EXPECT_EQ(Get_UInt32(bytes, 8), at - 12);
    // Data must start right behind the records and run on without gaps, so this total grows by the
    // size of each sub-file and has to equal the next offset and, at the end, the file size.
    uint64_t data_end = at + 20 * count;
    uint32_t previous_crc = 0;
    for (uint32_t i = 0; i < count; ++i, at += 20) {
      EXPECT_EQ(bytes[at] | (bytes[at + 1] << 8), 0);
      const uint32_t crc = Get_UInt32(bytes, at + 2);
      EXPECT_EQ(Get_UInt32(bytes, at + 6), i);
      const uint32_t size = Get_UInt32(bytes, at + 10);
      const uint32_t offset = Get_UInt32(bytes, at + 14);
      const uint16_t name_index = uint16_t(bytes[at + 18] | (bytes[at + 19] << 8));
      EXPECT_EQ(offset, data_end);
      // Strictly greater, so the records are in order for lookup and no CRC occurs twice.
      EXPECT_GT(crc, previous_crc);
      previous_crc = crc;
      // Name order need not be record order, so the record's index picks the name and the CRC
      // proves the choice. at() throws on an index outside the table.
      EXPECT_EQ(Name_CRC(names.at(name_index)), crc);
      out.emplace_back(names.at(name_index),
                       Bytes(bytes.begin() + offset, bytes.begin() + offset + size));
      data_end += size;
    }
    EXPECT_EQ(bytes.size(), data_end);
    return out;
  }

  // Gives the list that Patch_Contents should return: the named files with their bytes from
  // TO.TRV, sorted by CRC. The names must occur in ToContents, as operator[] would add an unknown
  // one with no bytes.
  std::vector<std::pair<std::string, Bytes>> Expected(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const std::string& name : names) out.emplace_back(name, ToContents[name]);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return Name_CRC(a.first) < Name_CRC(b.first); });
    return out;
  }

  std::map<std::string, Bytes> ToContents;
  TrovefileIgnoreListClass Ignore;
};

// B.TXT is detected by its bytes, C.TXT by its size and D.TXT by its absence from the original,
// and the log gives these reasons. Names of 5, 5, 5 and 6 characters make the header 12 + 29 + 80
// = 121 bytes; with 4 + 3 + 3 + 7 = 17 bytes of data the patch has 138.
TEST_F(TrovefilePatchTest, PatchHoldsTheChangedAndNewFilesInCRCOrder) {
  LogCapture log;
  TrovefileUtil util("", TROVEFILE_UTIL_VERBOSE, 1, 1, 1.0f, log.Get(), "", "");
  ASSERT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "PATCH.TRV", Ignore), TROVEFILE_UTIL_OK);
  EXPECT_EQ(Patch_Contents("PATCH.TRV"), Expected({"B.TXT", "C.TXT", "D.TXT", "README"}));
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  const std::string text = log.Text();
  for (const char* line : {"Patching file B.TXT    - has changed since original file\n",
                           "Patching file C.TXT    - has different size\n",
                           "Patching file D.TXT    - not found in original file\n",
                           "  Ignoring file: E.TMP\n", ">\n", "> Wrote 121 header bytes\n",
                           "Adding file README\n",
                           "> Wrote 17 bytes of combined subfile data\n",
                           "> Output file PATCH.TRV written 138 bytes total, containing 4 subfiles\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("A.TXT"), std::string::npos);

  // The original with the patch in front serves the new bytes of every name not ignored.
  ASSERT_NE(Manager->Add_Trovefile("FROM.TRV", TROVEFILE_LOAD_STREAM, 0, 0), -1);
  // The patch is mounted second, and a read from any archive must prefer its versions. A.TXT is
  // not in the patch, so it still comes from the original.
  ASSERT_NE(Manager->Add_Trovefile("PATCH.TRV", TROVEFILE_LOAD_STREAM, 0, 0), -1);
  for (const auto& [name, bytes] : ToContents) {
    if (name != "E.TMP") {
      EXPECT_EQ(Read_Subfile(name), bytes) << name;
    }
  }
}

// The same archive may be named for both sides, and when nothing differs no patch file is made.
TEST_F(TrovefilePatchTest, EqualArchivesGiveNothingToDo) {
  LogCapture log;
  TrovefileUtil util("", 0, 1, 1, 1.0f, log.Get(), "", "");
  ASSERT_EQ(util.Build_Patch("TO.TRV", "TO.TRV", "PATCH.TRV", Ignore), TROVEFILE_UTIL_OK);
  EXPECT_EQ(log.Text(), "No files changed - nothing to do\n");
  EXPECT_FALSE(std::filesystem::exists("PATCH.TRV"));
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
}

// The old patch holds X.TXT, which is in neither archive, and an outdated B.TXT. The update
// merges: X.TXT is carried over, while B.TXT is taken from TO.TRV.
TEST_F(TrovefilePatchTest, UpdateKeepsTheOldPatchsOtherFiles) {
  archive_test::ArchiveBuilder old_patch;
  old_patch.Preamble = false;
  old_patch.Add("X.TXT", archive_test::Text_Bytes("kept")).Add("B.TXT", archive_test::Text_Bytes("old b"));
  Write_File_Bytes("PATCH.TRV", old_patch.Build());
  TrovefileUtil util("", TROVEFILE_UTIL_UPDATE_PATCH, 1, 1, 1.0f, nullptr, "", "");
  ASSERT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "PATCH.TRV", Ignore), TROVEFILE_UTIL_OK);
  EXPECT_NE(util.Get_Flags() & TROVEFILE_UTIL_UPDATE_PATCH, 0u);
  auto expected = Expected({"B.TXT", "C.TXT", "D.TXT", "README"});
  expected.emplace_back("X.TXT", archive_test::Text_Bytes("kept"));
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return Name_CRC(a.first) < Name_CRC(b.first); });
  EXPECT_EQ(Patch_Contents("PATCH.TRV"), expected);
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);

  // Without an existing patch the update writes it directly and clears its bit.
  std::filesystem::remove("PATCH.TRV");
  ASSERT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "PATCH.TRV", Ignore), TROVEFILE_UTIL_OK);
  // The flags are state of the tool object, so a later call on the same object starts without this
  // bit.
  EXPECT_EQ(util.Get_Flags() & TROVEFILE_UTIL_UPDATE_PATCH, 0u);
  EXPECT_EQ(Patch_Contents("PATCH.TRV"), Expected({"B.TXT", "C.TXT", "D.TXT", "README"}));
}

TEST_F(TrovefilePatchTest, MergedSetBeyondTheNameIndexIsRefusedBeforeAnyOutput) {
  // PATCHTO: 65,536 empty sub-files of distinct CRCs, in CRC order; PATCHOUT one more.
  std::vector<TrovefileMemoryEntry> entries;
  // The CRC of EXTRA.TXT is entered first, so no generated name can share it. Otherwise the old
  // patch's file would count as replaced, and the merged set would stay at 65536.
  std::set<uint32_t> crcs = {Name_CRC("EXTRA.TXT")};
  for (uint32_t i = 0; entries.size() < TROVEFILE_UTIL_MAX_FILE_COUNT; ++i) {
    const std::string name = "N" + std::to_string(i);
    // insert reports false for a CRC already in the set. Such a name is skipped, and the loop runs
    // until 65536 distinct ones are found.
    if (crcs.insert(Name_CRC(name)).second) entries.push_back({0, name, {}});
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return Name_CRC(a.Name) < Name_CRC(b.Name); });
  TrovefileUtil packer(TROVEFILE_UTIL_PREAMBLE, 1, 1, 1.0f, nullptr);
  MemoryFileClass big("BIG.TRV");
  ASSERT_EQ(packer.Pack_From_List_In_Memory(entries, big), TROVEFILE_UTIL_OK);
  Write_File_Bytes("BIG.TRV", Memory_Bytes(big));
  archive_test::ArchiveBuilder old_patch;
  old_patch.Preamble = false;
  old_patch.Add("EXTRA.TXT", archive_test::Text_Bytes("kept"));
  const Bytes patch_bytes = old_patch.Build();
  Write_File_Bytes("PATCH.TRV", patch_bytes);
  std::filesystem::create_directory("TMP");
  const char* previous = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned; after
  // that, previous only tells whether the variable was set.
  const std::string saved = previous != nullptr ? previous : "";
  // Temporary files are sent to an empty folder of their own, so one left behind would show in the
  // check below.
  setenv("TMPDIR", (Folder + "/TMP").c_str(), 1);

  LogCapture log;
  TrovefileUtil util("", TROVEFILE_UTIL_UPDATE_PATCH, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Build_Patch("BIG.TRV", "FROM.TRV", "PATCH.TRV", Ignore),
            TROVEFILE_UTIL_TOO_LARGE);
  // The environment belongs to the whole process, so it is restored before the checks.
  if (previous != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(Read_File_Bytes("PATCH.TRV"), patch_bytes);
  EXPECT_TRUE(std::filesystem::is_empty("TMP"));
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Error: 65537 files - an archive can't hold more than 65536 files\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Wrote"), std::string::npos);
}

// The extractor and the patch builder remove only the mounts they made. A caller's
// mount of the same archive file, named by the call under the same name, another case,
// another spelling or another hard link, is there after every call, success or failure,
// with the data image and the open sub-file it holds. Before, the call removed the mount
// it had been answered with, freeing the caller's image and closing its sub-file.
TEST_F(TrovefilePatchTest, CallsLeaveTheCallersMountOfTheSameFile) {
  enum class Call { EXTRACT, PATCH_FROM, PATCH_TO, OLD_PATCH_OUT };
  struct Spelling {
    const char* Label;
    std::string Name;
  };
  std::filesystem::create_directory("Data");
  std::filesystem::create_directory("Out");
  // The bytes follow i * 7 + 1, cut to 8 bits: position 0 holds 1 and position 1000 holds 89. A
  // sub-file that was reopened and read from its start again would therefore not match.
  Bytes held_bytes(4000);
  for (size_t i = 0; i < held_bytes.size(); ++i) held_bytes[i] = uint8_t(i * 7 + 1);
  archive_test::ArchiveBuilder game;
  game.Preamble = false;
  game.Add("A.TXT", held_bytes).Add("B.TXT", archive_test::Text_Bytes("game b"));
  const Bytes game_archive = game.Build();
  const std::string long_folder = Folder + "/" + std::string(250, 'T');
  const Spelling spellings[] = {{"same name", "Data/game.trv"},
                                {"other case", "DATA/GAME.TRV"},
                                {"other spelling", Folder + "/Data/../Data/game.trv"},
                                {"hard link", Folder + "/Data/link.trv"}};
  const char* saved_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp_value = saved_tmp != nullptr ? saved_tmp : "";
  // 4 calls, 4 spellings and 2 outcomes make 32 rounds, each starting from fresh files and a fresh
  // mount.
  for (const Call call : {Call::EXTRACT, Call::PATCH_FROM, Call::PATCH_TO, Call::OLD_PATCH_OUT})
    for (const Spelling& spelling : spellings)
      for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(std::string(call == Call::EXTRACT      ? "Extract_Files, "
                                 : call == Call::PATCH_FROM ? "PATCHFROM, "
                                 : call == Call::PATCH_TO   ? "PATCHTO, "
                                                            : "old PATCHOUT, ") +
                     spelling.Label + (succeeds ? ", succeeds" : ", fails"));
        // Written anew in each round, because a round that uses this name as the old patch writes
        // a new patch over it. The link is then remade, so that both names lead to one file again.
        Write_File_Bytes("Data/game.trv", game_archive);
        std::filesystem::remove("Data/link.trv");
        std::filesystem::create_hard_link("Data/game.trv", "Data/link.trv");
        // A failing round may have left a folder of this name, hence remove_all.
        std::filesystem::remove_all("P.TRV");
        std::filesystem::remove("PATCH.TRV");
        // The caller's mount: a data image and an open sub-file read part way.
        const int32_t id = Manager->Add_Trovefile("Data/game.trv", TROVEFILE_LOAD_IMAGE, 0, 0);
        ASSERT_NE(id, -1);
        uint32_t size = 0;
        int32_t index = -1;
        const uint8_t* image = Manager->Subfile_Find_Data_Image(id, "A.TXT", size, index);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(size, held_bytes.size());
        FileClass open_file;
        ASSERT_TRUE(open_file.Open("A.TXT", FileClass::MODE_READ, true, id));
        Bytes first(1000);
        ASSERT_EQ(open_file.Read(first.data(), 1000), 1000);
        const size_t open_before = Manager->Get_Open_Subfile_Count();

        int32_t result = -1;
        int32_t expected = TROVEFILE_UTIL_OK;
        if (call == Call::EXTRACT) {
          TrovefileUtil util(spelling.Name, 0, 1, 1, 1.0f, nullptr, "", "");
          // Extracting in Out keeps the result apart from the other files. The folder is changed
          // back at once, since the remaining paths are relative to the scratch folder.
          ASSERT_EQ(chdir("Out"), 0);
          result = util.Extract_Files({succeeds ? "A.TXT" : "MISSING.TXT"}, nullptr);
          ASSERT_EQ(chdir(Folder.c_str()), 0);
          if (!succeeds) expected = TROVEFILE_UTIL_NOT_FOUND;
          if (succeeds) {
            EXPECT_EQ(Read_File_Bytes("Out/A.TXT"), held_bytes);
          }
        } else if (call == Call::PATCH_FROM) {
          TrovefileUtil util("", 0, 1, 1, 1.0f, nullptr, "", "");
          // Failing: the PATCHTO, opened after the PATCHFROM, is missing.
          result = util.Build_Patch(succeeds ? "TO.TRV" : "NONE.TRV", spelling.Name, "PATCH.TRV", Ignore);
          if (!succeeds) expected = TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE;
        } else if (call == Call::PATCH_TO) {
          TrovefileUtil util("", 0, 1, 1, 1.0f, nullptr, "", "");
          // Failing: the output cannot be written (a folder of that name).
          if (!succeeds) std::filesystem::create_directory("P.TRV");
          result = util.Build_Patch(spelling.Name, "FROM.TRV", "P.TRV", Ignore);
          if (!succeeds) expected = TROVEFILE_UTIL_CANNOT_WRITE_FILE;
        } else {
          TrovefileUtil util("", TROVEFILE_UTIL_UPDATE_PATCH, 1, 1, 1.0f, nullptr, "", "");
          // Failing: no temporary file can be named in a folder of so long a path.
          if (!succeeds) setenv("TMPDIR", long_folder.c_str(), 1);
          result = util.Build_Patch("TO.TRV", "FROM.TRV", spelling.Name, Ignore);
          // Restored straight after the call in either outcome, because later rounds need a usable
          // temporary folder.
          if (saved_tmp != nullptr) {
            setenv("TMPDIR", saved_tmp_value.c_str(), 1);
          } else {
            unsetenv("TMPDIR");
          }
          if (!succeeds) expected = TROVEFILE_UTIL_NO_TEMPORARY_FILE;
        }
        EXPECT_EQ(result, expected);

        // Exactly one mount: the caller's is kept, and those the call made for other archives are
        // gone.
        EXPECT_EQ(Manager->Get_Archive_Count(), 1u);
        int32_t found = -1;
        EXPECT_TRUE(Manager->Find_Trovefile_By_ID(id, found));
        EXPECT_EQ(Manager->Get_Open_Subfile_Count(), open_before);
        // The image and the sub-file depend on the mount, so they are touched only if it is still
        // there. The other 3000 bytes must go on from position 1000, even in a round where the
        // call has just written a new patch under this archive's name.
        if (found == id) {
          EXPECT_EQ(Bytes(image, image + size), held_bytes);
          Bytes rest(3000);
          EXPECT_EQ(open_file.Read(rest.data(), 3000), 3000);
          first.insert(first.end(), rest.begin(), rest.end());
          EXPECT_EQ(first, held_bytes);
          open_file.Close();
          EXPECT_TRUE(Manager->Free_Data_Image(id, image));
        }
        Manager->Remove_All_Trovefiles();
      }
}

// Empty names are checked first, then PATCHFROM is opened before PATCHTO. The last call shows that
// order: with no manager neither can be mounted, and the log names FROM.TRV.
TEST_F(TrovefilePatchTest, PatchFailuresGiveTheirCodesAndUnmountEverything) {
  LogCapture log;
  TrovefileUtil util("", 0, 1, 1, 1.0f, log.Get(), "", "");
  EXPECT_EQ(util.Build_Patch("", "FROM.TRV", "P.TRV", Ignore), TROVEFILE_UTIL_NO_PATCH_TO);
  EXPECT_EQ(util.Build_Patch("TO.TRV", "", "P.TRV", Ignore), TROVEFILE_UTIL_NO_PATCH_FROM);
  EXPECT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "", Ignore), TROVEFILE_UTIL_NO_PATCH_OUT);
  EXPECT_EQ(util.Build_Patch("TO.TRV", "NONE.TRV", "P.TRV", Ignore),
            TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE);
  // FROM.TRV is already mounted when NONE.TRV fails, so the count of 0 below shows that this exit
  // removes it again.
  EXPECT_EQ(util.Build_Patch("NONE.TRV", "FROM.TRV", "P.TRV", Ignore),
            TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE);
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  std::filesystem::create_directory("P.TRV");
  EXPECT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "P.TRV", Ignore),
            TROVEFILE_UTIL_CANNOT_WRITE_FILE);
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  TheTrovefileManager = nullptr;
  EXPECT_EQ(util.Build_Patch("TO.TRV", "FROM.TRV", "Q.TRV", Ignore),
            TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE);
  const std::string text = log.Text();
  for (const char* line : {"Error - no PATCHTO specified\n", "Error - no PATCHFROM specified\n",
                           "Error - no PATCHOUT specified\n",
                           "Error - unable to open PATCHFROM file NONE.TRV\n",
                           "Error - unable to open PATCHTO file NONE.TRV\n",
                           "Error: Cannot open output file 'P.TRV' for write.\n",
                           "Error - unable to open PATCHFROM file FROM.TRV\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// A pack without a header file removes the one an earlier pack left beside the archive:
// the reader would take that header over the new archive's own (sizes and offsets of
// the old contents over the new bytes). A pack with a header file writes it afresh.
TEST_F(TrovefileUtilTest, APackWithoutAHeaderFileRemovesTheOneAnEarlierPackLeft) {
  // Registered from the start, so a header file lying beside the archive would be found by the
  // mounts below.
  Register_Loose_File("OUT.TRVh");
  struct Step {
    uint32_t Flags;
    const char* Text;
  };
  // The texts differ in length: with the header of the first step still in use, the 26 bytes of
  // the second would be read as 13. Steps three and four repeat this with encryption, and the last
  // one writes a header file for the old layout.
  const Step steps[] = {{TROVEFILE_UTIL_PREAMBLE | TROVEFILE_UTIL_HEADER_FILE, "first version"},
                        {TROVEFILE_UTIL_PREAMBLE, "the second, longer version"},
                        {TROVEFILE_UTIL_ENCRYPT | TROVEFILE_UTIL_HEADER_FILE, "third"},
                        {TROVEFILE_UTIL_ENCRYPT, "the fourth version, encrypted"},
                        {TROVEFILE_UTIL_HEADER_FILE, "fifth, old layout"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Text);
    Write_File_Bytes("P.BIN", archive_test::Text_Bytes(step.Text));
    TrovefileUtil util("OUT.TRV", step.Flags, 1, 1, 1.5f, nullptr, "", "");
    ASSERT_EQ(util.Pack_From_List({"P.BIN"}), TROVEFILE_UTIL_OK);
    EXPECT_EQ(std::filesystem::exists("OUT.TRVh"), (step.Flags & TROVEFILE_UTIL_HEADER_FILE) != 0);
    for (const int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE}) {
      const int32_t id = Manager->Add_Trovefile("OUT.TRV", mode, 0, 0);
      ASSERT_NE(id, -1);
      EXPECT_EQ(Read_Subfile("P.BIN"), archive_test::Text_Bytes(step.Text)) << mode;
      ASSERT_TRUE(Manager->Remove_Trovefile_By_ID(id));
    }
  }
}

}  // namespace

