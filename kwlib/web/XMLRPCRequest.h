// XMLRPCRequestClass: calls one XML-RPC method. Submit writes the methodCall document
// from the method name and typed parameters (values typed "string", in any case, have
// ", &, < and > escaped; nothing else is escaped) and posts it as text/xml; the raw
// reply is copied into the caller's buffer (one read of result size bytes, no
// terminator). The reply is not examined; an HTTP status outside 200-299 is a failure
// (status 2, the error page stored as any reply).
//
// The process-wide request object is built before main runs. Its session and
// connection stay open from one request to the next while the URL's scheme, host and
// port stay the same; a different one, or any failure, closes both first. TLS (with
// verified certificates) when secure is set or the URL is https.
//
// Status: 0 success, 1 failed before a request existed, 2 failed while sending or
// receiving. Never submit while busy; the result buffer must live until done.
#pragma once

#include <cstdint>

#include "KWCore/DynamicArray.h"
#include "web/HttpRequestThread.h"

class XMLRPCRequestThreadClass : public HttpRequestThreadClass {
 public:
  XMLRPCRequestThreadClass();
  ~XMLRPCRequestThreadClass() override;

  const KW_string& Get_Request() const { return Request; }

 protected:
  void Run_Request() override;

 private:
  friend class XMLRPCRequestClass;
  int32_t Run_Exchange();
  void Forget_Connection();

  KW_string Url;
  DynamicArrayClass<KW_string> Parameter_Types;
  DynamicArrayClass<KW_string> Parameter_Values;
  int32_t Parameter_Count = 0;
  // Reply arrays read by Get_Result; nothing fills them.
  DynamicArrayClass<KW_string> Reply_First;
  DynamicArrayClass<KW_string> Reply_Second;
  KW_string Request;
  KW_string Method_Name;
  HttpHandle Connection = nullptr;
  HttpHandle Session = nullptr;
  // What the open connection was made for.
  KW_wstring Connected_Scheme;
  KW_wstring Connected_Host;
  uint16_t Connected_Port = 0;
  uint8_t* Result_Buffer = nullptr;
  int32_t Result_Size = 0;
  uint32_t Reply_Word = 0;
  bool Secure = false;
};

class XMLRPCRequestClass {
 public:
  // Non-zero when the thread was started.
  static int32_t Submit(const KW_string& url, const char* method_name, bool secure, const char** parameter_types,
                        const char** parameter_values, int32_t parameter_count, void* result_buffer,
                        int32_t result_size);
  // False and all outputs 0 until done; then the status, 0, null, null, 0.
  static bool Get_Result(int32_t& status, uint32_t& reply_word, const KW_string*& first_reply,
                         const KW_string*& second_reply, int32_t& reply_count);
  // The process-wide request object.
  static XMLRPCRequestThreadClass& Get_Request_Thread();
};
