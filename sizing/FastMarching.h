// Fast marching: arrival times of a front that leaves source voxels and moves at a given speed.
#pragma once

#include "sizing/VoxelMesh.h"

// Fills every voxel of grid connected through face neighbours to a source with the arrival time
// of a front that leaves each source at that source's current value and grows by 1 / speed per
// voxel (speed > 0). Other voxels keep their values; on return exactly the reached voxels are
// known. Duplicate sources are harmless, sources outside the grid are ignored, and an empty list
// changes no value. Second-order upwind differences are used except through a source voxel; an
// update whose discriminant stays negative after a first-order retry prints
// "Problem with proceed" on standard output and is queued as NaN, behind every number.
void fastMarch(VoxelMesh& grid, const VoxelList& sources, double speed);
