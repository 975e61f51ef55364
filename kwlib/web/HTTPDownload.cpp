#include "web/HTTPDownload.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "platform/Handles.h"
#include "platform/Messages.h"
#include "web/HTTPDownloadThread.h"

namespace {

struct DownloadStateStruct {
  // Recursive: single mode waits for the threads, which aborts them, under the lock.
  std::recursive_mutex Lock;
  std::unique_ptr<HTTPDownloadThreadClass> Slots[HTTPDownloadClass::MAX_PARTS];
  KW_string Target;
  bool Joined = false;
};

DownloadStateStruct& Download_State() {
  static DownloadStateStruct state;
  return state;
}

// Set at exit just before the size probe is destroyed (which cancels a running probe):
// a Download_File that was waiting for that probe then starts nothing.
std::atomic<bool> Download_Exiting{false};
struct DownloadExitMarkStruct {
  ~DownloadExitMarkStruct() { Download_Exiting = true; }
};

HTTPDownloadThreadClass& Size_Probe() {
  static HTTPDownloadThreadClass probe;
  static DownloadExitMarkStruct exit_mark;  // made after the probe, so destroyed before it
  return probe;
}

KW_string Part_Name(const KW_string& target, uint32_t index) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "_%u", index);
  return target + suffix;
}

void Download_Class_Trace(const char* format, const char* text) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, text);
}

template <typename Visit>
void For_Each_Slot(Visit visit) {
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  for (const std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot != nullptr) visit(*slot);
  }
}

}  // namespace

void HTTPDownloadClass::Download_File(const KW_string& file_name, const KW_string& url,
                                      uint32_t thread_count, bool allow_resume,
                                      uint8_t* memory_buffer, uint32_t memory_size) {
  if (Get_Debug_Print_Flag()) {
    Debug_Printf("HTTPDownloadClass::Download_File - file name = %s, allow_resume = %s\n", file_name.c_str(),
                 allow_resume ? "true" : "false");
  }
  DownloadStateStruct& state = Download_State();
  HTTPDownloadThreadClass& probe = Size_Probe();
  std::unique_lock<std::recursive_mutex> lock(state.Lock, std::try_to_lock);
  if (!lock.owns_lock() || (probe.Is_Running() && !probe.Is_Finished())) {
    Download_Class_Trace("%s", "Error - Downloader busy\n");
    return;
  }
  if (!file_name.empty() && memory_buffer == nullptr) Register_Loose_File(file_name.c_str());
  if (thread_count > MAX_PARTS) thread_count = MAX_PARTS;

  if (memory_buffer != nullptr || thread_count == 1) {
    Wait_For_Threads();
    state.Joined = true;
    if (state.Slots[0] == nullptr) state.Slots[0] = std::make_unique<HTTPDownloadThreadClass>();
    state.Slots[0]->Set_Request(file_name, url, allow_resume, memory_buffer, memory_size, 0, 0);
    state.Slots[0]->Start();
    return;
  }

  const uint32_t size = probe.Get_File_Size(url);
  if (Download_Exiting) return;
  uint32_t parts = thread_count != 0 ? thread_count : (size > MULTI_PART_SIZE ? MAX_PARTS : 1);
  // Parts of no length would each fetch the whole file.
  if (size < parts) parts = 1;
  uint32_t offset = 0;
  for (uint32_t index = 0; index < MAX_PARTS; ++index) {
    std::unique_ptr<HTTPDownloadThreadClass>& slot = state.Slots[index];
    if (index >= parts) {
      if (slot != nullptr && slot->Has_Thread_Ended()) slot.reset();
      continue;
    }
    if (slot == nullptr) slot = std::make_unique<HTTPDownloadThreadClass>();
    const uint32_t length = size / parts + (index == parts - 1 ? size % parts : 0);
    const KW_string name = parts == 1 ? file_name : Part_Name(file_name, index);
    // Parts are read back through the loose-file rule when they are resumed and joined.
    if (parts > 1) Register_Loose_File(name.c_str());
    slot->Set_Request(name, url, allow_resume, nullptr, 0, offset, offset + length);
    slot->Start();
    offset += length;
  }
  state.Joined = parts == 1;
  state.Target = file_name;
}

bool HTTPDownloadClass::Get_Status(uint32_t& bytes_received, uint32_t& total_bytes, bool& all_complete,
                                   bool& any_failed, const char*& message, bool& any_stop_requested,
                                   bool& any_timed_out) {
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  bytes_received = Get_Bytes_Received();
  total_bytes = Get_Total_Bytes();
  all_complete = Are_All_Complete();
  any_failed = Has_Any_Failed();
  message = Get_Message();
  any_stop_requested = Is_Any_Stop_Requested();
  any_timed_out = Has_Any_Timed_Out();
  if (Are_All_Finished() && all_complete && !any_failed && !any_stop_requested && !any_timed_out &&
      !state.Joined && !Combine_Files()) {
    any_failed = true;
  }
  return Are_All_Finished();
}

