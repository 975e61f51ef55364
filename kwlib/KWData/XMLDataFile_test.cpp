/*
 * Checks loading, hot reload, file lists, folder collection and the reference manager, first on
 * loose files in a test folder and then on a mounted archive. The loose-file tests write small XML
 * documents and set their modification times by hand, so a reload depends on the numbers in the
 * test and not on the clock. The small classes below record what they were asked to do, and the
 * tests compare those counts with the results. The reference manager, the enum registry and the
 * archive manager are process-wide, so the tests that use them clear them around their work;
 * otherwise one test would see what another left.
 */
#include "KWData/XMLDataFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "KWCore/EnumConverter.h"
#include "testing/LooseFileTestFolder.h"
#include "KWData/GameText.h"
#include "KWData/XMLReaders.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"

namespace {

// Reads <Speed> and counts loads and reloads.
class SpeedConstants : public ConstantsBaseClass {
 public:
  // The index is built over the parent of the node handed in, so Speed is looked up among that
  // node's siblings, itself included. A null node has no parent to ask and fails at once.
  bool Parse(XMLNodeClass* node, void*, void*) override {
    if (node == nullptr) return false;
    XMLChildIndexClass index;
    if (!index.Build(node->Get_Parent())) return false;
    const XMLFieldOptions options = Member_Options(XML_Name_Hash("Speed"));
    return index.Read_Int32_Field(XML_Name_Hash("Speed"), &Speed, &options);
  }
  // -1 occurs in none of the test documents, so a value left from an earlier load cannot pass for
  // a newly read one.
  void Reset() override { Speed = -1; }
  void After_Load() override { ++Loads; }
  void After_Reload() override { ++Reloads; }
  int32_t Speed = -1;
  int Loads = 0;
  int Reloads = 0;
};

// Has no reset of its own for Speed, so the old number stays until a parse overwrites it. A test
// must therefore change the number in the file to prove that a reload read it.
class SpeedFile : public XMLDataFileClass {
 public:
  bool Parse(XMLNodeClass* node, void*, void*) override {
    XMLChildIndexClass index;
    if (node == nullptr || !index.Build(node->Get_Parent())) return false;
    const XMLFieldOptions options = Member_Options(XML_Name_Hash("Speed"));
    return index.Read_Int32_Field(XML_Name_Hash("Speed"), &Speed, &options);
  }
  int32_t Speed = -1;
};

class DataFileTest : public LooseFileTestFolder {
 protected:
  // Moves the file's modification time to seconds since 1970.
  void Set_Time(const std::string& name, time_t seconds) {
    // utimensat takes the access time first and the modification time second; both are set to the
    // same whole second. The ASSERT leaves only this helper, so a failure is reported but the
    // calling test goes on.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Disk_Path(name).c_str(), times, 0), 0);
  }
};

// Callers wrap it in std::string before adding the document, because two character arrays cannot
// be joined with +.
constexpr char DECLARATION[] = "<?xml version=\"1.0\"?>\n";

// Walks one object through a load, a skipped reload, a real reload and a failed one. The steps
// build on each other: each compares the file's time with the one the previous step left.
TEST_F(DataFileTest, ConstantsLoadAndHotReload) {
  Write("c.xml", std::string(DECLARATION) + "<C><Speed>5</Speed></C>");
  Set_Time("c.xml", 1000000);
  SpeedConstants constants;
  ASSERT_TRUE(constants.Load("c.xml"));
  EXPECT_EQ(constants.Speed, 5);
  EXPECT_NE(constants.Get_File_Time(), 0u);
  EXPECT_EQ(constants.Get_File_Name(), "c.xml");

  // Same time: skipped, even with new contents.
  Write("c.xml", std::string(DECLARATION) + "<C><Speed>6</Speed></C>");
  // Writing the file gave it the current time, so the old time is put back after the write; in the
  // other order the reload would see a change.
  Set_Time("c.xml", 1000000);
  constants.Hot_Reload();
  EXPECT_EQ(constants.Speed, 5);
  EXPECT_EQ(constants.Reloads, 0);
  // Touched: loaded again.
  Set_Time("c.xml", 1000001);
  constants.Hot_Reload();
  EXPECT_EQ(constants.Speed, 6);
  EXPECT_EQ(constants.Reloads, 1);
  // Two loads but one reload: the After_Load hook runs for the first load and for the reload,
  // After_Reload only for the latter.
  EXPECT_EQ(constants.Loads, 2);
  // A reload that fails leaves the object unloaded.
  Write("c.xml", std::string(DECLARATION) + "<C></C>");
  Set_Time("c.xml", 1000002);
  constants.Hot_Reload();
  EXPECT_FALSE(constants.Is_Loaded());
  EXPECT_EQ(constants.Get_File_Time(), 0u);
  // After_Reload ran for the failed reload too, so an override cannot take it for granted that the
  // object is loaded.
  EXPECT_EQ(constants.Reloads, 2);
  constants.Hot_Reload();  // not loaded: nothing
  EXPECT_EQ(constants.Reloads, 2);
  EXPECT_FALSE(constants.Load("missing.xml"));
}

TEST_F(DataFileTest, DataFileReloadsWhenTheTimeChanges) {
  Write("d.xml", std::string(DECLARATION) + "<D><Speed>1</Speed></D>");
  Set_Time("d.xml", 2000000);
  SpeedFile file;
  // Nothing has been loaded yet, so there is no file name or time to compare and the answer is
  // false.
  EXPECT_FALSE(file.Reload_If_Changed());
  ASSERT_TRUE(file.Load("d.xml"));
  EXPECT_TRUE(file.Is_Loaded());
  EXPECT_FALSE(file.Reload_If_Changed());
  Write("d.xml", std::string(DECLARATION) + "<D><Speed>2</Speed></D>");
  Set_Time("d.xml", 2000005);
  EXPECT_TRUE(file.Reload_If_Changed());
  EXPECT_EQ(file.Speed, 2);
  // The root element is never closed, so this time the document itself is malformed, not just
  // short of a field.
  Write("d.xml", std::string(DECLARATION) + "<D>");
  Set_Time("d.xml", 2000009);
  EXPECT_FALSE(file.Reload_If_Changed());
  // The reset comes before the load, so a failed reload does not fall back to the loaded state it
  // had before.
  EXPECT_FALSE(file.Is_Loaded());
  EXPECT_FALSE(file.Load("nothing.xml"));
}

TEST_F(DataFileTest, FileListsTakeFileEntriesThatOpen) {
  Write("Data\\XML\\a.xml", "x");
  Write("Data\\XML\\sub\\b.xml", "x");
  Write("Data\\XML\\c.xml", "x");
  Write("outside.xml", "x");
  // A registered file above the working folder, reachable by the name the list builds.
  Write("..\\above.xml", "x");
  Register(".\\Data\\XML\\..\\..\\..\\above.xml");
  Write("list.xml", std::string(DECLARATION) +
                        "<List><File>a.xml</File><file>c.xml</file><Files>c.xml</Files>"
                        "<File>sub\\b.xml</File><File>missing.xml</File>"
                        "<File>..\\..\\outside.xml</File><File>..\\..\\..\\etc\\passwd</File>"
                        "<File>..\\..\\..\\above.xml</File></List>");
  // The stale entry must be gone afterwards: the paths replace what the vector held.
  std::vector<KW_string> paths{"stale"};
  ASSERT_TRUE(Read_XML_File_List("list.xml", paths));
  // The order is that of the list, and the ".." parts stay in the path as written.
  EXPECT_EQ(paths, (std::vector<KW_string>{".\\Data\\XML\\a.xml", ".\\Data\\XML\\sub\\b.xml",
                                           ".\\Data\\XML\\..\\..\\outside.xml"}));
  Write("empty.xml", std::string(DECLARATION) + "<List><Other>a.xml</Other></List>");
  // The document is well formed but has no <File> entry; that also answers false, and the paths of
  // the call before are cleared.
  EXPECT_FALSE(Read_XML_File_List("empty.xml", paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(Read_XML_File_List("nolist.xml", paths));
}

TEST_F(DataFileTest, CollectFoldersDepthFirstWithoutFollowingLinks) {
  std::filesystem::create_directories(Disk_Path("data/a/b"));
  std::filesystem::create_directories(Disk_Path("data/c"));
  // A plain file beside the folders, which must not turn up in the result.
  Write("data\\x", "file");
  // A link back up would loop forever if it were followed.
  std::filesystem::create_directory_symlink("..", Disk_Path("data/a/b/up"));
  std::vector<KW_string> folders;
  ASSERT_TRUE(Collect_Folders("data\\", folders));
  EXPECT_EQ(folders, (std::vector<KW_string>{"data\\", "data\\a\\", "data\\a\\b\\", "data\\c\\"}));
  folders.clear();
  EXPECT_FALSE(Collect_Folders("nowhere\\", folders));
  // The folder asked for is appended before it is known to open, so a false answer can still come
  // with one path.
  EXPECT_EQ(folders, (std::vector<KW_string>{"nowhere\\"}));
}

// Folders whose names on disk hold '\' are left out: each appended path names a folder
// in the tree, and ordinary names with dots are still listed.
TEST_F(DataFileTest, CollectFoldersLeavesOutNamesHoldingBackslashes) {
  // On a POSIX disk '\' is an ordinary character, so each of these is the name of one folder.
  for (const char* name : {"..\\..", "..\\outside", "a\\..\\..\\..", "\\"}) {
    SCOPED_TRACE(name);
    std::error_code ignored;
    // Without this the oddly named folder of one round would still be there in the next.
    std::filesystem::remove_all(Disk_Path("data"), ignored);
    std::filesystem::create_directories(Disk_Path("data/a/..b"));
    std::filesystem::create_directories(Disk_Path("outside"));
    // The name is joined as a path component of its own, so its backslashes reach the disk
    // unchanged.
    std::filesystem::create_directories(Disk_Path("data/a") / name);
    std::vector<KW_string> folders;
    ASSERT_TRUE(Collect_Folders("data\\", folders));
    EXPECT_EQ(folders, (std::vector<KW_string>{"data\\", "data\\a\\", "data\\a\\..b\\"}));
  }
}

// A folder of the tree that is a link, from the start or since its parent was listed,
// is never opened: nothing outside the tree is listed. The hook swaps data\a for a link
// to a folder outside once data\ is listed, before a is opened.
TEST_F(DataFileTest, CollectFoldersNeverListsThroughALink) {
  // If the link were followed, "data\a\" and "data\a\secret\" would appear in the result.
  std::filesystem::create_directories(Outside_Path("outside/secret"));
  struct LinkCase {
    const char* Name;
    bool Swapped;
  };
  for (const LinkCase& c : {LinkCase{"from the start", false}, LinkCase{"swapped in", true}}) {
    std::filesystem::remove_all(Disk_Path("data"));
    std::filesystem::create_directories(Disk_Path("data/a/inner"));
    std::filesystem::create_directories(Disk_Path("data/b"));
    const std::filesystem::path moved = Outside_Path("moved");
    // The folder moved in the first round still holds "inner", and a rename onto a folder that is
    // not empty fails.
    std::filesystem::remove_all(moved);
    if (!c.Swapped) {
      // The real folder has to leave its place first, since a link cannot be created under a name
      // in use.
      std::filesystem::rename(Disk_Path("data/a"), moved);
      std::filesystem::create_directory_symlink(Outside_Path("outside"), Disk_Path("data/a"));
    }
    struct SwapContext {
      std::filesystem::path Folder;
      std::filesystem::path Moved;
      std::filesystem::path Target;
      int Swaps = 0;
    } swap{Disk_Path("data/a"), moved, Outside_Path("outside")};
    // Captures nothing, because only such a lambda converts to the plain function pointer the hook
    // takes; its state comes in through the context.
    auto hook = [](void* context, const KW_string& folder) {
      auto* swap = static_cast<SwapContext*>(context);
      if (folder != "data\\") return;
      std::filesystem::rename(swap->Folder, swap->Moved);
      std::filesystem::create_directory_symlink(swap->Target, swap->Folder);
      ++swap->Swaps;
    };
    if (c.Swapped) Set_Collect_Folders_Hook(hook, &swap);
    std::vector<KW_string> folders;
    const bool found = Collect_Folders("data\\", folders);
    // The context is a local of this round, so the hook is taken out before it goes away.
    Set_Collect_Folders_Hook(nullptr, nullptr);
    EXPECT_TRUE(found) << c.Name;
    EXPECT_EQ(swap.Swaps, c.Swapped ? 1 : 0) << c.Name;
    // b is still listed and the answer is still true: leaving out one folder does not stop the
    // walk over its siblings.
    EXPECT_EQ(folders, (std::vector<KW_string>{"data\\", "data\\b\\"})) << c.Name;
  }
}

// Gives the same answer in every pass and counts how often it was asked.
class CountingFixup : public ReferenceFixupClass {
 public:
  explicit CountingFixup(bool resolves) : Resolves(resolves) {}
  bool Resolve(bool) override {
    ++Calls;
    return Resolves;
  }
  bool Resolves;
  int Calls = 0;
};

// Counts in an int of the caller, because the manager owns the task and frees it after the run,
// when a member could no longer be read.
class Task : public PendingTaskClass {
 public:
  Task(bool answer, int* runs) : Answer(answer), Runs(runs) {}
  bool Run() override {
    ++*Runs;
    return Answer;
  }
  bool Answer;
  int* Runs;
};

TEST(ReferenceManagerTest, FixupsAndPendingTasks) {
  // Starts without a manager, whatever ran before in this process.
  ReferenceManagerClass::Destroy_Instance();
  Process_Reference_Fixups(true, false);  // no manager: nothing
  EXPECT_FALSE(ReferenceManagerClass::Has_Instance());
  ReferenceManagerClass* manager = ReferenceManagerClass::Get_Instance();
  int object = 0;
  manager->Add_Object("Unit", &object);
  EXPECT_EQ(manager->Find_Object("Unit"), &object);
  EXPECT_EQ(manager->Find_Object("None"), nullptr);
  CountingFixup resolved(true), open(false);
  manager->Add_Fixup(&resolved);
  manager->Add_Fixup(&open);
  // With reloads allowed even the resolved fix-up stays in the list, so both are left. The next
  // pass, without reloads, asks it a second time and then drops it.
  Process_Reference_Fixups(false, true);
  EXPECT_EQ(manager->Get_Fixup_Count(), 2u);
  manager->Process_Fixups(false, false);
  EXPECT_EQ(manager->Get_Fixup_Count(), 1u);
  EXPECT_EQ(resolved.Calls, 2);
  // The last pass drops the open fix-up although it still answers false; it was asked once in each
  // of the three passes.
  manager->Process_Fixups(true, false);
  EXPECT_EQ(manager->Get_Fixup_Count(), 0u);
  EXPECT_EQ(open.Calls, 3);

  EXPECT_TRUE(manager->Run_Pending());
  int runs = 0;
  manager->Add_Pending(std::make_unique<Task>(true, &runs));
  manager->Add_Pending(std::make_unique<Task>(false, &runs));
  manager->Add_Pending(std::make_unique<Task>(true, &runs));
  // The false answer stands in the middle, so the count of three shows that the task after it
  // still ran.
  EXPECT_FALSE(manager->Run_Pending());
  EXPECT_EQ(runs, 3);
  // The tasks are gone after their run, so the false answer does not come back.
  EXPECT_TRUE(manager->Run_Pending());
  ReferenceManagerClass::Destroy_Instance();
}

// Adds fix-ups from its Resolve: enough of them to move the manager's list.
class AddingFixup : public ReferenceFixupClass {
 public:
  explicit AddingFixup(std::vector<std::unique_ptr<CountingFixup>>* added) : Added(added) {}
  bool Resolve(bool) override {
    ++Calls;
    for (int i = 0; i < 64; ++i) {
      Added->push_back(std::make_unique<CountingFixup>(true));
      // The manager gets a bare pointer. The fix-up lives on the heap, so its address holds even
      // when the owning vector grows.
      ReferenceManagerClass::Get_Instance()->Add_Fixup(Added->back().get());
    }
    return true;
  }
  std::vector<std::unique_ptr<CountingFixup>>* Added;
  int Calls = 0;
};

TEST(ReferenceManagerTest, FixupsAddedDuringAPassWaitForTheNextOne) {
  ReferenceManagerClass::Destroy_Instance();
  ReferenceManagerClass* manager = ReferenceManagerClass::Get_Instance();
  for (bool last_pass : {false, true}) {
    std::vector<std::unique_ptr<CountingFixup>> added;
    added.reserve(64);
    AddingFixup adder(&added);
    CountingFixup open(false);
    manager->Add_Fixup(&adder);
    manager->Add_Fixup(&open);
    // Two fix-ups go in and 64 are added during the pass. The adder resolves and leaves; the open
    // one stays only if the pass is not the last: 1 + 64 = 65, or 64 for a last pass.
    manager->Process_Fixups(last_pass, false);
    EXPECT_EQ(adder.Calls, 1) << last_pass;
    EXPECT_EQ(open.Calls, 1) << last_pass;
    ASSERT_EQ(added.size(), 64u);
    for (const auto& fixup : added) EXPECT_EQ(fixup->Calls, 0) << "not asked in the pass that added it";
    // Kept: the open one unless the pass was the last, and every one added.
    EXPECT_EQ(manager->Get_Fixup_Count(), last_pass ? 64u : 65u) << last_pass;
    // Empties the list before the round ends; the manager holds bare pointers to locals that are
    // destroyed then.
    manager->Process_Fixups(true, false);
    for (const auto& fixup : added) EXPECT_EQ(fixup->Calls, 1);
    EXPECT_EQ(manager->Get_Fixup_Count(), 0u);
  }
  ReferenceManagerClass::Destroy_Instance();
}

// Every loader reads its files from a mounted archive.
class ArchiveLoaderTest : public LooseFileTestFolder {
 protected:
  void SetUp() override {
    LooseFileTestFolder::SetUp();
    using archive_test::Text_Bytes;
    // The entries are stored in upper case while the tests ask for names such as "Data\XML\c.xml",
    // so each lookup also shows that case does not matter.
    archive_test::ArchiveBuilder builder;
    builder.Add("DATA\\XML\\C.XML", Text_Bytes(std::string(DECLARATION) + "<C><Speed>9</Speed></C>"));
    builder.Add("DATA\\XML\\LIST.XML", Text_Bytes(std::string(DECLARATION) + "<L><File>c.xml</File></L>"));
    builder.Add("DATA\\XML\\SUB\\X.TXT", Text_Bytes("x"), false);
    builder.Add("DATA\\ENUMS\\LIST.XML", Text_Bytes(std::string(DECLARATION) + "<L><F>e.xml</F></L>"));
    builder.Add("DATA\\ENUMS\\E.XML", Text_Bytes(std::string(DECLARATION) + "<E name=\"Arc\"><A/><B/></E>"));
    std::string table;
    // Appends a 32-bit number with its lowest byte first: 1 becomes 01 00 00 00.
    auto put = [&table](uint32_t v) {
      for (int i = 0; i < 4; ++i) table.push_back(char(v >> (8 * i)));
    };
    put(1);
    put(GameTextClass::Text_Id_Key("HI"));
    put(1);
    put(2);
    // The length is given because the string would otherwise end at the zero byte. The two bytes
    // are the UTF-16 letter Y, low byte first.
    table += std::string("Y\0", 2) + "HI";
    builder.Add("DATA\\TEXT_EN-US.LOC", Text_Bytes(table));
    const auto bytes = builder.Build();
    Write("data.trv", std::string(bytes.begin(), bytes.end()));
    Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
    ASSERT_NE(Manager->Add_Trovefile("data.trv", 0, 0, 0), -1);
  }
  // The global pointer is cleared before the manager it points to is destroyed. The enum registry
  // goes too, so that "Arc" does not reach other tests, and the base class comes last, as it came
  // first in SetUp.
  void TearDown() override {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    EnumConverterClass::Destroy_Instance();
    LooseFileTestFolder::TearDown();
  }
  std::unique_ptr<TrovefileManagerClass> Manager;
};

// Disk folders come first, in name order, then the archives' own; a name both hold is
// one folder, listed on disk and in the archives.
TEST_F(ArchiveLoaderTest, CollectFoldersMergesTheDiskAndTheArchives) {
  // "sub" on disk and "SUB" in the archive differ only in case: they come out once, spelled as on
  // disk.
  std::filesystem::create_directories(Disk_Path("Data/XML/sub/deep"));
  std::filesystem::create_directories(Disk_Path("Data/XML/Local"));
  std::vector<KW_string> folders;
  ASSERT_TRUE(Collect_Folders("DATA\\XML\\", folders));
  EXPECT_EQ(folders, (std::vector<KW_string>{"DATA\\XML\\", "DATA\\XML\\Local\\",
                                             "DATA\\XML\\sub\\", "DATA\\XML\\sub\\deep\\"}));
}

TEST_F(ArchiveLoaderTest, LoadersReadFromTheArchive) {
  SpeedConstants constants;
  ASSERT_TRUE(constants.Load("Data\\XML\\c.xml"));
  EXPECT_EQ(constants.Speed, 9);
  EXPECT_EQ(constants.Get_File_Time(), 0u);  // sub-files have no time: never reloaded
  constants.Hot_Reload();
  EXPECT_EQ(constants.Reloads, 0);
  SpeedFile file;
  ASSERT_TRUE(file.Load("Data\\XML\\c.xml"));
  EXPECT_EQ(file.Speed, 9);
  EXPECT_FALSE(file.Reload_If_Changed());

  std::vector<KW_string> paths;
  ASSERT_TRUE(Read_XML_File_List("Data\\XML\\list.xml", paths));
  EXPECT_EQ(paths, std::vector<KW_string>{".\\Data\\XML\\c.xml"});

  std::vector<KW_string> folders;
  ASSERT_TRUE(Collect_Folders("DATA\\XML\\", folders));
  // The archive was given only the file SUB\X.TXT and no entry for the folder, which is known from
  // the file's path alone.
  EXPECT_EQ(folders, (std::vector<KW_string>{"DATA\\XML\\", "DATA\\XML\\SUB\\"}));

  // An existing registry could already hold enums, so it is destroyed and the values below can
  // come only from this archive.
  EnumConverterClass::Destroy_Instance();
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  ASSERT_TRUE(registry->System_Initialize("Data\\Enums\\list.xml", nullptr));
  EXPECT_TRUE(registry->Has_Value("Arc", "B"));

  GameTextClass text;
  ASSERT_TRUE(text.System_Initialize(0, "Data\\Text.dat"));
  // The table was keyed with "HI"; asking for "hi" finds the same text.
  EXPECT_EQ(text.Get_Text("hi"), u"Y");
}

}  // namespace
