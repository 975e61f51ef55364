// Lattice noise in three dimensions: value noise and gradient (improved) noise over the
// integer lattice, and two octave sums of the gradient noise.
//
// Both noises hash the lattice corners through the doubled reference permutation
// (Simplex_Permutation) and blend them trilinearly with the cubic weight (3 - 2t) t^2,
// clamped to [0, 1]. Lattice coordinates are floor, Truncate_To_Int32, & 255. Value
// noise takes its corner values from a fixed table of 256 floats (Lattice_Value_Table);
// gradient noise takes Improved_Noise_Grad of the permuted hash and the corner offset.
//
// The octave sums scale the sample point cumulatively: octave k (from 0) samples the
// point times 1.9^(k(k+1)/2) and is weighted 1 / 1.9^k. Octaves <= 0 give 0.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstdint>

#include "KWMath/Vector.h"

// (+-U) + (+-V) of the offset, chosen by hash & 15 (U negated by bit 0, V by bit 1).
float Improved_Noise_Grad(int32_t hash, float x, float y, float z);

float Value_Noise_3D(float x, float y, float z);
float Gradient_Noise_3D(float x, float y, float z);
inline float Value_Noise_3D(const Vector3& p) { return Value_Noise_3D(p.X, p.Y, p.Z); }
inline float Gradient_Noise_3D(const Vector3& p) { return Gradient_Noise_3D(p.X, p.Y, p.Z); }

float Gradient_Noise_Sum_3D(const Vector3& point, int32_t octaves);
float Gradient_Noise_Turbulence_3D(const Vector3& point, int32_t octaves);

// The 256 corner values of the value noise: entries 0..254 from the generator rule
// state = state * 214013 + 2531011 (from 1), r = (state >> 16) & 0x7FFF, entry =
// 2r / 32767 - 1 rounded to six decimals; entry 255 is 0.
const float* Lattice_Value_Table();
