// VolumeSampler: the field types it evaluates itself, and the trilinear arithmetic it shares with
// Volume::valueAt and ScalarField<float>::valueAt.
#include "geometry/VolumeSampler.h"

#include <typeinfo>

#include "geometry/ConstantField.h"
#include "geometry/ScalarField.h"
#include "geometry/ScalarFieldDetail.h"

namespace Quarvel {

VolumeSampler::VolumeSampler(const AbstractVolume& sampledVolume) : volume(sampledVolume) {
  const BoundingBox& box = volume.bounds();
  volumeSize[0] = box.size.x;
  volumeSize[1] = box.size.y;
  volumeSize[2] = box.size.z;
  materials.resize(static_cast<std::size_t>(volume.numberOfMaterials()));
  // Only the exact classes: a subclass may override valueAt or bounds.
  if (typeid(volume) != typeid(Volume)) return;
  const Volume& plain = static_cast<const Volume&>(volume);
  for (int m = 0; m < volume.numberOfMaterials(); ++m) {
    Material& entry = materials[static_cast<std::size_t>(m)];
    const AbstractScalarField* field = plain.material(m);
    if (field == nullptr) continue;
    if (typeid(*field) == typeid(ConstantField<float>)) {
      // ConstantField<float>::valueAt returns its value for every point; bounds do not matter.
      entry.kind = Kind::Constant;
      entry.constant = static_cast<float>(field->valueAt(0.0, 0.0, 0.0));
      continue;
    }
    if (typeid(*field) != typeid(ScalarField<float>)) continue;
    const auto* grid = static_cast<const ScalarField<float>*>(field);
    if (grid->getData() == nullptr || grid->getWidth() < 1 || grid->getHeight() < 1 || grid->getDepth() < 1) continue;
    entry.kind = Kind::Grid;
    entry.data = grid->getData();
    entry.cellCentred = grid->getCenterType() == CenterType::Cell;
    entry.counts[0] = grid->getWidth();
    entry.counts[1] = grid->getHeight();
    entry.counts[2] = grid->getDepth();
    entry.strides[0] = 1;
    entry.strides[1] = static_cast<std::ptrdiff_t>(grid->getWidth());
    entry.strides[2] = static_cast<std::ptrdiff_t>(grid->getWidth()) * grid->getHeight();
    const BoundingBox fieldBox = grid->bounds();
    const Vector3 inverse = grid->getInverseSpacing();
    for (int axis = 0; axis < 3; ++axis) {
      entry.origin[axis] = fieldBox.origin[axis];
      entry.inverseSpacing[axis] = inverse[axis];
      entry.fieldSize[axis] = fieldBox.size[axis];
    }
  }
}

VolumeSampler::AxisWeights VolumeSampler::axisWeights(int m, int axis, float c) const {
  const Material& g = materials[static_cast<std::size_t>(m)];
  // Volume::valueAt: widened to double, scaled from the volume's extent onto the field's.
  const double q = static_cast<double>(c) / volumeSize[axis] * g.fieldSize[axis];
  // ScalarField<float>::valueAt: grid coordinate, split into base and fraction, indices clamped.
  double gridCoordinate = (q - g.origin[axis]) * g.inverseSpacing[axis];
  if (g.cellCentred) gridCoordinate -= 0.5;
  const detail::AxisPosition position = detail::splitCoordinate(gridCoordinate);
  const int lower = detail::clampIndex(position.base, g.counts[axis]);
  const int upper = detail::clampIndex(position.base + 1.0, g.counts[axis]);
  return AxisWeights{lower * g.strides[axis], upper * g.strides[axis], 1.0 - position.t, position.t};
}

float VolumeSampler::valueAt(float x, float y, float z, int m) const {
  const Material& g = materials[static_cast<std::size_t>(m)];
  switch (g.kind) {
    case Kind::Grid:
      return gridValue(m, axisWeights(m, 0, x), axisWeights(m, 1, y), axisWeights(m, 2, z));
    case Kind::Constant:
      return g.constant;
    case Kind::Virtual:
      break;
  }
  return volume.valueAt(x, y, z, m);
}

int VolumeSampler::dominantMaterial(float x, float y, float z) const {
  const int count = numberOfMaterials();
  if (count < 1) return 0;
  float best = valueAt(x, y, z, 0);
  int result = 0;
  for (int m = 1; m < count; ++m) {
    const float candidate = valueAt(x, y, z, m);
    // Strictly greater: ties keep the lower material, and a NaN never wins.
    if (candidate > best) {
      best = candidate;
      result = m;
    }
  }
  return result;
}

}  // namespace Quarvel
