#include "KWCrash/CrashUpload.h"

#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "KWCore/MachineFingerprint.h"
#include "KWCore/OSHelpers.h"
#include "KWCrash/CrashStatusWindow.h"
#include "KWCrash/ExceptionReport.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Http.h"
#include "platform/ImmortalObject.h"
#include "platform/Threads.h"

namespace {

constexpr size_t REPLY_BUFFER_SIZE = 8192;
constexpr char UNABLE_TO_SEND[] = "Unable to complete sending of error report\r\n";

KW_wstring To_Wide(const KW_string& text) { return KW_wstring(text.begin(), text.end()); }

KW_string To_Narrow(const KW_wstring& text) {
  KW_string out;
  for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
  return out;
}

KW_string Program_Folder_Text() {
  KW_string folder;
  Get_Program_Folder(folder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// One reply read (at most 8191 bytes) into a zeroed buffer. A failed read is no reply:
// the bytes before the failure are not the whole body, and the caller fails the upload.
bool Read_Reply(HttpHandle request, char* reply, size_t size) {
  std::memset(reply, 0, size);
  uint32_t read = 0;
  return Http_Read_Data(request, reply, uint32_t(size - 1), &read);
}

// The report's text for the summary part: empty unless the file is a regular file that
// is read whole and holds at most REPORT_BUFFER_LIMIT bytes (what a report can be).
KW_string Read_Summary(const KW_string& path) {
  const int fd = Open_Crash_File_For_Reading(path.c_str());
  if (fd < 0) return KW_string();
  KW_string text(REPORT_BUFFER_LIMIT + 1, '\0');
  size_t length = 0;
  bool failed = false;
  while (length < text.size()) {
    // wait: none, Open_Crash_File_For_Reading takes regular files only
    const ssize_t got = read(fd, text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    failed = got < 0;
    if (got <= 0) break;
    length += size_t(got);
  }
  close(fd);
  if (failed || length > REPORT_BUFFER_LIMIT) return KW_string();
  text.resize(length);
  return text;
}

struct HandleCloser {
  HttpHandle Handle = nullptr;
  ~HandleCloser() { Reset(); }
  void Reset(HttpHandle next = nullptr) {
    if (Handle != nullptr) Http_Close_Handle(Handle);
    Handle = next;
  }
};

// The resend thread is held by the state alone, so that its release at exit is the last
// one and ends the thread there. A caller that waits for the thread it started polls
// the state under its lock, by the start's number: another caller that finds that
// thread finished and replaces it frees it under the lock, never under the waiter. The
// state is never destroyed: other threads may still ask for a resend while the process
// exits.
struct ResendStateStruct {
  std::mutex Lock;
  std::unique_ptr<CrashUploadThread> Thread;
  uint64_t Started = 0;  // resends started so far; the running one's number
  bool Stopped = false;
};

ResendStateStruct& Resend_State();

// At exit, where the resend thread was released before: no resend starts from then on,
// and the running one is stopped and waited for here, before what it uses (logging
// among it) is torn down by exit handlers registered before the state's first use.
struct ResendExitStopStruct {
  ~ResendExitStopStruct() {
    ResendStateStruct& state = Resend_State();
    std::unique_ptr<CrashUploadThread> ending;
    {
      std::lock_guard<std::mutex> guard(state.Lock);
      state.Stopped = true;
      ending = std::move(state.Thread);
    }
    // The call in progress is cut short (its report stays saved for the next resend):
    // the exit waits for the thread, never for the crash server's bounds.
    if (ending) ending->Cancel_Upload();
    // wait: own thread (~CrashUploadThread: its pause ends at the stop, its HTTP calls
    // are cancelled above)
    ending.reset();
  }
};

ResendStateStruct& Resend_State() {
  static ImmortalObject<ResendStateStruct> state;
  static ResendExitStopStruct exit_stop;  // made after the state: runs at exit
  return *state;
}

}  // namespace

CrashUploadThread::CrashUploadThread() : ThreadClass(CRASH_UPLOAD_THREAD_NAME, 0, 0, 0) {}

// The upload uses the members: it has ended before they go. Each of its calls has the
// HTTP layer's bound.
// wait: own thread
CrashUploadThread::~CrashUploadThread() { Stop_And_Join(ThreadClass::EXIT_REPORT_SECONDS); }

void CrashUploadThread::Set_Parameters(const CrashReportInfoStruct& info,
                                       CrashStatusWindowClass* status_window, bool resend_mode) {
  Publish_Info(info);
  Status_Window = status_window;
  Upload_Done = false;
  Packaged = false;
  Resend_Mode = resend_mode;
  Nothing_Wanted = false;
  Run_Dxdiag = false;
  Report_Sent = false;
  Data_Folder = Get_Data_Folder("");
  Program_Folder = Program_Folder_Text();
}

void CrashUploadThread::Cancel_Upload() {
  std::lock_guard<std::mutex> guard(Request_Lock);
  Upload_Cancelled = true;
  if (Current_Request != nullptr) Http_Cancel(static_cast<HttpHandle>(Current_Request));
}

void CrashUploadThread::Track_Request(void* request) {
  std::lock_guard<std::mutex> guard(Request_Lock);
  Current_Request = request;
  if (request != nullptr && Upload_Cancelled) Http_Cancel(static_cast<HttpHandle>(request));
}

void CrashUploadThread::Publish_Info(const CrashReportInfoStruct& info) {
  std::lock_guard<std::mutex> guard(State_Lock);
  Info = info;
}

void CrashUploadThread::Publish_Files(const std::vector<KW_string>& files) {
  std::lock_guard<std::mutex> guard(State_Lock);
  Files = files;
}

bool CrashUploadThread::Package(std::vector<KW_string> files, bool run_system_text) {
  CrashReportInfoStruct info = Info;
  const bool packaged = Package_Crash_Report(info, files, run_system_text, Data_Folder,
                                             [this](const KW_string& text) { Status(text); });
  std::lock_guard<std::mutex> guard(State_Lock);
  Info = info;
  Files = files;
  return packaged;
}

void CrashUploadThread::Set_Report_Paths_Once() {
  if (!Info.Base_Path.empty()) return;
  CrashReportInfoStruct info = Info;
  Set_Crash_Report_Paths(info, Data_Folder);
  Publish_Info(info);
}

CrashReportInfoStruct CrashUploadThread::Get_Info() const {
  std::lock_guard<std::mutex> guard(State_Lock);
  return Info;
}

std::vector<KW_string> CrashUploadThread::Get_File_List() const {
  std::lock_guard<std::mutex> guard(State_Lock);
  return Files;
}

KW_string CrashUploadThread::Get_Zip_Path() const {
  std::lock_guard<std::mutex> guard(State_Lock);
  return Info.Zip_Path;
}

void CrashUploadThread::Status(const KW_string& text) {
  if (Status_Window != nullptr) Status_Window->Add_Status_Line(text.c_str());
}

void CrashUploadThread::Thread_Function() {
  if (Resend_Mode) {
    Resend_Saved_Reports();
    return;
  }
  Upload_Crash_Report();
  // One reading of the switch: the crash is either packed for later or cleaned up.
  const bool skip_packaging = Get_Skip_Crash_Packaging();
  // A "-1" ends the crash's road: its files went, and nothing is packed to ask again.
  if (!Upload_Done && !Packaged && !Nothing_Wanted && !skip_packaging) {
    Publish_Files(Make_Offline_Crash_File_List(Info.Dump_Path, Info.Program_Name));
    Status("(Disconnected) Packaging report for upload at later time...\r\n");
    Packaged = Package(Files, false);
  }
  if (skip_packaging) {
    Set_Report_Paths_Once();
    Delete_Crash_Files(Info, Data_Folder, !Resend_Mode);
  }
}

void CrashUploadThread::Upload_Crash_Report() {
  KW_string hardware_sig, hardware_feat;
  Get_Hardware_Fingerprint(hardware_sig, hardware_feat);
  const KW_wstring address = Get_Crash_Server_Address();
  HttpUrlComponents url;
  if (!Http_Crack_Url(address, url)) {
    Status(UNABLE_TO_SEND);
    return;
  }
  Status("Contacting crash reporting server: " + To_Narrow(address) + "\r\n");
  HandleCloser session, connection, request;
  // Made after the request, so gone before it: the request leaves Cancel_Upload's reach
  // before it is closed.
  struct Untracked {
    CrashUploadThread& Thread;
    ~Untracked() { Thread.Track_Request(nullptr); }
  } untracked{*this};
  session.Reset(Http_Open(CRASH_UPLOAD_AGENT));
  if (session.Handle != nullptr) connection.Reset(Http_Connect(session.Handle, url.Host.c_str(), url.Port));
  if (connection.Handle == nullptr) {
    Status(UNABLE_TO_SEND);
    return;
  }
  const bool secure = url.Secure;
  const KW_wstring client_path = To_Wide(Get_Crash_Upload_Client_Path());
  request.Reset(Http_Open_Request(connection.Handle, u"POST", client_path.c_str(), address.c_str(),
                                  u"*/*", secure));
  Track_Request(request.Handle);
  const KW_string body = Build_Crash_Form_Body(Info, hardware_sig, hardware_feat);
  char reply[REPLY_BUFFER_SIZE];
  if (request.Handle == nullptr ||
      !Http_Send_Request(request.Handle, u"Content-Type: application/x-www-form-urlencoded\r\n",
                         body.data(), uint32_t(body.size()), uint32_t(body.size())) ||
      !Http_Receive_Response(request.Handle) || !Read_Reply(request.Handle, reply, sizeof(reply))) {
    Status(UNABLE_TO_SEND);
    return;
  }
  Track_Request(nullptr);
  request.Reset();

  CrashReplyStruct parsed;
  Parse_Reply(reply, Get_Crash_Attached_Files(), Get_Crash_Excluded_Files(), Info.Dump_Path,
              Program_Folder, Get_Crash_Allowed_Folders(Program_Folder, Data_Folder), parsed);
  CrashReportInfoStruct info = Info;
  info.Crash_Id = parsed.Crash_Id;
  Publish_Info(info);
  Nothing_Wanted = parsed.Nothing_Wanted;
  Run_Dxdiag = parsed.Run_Dxdiag;
  Publish_Files(parsed.Files);
  // "-1" wants nothing of this crash, the attached files included.
  if (Files.empty() || Nothing_Wanted) {
    if (Nothing_Wanted) {
      Set_Report_Paths_Once();
      Delete_Crash_Files(Info, Data_Folder, !Resend_Mode);
    }
    Status("Nothing to do\r\n");
    return;
  }
  Status("Packaging report for upload...\r\n");
  if (!Resend_Mode) {
    Packaged = Package(Files, Run_Dxdiag);
    if (!Packaged) return;
  }
  Status("Sending crash report\r\n");
  Report_Sent = true;
  if (!Send_Files(connection.Handle, secure, reply, sizeof(reply))) return;
  if (std::strcmp(reply, "success") != 0) {
    Status(KW_string("Upload failed!, Response: ") + reply + "\r\n");
    Status(UNABLE_TO_SEND);
    return;
  }
  Status("Wickam Crash Link: \r\n");
  Status("http://" + KW_string(CRASH_VIEWER_HOST) +
         ":8080/ZADEROCrashViewer/RudadoZetFile?id=" + std::to_string(int32_t(Info.Crash_Id)) +
         "&type=report\r\n");
  Status("Done.\r\n");
  Delete_Crash_Files(Info, Data_Folder, !Resend_Mode);
  Upload_Done = true;
}

bool CrashUploadThread::Send_Files(void* connection_handle, bool secure, char* reply,
                                   size_t reply_size) {
  HttpHandle connection = static_cast<HttpHandle>(connection_handle);
  const KW_string crash_id = std::to_string(Info.Crash_Id);
  // The zip's size from the descriptor it is read through; none that opens (not a
  // regular file, say) is sent as an empty part.
  const int zip_fd = Open_Crash_File_For_Reading(Info.Zip_Path.c_str());
  struct stat zip_info {};
  const uint64_t zip_size = zip_fd >= 0 && fstat(zip_fd, &zip_info) == 0 ? uint64_t(zip_info.st_size) : 0;
  FILE* zip = zip_fd >= 0 && zip_size > 0 ? fdopen(zip_fd, "rb") : nullptr;
  if (zip == nullptr && zip_fd >= 0) close(zip_fd);
  struct ZipCloser {
    FILE*& File;
    ~ZipCloser() {
      if (File != nullptr) std::fclose(File);
    }
  } zip_closer{zip};
  HandleCloser request;
  // Made after the request, so gone before it (as in Upload_Crash_Report).
  struct Untracked {
    CrashUploadThread& Thread;
    ~Untracked() { Thread.Track_Request(nullptr); }
  } untracked{*this};
  const KW_wstring files_path = To_Wide(Get_Crash_Upload_Files_Path());
  const KW_wstring address = Get_Crash_Server_Address();
  request.Reset(Http_Open_Request(connection, u"POST", files_path.c_str(), address.c_str(), u"*/*",
                                  secure));
  Track_Request(request.Handle);
  if (request.Handle == nullptr) {
    Status(UNABLE_TO_SEND);
    return false;
  }
  KW_string summary = Read_Summary(Info.Base_Path + "_Except.txt");
  if (summary.empty()) summary = "NO-EXCEPT-FILE";
  const KW_string delimiter = CRASH_UPLOAD_DELIMITER;
  const KW_string head =
      delimiter + "\r\n" + "Content-Disposition: form-data; name=\"crash_hash\"\r\n\r\n" +
      Format_Crash_Hash(Info.Crash_Hash) + "\r\n" + delimiter + "\r\n" +
      "Content-Disposition: form-data; name=\"crash_id\"\r\n\r\n" + crash_id + "\r\n" + delimiter +
      "\r\n" +
      "Content-Disposition: form-data; name=\"summary_txt\"; filename=\".\\_Except.txt\"\r\n" +
      "Content-Type: text/plain\r\n\r\n" + summary + "\r\n" + delimiter + "\r\n" +
      "Content-Disposition: form-data; name=\"zip_file\"; filename=\"" + Info.Zip_Path + "\"\r\n" +
      "Content-Type: application/x-zip-compressed\r\n\r\n";
  const uint64_t total = head.size() + zip_size + delimiter.size() + 6;
  const KW_string headers = "Content-Length: " + std::to_string(total) +
                            "\r\nCache-Control: no-cache\r\nContent-Type: multipart/form-data; "
                            "boundary=" + delimiter.substr(2) + "\r\n";
  const KW_wstring wide_headers = To_Wide(headers);
  // Every write must go whole: a server that answers before it has read the body (the
  // HTTP layer then stops sending and reports what went) did not get the files, whatever
  // its answer says, and the files are kept as for any failed send.
  uint32_t written = 0;
  if (total > UINT32_MAX || !Http_Send_Request(request.Handle, wide_headers.c_str(), nullptr, 0, 0) ||
      !Http_Write_Data(request.Handle, head.data(), uint32_t(head.size()), &written) ||
      written != head.size()) {
    Status(UNABLE_TO_SEND);
    return false;
  }
  Http_Set_Timeouts(request.Handle, 0, 60000, 1800000, 1800000);
  if (zip != nullptr) {
    std::vector<char> chunk(CRASH_UPLOAD_CHUNK);
    uint64_t sent = 0;
    // No more than the size declared, should the file grow meanwhile.
    while (sent < zip_size) {
      const size_t got = std::fread(chunk.data(), 1, size_t(std::min<uint64_t>(chunk.size(), zip_size - sent)), zip);
      if (got == 0) break;
      // Bytes sent before a failed write are the server's to drop: the upload fails and
      // the report is packaged to be sent again whole later.
      if (!Http_Write_Data(request.Handle, chunk.data(), uint32_t(got), &written)) {
        Status(UNABLE_TO_SEND);
        return false;
      }
      if (written != got) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      "bytes_written != bytes_to_send, expected %d sent, actual %d\r\n", int(got),
                      int(written));
        Status(text);
        Status(UNABLE_TO_SEND);
        return false;
      }
      sent += written;
      Status(std::to_string(int64_t(sent)) + " sent.\r\n");
    }
    // A zip that shrank while it was read was not sent whole.
    if (sent != zip_size) {
      Status(UNABLE_TO_SEND);
      return false;
    }
  }
  const KW_string tail = "\r\n" + delimiter + "--\r\n";
  if (!Http_Write_Data(request.Handle, tail.data(), uint32_t(tail.size()), &written) ||
      written != tail.size() || !Http_Receive_Response(request.Handle) ||
      !Read_Reply(request.Handle, reply, reply_size)) {
    Status(UNABLE_TO_SEND);
    return false;
  }
  return true;
}

void CrashUploadThread::Resend_Saved_Reports() {
  std::vector<KW_string> paths;
  if (DIR* folder = opendir(Data_Folder.c_str())) {
    while (dirent* entry = readdir(folder)) {
      const KW_string name = entry->d_name;
      if (name == "." || name == ".." || name.size() < 4 ||
          name.compare(name.size() - 4, 4, ".txt") != 0) {
        continue;
      }
      const KW_string path = Data_Folder + "/" + name;
      struct stat info {};
      if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) paths.push_back(path);
    }
    closedir(folder);
  }
  for (const KW_string& path : paths) {
    Upload_Done = false;
    CrashReportInfoStruct info;
    const bool read = Read_Saved_Index(path, info);
    Publish_Info(info);
    if (!read) continue;
    Upload_Crash_Report();
    // The pause between reports ends early when the thread is stopped.
    for (uint32_t paused = 0; paused < CRASH_RESEND_PAUSE_MS && Is_Running(); paused += 20)
      Thread_Sleep(20);
    if (!Is_Running()) break;
  }
}

