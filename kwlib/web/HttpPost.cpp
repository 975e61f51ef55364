/*
 * Runs one POST at a time on a worker thread and puts the reply into a buffer the caller owns.
 * Submit loads a single process-wide object between Begin_Submit and Launch; the worker then
 * builds the whole body in memory, derives the headers from its size, and sends the two in
 * separate steps. The flags URL_Encoded and JSON pick the form in both builders, which must test
 * them in the same order so that the content type matches the body.
 */
#include "web/HttpPost.h"

#include <cstring>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"

namespace {

// Passes the error code alone, so formats given to it may hold a single %d and no %s, unlike those
// of the GET client.
void Post_Trace_Failure(const char* format) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, int32_t(Http_Get_Last_Error()));
}

}  // namespace

HttpPostThreadClass::HttpPostThreadClass() : HttpRequestThreadClass("HttpPostThread") {}

// Ends the worker while the strings and field lists it reads still exist; they are destroyed right
// after this body.
HttpPostThreadClass::~HttpPostThreadClass() { Stop_Exchange(); }

KW_string HttpPostThreadClass::Build_Body() const {
  KW_string body;
  // Tested first, so URL-encoded wins when JSON is set too. Fields are joined exactly as passed:
  // a=1 and b=2 become "a=1&b=2", and no fields give an empty body.
  if (URL_Encoded) {
    for (int32_t i = 0; i < Field_Count; ++i) {
      if (i > 0) body += '&';
      body += Field_Names[i] + "=" + Field_Values[i];
    }
    return body;
  }
  if (JSON) return JSON_Text != nullptr ? KW_string(JSON_Text) : KW_string();
  for (int32_t i = 0; i < Field_Count; ++i) {
    const KW_string& name = Field_Names[i];
    // A delimiter line is two dashes plus the boundary, on top of the dashes the boundary itself
    // starts with.
    body += "--";
    body += HTTP_POST_BOUNDARY;
    // The name serves twice: a field "log" is sent as name="log" with filename=".\log.txt". The
    // empty line at the end separates the part's headers from its value.
    body += "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\".\\" + name +
            ".txt\"\r\nContent-Type: text/plain\r\n\r\n";
    body += Field_Values[i];
    body += "\r\n";
  }
  // The two extra dashes after the boundary mark the end of the form. With no fields this closing
  // line is the whole body.
  body += "--";
  body += HTTP_POST_BOUNDARY;
  body += "--\r\n";
  return body;
}

KW_string HttpPostThreadClass::Build_Headers(size_t body_length) const {
  // The length is written out here because Run_Exchange passes zero lengths to Http_Send_Request
  // and writes the body afterwards.
  KW_string headers = "Content-Length: " + std::to_string(body_length) + "\r\nCache-Control: no-cache\r\n";
  if (URL_Encoded) return headers + "Content-Type: application/x-www-form-urlencoded\r\n" + Extra_Headers;
  if (JSON) return headers + "Content-Type: application/json\r\n";
  // The boundary is announced without the two leading dashes that Build_Body puts before it; both
  // use the same constant and must stay in step.
  return headers + "Content-Type: multipart/form-data; boundary=" + HTTP_POST_BOUNDARY + "\r\n";
}

void HttpPostThreadClass::Run_Request() {
  const int32_t status = Run_Exchange();
  if (status != 0) Status = status;
}

