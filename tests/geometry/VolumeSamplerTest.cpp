// VolumeSampler: every value equals the volume's own valueAt bit for bit, for grids with offsets,
// spacings and volume extents that differ from the field's, constants, NaN and far points, and a
// field subclass that overrides valueAt is still asked through it.
#include "geometry/VolumeSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/ConstantField.h"
#include "tests/support/GridFixture.h"

namespace {

using Quarvel::AbstractScalarField;
using Quarvel::ScalarField;
using Quarvel::Volume;
using Quarvel::VolumeSampler;
using testsupport::Grid;

// The bits of a value; every NaN counts as one, since the sign and payload of a NaN that arithmetic
// produces depend on operand order in the machine code and never reach an output.
std::uint32_t bitsOf(float v) {
  if (std::isnan(v)) return 0x7fc00000u;
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// A grid subclass with its own valueAt: the sampler must not read its samples.
class ShiftedGrid : public ScalarField<float> {
 public:
  using ScalarField<float>::ScalarField;
  using ScalarField<float>::valueAt;
  double valueAt(double x, double y, double z) const override { return ScalarField<float>::valueAt(x, y, z) + 0.25; }
};

float awkwardSample(std::mt19937& random) {
  std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
  const float v = uniform(random);
  // A few exact ties and repeated values, so that the dominant material's tie rule is exercised.
  return std::round(v * 2.0f) / 2.0f;
}

struct Case {
  std::string name;
  Vector3 scale;          // setScale of every grid, (1, 1, 1) for none
  Vector3 origin;         // setBounds origin, kept with the scaled size
  int volumeSize[3];      // Volume constructor dimensions, 0 for the first material's
  bool withConstant;      // a ConstantField material besides the grids
  bool withSubclass;      // a ShiftedGrid material
};

class VolumeSamplerTest : public ::testing::TestWithParam<Case> {};

TEST_P(VolumeSamplerTest, ValuesAndLabelsEqualTheVolumes) {
  const Case& c = GetParam();
  std::mt19937 random(7);
  std::vector<std::unique_ptr<Grid>> grids;
  std::vector<AbstractScalarField*> fields;
  const int w = 5, h = 4, d = 3;
  for (int m = 0; m < 3; ++m) {
    grids.push_back(std::make_unique<Grid>(w, h, d, [&](int, int, int) { return awkwardSample(random); }));
    ScalarField<float>& field = *grids.back()->field;
    field.setScale(c.scale);
    BoundingBox box = field.bounds();
    box.origin = c.origin;
    field.setBounds(box);
    fields.push_back(&field);
  }
  std::unique_ptr<Quarvel::ConstantField<float>> constant;
  if (c.withConstant) {
    constant = std::make_unique<Quarvel::ConstantField<float>>(0.5f, BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)));
    fields.push_back(constant.get());
  }
  std::vector<float> shiftedSamples(static_cast<std::size_t>(w) * h * d, 0.0f);
  std::unique_ptr<ShiftedGrid> shifted;
  if (c.withSubclass) {
    for (float& v : shiftedSamples) v = awkwardSample(random);
    shifted = std::make_unique<ShiftedGrid>(shiftedSamples.data(), w, h, d);
    fields.push_back(shifted.get());
  }
  const Volume volume(fields, c.volumeSize[0], c.volumeSize[1], c.volumeSize[2]);
  const VolumeSampler sampler(volume);
  ASSERT_EQ(sampler.numberOfMaterials(), volume.numberOfMaterials());
  EXPECT_TRUE(sampler.isGrid(0));
  if (c.withSubclass) {
    EXPECT_FALSE(sampler.isGrid(volume.numberOfMaterials() - 1));
  }

  std::vector<float> coordinates = {-1e30f, -7.0f, -0.5f, -0.0f, 0.0f, 0.25f, 0.5f, 1.0f, 1.5f, 2.0f, 2.49999f,
                                    2.5f, 3.75f, 4.5f, 5.0f, 9.0f, 1e30f, std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN()};
  std::uniform_real_distribution<float> uniform(-1.0f, 7.0f);
  for (int n = 0; n < 40; ++n) coordinates.push_back(uniform(random));
  int checked = 0;
  for (float x : coordinates) {
    for (float y : coordinates) {
      for (float z : {coordinates[3], coordinates[6], coordinates[9], coordinates[20 + (checked % 30)]}) {
        SCOPED_TRACE(::testing::Message() << "point " << x << " " << y << " " << z);
        for (int m = 0; m < volume.numberOfMaterials(); ++m) {
          const float expected = volume.valueAt(x, y, z, m);
          ASSERT_EQ(bitsOf(sampler.valueAt(x, y, z, m)), bitsOf(expected)) << "material " << m;
          if (sampler.isGrid(m)) {
            const float fromWeights = sampler.gridValue(m, sampler.axisWeights(m, 0, x), sampler.axisWeights(m, 1, y),
                                                        sampler.axisWeights(m, 2, z));
            ASSERT_EQ(bitsOf(fromWeights), bitsOf(expected)) << "material " << m;
          }
        }
        ASSERT_EQ(sampler.dominantMaterial(x, y, z), volume.maxMaterialAt(Vector3(x, y, z)));
        ++checked;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeSamplerTest,
    ::testing::ValuesIn(std::vector<Case>{
        {"UnitGrids", Vector3(1, 1, 1), Vector3(0, 0, 0), {0, 0, 0}, false, false},
        {"ScaledGridsWithOrigin", Vector3(0.5, 0.3, 1.7), Vector3(-0.75, 0.1, 2.0), {0, 0, 0}, false, false},
        {"VolumeLargerThanFields", Vector3(1, 1, 1), Vector3(0, 0, 0), {8, 3, 7}, true, false},
        {"ConstantAndSubclass", Vector3(0.5, 0.5, 0.5), Vector3(0, 0, 0), {5, 4, 3}, true, true},
    }),
    [](const ::testing::TestParamInfo<Case>& caseInfo) { return caseInfo.param.name; });

TEST(VolumeSamplerTest, AVolumeOfAnotherClassIsAskedThroughItsValueAt) {
  // A Volume subclass may override valueAt; the sampler must then never read the grids itself.
  class Doubled : public Volume {
   public:
    using Volume::Volume;
    using Volume::valueAt;
    float valueAt(float x, float y, float z, int m) const override { return 2.0f * Volume::valueAt(x, y, z, m); }
  };
  Grid grid(2, 2, 2, [](int i, int j, int k) { return static_cast<float>(i + 2 * j + 4 * k); });
  const Doubled volume({grid.field.get()});
  const VolumeSampler sampler(volume);
  EXPECT_FALSE(sampler.isGrid(0));
  EXPECT_EQ(sampler.valueAt(1.5f, 1.5f, 1.5f, 0), 14.0f);
}

}  // namespace
