// The mesh file formats of the user's program: VTK XML (.vtu), Gmsh MSH 4.1 or 2.2 (.msh), Medit
// (.mesh), the TetGen pair (.node with .ele), XDMF with HDF5 (.xdmf with .h5, and the tagged
// triangles in NAME_facets.xdmf with NAME_facets.h5) and Abaqus input (.inp). Each file is
// complete at its final name or not there at all: it is written to a temporary file beside it and
// renamed when finished.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geometry/Vector3.h"
#include "mesh/IndexedTetMesh.h"

namespace Quarvel {

enum class MeshFormat { Vtu, Msh, Medit, TetGen, Xdmf, Abaqus };

enum class MshVersion { V41, V22 };

// The format named by the path's extension (.vtu, .msh, .mesh, .node, .xdmf, .inp, in any case),
// or none.
std::optional<MeshFormat> meshFormatOf(const std::string& path);

// An affine map from the mesh's coordinates to world coordinates: world = offset + x columns[0]
// + y columns[1] + z columns[2]. The identity by default.
struct WorldTransform {
  Vector3 offset = Vector3(0.0, 0.0, 0.0);
  std::array<Vector3, 3> columns = {Vector3(1.0, 0.0, 0.0), Vector3(0.0, 1.0, 0.0), Vector3(0.0, 0.0, 1.0)};

  Vector3 apply(const Vector3& p) const;
  // Negative when the map mirrors: corners are then written in another order so that every tet
  // keeps a positive volume in world coordinates.
  double determinant() const;
};

// What a writer needs besides the mesh: the label value of each material index (mesh.labels
// index this list) and the map to world coordinates.
struct MeshFileContent {
  const IndexedTetMesh* mesh = nullptr;
  std::vector<int64_t> labelValues;
  WorldTransform transform;
  // The tagged triangles of MeshFacets.h (interfaces and the outer surface) in the formats that
  // hold them: .msh, .mesh, .xdmf and .inp.
  bool facets = true;
  // Gmsh files: MSH 4.1, always binary, or MSH 2.2, as text unless binary is set.
  MshVersion mshVersion = MshVersion::V41;
  bool binary = false;
};

// The Gmsh physical tag of a label value: the value itself when it is at least 1; the labels
// below 1 (0 and negative values), which Gmsh cannot use as tags, take the tags after the largest
// label of the file, in ascending order of value. Every group is also named "label <value>".
// labels are the distinct label values written, ascending.
std::vector<int> gmshPhysicalTags(const std::vector<int64_t>& labels);

// Writes the mesh in the given format to path (for TetGen, path ends in .node and the .ele file
// goes beside it; for XDMF, path ends in .xdmf and the other files go beside it). Returns an empty string on success, else the reason the file could not be
// written; no file is then left at path (nor at its partners), and no temporary file either.
std::string writeMeshFile(const std::string& path, MeshFormat format, const MeshFileContent& content);

}  // namespace Quarvel
