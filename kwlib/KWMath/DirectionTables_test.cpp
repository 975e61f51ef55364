// Direction tables and the quantiser, and the geodesic dome.
#include "KWMath/DirectionTables.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Holds a table's two static functions as plain pointers, so that one loop can check classes that
// share no base.
struct Table {
  const char* Name;
  uint8_t (*Quantize)(const Vector3&);
  const Vector3* (*Get)(uint32_t);
  bool Upper;
};

const Table TABLES[] = {
    {"sphere", &SphereDirectionTable::Quantize_Direction, &SphereDirectionTable::Get_Direction, false},
    {"hemisphere", &HemisphereDirectionTable::Quantize_Direction, &HemisphereDirectionTable::Get_Direction, true},
    {"cosine", &CosineHemisphereDirectionTable::Quantize_Direction,
     &CosineHemisphereDirectionTable::Get_Direction, true},
};

bool Same(const Vector3& a, const Vector3& b) { return a.X == b.X && a.Y == b.Y && a.Z == b.Z; }

}  // namespace

TEST(DirectionTablesTest, FixedEntries) {
  Build_Direction_Tables();
  // Index 0 is 0 in both Halton bases: the pole for the sphere, whose entries 0 and 255 are
  // therefore equal, and angle 0 on the rim for the hemispheres.
  EXPECT_TRUE(Same(*SphereDirectionTable::Get_Direction(0), Vector3(0, 0, 1)));
  EXPECT_TRUE(Same(*HemisphereDirectionTable::Get_Direction(0), Vector3(1, 0, 0)));
  EXPECT_TRUE(Same(*CosineHemisphereDirectionTable::Get_Direction(0), Vector3(1, 0, 0)));
  // Entry 1: u = 0.5, v = 1/3.
  const Vector3& one = *HemisphereDirectionTable::Get_Direction(1);
  EXPECT_NEAR(one.X, -std::sqrt(1.0f - 1.0f / 9.0f), 1e-6f);
  EXPECT_NEAR(one.Z, 1.0f / 3.0f, 1e-6f);
  for (const Table& t : TABLES) {
    EXPECT_TRUE(Same(*t.Get(255), Vector3(0, 0, 1))) << t.Name;
    // Pointers are compared, not values: a wrapped index must lead to the same stored entry.
    EXPECT_EQ(t.Get(256), t.Get(0)) << t.Name;
    EXPECT_EQ(t.Get(511), t.Get(255)) << t.Name;
  }
}

TEST(DirectionTablesTest, UnitLengthsAndUpperHalves) {
  for (const Table& t : TABLES) {
    for (uint32_t i = 0; i < 256; ++i) {
      const Vector3& e = *t.Get(i);
      EXPECT_NEAR(e.Length(), 1.0f, 2e-6f) << t.Name << " " << i;
      if (t.Upper) {
        EXPECT_GE(e.Z, 0.0f) << t.Name << " " << i;
      }
    }
  }
}

TEST(DirectionTablesTest, QuantizingAnEntryGivesTheFirstEqualEntry) {
  for (const Table& t : TABLES) {
    for (uint32_t i = 0; i < 256; ++i) {
      // Earliest exact duplicate of entry i, or i itself; for the sphere's entry 255 it is 0.
      uint32_t first = i;
      for (uint32_t j = 0; j < i; ++j)
        if (Same(*t.Get(j), *t.Get(i))) {
          first = j;
          break;
        }
      // Brute force: the first entry of greatest dot product.
      const Vector3& v = *t.Get(i);
      float best = -3.4028235e38f;
      uint32_t expected = 0;
      for (uint32_t j = 0; j < 256; ++j) {
        const float dot = v.Dot(*t.Get(j));
        if (dot > best) {
          best = dot;
          expected = j;
        }
      }
      EXPECT_EQ(t.Quantize(v), expected) << t.Name << " " << i;
      // An earlier entry may tie through rounding, hence no equality; a later one would have to
      // score above the entry itself.
      EXPECT_LE(expected, first) << t.Name << " " << i;
    }
  }
  EXPECT_EQ(SphereDirectionTable::Quantize_Direction(Vector3(0, 0, 1)), 0);
  EXPECT_EQ(SphereDirectionTable::Quantize_Direction(Vector3(0, 0, 5)), 0);
}

