/*
 * Checks how an emitter shape turns random draws into vectors: where the points lie, how many
 * numbers a vector takes from the generator, and which surface weights a shape computes. Counted
 * joins a counter to a random source, and Draw asks a shape for one vector from such a source, so
 * a test can compare the counter before and after. Tests that just need a repeatable stream build
 * a RandomClass from a fixed seed instead. Where computed weights matter, the order is to set the
 * fields, call Compute_Surface_Weights, then draw. Draw counts are checked exactly because one
 * draw more or less shifts what later draws from the same stream receive.
 */
#include "KWData/EmitterShape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A Mersenne Twister that counts its draws.
class CountingGenerator : public RandomGeneratorClass {
 public:
  // The seed goes to Inner, so equal seeds give equal sequences. The counter is just pointed to
  // and must outlive this generator and its clones.
  explicit CountingGenerator(int* draws, uint32_t seed = 1) : Draws(draws) { Inner.Set_Seed(seed); }
  // The copy takes over Inner's state together with the Draws pointer, so draws made through a
  // clone add to the same counter as the original's.
  std::unique_ptr<RandomGeneratorClass> Clone() const override {
    return std::make_unique<CountingGenerator>(*this);
  }
  void Set_Seed(uint32_t seed) override { Inner.Set_Seed(seed); }
  // One call counts as one draw, however many raw numbers Inner uses up to bring the result into
  // the range.
  uint32_t Get_Random_Range(uint32_t a, uint32_t b) override {
    ++*Draws;
    return Inner.Get_Random_Range(a, b);
  }
  uint32_t Get_Random() override {
    ++*Draws;
    return Inner.Get_Random();
  }
  // The same number that the seeded tests below pass as the first argument of RandomClass.
  int32_t Get_Type() const override { return 3; }

 private:
  // Not owned: points at the Draws member of the Counted object that created this generator.
  int* Draws;
  MersenneTwisterRandomClass Inner;
};

// The generator keeps the address of this object's Draws, so a Counted has to stay where it was
// built. Draws is declared before Random, so it is set to 0 before the generator exists and is
// still there while Random is destroyed.
struct Counted {
  explicit Counted(uint32_t seed = 1) : Random(std::make_unique<CountingGenerator>(&Draws, seed)) {}
  int Draws = 0;
  RandomClass Random;
};

float Length(const Vector3& v) { return std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z); }

// The last two arguments are a position shape and a point belonging to it, which the outward tests
// use. Left null, the vector is made without a position.
Vector3 Draw(const EmitterShapeClass& shape, RandomClass& random, bool surface, bool even,
             const EmitterShapeClass* from = nullptr, const Vector3* position = nullptr) {
  // Starting from 99 makes an output that was left untouched stand out; starting from zero it
  // would pass for the zero vector some tests expect.
  Vector3 out(99.0f, 99.0f, 99.0f);
  shape.Get_Random_Vector(out, random, surface, even, from, position);
  return out;
}

TEST(EmitterShape, PointAndUnknownTypesDrawNothing) {
  Counted c;
  // Type is left at its default here, and the result is expected to be a copy of Point.
  EmitterShapeClass point;
  point.Point = Vector3(1.5f, -2.0f, 3.0f);
  const Vector3 out = Draw(point, c.Random, false, false);
  EXPECT_EQ(out.X, 1.5f);
  EXPECT_EQ(out.Z, 3.0f);
  EmitterShapeClass unknown;
  // A type number without a shape has to give the zero vector in place of the 99s from Draw, also
  // with both mode flags set, and must not use up a draw.
  unknown.Type = 8;
  const Vector3 zero = Draw(unknown, c.Random, true, true);
  EXPECT_EQ(zero.X, 0.0f);
  EXPECT_EQ(zero.Y, 0.0f);
  EXPECT_EQ(zero.Z, 0.0f);
  EXPECT_EQ(c.Draws, 0);
}

