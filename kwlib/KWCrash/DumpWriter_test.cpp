#include "KWCrash/DumpWriter.h"
#include "KWCrash/ChildStackWalk.h"

#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/KWCrash/helpers/CommandOutput.h"
#include "testing/KWCrash/helpers/CrashDiskRoom.h"
#include "testing/KWCrash/helpers/CrashTestFolder.h"
#include "testing/KWCrash/helpers/CrashedChild.h"
#include "testing/HostileFileNames.h"
#include "testing/MappingsChild.h"
#include "testing/StandInRecord.h"
#include "testing/TestDeadlines.h"

namespace {

// A small minidump reader: the directory, stream bytes and memory by address.
struct DumpReader {
  explicit DumpReader(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes.resize(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(Bytes.data()), std::streamsize(Bytes.size()));
    Bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    if (Bytes.size() < 32 || U32(0) != MINIDUMP_SIGNATURE) return;
    uint32_t count = U32(8), rva = U32(12);
    for (uint32_t i = 0; i < count && rva + (i + 1) * 12 <= Bytes.size(); ++i) {
      Order.push_back(U32(rva + i * 12));
      Streams[U32(rva + i * 12)] = {U32(rva + i * 12 + 8), U32(rva + i * 12 + 4)};
    }
  }
  uint16_t U16(uint64_t at) const { return Get<uint16_t>(at); }
  uint32_t U32(uint64_t at) const { return Get<uint32_t>(at); }
  uint64_t U64(uint64_t at) const { return Get<uint64_t>(at); }
  template <typename T>
  T Get(uint64_t at) const {
    T value{};
    if (at + sizeof(T) <= Bytes.size()) memcpy(&value, Bytes.data() + at, sizeof(T));
    return value;
  }
  std::string String(uint32_t rva) const {
    std::string text;
    uint32_t size = U32(rva);
    for (uint32_t i = 0; i < size / 2; ++i) text += static_cast<char>(U16(rva + 4 + i * 2));
    return text;
  }
  uint64_t Stream(uint32_t type) const {
    auto found = Streams.find(type);
    return found == Streams.end() ? 0 : found->second.first;
  }
  std::string Text(uint32_t type) const {
    auto found = Streams.find(type);
    if (found == Streams.end()) return {};
    return std::string(Bytes.begin() + found->second.first,
                       Bytes.begin() + found->second.first + found->second.second);
  }
  // The 8 bytes at address from the MemoryList or Memory64List; false when absent.
  bool Memory(uint64_t address, uint64_t* value) const {
    if (uint64_t list = Stream(DumpStream::MEMORY_LIST)) {
      for (uint32_t i = 0; i < U32(list); ++i) {
        uint64_t d = list + 4 + i * 16;
        uint64_t start = U64(d), size = U32(d + 8), rva = U32(d + 12);
        if (address >= start && address + 8 <= start + size) {
          *value = U64(rva + address - start);
          return true;
        }
      }
    }
    if (uint64_t list = Stream(DumpStream::MEMORY64_LIST)) {
      uint64_t rva = U64(list + 8);
      for (uint64_t i = 0; i < U64(list); ++i) {
        uint64_t start = U64(list + 16 + i * 16), size = U64(list + 24 + i * 16);
        if (address >= start && address + 8 <= start + size) {
          *value = U64(rva + address - start);
          return true;
        }
        rva += size;
      }
    }
    return false;
  }
  std::vector<uint8_t> Bytes;
  std::vector<uint32_t> Order;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> Streams;  // type -> (rva, size)
};

std::string Temp_Dump(const char* name) {
  return (std::filesystem::temp_directory_path() /
          (std::string(name) + "-" + std::to_string(getpid()) + ".dmp"))
      .string();
}

TEST(DumpWriter, LayoutOfACrashedChild) {
  CrashedChild child;
  ASSERT_TRUE(child.Stopped);
  std::string path = Temp_Dump("layout");
  std::string error;
  ASSERT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(0), &error)) << error;
  DumpReader dump(path);
  std::filesystem::remove(path);

  EXPECT_EQ(dump.U32(0), 0x504D444Du);
  EXPECT_EQ(memcmp(dump.Bytes.data(), "MDMP", 4), 0);
  EXPECT_EQ(dump.U32(4) & 0xFFFF, 0xA793u);
  EXPECT_EQ(dump.U32(12), 32u);
  EXPECT_EQ(dump.U64(24), 0u);
  const std::vector<uint32_t> order = {7, 3, 4, 6, 0x47670004, 0x47670006, 0x47670008, 0x47670009, 5};
  EXPECT_EQ(dump.Order, order);

  uint64_t system = dump.Stream(DumpStream::SYSTEM_INFO);
  EXPECT_EQ(dump.U16(system), 9u);
  EXPECT_EQ(dump.U32(system + 20), 0x8201u);
  EXPECT_EQ(dump.String(dump.U32(system + 24)).rfind("Linux ", 0), 0u);

  // The faulting thread: id, stack around rsp, registers at the CONTEXT offsets.
  uint64_t threads = dump.Stream(DumpStream::THREAD_LIST);
  ASSERT_EQ(dump.U32(threads), 1u);
  uint64_t t = threads + 4;
  EXPECT_EQ(dump.U32(t), static_cast<uint32_t>(child.Pid));
  EXPECT_EQ(dump.U64(t + 16), child.Regs.fs_base);
  uint64_t stack = dump.U64(t + 24);
  EXPECT_LE(stack, child.Regs.rsp - 128);
  EXPECT_GT(stack + dump.U32(t + 32), child.Regs.rsp);
  uint64_t word = 0;
  ASSERT_TRUE(dump.Memory(child.Regs.rsp, &word));
  EXPECT_EQ(dump.U64(dump.U32(t + 36) + child.Regs.rsp - stack), word);
  ASSERT_EQ(dump.U32(t + 40), AMD64_CONTEXT_SIZE);
  uint64_t context = dump.U32(t + 44);
  EXPECT_EQ(dump.U32(context + 0x30), AMD64_CONTEXT_FULL);
  EXPECT_EQ(dump.U64(context + 0x98), child.Regs.rsp);
  EXPECT_EQ(dump.U64(context + 0xA0), child.Regs.rbp);
  EXPECT_EQ(dump.U64(context + 0xB0), child.Regs.rdi);
  EXPECT_EQ(dump.U64(context + 0xF8), child.Regs.rip);
  EXPECT_EQ(dump.U16(context + 0x38), child.Regs.cs);
  EXPECT_EQ(dump.U32(context + 0x44), static_cast<uint32_t>(child.Regs.eflags));

  uint64_t exception = dump.Stream(DumpStream::EXCEPTION);
  EXPECT_EQ(dump.U32(exception), static_cast<uint32_t>(child.Pid));
  EXPECT_EQ(dump.U32(exception + 8), static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(dump.U32(exception + 12), static_cast<uint32_t>(SEGV_MAPERR));
  EXPECT_EQ(dump.U64(exception + 24), 0u);  // the null write
  EXPECT_EQ(dump.U32(exception + 160), AMD64_CONTEXT_SIZE);
  EXPECT_EQ(dump.U64(dump.U32(exception + 164) + 0xF8), child.Regs.rip);

  // The test program's module: full path, "BpEL" and the build-id readelf shows.
  uint64_t modules = dump.Stream(DumpStream::MODULE_LIST);
  bool found = false;
  for (uint32_t i = 0; i < dump.U32(modules); ++i) {
    uint64_t m = modules + 4 + i * 108;
    if (dump.String(dump.U32(m + 20)) != KW_DUMP_TEST_CHILD) continue;
    found = true;
    EXPECT_EQ(dump.U32(m + 24), 0xFEEF04BDu);
    uint64_t cv = dump.U32(m + 80);
    uint32_t cv_size = dump.U32(m + 76);
    EXPECT_EQ(memcmp(dump.Bytes.data() + cv, "LEpB", 4), 0);
    std::string hex;
    for (uint32_t b = 4; b < cv_size; ++b) {
      char two[3];
      snprintf(two, sizeof two, "%02x", dump.Bytes[cv + b]);
      hex += two;
    }
    EXPECT_EQ(cv_size, 4u + 20u);
    EXPECT_NE(Command_Output(std::string("readelf -n ") + KW_DUMP_TEST_CHILD).find("Build ID: " + hex),
              std::string::npos);
    uint64_t first = 0;
    ASSERT_TRUE(dump.Memory(dump.U64(m), &first));
    EXPECT_EQ(memcmp(&first, "\x7f" "ELF", 4), 0);
  }
  EXPECT_TRUE(found);

  EXPECT_NE(dump.Text(DumpStream::LINUX_PROC_STATUS).find("Pid:\t" + std::to_string(child.Pid)),
            std::string::npos);
  EXPECT_EQ(dump.Text(DumpStream::LINUX_CMD_LINE),
            std::string(KW_DUMP_TEST_CHILD) + '\0' + "null-write" + '\0');
  EXPECT_NE(dump.Text(DumpStream::LINUX_MAPS).find(KW_DUMP_TEST_CHILD), std::string::npos);
  EXPECT_EQ(dump.Text(DumpStream::LINUX_AUXV).size() % 16, 0u);
  EXPECT_EQ(dump.Streams.count(0x47670007), 0u);  // never the environment
}

