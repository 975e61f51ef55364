/*
 * Checks the in-memory file through its public calls: buffer growth, seek clamping, open modes,
 * attached and copied buffers, and loading from or saving to another object. Each test builds its
 * own objects. The steps inside a test depend on each other, since position, length and capacity
 * carry over from one call to the next.
 */
#include "KWFile/MemoryFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

// The second write needs 300001 bytes, or 303104 after rounding, so 1.5 times 262144 = 393216
// wins. The third needs 1300001, more than 1.5 times 393216 = 589824, so the need decides and
// rounds up to 1302528.
TEST(MemoryFileTest, FirstWriteAllocatesOneBlockAndGrowthFollowsTheRule) {
  MemoryFileClass file;
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  const uint8_t one = 7;
  EXPECT_EQ(file.Write(&one, 1), 1);
  EXPECT_EQ(file.Get_Capacity(), 262144u);

  std::vector<uint8_t> big(300000, 0x5A);
  EXPECT_EQ(file.Write(big.data(), int32_t(big.size())), 300000);
  EXPECT_EQ(file.Get_Capacity(), 393216u);  // 1.5 x, rounded down to 4 KB
  EXPECT_EQ(file.Size(), 300001);
  EXPECT_EQ(file.Tell(), 300001);

  // A need beyond 1.5 x: capacity + need rounded up to 4 KB.
  std::vector<uint8_t> huge(1000000, 1);
  EXPECT_EQ(file.Write(huge.data(), int32_t(huge.size())), 1000000);
  EXPECT_EQ(file.Get_Capacity(), (393216u + (300001u + 1000000u - 393216u) + 4095u) / 4096u * 4096u);
}

TEST(MemoryFileTest, SeekRulesClampToTheContents) {
  MemoryFileClass file;
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(file.Write(data.data(), 100), 100);

  struct Case {
    int32_t start;
    int64_t offset;
    int32_t origin;
    int32_t expected;
  } cases[] = {
      {50, 10, FILE_SEEK_END, 50},       // positive from the end: stays
      {50, 500, FILE_SEEK_BEGIN, 100},   // past the length: the length
      {50, -5, FILE_SEEK_BEGIN, 50},     // negative from the beginning: stays
      {50, -80, FILE_SEEK_CURRENT, 0},   // back by at most the position
      {50, 80, FILE_SEEK_CURRENT, 100},  // forward by at most what remains
      {50, -30, FILE_SEEK_END, 70},
      {50, -300, FILE_SEEK_END, 0},
      {50, 0, 7, 50},  // unknown origin
      // Only the low 32 bits count; the sign comes from the high word.
      {50, (int64_t(1) << 32) + 20, FILE_SEEK_BEGIN, 20},
  };
  for (const Case& c : cases) {
    // Puts every case back at its start position, so no case depends on the result of the one
    // before.
    file.Seek(c.start, FILE_SEEK_BEGIN);
    EXPECT_EQ(file.Seek(c.offset, c.origin), c.expected)
        << "offset " << c.offset << " origin " << c.origin;
    EXPECT_EQ(file.Tell(), c.expected);
  }
}

TEST(MemoryFileTest, WriteNeedsModeOneAndReopenReadsFromTheStart) {
  MemoryFileClass file;
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  ASSERT_EQ(file.Write("hello", 5), 5);
  ASSERT_TRUE(file.Close());
  EXPECT_FALSE(file.Is_Open());

  // Both modes refuse the write and leave the five bytes alone; the reopen alone brings the
  // position back to 0, which lets the second pass read the same text again.
  for (int32_t mode : {FileClass::MODE_READ, FileClass::MODE_APPEND}) {
    ASSERT_TRUE(file.Open(mode));
    EXPECT_EQ(file.Write("xyz", 3), 0);
    EXPECT_EQ(file.Size(), 5);
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, 8), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(file.Read(buffer, 8), 0);
    file.Close();
  }
  EXPECT_EQ(file.Read(nullptr, 0), 0);
  char c;
  EXPECT_EQ(file.Read(&c, 1), 0);  // closed
  EXPECT_FALSE(file.Open(5));
  EXPECT_FALSE(file.Open("name", FileClass::MODE_READ));
  EXPECT_FALSE(file.Open(KW_string("name"), FileClass::MODE_READ));
}

TEST(MemoryFileTest, AttachedBufferIsNeverWrittenOrFreed) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> original = bytes;
  {
    // The object is destroyed before the bytes are compared at the end, so the check also covers
    // what the destructor does to attached memory.
    MemoryFileClass file;
    file.Attach_Buffer(bytes.data(), uint32_t(bytes.size()));
    EXPECT_TRUE(file.Is_Open());
    EXPECT_FALSE(file.Is_Buffer_Owned());
    EXPECT_EQ(file.Get_Mode(), FileClass::MODE_READ);
    uint8_t out[6];
    EXPECT_EQ(file.Read(out, 6), 6);
    EXPECT_EQ(std::memcmp(out, original.data(), 6), 0);

    // Reopened for writing, the object works on a copy of its own.
    ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
    // Ten bytes do not fit the attached six, so this takes the growing path, where the private
    // buffer becomes 262144 bytes.
    EXPECT_EQ(file.Write("abcdefghij", 10), 10);
    EXPECT_TRUE(file.Is_Buffer_Owned());
    // Setting the length of an open object never lets reads pass the buffer.
    file.Attach_Buffer(bytes.data(), 1u << 30);
    EXPECT_EQ(uint32_t(file.Size()), file.Get_Capacity());
  }
  EXPECT_EQ(bytes, original);
}

TEST(MemoryFileTest, CopyFromBufferAndLoadSave) {
  file_test::Reset_File_State();
  // The sizeof counts the terminating zero, so 16 bytes are copied and compared.
  const char text[] = "copied contents";
  MemoryFileClass source;
  source.Copy_From_Buffer(text, sizeof text);
  EXPECT_TRUE(source.Is_Buffer_Owned());
  EXPECT_EQ(source.Size(), int32_t(sizeof text));
  EXPECT_EQ(source.Get_Capacity(), sizeof text);

  MemoryFileClass target;
  EXPECT_EQ(target.Load_From_File(source), int32_t(sizeof text));
  EXPECT_TRUE(target.Is_Open());
  // The 16 bytes fit the single block that a load allocates on an object without a buffer.
  EXPECT_EQ(target.Get_Capacity(), 262144u);
  EXPECT_EQ(std::memcmp(target.Get_Buffer(), text, sizeof text), 0);
  EXPECT_EQ(target.Tell(), 0);  // the position does not move

  MemoryFileClass saved;
  ASSERT_TRUE(saved.Open(FileClass::MODE_WRITE));
  EXPECT_TRUE(target.Save_To_File(saved));
  EXPECT_EQ(saved.Size(), int32_t(sizeof text));

  target.Free_Buffer();
  EXPECT_EQ(target.Get_Buffer(), nullptr);
  EXPECT_EQ(target.Get_Capacity(), 0u);
  char c;
  // The object is still open here; the read gives 0 because the buffer is gone.
  EXPECT_EQ(target.Read(&c, 1), 0);
}

TEST(MemoryFileTest, BaseOperationsWithoutADiskHandle) {
  // The name given to the constructor is only kept as a label; opening by mode needs no file of
  // that name.
  MemoryFileClass file("label");
  ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
  EXPECT_STREQ(file.Get_Filename(), "label");
  EXPECT_FALSE(file.Set_End_Of_File());
  EXPECT_EQ(file.Get_Age_Seconds(), 0);
  EXPECT_EQ(file.Get_Handle(), INVALID_FILE_HANDLE);
}

}  // namespace
