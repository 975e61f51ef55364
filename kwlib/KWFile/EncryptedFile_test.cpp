#include "KWFile/EncryptedFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/AssertRecorder.h"

namespace {

using archive_test::Bytes;

constexpr int32_t START = 7;  // the stream begins after some other bytes

class EncryptedFileTest : public file_test::ScratchFolderTest {
 protected:
  // A file of START junk bytes followed by the cipher stream of `plain` (cut to
  // `keep` cipher bytes when given).
  void Write_Stream(const Bytes& plain, size_t keep = SIZE_MAX) {
    Bytes file = archive_test::Pattern_Bytes(START, 99);
    Bytes cipher = archive_test::Encrypt_Stream(plain, TROVEFILE_KEY_TEXT_DEFAULT, TROVEFILE_IV_TEXT_DEFAULT);
    if (keep < cipher.size()) cipher.resize(keep);
    file.insert(file.end(), cipher.begin(), cipher.end());
    file_test::Write_File_Bytes("stream.bin", file);
    Register_Loose_File("stream.bin");
  }

  std::unique_ptr<EncryptedFileClass> Open_Stream() {
    RefCountPtr<EncryptorClass> encryptor(new TrovefileEncryptorClass());
    auto file = std::make_unique<EncryptedFileClass>("stream.bin", encryptor);
    EXPECT_TRUE(file->Open(FileClass::MODE_READ));
    EXPECT_EQ(file->Seek(START, FILE_SEEK_BEGIN), START);  // no stream yet: a plain seek
    return file;
  }

  const Bytes Plain = archive_test::Pattern_Bytes(100, 4);
};

TEST_F(EncryptedFileTest, PiecesOfAnySizeGiveTheSameBytes) {
  Write_Stream(Plain);
  for (int32_t piece : {1, 7, 16, 17, 33, 100}) {
    std::unique_ptr<EncryptedFileClass> file = Open_Stream();
    Bytes out;
    Bytes buffer(static_cast<size_t>(piece));
    while (out.size() < Plain.size()) {
      const int32_t n = file->Read(buffer.data(), piece);
      ASSERT_GT(n, 0) << "piece " << piece;
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    out.resize(Plain.size());  // past Size lies the zero filling
    EXPECT_EQ(out, Plain) << "piece " << piece;
    EXPECT_GE(file->Get_Read_Buffer_Count(), 0);
  }
}

TEST_F(EncryptedFileTest, TellIsTheLogicalPositionAndSeekOnlyReports) {
  Write_Stream(Plain);
  AssertRecorder recorder;
  std::unique_ptr<EncryptedFileClass> file = Open_Stream();
  uint8_t buffer[5];
  ASSERT_EQ(file->Read(buffer, 5), 5);
  EXPECT_EQ(file->Tell(), START + 5);
  EXPECT_EQ(file->Seek(0, FILE_SEEK_CURRENT), START + 16);  // the raw position runs ahead
  EXPECT_EQ(file->Get_Read_Buffer_Count(), 11);
  EXPECT_EQ(file->Seek(START + 5, FILE_SEEK_BEGIN), START + 5);
  EXPECT_EQ(recorder.Count(), 0u);

  EXPECT_EQ(file->Seek(START, FILE_SEEK_BEGIN), 0);  // back to the start: refused
  EXPECT_EQ(recorder.Count("false"), 1u);
  EXPECT_EQ(file->Tell(), START + 5);
  EXPECT_EQ(file->Read(buffer, 5), 5);
  EXPECT_TRUE(std::equal(buffer, buffer + 5, Plain.begin() + 5));

  EXPECT_EQ(file->Write(buffer, 5), 0);
  EXPECT_EQ(recorder.Count("false && \"Not implemented\""), 1u);
  for (const RecordedAssert& recorded : recorder.Asserts()) EXPECT_FALSE(recorded.Fatal);
  EXPECT_EQ(file->Size(), int32_t(START + 112));  // the whole underlying file
}

TEST_F(EncryptedFileTest, ShortReadDeliversOnlyWholeDecryptedBlocks) {
  Write_Stream(Plain, 40);  // two whole blocks and 8 bytes of a third
  std::unique_ptr<EncryptedFileClass> file = Open_Stream();
  Bytes out(64);
  EXPECT_EQ(file->Read(out.data(), 64), 32);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, Plain.begin()));
  EXPECT_EQ(file->Read(out.data(), 64), 0);
  EXPECT_EQ(file->Get_Read_Buffer_Count(), 0);
  // The unread partial block does not count as read.
  EXPECT_EQ(file->Tell(), int32_t(START) + 32);

