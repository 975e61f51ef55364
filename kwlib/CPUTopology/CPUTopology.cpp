/*
 * Works out which package, core and hardware thread each processor available to the calling thread
 * belongs to, and how caches are shared. Enumerate_CPU_Topology reads the APIC id layout from
 * CPUID, pins the thread to one processor after another to collect ids, turns the raw fields into
 * dense ordinals and then counts cache sharing. Problems are gathered in Error_Flags, so a record
 * can be partly filled. Get_CPU_Topology does this once per process, and ProcessorTopologyClass
 * turns the flat list into a tree of packages, cores and threads with processor masks.
 */
#include "CPUTopology/CPUTopology.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace {

// The widest processor number a processor set here can name.
constexpr uint32_t MAX_PROCESSOR_NUMBER = 65535;

// Number of bits needed to tell count values apart: 1 gives 0, 2 gives 1, 6 gives 3. Counts of 0
// and 1 both need none, and the limit of 31 keeps the shift defined.
uint32_t Width_For(uint32_t count) {
  uint32_t width = 0;
  while ((uint32_t(1) << width) < count && width < 31) ++width;
  return width;
}

// How an APIC id divides: thread field lowest, core field above it, package field from
// Package_Shift upwards. Ids must be read from the same leaf that the layout came from, which
// Use_X2Apic records.
struct ApicLayout {
  uint32_t Thread_Bits = 0;   // bits of the thread field
  uint32_t Package_Shift = 0;  // bits below the package field
  bool Use_X2Apic = false;
};

ApicLayout Read_Layout(CPUIDSourceInterface& source, uint32_t max_leaf) {
  ApicLayout layout;
  // The leaf can be within range and still report nothing; a zero EBX then selects the older
  // scheme below.
  if (max_leaf >= 0xB && source.CPUID(0xB, 0).Ebx != 0) {
    layout.Use_X2Apic = true;
    for (uint32_t subleaf = 0; subleaf < 8; ++subleaf) {
      const CPUIDRegisters level = source.CPUID(0xB, subleaf);
      if ((level.Ebx & 0xFFFF) == 0) break;
      const uint32_t type = (level.Ecx >> 8) & 0xFF;
      const uint32_t shift = level.Eax & 0x1F;
      // Type 1 is the thread level. Package_Shift is overwritten at each level, so the outermost
      // one wins: shifts of 1 and then 4 give one thread bit and a package field from bit 4.
      if (type == 1) layout.Thread_Bits = shift;
      layout.Package_Shift = shift;
    }
    return layout;
  }
  const CPUIDRegisters leaf1 = source.CPUID(1, 0);
  // The logical count field means something only with the HTT flag set, and a count of 0 is raised
  // to 1.
  const uint32_t logical = (leaf1.Edx & (1u << 28)) ? std::max(1u, (leaf1.Ebx >> 16) & 0xFF) : 1;
  const uint32_t cores = max_leaf >= 4 ? ((source.CPUID(4, 0).Eax >> 26) & 0x3F) + 1 : 1;
  // The counts are per package: 16 logical processors on 8 cores give 2 threads, so 1 thread bit
  // and a package shift of 1 + 3 = 4. The max covers a quotient of 0 when fewer logical processors
  // than cores are reported.
  layout.Thread_Bits = Width_For(std::max(1u, logical / cores));
  layout.Package_Shift = layout.Thread_Bits + Width_For(cores);
  return layout;
}

// Answers for the processor the thread is running on, so pin first. Leaf 0xB gives a 32-bit id,
// leaf 1 only 8 bits.
uint32_t Read_Apic_Id(CPUIDSourceInterface& source, const ApicLayout& layout) {
  return layout.Use_X2Apic ? source.CPUID(0xB, 0).Edx : source.CPUID(1, 0).Ebx >> 24;
}

void Report_Limit(CPUTopologyRecord& out, uint32_t flag, const char* text) {
  out.Error_Flags |= flag;
  fputs(text, stdout);
  fflush(stdout);
}

