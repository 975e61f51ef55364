/*
 * Checks the processor identification code against two kinds of input: made-up CPUID leaves and
 * the real machine. Most tests declare a FakeCPUIDSource, load registers into it, let Get_CPU_Info
 * fill a record and compare the decoded fields; the source has to be set up before that call,
 * since the record is filled in one go. The rounding and text look-up tests pass values straight
 * in. The machine test declares no fake source and compares the record with /proc/cpuinfo, with
 * small helpers parsing that file.
 */
#include "CPUTopology/CPUInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/CPUTopology/FakeCPUIDSource.h"

namespace {

// Bit positions in leaf 1 EDX. A test sets just the features its case needs, so a missing bit is
// part of the case.
constexpr uint32_t EDX_TSC = 1u << 4, EDX_MMX = 1u << 23, EDX_FXSR = 1u << 24,
                   EDX_SSE = 1u << 25, EDX_SSE2 = 1u << 26, EDX_HTT = 1u << 28;

// Packs the signature fields where leaf 1 EAX holds them. Leaf1_Eax(15, 1, 2, 8, 7) gives
// 0x00870F12: extended family 8, extended model 7, family 15, model 1, stepping 2. Arguments are
// not masked, so one wider than its field would spill into the next.
uint32_t Leaf1_Eax(uint32_t family, uint32_t model, uint32_t stepping, uint32_t ext_family = 0,
                   uint32_t ext_model = 0) {
  return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4) | stepping;
}

// A zeroed record wired to its own cache array and brand buffer. The pointers refer to this very
// object, so a copy would still write into the original's buffers. The capacity must not exceed
// the length of Caches.
struct InfoWithBuffers {
  CPUInfoStruct Info{};
  CPUCacheDescriptor Caches[16] = {};
  char Brand[CPU_BRAND_TEXT_SIZE] = {};
  InfoWithBuffers() {
    Info.Cache_Descriptors = Caches;
    Info.Cache_Descriptor_Capacity = 16;
    Info.Brand_Text = Brand;
  }
};

TEST(CPUInfoTest, SpeedRoundsToTheNearestGridStep) {
  struct Case {
    double Measured;
    int64_t Expected;
  };
  // Both grids have a line at or near 1000000 kHz, but 15 steps of the 66.67 MHz grid end a
  // fraction below it. 999990 is therefore nearer to that line, which truncates to 999999, while
  // 2000010 lies above both lines and is nearer to 2000000 on the 50 MHz grid.
  for (const Case& c : {Case{1000000, 1000000}, Case{999990, 999999}, Case{2399800, 2399999},
                        Case{2000010, 2000000}}) {
    EXPECT_EQ(Round_CPU_Speed_kHz(c.Measured), c.Expected) << c.Measured;
  }
}

TEST(CPUInfoTest, MeasuredSpeedComesFromTicksOverTheWait) {
  FakeCPUIDSource source;
  source.Ticks_Per_Nanosecond = 2;  // 2 GHz
  // 10 ms are 10,000,000 ns, so 20,000,000 ticks pass, which is 2,000,000 kHz. The MHz getter on
  // the next line reads the value this call stored, so the order of the two matters.
  EXPECT_EQ(Measure_CPU_Speed(10), 2000000);
  EXPECT_DOUBLE_EQ(Get_CPU_Speed_MHz(), 2000.0);
}

TEST(CPUInfoTest, WithoutCPUIDOnlyValidIsSet) {
  FakeCPUIDSource source;
  source.CPUID_Present = false;
  InfoWithBuffers record;
  // Fills the result fields with junk to prove that the call clears them. The fill stops before
  // Cache_Descriptor_Capacity because the fields from there on include the caller's pointers,
  // which must survive.
  memset(&record.Info, 0x5A, offsetof(CPUInfoStruct, Cache_Descriptor_Capacity));
  EXPECT_EQ(Get_CPU_Info(10, &record.Info), 1);
  EXPECT_EQ(record.Info.Valid, 1u);
  EXPECT_EQ(record.Info.CPUID_Supported, 0u);
  EXPECT_EQ(record.Info.Vendor, 0u);
  EXPECT_EQ(record.Info.Speed_kHz, 0);
  EXPECT_EQ(record.Info.Brand_Text, record.Brand);
  // A source without CPUID must not be queried at all, not even for leaf 0.
  EXPECT_EQ(source.CPUID_Calls, 0);
  EXPECT_EQ(Get_CPU_Info(0, nullptr), 0);
}

