// The BCC background lattice: exact cover of its box, positive tets, face-to-face, no slivers.
#include "mesh/BccLattice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "mesh/TetMesh.h"
#include "tests/support/MeshChecks.h"

namespace {

struct Case {
  const char* name;
  Vector3 origin;
  Vector3 size;
  double targetLength;
  int cells[3];       // expected cells per axis: max(1, round(D / h))
  double minAngle;    // smallest dihedral angle (degrees) the lattice must keep
};

// Cubic cells give BCC tets (60 and 90 degrees) and boundary tets (45 and 90 degrees); stretched
// cells lower the bound, which each case states.
const Case kCases[] = {
    {"UnitCubeOneCell", {0, 0, 0}, {1, 1, 1}, 2.0, {1, 1, 1}, 44.99},
    {"CubeTwoCellsPerAxis", {0, 0, 0}, {4, 4, 4}, 2.0, {2, 2, 2}, 44.99},
    {"NonCubicBox", {0, 0, 0}, {24, 16, 8}, 2.0, {12, 8, 4}, 44.99},
    {"ThinSlabOneCellInX", {0, 0, 0}, {0.7, 6, 3}, 2.0, {1, 3, 2}, 19.0},
    {"NonIntegerLengthsAndOrigin", {-1.25, 2.5, 0.1}, {5.3, 3.7, 9.1}, 2.0, {3, 2, 5}, 43.0},
    {"FineTargetLength", {0, 0, 0}, {3, 2, 1.5}, 0.5, {6, 4, 3}, 44.99},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

MeshChecks::TetSoup soupOf(const TetMesh& mesh) {
  MeshChecks::TetSoup soup;
  for (const Vertex* v : mesh.verts) soup.points.push_back(v->root()->pos);
  for (const Tet* t : mesh.tets) {
    soup.tets.push_back({t->verts[0]->index, t->verts[1]->index, t->verts[2]->index, t->verts[3]->index});
  }
  return soup;
}

class BccLatticeTest : public ::testing::TestWithParam<Case> {};

TEST_P(BccLatticeTest, CoversBoxWithPositiveFaceToFaceTets) {
  const Case& c = GetParam();
  const BoundingBox box(c.origin, c.size);
  std::unique_ptr<TetMesh> mesh(buildBccLattice(box, c.targetLength, 3));
  ASSERT_NE(mesh, nullptr);
  EXPECT_TRUE(mesh->validate());

  const long long nx = c.cells[0], ny = c.cells[1], nz = c.cells[2];
  const long long cellFaces = (nx + 1) * ny * nz + nx * (ny + 1) * nz + nx * ny * (nz + 1);
  const long long boundaryFaces = 2 * (ny * nz + nx * nz + nx * ny);
  const long long vertexCount = (nx + 1) * (ny + 1) * (nz + 1) + nx * ny * nz + boundaryFaces;
  EXPECT_EQ(static_cast<long long>(mesh->tets.size()), 4 * cellFaces);
  EXPECT_EQ(static_cast<long long>(mesh->verts.size()), vertexCount);

  for (size_t i = 0; i < mesh->verts.size(); ++i) {
    const Vertex* v = mesh->verts[i];
    ASSERT_EQ(v->index, static_cast<int>(i));
    EXPECT_EQ(v->order, 0);
    EXPECT_EQ(v->snappedTo, nullptr);
    EXPECT_FALSE(v->tets.empty());
  }
  for (size_t i = 0; i < mesh->tets.size(); ++i) {
    ASSERT_EQ(mesh->tets[i]->index, static_cast<int>(i));
    EXPECT_EQ(mesh->tets[i]->label, 0);
  }

  const MeshChecks::SoupStats stats = MeshChecks::analyse(soupOf(*mesh), box);
  EXPECT_EQ(stats.cornersOutOfRange, 0u);
  EXPECT_EQ(stats.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(stats.usedVertices, mesh->verts.size());
  // Every box face is split into 4 triangles per boundary cell face.
  EXPECT_EQ(static_cast<long long>(stats.boundaryTriangles), 4 * boundaryFaces);
  EXPECT_EQ(stats.euler(), 1);

  const double boxVolume = c.size.x * c.size.y * c.size.z;
  const double boxSurface = 2.0 * (c.size.x * c.size.y + c.size.y * c.size.z + c.size.x * c.size.z);
  EXPECT_NEAR(stats.signedVolume, boxVolume, 1e-12 * boxVolume);
  EXPECT_NEAR(stats.absoluteVolume, boxVolume, 1e-12 * boxVolume);
  // A hanging vertex or a gap would leave extra one-sided triangles inside the box.
  EXPECT_NEAR(stats.boundaryArea, boxSurface, 1e-12 * boxSurface);

  EXPECT_GT(stats.minDihedral, c.minAngle);
  EXPECT_LT(stats.maxDihedral, 180.0 - c.minAngle);

  EXPECT_GE(mesh->time, 0.0);
  EXPECT_TRUE(std::isfinite(mesh->time));
}

TEST_P(BccLatticeTest, SameInputGivesIdenticalMesh) {
  const Case& c = GetParam();
  const BoundingBox box(c.origin, c.size);
  std::unique_ptr<TetMesh> first(buildBccLattice(box, c.targetLength, 2));
  std::unique_ptr<TetMesh> second(buildBccLattice(box, c.targetLength, 2));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const MeshChecks::TetSoup a = soupOf(*first);
  const MeshChecks::TetSoup b = soupOf(*second);
  ASSERT_EQ(a.points.size(), b.points.size());
  for (size_t i = 0; i < a.points.size(); ++i) ASSERT_EQ(a.points[i], b.points[i]) << "vertex " << i;
  EXPECT_EQ(a.tets, b.tets);
}

// The mesh library's own adjacency must find the same face structure as the independent count.
TEST_P(BccLatticeTest, AdjacencyPairsEveryInteriorFace) {
  const Case& c = GetParam();
  const BoundingBox box(c.origin, c.size);
  std::unique_ptr<TetMesh> mesh(buildBccLattice(box, c.targetLength, 1));
  ASSERT_NE(mesh, nullptr);
  const MeshChecks::SoupStats stats = MeshChecks::analyse(soupOf(*mesh), box);

  ::testing::internal::CaptureStdout();
  mesh->verifyFaces();
  mesh->constructFaces();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("TetMesh IS VALID!"), std::string::npos) << output;

  EXPECT_EQ(mesh->faces.size(), stats.boundaryTriangles + stats.interiorTriangles);
  size_t openSlots = 0;
  for (const Tet* t : mesh->tets) {
    for (const Tet* neighbour : t->tets) openSlots += neighbour == nullptr ? 1 : 0;
  }
  EXPECT_EQ(openSlots, stats.boundaryTriangles);
}

INSTANTIATE_TEST_SUITE_P(Boxes, BccLatticeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(BccLatticeInputTest, RejectsBoxesAndLengthsThatCannotMakeAMesh) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    const char* name;
    BoundingBox box;
    double targetLength;
    int materialCount;
  };
  const Bad kBad[] = {
      {"EmptyBox", BoundingBox({0, 0, 0}, {0, 0, 0}), 2.0, 1},
      {"FlatBox", BoundingBox({0, 0, 0}, {4, 4, 0}), 2.0, 1},
      {"NegativeSize", BoundingBox({0, 0, 0}, {4, -4, 4}), 2.0, 1},
      {"NaNSize", BoundingBox({0, 0, 0}, {4, 4, nan}), 2.0, 1},
      {"InfiniteSize", BoundingBox({0, 0, 0}, {inf, 4, 4}), 2.0, 1},
      {"NaNOrigin", BoundingBox({nan, 0, 0}, {4, 4, 4}), 2.0, 1},
      {"ZeroTarget", BoundingBox({0, 0, 0}, {4, 4, 4}), 0.0, 1},
      {"NegativeTarget", BoundingBox({0, 0, 0}, {4, 4, 4}), -2.0, 1},
      {"NaNTarget", BoundingBox({0, 0, 0}, {4, 4, 4}), nan, 1},
      {"InfiniteTarget", BoundingBox({0, 0, 0}, {4, 4, 4}), inf, 1},
      {"NegativeMaterialCount", BoundingBox({0, 0, 0}, {4, 4, 4}), 2.0, -1},
      // 2000^3 cells would need more tets than an int32 index can number.
      {"TooManyTets", BoundingBox({0, 0, 0}, {4000, 4000, 4000}), 2.0, 1},
  };
  for (const Bad& bad : kBad) {
    SCOPED_TRACE(bad.name);
    EXPECT_EQ(buildBccLattice(bad.box, bad.targetLength, bad.materialCount), nullptr);
  }
}

TEST(BccLatticeInputTest, AcceptsTheSettingsStructWithoutReadingTheSizingField) {
  BccLatticeSettings settings;
  settings.box = BoundingBox({1, 2, 3}, {6, 4, 2});
  settings.targetLength = 2.0;
  settings.materialCount = 4;
  std::unique_ptr<TetMesh> viaStruct(buildBccLattice(settings));
  std::unique_ptr<TetMesh> viaBox(buildBccLattice(settings.box, 2.0, 4));
  ASSERT_NE(viaStruct, nullptr);
  ASSERT_NE(viaBox, nullptr);
  const MeshChecks::TetSoup a = soupOf(*viaStruct);
  const MeshChecks::TetSoup b = soupOf(*viaBox);
  EXPECT_EQ(a.tets, b.tets);
  ASSERT_EQ(a.points.size(), b.points.size());
  for (size_t i = 0; i < a.points.size(); ++i) EXPECT_EQ(a.points[i], b.points[i]);
}

// Cubic cells: the same edge on every axis, ceil(D / h) cells, the lattice reaching past the box's
// max corner by less than a cell where D is not a multiple of h, and exactly the box where it is.
struct CubicCase {
  const char* name;
  Vector3 origin;
  Vector3 size;
  double targetLength;
  int cells[3];
};

const CubicCase kCubicCases[] = {
    {"MultiplesFitExactly", {0, 0, 0}, {8, 4, 6}, 2.0, {4, 2, 3}},
    {"OddSidesReachPast", {0, 0, 0}, {7, 5, 3}, 2.0, {4, 3, 2}},
    {"OneVoxel", {0, 0, 0}, {1, 1, 1}, 2.0, {1, 1, 1}},
    {"ShiftedOrigin", {-1.5, 2.25, 10}, {5.3, 2, 0.7}, 1.0, {6, 2, 1}},
};

TEST(BccLatticeCubicTest, CellsAreCubesFromTheOriginAndReachPastOnlyWhereNeeded) {
  for (const CubicCase& c : kCubicCases) {
    SCOPED_TRACE(c.name);
    BccLatticeSettings settings;
    settings.box = BoundingBox(c.origin, c.size);
    settings.targetLength = c.targetLength;
    settings.materialCount = 2;
    settings.cubicCells = true;
    std::unique_ptr<TetMesh> mesh(buildBccLattice(settings));
    ASSERT_NE(mesh, nullptr);

    const long long nx = c.cells[0], ny = c.cells[1], nz = c.cells[2];
    const long long cellFaces = (nx + 1) * ny * nz + nx * (ny + 1) * nz + nx * ny * (nz + 1);
    EXPECT_EQ(static_cast<long long>(mesh->tets.size()), 4 * cellFaces);

    // Every vertex sits on the half-cell grid from the origin; the far corner is the box's own
    // where the side is a multiple of the cell, else less than a cell past it.
    const Vector3 high = settings.box.maxCorner();
    Vector3 reach = c.origin;
    for (const Vertex* v : mesh->verts) {
      for (int axis = 0; axis < 3; ++axis) {
        const double steps = (v->pos[axis] - c.origin[axis]) / (0.5 * c.targetLength);
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << v->pos.toString();
        reach[axis] = std::max(reach[axis], v->pos[axis]);
      }
    }
    for (int axis = 0; axis < 3; ++axis) {
      const double expected = c.origin[axis] + c.cells[axis] * c.targetLength;
      EXPECT_NEAR(reach[axis], expected, 1e-12);
      EXPECT_GE(reach[axis], high[axis]);
      EXPECT_LT(reach[axis], high[axis] + c.targetLength);
      if (std::fabs(expected - high[axis]) < 1e-12) {
        EXPECT_EQ(reach[axis], high[axis]);
      }
    }

    // Still positive, face-to-face, filling the lattice's own box; BCC tets keep 60 and 90
    // degrees and the boundary closure 45 and 90.
    const BoundingBox latticeBox(c.origin, reach - c.origin);
    const MeshChecks::SoupStats stats = MeshChecks::analyse(soupOf(*mesh), latticeBox, 1e-12);
    EXPECT_EQ(stats.inverted + stats.zeroVolume + stats.overSharedTriangles + stats.sameSidePairs, 0u);
    EXPECT_EQ(stats.pointsOutsideBox, 0u);
    const double latticeVolume = latticeBox.size.x * latticeBox.size.y * latticeBox.size.z;
    EXPECT_NEAR(stats.signedVolume, latticeVolume, 1e-9 * latticeVolume);
    EXPECT_GT(stats.minDihedral, 44.99);
    EXPECT_LT(stats.maxDihedral, 90.01);
  }
}

TEST(BccLatticeCubicTest, MultiplesGiveTheSameLatticeAsStretchedCells) {
  BccLatticeSettings settings;
  settings.box = BoundingBox({1, 2, 3}, {6, 4, 2});
  settings.targetLength = 2.0;
  settings.materialCount = 1;
  std::unique_ptr<TetMesh> stretched(buildBccLattice(settings));
  settings.cubicCells = true;
  std::unique_ptr<TetMesh> cubic(buildBccLattice(settings));
  ASSERT_NE(stretched, nullptr);
  ASSERT_NE(cubic, nullptr);
  const MeshChecks::TetSoup a = soupOf(*stretched);
  const MeshChecks::TetSoup b = soupOf(*cubic);
  EXPECT_EQ(a.tets, b.tets);
  ASSERT_EQ(a.points.size(), b.points.size());
  for (size_t i = 0; i < a.points.size(); ++i) EXPECT_EQ(a.points[i], b.points[i]);
}

TEST(BccLatticeCubicTest, CentrePlaneThatMeetsTheBoxSideLiesExactlyOnIt) {
  // 4.5 cells of 0.3: five cubes, whose last centre plane is the box's side. Computed from the
  // lattice's own extent, 1.5 * 9 / 10, it would land one rounding step outside the box.
  BccLatticeSettings settings;
  settings.box = BoundingBox({0, 0, 0}, {(5 - 0.5) * 0.3, 0.6, 0.6});
  settings.targetLength = 0.3;
  settings.materialCount = 1;
  settings.cubicCells = true;
  std::unique_ptr<TetMesh> mesh(buildBccLattice(settings));
  ASSERT_NE(mesh, nullptr);
  const double side = settings.box.maxCorner().x;
  size_t onSide = 0, nearSide = 0;
  for (const Vertex* v : mesh->verts) {
    if (v->pos.x == side) ++onSide;
    if (v->pos.x != side && std::fabs(v->pos.x - side) < 1e-6) ++nearSide;
  }
  // The 2 x 2 cell centres of the last layer and the 8 box-face centres beside them.
  EXPECT_EQ(onSide, 12u);
  EXPECT_EQ(nearSide, 0u);
}

}  // namespace
