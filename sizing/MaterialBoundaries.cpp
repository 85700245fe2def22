// Labelling, interface detection with the Newton interface distance, and the medial search of the
// sizing-field builder.
#include "sizing/MaterialBoundaries.h"

#include <algorithm>
#include <cmath>

#include "geometry/ParallelRunner.h"
#include "sizing/Constants.h"
#include "sizing/SizingField.h"

namespace {

// Face neighbours, always visited in this order.
constexpr int kNeighbourSteps[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};

VoxelTriple shifted(const VoxelTriple& v, int axis, int steps) {
  VoxelTriple result = v;
  if (axis == 0) result.x += steps;
  if (axis == 1) result.y += steps;
  if (axis == 2) result.z += steps;
  return result;
}

// Volume coordinate of a voxel-unit coordinate: rounded to single precision, divided by the scale
// in double, rounded to single precision again.
float toVolumeCoordinate(double voxelCoordinate, double scale) {
  const float rounded = static_cast<float>(voxelCoordinate);
  return static_cast<float>(static_cast<double>(rounded) / scale);
}

Vector3 withComponent(const Vector3& p, int axis, double delta) {
  Vector3 result = p;
  result[axis] += delta;
  return result;
}

// Runs body(begin, end) over [0, count) on up to `threads` threads, each range a whole number of
// `grain` items; with one thread, in order on the caller's thread.
template <typename Body>
void forEachRange(int threads, int count, int grain, const Body& body) {
  if (count <= 0) {
    body(0, count);
    return;
  }
  Quarvel::ParallelRunner(threads).forEachRange(
      static_cast<size_t>(count), static_cast<size_t>(grain),
      [&](size_t begin, size_t end) { body(static_cast<int>(begin), static_cast<int>(end)); });
}

}  // namespace

int dominantMaterial(const Quarvel::AbstractVolume& volume, float x, float y, float z) {
  const int count = volume.numberOfMaterials();
  if (count < 1) return 0;
  float best = volume.valueAt(x, y, z, 0);
  int result = 0;
  for (int m = 1; m < count; ++m) {
    const float candidate = volume.valueAt(x, y, z, m);
    if (candidate > best) {
      best = candidate;
      result = m;
    }
  }
  return result;
}

double centredSecondDifference(const VoxelMesh& distance, const VoxelTriple& v, int axis) {
  return distance.value(shifted(v, axis, -1)) - 2.0 * distance.value(v) + distance.value(shifted(v, axis, 1));
}

double straddlingSecondDifference(const VoxelMesh& distance, const VoxelTriple& v, int axis) {
  return distance.value(shifted(v, axis, -1)) - distance.value(v) - distance.value(shifted(v, axis, 1)) +
         distance.value(shifted(v, axis, 2));
}

