// Structural and quality checks on a plain tet list (positions plus corner indices), written
// without any of the mesh library's adjacency code so that they can judge it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "geometry/BoundingBox.h"
#include "geometry/Vector3.h"

namespace MeshChecks {

struct TetSoup {
  std::vector<Vector3> points;
  std::vector<std::array<int, 4>> tets;  // 0-based indices into points
  std::vector<int> labels;                // per tet, optional (empty when not known)
};

struct SoupStats {
  size_t tetsWithRepeatedCorner = 0;
  size_t cornersOutOfRange = 0;
  size_t boundaryTriangles = 0;      // in exactly one tet
  size_t interiorTriangles = 0;      // in exactly two tets
  size_t overSharedTriangles = 0;    // in three or more tets
  size_t sameSidePairs = 0;          // interior triangles seen with the same orientation by both tets
  size_t interfaceTriangles = 0;     // interior triangles between tets of different labels
  size_t unpairedBoundaryEdges = 0;  // edges of one-sided triangles not in exactly two of them
  size_t edges = 0;
  size_t usedVertices = 0;
  size_t pointsOutsideBox = 0;       // used vertices outside the box beyond the tolerance
  size_t boundaryPointsOffSurface = 0;  // corners of one-sided triangles on no face plane of the box
  size_t inverted = 0;               // det < 0
  size_t zeroVolume = 0;             // det == 0
  double signedVolume = 0.0;
  double absoluteVolume = 0.0;
  double boundaryArea = 0.0;
  double minDihedral = 180.0;        // degrees, over tets with a non-zero volume
  double maxDihedral = 0.0;

  // V - E + F - T; 1 for a tetrahedralized ball.
  long long euler() const {
    return static_cast<long long>(usedVertices) - static_cast<long long>(edges) +
           static_cast<long long>(boundaryTriangles + interiorTriangles + overSharedTriangles) -
           static_cast<long long>(tetCount);
  }
  size_t tetCount = 0;
};

inline double determinant(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  const Vector3 u = b - a;
  const Vector3 v = c - a;
  const Vector3 w = d - a;
  return u.x * (v.y * w.z - v.z * w.y) - u.y * (v.x * w.z - v.z * w.x) + u.z * (v.x * w.y - v.y * w.x);
}

// Dihedral angle in degrees along edge (a, b) between the faces (a, b, c) and (a, b, d): the angle
// between c and d projected onto the plane normal to the edge.
inline double dihedralDegrees(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d) {
  const Vector3 e = b - a;
  const double ee = e.dot(e);
  const Vector3 u = (c - a) - e * ((c - a).dot(e) / ee);
  const Vector3 v = (d - a) - e * ((d - a).dot(e) / ee);
  return std::atan2(u.cross(v).length(), u.dot(v)) * 180.0 / 3.14159265358979323846;
}

// How many tets hold each triangle, keyed by its sorted corners: 1 on the boundary, 2 inside.
// Tets is any list of four corner indices per tet.
template <typename Tets>
std::map<std::array<int32_t, 3>, int> triangleUses(const Tets& tets) {
  std::map<std::array<int32_t, 3>, int> uses;
  for (const auto& t : tets) {
    for (int skip = 0; skip < 4; ++skip) {
      std::array<int32_t, 3> face{};
      int n = 0;
      for (int j = 0; j < 4; ++j) {
        if (j != skip) face[n++] = static_cast<int32_t>(t[j]);
      }
      std::sort(face.begin(), face.end());
      ++uses[face];
    }
  }
  return uses;
}

// Every used vertex must satisfy box.contains within tolerance (absolute, box units).
inline SoupStats analyse(const TetSoup& soup, const BoundingBox& box, double tolerance = 0.0) {
  // Outward-oriented faces of a positive tet, opposite corners 0 to 3.
  static constexpr int kFaces[4][3] = {{1, 2, 3}, {2, 0, 3}, {3, 0, 1}, {0, 2, 1}};
  static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                       {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  SoupStats stats;
  stats.tetCount = soup.tets.size();
  const int pointCount = static_cast<int>(soup.points.size());
  std::vector<char> used(soup.points.size(), 0);
  // Sorted corner triple, the parity of the permutation that sorted the oriented triangle, and
  // the tet it came from.
  std::vector<std::array<int, 5>> triangles;
  std::vector<std::pair<int, int>> edges;
  triangles.reserve(soup.tets.size() * 4);
  edges.reserve(soup.tets.size() * 6);

  const bool labelled = soup.labels.size() == soup.tets.size();
  for (size_t tetIndex = 0; tetIndex < soup.tets.size(); ++tetIndex) {
    const auto& t = soup.tets[tetIndex];
    bool inRange = true;
    for (int c : t) inRange = inRange && c >= 0 && c < pointCount;
    if (!inRange) {
      ++stats.cornersOutOfRange;
      continue;
    }
    bool repeated = false;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j) repeated = repeated || t[i] == t[j];
    if (repeated) ++stats.tetsWithRepeatedCorner;
    for (int c : t) used[c] = 1;

    const Vector3* p[4] = {&soup.points[t[0]], &soup.points[t[1]], &soup.points[t[2]], &soup.points[t[3]]};
    const double det = determinant(*p[0], *p[1], *p[2], *p[3]);
    if (det < 0.0) ++stats.inverted;
    if (det == 0.0) ++stats.zeroVolume;
    stats.signedVolume += det / 6.0;
    stats.absoluteVolume += std::fabs(det) / 6.0;
    if (det != 0.0 && !repeated) {
      for (const auto& e : kEdges) {
        const double angle = dihedralDegrees(*p[e[0]], *p[e[1]], *p[e[2]], *p[e[3]]);
        if (!std::isnan(angle)) {
          stats.minDihedral = std::min(stats.minDihedral, angle);
          stats.maxDihedral = std::max(stats.maxDihedral, angle);
        }
      }
    }

    for (const auto& f : kFaces) {
      std::array<int, 3> v = {t[f[0]], t[f[1]], t[f[2]]};
      int parity = 0;
      // Three-element bubble sort, counting swaps.
      for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 2 - pass; ++i)
          if (v[i] > v[i + 1]) {
            std::swap(v[i], v[i + 1]);
            parity ^= 1;
          }
      triangles.push_back({v[0], v[1], v[2], parity, static_cast<int>(tetIndex)});
    }
    for (const auto& e : kEdges) {
      edges.emplace_back(std::min(t[e[0]], t[e[1]]), std::max(t[e[0]], t[e[1]]));
    }
  }

