// Base64 decoding of arbitrary text in both alphabets: the whole-text decoder against
// the streaming decoder fed in pieces, exact-size buffers (so any overrun is seen),
// and a round trip through the encoder for what was decoded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KWCore/Base64.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The characters of the alphabet in `text`, everything else dropped.
KW_string Alphabet_Only(const KW_string& text, bool url_safe) {
  KW_string out;
  for (char c : text)
    if (Base64_Decode_Value(c, url_safe) >= 0) out.push_back(c);
  return out;
}

// How many low bits of the last character of a group of `chars` characters (1 to 4)
// carry no data.
int Unused_Bits(size_t chars) { return chars == 2 ? 4 : chars == 3 ? 2 : 0; }

void Check_Alphabet(const uint8_t* data, size_t size, bool url_safe) {
  const KW_string text(reinterpret_cast<const char*>(data), size);

  // Whole text, through a buffer of exactly the smallest accepted size.
  std::vector<uint8_t> whole(text.size() + 2);
  const int decoded = Base64_Decode(text, whole.data(), whole.size(), url_safe);
  Check(decoded >= 0 && size_t(decoded) <= text.size());
  Check(Base64_Decode(text, whole.data(), text.size() + 1, url_safe) == 0);

  // Streaming, in pieces whose sizes come from the input itself.
  std::vector<uint8_t> streamed(text.size() + 2);
  Base64DecoderState state;
  size_t total = 0;
  size_t at = 0;
  size_t seed = size;
  while (at < text.size()) {
    seed = seed * 31 + uint8_t(text[at]);
    const size_t piece = std::min<size_t>(seed % 9, text.size() - at);
    // Each call needs room for its whole bytes and the partial byte after them.
    std::vector<uint8_t> room(piece + 1);
    room[0] = 0;
    const int n = Base64_Decode_Block(text.data() + at, piece, room.data(), state, url_safe);
    Check(n >= 0 && size_t(n) <= piece);
    std::memcpy(streamed.data() + total, room.data(), size_t(n) + 1);
    total += size_t(n);
    at += piece;
  }
  Check(total == size_t(decoded));
  Check(std::memcmp(streamed.data(), whole.data(), total) == 0);

  // What was decoded encodes to the alphabet characters of the text, except for a
  // lone trailing character and the unused low bits of the last one.
  KW_string encoded;
  const int chars = Base64_Encode(whole.data(), size_t(decoded), encoded, url_safe);
  Check(chars >= 0 && size_t(chars) == encoded.size() && encoded.size() % 4 == 0);
  const KW_string significant = Alphabet_Only(text, url_safe);
  const KW_string reencoded = Alphabet_Only(encoded, url_safe);
  const size_t tail = significant.size() % 4;
  Check(reencoded.size() == significant.size() - (tail == 1 ? 1 : 0));
  if (!reencoded.empty()) {
    const size_t last = reencoded.size() - 1;
    Check(reencoded.compare(0, last, significant, 0, last) == 0);
    const int shift = Unused_Bits(tail == 1 ? 4 : (tail == 0 ? 4 : tail));
    Check((Base64_Decode_Value(reencoded[last], url_safe) >> shift) ==
          (Base64_Decode_Value(significant[last], url_safe) >> shift));
  }

  // And decoding the encoding gives the same bytes back.
  std::vector<uint8_t> again(encoded.size() + 2);
  const int round = Base64_Decode(encoded, again.data(), again.size(), url_safe);
  Check(round == decoded);
  Check(std::memcmp(again.data(), whole.data(), size_t(decoded)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check_Alphabet(data, size, false);
  Check_Alphabet(data, size, true);
  return 0;
}
