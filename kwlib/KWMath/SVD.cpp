/*
 * Computes the singular value decomposition A = U S V^T in float and uses it to find the direction
 * in which a set of points spreads least. The matrices sit in reference-counted blocks, so copying
 * an array or matrix object shares its floats. The constructor scales a private copy of the input
 * and hands it to Decompose, which reduces it to two diagonals, builds U and V from the stored
 * reflections and then iterates until the second diagonal is negligible. For wide matrices a last
 * pass completes V. A failed run leaves U, V and S filled with zeros.
 */
#include "KWMath/SVD.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "KWCore/MemoryAllocator.h"

// SharedFloatArray -------------------------------------------------------------------------

SharedFloatArray::SharedFloatArray(int64_t count) {
  // A count out of range leaves the array empty, which callers detect through Count. The elements
  // are not set here, so they must be filled or copied in before they are read.
  if (count < 1 || count >= MAX_COUNT) return;
  Data = static_cast<float*>(Allocate_Memory(size_t(count) * sizeof(float)));
  Ref_Count = static_cast<int32_t*>(Allocate_Memory(sizeof(int32_t)));
  *Ref_Count = 1;
  Count = int32_t(count);
  First = Data;
}

// Shares the floats instead of copying them: a write through one copy shows in the others.
SharedFloatArray::SharedFloatArray(const SharedFloatArray& other)
    : Data(other.Data), Ref_Count(other.Ref_Count), Count(other.Count), First(other.First) {
  if (Ref_Count) ++*Ref_Count;
}

SharedFloatArray& SharedFloatArray::operator=(const SharedFloatArray& other) {
  if (this == &other) return *this;
  if (other.Ref_Count) ++*other.Ref_Count;
  Release();
  Data = other.Data;
  Ref_Count = other.Ref_Count;
  Count = other.Count;
  First = other.First;
  return *this;
}

// The last holder frees both blocks. The members are cleared in either case, so a second call
// finds no count and does nothing.
void SharedFloatArray::Release() {
  if (Ref_Count && --*Ref_Count == 0) {
    Free_Memory(Data);
    Free_Memory(Ref_Count);
  }
  Data = nullptr;
  Ref_Count = nullptr;
  Count = 0;
  First = nullptr;
}

void SharedFloatArray::Fill(float value) { std::fill(Data, Data + Count, value); }

// SharedFloatMatrix ------------------------------------------------------------------------

SharedFloatMatrix::SharedFloatMatrix(int32_t rows, int32_t cols) {
  if (rows < 1 || cols < 1) return;
  // The product is taken in 64 bits so that the limit test sees its true value: 50000 x 50000 is
  // 2.5e9, beyond the int32_t range.
  const int64_t total = int64_t(rows) * int64_t(cols);
  if (total >= SharedFloatArray::MAX_COUNT) return;
  Elements = SharedFloatArray(total);
  Row_Pointers = static_cast<float**>(Allocate_Memory(size_t(rows) * sizeof(float*)));
  Row_Ref_Count = static_cast<int32_t*>(Allocate_Memory(sizeof(int32_t)));
  *Row_Ref_Count = 1;
  // Rows lie one after another in a single block, so m[i][j] is element i * cols + j. In a 2 x 3
  // matrix row 1 starts at element 3.
  for (int32_t i = 0; i < rows; ++i) Row_Pointers[i] = Elements.Data + int64_t(i) * cols;
  Rows = rows;
  Cols = cols;
}

SharedFloatMatrix::SharedFloatMatrix(const SharedFloatMatrix& other)
    : Elements(other.Elements),
      Row_Pointers(other.Row_Pointers),
      Row_Ref_Count(other.Row_Ref_Count),
      Rows(other.Rows),
      Cols(other.Cols) {
  if (Row_Ref_Count) ++*Row_Ref_Count;
}

