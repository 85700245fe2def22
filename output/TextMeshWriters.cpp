// The two text formats: Medit (.mesh, the tet reference is the label value, the triangle
// reference the facet tag) and the TetGen pair (.node and .ele, numbered from 1, the first tet
// attribute is the label value).
#include <cstdint>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

// Puts no separator before x or after z, so the caller decides what follows: a reference in Medit,
// a bare line end in the TetGen nodes.
void writePoint(const Vector3& p, FileWriter& writer) {
  writer.number(p.x);
  writer.character(' ');
  writer.number(p.y);
  writer.character(' ');
  writer.number(p.z);
}

// Each corner brings its own leading space and can follow a tet number directly: corners 0, 4, 7,
// 2 come out as " 1 5 8 3". The value is widened before the 1 is added, so the largest int32_t
// index does not overflow.
void writeCorners(const std::array<int32_t, 4>& corners, FileWriter& writer) {
  for (const int32_t c : corners) {
    writer.character(' ');
    writer.number(static_cast<int64_t>(c) + 1);
  }
}

}  // namespace

void writeMedit(const WorldMesh& mesh, const MeshFacets& facets, FileWriter& writer) {
  writer.text("MeshVersionFormatted 2\n\nDimension 3\n\nVertices\n");
  writer.number(static_cast<int64_t>(mesh.pointCount()));
  writer.character('\n');
  for (size_t p = 0; p < mesh.pointCount(); ++p) {
    writePoint(mesh.point(p), writer);
    // The vertex reference is 0 throughout, as labels are carried by the tets and tags by the
    // triangles.
    writer.text(" 0\n");
  }
  // Without facets the whole section is left out, keyword and count included.
  if (!facets.triangles.empty()) {
    writer.text("\nTriangles\n");
    writer.number(static_cast<int64_t>(facets.triangles.size()));
    writer.character('\n');
    for (size_t f = 0; f < facets.triangles.size(); ++f) {
      for (int c = 0; c < 3; ++c) {
        if (c > 0) writer.character(' ');
        writer.number(static_cast<int64_t>(facets.triangles[f][c]) + 1);
      }
      writer.character(' ');
      // Tags run parallel to the triangles, so f must index both.
      writer.number(static_cast<int64_t>(facets.tags[f]));
      writer.character('\n');
    }
  }
  writer.text("\nTetrahedra\n");
  writer.number(static_cast<int64_t>(mesh.tetCount()));
  writer.character('\n');
  for (size_t t = 0; t < mesh.tetCount(); ++t) {
    // These corners are already swapped where the transform mirrors, which keeps the tets positive
    // for the world positions written above.
    const std::array<int32_t, 4> corners = mesh.corners(t);
    for (int c = 0; c < 4; ++c) {
      if (c > 0) writer.character(' ');
      writer.number(static_cast<int64_t>(corners[c]) + 1);
    }
    writer.character(' ');
    writer.number(mesh.labelValue(t));
    writer.character('\n');
  }
  writer.text("\nEnd\n");
}

void writeTetGenNodes(const WorldMesh& mesh, FileWriter& writer) {
  writer.number(static_cast<int64_t>(mesh.pointCount()));
  // Dimension 3, no attributes and no boundary markers: each line below must hold just a number
  // and three coordinates.
  writer.text(" 3 0 0\n");
  for (size_t p = 0; p < mesh.pointCount(); ++p) {
    writer.number(static_cast<int64_t>(p) + 1);
    writer.character(' ');
    writePoint(mesh.point(p), writer);
    writer.character('\n');
  }
}

void writeTetGenElements(const WorldMesh& mesh, FileWriter& writer) {
  writer.number(static_cast<int64_t>(mesh.tetCount()));
  // Four corners and one attribute per tet, which fixes the columns of the lines below.
  writer.text(" 4 1\n");
  for (size_t t = 0; t < mesh.tetCount(); ++t) {
    writer.number(static_cast<int64_t>(t) + 1);
    writeCorners(mesh.corners(t), writer);
    writer.character(' ');
    writer.number(mesh.labelValue(t));
    writer.character('\n');
  }
}

}  // namespace detail
}  // namespace Quarvel
