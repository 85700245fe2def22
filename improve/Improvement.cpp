// The improvement stage as rounds of smoothing and flips over the working mesh.
#include "improve/Improvement.h"

#include <algorithm>
#include <cmath>

#include "geometry/GeometryHelpers.h"
#include "improve/ImprovementDetail.h"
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
