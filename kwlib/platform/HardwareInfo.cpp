/*
 * Turns small text files of procfs and sysfs into lists of fact records. Each query clears its
 * output list, enumerates its source in a sorted order and fills one record per entry through the
 * shared helpers, which read a file, trim it and parse it. Those helpers turn a missing or
 * malformed value into an empty text or 0, so one unreadable file does not stop a query. No state
 * is kept between calls, and the root prefix lets the same code run on a copied tree.
 */
#include "platform/HardwareInfo.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// procfs and sysfs files are small; anything larger is not what we expect.
constexpr std::streamsize MAX_FACT_FILE_BYTES = 16 * 1024 * 1024;

// No value means that the file could not be opened or was too large, while an empty file gives an
// empty text. Query_Processor_Facts depends on the difference to report a missing source.
std::optional<KW_string> Read_File_Text(const fs::path& path) {
  // wait: none, procfs and sysfs files (or a test's copy)
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  KW_string text;
  char chunk[4096];
  // The last read usually comes up short and fails, yet gcount still holds its bytes. A 5000-byte
  // file gives 4096, then a failed read with 904, then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, size_t(in.gcount()));
    // Checked after every chunk, so a source without an end is abandoned at most one chunk past
    // the limit. A file of exactly the limit is accepted.
    if (std::streamsize(text.size()) > MAX_FACT_FILE_BYTES) return std::nullopt;
  }
  return text;
}

