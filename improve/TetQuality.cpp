// Dihedral angles and the biased smallest sine of one tet.
#include "improve/TetQuality.h"

#include <algorithm>
#include <cmath>

#include "improve/Constants.h"

namespace {

// Local edges as corner pairs, and for each the two corners not on it (whose opposite faces
// meet at the edge).
constexpr int kEdgeCorners[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
constexpr int kEdgeFaces[6][2] = {{2, 3}, {1, 3}, {1, 2}, {0, 3}, {0, 2}, {0, 1}};
constexpr double kPi = 3.14159265358979323846;

// Area vectors (twice the area) of the faces opposite each corner, outward for a positive tet.
void faceNormals(const Vector3 p[4], Vector3 normals[4]) {
  normals[0] = (p[2] - p[1]).cross(p[3] - p[1]);
  normals[1] = (p[3] - p[0]).cross(p[2] - p[0]);
  normals[2] = (p[1] - p[0]).cross(p[3] - p[0]);
  normals[3] = (p[2] - p[0]).cross(p[1] - p[0]);
}

}  // namespace

std::array<double, 6> dihedralAngles(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  const Vector3 p[4] = {a, b, c, d};
  Vector3 normals[4];
  faceNormals(p, normals);
  // Orient each normal away from its opposite corner, so the result does not depend on the order.
  for (int j = 0; j < 4; ++j) {
    if (normals[j].dot(p[j] - p[(j + 1) % 4]) > 0) normals[j] = normals[j] * -1.0;
    const double length = normals[j].length();
    if (length > 0) normals[j] /= length;
  }
  std::array<double, 6> angles{};
  for (int e = 0; e < 6; ++e) {
    const double cosine = std::clamp(-normals[kEdgeFaces[e][0]].dot(normals[kEdgeFaces[e][1]]), -1.0, 1.0);
    angles[e] = std::acos(cosine) * 180.0 / kPi;
  }
  return angles;
}

double tetQuality(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  const Vector3 p[4] = {a, b, c, d};
  Vector3 normals[4];
  faceNormals(p, normals);
  double lengths[4];
  for (int j = 0; j < 4; ++j) lengths[j] = normals[j].length();
  // Six times the signed volume; sin of the angle at edge kl is det |e_kl| / (|N_i| |N_j|).
  const double det = (b - a).dot((c - a).cross(d - a));
  if (!(det > 0)) {
    // Inverted or flat: the volume against the cube of the root mean square edge (-1 for the
    // mirrored regular tet), so that raising it moves towards a positive tet.
    double squares = 0.0;
    for (const auto& e : kEdgeCorners) {
      const Vector3 edge = p[e[1]] - p[e[0]];
      squares += edge.dot(edge);
    }
    const double rms = std::sqrt(squares / 6.0);
    return rms > 0 ? det * std::sqrt(2.0) / (rms * rms * rms) : 0.0;
  }
  double worst = HUGE_VAL;
  for (int e = 0; e < 6; ++e) {
    const int i = kEdgeFaces[e][0];
    const int j = kEdgeFaces[e][1];
    const double denominator = lengths[i] * lengths[j];
    if (!(denominator > 0)) return 0.0;
    const double edge = (p[kEdgeCorners[e][1]] - p[kEdgeCorners[e][0]]).length();
    double sine = det * edge / denominator;
    // Outward normals pointing the same way mean an obtuse angle.
    if (normals[i].dot(normals[j]) > 0) sine *= ImproveConstants::kObtuseSineFactor;
    worst = std::min(worst, sine);
  }
  return worst;
}
