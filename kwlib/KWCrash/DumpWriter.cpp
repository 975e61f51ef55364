#include "KWCrash/DumpWriter.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KWCrash/CrashReportFiles.h"
#include "platform/Clock.h"

namespace {

// Every container draws from the default memory resource, which the in-process writer
// points at its arena.
using Text = std::pmr::string;
template <typename T>
using List = std::pmr::vector<T>;
// Paths to what the caller keeps: the texts viewed outlive the index.
template <typename T>
using PathIndex = std::pmr::unordered_map<std::string_view, T>;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t STACK_LIMIT = 1u << 20;  // bytes above the stack pointer
constexpr uint64_t RED_ZONE = 128;
constexpr size_t READ_CHUNK = 1u << 20;

struct MapStruct {
  uint64_t Start = 0, End = 0, Offset = 0, Inode = 0;
  Text Perms, Path;
  bool No_Dump = false;  // dd, io or pf in VmFlags
  bool Readable() const { return !Perms.empty() && Perms[0] == 'r'; }
  bool Writable() const { return Perms.size() > 1 && Perms[1] == 'w'; }
  bool Private() const { return Perms.size() > 3 && Perms[3] == 'p'; }
  bool Anonymous() const { return Path.empty() || Path[0] == '['; }
  bool Dumpable() const {
    return Readable() && !No_Dump && Path != "[vvar]" && Path != "[vsyscall]" &&
           Path != "[vvar_vclock]";
  }
};

using RangeStruct = DumpRangeStruct;

// "/proc/<pid>/<tail>".
Text Proc_Path(pid_t pid, const char* tail) {
  char path[128];
  snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), tail);
  return Text(path);
}

// Calls visit with each name in the folder that starts with a digit (getdents64: no
// heap, unlike opendir).
template <typename Visit>
void For_Each_Number(const char* folder, Visit&& visit) {
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // linux_dirent64: inode, offset, record length (16), type, name (19).
      unsigned short length = 0;
      memcpy(&length, buffer + at + 16, sizeof length);
      if (length == 0) break;
      const char* name = buffer + at + 19;
      at += length;
      if (name[0] >= '0' && name[0] <= '9') visit(name);
    }
  }
  close(fd);
}

Text Read_Text_File(const Text& path) {
  Text text;
  // wait: none, procfs files
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (;;) {
    // wait: none, procfs files
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// /proc/<pid>/smaps: each map's header line and its VmFlags.
List<MapStruct> Read_Maps(pid_t pid) {
  List<MapStruct> maps;
  Text text = Read_Text_File(Proc_Path(pid, "smaps"));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == Text::npos) end = text.size();
    Text line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("VmFlags:", 0) == 0) {
      if (!maps.empty()) {
        for (const char* flag : {" dd", " io", " pf"}) {
          size_t hit = line.find(flag);
          if (hit != Text::npos &&
              (hit + 3 == line.size() || line[hit + 3] == ' '))
            maps.back().No_Dump = true;
        }
      }
      continue;
    }
    unsigned long long start, stop, offset, inode;
    char perms[8] = {};
    char dev[16] = {};
    int name_at = 0;
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &stop, perms, &offset,
               dev, &inode, &name_at) < 6)
      continue;
    MapStruct map;
    map.Start = start;
    map.End = stop;
    map.Offset = offset;
    map.Inode = inode;
    map.Perms = perms;
    if (name_at > 0 && static_cast<size_t>(name_at) <= line.size()) map.Path = line.substr(name_at);
    maps.push_back(std::move(map));
  }
  return maps;
}

bool Read_Registers(DumpThreadStruct& thread) {
  thread.Have_Regs = ptrace(PTRACE_GETREGS, thread.Tid, nullptr, &thread.Regs) == 0 &&
                     ptrace(PTRACE_GETFPREGS, thread.Tid, nullptr, &thread.Fp) == 0;
  return thread.Have_Regs;
}

// The time the threads of a dumped process get, all together, to reach a stop where
// their registers can be read. A thread that does not (it waits where no stop reaches
// it, as a thread in vfork does until its child execs or ends) is listed without them.
constexpr uint64_t THREADS_STOP_MS = 1000;

// The deadlines above that ran out with a thread still asked (Thread_Stop_Deadlines_Reached).
std::atomic<uint64_t> Thread_Stop_Deadlines{0};

// A thread asked to stop that has not stopped yet.
struct StoppingStruct {
  size_t Index = 0;     // in the thread list
  bool Seized = false;  // by us, not by the caller
  bool Ended = false;
};

// Asks a thread that is not in a ptrace stop to stop: interrupted when the caller traces
// it (its stop is the caller's to see), else seized by us; false when neither works.
bool Ask_To_Stop(pid_t tid, bool& seized) {
  seized = false;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) return true;
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  seized = true;
  ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  return true;
}

// The threads of the process, each with its registers read when it stops before the
// one deadline of the call (THREADS_STOP_MS after every thread was asked). seized
// receives the threads to release afterwards.
List<DumpThreadStruct> Read_Threads(pid_t pid, List<pid_t>& seized) {
  List<DumpThreadStruct> threads;
  List<StoppingStruct> stopping;
  For_Each_Number(Proc_Path(pid, "task").c_str(), [&](const char* name) {
    DumpThreadStruct thread;
    thread.Tid = static_cast<pid_t>(atoi(name));
    StoppingStruct asked;
    if (!Read_Registers(thread) && Ask_To_Stop(thread.Tid, asked.Seized)) {
      asked.Index = threads.size();
      stopping.push_back(asked);
    }
    threads.push_back(thread);
  });
  // They stop side by side: one deadline for all, not one per thread.
  const uint64_t deadline = Get_Milliseconds() + THREADS_STOP_MS;
  size_t left = stopping.size();
  while (left > 0) {
    left = 0;
    for (StoppingStruct& asked : stopping) {
      DumpThreadStruct& thread = threads[asked.Index];
      if (asked.Ended || thread.Have_Regs) continue;
      if (asked.Seized) {
        int status = 0;
        const pid_t got = waitpid(thread.Tid, &status, __WALL | WNOHANG);
        if (got == thread.Tid && !WIFSTOPPED(status)) {
          asked.Ended = true;
          continue;
        }
      }
      if (!Read_Registers(thread)) ++left;
    }
    if (left == 0) break;
    if (Get_Milliseconds() >= deadline) {
      Thread_Stop_Deadlines.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    // wait: row Read_Threads
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  for (const StoppingStruct& asked : stopping) {
    if (asked.Seized && !asked.Ended) seized.push_back(threads[asked.Index].Tid);
  }
  std::sort(threads.begin(), threads.end(),
            [](const DumpThreadStruct& a, const DumpThreadStruct& b) { return a.Tid < b.Tid; });
  return threads;
}

void Release_Threads(const List<pid_t>& seized) {
  for (pid_t tid : seized) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
}

ssize_t Read_Memory(pid_t pid, uint64_t address, void* buffer, size_t size) {
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0);
}

}  // namespace

