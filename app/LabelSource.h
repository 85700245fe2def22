// What quarvel-mesh meshes: the material volume, the label value and voxel count of each
// material, and the map from the meshing frame to world coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Vector3.h"
#include "input/LabelMaterials.h"
#include "output/MeshFile.h"

namespace Quarvel {
class Volume;
class LabelMaterials;
class LabelDetail;
struct LabelVolume;
}  // namespace Quarvel

struct LabelSource {
  LabelSource();
  ~LabelSource();
  LabelSource(LabelSource&&) noexcept;
  LabelSource& operator=(LabelSource&&) noexcept;

  // The volume the mesher reads; owned by one of the members below.
  const Quarvel::Volume* volume = nullptr;
  // Per material index.
  std::vector<int64_t> labelValues;
  std::vector<int64_t> voxelCounts;
  // World volume of one voxel.
  double voxelVolume = 1.0;
  double smallestSpacing = 1.0;
  std::array<int64_t, 3> voxels = {0, 0, 0};
  Quarvel::WorldTransform transform;
  // What the world coordinates are, for the summary (the file's frame, or unit voxels).
  std::string worldFrame;

  // How the material functions were fitted to the voxel volumes (empty offsets: not calibrated).
  Quarvel::VolumeCalibration calibration;

  // Owners: the blobby volume, or the read labels with their material functions.
  std::unique_ptr<Quarvel::Volume> blobbyVolume;
  std::unique_ptr<Quarvel::LabelVolume> labels;
  std::unique_ptr<Quarvel::LabelMaterials> materials;
};

// Bytes the blobby volume of the given size takes: one float sample per voxel and material.
double blobbyVolumeBytes(const int dimensions[3], int materials);

// The experiment's synthetic volume: material m is label m + 1, unit voxels, the identity map.
// Voxel counts are the dominant material at each voxel centre; without countVoxels they are left
// empty for countBlobbyVoxels, so that a caller may count them while other work runs.
// threads: for the resampling and the voxel counts; the volume is the same for every count.
LabelSource blobbySource(const int dimensions[3], int materials, int threads = 1, bool countVoxels = true);

// Fills the voxel counts of a blobby source made without them.
void countBlobbyVoxels(LabelSource& source, int threads = 1);

// A label volume with its material functions (smoothing sigma in voxels, 0 for none), calibrated
// to the voxel volumes unless told otherwise; threads run the calibration, whose offsets are the
// same for every count.
LabelSource labelVolumeSource(Quarvel::LabelVolume labels, double smoothingSigma, bool calibrate = true,
                              int threads = 1);

// The same read from a file. Throws Quarvel::InputError when the file cannot be meshed.
LabelSource fileSource(const std::string& path, double smoothingSigma, bool calibrate = true, int threads = 1);

// Where the source's labels need lattice cells below cellSize (regions the lattice points miss,
// thin layers, and the labels given finer interface cells, as label value and world width);
// null for the blobby volume. Throws Quarvel::InputError for a label that is not in the volume.
std::unique_ptr<Quarvel::LabelDetail> labelDetailOf(const LabelSource& source, double cellSize,
                                                    const std::vector<std::pair<int64_t, double>>& labelCellSizes,
                                                    int threads = 1);

// The affine map of a LabelVolume's toWorld, read off at the origin and the three unit points.
Quarvel::WorldTransform worldTransformOf(const Quarvel::LabelVolume& labels);
