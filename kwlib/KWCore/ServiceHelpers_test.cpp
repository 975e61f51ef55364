/*
 * Exercises the service helpers from both sides: installing, stopping and deleting through the
 * manager connection, and running a service, either as a spawned probe process or on a thread of
 * the test process. The probe writes lines to an output file, and the tests wait for "running"
 * there before they send a stop, then count its "stop" lines to learn how many stops arrived. A
 * recording manual clock replaces the library clock where poll intervals are checked, so long
 * waits pass quickly. Standard output is redirected around stop calls whose printed text is
 * compared. The fixture gives its tests a registry and runtime folder of their own and closes the
 * shared connection afterwards.
 */
#include "KWCore/ServiceHelpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/ManualClock.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/TestDeadlines.h"

// Passed to posix_spawn, so the probe inherits the environment as it stands in this process at
// that moment.
extern char** environ;

namespace {

// A file that does not exist yet reads as an empty string, so a caller may poll for output before
// the probe has created it.
std::string Read_Text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares whole lines, so a half-written "runn" does not count as "running". A last line without
// a newline is still compared.
size_t Count_Lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string got; std::getline(in, got);) count += got == line ? 1 : 0;
  return count;
}

// Redirects standard output into a file while it lives.
class StdoutCapture {
 public:
  // The path depends only on the process id, so two captures alive at once in one process would
  // truncate and share one file.
  StdoutCapture() : Path(std::filesystem::temp_directory_path() /
                         ("kw-stdout-" + std::to_string(getpid()))) {
    // Text buffered before the capture must go to the real output now, or it would be flushed into
    // the file later.
    fflush(stdout);
    Saved = dup(1);
    const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    // Descriptor 1 now refers to the same open file, so this one is no longer needed.
    close(fd);
  }
  ~StdoutCapture() {
    // The file is removed here, so Text must be called while the object lives; calling it after
    // Restore still works.
    Restore();
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
  }
  std::string Text() {
    fflush(stdout);
    return Read_Text(Path);
  }
  // Runs at most once in effect: tests call it early so that later failure messages reach the real
  // output, and the destructor calls it again.
  void Restore() {
    if (Saved < 0) return;
    // Without this flush, captured text still in the buffer would come out on the real output
    // after the switch.
    fflush(stdout);
    dup2(Saved, 1);
    close(Saved);
    Saved = -1;
  }

 private:
  std::filesystem::path Path;
  int Saved = -1;
};

