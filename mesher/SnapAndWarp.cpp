// Snapping and warping: lattice vertices move onto the interface points that crowd them, those
// points merge onto the vertex, triples too close to an edge merge onto its cut, and every point
// that must then coincide with a merged one collapses as well. This file holds the order of the
// phases, the collapses around a vertex and an edge, and the snap operations; each phase has a
// file of its own.
#include <iostream>
#include <vector>

#include "mesher/ConformingMesher.h"
#include "mesher/SnapDetail.h"

using namespace SnapDetail;

void ConformingMesher::snapAndWarp() {
  std::cout << "Beginning Snapping and Warping..." << std::endl;
  // Phase 1: warp lattice vertices onto the points that violate them.
  warpVertices();
  // Phase 2: merge triples that crowd an edge onto its cut.
  snapTriplesToEdges();
  // Phase 3: merge quadruple points that crowd a face onto its triple.
  snapQuadsToFaces();
  if (quality.enabled) {
    mergeCoincidentPoints();
    settleQuadruplePoints();
    if (quality.junctionsOnMaterials) placeJunctionPoints();
  } else {
    mendFlatQuadruplePoints();
    mendOffFaceTriples();
    mendFlatCuts();
  }
  std::cout << "Snapping/warping complete." << std::endl;
}

void ConformingMesher::resolveDegeneraciesAroundVertex(Vertex* v) {
  // Whether the first pass could snap anything: some tet at v meets the condition of one of the
  // four sweeps. When none does, the collapse has nothing to do. Every condition needs a real
  // point in the tet, so during the phase-1 walk from a survey only tets that held one are read.
  bool mayCollapse = false;
  TetPoints points;
  for (Tet* t : v->tets) {
    if (!warpRealPoints.empty() && (warpRealPoints[static_cast<size_t>(t->index)] & kRealPoint) == 0) continue;
    readTetPoints(mesh, t, points);
    if (mayCollapseAtCorner(points, v, cornerSlot(t, v))) {
      mayCollapse = true;
      break;
    }
  }
  if (!mayCollapse) return;
  // The half-faces at v before the side rule of facesAroundVertex: nothing here moves a vertex,
  // so a half-face's side is the same for the whole collapse, and it is found only for the
  // half-faces that a sweep would act on (most never are), once. That leaves facesAroundVertex's
  // faces, in its order, as the ones acted on.
  std::vector<HalfFace*> faces;
  for (HalfEdge* he : v->halfEdges) {
    for (HalfFace* f : mesh->halfFacesOf(he)) faces.push_back(f);
  }
  std::vector<signed char> sides(faces.size(), -1);
  auto kept = [&](size_t i) {
    if (sides[i] < 0) sides[i] = keepsSide(faces[i]) ? 1 : 0;
    return sides[i] == 1;
  };
  const std::vector<Tet*>& tets = v->tets;
  // During the phase-1 walk from a survey, an element whose tet held no real point of the kind a
  // sweep acts on at the walk's start is passed over without reading its points.
  auto mayHoldReal = [&](size_t tetPosition, uint8_t kinds) {
    return warpRealPoints.empty() || (warpRealPoints[tetPosition] & kinds) != 0;
  };
  auto position = [&](const HalfFace* f) { return static_cast<size_t>(f - mesh->halfFaces); };
  Vertex* target = v->root();
  bool snapped = true;
  while (snapped) {
    snapped = false;
    // A tet whose quadruple sits on v: its cuts and triples at v sit there too.
    for (Tet* t : tets) {
      if (!mayHoldReal(static_cast<size_t>(t->index), kRealPoint) || rootOf(t->quad) != target) continue;
      Vertex* corners[4];
      HalfEdge* edges[6];
      HalfFace* slots[4];
      mesh->getTetAdjacency(t, corners, edges, slots);
      for (HalfEdge* e : edges) {
        if (isRealCut(e->cut) && isEndOf(e, v)) {
          snapCut(e, v);
          snapped = true;
        }
      }
      for (HalfFace* f : slots) {
        if (isRealTriple(f->triple) && hasCorner(*mesh, f, v)) {
          snapTriple(f, v);
          snapped = true;
        }
      }
    }
    // A face whose triple sits on v: its cuts at v sit there too.
    for (size_t i = 0; i < faces.size(); ++i) {
      HalfFace* f = faces[i];
      if (!mayHoldReal(position(f) / 4, kRealPoint) || rootOf(f->triple) != target) continue;
      for (HalfEdge* e : mesh->halfEdgesOf(f)) {
        if (isRealCut(e->cut) && isEndOf(e, v) && kept(i)) {
          snapCut(e, v);
          snapped = true;
        }
      }
    }
    // A face with two of its cuts on v has its triple on v.
    for (size_t i = 0; i < faces.size(); ++i) {
      HalfFace* f = faces[i];
      if (!mayHoldReal(position(f) / 4, static_cast<uint8_t>(1 << (position(f) % 4))) || !isRealTriple(f->triple)) {
        continue;
      }
      int onTarget = 0;
      for (HalfEdge* e : mesh->halfEdgesOf(f)) {
        if (rootOf(e->cut) == target) ++onTarget;
      }
      if (onTarget == 2 && kept(i)) {
        snapTriple(f, v);
        snapped = true;
      }
    }
    // A tet with three of its triples on v has its quadruple on v.
    for (Tet* t : tets) {
      if (!mayHoldReal(static_cast<size_t>(t->index), kRealQuad) || !isRealQuad(t->quad)) continue;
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
