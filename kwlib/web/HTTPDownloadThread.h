// HTTPDownloadThreadClass: fetches one byte range of a remote file (or the whole file)
// into a file on disk or into the caller's memory buffer, continuing an interrupted
// file at its last whole mebibyte.
//
// One transfer per start: Set_Request (or Get_File_Size, which only asks the size)
// prepares it, Start runs it on a new thread. The worker asks the size with HEAD (up to
// five attempts, one for the size probe), opens the target, sends a GET with a Range
// header when it starts past byte 0, checks the reply's status and Content-Range, and
// reads 1 MiB chunks into the target, sampling its speed. A chunk is taken in pieces as
// they come: in file mode each piece is written and counted at once (in memory mode
// the chunk is stored whole), so no call waits for a whole chunk and the progress
// shows on a slow link.
//
// Completion: a transfer is complete when its bytes reach its range's end, or the
// file's size when the server gave one (HEAD's Content-Length, the Content-Range
// total); a body that ends cleanly before that (a server that caps its ranges, one
// that sends less than it declared) is kept, and the rest is asked for again with a
// new ranged GET; a reply that brings no byte ends the transfer as a dropped
// connection (timed out, resumable). Only a transfer of unknown size completes at the
// clean end of its body (checked by the HTTP layer against its declared length or
// last chunk).
//
// Bounds: each wait on the server is the HTTP layer's (the receive silence bound while
// the body comes, 30 s by default); the body as a whole has no total, however long a
// link that keeps delivering takes, only a rate floor: fewer than RATE_FLOOR_BYTES in
// any RATE_FLOOR_WINDOW_MS ends the transfer as a time-out (ERROR_WINHTTP_TIMEOUT,
// timed out, the file cut to its last whole MiB and resumable).
//
// Without resume the chunks go
// into a file beside the target (its name + STAGED_SUFFIX) that replaces the target
// when the transfer is complete and is removed otherwise; with resume the target is
// written itself (it is what a later transfer continues). Its report is the flags, the
// counters and a message text (empty while there is no failure).
//
// Sizes and offsets are 64-bit throughout (a file may be larger than 4 GiB); only the
// memory buffer's size is 32-bit.
//
// Reply checks: a HEAD other than 2xx, or a Content-Length that is not decimal digits
// fitting 63 bits, fails that size attempt. A GET answered with a status other than
// 200 or 206, or with 200 to a ranged request, ends before anything is written. A
// Content-Range that does not match "bytes <start>-<end>/<total>" (each 1 to 31 digits)
// counts as absent: the requested range is checked instead; one whose values do not
// fit 63 bits, or that starts elsewhere than asked, is bad range data. An https url is fetched with verified TLS.
//
// Stopping: Abort asks the worker to stop and cancels its blocking call; the worker
// then ends as after any failure, without a message or flag for the cancelled call,
// closing its file object (a resumable file stays on disk). An Abort that comes between two
// calls cancels the next one. Kill_Thread cancels likewise and waits for the thread
// (10 s, then reports and waits on until it has ended; a thread is never terminated),
// so nothing the worker uses is freed or reset under it afterwards; the cancelled
// worker's waits are each bounded (the HTTP layer's bounds, the cancelled pause). The destructor cancels a
// running transfer and joins its thread.
//
// Thread safety: Set_Request, Get_File_Size, Start, Kill_Thread, Close_File and the
// destructor are called by the owner while no transfer of this object runs (Kill_Thread
// and the destructor also while one runs). Abort and every getter may be called from
// any thread at any time; the counters and flags are atomics, and a reader may see
// values from different moments. Get_Message returns a copy private to the calling
// thread, valid until that thread's next Get_Message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "KWCore/Thread.h"
#include "platform/Http.h"
#include "platform/Types.h"

class FileClass;

