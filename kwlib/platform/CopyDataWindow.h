// Windows that receive copied data blocks, in place of top-level windows and
// WM_COPYDATA.
//
// A window is a SOCK_SEQPACKET socket in the per-user runtime folder whose file name
// holds its class name and its process id ("<class>.<pid>", kind ".wnd"). The process a
// window belongs to is the socket's peer as the kernel reports it (SO_PEERCRED), not
// the id in the name. Enumerate_Copy_Data_Windows lists the windows that answer and
// removes the files of windows that no longer do (their process has gone).
//
// A block travels as one packet: dwData (4 bytes), cbData (4 bytes), then cbData bytes,
// little-endian; the owner answers with one packet of 4 bytes (the handler's result).
// CopyDataSend sends a block and then looks for the answer without waiting, so that
// the caller times its wait on its own clock.
//
// A window whose owner does not take connections (hung, stopped, busy) fills its listen
// backlog; connecting never blocks on it. Enumerate_Copy_Data_Windows reads at most
// COPY_DATA_ENUMERATION_MAX_ENTRIES entries of the folder (the files of a folder filled
// past that are skipped), tries each window read once without waiting, then the busy ones
// again after short pauses until COPY_DATA_ENUMERATION_MS has passed since it began: a
// window that has not answered by then is skipped (its file stays: its process lives). A
// window's file is removed only when a connect to it was refused and the name still
// holds that same file (one made anew under the name since stays).
//
// A window's file appears only once the window takes connections: Create binds the
// socket under a temporary name in the same folder ('~' and random digits: no object
// file name holds '~', and enumerations take only names ending in ".wnd"), makes it
// listen and then renames it into place (a bound socket stays reachable by its new
// name), replacing a file an earlier process with this id left. Destroy removes the
// file while the window still answers, and only while the name holds its own file: a
// window made anew under the name since keeps its file. A temporary name is left
// behind only by a process that dies inside Create.
// CopyDataSend::Start fails once its connect bound has passed.
//
// Thread safety: CopyDataSend objects and Enumerate_Copy_Data_Windows may run on any thread.
// A CopyDataWindow is served by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Types.h"

inline constexpr uint32_t COPY_DATA_MAX_BYTES = 64 * 1024;
// How long one enumeration retries busy windows, all its windows together.
inline constexpr uint32_t COPY_DATA_ENUMERATION_MS = 250;
// How many folder entries (of any kind) one enumeration reads.
inline constexpr size_t COPY_DATA_ENUMERATION_MAX_ENTRIES = 16384;
// How long the connection of a send may take, by default.
inline constexpr uint32_t COPY_DATA_SEND_CONNECT_MS = 1000;
// How long a window waits, at least, for the block of a sender whose connection it has
// taken: a sender sends right after its connect, but a loaded machine may pause it
// between the two.
inline constexpr uint32_t COPY_DATA_PACKET_WAIT_MS = 1000;

struct CopyDataStruct {
  uint32_t dwData = 0;
  uint32_t cbData = 0;
  const void* lpData = nullptr;
};

struct CopyDataWindowInfo {
  KW_string Class_Name;
  KW_string Path;           // the socket's path
  uint32_t Process_Id = 0;  // the peer's process, from the kernel
};

// Windows that answer a connection within the enumeration's bound, in file-name order.
std::vector<CopyDataWindowInfo> Enumerate_Copy_Data_Windows();

class CopyDataSend {
 public:
  enum AnswerState { ANSWER_PENDING = 0, ANSWER_RECEIVED = 1, ANSWER_FAILED = -1 };

  CopyDataSend() = default;
  ~CopyDataSend();
  CopyDataSend(const CopyDataSend&) = delete;
  CopyDataSend& operator=(const CopyDataSend&) = delete;

  // Connects to the window at path (within connect_timeout_ms) and sends the block;
  // false when either fails or the block is larger than COPY_DATA_MAX_BYTES.
  bool Start(const KW_string& path, const CopyDataStruct& data,
             uint32_t connect_timeout_ms = COPY_DATA_SEND_CONNECT_MS);
  // Whether the answer has come (result set), has not yet, or never will.
  AnswerState Check_Answer(uint32_t& result);

 private:
  int Fd = -1;
};

// Test seam: called on the thread at work, with the path concerned, between the steps of
// Create (bound under the temporary path; listening there), of Destroy (before the file
// is removed; before the socket is closed), and of an enumeration that found a window's
// file refusing connections (before it removes the file). Null (the default) removes
// it. Returns the previous hook.
enum class CopyDataWindowStep {
  CREATE_BOUND,
  CREATE_LISTENING,
  DESTROY_BEFORE_REMOVE,
  DESTROY_BEFORE_CLOSE,
  ENUMERATION_REFUSED,
};
using CopyDataWindowStepHook = void (*)(CopyDataWindowStep step, const KW_string& path);
CopyDataWindowStepHook Set_Copy_Data_Window_Step_Hook(CopyDataWindowStepHook hook);

class CopyDataWindow {
 public:
  // The handler's return value is the answer to the sender.
  using Handler = std::function<uint32_t(const CopyDataStruct&)>;

  CopyDataWindow() = default;
  ~CopyDataWindow();
  CopyDataWindow(const CopyDataWindow&) = delete;
  CopyDataWindow& operator=(const CopyDataWindow&) = delete;

  // Opens the window of this class for this process; false when it cannot. Its file is
  // in place, and the window takes connections, once this returns true.
  bool Create(const char* class_name);
  // Removes the window's file (unless another window has taken the name since) and
  // closes it.
  void Destroy();
  // Waits up to timeout_ms (poll) for one sender, reads its block, calls handler and
  // answers. The block of a sender it has taken is waited for up to timeout_ms or
  // COPY_DATA_PACKET_WAIT_MS, whichever is longer (a negative timeout_ms: without end),
  // so a short wait of the caller's does not drop a sender paused between its connect
  // and its block. False when nothing arrived, the sender closed or sent nothing within
  // that wait, or the packet was malformed (then not handled).
  bool Serve_One(const Handler& handler, int timeout_ms);
  const KW_string& Get_Path() const { return Path; }

 private:
  int Listener = -1;
  KW_string Path;
  // The identity of the window's file, so that Destroy removes only its own.
  uint64_t File_Device = 0;
  uint64_t File_Inode = 0;
};
