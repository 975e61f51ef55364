#include "platform/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

thread_local uint32_t HttpLastError = 0;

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
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
      return HTTP_ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

}  // namespace

struct HttpObject {
  explicit HttpObject(HttpKind kind) : Kind(kind) {}
  ~HttpObject() {
    if (Multi != nullptr && Easy != nullptr) curl_multi_remove_handle(Multi, Easy);
    if (Easy != nullptr) curl_easy_cleanup(Easy);
    if (Multi != nullptr) curl_multi_cleanup(Multi);
    if (Headers != nullptr) curl_slist_free_all(Headers);
  }

  HttpKind Kind;
  std::string Agent;
  std::string Host;
  uint16_t Port = 0;
  int32_t Resolve_Ms = 0;
  int32_t Connect_Ms = 60000;
  int32_t Send_Ms = 30000;
  int32_t Receive_Ms = 30000;

  // Request state.
  std::string Verb;
  std::string Path;
  std::string Referrer;
  std::string Accept;
  bool Secure = false;
  CURL* Easy = nullptr;
  CURLM* Multi = nullptr;
  curl_slist* Headers = nullptr;
  const uint8_t* Pending = nullptr;
  size_t Pending_Size = 0;
  bool Paused = false;
  bool Started = false;
  bool Done = false;
  CURLcode Result = CURLE_OK;
  uint64_t Header_Bytes = 0;
  bool Header_Overflow = false;
  std::string Body;
  size_t Read_Offset = 0;
  uint32_t Status = 0;
  bool Received = false;
};

