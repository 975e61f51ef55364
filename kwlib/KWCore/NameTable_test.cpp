/*
 * Exercises name interning through private tables and, for handles made straight from text,
 * through the global one. Most tests intern texts, drop the handles, then compare reference, name
 * and candidate counts with figures worked out by hand. Two purge hooks and several latches fix
 * the order of events where threads or purges have to meet at a known point. Wherever a test uses
 * its own table, the table is declared before the handles, so that they are destroyed first. The
 * last part checks the combined hash of a name and three words against a separate bit-by-bit CRC.
 */
#include "KWCore/NameTable.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "testing/AssertRecorder.h"

namespace {

// A handle on a table other than the global one.
NameRefClass Intern(NameTable& table, std::string_view name) {
  // Acquire_Entry has already taken the reference, and Adopt stores the pointer without adding
  // another. The first handle to a text therefore shows a count of 1.
  return NameRefClass::Adopt(table.Acquire_Entry(name, false));
}

NameRefClass Intern_Wide(NameTable& table, std::u16string_view name) {
  return NameRefClass::Adopt(table.Acquire_Entry_Wide(name, false));
}

// Dereferences the entry, so the handle must not be null.
int32_t Ref_Count(const NameRefClass& name) { return name.Get_Entry()->Get_Ref_Count(); }

uint32_t Zlib_CRC_Of(const void* data, size_t length) {
  return uint32_t(crc32(0, static_cast<const Bytef*>(data), uInt(length)));
}

// Fills `names` with `count` distinct handles of `table`.
void Intern_Many(NameTable& table, std::vector<NameRefClass>& names, int count,
                 const char* prefix) {
  // The concatenated string lives until the end of the full expression, which is long enough for
  // the view passed to Intern. push_back moves the handle in, so each new name ends with a count
  // of 1.
  for (int i = 0; i < count; ++i) names.push_back(Intern(table, prefix + std::to_string(i)));
}

// Edge cases -------------------------------------------------------------------------

TEST(NameTableTest, SameTextSameEntryAndCaseMatters) {
  NameTable table;
  NameRefClass a1 = Intern(table, "Alpha");
  NameRefClass a2 = Intern(table, "Alpha");
  NameRefClass lower = Intern(table, "alpha");
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(a1.Get_Entry(), a2.Get_Entry());
  EXPECT_EQ(Ref_Count(a1), 2);
  EXPECT_NE(a1, lower);
  EXPECT_EQ(Ref_Count(lower), 1);
  EXPECT_EQ(a1.Get_String(), "Alpha");
  EXPECT_EQ(table.Get_Name_Count(), 2u);
}

TEST(NameTableTest, NarrowAndWideAreDifferentEntries) {
  NameTable table;
  NameRefClass narrow = Intern(table, "x");
  NameRefClass wide = Intern_Wide(table, u"x");
  EXPECT_NE(narrow, wide);
  EXPECT_FALSE(narrow.Is_Wide());
  EXPECT_TRUE(wide.Is_Wide());
  EXPECT_EQ(table.Get_Name_Count(), 2u);
  // Each side reads as empty through the other form.
  EXPECT_EQ(wide.Get_String(), "");
  EXPECT_EQ(wide.Get_Wide_String(), u"x");
  EXPECT_EQ(narrow.Get_Wide_String(), u"");
  EXPECT_FALSE(narrow.Get_Entry()->Is_Same_Name(*wide.Get_Entry()));
}

TEST(NameTableTest, HashIsZlibCrcOfTheBytes) {
  NameTable table;
  NameRefClass digits = Intern(table, "123456789");
  // The standard CRC-32 check value for the digits 1 to 9, so this result does not depend on
  // calling zlib in the test.
  EXPECT_EQ(digits.Get_Hash(), 0xCBF43926u);

  // UTF-16 units, little-endian.
  const unsigned char wide_bytes[] = {'1', 0, '2', 0, '3', 0, 0xAC, 0x20};  // "123€"
  // The euro sign is the single unit 0x20AC, stored as AC 20. Four units make the eight bytes
  // hashed below.
  NameRefClass wide = Intern_Wide(table, u"123\u20AC");
  EXPECT_EQ(wide.Get_Hash(), Zlib_CRC_Of(wide_bytes, sizeof(wide_bytes)));
  EXPECT_EQ(NameRefClass().Get_Hash(), 0u);
}

TEST(NameTableTest, EmptyAndNullNames) {
  NameTable table;
  EXPECT_EQ(table.Acquire_Entry("", false), nullptr);
  EXPECT_EQ(table.Acquire_Entry_Wide(u"", false), nullptr);
  EXPECT_TRUE(NameRefClass(std::string_view()).Is_Null());
  EXPECT_TRUE(Make_Name_Ref_From_C_String(nullptr).Is_Null());
  EXPECT_TRUE(Make_Name_Ref_From_C_String("").Is_Null());
  EXPECT_EQ(NameRefClass(), Make_Name_Ref_From_C_String(nullptr));

  NameRefClass null_a;
  NameRefClass null_b;
  // One process-wide empty string.
  EXPECT_EQ(&null_a.Get_String(), &null_b.Get_String());
  // Compares addresses, not texts: a null handle must return the shared string itself.
  EXPECT_EQ(&null_a.Get_String(), &Get_Empty_String());
  EXPECT_STREQ(null_a.Get_C_String(), "");
  EXPECT_EQ(null_a.Get_Wide_String(), u"");
  { NameRefClass destroyed_null; }
  // The empty acquires above must not have left an entry behind in this table.
  EXPECT_EQ(table.Get_Name_Count(), 0u);
}

TEST(NameTableTest, PermanentEntriesAreNeverCountedOrFreed) {
  NameTable table;
  NameTableEntryClass* entry = table.Acquire_Entry("Pinned", true);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->Is_Permanent());
  // The starting count is read, not assumed, because what matters is that handles to a permanent
  // entry leave it unchanged.
  const int32_t pinned_count = entry->Get_Ref_Count();
  {
    NameRefClass a = Intern(table, "Pinned");
    NameRefClass b = a;
    EXPECT_EQ(a.Get_Entry(), entry);
    EXPECT_EQ(entry->Get_Ref_Count(), pinned_count);
  }
  EXPECT_EQ(entry->Get_Ref_Count(), pinned_count);
  table.Release_Entry(entry);  // ignored
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Find_Entry("Pinned"), entry);

  // An existing counted entry becomes permanent without a reference being taken.
  NameRefClass counted = Intern(table, "Later");
  // The count is 1 from the handle above, and a permanent request adds none.
  NameTableEntryClass* later = table.Acquire_Entry("Later", true);
  EXPECT_EQ(later, counted.Get_Entry());
  EXPECT_TRUE(later->Is_Permanent());
  EXPECT_EQ(later->Get_Ref_Count(), 1);
  // The entry is permanent by now, so dropping the handle skips Release and the count stays at 1.
  counted = NameRefClass();
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Find_Entry("Later"), later);
}