SharedFloatMatrix& SharedFloatMatrix::operator=(const SharedFloatMatrix& other) {
  if (this == &other) return *this;
  if (other.Row_Ref_Count) ++*other.Row_Ref_Count;
  Release_Rows();
  Elements = other.Elements;
  Row_Pointers = other.Row_Pointers;
  Row_Ref_Count = other.Row_Ref_Count;
  Rows = other.Rows;
  Cols = other.Cols;
  return *this;
}

SharedFloatMatrix::~SharedFloatMatrix() { Release_Rows(); }

// Drops only the row table. Elements keeps its own count and is released by its own assignment or
// destructor.
void SharedFloatMatrix::Release_Rows() {
  if (Row_Ref_Count && --*Row_Ref_Count == 0) {
    Free_Memory(Row_Pointers);
    Free_Memory(Row_Ref_Count);
  }
  Row_Pointers = nullptr;
  Row_Ref_Count = nullptr;
}

// SingularValueDecomposition ---------------------------------------------------------------

namespace {

// Length of (a, b) from the ratio b / a: for 3 and 4, 3 * sqrt(1 + 16/9) = 5. The zero test avoids
// dividing by a.
float Hypot(float a, float b) {
  if (a == 0.0f) return std::fabs(b);
  const float r = b / a;
  return std::fabs(a) * std::sqrt(1.0f + r * r);
}

// Columns j and k of m become (cs cj + sn ck, -sn cj + cs ck).
void Rotate_Columns(SharedFloatMatrix& m, int32_t j, int32_t k, float cs, float sn) {
  for (int32_t i = 0; i < m.Rows; ++i) {
    // The new cj waits in t because the next line still needs the old one.
    const float t = cs * m[i][j] + sn * m[i][k];
    m[i][k] = -sn * m[i][j] + cs * m[i][k];
    m[i][j] = t;
  }
}

void Swap_Columns(SharedFloatMatrix& m, int32_t j, int32_t k) {
  for (int32_t i = 0; i < m.Rows; ++i) std::swap(m[i][j], m[i][k]);
}

}  // namespace

SingularValueDecomposition::SingularValueDecomposition(const SharedFloatMatrix& a_in) {
  const int32_t m = a_in.Rows, n = a_in.Cols;
  if (m < 1 || n < 1) return;
  const int32_t nu = std::min(m, n);
  SharedFloatMatrix u(m, nu), v(n, n), a(m, n);
  SharedFloatArray s(std::min(m + 1, n));
  if (u.Rows == 0 || v.Rows == 0 || a.Rows == 0 || s.Count == 0) return;
  M = m;
  N = n;
  // These assignments share storage with the locals, so what Decompose writes is the object's own
  // result.
  U = u;
  V = v;
  S = s;
  // The floats are copied because Decompose overwrites its argument; a plain matrix copy would
  // share the caller's data.
  std::memcpy(a.Elements.Data, a_in.Elements.Data, size_t(a.Elements.Count) * sizeof(float));
  bool finite = true;
  float largest = 0.0f;
  for (int32_t i = 0; i < a.Elements.Count; ++i) {
    finite = finite && std::isfinite(a.Elements[i]);
    largest = std::max(largest, std::fabs(a.Elements[i]));
  }
  // The steps run on A times a power of two (exact) that brings its largest magnitude
  // into [0.5, 1): U and V do not change with that factor and S is scaled back. At the
  // data's own scale the products of the QR steps' small residuals could fall among
  // float's subnormals and lose the rotations' precision (a 6 x 8 rank-one matrix of
  // entries near 1e-5 got a V 5 % from orthonormal).
  int exponent = 0;
  if (finite && largest > 0.0f) {
    // For a largest magnitude of 6, frexp gives 0.75 and exponent 3, so the entries are divided by
    // 8 and S is multiplied by 8 afterwards.
    std::frexp(largest, &exponent);
    for (int32_t i = 0; i < a.Elements.Count; ++i) a.Elements[i] = std::ldexp(a.Elements[i], -exponent);
  }
  Valid = finite && Decompose(a);
  if (Valid && exponent != 0)
    for (int32_t i = 0; i < S.Count; ++i) S[i] = std::ldexp(S[i], exponent);
  if (Valid) {
    // Tested after scaling back, since a singular value can exceed the largest entry and so
    // overflow float on its return to the original scale.
    for (const SharedFloatArray* array : {&U.Elements, &V.Elements, &S})
      for (int32_t i = 0; i < array->Count; ++i) Valid = Valid && std::isfinite((*array)[i]);
  }
  if (!Valid) {
    U.Elements.Fill(0.0f);
    V.Elements.Fill(0.0f);
    S.Fill(0.0f);
  }
}

