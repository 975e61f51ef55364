// Shared-memory ring against a Unix-domain socket pair between two processes (a forked
// child is the other side):
//   - throughput: the parent sends 4 KiB messages, the child reads whatever is there
//     (up to 64 KiB at a time) and acknowledges every 4 MiB with one byte;
//   - latency: a 64-byte message goes to the child and comes back.
// The ring forms are the unlocked ones (one writer, one reader), as the IPC channels use
// them, and the locked ones for comparison. A ring reader that finds nothing polls:
// it spins with a pause instruction for up to POLL_SPINS tries, then yields the
// processor (sched_yield) on every further try.
//
// BM_Ring_Vs_Socket_Throughput and BM_Ring_Vs_Socket_Round_Trip give the figures to
// compare: the unlocked ring's time over the socket's for one 4 MiB batch or 1,000 round
// trips, the two alternating (AlternatingRatio.h, 31 pairs, the median ratio as
// ring/socket), by the wall clock: parent and child work at once, and waiting for each
// other is the cost. Between its samples the ring's child sleeps on a control socket
// instead of polling, so it takes no core from the socket's side; it is woken, and
// answers, before the timer starts; both children run on one core the process may use
// and the parent on another. Goal: the ring at most half the socket's time in both
// (ring/socket at most 0.5). On cores that other programs share, a round trip waits
// for the scheduler to run the woken socket reader on its core, or the ring's poller
// after a yield, so there the round-trip ratio is the scheduler's, not the channels';
// a throughput batch is long enough not to be. The ring's cost is the cache lines its
// two cores pass each other, the socket's is mostly system calls and wake-ups, so the
// ratio follows the time a line takes between the two cores, reported before and after
// the pairs as line_rt_ns (AlternatingRatio.h): on a virtual machine that shares a
// cache for some pairs of virtual cores and not for others, measured here at about
// 120 ns and 470 ns, the throughput ratio was about 0.08 and 0.25 and the round trip's
// 0.012 and 0.047. The absolute benchmarks give each form's rate alone.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWCore/SharedMemoryRing.h"

namespace {

constexpr uint32_t MESSAGE_SIZE = 4096;
constexpr uint32_t BATCH_BYTES = 4u << 20;
constexpr uint32_t READ_SIZE = 64 * 1024;
constexpr uint32_t DATA_RING_CAPACITY = 1u << 20;
constexpr uint32_t SMALL_RING_CAPACITY = 64 * 1024;
constexpr uint32_t PING_SIZE = 64;
constexpr uint32_t POLL_SPINS = 4000;

class Poller {
 public:
  void Idle() {
    if (Spins < POLL_SPINS) {
      ++Spins;
      _mm_pause();
    } else {
      sched_yield();
    }
  }
  void Reset() { Spins = 0; }

 private:
  uint32_t Spins = 0;
};

std::string Ring_Name(const char* role) {
  static std::atomic<uint32_t> counter{0};
  return std::string("bench_") + role + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter.fetch_add(1));
}

// The ring forms under test.
struct RingForm {
  bool Locked;
  uint32_t Write(SharedMemoryRingStruct& ring, const void* data, uint32_t length) const {
    return Locked ? Write_Shared_Memory_Ring(ring, data, length, INFINITE)
                  : Write_Shared_Memory_Ring_Unlocked(ring, data, length);
  }
  uint32_t Read(SharedMemoryRingStruct& ring, void* buffer, uint32_t maximum) const {
    return Locked ? Read_Shared_Memory_Ring(ring, buffer, maximum, INFINITE)
                  : Read_Shared_Memory_Ring_Unlocked(ring, buffer, maximum);
  }
  void Write_All(SharedMemoryRingStruct& ring, const void* data, uint32_t length) const {
    Poller poller;
    while (Write(ring, data, length) != length) poller.Idle();
  }
  void Read_Exactly(SharedMemoryRingStruct& ring, uint8_t* buffer, uint32_t length) const {
    Poller poller;
    for (uint32_t got = 0; got < length;) {
      uint32_t n = Read(ring, buffer + got, length - got);
      if (n == 0) {
        poller.Idle();
        continue;
      }
      got += n;
      poller.Reset();
    }
  }
};

