// Stray pieces by rounds over the mesh's components: the small ones are tested for voxel centres
// of their label, then look across their faces through the tets around their vertices (the
// connectivity never changes, so that table is built once).
#include "fidelity/StrayPieces.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fidelity/TetVoxels.h"
#include "geometry/ParallelRunner.h"

namespace Quarvel {

namespace {

// True when tet t holds a voxel centre of its own label, inside or on its boundary.
bool holdsVoxelCentre(const LabelGrid& grid, const std::array<double, 3>& spacing, const IndexedTetMesh& mesh,
                      size_t t) {
  return TetVoxels::visitHeldCentres(grid.size, grid.materialOf, mesh.labels[t], spacing, mesh, t,
                                     [](int64_t) { return true; });
}

}  // namespace

RelabelledPieces relabelStrayPieces(const LabelGrid& grid, const std::array<double, 3>& spacing, IndexedTetMesh& mesh,
                                    int threads, int32_t maximumTets) {
  RelabelledPieces relabelled;
  const size_t tets = mesh.tets.size();
  if (tets == 0 || maximumTets <= 0) return relabelled;
  const TetVoxels::VertexTets vertexTets(mesh, ParallelRunner(threads), [](int32_t) { return true; });
  const auto across = [&](size_t t, int skip) { return vertexTets.across(mesh, t, skip); };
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
