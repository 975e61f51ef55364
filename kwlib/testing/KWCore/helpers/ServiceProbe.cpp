// A program for the service tests that runs as an installed service.
//   ServiceProbe <name> <output> <stop wait hint> <release> [start arguments...]
// Appends to <output>: "line:<command line>" when the service routine starts, "running"
// once it has reported running, "stop" for each stop request. A stop request reports
// stop pending with the given wait hint; the routine then reports stopped as soon as
// the file <release> exists ("-": at once). Exits 0 when Run_As_Service succeeded.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/ServiceHelpers.h"

namespace {

std::string Output;
std::string Release;
uint32_t Stop_Wait_Hint = 0;
std::atomic<bool> Stop_Requested{false};
ServiceStatusClass Service;

void Append(const std::string& line) {
  const int fd = open(Output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

void On_Stop(uint32_t /*control*/) {
  Append("stop");
  Service.Report_Service_Stop_Pending(Stop_Wait_Hint);
  Stop_Requested = true;
}

int Service_Body(const char* command_line) {
  Append(std::string("line:") + command_line);
  Service.Report_Service_Running();
  Append("running");
  while (!Stop_Requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (Release != "-" && access(Release.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Service.Report_Service_Stopped();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  Output = argv[2];
  Stop_Wait_Hint = uint32_t(strtoul(argv[3], nullptr, 10));
  Release = argv[4];
  std::vector<KW_string> start_arguments(argv + 5, argv + argc);
  return Service.Run_As_Service(Service_Body, argv[1], On_Stop, start_arguments) ? 0 : 1;
}
