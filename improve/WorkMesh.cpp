// The improvement stage's working mesh and the classification of its vertices.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cmath>
#include <functional>
#include <utility>

#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

#include "improve/Constants.h"
#include "improve/ImprovementDetail.h"
#include "geometry/ParallelRunner.h"
#include "improve/TetQuality.h"

namespace detail {

WorkMesh::WorkMesh(IndexedTetMesh& mesh, const ParallelRunner* runner)
    : points(mesh.points), tets(mesh.tets), labels(mesh.labels) {
  alive.assign(tets.size(), 1);
  smoothingDirty.assign(points.size(), 1);
  flipDirty.assign(points.size(), 1);
  junctionDirty.assign(points.size(), 1);
  quality.resize(tets.size());
  vertexTets.assign(points.size(), {});
  const ParallelRunner serial(1);
  const ParallelRunner& run = runner != nullptr ? *runner : serial;
  if (run.threads() <= 1) {
    std::vector<int32_t> degree(points.size(), 0);
    for (const auto& c : tets) {
      for (int32_t v : c) ++degree[v];
    }
    for (size_t v = 0; v < points.size(); ++v) vertexTets[v].reserve(degree[v]);
    for (size_t t = 0; t < tets.size(); ++t) {
      for (int32_t v : tets[t]) vertexTets[v].push_back(static_cast<int32_t>(t));
    }
  } else {
    // Degrees and slots by atomic counts, then each list sorted: a list holds the same tets
    // whichever thread wrote which slot, so sorted it is the ascending list of the loop above.
    std::vector<std::atomic<int32_t>> counts(points.size());
    run.forEach(tets.size(), 1024, [this, &counts](size_t t) {
      for (int32_t v : tets[t]) counts[v].fetch_add(1, std::memory_order_relaxed);
    });
    std::vector<size_t> offsets(points.size() + 1, 0);
    for (size_t v = 0; v < points.size(); ++v) {
      offsets[v + 1] = offsets[v] + static_cast<size_t>(counts[v].load(std::memory_order_relaxed));
    }
    run.forEach(points.size(), 16384, [&counts](size_t v) { counts[v].store(0, std::memory_order_relaxed); });
    std::vector<int32_t> slots(offsets.back());
    run.forEach(tets.size(), 1024, [this, &counts, &offsets, &slots](size_t t) {
      for (int32_t v : tets[t]) {
        slots[offsets[v] + static_cast<size_t>(counts[v].fetch_add(1, std::memory_order_relaxed))] =
            static_cast<int32_t>(t);
      }
    });
    run.forEach(points.size(), 1024, [this, &offsets, &slots](size_t v) {
      const auto first = slots.begin() + static_cast<std::ptrdiff_t>(offsets[v]);
      const auto last = slots.begin() + static_cast<std::ptrdiff_t>(offsets[v + 1]);
      std::sort(first, last);
      vertexTets[v].assign(first, last);
    });
  }
  run.forEach(tets.size(), 4096, [this](size_t t) {
    quality[t] = tetQualityOf(static_cast<int32_t>(t));
  });
}

void WorkMesh::writeBack(IndexedTetMesh& mesh) const {
  mesh.tets.clear();
  mesh.labels.clear();
  // Without removed vertices the indices stay as they are.
  std::vector<int32_t> renumbered;
  if (vertexRemoved.empty()) {
    mesh.points = points;
  } else {
    renumbered.assign(points.size(), -1);
    mesh.points.clear();
    for (size_t v = 0; v < points.size(); ++v) {
      if (vertexRemoved[v]) continue;
      renumbered[v] = static_cast<int32_t>(mesh.points.size());
      mesh.points.push_back(points[v]);
    }
  }
  for (size_t t = 0; t < tets.size(); ++t) {
    if (!alive[t]) continue;
    std::array<int32_t, 4> corners = tets[t];
    if (!renumbered.empty()) {
      for (int32_t& v : corners) v = renumbered[v];
    }
    mesh.tets.push_back(corners);
    mesh.labels.push_back(labels[t]);
  }
}

double WorkMesh::tetQualityOf(int32_t t) const {
  const auto& c = tets[t];
  return tetQuality(points[c[0]], points[c[1]], points[c[2]], points[c[3]]);
}

double WorkMesh::tetQualityWith(int32_t t, int32_t v, const Vector3& p) const {
  const auto& c = tets[t];
  Vector3 q[4];
  for (int i = 0; i < 4; ++i) q[i] = c[i] == v ? p : points[c[i]];
  return tetQuality(q[0], q[1], q[2], q[3]);
}

void WorkMesh::markTetChanged(int32_t t) {
  for (int32_t v : tets[t]) {
    smoothingDirty[v] = 1;
    flipDirty[v] = 1;
    junctionDirty[v] = 1;
  }
}

void WorkMesh::markStarChanged(int32_t v) {
  for (int32_t t : vertexTets[v]) markTetChanged(t);
}

int32_t WorkMesh::addTet(const std::array<int32_t, 4>& corners, int32_t label) {
  int32_t t;
  if (!freeSlots.empty()) {
    // The lowest free slot first, so that the result never depends on anything but the order of changes.
    t = freeSlots.back();
    freeSlots.pop_back();
    tets[t] = corners;
    labels[t] = label;
    alive[t] = 1;
  } else {
    t = static_cast<int32_t>(tets.size());
    tets.push_back(corners);
    labels.push_back(label);
    alive.push_back(1);
    quality.push_back(0.0);
  }
  quality[t] = tetQualityOf(t);
  markTetChanged(t);
  for (int32_t v : corners) {
    std::vector<int32_t>& list = vertexTets[v];
    list.insert(std::lower_bound(list.begin(), list.end(), t), t);
  }
  return t;
}

void WorkMesh::removeTet(int32_t t) {
  alive[t] = 0;
  for (int32_t v : tets[t]) {
    std::vector<int32_t>& list = vertexTets[v];
    list.erase(std::lower_bound(list.begin(), list.end(), t));
  }
  freeSlots.insert(std::upper_bound(freeSlots.begin(), freeSlots.end(), t, std::greater<int32_t>()), t);
}

bool WorkMesh::hasEdge(int32_t u, int32_t v) const {
  const std::vector<int32_t>& list = vertexTets[u].size() <= vertexTets[v].size() ? vertexTets[u] : vertexTets[v];
  const int32_t other = vertexTets[u].size() <= vertexTets[v].size() ? v : u;
  for (int32_t t : list) {
    const auto& c = tets[t];
    if (c[0] == other || c[1] == other || c[2] == other || c[3] == other) return true;
  }
  return false;
}

std::vector<int32_t> WorkMesh::edgeTets(int32_t u, int32_t v) const {
  std::vector<int32_t> result;
  for (int32_t t : vertexTets[u]) {
    const auto& c = tets[t];
    if (c[0] == v || c[1] == v || c[2] == v || c[3] == v) result.push_back(t);
  }
  return result;
}

namespace {

// Whether vertex x is a corner of a triangle that only one tet has and that does not lie in one
// plane of the box (a hole or an outer face the stage cannot keep in place). Every tet with a
// triangle at x is in x's star, so x's star alone tells how many tets share it.
template <typename PlaneTest>
bool onOffBoxBoundary(const WorkMesh& mesh, const PlaneTest& onPlane, int32_t x, std::vector<uint64_t>& faces) {
  // Each triangle at x is named by its other two corners, the lower in the high half of the key,
  // so that sorted keys run in the order of the corner pairs.
  faces.clear();
  for (int32_t t : mesh.vertexTets[x]) {
    const auto& c = mesh.tets[t];
    for (int skip = 0; skip < 4; ++skip) {
      if (c[skip] == x) continue;
      int32_t pair[2];
      int n = 0;
      bool hasX = false;
      for (int i = 0; i < 4; ++i) {
        if (i == skip) continue;
        if (c[i] == x && !hasX) {
          hasX = true;
        } else if (n < 2) {
          pair[n++] = c[i];
        }
      }
      if (!hasX || n != 2) continue;
      const uint32_t low = static_cast<uint32_t>(std::min(pair[0], pair[1]));
      const uint32_t high = static_cast<uint32_t>(std::max(pair[0], pair[1]));
      faces.push_back(static_cast<uint64_t>(low) << 32 | high);
    }
  }
  std::sort(faces.begin(), faces.end());
  for (size_t i = 0; i < faces.size();) {
    size_t j = i;
    while (j < faces.size() && faces[j] == faces[i]) ++j;
    if (j - i == 1) {
      const int32_t corners[3] = {x, static_cast<int32_t>(faces[i] >> 32), static_cast<int32_t>(faces[i] & 0xffffffffu)};
      bool inBoxPlane = false;
      for (int axis = 0; axis < 3 && !inBoxPlane; ++axis) {
        for (int side = 0; side < 2 && !inBoxPlane; ++side) {
          inBoxPlane = onPlane(mesh.points[corners[0]], axis, side) && onPlane(mesh.points[corners[1]], axis, side) &&
                       onPlane(mesh.points[corners[2]], axis, side);
        }
      }
      if (!inBoxPlane) return true;
    }
    i = j;
  }
  return false;
}

}  // namespace

namespace {

// side 0 is the low plane of the axis, side 1 the high one.
auto boxPlaneTest(const BoundingBox& domain) {
  const Vector3 low = domain.minCorner();
  const Vector3 high = domain.maxCorner();
  const double extent = std::max({std::fabs(domain.size.x), std::fabs(domain.size.y), std::fabs(domain.size.z)});
  const double tolerance = ImproveConstants::kBoxPlaneTolerance * extent;
  return [low, high, tolerance](const Vector3& p, int axis, int side) {
    return std::fabs(p[axis] - (side == 0 ? low[axis] : high[axis])) <= tolerance;
  };
}

}  // namespace

std::vector<uint8_t> boxPlaneMasks(const WorkMesh& mesh, const BoundingBox& domain, const ParallelRunner* runner) {
  const auto onPlane = boxPlaneTest(domain);
  std::vector<uint8_t> masks(mesh.points.size(), 0);
  const ParallelRunner serial(1);
  (runner != nullptr ? *runner : serial).forEach(mesh.points.size(), 16384, [&](size_t v) {
    for (int axis = 0; axis < 3; ++axis) {
      for (int side = 0; side < 2; ++side) {
        if (onPlane(mesh.points[v], axis, side)) masks[v] |= static_cast<uint8_t>(1u << (2 * axis + side));
      }
    }
  });
  return masks;
}

namespace {

constexpr size_t kUnconstrainedLabels = 5;

// What vertex v may do; faces is scratch space.
template <typename PlaneTest>
VertexRule classifyVertex(const WorkMesh& mesh, const PlaneTest& onPlane, int32_t v, std::vector<uint64_t>& faces) {
  VertexRule rule;
  std::vector<int>& labels = rule.constraint.labels;
  for (int32_t t : mesh.vertexTets[v]) {
    if (std::find(labels.begin(), labels.end(), mesh.labels[t]) == labels.end()) labels.push_back(mesh.labels[t]);
  }
  std::sort(labels.begin(), labels.end());
  const Vector3& p = mesh.points[v];
  int freeAxes = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const bool fixedAxis = onPlane(p, axis, 0) || onPlane(p, axis, 1);
    rule.constraint.freeAxis[axis] = !fixedAxis;
    if (!fixedAxis) ++freeAxes;
  }
  // Five materials or more have no point where all are equal: the mesher leaves such a vertex
  // where its cuts merged, and kept fixed there it holds slivers that no other move lifts (two
  // at a box face of the speckled phantom). It moves as a vertex inside one material does,
  // within its box planes, but no farther from the point where its first four are equal.
  // A vertex of three or four, on their curve or at their point, is held there; but when a tet at
  // it is inverted or flat, which nothing else may untangle, it moves the same way, no farther
  // from their junction.
  bool tangled = false;
  if (labels.size() >= 3 && labels.size() < kUnconstrainedLabels) {
    for (int32_t t : mesh.vertexTets[v]) tangled = tangled || !(mesh.quality[t] > 0.0);
  }
  if (labels.size() >= kUnconstrainedLabels || tangled) {
    rule.nearerLabels.assign(labels.begin(), labels.begin() + std::min<size_t>(4, labels.size()));
    labels.resize(1);
  }
  const int interfaceConstraints = labels.empty() ? 0 : static_cast<int>(labels.size()) - 1;
  const int freedom = freeAxes - interfaceConstraints;
  // A vertex on a boundary triangle off the box has a boundary shape nothing here can keep; an
  // unused vertex has nothing to improve.
  if (labels.empty() || interfaceConstraints >= 3 || freedom <= 0 || onOffBoxBoundary(mesh, onPlane, v, faces)) {
    rule.kind = VertexKind::Fixed;
  } else {
    rule.kind = static_cast<VertexKind>(3 - freedom);
  }
  return rule;
}

}  // namespace

