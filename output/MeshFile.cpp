// Format choice, the world transform, and the commit of each format's files.
#include "output/MeshFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "output/MeshFacets.h"
#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace {

// Extensions match whatever their case, as the readers' do.
bool endsWith(const std::string& text, const std::string& tail) {
  if (text.size() <= tail.size()) return false;
  const size_t start = text.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[start + i])) != tail[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<MeshFormat> meshFormatOf(const std::string& path) {
  if (endsWith(path, ".vtu")) return MeshFormat::Vtu;
  if (endsWith(path, ".msh")) return MeshFormat::Msh;
  if (endsWith(path, ".mesh")) return MeshFormat::Medit;
  if (endsWith(path, ".node")) return MeshFormat::TetGen;
  if (endsWith(path, ".xdmf")) return MeshFormat::Xdmf;
  if (endsWith(path, ".inp")) return MeshFormat::Abaqus;
  return std::nullopt;
}

Vector3 WorldTransform::apply(const Vector3& p) const {
  return Vector3(offset.x + p.x * columns[0].x + p.y * columns[1].x + p.z * columns[2].x,
                 offset.y + p.x * columns[0].y + p.y * columns[1].y + p.z * columns[2].y,
                 offset.z + p.x * columns[0].z + p.y * columns[1].z + p.z * columns[2].z);
}

double WorldTransform::determinant() const {
  const Vector3& a = columns[0];
  const Vector3& b = columns[1];
  const Vector3& c = columns[2];
  return a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
}

std::vector<int> gmshPhysicalTags(const std::vector<int64_t>& labels) {
  std::vector<int> tags(labels.size());
  int64_t largest = 0;
  for (const int64_t label : labels) largest = std::max(largest, label);
  int64_t next = largest + 1;
  // Ascending labels: the ones below 1 come first and take the tags after the largest in order.
  for (size_t i = 0; i < labels.size(); ++i) {
    tags[i] = static_cast<int>(labels[i] >= 1 ? labels[i] : next++);
  }
  return tags;
}

namespace detail {

// Every tag and label the formats store is a 32-bit integer.
std::string contentProblem(const MeshFileContent& content) {
  const IndexedTetMesh& mesh = *content.mesh;
  for (const int32_t label : mesh.labels) {
    if (label < 0 || static_cast<size_t>(label) >= content.labelValues.size()) {
      return "a tet has material " + std::to_string(label) + ", which has no label value";
    }
  }
  for (const int64_t value : content.labelValues) {
    if (value < INT_MIN || value > INT_MAX) {
      return "label " + std::to_string(value) + " does not fit the 32-bit material tag of the mesh files";
    }
  }
  const size_t points = mesh.points.size();
  for (const auto& tet : mesh.tets) {
    for (const int32_t corner : tet) {
      if (corner < 0 || static_cast<size_t>(corner) >= points) return "a tet corner is not a point of the mesh";
    }
  }
  return std::string();
}

void markNewerThan(const std::string& newer, const std::string& older) {
  struct stat olderStatus;
  struct stat newerStatus;
  if (stat(older.c_str(), &olderStatus) != 0 || stat(newer.c_str(), &newerStatus) != 0) return;
  const timespec& o = olderStatus.st_mtim;
  const timespec& n = newerStatus.st_mtim;
  if (n.tv_sec > o.tv_sec || (n.tv_sec == o.tv_sec && n.tv_nsec > o.tv_nsec)) return;
  // Both written within one tick of the file system's clock: one microsecond later is still true.
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = o;
  times[1].tv_nsec += 1000;
  if (times[1].tv_nsec >= 1000000000L) {
    times[1].tv_nsec -= 1000000000L;
    ++times[1].tv_sec;
  }
  utimensat(AT_FDCWD, newer.c_str(), times, 0);
}

WorldMesh::WorldMesh(const MeshFileContent& content)
    : mesh(*content.mesh),
      labelValues(content.labelValues),
      transform(content.transform),
      mirrored(content.transform.determinant() < 0.0) {}

std::vector<int64_t> WorldMesh::labelsPresent() const {
  std::vector<bool> used(labelValues.size(), false);
  for (const int32_t label : mesh.labels) used[static_cast<size_t>(label)] = true;
  std::vector<int64_t> values;
  for (size_t m = 0; m < used.size(); ++m) {
    if (used[m]) values.push_back(labelValues[m]);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace detail

std::string writeMeshFile(const std::string& path, MeshFormat format, const MeshFileContent& content) {
  if (content.mesh == nullptr) return "no mesh to write";
  const std::string problem = detail::contentProblem(content);
  if (!problem.empty()) return problem;
  const detail::WorldMesh mesh(content);
  const bool holdsFacets = format == MeshFormat::Msh || format == MeshFormat::Medit || format == MeshFormat::Xdmf ||
                           format == MeshFormat::Abaqus;
  const MeshFacets facets = content.facets && holdsFacets ? tagFacets(content) : MeshFacets();

  // All files of the format are finished under temporary names before any is renamed; the first
  // is the one the user named.
  std::vector<std::unique_ptr<FileWriter>> files;
  std::string dataProblem;
  // Opens the next file (once the earlier ones are fine) and writes it.
  auto add = [&files](const std::string& name, const std::function<void(FileWriter&)>& write) {
    if (!files.empty() && !files.back()->ok()) return;
    files.push_back(std::make_unique<FileWriter>(name));
    if (files.back()->ok()) write(*files.back());
  };
  auto stemOf = [&path](const char* extension) {
    const size_t length = std::char_traits<char>::length(extension);
    return endsWith(path, extension) ? path.substr(0, path.size() - length) : path;
  };
  if (format == MeshFormat::TetGen) {
    const std::string stem = stemOf(".node");
    add(stem + ".node", [&](FileWriter& file) { detail::writeTetGenNodes(mesh, file); });
    add(stem + ".ele", [&](FileWriter& file) { detail::writeTetGenElements(mesh, file); });
  } else if (format == MeshFormat::Xdmf) {
    // NAME.xdmf with NAME.h5, and NAME_facets.xdmf with NAME_facets.h5: a reader opens the HDF5
    // file named after the XDMF file it reads.
    const std::string stem = stemOf(".xdmf");
    const size_t slash = stem.find_last_of('/');
    const std::string base = slash == std::string::npos ? stem : stem.substr(slash + 1);
    add(stem + ".xdmf", [&](FileWriter& file) { detail::writeXdmfMesh(mesh, base + ".h5", file); });
    add(stem + ".h5", [&](FileWriter& file) { dataProblem = detail::writeHdf5Mesh(mesh, file); });
    if (content.facets) {
      add(stem + "_facets.xdmf",
          [&](FileWriter& file) { detail::writeXdmfFacets(mesh, facets, base + "_facets.h5", file); });
      add(stem + "_facets.h5", [&](FileWriter& file) {
        if (dataProblem.empty()) dataProblem = detail::writeHdf5Facets(mesh, facets, file);
      });
    }
  } else {
    add(path, [&](FileWriter& file) {
      if (format == MeshFormat::Vtu) detail::writeVtu(mesh, file);
      if (format == MeshFormat::Msh) detail::writeMsh(mesh, facets, content.mshVersion, content.binary, file);
      if (format == MeshFormat::Medit) detail::writeMedit(mesh, facets, file);
      if (format == MeshFormat::Abaqus) detail::writeAbaqus(mesh, facets, file);
    });
  }
  if (!dataProblem.empty()) return dataProblem;
  for (auto& file : files) {
    if (!file->finish()) return file->error();
  }
  // The named file (.node, .xdmf) is marked newer than its partners and renamed last, so that at
  // its final name it always has them; if it then cannot take its name, the new partners go too
  // rather than stand alone.
  for (size_t i = 1; i < files.size(); ++i) detail::markNewerThan(files[0]->temporaryPath(), files[i]->temporaryPath());
  std::vector<FileWriter*> order;
  for (auto it = files.rbegin(); it != files.rend(); ++it) order.push_back(it->get());
  const std::string renameProblem = renameTogether(order);
  if (!renameProblem.empty()) return renameProblem;
  return std::string();
}

}  // namespace Quarvel
