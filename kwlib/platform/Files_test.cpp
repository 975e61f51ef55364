/*
 * Checks the handle-based file layer against a real file system, with the standard library and
 * plain POSIX calls as the outside witness. A test builds its files under a fresh temporary
 * folder, calls the layer mostly with backslash spellings of those paths, then looks at the disk
 * without the layer to see what really happened. Opened handles sit in a scope guard, and since
 * sharing rests on locks tied to open descriptors, the inner braces in the tests decide which
 * opens overlap. The last test also changes TMPDIR, which the whole process shares, and puts it
 * back for the tests that may run after it.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "testing/BoundedCall.h"
#include "testing/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest constructs a new fixture object for each test, so Root is never carried over from one
// test to the next and tests may run in any order or alone.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place and creates the folder, so it needs the
  // string's writable buffer, and the finished name is read back from that same string. If it
  // fails, the assertion leaves SetUp with Root still empty and the test body is not run.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kw-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
  }
  // The owner's rights are added to Root itself, not to what lies in it, because the folder must
  // be readable and writable before its entries can be removed. The error_code overloads report
  // through the variable instead of throwing, so a failed clean-up does not turn into a test
  // failure.
  void TearDown() override {
    std::error_code error;
    fs::permissions(Root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(Root, error);
  }
  // The system's own spelling of a path under the test folder.
  std::string Win(const std::string& relative) const {
    // Root's own slashes are turned as well, so the whole path needs converting by the layer: with
    // Root "/tmp/kw-files-a", "x/y.txt" becomes "\tmp\kw-files-a\x\y.txt". A relative part that
    // already holds '\' passes through unchanged.
    std::string text = Root + "/" + relative;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  std::string Os(const std::string& relative) const { return Root + "/" + relative; }
  void Make(const std::string& relative, const std::string& content) const {
    // Only '/' separates folders here, so a '\' in the given name ends up as an ordinary character
    // of the name on disk; later tests rely on that. The stream is a temporary, closed at the end
    // of its statement, so the content can be read by the next line. An existing file is
    // overwritten.
    fs::create_directories(fs::path(Os(relative)).parent_path());
    std::ofstream(Os(relative), std::ios::binary) << content;
  }
  std::string Content(const std::string& relative) const {
    std::ifstream file(Os(relative), std::ios::binary);
    // A missing file gives an empty string just as an empty file does, so an expected "" does not
    // prove that the file exists.
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::string Root;
};

// Closes a handle at scope exit.
struct Handle {
  explicit Handle(FileHandle h) : Value(h) {}
  // Closing the descriptor also releases the lock taken at the open, so the end of the guard's
  // scope is the point where a conflicting open can succeed. A failed open may be wrapped too: the
  // invalid value is skipped.
  ~Handle() {
    if (Value != INVALID_FILE_HANDLE) Close_File(Value);
  }
  FileHandle Value;
};

}  // namespace

// The two refused opens come first, so the existence check after them shows that neither read mode
// created the file on its way to failing. The later handles live in inner blocks and are closed
// before the disk is examined.
TEST_F(FilesTest, OpenModesCreateTruncateAndRequireExistence) {
  EXPECT_EQ(Open_File(Win("missing.txt").c_str(), 0), INVALID_FILE_HANDLE);
  EXPECT_EQ(Open_File(Win("missing.txt").c_str(), 3), INVALID_FILE_HANDLE);
  EXPECT_FALSE(fs::exists(Os("missing.txt")));

  {
    Handle created(Open_File(Win("new.txt").c_str(), 2));
    ASSERT_NE(created.Value, INVALID_FILE_HANDLE);
  }
  EXPECT_TRUE(fs::exists(Os("new.txt")));

  Make("keep.txt", "abcdef");
  {
    Handle kept(Open_File(Win("keep.txt").c_str(), 2));
    ASSERT_NE(kept.Value, INVALID_FILE_HANDLE);
  }
  EXPECT_EQ(Content("keep.txt"), "abcdef");  // mode 2 opens without truncating

  {
    Handle truncated(Open_File(Win("keep.txt").c_str(), 1));
    ASSERT_NE(truncated.Value, INVALID_FILE_HANDLE);
  }
  EXPECT_EQ(Content("keep.txt"), "");

  Make("data.txt", "xyz");
  Handle reader(Open_File(Win("data.txt").c_str(), 0));
  // Zero-filled and longer than the three bytes read, so the text is terminated and can be
  // compared as a string. The refused write before the read must not move the position either, or
  // "xyz" would not come back whole.
  char buffer[8] = {};
  EXPECT_FALSE(Write_File(reader.Value, "q", 1));  // read-only
  EXPECT_TRUE(Read_File(reader.Value, buffer, 3));
  EXPECT_STREQ(buffer, "xyz");

  // Any other mode reads, creating the file when missing.
  {
    // Nine is outside the modes 0 to 4 and so stands for any other value, which must read an
    // existing file or create a missing one.
    Handle other(Open_File(Win("other.txt").c_str(), 9));
    ASSERT_NE(other.Value, INVALID_FILE_HANDLE);
  }
  EXPECT_TRUE(fs::exists(Os("other.txt")));
}

// A flock lock belongs to the open file description and not to the process, so two opens inside
// this one process conflict just as two programs would. That is why no second process is needed
// here.
TEST_F(FilesTest, ExclusiveModesRefuseSharing) {
  Make("shared.txt", "contents");
  {
    Handle exclusive(Open_File(Win("shared.txt").c_str(), 3));
    ASSERT_NE(exclusive.Value, INVALID_FILE_HANDLE);
    // The result is not wrapped in a guard because the expected value is the invalid handle, which
    // leaves nothing to close.
    EXPECT_EQ(Open_File(Win("shared.txt").c_str(), 3), INVALID_FILE_HANDLE);
    EXPECT_EQ(Open_File(Win("shared.txt").c_str(), 0), INVALID_FILE_HANDLE);
    // A refused create-always open must not truncate the held file.
    EXPECT_EQ(Open_File(Win("shared.txt").c_str(), 4), INVALID_FILE_HANDLE);
    EXPECT_EQ(Open_File(Win("shared.txt").c_str(), 1), INVALID_FILE_HANDLE);
    EXPECT_EQ(Content("shared.txt"), "contents");
  }
  {
    Handle reader(Open_File(Win("shared.txt").c_str(), 0));
    ASSERT_NE(reader.Value, INVALID_FILE_HANDLE);
    Handle second_reader(Open_File(Win("shared.txt").c_str(), 0));
    EXPECT_NE(second_reader.Value, INVALID_FILE_HANDLE);
    // Two shared locks live side by side, but mode 4 asks for an exclusive one and fails while a
    // reader remains. The unchanged content shows that truncation has to wait until the lock is
    // won: O_TRUNC in the open call itself would empty the file before the lock could refuse.
    EXPECT_EQ(Open_File(Win("shared.txt").c_str(), 4), INVALID_FILE_HANDLE);
    EXPECT_EQ(Content("shared.txt"), "contents");
  }
  // Both readers were closed at the end of the block above, so the same mode now gets its lock and
  // truncates. The content can be read while the handle is held because the lock is advisory and
  // the stream never asks for it.
  Handle exclusive_writer(Open_File(Win("shared.txt").c_str(), 4));
  EXPECT_NE(exclusive_writer.Value, INVALID_FILE_HANDLE);
  EXPECT_EQ(Content("shared.txt"), "");
}

TEST_F(FilesTest, FoldersAndFifosDoNotOpen) {
  fs::create_directory(Os("folder"));
  EXPECT_EQ(Open_File(Win("folder").c_str(), 0), INVALID_FILE_HANDLE);
  // A blocking open of a FIFO for reading waits for a writer, and one for writing waits for a
  // reader. Nobody holds the other end here, so an open that blocked would stop the whole test
  // run.
  ASSERT_EQ(mkfifo(Os("pipe").c_str(), 0600), 0);
  EXPECT_EQ(Open_File(Win("pipe").c_str(), 0), INVALID_FILE_HANDLE);  // must not hang
  EXPECT_EQ(Open_File(Win("pipe").c_str(), 2), INVALID_FILE_HANDLE);
}

// A name that leads to a character device: reading it would never end, so the read
// modes refuse it; the write modes keep taking it (a log sent to /dev/null).
TEST_F(FilesTest, ReadModesRefuseDevicesWhichWriteModesTake) {
  ASSERT_EQ(symlink("/dev/zero", Os("zero").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", Os("null").c_str()), 0);
  // Mode 5 stands for the read, open or create case. The links themselves are not the reason for
  // the refusal, as the link to a regular file at the end of the test opens; it is the device
  // behind them.
  for (int mode : {0, 3, 5}) {
    SCOPED_TRACE(mode);
    for (const char* name : {"zero", "null"}) {
      Handle refused(Open_File(Win(name).c_str(), mode));
      EXPECT_EQ(refused.Value, INVALID_FILE_HANDLE) << name;
    }
  }
  for (int mode : {1, 2, 4}) {
    SCOPED_TRACE(mode);
    // The device is named directly, since the write modes would refuse the link made above
    // whatever it led to. The guard closes at the end of each turn, so the shared locks of modes 1
    // and 2 are gone before mode 4 asks for an exclusive one.
    Handle file(Open_File("/dev/null", mode));
    ASSERT_NE(file.Value, INVALID_FILE_HANDLE);
    EXPECT_TRUE(Write_File(file.Value, "line\n", 5));
  }
  // A link to a regular file still reads.
  Make("real.txt", "real");
  ASSERT_EQ(symlink(Os("real.txt").c_str(), Os("link").c_str()), 0);
  Handle linked(Open_File(Win("link").c_str(), 0));
  ASSERT_NE(linked.Value, INVALID_FILE_HANDLE);
  char buffer[5] = {};
  EXPECT_TRUE(Read_File(linked.Value, buffer, 4));
  EXPECT_STREQ(buffer, "real");
}

// A name another process can replace: a write mode never goes through a link at the
// last component (its target is any file of the user) nor blocks on a FIFO; both fail
// the open at once and leave what they lead to as it was.
TEST_F(FilesTest, WriteModesRefuseLinksAndFifosAtTheName) {
  // The folder lies beside Root and not in it, so the links really lead out of the test folder.
  // TearDown removes Root alone, hence the local guard below, which also runs when an assertion
  // leaves the test early.
  const fs::path outside = fs::path(Root + "-outside");
  fs::create_directory(outside);
  struct RemoveOutside {
    fs::path Path;
    ~RemoveOutside() {
      std::error_code error;
      fs::remove_all(Path, error);
    }
  } remove_outside{outside};
  ASSERT_EQ(symlink((outside / "users.txt").c_str(), Os("to-file").c_str()), 0);
  ASSERT_EQ(symlink((outside / "absent.txt").c_str(), Os("dangling").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", Os("to-null").c_str()), 0);
  ASSERT_EQ(mkfifo(Os("fifo").c_str(), 0600), 0);

  for (int mode : {1, 2, 4}) {
    for (const char* name : {"to-file", "dangling", "to-null", "fifo"}) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
      // Both targets are reset on every turn, so damage done by one mode and name is reported
      // there and does not spill into the following combinations.
      kw_test::Write_File_Text(outside / "users.txt", "the user's own text");
      fs::remove(outside / "absent.txt");
      // Starts out invalid, so the guard further down has nothing to close if the call never
      // stores a result.
      FileHandle handle = INVALID_FILE_HANDLE;
      const std::string path = Win(name);
      EXPECT_TRUE(kw_test::Returns_Within(
          kw_test::PROMPT_RETURN, [&] { handle = Open_File(path.c_str(), mode); },
          [&] {  // frees an open blocked on the FIFO
            // A non-blocking open for reading succeeds on a FIFO even without a writer, and its
            // arrival lets a writer's blocked open return. The reader can be closed at once, as
            // its only purpose is to end the wait.
            const int reader = open(Os("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader >= 0) close(reader);
          }));
      Handle opened(handle);
      EXPECT_EQ(opened.Value, INVALID_FILE_HANDLE);
      // Mode 2 does not truncate, so an open that wrongly went through the link would leave no
      // trace by itself. Writing through such a handle makes the content check below show where
      // the bytes went.
      if (opened.Value != INVALID_FILE_HANDLE) Write_File(opened.Value, "written", 7);
      EXPECT_EQ(kw_test::Read_File_Text(outside / "users.txt"), "the user's own text");
      EXPECT_FALSE(fs::exists(outside / "absent.txt"));
    }
  }

  // A FIFO with a reader opens at once for writing; it is still refused.
  const int reader = open(Os("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Without a reader, a non-blocking open for writing fails by itself with ENXIO. With one present
  // the open succeeds, so the refusal here must come from looking at the file type of the
  // descriptor.
  for (int mode : {1, 2, 4}) {
    SCOPED_TRACE(mode);
    Handle refused(Open_File(Win("fifo").c_str(), mode));
    EXPECT_EQ(refused.Value, INVALID_FILE_HANDLE);
  }
  close(reader);

  // The names themselves are still links and a FIFO; reading through a link still works.
  EXPECT_TRUE(fs::is_symlink(Os("to-file")));
  EXPECT_TRUE(fs::is_fifo(Os("fifo")));
  Handle linked(Open_File(Win("to-file").c_str(), 0));
  EXPECT_NE(linked.Value, INVALID_FILE_HANDLE);
}

TEST_F(FilesTest, BackslashAndCaseInsensitivePathsResolve) {
  Make("Data/Maps/Level1.DAT", "level");
  for (const char* spelling :
       {"Data\\Maps\\Level1.DAT", "DATA\\maps\\level1.dat", "data/MAPS\\LEVEL1.dat"}) {
    SCOPED_TRACE(spelling);
    // Root keeps its '/' separators while the tail brings '\', so both kinds meet in one path. The
    // spellings differ from the disk in the folder names as well as in the file name.
    Handle file(Open_File((Root + "/" + spelling).c_str(), 0));
    ASSERT_NE(file.Value, INVALID_FILE_HANDLE);
    char buffer[6] = {};
    EXPECT_TRUE(Read_File(file.Value, buffer, 5));
    EXPECT_STREQ(buffer, "level");
  }
  // A new file goes into the existing folder, spelled as its name was given.
  {
    Handle created(Open_File(Win("DATA\\MAPS\\New.txt").c_str(), 1));
    ASSERT_NE(created.Value, INVALID_FILE_HANDLE);
  }
  EXPECT_TRUE(fs::exists(Os("Data/Maps/New.txt")));
  // A new folder spelled DATA beside Data would mean that the folder components had been created
  // as given instead of being matched without case.
  EXPECT_FALSE(fs::exists(Os("DATA")));
}

TEST_F(FilesTest, OverLongPathIsRefusedNotCut) {
  // A name that, cut to the limit, would name an existing file.
  std::string base = Win("");
  std::string name(MAX_PATH - 1 - base.size(), 'a');
  Make(name, "short");
  // This is the longest length that is accepted. If base took 24 bytes, name would get MAX_PATH -
  // 25 letters and the sum would be MAX_PATH - 1; the added "b" below reaches MAX_PATH, the first
  // length refused.
  ASSERT_EQ((base + name).size(), MAX_PATH - 1);
  Handle fits(Open_File((base + name).c_str(), 0));
  EXPECT_NE(fits.Value, INVALID_FILE_HANDLE);

  std::string too_long = base + name + "b";
  // Modes 2 and 1 would open or truncate the existing file if the path were cut by one byte, so
  // the content check after them tells a refusal from a cut.
  EXPECT_EQ(Open_File(too_long.c_str(), 2), INVALID_FILE_HANDLE);
  EXPECT_EQ(Open_File(too_long.c_str(), 1), INVALID_FILE_HANDLE);
  EXPECT_EQ(Content(name), "short");
  EXPECT_FALSE(Path_Exists(too_long.c_str()));
  EXPECT_FALSE(Delete_File(too_long.c_str()));
  EXPECT_EQ(Open_File(nullptr, 0), INVALID_FILE_HANDLE);
  EXPECT_EQ(Open_File("", 2), INVALID_FILE_HANDLE);
}

TEST_F(FilesTest, ReadWriteFailuresReportZeroCount) {
  char buffer[4];
  // Preset to a value no call here can produce, so a zero afterwards proves that the failing call
  // wrote the count. It is set again before each failure for the same reason.
  uint32_t count = 99;
  EXPECT_FALSE(Read_File(INVALID_FILE_HANDLE, buffer, 4, &count));
  EXPECT_EQ(count, 0u);

  Handle file(Open_File(Win("rw.bin").c_str(), 2));
  ASSERT_NE(file.Value, INVALID_FILE_HANDLE);
  count = 99;
  // The handle is valid and writable, so only the null buffer can make this call fail.
  EXPECT_FALSE(Write_File(file.Value, nullptr, 4, &count));
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_FALSE(Write_File(INVALID_FILE_HANDLE, "abcd", 4, &count));
  EXPECT_EQ(count, 0u);

  EXPECT_TRUE(Write_File(file.Value, "hello", 5, &count));
  EXPECT_EQ(count, 5u);
  EXPECT_FALSE(Close_File(INVALID_FILE_HANDLE));
  EXPECT_FALSE(Set_End_Of_File(INVALID_FILE_HANDLE));
}

TEST_F(FilesTest, ReadStopsAtEndOfFile) {
  Make("short.bin", "abc");
  Handle file(Open_File(Win("short.bin").c_str(), 0));
  char buffer[16] = {};
  uint32_t count = 0;
  EXPECT_TRUE(Read_File(file.Value, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 3u);
  // Reading at the end is a success with a count of 0, while an error returns false with the same
  // count. A caller therefore has to tell the two apart by the return value.
  EXPECT_TRUE(Read_File(file.Value, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(FilesTest, SeekOriginsAndFailures) {
  Make("seek.bin", "0123456789");
  Handle file(Open_File(Win("seek.bin").c_str(), 0));
  ASSERT_NE(file.Value, INVALID_FILE_HANDLE);

  struct Case {
    int64_t offset;
    int origin;
    uint32_t expected;
  };
  const Case cases[] = {
      {4, FILE_SEEK_BEGIN, 4},
      {2, FILE_SEEK_CURRENT, 6},
      {-3, FILE_SEEK_END, 7},
      {0, FILE_SEEK_BEGIN, 0},  // a seek to 0 is told apart from a failure
      {-1, FILE_SEEK_BEGIN, INVALID_SET_FILE_POINTER},
      {5, 3, INVALID_SET_FILE_POINTER},
      {5, -1, INVALID_SET_FILE_POINTER},
  };
  for (const Case& c : cases) {
    // Each row starts from a known position: 0, or 4 for the row that seeks from the current one.
    // So 4 + 2 gives 6, and three back from the end of ten bytes gives 7. An offset of -1 from the
    // beginning would lie before the file and fails.
    Seek_File(file.Value, 0, FILE_SEEK_BEGIN);
    if (c.origin == FILE_SEEK_CURRENT) Seek_File(file.Value, 4, FILE_SEEK_BEGIN);
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    EXPECT_EQ(Seek_File(file.Value, c.offset, c.origin), c.expected);
  }
  // A failed or unknown-origin seek leaves the position where it was.
  Seek_File(file.Value, 8, FILE_SEEK_BEGIN);
  EXPECT_EQ(Seek_File(file.Value, 1, 3), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(Seek_File(file.Value, -100, FILE_SEEK_CURRENT), INVALID_SET_FILE_POINTER);
  // Moving by 0 from the current position is how the position is read. It is still 8 after one
  // seek with an unknown origin and one that would have landed at -92.
  EXPECT_EQ(Seek_File(file.Value, 0, FILE_SEEK_CURRENT), 8u);
  EXPECT_EQ(Seek_File(INVALID_FILE_HANDLE, 0, FILE_SEEK_BEGIN), INVALID_SET_FILE_POINTER);
  // The low 32 bits of a position past 4 GiB.
  EXPECT_EQ(Seek_File(file.Value, (int64_t(1) << 32) + 5, FILE_SEEK_BEGIN), 5u);
}

TEST_F(FilesTest, SizeAndEndOfFile) {
  Handle file(Open_File(Win("size.bin").c_str(), 1));
  ASSERT_TRUE(Write_File(file.Value, "0123456789", 10));
  EXPECT_EQ(Get_File_Size(file.Value), 10u);
  Seek_File(file.Value, 4, FILE_SEEK_BEGIN);
  // The cut is made at the handle's position and not at a size passed in, so the seek before it is
  // what turns ten bytes into four.
  EXPECT_TRUE(Set_End_Of_File(file.Value));
  EXPECT_EQ(Get_File_Size(file.Value), 4u);
  EXPECT_EQ(Get_File_Size(INVALID_FILE_HANDLE), INVALID_FILE_SIZE);
}

TEST_F(FilesTest, FileTimesAreFileTimeValues) {
  Make("times.txt", "t");
  const int64_t unix_write_time = 1400000000;  // 2014-05-13
  // The first entry is the access time and the second the write time. Only the write time gets the
  // half second, so mixing up the two would show in the comparison below.
  timespec times[2] = {{unix_write_time, 0}, {unix_write_time, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, Os("times.txt").c_str(), times, 0), 0);

  uint64_t write_time = Get_File_Write_Time_By_Name(Win("times.txt").c_str());
  // FILETIME counts steps of 100 nanoseconds, so the extra 500,000,000 ns are 5,000,000 units.
  // Going back to whole seconds drops them and gives the starting value again.
  EXPECT_EQ(write_time, Unix_Seconds_To_FileTime(unix_write_time) + 5000000);
  EXPECT_EQ(FileTime_To_Unix_Seconds(write_time), unix_write_time);

  Handle file(Open_File(Win("times.txt").c_str(), 0));
  EXPECT_EQ(Get_File_Write_Time(file.Value), write_time);
  uint64_t creation = Get_File_Creation_Time(file.Value);
  int64_t now = int64_t(Get_Unix_Time_Seconds());
  // The write time was moved to 2014, but the birth time and the status-change time both stay near
  // the present, so whichever of them the file system offers passes. The minute of tolerance
  // covers a slow run.
  EXPECT_NEAR(double(FileTime_To_Unix_Seconds(creation)), double(now), 60.0);
  EXPECT_EQ(Get_File_Creation_Time_By_Name(Win("times.txt").c_str()), creation);
  int64_t age = Get_File_Age_Seconds(file.Value);
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60);

  EXPECT_EQ(Get_File_Creation_Time(INVALID_FILE_HANDLE), 0u);
  EXPECT_EQ(Get_File_Write_Time(INVALID_FILE_HANDLE), 0u);
  EXPECT_EQ(Get_File_Age_Seconds(INVALID_FILE_HANDLE), -1);
  EXPECT_EQ(Get_File_Write_Time_By_Name(Win("missing").c_str()), 0u);
  EXPECT_EQ(Get_File_Creation_Time_By_Name(Win("missing").c_str()), 0u);
}

TEST_F(FilesTest, CreationTimeCannotBeSetAndSaysSo) {
  Make("created.txt", "c");
  Handle file(Open_File(Win("created.txt").c_str(), 2));
  uint64_t creation = Get_File_Creation_Time(file.Value);
  // One billion seconds after 1970 falls in 2001, which a file made a moment ago cannot have as
  // its creation time, so the request has to be refused.
  EXPECT_FALSE(Set_File_Creation_Time(file.Value, Unix_Seconds_To_FileTime(1000000000)));
  EXPECT_EQ(Get_File_Creation_Time(file.Value), creation);
  EXPECT_TRUE(Set_File_Creation_Time(file.Value, creation));  // already so
  EXPECT_FALSE(Set_File_Creation_Time(INVALID_FILE_HANDLE, creation));

  // The call reports failure yet leaves a new file behind: the open in mode 2 creates it before
  // the time is compared, and a FILETIME of 1, just after the start of 1601, never matches.
  EXPECT_FALSE(Set_File_Creation_Time_By_Name(Win("made.txt").c_str(), 1));
  EXPECT_TRUE(fs::exists(Os("made.txt")));  // opened for writing, created
}

TEST_F(FilesTest, SameFileByLinkAndByCase) {
  Make("one.txt", "1");
  // Holds the same content as one.txt, so the answer false for this pair shows that identity is
  // decided by device and inode and not by comparing bytes.
  Make("two.txt", "1");
  ASSERT_EQ(link(Os("one.txt").c_str(), Os("hard.txt").c_str()), 0);
  EXPECT_TRUE(Is_Same_File(Win("one.txt").c_str(), Win("hard.txt").c_str()));
  EXPECT_TRUE(Is_Same_File(Win("one.txt").c_str(), Win("ONE.TXT").c_str()));
  EXPECT_FALSE(Is_Same_File(Win("one.txt").c_str(), Win("two.txt").c_str()));
  EXPECT_FALSE(Is_Same_File(Win("one.txt").c_str(), Win("missing.txt").c_str()));
}

TEST_F(FilesTest, ReplaceFileMovesSourceOntoTarget) {
  Make("target.txt", "old");
  Make("source.txt", "new");
  // The owner's write bit is set for the move and taken away afterwards. The exact comparison with
  // 0444 below would therefore also catch a bit that was left set on the target.
  ASSERT_EQ(chmod(Os("source.txt").c_str(), 0444), 0);
  EXPECT_TRUE(Replace_File(Win("target.txt").c_str(), Win("source.txt").c_str()));
  EXPECT_EQ(Content("target.txt"), "new");
  EXPECT_FALSE(fs::exists(Os("source.txt")));
  // The target takes the source's read-only state.
  EXPECT_EQ(fs::status(Os("target.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // Onto a missing target; and the same file named twice succeeds untouched.
  Make("lone.txt", "lone");
  EXPECT_TRUE(Replace_File(Win("fresh.txt").c_str(), Win("lone.txt").c_str()));
  EXPECT_EQ(Content("fresh.txt"), "lone");
  // The upper-case spelling resolves to the existing fresh.txt, so source and target are one file
  // and the call succeeds without a move.
  EXPECT_TRUE(Replace_File(Win("fresh.txt").c_str(), Win("FRESH.txt").c_str()));
  EXPECT_EQ(Content("fresh.txt"), "lone");
}

TEST_F(FilesTest, FailedReplaceKeepsTargetAndSourceAttributes) {
  Make("keep/target.txt", "target");
  Make("source.txt", "source");
  ASSERT_EQ(chmod(Os("source.txt").c_str(), 0444), 0);
  // A folder cannot be replaced by a file: the move fails.
  EXPECT_FALSE(Replace_File(Win("keep").c_str(), Win("source.txt").c_str()));
  EXPECT_EQ(Content("keep/target.txt"), "target");
  EXPECT_EQ(Content("source.txt"), "source");
  // The source was made writable before the attempt, so this holds only if the failure path
  // restores the read-only state before returning.
  EXPECT_EQ(fs::status(Os("source.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_FALSE(Replace_File(Win("x.txt").c_str(), Win("missing.txt").c_str()));
}

TEST_F(FilesTest, DeleteFileClearsReadOnly) {
  Make("ro.txt", "r");
  ASSERT_EQ(chmod(Os("ro.txt").c_str(), 0444), 0);
  EXPECT_TRUE(Delete_File(Win("RO.TXT").c_str()));
  EXPECT_FALSE(fs::exists(Os("ro.txt")));
  EXPECT_FALSE(Delete_File(Win("ro.txt").c_str()));
  fs::create_directory(Os("dir"));
  // Even an empty folder is refused, so removing folders stays with Delete_Folder.
  EXPECT_FALSE(Delete_File(Win("dir").c_str()));
  EXPECT_TRUE(fs::exists(Os("dir")));
}

TEST_F(FilesTest, ExistenceAndDirectoryTree) {
  EXPECT_TRUE(Create_Directory_Tree(Win("a\\b\\c").c_str()));
  EXPECT_TRUE(fs::is_directory(Os("a/b/c")));
  // The first three components match the existing a/b/c without case and only "d" is new. The
  // trailing separator adds no empty component.
  EXPECT_TRUE(Create_Directory_Tree(Win("A\\B\\c\\d\\").c_str()));
  EXPECT_TRUE(fs::is_directory(Os("a/b/c/d")));
  EXPECT_TRUE(Is_Directory(Win("A\\b").c_str()));
  EXPECT_TRUE(Path_Exists(Win("a\\B\\C").c_str()));
  Make("a/file.txt", "f");
  EXPECT_TRUE(Path_Exists(Win("a\\FILE.txt").c_str()));
  EXPECT_FALSE(Is_Directory(Win("a\\file.txt").c_str()));
  // A regular file stands where a folder is needed, so nothing can be created below it and the
  // call has to report that.
  EXPECT_FALSE(Create_Directory_Tree(Win("a\\file.txt\\sub").c_str()));
  EXPECT_FALSE(Path_Exists(Win("nothing").c_str()));
  EXPECT_FALSE(Create_Directory_Tree(""));
}

TEST_F(FilesTest, DeleteFolderRecursiveWithoutFollowingLinks) {
  Make("outside/precious.txt", "p");
  Make("tree/a/b/deep.txt", "d");
  Make("tree/top.txt", "t");
  // The link sits inside the tree being deleted and leads to a folder outside it. Descending
  // through it would delete precious.txt; unlinking it removes only the entry.
  ASSERT_EQ(symlink(Os("outside").c_str(), Os("tree/a/link").c_str()), 0);
  ASSERT_EQ(chmod(Os("tree/top.txt").c_str(), 0444), 0);
  EXPECT_TRUE(Delete_Folder(Win("TREE").c_str(), false));
  EXPECT_FALSE(fs::exists(Os("tree")));
  EXPECT_EQ(Content("outside/precious.txt"), "p");

  Make("second/file.txt", "f");
  EXPECT_TRUE(Delete_Folder(Win("second\\").c_str(), true));  // files-only without a wildcard
  EXPECT_FALSE(fs::exists(Os("second")));
}

TEST_F(FilesTest, DeleteFolderFilesOnlyWildcard) {
  Make("w/a.txt", "a");
  Make("w/B.TXT", "b");
  Make("w/c.log", "c");
  // A folder whose own name matches "*.txt", so that the files-only rule is tested on a real match
  // and not on a name the pattern skips.
  Make("w/sub.txt/inner.txt", "i");
  Make("w/sub/x.txt", "x");
  EXPECT_TRUE(Delete_Folder(Win("w\\*.txt").c_str(), true));
  EXPECT_FALSE(fs::exists(Os("w/a.txt")));
  EXPECT_FALSE(fs::exists(Os("w/B.TXT")));
  EXPECT_TRUE(fs::exists(Os("w/c.log")));
  EXPECT_TRUE(fs::exists(Os("w/sub.txt/inner.txt")));  // a folder: kept
  EXPECT_TRUE(fs::exists(Os("w/sub/x.txt")));          // not in that folder

  EXPECT_TRUE(Delete_Folder(Win("w\\*.*").c_str(), true));
  EXPECT_FALSE(fs::exists(Os("w/c.log")));
  EXPECT_TRUE(fs::exists(Os("w/sub.txt/inner.txt")));
  EXPECT_TRUE(fs::exists(Os("w")));

  // Without files-only the matching folders go too, never "." or "..".
  EXPECT_TRUE(Delete_Folder(Win("w\\*").c_str(), false));
  EXPECT_TRUE(fs::exists(Os("w")));
  EXPECT_TRUE(fs::is_empty(Os("w")));
  // Seen from "w", the entry ".." is Root, so a wildcard that matched it would have taken the
  // whole test folder away.
  EXPECT_TRUE(fs::exists(Root));
}

TEST_F(FilesTest, DeleteFolderRefusals) {
  Make("stay/file.txt", "s");
  EXPECT_FALSE(Delete_Folder("", false));
  EXPECT_FALSE(Delete_Folder(nullptr, false));
  // The next four paths mean the root of the machine running the tests, so the refusal must come
  // before anything is deleted. "\" turns into "/", "/." ends in a dot component, and "\*.*" is a
  // wildcard whose folder is the root.
  EXPECT_FALSE(Delete_Folder("/", false));
  EXPECT_FALSE(Delete_Folder("\\", true));
  EXPECT_FALSE(Delete_Folder("/.", false));
  EXPECT_FALSE(Delete_Folder("\\*.*", true));
  EXPECT_FALSE(Delete_Folder(Win("missing").c_str(), false));
  EXPECT_FALSE(Delete_Folder(Win("missing\\*.*").c_str(), true));
  EXPECT_FALSE(Delete_Folder(Win("stay\\.").c_str(), false));
  EXPECT_FALSE(Delete_Folder(Win("stay\\..").c_str(), false));
  EXPECT_TRUE(fs::exists(Os("stay/file.txt")));
}

TEST_F(FilesTest, FindFirstNextWithWildcards) {
  Make("find/b.txt", "bb");
  Make("find/A.TXT", "a");
  Make("find/c.log", "ccc");
  Make("find/sub/x.txt", "x");
  Make("find/noext", "n");

  // Collects the matches in the order they are handed out, without sorting, so the expected lists
  // below also check that order. The name is copied into a string because the next step overwrites
  // the record, and the close runs even when the start failed.
  auto names = [&](const std::string& pattern) {
    std::vector<std::string> found;
    FindFileDataStruct search;
    for (bool ok = Find_First_File(Win(pattern).c_str(), search); ok; ok = Find_Next_File(search))
      found.push_back(search.FileName);
    Find_Close(search);
    return found;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("find\\*.txt"), (Names{"A.TXT", "b.txt"}));
  // Each '?' stands for one character here, which leaves out "noext" and "sub". The next two
  // patterns give equal lists because "*.*" also takes names without a dot, and "noext.*" likewise
  // matches "noext".
  EXPECT_EQ(names("FIND\\?.???"), (Names{"A.TXT", "b.txt", "c.log"}));
  EXPECT_EQ(names("find\\*"), (Names{".", "..", "A.TXT", "b.txt", "c.log", "noext", "sub"}));
  EXPECT_EQ(names("find\\*.*"), (Names{".", "..", "A.TXT", "b.txt", "c.log", "noext", "sub"}));
  EXPECT_EQ(names("find\\noext.*"), (Names{"noext"}));
  EXPECT_EQ(names("find\\C.LOG"), (Names{"c.log"}));
  EXPECT_EQ(names("find\\*.none"), Names{});
  EXPECT_EQ(names("nowhere\\*"), Names{});
}

TEST_F(FilesTest, FindRecordAndClose) {
  Make("rec/file.bin", "12345");
  fs::create_directory(Os("rec/dir"));
  FindFileDataStruct search;
  EXPECT_EQ(search.SearchHandle, -1);
  EXPECT_EQ(search.NameCapacity, 256u);
  EXPECT_FALSE(Is_Find_Open(search));

  ASSERT_TRUE(Find_First_File(Win("rec\\d*").c_str(), search));
  EXPECT_TRUE(Is_Find_Open(search));
  EXPECT_STREQ(search.FileName, "dir");
  EXPECT_TRUE(search.IsDirectory);
  EXPECT_FALSE(Find_Next_File(search));

  // Started again without a Find_Close in between, as starting a search closes one that is still
  // open in the record.
  ASSERT_TRUE(Find_First_File(Win("rec\\f*").c_str(), search));  // reuses the record
  EXPECT_STREQ(search.FileName, "file.bin");
  EXPECT_FALSE(search.IsDirectory);
  EXPECT_EQ(search.Size, 5u);
  EXPECT_EQ(search.WriteTime, Get_File_Write_Time_By_Name(Win("rec\\file.bin").c_str()));

  Find_Close(search);
  EXPECT_FALSE(Is_Find_Open(search));
  EXPECT_TRUE(search.Finished);
  EXPECT_EQ(search.Size, 0u);
  EXPECT_EQ(search.WriteTime, 0u);
  EXPECT_FALSE(Find_Next_File(search));

  EXPECT_FALSE(Find_First_File(Win("rec\\zzz*").c_str(), search));
  EXPECT_FALSE(Is_Find_Open(search));
  // The pattern ends in a separator, so its last component is empty and can match nothing. The
  // line after it gives a pattern of MAX_PATH bytes, which is refused as too long.
  EXPECT_FALSE(Find_First_File(Win("rec\\").c_str(), search));
  EXPECT_FALSE(Find_First_File(std::string(MAX_PATH, 'a').c_str(), search));
}

TEST_F(FilesTest, FindFilesRecursive) {
  Make("r/a.txt", "");
  Make("r/b.log", "");
  Make("r/s1/c.txt", "");
  Make("r/s1/s2/d.txt", "");
  Make("r/dir.txt/e.txt", "");
  // The link leads back to the start folder, so a search that did not remember visited folders
  // would list the same files again under r\s1\loop.
  ASSERT_EQ(symlink(Os("r").c_str(), Os("r/s1/loop").c_str()), 0);

  std::vector<KW_string> flat;
  Find_Files_Recursive(Win("r").c_str(), "*.txt", flat, false);
  EXPECT_EQ(flat, (std::vector<KW_string>{Win("r\\a.txt")}));

  std::vector<KW_string> all;
  Find_Files_Recursive(Win("r").c_str(), "*.txt", all, true);
  // Sorted so that the comparison does not depend on the order in which subfolders are visited.
  // The folder dir.txt matches the pattern but is not listed itself, while e.txt inside it is.
  std::sort(all.begin(), all.end());
  std::vector<KW_string> expected = {Win("r\\a.txt"), Win("r\\dir.txt\\e.txt"), Win("r\\s1\\c.txt"),
                                     Win("r\\s1\\s2\\d.txt")};
  EXPECT_EQ(all, expected);
}

// Names on disk that hold '\', which the layer reads as a separator: a recursive search
// lists only what lies in and below its start folder, and keeps finding every ordinary
// name ("..x", "x..txt") there.
TEST_F(FilesTest, FindFilesRecursiveStaysInsideItsFolder) {
  struct Case {
    const char* Label;
    const char* Name;  // made in the start folder
    bool Folder;       // a folder holding "x.txt", else a file
  };
  const Case cases[] = {
      {"folder two levels up", "..\\..", true},
      {"folder beside the start", "..\\side", true},
      {"folder that climbs after a real name", "sub\\..\\..\\..", true},
      {"folder named by a lone separator", "\\", true},
      {"file two levels up", "..\\..\\outside.txt", false},
      {"file beside the start", "..\\side\\secret.txt", false},
      {"file in a real subfolder's spelling", "sub\\deep.txt", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Label);
    std::error_code ignored;
    fs::remove_all(Os("S"), ignored);
    // Files matching the pattern are laid out at the places a climbing name would reach. From
    // S/tree/start, "..\.." leads to S with outside.txt and "..\side" to S/tree/side with
    // secret.txt; "sub\..\..\.." goes into sub, back to start, then up to tree and S.
    Make("S/outside.txt", "o");
    Make("S/side/secret.txt", "s");
    Make("S/tree/side/secret.txt", "s");
    Make("S/tree/start/top.txt", "t");
    Make("S/tree/start/sub/deep.txt", "d");
    Make("S/tree/start/..x/in.txt", "i");
    Make("S/tree/start/x..txt", "x");
    if (row.Folder) {
      // To Linux '\' is an ordinary character, so this makes one folder with the whole text as its
      // name, and no climbing happens on disk. The x.txt put into it would show up in the result
      // if the folder were entered.
      ASSERT_EQ(mkdir(Os(std::string("S/tree/start/") + row.Name).c_str(), 0700), 0);
      Make(std::string("S/tree/start/") + row.Name + "/x.txt", "h");
    } else {
      Make(std::string("S/tree/start/") + row.Name, "h");
    }
    std::vector<KW_string> found;
    Find_Files_Recursive(Win("S/tree/start").c_str(), "*.txt", found, true);
    std::sort(found.begin(), found.end());
    // The odd entry is missing from the list in all the rows. For the file named "sub\deep.txt"
    // this means that the real sub/deep.txt appears once and not twice under the same spelling.
    std::vector<KW_string> expected = {Win("S/tree/start/..x/in.txt"), Win("S/tree/start/sub/deep.txt"),
                                       Win("S/tree/start/top.txt"), Win("S/tree/start/x..txt")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // Whatever is listed resolves to a file in the start folder or below it.
    const std::string start = fs::weakly_canonical(Os("S/tree/start")).string() + "/";
    for (const KW_string& path : found) {
      // The listed path is resolved as the layer would do it when opening the file, then freed of
      // ".." and links. The prefix ends in '/', so a neighbour whose name merely begins with
      // "start" would not pass.
      const std::string resolved = fs::weakly_canonical(Resolve_Path(path.c_str())).string();
      EXPECT_EQ(resolved.compare(0, start.size(), start), 0) << path << " is " << resolved;
    }
  }
}

// A symbolic link named with trailing separators, in either spelling, is the link: it is
// removed, what it leads to stays whole, and the answer says it was removed.
TEST_F(FilesTest, DeleteFolderWithTrailingSeparatorsRemovesTheLinkNotItsTarget) {
  struct Case {
    const char* Label;
    std::string Path;
    bool Link_To_File;
  };
  const Case cases[] = {
      {"no separator", Win("work/cache"), false},
      {"trailing '\\'", Win("work/cache") + "\\", false},
      {"trailing '/'", Os("work/cache") + "/", false},
      {"two trailing '\\'", Win("work/cache") + "\\\\", false},
      {"trailing '/' and '\\'", Os("work/cache") + "/\\", false},
      {"link to a file, trailing '\\'", Win("work/cache") + "\\", true},
      {"link to a file, trailing '/'", Os("work/cache") + "/", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Label);
    std::error_code ignored;
    fs::remove_all(Os("work"), ignored);
    fs::remove_all(Os("elsewhere"), ignored);
    Make("elsewhere/keep.txt", "k");
    Make("elsewhere/sub/deep.txt", "d");
    Make("work/other.txt", "w");
    // With a slash after it, a link to a folder is followed by the system, and a link to a file
    // fails as not being a folder. The separators must therefore be dropped before the entry is
    // examined, and the rows cover both kinds of target.
    const std::string target = row.Link_To_File ? Os("elsewhere/keep.txt") : Os("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), Os("work/cache").c_str()), 0);
    EXPECT_TRUE(Delete_Folder(row.Path.c_str(), false));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(Os("work/cache"))));
    EXPECT_EQ(Content("elsewhere/keep.txt"), "k");
    EXPECT_EQ(Content("elsewhere/sub/deep.txt"), "d");
    EXPECT_EQ(Content("work/other.txt"), "w");
  }
  // A real folder named with trailing separators goes, with what it holds.
  for (const std::string& path : {Win("gone") + "\\", Os("gone") + "//"}) {
    SCOPED_TRACE(path);
    Make("gone/a/b.txt", "b");
    EXPECT_TRUE(Delete_Folder(path.c_str(), false));
    EXPECT_FALSE(fs::exists(Os("gone")));
  }
  // ".." and "." stay refused behind trailing separators.
  Make("stay/inner/file.txt", "s");
  // Dropping the separators must happen before the check for dot components, or "..\" would slip
  // past it. Here "stay/inner/.." is the folder stay itself, so a deletion would take file.txt
  // with it.
  for (const std::string& path : {Win("stay/inner/..") + "\\", Os("stay/inner/..") + "/", Win("stay/.") + "\\"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Delete_Folder(path.c_str(), false));
    EXPECT_EQ(Content("stay/inner/file.txt"), "s");
  }
}

// The read, open or create mode: an existing file opens through a link, as in the read
// modes; a dangling link at the name is refused, as in the write modes, and nothing is
// created where it points.
TEST_F(FilesTest, ReadOpenOrCreateRefusesADanglingLinkAtTheName) {
  const int READ_OPEN_OR_CREATE = 5;
  Make("existing.txt", "e");
  ASSERT_EQ(symlink(Os("existing.txt").c_str(), Os("to-existing").c_str()), 0);
  // O_CREAT without O_EXCL follows a dangling link and creates its target, so this case would make
  // made-elsewhere.txt if the mode relied on a plain creating open.
  ASSERT_EQ(symlink(Os("made-elsewhere.txt").c_str(), Os("dangling").c_str()), 0);
  // A relative target is resolved from the folder of the link, so a file created through it would
  // be Root/relative-made.txt, the name checked at the end.
  ASSERT_EQ(symlink("relative-made.txt", Os("dangling-relative").c_str()), 0);
  ASSERT_EQ(mkdir(Os("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Os("real").c_str(), Os("folder-link").c_str()), 0);
  struct Case {
    const char* Name;
    bool Opens;
    const char* Created;  // the file that exists afterwards, when one is made
  };
  const Case cases[] = {
      {"existing.txt", true, nullptr},
      {"to-existing", true, nullptr},
      {"missing.txt", true, "missing.txt"},
      {"folder-link/inside.txt", true, "real/inside.txt"},  // a link in a folder component
      {"dangling", false, nullptr},
      {"dangling-relative", false, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.Name);
    Handle opened(Open_File(Win(row.Name).c_str(), READ_OPEN_OR_CREATE));
    EXPECT_EQ(opened.Value != INVALID_FILE_HANDLE, row.Opens);
    // The status is taken without following links, so only a real regular file at the expected
    // place counts. For folder-link/inside.txt that place is the folder behind the link.
    if (row.Created != nullptr) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Os(row.Created))));
  }
  EXPECT_EQ(Content("existing.txt"), "e");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Os("made-elsewhere.txt"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Os("relative-made.txt"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Os("dangling"))));
  // The same dangling link stays refused by the write modes.
  for (int mode : {1, 2, 4}) {
    Handle refused(Open_File(Win("dangling").c_str(), mode));
    EXPECT_EQ(refused.Value, INVALID_FILE_HANDLE) << mode;
  }
}

TEST_F(FilesTest, TempPathAndNames) {
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because a later setenv may invalidate the pointer from getenv. After that
  // the pointer serves only to tell a variable that was unset from one that was empty.
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", Root.c_str(), 1);

  char path[MAX_PATH];
  ASSERT_TRUE(Get_Temp_Path(sizeof path, path));
  EXPECT_EQ(std::string(path), Root + "/");
  EXPECT_FALSE(Get_Temp_Path(uint32_t(Root.size() + 1), path));  // no room for '/' + NUL
  EXPECT_TRUE(Get_Temp_Path(uint32_t(Root.size() + 2), path));

  char name[MAX_PATH];
  EXPECT_FALSE(Get_Temp_File_Name(259, name, "kwt", 0));
  // The prefix is cut to its first three characters, "kwt", and 0x12AB is written as the hex
  // digits 12AB.
  ASSERT_TRUE(Get_Temp_File_Name(260, name, "kwtemp", 0x12AB));
  EXPECT_EQ(std::string(name), Root + "/kwt12AB.tmp");
  // A given number only forms the name; 0x30000 is taken as 16 bits, 0, and makes a file.
  EXPECT_FALSE(fs::exists(name));
  ASSERT_TRUE(Get_Temp_File_Name(260, name, "kwt", 0x30000));
  EXPECT_TRUE(fs::exists(name));
  char second[MAX_PATH];
  // The file made by the call before still exists, so its number is taken and another one must be
  // found.
  ASSERT_TRUE(Get_Temp_File_Name(260, second, "kwt", 0));
  EXPECT_STRNE(name, second);
  EXPECT_TRUE(fs::exists(second));

  // A temporary path (with its '/') of 247 characters is refused, 246 is accepted.
  std::string long_dir = Root + "/" + std::string(245 - Root.size(), 'd');
  ASSERT_EQ(long_dir.size() + 1, 247u);
  fs::create_directory(long_dir);
  setenv("TMPDIR", long_dir.c_str(), 1);
  EXPECT_FALSE(Get_Temp_File_Name(400, name, "kwt", 0));
  // One letter less gives a different folder of 245 characters, 246 with its separator. The
  // longest name built on it has 246 + 3 + 4 + 4 = 257 characters, which with the terminator stays
  // within the 260 bytes the call demands.
  long_dir.pop_back();
  fs::create_directory(long_dir);
  setenv("TMPDIR", long_dir.c_str(), 1);
  EXPECT_TRUE(Get_Temp_File_Name(400, name, "kwt", 0));

  // The fixture's SetUp finds the temporary folder through TMPDIR, so a value left pointing below
  // this test's Root would send later tests to a folder that TearDown has removed.
  if (saved)
    setenv("TMPDIR", saved_value.c_str(), 1);
  else
    unsetenv("TMPDIR");
}
