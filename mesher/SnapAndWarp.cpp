// Snapping and warping: lattice vertices move onto the interface points that crowd them, those
// points merge onto the vertex, triples too close to an edge merge onto its cut, and every point
// that must then coincide with a merged one collapses as well.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/StencilQuality.h"
#include "mesher/StencilTables.h"

using namespace MesherConstants;

namespace {

// Tets whose phase-2 triple tests are made at once before they are applied in slot order.
constexpr size_t kTripleTestChunk = size_t{1} << 14;

bool isOrigin(const Vector3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

double orientation(const Vector3 q[4]) { return dot(q[1] - q[0], cross(q[2] - q[0], q[3] - q[0])); }

// Whether the tet (q0, q1, q2, q3) has a positive volume at the positions a mesh file holds. Each
// written coordinate lies within kWrittenRelativeError of its size from the position, and moving a
// corner by d changes the determinant by at most d times twice the largest face area, which is at
// most the squared longest edge: a determinant well above four corners' worth of that stays
// positive as written, without writing the corners out.
bool positiveAsWritten(const Vector3 q[4]) {
  const double det = orientation(q);
  if (det > 0.0) {
    double size = 0.0;
    double longest = 0.0;
    for (int a = 0; a < 4; ++a) {
      for (int axis = 0; axis < 3; ++axis) size = std::max(size, std::fabs(q[a][axis]));
      for (int b = a + 1; b < 4; ++b) longest = std::max(longest, dot(q[b] - q[a], q[b] - q[a]));
    }
    // The products of two or three corner moves are small beside that once the moves are well
    // below the edges; a tet not much larger than the rounding is always written out.
    const double move = TetMesh::kWrittenRelativeError * size;
    if (64.0 * move * move < longest && det > 32.0 * move * longest) return true;
  }
  Vector3 written[4];
  for (int k = 0; k < 4; ++k) written[k] = TetMesh::writtenPosition(q[k]);
  return orientation(written) > 0.0;
}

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

// Snapping only ever turns real points virtual, never the reverse. So a tet found without real
// points stays without them, and a test that finds nothing to do around a vertex stays valid for
// the rest of the phase; the shortcuts below rest on this.

// The fifteen points of a tet, the objects its elements hold and their roots (null for a
// missing point), read once so that the tests below follow each snap chain only once.
struct TetPoints {
  Vertex* held[kInterfacePointCount];
  Vertex* root[kInterfacePointCount];
};

void readTetPoints(TetMesh* mesh, Tet* t, TetPoints& points) {
  mesh->getTetInterfacePoints(t, points.held);
  for (int i = 0; i < kInterfacePointCount; ++i) points.root[i] = rootOf(points.held[i]);
}

// The real-point tests of ConformingMesher on a point of a tet read that way.
bool hasOrder(const TetPoints& points, int i, int order) {
  return points.root[i] != nullptr && points.root[i]->order == order;
}
bool isRealCutAt(const TetPoints& points, int i) { return hasOrder(points, i, 1); }
bool isRealTripleAt(const TetPoints& points, int i) { return hasOrder(points, i, 2); }
bool isRealQuadAt(const TetPoints& points) { return hasOrder(points, kQuadPoint, 3); }

bool hasRealPoint(const TetPoints& points) {
  for (int i = kFirstCutPoint; i < kFirstTriplePoint; ++i) {
    if (isRealCutAt(points, i)) return true;
  }
  for (int i = kFirstTriplePoint; i < kQuadPoint; ++i) {
    if (isRealTripleAt(points, i)) return true;
  }
  return isRealQuadAt(points);
}

bool holdsRealPoint(TetMesh* mesh, Tet* t) {
  TetPoints points;
  readTetPoints(mesh, t, points);
  return hasRealPoint(points);
}

// Marks, by vertex index, the corners of tet t when t holds a real point.
void markCornersIfReal(TetMesh* mesh, Tet* t, std::vector<char>& nearReal) {
  if (!holdsRealPoint(mesh, t)) return;
  for (const Vertex* corner : t->verts) nearReal[corner->index] = 1;
}

// One flag per vertex index: some tet at the vertex held a real point when the flags were taken.
// A clear flag stays right for the rest of the phase.
std::vector<char> verticesNearRealPoints(TetMesh* mesh) {
  std::vector<char> nearReal(mesh->verts.size(), 0);
  for (Tet* t : mesh->tets) markCornersIfReal(mesh, t, nearReal);
  return nearReal;
}

int cornerSlot(const Tet* t, const Vertex* v) {
  for (int k = 0; k < 4; ++k) {
    if (t->verts[k] == v) return k;
  }
  return -1;
}

bool edgeTouchesCorner(int edge, int corner) { return EDGE_VERTS[edge][0] == corner || EDGE_VERTS[edge][1] == corner; }

// Face slot j holds edge slot e when neither end of the edge is corner j.
bool faceHoldsEdge(int face, int edge) { return EDGE_VERTS[edge][0] != face && EDGE_VERTS[edge][1] != face; }

// True when a real point of a tet, whose points are given, violates p, the tet's corner in slot k.
bool violatesCorner(const TetPoints& points, const Vertex* p, int k) {
  auto violates = [p](const Vertex* point) { return point->violating && point->closestGridVertex == p; };
  for (int e = 0; e < 6; ++e) {
    const int i = kFirstCutPoint + e;
    if (edgeTouchesCorner(e, k) && isRealCutAt(points, i) && violates(points.held[i])) return true;
  }
  for (int j = 0; j < 4; ++j) {
    const int i = kFirstTriplePoint + j;
    if (j != k && isRealTripleAt(points, i) && violates(points.held[i])) return true;
  }
  return isRealQuadAt(points) && violates(points.held[kQuadPoint]);
}

// Whether test(points, v, slot) holds in some tet at v, given that tet's points and v's first
// corner slot in it.
template <typename CornerTest>
bool holdsInSomeTetAt(TetMesh* mesh, Vertex* v, const CornerTest& test) {
  TetPoints points;
  for (Tet* t : v->tets) {
    readTetPoints(mesh, t, points);
    if (test(points, v, cornerSlot(t, v))) return true;
  }
  return false;
}

// Bit k: the same test for the tet's corner in slot k, taken at its first slot.
template <typename CornerTest>
int cornersWhere(const TetPoints& points, Tet* t, const CornerTest& test) {
  int corners = 0;
  for (int k = 0; k < 4; ++k) {
    if (test(points, t->verts[k], cornerSlot(t, t->verts[k]))) corners |= 1 << k;
  }
  return corners;
}

template <typename CornerTest>
int cornersWhereHolds(TetMesh* mesh, Tet* t, const CornerTest& test) {
  TetPoints points;
  readTetPoints(mesh, t, points);
  return cornersWhere(points, t, test);
}

// True when some tet at p holds a real point that violates p: without one, warpVertex's three
// violating lists are empty.
bool isViolatedAround(TetMesh* mesh, Vertex* p) { return holdsInSomeTetAt(mesh, p, violatesCorner); }

// True when, in one tet at v (v's corner slot k, the tet's points given), the first pass of
// resolveDegeneraciesAroundVertex(v) could snap something: the tet meets the condition of one of
// the four sweeps.
bool mayCollapseInTet(const TetPoints& points, const Vertex* target, int k) {
  bool realCutAtV = false;
  for (int e = 0; e < 6; ++e) {
    realCutAtV = realCutAtV || (edgeTouchesCorner(e, k) && isRealCutAt(points, kFirstCutPoint + e));
  }
  bool realTripleAtV = false;
  int triplesOnTarget = 0;
  for (int j = 0; j < 4; ++j) {
    const int triple = kFirstTriplePoint + j;
    if (points.root[triple] == target) ++triplesOnTarget;
    if (j == k) continue;
    realTripleAtV = realTripleAtV || isRealTripleAt(points, triple);
    int cutsOnTarget = 0;
    bool realCutOfFaceAtV = false;
    for (int e = 0; e < 6; ++e) {
      if (!faceHoldsEdge(j, e)) continue;
      const int cut = kFirstCutPoint + e;
      if (points.root[cut] == target) ++cutsOnTarget;
      realCutOfFaceAtV = realCutOfFaceAtV || (edgeTouchesCorner(e, k) && isRealCutAt(points, cut));
    }
    if (points.root[triple] == target && realCutOfFaceAtV) return true;     // sweep 2
    if (isRealTripleAt(points, triple) && cutsOnTarget >= 2) return true;  // sweep 3
  }
  if (points.root[kQuadPoint] == target && (realCutAtV || realTripleAtV)) return true;  // sweep 1
  return isRealQuadAt(points) && triplesOnTarget >= 3;                                 // sweep 4
}

bool mayCollapseAtCorner(const TetPoints& points, Vertex* v, int k) { return mayCollapseInTet(points, v->root(), k); }

int collapsibleCorners(TetMesh* mesh, Tet* t) { return cornersWhereHolds(mesh, t, mayCollapseAtCorner); }

// Per vertex of the list: whether some tet at it answers yes, from the answers of every tet of
// the mesh (corner bits, answer(mesh, tet position)), or read directly for a tet that is not at
// its own place in the list.
// A tet or vertex whose entry in mayAnswer (when given) is 0 is known to answer no.
template <typename TetAnswer>
std::vector<char> gatherCornerAnswers(const Quarvel::ParallelRunner& workers, TetMesh* mesh, const TetAnswer& answer,
                                      const std::function<bool(Vertex*, Tet*)>& direct,
                                      const std::vector<char>* tetMayAnswer = nullptr,
                                      const std::vector<char>* vertexMayAnswer = nullptr,
                                      std::vector<char>* tetAnswers = nullptr) {
  const size_t tetCount = mesh->tets.size();
  std::vector<char> bits(tetCount, 0);
  workers.forEach(tetCount, MesherConstants::kThreadGrain, [&](size_t i) {
    if (tetMayAnswer == nullptr || (*tetMayAnswer)[i]) bits[i] = static_cast<char>(answer(mesh, i));
  });
  std::vector<char> any(mesh->verts.size(), 0);
  workers.forEach(mesh->verts.size(), MesherConstants::kThreadGrain, [&](size_t i) {
    if (vertexMayAnswer != nullptr && !(*vertexMayAnswer)[i]) return;
    Vertex* p = mesh->verts[i];
    for (Tet* t : p->tets) {
      const int k = cornerSlot(t, p);
      const bool listed = k >= 0 && t->index >= 0 && static_cast<size_t>(t->index) < tetCount && mesh->tets[t->index] == t;
      if (listed ? ((bits[t->index] >> k) & 1) != 0 : direct(p, t)) {
        any[i] = 1;
        return;
      }
    }
  });
  if (tetAnswers != nullptr) *tetAnswers = std::move(bits);
  return any;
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

// Whether the triple of f is real and violating e or e's mate.
bool violatesEdge(const HalfFace* f, const HalfEdge* e) {
  const Vertex* triple = f->triple;
  return ConformingMesher::isRealTriple(triple) && triple->violating &&
         (triple->closestGridVertex == e || triple->closestGridVertex == e->mate);
}

// body(f) for the half-faces of facesAroundEdge(e), in its order (e's own half-faces, then the
// mate's boundary ones), without building the list.
template <typename Body>
void forFacesAroundEdge(HalfEdge* e, const Body& body) {
  for (HalfFace* f : e->halfFaces) body(f);
  for (HalfFace* f : e->mate->halfFaces) {
    if (f->mate == nullptr) body(f);
  }
}

// Whether step 1 of snapTriplesToEdge(e) would snap anything now. Phase 2 changes no violation
// flag after its tests, and a snap never makes a point real, so once no, no for the whole walk.
bool mayPullTriples(HalfEdge* e) {
  bool any = false;
  forFacesAroundEdge(e, [&](const HalfFace* f) { any = any || violatesEdge(f, e); });
  return any;
}

// Step 1 of snapTriplesToEdge: the real triples around e that violate e (or its mate) snap onto
// e's cut, in facesAroundEdge order. Returns whether anything snapped.
bool snapViolatingTriplesOnto(ConformingMesher& mesher, HalfEdge* e) {
  bool snapped = false;
  forFacesAroundEdge(e, [&](HalfFace* f) {
    if (violatesEdge(f, e)) {
      mesher.snapTriple(f, e->cut);
      snapped = true;
    }
  });
  return snapped;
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

void ConformingMesher::warpVertices() {
  std::cout << "preparing to examine " << mesh->verts.size() << " verts" << std::endl;
  if (threads > 1) {
    warpVerticesFromSurvey();
  } else {
    // A vertex whose tets held no real point at the start has nothing to warp onto: it is only
    // marked, exactly as warpVertex would do, without the search.
    const std::vector<char> nearReal = verticesNearRealPoints(mesh);
    // warpVertex never adds to the vertex list, so the size is fixed for the walk.
    for (size_t i = 0; i < mesh->verts.size(); ++i) {
      Vertex* p = mesh->verts[i];
      if (nearReal[i]) {
        warpVertex(p);
      } else {
        p->warped = true;
      }
    }
  }
  std::cout << "Phase 1 Complete" << std::endl;
}

void ConformingMesher::warpVerticesFromSurvey() {
  // warpVertex(p) does nothing but mark p unless a real point around p violates p. Which vertices
  // are violated at the start is read on the worker threads; during the walk a vertex can only
  // become violated when a warp re-tests a moved point, which then names the vertex it violates
  // (the points around a vertex never turn real, and a snap leaves an element only a virtual
  // point). Those re-tests flag their vertex, so a vertex neither violated at the start nor
  // flagged since is exactly one that warpVertex would only mark.
  //
  // Each tet is read once, for all its corners, and each vertex then gathers its tets' answers.
  const size_t count = mesh->verts.size();
  const Quarvel::ParallelRunner workers(threads);
  std::vector<char> violatedTetCorners;
  // The same read of each tet notes which of its points are real: those that are not stay so.
  // The notes are by tet position, read back through half-face positions and tet indices, so
  // they are kept only when every tet's index is its position.
  warpRealPoints.assign(mesh->tets.size(), 0);
  std::atomic<bool> indexed(true);
  auto surveyTet = [&](TetMesh* m, size_t i) {
    if (m->tets[i]->index != static_cast<int>(i)) indexed.store(false, std::memory_order_relaxed);
    TetPoints points;
    readTetPoints(m, m->tets[i], points);
    uint8_t real = hasRealPoint(points) ? kRealPoint : 0;
    for (int slot = 0; slot < 4; ++slot) {
      if (isRealTripleAt(points, kFirstTriplePoint + slot)) real |= static_cast<uint8_t>(1 << slot);
    }
    if (isRealQuadAt(points)) real |= kRealQuad;
    warpRealPoints[i] = real;
    return cornersWhere(points, m->tets[i], violatesCorner);
  };
  const std::vector<char> violated = gatherCornerAnswers(
      workers, mesh, surveyTet,
      [&](Vertex* p, Tet* t) {
        TetPoints points;
        readTetPoints(mesh, t, points);
        return violatesCorner(points, p, cornerSlot(t, p));
      },
      nullptr, nullptr, &violatedTetCorners);
  if (!indexed.load()) violatedTetCorners.clear();
  // The face normals that the walk's lists of half-faces depend on, for the tets at the vertices
  // it will examine in full, found on the workers; a tet with a corner that moves since is
  // computed again, at the walk's own turn.
  if (violatedTetCorners.empty()) {
    warpRealPoints.clear();
  } else {
    warpFaceSides.assign(mesh->tets.size(), 0);
  }
  workers.forEach(warpFaceSides.size(), MesherConstants::kThreadGrain, [&](size_t i) {
    if (!violatedTetCorners[i]) return;
    uint8_t sides = kFaceSidesRead;
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = &mesh->halfFaces[4 * i + slot];
      if (f->mate == nullptr || TetMesh::pointsToPositiveSide(mesh->faceNormal(f))) sides |= static_cast<uint8_t>(1 << slot);
    }
    warpFaceSides[i] = sides;
  });
  std::vector<char> flagged(count, 0);
  bool flagEverything = false;
  warpRecheck = [&](const Vertex* point) {
    if (!point->violating) return;
    const Vertex* v = static_cast<const Vertex*>(point->closestGridVertex);
    if (v != nullptr && v->index >= 0 && static_cast<size_t>(v->index) < count && mesh->verts[v->index] == v) {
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
      for (HalfFace* f : he->halfFaces) {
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
               isEdgeOfFace(q->conformedEdge, f)) {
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
  for (HalfEdge* e : nc) {
    if (!isRealCut(e->cut) || !e->cut->violating) continue;
    Vertex* v = static_cast<Vertex*>(e->cut->closestGridVertex);
    if (v == p) {
      snapCut(e, p);
    } else if (v != nullptr && v->warped && mayMergeOnto(v) && mergeKeepsJunction(v, e->cut)) {
      snapCut(e, v);
      resolveDegeneraciesAroundVertex(v);
    }
  }
  for (HalfFace* f : nt) {
    if (!isRealTriple(f->triple) || !f->triple->violating) continue;
    Vertex* v = static_cast<Vertex*>(f->triple->closestGridVertex);
    if (v == p) {
      snapTriple(f, p);
    } else if (v != nullptr && v->warped && mayMergeOnto(v) && mergeKeepsJunction(v, f->triple)) {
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
    for (HalfFace* f : he->halfFaces) faces.push_back(f);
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
        if (isRealTriple(f->triple) && hasCorner(f, v)) {
          snapTriple(f, v);
          snapped = true;
        }
      }
    }
    // A face whose triple sits on v: its cuts at v sit there too.
    for (size_t i = 0; i < faces.size(); ++i) {
      HalfFace* f = faces[i];
      if (!mayHoldReal(position(f) / 4, kRealPoint) || rootOf(f->triple) != target) continue;
      for (HalfEdge* e : f->halfEdges) {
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
      for (HalfEdge* e : f->halfEdges) {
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

void ConformingMesher::snapTriplesToEdges() {
  const size_t vertexCount = mesh->verts.size();
  const Quarvel::ParallelRunner workers(threads);
  // Test every real triple against its face's sides, in half-face slot order. The same walk
  // marks the vertices near real points: testing changes violation flags only, no point.
  std::vector<char> nearReal(vertexCount, 0);
  // With workers also per tet, by tet position.
  std::vector<char> tetNearReal;
  if (threads > 1) {
    tetNearReal.assign(mesh->tets.size(), 0);
    // A test reads positions and alphas only, and writes only its own triple's flags, so the
    // tests of a chunk of tets are made on the workers and applied in slot order: a triple
    // shared by two half-faces ends as the later one leaves it. Few tets hold a real triple, so
    // the walk that applies them reads one byte per tet for the others.
    std::vector<TripleEdgeTest> chunk(4 * kTripleTestChunk);
    std::vector<uint8_t> tested(kTripleTestChunk);
    const size_t tetCount = mesh->tets.size();
    for (size_t begin = 0; begin < tetCount; begin += kTripleTestChunk) {
      const size_t end = std::min(tetCount, begin + kTripleTestChunk);
      workers.forEach(end - begin, MesherConstants::kThreadGrain, [&](size_t k) {
        const size_t i = begin + k;
        TetPoints points;
        readTetPoints(mesh, mesh->tets[i], points);
        uint8_t slots = 0;
        for (int slot = 0; slot < 4; ++slot) {
          if (!isRealTripleAt(points, kFirstTriplePoint + slot)) continue;
          chunk[4 * k + slot] = tripleEdgeTest(&mesh->halfFaces[4 * i + slot]);
          slots |= static_cast<uint8_t>(1 << slot);
        }
        tested[k] = slots;
        tetNearReal[i] = hasRealPoint(points) ? 1 : 0;
      });
      for (size_t i = begin; i < end; ++i) {
        const size_t k = i - begin;
        if (tested[k] == 0) continue;
        for (int slot = 0; slot < 4; ++slot) {
          if (((tested[k] >> slot) & 1) != 0) applyTripleEdgeTest(&mesh->halfFaces[4 * i + slot], chunk[4 * k + slot]);
        }
      }
    }
    // A vertex is near a real point when one of its tets held one.
    workers.forEach(vertexCount, MesherConstants::kThreadGrain, [&](size_t v) {
      for (Tet* t : mesh->verts[v]->tets) {
        const bool listed = t->index >= 0 && static_cast<size_t>(t->index) < tetCount && mesh->tets[t->index] == t;
        if (listed ? tetNearReal[t->index] != 0 : holdsRealPoint(mesh, t)) {
          nearReal[v] = 1;
          return;
        }
      }
    });
  } else {
    for (size_t i = 0; i < mesh->tets.size(); ++i) {
      for (int slot = 0; slot < 4; ++slot) {
        HalfFace* f = &mesh->halfFaces[4 * i + slot];
        if (isRealTriple(f->triple)) checkTripleEdgeViolation(f);
      }
      markCornersIfReal(mesh, mesh->tets[i], nearReal);
    }
  }
  // Two shortcuts keep the walk from re-reading whole vertex neighbourhoods, and change nothing:
  // - an edge whose cut is one of its own end vertices, with no real point in any tet at that
  //   vertex, can neither snap a triple nor collapse anything (and stays so: such a cut's root
  //   never changes);
  // - in this phase only the collapse around a lattice vertex v, or a triple snapped onto a cut
  //   whose root is v (which is followed by that collapse), can give a point the root v. So once
  //   the collapse around v has run, running it again finds nothing until a triple snaps onto v.
  auto isListed = [vertexCount](const Vertex* v) {
    return v->index >= 0 && static_cast<size_t>(v->index) < vertexCount;
  };
  auto isQuietEnd = [&](HalfEdge* e, const Vertex* r) {
    return r->order == 0 && isListed(r) && !nearReal[r->index] && isEndOf(e, r);
  };
  // The half-edges that are not quiet, in half-edge map order: a vertex's outgoing half-edges are
  // the map entries with that vertex as tail, so walking the vertices by index and sorting each
  // one's entries by head index gives the map order without walking the map.
  auto isActive = [&](HalfEdge* e) { return e->cut != nullptr && e->mate != nullptr && !isQuietEnd(e, e->cut->root()); };
  auto byHead = [](const HalfEdge* a, const HalfEdge* b) { return a->vertex->index < b->vertex->index; };
  std::vector<HalfEdge*> active;
  // With workers, which edges have a triple to pull is also read before the walk; a no stays no.
  std::vector<char> mayPull;
  if (threads > 1) {
    // Each vertex's stretch of the list is found on the workers, in room for all its half-edges;
    // heads are distinct, so the sort leaves one order. The stretches are then closed up.
    std::vector<size_t> room(vertexCount + 1, 0);
    for (size_t i = 0; i < vertexCount; ++i) room[i + 1] = room[i] + mesh->verts[i]->halfEdges.size();
    std::vector<HalfEdge*> found(room[vertexCount]);
    std::vector<char> foundMayPull(room[vertexCount]);
    std::vector<size_t> first(vertexCount + 1, 0);
    workers.forEach(vertexCount, MesherConstants::kThreadGrain, [&](size_t i) {
      size_t at = room[i];
      for (HalfEdge* e : mesh->verts[i]->halfEdges) {
        if (isActive(e)) found[at++] = e;
      }
      std::sort(found.begin() + static_cast<std::ptrdiff_t>(room[i]), found.begin() + static_cast<std::ptrdiff_t>(at),
                byHead);
      for (size_t k = room[i]; k < at; ++k) foundMayPull[k] = mayPullTriples(found[k]) ? 1 : 0;
      first[i + 1] = at - room[i];
    });
    for (size_t i = 0; i < vertexCount; ++i) first[i + 1] += first[i];
    active.resize(first[vertexCount]);
    mayPull.resize(first[vertexCount]);
    workers.forEach(vertexCount, MesherConstants::kThreadGrain, [&](size_t i) {
      const size_t n = first[i + 1] - first[i];
      std::copy_n(found.begin() + static_cast<std::ptrdiff_t>(room[i]), n,
                  active.begin() + static_cast<std::ptrdiff_t>(first[i]));
      std::copy_n(foundMayPull.begin() + static_cast<std::ptrdiff_t>(room[i]), n,
                  mayPull.begin() + static_cast<std::ptrdiff_t>(first[i]));
    });
  } else {
    for (Vertex* v : mesh->verts) {
      const size_t first = active.size();
      for (HalfEdge* e : v->halfEdges) {
        if (isActive(e)) active.push_back(e);
      }
      std::sort(active.begin() + static_cast<std::ptrdiff_t>(first), active.end(), byHead);
    }
  }
  // With workers, whether the collapse around each listed vertex near a real point would find
  // anything is read before the walk. By the second shortcut that answer, when no, stays right
  // until a triple snaps onto the vertex; a vertex far from real points never collapses.
  std::vector<char> calm;
  auto isSurveyed = [&](const Vertex* v) { return !calm.empty() && isListed(v) && mesh->verts[v->index] == v; };
  if (threads > 1) {
    // Every sweep needs a real point in the tet, so only tets that held one are read.
    const std::vector<char> collapsible = gatherCornerAnswers(
        workers, mesh, [](TetMesh* m, size_t i) { return collapsibleCorners(m, m->tets[i]); },
        [&](Vertex* v, Tet* t) {
          TetPoints points;
          readTetPoints(mesh, t, points);
          return mayCollapseInTet(points, v->root(), cornerSlot(t, v));
        },
        &tetNearReal, &nearReal);
    calm.assign(vertexCount, 1);
    for (size_t i = 0; i < vertexCount; ++i) calm[i] = collapsible[i] ? 0 : 1;
  }
  std::vector<char> settled(vertexCount, 0);
  for (size_t k = 0; k < active.size(); ++k) {
    HalfEdge* e = active[k];
    if (isQuietEnd(e, e->cut->root())) continue;
    const bool snapped = (mayPull.empty() || mayPull[k]) && snapViolatingTriplesOnto(*this, e);
    Vertex* r = e->cut->root();
    if (r->order != 0) {
      resolveDegeneraciesAroundEdge(e);
    } else if (!isListed(r) || snapped || !settled[r->index]) {
      if (isSurveyed(r)) {
        if (snapped) calm[r->index] = 0;
        if (calm[r->index]) {
          settled[r->index] = 1;
          continue;
        }
      }
      resolveDegeneraciesAroundVertex(r);
      if (isListed(r)) settled[r->index] = 1;
    }
  }
  std::cout << "Phase 2 Complete" << std::endl;
}

void ConformingMesher::checkTripleEdgeViolation(HalfFace* f) {
  if (!isRealTriple(f->triple)) return;
  applyTripleEdgeTest(f, tripleEdgeTest(f));
}

ConformingMesher::TripleEdgeTest ConformingMesher::tripleEdgeTest(HalfFace* f) {
  TripleEdgeTest result;
  Vertex* triple = f->triple;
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
      result.violated = f->halfEdges[side];
      best = angle;
    }
  }
  return result;
}

void ConformingMesher::applyTripleEdgeTest(HalfFace* f, const TripleEdgeTest& test) {
  Vertex* triple = f->triple;
  // Without a violated side the old element stays named.
  triple->violating = test.violated != nullptr;
  if (test.violated != nullptr) triple->closestGridVertex = test.violated;
}

void ConformingMesher::snapTriplesToEdge(HalfEdge* e) {
  snapViolatingTriplesOnto(*this, e);
  Vertex* r = e->cut->root();
  if (r->order != 0) {
    resolveDegeneraciesAroundEdge(e);
  } else {
    resolveDegeneraciesAroundVertex(r);
  }
}

void ConformingMesher::snapQuadsToFaces() {
  // A quadruple would snap onto the triple of a half-face it names as violated. The quadruple
  // test always names a vertex, so normally none does and the slot-order walk is skipped; the rule
  // is kept so that a face-naming test would take effect without further changes.
  const size_t halfFaceCount = 4 * mesh->tets.size();
  const HalfFace* first = mesh->halfFaces;
  const HalfFace* last = mesh->halfFaces + halfFaceCount;
  auto namesAFace = [&](const Tet* t) {
    if (!isRealQuad(t->quad) || !t->quad->violating) return false;
    const HalfFace* named = static_cast<const HalfFace*>(t->quad->closestGridVertex);
    // Compared as addresses only: the field may hold a vertex.
    return std::less_equal<const HalfFace*>()(first, named) && std::less<const HalfFace*>()(named, last);
  };
  // The look for such a quadruple reads only, so the workers share it.
  std::atomic<bool> namesFace(false);
  const Quarvel::ParallelRunner workers(threads);
  workers.forEachRange(mesh->tets.size(), MesherConstants::kThreadGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && !namesFace.load(std::memory_order_relaxed); ++i) {
      if (namesAFace(mesh->tets[i])) namesFace.store(true, std::memory_order_relaxed);
    }
  });
  for (size_t k = 0; namesFace && k < halfFaceCount; ++k) {
    HalfFace* f = &mesh->halfFaces[k];
    Tet* beside[2] = {mesh->tetOf(f), f->mate != nullptr ? mesh->tetOf(f->mate) : nullptr};
    for (Tet* t : beside) {
      if (t == nullptr || !isRealQuad(t->quad) || !t->quad->violating) continue;
      if (t->quad->closestGridVertex == f || t->quad->closestGridVertex == f->mate) snapQuad(t, f->triple);
    }
  }
  std::cout << "Phase 3 Complete" << std::endl;
}

namespace {

// Whether the points of a tet are all there and some pair of them merges in
// mergeCoincidentPoints: two different roots at exactly the same position, the follower not a
// lattice vertex.
bool hasCoincidentPoints(const TetPoints& points) {
  bool interfaceCrosses = false;
  for (int i = 0; i < kInterfacePointCount; ++i) {
    if (points.held[i] == nullptr) return false;
    interfaceCrosses = interfaceCrosses || points.root[i]->order != 0;
  }
  // Only points of an interface merge, so a tet whose points are all lattice vertices has none.
  if (!interfaceCrosses) return false;
  for (int i = 0; i < kInterfacePointCount; ++i) {
    for (int j = i + 1; j < kInterfacePointCount; ++j) {
      const Vertex* a = points.root[i];
      const Vertex* b = points.root[j];
      if (a != b && a->pos == b->pos && std::max(a->order, b->order) != 0) return true;
    }
  }
  return false;
}

}  // namespace

int ConformingMesher::mergeCoincidentPoints() {
  // A merge links a root to another at the same position, so every root keeps its position,
  // two roots once the same stay the same and orders only fall: a tet without a pair to merge
  // when the phase starts has none later. With workers those tets are found first and passed over.
  std::vector<char> mayMerge;
  if (threads > 1) {
    mayMerge.assign(mesh->tets.size(), 0);
    const Quarvel::ParallelRunner workers(threads);
    workers.forEach(mesh->tets.size(), MesherConstants::kThreadGrain, [&](size_t i) {
      TetPoints points;
      readTetPoints(mesh, mesh->tets[i], points);
      mayMerge[i] = hasCoincidentPoints(points) ? 1 : 0;
    });
  }
  int merged = 0;
  Vertex* points[kInterfacePointCount];
  for (size_t k = 0; k < mesh->tets.size(); ++k) {
    if (!mayMerge.empty() && !mayMerge[k]) continue;
    Tet* t = mesh->tets[k];
    mesh->getTetInterfacePoints(t, points);
    bool complete = true;
    bool interfaceCrosses = false;
    for (Vertex* point : points) {
      complete = complete && point != nullptr;
      interfaceCrosses = interfaceCrosses || (point != nullptr && point->root()->order != 0);
    }
    // Only points of an interface merge, so a tet whose points are all lattice vertices has none.
    if (!complete || !interfaceCrosses) continue;
    for (int i = 0; i < kInterfacePointCount; ++i) {
      for (int j = i + 1; j < kInterfacePointCount; ++j) {
        Vertex* a = points[i]->root();
        Vertex* b = points[j]->root();
        if (a == b || !(a->pos == b->pos)) continue;
        // The point of the higher kind follows the lower one; two lattice vertices are left alone,
        // since a tet that no interface crosses keeps its own corners.
        Vertex* follower = a->order >= b->order ? a : b;
        Vertex* leader = follower == a ? b : a;
        if (follower->order == 0) continue;
        follower->snappedTo = leader;
        ++merged;
      }
    }
  }
  return merged;
}

namespace {

Vector3 cornerCentroid(const Tet* t) {
  Vector3 centroid(0.0, 0.0, 0.0);
  for (Vertex* corner : t->verts) centroid += corner->root()->pos;
  return 0.25 * centroid;
}

// For a tet with a corner outside the box: the mean of the distinct roots of its inner corners
// (when inner is true) and of the box-exit cuts on the edges to the outer corner, a point of the
// tet's part inside the box. The tet's own centroid may lie outside the box, and when inner
// corners have been warped onto the box surface every place on the way to it can lie on that
// surface, in line with them, where their stencil tets are flat.
Vector3 boxPartCentroid(Vertex* const points[kInterfacePointCount], bool inner) {
  const Vertex* seen[8];
  int count = 0;
  Vector3 sum(0.0, 0.0, 0.0);
  auto add = [&](const Vertex* point) {
    const Vertex* root = point->root();
    for (int k = 0; k < count; ++k) {
      if (seen[k] == root) return;
    }
    seen[count++] = root;
    sum += root->pos;
  };
  for (int corner = 0; corner < 4 && inner; ++corner) {
    if (!points[corner]->exterior) add(points[corner]);
  }
  for (int edge = 0; edge < 6; ++edge) {
    const bool outerA = points[EDGE_VERTS[edge][0]]->exterior;
    const bool outerB = points[EDGE_VERTS[edge][1]]->exterior;
    if (outerA != outerB) add(points[kFirstCutPoint + edge]);
  }
  return (1.0 / count) * sum;
}

Vector3 innerCentroid(Vertex* const points[kInterfacePointCount]) { return boxPartCentroid(points, true); }
Vector3 exitCutCentroid(Vertex* const points[kInterfacePointCount]) { return boxPartCentroid(points, false); }

}  // namespace

int ConformingMesher::settleQuadruplePoints() {
  const size_t tetCount = mesh->tets.size();
  if (threads > 1) {
    // A tet's search reads its own points and moves only its own quadruple point's root. The
    // other points of a tet have roots of a lower kind (snaps and merges only ever go to a lower
    // kind), so when no two of these tets share that root the searches are independent and are
    // made on the workers.
    const Quarvel::ParallelRunner workers(threads);
    std::vector<char> real(tetCount, 0);
    workers.forEach(tetCount, MesherConstants::kThreadGrain,
                    [&](size_t i) { real[i] = isRealQuad(mesh->tets[i]->quad) ? 1 : 0; });
    std::vector<size_t> holders;
    std::vector<const Vertex*> roots;
    for (size_t i = 0; i < tetCount; ++i) {
      if (!real[i]) continue;
      holders.push_back(i);
      roots.push_back(mesh->tets[i]->quad->root());
    }
    workers.sort(roots.begin(), roots.end(), std::less<const Vertex*>());
    if (std::adjacent_find(roots.begin(), roots.end()) == roots.end()) {
      std::vector<char> moved(holders.size(), 0);
      workers.forEach(holders.size(), MesherConstants::kThreadGrain,
                      [&](size_t k) { moved[k] = settleQuadruplePoint(mesh->tets[holders[k]]) ? 1 : 0; });
      int count = 0;
      for (char m : moved) count += m;
      return count;
    }
  }
  int moved = 0;
  for (Tet* t : mesh->tets) {
    if (isRealQuad(t->quad) && settleQuadruplePoint(t)) ++moved;
  }
  return moved;
}

bool ConformingMesher::settleQuadruplePoint(Tet* t) {
  // Where the point may go, as fractions of the way to a target.
  static constexpr double kSteps[] = {0.0, 0.125, 0.25, 0.5, 0.75, 1.0};
  const BoundingBox& box = volume->bounds();
  Vertex* points[kInterfacePointCount];
  mesh->getTetInterfacePoints(t, points);
  bool complete = true;
  for (Vertex* point : points) complete = complete && point != nullptr;
  if (!complete) return false;
  Vertex* quad = t->quad->root();
  const Vector3 start = quad->pos;
  bool outerCorner = false;
  for (Vertex* corner : t->verts) outerCorner = outerCorner || corner->exterior;

  double best = -2.0;
  Vector3 bestPlace = start;
  // The places on the way from the start to target; a later place must do clearly better, so
  // that a point already well placed stays.
  auto search = [&](const Vector3& target) {
    for (double step : kSteps) {
      quad->pos = start + step * (target - start);
      // Beside a corner outside the box a target may lie outside too, where no material goes.
      if (outerCorner && step != 0.0 && !box.contains(quad->pos)) continue;
      const double worst = worstStencilAngle(points);
      if (worst > best + 1e-9) {
        best = worst;
        bestPlace = quad->pos;
      }
    }
  };
  if (!outerCorner) {
    search(cornerCentroid(t));
  } else {
    // The point lies on the mesh's boundary, which the stencil tets of the outer corner leave
    // off: toward the mean of the box-exit cuts it stays on the box face they share. Only when
    // no place there gives positive stencil tets does it go into the tet.
    search(exitCutCentroid(points));
    if (!(best > 0.0)) search(innerCentroid(points));
  }
  quad->pos = bestPlace;
  return !(bestPlace == start);
}

namespace {

// Whether every stencil row of a tet's points whose corners are four different roots is
// positively oriented, at the positions the mesh file will hold: a row that is positive only
// below the written precision (a point a rounding error off a face) is flat or inverted for
// whoever reads the file.
bool stencilRowsPositiveAsWritten(Vertex* const points[kInterfacePointCount]) {
  for (int r = 0; r < kStencilRowCount; ++r) {
    const Vertex* row[4];
    for (int k = 0; k < 4; ++k) row[k] = points[STENCIL_TETS[r][k]]->root();
    bool collapsed = false;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) collapsed = collapsed || row[a] == row[b];
    }
    if (collapsed) continue;
    const Vector3 q[4] = {row[0]->pos, row[1]->pos, row[2]->pos, row[3]->pos};
    if (!positiveAsWritten(q)) return false;
  }
  return true;
}

}  // namespace

int ConformingMesher::mendFlatQuadruplePoints() {
  int moved = 0;
  for (Tet* t : mesh->tets) {
    if (isRealQuad(t->quad) && mendFlatQuadruplePoint(t)) ++moved;
  }
  mendedQuadruples += moved;
  return moved;
}

bool ConformingMesher::mendFlatQuadruplePoint(Tet* t) {
  // Every stencil row has the quadruple point as a corner, so the rows are the cones from it to
  // the corner, cut and triple triangles on the tet's faces: once all of them are positive they
  // fill the tet, wherever in it the point stands. Warping settles a point that comes within the
  // small weight of a face onto that face (and onto an edge or a cut when near one), where the
  // cones over that face are flat; when the face's own points stay in its corners no snap follows,
  // and the flat tets would be written. Only such a point moves, the least of the way to the
  // centroid of the tet's corners that gives positive rows: the centroid is where the point
  // started, and it is the only tet that holds the point. The rows are judged at the written
  // positions, so a point a rounding error off a face moves too.
  static constexpr double kSteps[] = {0.125, 0.25, 0.5, 0.75, 1.0};
  Vertex* points[kInterfacePointCount];
  mesh->getTetInterfacePoints(t, points);
  for (Vertex* point : points) {
    if (point == nullptr) return false;
  }
  if (stencilRowsPositiveAsWritten(points)) return false;
  Vertex* quad = t->quad->root();
  const Vector3 start = quad->pos;
  const Vector3 centroid = cornerCentroid(t);
  for (double step : kSteps) {
    quad->pos = start + step * (centroid - start);
    if (stencilRowsPositiveAsWritten(points)) return true;
  }
  // No place on the way helps (the flat rows do not come from the point): it stays.
  quad->pos = start;
  return false;
}

namespace {

bool allPointsThere(Vertex* const points[kInterfacePointCount]) {
  for (int i = 0; i < kInterfacePointCount; ++i) {
    if (points[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

int ConformingMesher::mendOffFaceTriples() {
  int moved = 0;
  Vertex* points[kInterfacePointCount];
  for (Tet* t : mesh->tets) {
    // Only a triple that stands for the tet's quadruple point is re-placed by the quadruple rule.
    if (t->quad == nullptr || t->quad->root()->order != 2) continue;
    mesh->getTetInterfacePoints(t, points);
    if (!allPointsThere(points) || stencilRowsPositiveAsWritten(points)) continue;
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = mesh->halfFaceOf(t, slot);
      if (f->triple != nullptr && f->triple->root() == t->quad->root() && mendOffFaceTriple(t, f)) {
        ++moved;
        break;
      }
    }
  }
  // The triple left on the far side of its moved face lies inside the tet across the face, whose
  // own stencil tets may then be inverted while those of the tet it stands for are sound: such a
  // tet's faces are looked at too, for the triple that is the quadruple point across.
  for (Tet* t : mesh->tets) {
    mesh->getTetInterfacePoints(t, points);
    if (!allPointsThere(points) || stencilRowsPositiveAsWritten(points)) continue;
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = mesh->halfFaceOf(t, slot);
      Tet* across = mesh->oppositeTet(t, f);
      if (across != nullptr && across->quad != nullptr && isRealTriple(f->triple) &&
          f->triple->root() == across->quad->root() && mendOffFaceTriple(t, f)) {
        ++moved;
        break;
      }
    }
  }
  mendedTriples += moved;
  return moved;
}

bool ConformingMesher::mendOffFaceTriple(Tet* t, HalfFace* f) {
  // A triple that stands for the quadruple point of a tet beside its face is re-placed by the
  // quadruple rule when a corner of the face warps, which keeps it where it is in the moved tet:
  // off the moved face, and on the wrong side of it when the face moved past it. Only the two
  // tets beside the face hold the triple (or stand-ins whose root it is), so it may go back onto
  // the face: to the point of the face nearest its plane's projection, or on toward the face's
  // centroid, the first of these places that gives both tets positive stencil tets.
  static constexpr double kSteps[] = {0.0, 0.25, 0.5, 1.0};
  Vertex* triple = f->triple->root();
  const Vector3 a = f->halfEdges[0]->vertex->root()->pos;
  const Vector3 b = f->halfEdges[1]->vertex->root()->pos;
  const Vector3 c = f->halfEdges[2]->vertex->root()->pos;
  const Vector3 normal = cross(b - a, c - a);
  const double area2 = dot(normal, normal);
  if (!(area2 > 0.0)) return false;
  const Vector3 start = triple->pos;
  double w[3];
  Quarvel::triangleBarycentric(a, b, c, start - (dot(start - a, normal) / area2) * normal, w);
  for (double& weight : w) weight = std::max(weight, 0.0);
  const double sum = w[0] + w[1] + w[2];
  if (!(sum > 0.0)) return false;
  const Vector3 onFace = (w[0] / sum) * a + (w[1] / sum) * b + (w[2] / sum) * c;
  const Vector3 centroid = (1.0 / 3.0) * (a + b + c);

  Tet* beside[2] = {t, f->mate != nullptr ? mesh->tetOf(f->mate) : nullptr};
  Vertex* points[2][kInterfacePointCount];
  for (int k = 0; k < 2; ++k) {
    if (beside[k] != nullptr) mesh->getTetInterfacePoints(beside[k], points[k]);
  }
  auto bothPositive = [&] {
    for (int k = 0; k < 2; ++k) {
      if (beside[k] != nullptr && allPointsThere(points[k]) && !stencilRowsPositiveAsWritten(points[k])) return false;
    }
    return true;
  };
  for (double step : kSteps) {
    triple->pos = onFace + step * (centroid - onFace);
    if (bothPositive()) return true;
  }
  triple->pos = start;
  return false;
}

int ConformingMesher::mendFlatCuts() {
  int moved = 0;
  Vertex* points[kInterfacePointCount];
  Vertex* corners[4];
  HalfEdge* edges[6];
  HalfFace* faces[4];
  for (Tet* t : mesh->tets) {
    mesh->getTetInterfacePoints(t, points);
    if (!allPointsThere(points) || stencilRowsPositiveAsWritten(points)) continue;
    mesh->getTetAdjacency(t, corners, edges, faces);
    for (HalfEdge* e : edges) {
      if (e != nullptr && isRealCut(e->cut) && mendFlatCut(e)) {
        ++moved;
        break;
      }
    }
  }
  mendedCuts += moved;
  return moved;
}

bool ConformingMesher::mendFlatCut(HalfEdge* e) {
  // Two ways leave a cut where its stencil tets are flat or inverted, with nothing after them to
  // snap it:
  // - a cut whose edge a warp moves takes the place of a triple conformed onto that edge. A
  //   triple projected nearly along its face's plane lands far from the face, and conforming
  //   drops only its first small weight: it then lies on the line of the edge but past one of its
  //   ends, and the cut with it, outside every tet around the edge. A warp of the edge's other
  //   end onto the cut usually follows; when that warp is refused, the cut (and what snapped onto
  //   it) stays there;
  // - a cut that violates a vertex whose warp was refused stays real, a little way along its
  //   edge from the vertex. When that way is below the six digits of the files, they can put the
  //   cut on the line of another edge at the vertex, and the stencil tet of the vertex, the cut
  //   and a point on that edge is flat.
  // Only the tets around the edge hold the cut (or points whose root it is), so it may go back
  // onto its edge, or along it toward its middle: the first place on that way that gives those
  // tets positive stencil tets.
  static constexpr double kSteps[] = {0.0, 0.125, 0.25, 0.5, 1.0};
  Vertex* cut = e->cut->root();
  const Vector3 tail = e->mate->vertex->root()->pos;
  const Vector3 head = e->vertex->root()->pos;
  const Vector3 along = head - tail;
  const double length2 = dot(along, along);
  if (!(length2 > 0.0)) return false;
  const Vector3 start = cut->pos;
  const Vector3 onEdge = tail + clamp(dot(start - tail, along) / length2, 0.0, 1.0) * along;
  const Vector3 off = start - onEdge;
  const bool offEdge = dot(off, off) > kSmallWeight * kSmallWeight * length2;
  const Vector3 middle = 0.5 * (tail + head);

  const std::vector<Tet*> around = mesh->tetsAroundEdge(e);
  std::vector<std::array<Vertex*, kInterfacePointCount>> points(around.size());
  for (size_t k = 0; k < around.size(); ++k) mesh->getTetInterfacePoints(around[k], points[k].data());
  auto allPositive = [&] {
    for (const auto& tetPoints : points) {
      if (allPointsThere(tetPoints.data()) && !stencilRowsPositiveAsWritten(tetPoints.data())) return false;
    }
    return true;
  };
  for (double step : kSteps) {
    // On its edge the cut is where it stands.
    if (step == 0.0 && !offEdge) continue;
    cut->pos = onEdge + step * (middle - onEdge);
    if (allPositive()) return true;
  }
  cut->pos = start;
  return false;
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