// Which memory each dump type holds: the globals with data segments, the heap only
// in full dumps, where all memory is in a Memory64List.
TEST(DumpWriter, MemoryByDumpType) {
  struct Case {
    uint32_t Type;
    bool Globals, Heap, Full;
  };
  const Case cases[] = {
      {0, false, false, false},
      {DumpType::WITH_DATA_SEGS, true, false, false},
      {DumpType::WITH_FULL_MEMORY, true, true, true},
      {DumpType::WITH_FULL_MEMORY | DumpType::IGNORE_INACCESSIBLE_MEMORY, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    CrashedChild child;
    ASSERT_TRUE(child.Stopped);
    ASSERT_NE(child.Heap, 0u);
    std::string path = Temp_Dump("types");
    std::string error;
    ASSERT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(c.Type), &error)) << error;
    DumpReader dump(path);
    std::filesystem::remove(path);
    EXPECT_EQ(dump.U64(24), c.Type);
    EXPECT_EQ(dump.Streams.count(DumpStream::MEMORY64_LIST), c.Full ? 1u : 0u);
    EXPECT_EQ(dump.Streams.count(DumpStream::MEMORY_LIST), c.Full ? 0u : 1u);
    uint64_t value = 0;
    EXPECT_EQ(dump.Memory(child.Data, &value), c.Globals);
    if (c.Globals) {
      EXPECT_EQ(value, 0x5AFE0DA7A5AFE0DAull);
    }
    EXPECT_EQ(dump.Memory(child.Bss, &value), c.Globals);
    if (c.Globals) {
      EXPECT_EQ(value, 0x0BB55BB50BB55BB5ull);
    }
    EXPECT_EQ(dump.Memory(child.Heap + 4096, &value), c.Heap);
    if (c.Heap) {
      EXPECT_EQ(value, 0x4EA94EA94EA94EA9ull);
    }
  }
}

