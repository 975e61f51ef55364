// FileUploadClass: sends one local file to a url with an HTTP PUT (libcurl's easy
// interface), blocking the caller until the transfer ends. The size is the file's
// 64-bit size; no "Expect: 100-continue" is sent and no redirect is followed; https is
// verified TLS (the system store, or the file named by KW_TLS_CA_FILE). Only http and
// https urls are taken (any other fails as libcurl's "Unsupported protocol", with no
// connection made and no file touched); the path and query go out percent-encoded
// once (Http_Encode_Url). Bounds: the request layer's connect time-out (60 s), and a
// silence bound: no byte moved for the layer's send/receive time (30 s) ends the upload
// with libcurl's time-out text. The whole transfer has no limit: a slow server that
// keeps taking bytes is waited for. The reply body is discarded.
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

  // False for an empty path or url, a file that cannot be read or is not a regular file
  // (a FIFO or device at the path is refused without waiting), or a failed transfer.
  bool Upload();

  KW_string File_Path;
  KW_string Url;
};