// Limit on the QR steps, per value of the bidiagonal form. A 6 x 8 matrix has min(8, 7) = 7 values
// and so may take 525 steps at 75. Decompose reads it once, so a change affects only later runs.
std::atomic<int32_t> SVD_Steps_Per_Value{75};

// Needs M, N, U, V and S set up beforehand, and destroys A. Returns false when the step limit is
// passed or a value stops being finite.
bool SingularValueDecomposition::Decompose(SharedFloatMatrix& A) {
  const int32_t m = M, n = N, nu = std::min(m, n);
  // Shares S's block, so writes through s land in S.
  SharedFloatArray s_array = S;
  float* s = s_array.Data;
  SharedFloatArray e_array(n), work_array(m);
  float* e = e_array.Data;
  float* work = work_array.Data;
  e_array.Fill(0.0f);
  work_array.Fill(0.0f);
  S.Fill(0.0f);
  U.Elements.Fill(0.0f);
  V.Elements.Fill(0.0f);
  const float eps = float(std::pow(2.0, -23.0));

  // nct counts the column reflections and nrt the row reflections: 3 and 1 for a 4 x 3 matrix, 5
  // and 6 for a 6 x 8 one. Pass k clears column k below the diagonal, then row k to the right of
  // the superdiagonal.
  const int32_t nct = std::min(m - 1, n);
  const int32_t nrt = std::max(0, std::min(n - 2, m));
  for (int32_t k = 0; k < std::max(nct, nrt); ++k) {
    if (k < nct) {
      // The length of the column below the diagonal: one rounding of the exact sum
      // of squares in place of a chain of float hypot steps.
      double squares = 0.0;
      for (int32_t i = k; i < m; ++i) squares += double(A[i][k]) * double(A[i][k]);
      s[k] = float(std::sqrt(squares));
      if (s[k] != 0.0f) {
        // Giving s[k] the pivot's sign makes the scaled pivot non-negative, so adding 1 cannot
        // cancel and the later division by A[k][k] is sound. Column (3, 4) has length 5, becomes
        // the vector (1.6, 0.8) and leaves -5 on the diagonal.
        if (A[k][k] < 0.0f) s[k] = -s[k];
        for (int32_t i = k; i < m; ++i) A[i][k] /= s[k];
        A[k][k] += 1.0f;
      }
      s[k] = -s[k];
    }
    for (int32_t j = k + 1; j < n; ++j) {
      if (k < nct && s[k] != 0.0f) {
        float t = 0.0f;
        for (int32_t i = k; i < m; ++i) t += A[i][k] * A[i][j];
        t = -t / A[k][k];
        for (int32_t i = k; i < m; ++i) A[i][j] += t * A[i][k];
      }
      // Row k is collected in e, where the row reflection below is built from it.
      e[j] = A[k][j];
    }
    // The reflection vector is parked in U's column k until the accumulation loop turns it into
    // the real column. V holds the row vectors in the same way.
    if (k < nct)
      for (int32_t i = k; i < m; ++i) U[i][k] = A[i][k];
    if (k < nrt) {
      e[k] = 0.0f;
      for (int32_t i = k + 1; i < n; ++i) e[k] = Hypot(e[k], e[i]);
      if (e[k] != 0.0f) {
        if (e[k + 1] < 0.0f) e[k] = -e[k];
        for (int32_t i = k + 1; i < n; ++i) e[i] /= e[k];
        e[k + 1] += 1.0f;
      }
      e[k] = -e[k];
      if (k + 1 < m && e[k] != 0.0f) {
        // work gathers the product of the rows below with the row vector first, so the update can
        // then run column by column.
        for (int32_t i = k + 1; i < m; ++i) work[i] = 0.0f;
        for (int32_t j = k + 1; j < n; ++j)
          for (int32_t i = k + 1; i < m; ++i) work[i] += e[j] * A[i][j];
        for (int32_t j = k + 1; j < n; ++j) {
          const float t = -e[j] / e[k + 1];
          for (int32_t i = k + 1; i < m; ++i) A[i][j] += t * work[i];
        }
      }
      for (int32_t i = k + 1; i < n; ++i) V[i][k] = e[i];
    }
  }

  int32_t p = std::min(n, m + 1);
  // Fills the entries the loop did not reach. For a 3 x 5 matrix p is 4: s[2] comes from A, and
  // s[3] is 0 because there is no fourth row.
  if (nct < n) s[nct] = A[nct][nct];
  if (m < p) s[p - 1] = 0.0f;
  if (nrt + 1 < p) e[nrt] = A[nrt][p - 1];
  e[p - 1] = 0.0f;

  for (int32_t j = nct; j < nu; ++j) {
    for (int32_t i = 0; i < m; ++i) U[i][j] = 0.0f;
    U[j][j] = 1.0f;
  }
  // Runs backwards so that each stored vector is applied to the finished columns on its right
  // before its own column is overwritten.
  for (int32_t k = nct - 1; k >= 0; --k) {
    if (s[k] != 0.0f) {
      for (int32_t j = k + 1; j < nu; ++j) {
        float t = 0.0f;
        for (int32_t i = k; i < m; ++i) t += U[i][k] * U[i][j];
        t = -t / U[k][k];
        for (int32_t i = k; i < m; ++i) U[i][j] += t * U[i][k];
      }
      // Column k of the reflection is the unit column minus the stored vector, hence the sign
      // change and the added 1.
      for (int32_t i = k; i < m; ++i) U[i][k] = -U[i][k];
      U[k][k] = 1.0f + U[k][k];
      for (int32_t i = 0; i < k - 1; ++i) U[i][k] = 0.0f;
    } else {
      for (int32_t i = 0; i < m; ++i) U[i][k] = 0.0f;
      U[k][k] = 1.0f;
    }
  }

  // Every column of V gets the right Householder steps, not only the first nu.
  for (int32_t k = n - 1; k >= 0; --k) {
    if (k < nrt && e[k] != 0.0f) {
      for (int32_t j = k + 1; j < n; ++j) {
        float t = 0.0f;
        for (int32_t i = k + 1; i < n; ++i) t += V[i][k] * V[i][j];
        t = -t / V[k + 1][k];
        for (int32_t i = k + 1; i < n; ++i) V[i][j] += t * V[i][k];
      }
    }
    // Reflection k acts only on rows from k + 1, so column k is still a unit column here, and its
    // stored vector is no longer needed.
    for (int32_t i = 0; i < n; ++i) V[i][k] = 0.0f;
    V[k][k] = 1.0f;
  }

  const int32_t pp = p - 1;
  const int64_t max_steps = int64_t(SVD_Steps_Per_Value.load(std::memory_order_relaxed)) * p;
  int64_t steps = 0;
  // Entries from p on are finished. Each pass finds the last negligible superdiagonal entry, then
  // looks for a negligible diagonal entry after it, and picks one of four actions on that block.
  while (p > 0) {
    int32_t k;
    for (k = p - 2; k >= 0; --k) {
      if (std::fabs(e[k]) <= eps * (std::fabs(s[k]) + std::fabs(s[k + 1]))) {
        e[k] = 0.0f;
        break;
      }
    }
    int32_t kase;
    // e[p - 2] is negligible, or p is 1, so s[p - 1] stands alone and has converged.
    if (k == p - 2) {
      kase = 4;
    } else {
      int32_t ks;
      for (ks = p - 1; ks > k; --ks) {
        const float t = (ks != p ? std::fabs(e[ks]) : 0.0f) + (ks != k + 1 ? std::fabs(e[ks - 1]) : 0.0f);
        if (std::fabs(s[ks]) <= eps * t) {
          s[ks] = 0.0f;
          break;
        }
      }
      if (ks == k) {
        kase = 3;
      } else if (ks == p - 1) {
        kase = 1;
      } else {
        kase = 2;
        k = ks;
      }
    }
    // k now marks the first index of the block to work on, or p - 1 when a value has converged.
    ++k;

    switch (kase) {
      // The block's last diagonal entry is zero: rotations of V's columns move e[p - 2] up the
      // block until it vanishes.
      case 1: {
        float f = e[p - 2];
        e[p - 2] = 0.0f;
        for (int32_t j = p - 2; j >= k; --j) {
          const float t = Hypot(s[j], f);
          const float cs = s[j] / t, sn = f / t;
          s[j] = t;
          if (j != k) {
            f = -sn * e[j - 1];
            e[j - 1] = cs * e[j - 1];
          }
          Rotate_Columns(V, j, p - 1, cs, sn);
        }
        break;
      }
      // A zero inside the diagonal splits the block: rotations of U's columns push the entry
      // beside it, e[k - 1], off to the right.
      case 2: {
        float f = e[k - 1];
        e[k - 1] = 0.0f;
        for (int32_t j = k; j < p; ++j) {
          const float t = Hypot(s[j], f);
          const float cs = s[j] / t, sn = f / t;
          s[j] = t;
          f = -sn * e[j];
          e[j] = cs * e[j];
          Rotate_Columns(U, j, k - 1, cs, sn);
        }
        break;
      }
      // One shifted QR step, the only case that counts against the limit. Dividing by the largest
      // of the entries involved keeps the squares in range.
      case 3: {
        if (++steps > max_steps) return false;
        const float scale = std::max({std::fabs(s[p - 1]), std::fabs(s[p - 2]), std::fabs(e[p - 2]),
                                      std::fabs(s[k]), std::fabs(e[k])});
        const float sp = s[p - 1] / scale, spm1 = s[p - 2] / scale, epm1 = e[p - 2] / scale;
        const float sk = s[k] / scale, ek = e[k] / scale;
        const float b = 0.5f * ((spm1 + sp) * (spm1 - sp) + epm1 * epm1);
        const float c = (sp * epm1) * (sp * epm1);
        float shift = 0.0f;
        if (b != 0.0f || c != 0.0f) {
          shift = std::sqrt(b * b + c);
          // The root takes b's sign so that b + shift cannot cancel: b = 3 and c = 16 give 16 / (3
          // + 5) = 2, and b = -3 gives -2.
          if (b < 0.0f) shift = -shift;
          shift = c / (b + shift);
        }
        float f = (sk + sp) * (sk - sp) + shift;
        float g = sk * ek;
        // The first rotation creates an entry outside the two diagonals. g carries it, and
        // alternating V and U rotations push it down the block until it drops off the end.
        for (int32_t j = k; j < p - 1; ++j) {
          float t = Hypot(f, g);
          float cs = f / t, sn = g / t;
          if (j != k) e[j - 1] = t;
          f = cs * s[j] + sn * e[j];
          e[j] = cs * e[j] - sn * s[j];
          g = sn * s[j + 1];
          s[j + 1] = cs * s[j + 1];
          Rotate_Columns(V, j, j + 1, cs, sn);
          t = Hypot(f, g);
          cs = f / t;
          sn = g / t;
          s[j] = t;
          f = cs * e[j] + sn * s[j + 1];
          s[j + 1] = -sn * e[j] + cs * s[j + 1];
          g = sn * e[j + 1];
          // The next superdiagonal element is scaled, so the rotation stays orthogonal.
          e[j + 1] = cs * e[j + 1];
          // When m < n the diagonal has an entry more than U has columns, so the rotation that
          // would reach column m is skipped.
          if (j < m - 1) Rotate_Columns(U, j, j + 1, cs, sn);
        }
        e[p - 2] = f;
        break;
      }
      case 4: {
        // Negating the value together with its column of V leaves the product U S V^T unchanged.
        if (s[k] <= 0.0f) {
          s[k] = s[k] < 0.0f ? -s[k] : 0.0f;
          // The whole column: V has n rows, more than pp + 1 when m < n.
          for (int32_t i = 0; i < n; ++i) V[i][k] = -V[i][k];
        }
        // Sinks the new value into the finished ones, which are already in descending order: 3
        // arriving before 5, 2 ends as 5, 3, 2. The columns of U and V move with their values.
        while (k < pp && s[k] < s[k + 1]) {
          std::swap(s[k], s[k + 1]);
          if (k < n - 1) Swap_Columns(V, k, k + 1);
          if (k < m - 1) Swap_Columns(U, k, k + 1);
          ++k;
        }
        --p;
        break;
      }
    }
    // A non-finite value never meets the negligibility tests.
    if (kase != 4 && !std::isfinite(s[k])) return false;
  }
  if (m < n) Complete_V();
  return true;
}

