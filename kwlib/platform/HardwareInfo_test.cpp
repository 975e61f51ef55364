/*
 * Checks the hardware queries against small fake procfs and sysfs trees, each built in its own
 * temporary folder and removed afterwards. A test writes the files, passes the folder as root and
 * compares the returned records with values worked out from the written texts. The trees mix
 * ordinary entries with ones that must be skipped, are incomplete or sort differently by text than
 * by number. The last test runs on the real machine and asserts only loose facts.
 */
#include "platform/HardwareInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fake procfs/sysfs tree in a temporary folder.
class FakeRoot {
 public:
  FakeRoot() {
    // The process id separates test processes running at the same time, and the counter separates
    // several trees within one process.
    Root = fs::temp_directory_path() / ("kw-hardware-" + std::to_string(getpid()) + "-" + std::to_string(++Counter));
    fs::create_directories(Root);
  }
  ~FakeRoot() {
    // With an error argument remove_all reports failure instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code error;
    fs::remove_all(Root, error);
  }
  void File(const std::string& path, const std::string& text) {
    // Paths are given without a leading slash, because joining an absolute path would replace
    // Root.
    const fs::path full = Root / path;
    fs::create_directories(full.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // query reads it. Binary mode and the string's own length preserve zero bytes.
    std::ofstream(full, std::ios::binary) << text;
  }
  void Folder(const std::string& path) { fs::create_directories(Root / path); }
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories((Root / path).parent_path());
    // The target is stored as given. A relative one would be resolved from the link's folder, so
    // the tests pass absolute targets.
    fs::create_symlink(target, Root / path);
  }
  std::string Path() const { return Root.string(); }

 private:
  static inline int Counter = 0;
  fs::path Root;
};

void Adapter(FakeRoot& root, const std::string& name, const std::string& address, int type, int index,
             bool device) {
  const std::string base = "sys/class/net/" + name + "/";
  root.File(base + "address", address + "\n");
  root.File(base + "mtu", "1500\n");
  root.File(base + "type", std::to_string(type) + "\n");
  root.File(base + "ifindex", std::to_string(index) + "\n");
  // The device folder marks the adapter as physical. Without it, hardware type 1 is reported as
  // ADAPTER_TYPE_OTHER.
  if (device) root.Folder(base + "device");
}

TEST(HardwareInfo, NetworkAdapters) {
  FakeRoot root;
  Adapter(root, "lo", "00:00:00:00:00:00", 772, 1, false);
  Adapter(root, "wlan0", "aa:bb:cc:dd:ee:ff", 1, 3, true);
  // The wireless folder is all that distinguishes wlan0 from a wired adapter here, since it also
  // has type 1 and a device folder.
  root.Folder("sys/class/net/wlan0/wireless");
  Adapter(root, "eth0", "00:11:22:33:44:55", 1, 2, true);
  Adapter(root, "docker0", "02:42:ac:11:00:02", 1, 4, false);
  // A 20-byte address tests the cut to 8 bytes. Type 32 is not one the code tells apart, so the
  // adapter is reported as other even with a device folder.
  Adapter(root, "ib0", "80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0f:7c:71", 32, 5, true);
  Adapter(root, "tun0", "", 65534, 6, false);

  std::vector<NetworkAdapterFacts> adapters;
  ASSERT_TRUE(Query_Network_Adapter_Facts(adapters, root.Path()));
  ASSERT_EQ(adapters.size(), 6u);
  // Neither the order of creation nor the order by name, so it shows that the sort uses ifindex.
  const char* names[] = {"lo", "eth0", "wlan0", "docker0", "ib0", "tun0"};  // ifindex order
  const uint32_t types[] = {ADAPTER_TYPE_LOOPBACK, ADAPTER_TYPE_ETHERNET, ADAPTER_TYPE_WIRELESS,
                            ADAPTER_TYPE_OTHER,    ADAPTER_TYPE_OTHER,    ADAPTER_TYPE_TUNNEL};
  for (size_t i = 0; i < adapters.size(); ++i) {
    EXPECT_EQ(adapters[i].Name, names[i]);
    EXPECT_EQ(adapters[i].InterfaceType, types[i]) << names[i];
    EXPECT_EQ(adapters[i].Mtu, 1500u);
  }
  const uint8_t eth0[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(adapters[1].Address), 8),
            std::string(reinterpret_cast<const char*>(eth0), 8));
  EXPECT_EQ(adapters[1].AddressLength, 6u);
  EXPECT_EQ(adapters[4].AddressLength, 8u);  // the first 8 bytes of a 20-byte address
  EXPECT_EQ(adapters[4].Address[7], 0x00);
  EXPECT_EQ(adapters[4].Address[4], 0xFE);
  EXPECT_EQ(adapters[5].AddressLength, 0u);

  std::vector<NetworkAdapterFacts> none;
  EXPECT_FALSE(Query_Network_Adapter_Facts(none, root.Path() + "/missing"));
  EXPECT_TRUE(none.empty());
}

