// Sosemanuk in three parts:
//   - Serpent24 (the key schedule and 24 rounds of Serpent) turns key and IV into the
//     initial LFSR and FSM state. It runs once per key/IV, so it uses a generic
//     bit-sliced evaluation of the eight S-box tables rather than hand-made circuits.
//   - The LFSR over GF(2^32) (multiplication and division by alpha through two 256-entry
//     tables) and the two-register FSM advance one 32-bit word per step.
//   - Every four steps the FSM outputs pass through Serpent's S2 (bit-sliced) and are
//     XORed with the four LFSR words dropped meanwhile: 16 keystream bytes.
// A block of 20 steps brings the LFSR slots back to their starting order, so the block
// function runs unrolled on locals with no word moves.
#include "KWLive/Sosemanuk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------
// GF(2^8) with the polynomial x^8 + x^7 + x^5 + x^3 + 1; alpha is a root of
// x^4 + b^23 x^3 + b^245 x^2 + b^48 x + b^239 over it (b = 0x02).

constexpr uint32_t GF8_POLY = 0x1A9;

constexpr uint8_t GF8_Multiply(uint32_t a, uint32_t b) {
  uint32_t result = 0;
  while (b != 0) {
    if (b & 1) result ^= a;
    a <<= 1;
    if (a & 0x100) a ^= GF8_POLY;
    b >>= 1;
  }
  return uint8_t(result);
}

constexpr uint8_t GF8_Power_Of_Beta(int n) {
  uint32_t value = 1;
  for (int i = 0; i < n; ++i) value = GF8_Multiply(value, 2);
  return uint8_t(value);
}

constexpr std::array<uint32_t, 256> Make_Alpha_Table(int e3, int e2, int e1, int e0) {
  std::array<uint32_t, 256> table{};
  const uint8_t b3 = GF8_Power_Of_Beta(e3), b2 = GF8_Power_Of_Beta(e2);
  const uint8_t b1 = GF8_Power_Of_Beta(e1), b0 = GF8_Power_Of_Beta(e0);
  for (uint32_t x = 0; x < 256; ++x) {
    table[x] = (uint32_t(GF8_Multiply(x, b3)) << 24) | (uint32_t(GF8_Multiply(x, b2)) << 16) |
               (uint32_t(GF8_Multiply(x, b1)) << 8) | uint32_t(GF8_Multiply(x, b0));
  }
  return table;
}

constexpr std::array<uint32_t, 256> MUL_ALPHA = Make_Alpha_Table(23, 245, 48, 239);
constexpr std::array<uint32_t, 256> DIV_ALPHA = Make_Alpha_Table(16, 39, 6, 64);
static_assert(MUL_ALPHA[1] == 0xE19FCF13u && DIV_ALPHA[1] == 0x180F40CDu);

inline uint32_t Mul_Alpha(uint32_t x) { return (x << 8) ^ MUL_ALPHA[x >> 24]; }
inline uint32_t Div_Alpha(uint32_t x) { return (x >> 8) ^ DIV_ALPHA[x & 0xFF]; }

static_assert(std::endian::native == std::endian::little, "words are stored as they are in memory");

inline uint32_t Load_LE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store_LE32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// ---------------------------------------------------------------------------------
// Serpent, bit-sliced: bit j of words x[0..3] forms the S-box input nibble j, x[0]
// holding its lowest bit.