TEST(EmitterShape, DrawCountsPerShapeAndMode) {
  struct Case {
    int32_t Type;
    bool Surface, Even;
    int Draws;
  };
  // A row holds a shape, the two mode flags and the number of generator calls that one vector may
  // take.
  const Case cases[] = {
      {EmitterShapeClass::EMITTER_SHAPE_LINE, false, false, 1},
      {EmitterShapeClass::EMITTER_SHAPE_LINE, true, false, 1},
      {EmitterShapeClass::EMITTER_SHAPE_SPHERE, false, false, 3},  // radii differ
      {EmitterShapeClass::EMITTER_SHAPE_SPHERE, true, false, 3},
      {EmitterShapeClass::EMITTER_SHAPE_BOX, false, false, 3},
      {EmitterShapeClass::EMITTER_SHAPE_BOX, true, false, 3},
      {EmitterShapeClass::EMITTER_SHAPE_SECTOR, false, true, 3},
      {EmitterShapeClass::EMITTER_SHAPE_SECTOR, true, false, 3},
      {EmitterShapeClass::EMITTER_SHAPE_CYLINDER, false, true, 3},
      {EmitterShapeClass::EMITTER_SHAPE_CYLINDER, true, false, 2},
      {EmitterShapeClass::EMITTER_SHAPE_TORUS, false, true, 3},
      {EmitterShapeClass::EMITTER_SHAPE_TORUS, true, false, 2},
      {EmitterShapeClass::EMITTER_SHAPE_OUTWARD, false, false, 4},
      {EmitterShapeClass::EMITTER_SHAPE_OUTWARD, true, false, 4},
  };
  for (const Case& k : cases) {
    EmitterShapeClass shape;
    shape.Type = k.Type;
    // One set of fields serves all rows, whatever type a row has. The two ends of a range differ
    // throughout, since equal ends can save a draw: the sphere takes 3 draws here but 2 with equal
    // radii.
    shape.Direction = Vector3(0.0f, 0.0f, 1.0f);
    shape.MinLength = 1.0f;
    shape.MaxLength = 2.0f;
    shape.InnerRadius = 1.0f;
    shape.OuterRadius = 2.0f;
    shape.BoxMin = Vector3(-1.0f, -2.0f, -3.0f);
    shape.BoxMax = Vector3(1.0f, 2.0f, 3.0f);
    shape.StartFraction = 0.2f;
    shape.EndFraction = 0.8f;
    shape.SectorInnerRadius = 1.0f;
    shape.SectorOuterRadius = 3.0f;
    shape.CylinderRadius = 2.0f;
    shape.MinHeight = 0.0f;
    shape.MaxHeight = 1.0f;
    shape.MajorRadius = 4.0f;
    shape.MinorRadius = 1.0f;
    shape.MinSpeed = 1.0f;
    shape.MaxSpeed = 5.0f;
    shape.Compute_Surface_Weights();
    // Compute_Surface_Weights leaves an outward shape with zeros, which would fix its surface
    // speed at MaxSpeed. The 0.5 is therefore written after that call, so that a real choice
    // between the two speeds is counted.
    shape.SurfaceWeights[0] = shape.Type == EmitterShapeClass::EMITTER_SHAPE_OUTWARD ? 0.5f
                                                                                   : shape.SurfaceWeights[0];
    Counted c;
    Draw(shape, c.Random, k.Surface, k.Even);
    EXPECT_EQ(c.Draws, k.Draws) << "type " << k.Type << " surface " << k.Surface;
  }
}

TEST(EmitterShape, SphereWithEqualRadiiDrawsTwice) {
  EmitterShapeClass sphere;
  sphere.Type = EmitterShapeClass::EMITTER_SHAPE_SPHERE;
  // With equal radii there is no radius left to choose: two draws fix the direction, and the
  // length must come out as 3.
  sphere.InnerRadius = sphere.OuterRadius = 3.0f;
  Counted c;
  for (int i = 0; i < 50; ++i) {
    const int before = c.Draws;
    // Alternating the even flag shows that both modes take the same two draws.
    const Vector3 v = Draw(sphere, c.Random, false, i % 2 == 0);
    EXPECT_EQ(c.Draws - before, 2);
    EXPECT_NEAR(Length(v), 3.0f, 1e-4f);
  }
}

TEST(EmitterShape, SphereVolumeStaysInTheShell) {
  EmitterShapeClass sphere;
  sphere.Type = EmitterShapeClass::EMITTER_SHAPE_SPHERE;
  sphere.InnerRadius = 1.0f;
  sphere.OuterRadius = 2.0f;
  Counted c;
  for (bool even : {false, true})
    for (int i = 0; i < 200; ++i) {
      const float length = Length(Draw(sphere, c.Random, false, even));
      EXPECT_GE(length, 1.0f - 1e-4f);
      EXPECT_LE(length, 2.0f + 1e-4f);
    }
}

