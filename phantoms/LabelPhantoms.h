// Label volumes made in code with what real segmentations bring and smooth blobs do not:
// speckle and salt noise with anisotropic voxels in an oblique frame, a shell one voxel thick,
// islands of a few voxels. Deterministic (a fixed random sequence), so tests and benchmarks mesh
// the same volumes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "input/LabelVolume.h"

namespace Quarvel::Phantoms {

// The argmax of `labels` smoothed random fields (labels 0 to labels - 1) over voxels of
// 1 x 1 x 2.5 world units, the fields varying over about 7 world units on every axis, then
// 2 % of the voxels set to another label at random (single-voxel salt noise). The voxel frame is
// rotated about an oblique axis and shifted. At least 3 labels.
LabelVolume speckledSegmentation(const std::array<int64_t, 3>& size = {64, 64, 26}, int labels = 6);

// Nested ellipsoidal shells in unit voxels, like a head: background 0, scalp 1 (3 voxels),
// skull 2 (one voxel thick: the voxels inside its outer surface with a 26-neighbour outside it,
// so the shell is face-connected), fluid 3 (2 voxels) and brain 4.
LabelVolume headPhantom(const std::array<int64_t, 3>& size = {56, 64, 48});

// Islands of 1 to 27 voxels of labels 1 to 3 in a background of label 0, one per slot of a grid
// of 6-voxel slots (sizes cycling 1, 2, ..., 27, labels cycling 1, 2, 3), each a random
// face-connected blob inside a 3 x 3 x 3 box, so islands never touch. Unit voxels.
LabelVolume islandVolume(const std::array<int64_t, 3>& size = {48, 48, 30});

// A segmentation-like partition of smooth blobs: labels 1 to labels - 1 each own three Gaussian
// bumps at random places with random widths; a voxel takes the label of the largest sum, or the
// background 0 where every sum is small. Voxel values i fastest (labels below 256).
std::vector<uint8_t> bumpSegmentation(const std::array<int, 3>& size, int labels);

// A LabelVolume from one label value per voxel (i fastest): the distinct values, the material
// indices and the voxel counts; origin and directions are left to the caller.
LabelVolume labelVolumeFromValues(const std::array<int64_t, 3>& size, const std::vector<int64_t>& values);

}  // namespace Quarvel::Phantoms
