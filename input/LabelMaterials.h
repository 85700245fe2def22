// The material functions of a label volume: a Volume over the meshing frame whose material m is
// the indicator of label m, trilinearly interpolated between voxel centres, or the indicator
// smoothed by a Gaussian. Storage beyond the label grid is at most 8 bytes per voxel, whatever the
// number of labels.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "geometry/Volume.h"
#include "input/LabelVolume.h"

namespace Quarvel {

// Default Gaussian width of --smooth, in voxels: none. Smoothing shrinks every convex region and
// erases thin ones, while the plain trilinear indicators already give interfaces between voxel
// centres. Measured on voxelised spheres: the region where the material dominates holds -2.4 %
// (radius 4 voxels) and -0.6 % (radius 8) of the voxel volume unsmoothed, -5.3 % and -1.4 % at
// sigma 0.5, -20 % and -5.3 % at sigma 1; meshed at cells of 2 voxels the losses grow to -12 %,
// -16 %, -30 % (radius 4) and -3.3 %, -4.5 %, -7.9 % (radius 8). Interface vertices lie no
// closer to the true sphere with smoothing (RMS 0.126 voxels unsmoothed, 0.116 at sigma 0.5,
// 0.172 at sigma 1, radius 8).
constexpr double kDefaultSmoothing = 0.0;

// How the material functions were fitted to the voxel counts (see LabelMaterials::calibrate).
struct VolumeCalibration {
  // Per material index: the offset added to its function, and the share of the supersampled
  // dominant-material volume against the voxel count before and after, in percent.
  std::vector<double> offsets;
  std::vector<double> errorBefore;
  std::vector<double> errorAfter;
  int rounds = 0;
  double worstBefore = 0.0;  // largest |error| over the materials, percent
  double worstAfter = 0.0;
};

// Sub-samples per voxel edge of the calibration's supersampled volumes.
constexpr int kCalibrationSamples = 4;
// Largest offset, in units of the functions (1 at a voxel centre of the material): two offsets
// differ by at most twice this, and an offset difference d moves the interface of the trilinear
// indicators between two labels by d / 2 voxels, so no interface moves by more than this many
// voxels.
constexpr double kMaximumOffset = 0.5;

// Owns the material fields and the Volume over them, which live and die together. The Volume has
// one material per entry of labels.labelValues (outside labels included, same indices) and covers
// the meshing frame: box origin (0, 0, 0), size (n_i s_i, n_j s_j, n_k s_k) with s the spacing,
// voxel (i, j, k) centred at ((i + 0.5) s_i, ...). Without smoothing the fields read
// labels.materialOf, so labels must outlive this object; with smoothing they read only their own
// grid. Neither may change while this object lives. Evaluation is read-only and may run on several
// threads at once (each thread caches the eight voxels around its last point).
class LabelMaterials {
 public:
  // smoothingSigma is the Gaussian's standard deviation in voxels (per axis, in voxel units, so an
  // anisotropic volume is smoothed over the same number of voxels on every axis); 0 for none.
  // Throws InputError for a negative or non-finite sigma.
  LabelMaterials(const LabelVolume& labels, double smoothingSigma);
  ~LabelMaterials();
  LabelMaterials(const LabelMaterials&) = delete;
  LabelMaterials& operator=(const LabelMaterials&) = delete;

  Volume& volume() { return *materialVolume; }
  const Volume& volume() const { return *materialVolume; }
  double smoothing() const { return sigma; }
  // Bytes per voxel this object keeps beyond the label grid: 0 without smoothing, 6 with it.
  std::size_t bytesPerVoxel() const;
  // Most bytes per voxel held beyond the label grid while building: 8 with smoothing.
  std::size_t peakBytesPerVoxel() const;

  // Adds one offset per material to its function, so that the region where each material
  // dominates, supersampled at kCalibrationSamples^3 points per voxel, holds its voxel count:
  // a few rounds of a safeguarded secant step per material on those volumes, offsets kept within
  // kMaximumOffset. Only voxels whose dual cell (the eight voxel centres around a point) holds
  // more than one material are sampled; counts are whole numbers, so every thread count gives
  // the same offsets. Returns what it did; the offsets stay in use until the next call.
  VolumeCalibration calibrate(const LabelVolume& labels, int threads = 1);
  // The offsets in use (all 0 until calibrate).
  const std::vector<double>& offsets() const { return materialOffsets; }
  // The dominant-material volume of each material at kCalibrationSamples^3 points per voxel, in
  // voxels, with the offsets in use; for the calibration and its tests.
  std::vector<double> supersampledVolumes(const LabelVolume& labels, int threads = 1) const;

  // The two largest smoothed values of one voxel, as 16-bit fractions of 1, with their materials;
  // a value of 0 means no material.
  struct TopTwo {
    uint8_t first = 0;
    uint8_t second = 0;
    uint16_t firstValue = 0;
    uint16_t secondValue = 0;
  };

 private:
  double sigma;
  std::vector<double> materialOffsets;
  std::vector<TopTwo> smoothed;
  std::vector<std::unique_ptr<AbstractScalarField>> fields;
  std::unique_ptr<Volume> materialVolume;
};

}  // namespace Quarvel
