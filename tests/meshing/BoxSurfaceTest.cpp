// A label volume meshed whole (no label left out) fills its box: the outer surface lies in the
// box's six sides even where they are not whole multiples of the lattice cell, so that a solver's
// boundary condition on a side finds the nodes there. Checked on the mesh's own faces, matched
// here, with no code of the mesher's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "geometry/BoundingBox.h"
#include "geometry/Volume.h"
#include "input/LabelMaterials.h"
#include "meshing/BoxSurface.h"
#include "meshing/MeshVolume.h"
#include "phantoms/LabelPhantoms.h"
#include "tests/support/MeshChecks.h"

namespace {

struct SurfaceFigures {
  size_t faces = 0;
  size_t facesOffTheSides = 0;
  // Of those, the faces with a corner farther than edgeReach from every edge of the box: not part
  // of the chamfer that the box-exit cuts cut along the box's edges.
  size_t facesOffAwayFromEdges = 0;
  size_t pointsOutside = 0;
  double volume = 0.0;
};

double signedVolume(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return MeshChecks::determinant(a, b, c, d) / 6.0;
}

// True when p lies within reach of two sides of the box on different axes (near a box edge).
bool nearABoxEdge(const Vector3& p, const BoundingBox& box, double reach) {
  int axesNear = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double gap = std::min(p[axis] - box.origin[axis], box.maxCorner()[axis] - p[axis]);
    if (gap <= reach) ++axesNear;
  }
  return axesNear >= 2;
}

SurfaceFigures surfaceFigures(const IndexedTetMesh& mesh, const BoundingBox& box, double edgeReach) {
  SurfaceFigures figures;
  for (const auto& t : mesh.tets) {
    figures.volume += signedVolume(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]);
  }
  const std::map<std::array<int32_t, 3>, int> uses = MeshChecks::triangleUses(mesh.tets);
  const Vector3 low = box.origin, high = box.maxCorner();
  for (const Vector3& p : mesh.points) {
    if (p.x < low.x || p.y < low.y || p.z < low.z || p.x > high.x || p.y > high.y || p.z > high.z) {
      ++figures.pointsOutside;
    }
  }
  for (const auto& [face, count] : uses) {
    if (count != 1) continue;
    ++figures.faces;
    bool inASide = false;
    for (int axis = 0; axis < 3 && !inASide; ++axis) {
      for (double plane : {low[axis], high[axis]}) {
        inASide = inASide || (mesh.points[face[0]][axis] == plane && mesh.points[face[1]][axis] == plane &&
                              mesh.points[face[2]][axis] == plane);
      }
    }
    if (inASide) continue;
    ++figures.facesOffTheSides;
    for (int32_t v : face) {
      if (!nearABoxEdge(mesh.points[v], box, edgeReach)) {
        ++figures.facesOffAwayFromEdges;
        break;
      }
    }
  }
  return figures;
}

struct BoxCase {
  const char* name;
  std::array<int64_t, 3> size;
  bool grading;
  double cellSize;
};

// Sides of 29, 23 and 27.5 units (voxels of 1 x 1 x 2.5): no cell of 2, 3 or 5 fits them.
const BoxCase kCases[] = {
    {"GradedCellsOf2", {29, 23, 11}, true, 2.0},
    {"GradedCellsOf3", {29, 23, 11}, true, 3.0},
    {"GradedCellsOf5", {29, 23, 11}, true, 5.0},
    {"UniformCellsOf3", {29, 23, 11}, false, 3.0},
};

class BoxSurfaceTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxSurfaceTest, OuterSurfaceLiesInTheSidesOfTheBox) {
  const BoxCase& c = GetParam();
  const Quarvel::LabelVolume labels = Quarvel::Phantoms::speckledSegmentation(c.size, 5);
  const Quarvel::LabelMaterials materials(labels, 0.0);
  const BoundingBox box = materials.volume().bounds();
  MeshingSettings settings;
  settings.grading = c.grading;
  settings.cellSize = c.cellSize;
  settings.threads = 2;
  for (bool improve : {false, true}) {
    SCOPED_TRACE(improve ? "with the improvement stage" : "the mesher alone");
    settings.improvement.enabled = improve;
    settings.balanceInterfaceVolume = improve;
    const MeshingResult result = meshVolume(materials.volume(), settings);
    ASSERT_TRUE(result.ok) << result.error;
    const SurfaceFigures figures = surfaceFigures(result.mesh, box, c.cellSize);
    EXPECT_GT(figures.faces, 0u);
    // Left off the sides: the chamfer along the box's edges, where the mesher's box-exit cuts
    // leave up to a cell between two sides, and the few vertices whose move would spoil a tet.
    // Before the surface was put onto the sides, 28 % to 40 % of the faces were off them, up to
    // 7 points lay outside the box and the volume fell 1.7 % short on cells of 3 and 5.
    EXPECT_EQ(figures.pointsOutside, 0u);
    EXPECT_LE(figures.facesOffTheSides, figures.faces / 40) << result.boxSurface.refused << " vertices refused";
    EXPECT_LE(figures.facesOffAwayFromEdges, figures.faces / 80);
    const double boxVolume = box.size.x * box.size.y * box.size.z;
    EXPECT_LE(figures.volume, boxVolume * (1.0 + 1e-9));
    EXPECT_GE(figures.volume, boxVolume * (1.0 - 0.006));
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, BoxSurfaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BoxCase>& caseInfo) { return std::string(caseInfo.param.name); });

// A bump of six tets beyond a side (their apex a sixteenth of a unit out) is taken out: moving the
// apex onto the side leaves them no volume. A vertex a little inside the side is put onto it.
TEST(BoxSurfaceTest, FlattenedBumpIsTakenOutAndDentsAreFilled) {
  // The unit cube as 6 tets round its main diagonal, then a pyramid of 2 tets on its top
  // side x = 1 with apex just beyond it, split round the top's centre point.
  IndexedTetMesh mesh;
  mesh.points = {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(1, 1, 0), Vector3(0, 1, 0),
                 Vector3(0, 0, 1), Vector3(1, 0, 1), Vector3(1, 1, 1), Vector3(0, 1, 1)};
  // Kuhn's six tets of the cube, all with the diagonal 0-6; oriented positive below.
  const std::array<std::array<int32_t, 4>, 6> kuhn = {{{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6},
                                                        {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}}};
  for (auto t : kuhn) {
    if (signedVolume(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]) < 0) {
      std::swap(t[2], t[3]);
    }
    mesh.tets.push_back(t);
    mesh.labels.push_back(0);
  }
  // The bump on x = 1 (corners 1, 2, 6, 5): apex 8 at x = 1 + 1/16 over the side's two triangles.
  mesh.points.push_back(Vector3(1.0625, 0.5, 0.5));
  for (std::array<int32_t, 4> t : {std::array<int32_t, 4>{1, 2, 6, 8}, std::array<int32_t, 4>{1, 6, 5, 8}}) {
    if (signedVolume(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]) < 0) {
      std::swap(t[2], t[3]);
    }
    mesh.tets.push_back(t);
    mesh.labels.push_back(1);
  }
  // A dent: corner 4 (0, 0, 1) pulled a tenth inside along z.
  mesh.points[4].z = 0.9;
  const BoundingBox box(Vector3(0, 0, 0), Vector3(1, 1, 1));
  const BoxSurfaceMoves moves = putSurfaceOnBox(mesh, box, 0.5);
  EXPECT_EQ(moves.removedTets, 2);
  EXPECT_EQ(moves.refused, 0);
  ASSERT_EQ(mesh.tets.size(), 6u);
  ASSERT_EQ(mesh.points.size(), 8u);
  EXPECT_TRUE(std::all_of(mesh.labels.begin(), mesh.labels.end(), [](int32_t l) { return l == 0; }));
  const SurfaceFigures figures = surfaceFigures(mesh, box, 0.0);
  EXPECT_EQ(figures.facesOffTheSides, 0u);
  EXPECT_EQ(figures.pointsOutside, 0u);
  EXPECT_NEAR(figures.volume, 1.0, 1e-12);
}

}  // namespace
