#include "platform/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Whether some thread other than the caller holds the section right now.
bool Held_Elsewhere(KWCriticalSection* section) {
  bool entered = false;
  std::thread probe([&] {
    entered = Try_Enter_Critical_Section(section);
    if (entered) Leave_Critical_Section(section);
  });
  probe.join();
  return !entered;
}

bool Held_Elsewhere(CriticalSectionClass& section) { return Held_Elsewhere(section.Get_Section()); }

}  // namespace

class CriticalSectionContention : public ::testing::TestWithParam<uint32_t> {};

// Nested entries from many threads: the section must be exclusive (one thread inside at a
// time) and recursive (the inner entry must not deadlock), and a plain counter guarded by
// it must come out exact.
TEST_P(CriticalSectionContention, NestedEntriesKeepCounterExact) {
  KWCriticalSection section;
  Initialize_Critical_Section(&section, GetParam());
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20000;
  int64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        Enter_Critical_Section(&section);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        Enter_Critical_Section(&section);
        ++counter;
        Leave_Critical_Section(&section);
        inside.fetch_sub(1);
        Leave_Critical_Section(&section);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t(THREADS) * ROUNDS);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(Held_Elsewhere(&section));
  Delete_Critical_Section(&section);
}

INSTANTIATE_TEST_SUITE_P(SpinCounts, CriticalSectionContention,
                         ::testing::Values(0u, CRITICAL_SECTION_SPIN_COUNT));

TEST(CriticalSectionClass, ScopedLocksNestUnderContention) {
  CriticalSectionClass section;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CriticalSectionLockClass outer(section);
        CriticalSectionLockClass inner(&section);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 10000);
}

TEST(CriticalSectionClass, RecursiveOwnershipAndRelease) {
  CriticalSectionClass section;
  EXPECT_TRUE(section.Is_Enabled());
  section.Enter();
  EXPECT_TRUE(section.Try_Enter());  // the owner may enter again
  EXPECT_TRUE(Held_Elsewhere(section));
  section.Leave();
  EXPECT_TRUE(Held_Elsewhere(section));  // still held once
  section.Leave();
  EXPECT_FALSE(Held_Elsewhere(section));
}

TEST(CriticalSectionLockClass, DisabledSectionIsNeitherEnteredNorLeft) {
  CriticalSectionClass section;
  section.Set_Enabled(false);
  {
    CriticalSectionLockClass lock(section);
    EXPECT_FALSE(lock.Has_Entered());
    EXPECT_FALSE(Held_Elsewhere(section));
  }
  // Enter and Leave ignore the flag.
  section.Enter();
  EXPECT_TRUE(Held_Elsewhere(section));
  section.Leave();
}

TEST(CriticalSectionLockClass, NullSectionIsIgnored) {
  CriticalSectionLockClass lock(static_cast<CriticalSectionClass*>(nullptr));
  EXPECT_FALSE(lock.Has_Entered());
}

// The lock leaves exactly when it entered, whatever the flag says at destruction.
TEST(CriticalSectionLockClass, LeavesWhenItEnteredEvenIfFlagChanged) {
  CriticalSectionClass section;
  {
    CriticalSectionLockClass lock(section);
    EXPECT_TRUE(lock.Has_Entered());
    section.Set_Enabled(false);
  }
  EXPECT_FALSE(Held_Elsewhere(section));  // left although the flag is now off

  {
    CriticalSectionLockClass lock(section);  // flag off: not entered
    EXPECT_FALSE(lock.Has_Entered());
    section.Set_Enabled(true);
  }  // leaving here would be a leave without an enter, which stops the process
  EXPECT_FALSE(Held_Elsewhere(section));

  // The section is still sound: a nested lock pair balances.
  {
    CriticalSectionLockClass lock(section);
    EXPECT_TRUE(Held_Elsewhere(section));
  }
  EXPECT_FALSE(Held_Elsewhere(section));
}

TEST(CriticalSectionDeathTest, LeavingAnUnheldSectionStops) {
#if defined(KW_SANITIZE)
  EXPECT_DEATH(
      {
        CriticalSectionClass section;
        section.Leave();
      },
      "");
#else
  EXPECT_DEATH(
      {
        CriticalSectionClass section;
        section.Leave();
      },
      "does not hold the section");
#endif
}
