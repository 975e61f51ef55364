/*
 * Exercises the once-only start-up and the singleton pattern with racing threads and child
 * processes. Start-up tests rewind the guard with Reset_Library_Initialization_For_Test and pass
 * an extra step, which runs inside the next start-up before the done flag is set; shared atomics
 * record what the step and the threads saw. Singleton tests compare the list with its size on
 * entry, because other singletons stay listed, and destroy what they create so that the next test
 * finds no instance. Tests that end in a crash or an exit run in a gtest child process.
 */
#include "KWCore/LibraryInit.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "KWCore/MemoryAllocator.h"
#include "KWCore/NameTable.h"

namespace {

using namespace std::chrono_literals;

// Runs body on its own thread; a body that does not finish in time means a deadlock,
// which would otherwise hang the whole test run.
void Run_Or_Stop(void (*body)()) {
  // A packaged_task's future does not block in its destructor, and the thread is detached because
  // joining a deadlocked one would never return.
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(30s) == std::future_status::ready) return;
  fprintf(stderr, "deadlock: the body did not finish within 30 s\n");
  fflush(stderr);
  // _Exit skips exit handlers and static destructors, which could block on whatever the stuck
  // thread still holds.
  std::_Exit(1);
}

// Singletons of the tests --------------------------------------------------------------

std::atomic<int> g_counted_constructions{0};

class CountedSingleton : public SingletonClass<CountedSingleton> {
 public:
  // Tells a rebuilt instance from the old one even when the allocator hands out the same address
  // again.
  int Serial;

 private:
  friend class SingletonClass<CountedSingleton>;
  CountedSingleton() : Serial(++g_counted_constructions) {}
};

std::atomic<int> g_slow_constructions{0};

class SlowSingleton : public SingletonClass<SlowSingleton> {
 private:
  friend class SingletonClass<SlowSingleton>;
  // The sleep keeps the creator in its constructor long enough for the other threads to reach
  // Wait_For_Instance. A second construction would show in the counter.
  SlowSingleton() {
    std::this_thread::sleep_for(30ms);
    ++g_slow_constructions;
  }
};

class StartUpSingleton : public SingletonClass<StartUpSingleton> {
 public:
  bool Library_Was_Starting;

 private:
  friend class SingletonClass<StartUpSingleton>;
  // The done flag is set only after the extra step returns, so true here means the instance was
  // built inside the start-up.
  StartUpSingleton() : Library_Was_Starting(!Is_Library_Initialized()) {}
};

// Created by a static initialiser of this file, which may run before the library's own.
class StaticSingleton : public SingletonClass<StaticSingleton> {
 public:
  bool Saw_Started_Library;

 private:
  friend class SingletonClass<StaticSingleton>;
  StaticSingleton() : Saw_Started_Library(Is_Library_Initialized()) {}
};

// Create_Instance runs Ensure_Library_Initialized before the constructor, so the library is up by
// then in whichever order the static initialisers run.
const bool g_static_singleton_created = StaticSingleton::Create_Instance() != nullptr;

class SelfCreatingSingleton : public SingletonClass<SelfCreatingSingleton> {
 private:
  friend class SingletonClass<SelfCreatingSingleton>;
  // The nested call finds Instance still null and raises Creation_Count to 2, so it goes to
  // Wait_For_Instance. There Creator_Thread equals the current thread and the assert fires instead
  // of an endless wait.
  SelfCreatingSingleton() { SelfCreatingSingleton::Create_Instance(); }
};

// Start-up ----------------------------------------------------------------------------------

TEST(LibraryInit, StartedBeforeMain) {
  EXPECT_TRUE(Is_Library_Initialized());
  // At least 1, not exactly 1: a test that rewinds the start-up may already have run in this
  // process.
  EXPECT_GE(Get_Library_Initialization_Runs(), 1);
  EXPECT_TRUE(NameTable::Has_Instance());

  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGABRT, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, &On_Abort_Signal);

  ASSERT_TRUE(g_static_singleton_created);
  EXPECT_TRUE(StaticSingleton::Get_Instance()->Saw_Started_Library);
}

