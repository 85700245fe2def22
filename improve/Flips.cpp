// Topological flips inside one material: the 2-3 flip of a face shared by two tets, and edge
// removal (3-2, 4-4 and larger rings), the ring triangulated by the dynamic programme that
// maximises the worst new tet.
#include <algorithm>
#include <cmath>
#include <utility>

#include "improve/Constants.h"
#include "geometry/ParallelRunner.h"
#include "improve/ImprovementDetail.h"
#include "improve/TetQuality.h"

namespace detail {

namespace {

// Corners of the face opposite corner i, ordered so that (face, corner i) is an even permutation
// of the tet's corners: it keeps the tet's orientation.
constexpr int kOrientedFace[4][3] = {{1, 3, 2}, {0, 2, 3}, {0, 3, 1}, {0, 1, 2}};
constexpr int kEdgeCorners[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
// For edge (i, j), the two other corners (k, l) such that (k, l, i, j) is an even permutation of
// (0, 1, 2, 3): the ring of the edge, oriented from i towards j, goes from k to l.
constexpr int kEdgeRing[6][2] = {{2, 3}, {3, 1}, {1, 2}, {0, 3}, {2, 0}, {0, 1}};

double quality(const WorkMesh& mesh, const std::array<int32_t, 4>& c) {
  return tetQuality(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]);
}

// A change ready to apply: the tets it removes, the tets it adds, and the worst quality of each.
struct Change {
  std::vector<int32_t> removed;
  std::vector<std::array<int32_t, 4>> added;
  int32_t label = 0;
  double oldWorst = 0.0;
  double newWorst = -HUGE_VAL;
  bool isFlip23 = false;
  double gain() const { return newWorst - oldWorst; }
};

// The 2-3 flip of tet t's face opposite corner i, when the tet across has t's label.
bool flip23(const WorkMesh& mesh, int32_t t, int i, Change& change) {
  const auto& c = mesh.tets[t];
  const int32_t a = c[kOrientedFace[i][0]];
  const int32_t b = c[kOrientedFace[i][1]];
  const int32_t f = c[kOrientedFace[i][2]];
  const int32_t d = c[i];
  int32_t across = -1;
  for (int32_t u : mesh.vertexTets[a]) {
    if (u == t) continue;
    const auto& cu = mesh.tets[u];
    const bool hasB = std::find(cu.begin(), cu.end(), b) != cu.end();
    const bool hasF = std::find(cu.begin(), cu.end(), f) != cu.end();
    if (hasB && hasF) {
      across = u;
      break;
    }
  }
  if (across < 0 || mesh.labels[across] != mesh.labels[t]) return false;
  int32_t e = -1;
  for (int32_t w : mesh.tets[across]) {
    if (w != a && w != b && w != f) e = w;
  }
  if (e < 0 || mesh.hasEdge(d, e)) return false;
  change.removed = {t, across};
  // (a, b, f, d) is positive, e lies beyond the face: the new tets share the edge from e to d.
  change.added = {{a, b, e, d}, {b, f, e, d}, {f, a, e, d}};
  change.label = mesh.labels[t];
  change.oldWorst = std::min(mesh.quality[t], mesh.quality[across]);
  change.newWorst = HUGE_VAL;
  for (const auto& n : change.added) change.newWorst = std::min(change.newWorst, quality(mesh, n));
  change.isFlip23 = true;
  return true;
}

// Edge removal of the edge from corner ci to corner cj of tet t, when every tet around it has
// t's label and there are at most `largest` of them. Inside the mesh the ring of the edge is
// closed. On the boundary it is open, and the edge may go only when it lies in one box plane
// with both ends of its ring: the two boundary triangles at the edge become two others in the
// same plane, so the boundary keeps its shape.
bool removeEdge(const WorkMesh& mesh, int32_t t, int edge, int largest, Change& change) {
  const auto& c = mesh.tets[t];
  const int32_t from = c[kEdgeCorners[edge][0]];
  const int32_t to = c[kEdgeCorners[edge][1]];
  const std::vector<int32_t> around = mesh.edgeTets(from, to);
  const int k = static_cast<int>(around.size());
  if (k < 2 || k > largest) return false;
  // Each tet around the edge gives one ring step, oriented from `from` towards `to`.
  std::vector<std::pair<int32_t, int32_t>> steps;
  for (int32_t u : around) {
    if (mesh.labels[u] != mesh.labels[t]) return false;
    const auto& cu = mesh.tets[u];
    int ci = -1;
    int cj = -1;
    for (int q = 0; q < 4; ++q) {
      if (cu[q] == from) ci = q;
      if (cu[q] == to) cj = q;
    }
    bool reversed = false;
    int local = -1;
    for (int e = 0; e < 6; ++e) {
      if (kEdgeCorners[e][0] == ci && kEdgeCorners[e][1] == cj) local = e;
      if (kEdgeCorners[e][0] == cj && kEdgeCorners[e][1] == ci) {
        local = e;
        reversed = true;
      }
    }
    int32_t p = cu[kEdgeRing[local][0]];
    int32_t q = cu[kEdgeRing[local][1]];
    if (reversed) std::swap(p, q);
    steps.emplace_back(p, q);
  }
  // An open ring starts at the one step tail that is no step's head.
  int32_t start = steps[0].first;
  int starts = 0;
  for (const auto& step : steps) {
    bool isHead = false;
    for (const auto& other : steps) isHead = isHead || other.second == step.first;
    if (!isHead) {
      start = step.first;
      ++starts;
    }
  }
  if (starts > 1) return false;
  const bool open = starts == 1;
  // Walk the ring through k steps; closed, it returns to its start.
  std::vector<int32_t> ring;
  ring.push_back(start);
  for (int n = 0; n < k; ++n) {
    const int32_t current = ring.back();
    int found = -1;
    for (int s = 0; s < k; ++s) {
      if (steps[s].first == current) {
        if (found >= 0) return false;
        found = s;
      }
    }
    if (found < 0) return false;
    ring.push_back(steps[found].second);
  }
  if (open) {
    const uint8_t plane = mesh.boxPlanes.empty() ? 0
                                                 : mesh.boxPlanes[from] & mesh.boxPlanes[to] &
                                                       mesh.boxPlanes[ring.front()] & mesh.boxPlanes[ring.back()];
    if (plane == 0) return false;
  } else {
    if (k < 3 || ring.back() != ring.front()) return false;
    ring.pop_back();
  }
  const int n = static_cast<int>(ring.size());
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (ring[i] == ring[j]) return false;
    }
  }
  // best[i][j]: the best worst quality of a triangulation of ring i..j (j >= i + 2), with the
  // apex choice that gives it; diagonals that already are mesh edges cannot be used.
  const double kNone = -HUGE_VAL;
  std::vector<std::vector<double>> best(n, std::vector<double>(n, HUGE_VAL));
  std::vector<std::vector<int>> apex(n, std::vector<int>(n, -1));
  for (int span = 2; span < n; ++span) {
    for (int i = 0; i + span < n; ++i) {
      const int j = i + span;
      best[i][j] = kNone;
      // The closing side of an open ring is a new edge too.
      const bool isDiagonal = open || !(i == 0 && j == n - 1);
      if (isDiagonal && mesh.hasEdge(ring[i], ring[j])) continue;
      for (int m = i + 1; m < j; ++m) {
        const double inner = std::min(best[i][m], best[m][j]);
        if (!(inner > best[i][j])) continue;
        // The triangle (i, m, j) follows the ring's orientation.
        const double top = quality(mesh, {ring[i], ring[m], ring[j], to});
        const double bottom = quality(mesh, {ring[m], ring[i], ring[j], from});
        const double value = std::min(inner, std::min(top, bottom));
        if (value > best[i][j]) {
          best[i][j] = value;
          apex[i][j] = m;
        }
      }
    }
  }
  if (apex[0][n - 1] < 0) return false;
  if (n == 3 && !open) {
    // The only new triangle must not already be a face of some other tet.
    for (int32_t u : mesh.vertexTets[ring[0]]) {
      if (std::find(around.begin(), around.end(), u) != around.end()) continue;
      const auto& cu = mesh.tets[u];
      if (std::find(cu.begin(), cu.end(), ring[1]) != cu.end() && std::find(cu.begin(), cu.end(), ring[2]) != cu.end()) {
        return false;
      }
    }
  }
  change.removed = around;
  change.added.clear();
  std::vector<std::pair<int, int>> pending = {{0, n - 1}};
  while (!pending.empty()) {
    const auto [i, j] = pending.back();
    pending.pop_back();
    if (j - i < 2) continue;
    const int m = apex[i][j];
    change.added.push_back({ring[i], ring[m], ring[j], to});
    change.added.push_back({ring[m], ring[i], ring[j], from});
    pending.emplace_back(i, m);
    pending.emplace_back(m, j);
  }
  change.label = mesh.labels[t];
  change.oldWorst = HUGE_VAL;
  for (int32_t u : around) change.oldWorst = std::min(change.oldWorst, mesh.quality[u]);
  change.newWorst = best[0][n - 1];
  change.isFlip23 = false;
  return true;
}

