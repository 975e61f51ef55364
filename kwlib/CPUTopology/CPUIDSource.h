// What processor identification reads from the machine, behind one seam.
//
// CPUIDSourceInterface gives the CPUID instruction, the time-stamp counter, the MXCSR
// mask that FXSAVE stores, a monotonic nanosecond clock, and the processor sets of
// this process and of the system. Linux pins threads, not processes: identification
// pins the calling thread to one processor at a time through Set_Thread_Processors and
// restores the set it read before. Tests install a source of their own with
// Set_CPUID_Source to describe any processor.
//
// ProcessorMask is a set of operating-system processor numbers, as wide as the machine.
//
// Thread safety: the hardware source may be used from any thread; the installed source
// is swapped atomically and must outlive its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ProcessorMask {
 public:
  void Set(uint32_t processor);
  bool Test(uint32_t processor) const;
  size_t Count() const;
  bool Empty() const { return Count() == 0; }
  // The processor numbers in the set, ascending.
  std::vector<uint32_t> Processors() const;
  bool operator==(const ProcessorMask& other) const;

 private:
  std::vector<uint64_t> Words;
};

struct CPUIDRegisters {
  uint32_t Eax = 0;
  uint32_t Ebx = 0;
  uint32_t Ecx = 0;
  uint32_t Edx = 0;
};

class CPUIDSourceInterface {
 public:
  virtual ~CPUIDSourceInterface() = default;
  virtual bool Has_CPUID() = 0;
  // CPUID of leaf and sub-leaf as the processor the thread runs on answers it.
  virtual CPUIDRegisters CPUID(uint32_t leaf, uint32_t subleaf) = 0;
  virtual uint64_t Read_Time_Stamp_Counter() = 0;
  // The MXCSR_MASK field of an FXSAVE area (0 when the processor stores none).
  virtual uint32_t Read_MXCSR_Mask() = 0;
  virtual uint64_t Monotonic_Nanoseconds() = 0;
  // Processors the system has configured (the count GetSystemInfo would give).
  virtual uint32_t Configured_Processor_Count() = 0;
  // Processors online: the system's affinity mask.
  virtual bool Get_System_Processors(ProcessorMask& out) = 0;
  // The calling thread's processor set.
  virtual bool Get_Thread_Processors(ProcessorMask& out) = 0;
  virtual bool Set_Thread_Processors(const ProcessorMask& mask) = 0;
  // The package and core numbers the kernel gives a processor (it read them with CPUID
  // at boot); false when the source has none.
  virtual bool Get_Kernel_Processor_Place(uint32_t /*processor*/, uint32_t& /*package*/,
                                          uint32_t& /*core*/) {
    return false;
  }
};

// The machine itself; never destroyed, so threads may ask it while the process exits.
CPUIDSourceInterface& Get_Hardware_CPUID_Source();
// The source identification uses: the installed one, else the machine.
CPUIDSourceInterface& Get_CPUID_Source();
// Installs a source (null: the machine); returns the previous installed one.
CPUIDSourceInterface* Set_CPUID_Source(CPUIDSourceInterface* source);

// Pins the calling thread to each processor of a set in turn and puts its own set
// back at the end.
class ScopedThreadPin {
 public:
  explicit ScopedThreadPin(CPUIDSourceInterface& source);
  ~ScopedThreadPin();
  ScopedThreadPin(const ScopedThreadPin&) = delete;
  ScopedThreadPin& operator=(const ScopedThreadPin&) = delete;
  // The thread's set when the object was made (empty when it could not be read).
  const ProcessorMask& Get_Saved() const { return Saved; }
  bool Is_Saved() const { return Has_Saved; }
  bool Pin(uint32_t processor);

 private:
  CPUIDSourceInterface& Source;
  ProcessorMask Saved;
  bool Has_Saved = false;
  bool Moved = false;
};