namespace {

size_t Read_Body(char* buffer, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  if (request->Pending_Size == 0) {
    request->Paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t length = std::min(size * count, request->Pending_Size);
  std::memcpy(buffer, request->Pending, length);
  request->Pending += length;
  request->Pending_Size -= length;
  return length;
}

size_t Write_Body(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  request->Body.append(data, size * count);
  return size * count;
}

size_t Count_Header(char*, size_t size, size_t count, void* user) {
  auto* request = static_cast<HttpObject*>(user);
  request->Header_Bytes += size * count;
  if (request->Header_Bytes > HTTP_MAX_HEADER_BYTES) {
    request->Header_Overflow = true;
    return 0;
  }
  return size * count;
}

// Runs the transfer until done() holds or the transfer ends.
template <typename Predicate>
void Drive_Transfer(HttpObject& request, Predicate done) {
  while (!request.Done && !done()) {
    if (request.Paused && request.Pending_Size > 0) {
      request.Paused = false;
      curl_easy_pause(request.Easy, CURLPAUSE_CONT);
    }
    int running = 0;
    if (curl_multi_perform(request.Multi, &running) != CURLM_OK) {
      request.Done = true;
      request.Result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(request.Multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        request.Done = true;
        request.Result = message->data.result;
      }
    }
    if (request.Done || done()) break;
    // Paused for data the caller has not given yet: the caller's turn.
    if (request.Paused && request.Pending_Size == 0) break;
    curl_multi_poll(request.Multi, nullptr, 0, 100, nullptr);
  }
}

uint32_t Transfer_Error(const HttpObject& request) {
  if (request.Header_Overflow) return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
  return Map_Curl_Error(request.Result);
}

bool Is_Http_Kind(HttpHandle handle, HttpKind kind) { return handle != nullptr && handle->Kind == kind; }

std::string Trim_Header_Text(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool Http_Crack_Url(const KW_wstring& url, HttpUrlComponents& out) {
  out = HttpUrlComponents{};
  const std::string text = Http_Narrow(url.c_str());
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return Http_Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::string scheme = text.substr(0, scheme_end);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return Http_Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Http_Fail(HTTP_ERROR_NOT_ENOUGH_MEMORY);
  bool ok = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    curl_url_get(parsed, CURLUPART_QUERY, &query, 0);
    const long number = std::strtol(port, nullptr, 10);
    ok = number > 0 && number <= 65535 && host[0] != '\0';
    if (ok) {
      out.Scheme = Http_Widen(scheme.c_str());
      out.Host = Http_Widen(host);
      out.Port = static_cast<uint16_t>(number);
      std::string full = path;
      if (query != nullptr) full += std::string("?") + query;
      out.Path = Http_Widen(full.c_str());
      out.Secure = scheme == "https";
    }
  }
  curl_free(host);
  curl_free(port);
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(parsed);
  if (!ok) return Http_Fail(ERROR_WINHTTP_INVALID_URL);
  return true;
}

HttpHandle Http_Open(const char16_t* agent) {
  auto* session = new HttpObject(HttpKind::Session);
  session->Agent = Http_Narrow(agent);
  return session;
}

HttpHandle Http_Connect(HttpHandle session, const char16_t* host, uint16_t port) {
  if (!Is_Http_Kind(session, HttpKind::Session)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE), nullptr;
  if (host == nullptr || host[0] == 0) return Http_Fail(ERROR_WINHTTP_INVALID_URL), nullptr;
  auto* connection = new HttpObject(HttpKind::Connection);
  connection->Agent = session->Agent;
  connection->Host = Http_Narrow(host);
  connection->Port = port != 0 ? port : 80;
  connection->Resolve_Ms = session->Resolve_Ms;
  connection->Connect_Ms = session->Connect_Ms;
  connection->Send_Ms = session->Send_Ms;
  connection->Receive_Ms = session->Receive_Ms;
  return connection;
}

HttpHandle Http_Open_Request(HttpHandle connection, const char16_t* verb, const char16_t* path,
                             const char16_t* referrer, const char16_t* accept_types, bool secure) {
  if (!Is_Http_Kind(connection, HttpKind::Connection)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE), nullptr;
  auto* request = new HttpObject(HttpKind::Request);
  request->Agent = connection->Agent;
  request->Host = connection->Host;
  request->Port = connection->Port;
  request->Resolve_Ms = connection->Resolve_Ms;
  request->Connect_Ms = connection->Connect_Ms;
  request->Send_Ms = connection->Send_Ms;
  request->Receive_Ms = connection->Receive_Ms;
  request->Verb = (verb != nullptr && verb[0] != 0) ? Http_Narrow(verb) : "GET";
  request->Path = Http_Narrow(path);
  if (request->Path.empty() || request->Path[0] != '/') request->Path.insert(0, "/");
  request->Referrer = Http_Narrow(referrer);
  request->Accept = Http_Narrow(accept_types);
  request->Secure = secure;
  return request;
}

bool Http_Set_Timeouts(HttpHandle handle, int32_t resolve_ms, int32_t connect_ms, int32_t send_ms,
                       int32_t receive_ms) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) {
    return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  }
  handle->Resolve_Ms = resolve_ms;
  handle->Connect_Ms = connect_ms;
  handle->Send_Ms = send_ms;
  handle->Receive_Ms = receive_ms;
  if (handle->Easy != nullptr) {
    // A running transfer takes the new silence bound.
    const int32_t silence = std::max(send_ms, receive_ms);
    curl_easy_setopt(handle->Easy, CURLOPT_LOW_SPEED_TIME, long(silence > 0 ? (silence + 999) / 1000 : 0));
  }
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

bool Http_Send_Request(HttpHandle request, const char16_t* headers, const void* body,
                       uint32_t body_length, uint32_t total_length) {
  if (!Is_Http_Kind(request, HttpKind::Request)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (request->Started) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (body == nullptr && body_length != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);

  uint64_t total = total_length;
  bool declared = false;
  const std::string block = Http_Narrow(headers);
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    at = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    std::string name = Trim_Header_Text(line.substr(0, colon == std::string::npos ? line.size() : colon));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length" && colon != std::string::npos) {
      // The length is curl's to send; it declares the streamed body.
      if (total_length == 0) {
        total = std::strtoull(Trim_Header_Text(line.substr(colon + 1)).c_str(), nullptr, 10);
        declared = true;
      }
      continue;
    }
    request->Headers = curl_slist_append(request->Headers, line.c_str());
  }
  if (!declared && total < body_length) total = body_length;
  if (!request->Referrer.empty()) {
    request->Headers = curl_slist_append(request->Headers, ("Referer: " + request->Referrer).c_str());
  }
  if (!request->Accept.empty()) {
    request->Headers = curl_slist_append(request->Headers, ("Accept: " + request->Accept).c_str());
  }
  request->Headers = curl_slist_append(request->Headers, "Expect:");

