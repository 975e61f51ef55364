// Test side of kwlib/testing/RecordingStandIn.cpp: sets a role's settings for the
// children this process starts and reads what a started stand-in recorded.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/TestFiles.h"

namespace kw_test {

struct StandInRecord {
  pid_t Pid = 0;
  std::vector<std::string> Arguments;
};

class StandInRole {
 public:
  // role: "LOADER" or "OPENER"; record_path: where the stand-in writes its record.
  StandInRole(const std::string& role, const std::string& record_path)
      : Prefix("KW_STANDIN_" + role + "_"), Record_Path(record_path) {
    // A record path in a folder the test made, never the root folder.
    if (std::filesystem::path(record_path).parent_path().string().size() < 2) std::abort();
    std::error_code ignored;
    std::filesystem::remove(Record_Path, ignored);
    setenv((Prefix + "RECORD").c_str(), Record_Path.c_str(), 1);
    Set_Exit_Code(0);
    Set_Hold_Milliseconds(0);
  }
  ~StandInRole() {
    for (const char* what : {"RECORD", "EXIT", "HOLD_MS"}) unsetenv((Prefix + what).c_str());
  }
  StandInRole(const StandInRole&) = delete;
  StandInRole& operator=(const StandInRole&) = delete;

  void Set_Exit_Code(int code) { setenv((Prefix + "EXIT").c_str(), std::to_string(code).c_str(), 1); }
  void Set_Hold_Milliseconds(int ms) {
    setenv((Prefix + "HOLD_MS").c_str(), std::to_string(ms).c_str(), 1);
  }

  bool Was_Started() const { return std::filesystem::exists(Record_Path); }
  // The record; Pid 0 when the stand-in has not written one.
  StandInRecord Read() const {
    StandInRecord out;
    const std::string text = Read_File_Text(Record_Path);
    const size_t line_end = text.find('\n');
    if (line_end == std::string::npos) return out;
    out.Pid = pid_t(std::atol(text.substr(0, line_end).c_str()));
    for (size_t at = line_end + 1; at < text.size();) {
      const size_t end = text.find('\0', at);
      if (end == std::string::npos) break;
      out.Arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  std::string Prefix;
  std::string Record_Path;
};

// A new folder under the temporary folder, named prefix-XXXXXX; empty on failure.
inline std::string Make_Temp_Folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Whether pid is a child of this process that has ended but was not reaped.
inline bool Is_Unreaped_Child(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Whether pid is still a child of this process (running or unreaped).
inline bool Is_Child(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace kw_test