TEST(NameTableTest, SmallTableKeepsUnreferencedUntilPurgeAll) {
  NameTable table;
  {
    std::vector<NameRefClass> names;
    Intern_Many(table, names, 100, "Small");
  }
  // 100 names are far below the 8192 threshold, so the releases only record candidates and free
  // nothing.
  EXPECT_EQ(table.Get_Name_Count(), 100u);
  EXPECT_EQ(table.Get_Candidate_Count(), 100u);
  // Find_Entry takes no reference, which is why the count still reads 0. The pointer is dead after
  // the purge below and is not used again.
  const NameTableEntryClass* kept = table.Find_Entry("Small42");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->Get_Ref_Count(), 0);

  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Get_Name_Count(), 0u);
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
  EXPECT_EQ(table.Find_Entry("Small42"), nullptr);
}

TEST(NameTableTest, LargeTablePurgesWhenCandidatesPassOneThirtySecond) {
  NameTable table;
  constexpr int NAMES = 9000;  // above the 8192 threshold
  std::vector<NameRefClass> names;
  Intern_Many(table, names, NAMES, "Large");
  ASSERT_EQ(table.Get_Name_Count(), size_t(NAMES));

  const size_t trigger = NAMES / NameTable::PURGE_CANDIDATE_DIVISOR + 1;  // 282
  // Runs 281 times. 9000 / 32 is 281, and 281 candidates do not exceed 281, so no purge starts
  // yet.
  for (size_t i = 0; i + 1 < trigger; ++i) names.pop_back();
  EXPECT_EQ(table.Get_Candidate_Count(), trigger - 1);
  EXPECT_EQ(table.Get_Name_Count(), size_t(NAMES));

  // The 282nd release starts the purge from within the handle's destructor, leaving 9000 - 282 =
  // 8718 names.
  names.pop_back();  // candidates now exceed names / 32
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
  EXPECT_EQ(table.Get_Name_Count(), NAMES - trigger);
  // Handles are popped from the back, so the highest number was the first to be released.
  EXPECT_EQ(table.Find_Entry("Large" + std::to_string(NAMES - 1)), nullptr);
  // Survivors are intact.
  EXPECT_EQ(names.back().Get_String(), "Large" + std::to_string(names.size() - 1));
  EXPECT_EQ(Ref_Count(names.front()), 1);
}

