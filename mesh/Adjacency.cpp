// Face adjacency for TetMesh: tet neighbours and one Face record per triangle. A mesh that breaks
// the two-tets-per-triangle rule ends the run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <memory>
#include <unordered_map>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/ParallelRunner.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/TetMesh.h"

namespace {

// One line of the three-tet dump: the tet's address and the orders of its corners' roots.
void printDumpTet(const char* name, const Tet* t, const char* open, const char* close) {
  std::cout << name << static_cast<const void*>(t) << open;
  for (int i = 0; i < 4; ++i) {
    std::cout << "v" << (i + 1) << "(" << t->verts[i]->root()->order;
    if (i < 3) std::cout << "), ";
  }
  std::cout << close << " parent = " << t->parent << "\n";
}

[[noreturn]] void endWithThreeTetDump(const Tet* t, const Tet* o, const Tet* third) {
  std::cout << "overwriting a tet!! Aborting.\n";
  std::cout << "The three tets that share this face are: \n";
  printDumpTet("Tet1 (", t, "): {", ")} ");
  printDumpTet("Tet2 (", o, "): {", ")}");
  printDumpTet("Tet3 (", third, "): ", ")}");
  Quarvel::endRun(Quarvel::ExitStatus::OverwrittenFace);
}

void printIndexList(const char* title, const int32_t values[4]) {
  std::cout << title << "[" << values[0] << ", " << values[1] << ", " << values[2] << ", " << values[3] << "]\n";
}

// A missing neighbour is shown as -1, like a boundary side in a Face record.
void printDumpNeighbours(const char* title, const Tet* t) {
  int32_t indices[4];
  for (int i = 0; i < 4; ++i) indices[i] = t->tets[i] != nullptr ? t->tets[i]->index : -1;
  printIndexList(title, indices);
}

[[noreturn]] void endWithSharedFaceDump(const Tet* t, const Tet* o) {
  int32_t tVerts[4];
  int32_t oVerts[4];
  for (int i = 0; i < 4; ++i) {
    tVerts[i] = t->verts[i]->index;
    oVerts[i] = o->verts[i]->index;
  }
  std::cout << "BAD SHARED FACE\n";
  std::cout << "t1 = " << t->index << "\n";
  std::cout << "t2 = " << o->index << "\n";
  printIndexList("t1 verts: ", tVerts);
  printIndexList("t2 verts: ", oVerts);
  printDumpNeighbours("tets around t1: ", t);
  printDumpNeighbours("tets around t2: ", o);
  std::cout << "\n";
  Quarvel::endRun(Quarvel::ExitStatus::BadSharedFace);
}

// Sorts keys whose set bits all lie below bit `bits`, eleven bits per stable counting pass.
void radixSort(std::vector<uint64_t>& keys, int bits) {
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  std::vector<uint64_t> spare(keys.size());
  std::vector<size_t> start(kBuckets);
  for (int shift = 0; shift < bits; shift += kDigitBits) {
    std::fill(start.begin(), start.end(), 0);
    for (uint64_t key : keys) ++start[(key >> shift) & (kBuckets - 1)];
    size_t total = 0;
    for (size_t& bucket : start) {
      const size_t count = bucket;
      bucket = total;
      total += count;
    }
    for (uint64_t key : keys) spare[start[(key >> shift) & (kBuckets - 1)]++] = key;
    keys.swap(spare);
  }
}

// Sorts keys whose top field, above bit `lowBits`, is at most maxTop: one counting pass on the
// top field, then each group (the triangles with the same lowest corner, a handful per vertex)
// sorted on its own. This gives the same order as sorting the whole list in far fewer passes.
void bucketSort(std::vector<uint64_t>& keys, int lowBits, uint64_t maxTop) {
  std::vector<size_t> start(static_cast<size_t>(maxTop) + 2, 0);
  for (uint64_t key : keys) ++start[static_cast<size_t>(key >> lowBits) + 1];
  for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint64_t> sorted(keys.size());
  std::vector<size_t> next(start.begin(), start.end() - 1);
  for (uint64_t key : keys) sorted[next[static_cast<size_t>(key >> lowBits)]++] = key;
  for (size_t group = 0; group + 1 < start.size(); ++group) {
    std::sort(sorted.begin() + static_cast<std::ptrdiff_t>(start[group]),
              sorted.begin() + static_cast<std::ptrdiff_t>(start[group + 1]));
  }
  keys.swap(sorted);
}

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

struct TriangleSweep {
  detail::FaceShareCounts counts;
  bool exact = false;   // the tables were exact, so the counts are right
  bool linked = false;  // neighbour links written, and equal to what the walking pass gives
};

// Asks for every cache line of an element, whatever its alignment, ahead of its use; the passes
// below read neighbours and corners that lie far apart in memory, and without this they wait for
// each of them in turn.
template <typename Element>
inline void prefetchElement(const Element* element) {
  const char* first = reinterpret_cast<const char*>(element);
  const char* last = first + sizeof(Element) - 1;
  for (const char* p = first; p < last; p += 64) __builtin_prefetch(p, 1);
  __builtin_prefetch(last, 1);
}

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
      if (verts[v] == nullptr || verts[v]->index != static_cast<int32_t>(v)) {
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
      if (t == nullptr || t->index != static_cast<int32_t>(i)) {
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
        if (v == nullptr || v->index < 0 || static_cast<size_t>(v->index) >= vertexCount || verts[v->index] != v) {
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
TriangleSweep sweepTrianglesByLowestCorner(const TetMesh& mesh, bool link, int threads = 1) {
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

// Counts runs of equal keys in a sorted list into once / twice / three or more.
template <typename Key>
detail::FaceShareCounts countRuns(const std::vector<Key>& keys) {
  detail::FaceShareCounts counts;
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    const size_t run = j - i;
    if (run == 1) {
      ++counts.once;
    } else if (run == 2) {
      ++counts.twice;
    } else {
      ++counts.more;
    }
    i = j;
  }
  return counts;
}

// Neighbour pass of constructFaces on the elements themselves; returns the number of triangles
// it counted.
size_t linkNeighboursByPointers(TetMesh& mesh) {
  size_t nFaces = 0;
  for (Tet* t : mesh.tets) {
    for (int f = 0; f < 4; ++f) {
      if (t->tets[f] != nullptr) continue;
      Vertex* corners[3];
      detail::rotatedFaceCorners(t, f, corners);
      if (corners[0] == corners[1] || corners[1] == corners[2] || corners[0] == corners[2]) {
        Quarvel::endRun(Quarvel::ExitStatus::DegenerateTet, std::cout,
                        "Degenerate Tet found while building adjacency. Terminating.");
      }
      bool matched = false;
      for (Tet* o : corners[0]->tets) {
        if (o == nullptr) {
          std::cout << "PROBLEM! NULL TET" << std::endl;
          continue;
        }
        if (o == t) continue;
        int shared = 0;
        for (const Vertex* v : o->verts) {
          if (detail::isAmong(v, corners)) ++shared;
        }
        if (shared < 3) continue;
        const int m = detail::firstSlotOutside(o, corners);
        // A tet on the same four corners also shares this triangle; it must not pass as a
        // neighbour, or both tets end up with broken Face records.
        if (shared == 4 || m < 0 || o->verts[m] == t->verts[f]) {
          Quarvel::endRun(Quarvel::ExitStatus::DuplicateTet, std::cout,
                          "HUGE PROBLEM building adjacency. Two tets share all four faces!!");
        }
        t->tets[f] = o;
        if (o->tets[m] != nullptr) {
          if (o->tets[m] != t) endWithThreeTetDump(t, o, o->tets[m]);
          std::cout << "ALREADY SET! We're Actually SAFE" << std::endl;
        }
        o->tets[m] = t;
        ++nFaces;
        matched = true;
        break;
      }
      if (!matched) ++nFaces;  // boundary triangle
    }
  }
  return nFaces;
}

// The same neighbour pass on compact index tables: each vertex's tets as tet positions, each
// tet's corners as vertex indices, and the links as tet positions, copied into the tets at the
// end. The walk visits the same tets in the same order and decides the same way as the pass on
// the elements, so it links the same tets; it reads 16 bytes per visited tet instead of the tet
// itself. It needs the tables to be exact, so it hands the mesh to the element pass (before
// changing anything) when a corner is not the listed vertex of its index, a vertex's list holds
// a null entry or a tet of another mesh, or any of the conditions the element pass reports
// arises, which then reports it with the element pass's own messages.
size_t linkNeighbours(TetMesh& mesh) {
  const std::vector<Tet*>& tets = mesh.tets;
  const std::vector<Vertex*>& verts = mesh.verts;
  const size_t tetCount = tets.size();
  std::vector<int32_t> corner(4 * tetCount);
  for (size_t i = 0; i < tetCount; ++i) {
    const Tet* t = tets[i];
    if (t->index != static_cast<int32_t>(i)) return linkNeighboursByPointers(mesh);
    for (int c = 0; c < 4; ++c) {
      const Vertex* v = t->verts[c];
      if (v == nullptr || v->index < 0 || static_cast<size_t>(v->index) >= verts.size() || verts[v->index] != v) {
        return linkNeighboursByPointers(mesh);
      }
      corner[4 * i + c] = v->index;
    }
  }
  std::vector<size_t> firstTet(verts.size() + 1);
  size_t listed = 0;
  for (size_t v = 0; v < verts.size(); ++v) {
    firstTet[v] = listed;
    listed += verts[v]->tets.size();
  }
  firstTet[verts.size()] = listed;
  std::vector<int32_t> tetsOf(listed);
  for (size_t v = 0; v < verts.size(); ++v) {
    int32_t* row = tetsOf.data() + firstTet[v];
    for (const Tet* o : verts[v]->tets) {
      if (o == nullptr || o->index < 0 || static_cast<size_t>(o->index) >= tetCount || tets[o->index] != o) {
        return linkNeighboursByPointers(mesh);
      }
      *row++ = o->index;
    }
  }

  std::vector<int32_t> link(4 * tetCount, -1);
  size_t nFaces = 0;
  for (size_t i = 0; i < tetCount; ++i) {
    const int32_t* own = &corner[4 * i];
    for (int f = 0; f < 4; ++f) {
      if (link[4 * i + f] >= 0) continue;
      const int32_t a = own[(f + 1) % 4];
      const int32_t b = own[(f + 2) % 4];
      const int32_t c = own[(f + 3) % 4];
      if (a == b || b == c || a == c) return linkNeighboursByPointers(mesh);
      bool matched = false;
      for (size_t k = firstTet[a]; k < firstTet[a + 1]; ++k) {
        const size_t o = static_cast<size_t>(tetsOf[k]);
        if (o == i) continue;
        const int32_t* other = &corner[4 * o];
        int shared = 0;
        int m = -1;
        for (int s = 0; s < 4; ++s) {
          const bool among = other[s] == a || other[s] == b || other[s] == c;
          shared += among ? 1 : 0;
          if (!among && m < 0) m = s;
        }
        if (shared < 3) continue;
        // Two tets on the same corners, or a slot already taken: the element pass reports it.
        if (shared == 4 || m < 0 || other[m] == own[f] || link[4 * o + m] >= 0) {
          return linkNeighboursByPointers(mesh);
        }
        link[4 * i + f] = static_cast<int32_t>(o);
        link[4 * o + m] = static_cast<int32_t>(i);
        ++nFaces;
        matched = true;
        break;
      }
      if (!matched) ++nFaces;  // boundary triangle
    }
  }
  for (size_t i = 0; i < tetCount; ++i) {
    for (int f = 0; f < 4; ++f) {
      const int32_t o = link[4 * i + f];
      tets[i]->tets[f] = o >= 0 ? tets[static_cast<size_t>(o)] : nullptr;
    }
  }
  return nFaces;
}

// The unit normal of the triangle (p0, p1, p2), turned to point away from d, the corner of the
// first tet opposite the triangle: flipped when d lies on its side.
Vector3 normalAwayFrom(const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& d) {
  Vector3 n = normalize((p1 - p0).cross(p2 - p0));
  const Vector3 centroid = (p0 + p1 + p2) * (1.0 / 3.0);
  if ((d - centroid).dot(n) > 0) n = Vector3(-n.x, -n.y, -n.z);
  return n;
}

const Vector3& rootPosition(const Vertex* v) {
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v->pos;
}

// Normals of the records, read through the mesh's lists as the records name their corners and
// tets.
void orientFaceNormals(TetMesh& mesh) {
  for (Face* face : mesh.faces) {
    if (face == nullptr) continue;
    face->normal = normalAwayFrom(rootPosition(mesh.verts[face->verts[0]]), rootPosition(mesh.verts[face->verts[1]]),
                                  rootPosition(mesh.verts[face->verts[2]]),
                                  rootPosition(mesh.tets[face->tets[0]]->verts[face->faceIndex[0]]));
  }
}

}  // namespace

// The record pass; with normals, each record also gets its normal as it is made, from the tet's
// own corners. That is the same as orientFaceNormals afterwards only when the tables are exact
// (the corner at index i is verts[i], the tet at position i has index i). A tet's records go by
// its first position in tets, which is its index on an exact mesh.
struct FaceRecordPass {
  template <bool kNormals>
  static void run(TetMesh& mesh, size_t nFaces);
  static Face* faceOf(const TetMesh& mesh, const Tet* t, int slot);
};

template <bool kNormals>
void FaceRecordPass::run(TetMesh& mesh, size_t nFaces) {
  std::vector<Face*>& slotFaces = mesh.tetFaces;
  slotFaces.assign(4 * mesh.tets.size(), nullptr);
  std::unordered_map<const Tet*, size_t> firstPosition;
  bool atIndices = true;
  for (size_t i = 0; i < mesh.tets.size() && atIndices; ++i) atIndices = mesh.tets[i]->index == static_cast<int32_t>(i);
  if (!atIndices) {
    for (size_t i = 0; i < mesh.tets.size(); ++i) firstPosition.emplace(mesh.tets[i], i);
  }
  auto positionOf = [&](const Tet* t) {
    return atIndices ? static_cast<size_t>(t->index) : firstPosition.at(t);
  };
  size_t k = 0;
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < mesh.tets.size(); ++i) {
    if (i + kAhead < mesh.tets.size()) {
      for (const Tet* o : mesh.tets[i + kAhead]->tets) {
        if (o != nullptr) prefetchElement(o);
      }
    }
    Tet* t = mesh.tets[i];
    Face** own = &slotFaces[4 * positionOf(t)];
    for (int f = 0; f < 4; ++f) {
      Tet* o = t->tets[f];
      if (o != nullptr && own[f] != nullptr) continue;  // the neighbour made this record
      // Every slot still without a record needs a new one; there must be room for it.
      if (k >= nFaces) {
        Quarvel::endRun(Quarvel::ExitStatus::FaceCountMismatch, std::cout,
                        "PROBLEM with Face Adjacency Construction");
      }
      Vertex* corners[3];
      detail::rotatedFaceCorners(t, f, corners);
      Face* face = mesh.makeFace();
      face->tets[0] = static_cast<int32_t>(i);
      face->faceIndex[0] = f;
      for (int c = 0; c < 3; ++c) face->verts[c] = corners[c]->index;
      if (o != nullptr) {
        int m = -1;
        for (int s = 0; s < 4; ++s) {
          if (o->tets[s] == t) m = s;
        }
        if (m < 0) endWithSharedFaceDump(t, o);
        face->tets[0] = t->index;
        face->tets[1] = o->index;
        face->faceIndex[1] = m;
        slotFaces[4 * positionOf(o) + static_cast<size_t>(m)] = face;
      }
      if (kNormals) {
        face->normal = normalAwayFrom(rootPosition(corners[0]), rootPosition(corners[1]), rootPosition(corners[2]),
                                      rootPosition(t->verts[f]));
      }
      own[f] = face;
      mesh.faces[k] = face;
      ++k;
    }
  }
  if (k != nFaces) {
    std::cout << "WARNING: face_count(" << k << ") differs from nFaces(" << nFaces << ")" << std::endl;
    // Keep only the records made, so that no reader of faces meets an empty slot.
    mesh.faces.resize(k);
  }
}

Face* FaceRecordPass::faceOf(const TetMesh& mesh, const Tet* t, int slot) {
  if (mesh.tetFaces.empty()) return nullptr;
  const int32_t index = t->index;
  size_t position = 0;
  if (index >= 0 && static_cast<size_t>(index) < mesh.tets.size() && mesh.tets[static_cast<size_t>(index)] == t) {
    position = static_cast<size_t>(index);
  } else {
    // A mesh whose tets are not at their indices: the first place of t, as the pass keyed it.
    position = static_cast<size_t>(std::find(mesh.tets.begin(), mesh.tets.end(), t) - mesh.tets.begin());
    if (position == mesh.tets.size()) return nullptr;
  }
  // Until the next constructFaces; a tet made since has no records.
  if (4 * position + 3 >= mesh.tetFaces.size()) return nullptr;
  return mesh.tetFaces[4 * position + static_cast<size_t>(slot)];
}

namespace {

void printShareCounts(const detail::FaceShareCounts& counts) {
  std::cout << "Faces with 1 adjacent tet  : " << counts.once << "\n";
  std::cout << "Faces with 2 adjacent tets : " << counts.twice << "\n";
  std::cout << "Faces with 3+ adjacent tets: " << counts.more << "\n";
  if (counts.more == 0) std::cout << "TetMesh IS VALID!\n";
  std::cout.flush();
}

// The counts from one sorted key per face slot; needs nothing of the tables but the corners.
detail::FaceShareCounts countSharedFacesBySorting(const TetMesh& mesh) {
  int32_t minIndex = 0;
  int32_t maxIndex = 0;
  for (const Tet* t : mesh.tets) {
    for (const Vertex* v : t->verts) {
      minIndex = std::min(minIndex, v->index);
      maxIndex = std::max(maxIndex, v->index);
    }
  }
  // Sorted integer triples give the same distinct triangles as text keys would. When three
  // indices fit in 63 bits they pack into one integer key, which a radix sort orders in a few
  // linear passes.
  int indexBits = 1;
  while (indexBits < 31 && (int64_t{1} << indexBits) <= maxIndex) ++indexBits;
  const bool packed = minIndex >= 0 && 3 * indexBits <= 63;
  std::vector<uint64_t> packedKeys;
  std::vector<std::array<int32_t, 3>> tripleKeys;
  if (packed) {
    packedKeys.reserve(mesh.tets.size() * 4);
  } else {
    tripleKeys.reserve(mesh.tets.size() * 4);
  }
  for (const Tet* t : mesh.tets) {
    const int32_t corner[4] = {t->verts[0]->index, t->verts[1]->index, t->verts[2]->index, t->verts[3]->index};
    for (int f = 0; f < 4; ++f) {
      int32_t a = corner[(f + 1) % 4];
      int32_t b = corner[(f + 2) % 4];
      int32_t c = corner[(f + 3) % 4];
      if (a > b) std::swap(a, b);
      if (b > c) std::swap(b, c);
      if (a > b) std::swap(a, b);
      if (packed) {
        packedKeys.push_back((static_cast<uint64_t>(a) << (2 * indexBits)) |
                             (static_cast<uint64_t>(b) << indexBits) | static_cast<uint64_t>(c));
      } else {
        tripleKeys.push_back({a, b, c});
      }
    }
  }
  if (!packed) {
    std::sort(tripleKeys.begin(), tripleKeys.end());
    return countRuns(tripleKeys);
  }
  // Vertex indices are normally dense, so one group per lowest corner index costs little room;
  // sparse indices fall back to the radix sort.
  if (static_cast<uint64_t>(maxIndex) <= 4 * packedKeys.size()) {
    bucketSort(packedKeys, 2 * indexBits, static_cast<uint64_t>(maxIndex));
  } else {
    radixSort(packedKeys, 3 * indexBits);
  }
  return countRuns(packedKeys);
}

}  // namespace

namespace detail {

FaceShareCounts countSharedFaces(const TetMesh& mesh) {
  const TriangleSweep sweep = sweepTrianglesByLowestCorner(mesh, false);
  return sweep.exact ? sweep.counts : countSharedFacesBySorting(mesh);
}

void makeFaceRecords(TetMesh& mesh, size_t nFaces) { FaceRecordPass::run<false>(mesh, nFaces); }

}  // namespace detail

Face* TetMesh::faceOf(const Tet* t, int slot) const { return FaceRecordPass::faceOf(*this, t, slot); }

void TetMesh::verifyFaces() { printShareCounts(detail::countSharedFaces(*this)); }

void TetMesh::constructFaces() { constructFaces(FaceBuild()); }

void TetMesh::constructFaces(const FaceBuild& build) {
  // 1. Forget the previous records. When the sweep links every triangle, it has replaced each
  // tet's neighbour links and records; otherwise that is done below.
  faces.clear();
  faceStore.reuse();
  std::vector<Face*>().swap(tetFaces);
  // 2. Report how the triangles are shared; on a valid mesh with exact tables the same sweep
  // matches every triangle with the tet on its other side.
  const TriangleSweep sweep = sweepTrianglesByLowestCorner(*this, true, build.threads);
  const detail::FaceShareCounts counts = sweep.exact ? sweep.counts : countSharedFacesBySorting(*this);
  printShareCounts(counts);
  // 3. Otherwise the walking pass matches them, and reports what is wrong with the mesh.
  size_t nFaces = counts.once + counts.twice;
  if (!sweep.linked) {
    for (Tet* t : tets) {
      for (int f = 0; f < 4; ++f) t->tets[f] = nullptr;
    }
    nFaces = linkNeighbours(*this);
  }
  // The sweep's links point both ways by construction, so without records nothing is left to
  // check; the walking pass's links go through the record pass, which checks them.
  if (!build.records && sweep.linked) return;
  // 4-7. One record per triangle, with its outward normal.
  faces.assign(nFaces, nullptr);
  if (sweep.exact) {
    FaceRecordPass::run<true>(*this, nFaces);
  } else {
    FaceRecordPass::run<false>(*this, nFaces);
    orientFaceNormals(*this);
  }
  if (!build.records) {
    faces.clear();
    faceStore.reuse();
    std::vector<Face*>().swap(tetFaces);
  }
}
