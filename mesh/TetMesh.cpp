// TetMesh elements and registration: vertex and tet construction, tet creation one by one and in
// batches on threads, half-edge lookup, bounds, and the destructor that releases everything the
// mesh owns.
#include "mesh/TetMesh.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "geometry/ParallelRunner.h"

Vertex::Vertex(int materialCount)
    // label and closestGridVertex have no meaningful start value; they are zeroed so that a
    // reader that runs too early sees null rather than garbage.
    : closestGridVertex(nullptr),
      label(0),
      labels(materialCount + 1 <= kOwnLabels ? ownLabels : new uint8_t[materialCount + 1]),
      ownLabels() {
  std::fill_n(labels, materialCount + 1, 0);
}

Vertex::~Vertex() {
  if (labels != ownLabels) delete[] labels;
}

void mateLinkOutOfReach() {
  std::cerr << "MateLink: two records too far apart to link" << std::endl;
  std::abort();
}

void halfFaceListFull() {
  std::cerr << "HalfEdge: more half-faces on one edge than a half-edge can count" << std::endl;
  std::abort();
}

void halfEdgeStoreFull() {
  std::cerr << "HalfFace: more half-edges than a half-face can number" << std::endl;
  std::abort();
}

Vertex* Vertex::root() {
  Vertex* v = this;
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v;
}

const Vertex* Vertex::root() const {
  const Vertex* v = this;
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v;
}

Tet::Tet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int labelValue)
    : verts{p, q, r, s}, label(static_cast<int8_t>(labelValue)) {
  p->tets.push_back(this);
  q->tets.push_back(this);
  r->tets.push_back(this);
  s->tets.push_back(this);
}

Tet::Tet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int labelValue, Unlisted)
    : verts{p, q, r, s}, label(static_cast<int8_t>(labelValue)) {}

void TetBatch::add(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label) {
  corners.insert(corners.end(), {p, q, r, s});
  labels.push_back(label);
  if (!records.empty()) records.push_back(nullptr);
}

void TetBatch::attach(Tet* record) {
  if (records.empty()) records.resize(labels.size(), nullptr);
  corners.insert(corners.end(), std::begin(record->verts), std::end(record->verts));
  labels.push_back(record->label);
  records.push_back(record);
}

void TetBatch::clear() {
  corners.clear();
  labels.clear();
  records.clear();
}

TetMesh::~TetMesh() {
  faces.clear();
  faceStore.release();
  std::cout << "TetMesh Going out of scope" << std::endl;
  delete[] halfFaces;
  halfFaces = nullptr;
  halfFaceCount = 0;
  for (Vertex* v : verts) delete v;
  deleteTets();
  halfEdgeStore.release();
  verts.clear();
  tets.clear();
  halfEdges.clear();
}

void TetMesh::releaseIncidences() {
  delete[] halfFaces;
  halfFaces = nullptr;
  halfFaceCount = 0;
  halfEdges.clear();
  for (Vertex* v : verts) {
    std::vector<HalfEdge*>().swap(v->halfEdges);
    v->conformedEdge = nullptr;
    v->conformedFace = nullptr;
  }
  halfFaceListStore.clear();
  halfEdgeStore.release();
}

void TetMesh::releaseIncidenceLists() {
  halfEdges.clear();
  for (Vertex* v : verts) std::vector<HalfEdge*>().swap(v->halfEdges);
  emptyHalfFaceLists();
  halfFaceListStore.clear();
}

void TetMesh::emptyHalfFaceLists() {
  for (size_t k = 0; k < halfEdgeStore.size(); ++k) halfEdgeStore.at(k)->setHalfFaces(nullptr, 0);
}

Face* TetMesh::makeFace() { return faceStore.make(); }

namespace {

bool hasNullCorner(Vertex* const* c) { return c[0] == nullptr || c[1] == nullptr || c[2] == nullptr || c[3] == nullptr; }

bool isProblem(Vertex* const* c) {
  if (hasNullCorner(c)) return true;
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (c[i] == c[j]) return true;
    }
  }
  return false;
}

TetMesh::TetStorage* allocateTets(size_t count) {
  void* block = std::malloc(count * sizeof(TetMesh::TetStorage));
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<TetMesh::TetStorage*>(block);
}

