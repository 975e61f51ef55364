#include "KWDebug/DebugOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "KWCore/DynamicArray.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"
#include "platform/ImmortalObject.h"
#include "platform/Paths.h"

namespace {

// Process-wide state; never destroyed, so that exit-time diagnostics still work.
struct DebugOutputState {
  // Guards the name, the truncate switch and its generation.
  std::mutex Name_Lock;
  char Log_File_Name[DEBUG_LOG_FILE_NAME_SIZE] = {};
  bool Truncate_Next_Write = true;
  // Raised whenever truncation is armed again, so that a write armed earlier does not
  // clear a later request.
  uint64_t Truncate_Generation = 0;
  // Held by the one write that empties the log file, so that two first writes never
  // both truncate (the second would erase the first one's text); writes that find the
  // switch set wait here and append once it is done.
  std::mutex Truncate_Lock;

  std::atomic<bool> Print_Enabled{true};
  std::atomic<bool> Set_Program_Folder{true};
  std::atomic<DebugOutputCallback> Callback{nullptr};

  std::mutex Print_Lock_Guard;  // creation and deletion of the debug-print lock
  // Shared with the callers that hold it, so deleting it never frees a lock in use.
  std::shared_ptr<CriticalSectionClass> Print_Lock;
  DynamicArrayClass<KW_string> Used_Files;  // under the debug-print lock

  std::mutex Ring_Lock;
  std::vector<char> Ring;  // empty until the first append
  uint32_t Ring_Size = DEFAULT_DEBUG_BUFFER_SIZE;
  size_t Write_Position = 0;
  size_t Valid_End = 0;
  bool Ring_File_Written = false;
};

DebugOutputState& State() {
  static ImmortalObject<DebugOutputState> state;
  return *state;
}

// Every LF becomes CR LF.
KW_string Expand_Line_Ends(const char* text, size_t length) {
  KW_string out;
  out.reserve(length + length / 8 + 2);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// Opens path in `mode`, writes the text at its end and closes it; false when it cannot
// be opened. The descriptor is switched to append mode, so the kernel finds the end and
// writes in one step: texts written at once by other threads or processes land one
// after the other, never over each other (a separate seek, then a write, would let two
// writers take the same end).
bool Append_File_Text(const char* path, int mode, const KW_string& text) {
  FileHandle file = Open_File(path, mode);
  if (file == INVALID_FILE_HANDLE) return false;
  const int flags = fcntl(file, F_GETFL);
  if (flags < 0 || fcntl(file, F_SETFL, flags | O_APPEND) != 0) Seek_File(file, 0, FILE_SEEK_END);
  Write_File(file, text.data(), uint32_t(text.size()));
  Close_File(file);
  return true;
}

// The line ends expanded, and the text handed to the callback when one is set.
KW_string Expand_And_Report(const char* text) {
  KW_string expanded = Expand_Line_Ends(text, std::strlen(text));
  if (DebugOutputCallback callback = State().Callback.load(std::memory_order_acquire)) {
    callback(expanded.c_str(), expanded.size());
  }
  return expanded;
}

// The common end of every debug file write: the callback, then the file.
bool Write_Debug_Text(const char* path, int mode, const char* text) {
  return Append_File_Text(path, mode, Expand_And_Report(text));
}

std::shared_ptr<CriticalSectionClass> Print_Lock() {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Print_Lock_Guard);
  if (!state.Print_Lock) state.Print_Lock = std::make_shared<CriticalSectionClass>();
  return state.Print_Lock;
}

bool Is_Absolute_Path(const char* name) { return name[0] == '/' || name[0] == '\\'; }

// Copies `length` bytes into the ring (the ring lock held).
void Ring_Append(DebugOutputState& state, const char* bytes, size_t length) {
  if (state.Ring.empty()) {
    if (state.Ring_Size == 0) return;
    state.Ring.assign(state.Ring_Size, '\0');
    state.Write_Position = 0;
    state.Valid_End = 0;
  }
  const size_t size = state.Ring.size();
  length = std::min(length, size);
  if (state.Write_Position + length > state.Valid_End)
    state.Valid_End = state.Write_Position + length;
  if (length > size - state.Write_Position) {
    state.Valid_End = state.Write_Position;
    state.Write_Position = 0;
  }
  std::memcpy(state.Ring.data() + state.Write_Position, bytes, length);
  state.Write_Position += length;
}

}  // namespace

