// Volume: the mapping into each material's box, the dominant material and float resampling.
#include "geometry/Volume.h"

#include <cstddef>

#include "geometry/ParallelRunner.h"
#include "geometry/ScalarField.h"

namespace Quarvel {

Volume::Volume(const std::vector<AbstractScalarField*>& materialFields, int width, int height, int depth)
    : materials(materialFields) {
  if (!materials.empty()) {
    const BoundingBox first = materials[0]->bounds();
    if (width == 0) width = static_cast<int>(first.size.x);
    if (height == 0) height = static_cast<int>(first.size.y);
    if (depth == 0) depth = static_cast<int>(first.size.z);
  }
  volumeBounds = BoundingBox(Vector3(0, 0, 0), Vector3(width, height, depth));
}

float Volume::valueAt(float x, float y, float z, int material) const {
  return valueAt(Vector3(x, y, z), material);
}

float Volume::valueAt(const Vector3& p, int material) const {
  const AbstractScalarField* field = materials[material];
  const BoundingBox fieldBox = field->bounds();
  // Scale from this volume's extent onto the field's; both origins are ignored.
  const Vector3 q(p.x / volumeBounds.size.x * fieldBox.size.x, p.y / volumeBounds.size.y * fieldBox.size.y,
                  p.z / volumeBounds.size.z * fieldBox.size.z);
  return static_cast<float>(field->valueAt(q));
}

int Volume::maxMaterialAt(const Vector3& p) const {
  float best = valueAt(p, 0);
  int result = 0;
  const int count = numberOfMaterials();
  for (int m = 1; m < count; ++m) {
    const float v = valueAt(p, m);
    // Strictly greater: ties keep the lower material, and a NaN never wins.
    if (v > best) {
      best = v;
      result = m;
    }
  }
  return result;
}

Volume* Volume::asFloatVolume(int threads) const {
  const int w = static_cast<int>(volumeBounds.size.x);
  const int h = static_cast<int>(volumeBounds.size.y);
  const int d = static_cast<int>(volumeBounds.size.z);
  // A negative count is outside the supported range; it is sampled as an empty grid.
  const std::size_t sampleCount = (w > 0 && h > 0 && d > 0)
                                      ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(d)
                                      : 0;
  std::vector<AbstractScalarField*> grids;
  grids.reserve(materials.size());
  const ParallelRunner runner(threads);
  for (int m = 0; m < numberOfMaterials(); ++m) {
    float* samples = new float[sampleCount];
    // Slice k holds the samples from (k * h) * w on, so slices can be filled in any order.
    const auto sampleSlice = [&](int k) {
      std::size_t index = static_cast<std::size_t>(k) * static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
      const float z = static_cast<float>(k + 0.5);
      for (int j = 0; j < h; ++j) {
        const float y = static_cast<float>(j + 0.5);
        for (int i = 0; i < w; ++i) {
          const float x = static_cast<float>(i + 0.5);
          samples[index++] = valueAt(x, y, z, m);
        }
      }
    };
    if (sampleCount > 0) runner.forEach(static_cast<std::size_t>(d), 1, [&](std::size_t k) { sampleSlice(static_cast<int>(k)); });
    ScalarField<float>* grid = new ScalarField<float>(samples, w, h, d);
    grid->setName(materials[m]->name() + "_asFloat");
    grids.push_back(grid);
  }
  Volume* resampled = new Volume(grids);
  resampled->setName(volumeName);
  return resampled;
}

}  // namespace Quarvel
