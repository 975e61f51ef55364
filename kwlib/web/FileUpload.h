// FileUploadClass: sends one local file to a url with an HTTP PUT (libcurl's easy
// interface), blocking the caller until the transfer ends. The size is the file's
// 64-bit size; no "Expect: 100-continue" is sent and no redirect is followed; https is
// verified TLS (the system store, or the file named by KW_TLS_CA_FILE). No time-out is
// set: a server that stops answering blocks the caller. The reply body is discarded.
//
// Result: true when libcurl reports success and the reply's status is 2xx. Failures
// of libcurl write "curl_easy_perform() failed: <libcurl's text>\n" to stderr (another
// status counts as "HTTP response code said error"); a handle that cannot be made
// writes "curl_easy_init failed!\n". libcurl's process-wide start-up is the library
// start-up's.
//
// Thread safety: one object per caller; objects are independent.
#pragma once

#include "platform/Types.h"

class FileUploadClass {
 public:
  FileUploadClass() = default;
  FileUploadClass(const KW_string& file_path, const KW_string& url) : File_Path(file_path), Url(url) {}

  // False for an empty path or url, a file that cannot be read, or a failed transfer.
  bool Upload();

  KW_string File_Path;
  KW_string Url;
};
