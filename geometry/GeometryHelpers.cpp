// Tet volume, triangle normal and barycentric weights: one home for each.
#include "geometry/GeometryHelpers.h"

namespace Quarvel {

double tetDeterminant(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return (b - a).dot((c - a).cross(d - a));
}

// The determinant is the volume of the parallelepiped on the three edges, a sixth of which is the
// tet; swapping two corners flips the sign.
double tetVolume(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return tetDeterminant(a, b, c, d) / 6.0;
}

Vector3 triangleNormal(const Vector3& a, const Vector3& b, const Vector3& c) {
  return normalize((b - a).cross(c - a));
}

void triangleBarycentric(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& x,
                         double weights[3]) {
  const Vector3 e1 = b - a;
  const Vector3 e2 = c - a;
  // Only the part of x in the plane counts: for a = (0,0,0), b = (2,0,0), c = (0,2,0), x =
  // (1,0.5,7), h1 = 2 and h2 = 1 give weights 0.25, 0.5, 0.25.
  const Vector3 r = x - a;
  const double g11 = e1.dot(e1);
  const double g12 = e1.dot(e2);
  const double g22 = e2.dot(e2);
  const double h1 = e1.dot(r);
  const double h2 = e2.dot(r);
  // Four times the squared triangle area; zero when the corners are collinear, and the divisions
  // then give no finite weights.
  const double denominator = g11 * g22 - g12 * g12;
  weights[1] = (h1 * g22 - h2 * g12) / denominator;
  weights[2] = (g11 * h2 - h1 * g12) / denominator;
  weights[0] = 1.0 - weights[1] - weights[2];
}

void tetBarycentric(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d, const Vector3& x,
                    double weights[4]) {
  const double total = tetDeterminant(a, b, c, d);
  // Putting x in place of a corner keeps the orientation, so a weight turns negative once x lies
  // beyond the face opposite that corner.
  weights[0] = tetDeterminant(x, b, c, d) / total;
  weights[1] = tetDeterminant(a, x, c, d) / total;
  weights[2] = tetDeterminant(a, b, x, d) / total;
  weights[3] = 1.0 - weights[0] - weights[1] - weights[2];
}

}  // namespace Quarvel
