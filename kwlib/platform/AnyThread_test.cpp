// What the platform headers let any thread call, called from many threads at once: every
// answer is one a single caller could get, and what must differ per call does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Resolver.h"
#include "platform/SystemInfo.h"
#include "testing/AtOnce.h"

namespace {

TEST(PlatformAnyThread, CallsMadeFromManyThreadsAtOnceGiveWhatOneCallerGets) {
  // A clock reading is never ahead of the counter it is taken from, nor behind the
  // base another thread has just stored: with resets on other threads it stays within
  // the elapsed time of the whole run.
  const uint64_t run_start = Reset_Clock_Milliseconds();
  std::atomic<uint32_t> turn{0};
  struct Row {
    const char* Name;
    std::function<std::string()> Call;
    bool Distinct;  // every answer differs (else every answer is the first)
  };
  const Row rows[] = {
      {"millisecond clock while others reset its base",
       [&] {
         for (int i = 0; i < 20000; ++i) {
           if ((turn.fetch_add(1) & 3) == 0) {
             Reset_Clock_Milliseconds();
             continue;
           }
           const uint64_t reading = Get_Clock_Milliseconds();
           const uint64_t bound = Get_Milliseconds() - run_start + 1;
           if (reading > bound) return "reading " + std::to_string(reading) + " past " + std::to_string(bound);
         }
         return std::string("in step");
       },
       false},
      {"counter frequency", [] { return std::to_string(Read_Performance_Frequency()); }, false},
      {"processor counts", [] { return std::to_string(Get_Processor_Count(false)) + "/" + std::to_string(Get_Processor_Count(true)); },
       false},
      {"cpu usage",
       [] {
         const float usage = Get_Process_CPU_Usage(Get_Milliseconds());
         return usage >= 0.0f && usage <= 100.0f ? std::string("in range") : std::to_string(usage);
       },
       false},
      {"names",
       [] {
         KW_string computer, user;
         const bool got = Get_Computer_Name(computer) && Get_User_Name(user);
         return std::string(got ? "" : "failed ") + computer.c_str() + "|" + user.c_str();
       },
       false},
      {"loopback by number",
       [] {
         std::vector<uint32_t> addresses;
         if (!Resolve_Host_IPv4("127.0.0.1", addresses) || addresses.empty()) return std::string("failed");
         return std::to_string(addresses.front());
       },
       false},
      {"new GUIDs",
       [] {
         GUID guid{};
         return Create_GUID(guid) ? std::string(Format_GUID(guid).c_str()) : std::string("failed");
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::vector<std::string> answers = kw_test::Answers_At_Once(row.Call);
    ASSERT_FALSE(answers.empty());
    if (row.Distinct) {
      EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), answers.size());
      for (const std::string& answer : answers) EXPECT_NE(answer, "failed");
    } else {
      for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front());
      EXPECT_EQ(row.Call(), answers.front());
    }
  }
}

}  // namespace
