// Vertex smoothing that raises the worst quality of the tets around one vertex: a centroid try,
// then steepest ascent of the smallest quality along the least-norm direction of the active
// gradients, each step projected back onto the vertex's interfaces and kept only when it helps.
#include <algorithm>
#include <cmath>
#include <utility>

#include "geometry/Volume.h"
#include "improve/Constants.h"
#include "improve/ImprovementDetail.h"
#include "geometry/ParallelRunner.h"

namespace detail {

namespace {

using ImproveConstants::kActiveBand;
using ImproveConstants::kFirstStep;
using ImproveConstants::kLargestProjection;
using ImproveConstants::kLineSearchHalvings;
using ImproveConstants::kQualityGradientStep;

// Orthonormal directions the vertex may move in at p: the free axes less the interface normals.
int tangentBasis(const Quarvel::Volume& volume, const VertexRule& rule, const Vector3& p, Vector3 basis[3]) {
  const InterfaceConstraint& constraint = rule.constraint;
  Vector3 normals[2];
  int normalCount = 0;
  for (size_t k = 1; k < constraint.labels.size() && normalCount < 2; ++k) {
    Vector3 g = materialDifferenceGradient(volume, p, constraint.labels[0], constraint.labels[k]);
    for (int axis = 0; axis < 3; ++axis) {
      if (!constraint.freeAxis[axis]) g[axis] = 0.0;
    }
    for (int i = 0; i < normalCount; ++i) g = g - normals[i] * g.dot(normals[i]);
    const double length = g.length();
    if (!(length > 1e-12)) return 0;
    normals[normalCount++] = g * (1.0 / length);
  }
  const int freedom = 3 - static_cast<int>(rule.kind);
  int count = 0;
  for (int axis = 0; axis < 3 && count < freedom; ++axis) {
    if (!constraint.freeAxis[axis]) continue;
    Vector3 e(0, 0, 0);
    e[axis] = 1.0;
    for (int i = 0; i < normalCount; ++i) e = e - normals[i] * e.dot(normals[i]);
    for (int i = 0; i < count; ++i) e = e - basis[i] * e.dot(basis[i]);
    const double length = e.length();
    // A direction mostly along what is already spanned is left for a later axis.
    if (length < 0.3) continue;
    basis[count++] = e * (1.0 / length);
  }
  return count;
}

// The least-norm point of the convex hull of the gradients (coordinates in the tangent basis).
Vector3 leastNormInHull(const std::vector<Vector3>& gradients) {
  Vector3 w = gradients[0];
  for (const Vector3& g : gradients) {
    if (g.dot(g) < w.dot(w)) w = g;
  }
  for (int iteration = 0; iteration < 64; ++iteration) {
    size_t best = 0;
    for (size_t j = 1; j < gradients.size(); ++j) {
      if (w.dot(gradients[j]) < w.dot(gradients[best])) best = j;
    }
    const Vector3 difference = gradients[best] - w;
    const double gap = w.dot(w) - w.dot(gradients[best]);
    if (gap <= 1e-12 * w.dot(w) || difference.dot(difference) == 0.0) break;
    const double s = std::clamp(-w.dot(difference) / difference.dot(difference), 0.0, 1.0);
    w += difference * s;
  }
  return w;
}

class VertexSmoother {
 public:
  VertexSmoother(WorkMesh& workMesh, const VertexRule& vertexRule, const Quarvel::Volume& materialVolume,
                 int32_t vertex)
      : mesh(workMesh), rule(vertexRule), volume(materialVolume), v(vertex), star(workMesh.vertexTets[vertex]) {
    position = mesh.points[v];
    if (!rule.nearerLabels.empty()) startOffset = worstInterfaceDistance(volume, position, rule.nearerLabels);
    worst = HUGE_VAL;
    for (int32_t t : star) worst = std::min(worst, mesh.quality[t]);
    double sum = 0.0;
    int count = 0;
    for (int32_t t : star) {
      for (int32_t u : mesh.tets[t]) {
        if (u == v) continue;
        sum += (mesh.points[u] - position).length();
        ++count;
      }
    }
    scale = count > 0 ? sum / count : 0.0;
  }

  double worstQuality() const { return worst; }