TEST(CPUInfoTest, AMDHasOneLogicalProcessorAndNoHyperThreading) {
  FakeCPUIDSource source;
  source.Set_Vendor("AuthenticAMD", 0xD);
  // EBX 0x00100800 carries a CLFLUSH field of 8 and a logical count of 16, and the HTT bit is set.
  // The record must still report one logical processor for this vendor, so neither the count nor
  // the flag may leak through.
  source.Set_Leaf(1, 0, {Leaf1_Eax(15, 1, 2, 8, 7), 0x00100800u, 0,
                         EDX_TSC | EDX_MMX | EDX_FXSR | EDX_SSE | EDX_SSE2 | EDX_HTT});
  source.Set_Leaf(0x80000000u, 0, {0x80000006u, 0, 0, 0});
  // Bit 31 reports 3DNow and bit 22 the MMX extensions. Bit 30, the 3DNow extensions, stays clear,
  // which is why Has_3DNow_Extensions is expected to be 0.
  source.Set_Leaf(0x80000001u, 0, {0, 0, 0, (1u << 31) | (1u << 22)});
  // L1D 32 KB 8-way 64 B, L1I 64 KB 4-way 64 B; L2 1024 KB code 6 (8 ways); L3 32 MB.
  source.Set_Leaf(0x80000005u, 0, {0, 0, 0x20080140u, 0x40040140u});
  // In ECX the top 16 bits, 0x0400, are 1024 KB and the 6 in bits 12 to 15 is the associativity
  // code. In EDX the size field starts at bit 18 and counts 512 KB units: 64 * 512 = 32768 KB.
  source.Set_Leaf(0x80000006u, 0, {0, 0, 0x04006040u, (64u << 18) | 0x6040u});
  // Bit 6 of the mask says whether DAZ may be set in MXCSR; 0xFFFF has it.
  source.MXCSR_Mask = 0xFFFF;
  InfoWithBuffers record;
  ASSERT_EQ(Get_CPU_Info(0, &record.Info), 1);
  const CPUInfoStruct& info = record.Info;
  EXPECT_EQ(info.Vendor, uint32_t(CPU_VENDOR_AMD));
  EXPECT_EQ(info.Not_Intel, 1u);
  EXPECT_EQ(info.Logical_Processors_Per_Package, 1u);
  EXPECT_EQ(info.Hyper_Threading_Status, HT_STATUS_NOT_DETECTED);
  EXPECT_EQ(info.Hyper_Threading_Available, 0u);
  EXPECT_EQ(info.Family, 15u);
  EXPECT_EQ(info.Extended_Family, 8u);
  EXPECT_EQ(info.Extended_Model, 7u);
  EXPECT_EQ(info.Stepping, 2u);
  EXPECT_EQ(info.CLFLUSH_Line_Size, 8u);
  EXPECT_EQ(info.Has_3DNow, 1u);
  EXPECT_EQ(info.Has_3DNow_Extensions, 0u);
  EXPECT_EQ(info.SSE_MMX_Extensions, 1u);
  EXPECT_EQ(info.DAZ_Supported, 1u);
  EXPECT_EQ(info.SSE2_Flag_Word, 0u);
  ASSERT_EQ(info.Cache_Descriptor_Count, 4u);
  EXPECT_EQ(record.Caches[0].Kind, uint32_t(CACHE_KIND_L1D));
  EXPECT_EQ(record.Caches[0].Size, 32u);
  EXPECT_EQ(record.Caches[1].Size, 64u);
  EXPECT_EQ(record.Caches[2].Size, 1024u);
  EXPECT_EQ(record.Caches[2].Associativity, 8u);
  EXPECT_EQ(record.Caches[3].Kind, uint32_t(CACHE_KIND_L3));
  EXPECT_EQ(record.Caches[3].Size, 32768u);
}

