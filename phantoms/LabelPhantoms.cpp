// The phantom label volumes: smoothed random fields with salt noise, nested shells, islands.
#include "phantoms/LabelPhantoms.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace Quarvel::Phantoms {

namespace {

// A fixed linear congruential sequence: the same volumes on every machine.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : state(seed) {}
  double uniform() {
    // The unsigned product wraps modulo 2^32, which is the modulus of the generator.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a sequence are its least random, so 8 are dropped; the other 24 over
    // 2^24 give a value from 0 up to but not including 1.
    return (state >> 8) / 16777216.0;
  }
  // Gives 0 to n - 1 and takes one draw. n must be at least 1, since 0 would give -1.
  int64_t below(int64_t n) { return std::min<int64_t>(n - 1, static_cast<int64_t>(uniform() * n)); }

 private:
  uint32_t state;
};

// i runs fastest, then j, then k: with n = {4, 3, 2}, voxel (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21.
size_t voxelIndex(const std::array<int64_t, 3>& n, int64_t i, int64_t j, int64_t k) {
  return static_cast<size_t>(i + n[0] * (j + n[1] * k));
}

// Smooths a grid along one axis with a sampled Gaussian of sigma voxels, the edges repeated.
void smoothAlong(std::vector<double>& grid, const std::array<int64_t, 3>& n, int axis, double sigma) {
  // Three sigmas on each side: sigma 2.5 gives radius 8 and 17 weights, sigma 1 gives radius 3 and
  // 7.
  const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
  std::vector<double> kernel(2 * static_cast<size_t>(radius) + 1);
  double sum = 0.0;
  for (int t = -radius; t <= radius; ++t) sum += kernel[t + radius] = std::exp(-0.5 * t * t / (sigma * sigma));
  // With weights that sum to 1 a constant grid stays constant.
  for (double& w : kernel) w /= sum;
  const int64_t stride = axis == 0 ? 1 : (axis == 1 ? n[0] : n[0] * n[1]);
  std::vector<double> line(static_cast<size_t>(n[axis]));
  // Visits the first voxel of each line: the loop of the smoothed axis runs once, at 0, and stride
  // then walks along the line.
  for (int64_t k = 0; k < (axis == 2 ? 1 : n[2]); ++k) {
    for (int64_t j = 0; j < (axis == 1 ? 1 : n[1]); ++j) {
      for (int64_t i = 0; i < (axis == 0 ? 1 : n[0]); ++i) {
        const size_t base = voxelIndex(n, i, j, k);
        // The line is copied first because results go back into the grid, where later voxels would
        // otherwise read smoothed neighbours.
        for (int64_t t = 0; t < n[axis]; ++t) line[t] = grid[base + t * stride];
        for (int64_t t = 0; t < n[axis]; ++t) {
          double value = 0.0;
          for (int s = -radius; s <= radius; ++s) {
            const int64_t at = std::clamp<int64_t>(t + s, 0, n[axis] - 1);
            value += kernel[s + radius] * line[at];
          }
          grid[base + t * stride] = value;
        }
      }
    }
  }
}

// Rotation by angle (radians) about a unit axis, applied to v.
Vector3 rotate(const Vector3& v, const Vector3& axis, double angle) {
  // Rodrigues' formula; it preserves lengths only when axis has length 1.
  const double c = std::cos(angle), s = std::sin(angle);
  return v * c + axis.cross(v) * s + axis * (axis.dot(v) * (1.0 - c));
}

void unitFrame(LabelVolume& volume) {
  volume.origin = Vector3(0.5, 0.5, 0.5);
  volume.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
  volume.worldFrame = "unit voxels (phantom)";
}

}  // namespace

// Materials are numbered by ascending label value, since the map is sorted: values 5, 0, 5 give
// labelValues {0, 5}, materialOf {1, 0, 1} and voxelCounts {1, 2}. A material is one byte, so
// values may hold at most 256 distinct labels. They must be in voxelIndex order, and the caller
// sets the geometry.
LabelVolume labelVolumeFromValues(const std::array<int64_t, 3>& size, const std::vector<int64_t>& values) {
  LabelVolume volume;
  volume.size = size;
  std::map<int64_t, uint8_t> index;
  for (const int64_t v : values) index.emplace(v, 0);
  for (auto& [value, material] : index) {
    material = static_cast<uint8_t>(volume.labelValues.size());
    volume.labelValues.push_back(value);
  }
  volume.voxelCounts.assign(volume.labelValues.size(), 0);
  volume.materialOf.reserve(values.size());
  for (const int64_t v : values) {
    const uint8_t m = index[v];
    volume.materialOf.push_back(m);
    ++volume.voxelCounts[m];
  }
  return volume;
}

