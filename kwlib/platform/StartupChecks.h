// Start-up checks: can this machine run the game?
//
// The original platform's questions get Linux answers:
//   - Direct3D 11 present: the graphics loader named by KW_GRAPHICS_LOADER (default
//     "libvulkan.so.1") loads with dlopen; it is closed again at once.
//   - Safe mode: the kernel command line asks for a rescue, emergency or single-user
//     boot (a word "single", "S", "1", "rescue", "emergency", or
//     "systemd.unit=rescue.target" / "systemd.unit=emergency.target"). The line is the
//     override set by Set_Kernel_Command_Line_Override, else the file named by
//     KW_KERNEL_CMDLINE_FILE, else /proc/cmdline, read only from a regular file and
//     without waiting (a FIFO there is not read); an unreadable line is a normal boot.
//   - OS version: Linux has no version on the original platform's scale. The layer
//     reports 10.0 build 0 (a current system, which the Direct3D check accepts) and
//     keeps the kernel release and the distribution's name for the log. Tests inject
//     a version with Set_OS_Version_Override or KW_OS_VERSION ("major.minor.build").
//
// Check_Direct3D_11 and Check_Not_Safe_Mode are the launcher's checks: they explain a
// refusal in a (headless) message box and return false. A "Yes" answer would open
// Windows Update or a web page; nothing is started here, a notice says what was asked.
//
// Thread safety: the checks and queries may run on any thread; the overrides are for
// tests and are set before the checks run (they are swapped under a lock). The
// overrides are never destroyed: a check on another thread while the process exits
// still reads them as set.
#pragma once

#include <cstdint>

#include "platform/Types.h"

struct OSVersionStruct {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  // "<distribution>, kernel <release>", for the log.
  KW_string Description;
};

// Caption and texts of the refusals.
inline constexpr char DIRECT3D_CAPTION[] = "Direct3D 11 Required";
inline constexpr char SAFE_MODE_CAPTION[] = "Safe Mode Detected!";
inline constexpr char SAFE_MODE_TEXT[] =
    "Safe Mode detected!\n\nPlease boot the computer normally in order to run this application.";
inline constexpr char WINDOWS_UPDATE_PROGRAM[] = "wuapp.exe";
inline constexpr char PLATFORM_UPDATE_ARTICLE[] = "https://support.microsoft.com/kb/971644";
inline constexpr char SERVICE_PACK_ARTICLE[] = "https://support.microsoft.com/kb/179113";
inline constexpr char WINDOWS_HOME_PAGE[] = "https://www.microsoft.com/windows";

// The loader's name as the setting gives it.
KW_string Get_Graphics_Loader_Name();
bool Is_Graphics_Loader_Present();

bool Is_Safe_Mode_Boot();
// Whether a kernel command line asks for a safe-mode boot (words part at white space).
bool Is_Safe_Mode_Command_Line(const char* command_line);
// Null clears the override.
void Set_Kernel_Command_Line_Override(const char* command_line);

OSVersionStruct Get_OS_Version();
// Null clears the override.
void Set_OS_Version_Override(const OSVersionStruct* version);

// The message Check_Direct3D_11 uses for an OS version, the target a Yes would open,
// and whether the library is tried first (texts A and B) or the message is shown at
// once (texts C and D).
struct Direct3DMessageStruct {
  KW_string Text;
  KW_string Target;
  bool Try_Library = true;
};
Direct3DMessageStruct Get_Direct3D_Message(const OSVersionStruct& version);

bool Check_Direct3D_11();
bool Check_Not_Safe_Mode();
