// ScalarField<float>: a regular grid of samples with clamped trilinear evaluation and the
// higher-order schemes (tricubic Catmull-Rom, separable cubic convolution, cubic B-spline).
#pragma once

#include "geometry/AbstractField.h"

namespace Quarvel {

// Where sample (i, j, k) sits: Node at origin + (i, j, k) * spacing, Cell at the cell centre.
enum class CenterType : int { Node = 0, Cell = 1 };

template <typename S>
class ScalarField : public AbstractScalarField {
 public:
  // data holds width * height * depth samples, x fastest: (i, j, k) at (k * height + j) * width + i.
  // The field does not own data; its creator decides the array's lifetime.
  ScalarField(S* data, int width, int height, int depth);
  ~ScalarField() override = default;

  // The box a grid of the given counts covers in sample units: Cell gives size (w, h, d), Node
  // gives (w - 1, h - 1, d - 1); any other value prints "Bad CenterType Defined, Returning empty
  // BoundingBox" on standard error and gives the empty box.
  static BoundingBox gridBounds(CenterType type, int width, int height, int depth);

  using AbstractField<double>::valueAt;
  // Clamped trilinear interpolation; constant beyond the outermost sample centres.
  double valueAt(double x, double y, double z) const override;
  BoundingBox bounds() const override { return fieldBounds; }

  // Schemes of the full grid interface; meaningful only on a field whose grid holds samples.
  virtual double cubicValueAt(double x, double y, double z) const;
  virtual double cubicValueAt(const Vector3& p) const { return cubicValueAt(p.x, p.y, p.z); }
  virtual Vector3 gradientAt(double x, double y, double z) const;  // always (0, 0, 0)
  virtual Vector3 gradientAt(const Vector3& p) const { return gradientAt(p.x, p.y, p.z); }
  virtual double tricubicValueAt(double x, double y, double z) const;
  virtual double tricubicValueAt(const Vector3& p) const { return tricubicValueAt(p.x, p.y, p.z); }
  // Per grid unit.
  virtual Vector3 tricubicGradientAt(double x, double y, double z) const;
  virtual Vector3 tricubicGradientAt(const Vector3& p) const { return tricubicGradientAt(p.x, p.y, p.z); }
  virtual Vector3 linearGradientAt(const Vector3& p) const { return linearGradientAt(p.x, p.y, p.z); }
  // Per grid unit.
  virtual Vector3 linearGradientAt(double x, double y, double z) const;
  virtual Vector3 differenceGradientAt(const Vector3& p) const { return differenceGradientAt(p.x, p.y, p.z); }
  // Central differences of valueAt with h = 0.01, per world unit.
  virtual Vector3 differenceGradientAt(double x, double y, double z) const;
  virtual double separableCubicValueAt(double x, double y, double z) const;
  virtual double separableCubicValueAt(const Vector3& p) const { return separableCubicValueAt(p.x, p.y, p.z); }
  // x index (as double) and y, z grid coordinates.
  virtual double cubicPassY(double xIndex, double y, double z) const;
  // x, y indices (as doubles) and z grid coordinate.
  virtual double cubicPassZ(double xIndex, double yIndex, double z) const;
  virtual double cubicInterpolate(double s0, double s1, double s2, double s3, double t) const;
  virtual double bsplineWeight(int i, double t) const;
  virtual double bsplineWeightDerivative(int i, double t) const;
  virtual double bsplineValueAt(const Vector3& p) const { return bsplineValueAt(p.x, p.y, p.z); }
  virtual double bsplineValueAt(double x, double y, double z) const;
  virtual Vector3 bsplineGradientAt(const Vector3& p) const { return bsplineGradientAt(p.x, p.y, p.z); }
  // Per grid unit.
  virtual Vector3 bsplineGradientAt(double x, double y, double z) const;

  // spacing = s, inverseSpacing = 1 / s, and bounds.origin and bounds.size multiplied by s.
  void setScale(const Vector3& s);
  void setBounds(const BoundingBox& b) { fieldBounds = b; }

  CenterType getCenterType() const { return centerType; }
  Vector3 getSpacing() const { return spacing; }
  Vector3 getInverseSpacing() const { return inverseSpacing; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }
  int getDepth() const { return depth; }
  const S* getData() const { return data; }

 protected:
  // Sample (i, j, k) with each index clamped into [0, count - 1] of its axis.
  double sampleClamped(int i, int j, int k) const;
  // World point to grid coordinates: (p - bounds.origin) * inverseSpacing, minus 0.5 for Cell.
  Vector3 gridCoordinates(double x, double y, double z) const;

  CenterType centerType = CenterType::Cell;
  Vector3 spacing{1, 1, 1};
  Vector3 inverseSpacing{1, 1, 1};
  BoundingBox fieldBounds;
  int width;
  int height;
  int depth;
  S* data;
};

extern template class ScalarField<float>;

}  // namespace Quarvel
