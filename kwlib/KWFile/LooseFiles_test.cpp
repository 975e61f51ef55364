/*
 * Checks the loose-file registry, the path splitter, the file image cache and the directory index
 * against small inputs and files written during the test. The registry and the archive manager
 * pointer are process-wide, while each cache and index here is a local object that starts empty.
 * Order carries the meaning in several tests: a disk file must be registered before the cache can
 * load it, and an index answers from the listing it took at its first lookup.
 */
#include "KWFile/LooseFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

using archive_test::ArchiveBuilder;
using file_test::Write_File_Text;

class LooseFilesTest : public file_test::ScratchFolderTest {};

TEST_F(LooseFilesTest, FileNamesCountInEveryFolderAndCaseMatters) {
  Register_Loose_File("C:\\Logs\\run.log");
  EXPECT_TRUE(Is_Loose_File_Registered("D:\\Other\\run.log"));
  EXPECT_TRUE(Is_Loose_File_Registered("run.log"));
  EXPECT_TRUE(Is_Loose_File_Registered("a/b/run.log"));
  EXPECT_FALSE(Is_Loose_File_Registered("RUN.LOG"));
  EXPECT_FALSE(Is_Loose_File_Registered("run.log2"));
  // Only the file-name part is kept, so a path with another drive removes the entry made from
  // "C:\Logs\run.log".
  Unregister_Loose_File("X:\\run.log");
  EXPECT_FALSE(Is_Loose_File_Registered("run.log"));

  Register_Loose_File(nullptr);
  Register_Loose_File("folder\\");  // no name: nothing
  EXPECT_FALSE(Is_Loose_File_Registered("folder\\"));
  // 256 letters are one more than the 255 a name may have, so the path does not split and nothing
  // is stored.
  Register_Loose_File((std::string(256, 'n') + ".txt").c_str());  // does not split
  EXPECT_FALSE(Is_Loose_File_Registered(std::string(256, 'n') + ".txt"));
}

TEST_F(LooseFilesTest, FoldersCountForPathsOfTheSameCanonicalForm) {
  Register_Loose_Directory("Data\\Logs");
  EXPECT_TRUE(Is_Loose_File_Registered("Data\\Logs\\any.txt"));
  // "Data\Logs\..\Logs\" reduces to "Data\Logs\", the registered text. The test is for equality,
  // not for a prefix, which is why the Sub folder below does not count.
  EXPECT_TRUE(Is_Loose_File_Registered("Data\\Logs\\..\\Logs\\other.bin"));
  EXPECT_FALSE(Is_Loose_File_Registered("Data\\Logs\\Sub\\any.txt"));
  EXPECT_FALSE(Is_Loose_File_Registered("Data/Logs/any.txt"));  // another canonical form
  EXPECT_FALSE(Is_Loose_File_Registered("any.txt"));
  Unregister_Loose_Directory("Data\\Logs\\");
  EXPECT_FALSE(Is_Loose_File_Registered("Data\\Logs\\any.txt"));
}

TEST_F(LooseFilesTest, RegistrationObjectLeavesOtherRegistrationsAlone) {
  Register_Loose_File("kept.txt");
  {
    // The inner block ends both objects' lifetimes: again found the name present and leaves it,
    // while fresh made its own entry and takes it away.
    LooseFileRegistrationClass again("folder\\kept.txt");
    EXPECT_FALSE(again.Is_Registered_Here());
    LooseFileRegistrationClass fresh(std::string("new.txt"));
    EXPECT_TRUE(fresh.Is_Registered_Here());
    EXPECT_TRUE(Is_Loose_File_Registered("new.txt"));
  }
  EXPECT_TRUE(Is_Loose_File_Registered("kept.txt"));
  EXPECT_FALSE(Is_Loose_File_Registered("new.txt"));
}

TEST_F(LooseFilesTest, SplitPathAsTheSystemSplitterDoes) {
  SplitPathStruct parts;
  ASSERT_TRUE(Split_Path("C:\\Game\\Data/file.tar.gz", parts));
  EXPECT_EQ(parts.Drive, "C:");
  // Either separator ends the folder, here the "/", and only the last dot starts the extension, so
  // "file.tar.gz" gives "file.tar" and ".gz".
  EXPECT_EQ(parts.Folder, "\\Game\\Data/");
  EXPECT_EQ(parts.Name, "file.tar");
  EXPECT_EQ(parts.Extension, ".gz");
  ASSERT_TRUE(Split_Path("noext", parts));
  EXPECT_EQ(parts.Name, "noext");
  EXPECT_EQ(parts.Extension, "");
  EXPECT_FALSE(Split_Path((std::string(300, 'd') + "\\x").c_str(), parts));
  EXPECT_EQ(parts.Folder, "");
}

