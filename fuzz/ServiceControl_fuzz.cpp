// Service control messages of any size and content: a request parses only when it is
// exactly 8 bytes of a known kind, a reply only when it is exactly 32 bytes; whatever
// parses encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ServiceManager.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServiceRequestStruct request;
  if (Parse_Service_Request(data, size, request)) {
    Check(size == SERVICE_REQUEST_SIZE);
    Check(request.Kind == SERVICE_REQUEST_QUERY || request.Kind == SERVICE_REQUEST_CONTROL);
    uint8_t again[SERVICE_REQUEST_SIZE];
    Encode_Service_Request(request, again);
    Check(memcmp(again, data, size) == 0);
  } else {
    Check(size != SERVICE_REQUEST_SIZE || data[0] != SERVICE_REQUEST_CONTROL || data[1] != 0 ||
          data[2] != 0 || data[3] != 0);
  }
  int32_t result = 0;
  ServiceStatusStruct status;
  if (Parse_Service_Reply(data, size, result, status)) {
    Check(size == SERVICE_REPLY_SIZE);
    uint8_t again[SERVICE_REPLY_SIZE];
    Encode_Service_Reply(result, status, again);
    Check(memcmp(again, data, size) == 0);
  } else {
    Check(size != SERVICE_REPLY_SIZE);
  }
  return 0;
}
