// Face adjacency for TetMesh: tet neighbours, one Face record per triangle, the half-face block
// and the half-edges. A mesh that breaks the two-tets-per-triangle rule ends the run.
#include <algorithm>
#include <array>
#include <map>
#include <iostream>
#include <vector>

#include "geometry/ExitStatus.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/Constants.h"
#include "mesh/TetMesh.h"

namespace {

// Corners of face slot f in rotated order (f+1, f+2, f+3) mod 4. The half-faces use FACE_VERTS
// instead; the two orders name the same corner set.
void rotatedFaceCorners(const Tet* t, int f, Vertex* corners[3]) {
  corners[0] = t->verts[(f + 1) % 4];
  corners[1] = t->verts[(f + 2) % 4];
  corners[2] = t->verts[(f + 3) % 4];
}

bool isAmong(const Vertex* v, Vertex* const corners[3]) {
  return v == corners[0] || v == corners[1] || v == corners[2];
}

// First corner slot of o whose corner is none of the three, or -1 when there is none.
int firstSlotOutside(const Tet* o, Vertex* const corners[3]) {
  for (int m = 0; m < 4; ++m) {
    if (!isAmong(o->verts[m], corners)) return m;
  }
  return -1;
}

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

// Counts runs of equal keys in a sorted list into once / twice / three or more.
template <typename Key>
detail::FaceShareCounts countRuns(std::vector<Key>& keys) {
  std::sort(keys.begin(), keys.end());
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

// Neighbour pass of constructFaces; returns the number of triangles it counted.
size_t linkNeighbours(TetMesh& mesh) {
  size_t nFaces = 0;
  for (Tet* t : mesh.tets) {
    for (int f = 0; f < 4; ++f) {
      if (t->tets[f] != nullptr) continue;
      Vertex* corners[3];
      rotatedFaceCorners(t, f, corners);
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
          if (isAmong(v, corners)) ++shared;
        }
        if (shared < 3) continue;
        const int m = firstSlotOutside(o, corners);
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

// Makes the half-edges while the incidences are built and files them into the ordered map at
// the end. Lookups must give exactly what the (tail index, head index) key gives; every
// half-edge made so far sits in its tail's halfEdges with its head set, so the tail's list is
// searched. The head index of a listed vertex's k-th half-edge is kept beside it in one flat
// array, so the search reads no half-edge or head vertex.
class HalfEdgeBuilder {
 public:
  explicit HalfEdgeBuilder(const std::vector<Vertex*>& vertices) : verts(vertices), firstSlot(vertices.size() + 1) {
    // A vertex's half-edges lead to corners of its tets: at most three per tet.
    size_t slots = 0;
    for (size_t i = 0; i < verts.size(); ++i) {
      firstSlot[i] = slots;
      slots += 3 * verts[i]->tets.size();
    }
    firstSlot[verts.size()] = slots;
    heads.resize(slots);
  }

  HalfEdge* link(Vertex* tail, Vertex* head) {
    const bool listed = isListed(tail);
    const size_t first = listed ? firstSlot[tail->index] : 0;
    const size_t capacity = listed ? firstSlot[tail->index + 1] - first : 0;
    const std::vector<HalfEdge*>& out = tail->halfEdges;
    for (size_t k = 0; k < out.size(); ++k) {
      const int32_t headIndex = k < capacity ? heads[first + k] : out[k]->vertex->index;
      if (headIndex == head->index) return out[k];
    }
    HalfEdge* he = new HalfEdge();
    he->vertex = head;
    // Most edges of a tet mesh lie in four to six tets; reserving that many avoids regrowing.
    he->halfFaces.reserve(MeshConstants::kExpectedTetsPerEdge);
    if (out.size() < capacity) heads[first + out.size()] = head->index;
    if (!listed) unlisted.emplace_back(std::make_pair(tail->index, head->index), he);
    tail->halfEdges.push_back(he);
    return he;
  }

  // Listed tails in index order, each one's heads sorted, give the keys in map order, so every
  // insertion goes at the end in constant time.
  void fillMap(std::map<std::pair<int32_t, int32_t>, HalfEdge*>& map) {
    std::vector<std::pair<int32_t, HalfEdge*>> byHead;
    for (size_t i = 0; i < verts.size(); ++i) {
      const std::vector<HalfEdge*>& out = verts[i]->halfEdges;
      const size_t capacity = firstSlot[i + 1] - firstSlot[i];
      byHead.clear();
      for (size_t k = 0; k < out.size(); ++k) {
        byHead.emplace_back(k < capacity ? heads[firstSlot[i] + k] : out[k]->vertex->index, out[k]);
      }
      std::sort(byHead.begin(), byHead.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      const int32_t tail = static_cast<int32_t>(i);
      for (const auto& entry : byHead) map.emplace_hint(map.end(), std::make_pair(tail, entry.first), entry.second);
    }
    for (const auto& entry : unlisted) map.emplace(entry.first, entry.second);
  }

 private:
  // Tets may name a vertex that is not in verts; its half-edges take the slow way.
  bool isListed(const Vertex* v) const {
    return v->index >= 0 && static_cast<size_t>(v->index) < verts.size() && verts[v->index] == v;
  }

  const std::vector<Vertex*>& verts;
  std::vector<size_t> firstSlot;
  std::vector<int32_t> heads;
  std::vector<std::pair<std::pair<int32_t, int32_t>, HalfEdge*>> unlisted;
};

}  // namespace

namespace detail {

FaceShareCounts countSharedFaces(const TetMesh& mesh) {
  int32_t maxIndex = 0;
  for (const Tet* t : mesh.tets) {
    for (const Vertex* v : t->verts) maxIndex = std::max(maxIndex, v->index);
  }
  // Sorted integer triples give the same distinct triangles as text keys would. Three 21-bit
  // indices pack into one 64-bit key, which sorts much faster than a triple.
  constexpr int32_t kPackedLimit = 1 << 21;
  const bool packed = maxIndex < kPackedLimit;
  std::vector<uint64_t> packedKeys;
  std::vector<std::array<int32_t, 3>> tripleKeys;
  if (packed) {
    packedKeys.reserve(mesh.tets.size() * 4);
  } else {
    tripleKeys.reserve(mesh.tets.size() * 4);
  }
  for (const Tet* t : mesh.tets) {
    for (int f = 0; f < 4; ++f) {
      std::array<int32_t, 3> key = {t->verts[(f + 1) % 4]->index, t->verts[(f + 2) % 4]->index,
                                    t->verts[(f + 3) % 4]->index};
      std::sort(key.begin(), key.end());
      if (packed) {
        packedKeys.push_back((static_cast<uint64_t>(key[0]) << 42) | (static_cast<uint64_t>(key[1]) << 21) |
                             static_cast<uint64_t>(key[2]));
      } else {
        tripleKeys.push_back(key);
      }
    }
  }
  return packed ? countRuns(packedKeys) : countRuns(tripleKeys);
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
      rotatedFaceCorners(t, f, corners);
      Face* face = new Face();
      face->tets[0] = static_cast<int32_t>(i);
      face->faceIndex[0] = f;
      for (int c = 0; c < 3; ++c) face->verts[c] = corners[c]->index;
      if (o != nullptr) {
        int m = -1;
        for (int s = 0; s < 4; ++s) {
          if (o->tets[s] == t) m = s;
        }
        if (m < 0) {
          delete face;
          endWithSharedFaceDump(t, o);
        }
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
  for (Face* face : faces) delete face;
  faces.clear();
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

void TetMesh::constructBottomUpIncidences(bool verbose) {
  if (verbose) std::cout << "constructing bottom up incidences" << std::endl;
  if (tets.empty()) return;

  // Fill neighbours constructFaces left empty.
  for (Tet* t : tets) {
    for (int f = 0; f < 4; ++f) {
      if (t->tets[f] != nullptr) continue;
      Vertex* corners[3];
      rotatedFaceCorners(t, f, corners);
      for (Tet* o : corners[0]->tets) {
        if (o == nullptr || o == t) continue;
        bool hasB = false;
        bool hasC = false;
        int outside = -1;
        for (int s = 0; s < 4; ++s) {
          if (o->verts[s] == corners[1]) hasB = true;
          if (o->verts[s] == corners[2]) hasC = true;
          if (!isAmong(o->verts[s], corners)) outside = s;
        }
        if (!hasB || !hasC) continue;
        t->tets[f] = o;
        if (outside >= 0) o->tets[outside] = t;
        break;
      }
    }
  }

  // A fresh half-face block and an empty half-edge map.
  if (halfFaces != nullptr) {
    std::cout << "freeing existing halfFaces to recompute them" << std::endl;
    delete[] halfFaces;
    halfFaces = nullptr;
  }
  halfFaceCount = 4 * tets.size();
  halfFaces = new HalfFace[halfFaceCount]();
  for (auto& entry : halfEdges) retiredHalfEdges.push_back(entry.second);
  halfEdges.clear();
  for (Vertex* v : verts) v->halfEdges.clear();

  // Breadth-first from the first tet; this order fixes the order of every vertex's halfEdges
  // and every half-edge's halfFaces. A tet enters the queue only once: a second entry would be
  // skipped when it reached the front, so leaving it out keeps the order. Neighbours are taken
  // by index from one table so that the queue never touches a tet before its turn.
  std::vector<int32_t> neighbours(4 * tets.size());
  for (size_t i = 0; i < tets.size(); ++i) {
    for (int j = 0; j < 4; ++j) neighbours[4 * i + j] = tets[i]->tets[j] != nullptr ? tets[i]->tets[j]->index : -1;
  }
  std::vector<char> queued(tets.size(), 0);
  std::vector<int32_t> queue;
  queue.reserve(tets.size());
  queue.push_back(0);
  queued[0] = 1;
  HalfEdgeBuilder builder(verts);
  for (size_t front = 0; front < queue.size(); ++front) {
    const int32_t i = queue[front];
    Tet* t = tets[i];
    HalfFace* first = halfFaceOf(t, 0);
    for (int j = 0; j < 4; ++j) {
      HalfFace* hf = first + j;
      Vertex* corners[3] = {t->verts[FACE_VERTS[j][0]], t->verts[FACE_VERTS[j][1]], t->verts[FACE_VERTS[j][2]]};
      for (int e = 0; e < 3; ++e) {
        Vertex* tail = corners[e];
        Vertex* head = corners[(e + 1) % 3];
        HalfEdge* he = builder.link(tail, head);
        HalfEdge* mate = builder.link(head, tail);
        hf->halfEdges[e] = he;
        he->halfFaces.push_back(hf);
        he->mate = mate;
        mate->mate = he;
      }
    }
    for (int j = 0; j < 4; ++j) {
      const int32_t o = neighbours[4 * static_cast<size_t>(i) + j];
      if (o >= 0 && !queued[o]) {
        queued[o] = 1;
        queue.push_back(o);
      }
    }
  }
  std::vector<int32_t>().swap(queue);
  std::vector<int32_t>().swap(neighbours);

  // Half-face mates of every reached tet, in tet order, which visits the neighbours in memory
  // order rather than in the scattered breadth-first order.
  for (Tet* t : tets) {
    if (!queued[t->index]) continue;
    for (int j = 0; j < 4; ++j) {
      Tet* o = t->tets[j];
      if (o == nullptr) continue;
      Vertex* corners[3] = {t->verts[FACE_VERTS[j][0]], t->verts[FACE_VERTS[j][1]], t->verts[FACE_VERTS[j][2]]};
      const int m = firstSlotOutside(o, corners);
      if (m >= 0) halfFaceOf(t, j)->mate = halfFaceOf(o, m);
    }
  }

  builder.fillMap(halfEdges);

  for (size_t k = 0; k < halfFaceCount; ++k) {
    if (halfFaces[k].halfEdges[0] == nullptr) std::cerr << "Found disconnected face! f=" << k << std::endl;
  }
}
