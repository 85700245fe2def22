// Abaqus input (.inp), as CalculiX reads it too: the nodes, the tets as C3D4 elements in one
// element set LABEL_<value> per label (a minus sign written M: LABEL_M2 for -2), and per facet
// tag a node set N_<NAME> and an element-face surface S_<NAME>, NAME being INTERFACE_<A>_<B> or
// BOUNDARY_<A>, each face taken on the inner tet (label A) so its normal points out of it.
// Numbered from 1: node n is point n - 1, element e is tet e - 1.
#include <algorithm>
#include <string>
#include <vector>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

std::string labelName(int64_t value) {
  return value < 0 ? "M" + std::to_string(-value) : std::to_string(value);
}

std::string setName(const FacetTag& entry) {
  return entry.boundary ? "BOUNDARY_" + labelName(entry.inner)
                        : "INTERFACE_" + labelName(entry.inner) + "_" + labelName(entry.outer);
}

// C3D4 faces by the corner they leave out: face 1 (nodes 1 2 3) leaves out corner 3 (0-based),
// face 2 (1 4 2) corner 2, face 3 (2 4 3) corner 0, face 4 (3 4 1) corner 1.
constexpr int kFaceWithout[4] = {3, 4, 2, 1};

// Comma-separated numbers, sixteen to a line as the format allows.
void writeNumberLines(const std::vector<int64_t>& numbers, FileWriter& writer) {
  for (size_t i = 0; i < numbers.size(); ++i) {
    writer.number(numbers[i]);
    writer.text(i + 1 == numbers.size() || i % 16 == 15 ? "\n" : ", ");
  }
}

}  // namespace

void writeAbaqus(const WorldMesh& mesh, const MeshFacets& facets, FileWriter& writer) {
  writer.text("*HEADING\nquarvel-mesh: element sets LABEL_<value>, facet node sets N_... and surfaces S_...\n");
  writer.text("*NODE, NSET=NALL\n");
  for (size_t p = 0; p < mesh.pointCount(); ++p) {
    const Vector3 q = mesh.point(p);
    writer.number(static_cast<int64_t>(p + 1));
    for (const double v : {q.x, q.y, q.z}) {
      writer.text(", ");
      writer.number(v);
    }
    writer.character('\n');
  }
  // One block per label, its tets in mesh order.
  std::vector<size_t> order(mesh.tetCount());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(),
                   [&mesh](size_t a, size_t b) { return mesh.labelValue(a) < mesh.labelValue(b); });
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t t = order[i];
    const int64_t label = mesh.labelValue(t);
    if (i == 0 || mesh.labelValue(order[i - 1]) != label) {
      writer.text("*ELEMENT, TYPE=C3D4, ELSET=LABEL_" + labelName(label) + "\n");
    }
    writer.number(static_cast<int64_t>(t + 1));
    for (const int32_t c : mesh.corners(t)) {
      writer.text(", ");
      writer.number(static_cast<int64_t>(c) + 1);
    }
    writer.character('\n');
  }
  // The triangles come sorted by tag, one run per table entry.
  const bool mirrors = mesh.mirrors();
  size_t at = 0;
  for (const FacetTag& entry : facets.table) {
    const size_t first = at;
    while (at < facets.tags.size() && facets.tags[at] == entry.tag) ++at;
    std::vector<int64_t> nodes;
    for (size_t f = first; f < at; ++f) {
      for (const int32_t c : facets.triangles[f]) nodes.push_back(static_cast<int64_t>(c) + 1);
    }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    const std::string name = setName(entry);
    writer.text("*NSET, NSET=N_" + name + "\n");
    writeNumberLines(nodes, writer);
    writer.text("*SURFACE, NAME=S_" + name + ", TYPE=ELEMENT\n");
    for (size_t f = first; f < at; ++f) {
      // The file's corner order swaps the second and third corner under a mirroring map.
      int left = facets.opposite[f];
      if (mirrors && (left == 1 || left == 2)) left = 3 - left;
      writer.number(static_cast<int64_t>(facets.tets[f]) + 1);
      writer.text(", S");
      writer.number(static_cast<int64_t>(kFaceWithout[left]));
      writer.character('\n');
    }
  }
}

}  // namespace detail
}  // namespace Quarvel
