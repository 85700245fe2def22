// ConstantField<float>: one value everywhere, over its own box; its grid part is empty.
#pragma once

#include "geometry/ScalarField.h"

namespace Quarvel {

template <typename S>
class ConstantField : public ScalarField<S> {
 public:
  ConstantField(S value, const BoundingBox& box);

  using ScalarField<S>::valueAt;
  double valueAt(const Vector3& p) const override;
  double valueAt(double x, double y, double z) const override;
  BoundingBox bounds() const override { return constantBounds; }

 private:
  S value;
  BoundingBox constantBounds;
};

extern template class ConstantField<float>;

}  // namespace Quarvel