TEST(NameTableTest, RevivedCandidateIsRescued) {
  NameTable table;
  { NameRefClass first = Intern(table, "Revived"); }
  EXPECT_EQ(table.Get_Candidate_Count(), 1u);

  // Interning the text again raises the count from 0 to 1 but leaves the candidate record in
  // place. The purge then finds a candidate that is in use and has to rescue it.
  NameRefClass again = Intern(table, "Revived");
  // A direct call makes a pass whatever the table's size; the thresholds only decide when a
  // release starts one.
  EXPECT_EQ(table.Purge_Unreferenced(), 0);
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
  EXPECT_EQ(again.Get_Entry()->Get_Rescue_Count(), 1);
  EXPECT_EQ(again.Get_String(), "Revived");
  // 0 x 3584 / 4096 + (1 << 21) / 4096
  EXPECT_EQ(table.Get_Rescue_Average(), 512);

  // Rescued more often than the average (512 / 4096 = 0 < 1): no longer a candidate.
  again = NameRefClass();
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
  EXPECT_NE(table.Find_Entry("Revived"), nullptr);
  // Purge_All still reclaims it.
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Find_Entry("Revived"), nullptr);
}

TEST(NameTableTest, RescueAverageNeverTurnsNegative) {
  struct Case {
    int32_t Average;
    int32_t Count;
    int32_t Expected;
  };
  constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
  // The second row is a steady state: an average of exactly one rescue decays to 3584 and gains
  // 512, giving 4096 again. The row with both values at the maximum needs the clamp, since its sum
  // is far beyond 32 bits. The last row has no new rescues, so the average just shrinks to 7/8.
  const Case cases[] = {
      {0, 1, 512},
      {4096, 1, 3584 + 512},
      {0, 1024, 1024 * 512},                          // count << 21 leaves 32 bits here
      {4096 * 1000, 2000, 3584 * 1000 + 2000 * 512},  // old average x 3584 overflows 32 bits
      {MAX, MAX, MAX},
      {MAX, 0, int32_t(int64_t(MAX) * 3584 / 4096)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameTable::Next_Rescue_Average(c.Average, c.Count), c.Expected)
        << c.Average << " " << c.Count;
  }
}

// Revives the entry it is given from inside every purge, before the write lock.
struct ReviveState {
  NameTable* Table;
  NameRefClass Held;
};

// Runs before the purge takes the write lock, so the acquire inside Intern can still get the read
// side. Under the write lock it would wait for the very purge that called it.
void Revive_Hook(void* context) {
  auto* state = static_cast<ReviveState*>(context);
  state->Held = Intern(*state->Table, "OftenRevived");
}

TEST(NameTableTest, ManyRescuesKeepTheAveragePositive) {
  NameTable table;
  { NameRefClass create = Intern(table, "OftenRevived"); }
  // Declared after the table, so the handle in Held is released while the table still exists.
  ReviveState state{&table, {}};
  table.Set_Purge_Test_Hook(Revive_Hook, &state);

  constexpr int32_t RESCUES = 1100;  // past 1024, where count << 21 overflows 32 bits
  for (int32_t i = 1; i <= RESCUES; ++i) {
    // Brings the count back to 0, so that the coming pass starts with an unreferenced entry and
    // the hook revives it.
    state.Held = NameRefClass();
    // Once its rescue count is above the average, the entry is no longer made a candidate on
    // release. Purge_All_Unreferenced makes it one regardless, so each turn of the loop gives
    // exactly one rescue.
    table.Purge_All_Unreferenced();
    ASSERT_EQ(state.Held.Get_Entry()->Get_Rescue_Count(), i);
    ASSERT_GT(table.Get_Rescue_Average(), 0) << "after rescue " << i;
  }
  table.Set_Purge_Test_Hook(nullptr, nullptr);
  // The average follows the count a few steps behind (weight 1/8).
  const int32_t average = table.Get_Rescue_Average() / NameTable::RESCUE_AVERAGE_ONE;
  // With weight 1/8 and a count rising by one each time, the average settles 7 behind: n - 7 = 7/8
  // (n - 8) + n/8. After 1100 rescues that is about 1093, slightly less through rounding down, so
  // a margin of 10 is enough.
  EXPECT_GE(average, RESCUES - 10);
  EXPECT_LE(average, RESCUES);
}

