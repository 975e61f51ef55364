/*
 * Checks the system queries against independent sources: gethostname, /proc/meminfo, getppid, nice
 * and sched_getaffinity. The GUID tests go round in a circle, from creation through text and back,
 * with a fixed sample for the exact spelling. Failure cases preload the output with a marker
 * value, to show whether a refused call left it alone or cleared it. The tests run against the
 * real machine, so the memory figures are compared as lower bounds or within a tolerance.
 */
#include "platform/SystemInfo.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Has bytes above 0x7F and bytes with leading zeros, so sign extension or missing padding would
// show in the text.
const GUID SAMPLE = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

}  // namespace

TEST(SystemInfo, FormatGuidBraced) {
  EXPECT_EQ(Format_GUID(SAMPLE), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(Format_GUID(GUID{}), "{00000000-0000-0000-0000-000000000000}");
}

TEST(SystemInfo, ParseGuidForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Each rejected text breaks one rule. In "{6B29FC4-0CA47-..." the total number of digits is
  // right, but a '-' stands where the eighth digit of the first field belongs.
  const Case cases[] = {
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA", true},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA trailing", true},
      {"{6B29FC40-CA47-1067-B31D-00DD010662}", false},  // too few fields
      {"{6B29FC40-CA47-1067-B31D}", false},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA", false},  // no closing brace
      {"6B29FC40-CA47-1067-B31D-00DD0106", false},
      {"{6B29FC40 CA47-1067-B31D-00DD010662DA}", false},
      {"{-B29FC40-CA47-1067-B31D-00DD010662DA}", false},  // a sign is not a digit
      {"{0x29FC40-CA47-1067-B31D-00DD010662DA}", false},
      {"{6B29FC4-0CA47-1067-B31D-00DD010662DA}", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    // Streaming a null pointer must be avoided, hence the substitute text.
    SCOPED_TRACE(c.text ? c.text : "null");
    GUID parsed;
    // A marker that no case contains; a refused parse must leave it in place.
    parsed.Data1 = 0x12345678;
    EXPECT_EQ(Parse_GUID(c.text, parsed), c.ok);
    if (c.ok) {
      EXPECT_TRUE(parsed == SAMPLE);
    } else {
      EXPECT_EQ(parsed.Data1, 0x12345678u);  // unchanged
    }
  }
}

TEST(SystemInfo, CreateGuidIsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID guid;
    ASSERT_TRUE(Create_GUID(guid));
    // The top four bits of Data3 hold the version, and the top two bits of Data4[0] hold the
    // variant.
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
    std::string text = Format_GUID(guid);
    GUID back;
    ASSERT_TRUE(Parse_GUID(text.c_str(), back));
    EXPECT_TRUE(back == guid);
    seen.insert(text);
  }
  // The set drops duplicates, so 64 entries mean that no two GUIDs were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SystemInfo, ComputerNameSizeConventions) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected = std::string(host).substr(0, MAX_COMPUTER_NAME_LENGTH);

  KW_string name;
  ASSERT_TRUE(Get_Computer_Name(name));
  EXPECT_EQ(name, expected);

  char buffer[64];
  uint32_t size = sizeof buffer;
  ASSERT_TRUE(Get_Computer_Name(buffer, &size));
  EXPECT_EQ(size, expected.size());  // without the terminator
  EXPECT_EQ(std::string(buffer), expected);

  // The length without the terminator is one byte too few: a five-letter name offered 5 bytes must
  // fail and report 6.
  size = uint32_t(expected.size());  // one short
  EXPECT_FALSE(Get_Computer_Name(buffer, &size));
  EXPECT_EQ(size, expected.size() + 1);
  EXPECT_FALSE(Get_Computer_Name(buffer, nullptr));
}

TEST(SystemInfo, UserNameSizeConventions) {
  KW_string name;
  ASSERT_TRUE(Get_User_Name(name));
  EXPECT_FALSE(name.empty());
  char buffer[300];
  uint32_t size = sizeof buffer;
  ASSERT_TRUE(Get_User_Name(buffer, &size));
  EXPECT_EQ(size, name.size() + 1);  // with the terminator
  EXPECT_EQ(std::string(buffer), name);
  // One byte holds only a terminator, so any name that is not empty fails.
  size = 1;
  EXPECT_FALSE(Get_User_Name(buffer, &size));
  EXPECT_EQ(size, name.size() + 1);
}

