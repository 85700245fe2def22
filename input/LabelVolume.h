// A user's label volume: one integer label per voxel, the voxel geometry in world space, and the
// readers that load it from NRRD and NIfTI files. Readers never end the process: a bad file is an
// InputError whose message says what is wrong (without the file name, which the caller adds).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/Vector3.h"

namespace Quarvel {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Most distinct labels one volume may hold, outside labels included: the mesher stores a tet's
// material as int8_t and gives exterior tets the label equal to the material count, so a material
// count above 127 would not fit.
constexpr int kMaxLabels = 127;

struct LabelVolume {
  // Voxels along i, j, k; voxel (i, j, k) is entry i + size[0] * (j + size[1] * k).
  std::array<int64_t, 3> size = {0, 0, 0};
  // The distinct label values present, ascending; materialOf holds indices into this list.
  std::vector<int64_t> labelValues;
  // One material index per voxel, i fastest.
  std::vector<uint8_t> materialOf;
  // Number of voxels of each material (same order as labelValues).
  std::vector<int64_t> voxelCounts;
  // World position of the centre of voxel (0, 0, 0), and the world step along i, j and k
  // (directions[a] is the step along axis a; its length is that axis's spacing). These are the
  // file's own world coordinates: RAS for NIfTI, the file's "space" (often LPS) for NRRD, and
  // plain voxel-size coordinates when a file gives no orientation.
  Vector3 origin;
  std::array<Vector3, 3> directions;
  // What the world coordinates are, for people: e.g. "RAS (NIfTI sform: Scanner Anat)",
  // "left-posterior-superior (NRRD space)", or "voxel sizes only (no orientation in the file)".
  std::string worldFrame;
  // What the reader assumed where the file leaves something unknown (e.g. "spacing of axis 1 is
  // unknown (nan); 1 is used"), for the caller to pass on as warnings.
  std::vector<std::string> warnings;

  // Voxel spacing along each axis: the lengths of the directions.
  std::array<double, 3> spacing() const;
  // True when the directions form a left-handed frame: mesh corners must then be reordered so
  // that tets stay positively oriented in world space.
  bool mirrors() const;
  // From the meshing frame (axis-aligned, voxel (i, j, k) covering [i s0, (i + 1) s0] x ... with
  // s the spacing, so the box starts at the origin) to world coordinates.
  Vector3 toWorld(const Vector3& meshPoint) const;
  // World volume of one voxel: |det(directions)|.
  double voxelVolume() const;
  int64_t voxelCount() const { return size[0] * size[1] * size[2]; }
};

// Reads .nrrd, .nhdr, .nii and .nii.gz by extension. Throws InputError on anything that is not a
// readable 3-D integer label volume (see the README for the list), including a volume whose memory
// estimate (estimatedBytesPerVoxel per voxel) exceeds the machine's physical memory; the estimate
// is checked from the header, before the data are read.
LabelVolume readLabelVolume(const std::string& path);
// The same with the limit given (see input/MemoryLimit.h): the estimate is checked against it.
struct MemoryLimit;
LabelVolume readLabelVolume(const std::string& path, const MemoryLimit& limit);

// Memory the reader and the material functions need per voxel for samples of sampleBytes each:
// the decoded samples, the material index and the material functions' storage.
uint64_t estimatedBytesPerVoxel(uint64_t sampleBytes);

}  // namespace Quarvel