// For m < n, columns m .. n-1 of V are orthonormalised against the first m and each
// other (twice, in double); a vanishing column becomes the unit axis with the largest
// remainder.
void SingularValueDecomposition::Complete_V() {
  const int32_t n = N;
  std::vector<double> column(size_t(n), 0.0), best(size_t(n), 0.0);
  auto orthogonalise = [&](std::vector<double>& c, int32_t count) {
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t q = 0; q < count; ++q) {
        double d = 0.0;
        for (int32_t i = 0; i < n; ++i) d += c[i] * double(V[i][q]);
        for (int32_t i = 0; i < n; ++i) c[i] -= d * double(V[i][q]);
      }
    }
    double length = 0.0;
    for (double x : c) length += x * x;
    return std::sqrt(length);
  };
  for (int32_t col = M; col < n; ++col) {
    for (int32_t i = 0; i < n; ++i) column[i] = V[i][col];
    double length = orthogonalise(column, col);
    // The columns handled so far are orthonormal, so the squared remainders of the n axes add up
    // to n - col. With n = 4 and col = 3 the best axis keeps a length of at least 0.5, so the
    // division below has a usable divisor.
    if (length < 0.5) {
      double best_length = -1.0;
      for (int32_t axis = 0; axis < n; ++axis) {
        std::vector<double> c(size_t(n), 0.0);
        c[axis] = 1.0;
        const double l = orthogonalise(c, col);
        if (l > best_length) {
          best_length = l;
          best = c;
        }
      }
      column = best;
      length = best_length;
    }
    for (int32_t i = 0; i < n; ++i) V[i][col] = float(column[i] / length);
  }
}

