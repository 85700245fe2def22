// Bridges and cuts between mesh pieces: on meshes of voxels cut into 4 x 4 x 4 unit cubes of the six
// tets around their diagonal, labelled with their voxel's label and then changed by hand, the
// components of each label are counted through shared faces here, on their own, and every tet
// that changed label is checked to hold no voxel centre of the label it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fidelity/ComponentRepairs.h"
#include "fidelity/LabelComponents.h"
#include "tests/fidelity/LabelGridFixture.h"
#include "tests/support/CubeRowMesh.h"

namespace {

constexpr int kCubes = 4;
constexpr std::array<double, 3> kVoxel = {kCubes, kCubes, kCubes};

IndexedTetMesh voxelMesh(const fidelitytest::Grid& grid) {
  return testsupport::cubeGrid(static_cast<int>(kCubes * grid.size[0]), static_cast<int>(kCubes * grid.size[1]),
                               static_cast<int>(kCubes * grid.size[2]), [&grid](int i, int j, int k) {
                                 return grid.material[static_cast<size_t>(i / kCubes + grid.size[0] *
                                                                          (j / kCubes + grid.size[1] * (k / kCubes)))];
                               });
}

// The tets of the cubes from `from` to `to` (cube coordinates, ends included) take label.
void setCubes(IndexedTetMesh& mesh, const fidelitytest::Grid& grid, std::array<int, 3> from, std::array<int, 3> to,
              int32_t label) {
  const int nx = static_cast<int>(kCubes * grid.size[0]), ny = static_cast<int>(kCubes * grid.size[1]);
  for (int k = from[2]; k <= to[2]; ++k)
    for (int j = from[1]; j <= to[1]; ++j)
      for (int i = from[0]; i <= to[0]; ++i)
        for (int o = 0; o < 6; ++o) mesh.labels[static_cast<size_t>(6 * (i + nx * (j + ny * k)) + o)] = label;
}

// The corners of tet t but the one skipped, sorted.
std::array<int32_t, 3> faceOf(const IndexedTetMesh& mesh, size_t t, int skip) {
  std::array<int32_t, 3> face;
  int n = 0;
  for (int c = 0; c < 4; ++c) {
    if (c != skip) face[n++] = mesh.tets[t][c];
  }
  std::sort(face.begin(), face.end());
  return face;
}

// Components of label's tets joined through shared faces, by a flood over a map of faces.
int faceComponents(const IndexedTetMesh& mesh, int32_t label) {
  std::map<std::array<int32_t, 3>, std::vector<size_t>> faces;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.labels[t] != label) continue;
    for (int skip = 0; skip < 4; ++skip) faces[faceOf(mesh, t, skip)].push_back(t);
  }
  std::vector<int> seen(mesh.tets.size(), 0);
  int components = 0;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.labels[t] != label || seen[t] != 0) continue;
    ++components;
    std::vector<size_t> stack = {t};
    seen[t] = 1;
    while (!stack.empty()) {
      const size_t x = stack.back();
      stack.pop_back();
      for (int skip = 0; skip < 4; ++skip) {
        for (const size_t y : faces[faceOf(mesh, x, skip)]) {
          if (seen[y] == 0) {
            seen[y] = 1;
            stack.push_back(y);
          }
        }
      }
    }
  }
  return components;
}

double determinant(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  const Vector3 u = b - a, v = c - a, w = d - a;
  return u.x * (v.y * w.z - v.z * w.y) - u.y * (v.x * w.z - v.z * w.x) + u.z * (v.x * w.y - v.y * w.x);
}

// The tets whose label changed from before and that hold (inside or on their boundary) a voxel
// centre of the label they had: none may.
int tetsDroppingAVoxel(const fidelitytest::Grid& grid, const IndexedTetMesh& before, const IndexedTetMesh& after) {
  int dropping = 0;
  for (size_t t = 0; t < after.tets.size(); ++t) {
    if (after.labels[t] == before.labels[t]) continue;
    Vector3 p[4];
    for (int c = 0; c < 4; ++c) p[c] = after.points[after.tets[t][c]];
    for (int64_t k = 0; k < grid.size[2]; ++k)
      for (int64_t j = 0; j < grid.size[1]; ++j)
        for (int64_t i = 0; i < grid.size[0]; ++i) {
          if (grid.material[static_cast<size_t>(i + grid.size[0] * (j + grid.size[1] * k))] != before.labels[t]) continue;
          const Vector3 x((i + 0.5) * kCubes, (j + 0.5) * kCubes, (k + 0.5) * kCubes);
          const bool inside = determinant(x, p[1], p[2], p[3]) >= 0 && determinant(p[0], x, p[2], p[3]) >= 0 &&
                              determinant(p[0], p[1], x, p[3]) >= 0 && determinant(p[0], p[1], p[2], x) >= 0;
          dropping += inside ? 1 : 0;
        }
  }
  return dropping;
}

