// Phase 1 of snapping and warping: each lattice vertex moves onto the interface points that
// violate it, the other points around it follow their moved elements, and the points that then
// coincide with it merge onto it.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/SnapDetail.h"
#include "mesher/SurveyCommit.h"

using namespace SnapDetail;

namespace {

bool isOrigin(const Vector3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

// True when some tet at p holds a real point that violates p: without one, warpVertex's three
// violating lists are empty.
bool isViolatedAround(TetMesh* mesh, Vertex* p) {
  TetPoints points;
  for (Tet* t : p->tets) {
    readTetPoints(mesh, t, points);
    if (violatesCorner(points, p, cornerSlot(t, p))) return true;
  }
  return false;
}

// The warp target of a vertex outside the box: on each axis where the vertex lies beyond the box,
// the box plane it lies beyond. Its tets are exterior ones; moved into the box they would take the
// place of material and dent the boundary, where the improvement stage must then keep every
// vertex still.
Vector3 ontoBoxFromOutside(const Vector3& from, const Vector3& target, const BoundingBox& box) {
  const Vector3 low = box.minCorner();
  const Vector3 high = box.maxCorner();
  Vector3 kept = target;
  for (int axis = 0; axis < 3; ++axis) {
    if (from[axis] > high[axis]) {
      kept[axis] = high[axis];
    } else if (from[axis] < low[axis]) {
      kept[axis] = low[axis];
    }
  }
  return kept;
}

}  // namespace

void ConformingMesher::warpVertices() {
  std::cout << "preparing to examine " << mesh->verts.size() << " verts" << std::endl;
  // warpVertex(p) does nothing but mark p unless a real point around p violates p. Which vertices
  // are violated at the start is surveyed tet by tet, each tet read once for its four corners;
  // during the walk a vertex can only become violated when a warp re-tests a moved point, which
  // then names the vertex it violates (the points around a vertex never turn real, and a snap
  // leaves an element only a virtual point). Those re-tests flag their vertex, so a vertex
  // neither violated at the start nor flagged since is exactly one that warpVertex would only
  // mark. warpVertex never adds to the vertex list, so the walk's size is fixed.
  const size_t count = mesh->verts.size();
  const size_t tetCount = mesh->tets.size();
  const Quarvel::ParallelRunner workers(threads);
  auto isListed = [&](const Vertex* v) {
    return v != nullptr && v->index >= 0 && static_cast<size_t>(v->index) < count && mesh->verts[v->index] == v;
  };
  // The same read of each tet notes which of its points are real (those that are not stay so),
  // and, for a tet with a violated corner, the sides of its half-faces that the walk's lists
  // depend on; a tet with a corner that moves since is computed again at the walk's own turn.
  // The notes are by tet position, read back through half-face positions and tet indices, so
  // they are kept only when every tet's index is its position.
  warpRealPoints.assign(tetCount, 0);
  warpFaceSides.assign(tetCount, 0);
  constexpr uint8_t kOffItsPosition = 1 << 4;
  std::vector<char> violated(count, 0);
  bool indexed = true;
  Quarvel::surveyThenCommit<uint8_t>(
      workers, tetCount, surveyChunks,
      [&](size_t i) {
        Tet* t = mesh->tets[i];
        const uint8_t placed = t->index == static_cast<int>(i) ? 0 : kOffItsPosition;
        TetPoints points;
        readTetPoints(mesh, t, points);
        // Every violation needs a real point.
        if (!hasRealPoint(points)) return placed;
        uint8_t real = kRealPoint;
        for (int slot = 0; slot < 4; ++slot) {
          if (isRealTripleAt(points, kFirstTriplePoint + slot)) real |= static_cast<uint8_t>(1 << slot);
        }
        if (isRealQuadAt(points)) real |= kRealQuad;
        warpRealPoints[i] = real;
        const int corners = cornersWhere(points, t, violatesCorner);
        if (corners == 0) return placed;
        uint8_t sides = kFaceSidesRead;
        for (int slot = 0; slot < 4; ++slot) {
          HalfFace* f = &mesh->halfFaces[4 * i + slot];
          if (f->mate == nullptr || TetMesh::pointsToPositiveSide(mesh->faceNormal(f))) {
            sides |= static_cast<uint8_t>(1 << slot);
          }
        }
        warpFaceSides[i] = sides;
        return static_cast<uint8_t>(placed | corners);
      },
      [&](size_t i, uint8_t answer) {
        if (answer == 0) return;
        if ((answer & kOffItsPosition) != 0) indexed = false;
        const Tet* t = mesh->tets[i];
        for (int k = 0; k < 4; ++k) {
          if (((answer >> k) & 1) != 0 && isListed(t->verts[k])) violated[t->verts[k]->index] = 1;
        }
      });
  if (!indexed) {
    std::vector<uint8_t>().swap(warpRealPoints);
    std::vector<uint8_t>().swap(warpFaceSides);
  }
  std::vector<char> flagged(count, 0);
  bool flagEverything = false;
  warpRecheck = [&](const Vertex* point) {
    if (!point->violating) return;
    const Vertex* v = static_cast<const Vertex*>(point->closestGridVertex);
    if (isListed(v)) {
      flagged[v->index] = 1;
    } else {
      // Not a listed vertex: no shortcut is taken for the rest of the walk.
      flagEverything = true;
    }
  };
  for (size_t i = 0; i < count; ++i) {
    Vertex* p = mesh->verts[i];
    if (violated[i] || flagged[i] || flagEverything) {
      warpVertex(p);
    } else {
      p->warped = true;
    }
  }
  warpRecheck = nullptr;
  std::vector<uint8_t>().swap(warpFaceSides);
  std::vector<uint8_t>().swap(warpRealPoints);
  std::cout << "Phase 1 Complete" << std::endl;
}

bool ConformingMesher::keepsSide(HalfFace* f) {
  if (f->mate == nullptr) return true;
  const size_t k = static_cast<size_t>(f - mesh->halfFaces);
  const uint8_t sides = warpFaceSides.empty() ? 0 : warpFaceSides[k / 4];
  if ((sides & kFaceSidesRead) != 0) return ((sides >> (k % 4)) & 1) != 0;
  return TetMesh::pointsToPositiveSide(mesh->faceNormal(f));
}

void ConformingMesher::warpVertex(Vertex* p) {
  p->warped = true;
  // The violating lists below hold real points of the tets at p only; without one, p stays put.
  // From a survey the lists are cheap to sort, and empty whenever this would say no.
  const bool surveyed = !warpRealPoints.empty();
  if (!surveyed && !isViolatedAround(mesh, p)) return;

  // Sort the real points around p into violating (V*) and non-violating (N*) lists. The edges,
  // faces and tets around p are walked in the orders of edgesAroundVertex, facesAroundVertex and
  // tetsAroundVertex; from a survey, elements whose point was not real at its start are passed
  // over first, since they cannot hold a real one now.
  std::vector<HalfEdge*> vc, nc;
  std::vector<HalfFace*> vt, nt;
  std::vector<Tet*> vq, nq;
  for (HalfEdge* e : p->halfEdges) {
    if (!isRealCut(e->cut)) continue;
    (e->cut->violating && e->cut->closestGridVertex == p ? vc : nc).push_back(e);
  }
  auto sortTriple = [&](HalfFace* f) {
    if (!isRealTriple(f->triple)) return;
    (f->triple->violating && f->triple->closestGridVertex == p ? vt : nt).push_back(f);
  };
  if (surveyed) {
    for (HalfEdge* he : p->halfEdges) {
      for (HalfFace* f : mesh->halfFacesOf(he)) {
        const size_t k = static_cast<size_t>(f - mesh->halfFaces);
        if (((warpRealPoints[k / 4] >> (k % 4)) & 1) != 0 && isRealTriple(f->triple) && keepsSide(f)) sortTriple(f);
      }
    }
  } else {
    for (HalfFace* f : mesh->facesAroundVertex(p)) sortTriple(f);
  }
  for (Tet* t : p->tets) {
    if (surveyed && (warpRealPoints[static_cast<size_t>(t->index)] & kRealQuad) == 0) continue;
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
  if (quality.enabled) target = keepOnBoxSurface(p->root()->pos, target);
  if (quality.enabled && p->exterior) target = ontoBoxFromOutside(p->root()->pos, target, volume->bounds());

  // The quality mode tries other targets before refusing: the mean of all violating points, then
  // each of them, nearest to p first. Any of them takes p onto the interface within its alpha.
  if (quality.enabled && quality.tryOtherWarpTargets && !warpKeepsTetsPositive(p, target)) {
    std::vector<Vector3> candidates;
    for (HalfEdge* e : vc) candidates.push_back(e->cut->root()->pos);
    for (HalfFace* f : vt) candidates.push_back(f->triple->root()->pos);
    for (Tet* t : vq) candidates.push_back(t->quad->root()->pos);
    const Vector3 origin = p->root()->pos;
    std::stable_sort(candidates.begin(), candidates.end(), [&origin](const Vector3& a, const Vector3& b) {
      return (a - origin).length() < (b - origin).length();
    });
    Vector3 mean(0.0, 0.0, 0.0);
    for (const Vector3& c : candidates) mean += c;
    mean /= static_cast<double>(candidates.size());
    candidates.insert(candidates.begin(), mean);
    for (const Vector3& c : candidates) {
      Vector3 kept = keepOnBoxSurface(origin, c);
      if (p->exterior) kept = ontoBoxFromOutside(origin, kept, volume->bounds());
      if (warpKeepsTetsPositive(p, kept)) {
        target = kept;
        break;
      }
    }
  }

  // A warp that would flatten or invert a tet at p is not made, and nothing around p moves: p stays
  // where it is, and the points that violate it stay real where they are, still marked as violating
  // p. They are then in the state of any point that violates a vertex already examined: a later
  // warp of a neighbour that re-places one of them merges it onto p where p stands (the merges onto
  // an examined vertex after a warp), and the others reach stencil filling as real points inside
  // their edges, faces and tets, where they give small but positive tets. The one exception is a
  // point that lies exactly on p (a cut clamped to the end of its edge): left real it would give
  // flat tets, so it merges onto p, which moves nothing, and the collapse around p follows.
  if (!warpKeepsTetsPositive(p, target)) {
    ++refusedWarps;
    const Vector3 here = p->root()->pos;
    // The experiment's files hold six significant digits, so there a point that the file would
    // put on p (one a rounding error away) gives flat tets too.
    const Vector3 hereAsWritten = TetMesh::writtenPosition(here);
    auto liesOnP = [&](const Vector3& x) {
      return x == here || (!quality.enabled && TetMesh::writtenPosition(x) == hereAsWritten);
    };
    bool merged = false;
    for (HalfEdge* e : vc) {
      if (liesOnP(e->cut->root()->pos)) {
        snapCut(e, p);
        merged = true;
      }
    }
    for (HalfFace* f : vt) {
      if (liesOnP(f->triple->root()->pos)) {
        snapTriple(f, p);
        merged = true;
      }
    }
    for (Tet* t : vq) {
      if (liesOnP(t->quad->root()->pos)) {
        snapQuad(t, p);
        merged = true;
      }
    }
    if (merged) resolveDegeneraciesAroundVertex(p);
    return;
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
               isEdgeOfFace(*mesh, q->conformedEdge, f)) {
      tripleRoot->posNext = quadRoot->posNext;
      f->triple->conformedEdge = q->conformedEdge;
    } else {
      tripleRoot->posNext = projectTriple(f, q, p, target);
      conformTriple(f, p, target);
    }
  }
  for (HalfEdge* e : nc) {
    Vertex* cutRoot = e->cut->root();
    if (quality.enabled && e->vertex->exterior != e->mate->vertex->exterior) {
      // A box-exit cut stays where its moved edge leaves the box.
      Vertex* inside = e->vertex->exterior ? e->mate->vertex : e->vertex;
      Vertex* outside = e->vertex->exterior ? e->vertex : e->mate->vertex;
      cutRoot->posNext = boxExitPoint(inside == p ? target : inside->root()->pos,
                                      outside == p ? target : outside->root()->pos);
      continue;
    }
    Tet* t = findInnerTet(e, p, target);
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

  // Move p. The normals of the faces at p change with it.
  p->root()->pos = target;
  if (!warpFaceSides.empty()) {
    for (const Tet* t : p->tets) {
      if (t->index >= 0 && static_cast<size_t>(t->index) < warpFaceSides.size()) {
        warpFaceSides[static_cast<size_t>(t->index)] &= static_cast<uint8_t>(~kFaceSidesRead);
      }
    }
  }

  // Commit the new positions and test the moved points again.
  for (HalfEdge* e : nc) {
    Vertex* r = e->cut->root();
    r->pos = r->posNext;
    checkCutViolation(e);
    if (warpRecheck) warpRecheck(e->cut);
  }
  for (HalfFace* f : nt) {
    Vertex* r = f->triple->root();
    r->pos = r->posNext;
    checkTripleViolation(f);
    if (warpRecheck) warpRecheck(f->triple);
  }
  for (Tet* t : nq) {
    Vertex* r = t->quad->root();
    r->pos = r->posNext;
    checkQuadViolation(t);
    if (warpRecheck) warpRecheck(t->quad);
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

  // Points that now violate p, or a vertex already examined, snap onto it; the others wait. The
  // quality mode never merges a point onto a vertex that stands outside the volume's box: that
  // would take material out of the box.
  const BoundingBox& box = volume->bounds();
  auto mayMergeOnto = [&](Vertex* v) { return !quality.enabled || box.contains(v->root()->pos); };
  auto mergeIfViolating = [&](Vertex* point, bool real, const auto& snapOnto) {
    if (!real || !point->violating) return;
    Vertex* v = static_cast<Vertex*>(point->closestGridVertex);
    if (v == p) {
      snapOnto(p);
    } else if (v != nullptr && v->warped && mayMergeOnto(v) && mergeKeepsJunction(v, point)) {
      snapOnto(v);
      resolveDegeneraciesAroundVertex(v);
    }
  };
  for (HalfEdge* e : nc) mergeIfViolating(e->cut, isRealCut(e->cut), [&](Vertex* v) { snapCut(e, v); });
  for (HalfFace* f : nt) mergeIfViolating(f->triple, isRealTriple(f->triple), [&](Vertex* v) { snapTriple(f, v); });
  for (Tet* t : nq) {
    if (isRealQuad(t->quad) && t->quad->violating && t->quad->closestGridVertex == p) snapQuad(t, p);
  }

  // The violating points merge onto p, and whatever must follow them collapses.
  for (HalfEdge* e : vc) snapCut(e, p);
  for (HalfFace* f : vt) snapTriple(f, p);
  for (Tet* t : vq) snapQuad(t, p);
  resolveDegeneraciesAroundVertex(p);
}

Vector3 ConformingMesher::keepOnBoxSurface(const Vector3& from, const Vector3& to) const {
  const BoundingBox& box = volume->bounds();
  const Vector3 low = box.minCorner();
  const Vector3 high = box.maxCorner();
  Vector3 kept = to;
  for (int axis = 0; axis < 3; ++axis) {
    if (from[axis] == low[axis] || from[axis] == high[axis]) kept[axis] = from[axis];
  }
  return kept;
}

bool ConformingMesher::warpKeepsTetsPositive(Vertex* p, const Vector3& target) const {
  for (const Tet* t : p->tets) {
    Vector3 corner[4];
    for (int k = 0; k < 4; ++k) corner[k] = t->verts[k] == p ? target : t->verts[k]->root()->pos;
    if (!(orientation(corner) > 0.0)) return false;
    // The experiment's files hold six significant digits. The stencil tets of a tet fill it, so
    // their signed volumes at the written positions add up to the tet's own there (but for the
    // slivers of triples written a little off the faces): a tet that is positive only below that
    // precision (its corners warped almost into one plane) leaves a flat or inverted tet in the
    // file, whatever becomes of its points.
    if (!quality.enabled && !positiveAsWritten(corner)) return false;
  }
  return true;
}
