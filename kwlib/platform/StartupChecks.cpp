/*
 * Decides at start-up whether the program can go on: one check wants a loadable graphics library
 * on a recent enough reported system, the other refuses a single-user, rescue or emergency boot.
 * Each shows a message box and returns false when it fails. The boot line and the reported version
 * come from an in-process override first, then from an environment variable, then from the system.
 * The overrides are the one piece of shared state, kept under a lock. The judgements themselves,
 * Is_Safe_Mode_Command_Line and Get_Direct3D_Message, work from their argument alone, so they can
 * be called with made-up input.
 */
#include "platform/StartupChecks.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/Dialog.h"
#include "platform/Files.h"
#include "platform/ImmortalObject.h"
#include "platform/Notice.h"

namespace {

constexpr char DEFAULT_GRAPHICS_LOADER[] = "libvulkan.so.1";
constexpr char KERNEL_COMMAND_LINE[] = "/proc/cmdline";
// /proc/cmdline is at most a few KiB; a file named by the setting may be anything.
constexpr size_t MAX_COMMAND_LINE = 64 * 1024;
// What Windows reports of itself on a current system.
constexpr uint32_t REPORTED_MAJOR = 10;

// The overrides, under their lock. Never destroyed: a check on another thread while the
// process exits still finds them as they were set.
struct OverridesStruct {
  std::mutex Lock;
  // Unset means no override. An empty string is still an override: it stands for a boot line with
  // no words, so nothing falls through to the file.
  std::optional<KW_string> Command_Line;
  std::optional<OSVersionStruct> Version;
};

OverridesStruct& Overrides() {
  static ImmortalObject<OverridesStruct> overrides;
  return *overrides;
}

// The file the setting names may be anything another process put there: it is opened
// without waiting and read only when it is a regular file.
bool Read_Bounded_File(const char* path, KW_string& out) {
  const FileHandle file = Open_File(path, 0);
  if (file == INVALID_FILE_HANDLE) return false;
  // The buffer gets its full size first because the read writes straight into it; the resize below
  // then cuts it to the bytes that arrived. Text past the cap is never looked at.
  out.assign(MAX_COMMAND_LINE, '\0');
  uint32_t count = 0;
  const bool read = Read_File(file, out.data(), uint32_t(out.size()), &count);
  Close_File(file);
  out.resize(count);
  return read;
}

KW_string Read_Kernel_Command_Line() {
  {
    // This block ends before the file is read, so a slow read never holds up a thread that sets an
    // override. The returned copy is made while the lock is still held.
    OverridesStruct& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.Lock);
    if (overrides.Command_Line) return *overrides.Command_Line;
  }
  const char* file = getenv("KW_KERNEL_CMDLINE_FILE");
  KW_string text;
  // An unset or empty variable selects the kernel's own file. A named file that can't be read
  // gives an empty line, with no second try at the kernel's file, and so counts as a normal boot.
  if (!Read_Bounded_File(file != nullptr && file[0] != '\0' ? file : KERNEL_COMMAND_LINE, text)) {
    return KW_string();
  }
  return text;
}

// "major.minor.build" with every part present; false otherwise.
bool Parse_Version(const char* text, OSVersionStruct& out) {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
  char tail = 0;
  // The extra %c catches trailing text: "10.0.19045" converts 3 items, "10.0.19045x" 4 and "10.0"
  // only 2. On failure out is untouched, which lets Get_OS_Version go on filling the same struct.
  if (text == nullptr || sscanf(text, "%u.%u.%u%c", &major, &minor, &build, &tail) != 3) {
    return false;
  }
  out.Major = major;
  out.Minor = minor;
  out.Build = build;
  out.Description = KW_string("version override ") + text;
  return true;
}

