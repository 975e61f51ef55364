// Full-memory minidump of a child with 256 MB touched, beside gdb's gcore of the same
// child. BM_FullDump_Ratio runs both in each iteration, in alternating order, and
// reports the median of the time ratios as "dump/gcore" (goal: 1.0 or less).
// BM_MiniDump_Mappings: mini dumps of a child with 1,000 to 32,000 mapped files that
// begin with the ELF magic (each a module), in processor time; the fitted complexity
// should be linear (goal: O(N)).
#include <benchmark/benchmark.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// A child that maps `count` distinct memory files, each beginning with the ELF magic, at
// offset 0, then stops under our ptrace; -1 when it could not.
pid_t Start_Mappings_Child(int64_t count) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int64_t i = 0; i < count; ++i) {
      char name[48];
      snprintf(name, sizeof name, "kw-bench-elf-%06lld", static_cast<long long>(i));
      const int file = memfd_create(name, MFD_CLOEXEC);
      if (file < 0 || ftruncate(file, 4096) != 0 || pwrite(file, ELFMAG, SELFMAG, 0) != SELFMAG ||
          mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0) == MAP_FAILED)
        _exit(1);
      close(file);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  return pid;
}

void BM_MiniDump_Mappings(benchmark::State& state) {
  pid_t pid = Start_Mappings_Child(state.range(0));
  if (pid < 0) {
    state.SkipWithError("the child could not map its files");
    return;
  }
  DumpRequestStruct request;
  request.Process_Id = pid;
  request.Dump_Type = Child_Dump_Type(0);
  for (auto _ : state) {
    if (!Write_Process_Minidump(Dump_Path.c_str(), request, nullptr)) {
      state.SkipWithError("a dump failed");
      break;
    }
  }
  unlink(Dump_Path.c_str());
  Stop_Child(pid);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MiniDump_Mappings)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(32000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
