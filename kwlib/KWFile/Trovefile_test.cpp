#include "KWFile/Trovefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "testing/AssertRecorder.h"
#include "testing/PeakMemory.h"

namespace {

using archive_test::ArchiveBuilder;
using archive_test::Bytes;
using archive_test::New_Factory;
using archive_test::Pattern_Bytes;

// Sizes around the cipher block and the alignment, an empty one included.
ArchiveBuilder Standard_Builder() {
  ArchiveBuilder builder;
  const size_t sizes[] = {100, 0, 1, 15, 16, 17, 5000, 63};
  for (size_t i = 0; i < std::size(sizes); ++i)
    builder.Add("DATA\\FILE" + std::to_string(i) + ".BIN", Pattern_Bytes(sizes[i], uint32_t(i + 1)));
  builder.Add("ROOT.TXT", archive_test::Text_Bytes("at the root"));
  return builder;
}

class TrovefileTest : public file_test::ScratchFolderTest {
 protected:
  void Write_Archive(const Bytes& bytes, const std::string& name = "a.trv") {
    file_test::Write_File_Bytes(name, bytes);
    Register_Loose_File(name.c_str());
  }

  // Reads a sub-file whole, in pieces, the way the manager does in each mode.
  static Bytes Read_Whole(TrovefileClass& archive, int32_t index, int32_t piece) {
    const int32_t handle = archive.Open_Subfile_File(index);
    EXPECT_NE(handle, -1);
    std::unique_ptr<FileClass> object = Take_Subfile_Object(handle);
    Bytes out;
    Bytes buffer(static_cast<size_t>(piece));
    for (int guard = 0; guard < 100000; ++guard) {
      const int32_t n = archive.Read_Subfile(index, object.get(), buffer.data(), piece);
      if (n <= 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
  }

  static void Expect_Contents(TrovefileClass& archive, const ArchiveBuilder& builder) {
    ASSERT_EQ(archive.Get_File_Count(), builder.Entries.size());
    for (size_t i = 0; i < builder.Entries.size(); ++i) {
      const int32_t index = archive.Find_Subfile_Index(builder.Entries[i].Name);
      ASSERT_EQ(index, int32_t(i)) << builder.Entries[i].Name;
      KW_string name;
      archive.Get_Subfile_Name(index, name);
      EXPECT_EQ(name, builder.Entries[i].Name);
      EXPECT_EQ(archive.Is_Subfile_Encrypted(index), builder.Is_Entry_Encrypted(i));
      for (int32_t piece : {7, 4096})
        EXPECT_EQ(Read_Whole(archive, index, piece), builder.Entries[i].Data)
            << builder.Entries[i].Name << " piece " << piece;
    }
  }
};

struct LayoutCase {
  const char* Label;
  bool Preamble;
  bool Encrypted;
  uint32_t Alignment;
  int HeaderFile;  // 0 none, 1 without padding, 2 with padding
};

TEST_F(TrovefileTest, EveryLayoutReadsBackInModesZeroAndOne) {
  const LayoutCase cases[] = {
      {"current plain", true, false, 1, 0},
      {"current plain aligned", true, false, 64, 0},
      {"current encrypted", true, true, 1, 0},
      {"current encrypted aligned", true, true, 512, 0},
      {"old plain", false, false, 1, 0},
      {"old plain aligned", false, false, 32, 0},
      {"current plain, header file", true, false, 64, 1},
      {"current plain, padded header file", true, false, 64, 2},
      {"current encrypted, header file", true, true, 512, 1},
      {"current encrypted, padded header file", true, true, 512, 2},
      {"old plain, header file", false, false, 1, 1},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.Label);
    ArchiveBuilder builder = Standard_Builder();
    builder.Preamble = c.Preamble;
    builder.Encrypted = c.Encrypted;
    builder.Alignment = c.Alignment;
    Bytes archive = builder.Build();
    if (c.HeaderFile != 0) {
      file_test::Write_File_Bytes("a.trvh", builder.Build_Header(c.HeaderFile == 2));
      Register_Loose_File("a.trvh");
      // Spoil the archive's own counts: only the header file can make it open.
      archive_test::Set_UInt32(archive, builder.Counts_Offset(), 0);
    } else {
      Unregister_Loose_File("a.trvh");
    }
    Write_Archive(archive);
    for (int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE}) {
      TrovefileClass reader(New_Factory());
      ASSERT_TRUE(reader.Open("a.trv", mode)) << "mode " << mode;
      EXPECT_EQ(uint32_t(reader.Get_Data_Base()), c.Preamble ? builder.Header_Size()
                                                             : builder.Unpadded_Header_Size());
      Expect_Contents(reader, builder);
      EXPECT_EQ(reader.Is_Open(), mode == TROVEFILE_LOAD_STREAM);  // mode 1 keeps no file
      EXPECT_TRUE(reader.Close());
    }
  }
}

TEST_F(TrovefileTest, HeaderOnlyModeReadsNothing) {
  ArchiveBuilder builder = Standard_Builder();
  Write_Archive(builder.Build());
  TrovefileClass reader(New_Factory());
  ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_HEADER_ONLY));
  EXPECT_EQ(reader.Find_Subfile_Index("data\\file0.bin"), 0);
  uint8_t buffer[16];
  EXPECT_EQ(reader.Read_Subfile(0, nullptr, buffer, 16), 0);
  EXPECT_EQ(reader.Get_Data_Image(0), nullptr);
  EXPECT_EQ(reader.Load_Data_Image(0), nullptr);
  EXPECT_TRUE(reader.Is_Open());
}

