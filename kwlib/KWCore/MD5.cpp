/*
 * Hashes input of any length into a 16-byte MD5 digest, in one call or piece by piece. MD5_Update
 * counts the bytes, tops up the partial block in the context and passes whole blocks to
 * MD5_Transform, which folds them into the four state words; MD5_Final adds padding and length and
 * writes the digest. A context must go through MD5_Init or MD5_Reinit first, unless it is copied
 * from a saved one, as in MD5_Continue.
 */
#include "KWCore/MD5.h"

#include <bit>
#include <cstring>

namespace {

// Keeps count_low to 29 bits, so that the shift by 3 in MD5_Final loses nothing: 0x1FFFFFFF << 3
// is 0xFFFFFFF8, which still fits 32 bits.
constexpr uint32_t COUNT_MASK = 0x1FFFFFFF;

// memcpy allows any alignment, which MD5_Transform needs because it reads the caller's buffer in
// place.
inline uint32_t Load_LE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void Store_LE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// Round functions in forms that need one operation less than the textbook ones.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements, so it can't be the body of an unbraced if. Callers rotate the roles
// of a, b, c and d instead of moving values between them.
#define MD5_STEP(f, a, b, c, d, x, t, s)  \
  (a) += f((b), (c), (d)) + (x) + (t);    \
  (a) = std::rotl(uint32_t(a), (s)) + (b)

// Transforms `blocks` whole 64-byte blocks straight from `data`; the last block's
// words are left in `words`.
void MD5_Transform(uint32_t state[4], uint32_t words[16], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Filled only inside the loop and copied out after it, so blocks must be at least 1; every call
  // below passes at least that.
  uint32_t x[16];
  for (; blocks > 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) x[i] = Load_LE32(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  std::memcpy(words, x, sizeof x);
}

#undef MD5_STEP
#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

}  // namespace

// Leftover bytes in block can't reach the next digest: with a count of 0 new input goes in from
// offset 0, and MD5_Final overwrites whatever the input leaves free.
void MD5_Reinit(MD5Context& context) {
  context.count_low = 0;
  context.count_high = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xEFCDAB89;
  context.state[2] = 0x98BADCFE;
  context.state[3] = 0x10325476;
}

void MD5_Init(MD5Context& context) {
  std::memset(&context, 0, sizeof context);
  MD5_Reinit(context);
}

void MD5_Update(MD5Context& context, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Kept because it tells where the buffered bytes end. In a finished context it is a bit count:
  // after a 1-byte key it is 8, so new data goes in at offset 8.
  const uint32_t old = context.count_low;
  context.count_low = (old + uint32_t(length)) & COUNT_MASK;
  // A masked sum below the old count means a carry: 0x1FFFFFC0 + 64 masks to 0. Whole 2^29-byte
  // units within length are added separately, as the mask drops them.
  if (context.count_low < old) ++context.count_high;
  context.count_high += uint32_t(length >> 29);

  const uint32_t index = old & 63;
  if (index != 0) {
    const size_t fill = 64 - index;
    if (length < fill) {
      // data may be null when length is 0, and memcpy must not be given a null pointer even for
      // zero bytes.
      if (length > 0) std::memcpy(context.block + index, bytes, length);
      return;
    }
    std::memcpy(context.block + index, bytes, fill);
    MD5_Transform(context.state, context.words, context.block, 1);
    bytes += fill;
    length -= fill;
  }
  // No partial block is pending here, so whole blocks are hashed in place without a copy. Of 200
  // bytes, 192 are transformed and 8 go to the start of block.
  if (length >= 64) {
    MD5_Transform(context.state, context.words, bytes, length / 64);
    bytes += length & ~size_t(63);
    length &= 63;
  }
  if (length > 0) std::memcpy(context.block, bytes, length);
}

void MD5_Final(MD5Context& context, uint8_t* digest) {
  size_t pos = context.count_low & 63;
  context.block[pos++] = 0x80;
  // The length field needs the last 8 bytes. After 55 bytes of input pos is 56 and everything
  // fits; after 56 it is 57, so the length goes into one more block.
  if (pos > 56) {
    std::memset(context.block + pos, 0, 64 - pos);
    MD5_Transform(context.state, context.words, context.block, 1);
    pos = 0;
  }
  std::memset(context.block + pos, 0, 56 - pos);
  // The shifted count is stored back, not held in a local: MD5_Continue starts from it, so the
  // keyed digests depend on this write.
  context.count_low <<= 3;
  Store_LE32(context.block + 56, context.count_low);
  Store_LE32(context.block + 60, context.count_high);
  MD5_Transform(context.state, context.words, context.block, 1);
  for (int i = 0; i < 4; ++i) Store_LE32(context.digest + 4 * i, context.state[i]);
  if (digest != nullptr) std::memcpy(digest, context.digest, MD5_DIGEST_SIZE);
}

void MD5_Memory(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE],
                MD5Context* finished) {
  MD5Context context;
  MD5_Init(context);
  MD5_Update(context, data, length);
  MD5_Final(context, digest);
  if (finished != nullptr) *finished = context;
}

// For a 16-byte key the saved count_low is 128, a multiple of 64, so the data starts a new block;
// with 12 bytes of data the final length field holds (128 + 12) * 8 = 1120.
void MD5_Continue(const MD5Context& saved, const void* data, size_t length,
                  uint8_t digest[MD5_DIGEST_SIZE]) {
  MD5Context context = saved;
  MD5_Update(context, data, length);
  MD5_Final(context, digest);
}
