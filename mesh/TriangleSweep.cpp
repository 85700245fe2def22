// The triangle sweep of the face build: every triangle matched with the tet on its other side
// through the groups of its lowest corner, on threads, for meshes with exact tables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/TetMesh.h"

namespace detail {

namespace {

// The triangles of the mesh grouped by their lowest corner: for each vertex in index order, the
// face slots of its tets whose other two corners have higher indices. Each group is a few dozen
// entries, matched by key on its own, so no whole-mesh key array is needed. This relies on exact
// tables (every corner listed at its index in verts, every vertex's tets list holding exactly the
// tets that have it as a corner, once each); the sweep checks that and reports whether it held,
// and the caller falls back to sorting every key otherwise.
struct TriangleSide {
  uint64_t key;  // the two higher corner indices, high word the lower of them
  size_t side;   // 4 * the tet's index + the face slot: the tet's row entry of the corner table
};

// The tables the sweep reads, all made from the tets in one pass: the corners' indices of tet i
// at 4 i to 4 i + 3, and for each vertex the positions of its tets in tet order, as one list
// (tetsAt, from tetsAtFirst[v] to tetsAtFirst[v + 1]). The fill checks each vertex's tets list
// against its row place by place; the sweep then reads only the tables (and the lists of the
// vertices whose rows came out in another order), so it never waits to read a tet: the tets are
// read in tet order alone, which is also the order they lie in memory when made one after
// another, and the sweep only writes their links.
struct SweepTables {
  // Left uninitialised when made: the fill writes every entry, on its threads, so no pass on one
  // thread has to clear them first.
  std::unique_ptr<int32_t[]> cornerIndex;
  std::vector<size_t> tetsAtFirst;
  std::unique_ptr<int32_t[]> tetsAt;
  // Per vertex, nonzero when its tets list and its row differ at some place.
  std::vector<char> unordered;
};

// Prefetches the corner table's rows that the sweep of the vertex some places after vi reads.
void prefetchAhead(const SweepTables& tables, size_t vi) {
  constexpr size_t kRowsAhead = 4;
  if (vi + kRowsAhead + 1 < tables.tetsAtFirst.size()) {
    for (size_t k = tables.tetsAtFirst[vi + kRowsAhead]; k < tables.tetsAtFirst[vi + kRowsAhead + 1]; ++k) {
      __builtin_prefetch(tables.cornerIndex.get() + 4 * static_cast<size_t>(tables.tetsAt[k]));
    }
  }
}

// The distinct triangles of one group and the sides found on each: a small open-addressing
// table over the keys, emptied after each group through the list of triangles it holds. What
// the sweep takes from it (how many sides each triangle has, and the two sides of a pair) does
// not depend on the order of the group or of the list.
class TriangleMatcher {
 public:
  struct Triangle {
    uint64_t key;
    size_t first;   // the first two sides met
    size_t second;
    uint32_t sides;
    uint32_t slot;  // its place in the table
  };

