/*
 * Identifies the processor through the installed CPUID source and turns the codes it finds into
 * text. Get_CPU_Info builds a zeroed local record step by step: vendor, leaf 1, extended flags,
 * speed, Hyper-Threading, caches, brand text; later steps read fields that earlier ones filled, so
 * the order matters. The finished record is copied to the caller at the end, while cache entries
 * and brand text go straight into the caller's buffers. The text functions work from such a record
 * or its codes and touch no hardware. Measure_CPU_Speed leaves its result in a process-wide atomic
 * that Get_CPU_Speed_MHz reads.
 */
#include "CPUTopology/CPUInfo.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "CPUTopology/CPUIDSource.h"

namespace {

constexpr uint32_t FEATURE_TSC = 1u << 4;
constexpr uint32_t FEATURE_MMX = 1u << 23;
constexpr uint32_t FEATURE_FXSR = 1u << 24;
constexpr uint32_t FEATURE_SSE = 1u << 25;
constexpr uint32_t FEATURE_SSE2 = 1u << 26;
constexpr uint32_t FEATURE_HTT = 1u << 28;
constexpr uint32_t AMD_3DNOW = 1u << 31;
constexpr uint32_t AMD_3DNOW_EXTENSIONS = 1u << 30;
constexpr uint32_t AMD_MMX_EXTENSIONS = 1u << 22;
constexpr uint32_t MXCSR_DAZ = 1u << 6;
// Stands in when FXSAVE stores a mask of 0. Bit 6 is clear in 0xBF, so such a processor is
// reported without DAZ.
constexpr uint32_t MXCSR_DEFAULT_MASK = 0xBF;

std::atomic<int64_t> Last_Speed_kHz{0};

// Cuts the text to fit and ends it with a null: with length 4, "Dual processor" becomes "Dua". A
// null buffer or a zero length writes nothing.
void Copy_Text(const char* text, char* out, size_t length) {
  if (out == nullptr || length == 0) return;
  const size_t n = std::min(strlen(text), length - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

bool Refuse_Text(char* out, size_t length) {
  if (out != nullptr && length > 0) out[0] = '\0';
  return false;
}

uint32_t Logical_Count(const CPUInfoStruct& info) {
  if (info.Vendor != CPU_VENDOR_INTEL || info.Family < 15) return 1;
  // Bits 16 to 23 of EBX: 0x00020800 gives 2. Get_CPU_Info stores the four-bit base family, so of
  // its Intel records only family 15 gets this far.
  return (info.Leaf1_Ebx >> 16) & 0xFF;
}

// Rebuilds EAX of leaf 1 from its stored fields, without the reserved bits, so that one number can
// be compared: type 0, family 6, model 11 and stepping 1 give 0x6B1.
uint32_t Signature(const CPUInfoStruct& info) {
  return (info.Extended_Family << 20) | (info.Extended_Model << 16) | (info.Type << 12) |
         (info.Family << 8) | (info.Model << 4) | info.Stepping;
}

struct Leaf2Entry {
  uint8_t Descriptor;
  uint8_t Kind;
  uint16_t Size;
  uint8_t Associativity;
  uint8_t Line_Size;
};

constexpr uint8_t FULL = 0xFF;

// The leaf-2 descriptor bytes Intel documents for caches, trace caches and TLBs.
// Sizes: KB for caches, K-uops for trace caches, entries for TLBs.
constexpr Leaf2Entry LEAF2_TABLE[] = {
    {0x01, CACHE_KIND_ITLB, 32, 4, 0},     {0x02, CACHE_KIND_ITLB, 2, FULL, 0},
    {0x03, CACHE_KIND_DTLB, 64, 4, 0},     {0x04, CACHE_KIND_DTLB, 8, 4, 0},
    {0x05, CACHE_KIND_DTLB, 32, 4, 0},     {0x06, CACHE_KIND_L1I, 8, 4, 32},
    {0x08, CACHE_KIND_L1I, 16, 4, 32},     {0x09, CACHE_KIND_L1I, 32, 4, 64},
    {0x0A, CACHE_KIND_L1D, 8, 2, 32},      {0x0B, CACHE_KIND_ITLB, 4, 4, 0},
    {0x0C, CACHE_KIND_L1D, 16, 4, 32},     {0x0D, CACHE_KIND_L1D, 16, 4, 64},
    {0x0E, CACHE_KIND_L1D, 24, 6, 64},     {0x1D, CACHE_KIND_L2, 128, 2, 64},
    {0x21, CACHE_KIND_L2, 256, 8, 64},     {0x22, CACHE_KIND_L3, 512, 4, 64},
    {0x23, CACHE_KIND_L3, 1024, 8, 64},    {0x24, CACHE_KIND_L2, 1024, 16, 64},
    {0x25, CACHE_KIND_L3, 2048, 8, 64},    {0x29, CACHE_KIND_L3, 4096, 8, 64},
    {0x2C, CACHE_KIND_L1D, 32, 8, 64},     {0x30, CACHE_KIND_L1I, 32, 8, 64},
    {0x41, CACHE_KIND_L2, 128, 4, 32},     {0x42, CACHE_KIND_L2, 256, 4, 32},
    {0x43, CACHE_KIND_L2, 512, 4, 32},     {0x44, CACHE_KIND_L2, 1024, 4, 32},
    {0x45, CACHE_KIND_L2, 2048, 4, 32},    {0x46, CACHE_KIND_L3, 4096, 4, 64},
    {0x47, CACHE_KIND_L3, 8192, 8, 64},    {0x48, CACHE_KIND_L2, 3072, 12, 64},
    {0x49, CACHE_KIND_L3, 4096, 16, 64},   {0x4A, CACHE_KIND_L3, 6144, 12, 64},
    {0x4B, CACHE_KIND_L3, 8192, 16, 64},   {0x4C, CACHE_KIND_L3, 12288, 12, 64},
    {0x4D, CACHE_KIND_L3, 16384, 16, 64},  {0x4E, CACHE_KIND_L2, 6144, 24, 64},
    {0x4F, CACHE_KIND_ITLB, 32, 0, 0},     {0x50, CACHE_KIND_ITLB, 64, 0, 0},
    {0x51, CACHE_KIND_ITLB, 128, 0, 0},    {0x52, CACHE_KIND_ITLB, 256, 0, 0},
    {0x55, CACHE_KIND_ITLB, 7, FULL, 0},   {0x56, CACHE_KIND_DTLB, 16, 4, 0},
    {0x57, CACHE_KIND_DTLB, 16, 4, 0},     {0x59, CACHE_KIND_DTLB, 16, FULL, 0},
    {0x5A, CACHE_KIND_DTLB, 32, 4, 0},     {0x5B, CACHE_KIND_DTLB, 64, 0, 0},
    {0x5C, CACHE_KIND_DTLB, 128, 0, 0},    {0x5D, CACHE_KIND_DTLB, 256, 0, 0},
    {0x60, CACHE_KIND_L1D, 16, 8, 64},     {0x66, CACHE_KIND_L1D, 8, 4, 64},
    {0x67, CACHE_KIND_L1D, 16, 4, 64},     {0x68, CACHE_KIND_L1D, 32, 4, 64},
    {0x70, CACHE_KIND_TC, 12, 8, 0},       {0x71, CACHE_KIND_TC, 16, 8, 0},
    {0x72, CACHE_KIND_TC, 32, 8, 0},       {0x78, CACHE_KIND_L2, 1024, 4, 64},
    {0x79, CACHE_KIND_L2, 128, 8, 64},     {0x7A, CACHE_KIND_L2, 256, 8, 64},
    {0x7B, CACHE_KIND_L2, 512, 8, 64},     {0x7C, CACHE_KIND_L2, 1024, 8, 64},
    {0x7D, CACHE_KIND_L2, 2048, 8, 64},    {0x7F, CACHE_KIND_L2, 512, 2, 64},
    {0x80, CACHE_KIND_L2, 512, 8, 64},     {0x82, CACHE_KIND_L2, 256, 8, 32},
    {0x83, CACHE_KIND_L2, 512, 8, 32},     {0x84, CACHE_KIND_L2, 1024, 8, 32},
    {0x85, CACHE_KIND_L2, 2048, 8, 32},    {0x86, CACHE_KIND_L2, 512, 4, 64},
    {0x87, CACHE_KIND_L2, 1024, 8, 64},    {0xB0, CACHE_KIND_ITLB, 128, 4, 0},
    {0xB1, CACHE_KIND_ITLB, 8, 4, 0},      {0xB2, CACHE_KIND_ITLB, 64, 4, 0},
    {0xB3, CACHE_KIND_DTLB, 128, 4, 0},    {0xB4, CACHE_KIND_DTLB, 256, 4, 0},
    {0xBA, CACHE_KIND_DTLB, 64, 4, 0},     {0xC0, CACHE_KIND_DTLB, 8, 4, 0},
    {0xCA, CACHE_KIND_DTLB, 512, 4, 0},    {0xD0, CACHE_KIND_L3, 512, 4, 64},
    {0xD1, CACHE_KIND_L3, 1024, 4, 64},    {0xD2, CACHE_KIND_L3, 2048, 4, 64},
    {0xD6, CACHE_KIND_L3, 1024, 8, 64},    {0xD7, CACHE_KIND_L3, 2048, 8, 64},
    {0xD8, CACHE_KIND_L3, 4096, 8, 64},    {0xDC, CACHE_KIND_L3, 1536, 12, 64},
    {0xDD, CACHE_KIND_L3, 3072, 12, 64},   {0xDE, CACHE_KIND_L3, 6144, 12, 64},
    {0xE2, CACHE_KIND_L3, 2048, 16, 64},   {0xE3, CACHE_KIND_L3, 4096, 16, 64},
    {0xE4, CACHE_KIND_L3, 8192, 16, 64},   {0xEA, CACHE_KIND_L3, 12288, 24, 64},
    {0xEB, CACHE_KIND_L3, 18432, 24, 64},  {0xEC, CACHE_KIND_L3, 24576, 24, 64},
};

// Indexed by cache kind, so the order must follow the CACHE_KIND codes.
constexpr const char* CACHE_KIND_TEXTS[] = {"NULL", "L1I", "L1D", "L2", "TC", "L3", "ITLB", "DTLB"};
constexpr uint32_t AMD_CACHE_KINDS = 5;

constexpr const char* PROCESSOR_TYPE_TEXTS[] = {
    "Original OEM Processor", "Intel OverDrive\xC2\xAE Processor", "Dual processor",
    "Intel reserved"};

constexpr const char* HT_STATUS_TEXTS[] = {
    "Error detecting HT", "HT processors not detected", "HT detected, but not enabled",
    "HT enabled, but not available", "HT enabled and available"};

// Intel's brand-index table; indexes it leaves out are reserved.
struct BrandEntry {
  uint8_t Index;
  const char* Text;
};
constexpr BrandEntry BRAND_TABLE[] = {
    {0x00, "This processor does not support the brand identification feature"},
    {0x01, "Intel(r) Celeron(r) processor"},
    {0x02, "Intel(r) Pentium(r) III processor"},
    {0x03, "Intel(r) Pentium(r) III Xeon(r) processor"},
    {0x04, "Intel(r) Pentium(r) III processor"},
    {0x06, "Mobile Intel(r) Pentium(r) III processor-M"},
    {0x07, "Mobile Intel(r) Celeron(r) processor"},
    {0x08, "Intel(r) Pentium(r) 4 processor"},
    {0x09, "Intel(r) Pentium(r) 4 processor"},
    {0x0A, "Intel(r) Celeron(r) processor"},
    {0x0B, "Intel(r) Xeon(r) processor"},
    {0x0C, "Intel(r) Xeon(r) processor MP"},
    {0x0E, "Mobile Intel(r) Pentium(r) 4 processor-M"},
    {0x0F, "Mobile Intel(r) Celeron(r) processor"},
    {0x11, "Mobile Genuine Intel(r) processor"},
    {0x12, "Intel(r) Celeron(r) M processor"},
    {0x13, "Mobile Intel(r) Celeron(r) processor"},
    {0x14, "Intel(r) Celeron(r) processor"},
    {0x15, "Mobile Genuine Intel(r) processor"},
    {0x16, "Intel(r) Pentium(r) M processor"},
    {0x17, "Mobile Intel(r) Celeron(r) processor"},
};

void Read_Intel_Caches(CPUIDSourceInterface& source, CPUInfoStruct& info) {
  const uint32_t capacity = info.Cache_Descriptor_Capacity;
  const CPUIDRegisters leaf2 = source.CPUID(2, 0);
  // Walks EAX, EBX, ECX, EDX from the low byte up. An EAX of 0x03020101 skips the low 0x01 and
  // yields the entries for 0x01, 0x02 and 0x03: a 32-entry ITLB, a 2-entry ITLB and a 64-entry
  // DTLB.
  const uint32_t registers[4] = {leaf2.Eax, leaf2.Ebx, leaf2.Ecx, leaf2.Edx};
  for (int r = 0; r < 4; ++r) {
    if (registers[r] & 0x80000000u) continue;  // no descriptors in this register
    for (int byte = 0; byte < 4; ++byte) {
      if (r == 0 && byte == 0) continue;  // AL: the call count
      CPUCacheDescriptor entry;
      if (!Decode_Leaf2_Descriptor(uint8_t(registers[r] >> (8 * byte)), entry)) continue;
      if (info.Cache_Descriptor_Count >= capacity) return;
      info.Cache_Descriptors[info.Cache_Descriptor_Count++] = entry;
    }
  }
}

// AMD's L2/L3 associativity codes of leaf 0x80000006.
uint32_t AMD_Associativity(uint32_t code) {
  // The mask in the lookup lets callers pass a register shifted but not trimmed. Code 6 gives 8
  // ways, code 15 full associativity.
  constexpr uint32_t WAYS[16] = {0, 1, 2, 3, 4, 6, 8, 0, 16, 16, 32, 48, 64, 96, 128, FULL};
  return WAYS[code & 0xF];
}

void Add_Cache(CPUInfoStruct& info, CPUCacheDescriptor entry) {
  // Size 0 means the processor has no such cache. Once the caller's array is full, further entries
  // are dropped without a sign.
  if (entry.Size == 0 || info.Cache_Descriptor_Count >= info.Cache_Descriptor_Capacity) return;
  info.Cache_Descriptors[info.Cache_Descriptor_Count++] = entry;
}

void Read_AMD_Caches(CPUIDSourceInterface& source, CPUInfoStruct& info, uint32_t max_extended) {
  if (max_extended >= 0x80000005u) {
    const CPUIDRegisters l1 = source.CPUID(0x80000005u, 0);
    // The top byte is the size in KB, then the ways, and the low byte the line size: an ECX of
    // 0x20080140 gives 32 KB, 8 ways and 64-byte lines.
    Add_Cache(info, {CACHE_KIND_L1D, l1.Ecx >> 24, (l1.Ecx >> 16) & 0xFF, l1.Ecx & 0xFF});
    Add_Cache(info, {CACHE_KIND_L1I, l1.Edx >> 24, (l1.Edx >> 16) & 0xFF, l1.Edx & 0xFF});
  }
  if (max_extended >= 0x80000006u) {
    const CPUIDRegisters l2 = source.CPUID(0x80000006u, 0);
    Add_Cache(info, {CACHE_KIND_L2, l2.Ecx >> 16, AMD_Associativity(l2.Ecx >> 12), l2.Ecx & 0xFF});
    // L3 size in 512 KB units.
    Add_Cache(info, {CACHE_KIND_L3, (l2.Edx >> 18) * 512, AMD_Associativity(l2.Edx >> 12),
                     l2.Edx & 0xFF});
  }
}

void Read_Brand_Text(CPUIDSourceInterface& source, CPUInfoStruct& info, uint32_t max_extended) {
  char* out = info.Brand_Text;
  // The caller's buffer must hold CPU_BRAND_TEXT_SIZE bytes whatever the processor, as all are
  // cleared before it is known whether a text follows.
  memset(out, 0, CPU_BRAND_TEXT_SIZE);
  if (info.Family < 6) {
    Copy_Text("<Processor string not supported>", out, CPU_BRAND_TEXT_SIZE);
    return;
  }
  if (max_extended < 0x80000004u) return;
  for (uint32_t i = 0; i < 3; ++i) {
    const CPUIDRegisters part = source.CPUID(0x80000002u + i, 0);
    const uint32_t words[4] = {part.Eax, part.Ebx, part.Ecx, part.Edx};
    memcpy(out + 16 * i, words, 16);
  }
  out[CPU_BRAND_TEXT_SIZE - 1] = '\0';
}

}  // namespace

bool Decode_Leaf2_Descriptor(uint8_t descriptor, CPUCacheDescriptor& out) {
  for (const Leaf2Entry& entry : LEAF2_TABLE) {
    if (entry.Descriptor == descriptor) {
      out = {entry.Kind, entry.Size, entry.Associativity, entry.Line_Size};
      return true;
    }
  }
  return false;
}

int64_t Round_CPU_Speed_kHz(double v) {
  // Takes the multiples of 50,000 and 66,666.66 just above and just below v and keeps the nearest.
  // For 2,660,000 the candidates are 2,700,000, 2,650,000, 2,666,666.4 and 2,599,999.74, so the
  // result is 2,666,666 once the fraction is cut.
  const double step50 = std::ceil(v * 2e-05) * 50000.0;
  const double step66 = std::ceil(v * 1.5000001500000152e-05) * 66666.66;
  const double candidates[4] = {step50, step50 - 50000.0, step66, step66 - 66666.66};
  double best = candidates[0];
  for (double candidate : candidates) {
    if (std::fabs(candidate - v) < std::fabs(best - v)) best = candidate;
  }
  return int64_t(best);
}

int64_t Measure_CPU_Speed(uint32_t milliseconds) {
  CPUIDSourceInterface& source = Get_CPUID_Source();
  const uint64_t wait_ns = uint64_t(milliseconds) * 1000000ull;
  // The clock is read before the counter here and again at the end, so both spans are shifted
  // alike and the delay between the two reads largely cancels out.
  const uint64_t start_ns = source.Monotonic_Nanoseconds();
  const uint64_t start_ticks = source.Read_Time_Stamp_Counter();
  uint64_t now_ns;
  do {
    // Spins rather than sleeps, so the calling thread is busy for the whole wait. The body runs at
    // least once, which gives now_ns a value even for a zero wait.
    now_ns = source.Monotonic_Nanoseconds();
  } while (now_ns - start_ns < wait_ns);
  const uint64_t ticks = source.Read_Time_Stamp_Counter() - start_ticks;
  // Ticks per nanosecond times a million are kHz: 26,600,000 ticks in 10,000,000 ns give
  // 2,660,000, stored as 2,666,666 after rounding.
  const uint64_t elapsed_ns = now_ns - start_ns;
  // A zero wait counts nothing: no speed.
  const int64_t speed =
      elapsed_ns == 0 ? 0 : Round_CPU_Speed_kHz(double(ticks) * 1e6 / double(elapsed_ns));
  Last_Speed_kHz.store(speed);
  return speed;
}

double Get_CPU_Speed_MHz() { return double(Last_Speed_kHz.load()) * 0.001; }

// Needs Vendor, Family, Leaf1_Ebx and Feature_Flags filled in already, and writes only the logical
// count, the status and the available flag. The thread may visit several processors during the
// call, and the pin object puts its own set back before the status is stored.
bool Detect_Hyper_Threading(CPUInfoStruct* info) {
  if (info == nullptr) return false;
  CPUIDSourceInterface& source = Get_CPUID_Source();
  const uint32_t logical = Logical_Count(*info);
  info->Logical_Processors_Per_Package = logical;
  int32_t status;
  if (info->Vendor != CPU_VENDOR_INTEL || !(info->Feature_Flags & FEATURE_HTT)) {
    status = HT_STATUS_NOT_DETECTED;
  } else if (logical < 2) {
    status = HT_STATUS_NOT_ENABLED;
  } else {
    // Bits of the logical id inside the initial APIC id.
    uint32_t width = 1;
    while (width < logical) width <<= 1;
    // Width is the smallest power of two not below the count, so 2 gives 2 and 3 gives 4. The low
    // bits it covers tell siblings of one package apart: with width 2, APIC ids 4 and 5 leave 0
    // and 1, and the 1 shows a second logical processor in use.
    bool in_use = false;
    bool failed = false;
    ScopedThreadPin pin(source);
    // Only processors in the thread's own set are visited, so a narrow set can hide a sibling that
    // the system does use.
    for (uint32_t processor : pin.Get_Saved().Processors()) {
      if (!pin.Pin(processor)) {
        failed = true;
        break;
      }
      // CPUID answers for the processor it runs on, so the pin has to come first. The top byte of
      // EBX is the initial APIC id.
      const uint32_t apic_id = source.CPUID(1, 0).Ebx >> 24;
      if ((apic_id & (width - 1)) != 0) in_use = true;
    }
    // An empty set gives the loop nothing to visit; without this test it would pass for not
    // available instead of an error.
    if (!pin.Is_Saved()) failed = true;
    status = failed ? HT_STATUS_ERROR : in_use ? HT_STATUS_AVAILABLE : HT_STATUS_NOT_AVAILABLE;
  }
  info->Hyper_Threading_Status = status;
  info->Hyper_Threading_Available = status == HT_STATUS_AVAILABLE ? 1 : 0;
  return status == HT_STATUS_AVAILABLE;
}

// The caller must set the cache array, its capacity and the brand buffer before the call, with
// null for a buffer it does not want; every other field is overwritten. A return of 1 means only
// that info was not null, so CPUID_Supported tells whether the rest was read.
int32_t Get_CPU_Info(uint32_t speed_measure_ms, CPUInfoStruct* info) {
  if (info == nullptr) return 0;
  const uint32_t capacity = info->Cache_Descriptors != nullptr ? info->Cache_Descriptor_Capacity : 0;
  CPUCacheDescriptor* caches = info->Cache_Descriptors;
  char* brand = info->Brand_Text;
  CPUInfoStruct record;
  memset(&record, 0, sizeof(record));
  record.Cache_Descriptor_Capacity = capacity;
  record.Cache_Descriptors = caches;
  record.Brand_Text = brand;
  record.Valid = 1;

  CPUIDSourceInterface& source = Get_CPUID_Source();
  if (!source.Has_CPUID()) {
    *info = record;
    return 1;
  }
  record.CPUID_Supported = 1;

  const CPUIDRegisters leaf0 = source.CPUID(0, 0);
  char vendor[13];
  // The vendor text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel".
  memcpy(vendor, &leaf0.Ebx, 4);
  memcpy(vendor + 4, &leaf0.Edx, 4);
  memcpy(vendor + 8, &leaf0.Ecx, 4);
  vendor[12] = '\0';
  if (strcmp(vendor, "GenuineIntel") == 0) {
    record.Vendor = CPU_VENDOR_INTEL;
  } else {
    record.Not_Intel = 1;
    record.Vendor = strcmp(vendor, "AuthenticAMD") == 0 ? CPU_VENDOR_AMD : CPU_VENDOR_OTHER;
  }

  // EAX of leaf 0 is the highest basic leaf. Without leaf 1 the fields below stay 0, so none of
  // its features is reported and the speed becomes -1.
  if (leaf0.Eax >= 1) {
    const CPUIDRegisters leaf1 = source.CPUID(1, 0);
    // An EAX of 0x000306C3 gives stepping 3, model 12, family 6, type 0, extended model 3 and
    // extended family 0. The extended parts are stored apart and not added in, so Family never
    // exceeds 15.
    record.Stepping = leaf1.Eax & 0xF;
    record.Model = (leaf1.Eax >> 4) & 0xF;
    record.Family = (leaf1.Eax >> 8) & 0xF;
    record.Type = (leaf1.Eax >> 12) & 0x3;
    record.Extended_Model = (leaf1.Eax >> 16) & 0xF;
    record.Extended_Family = (leaf1.Eax >> 20) & 0xFF;
    record.Feature_Flags = leaf1.Edx;
    record.Leaf1_Ebx = leaf1.Ebx;
    record.Brand_Index = leaf1.Ebx & 0xFF;
    record.CLFLUSH_Line_Size = (leaf1.Ebx >> 8) & 0xFF;
    record.Family_Above_5 = record.Family > 5 ? 1 : 0;
  }

  const uint32_t max_extended = source.CPUID(0x80000000u, 0).Eax;
  if (max_extended > 0x80000000u && max_extended <= 0x8FFFFFFFu) {
    record.Extended_Feature_Flags = source.CPUID(0x80000001u, 0).Edx;
  }
  // A processor without extended leaves can answer 0x80000000 with unrelated data. An answer above
  // the range becomes 0 here, which fails each later test for an extended leaf.
  const uint32_t max_extended_leaf = max_extended <= 0x8FFFFFFFu ? max_extended : 0;

  // The system always runs SSE and SSE2 code on x86-64.
  const uint32_t flags = record.Feature_Flags;
  record.SSE2 = (flags & FEATURE_SSE2) ? 1 : 0;
  if (!record.SSE2) record.SSE2_Flag_Word = CPU_SSE2_OS_FLAG;
  record.SSE = (flags & FEATURE_SSE) ? 1 : 0;
  record.SSE_MMX_Extensions = record.SSE;
  record.MMX = (flags & FEATURE_MMX) ? 1 : 0;
  if (flags & FEATURE_TSC) {
    record.Time_Stamp_Counter = 1;
    // 0 means not measured, and -1 below means no time-stamp counter. Measuring holds the caller
    // for the whole wait.
    record.Speed_kHz = speed_measure_ms > 0 ? Measure_CPU_Speed(speed_measure_ms) : 0;
  } else {
    record.Speed_kHz = -1;
  }
  if (record.Vendor == CPU_VENDOR_AMD) {
    const uint32_t extended = record.Extended_Feature_Flags;
    record.Has_3DNow = (extended & AMD_3DNOW) ? 1 : 0;
    record.Has_3DNow_Extensions = (extended & AMD_3DNOW_EXTENSIONS) ? 1 : 0;
    if (extended & AMD_MMX_EXTENSIONS) record.SSE_MMX_Extensions = 1;
  }

  if (record.SSE && (flags & FEATURE_FXSR)) {
    uint32_t mask = source.Read_MXCSR_Mask();
    if (mask == 0) mask = MXCSR_DEFAULT_MASK;
    record.DAZ_Supported = (mask & MXCSR_DAZ) ? 1 : 0;
  }

  Detect_Hyper_Threading(&record);

  if (caches != nullptr && capacity > 0) {
    if (record.Vendor == CPU_VENDOR_INTEL && record.Family >= 6 && leaf0.Eax >= 2) {
      Read_Intel_Caches(source, record);
    } else if (record.Vendor == CPU_VENDOR_AMD) {
      Read_AMD_Caches(source, record, max_extended_leaf);
    }
  }
  if (brand != nullptr) Read_Brand_Text(source, record, max_extended_leaf);

  *info = record;
  return 1;
}

bool Get_Cache_Kind_Text(uint32_t vendor, uint32_t kind, char* out, size_t length) {
  const uint32_t kinds = vendor == CPU_VENDOR_AMD ? AMD_CACHE_KINDS
                         : vendor == CPU_VENDOR_INTEL ? uint32_t(std::size(CACHE_KIND_TEXTS))
                                                      : 0;
  if (kind >= kinds) return Refuse_Text(out, length);
  Copy_Text(CACHE_KIND_TEXTS[kind], out, length);
  return true;
}

bool Get_Processor_Type_Text(uint32_t type, char* out, size_t length) {
  if (type >= std::size(PROCESSOR_TYPE_TEXTS)) return Refuse_Text(out, length);
  Copy_Text(PROCESSOR_TYPE_TEXTS[type], out, length);
  return true;
}

bool Get_Hyper_Threading_Status_Text(int32_t status, char* out, size_t length) {
  if (status < 0 || size_t(status) >= std::size(HT_STATUS_TEXTS)) return Refuse_Text(out, length);
  Copy_Text(HT_STATUS_TEXTS[status], out, length);
  return true;
}

bool Get_Brand_Name_Text(const CPUInfoStruct& info, char* out, size_t length) {
  const uint32_t index = info.Brand_Index;
  if (index > 255) return Refuse_Text(out, length);
  const uint32_t signature = Signature(info);
  // The special cases come before the table, which would otherwise answer first. This one looks at
  // base family and model alone, so any stepping matches.
  if (info.Family == 15 && info.Model == 2 && (index == 14 || index == 15)) {
    Copy_Text("Mobile Intel(r) Pentium(r) 4 Processor-M", out, length);
    return true;
  }
  // Indexes whose meaning the signature changes.
  if (index == 0x03 && signature == 0x6B1) {
    Copy_Text("Intel(r) Celeron(r) processor", out, length);
    return true;
  }
  // 0xF13 is family 15, model 1, stepping 3, with type and extended parts 0. On that signature
  // alone the two indexes get these names instead of the table's.
  if ((index == 0x0B || index == 0x0E) && signature == 0xF13) {
    Copy_Text(index == 0x0B ? "Intel(r) Xeon(r) processor MP" : "Intel(r) Xeon(r) processor", out,
              length);
    return true;
  }
  for (const BrandEntry& entry : BRAND_TABLE) {
    if (entry.Index == index) {
      Copy_Text(entry.Text, out, length);
      return true;
    }
  }
  // An index such as 0x05, absent from the table, still counts as answered and returns true.
  Copy_Text("Reserved", out, length);
  return true;
}
