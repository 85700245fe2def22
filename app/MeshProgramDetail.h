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

// The tets whose material keep[label] is true, with only the points they use (in the order the
// kept tets first reach them).
IndexedTetMesh keepMaterials(const IndexedTetMesh& mesh, const std::vector<bool>& keep);

// Moves every point to world coordinates; swaps two corners of every tet when the map mirrors.
void moveToWorld(IndexedTetMesh& mesh, const Quarvel::WorldTransform& transform);

// Estimated peak bytes of meshing a box of the given extent with cubic cells of cellSize and
// the given number of materials, beyond the volume itself.
double estimatedMeshingBytes(const Vector3& extent, double cellSize, int materials);

// Estimated peak bytes of the graded lattice's sizing field and interface cells for that box and
// finest cell size: what is needed before its cells can be counted.
double estimatedGradedSizingBytes(const Vector3& extent, double cellSize);

}  // namespace detail