TEST(HardwareInfo, ProcessorsPerPackage) {
  FakeRoot root;
  std::string cpuinfo;
  // Four logical processors in two packages: cpu / 2 gives packages 0, 0, 1, 1 and cpu % 2 gives
  // core ids 0, 1, 0, 1.
  for (int cpu = 0; cpu < 4; ++cpu) {
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\n";
    cpuinfo += "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n";
    cpuinfo += "model name\t: Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz\nstepping\t: 10\n";
    cpuinfo += "cpu MHz\t\t: 3700.123\n";
    cpuinfo += "physical id\t: " + std::to_string(cpu / 2) + "\n";
    cpuinfo += "core id\t\t: " + std::to_string(cpu % 2) + "\n";
    // Only package 0 states its core count. Package 1 has to fall back to counting distinct core
    // ids, which gives 2.
    if (cpu < 2) cpuinfo += "cpu cores\t: 6\n";
    cpuinfo += "flags\t\t: fpu vme\n\n";
  }
  root.File("proc/cpuinfo", cpuinfo);
  // A level 1 cache, which must not end up in the L2 or L3 field.
  root.File("sys/devices/system/cpu/cpu0/cache/index0/level", "1\n");
  root.File("sys/devices/system/cpu/cpu0/cache/index0/size", "32K\n");
  root.File("sys/devices/system/cpu/cpu0/cache/index2/level", "2\n");
  root.File("sys/devices/system/cpu/cpu0/cache/index2/size", "256K\n");
  root.File("sys/devices/system/cpu/cpu0/cache/index3/level", "3\n");
  root.File("sys/devices/system/cpu/cpu0/cache/index3/size", "12M\n");
  root.File("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");

  std::vector<ProcessorFacts> processors;
  ASSERT_TRUE(Query_Processor_Facts(processors, root.Path()));
  ASSERT_EQ(processors.size(), 2u);
  const ProcessorFacts& first = processors[0];
  EXPECT_EQ(first.PackageId, 0);
  EXPECT_EQ(first.Vendor, "GenuineIntel");
  EXPECT_EQ(first.ModelName, "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz");
  EXPECT_EQ(first.Family, 6u);
  EXPECT_EQ(first.Model, 158u);
  EXPECT_EQ(first.Stepping, 10u);
  // The fraction of 3700.123 is dropped.
  EXPECT_EQ(first.CurrentMHz, 3700u);
  EXPECT_EQ(first.MaxMHz, 4700u);
  EXPECT_EQ(first.Cores, 6u);
  // Counted from the two blocks of the package, independently of the 6 cores that the text states.
  EXPECT_EQ(first.LogicalProcessors, 2u);
  EXPECT_EQ(first.L2CacheKB, 256u);
  EXPECT_EQ(first.L3CacheKB, 12u * 1024);
  const ProcessorFacts& second = processors[1];
  EXPECT_EQ(second.PackageId, 1);
  EXPECT_EQ(second.Cores, 2u);  // no "cpu cores": the distinct core ids
  EXPECT_EQ(second.L2CacheKB, 0u);  // cpu2 has no cache folder
  EXPECT_EQ(second.MaxMHz, 0u);

  std::vector<ProcessorFacts> missing;
  EXPECT_FALSE(Query_Processor_Facts(missing, root.Path() + "/missing"));
}