// Tets per block of createTet: large enough that the blocks' own cost does not count, small
// enough that the unused tail of the last one does not matter.
constexpr size_t kTetsPerBlock = 4096;

}  // namespace

Tet* TetMesh::tetRecordRoom() {
  if (tetsLeftInBlock == 0) {
    tetBlocks.emplace_back(allocateTets(kTetsPerBlock));
    tetsLeftInBlock = kTetsPerBlock;
  }
  return reinterpret_cast<Tet*>(tetBlocks.back().get() + (kTetsPerBlock - tetsLeftInBlock--));
}

Tet* TetMesh::createTet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label) {
  Vertex* corners[4] = {p, q, r, s};
  if (isProblem(corners)) std::cout << "PROBLEM! Creating NULL Tet" << std::endl;
  // A null corner cannot be attached to; a repeated corner still makes a (degenerate) tet,
  // which the adjacency pass rejects later.
  if (hasNullCorner(corners)) return nullptr;

  Tet* tet = new (tetRecordRoom()) Tet(p, q, r, s, label);
  tet->index = static_cast<int32_t>(tets.size());
  tets.push_back(tet);
  for (Vertex* v : corners) listVertex(v);
  for (Vertex* v : corners) updateBounds(v);
  return tet;
}

void TetMesh::listVertex(Vertex* v) {
  if (v->index >= 0) return;
  v->index = static_cast<int32_t>(verts.size());
  verts.push_back(v);
}

bool TetMesh::hasExactCorners(const Tet* t) const {
  for (int j = 0; j < 4; ++j) {
    if (!listedAtIndex(verts, t->verts[j])) return false;
    for (int k = 0; k < j; ++k) {
      if (t->verts[k] == t->verts[j]) return false;
    }
  }
  return true;
}

bool TetMesh::validate() const {
  for (size_t i = 0; i < tets.size(); ++i) {
    if (!atOwnPosition(tets[i], i) || !hasExactCorners(tets[i])) return false;
  }
  return true;
}

HalfEdge* TetMesh::getHalfEdge(Vertex* tail, Vertex* head) {
  const HalfEdgeMap::key_type key(tail->index, head->index);
  const auto found = halfEdges.find(key);
  if (found != halfEdges.end()) return found->second;
  HalfEdge* made = halfEdgeStore.make();
  halfEdges.try_emplace(key, made);
  return made;
}

void TetMesh::updateBounds(Vertex* v) {
  const Vector3& w = v->root()->pos;
  // The box starts empty: the first position defines it, so a mesh away from the origin does
  // not get a box stretched out to (0, 0, 0).
  if (!hasBounds) {
    bounds.origin = w;
    bounds.size = Vector3(0.0, 0.0, 0.0);
    hasBounds = true;
    return;
  }
  Vector3 low = bounds.origin;
  Vector3 high = bounds.origin + bounds.size;
  if (low.x > w.x) low.x = w.x;
  if (low.y > w.y) low.y = w.y;
  if (low.z > w.z) low.z = w.z;
  if (w.x > high.x) high.x = w.x;
  if (w.y > high.y) high.y = w.y;
  if (w.z > high.z) high.z = w.z;
  bounds.origin = low;
  bounds.size = high - low;
}

void TetMesh::TetBlockFree::operator()(TetStorage* block) const { std::free(block); }

void TetMesh::deleteTets() {
  tetBlocks.clear();
  tetsLeftInBlock = 0;
}

namespace {

// Entries per chunk of a batch. Four corners per entry keep a corner's place in its chunk below
// 2^16.
constexpr size_t kBatchChunk = 4096;
// The vertices' lists are filled in this many parts, each on one thread at a time, by the page
// a vertex lies on: the part is known without reading the vertex, and vertices that share a
// cache line are written by one thread.
constexpr size_t kListParts = 64;
// Entries per piece of the bounds fold: a piece that moves no side is passed over whole, and a
// piece that does is folded call by call, so pieces are small.
constexpr size_t kBoundsPiece = 16;
static_assert(kBatchChunk % kBoundsPiece == 0, "a piece lies in one chunk");
// Tets ahead whose corners are asked for before they are read: the corners are scattered over
// the heap.
constexpr size_t kAhead = 16;

size_t listPart(const Vertex* v) { return (reinterpret_cast<uintptr_t>(v) >> 12) % kListParts; }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

int32_t loadIndex(const Vertex* v) { return __atomic_load_n(&v->index, __ATOMIC_RELAXED); }

// The box of one piece's positions per axis, with the comparisons updateBounds makes; positions
// that are not a number on an axis are left out there, since they never move a side.
struct PieceBox {
  double low[3] = {0.0, 0.0, 0.0};
  double high[3] = {0.0, 0.0, 0.0};
  bool any[3] = {false, false, false};

