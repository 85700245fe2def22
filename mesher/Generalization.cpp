// Tet generalization: every edge without a cut, triangle without a triple and tet without a
// quadruple point gets a virtual one, an existing vertex or interface point chosen by fixed rules,
// so that stencil filling finds all fifteen points of every tet.
#include <iostream>

#include "geometry/ExitStatus.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Progress.h"

namespace {

bool isBelowTriple(const Vertex* point) { return point != nullptr && point->root()->order < 2; }

// The virtual quadruple point among the triples of half-faces 0 to 3, by the number of real cuts;
// null when none qualifies.
Vertex* virtualQuad(Vertex* const triples[4], int realCuts) {
  switch (realCuts) {
    case 3:
      // Two of the triangles around the odd corner share a cut as their triple.
      for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 4; ++j) {
          if (triples[i] != nullptr && triples[i] == triples[j]) return triples[i];
        }
      }
      return nullptr;
    case 4:
      for (int i = 0; i < 4; ++i) {
        if (!isBelowTriple(triples[i])) continue;
        for (int j = 0; j < 4; ++j) {
          if (j != i && triples[j] == triples[i]) return triples[i];
        }
      }
      return nullptr;
    case 5:
      for (int i = 0; i < 4; ++i) {
        if (ConformingMesher::isRealTriple(triples[i])) return triples[i];
      }
      return nullptr;
    default:
      for (int i = 0; i < 4; ++i) {
        if (isBelowTriple(triples[i])) return triples[i];
      }
      return nullptr;
  }
}

// The corner whose index is strictly smallest; the last corner when none is.
Vertex* lowestCorner(Vertex* const corners[3]) {
  const int a = corners[0]->index;
  const int b = corners[1]->index;
  const int c = corners[2]->index;
  if (a < b && a < c) return corners[0];
  if (b < a && b < c) return corners[1];
  return corners[2];
}

// The virtual triple of a half-face without one, by the number of its edges whose cut is virtual.
// A triangle with no virtual cut, or two, cannot be completed and ends the run.
Vertex* virtualTriple(TetMesh& mesh, HalfFace* f) {
  Vertex* corners[3];
  HalfEdge* edges[3];
  mesh.getFaceAdjacency(f, corners, edges);
  int virtualCount = 0;
  HalfEdge* lastVirtual = nullptr;
  for (HalfEdge* e : edges) {
    if (!ConformingMesher::isRealCut(e->cut)) {
      ++virtualCount;
      lastVirtual = e;
    }
  }

  if (virtualCount == 1) {
    // The real cut on the edge that meets the virtual cut's vertex.
    const Vertex* end = lastVirtual->cut;
    for (HalfEdge* e : edges) {
      if (e != lastVirtual && (e->vertex == end || e->mate->vertex == end)) return e->cut;
    }
    return nullptr;
  }
  if (virtualCount == 3) return lowestCorner(corners);

  std::cerr << "HUGE PROBLEM: virtual count = " << virtualCount << std::endl;
  for (Vertex* corner : corners) {
    if (corner->exterior) std::cout << "But it's Exterior!" << std::endl;
  }
  Quarvel::endRun(Quarvel::ExitStatus::GeneralizationFailed);
}

}  // namespace

void ConformingMesher::generalizeTets(bool verbose) {
  ProgressLine line(verbose, "Generalizing Tets...");
  for (Tet* t : mesh->tets) {
    // Tets with a real quadruple point are complete already.
    if (t == nullptr || t->quad != nullptr) continue;

    Vertex* corners[4];
    HalfEdge* edges[6];
    HalfFace* faces[4];
    mesh->getTetAdjacency(t, corners, edges, faces);
    // A tet that adjacency never reached has no half-edges to hang points on.
    if (edges[0] == nullptr) continue;

    int realCuts = 0;
    for (HalfEdge* e : edges) {
      if (e->cut != nullptr && isRealCut(e->cut)) ++realCuts;
    }

    // Virtual cuts: the end with the smaller index, shared with the mate (and so with every
    // later tet around the edge).
    for (HalfEdge* e : edges) {
      if (e->cut != nullptr) continue;
      Vertex* head = e->vertex;
      Vertex* tail = e->mate->vertex;
      Vertex* lower = head->index < tail->index ? head : tail;
      e->cut = lower;
      e->mate->cut = lower;
    }

    for (HalfFace* f : faces) {
      if (f->triple != nullptr) continue;
      f->triple = virtualTriple(*mesh, f);
      if (f->mate != nullptr) f->mate->triple = f->triple;
    }

    Vertex* triples[4] = {faces[0]->triple, faces[1]->triple, faces[2]->triple, faces[3]->triple};
    Vertex* quad = virtualQuad(triples, realCuts);
    if (quad == nullptr) {
      std::cerr << "Generalization Failed!!" << std::endl;
      std::cerr << "problem tet contains " << realCuts << " cuts." << std::endl;
      continue;
    }
    t->quad = quad;
  }
  line.done();
}