TEST_F(TrovefileTest, SeeksAndReadsAtSubfileEdges) {
  ArchiveBuilder builder;
  builder.Add("A.BIN", Pattern_Bytes(10, 1)).Add("B.BIN", Pattern_Bytes(40, 2)).Add("C.BIN", Pattern_Bytes(3, 3));
  builder.Alignment = 16;
  Write_Archive(builder.Build());
  // Mode 0 with the sub-file's object; mode 1 with and without it.
  for (const auto& [mode, with_object] : {std::pair{TROVEFILE_LOAD_STREAM, true},
                                          std::pair{TROVEFILE_LOAD_IMAGE, true},
                                          std::pair{TROVEFILE_LOAD_IMAGE, false}}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode << " object " << with_object);
    TrovefileClass reader(New_Factory());
    ASSERT_TRUE(reader.Open("a.trv", mode));
    std::unique_ptr<FileClass> object;
    if (with_object) object = Take_Subfile_Object(reader.Open_Subfile_File(1));
    const Bytes& b = builder.Entries[1].Data;
    uint8_t buffer[64];

    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 0, FILE_SEEK_END), 40);
    EXPECT_EQ(reader.Read_Subfile(1, object.get(), buffer, 8), 0);  // at the end
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 5, FILE_SEEK_END), 40);  // positive: stays
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), -4, FILE_SEEK_END), 36);
    EXPECT_EQ(reader.Read_Subfile(1, object.get(), buffer, 64), 4);  // clipped to Size
    EXPECT_TRUE(std::equal(buffer, buffer + 4, b.end() - 4));
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 1000, FILE_SEEK_BEGIN), 40);
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), -1, FILE_SEEK_BEGIN), 40);  // negative: stays
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 2, FILE_SEEK_BEGIN), 2);
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 3, FILE_SEEK_CURRENT), 5);
    EXPECT_EQ(reader.Tell_Subfile(1, object.get()), 5);
    EXPECT_EQ(reader.Read_Subfile(1, object.get(), buffer, 6), 6);
    EXPECT_TRUE(std::equal(buffer, buffer + 6, b.begin() + 5));
    // Back past the start wraps as an unsigned value and clamps to Size.
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), -20, FILE_SEEK_CURRENT), 40);
    EXPECT_EQ(reader.Seek_Subfile(1, object.get(), 0, 9), 40);  // unknown origin: stays
    EXPECT_EQ(reader.Seek_Subfile(9, object.get(), 0, FILE_SEEK_BEGIN), -1);
    EXPECT_EQ(reader.Read_Subfile(-1, object.get(), buffer, 1), -1);
  }
}

TEST_F(TrovefileTest, NameLookupNormalisesTheRequestedName) {
  ArchiveBuilder builder;
  builder.Add("DATA\\XML\\FILE.XML", archive_test::Text_Bytes("x")).Add("TOP.TXT", archive_test::Text_Bytes("t"));
  Write_Archive(builder.Build());
  TrovefileClass reader(New_Factory());
  ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_HEADER_ONLY));
  for (const char* name : {"DATA\\XML\\FILE.XML", "data/xml/file.xml", "  Data\\Xml\\File.xml\r\n",
                           "DATA\\\\XML\\\\\\FILE.XML", ".\\DATA\\XML\\FILE.XML", "\\DATA\\XML\\FILE.XML",
                           "./data//xml/file.xml"})
    EXPECT_EQ(reader.Find_Subfile_Index(name), 0) << name;
  for (const char* name : {"C:\\DATA\\XML\\FILE.XML", "DATA\\FILE.XML", "", "XML\\FILE.XML"})
    EXPECT_EQ(reader.Find_Subfile_Index(name), -1) << name;
  EXPECT_EQ(reader.Find_Subfile_Index("top.txt"), 1);
  EXPECT_EQ(reader.Find_Subfile_Index(".\\top.txt"), 1);
}

