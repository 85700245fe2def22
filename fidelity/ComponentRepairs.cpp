// Bridges by a cheapest-path search over the tets across faces, from each smaller piece of a split
// image component to any other piece of it, through the tets the rules allow; cuts by a flood of
// each merged piece from its linked tets, two sides meeting where the cut goes. The links of tets
// to image components are those of compareComponents (voxel centres held, and the voxel holding the
// centroid).
#include "fidelity/ComponentRepairs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fidelity/TetVoxels.h"
#include "geometry/ParallelRunner.h"

namespace Quarvel {

namespace {

constexpr int32_t kNone = -1;
// Tets a search may take from its queue before it gives up: a bridge lies within a voxel or two of
// its piece, a few hundred tets at most.
constexpr size_t kSearchedTets = 4096;
// A tet whose centroid lies in a voxel of the component costs this share of its volume: taking it
// follows the image.
constexpr double kInsideShare = 0.25;
// Every tet of a path costs this many voxels besides its volume, so that of two paths of one
// volume the shorter wins.
constexpr double kTetCost = 0.01;
// A search starts at the tets whose centroids lie within this many voxels (on every axis) of a
// voxel holding a tet of another piece of the component: within one voxel the speckled volume got
// 103 of the 116 bridges it gets within two.
constexpr int64_t kReach = 2;

int32_t findGroup(std::vector<int32_t>& parent, int32_t a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

// The voxel holding point x of the grid's frame, clamped into the grid.
int64_t voxelAt(const LabelGrid& grid, const std::array<double, 3>& spacing, const Vector3& x) {
  int64_t at[3];
  for (int a = 0; a < 3; ++a) {
    at[a] = std::min<int64_t>(grid.size[a] - 1, std::max<int64_t>(0, static_cast<int64_t>(std::floor(x[a] / spacing[a]))));
  }
  return at[0] + grid.size[0] * (at[1] + grid.size[1] * at[2]);
}

Vector3 centroidOf(const IndexedTetMesh& mesh, size_t t) {
  const std::array<int32_t, 4>& c = mesh.tets[t];
  return (mesh.points[c[0]] + mesh.points[c[1]] + mesh.points[c[2]] + mesh.points[c[3]]) * 0.25;
}

double volumeOf(const IndexedTetMesh& mesh, size_t t) {
  const std::array<int32_t, 4>& c = mesh.tets[t];
  return std::fabs(TetVoxels::orient(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]])) / 6.0;
}

// Whether label is a material of the grid that chosen holds (every one when chosen is empty).
bool chosenLabel(const LabelGrid& grid, const std::vector<bool>& chosen, int32_t label) {
  return label >= 0 && label < grid.materials &&
         (chosen.empty() || (static_cast<size_t>(label) < chosen.size() && chosen[static_cast<size_t>(label)]));
}

// Whether a repair has anything to work on.
bool worthRepairing(const LabelGrid& grid, const IndexedTetMesh& mesh, int32_t maximumTets) {
  return !mesh.tets.empty() && maximumTets > 0 && grid.voxelCount() > 0;
}

// The tet across each face, looked up once each: the searches ask for the same faces again and
// again, and the connectivity never changes.
class FacesAcross {
 public:
  FacesAcross(const IndexedTetMesh& tetMesh, const TetVoxels::VertexTets& tetsAround)
      : mesh(tetMesh), vertexTets(tetsAround), known(tetMesh.tets.size(), {kUnknown, kUnknown, kUnknown, kUnknown}) {}
  int32_t operator()(int32_t t, int skip) {
    int32_t& slot = known[static_cast<size_t>(t)][skip];
    if (slot == kUnknown) slot = vertexTets.across(mesh, static_cast<size_t>(t), skip);
    return slot;
  }

