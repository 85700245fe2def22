// ScalarField<float> and ConstantField<float>: the box from the centre type, clamped trilinear
// evaluation, the x-fastest layout and setScale.
#include "geometry/ScalarField.h"

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <limits>

#include "geometry/ConstantField.h"
#include "tests/support/GridFixture.h"

namespace {

using Quarvel::CenterType;
using Quarvel::ScalarField;
using testsupport::Grid;

// With cell centres each sample owns one unit cell, so 4 x 2 x 3 samples span a box of that same
// size. The pointer comparison at the end pins that the field hands back the fixture's own array:
// a change to those samples shows through the field, and the array has to outlive it.
TEST(ScalarFieldTest, ConstructionGivesCellCentredUnitGrid) {
  Grid grid(4, 2, 3, [](int, int, int) { return 0.0f; });
  const ScalarField<float>& field = *grid.field;
  EXPECT_EQ(field.getCenterType(), CenterType::Cell);
  EXPECT_EQ(field.getSpacing(), Vector3(1, 1, 1));
  EXPECT_EQ(field.getInverseSpacing(), Vector3(1, 1, 1));
  EXPECT_EQ(field.bounds().origin, Vector3(0, 0, 0));
  EXPECT_EQ(field.bounds().size, Vector3(4, 2, 3));
  EXPECT_EQ(field.name(), "");
  EXPECT_EQ(field.getData(), grid.samples.data());
}

// With node centres the outermost samples lie on the box faces, so n samples span n - 1 intervals:
// 4, 2, 3 gives 3, 1, 2.
TEST(ScalarFieldTest, GridBoundsFollowTheCentreType) {
  EXPECT_EQ(ScalarField<float>::gridBounds(CenterType::Cell, 4, 2, 3).size, Vector3(4, 2, 3));
  const BoundingBox node = ScalarField<float>::gridBounds(CenterType::Node, 4, 2, 3);
  EXPECT_EQ(node.origin, Vector3(0, 0, 0));
  EXPECT_EQ(node.size, Vector3(3, 1, 2));

  ::testing::internal::CaptureStderr();
  // The cast forces a value that is neither Cell nor Node, to reach the fallback. It reports on
  // stderr during the call, so the capture has to start before it, and the returned box is all
  // zeros.
  const BoundingBox bad = ScalarField<float>::gridBounds(static_cast<CenterType>(7), 4, 2, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Bad CenterType Defined, Returning empty BoundingBox\n");
  EXPECT_EQ(bad.origin, Vector3(0, 0, 0));
  EXPECT_EQ(bad.size, Vector3(0, 0, 0));
}

struct PointCase {
  const char* name;
  Vector3 p;
  // Derived by hand from the sample formula. ClampedOnOneAxisOnly: x = -3 clamps to i = 0, y = 1.5
  // is j = 1 and z = 0.5 is k = 0, giving 1 + 2 = 3.
  double expected;
};

// Samples 1..8 at (i, j, k) = 1 + i + 2 j + 4 k on a 2 x 2 x 2 grid; their mean is 4.5.
const PointCase kTwoCubedCases[] = {
    {"FirstSampleCentre", {0.5, 0.5, 0.5}, 1.0},
    {"LastSampleCentre", {1.5, 1.5, 1.5}, 8.0},
    {"GridCentreIsTheMean", {1, 1, 1}, 4.5},
    {"FarBelowClampsToFirst", {-5, -5, -5}, 1.0},
    {"FarAboveClampsToLast", {10, 10, 10}, 8.0},
    {"HalfwayAlongX", {1, 0.5, 0.5}, 1.5},
    {"HalfwayAlongY", {0.5, 1, 0.5}, 2.0},
    {"HalfwayAlongZ", {0.5, 0.5, 1}, 3.0},
    {"ClampedOnOneAxisOnly", {-3, 1.5, 0.5}, 3.0},
    {"QuarterWeights", {0.75, 1.25, 0.5}, 1.0 + 0.25 + 2 * 0.75},
};

class TrilinearTest : public ::testing::TestWithParam<PointCase> {};

// The vector and the three-number entry points must agree. For QuarterWeights, x is 0.25 and y
// 0.75 past the first centre at 0.5, so the result is 1 + 0.25 + 1.5 = 2.75.
TEST_P(TrilinearTest, TwoByTwoByTwoGrid) {
  Grid grid(2, 2, 2, [](int i, int j, int k) { return static_cast<float>(1 + i + 2 * j + 4 * k); });
  EXPECT_DOUBLE_EQ(grid.field->valueAt(GetParam().p), GetParam().expected);
  EXPECT_DOUBLE_EQ(grid.field->evaluate(GetParam().p.x, GetParam().p.y, GetParam().p.z), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrilinearTest, ::testing::ValuesIn(kTwoCubedCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The three dimensions differ, so swapping two axes in the index formula cannot go unnoticed. Each
// value spells out its own indices as digits k, j, i: 321 is k = 3, j = 2, i = 1.
TEST(ScalarFieldTest, SamplesAreStoredXFastest) {
  Grid grid(2, 3, 4, [](int i, int j, int k) { return static_cast<float>(100 * k + 10 * j + i); });
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << i << " " << j << " " << k);
        // At a sample centre the value is that sample exactly.
        EXPECT_EQ(grid.field->valueAt(i + 0.5, j + 0.5, k + 0.5), 100.0 * k + 10.0 * j + i);
        // Row length 2 and slice height 3 give the offset; the last sample (1, 2, 3) lands at (3 *
        // 3 + 2) * 2 + 1 = 23 of 24.
        EXPECT_EQ(grid.samples[(k * 3 + j) * 2 + i], grid.at(i, j, k));
      }
}

TEST(ScalarFieldTest, LinearInXIsReproducedBetweenSampleCentresAndConstantBeyond) {
  Grid grid(5, 3, 2, [](int i, int, int) { return static_cast<float>(3 * i - 2); });
  // Sample i sits at x = i + 0.5, hence the x - 0.5 below. The step 0.125 is exact in binary, so
  // the loop reaches the last centre 4.5 without drift. The off-centre y and z must not matter,
  // since the samples vary along x only.
  for (double x = 0.5; x <= 4.5; x += 0.125) {
    SCOPED_TRACE(x);
    EXPECT_DOUBLE_EQ(grid.field->valueAt(x, 1.7, 0.2), 3 * (x - 0.5) - 2);
  }
  // The outer half cell is already flat: 0.49 lies inside the box but before the first centre, so
  // it gets sample 0, which is -2. Likewise 4.51 below gets sample 4, which is 3 * 4 - 2 = 10.
  for (double x : {-100.0, -0.5, 0.0, 0.49}) EXPECT_DOUBLE_EQ(grid.field->valueAt(x, 2.9, 1.3), -2.0);
  for (double x : {4.51, 5.0, 1e9}) EXPECT_DOUBLE_EQ(grid.field->valueAt(x, 0.0, 9.0), 10.0);
}

TEST(ScalarFieldTest, FarAndNaNPointsAreSafe) {
  Grid grid(2, 2, 2, [](int i, int j, int k) { return static_cast<float>(1 + i + 2 * j + 4 * k); });
  // These coordinates are far beyond the integer range, so they have to be clamped before they can
  // serve as indices. They pick i = 1, j = 0, k = 1, giving 1 + 1 + 4 = 6.
  EXPECT_EQ(grid.field->valueAt(1e300, -1e300, 1e300), 6.0);
  EXPECT_TRUE(std::isnan(grid.field->valueAt(std::numeric_limits<double>::quiet_NaN(), 0.5, 0.5)));
}

TEST(ScalarFieldTest, GradientAtIsAlwaysZero) {
  // The samples do vary, by 1 for each step in k, so the zero vectors expected here do not come
  // from flat data.
  Grid grid(3, 3, 3, [](int i, int j, int k) { return static_cast<float>(i * j + k); });
  for (const Vector3& p : {Vector3(0.5, 0.5, 0.5), Vector3(1.2, 2.7, 0.1), Vector3(-4, 9, 2)}) {
    EXPECT_EQ(grid.field->gradientAt(p), Vector3(0, 0, 0));
  }
}

TEST(ScalarFieldTest, SetScaleRescalesTheBoxAndTheLookup) {
  Grid grid(4, 4, 4, [](int i, int j, int k) { return static_cast<float>(i + 4 * j + 16 * k); });
  ScalarField<float>& field = *grid.field;
  field.setScale(Vector3(0.5, 0.5, 0.5));
  EXPECT_EQ(field.getSpacing(), Vector3(0.5, 0.5, 0.5));
  EXPECT_EQ(field.getInverseSpacing(), Vector3(2, 2, 2));
  EXPECT_EQ(field.bounds().size, Vector3(2, 2, 2));
  // Positions are multiplied by the inverse spacing 2 before the lookup, so 0.25 becomes 0.5, the
  // first centre. In the next check 1.75 becomes 3.5 (i = 3) and 0.75 becomes 1.5 (j = 1).
  EXPECT_EQ(field.valueAt(0.25, 0.25, 0.25), 0.0);
  EXPECT_EQ(field.valueAt(1.75, 0.75, 0.25), 3.0 + 4.0);

  // The box is taken to be in sample units: a second call scales it again.
  field.setBounds(BoundingBox(Vector3(1, 2, 3), Vector3(4, 4, 4)));
  // The origin is scaled along with the size: (1, 2, 3) becomes (2, 2, 1.5). The spacing is
  // replaced, not multiplied, so the earlier 0.5 leaves no trace in the inverse.
  field.setScale(Vector3(2, 1, 0.5));
  EXPECT_EQ(field.bounds().origin, Vector3(2, 2, 1.5));
  EXPECT_EQ(field.bounds().size, Vector3(8, 4, 2));
  EXPECT_EQ(field.getInverseSpacing(), Vector3(0.5, 1, 2));
}

TEST(ScalarFieldTest, SetBoundsMovesTheGridButKeepsTheSpacing) {
  Grid grid(2, 2, 2, [](int i, int j, int k) { return static_cast<float>(1 + i + 2 * j + 4 * k); });
  grid.field->setScale(Vector3(2, 2, 2));
  // The order matters: setScale called after this would scale the new origin as well and move the
  // grid to x = -20.
  grid.field->setBounds(BoundingBox(Vector3(-10, 0, 0), Vector3(4, 4, 4)));
  EXPECT_EQ(grid.field->getSpacing(), Vector3(2, 2, 2));
  EXPECT_EQ(grid.field->bounds().origin, Vector3(-10, 0, 0));
  // The lookup subtracts the origin first and divides by the spacing second: (-9 + 10) / 2 = 0.5
  // is the first centre, and (-7 + 10) / 2 = 1.5 is the last.
  EXPECT_EQ(grid.field->valueAt(-9, 1, 1), 1.0);
  EXPECT_EQ(grid.field->valueAt(-7, 3, 3), 8.0);
}

TEST(ScalarFieldTest, NameIsCopied) {
  Grid grid(1, 1, 1, [](int, int, int) { return 2.0f; });
  grid.field->setName("density");
  EXPECT_EQ(grid.field->name(), "density");
}

TEST(ConstantFieldTest, SameValueEverywhereOverItsOwnBox) {
  const BoundingBox box(Vector3(1, 2, 3), Vector3(4, 5, 6));
  const Quarvel::ConstantField<float> zero(0.0f, box);
  const Quarvel::ConstantField<float> value(2.5f, box);
  // Calls through the base reference check that the overrides are reached by callers who know only
  // the abstract type.
  const Quarvel::AbstractField<double>& asAbstract = value;
  // One point inside the box, one far outside and one on its corner: the box is only reported and
  // does not limit where the value holds.
  for (const Vector3& p : {Vector3(3, 4, 5), Vector3(-100, 0, 1e9), Vector3(1, 2, 3)}) {
    SCOPED_TRACE(p.toString());
    EXPECT_EQ(zero.valueAt(p), 0.0);
    EXPECT_EQ(value.valueAt(p.x, p.y, p.z), 2.5);
    EXPECT_EQ(asAbstract.valueAt(p), 2.5);
    EXPECT_EQ(asAbstract.evaluate(p.x, p.y, p.z), 2.5);
  }
  EXPECT_EQ(asAbstract.bounds().origin, box.origin);
  EXPECT_EQ(asAbstract.bounds().size, box.size);
  EXPECT_EQ(value.getWidth(), 0);
  EXPECT_EQ(value.getHeight(), 0);
  EXPECT_EQ(value.getDepth(), 0);
  // A constant has no samples, so code that walks getData() has to be ready for null and for zero
  // dimensions.
  EXPECT_EQ(value.getData(), nullptr);
}

}  // namespace
