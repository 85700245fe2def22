// The experiment mode's mends after phase 3 of snapping and warping: a quadruple point, a triple
// left off its moved face, or a cut whose stencil tets would be flat or inverted as the mesh file
// holds them moves to the nearest place that makes them positive.
#include <algorithm>
#include <array>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/SnapDetail.h"
#include "mesher/StencilTables.h"

using namespace SnapDetail;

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
  const Vector3 a = mesh->halfEdgeOf(f, 0)->vertex->root()->pos;
  const Vector3 b = mesh->halfEdgeOf(f, 1)->vertex->root()->pos;
  const Vector3 c = mesh->halfEdgeOf(f, 2)->vertex->root()->pos;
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
  const bool offEdge = dot(off, off) > MesherConstants::kSmallWeight * MesherConstants::kSmallWeight * length2;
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