TEST(LibraryInit, CurlAllocatesFromTheLibraryAllocator) {
  char* escaped = curl_easy_escape(nullptr, "a b", 3);
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "a%20b");
  // Reads the header directly in front of the block; either tag shows that curl took the memory
  // through the functions given to curl_global_init_mem.
  const auto* header = reinterpret_cast<const BlockHeader*>(escaped) - 1;
  EXPECT_TRUE(header->Tag == BLOCK_TAG_AT_16 || header->Tag == BLOCK_TAG_AT_8);
  // The five characters of a%20b and the terminator make 6 bytes.
  EXPECT_GE(Get_Allocation_Size(escaped), 6u);
  curl_free(escaped);
}

std::atomic<int> g_step_runs{0};
std::atomic<bool> g_step_finished{false};

void Slow_Start_Step() {
  ++g_step_runs;
  std::this_thread::sleep_for(50ms);
  // Set after the sleep, so a caller released too early would still read false.
  g_step_finished = true;
}

TEST(LibraryInit, ConcurrentCallersRunTheStartUpOnce) {
  constexpr int THREADS = 8;
  g_step_runs = 0;
  g_step_finished = false;
  // The reset rewinds the guard but not the run count, so the test looks for an increase of one.
  const int runs_before = Get_Library_Initialization_Runs();
  Reset_Library_Initialization_For_Test(Slow_Start_Step);
  EXPECT_FALSE(Is_Library_Initialized());

  // Lets all threads go together, so that they really compete for the start counter.
  std::barrier start(THREADS);
  std::atomic<int> saw_finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      Ensure_Library_Initialized();
      if (g_step_finished && Is_Library_Initialized()) ++saw_finished;
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(Get_Library_Initialization_Runs(), runs_before + 1);
  EXPECT_EQ(g_step_runs, 1);
  EXPECT_EQ(saw_finished, THREADS);  // nobody returned before the start-up had finished
}

void Create_Start_Up_Singleton() { StartUpSingleton::Create_Instance(); }

TEST(LibraryInit, SingletonCreatedInsideTheStartUpDoesNotDeadlock) {
  const int32_t listed = Get_Singleton_List_Count();
  // The step runs on the thread that has t_starting set, so the nested Ensure_Library_Initialized
  // calls, in Create_Instance and in Add_To_Singleton_List, return at once.
  Reset_Library_Initialization_For_Test(Create_Start_Up_Singleton);
  Run_Or_Stop([] { Ensure_Library_Initialized(); });
  ASSERT_TRUE(StartUpSingleton::Has_Instance());
  EXPECT_TRUE(StartUpSingleton::Get_Instance()->Library_Was_Starting);
  EXPECT_EQ(Get_Singleton_List_Count(), listed + 1);
  StartUpSingleton::Destroy_Instance();
  EXPECT_EQ(Get_Singleton_List_Count(), listed);
}

class ContestedSingleton : public SingletonClass<ContestedSingleton> {};

std::atomic<bool> g_contested_step_started{false};

// Inside the start-up: gives another thread time to ask for the singleton first, then
// asks for it too.
void Create_Contested_Singleton() {
  // Raised before the sleep: the other thread then calls Create_Instance while the done flag is
  // still false, and has to wait in Ensure_Library_Initialized.
  g_contested_step_started = true;
  std::this_thread::sleep_for(50ms);
  ContestedSingleton::Create_Instance();
}

TEST(LibraryInit, SingletonAskedForDuringTheStartUpDoesNotDeadlock) {
  // The other thread must wait for the start-up before it takes the singleton's
  // creation turn; were it to take the turn first, the start-up would wait for it.
  g_contested_step_started = false;
  Reset_Library_Initialization_For_Test(Create_Contested_Singleton);
  std::thread other([] {
    while (!g_contested_step_started) std::this_thread::yield();
    ContestedSingleton::Create_Instance();
  });
  Run_Or_Stop([] { Ensure_Library_Initialized(); });
  // Join before destroying: Destroy_Instance must not run while the other thread may still be
  // inside Create_Instance.
  other.join();
  EXPECT_TRUE(ContestedSingleton::Has_Instance());
  ContestedSingleton::Destroy_Instance();
}

// Singletons ---------------------------------------------------------------------------------

// Holders whose destruction at exit is printed, to see the order.
class PrintingHolder : public SingletonHolderClass {
 public:
  explicit PrintingHolder(const char* name) : Name(name) {}
  void Destroy_Instance() override { fprintf(stderr, "destroyed %s\n", Name); }

