/*
 * Exercises thread registration, node timing, the XML reports, the slow-frame check, the browsing
 * cursor and the sampling of profile objects. A typical tree test registers the current thread,
 * builds a root with children, adds time to them, and then compares percentages, counters or the
 * report file with worked values. The profilers, the report counter and the current folder belong
 * to the whole process, so the fixture empties the trees around each of its tests, and report
 * tests read the counter first to learn which file to expect. The disk-space tests also change the
 * process's file-size limit and signal action and put them back. Memory growth is measured in a
 * forked child, so what is allocated there stays out of the test process.
 */
#include "KWStats/ProfileTree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/EnumConverter.h"
#include "KWCore/StringUtils.h"
#include "platform/Threads.h"
#include "testing/TestDeadlines.h"

namespace {

namespace fs = std::filesystem;

// Runs the test in a scratch folder (reports go to the current folder) with empty tables.
class ProfileTreeTest : public ::testing::Test {
 protected:
  // The old folder is saved before the switch, so that TearDown can return to it. The process id
  // in the folder name keeps test processes running at the same time from sharing report files.
  void SetUp() override {
    Previous = fs::current_path();
    Folder = fs::temp_directory_path() / ("kw-profile-" + std::to_string(getpid()));
    fs::create_directories(Folder);
    fs::current_path(Folder);
    Free_Profile_Trees();
    Get_Network_Profiler().Free_Profile_Trees();
  }
  // The current folder is changed back before the scratch folder is deleted, so the process is not
  // left standing in a folder that is gone.
  void TearDown() override {
    Enable_Slow_Frame_Check(false);
    Free_Profile_Trees();
    Get_Network_Profiler().Free_Profile_Trees();
    fs::current_path(Previous);
    fs::remove_all(Folder);
  }

  // Binary mode keeps the bytes as written, so line ends compare exactly. A file that cannot be
  // opened reads as an empty string, which then fails the comparison with the expected text.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The format must take exactly one integer: "_Slow_Frame_Profile_%03d.xml" with 7 gives
  // "_Slow_Frame_Profile_007.xml".
  static std::string Report_Name(const char* format, int32_t number) {
    KW_string name;
    String_Printf(name, format, number);
    return name;
  }

  fs::path Previous;
  fs::path Folder;
};

}  // namespace

TEST_F(ProfileTreeTest, SeventeenthRegistrationLeavesTheTableUnchanged) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  for (uint32_t i = 0; i < 16; ++i) Register_Profile_Thread(1000 + i, nullptr, "T");
  Register_Profile_Thread(2000, nullptr, "Seventeenth");
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(profiler.Get_Thread_Id(i), 1000u + uint32_t(i));
  EXPECT_EQ(profiler.Get_Thread_Id(16), 0u);
  EXPECT_EQ(profiler.Get_Thread_Id(-1), 0u);
  // Starts at 0 so that the count expected below can only have been stored by the search, which
  // reports a thread it does not find as one past the last index.
  int32_t index = 0;
  EXPECT_EQ(profiler.Find_Profile_Thread(index), nullptr);
  EXPECT_EQ(index, PROFILE_THREAD_COUNT);
}

TEST_F(ProfileTreeTest, NeitherFreeNorClaimedIdsRegister) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(0, nullptr, "Zero");
  Register_Profile_Thread(PROFILE_ENTRY_CLAIMED, nullptr, "Claimed");
  for (int32_t i = 0; i < PROFILE_THREAD_COUNT; ++i) EXPECT_EQ(profiler.Get_Thread_Id(i), 0u);
  Write_Profile_Tree_Report();
  EXPECT_EQ(profiler.Get_Report_Text(), "");
}

// Threads register again and again while another writes reports: every reported entry
// is complete.
TEST_F(ProfileTreeTest, ReportsWhileThreadsRegisterSeeOnlyCompleteEntries) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  // Every name is 1003 characters long and differs from the others only in its last three, so a
  // name seen half copied or mixed up is not in the known set.
  std::vector<std::string> names;
  for (int32_t i = 0; i < PROFILE_THREAD_COUNT; ++i)
    names.push_back(std::string(1000, 'n') + std::to_string(100 + i));
  const std::set<std::string> known(names.begin(), names.end());
  const std::string open_tag = "<Profile_Tree name=\"";
