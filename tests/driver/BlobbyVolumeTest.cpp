// The blobby test volume: the random sequence, pinned values of the default experiment, ranges of
// the random placements, the kernel, and the resampled volume.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver/BlobbyField.h"
#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/ConstantField.h"
#include "geometry/Volume.h"

namespace {

// Only the dimensions and the material count are set; the path keeps its default.
ExperimentSettings settingsFor(double x, double y, double z, int materials) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(x, y, z);
  settings.materials = materials;
  return settings;
}

// Index 0 is the constant background field, so callers pass m from 1. A wrong index or type
// throws, which fails the test at that point instead of reading through a null pointer.
const BlobbyField& blob(const std::vector<Quarvel::AbstractScalarField*>& fields, int m) {
  const auto* field = dynamic_cast<const BlobbyField*>(fields.at(m));
  if (field == nullptr) throw std::runtime_error("not a blobby field");
  return *field;
}

// Gives access to the raw samples of a resampled volume; a material that is not a float grid
// throws.
const Quarvel::ScalarField<float>& grid(const Quarvel::Volume& volume, int m) {
  const auto* field = dynamic_cast<const Quarvel::ScalarField<float>*>(volume.material(m));
  if (field == nullptr) throw std::runtime_error("not a grid");
  return *field;
}

// Every test starts from the beginning of the one default sequence, as a run does.
class BlobbyVolumeTest : public ::testing::Test {
 protected:
  // The default generator is shared by the whole process. Without this reset the pinned values
  // would depend on which tests ran earlier.
  void SetUp() override { defaultRandomGenerator().reset(); }
};

TEST_F(BlobbyVolumeTest, GeneratorFollowsTheFixedSequence) {
  RandomGenerator generator;
  // The order matters as much as the values, since the placements are taken from consecutive
  // draws.
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  for (int value : expected) EXPECT_EQ(generator.next(), value);
  generator.reset();
  EXPECT_EQ(generator.next(), 41);
  for (int n = 0; n < 100000; ++n) {
    const int value = generator.next();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, RandomGenerator::kMaximum);
  }
  // The local generator has made over 100000 draws by now. The default one still yields the first
  // value, so the two share no state.
  EXPECT_EQ(defaultRandomGenerator().next(), 41);
}

TEST_F(BlobbyVolumeTest, DefaultExperimentFirstMaterialIsPinned) {
  const ExperimentSettings settings = settingsFor(64, 64, 64, 4);
  const std::vector<Quarvel::AbstractScalarField*> fields = settings.createMaterialFields();
  // Four materials give five fields, because the constant background comes first.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_NE(dynamic_cast<const Quarvel::ConstantField<float>*>(fields[0]), nullptr);
  const BlobbyField& first = blob(fields, 1);
  // The pinned numbers can be traced to the first draws, 41, 18467, 6334 and 26500. Over a side of
  // 64 the centre range starts at 17.6 and is 28.8 wide, so x = 17.6 + 28.8 * 41 / 32767 = 17.636.
  // The radius is 8 + 20 * 26500 / 32767 = 24.175. Changing the order of the draws changes all of
  // these.
  EXPECT_EQ(first.getCenter().x, 17.6360359f);
  EXPECT_EQ(first.getCenter().y, 33.8312569f);
  EXPECT_EQ(first.getCenter().z, 23.1671619f);
  EXPECT_EQ(first.getRadius(), 24.1748104f);
  // The fifth draw, 19169, is 0.585 of the maximum; 5 + 10 * 0.585 = 10.85 is cut down to 10
  // spheres.
  EXPECT_EQ(first.getCenters().size(), 10u);
  // The sixth draw, 15724, is 0.48 of the maximum, which places this value 0.48 of the way from
  // half the radius to the full radius: 12.087 + 0.48 * 12.087 = 17.888.
  EXPECT_EQ(first.getInfluenceRadius(), 17.887825f);
  EXPECT_EQ(first.getStrength(), 2.0f * 17.887825f);
  EXPECT_EQ(first.getThreshold(), 17.887825f / 2.0f);
  EXPECT_EQ(first.bounds().size, Vector3(64, 64, 64));
  // Four draws for the centre and radius, then one for the count, one for s and three per sphere.
  EXPECT_EQ(first.getCenters()[0].x,
            (static_cast<double>(11478.0f / 32767.0f) - 0.5) * first.getStrength() + first.getCenter().x);
}

