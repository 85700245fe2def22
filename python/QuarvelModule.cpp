// The extension behind the Python package quarvel: label arrays in, meshes out, through the same
// stages, checks and writers as quarvel-mesh. The package's __init__.py shapes the arguments.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/LabelSource.h"
#include "app/MeshOptions.h"
#include "app/MeshProgram.h"
#include "app/MeshSummary.h"
#include "input/LabelArray.h"
#include "input/LabelVolume.h"
#include "output/MeshFacets.h"

namespace py = pybind11;

namespace {

// What the messages of a run call the array, where quarvel-mesh names its input file.
constexpr const char* kArrayName = "labels";

// One meshing at a time: a run sets the process's thread budget and gathers std::cerr while the
// mesher runs. Taken with the GIL released, so a waiting call never blocks a running one's
// progress callback.
std::mutex meshingMutex;

// The options of quarvel-mesh from its own command-line words, so that a bad value gets the
// program's message. Raises ValueError with it.
MeshOptions optionsOf(const std::vector<std::string>& words) {
  std::vector<std::string> arguments = {"quarvel-mesh"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  arguments.push_back(kArrayName);
  arguments.push_back("mesh.vtu");
  std::ostringstream out;
  std::ostringstream err;
  const ParsedCommandLine parsed = parseMeshCommandLine(arguments, out, err);
  if (!parsed.options) {
    std::string problem = err.str();
    const std::string prefix = "quarvel-mesh: ";
    if (problem.compare(0, prefix.size(), prefix) == 0) problem.erase(0, prefix.size());
    while (!problem.empty() && problem.back() == '\n') problem.pop_back();
    throw py::value_error(problem);
  }
  // No file is read or written under these names: the report says so.
  MeshOptions options = *parsed.options;
  options.input.clear();
  options.output.clear();
  return options;
}

// A finished mesh as the package sees it; the arrays are copied out on request.
class Mesh {
 public:
  explicit Mesh(MeshedLabels done) : meshed(std::move(done)) {}

  py::array_t<double> points() const {
    const auto& p = meshed.mesh.points;
    py::array_t<double> array({static_cast<py::ssize_t>(p.size()), py::ssize_t(3)});
    auto out = array.mutable_unchecked<2>();
    for (size_t v = 0; v < p.size(); ++v) {
      out(v, 0) = p[v].x;
      out(v, 1) = p[v].y;
      out(v, 2) = p[v].z;
    }
    return array;
  }
  py::array_t<int64_t> tets() const {
    const auto& t = meshed.mesh.tets;
    py::array_t<int64_t> array({static_cast<py::ssize_t>(t.size()), py::ssize_t(4)});
    auto out = array.mutable_unchecked<2>();
    for (size_t i = 0; i < t.size(); ++i) {
      for (int c = 0; c < 4; ++c) out(i, c) = t[i][c];
    }
    return array;
  }
  // The label value of each tet, as given.
  py::array_t<int64_t> labels() const {
    const auto& l = meshed.mesh.labels;
    py::array_t<int64_t> array(static_cast<py::ssize_t>(l.size()));
    auto out = array.mutable_unchecked<1>();
    for (size_t i = 0; i < l.size(); ++i) out(i) = meshed.labelValues[l[i]];
    return array;
  }
  // The tagged triangles: interfaces between two labels and the surface of what is written.
  py::array_t<int64_t> facets() {
    const auto& triangles = tagged().triangles;
    py::array_t<int64_t> array({static_cast<py::ssize_t>(triangles.size()), py::ssize_t(3)});
    auto out = array.mutable_unchecked<2>();
    for (size_t i = 0; i < triangles.size(); ++i) {
      for (int c = 0; c < 3; ++c) out(i, c) = triangles[i][c];
    }
    return array;
  }
  py::array_t<int64_t> facetTags() {
    const auto& tags = tagged().tags;
    py::array_t<int64_t> array(static_cast<py::ssize_t>(tags.size()));
    std::copy(tags.begin(), tags.end(), array.mutable_data());
    return array;
  }
  // The label of the tets on the inner side of each triangle (the lower label of an interface).
  py::array_t<int64_t> facetInnerLabels() {
    const Quarvel::MeshFacets& f = tagged();
    py::array_t<int64_t> array(static_cast<py::ssize_t>(f.tets.size()));
    auto out = array.mutable_unchecked<1>();
    for (size_t i = 0; i < f.tets.size(); ++i) out(i) = meshed.labelValues[meshed.mesh.labels[f.tets[i]]];
    return array;
  }
  py::dict facetNames() {
    py::dict names;
    for (const Quarvel::FacetTag& tag : tagged().table) names[py::int_(tag.tag)] = tag.name;
    return names;
  }

  std::string reportJson() const { return formatJsonReport(meshed.figures); }
  std::string summaryTable() const { return formatSummaryTable(meshed.figures); }
  const std::vector<std::string>& messages() const { return meshed.messages; }

  // words: quarvel-mesh's file options (--no-facets, --msh-version, --binary).
  void write(const std::string& path, const std::vector<std::string>& words) const {
    const MeshOptions options = optionsOf(words);
    bool badName = false;
    std::string problem;
    {
      py::gil_scoped_release released;
      problem = writeMeshedLabels(meshed, path, options, badName);
    }
    if (problem.empty()) return;
    if (badName) throw py::value_error(path + ": " + problem);
    PyErr_SetString(PyExc_OSError, (path + ": " + problem).c_str());
    throw py::error_already_set();
  }

 private:
  const Quarvel::MeshFacets& tagged() {
    if (!facetsFound) facetsFound = Quarvel::tagFacets(fileContentOf(meshed, MeshOptions()));
    return *facetsFound;
  }

  MeshedLabels meshed;
  std::optional<Quarvel::MeshFacets> facetsFound;
};

// labels: 3-D, x fastest (Fortran order), native byte order; the package makes it so.
std::unique_ptr<Mesh> meshArray(const py::array& labels, const std::array<double, 3>& origin,
                                const std::array<std::array<double, 3>, 3>& directions, const std::string& worldFrame,
                                const std::vector<std::string>& words, const py::object& progress) {
  if (labels.ndim() != 3) throw py::value_error("the label array must be 3-D");
  if (!(labels.flags() & py::array::f_style) || !labels.dtype().attr("isnative").cast<bool>()) {
    throw py::value_error("the label array must be in Fortran order and native byte order");
  }
  const MeshOptions options = optionsOf(words);
  Quarvel::LabelSamples samples;
  samples.data = labels.data();
  samples.kind = labels.dtype().kind();
  samples.bytes = static_cast<int>(labels.itemsize());
  samples.typeName = py::str(labels.dtype()).cast<std::string>();
  const std::array<int64_t, 3> size = {labels.shape(0), labels.shape(1), labels.shape(2)};
  Quarvel::LabelArrayGeometry geometry;
  geometry.origin = Vector3(origin[0], origin[1], origin[2]);
  for (int a = 0; a < 3; ++a) geometry.directions[a] = Vector3(directions[a][0], directions[a][1], directions[a][2]);
  geometry.worldFrame = worldFrame;

  // The callback runs with the GIL held; its first exception stops further calls and is raised
  // once the run is over (the run itself cannot be stopped part way).
  std::exception_ptr callbackError;
  std::function<void(const std::string&, double)> report;
  if (!progress.is_none()) {
    report = [&](const std::string& stage, double fraction) {
      if (callbackError) return;
      py::gil_scoped_acquire acquired;
      try {
        progress(stage, fraction);
      } catch (...) {
        callbackError = std::current_exception();
      }
    };
  }
  MeshedLabels meshed;
  {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> lock(meshingMutex);
    meshed = meshLabels(
        options,
        [&] {
          // The calibration's offsets are the same for every thread count.
          return labelVolumeSource(Quarvel::labelVolumeFromSamples(samples, size, geometry), options.smooth,
                                   options.minComponent, options.calibrateVolumes, workerThreads(options));
        },
        kArrayName, report);
  }
  if (callbackError) std::rethrow_exception(callbackError);
  if (!meshed.problem.empty()) throw py::value_error(std::string(kArrayName) + ": " + meshed.problem);
  return std::make_unique<Mesh>(std::move(meshed));
}

// A label file as (material index per voxel, x fastest; the label value of each index; the 4 x 4
// map from voxel indices to world coordinates).
py::tuple readLabels(const std::string& path) {
  Quarvel::LabelVolume volume;
  std::string problem;
  {
    py::gil_scoped_release released;
    try {
      volume = Quarvel::readLabelVolume(path);
    } catch (const Quarvel::InputError& error) {
      problem = error.what();
    }
  }
  if (!problem.empty()) throw py::value_error(path + ": " + problem);
  const std::vector<py::ssize_t> shape = {volume.size[0], volume.size[1], volume.size[2]};
  const std::vector<py::ssize_t> strides = {1, volume.size[0], volume.size[0] * volume.size[1]};
  py::array_t<uint8_t> materials(shape, strides);
  std::copy(volume.materialOf.begin(), volume.materialOf.end(), materials.mutable_data());
  py::array_t<double> affine({4, 4});
  auto a = affine.mutable_unchecked<2>();
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) a(row, column) = row == 3 && column == 3 ? 1.0 : 0.0;
  }
  for (int row = 0; row < 3; ++row) {
    for (int axis = 0; axis < 3; ++axis) a(row, axis) = volume.directions[axis][row];
    a(row, 3) = volume.origin[row];
  }
  return py::make_tuple(materials, volume.labelValues, affine, volume.worldFrame);
}

}  // namespace

PYBIND11_MODULE(_quarvel, module) {
  module.doc() = "The meshing core of the quarvel package; use the functions of quarvel itself.";
  py::class_<Mesh>(module, "Mesh")
      .def("points", &Mesh::points)
      .def("tets", &Mesh::tets)
      .def("labels", &Mesh::labels)
      .def("facets", &Mesh::facets)
      .def("facet_tags", &Mesh::facetTags)
      .def("facet_inner_labels", &Mesh::facetInnerLabels)
      .def("facet_names", &Mesh::facetNames)
      .def("report_json", &Mesh::reportJson)
      .def("summary_table", &Mesh::summaryTable)
      .def("messages", &Mesh::messages)
      .def("write", &Mesh::write, py::arg("path"), py::arg("words"));
  module.def("mesh_array", &meshArray, py::arg("labels"), py::arg("origin"), py::arg("directions"),
             py::arg("world_frame"), py::arg("words"), py::arg("progress"));
  module.def("read_labels", &readLabels, py::arg("path"));
  module.attr("version") = meshProgramVersion();
}
