// The improvement stage's junction vertices: where three labels meet a vertex moves onto the curve
// where their materials are equal, where four meet onto the point, as far as the tets around it
// allow.
#include <algorithm>
#include <cstdint>
#include <cmath>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "improve/ImprovementDetail.h"

namespace detail {

namespace {

// A junction farther from the vertex than this many times its mean edge length is another sheet of
// the curve, or a point the vertex does not stand for.
constexpr double kLargestJunctionMove = 1.5;
// The shares of the remaining way a vertex tries, largest first, and how many times it goes on
// from where the last one took it. A vertex that cannot reach its junction at once often can in a
// few steps, its neighbours smoothed after each.
constexpr double kJunctionShares[] = {1.0, 0.75, 0.5, 0.25, 0.125};
constexpr int kJunctionSteps = 8;
// Moves of vertices this many edges apart or closer are made one after the other.
constexpr int kRelatedRings = 4;
// Gradient steps of each neighbour smoothed in an attempt: half a smoothing visit's, as most
// attempts are taken back and the smoothing pass goes on from where a kept one leaves them.
constexpr int kAttemptSmoothingSteps = 4;
// A tet at the moved vertex below this share of the floor fails the attempt before any smoothing:
// smoothing its other corners seldom lifts it that far, and a smaller share of the way, tried
// next, costs less. (At the whole floor, the moves that smoothing does make possible are lost.)
constexpr double kFarBelowFloor = 0.75;

// The vertex's mean edge length over the live tets around it.
double meanEdgeLength(const WorkMesh& mesh, int32_t v) {
  double sum = 0.0;
  int count = 0;
  for (int32_t t : mesh.vertexTets[v]) {
    if (!mesh.alive[t]) continue;
    for (int32_t u : mesh.tets[t]) {
      if (u == v) continue;
      sum += (mesh.points[u] - mesh.points[v]).length();
      ++count;
    }
  }
  return count > 0 ? sum / count : 0.0;
}

double worstOf(const WorkMesh& mesh, const std::vector<int32_t>& tets) {
  double worst = HUGE_VAL;
  for (int32_t t : tets) {
    if (mesh.alive[t]) worst = std::min(worst, mesh.quality[t]);
  }
  return worst;
}

// The movable neighbours of v, ascending, and the live and dead tets of v's and their stars.
void neighbourhoodOf(const WorkMesh& mesh, const std::vector<VertexRule>& rules, int32_t v,
                     std::vector<int32_t>& neighbours, std::vector<int32_t>& region) {
  neighbours.clear();
  for (int32_t t : mesh.vertexTets[v]) {
    if (!mesh.alive[t]) continue;
    for (int32_t u : mesh.tets[t]) {
      if (u != v && rules[u].kind != VertexKind::Fixed) neighbours.push_back(u);
    }
  }
  std::sort(neighbours.begin(), neighbours.end());
  neighbours.erase(std::unique(neighbours.begin(), neighbours.end()), neighbours.end());
  region.assign(mesh.vertexTets[v].begin(), mesh.vertexTets[v].end());
  for (int32_t u : neighbours) region.insert(region.end(), mesh.vertexTets[u].begin(), mesh.vertexTets[u].end());
  std::sort(region.begin(), region.end());
  region.erase(std::unique(region.begin(), region.end()), region.end());
}

// The positions of v and its neighbours and the qualities of the tets around them, to go back to.
struct Snapshot {
  std::vector<Vector3> points;
  std::vector<double> quality;
};

Snapshot takeSnapshot(const WorkMesh& mesh, int32_t v, const std::vector<int32_t>& neighbours,
                      const std::vector<int32_t>& region) {
  Snapshot snapshot;
  snapshot.points.push_back(mesh.points[v]);
  for (int32_t u : neighbours) snapshot.points.push_back(mesh.points[u]);
  for (int32_t t : region) snapshot.quality.push_back(mesh.quality[t]);
  return snapshot;
}

void restore(WorkMesh& mesh, int32_t v, const std::vector<int32_t>& neighbours, const std::vector<int32_t>& region,
             const Snapshot& snapshot) {
  mesh.points[v] = snapshot.points[0];
  for (size_t k = 0; k < neighbours.size(); ++k) mesh.points[neighbours[k]] = snapshot.points[k + 1];
  for (size_t k = 0; k < region.size(); ++k) mesh.quality[region[k]] = snapshot.quality[k];
}

// Puts v at place, then smooths, twice over, each movable corner of a tet at v that is now below
// the floor, around v where it stands, adding those that moved to smoothed (unmarked: the attempt
// may be taken back). True when every tet of the region is then positive and at least at the floor;
// false at once when a tet at v falls far below the floor.
bool standAt(WorkMesh& mesh, const std::vector<VertexRule>& rules, const Quarvel::Volume& volume,
             const ImprovementSettings& settings, double floor, int32_t v, const Vector3& place,
             const std::vector<int32_t>& region, std::vector<int32_t>& smoothed) {
  mesh.points[v] = place;
  std::vector<int32_t> movers;
  for (int32_t t : mesh.vertexTets[v]) {
    if (!mesh.alive[t]) continue;
    mesh.quality[t] = mesh.tetQualityOf(t);
    if (mesh.quality[t] < kFarBelowFloor * floor) return false;
    if (mesh.quality[t] >= floor) continue;
    for (int32_t u : mesh.tets[t]) {
      if (u != v && rules[u].kind != VertexKind::Fixed) movers.push_back(u);
    }
  }
  std::sort(movers.begin(), movers.end());
  movers.erase(std::unique(movers.begin(), movers.end()), movers.end());
  // A tet of the region with neither v nor a mover as a corner keeps its quality whatever the
  // smoothing does: one below the floor fails the attempt before any smoothing is spent on it.
  for (int32_t t : region) {
    if (!mesh.alive[t] || (mesh.quality[t] > 0.0 && mesh.quality[t] >= floor)) continue;
    bool changes = false;
    for (int32_t u : mesh.tets[t]) changes = changes || u == v || std::binary_search(movers.begin(), movers.end(), u);
    if (!changes) return false;
  }
  ImprovementSettings attempt = settings;
  attempt.smoothingSteps = std::min(settings.smoothingSteps, kAttemptSmoothingSteps);
  for (int sweep = 0; sweep < 2 && !movers.empty(); ++sweep) {
    for (int32_t u : movers) {
      if (smoothVertexUnmarked(mesh, rules[u], volume, u, attempt)) smoothed.push_back(u);
    }
  }
  const double worst = worstOf(mesh, region);
  return worst > 0.0 && worst >= floor;
}

// Moves v toward target, its neighbours smoothed around it on the way, as far as every tet around
// them stays positive and at the floor: all the way at once, else the largest share of the way that
// keeps that, and on from there a few times. Returns whether v moved.
bool moveTowardJunction(WorkMesh& mesh, const std::vector<VertexRule>& rules, const Quarvel::Volume& volume,
                        const ImprovementSettings& settings, double floor, int32_t v, const Vector3& target,
                        const std::vector<int32_t>& neighbours, const std::vector<int32_t>& region) {
  bool moved = false;
  // The neighbours smoothed by the attempts kept, whose stars are marked with v's.
  std::vector<int32_t> kept;
  std::vector<int32_t> smoothed;
  for (int step = 0; step < kJunctionSteps; ++step) {
    const Snapshot here = takeSnapshot(mesh, v, neighbours, region);
    const Vector3 from = mesh.points[v];
    bool went = false;
    for (double share : kJunctionShares) {
      const Vector3 place = share == 1.0 ? target : from + (target - from) * share;
      smoothed.clear();
      if (standAt(mesh, rules, volume, settings, floor, v, place, region, smoothed)) {
        went = true;
        kept.insert(kept.end(), smoothed.begin(), smoothed.end());
        break;
      }
      restore(mesh, v, neighbours, region, here);
    }
    if (!went) break;
    moved = true;
    if (mesh.points[v] == target) break;
  }
  if (moved) {
    mesh.markStarChanged(v);
    for (int32_t u : kept) mesh.markStarChanged(u);
  }
  return moved;
}

}  // namespace

long long placeJunctionVertices(WorkMesh& mesh, const std::vector<VertexRule>& rules, const BoundingBox& domain,
                                const Quarvel::Volume& volume, const ImprovementSettings& settings,
                                const ParallelRunner* runner) {
  // A move never takes a tet below the floor, nor below the worst tet of the mesh.
  double worst = HUGE_VAL;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.alive[t]) worst = std::min(worst, mesh.quality[t]);
  }
  const double floor = std::max(settings.junctionQualityFloor, worst);
  // What a vertex's search and attempts read lies within two edges of it, so with no mark on it
  // or a neighbour since the last call (and the same floor) they would do what they did then:
  // fail, or find it where it stands.
  const bool everyVertex = !(mesh.junctionFloor == floor);
  mesh.junctionFloor = floor;
  auto marked = [&mesh](int32_t v) {
    if (mesh.junctionDirty[v]) return true;
    for (int32_t t : mesh.vertexTets[v]) {
      for (int32_t u : mesh.tets[t]) {
        if (mesh.junctionDirty[u]) return true;
      }
    }
    return false;
  };
  // Three labels give two equations, four give three; each coordinate held on a box plane takes
  // one unknown away, and where fewer unknowns than equations are left the vertex stays.
  std::vector<int32_t> candidates;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    const InterfaceConstraint& constraint = rules[v].constraint;
    const int equations = static_cast<int>(constraint.labels.size()) - 1;
    if (equations < 2 || equations > 3) continue;
    const int unknowns = constraint.freeAxis[0] + constraint.freeAxis[1] + constraint.freeAxis[2];
    if (unknowns >= equations && (everyVertex || marked(static_cast<int32_t>(v)))) {
      candidates.push_back(static_cast<int32_t>(v));
    }
  }
  // The marks from here on are those of this call's moves and of the passes after it.
  std::fill(mesh.junctionDirty.begin(), mesh.junctionDirty.end(), 0);

  // Where each would go from where it stands, found at once: a vertex already there stays (the
  // smoothing of a curve vertex keeps it on its curve).
  auto junctionOf = [&](int32_t v, Vector3& target) {
    target = mesh.points[v];
    if (onBoundaryOffBox(mesh, domain, v) || !projectOntoInterfaces(volume, rules[v].constraint, target)) return false;
    return (target - mesh.points[v]).length() <= kLargestJunctionMove * meanEdgeLength(mesh, v) &&
           !(target == mesh.points[v]);
  };
  std::vector<char> off(candidates.size(), 0);
  const ParallelRunner serial(1);
  (runner != nullptr ? *runner : serial).forEach(candidates.size(), 64, [&](size_t i) {
    Vector3 target;
    off[i] = junctionOf(candidates[i], target) ? 1 : 0;
  });
  std::vector<int32_t> movers;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (off[i]) movers.push_back(candidates[i]);
  }

  // The moves in vertex order, each against the mesh as the earlier ones left it (a move may have
  // smoothed a vertex that comes later, whose way is then found again). A move reads the positions
  // two edges from its vertex and writes within one edge of it (and marks within two), so moves
  // of vertices more than four edges apart are made at once.
  std::vector<char> moved(movers.size(), 0);
  // Each mover's place in movers, -1 for the other vertices.
  std::vector<int32_t> moverIndex(mesh.points.size(), -1);
  for (size_t i = 0; i < movers.size(); ++i) moverIndex[movers[i]] = static_cast<int32_t>(i);
  auto related = [&](size_t i, std::vector<int32_t>& around) {
    // A walk ring by ring, each vertex reached stamped with the walk's number (per thread), so
    // that no ring needs sorting.
    thread_local std::vector<uint32_t> stamp;
    thread_local uint32_t walk = 0;
    if (stamp.size() != mesh.points.size() || walk == UINT32_MAX) {
      stamp.assign(mesh.points.size(), 0);
      walk = 0;
    }
    ++walk;
    std::vector<int32_t> ring = {movers[i]};
    stamp[movers[i]] = walk;
    std::vector<int32_t> next;
    for (int depth = 0; depth < kRelatedRings; ++depth) {
      next.clear();
      for (int32_t u : ring) {
        for (int32_t t : mesh.vertexTets[u]) {
          for (int32_t w : mesh.tets[t]) {
            if (stamp[w] == walk) continue;
            stamp[w] = walk;
            next.push_back(w);
            if (moverIndex[w] >= 0) around.push_back(moverIndex[w]);
          }
        }
      }
      ring.swap(next);
    }
  };
  visitInOrderOfRelated(movers.size(), runner, related, [&](size_t i) {
    const int32_t v = movers[i];
    std::vector<int32_t> neighbours;
    std::vector<int32_t> region;
    Vector3 target;
    if (!junctionOf(v, target)) return;
    neighbourhoodOf(mesh, rules, v, neighbours, region);
    moved[i] = moveTowardJunction(mesh, rules, volume, settings, floor, v, target, neighbours, region) ? 1 : 0;
  });
  long long moves = 0;
  for (char m : moved) moves += m;
  return moves;
}

}  // namespace detail
