/*
 * Answers questions about the machine, the user and the current or another process, mostly by
 * parsing procfs text, and creates, prints and parses GUIDs. The procfs queries share one path:
 * Read_Text_File fetches the whole text, then Status_Value or Stat_Fields picks out figures. An
 * unreadable file becomes an empty text, which the parsers turn into 0 or an empty list, so
 * failure needs no separate channel. Names are computed once as strings, and the buffer forms add
 * only the size rules of Copy_Name.
 */
#include "platform/SystemInfo.h"

#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Reads to the end of the stream instead of asking for a size first, because procfs files report a
// size of 0.
KW_string Read_Text_File(const char* path) {
  // wait: none, callers read procfs files only
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The number after "key:" on its own line of a procfs status text; sizes are in kB.
uint64_t Status_Value(const KW_string& status, const char* key) {
  // The leading newline ties the key to the start of a line, and adding one to the text lets the
  // first line match too. For "VmRSS:\t 1234 kB" strtoull skips the white space and stops at the
  // blank, giving 1234.
  KW_string needle = KW_string("\n") + key + ":";
  KW_string text = "\n" + status;
  size_t at = text.find(needle);
  if (at == KW_string::npos) return 0;
  return std::strtoull(text.c_str() + at + needle.size(), nullptr, 10);
}

uint64_t Status_Bytes(const char* key) {
  return Status_Value(Read_Text_File("/proc/self/status"), key) * 1024;
}

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and
// parentheses: field 3 (state) is element 0.
std::vector<KW_string> Stat_Fields(const KW_string& stat) {
  std::vector<KW_string> fields;
  // The last ')' ends the command name even if the name contains one: "42 (a) b) S 1" gives "S"
  // and "1".
  size_t close = stat.rfind(')');
  if (close == KW_string::npos) return fields;
  std::istringstream stream(stat.substr(close + 1));
  for (KW_string field; stream >> field;) fields.push_back(field);
  return fields;
}

// Indexes are the field numbers of /proc/<pid>/stat less 3, since Stat_Fields starts at field 3.
constexpr size_t STAT_PARENT = 4 - 3;
constexpr size_t STAT_MINOR_FAULTS = 10 - 3;
constexpr size_t STAT_MAJOR_FAULTS = 12 - 3;
constexpr size_t STAT_NICE = 19 - 3;

// For "host" needed is 5. A 4-byte buffer, or a null one, gets false and *size 5; a large enough
// one gets *size 5 or 4, depending on count_terminator.
bool Copy_Name(const KW_string& name, char* buffer, uint32_t* size, bool count_terminator) {
  if (size == nullptr) return false;
  uint32_t needed = uint32_t(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return false;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = count_terminator ? needed : needed - 1;
  return true;
}

KW_string Computer_Name() {
  char host[256] = {};
  // The last byte is held back and stays zero, so a cut name is still terminated.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return KW_string(host).substr(0, MAX_COMPUTER_NAME_LENGTH);
}

KW_string User_Name() {
  std::vector<char> scratch(16384);
  passwd entry;
  passwd* result = nullptr;
  // wait: row User_Name
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr) {
    // pw_name points into scratch, so the name must be copied out before returning.
    return KW_string(result->pw_name).substr(0, MAX_USER_NAME_LENGTH);
  }
  // Reached when the lookup fails or finds no entry for the user id.
  const char* fallback = std::getenv("USER");
  return fallback ? KW_string(fallback).substr(0, MAX_USER_NAME_LENGTH) : KW_string();
}

int Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits at text[pos], advancing pos.
bool Read_Hex(const char* text, size_t& pos, int digits, uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    // The terminating zero is not a hex digit, so a short text stops here and is never read past
    // its end.
    int digit = Hex_Digit(text[pos]);
    if (digit < 0) return false;
    value = (value << 4) | uint32_t(digit);
    ++pos;
  }
  return true;
}

