/*
 * Finds the dump type that a running process's own arguments ask for. The raw procfs bytes are cut
 * into arguments, each is checked and if need be quoted on its own, and the accepted ones are
 * joined into one line for Choose_Child_Dump_Type. A line that cannot be read whole gives the mini
 * dump.
 */
#include "CrashCollectorOptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "KWCore/CommandLine.h"
#include "hearthgate/DebugProcessLauncher.h"
#include "hearthgate/Launcher.h"
#include "hearthgate/WatchLoop.h"

namespace {

// The argument as one option of a CommandLineClass line; empty when it is none.
KW_string Option_Token(const KW_string& argument) {
  if (argument.empty() || !Check_Child_Argument(argument).empty()) return KW_string();
  const size_t blank = argument.find(' ');
  KW_string token = argument;
  if (blank != KW_string::npos) {
    const size_t equals = argument.find('=');
    // In NAME=a DUMP_FULL the equals is at 4 and the blank at 6, so the token becomes NAME="a
    // DUMP_FULL".
    if (equals == KW_string::npos || equals > blank) return KW_string();
    // Check_Child_Argument refused a double quote beside a blank: the value quotes as is.
    token = argument.substr(0, equals + 1) + "\"" + argument.substr(equals + 1) + "\"";
  }
  // Parsed alone first, so that a token yielding several options, or none, stays out of the joined
  // line.
  return CommandLineClass(token).Get_Option_Count() == 1 ? token : KW_string();
}

}  // namespace

std::vector<KW_string> Split_Process_Arguments(const KW_string& bytes) {
  std::vector<KW_string> arguments;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == KW_string::npos) end = bytes.size();
    arguments.emplace_back(bytes, start, end - start);
    // After "hg" and its NUL, start is 3, the size: a closing NUL adds no empty argument.
    start = end + 1;
  }
  return arguments;
}

int32_t Choose_Dump_Type_From_Arguments(const std::vector<KW_string>& arguments) {
  KW_string line;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const KW_string token = Option_Token(arguments[i]);
    if (token.empty()) continue;
    if (!line.empty()) line += ' ';
    line += token;
  }
  return Choose_Child_Dump_Type(CommandLineClass(line));
}

int32_t Read_Process_Dump_Type(uint32_t process_id) {
  const std::string path = "/proc/" + std::to_string(process_id) + "/cmdline";
  // wait: none, a procfs file
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return DPL_DUMP_MINI;
  KW_string bytes;
  char buffer[65536];
  bool whole = false;
  // A line of exactly the limit gets one more read, as only a read of 0 bytes proves its end.
  while (bytes.size() <= COLLECTOR_MAX_COMMAND_LINE_BYTES) {
    // wait: none, a procfs file
    const ssize_t got = read(file, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    bytes.append(buffer, size_t(got));
  }
  close(file);
  if (!whole || bytes.size() > COLLECTOR_MAX_COMMAND_LINE_BYTES) return DPL_DUMP_MINI;
  return Choose_Dump_Type_From_Arguments(Split_Process_Arguments(bytes));
}