TEST_F(TrovefileTest, SplitSubfilePathCases) {
  const struct {
    const char* path;
    const char* directory;
    const char* file;
  } cases[] = {
      {"a/b/c.txt", "A\\B", "C.TXT"},   {" .\\x\\y ", "X", "Y"},   {"\\\\x\\y", "X", "Y"},
      {"c:\\x\\y", ":\\X", "Y"},        {".\\y", "", "Y"},         {"..\\x\\y", ".\\X", "Y"},
      {"plain", "(unchanged)", "PLAIN"},
  };
  for (const auto& c : cases) {
    KW_string directory = "(unchanged)";
    KW_string file;
    Split_Subfile_Path(c.path, directory, file);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
  EXPECT_EQ(Normalize_Subfile_Name("x/y.z"), "X\\Y.Z");
}

TEST_F(TrovefileTest, EveryOpenOfASubfileReadsFromItsStart) {
  ArchiveBuilder builder;
  builder.Add("ONE.BIN", Pattern_Bytes(50, 1));
  Write_Archive(builder.Build());
  for (int32_t mode : {TROVEFILE_LOAD_STREAM, TROVEFILE_LOAD_IMAGE}) {
    TrovefileClass reader(New_Factory());
    ASSERT_TRUE(reader.Open("a.trv", mode));
    std::unique_ptr<FileClass> first = Take_Subfile_Object(reader.Open_Subfile_File(0));
    std::unique_ptr<FileClass> second = Take_Subfile_Object(reader.Open_Subfile_File(0));
    uint8_t buffer[64];
    EXPECT_EQ(reader.Read_Subfile(0, first.get(), buffer, 30), 30);
    EXPECT_EQ(reader.Read_Subfile(0, second.get(), buffer, 64), 50) << mode;
    EXPECT_EQ(reader.Read_Subfile(0, first.get(), buffer, 64), 20) << mode;
  }
}

TEST_F(TrovefileTest, FirstRecordOfACRCWins) {
  ArchiveBuilder builder;
  builder.Add("SAME.TXT", archive_test::Text_Bytes("first")).Add("SAME.TXT", archive_test::Text_Bytes("second"));
  Write_Archive(builder.Build());
  TrovefileClass reader(New_Factory());
  ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_IMAGE));
  const int32_t index = reader.Find_Subfile_Index("same.txt");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Read_Whole(reader, index, 64), archive_test::Text_Bytes("first"));
}

TEST_F(TrovefileTest, NameLengthLimitAndEmptyArchive) {
  ArchiveBuilder longest;
  longest.Add(std::string(260, 'N'), archive_test::Text_Bytes("ok"));
  Write_Archive(longest.Build());
  TrovefileClass reader(New_Factory());
  EXPECT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
  reader.Close();

  ArchiveBuilder too_long;
  too_long.Add(std::string(261, 'N'), archive_test::Text_Bytes("no"));
  Write_Archive(too_long.Build());
  EXPECT_FALSE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));

  ArchiveBuilder empty;  // FileCount 0, otherwise well formed
  Write_Archive(empty.Build());
  EXPECT_FALSE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
  EXPECT_EQ(reader.Get_Load_Mode(), TROVEFILE_NOT_OPEN);
  EXPECT_FALSE(reader.Is_Open());
}

TEST_F(TrovefileTest, OpenCloseAndReopen) {
  ArchiveBuilder builder = Standard_Builder();
  Write_Archive(builder.Build());
  TrovefileClass reader("a.trv", New_Factory());
  EXPECT_FALSE(reader.Open("a.trv", 3));
  EXPECT_FALSE(reader.Open(static_cast<const char*>(nullptr), 0));
  ASSERT_TRUE(reader.Open(TROVEFILE_LOAD_IMAGE));  // the constructor's name
  EXPECT_FALSE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));  // already open
  EXPECT_TRUE(reader.Close());
  EXPECT_TRUE(reader.Close());
  EXPECT_EQ(reader.Find_Subfile_Index("ROOT.TXT"), -1);
  ASSERT_TRUE(reader.Open(TROVEFILE_LOAD_STREAM));
  EXPECT_EQ(reader.Find_Subfile_Index("ROOT.TXT"), int32_t(builder.Entries.size() - 1));

  EXPECT_FALSE(TrovefileClass(New_Factory()).Open("missing.trv", 0));
}

