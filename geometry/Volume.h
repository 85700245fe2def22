// Volume: one scalar field per material over a common box; the largest value is the material.
#pragma once

#include <string>
#include <vector>

#include "geometry/AbstractField.h"
#include "geometry/BoundingBox.h"

namespace Quarvel {

class AbstractVolume {
 public:
  virtual ~AbstractVolume() = default;
  virtual std::string name() const = 0;
  virtual float valueAt(float x, float y, float z, int material) const = 0;
  virtual float valueAt(const Vector3& p, int material) const = 0;
  virtual int numberOfMaterials() const = 0;
  virtual BoundingBox& bounds() = 0;
  virtual const BoundingBox& bounds() const = 0;
};

class Volume : public AbstractVolume {
 public:
  // The array is copied; the fields are not owned. Each dimension given as 0 is replaced by the
  // first material's box size on that axis, truncated to an integer (unless the array is empty).
  explicit Volume(const std::vector<AbstractScalarField*>& materials, int width = 0, int height = 0, int depth = 0);
  ~Volume() override = default;

  std::string name() const override { return volumeName; }
  void setName(const std::string& newName) { volumeName = newName; }
  // The point is scaled from this volume's extent onto the field's extent; origins are ignored.
  float valueAt(float x, float y, float z, int material) const override;
  float valueAt(const Vector3& p, int material) const override;
  int numberOfMaterials() const override { return static_cast<int>(materials.size()); }
  BoundingBox& bounds() override { return volumeBounds; }
  const BoundingBox& bounds() const override { return volumeBounds; }

  // Index of the largest material value at p; ties and NaN keep the lower index. Needs a material.
  int maxMaterialAt(const Vector3& p) const;

  // A new volume with every material resampled at the unit voxel centres (i + 0.5, j + 0.5, k + 0.5)
  // into a cell-centred float grid named "<material name>_asFloat". The sample arrays are never freed.
  // threads > 1 samples the slices of each grid on that many threads (the materials' fields must
  // allow concurrent reads); the samples are the same for every count.
  Volume* asFloatVolume(int threads = 1) const;

  // Stores the pointer only; the volume neither owns nor reads the sizing field.
  void setSizingField(AbstractScalarField* field) { sizingField = field; }
  const AbstractScalarField* getSizingField() const { return sizingField; }

  const AbstractScalarField* material(int m) const { return materials[m]; }

 private:
  std::string volumeName;
  std::vector<AbstractScalarField*> materials;
  AbstractScalarField* sizingField = nullptr;
  BoundingBox volumeBounds;
};

}  // namespace Quarvel
