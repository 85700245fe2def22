// TetMesh and its elements: plain structures linked by raw pointers, owned by the mesh.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/BoundingBox.h"
#include "geometry/Vector3.h"
#include "mesh/BlockArena.h"
#include "mesh/HalfEdgeMap.h"
#include "mesh/TetTopology.h"

struct HalfEdge;
struct HalfFace;
struct Tet;

namespace Quarvel {
class ParallelRunner;
}

// A lattice vertex of the background mesh, or an interface point made by the mesher
// (order 1 cut, 2 triple, 3 quadruple point). Positions are always read through root().
struct Vertex {
  explicit Vertex(int materialCount);
  ~Vertex();
  Vertex(const Vertex&) = delete;
  Vertex& operator=(const Vertex&) = delete;

  // Follows snappedTo until a vertex that stands for itself.
  Vertex* root();
  const Vertex* root() const;

  Vertex* snappedTo = nullptr;
  HalfEdge* conformedEdge = nullptr;
  HalfFace* conformedFace = nullptr;
  // The lattice element an interface point violates: a Vertex*, or during phase 2 of snapping a
  // HalfEdge*. Compare it only against pointers of the kind the current phase stores.
  void* closestGridVertex;
  std::vector<HalfEdge*> halfEdges;  // half-edges whose tail is this vertex
  std::vector<Tet*> tets;            // tets with this vertex as a corner, in attach order
  bool exterior = false;
  bool violating = false;
  bool warped = false;
  uint8_t label;
  int32_t index = -1;  // position in TetMesh::verts, -1 while not listed
  uint8_t* labels;     // materialCount + 1 flags: ownLabels when they fit, else on the heap
  int32_t order = 0;
  // The flags of a vertex with few materials: a heap block of its own would cost more than the
  // flags, and they fit in what the record's alignment leaves over.
  static constexpr int kOwnLabels = 12;
  uint8_t ownLabels[kOwnLabels];
  Vector3 pos;
  Vector3 posNext;
};

// A record's link to its mate, read and written like a Record*: the two lie in one block of
// records, so the link keeps their distance in a small integer (Steps) where a pointer takes 8
// bytes. The distance is to the link's own place, so a link is never copied or moved, only
// assigned. MatePlace<Record>::offset is where the record keeps its link.
template <typename Record>
struct MatePlace;

[[noreturn]] void mateLinkOutOfReach();
// Ends the run: more half-edges than a half-face can number.
[[noreturn]] void halfEdgeStoreFull();

template <typename Record, typename Steps>
class MateLink {
 public:
  MateLink() = default;
  MateLink(const MateLink&) = delete;
  MateLink& operator=(const MateLink&) = delete;
  MateLink& operator=(Record* mate) {
    if (mate == nullptr) {
      steps = kNone;
      return *this;
    }
    const ptrdiff_t distance = (reinterpret_cast<const char*>(mate) - recordBytes()) / 8;
    // The builds only link records of one block that lie within reach; this stops any other.
    if (distance <= kNone || distance > std::numeric_limits<Steps>::max()) linkOutOfReach();
    steps = static_cast<Steps>(distance);
    return *this;
  }
  operator Record*() const {
    if (steps == kNone) return nullptr;
    return reinterpret_cast<Record*>(const_cast<char*>(recordBytes()) + static_cast<ptrdiff_t>(steps) * 8);
  }
  Record* operator->() const { return *this; }

  // How far apart in bytes two records may lie to be linked.
  static constexpr size_t kReach = size_t{8} * static_cast<size_t>(std::numeric_limits<Steps>::max());

 private:
  static constexpr Steps kNone = std::numeric_limits<Steps>::min();
  // Records are 8-byte aligned, so their distances are whole steps of 8 bytes.
  const char* recordBytes() const { return reinterpret_cast<const char*>(this) - MatePlace<Record>::offset(); }
  // Ends the run: a link between records too far apart.
  [[noreturn]] static void linkOutOfReach() { mateLinkOutOfReach(); }

