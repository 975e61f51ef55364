/*
 * Tests the archive manager against real files: a test builds small archives in a scratch folder,
 * mounts them and checks the names, handles, ids, images and listings that result. Two table tests
 * need no archive and call the free name functions directly. File contents are mostly checked
 * through FileClass, which reaches the manager by the global pointer, so the fixture publishes its
 * own manager there for the length of a test. Expectations often depend on the order of the
 * mounts, because a plain mount goes to the front of the search and an appended one to the back.
 * The threaded tests count mismatches in atomics and judge them after the joins.
 */
#include "KWFile/TrovefileManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/CRC.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"

namespace {

using archive_test::ArchiveBuilder;
using archive_test::Bytes;
using archive_test::New_Factory;
using archive_test::Pattern_Bytes;
using archive_test::Text_Bytes;

// Two different upper-case names with the same CRC-32 (0x2F325CDD).
constexpr char COLLIDING_FIRST[] = "DATA\\ECYLWTXZ.BIN";
constexpr char COLLIDING_SECOND[] = "DATA\\EPDNNDZU.BIN";

// Each test gets a fresh fixture object and with it a new manager, which is why tests can expect
// the first mount to have id 0 and no archive left from another test.
class TrovefileManagerTest : public file_test::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // Made after the base class has set up the scratch folder, since the archive names in the
    // tests are relative paths.
    Manager = std::make_unique<TrovefileManagerClass>(New_Factory());
    TheTrovefileManager = Manager.get();
  }

  void TearDown() override {
    // The order matters. The manager's destructor does not close archives, so they are removed
    // first; the global is cleared before the object it points to is destroyed; the scratch folder
    // goes last, when no mounted archive still uses a file in it.
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    ScratchFolderTest::TearDown();
  }

  // Builds afresh on each call, so one builder can be written under several names. Those files
  // hold the same content but are different disk files, and so they mount as separate archives.
  static void Write_Archive(const std::string& name, const ArchiveBuilder& builder) {
    file_test::Write_File_Bytes(name, builder.Build());
  }

  // The whole contents of a name as FileClass serves it; "<closed>" when it does not open.
  static std::string Read_Through_File(const std::string& name, int32_t archive_id = -1) {
    // The tiny buffer forces many reads for one file: 33 bytes take four reads of 7 and one of 5,
    // which tests that the position carries over between calls. The loop stops at 0 (the end) and
    // also at -1 (a failure), so a sub-file closed halfway yields the part read so far. An empty
    // file gives "", which differs from "<closed>".
    FileClass file;
    if (!file.Open(name, FileClass::MODE_READ, false, archive_id)) return "<closed>";
    std::string out;
    char buffer[7];
    for (int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    return out;
  }

  std::unique_ptr<TrovefileManagerClass> Manager;
};

TEST_F(TrovefileManagerTest, ConfigArchiveOpensThroughFileClassAsTheLauncherMountsIt) {
  ArchiveBuilder builder;
  builder.Encrypted = true;
  builder.Alignment = 64;
  builder.Add("DATA\\CONFIG\\LAUNCHER.XML", Text_Bytes("<launcher version=\"3\"/>\n"));
  // The last argument overrides the archive-wide encryption for this one entry, so the archive
  // holds both kinds and the two Is_Subfile_Encrypted checks below must differ.
  builder.Add("DATA\\CONFIG\\SERVERS.TXT", Pattern_Bytes(1000, 3), false);
  file_test::Write_File_Bytes("DATA/CONFIG.TRV", builder.Build());

  Register_Loose_File("DATA\\CONFIG.TRV");
  const int32_t id = Manager->Add_Trovefile("DATA\\CONFIG.TRV", 0, 0, 0);
  ASSERT_NE(id, -1);
  // Lower case and forward slashes still find the stored upper-case name, because look-ups
  // normalise the name first.
  EXPECT_EQ(Read_Through_File("data/config/launcher.xml"), "<launcher version=\"3\"/>\n");
  const Bytes servers = Pattern_Bytes(1000, 3);
  EXPECT_EQ(Read_Through_File("DATA\\CONFIG\\SERVERS.TXT"), std::string(servers.begin(), servers.end()));
  EXPECT_TRUE(Manager->Is_Subfile_Encrypted("DATA\\CONFIG\\LAUNCHER.XML"));
  EXPECT_FALSE(Manager->Is_Subfile_Encrypted("DATA\\CONFIG\\SERVERS.TXT"));
  EXPECT_TRUE(Does_File_Exist("Data\\Config\\Launcher.xml"));
  EXPECT_FALSE(Does_File_Exist("Data\\Config\\Missing.xml"));
  // No such folder was made on disk, only the file DATA/CONFIG.TRV, so the answer has to come from
  // the archive's record names.
  EXPECT_TRUE(Does_Directory_Exist("DATA\\CONFIG"));

  // A file object keeps its sub-file until closed; removing the archive closes it.
  FileClass open_file("DATA\\CONFIG\\SERVERS.TXT");
  ASSERT_TRUE(open_file.Open(FileClass::MODE_READ));
  EXPECT_TRUE(open_file.Is_From_Archive());
  EXPECT_EQ(open_file.Size(), 1000);
  EXPECT_EQ(open_file.Get_Last_Write_Time(), 0u);
  // Exactly one: the sub-files that the earlier reads and existence checks may have opened must
  // have been closed again.
  EXPECT_EQ(Manager->Get_Open_Subfile_Count(), 1u);
  EXPECT_TRUE(Manager->Remove_All_Trovefiles());
  EXPECT_EQ(Manager->Get_Open_Subfile_Count(), 0u);
  char byte;
  // Reading after the archive has gone gives -1, a failure, and not the 0 that marks the end of a
  // file.
  EXPECT_EQ(open_file.Read(&byte, 1), -1);
  // Nothing is mounted any more, so a second removal reports false.
  EXPECT_FALSE(Manager->Remove_All_Trovefiles());
  EXPECT_EQ(Read_Through_File("DATA\\CONFIG\\LAUNCHER.XML"), "<closed>");
}

