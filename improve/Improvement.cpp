// The improvement stage as rounds of smoothing and flips over the working mesh.
#include "improve/Improvement.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "geometry/GeometryHelpers.h"
#include "improve/ImprovementDetail.h"
#include "improve/InterfaceGeometry.h"
#include "improve/TetQuality.h"

namespace {

struct Extremes {
  double worstQuality = 0.0;
  double minDihedral = 0.0;
  double maxDihedral = 0.0;
  long long inverted = 0;
};

Extremes measureExtremes(const detail::WorkMesh& mesh) {
  Extremes result;
  result.worstQuality = HUGE_VAL;
  result.minDihedral = 180.0;
  bool any = false;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (!mesh.alive[t]) continue;
    any = true;
    const auto& c = mesh.tets[t];
    const Vector3& a = mesh.points[c[0]];
    const Vector3& b = mesh.points[c[1]];
    const Vector3& e = mesh.points[c[2]];
    const Vector3& d = mesh.points[c[3]];
    result.worstQuality = std::min(result.worstQuality, mesh.quality[t]);
    if (Quarvel::tetDeterminant(a, b, e, d) < 0) ++result.inverted;
    for (double angle : dihedralAngles(a, b, e, d)) {
      result.minDihedral = std::min(result.minDihedral, angle);
      result.maxDihedral = std::max(result.maxDihedral, angle);
    }
  }
  if (!any) result = Extremes();
  return result;
}

double worstLiveQuality(const detail::WorkMesh& mesh) {
  double worst = HUGE_VAL;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.alive[t]) worst = std::min(worst, mesh.quality[t]);
  }
  return worst;
}

// The signed first-order distance of p from f_a = f_b (positive where a dominates) and the unit
// normal pointing into a; false where the gradient vanishes.
bool signedInterfaceDistance(const Quarvel::Volume& volume, const Vector3& p, int a, int b, double& distance,
                             Vector3& normal) {
  const Vector3 gradient = materialDifferenceGradient(volume, p, a, b);
  const double length = gradient.length();
  if (!(length > 0.0)) return false;
  distance = materialDifference(volume, p, a, b) / length;
  normal = (1.0 / length) * gradient;
  return std::isfinite(distance);
}

// Flat interface triangles between two materials lie inside the convex one wherever the interface
// bends: on a sphere of radius R with triangles of edge h, h^2 / (8 R) deep on average, which on
// small regions is most of the volume the mesh loses. The depth below a triangle is close to a
// quadratic that vanishes at its corners, whose mean over the triangle is a third of the sum of
// its values at the edge midpoints and three quarters of its value at the centroid; the mean of
// the two estimates is used. Each interface vertex then moves by the area-weighted mean of these
// depths over its triangles, along the interface normal toward the losing side: moving every
// corner of a triangle by d moves the triangle by d, so the triangles then balance the interface.
// The share of the estimated depth that a vertex moves. The full depth balances the blobby test
// volumes' materials to 0.2 % but leaves interface vertices 0.052 volume units off their interface
// on average at 64^3 with 4 materials (0.020 without the balance); three quarters keeps every
// material within 0.4 % and the mean offset at 0.037.
constexpr double kBalanceFraction = 0.75;

