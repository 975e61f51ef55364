// A gateway's SOAP answer to QueryStateVariable: any bytes, as the answer parser reads them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KWNet/UPnPGateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value;
  const int32_t result = Parse_UPnP_Query_Answer(reinterpret_cast<const char*>(data), size, value);
  if ((result == UPNP_S_OK) == value.empty()) std::abort();
  return 0;
}
