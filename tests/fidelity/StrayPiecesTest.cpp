// Stray pieces: single tets and pairs of a label that hold none of its voxel centres take the label
// around them, a tet holding one keeps its label, and the result is the same for every thread
// count; on meshes of voxels cut into cubes of the six tets around their diagonal, where which tet
// holds which centre can be told by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fidelity/LabelComponents.h"
#include "fidelity/StrayPieces.h"
#include "tests/fidelity/LabelGridFixture.h"
#include "tests/support/CubeRowMesh.h"

namespace {

// Voxels of 2 x 2 x 2, each meshed as 2 x 2 x 2 unit cubes of the six tets around their diagonal,
// labelled with their voxel's material; tet o of cube (i, j, k) visits the corners along the axes
// in the o-th order of x, y and z (testsupport::cubeGrid), from the low corner.
struct VoxelMesh {
  fidelitytest::Grid voxels;
  IndexedTetMesh mesh;

  explicit VoxelMesh(const fidelitytest::Grid& grid) : voxels(grid) {
    mesh = testsupport::cubeGrid(static_cast<int>(2 * voxels.size[0]), static_cast<int>(2 * voxels.size[1]),
                                 static_cast<int>(2 * voxels.size[2]),
                                 [this](int i, int j, int k) { return voxels.at(i / 2, j / 2, k / 2); });
  }
  size_t tet(int64_t i, int64_t j, int64_t k, int order) const {
    return static_cast<size_t>(6 * (i + 2 * voxels.size[0] * (j + 2 * voxels.size[1] * k)) + order);
  }
};

constexpr std::array<double, 3> kVoxel = {2.0, 2.0, 2.0};

TEST(StrayPiecesTest, PiecesWithoutACentreOfTheirLabelTakeTheLabelAround) {
  struct Set {
    std::array<int64_t, 3> cube;
    int order;
    int32_t label;
  };
  struct Case {
    const char* name;
    std::vector<Set> sets;                   // tets relabelled in the mesh of the grid
    std::vector<std::array<int64_t, 3>> ones;  // voxels of material 1 in the grid beside (1, 1, 1)
    int32_t maximumTets;
    int64_t pieces, tets;
    std::vector<int32_t> after;  // the labels of the tets set, afterwards
  };
  // Cube (0, 0, 1) lies in voxel (0, 0, 0) away from its centre (1, 1, 1), which only its
  // tets 0 and 2 (along x and y first) reach, on an edge; every tet of cube (0, 0, 0) holds that
  // centre at its corner. Tets 0 and 1 of a cube share a face.
  const Case cases[] = {
      {"a tet of a label no voxel has", {{{0, 0, 1}, 1, 2}}, {}, 8, 1, 1, {0}},
      {"a tet split off a kept component", {{{0, 0, 1}, 1, 1}}, {}, 8, 1, 1, {0}},
      {"a tet inside another label takes that one", {{{2, 2, 3}, 1, 2}}, {}, 8, 1, 1, {1}},
      {"a tet holding a centre of its label on its corner", {{{0, 0, 0}, 3, 1}}, {{0, 0, 0}}, 8, 0, 0, {1}},
      {"a tet reaching a centre of its label on an edge", {{{0, 0, 1}, 0, 1}}, {{0, 0, 0}}, 8, 0, 0, {1}},
      {"a tet beside that centre", {{{0, 0, 1}, 1, 1}}, {{0, 0, 0}}, 8, 1, 1, {0}},
      {"two neighbours of two labels never swap", {{{0, 0, 1}, 0, 2}, {{0, 0, 1}, 1, 3}}, {}, 8, 2, 2, {0, 0}},
      // Tet 0 of the corner cube has the mesh's boundary, label 0 and tets 1 and 2 across its faces:
      // counting their label 1 would relabel it twice, to 1 and then, as they take 0, to 0.
      {"a tet beside two stray pieces waits for them", {{{0, 0, 0}, 0, 2}, {{0, 0, 0}, 1, 1}, {{0, 0, 0}, 2, 1}}, {}, 8,
       3, 3, {0, 0, 0}},
      {"a piece of two tets", {{{0, 0, 1}, 0, 2}, {{0, 0, 1}, 1, 2}}, {}, 8, 1, 2, {0, 0}},
      {"a piece over the bound stays", {{{0, 0, 1}, 0, 2}, {{0, 0, 1}, 1, 2}}, {}, 1, 0, 0, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fidelitytest::Grid grid(3, 3, 3, 4);
    grid.at(1, 1, 1) = 1;
    VoxelMesh voxels(grid);
    // The grid's other voxels of material 1 are meshed as material 0 but for the tets set.
    for (const auto& v : c.ones) voxels.voxels.at(v[0], v[1], v[2]) = 1;
    std::vector<int32_t> expected = voxels.mesh.labels;
    for (size_t s = 0; s < c.sets.size(); ++s) {
      const size_t t = voxels.tet(c.sets[s].cube[0], c.sets[s].cube[1], c.sets[s].cube[2], c.sets[s].order);
      voxels.mesh.labels[t] = c.sets[s].label;
      expected[t] = c.after[s];
    }
    const Quarvel::RelabelledPieces relabelled =
        Quarvel::relabelStrayPieces(voxels.voxels.view(), kVoxel, voxels.mesh, 1, c.maximumTets);
    EXPECT_EQ(relabelled.pieces, c.pieces);
    EXPECT_EQ(relabelled.tets, c.tets);
    EXPECT_TRUE(voxels.mesh.labels == expected);
  }
}

// Salt noise on the tets of a random three-label grid: every stray piece goes (the components
// found afterwards link every mesh component to a voxel of its label), no image component kept is
// lost, and 1, 3 and 4 threads relabel the same tets.
TEST(StrayPiecesTest, NoiseGoesWithoutLosingAComponentOnEveryThreadCount) {
  std::mt19937 random(7);
  fidelitytest::Grid grid(8, 7, 6, 3);
  for (uint8_t& m : grid.material) m = static_cast<uint8_t>(random() % 3);
  VoxelMesh voxels(grid);
  for (int32_t& label : voxels.mesh.labels) {
    if (random() % 25 == 0) label = static_cast<int32_t>(random() % 3);
  }
  const auto stray = [&](const IndexedTetMesh& mesh) {
    int64_t pieces = 0;
    for (const auto& entry : Quarvel::compareComponents(voxels.voxels.view(), kVoxel, mesh)) {
      pieces += entry.strayMeshComponents + entry.lostLeavingPieces;
    }
    return pieces;
  };
  const auto lost = [&](const IndexedTetMesh& mesh) {
    std::vector<std::vector<int64_t>> lists;
    for (const auto& entry : Quarvel::compareComponents(voxels.voxels.view(), kVoxel, mesh)) {
      lists.push_back(entry.lostComponentVoxels);
    }
    return lists;
  };
  ASSERT_GT(stray(voxels.mesh), 0);
  IndexedTetMesh single = voxels.mesh;
  const Quarvel::RelabelledPieces first = Quarvel::relabelStrayPieces(voxels.voxels.view(), kVoxel, single, 1);
  EXPECT_GT(first.pieces, 0);
  EXPECT_EQ(stray(single), 0);
  EXPECT_TRUE(lost(single) == lost(voxels.mesh));
  for (const int threads : {3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    IndexedTetMesh several = voxels.mesh;
    const Quarvel::RelabelledPieces again = Quarvel::relabelStrayPieces(voxels.voxels.view(), kVoxel, several, threads);
    EXPECT_EQ(again.pieces, first.pieces);
    EXPECT_EQ(again.tets, first.tets);
    EXPECT_TRUE(several.labels == single.labels);
  }
}

}  // namespace
