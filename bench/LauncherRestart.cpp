// The launcher's restart road and its idle cost, measured on the real program.
//
// LauncherRestart: the launcher runs in a scratch game folder under this program's
// folder with the instance server stand-in and, as its client "RudadoZ.exe", a hard
// link to this very program, which then plays a client that asks for a restart 600 ms
// after it starts, 20 times, and exits on its 21st run. Each run appends the wall-clock
// time (microseconds) just before it writes the request into the ring; the launcher logs
// the moment it has read a new client's first hello ("Hearthgate -- Client %u
// connected"), with the caller's time stamp. Reported: the median (and range) of
// (hello read - request written) over the 20 restarts, beside the sum of the fixed waits
// of the restart road: the 100 ms step waiting for the killed client's launcher thread,
// the loop's 100 ms sleep after starting both children, and the 100 ms tick between
// creating the new client's handler and pumping it (300 ms). What remains above them is
// the wait for the tick that reads the request (0 to 100 ms, by the request's phase
// against the loop) and the time to stop and start the children.
//
// LauncherIdleCpu: the launcher with an idle client and server for 10 s; its CPU time
// (all threads, /proc/<pid>/task/*/schedstat) as a percentage of one core.
//
// The launcher and the server stand-in come from the build tree (the build makes them
// before this program); the benchmark itself plays the client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"
#include "KWCore/CommandLine.h"
#include "KWLive/IPCSystem.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int RESTARTS = 20;
constexpr int CLIENT_REQUEST_DELAY_MS = 600;
constexpr double FIXED_WAITS_MS = 300.0;
constexpr int IDLE_SECONDS = 10;
constexpr char CLIENT_RUNS_FILE[] = "bench-client-runs.txt";
constexpr char CLIENT_TIMES_FILE[] = "bench-client-times.txt";
constexpr char CLIENT_PID_FILE[] = "bench-client-pid.txt";
constexpr char LAUNCHER_LOG_FILE[] = "bench-launcher.log";
constexpr char CONNECTED_TEXT[] = "Hearthgate -- Client ";

