// Format choice, the world transform, and the commit of each format's files.
#include "output/MeshFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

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

// Every tag and label the formats store is a 32-bit integer.
std::string labelRangeProblem(const MeshFileContent& content) {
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

}  // namespace

std::optional<MeshFormat> meshFormatOf(const std::string& path) {
  if (endsWith(path, ".vtu")) return MeshFormat::Vtu;
  if (endsWith(path, ".msh")) return MeshFormat::Msh;
  if (endsWith(path, ".mesh")) return MeshFormat::Medit;
  if (endsWith(path, ".node")) return MeshFormat::TetGen;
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
      mirrors(content.transform.determinant() < 0.0) {}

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
  const std::string problem = labelRangeProblem(content);
  if (!problem.empty()) return problem;
  const detail::WorldMesh mesh(content);

  // All files of the format are finished under temporary names before any is renamed. The .ele
  // partner is written first, so that the .node file, written after it, is the newer of a pair.
  std::vector<std::unique_ptr<FileWriter>> files;
  if (format == MeshFormat::TetGen) {
    const std::string stem = endsWith(path, ".node") ? path.substr(0, path.size() - 5) : path;
    files.push_back(std::make_unique<FileWriter>(stem + ".ele"));
    if (files.back()->ok()) detail::writeTetGenElements(mesh, *files.back());
    if (files.back()->ok()) files.push_back(std::make_unique<FileWriter>(stem + ".node"));
    if (files.back()->ok()) detail::writeTetGenNodes(mesh, *files.back());
  } else {
    files.push_back(std::make_unique<FileWriter>(path));
    FileWriter& file = *files.back();
    if (file.ok()) {
      if (format == MeshFormat::Vtu) detail::writeVtu(mesh, file);
      if (format == MeshFormat::Msh) detail::writeMsh(mesh, file);
      if (format == MeshFormat::Medit) detail::writeMedit(mesh, file);
    }
  }
  for (auto& file : files) {
    if (!file->finish()) return file->error();
  }
  if (files.size() == 2) detail::markNewerThan(files[1]->temporaryPath(), files[0]->temporaryPath());
  // The .ele partner goes first, so that a .node file at its final name always has its pair; if
  // the .node file then cannot take its name, the new .ele goes too rather than stand alone.
  std::vector<FileWriter*> order;
  for (auto& file : files) order.push_back(file.get());
  const std::string renameProblem = renameTogether(order);
  if (!renameProblem.empty()) return renameProblem;
  return std::string();
}

}  // namespace Quarvel
