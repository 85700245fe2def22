// The graded lattice: weak balance, and tets that are positive, face to face, of the four kinds,
// and fill the forest exactly, on hand-built octrees and on lattices graded by a field.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry/AbstractField.h"
#include "geometry/ParallelRunner.h"
#include "mesh/BccLattice.h"
#include "mesh/GradedLattice.h"
#include "mesh/GradedLatticeDetail.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshChecks.h"

namespace {

using detail::LatticePoint;
using detail::LatticeTet;
using detail::LatticeTetKind;
using detail::OctantIndex;
using detail::Octree;

int64_t det(const LatticePoint& a, const LatticePoint& b, const LatticePoint& c, const LatticePoint& d) {
  int64_t u[3], v[3], w[3];
  for (int i = 0; i < 3; ++i) {
    u[i] = b[i] - a[i];
    v[i] = c[i] - a[i];
    w[i] = d[i] - a[i];
  }
  return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

int64_t squaredLength(const LatticePoint& a, const LatticePoint& b) {
  int64_t s = 0;
  for (int i = 0; i < 3; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// A tet's kind and octant width (lattice units) from its shape alone: the sorted squared edge
// lengths, in units of (w / 2)^2, are BCC {3,3,3,3,4,4}, bisected {1,2,2,3,3,4}, quadrisected
// {1,1,1,2,2,3} and half-pyramid {3,3,3,4,4,8}.
struct Shape {
  bool known = false;
  LatticeTetKind kind = LatticeTetKind::Bcc;
  int64_t width = 0;
};

Shape classify(const LatticeTet& t) {
  std::array<int64_t, 6> lengths{};
  int n = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) lengths[n++] = squaredLength(t.corners[i], t.corners[j]);
  std::sort(lengths.begin(), lengths.end());
  struct Signature {
    LatticeTetKind kind;
    std::array<int64_t, 6> units;
  };
  const Signature signatures[] = {{LatticeTetKind::Bcc, {3, 3, 3, 3, 4, 4}},
                                  {LatticeTetKind::BisectedBcc, {1, 2, 2, 3, 3, 4}},
                                  {LatticeTetKind::QuadrisectedBcc, {1, 1, 1, 2, 2, 3}},
                                  {LatticeTetKind::HalfPyramid, {3, 3, 3, 4, 4, 8}}};
  Shape shape;
  for (const Signature& s : signatures) {
    if (lengths[0] % s.units[0] != 0) continue;
    const int64_t q = lengths[0] / s.units[0];
    bool match = true;
    for (int i = 0; i < 6; ++i) match = match && lengths[i] == s.units[i] * q;
    const int64_t half = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(q))));
    if (!match || half * half != q) continue;
    shape.known = true;
    shape.kind = s.kind;
    shape.width = 2 * half;
  }
  return shape;
}

// 6 times the volume of each kind, for octant width w: w^3/12, w^3/24, w^3/48 and w^3/12.
int64_t sixVolume(LatticeTetKind kind, int64_t w) {
  switch (kind) {
    case LatticeTetKind::Bcc:
    case LatticeTetKind::HalfPyramid:
      return w * w * w / 2;
    case LatticeTetKind::BisectedBcc:
      return w * w * w / 4;
    case LatticeTetKind::QuadrisectedBcc:
      return w * w * w / 8;
  }
  return 0;
}

struct Verdict {
  std::map<LatticeTetKind, int64_t> kinds;
  int64_t unknownShapes = 0;
  int64_t wrongKind = 0;
  int64_t wrongVolume = 0;
  int64_t notPositive = 0;
  int64_t summedSixVolume = 0;
  MeshChecks::SoupStats soup;
};

// Everything judged from the tets' integer corners, without the lattice code.
Verdict judge(const std::vector<LatticeTet>& tets, const std::array<int64_t, 3>& extent) {
  Verdict verdict;
  MeshChecks::TetSoup soup;
  std::map<LatticePoint, int> index;
  for (const LatticeTet& t : tets) {
    const int64_t d = det(t.corners[0], t.corners[1], t.corners[2], t.corners[3]);
    if (d <= 0) ++verdict.notPositive;
    verdict.summedSixVolume += d;
    const Shape shape = classify(t);
    if (!shape.known) {
      ++verdict.unknownShapes;
    } else {
      ++verdict.kinds[shape.kind];
      if (shape.kind != t.kind || shape.width != (int64_t{2} << t.level)) ++verdict.wrongKind;
      if (d != sixVolume(shape.kind, shape.width)) ++verdict.wrongVolume;
    }
    std::array<int, 4> corners{};
    for (int i = 0; i < 4; ++i) {
      auto [it, added] = index.try_emplace(t.corners[i], static_cast<int>(soup.points.size()));
      if (added) {
        const LatticePoint& p = t.corners[i];
        soup.points.emplace_back(static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]));
      }
      corners[i] = it->second;
    }
    soup.tets.push_back(corners);
  }
  const BoundingBox box(Vector3(0, 0, 0), Vector3(static_cast<double>(extent[0]), static_cast<double>(extent[1]),
                                                  static_cast<double>(extent[2])));
  verdict.soup = MeshChecks::analyse(soup, box);
  return verdict;
}