TEST_F(LooseFilesTest, CacheKeysAndUseCounts) {
  FileImageCacheClass cache;
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_TRUE(cache.Add_Buffer("Data\\A.bin", bytes, 3, 42));
  EXPECT_FALSE(cache.Add_Buffer("DATA\\a.BIN", bytes, 3, 0));  // same key
  EXPECT_TRUE(cache.Contains("data\\a.bin"));
  // Attaching raises the use count from 0 to 1, which blocks both Remove and Free_Unused until a
  // Release.
  std::unique_ptr<MemoryFileClass> view = cache.Find_And_Attach("data\\a.bin");
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view->Get_Filename(), "DATA\\A.BIN");
  EXPECT_EQ(view->Size(), 3);
  EXPECT_FALSE(view->Is_Buffer_Owned());
  EXPECT_EQ(cache.Find_And_Attach("other"), nullptr);

  EXPECT_FALSE(cache.Remove("Data\\A.bin"));  // in use
  cache.Free_Unused();
  EXPECT_EQ(cache.Get_Entry_Count(), 1u);
  uint8_t out[3];
  EXPECT_EQ(view->Read(out, 3), 3);  // the bytes are still there
  EXPECT_EQ(out[2], 3);
  // Release keys the text as given, so the name must already be upper case. The first call takes
  // the count from 1 to 0.
  cache.Release("DATA\\A.BIN");
  cache.Release("DATA\\A.BIN");  // never below 0
  EXPECT_EQ(cache.Get_Use_Count("Data\\A.bin"), 0);
  // This frees the bytes that view points at without owning them, so view must not be read from
  // here on.
  cache.Free_Unused();
  EXPECT_EQ(cache.Get_Entry_Count(), 0u);

  // Null bytes with length 0 make a real entry: attaching gives an open file of size 0, not the
  // null of an absent name.
  EXPECT_TRUE(cache.Add_Buffer("empty", nullptr, 0, 0));
  std::unique_ptr<MemoryFileClass> empty = cache.Find_And_Attach("EMPTY");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->Is_Open());
  EXPECT_EQ(empty->Size(), 0);
}

TEST_F(LooseFilesTest, CacheLoadsAFileAsFileClassReadsIt) {
  FileImageCacheClass cache;
  Write_File_Text("loaded.txt", "contents");
  EXPECT_FALSE(cache.Load_File("loaded.txt"));  // not a registered loose file
  Register_Loose_File("loaded.txt");
  EXPECT_TRUE(cache.Load_File("loaded.txt"));
  // The key comes from the upper-cased name, so this is the entry loaded above and is refused.
  EXPECT_FALSE(cache.Load_File("LOADED.TXT"));
  std::unique_ptr<MemoryFileClass> view = cache.Find_And_Attach("loaded.txt");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Size(), 8);
}

TEST_F(LooseFilesTest, DirectoryIndexListsEachPatternOnce) {
  Write_File_Text("Data/Xml/one.xml", "1");
  DirectoryIndexClass index;
  EXPECT_TRUE(index.Contains_File("Data/Xml/", "ONE", "xml"));
  EXPECT_TRUE(index.Contains_Path("data\\xml\\One.Xml"));
  EXPECT_FALSE(index.Contains_File("Data/Xml/", "one", ""));
  // Case and slash direction do not make a new pattern, and the empty extension was answered
  // without a listing, so three lookups leave one pattern.
  EXPECT_EQ(index.Get_Pattern_Count(), 1u);

  // Added after the first listing: invisible without an archive.
  Write_File_Text("Data/Xml/two.xml", "2");
  EXPECT_FALSE(index.Contains_File("Data\\Xml\\", "two", "xml"));

  // The archive fall-back finds a later name.
  ArchiveBuilder builder;
  builder.Add("DATA\\XML\\THREE.XML", archive_test::Text_Bytes("3"));
  file_test::Write_File_Bytes("late.trv", builder.Build());
  TrovefileManagerClass manager;
  TheTrovefileManager = &manager;
  ASSERT_NE(manager.Add_Trovefile("late.trv", 0, 0, 0), -1);
  EXPECT_TRUE(index.Contains_File("Data\\Xml\\", "three", "xml"));
  // Looking a name up in the archive must leave no subfile open.
  EXPECT_EQ(manager.Get_Open_Subfile_Count(), 0u);

  // A fresh index lists through the manager: disk and archive together.
  DirectoryIndexClass merged;
  // This first lookup takes its listing now, so it sees two.xml, which the older index missed.
  EXPECT_TRUE(merged.Contains_File("DATA\\XML\\", "two", "xml"));
  EXPECT_TRUE(merged.Contains_File("DATA\\XML\\", "three", "xml"));
  manager.Remove_All_Trovefiles();
  // manager is local to this test, so the global pointer must not outlive it.
  TheTrovefileManager = nullptr;
}

TEST_F(LooseFilesTest, UpperCaseOnlyBelowTheLimit) {
  KW_string short_text = "abc\\x";
  Make_Upper_Case(short_text);
  EXPECT_EQ(short_text, "ABC\\X");
  // 1024 is the first length not below the limit; the text stays whole and unchanged, not partly
  // converted.
  KW_string long_text(1024, 'a');
  Make_Upper_Case(long_text);
  EXPECT_EQ(long_text, KW_string(1024, 'a'));
}

}  // namespace
