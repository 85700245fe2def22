// The incidence build per tail vertex: every half-edge gathered at its tail, in fixed chunks of
// vertices on the runner's threads, with the walk's numbers, lists and map.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "geometry/ParallelRunner.h"
#include "mesh/IncidencesDetail.h"

namespace detail {

namespace {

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

}  // namespace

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
  // one of its corners, a list holds a tet the mesh does not have, an edge lies on more tets
  // than a slot counts or a vertex has more half-edges than the map places.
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
    // Each chunk's slots give way to what making the half-edges reads of them (their numbers,
    // heads and list sizes, and each one's place in its tail's list, which the map keeps too),
    // so that the slots are gone before the half-edges are made, the largest step of the build.
    std::vector<size_t> chunkFirstEntry(chunks.size() + 1, 0);
    for (size_t c = 0; c < chunks.size(); ++c) chunkFirstEntry[c + 1] = chunkFirstEntry[c] + chunks[c].slots.size();
    std::vector<uint8_t> listPlace(chunkFirstEntry.back());
    runner.forEach(chunks.size(), 1, [&](size_t c) {
      Chunk& chunk = chunks[c];
      const size_t slotCount = chunk.slots.size();
      chunk.numbers.resize(slotCount);
      chunk.heads.resize(slotCount);
      chunk.listCounts.resize(slotCount);
      // Per half-edge of a tail: its stamp and its place in head order.
      std::vector<std::pair<uint64_t, uint32_t>> made;
      for (size_t local = 0; local + 1 < chunk.firstSlot.size(); ++local) {
        made.clear();
        const uint32_t firstOfTail = chunk.firstSlot[local];
        for (uint32_t k = firstOfTail; k < chunk.firstSlot[local + 1]; ++k) {
          const Slot& slot = chunk.slots[k];
          const int creation = slot.made & kCreationMask;
          // The new pairs the tet makes before this one: its flags below the creation place.
          const uint64_t below = (uint64_t{1} << (8 * creation)) - 1;
          const uint32_t before = byteSum(newPairsOf(slot.tetThenEdge) & below);
          chunk.numbers[k] = firstNumber[slot.tetThenEdge] + 2 * before + ((slot.made & kMadeFirst) != 0 ? 0 : 1);
          chunk.heads[k] = slot.head;
          chunk.listCounts[k] = slot.listCount;
          made.emplace_back(static_cast<uint64_t>(slot.rank) * 24 + slot.touch, k - firstOfTail);
        }
        // The tail's list is in stamp order.
        insertionSort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        uint8_t* const places = listPlace.data() + chunkFirstEntry[c] + firstOfTail;
        for (size_t place = 0; place < made.size(); ++place) places[made[place].second] = static_cast<uint8_t>(place);
      }
      std::vector<Slot>().swap(chunk.slots);
    });
    std::vector<uint32_t>().swap(firstNumber);
    std::vector<uint8_t>().swap(newPairs);