std::array<int64_t, 3> latticeExtent(const Octree& tree) {
  const std::array<int64_t, 3>& cells = tree.regionCells();
  return {2 * cells[0], 2 * cells[1], 2 * cells[2]};
}

void expectSoundLattice(const Octree& tree, const std::vector<LatticeTet>& tets) {
  const std::array<int64_t, 3> extent = latticeExtent(tree);
  const Verdict v = judge(tets, extent);
  EXPECT_FALSE(tets.empty());
  EXPECT_EQ(v.notPositive, 0);
  EXPECT_EQ(v.unknownShapes, 0);
  EXPECT_EQ(v.wrongKind, 0);
  EXPECT_EQ(v.wrongVolume, 0);
  EXPECT_EQ(v.summedSixVolume, 6 * extent[0] * extent[1] * extent[2]);
  // Face to face: every triangle in one or two tets, two tets see a shared one from both sides,
  // and the one-sided triangles close up into the forest's surface.
  EXPECT_EQ(v.soup.overSharedTriangles, 0u);
  EXPECT_EQ(v.soup.sameSidePairs, 0u);
  EXPECT_EQ(v.soup.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(v.soup.boundaryPointsOffSurface, 0u);
  EXPECT_EQ(v.soup.unpairedBoundaryEdges, 0u);
  EXPECT_DOUBLE_EQ(v.soup.boundaryArea,
                   2.0 * static_cast<double>(extent[0] * extent[1] + extent[1] * extent[2] + extent[0] * extent[2]));
  EXPECT_EQ(v.soup.euler(), 1);
  EXPECT_GE(v.soup.minDihedral, 45.0 - 1e-9);
  EXPECT_LE(v.soup.maxDihedral, 120.0 + 1e-9);
}

// True when an octant of the tree meets the interior of an edge of another octant shorter than
// half its width without having the child there: brute force over all pairs.
int64_t balanceViolations(const Octree& tree) {
  struct Box {
    int level;
    OctantIndex index;
    std::array<int64_t, 3> low;
    int64_t width;
  };
  std::vector<Box> boxes;
  // Octants reaching past the region are split into their children inside it, which stand for them.
  for (int level = 0; level <= tree.rootLevel(); ++level) {
    const int64_t w = int64_t{1} << level;  // in finest cells
    for (const OctantIndex& o : tree.octants(level)) {
      bool straddles = false;
      for (int a = 0; a < 3; ++a) straddles = straddles || (o[a] + 1) * w > tree.regionCells()[a];
      if (!straddles) boxes.push_back({level, o, {o[0] * w, o[1] * w, o[2] * w}, w});
    }
  }
  int64_t violations = 0;
  for (const Box& big : boxes) {
    for (const Box& small : boxes) {
      if (2 * small.width >= big.width) continue;
      // Each edge of the small octant, as a segment; its midpoint (times 2) tells which child of
      // the big octant it runs through when it lies in the big octant's closure.
      for (int a = 0; a < 3; ++a) {
        for (int e = 0; e < 4; ++e) {
          std::array<int64_t, 3> m2{};  // twice the midpoint
          const int b = (a + 1) % 3, d = (a + 2) % 3;
          m2[a] = 2 * small.low[a] + small.width;
          m2[b] = 2 * (small.low[b] + (e & 1) * small.width);
          m2[d] = 2 * (small.low[d] + (e >> 1) * small.width);
          bool inside = true;
          for (int i = 0; i < 3; ++i)
            inside = inside && m2[i] >= 2 * big.low[i] && m2[i] <= 2 * (big.low[i] + big.width);
          if (!inside) continue;
          // Children of the big octant whose closure holds the midpoint.
          for (int c = 0; c < 8; ++c) {
            bool touches = true;
            for (int i = 0; i < 3; ++i) {
              const int64_t lo = 2 * big.low[i] + ((c >> i) & 1) * big.width;
              touches = touches && m2[i] >= lo && m2[i] <= lo + big.width;
            }
            if (touches && !tree.hasChild(big.level, big.index, c)) ++violations;
          }
        }
      }
    }
  }
  return violations;
}

struct OctreeCase {
  const char* name;
  std::array<int64_t, 3> cells;  // the region, in finest cells
  int rootLevel;
  // Octants split in this order (level, index); each split adds all eight children.
  std::vector<std::pair<int, OctantIndex>> splits;
  // Octants added alone, with their ancestors (only the one child on each level).
  std::vector<std::pair<int, OctantIndex>> inserts;
  std::vector<LatticeTetKind> expectedKinds;
};

void PrintTo(const OctreeCase& c, std::ostream* os) { *os << c.name; }

const OctreeCase kOctreeCases[] = {
    {"SingleRoot", {4, 4, 4}, 2, {}, {}, {LatticeTetKind::HalfPyramid}},
    {"UniformSplit", {2, 2, 2}, 1, {{1, {0, 0, 0}}}, {}, {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc}},
    {"RefinedCorner",
     {4, 4, 4},
     2,
     {{2, {0, 0, 0}}, {1, {1, 1, 1}}},
     {},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
    {"RefinedFace",
     {4, 4, 4},
     2,
     {{2, {0, 0, 0}}, {1, {0, 0, 0}}, {1, {0, 1, 0}}, {1, {0, 0, 1}}, {1, {0, 1, 1}}},
     {},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
    {"RefinedEdge",
     {4, 4, 4},
     2,
     {{2, {0, 0, 0}}, {1, {0, 0, 0}}, {1, {0, 0, 1}}},
     {},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
    // One finest octant deep in a corner: alone it would face octants four times its width.
    {"TwoLevelJumpBalanced",
     {8, 8, 8},
     3,
     {},
     {{0, {3, 3, 3}}},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
    {"PartialChildrenOnly", {4, 4, 4}, 2, {}, {{1, {1, 0, 0}}, {1, {0, 1, 1}}}, {LatticeTetKind::QuadrisectedBcc}},
    {"ForestOfNonCubicBox",
     {12, 8, 4},
     2,
     {{2, {1, 0, 0}}, {1, {3, 1, 0}}},
     {{0, {2, 3, 1}}},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
    // Roots that reach past the region's far side are split down to cells inside it.
    {"RegionNotWholeRoots",
     {5, 3, 6},
     2,
     {},
     {{0, {0, 0, 0}}},
     {LatticeTetKind::Bcc, LatticeTetKind::BisectedBcc, LatticeTetKind::QuadrisectedBcc, LatticeTetKind::HalfPyramid}},
};

class GradedLatticeOctreeTest : public ::testing::TestWithParam<OctreeCase> {};

TEST_P(GradedLatticeOctreeTest, BalancedTreeGivesSoundTetsOfTheFourKinds) {
  const OctreeCase& c = GetParam();
  Octree tree(c.cells, c.rootLevel);
  for (const auto& [level, o] : c.splits) tree.split(level, o);
  for (const auto& [level, o] : c.inserts) tree.insert(level, o);
  tree.balance();
  EXPECT_EQ(balanceViolations(tree), 0);

  const std::vector<LatticeTet> tets = detail::latticeTets(tree);
  expectSoundLattice(tree, tets);
  const Verdict v = judge(tets, latticeExtent(tree));
  for (LatticeTetKind kind : c.expectedKinds) EXPECT_GT(v.kinds.count(kind), 0u) << static_cast<int>(kind);
}

INSTANTIATE_TEST_SUITE_P(Octrees, GradedLatticeOctreeTest, ::testing::ValuesIn(kOctreeCases),
                         [](const ::testing::TestParamInfo<OctreeCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(GradedLatticeTest, BalanceSplitsAnOctantFacingAnOctantFourTimesFiner) {
  Octree tree({8, 8, 8}, 3);
  tree.insert(0, {3, 3, 3});
  EXPECT_GT(balanceViolations(tree), 0);
  // The finest octant's edge from (4, 4, 3) to the root's centre runs along the level-2 octant
  // above it in x and y, which needs its child (level 1) beside that edge.
  EXPECT_FALSE(tree.contains(1, {2, 2, 1}));
  tree.balance();
  EXPECT_EQ(balanceViolations(tree), 0);
  EXPECT_TRUE(tree.contains(1, {2, 2, 1}));
  // The level-2 octant that meets the finest one only at the root's centre stays whole, and so do
  // octants far from it.
  EXPECT_FALSE(tree.contains(1, {2, 2, 2}));
  EXPECT_FALSE(tree.contains(1, {0, 0, 0}));
}

TEST(GradedLatticeTest, RandomOctreesStaySound) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const int rootLevel = 2 + static_cast<int>(random() % 2);
    // Regions of whole roots and of cells that leave the last roots partly outside.
    std::array<int64_t, 3> cells{};
    for (int64_t& n : cells) n = 1 + static_cast<int64_t>(random() % (2 << rootLevel));
    Octree tree(cells, rootLevel);
    const int inserts = 1 + static_cast<int>(random() % 4);
    for (int n = 0; n < inserts; ++n) {
      const int level = static_cast<int>(random() % rootLevel);
      OctantIndex o{};
      for (int a = 0; a < 3; ++a) o[a] = static_cast<int64_t>(random() % tree.octantsAlong(a, level));
      if (random() % 2 == 0 && level > 0) {
        tree.split(level, o);
      } else {
        tree.insert(level, o);
      }
    }
    tree.balance();
    EXPECT_EQ(balanceViolations(tree), 0);
    expectSoundLattice(tree, detail::latticeTets(tree));
  }
}

TEST(GradedLatticeTest, TetOrderIsDeterministic) {
  Octree first({8, 4, 4}, 2);
  Octree second({8, 4, 4}, 2);
  for (Octree* tree : {&first, &second}) {
    tree->insert(0, {5, 2, 1});
    tree->split(2, {0, 0, 0});
    tree->balance();
  }
  const std::vector<LatticeTet> a = detail::latticeTets(first);
  const std::vector<LatticeTet> b = detail::latticeTets(second);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].corners, b[i].corners) << i;
}

TEST(GradedLatticeTest, PackedSetHoldsExactlyWhatWentIn) {
  // Keys at both ends of the packed range, dense runs (which share home slots in a small table)
  // and scattered ones, inserted through several growths, twice over.
  std::mt19937_64 random(7);
  std::vector<uint64_t> keys = {0, 1, detail::kPackedAxisMask, (uint64_t{1} << (3 * detail::kPackedAxisBits)) - 1};
  for (uint64_t k = 0; k < 300; ++k) keys.push_back(1000 + k);
  for (int n = 0; n < 3000; ++n) keys.push_back(random() >> (64 - 3 * detail::kPackedAxisBits));
  detail::PackedSet set;
  std::set<uint64_t> reference;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t k : keys) EXPECT_EQ(set.insert(k), reference.insert(k).second) << k;
  }
  EXPECT_EQ(set.size(), reference.size());
  for (uint64_t k : reference) EXPECT_TRUE(set.contains(k)) << k;
  for (int n = 0; n < 3000; ++n) {
    const uint64_t k = random() >> (64 - 3 * detail::kPackedAxisBits);
    EXPECT_EQ(set.contains(k), reference.count(k) != 0) << k;
  }
  std::vector<uint64_t> visited;
  set.forEach([&visited](uint64_t k) { visited.push_back(k); });
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, std::vector<uint64_t>(reference.begin(), reference.end()));
}

// A forest with clusters of finest octants (each split at level 1) at random places, balanced:
// thousands of octants over several levels, many of them finest.
Octree clusteredOctree(unsigned seed, const Quarvel::ParallelRunner* runner) {
  std::mt19937 random(seed);
  Octree tree({29, 22, 13}, 4);
  for (int n = 0; n < 200; ++n) {
    OctantIndex o{};
    for (int a = 0; a < 3; ++a) o[a] = static_cast<int64_t>(random() % tree.octantsAlong(a, 1));
    tree.split(1, o);
  }
  tree.balance(runner);
  return tree;
}

TEST(GradedLatticeTest, ThreadedBalanceAndWalkGiveTheSameTreeAndTets) {
  const Quarvel::ParallelRunner runner(3);
  for (unsigned seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Octree serial = clusteredOctree(seed, nullptr);
    const Octree threaded = clusteredOctree(seed, &runner);
    // Enough finest octants for the balance to look them up in several chunks.
    ASSERT_GT(serial.octants(0).size(), 2048u);
    ASSERT_EQ(threaded.octantCount(), serial.octantCount());
    for (int level = 0; level <= serial.rootLevel(); ++level) EXPECT_EQ(threaded.octants(level), serial.octants(level));

    // The tets of consecutive runs of octants, of any length, joined in order, are the whole
    // walk's, and the walk is the same whether its points were gathered on threads or not.
    const std::vector<LatticeTet> whole = detail::latticeTets(serial);
    const detail::LatticeTetWalk walk(serial, &runner);
    ASSERT_EQ(walk.octantCount(), detail::LatticeTetWalk(serial).octantCount());
    for (size_t run : {size_t{1}, size_t{7}, size_t{256}, walk.octantCount()}) {
      SCOPED_TRACE("runs of " + std::to_string(run));
      std::vector<LatticeTet> joined;
      for (size_t begin = 0; begin < walk.octantCount(); begin += run) walk.appendTets(begin, begin + run, joined);
      ASSERT_EQ(joined.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(joined[i].corners, whole[i].corners) << i;
        ASSERT_EQ(joined[i].kind, whole[i].kind) << i;
        ASSERT_EQ(joined[i].level, whole[i].level) << i;
      }
    }
  }
}

TEST(GradedLatticeTest, InterfaceCellsMarkTheCellAndItsFaceNeighboursAroundADifferingCorner) {
  detail::LatticeLabels labels;
  labels.cells = {3, 3, 3};
  labels.corners.assign(4 * 4 * 4, 0);
  labels.centres.assign(3 * 3 * 3, 0);
  // The corner (2, 2, 2) differs: it is the top corner of cell (1, 1, 1).
  labels.corners[(2 * 4 + 2) * 4 + 2] = 1;
  const std::vector<uint8_t> marks = detail::interfaceCells(labels);
  auto marked = [&](int i, int j, int k) { return marks[(k * 3 + j) * 3 + i] != 0; };
  int count = 0;
  for (uint8_t m : marks) count += m;
  // The eight cells around the corner, and face neighbours of each toward the corner that lie
  // in the grid; all of them are among those eight.
  EXPECT_EQ(count, 8);
  EXPECT_TRUE(marked(1, 1, 1));
  EXPECT_TRUE(marked(2, 2, 2));
  EXPECT_FALSE(marked(0, 0, 0));
}

// A field with a given value everywhere, or growing with the distance from a point.
class RadialSize : public Quarvel::AbstractScalarField {
 public:
  RadialSize(Vector3 centreValue, double baseValue, double slopeValue)
      : centre(centreValue), base(baseValue), slope(slopeValue) {}
  double valueAt(double x, double y, double z) const override {
    return base + slope * (Vector3(x, y, z) - centre).length();
  }
  BoundingBox bounds() const override { return BoundingBox(Vector3(0, 0, 0), Vector3(1e9, 1e9, 1e9)); }

 private:
  Vector3 centre;
  double base;
  double slope;
};

struct BuiltLattice {
  std::unique_ptr<TetMesh> mesh;
  ~BuiltLattice() {
    testing::internal::CaptureStdout();
    mesh.reset();
    testing::internal::GetCapturedStdout();
  }
};

MeshChecks::SoupStats analyseMesh(const TetMesh& mesh, const BoundingBox& box) {
  MeshChecks::TetSoup soup;
  for (const Vertex* v : mesh.verts) soup.points.push_back(v->pos);
  for (const Tet* t : mesh.tets) {
    soup.tets.push_back({t->verts[0]->index, t->verts[1]->index, t->verts[2]->index, t->verts[3]->index});
  }
  return MeshChecks::analyse(soup, box);
}

int sphereMaterial(const Vector3& p) { return (p - Vector3(5.0, 5.0, 5.0)).length() < 3.2 ? 1 : 0; }

// A 16-unit box with a sphere of material 1, graded from cells of 1 by a size growing away from
// the sphere's centre, up to cells of 8.
GradedLatticeSettings sphereInBox(const RadialSize& size, double depth = 16.0) {
  GradedLatticeSettings settings;
  settings.box = BoundingBox(Vector3(0, 0, 0), Vector3(16, 16, depth));
  settings.finestWidth = 1.0;
  settings.maximumWidth = 8.0;
  settings.materialCount = 2;
  settings.materialAt = sphereMaterial;
  settings.sizingField = &size;
  return settings;
}

TEST(GradedLatticeTest, InterfaceStaysUniformlyFineAndTheRestGrows) {
  const RadialSize size(Vector3(5, 5, 5), 1.0, 0.5);
  const GradedLatticeSettings settings = sphereInBox(size);
  BuiltLattice lattice{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(lattice.mesh, nullptr);
  const TetMesh& mesh = *lattice.mesh;

  const MeshChecks::SoupStats stats = analyseMesh(mesh, settings.box);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_NEAR(stats.signedVolume, 16.0 * 16.0 * 16.0, 1e-9);
  EXPECT_GE(stats.minDihedral, 45.0 - 1e-9);
  // Far fewer tets than the 12 per cell (plus the surface) of the uniform lattice.
  EXPECT_LT(mesh.tets.size(), 16u * 16 * 16 * 12 / 2);

  for (size_t i = 0; i < mesh.verts.size(); ++i) {
    ASSERT_EQ(mesh.verts[i]->index, static_cast<int>(i));
    EXPECT_EQ(mesh.verts[i]->order, 0);
  }
  // Every tet whose corners disagree on the material is a BCC tet of finest cells: edges of
  // lengths 1 and sqrt(3)/2 only.
  int crossing = 0;
  for (const Tet* t : mesh.tets) {
    bool mixed = false;
    for (int i = 1; i < 4; ++i) mixed = mixed || sphereMaterial(t->verts[i]->pos) != sphereMaterial(t->verts[0]->pos);
    if (!mixed) continue;
    ++crossing;
    double longest = 0.0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) longest = std::max(longest, (t->verts[i]->pos - t->verts[j]->pos).length());
    EXPECT_DOUBLE_EQ(longest, 1.0);
  }
  EXPECT_GT(crossing, 0);
}

TEST(GradedLatticeTest, SamplingOnThreadsGivesTheSameLattice) {
  const RadialSize size(Vector3(5, 5, 5), 1.0, 0.5);
  GradedLatticeSettings settings = sphereInBox(size, 13.5);
  BuiltLattice one{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  settings.threads = 4;
  BuiltLattice four{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(one.mesh, nullptr);
  ASSERT_NE(four.mesh, nullptr);
  ASSERT_EQ(four.mesh->verts.size(), one.mesh->verts.size());
  ASSERT_EQ(four.mesh->tets.size(), one.mesh->tets.size());
  for (size_t i = 0; i < one.mesh->verts.size(); ++i) {
    ASSERT_EQ(four.mesh->verts[i]->pos, one.mesh->verts[i]->pos) << i;
  }
  for (size_t i = 0; i < one.mesh->tets.size(); ++i) {
    for (int c = 0; c < 4; ++c) ASSERT_EQ(four.mesh->tets[i]->verts[c]->index, one.mesh->tets[i]->verts[c]->index) << i;
  }
}

// Two spheres of material 1 and a slab of material 2 in a 24 x 18 x 12 box, graded from cells of 1
// by a size growing away from a point: tens of thousands of tets over four levels, the finest
// along every interface, with a box that is no whole number of roots.
GradedLatticeSettings spheresAndSlab(const RadialSize& size) {
  GradedLatticeSettings settings;
  settings.box = BoundingBox(Vector3(0, 0, 0), Vector3(24, 18, 12));
  settings.finestWidth = 1.0;
  settings.maximumWidth = 8.0;
  settings.materialCount = 3;
  settings.materialAt = [](const Vector3& p) {
    if ((p - Vector3(6.3, 5.1, 4.7)).length() < 3.1 || (p - Vector3(17.5, 11.2, 5.4)).length() < 3.3) return 1;
    return p.z > 9.5 ? 2 : 0;
  };
  settings.sizingField = &size;
  return settings;
}

// Everything the lattice fixes, element for element: vertex positions bit for bit, labels and
// flags, each vertex's tets in order, each tet's corners by index and its label.
void expectSameLattice(const TetMesh& a, const TetMesh& b, int materialCount) {
  ASSERT_EQ(a.verts.size(), b.verts.size());
  ASSERT_EQ(a.tets.size(), b.tets.size());
  for (size_t i = 0; i < a.verts.size(); ++i) {
    const Vertex& v = *a.verts[i];
    const Vertex& w = *b.verts[i];
    ASSERT_EQ(v.index, w.index) << i;
    for (int axis = 0; axis < 3; ++axis) {
      uint64_t p = 0, q = 0;
      std::memcpy(&p, &v.pos[axis], sizeof p);
      std::memcpy(&q, &w.pos[axis], sizeof q);
      ASSERT_EQ(p, q) << "vertex " << i << " axis " << axis;
    }
    ASSERT_EQ(v.label, w.label) << i;
    ASSERT_EQ(std::memcmp(v.labels, w.labels, static_cast<size_t>(materialCount) + 1), 0) << i;
    ASSERT_EQ(v.exterior, w.exterior) << i;
    ASSERT_EQ(v.order, w.order) << i;
    ASSERT_EQ(v.tets.size(), w.tets.size()) << i;
    for (size_t k = 0; k < v.tets.size(); ++k) ASSERT_EQ(v.tets[k]->index, w.tets[k]->index) << "vertex " << i;
  }
  for (size_t t = 0; t < a.tets.size(); ++t) {
    ASSERT_EQ(a.tets[t]->index, b.tets[t]->index) << t;
    ASSERT_EQ(a.tets[t]->label, b.tets[t]->label) << t;
    for (int c = 0; c < 4; ++c) ASSERT_EQ(a.tets[t]->verts[c]->index, b.tets[t]->verts[c]->index) << "tet " << t;
  }
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(std::memcmp(&a.bounds.origin[axis], &b.bounds.origin[axis], sizeof(double)), 0) << axis;
    EXPECT_EQ(std::memcmp(&a.bounds.size[axis], &b.bounds.size[axis], sizeof(double)), 0) << axis;
  }
}

TEST(GradedLatticeTest, EveryThreadCountGivesTheSameLatticeElementForElement) {
  const RadialSize size(Vector3(18, 4, 2), 1.0, 1.0);
  GradedLatticeSettings settings = spheresAndSlab(size);
  BuiltLattice one{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(one.mesh, nullptr);
  // Graded, and large enough that every threaded step works on many chunks.
  EXPECT_GT(one.mesh->tets.size(), 30000u);
  EXPECT_LT(one.mesh->tets.size(), 24u * 18 * 12 * 12 * 3 / 4);
  const MeshChecks::SoupStats stats = analyseMesh(*one.mesh, settings.box);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_NEAR(stats.signedVolume, 24.0 * 18.0 * 12.0, 1e-7);
  for (const Vertex* v : one.mesh->verts) EXPECT_EQ(v->tets.capacity(), v->tets.size());
  // Exact, so the adjacency and incidence builds take their fast passes on it.
  EXPECT_TRUE(one.mesh->validate());
  for (int threads : {3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    settings.threads = threads;
    BuiltLattice other{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
    ASSERT_NE(other.mesh, nullptr);
    expectSameLattice(*one.mesh, *other.mesh, settings.materialCount);
    EXPECT_TRUE(other.mesh->validate());
    // The tets are made as one batch here: each list still gets its room once.
    for (const Vertex* v : other.mesh->verts) ASSERT_EQ(v->tets.capacity(), v->tets.size());
  }
}

// Interface cells found ahead (while a caller computes the sizing field) give the lattice that
// finds them itself; cells found for another lattice, or none at all, are not taken for them.
TEST(GradedLatticeTest, InterfacesFoundAheadGiveTheSameLattice) {
  const RadialSize size(Vector3(18, 4, 2), 1.0, 1.0);
  GradedLatticeSettings settings = spheresAndSlab(size);
  BuiltLattice plain{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(plain.mesh, nullptr);

  // Found for the lattice itself, and for cells of twice the width, whose marks would miss
  // interface cells of this lattice: both give the plain lattice.
  GradedLatticeSettings coarse = settings;
  coarse.finestWidth = 2.0;
  coarse.maximumWidth = 16.0;
  for (const GradedLatticeSettings* foundFor : {&settings, &coarse}) {
    SCOPED_TRACE(foundFor == &settings ? "found for the lattice" : "found for coarser cells");
    GradedLatticeSettings handed = settings;
    handed.interfaces = findGradedLatticeInterfaces(*foundFor);
    ASSERT_NE(handed.interfaces, nullptr);
    BuiltLattice lattice{std::unique_ptr<TetMesh>(buildGradedLattice(handed))};
    ASSERT_NE(lattice.mesh, nullptr);
    expectSameLattice(*plain.mesh, *lattice.mesh, settings.materialCount);
  }

  GradedLatticeSettings noRule = settings;
  noRule.materialAt = nullptr;
  EXPECT_EQ(findGradedLatticeInterfaces(noRule), nullptr);
  GradedLatticeSettings empty = settings;
  empty.box = BoundingBox(Vector3(0, 0, 0), Vector3(0, 1, 1));
  EXPECT_EQ(findGradedLatticeInterfaces(empty), nullptr);
}

TEST(GradedLatticeTest, BoxThatIsNoWholeNumberOfCellsIsCoveredToTheNextCell) {
  GradedLatticeSettings settings;
  settings.box = BoundingBox(Vector3(-1.5, 2.0, 0.25), Vector3(8.5, 4.0, 3.75));
  settings.finestWidth = 1.0;
  settings.maximumWidth = 4.0;
  settings.materialCount = 1;
  BuiltLattice lattice{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(lattice.mesh, nullptr);
  // 9 x 4 x 4 finest cells from the box's minimum corner, under roots of width 4.
  const BoundingBox cells(settings.box.origin, Vector3(9, 4, 4));
  const MeshChecks::SoupStats stats = analyseMesh(*lattice.mesh, cells);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(stats.boundaryPointsOffSurface, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_NEAR(stats.signedVolume, 9.0 * 4.0 * 4.0, 1e-9);
  // Roots reaching past the cells are split down to the cells inside; without a field nothing
  // else is, so the lattice stays coarser than the uniform one (12 tets per cell and more).
  EXPECT_LT(lattice.mesh->tets.size(), 9u * 4 * 4 * 12 / 2);
}

TEST(GradedLatticeTest, AllFinestCellsGiveTheUniformCubicLatticeTetForTet) {
  // Boxes that are and are not whole numbers of cells; cells never wider than the finest width.
  const BoundingBox boxes[] = {BoundingBox(Vector3(0, 0, 0), Vector3(8, 6, 4)),
                               BoundingBox(Vector3(-1, 0.5, 2), Vector3(7, 5, 3.5))};
  for (const BoundingBox& box : boxes) {
    SCOPED_TRACE(box.size.toString());
    GradedLatticeSettings graded;
    graded.box = box;
    graded.finestWidth = 2.0;
    graded.maximumWidth = 2.0;
    graded.materialCount = 2;
    BccLatticeSettings uniform;
    uniform.box = box;
    uniform.targetLength = 2.0;
    uniform.materialCount = 2;
    uniform.cubicCells = true;
    BuiltLattice a{std::unique_ptr<TetMesh>(buildGradedLattice(graded))};
    BuiltLattice b{std::unique_ptr<TetMesh>(buildBccLattice(uniform))};
    ASSERT_NE(a.mesh, nullptr);
    ASSERT_NE(b.mesh, nullptr);
    ASSERT_EQ(a.mesh->verts.size(), b.mesh->verts.size());
    ASSERT_EQ(a.mesh->tets.size(), b.mesh->tets.size());
    for (size_t i = 0; i < a.mesh->verts.size(); ++i) {
      const Vector3& p = a.mesh->verts[i]->pos;
      const Vector3& q = b.mesh->verts[i]->pos;
      ASSERT_TRUE(p.x == q.x && p.y == q.y && p.z == q.z) << i << " " << p.toString() << " " << q.toString();
    }
    for (size_t t = 0; t < a.mesh->tets.size(); ++t) {
      for (int k = 0; k < 4; ++k) ASSERT_EQ(a.mesh->tets[t]->verts[k]->index, b.mesh->tets[t]->verts[k]->index) << t;
    }
  }
}

TEST(GradedLatticeTest, RejectsWhatCannotBeBuilt) {
  struct Case {
    const char* name;
    BoundingBox box;
    double width;
    int materials;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"EmptyBox", BoundingBox(Vector3(0, 0, 0), Vector3(0, 1, 1)), 1.0, 1},
      {"NegativeBox", BoundingBox(Vector3(0, 0, 0), Vector3(1, -1, 1)), 1.0, 1},
      {"ZeroWidth", BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)), 0.0, 1},
      {"NanWidth", BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)), nan, 1},
      {"NegativeMaterials", BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)), 1.0, -1},
      {"TooManyCells", BoundingBox(Vector3(0, 0, 0), Vector3(1e7, 1e7, 1e7)), 1.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GradedLatticeSettings settings;
    settings.box = c.box;
    settings.finestWidth = c.width;
    settings.materialCount = c.materials;
    EXPECT_EQ(buildGradedLattice(settings), nullptr);
  }
}

}  // namespace

namespace {

// The widest and narrowest tet edge of a mesh within a box (by centroid).
std::pair<double, double> edgeRangeIn(const TetMesh& mesh, const BoundingBox& region) {
  double shortest = HUGE_VAL, longest = 0.0;
  for (const Tet* t : mesh.tets) {
    Vector3 centroid(0, 0, 0);
    for (int i = 0; i < 4; ++i) centroid += t->verts[i]->pos * 0.25;
    if (!region.contains(centroid)) continue;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) {
        const double length = (t->verts[i]->pos - t->verts[j]->pos).length();
        shortest = std::min(shortest, length);
        longest = std::max(longest, length);
      }
  }
  return {shortest, longest};
}

}  // namespace

