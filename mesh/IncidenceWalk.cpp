// The walk of the incidence build: the tets in index order on one thread, with the half-edges
// made at their first touch and the breadth-first order restored from stamps. It handles every
// mesh, exact or not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mesh/IncidencesDetail.h"

namespace detail {

namespace {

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
    placeOf.reserve(slots.size());
  }

  // The store places of the half-edge tail -> head and its mate, touched at stamp and stamp + 1.
  // The pair is made together, so once the first exists its mate is known without a second
  // search. tailIndex and headIndex are the vertices' index fields, passed in so that the inner
  // loop reads no vertex.
  std::pair<uint32_t, uint32_t> touchPair(Vertex* tail, int32_t tailIndex, Vertex* head, int32_t headIndex,
                                            uint64_t stamp) {
    uint32_t* entry = find(tail, tailIndex, headIndex);
    if (*entry != kNone) {
      const uint32_t known = *entry;
      lower(stampOf[known], stamp);
      lower(stampOf[mateOf[known]], stamp + 1);
      return {placeOf[known], placeOf[mateOf[known]]};
    }
    // A pair starts at an even place of the store, so that it lies in one block: the half-edges
    // link their mates by distance.
    if (store.size() % 2 != 0) store.make();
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
    return {placeOf[he], placeOf[mate]};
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
    for (const HalfEdge* he : created) total += he->halfFaceCount();
    storage.entries.assign(total, 0);
    uint32_t* room = storage.entries.data();
    // In the order the half-edges were made, which is their order in memory.
    for (HalfEdge* he : created) room = he->placeHalfFaces(room);
    for (size_t k = 0; k < halfFaceCount; ++k) {
      if (!block[k].hasHalfEdges()) continue;
      for (int e = 0; e < 3; ++e) store.at(block[k].halfEdgeNumber(e))->appendHalfFace(static_cast<uint32_t>(k));
    }
    auto order = [&](uint32_t k) { return static_cast<uint64_t>(rank[k / 4]) * 4 + k % 4; };
    for (HalfEdge* he : created) {
      uint32_t* list = he->halfFaceEntries();
      const size_t size = he->halfFaceCount();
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
    // A half-face keeps the place in four bytes, below HalfFace::kNoHalfEdge.
    if (store.size() >= HalfFace::kNoHalfEdge) halfEdgeStoreFull();
    placeOf.push_back(static_cast<uint32_t>(store.size()));
    HalfEdge* he = store.make();
    he->vertex = head;
    created.push_back(he);
    stampOf.push_back(kNoStamp);
    mateOf.push_back(kNone);
    return static_cast<uint32_t>(created.size() - 1);
  }

  bool isListed(const Vertex* v) const { return isListed(v, v->index); }
  bool isListed(const Vertex* v, int32_t index) const {
    return listedAt(verts, v, index);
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
  std::vector<uint32_t> placeOf;  // in the store
  std::map<EdgeKey, AsideEdge> aside;
  std::unordered_map<Vertex*, std::vector<std::pair<uint64_t, HalfEdge*>>> asideByTail;
};

}  // namespace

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
    // stamps for the pair, so a second touch would change nothing and only the place is needed.
    uint32_t byCorners[4][4];
    for (auto& row : byCorners) std::fill(row, row + 4, HalfFace::kNoHalfEdge);
    for (int j = 0; j < 4; ++j) {
      HalfFace* hf = first + j;
      const int* a = FACE_VERTS[j];
      for (int e = 0; e < 3; ++e) {
        const int tail = a[e];
        const int head = a[(e + 1) % 3];
        uint32_t place = byCorners[tail][head];
        if (place == HalfFace::kNoHalfEdge) {
          const uint64_t stamp = ((static_cast<uint64_t>(rank[i]) * 4 + j) * 3 + e) * 2;
          const auto pair = edgeSet.touchPair(t->verts[tail], index[tail], t->verts[head], index[head], stamp);
          place = pair.first;
          byCorners[tail][head] = pair.first;
          byCorners[head][tail] = pair.second;
        }
        hf->setHalfEdgeNumber(e, place);
        store.at(place)->noteHalfFace();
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

}  // namespace detail
