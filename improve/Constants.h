// Thresholds of the quality report and the improvement stage, with their units and reasons.
#pragma once

namespace ImproveConstants {

// Sine factor of obtuse dihedral angles in the tet quality (unitless): a large angle counts as
// worse than the small angle of the same sine, so that 150 degrees weighs about like 20 degrees.
constexpr double kObtuseSineFactor = 0.7;

// Step of the central differences of the material functions (volume units): the functions are
// trilinear on unit voxels, so a step well below a voxel sees one piece on most points.
constexpr double kGradientStep = 1e-3;

// A vertex is on a box plane when its coordinate is within this fraction of the box's largest side.
constexpr double kBoxPlaneTolerance = 1e-9;

// Newton steps of the projection onto the interface, and the residual distance (volume units)
// below which a projected point counts as on the interface.
constexpr int kProjectionSteps = 6;
constexpr double kProjectionTolerance = 1e-7;

// A tet at or below this quality (unitless) counts as flat: no change may take a tet above it to
// it or below, even when the change raises the worst of the tets it touches (a flat or inverted
// tet among them). Near-flat tets are what rounding of the world transform can turn inside out.
constexpr double kFlatQuality = 1e-9;

// A change is kept only when the worst quality it touches rises by more than this (unitless).
constexpr double kImprovementMargin = 1e-9;

// Smoothing: tets within this much (unitless quality) of the worst around a vertex count as active.
constexpr double kActiveBand = 1e-3;
// Forward-difference step of the quality gradient, as a fraction of the vertex's mean edge length.
constexpr double kQualityGradientStep = 1e-6;
// First trial step of a line search, as a fraction of the mean edge length, and its halvings.
constexpr double kFirstStep = 0.4;
constexpr int kLineSearchHalvings = 12;
// A projection that moves the point farther than this fraction of the mean edge length found
// some other sheet of the interface: the trial is dropped.
constexpr double kLargestProjection = 0.5;

}  // namespace ImproveConstants
