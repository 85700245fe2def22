// Bottom-up incidences of TetMesh: the half-face block, the half-edges with their mates, and
// the breadth-first order that fixes every vertex's halfEdges and every half-edge's halfFaces.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/BlockArena.h"
#include "mesh/IncidencesDetail.h"
#include "mesh/TetMesh.h"

namespace {

// The neighbour that the fill below gives an empty face slot: the first other tet around the
// face's first corner that also has its other two corners, and that tet's slot opposite the face
// (the last corner outside it, -1 when there is none). The search reads only corners and tets
// lists, which the fill does not change.
struct FoundNeighbour {
  Tet* tet = nullptr;
  int outside = -1;
};

FoundNeighbour findMissingNeighbour(const Tet* t, int f) {
  Vertex* corners[3];
  detail::rotatedFaceCorners(t, f, corners);
  for (Tet* o : corners[0]->tets) {
    if (o == nullptr || o == t) continue;
    bool hasB = false;
    bool hasC = false;
    int outside = -1;
    for (int s = 0; s < 4; ++s) {
      if (o->verts[s] == corners[1]) hasB = true;
      if (o->verts[s] == corners[2]) hasC = true;
      if (!detail::isAmong(o->verts[s], corners)) outside = s;
    }
    if (hasB && hasC) return {o, outside};
  }
  return {};
}

void linkNeighbours(Tet* t, int f, const FoundNeighbour& found) {
  t->tets[f] = found.tet;
  if (found.outside >= 0) found.tet->tets[found.outside] = t;
}

// Neighbours that constructFaces left empty, each found when its slot's turn comes, tet by tet
// and slot by slot, with the searches on the runner's threads. A slot filled by an earlier link
// is skipped when its turn comes; the links are made in that order.
void fillMissingNeighbours(const Quarvel::ParallelRunner& runner, std::vector<Tet*>& tets) {
  constexpr size_t kTetsPerPart = 4096;
  std::vector<std::vector<std::pair<size_t, FoundNeighbour>>> found(
      Quarvel::ParallelRunner::chunkCount(tets.size(), kTetsPerPart));
  runner.forEachChunk(tets.size(), kTetsPerPart, [&](size_t part, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      for (int f = 0; f < 4; ++f) {
        if (tets[i]->tets[f] != nullptr) continue;
        const FoundNeighbour neighbour = findMissingNeighbour(tets[i], f);
        if (neighbour.tet != nullptr) found[part].emplace_back(4 * i + static_cast<size_t>(f), neighbour);
      }
    }
  });
  for (const auto& partFound : found) {
    for (const auto& [slot, neighbour] : partFound) {
      Tet* t = tets[slot / 4];
      const int f = static_cast<int>(slot % 4);
      if (t->tets[f] == nullptr) linkNeighbours(t, f, neighbour);
    }
  }
}

// Position of each tet in the breadth-first order from the first tet (neighbours in slot order
// at the back of the queue), or -1 for a tet it never reaches. A tet queued twice is handled at
// its first turn only, so ranking each tet when it is first queued gives the same order.
std::vector<int32_t> breadthFirstRanks(const std::vector<int32_t>& neighbours) {
  const size_t tetCount = neighbours.size() / 4;
  std::vector<int32_t> rank(tetCount, -1);
  std::vector<int32_t> queue;
  queue.reserve(tetCount);
  queue.push_back(0);
  rank[0] = 0;
  for (size_t front = 0; front < queue.size(); ++front) {
    const size_t i = static_cast<size_t>(queue[front]);
    for (int j = 0; j < 4; ++j) {
      const int32_t o = neighbours[4 * i + j];
      if (o >= 0 && rank[o] < 0) {
        rank[o] = static_cast<int32_t>(queue.size());
        queue.push_back(o);
      }
    }
  }
  return rank;
}

// The neighbours and corners an index row reads lie far apart in memory; they are asked for some
// tets ahead of tet i (of a walk ending at end), the tet itself a step before.
void prefetchIndexRow(const std::vector<Tet*>& tets, size_t i, size_t end) {
  constexpr size_t kTetAhead = 16;
  constexpr size_t kLinksAhead = 8;
  if (i + kTetAhead < end) __builtin_prefetch(tets[i + kTetAhead]);
  if (i + kLinksAhead < end) {
    const Tet* ahead = tets[i + kLinksAhead];
    for (int j = 0; j < 4; ++j) {
      if (ahead->tets[j] != nullptr) __builtin_prefetch(&ahead->tets[j]->index);
      __builtin_prefetch(&ahead->verts[j]->index);
    }
  }
}

