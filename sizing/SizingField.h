// The sizing field: element sizes from the material interfaces of a volume, computed on a voxel
// grid finer than the volume, Lipschitz-limited, saved as NRRD files and returned as a field.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/ScalarField.h"
#include "geometry/Vector3.h"
#include "geometry/Volume.h"
#include "geometry/VolumeSampler.h"
#include "sizing/VoxelMesh.h"

// Builds the sizing field of volume on a grid of scale voxels per volume unit and returns it.
// The caller owns the field and its sample array; the field does not free the array. The field
// covers the volume's box widened by padding volume units on every side; its values are in volume
// units. Writes "sizing_field.nrrd" (and, when adaptive, "boundary.nrrd", "boundary_field.nrrd",
// "medial.nrrd" and "feature_field.nrrd") into the working directory. A volume too small for one
// voxel per axis ends the run with ExitStatus::EmptySizingGrid. inverseLipschitz must be above 0.
Quarvel::ScalarField<float>* createSizingField(const Quarvel::Volume* volume, float inverseLipschitz, float scale,
                                               float sizingFactor, int padding, bool adaptive);

// One run of the sizing-field computation. It owns its grids for the length of the run; the
// grids hold voxel units. Voxel (i, j, k) is the cell centred at ((i, j, k) + 0.5) / scale in
// volume coordinates. Destroying a builder destroys its grids in the order sizing, feature,
// distance, each printing its release line.
class SizingFieldBuilder {
 public:
  SizingFieldBuilder(const Quarvel::AbstractVolume& volume, double inverseLipschitz, double scale,
                     double sizingFactor, int padding);

  // Every step from the grid sizes to the export, with the progress lines and the NRRD files.
  Quarvel::ScalarField<float>* build(bool adaptive);

  // The steps build runs, in its order; each may also be run alone on a fresh builder.
  // Grid sizes from the volume's box; a size below 1 ends the run (EmptySizingGrid).
  void initGrids();
  // Dominant material at every voxel centre, ties to the lower index.
  void labelVoxels();
  // Interface voxels (one entry per voxel and differing neighbour) and their interface distances.
  void detectInterfaces();
  // Newton search from the voxel's integer corner toward the zero of own - other; the distance
  // reached, in voxel units.
  double interfaceDistance(const VoxelTriple& voxel, int ownMaterial, int otherMaterial) const;
  // Ridge voxels of the completed distance grid, marked 0 (crest) or 0.5 (plateau pair) in the
  // feature grid.
  void findMedialVoxels();
  // Feature size 1 voxel at every interface voxel (non-adaptive mode).
  void setUniformFeatureSize();
  // The feature grid copied into the padded sizing grid; the interface list shifted with it.
  void seedSizingGrid();
  // Lipschitz-limited propagation from the interface voxels, then the sizing factor.
  void propagateSizes();
  // The sizing grid as a field in volume units; writes "sizing_field.nrrd".
  Quarvel::ScalarField<float>* exportSizingField() const;

  int gridSizeX() const { return gridSize[0]; }
  int gridSizeY() const { return gridSize[1]; }
  int gridSizeZ() const { return gridSize[2]; }
  // Per-voxel working data, x-major like VoxelMesh: voxel (x, y, z) at (x * ny + y) * nz + z.
  const std::vector<int>& getMaterialLabels() const { return materialLabels; }
  const std::vector<std::uint8_t>& getBoundaryMarks() const { return boundaryMarks; }
  const std::vector<double>& getRidgeMeasure() const { return ridgeMeasure; }
  const VoxelList& getBoundaryVoxels() const { return boundaryVoxels; }
  const VoxelList& getMedialVoxels() const { return medialVoxels; }
  VoxelMesh& getDistanceGrid() { return distanceGrid; }
  VoxelMesh& getFeatureGrid() { return featureGrid; }
  VoxelMesh& getSizingGrid() { return sizingGrid; }
  const VoxelMesh& getSizingGrid() const { return sizingGrid; }

  // Threads for the labelling and the interface searches (1 by default, below 1 counts as 1).
  // Every count gives the same labels, interface list and distances.
  void setThreads(int count) { threads = count < 1 ? 1 : count; }
  int getThreads() const { return threads; }

  // Frees the labels once the interfaces are known (build no longer needs them).
  void releaseLabels();
  // Frees the ridge measures once the medial voxels are known.
  void releaseRidgeMeasure();

 private:
  // own - other at the voxel-unit point p, each material value as the volume gives it in single
  // precision, the difference taken in single precision.
  float materialDifference(const Vector3& p, int ownMaterial, int otherMaterial) const;
  // detectInterfaces on the voxels with x = i, their list entries appended to found in order.
  void detectInterfacesInSlab(int i, int ny, int nz, VoxelList& found);

  const Quarvel::AbstractVolume& volume;
  // The volume's values without a virtual call per value where its fields allow it.
  Quarvel::VolumeSampler sampler;
  double inverseLipschitz;
  double scale;
  double sizingFactor;
  Vector3 totalPadding;
  Vector3 padding;
  int gridSize[3] = {0, 0, 0};
  int materialCount = 0;
  int threads = 1;

  std::vector<int> materialLabels;
  VoxelList boundaryVoxels;
  std::vector<std::uint8_t> boundaryMarks;
  std::vector<double> ridgeMeasure;
  VoxelList medialVoxels;

  // Declared in this order so that destruction releases sizing, then feature, then distance.
  VoxelMesh distanceGrid;
  VoxelMesh featureGrid;
  VoxelMesh sizingGrid;
};
