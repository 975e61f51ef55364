/*
 * Sends one regular file to a url with an HTTP PUT and reports success as a single boolean.
 * Control runs straight down one function: the file is opened, checked and measured through one
 * descriptor, libcurl's easy handle is configured from it, and the blocking transfer and its
 * status decide the result. Every resource has a scoped owner, so an early return needs no
 * clean-up of its own once ownership has passed.
 */
#include "web/FileUpload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/Http.h"

namespace {

struct EasyHandleRelease {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct FileRelease {
  void operator()(FILE* file) const { fclose(file); }
};
struct HeaderListRelease {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Claims the full size of the block, because libcurl treats a smaller count as a write error and
// ends the transfer. Without a callback libcurl would write the reply to stdout.
size_t Discard_Reply(char*, size_t size, size_t count, void*) { return size * count; }

void Report_Perform_Failure(CURLcode code) {
  fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(code));
}

}  // namespace

bool FileUploadClass::Upload() {
  if (File_Path.empty() || Url.empty()) return false;
  // Opened without waiting (a FIFO or device at the path never blocks the open) and
  // taken only when it is a regular file; its size comes from the same descriptor.
  const int fd = open(File_Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  // The non-blocking flag served only the open and is cleared here, so later reads behave
  // normally.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return false;
  }
  // From here the stream owns the descriptor and closes it; only when fdopen fails must it still
  // be closed by hand.
  std::unique_ptr<FILE, FileRelease> file(fdopen(fd, "rb"));
  if (file == nullptr) {
    close(fd);
    return false;
  }
  std::unique_ptr<CURL, EasyHandleRelease> easy(curl_easy_init());
  if (easy == nullptr) {
    fprintf(stderr, "curl_easy_init failed!\n");
    return false;
  }
  // A header name with nothing after the colon tells libcurl to leave that header out.
  std::unique_ptr<curl_slist, HeaderListRelease> headers(curl_slist_append(nullptr, "Expect:"));
  CURL* handle = easy.get();
  // A null read function selects libcurl's default, which calls fread on the FILE given as
  // CURLOPT_READDATA.
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
  const std::string url = Http_Encode_Url(Url);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_READDATA, file.get());
  curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(status.st_size));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard_Reply);
  // A silent server ends the upload; a slow one that keeps taking bytes does not.
  int32_t connect_ms = 0, send_ms = 0, receive_ms = 0;
  Http_Get_Default_Timeouts(connect_ms, send_ms, receive_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(connect_ms));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl takes whole seconds here and 0 would switch the check off, hence the floor of 1: 30000
  // ms gives 30, 500 ms gives 1.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(std::max<int32_t>(1, std::max(send_ms, receive_ms) / 1000)));
  if (!Http_Set_Up_Protocols(handle) || !Http_Set_Up_TLS(handle)) return false;
  // wait: row FileUploadClass::Upload
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    Report_Perform_Failure(result);
    return false;
  }
  long response = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response);
  // libcurl reports success for a completed exchange whatever its status, so a 301 or 403 reaches
  // this point and is turned into a failure here.
  if (response < 200 || response > 299) {
    Report_Perform_Failure(CURLE_HTTP_RETURNED_ERROR);
    return false;
  }
  return true;
}