#if defined(KW_SANITIZE) || defined(KW_TSAN)
  constexpr int32_t ROUNDS = 300;  // the sanitizers see a race without many rounds
#else
  constexpr int32_t ROUNDS = 800;
#endif
  // Starts below 0 so that the workers, whose first round is 0, wait until the main thread has
  // emptied the tables.
  std::atomic<int32_t> round{-1};
  std::atomic<int32_t> registered{0};
  std::atomic<bool> stop{false};
  // Plain integers are enough here: the reporter alone changes them while it runs, and the main
  // thread reads them after joining it.
  int32_t reports = 0;
  int32_t incomplete = 0;
  std::thread reporter([&] {
    while (!stop.load()) {
      profiler.Write_Profile_Tree_Report();
      ++reports;
      // A reference will do, since no other thread writes reports while this one scans the text.
      const std::string& text = profiler.Get_Report_Text();
      // The tag searched for includes the name attribute, so the bare Profile_Tree line that
      // follows it in a report is not counted as an entry.
      for (size_t at = text.find(open_tag); at != std::string::npos; at = text.find(open_tag, at + 1)) {
        const size_t start = at + open_tag.size();
        if (known.count(text.substr(start, text.find('"', start) - start)) == 0) ++incomplete;
      }
      // The counter already stands at the next number, so the file just written has the number
      // before it. Removing it keeps the scratch folder from filling up over the rounds.
      std::remove(Report_Name("_Slow_Frame_Profile_%03d.xml", profiler.Get_Report_Counter() - 1).c_str());
    }
  });
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < PROFILE_THREAD_COUNT; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int32_t done = 0; done < ROUNDS; ++done) {
        while (round.load() < done && !stop.load()) std::this_thread::yield();
        // The wait also ends when the test stops, and then the round may not have begun, so
        // nothing must be registered.
        if (stop.load()) return;
        Register_Profile_Thread(uint32_t(5000 + i), nullptr, names[size_t(i)].c_str());
        ++registered;
      }
    });
  }
  // The order matters: the trees are freed and the count is zeroed before the round is published.
  // Zeroing it afterwards could wipe out a quick worker's registration, and the wait would then
  // never see the full count.
  for (int32_t r = 0; r < ROUNDS; ++r) {
    Free_Profile_Trees();
    registered.store(0);
    round.store(r);
    // A round that runs out of time ends the loop instead of the test, so that the threads are
    // still stopped and joined.
    if (!test_wait::Until([&] { return registered.load() == PROFILE_THREAD_COUNT; },
                          test_wait::THREAD_EVENT, std::chrono::microseconds(10)))
      break;
    if (r % 100 == 0) {
      std::set<uint32_t> ids;
      for (int32_t i = 0; i < PROFILE_THREAD_COUNT; ++i) ids.insert(profiler.Get_Thread_Id(i));
      EXPECT_EQ(ids.size(), size_t(PROFILE_THREAD_COUNT));
      // The size alone does not prove a full table: with one entry free, its 0 would still make up
      // the number of distinct ids. The set is sorted, so a lowest id of 5000 rules that out.
      EXPECT_EQ(*ids.begin(), 5000u);
      Register_Profile_Thread(7000, nullptr, "Seventeenth");  // full: unchanged
      for (int32_t i = 0; i < PROFILE_THREAD_COUNT; ++i) EXPECT_NE(profiler.Get_Thread_Id(i), 7000u);
    }
  }
  // Must come before the joins: the reporter loops until it sees this, and so may workers waiting
  // for a round that never comes.
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  reporter.join();
  EXPECT_EQ(registered.load(), PROFILE_THREAD_COUNT);
  // Without at least one report, the count of incomplete entries would be 0 without having shown
  // anything.
  EXPECT_GT(reports, 0);
  EXPECT_EQ(incomplete, 0) << "of " << reports << " reports";
}

