// Label components by union-find over flat arrays: voxels as runs of one material along x,
// joined to the runs of the four earlier rows that touch them (slabs of the grid on their own
// threads, then the planes between slabs); tets through the tets around their vertices. The root
// of a set is its earliest member, so numbering the roots in order numbers the components by
// their first member whatever order the joins took. The correspondence goes through the voxel
// centres inside each tet, found row by row.
#include "fidelity/LabelComponents.h"
#include "fidelity/TetVoxels.h"

#include "geometry/ParallelRunner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Quarvel {

namespace {

// The earliest member of a's set; halves the path on the way.
int32_t findRoot(int32_t* parent, int32_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

// The smaller root wins, so that a root is the earliest member of its set.
void joinSets(int32_t* parent, int32_t a, int32_t b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  if (a == b) return;
  if (a < b) std::swap(a, b);
  parent[a] = b;
}

// Numbers the roots of parent 0, 1, ... in item order and gives every item its set's number;
// reads parent only, so chunks of items run on their own threads. Items not included (each a set
// of its own) get -1. Returns the number of sets.
template <typename Included>
int32_t numberRoots(const Quarvel::ParallelRunner& runner, const std::vector<int32_t>& parent,
                    std::vector<int32_t>& number, const Included& included) {
  constexpr size_t kItemsPerChunk = 1 << 16;
  const size_t count = parent.size();
  const size_t chunks = Quarvel::ParallelRunner::chunkCount(count, kItemsPerChunk);
  std::vector<int32_t> roots(chunks + 1, 0);
  runner.forEachChunk(count, kItemsPerChunk, [&](size_t chunk, size_t begin, size_t end) {
    int32_t found = 0;
    for (size_t i = begin; i < end; ++i) found += parent[i] == static_cast<int32_t>(i) && included(i) ? 1 : 0;
    roots[chunk + 1] = found;
  });
  std::partial_sum(roots.begin(), roots.end(), roots.begin());
  number.assign(count, -1);
  runner.forEachChunk(count, kItemsPerChunk, [&](size_t chunk, size_t begin, size_t end) {
    int32_t next = roots[chunk];
    for (size_t i = begin; i < end; ++i) {
      if (parent[i] == static_cast<int32_t>(i) && included(i)) number[i] = next++;
    }
  });
  // Then every other member reads its root's number.
  runner.forEachChunk(count, kItemsPerChunk, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      int32_t root = static_cast<int32_t>(i);
      while (parent[root] != root) root = parent[root];
      if (root != static_cast<int32_t>(i)) number[i] = number[root];
    }
  });
  return roots[chunks];
}

// Lowers (raises) an atomic to value, whatever the others do at the same time.
void lowerTo(std::atomic<int32_t>& slot, int32_t value) {
  for (int32_t seen = slot.load(std::memory_order_relaxed);
       value < seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed);) {
  }
}
void raiseTo(std::atomic<int32_t>& slot, int32_t value) {
  for (int32_t seen = slot.load(std::memory_order_relaxed);
       value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed);) {
  }
}

constexpr int32_t kNone = std::numeric_limits<int32_t>::max();

// The smallest and the largest index met, kNone and -1 while none was.
struct Range {
  std::atomic<int32_t> low{kNone};
  std::atomic<int32_t> high{-1};
  void add(int32_t value) {
    lowerTo(low, value);
    raiseTo(high, value);
  }
  bool only(int32_t value) const {
    return low.load(std::memory_order_relaxed) == value && high.load(std::memory_order_relaxed) == value;
  }
};

}  // namespace

int64_t MaterialComponents::lostVoxels() const {
  return std::accumulate(lostComponentVoxels.begin(), lostComponentVoxels.end(), int64_t{0});
}

