// The higher-order schemes of ScalarField<float>: linear reproduction over the ranges each scheme
// is exact on, the two Catmull-Rom forms against each other, kernels, weights and gradients.
#include <gtest/gtest.h>

#include <string>

#include <cmath>

#include "geometry/ScalarField.h"
#include "tests/support/GridFixture.h"

namespace {

using Quarvel::ScalarField;
using testsupport::Grid;

using ValueScheme = double (ScalarField<float>::*)(double, double, double) const;

// Counts 6 x 5 x 7: every axis has room for interior cells and both border rows.
constexpr int kCounts[3] = {6, 5, 7};

// A deterministic, non-smooth sample pattern for the agreement tests.
float roughSample(int i, int j, int k) { return static_cast<float>(((i * 7 + j * 13 + k * 29) % 11) - 5) * 0.5f; }

Vector3 pointAlong(int axis, double coordinate, const Vector3& rest) {
  Vector3 p = rest;
  p[axis] = coordinate;
  return p;
}

struct ReproductionCase {
  const char* name;
  ValueScheme scheme;
  int axis;
  // The scheme is exact for grid coordinates in [first, last) of the axis, given as offsets from
  // the first and the last sample index.
  int firstOffset;
  int lastOffset;
  // Whether the end of the range, a sample centre, is exact too; the B-spline smooths there.
  bool exactAtEnd;
};

// The separable and B-spline schemes extrapolate at the border and are exact from the first to the
// last sample centre; the Catmull-Rom forms only clamp, so only from the second to the
// second-to-last.
const ReproductionCase kReproductionCases[] = {
    {"SeparableX", &ScalarField<float>::separableCubicValueAt, 0, 0, 0, true},
    {"SeparableY", &ScalarField<float>::separableCubicValueAt, 1, 0, 0, true},
    {"SeparableZ", &ScalarField<float>::separableCubicValueAt, 2, 0, 0, true},
    {"BsplineX", &ScalarField<float>::bsplineValueAt, 0, 0, 0, false},
    {"BsplineY", &ScalarField<float>::bsplineValueAt, 1, 0, 0, false},
    {"BsplineZ", &ScalarField<float>::bsplineValueAt, 2, 0, 0, false},
    {"CubicX", &ScalarField<float>::cubicValueAt, 0, 1, -1, true},
    {"CubicY", &ScalarField<float>::cubicValueAt, 1, 1, -1, true},
    {"CubicZ", &ScalarField<float>::cubicValueAt, 2, 1, -1, true},
    {"TricubicX", &ScalarField<float>::tricubicValueAt, 0, 1, -1, true},
    {"TricubicY", &ScalarField<float>::tricubicValueAt, 1, 1, -1, true},
    {"TricubicZ", &ScalarField<float>::tricubicValueAt, 2, 1, -1, true},
};

class LinearReproductionTest : public ::testing::TestWithParam<ReproductionCase> {};

TEST_P(LinearReproductionTest, ReproducesALinearFunctionOverItsExactRange) {
  const ReproductionCase& c = GetParam();
  Grid grid(kCounts[0], kCounts[1], kCounts[2], [&](int i, int j, int k) {
    const int index[3] = {i, j, k};
    return static_cast<float>(2 * index[c.axis] + 1);
  });
  const ScalarField<float>& field = *grid.field;
  const double first = c.firstOffset;
  const double last = kCounts[c.axis] - 1 + c.lastOffset;
  // The other two coordinates sweep the whole box, borders included: the data is constant there.
  const Vector3 rests[] = {{0.1, 0.2, 0.3}, {5.9, 4.9, 6.9}, {2.5, 2.5, 3.5}, {-3, 8, 1.25}};
  for (const Vector3& rest : rests) {
    for (double g = first; g < last; g += 0.0625) {
      SCOPED_TRACE(testing::Message() << "grid coordinate " << g << " rest " << rest.toString());
      const Vector3 p = pointAlong(c.axis, g + 0.5, rest);
      EXPECT_NEAR((field.*c.scheme)(p.x, p.y, p.z), 2 * g + 1, 1e-12);
    }
  }
  if (c.exactAtEnd) {
    const Vector3 p = pointAlong(c.axis, last + 0.5, Vector3(1.5, 1.5, 1.5));
    EXPECT_NEAR((field.*c.scheme)(p.x, p.y, p.z), 2 * last + 1, 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LinearReproductionTest, ::testing::ValuesIn(kReproductionCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(HigherOrderInterpolationTest, CatmullRomFormsAgreeAndInterpolateTheSamples) {
  Grid grid(kCounts[0], kCounts[1], kCounts[2], roughSample);
  const ScalarField<float>& field = *grid.field;
  for (double x = -1.3; x < 7.5; x += 0.37)
    for (double y = -0.9; y < 6.2; y += 0.41)
      for (double z = -1.1; z < 8.4; z += 0.53) {
        SCOPED_TRACE(Vector3(x, y, z).toString());
        EXPECT_NEAR(field.cubicValueAt(x, y, z), field.tricubicValueAt(x, y, z), 1e-12);
      }
  for (int k = 0; k < kCounts[2]; ++k)
    for (int j = 0; j < kCounts[1]; ++j)
      for (int i = 0; i < kCounts[0]; ++i) {
        SCOPED_TRACE(testing::Message() << i << " " << j << " " << k);
        const Vector3 centre(i + 0.5, j + 0.5, k + 0.5);
        EXPECT_EQ(field.cubicValueAt(centre), grid.at(i, j, k));
        EXPECT_NEAR(field.tricubicValueAt(centre), grid.at(i, j, k), 1e-12);
        EXPECT_NEAR(field.separableCubicValueAt(centre), grid.at(i, j, k), 1e-12);
      }
}

TEST(HigherOrderInterpolationTest, SchemesWorkInWorldUnits) {
  Grid grid(kCounts[0], kCounts[1], kCounts[2], [](int i, int j, int k) { return static_cast<float>(i + j + k); });
  ScalarField<float>& field = *grid.field;
  field.setScale(Vector3(0.5, 2, 4));
  // Sample (2, 1, 3) sits at (2.5 * 0.5, 1.5 * 2, 3.5 * 4).
  const Vector3 centre(1.25, 3, 14);
  EXPECT_NEAR(field.cubicValueAt(centre), 6.0, 1e-12);
  EXPECT_NEAR(field.tricubicValueAt(centre), 6.0, 1e-12);
  EXPECT_NEAR(field.separableCubicValueAt(centre), 6.0, 1e-12);
  EXPECT_NEAR(field.bsplineValueAt(centre), 6.0, 1e-12);
  EXPECT_NEAR(field.valueAt(centre), 6.0, 1e-12);
}

TEST(HigherOrderInterpolationTest, CubicConvolutionKernelWeights) {
  Grid grid(1, 1, 1, [](int, int, int) { return 0.0f; });
  const ScalarField<float>& field = *grid.field;
  for (double t = 0.0; t < 1.0; t += 0.03125) {
    SCOPED_TRACE(t);
    EXPECT_NEAR(field.cubicInterpolate(1, 1, 1, 1, t), 1.0, 1e-15);
    // Linear data stays linear: the kernel reproduces first-order polynomials.
    EXPECT_NEAR(field.cubicInterpolate(-1, 0, 1, 2, t), t, 1e-15);
  }
  EXPECT_EQ(field.cubicInterpolate(3, 7, -2, 11, 0.0), 7.0);
  // Weights K(t + 1), K(t), K(1 - t), K(2 - t) at t = 0.5: -1/16, 9/16, 9/16, -1/16.
  EXPECT_DOUBLE_EQ(field.cubicInterpolate(16, 0, 0, 0, 0.5), -1.0);
  EXPECT_DOUBLE_EQ(field.cubicInterpolate(0, 16, 0, 0, 0.5), 9.0);
}

TEST(HigherOrderInterpolationTest, BsplineWeightsSumToOneAndDerivativesToZero) {
  Grid grid(1, 1, 1, [](int, int, int) { return 0.0f; });
  const ScalarField<float>& field = *grid.field;
  for (double t = 0.0; t < 1.0; t += 0.03125) {
    SCOPED_TRACE(t);
    double sum = 0.0;
    double derivativeSum = 0.0;
    for (int i = 0; i < 4; ++i) {
      sum += field.bsplineWeight(i, t);
      derivativeSum += field.bsplineWeightDerivative(i, t);
      // The derivative matches a central difference of the weight.
      const double h = 1e-6;
      const double difference = (field.bsplineWeight(i, t + h) - field.bsplineWeight(i, t - h)) / (2 * h);
      EXPECT_NEAR(field.bsplineWeightDerivative(i, t), difference, 1e-8) << "i = " << i;
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_NEAR(derivativeSum, 0.0, 1e-15);
  }
  EXPECT_DOUBLE_EQ(field.bsplineWeight(0, 0), 1.0 / 6);
  EXPECT_DOUBLE_EQ(field.bsplineWeight(1, 0), 4.0 / 6);
  EXPECT_DOUBLE_EQ(field.bsplineWeight(2, 0), 1.0 / 6);
  EXPECT_DOUBLE_EQ(field.bsplineWeight(3, 0), 0.0);
}

TEST(HigherOrderInterpolationTest, FractionIsTakenFromTheFloorAlsoBelowZero) {
  // World x = 0.4 is grid coordinate -0.1: base -1, fraction 0.9 (not -0.1). The row of indices
  // -2 to 1 clamps to samples 0, 0, 0, 1 and the border rule does not apply for base -1.
  Grid grid(4, 1, 1, [](int i, int, int) { return static_cast<float>(i * i); });
  const ScalarField<float>& field = *grid.field;
  EXPECT_DOUBLE_EQ(field.separableCubicValueAt(0.4, 0.5, 0.5), field.cubicInterpolate(0, 0, 0, 1, 0.9));
  const double catmullRom = 0.0 + 0.5 * 0.9 * (0 - 0 + 0.9 * (0 - 0 + 0 - 1 + 0.9 * (3 * (0 - 0) + 1 - 0)));
  EXPECT_DOUBLE_EQ(field.cubicValueAt(0.4, 0.5, 0.5), catmullRom);
  EXPECT_DOUBLE_EQ(field.valueAt(0.4, 0.5, 0.5), 0.0);
}

TEST(HigherOrderInterpolationTest, BorderRuleExtrapolatesQuadraticallyInTheSeparableScheme) {
  // Quadratic samples i^2: at the first cell (base 0) the missing s0 becomes 3 s1 - 3 s2 + s3 = 1,
  // exactly the value at index -1, so the scheme follows the parabola there too.
  Grid grid(5, 1, 1, [](int i, int, int) { return static_cast<float>(i * i); });
  const ScalarField<float>& field = *grid.field;
  EXPECT_DOUBLE_EQ(field.separableCubicValueAt(0.75, 0.5, 0.5), field.cubicInterpolate(1, 0, 1, 4, 0.25));
  // At the last cell (base = count - 2) s3 becomes s0 - 3 s1 + 3 s2 = 25.
  EXPECT_DOUBLE_EQ(field.separableCubicValueAt(4.0, 0.5, 0.5), field.cubicInterpolate(4, 9, 16, 25, 0.5));
  EXPECT_DOUBLE_EQ(field.cubicPassZ(3, 0, 0.0), 9.0);
  EXPECT_DOUBLE_EQ(field.cubicPassY(3, 0.0, 0.0), 9.0);
}

TEST(HigherOrderInterpolationTest, LinearGradientIsPerIndexAndDifferenceGradientPerWorldUnit) {
  Grid grid(kCounts[0], kCounts[1], kCounts[2],
            [](int i, int j, int k) { return static_cast<float>(3 * i - 2 * j + 0.5 * k); });
  ScalarField<float>& field = *grid.field;
  field.setScale(Vector3(0.5, 0.25, 2));
  const Vector3 inside[] = {{1.3, 0.6, 5.1}, {0.5, 0.4, 7.0}, {2.1, 0.9, 3.3}};
  for (const Vector3& p : inside) {
    SCOPED_TRACE(p.toString());
    const Vector3 linear = field.linearGradientAt(p);
    EXPECT_NEAR(linear.x, 3, 1e-12);
    EXPECT_NEAR(linear.y, -2, 1e-12);
    EXPECT_NEAR(linear.z, 0.5, 1e-12);
    const Vector3 difference = field.differenceGradientAt(p);
    EXPECT_NEAR(difference.x, 3 / 0.5, 1e-9);
    EXPECT_NEAR(difference.y, -2 / 0.25, 1e-9);
    EXPECT_NEAR(difference.z, 0.5 / 2, 1e-9);
  }
  // Beyond the last sample centre the trilinear blend is flat along x.
  EXPECT_EQ(field.linearGradientAt(10, 0.6, 5.1).x, 0.0);
}

TEST(HigherOrderInterpolationTest, PolynomialGradientsMatchDifferencesOfTheirValues) {
  Grid grid(kCounts[0], kCounts[1], kCounts[2], roughSample);
  const ScalarField<float>& field = *grid.field;
  const double h = 1e-5;  // grid units, and world units at unit spacing
  const Vector3 points[] = {{2.2, 2.3, 3.7}, {1.61, 2.05, 2.9}, {3.4, 1.7, 4.2}, {0.8, 3.9, 6.1}};
  for (const Vector3& p : points) {
    SCOPED_TRACE(p.toString());
    const Vector3 tricubic = field.tricubicGradientAt(p);
    const Vector3 bspline = field.bsplineGradientAt(p);
    for (int axis = 0; axis < 3; ++axis) {
      SCOPED_TRACE(axis);
      Vector3 plus = p, minus = p;
      plus[axis] += h;
      minus[axis] -= h;
      EXPECT_NEAR(tricubic[axis], (field.tricubicValueAt(plus) - field.tricubicValueAt(minus)) / (2 * h), 1e-6);
      EXPECT_NEAR(bspline[axis], (field.bsplineValueAt(plus) - field.bsplineValueAt(minus)) / (2 * h), 1e-6);
    }
  }
}

TEST(HigherOrderInterpolationTest, BsplineSmoothsRatherThanInterpolates) {
  Grid grid(5, 5, 5, [](int i, int j, int k) { return (i == 2 && j == 2 && k == 2) ? 216.0f : 0.0f; });
  const ScalarField<float>& field = *grid.field;
  // A single spike is spread with weights (1/6, 4/6, 1/6) per axis.
  EXPECT_DOUBLE_EQ(field.bsplineValueAt(2.5, 2.5, 2.5), 64.0);
  EXPECT_DOUBLE_EQ(field.bsplineValueAt(1.5, 2.5, 2.5), 16.0);
  EXPECT_DOUBLE_EQ(field.bsplineValueAt(1.5, 1.5, 1.5), 1.0);
}

}  // namespace
