// Material analysis: labels, interface voxels with their Newton distances, and the medial search.
#include "sizing/MaterialBoundaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sizing/FastMarching.h"
#include "sizing/SizingField.h"
#include "tests/support/SizingFixtures.h"

namespace {

using SizingFixtures::FunctionVolume;
using SizingFixtures::MaterialFunction;

// As the only material it gives a volume with one label everywhere. As the second material of a
// pair it makes the difference searched by interfaceDistance equal to the first function alone.
double constantZero(double, double, double) { return 0.0; }

// Compares position by position, so order and repeated entries count. The size is asserted first
// because the loop indexes both lists. A failed assertion leaves only this helper, and the calling
// test runs on.
void expectSameVoxels(const VoxelList& actual, const std::vector<VoxelTriple>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    EXPECT_TRUE(actual[n] == expected[n]) << "entry " << n << ": (" << actual[n].x << ", " << actual[n].y << ", "
                                          << actual[n].z << ")";
  }
}

TEST(MaterialBoundariesTest, LabelIsTheLargestMaterialWithTiesToTheLowerIndex) {
  // Material 1 equals material 0 for x < 2 and wins beyond; material 2 wins for x > 3.
  FunctionVolume volume({[](double, double, double) { return 0.5; },
                         [](double x, double, double) { return x < 2 ? 0.5 : 1.0; },
                         [](double x, double, double) { return x > 3 ? 2.0 : -1.0; }},
                        Vector3(5, 1, 2));
  // At scale 1 the 5 x 1 x 2 volume gives ten voxels with z running fastest, so each x takes two
  // consecutive labels. Centres x = 0.5 and 1.5 tie at 0.5 and get 0, 2.5 gets 1, and 3.5 and 4.5
  // get 2.
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  const std::vector<int> expected = {0, 0, 0, 0, 1, 1, 2, 2, 2, 2};
  EXPECT_EQ(builder.getMaterialLabels(), expected);
  EXPECT_EQ(dominantMaterial(volume, 0.5f, 0.5f, 0.5f), 0);

  FunctionVolume single({constantZero}, Vector3(2, 2, 2));
  // Scale 2 on a side of 2 gives four voxels per axis, hence the 64 labels expected below.
  SizingFieldBuilder one(single, 5.0, 2.0, 1.0, 0);
  one.initGrids();
  one.labelVoxels();
  EXPECT_EQ(one.getMaterialLabels(), std::vector<int>(64, 0));
}

TEST(MaterialBoundariesTest, LabelsAreTakenAtVoxelCentres) {
  // The material changes at x = 0.5 in volume units: with scale 4 that is between voxels 1 and 2.
  FunctionVolume volume({[](double x, double, double) { return 0.5 - x; }, [](double x, double, double) { return x - 0.5; }},
                        Vector3(1, 0.25, 0.25));
  // The grid is 4 x 1 x 1 with centres at x = 0.125, 0.375, 0.625 and 0.875. Sampling at the lower
  // corners would put voxel 2 exactly on x = 0.5, a tie that goes to material 0, and the labels
  // would be 0, 0, 0, 1.
  SizingFieldBuilder builder(volume, 5.0, 4.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  EXPECT_EQ(builder.getMaterialLabels(), (std::vector<int>{0, 0, 1, 1}));
}

TEST(MaterialBoundariesTest, LinearCrossingGivesDistancesOneAndZero) {
  FunctionVolume volume(SizingFixtures::planeMaterials(5.0), Vector3(10, 2, 2));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  // Voxels are expected in x, y, z order with z fastest. Each one here has a single neighbour of
  // the other material, so each appears once.
  std::vector<VoxelTriple> expected;
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) expected.push_back({4, j, k});
  for (int j = 0; j < 2; ++j)
    for (int k = 0; k < 2; ++k) expected.push_back({5, j, k});
  expectSameVoxels(builder.getBoundaryVoxels(), expected);
  const VoxelMesh& d = builder.getDistanceGrid();
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(::testing::Message() << i << " " << j << " " << k);
        const bool isInterface = i == 4 || i == 5;
        EXPECT_EQ(builder.getBoundaryMarks()[d.indexOf(i, j, k)] != 0, isInterface);
        if (i == 4) {
          // One Newton step from the corner x = 4; p + h rounded to float makes it 1.0000725.
          EXPECT_NEAR(d.value(i, j, k), 1.0, 1e-3);
        } else if (i == 5) {
          // The search starts at the voxel's lower corner, and for layer 5 that corner lies on the
          // plane itself. No step is taken, so the zero is exact.
          EXPECT_EQ(d.value(i, j, k), 0.0);
        } else {
          // Away from the interface the grid still holds its initial 1e10, which leaves these
          // voxels for the march to fill.
          EXPECT_EQ(d.value(i, j, k), 1e10);
        }
      }
}

