// Texts written into XML documents that other programs parse: only characters XML 1.0
// allows, as well-formed UTF-8.
//
// Each byte that does not begin a well-formed UTF-8 sequence (each byte of an overlong
// form, a surrogate or a value past U+10FFFF, a stray continuation byte, a lead byte
// without its continuations) and each character XML 1.0 does not allow (NUL and the
// other C0 controls but tab, LF and CR; U+FFFE and U+FFFF) is written as
// XML_REPLACEMENT_CHARACTER (U+FFFD). CR is written as "&#13;" (a reader would turn a
// raw one into LF); in an attribute value tab and LF are written as "&#9;" and "&#10;"
// too (a reader would turn them into blanks). The writer chooses which of & < > " it
// writes as entities (& and < always must be, and " in a value between double quotes).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr char XML_REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

struct XMLCharacter {
  size_t Length;  // bytes taken: the sequence, or the one byte that does not begin one
  bool Allowed;   // a character XML 1.0 allows
};

// The UTF-8 sequence at text[at] (at < length). XML 1.0 allows tab, LF, CR,
// U+0020..U+D7FF, U+E000..U+FFFD and U+10000..U+10FFFF.
inline XMLCharacter Next_XML_Character(const char* text, size_t length, size_t at) {
  const auto byte = [&](size_t i) { return i < length ? uint8_t(text[i]) : uint8_t(0); };
  const auto continuation = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const uint8_t lead = byte(at);
  const uint8_t second = byte(at + 1);
  if (lead < 0x80) return {1, lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r'};
  if (lead >= 0xC2 && lead <= 0xDF && continuation(at + 1)) return {2, true};
  if (lead >= 0xE0 && lead <= 0xEF && continuation(at + 1) && continuation(at + 2)) {
    if (lead == 0xE0 && second < 0xA0) return {1, false};   // overlong
    if (lead == 0xED && second >= 0xA0) return {1, false};  // a surrogate
    // U+FFFE and U+FFFF are well-formed but not characters XML carries.
    return {3, !(lead == 0xEF && second == 0xBF && byte(at + 2) >= 0xBE)};
  }
  if (lead >= 0xF0 && lead <= 0xF4 && continuation(at + 1) && continuation(at + 2) &&
      continuation(at + 3)) {
    if (lead == 0xF0 && second < 0x90) return {1, false};   // overlong
    if (lead == 0xF4 && second >= 0x90) return {1, false};  // past U+10FFFF
    return {4, true};
  }
  return {1, false};
}

// Appends text (length bytes) as described above; `entities` lists which of & < > "
// become entities.
template <typename String>
void Append_XML_Characters(String& out, const char* text, size_t length, const char* entities,
                           bool attribute) {
  for (size_t at = 0; at < length;) {
    const XMLCharacter character = Next_XML_Character(text, length, at);
    if (!character.Allowed) {
      out += XML_REPLACEMENT_CHARACTER;
      at += character.Length;
      continue;
    }
    const char c = text[at];
    const bool entity = c != '\0' && std::strchr(entities, c) != nullptr;
    if (entity && c == '&') out += "&amp;";
    else if (entity && c == '<') out += "&lt;";
    else if (entity && c == '>') out += "&gt;";
    else if (entity && c == '"') out += "&quot;";
    else if (c == '\r') out += "&#13;";
    else if (c == '\t' && attribute) out += "&#9;";
    else if (c == '\n' && attribute) out += "&#10;";
    else out.append(text + at, character.Length);
    at += character.Length;
  }
}
