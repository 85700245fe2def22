// Label detail for the graded lattice: the bounding box of every image component, the small ones
// marked with the cell width they need, and the cell test against the voxel centres it holds.
#include "fidelity/LabelDetail.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Quarvel {

namespace {

constexpr float kNoLimit = std::numeric_limits<float>::infinity();

struct VoxelBox {
  std::array<int64_t, 3> low;
  std::array<int64_t, 3> high;
};

}  // namespace

LabelDetail::LabelDetail(const LabelGrid& grid, const std::array<double, 3>& voxelSpacing,
                         const LabelDetailSettings& settings)
    : size(grid.size), spacing(voxelSpacing) {
  const std::array<int64_t, 3>& n = size;
  allowed.assign(static_cast<size_t>(grid.voxelCount()), kNoLimit);
  const ImageComponents components = findImageComponents(grid);
  std::vector<VoxelBox> boxes(components.voxels.size(), VoxelBox{n, {-1, -1, -1}});
  size_t v = 0;
  for (int64_t k = 0; k < n[2]; ++k) {
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t i = 0; i < n[0]; ++i, ++v) {
        VoxelBox& box = boxes[static_cast<size_t>(components.componentOf[v])];
        const int64_t at[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
          box.low[a] = std::min(box.low[a], at[a]);
          box.high[a] = std::max(box.high[a], at[a]);
        }
        // A voxel of a label with finer interface cells, beside a voxel of another label.
        const uint8_t m = grid.materialOf[v];
        if (m >= settings.labelCellSize.size() || !(settings.labelCellSize[m] > 0.0)) continue;
        const int64_t stride[3] = {1, n[0], n[0] * n[1]};
        bool boundary = false;
        for (int a = 0; a < 3 && !boundary; ++a) {
          boundary = (at[a] > 0 && grid.materialOf[v - stride[a]] != m) ||
                     (at[a] + 1 < n[a] && grid.materialOf[v + stride[a]] != m);
        }
        if (boundary) allowed[v] = static_cast<float>(settings.labelCellSize[m]);
      }
    }
  }

  // Which components get finer cells: those of kSmallestRefinedComponent voxels or more, and per
  // label the largest smaller ones but lone voxels (ties to the earlier component) until the voxels
  // left out are within its share of the label.
  const size_t count = boxes.size();
  std::vector<uint8_t> refined(count, 0);
  std::vector<int64_t> labelVoxels(static_cast<size_t>(std::max(0, grid.materials)), 0);
  std::vector<int64_t> speckVoxels(labelVoxels.size(), 0);
  std::vector<int32_t> specks;
  for (size_t c = 0; c < count; ++c) {
    const size_t m = static_cast<size_t>(components.material[c]);
    labelVoxels[m] += components.voxels[c];
    if (components.voxels[c] >= kSmallestRefinedComponent) {
      refined[c] = 1;
    } else if (components.voxels[c] >= kSmallestRefinedSpeck) {
      speckVoxels[m] += components.voxels[c];
      specks.push_back(static_cast<int32_t>(c));
    }
  }
  std::stable_sort(specks.begin(), specks.end(),
                   [&](int32_t a, int32_t b) { return components.voxels[a] > components.voxels[b]; });
  for (const int32_t c : specks) {
    const size_t m = static_cast<size_t>(components.material[c]);
    if (!(static_cast<double>(speckVoxels[m]) > kUnrefinedSpeckShare * static_cast<double>(labelVoxels[m]))) continue;
    refined[c] = 1;
    speckVoxels[m] -= components.voxels[c];
  }

  // Each small component asks for cells one voxel wide over its box grown by one cell, so that the
  // narrower cells end in whatever surrounds it rather than across its own interfaces.
  const float width = static_cast<float>(std::min({spacing[0], spacing[1], spacing[2]}));
  for (size_t c = 0; c < count; ++c) {
    if (refined[c] == 0) continue;
    const VoxelBox& box = boxes[c];
    double along = 0.0;
    for (int a = 0; a < 3; ++a) along = std::max(along, (box.high[a] - box.low[a] + 1) * spacing[a]);
    if (!(along < kSmallComponentCells * settings.cellSize)) continue;
    int64_t low[3], high[3];
    for (int a = 0; a < 3; ++a) {
      const int64_t margin = static_cast<int64_t>(std::ceil(settings.cellSize / spacing[a]));
      low[a] = std::max<int64_t>(0, box.low[a] - margin);
      high[a] = std::min<int64_t>(n[a] - 1, box.high[a] + margin);
    }
    for (int64_t k = low[2]; k <= high[2]; ++k) {
      for (int64_t j = low[1]; j <= high[1]; ++j) {
        float* row = allowed.data() + static_cast<size_t>(n[0] * (j + n[1] * k));
        for (int64_t i = low[0]; i <= high[0]; ++i) row[i] = std::min(row[i], width);
      }
    }
  }
}

bool LabelDetail::needsFinerCell(const BoundingBox& cell) const {
  const std::array<int64_t, 3>& n = size;
  int64_t low[3], high[3];
  for (int a = 0; a < 3; ++a) {
    // Voxel centres (i + 0.5) s within the cell, ends included.
    low[a] = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(cell.origin[a] / spacing[a] - 0.5)));
    high[a] = std::min<int64_t>(n[a] - 1,
                                static_cast<int64_t>(std::floor((cell.origin[a] + cell.size[a]) / spacing[a] - 0.5)));
    if (low[a] > high[a]) return false;
  }
  const float width = static_cast<float>(cell.size.x);
  for (int64_t k = low[2]; k <= high[2]; ++k) {
    for (int64_t j = low[1]; j <= high[1]; ++j) {
      const float* row = allowed.data() + static_cast<size_t>(n[0] * (j + n[1] * k));
      for (int64_t i = low[0]; i <= high[0]; ++i) {
        if (row[i] < width) return true;
      }
    }
  }
  return false;
}

}  // namespace Quarvel