TEST_F(BlobbyVolumeTest, PlacementsStayInTheirRanges) {
  // With a side of 100 the limits below read directly as percentages for the centre, 27.5 to 72.5.
  // Forty materials give enough draws to spread over the ranges.
  const ExperimentSettings settings = settingsFor(100, 100, 100, 40);
  const std::vector<Quarvel::AbstractScalarField*> fields = settings.createMaterialFields();
  ASSERT_EQ(fields.size(), 41u);
  for (int m = 1; m <= 40; ++m) {
    SCOPED_TRACE(m);
    const BlobbyField& field = blob(fields, m);
    const Vector3 centre = field.getCenter();
    for (int axis = 0; axis < 3; ++axis) {
      // The small margin allows for float rounding at the ends of the range.
      EXPECT_GE(centre[axis], 27.5 - 1e-5);
      EXPECT_LE(centre[axis], 72.5 + 1e-5);
    }
    EXPECT_GE(field.getRadius(), 8.0f);
    EXPECT_LE(field.getRadius(), 28.0f);
    const float s = field.getInfluenceRadius();
    EXPECT_GE(s, field.getRadius() / 2);
    EXPECT_LE(s, field.getRadius());
    EXPECT_GE(field.getCenters().size(), 5u);
    EXPECT_LE(field.getCenters().size(), 15u);
    for (const Vector3& q : field.getCenters()) {
      // A sphere is offset by (r - 0.5) * strength with r from 0 to 1. As the strength is 2 * s,
      // the offset on each axis stays within s of the blob's centre.
      for (int axis = 0; axis < 3; ++axis) EXPECT_LE(std::fabs(q[axis] - centre[axis]), s);
    }
  }
}

