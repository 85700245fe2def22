// Per-tet quality figures shared by the quality report and the improvement stage: the six
// dihedral angles, and the biased smallest sine that the improvement maximises.
#pragma once

#include <array>

#include "geometry/Vector3.h"

// The six interior dihedral angles in degrees, at the edges (0,1), (0,2), (0,3), (1,2), (1,3),
// (2,3). Independent of the corner order's orientation; a flat tet gives 0 or 180 degrees.
std::array<double, 6> dihedralAngles(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);

// For a positively oriented tet, the smallest sine of its six dihedral angles, the sine of an
// obtuse angle scaled down by ImproveConstants::kObtuseSineFactor (0.94 for the regular tet).
// For a flat or inverted tet, 6 sqrt(2) times its signed volume over the cube of its root mean
// square edge length: 0 when flat, -1 for the mirrored regular tet, so that raising it untangles.
double tetQuality(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);