class HTTPDownloadThreadClass : public ThreadClass {
 public:
  static constexpr uint32_t CHUNK_SIZE = 1048576;
  static constexpr uint32_t READ_BUFFER_SIZE = 2097152;
  static constexpr uint32_t RESUME_UNIT = 1048576;
  static constexpr int32_t SIZE_ATTEMPTS = 5;
  static constexpr uint32_t SIZE_ATTEMPT_PAUSE_MS = 2000;
  static constexpr uint32_t SAMPLE_SPACING_MS = 1000;
  static constexpr size_t MAX_SPEED_SAMPLES = 9;
  static constexpr size_t MESSAGE_SIZE = 8192;
  static constexpr uint32_t KILL_WAIT_SECONDS = 10;
  static constexpr const char* STAGED_SUFFIX = ".download";
  // The rate floor: a transfer whose body brings fewer than RATE_FLOOR_BYTES in a
  // window of RATE_FLOOR_WINDOW_MS ends as timed out (about 136 bytes a second).
  static constexpr uint64_t RATE_FLOOR_WINDOW_MS = 120000;
  static constexpr uint64_t RATE_FLOOR_BYTES = 16384;

  struct SpeedSample {
    uint64_t Time;
    uint64_t Bytes;
  };

  HTTPDownloadThreadClass();
  ~HTTPDownloadThreadClass() override;

  // Prepares a transfer of [range_start, range_end) (0, 0: the whole file) into
  // file_name, or into memory_buffer when it is not null (resume is then off).
  void Set_Request(const KW_string& file_name, const KW_string& url, bool resume_allowed,
                   uint8_t* memory_buffer, uint32_t memory_size, uint64_t range_start,
                   uint64_t range_end);
  // Runs a size probe (one HEAD) and waits for its thread; 0 when no size was given.
  uint64_t Get_File_Size(const KW_string& url);
  // Starts the prepared transfer's thread. False when the system refuses the thread:
  // the transfer has then finished, failed, with its message, as one whose thread ended
  // so (a caller reading the status until it has finished is answered).
  bool Start_Transfer();
  // When a transfer is in progress and not yet asked to stop: asks it to stop and
  // cancels its blocking call.
  void Abort();
  // Cancels as Abort does (whether or not a stop was asked), then waits for the thread.
  void Kill_Thread();
  // Closes and releases the target's file object (owner only, no transfer running).
  void Close_File();

  uint64_t Get_Bytes_Received() const { return Bytes_Received.load(); }
  uint64_t Get_Total_Size() const { return Total_Size.load(); }
  uint64_t Get_Expected_Bytes() const { return Expected_Bytes.load(); }
  bool Is_Complete() const { return Complete.load(); }
  bool Has_Failed() const { return Failed.load(); }
  bool Has_Timed_Out() const { return Timed_Out.load(); }
  bool Is_In_Progress() const { return In_Progress.load(); }
  bool Is_Stop_Requested() const { return Stop_Requested.load(); }
  bool Is_In_Blocking_Call() const { return In_Blocking_Call.load(); }
  uint32_t Get_Speed_KiB() const { return Speed_KiB.load(); }
  float Get_Speed_MiB() const { return Speed_MiB.load(); }
  const char* Get_Message() const;
  bool Has_Message() const;
  const KW_string& Get_File_Name() const { return File_Name; }
  // Whether the object's thread has ended (or never started).
  bool Has_Thread_Ended() const;

  // Test hook: the pause between size attempts (0 restores 2000 ms).
  static void Set_Size_Attempt_Pause_For_Tests(uint32_t milliseconds);
  // Test hook: the rate floor of transfers started later (window 0 restores the
  // defaults).
  static void Set_Rate_Floor_For_Tests(uint64_t window_ms, uint64_t bytes);
  // Test hook: called on each thread started later (transfers and size probes) as it
  // ends, once its body has returned and Is_Finished is true and before its thread has
  // ended (Has_Thread_Ended still false); the object lives until then (null: none).
  using ThreadEndHook = void (*)(const HTTPDownloadThreadClass& transfer);
  static void Set_Thread_End_Hook_For_Tests(ThreadEndHook hook);

 protected:
  void Thread_Function() override;