TEST_F(TrovefileTest, DataImagesInBothModes) {
  ArchiveBuilder builder = Standard_Builder();
  builder.Encrypted = true;
  Write_Archive(builder.Build());
  {
    TrovefileClass reader(New_Factory());
    ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
    EXPECT_EQ(reader.Get_Data_Image(0), nullptr);  // mode 1 only
    const uint8_t* image = reader.Load_Data_Image(6);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(std::equal(builder.Entries[6].Data.begin(), builder.Entries[6].Data.end(), image));
    EXPECT_EQ(reader.Load_Data_Image(1), nullptr);  // Size 0
    EXPECT_NE(reader.Load_Data_Image(0), nullptr);
    EXPECT_EQ(reader.Get_Loaded_Image_Count(), 2u);
    EXPECT_TRUE(reader.Free_Data_Image(image));
    EXPECT_EQ(reader.Get_Loaded_Image_Count(), 1u);
    EXPECT_EQ(Get_Subfile_Object_Count(), 0u);
    reader.Close();  // frees the image still out
    EXPECT_EQ(reader.Get_Loaded_Image_Count(), 0u);
  }
  TrovefileClass reader(New_Factory());
  ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_IMAGE));
  EXPECT_EQ(reader.Load_Data_Image(0), nullptr);  // mode 0 only
  const uint8_t* view = reader.Get_Data_Image(6);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(std::equal(builder.Entries[6].Data.begin(), builder.Entries[6].Data.end(), view));
  EXPECT_EQ(reader.Get_Image_View_Count(), 1u);
  EXPECT_TRUE(reader.Free_Data_Image(view));
  EXPECT_EQ(reader.Get_Image_View_Count(), 0u);
}

TEST_F(TrovefileTest, ReadTrovefileNamesOfAPlainArchive) {
  ArchiveBuilder builder = Standard_Builder();
  Write_Archive(builder.Build(), "names.trv");
  Unregister_Loose_File("names.trv");
  std::vector<KW_string> names = {"stale"};
  ASSERT_TRUE(Read_Trovefile_Names("names.trv", names));
  ASSERT_EQ(names.size(), builder.Entries.size());
  EXPECT_EQ(names[0], builder.Entries[0].Name);
  EXPECT_FALSE(Is_Loose_File_Registered("names.trv"));  // only for the read

  builder.Encrypted = true;
  Write_Archive(builder.Build(), "names.trv");
  EXPECT_FALSE(Read_Trovefile_Names("names.trv", names));
  builder.Encrypted = false;
  builder.Preamble = false;
  Write_Archive(builder.Build(), "names.trv");
  EXPECT_FALSE(Read_Trovefile_Names("names.trv", names));
  EXPECT_FALSE(Read_Trovefile_Names("missing.trv", names));
}

TEST_F(TrovefileTest, HandleTableNeverHandsOutMinusOne) {
  std::vector<int32_t> handles;
  for (int i = 0; i < 4; ++i) {
    const int32_t handle = Register_Subfile_Object(std::make_unique<FileClass>());
    EXPECT_NE(handle, -1);
    EXPECT_NE(Get_Subfile_Object(handle), nullptr);
    handles.push_back(handle);
  }
  EXPECT_EQ(Register_Subfile_Object(nullptr), -1);
  EXPECT_EQ(Get_Subfile_Object(-1), nullptr);
  for (int32_t handle : handles) EXPECT_NE(Take_Subfile_Object(handle), nullptr);
  EXPECT_EQ(Take_Subfile_Object(handles[0]), nullptr);
  EXPECT_EQ(Get_Subfile_Object_Count(), 0u);
}

// ------------------------------------------------------------------------------------
// Truncated and hostile archives: Open fails cleanly, asserts are never fatal.

class HostileTrovefileTest : public TrovefileTest {
 protected:
  void TearDown() override {
    for (const RecordedAssert& recorded : Recorder.Asserts()) {
      EXPECT_FALSE(recorded.Fatal) << recorded.Expression;
      EXPECT_EQ(recorded.Mask, FILESYSTEM_FACILITY) << recorded.Expression;
    }
    TrovefileTest::TearDown();
  }

