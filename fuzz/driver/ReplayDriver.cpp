// Runs a fuzz target without libFuzzer: every file of the seed corpus and the empty
// input, then deterministic mutations of each (bit flips, byte changes, truncations,
// insertions, splices). --runs= mutations are shared out between the seeds (2500 by
// default), or --mutations= are made per seed, within --mutation-seconds= (90). A target
// with a structure-aware mutator of its own (LLVMFuzzerCustomMutator) makes every other
// mutation. Any crash or sanitizer report fails the test.
//
// Every input is held to the limits libFuzzer runs the target with (fuzz/limits.txt):
// a seed longer than --max-len= fails (libFuzzer would fuzz a cut copy of it) and
// mutations are cut to it; an input whose processor time passes --timeout= seconds times
// --time-scale= (3: sanitizers of another compiler, a loaded machine), whose live
// allocations grow by more than --rss-limit-mb= while it runs, or which makes one
// allocation above --malloc-limit-mb= fails the test, and is written to the working
// folder as timeout-<hash>, oom-<hash> or malloc-limit-<hash>, to be kept as a seed once
// mended. The time is the process's processor time, so a machine busy with other work
// stretches no input; a watchdog thread ends the run as soon as an input is past a limit.
//
// A target may define KWFuzzAfterSeeds: called once the seeds have run, a non-zero answer
// fails the replay. A target whose checks hold only on inputs that reach the code it
// names uses it to show that its seeds still reach that code.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) int KWFuzzAfterSeeds();
extern "C" __attribute__((weak)) size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                                                size_t max_size, unsigned int seed);
// The sanitizer runtime's allocation hooks and the size of a live block.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

using Bytes = std::vector<uint8_t>;

// SplitMix64: small, fixed-seed, identical on every run.
struct Rng {
  uint64_t State;
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : size_t(Next() % n); }
};

// --- Allocation accounting: live bytes, their peak, the largest block -------------------
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_peak_bytes{0};
std::atomic<size_t> g_largest_block{0};

void On_Malloc(const volatile void*, size_t size) {
  const int64_t live = g_live_bytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  size_t largest = g_largest_block.load(std::memory_order_relaxed);
  while (size > largest &&
         !g_largest_block.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
  }
}

// Called before the block is released, so its size can still be asked.
void On_Free(const volatile void* p) {
  if (p != nullptr) {
    g_live_bytes.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
  }
}

double Process_Seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Limits {
  size_t Max_Len = 0;        // 0: none
  double Cpu_Seconds = 0;    // per input; 0: none
  int64_t Peak_Bytes = 0;    // growth of live allocations during one input; 0: none
  size_t Largest_Block = 0;  // one allocation; 0: none
};
Limits g_limits;

// The input running now, for the watchdog.
struct CurrentInput {
  std::mutex Lock;
  std::condition_variable Done;
  Bytes Data;
  bool Running = false;
  bool Stop = false;
  double Start_Seconds = 0;
  int64_t Base_Bytes = 0;
};
CurrentInput g_current;

uint64_t Hash(const Bytes& data) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (uint8_t b : data) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// Writes the input as <kind>-<hash> in the working folder and ends the run.
[[noreturn]] void Fail_Limit(const char* kind, const Bytes& data, const char* what) {
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    for (;;) pause();  // the other thread is reporting, then ends the process
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s-%016llx", kind, static_cast<unsigned long long>(Hash(data)));
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              std::streamsize(data.size()));
  std::fprintf(stderr, "==replay== %s: an input of %zu bytes %s; written to %s\n", kind,
               data.size(), what, name);
  std::fflush(stderr);
  _exit(1);
}

// The limit the input has passed, if any, with its text in `what`.
const char* Passed_Limit(double start_seconds, int64_t base_bytes, char (&what)[160]) {
  const double seconds = Process_Seconds() - start_seconds;
  if (g_limits.Cpu_Seconds > 0 && seconds > g_limits.Cpu_Seconds) {
    std::snprintf(what, sizeof what, "ran %.1f s of processor time, over %.1f s", seconds,
                  g_limits.Cpu_Seconds);
    return "timeout";
  }
  const int64_t grown = g_peak_bytes.load(std::memory_order_relaxed) - base_bytes;
  if (g_limits.Peak_Bytes > 0 && grown > g_limits.Peak_Bytes) {
    std::snprintf(what, sizeof what, "grew live allocations by %lld MiB, over %lld MiB",
                  static_cast<long long>(grown >> 20), static_cast<long long>(g_limits.Peak_Bytes >> 20));
    return "oom";
  }
  const size_t largest = g_largest_block.load(std::memory_order_relaxed);
  if (g_limits.Largest_Block > 0 && largest > g_limits.Largest_Block) {
    std::snprintf(what, sizeof what, "allocated a block of %.1f MiB, over %.1f MiB",
                  double(largest) / (1 << 20), double(g_limits.Largest_Block) / (1 << 20));
    return "malloc-limit";
  }
  return nullptr;
}