// A forked child that runs body and never returns into the benchmark.
class ChildProcess {
 public:
  template <typename Body>
  explicit ChildProcess(Body body) {
    Pid = fork();
    if (Pid == 0) {
      body();
      _exit(0);
    }
  }
  ~ChildProcess() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  bool Started() const { return Pid > 0; }

 private:
  pid_t Pid = -1;
};

// The child opens the rings by name itself: handles inherited through fork share the
// parent's locks.
void Ring_Throughput(benchmark::State& state, RingForm form) {
  std::string data_name = Ring_Name("data");
  std::string ack_name = Ring_Name("ack");
  SharedMemoryRingStruct data;
  SharedMemoryRingStruct ack;
  if (!Open_Shared_Memory_Ring(data_name.c_str(), data, DATA_RING_CAPACITY) ||
      !Open_Shared_Memory_Ring(ack_name.c_str(), ack, SMALL_RING_CAPACITY)) {
    state.SkipWithError("cannot open the rings");
    return;
  }
  ChildProcess child([&] {
    SharedMemoryRingStruct child_data;
    SharedMemoryRingStruct child_ack;
    if (!Open_Shared_Memory_Ring(data_name.c_str(), child_data, DATA_RING_CAPACITY) ||
        !Open_Shared_Memory_Ring(ack_name.c_str(), child_ack, SMALL_RING_CAPACITY)) {
      return;
    }
    std::vector<uint8_t> buffer(READ_SIZE);
    uint64_t received = 0;
    Poller poller;
    for (;;) {
      uint32_t n = form.Read(child_data, buffer.data(), READ_SIZE);
      if (n == 0) {
        poller.Idle();
        continue;
      }
      poller.Reset();
      received += n;
      if (received >= BATCH_BYTES) {
        received -= BATCH_BYTES;
        uint8_t done = 1;
        form.Write_All(child_ack, &done, 1);
      }
    }
  });
  std::vector<uint8_t> message(MESSAGE_SIZE, 0x5A);
  for (auto _ : state) {
    for (uint32_t sent = 0; sent < BATCH_BYTES; sent += MESSAGE_SIZE) {
      form.Write_All(data, message.data(), MESSAGE_SIZE);
    }
    uint8_t done = 0;
    form.Read_Exactly(ack, &done, 1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BATCH_BYTES);
}

void Ring_Round_Trip(benchmark::State& state, RingForm form) {
  std::string ping_name = Ring_Name("ping");
  std::string pong_name = Ring_Name("pong");
  SharedMemoryRingStruct ping;
  SharedMemoryRingStruct pong;
  if (!Open_Shared_Memory_Ring(ping_name.c_str(), ping, SMALL_RING_CAPACITY) ||
      !Open_Shared_Memory_Ring(pong_name.c_str(), pong, SMALL_RING_CAPACITY)) {
    state.SkipWithError("cannot open the rings");
    return;
  }
  ChildProcess child([&] {
    SharedMemoryRingStruct child_ping;
    SharedMemoryRingStruct child_pong;
    if (!Open_Shared_Memory_Ring(ping_name.c_str(), child_ping, SMALL_RING_CAPACITY) ||
        !Open_Shared_Memory_Ring(pong_name.c_str(), child_pong, SMALL_RING_CAPACITY)) {
      return;
    }
    uint8_t buffer[PING_SIZE];
    for (;;) {
      form.Read_Exactly(child_ping, buffer, PING_SIZE);
      form.Write_All(child_pong, buffer, PING_SIZE);
    }
  });
  uint8_t message[PING_SIZE] = {};
  for (auto _ : state) {
    form.Write_All(ping, message, PING_SIZE);
    form.Read_Exactly(pong, message, PING_SIZE);
  }
}

bool Write_Fully(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

bool Read_Fully(int fd, uint8_t* buffer, size_t length) {
  while (length > 0) {
    ssize_t n = read(fd, buffer, length);
    if (n <= 0) return false;
    buffer += n;
    length -= size_t(n);
  }
  return true;
}

void BM_Socket_Throughput(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  ChildProcess child([&] {
    std::vector<uint8_t> buffer(READ_SIZE);
    uint64_t received = 0;
    for (;;) {
      ssize_t n = read(pair[1], buffer.data(), READ_SIZE);
      if (n <= 0) return;
      received += uint64_t(n);
      if (received >= BATCH_BYTES) {
        received -= BATCH_BYTES;
        uint8_t done = 1;
        if (!Write_Fully(pair[1], &done, 1)) return;
      }
    }
  });
  std::vector<uint8_t> message(MESSAGE_SIZE, 0x5A);
  for (auto _ : state) {
    for (uint32_t sent = 0; sent < BATCH_BYTES; sent += MESSAGE_SIZE) {
      if (!Write_Fully(pair[0], message.data(), MESSAGE_SIZE)) state.SkipWithError("write failed");
    }
    uint8_t done = 0;
    if (!Read_Fully(pair[0], &done, 1)) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BATCH_BYTES);
  close(pair[0]);
  close(pair[1]);
}

void BM_Socket_Round_Trip(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  ChildProcess child([&] {
    uint8_t buffer[PING_SIZE];
    while (Read_Fully(pair[1], buffer, PING_SIZE) && Write_Fully(pair[1], buffer, PING_SIZE)) {
    }
  });
  uint8_t message[PING_SIZE] = {};
  for (auto _ : state) {
    if (!Write_Fully(pair[0], message, PING_SIZE) || !Read_Fully(pair[0], message, PING_SIZE)) {
      state.SkipWithError("socket failed");
    }
  }
  close(pair[0]);
  close(pair[1]);
}

// Ratios ------------------------------------------------------------------------------

constexpr int ROUND_TRIPS_PER_SAMPLE = 1000;
constexpr int RATIO_PAIRS = 31;

double Wall_Nanoseconds() { return Clock_Nanoseconds(CLOCK_MONOTONIC); }

// Places the parent on the first core it may use and the children on the second, for
// the length of a benchmark. A child woken from its sleep would otherwise be woken on
// its waker's core, and a polling writer and reader on one core take turns by time
// slice. With one usable core nothing is pinned.
class CorePlacement {
 public:
  CorePlacement() {
    CPU_ZERO(&Original);
    if (sched_getaffinity(0, sizeof Original, &Original) != 0 || CPU_COUNT(&Original) < 2) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &Original)) Cores[found++] = cpu;
    }
    Pinned = Pin_Calling_Thread(Cores[0]);
  }
  ~CorePlacement() {
    if (Pinned) sched_setaffinity(0, sizeof Original, &Original);
  }
  CorePlacement(const CorePlacement&) = delete;
  CorePlacement& operator=(const CorePlacement&) = delete;

  // The parent's core and the children's; empty when nothing is pinned.
  std::vector<int> Pair() const { return Pinned ? std::vector<int>{Cores[0], Cores[1]} : std::vector<int>{}; }

  // Called first thing in a child.
  void Place_Child() const {
    if (Pinned) Pin_Calling_Thread(Cores[1]);
  }

 private:
  cpu_set_t Original;
  int Cores[2] = {0, 0};
  bool Pinned = false;
};