ImageComponents findImageComponents(const LabelGrid& grid, int threads, VoxelLinks links) {
  ImageComponents found;
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  const int64_t count = grid.voxelCount();
  if (count <= 0) return found;
  const Quarvel::ParallelRunner runner(threads);
  const uint8_t* m = grid.materialOf;
  const size_t rows = static_cast<size_t>(ny * nz);
  // The runs of each row (maximal stretches of one material along x), by their first voxel.
  std::vector<int64_t> firstRun(rows + 1, 0);
  constexpr size_t kRowsPerRange = 64;
  runner.forEach(rows, kRowsPerRange, [&](size_t row) {
    const uint8_t* line = m + static_cast<int64_t>(row) * nx;
    int64_t runs = 1;
    for (int64_t i = 1; i < nx; ++i) runs += line[i] != line[i - 1] ? 1 : 0;
    firstRun[row + 1] = runs;
  });
  std::partial_sum(firstRun.begin(), firstRun.end(), firstRun.begin());
  if (firstRun[rows] >= static_cast<int64_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("too many label components to count");
  }
  std::vector<int32_t> runStart(static_cast<size_t>(firstRun[rows]));
  runner.forEach(rows, kRowsPerRange, [&](size_t row) {
    const uint8_t* line = m + static_cast<int64_t>(row) * nx;
    int32_t* out = runStart.data() + firstRun[row];
    *out++ = 0;
    for (int64_t i = 1; i < nx; ++i) {
      if (line[i] != line[i - 1]) *out++ = static_cast<int32_t>(i);
    }
  });
  std::vector<int32_t> parent(runStart.size());
  std::iota(parent.begin(), parent.end(), 0);
  // Joins the runs of row a to those of the earlier row b that share a face, an edge or a corner
  // with them: runs [a0, a1] and [b0, b1] touch when b0 <= a1 + 1 and a0 <= b1 + 1 (through a face
  // alone, b0 <= a1 and a0 <= b1).
  const bool faces = links == VoxelLinks::Faces;
  const int64_t reach = faces ? 0 : 1;
  const auto joinRows = [&](int64_t a, int64_t b) {
    const int64_t bEnd = firstRun[b + 1];
    int64_t r = firstRun[b];
    const auto last = [&](int64_t run, int64_t end) { return run + 1 < end ? runStart[run + 1] - 1 : nx - 1; };
    for (int64_t q = firstRun[a], qEnd = firstRun[a + 1]; q < qEnd; ++q) {
      const int64_t q0 = runStart[q], q1 = last(q, qEnd);
      const uint8_t material = m[a * nx + q0];
      while (r < bEnd && last(r, bEnd) + reach < q0) ++r;
      for (int64_t c = r; c < bEnd && runStart[c] <= q1 + reach; ++c) {
        if (m[b * nx + runStart[c]] == material) joinSets(parent.data(), static_cast<int32_t>(q), static_cast<int32_t>(c));
      }
    }
  };
  // The rows before row (j, k) that touch it: (j - 1, k), and (j - 1 .. j + 1, k - 1) ((j, k - 1)
  // through faces alone) unless k starts a slab; each slab's runs are its own, so the slabs run
  // side by side.
  const auto joinEarlier = [&](int64_t j, int64_t k, bool previousPlane, bool ownPlane) {
    const int64_t row = j + ny * k;
    if (ownPlane && j > 0) joinRows(row, row - 1);
    if (!previousPlane) return;
    for (int64_t dj = -reach; dj <= reach; ++dj) {
      if (j + dj >= 0 && j + dj < ny) joinRows(row, row + dj - ny);
    }
  };
  const int64_t slabs = std::min<int64_t>(nz, 4 * static_cast<int64_t>(runner.threads()));
  runner.forEach(static_cast<size_t>(slabs), 1, [&](size_t slab) {
    const int64_t k0 = nz * static_cast<int64_t>(slab) / slabs, k1 = nz * static_cast<int64_t>(slab + 1) / slabs;
    for (int64_t k = k0; k < k1; ++k) {
      for (int64_t j = 0; j < ny; ++j) joinEarlier(j, k, k > k0, true);
    }
  });
  for (int64_t slab = 1; slab < slabs; ++slab) {
    const int64_t k = nz * slab / slabs;
    for (int64_t j = 0; j < ny; ++j) joinEarlier(j, k, true, false);
  }
  std::vector<int32_t> componentOfRun;
  const int32_t components = numberRoots(runner, parent, componentOfRun, [](size_t) { return true; });
  found.material.assign(static_cast<size_t>(components), 0);
  found.voxels.assign(static_cast<size_t>(components), 0);
  found.componentOf.resize(static_cast<size_t>(count));
  runner.forEach(rows, kRowsPerRange, [&](size_t row) {
    const int64_t end = firstRun[row + 1];
    int32_t* out = found.componentOf.data() + static_cast<int64_t>(row) * nx;
    for (int64_t r = firstRun[row]; r < end; ++r) {
      const int64_t stop = r + 1 < end ? runStart[r + 1] : nx;
      std::fill(out + runStart[r], out + stop, componentOfRun[r]);
    }
  });
  for (size_t row = 0; row < rows; ++row) {
    const int64_t end = firstRun[row + 1];
    for (int64_t r = firstRun[row]; r < end; ++r) {
      const int32_t c = componentOfRun[r];
      const int64_t stop = r + 1 < end ? runStart[r + 1] : nx;
      if (parent[r] == r) found.material[c] = m[static_cast<int64_t>(row) * nx + runStart[r]];
      found.voxels[c] += stop - runStart[r];
    }
  }
  return found;
}

