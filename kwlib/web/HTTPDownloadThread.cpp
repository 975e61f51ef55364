#include "web/HTTPDownloadThread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "KWCore/KWTime.h"
#include "KWCore/StringConvert.h"
#include "KWFile/FileClass.h"
#include "platform/Files.h"
#include "platform/Handles.h"
#include "platform/Messages.h"

namespace {

constexpr char16_t DOWNLOAD_AGENT[] = u"KWLibHTTPDownload";
constexpr char16_t DOWNLOAD_ACCEPT_TYPE[] = u"application/octet-stream";
constexpr uint32_t CONTENT_LENGTH_BUFFER_SIZE = 1024;
constexpr uint32_t RANGE_HEADER_BUFFER_SIZE = 256;
constexpr size_t MAX_RANGE_FIELD_DIGITS = 31;
// Chunk adaptation: faster reads double the chunk, slower ones halve it, both within
// [CHUNK_SIZE, CHUNK_SIZE] (so it stays at 1 MiB).
constexpr uint64_t FAST_CHUNK_MS = 6000;
constexpr uint64_t SLOW_CHUNK_MS = 12000;

std::atomic<uint32_t> Size_Attempt_Pause_Ms{HTTPDownloadThreadClass::SIZE_ATTEMPT_PAUSE_MS};
std::atomic<uint64_t> Rate_Floor_Window_Ms{HTTPDownloadThreadClass::RATE_FLOOR_WINDOW_MS};
std::atomic<uint64_t> Rate_Floor_Bytes{HTTPDownloadThreadClass::RATE_FLOOR_BYTES};
thread_local std::string Download_Message_Copy;
std::atomic<HTTPDownloadThreadClass::ThreadEndHook> Thread_End_Hook{nullptr};

// Calls the test hook as the thread ends: thread-locals go after the body has returned
// and the finished flag is set, and before the thread's handle is signalled.
struct ThreadEndCall {
  HTTPDownloadThreadClass::ThreadEndHook Hook = nullptr;
  const HTTPDownloadThreadClass* Transfer = nullptr;
  ~ThreadEndCall() {
    if (Hook != nullptr) Hook(*Transfer);
  }
};

void Download_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Download_Trace(const char* format, ...) {
  if (!Get_Debug_Print_Flag()) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  Debug_Printf("%s", text);
}

// The IPv4 addresses of the host, for the trace only.
void Trace_Host_Addresses(const KW_wstring& host) {
  KW_string name;
  Wide_To_UTF8(name, host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // wait: row Trace_Host_Addresses
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted);
    Download_Trace("Request host %s resolved to %s\n", name.c_str(), dotted);
  }
  freeaddrinfo(found);
}