  Steps steps = kNone;  // from this record to the mate, in steps of 8 bytes
};

// One side of a triangle as seen from one tet; entry 4 * tet.index + j of the mesh's block. The
// mate lies in the same block, within 16 GiB. The half-edges are kept as their numbers in the
// mesh's half-edge store, read through TetMesh::halfEdgeOf: four bytes each where a pointer takes
// eight, with the evaluated flag in the top bit of the first, so the record is 24 bytes, not 40.
struct HalfFace {
  // The number of no half-edge, and the largest store a half-face can refer into.
  static constexpr uint32_t kNoHalfEdge = 0x7fffffffu;

  uint32_t halfEdgeNumber(int i) const { return edgeWords[i] & kNoHalfEdge; }
  bool hasHalfEdges() const { return halfEdgeNumber(0) != kNoHalfEdge; }
  // number must lie below kNoHalfEdge.
  void setHalfEdgeNumber(int i, uint32_t number) { edgeWords[i] = (edgeWords[i] & kEvaluatedBit) | number; }
  bool evaluated() const { return (edgeWords[0] & kEvaluatedBit) != 0; }
  void setEvaluated(bool value) { edgeWords[0] = (edgeWords[0] & kNoHalfEdge) | (value ? kEvaluatedBit : 0u); }

  Vertex* triple = nullptr;  // shared with the mate
  MateLink<HalfFace, int32_t> mate;
  // Read and written only through the calls above (the record stays standard-layout, which the
  // mate link's offset needs).
  static constexpr uint32_t kEvaluatedBit = 0x80000000u;
  uint32_t edgeWords[3] = {kNoHalfEdge, kNoHalfEdge, kNoHalfEdge};
};
static_assert(sizeof(HalfFace) == 24, "a half-face is 24 bytes");

template <>
struct MatePlace<HalfFace> {
  static constexpr size_t offset() { return offsetof(HalfFace, mate); }
};

// The half-face lists of one incidence build (or of one part of a build made on threads), back
// to back: each entry is the number of a half-face in the mesh's block (4 * tet index + slot).
// Four bytes per entry instead of a pointer's eight; every half-face is on three lists, so this
// is the larger part of the lists.
struct HalfFaceListStorage {
  std::vector<uint32_t> entries;
};

// The half-faces of one half-edge, in the order the incidence build fixes: a read-only view of a
// list the mesh owns (TetMesh::halfFacesOf), used like a constant std::vector of HalfFace* (and
// convertible to one). Empty until the incidence build and after releaseIncidenceLists.
class HalfFaceList {
 public:
  // Yields the half-faces themselves, read through their numbers.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = HalfFace*;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = HalfFace*;

    const_iterator() = default;
    const_iterator(HalfFace* listBlock, const uint32_t* entry) : block(listBlock), at(entry) {}
    HalfFace* operator*() const { return block + *at; }
    HalfFace* operator[](difference_type i) const { return block + at[i]; }
    const_iterator& operator++() {
      ++at;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at;
      return before;
    }
    const_iterator& operator--() {
      --at;
      return *this;
    }
    const_iterator& operator+=(difference_type n) {
      at += n;
      return *this;
    }
    const_iterator operator+(difference_type n) const { return const_iterator(block, at + n); }
    const_iterator operator-(difference_type n) const { return const_iterator(block, at - n); }
    difference_type operator-(const const_iterator& other) const { return at - other.at; }
    bool operator==(const const_iterator& other) const { return at == other.at; }
    bool operator!=(const const_iterator& other) const { return at != other.at; }
    bool operator<(const const_iterator& other) const { return at < other.at; }