KW_string Distribution_Name() {
  // wait: none, a system file
  std::ifstream file("/etc/os-release");
  KW_string line;
  while (std::getline(file, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    KW_string value = line.substr(12);
    // The size test keeps a lone quote from matching as both the opening and the closing one,
    // which would make size() - 2 wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "Linux";
}

void Show_Direct3D_Message(const Direct3DMessageStruct& message) {
  const int answer = Show_Message_Box(message.Text.c_str(), DIRECT3D_CAPTION, MB_YESNOCANCEL);
  if (answer != IDYES) return;
  const KW_string notice = "Start-up checks: \"" + message.Target +
                           "\" was asked for; nothing is opened on this system";
  Platform_Notice(notice.c_str());
}

}  // namespace

KW_string Get_Graphics_Loader_Name() {
  const char* name = getenv("KW_GRAPHICS_LOADER");
  return name != nullptr && name[0] != '\0' ? KW_string(name) : KW_string(DEFAULT_GRAPHICS_LOADER);
}

// Loads the library for real rather than looking for a file, so one whose own dependencies or
// symbols can't be resolved counts as absent.
bool Is_Graphics_Loader_Present() {
  const KW_string name = Get_Graphics_Loader_Name();
  // wait: row Is_Graphics_Loader_Present
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}

bool Is_Safe_Mode_Command_Line(const char* command_line) {
  if (command_line == nullptr) return false;
  // Single-user runlevels (init's "s", "S", "-s", "1", "single"), the emergency shell
  // ("-b", "emergency"), and the rescue and emergency targets, also the initramfs ones.
  static const char* const SAFE_WORDS[] = {
      "single", "s", "S", "-s", "1", "-b", "rescue", "emergency",
      "systemd.unit=rescue.target", "systemd.unit=emergency.target", "rd.rescue", "rd.emergency",
  };
  std::istringstream words{KW_string(command_line)};
  KW_string word;
  while (words >> word) {
    for (const char* safe : SAFE_WORDS) {
      // Whole words are compared, with case: "root=/dev/sda1" does not match "1", while a "1"
      // standing alone does.
      if (word == safe) return true;
    }
  }
  return false;
}

bool Is_Safe_Mode_Boot() { return Is_Safe_Mode_Command_Line(Read_Kernel_Command_Line().c_str()); }

void Set_Kernel_Command_Line_Override(const char* command_line) {
  OverridesStruct& overrides = Overrides();
  std::lock_guard<std::mutex> guard(overrides.Lock);
  if (command_line == nullptr) {
    overrides.Command_Line.reset();
  } else {
    overrides.Command_Line = KW_string(command_line);
  }
}

OSVersionStruct Get_OS_Version() {
  {
    OverridesStruct& overrides = Overrides();
    std::lock_guard<std::mutex> guard(overrides.Lock);
    if (overrides.Version) return *overrides.Version;
  }
  OSVersionStruct version;
  // A missing or malformed setting falls through to the values below, where Minor and Build keep
  // the struct's defaults.
  if (Parse_Version(getenv("KW_OS_VERSION"), version)) return version;
  version.Major = REPORTED_MAJOR;
  utsname names {};
  const KW_string release = uname(&names) == 0 ? KW_string(names.release) : KW_string("unknown");
  version.Description = Distribution_Name() + ", kernel " + release;
  return version;
}

void Set_OS_Version_Override(const OSVersionStruct* version) {
  OverridesStruct& overrides = Overrides();
  std::lock_guard<std::mutex> guard(overrides.Lock);
  if (version == nullptr) {
    overrides.Version.reset();
  } else {
    // Stored as a copy, Description included, so the caller's struct need not outlive the call.
    overrides.Version = *version;
  }
}

Direct3DMessageStruct Get_Direct3D_Message(const OSVersionStruct& version) {
  Direct3DMessageStruct message;
  // By example: 5.1 takes the first branch, 6.0.6001 the service pack, 6.0.6002 the platform
  // update, and 6.0.6003 or 10.0 the last. The first two clear Try_Library; the others leave it at
  // its default.
  const bool vista = version.Major == 6 && version.Minor == 0;
  if (version.Major < 6) {
    message.Text = KW_string(
                       "Direct3D 11 is not supported on this OS.\nYou must upgrade to a new "
                       "version.\nSee ") +
                   WINDOWS_HOME_PAGE + "\n\nDo you wish to launch this link?";
    message.Target = WINDOWS_HOME_PAGE;
    message.Try_Library = false;
  } else if (vista && version.Build < 6002) {
    message.Text = KW_string(
                       "Direct3D 11 not installed.\nPlease install the latest Windows Service "
                       "Pack.\nFor details see Microsoft Knowledge Base Article #179113\n") +
                   SERVICE_PACK_ARTICLE + "\n\nDo you wish to launch this link?";
    message.Target = SERVICE_PACK_ARTICLE;
    message.Try_Library = false;
  } else if (vista && version.Build == 6002) {
    message.Text = KW_string(
                       "Direct3D 11 not installed.\nPlease install the Platform Update from "
                       "Windows Update.\nFor details see Microsoft Knowledge Base Article "
                       "#971644\n") +
                   PLATFORM_UPDATE_ARTICLE + "\n\nDo you wish to launch Windows Update?";
    message.Target = WINDOWS_UPDATE_PROGRAM;
  } else {
    message.Text = "Direct3D 11 not found!\n\nDo you wish to launch Windows Update?";
    message.Target = WINDOWS_UPDATE_PROGRAM;
  }
  return message;
}

bool Check_Direct3D_11() {
  const Direct3DMessageStruct message = Get_Direct3D_Message(Get_OS_Version());
  // With Try_Library cleared the loader isn't even tried, so a system reported as too old fails
  // although the library may be there.
  if (message.Try_Library && Is_Graphics_Loader_Present()) return true;
  Show_Direct3D_Message(message);
  return false;
}

bool Check_Not_Safe_Mode() {
  if (!Is_Safe_Mode_Boot()) return true;
  Show_Message_Box(SAFE_MODE_TEXT, SAFE_MODE_CAPTION, MB_OK);
  return false;
}
