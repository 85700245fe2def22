// Steps of the graded lattice worth testing alone: the octree forest with its weak balance, and
// the tets it gives, all in integer lattice units (half the finest cell width) so every
// orientation and volume is exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace detail {

// A lattice point in units of half the finest cell width: finest cell corners are even, finest
// cell centres odd on every axis.
using LatticePoint = std::array<int64_t, 3>;
// An octant by level (0 = finest) and its index among the octants of that level on each axis.
using OctantIndex = std::array<int64_t, 3>;

// Octant indices and lattice points are packed into 64 bits, 21 per axis (z lowest).
constexpr int kPackedAxisBits = 21;
constexpr uint64_t kPackedAxisMask = (uint64_t{1} << kPackedAxisBits) - 1;
inline uint64_t packLatticePoint(const LatticePoint& p) {
  return (static_cast<uint64_t>(p[0]) << (2 * kPackedAxisBits)) | (static_cast<uint64_t>(p[1]) << kPackedAxisBits) |
         static_cast<uint64_t>(p[2]);
}

enum class LatticeTetKind : uint8_t { Bcc, BisectedBcc, QuadrisectedBcc, HalfPyramid };

// One tet of the lattice, positively oriented: det(c1 - c0, c2 - c0, c3 - c0) > 0. level is the
// level of the octant it is built from (width 2^(level + 1) lattice units).
struct LatticeTet {
  std::array<LatticePoint, 4> corners;
  LatticeTetKind kind;
  int level;
};

// A forest of cubic roots, each 2^rootLevel finest cells wide, over a region of whole finest
// cells from the origin; roots along an axis: ceil(cells / 2^rootLevel). Octants wholly outside
// the region are never in the tree; an octant that reaches past it (it straddles the region's
// far side) always has every child inside the region and makes no tets itself. Any other octant
// may have any subset of its children; every octant's parent is in the tree.
class Octree {
 public:
  Octree(const std::array<int64_t, 3>& regionCells, int rootLevel);

  int rootLevel() const { return topLevel; }
  const std::array<int64_t, 3>& regionCells() const { return region; }
  // Octants of a level along each axis that meet the region.
  int64_t octantsAlong(int axis, int level) const;
  // True when the octant lies in the forest and meets the region.
  bool inRegion(int level, const OctantIndex& octant) const;
  // True when the octant meets the region and reaches past its far side.
  bool straddles(int level, const OctantIndex& octant) const;
  bool contains(int level, const OctantIndex& octant) const;
  // Adds the octant and every missing ancestor (and the children inside the region of each added
  // octant that straddles its side). Octants outside the region are ignored.
  void insert(int level, const OctantIndex& octant);
  // Adds every child inside the region of an octant of level 1 or more (and the octant itself).
  void split(int level, const OctantIndex& octant);
  bool hasChild(int level, const OctantIndex& octant, int childBits) const;

  // Weak balance: every octant that meets the interior of an octree edge shorter than half its
  // width gets each child that meets that edge, until no octant needs one.
  void balance();

  size_t octantCount() const;
  // The octants of one level, sorted by (z, y, x) index.
  std::vector<OctantIndex> octants(int level) const;

  static OctantIndex child(const OctantIndex& octant, int childBits);

 private:
  static uint64_t key(const OctantIndex& octant);
  // Adds every child inside the region of a straddling octant, and so on down.
  void fillStraddling(int level, const OctantIndex& octant);
  std::array<int64_t, 3> region;
  int topLevel;
  std::vector<std::unordered_set<uint64_t>> levels;  // by level, packed indices
};

// The octants of a balanced octree that may make tets, in the order latticeTets visits them, with
// the lattice points those tets need. The tets of any run of positions depend on nothing else, so
// runs may be made at once and joined in order.
class LatticeTetWalk {
 public:
  explicit LatticeTetWalk(const Octree& tree);
  size_t octantCount() const { return order.size(); }
  // Every corner and centre of an octant in the region; tets may also use boundary face centres.
  size_t latticePointCount() const { return vertices.size(); }
  // Appends the tets of the octants at positions [begin, end) of the order.
  void appendTets(size_t begin, size_t end, std::vector<LatticeTet>& out) const;

 private:
  const Octree& tree;
  std::unordered_set<uint64_t> vertices;  // packed lattice points
  std::vector<std::pair<int, OctantIndex>> order;
};

// The tets of a balanced octree, every octant taking its share (but those that straddle the
// region's side, whose children fill them): BCC tets between same-size octants (bisected where an
// edge of the shared face has a midpoint), bisected and quadrisected tets around a face that has a
// centre vertex, and half-pyramids towards a larger octant or the region's boundary (a finest
// cell's boundary face takes its centre, as in the uniform lattice). They fill the region exactly.
// Octants are visited by their minimum corner in (z, y, x) order, coarser first, faces in the
// order -x, +x, -y, +y, -z, +z: where every cell is of the finest width the list is the uniform
// cubic lattice's, tet for tet and corner for corner.
std::vector<LatticeTet> latticeTets(const Octree& tree);
// The same tets, handed over one at a time in the same order.
void forEachLatticeTet(const Octree& tree, const std::function<void(const LatticeTet&)>& sink);

// The dominant material at the corners ((n + 1) per axis) and the centres (n per axis) of the
// finest cells over the forest, x fastest.
struct LatticeLabels {
  std::array<int64_t, 3> cells = {0, 0, 0};
  std::vector<uint8_t> corners;
  std::vector<uint8_t> centres;
};

// Finest cells that must stay at the finest width because a lattice edge there joins points of
// different material: a cell whose corners and centre disagree, the face neighbour across a face
// whose corners disagree, and the three face neighbours around a corner that disagrees with the
// centre. Then every lattice edge whose ends differ lies in uniform BCC tets of finest cells.
// One flag per finest cell, x fastest.
std::vector<uint8_t> interfaceCells(const LatticeLabels& labels);

}  // namespace detail