// Decimal digits [text, end) as a value; false when there are none, more than
// `max_digits`, or another character; too_large when the value is past
// MAX_DOWNLOAD_SIZE.
bool Parse_Digits(const char* text, const char* end, size_t max_digits, uint64_t& out,
                  bool& too_large) {
  too_large = false;
  const size_t count = size_t(end - text);
  if (count == 0 || count > max_digits) return false;
  uint64_t value = 0;
  for (const char* at = text; at < end; ++at) {
    if (*at < '0' || *at > '9') return false;
    const uint64_t digit = uint64_t(*at - '0');
    if (!too_large && value > (MAX_DOWNLOAD_SIZE - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  out = too_large ? 0 : value;
  return true;
}

}  // namespace

bool Parse_Download_Content_Length(const char* text, uint64_t& out) {
  out = 0;
  if (text == nullptr) return false;
  bool too_large = false;
  uint64_t value = 0;
  // Any count of digits is read; a value past MAX_DOWNLOAD_SIZE fails.
  if (!Parse_Digits(text, text + strlen(text), SIZE_MAX, value, too_large) || too_large) return false;
  out = value;
  return true;
}

DownloadContentRange Parse_Download_Content_Range(const char* text, uint64_t& start,
                                                  uint64_t& end, uint64_t& total) {
  start = end = total = 0;
  if (text == nullptr || strncmp(text, "bytes ", 6) != 0) return DownloadContentRange::ABSENT;
  const char* first = text + 6;
  const char* dash = strchr(first, '-');
  if (dash == nullptr) return DownloadContentRange::ABSENT;
  const char* slash = strchr(dash + 1, '/');
  if (slash == nullptr) return DownloadContentRange::ABSENT;
  const char* last = slash + 1;
  const char* last_end = last + strlen(last);
  bool large[3] = {};
  uint64_t values[3] = {};
  if (!Parse_Digits(first, dash, MAX_RANGE_FIELD_DIGITS, values[0], large[0]) ||
      !Parse_Digits(dash + 1, slash, MAX_RANGE_FIELD_DIGITS, values[1], large[1]) ||
      !Parse_Digits(last, last_end, MAX_RANGE_FIELD_DIGITS, values[2], large[2])) {
    return DownloadContentRange::ABSENT;
  }
  if (large[0] || large[1] || large[2]) return DownloadContentRange::TOO_LARGE;
  start = values[0];
  end = values[1];
  total = values[2];
  return DownloadContentRange::GOOD;
}

// The handles of one run, closed in reverse order of opening, and its read buffer.
class HTTPDownloadThreadClass::Exchange {
 public:
  explicit Exchange(HTTPDownloadThreadClass* owner) : Owner(owner) {}
  ~Exchange() { Close_All(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool Open_Request(const char16_t* verb) {
    Request = Http_Open_Request(Connection, verb, Parts.Path.c_str(), nullptr, DOWNLOAD_ACCEPT_TYPE,
                                Parts.Secure);
    if (Request == nullptr) return false;
    Owner->Track_Request(Request);
    return true;
  }
  void Close_Request() {
    if (Request == nullptr) return;
    Owner->Untrack_Request();
    Http_Close_Handle(Request);
    Request = nullptr;
  }
  void Close_All() {
    Close_Request();
    if (Connection != nullptr) Http_Close_Handle(Connection);
    if (Session != nullptr) Http_Close_Handle(Session);
    Connection = nullptr;
    Session = nullptr;
    Buffer.reset();
  }

  HttpUrlComponents Parts;
  HttpHandle Session = nullptr;
  HttpHandle Connection = nullptr;
  HttpHandle Request = nullptr;
  std::unique_ptr<uint8_t[]> Buffer;

 private:
  HTTPDownloadThreadClass* Owner;
};

HTTPDownloadThreadClass::HTTPDownloadThreadClass() : ThreadClass("HTTPDownloadThread", 0, 0, 0) {}

HTTPDownloadThreadClass::~HTTPDownloadThreadClass() {
  Cancel_Transfer();
  // wait: own thread, its transfer cancelled above
  Wait_For_Thread();
  Close_File();
}

void HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(uint32_t milliseconds) {
  Size_Attempt_Pause_Ms = milliseconds != 0 ? milliseconds : SIZE_ATTEMPT_PAUSE_MS;
}

void HTTPDownloadThreadClass::Set_Thread_End_Hook_For_Tests(ThreadEndHook hook) { Thread_End_Hook = hook; }

void HTTPDownloadThreadClass::Set_Rate_Floor_For_Tests(uint64_t window_ms, uint64_t bytes) {
  Rate_Floor_Window_Ms = window_ms != 0 ? window_ms : RATE_FLOOR_WINDOW_MS;
  Rate_Floor_Bytes = window_ms != 0 ? bytes : RATE_FLOOR_BYTES;
}

void HTTPDownloadThreadClass::Set_Request(const KW_string& file_name, const KW_string& url,
                                          bool resume_allowed, uint8_t* memory_buffer,
                                          uint32_t memory_size, uint64_t range_start,
                                          uint64_t range_end) {
  // wait: row HTTPDownloadThreadClass::Set_Request
  Wait_For_Thread();
  File_Name = file_name;
  Url = url;
  Resume_Allowed = resume_allowed;
  Memory_Buffer = memory_buffer;
  Memory_Size = memory_size;
  Range_Start = range_start;
  Range_End = range_end;
  In_Blocking_Call = false;
  In_Progress = true;
  Stop_Requested = false;
  Size_Probe_Only = false;
  Clear_Message();
  Bytes_Received = 0;
  Total_Size = 0;
  Expected_Bytes = range_end - range_start;
  Complete = false;
  Failed = false;
  // Left set, a resumed download that completes would never be joined.
  Timed_Out = false;
  Speed_Samples.clear();
  Speed_KiB = 0;
  Speed_MiB = 0.0f;
  std::lock_guard<std::mutex> guard(Cancel_Lock);
  Cancelled = false;
}

uint64_t HTTPDownloadThreadClass::Get_File_Size(const KW_string& url) {
  // wait: row HTTPDownloadThreadClass::Get_File_Size
  Wait_For_Thread();
  File_Name.clear();
  Url = url;
  Memory_Buffer = nullptr;
  Memory_Size = 0;
  Range_Start = 0;
  Range_End = 0;
  Resume_Allowed = false;
  Complete = false;
  Failed = false;
  Timed_Out = false;
  Stop_Requested = false;
  Size_Probe_Only = true;
  Bytes_Received = 0;
  Total_Size = 0;
  Expected_Bytes = 0;
  Clear_Message();
  {
    std::lock_guard<std::mutex> guard(Cancel_Lock);
    Cancelled = false;
  }
  In_Progress = true;
  if (Start() == 0) {
    In_Progress = false;
    return 0;
  }
  // wait: row HTTPDownloadThreadClass::Get_File_Size
  Wait_For_Thread();
  return Total_Size;
}

bool HTTPDownloadThreadClass::Start_Transfer() {
  if (Start() != 0) return true;
  In_Progress = false;
  Failed = true;
  Set_Message("HTTPDownloadThreadClass: Failed to start the transfer's thread\n");
  Set_Finished(true);
  return false;
}

void HTTPDownloadThreadClass::Abort() {
  if (!In_Progress || Stop_Requested) return;
  Stop_Requested = true;
  Cancel_Transfer();
}

void HTTPDownloadThreadClass::Kill_Thread() {
  Cancel_Transfer();
  // wait: own thread, its transfer cancelled above
  if (Get_Thread_Handle() != nullptr) Stop_And_Join(KILL_WAIT_SECONDS);
}

void HTTPDownloadThreadClass::Close_File() {
  if (File == nullptr) return;
  File->Close();
  File.reset();
}

void HTTPDownloadThreadClass::Cancel_Transfer() {
  std::lock_guard<std::mutex> guard(Cancel_Lock);
  Cancelled = true;
  if (Current_Request != nullptr) Http_Cancel(Current_Request);
  Cancel_Wake.notify_all();
}

void HTTPDownloadThreadClass::Track_Request(HttpHandle request) {
  std::lock_guard<std::mutex> guard(Cancel_Lock);
  Current_Request = request;
  if (Cancelled) Http_Cancel(request);
}

void HTTPDownloadThreadClass::Untrack_Request() {
  std::lock_guard<std::mutex> guard(Cancel_Lock);
  Current_Request = nullptr;
}

bool HTTPDownloadThreadClass::Pause(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(Cancel_Lock);
  return !Cancel_Wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Cancelled; });
}

// Waits on the handle rather than stopping the thread object: the owner and the
// destructor at exit may both wait, and only the base destructor closes the handle.
void HTTPDownloadThreadClass::Wait_For_Thread() {
  KWHandle handle = Get_Thread_Handle();
  // wait: own thread (callers that wait on its transfer are in Waits)
  if (handle != nullptr) Wait_For_Handle(&handle, INFINITE);
}

bool HTTPDownloadThreadClass::Has_Thread_Ended() const {
  KWHandle handle = Get_Thread_Handle();
  return handle == nullptr || Wait_For_Handle(&handle, 0) == WAIT_OBJECT_0;
}

const char* HTTPDownloadThreadClass::Get_Message() const {
  std::lock_guard<std::mutex> guard(Message_Lock);
  Download_Message_Copy.assign(Message);
  return Download_Message_Copy.c_str();
}

bool HTTPDownloadThreadClass::Has_Message() const {
  std::lock_guard<std::mutex> guard(Message_Lock);
  return Message[0] != '\0';
}

void HTTPDownloadThreadClass::Set_Message(const char* format, ...) {
  std::lock_guard<std::mutex> guard(Message_Lock);
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(Message, sizeof Message, format, arguments);
  va_end(arguments);
  Download_Trace("%s", Message);
}

void HTTPDownloadThreadClass::Clear_Message() {
  std::lock_guard<std::mutex> guard(Message_Lock);
  Message[0] = '\0';
}

void HTTPDownloadThreadClass::Thread_Function() {
  if (const ThreadEndHook hook = Thread_End_Hook.load()) {
    thread_local ThreadEndCall end_call;
    end_call.Hook = hook;
    end_call.Transfer = this;
  }
  {
    Exchange exchange(this);
    Run_Transfer(exchange);
  }
  Close_File();
  Finish_Staged_File();
  In_Progress = false;
}

namespace {

bool Was_Cancelled(uint32_t error) { return error == ERROR_WINHTTP_OPERATION_CANCELLED; }

}  // namespace

void HTTPDownloadThreadClass::Finish_Staged_File() {
  if (!Staged) return;
  Staged = false;
  if (Complete && !Failed && Replace_File(File_Name.c_str(), Write_Name.c_str())) return;
  if (Complete && !Failed) {
    Set_Message("HTTPDownloadThreadClass: Failed to replace %s, error code %d\n", File_Name.c_str(), errno);
    Complete = false;
    Failed = true;
  }
  Delete_File(Write_Name.c_str());
}

bool HTTPDownloadThreadClass::Step_Succeeded(bool succeeded, const char* failure_format) {
  if (succeeded) return true;
  const uint32_t error = Http_Get_Last_Error();
  if (!Was_Cancelled(error) && !Is_Cancelled()) Set_Message(failure_format, int32_t(error));
  return false;
}

bool HTTPDownloadThreadClass::Is_Cancelled() {
  std::lock_guard<std::mutex> guard(Cancel_Lock);
  return Cancelled;
}

bool HTTPDownloadThreadClass::Ask_Size(Exchange& exchange) {
  const int32_t attempts = Size_Probe_Only ? 1 : SIZE_ATTEMPTS;
  for (int32_t attempt = 0; attempt < attempts; ++attempt) {
    bool sized = false;
    if (exchange.Open_Request(u"HEAD")) {
      const bool answered = Blocking([&] {
        return Http_Send_Request(exchange.Request, nullptr, nullptr, 0, 0) && Http_Receive_Response(exchange.Request);
      });
      const uint32_t status = answered ? Http_Get_Status_Code(exchange.Request) : 0;
      char text[CONTENT_LENGTH_BUFFER_SIZE];
      uint32_t length = 0;
      uint64_t size = 0;
      if (status >= 200 && status <= 299 &&
          Http_Query_Header(exchange.Request, "Content-Length", text, sizeof text, &length) &&
          Parse_Download_Content_Length(text, size)) {
        Total_Size = size;
        sized = true;
      }
      exchange.Close_Request();
    }
    if (sized) return true;
    if (Size_Probe_Only) return false;
    if (!Pause(Size_Attempt_Pause_Ms)) return false;
  }
  return false;
}

bool HTTPDownloadThreadClass::Remaining_Bytes(uint64_t& out) const {
  const uint64_t limit = Expected_Bytes != 0 ? Expected_Bytes.load() : Total_Size.load();
  out = limit - Bytes_Received;
  return limit != 0;
}

void HTTPDownloadThreadClass::Run_Transfer(Exchange& exchange) {
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, Url);
  if (!Http_Crack_Url(wide_url, exchange.Parts)) {
    Set_Message("HTTPDownloadThreadClass: Failed to crack url, error code %d\n", int32_t(Http_Get_Last_Error()));
    return;
  }
  Trace_Host_Addresses(exchange.Parts.Host);
  exchange.Session = Http_Open(DOWNLOAD_AGENT);
  if (exchange.Session == nullptr) {
    Set_Message("HTTPDownloadThreadClass: Failed to open WinHTTP handle, error code %d\n",
                int32_t(Http_Get_Last_Error()));
    return;
  }
  exchange.Connection = Http_Connect(exchange.Session, exchange.Parts.Host.c_str(), exchange.Parts.Port);
  if (exchange.Connection == nullptr) {
    Set_Message("HTTPDownloadThreadClass: Failed to connect to file download server, error code %d\n",
                int32_t(Http_Get_Last_Error()));
    return;
  }
  Floor_Window_Ms = Rate_Floor_Window_Ms;
  Floor_Bytes = Rate_Floor_Bytes;
  Ask_Size(exchange);
  if (Size_Probe_Only) {
    Failed = false;
    return;
  }
  if (Is_Cancelled()) return;

  exchange.Buffer.reset(new uint8_t[READ_BUFFER_SIZE]());
  const bool memory_mode = Memory_Buffer != nullptr;
  if (memory_mode) Resume_Allowed = false;
  uint64_t resume = 0;
  if (Resume_Allowed) {
    const uint64_t size = Existing_Size();
    if ((Expected_Bytes != 0 && Expected_Bytes == size) || (Total_Size != 0 && Total_Size == size)) {
      Bytes_Received = size;
      Complete = true;
      return;
    }
    // A file longer than its range is not this range's start.
    const bool too_long = (Expected_Bytes != 0 && size > Expected_Bytes) || (Total_Size != 0 && size > Total_Size);
    if (size != 0 && size % RESUME_UNIT == 0 && !too_long) resume = size;
  }
  Bytes_Received = resume;

  if (!memory_mode) {
    // Without resume the transfer is written beside the target, which it replaces only
    // once whole: a failed transfer never costs the file that was there.
    Staged = !Resume_Allowed;
    Write_Name = Staged ? File_Name + STAGED_SUFFIX : File_Name;
    if (Staged || resume == 0) FileClass(Write_Name).Delete();
    File = std::make_unique<FileClass>();
    if (!File->Open(Write_Name, FileClass::MODE_APPEND)) {
      Set_Message("HTTPDownloadThreadClass: Failed to open %s for write, error code %d\n", Write_Name.c_str(), errno);
      File.reset();
      Failed = true;
      return;
    }
  }

  // A reply that ends cleanly before the range's end (a server that caps its ranges,
  // one that sends less than it declared) is read, and the rest is asked for again; a
  // reply that brings nothing more ends the transfer as a dropped connection.
  Floor_Window_Start = Get_Elapsed_Milliseconds();
  Floor_Window_Bytes = Body_Bytes_Seen = 0;
  for (;;) {
    const uint64_t position = Bytes_Received;
    uint64_t length = 0;
    if (!Open_Range(exchange, position, length)) return;
    if (Complete) return;
    if (Read_Chunks(exchange, exchange.Buffer.get(), length) != ReadOutcome::ENDED_SHORT) return;
    if (Bytes_Received == position) {
      Read_Failure(exchange, ERROR_WINHTTP_CONNECTION_ERROR);
      return;
    }
    exchange.Close_Request();
  }
}

bool HTTPDownloadThreadClass::Open_Range(Exchange& exchange, uint64_t resume, uint64_t& length) {
  if (!exchange.Open_Request(u"GET")) {
    Set_Message("HTTPDownloadThreadClass: Failed to open new request to file download server, error code %d\n",
                int32_t(Http_Get_Last_Error()));
    return false;
  }
  length = CHUNK_SIZE;
  if (Total_Size != 0) length = (Expected_Bytes != 0 ? Expected_Bytes.load() : Total_Size.load()) - resume;
  const bool ranged = resume != 0 || Range_Start != 0;
  char range_header[64];
  snprintf(range_header, sizeof range_header, "Range: bytes=%" PRIu64 "-%" PRIu64 "\r\n", Range_Start + resume,
           Range_Start + resume + length - 1);
  KW_wstring wide_header;
  UTF8_To_Wide(wide_header, range_header);
  if (!Step_Succeeded(Blocking([&] {
                        return Http_Send_Request(exchange.Request, ranged ? wide_header.c_str() : nullptr, nullptr,
                                                 0, 0);
                      }),
                      "HTTPDownloadThreadClass: Failed to send request to file download server, error code %d\n") ||
      !Step_Succeeded(Blocking([&] { return Http_Receive_Response(exchange.Request); }),
                      "HTTPDownloadThreadClass: Failed to receive response from file download server, error code "
                      "%d\n")) {
    return false;
  }
  // An error page is not the file, and a whole file is not the range asked for.
  const uint32_t status = Http_Get_Status_Code(exchange.Request);
  if (status != 206 && !(status == 200 && !ranged)) {
    Set_Message("HTTPDownloadThreadClass: Bad HTTP status %d in request response\n", int32_t(status));
    return false;
  }

  char header[RANGE_HEADER_BUFFER_SIZE];
  uint32_t header_length = 0;
  if (Get_Debug_Print_Flag() &&
      Http_Query_Header(exchange.Request, "Accept-Ranges", header, sizeof header, &header_length)) {
    Download_Trace("HTTPDownloadThreadClass: Accept-Ranges = %s\n", header);
  }
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t total = 0;
  DownloadContentRange range = DownloadContentRange::ABSENT;
  if (Http_Query_Header(exchange.Request, "Content-Range", header, sizeof header, &header_length)) {
    range = Parse_Download_Content_Range(header, start, end, total);
  }
  if (range == DownloadContentRange::TOO_LARGE) {
    Set_Message("HTTPDownloadThreadClass: Got bad range data in request response\n");
    return false;
  }
  // The file's size as this reply gives it: a 206's Content-Range total, a 200's length.
  // A transfer stops at the HEAD's size, so a reply that gives a larger file would have a
  // cut file called whole: a single transfer takes the reply's size, and a part (cut from
  // the HEAD's size, no longer that part of the file) fails. A smaller size ends short,
  // and the ask for the rest finds that out.
  const bool range_given = range == DownloadContentRange::GOOD && (start != 0 || end != 0 || total != 0);
  uint64_t reply_total = range_given ? total : 0;
  if (!range_given && status == 200 &&
      Http_Query_Header(exchange.Request, "Content-Length", header, sizeof header, &header_length) &&
      !Parse_Download_Content_Length(header, reply_total)) {
    reply_total = 0;
  }
  if (Total_Size != 0 && reply_total > Total_Size) {
    if (Expected_Bytes != 0) {
      Set_Message("HTTPDownloadThreadClass: File size changed. TotalBytes = %" PRIu64 ", reply total = %" PRIu64 "\n",
                  Total_Size.load(), reply_total);
      return false;
    }
    if (!range_given) Total_Size = reply_total;
  }
  if (range_given) {
    if (total != Total_Size) {
      if (Total_Size != 0) {
        Download_Trace("HTTPDownloadThreadClass: TotalBytes doesn't match range. TotalBytes = %" PRIu64
                       ", range_total = %" PRIu64 "\n",
                       Total_Size.load(), total);
      }
      Total_Size = total;
    }
  } else {
    start = resume;
    end = length + resume - 1;
    total = Total_Size != 0 ? Total_Size.load() : length;
  }
  // Bytes from another offset than asked would be stored in the wrong place.
  const bool elsewhere = range == DownloadContentRange::GOOD && start != Range_Start + resume &&
                         (start != 0 || end != 0 || total != 0);
  if (elsewhere || !Is_Download_Range_Good(start, end, total)) {
    Set_Message("HTTPDownloadThreadClass: Got bad range data in request response\n");
    return false;
  }
  return true;
}

bool HTTPDownloadThreadClass::Below_Rate_Floor() {
  const uint64_t now = Get_Elapsed_Milliseconds();
  if (now - Floor_Window_Start < Floor_Window_Ms) return false;
  if (Body_Bytes_Seen - Floor_Window_Bytes < Floor_Bytes) return true;
  Floor_Window_Start = now;
  Floor_Window_Bytes = Body_Bytes_Seen;
  return false;
}

HTTPDownloadThreadClass::ReadOutcome HTTPDownloadThreadClass::Read_Chunks(Exchange& exchange, uint8_t* buffer,
                                                                         uint64_t length) {
  const bool memory_mode = Memory_Buffer != nullptr;
  uint32_t chunk = CHUNK_SIZE;
  while (!Complete) {
    if (Stop_Requested) break;
    const uint64_t t0 = Get_Elapsed_Milliseconds();
    // Of a file whose size is unknown a whole chunk is asked (0 would end it at once).
    uint64_t remaining = 0;
    const uint32_t ask = Remaining_Bytes(remaining) ? uint32_t(std::min<uint64_t>(chunk, remaining)) : chunk;
    memset(buffer, 0, chunk);
    // The chunk comes in pieces as the server sends them. In file mode each piece is
    // written and counted at once (a slow link shows its progress, and a read that fails
    // keeps what came); in memory mode the chunk is stored whole.
    uint32_t count = 0;
    uint32_t error = 0;
    bool ended = false;
    while (count < ask && !Stop_Requested) {
      uint32_t available = 0;
      if (!Blocking([&] { return Http_Query_Data_Available(exchange.Request, &available); })) {
        error = Http_Get_Last_Error();
        break;
      }
      if (available == 0) {
        ended = true;
        break;
      }
      const uint32_t want = std::min(available, ask - count);
      uint32_t piece = 0;
      const bool read = Blocking([&] { return Http_Read_Data(exchange.Request, buffer + count, want, &piece); });
      if (piece > want) {
        Set_Message("HTTPDownloadThreadClass: Error. Asked for %" PRIu64 " bytes, read %u bytes from file download server\n",
                    length, count + piece);
        return ReadOutcome::FAILED;
      }
      // Bytes that came with a failed read are kept like any others.
      if (!memory_mode) {
        if (!Store(buffer + count, piece)) return ReadOutcome::FAILED;
        Bytes_Received += piece;
        if (piece != 0) Sample_Speed();
        Update_Speed();
      }
      count += piece;
      Body_Bytes_Seen += piece;
      if (!read) {
        error = Http_Get_Last_Error();
        break;
      }
      if (Below_Rate_Floor()) {
        error = ERROR_WINHTTP_TIMEOUT;
        break;
      }
    }
    if (memory_mode) {
      if (!Store(buffer, count)) return ReadOutcome::FAILED;
      Bytes_Received += count;
    }
    if (error != 0) {
      if (!Was_Cancelled(error) && !Is_Cancelled()) Read_Failure(exchange, error);
      return ReadOutcome::FAILED;
    }
    if (Stop_Requested) break;
    Clear_Message();
    const uint64_t t1 = Get_Elapsed_Milliseconds();
    if (t1 - t0 <= FAST_CHUNK_MS) {
      chunk = std::min(2 * chunk, CHUNK_SIZE);
    } else if (t1 - t0 > SLOW_CHUNK_MS) {
      chunk = std::max(chunk / 2, CHUNK_SIZE);
    }
    // Complete only at the range's end, or at the file's size when the server gave it;
    // a body that ends cleanly completes only a transfer of unknown size (the layer has
    // checked it against its declared length or last chunk).
    bool sample = true;
    if (Total_Size != 0 && Bytes_Received == Total_Size) Complete = true;
    if (Expected_Bytes != 0 && Bytes_Received == Expected_Bytes) {
      Complete = true;
      sample = false;
    }
    if (ended && !Complete) {
      if (Remaining_Bytes(remaining)) return ReadOutcome::ENDED_SHORT;
      Complete = true;
    }
    if (memory_mode && sample && !Complete && count != 0) Sample_Speed();
    Update_Speed();
  }
  exchange.Close_Request();
  Speed_KiB = 0;
  Speed_MiB = 0.0f;
  return ReadOutcome::DONE;
}

bool HTTPDownloadThreadClass::Store(const uint8_t* bytes, uint32_t count) {
  const uint64_t received = Bytes_Received;
  if (Memory_Buffer != nullptr) {
    if (received + count > Memory_Size) {
      Set_Message("HTTPDownloadThreadClass: Download buffer is too small. Buffer size = %u, required at least %" PRIu64
                  "\n",
                  Memory_Size, received + count);
      return false;
    }
    memcpy(Memory_Buffer + received, bytes, count);
    return true;
  }
  if (count == 0) return true;
  if (File->Write(bytes, int32_t(count)) == int32_t(count)) return true;
  Set_Message("HTTPDownloadThreadClass: Failed to write to file, error code %d\n", errno);
  Close_File();
  FileClass(Write_Name).Delete();
  Failed = true;
  return false;
}

void HTTPDownloadThreadClass::Sample_Speed() {
  const uint64_t now = Get_Elapsed_Milliseconds();
  if (Speed_Samples.empty()) {
    Speed_Samples.push_back({now, Bytes_Received});
  } else if (now - Speed_Samples.back().Time >= SAMPLE_SPACING_MS) {
    while (Speed_Samples.size() > MAX_SPEED_SAMPLES - 1) Speed_Samples.pop_front();
    Speed_Samples.push_back({now, Bytes_Received});
  }
}

void HTTPDownloadThreadClass::Update_Speed() {
  if (Speed_Samples.size() < 2) return;
  const uint64_t bytes = Speed_Samples.back().Bytes - Speed_Samples.front().Bytes;
  const uint64_t ms = Speed_Samples.back().Time - Speed_Samples.front().Time;
  const uint64_t per_second = uint64_t(double(bytes) / ((double(ms) + 50.0) * 0.001));
  Speed_KiB = uint32_t(std::min<uint64_t>(per_second >> 10, UINT32_MAX));
  Speed_MiB = float(Speed_KiB.load()) * 0.0009765625f;
}

void HTTPDownloadThreadClass::Read_Failure(Exchange& exchange, uint32_t error) {
  Set_Message("HTTPDownloadThreadClass: Failed to read data from file download server, error code %d\n",
              int32_t(error));
  exchange.Close_All();
  if (error != ERROR_WINHTTP_TIMEOUT && error != ERROR_WINHTTP_CONNECTION_ERROR) return;
  Timed_Out = true;
  if (File == nullptr) return;
  // Cut to a whole mebibyte, so that the next transfer can continue the file.
  const FileHandle handle = File->Get_Handle();
  uint64_t size = 0;
  if (!Get_File_Size_64(handle, size) || size < RESUME_UNIT || size % RESUME_UNIT == 0) return;
  const uint64_t whole = size - size % RESUME_UNIT;
  // A whole mebibyte never has its low 32 bits all set, so the failure value is unambiguous.
  // The bytes received are those the file keeps: the next transfer starts from there.
  if (Seek_File(handle, int64_t(whole), FILE_SEEK_BEGIN) != INVALID_SET_FILE_POINTER && Set_End_Of_File(handle)) {
    Bytes_Received = whole;
  }
}

uint64_t HTTPDownloadThreadClass::Existing_Size() const {
  FileClass existing;
  if (!existing.Open(File_Name, FileClass::MODE_READ)) return 0;
  uint64_t size = 0;
  if (!Get_File_Size_64(existing.Get_Handle(), size)) {
    // Not a file on disk of its own (served from an archive): its 32-bit size.
    const int32_t small = existing.Size();
    size = small > 0 ? uint64_t(small) : 0;
  }
  existing.Close();
  return size;
}
