// Graded BCC lattice: the octree forest (GradedOctree.cpp) refined by material interfaces and the
// sizing field, and filled with the four tet kinds of the octree BCC construction in exact integer
// lattice units (half the finest cell width).
#include "mesh/GradedLattice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "geometry/AbstractField.h"
#include "geometry/ParallelRunner.h"
#include "mesh/GradedLatticeDetail.h"
#include "mesh/TetMesh.h"

namespace detail {

namespace {

// det(b - a, c - a, d - a), exact: differences stay below 2^22, so 128 bits hold every product.
__int128 orientation(const LatticePoint& a, const LatticePoint& b, const LatticePoint& c, const LatticePoint& d) {
  __int128 u[3], v[3], w[3];
  for (int i = 0; i < 3; ++i) {
    u[i] = b[i] - a[i];
    v[i] = c[i] - a[i];
    w[i] = d[i] - a[i];
  }
  return u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) + u[2] * (v[0] * w[1] - v[1] * w[0]);
}

// The corners of a face counter-clockwise about its axis, as steps along the two other axes.
constexpr int kWalk[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// Emits the tets of one octant; see latticeTets.
class OctantTets {
 public:
  OctantTets(const Octree& octree, const std::unordered_set<uint64_t>& vertexSet,
             const std::function<void(const LatticeTet&)>& sink)
      : tree(octree), vertices(vertexSet), emit(sink) {}

  void run(int level, const OctantIndex& o) {
    if (tree.straddles(level, o)) return;
    int children = 0;
    for (int c = 0; c < 8; ++c) children += tree.hasChild(level, o, c) ? 1 : 0;
    if (children == 8) return;
    const int64_t width = int64_t{2} << level;
    const int64_t half = width / 2;
    const LatticePoint low = {o[0] * width, o[1] * width, o[2] * width};
    const LatticePoint centre = {low[0] + half, low[1] + half, low[2] + half};
    for (int a = 0; a < 3; ++a) {
      for (int side = 0; side < 2; ++side) face(level, o, low, centre, a, side);
    }
  }

 private:
  bool isVertex(const LatticePoint& p) const { return vertices.count(packLatticePoint(p)) != 0; }

  // Face tets come positive already; half-pyramids are listed from the centre whichever side the
  // face is on, and the exact orientation puts those right.
  void make(LatticePoint p, LatticePoint q, LatticePoint r, LatticePoint s, LatticeTetKind kind, int level) {
    const __int128 det = orientation(p, q, r, s);
    if (det < 0) std::swap(q, r);
    emit(LatticeTet{{p, q, r, s}, kind, level});
  }

  void face(int level, const OctantIndex& o, const LatticePoint& low, const LatticePoint& centre, int a, int side) {
    const int b = (a + 1) % 3;
    const int d = (a + 2) % 3;
    const int64_t width = int64_t{2} << level;
    LatticePoint ring[4];
    LatticePoint mid[4];
    int cornerChild[4];
    for (int e = 0; e < 4; ++e) {
      ring[e] = low;
      ring[e][a] += side * width;
      ring[e][b] += kWalk[e][0] * width;
      ring[e][d] += kWalk[e][1] * width;
      cornerChild[e] = (side << a) | (kWalk[e][0] << b) | (kWalk[e][1] << d);
    }
    bool hasMid[4];
    bool anyMid = false;
    for (int e = 0; e < 4; ++e) {
      const LatticePoint& p = ring[e];
      const LatticePoint& q = ring[(e + 1) % 4];
      mid[e] = {(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
      hasMid[e] = isVertex(mid[e]);
      anyMid = anyMid || hasMid[e];
    }
    LatticePoint faceCentre = centre;
    faceCentre[a] = low[a] + side * width;

    OctantIndex across = o;
    across[a] += side == 1 ? 1 : -1;
    const bool boundary = !tree.inRegion(level, across);
    // On the region's boundary a face whose edges carry midpoints gets its own centre vertex, since
    // no half-pyramid can take a vertex on its base edge; so does a face of a finest cell, whose
    // four tets are then those of the uniform lattice's boundary.
    const bool hasCentre = isVertex(faceCentre) || (boundary && (anyMid || level == 0));

    // Tets against a face are listed as (below, above, p, q) for the points below and above the
    // face along its axis and a stretch (p, q) of its boundary walked counter-clockwise about the
    // axis, which makes them positive; where every cell is of the finest width this gives the
    // uniform lattice tet for tet and corner for corner.
    if (hasCentre) {
      const LatticePoint& below = side == 0 ? faceCentre : centre;
      const LatticePoint& above = side == 0 ? centre : faceCentre;
      for (int e = 0; e < 4; ++e) {
        const LatticePoint& p = ring[e];
        const LatticePoint& q = ring[(e + 1) % 4];
        if (!hasMid[e]) {
          make(below, above, p, q, LatticeTetKind::BisectedBcc, level);
          continue;
        }
        // Where a child sits at an endpoint, the child fills that corner.
        if (!tree.hasChild(level, o, cornerChild[e])) {
          make(below, above, p, mid[e], LatticeTetKind::QuadrisectedBcc, level);
        }
        if (!tree.hasChild(level, o, cornerChild[(e + 1) % 4])) {
          make(below, above, mid[e], q, LatticeTetKind::QuadrisectedBcc, level);
        }
      }
      return;
    }
    if (!boundary && tree.contains(level, across)) {
      // A BCC tet spans both octants; the one above on this axis makes it.
      if (side == 1) return;
      LatticePoint other = centre;
      other[a] -= width;
      for (int e = 0; e < 4; ++e) {
        const LatticePoint& p = ring[e];
        const LatticePoint& q = ring[(e + 1) % 4];
        if (hasMid[e]) {
          make(other, centre, p, mid[e], LatticeTetKind::BisectedBcc, level);
          make(other, centre, mid[e], q, LatticeTetKind::BisectedBcc, level);
        } else {
          make(other, centre, p, q, LatticeTetKind::Bcc, level);
        }
      }
      return;
    }
    // A larger octant or the boundary across: two half-pyramids. The diagonal runs through the
    // corners whose two in-plane coordinates, in octant widths, have an even sum; this is the one
    // through a corner or the centre of the parent, which the coarser side also uses.
    const int64_t parity = (ring[0][b] / width + ring[0][d] / width) % 2;
    const int first = parity == 0 ? 0 : 1;
    const LatticePoint& p0 = ring[first];
    const LatticePoint& p1 = ring[first + 1];
    const LatticePoint& p2 = ring[(first + 2) % 4];
    const LatticePoint& p3 = ring[(first + 3) % 4];
    make(centre, p0, p1, p2, LatticeTetKind::HalfPyramid, level);
    make(centre, p0, p2, p3, LatticeTetKind::HalfPyramid, level);
  }

  const Octree& tree;
  const std::unordered_set<uint64_t>& vertices;
  const std::function<void(const LatticeTet&)>& emit;
};

// Every corner and centre of every octant that lies in the region: these octants tile it, and a
// straddling octant's points in the region are corners of its children.
std::unordered_set<uint64_t> latticeVertices(const Octree& tree) {
  std::unordered_set<uint64_t> vertices;
  vertices.reserve(tree.octantCount() * 4);
  for (int level = tree.rootLevel(); level >= 0; --level) {
    const int64_t width = int64_t{2} << level;
    for (const OctantIndex& o : tree.octants(level)) {
      if (tree.straddles(level, o)) continue;
      const LatticePoint low = {o[0] * width, o[1] * width, o[2] * width};
      for (int c = 0; c < 8; ++c) {
        vertices.insert(packLatticePoint(
            {low[0] + (c & 1) * width, low[1] + ((c >> 1) & 1) * width, low[2] + ((c >> 2) & 1) * width}));
      }
      vertices.insert(packLatticePoint({low[0] + width / 2, low[1] + width / 2, low[2] + width / 2}));
    }
  }
  return vertices;
}

}  // namespace

void forEachLatticeTet(const Octree& tree, const std::function<void(const LatticeTet&)>& sink) {
  const std::unordered_set<uint64_t> vertices = latticeVertices(tree);
  OctantTets tets(tree, vertices, sink);
  // Octants by their minimum corner in (z, y, x) order, the coarser first where two share one.
  std::vector<std::pair<int, OctantIndex>> order;
  order.reserve(tree.octantCount());
  for (int level = tree.rootLevel(); level >= 0; --level) {
    for (const OctantIndex& o : tree.octants(level)) order.push_back({level, o});
  }
  auto cornerKey = [](const std::pair<int, OctantIndex>& entry) {
    const OctantIndex& o = entry.second;
    return std::make_tuple(o[2] << entry.first, o[1] << entry.first, o[0] << entry.first, -entry.first);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& p, const auto& q) { return cornerKey(p) < cornerKey(q); });
  for (const auto& [level, o] : order) tets.run(level, o);
}

std::vector<LatticeTet> latticeTets(const Octree& tree) {
  std::vector<LatticeTet> tets;
  forEachLatticeTet(tree, [&tets](const LatticeTet& t) { tets.push_back(t); });
  return tets;
}

std::vector<uint8_t> interfaceCells(const LatticeLabels& labels) {
  const int64_t nx = labels.cells[0], ny = labels.cells[1], nz = labels.cells[2];
  std::vector<uint8_t> marks(static_cast<size_t>(nx * ny * nz), 0);
  auto cornerLabel = [&](int64_t i, int64_t j, int64_t k) {
    return labels.corners[static_cast<size_t>((k * (ny + 1) + j) * (nx + 1) + i)];
  };
  auto mark = [&](int64_t i, int64_t j, int64_t k) {
    if (i < 0 || j < 0 || k < 0 || i >= nx || j >= ny || k >= nz) return;
    marks[static_cast<size_t>((k * ny + j) * nx + i)] = 1;
  };
  for (int64_t k = 0; k < nz; ++k) {
    for (int64_t j = 0; j < ny; ++j) {
      for (int64_t i = 0; i < nx; ++i) {
        const uint8_t centre = labels.centres[static_cast<size_t>((k * ny + j) * nx + i)];
        // A corner that differs from the centre cuts the short edge between them, which lies in
        // BCC tets of this cell and of its three face neighbours at that corner. Any disagreement
        // among the corners makes at least one corner differ from the centre.
        for (int c = 0; c < 8; ++c) {
          const int64_t di = c & 1, dj = (c >> 1) & 1, dk = (c >> 2) & 1;
          if (cornerLabel(i + di, j + dj, k + dk) == centre) continue;
          mark(i, j, k);
          mark(i + (di != 0 ? 1 : -1), j, k);
          mark(i, j + (dj != 0 ? 1 : -1), k);
          mark(i, j, k + (dk != 0 ? 1 : -1));
        }
      }
    }
  }
  return marks;
}

}  // namespace detail

namespace {

using detail::LatticePoint;
using detail::OctantIndex;

// Octants of each level that hold a marked finest cell, built up from the finest level.
class MarkPyramid {
 public:
  MarkPyramid(const std::array<int64_t, 3>& cells, std::vector<uint8_t> finest, int topLevel) {
    counts.push_back(cells);
    marks.push_back(std::move(finest));
    for (int level = 1; level <= topLevel; ++level) {
      const std::array<int64_t, 3> fine = counts.back();
      const std::array<int64_t, 3> coarse = {(fine[0] + 1) / 2, (fine[1] + 1) / 2, (fine[2] + 1) / 2};
      std::vector<uint8_t> next(static_cast<size_t>(coarse[0] * coarse[1] * coarse[2]), 0);
      const std::vector<uint8_t>& below = marks.back();
      for (int64_t k = 0; k < fine[2]; ++k) {
        for (int64_t j = 0; j < fine[1]; ++j) {
          for (int64_t i = 0; i < fine[0]; ++i) {
            if (below[static_cast<size_t>((k * fine[1] + j) * fine[0] + i)] == 0) continue;
            next[static_cast<size_t>(((k / 2) * coarse[1] + j / 2) * coarse[0] + i / 2)] = 1;
          }
        }
      }
      counts.push_back(coarse);
      marks.push_back(std::move(next));
    }
  }

