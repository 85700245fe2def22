// Sizing hints of the mesh library. They change only speed and memory, never a result.
#pragma once

#include <cstddef>

namespace MeshConstants {

// Half-faces reserved per new half-edge: the number of tets around an edge of a typical
// tetrahedral mesh (four to six in a cube or body-centred lattice).
constexpr size_t kExpectedTetsPerEdge = 6;

}  // namespace MeshConstants
