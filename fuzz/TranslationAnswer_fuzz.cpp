// The translation service's answer as the game text look-up takes it (any bytes of the
// 4095 the buffer holds): the text is at most one unit per byte up to the first NUL, and
// an answer that is whole UTF-8 there comes back unchanged.
#include <cstdint>
#include <cstring>

#include "FuzzScratch.h"
#include "KWCore/StringConvert.h"
#include "web/GameTextTranslation.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* answer = reinterpret_cast<const char*>(data);
  KW_wstring text;
  Decode_Translation_Answer(answer, size, text);
  size_t length = std::min(size, TRANSLATION_ANSWER_BUFFER - 1);
  if (const void* nul = length == 0 ? nullptr : std::memchr(answer, 0, length)) length = size_t(static_cast<const char*>(nul) - answer);
  Check(text.size() <= length);
  KW_string back;
  Wide_To_UTF8(back, text);
  KW_wstring again;
  UTF8_To_Wide(again, back);
  Check(again == text);
  return 0;
}