namespace {

// The components of the tets whose label counted() holds; the others get component -1.
template <typename Counted>
MeshComponents meshComponentsOf(const IndexedTetMesh& mesh, int threads, const Counted& counted) {
  const Quarvel::ParallelRunner runner(threads);
  MeshComponents found;
  const size_t tets = mesh.tets.size();
  if (tets == 0) return found;
  if (tets >= static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    throw std::length_error("too many tets to count components of");
  }
  constexpr size_t kTetsPerRange = 8192;
  const TetVoxels::VertexTets vertexTets(mesh, runner, counted);
  // Each tet joins the later tets of its label across its faces, found among the tets around the
  // face's corner with the fewest, in a union-find that every thread changes at once: a root is
  // linked under a smaller one only while it is still a root, so the sets and their smallest
  // members end the same whatever the order.
  std::vector<std::atomic<int32_t>> parent(tets);
  runner.forEach(tets, kTetsPerRange, [&](size_t t) { parent[t].store(static_cast<int32_t>(t), std::memory_order_relaxed); });
  const auto root = [&parent](int32_t x) {
    for (;;) {
      int32_t up = parent[x].load(std::memory_order_relaxed);
      if (up == x) return x;
      const int32_t upper = parent[up].load(std::memory_order_relaxed);
      if (upper != up) parent[x].compare_exchange_weak(up, upper, std::memory_order_relaxed);
      x = upper;
    }
  };
  const auto join = [&](int32_t a, int32_t b) {
    for (;;) {
      a = root(a);
      b = root(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      int32_t expected = a;
      if (parent[a].compare_exchange_strong(expected, b, std::memory_order_relaxed)) return;
    }
  };
  runner.forEach(tets, kTetsPerRange, [&](size_t t) {
    const int32_t label = mesh.labels[t];
    if (!counted(label)) return;
    for (int skip = 0; skip < 4; ++skip) {
      const int32_t other = vertexTets.across(mesh, t, skip);
      if (other > static_cast<int32_t>(t) && mesh.labels[other] == label) join(static_cast<int32_t>(t), other);
    }
  });
  // Every tet straight to its root, then the roots numbered in order.
  std::vector<int32_t> rootOf(tets);
  runner.forEach(tets, kTetsPerRange, [&](size_t t) { rootOf[t] = root(static_cast<int32_t>(t)); });
  const int32_t components =
      numberRoots(runner, rootOf, found.componentOf, [&](size_t t) { return counted(mesh.labels[t]); });
  found.material.assign(static_cast<size_t>(components), 0);
  found.tets.assign(static_cast<size_t>(components), 0);
  for (size_t t = 0; t < tets; ++t) {
    const int32_t c = found.componentOf[t];
    if (c < 0) continue;
    if (rootOf[t] == static_cast<int32_t>(t)) found.material[c] = mesh.labels[t];
    ++found.tets[c];
  }
  return found;
}

}  // namespace

MeshComponents findMeshComponents(const IndexedTetMesh& mesh, int threads) {
  return meshComponentsOf(mesh, threads, [](int32_t) { return true; });
}

std::vector<MaterialComponents> compareComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                                  const IndexedTetMesh& mesh, int threads,
                                                  const std::vector<bool>& compared) {
  const auto counted = [&](int32_t m) {
    return m >= 0 && m < grid.materials && (compared.empty() || (static_cast<size_t>(m) < compared.size() && compared[m]));
  };
  const Quarvel::ParallelRunner runner(threads);
  ImageComponents image, parts;
  MeshComponents pieces;
  // The image's two labellings and the mesh's side by side, each with every thread to share.
  runner.both(
      [&] {
        const Quarvel::ParallelRunner imageRunner(runner.threads());
        imageRunner.both([&] { image = findImageComponents(grid, runner.threads()); },
                         [&] { parts = findImageComponents(grid, runner.threads(), VoxelLinks::Faces); });
      },
      [&] { pieces = meshComponentsOf(mesh, runner.threads(), counted); });
  std::vector<MaterialComponents> result(static_cast<size_t>(std::max(0, grid.materials)));
  for (size_t c = 0; c < image.material.size(); ++c) {
    MaterialComponents& entry = result[static_cast<size_t>(image.material[c])];
    ++entry.imageComponents;
    entry.voxels += image.voxels[c];
  }
  for (size_t c = 0; c < pieces.material.size(); ++c) {
    const int32_t material = pieces.material[c];
    ++result[static_cast<size_t>(material)].meshComponents;
    result[static_cast<size_t>(material)].tets += pieces.tets[c];
  }

  // Each voxel centre inside a tet of its material adds the tet's mesh component to the range of
  // its image component and the image component to the range of the mesh component. Ranges only
  // widen, so they end the same whichever tet comes first; a centre that would widen neither is
  // not tested.
  std::vector<Range> meshOfImage(image.material.size());
  std::vector<Range> imageOfMesh(pieces.material.size());
  // The same through the voxel holding each tet's centroid as well, so that a mesh component too
  // thin to hold a voxel centre still tells which image component it is a piece of.
  std::vector<Range> piecesOfImage(image.material.size());
  std::vector<Range> imagesOfPiece(pieces.material.size());
  // And the mesh components of each face-joined part.
  std::vector<Range> piecesOfPart(parts.material.size());
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  const auto indexRange = TetVoxels::centreRange;
  constexpr size_t kTetsPerRange = 1024;
  runner.forEach(mesh.tets.size(), kTetsPerRange, [&](size_t t) {
    const int32_t material = mesh.labels[t];
    if (!counted(material)) return;
    const int32_t piece = pieces.componentOf[t];
    const std::array<int32_t, 4>& c = mesh.tets[t];
    const Vector3 p[4] = {mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
    {
      const Vector3 centroid = (p[0] + p[1] + p[2] + p[3]) * 0.25;
      int64_t at[3];
      for (int a = 0; a < 3; ++a) {
        at[a] = std::min<int64_t>(grid.size[a] - 1, std::max<int64_t>(0, static_cast<int64_t>(std::floor(centroid[a] / spacing[a]))));
      }
      const int64_t v = at[0] + grid.size[0] * (at[1] + grid.size[1] * at[2]);
      if (grid.materialOf[v] == material) {
        const int32_t component = image.componentOf[static_cast<size_t>(v)];
        piecesOfImage[component].add(piece);
        imagesOfPiece[piece].add(component);
        piecesOfPart[parts.componentOf[static_cast<size_t>(v)]].add(piece);
      }
    }
    Vector3 low = p[0], high = p[0];
    for (int q = 1; q < 4; ++q) {
      for (int a = 0; a < 3; ++a) {
        low[a] = std::min(low[a], p[q][a]);
        high[a] = std::max(high[a], p[q][a]);
      }
    }
    int64_t i0, i1, j0, j1, k0, k1;
    indexRange(low.x, high.x, spacing[0], nx, i0, i1);
    indexRange(low.y, high.y, spacing[1], ny, j0, j1);
    indexRange(low.z, high.z, spacing[2], nz, k0, k1);
    if (i0 > i1 || j0 > j1 || k0 > k1) return;
    const double sign = TetVoxels::orient(p[0], p[1], p[2], p[3]) < 0 ? -1.0 : 1.0;
    // Each face's plane as a x + b y + c z + d >= 0 on the tet's side, to narrow every row of
    // centres to the stretch worth the exact test: one voxel either side of where the planes
    // cross it, so that rounding never drops a centre the exact test keeps. A face nearly along
    // the x axis, whose crossing would be rounded by more, narrows nothing.
    double plane[4][4];
    bool narrows[4];
    for (int f = 0; f < 4; ++f) {
      const Vector3& a = p[(f + 1) % 4];
      const Vector3& b = p[(f + 2) % 4];
      const Vector3& d = p[(f + 3) % 4];
      Vector3 normal = (b - a).cross(d - a);
      if (normal.dot(p[f] - a) < 0) normal = normal * -1.0;
      plane[f][0] = normal.x;
      plane[f][1] = normal.y;
      plane[f][2] = normal.z;
      plane[f][3] = -normal.dot(a);
      narrows[f] = std::fabs(normal.x) >= 1e-6 * (std::fabs(normal.x) + std::fabs(normal.y) + std::fabs(normal.z));
    }
    for (int64_t k = k0; k <= k1; ++k) {
      const double z = (k + 0.5) * spacing[2];
      for (int64_t j = j0; j <= j1; ++j) {
        const double y = (j + 0.5) * spacing[1];
        double from = low.x, to = high.x;
        for (int f = 0; f < 4; ++f) {
          if (!narrows[f]) continue;
          const double crossing = -(plane[f][1] * y + plane[f][2] * z + plane[f][3]) / plane[f][0];
          if (plane[f][0] > 0) {
            from = std::max(from, crossing);
          } else {
            to = std::min(to, crossing);
          }
        }
        // A centre on a corner or an edge of the tet may find the crossings in the wrong order by
        // a rounding: the widening takes it in all the same.
        int64_t first, last;
        indexRange(from, to, spacing[0], nx, first, last);
        first = std::max(i0, first - 1);
        last = std::min(i1, last + 1);
        const int64_t rowBase = nx * (j + ny * k);
        for (int64_t i = first; i <= last; ++i) {
          const int64_t v = i + rowBase;
          if (grid.materialOf[v] != material) continue;
          const int32_t component = image.componentOf[static_cast<size_t>(v)];
          const int32_t part = parts.componentOf[static_cast<size_t>(v)];
          if (meshOfImage[component].only(piece) && imageOfMesh[piece].only(component) &&
              piecesOfImage[component].only(piece) && imagesOfPiece[piece].only(component) &&
              piecesOfPart[part].only(piece)) {
            continue;
          }
          const Vector3 x((i + 0.5) * spacing[0], y, z);
          // Inside or on the boundary: every face sees the centre on the tet's side.
          if (TetVoxels::holds(p, sign, x)) {
            meshOfImage[component].add(piece);
            imageOfMesh[piece].add(component);
            piecesOfImage[component].add(piece);
            imagesOfPiece[piece].add(component);
            piecesOfPart[part].add(piece);
          }
        }
      }
    }
  });
  // The components with a face-joined part over more than one mesh component.
  std::vector<uint8_t> splitAcrossFaces(image.material.size(), 0);
  {
    std::vector<int32_t> componentOfPart(parts.material.size(), -1);
    for (size_t v = 0; v < image.componentOf.size(); ++v) componentOfPart[parts.componentOf[v]] = image.componentOf[v];
    for (size_t p = 0; p < parts.material.size(); ++p) {
      if (piecesOfPart[p].low.load(std::memory_order_relaxed) != piecesOfPart[p].high.load(std::memory_order_relaxed) &&
          piecesOfPart[p].high.load(std::memory_order_relaxed) >= 0) {
        splitAcrossFaces[static_cast<size_t>(componentOfPart[p])] = 1;
      }
    }
  }
  for (size_t c = 0; c < image.material.size(); ++c) {
    MaterialComponents& entry = result[static_cast<size_t>(image.material[c])];
    const int32_t first = piecesOfImage[c].low.load(std::memory_order_relaxed);
    const int32_t last = piecesOfImage[c].high.load(std::memory_order_relaxed);
    if (meshOfImage[c].low.load(std::memory_order_relaxed) == kNone) {
      entry.lostComponentVoxels.push_back(image.voxels[c]);
      if (first != kNone) ++entry.lostLeavingPieces;
    }
    if (first == kNone) continue;
    if (first != last) {
      (splitAcrossFaces[c] != 0 ? entry.splitComponentVoxels : entry.contactSplitComponentVoxels).push_back(image.voxels[c]);
    }
    const int32_t self = static_cast<int32_t>(c);
    if (!imagesOfPiece[first].only(self) || (first != last && !imagesOfPiece[last].only(self))) {
      entry.mergedComponentVoxels.push_back(image.voxels[c]);
    }
  }
  for (size_t c = 0; c < pieces.material.size(); ++c) {
    const int32_t material = pieces.material[c];
    if (imagesOfPiece[c].low.load(std::memory_order_relaxed) == kNone) {
      ++result[static_cast<size_t>(material)].strayMeshComponents;
    }
  }
  for (MaterialComponents& entry : result) {
    for (std::vector<int64_t>* list : {&entry.lostComponentVoxels, &entry.splitComponentVoxels,
                                       &entry.contactSplitComponentVoxels, &entry.mergedComponentVoxels}) {
      std::sort(list->begin(), list->end(), std::greater<int64_t>());
    }
  }
  return result;
}

MergedComponents mergeSmallComponents(const std::array<int64_t, 3>& size, std::vector<uint8_t>& materialOf,
                                      int materials, int64_t minimumVoxels) {
  MergedComponents merged;
  if (minimumVoxels <= 1 || materials <= 1) return merged;
  const LabelGrid grid{size, materialOf.data(), materials};
  const ImageComponents image = findImageComponents(grid);
  // The voxels of each small component, gathered in one pass.
  std::vector<int32_t> smallIndex(image.material.size(), -1);
  std::vector<std::vector<int64_t>> members;
  for (size_t c = 0; c < image.material.size(); ++c) {
    if (image.voxels[c] < minimumVoxels) {
      smallIndex[c] = static_cast<int32_t>(members.size());
      members.emplace_back();
      members.back().reserve(static_cast<size_t>(image.voxels[c]));
    }
  }
  if (members.empty()) return merged;
  const int64_t count = grid.voxelCount();
  for (int64_t v = 0; v < count; ++v) {
    const int32_t s = smallIndex[image.componentOf[static_cast<size_t>(v)]];
    if (s >= 0) members[static_cast<size_t>(s)].push_back(v);
  }
  const int64_t nx = size[0], ny = size[1], nz = size[2];
  const int64_t steps[3] = {1, nx, nx * ny};
  std::vector<int64_t> votes(static_cast<size_t>(materials));
  for (const std::vector<int64_t>& voxels : members) {
    const uint8_t own = materialOf[static_cast<size_t>(voxels.front())];
    std::fill(votes.begin(), votes.end(), 0);
    for (const int64_t v : voxels) {
      const int64_t at[3] = {v % nx, (v / nx) % ny, v / (nx * ny)};
      const int64_t extent[3] = {nx, ny, nz};
      for (int a = 0; a < 3; ++a) {
        for (const int d : {-1, 1}) {
          if (at[a] + d < 0 || at[a] + d >= extent[a]) continue;
          const uint8_t neighbour = materialOf[static_cast<size_t>(v + d * steps[a])];
          if (neighbour != own) ++votes[neighbour];
        }
      }
    }
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best == 0) continue;
    const uint8_t target = static_cast<uint8_t>(best - votes.begin());
    for (const int64_t v : voxels) materialOf[static_cast<size_t>(v)] = target;
    ++merged.components;
    merged.voxels += static_cast<int64_t>(voxels.size());
  }
  return merged;
}

}  // namespace Quarvel
