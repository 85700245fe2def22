// Grid-coordinate helpers shared by the trilinear and the higher-order schemes of ScalarField.
#pragma once

#include <cmath>

namespace Quarvel {
namespace detail {

// One axis of a grid coordinate g: base = floor(g), t = g - floor(g) in [0, 1), also for negative g.
struct AxisPosition {
  double base;
  double t;
};

inline AxisPosition splitCoordinate(double g) {
  const double base = std::floor(g);
  return AxisPosition{base, g - base};
}

// index clamped into [0, count - 1]. Clamping happens before the conversion to int, so a point far
// outside the grid (or a NaN coordinate, whose weights are NaN anyway) never overflows the int.
inline int clampIndex(double index, int count) {
  if (!(index > 0.0)) return 0;
  if (index >= count - 1) return count - 1;
  return static_cast<int>(index);
}

}  // namespace detail
}  // namespace Quarvel
