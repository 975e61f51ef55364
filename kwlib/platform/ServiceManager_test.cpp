#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/RuntimeFolder.h"
#include "testing/BoundedCall.h"
#include "testing/RefuseThreads.h"
#include "testing/platform/helpers/ScopedRegistryRoot.h"
#include "testing/ScopedRuntimeFolder.h"
#include "testing/StopTestChild.h"
#include "testing/TestDeadlines.h"

namespace {

TEST(ServiceMessageTest, OnlyExactMessagesParse) {
  uint8_t request[SERVICE_REQUEST_SIZE];
  Encode_Service_Request({SERVICE_REQUEST_CONTROL, SERVICE_CONTROL_STOP}, request);
  const uint8_t expected[] = {2, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(request, expected, sizeof(expected)), 0);
  ServiceRequestStruct parsed;
  ASSERT_TRUE(Parse_Service_Request(request, sizeof(request), parsed));
  EXPECT_EQ(parsed.Control, SERVICE_CONTROL_STOP);
  EXPECT_FALSE(Parse_Service_Request(request, sizeof(request) - 1, parsed));
  EXPECT_FALSE(Parse_Service_Request(nullptr, 8, parsed));
  const uint8_t query_with_control[] = {1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_FALSE(Parse_Service_Request(query_with_control, 8, parsed));
  const uint8_t unknown_kind[] = {3, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(Parse_Service_Request(unknown_kind, 8, parsed));

  ServiceStatusStruct status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 5, 0, 0, 1, 50000};
  uint8_t reply[SERVICE_REPLY_SIZE + 1] = {};
  Encode_Service_Reply(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, status,
                       *reinterpret_cast<uint8_t(*)[SERVICE_REPLY_SIZE]>(reply));
  int32_t result = 0;
  ServiceStatusStruct out;
  ASSERT_TRUE(Parse_Service_Reply(reply, SERVICE_REPLY_SIZE, result, out));
  EXPECT_EQ(result, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(out.Current_State, SERVICE_STOP_PENDING);
  EXPECT_EQ(out.Wait_Hint, 50000u);
  EXPECT_FALSE(Parse_Service_Reply(reply, SERVICE_REPLY_SIZE + 1, result, out));
}

// A service run by this process's dispatcher: running, accepting no STOP, until told.
std::atomic<bool> Finish{false};
std::atomic<uint32_t> Interrogations{0};

uint32_t Count_Interrogations(uint32_t control, uint32_t, void*, void*) {
  if (control == SERVICE_CONTROL_INTERROGATE) ++Interrogations;
  return 0;
}

int Run_Until_Finished(uint32_t, char** argv) {
  const uint32_t handle = Service_Register_Control_Handler(argv[0], Count_Interrogations, nullptr);
  ServiceStatusStruct status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  Service_Set_Status(handle, status);
  test_wait::Until([] { return Finish.load(); }, test_wait::THREAD_EVENT);
  status.Current_State = SERVICE_STOPPED;
  Service_Set_Status(handle, status);
  return 0;
}

TEST(ServiceDispatcherTest, JunkIsIgnoredAndControlsAreChecked) {
  ScopedRegistryRoot registry;
  ScopedRuntimeFolder runtime("kw-service-model");
  uint32_t manager = 0;
  ASSERT_EQ(Service_Manager_Open(nullptr, manager), ERROR_SUCCESS);
  ServiceConfigStruct config;
  config.Image_Path = "/opt/kw/model";
  ASSERT_EQ(Service_Create(manager, "KWModel", config, "secret"), ERROR_SUCCESS);
  EXPECT_EQ(Service_Create(manager, "kwmodel", config, nullptr), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(Service_Create(manager, "a/b", config, nullptr), ERROR_INVALID_NAME);
  EXPECT_EQ(Service_Create(manager, std::string(SERVICE_MAX_NAME + 1, 'n').c_str(), config,
                           nullptr),
            ERROR_INVALID_NAME);
  EXPECT_EQ(Service_Open(manager + 1000, "KWModel"), ERROR_INVALID_HANDLE);
  ServiceStatusStruct status;
  EXPECT_EQ(Service_Control(manager, "KWModel", SERVICE_CONTROL_STOP, status),
            ERROR_SERVICE_NOT_ACTIVE);

  Finish = false;
  Interrogations = 0;
  std::thread dispatcher([] {
    EXPECT_EQ(Service_Run_Dispatcher("KWModel", Run_Until_Finished, {"KWModel"}), ERROR_SUCCESS);
  });
  ASSERT_TRUE(test_wait::Until(
      [&] {
        return Service_Query_Status(manager, "KWModel", status) == ERROR_SUCCESS &&
               status.Current_State == SERVICE_RUNNING;
      },
      test_wait::THREAD_EVENT));
  EXPECT_EQ(Service_Run_Dispatcher("KWModel", Run_Until_Finished, {"KWModel"}),
            ERROR_SERVICE_ALREADY_RUNNING);

  // Junk of every size on the service's socket is dropped; the service still answers.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path =
      Get_Runtime_Folder_Path() + "/" + Make_Runtime_Object_File_Name("kwmodel", ".svc");
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const uint8_t junk[64] = {2, 0, 0, 0, 1};
  for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(9), size_t(64)}) {
    EXPECT_EQ(sendto(fd, junk, size, 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof(address)),
              ssize_t(size));
  }
  // A well-formed request from a sender without an address cannot be answered.
  EXPECT_EQ(sendto(fd, junk, 8, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            8);
  close(fd);

  EXPECT_EQ(Service_Control(manager, "KWModel", SERVICE_CONTROL_STOP, status),
            ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(Service_Control(manager, "KWModel", SERVICE_CONTROL_INTERROGATE, status),
            ERROR_SUCCESS);
  EXPECT_EQ(status.Current_State, SERVICE_RUNNING);
  EXPECT_EQ(Interrogations.load(), 1u);

  Finish = true;
  dispatcher.join();
  ASSERT_EQ(Service_Query_Status(manager, "KWModel", status), ERROR_SUCCESS);
  EXPECT_EQ(status.Current_State, SERVICE_STOPPED);
  EXPECT_EQ(Service_Delete(manager, "KWModel"), ERROR_SUCCESS);
  EXPECT_EQ(Service_Open(manager, "KWModel"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Service_Run_Dispatcher("KWModel", Run_Until_Finished, {"KWModel"}),
            ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  Service_Manager_Close(manager);
  EXPECT_EQ(Service_Open(manager, "KWModel"), ERROR_INVALID_HANDLE);
}

// The service's lock file replaced by a FIFO (another process of the user may do so):
// a request to a socket that never answers finds at once that nobody serves it, and a
// dispatcher refuses to start on it; neither blocks.
TEST(ServiceDispatcherTest, ALockFileThatIsAFifoBlocksNeitherRequestsNorTheDispatcher) {
  ScopedRegistryRoot registry;
  ScopedRuntimeFolder runtime("kw-service-fifo");
  uint32_t manager = 0;
  ASSERT_EQ(Service_Manager_Open(nullptr, manager), ERROR_SUCCESS);
  ServiceConfigStruct config;
  config.Image_Path = "/opt/kw/model";
  ASSERT_EQ(Service_Create(manager, "KWFifo", config, nullptr), ERROR_SUCCESS);
  const int folder = Open_Runtime_Folder();
  ASSERT_GE(folder, 0);
  close(folder);
  const std::string base = Get_Runtime_Folder_Path() + "/";
  const std::string lock = base + Make_Runtime_Object_File_Name("kwfifo", ".svclock");
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  // A socket under the service's name that never answers.
  const int silent = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = base + Make_Runtime_Object_File_Name("kwfifo", ".svc");
  strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  std::vector<int> other_ends;
  const auto open_other_end = [&] {
    const int fd = open(lock.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) other_ends.push_back(fd);
  };
  ServiceStatusStruct status;
  int32_t controlled = -1;
  EXPECT_TRUE(kw_test::Returns_Within(
      kw_test::PROMPT_RETURN,
      [&] {
        controlled = Service_Control(manager, "KWFifo", SERVICE_CONTROL_INTERROGATE, status);
      },
      open_other_end));
  EXPECT_EQ(controlled, ERROR_SERVICE_NOT_ACTIVE);

  close(silent);
  unlink(socket_path.c_str());
  Finish = true;
  int32_t dispatched = -1;
  EXPECT_TRUE(kw_test::Returns_Within(kw_test::PROMPT_RETURN, [&] {
    dispatched = Service_Run_Dispatcher("KWFifo", Run_Until_Finished, {"KWFifo"});
  }));
  EXPECT_EQ(dispatched, ERROR_ACCESS_DENIED);
  struct stat info {};
  ASSERT_EQ(lstat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left alone";
  for (int fd : other_ends) close(fd);
  EXPECT_EQ(Service_Delete(manager, "KWFifo"), ERROR_SUCCESS);
  Service_Manager_Close(manager);
}

// A service served by a forked child that runs until it is ended.
int Run_Until_Ended(uint32_t, char** argv) {
  const uint32_t handle = Service_Register_Control_Handler(argv[0], Count_Interrogations, nullptr);
  Service_Set_Status(handle, {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0});
  for (;;) pause();
}

// The queue length of a Unix datagram socket, past which a sender waits.
int Datagram_Queue_Length() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  int length = 0;
  return (in >> length) && length > 0 ? length : 10;
}

// A service whose process is stopped (SIGSTOP) while its queue is full: every query and
// control, the ones whose request waits for room included, ends with the time-out code
// within the exchange's bound; once the process runs again it is answered.
TEST(ServiceDispatcherTest, AStoppedServiceWithAFullQueueHoldsNoControllerPastTheBound) {
  ScopedRegistryRoot registry;
  ScopedRuntimeFolder runtime("kw-service-stopped");
  uint32_t manager = 0;
  ASSERT_EQ(Service_Manager_Open(nullptr, manager), ERROR_SUCCESS);
  ServiceConfigStruct config;
  config.Image_Path = "/opt/kw/model";
  ASSERT_EQ(Service_Create(manager, "KWStopped", config, nullptr), ERROR_SUCCESS);

  pid_t child = fork();
  if (child == 0) {
    Service_Run_Dispatcher("KWStopped", Run_Until_Ended, {"KWStopped"});
    _exit(0);
  }
  ASSERT_GT(child, 0);
  struct ChildEnd {
    pid_t& Pid;
    ~ChildEnd() {
      if (Pid > 0) kill(Pid, SIGCONT);  // a stopped child would keep the end signal pending
      kw_test::Stop_Test_Child(Pid);
    }
  } child_end{child};
  struct TimeoutRestore {
    ~TimeoutRestore() { Service_Set_Reply_Timeout_For_Tests(0); }
  } timeout_restore;

  ServiceStatusStruct status;
  ASSERT_TRUE(test_wait::Until(
      [&] {
        return Service_Query_Status(manager, "KWStopped", status) == ERROR_SUCCESS &&
               status.Current_State == SERVICE_RUNNING;
      },
      test_wait::PROCESS_EVENT));
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int wait_status = 0;
  ASSERT_TRUE(test_wait::Until(
      [&] { return waitpid(child, &wait_status, WUNTRACED | WNOHANG) == child; },
      test_wait::PROCESS_EVENT));
  ASSERT_TRUE(WIFSTOPPED(wait_status));

  constexpr int TEST_TIMEOUT_MS = 1000;
  Service_Set_Reply_Timeout_For_Tests(TEST_TIMEOUT_MS);
  // More callers than the queue holds: the last ones find it full.
  const int callers = Datagram_Queue_Length() + 5;
  std::vector<std::atomic<int32_t>> results(static_cast<size_t>(callers));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    results[size_t(i)] = -1;
    threads.emplace_back([&, i] {
      ServiceStatusStruct out;
      results[size_t(i)] = i % 2 == 0 ? Service_Query_Status(manager, "KWStopped", out)
                                      : Service_Control(manager, "KWStopped",
                                                        SERVICE_CONTROL_INTERROGATE, out);
      ++finished;
    });
  }
  const bool in_time = test_wait::Until(
      [&] { return finished.load() == callers; },
      std::chrono::milliseconds(TEST_TIMEOUT_MS) + kw_test::PROMPT_RETURN);
  const int returned = finished.load();
  // Callers blocked for good are freed by the service's running again.
  if (!in_time) kill(child, SIGCONT);
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(in_time) << returned << " of " << callers << " returned in time";
  for (int i = 0; i < callers; ++i) {
    EXPECT_EQ(results[size_t(i)].load(), ERROR_SERVICE_REQUEST_TIMEOUT) << "caller " << i;
  }

  Service_Set_Reply_Timeout_For_Tests(0);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  ASSERT_EQ(Service_Query_Status(manager, "KWStopped", status), ERROR_SUCCESS);
  EXPECT_EQ(status.Current_State, SERVICE_RUNNING);
  EXPECT_EQ(Service_Control(manager, "KWStopped", SERVICE_CONTROL_INTERROGATE, status),
            ERROR_SUCCESS);
  Service_Manager_Close(manager);
}

int Return_At_Once(uint32_t, char**) { return 0; }

// A dispatcher whose routine thread the system refuses fails with its own code and
// leaves the service to a later dispatcher, rather than ending the caller or keeping
// the service taken. Run in a fresh process (the death test's re-run of this test
// alone), bounded by an alarm.
[[noreturn]] void Dispatch_While_Threads_Are_Refused() {
  try {
    alarm(60);
    ScopedRegistryRoot registry;
    ScopedRuntimeFolder runtime("kw-service-refused");
    uint32_t manager = 0;
    if (Service_Manager_Open(nullptr, manager) != ERROR_SUCCESS) _exit(3);
    ServiceConfigStruct config;
    config.Image_Path = "/opt/kw/refused";
    if (Service_Create(manager, "KWRefused", config, nullptr) != ERROR_SUCCESS) _exit(3);
    if (!kw_test::Refuse_New_Threads()) _exit(3);
    // Twice: the first refusal leaves the service free for the next dispatcher.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (Service_Run_Dispatcher("KWRefused", Return_At_Once, {"KWRefused"}) != ERROR_SERVICE_NO_THREAD)
        _exit(1 + attempt);
    }
    ServiceStatusStruct status;
    if (Service_Query_Status(manager, "KWRefused", status) != ERROR_SUCCESS ||
        status.Current_State != SERVICE_STOPPED)
      _exit(4);
    _exit(0);
  } catch (...) {
    _exit(5);  // the refusal escaped the dispatcher
  }
}

TEST(ServiceDispatcherDeathTest, ARoutineThreadTheSystemRefusesFailsTheDispatcherAndFreesTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Dispatch_While_Threads_Are_Refused(), ::testing::ExitedWithCode(0), "")
      << "1 wrong code, 2 the service stayed taken, 4 not reported stopped, 5 the refusal escaped";
}

}  // namespace