// Holds a purge after it set its running flag.
struct PauseState {
  // Both latches are single use, and counting one down past zero is undefined. One PauseState
  // therefore serves one pass through the hook.
  std::latch Entered{1};
  std::latch Proceed{1};
};

void Pause_Hook(void* context) {
  auto* state = static_cast<PauseState*>(context);
  state->Entered.count_down();
  state->Proceed.wait();
}

TEST(NameTableTest, SecondConcurrentPurgeReturnsAtOnce) {
  NameTable table;
  {
    std::vector<NameRefClass> names;
    Intern_Many(table, names, 10, "Paused");
  }
  ASSERT_EQ(table.Get_Candidate_Count(), 10u);

  PauseState state;
  table.Set_Purge_Test_Hook(Pause_Hook, &state);
  // Starts at a value other than 0, so the final check proves that the thread stored a result.
  int32_t first_result = -1;
  std::thread first([&] { first_result = table.Purge_Unreferenced(); });
  // The first purge must have set its running flag before this thread calls. Otherwise this thread
  // could become the one that purges, and it would wait in the hook for a Proceed that only it can
  // give.
  state.Entered.wait();

  // Returns before reaching the hook, so Entered is not counted down a second time, and no
  // candidate is touched.
  EXPECT_NE(table.Purge_Unreferenced(), 0);
  EXPECT_EQ(table.Get_Candidate_Count(), 10u);
  EXPECT_EQ(table.Get_Name_Count(), 10u);

  state.Proceed.count_down();
  // The join makes first_result safe to read and ensures that the hook and its state are no longer
  // in use when the hook is cleared.
  first.join();
  table.Set_Purge_Test_Hook(nullptr, nullptr);
  EXPECT_EQ(first_result, 0);
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
  EXPECT_EQ(table.Get_Name_Count(), 0u);
}

