/*
 * Builds an XML-RPC call in Submit and posts it from one shared request object, whose Run_Request
 * does the exchange. Submit fills that object's fields and then launches it; Run_Exchange reads
 * them, keeps the session and connection for the next call, and copies the reply into the caller's
 * buffer. Get_Result hands out the status only once the object reports that it is done. Since all
 * calls share the one object, a submit must wait for the exchange before it to end.
 */
#include "web/XMLRPCRequest.h"

#include <strings.h>

#include <cstring>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"

namespace {

// Built before main runs, as the request object of this client is.
XMLRPCRequestThreadClass& XMLRPCRequestThread = Process_Request_Object<XMLRPCRequestThreadClass>();

// Reads the last error itself, so it has to run before any cleanup call that could replace that
// error.
void XMLRPC_Trace_Failure(const char* format) {
  if (Get_Debug_Print_Flag()) Debug_Printf(format, int32_t(Http_Get_Last_Error()));
}

// Each character is replaced on its own, so an ampersand that already begins an entity is escaped
// again: callers pass raw text. The value must not be null; Submit turns null into an empty text
// first.
KW_string Escape_String_Value(const char* value) {
  KW_string out;
  for (const char* at = value; *at != 0; ++at) {
    switch (*at) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += *at;
    }
  }
  return out;
}

}  // namespace

XMLRPCRequestThreadClass::XMLRPCRequestThreadClass() : HttpRequestThreadClass("XMLRPCRequestThread") {}

// The open handles are deliberately left open: they live until the process ends.
XMLRPCRequestThreadClass::~XMLRPCRequestThreadClass() { Stop_Exchange(); }

// Closes the connection before the session it was made from. Clearing both pointers makes a second
// call harmless and tells Run_Exchange to open new ones.
void XMLRPCRequestThreadClass::Forget_Connection() {
  if (Connection != nullptr) Http_Close_Handle(Connection);
  if (Session != nullptr) Http_Close_Handle(Session);
  Connection = nullptr;
  Session = nullptr;
}

// Only a failure is written: Submit has already set Status to 0, which then stands for success.
void XMLRPCRequestThreadClass::Run_Request() {
  const int32_t status = Run_Exchange();
  if (status != 0) Status = status;
}

// Returns 1 while no request exists yet and 2 once sending has begun or the server has answered
// with an error status.
int32_t XMLRPCRequestThreadClass::Run_Exchange() {
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, Url);
  HttpUrlComponents parts;
  if (!Http_Crack_Url(wide_url, parts)) {
    XMLRPC_Trace_Failure("XMLRPCRequestThreadClass: Failed to crack url, error code %d\n");
    return 1;
  }
  // An open connection serves only the server it was made for.
  if (Connection != nullptr &&
      (parts.Scheme != Connected_Scheme || parts.Host != Connected_Host || parts.Port != Connected_Port)) {
    Forget_Connection();
  }
  if (Session == nullptr) {
    Session = Http_Open(u"ZELXMLRPCRequest");
    if (Session == nullptr) {
      XMLRPC_Trace_Failure("XMLRPCRequestThreadClass:Failed to open WinHTTP handle, error code %d\n");
      return 1;
    }
  }
  if (Connection == nullptr) {
    Connection = Http_Connect(Session, parts.Host.c_str(), parts.Port);
    if (Connection == nullptr) {
      XMLRPC_Trace_Failure("XMLRPCRequestThreadClass: Failed to connect to server, error code %d\n");
      // The session goes too, so the next request starts from nothing and not from a half-open
      // pair.
      Forget_Connection();
      return 1;
    }
    // Stored only after the connect succeeded, so these three fields describe an open connection
    // whenever Connection is set.
    Connected_Scheme = parts.Scheme;
    Connected_Host = parts.Host;
    Connected_Port = parts.Port;
  }
  HttpExchangeHandles handles(this);
  // TLS is chosen for each request, by the caller's flag or by the url's scheme, whichever asks
  // for it.
  handles.Request = Http_Open_Request(Connection, u"POST", parts.Path.c_str(), nullptr,
                                      u"text/html,application/xhtml+xml,application/xml", Secure || parts.Secure);
  // A request that could not be tracked counts as failed even though its handle is open, hence the
  // close below.
  if (handles.Request == nullptr || !Track_Request(handles.Request)) {
    XMLRPC_Trace_Failure("Failed to open new POST request to server, error code %d\n");
    handles.Close_Request();
    Forget_Connection();
    return 1;
  }
  // These flags would ignore certificate errors; the layer refuses them and the request
  // goes on with full checks.
  const uint32_t flags = HTTP_SECURITY_FLAG_IGNORE_UNKNOWN_CA | HTTP_SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                         HTTP_SECURITY_FLAG_IGNORE_CERT_CN_INVALID | HTTP_SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  // A refusal is only traced and does not end the exchange.
  if (!Http_Set_Option(handles.Request, HTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
    XMLRPC_Trace_Failure("Failed to set http options. Error code %d\n");
  }
  // The header's length, the length given to the send and the bytes sent all come from this one
  // copy, so they agree.
  const KW_string document = Request;
  char headers[512];
  // The fixed text takes 67 characters and the number at most 11, so the 512 bytes are never
  // filled.
  std::snprintf(headers, sizeof(headers), "Content-Length: %d\r\nCache-Control: no-cache\r\nContent-Type: text/xml\r\n",
                int32_t(document.size()));
  KW_wstring wide_headers;
  UTF8_To_Wide(wide_headers, headers);
  const uint32_t length = uint32_t(document.size());
  // Shared exit for failures after the request was opened. The trace comes first, while the last
  // error is still that of the failed call, and the connection is dropped so that the next request
  // does not reuse a broken one.
  const auto fail = [&](const char* format) {
    XMLRPC_Trace_Failure(format);
    handles.Close_Request();
    Forget_Connection();
    return 2;
  };
  if (!Http_Send_Request(handles.Request, wide_headers.c_str(), document.data(), length, length)) {
    return fail("Failed to send XMLRPC request to server, error code %d\n");
  }
  if (!Http_Receive_Response(handles.Request)) return fail("Failed to receive POST response from web server, error code %d\n");
  // An error page is not a success, though its body is stored as any reply.
  const uint32_t http_status = Http_Get_Status_Code(handles.Request);
  const bool http_ok = http_status >= 200 && http_status <= 299;
  if (!http_ok && Get_Debug_Print_Flag()) {
    Debug_Printf("XMLRPCRequestThreadClass: HTTP status %d from web server\n", int32_t(http_status));
  }
  // Without a buffer the body is not read, and the result rests on the HTTP status alone.
  if (Result_Buffer != nullptr && Result_Size > 0) {
    // The zeros end a reply shorter than the buffer: with a size of 8, a reply of 3 bytes is
    // followed by 5 zeros. A reply that fills the buffer has no zero after it.
    std::memset(Result_Buffer, 0, size_t(Result_Size));
    uint32_t read = 0;
    // A failed read is no reply (its bytes are not the whole body): the exchange fails.
    if (!Http_Read_Data(handles.Request, Result_Buffer, uint32_t(Result_Size), &read)) {
      return fail("Failed to read POST response data from web server, error code %d\n");
    }
  }
  // An error status such as 404 gives 2 but keeps the connection, since the exchange itself
  // worked.
  return http_ok ? 0 : 2;
}

