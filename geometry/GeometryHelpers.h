// Pure point-level helpers on Vector3 shared by the mesh, the mesher and the tests.
#pragma once

#include "geometry/Vector3.h"

namespace Quarvel {

// det(b - a, c - a, d - a): six times the signed volume of the tet (a, b, c, d); positive when
// (b - a, c - a, d - a) is right-handed.
double tetDeterminant(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);

// Signed volume of the tet (a, b, c, d).
double tetVolume(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d);

// normalize((b - a) x (c - a)); NaN components for a zero-area triangle.
Vector3 triangleNormal(const Vector3& a, const Vector3& b, const Vector3& c);

// Standard barycentric weights of x with respect to the triangle (a, b, c), by the normal
// equations of the triangle's plane. weights[0] + weights[1] + weights[2] == 1 up to rounding.
void triangleBarycentric(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& x,
                         double weights[3]);

// Barycentric weights of x with respect to the tet (a, b, c, d) by Cramer's rule; weights[3] is
// 1 minus the other three.
void tetBarycentric(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d, const Vector3& x,
                    double weights[4]);

}  // namespace Quarvel
