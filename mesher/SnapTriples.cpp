// Phases 2 and 3 of snapping and warping: triples that crowd a side of their face merge onto
// that edge's cut, and quadruple points that name a face merge onto its triple; what must then
// coincide with them collapses as well.
#include <algorithm>
#include <functional>
#include <atomic>
#include <iostream>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/SnapDetail.h"
#include "mesher/SurveyCommit.h"

using namespace SnapDetail;

namespace {


// Whether the triple of f is real and violating e or e's mate.
bool violatesEdge(const HalfFace* f, const HalfEdge* e) {
  const Vertex* triple = f->triple;
  return ConformingMesher::isRealTriple(triple) && triple->violating &&
         (triple->closestGridVertex == e || triple->closestGridVertex == e->mate);
}

// body(f) for the half-faces of facesAroundEdge(e), in its order (e's own half-faces, then the
// mate's boundary ones), without building the list.
template <typename Body>
void forFacesAroundEdge(const TetMesh& mesh, HalfEdge* e, const Body& body) {
  for (HalfFace* f : mesh.halfFacesOf(e)) body(f);
  for (HalfFace* f : mesh.halfFacesOf(e->mate)) {
    if (f->mate == nullptr) body(f);
  }
}

// Whether step 1 of snapTriplesToEdge(e) would snap anything now. Phase 2 changes no violation
// flag after its tests, and a snap never makes a point real, so once no, no for the whole walk.
bool mayPullTriples(const TetMesh& mesh, HalfEdge* e) {
  bool any = false;
  forFacesAroundEdge(mesh, e, [&](const HalfFace* f) { any = any || violatesEdge(f, e); });
  return any;
}

// Step 1 of snapTriplesToEdge: the real triples around e that violate e (or its mate) snap onto
// e's cut, in facesAroundEdge order. Returns whether anything snapped.
bool snapViolatingTriplesOnto(ConformingMesher& mesher, HalfEdge* e) {
  bool snapped = false;
  forFacesAroundEdge(*mesher.backgroundMesh(), e, [&](HalfFace* f) {
    if (violatesEdge(f, e)) {
      mesher.snapTriple(f, e->cut);
      snapped = true;
    }
  });
  return snapped;
}

}  // namespace

