// Label components: 26-connected voxels in the image, tets across faces in the mesh, the image
// components a mesh keeps and loses, and the merge of small components into the label around
// them; on grids small enough to check by hand and on a speckled one checked by a flood fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "fidelity/LabelComponents.h"
#include "tests/fidelity/LabelGridFixture.h"
#include "tests/improve/ImproveFixtures.h"

namespace {

using Quarvel::LabelGrid;

using fidelitytest::Grid;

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

// A flood fill, written apart from the union-find, agrees on a speckled grid of three labels, and
// on a grid of long runs (stripes along x broken by specks, where runs join far from their
// ends), on every thread count: the slabs of the grid and their seams change nothing.
TEST(LabelComponentsTest, SpeckledGridAgreesWithAFloodFill) {
  for (const bool stripes : {false, true}) {
  for (const int threads : {1, 2, 3, 8}) {
  SCOPED_TRACE(std::string(stripes ? "stripes" : "speckle") + ", threads " + std::to_string(threads));
  Grid grid(23, 17, 11, 3);
  std::mt19937 random(19);
  for (size_t v = 0; v < grid.material.size(); ++v) {
    uint8_t& m = grid.material[v];
    if (stripes) {
      const size_t row = v / 23;
      m = static_cast<uint8_t>(random() % 100 < 8 ? random() % 3 : (row % 3 == 0 ? 1 : row % 5 == 0 ? 2 : 0));
    } else {
      m = static_cast<uint8_t>(random() % 100 < 70 ? 0 : 1 + random() % 2);
    }
  }
  const Quarvel::ImageComponents found = Quarvel::findImageComponents(grid.view(), threads);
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
  std::vector<int64_t> voxels(static_cast<size_t>(next), 0);
  for (size_t v = 0; v < filled.size(); ++v) {
    ++voxels[static_cast<size_t>(filled[v])];
    EXPECT_EQ(found.material[static_cast<size_t>(filled[v])], grid.material[v]);
  }
  EXPECT_EQ(found.voxels, voxels);
  }
  }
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

// How mesh pieces and image components correspond, on unit voxels of label 1 in label 0: each
// case meshes some boxes of label 1 (boxes never share points, so each is a mesh component).
TEST(LabelComponentsTest, PiecesAndComponentsMatchOneToOneOrSayHowNot) {
  struct Box {
    std::array<double, 3> low, high;
  };
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> voxels;  // of label 1 in a 6 x 4 x 4 grid
    std::vector<Box> boxes;
    std::vector<int64_t> lost, split, contact, merged;
    int32_t leaving, stray;
  };
  const Case cases[] = {
      {"one box over a pair", {{1, 1, 1}, {2, 1, 1}}, {{{1, 1, 1}, {3, 2, 2}}}, {}, {}, {}, {}, 0, 0},
      {"a pair in two boxes", {{1, 1, 1}, {2, 1, 1}}, {{{1, 1, 1}, {2, 2, 2}}, {{2, 1, 1}, {3, 2, 2}}}, {}, {2}, {}, {}, 0, 0},
      {"a diagonal pair in two boxes", {{1, 1, 1}, {2, 2, 1}}, {{{1, 1, 1}, {2, 2, 2}}, {{2, 2, 1}, {3, 3, 2}}}, {}, {}, {2}, {}, 0, 0},
      {"a sliver split off", {{1, 1, 1}, {2, 1, 1}}, {{{1, 1, 1}, {3, 2, 2}}, {{2.6, 1.1, 1.1}, {2.9, 1.3, 1.3}}}, {}, {2}, {}, {}, 0, 0},
      {"two voxels apart in one box", {{1, 1, 1}, {3, 1, 1}}, {{{1, 1, 1}, {4, 2, 2}}}, {}, {}, {}, {1, 1}, 0, 0},
      {"a sliver of a lost voxel", {{1, 1, 1}, {4, 2, 2}}, {{{1, 1, 1}, {2, 2, 2}}, {{4.1, 2.1, 2.1}, {4.3, 2.3, 2.3}}}, {1}, {}, {}, {}, 1, 0},
      {"a sliver in label 0", {{1, 1, 1}}, {{{1, 1, 1}, {2, 2, 2}}, {{4.1, 2.1, 2.1}, {4.3, 2.3, 2.3}}}, {}, {}, {}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid(6, 4, 4, 2);
    for (const auto& v : c.voxels) grid.at(v[0], v[1], v[2]) = 1;
    IndexedTetMesh mesh;
    for (const Box& box : c.boxes) addBox(mesh, box.low, box.high, 1);
    for (const int threads : {1, 3}) {
      const std::vector<Quarvel::MaterialComponents> result =
          Quarvel::compareComponents(grid.view(), {1.0, 1.0, 1.0}, mesh, threads);
      const Quarvel::MaterialComponents& one = result[1];
      EXPECT_EQ(one.meshComponents, static_cast<int32_t>(c.boxes.size()));
      EXPECT_EQ(one.lostComponentVoxels, c.lost);
      EXPECT_EQ(one.splitComponentVoxels, c.split);
      EXPECT_EQ(one.contactSplitComponentVoxels, c.contact);
      EXPECT_EQ(one.mergedComponentVoxels, c.merged);
      EXPECT_EQ(one.lostLeavingPieces, c.leaving);
      EXPECT_EQ(one.strayMeshComponents, c.stray);
      const bool oneToOne = c.split.empty() && c.contact.empty() && c.merged.empty() && c.leaving == 0 && c.stray == 0;
      EXPECT_EQ(one.matchesImage(), oneToOne);
      if (oneToOne) {
        EXPECT_EQ(one.meshComponents, one.imageComponents - static_cast<int32_t>(one.lostComponentVoxels.size()));
      }
    }
  }
}

// Tets whose corners and edges pass through voxel centres (cubes of 2 voxels split into six
// tets, their corners at voxel centres): a centre on a corner, an edge or a face counts as inside,
// and the components kept are those a test of every centre against every tet finds, on every
// thread count.
TEST(LabelComponentsTest, CentresOnCornersEdgesAndFacesOfTetsCount) {
  Grid grid(12, 12, 12, 3);
  std::mt19937 random(5);
  for (uint8_t& m : grid.material) m = static_cast<uint8_t>(random() % 100 < 55 ? 0 : 1 + random() % 2);
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(5, [&](const Vector3& c) {
    const int64_t i = static_cast<int64_t>(2.0 * c.x + 0.5), j = static_cast<int64_t>(2.0 * c.y + 0.5),
                  k = static_cast<int64_t>(2.0 * c.z + 0.5);
    return static_cast<int>(grid.at(i, j, k) == 0 ? (i + j + k) % 3 : grid.at(i, j, k));
  });
  // Every other lattice point moves by a little, so that the tets around the points kept put
  // their faces and edges through those voxel centres at coordinates that round.
  ImproveFixtures::jitter(mesh, 0.15, [](const Vector3& p) {
    const bool keep = (static_cast<int>(p.x) + static_cast<int>(p.y) + static_cast<int>(p.z)) % 2 == 0;
    return std::array<bool, 3>{keep, keep, keep};
  });
  for (Vector3& p : mesh.points) p = p * 2.0 + Vector3(0.5, 0.5, 0.5);
  const Quarvel::ImageComponents image = Quarvel::findImageComponents(grid.view());
  std::vector<uint8_t> kept(image.material.size(), 0);
  const auto orient = [](const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
    return (b - a).dot((c - a).cross(d - a));
  };
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const auto& c = mesh.tets[t];
    const Vector3 p[4] = {mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
    for (int64_t v = 0; v < static_cast<int64_t>(grid.material.size()); ++v) {
      if (grid.material[v] != mesh.labels[t]) continue;
      const Vector3 x(v % 12 + 0.5, (v / 12) % 12 + 0.5, v / 144 + 0.5);
      const double sign = orient(p[0], p[1], p[2], p[3]) < 0 ? -1.0 : 1.0;
      if (sign * orient(x, p[1], p[2], p[3]) >= 0 && sign * orient(p[0], x, p[2], p[3]) >= 0 &&
          sign * orient(p[0], p[1], x, p[3]) >= 0 && sign * orient(p[0], p[1], p[2], x) >= 0) {
        kept[static_cast<size_t>(image.componentOf[v])] = 1;
      }
    }
  }
  std::vector<std::vector<int64_t>> lost(3);
  for (size_t c = 0; c < kept.size(); ++c) {
    if (!kept[c]) lost[static_cast<size_t>(image.material[c])].push_back(image.voxels[c]);
  }
  for (std::vector<int64_t>& list : lost) std::sort(list.begin(), list.end(), std::greater<int64_t>());
  for (const int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    const std::vector<Quarvel::MaterialComponents> result =
        Quarvel::compareComponents(grid.view(), {1.0, 1.0, 1.0}, mesh, threads);
    for (int m = 0; m < 3; ++m) EXPECT_EQ(result[m].lostComponentVoxels, lost[m]) << "label " << m;
  }
}

// Tets from a mesh of islands, each with one voxel centre on an edge (the midpoint of two of its
// corners), where the crossings of the centres' row with the faces round out of order: the one
// voxel of label 1 is kept.
TEST(LabelComponentsTest, ACentreOnAnEdgeIsKeptWhereTheCrossingsRoundOutOfOrder) {
  struct Case {
    std::array<int, 3> voxel;
    std::array<Vector3, 4> corners;
  };
  const Case cases[] = {
      {{45, 1, 1},
       {Vector3(45, 1, 1), Vector3(44.915336298082792, 3.0811243645492161, 1.1666666666666647), Vector3(46, 2, 2),
        Vector3(46, 2, 0)}},
      {{1, 8, 0},
       {Vector3(2, 7.7928932280691967, 1.7928932280691972), Vector3(2, 8, 0), Vector3(1, 7, 1), Vector3(1, 9, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voxel[0]);
    Grid grid(48, 12, 4, 2);
    grid.at(c.voxel[0], c.voxel[1], c.voxel[2]) = 1;
    IndexedTetMesh mesh;
    mesh.points.assign(c.corners.begin(), c.corners.end());
    mesh.tets.push_back({0, 1, 2, 3});
    mesh.labels.push_back(1);
    const std::vector<Quarvel::MaterialComponents> result = Quarvel::compareComponents(grid.view(), {1.0, 1.0, 1.0}, mesh);
    EXPECT_TRUE(result[1].lostComponentVoxels.empty());
  }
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

// Per material, the voxel counts of the image components (the union-find's, checked against a
// flood fill above) whose voxels lie in more than one of the given pieces, largest first.
std::vector<std::vector<int64_t>> componentsOverSeveralPieces(const Quarvel::ImageComponents& image,
                                                              const std::vector<int32_t>& pieceOf, int materials) {
  std::vector<int32_t> firstPiece(image.material.size(), -1);
  std::vector<int> split(image.material.size(), 0);
  for (size_t v = 0; v < pieceOf.size(); ++v) {
    const size_t c = static_cast<size_t>(image.componentOf[v]);
    if (firstPiece[c] < 0) firstPiece[c] = pieceOf[v];
    if (firstPiece[c] != pieceOf[v]) split[c] = 1;
  }
  std::vector<std::vector<int64_t>> found(static_cast<size_t>(materials));
  for (size_t c = 0; c < split.size(); ++c) {
    if (split[c]) found[static_cast<size_t>(image.material[c])].push_back(image.voxels[c]);
  }
  for (std::vector<int64_t>& list : found) std::sort(list.begin(), list.end(), std::greater<int64_t>());
  return found;
}

// Every voxel of a speckled grid as six tets of its label, welded: no component is lost, the mesh
// components are the 6-connected ones (tets meet across voxel faces only), and every thread
// count gives the same figures.
TEST(LabelComponentsTest, VoxelMeshKeepsEveryComponentOnEveryThreadCount) {
  Grid grid(14, 11, 9, 3);
  std::mt19937 random(7);
  for (uint8_t& m : grid.material) m = static_cast<uint8_t>(random() % 100 < 60 ? 0 : 1 + random() % 2);
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  // A cube of unit cubes over the grid, each cube's tets of its voxel's label (those past the grid
  // of material 3, which the grid does not have), scaled to voxels of 2 x 1 x 0.5.
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(static_cast<int>(std::max({nx, ny, nz})), [&](const Vector3& c) {
    const int64_t i = static_cast<int64_t>(c.x), j = static_cast<int64_t>(c.y), k = static_cast<int64_t>(c.z);
    return i < nx && j < ny && k < nz ? static_cast<int>(grid.at(i, j, k)) : 3;
  });
  for (Vector3& p : mesh.points) p = Vector3(p.x * 2.0, p.y, p.z * 0.5);
  // 6-connected components per label, by a flood fill.
  std::vector<int32_t> faceComponents(3, 0);
  std::vector<uint8_t> seen(grid.material.size(), 0);
  std::vector<int32_t> pieceOf(grid.material.size(), -1);
  int32_t pieces = 0;
  for (int64_t start = 0; start < static_cast<int64_t>(seen.size()); ++start) {
    if (seen[start]) continue;
    ++faceComponents[grid.material[start]];
    ++pieces;
    std::queue<int64_t> queue;
    queue.push(start);
    seen[start] = 1;
    while (!queue.empty()) {
      const int64_t v = queue.front();
      queue.pop();
      pieceOf[static_cast<size_t>(v)] = pieces;
      const int64_t at[3] = {v % nx, (v / nx) % ny, v / (nx * ny)};
      const int64_t extent[3] = {nx, ny, nz};
      const int64_t steps[3] = {1, nx, nx * ny};
      for (int a = 0; a < 3; ++a)
        for (const int d : {-1, 1}) {
          if (at[a] + d < 0 || at[a] + d >= extent[a]) continue;
          const int64_t w = v + d * steps[a];
          if (!seen[w] && grid.material[w] == grid.material[v]) {
            seen[w] = 1;
            queue.push(w);
          }
        }
    }
  }
  const std::vector<std::vector<int64_t>> splitByFaces =
      componentsOverSeveralPieces(Quarvel::findImageComponents(grid.view()), pieceOf, 3);
  const std::array<double, 3> spacing = {2.0, 1.0, 0.5};
  const std::vector<Quarvel::MaterialComponents> one = Quarvel::compareComponents(grid.view(), spacing, mesh, 1);
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(one[m].lostComponentVoxels.empty());
    EXPECT_EQ(one[m].meshComponents, faceComponents[m]);
    EXPECT_LE(one[m].imageComponents, one[m].meshComponents);
    EXPECT_EQ(one[m].tets, 6 * one[m].voxels);
    // An image component joined through edges or corners alone lies in several face-connected
    // pieces: split where its voxels meet at edges or corners, never across a face, never merged,
    // and every piece holds voxel centres.
    EXPECT_EQ(one[m].contactSplitComponentVoxels, splitByFaces[m]);
    EXPECT_TRUE(one[m].splitComponentVoxels.empty());
    if (m > 0) {
      EXPECT_FALSE(splitByFaces[m].empty());
    }
    EXPECT_TRUE(one[m].mergedComponentVoxels.empty());
    EXPECT_EQ(one[m].strayMeshComponents, 0);
    EXPECT_EQ(one[m].lostLeavingPieces, 0);
  }
  // Label 1 left out of the comparison: its image figures stay, as if it had no tet; the other
  // labels' figures are those of the whole comparison.
  const std::vector<Quarvel::MaterialComponents> without =
      Quarvel::compareComponents(grid.view(), spacing, mesh, 3, {true, false, true});
  EXPECT_EQ(without[1].imageComponents, one[1].imageComponents);
  EXPECT_EQ(without[1].meshComponents, 0);
  EXPECT_EQ(without[1].tets, 0);
  EXPECT_EQ(static_cast<int32_t>(without[1].lostComponentVoxels.size()), one[1].imageComponents);
  for (const int m : {0, 2}) {
    EXPECT_EQ(without[m].meshComponents, one[m].meshComponents);
    EXPECT_EQ(without[m].lostComponentVoxels, one[m].lostComponentVoxels);
    EXPECT_EQ(without[m].contactSplitComponentVoxels, one[m].contactSplitComponentVoxels);
  }
  const Quarvel::MeshComponents serial = Quarvel::findMeshComponents(mesh, 1);
  for (const int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    const std::vector<Quarvel::MaterialComponents> many = Quarvel::compareComponents(grid.view(), spacing, mesh, threads);
    for (int m = 0; m < 3; ++m) {
      EXPECT_EQ(many[m].imageComponents, one[m].imageComponents);
      EXPECT_EQ(many[m].meshComponents, one[m].meshComponents);
      EXPECT_EQ(many[m].lostComponentVoxels, one[m].lostComponentVoxels);
      EXPECT_EQ(many[m].splitComponentVoxels, one[m].splitComponentVoxels);
      EXPECT_EQ(many[m].contactSplitComponentVoxels, one[m].contactSplitComponentVoxels);
      EXPECT_EQ(many[m].mergedComponentVoxels, one[m].mergedComponentVoxels);
      EXPECT_EQ(many[m].lostLeavingPieces, one[m].lostLeavingPieces);
      EXPECT_EQ(many[m].strayMeshComponents, one[m].strayMeshComponents);
    }
    EXPECT_TRUE(Quarvel::findMeshComponents(mesh, threads).componentOf == serial.componentOf);
    // The face-joined labelling numbers the flood fill's pieces alike.
    const Quarvel::ImageComponents parts = Quarvel::findImageComponents(grid.view(), threads, Quarvel::VoxelLinks::Faces);
    std::vector<int32_t> numbered(pieceOf.size());
    for (size_t v = 0; v < pieceOf.size(); ++v) numbered[v] = pieceOf[v] - 1;
    EXPECT_TRUE(parts.componentOf == numbered);
  }
}

}  // namespace
