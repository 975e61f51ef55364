/*
 * Reads processor facts from the running machine through the CPUID, RDTSC and FXSAVE instructions,
 * the Linux affinity calls and sysfs, and holds the pointer that lets another source take the
 * machine's place. Processor sets travel as ProcessorMask and become a cpu_set_t only around the
 * two affinity calls. ScopedThreadPin saves the calling thread's set when made, moves the thread
 * on request and puts the set back when destroyed, so it must be made and destroyed on the same
 * thread.
 */
#include "CPUTopology/CPUIDSource.h"

#include <cpuid.h>
#include <sched.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/ImmortalObject.h"

// Grows the word list only as far as the number needs: processor 70 lands in word 1, bit 6, and
// any new words start at 0.
void ProcessorMask::Set(uint32_t processor) {
  const size_t word = processor / 64;
  if (word >= Words.size()) Words.resize(word + 1, 0);
  Words[word] |= uint64_t(1) << (processor % 64);
}

bool ProcessorMask::Test(uint32_t processor) const {
  const size_t word = processor / 64;
  return word < Words.size() && (Words[word] >> (processor % 64)) & 1;
}

size_t ProcessorMask::Count() const {
  size_t count = 0;
  for (uint64_t word : Words) count += size_t(std::popcount(word));
  return count;
}

std::vector<uint32_t> ProcessorMask::Processors() const {
  std::vector<uint32_t> out;
  for (size_t word = 0; word < Words.size(); ++word) {
    // Clearing the lowest set bit each time runs the loop once per member and yields ascending
    // numbers, which Set_Thread_Processors relies on when it takes the last one as the highest.
    for (uint64_t bits = Words[word]; bits != 0; bits &= bits - 1) {
      out.push_back(uint32_t(word * 64 + size_t(std::countr_zero(bits))));
    }
  }
  return out;
}

bool ProcessorMask::operator==(const ProcessorMask& other) const {
  // A word one mask lacks counts as 0, so masks of different lengths with the same members are
  // equal.
  const size_t common = std::max(Words.size(), other.Words.size());
  for (size_t i = 0; i < common; ++i) {
    uint64_t a = i < Words.size() ? Words[i] : 0;
    uint64_t b = i < other.Words.size() ? other.Words[i] : 0;
    if (a != b) return false;
  }
  return true;
}

namespace {

// cpu_set_t sized for this machine's processors.
class CpuSet {
 public:
  // The kernel refuses to report affinity into a buffer smaller than its own mask, so the set
  // never has fewer than 1024 bits, even on a machine with few processors.
  explicit CpuSet(uint32_t processors) : Count(processors < 1024 ? 1024 : processors) {
    Set = CPU_ALLOC(Count);
    Size = CPU_ALLOC_SIZE(Count);
    if (Set != nullptr) CPU_ZERO_S(Size, Set);
  }
  ~CpuSet() {
    if (Set != nullptr) CPU_FREE(Set);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;
  cpu_set_t* Get() const { return Set; }
  size_t Get_Size() const { return Size; }
  uint32_t Get_Count() const { return Count; }

 private:
  uint32_t Count;
  cpu_set_t* Set;
  size_t Size;
};

// Processor lists as the kernel writes them ("0-3,8,10-11").
bool Parse_Processor_List(const std::string& text, ProcessorMask& out) {
  // For the text 0-3,8 the pieces 0-3 and 8 set processors 0, 1, 2, 3 and 8. A text with no piece
  // at all returns false.
  size_t position = 0;
  bool any = false;
  while (position < text.size()) {
    size_t end = text.find_first_of(",\n", position);
    if (end == std::string::npos) end = text.size();
    std::string range = text.substr(position, end - position);
    position = end + 1;
    if (range.empty()) continue;
    unsigned long first = 0, last = 0;
    const size_t dash = range.find('-');
    try {
      first = std::stoul(range.substr(0, dash));
      last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
    } catch (...) {
      return false;
    }
    if (last < first || last > 65535) return false;
    for (unsigned long processor = first; processor <= last; ++processor) {
      out.Set(uint32_t(processor));
    }
    any = true;
  }
  return any;
}

class HardwareCPUIDSource final : public CPUIDSourceInterface {
 public:
  bool Has_CPUID() override { return true; }  // every x86-64 processor

  CPUIDRegisters CPUID(uint32_t leaf, uint32_t subleaf) override {
    CPUIDRegisters out;
    __cpuid_count(leaf, subleaf, out.Eax, out.Ebx, out.Ecx, out.Edx);
    return out;
  }