void ConformingMesher::snapTriplesToEdges() {
  const size_t vertexCount = mesh->verts.size();
  const Quarvel::ParallelRunner workers(threads);
  auto isListed = [vertexCount](const Vertex* v) {
    return v->index >= 0 && static_cast<size_t>(v->index) < vertexCount;
  };
  // Test every real triple against its face's sides, in half-face slot order. A test reads
  // positions and alphas only, and writes only its own triple's flags, so the tests are surveyed
  // and applied in slot order: a triple shared by two half-faces ends as the later one leaves it.
  // The same read of a tet marks its corners near real points, and those around which the
  // collapse could find something to do (every sweep needs a real point in the tet, and a test
  // changes no root, so these are the answers the walk below starts from).
  struct TetSurvey {
    TripleEdgeTest tests[4];
    uint8_t tested = 0;       // bit j: the triple of half-face slot j was tested
    uint8_t collapsible = 0;  // bit k: the collapse around corner k could snap something
    bool real = false;        // the tet holds a real point
  };
  std::vector<char> nearReal(vertexCount, 0);
  std::vector<char> collapsible(vertexCount, 0);
  Quarvel::surveyThenCommit<TetSurvey>(
      workers, mesh->tets.size(), surveyChunks,
      [&](size_t i) {
        TetSurvey survey;
        for (int slot = 0; slot < 4; ++slot) {
          HalfFace* f = &mesh->halfFaces[4 * i + slot];
          if (!isRealTriple(f->triple)) continue;
          survey.tests[slot] = tripleEdgeTest(f);
          survey.tested |= static_cast<uint8_t>(1 << slot);
        }
        TetPoints points;
        readTetPoints(mesh, mesh->tets[i], points);
        survey.real = hasRealPoint(points);
        if (survey.real) {
          survey.collapsible = static_cast<uint8_t>(cornersWhere(points, mesh->tets[i], mayCollapseAtCorner));
        }
        return survey;
      },
      [&](size_t i, const TetSurvey& survey) {
        for (int slot = 0; slot < 4; ++slot) {
          if (((survey.tested >> slot) & 1) == 0) continue;
          applyTripleEdgeTest(&mesh->halfFaces[4 * i + slot], survey.tests[slot]);
        }
        if (!survey.real) return;
        const Tet* t = mesh->tets[i];
        for (int k = 0; k < 4; ++k) {
          if (!isListed(t->verts[k])) continue;
          nearReal[t->verts[k]->index] = 1;
          if (((survey.collapsible >> k) & 1) != 0) collapsible[t->verts[k]->index] = 1;
        }
      });
  // Two shortcuts keep the walk from re-reading whole vertex neighbourhoods, and change nothing:
  // - an edge whose cut is one of its own end vertices, with no real point in any tet at that
  //   vertex, can neither snap a triple nor collapse anything (and stays so: such a cut's root
  //   never changes);
  // - in this phase only the collapse around a lattice vertex v, or a triple snapped onto a cut
  //   whose root is v (which is followed by that collapse), can give a point the root v. So once
  //   the collapse around v has run, running it again finds nothing until a triple snaps onto v,
  //   and before it first runs it finds nothing when the survey above found nothing.
  auto isQuietEnd = [&](HalfEdge* e, const Vertex* r) {
    return r->order == 0 && isListed(r) && !nearReal[r->index] && isEndOf(e, r);
  };
  // The half-edges that are not quiet, in half-edge map order: a vertex's outgoing half-edges are
  // the map entries with that vertex as tail, so walking the vertices by index and sorting each
  // one's entries by head index (heads are distinct) gives the map order without walking the
  // map. Whether each has a triple to pull is read with it; the walk changes no violation flag,
  // and a snap never makes a point real, so a no stays no.
  struct ActiveEdges {
    std::vector<HalfEdge*> edges;
    std::vector<char> mayPull;
  };
  auto isActive = [&](HalfEdge* e) {
    return e->cut != nullptr && e->mate != nullptr && !isQuietEnd(e, e->cut->root());
  };
  auto byHead = [](const HalfEdge* a, const HalfEdge* b) { return a->vertex->index < b->vertex->index; };
  std::vector<HalfEdge*> active;
  std::vector<char> mayPull;
  Quarvel::surveyChunksThenCommit<ActiveEdges>(
      workers, vertexCount, surveyChunks,
      [&](size_t begin, size_t end, ActiveEdges& found) {
        found.edges.clear();
        for (size_t i = begin; i < end; ++i) {
          const size_t first = found.edges.size();
          for (HalfEdge* e : mesh->verts[i]->halfEdges) {
            if (isActive(e)) found.edges.push_back(e);
          }
          std::sort(found.edges.begin() + static_cast<std::ptrdiff_t>(first), found.edges.end(), byHead);
        }
        found.mayPull.resize(found.edges.size());
        for (size_t k = 0; k < found.edges.size(); ++k) found.mayPull[k] = mayPullTriples(*mesh, found.edges[k]) ? 1 : 0;
      },
      [&](size_t, size_t, const ActiveEdges& found) {
        active.insert(active.end(), found.edges.begin(), found.edges.end());
        mayPull.insert(mayPull.end(), found.mayPull.begin(), found.mayPull.end());
      });
  auto isSurveyed = [&](const Vertex* v) { return isListed(v) && mesh->verts[v->index] == v; };
  std::vector<char> settled(vertexCount, 0);
  for (size_t k = 0; k < active.size(); ++k) {
    HalfEdge* e = active[k];
    if (isQuietEnd(e, e->cut->root())) continue;
    const bool snapped = mayPull[k] && snapViolatingTriplesOnto(*this, e);
    Vertex* r = e->cut->root();
    if (r->order != 0) {
      resolveDegeneraciesAroundEdge(e);
    } else if (!isListed(r) || snapped || !settled[r->index]) {
      if (isSurveyed(r)) {
        if (snapped) collapsible[r->index] = 1;
        if (!collapsible[r->index]) {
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
  Vertex* corner[3] = {mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex, mesh->halfEdgeOf(f, 0)->vertex};
  const Vector3& x = triple->root()->pos;

  auto cosine = [](const Vector3& from, const Vector3& to, const Vector3& toward) {
    return normalize(to - from).dot(normalize(toward - from));
  };
  double best = MesherConstants::kEdgeAngleStart;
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
      result.violated = mesh->halfEdgeOf(f, side);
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