TEST(DumpWriter, FailuresLeaveNoFile) {
  CrashedChild child;
  ASSERT_TRUE(child.Stopped);
  std::string error;
  EXPECT_FALSE(Write_Process_Minidump("/nonexistent-folder/x.dmp", child.Request(0), &error));
  EXPECT_NE(error.find("cannot create the dump"), std::string::npos);
  DumpRequestStruct gone;
  gone.Process_Id = 0x7FFFFFF0;
  std::string path = Temp_Dump("gone");
  EXPECT_FALSE(Write_Process_Minidump(path.c_str(), gone, &error));
  EXPECT_EQ(error, "the process's maps cannot be read");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A dump written whole stays when its close is only interrupted (the descriptor is
// released and the bytes stay); a close that reports a failed write leaves no dump and
// says so.
TEST(DumpWriter, AnInterruptedCloseKeepsAWholeDumpAndAFailedOneRemovesIt) {
  CrashedChild child;
  ASSERT_TRUE(child.Stopped);
  for (const CrashCloseCase& c : CRASH_CLOSE_CASES) {
    SCOPED_TRACE(c.Name);
    const std::string path = Temp_Dump(c.Name);
    std::string error;
    bool written = false;
    {
      CrashCloseAnswer answer(c.Error);
      written = Write_Process_Minidump(path.c_str(), child.Request(0), &error);
    }
    EXPECT_EQ(written, c.Kept) << error;
    std::error_code none;
    EXPECT_EQ(std::filesystem::exists(path), c.Kept);
    if (c.Kept) {
      EXPECT_TRUE(error.empty()) << error;
      EXPECT_GT(std::filesystem::file_size(path, none), 0u);
    } else {
      EXPECT_NE(error.find("cannot write the dump"), std::string::npos) << error;
      EXPECT_NE(error.find(strerror(c.Error)), std::string::npos) << error;
    }
    std::filesystem::remove(path, none);
  }
}

std::string Tracer_Of(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("TracerPid:", 0) == 0) return line.substr(10);
  return "?";
}

uint64_t Child_Auxv(pid_t pid, uint64_t key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
  uint64_t pair[2];
  while (in.read(reinterpret_cast<char*>(pair), sizeof pair))
    if (pair[0] == key) return pair[1];
  return 0;
}

// A thread that maps and unmaps memory all the time while the process is dumped: it is
// stopped before the maps are read, so every range they list is still there to read
// (read while it ran, a range it unmapped failed the dump). Several dumps of the one
// crash, as the thread runs on between them.
TEST(DumpWriter, AThreadChangingTheMapsIsStoppedBeforeTheyAreRead) {
  CrashedChild child("churn");
  ASSERT_TRUE(child.Stopped);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = Temp_Dump("churn");
    std::string error;
    EXPECT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(DumpType::WITH_FULL_MEMORY),
                                       &error))
        << "dump " << attempt << ": " << error;
    std::filesystem::remove(path);
  }
}

// Threads the caller does not trace are stopped for the dump (registers, stacks) and
// released after it; the streams of bits 0x4, 0x800 and 0x1000 describe them.
TEST(DumpWriter, EveryThreadIsStoppedAndDescribed) {
  CrashedChild child("threads");
  ASSERT_TRUE(child.Stopped);
  ASSERT_NE(child.Worker_Start, 0u);
  std::string path = Temp_Dump("threads");
  std::string error;
  const uint32_t type = DumpType::WITH_HANDLE_DATA | DumpType::WITH_FULL_MEMORY_INFO |
                        DumpType::WITH_THREAD_INFO;
  const uint64_t before = static_cast<uint64_t>(time(nullptr));
  ASSERT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(type), &error)) << error;
  DumpReader dump(path);
  std::filesystem::remove(path);
  const std::vector<uint32_t> order = {7, 3, 4, 6, 12, 16, 17, 0x47670004, 0x47670006,
                                       0x47670008, 0x47670009, 5};
  EXPECT_EQ(dump.Order, order);

  uint64_t threads = dump.Stream(DumpStream::THREAD_LIST);
  ASSERT_EQ(dump.U32(threads), 3u);
  std::vector<pid_t> workers;
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t t = threads + 4 + i * 48;
    const pid_t tid = static_cast<pid_t>(dump.U32(t));
    if (tid != child.Pid) workers.push_back(tid);
    SCOPED_TRACE(tid);
    EXPECT_NE(dump.U32(t + 32), 0u);  // a stack
    uint64_t context = dump.U32(t + 44);
    EXPECT_EQ(dump.U32(context + 0x30), AMD64_CONTEXT_FULL);
    const uint64_t rsp = dump.U64(context + 0x98);
    EXPECT_GE(rsp, dump.U64(t + 24));
    EXPECT_LT(rsp, dump.U64(t + 24) + dump.U32(t + 32));
  }
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t worker : workers) EXPECT_EQ(Tracer_Of(child.Pid, worker), "\t0") << worker;
  EXPECT_NE(Tracer_Of(child.Pid, child.Pid), "\t0");

  // ThreadInfoList: start addresses, creation times of this run, affinity.
  uint64_t info = dump.Stream(DumpStream::THREAD_INFO_LIST);
  ASSERT_NE(info, 0u);
  EXPECT_EQ(dump.U32(info), 12u);
  EXPECT_EQ(dump.U32(info + 4), 64u);
  ASSERT_EQ(dump.U32(info + 8), 3u);
  const uint64_t after = static_cast<uint64_t>(time(nullptr));
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t e = info + 12 + i * 64;
    const pid_t tid = static_cast<pid_t>(dump.U32(e));
    SCOPED_TRACE(tid);
    EXPECT_EQ(dump.U32(e + 4), 0u);  // flags: read, start address known
    const uint64_t created = dump.U64(e + 16) / 10000000 - 11644473600ull;
    EXPECT_GE(created + 120, before);
    EXPECT_LE(created, after + 1);
    if (tid == child.Pid) {
      EXPECT_EQ(dump.U64(e + 48), Child_Auxv(child.Pid, AT_ENTRY));
    } else {
#if defined(KW_SANITIZE)
      // The sanitizer starts threads through a start routine of its own.
      EXPECT_NE(dump.U64(e + 48), 0u);
#else
      EXPECT_EQ(dump.U64(e + 48), child.Worker_Start);
#endif
    }
    EXPECT_NE(dump.U64(e + 56), 0u);
  }

  // HandleData: the program file the child opened, and its standard output pipe.
  uint64_t handles = dump.Stream(DumpStream::HANDLE_DATA);
  ASSERT_NE(handles, 0u);
  EXPECT_EQ(dump.U32(handles), 16u);
  EXPECT_EQ(dump.U32(handles + 4), 32u);
  std::map<uint64_t, std::pair<std::string, std::string>> descriptors;
  for (uint32_t i = 0; i < dump.U32(handles + 8); ++i) {
    uint64_t d = handles + 16 + i * 32;
    descriptors[dump.U64(d)] = {dump.String(dump.U32(d + 8)), dump.String(dump.U32(d + 12))};
  }
  ASSERT_EQ(descriptors.count(static_cast<uint64_t>(child.Descriptor)), 1u);
  EXPECT_EQ(descriptors[child.Descriptor].first, "File");
  EXPECT_EQ(descriptors[child.Descriptor].second, KW_DUMP_TEST_CHILD);
  EXPECT_EQ(descriptors[1].first, "Pipe");

  // MemoryInfoList: the heap block is private read-write memory, the program's code an
  // executable image whose allocation base is the program's load address.
  uint64_t regions = dump.Stream(DumpStream::MEMORY_INFO_LIST);
  ASSERT_NE(regions, 0u);
  EXPECT_EQ(dump.U32(regions), 16u);
  EXPECT_EQ(dump.U32(regions + 4), 48u);
  bool heap = false, code = false;
  const uint64_t rip = child.Regs.rip;
  for (uint64_t i = 0; i < dump.U64(regions + 8); ++i) {
    uint64_t r = regions + 16 + i * 48;
    const uint64_t base = dump.U64(r), size = dump.U64(r + 24);
    if (child.Heap >= base && child.Heap < base + size) {
      heap = true;
      EXPECT_EQ(dump.U32(r + 36), 0x04u);
      EXPECT_EQ(dump.U32(r + 40), 0x20000u);
    }
    if (rip >= base && rip < base + size) {
      code = true;
      EXPECT_EQ(dump.U32(r + 36), 0x20u);
      EXPECT_EQ(dump.U32(r + 40), 0x1000000u);
      EXPECT_LT(dump.U64(r + 8), base);
      EXPECT_EQ(dump.U32(r + 32), 0x1000u);
    }
  }
  EXPECT_TRUE(heap);
  EXPECT_TRUE(code);
}

