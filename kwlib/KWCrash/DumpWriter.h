// Minidump writer for a process stopped under ptrace by the caller.
//
// Layout: "MDMP" header, stream directory, then SystemInfo (AMD64, platform 0x8201),
// ThreadList (AMD64 CONTEXT records from PTRACE_GETREGS/GETFPREGS, stacks),
// ModuleList (full paths, "BpEL" CodeView records holding the raw ELF build-id),
// Exception (signal number, si_code, fault address) when a signal is given; by type
// bits HandleData (0x4: the open descriptors, type and target), MemoryInfoList (0x800:
// every map with its protection and kind) and ThreadInfoList (0x1000: times and start
// addresses); the Linux streams for proc status, command line, auxv and maps, and the
// memory last: a MemoryList, or a Memory64List for full-memory dumps.
//
// A module's build id is read from its first map in the process's memory; only when the
// note lies beyond that map is the file read, by the name the maps give, and then only
// when it is the mapped regular file (its inode), opened without blocking or following a
// link: a deleted module's "<path> (deleted)" may be anyone's FIFO or link. Otherwise the
// module has no build id and the dump is written all the same.
//
// Threads: the caller has the faulting thread stopped under ptrace. Every other thread
// of the process is stopped for the dump as well (interrupted when the caller traces
// it, else seized, and released again afterwards), so that each is listed with its
// registers and stack; one that does not stop within a second is listed without. Memory is read with
// process_vm_readv; maps the kernel's core writer leaves out ([vvar], [vsyscall], I/O,
// PFN and "dd"-marked ones) are never read.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <functional>
#include <string>

namespace DumpType {
inline constexpr uint32_t WITH_DATA_SEGS = 0x1;
inline constexpr uint32_t WITH_FULL_MEMORY = 0x2;
inline constexpr uint32_t WITH_HANDLE_DATA = 0x4;
inline constexpr uint32_t WITH_PROCESS_THREAD_DATA = 0x100;
inline constexpr uint32_t WITH_FULL_MEMORY_INFO = 0x800;
inline constexpr uint32_t WITH_THREAD_INFO = 0x1000;
inline constexpr uint32_t IGNORE_INACCESSIBLE_MEMORY = 0x20000;
}  // namespace DumpType

namespace DumpStream {
inline constexpr uint32_t THREAD_LIST = 3;
inline constexpr uint32_t MODULE_LIST = 4;
inline constexpr uint32_t MEMORY_LIST = 5;
inline constexpr uint32_t EXCEPTION = 6;
inline constexpr uint32_t SYSTEM_INFO = 7;
inline constexpr uint32_t MEMORY64_LIST = 9;
inline constexpr uint32_t HANDLE_DATA = 12;
inline constexpr uint32_t MEMORY_INFO_LIST = 16;
inline constexpr uint32_t THREAD_INFO_LIST = 17;
inline constexpr uint32_t LINUX_PROC_STATUS = 0x47670004;
inline constexpr uint32_t LINUX_CMD_LINE = 0x47670006;
inline constexpr uint32_t LINUX_AUXV = 0x47670008;
inline constexpr uint32_t LINUX_MAPS = 0x47670009;
}  // namespace DumpStream

inline constexpr uint32_t MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
inline constexpr uint32_t MINIDUMP_VERSION = 0xA793;
inline constexpr uint32_t CV_SIGNATURE_ELF_BUILD_ID = 0x4270454C;  // "BpEL"
inline constexpr uint32_t AMD64_CONTEXT_SIZE = 1232;
inline constexpr uint32_t AMD64_CONTEXT_FULL = 0x0010001F;

struct DumpRequestStruct {
  pid_t Process_Id = 0;
  uint32_t Dump_Type = 0;
  // The thread the signal was taken on; 0 writes no Exception stream.
  pid_t Fault_Thread_Id = 0;
  int32_t Signal_Number = 0;
  int32_t Signal_Code = 0;
  uint64_t Fault_Address = 0;
};

// Writes the dump to path (mode 0600); runs on the thread that traces the process.
// False with the reason in error on failure;
// a partly written file is removed.
bool Write_Process_Minidump(const char* path, const DumpRequestStruct& request,
                            std::string* error);

// How many times, in this process, a dump's wait for the dumped process's threads to
// stop ran to its deadline with a thread still not stopped: each such time held a dump
// up by the whole deadline (about a second), however loaded the machine.
uint64_t Thread_Stop_Deadlines_Reached();

// One thread's registers as the in-process writer is given them.
struct DumpThreadStruct {
  pid_t Tid = 0;
  bool Have_Regs = false;
  user_regs_struct Regs{};
  user_fpregs_struct Fp{};
};

// The in-process writer, for a fault handler: a dump of the calling process, whose
// other threads the caller holds still, with the registers given for each thread.
// Working memory comes from the arena (nothing from the heap); running out of it fails
// the dump. Call Prepare_Own_Minidump once beforehand, outside the crash path.
bool Write_Own_Minidump(const char* path, const DumpRequestStruct& request,
                        const DumpThreadStruct* threads, size_t count, void* arena,
                        size_t arena_size);
void Prepare_Own_Minidump();

// The writer's version, against which the dump type bits are adjusted.
inline constexpr int DUMP_WRITER_VERSION_MAJOR = 6;
inline constexpr int DUMP_WRITER_VERSION_MINOR = 2;

// The dump type for a launcher's choice (1 full, 2 max, else mini), with the bits a
// writer of the given version lacks cleared.
uint32_t Child_Dump_Type(int32_t launcher_dump_type, int major = DUMP_WRITER_VERSION_MAJOR,
                         int minor = DUMP_WRITER_VERSION_MINOR);

// One range of the process's memory as the dump stores it. Narrow: a 32-bit location
// descriptor (a thread's stack) names bytes of it, so its data must end below 4 GB.
struct DumpRangeStruct {
  uint64_t Start = 0, End = 0;
  bool Narrow = false;
  // Where its bytes lie in the file; set by Lay_Out_Dump_Memory.
  uint64_t Rva = 0;
};

// Places the memory data, which starts at data_base, in the file. The ranges come in
// address order. A full-memory dump (one Memory64List block) puts the narrow ranges
// first, each group in address order; a MemoryList keeps address order and needs every
// range below 4 GB. Returns null, or the reason the data does not fit (nothing moved
// then matters). No allocation: the crash path runs it.
const char* Lay_Out_Dump_Memory(DumpRangeStruct* ranges, size_t count, uint64_t data_base,
                                bool full);

// Reads size bytes at offset of an ELF image; false when they are not all there.
using ElfReadFunction = std::function<bool(uint64_t offset, void* out, size_t size)>;
// The raw GNU build-id from the image's PT_NOTE segments; empty when there is none or
// the image is malformed.
std::string Read_Elf_Build_Id(const ElfReadFunction& read);
