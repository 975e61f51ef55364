#include "web/HTTPDownload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/ImmortalObject.h"
#include "platform/Messages.h"
#include "web/HTTPDownloadThread.h"

namespace {

// The join copies each part in blocks of this size.
constexpr size_t JOIN_BLOCK_SIZE = 1 << 20;

struct DownloadStateStruct {
  // Recursive: single mode waits for the threads, which aborts them, under the lock.
  std::recursive_mutex Lock;
  std::shared_ptr<HTTPDownloadThreadClass> Slots[HTTPDownloadClass::MAX_PARTS];
  KW_string Target;
  bool Joined = false;
  // A multi-part start probes the size without the lock; meanwhile other starts are
  // refused, and an Abort_All in that time cancels the start.
  std::atomic<bool> Probing{false};
  std::atomic<uint64_t> Abort_Count{0};
  // Set under the lock by the exit stop: from then on a Download_File starts nothing.
  std::atomic<bool> Exiting{false};
  HTTPDownloadThreadClass Probe;
};

DownloadStateStruct& Download_State();

// At exit, where the state was destroyed before: no download starts from then on, a
// running size probe is cancelled and its caller has let it go, and every slot's
// transfer is cancelled and its thread waited for. The state itself stays, so that
// other threads' calls during exit read ended transfers, never freed ones.
struct DownloadExitStopStruct {
  ~DownloadExitStopStruct() {
    DownloadStateStruct& state = Download_State();
    {
      std::lock_guard<std::recursive_mutex> guard(state.Lock);
      state.Exiting = true;
    }
    // A probe's caller clears Probing once its probe has returned; the probe's calls
    // each have the HTTP layer's bound, and the cancel cuts them short. A caller that
    // never comes back (this thread's own, or one stopped) is not waited for past
    // THREAD_WAIT_MS; the probe object stays alive for it.
    const uint64_t start = Get_Elapsed_Milliseconds();
    // wait: the probe's caller, its probe cancelled here (bounded, THREAD_WAIT_MS)
    while (state.Probing && Get_Elapsed_Milliseconds() - start < HTTPDownloadClass::THREAD_WAIT_MS) {
      state.Probe.Abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::recursive_mutex> guard(state.Lock);
    for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
      if (slot == nullptr) continue;
      slot->Abort();
      KWHandle handle = slot->Get_Thread_Handle();
      // wait: own thread, its transfer cancelled above (each of its calls is bounded)
      if (handle != nullptr) Wait_For_Handle(&handle, INFINITE);
    }
  }
};

DownloadStateStruct& Download_State() {
  // Never destroyed: other threads may still call in while the process exits.
  static ImmortalObject<DownloadStateStruct> state;
  static DownloadExitStopStruct exit_stop;  // made after the state: runs at exit
  return *state;
}

HTTPDownloadThreadClass& Size_Probe() { return Download_State().Probe; }

KW_string Part_Name(const KW_string& target, uint32_t index) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "_%u", index);
  return target + suffix;
}

void Download_Class_Trace(const char* format, const char* text) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, text);
}

// A transfer that has finished, or whose thread has ended (or never started), is done
// with its object: its thread only has its own exit left, which touches none of it. A
// new download gives each part a new object instead (a Get_Slot caller may hold the old
// one, and keeps what it did); an old one nobody else holds is freed, which waits for
// that exit only.
bool Is_Transfer_Over(const HTTPDownloadThreadClass& slot) {
  return slot.Is_Finished() || slot.Has_Thread_Ended();
}

template <typename Visit>
void For_Each_Slot(Visit visit) {
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot != nullptr) visit(*slot);
  }
}

template <typename Test>
bool Any_Slot(Test test) {
  bool any = false;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { any = any || test(slot); });
  return any;
}

template <typename Test>
bool All_Slots(Test test) {
  return !Any_Slot([&](HTTPDownloadThreadClass& slot) { return !test(slot); });
}