bool HTTPDownloadClass::Combine_Files() {
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  if (state.Target.empty()) return false;
  if (state.Joined) return true;
  FileClass(state.Target).Delete();
  FileClass target;
  if (!target.Open(state.Target, FileClass::MODE_APPEND)) return false;
  std::vector<uint8_t> buffer;
  for (const std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr) continue;
    const KW_string& name = slot->Get_File_Name();
    Download_Class_Trace("HTTPDownloadClass -- Combining temp file %s\n", name.c_str());
    FileClass part;
    if (!part.Open(name, FileClass::MODE_READ)) {
      target.Close();
      Download_Class_Trace("HTTPDownloadClass -- Failed to open temp file %s\n", name.c_str());
      return false;
    }
    const int32_t size = part.Size();
    if (size <= 0) {
      target.Close();
      return false;
    }
    buffer.resize(size_t(size));
    if (part.Read(buffer.data(), size) != size) {
      target.Close();
      Download_Class_Trace("HTTPDownloadClass -- Failed to read temp file %s\n", name.c_str());
      return false;
    }
    part.Close();
    if (target.Write(buffer.data(), size) != size) {
      target.Close();
      Download_Class_Trace("HTTPDownloadClass -- Failed to write combined file %s\n", state.Target.c_str());
      return false;
    }
  }
  target.Close();
  state.Joined = true;
  for (const std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr) continue;
    Download_Class_Trace("HTTPDownloadClass -- Deleting temp file %s\n", slot->Get_File_Name().c_str());
    FileClass(slot->Get_File_Name()).Delete();
  }
  return true;
}

void HTTPDownloadClass::Wait_For_Threads() {
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  Abort_All();
  const uint64_t start = Get_Elapsed_Milliseconds();
  for (const std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr) continue;
    KWHandle handle = slot->Get_Thread_Handle();
    if (handle == nullptr) continue;
    const uint64_t spent = Get_Elapsed_Milliseconds() - start;
    const uint32_t left = spent >= THREAD_WAIT_MS ? 0 : uint32_t(THREAD_WAIT_MS - spent);
    if (Wait_For_Handle(&handle, left) != WAIT_OBJECT_0) {
      Download_Class_Trace("%s", "HTTPDownloadClass -- Timed out waiting for thread end\n");
      break;
    }
  }
  for (std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot != nullptr && slot->Has_Thread_Ended()) slot.reset();
  }
}

void HTTPDownloadClass::Abort_All() {
  Size_Probe().Abort();
  For_Each_Slot([](HTTPDownloadThreadClass& slot) {
    if (slot.Is_In_Progress() && !slot.Is_Finished()) slot.Abort();
  });
}

uint32_t HTTPDownloadClass::Get_Total_Bytes() {
  uint32_t total = 0;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) {
    total += std::min(slot.Get_Expected_Bytes(), slot.Get_Total_Size());
  });
  return total;
}

uint32_t HTTPDownloadClass::Get_Bytes_Received() {
  uint32_t total = 0;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { total += slot.Get_Bytes_Received(); });
  return total;
}

bool HTTPDownloadClass::Are_All_Complete() {
  bool all = true;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { all = all && slot.Is_Complete(); });
  return all;
}

bool HTTPDownloadClass::Are_All_Finished() {
  bool all = true;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { all = all && slot.Is_Finished(); });
  return all;
}

bool HTTPDownloadClass::Has_Any_Failed() {
  bool any = false;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { any = any || slot.Has_Failed(); });
  return any;
}

bool HTTPDownloadClass::Has_Any_Timed_Out() {
  bool any = false;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { any = any || slot.Has_Timed_Out(); });
  return any;
}

bool HTTPDownloadClass::Is_Any_In_Progress() {
  bool any = false;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { any = any || slot.Is_In_Progress(); });
  return any;
}

bool HTTPDownloadClass::Is_Any_Stop_Requested() {
  bool any = false;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { any = any || slot.Is_Stop_Requested(); });
  return any;
}

uint32_t HTTPDownloadClass::Get_KBytes_Per_Second() {
  uint32_t total = 0;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { total += slot.Get_Speed_KiB(); });
  return total;
}

float HTTPDownloadClass::Get_MBytes_Per_Second() {
  float total = 0.0f;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { total += slot.Get_Speed_MiB(); });
  return total;
}

const char* HTTPDownloadClass::Get_Message() {
  const char* found = "";
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  for (const std::unique_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr || !slot->Has_Message()) continue;
    found = slot->Get_Message();
    if (found[0] != '\0') break;
  }
  return found;
}

HTTPDownloadThreadClass* HTTPDownloadClass::Get_Slot(uint32_t index) {
  if (index >= MAX_PARTS) return nullptr;
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  return state.Slots[index].get();
}
