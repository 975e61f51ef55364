// Test support: a CPUID source that describes a made-up machine.
#pragma once

#include <cstring>
#include <map>
#include <utility>

#include "CPUTopology/CPUIDSource.h"

// Installs itself as the process's CPUID source while it lives and answers from registers a test
// has stored. Pinning the thread picks the current processor, and CPUID then reports that
// processor's APIC id, so code that pins and queries in turn sees a whole machine. The destructor
// puts back the source it replaced, so nested fakes must end in reverse order.
class FakeCPUIDSource : public CPUIDSourceInterface {
 public:
  FakeCPUIDSource() : Previous(Set_CPUID_Source(this)) { Set_Processors({0}); }
  ~FakeCPUIDSource() override { Set_CPUID_Source(Previous); }
  FakeCPUIDSource(const FakeCPUIDSource&) = delete;
  FakeCPUIDSource& operator=(const FakeCPUIDSource&) = delete;

  // The twelve vendor characters go to EBX, EDX, ECX in that order, as leaf 0 returns them; a
  // shorter string would be read past its end.
  void Set_Vendor(const char* vendor, uint32_t max_leaf) {
    CPUIDRegisters leaf0;
    leaf0.Eax = max_leaf;
    memcpy(&leaf0.Ebx, vendor, 4);
    memcpy(&leaf0.Edx, vendor + 4, 4);
    memcpy(&leaf0.Ecx, vendor + 8, 4);
    Leaves[{0, 0}] = leaf0;
  }
  void Set_Leaf(uint32_t leaf, uint32_t subleaf, CPUIDRegisters registers) {
    Leaves[{leaf, subleaf}] = registers;
  }
  // Processors 0..apic_ids.size()-1 with these APIC ids; the thread may run on all.
  void Set_Processors(std::vector<uint32_t> apic_ids) {
    Apic_Ids = std::move(apic_ids);
    Thread_Set = ProcessorMask();
    for (uint32_t i = 0; i < Apic_Ids.size(); ++i) Thread_Set.Set(i);
    Current = 0;
  }

  bool Has_CPUID() override { return CPUID_Present; }
  CPUIDRegisters CPUID(uint32_t leaf, uint32_t subleaf) override {
    ++CPUID_Calls;
    CPUIDRegisters out;
    auto found = Leaves.find({leaf, subleaf});
    // An exact subleaf wins over an ANY_SUBLEAF entry.
    if (found == Leaves.end()) found = Leaves.find({leaf, ANY_SUBLEAF});
    if (found != Leaves.end()) out = found->second;
    const uint32_t apic = Current < Apic_Ids.size() ? Apic_Ids[Current] : 0;
    // Leaf 1 has only the top byte for the id, so 0x105 reads as 5 here but in full from leaf 0xB.
    if (leaf == 1) out.Ebx = (out.Ebx & 0x00FFFFFFu) | (apic << 24);
    if (leaf == 0xB) out.Edx = apic;
    return out;
  }
  uint64_t Read_Time_Stamp_Counter() override { return Nanoseconds * Ticks_Per_Nanosecond; }
  uint32_t Read_MXCSR_Mask() override { return MXCSR_Mask; }
  // Only this call moves time: by default each adds 1000 ns, so the counter reads 2000 ticks more.
  uint64_t Monotonic_Nanoseconds() override { return Nanoseconds += Step_Nanoseconds; }
  uint32_t Configured_Processor_Count() override { return uint32_t(Apic_Ids.size()); }
  bool Get_System_Processors(ProcessorMask& out) override {
    out = ProcessorMask();
    for (uint32_t i = 0; i < Apic_Ids.size(); ++i) out.Set(i);
    return true;
  }
  bool Get_Thread_Processors(ProcessorMask& out) override {
    out = Thread_Set;
    return true;
  }
  bool Set_Thread_Processors(const ProcessorMask& mask) override {
    // A failed pinning leaves the thread's set and current processor as they were.
    if (Fail_Pinning) return false;
    std::vector<uint32_t> processors = mask.Processors();
    if (processors.empty()) return false;
    Thread_Set = mask;
    Current = processors.front();
    return true;
  }

  static constexpr uint32_t ANY_SUBLEAF = 0xFFFFFFFFu;
  bool CPUID_Present = true;
  bool Fail_Pinning = false;
  uint32_t MXCSR_Mask = 0xFFFF;
  uint64_t Nanoseconds = 0;
  uint64_t Step_Nanoseconds = 1000;
  uint64_t Ticks_Per_Nanosecond = 2;
  ProcessorMask Thread_Set;
  int CPUID_Calls = 0;

 private:
  std::map<std::pair<uint32_t, uint32_t>, CPUIDRegisters> Leaves;
  std::vector<uint32_t> Apic_Ids{0};
  uint32_t Current = 0;
  CPUIDSourceInterface* Previous;
};