 private:
  static constexpr int32_t kUnknown = -2;
  const IndexedTetMesh& mesh;
  const TetVoxels::VertexTets& vertexTets;
  std::vector<std::array<int32_t, 4>> known;
};

// The tets around each vertex and the tets across faces, made once for the cuts and the bridges.
struct MeshFaces {
  TetVoxels::VertexTets vertexTets;
  FacesAcross across;
  MeshFaces(const IndexedTetMesh& mesh, const ParallelRunner& runner)
      : vertexTets(mesh, runner, [](int32_t) { return true; }), across(mesh, vertexTets) {}
};

// Each tet's links to the image components of its label, as compareComponents counts them: the
// voxel holding its centroid and the centres it holds (two at most are kept: a third only says
// more of a merge); whether it holds a centre of its label, and one such centre; and the links of
// the mesh's components.
struct TetLinks {
  ImageComponents image;
  MeshComponents pieces;
  std::vector<std::array<int32_t, 2>> links;
  std::vector<uint8_t> holdsOwn;
  std::vector<int64_t> heldVoxel;
  // (image component, piece) once each, sorted; and the image components of each piece, sorted.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  std::vector<std::vector<int32_t>> componentsOfPiece;

  TetLinks(const LabelGrid& grid, const std::array<double, 3>& spacing, const IndexedTetMesh& mesh,
           const ParallelRunner& runner) {
    const size_t tets = mesh.tets.size();
    runner.both([&] { image = findImageComponents(grid, runner.threads()); },
                [&] { pieces = findMeshComponents(mesh, runner.threads()); });
    links.assign(tets, {kNone, kNone});
    holdsOwn.assign(tets, 0);
    heldVoxel.assign(tets, -1);
    constexpr size_t kTetsPerRange = 1024;
    runner.forEach(tets, kTetsPerRange, [&](size_t t) {
      const int32_t label = mesh.labels[t];
      if (!(label >= 0 && label < grid.materials)) return;
      std::array<int32_t, 2>& link = links[t];
      const auto add = [&link](int32_t component) {
        if (link[0] == kNone || link[0] == component) {
          link[0] = component;
        } else if (link[1] == kNone) {
          link[1] = component;
        }
      };
      const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, t));
      if (grid.materialOf[v] == label) add(image.componentOf[static_cast<size_t>(v)]);
      TetVoxels::visitHeldCentres(grid.size, grid.materialOf, label, spacing, mesh, t, [&](int64_t w) {
        holdsOwn[t] = 1;
        if (heldVoxel[t] < 0) heldVoxel[t] = w;
        add(image.componentOf[static_cast<size_t>(w)]);
        return false;
      });
    });
    componentsOfPiece.assign(pieces.material.size(), {});
    for (size_t t = 0; t < tets; ++t) {
      for (const int32_t c : links[t]) {
        if (c != kNone) pairs.emplace_back(c, pieces.componentOf[t]);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const auto& [c, p] : pairs) componentsOfPiece[static_cast<size_t>(p)].push_back(c);
    for (auto& list : componentsOfPiece) std::sort(list.begin(), list.end());
  }
};

// The mesh's faces, made the first time they are asked for.
using FacesOf = std::function<MeshFaces&()>;

