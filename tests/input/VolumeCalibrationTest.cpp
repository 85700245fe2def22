// The calibrated material functions hold every label's voxel count on the phantoms that are hard
// for them (salt noise, a one-voxel shell, islands of a few voxels), and the dominant material at
// the sub-samples, read back through the Volume as the mesher reads it, agrees.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "geometry/Volume.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"
#include "phantoms/LabelPhantoms.h"

namespace {

struct PhantomCase {
  const char* name;
  Quarvel::LabelVolume (*make)();
  double smoothing;
};

void PrintTo(const PhantomCase& c, std::ostream* os) { *os << c.name; }

Quarvel::LabelVolume speckled() { return Quarvel::Phantoms::speckledSegmentation({40, 36, 14}); }
Quarvel::LabelVolume head() { return Quarvel::Phantoms::headPhantom({40, 44, 36}); }
Quarvel::LabelVolume islands() { return Quarvel::Phantoms::islandVolume({36, 30, 18}); }

const PhantomCase kCases[] = {
    {"Speckled", speckled, 0.0}, {"Head", head, 0.0},         {"Islands", islands, 0.0},
    {"SpeckledSmoothed", speckled, 0.7}, {"HeadSmoothed", head, 0.7},
};

// The dominant material through Volume::maxMaterialAt at the sub-sample points of every voxel,
// in the meshing frame, counted in voxels.
std::vector<double> sampledVolumes(const Quarvel::LabelMaterials& materials, const Quarvel::LabelVolume& labels) {
  const Quarvel::Volume& volume = materials.volume();
  const std::array<double, 3> s = labels.spacing();
  constexpr int n = Quarvel::kCalibrationSamples;
  std::vector<double> volumes(labels.labelValues.size(), 0.0);
  for (int64_t k = 0; k < labels.size[2]; ++k) {
    for (int64_t j = 0; j < labels.size[1]; ++j) {
      for (int64_t i = 0; i < labels.size[0]; ++i) {
        for (int p = 0; p < n * n * n; ++p) {
          const Vector3 at((i + (p % n + 0.5) / n) * s[0], (j + ((p / n) % n + 0.5) / n) * s[1],
                           (k + (p / (n * n) + 0.5) / n) * s[2]);
          volumes[volume.maxMaterialAt(at)] += 1.0 / (n * n * n);
        }
      }
    }
  }
  return volumes;
}

class VolumeCalibrationTest : public ::testing::TestWithParam<PhantomCase> {};

TEST_P(VolumeCalibrationTest, EveryLabelKeepsItsVoxelVolume) {
  const Quarvel::LabelVolume labels = GetParam().make();
  Quarvel::LabelMaterials materials(labels, GetParam().smoothing);
  const Quarvel::VolumeCalibration calibration = materials.calibrate(labels, 3);
  EXPECT_LE(calibration.worstAfter, 0.5) << "before " << calibration.worstBefore << " %";
  EXPECT_LE(calibration.worstAfter, calibration.worstBefore);
  for (double offset : materials.offsets()) EXPECT_LE(std::fabs(offset), Quarvel::kMaximumOffset);

  const std::vector<double> sampled = sampledVolumes(materials, labels);
  const std::vector<double> counted = materials.supersampledVolumes(labels, 1);
  for (size_t m = 0; m < sampled.size(); ++m) {
    const double voxels = static_cast<double>(labels.voxelCounts[m]);
    SCOPED_TRACE("label " + std::to_string(labels.labelValues[m]));
    // Float rounding in the volume may tip a few sub-samples on a tie.
    EXPECT_NEAR(sampled[m], counted[m], 1e-4 * voxels + 0.05);
    EXPECT_NEAR(sampled[m], voxels, 0.005 * voxels + 0.05);
  }
}

TEST_P(VolumeCalibrationTest, OffsetsAreTheSameForEveryThreadCount) {
  const Quarvel::LabelVolume labels = GetParam().make();
  Quarvel::LabelMaterials one(labels, GetParam().smoothing);
  Quarvel::LabelMaterials four(labels, GetParam().smoothing);
  EXPECT_EQ(one.calibrate(labels, 1).offsets, four.calibrate(labels, 4).offsets);
}

INSTANTIATE_TEST_SUITE_P(Phantoms, VolumeCalibrationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PhantomCase>& param) { return param.param.name; });

}  // namespace