// The cache leaf of this vendor (0 when there is none).
uint32_t Cache_Leaf(CPUIDSourceInterface& source, uint32_t max_leaf) {
  const CPUIDRegisters leaf0 = source.CPUID(0, 0);
  const bool amd = leaf0.Ebx == 0x68747541u && leaf0.Edx == 0x69746E65u && leaf0.Ecx == 0x444D4163u;
  if (amd) {
    const uint32_t max_extended = source.CPUID(0x80000000u, 0).Eax;
    // Leaf 0x8000001D is used only if it is in range and the topology extensions bit is set as
    // well.
    const bool topology_extensions = (source.CPUID(0x80000001u, 0).Ecx >> 22) & 1;
    return max_extended >= 0x8000001Du && topology_extensions ? 0x8000001Du : 0;
  }
  return max_leaf >= 4 ? 4 : 0;
}

// Sharing_Shift is the number of low APIC id bits to drop so that processors sharing one cache get
// the same number.
struct CacheLevel {
  CacheTopologyInfo Info;
  uint32_t Sharing_Shift = 0;
};

std::vector<CacheLevel> Read_Cache_Levels(CPUIDSourceInterface& source, uint32_t leaf,
                                          CPUTopologyRecord& out) {
  std::vector<CacheLevel> levels;
  if (leaf == 0) return levels;
  for (uint32_t subleaf = 0;; ++subleaf) {
    const CPUIDRegisters cache = source.CPUID(leaf, subleaf);
    const uint32_t type = cache.Eax & 0x1F;
    if (type == 0) break;
    // Tested after the end marker, so a processor with exactly MAX_CACHE_SUBLEAFS caches raises no
    // error. Levels already read are kept.
    if (subleaf >= MAX_CACHE_SUBLEAFS) {
      char text[160];
      snprintf(text, sizeof(text), "Need bigger MAX_CACHE_SUBLEAFS(%d) at %s %d\n",
               int(MAX_CACHE_SUBLEAFS), __FILE__, __LINE__);
      Report_Limit(out, TOPOLOGY_ERROR_CACHE_SUBLEAFS, text);
      break;
    }
    CacheLevel level;
    level.Info.Level = (cache.Eax >> 5) & 0x7;
    level.Info.Type = type;
    // The fields store one less than the real value: 8 ways * 1 partition * 64 bytes * 64 sets =
    // 32768 bytes. The product is formed in 64 bits and capped, as the record's size has 32.
    const uint64_t ways = ((cache.Ebx >> 22) & 0x3FF) + 1;
    const uint64_t partitions = ((cache.Ebx >> 12) & 0x3FF) + 1;
    const uint64_t line = (cache.Ebx & 0xFFF) + 1;
    const uint64_t sets = uint64_t(cache.Ecx) + 1;
    const uint64_t size = ways * partitions * line * sets;
    level.Info.Size_Bytes = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(size);
    level.Sharing_Shift = Width_For(((cache.Eax >> 14) & 0xFFF) + 1);
    levels.push_back(level);
  }
  return levels;
}

// Ranks of the values, in ascending order of value.
std::map<uint32_t, uint32_t> Ranks(const std::set<uint32_t>& values) {
  // A set iterates in ascending order, so {0, 2, 5} maps to 0, 1, 2.
  std::map<uint32_t, uint32_t> ranks;
  uint32_t next = 0;
  for (uint32_t value : values) ranks[value] = next++;
  return ranks;
}

}  // namespace

uint32_t CPUTopologyRecord::Get_Core_Count() const {
  uint32_t total = 0;
  for (uint32_t cores : Package_Core_Counts) total += cores;
  return total;
}

bool CPUTopologyRecord::Get_Processor_Ids(uint32_t index, uint32_t& package, uint32_t& core,
                                          uint32_t& thread) const {
  // An index out of range leaves the three outputs untouched.
  if (index >= Processors.size()) return false;
  package = Processors[index].Package_Id;
  core = Processors[index].Core_Id;
  thread = Processors[index].Thread_Id;
  return true;
}

// A negative argument matches anything. The result is the index of the first match in Processors,
// not the system's processor number, or -1 if none fits.
int32_t CPUTopologyRecord::Find_Logical_Processor(int32_t package, int32_t core,
                                                  int32_t thread) const {
  for (size_t i = 0; i < Processors.size(); ++i) {
    const LogicalProcessorInfo& p = Processors[i];
    if ((package < 0 || uint32_t(package) == p.Package_Id) &&
        (core < 0 || uint32_t(core) == p.Core_Id) &&
        (thread < 0 || uint32_t(thread) == p.Thread_Id)) {
      return int32_t(i);
    }
  }
  return -1;
}

