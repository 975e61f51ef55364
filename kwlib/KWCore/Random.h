// Random generators: RandomGeneratorClass and its four types, and RandomClass, the
// owner object every caller draws through.
//
// Generator types (Get_Type):
//   0 LCGRandomClass             state = state * 1103515245 + 3039; draws 0..32767
//   1 CryptoLCGRandomClass       Crypto++'s Park-Miller generator (LC_RNG)
//   2 RandomPoolGeneratorClass   Crypto++'s RandomPool; ignores seeds, never repeats
//   3 MersenneTwisterRandomClass MT19937 (default seed 5489; seed 0 is taken as 1)
// Clone: type 0 and 3 copies continue the same sequence; type 1 copies start over
// from seed 4; type 2 copies are fresh pools.
//
// RandomClass owns one generator and a spin lock held for every generator call, so
// one object may be shared between threads. Set_Seed (-1) first draws a seed from the
// calling thread's default RandomClass (type 3, seeded from the performance counter
// on the thread's first use); it takes that object's lock, then this one's, never
// both at once. RandomClass::Get_Global is the process-wide object (type 3, seeded
// with -1 when first used) that Get_Global_Random_Float and callers without a
// generator of their own draw from; it is never destroyed.
//
// Contract: RandomClass types are 0 to 3; any other type is a fatal assert and gets
// a type-3 generator, so the object can always draw. Generators have no locks of
// their own: one used without an owner stays on one thread.
//
// Thread safety: RandomClass may be shared; generators may not.
#pragma once

#include <cstdint>
#include <memory>

#include <oneapi/tbb/spin_mutex.h>

namespace CryptoPP {
class LC_RNG;
class RandomPool;
}  // namespace CryptoPP

class RandomGeneratorClass {
 public:
  virtual ~RandomGeneratorClass() = default;
  virtual std::unique_ptr<RandomGeneratorClass> Clone() const = 0;
  virtual void Set_Seed(uint32_t seed) = 0;
  // A value from min to max, both included.
  virtual uint32_t Get_Random_Range(uint32_t min, uint32_t max) = 0;
  virtual uint32_t Get_Random() = 0;
  // By default each byte is Get_Random_Range (0, 255).
  virtual void Fill_Random_Bytes(void* buffer, uint32_t length);
  virtual int32_t Get_Type() const = 0;
};

class LCGRandomClass final : public RandomGeneratorClass {
 public:
  explicit LCGRandomClass(uint32_t seed = 0) : Seed(seed) {}
  std::unique_ptr<RandomGeneratorClass> Clone() const override;
  void Set_Seed(uint32_t seed) override { Seed = seed; }
  // Arguments taken as unsigned, in either order. Equal bounds return the bound without
  // a draw; a span above 32766 is cut to 32766.
  uint32_t Get_Random_Range(uint32_t a, uint32_t b) override;
  // Bits 10 to 24 of the advanced state: 0..32767.
  uint32_t Get_Random() override;
  int32_t Get_Type() const override { return 0; }
  uint32_t Get_Seed() const { return Seed; }

 private:
  uint32_t Advance() {
    Seed = Seed * 1103515245u + 3039u;
    return (Seed >> 10) & 0x7FFF;
  }
  uint32_t Seed;
};

class CryptoLCGRandomClass final : public RandomGeneratorClass {
 public:
  static constexpr uint32_t CLONE_SEED = 4;
  explicit CryptoLCGRandomClass(uint32_t seed = CLONE_SEED);
  ~CryptoLCGRandomClass() override;
  // A new generator seeded with CLONE_SEED: the state is not copied.
  std::unique_ptr<RandomGeneratorClass> Clone() const override;
  void Set_Seed(uint32_t seed) override;
  // Bounds in either order.
  uint32_t Get_Random_Range(uint32_t min, uint32_t max) override;
  uint32_t Get_Random() override;
  void Fill_Random_Bytes(void* buffer, uint32_t length) override;
  int32_t Get_Type() const override { return 1; }

 private:
  std::unique_ptr<CryptoPP::LC_RNG> Generator;
};