KW_string Trim(const KW_string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Text made only of blanks has no first character to keep, and substr would throw for a start of
  // npos.
  if (first == KW_string::npos) return KW_string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

KW_string Read_Trimmed(const fs::path& path) { return Trim(Read_File_Text(path).value_or(KW_string())); }

// Decimal (or, with base 16, "0x"-prefixed hexadecimal) text; 0 when it is not a number.
uint64_t Parse_Number(const KW_string& text, int base = 10) {
  if (text.empty()) return 0;
  char* end = nullptr;
  // Parsing stops at the first character that does not fit, so "3700.123" gives 3700 and "1024K"
  // gives 1024. If nothing was parsed, end still equals the start and the result is 0.
  const unsigned long long value = strtoull(text.c_str(), &end, base);
  return end == text.c_str() ? 0 : uint64_t(value);
}

uint32_t Parse_UInt32(const KW_string& text, int base = 10) {
  // Clamps instead of cutting off high bits: 4294967296 becomes 4294967295, not 0.
  return uint32_t(std::min<uint64_t>(Parse_Number(text, base), 0xFFFFFFFFu));
}

bool Exists(const fs::path& path) {
  std::error_code error;
  // This overload reports errors through its argument instead of throwing, and an error counts as
  // absent. Links are followed, so a dangling link is absent too.
  return fs::exists(path, error);
}

std::vector<fs::path> List_Directory(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error on the way ends the list with
  // what was collected so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  // Directory order is unspecified. Sorting keeps the records in the same order from one run to
  // the next.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The strings are joined before the path is made. Joining with the path operator would drop root,
// because the second part is absolute.
fs::path Under(const KW_string& root, const char* path) { return fs::path(root + path); }

// ---- network adapters ----

// Linux hardware types (ARPHRD_*) we tell apart.
constexpr uint32_t ARPHRD_ETHER_TYPE = 1;
constexpr uint32_t ARPHRD_PPP_TYPE = 512;
constexpr uint32_t ARPHRD_LOOPBACK_TYPE = 772;
constexpr uint32_t ARPHRD_IEEE80211_TYPE = 801;

bool Is_Tunnel_Type(uint32_t type) {
  return type == 768 || type == 769 || type == 776 || type == 778 || type == 823 || type == 65534;
}

uint32_t Adapter_Type(const fs::path& adapter, uint32_t hardware_type) {
  // Tested before the hardware type, since a wireless adapter can report the Ethernet type and
  // have a device link, and would otherwise be classed as wired.
  const bool wireless = Exists(adapter / "wireless") || Exists(adapter / "phy80211");
  if (wireless || hardware_type == ARPHRD_IEEE80211_TYPE) return ADAPTER_TYPE_WIRELESS;
  if (hardware_type == ARPHRD_LOOPBACK_TYPE) return ADAPTER_TYPE_LOOPBACK;
  if (hardware_type == ARPHRD_PPP_TYPE) return ADAPTER_TYPE_PPP;
  if (Is_Tunnel_Type(hardware_type)) return ADAPTER_TYPE_TUNNEL;
  if (hardware_type == ARPHRD_ETHER_TYPE && Exists(adapter / "device")) return ADAPTER_TYPE_ETHERNET;
  return ADAPTER_TYPE_OTHER;
}

// "02:fc:00:00:00:01": up to 8 bytes kept.
void Parse_Hardware_Address(const KW_string& text, NetworkAdapterFacts& out) {
  std::istringstream in(text);
  KW_string part;
  uint32_t count = 0;
  while (std::getline(in, part, ':')) {
    // The first malformed part ends the address, and the bytes before it are kept. Empty text has
    // no parts and gives length 0.
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789abcdefABCDEF") != KW_string::npos)
      break;
    // Counting goes on past the array while storing stops, so a 20-byte address keeps its first 8
    // bytes and the length is capped at 8 below.
    if (count < sizeof out.Address) out.Address[count] = uint8_t(Parse_Number(part, 16));
    ++count;
  }
  out.AddressLength = std::min<uint32_t>(count, sizeof out.Address);
}

// ---- processors ----

using CpuInfoBlock = std::map<KW_string, KW_string>;

// Splits the text into one key-value map per processor, using blank lines as separators. If a key
// repeats within a block, its last value is kept.
std::vector<CpuInfoBlock> Parse_Cpu_Info(const KW_string& text) {
  std::vector<CpuInfoBlock> blocks;
  CpuInfoBlock block;
  std::istringstream in(text);
  KW_string line;
  auto finish = [&] {
    // A block without a "processor" line does not describe a logical processor and is dropped.
    // This also covers the empty blocks produced by consecutive blank lines.
    if (block.count("processor")) blocks.push_back(block);
    block.clear();
  };
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (Trim(line).empty()) {
      finish();
      continue;
    }
    if (colon == KW_string::npos) continue;
    // Only the first colon splits the line, so a value may contain colons. Trimming removes the
    // tabs that pad the key.
    block[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  // The last block may end with the text instead of a blank line.
  finish();
  return blocks;
}

KW_string Field(const CpuInfoBlock& block, const char* key) {
  const auto it = block.find(key);
  return it == block.end() ? KW_string() : it->second;
}

KW_string Model_Name(const CpuInfoBlock& block) {
  // The first key with a non-empty value wins. Keys are case-sensitive: "Processor" is a name
  // here, while "processor" is the index of a logical processor.
  for (const char* key : {"model name", "Processor", "cpu model", "cpu"}) {
    KW_string name = Field(block, key);
    if (!name.empty()) return name;
  }
  return KW_string();
}

KW_string Machine_Architecture() {
  // Asks the running kernel, so the architecture does not depend on root.
  utsname names{};
  return uname(&names) == 0 ? KW_string(names.machine) : KW_string();
}

// "1024K", "32M": kilobytes.
uint32_t Parse_Cache_Size(const KW_string& text) {
  const uint64_t value = Parse_Number(text);
  // "12M" becomes 12288 and "256K" stays 256. A number without a suffix is taken as kilobytes.
  const uint64_t kilobytes = !text.empty() && (text.back() == 'M' || text.back() == 'm') ? value * 1024 : value;
  return uint32_t(std::min<uint64_t>(kilobytes, 0xFFFFFFFFu));
}

void Read_Cpu_Sysfs(const KW_string& root, const KW_string& cpu, ProcessorFacts& out) {
  const fs::path cpu_folder = Under(root, "/sys/devices/system/cpu") / ("cpu" + cpu);
  for (const fs::path& index : List_Directory(cpu_folder / "cache")) {
    if (index.filename().string().rfind("index", 0) != 0) continue;
    const uint32_t level = Parse_UInt32(Read_Trimmed(index / "level"));
    const uint32_t size = Parse_Cache_Size(Read_Trimmed(index / "size"));
    // Other levels are ignored. If several entries share a level, the last one in sorted order
    // stands.
    if (level == 2) out.L2CacheKB = size;
    if (level == 3) out.L3CacheKB = size;
  }
  const uint32_t max_khz = Parse_UInt32(Read_Trimmed(cpu_folder / "cpufreq" / "cpuinfo_max_freq"));
  // The file holds kilohertz: 4700000 becomes 4700. An absent file gives 0.
  out.MaxMHz = max_khz / 1000;
}

// ---- disks ----

// The unit serial number page: byte 1 is 0x80, bytes 2-3 the length, then the text.
KW_string Serial_From_Vpd_Page(const std::optional<KW_string>& page) {
  // The cast matters where char is signed: the byte 0x80 would then be negative and never equal
  // 0x80.
  if (!page || page->size() < 4 || uint8_t((*page)[1]) != 0x80) return KW_string();
  // The length is big-endian, so bytes 0x00 0x0A mean 10. It is limited to the bytes actually
  // present, for a page that was cut short.
  const size_t length = size_t(uint8_t((*page)[2])) << 8 | uint8_t((*page)[3]);
  return Trim(page->substr(4, std::min(length, page->size() - 4)));
}

KW_string Disk_Serial(const fs::path& disk) {
  for (const fs::path& path : {disk / "serial", disk / "device" / "serial"}) {
    KW_string serial = Read_Trimmed(path);
    if (!serial.empty()) return serial;
  }
  return Serial_From_Vpd_Page(Read_File_Text(disk / "device" / "vpd_pg80"));
}

// "card<digits>": a card, not one of its connectors ("card0-HDMI-A-1").
bool Is_Card_Name(const KW_string& name) {
  return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
         name.find_first_not_of("0123456789", 4) == KW_string::npos;
}

}  // namespace

bool Query_Network_Adapter_Facts(std::vector<NetworkAdapterFacts>& out, const KW_string& root) {
  out.clear();
  const fs::path folder = Under(root, "/sys/class/net");
  if (!Exists(folder)) return false;
  for (const fs::path& adapter : List_Directory(folder)) {
    NetworkAdapterFacts facts;
    facts.Name = adapter.filename().string();
    Parse_Hardware_Address(Read_Trimmed(adapter / "address"), facts);
    facts.Mtu = Parse_UInt32(Read_Trimmed(adapter / "mtu"));
    facts.InterfaceType = Adapter_Type(adapter, Parse_UInt32(Read_Trimmed(adapter / "type")));
    facts.Index = int32_t(Parse_UInt32(Read_Trimmed(adapter / "ifindex")));
    out.push_back(facts);
  }
  // Adapters whose ifindex could not be read all have 0, and the stable sort leaves those in name
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetworkAdapterFacts& a, const NetworkAdapterFacts& b) { return a.Index < b.Index; });
  return true;
}

