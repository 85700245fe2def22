// Material differences, their gradients and the Newton projection onto interfaces.
#include "improve/InterfaceGeometry.h"

#include <cmath>

#include "geometry/Volume.h"
#include "improve/Constants.h"

namespace {

// Evaluates the difference of two material fields near a point and uses its value and slope to
// measure the distance to their interface or to move a point onto it. Each evaluation scales the
// point from the volume's box to the field's own box, axis by axis, before sampling. The gradient
// and the distance build on that difference, and the projection calls value and gradient afresh at
// each Newton step. Nothing is kept between calls.
double materialValue(const Quarvel::Volume& volume, const Vector3& p, int material) {
  const Quarvel::AbstractScalarField* field = volume.material(material);
  const BoundingBox fieldBox = field->bounds();
  const BoundingBox& box = volume.bounds();
  const Vector3 q(p.x / box.size.x * fieldBox.size.x, p.y / box.size.y * fieldBox.size.y,
                  p.z / box.size.z * fieldBox.size.z);
  return field->valueAt(q);
}

// Zeroes the components of v along fixed axes.
Vector3 restrictToFree(const Vector3& v, const bool freeAxis[3]) {
  return Vector3(freeAxis[0] ? v.x : 0.0, freeAxis[1] ? v.y : 0.0, freeAxis[2] ? v.z : 0.0);
}

}  // namespace

double materialDifference(const Quarvel::Volume& volume, const Vector3& p, int a, int b) {
  return materialValue(volume, p, a) - materialValue(volume, p, b);
}

Vector3 materialDifferenceGradient(const Quarvel::Volume& volume, const Vector3& p, int a, int b) {
  const double h = ImproveConstants::kGradientStep;
  Vector3 gradient;
  for (int axis = 0; axis < 3; ++axis) {
    Vector3 forward = p;
    Vector3 backward = p;
    forward[axis] += h;
    backward[axis] -= h;
    // One gradient costs six differences, so twelve field samples.
    gradient[axis] = (materialDifference(volume, forward, a, b) - materialDifference(volume, backward, a, b)) / (2 * h);
  }
  return gradient;
}

double interfaceDistance(const Quarvel::Volume& volume, const Vector3& p, int a, int b) {
  const double value = std::fabs(materialDifference(volume, p, a, b));
  // Returning here avoids 0/0 where the gradient vanishes as well.
  if (value == 0.0) return 0.0;
  return value / materialDifferenceGradient(volume, p, a, b).length();
}

bool projectOntoInterfaces(const Quarvel::Volume& volume, const InterfaceConstraint& constraint, Vector3& p) {
  const int count = static_cast<int>(constraint.labels.size()) - 1;
  if (count <= 0) return true;
  // At most three pairs are solved for: three fix the point (where four materials meet), and a
  // fourth has no common root in general.
  const int used = count < 3 ? count : 3;
  for (int step = 0; step <= ImproveConstants::kProjectionSteps; ++step) {
    double values[3];
    Vector3 gradients[3];
    double residual = 0.0;
    for (int k = 0; k < used; ++k) {
      const int a = constraint.labels[0];
      const int b = constraint.labels[k + 1];
      values[k] = materialDifference(volume, p, a, b);
      gradients[k] = restrictToFree(materialDifferenceGradient(volume, p, a, b), constraint.freeAxis);
      const double norm = gradients[k].length();
      if (!(norm > 0)) return false;
      residual = std::fmax(residual, std::fabs(values[k]) / norm);
    }
    if (residual < ImproveConstants::kProjectionTolerance) return true;
    if (step == ImproveConstants::kProjectionSteps) break;
    Vector3 move;
    if (used == 1) {
      move = gradients[0] * (-values[0] / gradients[0].dot(gradients[0]));
    } else if (used == 3) {
      // Three rows in three unknowns (fixed axes would leave the rows dependent): the Newton step
      // J dx = -values, by Cramer's rule on the rows' cross products.
      const Vector3 c12 = cross(gradients[1], gradients[2]);
      const Vector3 c20 = cross(gradients[2], gradients[0]);
      const Vector3 c01 = cross(gradients[0], gradients[1]);
      const double det = gradients[0].dot(c12);
      const double scale = gradients[0].length() * gradients[1].length() * gradients[2].length();
      if (!(std::fabs(det) > 1e-9 * scale)) return false;
      move = (c12 * values[0] + c20 * values[1] + c01 * values[2]) * (-1.0 / det);
    } else {
      // Least-norm solution of J dx = -values with J's rows the two gradients.
      const double g00 = gradients[0].dot(gradients[0]);
      const double g01 = gradients[0].dot(gradients[1]);
      const double g11 = gradients[1].dot(gradients[1]);
      const double det = g00 * g11 - g01 * g01;
      if (!(std::fabs(det) > 1e-12 * g00 * g11)) return false;
      const double l0 = (-values[0] * g11 + values[1] * g01) / det;
      const double l1 = (-values[1] * g00 + values[0] * g01) / det;
      move = gradients[0] * l0 + gradients[1] * l1;
    }
    p += move;
  }
  return false;
}
