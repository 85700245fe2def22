// Tet generalization: every edge without a cut, triangle without a triple and tet without a
// quadruple point gets a virtual one, an existing vertex or interface point chosen by fixed rules,
// so that stencil filling finds all fifteen points of every tet.
#include <cstddef>
#include <iostream>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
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

// The end of e with the smaller index: the virtual cut of an edge without one.
Vertex* lowerEnd(const HalfEdge* e) {
  Vertex* head = e->vertex;
  Vertex* tail = e->mate->vertex;
  return head->index < tail->index ? head : tail;
}

void reportNoQuad(int realCuts) {
  std::cerr << "Generalization Failed!!" << std::endl;
  std::cerr << "problem tet contains " << realCuts << " cuts." << std::endl;
}

}  // namespace

void ConformingMesher::generalizeTets(bool verbose) {
  ProgressLine line(verbose, "Generalizing Tets...");
  if (threads > 1 && generalizeOnWorkers()) {
    line.done();
    return;
  }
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
      e->cut = lowerEnd(e);
      e->mate->cut = e->cut;
    }

    for (HalfFace* f : faces) {
      if (f->triple != nullptr) continue;
      f->triple = virtualTriple(*mesh, f);
      if (f->mate != nullptr) f->mate->triple = f->triple;
    }

    Vertex* triples[4] = {faces[0]->triple, faces[1]->triple, faces[2]->triple, faces[3]->triple};
    Vertex* quad = virtualQuad(triples, realCuts);
    if (quad == nullptr) {
      reportNoQuad(realCuts);
      continue;
    }
    t->quad = quad;
  }
  line.done();
}

bool ConformingMesher::generalizeOnWorkers() {
  // Every point the walk above gives is fixed by its element alone: a virtual cut is the lower
  // end of its edge, a virtual triple depends only on which of its triangle's cuts are real (the
  // same seen from either side: the triangle's corners and the real cut at the virtual cut's end
  // are the same), and a virtual quadruple point only on its tet's triples and real cuts. So they
  // are made element by element on the workers: first the cuts, then the triples, then the
  // quadruple points. That gives the walk's points when every edge without a cut lies in a tet
  // the walk completes, the two halves of every edge hold a cut or neither, the two sides of
  // every triangle of those tets hold a triple or neither, and no triangle ends the run; the
  // checks below read that before anything is written, and leave the mesh to the walk otherwise.
  const size_t tetCount = mesh->tets.size();
  // 1 for a tet the walk completes, 2 for a tet with half-edges it leaves alone.
  std::vector<char> kind(tetCount, 0);
  std::vector<char> realCuts(tetCount, 0);
  std::vector<char> unlike(tetCount, 0);
  const Quarvel::ParallelRunner workers(threads);
  workers.forEach(tetCount, MesherConstants::kThreadGrain, [&](size_t i) {
    Tet* t = mesh->tets[i];
    if (t == nullptr) return;
    Vertex* corners[4];
    HalfEdge* edges[6];
    HalfFace* faces[4];
    mesh->getTetAdjacency(t, corners, edges, faces);
    if (edges[0] == nullptr) return;
    if (t->quad != nullptr) {
      kind[i] = 2;
      for (HalfEdge* e : edges) unlike[i] = unlike[i] || e->cut == nullptr;
      return;
    }
    kind[i] = 1;
    int real = 0;
    for (HalfEdge* e : edges) real += isRealCut(e->cut) ? 1 : 0;
    realCuts[i] = static_cast<char>(real);
    for (HalfFace* f : faces) {
      if (f->mate != nullptr && (f->triple == nullptr) != (f->mate->triple == nullptr)) unlike[i] = 1;
      if (f->triple != nullptr) continue;
      int virtualCount = 0;
      for (HalfEdge* e : mesh->halfEdgesOf(f)) virtualCount += isRealCut(e->cut) ? 0 : 1;
      if (virtualCount != 1 && virtualCount != 3) unlike[i] = 1;
    }
  });
  // Both halves of every edge hold its cut or neither.
  const size_t entryCount = mesh->halfEdges.size();
  std::vector<char> unevenEdge(entryCount, 0);
  mesh->halfEdges.forEachEntry(workers, 0, entryCount, MesherConstants::kThreadGrain, [&](size_t k, const auto& entry) {
    const HalfEdge* e = entry.second;
    unevenEdge[k] = e->mate == nullptr || (e->cut == nullptr) != (e->mate->cut == nullptr) ? 1 : 0;
  });
  for (size_t i = 0; i < tetCount; ++i) {
    if (unlike[i]) return false;
  }
  for (size_t k = 0; k < entryCount; ++k) {
    if (unevenEdge[k]) return false;
  }

  // Cuts: each half-edge its own.
  mesh->halfEdges.forEachEntry(workers, 0, entryCount, MesherConstants::kThreadGrain, [&](size_t, const auto& entry) {
    HalfEdge* e = entry.second;
    if (e->cut == nullptr) e->cut = lowerEnd(e);
  });
  // Triples: each half-face of a completed tet its own, and its mate's when the mate's tet is
  // not completed (that side has no triple either).
  workers.forEach(tetCount, MesherConstants::kThreadGrain, [&](size_t i) {
    if (kind[i] != 1) return;
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = mesh->halfFaceOf(mesh->tets[i], slot);
      if (f->triple != nullptr) continue;
      Vertex* triple = virtualTriple(*mesh, f);
      f->triple = triple;
      if (f->mate != nullptr && kind[static_cast<size_t>(f->mate - mesh->halfFaces) / 4] != 1) {
        f->mate->triple = triple;
      }
    }
  });
  // Quadruple points, with the walk's messages in tet order.
  std::vector<char> noQuad(tetCount, 0);
  workers.forEach(tetCount, MesherConstants::kThreadGrain, [&](size_t i) {
    if (kind[i] != 1) return;
    Tet* t = mesh->tets[i];
    Vertex* triples[4];
    for (int slot = 0; slot < 4; ++slot) triples[slot] = mesh->halfFaceOf(t, slot)->triple;
    Vertex* quad = virtualQuad(triples, realCuts[i]);
    if (quad == nullptr) {
      noQuad[i] = 1;
    } else {
      t->quad = quad;
    }
  });
  for (size_t i = 0; i < tetCount; ++i) {
    if (noQuad[i]) reportNoQuad(realCuts[i]);
  }
  return true;
}
