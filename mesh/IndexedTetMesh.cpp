// Conversion from the mesher's linked TetMesh to the compact indexed form.
#include "mesh/IndexedTetMesh.h"

#include <unordered_map>

#include "mesh/TetMesh.h"

IndexedTetMesh toIndexedMesh(const TetMesh& mesh, const std::function<bool(int label)>& keep) {
  IndexedTetMesh result;
  // Listed vertices map through their index; an unlisted corner (index -1) through its address.
  std::vector<int32_t> listed(mesh.verts.size(), -1);
  std::unordered_map<const Vertex*, int32_t> unlisted;
  auto pointOf = [&](const Vertex* v) {
    int32_t* slot = nullptr;
    if (v->index >= 0 && static_cast<size_t>(v->index) < listed.size() && mesh.verts[v->index] == v) {
      slot = &listed[v->index];
    } else {
      slot = &unlisted.emplace(v, -1).first->second;
    }
    if (*slot < 0) {
      *slot = static_cast<int32_t>(result.points.size());
      result.points.push_back(v->root()->pos);
    }
    return *slot;
  };
  result.tets.reserve(mesh.tets.size());
  result.labels.reserve(mesh.tets.size());
  for (const Tet* t : mesh.tets) {
    if (keep && !keep(t->label)) continue;
    std::array<int32_t, 4> corners;
    for (int c = 0; c < 4; ++c) corners[c] = pointOf(t->verts[c]);
    result.tets.push_back(corners);
    result.labels.push_back(t->label);
  }
  return result;
}
