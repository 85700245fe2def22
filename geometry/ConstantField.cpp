// ConstantField<float>: the same value at every point, inside or outside its box.
#include "geometry/ConstantField.h"

namespace Quarvel {

template <typename S>
ConstantField<S>::ConstantField(S constantValue, const BoundingBox& box)
    : ScalarField<S>(nullptr, 0, 0, 0), value(constantValue), constantBounds(box) {}

template <typename S>
double ConstantField<S>::valueAt(const Vector3&) const {
  return value;
}

template <typename S>
double ConstantField<S>::valueAt(double, double, double) const {
  return value;
}

template class ConstantField<float>;

}  // namespace Quarvel
