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
// Faces: each voxel joined to its 6 face neighbours alone, the parts of a component that a mesh
// of tets joined through faces can follow everywhere.
enum class VoxelLinks { FacesEdgesCorners, Faces };
// threads: for the voxel runs, their joins within slabs of the grid and the numbering; the result
// is the same for every count.
ImageComponents findImageComponents(const LabelGrid& grid, int threads = 1,
                                    VoxelLinks links = VoxelLinks::FacesEdgesCorners);

// Components of the mesh's labels, each tet joined to the tets of its label across its faces.
// Numbered in the order of their first tet.
struct MeshComponents {
  std::vector<int32_t> componentOf;  // per tet
  std::vector<int32_t> material;     // per component
  std::vector<int64_t> tets;         // per component
};
// threads: for the face keys and their sort; the result is the same for every count.
MeshComponents findMeshComponents(const IndexedTetMesh& mesh, int threads = 1);

// Per material: its components in the image and in the mesh, and how they correspond. A voxel
// centre that a tet of its material contains (inside or on its boundary) makes its image
// component kept; an image component none of whose centres is so contained is lost. Pieces are
// told apart through those centres and through the voxel holding each tet's centroid when it is
// of the tet's material: a tet links its mesh component to the image components of both. The mesh
// matches the image when the links are one to one: every kept image component linked to one mesh
// component of its own, every mesh component to one kept image component; meshComponents is
// then imageComponents less the lost ones.
struct MaterialComponents {
  int64_t voxels = 0;
  int64_t tets = 0;
  int32_t imageComponents = 0;
  int32_t meshComponents = 0;
  // Voxel counts of the image components no tet of the material covers, largest first.
  std::vector<int64_t> lostComponentVoxels;
  // Lost image components that still left a mesh component linked to them (a sliver between
  // their voxel centres).
  int32_t lostLeavingPieces = 0;
  // Voxel counts of the image components linked to more than one mesh component (split apart),
  // largest first: those where a part of face-joined voxels is linked to more than one, and those
  // split only where their voxels meet at an edge or a corner, which tets joined through faces do
  // not follow. Then those sharing a mesh component with another image component (merged).
  std::vector<int64_t> splitComponentVoxels;
  std::vector<int64_t> contactSplitComponentVoxels;
  std::vector<int64_t> mergedComponentVoxels;
  // Mesh components linked to no image component of their material.
  int32_t strayMeshComponents = 0;
  int64_t lostVoxels() const;
  // True when the mesh's components match the kept image components one to one.
  bool matchesImage() const {
    return splitComponentVoxels.empty() && contactSplitComponentVoxels.empty() && mergedComponentVoxels.empty() &&
           strayMeshComponents == 0 && lostLeavingPieces == 0;
  }
};

// One entry per material of the grid. mesh labels are the grid's material indices (others are
// ignored); spacing is the voxel size along each axis in mesh units. compared: the materials whose
// tets are compared (empty: all); the others keep their image figures and no mesh ones, as if
// they had no tet. threads: for the mesh's components and the coverage of the voxel centres,
// beside the image's components; the result is the same for every count.
std::vector<MaterialComponents> compareComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                                  const IndexedTetMesh& mesh, int threads = 1,
                                                  const std::vector<bool>& compared = {});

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