  void add(const Vector3& w) {
    for (int a = 0; a < 3; ++a) {
      const double x = w[a];
      if (x != x) continue;
      if (!any[a]) {
        low[a] = high[a] = x;
        any[a] = true;
        continue;
      }
      if (low[a] > x) low[a] = x;
      if (x > high[a]) high[a] = x;
    }
  }
};

}  // namespace

void TetMesh::createTets(const TetBatch& batch, int threads) {
  if (batch.size() == 0) return;
  createTets(batch, Quarvel::ParallelRunner(threads));
}

TetMesh::TetStorage* TetMesh::batchBlock(size_t madeCount) {
  if (madeCount == 0) return nullptr;
  auto made = std::unique_ptr<TetStorage, TetBlockFree>(allocateTets(madeCount));
  TetStorage* block = made.get();
  // The open block of createTet stays last, so that createTet goes on filling it.
  tetBlocks.insert(tetsLeftInBlock > 0 ? tetBlocks.end() - 1 : tetBlocks.end(), std::move(made));
  return block;
}

void TetMesh::createTetsInOrder(const TetBatch& batch) {
  const size_t count = batch.size();
  Vertex* const* corners = batch.corners.data();
  const bool hasRecords = !batch.records.empty();
  size_t madeCount = 0;
  for (size_t k = 0; k < count; ++k) {
    if (hasRecords && batch.records[k] != nullptr) continue;
    if (isProblem(corners + 4 * k)) std::cout << "PROBLEM! Creating NULL Tet" << std::endl;
    if (!hasNullCorner(corners + 4 * k)) ++madeCount;
  }
  const size_t firstTet = tets.size();
  TetStorage* block = batchBlock(madeCount);
  tets.resize(firstTet + madeCount);
  size_t made = 0;
  for (size_t k = 0; k < count; ++k) {
    Vertex* const* q = corners + 4 * k;
    Tet* tet = hasRecords ? batch.records[k] : nullptr;
    const bool isNew = tet == nullptr;
    if (isNew) {
      if (hasNullCorner(q)) continue;
      tet = new (block + made) Tet(q[0], q[1], q[2], q[3], batch.labels[k], Tet::Unlisted{});
      tet->index = static_cast<int32_t>(firstTet + made);
      tets[firstTet + made] = tet;
      ++made;
    }
    for (int i = 0; i < 4; ++i) listVertex(q[i]);
    if (isNew) {
      for (int i = 0; i < 4; ++i) updateBounds(q[i]);
    }
    for (int i = 0; i < 4; ++i) q[i]->tets.push_back(tet);
  }
}

