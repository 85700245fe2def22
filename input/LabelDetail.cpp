// Label detail for the graded lattice: an exact Euclidean distance transform from the voxels on a
// label boundary (separable, anisotropic), a local thickness per voxel from it, and the test of
// a cell against the voxels whose centres it holds.
#include "input/LabelDetail.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>

#include "geometry/ParallelRunner.h"
#include "geometry/Volume.h"

namespace Quarvel {

namespace {

constexpr double kFar = 1e30;  // a squared distance no real one reaches
constexpr float kNoLimit = std::numeric_limits<float>::infinity();

// The lines of a grid along one axis: line l starts at start(l) and steps by stride.
struct GridLines {
  std::array<int64_t, 3> n;
  int axis;
  size_t count() const { return static_cast<size_t>(n[0] * n[1] * n[2] / n[axis]); }
  int64_t stride() const { return axis == 0 ? 1 : (axis == 1 ? n[0] : n[0] * n[1]); }
  size_t start(size_t line) const {
    const int64_t l = static_cast<int64_t>(line);
    const int64_t a = (axis + 1) % 3, b = (axis + 2) % 3;
    int64_t at[3] = {0, 0, 0};
    at[a] = l % n[a];
    at[b] = l / n[a];
    return static_cast<size_t>(at[0] + n[0] * (at[1] + n[1] * at[2]));
  }
};

// Squared distances along one line from the lower envelope of parabolas (Felzenszwalb and
// Huttenlocher): d[q] = min_p f[p] + ((q - p) step)^2.
void squaredDistanceLine(const std::vector<double>& f, double step, std::vector<double>& d, std::vector<int64_t>& v,
                         std::vector<double>& z) {
  const int64_t count = static_cast<int64_t>(f.size());
  int64_t k = 0;
  v[0] = 0;
  z[0] = -HUGE_VAL;
  z[1] = HUGE_VAL;
  auto meet = [&](int64_t q, int64_t p) {
    const double xq = q * step, xp = p * step;
    return ((f[q] + xq * xq) - (f[p] + xp * xp)) / (2.0 * (xq - xp));
  };
  for (int64_t q = 1; q < count; ++q) {
    double s = meet(q, v[k]);
    while (s <= z[k]) {
      --k;
      s = meet(q, v[k]);
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = HUGE_VAL;
  }
  k = 0;
  for (int64_t q = 0; q < count; ++q) {
    while (z[k + 1] < q * step) ++k;
    const double dx = (q - v[k]) * step;
    d[q] = dx * dx + f[v[k]];
  }
}

// Distance from every voxel centre to the nearest centre of a voxel on a label boundary (one
// with a face neighbour of another label), world units.
std::vector<float> boundaryDistances(const LabelVolume& labels, const std::array<double, 3>& spacing,
                                     const ParallelRunner& runner) {
  const std::array<int64_t, 3>& n = labels.size;
  const size_t total = static_cast<size_t>(labels.voxelCount());
  std::vector<double> squared(total, kFar);
  runner.forEach(static_cast<size_t>(n[2]), 1, [&](size_t slice) {
    const int64_t k = static_cast<int64_t>(slice);
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t i = 0; i < n[0]; ++i) {
        const size_t v = static_cast<size_t>(i + n[0] * (j + n[1] * k));
        const uint8_t m = labels.materialOf[v];
        const bool boundary = (i > 0 && labels.materialOf[v - 1] != m) ||
                              (i + 1 < n[0] && labels.materialOf[v + 1] != m) ||
                              (j > 0 && labels.materialOf[v - n[0]] != m) ||
                              (j + 1 < n[1] && labels.materialOf[v + n[0]] != m) ||
                              (k > 0 && labels.materialOf[v - n[0] * n[1]] != m) ||
                              (k + 1 < n[2] && labels.materialOf[v + n[0] * n[1]] != m);
        if (boundary) squared[v] = 0.0;
      }
    }
  });
  for (int axis = 0; axis < 3; ++axis) {
    const GridLines lines{n, axis};
    const int64_t stride = lines.stride();
    constexpr size_t kLinesPerRange = 64;
    runner.forEachRange(lines.count(), kLinesPerRange, [&](size_t begin, size_t end) {
      const size_t length = static_cast<size_t>(n[axis]);
      std::vector<double> f(length), d(length), z(length + 1);
      std::vector<int64_t> v(length);
      for (size_t line = begin; line < end; ++line) {
        const size_t start = lines.start(line);
        for (size_t q = 0; q < length; ++q) f[q] = squared[start + q * stride];
        squaredDistanceLine(f, spacing[axis], d, v, z);
        for (size_t q = 0; q < length; ++q) squared[start + q * stride] = d[q];
      }
    });
  }
  std::vector<float> distances(total);
  for (size_t v = 0; v < total; ++v) distances[v] = static_cast<float>(std::sqrt(squared[v]));
  return distances;
}

// The largest value within radius (world units) along each axis in turn, among voxels of the
// same label: how deep the region around a voxel reaches.
void sameLabelMaximum(const LabelVolume& labels, const std::array<double, 3>& spacing, double radius,
                      std::vector<float>& values, const ParallelRunner& runner) {
  const std::array<int64_t, 3>& n = labels.size;
  for (int axis = 0; axis < 3; ++axis) {
    const GridLines lines{n, axis};
    const int64_t stride = lines.stride();
    const int64_t reach = static_cast<int64_t>(std::ceil(radius / spacing[axis]));
    constexpr size_t kLinesPerRange = 64;
    runner.forEachRange(lines.count(), kLinesPerRange, [&](size_t begin, size_t end) {
      const int64_t length = n[axis];
      std::vector<float> line(static_cast<size_t>(length));
      std::vector<uint8_t> material(static_cast<size_t>(length));
      for (size_t l = begin; l < end; ++l) {
        const size_t start = lines.start(l);
        for (int64_t q = 0; q < length; ++q) {
          line[q] = values[start + q * stride];
          material[q] = labels.materialOf[start + q * stride];
        }
        for (int64_t q = 0; q < length; ++q) {
          float best = line[q];
          for (int64_t p = std::max<int64_t>(0, q - reach); p <= std::min(length - 1, q + reach); ++p) {
            if (material[p] == material[q]) best = std::max(best, line[p]);
          }
          values[start + q * stride] = best;
        }
      }
    });
  }
}

}  // namespace

