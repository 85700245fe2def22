// BoundingBox: an axis-aligned box given by its minimum corner and its extent.
#pragma once

#include "geometry/Vector3.h"

struct BoundingBox {
  Vector3 origin;  // minimum corner
  Vector3 size;    // extent per axis; never normalised, so a negative size stays negative

  BoundingBox() = default;
  BoundingBox(const Vector3& originValue, const Vector3& sizeValue) : origin(originValue), size(sizeValue) {}

  Vector3 minCorner() const { return origin; }
  Vector3 maxCorner() const { return origin + size; }
  // Inclusive on every face, edge and corner.
  bool contains(const Vector3& p) const { return p >= origin && p <= origin + size; }
};
