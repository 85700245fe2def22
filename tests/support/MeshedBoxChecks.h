// The checks every meshing test makes of a finished mesh of a box, on MeshChecks' tet soup so that
// they share no code with the lattice or the mesher; and the experiment's blobby volumes of the
// sweep meshed and checked.
#pragma once

#include <gtest/gtest.h>

#include <iostream>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/BoundingBox.h"
#include "geometry/Volume.h"
#include "mesh/IndexedTetMesh.h"
#include "meshing/MeshVolume.h"
#include "tests/support/MeshChecks.h"
#include "tests/support/VolumeSweep.h"

namespace MeshChecks {

inline TetSoup soupOf(const IndexedTetMesh& mesh) {
  TetSoup soup;
  soup.points = mesh.points;
  for (const auto& t : mesh.tets) soup.tets.push_back({t[0], t[1], t[2], t[3]});
  soup.labels.assign(mesh.labels.begin(), mesh.labels.end());
  return soup;
}

// Expects one tetrahedralized ball inside the box: corners in range and distinct, no inverted or
// flat tet, no triangle in more than two tets nor seen the same way by both, a closed boundary, no
// point outside the box, and a volume from minimumFraction of the box's up to all of it (the
// box-exit cuts chamfer its edges and corners). Points on the box surface are computed where edges
// leave the box, so the box test allows their rounding. Returns the figures for printing.
inline SoupStats expectValidMeshOfBox(const IndexedTetMesh& mesh, const BoundingBox& box, double minimumFraction) {
  const SoupStats stats = analyse(soupOf(mesh), box, 1e-9 * box.size.length());
  EXPECT_EQ(stats.cornersOutOfRange, 0u);
  EXPECT_EQ(stats.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_EQ(stats.euler(), 1);
  const double boxVolume = box.size.x * box.size.y * box.size.z;
  EXPECT_LE(stats.signedVolume, boxVolume * (1.0 + 1e-9));
  EXPECT_GE(stats.signedVolume, boxVolume * minimumFraction);
  return stats;
}

// The blobby volume a run of the experiment with these dimensions builds; the random sequence is
// reset after it, since later tests of the process expect it from its start. The caller owns it.
inline const Quarvel::Volume* blobbyVolume(int x, int y, int z, int materials) {
  defaultRandomGenerator().reset();
  ExperimentSettings settings;
  settings.dimensions = Vector3(x, y, z);
  settings.materials = materials;
  const Quarvel::Volume* volume = settings.createVolume();
  defaultRandomGenerator().reset();
  return volume;
}

// Meshes the blobby volume of a sweep case with the settings and expects a valid mesh of the box
// whose labels are materials of the volume (exterior tets dropped) and which fills at least 98 %
// of the box; prints its figures behind tag.
inline void expectValidMeshOfSweepCase(const VolumeSweep::Case& c, const MeshingSettings& settings,
                                       const char* tag) {
  const Quarvel::Volume* volume = blobbyVolume(c.x, c.y, c.z, c.materials);
  const MeshingResult result = meshVolume(*volume, settings);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_FALSE(result.mesh.tets.empty());

  size_t badLabels = 0;
  for (int32_t label : result.mesh.labels) badLabels += label < 0 || label > c.materials ? 1 : 0;
  EXPECT_EQ(badLabels, 0u);

  const BoundingBox& box = volume->bounds();
  const double boxVolume = static_cast<double>(c.x) * c.y * c.z;
  const SoupStats stats = expectValidMeshOfBox(result.mesh, box, 0.98);
  std::cout << tag << " " << c.x << "x" << c.y << "x" << c.z << " materials " << c.materials << ": "
            << stats.tetCount << " tets; dihedral " << stats.minDihedral << " to " << stats.maxDihedral
            << " degrees; volume " << stats.signedVolume / boxVolume << " of the box" << std::endl;
}

}  // namespace MeshChecks