TEST(CPUInfoTest, BrandTextAndBrandNames) {
  FakeCPUIDSource source;
  source.Set_Vendor("GenuineIntel", 2);
  source.Set_Leaf(1, 0, {Leaf1_Eax(5, 2, 1), 0, 0, EDX_TSC});
  InfoWithBuffers record;
  Get_CPU_Info(0, &record.Info);
  EXPECT_STREQ(record.Brand, "<Processor string not supported>");
  // The time-stamp counter is present, yet a measuring time of 0 ms skips the measurement and
  // leaves the speed at 0.
  EXPECT_EQ(record.Info.Speed_kHz, 0);
  // With no SSE2 bit in leaf 1 the word holds the flag; the AMD record, which has SSE2, expects 0.
  EXPECT_EQ(record.Info.SSE2_Flag_Word, CPU_SSE2_OS_FLAG);
  EXPECT_EQ(record.Info.DAZ_Supported, 0u);
  char text[80];
  ASSERT_TRUE(Get_Brand_Name_Text(record.Info, text, sizeof(text)));
  EXPECT_STREQ(text, "This processor does not support the brand identification feature");

  CPUInfoStruct p4{};
  p4.Family = 15;
  p4.Model = 2;
  // Brand indexes depend on the signature: family 15 model 2 maps 14 and 15 to the same name,
  // while model 1 below gives index 15 another one.
  for (uint32_t index : {14u, 15u}) {
    p4.Brand_Index = index;
    ASSERT_TRUE(Get_Brand_Name_Text(p4, text, sizeof(text)));
    EXPECT_STREQ(text, "Mobile Intel(r) Pentium(r) 4 Processor-M");
  }
  p4.Model = 1;
  p4.Brand_Index = 15;
  Get_Brand_Name_Text(p4, text, sizeof(text));
  EXPECT_STREQ(text, "Mobile Intel(r) Celeron(r) processor");
  p4.Brand_Index = 256;
  EXPECT_FALSE(Get_Brand_Name_Text(p4, text, sizeof(text)));
  // Copies are bounded by the given length.
  p4.Brand_Index = 0;
  // Five bytes leave room for four characters and the NUL. The call still returns true, because a
  // shortened text is not a failure.
  char small[5];
  ASSERT_TRUE(Get_Brand_Name_Text(p4, small, sizeof(small)));
  EXPECT_STREQ(small, "This");
}

TEST(CPUInfoTest, ProcessorBrandLeavesAndIntelDescriptors) {
  FakeCPUIDSource source;
  source.Set_Vendor("GenuineIntel", 2);
  source.Set_Leaf(1, 0, {Leaf1_Eax(6, 0xE, 3, 0, 9), 0, 0, EDX_TSC | EDX_SSE | EDX_SSE2});
  // AL = 1, then 0x2C (L1D 32 KB), 0x30 (L1I 32 KB), 0x7D (L2 2 MB); EBX invalid.
  source.Set_Leaf(2, 0, {0x7D302C01u, 0x80000000u | 0x49, 0x000000B0u, 0});
  // The highest extended leaf has to reach 0x80000004, the last of the three brand leaves, for the
  // brand text to count as supported.
  source.Set_Leaf(0x80000000u, 0, {0x80000004u, 0, 0, 0});
  const char brand[49] = "  Test(R) CPU Model 9 @ 3.00GHz                ";
  for (uint32_t i = 0; i < 3; ++i) {
    CPUIDRegisters part;
    // Each leaf carries 16 bytes of text in the order EAX, EBX, ECX, EDX, so the copy relies on
    // CPUIDRegisters being laid out that way. The leading spaces are part of the expected result.
    memcpy(&part, brand + 16 * i, 16);
    source.Set_Leaf(0x80000002u + i, 0, part);
  }
  source.MXCSR_Mask = 0;  // the default mask 0xBF: no DAZ
  InfoWithBuffers record;
  record.Info.Cache_Descriptor_Capacity = 3;
  Get_CPU_Info(0, &record.Info);
  EXPECT_STREQ(record.Brand, brand);
  EXPECT_EQ(record.Info.Family_Above_5, 1u);
  EXPECT_EQ(record.Info.DAZ_Supported, 0u);
  EXPECT_EQ(record.Info.Extended_Model, 9u);
  // Capacity 3 of the four descriptors (0xB0 in ECX is the fourth).
  ASSERT_EQ(record.Info.Cache_Descriptor_Count, 3u);
  // Descriptors come out from the low byte of a register upwards, so 0x2C precedes 0x30 and 0x7D.
  // EBX has bit 31 set, so its 0x49 must not appear between them and the entry from ECX.
  EXPECT_EQ(record.Caches[0].Kind, uint32_t(CACHE_KIND_L1D));
  EXPECT_EQ(record.Caches[1].Kind, uint32_t(CACHE_KIND_L1I));
  EXPECT_EQ(record.Caches[2].Kind, uint32_t(CACHE_KIND_L2));
  EXPECT_EQ(record.Caches[2].Size, 2048u);
  CPUCacheDescriptor tlb;
  ASSERT_TRUE(Decode_Leaf2_Descriptor(0xB0, tlb));
  EXPECT_EQ(tlb.Kind, uint32_t(CACHE_KIND_ITLB));
  EXPECT_FALSE(Decode_Leaf2_Descriptor(0x40, tlb));
}

