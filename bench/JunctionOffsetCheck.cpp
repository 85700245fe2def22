// An independent check of where a written mesh puts its interface vertices: reads a .vtu file that
// quarvel-mesh wrote from its synthetic volume, sorts every vertex by the number of labels of the
// tets around it (two: an interface sheet; three: a junction curve; four or more: a junction
// point), and finds by a Newton iteration of its own the nearest point where the material
// functions of those labels are equal. Prints the distances per group (voxels).
// Usage: quarvel_junction_check DX DY DZ MATS MESH.vtu [--worst N] [--dump FILE]
// --worst N lists the N junction vertices farthest off; --dump writes one line per interface vertex:
// its index, position, label count, distance (-1 where no point was found) and its labels (those
// of the first four only for five or more) with their material values.
// The volume is the one of `quarvel-mesh --blobby DX DY DZ MATS`, material m written as label m + 1;
// the run must be a fresh process, since the blobby volume follows the fixed random sequence.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/LabelSource.h"
#include "geometry/BoundingBox.h"
#include "geometry/ScalarField.h"
#include "geometry/Volume.h"

namespace {

struct VtuMesh {
  std::vector<Vector3> points;
  std::vector<std::array<int32_t, 4>> tets;
  std::vector<int32_t> labels;
};

// The appended offset of the DataArray called name, from the XML header.
bool arrayOffset(const std::string& header, const std::string& name, uint64_t& offset) {
  const size_t at = header.find("Name=\"" + name + "\"");
  if (at == std::string::npos) return false;
  const size_t key = header.find("offset=\"", at);
  if (key == std::string::npos) return false;
  offset = std::stoull(header.substr(key + 8));
  return true;
}

// Reads the raw appended arrays of a VTK XML UnstructuredGrid with UInt64 headers, as
// quarvel-mesh writes it: Float64 points, Int32 connectivity of tetrahedra, Int32 material.
bool readVtu(const std::string& path, VtuMesh& mesh, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t marker = bytes.find("<AppendedData encoding=\"raw\">");
  const size_t start = marker == std::string::npos ? marker : bytes.find('_', marker);
  if (start == std::string::npos) {
    error = "no raw appended data";
    return false;
  }
  const std::string header = bytes.substr(0, marker);
  const size_t piece = header.find("NumberOfPoints=\"");
  const size_t cells = header.find("NumberOfCells=\"");
  if (piece == std::string::npos || cells == std::string::npos) {
    error = "no piece sizes";
    return false;
  }
  const uint64_t pointCount = std::stoull(header.substr(piece + 16));
  const uint64_t tetCount = std::stoull(header.substr(cells + 15));
  uint64_t pointsAt = 0, connectivityAt = 0, materialAt = 0;
  if (!arrayOffset(header, "Points", pointsAt) || !arrayOffset(header, "connectivity", connectivityAt) ||
      !arrayOffset(header, "material", materialAt)) {
    error = "missing arrays";
    return false;
  }
  const char* data = bytes.data() + start + 1;
  const size_t available = bytes.size() - start - 1;
  auto block = [&](uint64_t at, uint64_t expected) -> const char* {
    if (at + 8 > available) return nullptr;
    uint64_t size = 0;
    std::memcpy(&size, data + at, 8);
    if (size != expected || at + 8 + size > available) return nullptr;
    return data + at + 8;
  };
  const char* pointData = block(pointsAt, pointCount * 24);
  const char* tetData = block(connectivityAt, tetCount * 16);
  const char* labelData = block(materialAt, tetCount * 4);
  if (pointData == nullptr || tetData == nullptr || labelData == nullptr) {
    error = "array sizes do not match the piece";
    return false;
  }
  mesh.points.resize(pointCount);
  for (uint64_t i = 0; i < pointCount; ++i) {
    double xyz[3];
    std::memcpy(xyz, pointData + 24 * i, 24);
    mesh.points[i] = Vector3(xyz[0], xyz[1], xyz[2]);
  }
  mesh.tets.resize(tetCount);
  mesh.labels.resize(tetCount);
  std::memcpy(mesh.tets.data(), tetData, tetCount * 16);
  std::memcpy(mesh.labels.data(), labelData, tetCount * 4);
  for (const auto& tet : mesh.tets) {
    for (int32_t v : tet) {
      if (v < 0 || static_cast<uint64_t>(v) >= pointCount) {
        error = "a corner out of range";
        return false;
      }
    }
  }
  return true;
}

// The material functions as doubles, straight from each material's field (the volume's scaling of
// a position onto the field's box), with gradients by central differences of this program's own.
class Materials {
 public:
  explicit Materials(const Quarvel::Volume& materialVolume) : volume(materialVolume) {}

  double value(const Vector3& p, int m) const {
    const Quarvel::AbstractScalarField* field = volume.material(m);
    const BoundingBox fieldBox = field->bounds();
    const BoundingBox& box = volume.bounds();
    return field->valueAt(Vector3(p.x / box.size.x * fieldBox.size.x, p.y / box.size.y * fieldBox.size.y,
                                  p.z / box.size.z * fieldBox.size.z));
  }

