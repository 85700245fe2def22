// Graded body-centred cubic background lattice: an octree of cubic cells over the box, fine where
// material interfaces are and as coarse as the sizing field allows elsewhere, turned into a
// face-to-face, positively oriented tet mesh of BCC, bisected, quadrisected and half-pyramid tets.
#pragma once

#include <functional>
#include <memory>

#include "geometry/BoundingBox.h"
#include "geometry/Vector3.h"

namespace Quarvel {
class AbstractScalarField;
}
class TetMesh;

struct GradedLatticeInterfaces;

struct GradedLatticeSettings {
  BoundingBox box;
  // Edge of the finest cells in box units; every cell is this times a power of two.
  double finestWidth = 0.0;
  // Cells never grow wider than this (rounded down to finestWidth times a power of two, and to
  // no more than one root cell needs to span the box's longest axis); below twice finestWidth,
  // as by default, every cell has the finest width.
  double maximumWidth = 0.0;
  // A cell is split while its width exceeds sizingFactor times the sizing field at any of its
  // corners and its centre that lie in the box. Null: no grading by size.
  const Quarvel::AbstractScalarField* sizingField = nullptr;
  double sizingFactor = 1.0;
  // Dominant material at a point of the box; cells whose lattice points disagree stay at the
  // finest width. Points outside the box count as one more material. Empty: no such rule.
  std::function<int(const Vector3&)> materialAt;
  // Cells finer than finestWidth, down to this width: each level halves the one above, and the
  // finest is finestWidth / 2^k for the largest k that keeps it at least minimumWidth. Only
  // needsFinerCell splits cells below finestWidth; the interface rule and the sizing field stop
  // there. 0 (or anything from finestWidth up): no finer cells.
  double minimumWidth = 0.0;
  // True when the labels inside a cubic cell of the box need a narrower one (a region the cell's
  // corners and centre do not see, or one thinner than the cell); such cells are split at every
  // level down to the finest. Called on several threads at once. Empty: no such rule.
  std::function<bool(const BoundingBox& cell)> needsFinerCell;
  // Every vertex is made with this many materials (its labels array has materialCount + 1 entries).
  int materialCount = 0;
  // Threads that sample materialAt at the lattice points, judge the octants against the sizing
  // field (both must allow concurrent calls), balance the octree and find the tets; the tets are
  // made in one fixed order, so the lattice is the same for every count.
  int threads = 1;
  // The interface cells found by findGradedLatticeInterfaces for these settings ahead of the
  // lattice; null, or found for other cells: the lattice finds them itself.
  std::shared_ptr<const GradedLatticeInterfaces> interfaces;
  // Called with the number of octants that make tets once the octree is balanced, before any tet
  // or vertex is made (the costly part, and what the meshing after it scales with); false stops
  // the build, which then returns null. Empty: always built.
  std::function<bool(size_t octants)> admitOctants;
};

// The finest cells that materialAt keeps at the finest width. They depend on the box, the finest
// width, materialAt and materialCount alone, not on the sizing field, so a caller may find them
// while the field is still being computed and hand them over in the settings. Null when the
// settings have no materialAt rule or no lattice can be made for them.
std::shared_ptr<const GradedLatticeInterfaces> findGradedLatticeInterfaces(const GradedLatticeSettings& settings);

// The lattice covers ceil(D / finestWidth) finest cells per axis from the box's minimum corner, so
// it reaches past the maximum corner by less than one finest cell where the box is not a whole
// number of them; vertices out there are left for the mesher to mark exterior. Tets are labelled
// 0 and made through createTet one by one in a fixed order, so the mesh lists vertices in the order
// the tets first reach them and each vertex lists its tets in mesh order; mesh->time holds the generator's wall time in seconds. Returns
// null, building nothing, when the box is empty or not finite, the finest width is not positive
// and finite, the material count is negative, or the lattice would be too large to index. The
// caller owns the mesh.
TetMesh* buildGradedLattice(const GradedLatticeSettings& settings);
