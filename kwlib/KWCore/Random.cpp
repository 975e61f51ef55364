/*
 * Implements four interchangeable random generators and the locking owner that draws through them.
 * RandomClass picks a generator by type number, seeds it, then forwards each draw while holding
 * its spin lock. Its signed ranges, percentages and floats are all built from the generator's
 * unsigned range draw, asked for as 0 to a span so that the bounds arrive ordered. A seed of -1 is
 * replaced by a draw from the thread's default object, so that object has to get its own seed from
 * the performance counter. Copies go through Clone, so whether a copy continues the sequence
 * depends on the generator type.
 */
#include "KWCore/Random.h"

#include <cryptopp/randpool.h>
#include <cryptopp/rng.h>

#include <algorithm>

#include "KWCore/Assert.h"
#include "KWCore/KWTime.h"
#include "KWCore/ThreadLocal.h"
#include "platform/ImmortalObject.h"

void RandomGeneratorClass::Fill_Random_Bytes(void* buffer, uint32_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  // One virtual range draw per byte, so a generator without its own override advances at least
  // once for each byte filled.
  for (uint32_t i = 0; i < length; ++i) bytes[i] = uint8_t(Get_Random_Range(0, 255));
}

// ---- type 0 ----

std::unique_ptr<RandomGeneratorClass> LCGRandomClass::Clone() const {
  return std::make_unique<LCGRandomClass>(Seed);
}

uint32_t LCGRandomClass::Get_Random() { return Advance(); }

uint32_t LCGRandomClass::Get_Random_Range(uint32_t a, uint32_t b) {
  const uint32_t low = std::min(a, b);
  const uint32_t high = std::max(a, b);
  // Needed for the loops below: a span of 0 would shift power down to 0 and make the mask all
  // ones, so the rejection loop would run until a draw of exactly 0.
  if (low == high) return low;
  const uint32_t span = std::min<uint32_t>(high - low, 32766);
  uint32_t power = 0x4000;
  while (power > span) power >>= 1;
  // power is now the highest set bit of span, so the mask is the smallest run of ones covering it.
  // For span 5, power is 4 and the mask 7; draws of 6 and 7 are rejected, which keeps 0 to 5
  // equally likely instead of folding the excess back. The number of state advances per call
  // therefore varies.
  const uint32_t mask = 2 * power - 1;
  uint32_t r;
  do {
    r = Advance() & mask;
  } while (r > span);
  return low + r;
}

// ---- type 1 ----

CryptoLCGRandomClass::CryptoLCGRandomClass(uint32_t seed)
    : Generator(std::make_unique<CryptoPP::LC_RNG>(seed)) {}

// Defined here because the header only forward-declares the Crypto++ class, and unique_ptr needs
// the complete type to delete it.
CryptoLCGRandomClass::~CryptoLCGRandomClass() = default;

std::unique_ptr<RandomGeneratorClass> CryptoLCGRandomClass::Clone() const {
  return std::make_unique<CryptoLCGRandomClass>(CLONE_SEED);
}

void CryptoLCGRandomClass::Set_Seed(uint32_t seed) {
  Generator = std::make_unique<CryptoPP::LC_RNG>(seed);
}

uint32_t CryptoLCGRandomClass::Get_Random_Range(uint32_t min, uint32_t max) {
  // Crypto++ throws for reversed bounds.
  return Generator->GenerateWord32(std::min(min, max), std::max(min, max));
}

uint32_t CryptoLCGRandomClass::Get_Random() { return Generator->GenerateWord32(0, 0xFFFFFFFFu); }

void CryptoLCGRandomClass::Fill_Random_Bytes(void* buffer, uint32_t length) {
  if (length > 0) Generator->GenerateBlock(static_cast<CryptoPP::byte*>(buffer), length);
}

// ---- type 2 ----

RandomPoolGeneratorClass::RandomPoolGeneratorClass() : Pool(std::make_unique<CryptoPP::RandomPool>()) {}

RandomPoolGeneratorClass::~RandomPoolGeneratorClass() = default;

std::unique_ptr<RandomGeneratorClass> RandomPoolGeneratorClass::Clone() const {
  return std::make_unique<RandomPoolGeneratorClass>();
}

uint32_t RandomPoolGeneratorClass::Get_Random_Range(uint32_t min, uint32_t max) {
  return Pool->GenerateWord32(std::min(min, max), std::max(min, max));
}

uint32_t RandomPoolGeneratorClass::Get_Random() { return Pool->GenerateWord32(0, 0xFFFFFFFFu); }