// A manual clock that records every sleep. Its short real sleep only paces a polling loop
// (no test's outcome depends on it): the waits that must end by the service's doing are
// unbounded on this clock.
class RecordingClock : public ManualClock {
 public:
  // The list is locked only while the entry is added, not during the sleeps, so another thread can
  // read the list while a stop is polling.
  void Sleep(uint32_t milliseconds) override {
    {
      std::lock_guard<std::mutex> hold(Mutex);
      Sleeps.push_back(milliseconds);
    }
    ManualClock::Sleep(milliseconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returns a copy made under the lock, because a stop on another thread may be adding entries at
  // the same time.
  std::vector<uint32_t> Get_Sleeps() {
    std::lock_guard<std::mutex> hold(Mutex);
    return Sleeps;
  }

 private:
  std::mutex Mutex;
  std::vector<uint32_t> Sleeps;
};

// The service probe as a child process.
class ServiceProbe {
 public:
  // The probe's arguments are positional: name, output file, stop wait hint, release file, then
  // the service's start arguments. Tests that never create a release file pass "-".
  ServiceProbe(const std::string& name, const std::string& output, uint32_t stop_wait_hint,
               const std::string& release, std::vector<std::string> start_arguments = {}) {
    std::vector<std::string> args = {KW_SERVICE_PROBE_PATH, name, output,
                                      std::to_string(stop_wait_hint), release};
    args.insert(args.end(), start_arguments.begin(), start_arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // After a failed spawn the process id is not specified; -1 makes Started false and keeps the
    // destructor from signalling another process.
    if (posix_spawn(&Pid, KW_SERVICE_PROBE_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
      Pid = -1;
    }
  }
  // Covers tests that leave early on a failed assertion. SIGKILL also ends a process held by
  // SIGSTOP, and the wait keeps it from remaining as a zombie.
  ~ServiceProbe() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      Wait();
    }
  }
  // The exit status, -1 when it did not exit normally.
  int Wait() {
    // A second call gives the remembered status, as the process can be reaped only once.
    if (Pid <= 0) return Exit_Code;
    int status = 0;
    if (waitpid(Pid, &status, 0) == Pid) Exit_Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the id may be reused by the system, so the destructor must not send a signal to
    // it.
    Pid = -1;
    return Exit_Code;
  }
  bool Started() const { return Pid > 0; }
  pid_t Get_Pid() const { return Pid; }

 private:
  pid_t Pid = -1;
  int Exit_Code = -1;
};

class ServiceHelpersTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the connection is closed while its
  // registry and runtime folder still exist.
  void TearDown() override { Close_Service_Manager(); }

  // Needs an open connection, else it gives false. The display name stays empty and so falls back
  // to the service name.
  bool Install(const std::string& name, const std::string& password = "") {
    ServiceInstallStruct install;
    install.Executable_Path = KW_SERVICE_PROBE_PATH;
    install.Service_Name = name;
    install.Demand_Start = true;
    install.Password = password;
    return Install_Service(install);
  }
  bool Wait_For_Line(const std::string& line) {
    return test_wait::Until([&] { return Count_Lines(Read_Text(Output), line) > 0; },
                            test_wait::PROCESS_EVENT);
  }

  ScopedRegistryRoot Registry;
  // Must stay above Output and Release, whose initializers use its path.
  ScopedRuntimeFolder Runtime{"kw-service-test"};
  std::string Output = Runtime.Path() + "/probe.txt";
  std::string Release = Runtime.Path() + "/release";
};

// The fallback text prints the state as a signed number, which is why 0xFFFFFFFF comes out as -1.
TEST(ServiceStateNameTest, NamesEachStateAndFormatsOthersPerThread) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "SERVICE_STOPPED"},          {2, "SERVICE_START_PENDING"},
      {3, "SERVICE_STOP_PENDING"},     {4, "SERVICE_RUNNING"},
      {5, "SERVICE_CONTINUE_PENDING"}, {6, "SERVICE_PAUSE_PENDING"},
      {7, "SERVICE_PAUSED"},           {0, "Unknown Service State 0"},
      {8, "Unknown Service State 8"},  {0xFFFFFFFFu, "Unknown Service State -1"}};
  for (const auto& [state, name] : cases) EXPECT_STREQ(Get_Service_State_Name(state), name);

  // This pointer must survive a call on another thread, which formats 99 into that thread's own
  // buffer.
  const char* mine = Get_Service_State_Name(42);
  std::string other;
  std::thread([&] { other = Get_Service_State_Name(99); }).join();
  EXPECT_STREQ(mine, "Unknown Service State 42");
  EXPECT_EQ(other, "Unknown Service State 99");
}

// A hint of 50000 gives 5000; 2000 gives 200, raised to 1000; 500000 gives 50000, lowered to
// 10000. The hints 10000 and 100000 land exactly on the limits.
TEST(ServiceStateNameTest, PollIntervalIsATenthOfTheWaitHintWithinLimits) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {50000, 5000}, {2000, 1000}, {0, 1000}, {10000, 1000}, {30000, 3000}, {100000, 10000},
      {500000, 10000}};
  for (const auto& [hint, interval] : cases) {
    EXPECT_EQ(Get_Service_Poll_Interval(hint), interval) << hint;
  }
}