constexpr uint8_t SERPENT_SBOX[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
    {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
    {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
    {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
    {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};

constexpr uint32_t SERPENT_PHI = 0x9E3779B9u;

// One output bit of an S-box as a multiplexer tree over the input words: the leaves
// are functions of x[0] alone, each level selects by the next input bit.
uint32_t SBox_Output_Bit(const uint8_t table[16], int bit, const uint32_t x[4]) {
  uint32_t level[8];
  for (int k = 0; k < 8; ++k) {
    const bool low = (table[2 * k] >> bit) & 1;
    const bool high = (table[2 * k + 1] >> bit) & 1;
    // The pair as a function of x0: 00 -> 0, 01 -> x0, 10 -> ~x0, 11 -> ~0.
    level[k] = low ? (high ? ~0u : ~x[0]) : (high ? x[0] : 0u);
  }
  for (int select = 1, count = 8; select < 4; ++select, count /= 2) {
    for (int k = 0; k < count / 2; ++k)
      level[k] = (level[2 * k] & ~x[select]) | (level[2 * k + 1] & x[select]);
  }
  return level[0];
}

void Apply_SBox(int box, uint32_t x[4]) {
  const uint8_t* table = SERPENT_SBOX[box];
  uint32_t out[4];
  for (int bit = 0; bit < 4; ++bit) out[bit] = SBox_Output_Bit(table, bit, x);
  std::copy(out, out + 4, x);
}

void Serpent_Linear_Transform(uint32_t x[4]) {
  x[0] = std::rotl(x[0], 13);
  x[2] = std::rotl(x[2], 3);
  x[1] ^= x[0] ^ x[2];
  x[3] ^= x[2] ^ (x[0] << 3);
  x[1] = std::rotl(x[1], 1);
  x[3] = std::rotl(x[3], 7);
  x[0] ^= x[1] ^ x[3];
  x[2] ^= x[3] ^ (x[1] << 7);
  x[0] = std::rotl(x[0], 5);
  x[2] = std::rotl(x[2], 22);
}

// Serpent's S2 in Osvik's circuit: inputs a..d (a the lowest bit), outputs in order.
inline void Serpent_S2(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t out[4]) {
  uint32_t e = a;
  a &= c;
  a ^= d;
  c ^= b;
  c ^= a;
  d |= e;
  d ^= b;
  e ^= c;
  b = d;
  d |= e;
  d ^= a;
  a &= b;
  e ^= a;
  b ^= d;
  b ^= e;
  e = ~e;
  out[0] = c;
  out[1] = d;
  out[2] = b;
  out[3] = e;
}

// ---------------------------------------------------------------------------------
// The keystream block. Step T uses LFSR slots relative to T: slot (T + k) % 10 holds
// s_{t+k}.

struct BlockState {
  uint32_t s[SOSEMANUK_LFSR_WORDS];
  uint32_t r1;
  uint32_t r2;
};

template <int T>
inline void Step(BlockState& st, uint32_t& dropped, uint32_t& fsm_out) {
  constexpr int i0 = T % 10, i1 = (T + 1) % 10, i3 = (T + 3) % 10, i8 = (T + 8) % 10,
                i9 = (T + 9) % 10;
  // A select rather than a mask keeps the R1 -> R1 dependency chain short.
  const uint32_t mixed = st.s[i1] ^ st.s[i8];
  const uint32_t choice = (st.r1 & 1) != 0 ? mixed : st.s[i1];
  const uint32_t old_r1 = st.r1;
  st.r1 = st.r2 + choice;
  st.r2 = std::rotl(old_r1 * 0x54655307u, 7);
  dropped = st.s[i0];
  st.s[i0] = Mul_Alpha(st.s[i0]) ^ Div_Alpha(st.s[i3]) ^ st.s[i9];
  fsm_out = (st.s[i9] + st.r1) ^ st.r2;
}

// The 16 keystream bytes of four steps into out, XORed with in when Xor is set.
template <int T, bool Xor>
inline void Four_Steps(BlockState& st, const uint8_t* in, uint8_t* out) {
  uint32_t v[4], u[4], y[4];
  Step<T>(st, v[0], u[0]);
  Step<T + 1>(st, v[1], u[1]);
  Step<T + 2>(st, v[2], u[2]);
  Step<T + 3>(st, v[3], u[3]);
  Serpent_S2(u[0], u[1], u[2], u[3], y);
  for (int j = 0; j < 4; ++j) {
    uint32_t word = y[j] ^ v[j];
    if constexpr (Xor) word ^= Load_LE32(in + 16 * (T / 4) + 4 * j);
    Store_LE32(out + 16 * (T / 4) + 4 * j, word);
  }
}

// One block of keystream into out, or XORed from in into out (in may equal out).
template <bool Xor>
void Keystream_Block(SosemanukRunContext& rc, const uint8_t* in, uint8_t* out) {
  BlockState st;
  std::memcpy(st.s, rc.LFSR, sizeof st.s);
  st.r1 = rc.R1;
  st.r2 = rc.R2;
  Four_Steps<0, Xor>(st, in, out);
  Four_Steps<4, Xor>(st, in, out);
  Four_Steps<8, Xor>(st, in, out);
  Four_Steps<12, Xor>(st, in, out);
  Four_Steps<16, Xor>(st, in, out);
  std::memcpy(rc.LFSR, st.s, sizeof st.s);
  rc.R1 = st.r1;
  rc.R2 = st.r2;
}

inline void Xor_Bytes(uint8_t* out, const uint8_t* in, const uint8_t* key, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(in[i] ^ key[i]);
}

void Wipe(void* data, size_t n) { explicit_bzero(data, n); }

}  // namespace

bool Sosemanuk_Key_Schedule(SosemanukKeyContext& key_context, const void* key, size_t key_length) {
  std::memset(&key_context, 0, sizeof key_context);
  if (key_length == 0 || key_length > SOSEMANUK_MAX_KEY_SIZE || key == nullptr) return false;

  uint8_t padded[SOSEMANUK_MAX_KEY_SIZE] = {};
  std::memcpy(padded, key, key_length);
  if (key_length < SOSEMANUK_MAX_KEY_SIZE) padded[key_length] = 0x01;

  uint32_t w[8 + SOSEMANUK_SUBKEY_WORDS];
  for (int i = 0; i < 8; ++i) w[i] = Load_LE32(padded + 4 * i);
  for (uint32_t i = 0; i < SOSEMANUK_SUBKEY_WORDS; ++i) {
    w[i + 8] = std::rotl(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ SERPENT_PHI ^ i, 11);
  }
  for (int k = 0; k < 25; ++k) {
    uint32_t x[4] = {w[8 + 4 * k], w[9 + 4 * k], w[10 + 4 * k], w[11 + 4 * k]};
    Apply_SBox(((3 - k) % 8 + 8) % 8, x);
    std::copy(x, x + 4, key_context.SubKeys + 4 * k);
  }
  Wipe(padded, sizeof padded);
  Wipe(w, sizeof w);
  return true;
}

void Sosemanuk_Init_IV(SosemanukRunContext& rc, const SosemanukKeyContext& key_context,
                       const void* iv, size_t iv_length) {
  uint8_t padded[SOSEMANUK_IV_SIZE] = {};
  if (iv != nullptr) std::memcpy(padded, iv, std::min(iv_length, SOSEMANUK_IV_SIZE));
  uint32_t x[4];
  for (int i = 0; i < 4; ++i) x[i] = Load_LE32(padded + 4 * i);

  const uint32_t* k = key_context.SubKeys;
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < 4; ++i) x[i] ^= k[4 * round + i];
    Apply_SBox(round % 8, x);
    Serpent_Linear_Transform(x);
    if (round == 11) {  // after 12 rounds
      rc.LFSR[6] = x[3];
      rc.LFSR[7] = x[2];
      rc.LFSR[8] = x[1];
      rc.LFSR[9] = x[0];
    } else if (round == 17) {  // after 18 rounds
      rc.LFSR[4] = x[1];
      rc.LFSR[5] = x[3];
      rc.R1 = x[0];
      rc.R2 = x[2];
    }
  }
  for (int i = 0; i < 4; ++i) x[i] ^= k[96 + i];
  rc.LFSR[0] = x[3];
  rc.LFSR[1] = x[2];
  rc.LFSR[2] = x[1];
  rc.LFSR[3] = x[0];
  std::memset(rc.Buffer, 0, sizeof rc.Buffer);
  rc.Position = SOSEMANUK_BLOCK_SIZE;
  Wipe(x, sizeof x);
}

void Sosemanuk_Keystream(SosemanukRunContext& rc) { Keystream_Block<false>(rc, nullptr, rc.Buffer); }

void Sosemanuk_Encrypt(SosemanukRunContext& rc, const void* input, void* output, size_t n) {
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);
  // A position beyond the block (a corrupt stored context) counts as used up.
  if (rc.Position > SOSEMANUK_BLOCK_SIZE) rc.Position = SOSEMANUK_BLOCK_SIZE;
  if (n == 0) return;

  const size_t left = std::min<size_t>(SOSEMANUK_BLOCK_SIZE - rc.Position, n);
  Xor_Bytes(out, in, rc.Buffer + rc.Position, left);
  rc.Position += uint32_t(left);
  in += left;
  out += left;
  n -= left;

  // Whole blocks straight from input to output; no keystream stays behind.
  while (n >= SOSEMANUK_BLOCK_SIZE) {
    Keystream_Block<true>(rc, in, out);
    in += SOSEMANUK_BLOCK_SIZE;
    out += SOSEMANUK_BLOCK_SIZE;
    n -= SOSEMANUK_BLOCK_SIZE;
  }
  if (n == 0) return;
  Keystream_Block<false>(rc, nullptr, rc.Buffer);
  Xor_Bytes(out, in, rc.Buffer, n);
  rc.Position = uint32_t(n);
}

