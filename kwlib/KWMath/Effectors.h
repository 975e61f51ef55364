// Force-field effectors: reference-counted objects that give a force for any point.
//
// FieldEffectorClass follows a moving object (Update_Position) and gives either a whirl
// about the vertical line through it, with a radial push whose sign follows a height
// ramp, or (along motion) a push along its direction of motion with a swirl. Its
// direction changes only for moves longer than 0.01. NoiseFieldEffectorClass scales the
// field's strength (never its direction) by gradient noise over (x, y, time).
//
// Along motion, the distance from the axis is sqrt(max(0, |d|^2 - a^2)): rounding cannot
// make it NaN for points straight ahead.
//
// Thread safety: one thread per effector; the reference count follows RefCountClass.
#pragma once

#include "KWCore/RefCount.h"
#include "KWMath/Vector.h"

// 0 at or below e0, 1 at or above e1, else (3 - 2r) r^2 with r = (x - e0) / (e1 - e0).
float Smooth_Step(float e0, float e1, float x);

class ForceEffectorClass : public RefCountClass {
 public:
  // The base gives no force: the output is left as it is.
  virtual void Compute_Force(const Vector3& point, float time, Vector3& force);
};

class FieldEffectorClass : public ForceEffectorClass {
 public:
  FieldEffectorClass() = default;
  // spin in degrees per second, stored in radians.
  FieldEffectorClass(float radius, float spin_degrees, float lift, float push, float low_height, float high_height,
                     bool along_motion);

  void Update_Position(const Vector3& point);
  void Compute_Force(const Vector3& point, float time, Vector3& force) override;

  const Vector3& Get_Position() const { return Position; }
  const Vector3& Get_Previous_Position() const { return PreviousPosition; }
  const Vector3& Get_Direction() const { return Direction; }
  bool Is_Placed() const { return Placed; }

 protected:
  Vector3 Field_Force(const Vector3& point) const;

  Vector3 Position;
  Vector3 PreviousPosition;
  Vector3 Direction;
  bool Placed = false;
  float Radius = 0.0f;
  float Spin = 0.0f;
  float Lift = 0.0f;
  float LowHeight = 0.0f;
  float HighHeight = 0.0f;
  float Push = 0.0f;
  bool AlongMotion = false;
};

class NoiseFieldEffectorClass : public FieldEffectorClass {
 public:
  NoiseFieldEffectorClass() = default;
  NoiseFieldEffectorClass(float radius, float spin_degrees, float lift, float push, float low_height,
                          float high_height, bool along_motion)
      : FieldEffectorClass(radius, spin_degrees, lift, push, low_height, high_height, along_motion) {}

  void Compute_Force(const Vector3& point, float time, Vector3& force) override;

  void Set_Noise_Amplitude(float amplitude) { NoiseAmplitude = amplitude; }
  void Set_Noise_Time_Scale(float scale) { NoiseTimeScale = scale; }
  void Set_Force_Scale(float scale) { ForceScale = scale; }
  float Get_Noise_Amplitude() const { return NoiseAmplitude; }
  float Get_Noise_Time_Scale() const { return NoiseTimeScale; }
  float Get_Force_Scale() const { return ForceScale; }

 private:
  float NoiseAmplitude = 0.0f;
  float NoiseTimeScale = 1.0f;
  float ForceScale = 1.0f;
};