TEST(ServiceControlHandlerTest, AnswersByControlCode) {
  // The context carries the service object. With none, even STOP gets 120, the answer other
  // controls get when they are not handled.
  EXPECT_EQ(ServiceStatusClass::Control_Handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), 120u);

  // Static because a stop callback is a plain function pointer, so its lambda cannot capture. The
  // assignment below resets the count when the test is repeated in one process.
  static int stops = 0;
  stops = 0;
  ServiceStatusClass service;
  // Nothing registered: the handler still answers, the reports send nothing.
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 0},   {4, 0},  {2, 0},   {3, 0},  {5, 0},
                                                 {6, 120}, {10, 120}, {14, 120}, {15, 0}, {0, 0}};
  for (const auto& [control, result] : cases) {
    EXPECT_EQ(ServiceStatusClass::Control_Handler(control, 0, nullptr, &service), result)
        << control;
  }
  EXPECT_EQ(service.Report_Service_Running(), 0);
  EXPECT_EQ(service.Report_Service_Stopped(), 0);
  EXPECT_EQ(service.Report_Service_Progress(10), 0);
  EXPECT_EQ(service.Get_Current_State(), SERVICE_STOPPED);

  // With a stop callback, only STOP reaches it.
  ServiceStatusClass with_stop;
  ScopedRegistryRoot registry;
  ScopedRuntimeFolder runtime;
  // The run is refused, as the fresh registry holds no such service, but the object keeps the stop
  // callback it was given. The loop below relies on that.
  EXPECT_FALSE(with_stop.Run_As_Service([](const char*) { return 0; }, "NotInstalled",
                                        [](uint32_t) { ++stops; }));
  for (uint32_t control : {1u, 4u, 6u, 15u}) {
    ServiceStatusClass::Control_Handler(control, 0, nullptr, &with_stop);
  }
  EXPECT_EQ(stops, 1);
}

TEST_F(ServiceHelpersTest, OneConnectionPerMachine) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  const uint32_t first = Get_Service_Manager_Handle();
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(Open_Service_Manager(""));
  EXPECT_EQ(Get_Service_Manager_Handle(), first);
  EXPECT_EQ(Service_Manager_Open_Count(), 1u);

  // A different spelling of this machine counts as another machine name: the old connection is
  // closed and a new one opened, so the open count stays at 1.
  ASSERT_TRUE(Open_Service_Manager("localhost"));
  const uint32_t local = Get_Service_Manager_Handle();
  EXPECT_NE(local, first);
  EXPECT_TRUE(Open_Service_Manager("LocalHost"));
  EXPECT_EQ(Get_Service_Manager_Handle(), local);
  EXPECT_EQ(Service_Manager_Open_Count(), 1u);

  // Another machine is out of reach; the old connection is closed all the same.
  EXPECT_FALSE(Open_Service_Manager("build-server.example"));
  EXPECT_EQ(Get_Service_Manager_Handle(), 0u);
  EXPECT_EQ(Service_Manager_Open_Count(), 0u);
  EXPECT_FALSE(Service_Exists("Anything"));

  ASSERT_TRUE(Open_Service_Manager("."));
  Close_Service_Manager();
  EXPECT_EQ(Service_Manager_Open_Count(), 0u);
  EXPECT_EQ(Get_Service_Manager_Machine(), "");
}

