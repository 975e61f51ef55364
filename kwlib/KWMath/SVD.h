// Shared float arrays and the singular value decomposition A = U diag(S) V^T of an
// m x n float matrix (Householder bidiagonalisation, then implicit-shift QR sweeps, all
// in single precision).
//
// SharedFloatArray: Count floats behind a separately allocated reference count; copies
// share the storage, the last owner frees it. Counts below 1 give an empty array (no
// allocation); counts of 2^30 or more are refused and also give an empty array.
// SharedFloatMatrix: Rows x Cols floats row after row (the product taken in 64 bits and
// refused from 2^30 on: Rows = Cols = 0) with shared row pointers.
//
// SingularValueDecomposition: U (m x min(m, n)), V (n x n), S (min(m + 1, n) values,
// non-increasing, >= 0; values past min(m, n) are 0). For every shape and rank V is
// orthonormal (V^T V = I), A v_k = S_k u_k for k < min(m, n) and, for m < n, the
// columns m .. n-1 of V complete the basis and span A's null space (A v_k = 0), all
// within a float tolerance relative to S[0], at every scale of A (the steps run on A
// times the power of two that brings its largest magnitude into [0.5, 1), and S is scaled
// back, so no product of small values falls among float's subnormals). Is_Valid is false when A's size is refused (S, U, V empty), when A holds a
// non-finite element or the QR steps pass 75 x p (S, U, V zero-filled at their sizes).
//
// Thread safety: copies of one array share a plain (unsynchronised) count: one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "KWMath/Vector.h"

class SharedFloatArray {
 public:
  SharedFloatArray() = default;
  explicit SharedFloatArray(int64_t count);
  SharedFloatArray(const SharedFloatArray& other);
  SharedFloatArray& operator=(const SharedFloatArray& other);
  ~SharedFloatArray() { Release(); }

  float& operator[](int32_t i) { return First[i]; }
  const float& operator[](int32_t i) const { return First[i]; }
  void Fill(float value);

  static constexpr int64_t MAX_COUNT = int64_t(1) << 30;

  float* Data = nullptr;
  int32_t* Ref_Count = nullptr;
  int32_t Count = 0;
  float* First = nullptr;

 private:
  void Release();
};

class SharedFloatMatrix {
 public:
  SharedFloatMatrix() = default;
  SharedFloatMatrix(int32_t rows, int32_t cols);
  SharedFloatMatrix(const SharedFloatMatrix& other);
  SharedFloatMatrix& operator=(const SharedFloatMatrix& other);
  ~SharedFloatMatrix();

  float* operator[](int32_t i) { return Row_Pointers[i]; }
  const float* operator[](int32_t i) const { return Row_Pointers[i]; }

  SharedFloatArray Elements;
  float** Row_Pointers = nullptr;
  int32_t* Row_Ref_Count = nullptr;
  int32_t Rows = 0;
  int32_t Cols = 0;

 private:
  void Release_Rows();
};

class SingularValueDecomposition {
 public:
  explicit SingularValueDecomposition(const SharedFloatMatrix& a);

  bool Is_Valid() const { return Valid; }

  SharedFloatMatrix U;
  SharedFloatMatrix V;
  SharedFloatArray S;
  int32_t M = 0;
  int32_t N = 0;

 private:
  bool Decompose(SharedFloatMatrix& a);
  void Complete_V();
  bool Valid = false;
};

// The QR steps allowed per singular value before a decomposition gives up: 75. Tests
// lower it to reach that path with a finite matrix; read once per decomposition.
extern std::atomic<int32_t> SVD_Steps_Per_Value;

// Centroid of the points (W 0) and the direction of least spread (the normal of the
// best-fit plane, unit, Z >= 0, W 0). No points: both zero.
void Centroid_And_Direction(const Vector3SIMD* points, int32_t count, Vector3SIMD& direction,
                            Vector3SIMD& centroid);