TEST_F(ProfileTreeTest, PercentagesNeverDivideByZero) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  ProfileNode* child = profiler.Create_Profile_Node(root, "Render");
  ASSERT_NE(child, nullptr);
  // A root has no parent to be compared with and counts as the whole.
  EXPECT_EQ(ProfilerClass::Get_Percent_Of_Parent(root), 100);
  EXPECT_EQ(profiler.Get_Percent_Of_Thread(0, root), 0);  // no calls yet
  ProfilerClass::Add_Node_Time(*root, 0);
  ProfilerClass::Add_Node_Time(*child, 30);
  EXPECT_EQ(ProfilerClass::Get_Percent_Of_Parent(child), 0);  // the parent's total is 0
  // The root's total is now 0 + 90 and the child's is 30, which is 33.3 percent, given as 33.
  ProfilerClass::Add_Node_Time(*root, 90);
  EXPECT_EQ(ProfilerClass::Get_Percent_Of_Parent(child), 33);
  EXPECT_EQ(profiler.Get_Percent_Of_Thread(0, child), 33);
  EXPECT_EQ(profiler.Get_Percent_Of_Thread(5, child), 100);  // no such thread
  EXPECT_EQ(profiler.Get_Percent_Of_Thread(0, nullptr), 100);
}

TEST_F(ProfileTreeTest, AddTimeReachesTheNodeAndItsAncestorsOfRegisteredThreadsOnly) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  ProfileNode* child = profiler.Create_Profile_Node(root, "Physics");
  ProfileNode* leaf = profiler.Create_Profile_Node(child, "Broadphase");
  // Joined at once, so the thread has finished its call before the root is checked.
  std::thread([] { Profiler_Add_Time(500); }).join();  // unregistered: nothing
  EXPECT_EQ(root->Added_Time.load(), 0);
  Profiler_Add_Time(7);  // not in scope: the root
  EXPECT_EQ(root->Added_Time.load(), 7);
  profiler.Set_Profile_Scope(leaf);
  // The time climbs from the leaf to the root: leaf 5, child 5, root 7 + 5 = 12. Each node on the
  // way also gets one call, the root's second after the one that brought the 7.
  Profiler_Add_Time(5);
  EXPECT_EQ(leaf->Added_Time.load(), 5);
  EXPECT_EQ(child->Added_Calls.load(), 1);
  EXPECT_EQ(root->Added_Time.load(), 12);
  EXPECT_EQ(root->Added_Calls.load(), 2);
  // Gives the leaf more than added time, so that the reset has both kinds of counters to clear.
  ProfilerClass::Add_Node_Time(*leaf, 3);
  Reset_Profile_Counters();
  EXPECT_EQ(leaf->Added_Time.load(), 0);
  EXPECT_EQ(leaf->Call_Count.load(), 0);
  EXPECT_EQ(root->Added_Calls.load(), 0);
}

TEST_F(ProfileTreeTest, ThreeNodeReportText) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  ProfileNode* render = profiler.Create_Profile_Node(root, "Render");
  ProfileNode* update = profiler.Create_Profile_Node(root, "Update");
  ProfilerClass::Add_Node_Time(*root, 200);
  ProfilerClass::Add_Node_Time(*render, 150);
  // Adding no time still counts as a call: the report shows 2 calls for Render, while its share
  // stays at 150 of 200, or 75 percent.
  ProfilerClass::Add_Node_Time(*render, 0);
  ProfilerClass::Add_Node_Time(*update, 50);
  // Read before writing, because the report takes this number and moves the counter on.
  const int32_t number = profiler.Get_Report_Counter();
  Write_Profile_Tree_Report();
  const std::string expected =
      "<Profile_Tree name=\"Main\">\n"
      "<Profile_Tree>\n"
      "\t<Node name=\"Frame\" perc_tot=\"100\" perc_parent=\"100\" calls=\"1\">\n"
      "\t\t<Node name=\"Render\" perc_tot=\"75\" perc_parent=\"75\" calls=\"2\">\n"
      "\t\t</Node>\n"
      "\t\t<Node name=\"Update\" perc_tot=\"25\" perc_parent=\"25\" calls=\"1\">\n"
      "\t\t</Node>\n"
      "\t</Node>\n"
      "</Profile_Tree>\n\n\n";
  EXPECT_EQ(Read(Report_Name("_Slow_Frame_Profile_%03d.xml", number)), expected);
  EXPECT_EQ(profiler.Get_Report_Counter(), number + 1);
}

