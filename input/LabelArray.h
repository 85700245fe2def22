// A label volume handed over in memory rather than read from a file (the Python module's arrays):
// the same size, label and geometry checks as the file readers, with their messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "geometry/Vector3.h"
#include "input/LabelVolume.h"

namespace Quarvel {

// The samples of a label array, in native byte order, x fastest: voxel (i, j, k) is entry
// i + size[0] * (j + size[1] * k). kind and bytes describe one sample as numpy's dtype.kind and
// itemsize do: 'i' signed, 'u' unsigned and 'b' boolean integers, 'f' floating point (whose values
// must be whole numbers); typeName names the type in the message when it cannot hold labels.
struct LabelSamples {
  const void* data = nullptr;
  char kind = 'i';
  int bytes = 0;
  std::string typeName;
};

// The voxel geometry of a label array: origin is the world position of the centre of voxel
// (0, 0, 0) and directions[a] the world step along axis a, as in LabelVolume; worldFrame says what
// the world coordinates are, for the summary.
struct LabelArrayGeometry {
  Vector3 origin = Vector3(0.0, 0.0, 0.0);
  std::array<Vector3, 3> directions = {Vector3(1.0, 0.0, 0.0), Vector3(0.0, 1.0, 0.0), Vector3(0.0, 0.0, 1.0)};
  std::string worldFrame;
};

// The label volume of the samples: checks the sizes and the memory estimate first (as a reader
// does from a header), then the geometry, then turns the samples into labels. The samples are only
// read, and not kept. Throws InputError with the message a reader gives for the same fault.
LabelVolume labelVolumeFromSamples(const LabelSamples& samples, const std::array<int64_t, 3>& size,
                                   const LabelArrayGeometry& geometry);

}  // namespace Quarvel
