// Connected components of the labels of a voxel grid (26-connected voxels) and of a tet mesh (tets
// of one label joined through faces), and which image components the mesh keeps. The grid is a
// flat array of material indices, x fastest; the mesh is in the grid's frame, where voxel
// (i, j, k) covers [i s0, (i + 1) s0] x [j s1, (j + 1) s1] x [k s2, (k + 1) s2] for spacing s.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mesh/IndexedTetMesh.h"

namespace Quarvel {

struct LabelGrid {
  std::array<int64_t, 3> size = {0, 0, 0};
  // One material index per voxel, 0 to materials - 1, entry i + size[0] * (j + size[1] * k).
  const uint8_t* materialOf = nullptr;
  int materials = 0;
  int64_t voxelCount() const { return size[0] * size[1] * size[2]; }
};

// Components of the grid's materials, each voxel joined to its 26 neighbours of its material.
// Numbered in the order of their first voxel (x fastest), so the numbering is that of the grid.
struct ImageComponents {
  std::vector<int32_t> componentOf;  // per voxel
  std::vector<int32_t> material;     // per component
  std::vector<int64_t> voxels;       // per component
};
ImageComponents findImageComponents(const LabelGrid& grid);

// Components of the mesh's labels, each tet joined to the tets of its label across its faces.
// Numbered in the order of their first tet.
struct MeshComponents {
  std::vector<int32_t> componentOf;  // per tet
  std::vector<int32_t> material;     // per component
  std::vector<int64_t> tets;         // per component
};
MeshComponents findMeshComponents(const IndexedTetMesh& mesh);

// Per material: its components in the image and in the mesh, and the image components the mesh
// lost. An image component is kept when a tet of its material contains one of its voxel centres.
struct MaterialComponents {
  int64_t voxels = 0;
  int64_t tets = 0;
  int32_t imageComponents = 0;
  int32_t meshComponents = 0;
  // Voxel counts of the image components no tet of the material covers, largest first.
  std::vector<int64_t> lostComponentVoxels;
  int64_t lostVoxels() const;
};

// One entry per material of the grid. mesh labels are the grid's material indices (others are
// ignored); spacing is the voxel size along each axis in mesh units.
std::vector<MaterialComponents> compareComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                                  const IndexedTetMesh& mesh);

// Merges every image component smaller than minimumVoxels into the material most frequent among
// the face neighbours of its voxels outside it (ties to the lower index), in the order of the
// components; a component with no such neighbour stays. Changes materialOf in place.
struct MergedComponents {
  int64_t components = 0;
  int64_t voxels = 0;
};
MergedComponents mergeSmallComponents(const std::array<int64_t, 3>& size, std::vector<uint8_t>& materialOf,
                                      int materials, int64_t minimumVoxels);

}  // namespace Quarvel
