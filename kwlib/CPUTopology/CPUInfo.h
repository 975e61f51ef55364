// Processor identification: vendor, signature, feature flags, clock speed,
// Hyper-Threading status, cache descriptors and brand texts, read with CPUID.
//
// Get_CPU_Info fills a CPUInfoStruct from the installed CPUID source (the machine
// unless a test installed one). x86-64 always has CPUID, SSE and SSE2 and the system
// always runs SSE and SSE2 code, so the classic tests for processors without CPUID are
// not made: a source without CPUID gives a record that holds only "valid".
//
// Measure_CPU_Speed counts time-stamp ticks across a busy wait on the monotonic clock
// and rounds the rate to the nearest multiple of 50 MHz or 66.67 MHz
// (Round_CPU_Speed_kHz).
//
// Detect_Hyper_Threading pins the calling thread to each processor this process may
// run on, reads its initial APIC id and puts the thread's set back.
//
// Thread safety: Get_CPU_Info and Detect_Hyper_Threading move the calling thread
// between processors and must not run concurrently with other affinity changes of that
// thread. The last measured speed is an atomic.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUCacheDescriptor {
  uint32_t Kind = 0;           // CACHE_KIND_*
  uint32_t Size = 0;           // KB for caches, K-uops for trace caches, entries for TLBs
  uint32_t Associativity = 0;  // ways; 0xFF fully associative
  uint32_t Line_Size = 0;      // bytes
};

enum CPUCacheKind : uint32_t {
  CACHE_KIND_NULL = 0,
  CACHE_KIND_L1I = 1,
  CACHE_KIND_L1D = 2,
  CACHE_KIND_L2 = 3,
  CACHE_KIND_TC = 4,
  CACHE_KIND_L3 = 5,
  CACHE_KIND_ITLB = 6,
  CACHE_KIND_DTLB = 7,
};

enum CPUVendor : uint32_t { CPU_VENDOR_OTHER = 0, CPU_VENDOR_INTEL = 1, CPU_VENDOR_AMD = 2 };

enum HyperThreadingStatus : int32_t {
  HT_STATUS_ERROR = 0,
  HT_STATUS_NOT_DETECTED = 1,
  HT_STATUS_NOT_ENABLED = 2,
  HT_STATUS_NOT_AVAILABLE = 3,
  HT_STATUS_AVAILABLE = 4,
};

inline constexpr size_t CPU_BRAND_TEXT_SIZE = 49;
inline constexpr uint32_t CPU_SSE2_OS_FLAG = 0x4000000;

struct CPUInfoStruct {
  uint32_t Valid;
  uint32_t CPUID_Supported;
  uint32_t Not_Intel;
  uint32_t MMX;
  uint32_t SSE;
  uint32_t SSE2;
  uint32_t SSE_MMX_Extensions;
  uint32_t Has_3DNow;
  uint32_t Has_3DNow_Extensions;
  uint32_t Hyper_Threading_Available;
  uint32_t DAZ_Supported;
  uint32_t Time_Stamp_Counter;
  uint32_t Family_Above_5;
  uint32_t SSE2_Flag_Word;
  int64_t Speed_kHz;  // -1 without a time-stamp counter
  uint32_t Vendor;    // CPUVendor
  uint32_t Type;
  uint32_t Family;
  uint32_t Model;
  uint32_t Extended_Family;
  uint32_t Extended_Model;
  uint32_t Stepping;
  uint32_t Feature_Flags;           // leaf 1 EDX
  uint32_t Extended_Feature_Flags;  // leaf 0x80000001 EDX
  uint32_t Brand_Index;
  uint32_t CLFLUSH_Line_Size;
  uint32_t Leaf1_Ebx;
  uint32_t Logical_Processors_Per_Package;
  int32_t Hyper_Threading_Status;  // HyperThreadingStatus
  // Caller values, kept through Get_CPU_Info: where cache descriptors go and how many
  // fit, and the brand-text buffer (CPU_BRAND_TEXT_SIZE bytes). Either may be null.
  uint32_t Cache_Descriptor_Capacity;
  uint32_t Cache_Descriptor_Count;  // entries written
  CPUCacheDescriptor* Cache_Descriptors;
  char* Brand_Text;
};

// Fills info (ms > 0 also measures the clock speed); 1, or 0 for a null record.
int32_t Get_CPU_Info(uint32_t speed_measure_ms, CPUInfoStruct* info);
// The measured speed in kHz, rounded; also kept for Get_CPU_Speed_MHz.
int64_t Measure_CPU_Speed(uint32_t milliseconds);
double Get_CPU_Speed_MHz();
// The nearest of the four candidates around v on the 50 MHz and 66.67 MHz grids,
// truncated (the earlier candidate wins a tie).
int64_t Round_CPU_Speed_kHz(double v);
// Sets the record's logical count and status; true when Hyper-Threading is enabled and
// available (status 4).
bool Detect_Hyper_Threading(CPUInfoStruct* info);

// Text look-ups: copy at most length - 1 bytes and a NUL; false for an index out of
// range (out then holds an empty text when length > 0).
bool Get_Cache_Kind_Text(uint32_t vendor, uint32_t kind, char* out, size_t length);
bool Get_Processor_Type_Text(uint32_t type, char* out, size_t length);
bool Get_Hyper_Threading_Status_Text(int32_t status, char* out, size_t length);
// The brand name of the record's brand index, family, model and signature.
bool Get_Brand_Name_Text(const CPUInfoStruct& info, char* out, size_t length);

// Decodes one leaf-2 descriptor byte; false for bytes that name no cache or TLB.
bool Decode_Leaf2_Descriptor(uint8_t descriptor, CPUCacheDescriptor& out);
