// The meshing call in its default quality mode over the sweep of blobby volumes, judged by checks
// that share no code with the mesher: orientation, flat tets, triangle sharing, the box.
#include "meshing/MeshVolume.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/Volume.h"
#include "tests/support/MeshChecks.h"
#include "tests/support/VolumeSweep.h"

namespace {

using VolumeSweep::Case;

MeshChecks::TetSoup soupOf(const IndexedTetMesh& mesh) {
  MeshChecks::TetSoup soup;
  soup.points = mesh.points;
  for (const auto& t : mesh.tets) soup.tets.push_back({t[0], t[1], t[2], t[3]});
  soup.labels.assign(mesh.labels.begin(), mesh.labels.end());
  return soup;
}

// The blobby volume a run of the experiment with these dimensions builds.
const Quarvel::Volume* blobbyVolume(const Case& c) {
  defaultRandomGenerator().reset();
  ExperimentSettings settings;
  settings.dimensions = Vector3(c.x, c.y, c.z);
  settings.materials = c.materials;
  const Quarvel::Volume* volume = settings.createVolume();
  // Later tests of this process expect the random sequence from its start.
  defaultRandomGenerator().reset();
  return volume;
}

class MeshVolumeQualityTest : public ::testing::TestWithParam<Case> {};

TEST_P(MeshVolumeQualityTest, GivesAValidConformingMeshOfTheBox) {
  const Case& c = GetParam();
  const Quarvel::Volume* volume = blobbyVolume(c);
  const MeshingResult result = meshVolume(*volume, MeshingSettings());
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_FALSE(result.mesh.tets.empty());

  // Exterior tets are dropped; every other label names a material of the volume.
  size_t badLabels = 0;
  for (int32_t label : result.mesh.labels) badLabels += label < 0 || label > c.materials ? 1 : 0;
  EXPECT_EQ(badLabels, 0u);

  const BoundingBox& box = volume->bounds();
  const double boxVolume = static_cast<double>(c.x) * c.y * c.z;
  // Points on the box surface are computed where edges leave the box; allow their rounding.
  const MeshChecks::SoupStats stats = MeshChecks::analyse(soupOf(result.mesh), box, 1e-9 * box.size.length());
  EXPECT_EQ(stats.cornersOutOfRange, 0u);
  EXPECT_EQ(stats.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  // One ball, filling the box but for the corners and edges that the box-exit cuts chamfer.
  EXPECT_EQ(stats.euler(), 1);
  EXPECT_LE(stats.signedVolume, boxVolume * (1.0 + 1e-9));
  EXPECT_GE(stats.signedVolume, boxVolume * 0.98);

  std::cout << "[ quality  ] " << c.x << "x" << c.y << "x" << c.z << " materials " << c.materials << ": "
            << stats.tetCount << " tets; dihedral " << stats.minDihedral << " to " << stats.maxDihedral
            << " degrees; volume " << stats.signedVolume / boxVolume << " of the box" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Volumes, MeshVolumeQualityTest, ::testing::ValuesIn(VolumeSweep::kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
