/*
 * Converts between bytes and Base64 text, in the standard or the URL-safe alphabet. The block
 * functions work as streams: a state object carries the position within the current group and the
 * bits not yet written, so input may be split anywhere between calls. An encoded stream needs the
 * end function once after its last block, which the one-shot encoder calls itself.
 */
#include "KWCore/Base64.h"

#include <climits>

#include "KWCore/Assert.h"

static_assert(BASE64_DECODE_TABLE['+' - BASE64_FIRST_TABLE_CHAR] == 62);
static_assert(BASE64_URL_DECODE_TABLE['+' - BASE64_FIRST_TABLE_CHAR] == -1);
static_assert(BASE64_URL_DECODE_TABLE['_' - BASE64_FIRST_TABLE_CHAR] == 63);
static_assert(BASE64_DECODE_TABLE['_' - BASE64_FIRST_TABLE_CHAR] == -1);

namespace {

// The largest inputs whose results (the encoder's end included) still fit an int.
constexpr size_t MAX_ENCODE_LENGTH = size_t(INT_MAX / 4) * 3 - 3;
constexpr size_t MAX_DECODE_LENGTH = size_t(INT_MAX) - 1;

inline const char* Alphabet(bool url_safe) {
  return url_safe ? BASE64_URL_ALPHABET : BASE64_ALPHABET;
}

}  // namespace

signed char Base64_Decode_Value(char character, bool url_safe) {
  const int index = int(static_cast<unsigned char>(character)) - BASE64_FIRST_TABLE_CHAR;
  if (index < 0 || index >= BASE64_DECODE_TABLE_SIZE) return -1;
  return (url_safe ? BASE64_URL_DECODE_TABLE : BASE64_DECODE_TABLE)[size_t(index)];
}

char Base64_Alphabet_Char(int index, bool url_safe) {
  if (index < 0 || index > 63) return '=';
  return Alphabet(url_safe)[index];
}

// The first two bytes of a group yield one character each, the third two; partial holds the
// leftover bits, already shifted into place for the next character. The byte 0x4D gives index 19
// ('T') and partial 16, which the end function turns into 'Q' and "==", so "TQ==".
int Base64_Encode_Block(const void* data, size_t length, char* out, Base64EncoderState& state,
                        bool url_safe) {
  if (length > MAX_ENCODE_LENGTH) return 0;
  KW_ASSERT(state.Step >= 0 && state.Step <= 2);
  const char* alphabet = Alphabet(url_safe);
  const auto* in = static_cast<const uint8_t*>(data);
  // The assert above is non-fatal, so execution can go on with a bad step, which is replaced by 0.
  int step = (state.Step >= 0 && state.Step <= 2) ? state.Step : 0;
  uint8_t partial = uint8_t(state.Partial);
  char* o = out;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = in[i];
    switch (step) {
      case 0:
        *o++ = alphabet[b >> 2];
        partial = uint8_t((b & 0x03) << 4);
        step = 1;
        break;
      case 1:
        *o++ = alphabet[partial | (b >> 4)];
        partial = uint8_t((b & 0x0F) << 2);
        step = 2;
        break;
      default:
        *o++ = alphabet[partial | (b >> 6)];
        *o++ = alphabet[b & 0x3F];
        ++state.Group_Count;
        step = 0;
        break;
    }
  }
  state.Step = step;
  state.Partial = char(partial);
  return int(o - out);
}

int Base64_Encode_Block_End(char* out, Base64EncoderState& state, bool url_safe) {
  char* o = out;
  switch (state.Step) {
    case 1:
      *o++ = Base64_Alphabet_Char(uint8_t(state.Partial), url_safe);
      *o++ = '=';
      *o++ = '=';
      break;
    case 2:
      *o++ = Base64_Alphabet_Char(uint8_t(state.Partial), url_safe);
      *o++ = '=';
      break;
    default:
      break;
  }
  return int(o - out);
}

// Characters without a value in the table are skipped and do not advance the step. "TQ" gives 19
// and 16: out[0] becomes 19 << 2 = 76, then 76 | 1 = 77, and 1 byte is returned.
int Base64_Decode_Block(const char* text, size_t length, uint8_t* out, Base64DecoderState& state,
                        bool url_safe) {
  if (length > MAX_DECODE_LENGTH) return 0;
  const Base64DecodeTable& table = url_safe ? BASE64_URL_DECODE_TABLE : BASE64_DECODE_TABLE;
  KW_ASSERT(state.Step >= 0 && state.Step <= 3);
  int step = (state.Step >= 0 && state.Step <= 3) ? state.Step : 0;
  size_t k = 0;
  // Puts back the unfinished byte of the last call, so out must have room for a byte even when
  // length is 0, and for one beyond the returned count.
  out[0] = state.Partial;
  for (size_t i = 0; i < length; ++i) {
    const int index = int(static_cast<unsigned char>(text[i])) - BASE64_FIRST_TABLE_CHAR;
    if (index < 0 || index >= BASE64_DECODE_TABLE_SIZE) continue;
    const int value = table[size_t(index)];
    if (value < 0) continue;
    switch (step) {
      case 0:
        out[k] = uint8_t(value << 2);
        step = 1;
        break;
      case 1:
        out[k++] |= uint8_t((value >> 4) & 0x03);
        out[k] = uint8_t(value << 4);
        step = 2;
        break;
      case 2:
        out[k++] |= uint8_t((value >> 2) & 0x0F);
        out[k] = uint8_t(value << 6);
        step = 3;
        break;
      default:
        out[k++] |= uint8_t(value & 0x3F);
        step = 0;
        break;
    }
  }
  state.Step = step;
  state.Partial = out[k];
  return int(k);
}

int Base64_Encode(const void* data, size_t length, KW_string& out, bool url_safe) {
  if (length == 0 || length > MAX_ENCODE_LENGTH) {
    out.clear();
    return 0;
  }
  // Whole groups of 4 characters plus 2 spare: 1 byte asks for 6, of which the final resize keeps
  // 4.
  const size_t needed = (length + 2) / 3 * 4 + 2;
  if (out.size() < needed) out.resize(needed, '\0');
  Base64EncoderState state;
  int produced = Base64_Encode_Block(data, length, out.data(), state, url_safe);
  if (produced > 0) produced += Base64_Encode_Block_End(out.data() + produced, state, url_safe);
  out.resize(size_t(produced));
  return produced;
}

int Base64_Decode(const KW_string& text, uint8_t* out, size_t size, bool url_safe) {
  // Asks for more room than the decoded bytes take, 6 for a text of 4; a short buffer returns 0,
  // as does text with nothing to decode.
  if (size < text.size() + 2) return 0;
  Base64DecoderState state;
  return Base64_Decode_Block(text.data(), text.size(), out, state, url_safe);
}
