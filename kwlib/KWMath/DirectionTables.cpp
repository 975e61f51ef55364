/*
 * Turns directions into byte indices and back through three 256-entry tables of unit vectors, and
 * builds a dome mesh by splitting triangles. Each table lookup first goes through a one-time
 * build, so callers need no set-up call, and the shared tables are only read afterwards. The dome
 * builder uses none of that state: it works in the caller's vectors, with a per-pass vertex index
 * that lets neighbouring triangles share their edge midpoints.
 */
#include "KWMath/DirectionTables.h"

#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "KWMath/Numeric.h"

namespace {

struct Tables {
  Vector3 Sphere[256];
  Vector3 Hemisphere[256];
  Vector3 Cosine[256];
};

Tables DirectionTableStore;
std::once_flag DirectionTablesBuilt;

// One (u, v) pair feeds entry i of all three tables: u sets the angle about Z, v the height. Each
// radius is sqrt(1 - z^2) for its own z, so entries are unit length; v = 0.25 gives the sphere z =
// 0.5 and radius 0.866.
void Fill_Tables() {
  HaltonSequenceClass h2(2, 0), h3(3, 0);
  Tables& t = DirectionTableStore;
  for (int32_t i = 0; i < 255; ++i) {
    const float u = h2.Next();
    const float v = h3.Next();
    const float phi = 6.2831855f * u;
    const float c = std::cos(phi), s = std::sin(phi);
    const float sphere = 2.0f * std::sqrt(v * (1.0f - v));
    t.Sphere[i] = Vector3(c * sphere, s * sphere, 1.0f - 2.0f * v);
    const float hemisphere = std::sqrt(1.0f - v * v);
    t.Hemisphere[i] = Vector3(c * hemisphere, s * hemisphere, v);
    const float cosine = std::sqrt(1.0f - v);
    t.Cosine[i] = Vector3(c * cosine, s * cosine, std::sqrt(v));
  }
  // The loop stops at 254, leaving the last slot for exact +Z.
  t.Sphere[255] = t.Hemisphere[255] = t.Cosine[255] = Vector3(0.0f, 0.0f, 1.0f);
}

const Tables& Get_Tables() {
  Build_Direction_Tables();
  return DirectionTableStore;
}

// Picks the entry with the largest dot product, so v need not be normalized. The strict comparison
// keeps the lowest index on ties; a zero or NaN vector gives 0.
uint8_t Quantize(const Vector3* table, const Vector3& v) {
  float best = -3.4028235e38f;
  uint8_t index = 0;
  for (int32_t i = 0; i < 256; ++i) {
    const Vector3& e = table[i];
    const float dot = v.X * e.X + v.Y * e.Y + v.Z * e.Z;
    if (dot > best) {
      best = dot;
      index = uint8_t(i);
    }
  }
  return index;
}

}  // namespace

void Build_Direction_Tables() { std::call_once(DirectionTablesBuilt, Fill_Tables); }

uint8_t SphereDirectionTable::Quantize_Direction(const Vector3& v) { return Quantize(Get_Tables().Sphere, v); }
// The mask wraps the index, so 256 reads entry 0.
const Vector3* SphereDirectionTable::Get_Direction(uint32_t index) { return &Get_Tables().Sphere[index & 255]; }

uint8_t HemisphereDirectionTable::Quantize_Direction(const Vector3& v) {
  return Quantize(Get_Tables().Hemisphere, v);
}
const Vector3* HemisphereDirectionTable::Get_Direction(uint32_t index) {
  return &Get_Tables().Hemisphere[index & 255];
}

uint8_t CosineHemisphereDirectionTable::Quantize_Direction(const Vector3& v) {
  return Quantize(Get_Tables().Cosine, v);
}
const Vector3* CosineHemisphereDirectionTable::Get_Direction(uint32_t index) {
  return &Get_Tables().Cosine[index & 255];
}

