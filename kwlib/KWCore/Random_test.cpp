/*
 * Checks the generators behind KWCore/Random.h and the RandomClass wrapper that draws through one
 * of them. Most tests run two objects in step: one takes the path under test, the other is a
 * reference seeded or copied to the same position, so a skipped or extra draw shows up as a
 * mismatch. Any reference copy therefore has to be taken before the object under test draws. The
 * type numbers are 0 for the LCG, 1 for the crypto LCG, 2 for the pool that ignores its seed and 3
 * for the Mersenne Twister. The later tests cover the per-thread, global and static objects and
 * drawing from several threads.
 */
#include "KWCore/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "testing/AssertRecorder.h"

namespace {

// Calls draw count times and keeps the results in order, so two sequences compare position by
// position. Callers capture their generator by reference, which means each call here moves the
// real object on.
template <typename Draw>
std::vector<uint32_t> Draws(int count, Draw draw) {
  std::vector<uint32_t> out;
  for (int i = 0; i < count; ++i) out.push_back(uint32_t(draw()));
  return out;
}

TEST(LCGRandom, FirstValuesFromSeedZero) {
  LCGRandomClass lcg(0);
  EXPECT_EQ(Draws(6, [&] { return lcg.Get_Random(); }),
            (std::vector<uint32_t>{2, 18242, 22788, 462, 18792, 12171}));
  EXPECT_EQ(lcg.Get_Type(), 0);
}

TEST(LCGRandom, RangeMasksAndRejects) {
  // Span 5: mask 7; the draws 2 2 4 6 0 3 1 3 5 0 7 4 (low three bits) reject 6 and 7.
  LCGRandomClass lcg(0);
  // Ten results use up twelve draws. From the sequence above, 18242 & 7 is 2 and gives 12, while
  // 462 & 7 is 6, beyond the span of 5, so it is dropped and 18792 & 7 = 0 gives the next result,
  // 10.
  EXPECT_EQ(Draws(10, [&] { return lcg.Get_Random_Range(10, 15); }),
            (std::vector<uint32_t>{12, 12, 14, 10, 13, 11, 13, 15, 10, 14}));
  // Reversed bounds behave like ordered ones.
  LCGRandomClass a(77), b(77);
  // The twins share a seed, so fifty equal results also need both orders to consume the same
  // number of draws.
  EXPECT_EQ(Draws(50, [&] { return a.Get_Random_Range(10, 0); }),
            Draws(50, [&] { return b.Get_Random_Range(0, 10); }));
}

TEST(LCGRandom, EqualBoundsDoNotDraw) {
  LCGRandomClass lcg(123);
  EXPECT_EQ(lcg.Get_Random_Range(7, 7), 7u);
  // An unchanged seed is taken as the sign that no draw took place.
  EXPECT_EQ(lcg.Get_Seed(), 123u);
}

TEST(LCGRandom, WideRangeIsCutTo32766) {
  LCGRandomClass lcg(9);
  uint32_t highest = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = lcg.Get_Random_Range(1000, 1000000);
    ASSERT_GE(r, 1000u);
    ASSERT_LE(r, 1000u + 32766u);
    highest = std::max(highest, r);
  }
  // The span asked for is 999000, yet the top result is 1000 + 32766 = 33766. Equality needs that
  // one value to turn up; 200000 results over 32767 values is about six for each, and the fixed
  // seed makes every run alike.
  EXPECT_EQ(highest, 1000u + 32766u);
}