TEST(NameTableTest, ReleasingAnEntryAtZeroIsAFatalAssert) {
  NameTable table;
  NameTableEntryClass* entry = table.Acquire_Entry("Overreleased", false);
  table.Release_Entry(entry);
  // Installed after the legitimate release from 1 to 0, so that only the second release can be
  // recorded.
  AssertRecorder recorder;
  table.Release_Entry(entry);
  ASSERT_EQ(recorder.Count("entry->RefCount > 0"), 1u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
  // The failed release must leave the count at 0 and not take it to -1.
  EXPECT_EQ(entry->Get_Ref_Count(), 0);
}

// Locking off (process-wide) and the negative-count assert, in a child process.
TEST(NameTableTest, DisabledLockingKeepsEntriesAtZero) {
  // Disable_Locking cannot be undone and affects the whole process, so it runs in a child that
  // reports through its exit code. The count goes from 1 to 0 and then, with the release assert
  // off, to -1, which is what Add_Ref must reject. The flag kept is computed before that second
  // release. _Exit ends the child without running destructors, so the table is never torn down
  // with its entry in that state.
  EXPECT_EXIT(
      {
        NameTable::Disable_Locking();
        NameTable table;
        NameTableEntryClass* entry = table.Acquire_Entry("Unlocked", false);
        table.Release_Entry(entry);
        table.Purge_All_Unreferenced();
        const bool kept = table.Get_Name_Count() == 1 && table.Get_Candidate_Count() == 0 &&
                          entry->Get_Ref_Count() == 0;
        table.Release_Entry(entry);  // no assert while locking is off
        AssertRecorder recorder;
        entry->Add_Ref();
        const bool asserted = recorder.Count("RefCount >= 0") == 1 && recorder.Asserts()[0].Fatal;
        std::_Exit(kept && asserted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Handles ----------------------------------------------------------------------------

TEST(NameRefTest, CopyMoveAndAssignCountReferences) {
  // These handles live in the global table, which all tests in the process share. The exact counts
  // below rely on no other test holding the same texts.
  NameRefClass a("NameRefTest.Copy.A");
  ASSERT_FALSE(a.Is_Null());
  EXPECT_EQ(Ref_Count(a), 1);
  {
    NameRefClass copy = a;
    EXPECT_EQ(Ref_Count(a), 2);
    // A move hands over the pointer and nulls the source, so the count stays at 2.
    NameRefClass moved = std::move(copy);
    EXPECT_TRUE(copy.Is_Null());
    EXPECT_EQ(Ref_Count(a), 2);
  }
  EXPECT_EQ(Ref_Count(a), 1);

  NameRefClass b("NameRefTest.Copy.B");
  // Keeps the second entry referenced, so its count can still be read after b moves on to another
  // name.
  NameRefClass held_b = b;
  b = a;
  EXPECT_EQ(b, a);
  EXPECT_EQ(Ref_Count(a), 2);
  EXPECT_EQ(Ref_Count(held_b), 1);

  // Self-assignment with the only reference keeps the entry alive.
  NameRefClass only("NameRefTest.Copy.Only");
  NameRefClass& alias = only;
  // Copy assignment adds before it drops, so the count goes 1, 2, 1. In the opposite order it
  // would touch 0, and the entry could become a purge candidate while still in use.
  only = alias;
  EXPECT_EQ(only.Get_String(), "NameRefTest.Copy.Only");
  EXPECT_EQ(Ref_Count(only), 1);

  // Assignment from text releases the old entry and takes the new one.
  b = std::string_view("NameRefTest.Copy.B");
  EXPECT_EQ(b, held_b);
  EXPECT_EQ(Ref_Count(a), 1);
  EXPECT_EQ(Ref_Count(held_b), 2);
  // The wide form of the same text is a separate entry, so held_b falls back to 1.
  b = std::u16string_view(u"NameRefTest.Copy.B");
  EXPECT_TRUE(b.Is_Wide());
  EXPECT_EQ(Ref_Count(held_b), 1);
  b = std::string_view();
  EXPECT_TRUE(b.Is_Null());
}

TEST(NameRefTest, ComparesAndHashesAsPointers) {
  NameRefClass a = Make_Name_Ref_From_C_String("NameRefTest.Hash.A");
  NameRefClass a2(std::string("NameRefTest.Hash.A"));
  NameRefClass b(u"NameRefTest.Hash.B");
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::hash<NameRefClass>()(a), std::hash<NameRefClass>()(a2));
  // The order follows entry addresses, not the alphabet, so the test can only require that exactly
  // one direction holds.
  EXPECT_TRUE((a < b) != (b < a));

  // The two equal handles collapse into one element and the null handle counts as an element of
  // its own, which gives 3.
  std::unordered_set<NameRefClass> set{a, a2, b, NameRefClass()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(NameRefClass("NameRefTest.Hash.A")), 1u);
}

TEST(NameRefTest, TextPointerIsStableWhileAHandleExists) {
  NameTable table;
  NameRefClass name = Intern(table, "Stable");
  const char* text = name.Get_C_String();
  std::vector<NameRefClass> others;
  Intern_Many(table, others, 20000, "Growth");  // rehashes and purges around it
  // Releasing 20000 names passes the 8192 threshold, so purges already run during the clear,
  // before the explicit one.
  others.clear();
  table.Purge_All_Unreferenced();
  // Compares the pointers themselves; equal text at a new address would fail.
  EXPECT_EQ(name.Get_C_String(), text);
  EXPECT_STREQ(text, "Stable");
  EXPECT_EQ(table.Get_Name_Count(), 1u);
}

TEST(NameRefTest, GlobalTableIsCreatedOnce) {
  NameTable::Create_Instance();
  NameTable* first = &NameTable::Get_Instance();
  std::vector<std::thread> threads;
  std::vector<NameTable*> seen(8);
  // The vector already has its full size and each thread writes only its own element, so no lock
  // is needed. The results are read after the joins.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      NameTable::Create_Instance();
      seen[i] = &NameTable::Get_Instance();
    });
  for (auto& t : threads) t.join();
  for (NameTable* table : seen) EXPECT_EQ(table, first);
  EXPECT_TRUE(NameTable::Has_Instance());
  NameRefClass name("NameRefTest.Global");
  EXPECT_EQ(name.Get_Entry()->Get_Table(), first);
  EXPECT_EQ(Acquire_Name_Entry("", false), nullptr);
}

// Concurrency ------------------------------------------------------------------------

TEST(NameTableTest, EightThreadsInterningOneTextShareOneEntry) {
  NameTable table;
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 2000;
  std::vector<std::vector<NameRefClass>> held(THREADS);
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Holds each thread until all eight have started, so that their first inserts overlap.
      start.arrive_and_wait();
      for (int i = 0; i < PER_THREAD; ++i) {
        held[t].push_back(Intern(table, "Shared"));
        // Each list alternates between the two kinds of name: even positions hold the shared text,
        // odd ones the numbered texts. The check after the joins steps by 2 for that reason.
        held[t].push_back(Intern(table, "Many" + std::to_string(i)));
      }
    });
  for (auto& t : threads) t.join();

  NameTableEntryClass* shared = held[0][0].Get_Entry();
  for (const auto& list : held)
    for (size_t i = 0; i < list.size(); i += 2) ASSERT_EQ(list[i].Get_Entry(), shared);
  // 8 threads with 2000 handles each make 16000 references. A lost or doubled increment would show
  // here.
  EXPECT_EQ(shared->Get_Ref_Count(), THREADS * PER_THREAD);
  EXPECT_EQ(table.Get_Name_Count(), size_t(PER_THREAD + 1));
  for (int i = 0; i < PER_THREAD; ++i) {
    const NameTableEntryClass* many = table.Find_Entry("Many" + std::to_string(i));
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->Get_Ref_Count(), THREADS);
  }

  // The table holds only 2001 names, below the purge threshold, so these releases free nothing and
  // the raw pointer can still be read on the next line.
  held.clear();
  EXPECT_EQ(shared->Get_Ref_Count(), 0);
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Get_Name_Count(), 0u);
}