bool Query_Processor_Facts(std::vector<ProcessorFacts>& out, const KW_string& root) {
  out.clear();
  const std::optional<KW_string> text = Read_File_Text(Under(root, "/proc/cpuinfo"));
  if (!text) return false;
  const KW_string architecture = Machine_Architecture();
  // Package id -> its processors' blocks, in package order.
  std::map<int32_t, std::vector<const CpuInfoBlock*>> packages;
  const std::vector<CpuInfoBlock> blocks = Parse_Cpu_Info(*text);
  // The pointers refer into blocks, which must stay alive and unchanged while packages is in use.
  // A missing "physical id" parses as 0, so such processors share one package.
  for (const CpuInfoBlock& block : blocks) packages[int32_t(Parse_Number(Field(block, "physical id")))].push_back(&block);
  for (const auto& [package, members] : packages) {
    const CpuInfoBlock& first = *members.front();
    ProcessorFacts facts;
    facts.PackageId = package;
    facts.Architecture = architecture;
    facts.Vendor = Field(first, "vendor_id");
    facts.ModelName = Model_Name(first);
    facts.Family = Parse_UInt32(Field(first, "cpu family"));
    facts.Model = Parse_UInt32(Field(first, "model"));
    facts.Stepping = Parse_UInt32(Field(first, "stepping"));
    facts.CurrentMHz = Parse_UInt32(Field(first, "cpu MHz"));
    facts.LogicalProcessors = uint32_t(members.size());
    std::set<KW_string> core_ids;
    for (const CpuInfoBlock* member : members) core_ids.insert(Field(*member, "core id"));
    facts.Cores = Parse_UInt32(Field(first, "cpu cores"));
    // An empty entry in the set means that some processor had no "core id". The distinct ids are
    // then no usable count, and every logical processor is counted as a core.
    if (facts.Cores == 0) facts.Cores = core_ids.count(KW_string()) ? facts.LogicalProcessors : uint32_t(core_ids.size());
    Read_Cpu_Sysfs(root, Field(first, "processor"), facts);
    out.push_back(facts);
  }
  return true;
}

