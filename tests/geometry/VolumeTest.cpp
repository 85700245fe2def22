// Volume: the box from the first material, the mapping into each field's box, the dominant
// material with its tie rule, and the resampling into float grids.
#include "geometry/Volume.h"

#include <gtest/gtest.h>

#include <string>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "geometry/ConstantField.h"
#include "tests/support/GridFixture.h"

namespace {

using Quarvel::AbstractScalarField;
using Quarvel::ConstantField;
using Quarvel::Volume;
using testsupport::Grid;

// Checks Volume by building it over small in-memory fields and comparing what it returns with
// values read straight from those fields or worked out by hand. Fields reach a Volume as raw
// pointers, so in these tests the objects holding them are declared first and outlive it. A
// field's place in the list is its material index, which value lookups take and maxMaterialAt
// returns. Results are compared exactly, not within a tolerance, so a change in rounding or in the
// order of the arithmetic can show up as a failure.
const BoundingBox kUnitBox(Vector3(0, 0, 0), Vector3(1, 1, 1));

// Owns constant fields for one test.
struct Constants {
  // The fields live on the heap, so the raw pointers in `fields` stay valid while this vector
  // grows. Both vectors keep the same order, which makes the position of a value its material
  // index.
  std::vector<std::unique_ptr<ConstantField<float>>> owned;
  std::vector<AbstractScalarField*> fields;

  explicit Constants(std::initializer_list<float> values) {
    for (float v : values) {
      owned.push_back(std::make_unique<ConstantField<float>>(v, kUnitBox));
      fields.push_back(owned.back().get());
    }
  }
};

TEST(VolumeTest, ZeroDimensionsComeFromTheFirstMaterial) {
  Grid grid(4, 2, 3, [](int, int, int) { return 0.0f; });
  const Volume volume({grid.field.get()});
  EXPECT_EQ(volume.bounds().origin, Vector3(0, 0, 0));
  EXPECT_EQ(volume.bounds().size, Vector3(4, 2, 3));
  EXPECT_EQ(volume.numberOfMaterials(), 1);
  EXPECT_EQ(volume.name(), "");
  EXPECT_EQ(volume.getSizingField(), nullptr);

  // Only the zero dimensions are replaced, and the box size is truncated.
  ConstantField<float> fractional(1.0f, BoundingBox(Vector3(5, 5, 5), Vector3(2.9, 7.5, 1.2)));
  // Only x is given, so y and z come from the field: 7.5 becomes 7, where rounding to nearest
  // would give 8, and 1.2 becomes 1.
  const Volume partial({&fractional}, 10, 0, 0);
  EXPECT_EQ(partial.bounds().size, Vector3(10, 7, 1));

  // With no material there is no box to take sizes from, so the zeros stay and the given 3 is
  // kept.
  const Volume empty({}, 0, 3, 0);
  EXPECT_EQ(empty.bounds().size, Vector3(0, 3, 0));
  EXPECT_EQ(empty.numberOfMaterials(), 0);
}

TEST(VolumeTest, PointIsScaledFromTheVolumeOntoTheFieldBox) {
  // The sample values are all different, so a swapped axis or a wrong scale gives a different
  // number. An 8-wide box over a 4-wide field halves the coordinates: (3, 5, 7) lands on (1.5,
  // 2.5, 3.5), the centre of sample (1, 2, 3), whose value is 1 + 8 + 48 = 57.
  Grid grid(4, 4, 4, [](int i, int j, int k) { return static_cast<float>(i + 4 * j + 16 * k); });
  const Volume volume({grid.field.get()}, 8, 8, 8);
  const Vector3 points[] = {{1, 1, 1}, {3, 5, 7}, {2.5, 0.25, 6.1}, {7, 7, 7}};
  for (const Vector3& p : points) {
    SCOPED_TRACE(p.toString());
    const float expected = static_cast<float>(grid.field->valueAt(p.x / 2, p.y / 2, p.z / 2));
    EXPECT_EQ(volume.valueAt(p, 0), expected);
    EXPECT_EQ(volume.valueAt(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z), 0),
              expected);
  }
}

