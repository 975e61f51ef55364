#include "KWCrash/ExceptionReport.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "KWCore/CRC.h"
#include "KWCore/OSHelpers.h"
#include "KWCore/Thread.h"
#include "KWCrash/ChildStackWalk.h"
#include "KWCrash/CrashReportFiles.h"
#include "KWDebug/LogManager.h"
#include "KWDebug/Logger.h"
#include "KWFile/Language.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

struct ExceptionTextStruct {
  uint32_t Code;
  const char* Text;
};

constexpr ExceptionTextStruct EXCEPTION_TEXTS[] = {
    {0xC0000005, "Exception code EXCEPTION_ACCESS_VIOLATION    The thread tried to read from or write to a virtual address for which it does not have the appropriate access."},
    {0xC000008C, "Exception code EXCEPTION_ARRAY_BOUNDS_EXCEEDED    The thread tried to access an array element that is out of bounds and the underlying hardware supports bounds checking."},
    {0x80000003, "Exception code EXCEPTION_BREAKPOINT    A breakpoint was encountered."},
    {0x80000002, "Exception code EXCEPTION_DATATYPE_MISALIGNMENT    The thread tried to read or write data that is misaligned on hardware that does not provide alignment.    For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on."},
    {0xC000008D, "Exception code EXCEPTION_FLT_DENORMAL_OPERAND    One of the operands in a floating-point operation is denormal.    A denormal value is one that is too small to represent as a standard floating-point value."},
    {0xC000008E, "Exception code EXCEPTION_FLT_DIVIDE_BY_ZERO    The thread tried to divide a floating-point value by a floating-point divisor of zero."},
    {0xC000008F, "Exception code EXCEPTION_FLT_INEXACT_RESULT    The result of a floating-point operation cannot be represented exactly as a decimal fraction."},
    {0xC0000090, "Exception code EXCEPTION_FLT_INVALID_OPERATION    This exception represents any floating-point exception not included in this list."},
    {0xC0000091, "Exception code EXCEPTION_FLT_OVERFLOW    The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type."},
    {0xC0000092, "Exception code EXCEPTION_FLT_STACK_CHECK    The stack overflowed or underflowed as the result of a floating-point operation."},
    {0xC0000093, "Exception code EXCEPTION_FLT_UNDERFLOW    The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type."},
    {0xC000001D, "Exception code EXCEPTION_ILLEGAL_INSTRUCTION    The thread tried to execute an invalid instruction."},
    {0xC0000006, "Exception code EXCEPTION_IN_PAGE_ERROR    The thread tried to access a page that was not present, and the system was unable to load the page.    For example, this exception might occur if a network connection is lost while running a program over the network."},
    {0xC0000094, "Exception code EXCEPTION_INT_DIVIDE_BY_ZERO    The thread tried to divide an integer value by an integer divisor of zero."},
    {0xC0000095, "Exception code EXCEPTION_INT_OVERFLOW    The result of an integer operation caused a carry out of the most significant bit of the result."},
    {0xC0000026, "Exception code EXCEPTION_INVALID_DISPOSITION    An exception handler returned an invalid disposition to the exception dispatcher.    Programmers using a high-level language such as C should never encounter this exception."},
    {0xC0000025, "Exception code EXCEPTION_NONCONTINUABLE_EXCEPTION    The thread tried to continue execution after a noncontinuable exception occurred."},
    {0xC0000096, "Exception code EXCEPTION_PRIV_INSTRUCTION    The thread tried to execute an instruction whose operation is not allowed in the current machine mode."},
    {0x80000004, "Exception code EXCEPTION_SINGLE_STEP    A trace trap or other single-instruction mechanism signaled that one instruction has been executed."},
    {0xC00000FD, "Exception code EXCEPTION_STACK_OVERFLOW    The thread used up its stack."},
    {0x406D1388, "Exception code MS_VC_EXCEPTION    MS VC debugger thread naming exception."},
    {0xE06D7363, "Exception code EXCEPTION_MSC\tMS VC Every exception that compiler-generated code throws carries this code, so no system header lists it; the code is a mnemonic whose first byte E stands for exception and whose last three bytes spell msc.\tA second-chance exception of this kind is a throw that no catch took."},
};

constexpr const char UNKNOWN_EXCEPTION_TEXT[] = "Exception code ?    Unrecognized exception.";

std::atomic<bool> DebugHelpAvailable{true};
std::atomic<bool> UseSymbols{false};

// The module list lives in fixed tables, so that the crash path can rebuild and read it
// without the heap: records, and their paths in one text pool.
constexpr uint32_t MAX_MODULES = 512;
constexpr size_t MODULE_TEXT_POOL_SIZE = 64 * 1024;
constexpr size_t MAX_BUILD_ID_SIZE = 32;
constexpr uint64_t MODULE_LIST_MAX_AGE_MS = 60000;

