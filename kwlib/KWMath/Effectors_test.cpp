// Force-field effectors: placement and direction, the whirl and its height ramp, the
// field along the direction of motion, and the noise variant.
#include "KWMath/Effectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "KWMath/LatticeNoise.h"

namespace {

void Expect_Vector(const Vector3& got, const Vector3& want, float tolerance, const char* what) {
  EXPECT_NEAR(got.X, want.X, tolerance) << what;
  EXPECT_NEAR(got.Y, want.Y, tolerance) << what;
  EXPECT_NEAR(got.Z, want.Z, tolerance) << what;
}

}  // namespace

TEST(EffectorsTest, SmoothStep) {
  EXPECT_EQ(Smooth_Step(0.0f, 1.0f, -1.0f), 0.0f);
  EXPECT_EQ(Smooth_Step(0.0f, 1.0f, 0.0f), 0.0f);
  EXPECT_EQ(Smooth_Step(0.0f, 1.0f, 0.5f), 0.5f);
  EXPECT_EQ(Smooth_Step(0.0f, 1.0f, 1.0f), 1.0f);
  // r = (2.5 - 2) / 2 = 0.25, so (3 - 2r) r^2 = 2.5 x 0.0625 = 0.15625.
  EXPECT_FLOAT_EQ(Smooth_Step(2.0f, 4.0f, 2.5f), (3.0f - 0.5f) * 0.0625f);
}

TEST(EffectorsTest, DirectionFollowsSignificantMoves) {
  FieldEffectorClass effector;
  effector.Update_Position(Vector3(5, 5, 5));
  EXPECT_TRUE(effector.Is_Placed());
  Expect_Vector(effector.Get_Direction(), Vector3(), 0.0f, "first");
  Expect_Vector(effector.Get_Previous_Position(), Vector3(5, 5, 5), 0.0f, "previous");
  // 0.005 is under the 0.01 threshold, but the position still advances: the next move is measured
  // from here, so small steps do not add up to a direction.
  effector.Update_Position(Vector3(5.005f, 5, 5));
  Expect_Vector(effector.Get_Direction(), Vector3(), 0.0f, "small move");
  effector.Update_Position(Vector3(6.005f, 5, 5));
  Expect_Vector(effector.Get_Direction(), Vector3(1, 0, 0), 1e-6f, "move along x");
  effector.Update_Position(Vector3(6.005f, 5.001f, 5));
  Expect_Vector(effector.Get_Direction(), Vector3(1, 0, 0), 1e-6f, "kept");
}

TEST(EffectorsTest, Whirl) {
  struct Case {
    float Spin, Push;
    Vector3 Offset, Force;
    const char* Name;
  };
  const float half_pi = 1.5707963f;
  // The offset (3, 4) has length 5 and unit vector (0.6, 0.8). With the ramp from 0 to 1, heights
  // 2, 0.5 and -1 give factors 1, 0 and -1. For the spin case, 90 degrees is pi / 2 at distance 1,
  // along the tangent (0, 1).
  const Case cases[] = {
      {0.0f, 1.0f, Vector3(3, 4, 2), Vector3(0.6f, 0.8f, 0), "above the ramp"},
      {0.0f, 1.0f, Vector3(3, 4, -1), Vector3(-0.6f, -0.8f, 0), "below the ramp"},
      {0.0f, 1.0f, Vector3(3, 4, 0.5f), Vector3(0, 0, 0), "middle of the ramp"},
      {0.0f, 1.0f, Vector3(30, 40, 0), Vector3(0, 0, 0), "beyond the radius"},
      {90.0f, 0.0f, Vector3(1, 0, 5), Vector3(0, half_pi, 0), "spin"},
      {90.0f, 0.0f, Vector3(0, 0, 5), Vector3(0, 0, 0), "on the axis"},
  };
  const Vector3 at(10, -20, 3);
  for (const Case& c : cases) {
    FieldEffectorClass effector(10.0f, c.Spin, 0.0f, c.Push, 0.0f, 1.0f, false);
    effector.Update_Position(at);
    // Starts non-zero so the cases that expect no force prove that the output is written and not
    // just left alone.
    Vector3 force(9, 9, 9);
    effector.Compute_Force(at + c.Offset, 0.0f, force);
    Expect_Vector(force, c.Force, 1e-5f, c.Name);
  }
  // Never placed, so its position is still the origin; the lift applies in full within the radius,
  // whatever the ramp says.
  FieldEffectorClass lifting(10.0f, 0.0f, 2.5f, 0.0f, 0.0f, 1.0f, false);
  Vector3 force;
  lifting.Compute_Force(Vector3(1, 1, 1), 0.0f, force);
  Expect_Vector(force, Vector3(0, 0, 2.5f), 0.0f, "lift");
}