TEST(EmitterShape, SurfaceWeights) {
  EmitterShapeClass sphere;
  sphere.Type = EmitterShapeClass::EMITTER_SHAPE_SPHERE;
  sphere.InnerRadius = 0.0f;
  sphere.OuterRadius = 2.0f;
  // Set beforehand to show that a sphere writes its first two weights and leaves the others as
  // they are.
  sphere.SurfaceWeights[3] = 0.25f;
  sphere.Compute_Surface_Weights();
  EXPECT_EQ(sphere.SurfaceWeights[0], 0.0f);
  EXPECT_EQ(sphere.SurfaceWeights[1], 1.0f);
  EXPECT_EQ(sphere.SurfaceWeights[3], 0.25f);  // w2-w5 kept
  Counted c;
  // An inner radius of 0 has no area, so its weight is 0 and all 50 surface points must lie on the
  // outer radius.
  for (int i = 0; i < 50; ++i) EXPECT_NEAR(Length(Draw(sphere, c.Random, true, false)), 2.0f, 1e-4f);
  sphere.InnerRadius = 1.0f;
  sphere.OuterRadius = 3.0f;
  sphere.Compute_Surface_Weights();
  // Areas grow with the square of the radius: 1 for the inner sphere and 9 for the outer one, so
  // the inner share is 1 / (1 + 9) = 0.1.
  EXPECT_FLOAT_EQ(sphere.SurfaceWeights[0], 0.1f);

  EmitterShapeClass box;
  box.Type = EmitterShapeClass::EMITTER_SHAPE_BOX;
  box.BoxMin = Vector3(0.0f, 0.0f, 0.0f);
  box.BoxMax = Vector3(1.0f, 2.0f, 3.0f);  // areas: xy 2, xz 3, yz 6; total 22
  box.Compute_Surface_Weights();
  // The weights are running sums over the faces, two of each area: 2, 2 + 2 = 4, 4 + 3 = 7, 7 + 3
  // = 10, 10 + 6 = 16 and 16 + 6 = 22, each divided by 22. The last one must be exactly 1.
  const float expected[6] = {2.0f / 22, 4.0f / 22, 7.0f / 22, 10.0f / 22, 16.0f / 22, 1.0f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box.SurfaceWeights[i], expected[i]) << i;

  EmitterShapeClass hemisphere;
  hemisphere.Type = EmitterShapeClass::EMITTER_SHAPE_SECTOR;
  hemisphere.StartFraction = 0.0f;
  hemisphere.EndFraction = 1.0f;
  hemisphere.SectorInnerRadius = 1.0f;
  hemisphere.SectorOuterRadius = 2.0f;
  hemisphere.Compute_Surface_Weights();
  // Inner cap 2 pi, outer cap 8 pi, the flat ring at the equator 3 pi: 13 pi.
  EXPECT_NEAR(hemisphere.SurfaceWeights[0], 2.0f / 13, 1e-5f);
  // Running sums again: 2, then 2 + 8 = 10, then 10 + 3 = 13, each over 13. The fourth part adds
  // no area, so its sum stays at 1.
  EXPECT_NEAR(hemisphere.SurfaceWeights[1], 10.0f / 13, 1e-5f);
  EXPECT_NEAR(hemisphere.SurfaceWeights[2], 1.0f, 1e-5f);
  EXPECT_EQ(hemisphere.SurfaceWeights[3], 1.0f);

  // For these types the call must clear all the weights, so values left from an earlier type
  // cannot remain. An unknown type, such as 9 below, is left untouched instead.
  for (int32_t type : {0, 1, 5, 6, 7}) {
    EmitterShapeClass other;
    other.Type = type;
    for (float& w : other.SurfaceWeights) w = 0.5f;
    other.Compute_Surface_Weights();
    for (float w : other.SurfaceWeights) EXPECT_EQ(w, 0.0f) << type;
  }
  EmitterShapeClass unknown;
  unknown.Type = 9;
  unknown.SurfaceWeights[0] = 0.5f;
  unknown.Compute_Surface_Weights();
  EXPECT_EQ(unknown.SurfaceWeights[0], 0.5f);
}

