// The tets of the graded lattice: the four tet kinds of the octree BCC construction for every
// leaf octant, walked in one fixed order in chunks that do not depend on the thread count, and
// the interface cells of the finest level.
#include <algorithm>
#include <functional>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/GradedLatticeDetail.h"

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
  OctantTets(const Octree& octree, const PackedSet& vertexSet, std::vector<LatticeTet>& sink)
      : tree(octree), vertices(vertexSet), out(sink) {}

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
  bool isVertex(const LatticePoint& p) const { return vertices.contains(packLatticePoint(p)); }

  // Face tets come positive already; half-pyramids are listed from the centre whichever side the
  // face is on, and the exact orientation puts those right.
  void make(LatticePoint p, LatticePoint q, LatticePoint r, LatticePoint s, LatticeTetKind kind, int level) {
    const __int128 det = orientation(p, q, r, s);
    if (det < 0) std::swap(q, r);
    out.push_back(LatticeTet{{p, q, r, s}, kind, level});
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
    const bool hasCentre = isVertex(faceCentre) || (boundary && (anyMid || level <= tree.centredBoundaryLevel()));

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
  const PackedSet& vertices;
  std::vector<LatticeTet>& out;
};

}  // namespace

LatticeTetWalk::LatticeTetWalk(const Octree& octree, const Quarvel::ParallelRunner* runner) : tree(octree) {
  const Quarvel::ParallelRunner serial(1);
  const Quarvel::ParallelRunner& workers = runner != nullptr ? *runner : serial;
  order.reserve(tree.octantCount());
  for (int level = tree.rootLevel(); level >= 0; --level) {
    tree.forEachOctant(level, [&](const OctantIndex& o) { order.push_back({level, o}); });
  }
  // Octants by their minimum corner in (z, y, x) order, the coarser first where two share one.
  // No two octants share a key, so any sort gives this order.
  auto before = [](const std::pair<int, OctantIndex>& p, const std::pair<int, OctantIndex>& q) {
    auto cornerKey = [](const std::pair<int, OctantIndex>& entry) {
      const OctantIndex& o = entry.second;
      return std::make_tuple(o[2] << entry.first, o[1] << entry.first, o[0] << entry.first, -entry.first);
    };
    return cornerKey(p) < cornerKey(q);
  };
  workers.sort(order.begin(), order.end(), before);

  // Every corner and centre of every octant that lies in the region: these octants tile it, and a
  // straddling octant's points in the region are corners of its children. Chunks list theirs
  // (each chunk's without repeats), and the set takes them in turn; it is the same set anyway.
  constexpr size_t kOctantsPerChunk = 2048;
  std::vector<std::vector<uint64_t>> points(Quarvel::ParallelRunner::chunkCount(order.size(), kOctantsPerChunk));
  workers.forEachChunk(order.size(), kOctantsPerChunk, [&](size_t chunk, size_t begin, size_t end) {
    std::vector<uint64_t>& list = points[chunk];
    for (size_t i = begin; i < end; ++i) {
      const auto& [level, o] = order[i];
      if (tree.straddles(level, o)) continue;
      const int64_t width = int64_t{2} << level;
      const LatticePoint low = {o[0] * width, o[1] * width, o[2] * width};
      for (int c = 0; c < 8; ++c) {
        list.push_back(packLatticePoint(
            {low[0] + (c & 1) * width, low[1] + ((c >> 1) & 1) * width, low[2] + ((c >> 2) & 1) * width}));
      }
      list.push_back(packLatticePoint({low[0] + width / 2, low[1] + width / 2, low[2] + width / 2}));
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  });
  size_t listed = 0;
  for (const std::vector<uint64_t>& list : points) listed += list.size();
  vertices.reserve(listed);
  for (std::vector<uint64_t>& list : points) {
    for (uint64_t p : list) vertices.insert(p);
    std::vector<uint64_t>().swap(list);
  }
}

void LatticeTetWalk::appendTets(size_t begin, size_t end, std::vector<LatticeTet>& out) const {
  OctantTets tets(tree, vertices, out);
  for (size_t i = begin; i < end && i < order.size(); ++i) tets.run(order[i].first, order[i].second);
}

void forEachLatticeTet(const Octree& tree, const std::function<void(const LatticeTet&)>& sink) {
  const LatticeTetWalk walk(tree);
  std::vector<LatticeTet> tets;
  for (size_t i = 0; i < walk.octantCount(); ++i) {
    tets.clear();
    walk.appendTets(i, i + 1, tets);
    for (const LatticeTet& t : tets) sink(t);
  }
}

std::vector<LatticeTet> latticeTets(const Octree& tree) {
  const LatticeTetWalk walk(tree);
  std::vector<LatticeTet> tets;
  walk.appendTets(0, walk.octantCount(), tets);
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
