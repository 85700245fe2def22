// The material functions of a volume near its interfaces: the difference of two materials'
// values, its gradient, the first-order distance from the interface, and the projection of a
// point onto one or two interfaces with some coordinates held fixed.
#pragma once

#include <vector>

#include "geometry/Vector3.h"

namespace Quarvel {
class Volume;
}

// f_a(p) - f_b(p), the values taken in double precision (the volume's own scaling onto each
// field's box, without its final rounding to float, so that the difference is smooth enough for
// Newton steps and central differences).
double materialDifference(const Quarvel::Volume& volume, const Vector3& p, int a, int b);

// Central differences of materialDifference with the step ImproveConstants::kGradientStep.
Vector3 materialDifferenceGradient(const Quarvel::Volume& volume, const Vector3& p, int a, int b);

// |f_a - f_b| / |grad(f_a - f_b)|: infinite where the gradient vanishes off the interface, 0 on it.
double interfaceDistance(const Quarvel::Volume& volume, const Vector3& p, int a, int b);

// The constraints a moving vertex keeps: f_{labels[0]} = f_{labels[i]} for every i > 0, and every
// coordinate whose axis is not free stays as it is.
struct InterfaceConstraint {
  std::vector<int> labels;  // zero or one label: no interface constraint
  bool freeAxis[3] = {true, true, true};
};

// Newton steps (least-norm for one or two constraints, the plain Newton step for three, which fix
// the point) from p towards the constraints; a fourth constraint and beyond are not solved for.
// Returns false when
// the residual distance does not fall below ImproveConstants::kProjectionTolerance; p is then
// left at the last iterate.
bool projectOntoInterfaces(const Quarvel::Volume& volume, const InterfaceConstraint& constraint, Vector3& p);