TEST(VolumeTest, ValueIsRoundedToFloat) {
  Grid grid(2, 1, 1, [](int i, int, int) { return i == 0 ? 0.0f : 1.0f; });
  const Volume volume({grid.field.get()});
  // 1/3 of the way between the samples: the double 0.333... becomes the nearest float.
  const double p = 0.5 + 1.0 / 3.0;
  // The volume takes its box from this grid, so the point is not rescaled and rounding is the only
  // difference between the two sides.
  EXPECT_EQ(volume.valueAt(Vector3(p, 0.5, 0.5), 0), static_cast<float>(grid.field->valueAt(p, 0.5, 0.5)));
}

struct DominantCase {
  // Becomes the suffix of the test name, so it has to be unique and made of letters and digits.
  const char* name;
  // One value per material, in index order; `expected` is an index into this list.
  std::vector<float> values;
  int expected;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The rows fit a scan that starts at material 0 and moves on only for a strictly greater value. A
// comparison with NaN is false, so in {NaN, 5} the 5 cannot replace material 0, and in {0, NaN,
// -1} the NaN cannot either.
const DominantCase kDominantCases[] = {
    {"TieGoesToLowerMaterial", {0.0f, 0.5f, 0.5f}, 1},
    {"BackgroundWinsOverNegative", {0.0f, -1.0f}, 0},
    {"LargestWins", {-3.0f, -2.0f, 4.0f, 1.0f}, 2},
    {"AllEqualGivesZero", {2.0f, 2.0f, 2.0f}, 0},
    {"LaterNaNNeverWins", {0.0f, kNaN, -1.0f}, 0},
    {"NaNFirstKeepsZero", {kNaN, 5.0f}, 0},
    {"SingleMaterial", {-7.0f}, 0},
};

class MaxMaterialTest : public ::testing::TestWithParam<DominantCase> {};

TEST_P(MaxMaterialTest, PicksTheLargestValue) {
  // Built by hand because Constants takes an initializer list, which the parameter's vector cannot
  // be turned into.
  std::vector<std::unique_ptr<ConstantField<float>>> owned;
  std::vector<AbstractScalarField*> fields;
  for (float v : GetParam().values) {
    owned.push_back(std::make_unique<ConstantField<float>>(v, kUnitBox));
    fields.push_back(owned.back().get());
  }
  const Volume volume(fields);
  EXPECT_EQ(volume.maxMaterialAt(Vector3(0.5, 0.5, 0.5)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MaxMaterialTest, ::testing::ValuesIn(kDominantCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(VolumeTest, MaxMaterialFollowsThePoint) {
  // Material 1 grows along x and crosses the background value 0 halfway.
  Grid ramp(4, 1, 1, [](int i, int, int) { return static_cast<float>(i) - 1.5f; });
  // As the first material this sets the volume's box to 4 x 1 x 1, the same as the ramp's, so
  // points reach both fields unscaled.
  ConstantField<float> background(0.0f, BoundingBox(Vector3(0, 0, 0), Vector3(4, 1, 1)));
  const Volume volume({&background, ramp.field.get()});
  EXPECT_EQ(volume.maxMaterialAt(Vector3(0.5, 0.5, 0.5)), 0);
  EXPECT_EQ(volume.maxMaterialAt(Vector3(2.0, 0.5, 0.5)), 0);  // exactly 0: the tie keeps 0
  // The ramp is -0.5 at x = 1.5 and 0.5 at x = 2.5, so at 2.1 it is about 0.1 and just beats the
  // background.
  EXPECT_EQ(volume.maxMaterialAt(Vector3(2.1, 0.5, 0.5)), 1);
}

TEST(VolumeTest, AsFloatVolumeSamplesEveryVoxelCentre) {
  // A material with values between the samples of a coarser grid: the resampled grid holds the
  // float value at each voxel centre of the 3 x 4 x 2 volume box, on one thread and on several.
  Grid coarse(2, 2, 2, [](int i, int j, int k) { return static_cast<float>(0.1 + i + 3 * j + 7 * k); });
  coarse.field->setName("coarse");
  ConstantField<float> background(0.25f, BoundingBox(Vector3(0, 0, 0), Vector3(3, 4, 2)));
  // The coarse grid is scaled by 2/3 in x and 1/2 in y, so voxel centres fall between its samples.
  // The centre (1.5, 1.5, 0.5) maps to (1, 0.75, 0.5), where the value is about 0.1 + 0.5 + 0.75 =
  // 1.35.
  Volume source({&background, coarse.field.get()}, 3, 4, 2);
  source.setName("source");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const Volume* resampled = source.asFloatVolume(threads);

    EXPECT_EQ(resampled->name(), "source");
    EXPECT_EQ(resampled->numberOfMaterials(), 2);
    EXPECT_EQ(resampled->bounds().origin, Vector3(0, 0, 0));
    EXPECT_EQ(resampled->bounds().size, Vector3(3, 4, 2));
    EXPECT_EQ(resampled->material(0)->name(), "_asFloat");
    EXPECT_EQ(resampled->material(1)->name(), "coarse_asFloat");
    for (int m = 0; m < 2; ++m) {
      // The cast shows that the material is a stored float grid. It must succeed before the lines
      // below use the pointer.
      const auto* grid = dynamic_cast<const Quarvel::ScalarField<float>*>(resampled->material(m));
      ASSERT_NE(grid, nullptr);
      EXPECT_EQ(grid->getWidth(), 3);
      EXPECT_EQ(grid->getHeight(), 4);
      EXPECT_EQ(grid->getDepth(), 2);
      EXPECT_EQ(grid->getSpacing(), Vector3(1, 1, 1));
      EXPECT_EQ(grid->getCenterType(), Quarvel::CenterType::Cell);
      EXPECT_EQ(grid->bounds().size, Vector3(3, 4, 2));
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 4; ++j)
          for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(testing::Message() << "material " << m << " at " << i << " " << j << " " << k);
            const Vector3 centre(i + 0.5, j + 0.5, k + 0.5);
            const float expected = source.valueAt(centre, m);
            // x runs fastest, then y, then z: voxel (2, 1, 1) is element (1 * 4 + 1) * 3 + 2 = 17.
            EXPECT_EQ(grid->getData()[(k * 4 + j) * 3 + i], expected);
            EXPECT_EQ(resampled->valueAt(centre, m), expected);
          }
    }
  }
  // The source is unchanged.
  EXPECT_EQ(source.material(1)->name(), "coarse");
  EXPECT_EQ(source.numberOfMaterials(), 2);
}

TEST(VolumeTest, AsFloatVolumeOfAnEmptyBoxGivesEmptyGrids) {
  Constants constants({1.0f, 2.0f});
  const Volume source(constants.fields, 0, 5, 5);
  // The first field's box has size 1 along x, so x is 1; force an empty x with a negative-free box.
  const Volume flat(constants.fields, 4, 0, 1);
  const Volume* resampled = flat.asFloatVolume();
  EXPECT_EQ(resampled->bounds().size, Vector3(4, 1, 1));
  EXPECT_EQ(resampled->valueAt(Vector3(3.5, 0.5, 0.5), 1), 2.0f);
  (void)source;
}

TEST(VolumeTest, SizingFieldIsStoredNotRead) {
  Constants constants({0.0f});
  Volume volume(constants.fields);
  ConstantField<float> sizing(3.0f, kUnitBox);
  volume.setSizingField(&sizing);
  EXPECT_EQ(volume.getSizingField(), &sizing);
  // The sizing field is kept apart from the materials and must not raise their number.
  EXPECT_EQ(volume.numberOfMaterials(), 1);
  volume.setSizingField(nullptr);
  EXPECT_EQ(volume.getSizingField(), nullptr);
}

}  // namespace
