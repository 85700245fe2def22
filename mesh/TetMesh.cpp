// TetMesh elements and registration: vertex and tet construction, tet creation, half-edge lookup,
// bounds, and the destructor that releases everything the mesh owns.
#include "mesh/TetMesh.h"

#include <iostream>

Vertex::Vertex(int materialCount)
    // label and closestGridVertex have no meaningful start value; they are zeroed so that a
    // reader that runs too early sees null rather than garbage.
    : closestGridVertex(nullptr), label(0), labels(new uint8_t[materialCount + 1]()) {}

Vertex::~Vertex() { delete[] labels; }

Vertex* Vertex::root() {
  Vertex* v = this;
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v;
}

const Vertex* Vertex::root() const {
  const Vertex* v = this;
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v;
}

Tet::Tet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int labelValue)
    : verts{p, q, r, s}, label(static_cast<int8_t>(labelValue)) {
  p->tets.push_back(this);
  q->tets.push_back(this);
  r->tets.push_back(this);
  s->tets.push_back(this);
}

TetMesh::~TetMesh() {
  faces.clear();
  faceStore.release();
  std::cout << "TetMesh Going out of scope" << std::endl;
  delete[] halfFaces;
  halfFaces = nullptr;
  halfFaceCount = 0;
  for (Vertex* v : verts) delete v;
  for (Tet* t : tets) delete t;
  halfEdgeStore.release();
  verts.clear();
  tets.clear();
  halfEdges.clear();
}

void TetMesh::releaseIncidences() {
  delete[] halfFaces;
  halfFaces = nullptr;
  halfFaceCount = 0;
  halfEdges.clear();
  for (Vertex* v : verts) {
    std::vector<HalfEdge*>().swap(v->halfEdges);
    v->conformedEdge = nullptr;
    v->conformedFace = nullptr;
  }
  halfFaceListStore.clear();
  halfEdgeStore.release();
}

Face* TetMesh::makeFace() { return faceStore.make(); }

Tet* TetMesh::createTet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label) {
  Vertex* corners[4] = {p, q, r, s};
  bool hasNull = false;
  bool repeats = false;
  for (int i = 0; i < 4; ++i) {
    if (corners[i] == nullptr) hasNull = true;
    for (int j = i + 1; j < 4; ++j) {
      if (corners[i] == corners[j]) repeats = true;
    }
  }
  if (hasNull || repeats) std::cout << "PROBLEM! Creating NULL Tet" << std::endl;
  // A null corner cannot be attached to; a repeated corner still makes a (degenerate) tet,
  // which the adjacency pass rejects later.
  if (hasNull) return nullptr;

  Tet* tet = new Tet(p, q, r, s, label);
  tet->index = static_cast<int32_t>(tets.size());
  tets.push_back(tet);
  for (Vertex* v : corners) {
    if (v->index < 0) {
      v->index = static_cast<int32_t>(verts.size());
      verts.push_back(v);
    }
  }
  for (Vertex* v : corners) updateBounds(v);
  return tet;
}

HalfEdge* TetMesh::getHalfEdge(Vertex* tail, Vertex* head) {
  const HalfEdgeMap::key_type key(tail->index, head->index);
  const auto found = halfEdges.find(key);
  if (found != halfEdges.end()) return found->second;
  HalfEdge* made = halfEdgeStore.make();
  halfEdges.try_emplace(key, made);
  return made;
}

void TetMesh::updateBounds(Vertex* v) {
  const Vector3& w = v->root()->pos;
  // The box starts empty: the first position defines it, so a mesh away from the origin does
  // not get a box stretched out to (0, 0, 0).
  if (!hasBounds) {
    bounds.origin = w;
    bounds.size = Vector3(0.0, 0.0, 0.0);
    hasBounds = true;
    return;
  }
  Vector3 low = bounds.origin;
  Vector3 high = bounds.origin + bounds.size;
  if (low.x > w.x) low.x = w.x;
  if (low.y > w.y) low.y = w.y;
  if (low.z > w.z) low.z = w.z;
  if (w.x > high.x) high.x = w.x;
  if (w.y > high.y) high.y = w.y;
  if (w.z > high.z) high.z = w.z;
  bounds.origin = low;
  bounds.size = high - low;
}
