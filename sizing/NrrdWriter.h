// Saves a VoxelMesh's values as a raw little-endian float32 NRRD file.
#pragma once

#include <string>

class VoxelMesh;

// Prints "Writing file '<fileName>'" and writes the twelve header lines (line feeds only) and
// the values, x fastest: voxel (i, j, k) is float number i + j * nx + k * nx * ny. Each float is
// value / divisor, divided in double and then rounded to single precision. The axis minima and
// the spacing appear in general notation with six significant digits (a negated zero as "-0").
// fileName is used as given, relative to the working directory. A file that cannot be opened is
// reported on standard error (and counted as a lost result file) only when reportOpenFailure is
// set; a write that fails after the open is always reported. The grid is not changed.
void writeFloatNrrd(const std::string& fileName, const VoxelMesh& grid, double divisor, double minX,
                    double minY, double minZ, float spacing, bool reportOpenFailure);