void RandomPoolGeneratorClass::Fill_Random_Bytes(void* buffer, uint32_t length) {
  if (length > 0) Pool->GenerateBlock(static_cast<CryptoPP::byte*>(buffer), length);
}

// ---- type 3 ----

std::unique_ptr<RandomGeneratorClass> MersenneTwisterRandomClass::Clone() const {
  return std::make_unique<MersenneTwisterRandomClass>(*this);
}

void MersenneTwisterRandomClass::Set_Seed(uint32_t seed) {
  State[0] = seed == 0 ? 1 : seed;
  for (int32_t i = 1; i < STATE_WORDS; ++i)
    State[i] = uint32_t(i) + 1812433253u * (State[i - 1] ^ (State[i - 1] >> 30));
  // Marks the block as used up, so the next Get_Random regenerates before it reads a word.
  Index = STATE_WORDS;
}

void MersenneTwisterRandomClass::Regenerate() {
  constexpr int32_t M = 397;
  constexpr uint32_t MATRIX_A = 0x9908B0DFu;
  for (int32_t i = 0; i < STATE_WORDS; ++i) {
    const uint32_t y = (State[i] & 0x80000000u) | (State[(i + 1) % STATE_WORDS] & 0x7FFFFFFFu);
    // Works in place and in ascending order: from i = 227 on, (i + 397) % 624 wraps to words
    // already renewed in this pass, as the recurrence requires.
    State[i] = State[(i + M) % STATE_WORDS] ^ (y >> 1) ^ ((y & 1) ? MATRIX_A : 0);
  }
  Index = 0;
}

uint32_t MersenneTwisterRandomClass::Get_Random() {
  if (Index >= STATE_WORDS) Regenerate();
  uint32_t y = State[Index++];
  // Tempering changes only the local copy; the state word must stay raw for the next Regenerate.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint32_t MersenneTwisterRandomClass::Get_Random_Range(uint32_t a, uint32_t b) {
  const uint32_t r = Get_Random();
  const uint32_t span = b - a;
  // Here span + 1 would wrap to 0 and the modulo below would divide by zero.
  if (span == 0xFFFFFFFFu) return r;
  return a + r % (span + 1);
}

// ---- RandomClass ----

namespace {

ThreadLocalClass<RandomClass> g_thread_default;

}  // namespace

RandomClass::RandomClass() {
  Create_Generator(3);
  Seed = int32_t(uint32_t(Get_Performance_Counter()));
  // Seeds the generator directly: RandomClass::Set_Seed would treat a counter value of -1 as a
  // request to the thread's default object, which is itself built by this constructor.
  Generator->Set_Seed(uint32_t(Seed));
}

RandomClass::RandomClass(int32_t type, int32_t seed) {
  Create_Generator(type);
  // A type-2 object keeps Seed at 0, and a seed of -1 costs the thread's default object no draw.
  if (Generator->Get_Type() != 2) Set_Seed(seed);
}

RandomClass::RandomClass(const RandomClass& other) {
  // Another thread may be drawing from the source, so its state must not change while it is
  // cloned.
  tbb::spin_mutex::scoped_lock source_lock(other.Lock);
  Generator = other.Generator->Clone();
  Seed = other.Seed;
}

RandomClass& RandomClass::operator=(const RandomClass& other) {
  if (this == &other) return *this;
  // Clone under the source's lock, swap under ours: never both locks at once.
  std::unique_ptr<RandomGeneratorClass> clone;
  int32_t seed;
  {
    tbb::spin_mutex::scoped_lock source_lock(other.Lock);
    clone = other.Generator->Clone();
    seed = other.Seed;
  }
  tbb::spin_mutex::scoped_lock lock(Lock);
  Generator = std::move(clone);
  Seed = seed;
  return *this;
}

RandomClass::RandomClass(std::unique_ptr<RandomGeneratorClass> generator)
    : Generator(std::move(generator)) {
  KW_FATAL_ASSERT_TEXT(Generator != nullptr, "RandomClass -- null generator");
  if (Generator == nullptr) Create_Generator(3);
}

RandomClass::~RandomClass() = default;

void RandomClass::Create_Generator(int32_t type) {
  KW_FATAL_ASSERT_TEXT(type >= 0 && type <= 3, "RandomClass -- unknown generator type");
  switch (type) {
    case 0:
      Generator = std::make_unique<LCGRandomClass>();
      break;
    case 1:
      Generator = std::make_unique<CryptoLCGRandomClass>();
      break;
    case 2:
      Generator = std::make_unique<RandomPoolGeneratorClass>();
      break;
    // Takes type 3 and, should the assert return, any unknown type, so Generator is never left
    // null.
    default:
      Generator = std::make_unique<MersenneTwisterRandomClass>();
      break;
  }
}