void Sosemanuk_Keystream_Bytes(SosemanukRunContext& rc, void* destination, size_t n) {
  if (n == 0) return;
  std::memset(destination, 0, n);
  Sosemanuk_Encrypt(rc, destination, destination, n);
}

bool Sosemanuk_Setup(const void* key, size_t key_length, SosemanukRunContext& out) {
  std::memset(&out, 0, sizeof out);
  SosemanukKeyContext key_context;
  const bool keyed = Sosemanuk_Key_Schedule(key_context, key,
                                            std::min(key_length, SOSEMANUK_MAX_KEY_SIZE));
  if (keyed) Sosemanuk_Init_IV(out, key_context, nullptr, 0);
  Wipe(&key_context, sizeof key_context);
  return keyed;
}

void Sosemanuk_Crypt(void* data, size_t n, SosemanukRunContext& run_context) {
  Sosemanuk_Encrypt(run_context, data, data, n);
}

void Sosemanuk_Crypt(void* data, size_t n, uint8_t* run_context_bytes) {
  SosemanukRunContext context;
  std::memcpy(&context, run_context_bytes, sizeof context);
  Sosemanuk_Encrypt(context, data, data, n);
  std::memcpy(run_context_bytes, &context, sizeof context);
  Wipe(&context, sizeof context);
}

void Sosemanuk_Crypt_Copy(void* data, size_t n, const SosemanukRunContext& run_context) {
  SosemanukRunContext copy = run_context;
  Sosemanuk_Encrypt(copy, data, data, n);
  Wipe(&copy, sizeof copy);
}

void Sosemanuk_Crypt_Copy(void* data, size_t n, const uint8_t* run_context_bytes) {
  SosemanukRunContext copy;
  std::memcpy(&copy, run_context_bytes, sizeof copy);
  Sosemanuk_Encrypt(copy, data, data, n);
  Wipe(&copy, sizeof copy);
}
