// The smallest dihedral angle of the stencil rows of a tet, for the quality mode's moves of
// interface points inside their elements.
#include "mesher/StencilQuality.h"

#include <algorithm>
#include <cmath>

#include "mesher/StencilTables.h"

double worstStencilAngle(Vertex* const points[kInterfacePointCount]) {
  static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                       {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  double worst = 4.0;
  for (int r = 0; r < kStencilRowCount; ++r) {
    Vector3 q[4];
    const Vertex* row[4];
    for (int k = 0; k < 4; ++k) {
      row[k] = points[STENCIL_TETS[r][k]]->root();
      q[k] = row[k]->pos;
    }
    bool collapsed = false;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) collapsed = collapsed || row[a] == row[b];
    }
    if (collapsed) continue;
    if (!(dot(q[1] - q[0], cross(q[2] - q[0], q[3] - q[0])) > 0.0)) return -1.0;
    for (const auto& e : kEdges) {
      // The angle between the faces (a, b, c) and (a, b, d) along the edge (a, b).
      const Vector3 axis = q[e[1]] - q[e[0]];
      const Vector3 n1 = cross(axis, q[e[2]] - q[e[0]]);
      const Vector3 n2 = cross(axis, q[e[3]] - q[e[0]]);
      const double angle = std::atan2(cross(n1, n2).length(), dot(n1, n2));
      worst = std::min(worst, angle);
    }
  }
  return worst;
}
