#include "meshing/BoxSurface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "fidelity/TetVoxels.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/ParallelRunner.h"
#include "geometry/Vector3.h"
#include "improve/Constants.h"
#include "improve/TetQuality.h"

namespace {

// Sides of the box as bits: 2 * axis for its lower side, 2 * axis + 1 for its upper one.
using Sides = uint8_t;

double sidePlane(const BoundingBox& box, int side) {
  const int axis = side / 2;
  return (side % 2 == 0) ? box.origin[axis] : box.maxCorner()[axis];
}

Sides sidesWithinReach(const Vector3& p, const BoundingBox& box, double reach) {
  Sides sides = 0;
  for (int side = 0; side < 6; ++side) {
    if (std::abs(p[side / 2] - sidePlane(box, side)) <= reach) sides |= static_cast<Sides>(1u << side);
  }
  return sides;
}

// The quality of a 12 degree dihedral angle: a move may take a tet down to it, or to half its own
// quality when that is lower (the mesher's tets before improvement reach a few degrees, and a
// tenth of a voxel's move along a side changes them by little; the improvement stage follows).
const double kKeptQuality = std::sin(12.0 * M_PI / 180.0);
constexpr double kKeptShare = 0.5;

struct SurfaceCandidate {
  std::array<int32_t, 3> corners;  // sorted: equal for the two sides of an inner face
  int32_t tet;
  int8_t opposite;  // slot of the tet's corner not on the face
};

// The side each outer face looks out of, ORed into its corners. Only faces whose three corners
// are all within reach of one common side can count, so only those are gathered and matched.
std::vector<Sides> surfaceSides(const IndexedTetMesh& mesh, const std::vector<Sides>& near) {
  std::vector<SurfaceCandidate> faces;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const auto& c = mesh.tets[t];
    for (int8_t opposite = 0; opposite < 4; ++opposite) {
      Sides common = 0x3f;
      std::array<int32_t, 3> corners{};
      int n = 0;
      for (int j = 0; j < 4; ++j) {
        if (j == opposite) continue;
        common &= near[c[j]];
        corners[n++] = c[j];
      }
      if (common == 0) continue;
      std::sort(corners.begin(), corners.end());
      faces.push_back({corners, static_cast<int32_t>(t), opposite});
    }
  }
  std::sort(faces.begin(), faces.end(), [](const SurfaceCandidate& a, const SurfaceCandidate& b) {
    return a.corners < b.corners || (a.corners == b.corners && a.tet < b.tet);
  });
  std::vector<Sides> wanted(mesh.points.size(), 0);
  for (size_t i = 0; i < faces.size();) {
    size_t j = i + 1;
    while (j < faces.size() && faces[j].corners == faces[i].corners) ++j;
    if (j == i + 1) {
      const SurfaceCandidate& face = faces[i];
      const auto& c = mesh.tets[face.tet];
      const Vector3& a = mesh.points[face.corners[0]];
      Vector3 normal = (mesh.points[face.corners[1]] - a).cross(mesh.points[face.corners[2]] - a);
      if (normal.dot(mesh.points[c[face.opposite]] - a) > 0.0) normal = normal * -1.0;
      int axis = 0;
      for (int k = 1; k < 3; ++k) {
        if (std::abs(normal[k]) > std::abs(normal[axis])) axis = k;
      }
      const int side = 2 * axis + (normal[axis] > 0.0 ? 1 : 0);
      const Sides bit = static_cast<Sides>(1u << side);
      if ((near[face.corners[0]] & near[face.corners[1]] & near[face.corners[2]] & bit) != 0) {
        for (int32_t v : face.corners) wanted[v] |= bit;
      }
    }
    i = j;
  }
  return wanted;
}

// Removes the tets marked, and the points no tet uses any more, keeping the order of the others.
void dropTets(IndexedTetMesh& mesh, const std::vector<bool>& removed) {
  size_t kept = 0;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (removed[t]) continue;
    mesh.tets[kept] = mesh.tets[t];
    mesh.labels[kept] = mesh.labels[t];
    ++kept;
  }
  mesh.tets.resize(kept);
  mesh.labels.resize(kept);
  std::vector<int32_t> renumbered(mesh.points.size(), -1);
  for (const auto& c : mesh.tets) {
    for (int32_t v : c) renumbered[v] = 0;
  }
  int32_t next = 0;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    if (renumbered[v] < 0) continue;
    renumbered[v] = next;
    mesh.points[next++] = mesh.points[v];
  }
  mesh.points.resize(static_cast<size_t>(next));
  for (auto& c : mesh.tets) {
    for (int32_t& v : c) v = renumbered[v];
  }
}

}  // namespace