DebugOutputCallback Set_Debug_Output_Callback(DebugOutputCallback callback) {
  return State().Callback.exchange(callback, std::memory_order_acq_rel);
}

void Debug_Print_To_Log_File(const char* text, bool /*also_to_debugger*/) {
  DebugOutputState& state = State();
  if (!state.Print_Enabled.load(std::memory_order_relaxed)) return;
  if (text == nullptr || text[0] == '\0') return;
  char name[DEBUG_LOG_FILE_NAME_SIZE];
  bool truncate = false;
  {
    std::lock_guard<std::mutex> guard(state.Name_Lock);
    truncate = state.Truncate_Next_Write;
    std::memcpy(name, state.Log_File_Name, sizeof name);
  }
  const KW_string expanded = Expand_And_Report(text);
  if (!truncate) {
    Append_File_Text(name, 2, expanded);
    return;
  }
  // The emptying write: one at a time; a writer that finds it done meanwhile appends.
  std::lock_guard<std::mutex> truncating(state.Truncate_Lock);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(state.Name_Lock);
    truncate = state.Truncate_Next_Write;
    if (truncate && state.Log_File_Name[0] == '\0') {
      std::snprintf(state.Log_File_Name, sizeof state.Log_File_Name, "%s",
                    DEFAULT_DEBUG_LOG_FILE_NAME);
    }
    generation = state.Truncate_Generation;
    std::memcpy(name, state.Log_File_Name, sizeof name);
  }
  if (!Append_File_Text(name, truncate ? 1 : 2, expanded) || !truncate) return;
  // A failed open keeps the truncate switch set.
  std::lock_guard<std::mutex> guard(state.Name_Lock);
  if (state.Truncate_Generation == generation) state.Truncate_Next_Write = false;
}

bool Set_Debug_Log_File_Name(const char* name) {
  if (name == nullptr || std::strlen(name) >= DEBUG_LOG_FILE_NAME_SIZE) return false;
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Name_Lock);
  std::snprintf(state.Log_File_Name, sizeof state.Log_File_Name, "%s", name);
  return true;
}

KW_string Get_Debug_Log_File_Name() {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Name_Lock);
  return state.Log_File_Name;
}

bool Set_Debug_Log_File_And_Truncate(const char* name) {
  if (!Set_Debug_Log_File_Name(name)) return false;
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Name_Lock);
  state.Truncate_Next_Write = true;
  ++state.Truncate_Generation;
  return true;
}

bool Is_Debug_Print_Enabled() { return State().Print_Enabled.load(std::memory_order_relaxed); }

void Set_Debug_Print_Enabled(bool enabled) {
  State().Print_Enabled.store(enabled, std::memory_order_relaxed);
}

void Create_Debug_Print_Lock() { Print_Lock(); }

void Delete_Debug_Print_Lock() {
  DebugOutputState& state = State();
  std::shared_ptr<CriticalSectionClass> lock;
  {
    std::lock_guard<std::mutex> guard(state.Print_Lock_Guard);
    lock.swap(state.Print_Lock);
  }
  if (!lock) return;
  // Waits for a printer inside it; one that took it before the swap keeps it alive.
  CriticalSectionLockClass wait_for_holder(*lock);
}

bool Get_Program_Folder(KW_string& out) {
  out.clear();
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  out.assign(path, size_t(slash - path) + 1);
  return true;
}

KW_string Make_Program_Folder_Path(const char* name) {
  if (name == nullptr) return KW_string();
  if (Is_Absolute_Path(name)) return name;
  KW_string folder;
  if (!Get_Program_Folder(folder)) return name;
  return Join_Path(folder.c_str(), To_System_Path(name).c_str(), '/');
}

bool Set_Current_Directory_To_Program() {
  if (!State().Set_Program_Folder.load(std::memory_order_relaxed)) return false;
  KW_string folder;
  if (!Get_Program_Folder(folder)) return false;
  return chdir(folder.c_str()) == 0;
}

void Enable_Set_Current_Directory_To_Program(bool enabled) {
  State().Set_Program_Folder.store(enabled, std::memory_order_relaxed);
}

