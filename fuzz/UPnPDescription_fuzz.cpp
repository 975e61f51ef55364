// A gateway's root description: any bytes, as the description parser reads them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWNet/UPnPGateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<UPnPDeviceDescription> devices;
  const bool parsed =
      Parse_UPnP_Description(reinterpret_cast<const char*>(data), size, "http://127.0.0.1:1900/root.xml", devices);
  if (parsed == devices.empty()) std::abort();
  return 0;
}
