// Steps and local-numbering helpers of the face adjacency build, shared by Adjacency.cpp,
// TriangleSweep.cpp and Incidences.cpp; only they and the tests include this header.
#pragma once

#include <cstddef>

#include "mesh/TetMesh.h"

namespace detail {

// Corners of face slot f in rotated order (f+1, f+2, f+3) mod 4. The half-faces use FACE_VERTS
// instead; the two orders name the same corner set.
inline void rotatedFaceCorners(const Tet* t, int f, Vertex* corners[3]) {
  corners[0] = t->verts[(f + 1) % 4];
  corners[1] = t->verts[(f + 2) % 4];
  corners[2] = t->verts[(f + 3) % 4];
}

inline bool isAmong(const Vertex* v, Vertex* const corners[3]) {
  return v == corners[0] || v == corners[1] || v == corners[2];
}

// First corner slot of o whose corner is none of the three, or -1 when there is none.
inline int firstSlotOutside(const Tet* o, Vertex* const corners[3]) {
  for (int m = 0; m < 4; ++m) {
    if (!isAmong(o->verts[m], corners)) return m;
  }
  return -1;
}

// How many distinct triangles (unordered corner index triples) occur in one, two, or three or
// more face slots of the mesh's tets. Works per vertex through the vertices' tets lists when
// they are exact, and sorts one key per face slot otherwise; both give the same counts.
struct FaceShareCounts {
  size_t once = 0;
  size_t twice = 0;
  size_t more = 0;
};

FaceShareCounts countSharedFaces(const TetMesh& mesh);

// Asks for every cache line of an element, whatever its alignment, ahead of its use; the face
// build's passes read neighbours and corners that lie far apart in memory, and without this they
// wait for each of them in turn.
template <typename Element>
inline void prefetchElement(const Element* element) {
  const char* first = reinterpret_cast<const char*>(element);
  const char* last = first + sizeof(Element) - 1;
  for (const char* p = first; p < last; p += 64) __builtin_prefetch(p, 1);
  __builtin_prefetch(last, 1);
}

// What the triangle sweep (TriangleSweep.cpp) found: the share counts, and with link set, the
// neighbour links of every shared triangle, written on the runner's threads.
struct TriangleSweep {
  FaceShareCounts counts;
  bool exact = false;   // the tables were exact, so the counts are right
  bool linked = false;  // neighbour links written, and equal to what the walking pass gives
};

// Matches the triangles through the groups of their lowest corner on that many threads; the
// counts, links and exactness are the same for every count. Without exact tables it reports
// exact false and leaves the links as they were.
TriangleSweep sweepTrianglesByLowestCorner(const TetMesh& mesh, bool link, int threads = 1);

// The record pass of constructFaces: fills mesh.faces (already sized to nFaces, all null) and the
// tets' faces entries from the neighbour links. Ends the run on a neighbour that does not point
// back and on more records than nFaces.
void makeFaceRecords(TetMesh& mesh, size_t nFaces);

}  // namespace detail
