// Stands in for the crash collector in tests: appends its argument and whether it runs
// traced, then its ignored and blocked signal sets, to the file named by
// KW_TEST_COLLECTOR_RECORD, then exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("KW_TEST_COLLECTOR_RECORD");
  if (record == nullptr || argc < 2) return 2;
  std::ifstream status("/proc/self/status");
  std::string line, tracer = "?", ignored = "?", blocked = "?";
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) tracer = line.substr(10);
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
  }
  std::FILE* out = std::fopen(record, "a");
  if (out == nullptr) return 3;
  std::fprintf(out, "%s %s tracer%s\nignored%s\nblocked%s\n", argv[0], argv[1], tracer.c_str(),
               ignored.c_str(), blocked.c_str());
  std::fclose(out);
  return 0;
}
