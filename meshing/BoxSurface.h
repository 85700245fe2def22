// The mesh's outer surface put back onto the sides of the box. Where the box's sides are not whole
// multiples of the lattice cell, or where the graded lattice's cells meet it, the mesher snaps cuts
// on the box to lattice vertices that lie up to about a quarter of a cell inside it or beyond it,
// so that part of the surface tilts off the box planes: a solver's boundary condition on "the face
// x = max" then misses those nodes, and a label at the side gains or loses volume.
#pragma once

#include <cstdint>

#include "geometry/BoundingBox.h"
#include "mesh/IndexedTetMesh.h"

struct BoxSurfaceMoves {
  int64_t surfaceVertices = 0;  // vertices of the mesh's outer surface near a side of the box
  int64_t moved = 0;            // put onto their sides
  int64_t refused = 0;          // left where they were: the move would have spoilt a tet
  int64_t removedTets = 0;      // tets left with no volume in a side's plane, taken out
};

// Puts every vertex of the mesh's outer surface (the faces no other tet shares) onto the side or
// sides of box that its surface faces look out of, when it lies within reach of them (volume
// units; the lattice cell is the natural bound). A face looks out of the side of the axis and sign
// of the largest component of its outward normal, and counts only when its three corners lie
// within reach of that side. A move is kept only when every tet at the vertex stays positive and
// either none falls below the smaller of half its own quality and that of a 12 degree angle, or
// the worst of them comes out better than the worst before. Vertices are taken in index order,
// twice (a vertex refused first may fit once its neighbours moved), so the result does not
// depend on any thread count. A tet whose four corners end in one side's plane
// (a bump beyond the box, flattened) is taken out, with any point no tet uses then; the other
// tets, their corners and labels keep their order.
BoxSurfaceMoves putSurfaceOnBox(IndexedTetMesh& mesh, const BoundingBox& box, double reach);