    // The half-edges in number order, which is the order the walk makes them in (their blocks
    // made on the runner's threads). Half-edge n is the store's element at firstMade + n, which
    // is even, so that each pair lies in one block: the half-edges link their mates by distance.
    if (store.size() % 2 != 0) store.make();
    const size_t firstMade = store.size();
    // A half-face keeps a half-edge's place in four bytes, below HalfFace::kNoHalfEdge.
    if (firstMade + edgeCount >= HalfFace::kNoHalfEdge) halfEdgeStoreFull();
    store.makeMany(edgeCount, runner);
    std::vector<HalfFaceListStorage*> chunkLists(chunks.size(), nullptr);
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (chunks[c].lists.empty()) continue;
      listStore.push_back(std::make_unique<HalfFaceListStorage>());
      chunkLists[c] = listStore.back().get();
      chunkLists[c]->entries = std::move(chunks[c].lists);
    }
    runner.forEach(chunks.size(), 1, [&](size_t c) {
      Chunk& chunk = chunks[c];
      std::vector<HalfEdge*> ordered;
      HalfFaceListStorage* lists = chunkLists[c];
      uint32_t listFirst = 0;
      const size_t slotCount = chunk.numbers.size();
      const uint8_t* const places = listPlace.data() + chunkFirstEntry[c];
      const size_t entryCount = lists != nullptr ? lists->entries.size() : 0;
      for (size_t local = 0; local + 1 < chunk.firstSlot.size(); ++local) {
        const size_t tail = c * kChunkSize + local;
        ordered.resize(chunk.firstSlot[local + 1] - chunk.firstSlot[local]);
        for (uint32_t s = chunk.firstSlot[local]; s < chunk.firstSlot[local + 1]; ++s) {
          // The half-edges and half-faces written here lie far apart in memory: they are asked
          // for some slots and entries ahead.
          if (s + kSlotsAhead < slotCount) __builtin_prefetch(store.at(firstMade + chunk.numbers[s + kSlotsAhead]), 1);
          const uint32_t number = chunk.numbers[s];
          const uint16_t listCount = chunk.listCounts[s];
          HalfEdge* he = store.at(firstMade + number);
          he->vertex = verts[static_cast<size_t>(chunk.heads[s])];
          he->mate = store.at(firstMade + (number ^ 1u));
          // The list's entries are in its place already.
          he->setHalfFaces(lists != nullptr ? lists->entries.data() + listFirst : nullptr, listCount);
          for (uint32_t k = listFirst; k < listFirst + listCount; ++k) {
            if (k + kEntriesAhead < entryCount) {
              __builtin_prefetch(block + (lists->entries[k + kEntriesAhead] & kHalfFaceBits), 1);
            }
            // The entry carries the tail's half-edge entry in the half-face until here.
            const uint32_t packed = lists->entries[k];
            lists->entries[k] = packed & kHalfFaceBits;
            block[packed & kHalfFaceBits].setHalfEdgeNumber(static_cast<int>(packed >> kEntryShift),
                                                            static_cast<uint32_t>(firstMade + number));
          }
          listFirst += listCount;
          ordered[places[s]] = he;
        }
        verts[tail]->halfEdges.assign(ordered.begin(), ordered.end());
      }
      chunk = Chunk();
    });
    // Tails in index order, each tail's half-edges by head.
    map.assignVertexLists(verts, std::move(listPlace));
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
    uint32_t tetThenEdge;  // the lowest index among those tets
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
    // What build() keeps of each slot once the slots are gone: its half-edge's number, head and
    // list size.
    std::vector<uint32_t> numbers;
    std::vector<int32_t> heads;
    std::vector<uint16_t> listCounts;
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
      if (!atOwnPosition(vertex, v)) continue;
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
    // A vertex has about half as many half-edges as tets, so most of the slots' room is unused:
    // the chunks' slots stay until the build, while the other chunks gather.
    chunk.slots.shrink_to_fit();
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
      if (!listedAtIndex(tets, t)) return false;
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
    // The map keeps a half-edge's place in its tail's list in a byte: the walk handles a vertex
    // with more.
    if (headCount > HalfEdgeMap::kMostPerVertex) return false;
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
        // More tets on one edge than a half-edge counts: the walk then ends the run with its message.
        if (last - first > HalfEdge::kMaxHalfFaces) return false;
        slot.listCount = static_cast<uint16_t>(last - first);
      } else {
        lowest = *first;
        for (const Touch* at = first; at != last; ++at) {
          // A tet listed twice at the vertex is one half-face all the same.
          if (slot.listCount > 0 && at->rank == (at - 1)->rank) continue;
          if (slot.listCount == HalfEdge::kMaxHalfFaces) return false;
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

VertexIncidenceBuild::VertexIncidenceBuild(const Quarvel::ParallelRunner& runner, const std::vector<Vertex*>& verts,
                                           const std::vector<Tet*>& tets, const std::vector<int32_t>& cornerIndex,
                                           const std::vector<int32_t>& rank)
    : impl(std::make_unique<VertexHalfEdgeBuild>(runner, verts, tets, cornerIndex, rank)) {}

VertexIncidenceBuild::~VertexIncidenceBuild() = default;

void VertexIncidenceBuild::fillTetsAt() { impl->fillTetsAt(); }

bool VertexIncidenceBuild::gather() { return impl->gather(); }

void VertexIncidenceBuild::build(BlockArena<HalfEdge>& store, HalfFace* block,
                                 std::vector<std::unique_ptr<HalfFaceListStorage>>& listStore, HalfEdgeMap& map) {
  impl->build(store, block, listStore, map);
}

}  // namespace detail