  bool Opens(const Bytes& bytes, int32_t mode, bool with_factory = true) {
    Write_Archive(bytes);
    TrovefileClass reader(with_factory ? New_Factory() : RefCountPtr<TrovefileEncryptorFactoryClass>());
    const bool opened = reader.Open("a.trv", mode);
    if (!opened) {
      EXPECT_EQ(reader.Get_File_Count(), 0u);
      EXPECT_FALSE(reader.Is_Open());
      EXPECT_EQ(reader.Find_Subfile_Index("ROOT.TXT"), -1);
    }
    return opened;
  }

  AssertRecorder Recorder;
};

// Every length inside the header; inside the data, the lengths around each sub-file's
// edges (every byte there would only repeat the same cases at the cost of many reads).
std::vector<size_t> Truncation_Lengths(const ArchiveBuilder& builder, size_t total) {
  std::vector<size_t> lengths;
  const size_t header = builder.Header_Size();
  for (size_t length = 0; length <= header && length < total; ++length) lengths.push_back(length);
  for (size_t i = 0; i < builder.Entries.size(); ++i) {
    const size_t start = builder.Data_Offset(i);
    const size_t end = start + builder.Stored_Size(i);
    for (size_t edge : {start + 1, start + 7, end - 1, end, end + 1})
      if (edge > header && edge < total && edge >= start) lengths.push_back(edge);
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  return lengths;
}

TEST_F(HostileTrovefileTest, EveryTruncationFailsOrReadsWithinBounds) {
  for (bool encrypted : {false, true}) {
    for (bool preamble : {true, false}) {
      if (encrypted && !preamble) continue;
      ArchiveBuilder builder = Standard_Builder();
      builder.Encrypted = encrypted;
      builder.Preamble = preamble;
      builder.Alignment = 16;
      const Bytes full = builder.Build();
      for (size_t length : Truncation_Lengths(builder, full.size())) {
        const Bytes cut(full.begin(), full.begin() + long(length));
        // The header is cut: no mode opens.
        if (length < builder.Unpadded_Header_Size()) {
          EXPECT_FALSE(Opens(cut, TROVEFILE_LOAD_STREAM)) << length;
          continue;
        }
        // The data is cut: mode 1 refuses ranges beyond the image (the padding after
        // the last sub-file is not needed); mode 0 opens and its reads stop at the end
        // of the file.
        if (preamble && length < builder.Header_Size()) {
          EXPECT_FALSE(Opens(cut, TROVEFILE_LOAD_STREAM)) << length;
          continue;
        }
        uint32_t needed = 0;
        for (size_t i = 0; i < builder.Entries.size(); ++i)
          needed = std::max(needed, builder.Data_Offset(i) + builder.Stored_Size(i));
        EXPECT_EQ(Opens(cut, TROVEFILE_LOAD_IMAGE), length >= needed) << length;
        Write_Archive(cut);
        TrovefileClass reader(New_Factory());
        ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM)) << length;
        for (size_t i = 0; i < builder.Entries.size(); ++i) {
          const Bytes got = Read_Whole(reader, int32_t(i), 13);
          const Bytes& want = builder.Entries[i].Data;
          ASSERT_LE(got.size(), want.size());
          EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << length << " entry " << i;
        }
      }
    }
  }
}

TEST_F(HostileTrovefileTest, CountsBeyondTheHeaderFailBeforeAllocating) {
  ArchiveBuilder builder = Standard_Builder();
  const uint32_t counts = builder.Counts_Offset();
  const struct {
    const char* label;
    uint32_t offset;
    uint32_t value;
  } cases[] = {
      {"file count", counts, 0x7FFFFFFFu},
      {"file count just over", counts, uint32_t(builder.Entries.size() + 1)},
      {"name count", counts + 4, 0xFFFFFFFFu},
      {"name table size", counts + 8, 0xFFFFFFF0u},
      {"header size small", 8, 23},
      {"header size beyond the file", 8, 0x7FFFFFFFu},
      {"record name index", builder.Record_Offset(2) + 18, 0xFFFF},
      {"record table index", builder.Record_Offset(2) + 6, 9999},
  };
  for (const auto& c : cases) {
    Bytes bytes = builder.Build();
    if (c.label == std::string("record name index"))
      archive_test::Set_UInt16(bytes, c.offset, uint16_t(c.value));
    else
      archive_test::Set_UInt32(bytes, c.offset, c.value);
    for (int32_t mode : {0, 1, 2}) EXPECT_FALSE(Opens(bytes, mode)) << c.label << " mode " << mode;
  }
}

