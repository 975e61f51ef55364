// Test support for the culling systems: objects with a box and an exclusion flag, seeded
// scenes, and the brute-force answers every query form is checked against. Objects
// whose box lies within 1e-3 of a query's boundary are left out of the comparison
// (node and cell boxes are rebuilt in float and may round either way there).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "KWMath/Culling3D.h"
#include "KWMath/CullSystem.h"

namespace cull_test {

class TestObject : public CullObjectClass {
 public:
  explicit TestObject(const Box3& box, bool excluded = false) : Box(box), Excluded(excluded) {}
  const Box3* Get_Cull_Box() override {
    ++Box_Reads;
    return &Box;
  }
  bool Is_Cull_Excluded() override { return Excluded; }

  Box3 Box;
  bool Excluded;
  int Box_Reads = 0;
};

using ObjectSet = std::set<CullObjectClass*>;

// Kinds: mostly small boxes, then points, huge boxes (half-extent 900), boxes over the
// tree's size limit (1500) and excluded ones.
inline Box3 Random_Box(std::mt19937& rng, float world, int kind) {
  std::uniform_real_distribution<float> c(-world, world), e(0.5f, 20.0f);
  const Vector3SIMD center(c(rng), c(rng), c(rng) * 0.1f);
  switch (kind) {
    case 1:
      return Box3(center, Vector3SIMD());
    case 2:
      return Box3(center, Vector3SIMD(900.0f, 900.0f, 40.0f));
    case 3:
      return Box3(center, Vector3SIMD(1500.0f, 30.0f, 30.0f));
    default:
      return Box3(center, Vector3SIMD(e(rng), e(rng), e(rng)));
  }
}

inline int Random_Kind(std::mt19937& rng) {
  const int r = int(rng() % 100);
  return r < 80 ? 0 : r < 90 ? 1 : r < 94 ? 2 : 3;
}

inline std::vector<std::unique_ptr<TestObject>> Make_Scene(std::mt19937& rng, int count, float world) {
  std::vector<std::unique_ptr<TestObject>> objects;
  for (int i = 0; i < count; ++i) {
    auto object = std::make_unique<TestObject>(Random_Box(rng, world, Random_Kind(rng)), rng() % 20 == 0);
    objects.push_back(std::move(object));
  }
  return objects;
}

// Whether a box sits within 1e-3 of a query box's faces on some axis.
inline bool Near_Box_Boundary(const Box3& query, const Box3& box) {
  for (int i = 0; i < 3; ++i)
    for (const float d : {query.Min(i) - box.Max(i), box.Min(i) - query.Max(i), query.Min(i) - box.Min(i),
                          query.Max(i) - box.Max(i)})
      if (std::fabs(d) <= 1e-3f) return true;
  return false;
}

inline bool Near_Frustum_Boundary(const Frustum& f, const Box3& box) {
  for (const Plane& plane : f.Planes) {
    Vector3SIMD e;
    for (int i = 0; i < 3; ++i) e[i] = std::copysign(box.Extent[i], plane.Normal[i]);
    if (std::fabs(plane.Distance_To(box.Center - e)) <= 1e-3f || std::fabs(plane.Distance_To(box.Center + e)) <= 1e-3f)
      return true;
  }
  return false;
}

inline bool Near_Ray_Boundary(const Segment3& ray, const Box3& box) {
  const Box3 grown(box.Center, box.Extent + Vector3SIMD(1e-3f, 1e-3f, 1e-3f));
  Box3 shrunk(box.Center, box.Extent - Vector3SIMD(1e-3f, 1e-3f, 1e-3f));
  for (int i = 0; i < 3; ++i) shrunk.Extent[i] = std::max(shrunk.Extent[i], 0.0f);
  return Ray_Hits_Box(grown, ray.Start, ray.Direction) != Ray_Hits_Box(shrunk, ray.Start, ray.Direction);
}

inline ObjectSet Without(const ObjectSet& set, const ObjectSet& skip) {
  ObjectSet out;
  for (CullObjectClass* o : set)
    if (!skip.count(o)) out.insert(o);
  return out;
}

}  // namespace cull_test
