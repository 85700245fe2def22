// Argument checks of the command line, testable on their own.
#pragma once

#include <string>

#include "geometry/Vector3.h"

namespace detail {

// Largest material count: tet labels are signed 8-bit and the exterior label is the count plus one.
constexpr int kMaximumMaterials = 126;
// Largest sample count of one grid: counts are 32-bit signed.
constexpr double kMaximumGridSamples = 2147483647.0;
// The sizing grid is this many times finer than the volume along each axis.
constexpr double kSizingResolutionFactor = 2.0;

// Peak memory estimate, in bytes, per unit of work. Measured peaks sit a little below it: about
// 440 MiB for 64^3 voxels with 4 materials (estimate 517 MiB), 61 MiB for 32^3 (estimate 65 MiB).
// The sizing builder: three voxel grids (a double and a flag each, padded to 16 bytes), a double
// ridge measure, an integer label, a flag and the exported float per voxel, plus the queues of the
// distance transform.
constexpr double kBytesPerSizingVoxel = 64.0;
// The resampled volume: one float per material (the background included) per voxel.
constexpr double kBytesPerMaterialSample = 4.0;
// The background mesh: about 1.5 tets per volume voxel, each with its vertices, faces, half-faces,
// half-edges and the interface points the mesher hangs on it, about 1 KiB in all.
constexpr double kBackgroundTetsPerVoxel = 1.5;
constexpr double kBytesPerBackgroundTet = 1024.0;

// atoi's reading: leading blanks and a sign, then digits up to the first non-digit. A value beyond
// the int range saturates to its end instead of being undefined.
int readInteger(const char* word);

// True when the word, after leading blanks and an optional sign, starts with a digit.
bool hasLeadingDigits(const char* word);

// Samples of the sizing grid for a volume of the given dimensions.
double sizingSampleCount(const Vector3& dimensions);

// Estimated peak memory of a whole run, in bytes.
double estimatePeakMemoryBytes(const Vector3& dimensions, int materials);

// Physical memory of this machine, in bytes.
double physicalMemoryBytes();

// The message for the first argument value that cannot make a valid run, in the order dimx, dimy,
// dimz, mats, then the sizes and the memory against physicalMemory; empty when all are valid.
std::string argumentValueProblem(const char* const words[4], double physicalMemory);

// The message when path does not name an existing folder this process can write; empty otherwise.
std::string outputFolderProblem(const std::string& path);

}  // namespace detail
