// The HTTP request layer: the original platform's request interface over libcurl.
//
// Handles: Http_Open gives a session (agent, no proxy), Http_Connect a connection
// (host, port), Http_Open_Request a request (verb, path, referrer, accept types,
// secure flag). A request is sent in steps: Http_Send_Request (header block and an
// optional first part of the body; total_length is the whole body's length, and with
// total_length 0 a "Content-Length:" line of the header block declares it), then
// Http_Write_Data for the rest of the body, Http_Receive_Response (the reply's status
// and headers), Http_Read_Data (the reply's body). Each step drives the transfer
// (curl's multi interface, body data handed over without copies of the whole body).
//
// A connection keeps its network connection (TLS included) for its later requests;
// requests of one connection that run at the same time each use a network connection
// of their own. A host is given bare or, for an IPv6 address, also in brackets
// ("::1" or "[::1]"); Http_Crack_Url gives it bare and Http_Send_Request brackets it
// for the url.
// The agent is the User-Agent, the accept types the Accept header; no proxy is ever
// used, whatever the environment says, and no "Expect: 100-continue" is sent.
// Redirects are followed (at most 10, never from https to http), as curl follows them:
// every 3xx whose Location names a target, 304 included, and the status and body handed
// over are the target's; a 3xx whose Location is missing, empty or blank is the final
// reply, body and all (a 304 has none). A 307 or 308 after
// Http_Write_Data fails Http_Receive_Response with ERROR_WINHTTP_REDIRECT_FAILED, since
// a streamed body cannot be sent again.
//
// Timeouts (Http_Set_Timeouts, ms; 0 or less: none): resolve and connect bound the
// connection; send and receive bound the silence of the transfer while the request
// goes out and while the reply comes in. Until set: connect 60 s, send and receive
// 30 s (tests may shorten these defaults). Silence alone does not end a peer that
// sends or reads a byte now and then: once connected, each blocking call
// (Http_Send_Request, Http_Write_Data, Http_Receive_Response, Http_Read_Data) also ends
// within a total from its start (from the connection, for the call that makes it):
// HTTP_CALL_TOTAL_MS, or the silence bound of its phase when that is longer. Past it
// the call fails with ERROR_WINHTTP_TIMEOUT, as for a silence; the pace of the bytes
// does not matter. The total binds calls, not transfers: it bounds the clients that
// read a reply in one call (GET, POST, XML-RPC, the patch query, the crash reply).
// A caller that takes a long body piece by piece as it comes (Http_Query_Data_Available,
// then Http_Read_Data of what is there: the file download) and one that writes a long
// body in pieces (the file upload's Http_Write_Data calls) is not bound by it as a
// whole; each of its calls returns within the silence bound of a peer that keeps
// sending or reading, and its own rule bounds the transfer (the download's rate floor,
// HTTPDownloadThread.h). Reply headers beyond HTTP_MAX_HEADER_BYTES
// (256 KiB) in all fail the response (ERROR_WINHTTP_HEADER_SIZE_OVERFLOW), below curl's
// own limit of about 300 KiB, so that the overflow is always reported as such; so does
// a single line past curl's line limit (100 KiB), the status line included.
//
// A server may answer before it has read the whole body (an early error page):
// Http_Write_Data then stops sending and returns true (*written tells what went), and
// the reply is received and read as any other.
//
// Errors are split as the original platform splits them: an unresolved or unreachable
// host, a failed TLS handshake or an unwritten request fail Http_Send_Request; a
// time-out, a closed or reset connection later fail Http_Receive_Response or
// Http_Read_Data. Http_Read_Data succeeds with fewer bytes than asked only at the
// body's end. A read that an error ends before its buffer is filled (a time-out, a
// connection closed or reset before the declared length or the last chunk came) fails
// with that error at once (*read tells the bytes that came; they are not the whole
// body); an error after the whole body comes with the next call. At most one piece of
// the body is held in memory: the transfer waits for the next read.
//
// A failed Http_Send_Request leaves the request as it was before the call (its header
// list included); it may be sent again.
//
// Http_Cancel (any thread) ends the handle's blocking call at once with
// ERROR_WINHTTP_OPERATION_CANCELLED and fails every later call on the handle.
//
// TLS: a secure request is https with the peer's certificate and host name verified
// against the system store, or against the file named by the setting KW_TLS_CA_FILE
// (environment) when it is set (Http_Set_Up_TLS).
//
// Errors: a failed call returns false or null and sets the calling thread's last error
// to the original platform's number (Http_Get_Last_Error).
//
// Thread safety: one request is used by one thread at a time; different handles may be
// used on different threads, requests of one connection included, also at once;
// Http_Cancel may be called from any thread while the handle is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

typedef void CURL;

inline constexpr uint32_t HTTP_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t HTTP_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t HTTP_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t HTTP_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12183;

inline constexpr char HTTP_TLS_CA_FILE_SETTING[] = "KW_TLS_CA_FILE";
inline constexpr uint64_t HTTP_MAX_HEADER_BYTES = 256 * 1024;
// Host names and paths (with the query) longer than this fail Http_Crack_Url.
inline constexpr size_t HTTP_MAX_URL_PART = 511;
inline constexpr uint32_t HTTP_MAX_REDIRECTS = 10;
// The most one blocking call waits on the peer once connected, however the bytes are
// paced (longer only where the caller set a longer silence bound).
inline constexpr int32_t HTTP_CALL_TOTAL_MS = 120000;

// Http_Set_Option: the security flags (a 4-byte value). Flags that weaken the
// certificate checks are refused.
inline constexpr uint32_t HTTP_OPTION_SECURITY_FLAGS = 31;
inline constexpr uint32_t HTTP_SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
inline constexpr uint32_t HTTP_SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
inline constexpr uint32_t HTTP_SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE = 0x200;
inline constexpr uint32_t HTTP_SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
inline constexpr uint32_t HTTP_SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

