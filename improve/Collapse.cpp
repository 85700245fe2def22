// Edge collapse for the tets that smoothing and flips leave outside the angle bounds: one end of
// a short edge merges into the other when the other lies on every interface and box plane of
// the first, so that neither a material, an interface, a junction nor the box changes its shape
// or connection, and the tets it changes come out better than the worst of those it replaces.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "fidelity/TetVoxels.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/Volume.h"
#include "improve/Constants.h"
#include "improve/ImprovementDetail.h"
#include "improve/InterfaceGeometry.h"
#include "improve/TetQuality.h"

namespace detail {

namespace {

// A simplex of a vertex's link as up to three corners, ascending, padded with kNoCorner; the
// apex of the cone over a region's boundary is kApex.
using LinkSimplex = std::array<int32_t, 3>;
constexpr int32_t kNoCorner = INT32_MAX;
constexpr int32_t kApex = -1;
// A vertex of more labels than this is left: its regions' link conditions would be too many.
constexpr size_t kLargestLabelSet = 5;

LinkSimplex simplexOf(std::initializer_list<int32_t> corners) {
  LinkSimplex s{kNoCorner, kNoCorner, kNoCorner};
  int n = 0;
  for (int32_t c : corners) s[n++] = c;
  std::sort(s.begin(), s.end());
  return s;
}

// The labels of the live tets around vertex v, ascending.
std::vector<int32_t> labelsAt(const WorkMesh& mesh, int32_t v) {
  std::vector<int32_t> labels;
  for (int32_t t : mesh.vertexTets[v]) {
    if (mesh.alive[t]) labels.push_back(mesh.labels[t]);
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// The tets of a region: those whose label is in the ascending list region, or every tet when it
// is empty.
bool inRegion(const WorkMesh& mesh, int32_t t, const std::vector<int32_t>& region) {
  return region.empty() || std::binary_search(region.begin(), region.end(), mesh.labels[t]);
}

// Whether a live tet other than skip has the face (x, y, z) and belongs to the region.
bool regionHasFaceBeyond(const WorkMesh& mesh, int32_t skip, int32_t x, int32_t y, int32_t z,
                         const std::vector<int32_t>& region) {
  for (int32_t t : mesh.vertexTets[x]) {
    if (t == skip || !mesh.alive[t]) continue;
    const auto& c = mesh.tets[t];
    if (std::find(c.begin(), c.end(), y) == c.end() || std::find(c.begin(), c.end(), z) == c.end()) continue;
    return inRegion(mesh, t, region);
  }
  return false;
}

// The link of vertex z (or of the edge z-other, when other >= 0) in the region, with the region's
// boundary coned to the apex, so that the region counts as closed and the link condition keeps
// its shape where it meets other labels.
std::vector<LinkSimplex> linkOf(const WorkMesh& mesh, int32_t z, int32_t other, const std::vector<int32_t>& region) {
  std::vector<LinkSimplex> link;
  for (int32_t t : mesh.vertexTets[z]) {
    if (!mesh.alive[t] || !inRegion(mesh, t, region)) continue;
    const auto& c = mesh.tets[t];
    if (other >= 0 && std::find(c.begin(), c.end(), other) == c.end()) continue;
    std::vector<int32_t> rest;
    for (int32_t v : c) {
      if (v != z && v != other) rest.push_back(v);
    }
    // Every face of the rest, and the cone over the faces of the tet at z that end the region.
    const size_t n = rest.size();
    for (size_t mask = 1; mask < (size_t{1} << n); ++mask) {
      LinkSimplex s{kNoCorner, kNoCorner, kNoCorner};
      int k = 0;
      for (size_t i = 0; i < n; ++i) {
        if (mask & (size_t{1} << i)) s[k++] = rest[i];
      }
      std::sort(s.begin(), s.end());
      link.push_back(s);
    }
    for (int skipCorner = 0; skipCorner < 4; ++skipCorner) {
      if (c[skipCorner] == z || c[skipCorner] == other) continue;
      int32_t face[3];
      int k = 0;
      for (int i = 0; i < 4; ++i) {
        if (i != skipCorner) face[k++] = c[i];
      }
      if (regionHasFaceBeyond(mesh, t, face[0], face[1], face[2], region)) continue;
      // The face's corners other than z (and other), each with the apex.
      std::vector<int32_t> far;
      for (int32_t v : face) {
        if (v != z && v != other) far.push_back(v);
      }
      link.push_back(simplexOf({kApex}));
      for (int32_t v : far) link.push_back(simplexOf({kApex, v}));
      if (far.size() == 2) link.push_back(simplexOf({kApex, far[0], far[1]}));
    }
  }
  std::sort(link.begin(), link.end());
  link.erase(std::unique(link.begin(), link.end()), link.end());
  return link;
}

// Lk(u) ∩ Lk(w) = Lk(uw) in the region.
bool linkConditionHolds(const WorkMesh& mesh, int32_t u, int32_t w, const std::vector<int32_t>& region) {
  const std::vector<LinkSimplex> linkU = linkOf(mesh, u, -1, region);
  const std::vector<LinkSimplex> linkW = linkOf(mesh, w, -1, region);
  const std::vector<LinkSimplex> linkEdge = linkOf(mesh, u, w, region);
  std::vector<LinkSimplex> common;
  std::set_intersection(linkU.begin(), linkU.end(), linkW.begin(), linkW.end(), std::back_inserter(common));
  return common == linkEdge;
}

// Whether every boundary triangle at u without w, with u replaced by w, lies in a box plane (one
// of a tet that goes leaves its triangle at w open in its place): the
// collapse then takes u's piece of boundary off the box onto it (the mesher leaves such dents
// where its lattice overhangs the box), and no other boundary triangle changes.
bool boundaryOntoBox(const WorkMesh& mesh, int32_t u, int32_t w) {
  if (mesh.boxPlanes.empty() || mesh.boxPlanes[w] == 0) return false;
  // The three triangles of a tet at one of its corners, by the corners' other two slots.
  static constexpr int kOtherPairs[3][2] = {{1, 2}, {1, 3}, {2, 3}};
  for (int32_t t : mesh.vertexTets[u]) {
    // The tet's corners with u first.
    std::array<int32_t, 4> c = mesh.tets[t];
    std::swap(c[0], *std::find(c.begin(), c.end(), u));
    for (const auto& pair : kOtherPairs) {
      const int32_t x = c[pair[0]];
      const int32_t y = c[pair[1]];
      if (x == w || y == w || regionHasFaceBeyond(mesh, t, u, x, y, {})) continue;
      if ((mesh.boxPlanes[w] & mesh.boxPlanes[x] & mesh.boxPlanes[y]) == 0) return false;
    }
  }
  return true;
}

}  // namespace

VoxelCentres voxelCentresOf(const Quarvel::Volume& volume, const BoundingBox& domain) {
  VoxelCentres centres;
  if (volume.numberOfMaterials() <= 0) return centres;
  // A label volume's material fields work in voxel units, their box from 0 to the voxel counts;
  // a box of other sides is no voxel grid.
  const Vector3 sides = volume.material(0)->bounds().size;
  for (int axis = 0; axis < 3; ++axis) {
    const double count = std::round(sides[axis]);
    if (!(count >= 1.0) || sides[axis] != count) return centres;
    centres.count[axis] = static_cast<int64_t>(count);
    centres.step[axis] = domain.size[axis] / count;
  }
  centres.origin = domain.minCorner();
  centres.volume = &volume;
  centres.known = true;
  return centres;
}

namespace {

// The material whose function is the largest at x (ties to the lower index): at a voxel centre,
// the label of the voxel.
int32_t dominantMaterial(const Quarvel::Volume& volume, const Vector3& x) {
  int32_t best = 0;
  for (int m = 1; m < volume.numberOfMaterials(); ++m) {
    if (materialDifference(volume, x, m, best) > 0.0) best = m;
  }
  return best;
}

// For each voxel centre in box [low, high], in index order: whether one of the tets (corners
// given) of the centre's own label holds it, inside or on its boundary, as the component figures
// count a voxel kept.
std::vector<char> centresHeld(const VoxelCentres& centres, const Vector3& low, const Vector3& high,
                              const std::vector<std::array<Vector3, 4>>& tets, const std::vector<int32_t>& labels) {
  int64_t first[3];
  int64_t last[3];
  for (int axis = 0; axis < 3; ++axis) {
    Quarvel::TetVoxels::centreRange(low[axis] - centres.origin[axis], high[axis] - centres.origin[axis],
                                    centres.step[axis], centres.count[axis], first[axis], last[axis]);
  }
  std::vector<char> result;
  for (int64_t k = first[2]; k <= last[2]; ++k) {
    for (int64_t j = first[1]; j <= last[1]; ++j) {
      for (int64_t i = first[0]; i <= last[0]; ++i) {
        const Vector3 x(centres.origin.x + (static_cast<double>(i) + 0.5) * centres.step[0],
                        centres.origin.y + (static_cast<double>(j) + 0.5) * centres.step[1],
                        centres.origin.z + (static_cast<double>(k) + 0.5) * centres.step[2]);
        const int32_t own = dominantMaterial(*centres.volume, x);
        bool held = false;
        for (size_t t = 0; t < tets.size() && !held; ++t) {
          held = labels[t] == own && Quarvel::TetVoxels::holds(tets[t].data(), 1.0, x);
        }
        result.push_back(held ? 1 : 0);
      }
    }
  }
  return result;
}

// The box of a set of tets.
void boxOf(const std::vector<std::array<Vector3, 4>>& tets, Vector3& low, Vector3& high) {
  low = Vector3(HUGE_VAL, HUGE_VAL, HUGE_VAL);
  high = Vector3(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
  for (const auto& tet : tets) {
    for (const Vector3& p : tet) {
      for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::min(low[axis], p[axis]);
        high[axis] = std::max(high[axis], p[axis]);
      }
    }
  }
}

struct Collapse {
  int32_t from = -1;
  int32_t into = -1;
  double oldWorst = 0.0;
  double newWorst = -HUGE_VAL;
};

// Whether vertex u may merge into its neighbour w, and with what gain: w holds every label and
// box plane of u, u is on no boundary off the box (or the collapse takes its boundary there onto
// the box), every region keeps its topology (the link
// condition, in the whole mesh and in the tets of each set of labels of u), every vertex at w
// keeps its labels, and the tets that change are positive and better than the worst tet at u.
bool evaluateCollapse(const WorkMesh& mesh, const BoundingBox& domain, const VoxelCentres& centres, int32_t u, int32_t w,
                      Collapse& result) {
  const std::vector<int32_t>& starU = mesh.vertexTets[u];
  const std::vector<int32_t> labelsU = labelsAt(mesh, u);
  const std::vector<int32_t> labelsW = labelsAt(mesh, w);
  if (!std::includes(labelsW.begin(), labelsW.end(), labelsU.begin(), labelsU.end())) return false;
  if (!mesh.boxPlanes.empty() && (mesh.boxPlanes[u] & ~mesh.boxPlanes[w]) != 0) return false;
  if (onBoundaryOffBox(mesh, domain, u) && !boundaryOntoBox(mesh, u, w)) return false;
  // The tets that change, with u replaced by w, and those that go.
  // The worst tet at u first: a changed tet is judged against it, not against the worst of the
  // tets that happen to come before it in u's list.
  double oldWorst = HUGE_VAL;
  for (int32_t t : starU) oldWorst = std::min(oldWorst, mesh.quality[t]);
  double newWorst = HUGE_VAL;
  std::vector<int32_t> removed;
  for (int32_t t : starU) {
    const auto& c = mesh.tets[t];
    if (std::find(c.begin(), c.end(), w) != c.end()) {
      removed.push_back(t);
      continue;
    }
    Vector3 q[4];
    for (int k = 0; k < 4; ++k) q[k] = c[k] == u ? mesh.points[w] : mesh.points[c[k]];
    if (!(Quarvel::tetDeterminant(q[0], q[1], q[2], q[3]) > 0.0)) return false;
    newWorst = std::min(newWorst, tetQuality(q[0], q[1], q[2], q[3]));
    if (!(newWorst > oldWorst + ImproveConstants::kImprovementMargin)) return false;
  }
  if (removed.empty() || !(newWorst > ImproveConstants::kFlatQuality)) return false;
  if (!(newWorst > oldWorst + ImproveConstants::kImprovementMargin)) return false;
  // Topology: the link condition in the whole mesh and in the region of each set of u's labels,
  // so that every material, every union of materials (whose shared boundaries are the
  // interfaces and junctions) and the mesh keep their connection.
  if (labelsU.size() > kLargestLabelSet) return false;
  for (size_t subset = 0; subset < (size_t{1} << labelsU.size()); ++subset) {
    std::vector<int32_t> region;
    for (size_t k = 0; k < labelsU.size(); ++k) {
      if (subset & (size_t{1} << k)) region.push_back(labelsU[k]);
    }
    if (!linkConditionHolds(mesh, u, w, region)) return false;
  }
  // The corners of the tets that go keep their labels.
  for (int32_t t : removed) {
    for (int32_t x : mesh.tets[t]) {
      if (x == u) continue;
      std::vector<int32_t> kept;
      for (int32_t s : mesh.vertexTets[x]) {
        if (std::find(removed.begin(), removed.end(), s) == removed.end()) kept.push_back(mesh.labels[s]);
      }
      if (x == w) {
        for (int32_t s : starU) {
          if (std::find(removed.begin(), removed.end(), s) == removed.end()) kept.push_back(mesh.labels[s]);
        }
      }
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
      if (kept != labelsAt(mesh, x)) return false;
    }
  }
  // Every voxel centre in u's star that a tet of its own label holds stays so held, so that no
  // image component is lost by the collapse.
  if (centres.known) {
    std::vector<std::array<Vector3, 4>> before;
    std::vector<std::array<Vector3, 4>> after;
    std::vector<int32_t> labelsBefore;
    std::vector<int32_t> labelsAfter;
    for (int32_t t : starU) {
      const auto& c = mesh.tets[t];
      std::array<Vector3, 4> p;
      for (int k = 0; k < 4; ++k) p[k] = mesh.points[c[k]];
      before.push_back(p);
      labelsBefore.push_back(mesh.labels[t]);
      if (std::find(c.begin(), c.end(), w) != c.end()) continue;
      for (int k = 0; k < 4; ++k) {
        if (c[k] == u) p[k] = mesh.points[w];
      }
      after.push_back(p);
      labelsAfter.push_back(mesh.labels[t]);
    }
    Vector3 low;
    Vector3 high;
    boxOf(before, low, high);
    const std::vector<char> heldBefore = centresHeld(centres, low, high, before, labelsBefore);
    const std::vector<char> heldAfter = centresHeld(centres, low, high, after, labelsAfter);
    for (size_t i = 0; i < heldBefore.size(); ++i) {
      if (heldBefore[i] && !heldAfter[i]) return false;
    }
  }
  result.from = u;
  result.into = w;
  result.oldWorst = oldWorst;
  result.newWorst = newWorst;
  return true;
}

void applyCollapse(WorkMesh& mesh, std::vector<VertexRule>& rules, const BoundingBox& domain,
                   const Collapse& collapse) {
  const std::vector<int32_t> star = mesh.vertexTets[collapse.from];
  std::vector<std::pair<std::array<int32_t, 4>, int32_t>> moved;
  for (int32_t t : star) {
    auto corners = mesh.tets[t];
    const int32_t label = mesh.labels[t];
    mesh.markTetChanged(t);
    mesh.removeTet(t);
    if (std::find(corners.begin(), corners.end(), collapse.into) != corners.end()) continue;
    for (int32_t& v : corners) {
      if (v == collapse.from) v = collapse.into;
    }
    moved.emplace_back(corners, label);
  }
  for (const auto& [corners, label] : moved) mesh.addTet(corners, label);
  if (mesh.vertexRemoved.empty()) mesh.vertexRemoved.assign(mesh.points.size(), 0);
  mesh.vertexRemoved[collapse.from] = 1;
  rules[collapse.from] = VertexRule();
  rules[collapse.from].kind = VertexKind::Fixed;
  // A vertex on a boundary triangle off the box that the collapse took onto it may move now.
  std::vector<int32_t> corners;
  for (int32_t t : mesh.vertexTets[collapse.into]) corners.insert(corners.end(), mesh.tets[t].begin(), mesh.tets[t].end());
  std::sort(corners.begin(), corners.end());
  corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
  for (int32_t v : corners) rules[v] = classifyVertexOf(mesh, domain, v);
}

}  // namespace

bool outsideAngleBounds(const WorkMesh& mesh, int32_t t, double smallest, double largest) {
  // The quality is the smallest sine of the six angles, an obtuse one's scaled down, so a tet
  // above the sines of both bounds has every angle within them: its angles need not be found.
  constexpr double kDegree = 3.14159265358979323846 / 180.0;
  const double sineBound = std::max(std::sin(smallest * kDegree),
                                    ImproveConstants::kObtuseSineFactor * std::sin((180.0 - largest) * kDegree));
  if (mesh.quality[t] > sineBound * (1.0 + 1e-6)) return false;
  const auto& c = mesh.tets[t];
  for (double angle : dihedralAngles(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]])) {
    if (angle < smallest || angle > largest) return true;
  }
  return false;
}

long long collapsePass(WorkMesh& mesh, std::vector<VertexRule>& rules, const BoundingBox& domain,
                       const VoxelCentres& centres, double smallest, double largest) {
  std::vector<std::pair<double, int32_t>> order;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    if (mesh.alive[t] && outsideAngleBounds(mesh, static_cast<int32_t>(t), smallest, largest)) {
      order.emplace_back(mesh.quality[t], static_cast<int32_t>(t));
    }
  }
  // Worst first; ties by tet index.
  std::sort(order.begin(), order.end());
  long long collapses = 0;
  for (const auto& [q, t] : order) {
    if (!mesh.alive[t] || mesh.quality[t] != q) continue;
    const auto corners = mesh.tets[t];
    Collapse best;
    bool found = false;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) {
        if (i == j) continue;
        Collapse candidate;
        if (!evaluateCollapse(mesh, domain, centres, corners[i], corners[j], candidate)) continue;
        // The largest gain; ties to the first pair in corner order.
        if (!found || candidate.newWorst - candidate.oldWorst > best.newWorst - best.oldWorst) {
          best = candidate;
          found = true;
        }
      }
    }
    if (!found) continue;
    applyCollapse(mesh, rules, domain, best);
    ++collapses;
  }
  return collapses;
}

