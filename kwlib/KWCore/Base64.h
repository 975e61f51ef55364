// Streaming Base64 in two alphabets: the standard one (RFC 4648 section 4, "+/") and
// the URL- and file-name-safe one (section 5, "-_").
//
// Encoder and decoder keep a small state, so input may arrive in pieces of any size.
// The encoder writes no line breaks and ends an incomplete group with "=". The decoder
// skips everything that is not a character of its alphabet, "=" and white space
// included; it never fails.
//
// Buffers: Base64_Encode_Block writes at most 4 * ((length + 2) / 3) characters and
// Base64_Encode_Block_End at most 3; Base64_Decode_Block writes up to length + 1 bytes
// (the bytes it returns and the partial byte after them). Base64_Decode checks its
// buffer itself: one smaller than the text length + 2 decodes nothing and gives 0.
// Lengths whose result would not fit an int are refused (0, nothing written).
//
// Thread safety: pure functions; a state is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/Types.h"

struct Base64EncoderState {
  // Bytes taken of the current 3-byte group (0 to 2).
  int Step = 0;
  // Bits of the next output character gathered so far.
  char Partial = 0;
  // Completed 3-byte groups.
  int Group_Count = 0;
};

struct Base64DecoderState {
  // Characters taken of the current 4-character group (0 to 3).
  int Step = 0;
  // Bits of the next output byte gathered so far.
  uint8_t Partial = 0;
};

inline constexpr char BASE64_ALPHABET[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char BASE64_URL_ALPHABET[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decode tables: index = character - '+' ("+" to "z"); the 6-bit value, -2 for "=",
// -1 for characters outside the alphabet.
constexpr int BASE64_FIRST_TABLE_CHAR = '+';
constexpr int BASE64_DECODE_TABLE_SIZE = 80;
using Base64DecodeTable = std::array<signed char, BASE64_DECODE_TABLE_SIZE>;

constexpr Base64DecodeTable Make_Base64_Decode_Table(const char (&alphabet)[65]) {
  Base64DecodeTable table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[size_t(alphabet[i] - BASE64_FIRST_TABLE_CHAR)] = static_cast<signed char>(i);
  table['=' - BASE64_FIRST_TABLE_CHAR] = -2;
  return table;
}

inline constexpr Base64DecodeTable BASE64_DECODE_TABLE = Make_Base64_Decode_Table(BASE64_ALPHABET);
inline constexpr Base64DecodeTable BASE64_URL_DECODE_TABLE =
    Make_Base64_Decode_Table(BASE64_URL_ALPHABET);

// The table value of `character`; -1 below "+" or above "z".
signed char Base64_Decode_Value(char character, bool url_safe);
// The alphabet's character for a 6-bit index; any index outside 0..63 gives "=".
char Base64_Alphabet_Char(int index, bool url_safe);

// Returns the characters written.
int Base64_Encode_Block(const void* data, size_t length, char* out, Base64EncoderState& state,
                        bool url_safe);
// Returns the characters written: 0, 2 or 3.
int Base64_Encode_Block_End(char* out, Base64EncoderState& state, bool url_safe);
// Returns the whole bytes written; out[result] holds the partial byte.
int Base64_Decode_Block(const char* text, size_t length, uint8_t* out, Base64DecoderState& state,
                        bool url_safe);

// Encodes a whole buffer into `out` (its length becomes the result).
int Base64_Encode(const void* data, size_t length, KW_string& out, bool url_safe);
inline int Base64_Encode(const void* data, size_t length, KW_string& out) {
  return Base64_Encode(data, length, out, false);
}
inline int Base64_URL_Encode(const void* data, size_t length, KW_string& out) {
  return Base64_Encode(data, length, out, true);
}

// Decodes a whole text into `out` of `size` bytes; 0 when size < text length + 2.
int Base64_Decode(const KW_string& text, uint8_t* out, size_t size, bool url_safe);
inline int Base64_Decode(const KW_string& text, uint8_t* out, size_t size) {
  return Base64_Decode(text, out, size, false);
}
inline int Base64_URL_Decode(const KW_string& text, uint8_t* out, size_t size) {
  return Base64_Decode(text, out, size, true);
}