TEST(HardwareInfo, ProcessorsWithoutPackageIds) {
  FakeRoot root;
  // Without "physical id" both processors fall into package 0, and without "core id" the core
  // count equals the logical count. "Processor" must be read as the model name and not confused
  // with the index key.
  root.File("proc/cpuinfo", "processor\t: 0\nProcessor\t: ARMv7 rev 4\n\nprocessor\t: 1\n\n");
  std::vector<ProcessorFacts> processors;
  ASSERT_TRUE(Query_Processor_Facts(processors, root.Path()));
  ASSERT_EQ(processors.size(), 1u);
  EXPECT_EQ(processors[0].ModelName, "ARMv7 rev 4");
  EXPECT_EQ(processors[0].LogicalProcessors, 2u);
  EXPECT_EQ(processors[0].Cores, 2u);
}

// A fact file is read up to 16 MiB: one of that size is taken, one a byte larger is not,
// and a device in its place (no end) is read no further.
TEST(HardwareInfo, FactFilesAreReadUpTo16MiB) {
  const size_t limit = 16 * 1024 * 1024;
  const std::string block = "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\n\n";
  for (const size_t size : {limit, limit + 1}) {
    FakeRoot root;
    // The padding consists of blank lines, which add no processor block, so the file size alone
    // decides the outcome.
    root.File("proc/cpuinfo", block + std::string(size - block.size(), '\n'));
    std::vector<ProcessorFacts> processors;
    EXPECT_EQ(Query_Processor_Facts(processors, root.Path()), size == limit) << size;
    EXPECT_EQ(processors.size(), size == limit ? 1u : 0u) << size;
  }
  FakeRoot device;
  // Reading zeros has no natural end, so the test finishes only because the reader gives up once
  // past its limit.
  device.Link("proc/cpuinfo", "/dev/zero");
  std::vector<ProcessorFacts> processors;
  EXPECT_FALSE(Query_Processor_Facts(processors, device.Path()));
}

TEST(HardwareInfo, Disks) {
  FakeRoot root;
  root.File("sys/block/sda/size", "1953525168\n");
  root.File("sys/block/sda/removable", "0\n");
  root.File("sys/block/sda/device/vendor", "ATA     \n");
  root.File("sys/block/sda/device/model", "Samsung SSD 860 \n");
  // The length 14 is passed explicitly because the text starts with a zero byte, which would
  // otherwise end it. Four header bytes are followed by 0x0A = 10 bytes of serial, two of them
  // leading blanks to be trimmed.
  root.File("sys/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x0A  S3Z9NB0K", 14));
  // There is no removable file for this disk, and an unreadable flag must not exclude it.
  root.File("sys/block/nvme0n1/size", "100\n");
  root.File("sys/block/nvme0n1/device/serial", "  NVME123  \n");
  root.File("sys/block/nvme0n1/device/model", "Fast NVMe\n");
  // A serial directly in the disk's folder and without a line end. The empty device folder below
  // is enough for the disk to be listed.
  root.File("sys/block/vda/serial", "virtio-serial");
  root.Folder("sys/block/vda/device");
  // Has a device folder but is removable, so it must be skipped. The loop0 entry below is skipped
  // for having no device folder.
  root.File("sys/block/sdb/removable", "1\n");
  root.Folder("sys/block/sdb/device");
  root.File("sys/block/loop0/size", "0\n");

  std::vector<DiskFacts> disks;
  ASSERT_TRUE(Query_Disk_Facts(disks, root.Path()));
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Name, "nvme0n1");
  EXPECT_EQ(disks[0].Serial, "NVME123");
  EXPECT_EQ(disks[0].SizeBytes, 51200u);
  EXPECT_EQ(disks[1].Name, "sda");
  EXPECT_EQ(disks[1].Vendor, "ATA");
  EXPECT_EQ(disks[1].Model, "Samsung SSD 860");
  EXPECT_EQ(disks[1].Serial, "S3Z9NB0K");
  EXPECT_EQ(disks[1].SizeBytes, 1953525168ull * 512);
  EXPECT_EQ(disks[2].Name, "vda");
  EXPECT_EQ(disks[2].Serial, "virtio-serial");
}

