// The octree forest of the graded lattice: octants per level in hash sets of packed indices, the
// region clipping at the lattice's far sides, and the weak balance.
#include <algorithm>
#include <tuple>
#include <utility>

#include "geometry/ParallelRunner.h"
#include "mesh/GradedLatticeDetail.h"

namespace detail {

Octree::Octree(const std::array<int64_t, 3>& regionCells, int rootLevel)
    : region(regionCells), topLevel(rootLevel), levels(static_cast<size_t>(rootLevel) + 1) {
  for (int64_t k = 0; k < octantsAlong(2, topLevel); ++k) {
    for (int64_t j = 0; j < octantsAlong(1, topLevel); ++j) {
      for (int64_t i = 0; i < octantsAlong(0, topLevel); ++i) insert(topLevel, {i, j, k});
    }
  }
}

int64_t Octree::octantsAlong(int axis, int level) const {
  const int64_t width = int64_t{1} << level;
  return (region[axis] + width - 1) / width;
}

uint64_t Octree::key(const OctantIndex& octant) {
  return (static_cast<uint64_t>(octant[0]) << (2 * kPackedAxisBits)) |
         (static_cast<uint64_t>(octant[1]) << kPackedAxisBits) | static_cast<uint64_t>(octant[2]);
}

OctantIndex Octree::child(const OctantIndex& octant, int childBits) {
  return {2 * octant[0] + (childBits & 1), 2 * octant[1] + ((childBits >> 1) & 1),
          2 * octant[2] + ((childBits >> 2) & 1)};
}

bool Octree::inRegion(int level, const OctantIndex& octant) const {
  if (level < 0 || level > topLevel) return false;
  for (int a = 0; a < 3; ++a) {
    if (octant[a] < 0 || octant[a] >= octantsAlong(a, level)) return false;
  }
  return true;
}

bool Octree::straddles(int level, const OctantIndex& octant) const {
  if (!inRegion(level, octant)) return false;
  for (int a = 0; a < 3; ++a) {
    if (((octant[a] + 1) << level) > region[a]) return true;
  }
  return false;
}

bool Octree::contains(int level, const OctantIndex& octant) const {
  return inRegion(level, octant) && levels[level].contains(key(octant));
}

void Octree::insert(int level, const OctantIndex& octant) {
  if (!inRegion(level, octant)) return;
  OctantIndex o = octant;
  // Ancestors are walked only until one is already present: its own ancestors are then too.
  std::vector<std::pair<int, OctantIndex>> added;
  while (level <= topLevel && levels[level].insert(key(o))) {
    added.push_back({level, o});
    for (int a = 0; a < 3; ++a) o[a] >>= 1;
    ++level;
  }
  for (const auto& [l, a] : added) {
    if (straddles(l, a)) fillStraddling(l, a);
  }
}

void Octree::fillStraddling(int level, const OctantIndex& octant) {
  for (int c = 0; c < 8; ++c) {
    const OctantIndex o = child(octant, c);
    if (!inRegion(level - 1, o)) continue;
    if (levels[level - 1].insert(key(o)) && straddles(level - 1, o)) fillStraddling(level - 1, o);
  }
}

void Octree::split(int level, const OctantIndex& octant) {
  if (level < 1 || !inRegion(level, octant)) return;
  insert(level, octant);
  for (int c = 0; c < 8; ++c) insert(level - 1, child(octant, c));
}

bool Octree::hasChild(int level, const OctantIndex& octant, int childBits) const {
  return level >= 1 && contains(level - 1, child(octant, childBits));
}

size_t Octree::octantCount() const {
  size_t count = 0;
  for (const auto& level : levels) count += level.size();
  return count;
}

std::vector<OctantIndex> Octree::octants(int level) const {
  std::vector<OctantIndex> list;
  if (level < 0 || level > topLevel) return list;
  list.reserve(levels[level].size());
  forEachOctant(level, [&list](const OctantIndex& o) { list.push_back(o); });
  std::sort(list.begin(), list.end(), [](const OctantIndex& p, const OctantIndex& q) {
    return std::make_tuple(p[2], p[1], p[0]) < std::make_tuple(q[2], q[1], q[0]);
  });
  return list;
}

void Octree::balance(const Quarvel::ParallelRunner* runner) {
  // An edge of a level-l octant is met by the octants containing the four finest cells around
  // its start; those of level l + 2 and above must have the child (level l + 1 down) there.
  // Inserting that level-(l + 1) octant adds the whole chain. New octants are coarser than l, so
  // one pass from the finest level up reaches a fixed point. Each level's missing octants are
  // found in chunks against the tree as it stands, then inserted in list order: inserting one
  // that is present already changes nothing, so the tree is the one a single sweep gives.
  constexpr size_t kOctantsPerChunk = 1024;
  const Quarvel::ParallelRunner serial(1);
  const Quarvel::ParallelRunner& workers = runner != nullptr ? *runner : serial;
  for (int level = 0; level + 2 <= topLevel; ++level) {
    const std::vector<OctantIndex> list = octants(level);
    std::vector<std::vector<OctantIndex>> missing(Quarvel::ParallelRunner::chunkCount(list.size(), kOctantsPerChunk));
    workers.forEachChunk(list.size(), kOctantsPerChunk, [&](size_t chunk, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) missingAround(level, list[i], missing[chunk]);
    });
    for (const std::vector<OctantIndex>& found : missing) {
      for (const OctantIndex& o : found) insert(level + 1, o);
    }
  }
}

void Octree::missingAround(int level, const OctantIndex& o, std::vector<OctantIndex>& out) const {
  const int64_t cellWidth = int64_t{1} << level;
  const OctantIndex base = {o[0] * cellWidth, o[1] * cellWidth, o[2] * cellWidth};
  for (int a = 0; a < 3; ++a) {
    const int b = (a + 1) % 3;
    const int d = (a + 2) % 3;
    for (int edge = 0; edge < 4; ++edge) {
      const int64_t lineB = base[b] + (edge & 1) * cellWidth;
      const int64_t lineD = base[d] + (edge >> 1) * cellWidth;
      for (int quadrant = 0; quadrant < 4; ++quadrant) {
        OctantIndex cell = base;
        cell[b] = lineB - (quadrant & 1);
        cell[d] = lineD - (quadrant >> 1);
        if (cell[b] < 0 || cell[d] < 0) continue;
        const OctantIndex up = {cell[0] >> (level + 1), cell[1] >> (level + 1), cell[2] >> (level + 1)};
        if (!inRegion(level + 1, up) || levels[level + 1].contains(key(up))) continue;
        if (out.empty() || out.back() != up) out.push_back(up);
      }
    }
  }
}

}  // namespace detail
