/*
 * Runs the enumeration against a scripted CPUID source whose leaves and APIC ids each test sets
 * up, then checks the record and, in several tests, the tree built from it. The scripted tests
 * cover both ways of splitting an APIC id, gaps in the numbering, more than 64 processors, cache
 * sharing and two failure paths. The last test takes the real machine's record and compares its
 * counts with hwloc's.
 */
#include "CPUTopology/CPUTopology.h"

#include <gtest/gtest.h>
#include <hwloc.h>

#include "testing/CPUTopology/FakeCPUIDSource.h"

namespace {

// An Intel machine with leaf 0xB: one SMT bit, cores below bit 4.
void Describe_X2Apic_Machine(FakeCPUIDSource& source, const std::vector<uint32_t>& apic_ids) {
  source.Set_Vendor("GenuineIntel", 0xB);
  source.Set_Leaf(1, 0, {0x000306A9u, 0x00100800u, 0, 1u << 28});
  // EAX holds how far to shift the id right to drop this level, and ECX bits 8 to 15 the level
  // type: 1 for SMT, 2 for core, 0 to end the list. Id 23 (10111b) is therefore thread 1, core 3,
  // package 1.
  source.Set_Leaf(0xB, 0, {1, 2, 0x100, 0});   // SMT level: shift 1
  source.Set_Leaf(0xB, 1, {4, 8, 0x201, 0});   // core level: shift 4
  source.Set_Leaf(0xB, 2, {0, 0, 0x002, 0});   // end
  source.Set_Processors(apic_ids);
}

// Builds ids in package, core, thread order, so a processor's index is package * 8 + core rank * 2
// + thread. With sparse_cores the fourth core is numbered 5, giving ids 10 and 11 instead of 6 and
// 7 in the first package.
std::vector<uint32_t> Two_Packages_Four_Cores_Two_Threads(bool sparse_cores) {
  std::vector<uint32_t> ids;
  const uint32_t cores[4] = {0, 1, 2, sparse_cores ? 5u : 3u};
  for (uint32_t package = 0; package < 2; ++package) {
    for (uint32_t core : cores) {
      for (uint32_t thread = 0; thread < 2; ++thread) {
        ids.push_back((package << 4) | (core << 1) | thread);
      }
    }
  }
  return ids;
}

TEST(CPUTopologyTest, TwoPackagesOfFourCoresOfTwoThreads) {
  // Both numberings must give the same answers, because core ids are ranks: APIC core 5 is still
  // core 3 of its package.
  for (bool sparse : {false, true}) {
    FakeCPUIDSource source;
    Describe_X2Apic_Machine(source, Two_Packages_Four_Cores_Two_Threads(sparse));
    const ProcessorMask before = source.Thread_Set;
    CPUTopologyRecord record;
    Enumerate_CPU_Topology(source, record);
    EXPECT_EQ(record.Error_Flags, 0u);
    EXPECT_TRUE(source.Thread_Set == before);
    EXPECT_EQ(record.Get_Package_Count(), 2u);
    EXPECT_EQ(record.Get_Core_Count(), 8u);
    EXPECT_EQ(record.Get_Thread_Count(), 16u);
    uint32_t package = 0, core = 0, thread = 0;
    ASSERT_TRUE(record.Get_Processor_Ids(15, package, core, thread));
    EXPECT_EQ(package, 1u);
    EXPECT_EQ(core, 3u);
    EXPECT_EQ(thread, 1u);
    EXPECT_FALSE(record.Get_Processor_Ids(16, package, core, thread));
    EXPECT_EQ(record.Find_Logical_Processor(1, 2, 0), 12);
    // With any package allowed the first match wins: 0 * 8 + 3 * 2 + 1 = 7, not 15 in the second
    // package.
    EXPECT_EQ(record.Find_Logical_Processor(-1, 3, 1), 7);
    EXPECT_EQ(record.Find_Logical_Processor(2, -1, -1), -1);

    ProcessorTopologyClass tree(record);
    EXPECT_EQ(tree.Get_Total_Cores(), 8u);
    EXPECT_EQ(tree.Get_Total_Threads(), 16u);
    ASSERT_EQ(tree.Get_Packages().size(), 2u);
    const auto& second = tree.Get_Packages()[1];
    EXPECT_EQ(second.Mask.Processors(), (std::vector<uint32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(second.Cores[3].Mask.Processors(), (std::vector<uint32_t>{14, 15}));
    EXPECT_EQ(second.Cores[3].Threads[1].Os_Number, 15u);
    EXPECT_EQ(second.Cores[3].Threads[1].Mask.Processors(), std::vector<uint32_t>{15});
  }
}

TEST(CPUTopologyTest, LegacyLeavesSplitTheInitialApicId) {
  FakeCPUIDSource source;
  source.Set_Vendor("GenuineIntel", 4);
  // 4 logical per package, 2 cores: one thread bit, one core bit.
  source.Set_Leaf(1, 0, {0x00000F41u, 4u << 16, 0, 1u << 28});
  // Bits 26 to 31 hold the core count minus one, so 1 means 2 cores, and 4 logical / 2 cores
  // leaves 2 threads. Id 5 (101b) becomes package 1, core 0, thread 1.
  source.Set_Leaf(4, 0, {(1u << 26) | 0x21, 0, 0, 0});
  source.Set_Processors({0, 1, 2, 3, 4, 5, 6, 7});
  CPUTopologyRecord record;
  Enumerate_CPU_Topology(source, record);
  EXPECT_EQ(record.Get_Package_Count(), 2u);
  EXPECT_EQ(record.Get_Core_Count(), 4u);
  EXPECT_EQ(ProcessorTopologyClass(record).Get_Total_Threads(), 8u);
}

TEST(CPUTopologyTest, WideMachinesSetNoFlag) {
  FakeCPUIDSource source;
  std::vector<uint32_t> ids;
  // Even ids keep the SMT bit clear, so each processor is a core of its own; ids 0 to 158 shifted
  // by 4 fill packages 0 to 9. Processor 79 lies in the last one, past what a 64-bit mask could
  // hold.
  for (uint32_t i = 0; i < 80; ++i) ids.push_back(i * 2);
  Describe_X2Apic_Machine(source, ids);
  CPUTopologyRecord record;
  Enumerate_CPU_Topology(source, record);
  EXPECT_EQ(record.Error_Flags, 0u);
  ProcessorTopologyClass tree(record);
  EXPECT_EQ(tree.Get_Total_Threads(), 80u);
  EXPECT_TRUE(tree.Get_Packages().back().Mask.Test(79));
}

TEST(CPUTopologyTest, ExceededLimitSetsAFlagAndKeepsTheProcess) {
  FakeCPUIDSource source;
  Describe_X2Apic_Machine(source, {0, 1, 2, 3});
  // Every cache sub-leaf answers: more than the enumeration keeps.
  source.Set_Leaf(4, FakeCPUIDSource::ANY_SUBLEAF, {0x21, 0, 0, 0});
  CPUTopologyRecord record;
  testing::internal::CaptureStdout();
  Enumerate_CPU_Topology(source, record);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(record.Error_Flags & TOPOLOGY_ERROR_CACHE_SUBLEAFS, 0u);
  EXPECT_EQ(printed.rfind("Need bigger MAX_CACHE_SUBLEAFS(16) at ", 0), 0u) << printed;
  EXPECT_EQ(record.Get_Thread_Count(), 4u);
  EXPECT_EQ(record.Caches.size(), MAX_CACHE_SUBLEAFS);
}

TEST(CPUTopologyTest, CacheSharingCountsEnumeratedThreads) {
  FakeCPUIDSource source;
  Describe_X2Apic_Machine(source, Two_Packages_Four_Cores_Two_Threads(false));
  // L1D shared by 2 (bits 14-25 = 1), L3 by 16 (= 15).
  source.Set_Leaf(4, 0, {(1u << 14) | (1u << 5) | 1, (7u << 22) | 63, 63, 0});
  // Size is ways * partitions * line size * sets, each stored minus one: 16 * 1 * 64 * 8192 is 8
  // MiB here, and 8 * 1 * 64 * 64 is 32 KiB for the L1D.
  source.Set_Leaf(4, 1, {(15u << 14) | (3u << 5) | 3, (15u << 22) | 63, 8191, 0});
  CPUTopologyRecord record;
  Enumerate_CPU_Topology(source, record);
  ASSERT_EQ(record.Caches.size(), 2u);
  EXPECT_EQ(record.Caches[0].Level, 1u);
  EXPECT_EQ(record.Caches[0].Size_Bytes, 32u * 1024u);
  EXPECT_EQ(record.Caches[0].Instances, 8u);
  EXPECT_EQ(record.Caches[0].Threads_Per_Instance, 2u);
  EXPECT_EQ(record.Caches[1].Size_Bytes, 8u * 1024u * 1024u);
  EXPECT_EQ(record.Caches[1].Instances, 2u);
  // The leaf allows 16 ids per L3, but just 8 processors exist in each package, and the record
  // counts those.
  EXPECT_EQ(record.Caches[1].Threads_Per_Instance, 8u);
}

TEST(CPUTopologyTest, FailedPinningIsFlagged) {
  FakeCPUIDSource source;
  Describe_X2Apic_Machine(source, {0, 1});
  source.Fail_Pinning = true;
  CPUTopologyRecord record;
  Enumerate_CPU_Topology(source, record);
  EXPECT_NE(record.Error_Flags & TOPOLOGY_ERROR_AFFINITY, 0u);
  EXPECT_NE(record.Error_Flags & TOPOLOGY_ERROR_NO_PROCESSORS, 0u);
  ProcessorTopologyClass tree(record);
  EXPECT_EQ(tree.Get_Total_Threads(), 0u);
}

// hwloc's counts of the objects of a type over the processors this process may use.
int Hwloc_Count(hwloc_topology_t topology, hwloc_obj_type_t type, hwloc_const_cpuset_t allowed) {
  int count = 0;
  for (hwloc_obj_t obj = hwloc_get_next_obj_by_type(topology, type, nullptr); obj != nullptr;
       obj = hwloc_get_next_obj_by_type(topology, type, obj)) {
    // An object counts as soon as one of its processors is allowed, so a core with a single usable
    // thread is still a core.
    if (hwloc_bitmap_intersects(obj->cpuset, allowed)) ++count;
  }
  return count;
}

TEST(CPUTopologyMachineTest, CountsMatchHwloc) {
  const CPUTopologyRecord& record = Get_CPU_Topology();
  EXPECT_EQ(&record, &Get_CPU_Topology());
  hwloc_topology_t topology;
  ASSERT_EQ(hwloc_topology_init(&topology), 0);
  ASSERT_EQ(hwloc_topology_load(topology), 0);
  hwloc_bitmap_t allowed = hwloc_bitmap_alloc();
  // Read after the enumeration, so a thread left pinned would shrink this set and the counts taken
  // from it.
  ASSERT_EQ(hwloc_get_cpubind(topology, allowed, HWLOC_CPUBIND_THREAD), 0);
  const int packages = Hwloc_Count(topology, HWLOC_OBJ_PACKAGE, allowed);
  const int cores = Hwloc_Count(topology, HWLOC_OBJ_CORE, allowed);
  const int threads = Hwloc_Count(topology, HWLOC_OBJ_PU, allowed);
  hwloc_bitmap_free(allowed);
  hwloc_topology_destroy(topology);

  // The mismatch flag compares online with configured processors, which depends on the machine, so
  // it is tolerated.
  EXPECT_EQ(record.Error_Flags & ~uint32_t(TOPOLOGY_ERROR_SYSTEM_MASK_MISMATCH), 0u);
  EXPECT_EQ(int(record.Get_Package_Count()), packages);
  EXPECT_EQ(int(record.Get_Core_Count()), cores);
  EXPECT_EQ(int(record.Get_Thread_Count()), threads);
  ProcessorTopologyClass tree;
  EXPECT_EQ(int(tree.Get_Total_Cores()), cores);
  EXPECT_EQ(int(tree.Get_Total_Threads()), threads);
}

}  // namespace
