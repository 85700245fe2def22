// The label sources of quarvel-mesh.
#include "app/LabelSource.h"

#include "driver/ExperimentSettings.h"
#include "geometry/Volume.h"

double blobbyVolumeBytes(const int dimensions[3], int materials) {
  return static_cast<double>(dimensions[0]) * dimensions[1] * dimensions[2] * (materials + 1.0) * sizeof(float);
}

LabelSource blobbySource(const int dimensions[3], int materials) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(dimensions[0], dimensions[1], dimensions[2]);
  settings.materials = materials;
  LabelSource source;
  // The volume object goes with the source; its sample grids, like the experiment's, are never freed.
  source.volume.reset(settings.createVolume());
  const int count = source.volume->numberOfMaterials();
  for (int m = 0; m < count; ++m) source.labelValues.push_back(m + 1);
  source.voxelCounts.assign(count, 0);
  for (int k = 0; k < dimensions[2]; ++k) {
    for (int j = 0; j < dimensions[1]; ++j) {
      for (int i = 0; i < dimensions[0]; ++i) {
        ++source.voxelCounts[source.volume->maxMaterialAt(Vector3(i + 0.5, j + 0.5, k + 0.5))];
      }
    }
  }
  source.voxels = {dimensions[0], dimensions[1], dimensions[2]};
  return source;
}