TEST(CPUInfoTest, HyperThreadingStatusFromApicIds) {
  struct Case {
    std::vector<uint32_t> Apic_Ids;
    uint32_t Logical;
    bool Fail_Pinning;
    int32_t Status;
  };
  // With two logical processors per package, ids 0 to 3 contain pairs that differ in the lowest
  // bit only, whereas 0, 2, 4, 6 contain none, so no second thread is seen. A logical count of 1
  // means not enabled even with the HTT bit set, and a failed pin must yield the error status.
  const Case cases[] = {
      {{0, 1, 2, 3}, 2, false, HT_STATUS_AVAILABLE},
      {{0, 2, 4, 6}, 2, false, HT_STATUS_NOT_AVAILABLE},
      {{0, 1}, 1, false, HT_STATUS_NOT_ENABLED},
      {{0, 1}, 2, true, HT_STATUS_ERROR},
  };
  for (const Case& c : cases) {
    FakeCPUIDSource source;
    source.Set_Vendor("GenuineIntel", 4);
    source.Set_Leaf(1, 0, {Leaf1_Eax(15, 2, 9), c.Logical << 16, 0, EDX_HTT});
    source.Set_Processors(c.Apic_Ids);
    source.Fail_Pinning = c.Fail_Pinning;
    // Taken before the first call so that the check at the end of the loop covers both detection
    // runs, including the case where pinning fails.
    ProcessorMask before = source.Thread_Set;
    InfoWithBuffers record;
    Get_CPU_Info(0, &record.Info);
    EXPECT_EQ(record.Info.Hyper_Threading_Status, c.Status);
    EXPECT_EQ(record.Info.Logical_Processors_Per_Package, c.Logical);
    EXPECT_EQ(Detect_Hyper_Threading(&record.Info), c.Status == HT_STATUS_AVAILABLE);
    EXPECT_TRUE(source.Thread_Set == before);
  }
}

TEST(CPUInfoTest, TextLookupsRefuseIndexesOutOfRange) {
  char text[64];
  // The valid range depends on the vendor: Intel accepts kinds up to 7, AMD up to 4, and the other
  // vendor not even 0.
  EXPECT_TRUE(Get_Cache_Kind_Text(CPU_VENDOR_INTEL, 7, text, sizeof(text)));
  EXPECT_STREQ(text, "DTLB");
  EXPECT_FALSE(Get_Cache_Kind_Text(CPU_VENDOR_INTEL, 8, text, sizeof(text)));
  EXPECT_TRUE(Get_Cache_Kind_Text(CPU_VENDOR_AMD, 4, text, sizeof(text)));
  EXPECT_FALSE(Get_Cache_Kind_Text(CPU_VENDOR_AMD, 5, text, sizeof(text)));
  EXPECT_FALSE(Get_Cache_Kind_Text(CPU_VENDOR_OTHER, 0, text, sizeof(text)));
  EXPECT_TRUE(Get_Processor_Type_Text(3, text, sizeof(text)));
  EXPECT_STREQ(text, "Intel reserved");
  EXPECT_FALSE(Get_Processor_Type_Text(4, text, sizeof(text)));
  EXPECT_TRUE(Get_Hyper_Threading_Status_Text(4, text, sizeof(text)));
  EXPECT_STREQ(text, "HT enabled and available");
  EXPECT_FALSE(Get_Hyper_Threading_Status_Text(5, text, sizeof(text)));
  EXPECT_FALSE(Get_Hyper_Threading_Status_Text(-1, text, sizeof(text)));
}

