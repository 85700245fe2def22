// The tagged triangles of a mesh file: every triangle between tets of two different labels (an
// interface) and every triangle of one tet only (the outer surface of what is written, which is
// where the written labels meet an outside label or the box). Solvers put their interface and
// boundary conditions on them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "output/MeshFile.h"

namespace Quarvel {

// One facet tag. With the n distinct label values of the tets L1 < L2 < ... < Ln, the outer
// surface of Li has tag i, and the interface between Li and Lj (i < j) has tag
// n + (number of pairs before (i, j) in the order (1,2), (1,3), ..., (1,n), (2,3), ...) + 1, so
// tags 1..n are boundaries and n+1..n+n(n-1)/2 interfaces; a tag depends only on the labels
// written, not on which triangles occur.
struct FacetTag {
  int tag = 0;
  // "interface A-B" (A < B) or "boundary A", with the label values in decimal.
  std::string name;
  bool boundary = false;
  // The label of the tets inside: the boundary's label, or the lower label A of an interface.
  int64_t inner = 0;
  // The label on the other side: B of an interface; equal to inner for a boundary.
  int64_t outer = 0;
};

struct MeshFacets {
  // Corners as indices into the mesh's points, ordered so that the right-hand normal in world
  // coordinates (after the content's transform) points out of the inner tet: from label A into
  // label B across an interface, out of the written region on the boundary. (Relative to the
  // corner order of the mesh's tets; a tet of negative volume gives a reversed triangle.)
  std::vector<std::array<int32_t, 3>> triangles;
  // The facet tag of each triangle, parallel to triangles.
  std::vector<int32_t> tags;
  // The inner tet of each triangle (of label FacetTag::inner) and the corner of that tet,
  // 0 to 3 in the mesh's corner order, that is not on the triangle.
  std::vector<int32_t> tets;
  std::vector<int8_t> opposite;
  // The tags that occur, ascending.
  std::vector<FacetTag> table;
};

// The facet tag of the pair of label indices (positions in the ascending list of the n labels
// written, 0-based; equal for a boundary).
int facetTag(size_t labelCount, size_t inner, size_t outer);

// The tagged triangles of content's mesh, sorted by tag, then by inner tet and opposite corner.
// Each triangle's corners are shared with the tets. Expects a conforming mesh: a triangle in
// more than two tets is taken as pairs in the order found.
MeshFacets tagFacets(const MeshFileContent& content);

}  // namespace Quarvel