 private:
  // Only the pointer is kept, so the text must outlive the holder, as the string literals passed
  // here do.
  const char* Name;
};

TEST(Singleton, DestroyThenCreateBuildsANewInstance) {
  const int32_t listed = Get_Singleton_List_Count();
  EXPECT_FALSE(CountedSingleton::Has_Instance());
  CountedSingleton* first = CountedSingleton::Create_Instance();
  ASSERT_NE(first, nullptr);
  const int first_serial = first->Serial;
  EXPECT_EQ(CountedSingleton::Create_Instance(), first);
  EXPECT_EQ(CountedSingleton::Get_Instance(), first);
  EXPECT_EQ(Get_Singleton_List_Count(), listed + 1);

  CountedSingleton::Destroy_Instance();
  EXPECT_FALSE(CountedSingleton::Has_Instance());
  EXPECT_EQ(CountedSingleton::Get_Instance(), nullptr);
  EXPECT_EQ(Get_Singleton_List_Count(), listed);
  CountedSingleton::Destroy_Instance();  // nothing left to destroy
  EXPECT_EQ(Get_Singleton_List_Count(), listed);

  CountedSingleton* second = CountedSingleton::Create_Instance();
  // The serial counts constructions, so exactly one more shows that the repeated Create_Instance
  // above built nothing.
  EXPECT_EQ(second->Serial, first_serial + 1);
  EXPECT_EQ(Get_Singleton_List_Count(), listed + 1);

  // The holder's virtual Destroy_Instance is what the exit-time list calls.
  CountedSingleton::Get_Holder()->Destroy_Instance();
  EXPECT_FALSE(CountedSingleton::Has_Instance());
  EXPECT_EQ(Get_Singleton_List_Count(), listed);
}

TEST(Singleton, ConcurrentCreationBuildsOneInstance) {
  constexpr int THREADS = 8;
  g_slow_constructions = 0;
  std::barrier start(THREADS);
  std::vector<SlowSingleton*> seen(THREADS, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so no lock is needed; the joins make the writes
      // visible to the checks below.
      seen[size_t(i)] = SlowSingleton::Create_Instance();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_slow_constructions, 1);
  for (SlowSingleton* instance : seen) EXPECT_EQ(instance, SlowSingleton::Get_Instance());
  SlowSingleton::Destroy_Instance();
}

std::atomic<int> g_lingering_constructions{0};
std::atomic<bool> g_lingering_destroying{false};
std::atomic<bool> g_lingering_in_destructor{false};
std::atomic<bool> g_lingering_creator_called{false};