TEST_F(TrovefileManagerTest, NewestArchiveWinsAndAppendedArchivesLose) {
  for (const char* name : {"one", "two", "three"}) {
    ArchiveBuilder builder;
    builder.Add("SHARED.TXT", Text_Bytes(name));
    std::string only = std::string("ONLY_") + name + ".TXT";
    // Stored names are upper case, the form that look-ups normalise to; a record stored as
    // "ONLY_one.TXT" would not equal the normalised name. The archive's own file name stays lower
    // case.
    for (char& c : only) c = char(std::toupper(static_cast<unsigned char>(c)));
    builder.Add(only, Text_Bytes(name));
    Write_Archive(std::string(name) + ".trv", builder);
  }
  // Resulting search order: "one" alone, then "two" put in front, then "three" appended, which
  // gives two, one, three. The load mode (0 or 1) has no influence on it.
  const int32_t one = Manager->Add_Trovefile("one.trv", 0, 0, 0);
  const int32_t two = Manager->Add_Trovefile("two.trv", 1, 0, 0);
  const int32_t three = Manager->Add_Trovefile("three.trv", 0, 0, 1);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(two, 1);
  EXPECT_EQ(three, 2);
  EXPECT_EQ(Read_Through_File("shared.txt"), "two");
  EXPECT_EQ(Read_Through_File("only_one.txt"), "one");
  EXPECT_EQ(Read_Through_File("only_three.txt"), "three");
  // By id; an id whose archive lacks the name searches them all.
  EXPECT_EQ(Read_Through_File("shared.txt", three), "three");
  EXPECT_EQ(Read_Through_File("only_one.txt", three), "one");

  // Mounting a name again (without case) gives its id and changes nothing.
  EXPECT_EQ(Manager->Add_Trovefile("TWO.TRV", 0, 1, 1), two);
  // The repeated call asked for a private, appended mount in another load mode. None of that is
  // applied to the archive already there, and no second entry appears.
  EXPECT_EQ(Manager->Get_Archive_Count(), 3u);
  EXPECT_TRUE(Manager->Remove_Trovefile_By_Name("TWO.trv"));
  EXPECT_FALSE(Manager->Remove_Trovefile_By_Name("two.trv"));
  // With "two" gone the order is one, three. Removing "one" next leaves the appended archive as
  // the last that can answer.
  EXPECT_EQ(Read_Through_File("shared.txt"), "one");
  EXPECT_TRUE(Manager->Remove_Trovefile_By_ID(one));
  EXPECT_FALSE(Manager->Remove_Trovefile_By_ID(one));
  EXPECT_EQ(Read_Through_File("shared.txt"), "three");
  EXPECT_EQ(Read_Through_File("only_two.txt"), "<closed>");
}