TEST(HardwareInfo, VideoAdapters) {
  FakeRoot root;
  std::vector<VideoAdapterFacts> video;
  EXPECT_TRUE(Query_Video_Adapter_Facts(video, root.Path()));  // no DRM: none
  EXPECT_TRUE(video.empty());

  root.File("sys/class/drm/card10/device/vendor", "0x8086\n");
  root.File("sys/class/drm/card10/device/device", "0x3e92\n");
  root.File("sys/class/drm/card10/device/enable", "0\n");
  root.File("sys/class/drm/card2/device/vendor", "0x10de\n");
  root.File("sys/class/drm/card2/device/device", "0x1c82\n");
  root.File("sys/class/drm/card2/device/enable", "1\n");
  root.Folder("bus/pci/drivers/nvidia");
  // The driver name comes from the last component of the link's target, which here is a folder
  // elsewhere in the fake tree.
  root.Link("sys/class/drm/card2/device/driver", root.Path() + "/bus/pci/drivers/nvidia");
  root.File("sys/module/nvidia/version", "535.104.05\n");
  // A connector and a render node: neither name is "card" followed by digits alone, so neither may
  // appear in the result.
  root.Folder("sys/class/drm/card2-HDMI-A-1");
  root.File("sys/class/drm/renderD128/device/vendor", "0x10de\n");

  ASSERT_TRUE(Query_Video_Adapter_Facts(video, root.Path()));
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].Card, "card2");  // numeric order
  EXPECT_EQ(video[0].VendorId, 0x10DEu);
  EXPECT_EQ(video[0].DeviceId, 0x1C82u);
  EXPECT_EQ(video[0].Driver, "nvidia");
  EXPECT_EQ(video[0].DriverVersion, "535.104.05");
  EXPECT_TRUE(video[0].Enabled);
  EXPECT_EQ(video[1].Card, "card10");
  EXPECT_EQ(video[1].VendorId, 0x8086u);
  EXPECT_FALSE(video[1].Enabled);
  // This card has no driver link, which leaves the text empty and does not drop the card.
  EXPECT_EQ(video[1].Driver, "");
}

TEST(HardwareInfo, ThisMachineHasProcessorFacts) {
  std::vector<ProcessorFacts> processors;
  // No root is passed, so this reads the real /proc and /sys and needs a Linux system that
  // provides them.
  ASSERT_TRUE(Query_Processor_Facts(processors));
  ASSERT_FALSE(processors.empty());
  // Either text is enough, because not every architecture's cpuinfo has both.
  EXPECT_FALSE(processors[0].ModelName.empty() && processors[0].Vendor.empty());
  EXPECT_GE(processors[0].LogicalProcessors, 1u);
  EXPECT_FALSE(processors[0].Architecture.empty());
  std::vector<NetworkAdapterFacts> adapters;
  EXPECT_TRUE(Query_Network_Adapter_Facts(adapters));
  std::vector<DiskFacts> disks;
  EXPECT_TRUE(Query_Disk_Facts(disks));
  std::vector<VideoAdapterFacts> video;
  EXPECT_TRUE(Query_Video_Adapter_Facts(video));
}

}  // namespace