// Its destructor lets another thread ask for a new instance before it finishes.
class LingeringSingleton : public SingletonClass<LingeringSingleton> {
 public:
  int Serial;
  ~LingeringSingleton() {
    // Clears the flag while testing it, so only the destruction the test has armed lingers; the
    // final clean-up passes straight through.
    if (!g_lingering_destroying.exchange(false)) return;
    // Destroy_Instance has already set Instance to null but resets Creation_Count only after this
    // destructor. A creator arriving now raises the count past 1, so it must wait for the reset
    // and then compete again.
    g_lingering_in_destructor = true;
    while (!g_lingering_creator_called.load()) std::this_thread::yield();
    // Paces only: gives the creator time to reach its wait inside Create_Instance.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  friend class SingletonClass<LingeringSingleton>;
  LingeringSingleton() : Serial(++g_lingering_constructions) {}
};

TEST(Singleton, CreationDuringADestructionBuildsTheNextInstance) {
  g_lingering_constructions = 0;
  ASSERT_EQ(LingeringSingleton::Create_Instance()->Serial, 1);
  g_lingering_destroying = true;
  g_lingering_in_destructor = false;
  g_lingering_creator_called = false;
  // Must be started before the destruction: the destructor spins until this thread raises
  // g_lingering_creator_called.
  auto created = std::async(std::launch::async, [] {
    while (!g_lingering_in_destructor.load()) std::this_thread::yield();
    g_lingering_creator_called = true;
    return LingeringSingleton::Create_Instance();
  });
  LingeringSingleton::Destroy_Instance();
  ASSERT_EQ(created.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the creation waited for ever on the destroyed instance";
  LingeringSingleton* instance = created.get();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance, LingeringSingleton::Get_Instance());
  // Serial 2 means the waiting creator built a fresh instance after the reset and was not handed
  // the one being destroyed.
  EXPECT_EQ(instance->Serial, 2);
  EXPECT_EQ(g_lingering_constructions, 2);
  LingeringSingleton::Destroy_Instance();
  EXPECT_FALSE(LingeringSingleton::Has_Instance());
}

TEST(Singleton, RemovingAnUnknownHolderChangesNothing) {
  SingletonHolderClass never_added;
  const int32_t listed = Get_Singleton_List_Count();
  EXPECT_FALSE(Remove_From_Singleton_List(&never_added));
  // Null matches no entry, because Add_To_Singleton_List never appends it.
  EXPECT_FALSE(Remove_From_Singleton_List(nullptr));
  EXPECT_EQ(Get_Singleton_List_Count(), listed);

  Add_To_Singleton_List(&never_added);
  EXPECT_EQ(Get_Singleton_List_Count(), listed + 1);
  EXPECT_TRUE(Remove_From_Singleton_List(&never_added));
  EXPECT_FALSE(Remove_From_Singleton_List(&never_added));
  EXPECT_EQ(Get_Singleton_List_Count(), listed);
}

TEST(Singleton, DestroyedHolderLeavesTheList) {
  const int32_t listed = Get_Singleton_List_Count();
  {
    // Leaving the scope runs the SingletonHolderClass destructor, which takes the holder off the
    // list without calling Destroy_Instance.
    PrintingHolder short_lived("short-lived");
    Add_To_Singleton_List(&short_lived);
    EXPECT_EQ(Get_Singleton_List_Count(), listed + 1);
  }
  EXPECT_EQ(Get_Singleton_List_Count(), listed);
}

TEST(SingletonDeathTest, CreatingItselfFromItsConstructorIsFatal) {
  EXPECT_DEATH(SelfCreatingSingleton::Create_Instance(),
               "Singleton created again while its constructor runs");
}

class ExitSingletonA : public SingletonClass<ExitSingletonA> {
 public:
  ~ExitSingletonA() { fprintf(stderr, "destroyed singleton A\n"); }
};

class ExitSingletonB : public SingletonClass<ExitSingletonB> {
 public:
  ~ExitSingletonB() { fprintf(stderr, "destroyed singleton B\n"); }
};

// The list grows to first, A, second, B, third. With second removed, the exit handler pops from
// the back: third, B, A, first.
void Create_And_Exit() {
  // Holders must outlive the exit handler to be destroyed by it.
  static ImmortalObject<PrintingHolder> first("first"), second("second"), third("third");
  Add_To_Singleton_List(first.Get());
  ExitSingletonA::Create_Instance();
  Add_To_Singleton_List(second.Get());
  ExitSingletonB::Create_Instance();
  Add_To_Singleton_List(third.Get());
  Remove_From_Singleton_List(second.Get());
  // exit, unlike _Exit, runs the atexit handlers, and the list's handler is among them.
  exit(0);
}

TEST(SingletonDeathTest, ExitDestroysTheListNewestFirst) {
  // Entries listed before these are older, so they are destroyed after first and do not break up
  // the expected text.
  EXPECT_EXIT(Create_And_Exit(), ::testing::ExitedWithCode(0),
              "destroyed third\ndestroyed singleton B\ndestroyed singleton A\ndestroyed first\n");
}

// On_Abort_Signal answers SIGABRT with a write to address 0, so the child dies of SIGSEGV. Both
// abort() and a raised signal must take that path.
TEST(LibraryInitDeathTest, AbortBecomesACrash) {
#if defined(KW_SANITIZE)
  // The sanitizer reports the fault and exits on its own.
  EXPECT_DEATH(abort(), "");
  EXPECT_DEATH(raise(SIGABRT), "");
#else
  EXPECT_EXIT(abort(), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(raise(SIGABRT), ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace

TEST(LibraryInit, BrokenPipeSignalIsIgnoredAfterStart) {
  Ensure_Library_Initialized();
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  // Holds when the start-up found the default disposition, since Ignore_Broken_Pipe_Signal keeps
  // any other. A repeated start-up finds SIG_IGN and leaves it in place.
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}