// Checks the running input four times a second, so one past a limit ends the run while
// it still runs (an input that never ends would otherwise meet only the test's time-out).
void Watchdog() {
  std::unique_lock<std::mutex> lock(g_current.Lock);
  while (!g_current.Stop) {
    g_current.Done.wait_for(lock, std::chrono::milliseconds(250));
    if (!g_current.Running) continue;
    char what[160];
    if (const char* kind = Passed_Limit(g_current.Start_Seconds, g_current.Base_Bytes, what)) {
      Fail_Limit(kind, g_current.Data, what);
    }
  }
}

void Run(const Bytes& input) {
  {
    std::lock_guard<std::mutex> lock(g_current.Lock);
    g_current.Data = input;
    g_current.Base_Bytes = g_live_bytes.load(std::memory_order_relaxed);
    g_peak_bytes.store(g_current.Base_Bytes, std::memory_order_relaxed);
    g_largest_block.store(0, std::memory_order_relaxed);
    g_current.Start_Seconds = Process_Seconds();
    g_current.Running = true;
  }
  // A copy the exact size of the input, so that overreads are seen. Made inside the
  // measured span: it is the input's own size, which every limit leaves room for.
  {
    std::vector<uint8_t> exact(input);
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  std::lock_guard<std::mutex> lock(g_current.Lock);
  g_current.Running = false;
  char what[160];
  if (const char* kind = Passed_Limit(g_current.Start_Seconds, g_current.Base_Bytes, what)) {
    Fail_Limit(kind, g_current.Data, what);
  }
}

void Cut_To_Max_Len(Bytes& input) {
  if (g_limits.Max_Len > 0 && input.size() > g_limits.Max_Len) input.resize(g_limits.Max_Len);
}

Bytes Mutate(const Bytes& seed, const std::vector<Bytes>& corpus, Rng& rng) {
  Bytes out = seed;
  int steps = 1 + int(rng.Below(4));
  for (int i = 0; i < steps; ++i) {
    switch (rng.Below(7)) {
      case 0:  // flip a bit
        if (!out.empty()) out[rng.Below(out.size())] ^= uint8_t(1u << rng.Below(8));
        break;
      case 1:  // an interesting byte
        if (!out.empty()) {
          static const uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x20, 0x3D};
          out[rng.Below(out.size())] = interesting[rng.Below(sizeof interesting)];
        }
        break;
      case 2:  // truncate
        out.resize(rng.Below(out.size() + 1));
        break;
      case 3:  // insert random bytes
      {
        size_t at = rng.Below(out.size() + 1);
        size_t n = 1 + rng.Below(8);
        for (size_t k = 0; k < n; ++k) out.insert(out.begin() + long(at), uint8_t(rng.Next()));
        break;
      }
      case 4:  // erase a range
        if (!out.empty()) {
          size_t at = rng.Below(out.size());
          size_t n = 1 + rng.Below(std::min<size_t>(16, out.size() - at));
          out.erase(out.begin() + long(at), out.begin() + long(at + n));
        }
        break;
      case 5:  // overwrite a 32-bit word with an extreme value
        if (out.size() >= 4) {
          static const uint32_t words[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF};
          uint32_t w = words[rng.Below(6)];
          size_t at = rng.Below(out.size() - 3);
          for (int b = 0; b < 4; ++b) out[at + size_t(b)] = uint8_t(w >> (8 * b));
        }
        break;
      default:  // splice with another corpus entry
      {
        const Bytes& other = corpus[rng.Below(corpus.size())];
        size_t cut = rng.Below(out.size() + 1);
        size_t from = rng.Below(other.size() + 1);
        out.resize(cut);
        out.insert(out.end(), other.begin() + long(from), other.end());
        break;
      }
    }
  }
  return out;
}

Rng g_flat_rng{0xF1A7F1A7ull};

}  // namespace

