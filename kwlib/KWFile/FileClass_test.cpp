/*
 * Checks which source an open reaches and what reads, writes and seeks then return, using real
 * files in a scratch folder, archives built by the test and the file image cache. The fixture
 * mounts an archive on request and takes it down afterwards. Under the default rule a disk file
 * has to be registered as loose before mode 0 finds it, so such tests write, register and then
 * open. The registry, the loose-file rule, the cache switch and TheTrovefileManager live outside
 * the file object, so a change to them affects later opens through other objects too.
 */
#include "KWFile/FileClass.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

using archive_test::ArchiveBuilder;
using archive_test::Bytes;
using file_test::Read_File_Bytes;
using file_test::Write_File_Bytes;
using file_test::Write_File_Text;

// Stops at 0 and at -1 alike, so a failed read shows up as missing text in the caller's
// comparison.
std::string Read_All(FileClass& file) {
  std::string out;
  char buffer[64];
  for (;;) {
    const int32_t n = file.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  return out;
}

class FileClassTest : public file_test::ScratchFolderTest {
 protected:
  // The archives are removed while the manager still exists, then the manager goes, and the base
  // class finishes last.
  void TearDown() override {
    if (Manager) Manager->Remove_All_Trovefiles();
    Manager.reset();
    file_test::ScratchFolderTest::TearDown();
  }

  // Mounts an archive holding the given names (contents "archive:" + name).
  void Mount_Archive(const std::vector<std::string>& names) {
    ArchiveBuilder builder;
    for (const std::string& name : names) builder.Add(name, archive_test::Text_Bytes("archive:" + name));
    Write_File_Bytes("test.trv", builder.Build());
    Manager = std::make_unique<TrovefileManagerClass>(
        RefCountPtr<TrovefileEncryptorFactoryClass>(new TrovefileEncryptorFactoryClass()));
    // The global only borrows the pointer; the fixture's Manager member keeps ownership.
    TheTrovefileManager = Manager.get();
    // A failed ASSERT leaves this helper only; the calling test goes on and is marked as failed.
    ASSERT_NE(Manager->Add_Trovefile("test.trv", 0, 0, 0), -1);
  }

  std::unique_ptr<TrovefileManagerClass> Manager;
};

// The disk file and the archive entry share a name but not their contents, so the text read shows
// which source served the open. The entry is in capitals to show that the archive look-up ignores
// case.
TEST_F(FileClassTest, UnregisteredLooseFileComesOnlyFromArchives) {
  Write_File_Text("loose.txt", "disk");
  FileClass file;
  // The file exists on disk, yet the default rule refuses it because it is not registered and no
  // archive is mounted.
  EXPECT_FALSE(file.Open("loose.txt", FileClass::MODE_READ));
  EXPECT_FALSE(file.Is_Open());
  EXPECT_EQ(file.Get_Mode(), FileClass::MODE_NONE);

  Mount_Archive({"LOOSE.TXT"});
  ASSERT_TRUE(file.Open("loose.txt", FileClass::MODE_READ));
  EXPECT_TRUE(file.Is_From_Archive());
  EXPECT_EQ(Read_All(file), "archive:LOOSE.TXT");
  EXPECT_EQ(file.Get_Last_Write_Time(), 0u);  // sub-files have no disk times
  EXPECT_NE(file.Get_Handle(), INVALID_FILE_HANDLE);  // that of the sub-file's object
  EXPECT_TRUE(file.Close());

  Register_Loose_File("loose.txt");
  // Registration puts the disk ahead of the archive, which still holds the same name.
  ASSERT_TRUE(file.Open("loose.txt", FileClass::MODE_READ));
  EXPECT_FALSE(file.Is_From_Archive());
  EXPECT_EQ(Read_All(file), "disk");
  file.Close();

  // With the rule off the disk comes first, the archives after it.
  Clear_Loose_File_Registry();
  Set_Loose_File_Rule(false);
  ASSERT_TRUE(file.Open("loose.txt", FileClass::MODE_READ));
  EXPECT_EQ(Read_All(file), "disk");
  file.Close();
  ASSERT_TRUE(file.Open("LOOSE.TXT", FileClass::MODE_READ, true));  // skip disk
  EXPECT_EQ(Read_All(file), "archive:LOOSE.TXT");
  file.Close();
}

// The archive holds the same name, so a write open that strayed to it would show in
// Is_From_Archive.
TEST_F(FileClassTest, WriteModesReachTheDiskOnly) {
  Mount_Archive({"OUT.TXT"});
  FileClass file("out.txt");
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  EXPECT_FALSE(file.Is_From_Archive());
  EXPECT_EQ(file.Write("12345", 5), 5);
  // The null buffer alone is enough for -1, even with a length of 0.
  EXPECT_EQ(file.Read(nullptr, 0), -1);
  char c;
  EXPECT_EQ(file.Read(&c, 1), -1);  // mode 1 does not read
  file.Close();

  ASSERT_TRUE(file.Open(FileClass::MODE_APPEND));
  EXPECT_EQ(file.Tell(), 5);  // positioned at the end
  EXPECT_EQ(file.Write("67", 2), 2);
  file.Close();
  EXPECT_EQ(Read_File_Bytes("out.txt"), archive_test::Text_Bytes("1234567"));

  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));  // truncates
  EXPECT_EQ(file.Size(), 0);
  EXPECT_EQ(file.Write("ab", 2), 2);
  // With "ab" written, the cut at position 1 leaves "a".
  EXPECT_EQ(file.Seek(1, FILE_SEEK_BEGIN), 1);
  EXPECT_TRUE(file.Set_End_Of_File());
  file.Close();
  EXPECT_EQ(Read_File_Bytes("out.txt"), archive_test::Text_Bytes("a"));

  ASSERT_TRUE(file.Open(FileClass::MODE_READ_EXCLUSIVE, false));
  EXPECT_EQ(file.Read(&c, 1), -1);  // only mode 0 reads
  EXPECT_EQ(file.Write("x", 1), -1);
  EXPECT_FALSE(file.Set_End_Of_File());
  file.Close();
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE_EXCLUSIVE));
  EXPECT_EQ(file.Write("x", 1), -1);  // only modes 1 and 2 write
  file.Close();
}

