// The task scheduler beside libstdc++'s std::priority_queue of (time, count), and
// signal emission beside libsigc++'s sigc::signal.
//
// Scheduler: 1 M tasks are scheduled and then serviced until all have run, either all
// inside the 350-step bucket window (list operations) or all beyond it (the heap). The
// peer is a scheduler over std::priority_queue of (time, count): it pushes the same
// pairs and pops them all, running the task each count names (the same task objects). BM_*VsPriorityQueue time
// both in each iteration and report ours_per_peer: our rate over the peer's (above 1 is
// faster; the window's goal is 1.5 or more, the heap's 1/1.5 or more).
//
// Signals: one emission to 64 listeners of one type, against one emission of a
// sigc::signal with 64 connected slots; ours_per_peer as above (goal: 0.5 or more).
#include <benchmark/benchmark.h>

#include <sigc++/sigc++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "KWSignal/SignalGenerator.h"
#include "KWSignal/TaskScheduler.h"

namespace {

constexpr size_t TASKS = 1'000'000;
using Clock = std::chrono::steady_clock;

class CountingTask : public ScheduledTaskImpl<CountingTask> {
 public:
  static constexpr char FACTORY_NAME[] = "BenchCountingTask";
  void Service_Impl(KWTimeType) override { ++*Runs; }
  uint64_t* Runs = nullptr;
};

// Times for every task: within `span` steps after `start`.
std::vector<uint64_t> Make_Times(uint64_t start, uint64_t span) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> times(TASKS);
  for (uint64_t& time : times) time = start + random() % span;
  return times;
}

struct SchedulerSetup {
  explicit SchedulerSetup(const std::vector<uint64_t>& times) : Times(times) {
    for (size_t i = 0; i < TASKS; ++i) {
      Tasks.emplace_back(new CountingTask());
      Tasks.back()->Runs = &Runs;
    }
  }
  // Schedules every task and services until all have run.
  void Run(uint64_t last_time) {
    TaskScheduler scheduler(2, KWTimeType(1, 0), false);
    for (size_t i = 0; i < TASKS; ++i) {
      Tasks[i]->Set_Service_Time(KWTimeType::From_UInt64(Times[i]));
      scheduler.Schedule_Task(Tasks[i].Get());
    }
    scheduler.Service(KWTimeType::From_UInt64(last_time));
  }
  const std::vector<uint64_t>& Times;
  std::vector<RefCountPtr<CountingTask>> Tasks;
  uint64_t Runs = 0;
};

void Run_Priority_Queue(const std::vector<uint64_t>& times, std::vector<RefCountPtr<CountingTask>>& tasks,
                        uint64_t now) {
  using Entry = std::pair<uint64_t, uint64_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  uint64_t count = 0;
  for (uint64_t time : times) queue.emplace(time, count++);
  while (!queue.empty()) {
    tasks[queue.top().second]->Service(KWTimeType::From_UInt64(now));
    queue.pop();
  }
}

void Compare(benchmark::State& state, uint64_t start, uint64_t span) {
  const std::vector<uint64_t> times = Make_Times(start, span);
  SchedulerSetup setup(times);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    setup.Run(start + span);
    const auto b = Clock::now();
    Run_Priority_Queue(times, setup.Tasks, start + span);
    const auto c = Clock::now();
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  if (setup.Runs != 2 * TASKS * state.iterations()) state.SkipWithError("not every task ran");
  state.SetItemsProcessed(int64_t(state.iterations() * TASKS));
  state.counters["ours_per_peer"] = ours > 0 ? theirs / ours : 0;
}

void BM_SchedulerWindowVsPriorityQueue(benchmark::State& state) { Compare(state, 1, 340); }
BENCHMARK(BM_SchedulerWindowVsPriorityQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SchedulerHeapVsPriorityQueue(benchmark::State& state) { Compare(state, 1000, 1'000'000); }
BENCHMARK(BM_SchedulerHeapVsPriorityQueue)->Unit(benchmark::kMillisecond)->Iterations(5);

// Signals ---------------------------------------------------------------------------------

constexpr int LISTENERS = 64;
constexpr int EMITS = 20000;

class CountingListener : public SignalListenerClass {
 public:
  void On_Signal(SignalGenerator*, KWSignalType, SignalDataClass*) override { ++*Calls; }
  uint64_t* Calls = nullptr;
};

struct SlotTarget : public sigc::trackable {
  void On_Signal(SignalGenerator*, KWSignalType, SignalDataClass*) { ++*Calls; }
  uint64_t* Calls = nullptr;
};

void BM_EmitVsSigc(benchmark::State& state) {
  uint64_t ours_calls = 0, peer_calls = 0;
  SignalGenerator generator;
  std::vector<CountingListener> listeners(LISTENERS);
  for (CountingListener& listener : listeners) {
    listener.Calls = &ours_calls;
    generator.Add_Listener(OBJECT_CREATED, &listener);
  }
  sigc::signal<void(SignalGenerator*, KWSignalType, SignalDataClass*)> peer;
  std::vector<SlotTarget> targets(LISTENERS);
  for (SlotTarget& target : targets) {
    target.Calls = &peer_calls;
    peer.connect(sigc::mem_fun(target, &SlotTarget::On_Signal));
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    for (int i = 0; i < EMITS; ++i) SignalGenerator::Emit(&generator, OBJECT_CREATED, nullptr);
    const auto b = Clock::now();
    for (int i = 0; i < EMITS; ++i) peer.emit(&generator, OBJECT_CREATED, nullptr);
    const auto c = Clock::now();
    ours += std::chrono::duration<double>(b - a).count();
    theirs += std::chrono::duration<double>(c - b).count();
  }
  if (ours_calls != peer_calls) state.SkipWithError("the two sides made different calls");
  state.SetItemsProcessed(int64_t(state.iterations()) * EMITS);
  state.counters["ours_per_peer"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_EmitVsSigc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
