// Reply header lines of a REST transfer: the input is cut into lines after each "\n" and
// fed to the header callback, as libcurl hands them over. Every line is taken whole until
// the header cap; the status-line search agrees with std::regex on the pattern for short
// lines (longer ones would overflow the regex engine's recursion); stored fields hold
// exactly one colon-free name and value.
#include <cstdint>
#include <cstdlib>
// GCC 12 at -O1 with the sanitizers warns inside std::regex's compiler (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <string>

#include "web/JSONRESTQuery.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::regex pattern("HTTP/\\d\\.\\d\\s+(\\d+)\\s+(.*)", std::regex::ECMAScript);
  JSONRESTQueryClass query;
  JSONRESTTransferContext context;
  context.Query = &query;
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint64_t fed = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    fed += line.size();
    const size_t taken = REST_Header_Callback(line.data(), 1, line.size(), &context);
    Check(taken == (fed > MAX_REST_HEADER_BYTES ? 0 : line.size()));
    if (line.size() > 256) continue;
    KW_string code, reason;
    const bool ours = Match_REST_Status_Line(line.data(), line.size(), code, reason);
    std::smatch match;
    const bool theirs = std::regex_search(line, match, pattern);
    Check(ours == theirs);
    if (ours) Check(match[1].str() == code && match[2].str() == reason);
  }
  for (const auto& [name, value] : query.Reply_Headers) {
    Check(!name.empty() && !value.empty());
    Check(name.find(':') == KW_string::npos && value.find(':') == KW_string::npos);
  }
  return 0;
}
