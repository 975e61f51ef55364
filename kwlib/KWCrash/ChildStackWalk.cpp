#include "KWCrash/ChildStackWalk.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

struct WalkStruct {
  pid_t Process = 0;
  pid_t Thread = 0;
  bool Thread_Given = false;
  uint64_t* Frames = nullptr;
  uint32_t Max_Count = 0;
  uint32_t Count = 0;
};

// Separate debug files are never looked for (and never fetched): the modules' own
// call-frame information is what the walk needs.
int No_Debug_File(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                  GElf_Word, char**) {
  return -1;
}

char* DebugFilePath = nullptr;
const Dwfl_Callbacks MODULE_CALLBACKS = {
    &dwfl_linux_proc_find_elf, &No_Debug_File, nullptr, &DebugFilePath,
};

pid_t Next_Thread(Dwfl*, void* argument, void** thread_argument) {
  auto* walk = static_cast<WalkStruct*>(argument);
  if (walk->Thread_Given) return 0;
  walk->Thread_Given = true;
  *thread_argument = walk;
  return walk->Thread;
}

bool Get_Thread(Dwfl*, pid_t thread, void* argument, void** thread_argument) {
  auto* walk = static_cast<WalkStruct*>(argument);
  if (thread != walk->Thread) return false;
  *thread_argument = walk;
  return true;
}

bool Read_Word(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* argument) {
  const auto* walk = static_cast<const WalkStruct*>(argument);
  iovec local{result, sizeof(*result)};
  iovec remote{reinterpret_cast<void*>(address), sizeof(*result)};
  return process_vm_readv(walk->Process, &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(sizeof(*result));
}

bool Set_Initial_Registers(Dwfl_Thread* thread, void* argument) {
  const auto* walk = static_cast<const WalkStruct*>(argument);
  user_regs_struct r{};
  if (ptrace(PTRACE_GETREGS, walk->Thread, nullptr, &r) != 0) return false;
  // DWARF numbering: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, then the return
  // address column, which holds the instruction pointer.
  const Dwarf_Word dwarf[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                                r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  return dwfl_thread_state_registers(thread, 0, 17, dwarf);
}

const Dwfl_Thread_Callbacks THREAD_CALLBACKS = {
    &Next_Thread, &Get_Thread, &Read_Word, &Set_Initial_Registers, nullptr, nullptr,
};

// The process's maps (/proc/<pid>/maps) cut to the files that hold code: each line of a
// file with an executable mapping (its first mapping gives the module's address). Only
// code needs call-frame information, and libdwfl compares each module reported with
// every one before it, which a process mapping many other files made slow.
std::string Code_Maps(pid_t process) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/maps", int(process));
  std::string text;
  // wait: none, procfs files
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  char buffer[8192];
  for (;;) {
    // wait: none, procfs files
    const ssize_t got = read(file, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  close(file);
  // Each line: "start-end perms offset device inode [path]".
  auto for_each_line = [&text](auto&& visit) {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + at, end - at);
      size_t field = 0, path_at = std::string_view::npos;
      for (size_t i = 0; i < line.size() && field < 5; ++i) {
        if (line[i] != ' ') continue;
        if (++field == 5) path_at = line.find_first_not_of(' ', i);
      }
      const std::string_view perms = line.substr(line.find(' ') + 1, 4);
      const size_t next = end < text.size() ? end + 1 : end;  // with its line end
      visit(std::string_view(text.data() + at, next - at), perms,
            path_at == std::string_view::npos ? std::string_view() : line.substr(path_at));
      at = next;
    }
  };
  std::unordered_set<std::string_view> code;
  for_each_line([&](std::string_view, std::string_view perms, std::string_view file_path) {
    if (!file_path.empty() && file_path[0] == '/' && perms.size() > 2 && perms[2] == 'x') {
      code.insert(file_path);
    }
  });
  std::string kept;
  for_each_line([&](std::string_view line, std::string_view, std::string_view file_path) {
    if (!file_path.empty() && code.count(file_path) != 0) kept.append(line);
  });
  return kept;
}

int Take_Frame(Dwfl_Frame* state, void* argument) {
  auto* walk = static_cast<WalkStruct*>(argument);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation) || pc == 0) return DWARF_CB_ABORT;
  walk->Frames[walk->Count++] = pc;
  return walk->Count < walk->Max_Count ? DWARF_CB_OK : DWARF_CB_ABORT;
}

}  // namespace

uint32_t Capture_Unwound_Stack(uint64_t* frames, uint32_t max_count, uint32_t process_id,
                               uint32_t thread_id) {
  if (frames == nullptr || max_count == 0 || process_id == 0 || thread_id == 0) return 0;
  Dwfl* dwfl = dwfl_begin(&MODULE_CALLBACKS);
  if (dwfl == nullptr) return 0;
  WalkStruct walk;
  walk.Process = pid_t(process_id);
  walk.Thread = pid_t(thread_id);
  walk.Frames = frames;
  walk.Max_Count = max_count;
  // The modules that hold code, from the maps as libdwfl reads them.
  std::string maps = Code_Maps(walk.Process);
  FILE* maps_file = maps.empty() ? nullptr : fmemopen(maps.data(), maps.size(), "r");
  dwfl_report_begin(dwfl);
  const bool reported = maps_file != nullptr && dwfl_linux_proc_maps_report(dwfl, maps_file) == 0 &&
                        dwfl_report_end(dwfl, nullptr, nullptr) == 0;
  if (maps_file != nullptr) fclose(maps_file);
  // The walk ends with an error at the outermost frame, which is no failure.
  if (reported && dwfl_attach_state(dwfl, nullptr, walk.Process, &THREAD_CALLBACKS, &walk)) {
    dwfl_getthread_frames(dwfl, walk.Thread, &Take_Frame, &walk);
  }
  dwfl_end(dwfl);
  return walk.Count;
}