   private:
    HalfFace* block = nullptr;
    const uint32_t* at = nullptr;
  };
  using value_type = HalfFace*;
  using iterator = const_iterator;

  HalfFaceList() = default;
  // entryCount half-face numbers from entries, into listBlock.
  HalfFaceList(HalfFace* listBlock, const uint32_t* entries, size_t entryCount)
      : block(listBlock), first(entries), count(entryCount) {}

  const_iterator begin() const { return const_iterator(block, first); }
  const_iterator end() const { return const_iterator(block, first + count); }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  HalfFace* operator[](size_t i) const { return block + first[i]; }
  HalfFace* front() const { return (*this)[0]; }
  HalfFace* back() const { return (*this)[count - 1]; }
  operator std::vector<HalfFace*>() const { return std::vector<HalfFace*>(begin(), end()); }

 private:
  HalfFace* block = nullptr;
  const uint32_t* first = nullptr;
  size_t count = 0;
};

// Ends the run: more half-faces on one half-edge than it can count.
[[noreturn]] void halfFaceListFull();

// One directed edge per ordered pair of vertex indices. Its tail is mate->vertex. The builds
// make a half-edge and its mate side by side in one block of the mesh's store, so the link to
// the mate needs two bytes. Its half-faces are a run of entries in the mesh's list storage, read
// through TetMesh::halfFacesOf, and their count shares a word with the evaluated flag: the record
// is 32 bytes.
struct HalfEdge {
  // The most half-faces a half-edge counts.
  static constexpr uint16_t kMaxHalfFaces = 0x7fff;

  size_t halfFaceCount() const { return listWord & kMaxHalfFaces; }
  bool evaluated() const { return (listWord & kEvaluatedBit) != 0; }
  void setEvaluated(bool value) {
    listWord = static_cast<uint16_t>((listWord & kMaxHalfFaces) | (value ? kEvaluatedBit : 0u));
  }

  // For the incidence builds only: noteHalfFace() counts one more half-face before the list has
  // room; placeHalfFaces(room) gives the list room for every noted one there, empties it and
  // returns the end of its room; appendHalfFace() then fills it in order, and halfFaceEntries()
  // is its room for reordering in place. setHalfFaces() places a list already filled.
  void noteHalfFace() {
    if (halfFaceCount() == kMaxHalfFaces) halfFaceListFull();
    ++listWord;
  }
  uint32_t* placeHalfFaces(uint32_t* room) {
    const size_t noted = halfFaceCount();
    setHalfFaces(room, 0);
    return room + noted;
  }
  void appendHalfFace(uint32_t halfFaceNumber) {
    listEntries[halfFaceCount()] = halfFaceNumber;
    ++listWord;
  }
  uint32_t* halfFaceEntries() const { return listEntries; }
  // count must not exceed kMaxHalfFaces.
  void setHalfFaces(uint32_t* entries, size_t count) {
    listEntries = entries;
    listWord = static_cast<uint16_t>((listWord & kEvaluatedBit) | count);
  }

  Vertex* vertex = nullptr;  // head
  Vertex* cut = nullptr;     // shared with the mate
  float alpha = 0.2f;
  MateLink<HalfEdge, int16_t> mate;
  // Read and written only through the calls above (the record stays standard-layout, which the
  // mate link's offset needs).
  static constexpr uint16_t kEvaluatedBit = 0x8000;
  uint16_t listWord = 0;  // the half-face count, and the evaluated flag in the top bit
  uint32_t* listEntries = nullptr;
};
static_assert(sizeof(HalfEdge) == 32, "a half-edge is 32 bytes");

template <>
struct MatePlace<HalfEdge> {
  static constexpr size_t offset() { return offsetof(HalfEdge, mate); }
};

struct Face;

struct Tet {
  // Appends the tet to the tets list of p, q, r and s in that order.
  Tet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label);
  // The same record on no list yet, for a batch that fills the corners' lists itself.
  struct Unlisted {};
  Tet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label, Unlisted);

  Vertex* quad = nullptr;
  Vertex* verts[4];
  Tet* tets[4] = {nullptr, nullptr, nullptr, nullptr};  // neighbour across face slot j
  int32_t index = 0;
  int32_t parent = -1;
  int8_t label;
  bool evaluated = false;
  bool stenciled = false;
  bool flagged = false;
};

