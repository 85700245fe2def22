// Body-centred cubic background lattice over a box: four tets per cell face, each joining one
// edge of the face to the cell centres on both sides (or to the face centre on the box surface).
#include "mesh/BccLattice.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mesh/TetMesh.h"

namespace {

// Cells along one axis: max(1, round(D / h)) stretched to fit, or enough cubes to reach the box's
// far side. A quotient within rounding of a whole number is that number: the cubes then end on the
// far side and nothing lies outside.
double cellCount(double extent, double targetLength, bool cubic) {
  if (!cubic) return std::max(1.0, std::round(extent / targetLength));
  const double quotient = extent / targetLength;
  const double whole = std::round(quotient);
  if (std::fabs(quotient - whole) <= 1e-9 * std::max(1.0, whole)) return std::max(1.0, whole);
  return std::max(1.0, std::ceil(quotient));
}

// Vertices are made on first use, so the mesh lists them in the order the tets first reach them.
class LatticeBuilder {
 public:
  // The lattice spans latticeBox; boxMax is where the volume's box ends, so that the grid plane
  // that meets it lies exactly on it.
  LatticeBuilder(const BoundingBox& latticeBox, const Vector3& boxMax, const std::array<int, 3>& cellCounts,
                 int materials, TetMesh* target)
      : box(latticeBox), volumeMax(boxMax), cells(cellCounts), materialCount(materials), mesh(target) {
    corners.assign(static_cast<size_t>(cells[0] + 1) * (cells[1] + 1) * (cells[2] + 1), nullptr);
    centres.assign(static_cast<size_t>(cells[0]) * cells[1] * cells[2], nullptr);
    for (int axis = 0; axis < 3; ++axis) {
      const size_t count = static_cast<size_t>(cells[(axis + 1) % 3]) * cells[(axis + 2) % 3];
      faceCentres[axis][0].assign(count, nullptr);
      faceCentres[axis][1].assign(count, nullptr);
    }
  }

  // Cells in z, y, x order (x fastest); each cell emits its lower face on every axis, and its
  // upper face too where that face lies on the box surface, so every cell face is met once.
  void build() {
    for (int k = 0; k < cells[2]; ++k) {
      for (int j = 0; j < cells[1]; ++j) {
        for (int i = 0; i < cells[0]; ++i) {
          const std::array<int, 3> cell = {i, j, k};
          for (int axis = 0; axis < 3; ++axis) {
            emitFace(axis, cell);
            if (cell[axis] == cells[axis] - 1) {
              std::array<int, 3> upper = cell;
              upper[axis] = cells[axis];
              emitFace(axis, upper);
            }
          }
        }
      }
    }
  }

 private:
  // Coordinate of half-cell step m (0 .. 2n) on an axis: even steps are grid planes, odd ones
  // cell centres. The last plane is the lattice's own max corner. A plane within rounding of the
  // volume box's max side is put exactly on it, so that a vertex meant to lie on the box surface
  // is neither just outside it nor a hair inside.
  double coordinate(int axis, int64_t m) const {
    const int64_t steps = 2 * static_cast<int64_t>(cells[axis]);
    const double c = m >= steps ? box.maxCorner()[axis]
                                : box.origin[axis] + box.size[axis] * static_cast<double>(m) / static_cast<double>(steps);
    return std::fabs(c - volumeMax[axis]) <= 1e-9 * box.size[axis] ? volumeMax[axis] : c;
  }

  // expectedTets sizes the vertex's tet list once, instead of growing it tet by tet.
  Vertex* makeVertex(int64_t mx, int64_t my, int64_t mz, size_t expectedTets) {
    Vertex* v = new Vertex(materialCount);
    v->pos = Vector3(coordinate(0, mx), coordinate(1, my), coordinate(2, mz));
    v->tets.reserve(expectedTets);
    return v;
  }

  Vertex* corner(const std::array<int, 3>& c) {
    Vertex*& v = corners[(static_cast<size_t>(c[2]) * (cells[1] + 1) + c[1]) * (cells[0] + 1) + c[0]];
    if (v == nullptr) v = makeVertex(2 * c[0], 2 * c[1], 2 * c[2], kInteriorVertexTets);
    return v;
  }

  Vertex* centre(const std::array<int, 3>& c) {
    Vertex*& v = centres[(static_cast<size_t>(c[2]) * cells[1] + c[1]) * cells[0] + c[0]];
    if (v == nullptr) v = makeVertex(2 * c[0] + 1, 2 * c[1] + 1, 2 * c[2] + 1, kInteriorVertexTets);
    return v;
  }

