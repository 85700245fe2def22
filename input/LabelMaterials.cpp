// Material functions from labels: trilinear indicator fields read straight from the material grid,
// and Gaussian-smoothed indicators kept as the two largest values per voxel, built one material
// at a time with one 16-bit scratch grid.
#include "input/LabelMaterials.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

namespace Quarvel {

namespace {

static_assert(sizeof(LabelMaterials::TopTwo) == 6, "the smoothed grid keeps 6 bytes per voxel");

constexpr double kFullScale = 65535.0;

// Cell-centred trilinear stencil on an n_i x n_j x n_k grid in voxel units, clamped to the edge:
// the eight corner indices and weights around point (x, y, z).
struct Stencil {
  std::size_t index[8];
  double weight[8];
};

inline void axisStencil(double coordinate, int64_t count, int64_t& low, int64_t& high, double& t) {
  const double g = coordinate - 0.5;
  const double base = std::floor(g);
  t = g - base;
  // Clamp in double first so that huge or NaN coordinates cannot overflow the conversion; NaN
  // goes to the first voxel.
  double clampedBase = base >= -1.0 ? base : -1.0;
  if (clampedBase > static_cast<double>(count)) clampedBase = static_cast<double>(count);
  low = static_cast<int64_t>(clampedBase);
  high = low + 1;
  low = std::min(std::max<int64_t>(low, 0), count - 1);
  high = std::min(std::max<int64_t>(high, 0), count - 1);
  if (std::isnan(t)) t = 0;
}

inline Stencil stencilAt(double x, double y, double z, const std::array<int64_t, 3>& n) {
  int64_t i0, i1, j0, j1, k0, k1;
  double tx, ty, tz;
  axisStencil(x, n[0], i0, i1, tx);
  axisStencil(y, n[1], j0, j1, ty);
  axisStencil(z, n[2], k0, k1, tz);
  Stencil s;
  const int64_t is[2] = {i0, i1};
  const int64_t js[2] = {j0, j1};
  const int64_t ks[2] = {k0, k1};
  const double wx[2] = {1 - tx, tx};
  const double wy[2] = {1 - ty, ty};
  const double wz[2] = {1 - tz, tz};
  int c = 0;
  for (int dk = 0; dk < 2; ++dk) {
    for (int dj = 0; dj < 2; ++dj) {
      for (int di = 0; di < 2; ++di, ++c) {
        s.index[c] = static_cast<std::size_t>(is[di] + n[0] * (js[dj] + n[1] * ks[dk]));
        s.weight[c] = wx[di] * wy[dj] * wz[dk];
      }
    }
  }
  return s;
}

BoundingBox voxelBox(const std::array<int64_t, 3>& n) {
  return BoundingBox(Vector3(0, 0, 0),
                     Vector3(static_cast<double>(n[0]), static_cast<double>(n[1]), static_cast<double>(n[2])));
}

// The mesher asks for every material at the same point in a row (the dominant material, the
// interface searches), so each thread keeps the last point's eight corners: the stencil and the
// corner voxels are read once per point, not once per material.
// Each grid has its own number: a new grid may reuse a freed one's address.
uint64_t newGridNumber() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

template <typename Voxel>
struct CornerCache {
  uint64_t grid = 0;
  double x = 0, y = 0, z = 0;
  double weight[8];
  Voxel corner[8];
};

template <typename Voxel>
inline const CornerCache<Voxel>& cornersAt(const Voxel* grid, uint64_t number, const std::array<int64_t, 3>& n,
                                           double x, double y, double z) {
  thread_local CornerCache<Voxel> cache;
  // NaN never compares equal, so a NaN point is recomputed each time, which is still correct.
  if (cache.grid != number || cache.x != x || cache.y != y || cache.z != z) {
    const Stencil s = stencilAt(x, y, z, n);
    for (int c = 0; c < 8; ++c) {
      cache.weight[c] = s.weight[c];
      cache.corner[c] = grid[s.index[c]];
    }
    cache.grid = number;
    cache.x = x;
    cache.y = y;
    cache.z = z;
  }
  return cache;
}

// Indicator of one material, 1 at the centres of its voxels and 0 at the others, trilinear in
// between. Works in voxel units: its box is (0, 0, 0) to the voxel counts.
class IndicatorField : public AbstractScalarField {
 public:
  IndicatorField(const uint8_t* materialGrid, uint64_t gridNumber, const std::array<int64_t, 3>& counts,
                 uint8_t materialIndex, const double* materialOffset)
      : grid(materialGrid),
        number(gridNumber),
        n(counts),
        material(materialIndex),
        offset(materialOffset),
        box(voxelBox(counts)) {}
  using AbstractField<double>::valueAt;
  double valueAt(double x, double y, double z) const override {
    const CornerCache<uint8_t>& corners = cornersAt(grid, number, n, x, y, z);
    double value = 0;
    for (int c = 0; c < 8; ++c) {
      if (corners.corner[c] == material) value += corners.weight[c];
    }
    return value + *offset;
  }
  BoundingBox bounds() const override { return box; }

