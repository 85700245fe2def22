// Material analysis helpers of the sizing-field builder: the dominant material at a point and
// the second differences of a distance grid that the medial search reads.
#pragma once

#include "geometry/Volume.h"
#include "sizing/VoxelMesh.h"

// Index of the largest material value at (x, y, z); a later material wins only when strictly
// larger, so ties keep the lower index. A volume without materials gives 0.
int dominantMaterial(const Quarvel::AbstractVolume& volume, float x, float y, float z);

// D(v - e) - 2 D(v) + D(v + e) along axis (0, 1, 2 for x, y, z); v's two neighbours on that axis
// must be inside the grid.
double centredSecondDifference(const VoxelMesh& distance, const VoxelTriple& v, int axis);

// D(v - e) - D(v) - D(v + e) + D(v + 2e): a second difference straddling the pair v, v + e.
// v - e and v + 2e must be inside the grid.
double straddlingSecondDifference(const VoxelMesh& distance, const VoxelTriple& v, int axis);
