/*
 * Derives a fingerprint of the machine from records of its network adapters, processors, disks and
 * video controllers: an MD5 digest as hex text and a readable summary. A record source fills four
 * lists in the process-wide state, from which Build_Hardware_Fingerprint makes both texts.
 * Init_Hardware_Fingerprint stores them and Get_Hardware_Fingerprint returns the stored copies, so
 * Init has to run first. One mutex guards the shared state; functions named _Locked expect the
 * caller to hold it.
 */
#include "KWCore/MachineFingerprint.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "KWCore/MD5.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "platform/ImmortalObject.h"
#include "platform/SystemInfo.h"

namespace {

KW_wstring Wide(const KW_string& text) {
  KW_wstring out;
  UTF8_To_Wide(out, text);
  return out;
}

// %s takes wide text and %hs narrow text. Pass c_str(), not the string object, and match argument
// types to the format by hand.
KW_wstring Wide_Printf(const char16_t* format, ...) {
  KW_wstring out;
  va_list args;
  va_start(args, format);
  String_Printf_V(out, format, args);
  va_end(args);
  return out;
}

// The digest input: pieces are taken while they fit below the bound, skipped after.
class FingerprintInput {
 public:
  void Append(const void* data, size_t length) {
    // A piece that doesn't fit is dropped whole, but a later, shorter one can still get in. With
    // 10 bytes left a 10-byte piece is refused and a 9-byte one taken, so the buffer is never
    // completely full.
    if (Filled + length >= HARDWARE_FINGERPRINT_INPUT_BYTES) return;
    memcpy(Bytes + Filled, data, length);
    Filled += length;
  }
  // UTF-16 code units, little-endian.
  void Append(const KW_wstring& text) {
    KW_string bytes;
    for (char16_t unit : text) {
      bytes.push_back(char(unit & 0xFF));
      bytes.push_back(char(unit >> 8));
    }
    Append(bytes.data(), bytes.size());
  }
  KW_string Digest_Text() const {
    uint8_t digest[MD5_DIGEST_SIZE];
    MD5_Memory(Bytes, Filled, digest);
    KW_string text;
    for (uint8_t b : digest) {
      static const char HEX[] = "0123456789ABCDEF";
      text.push_back(HEX[b >> 4]);
      text.push_back(HEX[b & 15]);
    }
    return text;
  }