TEST(DirectionTablesTest, OpenCases) {
  for (const Table& t : TABLES) {
    // NaN times 0 is still NaN, so one such component keeps each dot product from comparing
    // greater and the index stays 0. The zero vector gets 0 differently: entry 0 scores 0 and the
    // rest only tie.
    EXPECT_EQ(t.Quantize(Vector3(NAN, 0, 0)), 0) << t.Name;
    EXPECT_EQ(t.Quantize(Vector3(NAN, NAN, NAN)), 0) << t.Name;
    EXPECT_EQ(t.Quantize(Vector3(0, 0, 0)), 0) << t.Name;
  }
}

TEST(DirectionTablesTest, GeodesicDome) {
  std::vector<DomeTriangle> triangles;
  std::vector<Vector3SIMD> vertices;
  ASSERT_TRUE(Build_Geodesic_Dome(triangles, vertices, 0));
  EXPECT_EQ(triangles.size(), 4u);
  EXPECT_EQ(vertices.size(), 5u);
  // The arrays still hold the first dome, so the sizes also show that a build replaces them. One
  // pass adds a midpoint on each of the 8 edges: 5 + 8 = 13 vertices.
  ASSERT_TRUE(Build_Geodesic_Dome(triangles, vertices, 1));
  EXPECT_EQ(triangles.size(), 16u);
  EXPECT_EQ(vertices.size(), 13u);
  std::set<std::tuple<float, float, float>> distinct;
  for (const Vector3SIMD& v : vertices) {
    EXPECT_NEAR(v.Length(), 1.0f, 1e-6f);
    EXPECT_GE(v.Z, 0.0f);
    distinct.insert({v.X, v.Y, v.Z});
  }
  EXPECT_EQ(distinct.size(), vertices.size());
  // Every triangle keeps the winding of the base (its normal points into the dome).
  for (const DomeTriangle& t : triangles) {
    const Vector3SIMD& a = vertices[t.I[0]];
    const Vector3SIMD& b = vertices[t.I[1]];
    const Vector3SIMD& c = vertices[t.I[2]];
    const Vector3SIMD ab(b.X - a.X, b.Y - a.Y, b.Z - a.Z), ac(c.X - a.X, c.Y - a.Y, c.Z - a.Z);
    const Vector3SIMD n = ab.Cross(ac);
    // The corner sum points from the centre out through the face, so a negative dot product means
    // the normal points inwards.
    EXPECT_LT(n.Dot(Vector3SIMD(a.X + b.X + c.X, a.Y + b.Y + c.Y, a.Z + b.Z + c.Z)), 0.0f);
  }
}

TEST(DirectionTablesTest, DomePassesBeyondSixteenBitIndicesAreRefused) {
  std::vector<DomeTriangle> triangles;
  std::vector<Vector3SIMD> vertices;
  ASSERT_TRUE(Build_Geodesic_Dome(triangles, vertices, MAX_GEODESIC_DOME_PASSES));
  // 4 << 14 = 65536 triangles, but with shared corners only 33025 vertices, which 16-bit indices
  // can reach. An eighth pass would need 131585.
  EXPECT_EQ(triangles.size(), size_t(4) << (2 * MAX_GEODESIC_DOME_PASSES));
  EXPECT_LE(vertices.size(), 65536u);
  for (const DomeTriangle& t : triangles)
    for (uint16_t i : t.I) ASSERT_LT(i, vertices.size());
  // The arrays are full when 8 is tried, so the checks also show that a refusal clears them.
  for (int32_t passes : {8, 20, -1}) {
    EXPECT_FALSE(Build_Geodesic_Dome(triangles, vertices, passes)) << passes;
    EXPECT_TRUE(triangles.empty());
    EXPECT_TRUE(vertices.empty());
  }
}