TEST_F(TrovefileManagerTest, IdsWrapBeforeMinusOneAndFailedMountsUseTheirId) {
  ArchiveBuilder builder;
  builder.Add("A.TXT", Text_Bytes("a"));
  Write_Archive("a.trv", builder);
  Write_Archive("b.trv", builder);
  // The failed mount takes 0xFFFFFFFE. The next value, 0xFFFFFFFF, would be -1 and read as a
  // failure, so numbering skips it and a.trv gets 0.
  Manager->Set_Next_ID(0xFFFFFFFEu);
  EXPECT_EQ(Manager->Add_Trovefile("missing.trv", 0, 0, 0), -1);  // uses 0xFFFFFFFE
  EXPECT_EQ(Manager->Add_Trovefile("a.trv", 0, 0, 0), 0);
  EXPECT_EQ(Manager->Add_Trovefile("b.trv", 0, 0, 0), 1);
  Manager->Remove_All_Trovefiles();
  Manager->Set_Next_ID(0xFFFFFFFDu);
  // Ids this high are negative as int32_t (0xFFFFFFFE is -2) and still valid. Callers must compare
  // with -1 and not test for less than zero.
  EXPECT_EQ(Manager->Add_Trovefile("a.trv", 0, 0, 0), int32_t(0xFFFFFFFDu));
  EXPECT_EQ(Manager->Add_Trovefile("b.trv", 0, 0, 0), int32_t(0xFFFFFFFEu));
  EXPECT_TRUE(Manager->Has_Trovefile(int32_t(0xFFFFFFFEu)));
  EXPECT_FALSE(Manager->Has_Trovefile(-1));
}

TEST_F(TrovefileManagerTest, PrivateArchivesServeOnlyById) {
  ArchiveBuilder builder;
  builder.Add("DATA\\SECRET.BIN", Pattern_Bytes(300, 9));
  Write_Archive("private.trv", builder);
  // Arguments: load mode 1, private, not appended.
  const int32_t id = Manager->Add_Trovefile("private.trv", 1, 1, 0);
  ASSERT_NE(id, -1);
  EXPECT_EQ(Manager->Open_Subfile("DATA\\SECRET.BIN", -1), -1);
  // Giving the archive's own id does not help here: Open_Subfile refuses a private archive either
  // way. Its contents are reached through the image calls below.
  EXPECT_EQ(Manager->Open_Subfile("DATA\\SECRET.BIN", id), -1);
  EXPECT_FALSE(Manager->Is_Subfile_Encrypted("DATA\\SECRET.BIN"));
  FindFileDataStruct data;
  auto search = Manager->Find_First("DATA\\*.*", data, false);
  // A listing that finds nothing returns no search object at all, so there is nothing to close.
  EXPECT_EQ(search, nullptr);

  uint32_t size = 0;
  // Starts at a value that is neither a valid index nor the -1 of a miss, so the checks prove that
  // the call wrote it.
  int32_t index = -2;
  const uint8_t* image = Manager->Subfile_Find_Data_Image(id, "data/secret.bin", size, index);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Bytes(image, image + size), Pattern_Bytes(300, 9));
  EXPECT_TRUE(Manager->Free_Data_Image(id, image));
  // A miss must also reset both outputs: size and index still hold the values of the successful
  // call above, and a caller could mistake them for a result.
  EXPECT_EQ(Manager->Subfile_Find_Data_Image(id, "DATA\\OTHER.BIN", size, index), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(index, -1);
}

TEST_F(TrovefileManagerTest, QueriesAndImagesById) {
  ArchiveBuilder builder;
  builder.Encrypted = true;
  builder.Add("X\\FIRST.BIN", Pattern_Bytes(33, 1));
  builder.Add("X\\SECOND.BIN", Pattern_Bytes(16, 2));
  Write_Archive("stream.trv", builder);
  Write_Archive("image.trv", builder);
  Write_Archive("header.trv", builder);
  const int32_t stream = Manager->Add_Trovefile("stream.trv", 0, 0, 0);
  const int32_t image = Manager->Add_Trovefile("image.trv", 1, 0, 0);
  const int32_t header = Manager->Add_Trovefile("header.trv", 2, 0, 0);
  // Counts, sizes, CRCs and names come from the records, so they must be the same in all three
  // load modes, including mode 2, which gives no data.
  for (int32_t id : {stream, image, header}) {
    EXPECT_EQ(Manager->Get_Subfile_Count(id), 2u);
    EXPECT_EQ(Manager->Get_Subfile_Size_By_Index(id, 0), 33u);
    EXPECT_EQ(Manager->Get_Subfile_CRC(id, 1), archive_test::Name_CRC("X\\SECOND.BIN"));
    // The old text must be replaced in both cases: by the name for index 1, and by an empty string
    // for index 2, which is one past the last record.
    KW_string name = "stale";
    Manager->Get_Subfile_Name_By_Index(id, 1, name);
    EXPECT_EQ(name, "X\\SECOND.BIN");
    Manager->Get_Subfile_Name_By_Index(id, 2, name);
    EXPECT_EQ(name, "");
  }
  // An id that is not mounted counts as an archive with no sub-files, not as an error value.
  EXPECT_EQ(Manager->Get_Subfile_Count(77), 0u);
  // The header-only archive is left out because it cannot give an image. The other two differ in
  // ownership: mode 0 hands over a buffer made for the caller, mode 1 a view into the archive's
  // image. The caller frees both through the same call.
  for (int32_t id : {stream, image}) {
    uint32_t size = 0;
    const uint8_t* bytes = Manager->Get_Data_Image(id, 0, size);
    ASSERT_NE(bytes, nullptr) << id;
    EXPECT_EQ(Bytes(bytes, bytes + size), Pattern_Bytes(33, 1));
    EXPECT_TRUE(Manager->Free_Data_Image(id, bytes));
  }
  uint32_t size = 5;
  EXPECT_EQ(Manager->Get_Data_Image(header, 0, size), nullptr);
  EXPECT_FALSE(Manager->Free_Data_Image(header, nullptr));
}

