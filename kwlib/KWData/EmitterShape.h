// EmitterShapeClass: a region from which an emitter draws random vectors (a point, a
// line, a spherical shell, a box, a spherical sector, an upright cylinder, a torus),
// or an outward shape whose velocity direction depends on a position drawn earlier and
// on the shape it came from.
//
// Get_Random_Vector draws one vector from the shape's volume or surface, optionally
// with an even-distribution correction of the radial coordinate. Every random number
// comes from the RandomClass passed in, in a fixed order, so a generator with a given
// seed reproduces the same vectors:
//   draw(a, b)  = Get_Random_Float (a, b) without the exclusion flags;
//   chance(w)   = Get_Percent_Chance (w * 100, truncated);
// sines and cosines are Fast_Sin / Fast_Cos, and every step rounds to float.
// Compute_Surface_Weights fills the cumulative area weights that pick the part of the
// surface a surface draw lands on; the owner calls it after changing dimensions.
//
// Degenerate input the formulas leave undefined (an outer radius of 0 with another
// inner radius, equal speed bounds or a zero tube radius with the even flag, a box
// position shape of zero extent) gives whatever IEEE arithmetic gives, never a crash.
// A box surface draw above all six weights (only with weights set by hand) gives the
// zero vector.
//
// Thread safety: a shape is read-only while drawing; the generator is the caller's.
#pragma once

#include <cstdint>

#include "KWCore/Random.h"
#include "KWMath/Vector.h"

class EmitterShapeClass {
 public:
  enum ShapeType : int32_t {
    EMITTER_SHAPE_POINT = 0,
    EMITTER_SHAPE_LINE = 1,
    EMITTER_SHAPE_SPHERE = 2,
    EMITTER_SHAPE_BOX = 3,
    EMITTER_SHAPE_SECTOR = 4,
    EMITTER_SHAPE_CYLINDER = 5,
    EMITTER_SHAPE_TORUS = 6,
    EMITTER_SHAPE_OUTWARD = 7,
  };

  // position_shape and position are read by the outward shape only: the shape a
  // position was drawn from and that position (valid whenever the shape is given).
  Vector3& Get_Random_Vector(Vector3& out, RandomClass& random, bool on_surface, bool even,
                             const EmitterShapeClass* position_shape,
                             const Vector3* position) const;
  void Compute_Surface_Weights();

  int32_t Type = EMITTER_SHAPE_POINT;
  Vector3 Point;
  Vector3 Direction;  // used as it is, not normalised
  float MinLength = 0.0f, MaxLength = 0.0f;
  float InnerRadius = 0.0f, OuterRadius = 0.0f;
  Vector3 BoxMin, BoxMax;
  // Polar angles from the +z axis in right angles (0 the +z pole, 1 the equator).
  float StartFraction = 0.0f, EndFraction = 0.0f;
  float SectorInnerRadius = 0.0f, SectorOuterRadius = 0.0f;
  float CylinderRadius = 0.0f;
  float MinHeight = 0.0f, MaxHeight = 0.0f;
  float MajorRadius = 0.0f, MinorRadius = 0.0f;
  float MinSpeed = 0.0f, MaxSpeed = 0.0f;
  float SurfaceWeights[6] = {};

 private:
  Vector3 Sphere_Vector(RandomClass& random, bool on_surface, bool even) const;
  Vector3 Box_Vector(RandomClass& random, bool on_surface) const;
  Vector3 Sector_Vector(RandomClass& random, bool on_surface, bool even) const;
  Vector3 Cylinder_Vector(RandomClass& random, bool on_surface, bool even) const;
  Vector3 Torus_Vector(RandomClass& random, bool on_surface, bool even) const;
  Vector3 Outward_Vector(RandomClass& random, bool on_surface, bool even,
                         const EmitterShapeClass* position_shape, const Vector3* position) const;
  float Draw_Speed(RandomClass& random, bool even) const;
};
