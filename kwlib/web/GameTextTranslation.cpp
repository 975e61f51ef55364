/*
 * Replaces a game text with the answer of an HTTP translation service, through a hook installed
 * into the game text code. The hook builds a JSON request, submits it to the process-wide POST
 * client, waits on the calling thread and decodes the answer. A lock and the client's busy state
 * admit one look-up at a time, and the others return at once with their own text.
 */
#include "web/GameTextTranslation.h"

#include <json/json.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "KWCore/StringConvert.h"
#include "KWData/GameText.h"
#include "web/HttpPost.h"

namespace {

// Held from the busy test to the reading of the answer: two look-ups never share the
// one POST object.
std::mutex TranslationLock;

// The bytes up to the last complete UTF-8 character.
size_t Whole_Characters(const char* text, size_t length) {
  // Steps back over at most three continuation bytes to the last lead byte, whose value tells the
  // character's length. For "caf" and a lone C3 the lead asks for 2 bytes and 1 is there, so 3 is
  // returned.
  size_t start = length;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && length - start < 3) --start;
  // No lead byte was found: the text is empty or consists of continuation bytes, and is left as it
  // is.
  if (start == 0) return length;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length - (start - 1) < needed ? start - 1 : length;
}

KW_string Build_Translation_Request(const KW_wstring& text, const KW_string& language, uint32_t string_count) {
  KW_string utf8;
  Wide_To_UTF8(utf8, text);
  Json::Value item(Json::objectValue);
  item["Text"] = utf8;
  item["TextIndex"] = 0;
  Json::Value root(Json::objectValue);
  root["Language"] = language;
  root["StringCount"] = Json::UInt(string_count);
  root["Strings"].append(item);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(root);
#pragma GCC diagnostic pop
}

void Translate_Text(const KW_wstring& text, KW_wstring& out, const KW_string& language, uint32_t string_count,
                    KW_string& translation_request) {
  // Set first, so that each early return below serves the untranslated text.
  out = text;
  if (language.empty() || strcasecmp(language.c_str(), "en") == 0) return;
  // Tried, not waited for: a second look-up must not stall behind a request. The busy test also
  // covers posts made by other users of the client.
  std::unique_lock<std::mutex> lock(TranslationLock, std::try_to_lock);
  if (!lock.owns_lock() || HttpPostClass::Is_Busy()) return;
  translation_request = Build_Translation_Request(text, language, string_count);
  char answer[TRANSLATION_ANSWER_BUFFER] = {};
  // One byte stays zero: the answer is cut at 4095 bytes.
  if (HttpPostClass::Submit(Get_Translation_Url(), nullptr, nullptr, 0, answer, int32_t(sizeof(answer) - 1),
                            false, nullptr, int32_t(translation_request.size()),
                            translation_request.c_str()) == 0) {
    return;
  }
  // wait: row Translate_Text
  HttpPostClass::Wait_While_Busy();
  int32_t status = -1;
  int32_t length = 0;
  // An empty answer counts as a failure; decoding it would blank the text.
  if (!HttpPostClass::Get_Result(status, length) || status != 0 || length == 0) return;
  Decode_Translation_Answer(answer, sizeof(answer) - 1, out);
}

}  // namespace

void Decode_Translation_Answer(const char* answer, size_t length, KW_wstring& out) {
  const size_t text = answer == nullptr ? 0 : std::min(length, TRANSLATION_ANSWER_BUFFER - 1);
  // With no bytes to read, the search is skipped and the length becomes 0.
  const char* nul = text == 0 ? answer : static_cast<const char*>(std::memchr(answer, 0, text));
  const KW_string whole(answer, Whole_Characters(answer, nul == nullptr ? text : size_t(nul - answer)));
  UTF8_To_Wide(out, whole);
}

KW_string Get_Translation_Url() {
  const char* url = std::getenv(TRANSLATION_URL_SETTING);
  if (url != nullptr && url[0] != 0) return url;
  const char* host = std::getenv(TRANSLATION_HOST_SETTING);
  return KW_string("http://") + (host != nullptr && host[0] != 0 ? host : "localhost") + ":9080/Translate/Translate";
}

void Connect_Game_Text_Translation() { Set_Game_Text_Translation_Hook(&Translate_Text); }
