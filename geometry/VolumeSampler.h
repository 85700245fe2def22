// VolumeSampler: a volume's material values for loops over many points, without a virtual call
// per value where the volume and its fields allow it.
#pragma once

#include <cstddef>
#include <vector>

#include "geometry/Volume.h"

namespace Quarvel {

// A plain Volume whose materials are plain ScalarField<float> or ConstantField<float> objects is
// evaluated here with the same operations, in the same order, as Volume::valueAt and the field's
// trilinear valueAt, so every float equals the one the volume returns. Any other volume or field
// (a subclass that may override valueAt) is asked through its virtual valueAt. The sampler keeps
// pointers into the volume and its fields, which must outlive it and stay unchanged.
class VolumeSampler {
 public:
  // One axis of a trilinear evaluation at one coordinate: the two clamped sample offsets (index
  // times the axis stride) and their weights (1 - t, t).
  struct AxisWeights {
    std::ptrdiff_t lower;
    std::ptrdiff_t upper;
    double weightLower;
    double weightUpper;
  };

  explicit VolumeSampler(const AbstractVolume& volume);

  int numberOfMaterials() const { return static_cast<int>(materials.size()); }
  // True when material m is evaluated here from its grid, false when it goes elsewhere.
  bool isGrid(int m) const { return materials[static_cast<std::size_t>(m)].kind == Kind::Grid; }

  // Equal to volume.valueAt(x, y, z, m) for every input, out-of-box points included; a NaN result
  // is NaN here too, though its sign and payload may differ.
  float valueAt(float x, float y, float z, int m) const;
  // Dominant material at the point: the largest value, ties and NaN keeping the lower index.
  int dominantMaterial(float x, float y, float z) const;

  // The weights of grid material m along axis (0, 1, 2) at the volume coordinate c. Only for
  // materials with isGrid(m).
  AxisWeights axisWeights(int m, int axis, float c) const;
  // The value of grid material m from the weights of its three axes, as valueAt gives it.
  float gridValue(int m, const AxisWeights& x, const AxisWeights& y, const AxisWeights& z) const {
    const float* data = materials[static_cast<std::size_t>(m)].data;
    const double wx[2] = {x.weightLower, x.weightUpper};
    const double wy[2] = {y.weightLower, y.weightUpper};
    const double wz[2] = {z.weightLower, z.weightUpper};
    const std::ptrdiff_t ox[2] = {x.lower, x.upper};
    const std::ptrdiff_t oy[2] = {y.lower, y.upper};
    const std::ptrdiff_t oz[2] = {z.lower, z.upper};
    // The field's own sum: z outermost, x innermost, each term ((wx * wy) * wz) * sample.
    double sum = 0.0;
    for (int c = 0; c < 2; ++c) {
      for (int b = 0; b < 2; ++b) {
        for (int a = 0; a < 2; ++a) {
          sum += wx[a] * wy[b] * wz[c] * static_cast<double>(data[ox[a] + oy[b] + oz[c]]);
        }
      }
    }
    return static_cast<float>(sum);
  }

 private:
  enum class Kind { Grid, Constant, Virtual };
  struct Material {
    Kind kind = Kind::Virtual;
    const float* data = nullptr;
    float constant = 0.0f;
    bool cellCentred = true;
    int counts[3] = {0, 0, 0};
    std::ptrdiff_t strides[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0};
    double inverseSpacing[3] = {1, 1, 1};
    double fieldSize[3] = {0, 0, 0};
  };

  const AbstractVolume& volume;
  double volumeSize[3] = {0, 0, 0};
  std::vector<Material> materials;
};

}  // namespace Quarvel