TEST_F(ProfileTreeTest, NetworkReportAndLongNames) {
  ProfilerClass& profiler = Get_Network_Profiler();
  // Registered through the profiler's own method, so that the thread goes into the network
  // profiler's table.
  profiler.Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Net");
  // Must outlive the report, since the node keeps a pointer to this text. Its 300 characters have
  // to appear uncut in the file.
  const std::string long_name(300, 'n');
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, long_name.c_str());
  ProfilerClass::Add_Node_Time(*root, 4);
  const int32_t number = profiler.Get_Report_Counter();
  Write_Network_Profile_Tree_Report();
  EXPECT_EQ(Read(Report_Name("_Large_Frame_Network_Profile_%03d.xml", number)),
            "<NetworkProfile_Tree name=\"Net\">\n<NetworkProfile_Tree>\n\t<Node name=\"" +
                long_name +
                "\" perc_tot=\"100\" perc_parent=\"100\" calls=\"1\">\n\t</Node>\n"
                "</NetworkProfile_Tree>\n\n\n");
}

TEST_F(ProfileTreeTest, SlowFrameWritesOneReportThenPauses) {
  // The check's state is process-wide: a pause an earlier test began runs out, and no
  // previous frame time is left.
  Enable_Slow_Frame_Check(true);
  // Equal frame times are never more than twice the one before, so these calls use up the pause
  // without asking for a report.
  for (int i = 0; i <= 20; ++i) Check_Slow_Frame(1.0f);
  Enable_Slow_Frame_Check(false);
  Check_Slow_Frame(0.0f);
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  // Read after the warm-up calls, so that a report written during them would not upset the count.
  const int32_t number = profiler.Get_Report_Counter();
  Enable_Slow_Frame_Check(true);
  ProfilerClass::Add_Node_Time(*root, 10);
  // The first frame has nothing to be compared with and so writes no report, but it still clears
  // the counters.
  Check_Slow_Frame(10.0f);
  EXPECT_EQ(root->Call_Count.load(), 0);  // counters reset every frame
  // 25 is more than twice the previous 10, so this frame is slow and writes the report.
  Check_Slow_Frame(25.0f);
  EXPECT_EQ(profiler.Get_Report_Counter(), number + 1);
  EXPECT_TRUE(fs::exists(Report_Name("_Slow_Frame_Profile_%03d.xml", number)));
  Check_Slow_Frame(60.0f);  // more than twice again, but within the pause
  EXPECT_EQ(profiler.Get_Report_Counter(), number + 1);
  Enable_Slow_Frame_Check(false);
  // Far more than twice any earlier time, so only the check being off can keep the counter where
  // it is.
  Check_Slow_Frame(500.0f);
  EXPECT_EQ(profiler.Get_Report_Counter(), number + 1);
}

