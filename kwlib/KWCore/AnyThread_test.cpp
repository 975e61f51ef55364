// What the core headers let any thread call, called from many threads at once, some of
// them changing the process-wide setting the others read: every answer is one a single
// caller could get.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/CommandLine.h"
#include "KWCore/CRCFold.h"
#include "KWCore/InlineUtils.h"
#include "KWCore/NumberFormat.h"
#include "testing/AtOnce.h"

namespace {

// Pads to 16 digits, so that two sums joined into one string keep a fixed boundary.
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
  // The odd length leaves a tail after any whole blocks of 8, 16 or 64 bytes, and the i >> 7 term
  // keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 2.
  std::vector<uint8_t> bytes(64 * 1024 + 13);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
  const std::string crc_alone = Hex(CRC_Memory(bytes.data(), bytes.size())) + Hex(CRC64_Memory(bytes.data(), bytes.size(), 0));
  // Shared by the calls of the first two rows; fetch_add gives each call its own number, so
  // consecutive calls pick different settings.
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
         // Another thread may switch the language between this call and the formatting, so either
         // grouping is right whatever was set here; a mix such as "-1,234.567" matches neither
         // allowed text.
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
    // Without answers the loop below would pass without checking anything.
    ASSERT_FALSE(answers.empty());
    for (const std::string& answer : answers) {
      EXPECT_NE(std::find(row.Allowed.begin(), row.Allowed.end(), answer), row.Allowed.end()) << answer;
    }
  }
  // Both settings are process-wide and hold whatever the last thread wrote, so later tests get
  // fixed values here.
  crc_detail::Limit_Kernel(crc_detail::CRCKernel::VPCLMUL);
  Set_Number_Format_Language(NUMBER_FORMAT_LANGUAGE_ENGLISH);
  EXPECT_EQ(Hex(CRC_Memory(bytes.data(), bytes.size())) + Hex(CRC64_Memory(bytes.data(), bytes.size(), 0)), crc_alone);
}

// Asserts from many threads while another thread swaps the handler's hook between two:
// every assert reaches exactly one of the two, with its own texts.
std::atomic<uint64_t> g_first_hook_asserts{0};
// A hook is a plain function pointer and can capture nothing, so its counts live at namespace
// scope; they are atomic because many threads run the hooks at once.
std::atomic<uint64_t> g_second_hook_asserts{0};
std::atomic<uint64_t> g_garbled_asserts{0};
// Counts a call once however many of its arguments differ. NETWORK_FACILITY is bit 13, so the
// whole mask belongs in the low half and the high half must be 0.
void Check_Assert(const char* expression, const char* file, int32_t line, uint32_t mask_low, uint32_t mask_high,
                  const char* problem, bool fatal) {
  if (std::string(expression) != "any thread" || std::string(file) != "AnyThread" || line != 7 ||
      mask_low != uint32_t(NETWORK_FACILITY) || mask_high != 0 || std::string(problem) != "checked" || fatal) {
    g_garbled_asserts.fetch_add(1);
  }
}
void First_Assert_Hook(const char* expression, const char* file, int32_t line, uint32_t mask_low, uint32_t mask_high,
                       const char* problem, bool fatal) {
  Check_Assert(expression, file, line, mask_low, mask_high, problem, fatal);
  g_first_hook_asserts.fetch_add(1);
}
void Second_Assert_Hook(const char* expression, const char* file, int32_t line, uint32_t mask_low,
                        uint32_t mask_high, const char* problem, bool fatal) {
  Check_Assert(expression, file, line, mask_low, mask_high, problem, fatal);
  g_second_hook_asserts.fetch_add(1);
}

TEST(CoreAnyThread, AssertsFromManyThreadsReachOneHookEachWhileItIsSwapped) {
  // Installed before any thread starts, so no assert reaches the default handler; the earlier hook
  // is kept to be put back.
  const AssertHandlerHook previous = Set_Assert_Handler_Hook(&First_Assert_Hook);
  g_first_hook_asserts = 0;
  g_second_hook_asserts = 0;
  g_garbled_asserts = 0;
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    for (int i = 0; swapping.load(); ++i) Set_Assert_Handler_Hook(i % 2 ? &First_Assert_Hook : &Second_Assert_Hook);
  });
  const std::vector<std::string> answers = kw_test::Answers_At_Once([] {
    for (int i = 0; i < 1000; ++i) Assert_Handler_Mask("any thread", "AnyThread", 7, NETWORK_FACILITY, "checked", false);
    return std::string("asserted");
  });
  // The swapper must be stopped and joined before the hook is restored, or it could overwrite the
  // restored one; the exchange then returns its last choice.
  swapping = false;
  swapper.join();
  const AssertHandlerHook last = Set_Assert_Handler_Hook(previous);
  EXPECT_TRUE(last == &First_Assert_Hook || last == &Second_Assert_Hook);
  // How the asserts split between the hooks depends on timing, but the sum must be 1000 per
  // answer: fewer means a lost assert, more a doubled one.
  EXPECT_EQ(g_first_hook_asserts.load() + g_second_hook_asserts.load(), answers.size() * 1000);
  EXPECT_EQ(g_garbled_asserts.load(), 0u);
}

// One command line queried from many threads at once: every query answers as it does
// on one thread.
TEST(CoreAnyThread, ACommandLineQueriedFromManyThreadsAtOnceAnswersAsOnOne) {
  const CommandLineClass line("gameindex=3 IgnoreAsserts name=\"two words\" big=18446744073709551615 neg=-5 c=x");
  // Each call keeps its results in locals, so the threads share just the const command line.
  const auto ask = [&line] {
    std::string out;
    KW_string text;
    int index = 0;
    uint64_t big = 0;
    int64_t negative = 0;
    // The 77 shows up in the answer when -5 is refused as unsigned, proving that a refused query
    // leaves its target unchanged.
    unsigned int not_negative = 77;
    char c = 0;
    KW_wstring wide;
    out += line.Has_Option("ignoreasserts") ? "flag " : "no flag ";
    out += line.Get_Option_Value("GAMEINDEX=", index) ? std::to_string(index) : "no index";
    out += line.Get_Option_Value("name=", text) ? " [" + std::string(text.c_str()) + "]" : " no name";
    out += line.Get_Option_Value("big=", big) ? " " + std::to_string(big) : " no big";
    out += line.Get_Option_Value("neg=", negative) ? " " + std::to_string(negative) : " no neg";
    out += line.Get_Option_Value("neg=", not_negative) ? " unsigned" : " refused " + std::to_string(not_negative);
    out += line.Get_Option_Value("c=", c) ? std::string(" ") + c : " no char";
    // Positions count from 0, so 2 is the name option, and the 9 characters are those of "two
    // words" without its quotes.
    out += line.Get_Option_Value(2, wide) ? " " + std::to_string(wide.size()) : " no third";
    return out;
  };
  const std::string alone = ask();
  EXPECT_EQ(alone, "flag 3 [two words] 18446744073709551615 -5 refused 77 x 9");
  for (const std::string& answer : kw_test::Answers_At_Once([&] {
         for (int i = 0; i < 200; ++i) {
           const std::string got = ask();
           // Returning the first differing answer puts its text in the failure message; 200 rounds
           // per thread raise the chance that queries overlap.
           if (got != alone) return got;
         }
         return alone;
       })) {
    EXPECT_EQ(answer, alone);
  }
}

}  // namespace