TEST_F(BlobbyVolumeTest, KernelIsContinuousAndVanishesAtTheInfluenceRadius) {
  const BlobbyField field(Vector3(0, 0, 0), 12.0f, BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)));
  const float h = field.getStrength();
  const float a = field.getInfluenceRadius();
  EXPECT_EQ(field.kernel(0.0f), h);
  const float third = a / 3.0f;
  // The neighbouring floats on either side of a third of the radius must give nearly the same
  // value as the point itself, so a jump at that distance would show up here.
  const float below = std::nextafter(third, 0.0f);
  const float above = std::nextafter(third, a);
  EXPECT_NEAR(field.kernel(below), 2.0f * h / 3.0f, 1e-5 * h);
  EXPECT_NEAR(field.kernel(above), 2.0f * h / 3.0f, 1e-5 * h);
  EXPECT_NEAR(field.kernel(third), 2.0f * h / 3.0f, 1e-5 * h);
  EXPECT_EQ(field.kernel(a), 0.0f);
  EXPECT_GT(field.kernel(std::nextafter(a, 0.0f)), 0.0f);
  // Past the influence radius the kernel has to stay at zero; a falloff that is squared, for
  // example, would rise again there if it were not cut off.
  for (float d : {std::nextafter(a, 2 * a), 2 * a, 1e30f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(field.kernel(d), 0.0f) << d;
  }
  // Comparisons with NaN are false, so the result depends on which branch is left when each test
  // fails. This pins it to zero.
  EXPECT_EQ(field.kernel(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  // Decreasing in between.
  float previous = field.kernel(0.0f);
  for (float d = 0.01f; d <= a; d += 0.01f) {
    const float k = field.kernel(d);
    EXPECT_LE(k, previous) << d;
    previous = k;
  }
}

TEST_F(BlobbyVolumeTest, ValueMatchesThePlainSumOverEveryCentre) {
  // The field skips spheres out of reach; that must not change a single bit.
  const ExperimentSettings settings = settingsFor(40, 40, 40, 6);
  const std::vector<Quarvel::AbstractScalarField*> fields = settings.createMaterialFields();
  for (int m = 1; m <= 6; ++m) {
    const BlobbyField& field = blob(fields, m);
    const double reach = field.getInfluenceRadius();
    // The sweep runs 3 units past the box of 40 on both sides, and the uneven steps keep the
    // points off any regular grid.
    for (double x = -3.0; x < 43.0; x += 0.77)
      for (double y = -3.0; y < 43.0; y += 0.83)
        for (double z = -3.0; z < 43.0; z += 0.91) {
          const Vector3 p(x, y, z);
          double sum = 0.0;
          // For bit-equal results the sum has to run in the order of getCenters(), and each
          // distance has to be rounded to float before it enters the kernel. Adding a sphere that
          // contributes 0.0 leaves the sum unchanged, which is why skipping it is allowed.
          for (const Vector3& q : field.getCenters()) sum += field.kernel(static_cast<float>((p - q).length()));
          ASSERT_EQ(field.valueAt(p), sum - field.getThreshold()) << "material " << m << " at " << p.toString();
        }
    // Points exactly on and just around the influence sphere of the first centre.
    const Vector3 q = field.getCenters()[0];
    // The factors lie close to the resolution of a float, about 1e-7. A distance can thus be
    // beyond the radius as a double and on it once rounded, which is where a skip test could
    // disagree with the kernel.
    for (double factor : {1.0 - 1e-7, 1.0, 1.0 + 1e-7, 1.0 + 1e-6, 1.0 + 1e-5}) {
      for (int axis = 0; axis < 3; ++axis) {
        Vector3 p = q;
        // Moving along a single axis makes the distance to q equal to reach * factor, up to
        // rounding.
        p[axis] += reach * factor;
        double sum = 0.0;
        for (const Vector3& c : field.getCenters()) sum += field.kernel(static_cast<float>((p - c).length()));
        ASSERT_EQ(field.valueAt(p), sum - field.getThreshold()) << factor;
      }
    }
  }
}

TEST_F(BlobbyVolumeTest, CreateVolumeResamplesTheAnalyticFields) {
  const ExperimentSettings settings = settingsFor(24, 20, 16, 3);
  const std::vector<Quarvel::AbstractScalarField*> fields = settings.createMaterialFields();
  // createVolume() draws its placements afresh. Starting the sequence again gives it the same
  // blobs as the fields above; without this the two sets could not be compared.
  defaultRandomGenerator().reset();
  const Quarvel::Volume* volume = settings.createVolume();
  EXPECT_EQ(volume->name(), "Blobby Volume");
  ASSERT_EQ(volume->numberOfMaterials(), 4);
  EXPECT_EQ(volume->bounds().size, Vector3(24, 20, 16));
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    const Quarvel::ScalarField<float>& samples = grid(*volume, m);
    EXPECT_EQ(samples.name(), "_asFloat");
    EXPECT_EQ(samples.getWidth(), 24);
    EXPECT_EQ(samples.getHeight(), 20);
    EXPECT_EQ(samples.getDepth(), 16);
    EXPECT_EQ(samples.getSpacing(), Vector3(1, 1, 1));
    for (int k = 0; k < 16; k += 3)
      for (int j = 0; j < 20; j += 3)
        for (int i = 0; i < 24; i += 3) {
          // Samples are taken at voxel centres, hence the added 0.5, and rounded to float once.
          const float expected = static_cast<float>(fields[m]->valueAt(Vector3(i + 0.5, j + 0.5, k + 0.5)));
          // x runs fastest, then y, then z: sample (1, 2, 3) is at (3 * 20 + 2) * 24 + 1 = 1489.
          ASSERT_EQ(samples.getData()[(k * 20 + j) * 24 + i], expected) << i << " " << j << " " << k;
        }
  }
}

TEST_F(BlobbyVolumeTest, BlobValuesLieBetweenTheirBounds) {
  const ExperimentSettings settings = settingsFor(48, 48, 48, 3);
  const std::vector<Quarvel::AbstractScalarField*> fields = settings.createMaterialFields();
  defaultRandomGenerator().reset();
  const Quarvel::Volume* volume = settings.createVolume();
  for (int m = 1; m <= 3; ++m) {
    SCOPED_TRACE(m);
    const BlobbyField& field = blob(fields, m);
    const float s = field.getInfluenceRadius();
    // Where no sphere reaches, the kernel sum is zero and just the negated threshold, s / 2, is
    // left.
    const float outside = -s / 2;
    // The upper bound assumes that all spheres peak at one point, each adding its strength of 2 *
    // s. Five spheres with s = 10 give at most 5 * 20 - 5 = 95.
    const double largest = field.getCenters().size() * 2.0 * s - s / 2.0;
    const Quarvel::ScalarField<float>& samples = grid(*volume, m);
    int farVoxels = 0;
    bool anyPositive = false;
    for (int k = 0; k < 48; ++k)
      for (int j = 0; j < 48; ++j)
        for (int i = 0; i < 48; ++i) {
          const float value = samples.getData()[(k * 48 + j) * 48 + i];
          ASSERT_LE(value, largest);
          ASSERT_GE(value, outside);
          anyPositive = anyPositive || value > 0;
          const Vector3 p(i + 0.5, j + 0.5, k + 0.5);
          bool far = true;
          // The factor leaves out voxels so near the radius that rounding could decide whether a
          // sphere still counts.
          for (const Vector3& q : field.getCenters()) far = far && (p - q).length() > s * 1.0001;
          if (far) {
            ++farVoxels;
            ASSERT_EQ(value, outside) << p.toString();
          }
        }
    // These two checks ensure that the grid held both empty space and part of the blob; otherwise
    // the assertions in the loop could pass without testing much.
    EXPECT_GT(farVoxels, 0);
    EXPECT_TRUE(anyPositive);
  }
}

TEST_F(BlobbyVolumeTest, SameArgumentsGiveIdenticalGrids) {
  const ExperimentSettings settings = settingsFor(20, 18, 22, 3);
  const Quarvel::Volume* first = settings.createVolume();
  // The first volume used the sequence from its start, as SetUp() left it, so the second has to
  // start there too.
  defaultRandomGenerator().reset();
  const Quarvel::Volume* second = settings.createVolume();
  ASSERT_EQ(first->numberOfMaterials(), second->numberOfMaterials());
  const std::size_t count = 20 * 18 * 22;
  for (int m = 0; m < first->numberOfMaterials(); ++m) {
    const float* a = grid(*first, m).getData();
    const float* b = grid(*second, m).getData();
    EXPECT_TRUE(std::equal(a, a + count, b)) << "material " << m;
  }
  // Without a fresh start the sequence goes on, and so the next volume differs.
  const Quarvel::Volume* third = settings.createVolume();
  // Material 1 is compared because material 0 is constant and would be the same in any volume.
  EXPECT_FALSE(std::equal(grid(*first, 1).getData(), grid(*first, 1).getData() + count, grid(*third, 1).getData()));
}

TEST_F(BlobbyVolumeTest, ZeroMaterialsGiveOneAllZeroGrid) {
  const ExperimentSettings settings = settingsFor(7, 5, 3, 0);
  const Quarvel::Volume* volume = settings.createVolume();
  // The background is added even when no material is asked for, so a volume has one more field
  // than the settings say.
  ASSERT_EQ(volume->numberOfMaterials(), 1);
  const Quarvel::ScalarField<float>& samples = grid(*volume, 0);
  for (int n = 0; n < 7 * 5 * 3; ++n) EXPECT_EQ(samples.getData()[n], 0.0f);
  // With a single material, index 0 is the only one that can win.
  EXPECT_EQ(volume->maxMaterialAt(Vector3(3, 2, 1)), 0);
  // No draw was made.
  EXPECT_EQ(defaultRandomGenerator().next(), 41);
}

}  // namespace