  // Through the tail path: a block is decrypted for a short piece, the rest is kept,
  // and the partial third block delivers nothing.
  std::unique_ptr<EncryptedFileClass> again = Open_Stream();
  EXPECT_EQ(again->Read(out.data(), 20), 20);
  EXPECT_EQ(again->Get_Read_Buffer_Count(), 12);
  EXPECT_EQ(again->Read(out.data() + 20, 30), 12);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, Plain.begin()));
  EXPECT_EQ(again->Get_Read_Buffer_Count(), 0);
  EXPECT_EQ(again->Read(out.data(), 5), 0);
  EXPECT_EQ(again->Get_Read_Buffer_Count(), 0);
  EXPECT_EQ(again->Tell(), int32_t(START) + 32);

  // The same through a read too large for the read-ahead (straight into the buffer).
  constexpr uint32_t AHEAD = EncryptedFileClass::READ_AHEAD_SIZE;
  const Bytes long_plain = archive_test::Pattern_Bytes(AHEAD + 100, 8);
  Write_Stream(long_plain, AHEAD + 40);
  std::unique_ptr<EncryptedFileClass> large = Open_Stream();
  Bytes long_out(AHEAD + 64);
  EXPECT_EQ(large->Read(long_out.data(), int32_t(long_out.size())), int32_t(AHEAD + 32));
  EXPECT_TRUE(std::equal(long_out.begin(), long_out.begin() + AHEAD + 32, long_plain.begin()));
  EXPECT_EQ(large->Tell(), int32_t(START + AHEAD + 32));
  EXPECT_EQ(large->Read(long_out.data(), 16), 0);
  EXPECT_EQ(large->Tell(), int32_t(START + AHEAD + 32));
}

// Streams longer than the read-ahead, read in pieces of every kind: below a block,
// tails, whole blocks, the read-ahead size and beyond (straight into the caller's
// buffer), across every refill. Bytes, Tell and the raw position agree after each read.
TEST_F(EncryptedFileTest, ReadsAcrossTheReadAheadKeepBytesAndPositions) {
  constexpr uint32_t AHEAD = EncryptedFileClass::READ_AHEAD_SIZE;
  const Bytes plain = archive_test::Pattern_Bytes(2 * AHEAD + 1000, 5);
  Bytes file = archive_test::Pattern_Bytes(START, 99);
  const Bytes cipher = archive_test::Encrypt_Stream(plain, TROVEFILE_KEY_TEXT_DEFAULT, TROVEFILE_IV_TEXT_DEFAULT);
  file.insert(file.end(), cipher.begin(), cipher.end());
  // What follows the stream (the next sub-file in an archive) is read ahead but never
  // delivered as part of it.
  const Bytes after = archive_test::Pattern_Bytes(5000, 6);
  file.insert(file.end(), after.begin(), after.end());
  file_test::Write_File_Bytes("stream.bin", file);
  Register_Loose_File("stream.bin");

  struct Case {
    const char* Name;
    std::vector<int32_t> Pieces;  // repeated until the stream is read
  };
  const Case cases[] = {
      {"small", {7}},
      {"blocks", {4096}},
      {"read-ahead size", {int32_t(AHEAD)}},
      {"beyond the read-ahead", {int32_t(AHEAD + 5)}},
      {"mixed", {5, int32_t(AHEAD), 3, 16, int32_t(AHEAD - 1), 64 * 1024, 27}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<EncryptedFileClass> stream = Open_Stream();
    Bytes out;
    Bytes buffer(AHEAD + 16);
    for (size_t i = 0; out.size() < plain.size(); ++i) {
      const int32_t piece = std::min<int32_t>(c.Pieces[i % c.Pieces.size()], int32_t(plain.size() - out.size()));
      const int32_t n = stream->Read(buffer.data(), piece);
      ASSERT_EQ(n, piece) << c.Name << " read " << i;
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
      ASSERT_EQ(stream->Tell(), int32_t(START + out.size())) << c.Name << " read " << i;
      ASSERT_EQ(stream->Seek(0, FILE_SEEK_CURRENT), stream->Tell() + stream->Get_Read_Buffer_Count())
          << c.Name << " read " << i;
    }
    EXPECT_EQ(out, plain) << c.Name;
  }
}

TEST_F(EncryptedFileTest, LessThanABlockLeavesThePositionForAPlainSeek) {
  Write_Stream(Plain, 10);  // not even one whole block
  AssertRecorder recorder;
  std::unique_ptr<EncryptedFileClass> file = Open_Stream();
  uint8_t buffer[32];
  EXPECT_EQ(file->Read(buffer, 5), 0);
  EXPECT_EQ(file->Read(buffer, 32), 0);
  EXPECT_EQ(file->Tell(), START);
  // No stream began, so seeks still move the file, counted from where reading stands.
  EXPECT_EQ(file->Seek(0, FILE_SEEK_CURRENT), START);
  EXPECT_EQ(file->Seek(-2, FILE_SEEK_CURRENT), START - 2);
  EXPECT_EQ(file->Seek(START, FILE_SEEK_BEGIN), START);
  EXPECT_EQ(file->Get_Read_Ahead_Count(), 0u);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(EncryptedFileTest, CloseEndsTheStream) {
  Write_Stream(Plain);
  RefCountPtr<EncryptorClass> encryptor(new TrovefileEncryptorClass());
  EncryptedFileClass file("stream.bin", encryptor);
  ASSERT_TRUE(file.Open(FileClass::MODE_READ));
  uint8_t buffer[4];
  file.Seek(START, FILE_SEEK_BEGIN);
  ASSERT_EQ(file.Read(buffer, 4), 4);
  EXPECT_TRUE(encryptor->Is_Decrypting());
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(encryptor->Is_Decrypting());
  EXPECT_EQ(file.Read(buffer, 4), -1);
}

TEST_F(EncryptedFileTest, MissingEncryptorIsReported) {
  AssertRecorder recorder;
  EncryptedFileClass file(RefCountPtr<EncryptorClass>{});
  EXPECT_EQ(recorder.Count("Encryptor"), 1u);
  EXPECT_FALSE(recorder.Asserts().front().Fatal);
  uint8_t buffer[4];
  EXPECT_EQ(file.Read(buffer, 4), -1);
}

}  // namespace
