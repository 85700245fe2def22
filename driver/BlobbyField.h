// BlobbyField: an analytic material made of 5 to 15 soft spheres around a random centre; the
// material's surface is where the summed metaball kernels equal the threshold.
#pragma once

#include <vector>

#include "driver/RandomGenerator.h"
#include "geometry/ScalarField.h"

class BlobbyField : public Quarvel::ScalarField<float> {
 public:
  // Draws the sphere count, the scale s and three values per sphere centre from generator, in
  // this order. strength = 2 s, influenceRadius = s, threshold = s / 2.
  BlobbyField(const Vector3& centerValue, float radiusValue, const BoundingBox& box,
              RandomGenerator& generator = defaultRandomGenerator());

  using Quarvel::ScalarField<float>::valueAt;
  // The summed kernels of all sphere centres at p, minus the threshold.
  double valueAt(const Vector3& p) const override;
  double valueAt(double x, double y, double z) const override;
  BoundingBox bounds() const override { return blobBounds; }

  // The kernel of one sphere at distance d: strength at 0, 2 strength / 3 at a / 3, 0 from a on
  // (a = influenceRadius), and 0 for a NaN distance.
  float kernel(float d) const;

  // The centre and radius the field was built from; the spheres are placed around the centre.
  Vector3 getCenter() const { return center; }
  float getRadius() const { return radius; }
  const std::vector<Vector3>& getCenters() const { return centers; }
  float getStrength() const { return strength; }
  float getInfluenceRadius() const { return influenceRadius; }
  float getThreshold() const { return threshold; }

 private:
  Vector3 center;
  float radius;
  std::vector<Vector3> centers;
  float strength;
  float influenceRadius;
  float threshold;
  BoundingBox blobBounds;
  // Derived once for speed; they do not change any result. The corners of the box around all
  // centres widened by the influence radius (plus a margin): outside it every kernel is 0.
  Vector3 reachMin;
  Vector3 reachMax;
  double influenceThird;       // a / 3 in double precision, where the kernel changes piece
  double zeroDistanceSquared;  // beyond this squared distance the rounded distance exceeds a
};
