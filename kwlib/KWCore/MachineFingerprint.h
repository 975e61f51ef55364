// The machine fingerprint: a readable summary of the network adapters, processors,
// disks and video adapter, and an MD5 digest over identifying values of the same
// hardware. The launcher computes both once at start-up (Init_Hardware_Fingerprint);
// the crash reporter sends them and the IPC system builds a per-process identity from
// the digest (Get_Hardware_Fingerprint).
//
// Recipe (Build_Hardware_Fingerprint). The digest input is a 4096-byte buffer filled
// from the start; a piece is appended only while the filled length plus the piece
// stays below 4096, otherwise it is skipped. In order:
//   1. every adapter of interface type 6 (Ethernet): its 8 address bytes.
//      Summary "N%02d-" (the number of such adapters, appended or not).
//   2. every processor record that counts (any of Description, Name, ProcessorId,
//      SystemName, UniqueId non-empty): those five texts, in that order, each as its
//      UTF-16 code units (little-endian, no terminator), each a piece of its own.
//      Summary "C%02d-L%02d-": the sums of NumberOfCores and NumberOfLogicalProcessors,
//      each record adding at least 1.
//   3. summary "PL2%d-Pl3%d-PF%d-PS%s-PT%d-PR%d-PV%s-PC%d-PM%s-" from the first record
//      when it counts (zeros and empty texts otherwise): L2CacheSize, L3CacheSize,
//      Family, Stepping, ProcessorType, Revision, Version, the larger of
//      CurrentClockSpeed and MaxClockSpeed, Manufacturer.
//   4. every disk record whose Tag contains "PHYSICALDRIVE" (case-sensitive): its
//      SerialNumber (UTF-16). Summary "D%02d-".
//   5. every video record with a DeviceID and an Availability other than 8 (off line):
//      its DeviceID (UTF-16). Summary "VAC%s-VAM%u-VDV%s-VN%s-VMT%d" (AdapterCompatibility,
//      AdapterRAM, DriverVersion, Name, VideoMemoryType) from the first such record, or
//      else from the last record when it has a DeviceID; nothing without one.
//   The summary is built as UTF-16; every blank becomes '_' and every ':' "%3A"; it is
//   stored as UTF-8. The digest text is the MD5 of the filled bytes as 32 upper-case
//   hex digits ("%02X" per byte), appended to the digest out text.
//
// Linux facts (platform/HardwareInfo.h) fill the records as follows; every field not
// named stays zero or empty. The digest cannot equal the one the original platform
// computes for the same machine.
//   NetworkAdapterInfoClass   AdapterName = interface name; Description and
//       FriendlyName = the name as UTF-16; PhysicalAddress = the hardware address,
//       first 8 bytes, zero-padded; Mtu; InterfaceType = 6 for physical wired
//       Ethernet, 71 wireless, 24 loopback, 23 PPP, 131 tunnels, 1 anything else
//       (virtual Ethernet devices included).
//   ProcessorInfoClass (one per processor package)   Name = "model name";
//       Manufacturer = "vendor_id"; Description = "<machine> Family <f> Model <m>
//       Stepping <s>"; DeviceID and SocketDesignation = "CPU<package id>"; Family =
//       "cpu family"; Stepping = "stepping" as text; Revision = model << 8 | stepping;
//       ProcessorId = the CPUID signature rebuilt from family, model and stepping as 8
//       hex digits (x86 only, else empty); CurrentClockSpeed = "cpu MHz";
//       MaxClockSpeed = the cpufreq maximum in MHz; L2CacheSize and L3CacheSize in KB;
//       NumberOfCores; NumberOfLogicalProcessors = the package's processors;
//       ProcessorType = 3 (central processor); Role = "CPU"; SystemName = the computer
//       name (platform/SystemInfo.h).
//   PhysicalMediaInfoClass (one per fixed disk)   Tag and Name =
//       "\\.\PHYSICALDRIVE<n>" numbered in disk-name order; SerialNumber; Model;
//       Manufacturer = the vendor; Capacity = the low 32 bits of the size in bytes;
//       CreationClassName = "Win32_PhysicalMedia".
//   VideoControllerInfoClass (one per DRM card)   DeviceID = "VideoController<n>"
//       (from 1); AdapterCompatibility = the PCI vendor id as 4 hex digits; Name =
//       "Video Adapter <vendor>:<device>" (hex); PNPDeviceID =
//       "PCI\VEN_<vendor>&DEV_<device>"; DriverVersion = the driver's module version,
//       else the driver's name; InstalledDisplayDrivers = the driver's name;
//       Availability = 3 (running), 8 when the device is disabled; VideoMemoryType = 2
//       (unknown).
//
// The records come from a HardwareRecordSourceClass: the Linux one by default (never
// destroyed, so threads may query while the process exits); tests install their own
// (Set_Hardware_Record_Source) to inject records.
//
// Thread safety: every function may run on any thread; the process-wide lists,
// texts and the source are kept under one lock.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "KWCore/DynamicArray.h"
#include "platform/HardwareInfo.h"
#include "platform/Types.h"