// libFuzzer's own flat mutation, for custom mutators: the driver's.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) {
  Bytes out = Mutate(Bytes(data, data + size), {Bytes(data, data + size)}, g_flat_rng);
  if (out.size() > max_size) out.resize(max_size);
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  return out.size();
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<Bytes> corpus;
  int mutations_per_seed = 0;  // 0: the runs shared out between the seeds
  // Mutations of the whole corpus: a larger corpus runs fewer per seed, so its replay
  // costs about the same.
  long runs = 2500;
  // The seeds are always replayed whole; the mutations stop at this budget, shared out
  // evenly between the seeds, so a loaded machine runs fewer of them, never a longer test.
  double mutation_seconds = 90;
  double timeout_seconds = 0;
  double time_scale = 3;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-len=", 10) == 0) {
      g_limits.Max_Len = size_t(std::max(0L, std::atol(argv[i] + 10)));
      continue;
    }
    if (std::strncmp(argv[i], "--timeout=", 10) == 0) {
      timeout_seconds = std::max(0.0, std::atof(argv[i] + 10));
      continue;
    }
    if (std::strncmp(argv[i], "--time-scale=", 13) == 0) {
      time_scale = std::max(0.0, std::atof(argv[i] + 13));
      continue;
    }
    if (std::strncmp(argv[i], "--rss-limit-mb=", 15) == 0) {
      g_limits.Peak_Bytes = std::max(0L, std::atol(argv[i] + 15)) << 20;
      continue;
    }
    if (std::strncmp(argv[i], "--malloc-limit-mb=", 18) == 0) {
      g_limits.Largest_Block = size_t(std::max(0L, std::atol(argv[i] + 18))) << 20;
      continue;
    }
    if (std::strncmp(argv[i], "--mutations=", 12) == 0) {
      mutations_per_seed = std::max(0, std::atoi(argv[i] + 12));
      continue;
    }
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(0L, std::atol(argv[i] + 7));
      continue;
    }
    if (std::strncmp(argv[i], "--mutation-seconds=", 19) == 0) {
      mutation_seconds = std::max(0.0, std::atof(argv[i] + 19));
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::exists(p)) {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      names.push_back(f.string());
    }
  }
  corpus.emplace_back();  // the empty input is always tried
  for (size_t i = 0; i + 1 < corpus.size(); ++i) {
    if (g_limits.Max_Len > 0 && corpus[i].size() > g_limits.Max_Len) {
      std::fprintf(stderr, "==replay== seed %s has %zu bytes, over the target's max_len %zu\n",
                   names[i].c_str(), corpus[i].size(), g_limits.Max_Len);
      return 1;
    }
  }
  g_limits.Cpu_Seconds = timeout_seconds * time_scale;
  __sanitizer_install_malloc_and_free_hooks(&On_Malloc, &On_Free);
  std::thread watchdog(&Watchdog);
  for (const Bytes& b : corpus) Run(b);
  if (KWFuzzAfterSeeds && KWFuzzAfterSeeds() != 0) {
    std::fprintf(stderr, "==replay== the seeds did not reach what the target checks\n");
    std::_Exit(1);
  }

  if (mutations_per_seed == 0) {
    // At least two per seed, so that a structure-aware mutator gets every seed too.
    const long seeds = long(corpus.size());
    mutations_per_seed = runs == 0 ? 0 : int(std::max(2L, (runs + seeds - 1) / seeds));
  }
  Rng rng{0x5EED5EEDull};
  Bytes last_custom;
  using Clock = std::chrono::steady_clock;
  const auto seed_budget = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(mutation_seconds / double(corpus.size())));
  size_t mutations = 0;
  for (const Bytes& seed : corpus) {
    const Clock::time_point seed_deadline = Clock::now() + seed_budget;
    for (int i = 0; i < mutations_per_seed; ++i) {
      if (Clock::now() > seed_deadline) break;
      ++mutations;
      if (LLVMFuzzerCustomMutator && i % 2 == 1) {
        // Mutations build on each other, as in a fuzzing run: the input grows deeper.
        const bool fresh = i % 16 == 1;
        Bytes input = fresh ? seed : last_custom;
        const size_t max = g_limits.Max_Len > 0
                               ? std::min(input.size() * 2 + 4096, g_limits.Max_Len)
                               : input.size() * 2 + 4096;
        input.resize(max);
        input.resize(LLVMFuzzerCustomMutator(input.data(), fresh ? seed.size() : last_custom.size(),
                                             max, unsigned(rng.Next())));
        last_custom = input;
        Run(input);
      } else {
        Bytes input = Mutate(seed, corpus, rng);
        Cut_To_Max_Len(input);
        Run(input);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_current.Lock);
    g_current.Stop = true;
  }
  g_current.Done.notify_all();
  watchdog.join();
  std::printf("replayed %zu inputs and %zu of %zu mutations\n", corpus.size(), mutations,
              corpus.size() * size_t(mutations_per_seed));
  return 0;
}
