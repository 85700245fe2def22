// Graded BCC lattice: the octree forest (GradedOctree.cpp) refined by material interfaces and the
// sizing field, and filled with the four tet kinds of the octree BCC construction
// (GradedLatticeTets.cpp) in exact integer lattice units (half the finest cell width). The steps
// run on threads in chunks that do not depend on the thread count, and the mesh is made from them
// in one fixed order.
#include "mesh/GradedLattice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>

#include "geometry/AbstractField.h"
#include "geometry/ParallelRunner.h"
#include "mesh/GradedLatticeDetail.h"
#include "mesh/TetMesh.h"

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
  // Row by row, each row at its own place, so the rows may be sampled at once.
  const Quarvel::ParallelRunner runner(settings.threads);
  const int64_t cornersPerSlice = (cells[0] + 1) * (cells[1] + 1);
  labels.corners.resize(static_cast<size_t>(cornersPerSlice * (cells[2] + 1)));
  constexpr size_t kRowsPerRange = 8;
  runner.forEach(static_cast<size_t>((cells[2] + 1) * (cells[1] + 1)), kRowsPerRange, [&](size_t row) {
    const int64_t k = static_cast<int64_t>(row) / (cells[1] + 1);
    const int64_t j = static_cast<int64_t>(row) % (cells[1] + 1);
    uint8_t* out = labels.corners.data() + static_cast<int64_t>(row) * (cells[0] + 1);
    for (int64_t i = 0; i <= cells[0]; ++i) *out++ = sample(i, j, k);
  });
  const int64_t centresPerSlice = cells[0] * cells[1];
  labels.centres.resize(static_cast<size_t>(centresPerSlice * cells[2]));
  runner.forEach(static_cast<size_t>(cells[2] * cells[1]), kRowsPerRange, [&](size_t row) {
    const int64_t k = static_cast<int64_t>(row) / cells[1];
    const int64_t j = static_cast<int64_t>(row) % cells[1];
    uint8_t* out = labels.centres.data() + static_cast<int64_t>(row) * cells[0];
    for (int64_t i = 0; i < cells[0]; ++i) *out++ = sample(i + 0.5, j + 0.5, k + 0.5);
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

// The cube of an octant in box units.
BoundingBox octantBox(const GradedLatticeSettings& settings, int level, const OctantIndex& o) {
  const double width = settings.finestWidth * static_cast<double>(int64_t{1} << level);
  const Vector3& origin = settings.box.origin;
  return BoundingBox(Vector3(origin.x + o[0] * width, origin.y + o[1] * width, origin.z + o[2] * width),
                     Vector3(width, width, width));
}

// Packed lattice points to dense indices by open addressing: each map here is filled once and
// read often, where a node-based map spends most of its time on cache misses.
class PointIndexMap {
 public:
  explicit PointIndexMap(size_t expected) {
    size_t capacity = 16;
    while (capacity < 2 * expected) capacity *= 2;
    reset(capacity);
  }

  // The index stored for key; a new key gets next, and added says so.
  uint32_t insert(uint64_t key, uint32_t next, bool& added) {
    if (2 * (count + 1) > keys.size()) grow();
    for (size_t slot = home(key);; slot = (slot + 1) & mask) {
      if (keys[slot] == key) {
        added = false;
        return values[slot];
      }
      if (keys[slot] == kEmpty) {
        keys[slot] = key;
        values[slot] = next;
        ++count;
        added = true;
        return next;
      }
    }
  }

 private:
  static constexpr uint64_t kEmpty = detail::PackedSet::kEmpty;

  size_t home(uint64_t key) const { return detail::PackedSet::homeSlot(key, shift); }

  void reset(size_t capacity) {
    keys.assign(capacity, kEmpty);
    values.assign(capacity, 0);
    mask = capacity - 1;
    shift = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift;
    count = 0;
  }

  void grow() {
    std::vector<uint64_t> oldKeys = std::move(keys);
    std::vector<uint32_t> oldValues = std::move(values);
    reset(2 * oldKeys.size());
    bool added = false;
    for (size_t i = 0; i < oldKeys.size(); ++i) {
      if (oldKeys[i] != kEmpty) insert(oldKeys[i], oldValues[i], added);
    }
  }

  std::vector<uint64_t> keys;
  std::vector<uint32_t> values;
  size_t mask = 0;
  int shift = 64;
  size_t count = 0;
};

// Octants per chunk of the tet walk. The chunks are the same for every thread count, and so is
// everything joined from them in chunk order.
constexpr size_t kOctantsPerChunk = 256;

// The tets of one chunk of the walk, their corners as indices into the chunk's own point list
// (in the order the chunk's tets first reach them), later as vertex indices.
struct TetChunk {
  std::vector<uint32_t> corners;  // four per tet
  std::vector<uint64_t> points;   // packed lattice points
  std::vector<uint32_t> uses;     // by chunk point: corners of the chunk's tets that are it
  std::vector<uint32_t> vertexOf;  // by chunk point
};

void makeChunk(const detail::LatticeTetWalk& walk, size_t chunk, TetChunk& out) {
  std::vector<detail::LatticeTet> tets;
  const size_t begin = chunk * kOctantsPerChunk;
  walk.appendTets(begin, std::min(begin + kOctantsPerChunk, walk.octantCount()), tets);
  out.corners.resize(4 * tets.size());
  PointIndexMap local(tets.size());
  for (size_t t = 0; t < tets.size(); ++t) {
    for (int c = 0; c < 4; ++c) {
      const uint64_t key = detail::packLatticePoint(tets[t].corners[c]);
      bool added = false;
      const uint32_t point = local.insert(key, static_cast<uint32_t>(out.points.size()), added);
      if (added) {
        out.points.push_back(key);
        out.uses.push_back(0);
      }
      ++out.uses[point];
      out.corners[4 * t + c] = point;
    }
  }
}

// The mesh of the walk's tets, made through createTet in walk order (or as one batch with the
// same result on threads), so that the mesh lists vertices in the order the tets first reach
// them and every vertex lists its tets in walk order.
// The tets are found chunk by chunk on the threads; vertices are numbered by joining the chunks'
// point lists in chunk order, which gives each point the place of its first use in the walk.
TetMesh* makeMesh(const GradedLatticeSettings& settings, const Quarvel::ParallelRunner& runner,
                  const detail::LatticeTetWalk& walk) {
  const size_t chunkCount = Quarvel::ParallelRunner::chunkCount(walk.octantCount(), kOctantsPerChunk);
  std::vector<TetChunk> chunks(chunkCount);
  runner.forEach(chunkCount, 1, [&](size_t c) { makeChunk(walk, c, chunks[c]); });

  PointIndexMap numbering(walk.latticePointCount());
  std::vector<uint64_t> points;
  points.reserve(walk.latticePointCount());
  // Each vertex's tets are counted too, so that its list is sized once.
  std::vector<uint32_t> uses;
  uses.reserve(walk.latticePointCount());
  size_t tetCount = 0;
  for (TetChunk& chunk : chunks) {
    chunk.vertexOf.resize(chunk.points.size());
    for (size_t i = 0; i < chunk.points.size(); ++i) {
      bool added = false;
      const uint32_t v = numbering.insert(chunk.points[i], static_cast<uint32_t>(points.size()), added);
      if (added) {
        points.push_back(chunk.points[i]);
        uses.push_back(0);
      }
      uses[v] += chunk.uses[i];
      chunk.vertexOf[i] = v;
    }
    std::vector<uint64_t>().swap(chunk.points);
    std::vector<uint32_t>().swap(chunk.uses);
    tetCount += chunk.corners.size() / 4;
  }
  // Tet indices are int32.
  if (tetCount > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return nullptr;

  // Corners to vertex indices.
  runner.forEach(chunkCount, 1, [&](size_t c) {
    TetChunk& chunk = chunks[c];
    for (uint32_t& corner : chunk.corners) corner = chunk.vertexOf[corner];
    std::vector<uint32_t>().swap(chunk.vertexOf);
  });

  std::vector<Vertex*> vertices(points.size());
  const double unit = settings.finestWidth / 2;
  const Vector3& origin = settings.box.origin;
  constexpr size_t kVerticesPerRange = 4096;
  runner.forEachRange(points.size(), kVerticesPerRange, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint64_t key = points[i];
      const double p[3] = {static_cast<double>((key >> (2 * detail::kPackedAxisBits)) & detail::kPackedAxisMask),
                           static_cast<double>((key >> detail::kPackedAxisBits) & detail::kPackedAxisMask),
                           static_cast<double>(key & detail::kPackedAxisMask)};
      Vertex* v = new Vertex(settings.materialCount);
      v->pos = Vector3(origin.x + p[0] * unit, origin.y + p[1] * unit, origin.z + p[2] * unit);
      v->tets.reserve(uses[i]);
      // The numbering is the order of first use, in which the batch below would register them.
      if (runner.threads() > 1) v->index = static_cast<int32_t>(i);
      vertices[i] = v;
    }
  });

  TetMesh* mesh = new TetMesh();
  mesh->tets.reserve(tetCount);
  mesh->verts.reserve(vertices.size());
  if (runner.threads() > 1) {
    // The same tets made as one batch on the threads, on vertices already registered.
    mesh->verts = vertices;
    std::vector<size_t> firstTet(chunkCount + 1, 0);
    for (size_t c = 0; c < chunkCount; ++c) firstTet[c + 1] = firstTet[c] + chunks[c].corners.size() / 4;
    TetBatch batch;
    batch.corners.resize(4 * tetCount);
    batch.labels.assign(tetCount, 0);
    runner.forEach(chunkCount, 1, [&](size_t c) {
      Vertex** out = batch.corners.data() + 4 * firstTet[c];
      for (const uint32_t corner : chunks[c].corners) *out++ = vertices[corner];
      std::vector<uint32_t>().swap(chunks[c].corners);
    });
    mesh->createTets(batch, runner);
    return mesh;
  }
  for (TetChunk& chunk : chunks) {
    const uint32_t* c = chunk.corners.data();
    const size_t n = chunk.corners.size();
    for (size_t t = 0; t < n; t += 4) {
      // createTet waits on each corner's vertex and the end of its tets list, scattered over the
      // heap: ask for them a few tets ahead.
      if (t + 64 < n) {
        for (int k = 0; k < 4; ++k) __builtin_prefetch(vertices[c[t + 64 + k]]);
      }
      if (t + 32 < n) {
        for (int k = 0; k < 4; ++k) {
          const Vertex* v = vertices[c[t + 32 + k]];
          __builtin_prefetch(v->tets.data() + v->tets.size(), 1);
        }
      }
      mesh->createTet(vertices[c[t]], vertices[c[t + 1]], vertices[c[t + 2]], vertices[c[t + 3]], 0);
    }
    std::vector<uint32_t>().swap(chunk.corners);
  }
  return mesh;
}

// The deepest level any forest may have: octant widths in lattice units stay far below 2^21.
constexpr int kMaximumRootLevel = 16;
// Finest cells per axis: twice that in lattice units must fit the packed coordinates.
constexpr int64_t kMaximumCellsPerAxis = (int64_t{1} << (detail::kPackedAxisBits - 1)) - 1;

// The finest cells per axis over the settings' box; false when no lattice can be made for it.
bool finestCellCounts(const GradedLatticeSettings& settings, std::array<int64_t, 3>& finestCells) {
  const BoundingBox& box = settings.box;
  const double h = settings.finestWidth;
  if (!(h > 0.0) || !std::isfinite(h) || settings.materialCount < 0) return false;
  for (int a = 0; a < 3; ++a) {
    const double extent = box.size[a];
    if (!(extent > 0.0) || !std::isfinite(box.origin[a]) || !std::isfinite(box.maxCorner()[a])) return false;
    // Cubic cells reaching past the box; a box that is a whole number of cells up to rounding
    // noise gets no extra layer.
    const double cells = std::max(1.0, std::ceil(extent / h * (1.0 - 1e-12)));
    if (!(cells <= static_cast<double>(kMaximumCellsPerAxis))) return false;
    finestCells[a] = static_cast<int64_t>(cells);
  }
  return true;
}

}  // namespace

