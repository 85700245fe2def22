// Label components by union-find over flat arrays: voxels in two passes over the grid (13
// earlier neighbours each), tets through their sorted face keys; coverage by the voxel centres
// inside each tet.
#include "fidelity/LabelComponents.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Quarvel {

namespace {

class UnionFind {
 public:
  int32_t add() {
    parent.push_back(static_cast<int32_t>(parent.size()));
    return parent.back();
  }
  void resize(size_t n) {
    parent.resize(n);
    std::iota(parent.begin(), parent.end(), 0);
  }
  int32_t find(int32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // The smaller root wins, so that a root is the earliest member of its set.
  void join(int32_t a, int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent[a] = b;
  }
  size_t size() const { return parent.size(); }

 private:
  std::vector<int32_t> parent;
};

// Renumbers set roots to 0, 1, ... in the order their first member appears in ids.
template <typename Count>
void numberSets(UnionFind& sets, std::vector<int32_t>& ids, std::vector<int32_t>& material,
                std::vector<int64_t>& members, const Count& materialOfItem) {
  std::vector<int32_t> number(sets.size(), -1);
  for (size_t item = 0; item < ids.size(); ++item) {
    int32_t& slot = number[sets.find(ids[item])];
    if (slot < 0) {
      slot = static_cast<int32_t>(material.size());
      material.push_back(materialOfItem(item));
      members.push_back(0);
    }
    ids[item] = slot;
    ++members[slot];
  }
}

double orient(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  return (b - a).dot((c - a).cross(d - a));
}

}  // namespace

int64_t MaterialComponents::lostVoxels() const {
  return std::accumulate(lostComponentVoxels.begin(), lostComponentVoxels.end(), int64_t{0});
}

ImageComponents findImageComponents(const LabelGrid& grid) {
  ImageComponents found;
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  const int64_t count = grid.voxelCount();
  if (count <= 0) return found;
  const uint8_t* m = grid.materialOf;
  std::vector<int32_t>& provisional = found.componentOf;
  provisional.assign(static_cast<size_t>(count), -1);
  UnionFind sets;
  for (int64_t k = 0; k < nz; ++k) {
    for (int64_t j = 0; j < ny; ++j) {
      for (int64_t i = 0; i < nx; ++i) {
        const int64_t v = i + nx * (j + ny * k);
        int32_t label = -1;
        // The 13 neighbours that come earlier in the grid's order.
        for (int dk = -1; dk <= 0; ++dk) {
          if (k + dk < 0) continue;
          for (int dj = -1; dj <= 1; ++dj) {
            if (dk == 0 && dj > 0) break;
            if (j + dj < 0 || j + dj >= ny) continue;
            for (int di = -1; di <= 1; ++di) {
              if (dk == 0 && dj == 0 && di >= 0) break;
              if (i + di < 0 || i + di >= nx) continue;
              const int64_t w = v + di + nx * (dj + ny * static_cast<int64_t>(dk));
              if (m[w] != m[v]) continue;
              if (label < 0) {
                label = provisional[w];
              } else {
                sets.join(label, provisional[w]);
              }
            }
          }
        }
        if (label < 0) {
          if (sets.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("too many label components to count");
          }
          label = sets.add();
        }
        provisional[v] = label;
      }
    }
  }
  numberSets(sets, provisional, found.material, found.voxels, [&](size_t v) { return static_cast<int32_t>(m[v]); });
  return found;
}

MeshComponents findMeshComponents(const IndexedTetMesh& mesh) {
  MeshComponents found;
  const size_t tets = mesh.tets.size();
  struct FaceEntry {
    std::array<int32_t, 3> corners;
    int32_t tet;
    bool operator<(const FaceEntry& other) const {
      return corners != other.corners ? corners < other.corners : tet < other.tet;
    }
  };
  std::vector<FaceEntry> faces;
  faces.reserve(4 * tets);
  for (size_t t = 0; t < tets; ++t) {
    const std::array<int32_t, 4>& c = mesh.tets[t];
    for (int skip = 0; skip < 4; ++skip) {
      std::array<int32_t, 3> face;
      int n = 0;
      for (int corner = 0; corner < 4; ++corner) {
        if (corner != skip) face[n++] = c[corner];
      }
      std::sort(face.begin(), face.end());
      faces.push_back({face, static_cast<int32_t>(t)});
    }
  }
  std::sort(faces.begin(), faces.end());
  UnionFind sets;
  sets.resize(tets);
  for (size_t f = 1; f < faces.size(); ++f) {
    if (faces[f].corners != faces[f - 1].corners) continue;
    const int32_t a = faces[f - 1].tet;
    const int32_t b = faces[f].tet;
    if (mesh.labels[a] == mesh.labels[b]) sets.join(a, b);
  }
  found.componentOf.resize(tets);
  std::iota(found.componentOf.begin(), found.componentOf.end(), 0);
  numberSets(sets, found.componentOf, found.material, found.tets, [&](size_t t) { return mesh.labels[t]; });
  return found;
}

std::vector<MaterialComponents> compareComponents(const LabelGrid& grid, const std::array<double, 3>& spacing,
                                                  const IndexedTetMesh& mesh) {
  const ImageComponents image = findImageComponents(grid);
  const MeshComponents pieces = findMeshComponents(mesh);
  std::vector<MaterialComponents> result(static_cast<size_t>(std::max(0, grid.materials)));
  for (size_t c = 0; c < image.material.size(); ++c) {
    MaterialComponents& entry = result[static_cast<size_t>(image.material[c])];
    ++entry.imageComponents;
    entry.voxels += image.voxels[c];
  }
  for (size_t c = 0; c < pieces.material.size(); ++c) {
    const int32_t material = pieces.material[c];
    if (material < 0 || material >= grid.materials) continue;
    ++result[static_cast<size_t>(material)].meshComponents;
    result[static_cast<size_t>(material)].tets += pieces.tets[c];
  }

  // Each tet marks the image components of its material whose voxel centres it contains.
  std::vector<uint8_t> covered(image.material.size(), 0);
  const int64_t nx = grid.size[0], ny = grid.size[1], nz = grid.size[2];
  const auto indexRange = [](double low, double high, double step, int64_t n, int64_t& first, int64_t& last) {
    // Centres at (i + 0.5) step.
    first = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(low / step - 0.5)));
    last = std::min<int64_t>(n - 1, static_cast<int64_t>(std::floor(high / step - 0.5)));
  };
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const int32_t material = mesh.labels[t];
    if (material < 0 || material >= grid.materials) continue;
    const std::array<int32_t, 4>& c = mesh.tets[t];
    const Vector3 p[4] = {mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
    Vector3 low = p[0], high = p[0];
    for (int q = 1; q < 4; ++q) {
      for (int a = 0; a < 3; ++a) {
        low[a] = std::min(low[a], p[q][a]);
        high[a] = std::max(high[a], p[q][a]);
      }
    }
    int64_t i0, i1, j0, j1, k0, k1;
    indexRange(low.x, high.x, spacing[0], nx, i0, i1);
    indexRange(low.y, high.y, spacing[1], ny, j0, j1);
    indexRange(low.z, high.z, spacing[2], nz, k0, k1);
    const double sign = orient(p[0], p[1], p[2], p[3]) < 0 ? -1.0 : 1.0;
    for (int64_t k = k0; k <= k1; ++k) {
      for (int64_t j = j0; j <= j1; ++j) {
        for (int64_t i = i0; i <= i1; ++i) {
          const int64_t v = i + nx * (j + ny * k);
          if (grid.materialOf[v] != material) continue;
          const int32_t component = image.componentOf[static_cast<size_t>(v)];
          if (covered[component]) continue;
          const Vector3 x((i + 0.5) * spacing[0], (j + 0.5) * spacing[1], (k + 0.5) * spacing[2]);
          // Inside or on the boundary: every face sees the centre on the tet's side.
          if (sign * orient(x, p[1], p[2], p[3]) >= 0 && sign * orient(p[0], x, p[2], p[3]) >= 0 &&
              sign * orient(p[0], p[1], x, p[3]) >= 0 && sign * orient(p[0], p[1], p[2], x) >= 0) {
            covered[component] = 1;
          }
        }
      }
    }
  }
  for (size_t c = 0; c < image.material.size(); ++c) {
    if (!covered[c]) result[static_cast<size_t>(image.material[c])].lostComponentVoxels.push_back(image.voxels[c]);
  }
  for (MaterialComponents& entry : result) {
    std::sort(entry.lostComponentVoxels.begin(), entry.lostComponentVoxels.end(), std::greater<int64_t>());
  }
  return result;
}

