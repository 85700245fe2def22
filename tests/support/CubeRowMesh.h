// Small conforming tet meshes for the writers' tests and benchmarks: unit cubes in a grid, each
// cut into the six tets around its main diagonal (neighbouring cubes share their faces'
// triangles). Every tet is positive.
#pragma once

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "mesh/IndexedTetMesh.h"
#include "output/MeshFile.h"

namespace testsupport {

// nx x ny x nz unit cubes, cube (i, j, k) of material materialOf(i, j, k), six positive tets
// each around its main diagonal.
inline IndexedTetMesh cubeGrid(int nx, int ny, int nz, const std::function<int32_t(int, int, int)>& materialOf) {
  IndexedTetMesh mesh;
  auto index = [nx, ny](int i, int j, int k) { return static_cast<int32_t>(i + (nx + 1) * (j + (ny + 1) * k)); };
  for (int k = 0; k <= nz; ++k)
    for (int j = 0; j <= ny; ++j)
      for (int i = 0; i <= nx; ++i) mesh.points.push_back(Vector3(i, j, k));
  const int permutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (const auto& order : permutations) {
          int at[3] = {i, j, k};
          std::array<int32_t, 4> tet;
          tet[0] = index(at[0], at[1], at[2]);
          for (int step = 0; step < 3; ++step) {
            ++at[order[step]];
            tet[step + 1] = index(at[0], at[1], at[2]);
          }
          const auto& p = mesh.points;
          if (Quarvel::tetVolume(p[tet[0]], p[tet[1]], p[tet[2]], p[tet[3]]) < 0) std::swap(tet[1], tet[2]);
          mesh.tets.push_back(tet);
          mesh.labels.push_back(materialOf(i, j, k));
        }
  return mesh;
}

// A row along x: cube c of material materials[c].
inline IndexedTetMesh cubeRow(const std::vector<int32_t>& materials) {
  return cubeGrid(static_cast<int>(materials.size()), 1, 1,
                  [&materials](int i, int, int) { return materials[static_cast<size_t>(i)]; });
}

// Four cubes of labels 5, -2, 5, 9 along x (materials 0, 1, 0, 2), so the labels written are
// -2 < 5 < 9 and label 5 comes in two pieces; optionally under a mirroring world map
// (x -> 1.5 y', y -> 2 x', z -> 3 z', determinant -9).
struct FourCubeRow {
  IndexedTetMesh mesh = cubeRow({0, 1, 0, 2});
  Quarvel::MeshFileContent content;
  explicit FourCubeRow(bool mirrored) {
    content.mesh = &mesh;
    content.labelValues = {5, -2, 9};
    if (mirrored) {
      content.transform.offset = Vector3(10.0, -5.0, 2.0);
      content.transform.columns = {Vector3(0.0, 2.0, 0.0), Vector3(1.5, 0.0, 0.0), Vector3(0.0, 0.0, 3.0)};
    }
  }
  FourCubeRow(const FourCubeRow&) = delete;
};

}  // namespace testsupport