// For each fault the debugger shows the thread, the signal as the stop reason, the
// faulting instruction, a back-trace through the function that faulted and both globals.
TEST(DumpWriter, DebuggerShowsEachFault) {
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  struct Case {
    const char* Mode;
    const char* Stop;
    const char* Function;
    bool Main;  // the stack copy (1 MB above the stack pointer) reaches main
  };
  const Case cases[] = {
      {"null-write", "signal SIGSEGV", "Crash_Here", true},
      {"null-read", "signal SIGSEGV", "Read_Here", true},
      {"divide", "signal SIGFPE", "Divide_Here", true},
      {"ud2", "signal SIGILL", "Undefined_Here", true},
      {"int3", "signal SIGTRAP", "Break_Here", true},
      {"abort", "signal SIGABRT", "Abort_Here", true},
      {"exception", "signal SIGABRT", "Throw_Here", true},
      {"overflow", "signal SIGSEGV", "Recurse_Here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    CrashedChild child(c.Mode);
    ASSERT_TRUE(child.Stopped);
    std::string path = Temp_Dump(c.Mode);
    std::string error;
    ASSERT_TRUE(
        Write_Process_Minidump(path.c_str(), child.Request(DumpType::WITH_DATA_SEGS), &error))
        << error;
    std::string output = Command_Output(
        "env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " + path +
        " -o 'thread list' -o 'bt 64' -o 'register read rip'"
        " -o 'target variable -f x g_data g_bss' 2>&1");
    std::filesystem::remove(path);
    EXPECT_NE(output.find("tid = " + std::to_string(child.Pid)), std::string::npos) << output;
    EXPECT_NE(output.find(c.Stop), std::string::npos) << output;
    EXPECT_NE(output.find(c.Function), std::string::npos) << output;
    if (c.Main) {
      EXPECT_NE(output.find("main"), std::string::npos) << output;
    }
    char rip[64];
    snprintf(rip, sizeof rip, "rip = 0x%016llx", static_cast<unsigned long long>(child.Regs.rip));
    EXPECT_NE(output.find(rip), std::string::npos) << output;
    EXPECT_NE(output.find("0x5afe0da7a5afe0da"), std::string::npos) << output;
    EXPECT_NE(output.find("0x0bb55bb50bb55bb5"), std::string::npos) << output;
  }
}

// The layout step alone, on ranges whose data passes 4 GB (nothing is written): the
// ranges a thread's 32-bit stack descriptor names go before the Memory64 block's other
// data, and what cannot fit below 4 GB fails the dump.
TEST(DumpWriter, StackDataLiesBelow4GBWhateverFollows) {
  constexpr uint64_t GB = uint64_t{1} << 30, MB = uint64_t{1} << 20;
  constexpr uint64_t HEAP = 0x10000000, STACK = 0x7ffd00000000, LIB = 0x7f0000000000;
  constexpr uint64_t BASE = 0x4000;
  struct Case {
    const char* Name;
    bool Full;
    std::vector<DumpRangeStruct> Ranges;  // in address order, as the writer has them
    const char* Failure;                  // null: laid out
    std::vector<uint64_t> Starts;         // the file's order
  };
  const Case cases[] = {
      {"full, heap past 4 GB, stack above it",
       true,
       {{HEAP, HEAP + 4 * GB + GB / 2}, {LIB, LIB + 2 * MB}, {STACK, STACK + MB, true}},
       nullptr,
       {STACK, HEAP, LIB}},
      {"full, two stacks around a large heap",
       true,
       {{HEAP - MB, HEAP, true}, {HEAP, HEAP + 5 * GB}, {STACK, STACK + 8 * MB, true}},
       nullptr,
       {HEAP - MB, STACK, HEAP}},
      {"full, stacks alone past 4 GB",
       true,
       {{HEAP, HEAP + 3 * GB, true}, {STACK, STACK + 2 * GB, true}},
       "thread stacks beyond 4 GB in the dump",
       {}},
      {"memory list past 4 GB",
       false,
       {{HEAP, HEAP + 4 * GB}, {STACK, STACK + MB, true}},
       "memory beyond 4 GB needs a full-memory dump",
       {}},
      {"memory list below 4 GB keeps address order",
       false,
       {{HEAP, HEAP + MB}, {STACK, STACK + MB, true}},
       nullptr,
       {HEAP, STACK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<DumpRangeStruct> ranges = c.Ranges;
    const char* failure = Lay_Out_Dump_Memory(ranges.data(), ranges.size(), BASE, c.Full);
    if (c.Failure != nullptr) {
      ASSERT_NE(failure, nullptr);
      EXPECT_STREQ(failure, c.Failure);
      continue;
    }
    ASSERT_EQ(failure, nullptr) << failure;
    std::vector<uint64_t> starts;
    uint64_t rva = BASE;
    for (const DumpRangeStruct& range : ranges) {
      starts.push_back(range.Start);
      // One block: each range's data follows the previous one's.
      EXPECT_EQ(range.Rva, rva) << std::hex << range.Start;
      rva += range.End - range.Start;
      if (range.Narrow) {
        EXPECT_LE(range.Rva + (range.End - range.Start), uint64_t{UINT32_MAX}) << std::hex << range.Start;
      }
    }
    EXPECT_EQ(starts, c.Starts);
  }
}

// One real dump past 4 GB: a child with a 4.5 GB mapping, whose full dump holds it all,
// and whose faulting thread's stack the debugger still walks. Needs 5 GB of disk and
// minutes, so `make test` skips it.
TEST(DumpWriter, FullDumpPast4GB) {
  if (getenv("KW_LARGE_DUMP_TEST") == nullptr)
    GTEST_SKIP() << "writes a 4.5 GB dump (5 GB of free disk, minutes): set KW_LARGE_DUMP_TEST=1";
  ASSERT_EQ(system("command -v lldb >/dev/null 2>&1"), 0) << "lldb is not installed";
  CrashedChild child("big");
  ASSERT_TRUE(child.Stopped);
  ASSERT_NE(child.Big, 0u);
  const std::string path = Temp_Dump("big");
  std::string error;
  ASSERT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(Child_Dump_Type(1)), &error))
      << error;
  const uintmax_t size = std::filesystem::file_size(path);
  // The faulting thread's stack descriptor (32-bit RVA) names the same bytes as the
  // Memory64 block does for that address.
  std::ifstream in(path, std::ios::binary);
  auto read_at = [&](uint64_t at, void* out, size_t count) {
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(count)));
  };
  auto u32 = [&](uint64_t at) { uint32_t v = 0; read_at(at, &v, 4); return v; };
  auto u64 = [&](uint64_t at) { uint64_t v = 0; read_at(at, &v, 8); return v; };
  uint64_t threads = 0, memory = 0;
  for (uint32_t i = 0; i < u32(8); ++i) {
    const uint64_t entry = u32(12) + i * 12;
    if (u32(entry) == DumpStream::THREAD_LIST) threads = u32(entry + 8);
    if (u32(entry) == DumpStream::MEMORY64_LIST) memory = u32(entry + 8);
  }
  ASSERT_NE(threads, 0u);
  ASSERT_NE(memory, 0u);
  uint64_t stack = 0, stack_rva = 0;
  for (uint32_t i = 0; i < u32(threads); ++i) {
    const uint64_t entry = threads + 4 + i * 48;
    if (u32(entry) != static_cast<uint32_t>(child.Pid)) continue;
    stack = u64(entry + 24);
    stack_rva = u32(entry + 36);
  }
  ASSERT_NE(stack, 0u);
  uint64_t in_block = 0;
  for (uint64_t i = 0, rva = u64(memory + 8); i < u64(memory); ++i) {
    const uint64_t start = u64(memory + 16 + i * 16), length = u64(memory + 24 + i * 16);
    if (stack >= start && stack < start + length) in_block = rva + stack - start;
    rva += length;
  }
  char by_descriptor[256] = {}, by_block[256] = {};
  ASSERT_TRUE(read_at(stack_rva, by_descriptor, sizeof by_descriptor));
  ASSERT_TRUE(read_at(in_block, by_block, sizeof by_block));
  EXPECT_EQ(stack_rva, in_block);
  EXPECT_EQ(memcmp(by_descriptor, by_block, sizeof by_block), 0);
  in.close();
  char read_end[96];
  snprintf(read_end, sizeof read_end, "memory read -s8 -fx -c1 %llu",
           static_cast<unsigned long long>(child.Big + child.Big_Size - 4096));
  const std::string output = Command_Output(
      "env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c " + path +
      " -o 'thread list' -o 'bt' -o '" + read_end + "' 2>&1");
  std::filesystem::remove(path);
  EXPECT_GT(size, uint64_t{0x120000000});
  EXPECT_NE(output.find("signal SIGSEGV"), std::string::npos) << output;
  EXPECT_NE(output.find("Crash_Here"), std::string::npos) << output;
  EXPECT_NE(output.find("main"), std::string::npos) << output;
  EXPECT_NE(output.find("0x0b16b16b16b16b16"), std::string::npos) << output;
}