TEST_F(TrovefileManagerTest, HandlesCloseOnceAndReadsClipToTheSubfile) {
  ArchiveBuilder builder;
  builder.Add("A.BIN", Pattern_Bytes(40, 1));
  builder.Add("B.BIN", Pattern_Bytes(50, 2));
  Write_Archive("a.trv", builder);
  ASSERT_NE(Manager->Add_Trovefile("a.trv", 0, 0, 0), -1);
  const int32_t a = Manager->Open_Subfile("A.BIN", -1);
  // Surrounding spaces and case are normalised away, so this is the same sub-file as A.BIN, opened
  // a second time under a handle of its own.
  const int32_t b = Manager->Open_Subfile(" a.bin ", -1);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  EXPECT_NE(a, b);
  EXPECT_EQ(Manager->Get_Subfile_Size(a), 40);
  Bytes buffer(100);
  // Asking for 100 bytes gives the 40 of A.BIN; the read must not run on into whatever follows it
  // in the archive. At the end a further read gives 0.
  EXPECT_EQ(Manager->Read_Subfile(a, buffer.data(), 100), 40);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), Pattern_Bytes(40, 1));
  EXPECT_EQ(Manager->Read_Subfile(a, buffer.data(), 100), 0);
  // Origin 2 counts from the end of the sub-file, not of the archive: 40 - 10 = 30.
  EXPECT_EQ(Manager->Seek_Subfile(a, -10, 2), 30);
  EXPECT_EQ(Manager->Read_Subfile(b, buffer.data(), 5), 5);  // its own position
  const Bytes a_bytes = Pattern_Bytes(40, 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), Bytes(a_bytes.begin(), a_bytes.begin() + 5));
  EXPECT_TRUE(Manager->Is_Subfile_Handle(a));
  EXPECT_TRUE(Manager->Close_Subfile(a));
  // Once closed, a handle is unknown to the manager: closing reports false and reads and seeks
  // give -1. The size query gives 0 instead, so its result cannot tell a stale handle from an
  // empty sub-file.
  EXPECT_FALSE(Manager->Close_Subfile(a));
  EXPECT_FALSE(Manager->Is_Subfile_Handle(a));
  EXPECT_EQ(Manager->Read_Subfile(a, buffer.data(), 1), -1);
  EXPECT_EQ(Manager->Seek_Subfile(a, 0, 0), -1);
  EXPECT_EQ(Manager->Get_Subfile_Size(a), 0);
  // An empty name, a null pointer and a name with a drive are all turned down with the ordinary
  // failure value -1, without a crash.
  EXPECT_EQ(Manager->Open_Subfile("", -1), -1);
  EXPECT_EQ(Manager->Open_Subfile(static_cast<const char*>(nullptr), -1), -1);
  EXPECT_EQ(Manager->Open_Subfile("C:\\A.BIN", -1), -1);
}

