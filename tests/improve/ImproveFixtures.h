// Compact tet meshes built in code for the improvement and quality tests: a Kuhn grid of unit
// cubes with labels from a rule, and a jitter that spoils its tets while keeping every vertex on
// the planes it must stay on.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "mesh/IndexedTetMesh.h"
#include "tests/support/CubeRowMesh.h"
#include "tests/support/MeshChecks.h"

namespace ImproveFixtures {

// n^3 unit cubes over [0, n]^3, six tets per cube around its main diagonal, every tet positive;
// each tet's label is label(centroid).
inline IndexedTetMesh kuhnGrid(int n, const std::function<int(const Vector3&)>& label) {
  IndexedTetMesh mesh = testsupport::cubeGrid(n, n, n, [](int, int, int) { return 0; });
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const std::array<int32_t, 4>& c = mesh.tets[t];
    const std::vector<Vector3>& p = mesh.points;
    mesh.labels[t] = label((p[c[0]] + p[c[1]] + p[c[2]] + p[c[3]]) * 0.25);
  }
  return mesh;
}

// Moves each vertex by a fixed pseudo-random offset of at most `amount` per axis, except along the
// axes keep(p) names (true = keep that coordinate).
inline void jitter(IndexedTetMesh& mesh, double amount, const std::function<std::array<bool, 3>(const Vector3&)>& keep) {
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<double>((state >> 8) & 0xffff) / 65535.0 * 2.0 - 1.0;
  };
  for (Vector3& p : mesh.points) {
    const std::array<bool, 3> fixed = keep(p);
    for (int axis = 0; axis < 3; ++axis) {
      const double offset = next() * amount;
      if (!fixed[axis]) p[axis] += offset;
    }
  }
}

// Box planes of [0, n]^3 and the given interface planes are kept.
inline std::function<std::array<bool, 3>(const Vector3&)> keepPlanes(int n, std::vector<double> xPlanes = {},
                                                                      std::vector<double> yPlanes = {}) {
  return [n, xPlanes, yPlanes](const Vector3& p) {
    std::array<bool, 3> fixed{};
    for (int axis = 0; axis < 3; ++axis) fixed[axis] = p[axis] == 0.0 || p[axis] == n;
    for (double x : xPlanes) fixed[0] = fixed[0] || p.x == x;
    for (double y : yPlanes) fixed[1] = fixed[1] || p.y == y;
    return fixed;
  };
}

inline MeshChecks::TetSoup toSoup(const IndexedTetMesh& mesh) {
  MeshChecks::TetSoup soup;
  soup.points = mesh.points;
  for (const auto& t : mesh.tets) soup.tets.push_back({t[0], t[1], t[2], t[3]});
  soup.labels.assign(mesh.labels.begin(), mesh.labels.end());
  return soup;
}

// Smallest and largest dihedral angle (degrees) of the mesh, by the independent check helper.
inline std::pair<double, double> angleRange(const IndexedTetMesh& mesh) {
  static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                       {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  double low = 180.0;
  double high = 0.0;
  for (const auto& t : mesh.tets) {
    for (const auto& e : kEdges) {
      const double angle = MeshChecks::dihedralDegrees(mesh.points[t[e[0]]], mesh.points[t[e[1]]],
                                                       mesh.points[t[e[2]]], mesh.points[t[e[3]]]);
      low = std::min(low, angle);
      high = std::max(high, angle);
    }
  }
  return {low, high};
}

// Volume of the tets of one label.
inline double labelVolume(const IndexedTetMesh& mesh, int label) {
  double sum = 0.0;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.labels[t] != label) continue;
    const auto& c = mesh.tets[t];
    sum += MeshChecks::determinant(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]) / 6.0;
  }
  return sum;
}

}  // namespace ImproveFixtures