bool Query_Disk_Facts(std::vector<DiskFacts>& out, const KW_string& root) {
  out.clear();
  const fs::path folder = Under(root, "/sys/block");
  if (!Exists(folder)) return false;
  for (const fs::path& disk : List_Directory(folder)) {
    if (!Exists(disk / "device")) continue;  // loop, RAM, zram and mapper devices
    if (Read_Trimmed(disk / "removable") == "1") continue;
    DiskFacts facts;
    facts.Name = disk.filename().string();
    facts.Vendor = Read_Trimmed(disk / "device" / "vendor");
    facts.Model = Read_Trimmed(disk / "device" / "model");
    facts.Serial = Disk_Serial(disk);
    // The size file counts 512-byte units: 100 becomes 51200 bytes.
    facts.SizeBytes = Parse_Number(Read_Trimmed(disk / "size")) * 512;
    out.push_back(facts);
  }
  return true;
}

bool Query_Video_Adapter_Facts(std::vector<VideoAdapterFacts>& out, const KW_string& root) {
  out.clear();
  const fs::path folder = Under(root, "/sys/class/drm");
  std::vector<std::pair<uint64_t, fs::path>> cards;
  for (const fs::path& entry : List_Directory(folder)) {
    const KW_string name = entry.filename().string();
    // Sorting by the parsed number puts card2 before card10, which the sorted folder listing has
    // the other way round.
    if (Is_Card_Name(name)) cards.emplace_back(Parse_Number(name.substr(4)), entry);
  }
  std::sort(cards.begin(), cards.end());
  for (const auto& [number, card] : cards) {
    const fs::path device = card / "device";
    if (!Exists(device)) continue;
    VideoAdapterFacts facts;
    facts.Card = card.filename().string();
    facts.VendorId = Parse_UInt32(Read_Trimmed(device / "vendor"), 16);
    facts.DeviceId = Parse_UInt32(Read_Trimmed(device / "device"), 16);
    std::error_code error;
    // Reads the link itself without needing its target to exist, and the last component of the
    // target is the driver name. Without a link, driver and version stay empty.
    const fs::path driver = fs::read_symlink(device / "driver", error);
    if (!error) {
      facts.Driver = driver.filename().string();
      facts.DriverVersion = Read_Trimmed(Under(root, "/sys/module") / facts.Driver / "version");
    }
    // A missing enable file reads as empty and therefore counts as enabled.
    facts.Enabled = Read_Trimmed(device / "enable") != "0";
    out.push_back(facts);
  }
  return true;
}
