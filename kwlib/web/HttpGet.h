// HttpGetClass: one GET at a time, its parameters sent form-encoded as the body of the
// GET, the reply copied into the caller's buffer (one read, cut to size - 1 bytes and
// zero-terminated). Status: 0 success (also an empty reply), 1 failed before the
// request was sent, 2 failed while receiving or answered with an HTTP status outside
// 200-299 (the error page is stored as any reply). An https URL is
// fetched over TLS with verified certificates.
//
// Calling order: Is_Busy false, Submit, poll Is_Busy or Get_Result until done,
// Get_Result, optionally Reset. Never submit while busy. The result buffer must stay
// valid until done.
#pragma once

#include <cstdint>

#include "web/HttpRequestThread.h"

class HttpGetThreadClass : public HttpRequestThreadClass {
 public:
  // Encoded parameters with their terminator must fit this many bytes.
  static constexpr size_t PARAMETER_BUFFER_SIZE = 4096;

  HttpGetThreadClass();
  ~HttpGetThreadClass() override;

 protected:
  void Run_Request() override;

 private:
  friend class HttpGetClass;
  int32_t Run_Exchange();

  KW_string Url;
  KW_string Parameters;
  uint8_t* Result_Buffer = nullptr;
  int32_t Result_Size = 0;
};

class HttpGetClass {
 public:
  // Non-zero when the thread was started.
  static int32_t Submit(const KW_string& url, const KW_string& parameters, void* result_buffer, int32_t result_size);
  static bool Is_Busy();
  // False with both outputs 0 until done; then the status and the bytes stored.
  static bool Get_Result(int32_t& status, int32_t& received);
  // Once done: clears the results and the flags; nothing while busy.
  static void Reset();
  // The process-wide request object (made on first use).
  static HttpGetThreadClass& Get_Request_Thread() { return Instance(); }

 private:
  static HttpGetThreadClass& Instance();
};