int32_t HttpPostThreadClass::Run_Exchange() {
  const KW_string body = Build_Body();
  const KW_string headers = Build_Headers(body.size());
  // One byte is counted for a terminator, so 1023 header bytes pass and 1024 fail. The body limit
  // keeps the uint32_t cast in the write below from cutting its size.
  if (headers.size() + 1 > HEADER_BUFFER_SIZE || body.size() > UINT32_MAX) {
    if (Get_Debug_Print_Flag()) Debug_Printf("HttpPostThreadClass: Headers too long\n");
    return 1;
  }
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, Url);
  HttpExchangeHandles handles(this);
  static constexpr HttpOpenFailureTexts TEXTS = {
      "HttpPostThreadClass: Failed to crack url, error code %d\n",
      "HttpPostThreadClass:Failed to open WinHTTP handle, error code %d\n",
      "HttpPostThreadClass: Failed to connect to server, error code %d\n",
      "HttpPostThreadClass: Failed to open new POST request to server, error code %d\n"};
  if (!Open_Exchange(handles, wide_url, u"HttpPost", u"POST", TEXTS, Post_Trace_Failure)) return 1;
  KW_wstring wide_headers;
  UTF8_To_Wide(wide_headers, headers);
  // Only the headers go out here; the body must follow before the response is asked for.
  if (!Http_Send_Request(handles.Request, wide_headers.c_str(), nullptr, 0, 0)) {
    Post_Trace_Failure("HttpPostThreadClass: Failed to send request to server, error code %d\n");
    return 2;
  }
  uint32_t written = 0;
  // Bytes sent before a failed write are the server's to drop: a body is not resumed,
  // the exchange fails.
  if (!Http_Write_Data(handles.Request, body.data(), uint32_t(body.size()), &written)) {
    Post_Trace_Failure("HttpPostThreadClass: Failed to write POST data to server, error code %d\n");
    return 2;
  }
  if (!Http_Receive_Response(handles.Request)) {
    Post_Trace_Failure("HttpPostThreadClass: Failed to receive POST response from web server, error code %d\n");
    return 2;
  }
  // An error page is not a success, though its body is stored as any reply.
  const uint32_t http_status = Http_Get_Status_Code(handles.Request);
  const bool http_ok = http_status >= 200 && http_status <= 299;
  if (!http_ok && Get_Debug_Print_Flag()) {
    Debug_Printf("HttpPostThreadClass: HTTP status %d from web server\n", int32_t(http_status));
  }
  if (Result_Buffer != nullptr && Result_Size > 0) {
    // Clearing first leaves zeros after a short reply: 5 bytes in a 16-byte buffer leave 11 zeros.
    // A reply of 16 bytes or more leaves none, so callers must go by the received count.
    std::memset(Result_Buffer, 0, size_t(Result_Size));
    uint32_t read = 0;
    // A failed read is no reply (its bytes are not the whole body): not counted.
    if (!Http_Read_Data(handles.Request, Result_Buffer, uint32_t(Result_Size), &read)) {
      Post_Trace_Failure("HttpPostThreadClass: Failed to read POST response data from web server, error code %d\n");
      return 2;
    }
    Received = int32_t(read);
  }
  return http_ok ? 0 : 2;
}

namespace {

HttpPostThreadClass& Post_Instance() { return Process_Request_Object<HttpPostThreadClass>(); }

}  // namespace

int32_t HttpPostClass::Submit(const KW_string& url, const char** field_names, const char** field_values,
                              int32_t field_count, void* result_buffer, int32_t result_size, bool url_encoded,
                              const char* extra_headers, int32_t json_length, const char* json_text) {
  if (Get_Debug_Print_Flag()) Debug_Printf("HttpPostClass::Submit - url = %s\n", url.c_str());
  HttpPostThreadClass& thread = Post_Instance();
  // Waits for a running exchange to finish before the fields it reads are replaced, and marks the
  // object busy.
  thread.Begin_Submit();
  thread.Url = url;
  thread.Status = 0;
  thread.Result_Buffer = static_cast<uint8_t*>(result_buffer);
  thread.Result_Size = result_size;
  thread.Received = 0;
  // A negative count becomes 0, so the loops here and in Build_Body do not run.
  thread.Field_Count = field_count > 0 ? field_count : 0;
  thread.Field_Names.Clear();
  thread.Field_Values.Clear();
  thread.URL_Encoded = url_encoded;
  // Cleared on each submit, so a JSON text pointer left from an earlier one is not read again.
  thread.JSON = false;
  if (json_length != 0) {
    thread.JSON_Length = json_length;
    thread.JSON_Text = json_text;
    thread.JSON = true;
  }
  thread.Extra_Headers = extra_headers != nullptr ? extra_headers : "";
  for (int32_t i = 0; i < thread.Field_Count; ++i) {
    // A null array or entry becomes an empty string instead of being skipped, which keeps both
    // lists at Field_Count entries and each name beside its value.
    thread.Field_Names.Add(field_names != nullptr && field_names[i] != nullptr ? field_names[i] : "");
    thread.Field_Values.Add(field_values != nullptr && field_values[i] != nullptr ? field_values[i] : "");
  }
  // Launch takes Worker_Lock before it wakes or starts the worker, so the fields set above are
  // visible to it. If it returns 0, the busy mark is cleared again.
  return thread.Launch();
}

bool HttpPostClass::Is_Busy() { return Post_Instance().Is_Busy(); }

void HttpPostClass::Wait_While_Busy() { Post_Instance().Wait_While_Busy(); }

bool HttpPostClass::Has_Worker_Thread_For_Testing() { return Post_Instance().Is_Thread_Running(); }

bool HttpPostClass::Get_Result(int32_t& status, int32_t& received) {
  return Post_Instance().Get_Result(status, received);
}
