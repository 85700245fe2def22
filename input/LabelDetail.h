// Where a label volume needs lattice cells narrower than the cell size: regions the cell's
// lattice points miss, and label regions thinner than about two cells, measured on the voxels.
#pragma once

#include <array>
#include <vector>

#include "geometry/BoundingBox.h"
#include "input/LabelVolume.h"

namespace Quarvel {

class Volume;

// A region is thin where it is less than this many cells across.
constexpr double kThinRegionCells = 2.0;

struct LabelDetailSettings {
  // Meshing-frame units (the world's lengths). Thickness only matters below kThinRegionCells
  // times the widest cell that may be asked for.
  double cellSize = 0.0;
  // Per material index: the widest cell along its interfaces, 0 for none (then cellSize).
  std::vector<double> labelCellSize;
};

// Reads labels and the material functions' volume (the meshing frame: voxel (i, j, k) covers
// [i s0, (i + 1) s0] x ...), which must both outlive it. Keeps one float per voxel.
class LabelDetail {
 public:
  // threads run the distance transform and the thickness passes; the result is the same for
  // every count.
  LabelDetail(const LabelVolume& labels, const Volume& materials, const LabelDetailSettings& settings,
              int threads = 1);

  // True when a cubic cell of the meshing frame should be split: a label of the voxels whose
  // centres it holds dominates at none of its corners and its centre (inside the box), or one of
  // those voxels allows only narrower cells (its region is thin there, or its label asks for
  // finer cells at its interfaces). Read-only; may run on several threads at once.
  bool needsFinerCell(const BoundingBox& cell) const;

  // The widest cell voxel (i, j, k) allows, meshing-frame units; infinity where it asks for none.
  float allowedWidth(int64_t i, int64_t j, int64_t k) const {
    return allowed[static_cast<size_t>(i + labels.size[0] * (j + labels.size[1] * k))];
  }

 private:
  const LabelVolume& labels;
  const Volume& volume;
  std::array<double, 3> spacing;
  std::vector<float> allowed;
};

}  // namespace Quarvel