// The in-process writer works only in the arena it is given: too small a one fails the
// dump (and leaves no file), a large one gives the dump of this process.
TEST(DumpWriter, OwnDumpWorksInItsArena) {
  DumpThreadStruct self;
  self.Tid = static_cast<pid_t>(gettid());
  self.Have_Regs = true;
  ucontext_t uc;
  getcontext(&uc);
  self.Regs.rsp = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RSP]);
  self.Regs.rip = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
  DumpRequestStruct request;
  request.Process_Id = getpid();
  request.Dump_Type = DumpType::WITH_THREAD_INFO;
  Prepare_Own_Minidump();
  const std::string path = Temp_Dump("own");
  std::vector<uint8_t> small(4096);
  EXPECT_FALSE(Write_Own_Minidump(path.c_str(), request, &self, 1, small.data(), small.size()));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::vector<uint8_t> arena(64u << 20);
  ASSERT_TRUE(Write_Own_Minidump(path.c_str(), request, &self, 1, arena.data(), arena.size()));
  DumpReader dump(path);
  std::filesystem::remove(path);
  uint64_t threads = dump.Stream(DumpStream::THREAD_LIST);
  ASSERT_EQ(dump.U32(threads), 1u);
  EXPECT_EQ(dump.U32(threads + 4), static_cast<uint32_t>(self.Tid));
  uint64_t word = 0;
  EXPECT_TRUE(dump.Memory(self.Regs.rsp, &word));
  EXPECT_NE(dump.Stream(DumpStream::THREAD_INFO_LIST), 0u);
}

}  // namespace