// The ring's child between samples: sleeps until the parent's byte on `control`, answers
// it, and runs one sample's work; false when the parent has gone.
bool Await_Sample(int control) {
  uint8_t go = 0;
  return Read_Fully(control, &go, 1) && Write_Fully(control, &go, 1);
}

// Wakes the ring's child and waits until it runs.
bool Start_Sample(int control) {
  uint8_t go = 1;
  return Write_Fully(control, &go, 1) && Read_Fully(control, &go, 1);
}

struct SocketPair {
  int Ends[2] = {-1, -1};
  bool Open() { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Ends) == 0; }
  ~SocketPair() {
    for (int end : Ends)
      if (end >= 0) close(end);
  }
};

void BM_Ring_Vs_Socket_Throughput(benchmark::State& state) {
  const CorePlacement placement;
  const RingForm form{false};
  std::string data_name = Ring_Name("data");
  std::string ack_name = Ring_Name("ack");
  SharedMemoryRingStruct data;
  SharedMemoryRingStruct ack;
  SocketPair control;
  SocketPair stream;
  if (!Open_Shared_Memory_Ring(data_name.c_str(), data, DATA_RING_CAPACITY) ||
      !Open_Shared_Memory_Ring(ack_name.c_str(), ack, SMALL_RING_CAPACITY) || !control.Open() ||
      !stream.Open()) {
    state.SkipWithError("cannot open the rings or sockets");
    return;
  }
  ChildProcess ring_child([&] {
    placement.Place_Child();
    SharedMemoryRingStruct child_data;
    SharedMemoryRingStruct child_ack;
    if (!Open_Shared_Memory_Ring(data_name.c_str(), child_data, DATA_RING_CAPACITY) ||
        !Open_Shared_Memory_Ring(ack_name.c_str(), child_ack, SMALL_RING_CAPACITY)) {
      return;
    }
    std::vector<uint8_t> buffer(READ_SIZE);
    Poller poller;
    while (Await_Sample(control.Ends[1])) {
      for (uint32_t received = 0; received < BATCH_BYTES;) {
        uint32_t n = form.Read(child_data, buffer.data(), READ_SIZE);
        if (n == 0) {
          poller.Idle();
          continue;
        }
        poller.Reset();
        received += n;
      }
      uint8_t done = 1;
      form.Write_All(child_ack, &done, 1);
    }
  });
  ChildProcess socket_child([&] {
    placement.Place_Child();
    std::vector<uint8_t> buffer(READ_SIZE);
    uint64_t received = 0;
    for (;;) {
      ssize_t n = read(stream.Ends[1], buffer.data(), READ_SIZE);
      if (n <= 0) return;
      received += uint64_t(n);
      if (received >= BATCH_BYTES) {
        received -= BATCH_BYTES;
        uint8_t done = 1;
        if (!Write_Fully(stream.Ends[1], &done, 1)) return;
      }
    }
  });
  std::vector<uint8_t> message(MESSAGE_SIZE, 0x5A);
  bool ok = true;
  const double line_before = Line_Round_Trip_Nanoseconds(placement.Pair());
  Run_Alternating_Measured_Ratio(
      state, "ring/socket",
      [&] {
        ok = ok && Start_Sample(control.Ends[0]);
        const double begin = Wall_Nanoseconds();
        for (uint32_t sent = 0; sent < BATCH_BYTES; sent += MESSAGE_SIZE)
          form.Write_All(data, message.data(), MESSAGE_SIZE);
        uint8_t done = 0;
        form.Read_Exactly(ack, &done, 1);
        return Wall_Nanoseconds() - begin;
      },
      [&] {
        const double begin = Wall_Nanoseconds();
        for (uint32_t sent = 0; sent < BATCH_BYTES; sent += MESSAGE_SIZE)
          ok = ok && Write_Fully(stream.Ends[0], message.data(), MESSAGE_SIZE);
        uint8_t done = 0;
        ok = ok && Read_Fully(stream.Ends[0], &done, 1);
        return Wall_Nanoseconds() - begin;
      },
      BATCH_BYTES);
  state.counters["line_rt_ns"] = line_before;
  state.counters["line_rt_ns_after"] = Line_Round_Trip_Nanoseconds(placement.Pair());
  if (!ok) state.SkipWithError("the socket or the ring's child failed");
}