struct HttpObject;
using HttpHandle = HttpObject*;

struct HttpUrlComponents {
  KW_wstring Scheme;
  KW_wstring Host;
  uint16_t Port = 0;
  // Path and query ("/" when the URL has none).
  KW_wstring Path;
  bool Secure = false;
};

bool Http_Crack_Url(const KW_wstring& url, HttpUrlComponents& out);
HttpHandle Http_Open(const char16_t* agent);
HttpHandle Http_Connect(HttpHandle session, const char16_t* host, uint16_t port);
// A path without a leading '/' is sent with one. Null verb: "GET".
HttpHandle Http_Open_Request(HttpHandle connection, const char16_t* verb, const char16_t* path,
                             const char16_t* referrer, const char16_t* accept_types, bool secure);
bool Http_Set_Timeouts(HttpHandle handle, int32_t resolve_ms, int32_t connect_ms, int32_t send_ms,
                       int32_t receive_ms);
// headers: lines ending in "\r\n" (null: none), zero-terminated unless headers_length
// gives their length. A bare CR or LF, a NUL or a line without a colon fails with
// HTTP_ERROR_INVALID_PARAMETER, and none of the block is taken. With total_length 0 a
// "Content-Length:" line declares the body that Http_Write_Data sends (sent once, as
// given).
bool Http_Send_Request(HttpHandle request, const char16_t* headers, const void* body,
                       uint32_t body_length, uint32_t total_length,
                       uint32_t headers_length = UINT32_MAX);
bool Http_Write_Data(HttpHandle request, const void* data, uint32_t length, uint32_t* written);
bool Http_Receive_Response(HttpHandle request);
// The reply's HTTP status once received (0 before).
uint32_t Http_Get_Status_Code(HttpHandle request);
// Fills the buffer unless the body ends first; *read 0 at its end.
bool Http_Read_Data(HttpHandle request, void* buffer, uint32_t size, uint32_t* read);
// Waits until some of the body has come (or the body has ended) and gives in *available
// the bytes that Http_Read_Data then hands over at once (one piece as curl delivers
// it, 0 at the body's end). The call returns with the first bytes, so only the receive
// silence bound holds it while the peer sends. A transfer that failed fails the call
// that finds no bytes left before the failure.
bool Http_Query_Data_Available(HttpHandle request, uint32_t* available);
// The value of the final reply's first header of that name (any case), trimmed,
// zero-terminated into buffer; *length its length without the zero. A buffer too small
// fails with HTTP_ERROR_INSUFFICIENT_BUFFER and *length the size needed (zero
// included); a missing header with ERROR_WINHTTP_HEADER_NOT_FOUND.
bool Http_Query_Header(HttpHandle request, const char* name, char* buffer, uint32_t size,
                       uint32_t* length);
bool Http_Set_Option(HttpHandle handle, uint32_t option, const void* value, uint32_t length);
// Any thread: ends the handle's blocking call and fails every later call on it.
bool Http_Cancel(HttpHandle handle);
bool Http_Close_Handle(HttpHandle handle);
uint32_t Http_Get_Last_Error();

// Verified TLS on an easy handle: peer and host checked, the system store or the file
// of KW_TLS_CA_FILE. False when curl refuses an option.
bool Http_Set_Up_TLS(CURL* easy);

// Only http and https, for the request and for every redirect it follows. False when
// curl refuses an option. Every easy handle of the library is set up with it.
bool Http_Set_Up_Protocols(CURL* easy);

// The path and query as they go on the wire: each byte from 0x80, each blank and each
// control byte percent-encoded; everything else, "%XX" included, kept as written.
std::string Http_Encode_Url_Text(const std::string& text);
// A whole url with its path, query and fragment encoded so (scheme and host as given).
std::string Http_Encode_Url(const std::string& url);

// Test-only: the time-outs that new sessions start with (ms; 0 restores the defaults
// of 60 s connect, 30 s send and receive).
void Http_Set_Default_Timeouts_For_Tests(int32_t connect_ms, int32_t send_ms, int32_t receive_ms);
// Test-only: the call total that new sessions start with (ms; 0 or less restores
// HTTP_CALL_TOTAL_MS).
void Http_Set_Default_Call_Total_For_Tests(int32_t total_ms);
// Test-only: the most requests that used one connection cache at the same time since
// the last call (1 when requests of a connection that ran at once kept apart).
int Http_Take_Most_Requests_Per_Share_For_Tests();
// The time-outs that new sessions start with (ms).
void Http_Get_Default_Timeouts(int32_t& connect_ms, int32_t& send_ms, int32_t& receive_ms);

// The reply headers of one response: the lines of the latest header block (a status
// line starts a new one), at most HTTP_MAX_HEADER_BYTES of lines in all. Lines without
// a colon are kept out of the look-up; bytes are stored as they came, NULs included.
class HttpHeaderStore {
 public:
  // One line, with or without its line end. False once the total passes the limit.
  bool Add_Line(const char* data, size_t length);
  // True when the line just added was the blank line that ends a block.
  bool Block_Ended() const { return Ended; }
  bool Has(const char* name) const;
  // As Http_Query_Header; the error is the result (0 on success).
  uint32_t Query(const char* name, char* buffer, uint32_t size, uint32_t* length) const;
  void Clear();

 private:
  struct Entry {
    std::string Name;  // lower case
    std::string Value;
  };
  const Entry* Find(const char* name) const;
  std::vector<Entry> Entries;
  uint64_t Total = 0;
  bool Ended = false;
};