// Tet i's rows of the index tables; false when the tet is not at the position of its index or
// its corners are not four distinct vertices listed at their indices.
bool fillIndexRow(const Tet* t, size_t i, const std::vector<Vertex*>& verts, std::vector<int32_t>& neighbours,
                  std::vector<int32_t>& cornerIndex) {
  bool exact = atOwnPosition(t, i);
  for (int j = 0; j < 4; ++j) {
    neighbours[4 * i + j] = t->tets[j] != nullptr ? t->tets[j]->index : -1;
    const Vertex* corner = t->verts[j];
    const int32_t index = corner->index;
    cornerIndex[4 * i + j] = index;
    if (!listedAt(verts, corner, index)) exact = false;
    for (int k = 0; k < j; ++k) {
      if (t->verts[k] == corner) exact = false;
    }
  }
  return exact;
}

// The index tables of the breadth-first pass, filled on the runner's threads. Returns whether
// the mesh is exact for the per-vertex build: every tet at its own position, and four distinct
// corners each listed in verts at its index.
bool fillIndexTables(const Quarvel::ParallelRunner& runner, const std::vector<Tet*>& tets,
                     const std::vector<Vertex*>& verts, std::vector<int32_t>& neighbours,
                     std::vector<int32_t>& cornerIndex) {
  std::atomic<bool> exact{true};
  runner.forEachRange(tets.size(), 4096, [&](size_t begin, size_t end) {
    bool rangeExact = true;
    for (size_t i = begin; i < end; ++i) {
      prefetchIndexRow(tets, i, end);
      if (!fillIndexRow(tets[i], i, verts, neighbours, cornerIndex)) rangeExact = false;
    }
    if (!rangeExact) exact.store(false, std::memory_order_relaxed);
  });
  return exact.load();
}

// Each reached tet's half-face mates, as the walk links them: the neighbour's half-face opposite
// its first corner that is none of the face's three.
void linkHalfFaceMates(const Quarvel::ParallelRunner& runner, HalfFace* halfFaces,
                       const std::vector<int32_t>& neighbours, const std::vector<int32_t>& cornerIndex,
                       const std::vector<int32_t>& rank) {
  runner.forEachRange(rank.size(), 4096, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (rank[i] < 0) continue;
      const int32_t* index = &cornerIndex[4 * i];
      for (int j = 0; j < 4; ++j) {
        if (neighbours[4 * i + j] < 0) continue;
        const int* a = FACE_VERTS[j];
        const size_t oi = static_cast<size_t>(neighbours[4 * i + j]);
        for (int m = 0; m < 4; ++m) {
          const int32_t c = cornerIndex[4 * oi + m];
          if (c != index[a[0]] && c != index[a[1]] && c != index[a[2]]) {
            halfFaces[4 * i + j].mate = halfFaces + 4 * oi + m;
            break;
          }
        }
      }
    }
  });
}

// A fresh half-face block for delete[], every field null or false as a half-face's declaration
// sets them (default-initialised: value-initialising would clear the whole block once more). On
// several threads, the block's pages are first touched on all of them: the first touch of fresh
// memory costs several times what filling it does, and this block is the largest the build
// makes. The array is then made in the touched storage by an array new-expression, which for a
// trivially destructible element adds no header, so delete[] frees the storage as it came.
HalfFace* makeHalfFaceBlock(size_t count, const Quarvel::ParallelRunner& runner) {
  static_assert(std::is_trivially_destructible<HalfFace>::value, "delete[] must need no element count");
  if (runner.threads() == 1) return new HalfFace[count];
  void* storage = ::operator new[](count * sizeof(HalfFace));
  constexpr size_t kPage = 4096;
  const size_t pages = (count * sizeof(HalfFace) + kPage - 1) / kPage;
  unsigned char* const bytes = static_cast<unsigned char*>(storage);
  runner.forEachRange(pages, 256, [bytes](size_t begin, size_t end) {
    for (size_t page = begin; page < end; ++page) bytes[page * kPage] = 0;
  });
  return new (storage) HalfFace[count];
}

}  // namespace

