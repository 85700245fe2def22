// Bottom-up incidences of TetMesh: the half-face block, the half-edges with their mates, and
// the breadth-first order that fixes every vertex's halfEdges and every half-edge's halfFaces.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "geometry/ParallelRunner.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/BlockArena.h"
#include "mesh/TetMesh.h"

namespace {

using EdgeKey = std::pair<int32_t, int32_t>;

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

// The half-edges of one incidence build. The breadth-first pass touches the mesh in an order
// unrelated to where its elements sit in memory, so the tets are walked in index order instead
// and the breadth-first order is restored afterwards from a stamp: half-edge e of half-face j of
// the tet of rank r is touched at ((r * 4 + j) * 3 + e) * 2, its mate one later. A half-edge is
// made at its earliest touch, which orders its tail's list, and a half-edge's half-faces are
// ordered by (rank, slot).
//
// Every possible half-edge of a listed vertex has a slot: its tail's candidate heads (the
// corners of the tail's tets) sorted by index, so slot order is key order. A tail outside verts,
// or a head missing from its tail's tets, is kept aside under its key.
class HalfEdgeSet {
 public:
  // cornerIndex holds the corners' indices of tet i at 4 i to 4 i + 3.
  HalfEdgeSet(const std::vector<Vertex*>& vertices, const std::vector<int32_t>& cornerIndex, BlockArena<HalfEdge>& arena)
      : verts(vertices), store(arena), firstSlot(vertices.size() + 1, 0) {
    std::vector<int32_t> candidates;
    // seenBy[c] == i once corner index c has been gathered for vertex i: a vertex shares each
    // neighbour with many of its tets, and this keeps the sort down to the distinct ones.
    const size_t vertexCount = verts.size();
    std::vector<size_t> seenBy(vertexCount, std::numeric_limits<size_t>::max());
    // A vertex of a body-centred lattice has 14 neighbours, and itself among its tets' corners.
    slots.reserve(vertexCount * 15);
    for (size_t i = 0; i < vertexCount; ++i) {
      firstSlot[i] = slots.size();
      candidates.clear();
      for (const Tet* t : verts[i]->tets) {
        if (t == nullptr) continue;
        const int32_t* corners = &cornerIndex[4 * static_cast<size_t>(t->index)];
        for (int c = 0; c < 4; ++c) {
          const int32_t index = corners[c];
          if (index >= 0 && static_cast<size_t>(index) < vertexCount) {
            if (seenBy[static_cast<size_t>(index)] == i) continue;
            seenBy[static_cast<size_t>(index)] = i;
          }
          candidates.push_back(index);
        }
      }
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      for (const int32_t head : candidates) slots.push_back(Slot{head, kNone});
    }
    firstSlot[vertexCount] = slots.size();
    created.reserve(slots.size());
    stampOf.reserve(slots.size());
    mateOf.reserve(slots.size());
  }

  // The half-edge tail -> head and its mate, touched at stamp and stamp + 1. The pair is made
  // together, so once the first exists its mate is known without a second search. tailIndex and
  // headIndex are the vertices' index fields, passed in so that the inner loop reads no vertex.
  std::pair<HalfEdge*, HalfEdge*> touchPair(Vertex* tail, int32_t tailIndex, Vertex* head, int32_t headIndex,
                                            uint64_t stamp) {
    uint32_t* entry = find(tail, tailIndex, headIndex);
    if (*entry != kNone) {
      const uint32_t known = *entry;
      lower(stampOf[known], stamp);
      lower(stampOf[mateOf[known]], stamp + 1);
      return {created[known], created[known]->mate};
    }
    const uint32_t he = make(head);
    *entry = he;
    // The slots never move and the kept-aside entries live in a map, so entry stays valid.
    uint32_t* mateEntry = find(head, headIndex, tailIndex);
    // A degenerate face can run from a vertex to itself: then the mate is the same half-edge.
    const uint32_t mate = *mateEntry != kNone ? *mateEntry : make(tail);
    *mateEntry = mate;
    created[he]->mate = created[mate];
    created[mate]->mate = created[he];
    mateOf[he] = mate;
    mateOf[mate] = he;
    lower(stampOf[he], stamp);
    lower(stampOf[mate], stamp + 1);
    return {created[he], created[mate]};
  }

  // Each listed vertex's halfEdges in the order the half-edges were made.
  void fillVertexLists() {
    std::vector<std::pair<uint64_t, HalfEdge*>> made;
    for (size_t i = 0; i < verts.size(); ++i) {
      made.clear();
      for (size_t s = firstSlot[i]; s < firstSlot[i + 1]; ++s) {
        const uint32_t edge = slots[s].edge;
        if (edge != kNone) made.emplace_back(stampOf[edge], created[edge]);
      }
      appendAside(verts[i], made);
      fillList(verts[i], made);
    }
    for (auto& entry : asideByTail) {
      if (!isListed(entry.first)) fillList(entry.first, entry.second);
    }
    for (auto& entry : aside) entry.second.made = created[entry.second.edge];
    // The slots and stamps have done their work; releasing them early keeps the peak memory down.
    std::vector<Slot>().swap(slots);
    std::vector<size_t>().swap(firstSlot);
    std::vector<uint64_t>().swap(stampOf);
    std::vector<uint32_t>().swap(mateOf);
  }