// Returns the value from the first line that begins with name, so it describes the first processor
// listed. This is a prefix match: callers add a tab to "model" to avoid hitting "model name". A
// missing field or file gives an empty text.
std::string Cpuinfo_Field(const std::string& name) {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, name.size(), name) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
      }
    }
  }
  return "";
}

std::string Trim(std::string text) {
  const size_t first = text.find_first_not_of(' ');
  // A text of spaces only has no first character to keep, and substr would throw for npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Whether leaf 1's initial APIC id on the first processor of the thread's set equals the
// kernel's "initial apicid" of that processor.
bool User_CPUID_Matches_Kernel() {
  CPUIDSourceInterface& machine = Get_Hardware_CPUID_Source();
  ScopedThreadPin pin(machine);
  const std::vector<uint32_t> processors = pin.Get_Saved().Processors();
  // The initial APIC id belongs to whichever processor executes CPUID, so the thread must be
  // pinned before the read for the comparison to mean anything.
  if (processors.empty() || !pin.Pin(processors[0])) return false;
  const uint32_t user_apic = machine.CPUID(1, 0).Ebx >> 24;
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  int32_t current = -1;
  while (std::getline(file, line)) {
    if (line.rfind("processor", 0) == 0) current = std::stoi(line.substr(line.find(':') + 1));
    // The "processor" line opens each block of the file, so current names the block that this APIC
    // id line belongs to.
    if (current == int32_t(processors[0]) && line.rfind("initial apicid", 0) == 0) {
      return std::stoul(line.substr(line.find(':') + 1)) == user_apic;
    }
  }
  return false;
}

TEST(CPUInfoMachineTest, MatchesTheKernelsView) {
  InfoWithBuffers record;
  ASSERT_EQ(Get_CPU_Info(0, &record.Info), 1);
  const CPUInfoStruct& info = record.Info;
  const std::string vendor = Cpuinfo_Field("vendor_id");
  ASSERT_FALSE(vendor.empty());
  const uint32_t expected_vendor = vendor == "GenuineIntel"   ? CPU_VENDOR_INTEL
                                   : vendor == "AuthenticAMD" ? CPU_VENDOR_AMD
                                                              : CPU_VENDOR_OTHER;
  EXPECT_EQ(info.Vendor, expected_vendor);
  // The kernel prints combined numbers while the record keeps the raw fields. Family 15 with
  // extended family 8 becomes 23; family 6, model 14 with extended model 9 becomes 9 * 16 + 14 =
  // 158.
  uint32_t family = info.Family;
  if (family == 15) family += info.Extended_Family;
  uint32_t model = info.Model;
  if (info.Family == 6 || info.Family == 15) model += info.Extended_Model * 16;
  EXPECT_EQ(std::to_string(family), Cpuinfo_Field("cpu family"));
  EXPECT_EQ(std::to_string(model), Cpuinfo_Field("model\t"));
  EXPECT_EQ(std::to_string(info.Stepping), Cpuinfo_Field("stepping"));
  // The brand text matches the kernel's where user-space CPUID is the one the kernel
  // read at boot. Some sandboxes virtualise it (the initial APIC id then differs from
  // the kernel's); there the text can only be checked for a sound form.
  if (User_CPUID_Matches_Kernel()) {
    EXPECT_EQ(Trim(record.Brand), Cpuinfo_Field("model name"));
  } else {
    RecordProperty("virtualised_cpuid", "brand text not compared");
    std::cout << "note: user-space CPUID is virtualised here; brand \"" << record.Brand
              << "\", kernel \"" << Cpuinfo_Field("model name") << "\"\n";
    EXPECT_FALSE(Trim(record.Brand).empty());
    EXPECT_LT(strlen(record.Brand), CPU_BRAND_TEXT_SIZE);
  }
  EXPECT_EQ(info.SSE2, 1u);
  EXPECT_EQ(info.Time_Stamp_Counter, 1u);
}

}  // namespace