struct ModuleRecord {
  uint64_t Base = 0;
  uint64_t Size = 0;
  uint32_t Path_At = 0;  // offsets into ModuleTexts
  uint32_t Name_At = 0;
  uint8_t Build_Id[MAX_BUILD_ID_SIZE] = {};
  uint8_t Build_Id_Size = 0;
};

std::mutex ModuleLock;
// Set while this thread holds ModuleLock: a fault taken then (its report runs on the
// same thread) must not wait for the lock, which would never be released.
thread_local bool ModuleLockHeldHere = false;
std::atomic<void (*)()> ModuleListBuildHook{nullptr};
ModuleRecord Modules[MAX_MODULES];
uint32_t ModuleCount = 0;
char ModuleTexts[MODULE_TEXT_POOL_SIZE];
size_t ModuleTextsUsed = 0;
uint64_t ModulesBuiltAt = 0;
bool ModulesBuilt = false;

// The module list's lock for this thread: owns_lock() is false when this thread holds
// it already (a fault inside the lock's scope), and the caller then finds no module.
class ModuleGuard {
 public:
  // The mark covers the lock's whole hold, set before it is taken and cleared after it
  // is let go, so that a signal on this thread never finds the lock held unmarked.
  ModuleGuard() {
    if (ModuleLockHeldHere) return;
    ModuleLockHeldHere = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ModuleLock.lock();
    Owned = true;
  }
  ~ModuleGuard() {
    if (!Owned) return;
    ModuleLock.unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ModuleLockHeldHere = false;
  }
  ModuleGuard(const ModuleGuard&) = delete;
  ModuleGuard& operator=(const ModuleGuard&) = delete;
  bool owns_lock() const { return Owned; }

 private:
  bool Owned = false;
};

// A report as it is built: REPORT_BUFFER_LIMIT characters at most, terminated.
struct ReportTextStruct {
  char* Buffer;
  size_t Length;
};

// The in-process report's buffer, process-wide: the crash path takes nothing from the
// heap. Crashing threads take turns at it (the depth counter and the crash path's
// lock); a child's report, which a child-launcher thread writes while others may write
// theirs, builds in a buffer of its own and never touches this one, so that no report
// of a fault ever waits for it.
char ReportBuffer[REPORT_BUFFER_LIMIT + 1];
ReportTextStruct ProcessReport{ReportBuffer, 0};
std::atomic<uint32_t> LastCrashHash{0};
std::atomic<int32_t> ReportDepth{0};

// The report file's folder, made ahead of a crash (Prepare_Exception_Report).
constexpr size_t REPORT_PATH_SIZE = 4096;
char ReportFolder[REPORT_PATH_SIZE];
std::atomic<bool> ReportFolderPrepared{false};

thread_local char DescriptionBuffer[2048];

// What follows the last separator.
const char* Base_Name_Of(const char* path) {
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at == '/' || *at == '\\') name = at + 1;
  }
  return name;
}

// The program file of a process (/proc/<pid>/exe without " (deleted)"); empty when it
// cannot be read.
void Read_Program_Path(uint32_t process_id, char* out, size_t size) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%u/exe", process_id);
  const ssize_t length = readlink(link, out, size - 1);
  out[length > 0 ? length : 0] = '\0';
  constexpr char DELETED[] = " (deleted)";
  const size_t end = std::strlen(out);
  if (end >= sizeof(DELETED) - 1 && std::strcmp(out + end - (sizeof(DELETED) - 1), DELETED) == 0) {
    out[end - (sizeof(DELETED) - 1)] = '\0';
  }
}

// A text into the pool; its offset, or the empty text at 0 when the pool is full.
uint32_t Add_Module_Text(const char* text) {
  const size_t length = std::strlen(text);
  if (ModuleTextsUsed + length + 1 > MODULE_TEXT_POOL_SIZE) return 0;
  const uint32_t at = uint32_t(ModuleTextsUsed);
  std::memcpy(ModuleTexts + at, text, length + 1);
  ModuleTextsUsed += length + 1;
  return at;
}

void Read_Build_Id(const dl_phdr_info* info, ModuleRecord& module) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
    const uint8_t* end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const uint8_t* name = at + sizeof(ElfW(Nhdr));
      const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
      const uint8_t* next = desc + ((note->n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        module.Build_Id_Size = uint8_t(std::min<size_t>(note->n_descsz, MAX_BUILD_ID_SIZE));
        std::memcpy(module.Build_Id, desc, module.Build_Id_Size);
        return;
      }
      at = next;
    }
  }
}

int Add_Module(dl_phdr_info* info, size_t, void*) {
  if (ModuleCount >= MAX_MODULES) return 1;
  uint64_t low = UINT64_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, header.p_vaddr & ~uint64_t(0xFFF));
    high = std::max<uint64_t>(high, header.p_vaddr + header.p_memsz);
  }
  if (low >= high) return 0;
  ModuleRecord& module = Modules[ModuleCount];
  module = ModuleRecord();
  module.Base = info->dlpi_addr + low;
  module.Size = high - low;
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
    module.Path_At = Add_Module_Text(info->dlpi_name);
  } else {
    // The main program has no name here (it comes first); the vDSO has one of its own.
    if (ModuleCount != 0) return 0;
    char path[REPORT_PATH_SIZE];
    Read_Program_Path(static_cast<uint32_t>(getpid()), path, sizeof(path));
    module.Path_At = Add_Module_Text(path);
  }
  module.Name_At = module.Path_At + uint32_t(Base_Name_Of(ModuleTexts + module.Path_At) -
                                             (ModuleTexts + module.Path_At));
  Read_Build_Id(info, module);
  ++ModuleCount;
  return 0;
}