  // g_i = f_{labels[0]} - f_{labels[i + 1]}.
  void equations(const Vector3& p, const std::vector<int>& labels, std::vector<double>& g,
                 std::vector<Vector3>& jacobian) const {
    const size_t n = labels.size() - 1;
    g.assign(n, 0.0);
    jacobian.assign(n, Vector3(0, 0, 0));
    for (size_t i = 0; i < n; ++i) g[i] = value(p, labels[0]) - value(p, labels[i + 1]);
    constexpr double h = 2.5e-4;
    for (int axis = 0; axis < 3; ++axis) {
      Vector3 forward = p, backward = p;
      forward[axis] += h;
      backward[axis] -= h;
      const double f0 = value(forward, labels[0]), b0 = value(backward, labels[0]);
      for (size_t i = 0; i < n; ++i) {
        jacobian[i][axis] = ((f0 - value(forward, labels[i + 1])) - (b0 - value(backward, labels[i + 1]))) / (2 * h);
      }
    }
  }

 private:
  const Quarvel::Volume& volume;
};

// Solves the n x n system (n <= 3) A y = b by Gaussian elimination with partial pivoting.
bool solveSmall(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double>& y) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (!(std::fabs(a[pivot][c]) > 1e-300)) return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (size_t r = c + 1; r < n; ++r) {
      const double factor = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k) a[r][k] -= factor * a[c][k];
      b[r] -= factor * b[c];
    }
  }
  y.assign(n, 0.0);
  for (size_t c = n; c-- > 0;) {
    double s = b[c];
    for (size_t k = c + 1; k < n; ++k) s -= a[c][k] * y[k];
    y[c] = s / a[c][c];
  }
  return true;
}

// The point nearest to target on the linearisation {y : g + J (y - x) = 0}: target - J^T (J J^T)^-1 r
// with r = g + J (target - x).
bool nearestOnLinearisation(const Vector3& x, const Vector3& target, const std::vector<double>& g,
                            const std::vector<Vector3>& jacobian, Vector3& y) {
  const size_t n = g.size();
  std::vector<std::vector<double>> gram(n, std::vector<double>(n, 0.0));
  std::vector<double> r(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) gram[i][j] = jacobian[i].dot(jacobian[j]);
    r[i] = g[i] + jacobian[i].dot(target - x);
  }
  std::vector<double> lambda;
  if (!solveSmall(gram, r, lambda)) return false;
  y = target;
  for (size_t i = 0; i < n; ++i) y = y - jacobian[i] * lambda[i];
  return std::isfinite(y.x) && std::isfinite(y.y) && std::isfinite(y.z);
}

// Each equation's residual over its gradient: the first-order distance from its own sheet.
double residualDistance(const std::vector<double>& g, const std::vector<Vector3>& jacobian) {
  double worst = 0.0;
  for (size_t i = 0; i < g.size(); ++i) {
    const double norm = jacobian[i].length();
    worst = std::max(worst, norm > 0 ? std::fabs(g[i]) / norm : HUGE_VAL);
  }
  return worst;
}

// The distance from p to the nearest point where the functions of labels are equal; negative when
// the iteration finds none near p. Each step goes to the point nearest p of the linearised set at
// the last iterate, which converges to the nearest point itself; where that wanders (the functions
// are piecewise smooth), plain least-norm Newton steps from p with halving take over.
double junctionDistance(const Materials& materials, const Vector3& p, const std::vector<int>& labels) {
  constexpr double kConverged = 1e-9;  // voxels
  constexpr double kFar = 4.0;         // voxels: a root farther than this is not this vertex's
  std::vector<double> g;
  std::vector<Vector3> jacobian;
  Vector3 x = p;
  for (int iteration = 0; iteration < 60; ++iteration) {
    materials.equations(x, labels, g, jacobian);
    if (residualDistance(g, jacobian) < kConverged) return (x - p).length();
    Vector3 y;
    if (!nearestOnLinearisation(x, p, g, jacobian, y) || (y - p).length() > kFar) break;
    x = y;
  }
  x = p;
  for (int iteration = 0; iteration < 100; ++iteration) {
    materials.equations(x, labels, g, jacobian);
    const double residual = residualDistance(g, jacobian);
    if (residual < kConverged) return (x - p).length();
    Vector3 y;
    if (!nearestOnLinearisation(x, x, g, jacobian, y)) return -1.0;
    Vector3 step = y - x;
    bool better = false;
    for (int halving = 0; halving < 20 && !better; ++halving, step *= 0.5) {
      std::vector<double> g2;
      std::vector<Vector3> j2;
      materials.equations(x + step, labels, g2, j2);
      if (residualDistance(g2, j2) < residual) {
        x += step;
        better = true;
      }
    }
    if (!better || (x - p).length() > kFar) return -1.0;
  }
  return -1.0;
}

struct Group {
  const char* name;
  std::vector<double> distances;
  long long notFound = 0;
  long long onBox = 0;
};