PieceRepairs bridgeSplitPieces(const LabelGrid& grid, const std::array<double, 3>& spacing, IndexedTetMesh& mesh,
                               TetLinks& linked, const FacesOf& facesOf, const std::vector<bool>& bridged,
                               int32_t maximumTets, double maximumVoxels) {
  PieceRepairs result;
  const size_t tets = mesh.tets.size();
  const auto ours = [&grid](int32_t label) { return label >= 0 && label < grid.materials; };
  const auto joined = [&](int32_t label) { return chosenLabel(grid, bridged, label); };
  const ImageComponents& image = linked.image;
  const MeshComponents& pieces = linked.pieces;
  const size_t pieceCount = pieces.material.size();
  std::vector<uint8_t>& holdsOwn = linked.holdsOwn;
  const std::vector<int64_t>& heldVoxel = linked.heldVoxel;
  const std::vector<std::vector<int32_t>>& componentsOfPiece = linked.componentsOfPiece;
  const std::vector<std::pair<int32_t, int32_t>>& pairs = linked.pairs;

  // The tets of every piece that a split component links to, in tet order.
  std::vector<uint8_t> splitPiece(pieceCount, 0);
  std::vector<int32_t> splitComponents;
  for (size_t a = 0; a < pairs.size();) {
    size_t b = a;
    while (b < pairs.size() && pairs[b].first == pairs[a].first) ++b;
    if (b - a > 1 && joined(image.material[static_cast<size_t>(pairs[a].first)])) {
      splitComponents.push_back(pairs[a].first);
      for (size_t q = a; q < b; ++q) splitPiece[static_cast<size_t>(pairs[q].second)] = 1;
    }
    a = b;
  }
  if (splitComponents.empty()) return result;
  std::vector<std::vector<int32_t>> members(pieceCount);
  for (size_t t = 0; t < tets; ++t) {
    const int32_t p = pieces.componentOf[t];
    if (splitPiece[static_cast<size_t>(p)] != 0) members[static_cast<size_t>(p)].push_back(static_cast<int32_t>(t));
  }

  // The pieces of the tets of a label whose centroids lie in each voxel of that label, or that
  // hold its centre: two at most, a third marks the voxel as holding more.
  constexpr int32_t kMore = -2;
  std::vector<std::array<int32_t, 2>> piecesAt(static_cast<size_t>(grid.voxelCount()), {kNone, kNone});
  const auto addPieceAt = [&piecesAt](int64_t v, int32_t piece) {
    std::array<int32_t, 2>& at = piecesAt[static_cast<size_t>(v)];
    if (at[0] == kNone || at[0] == piece) {
      at[0] = piece;
    } else if (at[1] == kNone || at[1] == piece) {
      at[1] = piece;
    } else {
      at[1] = kMore;
    }
  };
  for (size_t t = 0; t < tets; ++t) {
    if (splitPiece[static_cast<size_t>(pieces.componentOf[t])] == 0) continue;
    const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, t));
    if (grid.materialOf[v] == mesh.labels[t]) addPieceAt(v, pieces.componentOf[t]);
    if (heldVoxel[t] >= 0) addPieceAt(heldVoxel[t], pieces.componentOf[t]);
  }
  MeshFaces& faces = facesOf();
  const TetVoxels::VertexTets& vertexTets = faces.vertexTets;
  const auto across = [&faces](int32_t t, int skip) { return faces.across(t, skip); };
  std::vector<int32_t> pieceOf = pieces.componentOf;
  std::vector<int32_t> group(pieceCount);
  std::iota(group.begin(), group.end(), 0);
  const double voxelVolume = spacing[0] * spacing[1] * spacing[2];

  // Whether the tets of t's label that share a face with t stay joined through faces without it,
  // among the tets around t's corners.
  const auto leavesItsLabelJoined = [&](int32_t t) {
    const int32_t label = mesh.labels[t];
    std::vector<int32_t> neighbours;
    for (int skip = 0; skip < 4; ++skip) {
      const int32_t other = across(t, skip);
      if (other >= 0 && mesh.labels[other] == label) neighbours.push_back(other);
    }
    if (neighbours.size() < 2) return true;
    std::vector<int32_t> around;
    for (const int32_t v : mesh.tets[t]) {
      for (int32_t a = vertexTets.first[v]; a < vertexTets.first[v + 1]; ++a) {
        const int32_t other = vertexTets.around[static_cast<size_t>(a)];
        if (other != t && mesh.labels[other] == label) around.push_back(other);
      }
    }
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());
    std::vector<uint8_t> reached(around.size(), 0);
    const auto slot = [&around](int32_t x) {
      const auto at = std::lower_bound(around.begin(), around.end(), x);
      return at != around.end() && *at == x ? static_cast<int64_t>(at - around.begin()) : int64_t{-1};
    };
    std::vector<int32_t> stack = {neighbours[0]};
    reached[static_cast<size_t>(slot(neighbours[0]))] = 1;
    while (!stack.empty()) {
      const int32_t x = stack.back();
      stack.pop_back();
      for (int skip = 0; skip < 4; ++skip) {
        const int32_t y = across(x, skip);
        if (y < 0) continue;
        const int64_t s = slot(y);
        if (s >= 0 && reached[static_cast<size_t>(s)] == 0) {
          reached[static_cast<size_t>(s)] = 1;
          stack.push_back(y);
        }
      }
    }
    return std::all_of(neighbours.begin(), neighbours.end(),
                       [&](int32_t n) { return reached[static_cast<size_t>(slot(n))] != 0; });
  };

  for (const int32_t component : splitComponents) {
    const int32_t label = image.material[static_cast<size_t>(component)];
    const auto linkedHere = [&](int32_t p) {
      const std::vector<int32_t>& list = componentsOfPiece[static_cast<size_t>(p)];
      return std::binary_search(list.begin(), list.end(), component);
    };
    std::vector<int32_t> own;
    for (size_t p = 0; p < pieceCount; ++p) {
      if (splitPiece[p] != 0 && linkedHere(static_cast<int32_t>(p))) own.push_back(static_cast<int32_t>(p));
    }
    // The largest piece first; the others, largest first, are bridged to any piece of another group.
    std::stable_sort(own.begin(), own.end(), [&](int32_t a, int32_t b) { return pieces.tets[a] > pieces.tets[b]; });
    // Whether a tet of another label may join the label here.
    const auto takeable = [&](int32_t t) {
      if (!ours(mesh.labels[t]) || mesh.labels[t] == label || holdsOwn[t] != 0) return false;
      const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
      if (grid.materialOf[v] == label && image.componentOf[static_cast<size_t>(v)] != component) return false;
      const bool foreign = TetVoxels::visitHeldCentres(
          grid.size, grid.materialOf, label, spacing, mesh, static_cast<size_t>(t),
          [&](int64_t w) { return image.componentOf[static_cast<size_t>(w)] != component; });
      if (foreign) return false;
      for (int skip = 0; skip < 4; ++skip) {
        const int32_t other = across(t, skip);
        if (other < 0 || mesh.labels[other] != label) continue;
        const std::vector<int32_t>& list = componentsOfPiece[static_cast<size_t>(pieceOf[other])];
        if (!list.empty() && !std::binary_search(list.begin(), list.end(), component)) return false;
      }
      return leavesItsLabelJoined(t);
    };
    const auto cost = [&](int32_t t) {
      const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
      const bool inside = grid.materialOf[v] == label && image.componentOf[static_cast<size_t>(v)] == component;
      return volumeOf(mesh, static_cast<size_t>(t)) / voxelVolume * (inside ? kInsideShare : 1.0) + kTetCost;
    };
    for (size_t q = 1; q < own.size(); ++q) {
      const int32_t source = own[q];
      const int32_t from = findGroup(group, source);
      // A piece a bridge has joined to the largest one needs none of its own; the pieces left
      // apart search from themselves.
      if (from == findGroup(group, own[0])) continue;
      // The piece of another group of this component that t shares a face with, or kNone.
      const auto reaches = [&](int32_t t) {
        for (int skip = 0; skip < 4; ++skip) {
          const int32_t other = across(t, skip);
          if (other < 0 || mesh.labels[other] != label) continue;
          const int32_t p = pieceOf[other];
          if (linkedHere(p) && findGroup(group, p) != from) return p;
        }
        return kNone;
      };
      // Whether a voxel within one voxel of the one holding t's centroid holds the centroid of a
      // tet of this component in a piece of another group: the search starts only there.
      const auto nearOtherGroup = [&](int32_t t) {
        const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
        const int64_t at[3] = {v % grid.size[0], (v / grid.size[0]) % grid.size[1], v / (grid.size[0] * grid.size[1])};
        for (int64_t k = std::max<int64_t>(0, at[2] - kReach); k <= std::min(grid.size[2] - 1, at[2] + kReach); ++k) {
          for (int64_t j = std::max<int64_t>(0, at[1] - kReach); j <= std::min(grid.size[1] - 1, at[1] + kReach); ++j) {
            for (int64_t i = std::max<int64_t>(0, at[0] - kReach); i <= std::min(grid.size[0] - 1, at[0] + kReach); ++i) {
              const int64_t w = i + grid.size[0] * (j + grid.size[1] * k);
              if (grid.materialOf[w] != label || image.componentOf[static_cast<size_t>(w)] != component) continue;
              for (const int32_t p : piecesAt[static_cast<size_t>(w)]) {
                if (p == kMore || (p != kNone && linkedHere(p) && findGroup(group, p) != from)) return true;
              }
            }
          }
        }
        return false;
      };
      struct Reached {
        double cost;
        double volume;
        int32_t hops;
        int32_t previous;
      };
      std::unordered_map<int32_t, Reached> best;
      std::unordered_map<int32_t, bool> allowed;
      const auto mayTake = [&](int32_t t) {
        const auto found = allowed.find(t);
        if (found != allowed.end()) return found->second;
        return allowed[t] = takeable(t);
      };
      using Entry = std::pair<double, int32_t>;
      std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
      const auto offer = [&](int32_t t, int32_t previous) {
        const Reached* before = previous == kNone ? nullptr : &best.at(previous);
        const double volume = (before ? before->volume : 0.0) + volumeOf(mesh, static_cast<size_t>(t)) / voxelVolume;
        const int32_t hops = (before ? before->hops : 0) + 1;
        if (hops > maximumTets || volume > maximumVoxels) return;
        const double total = (before ? before->cost : 0.0) + cost(t);
        const auto found = best.find(t);
        if (found != best.end() && !(total < found->second.cost)) return;
        best[t] = {total, volume, hops, previous};
        queue.emplace(total, t);
      };
      // The tets of other labels beside the pieces of the source's group start the search, those
      // near another group's voxels only (a large piece has thousands of others), or all of them
      // when none is (the other group's nearest tets hold their centres from farther away).
      for (const bool near : {true, false}) {
        for (const int32_t p : own) {
          if (findGroup(group, p) != from) continue;
          for (const int32_t t : members[static_cast<size_t>(p)]) {
            for (int skip = 0; skip < 4; ++skip) {
              const int32_t other = across(t, skip);
              if (other >= 0 && mesh.labels[other] != label && best.count(other) == 0 && (!near || nearOtherGroup(other))) {
                offer(other, kNone);
              }
            }
          }
        }
        if (!best.empty()) break;
      }
      int32_t end = kNone, target = kNone;
      size_t searched = 0;
      while (!queue.empty() && searched < kSearchedTets) {
        const auto [total, t] = queue.top();
        queue.pop();
        if (total > best.at(t).cost || !mayTake(t)) continue;
        ++searched;
        const int32_t p = reaches(t);
        if (p != kNone) {
          end = t;
          target = p;
          break;
        }
        for (int skip = 0; skip < 4; ++skip) {
          const int32_t other = across(t, skip);
          if (other >= 0 && mesh.labels[other] != label) offer(other, t);
        }
      }
      if (end == kNone) continue;
      for (int32_t t = end; t != kNone; t = best.at(t).previous) {
        mesh.labels[t] = label;
        // A bridge stays: no later one takes its tets.
        holdsOwn[t] = 1;
        pieceOf[t] = source;
        const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
        if (grid.materialOf[v] == label) addPieceAt(v, source);
        members[static_cast<size_t>(source)].push_back(t);
        ++result.tets;
      }
      group[static_cast<size_t>(findGroup(group, target))] = from;
      ++result.made;
    }
  }
  return result;
}

