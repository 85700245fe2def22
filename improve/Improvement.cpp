// The improvement stage as rounds of smoothing and flips over the working mesh.
#include "improve/Improvement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "geometry/GeometryHelpers.h"
#include "improve/Constants.h"
#include "improve/ImprovementDetail.h"
#include "improve/InterfaceGeometry.h"
#include "geometry/ParallelRunner.h"
#include "improve/TetQuality.h"

namespace {

using detail::Extremes;

// Tets per chunk of the folds below: each chunk folds its tets in order, then the chunks are
// folded in order. std::min and std::max only take a value strictly beyond the one they hold, so
// a fold keeps the first of equal values (0 before -0 alike) and never takes a NaN: the chunked
// fold gives the bits of the one fold over all tets.
constexpr size_t kFoldChunk = 8192;

// The extremes of all live tets: each tet's angles, then the folds in tet order (on threads, in
// chunks). A tet's own smallest and largest angle stand for its six: no angle is -0 and a NaN
// never wins a comparison, so the folds give the bits the angle-by-angle fold gives.
// One tet's smallest and largest dihedral angle, and whether it is inverted.
struct TetExtremes {
  double low = 180.0;
  double high = 0.0;
  bool inverted = false;
};

TetExtremes tetExtremes(const detail::WorkMesh& mesh, size_t t) {
  const auto& c = mesh.tets[t];
  const Vector3& a = mesh.points[c[0]];
  const Vector3& b = mesh.points[c[1]];
  const Vector3& e = mesh.points[c[2]];
  const Vector3& d = mesh.points[c[3]];
  TetExtremes x;
  x.inverted = Quarvel::tetDeterminant(a, b, e, d) < 0;
  for (double angle : dihedralAngles(a, b, e, d)) {
    x.low = std::min(x.low, angle);
    x.high = std::max(x.high, angle);
  }
  return x;
}

Extremes measureExtremes(const detail::WorkMesh& mesh, const Quarvel::ParallelRunner& runner) {
  if (runner.threads() <= 1) {
    std::vector<TetExtremes> perTet(mesh.tets.size());
    for (size_t t = 0; t < mesh.tets.size(); ++t) {
      if (mesh.alive[t]) perTet[t] = tetExtremes(mesh, t);
    }
    Extremes result;
    result.worstQuality = HUGE_VAL;
    result.minDihedral = 180.0;
    bool any = false;
    for (size_t t = 0; t < mesh.tets.size(); ++t) {
      if (!mesh.alive[t]) continue;
      any = true;
      result.worstQuality = std::min(result.worstQuality, mesh.quality[t]);
      if (perTet[t].inverted) ++result.inverted;
      result.minDihedral = std::min(result.minDihedral, perTet[t].low);
      result.maxDihedral = std::max(result.maxDihedral, perTet[t].high);
    }
    if (!any) result = Extremes();
    return result;
  }
  struct ChunkExtremes {
    Extremes extremes{HUGE_VAL, 180.0, 0.0, 0};
    bool any = false;
  };
  std::vector<ChunkExtremes> chunks(Quarvel::ParallelRunner::chunkCount(mesh.tets.size(), kFoldChunk));
  runner.forEachChunk(mesh.tets.size(), kFoldChunk, [&mesh, &chunks](size_t chunk, size_t begin, size_t end) {
    ChunkExtremes& folded = chunks[chunk];
    Extremes& x = folded.extremes;
    for (size_t t = begin; t < end; ++t) {
      if (!mesh.alive[t]) continue;
      const TetExtremes tet = tetExtremes(mesh, t);
      folded.any = true;
      x.worstQuality = std::min(x.worstQuality, mesh.quality[t]);
      if (tet.inverted) ++x.inverted;
      x.minDihedral = std::min(x.minDihedral, tet.low);
      x.maxDihedral = std::max(x.maxDihedral, tet.high);
    }
  });
  Extremes result{HUGE_VAL, 180.0, 0.0, 0};
  bool any = false;
  for (const ChunkExtremes& folded : chunks) {
    if (!folded.any) continue;
    any = true;
    result.worstQuality = std::min(result.worstQuality, folded.extremes.worstQuality);
    result.inverted += folded.extremes.inverted;
    result.minDihedral = std::min(result.minDihedral, folded.extremes.minDihedral);
    result.maxDihedral = std::max(result.maxDihedral, folded.extremes.maxDihedral);
  }
  if (!any) result = Extremes();
  return result;
}

double worstLiveQuality(const detail::WorkMesh& mesh, const Quarvel::ParallelRunner& runner) {
  if (runner.threads() <= 1) {
    double worst = HUGE_VAL;
    for (size_t t = 0; t < mesh.tets.size(); ++t) {
      if (mesh.alive[t]) worst = std::min(worst, mesh.quality[t]);
    }
    return worst;
  }
  std::vector<double> chunks(Quarvel::ParallelRunner::chunkCount(mesh.tets.size(), kFoldChunk), HUGE_VAL);
  runner.forEachChunk(mesh.tets.size(), kFoldChunk, [&mesh, &chunks](size_t chunk, size_t begin, size_t end) {
    double worst = HUGE_VAL;
    for (size_t t = begin; t < end; ++t) {
      if (mesh.alive[t]) worst = std::min(worst, mesh.quality[t]);
    }
    chunks[chunk] = worst;
  });
  double worst = HUGE_VAL;
  for (double chunkWorst : chunks) worst = std::min(worst, chunkWorst);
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
// The longest move of a vertex, as a share of its shortest edge.
constexpr double kLongestBalanceStep = 1.0;

// known, when given, holds the extremes of mesh's live tets as they are.
long long balanceWorkMesh(detail::WorkMesh& mesh, const std::vector<detail::VertexRule>& rules,
                          const Quarvel::Volume& volume, const Quarvel::ParallelRunner& runner,
                          const Extremes* known = nullptr) {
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
  // Each such tet's four faces go to their own slots, in tet order.
  auto facesOf = [&](size_t t) -> size_t {
    const auto& corners = mesh.tets[t];
    const bool used = mesh.alive[t] && (balanced(corners[0]) || balanced(corners[1]) || balanced(corners[2]) ||
                                        balanced(corners[3]));
    return used ? 4 : 0;
  };
  std::vector<size_t> faceStart(mesh.tets.size() + 1, 0);
  if (runner.threads() <= 1) {
    for (size_t t = 0; t < mesh.tets.size(); ++t) faceStart[t + 1] = faceStart[t] + facesOf(t);
  } else {
    runner.forEach(mesh.tets.size(), 2048, [&](size_t t) { faceStart[t + 1] = facesOf(t); });
    for (size_t t = 0; t < mesh.tets.size(); ++t) faceStart[t + 1] += faceStart[t];
  }
  std::vector<FaceRecord> faces(faceStart.back());
  runner.forEach(mesh.tets.size(), 4096, [&](size_t t) {
    if (faceStart[t + 1] == faceStart[t]) return;
    for (int f = 0; f < 4; ++f) {
      const int* slots = kFaceCorners[f];
      FaceRecord record{{mesh.tets[t][slots[0]], mesh.tets[t][slots[1]], mesh.tets[t][slots[2]]}, mesh.labels[t]};
      std::sort(record.corners.begin(), record.corners.end());
      faces[faceStart[t] + f] = record;
    }
  });
  // Equal records are equal in every field, so any sort gives the same sequence.
  runner.sort(faces.begin(), faces.end(), [](const FaceRecord& x, const FaceRecord& y) {
    return x.corners != y.corners ? x.corners < y.corners : x.label < y.label;
  });
  // The interface triangles (a face of two labels with a corner that moves), in face order.
  auto isInterface = [&](size_t i) {
    const FaceRecord& x = faces[i];
    const FaceRecord& y = faces[i + 1];
    if (x.corners != y.corners || x.label == y.label) return false;
    const std::array<int32_t, 3>& c = x.corners;
    return balanced(c[0]) || balanced(c[1]) || balanced(c[2]);
  };
  const size_t pairs = faces.empty() ? 0 : faces.size() - 1;
  std::vector<size_t> interfaceFaces;
  if (runner.threads() <= 1) {
    for (size_t i = 0; i < pairs; ++i) {
      if (isInterface(i)) interfaceFaces.push_back(i);
    }
  } else {
    // Gathered in fixed chunks of faces at once, the chunks joined in order.
    constexpr size_t kFaceChunk = 4096;
    std::vector<std::vector<size_t>> chunkFaces(Quarvel::ParallelRunner::chunkCount(pairs, kFaceChunk));
    runner.forEachChunk(pairs, kFaceChunk, [&](size_t chunk, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (isInterface(i)) chunkFaces[chunk].push_back(i);
      }
    });
    for (const std::vector<size_t>& chunk : chunkFaces) {
      interfaceFaces.insert(interfaceFaces.end(), chunk.begin(), chunk.end());
    }
  }
  // The depth below each triangle, sampled at once; the corners' sums then run in face order.
  struct FaceDepth {
    bool ok = false;
    double area = 0.0;
    double depth = 0.0;
    Vector3 normal;
  };
  std::vector<FaceDepth> depths(interfaceFaces.size());
  runner.forEach(interfaceFaces.size(), 256, [&](size_t k) {
    const FaceRecord& x = faces[interfaceFaces[k]];
    const FaceRecord& y = faces[interfaceFaces[k] + 1];
    const std::array<int32_t, 3>& c = x.corners;
    const Vector3& p0 = mesh.points[c[0]];
    const Vector3& p1 = mesh.points[c[1]];
    const Vector3& p2 = mesh.points[c[2]];
    const double area = 0.5 * cross(p1 - p0, p2 - p0).length();
    if (!(area > 0.0)) return;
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
    if (!ok) return;
    // Positive depth: the triangle lies inside x.label, which the mesh then shortchanges; its
    // corners go toward y.label.
    depths[k] = {true, area, 0.5 * (midpointSum / 3.0 + 0.75 * centroidDepth), normal};
  });
  std::vector<Vector3> shift(mesh.points.size(), Vector3(0.0, 0.0, 0.0));
  std::vector<double> weight(mesh.points.size(), 0.0);
  for (size_t k = 0; k < interfaceFaces.size(); ++k) {
    const FaceDepth& face = depths[k];
    if (!face.ok) continue;
    for (int32_t v : faces[interfaceFaces[k]].corners) {
      if (!balanced(v)) continue;
      shift[v] += (-face.depth * face.area) * face.normal;
      weight[v] += face.area;
    }
  }
  // The worst quality of the folds of measureExtremes and worstLiveQuality is the same fold.
  const double meshWorst = known != nullptr ? known->worstQuality : worstLiveQuality(mesh, runner);
  // The dihedral range stays exactly as it is: the tets that reach its ends keep their corners,
  // and no tet a move changes leaves it.
  const Extremes range = known != nullptr ? *known : measureExtremes(mesh, runner);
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
  // Tries vertex v's move; reads the positions and qualities of its star, writes its own
  // position and its star's qualities.
  auto balanceVertex = [&](int32_t v) {
    const Vector3 step = (kBalanceFraction / weight[v]) * shift[v];
    double worstBefore = HUGE_VAL;
    bool holdsExtreme = false;
    for (int32_t t : mesh.vertexTets[v]) {
      if (!mesh.alive[t]) continue;
      worstBefore = std::min(worstBefore, mesh.quality[t]);
      double low = 0.0;
      double high = 0.0;
      angleRangeOf(t, v, mesh.points[v], low, high);
      holdsExtreme = holdsExtreme || low <= range.minDihedral || high >= range.maxDihedral;
    }
    if (holdsExtreme) return false;
    // The balance corrects the flatness of triangles, a small share of their edges: a step longer
    // than the vertex's shortest edge comes from a depth estimate that does not hold there. Where
    // a third label holds an interface triangle, the two functions' difference is the gap between
    // their calibration offsets over a gradient near zero, which would send the corners anywhere.
    double shortest = HUGE_VAL;
    for (int32_t t : mesh.vertexTets[v]) {
      if (!mesh.alive[t]) continue;
      for (int32_t corner : mesh.tets[t]) {
        if (corner != v) shortest = std::min(shortest, (mesh.points[corner] - mesh.points[v]).length());
      }
    }
    if (!(step.length() <= kLongestBalanceStep * shortest)) return false;
    const double floor = std::min(worstBefore, meshWorst);
    // The full step, else half of it, else a quarter.
    for (double fraction : {1.0, 0.5, 0.25}) {
      const Vector3 target = mesh.points[v] + fraction * step;
      bool keeps = true;
      for (int32_t t : mesh.vertexTets[v]) {
        if (!mesh.alive[t]) continue;
        const auto& c = mesh.tets[t];
        Vector3 q[4];
        for (int k = 0; k < 4; ++k) q[k] = c[k] == v ? target : mesh.points[c[k]];
        const double moved = mesh.tetQualityWith(t, v, target);
        if (!(Quarvel::tetDeterminant(q[0], q[1], q[2], q[3]) > 0.0) || moved < floor ||
            (mesh.quality[t] > ImproveConstants::kFlatQuality && !(moved > ImproveConstants::kFlatQuality))) {
          keeps = false;
          break;
        }
        double low = 0.0;
        double high = 0.0;
        angleRangeOf(t, v, target, low, high);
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
      return true;
    }
    return false;
  };
  // Vertex by vertex in index order; with threads, each vertex once the earlier ones around it
  // are done, which commits the same moves.
  std::vector<int32_t> candidates;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    if (weight[v] > 0.0) candidates.push_back(static_cast<int32_t>(v));
  }
  long long moves = 0;
  if (runner.threads() <= 1) {
    for (int32_t v : candidates) {
      if (balanceVertex(v)) ++moves;
    }
    return moves;
  }
  std::vector<char> moved(candidates.size(), 0);
  detail::visitInOrderOfNeighbours(mesh, candidates, &runner,
                                   [&](size_t i) { moved[i] = balanceVertex(candidates[i]) ? 1 : 0; });
  for (char m : moved) moves += m;
  return moves;
}

}  // namespace