TEST(MaterialBoundariesTest, VoxelWithTwoDifferingNeighboursIsListedTwiceAndKeepsTheSmallerDistance) {
  // 2 x 2 x 1 voxels: material 1 beyond x = 1, material 2 beyond y = 1.2, material 0 elsewhere.
  FunctionVolume volume({constantZero, [](double x, double, double) { return x - 1.0; },
                         [](double, double y, double) { return y - 1.2; }},
                        Vector3(2, 2, 1));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  // At the centre (0.5, 1.5) the materials are 0, -0.5 and 0.3, so label 2 wins; at (1.5, 1.5)
  // they are 0, 0.5 and 0.3, so label 1 wins. The entries expected below depend on these labels,
  // hence the assertion.
  ASSERT_EQ(builder.getMaterialLabels(), (std::vector<int>{0, 2, 1, 1}));
  builder.detectInterfaces();
  // There is one entry per face neighbour with another label. (0, 0, 0) borders labels 1 and 2 and
  // (0, 1, 0) borders 0 and 1, so both come twice; the other two voxels each have one differing
  // neighbour.
  expectSameVoxels(builder.getBoundaryVoxels(),
                   {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}});
  // From the corner (0, 0, 0): 1 to the plane x = 1, 1.2 to the plane y = 1.2.
  EXPECT_NEAR(builder.getDistanceGrid().value(0, 0, 0), 1.0, 1e-3);
  // The last two arguments pick the material pair. Asking for 0 against 2 shows the larger
  // distance that the grid value of 1.0 displaced.
  EXPECT_NEAR(builder.interfaceDistance({0, 0, 0}, 0, 2), 1.2, 1e-3);
}

// One interface search from corner (0, 0, 0) against a second material of constant zero. The
// evaluation count pins down where the search stops, which the distance alone cannot: three of the
// cases end at exactly 0 for different reasons.
struct NewtonCase {
  const char* name;
  MaterialFunction own;
  long evaluations;  // volume evaluations of one search: 2 per F, 1 + 7 F per update
  double distance;
  double tolerance;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Newton on x^3 - 2x + 2 from 0 cycles between 0 and 1 for ever; a constant has no gradient.
const NewtonCase kNewtonCases[] = {
    {"CycleStopsAfterTwentyUpdates", [](double x, double, double) { return x * x * x - 2 * x + 2; }, 2 * (1 + 20 * 7),
     0.0, 0.05},
    {"FlatFieldStopsBeforeTheFirstUpdate", [](double, double, double) { return 1.0; }, 2 * 7, 0.0, 0.0},
    {"NaNEndsTheSearchAtOnce", [](double, double, double) { return kNaN; }, 2, 0.0, 0.0},
    {"StartOnTheInterface", [](double x, double, double) { return x; }, 2, 0.0, 0.0},
    {"OneStepOnAPlane", [](double x, double y, double) { return 1.5 - x - y; }, 2 * (1 + 7), 1.5 / std::sqrt(2.0),
     1e-3},
};

class InterfaceDistanceTest : public ::testing::TestWithParam<NewtonCase> {};

// The counts follow from the stopping rule. OneStepOnAPlane needs one F at the start and seven for
// its update, 8 F or 16 evaluations; its step is (0.75, 0.75), of length 1.5 / sqrt(2). The
// cycling cubic goes 0, 1, 0, 1, so an even number of updates, twenty, ends near 0 again.
TEST_P(InterfaceDistanceTest, StopsWhereTheRulesSay) {
  const NewtonCase& c = GetParam();
  FunctionVolume volume({c.own, constantZero}, Vector3(4, 4, 4));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  // Cleared after construction so that the count covers the search alone.
  volume.evaluations = 0;
  const double distance = builder.interfaceDistance({0, 0, 0}, 0, 1);
  EXPECT_EQ(volume.evaluations, c.evaluations);
  EXPECT_NEAR(distance, c.distance, c.tolerance);
}

// The case name becomes part of the test name, so names must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, InterfaceDistanceTest, ::testing::ValuesIn(kNewtonCases),
                         [](const ::testing::TestParamInfo<NewtonCase>& param) { return std::string(param.param.name); });

