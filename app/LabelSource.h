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
#include "input/MemoryLimit.h"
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
  // The label grid the mesh is compared with: one material index per voxel, x fastest, and the
  // voxel spacing in the meshing frame. A file's own labels, or the blobby volume's dominant
  // material at each voxel centre (made by blobbyLabelGrid).
  std::vector<uint8_t> blobbyGrid;
  std::array<double, 3> spacing = {1.0, 1.0, 1.0};
  // What the reader assumed (see LabelVolume::warnings).
  std::vector<std::string> readerWarnings;
  // What --min-component merged.
  int64_t mergedComponents = 0;
  int64_t mergedVoxels = 0;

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

// A label volume file, read within the memory limit, as labelVolumeSource makes it. Throws
// Quarvel::InputError when the file cannot be meshed.
LabelSource fileSource(const std::string& path, double smoothingSigma,
                       const Quarvel::MemoryLimit& limit = Quarvel::memoryLimit(), int64_t minComponent = 0,
                       bool calibrate = true, int threads = 1);

// The label grid of a source: the file's labels, or for the blobby volume the grid made here (on
// that many threads, the same grid for every count).
const std::vector<uint8_t>& labelGridOf(LabelSource& source, int threads = 1);

// A label volume (read from a file, or the Python module's arrays) with its material functions
// (smoothing sigma in voxels, 0 for none): image components below minComponent voxels are first
// merged into the label around them (labels left without voxels are dropped), and the functions
// are calibrated to the voxel volumes unless told otherwise; threads run the calibration, whose
// offsets are the same for every count. Throws Quarvel::InputError for a bad smoothing sigma.
LabelSource labelVolumeSource(Quarvel::LabelVolume volume, double smoothingSigma, int64_t minComponent = 0,
                              bool calibrate = true, int threads = 1);

// Where the source's labels need lattice cells below cellSize (around small image components, and
// along the interfaces of the labels given finer cells, as label value and world width); null for
// the blobby volume. Throws Quarvel::InputError for a label that is not in the volume.
std::unique_ptr<Quarvel::LabelDetail> labelDetailOf(const LabelSource& source, double cellSize,
                                                    const std::vector<std::pair<int64_t, double>>& labelCellSizes);

// The affine map of a LabelVolume's toWorld, read off at the origin and the three unit points.
Quarvel::WorldTransform worldTransformOf(const Quarvel::LabelVolume& labels);