namespace {

Text Elf_Build_Id(const ElfReadFunction& read) {
  Text id;
  Elf64_Ehdr header;
  // wait: none, the caller's reader (process memory or a checked regular file)
  if (!read(0, &header, sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum >= 256)
    return id;
  // One buffer for every note segment: the crash path's arena never frees.
  List<uint8_t> notes;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr phdr;
    // wait: none, the caller's reader
    if (header.e_phoff > UINT64_MAX - 256 * sizeof phdr ||
        !read(header.e_phoff + i * sizeof phdr, &phdr, sizeof phdr))
      break;
    if (phdr.p_type != PT_NOTE || phdr.p_filesz == 0 || phdr.p_filesz > 65536) continue;
    notes.resize(phdr.p_filesz);
    // wait: none, the caller's reader
    if (!read(phdr.p_offset, notes.data(), notes.size())) continue;
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr note;
      memcpy(&note, notes.data() + at, sizeof note);
      const size_t name_size = (size_t{note.n_namesz} + 3) & ~size_t{3};
      const size_t desc_size = (size_t{note.n_descsz} + 3) & ~size_t{3};
      const size_t desc_at = at + sizeof note + name_size;
      if (name_size > notes.size() || desc_size > notes.size() ||
          desc_at + desc_size > notes.size())
        break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(notes.data() + at + sizeof note, "GNU", 4) == 0) {
        return id.assign(reinterpret_cast<const char*>(notes.data() + desc_at), note.n_descsz);
      }
      at = desc_at + desc_size;
    }
  }
  return id;
}

}  // namespace

std::string Read_Elf_Build_Id(const ElfReadFunction& read) {
  const Text id = Elf_Build_Id(read);
  return std::string(id.data(), id.size());
}

namespace {

class Blob {
 public:
  size_t Size() const { return Bytes.size(); }
  void Align(size_t to) { Bytes.resize((Bytes.size() + to - 1) / to * to); }
  size_t Put(const void* data, size_t size) {
    size_t at = Bytes.size();
    Bytes.insert(Bytes.end(), static_cast<const uint8_t*>(data),
                 static_cast<const uint8_t*>(data) + size);
    return at;
  }
  template <typename T>
  size_t Put(T value) {
    return Put(&value, sizeof value);
  }
  size_t Zeros(size_t size) {
    size_t at = Bytes.size();
    Bytes.resize(at + size);
    return at;
  }
  template <typename T>
  void Set(size_t at, T value) {
    memcpy(Bytes.data() + at, &value, sizeof value);
  }
  // A length-prefixed UTF-16 string; ASCII and UTF-8 bytes above 0x7F are widened as is.
  uint32_t String(std::string_view text) {
    Align(4);
    size_t at = Put(static_cast<uint32_t>(text.size() * 2));
    for (unsigned char c : text) Put(static_cast<uint16_t>(c));
    Put(static_cast<uint16_t>(0));
    return static_cast<uint32_t>(at);
  }
  List<uint8_t> Bytes;
};

// The AMD64 CONTEXT record from ptrace's register sets.
void Put_Context(Blob& blob, const DumpThreadStruct& thread) {
  size_t at = blob.Zeros(AMD64_CONTEXT_SIZE);
  if (!thread.Have_Regs) {
    blob.Set<uint32_t>(at + 0x30, 0x00100000);
    return;
  }
  const user_regs_struct& r = thread.Regs;
  blob.Set<uint32_t>(at + 0x30, AMD64_CONTEXT_FULL);
  blob.Set<uint32_t>(at + 0x34, thread.Fp.mxcsr);
  blob.Set<uint16_t>(at + 0x38, static_cast<uint16_t>(r.cs));
  blob.Set<uint16_t>(at + 0x3A, static_cast<uint16_t>(r.ds));
  blob.Set<uint16_t>(at + 0x3C, static_cast<uint16_t>(r.es));
  blob.Set<uint16_t>(at + 0x3E, static_cast<uint16_t>(r.fs));
  blob.Set<uint16_t>(at + 0x40, static_cast<uint16_t>(r.gs));
  blob.Set<uint16_t>(at + 0x42, static_cast<uint16_t>(r.ss));
  blob.Set<uint32_t>(at + 0x44, static_cast<uint32_t>(r.eflags));
  const unsigned long long integers[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp,
                                         r.rsi, r.rdi, r.r8,  r.r9,  r.r10, r.r11,
                                         r.r12, r.r13, r.r14, r.r15, r.rip};
  for (size_t i = 0; i < std::size(integers); ++i)
    blob.Set<uint64_t>(at + 0x78 + i * 8, integers[i]);
  static_assert(sizeof(user_fpregs_struct) == 512);
  memcpy(blob.Bytes.data() + at + 0x100, &thread.Fp, 512);
}

// The maps come from the kernel in address order and never overlap: each look-up is a
// binary search, as the process may have tens of thousands of them.
const MapStruct* Find_Map(const List<MapStruct>& maps, uint64_t address) {
  auto after = std::upper_bound(maps.begin(), maps.end(), address,
                                [](uint64_t a, const MapStruct& map) { return a < map.Start; });
  if (after == maps.begin()) return nullptr;
  const MapStruct& map = *(after - 1);
  return address < map.End ? &map : nullptr;
}

struct ModuleStruct {
  uint64_t Base = 0, End = 0;
  Text Path;
  size_t Last_Map = 0;
  // The first map, which holds the file's first bytes, ends here; the file's inode.
  uint64_t Head_End = 0, Inode = 0;
};

// The modules in address order (of their first maps).
List<ModuleStruct> Find_Modules(pid_t pid, const List<MapStruct>& maps) {
  List<ModuleStruct> modules;
  Text exe;
  char link[4096];
  ssize_t n = readlink(Proc_Path(pid, "exe").c_str(), link, sizeof link - 1);
  if (n > 0) exe.assign(link, static_cast<size_t>(n));
  // A module's path (viewing the map's path or exe) -> its place in modules.
  PathIndex<size_t> by_path;
  by_path.reserve(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    const MapStruct& map = maps[i];
    if (map.Anonymous() || !map.Readable()) continue;
    auto found = by_path.find(std::string_view(map.Path));
    if (found != by_path.end()) {
      ModuleStruct& module = modules[found->second];
      module.End = std::max(module.End, map.End);
      module.Last_Map = i;
      continue;
    }
    if (map.Offset != 0) continue;
    char magic[SELFMAG];
    if (Read_Memory(pid, map.Start, magic, SELFMAG) != SELFMAG || memcmp(magic, ELFMAG, SELFMAG) != 0)
      continue;
    ModuleStruct module{map.Start, map.End, map.Path, i, map.End, map.Inode};
    // A deleted or replaced main program keeps the kernel's name for it.
    const bool is_exe = !exe.empty() && map.Path.rfind(exe, 0) == 0;
    if (is_exe) module.Path = exe;
    by_path.emplace(is_exe ? std::string_view(exe) : std::string_view(map.Path), modules.size());
    modules.push_back(module);
  }
  return modules;
}

// The modules found, for look-ups by path and by address.
struct ModuleIndexStruct {
  explicit ModuleIndexStruct(const List<ModuleStruct>& modules) : Modules(modules) {
    By_Path.reserve(modules.size());
    Last_Map.reserve(modules.size());
    uint64_t end = 0;
    for (size_t i = 0; i < modules.size(); ++i) {
      const std::string_view path(modules[i].Path);
      By_Path.emplace(path, i);
      size_t& last = Last_Map.emplace(path, 0).first->second;
      last = std::max(last, modules[i].Last_Map);
      end = std::max(end, modules[i].End);
      Reach.push_back(end);
    }
  }
  // The module of that path, or null.
  const ModuleStruct* Of_Path(std::string_view path) const {
    auto found = By_Path.find(path);
    return found != By_Path.end() ? &Modules[found->second] : nullptr;
  }
  // Whether [start, end) lies within one module's range: the modules come by base, and
  // Reach[i] is the furthest end of the first i + 1.
  bool Holds(uint64_t start, uint64_t end) const {
    auto after = std::upper_bound(Modules.begin(), Modules.end(), start,
                                  [](uint64_t a, const ModuleStruct& m) { return a < m.Base; });
    return after != Modules.begin() && Reach[size_t(after - Modules.begin()) - 1] >= end;
  }