PieceRepairs cutMergedPieces(const LabelGrid& grid, const std::array<double, 3>& spacing, IndexedTetMesh& mesh,
                             const TetLinks& linked, const FacesOf& facesOf, const std::vector<bool>& separated,
                             int32_t maximumTets, double maximumVoxels) {
  PieceRepairs result;
  const size_t tets = mesh.tets.size();
  const auto ours = [&grid](int32_t label) { return label >= 0 && label < grid.materials; };
  const ImageComponents& image = linked.image;
  const MeshComponents& pieces = linked.pieces;
  const size_t pieceCount = pieces.material.size();
  std::vector<int32_t> merged;
  for (size_t p = 0; p < pieceCount; ++p) {
    if (linked.componentsOfPiece[p].size() > 1 && chosenLabel(grid, separated, pieces.material[p])) {
      merged.push_back(static_cast<int32_t>(p));
    }
  }
  if (merged.empty()) return result;
  std::vector<std::vector<int32_t>> members(pieceCount);
  for (size_t t = 0; t < tets; ++t) {
    const int32_t p = pieces.componentOf[t];
    if (linked.componentsOfPiece[static_cast<size_t>(p)].size() > 1) members[static_cast<size_t>(p)].push_back(static_cast<int32_t>(t));
  }
  MeshFaces& faces = facesOf();
  const auto across = [&faces](int32_t t, int skip) { return faces.across(t, skip); };
  const double voxelVolume = spacing[0] * spacing[1] * spacing[2];
  // Cut tets keep their new label: no later cut takes them back.
  std::vector<uint8_t> fixed(tets, 0);

  // The side of each tet of the piece being cut, 0 for none, and the tets given one.
  std::vector<uint8_t> side(tets, 0);
  std::vector<int32_t> queue;
  for (const int32_t piece : merged) {
    const int32_t label = pieces.material[static_cast<size_t>(piece)];
    const std::vector<int32_t>& list = linked.componentsOfPiece[static_cast<size_t>(piece)];
    // The largest image component keeps the piece; each other one is cut off in turn.
    const int32_t largest = *std::max_element(list.begin(), list.end(), [&](int32_t a, int32_t b) {
      return image.voxels[a] < image.voxels[b] || (image.voxels[a] == image.voxels[b] && a > b);
    });
    for (const int32_t off : list) {
      if (off == largest) continue;
      // Every tet of the piece (still of the label) to the side of its nearest linked tet, through
      // faces: 1 for the component cut off, 2 for the others; a tet linked to both cannot be cut.
      for (const int32_t t : queue) side[t] = 0;
      queue.clear();
      bool both = false;
      for (const int32_t t : members[static_cast<size_t>(piece)]) {
        if (mesh.labels[t] != label) continue;
        const std::array<int32_t, 2>& link = linked.links[static_cast<size_t>(t)];
        if (link[0] == kNone) continue;
        const bool here = link[0] == off || link[1] == off;
        const bool there = (link[0] != kNone && link[0] != off) || (link[1] != kNone && link[1] != off);
        both = both || (here && there);
        side[t] = here ? 1 : 2;
        queue.push_back(t);
      }
      if (both) continue;
      for (size_t h = 0; h < queue.size(); ++h) {
        const int32_t t = queue[h];
        for (int skip = 0; skip < 4; ++skip) {
          const int32_t other = across(t, skip);
          if (other < 0 || mesh.labels[other] != label || side[other] != 0) continue;
          side[other] = side[t];
          queue.push_back(other);
        }
      }
      // The cut: the unlinked tets of the side cut off that share a face with the other side, and
      // those of the other side that share one with a linked tet of the first.
      std::vector<int32_t> cutSet;
      bool possible = true;
      for (const int32_t t : queue) {
        if (side[t] != 1) continue;
        const bool unlinked = linked.links[static_cast<size_t>(t)][0] == kNone;
        for (int skip = 0; skip < 4 && possible; ++skip) {
          const int32_t other = across(t, skip);
          if (other < 0 || mesh.labels[other] != label || side[other] != 2) continue;
          if (unlinked) {
            cutSet.push_back(t);
          } else if (linked.links[static_cast<size_t>(other)][0] == kNone) {
            cutSet.push_back(other);
          } else {
            possible = false;
          }
        }
      }
      std::sort(cutSet.begin(), cutSet.end());
      cutSet.erase(std::unique(cutSet.begin(), cutSet.end()), cutSet.end());
      if (!possible || cutSet.empty() || cutSet.size() > static_cast<size_t>(maximumTets)) continue;
      // The side cut off must stay whole without the cut: every linked tet of it reached from one of
      // them through the tets of that side left. The other side may fall apart where it was joined
      // only through the side cut off; the bridges, which come after the cuts, join it again.
      const auto staysWhole = [&]() {
        constexpr uint8_t which = 1;
        std::unordered_set<int32_t> reached;
        std::vector<int32_t> stack;
        size_t linkedTets = 0;
        for (const int32_t t : queue) {
          if (side[t] != which || linked.links[static_cast<size_t>(t)][0] == kNone) continue;
          ++linkedTets;
          if (stack.empty()) {
            stack.push_back(t);
            reached.insert(t);
          }
        }
        size_t linkedReached = 0;
        while (!stack.empty()) {
          const int32_t t = stack.back();
          stack.pop_back();
          if (linked.links[static_cast<size_t>(t)][0] != kNone) ++linkedReached;
          for (int skip = 0; skip < 4; ++skip) {
            const int32_t other = across(t, skip);
            if (other < 0 || mesh.labels[other] != label || side[other] != which || reached.count(other) != 0 ||
                std::binary_search(cutSet.begin(), cutSet.end(), other)) {
              continue;
            }
            reached.insert(other);
            stack.push_back(other);
          }
        }
        return linkedReached == linkedTets;
      };
      if (!staysWhole()) continue;
      // Each cut tet takes the label of the voxel holding its centroid when it may join a piece
      // of that label beside it, else the label most of its neighbours of other labels have (the
      // lower on a tie) when it may join that one: where that makes no new merge, into one piece
      // already linked to the image components the tet holds or lies in for that label, or into
      // pieces of one component. Tets with no such neighbour wait for a cut tet beside them to be
      // labelled, whose piece counts as theirs, in passes until one labels none.
      std::vector<int32_t> newLabel(cutSet.size(), kNone);
      std::vector<int32_t> newPiece(cutSet.size(), kNone);
      const auto cutIndex = [&cutSet](int32_t t) {
        const auto at = std::lower_bound(cutSet.begin(), cutSet.end(), t);
        return at != cutSet.end() && *at == t ? static_cast<int64_t>(at - cutSet.begin()) : int64_t{-1};
      };
      // The label and piece a neighbour has now, a cut one as it has been labelled.
      const auto now = [&](int32_t other) {
        const int64_t q = cutIndex(other);
        return q < 0 ? std::make_pair(mesh.labels[other], pieces.componentOf[other])
                     : std::make_pair(newLabel[static_cast<size_t>(q)], newPiece[static_cast<size_t>(q)]);
      };
      double volume = 0.0;
      for (const int32_t t : cutSet) {
        volume += volumeOf(mesh, static_cast<size_t>(t)) / voxelVolume;
        possible = possible && fixed[t] == 0;
      }
      for (bool labelled = possible; labelled;) {
        labelled = false;
        for (size_t q = 0; q < cutSet.size(); ++q) {
          if (newLabel[q] != kNone) continue;
          const int32_t t = cutSet[q];
          const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
          std::vector<std::pair<int32_t, int32_t>> candidates;  // (-count, label) of the neighbours
          for (int skip = 0; skip < 4; ++skip) {
            const int32_t other = across(t, skip);
            if (other < 0) continue;
            const int32_t its = now(other).first;
            if (its == label || its == kNone || !ours(its)) continue;
            const auto at = std::find_if(candidates.begin(), candidates.end(),
                                         [&](const std::pair<int32_t, int32_t>& c) { return c.second == its; });
            if (at == candidates.end()) {
              candidates.emplace_back(-1, its);
            } else {
              --at->first;
            }
          }
          std::sort(candidates.begin(), candidates.end());
          const int32_t voxelLabel = grid.materialOf[v];
          const auto inFront = std::find_if(candidates.begin(), candidates.end(),
                                            [&](const std::pair<int32_t, int32_t>& c) { return c.second == voxelLabel; });
          if (inFront != candidates.end()) std::rotate(candidates.begin(), inFront, inFront + 1);
          for (const auto& candidate : candidates) {
            const int32_t target = candidate.second;
            std::vector<int32_t> own;
            if (target == voxelLabel) own.push_back(image.componentOf[static_cast<size_t>(v)]);
            TetVoxels::visitHeldCentres(grid.size, grid.materialOf, target, spacing, mesh, static_cast<size_t>(t),
                                        [&](int64_t w) {
                                          own.push_back(image.componentOf[static_cast<size_t>(w)]);
                                          return false;
                                        });
            std::sort(own.begin(), own.end());
            own.erase(std::unique(own.begin(), own.end()), own.end());
            std::vector<int32_t> beside;
            for (int skip = 0; skip < 4; ++skip) {
              const int32_t other = across(t, skip);
              if (other < 0 || fixed[other] != 0) continue;
              const auto [its, itsPiece] = now(other);
              if (its == target) beside.push_back(itsPiece);
            }
            std::sort(beside.begin(), beside.end());
            beside.erase(std::unique(beside.begin(), beside.end()), beside.end());
            if (beside.empty()) continue;
            std::vector<int32_t> joined = own;
            bool oneEach = true;
            for (const int32_t b : beside) {
              const std::vector<int32_t>& its = linked.componentsOfPiece[static_cast<size_t>(b)];
              oneEach = oneEach && its.size() <= 1;
              joined.insert(joined.end(), its.begin(), its.end());
            }
            std::sort(joined.begin(), joined.end());
            joined.erase(std::unique(joined.begin(), joined.end()), joined.end());
            const std::vector<int32_t>& first = linked.componentsOfPiece[static_cast<size_t>(beside[0])];
            const bool intoOne = beside.size() == 1 && std::includes(first.begin(), first.end(), own.begin(), own.end()) &&
                                 (!first.empty() || own.size() <= 1);
            if (intoOne || (oneEach && joined.size() <= 1)) {
              newLabel[q] = target;
              newPiece[q] = beside[0];
              labelled = true;
              break;
            }
          }
        }
      }
      // A tet left over has tets of the label alone around it (and the box): it takes the label of
      // the voxel holding its centroid, a piece of its own linked to that voxel's component, which
      // the bridges join to the rest of it.
      for (size_t q = 0; q < cutSet.size() && possible; ++q) {
        if (newLabel[q] != kNone) continue;
        const int32_t t = cutSet[q];
        const int64_t v = voxelAt(grid, spacing, centroidOf(mesh, static_cast<size_t>(t)));
        const int32_t target = grid.materialOf[v];
        const int32_t component = image.componentOf[static_cast<size_t>(v)];
        const bool alone = !TetVoxels::visitHeldCentres(
            grid.size, grid.materialOf, target, spacing, mesh, static_cast<size_t>(t),
            [&](int64_t w) { return image.componentOf[static_cast<size_t>(w)] != component; });
        if (target != label && alone) newLabel[q] = target;
      }
      possible = possible && std::none_of(newLabel.begin(), newLabel.end(), [](int32_t l) { return l == kNone; });
      if (!possible || volume > maximumVoxels) continue;
      for (size_t q = 0; q < cutSet.size(); ++q) {
        mesh.labels[cutSet[q]] = newLabel[q];
        fixed[cutSet[q]] = 1;
      }
      ++result.made;
      result.tets += static_cast<int64_t>(cutSet.size());
    }
  }
  return result;
}

}  // namespace

RepairedComponents repairComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                    IndexedTetMesh& mesh, int threads, const std::vector<bool>& repaired,
                                    int32_t maximumTets, double maximumVoxels) {
  RepairedComponents result;
  if (!worthRepairing(grid, mesh, maximumTets)) return result;
  const ParallelRunner runner(threads);
  std::unique_ptr<MeshFaces> faces;
  const FacesOf facesOf = [&]() -> MeshFaces& {
    if (!faces) faces = std::make_unique<MeshFaces>(mesh, runner);
    return *faces;
  };
  auto linked = std::make_unique<TetLinks>(grid, spacing, mesh, runner);
  result.cuts = cutMergedPieces(grid, spacing, mesh, *linked, facesOf, repaired, maximumTets, maximumVoxels);
  // The cuts change labels, so pieces and links are found again after any.
  if (result.cuts.made > 0) linked = std::make_unique<TetLinks>(grid, spacing, mesh, runner);
  result.bridges = bridgeSplitPieces(grid, spacing, mesh, *linked, facesOf, repaired, maximumTets, maximumVoxels);
  return result;
}

}  // namespace Quarvel