namespace {

Vector3SIMD Normalized(const Vector3SIMD& v) {
  const float r = 1.0f / std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
  return Vector3SIMD(v.X * r, v.Y * r, v.Z * r);
}

// Vertex lookup by exact equality of x, y and z; the first vertex of equal value wins
// (zeros of either sign compare equal, so the key uses +0).
class VertexIndex {
 public:
  explicit VertexIndex(std::vector<Vector3SIMD>& vertices) : Vertices(vertices) {
    for (size_t i = 0; i < vertices.size(); ++i) Map.emplace(Key_Of(vertices[i]), uint16_t(i));
  }
  uint16_t Find_Or_Add(const Vector3SIMD& v) {
    // The current size is the index v will get if it is new, so it must be read before the push.
    const auto [it, added] = Map.emplace(Key_Of(v), uint16_t(Vertices.size()));
    if (added) Vertices.push_back(v);
    return it->second;
  }

 private:
  struct Key {
    uint32_t X, Y, Z;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return (size_t(k.X) * 0x9E3779B97F4A7C15ull) ^ (size_t(k.Y) * 0xC2B2AE3D27D4EB4Full) ^ k.Z;
    }
  };
  static Key Key_Of(const Vector3SIMD& v) {
    // Adding +0 turns -0 into +0, making bit equality match float equality for zeros.
    return {std::bit_cast<uint32_t>(v.X + 0.0f), std::bit_cast<uint32_t>(v.Y + 0.0f),
            std::bit_cast<uint32_t>(v.Z + 0.0f)};
  }
  std::vector<Vector3SIMD>& Vertices;
  std::unordered_map<Key, uint16_t, Hash> Map;
};

}  // namespace

bool Build_Geodesic_Dome(std::vector<DomeTriangle>& triangles, std::vector<Vector3SIMD>& vertices,
                         int32_t passes) {
  triangles.clear();
  vertices.clear();
  // Both outputs are already cleared here, so a refused pass count leaves them empty. Vertices
  // grow 5, 13, 41 and so on, reaching 33025 after seven passes; an eighth would overflow the
  // 16-bit indices.
  if (passes < 0 || passes > MAX_GEODESIC_DOME_PASSES) return false;
  vertices = {Vector3SIMD(0.0f, 0.0f, 1.0f), Normalized(Vector3SIMD(1.0f, 1.0f, 0.0f)),
              Normalized(Vector3SIMD(1.0f, -1.0f, 0.0f)), Normalized(Vector3SIMD(-1.0f, -1.0f, 0.0f)),
              Normalized(Vector3SIMD(-1.0f, 1.0f, 0.0f))};
  triangles = {{{0, 1, 2}}, {{0, 2, 3}}, {{0, 3, 4}}, {{0, 4, 1}}};
  for (int32_t pass = 1; pass <= passes; ++pass) {
    VertexIndex index(vertices);
    // Fixed before the loop, so triangles appended in this pass are not split again until the
    // next.
    const size_t count = triangles.size();
    for (size_t t = 0; t < count; ++t) {
      const DomeTriangle tri = triangles[t];
      // Copies, because adding midpoints can reallocate the vector.
      const Vector3SIMD a = vertices[tri.I[0]], b = vertices[tri.I[1]], c = vertices[tri.I[2]];
      // Float addition commutes, so a neighbour walking this edge the other way gets the identical
      // midpoint and the exact lookup finds it.
      const uint16_t ab = index.Find_Or_Add(Normalized(Vector3SIMD(a.X + b.X, a.Y + b.Y, a.Z + b.Z)));
      const uint16_t bc = index.Find_Or_Add(Normalized(Vector3SIMD(b.X + c.X, b.Y + c.Y, b.Z + c.Z)));
      const uint16_t ca = index.Find_Or_Add(Normalized(Vector3SIMD(c.X + a.X, c.Y + a.Y, c.Z + a.Z)));
      // The first child replaces its parent and three are appended, all in the parent's winding.
      triangles[t] = {{tri.I[0], ab, ca}};
      triangles.push_back({{ab, tri.I[1], bc}});
      triangles.push_back({{ab, bc, ca}});
      triangles.push_back({{ca, bc, tri.I[2]}});
    }
  }
  return true;
}