// One record per geometric triangle.
struct Face {
  int32_t faceIndex[2] = {-1, -1};  // face slot in the first and second tet
  int32_t tets[2] = {-1, -1};       // second is -1 on the boundary
  int32_t verts[3] = {-1, -1, -1};
  Vector3 normal;  // unit normal pointing away from the first tet
};

// The tets of one TetMesh::createTets call, in the order createTet would be called on them:
// entry k has the corners corners[4k] to corners[4k + 3] and the label labels[k]. An entry added
// by attach() makes no tet: it stands for a record of the mesh that already has its corners,
// which at the entry's turn is registered and appended to their lists like a new tet, but keeps
// its index and label, stays where it is in tets and does not grow the bounds.
struct TetBatch {
  void add(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label);
  // record's corners must not be null.
  void attach(Tet* record);
  size_t size() const { return labels.size(); }
  void clear();

  std::vector<Vertex*> corners;
  std::vector<int> labels;
  std::vector<Tet*> records;  // per entry, null for a new tet; empty while no entry is attached
};

// Whether element e sits at position index of list: the index is in range and its entry is e.
// The fast passes of the builds need every tet and vertex at its own index (they read tables by
// index instead of the elements); this is the one test they make of it, with the index passed in
// where a pass has it at hand already.
template <typename Element>
inline bool listedAt(const std::vector<Element*>& list, const Element* e, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < list.size() && list[static_cast<size_t>(index)] == e;
}
template <typename Element>
inline bool listedAtIndex(const std::vector<Element*>& list, const Element* e) {
  return e != nullptr && listedAt(list, e, e->index);
}
// The same seen from the list: the element at position p has index p.
template <typename Element>
inline bool atOwnPosition(const Element* e, size_t position) {
  return e != nullptr && e->index >= 0 && static_cast<size_t>(e->index) == position;
}

class TetMesh {
 public:
  // Room for one tet record in the blocks of createTets.
  struct alignas(Tet) TetStorage {
    unsigned char bytes[sizeof(Tet)];
  };

  TetMesh() = default;
  // Deletes every element it owns; prints "TetMesh Going out of scope".
  ~TetMesh();
  TetMesh(const TetMesh&) = delete;
  TetMesh& operator=(const TetMesh&) = delete;

  // A new Face record owned by the mesh, valid until the next constructFaces or the mesh's end.
  Face* makeFace();
  // The Face record of face slot j of t made by the last constructFaces that kept its records,
  // else null. The records are kept beside the tets rather than in them: most meshes never
  // build them, and four pointers in every tet would cost them a quarter of its size.
  Face* faceOf(const Tet* t, int slot) const;

  // The only way tets enter a mesh; registers new corners in verts and grows bounds.
  // A null corner prints "PROBLEM! Creating NULL Tet" and returns null without creating a tet.
  Tet* createTet(Vertex* p, Vertex* q, Vertex* r, Vertex* s, int label);
  // The batch's tets with the result of createTet called on its entries in order: the same tets
  // at the end of tets, the same lists, verts, indices, bounds and messages (all printed before
  // the call returns). The records are made in one block, which the mesh frees at its end, so
  // none of them may be deleted on its own; the lists are filled on that many threads. A vertex
  // that is not listed must have index -1, as a new one has.
  void createTets(const TetBatch& batch, int threads);
  void createTets(const TetBatch& batch, const Quarvel::ParallelRunner& runner);
  // The half-edge of (tail.index, head.index), created on a miss. Both must be listed in verts.
  HalfEdge* getHalfEdge(Vertex* tail, Vertex* head);
  // Grows bounds by v's root position; the first vertex of the mesh defines the box.
  void updateBounds(Vertex* v);

  // Whether the mesh is exact, as the fast passes of the builds need it: every tet at its own
  // position in tets with four distinct corners, each listed in verts at its index. The builds
  // check it on the way, in their own passes; this is the whole check in one.
  bool validate() const;
  // The corner part for one tet.
  bool hasExactCorners(const Tet* t) const;

