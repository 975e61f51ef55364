/*
 * Turns the position of a followed object into a force at a point. Update_Position keeps the
 * position and the last clear direction of motion; Field_Force reads both, and each Compute_Force
 * override hands on its result, the noise class after rescaling it. Along motion, the field has no
 * axis until a second Update_Position has moved more than 0.01.
 */
#include "KWMath/Effectors.h"

#include <algorithm>
#include <cmath>

#include "KWMath/LatticeNoise.h"

float Smooth_Step(float e0, float e1, float x) {
  // For a number x, equal edges end in one of these returns, before the division by their
  // difference.
  if (x <= e0) return 0.0f;
  if (x >= e1) return 1.0f;
  const float r = (x - e0) / (e1 - e0);
  return (3.0f - 2.0f * r) * r * r;
}

void ForceEffectorClass::Compute_Force(const Vector3&, float, Vector3&) {}

FieldEffectorClass::FieldEffectorClass(float radius, float spin_degrees, float lift, float push, float low_height,
                                       float high_height, bool along_motion)
    : Radius(radius),
      Spin(spin_degrees * 0.017453292f),
      Lift(lift),
      LowHeight(low_height),
      HighHeight(high_height),
      Push(push),
      AlongMotion(along_motion) {}

void FieldEffectorClass::Update_Position(const Vector3& point) {
  if (Placed) {
    PreviousPosition = Position;
  } else {
    // Without this the first call would take the way from the origin as a move.
    PreviousPosition = point;
    Placed = true;
    Direction.Zero();
  }
  Position = point;
  const Vector3 move = Position - PreviousPosition;
  const float length = move.Length();
  if (length > 0.01f) Direction = move / length;
}

Vector3 FieldEffectorClass::Field_Force(const Vector3& point) const {
  const Vector3 d = point - Position;
  const float s = Smooth_Step(LowHeight, HighHeight, d.Z);
  if (!AlongMotion) {
    // Maps the ramp from 0..1 to -1..1: inward below, none halfway, outward above for a positive
    // Push.
    const float k = 2.0f * s - 1.0f;
    const float rho = std::sqrt(d.X * d.X + d.Y * d.Y);
    if (rho > Radius) return Vector3();
    const Vector3 u = rho > 0.0f ? Vector3(d.X / rho, d.Y / rho, 0.0f) : Vector3();
    const Vector3 t(-u.Y, u.X, 0.0f);
    return u * (Push * k) + t * (Spin * rho) + Vector3(0.0f, 0.0f, Lift);
  }
  const Vector3& D = Direction;
  const float a = D.X * d.X + D.Y * d.Y;
  const float q = std::sqrt(std::max(0.0f, d.Dot(d) - a * a));
  const float w = q <= 0.0f ? 0.0f : q >= Radius ? 1.0f : Smooth_Step(0.0f, Radius, q);
  // Full on the axis and at or below LowHeight; 0 from Radius outwards or from HighHeight up.
  const float k = (1.0f - w) * (1.0f - s);
  const Vector3 axial = a < 0.0f ? D * Push : D * -Push;
  const Vector3 W(D.Y, -D.X, 0.0f);
  const Vector3 e = d - W * d.Dot(W);
  Vector3 swirl = W.Cross(e);
  const float length = swirl.Length();
  if (length > 0.0f) swirl = swirl / length;
  swirl = swirl * ((HighHeight - LowHeight) * Spin * 0.5f);
  return (axial + swirl + Vector3(0.0f, 0.0f, Lift)) * k;
}

void FieldEffectorClass::Compute_Force(const Vector3& point, float, Vector3& force) { force = Field_Force(point); }

void NoiseFieldEffectorClass::Compute_Force(const Vector3& point, float time, Vector3& force) {
  Vector3 f = Field_Force(point) * ForceScale;
  const float n = Gradient_Noise_3D(point.X, point.Y, NoiseTimeScale * time);
  const float length = f.Length();
  // The clamp stops strong negative noise from reversing the force: length 1 with n *
  // NoiseAmplitude = -1.5 gives 0, not -0.5.
  if (length > 0.001f) f = f * std::max(0.0f, (length + n * NoiseAmplitude) / length);
  force = f;
}
