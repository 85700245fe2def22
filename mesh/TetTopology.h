// The local numbering inside a tet: corners, face slots, edge slots and the fifteen interface
// points. Every part of the mesh and the mesher reads it from here.
#pragma once

// Face slot j is the triangle opposite corner j; its corners in the order that orients the
// half-face outward (right-hand rule) for a positively oriented tet.
constexpr int FACE_VERTS[4][3] = {{1, 2, 3}, {2, 0, 3}, {3, 0, 1}, {0, 2, 1}};

// Edge slots 0 to 5 as corner pairs, lower corner first.
constexpr int EDGE_VERTS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// The half-edge of each edge slot, directed from the lower to the higher corner, found as
// (half-face slot, half-edge entry) in that half-face.
constexpr int EDGE_HALF_FACE_SLOTS[6][2] = {{2, 1}, {3, 0}, {1, 1}, {0, 0}, {2, 2}, {0, 1}};

// The fifteen interface points of a tet: 0-3 corners, 4-9 cuts of edge slots 0-5,
// 10-13 triples of face slots 0-3, 14 the quadruple point.
constexpr int kInterfacePointCount = 15;
constexpr int kFirstCutPoint = 4;
constexpr int kFirstTriplePoint = 10;
constexpr int kQuadPoint = 14;