ImprovementHandOver::ImprovementHandOver() = default;
ImprovementHandOver::~ImprovementHandOver() = default;

ImprovementStats improveMesh(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain,
                             const ImprovementSettings& settings, ImprovementHandOver* handOver) {
  ImprovementStats stats;
  const Quarvel::ParallelRunner runner(settings.threads);
  auto carry = std::make_unique<ImprovementCarry>(mesh, runner);
  detail::WorkMesh& work = carry->work;
  const Extremes before = measureExtremes(work, runner);
  stats.worstQualityBefore = before.worstQuality;
  stats.minDihedralBefore = before.minDihedral;
  stats.maxDihedralBefore = before.maxDihedral;
  stats.invertedBefore = before.inverted;
  if (settings.enabled && !work.tets.empty()) {
    // The flat tets in box planes go first, so that the vertices are classified without them.
    work.boxPlanes = detail::boxPlaneMasks(work, domain, &runner);
    stats.flatTetsRemoved = detail::removeFlatTetsInBoxPlanes(work);
    carry->rules = detail::classifyVertices(work, domain, &runner);
    carry->domain = domain;
    const std::vector<detail::VertexRule>& rules = carry->rules;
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
      if (settings.junctionsOnMaterials) {
        const long long moves =
            detail::placeJunctionVertices(work, rules, domain, volume, settings, &runner);
        stats.junctionMoves += moves;
        changes += moves;
      }
      // Smoothing first: it is cheap and makes the flips' choices better informed.
      if (settings.smoothing) {
        ImprovementSettings pass = settings;
        if (round >= settings.fullTargetRounds) {
          pass.qualityTarget = std::min(settings.qualityTarget, settings.laterSmoothingTarget);
        }
        const long long moves = detail::smoothingPass(work, rules, volume, pass, &runner);
        stats.vertexMoves += moves;
        changes += moves;
        stats.worstAfterSmoothing.push_back(worstLiveQuality(work, runner));
      }
      if (settings.flips) {
        const detail::FlipCounts flips = detail::flipPass(work, settings, &runner);
        stats.flips23 += flips.flips23;
        stats.edgeRemovals += flips.edgeRemovals;
        changes += flips.flips23 + flips.edgeRemovals;
        stats.worstAfterFlips.push_back(worstLiveQuality(work, runner));
      }
      ++stats.roundsRun;
      if (changes == 0) break;
    }
    // Where tets are still outside the angle bounds, short edges between vertices of one
    // junction (or of one interface) go, and slivers enclosed by other labels take their label,
    // then a flip pass. More rounds of smoothing after them were tried: they moved interface vertices all over the mesh (the
    // junction step tries every junction vertex again at the new worst quality) and lost image
    // components of a few voxels, for no better angle range.
    const detail::VoxelCentres centres = detail::voxelCentresOf(volume, domain);
    for (int pass = 0; settings.collapses && pass < settings.collapsePasses; ++pass) {
      const long long collapsed =
          detail::collapsePass(work, carry->rules, domain, centres, settings.smallestAngle, settings.largestAngle);
      const long long relabelled =
          detail::relabelEnclosedSlivers(work, carry->rules, domain, centres, settings.smallestAngle, settings.largestAngle);
      stats.collapses += collapsed;
      stats.sliversRelabelled += relabelled;
      if (collapsed + relabelled == 0) break;
      // A relabelled sliver's faces toward its new label lie inside one material now; flips move
      // no point, so they keep every voxel centre in its label.
      if (settings.flips) {
        const detail::FlipCounts flips = detail::flipPass(work, settings, &runner);
        stats.flips23 += flips.flips23;
        stats.edgeRemovals += flips.edgeRemovals;
      }
    }
    work.writeBack(mesh);
  }
  const Extremes after = settings.enabled ? measureExtremes(work, runner) : before;
  stats.worstQualityAfter = after.worstQuality;
  stats.minDihedralAfter = after.minDihedral;
  stats.maxDihedralAfter = after.maxDihedral;
  stats.invertedAfter = after.inverted;
  if (handOver != nullptr) {
    carry->extremes = after;
    handOver->carry = std::move(carry);
  }
  return stats;
}

