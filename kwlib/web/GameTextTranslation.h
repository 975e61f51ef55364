// The translation request of game text: connects GameTextClass's translation hook to
// the HTTP translation service. Once connected, a found text whose table's translation
// language is set and is not English ("en" in any case, the whole text) is posted to
// the service as a JSON document (jsoncpp's StyledWriter: "Language", "StringCount" =
// the table's count, "Strings" = [{"Text": the text in UTF-8, "TextIndex": 0}]) and
// the service's UTF-8 answer replaces it. Any failure keeps the text.
//
// Service address: http://<KW_TRANSLATION_HOST, default "localhost">:9080/Translate/Translate,
// or the whole URL in KW_TRANSLATION_URL. The answer is read into a 4096-byte buffer
// with at most 4095 bytes (an incomplete last character is dropped).
//
// One request runs at a time in the process: a look-up that finds the POST client or
// another translation in progress serves its text untranslated, never queued. Nothing
// connects this by itself.
#pragma once

#include "platform/Types.h"

inline constexpr char TRANSLATION_HOST_SETTING[] = "KW_TRANSLATION_HOST";
inline constexpr char TRANSLATION_URL_SETTING[] = "KW_TRANSLATION_URL";
inline constexpr size_t TRANSLATION_ANSWER_BUFFER = 4096;

// Installs the translation hook of game text.
void Connect_Game_Text_Translation();
// The service's URL from the settings.
KW_string Get_Translation_Url();
// The translation an answer of `length` bytes gives: its bytes up to the first NUL, at
// most TRANSLATION_ANSWER_BUFFER - 1 of them, without an incomplete last character, read
// as UTF-8.
void Decode_Translation_Answer(const char* answer, size_t length, KW_wstring& out);