TEST(EmitterShape, WeightBecomesATruncatedPercent) {
  // 0.999 -> 99 percent: an inner surface point about 99 times in 100.
  EmitterShapeClass sphere;
  sphere.Type = EmitterShapeClass::EMITTER_SHAPE_SPHERE;
  sphere.InnerRadius = 1.0f;
  sphere.OuterRadius = 2.0f;
  // Written by hand and not recomputed afterwards; the radii 1 and 2 would give 1 / (1 + 4) = 0.2.
  // Times 100 it is 99.9, which rounding would turn into 100 and truncation turns into 99.
  sphere.SurfaceWeights[0] = 0.999f;
  RandomClass random(3, 77);
  // Seeded like the first generator, this one replays the sphere's draws, so the test can tell for
  // each point which radius has to come out.
  RandomClass reference(3, 77);
  for (int i = 0; i < 300; ++i) {
    const float length = Length(Draw(sphere, random, true, false));
    // Two draws for the direction come first and their values are dropped; the percent chance must
    // be the third. With another order or count the two streams would drift apart and the lengths
    // would stop matching.
    reference.Get_Random_Float(0.0f, 1.0f);
    reference.Get_Random_Float(0.0f, 1.0f);
    EXPECT_NEAR(length, reference.Get_Percent_Chance(99) ? 1.0f : 2.0f, 1e-4f) << i;
  }
}

TEST(EmitterShape, BoxWithCoincidingCornersUsesFaceZero) {
  EmitterShapeClass box;
  box.Type = EmitterShapeClass::EMITTER_SHAPE_BOX;
  // All faces have area 0, so there is no total to divide by. The expected weights are then not
  // running sums: face 0 gets 1 and the other five stay at 0.
  box.BoxMin = box.BoxMax = Vector3(1.0f, 2.0f, 3.0f);
  box.Compute_Surface_Weights();
  const float expected[6] = {1.0f, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(box.SurfaceWeights[i], expected[i]);
  Counted c;
  for (int i = 0; i < 20; ++i) {
    const int before = c.Draws;
    const Vector3 v = Draw(box, c.Random, true, false);
    EXPECT_EQ(c.Draws - before, 3);  // f, then x and y of face 0
    EXPECT_EQ(v.X, 1.0f);
    EXPECT_EQ(v.Y, 2.0f);
    EXPECT_EQ(v.Z, 3.0f);
  }
}

TEST(EmitterShape, BoxSurfacePointsLieOnAFace) {
  EmitterShapeClass box;
  box.Type = EmitterShapeClass::EMITTER_SHAPE_BOX;
  box.BoxMin = Vector3(-1.0f, -2.0f, -3.0f);
  box.BoxMax = Vector3(1.0f, 2.0f, 3.0f);
  box.Compute_Surface_Weights();
  RandomClass random(3, 5);
  for (int i = 0; i < 200; ++i) {
    const Vector3 v = Draw(box, random, true, false);
    // The comparison is exact, as a point on a face must share one coordinate with a box corner.
    // The box is symmetric about the origin, so the absolute value covers both faces of a pair.
    const bool on_face = std::fabs(v.X) == 1.0f || std::fabs(v.Y) == 2.0f || std::fabs(v.Z) == 3.0f;
    EXPECT_TRUE(on_face) << v.X << " " << v.Y << " " << v.Z;
  }
}

TEST(EmitterShape, SectorWithoutOuterRadiusGivesZeroOnItsSurface) {
  EmitterShapeClass sector;
  sector.Type = EmitterShapeClass::EMITTER_SHAPE_SECTOR;
  sector.SectorOuterRadius = 0.0f;
  // Filled with 0.7 so that the writes can be seen: the first four weights must be cleared, and
  // the fifth must keep its value.
  for (float& w : sector.SurfaceWeights) w = 0.7f;
  sector.Compute_Surface_Weights();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sector.SurfaceWeights[i], 0.0f);
  EXPECT_EQ(sector.SurfaceWeights[4], 0.7f);
  Counted c;
  int zeros = 0;
  for (int i = 0; i < 50; ++i) {
    const Vector3 v = Draw(sector, c.Random, true, false);
    if (v.X == 0.0f && v.Y == 0.0f && v.Z == 0.0f) ++zeros;
  }
  EXPECT_EQ(zeros, 50);  // a draw of exactly 0 lands on the inner radius, 0 too
}