  const List<ModuleStruct>& Modules;
  PathIndex<size_t> By_Path;
  PathIndex<size_t> Last_Map;  // the last map of the modules of a path
  List<uint64_t> Reach;
};

// Bytes of a module's image: [Base, Limit) of the process's memory, or the first Limit
// bytes of an open file. Captured by address, so that the read function stays within
// std::function's own storage (the crash path takes nothing from the heap).
struct ImageSourceStruct {
  pid_t Pid = 0;
  int Fd = -1;
  uint64_t Base = 0, Limit = 0;
};

// The build id from the module's first map, which holds the first bytes of the file the
// process runs (whatever its name leads to now); empty when the note lies beyond it.
Text Read_Mapped_Build_Id(pid_t pid, const ModuleStruct& module) {
  const ImageSourceStruct source{pid, -1, module.Base, module.Head_End - module.Base};
  const ImageSourceStruct* from = &source;
  return Elf_Build_Id([from](uint64_t offset, void* out, size_t size) {
    return offset <= from->Limit && size <= from->Limit - offset &&
           Read_Memory(from->Pid, from->Base + offset, out, size) == static_cast<ssize_t>(size);
  });
}

// The build id from the module's file, by the name the maps give. That name may lie in
// a folder others write, and a deleted module's "<path> (deleted)" is anyone's to make:
// the open never blocks (a FIFO) and never follows a link, and only the regular file
// that is the mapped one (its inode) is read, within its size. Anything else: no id.
Text Read_File_Build_Id(const ModuleStruct& module) {
  const int fd = open(module.Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  Text id;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_ino == module.Inode) {
    const ImageSourceStruct source{0, fd, 0, static_cast<uint64_t>(info.st_size)};
    const ImageSourceStruct* from = &source;
    id = Elf_Build_Id([from](uint64_t offset, void* out, size_t size) {
      return offset <= from->Limit && size <= from->Limit - offset &&
             // wait: none, a regular file checked on its descriptor
             pread(from->Fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    });
  }
  close(fd);
  return id;
}

Text Read_Build_Id(pid_t pid, const ModuleStruct& module) {
  Text id = Read_Mapped_Build_Id(pid, module);
  return id.empty() ? Read_File_Build_Id(module) : id;
}


// One open descriptor of the process.
struct DescriptorStruct {
  int Number = 0;
  uint32_t Flags = 0;
  Text Type, Target;
};

List<DescriptorStruct> Read_Descriptors(pid_t pid) {
  List<DescriptorStruct> descriptors;
  const Text folder = Proc_Path(pid, "fd");
  For_Each_Number(folder.c_str(), [&](const char* name) {
    DescriptorStruct d;
    d.Number = atoi(name);
    char path[128];
    snprintf(path, sizeof path, "%s/%s", folder.c_str(), name);
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n > 0) d.Target.assign(target, static_cast<size_t>(n));
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%s", static_cast<int>(pid), name);
    const Text info = Read_Text_File(Text(path));
    const size_t flags = info.find("flags:");
    if (flags != Text::npos)
      d.Flags = static_cast<uint32_t>(strtoul(info.c_str() + flags + 6, nullptr, 8));
    if (d.Target.rfind("socket:", 0) == 0) d.Type = "Socket";
    else if (d.Target.rfind("pipe:", 0) == 0) d.Type = "Pipe";
    else if (d.Target.rfind("anon_inode:", 0) == 0) d.Type = "Event";
    else if (d.Target.rfind("/dev/", 0) == 0) d.Type = "Device";
    else d.Type = "File";
    descriptors.push_back(std::move(d));
  });
  std::sort(descriptors.begin(), descriptors.end(),
            [](const DescriptorStruct& a, const DescriptorStruct& b) { return a.Number < b.Number; });
  return descriptors;
}

// The page protection constant of a map's permissions.
uint32_t Protection_Of(const MapStruct& map) {
  const bool read = map.Readable(), write = map.Writable();
  const bool execute = map.Perms.size() > 2 && map.Perms[2] == 'x';
  if (execute) return write ? 0x40 : read ? 0x20 : 0x10;
  if (write) return 0x04;
  return read ? 0x02 : 0x01;
}

// Image (an ELF module's map), mapped (another file) or private memory.
uint32_t Memory_Kind(const MapStruct& map, const ModuleIndexStruct& modules) {
  if (map.Anonymous()) return 0x20000;
  if (modules.Of_Path(map.Path) != nullptr || modules.Holds(map.Start, map.End)) return 0x1000000;
  return 0x40000;
}

// The first map of the same file (a module's load address), else the map itself: first
// is each path's first map's start.
uint64_t Allocation_Base(const PathIndex<uint64_t>& first, const MapStruct& map) {
  if (map.Anonymous()) return map.Start;
  auto found = first.find(std::string_view(map.Path));
  return found != first.end() ? found->second : map.Start;
}

uint64_t Read_Auxv_Value(pid_t pid, uint64_t key) {
  const Text auxv = Read_Text_File(Proc_Path(pid, "auxv"));
  for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    uint64_t pair[2];
    memcpy(pair, auxv.data() + at, sizeof pair);
    if (pair[0] == key) return pair[1];
    if (pair[0] == AT_NULL) break;
  }
  return 0;
}