namespace {

// The processor time (user and system) of this thread, which writes the dump: a loaded
// machine does not stretch it as it stretches the wall clock.
double Thread_Seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The dump's time grows about linearly with the dumped process's mappings: a child with
// SCALE times the modules takes not much more than SCALE times as long (mini, and max
// without the full memory, whose every map gets its kind and allocation base). Each
// module is in the dump once, and the file mapped twice is one image from its first map.
TEST(DumpWriter, TimeGrowsAboutLinearlyWithTheMappings) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's work, whose cost ThreadSanitizer multiplies past minutes here";
#endif
  constexpr int SMALL = 2000, SCALE = 16, LARGE = SMALL * SCALE;
  // Linear, the ratio stays under SCALE (some of the time does not grow with the maps);
  // comparing each map or module with all the others made it 45 to 100.
  constexpr double RATIO_BOUND = SCALE * 1.75;
  kw_test::MappingsChild small(SMALL, true), large(LARGE, true);
  ASSERT_TRUE(small.Ready && large.Ready) << "a child could not map its files";
  const uint32_t types[] = {Child_Dump_Type(0), Child_Dump_Type(2) & ~DumpType::WITH_FULL_MEMORY};
  for (const uint32_t type : types) {
    SCOPED_TRACE(type);
    const std::string path = Temp_Dump("mappings");
    // The shorter of two dumps of each child: a stall of the machine lengthens one.
    auto dump_seconds = [&](pid_t pid) {
      DumpRequestStruct request;
      request.Process_Id = pid;
      request.Dump_Type = type;
      double best = 0;
      for (int i = 0; i < 2; ++i) {
        std::string error;
        const double begin = Thread_Seconds();
        EXPECT_TRUE(Write_Process_Minidump(path.c_str(), request, &error)) << error;
        const double took = Thread_Seconds() - begin;
        best = i == 0 ? took : std::min(best, took);
      }
      return best;
    };
    const double small_seconds = dump_seconds(small.Pid);
    const double large_seconds = dump_seconds(large.Pid);
    EXPECT_LT(large_seconds, small_seconds * RATIO_BOUND)
        << SMALL << " mappings: " << small_seconds << " s, " << LARGE << ": " << large_seconds << " s";

    DumpReader dump(path);
    std::filesystem::remove(path);
    const uint64_t modules = dump.Stream(DumpStream::MODULE_LIST);
    ASSERT_NE(modules, 0u);
    std::map<std::string, uint64_t> bases;  // memory file -> module base
    for (uint32_t i = 0; i < dump.U32(modules); ++i) {
      const uint64_t m = modules + 4 + i * 108;
      const std::string name = dump.String(dump.U32(m + 20));
      if (name.rfind("/memfd:kw-map-", 0) == 0) {
        EXPECT_TRUE(bases.emplace(name, dump.U64(m)).second) << name;
      }
    }
    EXPECT_EQ(bases.size(), size_t(LARGE));
    const std::string twice = "/memfd:kw-map-000000 (deleted)";
    ASSERT_EQ(bases.count(twice), 1u);
    const uint64_t regions = dump.Stream(DumpStream::MEMORY_INFO_LIST);
    if (regions == 0) continue;
    // Both maps of the file mapped twice: an image whose allocation base is its first map.
    int maps_of_twice = 0;
    std::string maps_text = dump.Text(DumpStream::LINUX_MAPS);
    for (uint64_t i = 0; i < dump.U64(regions + 8); ++i) {
      const uint64_t r = regions + 16 + i * 48;
      const uint64_t base = dump.U64(r);
      char start[32];
      snprintf(start, sizeof start, "%" PRIx64 "-", base);
      const size_t line = maps_text.find(std::string("\n") + start);
      if (line == std::string::npos) continue;
      const size_t end = maps_text.find('\n', line + 1);
      if (maps_text.compare(end - twice.size(), twice.size(), twice) != 0) continue;
      ++maps_of_twice;
      EXPECT_EQ(dump.U32(r + 40), 0x1000000u);
      EXPECT_EQ(dump.U64(r + 8), bases[twice]);
    }
    EXPECT_EQ(maps_of_twice, 2);
  }
}

// The unwinder of a crashed child's stack, like the dump, takes about linearly longer
// with the child's mappings: only files that hold code are given to libdwfl, which
// compares each module with every one before it (a child with 16 times the mapped
// files took 75 times as long). The walk still finds the stopped thread's frames.
TEST(ChildStackWalk, TimeGrowsAboutLinearlyWithTheMappings) {
#if defined(KW_TSAN)
  GTEST_SKIP() << "one thread's work, whose cost ThreadSanitizer multiplies past minutes here";
#endif
  constexpr int SMALL = 2000, SCALE = 16;
  constexpr double RATIO_BOUND = SCALE * 1.75;
  kw_test::MappingsChild small(SMALL, true), large(SMALL * SCALE, true);
  ASSERT_TRUE(small.Ready && large.Ready) << "a child could not map its files";
  // Each child stopped under this thread's trace, as a crashed child is.
  auto stop = [](pid_t pid, user_regs_struct& regs) {
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
      return false;
    int status = 0;
    return test_wait::Until([&] { return waitpid(pid, &status, __WALL | WNOHANG) == pid; },
                            test_wait::PROCESS_EVENT) &&
           WIFSTOPPED(status) && ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0;
  };
  user_regs_struct small_regs{}, large_regs{};
  ASSERT_TRUE(stop(small.Pid, small_regs) && stop(large.Pid, large_regs));
  // The shorter of two walks: a stall of the machine lengthens one.
  auto walk = [](pid_t pid, uint32_t& count, uint64_t& first) {
    double best = 0;
    for (int i = 0; i < 2; ++i) {
      uint64_t frames[64] = {};
      const double begin = Thread_Seconds();
      count = Capture_Unwound_Stack(frames, 64, uint32_t(pid), uint32_t(pid));
      const double took = Thread_Seconds() - begin;
      best = i == 0 ? took : std::min(best, took);
      first = frames[0];
    }
    return best;
  };
  uint32_t small_count = 0, large_count = 0;
  uint64_t small_first = 0, large_first = 0;
  const double small_seconds = walk(small.Pid, small_count, small_first);
  const double large_seconds = walk(large.Pid, large_count, large_first);
  EXPECT_LT(large_seconds, small_seconds * RATIO_BOUND)
      << SMALL << " mappings: " << small_seconds << " s, " << SMALL * SCALE << ": "
      << large_seconds << " s";
  EXPECT_GE(large_count, 2u);
  EXPECT_EQ(large_count, small_count);
  EXPECT_EQ(large_first, large_regs.rip);
  EXPECT_EQ(small_first, small_regs.rip);
}