inline constexpr size_t HARDWARE_FINGERPRINT_INPUT_BYTES = 4096;
inline constexpr uint32_t ADAPTER_INTERFACE_ETHERNET = 6;
inline constexpr uint16_t VIDEO_AVAILABILITY_OFF_LINE = 8;

struct ProcessorInfoClass {
  uint32_t CurrentClockSpeed = 0;
  KW_wstring Description;
  KW_wstring DeviceID;
  uint16_t Family = 0;
  uint32_t L2CacheSize = 0;
  uint32_t L2CacheSpeed = 0;
  uint32_t L3CacheSize = 0;
  uint32_t L3CacheSpeed = 0;
  KW_wstring Manufacturer;
  uint32_t MaxClockSpeed = 0;
  KW_wstring Name;
  uint32_t NumberOfCores = 0;
  uint32_t NumberOfLogicalProcessors = 0;
  KW_wstring OtherFamilyDescription;
  KW_wstring PNPDeviceID;
  KW_wstring ProcessorId;
  uint16_t ProcessorType = 0;
  uint16_t Revision = 0;
  KW_wstring Role;
  KW_wstring SocketDesignation;
  KW_wstring Stepping;
  KW_wstring SystemName;
  KW_wstring UniqueId;
  KW_wstring Version;
};

struct PhysicalMediaInfoClass {
  KW_wstring Caption;
  KW_wstring Description;
  KW_wstring Name;
  KW_wstring Status;
  KW_wstring CreationClassName;
  KW_wstring Manufacturer;
  KW_wstring Model;
  KW_wstring SKU;
  KW_wstring SerialNumber;
  KW_wstring Tag;
  KW_wstring Version;
  KW_wstring PartNumber;
  KW_wstring OtherIdentifyingInfo;
  uint32_t Capacity = 0;
  uint16_t MediaType = 0;
  KW_wstring MediaDescription;
};

struct VideoControllerInfoClass {
  KW_wstring AdapterCompatibility;
  KW_wstring AdapterDACType;
  uint32_t AdapterRAM = 0;
  uint16_t Availability = 0;
  KW_wstring Caption;
  uint32_t ColorTableEntries = 0;
  uint32_t ConfigManagerErrorCode = 0;
  bool ConfigManagerUserConfig = false;
  KW_wstring CreationClassName;
  uint32_t CurrentBitsPerPixel = 0;
  uint32_t CurrentHorizontalResolution = 0;
  uint32_t CurrentNumberOfColumns = 0;
  uint32_t CurrentNumberOfRows = 0;
  uint32_t CurrentRefreshRate = 0;
  uint16_t CurrentScanMode = 0;
  uint32_t CurrentVerticalResolution = 0;
  KW_wstring Description;
  KW_wstring DeviceID;
  uint32_t DeviceSpecificPens = 0;
  uint32_t DitherType = 0;
  KW_wstring DriverVersion;
  bool ErrorCleared = false;
  KW_wstring ErrorDescription;
  uint32_t ICMIntent = 0;
  uint32_t ICMMethod = 0;
  KW_wstring InfFilename;
  KW_wstring InfSection;
  KW_wstring InstalledDisplayDrivers;
  uint32_t LastErrorCode = 0;
  uint32_t MaxMemorySupported = 0;
  uint32_t MaxNumberControlled = 0;
  uint32_t MaxRefreshRate = 0;
  uint32_t MinRefreshRate = 0;
  bool Monochrome = false;
  KW_wstring Name;
  uint16_t NumberOfColorPlanes = 0;
  uint32_t NumberOfVideoPages = 0;
  KW_wstring PNPDeviceID;
  bool PowerManagementSupported = false;
  uint16_t ProtocolSupported = 0;
  uint32_t ReservedSystemPaletteEntries = 0;
  uint32_t SpecificationVersion = 0;
  KW_wstring Status;
  uint16_t StatusInfo = 0;
  KW_wstring SystemCreationClassName;
  KW_wstring SystemName;
  uint32_t SystemPaletteEntries = 0;
  uint16_t VideoArchitecture = 0;
  uint16_t VideoMemoryType = 0;
  uint16_t VideoMode = 0;
  KW_wstring VideoModeDescription;
  KW_wstring VideoProcessor;
};

