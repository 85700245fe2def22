// Vector3, BoundingBox and clamp: arithmetic, comparisons with NaN, the two text forms.
#include "geometry/Vector3.h"

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <limits>
#include <sstream>

#include "geometry/BoundingBox.h"

namespace {

// Ordered comparisons and == with this value are false and != is true; the table rows and the
// clamp and box checks below rely on that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Vector3Test, DefaultIsZeroAndComponentsAreInOrder) {
  const Vector3 zero;
  EXPECT_EQ(zero.x, 0.0);
  EXPECT_EQ(zero.y, 0.0);
  EXPECT_EQ(zero.z, 0.0);
  Vector3 v(1, 2, 3);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 2.0);
  EXPECT_EQ(v[2], 3.0);
  v[1] = 7;
  EXPECT_EQ(v.y, 7.0);
}

// The exception is a plain int, so a handler for std::exception would not catch it. Index 3 is the
// first one past the end.
TEST(Vector3Test, IndexOutsideRangeThrowsMinusOne) {
  Vector3 v(1, 2, 3);
  const Vector3& constant = v;
  for (int index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    try {
      v[index] = 0;
      ADD_FAILURE() << "no exception";
    } catch (int thrown) {
      EXPECT_EQ(thrown, -1);
    }
    // The const operator[] is a separate overload and needs its own range check. ADD_FAILURE is
    // reached only if the call returns.
    try {
      (void)constant[index];
      ADD_FAILURE() << "no exception";
    } catch (int thrown) {
      EXPECT_EQ(thrown, -1);
    }
  }
}

// The two order results are stored separately because vectors are only partly ordered: both can be
// false at once, so neither can be derived from the other.
struct ComparisonCase {
  const char* name;
  Vector3 a;
  Vector3 b;
  bool equal;
  bool lessOrEqual;
  bool greaterOrEqual;
};

// An order holds only if it holds on all three components. In Mixed, 0 is below 1 but 5 is above
// 2, so both directions fail; a single NaN component makes all three results false.
const ComparisonCase kComparisonCases[] = {
    {"Same", {1, 2, 3}, {1, 2, 3}, true, true, true},
    {"OneComponentLarger", {1, 2, 4}, {1, 2, 3}, false, false, true},
    {"Mixed", {0, 5, 0}, {1, 2, 3}, false, false, false},
    {"AllSmaller", {0, 1, 2}, {1, 2, 3}, false, true, false},
    {"NaNLeft", {kNaN, 2, 3}, {1, 2, 3}, false, false, false},
    {"NaNRight", {1, 2, 3}, {1, 2, kNaN}, false, false, false},
    {"NaNBoth", {kNaN, 2, 3}, {kNaN, 2, 3}, false, false, false},
};

class Vector3ComparisonTest : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(Vector3ComparisonTest, ComparesComponentWise) {
  const ComparisonCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  // Inequality has to be the exact negation of equality, in the NaN rows too.
  EXPECT_EQ(c.a != c.b, !c.equal);
  EXPECT_EQ(c.a <= c.b, c.lessOrEqual);
  EXPECT_EQ(c.a >= c.b, c.greaterOrEqual);
}