// Threads that no stop reaches (each waits in vfork for its child) hold up the dump one
// deadline in all, however many there are; each is listed still, and the faulting
// thread keeps its registers. The deadlines run out are counted, not timed: a loaded
// machine stretches the wall clock of both runs, never the count.
TEST(DumpWriter, ThreadsThatNeverStopHoldUpTheDumpOneDeadlineInAll) {
  for (const int stuck : {1, 8}) {
    SCOPED_TRACE(stuck);
    CrashedChild child(("stuck-" + std::to_string(stuck)).c_str());
    ASSERT_TRUE(child.Stopped);
    const std::string path = Temp_Dump("stuck");
    std::string error;
    const uint64_t deadlines_before = Thread_Stop_Deadlines_Reached();
    ASSERT_TRUE(Write_Process_Minidump(path.c_str(), child.Request(0), &error)) << error;
    // Each thread its own deadline would run out once for each of them.
    EXPECT_EQ(Thread_Stop_Deadlines_Reached() - deadlines_before, 1u)
        << stuck << " threads that never stop";
    DumpReader dump(path);
    std::filesystem::remove(path);
    const uint64_t threads = dump.Stream(DumpStream::THREAD_LIST);
    ASSERT_EQ(dump.U32(threads), uint32_t(stuck + 1));
    bool faulting = false;
    for (uint32_t i = 0; i < dump.U32(threads); ++i) {
      const uint64_t t = threads + 4 + i * 48;
      if (pid_t(dump.U32(t)) != child.Pid) continue;
      faulting = true;
      EXPECT_EQ(dump.U64(dump.U32(t + 44) + 0xF8), child.Regs.rip);
    }
    EXPECT_TRUE(faulting);
  }
}

TEST(DumpWriter, ChildDumpTypes) {
  struct Case {
    int32_t Launcher_Type;
    int Major, Minor;
    uint32_t Expected;
  };
  const Case cases[] = {
      {0, 6, 2, 0x1101},  {1, 6, 2, 0x1103},  {2, 6, 2, 0x21907}, {7, 6, 2, 0x1101},
      {2, 6, 1, 0x20107}, {1, 6, 1, 0x1103 & ~0x3C00u},           {2, 6, 0, 0x107},
      {2, 5, 1, 0x7},     {0, 5, 1, 0x1},     {1, 5, 2, 0x1103 & ~0x3C00u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Child_Dump_Type(c.Launcher_Type, c.Major, c.Minor), c.Expected)
        << c.Launcher_Type << " at " << c.Major << "." << c.Minor;
  }
  EXPECT_EQ(Child_Dump_Type(2), 0x21907u);
}

}  // namespace

