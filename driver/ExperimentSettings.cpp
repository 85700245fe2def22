// The synthetic blobby test volume: random blob centres and radii, then resampling into float grids.
#include "driver/ExperimentSettings.h"

#include <vector>

#include "driver/BlobbyField.h"
#include "driver/RandomGenerator.h"
#include "geometry/ConstantField.h"
#include "geometry/Volume.h"

namespace {

float drawFraction(RandomGenerator& generator) {
  return static_cast<float>(generator.next()) / static_cast<float>(RandomGenerator::kMaximum);
}

// A centre coordinate in [0.275 D, 0.725 D]: formed in double, then rounded to float.
float centerCoordinate(RandomGenerator& generator, double dimension) {
  const double u = drawFraction(generator);
  return static_cast<float>((u * 0.9 + 0.05) * 0.5 * dimension + dimension * 0.25);
}

}  // namespace

std::vector<Quarvel::AbstractScalarField*> ExperimentSettings::createMaterialFields() const {
  RandomGenerator& generator = defaultRandomGenerator();
  const BoundingBox box(Vector3(0, 0, 0), dimensions);
  std::vector<Quarvel::AbstractScalarField*> fields;
  fields.push_back(new Quarvel::ConstantField<float>(0.0f, box));
  for (int m = 0; m < materials; ++m) {
    // Four draws here (x, y, z, radius), then the field's own draws, strictly in this order.
    const float x = centerCoordinate(generator, dimensions.x);
    const float y = centerCoordinate(generator, dimensions.y);
    const float z = centerCoordinate(generator, dimensions.z);
    const float radius = drawFraction(generator) * 20.0f + 8.0f;  // single precision, in [8, 28]
    fields.push_back(new BlobbyField(Vector3(x, y, z), radius, box, generator));
  }
  return fields;
}

Quarvel::Volume* ExperimentSettings::createVolume(int threads) const {
  // Dimensions 0: the box comes from the background field's box.
  const Quarvel::Volume* analytic = new Quarvel::Volume(createMaterialFields());
  Quarvel::Volume* resampled = analytic->asFloatVolume(threads);
  resampled->setName("Blobby Volume");
  return resampled;
}