// Where a thread's start routine sits in the C library's thread descriptor, which is
// at the thread pointer; read from the library's own debugger description, and only
// when the process uses the same library file as this one. -1 when unknown.
// The offset read once; dlsym is not for the crash path.
int64_t Own_Start_Routine_Offset() {
  static const int64_t offset = [] {
    const void* field = dlsym(RTLD_DEFAULT, "_thread_db_pthread_start_routine");
    if (field == nullptr) return int64_t{-1};
    // {bits, count, offset} of the field.
    uint32_t description[3];
    memcpy(description, field, sizeof description);
    return description[0] == 64 ? int64_t{description[2]} : int64_t{-1};
  }();
  return offset;
}

// The C library file this process runs; empty when unknown.
const char* Own_C_Library() {
  static char path[4096] = {};
  static const bool found = [] {
    Dl_info info{};
    const void* field = dlsym(RTLD_DEFAULT, "_thread_db_pthread_start_routine");
    return field != nullptr && dladdr(field, &info) != 0 && info.dli_fname != nullptr &&
           realpath(info.dli_fname, path) != nullptr;
  }();
  return found ? path : "";
}

// Where a thread's start routine sits in the C library's thread descriptor, which is
// at the thread pointer; read from the library's own debugger description, and only
// when the process uses the same library file as this one. -1 when unknown.
int64_t Start_Routine_Offset(pid_t pid, const List<MapStruct>& maps) {
  if (pid == getpid()) return Own_Start_Routine_Offset();
  const char* own_path = Own_C_Library();
  if (own_path[0] == '\0') return -1;
  for (const MapStruct& map : maps) {
    char theirs[4096];
    if (!map.Anonymous() && realpath(map.Path.c_str(), theirs) != nullptr &&
        strcmp(theirs, own_path) == 0)
      return Own_Start_Routine_Offset();
  }
  return -1;
}

struct ThreadTimesStruct {
  uint64_t Ticks_Per_Second = 100;
  uint64_t Boot_Time = 0;  // seconds since 1970
};

ThreadTimesStruct Read_Clock_Facts() {
  ThreadTimesStruct facts;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks > 0) facts.Ticks_Per_Second = static_cast<uint64_t>(ticks);
  const Text stat = Read_Text_File("/proc/stat");
  const size_t at = stat.find("\nbtime ");
  if (at != Text::npos) facts.Boot_Time = strtoull(stat.c_str() + at + 7, nullptr, 10);
  return facts;
}

// utime, stime and starttime of /proc/<pid>/task/<tid>/stat, in clock ticks.
bool Read_Thread_Times(pid_t pid, pid_t tid, uint64_t* start, uint64_t* user, uint64_t* system) {
  char tail[64];
  snprintf(tail, sizeof tail, "task/%d/stat", static_cast<int>(tid));
  const Text stat = Read_Text_File(Proc_Path(pid, tail));
  const size_t name_end = stat.rfind(')');
  if (name_end == Text::npos) return false;
  // Fields from the state (3rd) on; utime is the 14th, stime 15th, starttime 22nd.
  uint64_t fields[20] = {};
  size_t count = 0;
  const char* at = stat.c_str() + name_end + 2;
  for (int field = 3; field <= 22 && *at != '\0'; ++field) {
    fields[count++] = field == 3 ? 0 : strtoull(at, nullptr, 10);
    const char* blank = strchr(at, ' ');
    if (blank == nullptr) break;
    at = blank + 1;
  }
  if (count < 20) return false;
  *user = fields[14 - 3];
  *system = fields[15 - 3];
  *start = fields[22 - 3];
  return true;
}

uint64_t Ticks_To_Interval(const ThreadTimesStruct& clock, uint64_t ticks) {
  return ticks * (10000000 / clock.Ticks_Per_Second);
}

uint64_t Ticks_To_FileTime(const ThreadTimesStruct& clock, uint64_t ticks) {
  const uint64_t seconds = clock.Boot_Time + ticks / clock.Ticks_Per_Second;
  const uint64_t rest = ticks % clock.Ticks_Per_Second;
  return Unix_Time_To_FileTime(static_cast<int64_t>(seconds),
                               static_cast<uint32_t>(rest * (1000000000 / clock.Ticks_Per_Second)));
}

uint64_t Read_Affinity(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return 0;
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
  return mask;
}

// Where a thread's stack copy starts: the red zone below the stack pointer, within
// the stack's map (an overflow leaves the pointer at the map's lower end).
uint64_t Stack_Low(const List<MapStruct>& maps, uint64_t rsp) {
  const uint64_t low = (rsp - RED_ZONE) & ~(PAGE - 1);
  if (Find_Map(maps, low) != nullptr) return low;
  const MapStruct* map = Find_Map(maps, rsp);
  return map != nullptr ? std::max(low, map->Start) : low;
}

void Add_Range(List<RangeStruct>& ranges, const List<MapStruct>& maps,
               uint64_t start, uint64_t end) {
  const MapStruct* map = Find_Map(maps, start);
  if (map == nullptr || !map->Dumpable()) return;
  end = std::min(end, map->End);
  if (start < end) ranges.push_back({start, end});
}