template <typename Value, typename Get>
Value Sum_Slots(Get get) {
  Value sum = 0;
  For_Each_Slot([&](HTTPDownloadThreadClass& slot) { sum += get(slot); });
  return sum;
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
  if (!lock.owns_lock() || state.Probing || (probe.Is_Running() && !probe.Is_Finished())) {
    Download_Class_Trace("%s", "Error - Downloader busy\n");
    return;
  }
  if (state.Exiting) {
    Download_Class_Trace("%s", "Error - Downloader stopped, the process is exiting\n");
    return;
  }
  if (!file_name.empty() && memory_buffer == nullptr) Register_Loose_File(file_name.c_str());
  if (thread_count > MAX_PARTS) thread_count = MAX_PARTS;

  if (memory_buffer != nullptr || thread_count == 1) {
    // wait: own threads, aborted and waited for 5 s (THREAD_WAIT_MS)
    Wait_For_Threads();
    state.Joined = true;
    // Slots whose threads are still ending were not released: the download takes no
    // part of theirs into its status, and its transfer is an object of its own.
    for (uint32_t index = 1; index < MAX_PARTS; ++index) {
      if (state.Slots[index] != nullptr && Is_Transfer_Over(*state.Slots[index])) state.Slots[index].reset();
    }
    if (state.Slots[0] == nullptr || Is_Transfer_Over(*state.Slots[0])) {
      state.Slots[0] = std::make_shared<HTTPDownloadThreadClass>();
    }
    state.Slots[0]->Set_Request(file_name, url, allow_resume, memory_buffer, memory_size, 0, 0);
    state.Slots[0]->Start_Transfer();
    return;
  }

  // Status calls and aborts must not wait for the probe (up to the connect bound).
  state.Probing = true;
  const uint64_t aborts = state.Abort_Count;
  lock.unlock();
  const uint64_t size = probe.Get_File_Size(url);
  lock.lock();
  state.Probing = false;
  if (state.Abort_Count != aborts || state.Exiting) return;
  uint32_t parts = thread_count != 0 ? thread_count : (size > MULTI_PART_SIZE ? MAX_PARTS : 1);
  // Parts of no length would each fetch the whole file.
  if (size < parts) parts = 1;
  uint64_t offset = 0;
  for (uint32_t index = 0; index < MAX_PARTS; ++index) {
    std::shared_ptr<HTTPDownloadThreadClass>& slot = state.Slots[index];
    if (index >= parts) {
      if (slot != nullptr && Is_Transfer_Over(*slot)) slot.reset();
      continue;
    }
    // A transfer that is over may be held by a Get_Slot caller: the part gets a transfer
    // of its own, and the caller's keeps what it did.
    if (slot == nullptr || Is_Transfer_Over(*slot)) slot = std::make_shared<HTTPDownloadThreadClass>();
    const uint64_t length = size / parts + (index == parts - 1 ? size % parts : 0);
    const KW_string name = parts == 1 ? file_name : Part_Name(file_name, index);
    // Parts are read back through the loose-file rule when they are resumed and joined.
    if (parts > 1) Register_Loose_File(name.c_str());
    slot->Set_Request(name, url, allow_resume, nullptr, 0, offset, offset + length);
    slot->Start_Transfer();
    offset += length;
  }
  state.Joined = parts == 1;
  state.Target = file_name;
}

