// The figures of one quarvel-mesh run and their two forms: the table on standard output and the
// JSON report for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "improve/QualityReport.h"
#include "meshing/MeshVolume.h"

struct LabelFigures {
  int64_t label = 0;
  bool outside = false;
  int64_t voxels = 0;
  double voxelVolume = 0.0;  // world units
  int64_t tets = 0;
  double meshVolume = 0.0;   // world units; 0 for an outside label
};

// How far the interface vertices (those whose tets carry two or more labels) lie off the interfaces
// of the material functions, the worst pair of labels counting: |f_a - f_b| / |grad(f_a - f_b)|,
// world units. This first-order figure only means something near the interface: the indicator
// functions of a label volume are flat a voxel away from it, where the figure becomes infinite or
// huge (a gradient of rounding noise). Vertices whose figure exceeds a limit (the finest cell
// size) are counted apart, so that the other figures stay those of the vertices near it.
struct InterfaceOffsets {
  long long vertices = 0;  // all interface vertices, far ones included
  long long farVertices = 0;
  double farLimit = 0.0;
  double mean = 0.0;
  double p95 = 0.0;
  double max = 0.0;
};

struct RunFigures {
  std::string input;   // the file, or "--blobby DX DY DZ MATS"
  std::string output;
  std::string worldFrame;  // what the world coordinates of the mesh are
  double cellSize = 0.0;  // the finest cell edge when graded
  bool grading = false;
  double maximumCellSize = 0.0;  // the widest cell edge allowed when graded
  bool improved = false;
  ImprovementStats improvement;  // over every label, outside ones included
  std::vector<LabelFigures> labels;
  QualityReport quality;
  // Over every label, outside ones included: the interfaces with them are the surface written.
  InterfaceOffsets interfaceOffsets;
  std::vector<StageTime> stages;
  double totalSeconds = 0.0;
};

// Mesh volume against voxel volume in percent; 0 when both are 0.
double volumeDifferencePercent(const LabelFigures& figures);

std::string formatSummaryTable(const RunFigures& figures);
std::string formatJsonReport(const RunFigures& figures);
