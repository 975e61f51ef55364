// A logging properties file's bytes as the logging start-up checks them before the
// logging library configures from them (Check_Logging_Properties: the properties load,
// their substitutions measured, the appender classes named). Whatever the text, the
// check ends within the limits and a refusal is one of the start-up's reasons.
#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "KWDebug/LogManager.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KW_string refusal;
  const bool taken = Check_Logging_Properties(data, size, refusal);
  if (taken) {
    Check(refusal.empty() && size <= LOG_PROPERTIES_SIZE_LIMIT);
  } else if (!refusal.empty()) {
    Check(refusal.rfind("it is larger than ", 0) == 0 || refusal.rfind("their substitutions expand past ", 0) == 0 ||
          refusal.rfind("they name the appender class ", 0) == 0);
  }
  return 0;
}