TEST_F(TrovefileManagerTest, CRCCollisionsCompareNamesOverAllArchivesOnly) {
  const std::string first = COLLIDING_FIRST;
  const std::string second = COLLIDING_SECOND;
  // Guards the test itself: if the two names did not share this CRC, the checks below could pass
  // without any collision taking place.
  ASSERT_EQ(CRC_Memory(first.data(), first.size(), 0), 0x2F325CDDu);
  ASSERT_EQ(CRC_Memory(second.data(), second.size(), 0), 0x2F325CDDu);
  ArchiveBuilder both;
  both.Add(first, Text_Bytes("first"));
  both.Add(second, Text_Bytes("second in both"));
  Write_Archive("both.trv", both);
  ArchiveBuilder only;
  only.Add(second, Text_Bytes("second alone"));
  Write_Archive("only.trv", only);
  // Mounted first so that both.trv, mounted next, ends up in front and is asked first.
  ASSERT_NE(Manager->Add_Trovefile("only.trv", 0, 0, 0), -1);
  const int32_t both_id = Manager->Add_Trovefile("both.trv", 0, 0, 0);
  // The first record with this CRC in both.trv carries this very name, so the comparison succeeds
  // at once. For the second name the same record is hit and its name differs; that archive's own
  // "second in both" is not served, and the search moves on to only.trv.
  EXPECT_EQ(Read_Through_File(first), "first");
  // The newest archive's CRC hit is the other name: the search goes on.
  EXPECT_EQ(Read_Through_File(second), "second alone");
  // By id the first record of the CRC is taken without comparing names.
  const int32_t handle = Manager->Open_Subfile(second, both_id);
  ASSERT_NE(handle, -1);
  char buffer[32] = {};
  // Five bytes, the length of "first", even though the other name was asked for. The zeroed buffer
  // supplies the terminator that the string comparison needs.
  EXPECT_EQ(Manager->Read_Subfile(handle, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "first");
  EXPECT_TRUE(Manager->Close_Subfile(handle));
}

TEST_F(TrovefileManagerTest, ListingsReportEachNameAndFolderOnce) {
  ArchiveBuilder first;
  first.Add("DATA\\A.XML", Text_Bytes("1"));
  first.Add("DATA\\NODOT", Text_Bytes("22"));
  first.Add("DATA\\SUB\\X.XML", Text_Bytes("3"));
  first.Add("DATA\\SUB\\Y.XML", Text_Bytes("4"));
  first.Add("DATA\\SUB\\DEEP\\Z.XML", Text_Bytes("5"));
  first.Add("OTHER\\B.XML", Text_Bytes("6"));
  Write_Archive("first.trv", first);
  ArchiveBuilder second;
  // The same name with another size (5 bytes, not 1), so the listing shows which archive's record
  // was reported.
  second.Add("DATA\\A.XML", Text_Bytes("again"));
  second.Add("DATA\\C.TXT", Text_Bytes("c"));
  second.Add("DATA\\SUB2\\W.XML", Text_Bytes("w"));
  Write_Archive("second.trv", second);
  ASSERT_NE(Manager->Add_Trovefile("first.trv", 0, 0, 0), -1);
  // Appended, so first.trv is walked first and its A.XML of size 1 is the one listed.
  ASSERT_NE(Manager->Add_Trovefile("second.trv", 0, 0, 1), -1);

  auto list = [this](const char* pattern, bool disk) {
    std::vector<std::string> out;
    FindFileDataStruct data;
    auto search = Manager->Find_First(pattern, data, disk);
    // Find_First already fills in the first entry, so the loop stores an entry before it asks for
    // the next one.
    for (bool more = search != nullptr; more; more = Manager->Find_Next(search.get(), data))
      out.push_back(std::string(data.IsDirectory ? "dir " : "") + data.FileName +
                    (data.IsDirectory ? "" : " " + std::to_string(data.Size)));
    // Find_Close gives false for a null search, and the search is null exactly when nothing was
    // found, hence the comparison with an empty result.
    EXPECT_EQ(Manager->Find_Close(search, data), !out.empty());
    return out;
  };
  using List = std::vector<std::string>;
  // "*.*" takes in NODOT, which has no dot. SUB appears once, at the place of its first record,
  // although three records lie below it; DEEP is not shown because it is a level further down.
  EXPECT_EQ(list("data\\*.*", false),
            (List{"A.XML 1", "NODOT 2", "dir SUB", "C.TXT 1", "dir SUB2"}));
  EXPECT_EQ(list("DATA\\*.XML", false), (List{"A.XML 1"}));
  // In this listing DEEP is a direct child and is reported, again derived from a record's path
  // alone. Forward slashes in the pattern work too.
  EXPECT_EQ(list("DATA/SUB/*", false), (List{"X.XML 1", "Y.XML 1", "dir DEEP"}));
  // A trailing "*" needs a character: SUB does not match, SUB2 does.
  EXPECT_EQ(list("DATA\\S?B*", false), (List{"dir SUB2"}));
  EXPECT_TRUE(list("NOWHERE\\*.*", false).empty());

  // Disk entries come first (with "." and ".."), and a name on disk is not repeated.
  file_test::Write_File_Text("DATA/C.TXT", "on disk");
  file_test::Write_File_Text("DATA/E.TXT", "on disk too");
  List with_disk = list("DATA\\*.*", true);
  // An assertion and not an expectation, because the iterators four places in would be invalid on
  // a shorter list.
  ASSERT_GE(with_disk.size(), 4u);
  List disk_part(with_disk.begin(), with_disk.begin() + 4);
  // The file system returns its entries in no fixed order, so only this part is sorted; the order
  // of the archive entries is checked as it stands.
  std::sort(disk_part.begin(), disk_part.end());
  EXPECT_EQ(disk_part, (List{"C.TXT 7", "E.TXT 11", "dir .", "dir .."}));
  EXPECT_EQ(List(with_disk.begin() + 4, with_disk.end()),
            (List{"A.XML 1", "NODOT 2", "dir SUB", "dir SUB2"}));
}

TEST_F(TrovefileManagerTest, WildcardCases) {
  // The less obvious cases: only the part after the last "\" counts, case matters, and a trailing
  // "*" needs a character, so "A*" takes "AB" but not "A", and "*" does not match an empty name.
  // The last two rows check that the whole name must match, with neither a character missing nor
  // one left over.
  const struct {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"DIR\\FILE.XML", "*.XML", true},   {"FILE.XML", "*.xml", false},
      {"A", "A*", false},                {"AB", "A*", true},
      {"", "*", false},                  {"X", "*", true},
      {"NODOT", "*", true},              {"ABC", "A?C", true},
      {"ABC", "A?D", false},             {"ABCDEF", "*CD*", true},
      {"ABCDEF", "*XY*", false},         {"FILE.XML", "FILE.XML", true},
      {"FILE.XM", "FILE.XML", false},    {"FILE.XMLX", "FILE.XML", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Wildcard_Match_File_Name(c.path, c.pattern), c.match) << c.path << " " << c.pattern;
}

TEST_F(TrovefileManagerTest, OneNameMountedFromTwoThreadsMountsOnce) {
  ArchiveBuilder builder;
  builder.Add("A.TXT", Pattern_Bytes(20000, 4));
  Write_Archive("shared.trv", builder);
  // Whether the two calls really overlap depends on the scheduler, so the race is run many times.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int32_t> ids[2] = {-5, -5};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([this, &ids, t] { ids[t] = Manager->Add_Trovefile("shared.trv", 1, 0, 0); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_NE(ids[0].load(), -1);
    EXPECT_EQ(ids[0].load(), ids[1].load());
    EXPECT_EQ(Manager->Get_Archive_Count(), 1u);
    // Emptying the manager makes the next round start with a real mount; otherwise both threads
    // would simply find the archive already there.
    EXPECT_TRUE(Manager->Remove_All_Trovefiles());
  }
}

