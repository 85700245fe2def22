// One call that turns a material volume into a conforming tet mesh: background lattice, the
// conforming mesher's phases and what follows them, with the wall time of each stage. This is the
// meshing core of the user's program; the experiment program runs its own fixed stages instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "geometry/BoundingBox.h"
#include "improve/Improvement.h"
#include "mesh/IndexedTetMesh.h"
#include "mesher/MesherQualitySettings.h"
#include "meshing/BoxSurface.h"

namespace Quarvel {
class Volume;
}

struct MeshingSettings {
  // Edge of the lattice cells in volume units.
  double cellSize = 2.0;
  // A lattice graded by the volume's sizing field: cellSize is then the finest cell edge, kept
  // wherever a lattice edge joins two materials, and cells grow where the sizing field allows,
  // to at most maximumCellSize (0: 16 times cellSize). A cell is split while its edge exceeds
  // gradingFactor times the sizing field at a corner or its centre.
  bool grading = false;
  double maximumCellSize = 0.0;
  double gradingFactor = 1.0;
  // Cells finer than cellSize, down to minimumCellSize (0: none), where labelDetail asks for them:
  // it is handed each cell of the graded lattice (volume units) and says whether the labels
  // inside need a narrower one. It is called on several threads at once. Graded lattice only.
  double minimumCellSize = 0.0;
  std::function<bool(const BoundingBox& cell)> labelDetail;
  // Off: the sizing field alone grades the lattice, and interfaces may cross coarser cells and
  // their transition tets (fewer tets, weaker angle bounds).
  bool gradingKeepsInterfacesFine = true;
  // The mesher's quality mode, on by default; when on, the lattice cells are cubes of edge cellSize
  // that reach past the box where its sides are not whole multiples of it.
  MesherQualitySettings quality = MesherQualitySettings::qualityMode();
  // Last: interface vertices move off their interface by most of the depth of their flat triangles
  // below it, so that small convex regions keep their volume (balanceInterfaceVolume of
  // improve/Improvement.h). It comes after the improvement stage, whose smoothing would put the
  // vertices it moves back onto their interface.
  bool balanceInterfaceVolume = true;
  // The improvement stage after the mesher (smoothing and flips that keep the interfaces); its
  // thread count is replaced by threads.
  ImprovementSettings improvement;
  // Threads for the voxel stages of the grading sizing field, the improvement stage and the
  // volume balance; every count gives the same mesh.
  int threads = 1;
  // Work of the caller's that needs no mesh, run once during the call: beside the sizing field,
  // whose fast marches keep only one thread busy, or before the lattice without grading. It must
  // not write anything the meshing reads. May be empty.
  std::function<void()> besideSizing;
  // For the graded lattice: called with its count of cells (octants of every width) once its
  // octree is built, before its tets and the mesher's phases; a non-empty answer stops the call,
  // which then fails with that answer as its error and refused set. May be empty.
  std::function<std::string(double cells)> checkLattice;
  // Called when a stage starts (fraction 0) and ends (fraction 1); may be empty.
  std::function<void(const std::string& stage, double fraction)> progress;
};

struct StageTime {
  std::string name;
  double seconds = 0.0;
};

struct MeshingResult {
  // False when no mesh could be made; error then says why.
  bool ok = false;
  std::string error;
  // Set when checkLattice stopped the call.
  bool refused = false;
  // Labels are material indices of the volume; exterior tets (label == volume.numberOfMaterials())
  // are never in the mesh. Every tet is positively oriented (tetVolume > 0).
  IndexedTetMesh mesh;
  std::vector<StageTime> stages;
  // What the improvement stage changed (all zero when it is off).
  ImprovementStats improvement;
  // Interface vertices the volume balance moved.
  long long balanceMoves = 0;
  // The outer surface's vertices put back onto the box's sides after the mesher.
  BoxSurfaceMoves boxSurface;
};

// How many stages meshVolume runs with these settings, the one that fails included.
int meshingStageCount(const MeshingSettings& settings);

// The volume is read, not owned. The mesher's own progress lines are not printed.
MeshingResult meshVolume(const Quarvel::Volume& volume, const MeshingSettings& settings);
