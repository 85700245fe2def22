// The figures of one quarvel-mesh run and their two forms: the table on standard output and the
// JSON report for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fidelity/ComponentRepairs.h"
#include "improve/QualityReport.h"
#include "input/LabelMaterials.h"
#include "meshing/MeshVolume.h"

struct LabelFigures {
  int64_t label = 0;
  bool outside = false;
  int64_t voxels = 0;
  double voxelVolume = 0.0;  // world units
  int64_t tets = 0;
  double meshVolume = 0.0;   // world units; 0 for an outside label
  // Connected components: in the image (26-connected voxels) and in the mesh (tets joined through
  // faces), and the voxel counts of the image components the mesh lost, split apart and merged
  // with others, largest first, with the mesh components holding no voxel centre of the label
  // (Quarvel::MaterialComponents).
  int64_t imageComponents = 0;
  int64_t meshComponents = 0;
  std::vector<int64_t> lostComponentVoxels;
  std::vector<int64_t> splitComponentVoxels;
  std::vector<int64_t> contactSplitComponentVoxels;
  std::vector<int64_t> mergedComponentVoxels;
  int64_t strayMeshComponents = 0;
  int64_t lostLeavingPieces = 0;
};

struct RunFigures {
  std::string input;   // the file, or "--blobby DX DY DZ MATS"
  std::string output;
  std::string worldFrame;  // what the world coordinates of the mesh are
  double cellSize = 0.0;  // the finest cell edge when graded
  bool grading = false;
  double maximumCellSize = 0.0;  // the widest cell edge allowed when graded
  double minimumCellSize = 0.0;  // the narrowest cell the labels' detail made (cellSize: none)
  Quarvel::VolumeCalibration calibration;  // empty offsets when the functions were not calibrated
  bool improved = false;
  ImprovementStats improvement;  // over every label, outside ones included
  std::vector<LabelFigures> labels;
  // Its interface distances are over every label, outside ones included (the interfaces with them
  // are the surface written), in world units, vertices farther than the finest cell size apart.
  QualityReport quality;
  std::vector<StageTime> stages;
  double totalSeconds = 0.0;
  // What --min-component merged before meshing (0 when off).
  int64_t minComponent = 0;
  int64_t mergedComponents = 0;
  int64_t mergedVoxels = 0;
  // The pieces of a few tets holding no voxel centre of their label that took the label around
  // them, and their tets (none when --keep-stray-pieces kept them).
  bool strayPiecesRelabelled = false;
  int64_t strayPieces = 0;
  int64_t strayPieceTets = 0;
  // The bridges that joined the mesh pieces of one image component and the cuts that separated
  // image components joined in the mesh, with the tets each relabelled.
  Quarvel::PieceRepairs bridges;
  Quarvel::PieceRepairs cuts;
  // The warnings printed, without the program's prefix.
  std::vector<std::string> warnings;
};

// A label volume differing by more than this from its voxel volume draws a warning.
constexpr double kVolumeWarningPercent = 5.0;
// Lost image components of at least this many voxels draw a warning; smaller ones are reported.
constexpr int64_t kLostComponentWarningVoxels = 8;

// The warnings about the kept labels of a run: a label with voxels and no tet, a volume off by
// more than kVolumeWarningPercent, lost components of kLostComponentWarningVoxels or more. Each
// names a remedy: --cell-size suggestedCell, and a smaller --smooth when smoothed.
std::vector<std::string> fidelityWarnings(const std::vector<LabelFigures>& labels, double suggestedCell,
                                          bool smoothed);

// Mesh volume against voxel volume in percent; 0 when both are 0.
double volumeDifferencePercent(const LabelFigures& figures);

std::string formatSummaryTable(const RunFigures& figures);
std::string formatJsonReport(const RunFigures& figures);