void printGroup(const Group& group) {
  std::vector<double> d = group.distances;
  std::sort(d.begin(), d.end());
  double sum = 0.0;
  for (double v : d) sum += v;
  std::cout << std::left << std::setw(14) << group.name << std::right << std::setw(8) << d.size() + group.notFound
            << std::setw(8) << group.onBox << std::setw(8) << group.notFound;
  if (d.empty()) {
    std::cout << "\n";
    return;
  }
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(d.size())));
  std::cout << std::fixed << std::setprecision(5) << std::setw(10) << sum / static_cast<double>(d.size())
            << std::setw(10) << d[std::max<size_t>(rank, 1) - 1] << std::setw(10) << d.back() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: quarvel_junction_check DX DY DZ MATS MESH.vtu [--worst N]\n";
    return 2;
  }
  const int dimensions[3] = {std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3])};
  const int materialCount = std::atoi(argv[4]);
  int worstShown = 0;
  std::string dumpPath;
  for (int i = 6; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--worst") worstShown = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--dump") dumpPath = argv[i + 1];
  }
  std::ofstream dump;
  if (!dumpPath.empty()) {
    dump.open(dumpPath);
    dump.precision(17);
  }
  VtuMesh mesh;
  std::string error;
  if (!readVtu(argv[5], mesh, error)) {
    std::cerr << argv[5] << ": " << error << "\n";
    return 1;
  }
  const LabelSource source = blobbySource(dimensions, materialCount, 1, false);
  const Materials materials(*source.volume);
  const BoundingBox& box = source.volume->bounds();

  std::vector<std::vector<int>> labelsOf(mesh.points.size());
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    for (int32_t v : mesh.tets[t]) {
      std::vector<int>& list = labelsOf[v];
      const int material = mesh.labels[t] - 1;
      if (std::find(list.begin(), list.end(), material) == list.end()) list.push_back(material);
    }
  }
  Group groups[3] = {{"two labels", {}, 0, 0}, {"three labels", {}, 0, 0}, {"four or more", {}, 0, 0}};
  long long fivePlus = 0;
  struct Worst {
    double distance;
    size_t vertex;
  };
  std::vector<Worst> worst;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    std::vector<int>& labels = labelsOf[v];
    if (labels.size() < 2) continue;
    std::sort(labels.begin(), labels.end());
    Group& group = groups[std::min<size_t>(labels.size(), 4) - 2];
    const Vector3& p = mesh.points[v];
    const double tolerance = 1e-9 * std::max({box.size.x, box.size.y, box.size.z});
    bool onBox = false;
    for (int axis = 0; axis < 3; ++axis) {
      onBox = onBox || std::fabs(p[axis] - box.minCorner()[axis]) <= tolerance ||
              std::fabs(p[axis] - box.maxCorner()[axis]) <= tolerance;
    }
    if (onBox) ++group.onBox;
    // Five or more labels meeting at a point is not generic: the four first are used.
    const size_t labelCount = labels.size();
    if (labelCount > 4) {
      ++fivePlus;
      labels.resize(4);
    }
    const double d = junctionDistance(materials, p, labels);
    if (dump.is_open()) {
      dump << v << " " << p.x << " " << p.y << " " << p.z << " " << labelCount << " " << d;
      for (int m : labelsOf[v]) dump << " " << m + 1 << ":" << materials.value(p, m);
      dump << "\n";
    }
    if (d < 0) {
      ++group.notFound;
      continue;
    }
    group.distances.push_back(d);
    if (labels.size() >= 3) worst.push_back({d, v});
  }
  std::cout << "interface vertices of " << argv[5] << " against the nearest point where their materials are equal "
            << "(voxels)\n";
  std::cout << std::left << std::setw(14) << "labels" << std::right << std::setw(8) << "count" << std::setw(8)
            << "on box" << std::setw(8) << "none" << std::setw(10) << "mean" << std::setw(10) << "p95" << std::setw(10)
            << "max" << "\n";
  for (const Group& group : groups) printGroup(group);
  Group junctions{"junctions", {}, groups[1].notFound + groups[2].notFound, groups[1].onBox + groups[2].onBox};
  junctions.distances = groups[1].distances;
  junctions.distances.insert(junctions.distances.end(), groups[2].distances.begin(), groups[2].distances.end());
  printGroup(junctions);
  if (fivePlus > 0) std::cout << fivePlus << " vertices with five or more labels, measured on their first four\n";
  std::sort(worst.begin(), worst.end(), [](const Worst& a, const Worst& b) { return a.distance > b.distance; });
  for (int i = 0; i < worstShown && i < static_cast<int>(worst.size()); ++i) {
    const size_t v = worst[i].vertex;
    std::cout << "  vertex " << v << " at " << mesh.points[v].x << " " << mesh.points[v].y << " " << mesh.points[v].z
              << ", " << labelsOf[v].size() << " labels, " << worst[i].distance << "\n";
  }
  return 0;
}