  // Tries the centroid of the neighbours, then gradient steps; returns whether the vertex moved.
  bool run(int steps) {
    if (star.empty() || !(scale > 0)) return false;
    const Vector3 start = position;
    tryCentroid();
    for (int step = 0; step < steps; ++step) {
      if (!gradientStep()) break;
    }
    if (position == start) return false;
    // Writes only the vertex and its star's qualities; the caller marks the star changed.
    mesh.points[v] = position;
    for (int32_t t : star) mesh.quality[t] = mesh.tetQualityOf(t);
    return true;
  }

 private:
  // The smallest quality of the star with the vertex at p; stops early below floor.
  double starQuality(const Vector3& p, double floor) const {
    double result = HUGE_VAL;
    for (int32_t t : star) {
      result = std::min(result, mesh.tetQualityWith(t, v, p));
      if (result <= floor) break;
    }
    return result;
  }

  // Fixed axes back to the current values, then onto the interfaces; false when that fails.
  bool constrain(Vector3& p) const {
    for (int axis = 0; axis < 3; ++axis) {
      if (!rule.constraint.freeAxis[axis]) p[axis] = position[axis];
    }
    const Vector3 unprojected = p;
    if (!projectOntoInterfaces(volume, rule.constraint, p)) return false;
    return (p - unprojected).length() <= kLargestProjection * scale;
  }

  bool accept(Vector3 candidate) {
    if (!constrain(candidate)) return false;
    const double floor = worst + ImproveConstants::kImprovementMargin;
    const double value = starQuality(candidate, floor);
    if (!(value > floor)) return false;
    // Where the star holds a flat or inverted tet, raising the worst must not flatten another.
    if (!(worst > ImproveConstants::kFlatQuality)) {
      for (int32_t t : star) {
        if (mesh.quality[t] > ImproveConstants::kFlatQuality &&
            !(mesh.tetQualityWith(t, v, candidate) > ImproveConstants::kFlatQuality)) {
          return false;
        }
      }
    }
    if (!rule.nearerLabels.empty() && worstInterfaceDistance(volume, candidate, rule.nearerLabels) > startOffset) {
      return false;
    }
    position = candidate;
    worst = value;
    return true;
  }

  void tryCentroid() {
    Vector3 basis[3];
    const int count = tangentBasis(volume, rule, position, basis);
    if (count == 0) return;
    Vector3 sum(0, 0, 0);
    int n = 0;
    for (int32_t t : star) {
      for (int32_t u : mesh.tets[t]) {
        if (u == v) continue;
        sum += mesh.points[u];
        ++n;
      }
    }
    const Vector3 offset = sum * (1.0 / n) - position;
    Vector3 move(0, 0, 0);
    for (int i = 0; i < count; ++i) move += basis[i] * offset.dot(basis[i]);
    accept(position + move);
  }

  bool gradientStep() {
    Vector3 basis[3];
    const int count = tangentBasis(volume, rule, position, basis);
    if (count == 0) return false;
    const double h = kQualityGradientStep * scale;
    std::vector<Vector3> gradients;
    for (int32_t t : star) {
      const double q = mesh.tetQualityWith(t, v, position);
      if (q > worst + kActiveBand) continue;
      Vector3 g(0, 0, 0);
      for (int i = 0; i < count; ++i) g[i] = (mesh.tetQualityWith(t, v, position + basis[i] * h) - q) / h;
      gradients.push_back(g);
    }
    if (gradients.empty()) return false;
    const Vector3 d = leastNormInHull(gradients);
    const double norm = d.length();
    if (!(norm > 1e-12)) return false;
    Vector3 direction(0, 0, 0);
    for (int i = 0; i < count; ++i) direction += basis[i] * (d[i] / norm);
    double length = kFirstStep * scale;
    for (int halving = 0; halving < kLineSearchHalvings; ++halving, length *= 0.5) {
      if (accept(position + direction * length)) return true;
    }
    return false;
  }