void Enumerate_CPU_Topology(CPUIDSourceInterface& source, CPUTopologyRecord& out) {
  out = CPUTopologyRecord();
  out.System_Processor_Count = source.Configured_Processor_Count();
  ProcessorMask online;
  // A difference is only flagged; enumeration goes on with the processors the thread may use.
  if (source.Get_System_Processors(online) && online.Count() != out.System_Processor_Count) {
    out.Error_Flags |= TOPOLOGY_ERROR_SYSTEM_MASK_MISMATCH;
  }
  if (!source.Has_CPUID()) {
    out.Error_Flags |= TOPOLOGY_ERROR_NO_PROCESSORS;
    return;
  }
  const uint32_t max_leaf = source.CPUID(0, 0).Eax;
  const ApicLayout layout = Read_Layout(source, max_leaf);
  const uint32_t cache_leaf = Cache_Leaf(source, max_leaf);

  std::vector<CacheLevel> levels;
  std::vector<uint32_t> apic_ids;
  {
    // The block limits pinning to the reads that need it. The saved set is what the thread had
    // beforehand, so only processors it was allowed to use are visited.
    ScopedThreadPin pin(source);
    if (!pin.Is_Saved()) out.Error_Flags |= TOPOLOGY_ERROR_AFFINITY;
    for (uint32_t processor : pin.Get_Saved().Processors()) {
      if (processor > MAX_PROCESSOR_NUMBER) {
        char text[160];
        snprintf(text, sizeof(text),
                 "Error: Wanted cpu %u but mask only supports up to %u cpus at %s %d. Bye\n",
                 processor, MAX_PROCESSOR_NUMBER + 1, __FILE__, __LINE__);
        Report_Limit(out, TOPOLOGY_ERROR_PROCESSOR_LIMIT, text);
        break;
      }
      if (!pin.Pin(processor)) {
        out.Error_Flags |= TOPOLOGY_ERROR_AFFINITY;
        continue;
      }
      // Cache parameters are read once, on the first processor that could be pinned, and applied
      // to all. The second test stops further attempts when that processor reported no caches.
      if (levels.empty() && out.Processors.empty()) {
        levels = Read_Cache_Levels(source, cache_leaf, out);
      }
      LogicalProcessorInfo info;
      info.Os_Number = processor;
      info.Apic_Id = Read_Apic_Id(source, layout);
      out.Processors.push_back(info);
    }
  }
  if (out.Processors.empty()) {
    out.Error_Flags |= TOPOLOGY_ERROR_NO_PROCESSORS;
    return;
  }

  // Each processor's (package, core, thread) fields: the kernel's place where the
  // source knows it for every processor, else the APIC id split by the layout.
  struct Fields {
    uint32_t Package, Core, Thread;
  };
  std::vector<Fields> fields(out.Processors.size());
  bool kernel_places = true;
  // One unknown place ends the loop and discards the kernel's answers for all processors, since
  // the two numbering schemes cannot be mixed. The split below then overwrites any fields already
  // filled.
  for (size_t i = 0; i < out.Processors.size() && kernel_places; ++i) {
    kernel_places = source.Get_Kernel_Processor_Place(out.Processors[i].Os_Number,
                                                      fields[i].Package, fields[i].Core);
  }
  if (kernel_places) {
    // Threads of one core in ascending processor order.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> next_thread;
    // Map entries start at 0, so processors 0 and 4 on one core become threads 0 and 1.
    for (Fields& f : fields) f.Thread = next_thread[{f.Package, f.Core}]++;
  } else {
    const uint32_t thread_mask = (uint32_t(1) << layout.Thread_Bits) - 1;
    const uint32_t core_bits =
        layout.Package_Shift - std::min(layout.Package_Shift, layout.Thread_Bits);
    const uint32_t core_mask = core_bits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << core_bits) - 1;
    // With 1 thread bit and a package shift of 4, id 0x15 splits into package 1, core 2, thread 1.
    // Shifting 32 bits or more is undefined, hence the guard on the package field.
    for (size_t i = 0; i < out.Processors.size(); ++i) {
      const uint32_t apic = out.Processors[i].Apic_Id;
      fields[i] = {layout.Package_Shift >= 32 ? 0u : apic >> layout.Package_Shift,
                   (apic >> layout.Thread_Bits) & core_mask, apic & thread_mask};
    }
  }

  // Ordinals per parent.
  std::set<uint32_t> packages;
  // Core numbers may repeat in different packages, so they are collected per package, and threads
  // per package and core.
  std::map<uint32_t, std::set<uint32_t>> cores;                         // by package field
  std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>> threads;  // by (package, core)
  for (const Fields& f : fields) {
    packages.insert(f.Package);
    cores[f.Package].insert(f.Core);
    threads[{f.Package, f.Core}].insert(f.Thread);
  }
  const std::map<uint32_t, uint32_t> package_ranks = Ranks(packages);
  for (size_t i = 0; i < out.Processors.size(); ++i) {
    const Fields& f = fields[i];
    out.Processors[i].Package_Id = package_ranks.at(f.Package);
    // Raw fields can have gaps; ranking makes them dense, so core fields 0, 1, 4, 5 become ids 0
    // to 3.
    out.Processors[i].Core_Id = Ranks(cores[f.Package]).at(f.Core);
    out.Processors[i].Thread_Id = Ranks(threads[{f.Package, f.Core}]).at(f.Thread);
  }
  // The set's ascending order equals the rank order, so entry i belongs to Package_Id i.
  for (uint32_t pkg : packages) out.Package_Core_Counts.push_back(uint32_t(cores[pkg].size()));

  for (CacheLevel& level : levels) {
    std::map<uint32_t, uint32_t> sharing;
    for (const LogicalProcessorInfo& p : out.Processors) {
      // Ids 0 to 7 with a shift of 1 give 4 instances of 2 threads. Only enumerated processors are
      // counted, so a restricted thread sees smaller numbers than the hardware has.
      const uint32_t instance = level.Sharing_Shift >= 32 ? 0 : p.Apic_Id >> level.Sharing_Shift;
      ++sharing[instance];
    }
    level.Info.Instances = uint32_t(sharing.size());
    for (const auto& entry : sharing) {
      level.Info.Threads_Per_Instance = std::max(level.Info.Threads_Per_Instance, entry.second);
    }
    out.Caches.push_back(level.Info);
  }
}

