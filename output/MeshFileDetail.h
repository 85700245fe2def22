// The format writers behind writeMeshFile, and the view of the mesh they share. Only the writers
// and their tests include this.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "output/FileWriter.h"
#include "output/MeshFile.h"

namespace Quarvel {
namespace detail {

// The mesh as the files show it: world positions and corners in positive order.
class WorldMesh {
 public:
  explicit WorldMesh(const MeshFileContent& content);

  size_t pointCount() const { return mesh.points.size(); }
  size_t tetCount() const { return mesh.tets.size(); }
  Vector3 point(size_t p) const { return transform.apply(mesh.points[p]); }
  // Corners of tet t; swapped (second and third) when the transform mirrors.
  std::array<int32_t, 4> corners(size_t t) const {
    std::array<int32_t, 4> c = mesh.tets[t];
    if (mirrors) std::swap(c[1], c[2]);
    return c;
  }
  int64_t labelValue(size_t t) const { return labelValues[static_cast<size_t>(mesh.labels[t])]; }
  // Distinct label values of the tets, ascending.
  std::vector<int64_t> labelsPresent() const;

 private:
  const IndexedTetMesh& mesh;
  const std::vector<int64_t>& labelValues;
  WorldTransform transform;
  bool mirrors;
};

// Sets the modification time of the file at newer to just after that of older unless it is later
// already: the .node file of a TetGen pair is then newer than its .ele whenever both are one pair.
void markNewerThan(const std::string& newer, const std::string& older);

// Each writes the whole file through writer; the caller finishes and renames it.
void writeVtu(const WorldMesh& mesh, FileWriter& writer);
void writeMsh(const WorldMesh& mesh, FileWriter& writer);
void writeMedit(const WorldMesh& mesh, FileWriter& writer);
void writeTetGenNodes(const WorldMesh& mesh, FileWriter& writer);
void writeTetGenElements(const WorldMesh& mesh, FileWriter& writer);

}  // namespace detail
}  // namespace Quarvel