  // Matches the group's entries by key; the result lasts until the next call.
  const std::vector<Triangle>& match(const std::vector<TriangleSide>& group) {
    for (const Triangle& t : triangles) slotOf[t.slot] = kEmpty;
    triangles.clear();
    if (slotOf.size() < 2 * group.size() || slotOf.empty()) {
      size_t size = 64;
      while (size < 2 * group.size()) size *= 2;
      slotOf.assign(size, kEmpty);
    }
    const size_t mask = slotOf.size() - 1;
    for (const TriangleSide& entry : group) {
      size_t slot = static_cast<size_t>((entry.key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
      while (slotOf[slot] != kEmpty && triangles[slotOf[slot]].key != entry.key) slot = (slot + 1) & mask;
      if (slotOf[slot] == kEmpty) {
        slotOf[slot] = static_cast<uint32_t>(triangles.size());
        triangles.push_back({entry.key, entry.side, 0, 1, static_cast<uint32_t>(slot)});
      } else {
        Triangle& t = triangles[slotOf[slot]];
        if (t.sides == 1) t.second = entry.side;
        ++t.sides;
      }
    }
    return triangles;
  }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  std::vector<uint32_t> slotOf;  // table slot -> position in triangles, or kEmpty
  std::vector<Triangle> triangles;
};

// Vertices (and tets) per task of the threaded sweep.
constexpr size_t kSweepGrain = 2048;

// One range of vertices' share of the sweep below.
struct SweepPart {
  detail::FaceShareCounts counts;
  bool exact = true;    // nothing in the range broke the tables' rules
  bool linked = true;   // every triangle of the range lay in at most two tets on distinct corners
};

// Tells whether the vertex's tets list holds exactly the tets of its row of tetsAt, once each,
// when it does not hold them in the same order. Sorts copies in the two scratch lists.
bool sameTetsInAnyOrder(const std::vector<Tet*>& list, const std::vector<Tet*>& tets, const int32_t* row,
                        size_t rowSize, std::vector<const Tet*>& listed, std::vector<const Tet*>& expected) {
  if (list.size() != rowSize) return false;
  listed.assign(list.begin(), list.end());
  expected.clear();
  for (size_t k = 0; k < rowSize; ++k) expected.push_back(tets[static_cast<size_t>(row[k])]);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  return listed == expected;
}

// The sweep over vertices [first, end) on the tables; with link, writes each shared triangle's
// two neighbour entries into its tets, which belong to this vertex only (both sides of a
// triangle are in the group of its lowest corner alone). Stops at the first vertex whose tets
// list is not its row.
SweepPart sweepVertexRange(const TetMesh& mesh, SweepTables& tables, size_t first, size_t end, bool link,
                           std::vector<TriangleSide>& group) {
  SweepPart part;
  const std::vector<Tet*>& tets = mesh.tets;
  const std::vector<Vertex*>& verts = mesh.verts;
  const int32_t* cornerIndex = tables.cornerIndex.get();
  std::vector<const Tet*> listed;
  std::vector<const Tet*> expected;
  TriangleMatcher matcher;
  bool linked = link;
  for (size_t vi = first; vi < end; ++vi) {
    prefetchAhead(tables, vi);
    const int32_t self = static_cast<int32_t>(vi);
    const int32_t* row = tables.tetsAt.get() + tables.tetsAtFirst[vi];
    const size_t rowSize = tables.tetsAtFirst[vi + 1] - tables.tetsAtFirst[vi];
    // The fill found the list and the row the same place by place, or else marked the vertex:
    // then they must hold the same tets in some other order. The order of a row does not
    // change what the sweep finds, only which of two equal keys comes first.
    if (tables.unordered[vi] != 0 &&
        !sameTetsInAnyOrder(verts[vi]->tets, tets, row, rowSize, listed, expected)) {
      part.exact = false;
      return part;
    }
    group.clear();
    for (size_t k = 0; k < rowSize; ++k) {
      const size_t tetRow = 4 * static_cast<size_t>(row[k]);
      const int32_t* corner = &cornerIndex[tetRow];
      int own = 0;
      unsigned above = 0;  // slots whose corner is above v, and v's own slot
      for (int s = 0; s < 4; ++s) {
        if (corner[s] == self) own = s;
        if (corner[s] >= self) above |= 1u << s;
      }
      if (above == (1u << own)) continue;  // no triangle of this tet has v as its lowest corner
      for (int f = 0; f < 4; ++f) {
        // Slot f holds v when f is not v's slot; v is its lowest corner when the other two are
        // above it.
        if (f == own || (above | (1u << f)) != 15u) continue;
        const int firstOther = (own != 0 && f != 0) ? 0 : ((own != 1 && f != 1) ? 1 : 2);
        const int secondOther = 6 - own - f - firstOther;
        const uint32_t lo = static_cast<uint32_t>(std::min(corner[firstOther], corner[secondOther]));
        const uint32_t hi = static_cast<uint32_t>(std::max(corner[firstOther], corner[secondOther]));
        group.push_back({(static_cast<uint64_t>(lo) << 32) | hi, tetRow + static_cast<size_t>(f)});
      }
    }
    for (const TriangleMatcher::Triangle& triangle : matcher.match(group)) {
      if (triangle.sides == 1) {
        ++part.counts.once;
      } else if (triangle.sides == 2) {
        ++part.counts.twice;
        if (linked) {
          const size_t ts = triangle.first;
          const size_t os = triangle.second;
          if (cornerIndex[ts] == cornerIndex[os]) {
            linked = false;  // two tets on the same corners
          } else {
            tets[ts / 4]->tets[ts % 4] = tets[os / 4];
            tets[os / 4]->tets[os % 4] = tets[ts / 4];
          }
        }
      } else {
        ++part.counts.more;
        linked = false;
      }
    }
  }
  part.linked = linked;
  return part;
}

// Fills the tables from the tets. False, with the tables unfinished, when a tet is not at the
// position of its index, has a corner that is not the listed vertex of its index or the same
// corner twice, or a vertex is the corner of more tets than its tets list holds, or fewer in
// all: the tables are not exact then. On one thread each row comes out in tet order; on several,
// ranges of tets take places in the rows as they come, so a row may come out in another order.
// Its vertex is then marked, as when its list is in another order, and the sweep compares the
// list with the row as sets; nothing the sweep finds depends on the order within a row, so the
// result is the same for every thread count. withLinks also empties the links and records of
// every tet it reads, for the sweep to write the links into.
bool fillSweepTables(const Quarvel::ParallelRunner& runner, const TetMesh& mesh, bool withLinks, SweepTables& tables) {
  const std::vector<Tet*>& tets = mesh.tets;
  const std::vector<Vertex*>& verts = mesh.verts;
  const size_t vertexCount = verts.size();
  const bool shared = runner.threads() > 1;
  // Each vertex gets as many places as its tets list has entries: when the lists are exact, the
  // rows come out filled exactly.
  tables.tetsAtFirst.assign(vertexCount + 1, 0);
  const size_t vertexRanges = (vertexCount + kSweepGrain - 1) / kSweepGrain;
  std::vector<char> rangeExact(std::max(vertexRanges, (tets.size() + kSweepGrain - 1) / kSweepGrain), 1);
  runner.forEach(vertexRanges, 1, [&](size_t r) {
    const size_t end = std::min(vertexCount, (r + 1) * kSweepGrain);
    for (size_t v = r * kSweepGrain; v < end; ++v) {
      if (!atOwnPosition(verts[v], v)) {
        rangeExact[r] = 0;
        return;
      }
      tables.tetsAtFirst[v + 1] = verts[v]->tets.size();
    }
  });
  if (!std::all_of(rangeExact.begin(), rangeExact.end(), [](char exact) { return exact != 0; })) return false;
  for (size_t v = 0; v < vertexCount; ++v) tables.tetsAtFirst[v + 1] += tables.tetsAtFirst[v];
  if (tables.tetsAtFirst[vertexCount] != 4 * tets.size()) return false;
  tables.cornerIndex.reset(new int32_t[4 * tets.size()]);
  tables.tetsAt.reset(new int32_t[4 * tets.size()]);
  std::vector<size_t> next(tables.tetsAtFirst.begin(), tables.tetsAtFirst.end() - 1);
  tables.unordered.assign(vertexCount, 0);
  const size_t tetRanges = (tets.size() + kSweepGrain - 1) / kSweepGrain;
  runner.forEach(tetRanges, 1, [&](size_t r) {
    // The tets some places ahead, then their corners' indices.
    constexpr size_t kTetAhead = 16;
    constexpr size_t kCornersAhead = 8;
    const size_t end = std::min(tets.size(), (r + 1) * kSweepGrain);
    for (size_t i = r * kSweepGrain; i < end; ++i) {
      if (i + kTetAhead < end) prefetchElement(tets[i + kTetAhead]);
      if (i + kCornersAhead < end && tets[i + kCornersAhead] != nullptr) {
        for (const Vertex* c : tets[i + kCornersAhead]->verts) __builtin_prefetch(&c->index);
      }
      Tet* t = tets[i];
      if (!atOwnPosition(t, i)) {
        rangeExact[r] = 0;
        return;
      }
      int32_t* corner = &tables.cornerIndex[4 * i];
      // The sweep writes the links of shared triangles alone; boundary sides stay empty.
      if (withLinks) {
        std::fill_n(t->tets, 4, nullptr);
      }
      for (int c = 0; c < 4; ++c) {
        const Vertex* v = t->verts[c];
        if (!listedAtIndex(verts, v)) {
          rangeExact[r] = 0;
          return;
        }
        for (int d = 0; d < c; ++d) {
          if (corner[d] == v->index) {
            rangeExact[r] = 0;
            return;
          }
        }
        corner[c] = v->index;
        const size_t vi = static_cast<size_t>(v->index);
        const size_t place = shared ? __atomic_fetch_add(&next[vi], size_t{1}, __ATOMIC_RELAXED) : next[vi]++;
        if (place >= tables.tetsAtFirst[vi + 1]) {
          rangeExact[r] = 0;
          return;
        }
        tables.tetsAt[place] = static_cast<int32_t>(i);
        // In tet order, which is the attach order of tets made one after another, the list has
        // this tet at the same place.
        if (v->tets[place - tables.tetsAtFirst[vi]] != t) __atomic_store_n(&tables.unordered[vi], 1, __ATOMIC_RELAXED);
      }
    }
  });
  // Every place was taken: there are as many as corners, and no row overflowed.
  return std::all_of(rangeExact.begin(), rangeExact.end(), [](char exact) { return exact != 0; });
}

}  // namespace

// With link, also sets the neighbours from the groups and empties each tet's records: on a mesh
// whose tables are exact, whose tets have four distinct corners, whose triangles lie in at most
// two tets and where no two tets have the same corners, the other tet on a triangle is the only
// one the walking pass can find, so the links are the same. The fill empties the tets' links
// and records, and the groups write the links straight into the tets as they find them: no
// table of links, and no pass to copy one. Anything else clears `linked` and may leave the tets
// with some of their links emptied or written; the caller must then empty every tet's
// neighbours and records, as it must anyway for what earlier builds left. On several threads
// each takes ranges of vertices; the counts are sums of whole numbers and every link is written
// by one vertex only, so the result is the same for every count.
TriangleSweep sweepTrianglesByLowestCorner(const TetMesh& mesh, bool link, int threads) {
  TriangleSweep result;
  const size_t vertexCount = mesh.verts.size();
  const Quarvel::ParallelRunner runner(threads);
  SweepTables tables;
  if (!fillSweepTables(runner, mesh, link, tables)) return result;
  const size_t rangeCount = (vertexCount + kSweepGrain - 1) / kSweepGrain;
  std::vector<SweepPart> parts(rangeCount);
  runner.forEach(rangeCount, 1, [&](size_t r) {
    std::vector<TriangleSide> group;
    group.reserve(64);
    parts[r] = sweepVertexRange(mesh, tables, r * kSweepGrain, std::min(vertexCount, (r + 1) * kSweepGrain), link,
                                group);
  });
  SweepPart total;
  for (const SweepPart& part : parts) {
    total.counts.once += part.counts.once;
    total.counts.twice += part.counts.twice;
    total.counts.more += part.counts.more;
    total.exact = total.exact && part.exact;
    total.linked = total.linked && part.linked;
  }
  if (!total.exact) return result;
  result.counts = total.counts;
  result.exact = true;
  result.linked = link && total.linked;
  return result;
}

}  // namespace detail
