// HTTPDownloadClass: downloads one file with up to four HTTPDownloadThreadClass
// transfers, each fetching one byte range into a part file of its own ("<target>_<i>"),
// and joins the parts into the target once every part is complete. A file of more than
// 10 MiB gets four parts when the caller leaves the count to the class (0), any other
// one; counts above four are taken as four. A download whose size is unknown, or
// smaller than its part count, runs as one part into the target. A one-part download
// with resume, and a download into the caller's memory buffer, writes its target
// directly; one without resume, and the join, write beside the target and replace it
// only when whole (a failure leaves the old target as it was).
//
// Calling order: Download_File, then Get_Status until it reports every thread
// finished; Get_Status joins the parts when they are all complete and none failed,
// stopped or timed out. A timed-out or failed download resumes when Download_File is
// called again with resume allowed (each part continues at its last whole MiB).
// Download_File called while another call asks the size is dropped. A transfer whose
// thread the system refuses has finished at once, failed, with its message.
//
// The state is process-wide: four slots and the size-probe instance, made on first use
// and never destroyed. At exit a running size probe and every running transfer are
// cancelled and the transfers' threads waited for; from then on Download_File starts
// nothing (dropped, as when busy), and the other calls answer from the ended slots.
//
// Sizes and offsets are 64-bit (files past 4 GiB); the memory buffer's size is 32-bit.
//
// Thread safety: the functions may be called from any thread; they take one lock
// (a call that finds Download_File running elsewhere drops itself, the others wait).
// Get_Message's text is private to the calling thread until its next call.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Types.h"

class HTTPDownloadThreadClass;

class HTTPDownloadClass {
 public:
  static constexpr uint32_t MAX_PARTS = 4;
  static constexpr uint32_t MULTI_PART_SIZE = 10485760;
  static constexpr uint32_t THREAD_WAIT_MS = 5000;

  // thread_count 0 chooses; memory_buffer null downloads into file_name.
  static void Download_File(const KW_string& file_name, const KW_string& url, uint32_t thread_count,
                            bool allow_resume, uint8_t* memory_buffer, uint32_t memory_size);
  // Fills the aggregates; joins the parts when the download has just completed (a
  // failed join reports failed). True when every existing thread has finished.
  static bool Get_Status(uint64_t& bytes_received, uint64_t& total_bytes, bool& all_complete,
                         bool& any_failed, const char*& message, bool& any_stop_requested,
                         bool& any_timed_out);
  static bool Combine_Files();
  // Aborts all, waits up to THREAD_WAIT_MS for the slot threads, then releases the
  // slots whose threads have ended.
  static void Wait_For_Threads();
  static void Abort_All();
  // Sum over the slots of the smaller of expected bytes and total size.
  static uint64_t Get_Total_Bytes();

  // Aggregates over the existing slots (none: the "all" forms true, the others false or 0).
  static uint64_t Get_Bytes_Received();
  static bool Are_All_Complete();
  static bool Are_All_Finished();
  static bool Has_Any_Failed();
  static bool Has_Any_Timed_Out();
  static bool Is_Any_In_Progress();
  static bool Is_Any_Stop_Requested();
  static uint32_t Get_KBytes_Per_Second();
  static float Get_MBytes_Per_Second();
  // The first non-empty slot message in slot order, else "".
  static const char* Get_Message();

  // The transfer in slot index (0..3); null when the slot is empty. The caller shares
  // it: a later call that releases the slot (Download_File, Wait_For_Threads) leaves
  // the caller's transfer readable until the caller lets it go, and a later download of
  // any part count starts each part in a transfer of its own once the slot's transfer
  // has finished (its thread may still be ending), so the caller's keeps what it did
  // (its bytes, range and completion).
  static std::shared_ptr<HTTPDownloadThreadClass> Get_Slot(uint32_t index);
};
