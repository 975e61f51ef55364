// The download thread's reply checks: the Content-Length text of the size probe, the
// Content-Range match and the range check. The first line is a Content-Length value,
// the rest reply header lines, whose Content-Range is looked up as the thread does
// (a 256-byte buffer) and matched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Http.h"
#include "web/HTTPDownloadThread.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool All_Digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void Check_Content_Length(const std::string& line) {
  const std::string text(line.c_str());  // what the parser sees
  uint64_t value = 1;
  const bool parsed = Parse_Download_Content_Length(text.c_str(), value);
  const bool digits = All_Digits(text);
  if (!parsed) {
    Check(value == 0);
    if (digits) {  // refused digits must be past the limit
      size_t first = text.find_first_not_of('0');
      Check(first != std::string::npos && text.size() - first >= 19);
      if (text.size() - first == 19) Check(std::strtoull(text.c_str() + first, nullptr, 10) > MAX_DOWNLOAD_SIZE);
    }
    return;
  }
  Check(digits);
  Check(std::strtoull(text.c_str(), nullptr, 10) == value);
}

void Check_Content_Range(const char* text) {
  uint64_t start = 7;
  uint64_t end = 7;
  uint64_t total = 7;
  const DownloadContentRange kind = Parse_Download_Content_Range(text, start, end, total);
  char first[32] = {};
  char second[32] = {};
  char third[32] = {};
  const int fields = std::sscanf(text, "bytes %31[^-]-%31[^/]/%31s", first, second, third);
  if (kind == DownloadContentRange::ABSENT || kind == DownloadContentRange::TOO_LARGE) {
    Check(start == 0 && end == 0 && total == 0);
    return;
  }
  // A match of ours is a match of the pattern, with the same three values.
  Check(fields == 3);
  Check(std::strtoull(first, nullptr, 10) == start && std::strtoull(second, nullptr, 10) == end &&
        std::strtoull(third, nullptr, 10) == total);
  Check(Is_Download_Range_Good(start, end, total) == (start <= end && end < total));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  Check_Content_Length(input.substr(0, line_end));
  Check_Content_Range(input.substr(0, line_end).c_str());
  if (line_end == std::string::npos) return 0;
  HttpHeaderStore store;
  size_t at = line_end + 1;
  while (at < input.size()) {
    const size_t end = input.find('\n', at);
    const size_t stop = end == std::string::npos ? input.size() : end + 1;
    if (!store.Add_Line(input.data() + at, stop - at)) break;
    at = stop;
  }
  char buffer[256];
  uint32_t length = 0;
  if (store.Query("Content-Range", buffer, sizeof buffer, &length) == 0) Check_Content_Range(buffer);
  return 0;
}