List<RangeStruct> Select_Memory(const DumpRequestStruct& request,
                                       const List<MapStruct>& maps,
                                       const List<DumpThreadStruct>& threads,
                                       const ModuleIndexStruct& index) {
  const List<ModuleStruct>& modules = index.Modules;
  List<RangeStruct> ranges;
  for (const DumpThreadStruct& thread : threads) {
    if (!thread.Have_Regs) continue;
    const uint64_t low = Stack_Low(maps, thread.Regs.rsp);
    Add_Range(ranges, maps, low, thread.Regs.rsp + STACK_LIMIT);
    if (request.Dump_Type & DumpType::WITH_PROCESS_THREAD_DATA) {
      uint64_t tcb = thread.Regs.fs_base & ~(PAGE - 1);
      const MapStruct* map = Find_Map(maps, thread.Regs.fs_base);
      if (map != nullptr) Add_Range(ranges, maps, std::max(map->Start, tcb - 2 * PAGE), tcb + PAGE);
    }
  }
  const bool data = (request.Dump_Type & DumpType::WITH_DATA_SEGS) != 0;
  // A module's data: the writable maps of its file, up to its last map (one pass).
  for (size_t i = 0; data && i < maps.size(); ++i) {
    const MapStruct& map = maps[i];
    if (!map.Writable() || map.Anonymous()) continue;
    auto last = index.Last_Map.find(std::string_view(map.Path));
    if (last != index.Last_Map.end() && i <= last->second) {
      Add_Range(ranges, maps, map.Start, map.End);
    }
  }
  for (const ModuleStruct& module : modules) {
    Add_Range(ranges, maps, module.Base, module.Base + PAGE);
    if (!data) continue;
    // The zero-filled part of the data (.bss) follows the module's last map.
    size_t next = module.Last_Map + 1;
    if (next < maps.size() && maps[next].Path.empty() && maps[next].Writable() &&
        maps[next].Start == maps[module.Last_Map].End)
      Add_Range(ranges, maps, maps[next].Start, maps[next].End);
  }
  if (request.Dump_Type & DumpType::WITH_FULL_MEMORY) {
    for (const MapStruct& map : maps)
      if (map.Dumpable() && (map.Private() || map.Anonymous()))
        ranges.push_back({map.Start, map.End});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const RangeStruct& a, const RangeStruct& b) { return a.Start < b.Start; });
  List<RangeStruct> merged;
  for (const RangeStruct& range : ranges) {
    if (!merged.empty() && range.Start <= merged.back().End)
      merged.back().End = std::max(merged.back().End, range.End);
    else
      merged.push_back(range);
  }
  return merged;
}

// Splits the ranges at pages that cannot be read; false when one fails and failures
// are not to be ignored.
bool Probe_Memory(pid_t pid, List<RangeStruct>& ranges, bool ignore_failures,
                  Text* error) {
  List<uint8_t> buffer(READ_CHUNK);
  List<RangeStruct> readable;
  for (const RangeStruct& range : ranges) {
    uint64_t at = range.Start;
    uint64_t run_start = at;
    while (at < range.End) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, range.End - at));
      ssize_t got = Read_Memory(pid, at, buffer.data(), size);
      if (got == static_cast<ssize_t>(size)) {
        at += size;
        continue;
      }
      uint64_t bad = at + static_cast<uint64_t>(std::max<ssize_t>(got, 0));
      if (!ignore_failures) {
        char text[96];
        snprintf(text, sizeof text, "memory at %016llX cannot be read",
                 static_cast<unsigned long long>(bad));
        *error = text;
        return false;
      }
      if (bad > run_start) readable.push_back({run_start, bad});
      at = (bad & ~(PAGE - 1)) + PAGE;
      run_start = at;
    }
    if (range.End > run_start) readable.push_back({run_start, range.End});
  }
  ranges = std::move(readable);
  return true;
}

