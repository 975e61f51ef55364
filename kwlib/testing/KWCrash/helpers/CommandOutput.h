// What a shell command prints on its standard output (the crash tests run the
// debugger and readelf through it).
#pragma once

#include <cstdio>
#include <string>

inline std::string Command_Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}
