// The abstract field interface: a value at every point of space, and the box it is defined on.
#pragma once

#include <string>

#include "geometry/BoundingBox.h"
#include "geometry/Vector3.h"

namespace Quarvel {

template <typename T>
class AbstractField {
 public:
  virtual ~AbstractField() = default;
  // Forwards to valueAt(x, y, z).
  virtual T valueAt(const Vector3& p) const { return valueAt(p.x, p.y, p.z); }
  virtual T valueAt(double x, double y, double z) const = 0;
  // Forwards to valueAt(x, y, z).
  virtual T evaluate(double x, double y, double z) const { return valueAt(x, y, z); }
  virtual BoundingBox bounds() const = 0;
};

// A field with a name, empty at construction.
class AbstractScalarField : public AbstractField<double> {
 public:
  std::string name() const { return fieldName; }
  void setName(const std::string& newName) { fieldName = newName; }

 private:
  std::string fieldName;
};

}  // namespace Quarvel
