// The two half-edge builds of constructBottomUpIncidences, each in a file of its own: the walk
// over the tets in index order, which handles every mesh, and the build per tail vertex, on
// threads, for exact meshes. Only Incidences.cpp, the builds and the tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mesh/BlockArena.h"
#include "mesh/TetMesh.h"

namespace Quarvel {
class ParallelRunner;
}

namespace detail {

using EdgeKey = std::pair<int32_t, int32_t>;

// Half-edges, half-face edges and mates of every reached tet (rank not -1), walked in index order
// on one thread, then the lists in breadth-first order and the map. cornerIndex and neighbours
// hold tet i's corner indices and neighbour indices at 4 i to 4 i + 3; the three tables are
// released as soon as the walk is done with them.
void walkIncidences(const std::vector<Vertex*>& verts, const std::vector<Tet*>& tets, HalfFace* halfFaces,
                    size_t halfFaceCount, std::vector<int32_t>& cornerIndex, std::vector<int32_t>& neighbours,
                    std::vector<int32_t>& rank, BlockArena<HalfEdge>& store, HalfFaceListStorage& storage,
                    HalfEdgeMap& map);

class VertexHalfEdgeBuild;

// The same half-edges, numbers, lists and map as walkIncidences, built per tail vertex on the
// runner's threads, for a mesh whose tets and vertices lie at their indices. Keeps references to
// the tables it is given.
class VertexIncidenceBuild {
 public:
  VertexIncidenceBuild(const Quarvel::ParallelRunner& runner, const std::vector<Vertex*>& verts,
                       const std::vector<Tet*>& tets, const std::vector<int32_t>& cornerIndex,
                       const std::vector<int32_t>& rank);
  ~VertexIncidenceBuild();
  // Each vertex's tets by the corner table; reads only the corner table, so it may run while
  // the ranks are being made.
  void fillTetsAt();
  // Gathers each vertex's half-edges once the ranks are made; false when the vertices' tets lists
  // do not fit the corner table, and the caller then walks.
  bool gather();
  // Makes the half-edges, lists and map; reads none of the tables any more.
  void build(BlockArena<HalfEdge>& store, HalfFace* block, std::vector<std::unique_ptr<HalfFaceListStorage>>& listStore,
             HalfEdgeMap& map);

 private:
  std::unique_ptr<VertexHalfEdgeBuild> impl;
};

}  // namespace detail
