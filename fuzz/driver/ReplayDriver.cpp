// Runs a fuzz target without libFuzzer: every file of the seed corpus and the empty
// input, then deterministic mutations of each (bit flips, byte changes, truncations,
// insertions, splices). --runs= mutations are shared out between the seeds (2500 by
// default), or --mutations= are made per seed, within --mutation-seconds= (90). A target
// with a structure-aware mutator of its own (LLVMFuzzerCustomMutator) makes every other
// mutation. Any crash or sanitizer report fails the test.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                                                size_t max_size, unsigned int seed);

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

void Run(const Bytes& input) {
  // A copy the exact size of the input, so that overreads are seen.
  std::vector<uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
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
  for (int i = 1; i < argc; ++i) {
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
    }
  }
  corpus.emplace_back();  // the empty input is always tried
  for (const Bytes& b : corpus) Run(b);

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
        const size_t max = input.size() * 2 + 4096;
        input.resize(max);
        input.resize(LLVMFuzzerCustomMutator(input.data(), fresh ? seed.size() : last_custom.size(),
                                             max, unsigned(rng.Next())));
        last_custom = input;
        Run(input);
      } else {
        Run(Mutate(seed, corpus, rng));
      }
    }
  }
  std::printf("replayed %zu inputs and %zu of %zu mutations\n", corpus.size(), mutations,
              corpus.size() * size_t(mutations_per_seed));
  return 0;
}