// Many threads meet on the first insert of the same new texts while the table grows
// under them (a fresh table each round). Each text must end as one entry: one pointer
// for every thread, counted once by the table, holding every thread's reference.
TEST(NameTableTest, ThreadsInsertingTheSameNewTextsAtOnceMakeOneEntryEach) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 8;
  constexpr int SHARED = 3000;
  constexpr int OWN = 3000;
  for (int round = 0; round < ROUNDS; ++round) {
    NameTable table;
    std::vector<std::vector<NameRefClass>> shared(THREADS), own(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        // Reserving before the latch keeps vector growth out of the stretch where the threads
        // race.
        shared[t].reserve(SHARED);
        own[t].reserve(OWN);
        start.arrive_and_wait();
        for (int i = 0; i < SHARED; ++i) {
          // Every other text wide, so that both forms meet on their first insert.
          const std::string text = "Met" + std::to_string(i);
          if (i % 2 == 0) {
            shared[t].push_back(Intern(table, text));
          } else {
            const std::u16string wide(text.begin(), text.end());
            shared[t].push_back(Intern_Wide(table, wide));
          }
          // Names used by one thread alone add 24000 entries, so the set keeps growing while the
          // shared texts are being inserted.
          own[t].push_back(Intern(table, "Own" + std::to_string(t) + "." + std::to_string(i)));
        }
      });
    for (auto& t : threads) t.join();

    int split = 0;  // texts whose threads were handed more than one entry
    std::unordered_set<const NameTableEntryClass*> distinct;
    for (int i = 0; i < SHARED; ++i) {
      const NameTableEntryClass* first = shared[0][i].Get_Entry();
      bool one = true;
      for (int t = 0; t < THREADS; ++t) {
        distinct.insert(shared[t][i].Get_Entry());
        one = one && shared[t][i].Get_Entry() == first;
      }
      // Equal pointers are not enough: the count must be 8 as well, which also catches a reference
      // lost or taken twice during a racing insert.
      if (!one || first->Get_Ref_Count() != THREADS) ++split;
    }
    EXPECT_EQ(split, 0) << "round " << round;
    EXPECT_EQ(distinct.size(), size_t(SHARED)) << "round " << round;
    // The set counts each text once.
    EXPECT_EQ(table.Get_Name_Count(), size_t(SHARED + THREADS * OWN)) << "round " << round;
    const NameTableEntryClass* found = table.Find_Entry("Met0");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, shared[THREADS - 1][0].Get_Entry());

    shared.clear();
    own.clear();
    table.Purge_All_Unreferenced();
    EXPECT_EQ(table.Get_Name_Count(), 0u) << "round " << round;
    // One failing round is enough evidence; later rounds would only repeat the messages.
    if (HasFailure()) break;
  }
}

