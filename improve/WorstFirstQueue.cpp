// Worst-first improvement: always work where the worst tet is, and come back only to places
// whose neighbourhood changed.
#include <cmath>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "improve/ImprovementDetail.h"

namespace detail {

namespace {

double worstAround(const WorkMesh& mesh, int32_t v, int32_t* worstTet) {
  double worst = HUGE_VAL;
  for (int32_t t : mesh.vertexTets[v]) {
    // Ties go to the lower tet index: the lists are ascending.
    if (mesh.quality[t] < worst) {
      worst = mesh.quality[t];
      if (worstTet != nullptr) *worstTet = t;
    }
  }
  return worst;
}

}  // namespace

QueueCounts worstFirstQueue(WorkMesh& mesh, const std::vector<VertexRule>& rules, const Quarvel::Volume& volume,
                            const ImprovementSettings& settings, long long budget) {
  using Entry = std::pair<double, int32_t>;
  // Lowest quality first; ties by vertex index.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  std::vector<char> queued(mesh.points.size(), 0);
  auto push = [&](int32_t v) {
    if (queued[v]) return;
    const double worst = worstAround(mesh, v, nullptr);
    if (!(worst < settings.qualityTarget)) return;
    queued[v] = 1;
    queue.emplace(worst, v);
  };
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    if (mesh.smoothingDirty[v] || mesh.flipDirty[v]) push(static_cast<int32_t>(v));
  }
  std::fill(mesh.smoothingDirty.begin(), mesh.smoothingDirty.end(), 0);
  std::fill(mesh.flipDirty.begin(), mesh.flipDirty.end(), 0);
  QueueCounts counts;
  for (long long visit = 0; visit < budget && !queue.empty(); ++visit) {
    const auto [key, v] = queue.top();
    queue.pop();
    queued[v] = 0;
    int32_t worstTet = -1;
    const double worst = worstAround(mesh, v, &worstTet);
    if (!(worst < settings.qualityTarget)) continue;
    if (worst != key) {
      // Its star changed since it was queued: back in line under its present key.
      push(v);
      continue;
    }
    // The stars that a change touches: those of the corners of the tets around v before it.
    std::vector<int32_t> neighbours;
    for (int32_t t : mesh.vertexTets[v]) {
      for (int32_t u : mesh.tets[t]) neighbours.push_back(u);
    }
    bool changed = settings.smoothing && smoothVertex(mesh, rules[v], volume, v, settings);
    if (changed) {
      ++counts.vertexMoves;
    } else if (settings.flips) {
      const auto corners = mesh.tets[worstTet];
      changed = flipTet(mesh, worstTet, settings, counts.flips);
      if (changed) {
        // A flip's new tets reach one vertex beyond the removed tet's corners.
        for (int32_t c : corners) {
          for (int32_t t : mesh.vertexTets[c]) {
            for (int32_t u : mesh.tets[t]) neighbours.push_back(u);
          }
        }
      }
    }
    if (!changed) continue;
    for (int32_t u : neighbours) push(u);
  }
  return counts;
}

}  // namespace detail