XMLRPCRequestThreadClass& XMLRPCRequestClass::Get_Request_Thread() { return XMLRPCRequestThread; }

int32_t XMLRPCRequestClass::Submit(const KW_string& url, const char* method_name, bool secure,
                                   const char** parameter_types, const char** parameter_values,
                                   int32_t parameter_count, void* result_buffer, int32_t result_size) {
  if (Get_Debug_Print_Flag()) Debug_Printf("XMLRPCRequestClass::Submit - url = %s\n", url.c_str());
  XMLRPCRequestThreadClass& thread = XMLRPCRequestThread;
  // Comes before the first field is written, because the exchange reads these same fields.
  thread.Begin_Submit();
  thread.Url = url;
  thread.Status = 0;
  thread.Result_Buffer = static_cast<uint8_t*>(result_buffer);
  thread.Result_Size = result_size;
  // A negative count is taken as no parameters, so the loops below do not run.
  thread.Parameter_Count = parameter_count > 0 ? parameter_count : 0;
  thread.Parameter_Types.Clear();
  thread.Parameter_Values.Clear();
  thread.Method_Name = method_name != nullptr ? method_name : "";
  thread.Secure = secure;
  for (int32_t i = 0; i < thread.Parameter_Count; ++i) {
    // A missing array or a null entry becomes an empty text, so the two arrays stay the same
    // length and share their indexes.
    const char* type = parameter_types != nullptr && parameter_types[i] != nullptr ? parameter_types[i] : "";
    const char* value = parameter_values != nullptr && parameter_values[i] != nullptr ? parameter_values[i] : "";
    thread.Parameter_Types.Add(type);
    // The type is compared without regard to case, but the element written below keeps the
    // caller's spelling.
    thread.Parameter_Values.Add(strcasecmp(type, "string") == 0 ? Escape_String_Value(value) : KW_string(value));
  }
  KW_string& document = thread.Request;
  document = "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>" + thread.Method_Name + "</methodName>\n<params>\n";
  for (int32_t i = 0; i < thread.Parameter_Count; ++i) {
    const KW_string& type = thread.Parameter_Types[i];
    document += "<param>\n<value><" + type + ">" + thread.Parameter_Values[i] + "</" + type + "></value>\n</param>\n";
  }
  document += "</params>\n</methodCall>\n";
  return thread.Launch();
}

bool XMLRPCRequestClass::Get_Result(int32_t& status, uint32_t& reply_word, const KW_string*& first_reply,
                                    const KW_string*& second_reply, int32_t& reply_count) {
  XMLRPCRequestThreadClass& thread = XMLRPCRequestThread;
  status = 0;
  reply_word = 0;
  first_reply = nullptr;
  second_reply = nullptr;
  reply_count = 0;
  // Until then the exchange may still be writing Status, so it is not looked at.
  if (!thread.Is_Done()) return false;
  status = thread.Status;
  reply_word = thread.Reply_Word;
  reply_count = thread.Reply_First.Get_Count();
  if (reply_count != 0) {
    first_reply = thread.Reply_First.Get_Items();
    second_reply = thread.Reply_Second.Get_Items();
  }
  return true;
}