  // Adjacency and validation (built from the tets alone). Within a mesh, distinct vertices
  // must have distinct indices (createTet keeps verts[i]->index == i).
  // Prints how many triangles lie in one, two, or three or more tets.
  void verifyFaces();
  // Rebuilds every tet's neighbours and Face records; ends the run on a degenerate tet, two tets
  // on the same corners, a third tet on a triangle or inconsistent neighbour links.
  void constructFaces();
  // How a caller that needs it faster has the faces built: threads for the triangle sweep (the
  // neighbours, counts and messages are the same for every count), and whether to make the Face
  // records at all; a caller that never reads them saves their time and memory (about 130 bytes
  // per tet), and the tets' faces entries stay null. Neighbours are built either way.
  struct FaceBuild {
    int threads = 1;
    bool records = true;
  };
  void constructFaces(const FaceBuild& build);
  // Builds the half-face block, the half-edges and their half-face lists; an earlier build's
  // half-edges leave the map and the vertex lists but stay owned until the mesh is deleted.
  // Does nothing on a mesh without tets.
  void constructBottomUpIncidences(bool verbose);
  // The same build on that many threads: the same half-edges, lists, map and messages for every
  // count, and the half-edges made in the same order.
  void constructBottomUpIncidences(bool verbose, int threads);

  // Frees the half-face block, every half-edge with its half-face lists, the map and the
  // vertices' halfEdges, and clears the listed vertices' conformedEdge and conformedFace, which
  // point into them. For the end of meshing, when the tets have been replaced and nothing reads
  // the incidences again: it lowers the peak of the final face build by their whole size.
  void releaseIncidences();
  // Frees the parts of the incidences that only the phases up to snapping and warping read: the
  // half-edge map, the vertices' halfEdges and the half-face lists, which every half-edge then
  // has empty. The half-edges and the half-face block stay, with their cuts, triples and links:
  // stencil filling reads those alone, and the tets it adds would otherwise come on top of all
  // the rest.
  void releaseIncidenceLists();

  // Queries: each returns a new array that the caller owns.
  std::vector<HalfEdge*> edgesAroundVertex(Vertex* v);
  std::vector<Tet*> tetsAroundVertex(Vertex* v);
  std::vector<HalfFace*> facesAroundVertex(Vertex* v);
  std::vector<HalfFace*> facesAroundEdge(HalfEdge* e);
  std::vector<Tet*> tetsAroundEdge(HalfEdge* e);
  std::vector<Tet*> tetsAroundFace(HalfFace* f);
  Tet* oppositeTet(Tet* t, HalfFace* f);
  std::vector<Vertex*> vertsAroundFace(HalfFace* f);
  std::vector<Vertex*> vertsAroundTet(Tet* t);
  std::vector<HalfFace*> facesAroundTet(Tet* t);
  std::vector<HalfEdge*> edgesAroundTet(Tet* t);
  std::vector<HalfFace*> facesOfTetAroundEdge(Tet* t, HalfEdge* e);
  Vector3 faceNormal(HalfFace* f);
  // The side facesAroundVertex keeps of an interior triangle: the half-face whose normal n
  // compares greater than -n (x first, then y on equal x, then z). A NaN normal never does, so a
  // zero-area triangle is left out.
  static bool pointsToPositiveSide(const Vector3& n);

  // Half-edge i of f; null before an incidence build reached f.
  HalfEdge* halfEdgeOf(const HalfFace* f, int i) const {
    const uint32_t number = f->halfEdgeNumber(i);
    return number == HalfFace::kNoHalfEdge ? nullptr : halfEdgeStore.at(number);
  }
  // The half-faces of e, in the order the incidence build fixed.
  HalfFaceList halfFacesOf(const HalfEdge* e) const {
    return HalfFaceList(halfFaces, e->halfFaceEntries(), e->halfFaceCount());
  }
  // f's three half-edges in order, to iterate over.
  std::array<HalfEdge*, 3> halfEdgesOf(const HalfFace* f) const {
    return {halfEdgeOf(f, 0), halfEdgeOf(f, 1), halfEdgeOf(f, 2)};
  }
  // The tet a half-face belongs to, and the half-face of slot j of a tet.
  Tet* tetOf(const HalfFace* f);
  HalfFace* halfFaceOf(const Tet* t, int slot);

