// Hardware facts of this machine, read from procfs and sysfs: network adapters,
// processor packages, disks and video adapters. The machine fingerprint
// (KWCore/MachineFingerprint.h) turns them into its records.
//
// Sources (every path below is taken under `root`, "" for the real machine):
//   network adapters  /sys/class/net/<name>/{address,mtu,type,ifindex}; a `device` link
//                     marks a physical adapter, a `wireless` or `phy80211` entry a
//                     wireless one. Sorted by ifindex.
//   processors        /proc/cpuinfo, one record per "physical id" (package), in
//                     package order; cache sizes from
//                     /sys/devices/system/cpu/cpu<N>/cache/index*/{level,size} and the
//                     maximum clock from .../cpu<N>/cpufreq/cpuinfo_max_freq of the
//                     package's first processor, where they exist.
//   disks             /sys/block/<name> entries with a `device` link that are not
//                     removable, sorted by name: size (512-byte sectors), device/vendor,
//                     device/model, and the serial from <name>/serial, device/serial or
//                     the unit serial number page device/vpd_pg80, whichever is readable.
//   video adapters    /sys/class/drm/card<N>/device: vendor and device ids, the driver
//                     (the `driver` link's name, its /sys/module/<driver>/version), and
//                     `enable` ("0": off line). Sorted by N; none when there is no DRM.
// Texts are trimmed of surrounding blanks and line ends; a value that cannot be read
// is empty or 0.
//
// Thread safety: the functions read files only and may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Types.h"

// Interface type codes of the original platform's adapter list.
enum AdapterInterfaceType : uint32_t {
  ADAPTER_TYPE_OTHER = 1,
  ADAPTER_TYPE_ETHERNET = 6,
  ADAPTER_TYPE_PPP = 23,
  ADAPTER_TYPE_LOOPBACK = 24,
  ADAPTER_TYPE_WIRELESS = 71,
  ADAPTER_TYPE_TUNNEL = 131,
};

struct NetworkAdapterFacts {
  KW_string Name;
  uint8_t Address[8] = {};  // the hardware address, zero-padded
  uint32_t AddressLength = 0;
  uint32_t Mtu = 0;
  // ADAPTER_TYPE_ETHERNET only for physical, wired Ethernet adapters; virtual Ethernet
  // devices (bridges, veth, ifb) are ADAPTER_TYPE_OTHER, so containers and VPNs that
  // come and go do not change the fingerprint.
  uint32_t InterfaceType = ADAPTER_TYPE_OTHER;
  int32_t Index = 0;
};

struct ProcessorFacts {
  int32_t PackageId = 0;
  KW_string Architecture;  // uname's machine, e.g. "x86_64"
  KW_string Vendor;        // "vendor_id"
  KW_string ModelName;     // "model name" (else "Processor", "cpu model" or "cpu")
  uint32_t Family = 0;     // "cpu family"
  uint32_t Model = 0;      // "model"
  uint32_t Stepping = 0;   // "stepping"
  uint32_t CurrentMHz = 0; // "cpu MHz"
  uint32_t MaxMHz = 0;     // cpufreq maximum, 0 when unknown
  uint32_t Cores = 0;      // "cpu cores", else the distinct "core id"s of the package
  uint32_t LogicalProcessors = 0;
  uint32_t L2CacheKB = 0;
  uint32_t L3CacheKB = 0;
};

struct DiskFacts {
  KW_string Name;  // e.g. "sda", "nvme0n1"
  KW_string Vendor;
  KW_string Model;
  KW_string Serial;
  uint64_t SizeBytes = 0;
};

struct VideoAdapterFacts {
  KW_string Card;  // e.g. "card0"
  uint32_t VendorId = 0;
  uint32_t DeviceId = 0;
  KW_string Driver;
  KW_string DriverVersion;
  bool Enabled = true;
};

// Each returns false when its source does not exist (the list is then empty).
bool Query_Network_Adapter_Facts(std::vector<NetworkAdapterFacts>& out, const KW_string& root = KW_string());
bool Query_Processor_Facts(std::vector<ProcessorFacts>& out, const KW_string& root = KW_string());
bool Query_Disk_Facts(std::vector<DiskFacts>& out, const KW_string& root = KW_string());
// True with an empty list when the machine has no DRM devices.
bool Query_Video_Adapter_Facts(std::vector<VideoAdapterFacts>& out, const KW_string& root = KW_string());