TEST(MersenneTwister, MatchesTheStandardGenerator) {
  MersenneTwisterRandomClass mt;
  std::mt19937 reference;  // seed 5489
  EXPECT_EQ(mt.Get_Random(), 3499211612u);
  // The literal check above used up the first value of mt, so the reference skips one too.
  reference.discard(1);
  // 2000 values run past the 624-word state several times, so the regeneration step is compared as
  // well as the seeding.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(mt.Get_Random(), reference()) << i;

  MersenneTwisterRandomClass zero;
  // Seed 0 must give the sequence of seed 1, which is not what std::mt19937 does with a seed of 0.
  zero.Set_Seed(0);
  std::mt19937 one(1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(zero.Get_Random(), one()) << i;
}

TEST(MersenneTwister, RangeForms) {
  MersenneTwisterRandomClass mt, raw;
  mt.Set_Seed(42);
  raw.Set_Seed(42);
  // The number of values in the full range is 2^32, which wraps to 0 in 32 bits and cannot serve
  // as a modulus, so the raw draw is expected unchanged.
  EXPECT_EQ(mt.Get_Random_Range(0, 0xFFFFFFFFu), raw.Get_Random());
  EXPECT_EQ(mt.Get_Random_Range(5, 5), 5u);  // still draws
  // Matches the draw that the (5, 5) call consumed; unlike the LCG, this generator moves on even
  // when the bounds are equal.
  raw.Get_Random();
  const uint32_t next = raw.Get_Random();
  // The range is a plain remainder with no rejection: a draw ending in 37 gives 137.
  EXPECT_EQ(mt.Get_Random_Range(100, 199), 100u + next % 100u);
}

TEST(MersenneTwister, FillCountZeroDrawsNothing) {
  MersenneTwisterRandomClass mt, reference;
  uint8_t byte = 0xAB;
  mt.Fill_Random_Bytes(&byte, 0);
  EXPECT_EQ(byte, 0xAB);
  // Equal first values show the empty fill consumed nothing. The check also moves both objects on
  // by one, so the fill below starts from matching positions.
  EXPECT_EQ(mt.Get_Random(), reference.Get_Random());

  // The default fill is one range draw per byte.
  uint8_t bytes[5];
  mt.Fill_Random_Bytes(bytes, sizeof bytes);
  for (uint8_t b : bytes) EXPECT_EQ(b, reference.Get_Random_Range(0, 255));
}

TEST(CryptoLCGRandom, SeededSequencesRepeatAndCloneStartsFromFour) {
  CryptoLCGRandomClass a(99), b(99);
  EXPECT_EQ(Draws(20, [&] { return a.Get_Random(); }), Draws(20, [&] { return b.Get_Random(); }));
  a.Get_Random();
  // Neither the seed 99 nor the 21 draws made so far carry over: the clone must match a fresh
  // generator seeded with 4.
  std::unique_ptr<RandomGeneratorClass> clone = a.Clone();
  CryptoLCGRandomClass four(4);
  EXPECT_EQ(clone->Get_Type(), 1);
  EXPECT_EQ(Draws(20, [&] { return clone->Get_Random(); }), Draws(20, [&] { return four.Get_Random(); }));
  for (int i = 0; i < 1000; ++i) {
    const uint32_t r = a.Get_Random_Range(20, 10);  // reversed bounds are accepted
    ASSERT_GE(r, 10u);
    ASSERT_LE(r, 20u);
  }
  // Reseeding after more than a thousand draws must bring back the start of the sequence.
  a.Set_Seed(99);
  CryptoLCGRandomClass c(99);
  EXPECT_EQ(a.Get_Random(), c.Get_Random());
}

TEST(RandomClass, SameSeedSameSequenceForDeterministicTypes) {
  // Type 2 is left out because its output does not follow from the seed.
  for (int32_t type : {0, 1, 3}) {
    SCOPED_TRACE(type);
    RandomClass a(type, 1234), b(type, 1234);
    EXPECT_EQ(a.Get_Type(), type);
    EXPECT_EQ(a.Get_Seed(), 1234);
    EXPECT_EQ(Draws(50, [&] { return a.Get_Random(); }), Draws(50, [&] { return b.Get_Random(); }));
  }
}

TEST(RandomClass, PoolIgnoresItsSeed) {
  RandomClass a(2, 5), b(2, 5);
  EXPECT_EQ(a.Get_Type(), 2);
  // Runs of eight are compared because two single draws could coincide by chance.
  EXPECT_NE(Draws(8, [&] { return a.Get_Random(); }), Draws(8, [&] { return b.Get_Random(); }));
  a.Set_Seed(5);
  b.Set_Seed(5);
  EXPECT_NE(Draws(8, [&] { return a.Get_Random(); }), Draws(8, [&] { return b.Get_Random(); }));
  for (int i = 0; i < 200; ++i) {
    const int32_t r = a.Get_Random_Range(-3, 3);
    ASSERT_GE(r, -3);
    ASSERT_LE(r, 3);
  }
}

TEST(RandomClass, RangeForms) {
  RandomClass lcg(0, 0);
  EXPECT_EQ(lcg.Get_Random_Range(5, 5), 5);
  EXPECT_EQ(lcg.Get_Random(), 2u);  // (5, 5) did not draw

  std::set<int32_t> seen;
  for (int i = 0; i < 500; ++i) {
    const int32_t r = lcg.Get_Random_Range(7, 3);
    ASSERT_GE(r, 3);
    ASSERT_LE(r, 7);
    seen.insert(r);
  }
  // The asserts keep results within 3..7, so five distinct values means each of them came up.
  EXPECT_EQ(seen.size(), 5u);

  // Negative bounds: min + a draw over 0..span.
  RandomClass a(0, 0);
  LCGRandomClass reference(0);
  // With seed 0 the first draw over 0..5 is 2, so both sides are -8.
  EXPECT_EQ(a.Get_Random_Range(-10, -5), -10 + int32_t(reference.Get_Random_Range(0, 5)));

  // The full 32-bit range is the raw draw offset by INT32_MIN.
  RandomClass mt(3, 77);
  MersenneTwisterRandomClass raw;
  raw.Set_Seed(77);
  // The sum is made in unsigned arithmetic, where it wraps by definition: a raw 0 gives INT32_MIN,
  // 0x80000000 gives 0 and 0xFFFFFFFF gives INT32_MAX.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(mt.Get_Random_Range(INT32_MIN, INT32_MAX), int32_t(0x80000000u + raw.Get_Random()));
}

TEST(RandomClass, PercentChance) {
  RandomClass random(0, 31);
  int hits = 0;
  // 101000 rounds at one in 101 make 1000 expected hits. The standard deviation is about 31, so
  // the limits of 800 and 1200 are wide.
  for (int i = 0; i < 101000; ++i) {
    ASSERT_FALSE(random.Get_Percent_Chance(0));
    ASSERT_TRUE(random.Get_Percent_Chance(100));
    if (random.Get_Percent_Chance(1)) ++hits;
  }
  // One draw in 101 on average.
  EXPECT_GT(hits, 800);
  EXPECT_LT(hits, 1200);
}

TEST(RandomClass, FloatRangeReachesBothEndsOnlyWithoutFlags) {
  RandomClass random(0, 5);
  float lowest = 10, highest = -10;
  for (int i = 0; i < 300000; ++i) {
    // Reversed bounds again. Type 0 has 32767 steps, so 300000 draws meet each end about nine
    // times on average, which is why the exact end values can be demanded below.
    const float f = random.Get_Random_Float(2.0f, 1.0f);
    ASSERT_GE(f, 1.0f);
    ASSERT_LE(f, 2.0f);
    lowest = std::min(lowest, f);
    highest = std::max(highest, f);
  }
  EXPECT_EQ(lowest, 1.0f);
  EXPECT_EQ(highest, 2.0f);

  for (int i = 0; i < 300000; ++i) {
    // With both flags set the ends are excluded, over a loop long enough to have met them.
    const float f = random.Get_Random_Float(2.0f, 1.0f, true, true);
    ASSERT_GT(f, 1.0f);
    ASSERT_LT(f, 2.0f);
  }
  for (int i = 0; i < 1000; ++i) {
    const float unit = random.Get_Random_Float(false, false);
    ASSERT_GE(unit, 0.0f);
    ASSERT_LE(unit, 1.0f);
    const float signed_unit = random.Get_Random_Float_Signed(false, false);
    ASSERT_GE(signed_unit, -1.0f);
    ASSERT_LE(signed_unit, 1.0f);
  }
}

TEST(RandomClass, FloatStepsOnTheGeneratorsScale) {
  // Type 0 divides by 32766: with seed 0 the first draw over 0..32766 is 2.
  RandomClass lcg(0, 0);
  // The draw of 2 becomes 2 / 32766 and is scaled back by 32766; the tolerant comparison allows
  // for rounding on the way.
  EXPECT_FLOAT_EQ(lcg.Get_Random_Float(0.0f, 32766.0f), 2.0f);
  // Other types divide by 65535.
  RandomClass mt(3, 8);
  MersenneTwisterRandomClass raw;
  raw.Set_Seed(8);
  EXPECT_FLOAT_EQ(mt.Get_Random_Float(0.0f, 65535.0f), float(raw.Get_Random_Range(0, 65535)));
}

TEST(RandomClass, CopiesFollowTheirGeneratorsCloneRules) {
  RandomClass lcg(0, 3);
  lcg.Get_Random();
  // An LCG copy continues from the current position, not from the seed.
  RandomClass lcg_copy(lcg);
  EXPECT_EQ(Draws(20, [&] { return lcg_copy.Get_Random(); }), Draws(20, [&] { return lcg.Get_Random(); }));

  RandomClass mt(3, 3);
  mt.Get_Random();
  RandomClass mt_copy(0, 0);
  // Assignment replaces the type 0 generator by one of the source's type.
  mt_copy = mt;
  EXPECT_EQ(mt_copy.Get_Type(), 3);
  // 700 draws outrun the 624-word state, so the copy must hold the whole state and the position
  // within it.
  EXPECT_EQ(Draws(700, [&] { return mt_copy.Get_Random(); }), Draws(700, [&] { return mt.Get_Random(); }));

  RandomClass crypto(1, 1000);
  RandomClass crypto_copy(crypto);
  RandomClass four(1, 4);
  EXPECT_EQ(Draws(10, [&] { return crypto_copy.Get_Random(); }), Draws(10, [&] { return four.Get_Random(); }));

  RandomClass pool(2, 0);
  RandomClass pool_copy(pool);
  // Only the type can be compared, since pool sequences do not repeat.
  EXPECT_EQ(pool_copy.Get_Type(), 2);

  // Self-assignment must leave a usable generator behind.
  mt_copy = mt_copy;
  EXPECT_EQ(mt_copy.Get_Type(), 3);
}

TEST(RandomClass, SeedMinusOneDrawsFromTheThreadDefault) {
  RandomClass& thread_default = RandomClass::Get_Thread_Default();
  EXPECT_EQ(thread_default.Get_Type(), 3);
  const RandomClass before(thread_default);
  // A type 3 copy continues the sequence, so this one foretells the next thread-default value. It
  // must be made before the construction below consumes that value.
  RandomClass predicted(before);
  RandomClass random(0, -1);
  EXPECT_EQ(random.Get_Seed(), int32_t(predicted.Get_Random()));
  RandomClass expected(0, random.Get_Seed());
  EXPECT_EQ(Draws(5, [&] { return random.Get_Random(); }), Draws(5, [&] { return expected.Get_Random(); }));
}

TEST(RandomClass, ThreadDefaultsAreSeparatePerThread) {
  RandomClass* mine = &RandomClass::Get_Thread_Default();
  RandomClass* other = nullptr;
  // The thread has ended by the time of the comparison, so the pointer is compared but not
  // followed.
  std::thread([&] { other = &RandomClass::Get_Thread_Default(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, &RandomClass::Get_Thread_Default());
}

TEST(RandomClass, UnknownTypeIsRejectedAndStillDraws) {
  AssertRecorder recorder;
  // The recorder must already exist here, because the constructor itself raises the assert.
  // Construction then goes on with type 3 and the given seed.
  RandomClass random(7, 11);
  EXPECT_EQ(recorder.Count("RandomClass -- unknown generator type"), 1u);
  EXPECT_TRUE(recorder.Asserts()[0].Fatal);
  EXPECT_EQ(random.Get_Type(), 3);
  MersenneTwisterRandomClass reference;
  reference.Set_Seed(11);
  EXPECT_EQ(random.Get_Random(), reference.Get_Random());
}

TEST(RandomClass, FillUsesTheGenerator) {
  RandomClass random(0, 0);
  LCGRandomClass reference(0);
  uint8_t bytes[6] = {};
  random.Fill_Random_Bytes(bytes, sizeof bytes);
  for (uint8_t b : bytes) EXPECT_EQ(b, reference.Get_Random_Range(0, 255));
}

TEST(RandomClass, SharedObjectHandsOutEachDrawOnce) {
  // Eight threads draw from one object; together they must see exactly the first
  // 8 x 5000 values of the sequence.
  RandomClass shared(3, 2024);
  // Copied before any thread starts, while the position is still that of the first draw.
  RandomClass reference(shared);
  constexpr int THREADS = 8, DRAWS = 5000;
  std::vector<std::vector<uint32_t>> per_thread(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer vector was sized beforehand, so only
      // the shared generator is contended.
      for (int i = 0; i < DRAWS; ++i) per_thread[t].push_back(shared.Get_Random());
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (const auto& values : per_thread) all.insert(all.end(), values.begin(), values.end());
  std::vector<uint32_t> expected = Draws(THREADS * DRAWS, [&] { return reference.Get_Random(); });
  // Which thread gets which draw is unknown, so order is dropped. Sorting keeps repeats, so a
  // value lost or handed out twice still shows.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(RandomClass, GlobalObjectAndFloat) {
  RandomClass& global = RandomClass::Get_Global();
  EXPECT_EQ(&global, &RandomClass::Get_Global());
  EXPECT_EQ(global.Get_Type(), 3);
  // Foretells the global object's next float, so it has to be copied before that float is drawn.
  RandomClass next(global);
  const float f = Get_Global_Random_Float(5.0f, -5.0f);
  EXPECT_GE(f, -5.0f);
  EXPECT_LE(f, 5.0f);
  EXPECT_FLOAT_EQ(f, next.Get_Random_Float(-5.0f, 5.0f));
}

TEST(RandomClass, StaticObjectsExistOnceWithTheirTypes) {
  using S = RandomClass;
  EXPECT_EQ(&S::Get_Static(S::STATIC_TWISTER), &S::Get_Global());
  // Expected types in the order of the enumerators.
  const int32_t types[S::STATIC_RANDOM_COUNT] = {3, 3, 0, 1};
  std::set<RandomClass*> objects;
  for (int i = 0; i < S::STATIC_RANDOM_COUNT; ++i) {
    RandomClass& random = S::Get_Static(S::StaticRandomType(i));
    EXPECT_EQ(&random, &S::Get_Static(S::StaticRandomType(i)));
    EXPECT_EQ(random.Get_Type(), types[i]) << i;
    objects.insert(&random);
  }
  EXPECT_EQ(objects.size(), 4u);
  // Each was seeded with its own drawn seed: copies continue different sequences (the
  // type-1 copy starts over from its clone seed, so its sequence is drawn directly).
  std::set<std::vector<uint32_t>> sequences;
  for (int i = 0; i < S::STATIC_RANDOM_COUNT; ++i) {
    RandomClass& random = S::Get_Static(S::StaticRandomType(i));
    // This moves the process-wide objects on. GlobalObjectAndFloat does not mind, because it
    // copies the global object's current state first.
    sequences.insert(Draws(8, [&] { return random.Get_Random_Range(0, 32766); }));
  }
  EXPECT_EQ(sequences.size(), 4u);
}

TEST(RandomClass, DrawsThroughAGivenGenerator) {
  RandomClass random(std::make_unique<LCGRandomClass>(5));
  LCGRandomClass reference(5);
  EXPECT_EQ(random.Get_Type(), 0);
  // The wrapper was given no seed of its own and reports 0, not the 5 inside the generator it took
  // over.
  EXPECT_EQ(random.Get_Seed(), 0);
  EXPECT_EQ(random.Get_Random(), reference.Get_Random());
}

}  // namespace