long long balanceWorkMesh(detail::WorkMesh& mesh, const std::vector<detail::VertexRule>& rules,
                                 const Quarvel::Volume& volume) {
  struct FaceRecord {
    std::array<int32_t, 3> corners;
    int32_t label;
  };
  static constexpr int kFaceCorners[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
  auto balanced = [&rules](int32_t v) {
    const detail::VertexRule& rule = rules[v];
    return rule.kind == detail::VertexKind::Surface && rule.constraint.labels.size() == 2 &&
           rule.constraint.freeAxis[0] && rule.constraint.freeAxis[1] && rule.constraint.freeAxis[2];
  };
  // Only the faces of tets with a corner that may move can be interface triangles that matter.
  std::vector<FaceRecord> faces;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (!mesh.alive[t]) continue;
    const auto& corners = mesh.tets[t];
    if (!balanced(corners[0]) && !balanced(corners[1]) && !balanced(corners[2]) && !balanced(corners[3])) continue;
    for (const auto& slots : kFaceCorners) {
      FaceRecord record{{mesh.tets[t][slots[0]], mesh.tets[t][slots[1]], mesh.tets[t][slots[2]]}, mesh.labels[t]};
      std::sort(record.corners.begin(), record.corners.end());
      faces.push_back(record);
    }
  }
  std::sort(faces.begin(), faces.end(), [](const FaceRecord& x, const FaceRecord& y) {
    return x.corners != y.corners ? x.corners < y.corners : x.label < y.label;
  });
  std::vector<Vector3> shift(mesh.points.size(), Vector3(0.0, 0.0, 0.0));
  std::vector<double> weight(mesh.points.size(), 0.0);
  for (size_t i = 0; i + 1 < faces.size(); ++i) {
    const FaceRecord& x = faces[i];
    const FaceRecord& y = faces[i + 1];
    if (x.corners != y.corners || x.label == y.label) continue;
    const std::array<int32_t, 3>& c = x.corners;
    if (!balanced(c[0]) && !balanced(c[1]) && !balanced(c[2])) continue;
    const Vector3& p0 = mesh.points[c[0]];
    const Vector3& p1 = mesh.points[c[1]];
    const Vector3& p2 = mesh.points[c[2]];
    const double area = 0.5 * cross(p1 - p0, p2 - p0).length();
    if (!(area > 0.0)) continue;
    const Vector3 samples[3] = {0.5 * (p0 + p1), 0.5 * (p1 + p2), 0.5 * (p2 + p0)};
    double midpointSum = 0.0;
    bool ok = true;
    for (const Vector3& q : samples) {
      double d = 0.0;
      Vector3 n;
      ok = ok && signedInterfaceDistance(volume, q, x.label, y.label, d, n);
      midpointSum += d;
    }
    double centroidDepth = 0.0;
    Vector3 normal;
    ok = ok && signedInterfaceDistance(volume, (1.0 / 3.0) * (p0 + p1 + p2), x.label, y.label, centroidDepth, normal);
    if (!ok) continue;
    // Positive depth: the triangle lies inside x.label, which the mesh then shortchanges; its
    // corners go toward y.label.
    const double depth = 0.5 * (midpointSum / 3.0 + 0.75 * centroidDepth);
    for (int32_t v : c) {
      if (!balanced(v)) continue;
      shift[v] += (-depth * area) * normal;
      weight[v] += area;
    }
  }
  const double meshWorst = worstLiveQuality(mesh);
  // The dihedral range stays exactly as it is: the tets that reach its ends keep their corners,
  // and no tet a move changes leaves it.
  const Extremes range = measureExtremes(mesh);
  auto angleRangeOf = [&mesh](int32_t t, int32_t v, const Vector3& at, double& low, double& high) {
    Vector3 q[4];
    for (int k = 0; k < 4; ++k) q[k] = mesh.tets[t][k] == v ? at : mesh.points[mesh.tets[t][k]];
    low = 180.0;
    high = 0.0;
    for (double angle : dihedralAngles(q[0], q[1], q[2], q[3])) {
      low = std::min(low, angle);
      high = std::max(high, angle);
    }
  };
  long long moves = 0;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    if (!(weight[v] > 0.0)) continue;
    const Vector3 step = (kBalanceFraction / weight[v]) * shift[v];
    double worstBefore = HUGE_VAL;
    bool holdsExtreme = false;
    for (int32_t t : mesh.vertexTets[v]) {
      if (!mesh.alive[t]) continue;
      worstBefore = std::min(worstBefore, mesh.quality[t]);
      double low = 0.0;
      double high = 0.0;
      angleRangeOf(t, static_cast<int32_t>(v), mesh.points[v], low, high);
      holdsExtreme = holdsExtreme || low <= range.minDihedral || high >= range.maxDihedral;
    }
    if (holdsExtreme) continue;
    const double floor = std::min(worstBefore, meshWorst);
    // The full step, else half of it, else a quarter.
    for (double fraction : {1.0, 0.5, 0.25}) {
      const Vector3 target = mesh.points[v] + fraction * step;
      bool keeps = true;
      for (int32_t t : mesh.vertexTets[v]) {
        if (!mesh.alive[t]) continue;
        const auto& c = mesh.tets[t];
        Vector3 q[4];
        for (int k = 0; k < 4; ++k) q[k] = c[k] == static_cast<int32_t>(v) ? target : mesh.points[c[k]];
        if (!(Quarvel::tetDeterminant(q[0], q[1], q[2], q[3]) > 0.0) ||
            mesh.tetQualityWith(t, static_cast<int32_t>(v), target) < floor) {
          keeps = false;
          break;
        }
        double low = 0.0;
        double high = 0.0;
        angleRangeOf(t, static_cast<int32_t>(v), target, low, high);
        if (low <= range.minDihedral || high >= range.maxDihedral) {
          keeps = false;
          break;
        }
      }
      if (!keeps) continue;
      mesh.points[v] = target;
      for (int32_t t : mesh.vertexTets[v]) {
        if (mesh.alive[t]) mesh.quality[t] = mesh.tetQualityOf(t);
      }
      ++moves;
      break;
    }
  }
  return moves;
}

}  // namespace

