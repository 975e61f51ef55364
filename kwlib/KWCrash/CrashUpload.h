// The crash reporter's thread: tells the crash-report service about a crashed child
// (first request), packs the files the service asks for and sends them (second,
// multipart request); keeps or deletes the local files when the service cannot be
// reached; resends saved reports on request.
//
// What stays of a crash once its reporter ends: after an upload done, nothing; after a
// "-1" from the service, nothing either (the dump, the child's "_Except_<pid>.txt", the
// in-process "_Except.txt" go; nothing is packed, sent or kept, attached files not sent);
// with skip-packaging on, nothing, whatever the contact gave; otherwise the package
// (zip, its "_Except.txt" copy and its index) for a later resend. A files request whose
// body did not go out whole (every write of the head, the zip and the tail must take all
// its bytes; a server may answer before it has read them, and the HTTP layer then stops
// sending) is a failed send, whatever the server answers: the package stays.
//
// The service's address is the process-wide crash server address
// (CrashReportFiles.h); only its scheme, host and port are used: "https" gives
// verified TLS (platform/Http.h), "http" plain HTTP. Status lines go to the status
// window when there is one.
//
// Thread safety: a reporter touches only its own members, the process-wide lists and
// its status window. CrashUploadClass's getters may be polled from the owner's thread
// (the thread that started the upload and deletes the holder), and a CrashUploadThread's
// getters from any thread while it runs: the flags are atomic, and the crash's facts
// and the file list are changed under the reporter's lock and read under it as whole
// copies (the reporter works on its own copy and publishes each change).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KWCore/Thread.h"
#include "KWCrash/CrashReportFiles.h"
#include "platform/Types.h"

class CrashStatusWindowClass;

inline constexpr char CRASH_UPLOAD_THREAD_NAME[] = "CrashUploadThread";
inline constexpr char16_t CRASH_UPLOAD_AGENT[] = u"KWLibCrashUpload";
inline constexpr char CRASH_UPLOAD_DELIMITER[] =
    "---------------------------KETTLEWICK-------------------------";
inline constexpr size_t CRASH_UPLOAD_CHUNK = 4194304;
inline constexpr uint32_t CRASH_RESEND_PAUSE_MS = 5000;

class CrashUploadThread : public ThreadClass {
 public:
  CrashUploadThread();
  ~CrashUploadThread() override;

  // Clears the six flags and takes the crash's facts.
  void Set_Parameters(const CrashReportInfoStruct& info, CrashStatusWindowClass* status_window,
                      bool resend_mode);

  bool Is_Upload_Done() const { return Upload_Done.load(); }
  bool Is_Report_Sent() const { return Report_Sent.load(); }
  bool Is_Packaged() const { return Packaged.load(); }
  bool Is_Nothing_Wanted() const { return Nothing_Wanted.load(); }
  bool Is_Run_Dxdiag() const { return Run_Dxdiag.load(); }
  // Copies as last published by the reporter (see Thread safety above).
  CrashReportInfoStruct Get_Info() const;
  std::vector<KW_string> Get_File_List() const;
  KW_string Get_Zip_Path() const;

  // The two requests (step by step as the thread runs them).
  void Upload_Crash_Report();
  void Resend_Saved_Reports();

  // Ends the HTTP call the reporter is in at once (Http_Cancel) and fails each later
  // one, for good: a stop that follows never waits for the crash server's bounds. The
  // contact fails as any failed contact does (a resent report stays saved for the next
  // resend). Any thread.
  void Cancel_Upload();

 protected:
  void Thread_Function() override;

 private:
  void Status(const KW_string& text);
  bool Send_Files(void* connection, bool secure, char* reply, size_t reply_size);
  // The reporter's changes of Info and Files: made under State_Lock (the reporter reads
  // its own members without it; no other thread writes them once it has started).
  void Publish_Info(const CrashReportInfoStruct& info);
  void Publish_Files(const std::vector<KW_string>& files);
  // Package_Crash_Report on copies, published when done: the owner never sees them half
  // changed, and the lock is not held while the files are packed.
  bool Package(std::vector<KW_string> files, bool run_system_text);
  // Base and zip paths for a crash that has none yet (for its clean-up).
  void Set_Report_Paths_Once();

  // The request the reporter's HTTP calls are on (null between them), so that
  // Cancel_Upload reaches it, never one that is closed: under Request_Lock.
  void Track_Request(void* request);

  std::mutex Request_Lock;
  void* Current_Request = nullptr;
  bool Upload_Cancelled = false;
  mutable std::mutex State_Lock;
  CrashReportInfoStruct Info;
  std::vector<KW_string> Files;
  CrashStatusWindowClass* Status_Window = nullptr;
  KW_string Data_Folder;
  KW_string Program_Folder;
  std::atomic<bool> Upload_Done{false};
  std::atomic<bool> Packaged{false};
  bool Resend_Mode = false;
  std::atomic<bool> Nothing_Wanted{false};
  std::atomic<bool> Run_Dxdiag{false};
  std::atomic<bool> Report_Sent{false};
};

// The holder of one reporter. Destroyed while its reporter runs, it cuts the reporter's
// HTTP call short (Cancel_Upload) before it waits for the thread, which then ends as
// after any failed contact (the report packed for a later resend, or its files removed
// with skip-packaging on): the holder's end never waits for the crash server's bounds.
// An owner that wants the report to go out waits for Is_Finished first.
class CrashUploadClass {
 public:
  CrashUploadClass() = default;
  ~CrashUploadClass();

  // False when the crash server address is empty, a reporter exists already, or the
  // system refuses the reporter's thread (said in the status window; then no reporter
  // is held, Is_Finished answers true and a later start may make one).
  bool Start_Crash_Upload(const KW_string& dump_path, uint32_t crash_hash,
                          const KW_string& program_name, const KW_string& crash_time,
                          const KW_string& user_part_1, const KW_string& user_part_2,
                          const KW_string& client_version, uint32_t eip_low, uint32_t eip_high,
                          CrashStatusWindowClass* status_window, uint32_t process_id);
  bool Is_Finished() const;
  bool Is_Upload_Done() const;
  bool Is_Report_Sent() const;
  KW_string Get_Zip_Path() const;

 private:
  std::unique_ptr<CrashUploadThread> Thread;
};

// The resend thread: false while one still runs, and when the system refuses a new
// thread (none is held then: the next call may start one); with wait, polls every
// 100 ms until it has finished and returns true. Any thread may call it, several at once: only the
// process-wide state holds the thread, and a caller that waits asks that state (under
// its lock) whether its own resend has ended, so another caller that finds that thread
// finished and starts the next one never frees it under the waiter. A stopped resend
// thread (at exit, or its holder's release) cuts its pause between reports short and
// leaves the reports not yet sent for the next resend. Once the process exits (the
// stop runs among the exit handlers, before those of what was set up before the first
// call, logging among them), no resend starts (false), the running one's HTTP call is
// cut short (Cancel_Upload: its report stays saved) and the thread is stopped and
// waited for there, so the exit never waits for the crash server's bounds, and a caller
// still waiting returns true; the state is never
// destroyed, so calls from other threads during exit stay sound (finished: true).
bool Resend_Pending_Crash_Reports(bool wait);
bool Is_Resend_Finished();
