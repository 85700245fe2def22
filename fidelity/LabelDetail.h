// Where a label volume needs lattice cells narrower than the cell size: around its small image
// components, which cells of the cell size cannot follow, and along the interfaces of labels
// given finer cells.
#pragma once

#include <array>
#include <vector>

#include "fidelity/LabelComponents.h"
#include "geometry/BoundingBox.h"

namespace Quarvel {

// An image component is small when its bounding box is less than this many cells of the cell size
// long on every axis. A small component of kSmallestRefinedComponent voxels or more gets the widest
// cells (the cell size halved as often as needed, down to one voxel) whose lattice has
// kKeepingPoints points where it dominates, so that the mesh keeps it at the least cost (one point
// alone is lost now and then to the calibration's offsets and the snapping of the interfaces); at
// cells of one voxel every voxel centre is a lattice point. The finer cells cover its box grown by
// kMarginCells of them.
constexpr double kSmallComponentCells = 2.0;
constexpr int kKeepingPoints = 2;
constexpr double kMarginCells = 2.0;
// Components below this many voxels get no finer cells unless their label needs them for its
// volume: a speck of noise is not worth the tets.
constexpr int64_t kSmallestRefinedComponent = 8;
// Kept is not enough where a label is mostly small components: meshed by the widest cells that
// keep them, islands come out with a small part of their volume. So per label, the largest small
// components get cells of one voxel until those left hold at most this share of its voxels; a
// lone voxel never does, whatever its label: it is taken for noise, and the summary tells it
// lost. Measured on 320 islands of 1 to 27 voxels at cells of 2 voxels (236 of 8 voxels or more):
// cells of a quarter of each island's box gave 455365 tets and label
// volumes within 2.1 %; cells of one voxel 79061 tets within 1.8 %. Salt noise of 2 % over six
// labels holds 1.4 % to 2 % of each label's voxels and gets none; on 16 labels of 16000 voxels
// each, with small components at their junctions, only the widest cells that keep them are
// needed: at cells of 4 voxels, 60179 tets losing 11 components of 8 voxels or more without finer
// cells, 731173 tets losing 1 with cells of one voxel around every small component, 163774 tets
// losing 1 (too long to be small) with this rule; one point instead of two, 119585 losing 2.
constexpr double kCoarseSmallShare = 0.02;
constexpr int64_t kSmallestRefinedSpeck = 2;

struct LabelDetailSettings {
  // Meshing-frame units (the world's lengths).
  double cellSize = 0.0;
  // Per material index: the widest cell along its interfaces, 0 for none.
  std::vector<double> labelCellSize;
};

// Keeps one float per voxel. The grid's voxel (i, j, k) covers [i s0, (i + 1) s0] x ... in the
// meshing frame, for the spacing s.
class LabelDetail {
 public:
  LabelDetail(const LabelGrid& grid, const std::array<double, 3>& spacing, const LabelDetailSettings& settings);

  // True when a cubic cell of the meshing frame is wider than a voxel whose centre it holds
  // allows. Read-only; may run on several threads at once.
  bool needsFinerCell(const BoundingBox& cell) const;

  // The widest cell voxel (i, j, k) allows, meshing-frame units; infinity where it asks for none.
  float allowedWidth(int64_t i, int64_t j, int64_t k) const {
    return allowed[static_cast<size_t>(i + size[0] * (j + size[1] * k))];
  }

 private:
  std::array<int64_t, 3> size;
  std::array<double, 3> spacing;
  std::vector<float> allowed;
};

}  // namespace Quarvel
