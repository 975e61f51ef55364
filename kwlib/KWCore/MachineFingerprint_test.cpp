/*
 * Checks the hardware fingerprint recipe by comparing its summary with literal texts and its
 * digest with an MD5 that Crypto++ computes over bytes laid out by hand. The first group of tests
 * fills record lists and calls the recipe directly, so no process-wide state is involved. The
 * second installs a counting source and exercises the lists and texts the whole process shares,
 * also from many threads. The last converts made-up Linux facts into records and then gathers from
 * the machine the test runs on. Tests that use the shared state reset it before and after, because
 * filled lists would suppress the next device query.
 */
#include "KWCore/MachineFingerprint.h"

// Must be defined before the include: Crypto++ keeps MD5 among its weak algorithms and provides
// the CryptoPP::Weak name only with this macro.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/AtOnce.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent of the library: Crypto++'s MD5, printed "%02X".
std::string Reference_Digest(const Bytes& bytes) {
  // An empty input is valid and gives the MD5 of zero bytes, which the tests with no digest pieces
  // rely on.
  CryptoPP::Weak::MD5 md5;
  uint8_t digest[16];
  md5.CalculateDigest(digest, bytes.data(), bytes.size());
  std::string text;
  for (uint8_t b : digest) {
    // Two hex digits and the terminator; a byte below 0x10 keeps its leading zero, so the text is
    // 32 characters for every input.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text;
}

// Appends the low byte of each code unit first and no terminator, as the recipe does: "S1" becomes
// 53 00 31 00. It applies no 4096-byte limit, so a caller must leave out the pieces the recipe
// would skip.
void Add_Utf16(Bytes& bytes, const std::u16string& text) {
  for (char16_t c : text) {
    bytes.push_back(uint8_t(c & 0xFF));
    bytes.push_back(uint8_t(c >> 8));
  }
}

// Takes at most 8 address bytes, the size of PhysicalAddress. Bytes not given stay zero, so a
// six-byte address still contributes eight bytes to the digest, the last two zero.
NetworkAdapterInfoClass Adapter(uint32_t type, std::initializer_list<uint8_t> address) {
  NetworkAdapterInfoClass a;
  a.InterfaceType = type;
  size_t i = 0;
  for (uint8_t b : address) a.PhysicalAddress[i++] = b;
  return a;
}

struct Lists {
  NetworkAdapterInfoList Adapters;
  ProcessorInfoList Processors;
  PhysicalMediaInfoList Media;
  VideoControllerInfoList Video;
  KW_string Digest;
  KW_string Summary;
  // The digest is cleared first because the recipe appends to it; the summary needs no clearing
  // because the recipe replaces it.
  void Build() {
    Digest.clear();
    Build_Hardware_Fingerprint(Adapters, Processors, Media, Video, Digest, Summary);
  }
};

TEST(MachineFingerprint, OneEthernetAdapterAndNothingElse) {
  Lists l;
  l.Adapters.Add(Adapter(6, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  l.Build();
  // Every field of the processor part is printed even without a processor, as zeros and empty
  // texts, while the video part is missing entirely when there is no video record.
  EXPECT_EQ(l.Summary, "N01-C00-L00-PL20-Pl30-PF0-PS-PT0-PR0-PV-PC0-PM-D00-");
  EXPECT_EQ(l.Digest, Reference_Digest({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}));
  EXPECT_EQ(l.Digest.size(), 32u);
}

TEST(MachineFingerprint, OnlyEthernetAdaptersCount) {
  Lists l;
  l.Adapters.Add(Adapter(6, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The wireless adapter is left out of both the count and the digest bytes, so the two Ethernet
  // addresses follow each other directly in the input.
  l.Adapters.Add(Adapter(71, {9, 9, 9, 9, 9, 9}));
  l.Adapters.Add(Adapter(6, {0xA, 0xB, 0xC, 0xD, 0xE, 0xF}));
  l.Build();
  EXPECT_EQ(l.Summary.substr(0, 4), "N02-");
  EXPECT_EQ(l.Digest, Reference_Digest({1, 2, 3, 4, 5, 6, 7, 8, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0, 0}));
}

TEST(MachineFingerprint, FullRecordsGiveTheExactTexts) {
  Lists l;
  l.Adapters.Add(Adapter(6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  l.Adapters.Add(Adapter(71, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  l.Adapters.Add(Adapter(6, {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}));

  ProcessorInfoClass p;
  p.Description = u"Intel64 Family 6 Model 158 Stepping 10";
  p.Name = u"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz";
  p.ProcessorId = u"BFEBFBFF000906EA";
  p.SystemName = u"DESKTOP-1";
  p.NumberOfCores = 6;
  p.NumberOfLogicalProcessors = 12;
  p.L2CacheSize = 1536;
  p.L3CacheSize = 12288;
  p.Family = 198;
  p.Stepping = u"10";
  p.ProcessorType = 3;
  p.Revision = 40458;
  p.CurrentClockSpeed = 3700;
  p.MaxClockSpeed = 3701;
  p.Manufacturer = u"GenuineIntel";
  l.Processors.Add(p);
  ProcessorInfoClass empty_processor;  // counts for nothing
  // Its cores would turn C06 into C10 if a record with none of the five identifying texts were
  // counted.
  empty_processor.NumberOfCores = 4;
  l.Processors.Add(empty_processor);

  PhysicalMediaInfoClass d0, d1, d2;
  d0.Tag = u"\\\\.\\PHYSICALDRIVE0";
  d0.SerialNumber = u"S1";
  d1.Tag = u"\\\\.\\physicaldrive1";  // lower case: not a disk
  d1.SerialNumber = u"S2";
  d2.Tag = u"\\\\.\\PHYSICALDRIVE1";
  // The leading blanks must reach the digest unchanged; the escaping of blanks applies to the
  // summary alone.
  d2.SerialNumber = u"  WD-123";
  l.Media.Add(d0);
  l.Media.Add(d1);
  l.Media.Add(d2);

  VideoControllerInfoClass v0, v1, v2;
  v1.DeviceID = u"VideoController1";
  v1.Availability = 8;  // off line
  v1.Name = u"Off";
  v2.DeviceID = u"VideoController2";
  v2.Availability = 3;
  v2.AdapterCompatibility = u"NVIDIA";
  // Larger than a signed 32-bit integer can hold, so the expected text also shows that the value
  // is printed as unsigned.
  v2.AdapterRAM = 4293918720u;
  v2.DriverVersion = u"27.21.14.5671";
  v2.Name = u"NVIDIA GeForce GTX 1060: 6GB";
  v2.VideoMemoryType = 2;
  l.Video.Add(v0);
  l.Video.Add(v1);
  l.Video.Add(v2);

  l.Build();
  // The clock is 3701 because the larger of 3700 and 3701 is taken, and D02 leaves out the disk
  // with the lower-case tag. The video part comes from the third record, since the first has no
  // DeviceID and the second is off line.
  EXPECT_EQ(l.Summary,
            "N02-C06-L12-PL21536-Pl312288-PF198-PS10-PT3-PR40458-PV-PC3701-PMGenuineIntel-D02-"
            "VACNVIDIA-VAM4293918720-VDV27.21.14.5671-VNNVIDIA_GeForce_GTX_1060%3A_6GB-VMT2");

  Bytes input = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0, 0};
  // The order of the five texts is part of the recipe, and a change would alter the digest.
  // UniqueId is empty here and adds no bytes.
  for (const std::u16string& text : {p.Description, p.Name, p.ProcessorId, p.SystemName, p.UniqueId})
    Add_Utf16(input, text);
  Add_Utf16(input, u"S1");
  Add_Utf16(input, u"  WD-123");
  Add_Utf16(input, u"VideoController2");
  EXPECT_EQ(l.Digest, Reference_Digest(input));

  // The digest is appended to what the out text holds.
  KW_string digest = "prefix";
  KW_string summary = "replaced";
  Build_Hardware_Fingerprint(l.Adapters, l.Processors, l.Media, l.Video, digest, summary);
  EXPECT_EQ(digest, "prefix" + l.Digest);
  EXPECT_EQ(summary, l.Summary);
}

TEST(MachineFingerprint, ProcessorsAddAtLeastOneCoreEach) {
  Lists l;
  ProcessorInfoClass p;
  // UniqueId alone is enough to make a record count. With both core fields zero each record still
  // adds 1, and identical records are not merged, hence C02 and L02.
  p.UniqueId = u"U";
  l.Processors.Add(p);
  l.Processors.Add(p);
  l.Build();
  EXPECT_EQ(l.Summary.substr(0, 12), "N00-C02-L02-");
}

TEST(MachineFingerprint, FirstProcessorMustCountForItsDetails) {
  Lists l;
  ProcessorInfoClass silent;
  // The details are taken from the first record or not at all: the 512 of the second record must
  // not appear, although that record counts and gives C01.
  silent.L2CacheSize = 99;
  ProcessorInfoClass counted;
  counted.Name = u"cpu";
  counted.L2CacheSize = 512;
  l.Processors.Add(silent);
  l.Processors.Add(counted);
  l.Build();
  EXPECT_EQ(l.Summary, "N00-C01-L01-PL20-Pl30-PF0-PS-PT0-PR0-PV-PC0-PM-D00-");
}

TEST(MachineFingerprint, OffLineVideoStillNamesTheSummaryButNotTheDigest) {
  Lists l;
  VideoControllerInfoClass v;
  v.DeviceID = u"VideoController1";
  v.Availability = 8;
  v.AdapterCompatibility = u"Vendor: X";
  v.Name = u"Some Card";
  l.Video.Add(v);
  l.Build();
  // With no usable video record the summary falls back to the last one because it has a DeviceID.
  // The digest has no such fallback, so its input stays empty.
  EXPECT_EQ(l.Summary, "N00-C00-L00-PL20-Pl30-PF0-PS-PT0-PR0-PV-PC0-PM-D00-VACVendor%3A_X-VAM0-VDV-VNSome_Card-VMT0");
  EXPECT_EQ(l.Digest, Reference_Digest({}));

  // Without a DeviceID the last record gives nothing.
  Lists none;
  VideoControllerInfoClass nameless;
  nameless.Name = u"Nameless";
  none.Video.Add(v);
  // The fallback looks at the last record only; the earlier record with a DeviceID is not used in
  // its place.
  none.Video.Add(nameless);
  none.Build();
  EXPECT_EQ(none.Summary, "N00-C00-L00-PL20-Pl30-PF0-PS-PT0-PR0-PV-PC0-PM-D00-");
}

// The limit is strict, as a piece that would make the length exactly 4096 is skipped. Skipping
// does not end the filling: the Name of b goes in after its Description was left out, because the
// shorter piece still fits.
TEST(MachineFingerprint, PiecesThatDoNotFitBelow4096AreSkipped) {
  Lists l;
  l.Adapters.Add(Adapter(6, {1, 2, 3, 4, 5, 6}));  // 8 bytes
  ProcessorInfoClass a;
  a.Name.assign(2040, u'a');  // 4080 bytes: 4088
  ProcessorInfoClass b;
  b.Description = std::u16string(4, u'b');  // 8 bytes would make 4096: skipped
  b.Name = std::u16string(3, u'c');         // 6 bytes: 4094
  ProcessorInfoClass c;
  c.Name = u"d";  // 2 bytes would make 4096: skipped
  l.Processors.Add(a);
  l.Processors.Add(b);
  l.Processors.Add(c);
  l.Build();
  Bytes input = {1, 2, 3, 4, 5, 6, 0, 0};
  Add_Utf16(input, a.Name);
  Add_Utf16(input, b.Name);
  // Guards the test's own arithmetic, 8 + 4080 + 6, so that the skipped pieces really meet the
  // limit.
  ASSERT_EQ(input.size(), 4094u);
  EXPECT_EQ(l.Digest, Reference_Digest(input));
  // A record counts by having text, not by having its text fit, so the third processor is
  // included.
  EXPECT_EQ(l.Summary.substr(0, 12), "N01-C03-L03-");

  // A single piece of 4096 bytes never fits.
  Lists big;
  ProcessorInfoClass huge;
  huge.Name.assign(2048, u'x');
  big.Processors.Add(huge);
  big.Build();
  EXPECT_EQ(big.Digest, Reference_Digest({}));
}

TEST(MachineFingerprint, SummaryEscapesEveryBlankAndColon) {
  Lists l;
  ProcessorInfoClass p;
  p.Name = u"x";
  p.Manufacturer = u"A: B :C";
  p.Stepping = u"\u00E9 1";
  // The expected "PS" text holds the two UTF-8 bytes of the accented letter, which shows that the
  // escaping leaves other characters alone and that the result is stored as UTF-8.
  l.Processors.Add(p);
  l.Build();
  EXPECT_NE(l.Summary.find("PS\xC3\xA9_1-"), std::string::npos);
  EXPECT_NE(l.Summary.find("PMA%3A_B_%3AC-"), std::string::npos);
}

// ---- the process-wide fingerprint through an injected source ----

class FakeSource : public HardwareRecordSourceClass {
 public:
  bool Query_Devices(ProcessorInfoList& processors, PhysicalMediaInfoList& media,
                     VideoControllerInfoList& video) override {
    ++DeviceQueries;
    // The caller must empty the lists before each query; records left from an earlier query would
    // be counted twice.
    EXPECT_EQ(processors.Get_Count(), 0);
    EXPECT_EQ(video.Get_Count(), 0);
    ProcessorInfoClass p;
    p.Name = u"Fake CPU";
    p.NumberOfCores = 2;
    p.NumberOfLogicalProcessors = 4;
    processors.Add(p);
    // Without a disk the physical-media list stays empty, which makes the next computation query
    // the devices again.
    if (WithDisk) {
      PhysicalMediaInfoClass m;
      m.Tag = u"\\\\.\\PHYSICALDRIVE0";
      m.SerialNumber = u"SN";
      media.Add(m);
    }
    VideoControllerInfoClass v;
    v.DeviceID = u"VideoController1";
    video.Add(v);
    return true;
  }
  bool Query_Network_Adapters(NetworkAdapterInfoList& adapters) override {
    ++AdapterQueries;
    EXPECT_EQ(adapters.Get_Count(), 0);
    adapters.Add(Adapter(6, {7, 7, 7, 7, 7, 7}));
    return true;
  }
  // Plain integers, although the threaded test reaches them from many threads: they depend on the
  // library calling the source under its lock.
  int DeviceQueries = 0;
  int AdapterQueries = 0;
  bool WithDisk = true;
};

class InjectedFingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lists filled by an earlier test would keep the computation from asking the injected source
    // for devices.
    Reset_Hardware_Fingerprint_For_Test();
    Previous = Set_Hardware_Record_Source(&Source);
  }
  void TearDown() override {
    // The library holds only a pointer to Source, so the previous source must be back before the
    // fixture is destroyed. A null Previous stands for the Linux source and reinstalls it. The
    // reset then drops the fake records.
    Set_Hardware_Record_Source(Previous);
    Reset_Hardware_Fingerprint_For_Test();
  }
  FakeSource Source;
  HardwareRecordSourceClass* Previous = nullptr;
};

TEST_F(InjectedFingerprint, DevicesAreQueriedOnceAdaptersEveryTime) {
  KW_string digest, summary;
  ASSERT_TRUE(Compute_Hardware_Fingerprint(digest, summary));
  // The video record counts with Availability 0, since only 8 excludes it, and its unset fields
  // print as empty texts and zeros.
  EXPECT_EQ(summary, "N01-C02-L04-PL20-Pl30-PF0-PS-PT0-PR0-PV-PC0-PM-D01-VAC-VAM0-VDV-VN-VMT0");
  Bytes input = {7, 7, 7, 7, 7, 7, 0, 0};
  Add_Utf16(input, u"Fake CPU");
  Add_Utf16(input, u"SN");
  Add_Utf16(input, u"VideoController1");
  EXPECT_EQ(digest, Reference_Digest(input));
  KW_string again_digest, again_summary;
  Compute_Hardware_Fingerprint(again_digest, again_summary);
  EXPECT_EQ(again_digest, digest);
  EXPECT_EQ(Source.DeviceQueries, 1);
  EXPECT_EQ(Source.AdapterQueries, 2);
}

TEST_F(InjectedFingerprint, WithoutDisksTheDevicesAreQueriedAgainWithoutPilingUp) {
  Source.WithDisk = false;
  KW_string first_digest, first_summary, second_digest, second_summary;
  Compute_Hardware_Fingerprint(first_digest, first_summary);
  Compute_Hardware_Fingerprint(second_digest, second_summary);
  EXPECT_EQ(Source.DeviceQueries, 2);
  // If the second query added to the old lists, the processor would be counted twice and the
  // summary would change from C02 to C04.
  EXPECT_EQ(first_digest, second_digest);
  EXPECT_EQ(first_summary, second_summary);
}

TEST_F(InjectedFingerprint, InitStoresTheTexts) {
  // The starting values show that the getter overwrites both texts even when nothing has been
  // stored yet.
  KW_string digest = "x", summary = "y";
  Get_Hardware_Fingerprint(digest, summary);
  EXPECT_EQ(digest, "");
  EXPECT_EQ(summary, "");
  Init_Hardware_Fingerprint();
  Get_Hardware_Fingerprint(digest, summary);
  KW_string expected_digest, expected_summary;
  Compute_Hardware_Fingerprint(expected_digest, expected_summary);
  EXPECT_EQ(digest, expected_digest);
  EXPECT_EQ(summary, expected_summary);
  EXPECT_EQ(digest.size(), 32u);
}

// Computed, stored and read from many threads at once: every computation gives the one
// fingerprint, the devices are queried once, the adapters once per computation or query,
// and a reader gets either nothing (before any store) or the whole stored pair.
TEST_F(InjectedFingerprint, ComputedStoredAndReadFromManyThreadsAtOnceGiveTheOneFingerprint) {
  KW_string expected_digest, expected_summary;
  ASSERT_TRUE(Compute_Hardware_Fingerprint(expected_digest, expected_summary));
  // The reference run has filled the lists, so they are emptied and the counters zeroed; otherwise
  // the threads would never have to compete for the first device query.
  Reset_Hardware_Fingerprint_For_Test();
  Source.DeviceQueries = 0;
  Source.AdapterQueries = 0;
  std::atomic<int> adapter_reads{0};
  std::atomic<int> caller{0};
  const std::vector<std::string> answers = kw_test::Answers_At_Once([&] {
    const int me = caller.fetch_add(1);
    for (int i = 0; i < 20; ++i) {
      KW_string digest, summary;
      // Each call starts at a different operation because of its own number, and 20 rounds take it
      // through each of the four cases five times.
      switch ((me + i) % 4) {
        case 0:
          Compute_Hardware_Fingerprint(digest, summary);
          adapter_reads.fetch_add(1);
          if (digest != expected_digest || summary != expected_summary) return std::string("computed ") + summary;
          break;
        case 1:
          Init_Hardware_Fingerprint();
          adapter_reads.fetch_add(1);
          break;
        case 2:
          Get_Hardware_Fingerprint(digest, summary);
          // Both texts empty or both as expected is accepted; one without the other would mean
          // that the pair was not stored or copied as a unit.
          if (!(digest.empty() && summary.empty()) && !(digest == expected_digest && summary == expected_summary)) {
            return std::string("read ") + digest + " " + summary;
          }
          break;
        default:
          if (!Query_Network_Adapters()) return std::string("adapters");
          adapter_reads.fetch_add(1);
      }
    }
    return std::string("one fingerprint");
  });
  for (const std::string& answer : answers) EXPECT_EQ(answer, "one fingerprint");
  // Holds only if testing for empty lists and filling them happen under one hold of the lock;
  // otherwise two threads could both find them empty and query.
  EXPECT_EQ(Source.DeviceQueries, 1);
  EXPECT_EQ(Source.AdapterQueries, adapter_reads.load());
  KW_string digest, summary;
  Get_Hardware_Fingerprint(digest, summary);
  EXPECT_EQ(digest, expected_digest);
  EXPECT_EQ(summary, expected_summary);
}

// ---- Linux records ----

TEST(MachineFingerprint, LinuxFactsBecomeRecords) {
  // Model 158 is 0x9E: its high digit 9 goes to the extended model bits and E to the low model
  // digit, giving 906EA. Families above 15 store 15 in the base field and the rest in the extended
  // one, so 23 becomes F with 8 and 26 becomes F with 0xB.
  EXPECT_EQ(Make_Processor_Signature(6, 158, 10), 0x000906EAu);
  EXPECT_EQ(Make_Processor_Signature(23, 1, 2), 0x00800F12u);
  EXPECT_EQ(Make_Processor_Signature(26, 2, 1), 0x00B00F21u);
  EXPECT_EQ(Make_Processor_Signature(5, 8, 0), 0x00000580u);

  ProcessorFacts cpu;
  cpu.PackageId = 1;
  cpu.Architecture = "x86_64";
  cpu.Vendor = "GenuineIntel";
  cpu.ModelName = "Intel(R) Xeon(R)";
  cpu.Family = 6;
  cpu.Model = 158;
  cpu.Stepping = 10;
  cpu.CurrentMHz = 3000;
  cpu.MaxMHz = 4000;
  cpu.Cores = 4;
  cpu.LogicalProcessors = 8;
  cpu.L2CacheKB = 1024;
  cpu.L3CacheKB = 8192;
  ProcessorInfoList processors;
  Make_Processor_Records({cpu}, "HOST", processors);
  ASSERT_EQ(processors.Get_Count(), 1);
  const ProcessorInfoClass& p = processors[0];
  EXPECT_EQ(p.Name, u"Intel(R) Xeon(R)");
  EXPECT_EQ(p.Manufacturer, u"GenuineIntel");
  EXPECT_EQ(p.Description, u"x86_64 Family 6 Model 158 Stepping 10");
  EXPECT_EQ(p.DeviceID, u"CPU1");
  EXPECT_EQ(p.ProcessorId, u"000906EA");
  EXPECT_EQ(p.Stepping, u"10");
  EXPECT_EQ(p.Revision, (158 << 8) | 10);
  EXPECT_EQ(p.SystemName, u"HOST");
  EXPECT_EQ(p.NumberOfCores, 4u);
  EXPECT_EQ(p.NumberOfLogicalProcessors, 8u);
  EXPECT_EQ(p.MaxClockSpeed, 4000u);
  EXPECT_EQ(p.L3CacheSize, 8192u);

  DiskFacts disk;
  disk.Serial = "S3Z9";
  disk.Model = "SSD";
  disk.Vendor = "ATA";
  // Needs more than 32 bits on purpose: the record keeps only the low 32, so the leading 1 is lost
  // and 0x23456789 remains.
  disk.SizeBytes = 0x1'2345'6789ull;
  PhysicalMediaInfoList media;
  // The same disk twice still gives two records, and the drive number in the tag comes from the
  // position in the list.
  Make_Physical_Media_Records({disk, disk}, media);
  ASSERT_EQ(media.Get_Count(), 2);
  EXPECT_EQ(media[0].Tag, u"\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(media[1].Tag, u"\\\\.\\PHYSICALDRIVE1");
  EXPECT_EQ(media[0].SerialNumber, u"S3Z9");
  EXPECT_EQ(media[0].Capacity, 0x23456789u);

  VideoAdapterFacts card;
  card.VendorId = 0x10DE;
  card.DeviceId = 0x1C82;
  card.Driver = "nvidia";
  VideoAdapterFacts off = card;
  off.Enabled = false;
  // The first card has no module version, so its driver name stands in for it; this one shows that
  // a version takes precedence.
  off.DriverVersion = "1.2";
  VideoControllerInfoList video;
  Make_Video_Controller_Records({card, off}, video);
  ASSERT_EQ(video.Get_Count(), 2);
  EXPECT_EQ(video[0].DeviceID, u"VideoController1");
  EXPECT_EQ(video[0].AdapterCompatibility, u"10DE");
  EXPECT_EQ(video[0].Name, u"Video Adapter 10DE:1C82");
  EXPECT_EQ(video[0].PNPDeviceID, u"PCI\\VEN_10DE&DEV_1C82");
  EXPECT_EQ(video[0].DriverVersion, u"nvidia");
  EXPECT_EQ(video[0].Availability, 3);
  EXPECT_EQ(video[1].Availability, 8);
  EXPECT_EQ(video[1].DriverVersion, u"1.2");

  NetworkAdapterFacts eth;
  eth.Name = "eth0";
  eth.Address[0] = 0xAB;
  eth.Address[5] = 0xCD;
  eth.InterfaceType = ADAPTER_TYPE_ETHERNET;
  eth.Mtu = 1500;
  NetworkAdapterInfoList adapters;
  Make_Network_Adapter_Records({eth}, adapters);
  ASSERT_EQ(adapters.Get_Count(), 1);
  EXPECT_EQ(adapters[0].AdapterName, "eth0");
  EXPECT_EQ(adapters[0].FriendlyName, u"eth0");
  EXPECT_EQ(adapters[0].PhysicalAddress[5], 0xCD);
  EXPECT_EQ(adapters[0].InterfaceType, 6u);
}

TEST(MachineFingerprint, LinuxGatheringOnThisMachine) {
  Reset_Hardware_Fingerprint_For_Test();
  LinuxHardwareRecordSourceClass source;
  ProcessorInfoList processors;
  PhysicalMediaInfoList media;
  VideoControllerInfoList video;
  // The result is not checked, because a failed source returns false yet leaves the records it did
  // fill, and the test needs only the processors.
  source.Query_Devices(processors, media, video);
  ASSERT_GT(processors.Get_Count(), 0);
  EXPECT_FALSE(processors[0].Name.empty() && processors[0].Manufacturer.empty());
  EXPECT_GE(processors[0].NumberOfLogicalProcessors, 1u);

  KW_string digest, summary;
  // No source is installed here, so this goes through the default Linux one and gathers again,
  // independently of the local lists above.
  ASSERT_TRUE(Compute_Hardware_Fingerprint(digest, summary));
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(summary[0], 'N');
  EXPECT_EQ(summary.find(' '), std::string::npos);
  EXPECT_EQ(summary.find(':'), std::string::npos);
  EXPECT_EQ(summary.find("C00-"), std::string::npos);  // processors were found
  Reset_Hardware_Fingerprint_For_Test();
}

}  // namespace