const CPUTopologyRecord& Get_CPU_Topology() {
  static std::once_flag once;
  static CPUTopologyRecord* record = nullptr;
  // Concurrent first callers wait until the record is complete. The source in use at that first
  // call determines the result for the rest of the process.
  std::call_once(once, [] {
    record = new CPUTopologyRecord;  // kept until exit
    Enumerate_CPU_Topology(Get_CPUID_Source(), *record);
  });
  return *record;
}

ProcessorTopologyClass::ProcessorTopologyClass() { Build(Get_CPU_Topology()); }

ProcessorTopologyClass::ProcessorTopologyClass(const CPUTopologyRecord& record) { Build(record); }

// Entries grow to fit each id, so the order of the processors does not matter. References are
// taken only after the resize of their vector, which could move the elements.
void ProcessorTopologyClass::Build(const CPUTopologyRecord& record) {
  for (const LogicalProcessorInfo& p : record.Processors) {
    if (Packages.size() < p.Package_Id + 1) Packages.resize(p.Package_Id + 1);
    PackageEntry& package = Packages[p.Package_Id];
    package.Mask.Set(p.Os_Number);
    if (package.Cores.size() < p.Core_Id + 1) package.Cores.resize(p.Core_Id + 1);
    CoreEntry& core = package.Cores[p.Core_Id];
    core.Mask.Set(p.Os_Number);
    if (core.Threads.size() < p.Thread_Id + 1) core.Threads.resize(p.Thread_Id + 1);
    ThreadEntry& thread = core.Threads[p.Thread_Id];
    thread.Mask = ProcessorMask();
    thread.Mask.Set(p.Os_Number);
    thread.Os_Number = p.Os_Number;
  }
  Total_Cores = 0;
  Total_Threads = 0;
  // Totals count tree entries, so they equal the real numbers only if ids are dense: a supplied
  // record with thread ids 0 and 2 would count 3.
  for (const PackageEntry& package : Packages) {
    Total_Cores += uint32_t(package.Cores.size());
    for (const CoreEntry& core : package.Cores) Total_Threads += uint32_t(core.Threads.size());
  }
}
