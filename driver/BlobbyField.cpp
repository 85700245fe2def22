// BlobbyField: construction from the random sequence and the piecewise-quadratic metaball kernel.
#include "driver/BlobbyField.h"

#include <algorithm>
#include <cmath>

namespace {

// Every use of the generator divides by its maximum in single precision: u in [0, 1].
float drawFraction(RandomGenerator& generator) {
  return static_cast<float>(generator.next()) / static_cast<float>(RandomGenerator::kMaximum);
}

// Relative margins of the two fast paths. A float's relative spacing is 2^-23 (about 1.2e-7), so a
// squared distance above (a (1 + 1e-6))^2 always rounds to a float distance above a, and a point
// beyond a (1 + 1e-5) of every centre along one axis is beyond that squared distance too.
constexpr double kZeroDistanceMargin = 1e-6;
constexpr double kReachMargin = 1e-5;

}  // namespace

BlobbyField::BlobbyField(const Vector3& centerValue, float radiusValue, const BoundingBox& box,
                         RandomGenerator& generator)
    : Quarvel::ScalarField<float>(nullptr, 0, 0, 0), center(centerValue), radius(radiusValue), blobBounds(box) {
  const float countDraw = drawFraction(generator);
  // In single precision: 15 only when the draw is the maximum.
  const int count = static_cast<int>(countDraw * 10.0f + 5.0f);
  const float scaleDraw = drawFraction(generator);
  // Formed in double from the float draw and radius, then rounded to float.
  const float s = static_cast<float>(static_cast<double>(scaleDraw) * 0.5 * static_cast<double>(radius) +
                                     static_cast<double>(radius) * 0.5);
  strength = 2.0f * s;
  influenceRadius = s;
  threshold = s / 2.0f;

  centers.reserve(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    const double ux = drawFraction(generator);
    const double uy = drawFraction(generator);
    const double uz = drawFraction(generator);
    centers.push_back(Vector3((ux - 0.5) * strength + center.x, (uy - 0.5) * strength + center.y,
                              (uz - 0.5) * strength + center.z));
  }

  influenceThird = static_cast<double>(influenceRadius) / 3.0;
  const double zeroDistance = static_cast<double>(influenceRadius) * (1.0 + kZeroDistanceMargin);
  zeroDistanceSquared = zeroDistance * zeroDistance;
  const double reach = static_cast<double>(influenceRadius) * (1.0 + kReachMargin);
  reachMin = Vector3(HUGE_VAL, HUGE_VAL, HUGE_VAL);
  reachMax = Vector3(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
  for (const Vector3& q : centers) {
    reachMin = Vector3(std::min(reachMin.x, q.x - reach), std::min(reachMin.y, q.y - reach),
                       std::min(reachMin.z, q.z - reach));
    reachMax = Vector3(std::max(reachMax.x, q.x + reach), std::max(reachMax.y, q.y + reach),
                       std::max(reachMax.z, q.z + reach));
  }
}

float BlobbyField::kernel(float d) const {
  const float h = strength;
  const float a = influenceRadius;
  if (static_cast<double>(d) < influenceThird) {
    // Entirely in single precision.
    return h * (1.0f - 3.0f * d * d / (a * a));
  }
  if (d <= a) {
    // 3 h and 1 - d / a in single precision; their product with 0.5 in double, rounded to float.
    const float threeH = 3.0f * h;
    const float falloff = 1.0f - d / a;
    return static_cast<float>(static_cast<double>(threeH) * 0.5 * static_cast<double>(falloff) *
                              static_cast<double>(falloff));
  }
  // Beyond the influence radius, and for a NaN distance.
  return 0.0f;
}

double BlobbyField::valueAt(const Vector3& p) const {
  double sum = 0.0;
  // Outside the reach of every sphere (or at a NaN point) each kernel is exactly 0: the sum stays 0.
  const bool withinReach = p.x >= reachMin.x && p.x <= reachMax.x && p.y >= reachMin.y && p.y <= reachMax.y &&
                           p.z >= reachMin.z && p.z <= reachMax.z;
  if (withinReach) {
    for (const Vector3& q : centers) {
      const double dx = p.x - q.x;
      const double dy = p.y - q.y;
      const double dz = p.z - q.z;
      const double squared = dx * dx + dy * dy + dz * dz;
      // Skipping a zero kernel leaves the sum unchanged.
      if (squared > zeroDistanceSquared) continue;
      const float d = static_cast<float>(std::sqrt(squared));
      sum += kernel(d);
    }
  }
  return sum - threshold;
}

double BlobbyField::valueAt(double x, double y, double z) const { return valueAt(Vector3(x, y, z)); }
