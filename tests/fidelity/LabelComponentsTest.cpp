// Label components: 26-connected voxels in the image, tets across faces in the mesh, the image
// components a mesh keeps and loses, and the merge of small components into the label around
// them; on grids small enough to check by hand and on a speckled one checked by a flood fill.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <queue>
#include <random>
#include <vector>

#include "fidelity/LabelComponents.h"

namespace {

using Quarvel::LabelGrid;

struct Grid {
  std::array<int64_t, 3> size;
  std::vector<uint8_t> material;
  int materials;
  Grid(int64_t nx, int64_t ny, int64_t nz, int count)
      : size{nx, ny, nz}, material(static_cast<size_t>(nx * ny * nz), 0), materials(count) {}
  uint8_t& at(int64_t i, int64_t j, int64_t k) { return material[static_cast<size_t>(i + size[0] * (j + size[1] * k))]; }
  LabelGrid view() const { return LabelGrid{size, material.data(), materials}; }
};

// The voxel box [i0, i1) x [j0, j1) x [k0, k1) of unit voxels as 6 tets per voxel-aligned box
// (its corners only), labelled material; appended to mesh.
void addBox(IndexedTetMesh& mesh, const std::array<double, 3>& low, const std::array<double, 3>& high, int material) {
  const int32_t base = static_cast<int32_t>(mesh.points.size());
  for (int c = 0; c < 8; ++c) {
    mesh.points.push_back(Vector3((c & 1) ? high[0] : low[0], (c & 2) ? high[1] : low[1], (c & 4) ? high[2] : low[2]));
  }
  const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (const auto& order : orders) {
    int corner = 0;
    std::array<int32_t, 4> tet;
    tet[0] = base;
    for (int step = 0; step < 3; ++step) {
      corner |= 1 << order[step];
      tet[step + 1] = base + corner;
    }
    mesh.tets.push_back(tet);
    mesh.labels.push_back(material);
  }
}

TEST(LabelComponentsTest, VoxelsJoinThroughFacesEdgesAndCornersAlike) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> voxels;  // of material 1 in a 4^3 grid of material 0
    int32_t components;
  };
  const Case cases[] = {{"one voxel", {{1, 1, 1}}, 1},
                        {"face neighbours", {{1, 1, 1}, {2, 1, 1}}, 1},
                        {"edge neighbours", {{1, 1, 1}, {2, 2, 1}}, 1},
                        {"corner neighbours", {{0, 0, 0}, {1, 1, 1}}, 1},
                        {"one voxel apart", {{0, 0, 0}, {2, 0, 0}}, 2},
                        {"diagonal staircase back", {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 1}}, 1},
                        {"corners of the grid", {{0, 0, 0}, {3, 3, 3}, {0, 3, 0}}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid(4, 4, 4, 2);
    for (const auto& v : c.voxels) grid.at(v[0], v[1], v[2]) = 1;
    const Quarvel::ImageComponents found = Quarvel::findImageComponents(grid.view());
    int32_t ones = 0;
    int64_t voxels = 0;
    for (size_t m = 0; m < found.material.size(); ++m) {
      if (found.material[m] == 1) {
        ++ones;
        voxels += found.voxels[m];
      }
    }
    EXPECT_EQ(ones, c.components);
    EXPECT_EQ(voxels, static_cast<int64_t>(c.voxels.size()));
    // Numbered by first voxel: the first voxel of the grid starts component 0.
    EXPECT_EQ(found.componentOf[0], 0);
  }
}

// A flood fill, written apart from the union-find, agrees on a speckled grid of three labels.
TEST(LabelComponentsTest, SpeckledGridAgreesWithAFloodFill) {
  Grid grid(23, 17, 11, 3);
  std::mt19937 random(19);
  for (uint8_t& m : grid.material) m = static_cast<uint8_t>(random() % 100 < 70 ? 0 : 1 + random() % 2);
  const Quarvel::ImageComponents found = Quarvel::findImageComponents(grid.view());
  std::vector<int32_t> filled(grid.material.size(), -1);
  int32_t next = 0;
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  for (int64_t start = 0; start < static_cast<int64_t>(filled.size()); ++start) {
    if (filled[start] >= 0) continue;
    std::queue<int64_t> queue;
    queue.push(start);
    filled[start] = next;
    while (!queue.empty()) {
      const int64_t v = queue.front();
      queue.pop();
      const int64_t i = v % nx, j = (v / nx) % ny, k = v / (nx * ny);
      for (int dk = -1; dk <= 1; ++dk)
        for (int dj = -1; dj <= 1; ++dj)
          for (int di = -1; di <= 1; ++di) {
            const int64_t a = i + di, b = j + dj, c = k + dk;
            if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
            const int64_t w = a + nx * (b + ny * c);
            if (filled[w] < 0 && grid.material[w] == grid.material[v]) {
              filled[w] = next;
              queue.push(w);
            }
          }
    }
    ++next;
  }
  // Both number components by their first voxel, so the numbers themselves agree.
  EXPECT_EQ(static_cast<int32_t>(found.material.size()), next);
  EXPECT_TRUE(found.componentOf == filled);
}