TEST(EmitterShape, CylinderSurfaceIsTheSideWall) {
  EmitterShapeClass cylinder;
  // No weights are computed here: surface mode is expected to give the side wall without them. A
  // point on an end cap could lie nearer to the axis than 2.5 and would fail the check below.
  cylinder.Type = EmitterShapeClass::EMITTER_SHAPE_CYLINDER;
  cylinder.CylinderRadius = 2.5f;
  cylinder.MinHeight = -1.0f;
  cylinder.MaxHeight = 4.0f;
  RandomClass random(3, 9);
  for (int i = 0; i < 200; ++i) {
    const Vector3 v = Draw(cylinder, random, true, false);
    EXPECT_NEAR(std::sqrt(v.X * v.X + v.Y * v.Y), 2.5f, 1e-4f);
    EXPECT_GE(v.Z, -1.0f);
    EXPECT_LE(v.Z, 4.0f);
    const Vector3 inside = Draw(cylinder, random, false, true);
    EXPECT_LE(std::sqrt(inside.X * inside.X + inside.Y * inside.Y), 2.5f + 1e-4f);
  }
}

TEST(EmitterShape, TorusPointsLieInTheTube) {
  EmitterShapeClass torus;
  torus.Type = EmitterShapeClass::EMITTER_SHAPE_TORUS;
  torus.MajorRadius = 4.0f;
  torus.MinorRadius = 1.0f;
  RandomClass random(3, 10);
  for (bool surface : {false, true})
    for (bool even : {false, true})
      for (int i = 0; i < 100; ++i) {
        const Vector3 v = Draw(torus, random, surface, even);
        // The distance from the z axis. A tube of radius 1 around a ring of radius 4 reaches from
        // 4 - 1 = 3 to 4 + 1 = 5, and at most 1 up or down. These limits box the tube in, so they
        // do not prove that its cross-section is round.
        const float rho = std::sqrt(v.X * v.X + v.Y * v.Y);
        EXPECT_GE(rho, 3.0f - 1e-3f);
        EXPECT_LE(rho, 5.0f + 1e-3f);
        EXPECT_LE(std::fabs(v.Z), 1.0f + 1e-4f);
      }
}

TEST(EmitterShape, LineSurfaceGivesOnlyTheEnds) {
  EmitterShapeClass line;
  line.Type = EmitterShapeClass::EMITTER_SHAPE_LINE;
  // The direction is expected to be scaled as it stands: length 2 gives (2, 4, 0) and length 5
  // gives (5, 10, 0). If it were normalised first, X would be neither 2 nor 5.
  line.Direction = Vector3(1.0f, 2.0f, 0.0f);  // not normalised
  line.MinLength = 2.0f;
  line.MaxLength = 5.0f;
  RandomClass random(3, 12);
  int ends[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    const Vector3 v = Draw(line, random, true, false);
    ASSERT_TRUE(v.X == 2.0f || v.X == 5.0f) << v.X;
    EXPECT_EQ(v.Y, 2.0f * v.X);
    // The comparison serves as the index: 0 counts the near end and 1 the far one. Both must turn
    // up within the 100 draws.
    ++ends[v.X == 5.0f];
  }
  EXPECT_GT(ends[0], 0);
  EXPECT_GT(ends[1], 0);
}