bool Write_All(int fd, const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = Write_Crash_File(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The range that holds the address among ranges [first, last) in address order, apart
// from one another; null when none does.
template <typename Iterator>
auto Find_Range(Iterator first, Iterator last, uint64_t address) -> decltype(&*first) {
  auto after = std::upper_bound(first, last, address,
                                [](uint64_t a, const RangeStruct& range) { return a < range.Start; });
  if (after == first) return nullptr;
  auto* range = &*(after - 1);
  return address < range->End ? range : nullptr;
}

// Marks the range holding each thread's stack copy: its descriptor's RVA has 32 bits.
// The ranges are in address order.
void Mark_Stack_Ranges(List<RangeStruct>& ranges, const List<MapStruct>& maps,
                       const List<DumpThreadStruct>& threads) {
  for (const DumpThreadStruct& thread : threads) {
    if (!thread.Have_Regs) continue;
    const uint64_t low = Stack_Low(maps, thread.Regs.rsp);
    if (RangeStruct* range = Find_Range(ranges.begin(), ranges.end(), low)) range->Narrow = true;
  }
}

struct LinuxStream {
  uint32_t Type;
  const char* Name;
};
constexpr LinuxStream LINUX_STREAMS[] = {{DumpStream::LINUX_PROC_STATUS, "status"},
                                         {DumpStream::LINUX_CMD_LINE, "cmdline"},
                                         {DumpStream::LINUX_AUXV, "auxv"},
                                         {DumpStream::LINUX_MAPS, "maps"}};

uint32_t Stream_Count(const DumpRequestStruct& request) {
  const uint32_t type = request.Dump_Type;
  return 4 + (request.Fault_Thread_Id != 0 ? 1 : 0) +
         ((type & DumpType::WITH_HANDLE_DATA) != 0 ? 1 : 0) +
         ((type & DumpType::WITH_FULL_MEMORY_INFO) != 0 ? 1 : 0) +
         ((type & DumpType::WITH_THREAD_INFO) != 0 ? 1 : 0) + uint32_t(std::size(LINUX_STREAMS));
}

// The dump's metadata as it is built: the header, the stream directory and the streams.
struct DumpMetadata {
  DumpMetadata(const DumpRequestStruct& request, uint32_t stream_count) {
    Data.Put(MINIDUMP_SIGNATURE);
    Data.Put(MINIDUMP_VERSION);
    Data.Put(stream_count);
    Data.Put(static_cast<uint32_t>(32));  // directory RVA
    Data.Put(static_cast<uint32_t>(0));   // checksum
    Data.Put(static_cast<uint32_t>(time(nullptr)));
    Data.Put(static_cast<uint64_t>(0));  // flags: the type bits
    Data.Set<uint64_t>(24, request.Dump_Type);
    Directory = Data.Zeros(stream_count * 12);
  }
  // A stream's start in the directory; its data follows.
  size_t Begin_Stream(uint32_t type) {
    Data.Align(8);
    size_t at = Data.Size();
    Data.Set<uint32_t>(Directory + Next_Entry * 12, type);
    Data.Set<uint32_t>(Directory + Next_Entry * 12 + 8, static_cast<uint32_t>(at));
    return at;
  }
  void End_Stream(size_t at) {
    Data.Set<uint32_t>(Directory + Next_Entry * 12 + 4, static_cast<uint32_t>(Data.Size() - at));
    ++Next_Entry;
  }

  Blob Data;
  size_t Directory = 0;
  uint32_t Next_Entry = 0;
  // Memory RVAs are known once the metadata is complete: (offset in Data, address).
  List<std::pair<size_t, uint64_t>> Memory_Patches;
};

void Put_System_Info(DumpMetadata& dump) {
  Blob& blob = dump.Data;
  utsname names{};
  uname(&names);
  unsigned major = 0, minor = 0, build = 0;
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  size_t at = dump.Begin_Stream(DumpStream::SYSTEM_INFO);
  blob.Put(static_cast<uint16_t>(9));  // AMD64
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
  uint32_t family = (eax >> 8) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  uint32_t model = (eax >> 4) & 0xF;
  if (family >= 6) model |= ((eax >> 16) & 0xF) << 4;
  blob.Put(static_cast<uint16_t>(family));
  blob.Put(static_cast<uint16_t>((model << 8) | (eax & 0xF)));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  blob.Put(static_cast<uint8_t>(std::clamp<long>(cpus, 1, 255)));
  blob.Put(static_cast<uint8_t>(1));  // workstation
  blob.Put(static_cast<uint32_t>(major));
  blob.Put(static_cast<uint32_t>(minor));
  blob.Put(static_cast<uint32_t>(build));
  blob.Put(static_cast<uint32_t>(0x8201));  // Linux
  size_t csd = blob.Put(static_cast<uint32_t>(0));
  blob.Put(static_cast<uint16_t>(0));
  blob.Put(static_cast<uint16_t>(0));
  uint32_t vendor[3] = {};
  __asm__("cpuid" : "=a"(eax), "=b"(vendor[0]), "=c"(vendor[2]), "=d"(vendor[1]) : "a"(0), "c"(0));
  blob.Put(vendor, sizeof vendor);
  uint32_t features_eax = 0, features_edx = 0;
  __asm__("cpuid" : "=a"(features_eax), "=b"(ebx), "=c"(ecx), "=d"(features_edx) : "a"(1), "c"(0));
  blob.Put(features_eax);
  blob.Put(features_edx);
  blob.Put(static_cast<uint32_t>(0));
  dump.End_Stream(at);
  Text version(names.sysname);
  version.append(" ").append(names.release).append(" ").append(names.version);
  blob.Set<uint32_t>(csd, blob.String(version));
}

// Each thread's stack descriptor (its RVA patched later) and register context.
void Put_Thread_List(DumpMetadata& dump, const List<MapStruct>& maps,
                     const List<DumpThreadStruct>& threads, const List<RangeStruct>& ranges) {
  Blob& blob = dump.Data;
  List<size_t> entries;
  size_t at = dump.Begin_Stream(DumpStream::THREAD_LIST);
  blob.Put(static_cast<uint32_t>(threads.size()));
  for (const DumpThreadStruct& thread : threads) {
    entries.push_back(blob.Zeros(48));
    size_t e = entries.back();
    blob.Set<uint32_t>(e, static_cast<uint32_t>(thread.Tid));
    if (!thread.Have_Regs) continue;
    blob.Set<uint64_t>(e + 16, thread.Regs.fs_base);
    const uint64_t low = Stack_Low(maps, thread.Regs.rsp);
    if (const RangeStruct* range = Find_Range(ranges.begin(), ranges.end(), low)) {
      uint64_t size = std::min<uint64_t>(range->End - low, STACK_LIMIT);
      blob.Set<uint64_t>(e + 24, low);
      blob.Set<uint32_t>(e + 32, static_cast<uint32_t>(size));
      dump.Memory_Patches.emplace_back(e + 36, low);
    }
  }
  dump.End_Stream(at);
  for (size_t i = 0; i < threads.size(); ++i) {
    blob.Align(16);
    size_t context = blob.Size();
    Put_Context(blob, threads[i]);
    blob.Set<uint32_t>(entries[i] + 40, AMD64_CONTEXT_SIZE);
    blob.Set<uint32_t>(entries[i] + 44, static_cast<uint32_t>(context));
  }
}

void Put_Module_List(DumpMetadata& dump, pid_t pid, const List<ModuleStruct>& modules) {
  Blob& blob = dump.Data;
  List<size_t> entries;
  size_t at = dump.Begin_Stream(DumpStream::MODULE_LIST);
  blob.Put(static_cast<uint32_t>(modules.size()));
  for (const ModuleStruct& module : modules) {
    size_t e = blob.Zeros(108);
    entries.push_back(e);
    blob.Set<uint64_t>(e, module.Base);
    blob.Set<uint32_t>(e + 8, static_cast<uint32_t>(module.End - module.Base));
    blob.Set<uint32_t>(e + 24, 0xFEEF04BD);  // fixed file info signature
  }
  dump.End_Stream(at);
  for (size_t i = 0; i < modules.size(); ++i) {
    blob.Set<uint32_t>(entries[i] + 20, blob.String(modules[i].Path));
    Text build_id = Read_Build_Id(pid, modules[i]);
    blob.Align(4);
    size_t cv = blob.Put(CV_SIGNATURE_ELF_BUILD_ID);
    blob.Put(build_id.data(), build_id.size());
    blob.Set<uint32_t>(entries[i] + 76, static_cast<uint32_t>(4 + build_id.size()));
    blob.Set<uint32_t>(entries[i] + 80, static_cast<uint32_t>(cv));
  }
}

// The fault: its signal, address and the faulting thread's context.
void Put_Exception(DumpMetadata& dump, const DumpRequestStruct& request,
                   const List<DumpThreadStruct>& threads) {
  Blob& blob = dump.Data;
  size_t at = dump.Begin_Stream(DumpStream::EXCEPTION);
  blob.Put(static_cast<uint32_t>(request.Fault_Thread_Id));
  blob.Put(static_cast<uint32_t>(0));
  blob.Put(static_cast<uint32_t>(request.Signal_Number));
  blob.Put(static_cast<uint32_t>(request.Signal_Code));
  blob.Put(static_cast<uint64_t>(0));
  blob.Put(request.Fault_Address);
  blob.Zeros(8 + 15 * 8);
  size_t location = blob.Zeros(8);
  dump.End_Stream(at);
  for (const DumpThreadStruct& thread : threads) {
    if (thread.Tid != request.Fault_Thread_Id) continue;
    blob.Align(16);
    size_t context = blob.Size();
    Put_Context(blob, thread);
    blob.Set<uint32_t>(location, AMD64_CONTEXT_SIZE);
    blob.Set<uint32_t>(location + 4, static_cast<uint32_t>(context));
  }
}

// The open file descriptors as handles.
void Put_Handle_Data(DumpMetadata& dump, pid_t pid) {
  Blob& blob = dump.Data;
  const List<DescriptorStruct> descriptors = Read_Descriptors(pid);
  size_t at = dump.Begin_Stream(DumpStream::HANDLE_DATA);
  blob.Put(static_cast<uint32_t>(16));  // header size
  blob.Put(static_cast<uint32_t>(32));  // descriptor size
  blob.Put(static_cast<uint32_t>(descriptors.size()));
  blob.Put(static_cast<uint32_t>(0));
  List<size_t> entries;
  for (const DescriptorStruct& d : descriptors) {
    size_t e = blob.Zeros(32);
    entries.push_back(e);
    blob.Set<uint64_t>(e, static_cast<uint64_t>(d.Number));
    blob.Set<uint32_t>(e + 20, d.Flags);  // granted access: the open flags
    blob.Set<uint32_t>(e + 24, 1);        // handle count
  }
  dump.End_Stream(at);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    blob.Set<uint32_t>(entries[i] + 8, blob.String(descriptors[i].Type));
    blob.Set<uint32_t>(entries[i] + 12, blob.String(descriptors[i].Target));
  }
}

// Every map of the process with its protection and kind.
void Put_Memory_Info(DumpMetadata& dump, const List<MapStruct>& maps,
                     const ModuleIndexStruct& modules) {
  Blob& blob = dump.Data;
  PathIndex<uint64_t> first;  // each file's first map's start
  first.reserve(maps.size());
  for (const MapStruct& map : maps)
    if (!map.Anonymous()) first.emplace(std::string_view(map.Path), map.Start);
  size_t at = dump.Begin_Stream(DumpStream::MEMORY_INFO_LIST);
  blob.Put(static_cast<uint32_t>(16));  // header size
  blob.Put(static_cast<uint32_t>(48));  // entry size
  blob.Put(static_cast<uint64_t>(maps.size()));
  for (const MapStruct& map : maps) {
    const uint32_t protect = Protection_Of(map);
    const uint64_t allocation = Allocation_Base(first, map);
    blob.Put(map.Start);
    blob.Put(allocation);
    blob.Put(protect);
    blob.Put(static_cast<uint32_t>(0));
    blob.Put(map.End - map.Start);
    blob.Put(static_cast<uint32_t>(0x1000));  // committed
    blob.Put(protect);
    blob.Put(Memory_Kind(map, modules));
    blob.Put(static_cast<uint32_t>(0));
  }
  dump.End_Stream(at);
}

// Each thread's times, start address and affinity.
void Put_Thread_Info(DumpMetadata& dump, pid_t pid, const List<MapStruct>& maps,
                     const List<DumpThreadStruct>& threads) {
  Blob& blob = dump.Data;
  const ThreadTimesStruct clock = Read_Clock_Facts();
  const uint64_t entry = Read_Auxv_Value(pid, AT_ENTRY);
  const int64_t start_offset = Start_Routine_Offset(pid, maps);
  size_t at = dump.Begin_Stream(DumpStream::THREAD_INFO_LIST);
  blob.Put(static_cast<uint32_t>(12));  // header size
  blob.Put(static_cast<uint32_t>(64));  // entry size
  blob.Put(static_cast<uint32_t>(threads.size()));
  for (const DumpThreadStruct& thread : threads) {
    uint64_t start_ticks = 0, user_ticks = 0, system_ticks = 0;
    const bool have_times = Read_Thread_Times(pid, thread.Tid, &start_ticks, &user_ticks,
                                              &system_ticks);
    uint64_t start_address = 0;
    if (thread.Tid == pid) {
      start_address = entry;
    } else if (thread.Have_Regs && start_offset >= 0) {
      Read_Memory(pid, thread.Regs.fs_base + static_cast<uint64_t>(start_offset), &start_address,
                  sizeof start_address);
    }
    blob.Put(static_cast<uint32_t>(thread.Tid));
    // Dump flags: 0x1 the thread could not be read, 0x20 no start address.
    blob.Put(static_cast<uint32_t>((thread.Have_Regs ? 0 : 0x1) | (start_address != 0 ? 0 : 0x20)));
    blob.Put(static_cast<uint32_t>(0));  // error
    blob.Put(static_cast<uint32_t>(0));  // exit status: still running
    blob.Put(have_times ? Ticks_To_FileTime(clock, start_ticks) : uint64_t{0});
    blob.Put(static_cast<uint64_t>(0));  // exit time
    blob.Put(Ticks_To_Interval(clock, system_ticks));
    blob.Put(Ticks_To_Interval(clock, user_ticks));
    blob.Put(start_address);
    blob.Put(Read_Affinity(thread.Tid));
  }
  dump.End_Stream(at);
}

// The process's status, command line, auxiliary vector and maps as /proc gives them.
void Put_Linux_Streams(DumpMetadata& dump, pid_t pid) {
  for (const LinuxStream& stream : LINUX_STREAMS) {
    Text text = Read_Text_File(Proc_Path(pid, stream.Name));
    size_t at = dump.Begin_Stream(stream.Type);
    dump.Data.Put(text.data(), text.size());
    dump.End_Stream(at);
  }
}

// The memory descriptors, last: the data follows the metadata and is laid out before
// the descriptors are written (their order is the data's order). Then every RVA that
// names memory is filled in.
bool Put_Memory_List(DumpMetadata& dump, List<RangeStruct>& ranges, bool full, Text* error) {
  Blob& blob = dump.Data;
  List<size_t> rva_fields;
  size_t at = dump.Begin_Stream(full ? DumpStream::MEMORY64_LIST : DumpStream::MEMORY_LIST);
  const uint64_t list_size = (full ? 16 : 4) + uint64_t{16} * ranges.size();
  const uint64_t data_base = (at + list_size + 15) / 16 * 16;
  if (const char* failure = Lay_Out_Dump_Memory(ranges.data(), ranges.size(), data_base, full)) {
    *error = failure;
    return false;
  }
  if (full) {
    blob.Put(static_cast<uint64_t>(ranges.size()));
    rva_fields.push_back(blob.Put(static_cast<uint64_t>(0)));
    for (const RangeStruct& range : ranges) {
      blob.Put(range.Start);
      blob.Put(range.End - range.Start);
    }
  } else {
    blob.Put(static_cast<uint32_t>(ranges.size()));
    for (const RangeStruct& range : ranges) {
      blob.Put(range.Start);
      blob.Put(static_cast<uint32_t>(range.End - range.Start));
      rva_fields.push_back(blob.Put(static_cast<uint32_t>(0)));
    }
  }
  dump.End_Stream(at);
  blob.Align(16);
  if (blob.Size() != data_base) {
    *error = "the memory list's size was misjudged";
    return false;
  }
  // The layout keeps address order within the narrow ranges and within the others.
  const auto others =
      full ? std::partition_point(ranges.begin(), ranges.end(),
                                  [](const RangeStruct& range) { return range.Narrow; })
           : ranges.begin();
  auto rva_of = [&](uint64_t address) -> uint64_t {
    const RangeStruct* range = Find_Range(ranges.begin(), others, address);
    if (range == nullptr) range = Find_Range(others, ranges.end(), address);
    return range != nullptr ? range->Rva + address - range->Start : 0;
  };
  if (full) {
    blob.Set<uint64_t>(rva_fields[0], ranges.empty() ? blob.Size() : ranges[0].Rva);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i)
      blob.Set<uint32_t>(rva_fields[i], static_cast<uint32_t>(ranges[i].Rva));
  }
  for (const auto& [field, address] : dump.Memory_Patches)
    blob.Set<uint32_t>(field, static_cast<uint32_t>(rva_of(address)));
  return true;
}