TEST(SystemInfo, EnvironmentVariables) {
  // Starts with text in it to prove that a failed lookup empties the output.
  KW_string value = "stale";
  EXPECT_FALSE(Get_Environment_Variable(value, "KW_TEST_SYSTEMINFO_VAR"));
  EXPECT_EQ(value, "");

  std::string long_value(1000, 'v');
  ASSERT_TRUE(Set_Environment_Variable("KW_TEST_SYSTEMINFO_VAR", long_value.c_str()));
  EXPECT_TRUE(Get_Environment_Variable(value, "KW_TEST_SYSTEMINFO_VAR"));
  EXPECT_EQ(value, long_value);

  // Set but empty must be told apart from absent: the result is true although the value is "".
  ASSERT_TRUE(Set_Environment_Variable("KW_TEST_SYSTEMINFO_VAR", ""));
  EXPECT_TRUE(Get_Environment_Variable(value, "KW_TEST_SYSTEMINFO_VAR"));
  EXPECT_EQ(value, "");

  // Also cleans up, so the variable does not stay behind for later tests.
  ASSERT_TRUE(Set_Environment_Variable("KW_TEST_SYSTEMINFO_VAR", nullptr));
  EXPECT_FALSE(Get_Environment_Variable(value, "KW_TEST_SYSTEMINFO_VAR"));
  EXPECT_FALSE(Set_Environment_Variable("BAD=NAME", "x"));
  EXPECT_FALSE(Set_Environment_Variable("", "x"));
  EXPECT_FALSE(Get_Environment_Variable(value, nullptr));
}

TEST(SystemInfo, ProcessMemoryCounters) {
  // Touch memory so that the figures are clearly above zero.
  std::vector<char> block(8 << 20);
  std::memset(block.data(), 1, block.size());
  // Read before the peak on purpose: the peak is at least any earlier working set, while the
  // reverse order could fail if memory grew in between.
  uint64_t working_set = Get_Process_Working_Set_Size();
  EXPECT_GE(working_set, block.size());
  EXPECT_GE(Get_Process_Peak_Working_Set_Size(), working_set);
  // The block is private anonymous memory, which is what this figure counts.
  EXPECT_GE(Get_Process_Pagefile_Usage(), block.size());
  EXPECT_GT(Get_Process_Page_Fault_Count(), 0u);
  EXPECT_GT(Get_Module_Image_Size(), 0u);
}

TEST(SystemInfo, TotalPhysicalMemoryMatchesMeminfo) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t total_kb = 0;
  // The first line has the form "MemTotal: <number> kB", so two extractions give the key and the
  // value.
  ASSERT_TRUE(meminfo >> key >> total_kb);
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_NEAR(double(Get_Total_Physical_Memory_KB()), double(total_kb), 4.0);
}

TEST(SystemInfo, ProcessBasicInfo) {
  ASSERT_TRUE(Load_Process_Query());
  ProcessBasicInfoStruct info;
  ASSERT_TRUE(Get_Process_Basic_Info(info));
  EXPECT_EQ(info.ProcessId, uint32_t(getpid()));
  EXPECT_EQ(info.ParentProcessId, uint32_t(getppid()));
  EXPECT_EQ(info.EnvironmentBlockAddress, 0u);
  errno = 0;
  // nice(0) changes nothing and returns the current nice value.
  EXPECT_EQ(info.BasePriority, nice(0));

  cpu_set_t cpus;
  // Id 0 means the calling thread, while the function under test passes the process id, which
  // names the main thread. The two agree because the test runs there.
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  uint64_t expected_mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) expected_mask |= uint64_t(1) << cpu;
  }
  EXPECT_EQ(info.AffinityMask, expected_mask);

  ProcessBasicInfoStruct parent;
  ASSERT_TRUE(Get_Process_Basic_Info(int32_t(getppid()), parent));
  EXPECT_EQ(parent.ProcessId, uint32_t(getppid()));

  ProcessBasicInfoStruct untouched;
  untouched.ProcessId = 77;
  EXPECT_FALSE(Get_Process_Basic_Info(0, untouched));
  EXPECT_FALSE(Get_Process_Basic_Info(-5, untouched));
  // Positive, so it passes the range check, but far above the largest process id Linux hands out;
  // the call fails because there is no stat file to read.
  EXPECT_FALSE(Get_Process_Basic_Info(0x7FFFFFF0, untouched));
  EXPECT_EQ(untouched.ProcessId, 77u);
}
