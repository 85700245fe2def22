// Per-tet quality figures shared by the quality report and the improvement stage: the six
// dihedral angles, and the biased smallest sine that the improvement maximises.
#pragma once

#include <array>

#include "geometry/Vector3.h"

// The six interior dihedral angles in degrees, at the edges (0,1), (0,2), (0,3), (1,2), (1,3),
// (2,3). Independent of the corner order's orientation; a flat tet gives 0 or 180 degrees.
std::array<double, 6> dihedralAngles(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);

// The smallest sine of the six dihedral angles, the sine of an obtuse angle scaled down by
// ImproveConstants::kObtuseSineFactor. Positive for a positively oriented tet (at most about
// 0.94, the regular tet), 0 for a flat one and negative for an inverted one, so that raising it
// also untangles.
double tetQuality(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);
