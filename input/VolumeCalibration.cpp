// Volume-faithful material functions: the offsets that make each material's supersampled
// dominant region hold its voxel count, found by a safeguarded secant step per material.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "geometry/ParallelRunner.h"
#include "input/LabelMaterials.h"

namespace Quarvel {

namespace {

constexpr int kSamples = kCalibrationSamples;
constexpr int kSubPoints = kSamples * kSamples * kSamples;
// Secant rounds at most, and when a material counts as fitted: within this share of its voxels
// (or one sub-sample, for the smallest).
constexpr int kMaximumRounds = 10;
constexpr double kTolerance = 1e-3;

// One material's value at a corner of a dual cell.
struct CornerValue {
  uint8_t corner;
  uint8_t material;
  double value;
};

// The dual cells (the boxes between eight voxel centres) of a label grid that hold more than one
// material, and the sub-sample counts of the others, which do not depend on the offsets while
// those stay within kMaximumOffset: a point among eight centres of one material has that
// material at 1 and every other at 0, and no offset difference reaches 1.
class Supersampler {
 public:
  Supersampler(const LabelVolume& labels, const std::vector<LabelMaterials::TopTwo>& smoothedGrid,
               const ParallelRunner& workers)
      : n(labels.size), materials(labels.labelValues.size()), runner(workers) {
    grid = labels.materialOf.data();
    top = smoothedGrid.empty() ? nullptr : smoothedGrid.data();
    for (int p = 0; p < kSubPoints; ++p) {
      const double t[3] = {(p % kSamples + 0.5) / kSamples, ((p / kSamples) % kSamples + 0.5) / kSamples,
                           (p / (kSamples * kSamples) + 0.5) / kSamples};
      for (int c = 0; c < 8; ++c) {
        weights[p][c] = (c & 1 ? t[0] : 1 - t[0]) * (c & 2 ? t[1] : 1 - t[1]) * (c & 4 ? t[2] : 1 - t[2]);
      }
    }
    // Dual cell d on an axis lies between voxel centres d and d + 1, from -1 to n - 1; the ones
    // at the ends hold only the half of their sub-points inside the volume.
    const size_t slabs = static_cast<size_t>(n[2] + 1);
    std::vector<std::vector<int64_t>> uniformBySlab(slabs, std::vector<int64_t>(materials, 0));
    std::vector<std::vector<int64_t>> mixedBySlab(slabs);
    runner.forEach(slabs, 1, [&](size_t slab) {
      const int64_t dk = static_cast<int64_t>(slab) - 1;
      CornerValue values[16];
      for (int64_t dj = -1; dj < n[1]; ++dj) {
        for (int64_t di = -1; di < n[0]; ++di) {
          const int count = cornerValues(di, dj, dk, values);
          bool single = true;
          for (int e = 1; e < count; ++e) single = single && values[e].material == values[0].material;
          if (single) {
            uniformBySlab[slab][values[0].material] += subPointCount(di, dj, dk);
          } else {
            mixedBySlab[slab].push_back(cellKey(di, dj, dk));
          }
        }
      }
    });
    uniform.assign(materials, 0);
    for (size_t s = 0; s < slabs; ++s) {
      for (size_t m = 0; m < materials; ++m) uniform[m] += uniformBySlab[s][m];
      mixed.insert(mixed.end(), mixedBySlab[s].begin(), mixedBySlab[s].end());
    }
  }

  // Sub-samples per material with these offsets.
  std::vector<int64_t> counts(const std::vector<double>& offsets) const {
    // The material a point with none of the cell's materials would take: the largest offset.
    std::vector<size_t> byOffset(materials);
    for (size_t m = 0; m < materials; ++m) byOffset[m] = m;
    std::stable_sort(byOffset.begin(), byOffset.end(), [&](size_t a, size_t b) { return offsets[a] > offsets[b]; });
    constexpr size_t kCellsPerChunk = 4096;
    const size_t chunks = ParallelRunner::chunkCount(mixed.size(), kCellsPerChunk);
    std::vector<std::vector<int64_t>> perChunk(chunks);
    runner.forEachChunk(mixed.size(), kCellsPerChunk, [&](size_t chunk, size_t begin, size_t end) {
      std::vector<int64_t>& out = perChunk[chunk];
      out.assign(materials, 0);
      CornerValue values[16];
      uint8_t present[16];
      double sum[16];
      for (size_t i = begin; i < end; ++i) {
        int64_t di, dj, dk;
        cellOf(mixed[i], di, dj, dk);
        const int count = cornerValues(di, dj, dk, values);
        int distinct = 0;
        for (int e = 0; e < count; ++e) {
          if (std::find(present, present + distinct, values[e].material) == present + distinct) {
            present[distinct++] = values[e].material;
          }
        }
        std::sort(present, present + distinct);
        // Each corner entry's place among the present materials, found once per cell.
        uint8_t place[16];
        for (int e = 0; e < count; ++e) {
          place[e] = static_cast<uint8_t>(std::find(present, present + distinct, values[e].material) - present);
        }
        size_t absent = materials;
        for (size_t m : byOffset) {
          if (std::find(present, present + distinct, m) == present + distinct) {
            absent = m;
            break;
          }
        }
        int range[3][2];
        subPointRange(di, n[0], range[0]);
        subPointRange(dj, n[1], range[1]);
        subPointRange(dk, n[2], range[2]);
        for (int c = range[2][0]; c < range[2][1]; ++c) {
          for (int b = range[1][0]; b < range[1][1]; ++b) {
            for (int a = range[0][0]; a < range[0][1]; ++a) {
              const double* w = weights[a + kSamples * (b + kSamples * c)];
              for (int u = 0; u < distinct; ++u) sum[u] = offsets[present[u]];
              for (int e = 0; e < count; ++e) sum[place[e]] += w[values[e].corner] * values[e].value;
              // Ties keep the lower material, as the volume's dominant material does.
              int best = 0;
              for (int u = 1; u < distinct; ++u) {
                if (sum[u] > sum[best]) best = u;
              }
              size_t winner = present[best];
              if (absent < materials &&
                  (offsets[absent] > sum[best] || (offsets[absent] == sum[best] && absent < winner))) {
                winner = absent;
              }
              ++out[winner];
            }
          }
        }
      }
    });
    std::vector<int64_t> total = uniform;
    for (const std::vector<int64_t>& c : perChunk) {
      for (size_t m = 0; m < materials; ++m) total[m] += c[m];
    }
    return total;
  }

