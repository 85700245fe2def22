// Voxelised balls meshed through the meshing call keep their voxel volume: the flat interface
// triangles of a small convex region lie inside it, and the volume balance
// moves the interface vertices out by most of that depth. Volumes are summed here from the tets'
// corners, with no code of the mesher.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "geometry/Volume.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"
#include "meshing/MeshVolume.h"
#include "tests/support/MeshChecks.h"

namespace {

// A cube of voxels around a ball of the given radius (voxels whose centre lies within it take
// label 1), the ball's centre shifted by offset voxels along each axis from the cube's centre.
Quarvel::LabelVolume voxelBall(double radius, double offset) {
  const int n = static_cast<int>(2.0 * radius + 6.0);
  Quarvel::LabelVolume labels;
  labels.size = {n, n, n};
  labels.voxelCounts = {0, 0};
  labels.labelValues = {0, 1};
  const double centre = 0.5 * n + offset;
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) {
        const double dx = i + 0.5 - centre;
        const double dy = j + 0.5 - centre;
        const double dz = k + 0.5 - centre;
        const uint8_t material = dx * dx + dy * dy + dz * dz <= radius * radius ? 1 : 0;
        labels.materialOf.push_back(material);
        labels.voxelCounts[material] += 1;
      }
    }
  }
  labels.origin = Vector3(0.5, 0.5, 0.5);
  labels.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
  return labels;
}

struct LabelVolumes {
  double volume[2] = {0.0, 0.0};
  int nonPositive = 0;
};

MeshChecks::SoupStats soupStats(const IndexedTetMesh& mesh, const BoundingBox& box) {
  MeshChecks::TetSoup soup;
  soup.points = mesh.points;
  for (const auto& t : mesh.tets) soup.tets.push_back({t[0], t[1], t[2], t[3]});
  soup.labels.assign(mesh.labels.begin(), mesh.labels.end());
  return MeshChecks::analyse(soup, box, 1e-9 * box.size.length());
}

LabelVolumes labelVolumes(const IndexedTetMesh& mesh) {
  LabelVolumes result;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const Vector3& a = mesh.points[mesh.tets[t][0]];
    const Vector3 u = mesh.points[mesh.tets[t][1]] - a;
    const Vector3 v = mesh.points[mesh.tets[t][2]] - a;
    const Vector3 w = mesh.points[mesh.tets[t][3]] - a;
    const double volume = (u.x * (v.y * w.z - v.z * w.y) - u.y * (v.x * w.z - v.z * w.x) + u.z * (v.x * w.y - v.y * w.x)) / 6.0;
    if (!(volume > 0.0)) ++result.nonPositive;
    result.volume[mesh.labels[t]] += volume;
  }
  return result;
}

struct BallCase {
  double radius;
  double offset;
  double cellSize;
  // Largest loss of the ball's volume against its voxels, in percent. The material function alone
  // (the region where the ball's trilinear indicator dominates) holds 2.1 % less than the voxels at
  // radius 4.5 and 0.4 % less at radius 10; at cells of 2 voxels a ball of radius 4.5 is four
  // cells across, and its flat triangles, 2 voxels wide, are what the rest of the bound allows for.
  double boundPercent;
};

const BallCase kBalls[] = {
    {4.5, 0.25, 2.0, 5.0},  // measured -4.3 % (-6.7 % without the balance)
    {5.0, 0.2, 2.0, 5.0},   // -4.4 % (-6.5 %)
    {10.0, 0.0, 2.0, 1.5},  // -0.7 % (-1.0 %)
    {10.0, 0.3, 2.0, 1.5},  // -1.2 % (-1.7 %)
    {4.0, 0.0, 1.0, 3.5},   // -3.0 % at cells of one voxel (-3.7 %)
};

TEST(VoxelBallVolumeTest, BallsKeepTheirVoxelVolume) {
  for (const BallCase& ball : kBalls) {
    SCOPED_TRACE(::testing::Message() << "radius " << ball.radius << ", offset " << ball.offset << ", cell "
                                      << ball.cellSize);
    const Quarvel::LabelVolume labels = voxelBall(ball.radius, ball.offset);
    const Quarvel::LabelMaterials materials(labels, 0.0);
    MeshingSettings settings;
    settings.cellSize = ball.cellSize;
    const MeshingResult balanced = meshVolume(materials.volume(), settings);
    ASSERT_TRUE(balanced.ok) << balanced.error;
    const LabelVolumes volumes = labelVolumes(balanced.mesh);
    EXPECT_EQ(volumes.nonPositive, 0);
    const double voxels = static_cast<double>(labels.voxelCounts[1]);
    const double errorPercent = 100.0 * (volumes.volume[1] / voxels - 1.0);
    EXPECT_LE(std::fabs(errorPercent), ball.boundPercent);
    // The outside keeps the rest of the box.
    const double boxVolume = static_cast<double>(labels.voxelCount());
    EXPECT_NEAR(volumes.volume[0] + volumes.volume[1], boxVolume, 1e-6 * boxVolume);

    // The balance is what brings the ball there: without it the ball comes out smaller.
    settings.balanceInterfaceVolume = false;
    const MeshingResult plain = meshVolume(materials.volume(), settings);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_LT(labelVolumes(plain.mesh).volume[1], volumes.volume[1]);
    EXPECT_GT(balanced.balanceMoves, 0);
    // It keeps the mesh sound and its dihedral range exactly as the improvement stage left it.
    const BoundingBox& box = materials.volume().bounds();
    const MeshChecks::SoupStats after = soupStats(balanced.mesh, box);
    const MeshChecks::SoupStats before = soupStats(plain.mesh, box);
    EXPECT_EQ(after.inverted + after.zeroVolume + after.overSharedTriangles + after.sameSidePairs, 0u);
    EXPECT_EQ(after.interfaceTriangles, before.interfaceTriangles);
    EXPECT_EQ(after.minDihedral, before.minDihedral);
    EXPECT_EQ(after.maxDihedral, before.maxDihedral);
  }
}

}  // namespace