TEST_F(FileClassTest, OpenRefusals) {
  Write_File_Text("a.txt", "a");
  Register_Loose_File("a.txt");
  FileClass file;
  EXPECT_FALSE(file.Open(FileClass::MODE_READ));  // no name
  EXPECT_FALSE(file.Open("", FileClass::MODE_READ));
  EXPECT_FALSE(file.Open(static_cast<const char*>(nullptr), FileClass::MODE_READ));
  EXPECT_FALSE(file.Open("a.txt", 5));
  EXPECT_FALSE(file.Open("a.txt", -1));
  // 300 characters exceed the limit of 259, and the refusal comes before the disk is touched, even
  // in a mode that creates files.
  EXPECT_FALSE(file.Open(std::string(300, 'a'), FileClass::MODE_WRITE));
  ASSERT_TRUE(file.Open("a.txt", FileClass::MODE_READ));
  EXPECT_FALSE(file.Open("a.txt", FileClass::MODE_READ));  // already open
  // True here also shows that the refused second open left the first one intact.
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(file.Size(), -1);
  EXPECT_EQ(file.Seek(0, FILE_SEEK_BEGIN), -1);
}

TEST_F(FileClassTest, SeekSizeAndTimesOfADiskFile) {
  Write_File_Text("s.bin", "0123456789");
  Register_Loose_File("s.bin");
  FileClass file("s.bin");
  ASSERT_TRUE(file.Open(FileClass::MODE_READ));
  EXPECT_EQ(file.Size(), 10);
  // 3 bytes before the end of 10 is position 7, which leaves "789" for the read of 4 below.
  EXPECT_EQ(file.Seek(-3, FILE_SEEK_END), 7);
  EXPECT_EQ(file.Tell(), 7);
  EXPECT_EQ(file.Seek(1, 3), -1);  // unknown origin
  char buffer[4] = {};
  EXPECT_EQ(file.Read(buffer, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "789");
  // At the end of the file the result is 0; -1 is kept for refused or failed reads.
  EXPECT_EQ(file.Read(buffer, 4), 0);
  EXPECT_NE(file.Get_Last_Write_Time(), 0u);
  EXPECT_GE(file.Get_Age_Seconds(), 0);
  EXPECT_NE(file.Get_Handle(), INVALID_FILE_HANDLE);
  file.Close();
  EXPECT_EQ(file.Get_Last_Write_Time(), 0u);
  EXPECT_EQ(file.Get_Handle(), INVALID_FILE_HANDLE);
  // Close keeps the name so that the object can be reopened; only Reset empties it.
  EXPECT_STREQ(file.Get_Filename(), "s.bin");
  file.Reset();
  EXPECT_STREQ(file.Get_Filename(), "");
}

TEST_F(FileClassTest, ReadLineKeepsTheLineFeedAndDropsCarriageReturns) {
  Write_File_Bytes("lines.txt", {'a', 'b', '\r', '\n', 'c', 'd'});
  Register_Loose_File("lines.txt");
  FileClass file("lines.txt");
  ASSERT_TRUE(file.Open(FileClass::MODE_READ));
  KW_string line;
  EXPECT_TRUE(file.Read_Line(line));
  EXPECT_EQ(line, "ab\n");
  // The second line ends with the file instead of an LF and still counts as a line; the third call
  // finds nothing and empties the string.
  EXPECT_TRUE(file.Read_Line(line));
  EXPECT_EQ(line, "cd");
  EXPECT_FALSE(file.Read_Line(line));
  EXPECT_EQ(line, "");
  KW_wstring wide;
  EXPECT_FALSE(file.Read_Line(wide));  // a narrow file
  file.Set_Wide_Text(true);            // too late: reading has begun
  EXPECT_FALSE(file.Is_Wide_Text());
}

TEST_F(FileClassTest, WideReadLineDropsTheFirstTwoBytesUntested) {
  // No byte-order mark: "XY" is lost all the same. Units: 'h', 0, CR, LF, 'i'.
  Write_File_Bytes("wide.txt", {'X', 'Y', 'h', 0, 0, 0, '\r', 0, '\n', 0, 'i', 0x01});
  Register_Loose_File("wide.txt");
  FileClass file("wide.txt");
  ASSERT_TRUE(file.Open(FileClass::MODE_READ));
  file.Set_Wide_Text(true);
  KW_string narrow;
  // The refused call reads nothing, so the two leading bytes are still there for the wide call to
  // skip.
  EXPECT_FALSE(file.Read_Line(narrow));
  KW_wstring line;
  EXPECT_TRUE(file.Read_Line(line));
  EXPECT_EQ(line, KW_wstring(u"h\n"));
  EXPECT_TRUE(file.Read_Line(line));
  // 'i' is 0x69 and the byte after it 0x01, so the unit is 0x0169: both bytes count, low one
  // first.
  EXPECT_EQ(line, KW_wstring(1, char16_t(0x0169)));
  EXPECT_FALSE(file.Read_Line(line));
  file.Close();
  EXPECT_FALSE(file.Is_Wide_Text());  // Close clears it
}

TEST_F(FileClassTest, CachedImageBecomesARedirect) {
  const Bytes image = archive_test::Pattern_Bytes(1000, 5);
  ASSERT_TRUE(Get_File_Image_Cache().Add_Buffer("DATA\\IMAGE.BIN", image.data(), uint32_t(image.size()), 9));
  FileClass file;
  EXPECT_FALSE(file.Open(".\\Data/image.bin", FileClass::MODE_READ));  // cache off: nowhere

  Set_File_Image_Cache_Enabled(true);
  ASSERT_TRUE(file.Open(".\\Data/image.bin", FileClass::MODE_READ));
  EXPECT_STREQ(file.Get_Filename(), "Data\\image.bin");
  EXPECT_EQ(file.Size(), 1000);
  // The open redirect holds one use of the image, which is why Remove is refused until Close gives
  // it back.
  EXPECT_EQ(Get_File_Image_Cache().Get_Use_Count("DATA\\IMAGE.BIN"), 1);
  EXPECT_FALSE(Get_File_Image_Cache().Remove("Data\\Image.bin"));  // still presented
  // 10 bytes before the end of 1000 is position 990, so the next read returns exactly the tail.
  EXPECT_EQ(file.Seek(-10, FILE_SEEK_END), 990);
  uint8_t tail[10];
  EXPECT_EQ(file.Read(tail, 10), 10);
  EXPECT_TRUE(std::equal(tail, tail + 10, image.end() - 10));
  EXPECT_EQ(file.Write("x", 1), -1);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(Get_File_Image_Cache().Get_Use_Count("DATA\\IMAGE.BIN"), 0);
  EXPECT_TRUE(Get_File_Image_Cache().Remove("Data\\Image.bin"));

  // Writing never goes to the cache.
  FileClass writer;
  // The cache is still switched on here, but only mode 0 asks it.
  ASSERT_TRUE(writer.Open("image.out", FileClass::MODE_WRITE));
  writer.Close();
}

TEST_F(FileClassTest, DeleteRefusesAnOpenFile) {
  Write_File_Text("victim.txt", "keep");
  Register_Loose_File("victim.txt");
  FileClass file("victim.txt");
  ASSERT_TRUE(file.Open(FileClass::MODE_READ));
  EXPECT_FALSE(file.Delete());
  EXPECT_EQ(Read_File_Bytes("victim.txt"), archive_test::Text_Bytes("keep"));
  file.Close();
  // The name outlives Close, so the same object can delete the file it had open.
  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(Path_Exists("victim.txt"));
  FileClass unnamed;
  EXPECT_FALSE(unnamed.Delete());
}

TEST_F(FileClassTest, RegisteredDataFileOpensUnderData) {
  Write_File_Text("Data/settings.ini", "x=1");
  // Registered by its bare name, which also matches the longer paths opened below.
  Register_Loose_File("settings.ini");
  FileClass file;
  // Registered, but without data paths the name is taken as written.
  EXPECT_TRUE(file.Open(".\\Data\\settings.ini", FileClass::MODE_READ));
  EXPECT_STREQ(file.Get_Filename(), ".\\Data\\settings.ini");
  file.Close();

  Add_Data_Path("Data");
  // With a data path added, the leading ".\" is dropped and "data\" passes the prefix test in
  // lower case; the shortened form becomes the object's name.
  ASSERT_TRUE(file.Open(".\\data\\settings.ini", FileClass::MODE_READ));
  EXPECT_STREQ(file.Get_Filename(), "data\\settings.ini");
  EXPECT_EQ(Read_All(file), "x=1");
  file.Close();
}

TEST_F(FileClassTest, ExistenceAndCRCHelpers) {
  const Bytes contents = archive_test::Pattern_Bytes(5000, 1);
  Write_File_Bytes("crc.bin", contents);
  Write_File_Text("dir/inner.txt", "x");
  EXPECT_FALSE(Does_File_Exist("crc.bin"));  // not registered
  Register_Loose_File("crc.bin");
  EXPECT_TRUE(Does_File_Exist("crc.bin"));
  EXPECT_TRUE(Does_File_Exist(KW_string("crc.bin")));
  EXPECT_FALSE(Does_File_Exist("missing.bin"));

  // zlib computes the expected value from the same start, 7. The 5000 bytes fit in one block, so
  // the CRC loop runs once.
  const uint32_t expected = uint32_t(crc32(7, contents.data(), uInt(contents.size())));
  EXPECT_EQ(Calculate_File_CRC("crc.bin", 7), expected);
  EXPECT_EQ(Calculate_File_CRC("missing.bin", 7), 7u);

  // "dir" was not registered: a folder on disk is found without the loose-file rule. "ARCHIVED"
  // exists only as a path inside the archive, so it appears with the mount.
  EXPECT_TRUE(Does_Directory_Exist("dir"));
  EXPECT_FALSE(Does_Directory_Exist("ARCHIVED"));
  Mount_Archive({"ARCHIVED\\A.TXT"});
  EXPECT_TRUE(Does_Directory_Exist("ARCHIVED"));
}

TEST_F(FileClassTest, FileIOLockNests) {
  EXPECT_EQ(Get_File_IO_Lock_Count(), 0);
  {
    FileIOLockClass outer;
    // The same thread enters twice, which would block forever if the lock were not recursive.
    FileIOLockClass inner;
    EXPECT_EQ(Get_File_IO_Lock_Count(), 2);
  }
  EXPECT_EQ(Get_File_IO_Lock_Count(), 0);
}

}  // namespace
