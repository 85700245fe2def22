// Label and interface surfaces gathered from the tagged triangles: a label's surface is its
// boundary triangles and its interfaces, turned round where it is the upper label of the pair.
#include "output/SurfaceFiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include "output/MeshFacets.h"
#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace {

using Triangles = std::vector<std::array<int32_t, 3>>;

// A surface on points of its own: triangles index points, and point p is the mesh's point
// source[p].
struct Surface {
  std::string name;
  std::string what;
  Triangles triangles;
  std::vector<int32_t> source;
};

// Gives the surface its own points: the mesh's points it uses, in the order it first does.
void compact(Surface& surface, size_t meshPoints) {
  std::vector<int32_t> index(meshPoints, -1);
  for (auto& triangle : surface.triangles) {
    for (int32_t& c : triangle) {
      if (index[c] < 0) {
        index[c] = static_cast<int32_t>(surface.source.size());
        surface.source.push_back(c);
      }
      c = index[c];
    }
  }
}

int32_t findRoot(std::vector<int32_t>& parent, int32_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

// Gives a closed label surface its own points so that it is manifold. Where the label touches
// itself along an edge (four or more triangles there) the triangles are paired across the
// sectors of the label around the edge; each fan of triangles around a mesh point, joined through
// those pairs, then gets its own copy of the point. An ordinary surface keeps one copy per point.
void compactManifold(Surface& surface, const detail::WorldMesh& mesh) {
  const Triangles& triangles = surface.triangles;
  struct Use {
    int32_t low, high;  // the edge's points, low < high
    int32_t triangle;
    int8_t slot;        // the edge runs from corner slot to corner slot + 1
    bool forward;       // from low to high in the triangle's order
  };
  std::vector<Use> uses;
  uses.reserve(3 * triangles.size());
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) {
      const int32_t a = triangles[t][k];
      const int32_t b = triangles[t][(k + 1) % 3];
      uses.push_back({std::min(a, b), std::max(a, b), static_cast<int32_t>(t), static_cast<int8_t>(k), a < b});
    }
  }
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) {
    return std::tie(x.low, x.high, x.triangle, x.slot) < std::tie(y.low, y.high, y.triangle, y.slot);
  });

  std::vector<int32_t> parent(3 * triangles.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int32_t>(i);
  auto join = [&parent](int32_t x, int32_t y) { parent[findRoot(parent, x)] = findRoot(parent, y); };
  // Joins the corners of a forward and a backward use of one edge: low with low, high with high.
  auto pair = [&](const Use& f, const Use& b) {
    join(3 * f.triangle + f.slot, 3 * b.triangle + (b.slot + 1) % 3);
    join(3 * f.triangle + (f.slot + 1) % 3, 3 * b.triangle + b.slot);
  };
  for (size_t at = 0; at < uses.size();) {
    size_t end = at;
    while (end < uses.size() && uses[end].low == uses[at].low && uses[end].high == uses[at].high) ++end;
    std::vector<Use> group(uses.begin() + static_cast<std::ptrdiff_t>(at), uses.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    if (group.size() == 2) {
      if (group[0].forward != group[1].forward) pair(group[0].forward ? group[0] : group[1], group[0].forward ? group[1] : group[0]);
      continue;
    }
    // Around the edge, by the angle of each triangle's third corner: a forward triangle's normal
    // turns towards larger angles, so the label lies on its smaller-angle side, and a backward
    // triangle has the label on its larger-angle side; each backward triangle pairs with the next.
    const Vector3 origin = mesh.point(group[0].low);
    Vector3 axis = mesh.point(group[0].high) - origin;
    axis = axis * (1.0 / axis.length());
    const Vector3 helper = std::fabs(axis.x) < 0.6 ? Vector3(1.0, 0.0, 0.0) : Vector3(0.0, 1.0, 0.0);
    Vector3 u = cross(axis, helper);
    u = u * (1.0 / u.length());
    const Vector3 v = cross(axis, u);
    std::vector<std::pair<double, size_t>> order;
    for (size_t g = 0; g < group.size(); ++g) {
      const Vector3 w = mesh.point(triangles[group[g].triangle][(group[g].slot + 2) % 3]) - origin;
      order.push_back({std::atan2(dot(w, v), dot(w, u)), g});
    }
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) {
      const Use& b = group[order[i].second];
      const Use& f = group[order[(i + 1) % order.size()].second];
      if (!b.forward && f.forward) pair(f, b);
    }
  }

  // One point per class of joined corners.
  std::vector<int32_t> point(parent.size(), -1);
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) {
      const int32_t root = findRoot(parent, static_cast<int32_t>(3 * t + k));
      if (point[root] < 0) {
        point[root] = static_cast<int32_t>(surface.source.size());
        surface.source.push_back(triangles[t][k]);
      }
    }
  }
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) surface.triangles[t][k] = point[findRoot(parent, static_cast<int32_t>(3 * t + k))];
  }
}

