// Block storage for half-edges.
#include "mesh/HalfEdgeArena.h"

#include "mesh/TetMesh.h"

namespace {
// Half-edges per block: large enough that block allocations are rare, small enough that the
// unused tail of the last block does not matter.
constexpr size_t kBlockSize = 4096;
}  // namespace

HalfEdgeArena::~HalfEdgeArena() { release(); }

HalfEdge* HalfEdgeArena::make() {
  if (blocks.empty() || usedInLastBlock == kBlockSize) {
    blocks.push_back(new HalfEdge[kBlockSize]);
    usedInLastBlock = 0;
  }
  return blocks.back() + usedInLastBlock++;
}

void HalfEdgeArena::release() {
  for (HalfEdge* block : blocks) delete[] block;
  blocks.clear();
  usedInLastBlock = 0;
}
