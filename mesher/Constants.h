// Thresholds of the conforming mesher, with their units. A threshold compared in single precision
// is declared float, so the widening shows where it happens.
#pragma once

#include <cstddef>

namespace MesherConstants {

// Violation fraction of every half-edge (fraction of the edge length from its tail).
constexpr float kDefaultAlpha = 0.4f;

// Start value of the box-exit parameter of a cut on an edge that leaves the volume's box (unitless,
// along the edge from its interior end); any real exit is smaller.
constexpr double kBoxExitStart = 1000.0;

// Shortest triangle side (length units) the line-plane intersection accepts.
constexpr float kLinePlaneMinSide = 0.0001f;

// Slack of the ray-triangle test on the barycentric bounds (unitless).
constexpr float kRaySlack = 0.001f;
// Smallest ray parameter (length units along the unit direction) that counts as a hit.
constexpr double kRayMinDistance = 0.01;
// Tolerance findInnerTet hands to the ray-triangle test (length units and |det|).
constexpr float kInnerTetTolerance = 1e-8f;
// A hit closer than this to the edge's cut (length units) is passed over in the first pass.
constexpr double kInnerTetCutDistance = 0.001;

// Shortest side (length units) nearestRayPoint accepts.
constexpr float kNearestRayMinSide = 1e-7f;
// A triangle point closer than this (length units) to the moving cut counts as touching it.
constexpr double kTouchDistance = 1e-7;
// Start value of the nearest-distance search in projectCut (length units).
constexpr double kNearestStart = 10000.0;

// A quadruple closer than this (length units) to its triple leaves the triple where it is.
constexpr double kTripleQuadMinDistance = 1e-5;
// A barycentric weight below this is treated as zero when conforming (unitless).
constexpr double kSmallWeight = 0.001;

// Start value of the smallest side angle in the phase-2 test (radians).
constexpr double kEdgeAngleStart = 100000.0;

// Elements per task of the threaded phases: enough that scheduling costs little next to the work
// of one element.
constexpr size_t kThreadGrain = 512;
// Edges whose cuts are found at once before they are made in map order: bounds the placements
// kept, while leaving every thread many tasks.
constexpr size_t kCutChunk = size_t{1} << 16;

}  // namespace MesherConstants
