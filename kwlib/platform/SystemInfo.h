// Computer, user and environment strings, GUIDs, and process memory and process
// information queries.
//
// Linux sources: the computer name is the host name (first 15 characters), the user
// name that of the effective user id; process figures come from procfs:
//   page file usage   private bytes in use: RssAnon + VmSwap of /proc/self/status
//                     (VmData would count reservations, enormous under sanitizers)
//   working set       VmRSS;   peak working set  VmHWM
//   page faults       minor + major faults of /proc/self/stat
//   module image size span of the executable's mappings in /proc/self/maps
// Figures are in bytes (the total physical memory in KB); 0 when they cannot be read.
//
// Thread safety: all functions may run on any thread except Set_Environment_Variable,
// which is for the main thread at start-up (setenv is not thread-safe: another thread
// reading the environment at the same time may crash).
#pragma once

#include <cstdint>

#include "platform/Types.h"

// The 16-byte GUID of the original platform.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};
static_assert(sizeof(GUID) == 16);

bool operator==(const GUID& a, const GUID& b);

// A random (version 4) GUID from the kernel's generator; false when it is unavailable.
bool Create_GUID(GUID& out);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
KW_string Format_GUID(const GUID& guid);
// Reads the braced form (text starts with '{') or the plain form without braces. Each
// of the eleven fields must be there with exactly its number of hex digits (either
// case) and its separators; text after the last field (after '}' in the braced form)
// is ignored. False (out unchanged) for a null or empty text or any other text.
bool Parse_GUID(const char* text, GUID& out);

inline constexpr uint32_t MAX_COMPUTER_NAME_LENGTH = 15;
inline constexpr uint32_t MAX_USER_NAME_LENGTH = 256;

// Buffer forms with the original platform's size conventions: *size is the buffer
// size in bytes. The computer name sets *size to the length without the terminator,
// the user name to the length with it. When the buffer is too small both return
// false and set *size to the bytes needed, terminator included.
bool Get_Computer_Name(char* buffer, uint32_t* size);
bool Get_User_Name(char* buffer, uint32_t* size);
// String forms; out is empty on failure.
bool Get_Computer_Name(KW_string& out);
bool Get_User_Name(KW_string& out);

// True when the variable exists (its value, of any length, in out); false and an empty
// out when it does not.
bool Get_Environment_Variable(KW_string& out, const char* name);
// Sets the variable; a null value removes it. Main thread, start-up only (see above).
bool Set_Environment_Variable(const char* name, const char* value);

uint64_t Get_Process_Pagefile_Usage();
uint64_t Get_Process_Working_Set_Size();
uint64_t Get_Process_Peak_Working_Set_Size();
uint32_t Get_Process_Page_Fault_Count();
uint32_t Get_Module_Image_Size();
uint64_t Get_Total_Physical_Memory_KB();

// True when process information can be read (procfs is mounted).
bool Load_Process_Query();

struct ProcessBasicInfoStruct {
  uint32_t ProcessId = 0;
  uint32_t ParentProcessId = 0;
  int32_t BasePriority = 0;            // the nice value
  uint64_t EnvironmentBlockAddress = 0;  // Linux has no such block: always 0
  uint64_t AffinityMask = 0;           // CPUs 0 to 63 the process may run on
};

// From /proc/<pid>/stat and sched_getaffinity; false when the process does not exist
// or cannot be read.
bool Get_Process_Basic_Info(int32_t process_id, ProcessBasicInfoStruct& out);
bool Get_Process_Basic_Info(ProcessBasicInfoStruct& out);