 private:
  const uint8_t* grid;
  uint64_t number;
  std::array<int64_t, 3> n;
  uint8_t material;
  const double* offset;
  BoundingBox box;
};

// Smoothed indicator of one material from the top-two grid; a material that is not among a
// voxel's two largest counts 0 there.
class SmoothedIndicatorField : public AbstractScalarField {
 public:
  SmoothedIndicatorField(const LabelMaterials::TopTwo* topTwoGrid, uint64_t gridNumber,
                         const std::array<int64_t, 3>& counts, uint8_t materialIndex, const double* materialOffset)
      : grid(topTwoGrid),
        number(gridNumber),
        n(counts),
        material(materialIndex),
        offset(materialOffset),
        box(voxelBox(counts)) {}
  using AbstractField<double>::valueAt;
  double valueAt(double x, double y, double z) const override {
    const CornerCache<LabelMaterials::TopTwo>& corners = cornersAt(grid, number, n, x, y, z);
    double value = 0;
    for (int c = 0; c < 8; ++c) {
      const LabelMaterials::TopTwo& t = corners.corner[c];
      const uint16_t v = t.first == material ? t.firstValue : (t.second == material ? t.secondValue : 0);
      value += corners.weight[c] * v;
    }
    return value * (1.0 / kFullScale) + *offset;
  }
  BoundingBox bounds() const override { return box; }

 private:
  const LabelMaterials::TopTwo* grid;
  uint64_t number;
  std::array<int64_t, 3> n;
  uint8_t material;
  const double* offset;
  BoundingBox box;
};

// Normalised sampled Gaussian with radius ceil(3 sigma).
std::vector<double> gaussianKernel(double sigma) {
  const int radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<double> weights(2 * static_cast<std::size_t>(radius) + 1);
  double sum = 0;
  for (int t = -radius; t <= radius; ++t) {
    const double w = std::exp(-0.5 * t * t / (sigma * sigma));
    weights[static_cast<std::size_t>(t + radius)] = w;
    sum += w;
  }
  for (double& w : weights) w /= sum;
  return weights;
}

// Per-material box of voxels [low, high] on each axis.
struct VoxelRange {
  std::array<int64_t, 3> low;
  std::array<int64_t, 3> high;
};

std::vector<VoxelRange> materialRanges(const LabelVolume& labels) {
  const std::size_t count = labels.labelValues.size();
  std::vector<VoxelRange> ranges(count);
  for (VoxelRange& r : ranges) {
    r.low = labels.size;
    r.high = {-1, -1, -1};
  }
  const std::array<int64_t, 3>& n = labels.size;
  std::size_t v = 0;
  for (int64_t k = 0; k < n[2]; ++k) {
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t i = 0; i < n[0]; ++i, ++v) {
        VoxelRange& r = ranges[labels.materialOf[v]];
        const int64_t p[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
          r.low[a] = std::min(r.low[a], p[a]);
          r.high[a] = std::max(r.high[a], p[a]);
        }
      }
    }
  }
  return ranges;
}

uint16_t toFraction(float value) {
  // Values are in units of 1 / 65535 already.
  const float clamped = std::min(std::max(value, 0.0f), static_cast<float>(kFullScale));
  return static_cast<uint16_t>(clamped + 0.5f);
}

