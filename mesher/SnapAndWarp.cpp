// Snapping and warping: lattice vertices move onto the interface points that crowd them, those
// points merge onto the vertex, triples too close to an edge merge onto its cut, and every point
// that must then coincide with a merged one collapses as well.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"

using namespace MesherConstants;

namespace {

bool isOrigin(const Vector3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

Vertex* rootOf(Vertex* v) { return v == nullptr ? nullptr : v->root(); }

bool isEndOf(const HalfEdge* e, const Vertex* v) { return e->vertex == v || e->mate->vertex == v; }

bool hasCorner(const HalfFace* f, const Vertex* v) {
  return f->halfEdges[0]->vertex == v || f->halfEdges[1]->vertex == v || f->halfEdges[2]->vertex == v;
}

bool isEdgeOfFace(const HalfEdge* e, const HalfFace* f) {
  for (const HalfEdge* own : f->halfEdges) {
    if (e == own || e == own->mate) return true;
  }
  return false;
}

// True when some tet at v holds a real cut, triple or quadruple point. Snapping only ever turns
// real points virtual, so once this is false around v no later snap can involve v's neighbourhood.
bool hasRealPointAround(TetMesh* mesh, Vertex* v) {
  Vertex* points[kInterfacePointCount];
  for (Tet* t : v->tets) {
    mesh->getTetInterfacePoints(t, points);
    for (int i = kFirstCutPoint; i < kFirstTriplePoint; ++i) {
      if (ConformingMesher::isRealCut(points[i])) return true;
    }
    for (int i = kFirstTriplePoint; i < kQuadPoint; ++i) {
      if (ConformingMesher::isRealTriple(points[i])) return true;
    }
    if (ConformingMesher::isRealQuad(points[kQuadPoint])) return true;
  }
  return false;
}

}  // namespace

void ConformingMesher::snapAndWarp() {
  std::cout << "Beginning Snapping and Warping..." << std::endl;
  // Phase 1: warp lattice vertices onto the points that violate them.
  warpVertices();
  // Phase 2: merge triples that crowd an edge onto its cut.
  snapTriplesToEdges();
  // Phase 3: merge quadruple points that crowd a face onto its triple.
  snapQuadsToFaces();
  std::cout << "Snapping/warping complete." << std::endl;
}

void ConformingMesher::warpVertices() {
  std::cout << "preparing to examine " << mesh->verts.size() << " verts" << std::endl;
  // warpVertex never adds to the vertex list, so the size is fixed for the walk.
  for (size_t i = 0; i < mesh->verts.size(); ++i) warpVertex(mesh->verts[i]);
  std::cout << "Phase 1 Complete" << std::endl;
}

void ConformingMesher::warpVertex(Vertex* p) {
  p->warped = true;
  // Every list below holds real points of the tets at p only; without one, p stays put.
  if (!hasRealPointAround(mesh, p)) return;

  // Sort the real points around p into violating (V*) and non-violating (N*) lists.
  std::vector<HalfEdge*> vc, nc;
  std::vector<HalfFace*> vt, nt;
  std::vector<Tet*> vq, nq;
  for (HalfEdge* e : mesh->edgesAroundVertex(p)) {
    if (!isRealCut(e->cut)) continue;
    (e->cut->violating && e->cut->closestGridVertex == p ? vc : nc).push_back(e);
  }
  for (HalfFace* f : mesh->facesAroundVertex(p)) {
    if (!isRealTriple(f->triple)) continue;
    (f->triple->violating && f->triple->closestGridVertex == p ? vt : nt).push_back(f);
  }
  for (Tet* t : mesh->tetsAroundVertex(p)) {
    if (!isRealQuad(t->quad)) continue;
    (t->quad->violating && t->quad->closestGridVertex == p ? vq : nq).push_back(t);
  }
  if (vc.empty() && vt.empty() && vq.empty()) return;

  // The warp target: a single violating quadruple, else a single violating triple, else the mean.
  Vector3 target;
  if (vq.size() == 1) {
    target = vq[0]->quad->root()->pos;
  } else if (vt.size() == 1) {
    target = vt[0]->triple->root()->pos;
  } else {
    Vector3 sum(0.0, 0.0, 0.0);
    for (HalfEdge* e : vc) sum += e->cut->root()->pos;
    for (HalfFace* f : vt) sum += f->triple->root()->pos;
    for (Tet* t : vq) sum += t->quad->root()->pos;
    sum /= static_cast<double>(vc.size() + vt.size() + vq.size());
    target = sum;
  }

  // Conform the non-violating quadruples, then triples, then cuts to the moved elements.
  for (Tet* t : nq) conformQuad(t, p, target);
  for (HalfFace* f : nt) {
    Tet* t = tetTowardTarget(f, p, target);
    Vertex* q = t->quad;
    Vertex* tripleRoot = f->triple->root();
    Vertex* quadRoot = rootOf(q);
    if (q != nullptr && quadRoot == tripleRoot) {
      conformQuad(t, p, target);
    } else if (q != nullptr && quadRoot->order == 3 && q->conformedFace != nullptr &&
               (q->conformedFace == f || q->conformedFace == f->mate)) {
      tripleRoot->posNext = quadRoot->posNext;
      f->triple->conformedEdge = nullptr;
    } else if (q != nullptr && quadRoot->order == 3 && q->conformedEdge != nullptr &&
               isEdgeOfFace(q->conformedEdge, f)) {
      tripleRoot->posNext = quadRoot->posNext;
      f->triple->conformedEdge = q->conformedEdge;
    } else {
      tripleRoot->posNext = projectTriple(f, q, p, target);
      conformTriple(f, p, target);
    }
  }
  for (HalfEdge* e : nc) {
    Tet* t = findInnerTet(e, p, target);
    Vertex* cutRoot = e->cut->root();
    HalfFace* conformedOnEdge = nullptr;
    for (HalfFace* g : mesh->facesAroundEdge(e)) {
      if (isRealTriple(g->triple) && (g->triple->conformedEdge == e || g->triple->conformedEdge == e->mate)) {
        conformedOnEdge = g;
        break;
      }
    }
    if (conformedOnEdge != nullptr) {
      cutRoot->posNext = conformedOnEdge->triple->root()->posNext;
      if (isOrigin(cutRoot->posNext)) std::cerr << "Conformed Cut Problem!" << std::endl;
    } else {
      cutRoot->posNext = projectCut(e, t, p, target);
    }
    if (isOrigin(cutRoot->posNext)) {
      std::cerr << "Cut Projection Problem!" << std::endl;
      // The origin is never a valid place here (it is an unset posNext or a failed projection):
      // moving the cut there would stretch its tets across the box, so it stays where it is.
      cutRoot->posNext = cutRoot->pos;
    }
  }

  // Move p.
  p->root()->pos = target;

  // Commit the new positions and test the moved points again.
  for (HalfEdge* e : nc) {
    Vertex* r = e->cut->root();
    r->pos = r->posNext;
    checkCutViolation(e);
  }
  for (HalfFace* f : nt) {
    Vertex* r = f->triple->root();
    r->pos = r->posNext;
    checkTripleViolation(f);
  }
  for (Tet* t : nq) {
    Vertex* r = t->quad->root();
    r->pos = r->posNext;
    checkQuadViolation(t);
  }

  // A cut of the same two materials as a violating one belongs to the same interface sheet.
  if (!vc.empty()) {
    const size_t materialCount = static_cast<size_t>(volume->numberOfMaterials());
    for (HalfEdge* e : nc) {
      for (HalfEdge* v : vc) {
        if (std::memcmp(e->cut->labels, v->cut->labels, materialCount) == 0) {
          snapCut(e, p);
          break;
        }
      }
    }
  }

  // Points that now violate p, or a vertex already examined, snap onto it; the others wait.
  for (HalfEdge* e : nc) {
    if (!isRealCut(e->cut) || !e->cut->violating) continue;
    Vertex* v = static_cast<Vertex*>(e->cut->closestGridVertex);
    if (v == p) {
      snapCut(e, p);
    } else if (v != nullptr && v->warped) {
      snapCut(e, v);
      resolveDegeneraciesAroundVertex(v);
    }
  }
  for (HalfFace* f : nt) {
    if (!isRealTriple(f->triple) || !f->triple->violating) continue;
    Vertex* v = static_cast<Vertex*>(f->triple->closestGridVertex);
    if (v == p) {
      snapTriple(f, p);
    } else if (v != nullptr && v->warped) {
      snapTriple(f, v);
      resolveDegeneraciesAroundVertex(v);
    }
  }
  for (Tet* t : nq) {
    if (isRealQuad(t->quad) && t->quad->violating && t->quad->closestGridVertex == p) snapQuad(t, p);
  }

  // The violating points merge onto p, and whatever must follow them collapses.
  for (HalfEdge* e : vc) snapCut(e, p);
  for (HalfFace* f : vt) snapTriple(f, p);
  for (Tet* t : vq) snapQuad(t, p);
  resolveDegeneraciesAroundVertex(p);
}

void ConformingMesher::resolveDegeneraciesAroundVertex(Vertex* v) {
  if (!hasRealPointAround(mesh, v)) return;
  const std::vector<HalfFace*> faces = mesh->facesAroundVertex(v);
  const std::vector<Tet*> tets = mesh->tetsAroundVertex(v);
  Vertex* target = v->root();
  bool snapped = true;
  while (snapped) {
    snapped = false;
    // A tet whose quadruple sits on v: its cuts and triples at v sit there too.
    for (Tet* t : tets) {
      if (rootOf(t->quad) != target) continue;
      for (HalfEdge* e : mesh->edgesAroundTet(t)) {
        if (isRealCut(e->cut) && isEndOf(e, v)) {
          snapCut(e, v);
          snapped = true;
        }
      }
      for (HalfFace* f : mesh->facesAroundTet(t)) {
        if (isRealTriple(f->triple) && hasCorner(f, v)) {
          snapTriple(f, v);
          snapped = true;
        }
      }
    }
    // A face whose triple sits on v: its cuts at v sit there too.
    for (HalfFace* f : faces) {
      if (rootOf(f->triple) != target) continue;
      for (HalfEdge* e : f->halfEdges) {
        if (isRealCut(e->cut) && isEndOf(e, v)) {
          snapCut(e, v);
          snapped = true;
        }
      }
    }
    // A face with two of its cuts on v has its triple on v.
    for (HalfFace* f : faces) {
      if (!isRealTriple(f->triple)) continue;
      int onTarget = 0;
      for (HalfEdge* e : f->halfEdges) {
        if (rootOf(e->cut) == target) ++onTarget;
      }
      if (onTarget == 2) {
        snapTriple(f, v);
        snapped = true;
      }
    }
    // A tet with three of its triples on v has its quadruple on v.
    for (Tet* t : tets) {
      if (!isRealQuad(t->quad)) continue;
      int onTarget = 0;
      for (int slot = 0; slot < 4; ++slot) {
        if (rootOf(mesh->halfFaceOf(t, slot)->triple) == target) ++onTarget;
      }
      if (onTarget == 3) {
        snapQuad(t, v);
        snapped = true;
      }
    }
  }
}

void ConformingMesher::snapTetToCut(Tet* t, HalfEdge* e) {
  Vertex* x = e->cut;
  if (t->quad != nullptr && t->quad->root() != x->root()) snapQuad(t, x);
  for (HalfFace* f : mesh->facesOfTetAroundEdge(t, e)) {
    if (isRealTriple(f->triple)) {
      snapTriple(f, x);
      Tet* across = mesh->oppositeTet(t, f);
      if (across != nullptr && rootOf(across->quad) == f->triple->root()) snapTetToCut(across, e);
    } else if (f->triple != nullptr && f->triple->root()->order == 1 && f->triple->root() != x->root()) {
      // Follow the collapse across f before f's own triple moves onto x.
      Tet* across = mesh->oppositeTet(t, f);
      if (across != nullptr && rootOf(across->quad) == f->triple->root()) snapTetToCut(across, e);
      snapTriple(f, x);
    }
  }
}

void ConformingMesher::resolveDegeneraciesAroundEdge(HalfEdge* e) {
  const std::vector<Tet*> tets = mesh->tetsAroundEdge(e);
  // Tets whose quadruple already sits on the cut.
  for (Tet* t : tets) {
    if (rootOf(t->quad) == e->cut->root()) snapTetToCut(t, e);
  }
  // Tets with two triples on the cut: their quadruple point must follow.
  for (Tet* t : tets) {
    if (!isRealQuad(t->quad)) continue;
    Vertex* target = e->cut->root();
    int onCut = 0;
    for (int slot = 0; slot < 4; ++slot) {
      if (rootOf(mesh->halfFaceOf(t, slot)->triple) == target) ++onCut;
    }
    if (onCut == 2) snapTetToCut(t, e);
  }
}

void ConformingMesher::snapTriplesToEdges() {
  const size_t halfFaceCount = 4 * mesh->tets.size();
  for (size_t k = 0; k < halfFaceCount; ++k) {
    HalfFace* f = &mesh->halfFaces[k];
    if (isRealTriple(f->triple)) checkTripleEdgeViolation(f);
  }
  // Whether a lattice vertex still has a real point around it, by vertex index (-1 not known yet).
  // Snaps only remove real points, so a vertex found quiet stays quiet for the rest of the phase,
  // and an edge whose cut is a quiet end vertex can neither snap nor collapse anything.
  std::vector<signed char> busy(mesh->verts.size(), -1);
  for (auto& entry : mesh->halfEdges) {
    HalfEdge* e = entry.second;
    if (e->cut == nullptr || e->mate == nullptr) continue;
    Vertex* r = e->cut->root();
    if (r->order == 0 && isEndOf(e, r) && r->index >= 0 && static_cast<size_t>(r->index) < busy.size()) {
      signed char& known = busy[r->index];
      if (known < 0) known = hasRealPointAround(mesh, r) ? 1 : 0;
      if (known == 0) continue;
      known = -1;  // a busy vertex may turn quiet through this edge's snaps
    }
    snapTriplesToEdge(e);
  }
  std::cout << "Phase 2 Complete" << std::endl;
}

void ConformingMesher::checkTripleEdgeViolation(HalfFace* f) {
  Vertex* triple = f->triple;
  if (!isRealTriple(triple)) return;
  triple->violating = false;
  Vertex* corner[3] = {f->halfEdges[1]->vertex, f->halfEdges[2]->vertex, f->halfEdges[0]->vertex};
  const Vector3& x = triple->root()->pos;

  auto cosine = [](const Vector3& from, const Vector3& to, const Vector3& toward) {
    return normalize(to - from).dot(normalize(toward - from));
  };
  double best = kEdgeAngleStart;
  // Side s is half-edge s, between the corners other than corner s.
  for (int side = 0; side < 3; ++side) {
    Vertex* k = corner[(side + 1) % 3];
    Vertex* l = corner[(side + 2) % 3];
    Vertex* q = corner[side];
    const Vector3& pk = k->root()->pos;
    const Vector3& pl = l->root()->pos;
    const double atK = cosine(pk, pl, x);
    const double atL = cosine(pl, pk, x);
    const bool violates = atK > cosine(pk, pl, alphaPoint(l, q)) || atL > cosine(pl, pk, alphaPoint(k, q));
    const double angle = std::acos(std::max(clamp(atK, -1.0, 1.0), clamp(atL, -1.0, 1.0)));
    if (violates && angle < best) {
      triple->violating = true;
      triple->closestGridVertex = f->halfEdges[side];
      best = angle;
    }
  }
}

void ConformingMesher::snapTriplesToEdge(HalfEdge* e) {
  for (HalfFace* f : mesh->facesAroundEdge(e)) {
    Vertex* triple = f->triple;
    if (isRealTriple(triple) && triple->violating &&
        (triple->closestGridVertex == e || triple->closestGridVertex == e->mate)) {
      snapTriple(f, e->cut);
    }
  }
  Vertex* r = e->cut->root();
  if (r->order != 0) {
    resolveDegeneraciesAroundEdge(e);
  } else {
    resolveDegeneraciesAroundVertex(r);
  }
}

void ConformingMesher::snapQuadsToFaces() {
  // The quadruple test always names a vertex, so no quadruple here names a face; the rule is kept
  // so that a face-naming test would take effect without further changes.
  const size_t halfFaceCount = 4 * mesh->tets.size();
  for (size_t k = 0; k < halfFaceCount; ++k) {
    HalfFace* f = &mesh->halfFaces[k];
    Tet* beside[2] = {mesh->tetOf(f), f->mate != nullptr ? mesh->tetOf(f->mate) : nullptr};
    for (Tet* t : beside) {
      if (t == nullptr || !isRealQuad(t->quad) || !t->quad->violating) continue;
      if (t->quad->closestGridVertex == f || t->quad->closestGridVertex == f->mate) snapQuad(t, f->triple);
    }
  }
  std::cout << "Phase 3 Complete" << std::endl;
}

void ConformingMesher::snapCut(HalfEdge* e, Vertex* target) {
  // The held object's own order decides: a cut object links, a stand-in is replaced on both sides.
  if (e->cut->order == 1) {
    e->cut->snappedTo = target;
  } else {
    e->cut = target;
    e->mate->cut = target;
  }
}

void ConformingMesher::snapTriple(HalfFace* f, Vertex* target) {
  if (f->triple->order == 2) {
    f->triple->snappedTo = target;
  } else {
    f->triple = target;
    if (f->mate != nullptr) f->mate->triple = target;
  }
}

void ConformingMesher::snapQuad(Tet* t, Vertex* target) {
  if (t->quad->order == 3) {
    t->quad->snappedTo = target;
  } else {
    t->quad = target;
  }
}
