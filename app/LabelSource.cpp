// The label sources of quarvel-mesh: the blobby volume or a label volume file.
#include "app/LabelSource.h"

#include <algorithm>
#include <cmath>

#include "driver/ExperimentSettings.h"
#include "geometry/Volume.h"
#include "improve/QualityReport.h"
#include "input/LabelDetail.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"

LabelSource::LabelSource() = default;
LabelSource::~LabelSource() = default;
LabelSource::LabelSource(LabelSource&&) noexcept = default;
LabelSource& LabelSource::operator=(LabelSource&&) noexcept = default;

double blobbyVolumeBytes(const int dimensions[3], int materials) {
  return static_cast<double>(dimensions[0]) * dimensions[1] * dimensions[2] * (materials + 1.0) * sizeof(float);
}

void countBlobbyVoxels(LabelSource& source, int threads) {
  // One sample per unit cube is one per voxel centre, and the measure of each is one voxel.
  const MaterialMeasure measure = measureMaterialVolumes(*source.volume, 1, threads);
  source.voxelCounts.clear();
  for (const double v : measure.volumes) source.voxelCounts.push_back(std::llround(v));
}

LabelSource blobbySource(const int dimensions[3], int materials, int threads, bool countVoxels) {
  ExperimentSettings settings;
  settings.dimensions = Vector3(dimensions[0], dimensions[1], dimensions[2]);
  settings.materials = materials;
  LabelSource source;
  // The volume object goes with the source; its sample grids, like the experiment's, are never freed.
  source.blobbyVolume.reset(settings.createVolume(threads));
  source.volume = source.blobbyVolume.get();
  const int count = source.volume->numberOfMaterials();
  for (int m = 0; m < count; ++m) source.labelValues.push_back(m + 1);
  if (countVoxels) countBlobbyVoxels(source, threads);
  source.voxels = {dimensions[0], dimensions[1], dimensions[2]};
  source.worldFrame = "unit voxels (synthetic volume)";
  return source;
}

Quarvel::WorldTransform worldTransformOf(const Quarvel::LabelVolume& labels) {
  Quarvel::WorldTransform transform;
  transform.offset = labels.toWorld(Vector3(0.0, 0.0, 0.0));
  transform.columns = {labels.toWorld(Vector3(1.0, 0.0, 0.0)) - transform.offset,
                       labels.toWorld(Vector3(0.0, 1.0, 0.0)) - transform.offset,
                       labels.toWorld(Vector3(0.0, 0.0, 1.0)) - transform.offset};
  return transform;
}

LabelSource labelVolumeSource(Quarvel::LabelVolume volume, double smoothingSigma, bool calibrate, int threads) {
  LabelSource source;
  source.labels = std::make_unique<Quarvel::LabelVolume>(std::move(volume));
  const Quarvel::LabelVolume& labels = *source.labels;
  source.materials = std::make_unique<Quarvel::LabelMaterials>(labels, smoothingSigma);
  if (calibrate) source.calibration = source.materials->calibrate(labels, threads);
  source.volume = &source.materials->volume();
  source.labelValues = labels.labelValues;
  source.voxelCounts = labels.voxelCounts;
  source.voxelVolume = labels.voxelVolume();
  const std::array<double, 3> spacing = labels.spacing();
  source.smallestSpacing = *std::min_element(spacing.begin(), spacing.end());
  source.voxels = labels.size;
  source.transform = worldTransformOf(labels);
  source.worldFrame = labels.worldFrame;
  return source;
}

LabelSource fileSource(const std::string& path, double smoothingSigma, bool calibrate, int threads) {
  return labelVolumeSource(Quarvel::readLabelVolume(path), smoothingSigma, calibrate, threads);
}

std::unique_ptr<Quarvel::LabelDetail> labelDetailOf(const LabelSource& source, double cellSize,
                                                    const std::vector<std::pair<int64_t, double>>& labelCellSizes,
                                                    int threads) {
  if (!source.labels) return nullptr;
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = cellSize;
  settings.labelCellSize.assign(source.labelValues.size(), 0.0);
  for (const auto& [label, size] : labelCellSizes) {
    const auto found = std::find(source.labelValues.begin(), source.labelValues.end(), label);
    if (found == source.labelValues.end()) {
      throw Quarvel::InputError("--label-cell-size: label " + std::to_string(label) + " is not in the volume");
    }
    settings.labelCellSize[static_cast<size_t>(found - source.labelValues.begin())] = size;
  }
  return std::make_unique<Quarvel::LabelDetail>(*source.labels, *source.volume, settings, threads);
}