struct GradedLatticeInterfaces {
  // What the flags were found for: a lattice of other cells or another material rule finds its own.
  BoundingBox box;
  double finestWidth = 0.0;
  int materialCount = 0;
  std::array<int64_t, 3> cells = {0, 0, 0};
  std::vector<uint8_t> finest;  // one flag per finest cell, x fastest

  bool madeFor(const GradedLatticeSettings& settings, const std::array<int64_t, 3>& finestCells) const {
    return cells == finestCells && finestWidth == settings.finestWidth && materialCount == settings.materialCount &&
           box.origin == settings.box.origin && box.size == settings.box.size;
  }
};

std::shared_ptr<const GradedLatticeInterfaces> findGradedLatticeInterfaces(const GradedLatticeSettings& settings) {
  std::array<int64_t, 3> finestCells{};
  if (!settings.materialAt || !finestCellCounts(settings, finestCells)) return nullptr;
  auto found = std::make_shared<GradedLatticeInterfaces>();
  found->box = settings.box;
  found->finestWidth = settings.finestWidth;
  found->materialCount = settings.materialCount;
  found->cells = finestCells;
  found->finest = detail::interfaceCells(sampleLabels(settings, finestCells));
  return found;
}

// Levels of cells below the finest width that the settings allow: the largest k with
// finestWidth / 2^k at least minimumWidth, within what the packed coordinates can index.
int finerLevels(const GradedLatticeSettings& settings, const std::array<int64_t, 3>& finestCells) {
  if (!settings.needsFinerCell || !(settings.minimumWidth > 0.0)) return 0;
  int levels = 0;
  const int64_t longest = std::max({finestCells[0], finestCells[1], finestCells[2]});
  while (levels < kMaximumRootLevel &&
         settings.finestWidth / static_cast<double>(int64_t{2} << levels) >= settings.minimumWidth * (1.0 - 1e-12) &&
         (longest << (levels + 1)) <= kMaximumCellsPerAxis) {
    ++levels;
  }
  return levels;
}

