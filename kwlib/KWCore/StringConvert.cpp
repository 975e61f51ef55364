/*
 * Converts text between UTF-8 and UTF-16 and maps code page 437 bytes to UTF-16. Decode_UTF8 and
 * Encode_UTF8 hold the conversion rules and hand their output to a callback, so the string, buffer
 * and prefix forms differ only in where the callback stores it. String forms append to the result,
 * buffer forms count through BoundedWriter, and the prefix form stops at the first character that
 * does not fit. Ill-formed input becomes U+FFFD inside the two templates, so the callers need no
 * error path for it.
 */
#include "KWCore/StringConvert.h"

#include <cstdint>
#include <cstring>

namespace {

// Below 0x10000, so the casts to char16_t lose nothing and one UTF-16 unit is enough.
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

size_t Wide_Length(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool Is_High_Surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool Is_Low_Surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The accepted range of the second byte of a sequence by its lead byte; later bytes
// are always 0x80-0xBF. Leaving out E0 80-9F, F0 80-8F (overlong), ED A0-BF
// (surrogates) and F4 90-BF (beyond U+10FFFF) makes every accepted sequence well formed.
struct LeadInfo {
  int Continuations;  // -1: the byte cannot start a sequence
  uint8_t Low;
  uint8_t High;
};

// The tests for E0 and ED must come before the E1-EF range, which would otherwise give ED the full
// second-byte range. Bytes 80-C1 and F5-FF match no test and fall through to -1.
LeadInfo Lead_Info(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

// Calls put(char16_t) for every UTF-16 unit of the UTF-8 text.
template <typename Put>
void Decode_UTF8(const uint8_t* text, size_t length, Put&& put) {
  size_t i = 0;
  while (i < length) {
    const uint8_t lead = text[i];
    if (lead < 0x80) {
      put(char16_t(lead));
      ++i;
      continue;
    }
    const LeadInfo info = Lead_Info(lead);
    if (info.Continuations < 0) {
      put(char16_t(REPLACEMENT_CHARACTER));
      ++i;
      continue;
    }
    // The shift keeps just the payload bits of the lead: masks 0x1F, 0x0F and 0x07 for one, two
    // and three continuations. E2 82 AC starts with 2 and grows to 0x82, then 0x20AC.
    char32_t code = lead & (0x3F >> info.Continuations);
    int taken = 0;
    while (taken < info.Continuations) {
      const size_t at = i + 1 + size_t(taken);
      const uint8_t low = taken == 0 ? info.Low : 0x80;
      const uint8_t high = taken == 0 ? info.High : 0xBF;
      // The length test comes first so that a truncated sequence never reads past the end.
      if (at >= length || text[at] < low || text[at] > high) break;
      code = (code << 6) | (text[at] & 0x3F);
      ++taken;
    }
    // Skips the lead and the accepted bytes only. The byte that broke the sequence is read again
    // as a new lead, so C3 28 gives U+FFFD followed by "(".
    i += 1 + size_t(taken);
    if (taken < info.Continuations) {
      put(char16_t(REPLACEMENT_CHARACTER));  // the ill-formed part ends before the bad byte
      continue;
    }
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 here, whose upper ten bits give D83D and lower ten DE00.
      code -= 0x10000;
      put(char16_t(0xD800 + (code >> 10)));
      put(char16_t(0xDC00 + (code & 0x3FF)));
    } else {
      put(char16_t(code));
    }
  }
}

// The UTF-8 bytes of one code point; returns their number.
int Encode_Code_Point(char32_t code, char* out) {
  if (code < 0x80) {
    out[0] = char(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = char(0xC0 | (code >> 6));
    out[1] = char(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = char(0xE0 | (code >> 12));
    out[1] = char(0x80 | ((code >> 6) & 0x3F));
    out[2] = char(0x80 | (code & 0x3F));
    return 3;
  }
  // Reached for 0x10000 and above; out must have room for four bytes.
  out[0] = char(0xF0 | (code >> 18));
  out[1] = char(0x80 | ((code >> 12) & 0x3F));
  out[2] = char(0x80 | ((code >> 6) & 0x3F));
  out[3] = char(0x80 | (code & 0x3F));
  return 4;
}

// Calls put(const char* bytes, int count) once per code point of the UTF-16 text.
template <typename Put>
void Encode_UTF8(const char16_t* text, size_t length, Put&& put) {
  // Reused for each code point, so put must copy the bytes before it returns.
  char bytes[4];
  for (size_t i = 0; i < length; ++i) {
    char32_t code = text[i];
    if (Is_High_Surrogate(text[i]) && i + 1 < length && Is_Low_Surrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i then passes over
      // the low half, which would otherwise be read as unpaired.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (Is_High_Surrogate(text[i]) || Is_Low_Surrogate(text[i])) {
      code = REPLACEMENT_CHARACTER;
    }
    put(bytes, Encode_Code_Point(code, bytes));
  }
}

void Decode_Into(KW_wstring& out, const char* text, size_t length) {
  out.clear();
  // An upper bound: no UTF-8 byte yields more than one unit, and four-byte sequences yield two.
  out.reserve(length);
  Decode_UTF8(reinterpret_cast<const uint8_t*>(text), length,
              [&](char16_t c) { out.push_back(c); });
}

void Encode_Into(KW_string& out, const char16_t* text, size_t length) {
  out.clear();
  // Only a starting size, since a single unit can need three bytes; append grows the string beyond
  // it.
  out.reserve(length);
  Encode_UTF8(text, length,
              [&](const char* bytes, int count) { out.append(bytes, size_t(count)); });
}

// Writes units while they fit size - 1; the result follows the buffer forms' contract.
template <typename Unit>
class BoundedWriter {
 public:
  BoundedWriter(Unit* buffer, size_t size) : Buffer(buffer), Size(size) {}
  void Put(Unit c) {
    // Keeps the last unit free for the NUL. Count goes on rising past the end so that Finish can
    // tell how much was needed.
    if (Size > 0 && Count + 1 < Size) Buffer[Count] = c;
    ++Count;
  }
  int Finish() {
    const size_t needed = Count + 1;
    if (Size == 0) return needed > INT32_MAX ? 0 : int(needed);
    // A partly written text is discarded here: with Size 5 and five bytes of text, needed is 6, so
    // the buffer becomes empty and the result is 0.
    if (needed > Size || needed > INT32_MAX) {
      Buffer[0] = 0;
      return 0;
    }
    Buffer[Count] = 0;
    return int(needed);
  }

 private:
  Unit* Buffer;
  size_t Size;
  size_t Count = 0;
};

// Indexed by the byte minus 0x80; the row comments give the byte at which each pair of rows
// starts.
constexpr char16_t OEM_437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

void UTF8_To_Wide(KW_wstring& out, const char* text) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  Decode_Into(out, text, strlen(text));
}

void UTF8_To_Wide(KW_wstring& out, const KW_string& text) { UTF8_To_Wide(out, text.c_str()); }

void UTF8_To_Wide(const char* text, KW_wstring& target) { UTF8_To_Wide(target, text); }

void Wide_To_UTF8(KW_string& out, const KW_wstring& text) { Wide_To_UTF8(out, text.c_str()); }

void Wide_To_UTF8(KW_string& out, const char16_t* text) {
  if (text == nullptr) {
    out.clear();
    return;
  }
  Encode_Into(out, text, Wide_Length(text));
}

void Wide_To_UTF8_Short(KW_string& out, const KW_wstring& text) {
  char buffer[WIDE_TO_UTF8_SHORT_LIMIT + 1];
  // The limit counts the NUL, which leaves 254 bytes for the text itself.
  const int written = Wide_To_UTF8_Buffer(buffer, WIDE_TO_UTF8_SHORT_LIMIT, text.c_str());
  if (written <= 0) {
    out.clear();
    return;
  }
  out.assign(buffer, size_t(written - 1));
}

int Wide_To_UTF8_Buffer(char* buffer, size_t size_in_bytes, const char16_t* text) {
  // A null buffer is accepted only with size 0, the size query, where BoundedWriter never touches
  // it.
  if (text == nullptr || (buffer == nullptr && size_in_bytes > 0)) return 0;
  BoundedWriter<char> writer(buffer, size_in_bytes);
  Encode_UTF8(text, Wide_Length(text), [&](const char* bytes, int count) {
    for (int i = 0; i < count; ++i) writer.Put(bytes[i]);
  });
  return writer.Finish();
}

int UTF8_To_Wide_Buffer(char16_t* buffer, size_t size_in_units, const char* text) {
  if (text == nullptr || (buffer == nullptr && size_in_units > 0)) return 0;
  BoundedWriter<char16_t> writer(buffer, size_in_units);
  Decode_UTF8(reinterpret_cast<const uint8_t*>(text), strlen(text),
              [&](char16_t c) { writer.Put(c); });
  return writer.Finish();
}

size_t Wide_To_UTF8_Prefix(char* buffer, size_t size_in_bytes, const char16_t* text) {
  if (buffer == nullptr || size_in_bytes == 0) return 0;
  size_t used = 0;
  bool full = false;
  if (text != nullptr) {
    Encode_UTF8(text, Wide_Length(text), [&](const char* bytes, int count) {
      // Once a character is refused, full stays set, so a shorter one later cannot slip in behind
      // the gap. With size 5, "a" and U+1F600 stop at one byte, because 1 + 4 leaves no room for
      // the NUL.
      if (full || used + size_t(count) >= size_in_bytes) {
        full = true;
        return;
      }
      memcpy(buffer + used, bytes, size_t(count));
      used += size_t(count);
    });
  }
  buffer[used] = 0;
  return used;
}

char16_t OEM_Char_To_Wide(unsigned char c) {
  return c < 0x80 ? char16_t(c) : OEM_437_HIGH[c - 0x80];
}

void OEM_To_Wide(KW_wstring& out, const KW_string& text) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = OEM_Char_To_Wide(static_cast<unsigned char>(text[i]));
}
