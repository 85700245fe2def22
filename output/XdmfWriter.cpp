// XDMF 3 with HDF5, one cell type per file as finite-element readers want it: NAME.xdmf holds the
// grid "mesh" (tets, Float64 points, Int32 cell attribute "material", the label value), its
// arrays in NAME.h5 under /mesh; NAME_facets.xdmf holds the grid "facets" (triangles on the same
// points, Int32 cell attribute "facets", the facet tag), its arrays in NAME_facets.h5 under
// /facets, with a copy of the points so that the file stands alone. The HDF5 files are built in
// memory by the library's core driver and written out through the FileWriter, so they are
// committed like every other file.
#include <hdf5.h>

#include <string>
#include <vector>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

std::string xmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '"') escaped += "&quot;";
    else escaped += c;
  }
  return escaped;
}

// A DataItem line pointing into the HDF5 file.
void writeDataItem(FileWriter& writer, const std::string& dimensions, const char* numberType, int precision,
                   const std::string& dataFile, const std::string& dataset) {
  writer.text("        <DataItem Dimensions=\"" + dimensions + "\" NumberType=\"" + numberType + "\" Precision=\"" +
              std::to_string(precision) + "\" Format=\"HDF\">" + xmlEscaped(dataFile) + ":" + dataset +
              "</DataItem>\n");
}

// One grid of one cell type: the topology, the points and one Int32 cell attribute.
void writeXdmfGrid(FileWriter& writer, const std::string& grid, const char* topologyType, size_t cells,
                   int cornersPerCell, size_t points, const std::string& attribute, const std::string& dataFile) {
  const std::string cellCount = std::to_string(cells);
  writer.text("<?xml version=\"1.0\"?>\n<Xdmf Version=\"3.0\">\n  <Domain>\n");
  writer.text("    <Grid Name=\"" + grid + "\" GridType=\"Uniform\">\n");
  writer.text(std::string("      <Topology TopologyType=\"") + topologyType + "\" NumberOfElements=\"" + cellCount +
              "\" NodesPerElement=\"" + std::to_string(cornersPerCell) + "\">\n");
  writeDataItem(writer, cellCount + " " + std::to_string(cornersPerCell), "Int", 8, dataFile, "/" + grid + "/topology");
  writer.text("      </Topology>\n      <Geometry GeometryType=\"XYZ\">\n");
  writeDataItem(writer, std::to_string(points) + " 3", "Float", 8, dataFile, "/" + grid + "/geometry");
  writer.text("      </Geometry>\n");
  writer.text("      <Attribute Name=\"" + attribute + "\" AttributeType=\"Scalar\" Center=\"Cell\">\n");
  writeDataItem(writer, cellCount, "Int", 4, dataFile, "/" + grid + "/" + attribute);
  writer.text("      </Attribute>\n    </Grid>\n  </Domain>\n</Xdmf>\n");
}