TetMesh* buildGradedLattice(const GradedLatticeSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  std::array<int64_t, 3> interfaceCells{};
  if (!finestCellCounts(settings, interfaceCells)) return nullptr;
  // Cells of finestWidth carry the interfaces; below them, at most `finer` levels that only the
  // labels' detail asks for. The octree's level 0 is the finest of those.
  const int finer = finerLevels(settings, interfaceCells);
  GradedLatticeSettings lattice = settings;
  lattice.finestWidth = settings.finestWidth / static_cast<double>(int64_t{1} << finer);
  const double h = lattice.finestWidth;
  const std::array<int64_t, 3> finestCells = {interfaceCells[0] << finer, interfaceCells[1] << finer,
                                              interfaceCells[2] << finer};
  // The root level: as coarse as the maximum width allows, and no coarser than one root across the
  // longest axis needs.
  int rootLevel = finer;
  const int64_t longest = std::max({finestCells[0], finestCells[1], finestCells[2]});
  while (rootLevel < kMaximumRootLevel && (int64_t{1} << rootLevel) < longest &&
         h * static_cast<double>(int64_t{2} << rootLevel) <= settings.maximumWidth) {
    ++rootLevel;
  }
  // At most 24 tets per cell of finestWidth, finer cells aside (they are counted as they come);
  // tet indices are int32.
  const double cellCount = static_cast<double>(interfaceCells[0]) * interfaceCells[1] * interfaceCells[2];
  if (!(24.0 * cellCount <= std::numeric_limits<int32_t>::max())) return nullptr;

  detail::Octree tree(finestCells, rootLevel);
  tree.setCentredBoundaryLevel(finer);
  std::unique_ptr<MarkPyramid> interfaces;
  if (settings.materialAt) {
    std::vector<uint8_t> marks = settings.interfaces && settings.interfaces->madeFor(settings, interfaceCells)
                                     ? settings.interfaces->finest
                                     : detail::interfaceCells(sampleLabels(settings, interfaceCells));
    interfaces = std::make_unique<MarkPyramid>(interfaceCells, std::move(marks), rootLevel - finer);
  }
  // Top-down refinement: octants reaching past the lattice's far side to the finest level,
  // interface cells to finestWidth, the rest by the sizing field (no finer than finestWidth
  // either) and by the labels' detail. Whether an octant splits depends on it alone, and the
  // tree is the union of the splits whatever their order, so a level's octants are judged at
  // once and split after.
  const Quarvel::ParallelRunner runner(settings.threads);
  std::vector<OctantIndex> pending = tree.octants(rootLevel);
  for (int level = rootLevel; level >= 1 && !pending.empty(); --level) {
    std::vector<uint8_t> splits(pending.size(), 0);
    constexpr size_t kOctantsPerRange = 256;
    runner.forEach(pending.size(), kOctantsPerRange, [&](size_t i) {
      const OctantIndex& o = pending[i];
      splits[i] = tree.straddles(level, o) || (level > finer && interfaces && interfaces->marked(level - finer, o)) ||
                  (level > finer && settings.sizingField != nullptr && tooWideForSize(lattice, level, o)) ||
                  (settings.needsFinerCell && settings.needsFinerCell(octantBox(lattice, level, o)));
    });
    std::vector<OctantIndex> next;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (splits[i] == 0) continue;
      tree.split(level, pending[i]);
      for (int c = 0; c < 8; ++c) {
        const OctantIndex child = detail::Octree::child(pending[i], c);
        if (tree.inRegion(level - 1, child)) next.push_back(child);
      }
    }
    pending = std::move(next);
  }
  tree.balance(&runner);
  detail::LatticeTetWalk walk(tree, &runner);
  if (settings.admitOctants && !settings.admitOctants(walk.octantCount())) return nullptr;

  TetMesh* mesh = makeMesh(lattice, runner, walk);
  if (mesh == nullptr) return nullptr;
  mesh->time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return mesh;
}
