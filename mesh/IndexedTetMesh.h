// A compact tet mesh for everything after the conforming mesher: positions, four corner indices
// per tet and one label per tet, with no adjacency. Improvement, quality figures and the mesh
// file formats of the user's program work on this form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "geometry/Vector3.h"

class TetMesh;

struct IndexedTetMesh {
  std::vector<Vector3> points;
  // Corner indices into points; a tet (a, b, c, d) is positive when tetVolume(a, b, c, d) > 0.
  std::vector<std::array<int32_t, 4>> tets;
  // The material index of each tet, parallel to tets.
  std::vector<int32_t> labels;
};

// The tets of mesh for which keep(label) holds (all when keep is empty), in mesh order, with only
// the vertices they use, numbered in the order the tets first reach them. Positions are read
// through each corner's root, as the mesh writers do.
IndexedTetMesh toIndexedMesh(const TetMesh& mesh, const std::function<bool(int label)>& keep = {});
// The same mesh, made on that many threads.
IndexedTetMesh toIndexedMesh(const TetMesh& mesh, const std::function<bool(int label)>& keep, int threads);
