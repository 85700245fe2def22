// What the snapping and warping phases share: the positivity test at written positions, the
// interface points of a tet read once with their roots, and the per-corner tests on them that
// the walks and their surveys make.
#pragma once

#include <algorithm>
#include <cmath>

#include "mesh/TetMesh.h"
#include "mesh/TetTopology.h"

namespace SnapDetail {

inline double orientation(const Vector3 q[4]) { return dot(q[1] - q[0], cross(q[2] - q[0], q[3] - q[0])); }

// Whether the tet (q0, q1, q2, q3) has a positive volume at the positions a mesh file holds. Each
// written coordinate lies within kWrittenRelativeError of its size from the position, and moving a
// corner by d changes the determinant by at most d times twice the largest face area, which is at
// most the squared longest edge: a determinant well above four corners' worth of that stays
// positive as written, without writing the corners out.
inline bool positiveAsWritten(const Vector3 q[4]) {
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

inline Vertex* rootOf(Vertex* v) { return v == nullptr ? nullptr : v->root(); }

inline bool isEndOf(const HalfEdge* e, const Vertex* v) { return e->vertex == v || e->mate->vertex == v; }

inline bool hasCorner(const TetMesh& mesh, const HalfFace* f, const Vertex* v) {
  return mesh.halfEdgeOf(f, 0)->vertex == v || mesh.halfEdgeOf(f, 1)->vertex == v || mesh.halfEdgeOf(f, 2)->vertex == v;
}

inline bool isEdgeOfFace(const TetMesh& mesh, const HalfEdge* e, const HalfFace* f) {
  for (const HalfEdge* own : mesh.halfEdgesOf(f)) {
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

inline void readTetPoints(TetMesh* mesh, Tet* t, TetPoints& points) {
  mesh->getTetInterfacePoints(t, points.held);
  for (int i = 0; i < kInterfacePointCount; ++i) points.root[i] = rootOf(points.held[i]);
}

// The real-point tests of ConformingMesher on a point of a tet read that way.
inline bool hasOrder(const TetPoints& points, int i, int order) {
  return points.root[i] != nullptr && points.root[i]->order == order;
}
inline bool isRealCutAt(const TetPoints& points, int i) { return hasOrder(points, i, 1); }
inline bool isRealTripleAt(const TetPoints& points, int i) { return hasOrder(points, i, 2); }
inline bool isRealQuadAt(const TetPoints& points) { return hasOrder(points, kQuadPoint, 3); }

inline bool hasRealPoint(const TetPoints& points) {
  for (int i = kFirstCutPoint; i < kFirstTriplePoint; ++i) {
    if (isRealCutAt(points, i)) return true;
  }
  for (int i = kFirstTriplePoint; i < kQuadPoint; ++i) {
    if (isRealTripleAt(points, i)) return true;
  }
  return isRealQuadAt(points);
}

inline int cornerSlot(const Tet* t, const Vertex* v) {
  for (int k = 0; k < 4; ++k) {
    if (t->verts[k] == v) return k;
  }
  return -1;
}

inline bool edgeTouchesCorner(int edge, int corner) {
  return EDGE_VERTS[edge][0] == corner || EDGE_VERTS[edge][1] == corner;
}

// Face slot j holds edge slot e when neither end of the edge is corner j.
inline bool faceHoldsEdge(int face, int edge) { return EDGE_VERTS[edge][0] != face && EDGE_VERTS[edge][1] != face; }

// True when a real point of a tet, whose points are given, violates p, the tet's corner in slot k.
inline bool violatesCorner(const TetPoints& points, const Vertex* p, int k) {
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

// Bit k: the same test for the tet's corner in slot k, taken at its first slot.
template <typename CornerTest>
int cornersWhere(const TetPoints& points, Tet* t, const CornerTest& test) {
  int corners = 0;
  for (int k = 0; k < 4; ++k) {
    if (test(points, t->verts[k], cornerSlot(t, t->verts[k]))) corners |= 1 << k;
  }
  return corners;
}

// True when, in one tet at v (v's corner slot k, the tet's points given), the first pass of
// resolveDegeneraciesAroundVertex(v) could snap something: the tet meets the condition of one of
// the four sweeps.
inline bool mayCollapseInTet(const TetPoints& points, const Vertex* target, int k) {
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

inline bool mayCollapseAtCorner(const TetPoints& points, Vertex* v, int k) {
  return mayCollapseInTet(points, v->root(), k);
}

inline Vector3 cornerCentroid(const Tet* t) {
  Vector3 centroid(0.0, 0.0, 0.0);
  for (Vertex* corner : t->verts) centroid += corner->root()->pos;
  return 0.25 * centroid;
}

}  // namespace SnapDetail
