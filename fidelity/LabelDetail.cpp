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

  // Small components: boxes shorter than kSmallComponentCells cells on every axis.
  const size_t count = boxes.size();
  std::vector<uint8_t> small(count, 0);
  for (size_t c = 0; c < count; ++c) {
    double along = 0.0;
    for (int a = 0; a < 3; ++a) along = std::max(along, (boxes[c].high[a] - boxes[c].low[a] + 1) * spacing[a]);
    small[c] = along < kSmallComponentCells * settings.cellSize ? 1 : 0;
  }
  // Per label, its largest small components but lone voxels (ties to the earlier component) get
  // cells of one voxel until those left hold at most kCoarseSmallShare of the label's voxels.
  std::vector<uint8_t> dense(count, 0);
  {
    std::vector<int64_t> labelVoxels(static_cast<size_t>(std::max(0, grid.materials)), 0);
    std::vector<int64_t> coarse(labelVoxels.size(), 0);
    std::vector<int32_t> order;
    for (size_t c = 0; c < count; ++c) {
      const size_t m = static_cast<size_t>(components.material[c]);
      labelVoxels[m] += components.voxels[c];
      if (small[c] != 0 && components.voxels[c] >= kSmallestRefinedSpeck) {
        coarse[m] += components.voxels[c];
        order.push_back(static_cast<int32_t>(c));
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return components.voxels[a] > components.voxels[b]; });
    for (const int32_t c : order) {
      const size_t m = static_cast<size_t>(components.material[c]);
      if (!(static_cast<double>(coarse[m]) > kCoarseSmallShare * static_cast<double>(labelVoxels[m]))) continue;
      dense[c] = 1;
      coarse[m] -= components.voxels[c];
    }
  }

  // The width each small component gets: one voxel when dense; else, for one of
  // kSmallestRefinedComponent voxels or more, the widest cell (the cell size halved as often as
  // needed) whose lattice has kKeepingPoints points where the component dominates, that is where
  // its voxels weigh more than half in the trilinear interpolation of the voxel centres (cells of
  // one voxel need no test: every voxel centre is a point of theirs).
  const double voxel = std::min({spacing[0], spacing[1], spacing[2]});
  const auto keeps = [&](size_t c, double width) {
    const VoxelBox& box = boxes[c];
    // Lattice points at multiples of width / 2 on every axis, all even (corners) or all odd
    // (centres) multiples, within the box.
    const double step = 0.5 * width;
    int found = 0;
    int64_t first[3], last[3];
    for (int a = 0; a < 3; ++a) {
      first[a] = static_cast<int64_t>(std::ceil(box.low[a] * spacing[a] / step));
      last[a] = static_cast<int64_t>(std::floor((box.high[a] + 1) * spacing[a] / step));
    }
    for (int64_t pk = first[2]; pk <= last[2]; ++pk) {
      for (int64_t pj = first[1]; pj <= last[1]; ++pj) {
        if (((pj ^ pk) & 1) != 0) continue;
        for (int64_t pi = first[0]; pi <= last[0]; ++pi) {
          if (((pi ^ pj) & 1) != 0) continue;
          const int64_t point[3] = {pi, pj, pk};
          double weight = 0.0;
          int64_t base[3];
          double t[3];
          for (int a = 0; a < 3; ++a) {
            const double g = static_cast<double>(point[a]) * step / spacing[a] - 0.5;
            base[a] = static_cast<int64_t>(std::floor(g));
            t[a] = g - static_cast<double>(base[a]);
          }
          for (int corner = 0; corner < 8; ++corner) {
            int64_t at[3];
            double w = 1.0;
            for (int a = 0; a < 3; ++a) {
              const int bit = (corner >> a) & 1;
              at[a] = std::min(n[a] - 1, std::max<int64_t>(0, base[a] + bit));
              w *= bit != 0 ? t[a] : 1.0 - t[a];
            }
            if (components.componentOf[static_cast<size_t>(at[0] + n[0] * (at[1] + n[1] * at[2]))] ==
                static_cast<int32_t>(c)) {
              weight += w;
            }
          }
          if (weight > 0.5 && ++found >= kKeepingPoints) return true;
        }
      }
    }
    return false;
  };
  for (size_t c = 0; c < count; ++c) {
    if (small[c] == 0 || (dense[c] == 0 && components.voxels[c] < kSmallestRefinedComponent)) continue;
    double width = voxel;
    if (dense[c] == 0) {
      width = settings.cellSize;
      while (width > voxel && !keeps(c, width)) width *= 0.5;
      if (!(width < settings.cellSize)) continue;
      width = std::max(width, voxel);
    }
    // Over the box grown by two cells of that width, so that the narrower cells end in whatever
    // surrounds the component rather than across its own interfaces.
    const VoxelBox& box = boxes[c];
    int64_t low[3], high[3];
    for (int a = 0; a < 3; ++a) {
      const int64_t margin = static_cast<int64_t>(std::ceil(kMarginCells * width / spacing[a]));
      low[a] = std::max<int64_t>(0, box.low[a] - margin);
      high[a] = std::min<int64_t>(n[a] - 1, box.high[a] + margin);
    }
    const float allowedWidth = static_cast<float>(width);
    for (int64_t k = low[2]; k <= high[2]; ++k) {
      for (int64_t j = low[1]; j <= high[1]; ++j) {
        float* row = allowed.data() + static_cast<size_t>(n[0] * (j + n[1] * k));
        for (int64_t i = low[0]; i <= high[0]; ++i) row[i] = std::min(row[i], allowedWidth);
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