TEST(EffectorsTest, AlongMotion) {
  FieldEffectorClass effector(10.0f, 0.0f, 0.0f, 2.0f, 0.0f, 4.0f, true);
  effector.Update_Position(Vector3(0, 0, 0));
  effector.Update_Position(Vector3(1, 0, 0));
  Vector3 force;
  // On the axis ahead and behind, at the ramp's start: full push, against the side of the point.
  effector.Compute_Force(Vector3(4, 0, 0), 0.0f, force);
  Expect_Vector(force, Vector3(-2, 0, 0), 1e-6f, "ahead");
  effector.Compute_Force(Vector3(-2, 0, 0), 0.0f, force);
  Expect_Vector(force, Vector3(2, 0, 0), 1e-6f, "behind");
  // One unit off the axis (vertically): the distance weight S(0, 10, 1) = 0.028.
  effector.Compute_Force(Vector3(4, 0, -1), 0.0f, force);
  Expect_Vector(force, Vector3(-2.0f * 0.972f, 0, 0), 1e-5f, "below");
  // Beyond the radius from the axis: nothing.
  effector.Compute_Force(Vector3(3, 12, -1), 0.0f, force);
  Expect_Vector(force, Vector3(0, 0, 0), 0.0f, "far");
}

TEST(EffectorsTest, AlongMotionStraightAheadIsNeverNaN) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), distance(0.1f, 50.0f);
  int negative = 0;
  for (int i = 0; i < 3000; ++i) {
    const float a = angle(rng);
    const Vector3 base(1.5f, -2.25f, 0.0f);
    FieldEffectorClass effector(100.0f, 45.0f, 1.0f, 3.0f, 0.0f, 4.0f, true);
    effector.Update_Position(base);
    effector.Update_Position(base + Vector3(std::cos(a), std::sin(a), 0.0f));
    const Vector3& D = effector.Get_Direction();
    const Vector3 d = D * distance(rng);
    const float along = D.X * d.X + D.Y * d.Y;
    // A float direction can come out slightly longer than 1, so the square of the projection can
    // exceed |d|^2; without the clamp the square root would be NaN. The count proves that the
    // seeded run really meets this case.
    if (d.Dot(d) - along * along < 0.0f) ++negative;
    Vector3 force;
    effector.Compute_Force(effector.Get_Position() + d, 0.0f, force);
    ASSERT_TRUE(std::isfinite(force.X) && std::isfinite(force.Y) && std::isfinite(force.Z)) << i;
  }
  EXPECT_GT(negative, 0);  // the rounding case occurred
}

TEST(EffectorsTest, NoiseChangesStrengthOnly) {
  const Vector3 point(2.3f, 1.7f, 0.4f);
  FieldEffectorClass plain(10.0f, 30.0f, 0.5f, 1.0f, 0.0f, 1.0f, false);
  NoiseFieldEffectorClass quiet(10.0f, 30.0f, 0.5f, 1.0f, 0.0f, 1.0f, false);
  quiet.Set_Force_Scale(2.0f);
  Vector3 base, scaled;
  plain.Compute_Force(point, 1.25f, base);
  quiet.Compute_Force(point, 1.25f, scaled);
  // With amplitude 0 the noise factor is length / length = 1, so twice the plain force must match
  // exactly.
  Expect_Vector(scaled, base * 2.0f, 0.0f, "amplitude 0");

  NoiseFieldEffectorClass noisy(10.0f, 30.0f, 0.5f, 1.0f, 0.0f, 1.0f, false);
  noisy.Set_Noise_Amplitude(0.5f);
  noisy.Set_Noise_Time_Scale(3.0f);
  Vector3 varied;
  noisy.Compute_Force(point, 1.25f, varied);
  // Scale 3 x time 1.25 = 3.75 is the noise's third coordinate; the clamp mirrors the one in the
  // effector.
  const float factor = std::max(0.0f, (base.Length() + 0.5f * Gradient_Noise_3D(point.X, point.Y, 3.75f)) /
                                          base.Length());
  Expect_Vector(varied, base * factor, 1e-5f, "noise");
  EXPECT_NEAR(varied.Cross(base).Length(), 0.0f, 1e-5f);

  ForceEffectorClass none;
  Vector3 untouched(1, 2, 3);
  none.Compute_Force(point, 0.0f, untouched);
  Expect_Vector(untouched, Vector3(1, 2, 3), 0.0f, "base class");
}