  // Centre of the boundary face on the min (side 0) or max (side 1) plane of axis, in the cell
  // whose other two indices are those of c.
  Vertex* faceCentre(int axis, int side, const std::array<int, 3>& c) {
    const int b = (axis + 1) % 3;
    const int d = (axis + 2) % 3;
    Vertex*& v = faceCentres[axis][side][static_cast<size_t>(c[d]) * cells[b] + c[b]];
    if (v == nullptr) {
      std::array<int64_t, 3> m = {2 * c[0] + 1, 2 * c[1] + 1, 2 * c[2] + 1};
      m[axis] = side == 0 ? 0 : 2 * static_cast<int64_t>(cells[axis]);
      v = makeVertex(m[0], m[1], m[2], kFaceCentreTets);
    }
    return v;
  }

  // The face normal to axis at plane index face[axis], spanning cells face[b], face[d] of the two
  // other axes b = axis + 1 and d = axis + 2 (mod 3). Corners are walked counter-clockwise about
  // +axis, so (below, above, corner e, corner e + 1) has a positive determinant: with u, v the
  // corners relative to the face centre, the determinant is |above - below| * ((u x v) . axis).
  void emitFace(int axis, const std::array<int, 3>& face) {
    const int b = (axis + 1) % 3;
    const int d = (axis + 2) % 3;
    const int plane = face[axis];

    std::array<int, 3> lowerCell = face;
    lowerCell[axis] = plane - 1;
    Vertex* below = plane > 0 ? centre(lowerCell) : faceCentre(axis, 0, face);
    Vertex* above = plane < cells[axis] ? centre(face) : faceCentre(axis, 1, face);

    static constexpr int kWalk[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    Vertex* ring[4];
    for (int e = 0; e < 4; ++e) {
      std::array<int, 3> c = face;
      c[b] += kWalk[e][0];
      c[d] += kWalk[e][1];
      ring[e] = corner(c);
    }
    for (int e = 0; e < 4; ++e) mesh->createTet(below, above, ring[e], ring[(e + 1) % 4], 0);
  }

  // A cell centre lies in 4 tets on each of its cell's 6 faces; a grid corner away from the box
  // surface is the centre of the dual lattice and lies in as many. A boundary face centre lies in
  // the 4 tets of its own face.
  static constexpr size_t kInteriorVertexTets = 24;
  static constexpr size_t kFaceCentreTets = 4;

  BoundingBox box;
  Vector3 volumeMax;
  std::array<int, 3> cells;
  int materialCount;
  TetMesh* mesh;
  std::vector<Vertex*> corners;
  std::vector<Vertex*> centres;
  std::vector<Vertex*> faceCentres[3][2];
};

}  // namespace

TetMesh* buildBccLattice(const BccLatticeSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const BoundingBox& box = settings.box;
  const double h = settings.targetLength;
  if (!(h > 0.0) || !std::isfinite(h) || settings.materialCount < 0) return nullptr;

  std::array<int, 3> cells{};
  double faceCount = 0.0;
  double counts[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double extent = box.size[axis];
    // Rejects zero, negative and NaN extents, and boxes whose corners are not finite.
    if (!(extent > 0.0) || !std::isfinite(box.origin[axis]) || !std::isfinite(box.maxCorner()[axis])) {
      return nullptr;
    }
    counts[axis] = cellCount(extent, h, settings.cubicCells);
    if (!(counts[axis] <= std::numeric_limits<int32_t>::max())) return nullptr;
  }
  for (int axis = 0; axis < 3; ++axis) {
    faceCount += (counts[axis] + 1.0) * counts[(axis + 1) % 3] * counts[(axis + 2) % 3];
    cells[axis] = static_cast<int>(counts[axis]);
  }
  // Tet indices are int32; the vertex count is always below the tet count.
  if (!(4.0 * faceCount <= std::numeric_limits<int32_t>::max())) return nullptr;

  TetMesh* mesh = new TetMesh();
  mesh->tets.reserve(static_cast<size_t>(4.0 * faceCount));
  BoundingBox latticeBox = box;
  if (settings.cubicCells) {
    for (int axis = 0; axis < 3; ++axis) latticeBox.size[axis] = counts[axis] * h;
  }
  LatticeBuilder(latticeBox, box.maxCorner(), cells, settings.materialCount, mesh).build();
  mesh->time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return mesh;
}

TetMesh* buildBccLattice(const BoundingBox& box, double targetLength, int materialCount) {
  BccLatticeSettings settings;
  settings.box = box;
  settings.targetLength = targetLength;
  settings.materialCount = materialCount;
  return buildBccLattice(settings);
}