  bool marked(int level, const OctantIndex& o) const {
    const std::array<int64_t, 3>& n = counts[level];
    return marks[level][static_cast<size_t>((o[2] * n[1] + o[1]) * n[0] + o[0])] != 0;
  }

 private:
  std::vector<std::array<int64_t, 3>> counts;
  std::vector<std::vector<uint8_t>> marks;
};

// The dominant material at every finest corner and centre; outside the box the extra label.
detail::LatticeLabels sampleLabels(const GradedLatticeSettings& settings, const std::array<int64_t, 3>& cells) {
  detail::LatticeLabels labels;
  labels.cells = cells;
  const int outside = std::min(settings.materialCount, 255);
  const double h = settings.finestWidth;
  const Vector3& origin = settings.box.origin;
  auto sample = [&](double x, double y, double z) {
    const Vector3 p(origin.x + x * h, origin.y + y * h, origin.z + z * h);
    if (!settings.box.contains(p)) return static_cast<uint8_t>(outside);
    return static_cast<uint8_t>(std::clamp(settings.materialAt(p), 0, 255));
  };
  // Slice by slice, each slice at its own place, so the slices may be sampled at once.
  const Quarvel::ParallelRunner runner(settings.threads);
  const int64_t cornersPerSlice = (cells[0] + 1) * (cells[1] + 1);
  labels.corners.resize(static_cast<size_t>(cornersPerSlice * (cells[2] + 1)));
  runner.forEach(static_cast<size_t>(cells[2] + 1), 1, [&](size_t slice) {
    const int64_t k = static_cast<int64_t>(slice);
    uint8_t* out = labels.corners.data() + k * cornersPerSlice;
    for (int64_t j = 0; j <= cells[1]; ++j) {
      for (int64_t i = 0; i <= cells[0]; ++i) *out++ = sample(i, j, k);
    }
  });
  const int64_t centresPerSlice = cells[0] * cells[1];
  labels.centres.resize(static_cast<size_t>(centresPerSlice * cells[2]));
  runner.forEach(static_cast<size_t>(cells[2]), 1, [&](size_t slice) {
    const int64_t k = static_cast<int64_t>(slice);
    uint8_t* out = labels.centres.data() + k * centresPerSlice;
    for (int64_t j = 0; j < cells[1]; ++j) {
      for (int64_t i = 0; i < cells[0]; ++i) *out++ = sample(i + 0.5, j + 0.5, k + 0.5);
    }
  });
  return labels;
}

// True when the octant is wider than the sizing factor times the size at one of its corners or
// its centre inside the box.
bool tooWideForSize(const GradedLatticeSettings& settings, int level, const OctantIndex& o) {
  const double h = settings.finestWidth;
  const double width = h * static_cast<double>(int64_t{1} << level);
  const Vector3& origin = settings.box.origin;
  const Vector3 low(origin.x + o[0] * width, origin.y + o[1] * width, origin.z + o[2] * width);
  for (int c = 0; c < 9; ++c) {
    const Vector3 p = c < 8 ? low + Vector3((c & 1) * width, ((c >> 1) & 1) * width, ((c >> 2) & 1) * width)
                            : low + Vector3(width / 2, width / 2, width / 2);
    if (!settings.box.contains(p)) continue;
    if (width > settings.sizingFactor * settings.sizingField->valueAt(p)) return true;
  }
  return false;
}

// Vertices are made on first use, so the mesh lists them in the order the tets first reach them.
class MeshMaker {
 public:
  // expectedVertices sizes the lookup once.
  MeshMaker(const GradedLatticeSettings& latticeSettings, TetMesh* target, size_t expectedVertices)
      : settings(latticeSettings), mesh(target) {
    vertices.reserve(expectedVertices);
  }

