// The launcher's restart road and its idle cost, measured on the real program.
//
// LauncherRestart: the launcher runs in a scratch game folder under this program's
// folder with the instance server stand-in and, as its client "RudadoZ.exe", a hard
// link to this very program, which then plays a client that asks for a restart 600 ms
// after it has opened its channel, 20 times, and exits on its 21st run. The client sets
// up logging and opens its channel as a game client does, and notes the wall-clock time
// (microseconds) of each step; the launcher's log gives, with the caller's time stamps,
// the moment it read the request ("Hearthgate -- Restarting Client"), the start of each
// child with the time its spawn and trace took ("... started in N us") and the moment it
// read a new client's first hello ("Hearthgate -- Client %u connected").
//
// The road is (hello read - request read). The launcher's fixed waits on it are the 100 ms
// step waiting for the killed client's launcher thread, the loop's 100 ms sleep after
// starting both children and the 100 ms tick between creating the new client's handler
// and pumping it (300 ms). The wait for the tick that reads the request (0 to 100 ms,
// by where the request lands against the loop's ticks) comes before the road and is
// reported on its own (request_wait_ms): adding it in would let the client's own
// start-up move the figure backwards, since a client that is ready sooner asks sooner
// against the same ticks. request_to_hello_ms is that sum (request written to hello
// read) for comparison.
//
// Breakdown along the new client's path, medians over the restarts (each step starts
// where the one before it ends, so they add up to the road):
//   stop_ms          request read -> spawn begins: both children killed, the 100 ms
//                    step, handlers dropped, the client's launcher thread started
//   spawn_trace_ms   the launcher thread's spawn and trace of the client
//   library_start_ms spawned -> client's main: loading (loading_ms, up to the program's
//                    first own static initialiser) and the static initialisers with the
//                    library's start-up
//   logging_ms       the client's logging set-up
//   ring_open_ms     logging set up -> hello sent: the IPC system and the channel's rings
//   hello_ms         hello sent -> read by the launcher (its pump tick)
// late_pct: restarts whose hello was not read at the first pump of the new handler (the
// client was not ready in time: 100 ms more per tick missed); on_time_over_fixed_ms: the
// launcher's own work on the road, (road - fixed waits) over the other restarts.
//
// LauncherIdleCpu: the launcher with an idle client and server for 10 s; its CPU time
// (all threads, /proc/<pid>/task/*/schedstat) as a percentage of one core.
//
// Goals, on a quiet pair of cores: on_time_over_fixed_ms at most 10 ms, a thirtieth of the
// 300 ms of fixed waits (an on-time road at most 1.034 times its fixed waits); late_pct 0;
// idle_cpu_percent at most 1.
//
// The launcher and the server stand-in come from the build tree (the build makes them
// before this program), or from the folder named by KW_BENCH_PROGRAM_DIR, so that a copy
// of another build's three programs can be measured beside this one; the benchmark itself
// plays the client.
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hearthgate/IPCSystem/HearthgateIPCMessageHandler.h"
#include "hearthgate/IPCSystem/HearthgateIPCMessages.h"
#include "KWCore/CommandLine.h"
#include "KWDebug/LogManager.h"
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
// One line per client run: pid, first own static initialiser, main, logging set up,
// hello sent (wall-clock microseconds).
constexpr char CLIENT_STEPS_FILE[] = "bench-client-steps.txt";
constexpr char CLIENT_PID_FILE[] = "bench-client-pid.txt";
constexpr char LAUNCHER_LOG_FILE[] = "bench-launcher.log";
constexpr char CONNECTED_TEXT[] = "Hearthgate -- Client ";
constexpr char RESTARTING_TEXT[] = "Hearthgate -- Restarting Client";
// A hello read later than this after the request was read missed the first pump.
constexpr double LATE_ROAD_MS = FIXED_WAITS_MS + 50.0;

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

// The program's first own static initialiser: everything before it is loading (the
// dynamic loader and the shared libraries' initialisers).
int64_t g_first_init_us = 0;
__attribute__((constructor(101))) void Note_First_Static_Initialiser() {
  g_first_init_us = Wall_Clock_Microseconds();
}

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
  const int64_t main_us = Wall_Clock_Microseconds();
  Init_Logging(nullptr, nullptr);
  const int64_t logging_us = Wall_Clock_Microseconds();
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  CommandLineClass options(line);
  int index = 0;
  if (!options.Get_Option_Value("GAME_INDEX=", index)) return 1;
  int restarts = RESTARTS;
  options.Get_Option_Value("BENCH_RESTARTS=", restarts);
  IPCSystemClass& ipc = *IPCSystemClass::Create_Instance();
  const NameRefClass channel = Make_HG_IPC_Channel_Name(false, index);
  if (!ipc.Open_IPC_Channel(channel)) return 1;
  const int64_t hello_us = Wall_Clock_Microseconds();
  // The benchmark's own files come after the hello, outside the measured steps.
  std::ofstream(CLIENT_PID_FILE, std::ios::trunc) << getpid();
  const int run = Next_Client_Run();
  Append_Line(CLIENT_STEPS_FILE, std::to_string(getpid()) + " " + std::to_string(g_first_init_us) +
                                     " " + std::to_string(main_us) + " " +
                                     std::to_string(logging_us) + " " + std::to_string(hello_us));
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

