// Full-memory minidump of a child with 256 MB touched, beside gdb's gcore of the same
// child. BM_FullDump_Ratio runs both in each iteration, in alternating order, and
// reports the median of the time ratios as "dump/gcore" (goal: 1.0 or less).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KWCrash/DumpWriter.h"

namespace {

constexpr size_t TOUCHED = size_t{256} << 20;

// A child with TOUCHED bytes written, stopped under our ptrace.
pid_t Start_Child() {
  pid_t pid = fork();
  if (pid == 0) {
    void* block = mmap(nullptr, TOUCHED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) _exit(1);
    for (size_t i = 0; i < TOUCHED; i += 64) static_cast<char*>(block)[i] = char(i >> 6);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  return pid;
}

void Stop_Child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

const std::string Dump_Path =
    (std::filesystem::temp_directory_path() / ("kw-bench-" + std::to_string(getpid()) + ".dmp")).string();
const std::string Core_Path =
    (std::filesystem::temp_directory_path() / ("kw-bench-" + std::to_string(getpid()) + ".core")).string();

double Time_Dump(pid_t pid) {
  DumpRequestStruct request;
  request.Process_Id = pid;
  request.Dump_Type = DumpType::WITH_FULL_MEMORY;
  auto start = std::chrono::steady_clock::now();
  if (!Write_Process_Minidump(Dump_Path.c_str(), request, nullptr)) return -1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(Dump_Path.c_str());
  return seconds;
}

// gdb attaches itself, so the child is handed over stopped and taken back afterwards.
double Time_Gcore(pid_t pid) {
  ptrace(PTRACE_DETACH, pid, nullptr, SIGSTOP);
  std::string command = "gdb -nx -batch -q -p " + std::to_string(pid) + " -ex 'gcore " +
                        Core_Path + "' >/dev/null 2>&1";
  auto start = std::chrono::steady_clock::now();
  int rc = system(command.c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unlink(Core_Path.c_str());
  int status = 0;
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 ||
      ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return rc == 0 ? seconds : -1;
}

void BM_FullDump_Ratio(benchmark::State& state) {
  pid_t pid = Start_Child();
  if (pid < 0) {
    state.SkipWithError("the child did not start");
    return;
  }
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, baseline = 0;
    if (ours_first) {
      ours = Time_Dump(pid);
      baseline = Time_Gcore(pid);
    } else {
      baseline = Time_Gcore(pid);
      ours = Time_Dump(pid);
    }
    ours_first = !ours_first;
    if (ours <= 0 || baseline <= 0) {
      state.SkipWithError("a dump failed");
      break;
    }
    ratios.push_back(ours / baseline);
  }
  Stop_Child(pid);
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["dump/gcore"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_FullDump_Ratio)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
