// Interface projection while a lattice vertex p moves to its warp target O: the ray tests, and the
// re-placement of the cuts, triples and quadruple points around p on the moved edges, faces and tets.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "geometry/ExitStatus.h"
#include "geometry/GeometryHelpers.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/StencilTables.h"

using namespace MesherConstants;

namespace {

bool isOrigin(const Vector3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

bool hasNaN(const Vector3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

// The half-edge of f that joins the vertices a and b (in either direction), or null.
HalfEdge* faceEdgeJoining(const TetMesh& mesh, HalfFace* f, const Vertex* a, const Vertex* b) {
  for (HalfEdge* e : mesh.halfEdgesOf(f)) {
    const Vertex* head = e->vertex;
    const Vertex* tail = e->mate->vertex;
    if ((head == a && tail == b) || (head == b && tail == a)) return e;
  }
  return nullptr;
}

// Moves the entry equal to p, if any, into slot 0 by swapping it with the entry there.
template <size_t N>
void swapIntoFirstSlot(Vertex* (&corners)[N], const Vertex* p) {
  for (size_t i = 1; i < N; ++i) {
    if (corners[i] == p) {
      std::swap(corners[0], corners[i]);
      return;
    }
  }
}

}  // namespace

bool ConformingMesher::rayTriangleHit(Vertex* x1, Vertex* x2, Vertex* x3, const Vector3& origin,
                                      const Vector3& direction, double tolerance, Vector3& hit) {
  if (x1 == x2 || x2 == x3 || x1 == x3) return false;
  const Vector3& a = x1->root()->pos;
  const Vector3& b = x2->root()->pos;
  const Vector3& c = x3->root()->pos;
  if ((a - b).length() < tolerance || (b - c).length() < tolerance || (a - c).length() < tolerance) {
    return false;
  }
  // The slack is a single-precision constant; its widened value sets every bound.
  const double slack = static_cast<double>(kRaySlack);
  const Vector3 d = normalize(direction);
  const Vector3 e1 = a - c;
  const Vector3 e2 = b - c;
  const Vector3 p = d.cross(e2);
  const double det = e1.dot(p);
  if (std::fabs(det) < tolerance) return false;
  const Vector3 t = origin - c;
  const double u = t.dot(p) / det;
  if (u < -slack || u > 1.0 + slack) return false;
  const Vector3 q = t.cross(e1);
  const double v = d.dot(q) / det;
  if (v < -slack || u + v > 1.0 + 2.0 * slack) return false;
  const double s = e2.dot(q) / det;
  hit = origin + s * d;
  return s >= kRayMinDistance;
}

bool ConformingMesher::nearestRayPoint(Vertex* x1, Vertex* x2, Vertex* x3, const Vector3& origin,
                                       const Vector3& direction, Vector3& foot, double& distance) {
  Vertex* r1 = x1->root();
  Vertex* r2 = x2->root();
  Vertex* r3 = x3->root();
  if (r1 == r2 || r2 == r3 || r1 == r3) return false;
  const Vector3& a = r1->pos;
  const Vector3& b = r2->pos;
  const Vector3& c = r3->pos;
  const double minSide = static_cast<double>(kNearestRayMinSide);
  if ((a - b).length() < minSide || (b - c).length() < minSide || (a - c).length() < minSide) return false;

  // A triangle the line-plane intersection refuses before computing anything leaves X at the
  // origin; a NaN result it rejects afterwards still poisons the distance, which is never chosen.
  Vector3 x(0.0, 0.0, 0.0);
  const double planeMinSide = static_cast<double>(kLinePlaneMinSide);
  const bool refused =
      (a - b).length() < planeMinSide || (b - c).length() < planeMinSide || (a - c).length() < planeMinSide;
  if (!refused) {
    Vector3 intersection;
    if (linePlaneIntersection(x1, x2, x3, origin, direction, intersection)) {
      x = intersection;
    } else {
      x = Vector3(NAN, NAN, NAN);
    }
  }

  double w[3];
  Quarvel::triangleBarycentric(a, b, c, x, w);
  for (double& weight : w) {
    if (weight < 0.0) weight = 0.0;
  }
  const double sum = w[0] + w[1] + w[2];
  for (double& weight : w) weight /= sum;
  const Vector3 onTriangle = w[0] * a + w[1] * b + w[2] * c;
  foot = origin + ((onTriangle - origin).dot(direction) / direction.dot(direction)) * direction;
  distance = (onTriangle - foot).length();
  return true;
}

Tet* ConformingMesher::findInnerTet(HalfEdge* e, Vertex* /*p*/, const Vector3& O) {
  const Vector3 middle = 0.5 * (e->vertex->root()->pos + e->mate->vertex->root()->pos);
  const Vector3 direction = O - middle;
  const Vector3& cutPosition = e->cut->root()->pos;
  const double tolerance = static_cast<double>(kInnerTetTolerance);
  const std::vector<Tet*> around = mesh->tetsAroundEdge(e);
  // First pass: a hit at the cut itself is where the edge already is, not where it leaves.
  for (int pass = 0; pass < 2; ++pass) {
    for (Tet* t : around) {
      for (int slot = 0; slot < 4; ++slot) {
        HalfFace* f = mesh->halfFaceOf(t, slot);
        Vertex* corners[3] = {mesh->halfEdgeOf(f, 0)->vertex, mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex};
        Vector3 hit;
        if (!rayTriangleHit(corners[0], corners[1], corners[2], middle, direction, tolerance, hit)) continue;
        if (pass == 1 || (hit - cutPosition).length() > kInnerTetCutDistance) return t;
      }
    }
  }
  std::cerr << "WARNING: Failed to find Inner Tet for Edge" << std::endl;
  return nullptr;
}

Vector3 ConformingMesher::projectCut(HalfEdge* e, Tet* t, Vertex* p, const Vector3& O) {
  Vertex* cut = e->cut->root();
  Vertex* q = e->vertex != p ? e->vertex : e->mate->vertex;
  if (e->vertex->exterior || e->mate->vertex->exterior) return cut->pos;
  const Vector3& qPos = q->root()->pos;

  // Without a tet the cut keeps its fraction along the edge.
  if (t == nullptr) {
    const double d = (cut->pos - qPos).length();
    const double l = (p->root()->pos - qPos).length();
    return qPos + (d / l) * (O - qPos);
  }

  const Vector3 direction = normalize(O - qPos);
  Vertex* points[kInterfacePointCount];
  mesh->getTetInterfacePoints(t, points);
  Vertex* quad = points[kQuadPoint];
  double best = kNearestStart;
  bool found = false;
  Vector3 x;
  for (const auto& pair : CUT_TRIPLE_PAIRS) {
    Vertex* triangle[3] = {points[pair[0]], points[pair[1]], quad};
    // A tet that generalization could not complete has holes in its point set.
    if (triangle[0] == nullptr || triangle[1] == nullptr || triangle[2] == nullptr) continue;
    bool touches = false;
    for (Vertex* corner : triangle) {
      Vertex* r = corner->root();
      if (r == cut || (r->pos - cut->pos).length() < kTouchDistance) touches = true;
    }
    if (!touches) continue;
    Vector3 foot;
    double distance;
    if (!nearestRayPoint(triangle[0], triangle[1], triangle[2], qPos, direction, foot, distance)) continue;
    if (distance < best) {
      best = distance;
      x = foot;
      found = true;
    }
  }
  if (!found || isOrigin(x)) x = cut->pos;

  // The parameter is read on x alone; D is a unit vector, so the clamp is one length unit from Q.
  const double s = (x - qPos).x / direction.x;
  if (s < 0.0 || s > 1.0) x = qPos + clamp(s, 0.0, 1.0) * direction;
  return x;
}

Tet* ConformingMesher::tetTowardTarget(HalfFace* f, Vertex* /*p*/, const Vector3& O) {
  Tet* own = mesh->tetOf(f);
  if (f->mate == nullptr) return own;
  Tet* other = mesh->tetOf(f->mate);
  const Vertex* corners[3] = {mesh->halfEdgeOf(f, 0)->vertex, mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex};
  auto apexOf = [&corners](Tet* t) -> Vertex* {
    for (Vertex* v : t->verts) {
      if (v != corners[0] && v != corners[1] && v != corners[2]) return v;
    }
    return t->verts[0];
  };
  const Vector3& x = f->triple->root()->pos;
  const Vector3 toTarget = normalize(O - x);
  // Both alignments are rounded to single precision before they are compared.
  const float d0 = static_cast<float>(normalize(apexOf(own)->root()->pos - x).dot(toTarget));
  const float d1 = static_cast<float>(normalize(apexOf(other)->root()->pos - x).dot(toTarget));
  return d0 > d1 ? own : other;
}

Vector3 ConformingMesher::projectTriple(HalfFace* f, Vertex* q, Vertex* p, const Vector3& O) {
  Vertex* corners[3] = {mesh->halfEdgeOf(f, 0)->vertex, mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex};
  swapIntoFirstSlot(corners, p);
  const Vector3& p1 = corners[1]->root()->pos;
  const Vector3& p2 = corners[2]->root()->pos;
  const Vector3 normal = normalize((p1 - O).cross(p2 - O));
  const Vector3& x = f->triple->root()->pos;
  // A tet left without a quadruple point gives no direction to move along.
  if (q == nullptr) return x;
  const Vector3 h = q->root()->pos - x;
  const double along = h.dot(normal);
  if (h.length() < kTripleQuadMinDistance || along == 0.0) return x;
  return x + ((O - x).dot(normal) / along) * h;
}

void ConformingMesher::conformTriple(HalfFace* f, Vertex* p, const Vector3& O) {
  Vertex* triple = f->triple;
  Vertex* corners[3] = {mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex, mesh->halfEdgeOf(f, 0)->vertex};
  swapIntoFirstSlot(corners, p);
  const Vector3& b = corners[1]->root()->pos;
  const Vector3& c = corners[2]->root()->pos;
  Vertex* root = triple->root();

  double w[3];
  Quarvel::triangleBarycentric(O, b, c, root->posNext, w);
  // Only the first small weight is dropped; the triple then lies on the side facing that corner.
  triple->conformedEdge = nullptr;
  for (int i = 0; i < 3; ++i) {
    if (w[i] < kSmallWeight) {
      w[i] = 0.0;
      triple->conformedEdge = faceEdgeJoining(*mesh, f, corners[(i + 1) % 3], corners[(i + 2) % 3]);
      break;
    }
  }
  auto settle = [&] {
    const double sum = w[0] + w[1] + w[2];
    for (double& weight : w) weight /= sum;
    return w[0] * O + w[1] * b + w[2] * c;
  };
  Vector3 settled = settle();
  // A triple projected past a corner of the moved face (or near one side and outside another)
  // keeps a negative weight once the first small one is dropped, and stays outside the face. When
  // that takes it out of the volume's box, a lattice vertex that warps onto it leaves the box too,
  // and the mesh with it; so then every negative weight is dropped, which puts the triple on the
  // face's boundary. Elsewhere such a triple is soon snapped, and it ends where it always has.
  // The origin below means a failed placement, so a triple is never clamped onto a corner there.
  // The quality mode's lattice reaches past the box, and its triples keep the rule.
  if (!quality.enabled && !volume->bounds().contains(settled) && (w[0] < 0.0 || w[1] < 0.0 || w[2] < 0.0)) {
    for (double& weight : w) weight = std::max(weight, 0.0);
    const Vector3 clamped = settle();
    if (!isOrigin(clamped)) settled = clamped;
  }
  if (isOrigin(settled) || hasNaN(settled)) {
    Quarvel::endRun(Quarvel::ExitStatus::TripleConformFailed, std::cerr, "Error Conforming Triple!");
  }
  root->posNext = settled;
}

void ConformingMesher::conformQuad(Tet* t, Vertex* p, const Vector3& O) {
  Vertex* quad = t->quad;
  quad->conformedFace = nullptr;
  quad->conformedEdge = nullptr;
  Vertex* corners[4] = {t->verts[0], t->verts[1], t->verts[2], t->verts[3]};
  swapIntoFirstSlot(corners, p);
  const Vector3 position[4] = {O, corners[1]->root()->pos, corners[2]->root()->pos, corners[3]->root()->pos};
  Vertex* root = quad->root();

  double w[4];
  Quarvel::tetBarycentric(position[0], position[1], position[2], position[3], root->pos, w);
  bool small[4];
  for (int i = 0; i < 4; ++i) small[i] = w[i] < kSmallWeight;

  // The weights that are zeroed, in slot order, decide what is recorded: one zero weight names
  // the face without that slot, two name the edge of the other two slots. A small first weight
  // takes precedence over later ones, which is why a point near a corner lands on an edge.
  int zeroed[2] = {-1, -1};
  if (small[0]) {
    zeroed[0] = 0;
    if (small[1]) {
      zeroed[1] = 1;
    } else if (small[2]) {
      zeroed[1] = 2;
    } else if (small[3]) {
      zeroed[1] = 3;
    }
  } else if (small[1]) {
    zeroed[0] = 1;
    if (small[2]) {
      zeroed[1] = 2;
    } else if (small[3]) {
      zeroed[1] = 3;
    }
  } else if (small[2]) {
    zeroed[0] = 2;
    if (small[3]) zeroed[1] = 3;
  } else if (small[3]) {
    zeroed[0] = 3;
  }

  if (zeroed[0] >= 0) w[zeroed[0]] = 0.0;
  if (zeroed[1] >= 0) w[zeroed[1]] = 0.0;
  if (zeroed[0] >= 0 && zeroed[1] < 0) {
    const Vertex* without = corners[zeroed[0]];
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = mesh->halfFaceOf(t, slot);
      bool hasCorner = false;
      for (HalfEdge* e : mesh->halfEdgesOf(f)) hasCorner = hasCorner || e->vertex == without;
      if (!hasCorner) {
        quad->conformedFace = f;
        break;
      }
    }
  } else if (zeroed[1] >= 0) {
    int kept[2];
    int k = 0;
    for (int i = 0; i < 4; ++i) {
      if (i != zeroed[0] && i != zeroed[1]) kept[k++] = i;
    }
    const Vertex* a = corners[kept[0]];
    const Vertex* b = corners[kept[1]];
    Vertex* tetCorners[4];
    HalfEdge* edges[6];
    HalfFace* faces[4];
    mesh->getTetAdjacency(t, tetCorners, edges, faces);
    for (HalfEdge* e : edges) {
      const Vertex* head = e->vertex;
      const Vertex* tail = e->mate->vertex;
      if ((head == a && tail == b) || (head == b && tail == a)) {
        quad->conformedEdge = e;
        break;
      }
    }
  }

  const double sum = w[0] + w[1] + w[2] + w[3];
  w[0] /= sum;
  w[1] /= sum;
  w[2] /= sum;
  w[3] = 1.0 - w[0] - w[1] - w[2];
  root->posNext = w[0] * position[0] + w[1] * position[1] + w[2] * position[2] + w[3] * position[3];
}
