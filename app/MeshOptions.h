// The command line of quarvel-mesh, parsed with CLI11 into plain settings.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct MeshOptions {
  std::string input;  // empty with --blobby
  std::string output;
  bool blobby = false;
  int blobbyDimensions[3] = {0, 0, 0};
  int blobbyMaterials = 0;
  // Labels that are materials of the volume but whose tets are not written.
  std::vector<int64_t> outsideLabels = {0};
  // True when --outside was given: every label it names must then be in the volume.
  bool outsideGiven = false;
  // World units; 0 means twice the smallest voxel spacing.
  double cellSize = 0.0;
  // World units; the graded lattice refines below cellSize down to this where the labels need it
  // (regions its points miss, thin layers). 0 means half the smallest voxel spacing; the cell
  // size or more, no finer cells.
  double minimumCellSize = 0.0;
  // Label value and the widest cell along its interfaces (world units), for chosen labels.
  std::vector<std::pair<int64_t, double>> labelCellSizes;
  // Gaussian sigma in voxels for the material functions; 0 means none.
  double smooth = 0.0;
  // Per-label offsets on the material functions so that each label's region holds its voxel
  // volume (file input).
  bool calibrateVolumes = true;
  // A lattice graded by the sizing field: cellSize stays the finest cell edge, kept along the
  // interfaces, and cells grow inside the materials up to maximumCellSize (world units; 0 means
  // 16 times the cell size). Off: a uniform lattice of cellSize.
  bool grading = true;
  double maximumCellSize = 0.0;
  // The improvement stage (smoothing and flips) after the mesher.
  bool improve = true;
  // The volume balance after it: interface vertices move slightly off their interface so that
  // small convex regions keep their volume.
  bool balanceVolume = true;
  // Mesh pieces of a few tets that hold no voxel centre of their label (slivers joined to the rest
  // by an edge or a vertex) keep their label instead of taking the one around them.
  bool keepStrayPieces = false;
  bool quiet = false;
  std::string reportPath;
  // The tagged triangles (interfaces, outer surface) in the formats that hold them.
  bool facets = true;
  // Gmsh files: "4.1" (binary) or "2.2" (text, or binary with binary set).
  std::string mshVersion = "4.1";
  bool binary = false;
  // Where the label and interface surfaces go (none when empty), and their format, "ply" or "stl".
  std::string surfacesFolder;
  std::string surfaceFormat = "ply";
  // Worker threads; 0 (not given) means every core.
  int threads = 0;
  // Every warning about the mesh's fidelity to the labels ends the run with StrictWarnings.
  bool strict = false;
  // Bytes the run may use, in place of the limits the process finds in force; 0: those limits.
  double maxMemory = 0.0;
  // Image components smaller than this many voxels are merged into the label around them before
  // meshing; 0 keeps every component.
  int64_t minComponent = 0;
};

struct ParsedCommandLine {
  // Set when the run should go on; otherwise exitStatus says how the program ends (after --help,
  // --version or a bad option, whose text has been written to out or err).
  std::optional<MeshOptions> options;
  int exitStatus = 0;
};

// arguments[0] is the program name. Help and version go to out, errors to err as one line
// "quarvel-mesh: <what is wrong>".
ParsedCommandLine parseMeshCommandLine(const std::vector<std::string>& arguments, std::ostream& out,
                                       std::ostream& err);

// The version quarvel-mesh reports.
const char* meshProgramVersion();
