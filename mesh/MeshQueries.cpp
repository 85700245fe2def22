// Adjacency queries of TetMesh: growable results for general use and fixed-size accessors for
// the mesher's inner loops. None of them prints or changes the mesh.
#include "mesh/TetMesh.h"

// Answers neighbourhood questions about the tet mesh from the lists kept on each vertex and from
// the halfFaces block, in which tet i owns the four entries from 4 * i. Conversion between tets
// and half-faces is plain arithmetic, so queries through the block need it built and each tet's
// index equal to its place in tets. An interior triangle appears there as two mated half-faces.
bool TetMesh::pointsToPositiveSide(const Vector3& n) {
  if (n.x != -n.x) return n.x > -n.x;
  if (n.y != -n.y) return n.y > -n.y;
  return n.z > -n.z;
}

Tet* TetMesh::tetOf(const HalfFace* f) {
  // Half-face 30 gives tet 7, since 30 = 4 * 7 + 2.
  const size_t k = static_cast<size_t>(f - halfFaces);
  return tets[k / 4];
}

// Widened before multiplying, because 4 * index leaves the int32_t range once index reaches 2^29.
HalfFace* TetMesh::halfFaceOf(const Tet* t, int slot) { return &halfFaces[4 * static_cast<size_t>(t->index) + slot]; }

std::vector<HalfEdge*> TetMesh::edgesAroundVertex(Vertex* v) { return v->halfEdges; }

std::vector<Tet*> TetMesh::tetsAroundVertex(Vertex* v) { return v->tets; }

std::vector<HalfFace*> TetMesh::facesAroundVertex(Vertex* v) {
  std::vector<HalfFace*> result;
  for (HalfEdge* he : v->halfEdges) {
    for (HalfFace* hf : halfFacesOf(he)) {
      // An interior triangle has two half-faces at v; keep the one whose normal points to the
      // lexicographically positive side.
      if (hf->mate == nullptr || pointsToPositiveSide(faceNormal(hf))) result.push_back(hf);
    }
  }
  return result;
}

std::vector<HalfFace*> TetMesh::facesAroundEdge(HalfEdge* e) {
  std::vector<HalfFace*> result = halfFacesOf(e);
  // A mated half-face along e->mate is skipped because its partner runs along e and is already
  // listed. A boundary edge with a fan of three tets gets three half-faces from e and one unmated
  // from e->mate, four triangles in all.
  if (e->mate != nullptr) {
    for (HalfFace* hf : halfFacesOf(e->mate)) {
      if (hf->mate == nullptr) result.push_back(hf);
    }
  }
  return result;
}

std::vector<Tet*> TetMesh::tetsAroundEdge(HalfEdge* e) {
  std::vector<Tet*> result;
  result.reserve(e->halfFaceCount() + 1);
  for (HalfFace* hf : halfFacesOf(e)) result.push_back(tetOf(hf));
  if (e->mate != nullptr) {
    for (HalfFace* hf : halfFacesOf(e->mate)) {
      if (hf->mate == nullptr) result.push_back(tetOf(hf));
    }
  }
  return result;
}

std::vector<Tet*> TetMesh::tetsAroundFace(HalfFace* f) {
  std::vector<Tet*> result;
  result.push_back(tetOf(f));
  if (f->mate != nullptr) result.push_back(tetOf(f->mate));
  return result;
}

// Either half-face of the triangle may be passed: the one owned by t leads across mate, the other
// already belongs to the neighbour. Null means t lies on the boundary there.
Tet* TetMesh::oppositeTet(Tet* t, HalfFace* f) {
  Tet* first = tetOf(f);
  if (first != t) return first;
  return f->mate != nullptr ? tetOf(f->mate) : nullptr;
}

// Each half-edge stores its head, so corners a0, a1, a2 come out as a1, a2, a0: the same winding
// as in getFaceAdjacency, but another start.
std::vector<Vertex*> TetMesh::vertsAroundFace(HalfFace* f) {
  return {halfEdgeOf(f, 0)->vertex, halfEdgeOf(f, 1)->vertex, halfEdgeOf(f, 2)->vertex};
}

std::vector<Vertex*> TetMesh::vertsAroundTet(Tet* t) { return {t->verts[0], t->verts[1], t->verts[2], t->verts[3]}; }

