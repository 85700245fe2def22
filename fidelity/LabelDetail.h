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
// long on every axis; it then gets cells this many times narrower than the box's shortest side
// (so it spans about as many cells there), over its box grown by one cell of the cell size on
// every side, so that the narrower cells end in what surrounds it rather than across its own
// interfaces. Measured on 320 islands of 1 to 27 voxels at cells of 2 voxels: 4 cells across keep
// every island of 8 voxels or more with label volumes within 2.1 % (455365 tets); 2.5 or 3 cells
// across give 3.6 % (111646 tets).
constexpr double kSmallComponentCells = 2.0;
constexpr double kCellsAcrossSmallComponent = 4.0;
// Components below this many voxels get no finer cells: a speck of noise is not worth the tets.
constexpr int64_t kSmallestRefinedComponent = 8;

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