// A report the disk takes only in part leaves no file (a reader would take the part for
// the whole tree); one that fits is written whole. The file-size limit of the process
// stands for the disk's room: a write past it is cut short, then refused.
TEST_F(ProfileTreeTest, AReportNotWrittenWholeLeavesNoFile) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  // The nodes keep their names' texts: literals.
  for (const char* name : {"Input", "Physics", "Animation", "Audio", "Render", "Present"}) {
    ProfilerClass::Add_Node_Time(*profiler.Create_Profile_Node(root, name), 5);
  }
  // Written with no limit set by the test, this report provides the full text that the limited
  // ones are measured against.
  profiler.Write_Profile_Tree_Report();
  // A copy, so that the reports written in the loop cannot change what they are compared with.
  const std::string text = profiler.Get_Report_Text();
  // Keeps the cases distinct: a room of 100 bytes must really be only a part of the text.
  ASSERT_GT(text.size(), 200u);
  struct Case {
    const char* Name;
    rlim_t Room;
  };
  // The two middle sizes pin the boundary: for a text of 300 bytes, room for 299 must leave no
  // file and room for 300 must leave all of it.
  const Case cases[] = {{"no room", 0},
                        {"a part of it", 100},
                        {"one byte short", rlim_t(text.size() - 1)},
                        {"exactly its length", rlim_t(text.size())},
                        {"no limit", RLIM_INFINITY}};
  // By default SIGXFSZ ends the process when a write goes past the file-size limit. Ignored, it
  // lets the write fail with an error that the report code can handle, so this must be in place
  // before any limit is lowered.
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rlimit limit = previous_limit;
    // Only the soft limit changes, so it can be raised again without privileges. It may not exceed
    // the hard limit, which is why the unlimited case is capped there.
    limit.rlim_cur = std::min(c.Room, previous_limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int32_t number = profiler.Write_Profile_Tree_Report();
    // Restored before anything is checked, because the limit holds for every file the process
    // writes, including the test's own output if that goes to a file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    // A report that could not be stored still uses up its number, and its text stays complete in
    // memory.
    EXPECT_EQ(profiler.Get_Report_Counter(), number + 1);
    EXPECT_EQ(profiler.Get_Report_Text(), text);
    const std::string name = Report_Name("_Slow_Frame_Profile_%03d.xml", number);
    if (c.Room >= text.size()) {
      EXPECT_EQ(Read(name), text);
    } else {
      // The streamed part is evaluated only when the check fails, that is, when the file exists;
      // asking for the size of a missing file would throw.
      EXPECT_FALSE(fs::exists(name)) << fs::file_size(name) << " of " << text.size() << " bytes left";
    }
  }
  sigaction(SIGXFSZ, &previous_action, nullptr);
}

// The report's name is found as every file name of the library is: when only a name of
// another case exists (an older report written so), the report is written over that
// file. A report cut short there must go too, not a file under the exact name, which
// does not exist; one that fits is written whole there.
TEST_F(ProfileTreeTest, AReportCutShortUnderANameOfAnotherCaseLeavesNoFile) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  for (const char* name : {"Input", "Physics", "Render"}) {
    ProfilerClass::Add_Node_Time(*profiler.Create_Profile_Node(root, name), 5);
  }
  profiler.Write_Profile_Tree_Report();
  const std::string text = profiler.Get_Report_Text();
  // Makes sure that the 50-byte room below is smaller than the whole report.
  ASSERT_GT(text.size(), 100u);
  const rlim_t rooms[] = {0, 50, rlim_t(text.size() - 1), rlim_t(text.size())};
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  for (const rlim_t room : rooms) {
    SCOPED_TRACE(testing::Message() << "room " << room << " of " << text.size());
    // The number is needed before the report is written, since the older file must already lie
    // under the matching name.
    const int32_t next = profiler.Get_Report_Counter();
    const std::string exact = Report_Name("_Slow_Frame_Profile_%03d.xml", next);
    const std::string other_case = Report_Name("_slow_frame_profile_%03d.XML", next);
    {
      // The inner block closes the stream, so the older text is on disk before the limit is
      // lowered and the report looks for its file.
      std::ofstream older(other_case, std::ios::binary);
      older << "an older report";
    }
    rlimit limit = previous_limit;
    limit.rlim_cur = std::min(room, previous_limit.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int32_t number = profiler.Write_Profile_Tree_Report();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    // Had the report taken another number, the planted file would not match its name and the
    // checks below would prove nothing.
    ASSERT_EQ(number, next);
    // Holds whatever the room: the report must not create a second file beside the older one.
    EXPECT_FALSE(fs::exists(exact));
    if (room >= text.size()) {
      EXPECT_EQ(Read(other_case), text);
    } else {
      EXPECT_FALSE(fs::exists(other_case))
          << fs::file_size(other_case) << " of " << text.size() << " bytes left";
    }
    // Clears away the report that fitted. When the file is already gone, the call just returns
    // false.
    fs::remove(other_case);
  }
  sigaction(SIGXFSZ, &previous_action, nullptr);
}

