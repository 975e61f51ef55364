// A process that ends while its threads still log (or read the process-wide registries):
// every way of ending, with synchronous and asynchronous logging, ends with the program's
// own status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestDeadlines.h"
#include "testing/TestFiles.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ExitRow {
  const char* Logging;  // "sync" or "async"
  const char* Way;      // "exit", "return" or "thread"
  int Writers;
  const char* Work;  // "log", "metrics", "enums", "schemes", "notices",
                     // "subfiles", "images", "crcs", "quantizers", "cpuid", "fingerprint",
                     // "crashsettings", "downloads", "resends", "waitedresends", "folders",
                     // "startup", "singletons", "queries", "requests", "reaper", "services"
                     // "onlinethread", "mainthread" or "taskfactory"
};

// What the child printed, less the start-up notices of its thread hooks (its library
// starts threads before logging is connected).
std::string Unexpected_Output(const std::string& printed) {
  std::string rest;
  size_t at = 0;
  while (at < printed.size()) {
    size_t end = printed.find('\n', at);
    end = end == std::string::npos ? printed.size() : end + 1;
    const std::string line = printed.substr(at, end - at);
    if (line.rfind("Threads: ", 0) != 0) rest += line;
    at = end;
  }
  return rest;
}

// The test's environment; without `leak_check`, a sanitized child skips the leak check
// at exit, which symbolizes every allocation held until exit (seconds a child, hundreds
// of children): the first run of each row keeps it.
std::vector<char*> Child_Environment(bool leak_check) {
  static std::vector<std::string> texts[2];
  std::vector<std::string>& chosen = texts[leak_check ? 1 : 0];
  if (chosen.empty()) {
    bool asan_options = false;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      if (!leak_check && text.rfind("ASAN_OPTIONS=", 0) == 0) {
        text += ":detect_leaks=0";
        asan_options = true;
      }
      chosen.push_back(text);
    }
    if (!leak_check && !asan_options) chosen.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  std::vector<char*> pointers;
  for (std::string& text : chosen) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the program `arguments` names (its first entry; the list ends with null) with
// stdout and stderr to `output`; -1 when it does not start.
pid_t Spawn_With_Output(const std::vector<char*>& arguments, const fs::path& output, bool leak_check) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(),
                                  Child_Environment(leak_check).data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Starts the row's child with stdout and stderr to `output`; -1 when it does not start.
pid_t Start_Child(const ExitRow& row, const fs::path& properties, const fs::path& output,
                  bool leak_check) {
  const std::string writers = std::to_string(row.Writers);
  const std::vector<char*> arguments = {const_cast<char*>(KW_EXIT_LOGGING_CHILD),
                                        const_cast<char*>(row.Logging),
                                        const_cast<char*>(row.Way),
                                        const_cast<char*>(writers.c_str()),
                                        const_cast<char*>(row.Work),
                                        const_cast<char*>(properties.c_str()),
                                        nullptr};
  return Spawn_With_Output(arguments, output, leak_check);
}

// The child's wait status: -2 when it did not start, -1 when it outlived the deadline
// (it is killed then).
int Wait_For_Child(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  if (pid < 0) return -2;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

std::string Describe(int status) {
  if (status == -1) return "still running at the deadline";
  if (status == -2) return "not started";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Each row 20 times: the child ends with status 0 and nothing (but its start-up notices)
// on stdout or stderr, and, for the rows that log, its log holds lines its threads wrote
// (or, logging asynchronously, the report of the lines its full queue dropped).
// The registry rows' threads check every answer they read and end the child with 3 at
// the first that differs from its answer before exit.
TEST(ExitWhileLogging, EveryWayOfEndingKeepsTheProgramsStatus) {
  // What the logging thread writes in place of the events a full queue dropped.
  static constexpr char LOST_EVENTS[] = "events lost!\n";
  constexpr int REPEATS = 20;
  const ExitRow rows[] = {
      {"sync", "exit", 1, "log"},      {"sync", "exit", 4, "log"},
      {"sync", "return", 1, "log"},    {"sync", "return", 4, "log"},
      {"sync", "thread", 1, "log"},    {"sync", "thread", 4, "log"},
      {"async", "exit", 1, "log"},     {"async", "exit", 4, "log"},
      {"async", "return", 1, "log"},   {"async", "return", 4, "log"},
      {"async", "thread", 1, "log"},   {"async", "thread", 4, "log"},
      {"sync", "exit", 4, "metrics"},  {"async", "thread", 4, "metrics"},
      {"sync", "exit", 4, "enums"},    {"sync", "return", 4, "enums"},
      {"async", "thread", 4, "enums"}, {"async", "exit", 4, "schemes"},
      {"async", "return", 4, "schemes"}, {"async", "thread", 4, "schemes"},
      {"async", "return", 4, "notices"}, {"async", "thread", 4, "notices"},
      {"sync", "return", 4, "subfiles"}, {"async", "thread", 4, "subfiles"},
      {"async", "return", 4, "images"},  {"async", "thread", 4, "images"},
      {"sync", "exit", 4, "crcs"},       {"async", "thread", 4, "crcs"},
      {"sync", "return", 4, "quantizers"}, {"async", "thread", 4, "quantizers"},
      {"sync", "exit", 4, "cpuid"},      {"async", "thread", 4, "cpuid"},
      {"sync", "exit", 4, "fingerprint"}, {"sync", "return", 4, "fingerprint"},
      {"async", "thread", 4, "fingerprint"}, {"sync", "exit", 4, "crashsettings"},
      {"sync", "return", 4, "crashsettings"}, {"async", "thread", 4, "crashsettings"},
      {"sync", "exit", 4, "downloads"},  {"sync", "return", 4, "downloads"},
      {"async", "thread", 4, "downloads"}, {"sync", "exit", 4, "resends"},
      {"sync", "return", 4, "resends"},  {"async", "thread", 4, "resends"},
      {"sync", "exit", 4, "waitedresends"}, {"sync", "return", 4, "waitedresends"},
      {"async", "thread", 4, "waitedresends"},
      {"sync", "exit", 4, "folders"},    {"sync", "return", 4, "folders"},
      {"async", "thread", 4, "folders"},
      {"sync", "exit", 4, "startup"},    {"sync", "return", 4, "startup"},
      {"async", "thread", 4, "startup"},
      {"sync", "exit", 4, "singletons"}, {"sync", "return", 4, "singletons"},
      {"async", "thread", 4, "singletons"}, {"sync", "exit", 4, "queries"},
      {"sync", "return", 4, "queries"},    {"async", "thread", 4, "queries"},
      {"sync", "exit", 4, "requests"},     {"sync", "return", 4, "requests"},
      {"async", "thread", 4, "requests"},  {"sync", "exit", 4, "reaper"},
      {"sync", "return", 4, "reaper"},     {"async", "thread", 4, "reaper"},
      {"sync", "exit", 4, "services"},     {"sync", "return", 4, "services"},
      {"async", "thread", 4, "services"},
      {"sync", "exit", 4, "onlinethread"}, {"sync", "return", 4, "onlinethread"},
      {"async", "thread", 4, "onlinethread"},
      {"sync", "exit", 4, "mainthread"},   {"sync", "return", 4, "mainthread"},
      {"async", "thread", 4, "mainthread"},
      {"sync", "exit", 4, "taskfactory"},  {"sync", "return", 4, "taskfactory"},
      {"async", "thread", 4, "taskfactory"},
  };
  std::string pattern = (fs::temp_directory_path() / "kw-exit-logging-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Four children at a time, each with a log and an output file of its own.
  constexpr int AT_ONCE = 4;
  struct Slot {
    fs::path Log;
    fs::path Properties;
    fs::path Output;
  } slots[AT_ONCE];
  for (int i = 0; i < AT_ONCE; ++i) {
    const std::string tag = std::to_string(i);
    slots[i] = {folder / ("exit" + tag + ".log"), folder / ("exit" + tag + ".logger.properties"),
                folder / ("output" + tag + ".txt")};
    kw_test::Write_File_Text(slots[i].Properties,
                             "log4j.rootLogger=INFO, F\n"
                             "log4j.appender.F=org.apache.log4j.FileAppender\n"
                             "log4j.appender.F.File=" + slots[i].Log.string() + "\n"
                             "log4j.appender.F.Append=false\n"
                             "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                             "log4j.appender.F.layout.ConversionPattern=%m%n\n");
  }
  for (const ExitRow& row : rows) {
    const std::string name = std::string(row.Logging) + " " + row.Way + " " +
                             std::to_string(row.Writers) + " " + row.Work;
    SCOPED_TRACE(name);
    const std::string work = row.Work;
    const bool async = std::string(row.Logging) == "async";
    // What the log must hold; the registry rows write nothing of their own.
    const std::string line = work == "log"       ? "writer 0 line 0\n"
                             : work == "metrics" ? "Exit.Value"
                             : work == "notices" ? "exit notice\n"
                             : work == "onlinethread" ? "online tick 0\n"
                                                 : "";
    int failures = 0;
    for (int run = 0; run < REPEATS && failures < 3; run += AT_ONCE) {
      pid_t children[AT_ONCE];
      for (int i = 0; i < AT_ONCE; ++i) {
        children[i] = Start_Child(row, slots[i].Properties, slots[i].Output, run + i == 0);
      }
      const auto deadline = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
      for (int i = 0; i < AT_ONCE; ++i) {
        const int status = Wait_For_Child(children[i], deadline);
        const std::string printed = Unexpected_Output(kw_test::Read_File_Text(slots[i].Output));
        const bool clean = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && printed.empty();
        // An asynchronous log drops what finds its queue full and says so in the log (the
        // other writers may fill it before the line is made): that log is whole too.
        const std::string log = kw_test::Read_File_Text(slots[i].Log);
        const bool wrote = line.empty() || log.find(line) != std::string::npos ||
                           (async && log.find(LOST_EVENTS) != std::string::npos);
        if (!clean || !wrote) {
          ++failures;
          ADD_FAILURE() << "run " << run + i << ": " << Describe(status) << ", output \""
                        << printed.substr(0, 2000) << "\", log " << (wrote ? "written" : "without its lines");
        }
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A library thread faults inside a log call while the crash handling's override would
// end just its body: the jump out of the call would leave log4cxx's locks held by frames
// that are gone, and the process's exit would wait on them for good. The fault ends the
// process instead (by SIGSEGV), within the deadline.
TEST(ExitWhileLogging, AFaultInsideALogCallEndsTheProcessNotJustTheThread) {
  std::string pattern = (fs::temp_directory_path() / "kw-log-fault-exit-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  const fs::path output = folder / "output.txt";
  const pid_t pid = Spawn_With_Output({const_cast<char*>(KW_LOG_FAULT_EXIT_CHILD), nullptr}, output, false);
  ASSERT_NE(pid, -1) << "the child did not start";
  const int status = Wait_For_Child(pid, std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT);
  // Killed by the fault's signal, or its status when the signal's default action does
  // not end the process (the crash path's _exit(128 + signal), as under ThreadSanitizer).
  const bool ended_by_fault = status >= 0 && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
                                              (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGSEGV));
  EXPECT_TRUE(ended_by_fault)
      << Describe(status) << ", output \"" << kw_test::Read_File_Text(output).substr(0, 2000) << "\"";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