TEST(MaterialBoundariesTest, SearchWorksInVoxelUnits) {
  // Scale 4: the plane x = 1.25 in volume units is x = 5 in voxel units, one voxel from corner 4.
  FunctionVolume volume({[](double x, double, double) { return 1.25 - x; }, constantZero}, Vector3(4, 1, 1));
  SizingFieldBuilder builder(volume, 5.0, 4.0, 1.0, 0);
  EXPECT_NEAR(builder.interfaceDistance({4, 0, 0}, 0, 1), 1.0, 1e-3);
  // The start differs from the plane in x only, by 5 - 2 = 3 voxels; y and z do not affect the
  // distance.
  EXPECT_NEAR(builder.interfaceDistance({2, 1, 3}, 0, 1), 3.0, 1e-3);
}

// Medial search on a distance grid given along x (constant along y and z), 5 voxels deep in y, z.
struct MedialCase {
  const char* name;
  std::vector<double> row;
  std::vector<int> crest;    // x of the voxels marked 0
  std::vector<int> plateau;  // x of the pairs marked 0.5, first and second
};

// The two plateau cases near the edge differ only in where the pair starts. With six voxels along
// x a pair may start at 1 to 3: the pair 3, 4 is found, while 4, 5 is not. CrestBelowOne peaks at
// 0.9, under the minimum distance of 1 for a medial voxel.
const MedialCase kMedialCases[] = {
    {"SingleVoxelCrest", {1, 2, 3, 2, 1}, {2}, {}},
    {"TwoVoxelPlateau", {1, 2, 3, 3, 2, 1}, {}, {2, 3}},
    {"PlateauEndingOnTheNextToLastLayer", {1, 1, 2, 3, 3, 2}, {}, {3, 4}},
    {"PlateauInTheLastTwoLayers", {1, 1, 1, 2, 3, 3}, {}, {}},
    {"CrestBelowOne", {0.5, 0.7, 0.9, 0.7, 0.5}, {}, {}},
    {"Slope", {1, 2, 3, 4, 5, 6}, {}, {}},
};

class MedialSearchTest : public ::testing::TestWithParam<MedialCase> {};

TEST_P(MedialSearchTest, FindsCrestsAndPlateaus) {
  const MedialCase& c = GetParam();
  const int nx = static_cast<int>(c.row.size());
  const int ny = 5, nz = 5;
  FunctionVolume volume({constantZero}, Vector3(nx, ny, nz));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  // This is the builder's own grid, so writing the row into it takes the place of the march. The
  // single material leaves no interface voxels that could exclude a crest.
  VoxelMesh& d = builder.getDistanceGrid();
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nz; ++k) d.setValue(i, j, k, c.row[i]);
  builder.findMedialVoxels();

  // First-pass voxels lie off the outer layer; plateau pairs start inside the second-pass range.
  std::vector<VoxelTriple> expected;
  for (int x : c.crest)
    for (int j = 1; j <= ny - 2; ++j)
      for (int k = 1; k <= nz - 2; ++k) expected.push_back({x, j, k});
  if (!c.plateau.empty()) {
    // The two voxels of a pair are listed one after the other for each (y, z), not one layer after
    // the other.
    for (int j = 1; j <= ny - 3; ++j)
      for (int k = 1; k <= nz - 3; ++k) {
        expected.push_back({c.plateau[0], j, k});
        expected.push_back({c.plateau[1], j, k});
      }
  }
  expectSameVoxels(builder.getMedialVoxels(), expected);
  const VoxelMesh& feature = builder.getFeatureGrid();
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nz; ++k) {
        // Untouched voxels keep 1e10. A case may fill crest or plateau but not both, because one
        // value is chosen here for all its expected voxels.
        double want = 1e10;
        for (const VoxelTriple& v : expected)
          if (v == VoxelTriple{i, j, k}) want = c.plateau.empty() ? 0.0 : 0.5;
        EXPECT_EQ(feature.value(i, j, k), want) << i << " " << j << " " << k;
      }
}