void Build_Module_List_Locked() {
  ModuleCount = 0;
  ModuleTexts[0] = '\0';
  ModuleTextsUsed = 1;  // offset 0 is the empty text
  dl_iterate_phdr(Add_Module, nullptr);
  std::sort(Modules, Modules + ModuleCount,
            [](const ModuleRecord& a, const ModuleRecord& b) { return a.Base < b.Base; });
  ModulesBuiltAt = Get_Milliseconds();
  ModulesBuilt = true;
  if (void (*hook)() = ModuleListBuildHook.load()) hook();
}

void Ensure_Module_List_Locked() {
  if (!ModulesBuilt || Get_Milliseconds() - ModulesBuiltAt > MODULE_LIST_MAX_AGE_MS) {
    Build_Module_List_Locked();
  }
}

// The module whose range holds the address, or null.
const ModuleRecord* Find_Module_Locked(uint64_t address) {
  const ModuleRecord* after =
      std::upper_bound(Modules, Modules + ModuleCount, address,
                       [](uint64_t a, const ModuleRecord& m) { return a < m.Base; });
  if (after == Modules) return nullptr;
  const ModuleRecord& module = *(after - 1);
  if (address >= module.Base + module.Size) return nullptr;
  return &module;
}

// The base of the module that holds the address; false when none does.
bool Find_Module_Base(uint64_t address, uint64_t& base) {
  ModuleGuard guard;
  if (!guard.owns_lock()) return false;
  Ensure_Module_List_Locked();
  const ModuleRecord* module = Find_Module_Locked(address);
  if (module == nullptr) return false;
  base = module->Base;
  return true;
}

CrashModuleStruct To_Module_Struct(const ModuleRecord& record) {
  CrashModuleStruct module;
  module.Base = record.Base;
  module.Size = record.Size;
  module.Path = ModuleTexts + record.Path_At;
  module.Base_Name = ModuleTexts + record.Name_At;
  module.Build_Id.assign(record.Build_Id, record.Build_Id + record.Build_Id_Size);
  return module;
}

bool Is_Readable(uint64_t address, size_t size) {
  uint8_t scratch[16];
  return size <= sizeof(scratch) &&
         Read_Process_Memory(static_cast<uint32_t>(getpid()), address, scratch, size);
}

// The module offset of an address in a map of base -> name, or 0.
uint64_t Module_Offset(const std::map<uint64_t, KW_string>& module_map, uint64_t address) {
  auto after = module_map.upper_bound(address);
  if (after == module_map.begin()) return 0;
  return address - std::prev(after)->first;
}

// Addresses as the reports print them; the text lives in the caller's buffer.
struct AddressText {
  explicit AddressText(uint64_t address) {
    std::snprintf(Text, sizeof(Text), "%08" PRIX64, address);
  }
  char Text[24];
};

void Append_Report_Bytes(ReportTextStruct& report, const char* text, size_t length) {
  if (report.Length + length > REPORT_BUFFER_LIMIT) return;
  std::memcpy(report.Buffer + report.Length, text, length);
  report.Length += length;
  report.Buffer[report.Length] = '\0';
}

void Append_Report_Text(ReportTextStruct& report, const char* text) {
  if (text != nullptr) Append_Report_Bytes(report, text, std::strlen(text));
}

// One formatted line (cut to 4095 characters) appended under the buffer's rule.
void Append_Report_Format(ReportTextStruct& report, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void Append_Report_Format(ReportTextStruct& report, const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (length > 0) {
    Append_Report_Bytes(report, line, std::min<size_t>(size_t(length), sizeof(line) - 1));
  }
}

void Clear_Report(ReportTextStruct& report) {
  report.Length = 0;
  report.Buffer[0] = '\0';
}

// The description of an address (Describe_Address). The report's own descriptions
// leave symbol names as the loader gives them: demangling takes the heap.
const char* Describe(uint64_t address, uint32_t process_id, bool demangle) {
  if (!Is_Debug_Help_Available()) return nullptr;
  if (!Get_Use_Symbols()) {
    ModuleGuard guard;
    if (!guard.owns_lock()) return nullptr;
    Ensure_Module_List_Locked();
    const ModuleRecord* module = Find_Module_Locked(address);
    if (module == nullptr) {
      std::snprintf(DescriptionBuffer, sizeof(DescriptionBuffer), "(MI:UNKNOWN,00000000)");
    } else {
      std::snprintf(DescriptionBuffer, sizeof(DescriptionBuffer), "(MI:%s,%08" PRIX64 ")",
                    ModuleTexts + module->Name_At, module->Base);
    }
    return DescriptionBuffer;
  }
  if (process_id != static_cast<uint32_t>(getpid())) return nullptr;
  if (!Is_Readable(address, 1)) return nullptr;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) {
    return nullptr;
  }
  const uint64_t displacement = address - reinterpret_cast<uint64_t>(info.dli_saddr);
  if (demangle) {
    KW_string name;
    Undecorate_Symbol_Name(name, info.dli_sname, nullptr);
    if (!name.empty()) {
      std::snprintf(DescriptionBuffer, sizeof(DescriptionBuffer), "%s + %08" PRIX64,
                    name.c_str(), displacement);
      return DescriptionBuffer;
    }
  }
  std::snprintf(DescriptionBuffer, sizeof(DescriptionBuffer), "%s + %08" PRIX64, info.dli_sname,
                displacement);
  return DescriptionBuffer;
}

