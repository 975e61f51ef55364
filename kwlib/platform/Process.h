// Process-wide controls and counts: ending or crashing the process, counting running
// processes by executable name, processor counts and the process's CPU usage.
//
// Count_Processes_Named scans /proc. A process's executable name is the last path
// component of /proc/<pid>/exe (without the kernel's " (deleted)" mark), or, when that
// cannot be read (another user's process), of its argv[0]; processes with neither
// (kernel threads) are not counted. Names compare case-insensitively (ASCII): without
// prefix match the whole name must match; with it the process's name must begin with
// the given one.
//
// Get_Processor_Count(false) is the number of online logical processors. With true it
// is the number of distinct processor packages in the CPU topology of sysfs, or, when
// no package ids are known, the number of distinct cores; 0 when the topology cannot
// be read.
//
// Get_Process_CPU_Usage(now) keeps the process's CPU time and `now` (the caller's
// millisecond clock) from its previous call, the first call measuring from 0. It
// returns a percentage, not a fraction: 100 x (CPU milliseconds used since then) /
// (elapsed milliseconds), so one thread busy the whole time gives 100.0 and half the
// time 50.0. All threads count together, so several busy cores are capped: never above
// 100.0. With no time elapsed there is nothing to divide by and it returns 0.0 (not the
// cap). Elapsed time is the unsigned 32-bit difference of the clocks.
//
// Thread safety: every function may run on any thread; the CPU-usage state is locked.
#pragma once

#include <cstdint>

// Ends the process at once with exit code 0: no exit handlers, no stream flushing.
[[noreturn]] void Terminate_Current_Process();
// Writes to address 0 (a segmentation fault the crash handling catches).
[[noreturn]] void Force_Crash();

int32_t Count_Processes_Named(const char* executable_name, bool prefix_match);

uint32_t Get_Processor_Count(bool physical);
// The physical count from a topology tree laid out as sysfs's /sys/devices/system/cpu
// (cpu<N>/topology/physical_package_id and core_id).
uint32_t Count_Physical_Processors(const char* cpu_directory);

float Get_Process_CPU_Usage(uint64_t now_milliseconds);