// The metadata, then each range's bytes read from the process; no file is left behind
// on failure.
bool Write_Dump_File(const char* path, const Blob& metadata, pid_t pid,
                     const List<RangeStruct>& ranges, Text* error) {
  // Never blocks, never follows a link, never writes through what is not a regular file.
  bool not_regular = false;
  int fd = Create_Crash_File(path, 0600, &not_regular);
  if (fd < 0) {
    *error = not_regular ? Text("cannot create the dump: its name is held by something other than a regular file")
                         : Text("cannot create the dump: ") + strerror(errno);
    return false;
  }
  bool ok = Write_All(fd, metadata.Bytes.data(), metadata.Size());
  List<uint8_t> buffer(READ_CHUNK);
  for (size_t r = 0; ok && r < ranges.size(); ++r) {
    for (uint64_t at = ranges[r].Start; ok && at < ranges[r].End;) {
      size_t size = static_cast<size_t>(std::min<uint64_t>(READ_CHUNK, ranges[r].End - at));
      if (Read_Memory(pid, at, buffer.data(), size) != static_cast<ssize_t>(size)) {
        *error = "memory changed while the dump was written";
        ok = false;
        break;
      }
      ok = Write_All(fd, buffer.data(), size);
      at += size;
    }
  }
  if (!ok && error->empty()) *error = Text("cannot write the dump: ") + strerror(errno);
  // An interrupted close keeps the dump (the descriptor is released, the bytes stay);
  // one that reports a failed delayed write removes it.
  if (Close_Crash_File(fd) != 0 && ok) {
    *error = Text("cannot write the dump: ") + strerror(errno);
    ok = false;
  }
  if (!ok) unlink(path);
  return ok;
}

