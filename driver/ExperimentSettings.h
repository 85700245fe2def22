// ExperimentSettings: the parsed command line of one run, and the synthetic test volume it asks for.
#pragma once

#include <string>
#include <vector>

#include "geometry/Vector3.h"

namespace Quarvel {
class AbstractScalarField;
class Volume;
}  // namespace Quarvel

struct ExperimentSettings {
  Vector3 dimensions;  // the volume size in voxels along x, y, z
  int materials = 0;   // the number of blobby materials, besides the background
  std::string path;    // the output folder; result file names are this plus a fixed suffix

  // A new volume of 1 + materials float grids named "Blobby Volume": material 0 is the background
  // (value 0), materials 1 to n are blobby fields, all sampled at the voxel centres. Draws from the
  // default random sequence; the settings are not changed. Nothing it allocates is ever released.
  // threads > 1 resamples on that many threads, to the same samples (the draws come first).
  Quarvel::Volume* createVolume(int threads = 1) const;

  // The analytic fields createVolume resamples, with the same draws: the background constant field,
  // then one BlobbyField per material. Never released.
  std::vector<Quarvel::AbstractScalarField*> createMaterialFields() const;
};