// The rows of the matrix are the points minus their centroid. Singular values come in descending
// order, so the third column of V belongs to the smallest. If the decomposition fails, V is zero
// and so is the direction.
void Centroid_And_Direction(const Vector3SIMD* points, int32_t count, Vector3SIMD& direction,
                            Vector3SIMD& centroid) {
  if (count < 1) {
    direction = Vector3SIMD();
    centroid = Vector3SIMD();
    return;
  }
  Vector3SIMD sum;
  for (int32_t i = 0; i < count; ++i) sum += points[i];
  const float r = 1.0f / float(count);
  centroid = sum * r;
  SharedFloatMatrix a(count, 3);
  // The matrix stays empty when three floats per point reach the array limit. The centroid is
  // already set by then and remains usable.
  if (a.Rows == 0) {
    direction = Vector3SIMD();
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    const Vector3SIMD d = points[i] - centroid;
    a[i][0] = d.X;
    a[i][1] = d.Y;
    a[i][2] = d.Z;
  }
  SingularValueDecomposition svd(a);
  // Column 2 of V: the direction of least spread.
  direction = Vector3SIMD(svd.V[0][2], svd.V[1][2], svd.V[2][2]);
  // A singular vector is fixed only up to its sign, so the one with non-negative Z is chosen.
  if (direction.Z < 0.0f) direction = -direction;
  direction.W = 0.0f;
}