bool Write_Dump(const char* path, const DumpRequestStruct& request,
                const List<MapStruct>& maps, const List<DumpThreadStruct>& threads,
                Text* error) {
  const pid_t pid = request.Process_Id;
  List<ModuleStruct> modules = Find_Modules(pid, maps);
  const ModuleIndexStruct index(modules);
  List<RangeStruct> ranges = Select_Memory(request, maps, threads, index);
  if (!Probe_Memory(pid, ranges,
                    (request.Dump_Type & DumpType::IGNORE_INACCESSIBLE_MEMORY) != 0, error))
    return false;
  const bool full = (request.Dump_Type & DumpType::WITH_FULL_MEMORY) != 0;
  Mark_Stack_Ranges(ranges, maps, threads);

  const uint32_t type = request.Dump_Type;
  DumpMetadata dump(request, Stream_Count(request));
  Put_System_Info(dump);
  Put_Thread_List(dump, maps, threads, ranges);
  Put_Module_List(dump, pid, modules);
  if (request.Fault_Thread_Id != 0) Put_Exception(dump, request, threads);
  if (type & DumpType::WITH_HANDLE_DATA) Put_Handle_Data(dump, pid);
  if (type & DumpType::WITH_FULL_MEMORY_INFO) Put_Memory_Info(dump, maps, index);
  if (type & DumpType::WITH_THREAD_INFO) Put_Thread_Info(dump, pid, maps, threads);
  Put_Linux_Streams(dump, pid);
  if (!Put_Memory_List(dump, ranges, full, error)) return false;
  return Write_Dump_File(path, dump.Data, pid, ranges, error);
}

}  // namespace

const char* Lay_Out_Dump_Memory(DumpRangeStruct* ranges, size_t count, uint64_t data_base,
                                bool full) {
  // In place (std::sort allocates nothing): narrow ranges first, each group by address.
  if (full) {
    std::sort(ranges, ranges + count, [](const DumpRangeStruct& a, const DumpRangeStruct& b) {
      return a.Narrow != b.Narrow ? a.Narrow : a.Start < b.Start;
    });
  }
  uint64_t offset = data_base;
  for (size_t i = 0; i < count; ++i) {
    ranges[i].Rva = offset;
    offset += ranges[i].End - ranges[i].Start;
    if ((!full || ranges[i].Narrow) && offset > UINT32_MAX) {
      return full ? "thread stacks beyond 4 GB in the dump"
                  : "memory beyond 4 GB needs a full-memory dump";
    }
  }
  return nullptr;
}

bool Write_Process_Minidump(const char* path, const DumpRequestStruct& request,
                            std::string* error) {
  Text reason;
  bool ok = false;
  {
    // The threads stop first, the maps are read then: a thread still running while the
    // maps were read could unmap what they list (a stack, a heap arena), and the dump
    // would fail on memory that is gone.
    List<pid_t> seized;
    List<DumpThreadStruct> threads = Read_Threads(request.Process_Id, seized);
    List<MapStruct> maps = Read_Maps(request.Process_Id);
    if (maps.empty()) {
      reason = "the process's maps cannot be read";
    } else {
      ok = Write_Dump(path, request, maps, threads, &reason);
    }
    Release_Threads(seized);
  }
  if (error != nullptr) error->assign(reason.data(), reason.size());
  return ok;
}

uint64_t Thread_Stop_Deadlines_Reached() {
  return Thread_Stop_Deadlines.load(std::memory_order_relaxed);
}

bool Write_Own_Minidump(const char* path, const DumpRequestStruct& request,
                        const DumpThreadStruct* threads, size_t count, void* arena,
                        size_t arena_size) {
  std::pmr::monotonic_buffer_resource resource(arena, arena_size,
                                               std::pmr::null_memory_resource());
  std::pmr::memory_resource* previous = std::pmr::set_default_resource(&resource);
  bool ok = false;
  try {
    Text reason;
    List<MapStruct> maps = Read_Maps(request.Process_Id);
    if (!maps.empty()) {
      List<DumpThreadStruct> list(threads, threads + count);
      std::sort(list.begin(), list.end(),
                [](const DumpThreadStruct& a, const DumpThreadStruct& b) { return a.Tid < b.Tid; });
      ok = Write_Dump(path, request, maps, list, &reason);
    }
  } catch (const std::bad_alloc&) {
    unlink(path);  // the arena ran out
    ok = false;
  }
  std::pmr::set_default_resource(previous);
  return ok;
}

void Prepare_Own_Minidump() { Own_Start_Routine_Offset(); }

uint32_t Child_Dump_Type(int32_t launcher_dump_type, int major, int minor) {
  uint32_t type = launcher_dump_type == 1 ? 0x1103u : launcher_dump_type == 2 ? 0x21907u : 0x1101u;
  if (major == 5 && minor == 1) type &= ~0x3E0u;
  if (major < 6 || (major == 6 && minor < 2)) type &= ~0x3C00u;
  if (major < 6 || (major == 6 && minor < 1)) type &= ~0x20000u;
  return type;
}
