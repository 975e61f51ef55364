// Address texts: parsing any text, then the text forms of what was parsed read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KWNet/IPAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const IPAddressClass address(text.c_str());
  // The colon form parses back to the same value.
  const IPAddressClass again(address.As_String_With_Colon());
  if (!(again == address)) std::abort();
  return 0;
}
