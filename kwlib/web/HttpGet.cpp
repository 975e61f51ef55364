/*
 * Runs one GET at a time on a worker thread and puts the reply into a buffer the caller owns.
 * Submit fills the fields of a single process-wide object between Begin_Submit and Launch, and the
 * worker then reads them without a lock while it opens, sends, receives and reads. Status and
 * Received carry the outcome back once the base class has marked the exchange done.
 */
#include "web/HttpGet.h"

#include <cstring>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"

namespace {

void Get_Trace_Failure(const char* format) {
  if (!Get_Debug_Print_Flag()) return;
  const uint32_t error = Http_Get_Last_Error();
  Debug_Printf(format, int32_t(error), Http_Error_Text(error));
}

}  // namespace

HttpGetThreadClass::HttpGetThreadClass() : HttpRequestThreadClass("HttpGetThread") {}

// The stop belongs in this destructor: the worker calls the virtual Run_Request and uses Url and
// Parameters, which are gone once this body has returned.
HttpGetThreadClass::~HttpGetThreadClass() { Stop_Exchange(); }

void HttpGetThreadClass::Run_Request() {
  const int32_t status = Run_Exchange();
  // Submit has already set 0, so only a failure needs writing. Thread_Function stores DONE after
  // this returns, so a caller that sees done sees the final value.
  if (status != 0) Status = status;
}

int32_t HttpGetThreadClass::Run_Exchange() {
  const KW_string encoded = Http_Form_Encode(Parameters);
  // The limit applies after encoding, where each ':' grows to three bytes: 4000 characters with 47
  // colons give 4094 and pass, with 48 they give 4096 and fail because of the terminator.
  if (encoded.size() + 1 > PARAMETER_BUFFER_SIZE) {
    if (Get_Debug_Print_Flag()) Debug_Printf("HttpGetThreadClass: Parameters too long\n");
    return 1;
  }
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, Url);
  HttpExchangeHandles handles(this);
  static constexpr HttpOpenFailureTexts TEXTS = {
      "HttpGetThreadClass: Failed to crack url, error code %d - %s\n",
      "HttpGetThreadClass:Failed to open WinHTTP handle, error code %d - %s\n",
      "HttpGetThreadClass: Failed to connect to server, error code %d - %s\n",
      "HttpGetThreadClass: Failed to open new request to server, error code %d - %s\n"};
  // This also fails when Stop_Exchange has already run, as Track_Request then refuses the new
  // request.
  if (!Open_Exchange(handles, wide_url, u"HttpGet", u"GET", TEXTS, Get_Trace_Failure)) return 1;
  const uint32_t length = uint32_t(encoded.size());
  if (!Http_Send_Request(handles.Request, u"Content-Type: application/x-www-form-urlencoded\r\n", encoded.data(),
                         length, length)) {
    Get_Trace_Failure("HttpGetThreadClass: Failed to send request to server, error code %d - %s\n");
    return 1;
  }
  if (!Http_Receive_Response(handles.Request)) {
    Get_Trace_Failure("HttpGetThreadClass: Failed to receive response from server, error code %d - %s\n");
    return 2;
  }
  // An error page is not a success, though its body is stored as any reply.
  const uint32_t http_status = Http_Get_Status_Code(handles.Request);
  const bool http_ok = http_status >= 200 && http_status <= 299;
  if (!http_ok && Get_Debug_Print_Flag()) {
    Debug_Printf("HttpGetThreadClass: HTTP status %d from web server\n", int32_t(http_status));
  }
  const int32_t result = http_ok ? 0 : 2;
  // Without a buffer the HTTP status alone decides the result, and Received stays 0.
  if (Result_Buffer == nullptr || Result_Size < 1) return result;
  std::memset(Result_Buffer, 0, size_t(Result_Size));
  // One byte is held back for the terminator: a 100-byte buffer asks for at most 99, so index 99
  // is the highest that can be written below.
  uint32_t read = 0;
  // A failed read is no reply: the bytes that came before the failure are not the whole
  // body, so they are not counted and the exchange fails.
  if (!Http_Read_Data(handles.Request, Result_Buffer, uint32_t(Result_Size - 1), &read)) {
    Get_Trace_Failure("HttpGetThreadClass: Failed to read data from server, error code %d - %s\n");
    return 2;
  }
  if (read != 0) {
    Received = int32_t(read);
    Result_Buffer[read] = 0;
  }
  if (Get_Debug_Print_Flag()) Debug_Printf("HttpGetThreadClass: %d byte response from server\n", int32_t(read));
  return result;
}

HttpGetThreadClass& HttpGetClass::Instance() { return Process_Request_Object<HttpGetThreadClass>(); }

int32_t HttpGetClass::Submit(const KW_string& url, const KW_string& parameters, void* result_buffer,
                             int32_t result_size) {
  HttpGetThreadClass& thread = Instance();
  if (Get_Debug_Print_Flag()) Debug_Printf("HttpGetClass::Submit - url = %s\n", url.c_str());
  // Must come before any field is written: it waits out a running exchange, so the worker is not
  // reading Url or Parameters while they change.
  thread.Begin_Submit();
  thread.Url = url;
  thread.Status = 0;
  thread.Parameters = parameters;
  thread.Result_Buffer = static_cast<uint8_t*>(result_buffer);
  thread.Result_Size = result_size;
  thread.Received = 0;
  return thread.Launch();
}

bool HttpGetClass::Is_Busy() { return Instance().Is_Busy(); }

bool HttpGetClass::Get_Result(int32_t& status, int32_t& received) {
  return Instance().Get_Result(status, received);
}

void HttpGetClass::Reset() {
  HttpGetThreadClass& thread = Instance();
  // Once done, the worker has left Run_Request, so the fields can be changed here without a lock.
  if (!thread.Is_Done()) return;
  thread.Status = 0;
  thread.Result_Buffer = nullptr;
  thread.Result_Size = 0;
  thread.Received = 0;
  thread.Clear_Done_Busy();
}