// An HDF5 file in memory; its image is written to a FileWriter at the end.
class Hdf5Image {
 public:
  Hdf5Image() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported by the return values
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    if (access >= 0 && H5Pset_fapl_core(access, size_t(1) << 24, 0) >= 0) {
      file = H5Fcreate("mesh.h5", H5F_ACC_TRUNC, H5P_DEFAULT, access);
    }
    if (access >= 0) H5Pclose(access);
    if (file < 0) problem = "the HDF5 library could not make a file";
  }
  ~Hdf5Image() {
    if (file >= 0) H5Fclose(file);
  }
  Hdf5Image(const Hdf5Image&) = delete;
  Hdf5Image& operator=(const Hdf5Image&) = delete;

  void group(const std::string& name) {
    if (!problem.empty()) return;
    const hid_t g = H5Gcreate2(file, name.c_str(), H5P_DEFAULT, untimed(H5P_GROUP_CREATE), H5P_DEFAULT);
    if (g < 0) problem = "the HDF5 library could not make the group " + name;
    else H5Gclose(g);
  }

  // A dataset of rows x columns values (columns 0: one dimension) stored as fileType.
  void dataset(const std::string& name, hid_t fileType, hid_t memoryType, const void* data, size_t rows,
               size_t columns) {
    if (!problem.empty()) return;
    const hsize_t dims[2] = {rows, columns};
    const hid_t space = H5Screate_simple(columns == 0 ? 1 : 2, dims, nullptr);
    const hid_t set = space < 0 ? -1
                                : H5Dcreate2(file, name.c_str(), fileType, space, H5P_DEFAULT, untimed(H5P_DATASET_CREATE),
                                             H5P_DEFAULT);
    const bool written = set >= 0 && (rows == 0 || H5Dwrite(set, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0);
    if (set >= 0) H5Dclose(set);
    if (space >= 0) H5Sclose(space);
    if (!written) problem = "the HDF5 library could not write " + name;
  }

  std::string writeTo(FileWriter& writer) {
    if (!problem.empty()) return problem;
    if (H5Fflush(file, H5F_SCOPE_GLOBAL) < 0) return "the HDF5 library could not finish the file";
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    if (size <= 0) return "the HDF5 library gave no file image";
    std::vector<char> image(static_cast<size_t>(size));
    if (H5Fget_file_image(file, image.data(), image.size()) != size) return "the HDF5 library gave no file image";
    writer.write(image.data(), image.size());
    return std::string();
  }

 private:
  // Creation properties without the objects' creation and change times, which HDF5 records by
  // default: the same mesh must give the same bytes on every run.
  hid_t untimed(hid_t kind) {
    PropertyList& list = kind == H5P_GROUP_CREATE ? groupCreation : datasetCreation;
    if (list.id < 0) {
      list.id = H5Pcreate(kind);
      if (list.id >= 0 && H5Pset_obj_track_times(list.id, false) < 0) {
        H5Pclose(list.id);
        list.id = -1;
      }
    }
    return list.id < 0 ? H5P_DEFAULT : list.id;
  }
  struct PropertyList {
    hid_t id = -1;
    ~PropertyList() {
      if (id >= 0) H5Pclose(id);
    }
  };

  PropertyList groupCreation;
  PropertyList datasetCreation;
  hid_t file = -1;
  std::string problem;
};

void writePoints(const WorldMesh& mesh, Hdf5Image& image, const std::string& name) {
  std::vector<double> xyz;
  xyz.reserve(3 * mesh.pointCount());
  for (size_t p = 0; p < mesh.pointCount(); ++p) {
    const Vector3 q = mesh.point(p);
    xyz.insert(xyz.end(), {q.x, q.y, q.z});
  }
  image.dataset(name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, xyz.data(), mesh.pointCount(), 3);
}

}  // namespace

void writeXdmfMesh(const WorldMesh& mesh, const std::string& dataFile, FileWriter& writer) {
  writeXdmfGrid(writer, "mesh", "Tetrahedron", mesh.tetCount(), 4, mesh.pointCount(), "material", dataFile);
}

void writeXdmfFacets(const WorldMesh& mesh, const MeshFacets& facets, const std::string& dataFile,
                     FileWriter& writer) {
  writeXdmfGrid(writer, "facets", "Triangle", facets.triangles.size(), 3, mesh.pointCount(), "facets", dataFile);
}

std::string writeHdf5Mesh(const WorldMesh& mesh, FileWriter& writer) {
  Hdf5Image image;
  image.group("/mesh");
  writePoints(mesh, image, "/mesh/geometry");
  std::vector<int64_t> corners;
  std::vector<int32_t> material;
  corners.reserve(4 * mesh.tetCount());
  material.reserve(mesh.tetCount());
  for (size_t t = 0; t < mesh.tetCount(); ++t) {
    for (const int32_t c : mesh.corners(t)) corners.push_back(c);
    material.push_back(static_cast<int32_t>(mesh.labelValue(t)));
  }
  image.dataset("/mesh/topology", H5T_STD_I64LE, H5T_NATIVE_INT64, corners.data(), mesh.tetCount(), 4);
  image.dataset("/mesh/material", H5T_STD_I32LE, H5T_NATIVE_INT32, material.data(), mesh.tetCount(), 0);
  return image.writeTo(writer);
}

std::string writeHdf5Facets(const WorldMesh& mesh, const MeshFacets& facets, FileWriter& writer) {
  Hdf5Image image;
  image.group("/facets");
  writePoints(mesh, image, "/facets/geometry");
  std::vector<int64_t> corners;
  corners.reserve(3 * facets.triangles.size());
  for (const auto& triangle : facets.triangles) corners.insert(corners.end(), triangle.begin(), triangle.end());
  image.dataset("/facets/topology", H5T_STD_I64LE, H5T_NATIVE_INT64, corners.data(), facets.triangles.size(), 3);
  image.dataset("/facets/facets", H5T_STD_I32LE, H5T_NATIVE_INT32, facets.tags.data(), facets.tags.size(), 0);
  return image.writeTo(writer);
}

}  // namespace detail
}  // namespace Quarvel
