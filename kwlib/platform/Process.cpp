/*
 * Ends or crashes the process, counts running processes and processors, and measures the process's
 * CPU usage. Counting by name turns each numeric /proc entry into an executable name, from its exe
 * link or else its command line, and compares that with the wanted one; a process that exits
 * during the scan yields no name and is skipped. The counting functions keep nothing between
 * calls. Get_Process_CPU_Usage does: its previous readings are shared by all callers, so each call
 * starts a new interval for everyone.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/ScopedDir.h"

namespace {

// Digits only, as in /proc/<pid> and cpu<N>; false for an empty text.
bool Is_Number(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

std::string Last_Component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Read_Link_Name(const std::string& proc_directory) {
  char target[4096];
  ssize_t length = readlink((proc_directory + "/exe").c_str(), target, sizeof target);
  // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
  // partial path and is treated as unreadable.
  if (length <= 0 || size_t(length) >= sizeof target) return std::string();
  std::string path(target, size_t(length));
  static const std::string deleted = " (deleted)";
  // Linux appends this mark once the running file has been unlinked; "/tmp/a.exe (deleted)" must
  // still give "a.exe".
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return Last_Component(path);
}

std::string Read_Argument_Zero_Name(const std::string& proc_directory) {
  // wait: none, a procfs file
  int fd = open((proc_directory + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  // cmdline holds the arguments separated by NUL bytes, so reading the buffer as a C string yields
  // argv[0] alone. One byte is kept back for the terminator.
  char buffer[4096];
  // wait: none, a procfs file
  ssize_t length = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (length <= 0) return std::string();
  buffer[length] = '\0';  // argv[0] ends at its own NUL or here
  return Last_Component(std::string(buffer));
}

// The link comes first because the kernel sets it, while argv[0] is whatever the starting program
// passed.
std::string Executable_Name(const char* pid) {
  std::string directory = std::string("/proc/") + pid;
  std::string name = Read_Link_Name(directory);
  return name.empty() ? Read_Argument_Zero_Name(directory) : name;
}

bool Name_Matches(const std::string& process_name, const char* wanted, size_t wanted_length,
                  bool prefix_match) {
  // Without this an empty prefix, which has length 0, would also match processes that have no
  // readable name.
  if (process_name.empty()) return false;
  if (!prefix_match) return strcasecmp(process_name.c_str(), wanted) == 0;
  return process_name.size() >= wanted_length &&
         strncasecmp(process_name.c_str(), wanted, wanted_length) == 0;
}

// A small integer file of the topology tree; false when missing or unreadable.
bool Read_Topology_Value(const std::string& path, long* value) {
  // wait: none, a sysfs file
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  // When no number can be read, *value keeps what the caller put there; Count_Physical_Processors
  // relies on its -1 staying.
  bool ok = std::fscanf(file, "%ld", value) == 1;
  std::fclose(file);
  return ok;
}

uint64_t Process_CPU_Nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

}  // namespace

void Terminate_Current_Process() { _exit(0); }

// The sanitizer would report the null store itself instead of letting it fault.
__attribute__((no_sanitize("undefined"))) void Force_Crash() {
  // The inner volatile keeps the store from being dropped, the outer one keeps the compiler from
  // assuming that the pointer is null.
  volatile int* volatile address = nullptr;
  *address = 0;
  std::abort();  // only when address 0 was writable after all
}

int32_t Count_Processes_Named(const char* executable_name, bool prefix_match) {
  if (executable_name == nullptr) return 0;
  ScopedDir proc(opendir("/proc"));
  if (!proc) return 0;
  size_t wanted_length = std::strlen(executable_name);
  int32_t count = 0;
  while (dirent* entry = readdir(proc.get())) {
    // Also skips "self", a link to the caller's own entry, which would count this process twice.
    if (!Is_Number(entry->d_name)) continue;
    if (Name_Matches(Executable_Name(entry->d_name), executable_name, wanted_length,
                     prefix_match)) {
      ++count;
    }
  }
  return count;
}

uint32_t Get_Processor_Count(bool physical) {
  if (physical) return Count_Physical_Processors("/sys/devices/system/cpu");
  // sysconf gives -1 on failure, which must not turn into a huge unsigned count.
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? uint32_t(count) : 0;
}

// Sets fold logical processors that share a package or core into one. Eight processors in two
// packages, each with two cores of two threads, give two packages and four cores, and the result
// is 2.
uint32_t Count_Physical_Processors(const char* cpu_directory) {
  if (cpu_directory == nullptr) return 0;
  ScopedDir directory(opendir(cpu_directory));
  if (!directory) return 0;
  std::set<long> packages;
  std::set<std::pair<long, long>> cores;
  while (dirent* entry = readdir(directory.get())) {
    // The digits are required because the folder also holds entries such as "cpufreq" and
    // "cpuidle".
    if (std::strncmp(entry->d_name, "cpu", 3) != 0 || !Is_Number(entry->d_name + 3)) continue;
    std::string topology = std::string(cpu_directory) + "/" + entry->d_name + "/topology/";
    long package = -1;
    long core = -1;
    bool has_package = Read_Topology_Value(topology + "physical_package_id", &package);
    bool has_core = Read_Topology_Value(topology + "core_id", &core);
    // Some systems report -1 when the package is unknown.
    if (has_package && package >= 0) packages.insert(package);
    // Core ids repeat from package to package, so the pair identifies a core; with the package
    // unknown its part is -1.
    if (has_core) cores.insert({package, core});
  }
  // A single known package is enough for packages to decide; cores count only when there is none,
  // and 0 results when both sets are empty.
  return uint32_t(!packages.empty() ? packages.size() : cores.size());
}

float Get_Process_CPU_Usage(uint64_t now_milliseconds) {
  static std::mutex lock;
  static uint64_t previous_cpu_nanoseconds = 0;
  static uint32_t previous_now = 0;

  uint32_t now = uint32_t(now_milliseconds);
  // Read under the lock: a concurrent call must not store a later time than ours first.
  std::lock_guard<std::mutex> guard(lock);
  uint64_t cpu_nanoseconds = Process_CPU_Nanoseconds();
  double cpu_milliseconds = double(cpu_nanoseconds - previous_cpu_nanoseconds) / 1e6;
  // Unsigned subtraction survives a wrap of the 32-bit clock: from 0xFFFFFF00 to 0x100 is 0x200,
  // or 512 ms.
  uint32_t elapsed = now - previous_now;
  // Both readings are stored before the zero check, so the next interval starts here even when
  // this call returns 0.
  previous_cpu_nanoseconds = cpu_nanoseconds;
  previous_now = now;
  if (elapsed == 0) return 0.0f;
  // 100 ms of CPU in 400 ms gives 25; the same in 50 ms would give 200 and is capped at 100.
  return float(std::min(100.0 * cpu_milliseconds / double(elapsed), 100.0));
}
