// The crash-report service's reply: any bytes give a bounded file list in which every
// requested name lies in an allowed folder and holds no "..", and no name is listed
// twice.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "KWCrash/CrashReportFiles.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const std::string program = "/opt/game";
  const auto allowed = Get_Crash_Allowed_Folders(program, "/data");
  CrashReplyStruct out;
  Parse_Reply(reply, {"always.log"}, {"secret.txt"}, "/data/x.dmp", program, allowed, out);
  Check(!out.Files.empty() && out.Files[0] == "always.log");
  Check(out.Files.size() <= 1 + 8191 / 2);
  std::unordered_set<std::string> listed(out.Files.begin(), out.Files.end());
  Check(listed.size() == out.Files.size());
  for (size_t i = 1; i < out.Files.size(); ++i) {
    const std::string& name = out.Files[i];
    Check(name == "/data/x.dmp" || (name.find("..") == std::string::npos &&
                                    Is_Allowed_Crash_File(name, program, allowed)));
  }
  return 0;
}