void apply(WorkMesh& mesh, const Change& change) {
  for (int32_t u : change.removed) mesh.removeTet(u);
  for (const auto& corners : change.added) mesh.addTet(corners, change.label);
}

}  // namespace

namespace {

// The best change that removes tet t and raises the worst quality by more than the margin. Reads
// only the points, the stars of t's corners and of the corners of the tets sharing an edge with
// t, and the tets in those stars, so it gives the same change while none of those stars changes
// (the flip pass moves no point).
// Whether a change that raises the worst quality leaves no more flat or inverted tets than it
// removes (with a flat or inverted tet among them, its new tets may be flat too).
bool flattensNoMore(const WorkMesh& mesh, const Change& change) {
  if (change.oldWorst > ImproveConstants::kFlatQuality) return true;
  long long before = 0;
  for (int32_t u : change.removed) before += mesh.quality[u] > ImproveConstants::kFlatQuality ? 0 : 1;
  long long after = 0;
  for (const auto& corners : change.added) after += quality(mesh, corners) > ImproveConstants::kFlatQuality ? 0 : 1;
  return after <= before;
}

bool bestFlip(const WorkMesh& mesh, int32_t t, const ImprovementSettings& settings, Change& chosen) {
  Change candidate;
  bool found = false;
  auto better = [&] {
    return candidate.gain() > ImproveConstants::kImprovementMargin && (!found || candidate.gain() > chosen.gain()) &&
           flattensNoMore(mesh, candidate);
  };
  for (int i = 0; i < 4; ++i) {
    if (flip23(mesh, t, i, candidate) && better()) {
      std::swap(chosen, candidate);
      found = true;
    }
  }
  for (int e = 0; e < 6; ++e) {
    if (removeEdge(mesh, t, e, settings.largestEdgeRemoval, candidate) && better()) {
      std::swap(chosen, candidate);
      found = true;
    }
  }
  return found;
}

void commit(WorkMesh& mesh, const Change& chosen, FlipCounts& counts) {
  apply(mesh, chosen);
  if (chosen.isFlip23) {
    ++counts.flips23;
  } else {
    ++counts.edgeRemovals;
  }
}

// Entries of the worst-first order evaluated at once against the mesh as it is before them; a
// fixed number, so that which evaluations are redone never depends on the thread count.
constexpr size_t kFlipChunk = 128;

// Whether a commit marked the star of a corner of t changed, or that of a corner of a tet that
// shares an edge with t: the faces' far corners and the edges' rings, whose stars tell which
// edges exist, are all such corners.
bool neighbourhoodChanged(const WorkMesh& mesh, int32_t t, const std::vector<char>& changed) {
  const auto& c = mesh.tets[t];
  if (changed[c[0]] || changed[c[1]] || changed[c[2]] || changed[c[3]]) return true;
  for (int32_t v : c) {
    for (int32_t u : mesh.vertexTets[v]) {
      const auto& cu = mesh.tets[u];
      int shared = 0;
      for (int32_t w : cu) shared += w == c[0] || w == c[1] || w == c[2] || w == c[3] ? 1 : 0;
      if (shared < 2) continue;
      if (changed[cu[0]] || changed[cu[1]] || changed[cu[2]] || changed[cu[3]]) return true;
    }
  }
  return false;
}

}  // namespace

