// The label sources of quarvel-mesh: the blobby volume or a label volume file.
#include "app/LabelSource.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "driver/ExperimentSettings.h"
#include "geometry/ParallelRunner.h"
#include "geometry/Volume.h"
#include "improve/QualityReport.h"
#include "input/LabelMaterials.h"
#include "fidelity/LabelComponents.h"
#include "fidelity/LabelDetail.h"
#include "input/LabelVolume.h"
#include "input/MemoryLimit.h"

// Builds the LabelSource that a meshing run works on, from either a synthetic blobby volume or a
// label volume read from a file or handed over in memory. Both ways fill the same per-material
// arrays, so a material index means the same in the label values, the voxel counts and the voxel
// grid. Labels from a file have small components merged and empty labels dropped before the
// material functions are built from them. The dominant-material grid of a blobby volume is made on
// first request and then kept in the source.
LabelSource::LabelSource() = default;
LabelSource::~LabelSource() = default;
LabelSource::LabelSource(LabelSource&&) noexcept = default;
LabelSource& LabelSource::operator=(LabelSource&&) noexcept = default;

// The first factor is made a double so that the product cannot overflow an int: 4096 cubed is
// already about 6.9e10. For 48 x 48 x 48 voxels and 3 materials it gives 110592 * 4 * 4 = 1769472
// bytes, with four-byte floats.
double blobbyVolumeBytes(const int dimensions[3], int materials) {
  return static_cast<double>(dimensions[0]) * dimensions[1] * dimensions[2] * (materials + 1.0) * sizeof(float);
}

void countBlobbyVoxels(LabelSource& source, int threads) {
  // One sample per unit cube is one per voxel centre, and the measure of each is one voxel.
  const MaterialMeasure measure = measureMaterialVolumes(*source.volume, 1, threads);
  // Clearing first lets a second call replace the counts instead of appending to them.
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
  // This pointer survives a move of the source, because the unique_ptr moves while the volume
  // stays where it is on the heap.
  source.volume = source.blobbyVolume.get();
  const int count = source.volume->numberOfMaterials();
  // Labels start at 1, so the default outside label 0 names no blobby material and all of them are
  // meshed.
  for (int m = 0; m < count; ++m) source.labelValues.push_back(m + 1);
  if (countVoxels) countBlobbyVoxels(source, threads);
  source.voxels = {dimensions[0], dimensions[1], dimensions[2]};
  source.worldFrame = "unit voxels (synthetic volume)";
  return source;
}

Quarvel::WorldTransform worldTransformOf(const Quarvel::LabelVolume& labels) {
  Quarvel::WorldTransform transform;
  transform.offset = labels.toWorld(Vector3(0.0, 0.0, 0.0));
  // Subtracting the offset leaves only the linear part: if x maps to 2x + 10, the offset is 10 and
  // the column is 12 - 10 = 2.
  transform.columns = {labels.toWorld(Vector3(1.0, 0.0, 0.0)) - transform.offset,
                       labels.toWorld(Vector3(0.0, 1.0, 0.0)) - transform.offset,
                       labels.toWorld(Vector3(0.0, 0.0, 1.0)) - transform.offset};
  return transform;
}

namespace {

// Drops labels without voxels (after a merge) and renumbers the rest in the same order.
void recountLabels(Quarvel::LabelVolume& labels) {
  std::vector<int64_t> counts(labels.labelValues.size(), 0);
  for (const uint8_t m : labels.materialOf) ++counts[m];
  std::vector<uint8_t> renumbered(counts.size(), 0);
  std::vector<int64_t> values;
  std::vector<int64_t> kept;
  // Counts {5, 0, 3} give renumbered {0, 1, 1}: the third label moves to index 1, and the entry of
  // the empty label is never looked up because no voxel holds it. Keeping the order matters, since
  // the label values are later searched with a binary search.
  for (size_t m = 0; m < counts.size(); ++m) {
    renumbered[m] = static_cast<uint8_t>(values.size());
    if (counts[m] == 0) continue;
    values.push_back(labels.labelValues[m]);
    kept.push_back(counts[m]);
  }
  // Equal sizes mean that nothing was dropped and each index maps to itself, so the pass over the
  // voxels is skipped.
  if (values.size() != counts.size()) {
    for (uint8_t& m : labels.materialOf) m = renumbered[m];
  }
  labels.labelValues = std::move(values);
  labels.voxelCounts = std::move(kept);
}

}  // namespace