bool Expect(const char* text, size_t& pos, char c) {
  if (text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

bool Create_GUID(GUID& out) {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    // A signal may interrupt the call before any byte arrives; that is a retry, not a failure. A
    // short read just continues at filled.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += size_t(n);
  }
  std::memcpy(&out.Data1, bytes, 4);
  std::memcpy(&out.Data2, bytes + 4, 2);
  std::memcpy(&out.Data3, bytes + 6, 2);
  std::memcpy(out.Data4, bytes + 8, 8);
  // Sets the version nibble to 4 and, below, the top two variant bits to binary 10: 0xABCD becomes
  // 0x4BCD and 0xFF becomes 0xBF. The other 122 bits stay random.
  out.Data3 = uint16_t((out.Data3 & 0x0FFF) | 0x4000);
  out.Data4[0] = uint8_t((out.Data4[0] & 0x3F) | 0x80);
  return true;
}

KW_string Format_GUID(const GUID& g) {
  // The text takes 38 characters and a terminator, which fits.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool Parse_GUID(const char* text, GUID& out) {
  if (text == nullptr || text[0] == '\0') return false;
  const bool braced = text[0] == '{';
  size_t pos = braced ? 1 : 0;
  uint32_t data1, data2, data3, bytes[8];
  // The && chain stops at the first mismatch and leaves later values unset, so they are used only
  // once ok is known to be true.
  bool ok = Read_Hex(text, pos, 8, data1) && Expect(text, pos, '-') &&
            Read_Hex(text, pos, 4, data2) && Expect(text, pos, '-') &&
            Read_Hex(text, pos, 4, data3) && Expect(text, pos, '-') &&
            Read_Hex(text, pos, 2, bytes[0]) && Read_Hex(text, pos, 2, bytes[1]) &&
            Expect(text, pos, '-');
  for (int i = 2; ok && i < 8; ++i) ok = Read_Hex(text, pos, 2, bytes[i]);
  if (ok && braced) ok = Expect(text, pos, '}');
  if (!ok) return false;
  out.Data1 = data1;
  out.Data2 = uint16_t(data2);
  out.Data3 = uint16_t(data3);
  for (int i = 0; i < 8; ++i) out.Data4[i] = uint8_t(bytes[i]);
  return true;
}

bool Get_Computer_Name(char* buffer, uint32_t* size) {
  KW_string name = Computer_Name();
  return !name.empty() && Copy_Name(name, buffer, size, false);
}

bool Get_User_Name(char* buffer, uint32_t* size) {
  KW_string name = User_Name();
  return !name.empty() && Copy_Name(name, buffer, size, true);
}

bool Get_Computer_Name(KW_string& out) {
  out = Computer_Name();
  return !out.empty();
}

bool Get_User_Name(KW_string& out) {
  out = User_Name();
  return !out.empty();
}

bool Get_Environment_Variable(KW_string& out, const char* name) {
  // The result follows the pointer, not the text, so a variable set to an empty value still counts
  // as existing.
  const char* value = (name != nullptr && name[0] != '\0') ? std::getenv(name) : nullptr;
  out = value ? value : "";
  return value != nullptr;
}

bool Set_Environment_Variable(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '=') != nullptr) return false;
  // Removing a variable that does not exist also succeeds.
  if (value == nullptr) return unsetenv(name) == 0;
  return setenv(name, value, 1) == 0;
}

uint64_t Get_Process_Pagefile_Usage() {
  // Both figures come from one read, so they describe the same moment.
  KW_string status = Read_Text_File("/proc/self/status");
  return (Status_Value(status, "RssAnon") + Status_Value(status, "VmSwap")) * 1024;
}

uint64_t Get_Process_Working_Set_Size() { return Status_Bytes("VmRSS"); }

uint64_t Get_Process_Peak_Working_Set_Size() { return Status_Bytes("VmHWM"); }

uint32_t Get_Process_Page_Fault_Count() {
  std::vector<KW_string> fields = Stat_Fields(Read_Text_File("/proc/self/stat"));
  // Checking the higher of the two indexes covers both.
  if (fields.size() <= STAT_MAJOR_FAULTS) return 0;
  uint64_t faults = std::strtoull(fields[STAT_MINOR_FAULTS].c_str(), nullptr, 10) +
                    std::strtoull(fields[STAT_MAJOR_FAULTS].c_str(), nullptr, 10);
  // Keeps the low 32 bits, so a very large count wraps around.
  return uint32_t(faults);
}

uint32_t Get_Module_Image_Size() {
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return 0;
  // readlink adds no terminator; the byte held back above makes room for it.
  exe[length] = '\0';
  // wait: none, a procfs file
  std::ifstream maps("/proc/self/maps");
  uint64_t lowest = UINT64_MAX, highest = 0;
  for (KW_string line; std::getline(maps, line);) {
    size_t path_at = line.find('/');
    // Only mappings whose path is exactly the executable count, which leaves out shared libraries.
    if (path_at == KW_string::npos || line.compare(path_at, KW_string::npos, exe) != 0) continue;
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (start < lowest) lowest = start;
    if (end > highest) highest = end;
  }
  // Without a match lowest is still the maximum and highest 0. Gaps count towards the span:
  // 0x1000-0x3000 and 0x5000-0x6000 give 0x5000.
  if (highest <= lowest) return 0;
  uint64_t span = highest - lowest;
  return span > UINT32_MAX ? UINT32_MAX : uint32_t(span);
}

uint64_t Get_Total_Physical_Memory_KB() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; widening first keeps the product in 64 bits.
  return (uint64_t(info.totalram) * info.mem_unit) >> 10;
}

bool Load_Process_Query() {
  // Tested once, on the first call; later calls return the remembered answer.
  static const bool available = !Read_Text_File("/proc/self/stat").empty();
  return available;
}

bool Get_Process_Basic_Info(int32_t process_id, ProcessBasicInfoStruct& out) {
  if (process_id <= 0 || !Load_Process_Query()) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(process_id));
  std::vector<KW_string> fields = Stat_Fields(Read_Text_File(path));
  if (fields.size() <= STAT_NICE) return false;
  // Filled locally, so out stays unchanged on failure.
  ProcessBasicInfoStruct info;
  info.ProcessId = uint32_t(process_id);
  info.ParentProcessId = uint32_t(std::strtoul(fields[STAT_PARENT].c_str(), nullptr, 10));
  info.BasePriority = int32_t(std::strtol(fields[STAT_NICE].c_str(), nullptr, 10));
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // If this fails the mask stays 0 and the call still succeeds. CPUs from 64 upwards do not fit
  // the mask and are left out.
  if (sched_getaffinity(process_id, sizeof cpus, &cpus) == 0) {
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) info.AffinityMask |= uint64_t(1) << cpu;
    }
  }
  out = info;
  return true;
}

bool Get_Process_Basic_Info(ProcessBasicInfoStruct& out) {
  return Get_Process_Basic_Info(int32_t(getpid()), out);
}
