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
// Timeouts (Http_Set_Timeouts, ms; 0 or less: none): resolve and connect bound the
// connection; send and receive bound the silence of the transfer. Until set:
// connect 60 s, send and receive 30 s. Reply headers beyond 1 MiB in all fail the
// response (ERROR_WINHTTP_HEADER_SIZE_OVERFLOW).
//
// TLS: a secure request is https with the peer's certificate and host name verified
// against the system store, or against the file named by the setting KW_TLS_CA_FILE
// (environment) when it is set (Http_Set_Up_TLS).
//
// Errors: a failed call returns false or null and sets the calling thread's last error
// to the original platform's number (Http_Get_Last_Error).
//
// Thread safety: one request is used by one thread at a time; different handles may be
// used on different threads.
#pragma once

#include <cstdint>

#include "platform/Types.h"

typedef void CURL;

inline constexpr uint32_t HTTP_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t HTTP_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t HTTP_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12183;

inline constexpr char HTTP_TLS_CA_FILE_SETTING[] = "KW_TLS_CA_FILE";
inline constexpr uint64_t HTTP_MAX_HEADER_BYTES = 1 << 20;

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
// headers: lines ending in "\r\n" (null: none).
bool Http_Send_Request(HttpHandle request, const char16_t* headers, const void* body,
                       uint32_t body_length, uint32_t total_length);
bool Http_Write_Data(HttpHandle request, const void* data, uint32_t length, uint32_t* written);
bool Http_Receive_Response(HttpHandle request);
// The reply's HTTP status once received (0 before).
uint32_t Http_Get_Status_Code(HttpHandle request);
// Fills the buffer unless the body ends first; *read 0 at its end.
bool Http_Read_Data(HttpHandle request, void* buffer, uint32_t size, uint32_t* read);
bool Http_Close_Handle(HttpHandle handle);
uint32_t Http_Get_Last_Error();

// Verified TLS on an easy handle: peer and host checked, the system store or the file
// of KW_TLS_CA_FILE. False when curl refuses an option.
bool Http_Set_Up_TLS(CURL* easy);