void BM_Ring_Vs_Socket_Round_Trip(benchmark::State& state) {
  const CorePlacement placement;
  const RingForm form{false};
  std::string ping_name = Ring_Name("ping");
  std::string pong_name = Ring_Name("pong");
  SharedMemoryRingStruct ping;
  SharedMemoryRingStruct pong;
  SocketPair control;
  SocketPair stream;
  if (!Open_Shared_Memory_Ring(ping_name.c_str(), ping, SMALL_RING_CAPACITY) ||
      !Open_Shared_Memory_Ring(pong_name.c_str(), pong, SMALL_RING_CAPACITY) || !control.Open() ||
      !stream.Open()) {
    state.SkipWithError("cannot open the rings or sockets");
    return;
  }
  ChildProcess ring_child([&] {
    placement.Place_Child();
    SharedMemoryRingStruct child_ping;
    SharedMemoryRingStruct child_pong;
    if (!Open_Shared_Memory_Ring(ping_name.c_str(), child_ping, SMALL_RING_CAPACITY) ||
        !Open_Shared_Memory_Ring(pong_name.c_str(), child_pong, SMALL_RING_CAPACITY)) {
      return;
    }
    uint8_t buffer[PING_SIZE];
    while (Await_Sample(control.Ends[1])) {
      for (int trip = 0; trip < ROUND_TRIPS_PER_SAMPLE; ++trip) {
        form.Read_Exactly(child_ping, buffer, PING_SIZE);
        form.Write_All(child_pong, buffer, PING_SIZE);
      }
    }
  });
  ChildProcess socket_child([&] {
    placement.Place_Child();
    uint8_t buffer[PING_SIZE];
    while (Read_Fully(stream.Ends[1], buffer, PING_SIZE) && Write_Fully(stream.Ends[1], buffer, PING_SIZE)) {
    }
  });
  uint8_t message[PING_SIZE] = {};
  bool ok = true;
  const double line_before = Line_Round_Trip_Nanoseconds(placement.Pair());
  Run_Alternating_Measured_Ratio(
      state, "ring/socket",
      [&] {
        ok = ok && Start_Sample(control.Ends[0]);
        const double begin = Wall_Nanoseconds();
        for (int trip = 0; trip < ROUND_TRIPS_PER_SAMPLE; ++trip) {
          form.Write_All(ping, message, PING_SIZE);
          form.Read_Exactly(pong, message, PING_SIZE);
        }
        return Wall_Nanoseconds() - begin;
      },
      [&] {
        const double begin = Wall_Nanoseconds();
        for (int trip = 0; trip < ROUND_TRIPS_PER_SAMPLE; ++trip) {
          ok = ok && Write_Fully(stream.Ends[0], message, PING_SIZE) && Read_Fully(stream.Ends[0], message, PING_SIZE);
        }
        return Wall_Nanoseconds() - begin;
      },
      ROUND_TRIPS_PER_SAMPLE);
  state.counters["line_rt_ns"] = line_before;
  state.counters["line_rt_ns_after"] = Line_Round_Trip_Nanoseconds(placement.Pair());
  if (!ok) state.SkipWithError("the socket or the ring's child failed");
}

void BM_Ring_Throughput_Unlocked(benchmark::State& state) { Ring_Throughput(state, RingForm{false}); }
void BM_Ring_Throughput_Locked(benchmark::State& state) { Ring_Throughput(state, RingForm{true}); }
void BM_Ring_Round_Trip_Unlocked(benchmark::State& state) { Ring_Round_Trip(state, RingForm{false}); }
void BM_Ring_Round_Trip_Locked(benchmark::State& state) { Ring_Round_Trip(state, RingForm{true}); }

BENCHMARK(BM_Socket_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ring_Throughput_Unlocked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ring_Throughput_Locked)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Socket_Round_Trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ring_Round_Trip_Unlocked)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ring_Round_Trip_Locked)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ring_Vs_Socket_Throughput)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ring_Vs_Socket_Round_Trip)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