void Format_Debug_Text_V(KW_string& out, const char* format, va_list args) {
  out.clear();
  if (format == nullptr) return;
  const size_t format_length = std::strlen(format);
  size_t size = DEBUG_FORMAT_BUFFER_SIZE;
  if (format_length > DEBUG_FORMAT_BUFFER_SIZE - 1) {
    size = std::min(format_length * 3, DEBUG_LARGE_FORMAT_BUFFER_LIMIT);
  }
  out.resize(size);
  // vsnprintf cuts at the buffer and always terminates.
  const int written = std::vsnprintf(out.data(), size, format, args);
  if (written < 0) {
    out.clear();
    return;
  }
  out.resize(std::min(size_t(written), size - 1));
}

void Debug_File_Printf(const char* file_name, const char* format, ...) {
  if (!Is_Debug_Print_Enabled() || file_name == nullptr || format == nullptr) return;
  if (std::strlen(file_name) > DEBUG_FILE_NAME_MAX_LENGTH) return;
  const std::shared_ptr<CriticalSectionClass> lock = Print_Lock();
  CriticalSectionLockClass guard(*lock);
  KW_string text;
  va_list args;
  va_start(args, format);
  Format_Debug_Text_V(text, format, args);
  va_end(args);
  const KW_string path = Make_Program_Folder_Path(file_name);
  DynamicArrayClass<KW_string>& used = State().Used_Files;
  const KW_string name(file_name);
  if (used.Find_Index(name) < 0) {
    used.Add(name);
    FileHandle file = Open_File(path.c_str(), 1);
    if (file != INVALID_FILE_HANDLE) Close_File(file);
  }
  if (text.empty()) return;
  Write_Debug_Text(path.c_str(), 2, text.c_str());
}

bool Forget_Debug_File(const char* file_name) {
  if (file_name == nullptr) return false;
  const std::shared_ptr<CriticalSectionClass> lock = Print_Lock();
  CriticalSectionLockClass guard(*lock);
  DynamicArrayClass<KW_string>& used = State().Used_Files;
  const int32_t index = used.Find_Index(KW_string(file_name));
  if (index < 0) return false;
  return used.Delete(index);
}

void Debug_Buffer_Printf(const char* format, ...) {
  if (format == nullptr) return;
  KW_string text;
  va_list args;
  va_start(args, format);
  Format_Debug_Text_V(text, format, args);
  va_end(args);
  Append_To_Debug_Buffer(text.data(), text.size());
}

void Append_To_Debug_Buffer(const char* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Ring_Lock);
  Ring_Append(state, bytes, length);
}

void Set_Debug_Buffer_Size(uint32_t size) {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Ring_Lock);
  if (size == state.Ring_Size) return;
  state.Ring_Size = size;
  std::vector<char>().swap(state.Ring);
  state.Write_Position = 0;
  state.Valid_End = 0;
}

uint32_t Get_Debug_Buffer_Size() {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Ring_Lock);
  return state.Ring_Size;
}

const char* Get_Debug_Buffer_Text() {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Ring_Lock);
  if (state.Ring.empty() || state.Write_Position >= state.Ring.size()) return nullptr;
  // A copy per thread, made under the lock: a terminator written into the ring would
  // overwrite its oldest byte, and text shared between threads would change under a
  // reader when another thread asks.
  thread_local KW_string text;
  text.assign(state.Ring.data(), state.Write_Position);
  return text.c_str();
}

bool Write_Debug_Buffer_To_File(const char* name, bool free_buffer, bool truncate, bool reset) {
  DebugOutputState& state = State();
  std::lock_guard<std::mutex> guard(state.Ring_Lock);
  if (state.Ring.empty() || name == nullptr || name[0] == '\0') return false;
  const KW_string path = Make_Program_Folder_Path(name);
  const int mode = (!state.Ring_File_Written || truncate) ? 1 : 2;
  const char* ring = state.Ring.data();
  const size_t valid_end = std::min(state.Valid_End, state.Ring.size());
  KW_string text;
  if (state.Write_Position < valid_end) {
    text = Expand_Line_Ends(ring + state.Write_Position, valid_end - state.Write_Position);
  }
  text += Expand_Line_Ends(ring, state.Write_Position);
  text += "\r\n";
  const bool written = Append_File_Text(path.c_str(), mode, text);
  if (written) state.Ring_File_Written = true;
  if (free_buffer) {
    std::vector<char>().swap(state.Ring);
    state.Write_Position = 0;
    state.Valid_End = 0;
  } else if (reset) {
    state.Write_Position = 0;
    state.Valid_End = 0;
  }
  return written;
}

void Debug_Printf_Noop(const char* /*format*/, ...) {}
