#include "KWCore/ThreadLocal.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_constructed; }
  ~Counted() { ++g_destroyed; }
  int Value = 7;
};

ThreadLocalClass<Counted> g_counted;
ThreadLocalClass<Counted> g_counted_from_destructor;

// Its destructor uses another thread-local object of the ending thread.
struct UsesOtherOnDestroy {
  ~UsesOtherOnDestroy() { g_counted_from_destructor.Get()->Value = 1; }
};
ThreadLocalClass<UsesOtherOnDestroy> g_uses_other;

template <typename F>
void Run_On_New_Thread(F f) {
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(ThreadLocal, OneObjectPerThread) {
  static ThreadLocalClass<std::string> scratch;
  std::string* main_object = scratch.Get();
  EXPECT_EQ(scratch.Get(), main_object);
  EXPECT_TRUE(main_object->empty());
  main_object->assign("main");

  std::string* other_object = nullptr;
  std::string other_text;
  Run_On_New_Thread([&] {
    other_object = scratch.Get();
    other_text = *other_object;
    EXPECT_EQ(scratch.Get(), other_object);
  });
  EXPECT_NE(other_object, main_object);
  EXPECT_EQ(other_text, "");
  EXPECT_EQ(*scratch.Get(), "main");
  main_object->clear();  // the object outlives the test: a repeat starts from empty
}

TEST(ThreadLocal, ValueInitialisedFlag) {
  static ThreadLocalClass<char> flag;
  EXPECT_EQ(*flag.Get(), 0);
}

TEST(ThreadLocal, IndexesFollowFirstUseNotDeclaration) {
  // New objects on each run (indexes are never given back, so they are kept).
  static std::vector<std::unique_ptr<ThreadLocalClass<int>>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::make_unique<ThreadLocalClass<int>>());
  ThreadLocalClass<int>& first_declared = *runs[runs.size() - 3];
  ThreadLocalClass<int>& second_declared = *runs[runs.size() - 2];
  ThreadLocalClass<int>& third_declared = *runs[runs.size() - 1];
  EXPECT_EQ(first_declared.Get_Index(), -1);
  const int32_t base = ThreadLocalSlot::Get_Next_Index();
  third_declared.Get();
  first_declared.Get();
  second_declared.Init_Index();
  EXPECT_EQ(third_declared.Get_Index(), base);
  EXPECT_EQ(first_declared.Get_Index(), base + 1);
  EXPECT_EQ(second_declared.Get_Index(), base + 2);
  // Indexes are never handed out twice.
  second_declared.Init_Index();
  EXPECT_EQ(ThreadLocalSlot::Get_Next_Index(), base + 3);
}

TEST(ThreadLocal, FirstUseOfHighIndexFillsVectorWithEmptyEntries) {
  static ThreadLocalClass<int> instances[6];
  for (auto& instance : instances) instance.Init_Index();
  ThreadLocalClass<int>& last = instances[5];
  const int32_t index = last.Get_Index();
  ASSERT_GE(index, 5);

  size_t count = 0;
  size_t empty = 0;
  const void* object_at_index = nullptr;
  Run_On_New_Thread([&] {
    EXPECT_EQ(ThreadLocalSlot::Get_Thread_Entry_Count(), 0u);
    int* object = last.Get();
    count = ThreadLocalSlot::Get_Thread_Entry_Count();
    for (size_t i = 0; i < count; ++i) {
      if (ThreadLocalSlot::Get_Thread_Entry(i)->Object == nullptr) ++empty;
    }
    object_at_index = ThreadLocalSlot::Get_Thread_Entry(size_t(index))->Object;
    EXPECT_EQ(object_at_index, object);
  });
  EXPECT_EQ(count, size_t(index) + 1);
  EXPECT_EQ(empty, size_t(index));
}

TEST(ThreadLocal, ObjectsOfEndedThreadsAreDestroyed) {
  g_counted.Get();  // the main thread's object lives on
  const int constructed_before = g_constructed;
  const int destroyed_before = g_destroyed;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      Counted* object = g_counted.Get();
      object->Value = 3;
      EXPECT_EQ(g_counted.Get(), object);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_constructed - constructed_before, 8);
  EXPECT_EQ(g_destroyed - destroyed_before, 8);
  EXPECT_EQ(g_counted.Get()->Value, 7);
}

TEST(ThreadLocal, DestructorMayUseAnotherThreadLocalObject) {
  const int constructed_before = g_constructed;
  const int destroyed_before = g_destroyed;
  // Use the other object first on one thread and not at all on the other: in the
  // second case the destructor makes it anew during thread end.
  Run_On_New_Thread([] {
    g_counted_from_destructor.Get();
    g_uses_other.Get();
  });
  Run_On_New_Thread([] { g_uses_other.Get(); });
  EXPECT_EQ(g_constructed - constructed_before, 2);
  EXPECT_EQ(g_destroyed - destroyed_before, 2);
}

TEST(ThreadLocal, ConcurrentFirstUseGivesDistinctIndexes) {
  static ThreadLocalClass<int> fresh[8];
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 8; ++i) *fresh[(i + t) % 8].Get() = i;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::set<int32_t> indexes;
  for (auto& instance : fresh) indexes.insert(instance.Get_Index());
  EXPECT_EQ(indexes.size(), 8u);
  EXPECT_EQ(indexes.count(-1), 0u);
}

TEST(ThreadLocalDeathTest, NoSlotLeftStopsTheProcess) {
  // The start-up created the shared slot before main: create it again in the child
  // once every key is taken, as the first use of a fresh process would.
  EXPECT_DEATH(
      {
        pthread_key_t key;
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        ThreadLocalSlot::Create_Slot_Again_For_Test();
      },
#ifdef KW_SANITIZE
      "");
#else
      "no thread-local slot left");
#endif
}