TEST_F(ProfileTreeTest, FirstReportIsNumberZero) {
  // Freeing the trees does not set the counter back, so number 0 is seen only when no earlier test
  // in this process has written a report.
  if (Get_Frame_Profiler().Get_Report_Counter() != 0) GTEST_SKIP() << "reports written earlier";
  Write_Profile_Tree_Report();
  EXPECT_TRUE(fs::exists("_Slow_Frame_Profile_000.xml"));
}

TEST_F(ProfileTreeTest, CursorBrowsesThreadsAndNodes) {
  ProfilerClass& profiler = Get_Frame_Profiler();
  Register_Profile_Thread(Get_Current_Thread_Id(), nullptr, "Main");
  ProfileNode* root = profiler.Create_Profile_Node(nullptr, "Frame");
  ProfileNode* a = profiler.Create_Profile_Node(root, "A");
  profiler.Create_Profile_Node(root, "B");
  profiler.Create_Profile_Node(a, "A1");
  ProfileNodeCursor cursor;
  cursor.Initialize();
  cursor.Select(3);  // no thread there
  EXPECT_EQ(cursor.Thread_Index, -1);
  // With no thread chosen, Select picks a thread by its index; once inside one, it picks a child
  // by its place. A null Node with a thread chosen means the thread's top level, whose children
  // are A and B.
  cursor.Select(0);
  EXPECT_EQ(cursor.Thread_Index, 0);
  EXPECT_EQ(cursor.Get_Child_Count(), 2);
  cursor.Select(1);  // B has no children: stays
  EXPECT_EQ(cursor.Node, nullptr);
  cursor.Select(0);
  EXPECT_EQ(cursor.Node, a);
  EXPECT_EQ(cursor.Get_Child_Count(), 1);
  cursor.Next();
  EXPECT_EQ(std::string(cursor.Node->Name), "B");
  // B is the last child, so the step leads back up to the thread's level.
  cursor.Next();
  EXPECT_EQ(cursor.Node, nullptr);
  cursor.Next();  // at a thread's level: back to no thread
  EXPECT_EQ(cursor.Thread_Index, -1);
  EXPECT_EQ(cursor.Thread_Id, 0u);
}

TEST(ProfileObjects, SamplesByTypeAndKey) {
  const NameRefClass tank("Tank");
  Enable_Profile_Objects();
  Enable_Profile_Objects();  // empties what an earlier test left
  uint32_t largest = 0;
  // The instance is asked for only if there is one. An enum left by an earlier test makes the case
  // without a type enum impossible to try, so that case is then skipped.
  const bool had_enum = EnumConverterClass::Has_Instance() &&
                        EnumConverterClass::Get_Instance()->Find_Max_Value(
                            PROFILE_OBJECT_TYPE_ENUM, largest);
  if (!had_enum) Record_Profile_Object({1, tank, 2, 10});  // no type enum yet: dropped
  ASSERT_TRUE(EnumConverterClass::Create_Instance()->Add_Enum(PROFILE_OBJECT_TYPE_ENUM, "Unit", 1,
                                                              false));
  Record_Profile_Object({1, tank, 2, 10});
  Record_Profile_Object({1, tank, 2, 10});
  Record_Profile_Object({1, tank, 3, 10});  // another count: another key
  Record_Profile_Object({3, tank, 2, 10});  // beyond the table: dropped
  std::vector<ProfileObjectRecord> records = Get_Profile_Object_Records(1);
  // Two records from three accepted samples: the pair with count 2 shares a key, and count 3 has
  // its own. A sample kept from before the enum existed would show up as a third one under count
  // 2.
  ASSERT_EQ(records.size(), 2u);
  for (const ProfileObjectRecord& record : records) {
    EXPECT_EQ(record.Name, tank);
    EXPECT_EQ(record.Key, Profile_Object_Key({1, tank, record.Count, 10}));
    EXPECT_EQ(record.Samples.size(), record.Count == 2 ? 2u : 1u);
  }
  EXPECT_TRUE(Get_Profile_Object_Records(3).empty());
  Disable_Profile_Objects();
  // Count 5 would make a new key and so a third record; the two that remain show that nothing is
  // taken while sampling is off, and that earlier records can still be read.
  Record_Profile_Object({1, tank, 5, 10});
  EXPECT_EQ(Get_Profile_Object_Records(1).size(), 2u);
  Enable_Profile_Objects();
  Enable_Profile_Objects();  // on already: empties
  EXPECT_TRUE(Get_Profile_Object_Records(1).empty());
  Disable_Profile_Objects();
}