int64_t Wall_Clock_Microseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string Read_File(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Append_Line(const char* path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// ---------------------------------------------------------------------------------
// The client side (this program started as "RudadoZ.exe" by the launcher).

int Next_Client_Run() {
  int runs = 0;
  std::ifstream(CLIENT_RUNS_FILE) >> runs;
  std::ofstream(CLIENT_RUNS_FILE, std::ios::trunc) << runs + 1;
  return runs + 1;
}

// Keeps the channel moving (the launcher's hello in) for the given time.
void Pump_For(IPCSystemClass& ipc, const NameRefClass& channel, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    while (ipc.Get_Next_Message(channel)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Run_Client(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  CommandLineClass options(line);
  int index = 0;
  if (!options.Get_Option_Value("GAME_INDEX=", index)) return 1;
  int restarts = RESTARTS;
  options.Get_Option_Value("BENCH_RESTARTS=", restarts);
  std::ofstream(CLIENT_PID_FILE, std::ios::trunc) << getpid();
  const int run = Next_Client_Run();
  IPCSystemClass& ipc = *IPCSystemClass::Create_Instance();
  const NameRefClass channel = Make_HG_IPC_Channel_Name(false, index);
  if (!ipc.Open_IPC_Channel(channel)) return 1;
  if (run > restarts) {
    // The last run (or an idle client when no restart is asked for) stays until killed
    // or exits once the benchmark has what it needs.
    int exit_ms = -1;
    options.Get_Option_Value("BENCH_CLIENT_EXIT=", exit_ms);
    for (int waited = 0; exit_ms < 0 || waited < exit_ms; waited += 100) {
      Pump_For(ipc, channel, 100);
    }
    return 0;
  }
  Pump_For(ipc, channel, CLIENT_REQUEST_DELAY_MS);
  RefCountPtr<HGClientForceRestartMessage> request(new HGClientForceRestartMessage());
  Append_Line(CLIENT_TIMES_FILE, std::to_string(Wall_Clock_Microseconds()));
  ipc.Send_Message(channel, request.Get());
  for (;;) Pump_For(ipc, channel, 1000);
}

// ---------------------------------------------------------------------------------
// The launcher side.

class BenchGameFolder {
 public:
  BenchGameFolder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    std::string pattern = (self.parent_path() / "launcher-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    Root = pattern;
    Game = Root / "game";
    for (const char* folder : {"game", "run", "registry", "data"}) {
      fs::create_directories(Root / folder);
    }
    fs::permissions(Root / "run", fs::perms::owner_all, fs::perm_options::replace);
    Ready = Link(KW_HEARTHGATE_PATH, "hearthgate") &&
            Link(KW_KW_DEMO_SERVER_PATH, "InstanceServerG.exe") &&
            Link(self, "RudadoZ.exe");
    std::ofstream(Game / "Hearthgate.logger.properties")
        << "log4j.rootLogger=INFO, File\n"
           "log4j.appender.File=org.apache.log4j.FileAppender\n"
           "log4j.appender.File.File="
        << LAUNCHER_LOG_FILE
        << "\n"
           "log4j.appender.File.layout=org.apache.log4j.PatternLayout\n"
           "log4j.appender.File.layout.ConversionPattern=%X{KWTimeMicros} %m%n\n";
  }
  ~BenchGameFolder() {
    Stop();
    std::error_code error;
    if (!Root.empty()) fs::remove_all(Root, error);
  }

  bool Link(const fs::path& from, const char* name) {
    std::error_code error;
    fs::create_hard_link(from, Game / name, error);
    if (error) fs::copy_file(from, Game / name, error);
    return !error;
  }

  bool Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv_text = {(Game / "hearthgate").string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    values["XDG_RUNTIME_DIR"] = (Root / "run").string();
    values["KW_REGISTRY_ROOT"] = (Root / "registry").string();
    values["XDG_DATA_HOME"] = (Root / "data").string();
    std::vector<std::string> environment;
    for (const auto& [name, value] : values) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const fs::path output = Root / "launcher.out";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int result = posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) Pid = 0;
    return Pid != 0;
  }

  // Waits (bounded) for the launcher's end; false on a time-out.
  bool Wait(int timeout_ms) {
    for (int waited = 0; Pid != 0 && waited < timeout_ms; waited += 20) {
      if (waitpid(Pid, nullptr, WNOHANG) == Pid) {
        Pid = 0;
        return true;
      }
      usleep(20000);
    }
    return Pid == 0;
  }

  void Stop() {
    if (Pid == 0) return;
    Kill_Client();
    if (!Wait(5000)) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
      Pid = 0;
    }
  }

  void Kill_Client() {
    pid_t client = 0;
    std::ifstream(Game / CLIENT_PID_FILE) >> client;
    if (client > 0) kill(client, SIGKILL);
  }

  // CPU time of every thread of the launcher, in nanoseconds (the scheduler's own count,
  // finer than the tick counts of /proc/<pid>/stat).
  uint64_t Read_Cpu_Nanoseconds() const {
    uint64_t total = 0;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(Pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      uint64_t running = 0;
      std::ifstream(task.path() / "schedstat") >> running;
      total += running;
    }
    return total;
  }

  fs::path Root;
  fs::path Game;
  pid_t Pid = 0;
  bool Ready = false;
};

std::vector<int64_t> Read_Numbers(const fs::path& path) {
  std::vector<int64_t> numbers;
  std::ifstream in(path);
  for (int64_t value; in >> value;) numbers.push_back(value);
  return numbers;
}

// Time stamps of the launcher's "client connected" lines, in order.
std::vector<int64_t> Read_Connected_Times(const fs::path& path) {
  std::vector<int64_t> times;
  std::istringstream lines(Read_File(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(CONNECTED_TEXT) == std::string::npos) continue;
    times.push_back(std::stoll(line));
  }
  return times;
}

void BM_LauncherRestart(benchmark::State& state) {
  for (auto _ : state) {
    BenchGameFolder folder;
    if (!folder.Ready || !folder.Start({"BENCH_RESTARTS=" + std::to_string(RESTARTS),
                                        "BENCH_CLIENT_EXIT=1000"})) {
      state.SkipWithError("cannot lay out or start the launcher (build hearthgate and the demo)");
      return;
    }
    if (!folder.Wait(120000)) {
      state.SkipWithError("the launcher did not finish its restarts");
      return;
    }
    const std::vector<int64_t> sent = Read_Numbers(folder.Game / CLIENT_TIMES_FILE);
    const std::vector<int64_t> connected = Read_Connected_Times(folder.Game / LAUNCHER_LOG_FILE);
    if (sent.size() != size_t(RESTARTS) || connected.size() != size_t(RESTARTS) + 1) {
      state.SkipWithError("unexpected number of restarts or hellos");
      return;
    }
    std::vector<double> road_ms;
    for (int k = 0; k < RESTARTS; ++k) {
      road_ms.push_back(double(connected[k + 1] - sent[k]) / 1000.0);
    }
    std::sort(road_ms.begin(), road_ms.end());
    const double median = (road_ms[RESTARTS / 2 - 1] + road_ms[RESTARTS / 2]) / 2.0;
    state.counters["median_ms"] = median;
    state.counters["min_ms"] = road_ms.front();
    state.counters["max_ms"] = road_ms.back();
    state.counters["fixed_waits_ms"] = FIXED_WAITS_MS;
    state.counters["median_over_fixed_ms"] = median - FIXED_WAITS_MS;
  }
}
BENCHMARK(BM_LauncherRestart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LauncherIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    BenchGameFolder folder;
    if (!folder.Ready || !folder.Start({"BENCH_RESTARTS=0"})) {
      state.SkipWithError("cannot lay out or start the launcher (build hearthgate and the demo)");
      return;
    }
    // Past the start-up (1 s settle time) and the children's own start.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t before = folder.Read_Cpu_Nanoseconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
    const uint64_t after = folder.Read_Cpu_Nanoseconds();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = double(after - before) / 1e9;
    state.counters["idle_cpu_percent"] = 100.0 * cpu_seconds / seconds;
    folder.Stop();
  }
}
BENCHMARK(BM_LauncherIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "RudadoZ.exe") return Run_Client(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