TEST_F(ServiceHelpersTest, InstallKeepsTheAccountButNeverThePassword) {
  const std::string password = "Pa55-word-of-the-account";
  EXPECT_FALSE(Install("KWProbe", password));  // no connection
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ServiceInstallStruct install;
  install.Executable_Path = "/opt/kw/probe";
  install.Service_Name = "KWProbe";
  install.Description = "Probe service";
  install.Account_Name = "probe-user";
  install.Password = password;
  ASSERT_TRUE(Install_Service(install));
  // The name is taken now, so an identical second install is refused.
  EXPECT_FALSE(Install_Service(install));  // exists
  EXPECT_TRUE(Service_Exists("KWProbe"));
  EXPECT_TRUE(Service_Exists("kwprobe"));
  EXPECT_FALSE(Service_Exists("KWOther"));
  EXPECT_FALSE(Service_Exists("bad\\name"));

  ServiceConfigStruct config;
  ASSERT_EQ(Service_Query_Config(Get_Service_Manager_Handle(), "KWProbe", config), ERROR_SUCCESS);
  EXPECT_EQ(config.Image_Path, "/opt/kw/probe");
  EXPECT_EQ(config.Display_Name, "KWProbe");
  EXPECT_EQ(config.Account, "probe-user");
  EXPECT_EQ(config.Description, "Probe service");
  EXPECT_EQ(config.Start_Type, SERVICE_AUTO_START);
  ASSERT_TRUE(Install("KWDemand"));
  ASSERT_EQ(Service_Query_Config(Get_Service_Manager_Handle(), "KWDemand", config), ERROR_SUCCESS);
  EXPECT_EQ(config.Start_Type, SERVICE_DEMAND_START);

  // Searches the files under both the registry root and the runtime folder, after an install that
  // was given the password.
  for (const std::string& root : {Registry.Path(), Runtime.Path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(Read_Text(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ServiceHelpersTest, ServiceNothingServesStopsAtOnce) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ASSERT_TRUE(Install("KWIdle"));
  StdoutCapture capture;
  EXPECT_TRUE(Stop_Service("KWIdle", 1000));
  EXPECT_FALSE(Stop_Service("KWMissing", 1000));
  EXPECT_TRUE(Delete_Service("KWIdle"));
  EXPECT_FALSE(Service_Exists("KWIdle"));
  EXPECT_FALSE(Delete_Service("KWIdle"));
  // Restored before the comparison, so that a failure message is not written into the capture
  // file.
  capture.Restore();
  // One line comes from the stop and one from the delete of KWIdle. The calls on missing services
  // print nothing, and no poll line appears because the service was already stopped.
  EXPECT_EQ(capture.Text(), "Service Stopped\nService Stopped\n");
  // A name that is not installed cannot run as a service.
  ServiceStatusClass service;
  EXPECT_FALSE(service.Run_As_Service([](const char*) { return 0; }, "KWIdle", nullptr));
}

TEST_F(ServiceHelpersTest, StopReachesTheServiceInAnotherProcess) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ASSERT_TRUE(Install("KWProbe"));
  // A hint of 2000 gives a tenth of 200 ms, raised to the 1000 ms minimum that the recorded sleeps
  // are checked against. The arguments "a" and "b" reach the probe joined as "ab".
  ServiceProbe probe("KWProbe", Output, 2000, "-", {"a", "b"});
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(Wait_For_Line("running"));
  EXPECT_EQ(Count_Lines(Read_Text(Output), "line:ab"), 1u);

  ServiceStatusStruct status;
  ASSERT_EQ(Service_Query_Status(Get_Service_Manager_Handle(), "KWProbe", status), ERROR_SUCCESS);
  EXPECT_EQ(status.Current_State, SERVICE_RUNNING);
  // The stop and shutdown bits together, as in CONTROLS_ACCEPTED.
  EXPECT_EQ(status.Controls_Accepted, 5u);
  EXPECT_EQ(status.Service_Type, SERVICE_WIN32_OWN_PROCESS);
  // A second process cannot serve the same service.
  ServiceProbe second("kwprobe", Runtime.Path() + "/second.txt", 0, "-");
  EXPECT_EQ(second.Wait(), 1);

  RecordingClock clock;
  StdoutCapture capture;
  // No bound on the manual clock: the stop ends when the service stops, however slowly.
  const bool stopped = Stop_Service("KWProbe", 0xFFFFFFFFu);
  capture.Restore();
  EXPECT_TRUE(stopped);
  const std::string text = capture.Text();
  // The closing line is 16 characters long with its newline; the number of poll lines before it
  // depends on how fast the probe stops.
  EXPECT_EQ(text.substr(text.size() - 16), "Service Stopped\n");
  for (uint32_t sleep : clock.Get_Sleeps()) EXPECT_EQ(sleep, 1000u);
  EXPECT_EQ(probe.Wait(), 0);
  // Counted after the probe has exited, when its output can no longer grow.
  EXPECT_EQ(Count_Lines(Read_Text(Output), "stop"), 1u);
}

TEST_F(ServiceHelpersTest, NoSecondStopWhileStopPending) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ASSERT_TRUE(Install("KWSlow"));
  // The hint of 50000 makes each poll 5000 ms. The probe stays stop pending until the release file
  // appears.
  ServiceProbe probe("KWSlow", Output, 50000, Release);
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(Wait_For_Line("running"));

  RecordingClock clock;
  StdoutCapture capture;
  // The service stays stop pending: the first wait gives up after its timeout.
  EXPECT_FALSE(Stop_Service("KWSlow", 20000));
  // After four polls exactly 20,000 ms have passed, which is not yet more than the timeout, so a
  // fifth follows and the wait ends at 25,000.
  const size_t first_polls = clock.Get_Sleeps().size();
  EXPECT_EQ(first_polls, 5u);  // 5000 ms each, false once more than 20,000 ms passed

  bool second_result = false;
  // Runs on its own thread because the call cannot return until this test creates the release
  // file. The result is read only after the join.
  std::thread second([&] { second_result = Stop_Service("KWSlow", 0xFFFFFFFFu); });
  // Waiting for three further polls shows that the second call is really waiting on the pending
  // stop before the service is released.
  ASSERT_TRUE(test_wait::Until([&] { return clock.Get_Sleeps().size() > first_polls + 2; },
                               test_wait::PROCESS_EVENT));
  { std::ofstream release(Release); }
  second.join();
  capture.Restore();
  EXPECT_TRUE(second_result);
  for (uint32_t sleep : clock.Get_Sleeps()) EXPECT_EQ(sleep, 5000u);
  EXPECT_EQ(probe.Wait(), 0);
  // Two stop calls, yet the service saw one STOP: the second call found it stop pending and only
  // polled.
  EXPECT_EQ(Count_Lines(Read_Text(Output), "stop"), 1u);
  EXPECT_EQ(Count_Lines(capture.Text(), "Service Stopped"), 1u);
}

// A service whose process is stopped (SIGSTOP) with its queue full of others' datagrams:
// a stop gives false within the stop wait's stated bound instead of waiting for room in
// the queue; once the process runs again, a stop reaches it.
TEST_F(ServiceHelpersTest, AStoppedServiceHoldsAStopNoLongerThanItsBound) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ASSERT_TRUE(Install("KWStuck"));
  ServiceProbe probe("KWStuck", Output, 0, "-");
  ASSERT_TRUE(probe.Started());
  ASSERT_TRUE(Wait_For_Line("running"));
  const pid_t pid = probe.Get_Pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  int wait_status = 0;
  // The signal is only sent above; this waits until the process is really stopped. An exit would
  // also end the wait, which the next assertion rules out.
  ASSERT_TRUE(test_wait::Until(
      [&] { return waitpid(pid, &wait_status, WUNTRACED | WNOHANG) == pid; },
      test_wait::PROCESS_EVENT));
  ASSERT_TRUE(WIFSTOPPED(wait_status));

  // Non-blocking, so that a full queue ends the loop below with EAGAIN instead of hanging the
  // test.
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(filler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The service's socket lies in the runtime folder under a file name made from the lower-case
  // service name.
  const std::string path =
      Get_Runtime_Folder_Path() + "/" + Make_Runtime_Object_File_Name("kwstuck", ".svc");
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  size_t queued = 0;
  while (sendto(filler, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 4) {
    ++queued;
  }
  // Checked directly after the loop, before another call can change errno. Any other error would
  // mean the queue was not full.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(queued, 0u);
  // Datagrams already sent stay in the service's queue after the sender closes, so it remains
  // full.
  close(filler);

  constexpr uint32_t TEST_REPLY_TIMEOUT_MS = 1000;
  constexpr uint32_t STOP_TIMEOUT_MS = 1000;
  Service_Set_Reply_Timeout_For_Tests(int(TEST_REPLY_TIMEOUT_MS));
  // Undoes the shortened timeout also when a failed assertion leaves the test early, so it does
  // not carry over into later tests.
  struct TimeoutRestore {
    ~TimeoutRestore() { Service_Set_Reply_Timeout_For_Tests(0); }
  } timeout_restore;
  // 1000 for the timeout, 10,000 for the longest poll and 3 x 1000 for the exchanges make 14,000
  // ms, plus the allowance for a prompt return.
  const auto bound = std::chrono::milliseconds(STOP_TIMEOUT_MS + SERVICE_MAX_POLL_INTERVAL_MS +
                                               3 * TEST_REPLY_TIMEOUT_MS) +
                     kw_test::PROMPT_RETURN;
  bool stopped = true;
  std::chrono::steady_clock::duration took{};
  // The last argument lets the probe run again, so that a stop still held by it can finish.
  const bool returned = kw_test::Returns_Within(
      bound,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        stopped = Stop_Service("KWStuck", STOP_TIMEOUT_MS);
        took = std::chrono::steady_clock::now() - start;
      },
      [&] { kill(pid, SIGCONT); });
  EXPECT_TRUE(returned);
  if (returned) {
    RecordProperty("stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_FALSE(stopped);
  // The refused STOP must not have reached the service.
  EXPECT_EQ(Count_Lines(Read_Text(Output), "stop"), 0u);

  Service_Set_Reply_Timeout_For_Tests(0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // Installed only now: the held stop above had to run in real time, since its bound is measured
  // on the steady clock.
  RecordingClock clock;
  StdoutCapture capture;
  EXPECT_TRUE(Stop_Service("KWStuck", 0xFFFFFFFFu));
  capture.Restore();
  EXPECT_EQ(probe.Wait(), 0);
  // One in total over both calls, so the first attempt left no late STOP behind.
  EXPECT_EQ(Count_Lines(Read_Text(Output), "stop"), 1u);
}

// In this process: the routine's command line and the reports' values.
struct InProcessRecord {
  std::string Line;
  uint32_t Start_State = 0, Start_Check_Point = 0, Start_Wait_Hint = 0;
  uint32_t Progress_Check_Point = 0, Progress_Wait_Hint = 0, Queried_State = 0;
};
// Global because the main callback is a plain function without a context. It is written on the
// service's thread and read once Run_As_Service has returned.
InProcessRecord Record;

// Runs inside Service_Main, where the current service is set, and collects values for the test to
// check afterwards.
int Record_Service(const char* command_line) {
  ServiceStatusClass* service = ServiceStatusClass::Get_Current();
  Record.Line = command_line;
  Record.Start_State = service->Get_Current_State();
  Record.Start_Check_Point = service->Get_Check_Point();
  Record.Start_Wait_Hint = service->Get_Wait_Hint();
  // The two reports move the check point from 1 to 3. The wait hint drops from 5000 to 3000, and
  // the later 9000 does not raise it again.
  service->Report_Service_Progress(3000);
  service->Report_Service_Progress(9000);
  Record.Progress_Check_Point = service->Get_Check_Point();
  Record.Progress_Wait_Hint = service->Get_Wait_Hint();
  ServiceStatusStruct status;
  // Asks the manager rather than the object, to show that progress reports leave the sent state at
  // start pending.
  Service_Query_Status(Get_Service_Manager_Handle(), "KWInProcess", status);
  Record.Queried_State = status.Current_State;
  // The callback must report stopped itself. The 7 it then returns does not make the run count as
  // failed.
  service->Report_Service_Stopped();
  return 7;
}

TEST_F(ServiceHelpersTest, ServiceMainJoinsArgumentsWithinItsBuffer) {
  ASSERT_TRUE(Open_Service_Manager(nullptr));
  ASSERT_TRUE(Install("KWInProcess"));
  ServiceStatusClass service;
  Record = InProcessRecord{};
  ASSERT_TRUE(service.Run_As_Service(Record_Service, "KWInProcess", nullptr, {"a", "b"}));
  EXPECT_EQ(Record.Line, "ab");
  EXPECT_EQ(Record.Start_State, SERVICE_START_PENDING);
  EXPECT_EQ(Record.Start_Check_Point, 1u);
  EXPECT_EQ(Record.Start_Wait_Hint, 5000u);
  EXPECT_EQ(Record.Progress_Check_Point, 3u);
  EXPECT_EQ(Record.Progress_Wait_Hint, 3000u);
  EXPECT_EQ(Record.Queried_State, SERVICE_START_PENDING);
  EXPECT_EQ(service.Get_Current_State(), SERVICE_STOPPED);
  // With the current service cleared, the same object can be run a second time below.
  EXPECT_EQ(ServiceStatusClass::Get_Current(), nullptr);

  // Arguments longer than the buffer are cut at its end.
  const std::string long_argument(1500, 'x');
  ASSERT_TRUE(service.Run_As_Service(Record_Service, "KWInProcess", nullptr,
                                     {long_argument, long_argument, "tail"}));
  // The arguments join to 3004 bytes, cut to 2047: 1500 from the first and 547 from the second, so
  // nothing of "tail" remains.
  EXPECT_EQ(Record.Line, std::string(ServiceStatusClass::COMMAND_LINE_SIZE - 1, 'x'));
  // Reports after the run send nothing.
  EXPECT_EQ(service.Report_Service_Running(), 0);
}

}  // namespace