  request->Easy = curl_easy_init();
  request->Multi = curl_multi_init();
  if (request->Easy == nullptr || request->Multi == nullptr) return Http_Fail(HTTP_ERROR_NOT_ENOUGH_MEMORY);
  CURL* easy = request->Easy;
  const std::string url = std::string(request->Secure ? "https://" : "http://") +
                          (request->Host.find(':') != std::string::npos ? "[" + request->Host + "]"
                                                                        : request->Host) +
                          ":" + std::to_string(request->Port) + request->Path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  if (!request->Agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request->Agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request->Headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Write_Body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Count_Header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
  const int32_t connect = request->Resolve_Ms > 0 && request->Connect_Ms > 0
                              ? request->Resolve_Ms + request->Connect_Ms
                              : std::max(request->Connect_Ms, 0);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connect));
  const int32_t silence = std::max(request->Send_Ms, request->Receive_Ms);
  if (silence > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((silence + 999) / 1000));
  }
  if (request->Secure && !Http_Set_Up_TLS(easy)) return Http_Fail(ERROR_WINHTTP_SECURE_FAILURE);
  if (request->Verb == "GET" && total == 0) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request->Verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(total));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Read_Body);
    curl_easy_setopt(easy, CURLOPT_READDATA, request);
    if (request->Verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->Verb.c_str());
  }
  if (curl_multi_add_handle(request->Multi, easy) != CURLM_OK) return Http_Fail(ERROR_WINHTTP_INTERNAL_ERROR);
  request->Started = true;
  request->Pending = static_cast<const uint8_t*>(body);
  request->Pending_Size = body_length;
  Drive_Transfer(*request, [&] { return request->Pending_Size == 0 && (request->Paused || total == body_length); });
  if (request->Done && request->Result != CURLE_OK) return Http_Fail(Transfer_Error(*request));
  return true;
}

bool Http_Write_Data(HttpHandle request, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Is_Http_Kind(request, HttpKind::Request)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (!request->Started || request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (data == nullptr && length != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  if (request->Done) {
    return request->Result != CURLE_OK ? Http_Fail(Transfer_Error(*request))
                                       : Http_Fail(ERROR_WINHTTP_CONNECTION_ERROR);
  }
  request->Pending = static_cast<const uint8_t*>(data);
  request->Pending_Size = length;
  Drive_Transfer(*request, [&] { return request->Pending_Size == 0; });
  const uint32_t sent = length - static_cast<uint32_t>(request->Pending_Size);
  request->Pending_Size = 0;
  request->Pending = nullptr;
  if (written != nullptr) *written = sent;
  if (request->Done && request->Result != CURLE_OK) return Http_Fail(Transfer_Error(*request));
  return true;
}

bool Http_Receive_Response(HttpHandle request) {
  if (!Is_Http_Kind(request, HttpKind::Request)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (!request->Started) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  request->Pending_Size = 0;
  // A body shorter than declared never completes: the peer waits and the silence bound
  // ends the transfer.
  Drive_Transfer(*request, [] { return false; });
  if (request->Paused) {
    // The caller sent less than it declared.
    request->Done = true;
    return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  if (request->Result != CURLE_OK) return Http_Fail(Transfer_Error(*request));
  long status = 0;
  curl_easy_getinfo(request->Easy, CURLINFO_RESPONSE_CODE, &status);
  request->Status = static_cast<uint32_t>(status);
  request->Received = true;
  return true;
}

uint32_t Http_Get_Status_Code(HttpHandle request) {
  return Is_Http_Kind(request, HttpKind::Request) ? request->Status : 0;
}

bool Http_Read_Data(HttpHandle request, void* buffer, uint32_t size, uint32_t* read) {
  if (read != nullptr) *read = 0;
  if (!Is_Http_Kind(request, HttpKind::Request)) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  if (!request->Received) return Http_Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (buffer == nullptr && size != 0) return Http_Fail(HTTP_ERROR_INVALID_PARAMETER);
  const size_t length = std::min<size_t>(size, request->Body.size() - request->Read_Offset);
  std::memcpy(buffer, request->Body.data() + request->Read_Offset, length);
  request->Read_Offset += length;
  if (read != nullptr) *read = static_cast<uint32_t>(length);
  return true;
}

bool Http_Close_Handle(HttpHandle handle) {
  if (handle == nullptr) return Http_Fail(HTTP_ERROR_INVALID_HANDLE);
  delete handle;
  return true;
}

uint32_t Http_Get_Last_Error() { return HttpLastError; }