// Smooths every material's indicator and keeps, per voxel, the two largest values. Each material
// is smoothed only inside its voxel box grown by the kernel radius, outside of which its smoothed
// indicator is 0 (the volume's edges repeat, as the trilinear fields clamp).
std::vector<LabelMaterials::TopTwo> smoothTopTwo(const LabelVolume& labels, double sigma) {
  const std::array<int64_t, 3>& n = labels.size;
  const std::size_t total = static_cast<std::size_t>(labels.voxelCount());
  std::vector<LabelMaterials::TopTwo> top(total);
  std::vector<uint16_t> scratch(total);
  std::vector<float> kernel;
  for (double w : gaussianKernel(sigma)) kernel.push_back(static_cast<float>(w));
  const int64_t radius = static_cast<int64_t>(kernel.size() / 2);
  const std::size_t taps = kernel.size();
  const std::vector<VoxelRange> ranges = materialRanges(labels);
  const int64_t stride[3] = {1, n[0], n[0] * n[1]};
  // One line along i, padded by the radius; one slab of lines for the passes along j and k (its
  // rows along the pass axis, padded by the radius, each row a run along i).
  std::vector<float> line(static_cast<std::size_t>(n[0] + 2 * radius));
  std::vector<float> slab;
  std::vector<float> row;

  for (std::size_t m = 0; m < ranges.size(); ++m) {
    if (ranges[m].high[0] < 0) continue;
    std::array<int64_t, 3> lo, hi;
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::max<int64_t>(0, ranges[m].low[a] - radius);
      hi[a] = std::min<int64_t>(n[a], ranges[m].high[a] + radius + 1);
    }
    // Outside [lo, hi) the smoothed indicator is 0: no voxel of m lies within the kernel there.
    // Beyond the volume the edge samples repeat.
    const auto padded = [&](int64_t at, int64_t count) {
      return std::min(std::max<int64_t>(at - radius, 0), count - 1) + radius;
    };

    // Along i, from the indicator (in units of 1 / 65535).
    for (int64_t k = lo[2]; k < hi[2]; ++k) {
      for (int64_t j = lo[1]; j < hi[1]; ++j) {
        const std::size_t base = static_cast<std::size_t>(j * stride[1] + k * stride[2]);
        std::fill(line.begin(), line.end(), 0.0f);
        bool any = false;
        for (int64_t i = lo[0]; i < hi[0]; ++i) {
          const bool inside = labels.materialOf[base + static_cast<std::size_t>(i)] == m;
          line[static_cast<std::size_t>(i + radius)] = inside ? static_cast<float>(kFullScale) : 0.0f;
          any = any || inside;
        }
        uint16_t* out = scratch.data() + base;
        if (!any) {
          std::fill(out + lo[0], out + hi[0], uint16_t{0});
          continue;
        }
        for (int64_t t = 0; t < radius; ++t) {
          line[static_cast<std::size_t>(t)] = line[static_cast<std::size_t>(radius)];
          line[static_cast<std::size_t>(n[0] + radius + t)] = line[static_cast<std::size_t>(n[0] + radius - 1)];
        }
        for (int64_t i = lo[0]; i < hi[0]; ++i) {
          const float* in = line.data() + i;
          float sum = 0;
          for (std::size_t t = 0; t < taps; ++t) sum += kernel[t] * in[t];
          out[i] = toFraction(sum);
        }
      }
    }

    // Along j, then along k: each slab holds, for one index of the third axis, the rows along
    // the pass axis; each output row is a weighted sum of padded input rows, run along i.
    const int64_t width = hi[0] - lo[0];
    row.assign(static_cast<std::size_t>(width), 0.0f);
    for (int a = 1; a < 3; ++a) {
      const int other = 3 - a;
      const int64_t rows = n[a] + 2 * radius;
      slab.assign(static_cast<std::size_t>(rows * width), 0.0f);
      for (int64_t q = lo[other]; q < hi[other]; ++q) {
        std::fill(slab.begin(), slab.end(), 0.0f);
        for (int64_t r = lo[a]; r < hi[a]; ++r) {
          const uint16_t* in = scratch.data() + static_cast<std::size_t>(r * stride[a] + q * stride[other] + lo[0]);
          float* into = slab.data() + static_cast<std::size_t>((r + radius) * width);
          for (int64_t i = 0; i < width; ++i) into[i] = in[i];
        }
        for (int64_t t = 0; t < radius; ++t) {
          std::copy_n(slab.data() + radius * width, width, slab.data() + t * width);
          std::copy_n(slab.data() + (n[a] + radius - 1) * width, width, slab.data() + (n[a] + radius + t) * width);
        }
        for (int64_t r = lo[a]; r < hi[a]; ++r) {
          std::fill(row.begin(), row.end(), 0.0f);
          for (std::size_t t = 0; t < taps; ++t) {
            const float w = kernel[t];
            const float* in = slab.data() + static_cast<std::size_t>(padded(r + static_cast<int64_t>(t), n[a]) * width);
            for (int64_t i = 0; i < width; ++i) row[static_cast<std::size_t>(i)] += w * in[i];
          }
          uint16_t* out = scratch.data() + static_cast<std::size_t>(r * stride[a] + q * stride[other] + lo[0]);
          for (int64_t i = 0; i < width; ++i) out[i] = toFraction(row[static_cast<std::size_t>(i)]);
        }
      }
    }

    // Merge into the top two; ties keep the earlier (lower) material.
    for (int64_t k = lo[2]; k < hi[2]; ++k) {
      for (int64_t j = lo[1]; j < hi[1]; ++j) {
        for (int64_t i = lo[0]; i < hi[0]; ++i) {
          const std::size_t v = static_cast<std::size_t>(i + n[0] * (j + n[1] * k));
          const uint16_t value = scratch[v];
          if (value == 0) continue;
          LabelMaterials::TopTwo& t = top[v];
          if (value > t.firstValue) {
            t.second = t.first;
            t.secondValue = t.firstValue;
            t.first = static_cast<uint8_t>(m);
            t.firstValue = value;
          } else if (value > t.secondValue) {
            t.second = static_cast<uint8_t>(m);
            t.secondValue = value;
          }
        }
      }
    }
  }
  return top;
}

}  // namespace

