/*
 * Checks the Base64 encoder and decoder against known vectors, hand-worked bit patterns and random
 * data. Encode and Decode wrap the whole-buffer calls and return values that compare directly with
 * the expected ones, while the streaming and buffer tests call the library functions themselves.
 * The streaming test takes the whole-buffer result as its reference, so it relies on the vector
 * test to show that this reference is right. Several tests run once per alphabet through the
 * url_safe flag.
 */
#include "KWCore/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/TestBytes.h"

namespace {

using kw_test::Random_Bytes;
using kw_test::To_Bytes;

using Bytes = std::vector<uint8_t>;

// The returned count must equal the string's length; a negative count would become a huge size_t
// and fail here too.
KW_string Encode(const Bytes& data, bool url_safe) {
  KW_string out;
  int n = Base64_Encode(data.data(), data.size(), out, url_safe);
  EXPECT_EQ(size_t(n), out.size());
  return out;
}

// Decodes through a buffer of exactly the smallest accepted size.
Bytes Decode(const KW_string& text, bool url_safe) {
  Bytes buffer(text.size() + 2);
  int n = Base64_Decode(text, buffer.data(), buffer.size(), url_safe);
  EXPECT_GE(n, 0);
  buffer.resize(size_t(n));
  return buffer;
}

struct Vector {
  const char* Plain;
  const char* Encoded;
};

// Lengths 0 to 6 meet each remainder modulo 3 at least twice, so no padding, "=" and "==" each
// occur with and without a full group in front.
const Vector RFC4648_VECTORS[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

}  // namespace

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  for (bool url_safe : {false, true}) {
    for (const Vector& v : RFC4648_VECTORS) {
      EXPECT_EQ(Encode(To_Bytes(v.Plain), url_safe), v.Encoded) << v.Plain;
      EXPECT_EQ(Decode(v.Encoded, url_safe), To_Bytes(v.Plain)) << v.Encoded;
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  // The 16 bits split into 111110, 111111 and 1111 plus two zero bits: indexes 62, 63 and 60. The
  // alphabets differ at the first two; 60 is "8" in both.
  const Bytes data = {0xFB, 0xFF};
  EXPECT_EQ(Encode(data, false), "+/8=");
  EXPECT_EQ(Encode(data, true), "-_8=");
  EXPECT_EQ(Decode("+/8=", false), data);
  EXPECT_EQ(Decode("-_8=", true), data);
  // Each alphabet skips the other's characters: only "8" is left, no whole byte.
  EXPECT_TRUE(Decode("+/8=", true).empty());
  EXPECT_TRUE(Decode("-_8=", false).empty());

  EXPECT_EQ(Base64_Alphabet_Char(62, false), '+');
  EXPECT_EQ(Base64_Alphabet_Char(63, true), '_');
  EXPECT_EQ(Base64_Alphabet_Char(64, false), '=');
  EXPECT_EQ(Base64_Alphabet_Char(-1, true), '=');
  // The two lookups must be inverse to each other for all 64 indexes in either alphabet.
  for (int i = 0; i < 64; ++i) {
    for (bool url_safe : {false, true})
      EXPECT_EQ(Base64_Decode_Value(Base64_Alphabet_Char(i, url_safe), url_safe), i);
  }
}

TEST(Base64, DecodeTables) {
  EXPECT_EQ(Base64_Decode_Value('=', false), -2);
  EXPECT_EQ(Base64_Decode_Value('=', true), -2);
  EXPECT_EQ(Base64_Decode_Value('+', true), -1);
  EXPECT_EQ(Base64_Decode_Value('/', true), -1);
  EXPECT_EQ(Base64_Decode_Value('-', true), 62);
  EXPECT_EQ(Base64_Decode_Value('-', false), -1);
  EXPECT_EQ(Base64_Decode_Value('*', false), -1);  // just below "+"
  EXPECT_EQ(Base64_Decode_Value('{', false), -1);  // just above "z"
  EXPECT_EQ(Base64_Decode_Value('z', false), 51);
  // Where char is signed this value is negative, so the lookup must check the range before it
  // indexes the table.
  EXPECT_EQ(Base64_Decode_Value(char(0xC3), false), -1);
  EXPECT_EQ(BASE64_DECODE_TABLE.size(), 80u);
  EXPECT_EQ(BASE64_DECODE_TABLE[0], 62);  // "+"
  EXPECT_EQ(BASE64_DECODE_TABLE[79], 51);  // "z"
}

TEST(Base64, PaddingOfShortInputs) {
  // The three bytes 00 10 83 are the bits 000000 000001 000010 000011, indexes 0 to 3, hence
  // "ABCD". Without the last byte the third group is 0000 plus two zero bits, so "C" turns into
  // "A" and one "=" follows.
  EXPECT_EQ(Encode({0x00}, false), "AA==");
  EXPECT_EQ(Encode({0x00, 0x10}, false), "ABA=");
  EXPECT_EQ(Encode({0x00, 0x10, 0x83}, false), "ABCD");
}

TEST(Base64, EncodeReplacesAnyEarlierContent) {
  KW_string out = "an earlier and much longer content of the string";
  EXPECT_EQ(Base64_Encode("f", 1, out), 4);
  EXPECT_EQ(out, "Zg==");
  EXPECT_EQ(out.c_str()[4], '\0');
  EXPECT_EQ(Base64_URL_Encode("", 0, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(Base64, StreamingInAnyPiecesEqualsOneCall) {
  std::mt19937 rng(31);
  for (int round = 0; round < 100; ++round) {
    const bool url_safe = round & 1;
    const Bytes data = Random_Bytes(rng, rng() % 100);
    const KW_string whole = Encode(data, url_safe);

    // Byte by byte, then in random pieces.
    for (int mode = 0; mode < 2; ++mode) {
      // The text needs at most four characters beyond its whole groups, so 8 leaves some to spare.
      std::string text(data.size() / 3 * 4 + 8, '\0');
      Base64EncoderState encoder;
      int n = 0;
      for (size_t at = 0; at < data.size();) {
        // Random pieces are 0 to 6 bytes long. An empty piece does not advance the loop, but it
        // checks that a call without input leaves the state intact.
        size_t piece = mode == 0 ? 1 : std::min<size_t>(rng() % 7, data.size() - at);
        n += Base64_Encode_Block(data.data() + at, piece, text.data() + n, encoder, url_safe);
        at += piece;
      }
      // The last characters and the padding come only from this call: 3 for one leftover byte, 2
      // for two. Empty data has written nothing and skips it.
      if (n > 0) n += Base64_Encode_Block_End(text.data() + n, encoder, url_safe);
      text.resize(size_t(n));
      ASSERT_EQ(text, whole);
      // Only complete groups count: 5 bytes give 1, although the text has two groups of four
      // characters.
      EXPECT_EQ(encoder.Group_Count, int(data.size() / 3));

      Bytes decoded(whole.size() + 2);
      Base64DecoderState decoder;
      int k = 0;
      for (size_t at = 0; at < whole.size();) {
        size_t piece = mode == 0 ? 1 : std::min<size_t>(rng() % 7, whole.size() - at);
        // Each call starts at the place where the previous one left its partial byte. Overwriting
        // it loses nothing, because the decoder state carries the same bits.
        k += Base64_Decode_Block(whole.data() + at, piece, decoded.data() + k, decoder, url_safe);
        at += piece;
      }
      decoded.resize(size_t(k));
      ASSERT_EQ(decoded, data);
    }
  }
}

TEST(Base64, DecodeSkipsCharactersOutsideTheAlphabet) {
  const Bytes foobar = To_Bytes("foobar");
  for (bool url_safe : {false, true}) {
    EXPECT_EQ(Decode("Zm9v\r\nYmFy\n", url_safe), foobar);
    // "=" is skipped like any foreign character, so one in the middle does not end the decoding.
    EXPECT_EQ(Decode("Zm=9v Ym\tFy==", url_safe), foobar);
    EXPECT_EQ(Decode("{Zm9v}Ym~Fy|", url_safe), foobar);
    EXPECT_EQ(Decode("Zm9v\xC3\xA9YmFy\x80\xFF", url_safe), foobar);
  }
  EXPECT_EQ(Decode("Zm9v/YmFy", true), foobar);
  EXPECT_EQ(Decode("Zm9v-YmFy", false), foobar);
}

TEST(Base64, DecodeBufferRules) {
  const KW_string text = "Zm9vYmFy";  // 8 characters
  // The text needs 10 bytes, so 0, 1, 8 and 9 are all refused. The guard byte lies outside the
  // size passed in and shows a write past it.
  for (size_t size : {size_t(0), size_t(1), text.size(), text.size() + 1}) {
    Bytes buffer(size + 1, 0xEE);  // one guard byte
    EXPECT_EQ(Base64_Decode(text, buffer.data(), size), 0) << size;
    for (uint8_t b : buffer) EXPECT_EQ(b, 0xEE) << "written with size " << size;
  }
  Bytes buffer(text.size() + 2);
  EXPECT_EQ(Base64_Decode(text, buffer.data(), buffer.size()), 6);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), To_Bytes("foobar"));

  // The empty text needs two bytes as well.
  uint8_t one = 0xEE;
  // The result 0 would also be right for a decoded empty text, so only the untouched byte proves
  // the refusal.
  EXPECT_EQ(Base64_Decode("", &one, 1), 0);
  EXPECT_EQ(one, 0xEE);
}

TEST(Base64, DecoderCarriesThePartialByte) {
  Base64DecoderState state;
  uint8_t out[8] = {};
  // "Z" is 011001 and "m" is 100110: the first eight bits make 0x66, and the remaining 0110 wait
  // in the upper half of Partial.
  EXPECT_EQ(Base64_Decode_Block("Zm", 2, out, state, false), 1);  // "f" and 4 bits
  EXPECT_EQ(out[0], 'f');
  EXPECT_EQ(state.Step, 2);
  EXPECT_EQ(state.Partial, uint8_t(0x60));  // the top four bits of "o"
  // The output goes to out + 1, since one whole byte is finished; the completed "o" replaces the
  // partial byte there.
  EXPECT_EQ(Base64_Decode_Block("9v", 2, out + 1, state, false), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "foo");
  EXPECT_EQ(state.Step, 0);
}
