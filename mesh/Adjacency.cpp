// Face adjacency for TetMesh: tet neighbours and one Face record per triangle. A mesh that breaks
// the two-tets-per-triangle rule ends the run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <vector>

#include "geometry/ExitStatus.h"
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

// Normals point away from the first tet: flipped when the opposite corner lies on their side.
void orientFaceNormals(TetMesh& mesh) {
  for (Face* face : mesh.faces) {
    if (face == nullptr) continue;
    const Vector3& p0 = mesh.verts[face->verts[0]]->root()->pos;
    const Vector3& p1 = mesh.verts[face->verts[1]]->root()->pos;
    const Vector3& p2 = mesh.verts[face->verts[2]]->root()->pos;
    Vector3 n = normalize((p1 - p0).cross(p2 - p0));
    const Vector3 centroid = (p0 + p1 + p2) * (1.0 / 3.0);
    const Vector3& d = mesh.tets[face->tets[0]]->verts[face->faceIndex[0]]->root()->pos;
    if ((d - centroid).dot(n) > 0) n = Vector3(-n.x, -n.y, -n.z);
    face->normal = n;
  }
}

}  // namespace

namespace detail {

FaceShareCounts countSharedFaces(const TetMesh& mesh) {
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

void makeFaceRecords(TetMesh& mesh, size_t nFaces) {
  size_t k = 0;
  for (size_t i = 0; i < mesh.tets.size(); ++i) {
    Tet* t = mesh.tets[i];
    for (int f = 0; f < 4; ++f) {
      Tet* o = t->tets[f];
      if (o != nullptr && t->faces[f] != nullptr) continue;  // the neighbour made this record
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
        o->faces[m] = face;
      }
      t->faces[f] = face;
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

}  // namespace detail

void TetMesh::verifyFaces() {
  const detail::FaceShareCounts counts = detail::countSharedFaces(*this);
  std::cout << "Faces with 1 adjacent tet  : " << counts.once << "\n";
  std::cout << "Faces with 2 adjacent tets : " << counts.twice << "\n";
  std::cout << "Faces with 3+ adjacent tets: " << counts.more << "\n";
  if (counts.more == 0) std::cout << "TetMesh IS VALID!\n";
  std::cout.flush();
}

void TetMesh::constructFaces() {
  // 1. Forget the previous records and neighbour links.
  faces.clear();
  faceStore.reuse();
  for (Tet* t : tets) {
    for (int f = 0; f < 4; ++f) {
      t->tets[f] = nullptr;
      t->faces[f] = nullptr;
    }
  }
  // 2. Report how the triangles are shared.
  verifyFaces();
  // 3. Match every triangle with the tet on its other side.
  const size_t nFaces = linkNeighbours(*this);
  // 4-6. One record per triangle.
  faces.assign(nFaces, nullptr);
  detail::makeFaceRecords(*this, nFaces);
  // 7. Outward normals.
  orientFaceNormals(*this);
}