LabelDetail::LabelDetail(const LabelVolume& labelVolume, const Volume& materials, const LabelDetailSettings& settings,
                         int threads)
    : labels(labelVolume), volume(materials), spacing(labelVolume.spacing()) {
  const ParallelRunner runner(threads);
  const std::array<int64_t, 3>& n = labels.size;
  const double smallest = *std::min_element(spacing.begin(), spacing.end());
  const double largest = *std::max_element(spacing.begin(), spacing.end());
  std::vector<double> interfaceWidth(labels.labelValues.size(), settings.cellSize);
  for (size_t m = 0; m < settings.labelCellSize.size() && m < interfaceWidth.size(); ++m) {
    if (settings.labelCellSize[m] > 0.0) interfaceWidth[m] = std::min(settings.cellSize, settings.labelCellSize[m]);
  }

  // Local thickness: twice the depth of the deepest voxel of the same label nearby, plus the
  // voxel itself; a layer one voxel thick has depth 0 and thickness one spacing. Depths beyond
  // the widest cell's share do not change which cells are thin, so the search stops there.
  allowed = boundaryDistances(labels, spacing, runner);
  const std::vector<float> depth = allowed;
  sameLabelMaximum(labels, spacing, kThinRegionCells * settings.cellSize / 2.0 + largest, allowed, runner);
  runner.forEach(static_cast<size_t>(n[2]), 1, [&](size_t slice) {
    const int64_t k = static_cast<int64_t>(slice);
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t i = 0; i < n[0]; ++i) {
        const size_t v = static_cast<size_t>(i + n[0] * (j + n[1] * k));
        const uint8_t m = labels.materialOf[v];
        // A voxel with no face neighbour of its label is left to the visibility test: refining
        // around every speck of noise would cost more than its volume is worth.
        const bool isolated = !((i > 0 && labels.materialOf[v - 1] == m) ||
                                (i + 1 < n[0] && labels.materialOf[v + 1] == m) ||
                                (j > 0 && labels.materialOf[v - n[0]] == m) ||
                                (j + 1 < n[1] && labels.materialOf[v + n[0]] == m) ||
                                (k > 0 && labels.materialOf[v - n[0] * n[1]] == m) ||
                                (k + 1 < n[2] && labels.materialOf[v + n[0] * n[1]] == m));
        const double thickness = 2.0 * allowed[v] + smallest;
        float width = kNoLimit;
        static const double thinCells = std::getenv("QV_THIN") ? std::atof(std::getenv("QV_THIN")) : kThinRegionCells;
        if (!isolated && thickness < thinCells * settings.cellSize) {
          width = static_cast<float>(thickness / thinCells);
        }
        if (depth[v] == 0.0f && interfaceWidth[m] < settings.cellSize) {
          width = std::min(width, static_cast<float>(interfaceWidth[m]));
        }
        allowed[v] = width;
      }
    }
  });
}

bool LabelDetail::needsFinerCell(const BoundingBox& cell) const {
  const std::array<int64_t, 3>& n = labels.size;
  int64_t low[3], high[3];
  for (int a = 0; a < 3; ++a) {
    // Voxel centres (i + 0.5) s within the cell, ends included.
    low[a] = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(cell.origin[a] / spacing[a] - 0.5)));
    high[a] = std::min<int64_t>(n[a] - 1,
                                static_cast<int64_t>(std::floor((cell.origin[a] + cell.size[a]) / spacing[a] - 0.5)));
    if (low[a] > high[a]) return false;
  }
  const float width = static_cast<float>(cell.size.x);
  uint64_t present[2] = {0, 0};
  for (int64_t k = low[2]; k <= high[2]; ++k) {
    for (int64_t j = low[1]; j <= high[1]; ++j) {
      size_t v = static_cast<size_t>(low[0] + n[0] * (j + n[1] * k));
      for (int64_t i = low[0]; i <= high[0]; ++i, ++v) {
        if (allowed[v] < width) return true;
        const uint8_t m = labels.materialOf[v];
        present[m >> 6] |= uint64_t{1} << (m & 63);
      }
    }
  }
  static const bool noUnseen = std::getenv("QV_NOUNSEEN") != nullptr;
  if (noUnseen) return false;
  // The centre first: in most cells it already shows the only label there.
  const BoundingBox& box = volume.bounds();
  for (int c = 8; c >= 0; --c) {
    const Vector3 p = c == 8 ? cell.origin + cell.size * 0.5
                             : cell.origin + Vector3((c & 1) * cell.size.x, ((c >> 1) & 1) * cell.size.y,
                                                     ((c >> 2) & 1) * cell.size.z);
    if (!box.contains(p)) continue;
    const int m = volume.maxMaterialAt(p);
    present[m >> 6] &= ~(uint64_t{1} << (m & 63));
    if (present[0] == 0 && present[1] == 0) return false;
  }
  return true;
}

}  // namespace Quarvel