  // Fixed-size accessors for inner loops.
  // edges = f's half-edges in order; verts = (a2, a0, a1), verts[i] opposite edges[i].
  void getFaceAdjacency(HalfFace* f, Vertex* verts[3], HalfEdge* edges[3]);
  void getTetAdjacency(Tet* t, Vertex* verts[4], HalfEdge* edges[6], HalfFace* faces[4]);
  void getTetInterfacePoints(Tet* t, Vertex* points[15]);

  // Writers: name is a base file name; each appends its own extension. A file that cannot be
  // opened or fully written is reported on standard error and fails the run's exit status.
  void writeNodeEle(const std::string& name, bool verbose, bool writeLabels, bool writeParents);
  void writePly(const std::string& name, bool verbose);
  void writeInfo(const std::string& name, bool verbose);
  // A position as the .node writer writes it (six significant digits per coordinate), read back:
  // what a reader of the file computes volumes from.
  static Vector3 writtenPosition(const Vector3& p);
  // How far a written coordinate can lie from the position, as a fraction of the coordinate's
  // size: half a unit of the sixth significant digit.
  static constexpr double kWrittenRelativeError = 5e-6;
  // Sets min_angle and max_angle (degrees) and flags and dumps the first tet with a flat
  // dihedral angle.
  void computeAngles();

  std::vector<Vertex*> verts;
  std::vector<Tet*> tets;
  std::vector<Face*> faces;  // made by makeFace
  HalfFace* halfFaces = nullptr;  // 4 per tet, one block; null until constructBottomUpIncidences
  HalfEdgeMap halfEdges;  // by (tail index, head index), iterated in that order
  double min_angle = 0.0;
  double max_angle = 0.0;
  double time = 0.0;  // seconds spent by whoever built or last changed the mesh
  BoundingBox bounds;

 private:
  size_t halfFaceCount = 0;
  bool hasBounds = false;  // false until the first vertex has grown the box
  // Owns every half-edge, including those of an earlier incidence build, which leave halfEdges
  // but stay valid for pointers a phase kept.
  BlockArena<HalfEdge> halfEdgeStore;
  // Every tet record: one block per createTets call, and blocks of many that createTet fills
  // one place after another.
  struct TetBlockFree {
    void operator()(TetStorage* block) const;
  };
  std::vector<std::unique_ptr<TetStorage, TetBlockFree>> tetBlocks;
  // The block of one createTets call for madeCount records, owned by the mesh; null for none.
  TetStorage* batchBlock(size_t madeCount);
  // createTets on one worker: the entries one after another, each made, registered, added to
  // the bounds and appended to its corners' lists at its turn, as createTet would.
  void createTetsInOrder(const TetBatch& batch);
  // Leaves every half-edge of the store with an empty half-face list.
  void emptyHalfFaceLists();
  // Lists v in verts at the next index unless it is listed.
  void listVertex(Vertex* v);
  // Room for a tet made by createTet: the next place of the open block, a new block once it is
  // full. Nothing outside the mesh deletes a tet, so a tet needs no heap object of its own.
  Tet* tetRecordRoom();
  size_t tetsLeftInBlock = 0;
  // Frees the blocks; tets are trivially destructible.
  void deleteTets();
  // The records of the last constructFaces by face slot: entry 4 p + j for the tet first listed
  // at position p of tets. Empty while no records are kept.
  std::vector<Face*> tetFaces;
  // The record pass of constructFaces, which fills tetFaces.
  friend struct FaceRecordPass;
  // Owns the Face records of the last constructFaces.
  BlockArena<Face> faceStore;
  // The half-face lists of every incidence build, which the half-edges' halfFaces point into;
  // an earlier build's lists stay, like its half-edges.
  std::vector<std::unique_ptr<HalfFaceListStorage>> halfFaceListStore;
};
