// Steps of the face adjacency build that tests drive on their own; only Adjacency.cpp and the
// tests include this header.
#pragma once

#include <cstddef>

class TetMesh;

namespace detail {

// How many distinct triangles (unordered corner index triples) occur in one, two, or three or
// more face slots of the mesh's tets.
struct FaceShareCounts {
  size_t once = 0;
  size_t twice = 0;
  size_t more = 0;
};

FaceShareCounts countSharedFaces(const TetMesh& mesh);

// The record pass of constructFaces: fills mesh.faces (already sized to nFaces, all null) and the
// tets' faces entries from the neighbour links. Ends the run on a neighbour that does not point
// back and on more records than nFaces.
void makeFaceRecords(TetMesh& mesh, size_t nFaces);

}  // namespace detail