bool HTTPDownloadClass::Get_Status(uint64_t& bytes_received, uint64_t& total_bytes, bool& all_complete,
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
  // The join is written beside the target and replaces it only when whole.
  const KW_string joined = state.Target + HTTPDownloadThreadClass::STAGED_SUFFIX;
  FileClass(joined).Delete();
  FileClass target;
  if (!target.Open(joined, FileClass::MODE_APPEND)) return false;
  const auto fail = [&] {
    target.Close();
    FileClass(joined).Delete();
    return false;
  };
  // Parts are copied in blocks: a part may be larger than one read can take.
  std::vector<uint8_t> buffer(JOIN_BLOCK_SIZE);
  for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr) continue;
    const KW_string& name = slot->Get_File_Name();
    Download_Class_Trace("HTTPDownloadClass -- Combining temp file %s\n", name.c_str());
    FileClass part;
    if (!part.Open(name, FileClass::MODE_READ)) {
      Download_Class_Trace("HTTPDownloadClass -- Failed to open temp file %s\n", name.c_str());
      return fail();
    }
    uint64_t copied = 0;
    for (;;) {
      const int32_t count = part.Read(buffer.data(), int32_t(buffer.size()));
      if (count < 0) {
        Download_Class_Trace("HTTPDownloadClass -- Failed to read temp file %s\n", name.c_str());
        return fail();
      }
      if (count == 0) break;
      if (target.Write(buffer.data(), count) != count) {
        Download_Class_Trace("HTTPDownloadClass -- Failed to write combined file %s\n", state.Target.c_str());
        return fail();
      }
      copied += uint64_t(count);
    }
    part.Close();
    // A part is joined only at its range's length: a shorter one is not that range.
    if (copied == 0 || copied != slot->Get_Expected_Bytes()) {
      Download_Class_Trace("HTTPDownloadClass -- Temp file %s is not its range's length\n", name.c_str());
      return fail();
    }
  }
  target.Close();
  if (!Replace_File(state.Target.c_str(), joined.c_str())) {
    Download_Class_Trace("HTTPDownloadClass -- Failed to write combined file %s\n", state.Target.c_str());
    FileClass(joined).Delete();
    return false;
  }
  state.Joined = true;
  for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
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
  for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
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
  for (std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot != nullptr && slot->Has_Thread_Ended()) slot.reset();
  }
}

void HTTPDownloadClass::Abort_All() {
  Download_State().Abort_Count.fetch_add(1);
  Size_Probe().Abort();
  For_Each_Slot([](HTTPDownloadThreadClass& slot) {
    if (slot.Is_In_Progress() && !slot.Is_Finished()) slot.Abort();
  });
}

uint64_t HTTPDownloadClass::Get_Total_Bytes() {
  return Sum_Slots<uint64_t>(
      [](HTTPDownloadThreadClass& slot) { return std::min(slot.Get_Expected_Bytes(), slot.Get_Total_Size()); });
}

uint64_t HTTPDownloadClass::Get_Bytes_Received() {
  return Sum_Slots<uint64_t>([](HTTPDownloadThreadClass& slot) { return slot.Get_Bytes_Received(); });
}

bool HTTPDownloadClass::Are_All_Complete() {
  return All_Slots([](HTTPDownloadThreadClass& slot) { return slot.Is_Complete(); });
}

bool HTTPDownloadClass::Are_All_Finished() {
  return All_Slots([](HTTPDownloadThreadClass& slot) { return slot.Is_Finished(); });
}

bool HTTPDownloadClass::Has_Any_Failed() {
  return Any_Slot([](HTTPDownloadThreadClass& slot) { return slot.Has_Failed(); });
}

bool HTTPDownloadClass::Has_Any_Timed_Out() {
  return Any_Slot([](HTTPDownloadThreadClass& slot) { return slot.Has_Timed_Out(); });
}

bool HTTPDownloadClass::Is_Any_In_Progress() {
  return Any_Slot([](HTTPDownloadThreadClass& slot) { return slot.Is_In_Progress(); });
}

bool HTTPDownloadClass::Is_Any_Stop_Requested() {
  return Any_Slot([](HTTPDownloadThreadClass& slot) { return slot.Is_Stop_Requested(); });
}

uint32_t HTTPDownloadClass::Get_KBytes_Per_Second() {
  return Sum_Slots<uint32_t>([](HTTPDownloadThreadClass& slot) { return slot.Get_Speed_KiB(); });
}

float HTTPDownloadClass::Get_MBytes_Per_Second() {
  return Sum_Slots<float>([](HTTPDownloadThreadClass& slot) { return slot.Get_Speed_MiB(); });
}

const char* HTTPDownloadClass::Get_Message() {
  const char* found = "";
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  for (const std::shared_ptr<HTTPDownloadThreadClass>& slot : state.Slots) {
    if (slot == nullptr || !slot->Has_Message()) continue;
    found = slot->Get_Message();
    if (found[0] != '\0') break;
  }
  return found;
}

std::shared_ptr<HTTPDownloadThreadClass> HTTPDownloadClass::Get_Slot(uint32_t index) {
  if (index >= MAX_PARTS) return nullptr;
  DownloadStateStruct& state = Download_State();
  std::lock_guard<std::recursive_mutex> guard(state.Lock);
  return state.Slots[index];
}