void TetMesh::createTets(const TetBatch& batch, const Quarvel::ParallelRunner& runner) {
  const size_t count = batch.size();
  if (count == 0) return;
  // One worker gains nothing from the passes below, which only split the work so that threads
  // can share it, and pays for their tables: one pass in batch order makes the same mesh.
  if (runner.threads() <= 1) {
    createTetsInOrder(batch);
    return;
  }
  const size_t chunks = Quarvel::ParallelRunner::chunkCount(count, kBatchChunk);
  Vertex* const* corners = batch.corners.data();
  const bool hasRecords = !batch.records.empty();
  auto recordOf = [&](size_t k) { return hasRecords ? batch.records[k] : nullptr; };

  // 1. Which entries make a tet, and the messages createTet would print.
  std::vector<size_t> madeBefore(chunks + 1, 0);
  std::vector<size_t> problems(chunks, 0);
  runner.forEachChunk(count, kBatchChunk, [&](size_t c, size_t begin, size_t end) {
    size_t made = 0;
    for (size_t k = begin; k < end; ++k) {
      if (recordOf(k) != nullptr) continue;
      if (isProblem(corners + 4 * k)) ++problems[c];
      if (!hasNullCorner(corners + 4 * k)) ++made;
    }
    madeBefore[c + 1] = made;
  });
  for (size_t c = 0; c < chunks; ++c) {
    for (size_t i = 0; i < problems[c]; ++i) std::cout << "PROBLEM! Creating NULL Tet" << std::endl;
    madeBefore[c + 1] += madeBefore[c];
  }
  const size_t madeCount = madeBefore[chunks];

  // 2. The records in one block, constructed and listed in tets by chunk.
  const size_t firstTet = tets.size();
  TetStorage* block = batchBlock(madeCount);
  tets.resize(firstTet + madeCount);
  std::vector<Tet*> entryTet(count);
  runner.forEachChunk(count, kBatchChunk, [&](size_t c, size_t begin, size_t end) {
    size_t made = madeBefore[c];
    for (size_t k = begin; k < end; ++k) {
      Vertex* const* q = corners + 4 * k;
      if (Tet* record = recordOf(k)) {
        entryTet[k] = record;
      } else if (hasNullCorner(q)) {
        entryTet[k] = nullptr;
      } else {
        Tet* tet = new (block + made) Tet(q[0], q[1], q[2], q[3], batch.labels[k], Tet::Unlisted{});
        tet->index = static_cast<int32_t>(firstTet + made);
        tets[firstTet + made] = tet;
        entryTet[k] = tet;
        ++made;
      }
    }
  });

  // 3. Registration in order of first appearance, and the boxes of the bounds' pieces in the same
  // pass over the corners. Every unlisted corner first takes the mark of its earliest place in the
  // batch (-2 - place, so the earliest is the largest); the places that kept their mark are
  // numbered in order.
  const size_t pieces = Quarvel::ParallelRunner::chunkCount(count, kBoundsPiece);
  std::vector<PieceBox> boxes(madeCount > 0 ? pieces : 0);
  auto addToBox = [&](size_t k) {
    if (recordOf(k) != nullptr) return;
    for (int i = 0; i < 4; ++i) boxes[k / kBoundsPiece].add(corners[4 * k + i]->root()->pos);
  };
  const size_t firstVertex = verts.size();
  if (4 * count + 2 > static_cast<size_t>(INT32_MAX)) {
    for (size_t k = 0; k < count; ++k) {
      if (entryTet[k] == nullptr) continue;
      if (madeCount > 0) addToBox(k);
      for (int i = 0; i < 4; ++i) listVertex(corners[4 * k + i]);
    }
  } else {
    auto markOf = [](size_t place) { return static_cast<int32_t>(-2 - static_cast<int64_t>(place)); };
    std::vector<char> marked(chunks, 0);
    runner.forEachChunk(count, kBatchChunk, [&](size_t c, size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        if (k + kAhead < end) {
          for (int i = 0; i < 4; ++i) __builtin_prefetch(corners[4 * (k + kAhead) + i], 1);
        }
        if (entryTet[k] == nullptr) continue;
        if (madeCount > 0) addToBox(k);
        for (size_t place = 4 * k; place < 4 * k + 4; ++place) {
          Vertex* v = corners[place];
          const int32_t mark = markOf(place);
          int32_t seen = loadIndex(v);
          while (seen < 0 && (seen == -1 || mark > seen)) {
            if (__atomic_compare_exchange_n(&v->index, &seen, mark, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
              marked[c] = 1;
              break;
            }
          }
        }
      }
    });
    // The vertices whose first place is in a chunk, in order. Only a chunk that set a mark can
    // hold a first place; a batch on listed vertices only (stencil filling registers its own)
    // has none.
    std::vector<std::vector<Vertex*>> firsts(chunks);
    runner.forEachChunk(count, kBatchChunk, [&](size_t c, size_t begin, size_t end) {
      if (!marked[c]) return;
      for (size_t k = begin; k < end; ++k) {
        if (k + kAhead < end) {
          for (int i = 0; i < 4; ++i) __builtin_prefetch(corners[4 * (k + kAhead) + i]);
        }
        if (entryTet[k] == nullptr) continue;
        for (size_t place = 4 * k; place < 4 * k + 4; ++place) {
          if (loadIndex(corners[place]) == markOf(place)) firsts[c].push_back(corners[place]);
        }
      }
    });
    std::vector<size_t> firstsBefore(chunks + 1, 0);
    for (size_t c = 0; c < chunks; ++c) firstsBefore[c + 1] = firstsBefore[c] + firsts[c].size();
    verts.resize(firstVertex + firstsBefore[chunks]);
    runner.forEach(chunks, 1, [&](size_t c) {
      size_t at = firstVertex + firstsBefore[c];
      for (Vertex* v : firsts[c]) {
        verts[at] = v;
        v->index = static_cast<int32_t>(at++);
      }
    });
  }

  // 4. The bounds, grown by every corner of every new tet in order. Each call recomputes the
  // high side as origin + size and the size from it, which need not give back the same bits, so
  // a piece is passed over only when none of its positions moves a side and one more call
  // would leave origin and size bit for bit as they are; every other piece is folded call by
  // call.
  for (size_t piece = 0; piece < boxes.size(); ++piece) {
    const PieceBox& box = boxes[piece];
    bool passOver = hasBounds;
    if (passOver) {
      const Vector3 low = bounds.origin;
      const Vector3 high = bounds.origin + bounds.size;
      const Vector3 size = high - low;
      for (int a = 0; a < 3 && passOver; ++a) {
        passOver = sameBits(size[a], bounds.size[a]);
        if (box.any[a]) passOver = passOver && !(low[a] > box.low[a]) && !(box.high[a] > high[a]);
      }
    }
    if (passOver) continue;
    const size_t end = std::min(count, (piece + 1) * kBoundsPiece);
    for (size_t k = piece * kBoundsPiece; k < end; ++k) {
      if (entryTet[k] == nullptr || recordOf(k) != nullptr) continue;
      for (int i = 0; i < 4; ++i) updateBounds(corners[4 * k + i]);
    }
  }

  // 5. The lists. Each chunk sorts its corners' places by list part; each part then appends to
  // its vertices chunk by chunk, so every list gets its entries in batch order.
  std::vector<uint32_t> partBegin(chunks * (kListParts + 1), 0);
  std::vector<uint16_t> placesByPart(4 * count);
  runner.forEachChunk(count, kBatchChunk, [&](size_t c, size_t begin, size_t end) {
    uint32_t* offsets = partBegin.data() + c * (kListParts + 1);
    uint8_t parts[4 * kBatchChunk];
    for (size_t k = begin; k < end; ++k) {
      if (entryTet[k] == nullptr) continue;
      for (size_t i = 0; i < 4; ++i) {
        const size_t part = listPart(corners[4 * k + i]);
        parts[4 * (k - begin) + i] = static_cast<uint8_t>(part);
        ++offsets[part + 1];
      }
    }
    for (size_t p = 0; p < kListParts; ++p) offsets[p + 1] += offsets[p];
    uint32_t next[kListParts];
    std::copy(offsets, offsets + kListParts, next);
    uint16_t* places = placesByPart.data() + 4 * begin;
    for (size_t k = begin; k < end; ++k) {
      if (entryTet[k] == nullptr) continue;
      for (size_t i = 0; i < 4; ++i) {
        const size_t place = 4 * (k - begin) + i;
        places[next[parts[place]]++] = static_cast<uint16_t>(place);
      }
    }
  });
  runner.forEach(kListParts, 1, [&](size_t p) {
    for (size_t c = 0; c < chunks; ++c) {
      const uint32_t* offsets = partBegin.data() + c * (kListParts + 1);
      const uint16_t* places = placesByPart.data() + 4 * c * kBatchChunk;
      const size_t first = 4 * c * kBatchChunk;
      const uint32_t last = offsets[p + 1];
      for (uint32_t j = offsets[p]; j < last; ++j) {
        // Ask for the vertex, then the end of its list, ahead of the append.
        if (j + 32 < last) __builtin_prefetch(corners[first + places[j + 32]], 1);
        if (j + 16 < last) {
          const Vertex* ahead = corners[first + places[j + 16]];
          __builtin_prefetch(ahead->tets.data() + ahead->tets.size(), 1);
        }
        const size_t place = first + places[j];
        corners[place]->tets.push_back(entryTet[place / 4]);
      }
    }
  });
}