const std::vector<uint8_t>& labelGridOf(LabelSource& source, int threads) {
  if (source.labels) return source.labels->materialOf;
  if (source.blobbyGrid.empty() && source.volume != nullptr) {
    const std::array<int64_t, 3> n = source.voxels;
    // Sized before the workers start, so that they write into fixed storage.
    source.blobbyGrid.resize(static_cast<size_t>(n[0] * n[1] * n[2]));
    // Each voxel's entry is its own, so the rows may be filled in any order.
    const Quarvel::ParallelRunner runner(threads);
    // A row is one line of voxels along x, with row = j + n[1] * k. For a 4 x 3 x 2 grid, row 4 is
    // j = 1, k = 1, and its voxel i = 2 lands at 2 + 4 * 4 = 18.
    runner.forEach(static_cast<size_t>(n[1] * n[2]), 16, [&](size_t row) {
      const int64_t j = static_cast<int64_t>(row) % n[1];
      const int64_t k = static_cast<int64_t>(row) / n[1];
      for (int64_t i = 0; i < n[0]; ++i) {
        source.blobbyGrid[static_cast<size_t>(i + n[0] * static_cast<int64_t>(row))] =
            static_cast<uint8_t>(source.volume->maxMaterialAt(Vector3(i + 0.5, j + 0.5, k + 0.5)));
      }
    });
  }
  return source.blobbyGrid;
}

LabelSource fileSource(const std::string& path, double smoothingSigma, const Quarvel::MemoryLimit& limit,
                       int64_t minComponent, bool calibrate, int threads) {
  return labelVolumeSource(Quarvel::readLabelVolume(path, limit), smoothingSigma, minComponent, calibrate, threads);
}

LabelSource labelVolumeSource(Quarvel::LabelVolume volume, double smoothingSigma, int64_t minComponent, bool calibrate,
                              int threads) {
  LabelSource source;
  source.labels = std::make_unique<Quarvel::LabelVolume>(std::move(volume));
  Quarvel::LabelVolume& labels = *source.labels;
  // A component has at least one voxel, so a limit of 0 or 1 could merge nothing.
  if (minComponent > 1) {
    const Quarvel::MergedComponents merged = Quarvel::mergeSmallComponents(
        labels.size, labels.materialOf, static_cast<int>(labels.labelValues.size()), minComponent);
    source.mergedComponents = merged.components;
    source.mergedVoxels = merged.voxels;
    if (merged.components > 0) recountLabels(labels);
  }
  // Built after the merge and recount, so that the functions have the same material indices as the
  // label values copied below.
  source.materials = std::make_unique<Quarvel::LabelMaterials>(labels, smoothingSigma);
  if (calibrate) source.calibration = source.materials->calibrate(labels, threads);
  source.volume = &source.materials->volume();
  source.labelValues = labels.labelValues;
  source.voxelCounts = labels.voxelCounts;
  source.voxelVolume = labels.voxelVolume();
  const std::array<double, 3> spacing = labels.spacing();
  source.smallestSpacing = *std::min_element(spacing.begin(), spacing.end());
  source.spacing = spacing;
  source.readerWarnings = labels.warnings;
  source.voxels = labels.size;
  source.transform = worldTransformOf(labels);
  source.worldFrame = labels.worldFrame;
  return source;
}

std::unique_ptr<Quarvel::LabelDetail> labelDetailOf(const LabelSource& source, double cellSize,
                                                    const std::vector<std::pair<int64_t, double>>& labelCellSizes) {
  if (!source.labels) return nullptr;
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = cellSize;
  // A size of 0 marks a label for which no cell size was asked.
  settings.labelCellSize.assign(source.labelValues.size(), 0.0);
  for (const auto& [label, size] : labelCellSizes) {
    const auto found = std::find(source.labelValues.begin(), source.labelValues.end(), label);
    if (found == source.labelValues.end()) {
      throw Quarvel::InputError("--label-cell-size: label " + std::to_string(label) + " is not in the volume");
    }
    // When a label is listed twice, the later size replaces the earlier one.
    settings.labelCellSize[static_cast<size_t>(found - source.labelValues.begin())] = size;
  }
  Quarvel::LabelGrid grid;
  grid.size = source.labels->size;
  grid.materialOf = source.labels->materialOf.data();
  grid.materials = static_cast<int>(source.labelValues.size());
  return std::make_unique<Quarvel::LabelDetail>(grid, source.spacing, settings);
}
