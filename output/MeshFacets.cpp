// Triangles found by sorting the four faces of every tet on their sorted corners: a face met once
// is on the outer surface, a face met twice with two labels is an interface.
#include "output/MeshFacets.h"

#include <algorithm>
#include <tuple>

#include "mesh/TetTopology.h"

namespace Quarvel {
namespace {

// One face of one tet; the two tets that share a face produce equal keys, because sorting removes
// the difference in their corner orders.
struct Face {
  std::array<int32_t, 3> key;  // sorted corners
  int32_t tet;
  int8_t slot;  // face slot: the corner opposite
};

}  // namespace

// Works on 0-based ranks in the sorted label list, in either order. With three labels, equal ranks
// give tags 1 to 3, and the pairs (0,1), (0,2), (1,2) give 4, 5 and 6. For inner 0 the unsigned
// inner - 1 wraps, but the product is still 0.
int facetTag(size_t labelCount, size_t inner, size_t outer) {
  if (inner == outer) return static_cast<int>(inner + 1);
  if (inner > outer) std::swap(inner, outer);
  const size_t before = inner * (labelCount - 1) - inner * (inner - 1) / 2 + (outer - inner - 1);
  return static_cast<int>(labelCount + before + 1);
}

MeshFacets tagFacets(const MeshFileContent& content) {
  const IndexedTetMesh& mesh = *content.mesh;
  // A mirroring transform turns every triangle inside out, so the winding is reversed below to
  // keep normals pointing out of the inner tet.
  const bool mirrors = content.transform.determinant() < 0.0;
  const size_t tets = mesh.tets.size();

  std::vector<int64_t> labels;
  // The lookup is unchecked: each material index must lie within labelValues. Materials that share
  // a value become one label here, so no interface arises between them.
  for (const int32_t m : mesh.labels) labels.push_back(content.labelValues[static_cast<size_t>(m)]);
  std::vector<int64_t> written = labels;
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  std::vector<uint32_t> labelIndex(tets);
  for (size_t t = 0; t < tets; ++t) {
    labelIndex[t] = static_cast<uint32_t>(std::lower_bound(written.begin(), written.end(), labels[t]) - written.begin());
  }

  std::vector<Face> faces(4 * tets);
  for (size_t t = 0; t < tets; ++t) {
    for (int slot = 0; slot < 4; ++slot) {
      Face& face = faces[4 * t + slot];
      for (int k = 0; k < 3; ++k) face.key[k] = mesh.tets[t][FACE_VERTS[slot][k]];
      std::sort(face.key.begin(), face.key.end());
      face.tet = static_cast<int32_t>(t);
      face.slot = static_cast<int8_t>(slot);
    }
  }
  // Brings equal keys next to each other; the tet and slot make the order, and so the pairing,
  // repeatable.
  std::sort(faces.begin(), faces.end(),
            [](const Face& a, const Face& b) { return std::tie(a.key, a.tet, a.slot) < std::tie(b.key, b.tet, b.slot); });

  // (tag, inner tet, slot) of each tagged triangle, sorted afterwards.
  struct Found {
    int32_t tag;
    int32_t tet;
    int8_t slot;
  };
  std::vector<Found> found;
  const size_t n = written.size();
  for (size_t at = 0; at < faces.size();) {
    const bool paired = at + 1 < faces.size() && faces[at + 1].key == faces[at].key;
    // With no equal neighbour the face belongs to one tet, and passing the same rank twice yields
    // its boundary tag.
    if (!paired) {
      const Face& face = faces[at];
      found.push_back({facetTag(n, labelIndex[face.tet], labelIndex[face.tet]), face.tet, face.slot});
      at += 1;
      continue;
    }
    const Face& first = faces[at];
    const Face& second = faces[at + 1];
    const uint32_t a = labelIndex[first.tet];
    const uint32_t b = labelIndex[second.tet];
    if (a != b) {
      // The tet of the lower label is the inner one, and its own slot is kept so that the winding
      // is taken from its side.
      const Face& inner = a < b ? first : second;
      found.push_back({facetTag(n, a, b), inner.tet, inner.slot});
    }
    at += 2;
  }
  // Grouping by tag lets the loop below build the table by comparing with its last entry only; the
  // Gmsh layout also relies on these runs.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.tag, a.tet, a.slot) < std::tie(b.tag, b.tet, b.slot); });

  MeshFacets facets;
  facets.triangles.reserve(found.size());
  facets.tags.reserve(found.size());
  facets.tets.reserve(found.size());
  facets.opposite.reserve(found.size());
  for (const Found& f : found) {
    const auto& corners = mesh.tets[static_cast<size_t>(f.tet)];
    std::array<int32_t, 3> triangle = {corners[FACE_VERTS[f.slot][0]], corners[FACE_VERTS[f.slot][1]],
                                       corners[FACE_VERTS[f.slot][2]]};
    if (mirrors) std::swap(triangle[1], triangle[2]);
    facets.triangles.push_back(triangle);
    facets.tags.push_back(f.tag);
    facets.tets.push_back(f.tet);
    facets.opposite.push_back(f.slot);
    if (facets.table.empty() || facets.table.back().tag != f.tag) {
      FacetTag entry;
      entry.tag = f.tag;
      const int64_t inner = labels[static_cast<size_t>(f.tet)];
      entry.inner = inner;
      // The other label is found back from the tag: the pair whose tag it is.
      entry.outer = inner;
      entry.boundary = f.tag <= static_cast<int>(n);
      if (!entry.boundary) {
        const size_t i = labelIndex[static_cast<size_t>(f.tet)];
        // The inner tet has the lower rank i, so only higher ranks can match. With three labels, i
        // = 0 and tag 5, j = 1 gives 4 and j = 2 gives 5, so outer is written[2].
        for (size_t j = i + 1; j < n; ++j) {
          if (facetTag(n, i, j) == f.tag) entry.outer = written[j];
        }
      }
      entry.name = entry.boundary ? "boundary " + std::to_string(inner)
                                  : "interface " + std::to_string(inner) + "-" + std::to_string(entry.outer);
      facets.table.push_back(entry);
    }
  }
  return facets;
}

}  // namespace Quarvel