 private:
  static void subPointRange(int64_t d, int64_t count, int range[2]) {
    range[0] = d < 0 ? kSamples / 2 : 0;
    range[1] = d >= count - 1 ? kSamples / 2 : kSamples;
  }
  int64_t subPointCount(int64_t di, int64_t dj, int64_t dk) const {
    int r[3][2];
    subPointRange(di, n[0], r[0]);
    subPointRange(dj, n[1], r[1]);
    subPointRange(dk, n[2], r[2]);
    return int64_t{r[0][1] - r[0][0]} * (r[1][1] - r[1][0]) * (r[2][1] - r[2][0]);
  }
  uint64_t cellKey(int64_t di, int64_t dj, int64_t dk) const {
    return static_cast<uint64_t>((di + 1) + (n[0] + 1) * ((dj + 1) + (n[1] + 1) * (dk + 1)));
  }
  void cellOf(uint64_t key, int64_t& di, int64_t& dj, int64_t& dk) const {
    const int64_t k = static_cast<int64_t>(key);
    di = k % (n[0] + 1) - 1;
    dj = (k / (n[0] + 1)) % (n[1] + 1) - 1;
    dk = k / ((n[0] + 1) * (n[1] + 1)) - 1;
  }
  // The materials at the eight corners (clamped to the grid), with their values.
  int cornerValues(int64_t di, int64_t dj, int64_t dk, CornerValue* out) const {
    int count = 0;
    for (int c = 0; c < 8; ++c) {
      const int64_t i = std::clamp<int64_t>(di + (c & 1), 0, n[0] - 1);
      const int64_t j = std::clamp<int64_t>(dj + ((c >> 1) & 1), 0, n[1] - 1);
      const int64_t k = std::clamp<int64_t>(dk + ((c >> 2) & 1), 0, n[2] - 1);
      const size_t v = static_cast<size_t>(i + n[0] * (j + n[1] * k));
      if (top == nullptr) {
        out[count++] = {static_cast<uint8_t>(c), grid[v], 1.0};
        continue;
      }
      const LabelMaterials::TopTwo& t = top[v];
      if (t.firstValue > 0) out[count++] = {static_cast<uint8_t>(c), t.first, t.firstValue / 65535.0};
      if (t.secondValue > 0) out[count++] = {static_cast<uint8_t>(c), t.second, t.secondValue / 65535.0};
      if (t.firstValue == 0) out[count++] = {static_cast<uint8_t>(c), t.first, 0.0};
    }
    return count;
  }

