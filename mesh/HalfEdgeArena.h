// Storage for a mesh's half-edges: blocks of many at a time instead of one heap object each,
// which saves an allocation per half-edge and keeps half-edges made together close in memory.
#pragma once

#include <cstddef>
#include <vector>

struct HalfEdge;

class HalfEdgeArena {
 public:
  HalfEdgeArena() = default;
  ~HalfEdgeArena();
  HalfEdgeArena(const HalfEdgeArena&) = delete;
  HalfEdgeArena& operator=(const HalfEdgeArena&) = delete;

  // A default-constructed half-edge that lives until release() or the arena's end.
  HalfEdge* make();
  // Destroys every half-edge made so far.
  void release();

 private:
  std::vector<HalfEdge*> blocks;
  size_t usedInLastBlock = 0;
};
