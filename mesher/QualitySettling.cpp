// The quality mode's steps after phase 3 of snapping and warping: points of a tet that coincide
// merge onto the one of the lower kind, and each real quadruple point settles where its worst
// stencil tet is best.
#include <algorithm>
#include <utility>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/SnapDetail.h"
#include "mesher/StencilQuality.h"
#include "mesher/SurveyCommit.h"

using namespace SnapDetail;

namespace {

// The merges among a tet's points, all there and some of them on an interface (a tet whose
// points are all lattice vertices keeps its own corners): every pair of different roots at
// exactly the same position, the root of the higher kind following the other one unless both
// are lattice vertices. With link false nothing changes and the answer is 1 when some pair would
// merge; with link true each merge is made as it is found, so that later pairs see the follower's
// new root, and the answer is the number made.
int mergeCoincident(TetPoints& points, bool link) {
  bool interfaceCrosses = false;
  for (int i = 0; i < kInterfacePointCount; ++i) {
    if (points.held[i] == nullptr) return 0;
    interfaceCrosses = interfaceCrosses || points.root[i]->order != 0;
  }
  if (!interfaceCrosses) return 0;
  int merged = 0;
  for (int i = 0; i < kInterfacePointCount; ++i) {
    for (int j = i + 1; j < kInterfacePointCount; ++j) {
      Vertex* a = points.root[i];
      Vertex* b = points.root[j];
      if (a == b || !(a->pos == b->pos)) continue;
      Vertex* follower = a->order >= b->order ? a : b;
      Vertex* leader = follower == a ? b : a;
      if (follower->order == 0) continue;
      if (!link) return 1;
      follower->snappedTo = leader;
      ++merged;
      // The follower was a root, so exactly the points whose root it was now have the leader's.
      for (Vertex*& root : points.root) {
        if (root == follower) root = leader;
      }
    }
  }
  return merged;
}

// For a tet with a corner outside the box: the mean of the distinct roots of its inner corners
// (when inner is true) and of the box-exit cuts on the edges to the outer corner, a point of the
// tet's part inside the box. The tet's own centroid may lie outside the box, and when inner
// corners have been warped onto the box surface every place on the way to it can lie on that
// surface, in line with them, where their stencil tets are flat.
Vector3 boxPartCentroid(Vertex* const points[kInterfacePointCount], bool inner) {
  const Vertex* seen[8];
  int count = 0;
  Vector3 sum(0.0, 0.0, 0.0);
  auto add = [&](const Vertex* point) {
    const Vertex* root = point->root();
    for (int k = 0; k < count; ++k) {
      if (seen[k] == root) return;
    }
    seen[count++] = root;
    sum += root->pos;
  };
  for (int corner = 0; corner < 4 && inner; ++corner) {
    if (!points[corner]->exterior) add(points[corner]);
  }
  for (int edge = 0; edge < 6; ++edge) {
    const bool outerA = points[EDGE_VERTS[edge][0]]->exterior;
    const bool outerB = points[EDGE_VERTS[edge][1]]->exterior;
    if (outerA != outerB) add(points[kFirstCutPoint + edge]);
  }
  return (1.0 / count) * sum;
}

Vector3 innerCentroid(Vertex* const points[kInterfacePointCount]) { return boxPartCentroid(points, true); }
Vector3 exitCutCentroid(Vertex* const points[kInterfacePointCount]) { return boxPartCentroid(points, false); }

}  // namespace

int ConformingMesher::mergeCoincidentPoints() {
  // A merge links a root to another at the same position, so every root keeps its position,
  // two roots once the same stay the same and orders only fall: a tet without a pair to merge
  // when it is surveyed has none at its turn, and is passed over there.
  const Quarvel::ParallelRunner workers(threads);
  int merged = 0;
  Quarvel::surveyThenCommit<char>(
      workers, mesh->tets.size(), surveyChunks,
      [&](size_t i) {
        TetPoints points;
        readTetPoints(mesh, mesh->tets[i], points);
        return static_cast<char>(mergeCoincident(points, false));
      },
      [&](size_t i, char mayMerge) {
        if (!mayMerge) return;
        TetPoints points;
        readTetPoints(mesh, mesh->tets[i], points);
        merged += mergeCoincident(points, true);
      });
  return merged;
}

