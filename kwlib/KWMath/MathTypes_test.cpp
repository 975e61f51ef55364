/*
 * Pins down the memory layout and the index operators of the math value types. Memory_Of copies a
 * value into a plain vector of floats or ints, and the layout test compares that with the expected
 * order, padding included. Code that loads these types into SIMD registers or copies them as raw
 * floats depends on this order, so a new or moved field should fail here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "KWMath/Matrix.h"
#include "KWMath/Quaternion.h"
#include "KWMath/Shapes.h"
#include "KWMath/Vector.h"

namespace {

// The floats (or ints) of a value as they lie in memory.
template <typename T, typename Element = float>
std::vector<Element> Memory_Of(const T& value) {
  // T must be trivially copyable and a whole number of elements in size. Padding is copied as
  // well, which is how the fourth float of a SIMD vector shows up.
  std::vector<Element> out(sizeof(T) / sizeof(Element));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

TEST(MathTypesTest, ValueTypesAreTriviallyCopyable) {
  static_assert(std::is_trivially_copyable_v<Vector2> && std::is_trivially_copyable_v<Vector3> &&
                std::is_trivially_copyable_v<Vector3SIMD> && std::is_trivially_copyable_v<Vector4> &&
                std::is_trivially_copyable_v<Vector2i> && std::is_trivially_copyable_v<Vector3i> &&
                std::is_trivially_copyable_v<Vector4i> && std::is_trivially_copyable_v<Quaternion> &&
                std::is_trivially_copyable_v<Facing> && std::is_trivially_copyable_v<Circle> &&
                std::is_trivially_copyable_v<Matrix22> && std::is_trivially_copyable_v<Matrix33> &&
                std::is_trivially_copyable_v<Matrix3d> && std::is_trivially_copyable_v<Box3> &&
                std::is_trivially_copyable_v<OrientedBox2>);
  // Writing through the index of the copy must leave the original as it was.
  Vector4 a(1, 2, 3, 4);
  Vector4 b = a;
  b[3] = 9;
  EXPECT_EQ(a.W, 4.0f);
  EXPECT_EQ(b.W, 9.0f);
}

TEST(MathTypesTest, FieldsLieInDeclarationOrder) {
  EXPECT_EQ(Memory_Of(Vector2(1, 2)), (std::vector<float>{1, 2}));
  EXPECT_EQ(Memory_Of(Vector3(1, 2, 3)), (std::vector<float>{1, 2, 3}));
  // Three arguments give four floats: the spare lane belongs to the object and must be 0.
  EXPECT_EQ(Memory_Of(Vector3SIMD(1, 2, 3)), (std::vector<float>{1, 2, 3, 0}));
  EXPECT_EQ(Memory_Of(Vector4(1, 2, 3, 4)), (std::vector<float>{1, 2, 3, 4}));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((Memory_Of<Vector2i, int32_t>(Vector2i(-1, 2))), (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ((Memory_Of<Vector3i, int32_t>(Vector3i(1, -2, 3))), (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ((Memory_Of<Vector4i, int32_t>(Vector4i(1, 2, 3, -4))),
            (std::vector<int32_t>{1, 2, 3, -4}));
  EXPECT_EQ(Memory_Of(Quaternion(1, 2, 3, 4)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(Memory_Of(Facing(10, 20, 30)), (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(Memory_Of(Circle(Vector2(1, 2), 3)), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(Memory_Of(Matrix22(1, 2, 3, 4)), (std::vector<float>{1, 2, 3, 4}));
  // Each row is padded to four floats, so nine arguments fill twelve.
  EXPECT_EQ(Memory_Of(Matrix33(1, 2, 3, 4, 5, 6, 7, 8, 9)),
            (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}));
  EXPECT_EQ(Memory_Of(Box3(Vector3SIMD(1, 2, 3), Vector3SIMD(4, 5, 6))),
            (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(Memory_Of(OrientedBox2(Matrix22(1, 2, 3, 4), Vector2(5, 6), Vector2(7, 8))),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  Matrix3d m;
  // Element i holds i + 1, so row 1 begins at element 4 with 5, and the W of row 2 is element 11
  // with 12.
  for (int i = 0; i < 12; ++i) m.Get_Data()[i] = float(i + 1);
  EXPECT_EQ(m[1].X, 5.0f);
  EXPECT_EQ(m[2].W, 12.0f);
}

TEST(MathTypesTest, ElementAndRowAccessByIndex) {
  Vector3 v(1, 2, 3);
  v[1] = 7;
  EXPECT_EQ(v.Y, 7.0f);
  EXPECT_EQ(v[2], 3.0f);
  Vector4i vi(1, 2, 3, 4);
  vi[3] = -1;
  EXPECT_EQ(vi.W, -1);
  Matrix33 m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m[1][2], 6.0f);
  m[2][0] = -7;
  EXPECT_EQ(m.Row[2].X, -7.0f);
  Matrix22 m2(1, 2, 3, 4);
  EXPECT_EQ(m2[1][0], 3.0f);
  Quaternion q(1, 2, 3, 4);
  EXPECT_EQ(q[3], 4.0f);
  // Declared const so that the read-only index operator is the one under test.
  const Facing f(10, 20, 30);
  EXPECT_EQ(f[2], 30.0f);
  EXPECT_EQ(Memory_Of(Vector2()), (std::vector<float>{0, 0}));
}

}  // namespace
