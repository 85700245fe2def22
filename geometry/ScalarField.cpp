// ScalarField<float>: construction, the box from the centre type, clamped trilinear evaluation.
#include "geometry/ScalarField.h"

#include <iostream>

#include "geometry/ScalarFieldDetail.h"

namespace Quarvel {

// centerType already has its default Cell here, so a 4 x 3 x 2 grid starts with a box of size (4,
// 3, 2) at the origin and spacing 1. The samples are not read.
template <typename S>
ScalarField<S>::ScalarField(S* samples, int widthValue, int heightValue, int depthValue)
    : width(widthValue), height(heightValue), depth(depthValue), data(samples) {
  fieldBounds = gridBounds(centerType, width, height, depth);
}

template <typename S>
BoundingBox ScalarField<S>::gridBounds(CenterType type, int w, int h, int d) {
  switch (type) {
    case CenterType::Cell:
      return BoundingBox(Vector3(0, 0, 0), Vector3(w, h, d));
    case CenterType::Node:
      return BoundingBox(Vector3(0, 0, 0), Vector3(w - 1, h - 1, d - 1));
  }
  // Reached only by a value outside the enum, since both cases return.
  std::cerr << "Bad CenterType Defined, Returning empty BoundingBox" << std::endl;
  return BoundingBox();
}

template <typename S>
void ScalarField<S>::setScale(const Vector3& s) {
  spacing = s;
  // Each component of s must be nonzero, or gridCoordinates multiplies by an infinite factor.
  inverseSpacing = Vector3(1.0 / s.x, 1.0 / s.y, 1.0 / s.z);
  // The box is taken to be in sample units: a second call scales it again.
  fieldBounds.origin = Vector3(fieldBounds.origin.x * s.x, fieldBounds.origin.y * s.y, fieldBounds.origin.z * s.z);
  fieldBounds.size = Vector3(fieldBounds.size.x * s.x, fieldBounds.size.y * s.y, fieldBounds.size.z * s.z);
}

template <typename S>
double ScalarField<S>::sampleClamped(int i, int j, int k) const {
  i = i < 0 ? 0 : (i > width - 1 ? width - 1 : i);
  j = j < 0 ? 0 : (j > height - 1 ? height - 1 : j);
  k = k < 0 ? 0 : (k > depth - 1 ? depth - 1 : k);
  // Widened before multiplying, so large grids do not overflow an int.
  const long long index = (static_cast<long long>(k) * height + j) * width + i;
  return static_cast<double>(data[index]);
}

template <typename S>
Vector3 ScalarField<S>::gridCoordinates(double x, double y, double z) const {
  Vector3 g((x - fieldBounds.origin.x) * inverseSpacing.x, (y - fieldBounds.origin.y) * inverseSpacing.y,
            (z - fieldBounds.origin.z) * inverseSpacing.z);
  if (centerType == CenterType::Cell) {
    // Puts sample centres on whole numbers: with spacing 2 and origin 0, x = 3 becomes 1.5 - 0.5 =
    // 1, the centre of the second cell.
    g.x -= 0.5;
    g.y -= 0.5;
    g.z -= 0.5;
  }
  return g;
}

// Blends the eight surrounding samples with products of per-axis weights that sum to 1. Beyond the
// outermost centres both indices of an axis clamp to the same sample, so the value stays constant
// there.
template <typename S>
double ScalarField<S>::valueAt(double x, double y, double z) const {
  const Vector3 g = gridCoordinates(x, y, z);
  const detail::AxisPosition px = detail::splitCoordinate(g.x);
  const detail::AxisPosition py = detail::splitCoordinate(g.y);
  const detail::AxisPosition pz = detail::splitCoordinate(g.z);
  const int i0 = detail::clampIndex(px.base, width);
  // The step to the upper neighbour is made in double, before clamping, so that a far-off
  // coordinate cannot overflow an int.
  const int i1 = detail::clampIndex(px.base + 1.0, width);
  const int j0 = detail::clampIndex(py.base, height);
  const int j1 = detail::clampIndex(py.base + 1.0, height);
  const int k0 = detail::clampIndex(pz.base, depth);
  const int k1 = detail::clampIndex(pz.base + 1.0, depth);
  const double wx[2] = {1.0 - px.t, px.t};
  const double wy[2] = {1.0 - py.t, py.t};
  const double wz[2] = {1.0 - pz.t, pz.t};
  const int is[2] = {i0, i1};
  const int js[2] = {j0, j1};
  const int ks[2] = {k0, k1};
  double sum = 0.0;
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < 2; ++b) {
      for (int a = 0; a < 2; ++a) {
        sum += wx[a] * wy[b] * wz[c] * sampleClamped(is[a], js[b], ks[c]);
      }
    }
  }
  return sum;
}

// Ignores the position; linearGradientAt and differenceGradientAt give the slope of the trilinear
// field.
template <typename S>
Vector3 ScalarField<S>::gradientAt(double, double, double) const {
  return Vector3(0, 0, 0);
}

// Matches the extern template in the header: it emits the members defined here for every other
// user of the class.
template class ScalarField<float>;

}  // namespace Quarvel
