// The processor topology asked for from many threads at once: the process-wide record
// (built on first use when the test runs alone), fresh enumerations of the machine made
// on several threads together, and the installed source read while it is swapped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CPUTopology/CPUIDSource.h"
#include "CPUTopology/CPUTopology.h"
#include "testing/AtOnce.h"
#include "testing/CPUTopology/FakeCPUIDSource.h"

namespace {

// Every field of a record, as text, so two records compare whole.
std::string Describe_Topology(const CPUTopologyRecord& record) {
  std::string text = "flags " + std::to_string(record.Error_Flags) + " system " +
                     std::to_string(record.System_Processor_Count) + " |";
  for (const LogicalProcessorInfo& p : record.Processors) {
    text += " " + std::to_string(p.Os_Number) + ":" + std::to_string(p.Apic_Id) + ":" + std::to_string(p.Package_Id) +
            "/" + std::to_string(p.Core_Id) + "/" + std::to_string(p.Thread_Id);
  }
  text += " | cores";
  for (uint32_t count : record.Package_Core_Counts) text += " " + std::to_string(count);
  text += " | caches";
  for (const CacheTopologyInfo& cache : record.Caches) {
    text += " L" + std::to_string(cache.Level) + "t" + std::to_string(cache.Type) + " " +
            std::to_string(cache.Size_Bytes) + "x" + std::to_string(cache.Instances) + "/" +
            std::to_string(cache.Threads_Per_Instance);
  }
  return text;
}

TEST(CPUTopologyAnyThread, TheRecordAndFreshEnumerationsAskedForFromManyThreadsAtOnceAreOneAnswer) {
  // The shared record: one object, and the same contents on every thread.
  const std::vector<std::string> shared = kw_test::Answers_At_Once([] {
    const CPUTopologyRecord& record = Get_CPU_Topology();
    return std::to_string(reinterpret_cast<uintptr_t>(&record)) + " " + Describe_Topology(record);
  });
  for (const std::string& answer : shared) EXPECT_EQ(answer, shared.front());
  ASSERT_GT(Get_CPU_Topology().Get_Thread_Count(), 0u);
  const std::string expected = Describe_Topology(Get_CPU_Topology());

  // Enumerations of the machine on many threads at once: each pins only its own thread,
  // finds the record the shared one holds, and gives the thread its own set back.
  CPUIDSourceInterface& machine = Get_Hardware_CPUID_Source();
  const std::vector<std::string> fresh = kw_test::Answers_At_Once(
      [&machine] {
        ProcessorMask before;
        ProcessorMask after;
        if (!machine.Get_Thread_Processors(before)) return std::string("set not read");
        CPUTopologyRecord record;
        Enumerate_CPU_Topology(machine, record);
        if (!machine.Get_Thread_Processors(after) || !(after == before)) return std::string("set not given back");
        return Describe_Topology(record);
      },
      8, 2);
  for (const std::string& answer : fresh) EXPECT_EQ(answer, expected);
}

TEST(CPUTopologyAnyThread, TheSourceReadWhileAnotherThreadSwapsItIsOneOfTheTwo) {
  FakeCPUIDSource stand_in;  // installed by its constructor, taken out by its destructor
  CPUIDSourceInterface* const machine = &Get_Hardware_CPUID_Source();
  constexpr int READERS = 4;
  std::atomic<bool> swapping{true};
  std::atomic<int> readers{0};
  std::jthread swapper([&] {
    // The source changes while every reader reads.
    while (readers.load() < READERS) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) Set_CPUID_Source(i % 2 == 0 ? nullptr : &stand_in);
    Set_CPUID_Source(&stand_in);
    swapping.store(false);
  });
  const std::vector<std::string> answers = kw_test::Answers_At_Once(
      [&] {
        readers.fetch_add(1);
        while (swapping.load()) {
          CPUIDSourceInterface* source = &Get_CPUID_Source();
          if (source != &stand_in && source != machine) return std::string("another source");
        }
        // The swapper's last install is seen once it has said it is done.
        return std::string(&Get_CPUID_Source() == &stand_in ? "one of the two" : "the last install not seen");
      },
      READERS, 1);
  swapper.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "one of the two");
  EXPECT_EQ(&Get_CPUID_Source(), &stand_in);
}

}  // namespace