long long relabelEnclosedSlivers(WorkMesh& mesh, std::vector<VertexRule>& rules, const BoundingBox& domain,
                                 const VoxelCentres& centres, double smallest, double largest) {
  long long relabelled = 0;
  for (size_t slot = 0; slot < mesh.tets.size(); ++slot) {
    const int32_t t = static_cast<int32_t>(slot);
    if (!mesh.alive[t] || !outsideAngleBounds(mesh, t, smallest, largest)) continue;
    const auto corners = mesh.tets[t];
    const int32_t own = mesh.labels[t];
    // The label across each face; the tet is left when a face is on the boundary or inside.
    std::vector<int32_t> across;
    for (int skip = 0; skip < 4; ++skip) {
      int32_t face[3];
      int k = 0;
      for (int i = 0; i < 4; ++i) {
        if (i != skip) face[k++] = corners[i];
      }
      int32_t beyond = -1;
      for (int32_t u : mesh.vertexTets[face[0]]) {
        if (u == t) continue;
        const auto& c = mesh.tets[u];
        if (std::find(c.begin(), c.end(), face[1]) != c.end() && std::find(c.begin(), c.end(), face[2]) != c.end()) {
          beyond = mesh.labels[u];
          break;
        }
      }
      if (beyond < 0 || beyond == own) break;
      across.push_back(beyond);
    }
    if (across.size() != 4) continue;
    std::sort(across.begin(), across.end());
    int32_t chosen = -1;
    long long chosenFaces = 0;
    for (size_t i = 0; i < across.size();) {
      size_t j = i;
      while (j < across.size() && across[j] == across[i]) ++j;
      bool everyCorner = true;
      for (int32_t v : corners) {
        const std::vector<int32_t> labels = labelsAt(mesh, v);
        everyCorner = everyCorner && std::binary_search(labels.begin(), labels.end(), across[i]);
      }
      if (everyCorner && static_cast<long long>(j - i) > chosenFaces) {
        chosen = across[i];
        chosenFaces = static_cast<long long>(j - i);
      }
      i = j;
    }
    if (chosen < 0) continue;
    // A voxel centre of the sliver's label in it would no longer be held by its label.
    if (centres.known) {
      std::vector<std::array<Vector3, 4>> sliver(1);
      for (int k = 0; k < 4; ++k) sliver[0][k] = mesh.points[corners[k]];
      Vector3 low;
      Vector3 high;
      boxOf(sliver, low, high);
      bool holdsCentre = false;
      for (char held : centresHeld(centres, low, high, sliver, {own})) holdsCentre = holdsCentre || held;
      if (holdsCentre) continue;
    }
    mesh.labels[t] = chosen;
    mesh.markTetChanged(t);
    for (int32_t v : corners) rules[v] = classifyVertexOf(mesh, domain, v);
    ++relabelled;
  }
  return relabelled;
}

}  // namespace detail