  WorkMesh& mesh;
  const VertexRule& rule;
  const Quarvel::Volume& volume;
  const int32_t v;
  const std::vector<int32_t>& star;
  Vector3 position;
  double worst;
  double scale;
  // The worst distance from the interfaces of rule.nearerLabels where the vertex starts.
  double startOffset = 0.0;
};

// smoothVertex without marking the star changed.
bool moveVertex(WorkMesh& mesh, const VertexRule& rule, const Quarvel::Volume& volume, int32_t v,
                const ImprovementSettings& settings) {
  if (rule.kind == VertexKind::Fixed) return false;
  VertexSmoother smoother(mesh, rule, volume, v);
  if (!(smoother.worstQuality() < settings.qualityTarget)) return false;
  return smoother.run(settings.smoothingSteps);
}

}  // namespace

double worstInterfaceDistance(const Quarvel::Volume& volume, const Vector3& p, const std::vector<int>& labels) {
  double worst = 0.0;
  for (size_t k = 1; k < labels.size(); ++k) worst = std::max(worst, interfaceDistance(volume, p, labels[0], labels[k]));
  return worst;
}

bool smoothVertexUnmarked(WorkMesh& mesh, const VertexRule& rule, const Quarvel::Volume& volume, int32_t v,
                           const ImprovementSettings& settings) {
  return moveVertex(mesh, rule, volume, v, settings);
}

bool smoothVertex(WorkMesh& mesh, const VertexRule& rule, const Quarvel::Volume& volume, int32_t v,
                  const ImprovementSettings& settings) {
  if (!moveVertex(mesh, rule, volume, v, settings)) return false;
  mesh.markStarChanged(v);
  return true;
}

long long smoothingPass(WorkMesh& mesh, const std::vector<VertexRule>& rules, const Quarvel::Volume& volume,
                        const ImprovementSettings& settings, const ParallelRunner* runner) {
  std::vector<std::pair<double, int32_t>> order;
  if (runner == nullptr || runner->threads() <= 1) {
    std::vector<double> worstAround(mesh.points.size(), HUGE_VAL);
    for (size_t t = 0; t < mesh.tets.size(); ++t) {
      if (!mesh.alive[t]) continue;
      for (int32_t v : mesh.tets[t]) worstAround[v] = std::min(worstAround[v], mesh.quality[t]);
    }
    for (size_t v = 0; v < mesh.points.size(); ++v) {
      if (rules[v].kind == VertexKind::Fixed || !mesh.smoothingDirty[v] || !(worstAround[v] < settings.qualityTarget)) {
        continue;
      }
      order.emplace_back(worstAround[v], static_cast<int32_t>(v));
    }
  } else {
    // Only the vertices the pass may visit are folded. A vertex's star holds its live tets in
    // ascending order, so each vertex's fold meets the qualities in the order the loop over the
    // tets does.
    order = gatherKeyed(mesh.points.size(), runner, [&](size_t v, double& worst) {
      if (!mesh.smoothingDirty[v] || rules[v].kind == VertexKind::Fixed) return false;
      worst = HUGE_VAL;
      for (int32_t t : mesh.vertexTets[v]) worst = std::min(worst, mesh.quality[t]);
      return worst < settings.qualityTarget;
    });
  }
  // Worst first; ties by vertex index.
  std::sort(order.begin(), order.end());
  long long moves = 0;
  if (runner == nullptr || runner->threads() <= 1) {
    for (const auto& entry : order) {
      mesh.smoothingDirty[entry.second] = 0;
      if (smoothVertex(mesh, rules[entry.second], volume, entry.second, settings)) ++moves;
    }
    return moves;
  }
  // A visit reads the positions around its vertex and writes the vertex and its star's
  // qualities, so visits of vertices that share no tet run at once. It clears its vertex's flag
  // and marks its star as the serial pass does: a visit that clears a flag and one that marks
  // it share a tet, so they run in order. Visits at once may only both mark a flag, by relaxed
  // atomic stores of the same value.
  std::vector<int32_t> vertices(order.size());
  for (size_t i = 0; i < order.size(); ++i) vertices[i] = order[i].second;
  std::vector<char> moved(order.size(), 0);
  visitInOrderOfNeighbours(mesh, vertices, runner, [&](size_t i) {
    const int32_t v = vertices[i];
    mesh.smoothingDirty[v] = 0;
    if (!moveVertex(mesh, rules[v], volume, v, settings)) return;
    moved[i] = 1;
    for (int32_t t : mesh.vertexTets[v]) {
      for (int32_t u : mesh.tets[t]) {
        __atomic_store_n(&mesh.smoothingDirty[u], char{1}, __ATOMIC_RELAXED);
        __atomic_store_n(&mesh.flipDirty[u], char{1}, __ATOMIC_RELAXED);
        __atomic_store_n(&mesh.junctionDirty[u], char{1}, __ATOMIC_RELAXED);
      }
    }
  });
  for (char m : moved) moves += m;
  return moves;
}

}  // namespace detail