  std::array<int64_t, 3> n;
  size_t materials;
  const ParallelRunner& runner;
  const uint8_t* grid = nullptr;
  const LabelMaterials::TopTwo* top = nullptr;
  double weights[kSubPoints][8];
  std::vector<int64_t> uniform;
  std::vector<uint64_t> mixed;
};

// Voxel faces between a voxel of the material and one of another, per material: how fast its
// volume grows with its offset (an offset step d moves its interfaces by about d / 2 voxels, and
// its neighbours' offsets tend to move the other way by as much).
std::vector<double> interfaceFaces(const LabelVolume& labels) {
  std::vector<double> faces(labels.labelValues.size(), 0.0);
  const std::array<int64_t, 3>& n = labels.size;
  const int64_t stride[3] = {1, n[0], n[0] * n[1]};
  size_t v = 0;
  for (int64_t k = 0; k < n[2]; ++k) {
    for (int64_t j = 0; j < n[1]; ++j) {
      for (int64_t i = 0; i < n[0]; ++i, ++v) {
        const int64_t at[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
          if (at[a] + 1 >= n[a]) continue;
          const uint8_t p = labels.materialOf[v], q = labels.materialOf[v + static_cast<size_t>(stride[a])];
          if (p == q) continue;
          faces[p] += 1.0;
          faces[q] += 1.0;
        }
      }
    }
  }
  return faces;
}

std::vector<double> percentErrors(const std::vector<int64_t>& counts, const LabelVolume& labels) {
  std::vector<double> errors(counts.size(), 0.0);
  for (size_t m = 0; m < counts.size(); ++m) {
    const double target = static_cast<double>(labels.voxelCounts[m]) * kSubPoints;
    errors[m] = target > 0 ? (static_cast<double>(counts[m]) - target) / target * 100.0 : 0.0;
  }
  return errors;
}

double worstOf(const std::vector<double>& errors) {
  double worst = 0.0;
  for (double e : errors) worst = std::max(worst, std::fabs(e));
  return worst;
}

}  // namespace

std::vector<double> LabelMaterials::supersampledVolumes(const LabelVolume& labels, int threads) const {
  const ParallelRunner runner(threads);
  const Supersampler sampler(labels, smoothed, runner);
  const std::vector<int64_t> counts = sampler.counts(materialOffsets);
  std::vector<double> volumes(counts.size());
  for (size_t m = 0; m < counts.size(); ++m) volumes[m] = static_cast<double>(counts[m]) / kSubPoints;
  return volumes;
}

VolumeCalibration LabelMaterials::calibrate(const LabelVolume& labels, int threads) {
  const ParallelRunner runner(threads);
  const Supersampler sampler(labels, smoothed, runner);
  const size_t materials = materialOffsets.size();
  const std::vector<double> faces = interfaceFaces(labels);
  std::vector<double> offsets(materials, 0.0);
  std::vector<int64_t> counts = sampler.counts(offsets);

  VolumeCalibration result;
  result.errorBefore = percentErrors(counts, labels);
  result.worstBefore = worstOf(result.errorBefore);
  // Per material, the offsets known to give too little and too much (the volume grows with the
  // material's own offset, though the others' steps shift it too); a secant step that leaves
  // the bracket is replaced by its middle. The best round by its worst error is kept: the volumes
  // are step functions of the offsets (sub-samples flip in whole planes where an interface runs
  // along the grid), and a step can make them worse.
  std::vector<double> low(materials, -kMaximumOffset), high(materials, kMaximumOffset);
  std::vector<double> previousOffsets = offsets;
  std::vector<int64_t> previousCounts = counts;
  std::vector<double> bestOffsets = offsets;
  std::vector<int64_t> bestCounts = counts;
  double bestWorst = result.worstBefore;
  for (int round = 0; round < kMaximumRounds; ++round) {
    bool fitted = true;
    std::vector<double> next = offsets;
    for (size_t m = 0; m < materials; ++m) {
      const double target = static_cast<double>(labels.voxelCounts[m]) * kSubPoints;
      const double miss = target - static_cast<double>(counts[m]);
      if (std::fabs(miss) <= std::max(1.0, kTolerance * target)) continue;
      fitted = false;
      if (miss > 0) {
        low[m] = std::max(low[m], offsets[m]);
      } else {
        high[m] = std::min(high[m], offsets[m]);
      }
      // Sub-samples per unit offset: the interface estimate, or the secant through the last two
      // rounds where it is of the same sign and within a factor of four of it.
      const double estimate = std::max(1.0, faces[m]) * kSubPoints;
      double slope = estimate;
      const double step = offsets[m] - previousOffsets[m];
      if (step != 0.0) {
        const double secant = static_cast<double>(counts[m] - previousCounts[m]) / step;
        if (secant > 0.25 * estimate && secant < 4.0 * estimate) slope = secant;
      }
      double candidate = offsets[m] + miss / slope;
      if (!(candidate > low[m] && candidate < high[m])) candidate = 0.5 * (low[m] + high[m]);
      next[m] = std::clamp(candidate, -kMaximumOffset, kMaximumOffset);
    }
    if (fitted || next == offsets) break;
    previousOffsets = offsets;
    previousCounts = counts;
    offsets = next;
    counts = sampler.counts(offsets);
    result.rounds = round + 1;
    const double worst = worstOf(percentErrors(counts, labels));
    if (worst < bestWorst) {
      bestWorst = worst;
      bestOffsets = offsets;
      bestCounts = counts;
    }
  }
  offsets = bestOffsets;
  counts = bestCounts;
  // In place: the fields point into this list.
  std::copy(offsets.begin(), offsets.end(), materialOffsets.begin());
  result.offsets = offsets;
  result.errorAfter = percentErrors(counts, labels);
  result.worstAfter = worstOf(result.errorAfter);
  return result;
}

}  // namespace Quarvel
