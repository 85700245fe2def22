// Violation tests: whether a cut, triple or quadruple point lies in the alpha region of one of
// the lattice vertices of its edge, face or tet. A point on a degenerate element (a zero-length
// edge, a zero-area face) is never violating: its parameter and angles have no meaning there.
#include "mesher/ConformingMesher.h"

namespace {

// 1 - alpha, rounded to single precision before any widening.
float complementOf(float alpha) {
  volatile float complement = 1.0f - alpha;
  return complement;
}

// Alpha of v on e: the mate's alpha at the head, e's own at the tail, 0 elsewhere.
float alphaOnEdge(const Vertex* v, const HalfEdge* e) {
  if (v == e->vertex) return e->mate->alpha;
  if (v == e->mate->vertex) return e->alpha;
  return 0.0f;
}

// (1 - a) Pk + a Pj with a the alpha of k on the edge e between k and j.
Vector3 alphaPointOnEdge(Vertex* k, Vertex* j, const HalfEdge* e) {
  const double a = alphaOnEdge(k, e);
  return (1.0 - a) * k->root()->pos + a * j->root()->pos;
}

bool hasArea(const Vector3& p0, const Vector3& p1, const Vector3& p2) {
  return cross(p1 - p0, p2 - p0).length() > 0.0;
}

// Cosine of the angle at o between the directions o->a and o->b.
double cosineAt(const Vector3& o, const Vector3& a, const Vector3& b) {
  return dot(normalize(a - o), normalize(b - o));
}

// For corner k and each other corner j: the two remaining corners (m, n) ordered so that
// (k, j, m, n) is an even permutation of (0, 1, 2, 3). Rows list j in increasing order.
constexpr int kQuadPlanes[4][3][3] = {
    {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}},
    {{0, 3, 2}, {2, 0, 3}, {3, 2, 0}},
    {{0, 1, 3}, {1, 3, 0}, {3, 0, 1}},
    {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}},
};

// Edge slot of the corner pair (a, b), a != b.
constexpr int kEdgeSlot[4][4] = {{-1, 0, 1, 2}, {0, -1, 3, 4}, {1, 3, -1, 5}, {2, 4, 5, -1}};

}  // namespace

float ConformingMesher::alphaOf(Vertex* v, HalfEdge* e) const { return alphaOnEdge(v, e); }

Vector3 ConformingMesher::alphaPoint(Vertex* k, Vertex* j) {
  auto found = mesh->halfEdges.find({k->index, j->index});
  // No edge between them: k has no alpha region toward j.
  if (found == mesh->halfEdges.end()) return k->root()->pos;
  return alphaPointOnEdge(k, j, found->second);
}

void ConformingMesher::checkCutViolation(HalfEdge* e) {
  Vertex* cut = e->cut;
  const Vector3& u = e->mate->vertex->root()->pos;
  const Vector3& w = e->vertex->root()->pos;
  const Vector3& x = cut->root()->pos;
  const double edgeLength = (w - u).length();
  if (!(edgeLength > 0.0)) {
    cut->violating = false;
    return;
  }
  const double t = (x - u).length() / edgeLength;
  if (e->alpha >= t) {
    cut->violating = true;
    cut->closestGridVertex = e->mate->vertex;
  } else if (t >= complementOf(e->mate->alpha)) {
    cut->violating = true;
    cut->closestGridVertex = e->vertex;
  } else {
    cut->violating = false;
  }
}

void ConformingMesher::checkTripleViolation(HalfFace* f) {
  Vertex* triple = f->triple;
  triple->violating = false;
  triple->closestGridVertex = nullptr;

  // corners[i] is the corner opposite half-edge i.
  Vertex* corners[3] = {mesh->halfEdgeOf(f, 1)->vertex, mesh->halfEdgeOf(f, 2)->vertex, mesh->halfEdgeOf(f, 0)->vertex};
  const Vector3 p[3] = {corners[0]->root()->pos, corners[1]->root()->pos, corners[2]->root()->pos};
  if (!hasArea(p[0], p[1], p[2])) return;
  const Vector3& x = triple->root()->pos;

  for (int i = 0; i < 3; ++i) {
    bool passes = true;
    // Each other corner o, with q the remaining one; the edge k-q is the one opposite o.
    for (int step = 1; step <= 2 && passes; ++step) {
      const int o = (i + step) % 3;
      const int q = (i + 3 - step) % 3;
      const Vector3 a = alphaPointOnEdge(corners[i], corners[q], mesh->halfEdgeOf(f, o));
      passes = cosineAt(p[o], p[i], x) >= cosineAt(p[o], p[i], a);
    }
    if (passes) {
      triple->violating = true;
      triple->closestGridVertex = corners[i];
      return;
    }
  }
}

void ConformingMesher::checkQuadViolation(Tet* t) {
  Vertex* quad = t->quad;
  quad->violating = false;

  Vertex* corners[4];
  HalfEdge* edges[6];
  HalfFace* faces[4];
  mesh->getTetAdjacency(t, corners, edges, faces);
  Vector3 p[4];
  for (int i = 0; i < 4; ++i) p[i] = corners[i]->root()->pos;
  for (int slot = 0; slot < 4; ++slot) {
    const int* c = FACE_VERTS[slot];
    if (!hasArea(p[c[0]], p[c[1]], p[c[2]])) return;
  }
  const Vector3& x = quad->root()->pos;

  for (int k = 0; k < 4; ++k) {
    bool inside = true;
    for (int row = 0; row < 3 && inside; ++row) {
      const int j = kQuadPlanes[k][row][0];
      const int m = kQuadPlanes[k][row][1];
      const int n = kQuadPlanes[k][row][2];
      const Vector3 a = alphaPointOnEdge(corners[k], corners[j], edges[kEdgeSlot[k][j]]);
      const Vector3 normal = normalize(cross(p[m] - a, p[n] - a));
      // Strict: a quadruple on one of the planes does not violate the corner.
      inside = dot(normal, x - a) < 0.0;
    }
    if (inside) {
      quad->violating = true;
      quad->closestGridVertex = t->verts[k];
      return;
    }
  }
}
