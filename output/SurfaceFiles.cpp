// Label and interface surfaces gathered from the tagged triangles: a label's surface is its
// boundary triangles and its interfaces, turned round where it is the upper label of the pair.
#include "output/SurfaceFiles.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "output/MeshFacets.h"
#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace {

using Triangles = std::vector<std::array<int32_t, 3>>;

void writePly(const detail::WorldMesh& mesh, const Triangles& triangles, const std::string& what, FileWriter& writer) {
  // Only the points the triangles use, in the order they first do.
  std::vector<int32_t> index(mesh.pointCount(), -1);
  std::vector<int32_t> used;
  for (const auto& triangle : triangles) {
    for (const int32_t c : triangle) {
      if (index[c] < 0) {
        index[c] = static_cast<int32_t>(used.size());
        used.push_back(c);
      }
    }
  }
  writer.text("ply\nformat binary_little_endian 1.0\ncomment quarvel-mesh: " + what + "\nelement vertex ");
  writer.number(static_cast<int64_t>(used.size()));
  writer.text("\nproperty double x\nproperty double y\nproperty double z\nelement face ");
  writer.number(static_cast<int64_t>(triangles.size()));
  writer.text("\nproperty list uchar int vertex_indices\nend_header\n");
  for (const int32_t p : used) {
    const Vector3 q = mesh.point(static_cast<size_t>(p));
    writer.binary(q.x);
    writer.binary(q.y);
    writer.binary(q.z);
  }
  for (const auto& triangle : triangles) {
    writer.binary(uint8_t(3));
    for (const int32_t c : triangle) writer.binary(index[c]);
  }
}

void writeStl(const detail::WorldMesh& mesh, const Triangles& triangles, const std::string& what, FileWriter& writer) {
  // The 80-byte header must not start with "solid", which marks the text form.
  char header[80] = {};
  const std::string title = "quarvel-mesh: " + what;
  std::memcpy(header, title.data(), std::min(title.size(), sizeof header));
  writer.write(header, sizeof header);
  writer.binary(static_cast<uint32_t>(triangles.size()));
  for (const auto& triangle : triangles) {
    const Vector3 a = mesh.point(triangle[0]);
    const Vector3 b = mesh.point(triangle[1]);
    const Vector3 c = mesh.point(triangle[2]);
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
  struct Surface {
    std::string name;
    std::string what;
    Triangles triangles;
  };
  std::vector<Surface> surfaces;
  for (const int64_t label : mesh.labelsPresent()) {
    Surface surface{"label_" + std::to_string(label), "label " + std::to_string(label) + ", outward", {}};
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
    surfaces.push_back(std::move(surface));
  }
  for (size_t s = 0; s < facets.table.size(); ++s) {
    const FacetTag& entry = facets.table[s];
    if (entry.boundary) continue;
    const std::string pair = std::to_string(entry.inner) + "_" + std::to_string(entry.outer);
    surfaces.push_back({"interface_" + pair, entry.name + ", from " + std::to_string(entry.inner) + " into " +
                                                 std::to_string(entry.outer),
                        Triangles(facets.triangles.begin() + static_cast<std::ptrdiff_t>(start[s]),
                                  facets.triangles.begin() + static_cast<std::ptrdiff_t>(start[s + 1]))});
  }

  const std::filesystem::path base(folder);
  for (const Surface& surface : surfaces) {
    FileWriter file((base / (surface.name + extension)).string());
    if (file.ok()) {
      if (format == SurfaceFormat::Ply) writePly(mesh, surface.triangles, surface.what, file);
      else writeStl(mesh, surface.triangles, surface.what, file);
    }
    if (!file.finish() || !file.rename()) return file.error();
  }
  return std::string();
}

}  // namespace Quarvel