void Log_Report_Left_Out(const char* path) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "The crash report %s was left out: that name is held by something other than a regular file, "
                "which is left as it is\n",
                path);
}

// The in-process report's one line on why its file is missing, on the standard error
// stream: the fault handler may take no lock and no heap (the log takes both), so the
// line is put together in a fixed buffer and written with write(2). error 0: none.
void Say_In_Process_Report_Not_Written(const char* path, const char* what, int error) {
  char line[REPORT_PATH_SIZE + 256];
  size_t used = 0;
  const auto put = [&line, &used](const char* text) {
    for (; text != nullptr && *text != '\0' && used + 1 < sizeof(line); ++text) line[used++] = *text;
  };
  put("Write_Exception_Report -- the crash report ");
  put(path);
  put(" was not written: ");
  put(what);
  if (error != 0) {
    // The number by hand and the system's fixed description (no locale, no heap).
    char digits[16];
    size_t count = 0;
    for (unsigned value = unsigned(error); count < sizeof(digits) && (value != 0 || count == 0);
         value /= 10) {
      digits[count++] = char('0' + value % 10);
    }
    put(" (error ");
    while (count > 0 && used + 1 < sizeof(line)) line[used++] = digits[--count];
    const char* description = strerrordesc_np(error);
    if (description != nullptr) {
      put(", ");
      put(description);
    }
    put(")");
  }
  put("\n");
  if (line[used - 1] != '\n') line[used - 1] = '\n';  // a cut line still ends
  for (size_t at = 0; at < used;) {
    // wait: none, the standard error stream as the process was given it
    const ssize_t got = write(STDERR_FILENO, line + at, used - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += size_t(got);
  }
}

// The report file in the data folder: for the in-process report the prepared folder
// once the crash handling is installed, else the data folder of the moment. Written
// with the system's calls only. A report not written whole is removed: a reader must
// never take the part that fitted for the report. failure (outside the fault handler
// only, it takes the heap), when given, receives the path and why it was not written;
// without it, a name held by something else is logged for a child's report, and the
// in-process report says why it has no file on the standard error stream (once: the
// handler writes one report a crash).
bool Write_Report_File(const char* name, bool in_process, const ReportTextStruct& report,
                       KW_string* failure = nullptr) {
  char path[REPORT_PATH_SIZE];
  int length;
  if (in_process && ReportFolderPrepared.load()) {
    length = ReportFolder[0] != '\0'
                 ? std::snprintf(path, sizeof(path), "%s/%s", ReportFolder, name)
                 : std::snprintf(path, sizeof(path), "%s", name);
  } else {
    const KW_string folder = Get_Data_Folder("");
    length = !folder.empty() ? std::snprintf(path, sizeof(path), "%s/%s", folder.c_str(), name)
                             : std::snprintf(path, sizeof(path), "%s", name);
  }
  if (length < 0 || size_t(length) >= sizeof(path)) {
    if (failure != nullptr) {
      *failure = KW_string(name) + ": its path is too long";
    } else if (in_process) {
      Say_In_Process_Report_Not_Written(name, "its path is too long", 0);
    }
    return false;
  }
  // Never blocks, never follows a link, never writes through what is not a regular file.
  bool not_regular = false;
  const int file = Create_Crash_File(path, 0644, &not_regular);
  if (file < 0) {
    const int error = errno;
    if (failure != nullptr) {
      *failure = KW_string(path) +
                 (not_regular ? ": that name is held by something other than a regular file, "
                                "which is left as it is"
                              : KW_string(": cannot be created: ") + std::strerror(error));
    } else if (!in_process && not_regular) {
      // Outside the fault handler (a child's report): say why there is no report.
      Log_Report_Left_Out(path);
    } else if (in_process) {
      Say_In_Process_Report_Not_Written(
          path,
          not_regular ? "that name is held by something other than a regular file, which is "
                        "left as it is"
                      : "it cannot be created",
          not_regular ? 0 : error);
    }
    return false;
  }
  bool ok = true;
  int error = 0;
  for (size_t written = 0; ok && written < report.Length;) {
    const ssize_t got = Write_Crash_File(file, report.Buffer + written, report.Length - written);
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0;
    if (ok) {
      written += size_t(got);
    } else {
      error = got < 0 ? errno : EIO;
    }
  }
  if (Close_Crash_File(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return true;
  // Our own file, made above: only what we wrote is removed.
  unlink(path);
  if (failure != nullptr) {
    *failure = KW_string(path) + ": cannot be written whole (" + std::strerror(error) +
               "); the part written is removed";
  } else if (in_process) {
    Say_In_Process_Report_Not_Written(path, "it could not be written whole; the part written is removed",
                                      error);
  }
  return false;
}

// "_Except_<pid>.txt".
struct ProcessReportName {
  explicit ProcessReportName(uint32_t process_id) {
    std::snprintf(Text, sizeof(Text), "_Except_%u.txt", process_id);
  }
  char Text[32];
};

}  // namespace

const char* Get_Exception_Text(uint32_t code) {
  for (const ExceptionTextStruct& entry : EXCEPTION_TEXTS) {
    if (entry.Code == code) return entry.Text;
  }
  return UNKNOWN_EXCEPTION_TEXT;
}

KW_string Format_Address(uint64_t address) { return AddressText(address).Text; }

void Set_Debug_Help_Available(bool available) { DebugHelpAvailable.store(available); }
bool Is_Debug_Help_Available() { return DebugHelpAvailable.load(); }
void Set_Use_Symbols(bool use) { UseSymbols.store(use); }
bool Get_Use_Symbols() { return UseSymbols.load(); }

bool Read_Process_Memory(uint32_t process_id, uint64_t address, void* out, size_t size) {
  if (size == 0) return true;
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t got = process_vm_readv(static_cast<pid_t>(process_id), &local, 1, &remote, 1, 0);
  return got == static_cast<ssize_t>(size);
}

void Build_Module_List() {
  ModuleGuard guard;
  if (guard.owns_lock()) Build_Module_List_Locked();
}

bool Find_Module(uint64_t address, CrashModuleStruct& out) {
  ModuleGuard guard;
  if (!guard.owns_lock()) return false;
  Ensure_Module_List_Locked();
  const ModuleRecord* module = Find_Module_Locked(address);
  if (module == nullptr) return false;
  out = To_Module_Struct(*module);
  return true;
}

std::vector<CrashModuleStruct> Get_Module_List() {
  ModuleGuard guard;
  std::vector<CrashModuleStruct> list;
  if (!guard.owns_lock()) return list;
  Ensure_Module_List_Locked();
  for (uint32_t i = 0; i < ModuleCount; ++i) list.push_back(To_Module_Struct(Modules[i]));
  return list;
}

void Set_Module_List_Build_Hook_For_Test(void (*hook)()) { ModuleListBuildHook.store(hook); }

// Code and data pointers alike must be readable here: the kind changes nothing.
const char* Describe_Address(uint64_t address, int, uint32_t process_id) {
  return Describe(address, process_id, true);
}

uint32_t Capture_Frame_Pointer_Stack(uint64_t* frames, uint32_t max_count,
                                     const CrashContextStruct& context, uint32_t process_id) {
  if (frames == nullptr || max_count == 0) return 0;
  uint32_t count = 0;
  frames[count++] = context.Rip;
  uint64_t frame = context.Rbp;
  while (count < max_count && frame != 0 && (frame & 7) == 0) {
    uint64_t pair[2];
    if (!Read_Process_Memory(process_id, frame, pair, sizeof(pair))) break;
    if (pair[1] == 0) break;
    frames[count++] = pair[1];
    if (pair[0] <= frame) break;  // stacks grow down: the chain must go up
    frame = pair[0];
  }
  return count;
}

uint32_t Capture_Context_Stack(uint64_t* frames, uint32_t max_count,
                               const CrashContextStruct* context, uint32_t process_id,
                               uint32_t thread_id) {
  if (!Is_Debug_Help_Available() || frames == nullptr || max_count == 0) return 0;
  const uint32_t self = static_cast<uint32_t>(getpid());
  uint32_t count = 0;
  if (process_id == self) {
    void* trace[256];
    const int got = backtrace(trace, 256);
    int first = 1;  // this function
    if (context != nullptr) {
      // From inside a fault handler the unwinder passes the signal frame: start at the
      // faulting instruction when it is found.
      first = -1;
      for (int i = 0; i < got; ++i) {
        if (reinterpret_cast<uint64_t>(trace[i]) == context->Rip) {
          first = i;
          break;
        }
      }
    }
    if (first >= 0) {
      for (int i = first; i < got && count < max_count; ++i) {
        frames[count++] = reinterpret_cast<uint64_t>(trace[i]);
      }
      return count;
    }
  }
  if (context == nullptr) return 0;
  if (process_id != self && thread_id != 0) {
    count = Capture_Unwound_Stack(frames, max_count, process_id, thread_id);
    if (count >= 2) return count;
  }
  return Capture_Frame_Pointer_Stack(frames, max_count, *context, process_id);
}

bool Capture_Stack_Back_Trace(StackTraceClass& trace, uint32_t frames_to_skip) {
  const size_t size = trace.StackList.size();
  if (size < 1 || frames_to_skip > size || size + frames_to_skip >= 63) return false;
  if (!Is_Debug_Help_Available()) {
    trace.StackSize = 0;
    trace.hash = 0;
    return true;
  }
  void* raw[64];
  const int got = backtrace(raw, 64);
  const uint32_t wanted = static_cast<uint32_t>(size - frames_to_skip - 1);
  uint32_t count = 0;
  uint32_t hash = 0;
  // Frame 0 is this function.
  for (int i = 1 + static_cast<int>(frames_to_skip); i < got && count < wanted; ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(raw[i]);
    trace.StackList[count++] = address;
    uint64_t base = 0;
    const uint64_t offset = Find_Module_Base(address, base) ? address - base : address;
    hash = CRC_Memory(&offset, sizeof(offset), hash);
  }
  trace.StackSize = count;
  trace.hash = hash;
  return true;
}

int32_t Get_Stack_Text(KW_string& text, int32_t frames_to_skip, uint32_t& hash) {
  if (frames_to_skip < 0) frames_to_skip = 0;
  if (frames_to_skip > 59) frames_to_skip = 59;
  StackTraceClass trace;
  trace.StackList.resize(60 - frames_to_skip);
  hash = 0;
  text = "Stack:\n";
  if (!Capture_Stack_Back_Trace(trace, frames_to_skip + 2)) return 0;
  hash = trace.hash;
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (uint32_t i = 0; i < trace.StackSize; ++i) {
    text += Format_Address(trace.StackList[i]);
    text += '\t';
    const char* description = Describe_Address(trace.StackList[i], 0, self);
    text += description != nullptr ? description : "Unknown";
    text += "\r\n";
  }
  return static_cast<int32_t>(trace.StackSize);
}

const char* Get_Caller_Description() {
  void* raw[4];
  const int got = backtrace(raw, 4);
  if (got < 3) return nullptr;
  return Describe_Address(reinterpret_cast<uint64_t>(raw[2]), 0, static_cast<uint32_t>(getpid()));
}

void Append_Report_Text(const char* text) { Append_Report_Text(ProcessReport, text); }

KW_string Get_Report_Text() { return KW_string(ProcessReport.Buffer, ProcessReport.Length); }

void Clear_Report_Text() { Clear_Report(ProcessReport); }
uint32_t Get_Last_Crash_Hash() { return LastCrashHash.load(); }

uint32_t Write_Exception_Report(const CrashPointersStruct& pointers, uint32_t process_id,
                                uint32_t thread_id) {
  // The crash path runs this: everything below works in fixed buffers.
  ReportTextStruct& report = ProcessReport;
  Clear_Report(report);
  if (pointers.Exception_Record == nullptr || pointers.Context_Record == nullptr) return 0;
  const CrashExceptionRecordStruct& record = *pointers.Exception_Record;
  const CrashContextStruct& context = *pointers.Context_Record;
  const uint32_t self = static_cast<uint32_t>(getpid());
  const bool current = process_id == self;

  if (current) {
    const char* name = Find_Thread_Name(thread_id);
    Append_Report_Format(report, "Exception in thread %X - %s\n", thread_id,
                         name != nullptr ? name : "Unknown Thread");
  }
  char program[REPORT_PATH_SIZE];
  Read_Program_Path(process_id, program, sizeof(program));
  Append_Report_Format(report, "Build: %s %d\n", Base_Name_Of(program), int(Get_Build_Number()));
  Append_Report_Text(report, Get_Exception_Text(record.Code));
  Append_Report_Text(report, "\n");
  if (record.Code == EXCEPTION_CODE_ACCESS_VIOLATION) {
    Append_Report_Format(report, "    Attempt to %s address %s\n",
                         record.Parameters[0] != 0 ? "write to" : "read from",
                         AddressText(record.Parameters[1]).Text);
  }
  Append_Report_Format(report, "Exception occurred at %s", AddressText(context.Rip).Text);
  const char* at = Describe(context.Rip, process_id, false);
  if (at != nullptr) {
    Append_Report_Format(report, " - %s\n", at);
  } else {
    Append_Report_Text(report, " - Unknown code pointer\n");
  }

  Append_Report_Text(report, "\nStack walk:\n");
  uint64_t frames[127];
  const uint32_t count = Capture_Context_Stack(frames, 127, &context, process_id);
  for (uint32_t i = 0; i < count; ++i) {
    const char* description = Describe(frames[i], process_id, false);
    Append_Report_Format(report, "%*s  %s : %s\n", int(i), "", AddressText(frames[i]).Text,
                         description != nullptr ? description : "Unknown");
  }
  const uint32_t hash = CRC_Memory(report.Buffer, report.Length, 0);

  Append_Report_Text(report, "\nRegister dump:\n");
  Append_Report_Format(report, "  Rip:%016" PRIX64 "\tRsp:%016" PRIX64 "\tRbp:%016" PRIX64 "\n",
                       context.Rip, context.Rsp, context.Rbp);
  Append_Report_Format(report, "  Rax:%016" PRIX64 "\tRbx:%016" PRIX64 "\tRcx:%016" PRIX64 "\n",
                       context.Rax, context.Rbx, context.Rcx);
  Append_Report_Format(report, "  Rdx:%016" PRIX64 "\tRsi:%016" PRIX64 "\tRdi:%016" PRIX64 "\n",
                       context.Rdx, context.Rsi, context.Rdi);
  Append_Report_Format(report, "  R8:%016" PRIX64 "\tR9:%016" PRIX64 "\tR10:%016" PRIX64 "\n",
                       context.R8, context.R9, context.R10);
  Append_Report_Format(report, "  R11:%016" PRIX64 "\tR12:%016" PRIX64 "\tR13:%016" PRIX64 "\n",
                       context.R11, context.R12, context.R13);
  Append_Report_Format(report, "  R14:%016" PRIX64 "\tR15:%016" PRIX64 "\n", context.R14,
                       context.R15);
  Append_Report_Format(report, "  EFlags:%08X\n", uint32_t(context.EFlags));
  Append_Report_Format(report, "  CS:%04x  SS:%04x  DS:%04x  ES:%04x  FS:%04x  GS:%04x\r\n",
                       context.Cs, context.Ss, context.Ds, context.Es, context.Fs, context.Gs);

  // "Bytes at ...: " and 64 "XX " or "?? ", as one line.
  char bytes[64 + 64 * 3 + 4];
  int used = std::snprintf(bytes, sizeof(bytes), "Bytes at CS:RIP (%s): ",
                           AddressText(context.Rip).Text);
  for (uint64_t i = 0; i < 64; ++i) {
    uint8_t value = 0;
    const bool read = Read_Process_Memory(process_id, context.Rip + i, &value, 1);
    used += read ? std::snprintf(bytes + used, sizeof(bytes) - size_t(used), "%02X ", value)
                 : std::snprintf(bytes + used, sizeof(bytes) - size_t(used), "?? ");
  }
  Append_Report_Format(report, "%s\n\n", bytes);

  Append_Report_Text(report, "Stack Dump:\n\n");
  const uint64_t end = (context.Rsp | 0xFFFF) + 1;
  uint32_t words = 0;
  for (uint64_t address = context.Rsp; address < end && words < 4096; address += 8, ++words) {
    uint64_t value = 0;
    if (!Read_Process_Memory(process_id, address, &value, sizeof(value))) {
      Append_Report_Text(report, "????????\n");
      break;
    }
    const char* description = nullptr;
    const char* label = "   ";
    if (current) {
      uint64_t base = 0;
      if (Is_Readable(value, 1)) {
        if (!Find_Module_Base(value, base)) label = "   [DATA]";
        description = Describe(value, process_id, false);
      }
    } else {
      description = Describe(value, process_id, false);
    }
    Append_Report_Format(report, "%s: %016" PRIX64 "%s%s\n", AddressText(address).Text, value,
                         description != nullptr ? label : "",
                         description != nullptr ? description : "");
  }

  Write_Report_File("_Except.txt", true, report);
  LastCrashHash.store(hash);
  return hash;
}

int32_t Report_Unhandled_Exception(uint32_t, const CrashPointersStruct& pointers) {
  const int32_t depth = ReportDepth.fetch_add(1) + 1;
  if (depth == 1) {
    Write_Exception_Report(pointers, static_cast<uint32_t>(getpid()), Get_Current_Thread_Id());
    ReportDepth.fetch_sub(1);
  } else if (depth == 2) {
    ReportDepth.fetch_sub(1);
  }
  return 0;
}

namespace {

// A thread name as one report line: bytes below 0x20 and 0x7F (the child chose them)
// become '?', so a name never starts a line of its own.
KW_string Report_Thread_Name(const KW_string& name) {
  KW_string out = name;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

uint32_t Write_Child_Exception_Report(const CrashPointersStruct& pointers,
                                      const std::vector<uint64_t>& frames,
                                      const std::map<uint64_t, KW_string>& module_map,
                                      const KW_string& program_path, const KW_string& version,
                                      uint32_t process_id, uint32_t thread_id,
                                      const std::map<uint32_t, KW_string>* thread_names,
                                      KW_string* failure) {
  if (failure != nullptr) failure->clear();
  // Its own buffer: child-launcher threads write their children's reports at once, and
  // the in-process report keeps the process-wide one.
  std::vector<char> buffer(REPORT_BUFFER_LIMIT + 1, '\0');
  ReportTextStruct report{buffer.data(), 0};
  const uint32_t code =
      pointers.Exception_Record != nullptr ? pointers.Exception_Record->Code : 0;
  const uint64_t address =
      pointers.Exception_Record != nullptr ? pointers.Exception_Record->Address : 0;
  if (thread_names != nullptr) {
    const auto named = thread_names->find(thread_id);
    Append_Report_Format(report, "Exception in thread %X - %s\n", thread_id,
                         named != thread_names->end() && !named->second.empty()
                             ? Report_Thread_Name(named->second).c_str()
                             : "Unknown Thread");
  }
  // The hash covers what the crash itself decides, from here to the end of the stack:
  // thread ids and names differ from run to run of the same crash.
  const size_t hashed_from = report.Length;
  Append_Report_Format(report, "Build: %s %s\n", Base_Name_Of(program_path.c_str()),
                       version.c_str());
  Append_Report_Text(report, Get_Exception_Text(code));
  Append_Report_Text(report, "\n");
  Append_Report_Format(report, "Exception occurred at %s\n",
                       AddressText(Module_Offset(module_map, address)).Text);
  Append_Report_Text(report, "\nStack:\n");
  for (size_t i = 0; i < frames.size() && i < 127; ++i) {
    Append_Report_Format(report, "%s\n", AddressText(Module_Offset(module_map, frames[i])).Text);
  }
  const uint32_t hash = CRC_Memory(report.Buffer + hashed_from, report.Length - hashed_from, 0);
  if (thread_names != nullptr) {
    bool first = true;
    for (const auto& [id, name] : *thread_names) {
      if (id == thread_id || name.empty()) continue;
      if (first) Append_Report_Text(report, "\nOther threads:\n");
      first = false;
      Append_Report_Format(report, "Thread %X - %s\n", id, Report_Thread_Name(name).c_str());
    }
  }
  Write_Report_File(ProcessReportName(process_id).Text, false, report, failure);
  return hash;
}

uint32_t Write_Child_Exception_Report(const CrashPointersStruct& pointers,
                                      const std::vector<uint64_t>& frames,
                                      const std::map<uint64_t, KW_string>& module_map,
                                      const KW_string& program_path, const KW_string& version,
                                      uint32_t process_id) {
  return Write_Child_Exception_Report(pointers, frames, module_map, program_path, version,
                                      process_id, 0, nullptr);
}

bool Write_Exception_File() { return Write_Report_File("_Except.txt", true, ProcessReport); }

bool Write_Process_Exception_File(uint32_t process_id) {
  return Write_Report_File(ProcessReportName(process_id).Text, false, ProcessReport);
}

void Undecorate_Symbol_Name(KW_string& out, const char* decorated, const char*) {
  out.clear();
  if (decorated == nullptr || !Is_Debug_Help_Available()) return;
  int status = 0;
  char* text = abi::__cxa_demangle(decorated, nullptr, nullptr, &status);
  if (status == 0 && text != nullptr) {
    out.assign(text, std::min<size_t>(std::strlen(text), 8191));
  }
  std::free(text);
}

void Get_Date_Time_String(const SystemTimeStruct* time, KW_string& out, bool with_time) {
  SystemTimeStruct now;
  if (time == nullptr) {
    Get_Local_System_Time(now);
    time = &now;
  }
  tm fields{};
  fields.tm_year = time->Year - 1900;
  fields.tm_mon = time->Month - 1;
  fields.tm_mday = time->Day;
  fields.tm_wday = time->DayOfWeek;
  fields.tm_hour = time->Hour;
  fields.tm_min = time->Minute;
  fields.tm_sec = time->Second;
  // "DE-DE" -> "de_DE.UTF-8".
  char name[32] = "C";
  if (const char* code = Get_Language_Code(Get_Language_Index_For_ID(Get_Current_Language_ID()))) {
    std::snprintf(name, sizeof(name), "%c%c_%s.UTF-8", std::tolower(code[0]), std::tolower(code[1]),
                  code + 3);
  }
  locale_t locale = newlocale(LC_TIME_MASK, name, locale_t(0));
  if (locale == locale_t(0)) locale = newlocale(LC_TIME_MASK, "C", locale_t(0));
  char text[128];
  if (strftime_l(text, sizeof(text), "%x", &fields, locale) > 0) out = text;
  if (with_time && strftime_l(text, sizeof(text), "%X", &fields, locale) > 0) {
    out += ' ';
    out += text;
  }
  freelocale(locale);
}

void Set_Log_Folder_Override(const KW_string& folder) {
  Set_Data_Folder(folder.c_str());
  if (ReportFolderPrepared.load()) Prepare_Exception_Report();
}

void Prepare_Exception_Report() {
  // The data folder's path as it is now.
  const KW_string folder = Get_Data_Folder("");
  ReportFolderPrepared.store(false);
  std::snprintf(ReportFolder, sizeof(ReportFolder), "%s",
                folder.size() < sizeof(ReportFolder) ? folder.c_str() : "");
  ReportFolderPrepared.store(true);
  // First uses that take the heap: the unwinder's loading, the thread-name registry,
  // the module list.
  void* frames[4];
  backtrace(frames, 4);
  Find_Thread_Name(0);
  Build_Module_List();
}

void Forget_Exception_Report_Preparation() { ReportFolderPrepared.store(false); }
