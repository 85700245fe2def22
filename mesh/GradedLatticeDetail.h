// Steps of the graded lattice worth testing alone: the octree forest with its weak balance, and
// the tets it gives, all in integer lattice units (half the finest cell width) so every
// orientation and volume is exact.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Quarvel {
class ParallelRunner;
}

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

// A set of packed keys by open addressing. The octree and the lattice points are looked up far
// more often than they grow, and a node-based set spends most of those look-ups on cache misses.
// Iterating gives no particular order.
class PackedSet {
 public:
  static constexpr uint64_t kEmpty = ~uint64_t{0};  // never a packed key: the top bit stays clear

  // Slots for n keys without growing.
  void reserve(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots.size()) rehash(capacity);
  }
  bool contains(uint64_t key) const {
    if (slots.empty()) return false;
    for (size_t slot = home(key);; slot = (slot + 1) & mask) {
      if (slots[slot] == key) return true;
      if (slots[slot] == kEmpty) return false;
    }
  }
  // True when the key was not there before.
  bool insert(uint64_t key) {
    if (2 * (count + 1) > slots.size()) rehash(slots.empty() ? 16 : 2 * slots.size());
    for (size_t slot = home(key);; slot = (slot + 1) & mask) {
      if (slots[slot] == key) return false;
      if (slots[slot] == kEmpty) {
        slots[slot] = key;
        ++count;
        return true;
      }
    }
  }
  size_t size() const { return count; }
  template <typename Visit>
  void forEach(const Visit& visit) const {
    for (uint64_t k : slots) {
      if (k != kEmpty) visit(k);
    }
  }
  // The home slot of a key in a table of 2^(64 - shift) slots (Fibonacci hashing).
  static size_t homeSlot(uint64_t key, int shift) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
  }

 private:
  size_t home(uint64_t key) const { return homeSlot(key, shift); }
  void rehash(size_t capacity) {
    std::vector<uint64_t> old = std::move(slots);
    slots.assign(capacity, kEmpty);
    mask = capacity - 1;
    shift = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift;
    count = 0;
    for (uint64_t k : old) {
      if (k != kEmpty) insert(k);
    }
  }

  std::vector<uint64_t> slots;
  size_t mask = 0;
  int shift = 64;
  size_t count = 0;
};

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
  // Octants of this level and finer close the region's boundary with a centre on each boundary
  // face, as the uniform lattice's cells do; coarser ones with half-pyramids where they can.
  int centredBoundaryLevel() const { return centredBoundary; }
  void setCentredBoundaryLevel(int level) { centredBoundary = level; }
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
  // width gets each child that meets that edge, until no octant needs one. A runner looks for the
  // missing octants on its threads; the tree is the same either way.
  void balance(const Quarvel::ParallelRunner* runner = nullptr);

  size_t octantCount() const;
  // The octants of one level, sorted by (z, y, x) index.
  std::vector<OctantIndex> octants(int level) const;
  // visit(octant) for the octants of one level, in no particular order.
  template <typename Visit>
  void forEachOctant(int level, const Visit& visit) const {
    if (level < 0 || level > topLevel) return;
    levels[level].forEach([&visit](uint64_t k) {
      visit(OctantIndex{static_cast<int64_t>((k >> (2 * kPackedAxisBits)) & kPackedAxisMask),
                        static_cast<int64_t>((k >> kPackedAxisBits) & kPackedAxisMask),
                        static_cast<int64_t>(k & kPackedAxisMask)});
    });
  }

  static OctantIndex child(const OctantIndex& octant, int childBits);

 private:
  static uint64_t key(const OctantIndex& octant);
  // Appends the level + 1 octants the weak balance needs around a level octant that are not in the
  // tree yet (the same one may come more than once).
  void missingAround(int level, const OctantIndex& octant, std::vector<OctantIndex>& out) const;
  // Adds every child inside the region of a straddling octant, and so on down.
  void fillStraddling(int level, const OctantIndex& octant);
  std::array<int64_t, 3> region;
  int topLevel;
  int centredBoundary = 0;
  std::vector<PackedSet> levels;  // by level, packed indices
};

// The octants of a balanced octree that may make tets, in the order latticeTets visits them, with
// the lattice points those tets need. The tets of any run of positions depend on nothing else, so
// runs may be made at once and joined in order.
class LatticeTetWalk {
 public:
  explicit LatticeTetWalk(const Octree& tree, const Quarvel::ParallelRunner* runner = nullptr);
  size_t octantCount() const { return order.size(); }
  // Every corner and centre of an octant in the region; tets may also use boundary face centres.
  size_t latticePointCount() const { return vertices.size(); }
  // Appends the tets of the octants at positions [begin, end) of the order.
  void appendTets(size_t begin, size_t end, std::vector<LatticeTet>& out) const;

 private:
  const Octree& tree;
  PackedSet vertices;  // packed lattice points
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