// Each label from 1 up is a field of three Gaussian bumps, and a voxel takes the label whose field
// is strongest there. The result has i running fastest. labelCount includes the background and
// must be at least 1.
std::vector<uint8_t> bumpSegmentation(const std::array<int, 3>& size, int labelCount) {
  uint32_t state = 2024;
  auto uniform = [&state]() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / 16777216.0;
  };
  struct Bump {
    double x, y, z, inverseWidthSquared;
  };
  const int materials = labelCount - 1;
  std::vector<std::vector<Bump>> bumps(materials);
  const double nx = size[0], ny = size[1], nz = size[2];
  for (auto& list : bumps) {
    for (int b = 0; b < 3; ++b) {
      // Widths span 0.12 to 0.30 of the shortest side. The braces below evaluate left to right, so
      // the draws go to x, y and z in a fixed order.
      const double width = (0.12 + 0.18 * uniform()) * std::min({nx, ny, nz});
      list.push_back({(0.1 + 0.8 * uniform()) * nx, (0.1 + 0.8 * uniform()) * ny, (0.1 + 0.8 * uniform()) * nz,
                      1.0 / (width * width)});
    }
  }
  std::vector<uint8_t> labels(static_cast<size_t>(nx * ny * nz));
  size_t at = 0;
  for (int k = 0; k < size[2]; ++k)
    for (int j = 0; j < size[1]; ++j)
      for (int i = 0; i < size[0]; ++i, ++at) {
        double best = 0.15;  // below this everywhere: background
        int label = 0;
        for (int m = 0; m < materials; ++m) {
          double sum = 0.0;
          for (const Bump& b : bumps[m]) {
            const double d2 = ((i - b.x) * (i - b.x) + (j - b.y) * (j - b.y) + (k - b.z) * (k - b.z)) *
                              b.inverseWidthSquared;
            // Skips terms below exp(-20), about 2e-9, which hardly count against the 0.15
            // threshold.
            if (d2 < 20.0) sum += std::exp(-d2);
          }
          // The comparison is strict, so a tie keeps the lower label.
          if (sum > best) {
            best = sum;
            label = m + 1;
          }
        }
        labels[at] = static_cast<uint8_t>(label);
      }
  return labels;
}

// Each label gets its own smoothed noise field and the highest field wins the voxel; salt then
// changes single voxels. Fewer than 3 labels are raised to 3.
LabelVolume speckledSegmentation(const std::array<int64_t, 3>& size, int labels) {
  labels = std::max(labels, 3);
  const std::array<double, 3> spacing = {1.0, 1.0, 2.5};
  // The fields vary over the same world length on every axis.
  constexpr double kSmoothingWorld = 2.5;
  constexpr double kSaltShare = 0.02;
  const size_t count = static_cast<size_t>(size[0] * size[1] * size[2]);
  Sequence random(19);
  // Lower than any field value, so the first field claims every voxel.
  std::vector<double> best(count, -1e300);
  std::vector<int64_t> values(count, 0);
  std::vector<double> field(count);
  for (int label = 0; label < labels; ++label) {
    for (double& v : field) v = random.uniform();
    // Dividing by the spacing gives sigmas of 2.5, 2.5 and 1 voxels.
    for (int axis = 0; axis < 3; ++axis) smoothAlong(field, size, axis, kSmoothingWorld / spacing[axis]);
    for (size_t v = 0; v < count; ++v) {
      if (field[v] > best[v]) {
        best[v] = field[v];
        values[v] = label;
      }
    }
  }
  const size_t salt = static_cast<size_t>(kSaltShare * static_cast<double>(count));
  for (size_t s = 0; s < salt; ++s) {
    const size_t v = static_cast<size_t>(random.below(static_cast<int64_t>(count)));
    // The shift is 1 to labels - 1, so a hit always changes the label: with 5 labels, value 3 and
    // draw 2 give (3 + 1 + 2) % 5 = 1. A voxel may be hit more than once, so the share is an upper
    // bound.
    values[v] = (values[v] + 1 + random.below(labels - 1)) % labels;
  }
  LabelVolume volume = labelVolumeFromValues(size, values);
  // 1 + 4 + 9 = 14, so this is the unit axis that rotate needs.
  const Vector3 axis = Vector3(1.0, 2.0, 3.0) * (1.0 / std::sqrt(14.0));
  const double angle = 25.0 * M_PI / 180.0;
  // Each direction keeps its voxel spacing as its length, as rotation does not change it.
  volume.directions = {rotate(Vector3(spacing[0], 0, 0), axis, angle), rotate(Vector3(0, spacing[1], 0), axis, angle),
                       rotate(Vector3(0, 0, spacing[2]), axis, angle)};
  volume.origin = Vector3(-40.5, 12.25, -7.0);
  volume.worldFrame = "oblique phantom frame";
  return volume;
}