TEST_F(TrovefileManagerTest, RemovalsRacingMountsAndLookupsStayConsistent) {
  ArchiveBuilder builder;
  const Bytes content = Pattern_Bytes(5000, 9);
  builder.Add("RACE.TXT", content);
  Write_Archive("race.trv", builder);
  const std::string whole(content.begin(), content.end());
  constexpr int ROUNDS = 200;
  std::atomic<int> mounted{0}, removed{0}, read_whole{0}, bad{0};
  std::thread mounter([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // Alternates load modes 0 and 1. The count goes up for a mount that returned an existing id
      // as well, so it is an upper bound on the real mounts.
      if (Manager->Add_Trovefile("race.trv", i % 2, 0, 0) != -1) ++mounted;
    }
  });
  std::thread remover([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      int32_t id = -1;
      // Alternates between removal by name, under one hold of the lock, and a look-up followed by
      // removal by id, which lets other threads in between the two calls.
      const bool by_name = i % 2 == 0;
      if (by_name ? Manager->Remove_Trovefile_By_Name("race.trv")
                  : Manager->Find_Trovefile_By_Name("race.trv", id) &&
                        Manager->Remove_Trovefile_By_ID(id)) {
        ++removed;
      }
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      // The archive serves the whole sub-file, or the name is not there, or the removal
      // closed the open sub-file under the reader: then what was read is a true prefix.
      const std::string got = Read_Through_File("RACE.TXT");
      if (got == whole) {
        ++read_whole;
      } else if (got != "<closed>" && whole.compare(0, got.size(), got) != 0) {
        ++bad;
      }
      int32_t id = -1;
      // The archive may vanish after any of these calls, so the results are ignored; the calls
      // only have to cope with an id that is no longer mounted.
      if (Manager->Find_Trovefile_By_Name("race.trv", id)) {
        Manager->Has_Trovefile(id);
        Manager->Get_Subfile_Count(id);
      }
    }
  });
  mounter.join();
  remover.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(mounted.load(), 0);
  // Either state is possible, depending on which thread acted last, but the same name must not be
  // mounted twice.
  EXPECT_LE(Manager->Get_Archive_Count(), 1u);
  // A mount of a name already there answers its id: removals never outnumber mounts.
  EXPECT_LE(removed.load(), mounted.load());
  Manager->Remove_All_Trovefiles();
  EXPECT_EQ(Manager->Get_Archive_Count(), 0u);
  EXPECT_EQ(Manager->Get_Open_Subfile_Count(), 0u);
}

