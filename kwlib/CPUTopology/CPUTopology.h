// Processor topology: packages, cores and hardware threads.
//
// Enumerate_CPU_Topology pins the calling thread to each processor this process may
// run on (restoring its set afterwards) and splits that processor's x2APIC id (CPUID
// leaf 0xB) or initial APIC id (leaves 1 and 4 on processors without leaf 0xB) into
// package, core and thread fields; where the source knows the kernel's place of every
// processor (the machine's source does, from sysfs), that place is used instead, since
// user-space CPUID may be virtualised. The ids kept per logical processor are ordinals: the
// package's rank among the packages, the core's among its package's cores, the
// thread's among its core's threads, so that gaps in the APIC numbering leave no empty
// entries. Caches come from leaf 4 (Intel) or 0x8000001D (AMD), each with the number
// of enumerated processors that share one instance.
//
// Limits that are exceeded print their error text to standard output and set a flag;
// the enumeration returns what it found and never ends the process.
//
// Get_CPU_Topology builds one process-wide record on first use (std::call_once) and
// keeps it until exit. ProcessorTopologyClass is the package/core/thread tree of a
// record, with affinity masks as wide as the machine.
//
// Thread safety: Get_CPU_Topology may be called from any thread; Enumerate_CPU_Topology
// moves the calling thread and must not race with other affinity changes of it.
#pragma once

#include <cstdint>
#include <vector>

#include "CPUTopology/CPUIDSource.h"

inline constexpr uint32_t MAX_CACHE_SUBLEAFS = 16;

enum CPUTopologyError : uint32_t {
  TOPOLOGY_ERROR_NONE = 0,
  // The online processors do not match the configured count.
  TOPOLOGY_ERROR_SYSTEM_MASK_MISMATCH = 1u << 0,
  // The calling thread's processor set could not be read or changed.
  TOPOLOGY_ERROR_AFFINITY = 1u << 1,
  // A processor number beyond the widest mask the system takes.
  TOPOLOGY_ERROR_PROCESSOR_LIMIT = 1u << 2,
  // More cache sub-leaves than MAX_CACHE_SUBLEAFS.
  TOPOLOGY_ERROR_CACHE_SUBLEAFS = 1u << 3,
  // No CPUID, or no processor could be enumerated.
  TOPOLOGY_ERROR_NO_PROCESSORS = 1u << 4,
};

struct LogicalProcessorInfo {
  uint32_t Os_Number = 0;
  uint32_t Apic_Id = 0;
  uint32_t Package_Id = 0;
  uint32_t Core_Id = 0;
  uint32_t Thread_Id = 0;
};

struct CacheTopologyInfo {
  uint32_t Level = 0;
  uint32_t Type = 0;  // 1 data, 2 instruction, 3 unified
  uint32_t Size_Bytes = 0;
  uint32_t Instances = 0;           // distinct instances among the enumerated processors
  uint32_t Threads_Per_Instance = 0;  // the most processors sharing one instance
};

struct CPUTopologyRecord {
  uint32_t Error_Flags = 0;
  uint32_t System_Processor_Count = 0;
  std::vector<LogicalProcessorInfo> Processors;  // ascending operating-system numbers
  std::vector<uint32_t> Package_Core_Counts;     // cores per package, by package id
  std::vector<CacheTopologyInfo> Caches;

  uint32_t Get_Package_Count() const { return uint32_t(Package_Core_Counts.size()); }
  uint32_t Get_Core_Count() const;
  uint32_t Get_Thread_Count() const { return uint32_t(Processors.size()); }
  // False for an index out of range.
  bool Get_Processor_Ids(uint32_t index, uint32_t& package, uint32_t& core,
                         uint32_t& thread) const;
  // The index of the first logical processor with the given ids (-1 matches any), or -1.
  int32_t Find_Logical_Processor(int32_t package, int32_t core, int32_t thread) const;
};

// A fresh enumeration through source.
void Enumerate_CPU_Topology(CPUIDSourceInterface& source, CPUTopologyRecord& out);
// The process-wide record, enumerated through the installed CPUID source on first use.
const CPUTopologyRecord& Get_CPU_Topology();

class ProcessorTopologyClass {
 public:
  struct ThreadEntry {
    ProcessorMask Mask;
    uint32_t Os_Number = 0;
  };
  struct CoreEntry {
    std::vector<ThreadEntry> Threads;
    ProcessorMask Mask;
  };
  struct PackageEntry {
    std::vector<CoreEntry> Cores;
    ProcessorMask Mask;
  };

  // The tree of Get_CPU_Topology.
  ProcessorTopologyClass();
  explicit ProcessorTopologyClass(const CPUTopologyRecord& record);

  const std::vector<PackageEntry>& Get_Packages() const { return Packages; }
  uint32_t Get_Total_Cores() const { return Total_Cores; }
  uint32_t Get_Total_Threads() const { return Total_Threads; }

 private:
  void Build(const CPUTopologyRecord& record);

  std::vector<PackageEntry> Packages;
  uint32_t Total_Cores = 0;
  uint32_t Total_Threads = 0;
};