// The built program, or its namesake in KW_BENCH_PROGRAM_DIR.
fs::path Program_Path(const char* built, const char* file_name) {
  const char* folder = std::getenv("KW_BENCH_PROGRAM_DIR");
  if (folder == nullptr || folder[0] == '\0') return built;
  return fs::path(folder) / file_name;
}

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
    Ready = Link(Program_Path(KW_HEARTHGATE_PATH, "hearthgate"), "hearthgate") &&
            Link(Program_Path(KW_KW_DEMO_SERVER_PATH, "InstanceServerG.exe"),
                 "InstanceServerG.exe") &&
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

struct LauncherLogStruct {
  std::vector<int64_t> Restarting;
  // Client pid -> time stamp of its "connected" line.
  std::map<int64_t, int64_t> Connected;
  // Client starts in order: pid, time stamp (after the spawn), the spawn's own time.
  struct StartStruct {
    int64_t Pid = 0;
    int64_t Time = 0;
    int64_t Spawn_Us = 0;
  };
  std::vector<StartStruct> Client_Starts;
};

LauncherLogStruct Read_Launcher_Log(const fs::path& path) {
  static const std::regex connected(R"(Hearthgate -- Client (\d+) connected)");
  static const std::regex started(R"(Start_Process -- RudadoZ\.exe \((\d+)\) started in (\d+) us)");
  LauncherLogStruct log;
  std::istringstream lines(Read_File(path));
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    const int64_t time = std::atoll(line.c_str());
    if (line.find(RESTARTING_TEXT) != std::string::npos) {
      log.Restarting.push_back(time);
    } else if (std::regex_search(line, match, connected)) {
      log.Connected.emplace(std::stoll(match[1]), time);
    } else if (std::regex_search(line, match, started)) {
      log.Client_Starts.push_back({std::stoll(match[1]), time, std::stoll(match[2])});
    }
  }
  return log;
}

// Pid -> the client's step times (first initialiser, main, logging set up, hello sent).
std::map<int64_t, std::vector<int64_t>> Read_Client_Steps(const fs::path& path) {
  std::map<int64_t, std::vector<int64_t>> steps;
  std::istringstream lines(Read_File(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int64_t pid = 0;
    std::vector<int64_t> times(4);
    if (fields >> pid >> times[0] >> times[1] >> times[2] >> times[3]) steps[pid] = times;
  }
  return steps;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double Ms(int64_t later_us, int64_t earlier_us) { return double(later_us - earlier_us) / 1000.0; }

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
    const LauncherLogStruct log = Read_Launcher_Log(folder.Game / LAUNCHER_LOG_FILE);
    const auto steps = Read_Client_Steps(folder.Game / CLIENT_STEPS_FILE);
    if (sent.size() != size_t(RESTARTS) || log.Restarting.size() != size_t(RESTARTS) ||
        log.Client_Starts.size() != size_t(RESTARTS) + 1) {
      state.SkipWithError("unexpected number of restarts or client starts");
      return;
    }
    std::map<std::string, std::vector<double>> series;
    int late = 0;
    for (int k = 0; k < RESTARTS; ++k) {
      const LauncherLogStruct::StartStruct& start = log.Client_Starts[size_t(k) + 1];
      const auto connected = log.Connected.find(start.Pid);
      const auto client = steps.find(start.Pid);
      if (connected == log.Connected.end() || client == steps.end()) {
        state.SkipWithError("a restarted client has no hello or no step times");
        return;
      }
      const std::vector<int64_t>& t = client->second;
      const int64_t read = log.Restarting[size_t(k)];
      const int64_t spawn_begin = start.Time - start.Spawn_Us;
      const double road = Ms(connected->second, read);
      if (road > LATE_ROAD_MS) {
        ++late;
      } else {
        series["on_time_over_fixed_ms"].push_back(road - FIXED_WAITS_MS);
      }
      series["road_ms"].push_back(road);
      series["request_wait_ms"].push_back(Ms(read, sent[size_t(k)]));
      series["request_to_hello_ms"].push_back(Ms(connected->second, sent[size_t(k)]));
      series["stop_ms"].push_back(Ms(spawn_begin, read));
      series["spawn_trace_ms"].push_back(double(start.Spawn_Us) / 1000.0);
      series["loading_ms"].push_back(Ms(t[0], start.Time));
      series["library_start_ms"].push_back(Ms(t[1], start.Time));
      series["logging_ms"].push_back(Ms(t[2], t[1]));
      series["ring_open_ms"].push_back(Ms(t[3], t[2]));
      series["hello_ms"].push_back(Ms(connected->second, t[3]));
    }
    for (const auto& [name, values] : series) {
      if (!values.empty()) state.counters[name] = Median(values);
    }
    const std::vector<double>& road = series["road_ms"];
    state.counters["road_min_ms"] = *std::min_element(road.begin(), road.end());
    state.counters["road_max_ms"] = *std::max_element(road.begin(), road.end());
    state.counters["fixed_waits_ms"] = FIXED_WAITS_MS;
    state.counters["over_fixed_ms"] = state.counters["road_ms"] - FIXED_WAITS_MS;
    state.counters["road_per_fixed"] = state.counters["road_ms"] / FIXED_WAITS_MS;
    state.counters["late_pct"] = 100.0 * late / RESTARTS;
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