namespace {

// A field of /proc/self/status in KiB; -1 when it cannot be read.
int64_t Status_KiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The field must stand at the start of the line and include its colon. The conversion skips the
  // blanks after it and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  return -1;
}

// Runs work in a child process (the enum and the sampler are process-wide): the growth
// of the child's peak resident memory in bytes, or -1 when the child failed or died.
template <typename Work>
int64_t Child_Peak_Growth(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int64_t growth = -1;
    // On Linux, writing 5 to clear_refs sets the peak resident size back to the current one.
    // Without that, an earlier, higher peak inherited in the count could hide or inflate the
    // growth caused by the work.
    const int clear = open("/proc/self/clear_refs", O_WRONLY);
    if (clear >= 0 && write(clear, "5", 1) == 1) {  // the peak starts again here
      const int64_t base = Status_KiB("VmRSS:");
      // With a base of 10000 KiB and a peak of 12000 KiB, the growth is 2000 * 1024 = 2048000
      // bytes. If the work returns false, the -1 is sent instead.
      if (work()) growth = (Status_KiB("VmHWM:") - base) * 1024;
    }
    if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be printed a second time.
    _exit(0);
  }
  // The parent has to close its own writing end, or the read below would wait forever for a child
  // that died without sending anything.
  close(fds[1]);
  int64_t growth = -1;
  if (child < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  // The child is waited for even when nothing could be read, so that it does not remain as a
  // zombie. A value that arrived counts only if the child also exited normally with 0.
  if (child > 0 && (waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0))
    growth = -1;
  return growth;
}

}  // namespace

// An enum whose largest value is huge sizes nothing: one sample each, and the process
// lives with a few MiB more at most.
TEST(ProfileObjects, HugeLargestTypeValueSizesNothing) {
  // Each value runs in its own child, so one enum cannot affect the other. A table with even one
  // byte per type, once filled, would take about 38 MiB for the smaller value, well above the
  // bound of 8 MiB.
  for (const uint32_t largest : {40000000u, 200000000u}) {
    const int64_t growth = Child_Peak_Growth([largest] {
      const NameRefClass tank("Tank");
      EnumConverterClass::Create_Instance()->Add_Enum(PROFILE_OBJECT_TYPE_ENUM, "Huge", largest,
                                                      false);
      Enable_Profile_Objects();
      Enable_Profile_Objects();
      Record_Profile_Object({largest, tank, 1, 10});
      Record_Profile_Object({largest + 2, tank, 1, 10});  // beyond the enum: dropped
      // The outcome travels back as the return value, because a failed expectation inside the
      // child would not be recorded in the parent.
      const bool one = Get_Profile_Object_Records(largest).size() == 1 &&
                       Get_Profile_Object_Records(largest + 2).empty();
      Disable_Profile_Objects();
      return one;
    });
    // Checked separately because the -1 of a failed child would pass the upper bound below.
    EXPECT_GE(growth, 0) << "largest " << largest << ": the child failed or died";
    EXPECT_LT(growth, 8 * 1024 * 1024) << "largest " << largest;
  }
}