INSTANTIATE_TEST_SUITE_P(Cases, MedialSearchTest, ::testing::ValuesIn(kMedialCases),
                         [](const ::testing::TestParamInfo<MedialCase>& param) { return std::string(param.param.name); });

TEST(MaterialBoundariesTest, SingleMaterialHasNoInterfaceAndNoMedialVoxel) {
  FunctionVolume volume({constantZero}, Vector3(6, 6, 6));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  EXPECT_TRUE(builder.getBoundaryVoxels().empty());
  // With no sources the march leaves every distance at 1e10. The search then sees equal neighbours
  // everywhere and must not take them for plateaus.
  fastMarch(builder.getDistanceGrid(), builder.getBoundaryVoxels(), 1.0);
  builder.findMedialVoxels();
  EXPECT_TRUE(builder.getMedialVoxels().empty());
  for (double r : builder.getRidgeMeasure()) EXPECT_EQ(r, 0.0);
  const VoxelMesh& d = builder.getDistanceGrid();
  for (std::size_t n = 0; n < d.voxelCount(); ++n) EXPECT_EQ(d.valueData()[n], 1e10);
}

// Runs the steps in the order they depend on each other: labels give the interface voxels, these
// are the sources of the march, and the medial search reads the marched distances.
TEST(MaterialBoundariesTest, MedialVoxelsOfABallAvoidTheInterfaceAndSitNearItsCentre) {
  // A ball of radius 3.5 around the centre of a 12^3 box: the distance field peaks at the centre.
  FunctionVolume volume(SizingFixtures::ballMaterials({Vector3(6, 6, 6)}, {3.5}), Vector3(12, 12, 12));
  SizingFieldBuilder builder(volume, 5.0, 1.0, 1.0, 0);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  ASSERT_FALSE(builder.getBoundaryVoxels().empty());
  // At speed 1 the marched values are distances in voxel units, the unit of the interface
  // distances they start from.
  fastMarch(builder.getDistanceGrid(), builder.getBoundaryVoxels(), 1.0);
  builder.findMedialVoxels();
  ASSERT_FALSE(builder.getMedialVoxels().empty());
  const VoxelMesh& d = builder.getDistanceGrid();
  bool centreFound = false;
  for (const VoxelTriple& v : builder.getMedialVoxels()) {
    EXPECT_EQ(builder.getBoundaryMarks()[d.indexOf(v)], 0);
    EXPECT_GE(d.value(v), 1.0);
    const double feature = builder.getFeatureGrid().value(v);
    EXPECT_TRUE(feature == 0.0 || feature == 0.5);
    // Outside the ball the distance is smooth; the only ridge is the ball's centre.
    EXPECT_GT(volume.valueAt(v.x + 0.5f, v.y + 0.5f, v.z + 0.5f, 1), 0.0f);
    // Voxel v has its centre at v + 0.5, so the ball's centre at 6 is index 5.5, between voxels 5
    // and 6. The limit of 1.5 accepts indices 4 to 7 on each axis.
    const double offCentre = std::max({std::abs(v.x - 5.5), std::abs(v.y - 5.5), std::abs(v.z - 5.5)});
    centreFound = centreFound || offCentre <= 1.5;
  }
  EXPECT_TRUE(centreFound);
}

}  // namespace
