// Body-centred cubic background lattice: a face-to-face, positively oriented tet mesh that covers
// an axis-aligned box exactly, with no vertex outside it, or with cubic cells that may reach past it.
#pragma once

#include "geometry/BoundingBox.h"

namespace Quarvel {
class AbstractScalarField;
}
class TetMesh;

struct BccLatticeSettings {
  BoundingBox box;
  // Wanted cell length in box units; each axis gets max(1, round(D / targetLength)) cells.
  double targetLength = 0.0;
  // Every vertex is made with this many materials (its labels array has materialCount + 1 entries).
  int materialCount = 0;
  // Reserved for grading the lattice by element size; the lattice is uniform and does not read it yet.
  const Quarvel::AbstractScalarField* sizingField = nullptr;
  // Off: each axis is divided into whole cells that fit the box exactly, stretched as needed.
  // On: every cell is a cube of edge targetLength from the box origin, ceil(D / targetLength) cells
  // per axis (at least 1); where a side is not a whole number of cells, the lattice reaches past the
  // box's max corner by less than one cell, and the vertices out there lie outside the box.
  bool cubicCells = false;
};

// Builds the lattice: grid corners, cell centres and, on the box surface, boundary face centres.
// Every cell face gives four tets, one per edge of the face, joining the edge to the two cell
// centres beside the face (a boundary face uses its own centre for the missing cell centre).
// Tets are labelled 0 and made through createTet; mesh->time holds the generator's wall time in
// seconds. Returns null, building nothing, when the box is empty or not finite, the target length
// is not positive and finite, the material count is negative, or the tet count would not fit in
// an int32 index. The caller owns the mesh.
TetMesh* buildBccLattice(const BccLatticeSettings& settings);

// The uniform lattice without a sizing field.
TetMesh* buildBccLattice(const BoundingBox& box, double targetLength, int materialCount);
