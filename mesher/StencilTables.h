// The fixed tables of the conforming mesher: the 24-tet stencil with its label sources, and the
// (cut, triple) pairs that make up a tet's interface triangles. Entries are interface-point numbers
// of a tet: 0-3 corners, 4-9 cuts of edge slots 0-5, 10-13 triples of face slots 0-3, 14 quadruple.
#pragma once

constexpr int kStencilRowCount = 24;
constexpr int kCutTriplePairCount = 12;

// Row r is one sub-tet (corner, cut of an edge at that corner, triple of a face at that corner and
// edge, quadruple point), listed in the order that keeps it positively oriented inside a positively
// oriented tet. Rows 6c to 6c + 5 surround corner c.
extern const int STENCIL_TETS[kStencilRowCount][4];

// The interface point whose root supplies the material label of each stencil row: the corner of
// the background tet the row belongs to.
extern const int STENCIL_LABELS[kStencilRowCount];

// The interface triangles of a tet are (cut, triple, quadruple) for each cut and each of the two
// triples of the faces containing the cut's edge; these are the (cut, triple) pairs in search order.
extern const int CUT_TRIPLE_PAIRS[kCutTriplePairCount][2];