BoxSurfaceMoves putSurfaceOnBox(IndexedTetMesh& mesh, const BoundingBox& box, double reach) {
  BoxSurfaceMoves moves;
  std::vector<Sides> near(mesh.points.size());
  for (size_t v = 0; v < mesh.points.size(); ++v) near[v] = sidesWithinReach(mesh.points[v], box, reach);
  std::vector<Sides> wanted = surfaceSides(mesh, near);
  near = std::vector<Sides>();

  auto targetOf = [&mesh, &wanted, &box](int32_t v) {
    Vector3 target = mesh.points[v];
    for (int side = 0; side < 6; ++side) {
      if ((wanted[v] >> side) & 1u) target[side / 2] = sidePlane(box, side);
    }
    return target;
  };
  std::vector<int32_t> movable;
  for (size_t v = 0; v < wanted.size(); ++v) {
    const Sides w = wanted[v];
    // Both sides of one axis: a box thinner than the reach, where no one place would do.
    const bool opposite = ((w & 0x03) == 0x03) || ((w & 0x0c) == 0x0c) || ((w & 0x30) == 0x30);
    if (w == 0 || opposite) continue;
    ++moves.surfaceVertices;
    if (!(targetOf(static_cast<int32_t>(v)) == mesh.points[v])) movable.push_back(static_cast<int32_t>(v));
  }
  if (movable.empty()) return moves;

  // The tets at every vertex, and through them the tet across a face.
  const Quarvel::TetVoxels::VertexTets around(mesh, Quarvel::ParallelRunner(1), [](int32_t) { return true; });

  auto quality = [&mesh](const std::array<int32_t, 4>& c) {
    return tetQuality(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]);
  };
  // A tet with all four corners in one side's plane has no volume left: the vertex moved in
  // from a bump beyond the box, or onto a tet that stood on the side from inside.
  auto inOneSide = [&mesh, &box](const std::array<int32_t, 4>& c) {
    for (int side = 0; side < 6; ++side) {
      const double plane = sidePlane(box, side);
      bool all = true;
      for (int32_t v : c) all = all && mesh.points[v][side / 2] == plane;
      if (all) return true;
    }
    return false;
  };
  std::vector<bool> removed(mesh.tets.size(), false);
  // A flattened tet goes only where every tet across its faces lies in the box: a tet beyond a
  // side next to it (a bump of two layers, or a neighbour refused) would overlap the faces it
  // leaves open.
  auto besideOnlyInsideTets = [&](const std::vector<int32_t>& flattened) {
    const Vector3 low = box.origin;
    const Vector3 high = box.maxCorner();
    for (int32_t f : flattened) {
      for (int skip = 0; skip < 4; ++skip) {
        const int32_t t = around.across(mesh, static_cast<size_t>(f), skip);
        if (t < 0 || removed[t] || std::find(flattened.begin(), flattened.end(), t) != flattened.end()) continue;
        for (int32_t x : mesh.tets[t]) {
          const Vector3& q = mesh.points[x];
          for (int axis = 0; axis < 3; ++axis) {
            if (q[axis] < low[axis] || q[axis] > high[axis]) return false;
          }
        }
      }
    }
    return true;
  };
  std::vector<bool> done(movable.size(), false);
  std::vector<double> before;
  std::vector<int32_t> flattened;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < movable.size(); ++i) {
      if (done[i]) continue;
      const int32_t v = movable[i];
      const Vector3 from = mesh.points[v];
      const Vector3 target = targetOf(v);
      before.clear();
      double worstBefore = HUGE_VAL;
      const int32_t begin = around.first[v];
      const int32_t end = around.first[v + 1];
      for (int32_t k = begin; k < end; ++k) {
        const int32_t t = around.around[k];
        before.push_back(removed[t] ? 0.0 : quality(mesh.tets[t]));
        if (!removed[t]) worstBefore = std::min(worstBefore, before.back());
      }
      mesh.points[v] = target;
      flattened.clear();
      // Every tet stays positive; and either each keeps most of its quality, or the worst of them
      // comes out better than the worst before (a dent's own slivers often are that worst).
      bool positive = true;
      bool eachKept = true;
      double worstAfter = HUGE_VAL;
      for (int32_t k = begin; k < end && positive; ++k) {
        const int32_t t = around.around[k];
        if (removed[t]) continue;
        if (inOneSide(mesh.tets[t])) {
          flattened.push_back(t);
          continue;
        }
        const double after = quality(mesh.tets[t]);
        positive = after > ImproveConstants::kFlatQuality;
        eachKept = eachKept && after >= std::min(kKeptShare * before[k - begin], kKeptQuality);
        worstAfter = std::min(worstAfter, after);
      }
      const bool kept = positive && (eachKept || worstAfter > worstBefore) &&
                        (flattened.empty() || besideOnlyInsideTets(flattened));
      if (kept) {
        done[i] = true;
        ++moves.moved;
        for (int32_t t : flattened) removed[t] = true;
        moves.removedTets += static_cast<int64_t>(flattened.size());
      } else {
        mesh.points[v] = from;
      }
    }
  }
  if (moves.removedTets > 0) dropTets(mesh, removed);
  moves.refused = static_cast<int64_t>(std::count(done.begin(), done.end(), false));
  return moves;
}
