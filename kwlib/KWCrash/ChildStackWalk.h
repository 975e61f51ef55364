// The stack of a crashed child, walked on the thread that traces it.
//
// Linux facts: elfutils' libdwfl unwinds from the call-frame information of the
// child's modules, so frames without frame pointers are found too. Modules come from
// /proc/<pid>/maps, only the files that hold code (an executable mapping; the vDSO is
// not among them), and their own files (no separate debug files, no debuginfod), the
// registers from PTRACE_GETREGS on the stopped thread, memory through process_vm_readv.
// The unwinder works on the general registers only (its x86-64 state has no vector
// registers).
//
// Thread safety: one walk per call; the calling thread must be the thread's tracer and
// the thread must be stopped.
#pragma once

#include <cstdint>

// Up to max_count frames of the stopped thread: its instruction pointer, then each
// return address. 0 when libdwfl cannot start (no registers, no modules).
uint32_t Capture_Unwound_Stack(uint64_t* frames, uint32_t max_count, uint32_t process_id,
                               uint32_t thread_id);