// Labels run inwards from 0 outside the head to 4 in the core. Sizes of 14 or more keep every
// semi-axis above the largest shrink, 6 voxels; 0.45 * 14 is 6.3.
LabelVolume headPhantom(const std::array<int64_t, 3>& size) {
  const double cx = 0.5 * size[0], cy = 0.5 * size[1], cz = 0.5 * size[2];
  // Semi-axes of the outer surface; each shell's inner surface is the outer one shrunk by its
  // thickness in voxels.
  const double ax = 0.45 * size[0], ay = 0.45 * size[1], az = 0.45 * size[2];
  // Tests the voxel's centre, hence the added halves. It needs no grid bounds, so neighbours off
  // the grid can be asked about too.
  auto inside = [&](double i, double j, double k, double shrink) {
    const double x = (i + 0.5 - cx) / (ax - shrink);
    const double y = (j + 0.5 - cy) / (ay - shrink);
    const double z = (k + 0.5 - cz) / (az - shrink);
    return x * x + y * y + z * z <= 1.0;
  };
  constexpr double kScalp = 3.0;   // skull's outer surface below the scalp's
  constexpr double kSkull = 1.0;   // one voxel
  constexpr double kFluid = 2.0;
  std::vector<int64_t> values(static_cast<size_t>(size[0] * size[1] * size[2]), 0);
  for (int64_t k = 0; k < size[2]; ++k) {
    for (int64_t j = 0; j < size[1]; ++j) {
      for (int64_t i = 0; i < size[0]; ++i) {
        int64_t label = 0;
        if (inside(i, j, k, 0.0)) label = 1;
        if (inside(i, j, k, kScalp)) {
          // The skull: inside its outer surface with a 26-neighbour outside it.
          bool rim = false;
          // The base-3 digits of d are the offsets plus 1: d = 5 is (1, 0, -1), and d = 13 is the
          // voxel itself. Counting diagonal neighbours leaves no label 3 or 4 voxel touching the
          // outside, even at a corner.
          for (int d = 0; d < 27 && !rim; ++d) {
            rim = !inside(i + d % 3 - 1, j + (d / 3) % 3 - 1, k + d / 9 - 1, kScalp);
          }
          label = rim ? 2 : 3;
          if (!rim && inside(i, j, k, kScalp + kSkull + kFluid)) label = 4;
        }
        values[voxelIndex(size, i, j, k)] = label;
      }
    }
  }
  LabelVolume volume = labelVolumeFromValues(size, values);
  unitFrame(volume);
  return volume;
}

LabelVolume islandVolume(const std::array<int64_t, 3>& size) {
  // A 3-voxel box starting at 1 or 2 covers 1 to 3 or 2 to 4 of a slot's 0 to 5, so islands of
  // neighbouring slots never touch.
  constexpr int64_t kSlot = 6;
  Sequence random(27);
  std::vector<int64_t> values(static_cast<size_t>(size[0] * size[1] * size[2]), 0);
  int island = 0;
  // Only whole slots are filled: a side of 20 takes three, and its last two layers stay 0.
  for (int64_t sk = 0; (sk + 1) * kSlot <= size[2]; ++sk) {
    for (int64_t sj = 0; (sj + 1) * kSlot <= size[1]; ++sj) {
      for (int64_t si = 0; (si + 1) * kSlot <= size[0]; ++si, ++island) {
        // Sizes cycle through 1 to 27 and labels through 1 to 3. As 27 is a multiple of 3, a given
        // size always has the same label: 27 voxels go with label 3.
        const int voxels = 1 + island % 27;
        const int64_t label = 1 + island % 3;
        // Grown from the middle of a 3 x 3 x 3 box by random face neighbours inside it; the box
        // sits at a random place in the slot, at least one voxel from its sides.
        const int64_t base[3] = {si * kSlot + 1 + random.below(2), sj * kSlot + 1 + random.below(2),
                                 sk * kSlot + 1 + random.below(2)};
        bool taken[27] = {};
        // 13 = 1 + 3 * 1 + 9 * 1 is the middle of the box.
        taken[13] = true;
        // grown advances only when a voxel is added; unusable draws are simply repeated. While
        // fewer than 27 are taken, some taken voxel has a free face neighbour, so growth cannot
        // get stuck.
        for (int grown = 1; grown < voxels;) {
          const int from = static_cast<int>(random.below(27));
          if (!taken[from]) continue;
          const int axis = static_cast<int>(random.below(3));
          const int step = random.below(2) == 0 ? -1 : 1;
          int c[3] = {from % 3, (from / 3) % 3, from / 9};
          c[axis] += step;
          // Must come before to is computed, or a step off one row would land in the next.
          if (c[axis] < 0 || c[axis] > 2) continue;
          const int to = c[0] + 3 * c[1] + 9 * c[2];
          if (taken[to]) continue;
          taken[to] = true;
          ++grown;
        }
        for (int c = 0; c < 27; ++c) {
          if (taken[c]) values[voxelIndex(size, base[0] + c % 3, base[1] + (c / 3) % 3, base[2] + c / 9)] = label;
        }
      }
    }
  }
  LabelVolume volume = labelVolumeFromValues(size, values);
  unitFrame(volume);
  return volume;
}

}  // namespace Quarvel::Phantoms