long long removeFlatTetsInBoxPlanes(WorkMesh& mesh) {
  // Corners of the face opposite each corner, in the order that keeps the tet's orientation.
  static constexpr int kFace[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};
  auto shared = [&mesh](size_t t, int skip) {
    const auto& c = mesh.tets[t];
    const int32_t a = c[kFace[skip][0]];
    const int32_t b = c[kFace[skip][1]];
    const int32_t d = c[kFace[skip][2]];
    for (int32_t u : mesh.vertexTets[a]) {
      if (static_cast<size_t>(u) == t) continue;
      const auto& k = mesh.tets[u];
      const bool hasB = k[0] == b || k[1] == b || k[2] == b || k[3] == b;
      const bool hasD = k[0] == d || k[1] == d || k[2] == d || k[3] == d;
      if (hasB && hasD) return true;
    }
    return false;
  };
  long long removed = 0;
  // A removal opens faces of the tets beside it, which may then be removable themselves: passes
  // in tet order until one removes nothing.
  for (long long pass = -1; pass != removed;) {
    pass = removed;
    for (size_t t = 0; t < mesh.tets.size(); ++t) {
      if (!mesh.alive[t] || mesh.quality[t] > ImproveConstants::kFlatQuality) continue;
      const auto& c = mesh.tets[t];
      const uint8_t planes = mesh.boxPlanes.empty() ? 0
                                                    : mesh.boxPlanes[c[0]] & mesh.boxPlanes[c[1]] &
                                                          mesh.boxPlanes[c[2]] & mesh.boxPlanes[c[3]];
      if (planes == 0) continue;
      // In the plane, the faces of a flat tet turn one way or the other, and the faces of each way
      // cover the four corners' convex hull once (two and two, one and three, or one and two
      // with a corner on the line of two others). The tet fills nothing between the two covers
      // when the faces of one way are those another tet has and the faces of the other way are
      // open: then the shared ones become the box's triangles.
      int axis = 0;
      while (!(planes & (3u << (2 * axis)))) ++axis;
      const int x = (axis + 1) % 3;
      const int y = (axis + 2) % 3;
      int sharedTurn = 0;
      int openTurn = 0;
      bool covers = true;
      for (int i = 0; i < 4 && covers; ++i) {
        const Vector3& a = mesh.points[c[kFace[i][0]]];
        const Vector3& b = mesh.points[c[kFace[i][1]]];
        const Vector3& d = mesh.points[c[kFace[i][2]]];
        const double cross = (b[x] - a[x]) * (d[y] - a[y]) - (b[y] - a[y]) * (d[x] - a[x]);
        const int turn = cross > 0.0 ? 1 : (cross < 0.0 ? -1 : 0);
        const bool isShared = shared(t, i);
        // An open face of no area (a corner on the line of two others) covers nothing.
        if (turn == 0 && !isShared) continue;
        int& side = isShared ? sharedTurn : openTurn;
        covers = turn != 0 && (side == 0 || side == turn);
        side = turn;
      }
      if (!covers || sharedTurn == 0 || openTurn == 0 || sharedTurn == openTurn) continue;
      mesh.removeTet(static_cast<int32_t>(t));
      ++removed;
    }
  }
  return removed;
}