std::vector<HalfFace*> TetMesh::facesAroundTet(Tet* t) {
  HalfFace* first = halfFaceOf(t, 0);
  return {first, first + 1, first + 2, first + 3};
}

std::vector<HalfEdge*> TetMesh::edgesAroundTet(Tet* t) {
  std::vector<HalfEdge*> result(6);
  HalfFace* first = halfFaceOf(t, 0);
  for (int i = 0; i < 6; ++i) {
    result[i] = halfEdgeOf(first + EDGE_HALF_FACE_SLOTS[i][0], EDGE_HALF_FACE_SLOTS[i][1]);
  }
  return result;
}

std::vector<HalfFace*> TetMesh::facesOfTetAroundEdge(Tet* t, HalfEdge* e) {
  std::vector<HalfFace*> result;
  HalfEdge* mate = e->mate;
  HalfFace* first = halfFaceOf(t, 0);
  for (int j = 0; j < 4; ++j) {
    HalfFace* hf = first + j;
    for (int k = 0; k < 3; ++k) {
      HalfEdge* he = halfEdgeOf(hf, k);
      // The tet's two triangles at this edge run along it in opposite directions, so both
      // half-edges must match.
      if (he == e || (mate != nullptr && he == mate)) {
        result.push_back(hf);
        break;
      }
    }
  }
  return result;
}

Vector3 TetMesh::faceNormal(HalfFace* f) {
  const Vector3& q0 = halfEdgeOf(f, 0)->vertex->root()->pos;
  const Vector3& q1 = halfEdgeOf(f, 1)->vertex->root()->pos;
  const Vector3& q2 = halfEdgeOf(f, 2)->vertex->root()->pos;
  // For corners a0 = (0,0,0), a1 = (1,0,0), a2 = (0,1,0) this is (0,-1,0) x (1,-1,0) = (0,0,1),
  // the right-hand normal of the winding.
  return normalize((q2 - q1).cross(q0 - q1));
}

// On return edges[i] is the side opposite corners[i].
void TetMesh::getFaceAdjacency(HalfFace* f, Vertex* corners[3], HalfEdge* edges[3]) {
  edges[0] = halfEdgeOf(f, 0);
  edges[1] = halfEdgeOf(f, 1);
  edges[2] = halfEdgeOf(f, 2);
  // Half-edge e runs a_e -> a_(e+1), so its head names the next corner: (a2, a0, a1).
  corners[0] = edges[1]->vertex;
  corners[1] = edges[2]->vertex;
  corners[2] = edges[0]->vertex;
}

void TetMesh::getTetAdjacency(Tet* t, Vertex* corners[4], HalfEdge* edges[6], HalfFace* slots[4]) {
  HalfFace* first = halfFaceOf(t, 0);
  for (int i = 0; i < 4; ++i) {
    corners[i] = t->verts[i];
    slots[i] = first + i;
  }
  for (int i = 0; i < 6; ++i) {
    edges[i] = halfEdgeOf(first + EDGE_HALF_FACE_SLOTS[i][0], EDGE_HALF_FACE_SLOTS[i][1]);
  }
}

// The 15 entries are 4 corners, 6 edge cuts, 4 face triples and the quad point.
void TetMesh::getTetInterfacePoints(Tet* t, Vertex* points[15]) {
  for (int i = 0; i < 4; ++i) points[i] = t->verts[i];
  // Before the half-face block exists no cut or triple can have been placed.
  if (halfFaces == nullptr) {
    for (int i = kFirstCutPoint; i < kQuadPoint; ++i) points[i] = nullptr;
  } else {
    HalfFace* first = halfFaceOf(t, 0);
    for (int i = 0; i < 6; ++i) {
      HalfEdge* he = halfEdgeOf(first + EDGE_HALF_FACE_SLOTS[i][0], EDGE_HALF_FACE_SLOTS[i][1]);
      points[kFirstCutPoint + i] = he != nullptr ? he->cut : nullptr;
    }
    for (int j = 0; j < 4; ++j) points[kFirstTriplePoint + j] = first[j].triple;
  }
  // Stored on the tet itself, so it is read whether or not the half-face block exists.
  points[kQuadPoint] = t->quad;
}