  uint64_t Read_Time_Stamp_Counter() override { return __rdtsc(); }

  uint32_t Read_MXCSR_Mask() override {
    alignas(16) uint8_t area[512];
    // The area is cleared first so that a processor which stores no mask at byte 28 yields 0;
    // FXSAVE itself needs 512 bytes aligned to 16.
    memset(area, 0, sizeof(area));
    asm volatile("fxsave %0" : "=m"(area));
    uint32_t mask;
    memcpy(&mask, area + 28, sizeof(mask));
    return mask;
  }

  uint64_t Monotonic_Nanoseconds() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  }

  uint32_t Configured_Processor_Count() override {
    long count = sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? uint32_t(count) : 1;
  }

  bool Get_System_Processors(ProcessorMask& out) override {
    out = ProcessorMask();
    // wait: none, a sysfs file
    std::ifstream file("/sys/devices/system/cpu/online");
    std::string text;
    if (file && std::getline(file, text) && Parse_Processor_List(text, out)) {
      return true;
    }
    // Without sysfs every configured processor counts as online.
    for (uint32_t i = 0, n = Configured_Processor_Count(); i < n; ++i) out.Set(i);
    return true;
  }

  bool Get_Thread_Processors(ProcessorMask& out) override {
    out = ProcessorMask();
    CpuSet set(Configured_Processor_Count());
    if (set.Get() == nullptr || sched_getaffinity(0, set.Get_Size(), set.Get()) != 0) {
      return false;
    }
    for (uint32_t processor = 0; processor < set.Get_Count(); ++processor) {
      if (CPU_ISSET_S(processor, set.Get_Size(), set.Get())) out.Set(processor);
    }
    return true;
  }

  bool Set_Thread_Processors(const ProcessorMask& mask) override {
    const std::vector<uint32_t> processors = mask.Processors();
    if (processors.empty()) return false;
    // Sized for the highest number asked for as well as the configured count, since CPU_SET_S
    // ignores a number outside the set.
    CpuSet set(std::max(Configured_Processor_Count(), processors.back() + 1));
    if (set.Get() == nullptr) return false;
    for (uint32_t processor : processors) CPU_SET_S(processor, set.Get_Size(), set.Get());
    // sched_setaffinity of thread 0 moves only the calling thread.
    return sched_setaffinity(0, set.Get_Size(), set.Get()) == 0;
  }

  bool Get_Kernel_Processor_Place(uint32_t processor, uint32_t& package, uint32_t& core) override {
    const std::string base =
        "/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/topology/";
    return Read_Number(base + "physical_package_id", package) &&
           Read_Number(base + "core_id", core);
  }

 private:
  static bool Read_Number(const std::string& path, uint32_t& out) {
    // wait: none, a sysfs file
    std::ifstream file(path);
    long long value = -1;
    // A negative number, which the kernel writes when it does not know the place, is refused, and
    // out keeps its old value.
    if (!(file >> value) || value < 0 || value > 0xFFFFFFFFll) return false;
    out = uint32_t(value);
    return true;
  }
};

std::atomic<CPUIDSourceInterface*> Installed_Source{nullptr};

}  // namespace

CPUIDSourceInterface& Get_Hardware_CPUID_Source() {
  // Never destroyed: threads may still ask it while the process exits, and a call
  // through a destroyed object's table is undefined.
  static ImmortalObject<HardwareCPUIDSource> source;
  return *source;
}

CPUIDSourceInterface& Get_CPUID_Source() {
  // Loaded once, so the pointer tested is the pointer returned even if another thread swaps it in
  // between.
  CPUIDSourceInterface* source = Installed_Source.load();
  return source != nullptr ? *source : Get_Hardware_CPUID_Source();
}

CPUIDSourceInterface* Set_CPUID_Source(CPUIDSourceInterface* source) {
  return Installed_Source.exchange(source);
}

ScopedThreadPin::ScopedThreadPin(CPUIDSourceInterface& source) : Source(source) {
  // An empty set counts as unsaved: Pin then refuses to move the thread, as there would be no set
  // to put back.
  Has_Saved = Source.Get_Thread_Processors(Saved) && !Saved.Empty();
}

ScopedThreadPin::~ScopedThreadPin() {
  if (Moved && Has_Saved) Source.Set_Thread_Processors(Saved);
}

bool ScopedThreadPin::Pin(uint32_t processor) {
  if (!Has_Saved) return false;
  ProcessorMask one;
  one.Set(processor);
  // Noted before the call, so the destructor restores the set even when the source reports that
  // the move failed.
  Moved = true;
  return Source.Set_Thread_Processors(one);
}