 private:
  uint8_t Bytes[HARDWARE_FINGERPRINT_INPUT_BYTES] = {};
  size_t Filled = 0;
};

// Tests the same five fields that Build_Hardware_Fingerprint hashes, so a processor that would add
// nothing to the digest isn't counted in the summary either.
bool Processor_Counts(const ProcessorInfoClass& p) {
  return !p.Description.empty() || !p.Name.empty() || !p.ProcessorId.empty() || !p.SystemName.empty() ||
         !p.UniqueId.empty();
}

bool Video_Is_On_Line(const VideoControllerInfoClass& v) {
  return !v.DeviceID.empty() && v.Availability != VIDEO_AVAILABILITY_OFF_LINE;
}

// Turns "Video Adapter 1234:5678" into "Video_Adapter_1234%3A5678". A '%' or '_' already in the
// text passes through, so the original can't always be recovered.
KW_wstring Escape_Summary(const KW_wstring& summary) {
  KW_wstring out;
  for (char16_t c : summary) {
    if (c == u' ') {
      out.push_back(u'_');
    } else if (c == u':') {
      out += u"%3A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- process-wide state ----

struct FingerprintState {
  std::mutex Lock;
  // Not owned: a source set here must stay alive until it is replaced.
  HardwareRecordSourceClass* Source = nullptr;  // null: the Linux source
  ProcessorInfoList Processors;
  PhysicalMediaInfoList Media;
  VideoControllerInfoList Video;
  NetworkAdapterInfoList Adapters;
  KW_string DigestText;
  KW_string SummaryText;
};

FingerprintState& State() {
  static ImmortalObject<FingerprintState> state;  // never destroyed: usable at exit
  return *state;
}

HardwareRecordSourceClass& Source_Locked(FingerprintState& state) {
  // Never destroyed: another thread may still ask for the records while the process
  // exits, and a call through a destroyed object's table is undefined.
  static ImmortalObject<LinuxHardwareRecordSourceClass> linux_source;
  return state.Source != nullptr ? *state.Source : *linux_source;
}

bool Query_Devices_Locked(FingerprintState& state) {
  // The video list is emptied too, so repeated queries do not pile up its records.
  state.Processors.Clear();
  state.Media.Clear();
  state.Video.Clear();
  return Source_Locked(state).Query_Devices(state.Processors, state.Media, state.Video);
}

bool Query_Adapters_Locked(FingerprintState& state) {
  state.Adapters.Clear();
  return Source_Locked(state).Query_Network_Adapters(state.Adapters);
}

}  // namespace

// ---- Linux records ----

uint32_t Make_Processor_Signature(uint32_t family, uint32_t model, uint32_t stepping) {
  // Packs the values as the x86 CPUID instruction reports them. Family 6, model 158 (0x9E),
  // stepping 10 gives 0x906EA: stepping A, low model digit E, family 6, high model digit 9. Family
  // 23 is split into 15 and 8.
  const uint32_t base_family = family < 15 ? family : 15;
  const uint32_t extended_family = family < 15 ? 0 : family - 15;
  // Families 6 and 15 and above carry the model's high nibble in the extended field.
  const bool extended_model = family == 6 || family >= 15;
  const uint32_t base_model = model & 0xF;
  const uint32_t high_model = extended_model ? (model >> 4) & 0xF : 0;
  return (stepping & 0xF) | base_model << 4 | base_family << 8 | high_model << 16 | (extended_family & 0xFF) << 20;
}

void Make_Network_Adapter_Records(const std::vector<NetworkAdapterFacts>& facts, NetworkAdapterInfoList& out) {
  for (const NetworkAdapterFacts& f : facts) {
    NetworkAdapterInfoClass record;
    record.AdapterName = f.Name;
    record.Description = Wide(f.Name);
    record.FriendlyName = record.Description;
    memcpy(record.PhysicalAddress, f.Address, sizeof record.PhysicalAddress);
    record.Mtu = f.Mtu;
    record.InterfaceType = f.InterfaceType;
    out.Add(record);
  }
}

void Make_Processor_Records(const std::vector<ProcessorFacts>& facts, const KW_string& system_name,
                            ProcessorInfoList& out) {
  for (const ProcessorFacts& f : facts) {
    // Only x86 processors get a ProcessorId; for others it stays empty and adds nothing to the
    // digest. The vendor test also accepts a processor whose architecture text is none of the
    // three listed.
    const bool x86 = f.Architecture == "x86_64" || f.Architecture == "i686" || f.Architecture == "i386" ||
                     f.Vendor == "GenuineIntel" || f.Vendor == "AuthenticAMD";
    ProcessorInfoClass record;
    record.CurrentClockSpeed = f.CurrentMHz;
    // Description, Name, ProcessorId and SystemName go into the digest, so a change to this format
    // or to the signature changes the machine's fingerprint.
    record.Description = Wide_Printf(u"%hs Family %u Model %u Stepping %u", f.Architecture.c_str(), f.Family,
                                     f.Model, f.Stepping);
    record.DeviceID = Wide_Printf(u"CPU%d", f.PackageId);
    record.Family = uint16_t(f.Family);
    record.L2CacheSize = f.L2CacheKB;
    record.L3CacheSize = f.L3CacheKB;
    record.Manufacturer = Wide(f.Vendor);
    record.MaxClockSpeed = f.MaxMHz;
    record.Name = Wide(f.ModelName);
    record.NumberOfCores = f.Cores;
    record.NumberOfLogicalProcessors = f.LogicalProcessors;
    if (x86) record.ProcessorId = Wide_Printf(u"%08X", Make_Processor_Signature(f.Family, f.Model, f.Stepping));
    record.ProcessorType = 3;
    // Model 158, stepping 10 gives 0x9E0A, which the summary prints as 40458.
    record.Revision = uint16_t((f.Model & 0xFF) << 8 | (f.Stepping & 0xFF));
    record.Role = u"CPU";
    record.SocketDesignation = record.DeviceID;
    record.Stepping = Wide_Printf(u"%u", f.Stepping);
    record.SystemName = Wide(system_name);
    out.Add(record);
  }
}

void Make_Physical_Media_Records(const std::vector<DiskFacts>& facts, PhysicalMediaInfoList& out) {
  int32_t number = 0;
  for (const DiskFacts& f : facts) {
    PhysicalMediaInfoClass record;
    // Numbers start at 0 in the order of facts. Build_Hardware_Fingerprint counts a disk only if
    // its tag contains PHYSICALDRIVE, so that part of the text must stay.
    record.Tag = Wide_Printf(u"\\\\.\\PHYSICALDRIVE%d", number++);
    record.Name = record.Tag;
    record.SerialNumber = Wide(f.Serial);
    record.Model = Wide(f.Model);
    record.Manufacturer = Wide(f.Vendor);
    record.Capacity = uint32_t(f.SizeBytes);
    record.CreationClassName = u"Win32_PhysicalMedia";
    out.Add(record);
  }
}

void Make_Video_Controller_Records(const std::vector<VideoAdapterFacts>& facts, VideoControllerInfoList& out) {
  int32_t number = 1;
  for (const VideoAdapterFacts& f : facts) {
    VideoControllerInfoClass record;
    // Numbered from 1. This position-based ID, not the vendor or device number, is what the digest
    // takes from a video adapter.
    record.DeviceID = Wide_Printf(u"VideoController%d", number++);
    record.AdapterCompatibility = Wide_Printf(u"%04X", f.VendorId);
    record.Name = Wide_Printf(u"Video Adapter %04X:%04X", f.VendorId, f.DeviceId);
    record.PNPDeviceID = Wide_Printf(u"PCI\\VEN_%04X&DEV_%04X", f.VendorId, f.DeviceId);
    record.DriverVersion = Wide(f.DriverVersion.empty() ? f.Driver : f.DriverVersion);
    record.InstalledDisplayDrivers = Wide(f.Driver);
    record.Availability = f.Enabled ? 3 : VIDEO_AVAILABILITY_OFF_LINE;
    record.VideoMemoryType = 2;
    out.Add(record);
  }
}

bool LinuxHardwareRecordSourceClass::Query_Devices(ProcessorInfoList& processors, PhysicalMediaInfoList& media,
                                                   VideoControllerInfoList& video) {
  std::vector<ProcessorFacts> processor_facts;
  std::vector<DiskFacts> disk_facts;
  std::vector<VideoAdapterFacts> video_facts;
  // All three results are collected before they are combined: joining the calls with && would skip
  // the later ones after a failure. Records are made from whatever was read, even when false is
  // returned.
  const bool processors_read = Query_Processor_Facts(processor_facts, Root);
  const bool disks_read = Query_Disk_Facts(disk_facts, Root);
  const bool video_read = Query_Video_Adapter_Facts(video_facts, Root);
  KW_string system_name;
  Get_Computer_Name(system_name);
  Make_Processor_Records(processor_facts, system_name, processors);
  Make_Physical_Media_Records(disk_facts, media);
  Make_Video_Controller_Records(video_facts, video);
  return processors_read && disks_read && video_read;
}

bool LinuxHardwareRecordSourceClass::Query_Network_Adapters(NetworkAdapterInfoList& adapters) {
  std::vector<NetworkAdapterFacts> facts;
  const bool read = Query_Network_Adapter_Facts(facts, Root);
  Make_Network_Adapter_Records(facts, adapters);
  return read;
}

// ---- the recipe ----

void Build_Hardware_Fingerprint(const NetworkAdapterInfoList& adapters, const ProcessorInfoList& processors,
                                const PhysicalMediaInfoList& media, const VideoControllerInfoList& video,
                                KW_string& digest, KW_string& summary) {
  // Pieces are hashed in a fixed order: Ethernet addresses, processor texts, disk serials, video
  // IDs. Another order, here or within a list, gives another digest.
  FingerprintInput input;
  KW_wstring text;

  int32_t ethernet = 0;
  for (const NetworkAdapterInfoClass& adapter : adapters) {
    if (adapter.InterfaceType != ADAPTER_INTERFACE_ETHERNET) continue;
    input.Append(adapter.PhysicalAddress, sizeof adapter.PhysicalAddress);
    ++ethernet;
  }
  text += Wide_Printf(u"N%02d-", ethernet);

  int32_t cores = 0;
  int32_t logical = 0;
  for (const ProcessorInfoClass& p : processors) {
    if (!Processor_Counts(p)) continue;
    for (const KW_wstring* piece : {&p.Description, &p.Name, &p.ProcessorId, &p.SystemName, &p.UniqueId})
      input.Append(*piece);
    // A count reported as 0 is taken as 1.
    cores += int32_t(std::max<uint32_t>(p.NumberOfCores, 1));
    logical += int32_t(std::max<uint32_t>(p.NumberOfLogicalProcessors, 1));
  }
  text += Wide_Printf(u"C%02d-L%02d-", cores, logical);

  const ProcessorInfoClass none;
  // Only record 0 is considered for the details. If it doesn't count, the empty record supplies
  // them, even when later processors were counted.
  const ProcessorInfoClass& first =
      processors.Get_Count() > 0 && Processor_Counts(processors[0]) ? processors[0] : none;
  text += Wide_Printf(u"PL2%d-Pl3%d-PF%d-PS%s-PT%d-PR%d-PV%s-PC%d-PM%s-", int32_t(first.L2CacheSize),
                      int32_t(first.L3CacheSize), int32_t(first.Family), first.Stepping.c_str(),
                      int32_t(first.ProcessorType), int32_t(first.Revision), first.Version.c_str(),
                      int32_t(std::max(first.CurrentClockSpeed, first.MaxClockSpeed)), first.Manufacturer.c_str());

  int32_t disks = 0;
  for (const PhysicalMediaInfoClass& disk : media) {
    if (disk.Tag.find(u"PHYSICALDRIVE") == KW_wstring::npos) continue;
    // A disk without a serial adds nothing to the digest but still counts in the summary.
    input.Append(disk.SerialNumber);
    ++disks;
  }
  text += Wide_Printf(u"D%02d-", disks);

  const VideoControllerInfoClass* chosen = nullptr;
  for (const VideoControllerInfoClass& v : video) {
    if (!Video_Is_On_Line(v)) continue;
    input.Append(v.DeviceID);
    if (chosen == nullptr) chosen = &v;
  }
  // With no controller on line, the last record is described if it has a DeviceID. Only the
  // summary uses it; the digest takes on-line controllers alone.
  if (chosen == nullptr && video.Get_Count() > 0 && !video[video.Get_Count() - 1].DeviceID.empty())
    chosen = &video[video.Get_Count() - 1];
  if (chosen != nullptr) {
    text += Wide_Printf(u"VAC%s-VAM%u-VDV%s-VN%s-VMT%d", chosen->AdapterCompatibility.c_str(), chosen->AdapterRAM,
                        chosen->DriverVersion.c_str(), chosen->Name.c_str(), int32_t(chosen->VideoMemoryType));
  }

  Wide_To_UTF8(summary, Escape_Summary(text));
  // Appends, so text already in the caller's digest stays in front.
  digest += input.Digest_Text();
}

// ---- process-wide fingerprint ----

HardwareRecordSourceClass* Set_Hardware_Record_Source(HardwareRecordSourceClass* source) {
  // The lists already read are kept: Compute_Hardware_Fingerprint goes on using the old source's
  // processors, disks and video controllers until they are queried again or reset. The returned
  // pointer lets a caller restore the previous source.
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  HardwareRecordSourceClass* previous = state.Source;
  state.Source = source;
  return previous;
}

bool Query_Video_Controllers() {
  // Refills the processor and disk lists as well, since one source call delivers all three. The
  // stored texts stay as they are until Init_Hardware_Fingerprint runs again.
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return Query_Devices_Locked(state);
}

bool Query_Network_Adapters() {
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return Query_Adapters_Locked(state);
}

bool Compute_Hardware_Fingerprint(KW_string& digest, KW_string& summary) {
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  // Devices are read only when the processor or disk list is empty, so a machine without disk
  // records reads them on every call; an empty video list alone doesn't trigger it. Adapters are
  // read afresh each time. Query results are ignored.
  if (state.Processors.Get_Count() == 0 || state.Media.Get_Count() == 0) Query_Devices_Locked(state);
  Query_Adapters_Locked(state);
  Build_Hardware_Fingerprint(state.Adapters, state.Processors, state.Media, state.Video, digest, summary);
  return true;
}

void Init_Hardware_Fingerprint() {
  KW_string digest;
  KW_string summary;
  // Must come before the lock below, because it takes the same mutex and std::mutex can't be
  // locked twice by one thread. Both texts are then stored under one lock, so a reader gets a
  // matching pair.
  Compute_Hardware_Fingerprint(digest, summary);
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.DigestText = digest;
  state.SummaryText = summary;
}

void Get_Hardware_Fingerprint(KW_string& digest, KW_string& summary) {
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  digest = state.DigestText;
  summary = state.SummaryText;
}

// Leaves Source as it is. With the lists empty, the next computation reads the devices again.
void Reset_Hardware_Fingerprint_For_Test() {
  FingerprintState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.Processors.Clear();
  state.Media.Clear();
  state.Video.Clear();
  state.Adapters.Clear();
  state.DigestText.clear();
  state.SummaryText.clear();
}
