// What the component analysis and the stray-piece step both ask of a tet mesh in a voxel grid's
// frame: which voxel centres a tet's box reaches, whether a tet holds a point, and the tet across a
// face, through the tets around each vertex.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel::TetVoxels {

inline double orient(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return (b - a).dot((c - a).cross(d - a));
}

// The indices of the voxel centres, at (i + 0.5) step, from low to high on one axis of n voxels.
inline void centreRange(double low, double high, double step, int64_t n, int64_t& first, int64_t& last) {
  first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(low / step - 0.5)));
  last = std::min<int64_t>(n - 1, static_cast<int64_t>(std::floor(high / step - 0.5)));
}

// Whether x lies inside the tet p or on its boundary; sign is that of orient(p[0], ..., p[3]).
inline bool holds(const Vector3 p[4], double sign, const Vector3& x) {
  return sign * orient(x, p[1], p[2], p[3]) >= 0 && sign * orient(p[0], x, p[2], p[3]) >= 0 &&
         sign * orient(p[0], p[1], x, p[3]) >= 0 && sign * orient(p[0], p[1], p[2], x) >= 0;
}

// Calls visit(voxel index) for every voxel centre of material `material` (materialOf: one per voxel
// of a grid of size voxels, x fastest, with the given spacing) that tet t of mesh holds, inside or
// on its boundary, row by row; stops early, returning true, when visit does.
template <typename Visit>
bool visitHeldCentres(const std::array<int64_t, 3>& size, const uint8_t* materialOf, int32_t material,
                      const std::array<double, 3>& spacing, const IndexedTetMesh& mesh, size_t t, const Visit& visit) {
  const std::array<int32_t, 4>& c = mesh.tets[t];
  const Vector3 p[4] = {mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
  int64_t first[3], last[3];
  for (int a = 0; a < 3; ++a) {
    centreRange(std::min({p[0][a], p[1][a], p[2][a], p[3][a]}), std::max({p[0][a], p[1][a], p[2][a], p[3][a]}),
                spacing[a], size[a], first[a], last[a]);
  }
  const double sign = orient(p[0], p[1], p[2], p[3]) < 0 ? -1.0 : 1.0;
  for (int64_t k = first[2]; k <= last[2]; ++k) {
    for (int64_t j = first[1]; j <= last[1]; ++j) {
      for (int64_t i = first[0]; i <= last[0]; ++i) {
        const int64_t v = i + size[0] * (j + size[1] * k);
        if (materialOf[v] == material &&
            holds(p, sign, Vector3((i + 0.5) * spacing[0], (j + 0.5) * spacing[1], (k + 0.5) * spacing[2])) &&
            visit(v)) {
          return true;
        }
      }
    }
  }
  return false;
}

// The tets around each vertex: around[first[v]] to around[first[v + 1] - 1], in no fixed order.
struct VertexTets {
  std::vector<int32_t> first;
  std::vector<int32_t> around;

  // The tets of mesh whose label counted() holds, listed on the runner's threads.
  template <typename Counted>
  VertexTets(const IndexedTetMesh& mesh, const ParallelRunner& runner, const Counted& counted) {
    constexpr size_t kTetsPerRange = 8192;
    const size_t vertices = mesh.points.size();
    const size_t tets = mesh.tets.size();
    std::vector<std::atomic<int32_t>> cursor(vertices + 1);
    runner.forEach(vertices + 1, kTetsPerRange, [&](size_t v) { cursor[v].store(0, std::memory_order_relaxed); });
    runner.forEach(tets, kTetsPerRange, [&](size_t t) {
      if (!counted(mesh.labels[t])) return;
      for (const int32_t v : mesh.tets[t]) cursor[static_cast<size_t>(v) + 1].fetch_add(1, std::memory_order_relaxed);
    });
    first.assign(vertices + 1, 0);
    for (size_t v = 1; v <= vertices; ++v) first[v] = first[v - 1] + cursor[v].load(std::memory_order_relaxed);
    runner.forEach(vertices, kTetsPerRange, [&](size_t v) { cursor[v].store(first[v], std::memory_order_relaxed); });
    around.resize(static_cast<size_t>(first[vertices]));
    runner.forEach(tets, kTetsPerRange, [&](size_t t) {
      if (!counted(mesh.labels[t])) return;
      for (const int32_t v : mesh.tets[t]) {
        around[static_cast<size_t>(cursor[static_cast<size_t>(v)].fetch_add(1, std::memory_order_relaxed))] =
            static_cast<int32_t>(t);
      }
    });
  }

  // The listed tet other than t on the face of t opposite its corner skip, or -1: looked for among
  // the tets around the face's corner with the fewest. A face has at most two tets.
  int32_t across(const IndexedTetMesh& mesh, size_t t, int skip) const {
    const std::array<int32_t, 4>& c = mesh.tets[t];
    int32_t face[3];
    int n = 0;
    for (int corner = 0; corner < 4; ++corner) {
      if (corner != skip) face[n++] = c[corner];
    }
    int pick = 0;
    for (int q = 1; q < 3; ++q) {
      if (first[face[q] + 1] - first[face[q]] < first[face[pick] + 1] - first[face[pick]]) pick = q;
    }
    const int32_t u0 = face[(pick + 1) % 3], u1 = face[(pick + 2) % 3];
    for (int32_t a = first[face[pick]], end = first[face[pick] + 1]; a < end; ++a) {
      const int32_t other = around[static_cast<size_t>(a)];
      if (other == static_cast<int32_t>(t)) continue;
      const std::array<int32_t, 4>& d = mesh.tets[other];
      const bool has0 = d[0] == u0 || d[1] == u0 || d[2] == u0 || d[3] == u0;
      const bool has1 = d[0] == u1 || d[1] == u1 || d[2] == u1 || d[3] == u1;
      if (has0 && has1) return other;
    }
    return -1;
  }
};

}  // namespace Quarvel::TetVoxels