namespace {

bool sameBox(const BoundingBox& a, const BoundingBox& b) {
  return a.minCorner() == b.minCorner() && a.maxCorner() == b.maxCorner();
}

}  // namespace

long long balanceInterfaceVolume(IndexedTetMesh& mesh, const Quarvel::Volume& volume, const BoundingBox& domain,
                                 int threads, ImprovementHandOver* handOver) {
  std::unique_ptr<ImprovementCarry> carry = handOver != nullptr ? std::move(handOver->carry) : nullptr;
  if (mesh.tets.empty()) return 0;
  const Quarvel::ParallelRunner runner(threads);
  if (carry) {
    detail::WorkMesh& work = carry->work;
    // A vertex's rule follows from the labels around it, the box planes it and its neighbours
    // lie on, and the boundary triangles off the box at it. Flips keep the labels around every
    // vertex (they act inside one material, and each corner of a tet they remove is a corner of
    // one they add) and the boundary triangles off the box (they change boundary triangles only
    // in a box plane); moves keep the box planes unless a vertex came within the plane
    // tolerance of one, which the masks tell. Else the vertices are classified again.
    const bool rulesHold = !carry->rules.empty() && sameBox(carry->domain, domain) &&
                           detail::boxPlaneMasks(work, domain, &runner) == work.boxPlanes;
    if (!rulesHold) carry->rules = detail::classifyVertices(work, domain, &runner);
    const long long moves = balanceWorkMesh(work, carry->rules, volume, runner, &carry->extremes);
    work.writeBack(mesh);
    return moves;
  }
  detail::WorkMesh work(mesh, &runner);
  const std::vector<detail::VertexRule> rules = detail::classifyVertices(work, domain, &runner);
  const long long moves = balanceWorkMesh(work, rules, volume, runner);
  work.writeBack(mesh);
  return moves;
}