void SizingFieldBuilder::labelVoxels() {
  const int nx = gridSize[0];
  const int ny = gridSize[1];
  const int nz = gridSize[2];
  materialLabels.assign(distanceGrid.voxelCount(), 0);
  const int count = volume.numberOfMaterials();
  if (count < 1) return;
  // The sample coordinates of each axis, and for every grid material the trilinear weights of
  // each coordinate: a voxel's value then costs eight reads and no virtual call.
  const int sizes[3] = {nx, ny, nz};
  std::vector<float> coordinates[3];
  for (int axis = 0; axis < 3; ++axis) {
    coordinates[axis].resize(static_cast<std::size_t>(sizes[axis]));
    for (int i = 0; i < sizes[axis]; ++i) coordinates[axis][i] = static_cast<float>((i + 0.5) / scale);
  }
  using Weights = Quarvel::VolumeSampler::AxisWeights;
  std::vector<std::vector<Weights>> weights(static_cast<std::size_t>(count) * 3);
  std::vector<char> grid(static_cast<std::size_t>(count));
  for (int m = 0; m < count; ++m) {
    grid[m] = sampler.isGrid(m) ? 1 : 0;
    if (!grid[m]) continue;
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<Weights>& table = weights[static_cast<std::size_t>(m) * 3 + axis];
      table.reserve(coordinates[axis].size());
      for (float c : coordinates[axis]) table.push_back(sampler.axisWeights(m, axis, c));
    }
  }
  const auto valueAt = [&](int m, int i, int j, int k) {
    if (grid[m]) {
      const std::size_t base = static_cast<std::size_t>(m) * 3;
      return sampler.gridValue(m, weights[base][i], weights[base + 1][j], weights[base + 2][k]);
    }
    return sampler.valueAt(coordinates[0][i], coordinates[1][j], coordinates[2][k], m);
  };
  // Each label depends on its own voxel only, so the visiting order is free. Material grids are
  // usually stored x fastest while the labels are z fastest: blocks of a few z values swept with x
  // inside keep both the samples and the labels being written in cache.
  // Threads take whole rows of y: every label is written by one thread only.
  constexpr int kBlockDepth = 16;
  forEachRange(threads, ny, 1, [&](int jBegin, int jEnd) {
  for (int k0 = 0; k0 < nz; k0 += kBlockDepth) {
    const int k1 = std::min(nz, k0 + kBlockDepth);
    for (int j = jBegin; j < jEnd; ++j) {
      for (int i = 0; i < nx; ++i) {
        int* labels = &materialLabels[distanceGrid.indexOf(i, j, 0)];
        for (int k = k0; k < k1; ++k) {
          // Strictly greater: ties keep the lower material, and a NaN never wins.
          float best = valueAt(0, i, j, k);
          int result = 0;
          for (int m = 1; m < count; ++m) {
            const float candidate = valueAt(m, i, j, k);
            if (candidate > best) {
              best = candidate;
              result = m;
            }
          }
          labels[k] = result;
        }
      }
    }
  }
  });
}

void SizingFieldBuilder::detectInterfaces() {
  const int nx = gridSize[0];
  const int ny = gridSize[1];
  const int nz = gridSize[2];
  boundaryVoxels.clear();
  boundaryMarks.assign(distanceGrid.voxelCount(), 0);
  // One list per x slab, joined in slab order: x is the outermost loop, so the joined list is in
  // the discovery order whatever the number of threads. A voxel's mark and distance are written
  // by the slab that holds it only.
  std::vector<VoxelList> slabs(static_cast<std::size_t>(std::max(nx, 0)));
  forEachRange(threads, nx, 1, [&](int iBegin, int iEnd) {
    for (int i = iBegin; i < iEnd; ++i) detectInterfacesInSlab(i, ny, nz, slabs[static_cast<std::size_t>(i)]);
  });
  std::size_t total = 0;
  for (const VoxelList& slab : slabs) total += slab.size();
  boundaryVoxels.reserve(total);
  for (VoxelList& slab : slabs) {
    boundaryVoxels.insert(boundaryVoxels.end(), slab.begin(), slab.end());
    VoxelList().swap(slab);
  }
}

void SizingFieldBuilder::detectInterfacesInSlab(int i, int ny, int nz, VoxelList& found) {
  for (int j = 0; j < ny; ++j) {
    for (int k = 0; k < nz; ++k) {
      const VoxelTriple v{i, j, k};
      const std::size_t index = distanceGrid.indexOf(v);
      const int own = materialLabels[index];
      // The distance depends on the voxel and the two materials only: neighbours of a
      // material already met reuse its search.
      int searched[6];
      double distances[6];
      int searchCount = 0;
      for (const auto& step : kNeighbourSteps) {
        const VoxelTriple n{i + step[0], j + step[1], k + step[2]};
        if (!distanceGrid.containsVoxel(n)) continue;
        const int other = materialLabels[distanceGrid.indexOf(n)];
        if (other == own) continue;
        int known = 0;
        while (known < searchCount && searched[known] != other) ++known;
        if (known == searchCount) {
          searched[searchCount] = other;
          distances[searchCount] = interfaceDistance(v, own, other);
          ++searchCount;
        }
        const double d = distances[known];
        found.push_back(v);
        boundaryMarks[index] = 1;
        if (d < distanceGrid.value(v)) distanceGrid.setValue(v, d);
      }
    }
  }
}

float SizingFieldBuilder::materialDifference(const Vector3& p, int ownMaterial, int otherMaterial) const {
  const float x = toVolumeCoordinate(p.x, scale);
  const float y = toVolumeCoordinate(p.y, scale);
  const float z = toVolumeCoordinate(p.z, scale);
  const float own = sampler.valueAt(x, y, z, ownMaterial);
  const float other = sampler.valueAt(x, y, z, otherMaterial);
  return own - other;
}

