// The meshing call in its default quality mode over the sweep of blobby volumes, judged by checks
// that share no code with the mesher: orientation, flat tets, triangle sharing, the box.
#include "meshing/MeshVolume.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "geometry/Volume.h"
#include "tests/support/MeshedBoxChecks.h"
#include "tests/support/VolumeSweep.h"

namespace {

using VolumeSweep::Case;

class MeshVolumeQualityTest : public ::testing::TestWithParam<Case> {};

TEST_P(MeshVolumeQualityTest, GivesAValidConformingMeshOfTheBox) {
  const Case& c = GetParam();
  const Quarvel::Volume* volume = MeshChecks::blobbyVolume(c.x, c.y, c.z, c.materials);
  const MeshingResult result = meshVolume(*volume, MeshingSettings());
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_FALSE(result.mesh.tets.empty());

  // Exterior tets are dropped; every other label names a material of the volume.
  size_t badLabels = 0;
  for (int32_t label : result.mesh.labels) badLabels += label < 0 || label > c.materials ? 1 : 0;
  EXPECT_EQ(badLabels, 0u);

  const BoundingBox& box = volume->bounds();
  const double boxVolume = static_cast<double>(c.x) * c.y * c.z;
  // One ball, filling the box but for the corners and edges that the box-exit cuts chamfer.
  const MeshChecks::SoupStats stats = MeshChecks::expectValidMeshOfBox(result.mesh, box, 0.98);

  std::cout << "[ quality  ] " << c.x << "x" << c.y << "x" << c.z << " materials " << c.materials << ": "
            << stats.tetCount << " tets; dihedral " << stats.minDihedral << " to " << stats.maxDihedral
            << " degrees; volume " << stats.signedVolume / boxVolume << " of the box" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Volumes, MeshVolumeQualityTest, ::testing::ValuesIn(VolumeSweep::kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