TEST(EmitterShape, OutwardFromPositions) {
  EmitterShapeClass outward;
  outward.Type = EmitterShapeClass::EMITTER_SHAPE_OUTWARD;
  // Equal speeds fix the length of a result at 3, yet the draw for the speed is still made, as the
  // counts below show.
  outward.MinSpeed = outward.MaxSpeed = 3.0f;

  EmitterShapeClass box;
  box.Type = EmitterShapeClass::EMITTER_SHAPE_BOX;
  box.BoxMin = Vector3(-1.0f, -2.0f, -4.0f);
  box.BoxMax = Vector3(1.0f, 2.0f, 4.0f);
  Counted c;
  // The centre of the box has no outward direction, so the result is the zero vector.
  const Vector3 centre(0.0f, 0.0f, 0.0f);
  Vector3 v = Draw(outward, c.Random, false, false, &box, &centre);
  EXPECT_EQ(Length(v), 0.0f);
  EXPECT_EQ(c.Draws, 1);  // the speed only
  // Divided by the largest half extent, 4, the point becomes (0, 0, 1); times the speed 3 that is
  // (0, 0, 3).
  const Vector3 face(0.0f, 0.0f, 4.0f);  // across the largest half extent
  v = Draw(outward, c.Random, true, false, &box, &face);
  EXPECT_FLOAT_EQ(v.Z, 3.0f);
  EXPECT_EQ(c.Draws, 2);  // on_surface is ignored with a position shape

  EmitterShapeClass cylinder;
  cylinder.Type = EmitterShapeClass::EMITTER_SHAPE_CYLINDER;
  // The height of 7 must not matter for a cylinder: outward means away from its axis, so (0, 2)
  // gives Y = 3 and Z stays 0.
  const Vector3 side(0.0f, 2.0f, 7.0f);
  v = Draw(outward, c.Random, false, false, &cylinder, &side);
  EXPECT_FLOAT_EQ(v.Y, 3.0f);
  EXPECT_EQ(v.Z, 0.0f);

  EmitterShapeClass torus;
  torus.Type = EmitterShapeClass::EMITTER_SHAPE_TORUS;
  torus.MajorRadius = 4.0f;
  // The nearest point of the ring is (4, 0, 0), so outward is straight up and the whole speed goes
  // into Z.
  const Vector3 above_ring(4.0f, 0.0f, 1.0f);
  v = Draw(outward, c.Random, false, false, &torus, &above_ring);
  EXPECT_NEAR(v.Z, 3.0f, 1e-5f);

  EmitterShapeClass line;
  line.Type = EmitterShapeClass::EMITTER_SHAPE_LINE;
  line.Direction = Vector3(0.0f, 0.0f, 1.0f);
  for (int i = 0; i < 20; ++i) {
    const int before = c.Draws;
    v = Draw(outward, c.Random, false, false, &line, &centre);
    // One draw for the speed, as with the box, and three more for a line, whose axis leaves the
    // sideways direction open.
    EXPECT_EQ(c.Draws - before, 4);
    EXPECT_NEAR(v.Z, 0.0f, 1e-5f);  // perpendicular to the line
    EXPECT_NEAR(Length(v), 3.0f, 1e-4f);
  }
  EmitterShapeClass unknown;
  unknown.Type = 11;
  v = Draw(outward, c.Random, false, false, &unknown, &side);
  EXPECT_EQ(Length(v), 0.0f);
}

TEST(EmitterShape, OutwardWithoutPositionUsesTheSpeeds) {
  EmitterShapeClass outward;
  outward.Type = EmitterShapeClass::EMITTER_SHAPE_OUTWARD;
  outward.MinSpeed = 1.0f;
  outward.MaxSpeed = 4.0f;
  outward.Compute_Surface_Weights();  // all zero: surface speed is always MaxSpeed
  RandomClass random(3, 13);
  // Surface and volume draws share one stream. The length of a vector is its speed, so surface
  // vectors measure 4 and volume vectors between 1 and 4.
  for (int i = 0; i < 100; ++i) {
    EXPECT_NEAR(Length(Draw(outward, random, true, false)), 4.0f, 1e-3f);
    const float volume = Length(Draw(outward, random, false, true));
    EXPECT_GE(volume, 1.0f - 1e-3f);
    EXPECT_LE(volume, 4.0f + 1e-3f);
  }
}

TEST(EmitterShape, SameSeedSameVectors) {
  EmitterShapeClass sector;
  sector.Type = EmitterShapeClass::EMITTER_SHAPE_SECTOR;
  sector.StartFraction = 0.1f;
  sector.EndFraction = 0.6f;
  sector.SectorInnerRadius = 1.0f;
  sector.SectorOuterRadius = 2.0f;
  sector.Compute_Surface_Weights();
  RandomClass a(3, 42), b(3, 42);
  for (int i = 0; i < 100; ++i) {
    // The two remainders run through all four combinations of the flags within six passes. Both
    // calls must get the same flags, or the streams would no longer match.
    const Vector3 va = Draw(sector, a, i % 2 == 0, i % 3 == 0);
    const Vector3 vb = Draw(sector, b, i % 2 == 0, i % 3 == 0);
    EXPECT_EQ(va.X, vb.X);
    EXPECT_EQ(va.Y, vb.Y);
    EXPECT_EQ(va.Z, vb.Z);
  }
}

}  // namespace