int ConformingMesher::settleQuadruplePoints() {
  // A tet's search reads its own points and moves only its own quadruple point's root. The other
  // points of a tet have roots of a lower kind (snaps and merges only ever go to a lower kind or
  // the same), so the searches of tets with different roots are independent and are made on the
  // workers; tets that share a root search one after another, in tet order.
  const Quarvel::ParallelRunner workers(threads);
  std::vector<Tet*> holders;
  std::vector<std::pair<const Vertex*, size_t>> byRoot;  // (root, place in holders)
  Quarvel::surveyThenCommit<char>(
      workers, mesh->tets.size(), surveyChunks, [&](size_t i) { return isRealQuad(mesh->tets[i]->quad) ? 1 : 0; },
      [&](size_t i, char real) {
        if (!real) return;
        byRoot.emplace_back(mesh->tets[i]->quad->root(), holders.size());
        holders.push_back(mesh->tets[i]);
      });
  // Pairs are distinct, so the sort leaves one order.
  workers.sort(byRoot.begin(), byRoot.end(), std::less<std::pair<const Vertex*, size_t>>());
  std::vector<size_t> groups;  // where each root's stretch of byRoot begins, then its end
  for (size_t k = 0; k < byRoot.size(); ++k) {
    if (k == 0 || byRoot[k].first != byRoot[k - 1].first) groups.push_back(k);
  }
  groups.push_back(byRoot.size());
  std::vector<char> moved(holders.size(), 0);
  workers.forEach(groups.size() - 1, MesherConstants::kThreadGrain, [&](size_t g) {
    for (size_t k = groups[g]; k < groups[g + 1]; ++k) {
      moved[byRoot[k].second] = settleQuadruplePoint(holders[byRoot[k].second]) ? 1 : 0;
    }
  });
  int count = 0;
  for (char m : moved) count += m;
  return count;
}

bool ConformingMesher::settleQuadruplePoint(Tet* t) {
  // Where the point may go, as fractions of the way to a target.
  static constexpr double kSteps[] = {0.0, 0.125, 0.25, 0.5, 0.75, 1.0};
  const BoundingBox& box = volume->bounds();
  Vertex* points[kInterfacePointCount];
  mesh->getTetInterfacePoints(t, points);
  bool complete = true;
  for (Vertex* point : points) complete = complete && point != nullptr;
  if (!complete) return false;
  Vertex* quad = t->quad->root();
  const Vector3 start = quad->pos;
  bool outerCorner = false;
  for (Vertex* corner : t->verts) outerCorner = outerCorner || corner->exterior;

  double best = -2.0;
  Vector3 bestPlace = start;
  // The places on the way from the start to target; a later place must do clearly better, so
  // that a point already well placed stays.
  auto search = [&](const Vector3& target) {
    for (double step : kSteps) {
      quad->pos = start + step * (target - start);
      // Beside a corner outside the box a target may lie outside too, where no material goes.
      if (outerCorner && step != 0.0 && !box.contains(quad->pos)) continue;
      const double worst = worstStencilAngle(points);
      if (worst > best + 1e-9) {
        best = worst;
        bestPlace = quad->pos;
      }
    }
  };
  if (!outerCorner) {
    search(cornerCentroid(t));
  } else {
    // The point lies on the mesh's boundary, which the stencil tets of the outer corner leave
    // off: toward the mean of the box-exit cuts it stays on the box face they share. Only when
    // no place there gives positive stencil tets does it go into the tet.
    search(exitCutCentroid(points));
    if (!(best > 0.0)) search(innerCentroid(points));
  }
  quad->pos = bestPlace;
  return !(bestPlace == start);
}