  // Gives each half-edge its half-face list, one flat array of half-face numbers for all of
  // them, filled in block order, then puts each list in the breadth-first order of its tets and
  // by slot. Every half-face has noted itself on its three half-edges already. The lists are
  // short and mostly in order already, so an insertion sort, which is stable, does it in about
  // one pass.
  void fillHalfFaceLists(HalfFace* block, size_t halfFaceCount, const std::vector<int32_t>& rank,
                         HalfFaceListStorage& storage) {
    size_t total = 0;
    for (const HalfEdge* he : created) total += he->halfFaces.size();
    storage.block = block;
    storage.entries.assign(total, 0);
    uint32_t room = 0;
    // In the order the half-edges were made, which is their order in memory.
    for (HalfEdge* he : created) room = he->halfFaces.place(&storage, room);
    for (size_t k = 0; k < halfFaceCount; ++k) {
      if (block[k].halfEdges[0] == nullptr) continue;
      for (HalfEdge* he : block[k].halfEdges) he->halfFaces.append(static_cast<uint32_t>(k));
    }
    auto order = [&](uint32_t k) { return static_cast<uint64_t>(rank[k / 4]) * 4 + k % 4; };
    for (HalfEdge* he : created) {
      uint32_t* list = he->halfFaces.entries();
      const size_t size = he->halfFaces.size();
      for (size_t k = 1; k < size; ++k) {
        const uint32_t hf = list[k];
        const uint64_t key = order(hf);
        size_t at = k;
        for (; at > 0 && order(list[at - 1]) > key; --at) list[at] = list[at - 1];
        list[at] = hf;
      }
    }
    std::vector<HalfEdge*>().swap(created);
  }

  // Files every half-edge into the map, after fillVertexLists has released the slots, so that
  // the map's array can reuse their memory. The lists give the keys: tails in index order, each
  // tail's half-edges sorted by head, so the entries come out in key order.
  void fillMap(HalfEdgeMap& map) {
    size_t total = 0;
    for (const Vertex* v : verts) total += v->halfEdges.size();
    std::vector<HalfEdgeMap::value_type> entries;
    entries.reserve(total);
    for (size_t i = 0; i < verts.size(); ++i) {
      const size_t first = entries.size();
      const int32_t tail = static_cast<int32_t>(i);
      for (HalfEdge* he : verts[i]->halfEdges) entries.emplace_back(EdgeKey(tail, he->vertex->index), he);
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                [](const auto& a, const auto& b) { return a.first.second < b.first.second; });
    }
    // Half-edges of tails outside verts are not in any listed vertex's list; they go in after
    // the listed ones, which keep their key when an index is taken twice.
    for (const auto& entry : aside) {
      if (!isListed(entry.second.tail)) entries.emplace_back(entry.first, entry.second.made);
    }
    map.assign(std::move(entries));
  }

 private:
  // Half-edges go by number, the order they were made in: a slot holds a number, not the
  // half-edge, its stamp and its mate's, which keeps a slot at 8 bytes.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  struct AsideEdge {
    uint32_t edge = kNone;
    Vertex* tail = nullptr;
    HalfEdge* made = nullptr;  // created[edge], kept for the map once the numbers are gone
  };

  static void lower(uint64_t& stamp, uint64_t candidate) {
    if (candidate < stamp) stamp = candidate;
  }

  // The number of a new half-edge with the given head.
  uint32_t make(Vertex* head) {
    HalfEdge* he = store.make();
    he->vertex = head;
    created.push_back(he);
    stampOf.push_back(kNoStamp);
    mateOf.push_back(kNone);
    return static_cast<uint32_t>(created.size() - 1);
  }

  bool isListed(const Vertex* v) const { return isListed(v, v->index); }
  bool isListed(const Vertex* v, int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < verts.size() && verts[index] == v;
  }

  // Where the number of the half-edge tail -> head is kept (kNone before it is made).
  uint32_t* find(Vertex* tail, int32_t tailIndex, int32_t headIndex) {
    if (isListed(tail, tailIndex)) {
      Slot* const begin = slots.data() + firstSlot[tailIndex];
      Slot* const end = slots.data() + firstSlot[tailIndex + 1];
      Slot* const at =
          std::lower_bound(begin, end, headIndex, [](const Slot& slot, int32_t head) { return slot.head < head; });
      if (at != end && at->head == headIndex) return &at->edge;
    }
    AsideEdge& entry = aside[EdgeKey(tailIndex, headIndex)];
    if (entry.edge == kNone) entry.tail = tail;
    return &entry.edge;
  }

  void appendAside(Vertex* tail, std::vector<std::pair<uint64_t, HalfEdge*>>& made) {
    if (aside.empty()) return;
    if (asideByTail.empty()) {
      for (const auto& entry : aside) {
        asideByTail[entry.second.tail].emplace_back(stampOf[entry.second.edge], created[entry.second.edge]);
      }
    }
    auto found = asideByTail.find(tail);
    if (found != asideByTail.end()) made.insert(made.end(), found->second.begin(), found->second.end());
  }

  static void fillList(Vertex* tail, std::vector<std::pair<uint64_t, HalfEdge*>>& made) {
    std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    tail->halfEdges.reserve(tail->halfEdges.size() + made.size());
    for (const auto& entry : made) tail->halfEdges.push_back(entry.second);
  }

  const std::vector<Vertex*>& verts;
  BlockArena<HalfEdge>& store;
  // One possible half-edge.
  struct Slot {
    int32_t head;   // candidate head index
    uint32_t edge;  // number of the half-edge, kNone until it is made
  };
  static constexpr uint64_t kNoStamp = std::numeric_limits<uint64_t>::max();

  std::vector<size_t> firstSlot;
  std::vector<Slot> slots;  // by tail index, then by head index
  // By number: the half-edge, its earliest touch and its mate's number.
  std::vector<HalfEdge*> created;
  std::vector<uint64_t> stampOf;
  std::vector<uint32_t> mateOf;
  std::map<EdgeKey, AsideEdge> aside;
  std::unordered_map<Vertex*, std::vector<std::pair<uint64_t, HalfEdge*>>> asideByTail;
};