bool flipTet(WorkMesh& mesh, int32_t t, const ImprovementSettings& settings, FlipCounts& counts) {
  Change chosen;
  if (!bestFlip(mesh, t, settings, chosen)) return false;
  commit(mesh, chosen, counts);
  return true;
}

FlipCounts flipPass(WorkMesh& mesh, const ImprovementSettings& settings, const ParallelRunner* runner) {
  auto entryOf = [&mesh, &settings](size_t t) {
    if (!mesh.alive[t] || !(mesh.quality[t] < settings.qualityTarget)) return false;
    const auto& c = mesh.tets[t];
    return mesh.flipDirty[c[0]] || mesh.flipDirty[c[1]] || mesh.flipDirty[c[2]] || mesh.flipDirty[c[3]];
  };
  std::vector<std::pair<double, int32_t>> order = gatherKeyed(mesh.tets.size(), runner, [&](size_t t, double& key) {
    key = mesh.quality[t];
    return entryOf(t);
  });
  std::fill(mesh.flipDirty.begin(), mesh.flipDirty.end(), 0);
  // Worst first; ties by tet index.
  std::sort(order.begin(), order.end());
  FlipCounts counts;
  if (runner == nullptr || runner->threads() <= 1) {
    for (const auto& [q, t] : order) {
      // A tet removed by an earlier flip (or its slot reused) is passed over.
      if (!mesh.alive[t] || mesh.quality[t] != q) continue;
      flipTet(mesh, t, settings, counts);
    }
    return counts;
  }
  // Chunk by chunk: every entry's best change is found at once against the mesh before the
  // chunk, then the changes are committed in order as the loop above does. A change whose tet's
  // neighbourhood an earlier commit of the chunk touched is found again first; the others read
  // nothing a commit wrote, so they are what the loop above would find.
  std::vector<Change> changes(kFlipChunk);
  std::vector<char> found(kFlipChunk, 0);
  std::vector<char> changed(mesh.points.size(), 0);
  std::vector<int32_t> touched;
  for (size_t begin = 0; begin < order.size(); begin += kFlipChunk) {
    const size_t end = std::min(order.size(), begin + kFlipChunk);
    runner->forEach(end - begin, 8, [&](size_t k) {
      const auto& [q, t] = order[begin + k];
      found[k] = mesh.alive[t] && mesh.quality[t] == q && bestFlip(mesh, t, settings, changes[k]) ? 1 : 0;
    });
    for (size_t k = 0; k < end - begin; ++k) {
      const auto& [q, t] = order[begin + k];
      if (!mesh.alive[t] || mesh.quality[t] != q) continue;
      if (!touched.empty() && neighbourhoodChanged(mesh, t, changed)) {
        found[k] = bestFlip(mesh, t, settings, changes[k]) ? 1 : 0;
      }
      if (!found[k]) continue;
      // Every star the change alters is that of a corner of a tet it removes: the tets it adds
      // have no other corners.
      for (int32_t u : changes[k].removed) {
        for (int32_t v : mesh.tets[u]) {
          if (!changed[v]) touched.push_back(v);
          changed[v] = 1;
        }
      }
      commit(mesh, changes[k], counts);
    }
    for (int32_t v : touched) changed[v] = 0;
    touched.clear();
  }
  return counts;
}

}  // namespace detail