TEST(NameTableTest, HandlesSurviveConcurrentPurges) {
  NameTable table;
  constexpr int THREADS = 8;
  constexpr int STEPS = 20000;
  constexpr int POOL = 30000;  // well above the purge threshold
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::pair<NameRefClass, int>> kept;
      // A different start value per thread gives each its own sequence of names, and the same one
      // on every run.
      uint32_t state = 12345u + uint32_t(t);
      for (int i = 0; i < STEPS; ++i) {
        state = state * 1664525u + 1013904223u;
        const int n = int((state >> 8) % POOL);
        kept.emplace_back(Intern(table, "Churn" + std::to_string(n)), n);
        // Seven steps out of eight check and drop a random handle, so each thread keeps roughly
        // 2500 by the end. The constant releases supply purge candidates while other threads
        // intern and read.
        if ((state >> 4) % 8 != 0) {
          const auto& [name, id] = kept[(state >> 12) % kept.size()];
          // A mismatch would mean that an entry was freed or reused while a handle still held it.
          // Threads only tally failures, and the total is checked after the joins.
          if (name.Get_String() != "Churn" + std::to_string(id)) bad.fetch_add(1);
          // Removes the chosen element by moving the last one over it. The index may be the last
          // element itself, as it must be when only one is kept; the handle's move assignment
          // ignores self-moves, and pop_back then drops it.
          kept[(state >> 12) % kept.size()] = std::move(kept.back());
          kept.pop_back();
        }
      }
      for (const auto& [name, id] : kept)
        if (name.Get_String() != "Churn" + std::to_string(id)) bad.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Get_Name_Count(), 0u);
}

TEST(NameTableTest, SelfTestRunsSmall) {
  NameTable table;
  AssertRecorder recorder;
  // A short run in place of the default 8000000 iterations.
  table.Test(60000);
  EXPECT_EQ(recorder.Count(), 0u);
  // Every handle was dropped: everything left is unreferenced.
  table.Purge_All_Unreferenced();
  EXPECT_EQ(table.Get_Name_Count(), 0u);
  EXPECT_EQ(table.Get_Candidate_Count(), 0u);
}

// Hash_Name_Key ----------------------------------------------------------------------

uint32_t Bitwise_Step(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  // Handles the lowest bit first, using the reflected CRC-32 polynomial. There is no inversion
  // before or after, so steps can be chained from any starting value.
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  return crc;
}

TEST(HashNameKeyTest, ContinuesTheNameCrcOverTheWordsLittleEndian) {
  NameKeyStruct key{NameRefClass("HashNameKey.Name"), {0x11223344u, 0xAABBCCDDu, 7u}};
  const std::string text = "HashNameKey.Name";
  // Starts from the finished CRC as zlib returns it, final inversion included, because the name's
  // stored hash is what Hash_Name_Key continues from.
  uint32_t expected = Zlib_CRC_Of(text.data(), text.size());
  // The three words byte by byte, lowest first: 0x11223344 becomes 44 33 22 11.
  const uint8_t bytes[12] = {0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 7, 0, 0, 0};
  for (uint8_t byte : bytes) expected = Bitwise_Step(expected, byte);
  EXPECT_EQ(Hash_Name_Key(key), expected);
  EXPECT_EQ(NameKeyHash()(key), expected);

  // A null name contributes 0 as the starting value, so the result depends on the words alone.
  NameKeyStruct null_key{NameRefClass(), {1, 2, 3}};
  uint32_t from_zero = 0;
  for (uint8_t byte : {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})
    from_zero = Bitwise_Step(from_zero, byte);
  EXPECT_EQ(Hash_Name_Key(null_key), from_zero);

  for (int word = 0; word < 3; ++word) {
    NameKeyStruct changed = key;
    // Flips one bit in the second byte of a single word. A CRC step maps different states to
    // different states, so a one-bit change is certain to alter the result, and the inequality
    // cannot fail by chance.
    changed.Words[word] ^= 0x100;
    EXPECT_NE(Hash_Name_Key(changed), Hash_Name_Key(key)) << word;
    EXPECT_FALSE(changed == key);
  }
}

}  // namespace