// Cells below the finest width where the detail rule asks for them, down to the minimum width
// (the finest width over a power of two), over a graded lattice with interfaces: still a
// sound, conforming lattice of the whole box, the same for every thread count, and the lattice of
// no detail when nothing asks.
TEST(GradedLatticeTest, DetailSplitsCellsBelowTheFinestWidthWhereItAsks) {
  const RadialSize size(Vector3(18, 4, 2), 1.0, 1.0);
  GradedLatticeSettings settings = spheresAndSlab(size);
  BuiltLattice plain{std::unique_ptr<TetMesh>(buildGradedLattice(settings))};
  ASSERT_NE(plain.mesh, nullptr);

  // Nothing asks: the same lattice, whatever the minimum width.
  GradedLatticeSettings idle = settings;
  idle.minimumWidth = 0.3;
  idle.needsFinerCell = [](const BoundingBox&) { return false; };
  BuiltLattice unchanged{std::unique_ptr<TetMesh>(buildGradedLattice(idle))};
  ASSERT_NE(unchanged.mesh, nullptr);
  expectSameLattice(*plain.mesh, *unchanged.mesh, settings.materialCount);

  // A region that straddles an interface (the slab's side) and one far from any that meets the
  // box's sides (whose faces then close with centres at two widths); a minimum width of 0.3 would
  // give cells of 0.5, 0.25 gives cells of 0.25.
  const BoundingBox nearSlab(Vector3(2, 2, 8), Vector3(3, 3, 3));
  const BoundingBox inside(Vector3(12, 0, 0), Vector3(2, 2, 2));
  GradedLatticeSettings detailed = settings;
  detailed.minimumWidth = 0.25;
  detailed.needsFinerCell = [&](const BoundingBox& cell) {
    for (const BoundingBox* region : {&nearSlab, &inside}) {
      bool meets = true;
      for (int a = 0; a < 3; ++a) {
        meets = meets && cell.origin[a] < region->maxCorner()[a] && region->origin[a] < cell.maxCorner()[a];
      }
      if (meets) return true;
    }
    return false;
  };
  BuiltLattice fine{std::unique_ptr<TetMesh>(buildGradedLattice(detailed))};
  ASSERT_NE(fine.mesh, nullptr);
  const MeshChecks::SoupStats stats = analyseMesh(*fine.mesh, settings.box);
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_NEAR(stats.signedVolume, 24.0 * 18.0 * 12.0, 1e-7);
  EXPECT_GE(stats.minDihedral, 45.0 - 1e-9);
  EXPECT_GT(fine.mesh->tets.size(), plain.mesh->tets.size());
  for (const BoundingBox* region : {&nearSlab, &inside}) {
    const auto [shortest, longest] = edgeRangeIn(*fine.mesh, *region);
    // Cells of 0.25: from the half-diagonal sqrt(3) / 8 between centre and corner (or the 0.125
    // from a centre to a boundary face's centre) to the face diagonal of a half-pyramid.
    EXPECT_GE(shortest, 0.125 - 1e-12);
    EXPECT_LE(shortest, std::sqrt(3.0) / 8.0 + 1e-12);
    EXPECT_LE(longest, 0.25 * std::sqrt(2.0) + 1e-12);
  }
  // Away from both regions the lattice keeps its cells: none of 0.25 there.
  EXPECT_GT(edgeRangeIn(*fine.mesh, BoundingBox(Vector3(18, 12, 1), Vector3(4, 4, 4))).first, 0.25);

  for (int threads : {3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    detailed.threads = threads;
    BuiltLattice other{std::unique_ptr<TetMesh>(buildGradedLattice(detailed))};
    ASSERT_NE(other.mesh, nullptr);
    expectSameLattice(*fine.mesh, *other.mesh, settings.materialCount);
  }
}