  const Vector3 low = box.minCorner();
  const Vector3 high = box.maxCorner();
  std::vector<char> onBoundary(soup.points.size(), 0);
  std::vector<std::pair<int, int>> boundaryEdges;
  std::sort(triangles.begin(), triangles.end());
  for (size_t i = 0; i < triangles.size();) {
    size_t j = i;
    int parities = 0;
    while (j < triangles.size() && triangles[j][0] == triangles[i][0] && triangles[j][1] == triangles[i][1] &&
           triangles[j][2] == triangles[i][2]) {
      parities += triangles[j][3];
      ++j;
    }
    const size_t count = j - i;
    if (count == 1) {
      ++stats.boundaryTriangles;
      for (int k = 0; k < 3; ++k) onBoundary[triangles[i][k]] = 1;
      boundaryEdges.emplace_back(triangles[i][0], triangles[i][1]);
      boundaryEdges.emplace_back(triangles[i][0], triangles[i][2]);
      boundaryEdges.emplace_back(triangles[i][1], triangles[i][2]);
      const Vector3& a = soup.points[triangles[i][0]];
      stats.boundaryArea += 0.5 * (soup.points[triangles[i][1]] - a).cross(soup.points[triangles[i][2]] - a).length();
    } else if (count == 2) {
      ++stats.interiorTriangles;
      if (parities != 1) ++stats.sameSidePairs;
      if (labelled && soup.labels[triangles[i][4]] != soup.labels[triangles[i + 1][4]]) ++stats.interfaceTriangles;
    } else {
      ++stats.overSharedTriangles;
    }
    i = j;
  }

  // A closed boundary surface uses each of its edges in exactly two triangles.
  std::sort(boundaryEdges.begin(), boundaryEdges.end());
  for (size_t i = 0; i < boundaryEdges.size();) {
    size_t j = i;
    while (j < boundaryEdges.size() && boundaryEdges[j] == boundaryEdges[i]) ++j;
    if (j - i != 2) ++stats.unpairedBoundaryEdges;
    i = j;
  }

  std::sort(edges.begin(), edges.end());
  stats.edges = static_cast<size_t>(std::unique(edges.begin(), edges.end()) - edges.begin());

  for (size_t i = 0; i < soup.points.size(); ++i) {
    if (!used[i]) continue;
    ++stats.usedVertices;
    const Vector3& q = soup.points[i];
    if (onBoundary[i] && q.x != low.x && q.y != low.y && q.z != low.z && q.x != high.x && q.y != high.y &&
        q.z != high.z) {
      ++stats.boundaryPointsOffSurface;
    }
    const bool inside = q.x >= low.x - tolerance && q.y >= low.y - tolerance && q.z >= low.z - tolerance &&
                        q.x <= high.x + tolerance && q.y <= high.y + tolerance && q.z <= high.z + tolerance;
    if (!inside) ++stats.pointsOutsideBox;
  }
  return stats;
}

}  // namespace MeshChecks