TEST(ComponentRepairsTest, PiecesOfOneImageComponentAreBridgedAndJoinedComponentsCut) {
  struct Voxel {
    std::array<int64_t, 3> at;
    uint8_t label;
  };
  struct Cubes {
    std::array<int, 3> from, to;
    int32_t label;
  };
  struct Case {
    const char* name;
    std::vector<Voxel> voxels;  // in a 5 x 4 x 4 grid of label 0
    std::vector<Cubes> changed;  // in the mesh of the grid
    int32_t label;               // whose face components are counted
    int before, after;
    int64_t bridges, cuts;
  };
  const Case cases[] = {
      // The function of label 1 stays below label 0's at a corner or an edge its voxels share alone.
      {"voxels meeting at a corner", {{{1, 1, 1}, 1}, {{2, 2, 2}, 1}}, {}, 1, 2, 1, 1, 0},
      {"voxels meeting at an edge", {{{1, 1, 1}, 1}, {{2, 2, 1}, 1}}, {}, 1, 2, 1, 1, 0},
      {"two labels crossing at one edge", {{{1, 1, 1}, 1}, {{2, 2, 1}, 1}, {{2, 1, 1}, 2}, {{1, 2, 1}, 2}}, {}, 1, 2,
       1, 2, 0},
      // A neck the lattice cut: the face layer of voxel (1, 1, 1) towards (2, 1, 1) taken by label 0.
      {"a neck cut across faces", {{{1, 1, 1}, 1}, {{2, 1, 1}, 1}}, {{{7, 4, 4}, {7, 7, 7}, 0}}, 1, 2, 1, 1, 0},
      {"components apart stay apart", {{{1, 1, 1}, 1}, {{3, 1, 1}, 1}}, {}, 1, 2, 2, 0, 0},
      // A row of cubes of label 1 across the voxel of label 2 between its two components.
      {"a neck through another label's voxel", {{{1, 1, 1}, 1}, {{2, 1, 1}, 2}, {{3, 1, 1}, 1}},
       {{{8, 4, 4}, {11, 4, 4}, 1}}, 1, 1, 2, 0, 1},
      {"the cut joins the label of its voxel", {{{1, 1, 1}, 1}, {{2, 1, 1}, 2}, {{3, 1, 1}, 1}},
       {{{8, 4, 4}, {11, 4, 4}, 1}}, 2, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fidelitytest::Grid grid(5, 4, 4, 3);
    for (const Voxel& v : c.voxels) grid.at(v.at[0], v.at[1], v.at[2]) = v.label;
    IndexedTetMesh mesh = voxelMesh(grid);
    for (const Cubes& cubes : c.changed) setCubes(mesh, grid, cubes.from, cubes.to, cubes.label);
    const IndexedTetMesh before = mesh;
    EXPECT_EQ(faceComponents(mesh, c.label), c.before);
    const Quarvel::RepairedComponents repairs = Quarvel::repairComponents(grid.view(), kVoxel, mesh);
    EXPECT_EQ(faceComponents(mesh, c.label), c.after);
    EXPECT_EQ(repairs.bridges.made, c.bridges);
    EXPECT_EQ(repairs.cuts.made, c.cuts);
    EXPECT_EQ(tetsDroppingAVoxel(grid, before, mesh), 0);
    EXPECT_TRUE(mesh.points == before.points);
    for (const Quarvel::MaterialComponents& entry : Quarvel::compareComponents(grid.view(), kVoxel, mesh)) {
      EXPECT_TRUE(entry.lostComponentVoxels.empty());
      EXPECT_TRUE(entry.mergedComponentVoxels.empty());
    }
  }
}

// A random three-label grid meshed voxel by voxel splits its components wherever voxels meet at an
// edge or a corner alone: the bridges join them all, merge none and split nothing across
// faces, lose no image component, drop no voxel centre, and 1, 3 and 4 threads give the same tets.
TEST(ComponentRepairsTest, RandomVoxelsAreBridgedTheSameOnEveryThreadCount) {
  std::mt19937 random(11);
  fidelitytest::Grid grid(9, 8, 7, 5);
  // Labels 1 to 4 sparse in label 0 (7 % of the voxels each), so that they make many small
  // components, most of them joined at edges and corners.
  for (uint8_t& m : grid.material) {
    const unsigned draw = random() % 100;
    m = static_cast<uint8_t>(draw < 28 ? 1 + draw / 7 : 0);
  }
  const IndexedTetMesh before = voxelMesh(grid);
  struct Counts {
    int64_t split = 0, contact = 0, merged = 0, lost = 0;
  };
  const auto counts = [&](const IndexedTetMesh& mesh) {
    Counts found;
    for (const Quarvel::MaterialComponents& entry : Quarvel::compareComponents(grid.view(), kVoxel, mesh)) {
      found.split += static_cast<int64_t>(entry.splitComponentVoxels.size());
      found.contact += static_cast<int64_t>(entry.contactSplitComponentVoxels.size());
      found.merged += static_cast<int64_t>(entry.mergedComponentVoxels.size());
      found.lost += static_cast<int64_t>(entry.lostComponentVoxels.size());
    }
    return found;
  };
  const Counts was = counts(before);
  ASSERT_GT(was.contact, 10);
  IndexedTetMesh single = before;
  const Quarvel::PieceRepairs first = Quarvel::repairComponents(grid.view(), kVoxel, single, 1).bridges;
  const Counts now = counts(single);
  EXPECT_EQ(now.contact, 0);
  EXPECT_EQ(now.split, 0);
  EXPECT_EQ(now.merged, was.merged);
  EXPECT_EQ(now.lost, was.lost);
  EXPECT_EQ(tetsDroppingAVoxel(grid, before, single), 0);
  for (const int threads : {3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    IndexedTetMesh several = before;
    const Quarvel::PieceRepairs again = Quarvel::repairComponents(grid.view(), kVoxel, several, threads).bridges;
    EXPECT_EQ(again.made, first.made);
    EXPECT_EQ(again.tets, first.tets);
    EXPECT_TRUE(several.labels == single.labels);
  }
}

}  // namespace