  void add(const detail::LatticeTet& t) {
    Vertex* v[4];
    for (int i = 0; i < 4; ++i) v[i] = vertex(t.corners[i]);
    mesh->createTet(v[0], v[1], v[2], v[3], 0);
  }

 private:
  Vertex* vertex(const LatticePoint& p) {
    Vertex*& v = vertices[detail::packLatticePoint(p)];
    if (v == nullptr) {
      v = new Vertex(settings.materialCount);
      const double unit = settings.finestWidth / 2;
      const Vector3& origin = settings.box.origin;
      v->pos = Vector3(origin.x + static_cast<double>(p[0]) * unit, origin.y + static_cast<double>(p[1]) * unit,
                       origin.z + static_cast<double>(p[2]) * unit);
    }
    return v;
  }

  const GradedLatticeSettings& settings;
  TetMesh* mesh;
  std::unordered_map<uint64_t, Vertex*> vertices;
};

// The deepest level any forest may have: octant widths in lattice units stay far below 2^21.
constexpr int kMaximumRootLevel = 16;
// Finest cells per axis: twice that in lattice units must fit the packed coordinates.
constexpr int64_t kMaximumCellsPerAxis = (int64_t{1} << (detail::kPackedAxisBits - 1)) - 1;

}  // namespace

TetMesh* buildGradedLattice(const GradedLatticeSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const BoundingBox& box = settings.box;
  const double h = settings.finestWidth;
  if (!(h > 0.0) || !std::isfinite(h) || settings.materialCount < 0) return nullptr;

  std::array<int64_t, 3> finestCells{};
  for (int a = 0; a < 3; ++a) {
    const double extent = box.size[a];
    if (!(extent > 0.0) || !std::isfinite(box.origin[a]) || !std::isfinite(box.maxCorner()[a])) return nullptr;
    // Cubic cells reaching past the box; a box that is a whole number of cells up to rounding
    // noise gets no extra layer.
    const double cells = std::max(1.0, std::ceil(extent / h * (1.0 - 1e-12)));
    if (!(cells <= static_cast<double>(kMaximumCellsPerAxis))) return nullptr;
    finestCells[a] = static_cast<int64_t>(cells);
  }
  // The root level: as coarse as the maximum width allows, and no coarser than one root across the
  // longest axis needs.
  int rootLevel = 0;
  const int64_t longest = std::max({finestCells[0], finestCells[1], finestCells[2]});
  while (rootLevel < kMaximumRootLevel && (int64_t{1} << rootLevel) < longest &&
         h * static_cast<double>(int64_t{2} << rootLevel) <= settings.maximumWidth) {
    ++rootLevel;
  }
  // At most 24 tets per finest cell; tet indices are int32.
  const double cellCount = static_cast<double>(finestCells[0]) * finestCells[1] * finestCells[2];
  if (!(24.0 * cellCount <= std::numeric_limits<int32_t>::max())) return nullptr;

  detail::Octree tree(finestCells, rootLevel);
  std::unique_ptr<MarkPyramid> interfaces;
  if (settings.materialAt) {
    interfaces = std::make_unique<MarkPyramid>(finestCells, detail::interfaceCells(sampleLabels(settings, finestCells)),
                                               rootLevel);
  }
  // Top-down refinement: octants reaching past the lattice's far side and interface cells to the
  // finest level, the rest by the sizing field.
  std::vector<std::pair<int, OctantIndex>> pending;
  for (const OctantIndex& root : tree.octants(rootLevel)) pending.push_back({rootLevel, root});
  while (!pending.empty()) {
    const auto [level, o] = pending.back();
    pending.pop_back();
    if (level == 0) continue;
    const bool split = tree.straddles(level, o) || (interfaces && interfaces->marked(level, o)) ||
                       (settings.sizingField != nullptr && tooWideForSize(settings, level, o));
    if (!split) continue;
    tree.split(level, o);
    for (int c = 0; c < 8; ++c) {
      const OctantIndex child = detail::Octree::child(o, c);
      if (tree.inRegion(level - 1, child)) pending.push_back({level - 1, child});
    }
  }
  tree.balance();

  TetMesh* mesh = new TetMesh();
  // About two vertices and a dozen tets per octant in a lattice of mostly finest cells.
  mesh->tets.reserve(12 * tree.octantCount());
  MeshMaker maker(settings, mesh, 2 * tree.octantCount());
  detail::forEachLatticeTet(tree, [&maker](const detail::LatticeTet& t) { maker.add(t); });
  mesh->time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return mesh;
}