struct NetworkAdapterInfoClass {
  KW_string AdapterName;
  KW_wstring Description;
  KW_wstring FriendlyName;
  uint8_t PhysicalAddress[8] = {};
  uint32_t Mtu = 0;
  uint32_t InterfaceType = 0;
};

using ProcessorInfoList = DynamicArrayClass<ProcessorInfoClass>;
using PhysicalMediaInfoList = DynamicArrayClass<PhysicalMediaInfoClass>;
using VideoControllerInfoList = DynamicArrayClass<VideoControllerInfoClass>;
using NetworkAdapterInfoList = DynamicArrayClass<NetworkAdapterInfoClass>;

// Where the records come from. The lists are empty when a query starts.
class HardwareRecordSourceClass {
 public:
  virtual ~HardwareRecordSourceClass() = default;
  // Processors, physical media and video controllers; false when a source failed (the
  // lists keep what was filled).
  virtual bool Query_Devices(ProcessorInfoList& processors, PhysicalMediaInfoList& media,
                             VideoControllerInfoList& video) = 0;
  virtual bool Query_Network_Adapters(NetworkAdapterInfoList& adapters) = 0;
};

// The records of this machine's procfs and sysfs (under `root`, "" for the real ones).
class LinuxHardwareRecordSourceClass : public HardwareRecordSourceClass {
 public:
  explicit LinuxHardwareRecordSourceClass(KW_string root = KW_string()) : Root(std::move(root)) {}
  bool Query_Devices(ProcessorInfoList& processors, PhysicalMediaInfoList& media,
                     VideoControllerInfoList& video) override;
  bool Query_Network_Adapters(NetworkAdapterInfoList& adapters) override;

 private:
  KW_string Root;
};

// The Linux facts as records (the mapping documented above); each appends.
void Make_Network_Adapter_Records(const std::vector<NetworkAdapterFacts>& facts, NetworkAdapterInfoList& out);
void Make_Processor_Records(const std::vector<ProcessorFacts>& facts, const KW_string& system_name,
                            ProcessorInfoList& out);
void Make_Physical_Media_Records(const std::vector<DiskFacts>& facts, PhysicalMediaInfoList& out);
void Make_Video_Controller_Records(const std::vector<VideoAdapterFacts>& facts, VideoControllerInfoList& out);
// The CPUID leaf-1 signature of an x86 family, model and stepping.
uint32_t Make_Processor_Signature(uint32_t family, uint32_t model, uint32_t stepping);

// Installs the record source (null: the Linux one) and returns the previous one (null
// when it was the Linux one). The caller keeps the source alive while it is installed.
HardwareRecordSourceClass* Set_Hardware_Record_Source(HardwareRecordSourceClass* source);

// Empties the processor, physical-media and video lists and fills them from the source.
bool Query_Video_Controllers();
// Empties the adapter list and fills it from the source.
bool Query_Network_Adapters();
// Runs the device queries when the processor or the physical-media list is empty,
// always re-reads the adapters, then builds from the process-wide lists. True.
bool Compute_Hardware_Fingerprint(KW_string& digest, KW_string& summary);
// Computes the process-wide digest and summary texts.
void Init_Hardware_Fingerprint();
// Copies the process-wide texts (empty before Init_Hardware_Fingerprint).
void Get_Hardware_Fingerprint(KW_string& digest, KW_string& summary);

// The recipe over the given lists: the digest is appended to `digest`, the summary
// replaces `summary`.
void Build_Hardware_Fingerprint(const NetworkAdapterInfoList& adapters, const ProcessorInfoList& processors,
                                const PhysicalMediaInfoList& media, const VideoControllerInfoList& video,
                                KW_string& digest, KW_string& summary);

// Tests: empties the process-wide lists and texts.
void Reset_Hardware_Fingerprint_For_Test();
