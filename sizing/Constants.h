// Thresholds and fixed values of the sizing-field builder, with their units and reasons.
#pragma once

namespace SizingConstants {

// Value of a voxel nothing has reached yet (voxel units); exactly representable as a float, so it
// survives the single-precision NRRD dumps unchanged.
constexpr double kFarValue = 1e10;

// Newton search for the interface: stop once |F| is at most this (material value units).
constexpr double kNewtonTolerance = 0.001;
// At most this many Newton updates per interface voxel.
constexpr int kNewtonMaxIterations = 20;
// One-sided difference step of the gradient estimate (voxel units).
constexpr double kGradientStep = 0.001;
// A gradient this short or shorter ends the search (material value units per voxel).
constexpr double kMinGradientLength = 1e-10;

// Medial search on the interface distance, read against a distance that rises 1 per voxel.
// Voxels closer than this to the interface (voxel units) are never medial.
constexpr double kMinMedialDistance = 1.0;
// A sum of squared second differences above this marks a crest (a single crest voxel gives 4).
constexpr double kCrestThreshold = 2.75;
// A plateau voxel's own measure lies in [kPlateauLow, kCrestThreshold] (a plateau top gives 1).
constexpr double kPlateauLow = 0.8;
// The partner of a plateau voxel must have a measure above this.
constexpr double kPartnerThreshold = 0.5;
// Feature value of a crest voxel and of a plateau pair (voxel units: the crest is half a voxel
// away from each plateau voxel).
constexpr double kCrestFeature = 0.0;
constexpr double kPlateauFeature = 0.5;

// Feature size of every interface voxel in non-adaptive mode (voxel units).
constexpr double kUniformFeature = 1.0;

}  // namespace SizingConstants