class RandomPoolGeneratorClass final : public RandomGeneratorClass {
 public:
  RandomPoolGeneratorClass();
  ~RandomPoolGeneratorClass() override;
  // A fresh pool: nothing is copied.
  std::unique_ptr<RandomGeneratorClass> Clone() const override;
  void Set_Seed(uint32_t) override {}
  // Bounds in either order.
  uint32_t Get_Random_Range(uint32_t min, uint32_t max) override;
  uint32_t Get_Random() override;
  void Fill_Random_Bytes(void* buffer, uint32_t length) override;
  int32_t Get_Type() const override { return 2; }

 private:
  std::unique_ptr<CryptoPP::RandomPool> Pool;
};

class MersenneTwisterRandomClass final : public RandomGeneratorClass {
 public:
  static constexpr uint32_t DEFAULT_SEED = 5489;
  static constexpr int32_t STATE_WORDS = 624;
  MersenneTwisterRandomClass() { Set_Seed(DEFAULT_SEED); }
  // A copy of the whole state.
  std::unique_ptr<RandomGeneratorClass> Clone() const override;
  void Set_Seed(uint32_t seed) override;
  // a + next mod (b - a + 1), unsigned; the raw draw when b - a is 0xFFFFFFFF. One draw
  // per call, also for a equal to b.
  uint32_t Get_Random_Range(uint32_t a, uint32_t b) override;
  uint32_t Get_Random() override;
  int32_t Get_Type() const override { return 3; }

 private:
  void Regenerate();
  uint32_t State[STATE_WORDS];
  int32_t Index = STATE_WORDS;
};

class RandomClass {
 public:
  // Type 3, seeded with the low 32 bits of the performance counter.
  RandomClass();
  // Types 0, 1 and 3 are seeded with `seed` (-1 draws one); type 2 is not seeded.
  RandomClass(int32_t type, int32_t seed);
  // Draws through the given generator (not null), seed 0, nothing seeded.
  explicit RandomClass(std::unique_ptr<RandomGeneratorClass> generator);
  // A new lock and a clone of the source's generator (see Clone above); the seed copied.
  RandomClass(const RandomClass& other);
  // Unless it is the same object: the generator replaced by a clone of the source's.
  RandomClass& operator=(const RandomClass& other);
  ~RandomClass();

  // -1 draws a seed from the calling thread's default object first.
  void Set_Seed(int32_t seed);
  int32_t Get_Seed() const { return Seed; }
  int32_t Get_Type() const;

  uint32_t Get_Random();
  // a for equal bounds (no draw); otherwise min(a, b) + a draw over 0 .. |b - a|. The
  // span is computed unsigned, so (INT32_MIN, INT32_MAX) covers every value.
  int32_t Get_Random_Range(int32_t a, int32_t b);
  // False for 0, true for 100; otherwise a draw over 0..100 below percent.
  bool Get_Percent_Chance(int32_t percent);
  // min(a, b) + r / n * (max(a, b) - min(a, b)), r drawn over 0..n (n = 32766 for a
  // type-0 generator, else 65535); never_minimum turns r = 0 into 1, never_maximum
  // turns r = n into n - 1.
  float Get_Random_Float(float a, float b, bool never_minimum = false, bool never_maximum = false);
  // The range 0 to 1.
  float Get_Random_Float(bool never_minimum, bool never_maximum);
  // The range -1 to 1.
  float Get_Random_Float_Signed(bool never_minimum, bool never_maximum);
  void Fill_Random_Bytes(void* buffer, uint32_t length);

  // The process-wide object.
  static RandomClass& Get_Global();
  // The library's static objects, each made on first use and never destroyed:
  // STATIC_TWISTER is Get_Global; all four are seeded with -1.
  enum StaticRandomType {
    STATIC_TWISTER,         // type 3
    STATIC_SECOND_TWISTER,  // type 3
    STATIC_LCG,             // type 0
    STATIC_CRYPTO_LCG,      // type 1
    STATIC_RANDOM_COUNT
  };
  // A value outside the enumeration is a fatal assert and gives STATIC_TWISTER.
  static RandomClass& Get_Static(StaticRandomType which);
  // The calling thread's default object (made on the thread's first use).
  static RandomClass& Get_Thread_Default();

 private:
  void Create_Generator(int32_t type);

  int32_t Seed = 0;
  std::unique_ptr<RandomGeneratorClass> Generator;
  mutable tbb::spin_mutex Lock;
};

// Get_Random_Float (a, b) without the two flags, on RandomClass::Get_Global.
float Get_Global_Random_Float(float a, float b);
