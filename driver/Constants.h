// Built-in parameters of the experiment run, with their units.
#pragma once

namespace DriverConstants {

// Cell length (volume units) the background lattice aims for on every axis.
constexpr double kBackgroundTargetLength = 2.0;

// Sizing field request. The Lipschitz constant is 0.2; its inverse is taken in single precision.
constexpr float kLipschitz = 0.2f;
constexpr float kInverseLipschitz = 1.0f / kLipschitz;
// Sizing voxels per volume unit.
constexpr float kSizingResolution = 2.0f;
constexpr float kSizingFactor = 1.0f;
// Volume units added around the box by the sizing grid.
constexpr int kSizingPadding = 0;
// Full feature-size analysis, with its intermediate NRRD files.
constexpr bool kAdaptiveSizing = true;

}  // namespace DriverConstants
