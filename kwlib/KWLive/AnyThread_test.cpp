// What the message library's headers let any thread call, called from many threads at
// once: every thread gets the one answer a single caller gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "KWLive/InstanceLock.h"
#include "KWLive/KWLiveErrors.h"
#include "testing/AtOnce.h"
#include "testing/ScopedRuntimeFolder.h"

namespace {

TEST(LiveAnyThread, CallsMadeFromManyThreadsAtOnceGiveTheOneAnswer) {
  ScopedRuntimeFolder folder{"kw-anythread"};
  ASSERT_FALSE(folder.Path().empty());
  const std::string lock_name = "AnyThread" + std::to_string(getpid());
  struct Row {
    const char* Name;
    std::function<std::string()> Call;
    std::string Expected;  // empty: whatever the first answer is
  };
  const Row rows[] = {
      // One index for the name, taken once: the threads of one process share it.
      {"instance lock", [&] { return std::to_string(Acquire_Instance_Lock_Index(lock_name, 4)); }, "0"},
      {"instance lock, other letter case",
       [&] {
         std::string lower = lock_name;
         for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
         return std::to_string(Acquire_Instance_Lock_Index(lower, 4));
       },
       "0"},
      {"error handler", [] { return std::to_string(reinterpret_cast<uintptr_t>(KW::KWLiveErrStrHandler::Get_Instance())); },
       ""},
      {"error text",
       [] {
         KW_string text;
         KW::ErrorType(KWLIVE_BAD_MESSAGE_READ).Get_Text(text);
         return std::string(text.c_str());
       },
       "KWLIVE_BAD_MESSAGE_READ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::vector<std::string> answers = kw_test::Answers_At_Once(row.Call);
    ASSERT_FALSE(answers.empty());
    const std::string expected = row.Expected.empty() ? answers.front() : row.Expected;
    for (const std::string& answer : answers) EXPECT_EQ(answer, expected);
    EXPECT_EQ(row.Call(), expected);
  }
  EXPECT_NE(KW::KWLiveErrStrHandler::Get_Instance(), nullptr);
}

}  // namespace
