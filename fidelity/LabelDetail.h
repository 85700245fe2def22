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
// long on every axis; it then gets cells one voxel wide (the smallest spacing) over its box grown
// by one cell of the cell size on every side, so that the narrower cells end in what surrounds it
// rather than across its own interfaces. Cells of one voxel put a lattice point at every voxel
// centre, so no component falls between the points. Measured on 320 islands of 1 to 27 voxels at
// cells of 2 voxels (236 of 8 voxels or more, all kept either way): cells of a quarter of the
// box's shortest side (half a voxel) gave 455365 tets, label volumes within 2.1 %; one voxel
// gives 79489 tets within 2.2 %, and fewer cells are left for the rest of the run to handle.
constexpr double kSmallComponentCells = 2.0;
// Components below this many voxels get no finer cells unless their label needs them for its
// volume: a speck of noise is not worth the tets.
constexpr int64_t kSmallestRefinedComponent = 8;
// A label whose components below kSmallestRefinedComponent hold more than this share of its
// voxels gets finer cells around the largest of them, until those left hold no more: the mesh
// loses what the lattice does not resolve, and a label made of specks (islands of a few voxels
// each) would otherwise miss several percent of its volume. Salt noise of 2 % over six labels
// holds 1.4 % to 2 % of each label's voxels and gets none. A lone voxel never does, whatever its
// label: it is taken for noise, and the summary tells it lost.
constexpr double kUnrefinedSpeckShare = 0.02;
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