namespace {

using kw_test::HostileKind;

// A dump path held by a FIFO or a link: the writer neither blocks nor writes through it.
TEST(DumpWriter, ADumpPathHeldElsewhereIsRefusedAtOnce) {
  CrashedChild child;
  ASSERT_TRUE(child.Stopped);
  const std::string folder = kw_test::Make_Temp_Folder("kwdump-hostile");
  for (const HostileKind kind : {HostileKind::FIFO, HostileKind::SYMLINK, HostileKind::HARD_LINK}) {
    SCOPED_TRACE(kw_test::Hostile_Kind_Name(kind));
    const std::string path = folder + "/held-" + std::to_string(int(kind)) + ".dmp";
    const std::string target = folder + "/target-" + std::to_string(int(kind)) + ".txt";
    ASSERT_TRUE(kw_test::Make_Hostile_Entry(kind, path, target));
    bool written = true;
    std::string error;
    EXPECT_TRUE(kw_test::Returns_Within([&] { written = Write_Process_Minidump(path.c_str(), child.Request(0), &error); },
                                        std::chrono::milliseconds(20000 * test_wait::SLOWDOWN),
                                        kind == HostileKind::FIFO ? path : ""));
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "cannot create the dump: its name is held by something other than a regular file");
    EXPECT_TRUE(kw_test::Hostile_Entry_Unchanged(kind, path, target));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

namespace {

constexpr std::chrono::milliseconds MODULE_DUMP_BOUND(20000 * test_wait::SLOWDOWN);

// A small ELF image of three pages whose one note segment, at note_offset, holds the
// GNU build id `id` (a multiple of 4 bytes long).
std::string Elf_Image_With_Build_Id(uint64_t note_offset, const std::string& id) {
  std::string image(3 * 4096, '\0');
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof header;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  const Elf64_Nhdr note{4, static_cast<Elf64_Word>(id.size()), NT_GNU_BUILD_ID};
  Elf64_Phdr segment{};
  segment.p_type = PT_NOTE;
  segment.p_offset = note_offset;
  segment.p_filesz = sizeof note + 4 + id.size();
  memcpy(image.data(), &header, sizeof header);
  memcpy(image.data() + sizeof header, &segment, sizeof segment);
  memcpy(image.data() + note_offset, &note, sizeof note);
  memcpy(image.data() + note_offset + sizeof note, "GNU", 4);
  memcpy(image.data() + note_offset + sizeof note + 4, id.data(), id.size());
  return image;
}

const std::string MAPPED_ID = "mapped-module-id-20b";   // 20 bytes
const std::string PLANTED_ID = "planted-module-id-20";  // 20 bytes
constexpr uint64_t NOTE_IN_FIRST_PAGE = 128;
constexpr uint64_t NOTE_PAST_FIRST_PAGE = 8192;

// The build id a dump gives the module whose name contains `name`; "?" when it is not
// listed.
std::string Module_Build_Id(const DumpReader& dump, const std::string& name) {
  const uint64_t modules = dump.Stream(DumpStream::MODULE_LIST);
  for (uint32_t i = 0; modules != 0 && i < dump.U32(modules); ++i) {
    const uint64_t m = modules + 4 + i * 108;
    if (dump.String(dump.U32(m + 20)).find(name) == std::string::npos) continue;
    const uint64_t cv = dump.U32(m + 80);
    const uint32_t size = dump.U32(m + 76);
    if (size < 4 || cv + size > dump.Bytes.size() || dump.U32(cv) != CV_SIGNATURE_ELF_BUILD_ID)
      return "?";
    return std::string(dump.Bytes.begin() + cv + 4, dump.Bytes.begin() + cv + size);
  }
  return "?";
}

// What stands at a deleted module's name "<path> (deleted)" when the dump is written.
enum class DeletedName { NOTHING, FIFO, LINK, PLANTED_COPY };

// A module laid out for a test: `folder`/mod.so (its note at note_offset) and, at
// "<it> (deleted)", what `held` says: a FIFO, a link to a copy elsewhere in the folder,
// or a copy of another build id.
struct HeldModuleStruct {
  HeldModuleStruct(uint64_t note_offset, DeletedName held)
      : Folder(kw_test::Make_Temp_Folder("kwdump-module")), Module(Folder + "/mod.so") {
    const std::string deleted = Module + " (deleted)";
    kw_test::Write_File_Text(Module, Elf_Image_With_Build_Id(note_offset, MAPPED_ID));
    const std::string elsewhere = Folder + "/elsewhere.so";
    switch (held) {
      case DeletedName::NOTHING: break;
      case DeletedName::FIFO:
        EXPECT_EQ(mkfifo(deleted.c_str(), 0600), 0);
        Fifo = deleted;
        break;
      case DeletedName::LINK:
        kw_test::Write_File_Text(elsewhere, Elf_Image_With_Build_Id(note_offset, MAPPED_ID));
        EXPECT_EQ(symlink(elsewhere.c_str(), deleted.c_str()), 0);
        break;
      case DeletedName::PLANTED_COPY:
        kw_test::Write_File_Text(deleted, Elf_Image_With_Build_Id(note_offset, PLANTED_ID));
        break;
    }
    // Any open of the file a link leads to is seen here.
    Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (held == DeletedName::LINK) {
      EXPECT_GE(inotify_add_watch(Watch, elsewhere.c_str(), IN_OPEN), 0);
    }
  }
  ~HeldModuleStruct() {
    if (Watch >= 0) close(Watch);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
  // Whether the file a link leads to was opened since the layout.
  bool Link_Followed() const {
    alignas(inotify_event) char events[4096];
    return read(Watch, events, sizeof events) > 0;
  }

  std::string Folder, Module;
  std::string Fifo;  // the FIFO a blocked open would wait on
  int Watch = -1;
};

// A live child holding the first page of a module mapped (deleted when asked), dumped
// by Write_Process_Minidump while another process holds the module's names. The dump
// is written at once; the build id comes from the mapped page when it holds the note,
// else from the file only when that is the mapped regular file: never through a FIFO
// or a link (the file it leads to is not even opened), nor from a copy planted at the
// deleted name.
TEST(DumpWriter, AModuleNameHeldElsewhereNeverHoldsUpTheDump) {
  struct Case {
    const char* Name;
    uint64_t Note_Offset;
    bool Deleted;
    DeletedName Held;
    const char* Expected_Id;
  };
  const Case cases[] = {
      {"note in the mapped page, FIFO at the deleted name", NOTE_IN_FIRST_PAGE, true,
       DeletedName::FIFO, MAPPED_ID.c_str()},
      {"note past the mapped page, module in place", NOTE_PAST_FIRST_PAGE, false,
       DeletedName::NOTHING, MAPPED_ID.c_str()},
      {"note past the mapped page, FIFO at the deleted name", NOTE_PAST_FIRST_PAGE, true,
       DeletedName::FIFO, ""},
      {"note past the mapped page, link at the deleted name", NOTE_PAST_FIRST_PAGE, true,
       DeletedName::LINK, ""},
      {"note past the mapped page, another image at the deleted name", NOTE_PAST_FIRST_PAGE,
       true, DeletedName::PLANTED_COPY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const HeldModuleStruct held(c.Note_Offset, c.Held);
    const std::string& module = held.Module;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(module.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(2);
      if (c.Deleted && unlink(module.c_str()) != 0) _exit(3);
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char mark = 0;
    ASSERT_EQ(read(ready[0], &mark, 1), 1);
    close(ready[0]);
    DumpRequestStruct request;
    request.Process_Id = child;
    const std::string path = held.Folder + "/live.dmp";
    bool written = false;
    std::string error;
    EXPECT_TRUE(kw_test::Returns_Within(
        [&] { written = Write_Process_Minidump(path.c_str(), request, &error); }, MODULE_DUMP_BOUND,
        held.Fifo));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(written) << error;
    EXPECT_EQ(Module_Build_Id(DumpReader(path), "/mod.so"), c.Expected_Id);
    EXPECT_FALSE(held.Link_Followed());
  }
}

// The fault handler's own dump of a process holding a deleted module whose name
// another process holds: the handler never blocks on it, the process ends by its
// signal, and the dump lists the module without a build id.
TEST(DumpWriter, AFaultWithADeletedModuleNameHeldElsewhereStillDumps) {
  for (const DeletedName kind : {DeletedName::FIFO, DeletedName::LINK}) {
    SCOPED_TRACE(kind == DeletedName::FIFO ? "FIFO" : "link");
    CrashTestFolder crash_folder;
    const HeldModuleStruct held(NOTE_PAST_FIRST_PAGE, kind);
    const std::string& module = held.Module;
    const pid_t child = fork();
    if (child == 0) {
      execl(KW_NO_HEAP_REPORT_CHILD, KW_NO_HEAP_REPORT_CHILD, crash_folder.Path.c_str(), "modules",
            module.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const int status = kw_test::Wait_For_Child_Within(child, MODULE_DUMP_BOUND);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        << (status == -1 ? std::string("still running, killed") : "status " + std::to_string(status));
    std::string dump_path;
    for (const auto& entry : std::filesystem::directory_iterator(crash_folder.Path))
      if (entry.path().extension() == ".dmp") dump_path = entry.path().string();
    ASSERT_FALSE(dump_path.empty());
    EXPECT_EQ(Module_Build_Id(DumpReader(dump_path), "/mod.so (deleted)"), "");
    EXPECT_FALSE(held.Link_Followed());
  }
}

}  // namespace