LabelMaterials::LabelMaterials(const LabelVolume& labels, double smoothingSigma) : sigma(smoothingSigma) {
  if (!std::isfinite(sigma) || sigma < 0) throw InputError("smoothing must be a finite value of at least 0");
  if (sigma > 0) smoothed = smoothTopTwo(labels, sigma);
  const uint64_t gridNumber = newGridNumber();
  // Sized once: the fields keep pointers into it.
  materialOffsets.assign(labels.labelValues.size(), 0.0);
  std::vector<AbstractScalarField*> pointers;
  for (std::size_t m = 0; m < labels.labelValues.size(); ++m) {
    const uint8_t material = static_cast<uint8_t>(m);
    if (sigma > 0) {
      fields.push_back(std::make_unique<SmoothedIndicatorField>(smoothed.data(), gridNumber, labels.size, material,
                                                                &materialOffsets[m]));
    } else {
      fields.push_back(std::make_unique<IndicatorField>(labels.materialOf.data(), gridNumber, labels.size, material,
                                                        &materialOffsets[m]));
    }
    fields.back()->setName("label " + std::to_string(labels.labelValues[m]));
    pointers.push_back(fields.back().get());
  }
  materialVolume = std::make_unique<Volume>(pointers);
  const std::array<double, 3> s = labels.spacing();
  materialVolume->bounds() = BoundingBox(
      Vector3(0, 0, 0), Vector3(static_cast<double>(labels.size[0]) * s[0], static_cast<double>(labels.size[1]) * s[1],
                                static_cast<double>(labels.size[2]) * s[2]));
}

LabelMaterials::~LabelMaterials() = default;

std::size_t LabelMaterials::bytesPerVoxel() const { return sigma > 0 ? sizeof(TopTwo) : 0; }

std::size_t LabelMaterials::peakBytesPerVoxel() const { return sigma > 0 ? sizeof(TopTwo) + sizeof(uint16_t) : 0; }

}  // namespace Quarvel