// The tet's own numbering of its directed edges as the breadth-first pass meets them, derived
// from FACE_VERTS. Each edge of a tet lies on two of its faces, once in each direction, so a
// directed corner pair p -> q names exactly one face slot and entry. The pass touches a pair
// first at the smallest (slot, entry) on either face; that touch makes the half-edge in its
// direction, then its mate.
struct TetEdgeNumbering {
  uint8_t faceOf[4][4] = {};      // face slot whose half-edge runs p -> q
  uint8_t entryOf[4][4] = {};     // the entry of corner p in face slot j (p on the face)
  uint8_t touchOffset[4][4] = {};  // the pair's first touch within the tet: 2 (3 j + e), +1 for its mate
  uint8_t creation[4][4] = {};    // 0 to 5: the order in which the tet's first touches come
  // The half-face list entry of p -> q less 4 * the tet's index: its face slot, and the entry
  // of p in that face above bit 30, which the per-vertex build carries until it fills the face.
  uint32_t listBits[4][4] = {};
  // touchOffset and creation of the half-edge at entry e of face slot j, by [j][e].
  uint8_t touchOffsetAt[4][3] = {};
  uint8_t creationAt[4][3] = {};
};

TetEdgeNumbering makeTetEdgeNumbering() {
  TetEdgeNumbering n;
  bool touched[4][4] = {};
  int next = 0;
  for (int j = 0; j < 4; ++j) {
    const int* a = FACE_VERTS[j];
    for (int e = 0; e < 3; ++e) {
      const int tail = a[e];
      const int head = a[(e + 1) % 3];
      n.faceOf[tail][head] = static_cast<uint8_t>(j);
      n.entryOf[j][tail] = static_cast<uint8_t>(e);
      n.listBits[tail][head] = static_cast<uint32_t>(j) | static_cast<uint32_t>(e) << 30;
      if (touched[tail][head]) continue;
      touched[tail][head] = touched[head][tail] = true;
      n.touchOffset[tail][head] = static_cast<uint8_t>(2 * (3 * j + e));
      n.touchOffset[head][tail] = static_cast<uint8_t>(2 * (3 * j + e) + 1);
      n.creation[tail][head] = n.creation[head][tail] = static_cast<uint8_t>(next++);
    }
  }
  for (int j = 0; j < 4; ++j) {
    for (int e = 0; e < 3; ++e) {
      const int tail = FACE_VERTS[j][e];
      const int head = FACE_VERTS[j][(e + 1) % 3];
      n.touchOffsetAt[j][e] = n.touchOffset[tail][head];
      n.creationAt[j][e] = n.creation[tail][head];
    }
  }
  return n;
}

