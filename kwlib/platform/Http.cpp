#include "platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ImmortalObject.h"

namespace {

thread_local uint32_t HttpLastError = 0;

constexpr int32_t DEFAULT_CONNECT_MS = 60000;
// A body given whole up to this size goes out with the request (curl's first send).
constexpr uint64_t HTTP_ONE_SEND_BODY = 64 * 1024;
constexpr int32_t DEFAULT_SEND_MS = 30000;
constexpr int32_t DEFAULT_RECEIVE_MS = 30000;
std::atomic<int32_t> DefaultConnectMs{DEFAULT_CONNECT_MS};
std::atomic<int32_t> DefaultSendMs{DEFAULT_SEND_MS};
std::atomic<int32_t> DefaultReceiveMs{DEFAULT_RECEIVE_MS};
std::atomic<int32_t> DefaultCallTotalMs{HTTP_CALL_TOTAL_MS};

enum class HttpKind { Session, Connection, Request };

std::string Http_Narrow(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char16_t* at = text; *at != 0; ++at) {
    uint32_t c = *at;
    if (c >= 0xD800 && c < 0xDC00 && at[1] >= 0xDC00 && at[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(at[1]) - 0xDC00);
      ++at;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

KW_wstring Http_Widen(const char* text) {
  KW_wstring out;
  if (text == nullptr) return out;
  // URL parts are ASCII after curl's parse; anything else is kept byte by byte.
  for (const char* at = text; *at != 0; ++at) out += char16_t(static_cast<unsigned char>(*at));
  return out;
}

bool Http_Fail(uint32_t error) {
  HttpLastError = error;
  return false;
}

uint32_t Map_Curl_Error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_SEND_FAIL_REWIND:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
      return HTTP_ERROR_NOT_ENOUGH_MEMORY;
    default:
      // Closed or reset connections, truncated bodies, failed writes.
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Requests come one after another, each with its own multi and easy handle; a new
// multi handle costs a socket pair and its tables. Handles of closed requests are kept
// (a few) for the next ones. Never destroyed: requests may close during exit.
struct CurlHandlePool {
  static constexpr size_t KEPT = 4;
  std::mutex Lock;
  std::vector<CURLM*> Multis;
  std::vector<CURL*> Easies;
};

CurlHandlePool& Handle_Pool() {
  static ImmortalObject<CurlHandlePool> pool;
  return *pool;
}

// A kept handle, or a new one from `make`.
template <typename Handle>
Handle* Take_Handle(std::vector<Handle*> CurlHandlePool::*kept, Handle* (*make)()) {
  CurlHandlePool& pool = Handle_Pool();
  {
    std::lock_guard<std::mutex> lock(pool.Lock);
    std::vector<Handle*>& handles = pool.*kept;
    if (!handles.empty()) {
      Handle* handle = handles.back();
      handles.pop_back();
      return handle;
    }
  }
  return make();
}

CURLM* Take_Multi() { return Take_Handle(&CurlHandlePool::Multis, &curl_multi_init); }
CURL* Take_Easy() { return Take_Handle(&CurlHandlePool::Easies, &curl_easy_init); }

// Either handle may be null. The easy handle is out of every multi handle.
void Return_Handles(CURLM* multi, CURL* easy) {
  if (easy != nullptr) {
    // Detached from the connection's share, which may go before the next use.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(easy);
  }
  CurlHandlePool& pool = Handle_Pool();
  {
    std::lock_guard<std::mutex> lock(pool.Lock);
    if (multi != nullptr && pool.Multis.size() < CurlHandlePool::KEPT) {
      pool.Multis.push_back(multi);
      multi = nullptr;
    }
    if (easy != nullptr && pool.Easies.size() < CurlHandlePool::KEPT) {
      pool.Easies.push_back(easy);
      easy = nullptr;
    }
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

// What one request at a time shares with the requests before it on the same connection:
// open network connections (TLS sessions included) and name look-ups. curl lets one
// share serve only one transfer at a time, so a request takes a share of its own for
// its transfer and hands it back when done.
struct HttpShare {
  HttpShare() {
    Share = curl_share_init();
    if (Share == nullptr) return;
    curl_share_setopt(Share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(Share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(Share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(Share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~HttpShare() {
    if (Share != nullptr) curl_share_cleanup(Share);
  }
  HttpShare(const HttpShare&) = delete;
  HttpShare& operator=(const HttpShare&) = delete;
  static void Lock(CURL*, curl_lock_data, curl_lock_access, void* user) {
    static_cast<HttpShare*>(user)->Mutex.lock();
  }
  static void Unlock(CURL*, curl_lock_data, void* user) { static_cast<HttpShare*>(user)->Mutex.unlock(); }

  CURLSH* Share = nullptr;
  std::recursive_mutex Mutex;
  // Transfers using the share now (one at most).
  std::atomic<int> Users{0};
};

// The most transfers seen on one share at once (for the tests).
std::atomic<int> MostShareUsers{0};

void Count_Share_User(HttpShare& share) {
  const int users = share.Users.fetch_add(1) + 1;
  int most = MostShareUsers.load();
  while (users > most && !MostShareUsers.compare_exchange_weak(most, users)) {
  }
}

// A connection's shares not in use: requests that follow one another reuse the same
// network connection, requests that run at once each get a share (and so a network
// connection) of their own. A few idle shares are kept; the pool outlives the
// connection handle while its requests hold it.
struct HttpSharePool {
  static constexpr size_t KEPT = 8;
  std::unique_ptr<HttpShare> Take() {
    {
      std::lock_guard<std::mutex> lock(Lock);
      if (!Idle.empty()) {
        std::unique_ptr<HttpShare> share = std::move(Idle.back());
        Idle.pop_back();
        return share;
      }
    }
    auto share = std::make_unique<HttpShare>();
    if (share->Share == nullptr) return nullptr;
    return share;
  }
  // No easy handle may use the share any more.
  void Give_Back(std::unique_ptr<HttpShare> share) {
    if (share == nullptr) return;
    share->Users.fetch_sub(1);
    std::lock_guard<std::mutex> lock(Lock);
    if (Idle.size() < KEPT) Idle.push_back(std::move(share));
  }
  std::mutex Lock;
  std::vector<std::unique_ptr<HttpShare>> Idle;
};

}  // namespace

struct HttpObject {
  explicit HttpObject(HttpKind kind) : Kind(kind) {}
  ~HttpObject() {
    if (Multi != nullptr && Easy != nullptr && Started) curl_multi_remove_handle(Multi, Easy);
    Return_Handles(Multi, Easy);
    if (Headers != nullptr) curl_slist_free_all(Headers);
    if (Shares != nullptr) Shares->Give_Back(std::move(Share));
  }

  HttpKind Kind;
  std::atomic<bool> Cancelled{false};
  std::string Agent;
  std::string Host;
  uint16_t Port = 0;
  int32_t Resolve_Ms = 0;
  int32_t Connect_Ms = DEFAULT_CONNECT_MS;
  int32_t Send_Ms = DEFAULT_SEND_MS;
  int32_t Receive_Ms = DEFAULT_RECEIVE_MS;
  int32_t Call_Total_Ms = HTTP_CALL_TOTAL_MS;
  // Connections and requests: the connection's idle shares; a request's own share
  // while its easy handle uses it (given back after the easy handle).
  std::shared_ptr<HttpSharePool> Shares;
  std::unique_ptr<HttpShare> Share;

  // Request state.
  std::string Verb;
  std::string Path;
  std::string Referrer;
  std::string Accept;
  bool Secure = false;
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  curl_slist* Headers = nullptr;
  // Upload: the body given with the request (kept for a redirect's resend), then what
  // Http_Write_Data hands over.
  std::string First_Body;
  bool Streamed = false;
  const uint8_t* Pending = nullptr;
  size_t Pending_Size = 0;
  uint64_t Total = 0;
  uint64_t Uploaded = 0;
  bool Paused = false;
  bool Started = false;
  bool Connected = false;
  bool Done = false;
  CURLcode Result = CURLE_OK;
  // An error of ours that ended the transfer (time-out, cancel, header overflow).
  uint32_t Failure = 0;
  SteadyTime Last_Activity;
  // Reply.
  uint64_t Header_Bytes = 0;
  HttpHeaderStore Reply_Headers;
  // The header block being read names a target curl follows (a Location that is not
  // blank).
  bool Location_Given = false;
  bool Final_Headers = false;
  uint32_t Status = 0;
  bool Received = false;
  // Body: what a read asked for, and the one piece held until the next read.
  uint8_t* Dest = nullptr;
  size_t Dest_Size = 0;
  size_t Dest_Used = 0;
  std::string Held;
  size_t Held_Offset = 0;
  // Bytes of the final reply's body that curl has handed over.
  uint64_t Body_Received = 0;
  bool Recv_Paused = false;
};

namespace {

size_t Read_Body(char* buffer, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  if (request->Cancelled.load(std::memory_order_relaxed)) return CURL_READFUNC_ABORT;
  if (request->Pending_Size == 0) {
    request->Paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t length = std::min(size * count, request->Pending_Size);
  std::memcpy(buffer, request->Pending, length);
  request->Pending += length;
  request->Pending_Size -= length;
  request->Uploaded += length;
  request->Last_Activity = std::chrono::steady_clock::now();
  return length;
}

// A redirect that keeps the verb sends the body again: possible only for a body given
// whole with the request.
int Seek_Body(void* user, curl_off_t offset, int origin) {
  auto* request = static_cast<HttpObject*>(user);
  if (request->Streamed || origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  request->Pending = reinterpret_cast<const uint8_t*>(request->First_Body.data());
  request->Pending_Size = request->First_Body.size();
  request->Uploaded = 0;
  return CURL_SEEKFUNC_OK;
}

size_t Write_Body(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  const size_t length = size * count;
  if (request->Cancelled.load(std::memory_order_relaxed)) return 0;
  request->Last_Activity = std::chrono::steady_clock::now();
  // Bodies of redirects and interim replies are not the caller's.
  if (!request->Final_Headers) return length;
  request->Body_Received += length;
  const size_t room = request->Dest != nullptr ? request->Dest_Size - request->Dest_Used : 0;
  const size_t direct = std::min(room, length);
  if (direct > 0) {
    std::memcpy(request->Dest + request->Dest_Used, data, direct);
    request->Dest_Used += direct;
  }
  if (direct < length) {
    request->Held.append(data + direct, length - direct);
    // The rest waits for the next read; so does the transfer.
    request->Recv_Paused = true;
    curl_easy_pause(request->Easy, CURLPAUSE_RECV);
  }
  return length;
}

// A "Location:" line (name as curl matches it, any case) whose value is not blank.
bool Names_Redirect_Target(const char* data, size_t length) {
  static constexpr char NAME[] = "location:";
  constexpr size_t NAME_LENGTH = sizeof(NAME) - 1;
  if (length < NAME_LENGTH) return false;
  for (size_t i = 0; i < NAME_LENGTH; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != NAME[i]) return false;
  }
  for (size_t i = NAME_LENGTH; i < length; ++i) {
    if (std::isspace(static_cast<unsigned char>(data[i])) == 0) return true;
  }
  return false;
}

size_t Read_Header(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  const size_t length = size * count;
  if (request->Cancelled.load(std::memory_order_relaxed)) return 0;
  request->Last_Activity = std::chrono::steady_clock::now();
  request->Header_Bytes += length;
  if (request->Header_Bytes > HTTP_MAX_HEADER_BYTES || !request->Reply_Headers.Add_Line(data, length)) {
    request->Failure = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    return 0;
  }
  if (!request->Reply_Headers.Block_Ended()) {
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) request->Location_Given = false;
    if (Names_Redirect_Target(data, length)) request->Location_Given = true;
    return length;
  }
  long code = 0;
  curl_easy_getinfo(request->Easy, CURLINFO_RESPONSE_CODE, &code);
  const bool interim = code >= 100 && code < 200;
  // curl follows every 3xx that names its target, a 304 included; that reply is not the
  // final one (its status and body are not handed over). A blank or empty Location
  // names none: the reply is the final one.
  const bool redirect = code >= 300 && code < 400 && request->Location_Given;
  if (!interim && !redirect) request->Final_Headers = true;
  return length;
}

int Connection_Ready(void* user, char*, char*, int, int) {
  auto* request = static_cast<HttpObject*>(user);
  request->Connected = true;
  request->Last_Activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

void End_Transfer(HttpObject& request, uint32_t failure) {
  request.Done = true;
  if (request.Failure == 0) request.Failure = failure;
}

// The silence bound of the transfer's phase (0: none).
int32_t Silence_Ms(const HttpObject& request) {
  return request.Uploaded >= request.Total || request.Final_Headers ? request.Receive_Ms : request.Send_Ms;
}

// A server may answer before it has read the whole body (an early error page): the
// rest of the body is then never sent, and curl does not end the transfer; the reply's
// body has ended once its declared length has come.
bool Early_Reply_Ended(const HttpObject& request) {
  if (!request.Final_Headers || request.Uploaded >= request.Total) return false;
  curl_off_t length = -1;
  if (curl_easy_getinfo(request.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return false;
  return length >= 0 && request.Body_Received >= uint64_t(length);
}

// The most one call waits once connected: its total, or the silence bound of the phase
// when the caller set that longer (never a shorter bound than the caller asked for).
int32_t Call_Bound_Ms(const HttpObject& request) { return std::max(request.Call_Total_Ms, Silence_Ms(request)); }

int64_t Milliseconds_Since(SteadyTime then, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// The transfer failed before the final reply's body was whole: a time-out, a cancel, or
// a connection closed or reset before the declared length or the last chunk came. An
// error after a body of declared length came whole (a server that answered early and
// then dropped the rest of the upload) does not cut that body.
bool Body_Cut_Short(const HttpObject& request) {
  if (!request.Done || (request.Result == CURLE_OK && request.Failure == 0)) return false;
  curl_off_t length = -1;
  const bool declared = request.Final_Headers &&
                        curl_easy_getinfo(request.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                        length >= 0;
  return !declared || request.Body_Received < uint64_t(length);
}

// Runs the transfer until done() holds or the transfer ends (also by a time-out or
// Http_Cancel). Once connected, the call ends by the silence bound or by its total,
// which runs from the call's start (from the connection when the call makes it: curl's
// connect bound covers the time before).
template <typename Predicate>
void Drive_Transfer(HttpObject& request, Predicate done) {
  const SteadyTime entered = std::chrono::steady_clock::now();
  request.Last_Activity = entered;
  bool timing = request.Connected;
  SteadyTime started = entered;
  while (!request.Done && !done()) {
    if (request.Cancelled.load(std::memory_order_acquire)) {
      End_Transfer(request, ERROR_WINHTTP_OPERATION_CANCELLED);
      break;
    }
    if (request.Paused && request.Pending_Size > 0) {
      request.Paused = false;
      curl_easy_pause(request.Easy, request.Recv_Paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
    int running = 0;
    if (curl_multi_perform(request.Multi, &running) != CURLM_OK) {
      request.Result = CURLE_FAILED_INIT;
      End_Transfer(request, 0);
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(request.Multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        request.Done = true;
        request.Result = message->data.result;
      }
    }
    if (request.Failure != 0) request.Done = true;
    if (request.Done || done()) break;
    // Paused for data the caller has not given yet: the caller's turn.
    if (request.Paused && request.Pending_Size == 0) break;
    int64_t wait_ms = 100;
    if (request.Connected) {
      const SteadyTime now = std::chrono::steady_clock::now();
      if (!timing) {
        timing = true;
        started = now;
      }
      const int32_t silence = Silence_Ms(request);
      const int64_t quiet = Milliseconds_Since(request.Last_Activity, now);
      const int64_t left = Call_Bound_Ms(request) - Milliseconds_Since(started, now);
      if ((silence > 0 && quiet >= silence) || left <= 0) {
        End_Transfer(request, ERROR_WINHTTP_TIMEOUT);
        break;
      }
      if (silence > 0) wait_ms = std::min<int64_t>(wait_ms, silence - quiet);
      wait_ms = std::min(wait_ms, left);
    }
    curl_multi_poll(request.Multi, nullptr, 0, int(wait_ms), nullptr);
  }
}

uint32_t Transfer_Error(const HttpObject& request) {
  // A cancel seen first by a callback ends the transfer as curl's own error.
  if (request.Cancelled.load(std::memory_order_acquire)) return ERROR_WINHTTP_OPERATION_CANCELLED;
  if (request.Failure != 0) return request.Failure;
  return Map_Curl_Error(request.Result);
}

bool Is_Http_Kind(HttpHandle handle, HttpKind kind) { return handle != nullptr && handle->Kind == kind; }

// The common entry test: the right kind of handle, not cancelled.
bool Check_Handle(HttpHandle handle, HttpKind kind) {
  if (!Is_Http_Kind(handle, kind)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (handle->Cancelled.load(std::memory_order_acquire)) return Http_Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  return true;
}

std::string Trim_Header_Text(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Lower_Text(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool HttpHeaderStore::Add_Line(const char* data, size_t length) {
  Total += length;
  if (Total > HTTP_MAX_HEADER_BYTES) return false;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  Ended = line.empty();
  if (Ended) return true;
  if (line.rfind("HTTP/", 0) == 0) {
    Entries.clear();
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return true;
  Entries.push_back({Lower_Text(Trim_Header_Text(line.substr(0, colon))), Trim_Header_Text(line.substr(colon + 1))});
  return true;
}

const HttpHeaderStore::Entry* HttpHeaderStore::Find(const char* name) const {
  if (name == nullptr) return nullptr;
  const std::string wanted = Lower_Text(name);
  for (const Entry& entry : Entries) {
    if (entry.Name == wanted) return &entry;
  }
  return nullptr;
}

bool HttpHeaderStore::Has(const char* name) const { return Find(name) != nullptr; }

uint32_t HttpHeaderStore::Query(const char* name, char* buffer, uint32_t size, uint32_t* length) const {
  if (length != nullptr) *length = 0;
  const Entry* entry = Find(name);
  if (entry == nullptr) return ERROR_WINHTTP_HEADER_NOT_FOUND;
  const uint64_t needed = uint64_t(entry->Value.size()) + 1;
  if (buffer == nullptr || size < needed) {
    if (length != nullptr) *length = uint32_t(std::min<uint64_t>(needed, UINT32_MAX));
    return HTTP_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(buffer, entry->Value.data(), entry->Value.size());
  buffer[entry->Value.size()] = '\0';
  if (length != nullptr) *length = uint32_t(entry->Value.size());
  return 0;
}

void HttpHeaderStore::Clear() {
  Entries.clear();
  Total = 0;
  Ended = false;
}

bool Http_Crack_Url(const KW_wstring& url, HttpUrlComponents& out) {
  out = HttpUrlComponents{};
  const std::string text = Http_Narrow(url.c_str());
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return Http_Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::string scheme = Lower_Text(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return Http_Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Http_Fail(HTTP_ERROR_NOT_ENOUGH_MEMORY);
  bool ok = curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  uint32_t error = ERROR_WINHTTP_INVALID_URL;
  if (ok) {
    curl_url_get(parsed, CURLUPART_QUERY, &query, 0);
    // An IPv6 address is given bare, as Http_Connect keeps it ("::1", "fe80::1%eth0");
    // Http_Send_Request brackets it again for the url.
    std::string host_name = host;
    if (host_name.size() >= 2 && host_name.front() == '[' && host_name.back() == ']') {
      host_name = host_name.substr(1, host_name.size() - 2);
      // A zone comes inside the host ("%25<zone>") or apart, by curl's version.
      const size_t inside = host_name.find("%25");
      char* zone = nullptr;
      if (inside != std::string::npos) {
        host_name.erase(inside + 1, 2);
      } else if (curl_url_get(parsed, CURLUPART_ZONEID, &zone, 0) == CURLUE_OK && zone != nullptr &&
                 zone[0] != '\0') {
        host_name += std::string("%") + zone;
      }
      curl_free(zone);
    }
    const long number = std::strtol(port, nullptr, 10);
    ok = number > 0 && number <= 65535 && !host_name.empty();
    std::string full = path;
    if (query != nullptr) full += std::string("?") + query;
    const size_t written_length = full.size();
    // Sent as written: UTF-8 bytes stay bytes and are percent-encoded once here.
    full = Http_Encode_Url_Text(full);
    if (ok) {
      out.Scheme = Http_Widen(scheme.c_str());
      out.Host = Http_Widen(host_name.c_str());
      out.Port = static_cast<uint16_t>(number);
      out.Path = Http_Widen(full.c_str());
      out.Secure = scheme == "https";
      // The parts must fit the original platform's 512-character buffers.
      if (out.Host.size() > HTTP_MAX_URL_PART || written_length > HTTP_MAX_URL_PART) {
        ok = false;
        error = HTTP_ERROR_INSUFFICIENT_BUFFER;
        out = HttpUrlComponents{};
      }
    }
  }
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(parsed);
  if (!ok) return Http_Fail(error);
  return true;
}

HttpHandle Http_Open(const char16_t* agent) {
  auto* session = new HttpObject(HttpKind::Session);
  session->Agent = Http_Narrow(agent);
  session->Connect_Ms = DefaultConnectMs.load();
  session->Send_Ms = DefaultSendMs.load();
  session->Receive_Ms = DefaultReceiveMs.load();
  session->Call_Total_Ms = DefaultCallTotalMs.load();
  return session;
}

HttpHandle Http_Connect(HttpHandle session, const char16_t* host, uint16_t port) {
  if (!Check_Handle(session, HttpKind::Session)) return nullptr;
  if (host == nullptr || host[0] == 0) return Http_Fail(ERROR_WINHTTP_INVALID_URL), nullptr;
  std::string name = Http_Narrow(host);
  // An IPv6 address may come in its url form, bracketed; it is kept bare.
  if (name.front() == '[' || name.back() == ']') {
    if (name.size() < 3 || name.front() != '[' || name.back() != ']') {
      return Http_Fail(ERROR_WINHTTP_INVALID_URL), nullptr;
    }
    name = name.substr(1, name.size() - 2);
  }
  if (name.find_first_of("[]/") != std::string::npos) return Http_Fail(ERROR_WINHTTP_INVALID_URL), nullptr;
  auto shares = std::make_shared<HttpSharePool>();
  auto* connection = new HttpObject(HttpKind::Connection);
  connection->Agent = session->Agent;
  connection->Host = std::move(name);
  connection->Port = port != 0 ? port : 80;
  connection->Resolve_Ms = session->Resolve_Ms;
  connection->Connect_Ms = session->Connect_Ms;
  connection->Send_Ms = session->Send_Ms;
  connection->Receive_Ms = session->Receive_Ms;
  connection->Call_Total_Ms = session->Call_Total_Ms;
  connection->Shares = std::move(shares);
  return connection;
}

HttpHandle Http_Open_Request(HttpHandle connection, const char16_t* verb, const char16_t* path,
                             const char16_t* referrer, const char16_t* accept_types, bool secure) {
  if (!Check_Handle(connection, HttpKind::Connection)) return nullptr;
  auto* request = new HttpObject(HttpKind::Request);
  request->Agent = connection->Agent;
  request->Host = connection->Host;
  request->Port = connection->Port;
  request->Resolve_Ms = connection->Resolve_Ms;
  request->Connect_Ms = connection->Connect_Ms;
  request->Send_Ms = connection->Send_Ms;
  request->Receive_Ms = connection->Receive_Ms;
  request->Call_Total_Ms = connection->Call_Total_Ms;
  request->Shares = connection->Shares;
  request->Verb = (verb != nullptr && verb[0] != 0) ? Http_Narrow(verb) : "GET";
  request->Path = Http_Encode_Url_Text(Http_Narrow(path));
  if (request->Path.empty() || request->Path[0] != '/') request->Path.insert(0, "/");
  request->Referrer = Http_Narrow(referrer);
  request->Accept = Http_Narrow(accept_types);
  request->Secure = secure;
  // Made now so that Http_Cancel can wake a blocking call from another thread.
  request->Multi = Take_Multi();
  if (request->Multi == nullptr) {
    delete request;
    return Http_Fail(HTTP_ERROR_NOT_ENOUGH_MEMORY), nullptr;
  }
  return request;
}

bool Http_Set_Timeouts(HttpHandle handle, int32_t resolve_ms, int32_t connect_ms, int32_t send_ms,
                       int32_t receive_ms) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (handle->Cancelled.load()) return Http_Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) {
    return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  }
  handle->Resolve_Ms = resolve_ms;
  handle->Connect_Ms = connect_ms;
  handle->Send_Ms = send_ms;
  handle->Receive_Ms = receive_ms;
  return true;
}

void Http_Set_Default_Timeouts_For_Tests(int32_t connect_ms, int32_t send_ms, int32_t receive_ms) {
  DefaultConnectMs = connect_ms > 0 ? connect_ms : DEFAULT_CONNECT_MS;
  DefaultSendMs = send_ms > 0 ? send_ms : DEFAULT_SEND_MS;
  DefaultReceiveMs = receive_ms > 0 ? receive_ms : DEFAULT_RECEIVE_MS;
}

void Http_Set_Default_Call_Total_For_Tests(int32_t total_ms) {
  DefaultCallTotalMs = total_ms > 0 ? total_ms : HTTP_CALL_TOTAL_MS;
}

int Http_Take_Most_Requests_Per_Share_For_Tests() { return MostShareUsers.exchange(0); }

void Http_Get_Default_Timeouts(int32_t& connect_ms, int32_t& send_ms, int32_t& receive_ms) {
  connect_ms = DefaultConnectMs.load();
  send_ms = DefaultSendMs.load();
  receive_ms = DefaultReceiveMs.load();
}

bool Http_Set_Option(HttpHandle handle, uint32_t option, const void* value, uint32_t length) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (handle->Cancelled.load()) return Http_Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (option != HTTP_OPTION_SECURITY_FLAGS) return Http_Fail(ERROR_WINHTTP_INVALID_OPTION);
  if (handle->Kind != HttpKind::Request) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (value == nullptr || length != sizeof(uint32_t)) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  uint32_t flags = 0;
  std::memcpy(&flags, value, sizeof(flags));
  // Certificates are always checked in full: no flag may weaken that.
  constexpr uint32_t weakening = HTTP_SECURITY_FLAG_IGNORE_REVOCATION | HTTP_SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                 HTTP_SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                                 HTTP_SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                 HTTP_SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  // The flags that remain only ever relax checks further: none is taken.
  if ((flags & weakening) != 0 || flags != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  return true;
}

bool Http_Set_Up_TLS(CURL* easy) {
  if (easy == nullptr) return false;
  bool ok = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  const char* ca_file = std::getenv(HTTP_TLS_CA_FILE_SETTING);
  if (ca_file != nullptr && ca_file[0] != '\0') {
    ok = ok && curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  return ok;
}

bool Http_Set_Up_Protocols(CURL* easy) {
  if (easy == nullptr) return false;
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
}

std::string Http_Encode_Url_Text(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
      continue;
    }
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

std::string Http_Encode_Url(const std::string& url) {
  const size_t scheme_end = url.find("://");
  const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t rest = url.find_first_of("/?#", authority);
  if (rest == std::string::npos) return url;
  return url.substr(0, rest) + Http_Encode_Url_Text(url.substr(rest));
}

namespace {

// Checks the caller's header block and appends it to `list` (the caller's list, freed
// by the caller whatever the outcome). A Content-Length line is curl's to send: with
// total_length 0 it declares the streamed body (*declared).
bool Parse_Header_Block(curl_slist*& list, const std::string& block, uint32_t total_length,
                        uint64_t* declared, bool* has_type) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    const size_t next = end == std::string::npos ? block.size() : end + 2;
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    at = next;
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    const std::string name = Lower_Text(Trim_Header_Text(line.substr(0, colon)));
    if (name == "content-length") {
      if (total_length == 0) {
        const std::string value = Trim_Header_Text(line.substr(colon + 1));
        char* stop = nullptr;
        const unsigned long long number = std::strtoull(value.c_str(), &stop, 10);
        if (value.empty() || *stop != '\0' || value[0] == '-') return false;
        *declared = number;
      }
      continue;
    }
    if (name == "content-type") *has_type = true;
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) return false;
    list = longer;
  }
  return true;
}

// Appends one line; false (the list as it was) when there is no memory.
bool Append_Header(curl_slist*& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list, line.c_str());
  if (longer == nullptr) return false;
  list = longer;
  return true;
}

// A request whose send failed goes back to the state it had before the call: its easy
// handle and share given back, its header list and body dropped, nothing of the
// transfer kept. It may be sent again.
void Reset_Transfer(HttpObject& request) {
  if (request.Easy != nullptr && request.Started) curl_multi_remove_handle(request.Multi, request.Easy);
  Return_Handles(nullptr, request.Easy);
  request.Easy = nullptr;
  if (request.Shares != nullptr) request.Shares->Give_Back(std::move(request.Share));
  request.Share.reset();
  if (request.Headers != nullptr) curl_slist_free_all(request.Headers);
  request.Headers = nullptr;
  request.First_Body.clear();
  request.Streamed = false;
  request.Pending = nullptr;
  request.Pending_Size = 0;
  request.Total = 0;
  request.Uploaded = 0;
  request.Paused = false;
  request.Started = false;
  request.Connected = false;
  request.Done = false;
  request.Result = CURLE_OK;
  request.Failure = 0;
  request.Header_Bytes = 0;
  request.Reply_Headers.Clear();
  request.Location_Given = false;
  request.Final_Headers = false;
  request.Status = 0;
  request.Received = false;
  request.Dest = nullptr;
  request.Dest_Size = 0;
  request.Dest_Used = 0;
  request.Held.clear();
  request.Held_Offset = 0;
  request.Body_Received = 0;
  request.Recv_Paused = false;
}

// Fails the send: the request as before the call, the error as the thread's last.
bool Fail_Send(HttpObject& request, uint32_t error) {
  Reset_Transfer(request);
  return Http_Fail(error);
}

}  // namespace

bool Http_Send_Request(HttpHandle request, const char16_t* headers, const void* body,
                       uint32_t body_length, uint32_t total_length, uint32_t headers_length) {
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (request->Started) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (body == nullptr && body_length != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);

  std::u16string wide_block;
  if (headers != nullptr && headers_length != UINT32_MAX) {
    wide_block.assign(headers, headers_length);
    // A NUL inside the given length would cut the block short.
    if (wide_block.find(char16_t(0)) != std::u16string::npos) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  } else if (headers != nullptr) {
    wide_block = headers;
  }
  uint64_t declared = UINT64_MAX;
  bool has_type = false;
  // The whole list is built apart and taken only when the block is good: a refused
  // block leaves nothing behind for a later send.
  curl_slist* list = nullptr;
  if (!Parse_Header_Block(list, Http_Narrow(wide_block.c_str()), total_length, &declared, &has_type)) {
    curl_slist_free_all(list);
    return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  }
  uint64_t total = declared != UINT64_MAX ? declared : std::max(total_length, body_length);
  if (total < body_length) {
    curl_slist_free_all(list);
    return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  }
  // Only the headers the caller asked for: curl's own Accept and Content-Type are off.
  const bool listed = (request->Referrer.empty() || Append_Header(list, "Referer: " + request->Referrer)) &&
                      Append_Header(list, request->Accept.empty() ? "Accept:" : "Accept: " + request->Accept) &&
                      (has_type || Append_Header(list, "Content-Type:")) && Append_Header(list, "Expect:");
  if (!listed) {
    curl_slist_free_all(list);
    return Http_Fail(HTTP_ERROR_NOT_ENOUGH_MEMORY);
  }
  // From here every failure goes through Fail_Send, which drops all of this again.
  request->Headers = list;
  request->Easy = Take_Easy();
  if (request->Easy == nullptr) return Fail_Send(*request, HTTP_ERROR_NOT_ENOUGH_MEMORY);
  request->Share = request->Shares != nullptr ? request->Shares->Take() : nullptr;
  if (request->Share == nullptr) return Fail_Send(*request, HTTP_ERROR_NOT_ENOUGH_MEMORY);
  Count_Share_User(*request->Share);
  CURL* easy = request->Easy;
  // The host is kept bare; an IPv6 address is bracketed here, a zone's '%' encoded.
  std::string host = request->Host;
  if (host.find(':') != std::string::npos) {
    const size_t zone = host.find('%');
    if (zone != std::string::npos) host.replace(zone, 1, "%25");
    host = "[" + host + "]";
  }
  const std::string url = std::string(request->Secure ? "https://" : "http://") + host + ":" +
                          std::to_string(request->Port) + request->Path;
  if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return Fail_Send(*request, ERROR_WINHTTP_INVALID_URL);
  }
  if (!Http_Set_Up_Protocols(easy)) return Fail_Send(*request, ERROR_WINHTTP_INTERNAL_ERROR);
  // From https only https.
  if (request->Secure) curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(HTTP_MAX_REDIRECTS));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_SHARE, request->Share->Share);
  if (!request->Agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request->Agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->Headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Write_Body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Read_Header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Connection_Ready);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, request);
  const int32_t connect = request->Resolve_Ms > 0 && request->Connect_Ms > 0
                              ? request->Resolve_Ms + request->Connect_Ms
                              : std::max(request->Connect_Ms, 0);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connect));
  if (request->Secure && !Http_Set_Up_TLS(easy)) return Fail_Send(*request, ERROR_WINHTTP_SECURE_FAILURE);
  if (body_length > 0) request->First_Body.assign(static_cast<const char*>(body), body_length);
  bool whole_body = false;
  if (request->Verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    total = 0;
  } else if (request->Verb == "GET" && total == 0) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (total == body_length && total <= HTTP_ONE_SEND_BODY) {
      // A small body given whole leaves with the header block in one send; curl sends
      // it again itself on a redirect that keeps the verb.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->First_Body.data());
      whole_body = true;
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Read_Body);
      curl_easy_setopt(easy, CURLOPT_READDATA, request);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Seek_Body);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, request);
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(total));
    if (request->Verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->Verb.c_str());
  }
  if (curl_multi_add_handle(request->Multi, easy) != CURLM_OK) return Fail_Send(*request, ERROR_WINHTTP_INTERNAL_ERROR);
  request->Started = true;
  request->Total = total;
  request->Streamed = total > body_length;
  if (whole_body) {
    // Written with the request itself: the silence bound is the receive one from here.
    request->Uploaded = total;
  } else {
    request->Pending = reinterpret_cast<const uint8_t*>(request->First_Body.data());
    request->Pending_Size = body_length;
  }
  // Sent: connected, and the given body handed over (the rest waits for Http_Write_Data),
  // or answered already.
  Drive_Transfer(*request, [&] {
    return request->Final_Headers ||
           (request->Connected && request->Pending_Size == 0 && (request->Paused || request->Uploaded >= total));
  });
  // A failure after a reply came (a refused or looping redirect), or after the request
  // went and the server closed or reset the connection without a reply, is the
  // receiving side's.
  const bool after_request = request->Header_Bytes != 0 || request->Result == CURLE_GOT_NOTHING ||
                             request->Result == CURLE_RECV_ERROR;
  if (request->Done && !request->Final_Headers && !after_request &&
      (request->Result != CURLE_OK || request->Failure != 0)) {
    // A cancel stays: the handle refuses every later call.
    return Fail_Send(*request, Transfer_Error(*request));
  }
  return true;
}

bool Http_Write_Data(HttpHandle request, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (!request->Started || request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (data == nullptr && length != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  // Answered already: the server wants no more of the body.
  if (request->Final_Headers) return true;
  if (request->Done) {
    return request->Result != CURLE_OK || request->Failure != 0 ? Http_Fail(Transfer_Error(*request))
                                                                : Http_Fail(ERROR_WINHTTP_CONNECTION_ERROR);
  }
  request->Streamed = true;
  request->Pending = static_cast<const uint8_t*>(data);
  request->Pending_Size = length;
  // An answer that comes first ends the sending: the server wants no more.
  Drive_Transfer(*request, [&] { return request->Pending_Size == 0 || request->Final_Headers; });
  const uint32_t sent = length - static_cast<uint32_t>(request->Pending_Size);
  request->Pending_Size = 0;
  request->Pending = nullptr;
  if (written != nullptr) *written = sent;
  // With the answer in, its reading reports what came after it.
  if (request->Done && !request->Final_Headers && (request->Result != CURLE_OK || request->Failure != 0)) {
    return Http_Fail(Transfer_Error(*request));
  }
  return true;
}

bool Http_Receive_Response(HttpHandle request) {
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (!request->Started || request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  request->Pending_Size = 0;
  if (request->Paused && request->Uploaded < request->Total && !request->Final_Headers) {
    // The caller sent less than it declared.
    End_Transfer(*request, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  Drive_Transfer(*request, [&] { return request->Final_Headers; });
  if (!request->Final_Headers) {
    if (request->Result == CURLE_OK && request->Failure == 0) return Http_Fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    // curl refuses a single header line beyond its own limit this way, the status line
    // included (which never reaches the header callback when it does not end).
    if (request->Result == CURLE_OUT_OF_MEMORY && (request->Header_Bytes > 0 || request->Connected)) {
      return Http_Fail(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW);
    }
    return Http_Fail(Transfer_Error(*request));
  }
  long status = 0;
  curl_easy_getinfo(request->Easy, CURLINFO_RESPONSE_CODE, &status);
  request->Status = static_cast<uint32_t>(status);
  request->Received = true;
  return true;
}

uint32_t Http_Get_Status_Code(HttpHandle request) {
  return Is_Http_Kind(request, HttpKind::Request) ? request->Status : 0;
}

bool Http_Query_Header(HttpHandle request, const char* name, char* buffer, uint32_t size, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (!request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const uint32_t error = request->Reply_Headers.Query(name, buffer, size, length);
  return error == 0 ? true : Http_Fail(error);
}

bool Http_Read_Data(HttpHandle request, void* buffer, uint32_t size, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (!request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && size != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t copied = std::min<size_t>(size, request->Held.size() - request->Held_Offset);
  if (copied > 0) std::memcpy(out, request->Held.data() + request->Held_Offset, copied);
  request->Held_Offset += copied;
  if (request->Held_Offset == request->Held.size()) {
    request->Held.clear();
    request->Held_Offset = 0;
  }
  if (copied < size && request->Held.empty() && !request->Done && !Early_Reply_Ended(*request)) {
    request->Dest = out;
    request->Dest_Size = size;
    request->Dest_Used = copied;
    if (request->Recv_Paused) {
      // Unpausing may hand over data at once, into the destination set above.
      request->Recv_Paused = false;
      curl_easy_pause(request->Easy, CURLPAUSE_CONT);
    }
    Drive_Transfer(*request, [&] {
      return request->Dest_Used == request->Dest_Size || request->Recv_Paused || Early_Reply_Ended(*request);
    });
    copied = request->Dest_Used;
    request->Dest = nullptr;
    request->Dest_Size = request->Dest_Used = 0;
  }
  if (request->Failure == ERROR_WINHTTP_OPERATION_CANCELLED) return Http_Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (read != nullptr) *read = static_cast<uint32_t>(copied);
  // The body stopped short of the buffer because the transfer failed: the read that met
  // it fails, whatever came before. A caller that reads once would otherwise take those
  // bytes for the whole body.
  if (copied < size && Body_Cut_Short(*request)) return Http_Fail(Transfer_Error(*request));
  // An error after the whole body comes with the next call.
  if (copied == 0 && request->Done && (request->Result != CURLE_OK || request->Failure != 0)) {
    return Http_Fail(Transfer_Error(*request));
  }
  return true;
}

bool Http_Query_Data_Available(HttpHandle request, uint32_t* available) {
  if (available != nullptr) *available = 0;
  if (!Check_Handle(request, HttpKind::Request)) return false;
  if (!request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (request->Held.size() == request->Held_Offset && !request->Done && !Early_Reply_Ended(*request)) {
    // No destination: whatever curl hands over next is held, and the transfer pauses.
    request->Dest = nullptr;
    request->Dest_Size = request->Dest_Used = 0;
    if (request->Recv_Paused) {
      request->Recv_Paused = false;
      curl_easy_pause(request->Easy, CURLPAUSE_CONT);
    }
    Drive_Transfer(*request, [&] {
      return request->Held.size() > request->Held_Offset || request->Recv_Paused || Early_Reply_Ended(*request);
    });
  }
  if (request->Failure == ERROR_WINHTTP_OPERATION_CANCELLED) return Http_Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  const size_t held = request->Held.size() - request->Held_Offset;
  // Bytes that came before a failure are handed over first; the failure comes with the
  // call that finds nothing more.
  if (held == 0 && request->Done && (request->Result != CURLE_OK || request->Failure != 0)) {
    return Http_Fail(Transfer_Error(*request));
  }
  if (available != nullptr) *available = uint32_t(std::min<size_t>(held, UINT32_MAX));
  return true;
}

bool Http_Cancel(HttpHandle handle) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  handle->Cancelled.store(true, std::memory_order_release);
  if (handle->Multi != nullptr) curl_multi_wakeup(handle->Multi);
  return true;
}

bool Http_Close_Handle(HttpHandle handle) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  delete handle;
  return true;
}

uint32_t Http_Get_Last_Error() { return HttpLastError; }