void TetMesh::constructBottomUpIncidences(bool verbose) { constructBottomUpIncidences(verbose, 1); }

void TetMesh::constructBottomUpIncidences(bool verbose, int threads) {
  if (verbose) std::cout << "constructing bottom up incidences" << std::endl;
  if (tets.empty()) return;

  const Quarvel::ParallelRunner runner(threads);
  std::vector<int32_t> neighbours(4 * tets.size());
  std::vector<int32_t> cornerIndex(4 * tets.size());
  std::vector<int32_t> rank;
  // Set when the per-vertex build has gathered the half-edges; otherwise the walk below makes
  // them.
  std::unique_ptr<detail::VertexIncidenceBuild> vertexBuild;

  // 1. A fresh half-face block and an empty half-edge map. Half-edges of an earlier build stay
  //    owned, so pointers a phase kept remain valid, but leave the map and the vertex lists.
  //    Only this step prints, so the message keeps its place although the block is made beside
  //    the next steps: making it writes all of it, and nothing reads it before the half-edges
  //    are made.
  if (halfFaces != nullptr) {
    std::cout << "freeing existing halfFaces to recompute them" << std::endl;
    delete[] halfFaces;
    halfFaces = nullptr;
    // The earlier half-edges' lists named half-faces of that block: they are left empty.
    emptyHalfFaceLists();
  }
  halfFaceCount = 4 * tets.size();
  if (halfFaceCount * sizeof(HalfFace) > MateLink<HalfFace, int32_t>::kReach) {
    std::cerr << "constructBottomUpIncidences: " << tets.size() << " tets are more than one half-face block links"
              << std::endl;
    std::abort();
  }
  halfEdges.clear();
  for (Vertex* v : verts) v->halfEdges.clear();
  runner.forEach(2, 1, [&](size_t part) {
    if (part == 0) {
      halfFaces = makeHalfFaceBlock(halfFaceCount, runner);
      return;
    }
    // 2. Neighbours constructFaces could not find, and
    // 3. the breadth-first order from the first tet. Neighbours and corners are copied into
    //    index tables first, so that later passes read a neighbour's row instead of the tet;
    //    within a mesh distinct vertices have distinct indices. The same two passes at every
    //    thread count.
    fillMissingNeighbours(runner, tets);
    const bool exact = fillIndexTables(runner, tets, verts, neighbours, cornerIndex);
    if (!exact) {
      rank = breadthFirstRanks(neighbours);
      return;
    }
    // The breadth-first order reads the neighbours, the build's tables of each vertex's tets the
    // corners: on several threads they are made side by side.
    vertexBuild = std::make_unique<detail::VertexIncidenceBuild>(runner, verts, tets, cornerIndex, rank);
    runner.forEach(2, 1, [&](size_t step) {
      if (step == 0) {
        rank = breadthFirstRanks(neighbours);
      } else {
        vertexBuild->fillTetsAt();
      }
    });
    if (!vertexBuild->gather()) vertexBuild.reset();
  });

  // 4. The half-edges, their lists and the map: per vertex when the mesh let the build gather
  //    them, else by the walk, which handles every mesh.
  if (vertexBuild) {
    // The mates first, so that the tables the build does not read are gone before it makes the
    // half-edges. Every half-face of a reached tet gets its half-edges.
    linkHalfFaceMates(runner, halfFaces, neighbours, cornerIndex, rank);
    const bool reachedAll = std::find(rank.begin(), rank.end(), -1) == rank.end();
    // The build reads none of the tables any more.
    std::vector<int32_t>().swap(neighbours);
    std::vector<int32_t>().swap(cornerIndex);
    std::vector<int32_t>().swap(rank);
    vertexBuild->build(halfEdgeStore, halfFaces, halfFaceListStore, halfEdges);
    vertexBuild.reset();
    if (reachedAll) return;
  } else {
    halfFaceListStore.push_back(std::make_unique<HalfFaceListStorage>());
    detail::walkIncidences(verts, tets, halfFaces, halfFaceCount, cornerIndex, neighbours, rank, halfEdgeStore,
                   *halfFaceListStore.back(), halfEdges);
  }

  // 5. Half-faces of tets the pass never reached.
  for (size_t k = 0; k < halfFaceCount; ++k) {
    if (!halfFaces[k].hasHalfEdges()) std::cerr << "Found disconnected face! f=" << k << std::endl;
  }
}