const TetEdgeNumbering& tetEdgeNumbering() {
  static const TetEdgeNumbering numbering = makeTetEdgeNumbering();
  return numbering;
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
  bool exact = t->index >= 0 && static_cast<size_t>(t->index) == i;
  for (int j = 0; j < 4; ++j) {
    neighbours[4 * i + j] = t->tets[j] != nullptr ? t->tets[j]->index : -1;
    const Vertex* corner = t->verts[j];
    const int32_t index = corner->index;
    cornerIndex[4 * i + j] = index;
    if (index < 0 || static_cast<size_t>(index) >= verts.size() || verts[index] != corner) exact = false;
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

// On one thread, the fill of the missing neighbours (in the same order as fillMissingNeighbours)
// and the index tables (as fillIndexTables fills them) in one pass over the tets: tet i's row is
// written once its own empty slots have had their turn. A later link into a tet whose row is
// written already is copied into the row, so the tables end as if they were filled after the
// whole fill; where that tet is not at the position of its index, the neighbour table is filled
// again at the end. Returns what fillIndexTables returns.
bool fillMissingNeighboursAndIndexTables(std::vector<Tet*>& tets, const std::vector<Vertex*>& verts,
                                         std::vector<int32_t>& neighbours, std::vector<int32_t>& cornerIndex) {
  bool exact = true;
  bool refill = false;
  const size_t tetCount = tets.size();
  for (size_t i = 0; i < tetCount; ++i) {
    prefetchIndexRow(tets, i, tetCount);
    Tet* t = tets[i];
    for (int f = 0; f < 4; ++f) {
      if (t->tets[f] != nullptr) continue;
      const FoundNeighbour found = findMissingNeighbour(t, f);
      if (found.tet == nullptr) continue;
      linkNeighbours(t, f, found);
      if (found.outside < 0) continue;
      const int32_t at = found.tet->index;
      if (at < 0 || static_cast<size_t>(at) >= tetCount || tets[static_cast<size_t>(at)] != found.tet) {
        refill = true;
      } else if (static_cast<size_t>(at) < i) {
        neighbours[4 * static_cast<size_t>(at) + static_cast<size_t>(found.outside)] = t->index;
      }
    }
    if (!fillIndexRow(t, i, verts, neighbours, cornerIndex)) exact = false;
  }
  // A tet at two positions, or at one other than its index, has rows the copies above miss.
  if (refill || !exact) {
    for (size_t i = 0; i < tetCount; ++i) {
      for (int j = 0; j < 4; ++j) neighbours[4 * i + j] = tets[i]->tets[j] != nullptr ? tets[i]->tets[j]->index : -1;
    }
  }
  return exact;
}

// The same half-edges, numbers, lists and map as HalfEdgeSet and the index-order walk, built per
// tail vertex, on one thread or several. Every half-edge tail -> head is gathered at its tail from
// the reached tets in the tail's tets list: its half-faces are one per such tet, its stamp is the
// lowest tet rank's, and the lowest tet index on the edge is where the walk would make it. The
// walk makes a tet's new pairs in the order of their first touches, two numbers per pair, so
// counting new pairs per tet gives every number without the walk. The tail's touches go into
// one group per head by counting (the heads are a dozen or two), and each group, the few tets
// around one edge, is put in rank order on its own: far less work than sorting all of them.
//
// Vertices go in fixed chunks, so the work of a chunk does not depend on the thread count. Only
// for meshes whose reached tets are exact (see fillIndexTables) and listed by all four of their
// corners; gather() reports when the lists miss a tet, and the caller then walks serially.
class VertexHalfEdgeBuild {
 public:
  VertexHalfEdgeBuild(const Quarvel::ParallelRunner& threadRunner, const std::vector<Vertex*>& vertices,
                      const std::vector<Tet*>& meshTets, const std::vector<int32_t>& corners,
                      const std::vector<int32_t>& tetRank)
      : runner(threadRunner),
        verts(vertices),
        tets(meshTets),
        cornerIndex(corners),
        rank(tetRank),
        chunks((vertices.size() + kChunkSize - 1) / kChunkSize) {}

  // Each vertex's tets by the corner table, in index order: what the vertex's tets list holds
  // when the mesh was made by createTet alone. Comes before gather(), and reads only the corner
  // table, so it may run while the ranks are being made.
  void fillTetsAt() {
    tetsAtFirst.assign(verts.size() + 1, 0);
    for (const int32_t c : cornerIndex) ++tetsAtFirst[static_cast<size_t>(c) + 1];
    for (size_t v = 1; v < tetsAtFirst.size(); ++v) tetsAtFirst[v] += tetsAtFirst[v - 1];
    std::vector<uint32_t> next(tetsAtFirst.begin(), tetsAtFirst.end() - 1);
    tetsAt.resize(cornerIndex.size());
    for (size_t k = 0; k < cornerIndex.size(); ++k) tetsAt[next[static_cast<size_t>(cornerIndex[k])]++] = static_cast<int32_t>(k / 4);
  }

  // Gathers each vertex's half-edges; false when a reached tet is missing from the tets list of
  // one of its corners, a list holds a tet the mesh does not have, or an edge lies on more tets
  // than a slot counts.
  bool gather() {
    // A half-face number and a half-edge entry share one list entry while the lists are made.
    if (4 * tets.size() > kHalfFaceBits) return false;
    // Two bytes past the last tet, so that a tet's six flags are read as one word.
    newPairs.assign(6 * tets.size() + 2, 0);
    std::vector<uint8_t> chunkExact(chunks.size(), 1);
    // Scratch tables as long as verts, one set per thread that takes part.
    tbb::enumerable_thread_specific<GatherScratch> scratch([this] { return GatherScratch(verts.size()); });
    runner.forEach(chunks.size(), 1,
                   [&](size_t c) { chunkExact[c] = gatherChunk(c, scratch.local()) ? 1 : 0; });
    std::vector<uint32_t>().swap(tetsAtFirst);
    std::vector<int32_t>().swap(tetsAt);
    return std::find(chunkExact.begin(), chunkExact.end(), 0) == chunkExact.end();
  }

  // Makes the half-edges in the walk's order and fills everything gather() prepared. Each chunk's
  // half-face lists become a list storage of their own, added to listStore, so that they are
  // never copied. Reads none of the index tables, which the caller may release before.
  void build(BlockArena<HalfEdge>& store, HalfFace* block, std::vector<std::unique_ptr<HalfFaceListStorage>>& listStore,
             HalfEdgeMap& map) {
    // Numbers: a tet's new pairs come after those of every lower tet.
    std::vector<uint32_t> firstNumber(tets.size() + 1, 0);
    uint32_t pairs = 0;
    for (size_t i = 0; i < tets.size(); ++i) {
      firstNumber[i] = 2 * pairs;
      pairs += byteSum(newPairsOf(i) & kSixFlags);
    }
    const size_t edgeCount = 2 * static_cast<size_t>(pairs);
    runner.forEach(chunks.size(), 1, [&](size_t c) {
      for (Slot& slot : chunks[c].slots) {
        const int creation = slot.made & kCreationMask;
        // The new pairs the tet makes before this one: its flags below the creation place.
        const uint64_t below = (uint64_t{1} << (8 * creation)) - 1;
        const uint32_t before =
            byteSum(newPairsOf(slot.tetThenEdge) & below);
        slot.tetThenEdge = firstNumber[slot.tetThenEdge] + 2 * before + ((slot.made & kMadeFirst) != 0 ? 0 : 1);
      }
    });
    std::vector<uint32_t>().swap(firstNumber);
    std::vector<uint8_t>().swap(newPairs);

    // Two steps that write fresh memory, side by side: the half-edges in number order, which is
    // the order the walk makes them in (their blocks made on the runner's threads), and the
    // map's entries.
    // Half-edge n is the store's element at firstMade + n.
    const size_t firstMade = store.size();
    std::vector<size_t> chunkFirstEntry(chunks.size() + 1, 0);
    for (size_t c = 0; c < chunks.size(); ++c) chunkFirstEntry[c + 1] = chunkFirstEntry[c] + chunks[c].slots.size();
    std::vector<HalfEdgeMap::value_type> entries;
    runner.forEach(2, 1, [&](size_t step) {
      if (step == 0) {
        store.makeMany(edgeCount, runner);
      } else {
        entries.resize(chunkFirstEntry.back());
      }
    });
    std::vector<HalfFaceListStorage*> chunkLists(chunks.size(), nullptr);
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (chunks[c].lists.empty()) continue;
      listStore.push_back(std::make_unique<HalfFaceListStorage>());
      chunkLists[c] = listStore.back().get();
      chunkLists[c]->block = block;
      chunkLists[c]->entries = std::move(chunks[c].lists);
    }
    runner.forEach(chunks.size(), 1, [&](size_t c) {
      Chunk& chunk = chunks[c];
      std::vector<std::pair<uint64_t, HalfEdge*>> made;
      std::vector<HalfEdge*> ordered;
      size_t entry = chunkFirstEntry[c];
      HalfFaceListStorage* lists = chunkLists[c];
      uint32_t listFirst = 0;
      const size_t slotCount = chunk.slots.size();
      const size_t entryCount = lists != nullptr ? lists->entries.size() : 0;
      for (size_t local = 0; local + 1 < chunk.firstSlot.size(); ++local) {
        const int32_t tail = static_cast<int32_t>(c * kChunkSize + local);
        made.clear();
        for (uint32_t s = chunk.firstSlot[local]; s < chunk.firstSlot[local + 1]; ++s) {
          // The half-edges and half-faces written here lie far apart in memory: they are asked
          // for some slots and entries ahead.
          if (s + kSlotsAhead < slotCount) __builtin_prefetch(store.at(firstMade + chunk.slots[s + kSlotsAhead].tetThenEdge), 1);
          const Slot& slot = chunk.slots[s];
          HalfEdge* he = store.at(firstMade + slot.tetThenEdge);
          he->vertex = verts[slot.head];
          he->mate = store.at(firstMade + (slot.tetThenEdge ^ 1u));
          // The list's entries are in its place already; noting each one sets its size.
          he->halfFaces.place(lists, listFirst);
          for (uint32_t k = listFirst; k < listFirst + slot.listCount; ++k) {
            he->halfFaces.note();
            if (k + kEntriesAhead < entryCount) {
              __builtin_prefetch(block + (lists->entries[k + kEntriesAhead] & kHalfFaceBits), 1);
            }
            // The entry carries the tail's half-edge entry in the half-face until here.
            const uint32_t packed = lists->entries[k];
            lists->entries[k] = packed & kHalfFaceBits;
            block[packed & kHalfFaceBits].halfEdges[packed >> kEntryShift] = he;
          }
          listFirst += slot.listCount;
          made.emplace_back(static_cast<uint64_t>(slot.rank) * 24 + slot.touch, he);
          entries[entry++] = HalfEdgeMap::value_type(EdgeKey(tail, slot.head), he);
        }
        insertionSort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ordered.clear();
        for (const auto& m : made) ordered.push_back(m.second);
        verts[static_cast<size_t>(tail)]->halfEdges.assign(ordered.begin(), ordered.end());
      }
      chunk = Chunk();
    });
    // Tails in index order, each tail's slots by head: the entries are in key order already.
    map.assignInKeyOrder(std::move(entries));
  }

 private:
  // Vertices per chunk: enough that a chunk outweighs its task's overhead.
  static constexpr size_t kChunkSize = 1024;
  static constexpr uint8_t kCreationMask = 7;
  static constexpr uint8_t kMadeFirst = 8;
  static constexpr size_t kSlotsAhead = 8;
  static constexpr int kEntryShift = 30;
  static constexpr uint32_t kHalfFaceBits = (uint32_t{1} << kEntryShift) - 1;
  static constexpr size_t kEntriesAhead = 24;
  static constexpr uint64_t kSixFlags = (uint64_t{1} << 48) - 1;

  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flag k of a tet is read as byte k of a word");
  // The sum of the bytes of a word whose bytes are 0 or 1: the multiplication adds them all up
  // in its top byte.
  static uint32_t byteSum(uint64_t word) { return static_cast<uint32_t>((word * 0x0101010101010101ull) >> 56); }

  // The six new-pair flags of tet i as the low six bytes of a word, each 0 or 1.
  uint64_t newPairsOf(size_t i) const {
    uint64_t word;
    std::memcpy(&word, &newPairs[6 * i], sizeof word);
    return word;
  }

  // One half-edge tail -> head of the chunk's vertices.
  struct Slot {
    uint32_t rank;         // the lowest rank among the reached tets on the edge
    int32_t head;
    uint32_t tetThenEdge;  // the lowest index among those tets; build() puts the edge's number here
    uint16_t listCount;    // its half-faces, in the chunk's lists right after the slot before's
    uint8_t touch;         // the lowest rank's touch within its tet: the stamp is rank * 24 + touch
    // The edge's place among the lowest tet's first touches, plus kMadeFirst when that tet
    // touches tail -> head first, so that this one is made before its mate.
    uint8_t made;
  };
  struct Chunk {
    std::vector<uint32_t> firstSlot;   // per vertex of the chunk and one past the last
    std::vector<Slot> slots;           // by tail, then by head
    // Half-face numbers, each slot's in breadth-first order, each with the half-edge entry of the
    // slot's tail in the half-face above kEntryShift until build() reads it.
    std::vector<uint32_t> lists;
  };
  // One reached tet at a tail, seen from one head: its rank and the half-edge's entry in the
  // half-face list, which names the tet, the face slot and the tail's entry in that face, and so
  // the half-edge's corner slots too.
  struct Touch {
    uint32_t rank;
    uint32_t entry;
    uint32_t tet() const { return (entry & kHalfFaceBits) >> 2; }
    uint32_t face() const { return entry & 3u; }
    uint32_t edge() const { return entry >> kEntryShift; }
  };
  // One reached tet at the tail and the tail's corner slot in it.
  struct TetAt {
    int32_t tet;
    uint32_t rank;
    int tail;
    uint32_t group[4];  // per corner slot but the tail's, the group of its head
  };
  // Per-thread room for gathering: seenBy[h] is the last vertex that met head index h, and
  // groupOf[h] the place of h among that vertex's heads.
  struct GatherScratch {
    explicit GatherScratch(size_t vertexCount) : seenBy(vertexCount, -1), groupOf(vertexCount, 0) {}
    // Room for a vertex with at most tetCount entries in its list or row.
    void reserve(size_t tetCount) {
      if (around.size() >= tetCount) return;
      around.resize(tetCount);
      heads.resize(3 * tetCount);
      groupStart.resize(3 * tetCount + 1);
      groupNext.resize(3 * tetCount);
      touches.resize(3 * tetCount);
    }
    std::vector<int32_t> seenBy;
    std::vector<uint32_t> groupOf;
    std::vector<TetAt> around;
    std::vector<int32_t> heads;
    std::vector<uint32_t> groupStart;
    std::vector<uint32_t> groupNext;
    std::vector<Touch> touches;
    std::vector<int32_t> listed;
    std::vector<int32_t> found;
  };

  // Stable; for the short runs here it beats a general sort.
  template <typename Iterator, typename Less>
  static void insertionSort(Iterator begin, Iterator end, const Less& less) {
    if (end - begin > 64) {
      std::stable_sort(begin, end, less);
      return;
    }
    for (Iterator i = begin; i != end; ++i) {
      auto value = std::move(*i);
      Iterator at = i;
      for (; at != begin && less(value, *(at - 1)); --at) *at = std::move(*(at - 1));
      *at = std::move(value);
    }
  }

  // The gathering reads each vertex's tets, then their rows of the index tables; they lie far
  // apart in memory, so they are asked for some vertices ahead, in three steps: the vertex's
  // tets list, then its tets, then their rows.
  void prefetchAhead(size_t v) const {
    constexpr size_t kListAhead = 12;
    constexpr size_t kTetsAhead = 8;
    constexpr size_t kRowsAhead = 4;
    if (v + kListAhead < verts.size()) {
      const std::vector<Tet*>& list = verts[v + kListAhead]->tets;
      for (size_t k = 0; k < list.size(); k += 8) __builtin_prefetch(list.data() + k);
    }
    if (v + kTetsAhead < verts.size()) {
      for (uint32_t k = tetsAtFirst[v + kTetsAhead]; k < tetsAtFirst[v + kTetsAhead + 1]; ++k) {
        __builtin_prefetch(&tets[static_cast<size_t>(tetsAt[k])]);
      }
    }
    if (v + kRowsAhead < verts.size()) {
      for (uint32_t k = tetsAtFirst[v + kRowsAhead]; k < tetsAtFirst[v + kRowsAhead + 1]; ++k) {
        const size_t i = static_cast<size_t>(tetsAt[k]);
        __builtin_prefetch(&cornerIndex[4 * i]);
        __builtin_prefetch(&rank[i]);
      }
    }
  }

  bool gatherChunk(size_t c, GatherScratch& scratch) {
    Chunk& chunk = chunks[c];
    const size_t begin = c * kChunkSize;
    const size_t end = std::min(verts.size(), begin + kChunkSize);
    chunk.firstSlot.reserve(end - begin + 1);
    // Room for the most a chunk can gather, so that its arrays grow once; each vertex sizes them
    // for what it may add and trims them to what it added, which costs less than growing them
    // entry by entry.
    size_t tetEntries = 0;
    for (size_t v = begin; v < end; ++v) tetEntries += verts[v]->tets.size();
    chunk.lists.reserve(3 * tetEntries);
    chunk.slots.reserve(tetEntries);
    for (size_t v = begin; v < end; ++v) {
      prefetchAhead(v);
      chunk.firstSlot.push_back(static_cast<uint32_t>(chunk.slots.size()));
      const Vertex* vertex = verts[v];
      // A vertex listed twice has its half-edges at the position of its index only.
      if (vertex->index < 0 || static_cast<size_t>(vertex->index) != v) continue;
      // The reached tets at the vertex; every corner index of an exact mesh is a position in
      // verts.
      const int32_t* row = tetsAt.data() + tetsAtFirst[v];
      const size_t rowSize = tetsAtFirst[v + 1] - tetsAtFirst[v];
      scratch.reserve(std::max(rowSize, vertex->tets.size()));
      // When the list is the row of the corner table, entry for entry, the row gives the tets'
      // positions without reading the tets themselves.
      bool asRow = vertex->tets.size() == rowSize;
      for (size_t k = 0; asRow && k < rowSize; ++k) asRow = vertex->tets[k] == tets[static_cast<size_t>(row[k])];
      size_t taken = 0;
      if (asRow ? !gatherVertex<true>(v, row, rowSize, scratch, chunk, taken)
                : !gatherListedVertex(v, row, rowSize, scratch, chunk)) {
        return false;
      }
    }
    chunk.firstSlot.push_back(static_cast<uint32_t>(chunk.slots.size()));
    return true;
  }

  // The tets of vertex v's list, which is not its row: each must be a tet of the mesh, and the
  // list must hold every reached tet of the row (in any order, a tet any number of times).
  bool gatherListedVertex(size_t v, const int32_t* row, size_t rowSize, GatherScratch& scratch, Chunk& chunk) {
    const Vertex* vertex = verts[v];
    std::vector<int32_t>& listed = scratch.listed;
    listed.clear();
    for (const Tet* t : vertex->tets) {
      if (t == nullptr) continue;
      const size_t i = static_cast<size_t>(t->index);
      if (t->index < 0 || i >= tets.size() || tets[i] != t) return false;
      listed.push_back(t->index);
    }
    size_t aroundCount = 0;
    if (!gatherVertex<false>(v, listed.data(), listed.size(), scratch, chunk, aroundCount)) return false;
    std::vector<int32_t>& found = scratch.found;
    found.clear();
    for (size_t k = 0; k < aroundCount; ++k) found.push_back(scratch.around[k].tet);
    insertionSort(found.begin(), found.end(), std::less<int32_t>());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    size_t next = 0;
    for (size_t k = 0; k < rowSize; ++k) {
      if (rank[static_cast<size_t>(row[k])] < 0) continue;
      if (next == found.size() || found[next] != row[k]) return false;
      ++next;
    }
    return true;
  }

  // Gathers the half-edges of tail v from the tets at the given positions: their slots in head
  // order, and each one's half-faces in rank order. With kInIndexOrder the positions are
  // increasing, each listed once, as a row of the corner table holds them; otherwise a tet may
  // come twice and in any order. Sets aroundCount to how many reached tets it took (they are
  // scratch.around's first); false when an edge lies on more tets than a slot counts.
  template <bool kInIndexOrder>
  bool gatherVertex(size_t v, const int32_t* positions, size_t positionCount, GatherScratch& scratch, Chunk& chunk,
                    size_t& aroundCount) {
    const TetEdgeNumbering& numbering = tetEdgeNumbering();
    const int32_t self = static_cast<int32_t>(v);
    int32_t* const seenBy = scratch.seenBy.data();
    uint32_t* const groupOf = scratch.groupOf.data();
    TetAt* const around = scratch.around.data();
    int32_t* const heads = scratch.heads.data();
    uint32_t* const groupStart = scratch.groupStart.data();
    aroundCount = 0;
    size_t headCount = 0;
    // Each head gets a group of touches when first met; groupStart[g + 1] counts group g's.
    groupStart[0] = 0;
    for (size_t k = 0; k < positionCount; ++k) {
      const size_t i = static_cast<size_t>(positions[k]);
      if (rank[i] < 0) continue;
      const int32_t* corners = &cornerIndex[4 * i];
      int p = 0;
      while (p < 4 && corners[p] != self) ++p;
      if (p == 4) continue;
      TetAt& at = around[aroundCount++];
      at.tet = static_cast<int32_t>(i);
      at.rank = static_cast<uint32_t>(rank[i]);
      at.tail = p;
      for (int q = 0; q < 4; ++q) {
        if (q == p) continue;
        const int32_t head = corners[q];
        if (seenBy[head] != self) {
          seenBy[head] = self;
          groupOf[head] = static_cast<uint32_t>(headCount);
          heads[headCount++] = head;
          groupStart[headCount] = 0;
        }
        const uint32_t group = groupOf[head];
        at.group[q] = group;
        ++groupStart[group + 1];
      }
    }
    for (size_t k = 1; k <= headCount; ++k) groupStart[k] += groupStart[k - 1];
    uint32_t* const groupNext = scratch.groupNext.data();
    std::copy(groupStart, groupStart + headCount, groupNext);
    // Within a group the touches keep the order of the tets taken: index order for a row.
    Touch* const touches = scratch.touches.data();
    for (size_t a = 0; a < aroundCount; ++a) {
      const TetAt& at = around[a];
      for (int q = 0; q < 4; ++q) {
        if (q == at.tail) continue;
        touches[groupNext[at.group[q]]++] =
            Touch{at.rank, 4 * static_cast<uint32_t>(at.tet) + numbering.listBits[at.tail][q]};
      }
    }
    // The slots go in head order, each with its group's half-faces.
    insertionSort(heads, heads + headCount, std::less<int32_t>());
    const size_t firstSlotHere = chunk.slots.size();
    const size_t firstEntryHere = chunk.lists.size();
    chunk.slots.resize(firstSlotHere + headCount);
    chunk.lists.resize(firstEntryHere + groupStart[headCount]);
    Slot* slotOut = chunk.slots.data() + firstSlotHere;
    uint32_t* listOut = chunk.lists.data() + firstEntryHere;
    for (size_t k = 0; k < headCount; ++k) {
      const uint32_t group = groupOf[heads[k]];
      Touch* const first = touches + groupStart[group];
      Touch* const last = touches + groupStart[group + 1];
      // The lowest tet index on the edge: the group's first touch when the tets came in index
      // order, else the first lowest one after the rank sort.
      Touch lowest = *first;
      insertionSort(first, last, [](const Touch& a, const Touch& b) { return a.rank < b.rank; });
      Slot slot{};
      slot.head = heads[k];
      slot.rank = first->rank;
      slot.touch = numbering.touchOffsetAt[first->face()][first->edge()];
      if (kInIndexOrder) {
        for (const Touch* at = first; at != last; ++at) *listOut++ = at->entry;
        // More tets on one edge than a slot counts: the walk handles such a mesh.
        if (last - first > std::numeric_limits<uint16_t>::max()) return false;
        slot.listCount = static_cast<uint16_t>(last - first);
      } else {
        lowest = *first;
        for (const Touch* at = first; at != last; ++at) {
          // A tet listed twice at the vertex is one half-face all the same.
          if (slot.listCount > 0 && at->rank == (at - 1)->rank) continue;
          if (slot.listCount == std::numeric_limits<uint16_t>::max()) return false;
          *listOut++ = at->entry;
          ++slot.listCount;
          if (at->tet() < lowest.tet()) lowest = *at;
        }
      }
      slot.tetThenEdge = lowest.tet();
      const uint8_t creation = numbering.creationAt[lowest.face()][lowest.edge()];
      const bool madeFirst = numbering.touchOffsetAt[lowest.face()][lowest.edge()] % 2 == 0;
      slot.made = static_cast<uint8_t>(creation | (madeFirst ? kMadeFirst : 0));
      if (madeFirst) newPairs[6 * static_cast<size_t>(lowest.tet()) + creation] = 1;
      *slotOut++ = slot;
    }
    const size_t entriesHere = static_cast<size_t>(listOut - (chunk.lists.data() + firstEntryHere));
    chunk.lists.resize(firstEntryHere + entriesHere);
    return true;
  }

  const Quarvel::ParallelRunner& runner;
  const std::vector<Vertex*>& verts;
  const std::vector<Tet*>& tets;
  const std::vector<int32_t>& cornerIndex;
  const std::vector<int32_t>& rank;
  std::vector<Chunk> chunks;
  std::vector<uint32_t> tetsAtFirst;  // per vertex, where its row of tetsAt starts
  std::vector<int32_t> tetsAt;
  // Per tet and creation place: 1 when the pair is new there, the lowest tet index on the edge.
  std::vector<uint8_t> newPairs;
};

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

// Half-edges, half-face edges and mates of every reached tet, walked in index order on one
// thread, then the lists in breadth-first order and the map. Releases the index tables early.
void walkIncidences(const std::vector<Vertex*>& verts, const std::vector<Tet*>& tets, HalfFace* halfFaces,
                    size_t halfFaceCount, std::vector<int32_t>& cornerIndex, std::vector<int32_t>& neighbours,
                    std::vector<int32_t>& rank, BlockArena<HalfEdge>& store, HalfFaceListStorage& storage,
                    HalfEdgeMap& map) {
  HalfEdgeSet edgeSet(verts, cornerIndex, store);
  for (size_t i = 0; i < tets.size(); ++i) {
    if (rank[i] < 0) continue;
    Tet* t = tets[i];
    const int32_t* index = &cornerIndex[4 * i];
    HalfFace* first = halfFaces + 4 * i;
    // Each edge of a tet lies on two of its faces. Its first touch here has the tet's smallest
    // stamps for the pair, so a second touch would change nothing and only the pointer is needed.
    HalfEdge* byCorners[4][4] = {};
    for (int j = 0; j < 4; ++j) {
      HalfFace* hf = first + j;
      const int* a = FACE_VERTS[j];
      for (int e = 0; e < 3; ++e) {
        const int tail = a[e];
        const int head = a[(e + 1) % 3];
        HalfEdge* he = byCorners[tail][head];
        if (he == nullptr) {
          const uint64_t stamp = ((static_cast<uint64_t>(rank[i]) * 4 + j) * 3 + e) * 2;
          const auto pair = edgeSet.touchPair(t->verts[tail], index[tail], t->verts[head], index[head], stamp);
          he = pair.first;
          byCorners[tail][head] = pair.first;
          byCorners[head][tail] = pair.second;
        }
        hf->halfEdges[e] = he;
        he->halfFaces.note();
      }
      if (neighbours[4 * i + j] < 0) continue;
      // The neighbour's first corner that is none of this face's three.
      const size_t oi = static_cast<size_t>(neighbours[4 * i + j]);
      for (int m = 0; m < 4; ++m) {
        const int32_t c = cornerIndex[4 * oi + m];
        if (c != index[a[0]] && c != index[a[1]] && c != index[a[2]]) {
          hf->mate = halfFaces + 4 * oi + m;
          break;
        }
      }
    }
  }
  std::vector<int32_t>().swap(cornerIndex);
  std::vector<int32_t>().swap(neighbours);

  // The breadth-first order of the lists, then the map.
  edgeSet.fillVertexLists();
  edgeSet.fillHalfFaceLists(halfFaces, halfFaceCount, rank, storage);
  std::vector<int32_t>().swap(rank);
  edgeSet.fillMap(map);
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
  std::unique_ptr<VertexHalfEdgeBuild> vertexBuild;

  // 1. A fresh half-face block and an empty half-edge map. Half-edges of an earlier build stay
  //    owned, so pointers a phase kept remain valid, but leave the map and the vertex lists.
  //    Only this step prints, so the message keeps its place although the block is made beside
  //    the next steps: making it writes all of it, and nothing reads it before the half-edges
  //    are made.
  if (halfFaces != nullptr) {
    std::cout << "freeing existing halfFaces to recompute them" << std::endl;
    delete[] halfFaces;
    halfFaces = nullptr;
  }
  halfFaceCount = 4 * tets.size();
  if (halfFaceCount * sizeof(HalfFace) > MateLink::kMaximumBlockBytes) {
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
    //    within a mesh distinct vertices have distinct indices.
    bool exact = false;
    if (runner.threads() == 1) {
      exact = fillMissingNeighboursAndIndexTables(tets, verts, neighbours, cornerIndex);
    } else {
      fillMissingNeighbours(runner, tets);
      exact = fillIndexTables(runner, tets, verts, neighbours, cornerIndex);
    }
    if (!exact) {
      rank = breadthFirstRanks(neighbours);
      return;
    }
    // The breadth-first order reads the neighbours, the build's tables of each vertex's tets the
    // corners: on several threads they are made side by side.
    vertexBuild = std::make_unique<VertexHalfEdgeBuild>(runner, verts, tets, cornerIndex, rank);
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
    walkIncidences(verts, tets, halfFaces, halfFaceCount, cornerIndex, neighbours, rank, halfEdgeStore,
                   *halfFaceListStore.back(), halfEdges);
  }

  // 5. Half-faces of tets the pass never reached.
  for (size_t k = 0; k < halfFaceCount; ++k) {
    if (halfFaces[k].halfEdges[0] == nullptr) std::cerr << "Found disconnected face! f=" << k << std::endl;
  }
}
