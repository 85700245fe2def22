// Steps of runMeshProgram worth testing alone.
#pragma once

#include <vector>

#include "app/MeshSummary.h"
#include "geometry/Vector3.h"
#include "mesh/IndexedTetMesh.h"
#include "output/MeshFile.h"

namespace Quarvel {
class Volume;
}

namespace detail {

// The interface offsets of a mesh in the volume's frame (every label of the mesh counts); vertices
// farther than farLimit (or at no finite distance) are counted as far.
InterfaceOffsets measureInterfaceOffsets(const IndexedTetMesh& mesh, const Quarvel::Volume& volume, double farLimit);

// The tets whose material keep[label] is true, with only the points they use (in the order the
// kept tets first reach them).
IndexedTetMesh keepMaterials(const IndexedTetMesh& mesh, const std::vector<bool>& keep);

// Moves every point to world coordinates; swaps two corners of every tet when the map mirrors.
void moveToWorld(IndexedTetMesh& mesh, const Quarvel::WorldTransform& transform);

// Estimated peak bytes of meshing a box of the given extent with cubic cells of cellSize and
// the given number of materials, beyond the volume itself.
double estimatedMeshingBytes(const Vector3& extent, double cellSize, int materials);

}  // namespace detail