ImprovementStats improveMesh(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain,
                             const ImprovementSettings& settings) {
  ImprovementStats stats;
  detail::WorkMesh work(mesh);
  const Extremes before = measureExtremes(work);
  stats.worstQualityBefore = before.worstQuality;
  stats.minDihedralBefore = before.minDihedral;
  stats.maxDihedralBefore = before.maxDihedral;
  stats.invertedBefore = before.inverted;
  if (settings.enabled && !work.tets.empty()) {
    const std::vector<detail::VertexRule> rules = detail::classifyVertices(work, domain);
    work.boxPlanes = detail::boxPlaneMasks(work, domain);
    for (const detail::VertexRule& rule : rules) {
      switch (rule.kind) {
        case detail::VertexKind::Free: ++stats.freeVertices; break;
        case detail::VertexKind::Surface: ++stats.surfaceVertices; break;
        case detail::VertexKind::Curve: ++stats.curveVertices; break;
        case detail::VertexKind::Fixed: ++stats.fixedVertices; break;
      }
    }
    for (int round = 0; round < settings.rounds; ++round) {
      long long changes = 0;
      // Smoothing first: it is cheap and makes the flips' choices better informed.
      if (settings.smoothing) {
        const long long moves = detail::smoothingPass(work, rules, volume, settings);
        stats.vertexMoves += moves;
        changes += moves;
        stats.worstAfterSmoothing.push_back(worstLiveQuality(work));
      }
      if (settings.flips) {
        const detail::FlipCounts flips = detail::flipPass(work, settings);
        stats.flips23 += flips.flips23;
        stats.edgeRemovals += flips.edgeRemovals;
        changes += flips.flips23 + flips.edgeRemovals;
        stats.worstAfterFlips.push_back(worstLiveQuality(work));
      }
      ++stats.roundsRun;
      if (changes == 0) break;
    }
    work.writeBack(mesh);
  }
  const Extremes after = settings.enabled ? measureExtremes(work) : before;
  stats.worstQualityAfter = after.worstQuality;
  stats.minDihedralAfter = after.minDihedral;
  stats.maxDihedralAfter = after.maxDihedral;
  stats.invertedAfter = after.inverted;
  return stats;
}

long long balanceInterfaceVolume(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain) {
  if (mesh.tets.empty()) return 0;
  detail::WorkMesh work(mesh);
  const std::vector<detail::VertexRule> rules = detail::classifyVertices(work, domain);
  const long long moves = balanceWorkMesh(work, rules, volume);
  work.writeBack(mesh);
  return moves;
}