TEST(LabelComponentsTest, TetsJoinOnlyAcrossFacesOfTheirLabel) {
  struct Case {
    const char* name;
    std::array<double, 3> secondLow;
    int secondMaterial;
    int32_t components;
  };
  // Two unit boxes: the second beside the first across a face, an edge or a corner.
  const Case cases[] = {{"shared face, one label", {1, 0, 0}, 0, 1},
                        {"shared face, two labels", {1, 0, 0}, 1, 2},
                        {"shared edge", {1, 1, 0}, 0, 2},
                        {"shared corner", {1, 1, 1}, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTetMesh mesh;
    addBox(mesh, {0, 0, 0}, {1, 1, 1}, 0);
    addBox(mesh, c.secondLow, {c.secondLow[0] + 1, c.secondLow[1] + 1, c.secondLow[2] + 1}, c.secondMaterial);
    // The boxes share positions, not points: weld them so that faces are found by their corners.
    std::vector<int32_t> weld(mesh.points.size());
    for (size_t p = 0; p < mesh.points.size(); ++p) {
      weld[p] = static_cast<int32_t>(p);
      for (size_t q = 0; q < p; ++q) {
        if (mesh.points[q] == mesh.points[p]) {
          weld[p] = weld[q];
          break;
        }
      }
    }
    for (auto& tet : mesh.tets)
      for (int32_t& corner : tet) corner = weld[corner];
    const Quarvel::MeshComponents found = Quarvel::findMeshComponents(mesh);
    EXPECT_EQ(static_cast<int32_t>(found.material.size()), c.components);
    EXPECT_EQ(found.tets[0], c.components == 1 ? 12 : 6);
  }
}

// Voxels of spacing 2 x 1 x 0.5; label 1 has two components, one covered by a box of its label,
// one (of three voxels) covered by nothing; label 2's voxel lies under a box of label 1.
TEST(LabelComponentsTest, ImageComponentsNoTetOfTheirLabelCoversAreLost) {
  Grid grid(6, 4, 4, 3);
  grid.at(0, 0, 0) = 1;
  grid.at(1, 0, 0) = 1;
  for (int k = 0; k < 3; ++k) grid.at(5, 3, k) = 1;
  grid.at(3, 0, 0) = 2;
  const std::array<double, 3> spacing = {2.0, 1.0, 0.5};
  IndexedTetMesh mesh;
  addBox(mesh, {0, 0, 0}, {4, 1, 0.5}, 1);
  addBox(mesh, {6, 0, 0}, {8, 1, 0.5}, 1);  // over voxel (3, 0, 0), of label 2
  const std::vector<Quarvel::MaterialComponents> result = Quarvel::compareComponents(grid.view(), spacing, mesh);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[1].imageComponents, 2);
  EXPECT_EQ(result[1].meshComponents, 2);
  EXPECT_EQ(result[1].voxels, 5);
  EXPECT_EQ(result[1].tets, 12);
  EXPECT_EQ(result[1].lostComponentVoxels, (std::vector<int64_t>{3}));
  EXPECT_EQ(result[2].imageComponents, 1);
  EXPECT_EQ(result[2].meshComponents, 0);
  EXPECT_EQ(result[2].lostComponentVoxels, (std::vector<int64_t>{1}));
  EXPECT_EQ(result[2].lostVoxels(), 1);
  // Label 0 fills the rest, in one piece, and no tet of label 0 exists.
  EXPECT_EQ(result[0].imageComponents, 1);
  EXPECT_EQ(result[0].lostComponentVoxels.size(), 1u);
}

TEST(LabelComponentsTest, SmallComponentsMergeIntoTheLabelAroundThemMost) {
  // 5 x 5 x 3 grid: label 1 fills z = 0 and 1, label 2 fills z = 2. A one-voxel island of label 3
  // at (2, 2, 1) has five face neighbours of label 1 and one of label 2; a two-voxel island of
  // label 3 at (0..1, 0, 2) lies in label 2 with label 1 under it.
  Grid grid(5, 5, 3, 4);
  for (int64_t k = 0; k < 3; ++k)
    for (int64_t j = 0; j < 5; ++j)
      for (int64_t i = 0; i < 5; ++i) grid.at(i, j, k) = k < 2 ? 1 : 2;
  grid.at(2, 2, 1) = 3;
  grid.at(0, 0, 2) = 3;
  grid.at(1, 0, 2) = 3;
  struct Case {
    int64_t minimum;
    int64_t components;
    int64_t voxels;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{2, 1, 1}, Case{3, 2, 3}}) {
    SCOPED_TRACE(c.minimum);
    std::vector<uint8_t> material = grid.material;
    const Quarvel::MergedComponents merged = Quarvel::mergeSmallComponents(grid.size, material, 4, c.minimum);
    EXPECT_EQ(merged.components, c.components);
    EXPECT_EQ(merged.voxels, c.voxels);
    const auto at = [&](int64_t i, int64_t j, int64_t k) { return material[static_cast<size_t>(i + 5 * (j + 5 * k))]; };
    EXPECT_EQ(at(2, 2, 1), c.minimum >= 2 ? 1 : 3);
    // The pair's face neighbours outside it: three of label 2 in its layer, two of label 1 under
    // it: label 2 wins.
    EXPECT_EQ(at(0, 0, 2), c.minimum >= 3 ? 2 : 3);
    EXPECT_EQ(at(1, 0, 2), c.minimum >= 3 ? 2 : 3);
  }
  // A grid of one label has nothing around it to merge into.
  std::vector<uint8_t> single(27, 0);
  EXPECT_EQ(Quarvel::mergeSmallComponents({3, 3, 3}, single, 1, 100).components, 0);
}

}  // namespace