TEST_F(TrovefileManagerTest, ReadsFromSeveralThreadsStayWhole) {
  ArchiveBuilder builder;
  builder.Encrypted = true;
  // Each sub-file has its own length (3000, 3017, 3034, 3051) and its own pattern, so bytes or
  // sizes taken from another thread's sub-file show up as a difference.
  for (int i = 0; i < 4; ++i) builder.Add("F" + std::to_string(i), Pattern_Bytes(3000 + size_t(i) * 17, uint32_t(i)));
  Write_Archive("a.trv", builder);
  ASSERT_NE(Manager->Add_Trovefile("a.trv", 0, 0, 0), -1);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&bad, t] {
      for (int round = 0; round < 20; ++round) {
        const Bytes want = Pattern_Bytes(3000 + size_t(t) * 17, uint32_t(t));
        // With 7-byte reads one pass takes about 430 calls, which gives the threads many chances
        // to interleave on the one streamed archive. Each handle must keep its own position
        // throughout.
        const std::string got = Read_Through_File("F" + std::to_string(t));
        if (got != std::string(want.begin(), want.end())) ++bad;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(TrovefileManagerTest, ListNamesMustStayInsideTheirFolder) {
  // What counts is the depth along the way, not the presence of "..": "DATA\..\A.TRV" goes 1, 0
  // and stays inside, "DATA\..\..\A.TRV" goes 1, 0, -1 and is refused. "DATA\.." ends exactly at
  // the start and passes. "C:A.TRV" is refused for its colon although no slash follows.
  const struct {
    const char* name;
    bool contained;
  } cases[] = {
      {"DATA\\A.TRV", true},        {"A.TRV", true},
      {"DATA\\..\\A.TRV", true},    {".\\A.TRV", true},
      {"..\\A.TRV", false},         {"DATA\\..\\..\\A.TRV", false},
      {"DATA/../../A.TRV", false},  {"\\ROOT.TRV", false},
      {"/etc/passwd", false},       {"C:\\A.TRV", false},
      {"C:A.TRV", false},           {"", false},
      {"..", false},                {"DATA\\..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Is_Contained_List_Name(c.name), c.contained) << c.name;
}

TEST_F(TrovefileManagerTest, ArchiveListFromXMLMountsInListOrderNewestFirst) {
  for (const char* name : {"first", "second"}) {
    ArchiveBuilder builder;
    builder.Add("SHARED.TXT", Text_Bytes(name));
    Write_Archive(std::string("Data/") + name + ".trv", builder);
  }
  ArchiveBuilder outside;
  outside.Add("SHARED.TXT", Text_Bytes("outside"));
  // A valid archive that really exists, so only the check on list names can keep it out. The
  // process id in its name keeps test processes running at the same time apart, because this file
  // lies outside the scratch folder.
  Write_Archive("../outside-" + std::to_string(getpid()) + ".trv", outside);
  file_test::Write_File_Text(
      "Data/Trovefiles.xml",
      "<?xml version=\"1.0\"?>\n<Trovefiles>\n  <File>Data\\first.trv</File>\n  <File></File>\n"
      "  <File>Data\\second.trv</File>\n  <File>..\\outside-" + std::to_string(getpid()) +
          ".trv</File>\n  <File>Data\\missing.trv</File>\n</Trovefiles>\n");
  Manager->Load_Trovefile_List(1);
  // Deleted by hand, since it is not inside the scratch folder.
  std::filesystem::remove("../outside-" + std::to_string(getpid()) + ".trv");
  // Only the two good names remain: the empty element, the name that climbs out and the missing
  // file add no archive and do not stop the rest of the list.
  EXPECT_EQ(Manager->Get_Archive_Count(), 2u);
  // Later list entries go in front of earlier ones. Had the outside archive been mounted, it would
  // have come after "second" in the list and answered here.
  EXPECT_EQ(Read_Through_File("SHARED.TXT"), "second");
  int32_t id = -5;
  EXPECT_TRUE(Manager->Find_Trovefile_By_Name("DATA\\FIRST.TRV", id));
  EXPECT_NE(id, -1);
}

// A list that names one archive under many spellings mounts it once: each mount of the
// same file read its header again and, in mode 1, held a copy of its whole data.
TEST_F(TrovefileManagerTest, ArchiveListMountsEachFileOnceWhateverItsSpelling) {
  ArchiveBuilder builder;
  builder.Add("ONCE.TXT", Pattern_Bytes(64 * 1024, 7));
  Write_Archive("Data/once.trv", builder);
  Write_Archive("Data/other.trv", builder);  // the same bytes in another file
  // The spelling that passes through "sub\.." resolves on disk only if this folder exists.
  std::filesystem::create_directory("Data/sub");
  const char* spellings[] = {
      "Data\\once.trv", "Data/once.trv", ".\\Data\\once.trv", "Data\\.\\once.trv",
      "Data\\\\once.trv", "Data\\sub\\..\\once.trv", "./Data/./once.trv", "Data\\other.trv",
  };
  std::string list = "<?xml version=\"1.0\"?>\n<Trovefiles>\n";
  for (const char* spelling : spellings) list += std::string("  <File>") + spelling + "</File>\n";
  file_test::Write_File_Text("Data/Trovefiles.xml", list + "</Trovefiles>\n");
  Manager->Load_Trovefile_List(TROVEFILE_LOAD_IMAGE);
  // Seven spellings lead to one file and count once. The other file has the same bytes but its own
  // identity on disk, so it is mounted separately.
  EXPECT_EQ(Manager->Get_Archive_Count(), 2u);
  int32_t first = -1;
  int32_t again = -1;
  ASSERT_TRUE(Manager->Find_Trovefile_By_Name("Data\\once.trv", first));
  EXPECT_EQ(Manager->Add_Trovefile("./Data//once.trv", TROVEFILE_LOAD_STREAM, 0, 0), first);
  // The mount above found the archive by its disk file and did not record the new spelling; a
  // look-up by name still knows only the name it was mounted under.
  EXPECT_FALSE(Manager->Find_Trovefile_By_Name("./Data//once.trv", again));
  EXPECT_TRUE(Manager->Find_Trovefile_By_Name("Data\\other.trv", again));
  EXPECT_NE(again, first);
}

TEST_F(TrovefileManagerTest, ArchiveListFallsBackToTheChunkFile) {
  ArchiveBuilder builder;
  builder.Add("FROM_CHUNK.TXT", Text_Bytes("chunk list"));
  Write_Archive("Data/chunked.trv", builder);
  {
    // There is no Trovefiles.xml in this test, so the loader has to turn to this file. The inner
    // block ends the lifetime of the writer and the file object before the list is loaded.
    FileClass file("Data\\Trovefiles.chk");
    ASSERT_TRUE(file.Open(FileClass::MODE_WRITE));
    ChunkFile::ChunkFileWriterClass writer(&file);
    ASSERT_TRUE(writer.Is_Valid());
    // The layout the loader reads: one outer chunk holding an inner chunk with a single string for
    // each archive. The second name is absolute and must be skipped, which leaves one archive.
    bool ok = writer.Open_Chunk(1);
    for (const char* name : {"Data\\chunked.trv", "\\abs.trv"})
      ok &= writer.Open_Chunk(2) && writer.Write_String(name) && writer.Close_Chunk();
    ok &= writer.Close_Chunk() && writer.Finish();
    ASSERT_TRUE(ok);
  }
  Manager->Load_Trovefile_List(0);
  EXPECT_EQ(Manager->Get_Archive_Count(), 1u);
  EXPECT_EQ(Read_Through_File("from_chunk.txt"), "chunk list");
}

TEST_F(TrovefileManagerTest, DirectoryListArchivesServeRegisteredNamesOnly) {
  ArchiveBuilder listed;
  listed.Add("DATA\\REGISTERED.TXT", Text_Bytes("registered"));
  listed.Add("DATA\\PLAIN.TXT", Text_Bytes("listed plain"));
  Write_Archive("mod/Data/listed.trv", listed);
  file_test::Write_File_Text("mod/Data/Trovefiles.xml",
                             "<?xml version=\"1.0\"?>\n<List><A>Data\\listed.trv</A>"
                             "<B>..\\..\\escape.trv</B></List>\n");
  // Registration works on the bare file name: this entry has no folder, and REGISTERED.TXT below
  // likewise makes DATA\REGISTERED.TXT available.
  Register_Loose_File("Trovefiles.xml");
  Manager->Load_Trovefile_List_From_Directory("mod");
  int32_t id = -1;
  ASSERT_TRUE(Manager->Find_Trovefile_By_Name("mod\\Data\\listed.trv", id));
  EXPECT_TRUE(Manager->Is_Registered_Only(id));
  // The second list entry climbs out of "mod" and is skipped, so only listed.trv is mounted.
  EXPECT_EQ(Manager->Get_Archive_Count(), 1u);

  // The record is in the archive, but its name is not a registered loose file, so the archive does
  // not serve it.
  EXPECT_EQ(Read_Through_File("DATA\\PLAIN.TXT"), "<closed>");
  Register_Loose_File("REGISTERED.TXT");
  // A registered name does not open from disk (there is none): the archive serves it.
  EXPECT_EQ(Read_Through_File("DATA\\REGISTERED.TXT"), "registered");

  // The same name from an ordinary archive is served regardless.
  ArchiveBuilder ordinary;
  ordinary.Add("DATA\\PLAIN.TXT", Text_Bytes("ordinary"));
  Write_Archive("ordinary.trv", ordinary);
  // Appended, so the registered-only archive is asked first. It has the name but may not serve it,
  // and the search must go on to this one instead of giving up.
  ASSERT_NE(Manager->Add_Trovefile("ordinary.trv", 0, 0, 1), -1);
  EXPECT_EQ(Read_Through_File("DATA\\PLAIN.TXT"), "ordinary");
  EXPECT_TRUE(Manager->Remove_Trovefile_By_ID(id));
  // The restriction is dropped together with the archive, so the id does not keep it after the
  // removal.
  EXPECT_FALSE(Manager->Is_Registered_Only(id));
}

}  // namespace
