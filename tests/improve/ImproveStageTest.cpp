// The improvement stage inside the meshing call, on small blobby volumes: what it must never
// change, checked against the same call with the stage off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/Volume.h"
#include "improve/InterfaceGeometry.h"
#include "improve/TetQuality.h"
#include "meshing/MeshVolume.h"
#include "tests/improve/ImproveFixtures.h"
#include "tests/support/VolumeSweep.h"

namespace {

std::vector<std::vector<int32_t>> labelsAround(const IndexedTetMesh& mesh) {
  std::vector<std::set<int32_t>> sets(mesh.points.size());
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    for (int32_t v : mesh.tets[t]) sets[v].insert(mesh.labels[t]);
  }
  std::vector<std::vector<int32_t>> result;
  for (const auto& s : sets) result.emplace_back(s.begin(), s.end());
  return result;
}

double worstQuality(const IndexedTetMesh& mesh) {
  double worst = 1.0;
  for (const auto& c : mesh.tets) {
    worst = std::min(worst, tetQuality(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]));
  }
  return worst;
}

class ImproveStageTest : public ::testing::TestWithParam<VolumeSweep::Case> {};

TEST_P(ImproveStageTest, KeepsInterfacesBoxAndLabelsAndBoundsTheAngles) {
  const VolumeSweep::Case& c = GetParam();
  ExperimentSettings settings;
  settings.dimensions = Vector3(c.x, c.y, c.z);
  settings.materials = c.materials;
  defaultRandomGenerator().reset();
  const Quarvel::Volume* volume = settings.createVolume();
  // Later tests of this process expect the random sequence from its start.
  defaultRandomGenerator().reset();
  MeshingSettings off;
  off.improvement.enabled = false;
  off.balanceInterfaceVolume = false;
  // The mesher's diagnostics on standard error are not what this test is about.
  std::ostringstream diagnostics;
  std::streambuf* errors = std::cerr.rdbuf(diagnostics.rdbuf());
  const MeshingResult base = meshVolume(*volume, off);
  // The volume balance after the stage moves interface vertices off their interfaces on purpose.
  MeshingSettings on;
  on.balanceInterfaceVolume = false;
  const MeshingResult improved = meshVolume(*volume, on);
  std::cerr.rdbuf(errors);
  ASSERT_TRUE(base.ok);
  ASSERT_TRUE(improved.ok);
  ASSERT_FALSE(improved.stages.empty());
  EXPECT_EQ(improved.stages.back().name, "improve");
  ASSERT_EQ(improved.mesh.points.size(), base.mesh.points.size());

  const BoundingBox& box = volume->bounds();
  const MeshChecks::SoupStats before = MeshChecks::analyse(ImproveFixtures::toSoup(base.mesh), box, 1e-9);
  const MeshChecks::SoupStats after = MeshChecks::analyse(ImproveFixtures::toSoup(improved.mesh), box, 1e-9);
  EXPECT_EQ(after.inverted, 0u);
  EXPECT_EQ(after.zeroVolume, 0u);
  EXPECT_EQ(after.overSharedTriangles, 0u);
  EXPECT_EQ(after.sameSidePairs, 0u);
  EXPECT_EQ(after.interfaceTriangles, before.interfaceTriangles);
  EXPECT_NEAR(after.signedVolume, before.signedVolume, 1e-9 * before.absoluteVolume);
  EXPECT_GE(worstQuality(improved.mesh), worstQuality(base.mesh));
  // The bounds the quality mode promises on every volume of the sweep.
  const auto angles = ImproveFixtures::angleRange(improved.mesh);
  const auto unimproved = ImproveFixtures::angleRange(base.mesh);
  EXPECT_GE(angles.first, 12.0);
  EXPECT_LE(angles.second, 160.0);
  std::cout << "[ improve  ] " << c.name << ": dihedral " << unimproved.first << " to " << unimproved.second
            << " before, " << angles.first << " to " << angles.second << " after" << std::endl;

  // Every vertex that moved stayed on its box planes and on the interfaces of its labels; a
  // junction vertex (three labels or more, the mesher may leave it off its junction) that moved
  // either reached them or came nearer.
  const auto labels = labelsAround(base.mesh);
  EXPECT_EQ(labelsAround(improved.mesh), labels);
  auto worstDistance = [&](const Vector3& x, const std::vector<int32_t>& around) {
    double worst = 0.0;
    for (size_t k = 1; k < around.size() && k < 4; ++k) {
      worst = std::max(worst, interfaceDistance(*volume, x, around[0], around[k]));
    }
    return worst;
  };
  for (size_t v = 0; v < base.mesh.points.size(); ++v) {
    const Vector3& p = base.mesh.points[v];
    const Vector3& q = improved.mesh.points[v];
    if (p == q) continue;
    for (int axis = 0; axis < 3; ++axis) {
      if (p[axis] == box.origin[axis] || p[axis] == box.origin[axis] + box.size[axis]) {
        EXPECT_EQ(q[axis], p[axis]) << "vertex " << v;
      }
    }
    const double offset = worstDistance(q, labels[v]);
    if (labels[v].size() >= 3 && offset >= 1e-6) {
      EXPECT_LT(offset, worstDistance(p, labels[v])) << "junction vertex " << v;
      continue;
    }
    for (size_t k = 1; k < labels[v].size(); ++k) {
      EXPECT_LT(interfaceDistance(*volume, q, labels[v][0], labels[v][k]), 1e-6) << "vertex " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ImproveStageTest, ::testing::ValuesIn(VolumeSweep::kCases),
                         [](const ::testing::TestParamInfo<VolumeSweep::Case>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
