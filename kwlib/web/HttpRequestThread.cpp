#include "web/HttpRequestThread.h"

#include <unistd.h>

#include <chrono>

void HttpRequestThreadClass::Begin_Submit() {
  bool join = false;
  {
    std::unique_lock<std::mutex> lock(Worker_Lock);
    // Submitting while busy waits for the running exchange, as joining its thread did.
    // wait: row HttpRequestThreadClass::Begin_Submit
    Worker_Wake.wait(lock, [this] { return Worker != WorkerState::WORKING; });
    // A forked child has no copy of the parent's thread: nothing to hand to or join.
    const bool own_thread = Worker_Process == getpid();
    if (Worker == WorkerState::IDLE && own_thread) {
      Worker = WorkerState::RESERVED;
    } else {
      Worker = WorkerState::NONE;
      join = own_thread;
    }
  }
  // An ended or ending thread has set done; it only has to return. The object's next
  // exchange reuses what that thread used: it has returned first.
  if (join) {
    std::lock_guard<std::mutex> joining(Join_Lock);
    // wait: own thread
    if (Get_Thread_Handle() != nullptr) Stop_And_Join(EXIT_REPORT_SECONDS);
  }
  Done_Busy.store(BUSY, std::memory_order_release);
}

int32_t HttpRequestThreadClass::Launch() {
  std::lock_guard<std::mutex> lock(Worker_Lock);
  if (Worker_Stop) {
    // Stopped: no exchange starts again (a reserved thread has been told to end).
    Worker = WorkerState::NONE;
    Clear_Done_Busy();
    Worker_Wake.notify_all();
    return 0;
  }
  if (Worker == WorkerState::RESERVED) {
    Worker = WorkerState::WORKING;
    Worker_Wake.notify_all();
    return 1;
  }
  Worker = WorkerState::WORKING;
  Worker_Process = getpid();
  if (Start() != 0) return 1;
  // No thread: the submit fails and leaves the object free, not done.
  Worker = WorkerState::NONE;
  Clear_Done_Busy();
  Worker_Wake.notify_all();
  return 0;
}

void HttpRequestThreadClass::Wait_While_Busy() {
  std::unique_lock<std::mutex> lock(Worker_Lock);
  // wait: row HttpRequestThreadClass::Wait_While_Busy
  Worker_Wake.wait(lock, [this] { return !Is_Busy(); });
}

void HttpRequestThreadClass::Thread_Function() {
  for (;;) {
    Run_Request();
    std::unique_lock<std::mutex> lock(Worker_Lock);
    // Idle before done is seen, so a submit that follows done finds this thread.
    Worker = WorkerState::IDLE;
    Done_Busy.store(DONE, std::memory_order_release);
    Worker_Wake.notify_all();
    const auto linger = std::chrono::milliseconds(Idle_Linger_Milliseconds);
    Worker_Wake.wait_for(lock, linger, [this] { return Worker != WorkerState::IDLE || Worker_Stop; });
    // A reservation made as the wait ran out still gets its request.
    // wait: own thread, reserved by a submit that launches it at once
    Worker_Wake.wait(lock, [this] { return Worker != WorkerState::RESERVED || Worker_Stop; });
    if (Worker_Stop || Worker != WorkerState::WORKING) {
      Worker = WorkerState::NONE;
      return;
    }
  }
}

void HttpRequestThreadClass::Stop_Exchange() {
  {
    std::lock_guard<std::mutex> lock(Request_Lock);
    Stopping = true;
    if (Current_Request != nullptr) Http_Cancel(Current_Request);
  }
  bool own_thread = false;
  {
    std::lock_guard<std::mutex> lock(Worker_Lock);
    Worker_Stop = true;
    own_thread = Worker_Process == getpid();
    Worker_Wake.notify_all();
  }
  // The derived object's request and results, and this object, go after the thread:
  // it has ended first. Woken and its request cancelled, its waits end within the HTTP
  // layer's bounds on each call.
  if (own_thread) {
    std::lock_guard<std::mutex> joining(Join_Lock);
    // wait: own thread
    if (Get_Thread_Handle() != nullptr) Stop_And_Join(EXIT_REPORT_SECONDS);
  }
}

bool HttpRequestThreadClass::Track_Request(HttpHandle request) {
  std::lock_guard<std::mutex> lock(Request_Lock);
  if (Stopping) return false;
  Current_Request = request;
  return true;
}

void HttpRequestThreadClass::Untrack_Request() {
  std::lock_guard<std::mutex> lock(Request_Lock);
  Current_Request = nullptr;
}

void HttpExchangeHandles::Close_Request() {
  if (Request == nullptr) return;
  Owner->Untrack_Request();
  Http_Close_Handle(Request);
  Request = nullptr;
}

void HttpExchangeHandles::Close_All() {
  Close_Request();
  if (Connection != nullptr) Http_Close_Handle(Connection);
  if (Session != nullptr) Http_Close_Handle(Session);
  Connection = nullptr;
  Session = nullptr;
}

KW_string Http_Form_Encode(const KW_string& text) {
  KW_string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c == ':') {
      out += "%3A";
    } else {
      out += c;
    }
  }
  return out;
}

const char* Http_Error_Text(uint32_t error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "The operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server response could not be parsed";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "The redirection failed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "The server's headers were too large";
    case HTTP_ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small";
    default:
      return "";
  }
}

bool HttpRequestThreadClass::Open_Exchange(HttpExchangeHandles& handles, const KW_wstring& url,
                                           const char16_t* agent, const char16_t* verb,
                                           const HttpOpenFailureTexts& texts,
                                           void (*trace)(const char* format)) {
  HttpUrlComponents parts;
  if (!Http_Crack_Url(url, parts)) {
    trace(texts.Crack);
    return false;
  }
  handles.Session = Http_Open(agent);
  if (handles.Session == nullptr) {
    trace(texts.Open);
    return false;
  }
  handles.Connection = Http_Connect(handles.Session, parts.Host.c_str(), parts.Port);
  if (handles.Connection == nullptr) {
    trace(texts.Connect);
    return false;
  }
  handles.Request =
      Http_Open_Request(handles.Connection, verb, parts.Path.c_str(), nullptr, u"*/*", parts.Secure);
  if (handles.Request == nullptr || !Track_Request(handles.Request)) {
    trace(texts.Request);
    return false;
  }
  return true;
}