// A header size above the bound fails the open from the preamble alone, even in an
// archive large enough to hold it: the header is never read into memory. The archive is
// made sparse, so it costs no disk; reading its header would cost 256 MiB.
TEST_F(HostileTrovefileTest, HeaderAboveTheMaximumFailsBeforeItIsRead) {
  ArchiveBuilder builder = Standard_Builder();
  Bytes bytes = builder.Build();
  archive_test::Set_UInt32(bytes, 8, TROVEFILE_MAX_HEADER_SIZE + 1);
  Write_Archive(bytes);
  std::filesystem::resize_file("a.trv", uint64_t(TROVEFILE_MAX_HEADER_SIZE) + 64);
  for (int32_t mode : {0, 1, 2}) {
    TrovefileClass reader(New_Factory());
    EXPECT_FALSE(reader.Open("a.trv", mode)) << "mode " << mode;
    EXPECT_FALSE(reader.Is_Open());
  }
#if !defined(KW_SYSTEM_ALLOCATOR)
  const double growth = peak_memory::Child_Peak_Growth([] {
    TrovefileClass reader(New_Factory());
    if (reader.Open("a.trv", TROVEFILE_LOAD_STREAM)) _exit(2);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 32.0 * 1048576) << growth / 1048576 << " MiB";
#endif
}

TEST_F(HostileTrovefileTest, DataRangesOutsideTheImageFailModeOne) {
  ArchiveBuilder builder = Standard_Builder();
  // Record 6 moved over the header and the first sub-files' data (which no mode
  // opens: two sub-files would share bytes), beyond the file, and past the end of the
  // file from inside the last sub-file's data.
  const struct {
    uint32_t Offset;
    bool StreamOpens;
  } cases[] = {{0u, false}, {0xFFFFFFF0u, true}, {uint32_t(builder.Build().size() - 10), false}};
  for (const auto& c : cases) {
    Bytes bytes = builder.Build();
    archive_test::Set_UInt32(bytes, builder.Record_Offset(6) + 14, c.Offset);
    EXPECT_FALSE(Opens(bytes, TROVEFILE_LOAD_IMAGE)) << c.Offset;
    EXPECT_EQ(Opens(bytes, TROVEFILE_LOAD_STREAM), c.StreamOpens) << c.Offset;
  }
  // A record size beyond the image: the last sub-file's, which overlaps no other.
  const size_t last = builder.Entries.size() - 1;
  Bytes bytes = builder.Build();
  archive_test::Set_UInt32(bytes, builder.Record_Offset(last) + 10, 0xFFFFFFFFu);
  EXPECT_FALSE(Opens(bytes, TROVEFILE_LOAD_IMAGE));
  // Mode 0 opens it, and reading it stops at the end of the file.
  ASSERT_TRUE(Opens(bytes, TROVEFILE_LOAD_STREAM));
  TrovefileClass reader(New_Factory());
  ASSERT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
  EXPECT_EQ(reader.Load_Data_Image(int32_t(last)), nullptr);  // never sized beyond the archive
  EXPECT_LT(Read_Whole(reader, int32_t(last), 4096).size(), bytes.size());
}

// Archive encryptors that count the bytes they decrypt.
class CountingEncryptor : public TrovefileEncryptorClass {
 public:
  explicit CountingEncryptor(uint64_t& count) : Count(count) {}
  uint32_t Decrypt(const void* source, void* destination, uint32_t length, bool final) override {
    Count += length;
    return TrovefileEncryptorClass::Decrypt(source, destination, length, final);
  }

 private:
  uint64_t& Count;
};

class CountingFactory : public TrovefileEncryptorFactoryClass {
 public:
  RefCountPtr<EncryptorClass> Create_Encryptor() override {
    return RefCountPtr<EncryptorClass>(new CountingEncryptor(Decrypted));
  }
  uint64_t Decrypted = 0;
};

// Points record i at another data offset, re-encrypting its body in an encrypted archive.
void Set_Data_Offset(const ArchiveBuilder& builder, Bytes& bytes, size_t i, uint32_t offset) {
  const size_t body_at = builder.Record_Offset(i) + 2;
  if (!builder.Encrypted) {
    archive_test::Set_UInt32(bytes, body_at + 12, offset);
    return;
  }
  Bytes body;
  archive_test::Put_UInt32(body, archive_test::Name_CRC(builder.Entries[i].Name));
  archive_test::Put_UInt32(body, uint32_t(i));
  archive_test::Put_UInt32(body, uint32_t(builder.Entries[i].Data.size()));
  archive_test::Put_UInt32(body, offset);
  archive_test::Put_UInt16(body, uint16_t(i));
  body.resize(32, 0xA5);
  body = archive_test::Encrypt_Stream(body, builder.KeyText, builder.IVText);
  std::copy(body.begin(), body.end(), bytes.begin() + long(body_at));
}

// `count` sub-files of one region's size, every record pointing at the first one's data,
// which is the only data the archive holds.
Bytes Shared_Region_Archive(bool encrypted, size_t count, size_t region) {
  ArchiveBuilder builder;
  builder.Encrypted = encrypted;
  for (size_t i = 0; i < count; ++i)
    builder.Add("SHARED" + std::to_string(i) + ".BIN", Pattern_Bytes(region, 7));
  Bytes bytes = builder.Build();
  bytes.resize(builder.Data_Offset(1));
  for (size_t i = 1; i < count; ++i) Set_Data_Offset(builder, bytes, i, builder.Data_Offset(0));
  return bytes;
}

// Sub-file data laid out by the packer, plus a second record whose data starts on the
// first one's last stored byte.
Bytes Overlapping_By_One_Byte_Archive(bool encrypted) {
  ArchiveBuilder builder;
  builder.Encrypted = encrypted;
  builder.Add("FIRST.BIN", Pattern_Bytes(64, 1)).Add("SECOND.BIN", Pattern_Bytes(64, 2));
  Bytes bytes = builder.Build();
  Set_Data_Offset(builder, bytes, 1, builder.Data_Offset(1) - 1);
  return bytes;
}

// No stored byte may belong to two sub-files: records that name the same bytes fail
// Open in every mode, so decrypting a mode-1 image (or any walk over every sub-file)
// handles each stored byte once. Judged by the bytes decrypted at Open: never more than
// the archive holds. The packer's layout, sub-files touching, opens.
TEST_F(HostileTrovefileTest, RecordsThatShareDataFailOpen) {
  ArchiveBuilder packed = Standard_Builder();
  packed.Encrypted = true;
  const struct {
    const char* Name;
    Bytes Archive;
    bool Opens;
  } cases[] = {
      {"packer layout", packed.Build(), true},
      {"packer layout, plain", Standard_Builder().Build(), true},
      {"shared region", Shared_Region_Archive(true, 200, 16 * 1024), false},
      {"shared region, plain", Shared_Region_Archive(false, 200, 16 * 1024), false},
      {"one byte shared", Overlapping_By_One_Byte_Archive(true), false},
      {"one byte shared, plain", Overlapping_By_One_Byte_Archive(false), false},
  };
  for (const auto& c : cases) {
    Write_Archive(c.Archive);
    for (int32_t mode : {0, 1, 2}) {
      RefCountPtr<CountingFactory> factory(new CountingFactory());
      TrovefileClass reader(factory);
      EXPECT_EQ(reader.Open("a.trv", mode), c.Opens) << c.Name << " mode " << mode;
      EXPECT_LE(factory->Decrypted, c.Archive.size()) << c.Name << " mode " << mode;
    }
  }
}

// A plain archive of the given counts: name_count empty names, the name table padded
// with zeros to name_table_size, file_count empty records (distinct CRCs, names taken
// in turn).
Bytes Table_Heavy_Archive(uint32_t file_count, uint32_t name_count, uint32_t name_table_size) {
  Bytes out;
  const uint32_t header_size = TROVEFILE_FIXED_HEADER_SIZE + name_table_size + file_count * TROVEFILE_RECORD_SIZE;
  archive_test::Put_UInt32(out, TROVEFILE_MAGIC_PLAIN);
  archive_test::Put_UInt32(out, 0);
  archive_test::Put_UInt32(out, header_size);
  archive_test::Put_UInt32(out, file_count);
  archive_test::Put_UInt32(out, name_count);
  archive_test::Put_UInt32(out, name_table_size);
  out.resize(out.size() + name_table_size, 0);
  for (uint32_t i = 0; i < file_count; ++i) {
    archive_test::Put_UInt16(out, 0);
    archive_test::Put_UInt32(out, i + 1);
    archive_test::Put_UInt32(out, i);
    archive_test::Put_UInt32(out, 0);
    archive_test::Put_UInt32(out, header_size);
    archive_test::Put_UInt16(out, uint16_t(i % name_count));
  }
  return out;
}

// A record reaches its name through 16 bits and the packer writes at most 0x10000
// sub-files: an archive with more names or records, or a name table larger than 0x10000
// of the longest names, fails Open before its tables are built. An empty name cost a
// string of 32 bytes for 2 bytes of table, so a header at its 256 MiB bound held 4 GiB
// of names; now an open holds at most the header's bytes and a fixed allowance.
TEST_F(HostileTrovefileTest, TablesBeyondWhatRecordsCanReachFailOpen) {
  const uint32_t most = TROVEFILE_MAX_FILE_COUNT;
  const struct {
    const char* Name;
    uint32_t Files;
    uint32_t Names;
    uint32_t Table;
    bool Opens;
  } cases[] = {
      {"the packer's largest counts", most, TROVEFILE_MAX_NAME_COUNT, 2 * TROVEFILE_MAX_NAME_COUNT, true},
      {"largest name table", 1, 1, TROVEFILE_MAX_NAME_TABLE_SIZE, true},
      {"one name more", 1, TROVEFILE_MAX_NAME_COUNT + 1, 2 * (TROVEFILE_MAX_NAME_COUNT + 1), false},
      {"one record more", most + 1, 1, 2, false},
      {"name table a byte longer", 1, 1, TROVEFILE_MAX_NAME_TABLE_SIZE + 1, false},
  };
  for (const auto& c : cases) {
    const Bytes archive = Table_Heavy_Archive(c.Files, c.Names, c.Table);
    for (int32_t mode : {0, 1, 2}) EXPECT_EQ(Opens(archive, mode), c.Opens) << c.Name << " mode " << mode;
    Write_Archive(archive, "names.trv");
    std::vector<KW_string> names;
    EXPECT_EQ(Read_Trovefile_Names("names.trv", names), c.Opens) << c.Name;
    EXPECT_EQ(names.size(), c.Opens ? c.Names : 0u) << c.Name;
  }
#if !defined(KW_SYSTEM_ALLOCATOR)
  // 8 Mi empty names, a 16 MiB table: 256 MiB of strings before the bound.
  const uint32_t names = 8u << 20;
  Write_Archive(Table_Heavy_Archive(1, names, 2 * names));
  const double growth = peak_memory::Child_Peak_Growth([] {
    TrovefileClass reader(New_Factory());
    reader.Open("a.trv", TROVEFILE_LOAD_STREAM);
  });
  ASSERT_GE(growth, 0);
  EXPECT_LT(growth, 2.0 * 2 * names + 48.0 * 1048576) << growth / 1048576 << " MiB";
#endif
}

TEST_F(HostileTrovefileTest, EncryptedRecordsWithoutAnEncryptorFail) {
  ArchiveBuilder encrypted = Standard_Builder();
  encrypted.Encrypted = true;
  EXPECT_FALSE(Opens(encrypted.Build(), TROVEFILE_LOAD_STREAM, false));
  EXPECT_EQ(Recorder.Count("EncryptorFactory"), 1u);

  ArchiveBuilder plain = Standard_Builder();
  Bytes bytes = plain.Build();
  archive_test::Set_UInt16(bytes, plain.Record_Offset(3), 1);  // flag bit 0 in a plain archive
  EXPECT_FALSE(Opens(bytes, TROVEFILE_LOAD_STREAM));
  EXPECT_EQ(Recorder.Count("encryptor"), 1u);
}

TEST_F(HostileTrovefileTest, EncryptedNameTableOffTheBlockFails) {
  ArchiveBuilder builder = Standard_Builder();
  builder.Encrypted = true;
  Bytes bytes = builder.Build();
  archive_test::Set_UInt32(bytes, builder.Counts_Offset() + 8, builder.Name_Table_Size() - 3);
  EXPECT_FALSE(Opens(bytes, TROVEFILE_LOAD_STREAM));
  // Cipher text under the wrong key parses as garbage and fails, never crashes.
  builder.KeyText = "another key";
  EXPECT_FALSE(Opens(builder.Build(), TROVEFILE_LOAD_IMAGE));
}

TEST_F(HostileTrovefileTest, ShortHeaderFileFails) {
  ArchiveBuilder builder = Standard_Builder();
  Write_Archive(builder.Build());
  const Bytes header = builder.Build_Header(false);
  file_test::Write_File_Bytes("a.trvh", Bytes(header.begin(), header.begin() + 30));
  Register_Loose_File("a.trvh");
  TrovefileClass reader(New_Factory());
  EXPECT_FALSE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
  file_test::Write_File_Bytes("a.trvh", Bytes(header.begin(), header.end() - 1));
  EXPECT_FALSE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
  file_test::Write_File_Bytes("a.trvh", header);
  EXPECT_TRUE(reader.Open("a.trv", TROVEFILE_LOAD_STREAM));
}

}  // namespace
