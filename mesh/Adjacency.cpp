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

using detail::prefetchElement;
using detail::TriangleSweep;
using detail::sweepTrianglesByLowestCorner;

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

// Neighbour pass of constructFaces on the elements themselves, for a mesh the triangle sweep
// could not take (whose tables are not exact): every mesh the programs make is swept. Returns
// the number of triangles it counted, and ends the run on what breaks the two-tets rule.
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
  for (size_t i = 0; i < mesh.tets.size() && atIndices; ++i) atIndices = atOwnPosition(mesh.tets[i], i);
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
  size_t position = 0;
  if (listedAtIndex(mesh.tets, t)) {
    position = static_cast<size_t>(t->index);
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
    nFaces = linkNeighboursByPointers(*this);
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