bool onBoundaryOffBox(const WorkMesh& mesh, const BoundingBox& domain, int32_t v) {
  std::vector<uint64_t> faces;
  return onOffBoxBoundary(mesh, boxPlaneTest(domain), v, faces);
}

VertexRule classifyVertexOf(const WorkMesh& mesh, const BoundingBox& domain, int32_t v) {
  std::vector<uint64_t> faces;
  return classifyVertex(mesh, boxPlaneTest(domain), v, faces);
}

std::vector<VertexRule> classifyVertices(const WorkMesh& mesh, const BoundingBox& domain,
                                         const ParallelRunner* runner) {
  const auto onPlane = boxPlaneTest(domain);
  std::vector<VertexRule> rules(mesh.points.size());
  const ParallelRunner serial(1);
  (runner != nullptr ? *runner : serial).forEachRange(mesh.points.size(), 1024, [&](size_t begin, size_t end) {
    std::vector<uint64_t> faces;
    for (size_t v = begin; v < end; ++v) rules[v] = classifyVertex(mesh, onPlane, static_cast<int32_t>(v), faces);
  });
  return rules;
}

std::vector<std::pair<double, int32_t>> gatherKeyed(size_t size, const ParallelRunner* runner,
                                                    const std::function<bool(size_t, double&)>& keyOf) {
  std::vector<std::pair<double, int32_t>> entries;
  double key = 0.0;
  if (runner == nullptr || runner->threads() <= 1) {
    for (size_t i = 0; i < size; ++i) {
      if (keyOf(i, key)) entries.emplace_back(key, static_cast<int32_t>(i));
    }
    return entries;
  }
  constexpr size_t kGatherChunk = 16384;
  std::vector<std::vector<std::pair<double, int32_t>>> chunks(ParallelRunner::chunkCount(size, kGatherChunk));
  runner->forEachChunk(size, kGatherChunk, [&](size_t chunk, size_t begin, size_t end) {
    double chunkKey = 0.0;
    for (size_t i = begin; i < end; ++i) {
      if (keyOf(i, chunkKey)) chunks[chunk].emplace_back(chunkKey, static_cast<int32_t>(i));
    }
  });
  for (const auto& chunk : chunks) entries.insert(entries.end(), chunk.begin(), chunk.end());
  return entries;
}

