// Direction tables and the quantiser, and the geodesic dome.
#include "KWMath/DirectionTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

namespace {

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
  EXPECT_TRUE(Same(*SphereDirectionTable::Get_Direction(0), Vector3(0, 0, 1)));
  EXPECT_TRUE(Same(*HemisphereDirectionTable::Get_Direction(0), Vector3(1, 0, 0)));
  EXPECT_TRUE(Same(*CosineHemisphereDirectionTable::Get_Direction(0), Vector3(1, 0, 0)));
  // Entry 1: u = 0.5, v = 1/3.
  const Vector3& one = *HemisphereDirectionTable::Get_Direction(1);
  EXPECT_NEAR(one.X, -std::sqrt(1.0f - 1.0f / 9.0f), 1e-6f);
  EXPECT_NEAR(one.Z, 1.0f / 3.0f, 1e-6f);
  for (const Table& t : TABLES) {
    EXPECT_TRUE(Same(*t.Get(255), Vector3(0, 0, 1))) << t.Name;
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
      EXPECT_LE(expected, first) << t.Name << " " << i;
    }
  }
  EXPECT_EQ(SphereDirectionTable::Quantize_Direction(Vector3(0, 0, 1)), 0);
  EXPECT_EQ(SphereDirectionTable::Quantize_Direction(Vector3(0, 0, 5)), 0);
}

TEST(DirectionTablesTest, OpenCases) {
  for (const Table& t : TABLES) {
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
    EXPECT_LT(n.Dot(Vector3SIMD(a.X + b.X + c.X, a.Y + b.Y + c.Y, a.Z + b.Z + c.Z)), 0.0f);
  }
}

TEST(DirectionTablesTest, DomePassesBeyondSixteenBitIndicesAreRefused) {
  std::vector<DomeTriangle> triangles;
  std::vector<Vector3SIMD> vertices;
  ASSERT_TRUE(Build_Geodesic_Dome(triangles, vertices, MAX_GEODESIC_DOME_PASSES));
  EXPECT_EQ(triangles.size(), size_t(4) << (2 * MAX_GEODESIC_DOME_PASSES));
  EXPECT_LE(vertices.size(), 65536u);
  for (const DomeTriangle& t : triangles)
    for (uint16_t i : t.I) ASSERT_LT(i, vertices.size());
  for (int32_t passes : {8, 20, -1}) {
    EXPECT_FALSE(Build_Geodesic_Dome(triangles, vertices, passes)) << passes;
    EXPECT_TRUE(triangles.empty());
    EXPECT_TRUE(vertices.empty());
  }
}
