// The material functions of a label volume: the meshing frame, where interfaces lie between voxel
// centres, smoothing, and the storage they keep per voxel.
#include <gtest/gtest.h>

#include <cmath>

#include "input/LabelMaterials.h"

namespace {

using Quarvel::LabelMaterials;
using Quarvel::LabelVolume;

// An n0 x n1 x n2 volume with spacing s whose label at (i, j, k) is labelOf(i, j, k).
template <typename LabelOf>
LabelVolume makeVolume(std::array<int64_t, 3> n, std::array<double, 3> s, LabelOf labelOf, int materials) {
  LabelVolume volume;
  volume.size = n;
  volume.directions = {Vector3(s[0], 0, 0), Vector3(0, s[1], 0), Vector3(0, 0, s[2])};
  for (int m = 0; m < materials; ++m) volume.labelValues.push_back(10 * m);
  volume.voxelCounts.assign(static_cast<std::size_t>(materials), 0);
  for (int64_t k = 0; k < n[2]; ++k)
    for (int64_t j = 0; j < n[1]; ++j)
      for (int64_t i = 0; i < n[0]; ++i) {
        const uint8_t m = static_cast<uint8_t>(labelOf(i, j, k));
        volume.materialOf.push_back(m);
        ++volume.voxelCounts[m];
      }
  return volume;
}

// Two materials split at i = 4 of 8, anisotropic voxels 0.5 x 2 x 3.
LabelVolume halves() {
  return makeVolume(
      {8, 3, 2}, {0.5, 2, 3}, [](int64_t i, int64_t, int64_t) { return i < 4 ? 0 : 1; }, 2);
}

TEST(LabelMaterialsTest, VolumeCoversTheMeshingFrame) {
  const LabelVolume labels = halves();
  const LabelMaterials materials(labels, 0);
  const Quarvel::Volume& volume = materials.volume();
  EXPECT_EQ(volume.numberOfMaterials(), 2);
  EXPECT_EQ(volume.bounds().origin, Vector3(0, 0, 0));
  EXPECT_EQ(volume.bounds().size, Vector3(4, 6, 6));
}

TEST(LabelMaterialsTest, IndicatorIsOneAtItsVoxelCentresAndSumsToOne) {
  const LabelVolume labels = halves();
  const LabelMaterials materials(labels, 0);
  const Quarvel::Volume& volume = materials.volume();
  for (int64_t i = 0; i < 8; ++i) {
    const Vector3 centre((i + 0.5) * 0.5, 3, 1.5);
    EXPECT_EQ(volume.valueAt(centre, i < 4 ? 0 : 1), 1.0f);
    EXPECT_EQ(volume.valueAt(centre, i < 4 ? 1 : 0), 0.0f);
  }
  for (double x = 0; x <= 4; x += 0.05) {
    const Vector3 p(x, 2.7, 4.1);
    EXPECT_NEAR(volume.valueAt(p, 0) + volume.valueAt(p, 1), 1.0, 1e-6);
  }
}

// The interface f_0 = f_1 lies halfway between the last centre of one label and the first of the
// other, for the plain indicators and for every smoothing (the kernel is symmetric).
TEST(LabelMaterialsTest, InterfaceLiesHalfwayBetweenVoxelCentresOfDifferentLabels) {
  const LabelVolume labels = halves();
  for (double sigma : {0.0, 0.5, 1.0, 2.0}) {
    SCOPED_TRACE(sigma);
    const LabelMaterials materials(labels, sigma);
    const Quarvel::Volume& volume = materials.volume();
    const auto difference = [&](double x) {
      const Vector3 p(x, 3.3, 2.2);
      return static_cast<double>(volume.valueAt(p, 0)) - volume.valueAt(p, 1);
    };
    // Centres at 1.75 and 2.25: the midpoint is the voxel face x = 2.
    EXPECT_NEAR(difference(2.0), 0.0, 1e-4);
    EXPECT_GT(difference(1.9), 0.0);
    EXPECT_LT(difference(2.1), 0.0);
    EXPECT_EQ(volume.maxMaterialAt(Vector3(1.95, 3, 3)), 0);
    EXPECT_EQ(volume.maxMaterialAt(Vector3(2.05, 3, 3)), 1);
  }
}

TEST(LabelMaterialsTest, SmoothingKeepsLargeRegionsAndBlursThinOnes) {
  // A slab one voxel thick (material 1) inside material 0, plus a thick block of material 2.
  const LabelVolume labels = makeVolume(
      {20, 6, 6}, {1, 1, 1}, [](int64_t i, int64_t, int64_t) { return i == 5 ? 1 : (i >= 12 ? 2 : 0); }, 3);
  const LabelMaterials plain(labels, 0);
  const LabelMaterials smooth(labels, 1.0);
  const Vector3 slab(5.5, 3, 3);
  EXPECT_EQ(plain.volume().valueAt(slab, 1), 1.0f);
  // A unit-wide Gaussian keeps about 0.4 of a one-voxel slab at its centre.
  EXPECT_NEAR(smooth.volume().valueAt(slab, 1), 0.40, 0.02);
  EXPECT_NEAR(smooth.volume().valueAt(Vector3(17.5, 3, 3), 2), 1.0, 1e-3);
  EXPECT_EQ(smooth.volume().maxMaterialAt(Vector3(17.5, 3, 3)), 2);
  // Far from material 2, its value is exactly 0.
  EXPECT_EQ(smooth.volume().valueAt(Vector3(2.5, 3, 3), 2), 0.0f);
}

TEST(LabelMaterialsTest, StorageStaysWithinEightBytesPerVoxelWhateverTheLabelCount) {
  const LabelVolume labels = makeVolume(
      {30, 30, 4}, {1, 1, 1}, [](int64_t i, int64_t j, int64_t) { return (i / 3 + 10 * (j / 3)) % 100; }, 100);
  const LabelMaterials plain(labels, 0);
  EXPECT_EQ(plain.bytesPerVoxel(), 0u);
  const LabelMaterials smooth(labels, 1.5);
  EXPECT_LE(smooth.bytesPerVoxel(), 8u);
  EXPECT_LE(smooth.peakBytesPerVoxel(), 8u);
  EXPECT_EQ(smooth.volume().numberOfMaterials(), 100);
  // Every voxel centre of a 3 x 3 block's middle keeps its own label as the dominant material.
  for (int64_t j = 1; j < 30; j += 3)
    for (int64_t i = 1; i < 30; i += 3) {
      const int expected = static_cast<int>((i / 3 + 10 * (j / 3)) % 100);
      EXPECT_EQ(smooth.volume().maxMaterialAt(Vector3(i + 0.5, j + 0.5, 2.5)), expected);
    }
}

// Volumes evaluated in turn at the same point each answer from their own labels, also when a new
// one takes the place of a destroyed one.
TEST(LabelMaterialsTest, VolumesAtTheSamePointKeepTheirOwnValues) {
  const LabelVolume first = halves();
  const LabelVolume second = makeVolume(
      {8, 3, 2}, {0.5, 2, 3}, [](int64_t i, int64_t, int64_t) { return i < 4 ? 1 : 0; }, 2);
  const Vector3 p(1.0, 3, 3);
  for (double sigma : {0.0, 1.0}) {
    SCOPED_TRACE(sigma);
    const LabelMaterials a(first, sigma);
    const LabelMaterials b(second, sigma);
    EXPECT_EQ(a.volume().maxMaterialAt(p), 0);
    EXPECT_EQ(b.volume().maxMaterialAt(p), 1);
    EXPECT_EQ(a.volume().maxMaterialAt(p), 0);
  }
  for (int round = 0; round < 4; ++round) {
    const LabelMaterials c(round % 2 == 0 ? first : second, 0);
    EXPECT_EQ(c.volume().maxMaterialAt(p), round % 2 == 0 ? 0 : 1);
  }
}

TEST(LabelMaterialsTest, NegativeOrNonFiniteSmoothingIsRejected) {
  const LabelVolume labels = halves();
  EXPECT_THROW(LabelMaterials(labels, -1), Quarvel::InputError);
  EXPECT_THROW(LabelMaterials(labels, NAN), Quarvel::InputError);
}

TEST(LabelMaterialsTest, PointsOutsideTheBoxTakeTheNearestVoxels) {
  const LabelVolume labels = halves();
  const LabelMaterials materials(labels, 0);
  EXPECT_EQ(materials.volume().maxMaterialAt(Vector3(-10, -10, -10)), 0);
  EXPECT_EQ(materials.volume().maxMaterialAt(Vector3(100, 100, 100)), 1);
  EXPECT_EQ(materials.volume().valueAt(Vector3(1e300, NAN, -1e300), 0),
            materials.volume().valueAt(Vector3(1e300, 0, 0), 0));
}

}  // namespace
