#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& tag) {
    Path = fs::path(::testing::TempDir()) / (tag + std::to_string(getpid()));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
  fs::path Path;
};

// A running copy of /bin/sleep under the given file name.
class NamedChild {
 public:
  NamedChild(const fs::path& directory, const std::string& name) : Executable(directory / name) {
    fs::copy_file("/bin/sleep", Executable, fs::copy_options::overwrite_existing);
    fs::permissions(Executable, fs::perms::owner_all);
    std::string path = Executable.string();
    std::string seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    if (posix_spawn(&Pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) Pid = -1;
  }
  ~NamedChild() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
  }
  fs::path Executable;
  pid_t Pid = -1;
};

void Write_File(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

void Burn_Thread_CPU(double milliseconds) {
  timespec start{};
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile uint64_t sink = 0;
  do {
    for (int i = 0; i < 10000; ++i) sink = sink + uint64_t(i);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while (double(now.tv_sec - start.tv_sec) * 1e3 + double(now.tv_nsec - start.tv_nsec) / 1e6 <
           milliseconds);
}

}  // namespace

// Names made unique per test process so that other processes on the machine never count;
// the cases are those of client.exe, CLIENT.EXE and clientx.exe.
TEST(CountProcessesNamed, ExactAndPrefixMatchIgnoreCase) {
  ScratchDirectory scratch("kw_count_");
  std::string base = "client" + std::to_string(getpid());
  std::string upper = "CLIENT" + std::to_string(getpid());
  NamedChild exact(scratch.Path, upper + ".EXE");
  NamedChild longer(scratch.Path, base + "x.exe");
  ASSERT_GT(exact.Pid, 0);
  ASSERT_GT(longer.Pid, 0);

  struct Case {
    std::string name;
    bool prefix;
    int32_t count;
  };
  const Case cases[] = {
      {base + ".exe", false, 1},  // CLIENT.EXE, not clientx.exe
      {upper + ".EXE", false, 1},
      {base + "X.EXE", false, 1},
      {base, false, 0},  // whole name required
      {base, true, 2},   // both begin with it
      {base + ".exe", true, 1},
      {base + "x.exe.more", true, 0},  // longer than every name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Count_Processes_Named(c.name.c_str(), c.prefix), c.count)
        << c.name << (c.prefix ? " (prefix)" : "");
  }

  // A running program whose file was deleted keeps its name.
  fs::remove(exact.Executable);
  EXPECT_EQ(Count_Processes_Named((base + ".exe").c_str(), false), 1);

  EXPECT_EQ(Count_Processes_Named(nullptr, false), 0);
}

TEST(CountProcessesNamed, FindsThisProcess) {
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_GE(Count_Processes_Named(self.c_str(), false), 1);
}

TEST(ProcessorCount, LogicalAndPhysicalOfThisMachine) {
  uint32_t logical = Get_Processor_Count(false);
  EXPECT_EQ(logical, uint32_t(sysconf(_SC_NPROCESSORS_ONLN)));
  uint32_t physical = Get_Processor_Count(true);
  EXPECT_GE(physical, 1u);
  EXPECT_LE(physical, logical);
}

TEST(ProcessorCount, PhysicalCountFromTopology) {
  ScratchDirectory scratch("kw_topology_");
  // Two packages of two cores with two threads each, and entries that are not processors.
  fs::path two_packages = scratch.Path / "two_packages";
  for (int cpu = 0; cpu < 8; ++cpu) {
    fs::path topology = two_packages / ("cpu" + std::to_string(cpu)) / "topology";
    Write_File(topology / "physical_package_id", std::to_string(cpu / 4));
    Write_File(topology / "core_id", std::to_string((cpu / 2) % 2));
  }
  Write_File(two_packages / "cpufreq" / "topology" / "physical_package_id", "7");
  Write_File(two_packages / "cpu9x" / "topology" / "physical_package_id", "8");
  EXPECT_EQ(Count_Physical_Processors(two_packages.c_str()), 2u);

  // No package known: the distinct cores count.
  fs::path no_packages = scratch.Path / "no_packages";
  for (int cpu = 0; cpu < 6; ++cpu) {
    fs::path topology = no_packages / ("cpu" + std::to_string(cpu)) / "topology";
    Write_File(topology / "physical_package_id", "-1");
    Write_File(topology / "core_id", std::to_string(cpu / 2));
  }
  EXPECT_EQ(Count_Physical_Processors(no_packages.c_str()), 3u);

  fs::path unreadable = scratch.Path / "unreadable";
  fs::create_directories(unreadable / "cpu0");
  EXPECT_EQ(Count_Physical_Processors(unreadable.c_str()), 0u);
  EXPECT_EQ(Count_Physical_Processors((scratch.Path / "missing").c_str()), 0u);
  EXPECT_EQ(Count_Physical_Processors(nullptr), 0u);
}

// Only this test calls it, so the process-wide previous values are ours.
TEST(ProcessCPUUsage, PercentOfElapsedCappedAt100) {
  const uint64_t base = 5000000;
  Get_Process_CPU_Usage(base);
  EXPECT_EQ(Get_Process_CPU_Usage(base), 0.0f);  // no time elapsed

  Burn_Thread_CPU(100);
  float usage = Get_Process_CPU_Usage(base + 400);  // at least 100 ms of CPU in 400 ms
  EXPECT_GE(usage, 24.9f);
  EXPECT_LE(usage, 100.0f);

  Burn_Thread_CPU(100);
  EXPECT_EQ(Get_Process_CPU_Usage(base + 450), 100.0f);  // 100 ms of CPU in 50 ms

  // The caller's 32-bit clock wrapped: 512 ms elapsed.
  Get_Process_CPU_Usage(0xFFFFFF00u);
  Burn_Thread_CPU(100);
  usage = Get_Process_CPU_Usage(0x100);
  EXPECT_GE(usage, 19.5f);
  EXPECT_LE(usage, 100.0f);
}

TEST(ProcessDeathTest, TerminateExitsWithZeroAndFlushesNothing) {
  // The death-test child runs this body again: it must find the same file.
  if (getenv("KW_TERMINATE_TEST_FILE") == nullptr) {
    std::string path = ::testing::TempDir() + "kw_terminate_" + std::to_string(getpid());
    setenv("KW_TERMINATE_TEST_FILE", path.c_str(), 1);
  }
  const std::string path = getenv("KW_TERMINATE_TEST_FILE");
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        FILE* file = std::fopen(path.c_str(), "w");
        if (file != nullptr) {
          std::setvbuf(file, nullptr, _IOFBF, 4096);
          std::fputs("buffered, never written", file);
        }
        Terminate_Current_Process();
      },
      ::testing::ExitedWithCode(0), "");
  std::error_code error;
  EXPECT_EQ(fs::file_size(path, error), 0u);
  EXPECT_FALSE(error) << "the child did not create " << path;
  std::remove(path.c_str());
}

TEST(ProcessDeathTest, ForceCrashFaults) {
#if defined(KW_SANITIZE)
  EXPECT_DEATH(Force_Crash(), "");
#else
  EXPECT_EXIT(Force_Crash(), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}