CrashUploadClass::~CrashUploadClass() {
  // A reporter still running is cut short (its report kept or removed as for any failed
  // contact) before its thread is waited for: the holder's end never waits for the
  // crash server's bounds.
  if (Thread) Thread->Cancel_Upload();
  // wait: own thread (~CrashUploadThread), its HTTP calls cancelled above
  Thread.reset();
}

bool CrashUploadClass::Start_Crash_Upload(const KW_string& dump_path, uint32_t crash_hash,
                                          const KW_string& program_name,
                                          const KW_string& crash_time,
                                          const KW_string& user_part_1,
                                          const KW_string& user_part_2,
                                          const KW_string& client_version, uint32_t eip_low,
                                          uint32_t eip_high, CrashStatusWindowClass* status_window,
                                          uint32_t process_id) {
  if (Get_Crash_Server_Address().empty() || Thread) return false;
  CrashReportInfoStruct info;
  info.Dump_Path = dump_path;
  info.Crash_Hash = crash_hash;
  info.Program_Name = program_name;
  info.Crash_Time = crash_time;
  info.User_Part_1 = user_part_1;
  info.User_Part_2 = user_part_2;
  info.Client_Version = client_version;
  info.Eip = (uint64_t(eip_high) << 32) | eip_low;
  info.Process_Id = process_id;
  Thread = std::make_unique<CrashUploadThread>();
  Thread->Set_Parameters(info, status_window, false);
  if (Thread->Start() == 0) {
    // The system refused the thread: no reporter runs, so none is held as running (its
    // end would never come), and a later start may make one.
    Thread.reset();
    if (status_window != nullptr) status_window->Add_Status_Line(UNABLE_TO_SEND);
    return false;
  }
  return true;
}