MergedComponents mergeSmallComponents(const std::array<int64_t, 3>& size, std::vector<uint8_t>& materialOf,
                                      int materials, int64_t minimumVoxels) {
  MergedComponents merged;
  if (minimumVoxels <= 1 || materials <= 1) return merged;
  const LabelGrid grid{size, materialOf.data(), materials};
  const ImageComponents image = findImageComponents(grid);
  // The voxels of each small component, gathered in one pass.
  std::vector<int32_t> smallIndex(image.material.size(), -1);
  std::vector<std::vector<int64_t>> members;
  for (size_t c = 0; c < image.material.size(); ++c) {
    if (image.voxels[c] < minimumVoxels) {
      smallIndex[c] = static_cast<int32_t>(members.size());
      members.emplace_back();
      members.back().reserve(static_cast<size_t>(image.voxels[c]));
    }
  }
  if (members.empty()) return merged;
  const int64_t count = grid.voxelCount();
  for (int64_t v = 0; v < count; ++v) {
    const int32_t s = smallIndex[image.componentOf[static_cast<size_t>(v)]];
    if (s >= 0) members[static_cast<size_t>(s)].push_back(v);
  }
  const int64_t nx = size[0], ny = size[1], nz = size[2];
  const int64_t steps[3] = {1, nx, nx * ny};
  std::vector<int64_t> votes(static_cast<size_t>(materials));
  for (const std::vector<int64_t>& voxels : members) {
    const uint8_t own = materialOf[static_cast<size_t>(voxels.front())];
    std::fill(votes.begin(), votes.end(), 0);
    for (const int64_t v : voxels) {
      const int64_t at[3] = {v % nx, (v / nx) % ny, v / (nx * ny)};
      const int64_t extent[3] = {nx, ny, nz};
      for (int a = 0; a < 3; ++a) {
        for (const int d : {-1, 1}) {
          if (at[a] + d < 0 || at[a] + d >= extent[a]) continue;
          const uint8_t neighbour = materialOf[static_cast<size_t>(v + d * steps[a])];
          if (neighbour != own) ++votes[neighbour];
        }
      }
    }
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best == 0) continue;
    const uint8_t target = static_cast<uint8_t>(best - votes.begin());
    for (const int64_t v : voxels) materialOf[static_cast<size_t>(v)] = target;
    ++merged.components;
    merged.voxels += static_cast<int64_t>(voxels.size());
  }
  return merged;
}

}  // namespace Quarvel