RandomClass& RandomClass::Get_Thread_Default() { return *g_thread_default.Get(); }

RandomClass& RandomClass::Get_Global() {
  static ImmortalObject<RandomClass> global(3, -1);
  return *global;
}

RandomClass& RandomClass::Get_Static(StaticRandomType which) {
  switch (which) {
    case STATIC_SECOND_TWISTER: {
      static ImmortalObject<RandomClass> second_twister(3, -1);
      return *second_twister;
    }
    case STATIC_LCG: {
      static ImmortalObject<RandomClass> lcg(0, -1);
      return *lcg;
    }
    case STATIC_CRYPTO_LCG: {
      static ImmortalObject<RandomClass> crypto_lcg(1, -1);
      return *crypto_lcg;
    }
    case STATIC_TWISTER:
      return Get_Global();
    default:
      KW_FATAL_ASSERT_TEXT(false, "RandomClass -- unknown static generator");
      return Get_Global();
  }
}

int32_t RandomClass::Get_Type() const { return Generator->Get_Type(); }

void RandomClass::Set_Seed(int32_t seed) {
  // Must come before the lock: when this object is the thread's default, the draw takes the same
  // non-recursive spin lock and would otherwise deadlock.
  if (seed == -1) seed = int32_t(Get_Thread_Default().Get_Random());
  tbb::spin_mutex::scoped_lock lock(Lock);
  Seed = seed;
  Generator->Set_Seed(uint32_t(seed));
}

uint32_t RandomClass::Get_Random() {
  tbb::spin_mutex::scoped_lock lock(Lock);
  return Generator->Get_Random();
}

int32_t RandomClass::Get_Random_Range(int32_t a, int32_t b) {
  if (a == b) return a;
  const int32_t low = std::min(a, b);
  const uint32_t span = uint32_t(std::max(a, b)) - uint32_t(low);
  uint32_t r;
  {
    tbb::spin_mutex::scoped_lock lock(Lock);
    r = Generator->Get_Random_Range(0, span);
  }
  // Unsigned wraparound brings the result back into the signed range. For -3 and 4, low is
  // 0xFFFFFFFD and span 7; r = 5 wraps to 2.
  return int32_t(uint32_t(low) + r);
}

bool RandomClass::Get_Percent_Chance(int32_t percent) {
  if (percent == 0) return false;
  // Not just a shortcut: the draw can be 100, which is not below 100. Neither shortcut advances
  // the generator.
  if (percent == 100) return true;
  uint32_t r;
  {
    tbb::spin_mutex::scoped_lock lock(Lock);
    r = Generator->Get_Random_Range(0, 100);
  }
  // The 64-bit comparison keeps a negative percent negative, so it always gives false; anything
  // above 100 always gives true.
  return int64_t(r) < int64_t(percent);
}

float RandomClass::Get_Random_Float(float a, float b, bool never_minimum, bool never_maximum) {
  const float low = std::min(a, b);
  const float high = std::max(a, b);
  uint32_t r;
  uint32_t n;
  {
    tbb::spin_mutex::scoped_lock lock(Lock);
    // Type 0 cuts spans to 32766, so dividing by 65535 would confine its results to the lower
    // half. The type is read under the same lock as the draw, since an assignment may swap the
    // generator.
    n = Generator->Get_Type() == 0 ? 32766 : 65535;
    r = Generator->Get_Random_Range(0, n);
  }
  if (never_minimum && r == 0) r = 1;
  if (never_maximum && r == n) r = n - 1;
  // For 10 and 20 with n = 65535, r = 13107 is a fifth of the way and gives about 12.
  return low + float(r) / float(n) * (high - low);
}

float RandomClass::Get_Random_Float(bool never_minimum, bool never_maximum) {
  return Get_Random_Float(0.0f, 1.0f, never_minimum, never_maximum);
}

float RandomClass::Get_Random_Float_Signed(bool never_minimum, bool never_maximum) {
  return Get_Random_Float(-1.0f, 1.0f, never_minimum, never_maximum);
}

void RandomClass::Fill_Random_Bytes(void* buffer, uint32_t length) {
  // Held for the whole buffer, so draws by other threads cannot fall between its bytes.
  tbb::spin_mutex::scoped_lock lock(Lock);
  Generator->Fill_Random_Bytes(buffer, length);
}

float Get_Global_Random_Float(float a, float b) {
  return RandomClass::Get_Global().Get_Random_Float(a, b, false, false);
}