void writePly(const detail::WorldMesh& mesh, const Surface& surface, FileWriter& writer) {
  writer.text("ply\nformat binary_little_endian 1.0\ncomment quarvel-mesh: " + surface.what + "\nelement vertex ");
  writer.number(static_cast<int64_t>(surface.source.size()));
  writer.text("\nproperty double x\nproperty double y\nproperty double z\nelement face ");
  writer.number(static_cast<int64_t>(surface.triangles.size()));
  writer.text("\nproperty list uchar int vertex_indices\nend_header\n");
  for (const int32_t p : surface.source) {
    const Vector3 q = mesh.point(static_cast<size_t>(p));
    writer.binary(q.x);
    writer.binary(q.y);
    writer.binary(q.z);
  }
  for (const auto& triangle : surface.triangles) {
    writer.binary(uint8_t(3));
    for (const int32_t c : triangle) writer.binary(c);
  }
}

void writeStl(const detail::WorldMesh& mesh, const Surface& surface, FileWriter& writer) {
  // The 80-byte header must not start with "solid", which marks the text form.
  char header[80] = {};
  const std::string title = "quarvel-mesh: " + surface.what;
  std::memcpy(header, title.data(), std::min(title.size(), sizeof header));
  writer.write(header, sizeof header);
  writer.binary(static_cast<uint32_t>(surface.triangles.size()));
  for (const auto& triangle : surface.triangles) {
    const Vector3 a = mesh.point(surface.source[triangle[0]]);
    const Vector3 b = mesh.point(surface.source[triangle[1]]);
    const Vector3 c = mesh.point(surface.source[triangle[2]]);
    const Vector3 n = cross(b - a, c - a);
    const double length = n.length();
    const Vector3 unit = length > 0.0 ? n * (1.0 / length) : Vector3(0.0, 0.0, 0.0);
    for (const Vector3& v : {unit, a, b, c}) {
      writer.binary(static_cast<float>(v.x));
      writer.binary(static_cast<float>(v.y));
      writer.binary(static_cast<float>(v.z));
    }
    writer.binary(uint16_t(0));
  }
}

}  // namespace

std::optional<SurfaceFormat> surfaceFormatNamed(const std::string& name) {
  if (name == "ply") return SurfaceFormat::Ply;
  if (name == "stl") return SurfaceFormat::Stl;
  return std::nullopt;
}

std::string writeSurfaceFiles(const std::string& folder, SurfaceFormat format, const MeshFileContent& content) {
  if (content.mesh == nullptr) return "no mesh to write";
  const std::string problem = detail::contentProblem(content);
  if (!problem.empty()) return problem;
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return folder + ": " + made.message();
  const detail::WorldMesh mesh(content);
  const MeshFacets facets = tagFacets(content);
  const std::string extension = format == SurfaceFormat::Ply ? ".ply" : ".stl";

  // The run of triangles of each table entry.
  std::vector<size_t> start(1, 0);
  for (const FacetTag& entry : facets.table) {
    size_t at = start.back();
    while (at < facets.tags.size() && facets.tags[at] == entry.tag) ++at;
    start.push_back(at);
  }
  std::vector<Surface> surfaces;
  for (const int64_t label : mesh.labelsPresent()) {
    Surface surface{"label_" + std::to_string(label), "label " + std::to_string(label) + ", outward", {}, {}};
    for (size_t s = 0; s < facets.table.size(); ++s) {
      const FacetTag& entry = facets.table[s];
      const bool inner = entry.inner == label;
      if (!inner && (entry.boundary || entry.outer != label)) continue;
      for (size_t f = start[s]; f < start[s + 1]; ++f) {
        std::array<int32_t, 3> triangle = facets.triangles[f];
        if (!inner) std::swap(triangle[1], triangle[2]);
        surface.triangles.push_back(triangle);
      }
    }
    compactManifold(surface, mesh);
    surfaces.push_back(std::move(surface));
  }
  for (size_t s = 0; s < facets.table.size(); ++s) {
    const FacetTag& entry = facets.table[s];
    if (entry.boundary) continue;
    const std::string pair = std::to_string(entry.inner) + "_" + std::to_string(entry.outer);
    surfaces.push_back({"interface_" + pair, entry.name + ", from " + std::to_string(entry.inner) + " into " +
                                                 std::to_string(entry.outer),
                        Triangles(facets.triangles.begin() + static_cast<std::ptrdiff_t>(start[s]),
                                  facets.triangles.begin() + static_cast<std::ptrdiff_t>(start[s + 1])),
                        {}});
  }

  const std::filesystem::path base(folder);
  for (Surface& surface : surfaces) {
    if (surface.source.empty()) compact(surface, mesh.pointCount());
    FileWriter file((base / (surface.name + extension)).string());
    if (file.ok()) {
      if (format == SurfaceFormat::Ply) writePly(mesh, surface, file);
      else writeStl(mesh, surface, file);
    }
    if (!file.finish() || !file.rename()) return file.error();
  }
  return std::string();
}

}  // namespace Quarvel