bool CrashUploadClass::Is_Finished() const { return !Thread || Thread->Is_Finished(); }
bool CrashUploadClass::Is_Upload_Done() const { return Thread && Thread->Is_Upload_Done(); }
bool CrashUploadClass::Is_Report_Sent() const { return Thread && Thread->Is_Report_Sent(); }
KW_string CrashUploadClass::Get_Zip_Path() const {
  return Thread ? Thread->Get_Zip_Path() : KW_string();
}

bool Resend_Pending_Crash_Reports(bool wait) {
  ResendStateStruct& state = Resend_State();
  uint64_t started = 0;
  {
    std::lock_guard<std::mutex> guard(state.Lock);
    if (state.Stopped) return false;
    if (state.Thread && state.Thread->Is_Finished()) state.Thread.reset();
    if (state.Thread) return false;
    auto thread = std::make_unique<CrashUploadThread>();
    thread->Set_Parameters(CrashReportInfoStruct{}, nullptr, true);
    // A thread the system refuses is no resend: none is held as running (its end would
    // never come, and a waiter would wait for good), and the next call may start one.
    if (thread->Start() == 0) return false;
    state.Thread = std::move(thread);
    started = ++state.Started;
  }
  // The caller's resend has ended once it is finished, replaced by a later one (which
  // only follows a finished one) or taken by the exit's stop (which waits for it).
  // wait: own thread, whose calls have the HTTP layer's bound
  while (wait) {
    {
      std::lock_guard<std::mutex> guard(state.Lock);
      if (state.Started != started || !state.Thread || state.Thread->Is_Finished()) break;
    }
    Thread_Sleep(100);
  }
  return true;
}

bool Is_Resend_Finished() {
  ResendStateStruct& state = Resend_State();
  std::lock_guard<std::mutex> guard(state.Lock);
  return !state.Thread || state.Thread->Is_Finished();
}
