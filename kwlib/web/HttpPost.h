// HttpPostClass: one POST at a time, its body built as URL-encoded fields, a JSON text
// or a multipart form of small text files, the reply copied into the caller's buffer
// (one read of result size bytes, no room kept for a terminator). Status: 0 success,
// 1 failed before a request existed, 2 failed at or after sending, or the server
// answered outside 200-299 (the reply is still stored). An https URL goes over TLS with
// verified certificates.
//
// Names, values and extra headers are copied by Submit; the JSON text and the result
// buffer are only pointed to and must live until done. Never submit while busy. There
// is no reset: results stay readable until the next Submit.
#pragma once

#include <cstdint>

#include "KWCore/DynamicArray.h"
#include "web/HttpRequestThread.h"

inline constexpr char HTTP_POST_BOUNDARY[] = "-------------------------KETTLEWICK-------------------------";

class HttpPostThreadClass : public HttpRequestThreadClass {
 public:
  // The formatted headers with the extra headers must fit this many bytes.
  static constexpr size_t HEADER_BUFFER_SIZE = 1024;

  HttpPostThreadClass();
  ~HttpPostThreadClass() override;

 protected:
  void Run_Request() override;

 private:
  friend class HttpPostClass;
  int32_t Run_Exchange();
  KW_string Build_Body() const;
  KW_string Build_Headers(size_t body_length) const;

  KW_string Url;
  KW_string Extra_Headers;
  DynamicArrayClass<KW_string> Field_Names;
  DynamicArrayClass<KW_string> Field_Values;
  int32_t Field_Count = 0;
  uint8_t* Result_Buffer = nullptr;
  int32_t Result_Size = 0;
  const char* JSON_Text = nullptr;
  int32_t JSON_Length = 0;
  bool URL_Encoded = false;
  bool JSON = false;
};

class HttpPostClass {
 public:
  // Non-zero when the thread was started. extra_headers: whole "\r\n"-ended lines (null:
  // none), used by the URL-encoded form only. A non-zero json_length selects the JSON
  // form (the whole zero-terminated json_text is sent).
  static int32_t Submit(const KW_string& url, const char** field_names, const char** field_values,
                        int32_t field_count, void* result_buffer, int32_t result_size, bool url_encoded,
                        const char* extra_headers, int32_t json_length, const char* json_text);
  static bool Is_Busy();
  // Blocks until the submitted exchange is done (at once when none is running).
  static void Wait_While_Busy();
  // Whether the client's worker thread (running or waiting for the next submit) exists.
  static bool Has_Worker_Thread_For_Testing();
  // False with both outputs 0 until done; then the status and the bytes stored.
  static bool Get_Result(int32_t& status, int32_t& received);
};