// Domes of every allowed pass count against the same subdivision carried out in double:
// each vertex lies where the double one does (to float rounding), the counts are those of
// a hemisphere cut into 4^(passes + 1) triangles with 4 x 2^passes rim edges, every inner
// edge is shared by exactly two triangles running it in opposite directions, and the
// spherical triangles (solid angles in double) tile the hemisphere: 2 pi in all, none
// empty.
TEST(DirectionTablesTest, GeodesicDomesTileTheHemisphere) {
  struct D3 {
    double X, Y, Z;
  };
  auto unit = [](D3 v) {
    const double l = std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
    return D3{v.X / l, v.Y / l, v.Z / l};
  };
  for (int32_t passes = 0; passes <= MAX_GEODESIC_DOME_PASSES; ++passes) {
    SCOPED_TRACE(passes);
    std::vector<DomeTriangle> triangles;
    std::vector<Vector3SIMD> vertices;
    ASSERT_TRUE(Build_Geodesic_Dome(triangles, vertices, passes));
    const size_t faces = size_t(4) << (2 * passes), rim = size_t(4) << passes;
    // Three sides per face count each inner edge twice and each rim edge once; adding the rim
    // evens this out. One pass: (3 x 16 + 8) / 2 = 28 edges, hence 1 + 28 - 16 = 13 vertices.
    const size_t edges = (3 * faces + rim) / 2;
    ASSERT_EQ(triangles.size(), faces);
    ASSERT_EQ(vertices.size(), 1 + edges - faces);  // a disc: V - E + F = 1

    // The double dome: the same triangles, their corners split in double.
    std::vector<std::array<D3, 3>> exact;
    const D3 base[5] = {{0, 0, 1}, unit({1, 1, 0}), unit({1, -1, 0}), unit({-1, -1, 0}), unit({-1, 1, 0})};
    for (const auto& t : std::initializer_list<std::array<int, 3>>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}})
      exact.push_back({base[t[0]], base[t[1]], base[t[2]]});
    for (int32_t pass = 1; pass <= passes; ++pass) {
      // Fixed before the loop, so that children appended in this pass are not split again until
      // the next.
      const size_t count = exact.size();
      for (size_t i = 0; i < count; ++i) {
        // Copied, not referenced: exact[i] is overwritten below and push_back may move the array.
        const auto [a, b, c] = exact[i];
        const D3 ab = unit({a.X + b.X, a.Y + b.Y, a.Z + b.Z}), bc = unit({b.X + c.X, b.Y + c.Y, b.Z + c.Z}),
                 ca = unit({c.X + a.X, c.Y + a.Y, c.Z + a.Z});
        // The first child takes the parent's slot and the others go to the end. Triangles are
        // compared by position below, so this order must match that of Build_Geodesic_Dome.
        exact[i] = {a, ab, ca};
        exact.push_back({ab, b, bc});
        exact.push_back({ab, bc, ca});
        exact.push_back({ca, bc, c});
      }
    }
    std::map<std::pair<uint16_t, uint16_t>, int> directed;
    double solid_angle = 0.0, smallest = 1e9;
    for (size_t t = 0; t < faces; ++t) {
      D3 v[3];
      for (int k = 0; k < 3; ++k) {
        const uint16_t i = triangles[t].I[k];
        ASSERT_LT(i, vertices.size());
        v[k] = {vertices[i].X, vertices[i].Y, vertices[i].Z};
        const D3& e = exact[t][k];
        ASSERT_NEAR(v[k].X, e.X, 4e-7) << t;
        ASSERT_NEAR(v[k].Y, e.Y, 4e-7) << t;
        ASSERT_NEAR(v[k].Z, e.Z, 4e-7) << t;
        ++directed[{i, triangles[t].I[(k + 1) % 3]}];
      }
      // Solid angle of the spherical triangle (Van Oosterom and Strackee).
      const D3 &a = v[0], &b = v[1], &c = v[2];
      const double triple = a.X * (b.Y * c.Z - b.Z * c.Y) - a.Y * (b.X * c.Z - b.Z * c.X) + a.Z * (b.X * c.Y - b.Y * c.X);
      const double ab = a.X * b.X + a.Y * b.Y + a.Z * b.Z, bc = b.X * c.X + b.Y * c.Y + b.Z * c.Z,
                   ca = c.X * a.X + c.Y * a.Y + c.Z * a.Z;
      // Holds for unit corners, and the absolute value makes it independent of winding. A base
      // triangle has triple = 1 and all dots 0, so omega = 2 atan2(1, 1) = pi / 2, and four of
      // them make 2 pi.
      const double omega = 2.0 * std::atan2(std::fabs(triple), 1.0 + ab + bc + ca);
      solid_angle += omega;
      smallest = std::min(smallest, omega);
    }
    EXPECT_NEAR(solid_angle, 2.0 * M_PI, 1e-5);
    EXPECT_GT(smallest, 0.1 * 2.0 * M_PI / double(faces));
    size_t rim_edges = 0;
    for (const auto& [edge, count] : directed) {
      // A directed edge seen twice means two triangles overlap or one is wound the wrong way. An
      // edge without its reverse belongs to one triangle and must lie exactly on the rim.
      EXPECT_EQ(count, 1) << edge.first << "-" << edge.second;
      if (directed.count({edge.second, edge.first}) == 0) {
        ++rim_edges;
        EXPECT_EQ(vertices[edge.first].Z, 0.0f);
        EXPECT_EQ(vertices[edge.second].Z, 0.0f);
      }
    }
    EXPECT_EQ(rim_edges, rim);
  }
}
