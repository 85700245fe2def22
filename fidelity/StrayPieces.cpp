// Stray pieces by rounds over the mesh's components: the small ones are tested for voxel centres
// of their label, then look across their faces through the tets around their vertices (the
// connectivity never changes, so that table is built once).
#include "fidelity/StrayPieces.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace Quarvel {

namespace {

double orient(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return (b - a).dot((c - a).cross(d - a));
}

// True when tet t holds a voxel centre of its own label, inside or on its boundary.
bool holdsVoxelCentre(const LabelGrid& grid, const std::array<double, 3>& spacing, const IndexedTetMesh& mesh,
                      size_t t) {
  const std::array<int32_t, 4>& c = mesh.tets[t];
  const Vector3 p[4] = {mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
  int64_t first[3], last[3];
  for (int a = 0; a < 3; ++a) {
    const double low = std::min({p[0][a], p[1][a], p[2][a], p[3][a]});
    const double high = std::max({p[0][a], p[1][a], p[2][a], p[3][a]});
    // Centres at (i + 0.5) spacing.
    first[a] = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(low / spacing[a] - 0.5)));
    last[a] = std::min<int64_t>(grid.size[a] - 1, static_cast<int64_t>(std::floor(high / spacing[a] - 0.5)));
  }
  const double sign = orient(p[0], p[1], p[2], p[3]) < 0 ? -1.0 : 1.0;
  for (int64_t k = first[2]; k <= last[2]; ++k) {
    for (int64_t j = first[1]; j <= last[1]; ++j) {
      for (int64_t i = first[0]; i <= last[0]; ++i) {
        if (grid.materialOf[i + grid.size[0] * (j + grid.size[1] * k)] != mesh.labels[t]) continue;
        const Vector3 x((i + 0.5) * spacing[0], (j + 0.5) * spacing[1], (k + 0.5) * spacing[2]);
        if (sign * orient(x, p[1], p[2], p[3]) >= 0 && sign * orient(p[0], x, p[2], p[3]) >= 0 &&
            sign * orient(p[0], p[1], x, p[3]) >= 0 && sign * orient(p[0], p[1], p[2], x) >= 0) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

RelabelledPieces relabelStrayPieces(const LabelGrid& grid, const std::array<double, 3>& spacing, IndexedTetMesh& mesh,
                                    int threads, int32_t maximumTets) {
  RelabelledPieces relabelled;
  const size_t tets = mesh.tets.size();
  if (tets == 0 || maximumTets <= 0) return relabelled;
  // The tets around each vertex.
  std::vector<int32_t> firstTet(mesh.points.size() + 1, 0);
  for (const auto& tet : mesh.tets) {
    for (const int32_t v : tet) ++firstTet[static_cast<size_t>(v) + 1];
  }
  std::partial_sum(firstTet.begin(), firstTet.end(), firstTet.begin());
  std::vector<int32_t> around(static_cast<size_t>(firstTet.back()));
  {
    std::vector<int32_t> next(firstTet.begin(), firstTet.end() - 1);
    for (size_t t = 0; t < tets; ++t) {
      for (const int32_t v : mesh.tets[t]) around[static_cast<size_t>(next[v]++)] = static_cast<int32_t>(t);
    }
  }
  // The tet across the face of t opposite corner skip, or -1 on the mesh's boundary.
  const auto across = [&](size_t t, int skip) {
    const std::array<int32_t, 4>& c = mesh.tets[t];
    const int32_t u0 = c[(skip + 1) % 4], u1 = c[(skip + 2) % 4], u2 = c[(skip + 3) % 4];
    for (int32_t a = firstTet[u0]; a < firstTet[u0 + 1]; ++a) {
      const int32_t other = around[static_cast<size_t>(a)];
      if (other == static_cast<int32_t>(t)) continue;
      const std::array<int32_t, 4>& d = mesh.tets[other];
      const auto has = [&d](int32_t v) { return d[0] == v || d[1] == v || d[2] == v || d[3] == v; };
      if (has(u1) && has(u2)) return other;
    }
    return int32_t{-1};
  };
  const auto ours = [&grid](int32_t label) { return label >= 0 && label < grid.materials; };
  std::vector<int64_t> votes(static_cast<size_t>(std::max(0, grid.materials)));
  // Pieces found to hold a voxel centre keep it, so they are not tested again; their tets are
  // marked instead, as the pieces are numbered anew every round.
  std::vector<uint8_t> holds(tets, 0);
  for (;;) {
    const MeshComponents pieces = findMeshComponents(mesh, threads);
    // The tets of each small piece, in tet order.
    std::vector<int32_t> smallIndex(pieces.material.size(), -1);
    std::vector<std::vector<int32_t>> members;
    for (size_t c = 0; c < pieces.material.size(); ++c) {
      if (pieces.tets[c] <= maximumTets && ours(pieces.material[c])) {
        smallIndex[c] = static_cast<int32_t>(members.size());
        members.emplace_back();
      }
    }
    if (members.empty()) break;
    for (size_t t = 0; t < tets; ++t) {
      const int32_t s = smallIndex[static_cast<size_t>(pieces.componentOf[t])];
      if (s >= 0) members[static_cast<size_t>(s)].push_back(static_cast<int32_t>(t));
    }
    // Which small pieces are stray: none of their tets holds a centre of their label.
    std::vector<uint8_t> stray(members.size(), 0);
    for (size_t s = 0; s < members.size(); ++s) {
      bool found = false;
      for (const int32_t t : members[s]) found = found || holds[t] != 0 || holdsVoxelCentre(grid, spacing, mesh, t);
      if (found) {
        for (const int32_t t : members[s]) holds[t] = 1;
      } else {
        stray[s] = 1;
      }
    }
    const auto isStray = [&](int32_t t) {
      const int32_t s = smallIndex[static_cast<size_t>(pieces.componentOf[static_cast<size_t>(t)])];
      return s >= 0 && stray[static_cast<size_t>(s)] != 0;
    };
    // Every label is chosen from the labels this round started with, then all are set.
    std::vector<std::pair<size_t, int32_t>> chosen;
    for (size_t s = 0; s < members.size(); ++s) {
      if (stray[s] == 0) continue;
      std::fill(votes.begin(), votes.end(), 0);
      for (const int32_t t : members[s]) {
        for (int skip = 0; skip < 4; ++skip) {
          const int32_t other = across(static_cast<size_t>(t), skip);
          if (other < 0 || isStray(other)) continue;
          const int32_t label = mesh.labels[other];
          if (ours(label)) ++votes[static_cast<size_t>(label)];
        }
      }
      const auto best = std::max_element(votes.begin(), votes.end());
      if (*best > 0) chosen.emplace_back(s, static_cast<int32_t>(best - votes.begin()));
    }
    if (chosen.empty()) break;
    for (const auto& [s, label] : chosen) {
      for (const int32_t t : members[s]) mesh.labels[t] = label;
      ++relabelled.pieces;
      relabelled.tets += static_cast<int64_t>(members[s].size());
    }
  }
  return relabelled;
}

}  // namespace Quarvel
