// What the core headers let any thread call, called from many threads at once, some of
// them changing the process-wide setting the others read: every answer is one a single
// caller could get.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "KWCore/CRC.h"
#include "KWCore/CRCFold.h"
#include "KWCore/InlineUtils.h"
#include "KWCore/NumberFormat.h"
#include "testing/AtOnce.h"

namespace {

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Narrow(const KW_wstring& text) {
  std::string out;
  for (auto c : text) out += char(c);
  return out;
}

TEST(CoreAnyThread, CallsMadeFromManyThreadsAtOnceGiveWhatOneCallerGets) {
  std::vector<uint8_t> bytes(64 * 1024 + 13);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
  const std::string crc_alone = Hex(CRC_Memory(bytes.data(), bytes.size())) + Hex(CRC64_Memory(bytes.data(), bytes.size(), 0));
  std::atomic<uint32_t> turn{0};
  const crc_detail::CRCKernel kernels[] = {crc_detail::CRCKernel::TABLE, crc_detail::CRCKernel::PCLMUL,
                                           crc_detail::CRCKernel::VPCLMUL};
  struct Row {
    const char* Name;
    std::function<std::string()> Call;
    std::vector<std::string> Allowed;
  };
  const Row rows[] = {
      // The kernel cap changes under the other threads' sums: every kernel gives the same.
      {"checksums while the kernel cap changes",
       [&] {
         crc_detail::Limit_Kernel(kernels[turn.fetch_add(1) % 3]);
         return Hex(CRC_Memory(bytes.data(), bytes.size())) + Hex(CRC64_Memory(bytes.data(), bytes.size(), 0));
       },
       {crc_alone}},
      // The language changes under the other threads' texts: each text is whole, in one of
      // the two groupings.
      {"grouped numbers while the language changes",
       [&] {
         Set_Number_Format_Language(turn.fetch_add(1) % 2 == 0 ? NUMBER_FORMAT_LANGUAGE_ENGLISH : 3);
         KW_wstring text;
         Format_Number_With_Separators(int64_t(-1234567890123), text);
         return Narrow(text);
       },
       {"-1,234,567,890,123", "-1.234.567.890.123"}},
      {"error texts",
       [] { return std::string(Get_Last_Error_Text(ENOENT)) + "|" + Get_Last_Error_Text(0) + "|" + Get_Last_Error_Text(0xFFFFFFFFu); },
       {"No such file or directory||Unknown error"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::vector<std::string> answers = kw_test::Answers_At_Once(row.Call);
    ASSERT_FALSE(answers.empty());
    for (const std::string& answer : answers) {
      EXPECT_NE(std::find(row.Allowed.begin(), row.Allowed.end(), answer), row.Allowed.end()) << answer;
    }
  }
  crc_detail::Limit_Kernel(crc_detail::CRCKernel::VPCLMUL);
  Set_Number_Format_Language(NUMBER_FORMAT_LANGUAGE_ENGLISH);
  EXPECT_EQ(Hex(CRC_Memory(bytes.data(), bytes.size())) + Hex(CRC64_Memory(bytes.data(), bytes.size(), 0)), crc_alone);
}

}  // namespace