double SizingFieldBuilder::interfaceDistance(const VoxelTriple& voxel, int ownMaterial, int otherMaterial) const {
  using namespace SizingConstants;
  // The voxel's lower corner in voxel units, not its centre.
  const Vector3 start(voxel.x, voxel.y, voxel.z);
  Vector3 p = start;
  float f = materialDifference(p, ownMaterial, otherMaterial);
  int iterations = 0;
  // A NaN value fails the test and ends the search where it stands.
  while (std::fabs(f) > kNewtonTolerance) {
    if (iterations == kNewtonMaxIterations) break;
    ++iterations;
    Vector3 gradient;
    for (int axis = 0; axis < 3; ++axis) {
      const float plus = materialDifference(withComponent(p, axis, kGradientStep), ownMaterial, otherMaterial);
      const float minus = materialDifference(withComponent(p, axis, -kGradientStep), ownMaterial, otherMaterial);
      // One-sided difference on the side where F is smaller; differences of the two floats.
      gradient[axis] = minus > plus ? (plus - f) / kGradientStep : (f - minus) / kGradientStep;
    }
    if (gradient.length() <= kMinGradientLength) break;
    Vector3 move = gradient * -static_cast<double>(f);
    move /= gradient.dot(gradient);
    p += move;
    f = materialDifference(p, ownMaterial, otherMaterial);
  }
  return (p - start).length();
}

void SizingFieldBuilder::findMedialVoxels() {
  using namespace SizingConstants;
  const int nx = gridSize[0];
  const int ny = gridSize[1];
  const int nz = gridSize[2];
  const VoxelMesh& d = distanceGrid;
  ridgeMeasure.assign(d.voxelCount(), 0.0);
  medialVoxels.clear();

  // First pass: voxels with all six neighbours inside; a sharp crest is medial.
  for (int i = 1; i <= nx - 2; ++i) {
    for (int j = 1; j <= ny - 2; ++j) {
      for (int k = 1; k <= nz - 2; ++k) {
        const VoxelTriple v{i, j, k};
        const std::size_t index = d.indexOf(v);
        if (d.value(v) < kMinMedialDistance || boundaryMarks[index]) continue;
        const double dxx = centredSecondDifference(d, v, 0);
        const double dyy = centredSecondDifference(d, v, 1);
        const double dzz = centredSecondDifference(d, v, 2);
        ridgeMeasure[index] = dxx * dxx + dyy * dyy + dzz * dzz;
        if (ridgeMeasure[index] > kCrestThreshold) {
          medialVoxels.push_back(v);
          featureGrid.setValue(v, kCrestFeature);
        }
      }
    }
  }

  // Second pass: a two-voxel plateau, seen by a second difference that straddles the pair. It
  // reads first-pass measures only; v + 2e must stay inside, hence the narrower range.
  for (int i = 1; i <= nx - 3; ++i) {
    for (int j = 1; j <= ny - 3; ++j) {
      for (int k = 1; k <= nz - 3; ++k) {
        const VoxelTriple v{i, j, k};
        const std::size_t index = d.indexOf(v);
        if (boundaryMarks[index] || d.value(v) < kMinMedialDistance) continue;
        if (ridgeMeasure[index] < kPlateauLow || ridgeMeasure[index] > kCrestThreshold) continue;
        for (int axis = 0; axis < 3; ++axis) {
          const VoxelTriple partner = shifted(v, axis, 1);
          if (!(ridgeMeasure[d.indexOf(partner)] > kPartnerThreshold)) continue;
          double terms[3];
          for (int other = 0; other < 3; ++other) {
            terms[other] = other == axis ? straddlingSecondDifference(d, v, axis) : centredSecondDifference(d, v, other);
          }
          const double sum = terms[0] * terms[0] + terms[1] * terms[1] + terms[2] * terms[2];
          if (sum > kCrestThreshold) {
            medialVoxels.push_back(v);
            medialVoxels.push_back(partner);
            featureGrid.setValue(v, kPlateauFeature);
            featureGrid.setValue(partner, kPlateauFeature);
          }
        }
      }
    }
  }
}