 private:
  class Exchange;
  void Run_Transfer(Exchange& exchange);
  bool Ask_Size(Exchange& exchange);
  // Sends the GET for the range from `resume` (bytes of the range already there) and
  // checks the reply's status and Content-Range; length: the bytes asked for. False
  // (the message set) when the transfer ends.
  bool Open_Range(Exchange& exchange, uint64_t resume, uint64_t& length);
  // DONE: complete or stopped; ENDED_SHORT: the reply's body ended cleanly before the
  // range's end (or the file's size); FAILED: the transfer has ended.
  enum class ReadOutcome { DONE, ENDED_SHORT, FAILED };
  ReadOutcome Read_Chunks(Exchange& exchange, uint8_t* buffer, uint64_t length);
  void Read_Failure(Exchange& exchange, uint32_t error);
  // Whether the window of the rate floor has passed with fewer bytes than the floor
  // (a window that passed with enough starts the next one).
  bool Below_Rate_Floor();
  // The size of the file that File_Name names on disk; 0 when there is none.
  uint64_t Existing_Size() const;
  bool Store(const uint8_t* bytes, uint32_t count);
  void Sample_Speed();
  void Update_Speed();
  void Set_Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Clear_Message();
  void Wait_For_Thread();
  // A staged transfer's file replaces the target when the transfer is complete, and is
  // removed otherwise.
  void Finish_Staged_File();
  void Cancel_Transfer();
  // The worker publishes its open request so that Abort can cancel it; a stop asked
  // before cancels it at once.
  void Track_Request(HttpHandle request);
  void Untrack_Request();
  bool Pause(uint32_t milliseconds);
  // Runs a blocking call of the request layer with the in-blocking-call flag set.
  template <typename Call>
  bool Blocking(Call call) {
    In_Blocking_Call = true;
    const bool result = call();
    In_Blocking_Call = false;
    return result;
  }
  // A blocking step's result; a failure that was not a cancel sets the message
  // (failure_format takes the error code).
  bool Step_Succeeded(bool succeeded, const char* failure_format);
  // Whether Abort or Kill_Thread has cancelled this transfer.
  bool Is_Cancelled();
  // False when the size is unknown.
  bool Remaining_Bytes(uint64_t& out) const;

  std::deque<SpeedSample> Speed_Samples;
  std::atomic<uint64_t> Bytes_Received{0};
  std::atomic<uint64_t> Total_Size{0};
  uint64_t Range_Start = 0;
  uint64_t Range_End = 0;
  std::atomic<uint64_t> Expected_Bytes{0};
  std::atomic<uint32_t> Speed_KiB{0};
  std::atomic<float> Speed_MiB{0.0f};
  KW_string File_Name;
  // The file written: File_Name, or beside it (STAGED_SUFFIX) while staged.
  KW_string Write_Name;
  bool Staged = false;
  KW_string Url;
  uint8_t* Memory_Buffer = nullptr;
  uint32_t Memory_Size = 0;
  std::unique_ptr<FileClass> File;
  mutable std::mutex Message_Lock;
  char Message[MESSAGE_SIZE] = {};
  bool Resume_Allowed = true;
  std::atomic<bool> Complete{false};
  std::atomic<bool> Failed{false};
  std::atomic<bool> Timed_Out{false};
  std::atomic<bool> In_Progress{false};
  std::atomic<bool> Stop_Requested{false};
  bool Size_Probe_Only = false;
  std::atomic<bool> In_Blocking_Call{false};
  // The rate floor of this run and its window (worker only).
  uint64_t Floor_Window_Ms = RATE_FLOOR_WINDOW_MS;
  uint64_t Floor_Bytes = RATE_FLOOR_BYTES;
  uint64_t Floor_Window_Start = 0;
  uint64_t Floor_Window_Bytes = 0;
  // Body bytes read in this run (in memory mode a chunk is counted only when whole).
  uint64_t Body_Bytes_Seen = 0;

  std::mutex Cancel_Lock;
  std::condition_variable Cancel_Wake;
  HttpHandle Current_Request = nullptr;
  bool Cancelled = false;
};

// The header checks, apart for the fuzz target and the tests.
// The largest size or offset taken from a reply (a file offset is signed 64-bit).
inline constexpr uint64_t MAX_DOWNLOAD_SIZE = uint64_t(INT64_MAX);
// Content-Length: decimal digits only (at least one) whose value is at most
// MAX_DOWNLOAD_SIZE.
bool Parse_Download_Content_Length(const char* text, uint64_t& out);
enum class DownloadContentRange { ABSENT, GOOD, TOO_LARGE };
// "bytes <start>-<end>/<total>", each field 1 to 31 decimal digits; ABSENT when the
// text does not match, TOO_LARGE when a value is past MAX_DOWNLOAD_SIZE.
DownloadContentRange Parse_Download_Content_Range(const char* text, uint64_t& start,
                                                  uint64_t& end, uint64_t& total);
// The check of a reply's range: start <= end < total.
inline bool Is_Download_Range_Good(uint64_t start, uint64_t end, uint64_t total) {
  return start <= end && end < total;
}
