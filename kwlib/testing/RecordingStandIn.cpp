// A stand-in for a program the library starts and does not wait for (the web loader,
// the desktop's url opener). Built once per role; KW_STANDIN_ROLE names the role and
// the settings it reads:
//   KW_STANDIN_<ROLE>_RECORD   file that receives "<pid>\n" and then each argv entry
//                              followed by a NUL (written whole, then renamed in place)
//   KW_STANDIN_<ROLE>_HOLD_MS  stays running this long before it exits
//   KW_STANDIN_<ROLE>_EXIT     its exit code (0 when unset)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifndef KW_STANDIN_ROLE
#error "KW_STANDIN_ROLE must name the role"
#endif

namespace {

const char* Setting(const char* what) {
  const std::string name = std::string("KW_STANDIN_") + KW_STANDIN_ROLE + "_" + what;
  return std::getenv(name.c_str());
}

void Record(const char* path, int argc, char** argv) {
  std::string text = std::to_string(getpid()) + "\n";
  for (int at = 0; at < argc; ++at) {
    text += argv[at];
    text += '\0';
  }
  const std::string temporary = std::string(path) + ".part";
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) == 0 && written) std::rename(temporary.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = Setting("RECORD")) Record(path, argc, argv);
  if (const char* hold = Setting("HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(hold)));
  }
  const char* code = Setting("EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