void visitInOrderOfNeighbours(const WorkMesh& mesh, const std::vector<int32_t>& order, const ParallelRunner* runner,
                              const std::function<void(size_t)>& visit) {
  if (runner == nullptr || runner->threads() <= 1) {
    for (size_t i = 0; i < order.size(); ++i) visit(i);
    return;
  }
  // Where a vertex is in the order (-1: not in it): a table over all vertices for a long order,
  // a search among the entries sorted by vertex for a short one, which the table would outweigh.
  const bool shortOrder = order.size() * 64 < mesh.points.size();
  std::vector<int32_t> position;
  std::vector<std::pair<int32_t, int32_t>> byVertex;
  if (shortOrder) {
    for (size_t i = 0; i < order.size(); ++i) byVertex.emplace_back(order[i], static_cast<int32_t>(i));
    std::sort(byVertex.begin(), byVertex.end());
  } else {
    position.assign(mesh.points.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<int32_t>(i);
  }
  auto positionOf = [&](int32_t u) {
    if (!shortOrder) return position[u];
    const auto at = std::lower_bound(byVertex.begin(), byVertex.end(), std::make_pair(u, int32_t{-1}));
    return at != byVertex.end() && at->first == u ? at->second : -1;
  };
  // An entry's neighbours in the order: the entries of the corners of its vertex's tets.
  visitInOrderOfRelated(order.size(), runner, [&](size_t i, std::vector<int32_t>& around) {
    for (int32_t t : mesh.vertexTets[order[i]]) {
      for (int32_t u : mesh.tets[t]) {
        const int32_t at = positionOf(u);
        if (at >= 0) around.push_back(at);
      }
    }
  }, visit);
}

void visitInOrderOfRelated(size_t size, const ParallelRunner* runner,
                           const std::function<void(size_t, std::vector<int32_t>&)>& related,
                           const std::function<void(size_t)>& visit) {
  if (runner == nullptr || runner->threads() <= 1) {
    for (size_t i = 0; i < size; ++i) visit(i);
    return;
  }
  // Each entry's related entries, once each: the earlier ones it waits for, the later ones that
  // wait for it.
  std::vector<std::vector<int32_t>> later(size);
  std::vector<std::atomic<int32_t>> waiting(size);
  runner->forEachRange(size, 64, [&](size_t begin, size_t end) {
    std::vector<int32_t> around;
    for (size_t i = begin; i < end; ++i) {
      around.clear();
      related(i, around);
      around.erase(std::remove(around.begin(), around.end(), static_cast<int32_t>(i)), around.end());
      std::sort(around.begin(), around.end());
      around.erase(std::unique(around.begin(), around.end()), around.end());
      const auto firstLater = std::upper_bound(around.begin(), around.end(), static_cast<int32_t>(i));
      waiting[i].store(static_cast<int32_t>(firstLater - around.begin()), std::memory_order_relaxed);
      later[i].assign(firstLater, around.end());
    }
  });
  std::vector<int32_t> ready;
  for (size_t i = 0; i < size; ++i) {
    if (waiting[i].load(std::memory_order_relaxed) == 0) ready.push_back(static_cast<int32_t>(i));
  }
  // The last earlier neighbour to finish hands the entry on; the acquire-release counts order
  // every earlier neighbour's writes before the entry's reads.
  tbb::task_arena arena(runner->threads());
  arena.execute([&] {
    tbb::parallel_for_each(ready.begin(), ready.end(), [&](int32_t i, tbb::feeder<int32_t>& feeder) {
      visit(static_cast<size_t>(i));
      for (int32_t k : later[i]) {
        if (waiting[k].fetch_sub(1, std::memory_order_acq_rel) == 1) feeder.add(k);
      }
    });
  });
}

}  // namespace detail
