// The disk as the crash file tests set it. Its room: while a CrashDiskRoom lives, each write of a crash file (Write_Crash_File) takes what still
// fits of the bytes free, and none once they are spent (ENOSPC, as a full disk). Made
// without a count, the disk has its own room and nothing is set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "KWCrash/CrashReportFiles.h"

class CrashDiskRoom {
 public:
  explicit CrashDiskRoom(std::optional<size_t> free_bytes) : Set(free_bytes.has_value()) {
    if (!Set) return;
    Free_Bytes().store(*free_bytes);
    Previous = Set_Crash_File_Write_Hook_For_Testing(&Take_What_Is_Free);
  }
  ~CrashDiskRoom() {
    if (Set) Set_Crash_File_Write_Hook_For_Testing(Previous);
  }
  CrashDiskRoom(const CrashDiskRoom&) = delete;
  CrashDiskRoom& operator=(const CrashDiskRoom&) = delete;

 private:
  static std::atomic<size_t>& Free_Bytes() {
    static std::atomic<size_t> free_bytes{0};
    return free_bytes;
  }
  static size_t Take_What_Is_Free(int, size_t size) {
    size_t free_bytes = Free_Bytes().load();
    size_t taken = 0;
    do {
      taken = std::min(size, free_bytes);
    } while (!Free_Bytes().compare_exchange_weak(free_bytes, free_bytes - taken));
    return taken;
  }

  bool Set;
  CrashFileWriteHook Previous = nullptr;
};

// What each crash file's close answers while a CrashCloseAnswer lives, as a network file
// system reports a delayed write's failure there: the errno given, 0 for the close's own
// answer.
class CrashCloseAnswer {
 public:
  explicit CrashCloseAnswer(int error) {
    Error().store(error);
    Previous = Set_Crash_File_Close_Hook_For_Testing(&Answer);
  }
  ~CrashCloseAnswer() { Set_Crash_File_Close_Hook_For_Testing(Previous); }
  CrashCloseAnswer(const CrashCloseAnswer&) = delete;
  CrashCloseAnswer& operator=(const CrashCloseAnswer&) = delete;

 private:
  static std::atomic<int>& Error() {
    static std::atomic<int> error{0};
    return error;
  }
  static int Answer(int) { return Error().load(); }

  CrashFileCloseHook Previous = nullptr;
};

// The closes a file written whole may meet, and whether it is kept: closed; interrupted
// (EINTR: the descriptor is released and the bytes stay); failed (EIO: what was written
// may not be stored).
struct CrashCloseCase {
  const char* Name;
  int Error;
  bool Kept;
};
inline constexpr CrashCloseCase CRASH_CLOSE_CASES[] = {
    {"closed", 0, true}, {"interrupted", EINTR, true}, {"failed", EIO, false}};