INSTANTIATE_TEST_SUITE_P(Cases, Vector3ComparisonTest, ::testing::ValuesIn(kComparisonCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Both operands are the same object, so a shortcut in == that compares addresses would fail here.
TEST(Vector3Test, NaNVectorDiffersFromItself) {
  const Vector3 v(1, kNaN, 3);
  EXPECT_FALSE(v == v);
  EXPECT_TRUE(v != v);
}

TEST(Vector3Test, Arithmetic) {
  Vector3 a(1, 2, 3);
  const Vector3 b(4, -5, 6);
  EXPECT_EQ(a + b, Vector3(5, -3, 9));
  EXPECT_EQ(a - b, Vector3(-3, 7, -3));
  EXPECT_EQ(a * 2.0, Vector3(2, 4, 6));
  EXPECT_EQ(2.0 * a, Vector3(2, 4, 6));
  EXPECT_EQ(dot(a, b), 4.0 - 10.0 + 18.0);
  EXPECT_EQ(a.dot(b), dot(a, b));
  EXPECT_EQ(a.sum(), 6.0);
  // 4 + 9 + 36 = 49, a perfect square, so the exact comparison with 7 is sound.
  EXPECT_EQ(Vector3(2, 3, 6).length(), 7.0);
  // The compound operator must return its left operand by reference, not a copy, hence the address
  // check. From here on a carries its changed value from step to step.
  Vector3& returned = (a += b);
  EXPECT_EQ(&returned, &a);
  EXPECT_EQ(a, Vector3(5, -3, 9));
  a *= 2.0;
  EXPECT_EQ(a, Vector3(10, -6, 18));
  a /= 4.0;
  EXPECT_EQ(a, Vector3(2.5, -1.5, 4.5));
}

TEST(Vector3Test, CrossIsRightHanded) {
  EXPECT_EQ(cross(Vector3(1, 0, 0), Vector3(0, 1, 0)), Vector3(0, 0, 1));
  EXPECT_EQ(cross(Vector3(0, 1, 0), Vector3(1, 0, 0)), Vector3(0, 0, -1));
  EXPECT_EQ(Vector3(0, 1, 0).cross(Vector3(0, 0, 1)), Vector3(1, 0, 0));
  // Component by component: 2 * 6 - 3 * 5 = -3, 3 * 4 - 1 * 6 = 6, 1 * 5 - 2 * 4 = -3.
  EXPECT_EQ(cross(Vector3(1, 2, 3), Vector3(4, 5, 6)), Vector3(-3, 6, -3));
}

TEST(Vector3Test, NormalizeAndDivisionByZeroPassIeeeResultsThrough) {
  // The length is 5, and 3 / 5 is the same double as the literal 0.6. Multiplying by 1 / 5 instead
  // would give 0.6000000000000001.
  EXPECT_EQ(normalize(Vector3(0, 3, 4)), Vector3(0, 0.6, 0.8));
  // Zero length means 0 / 0 on each axis. Nothing is thrown, so a caller that may pass a zero
  // vector has to test for it.
  const Vector3 n = normalize(Vector3(0, 0, 0));
  EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
  Vector3 v(1, -1, 0);
  v /= 0.0;
  EXPECT_TRUE(std::isinf(v.x) && v.x > 0);
  EXPECT_TRUE(std::isinf(v.y) && v.y < 0);
  EXPECT_TRUE(std::isnan(v.z));
}

struct TextCase {
  const char* name;
  Vector3 v;
  const char* text;
};

// Five significant digits with trailing zeros dropped. 99999 is the largest whole number that
// still fits; 100000 needs a sixth digit and switches to an exponent. At the small end
// -0.000123456 has exponent -4, the lowest still written out in plain decimals.
const TextCase kTextCases[] = {
    {"Integral", {64, 64, 64}, "[64, 64, 64]"},
    {"Fractions", {0.5, 1.25, 3}, "[0.5, 1.25, 3]"},
    {"FiveSignificantDigits", {2.123456, -0.000123456, 99999}, "[2.1235, -0.00012346, 99999]"},
    {"ExponentFromHundredThousand", {123456, 100000, 64}, "[1.2346e+05, 1e+05, 64]"},
};

class Vector3TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(Vector3TextTest, ToStringUsesGeneralPrecisionFive) { EXPECT_EQ(GetParam().v.toString(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Cases, Vector3TextTest, ::testing::ValuesIn(kTextCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The fixed format and precision 3 stay set on the caller's stream, so the later 0.5 prints as
// 0.500. Code that writes other numbers afterwards has to set its own format.
TEST(Vector3Test, StreamOutputLeavesTheStreamInFixedThreeDecimals) {
  std::ostringstream stream;
  stream << Vector3(1, 2, 3);
  EXPECT_EQ(stream.str(), "1.000 2.000 3.000");
  stream << " " << 0.5 << " " << 12.34567;
  EXPECT_EQ(stream.str(), "1.000 2.000 3.000 0.500 12.346");
}

TEST(Vector3Test, ToStringDoesNotTouchOtherStreams) {
  std::ostringstream stream;
  (void)Vector3(1.5, 2, 3).toString();
  stream << 0.5;
  EXPECT_EQ(stream.str(), "0.5");
}

struct ClampCase {
  double value, low, high, expected;
};

TEST(ClampTest, TestsLowFirst) {
  // The values 0 and 3 sit exactly on a bound and come back unchanged.
  const ClampCase cases[] = {
      {5, 0, 3, 3}, {-1, 0, 3, 0}, {2, 0, 3, 2}, {0, 0, 3, 0}, {3, 0, 3, 3},
      // low > high: below low gives low, otherwise above high gives high.
      {-1, 5, 2, 5}, {6, 5, 2, 2},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "clamp(" << c.value << ", " << c.low << ", " << c.high << ")");
    EXPECT_EQ(clamp(c.value, c.low, c.high), c.expected);
  }
  // NaN is neither below low nor above high, so it falls through both tests and is returned as it
  // came.
  EXPECT_TRUE(std::isnan(clamp(kNaN, 0, 1)));
}

TEST(BoundingBoxTest, EmptyAndCorners) {
  const BoundingBox empty;
  EXPECT_EQ(empty.origin, Vector3(0, 0, 0));
  EXPECT_EQ(empty.size, Vector3(0, 0, 0));
  const BoundingBox box(Vector3(1, 2, 3), Vector3(4, 5, 6));
  EXPECT_EQ(box.minCorner(), Vector3(1, 2, 3));
  // The far corner is origin plus size: 1 + 4, 2 + 5, 3 + 6.
  EXPECT_EQ(box.maxCorner(), Vector3(5, 7, 9));
  // A negative size is kept as given, without swapping corners. The x range then runs from 0 to
  // -1, which no point can satisfy.
  const BoundingBox negative(Vector3(0, 0, 0), Vector3(-1, 2, 2));
  EXPECT_EQ(negative.size, Vector3(-1, 2, 2));
  EXPECT_FALSE(negative.contains(Vector3(-0.5, 1, 1)));
}

TEST(BoundingBoxTest, ContainsIsInclusiveOnEveryFaceEdgeAndCorner) {
  const BoundingBox box(Vector3(1, 2, 3), Vector3(4, 5, 6));
  const Vector3 inside[] = {{1, 2, 3}, {5, 7, 9}, {3, 4, 5}, {1, 4, 5}, {5, 7, 5}, {1, 7, 9}};
  for (const Vector3& p : inside) {
    SCOPED_TRACE(p.toString());
    EXPECT_TRUE(box.contains(p));
  }
  // Far larger than the rounding step of a double near 9, so 9 + e really is a different number,
  // yet small enough to expose a tolerance in contains.
  const double e = 1e-9;
  // Each row leaves the box on one axis only, so a missing test for any single face shows up. The
  // NaN row must count as outside, which holds when contains asks for comparisons to be true.
  const Vector3 outside[] = {{1 - e, 4, 5}, {5 + e, 4, 5}, {3, 2 - e, 5}, {3, 7 + e, 5},
                             {3, 4, 3 - e}, {3, 4, 9 + e}, {kNaN, 4, 5}};
  for (const Vector3& p : outside) {
    SCOPED_TRACE(p.toString());
    EXPECT_FALSE(box.contains(p));
  }
}

}  // namespace
