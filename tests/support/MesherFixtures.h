// Small hand-built meshes and analytic material volumes shared by the mesher tests. Coordinates
// are small integers or halves so every expected value can be checked by hand.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "geometry/AbstractField.h"
#include "geometry/BoundingBox.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/Vector3.h"
#include "geometry/Volume.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"

namespace MesherFixtures {

using MaterialFunction = std::function<double(const Vector3&)>;

// A material field given by a function of the position, defined over a fixed box.
class FunctionField : public Quarvel::AbstractScalarField {
 public:
  FunctionField(MaterialFunction valueFunction, const BoundingBox& fieldBox)
      : function(std::move(valueFunction)), box(fieldBox) {}

  using Quarvel::AbstractField<double>::valueAt;
  double valueAt(double x, double y, double z) const override { return function(Vector3(x, y, z)); }
  BoundingBox bounds() const override { return box; }

 private:
  MaterialFunction function;
  BoundingBox box;
};

// A volume together with the fields it refers to (a Volume does not own its fields).
// Move-only; the fields live on the heap, so moving keeps the volume's pointers valid.
struct AnalyticVolume {
  std::vector<std::unique_ptr<FunctionField>> fields;
  std::unique_ptr<Quarvel::Volume> volume;

  const Quarvel::Volume* get() const { return volume.get(); }
  int materialCount() const { return volume->numberOfMaterials(); }
};

// One material per function, over the box with origin 0 and the given integer size.
inline AnalyticVolume makeVolume(const std::vector<MaterialFunction>& functions, int width, int height,
                                 int depth) {
  AnalyticVolume result;
  const BoundingBox box(Vector3(0, 0, 0), Vector3(width, height, depth));
  std::vector<Quarvel::AbstractScalarField*> pointers;
  for (const MaterialFunction& function : functions) {
    result.fields.push_back(std::make_unique<FunctionField>(function, box));
    pointers.push_back(result.fields.back().get());
  }
  result.volume = std::make_unique<Quarvel::Volume>(pointers, width, height, depth);
  return result;
}

// Material m is the field 2 s_m . p - s_m . s_m: material m dominates where p is closest to site
// s_m. Every pairwise difference is linear in p, so interfaces are exact planes and, with integer
// sites and positions, the material values are exact in single precision.
inline AnalyticVolume siteVolume(const std::vector<Vector3>& sites, int width, int height, int depth) {
  std::vector<MaterialFunction> functions;
  for (const Vector3& site : sites) {
    functions.push_back([site](const Vector3& p) { return 2.0 * site.dot(p) - site.dot(site); });
  }
  return makeVolume(functions, width, height, depth);
}

// Material 0 where x < splitX, material 1 where x > splitX; f0 - f1 = 2 (splitX - x) is linear.
inline AnalyticVolume twoMaterialsSplitAtX(double splitX, int width, int height, int depth) {
  return makeVolume({[splitX](const Vector3& p) { return splitX - p.x; },
                     [splitX](const Vector3& p) { return p.x - splitX; }},
                    width, height, depth);
}

// Material 0 where x < splitX; for x > splitX, material 1 below splitY and material 2 above it.
inline AnalyticVolume threeMaterialsByTwoPlanes(double splitX, double splitY, int width, int height,
                                                int depth) {
  return makeVolume(
      {[splitX](const Vector3& p) { return splitX - p.x; },
       [splitX, splitY](const Vector3& p) { return std::min(p.x - splitX, splitY - p.y); },
       [splitX, splitY](const Vector3& p) { return std::min(p.x - splitX, p.y - splitY); }},
      width, height, depth);
}

// Four materials whose regions meet at one point: the sites sit at the corners of a regular tet
// centred there, offsets (-1,-1,-1), (1,1,-1), (1,-1,1), (-1,1,1) scaled by spread.
inline AnalyticVolume fourMaterialsMeetingAt(const Vector3& centre, double spread, int width, int height,
                                             int depth) {
  const std::array<Vector3, 4> offsets = {Vector3(-1, -1, -1), Vector3(1, 1, -1), Vector3(1, -1, 1),
                                          Vector3(-1, 1, 1)};
  std::vector<Vector3> sites;
  for (const Vector3& offset : offsets) sites.push_back(centre + offset * spread);
  return siteVolume(sites, width, height, depth);
}

// One material, constant everywhere.
inline AnalyticVolume oneMaterial(int width, int height, int depth) {
  return makeVolume({[](const Vector3&) { return 1.0; }}, width, height, depth);
}

using Corners = std::array<int, 4>;

// A mesh over the given points and tets (corner indices into points). Vertex i of points gets
// index i, whatever order the tets use it in. Tets are created as given (no reorientation).
inline std::unique_ptr<TetMesh> buildMesh(const std::vector<Vector3>& points, const std::vector<Corners>& tets,
                                          int materialCount) {
  auto mesh = std::make_unique<TetMesh>();
  std::vector<Vertex*> vertices;
  for (const Vector3& point : points) {
    Vertex* v = new Vertex(materialCount);
    v->pos = point;
    v->index = static_cast<int32_t>(mesh->verts.size());
    mesh->verts.push_back(v);
    vertices.push_back(v);
  }
  for (const Corners& c : tets) {
    mesh->createTet(vertices[c[0]], vertices[c[1]], vertices[c[2]], vertices[c[3]], 0);
  }
  return mesh;
}

// The unit corner tet (0,0,0), (1,0,0), (0,1,0), (0,0,1) scaled by size and moved to origin;
// positively oriented.
inline std::unique_ptr<TetMesh> singleTetMesh(int materialCount, double size = 1.0,
                                              const Vector3& origin = Vector3(0, 0, 0)) {
  return buildMesh({origin, origin + Vector3(size, 0, 0), origin + Vector3(0, size, 0),
                    origin + Vector3(0, 0, size)},
                   {{0, 1, 2, 3}}, materialCount);
}

// Two positively oriented tets sharing the triangle of vertices 1, 2, 3: tet 0 is the unit corner
// tet, tet 1 has the apex (1,1,1) (vertex 4). Scaled by size and moved to origin.
inline std::unique_ptr<TetMesh> twoTetMesh(int materialCount, double size = 1.0,
                                           const Vector3& origin = Vector3(0, 0, 0)) {
  return buildMesh({origin, origin + Vector3(size, 0, 0), origin + Vector3(0, size, 0),
                    origin + Vector3(0, 0, size), origin + Vector3(size, size, size)},
                   {{0, 1, 2, 3}, {1, 2, 3, 4}}, materialCount);
}

// A box of nx x ny x nz cubes of the given spacing from origin, each cut into the six tets around
// its main diagonal (the same split in every cube, so neighbouring cubes share whole triangles).
// Vertex (i, j, k) has index (k * (ny + 1) + j) * (nx + 1) + i. Every tet is positively oriented.
inline std::unique_ptr<TetMesh> gridMesh(int nx, int ny, int nz, double spacing, const Vector3& origin,
                                         int materialCount) {
  std::vector<Vector3> points;
  for (int k = 0; k <= nz; ++k) {
    for (int j = 0; j <= ny; ++j) {
      for (int i = 0; i <= nx; ++i) points.push_back(origin + Vector3(i, j, k) * spacing);
    }
  }
  auto vertexAt = [&](int i, int j, int k) { return (k * (ny + 1) + j) * (nx + 1) + i; };
  // The six monotone paths from cube corner (0,0,0) to (1,1,1), one axis step at a time.
  const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  std::vector<Corners> tets;
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        for (const auto& path : paths) {
          int step[3] = {i, j, k};
          Corners corners;
          corners[0] = vertexAt(step[0], step[1], step[2]);
          for (int s = 0; s < 3; ++s) {
            ++step[path[s]];
            corners[s + 1] = vertexAt(step[0], step[1], step[2]);
          }
          const double det = Quarvel::tetDeterminant(points[corners[0]], points[corners[1]],
                                                     points[corners[2]], points[corners[3]]);
          if (det < 0) std::swap(corners[2], corners[3]);
          tets.push_back(corners);
        }
      }
    }
  }
  return buildMesh(points, tets, materialCount);
}

// The half-edge from vertex index tail to vertex index head; null when the mesh has no such edge.
inline HalfEdge* halfEdgeBetween(TetMesh& mesh, int tail, int head) {
  auto found = mesh.halfEdges.find({tail, head});
  return found == mesh.halfEdges.end() ? nullptr : found->second;
}

// Runs action with standard output swallowed (the set-up steps print progress lines).
template <typename Action>
void quietly(Action&& action) {
  std::ostringstream sink;
  std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
  action();
  std::cout.rdbuf(previous);
}

// Takes mesher quietly through its phases up to the interfaces, on mesh.
inline void meshToInterfaces(ConformingMesher& mesher, TetMesh* mesh) {
  quietly([&] {
    mesher.setBackgroundMesh(mesh);
    mesher.buildAdjacency();
    mesher.sampleVolume(false);
    mesher.computeAlphas(false);
    mesher.computeInterfaces(false);
  });
}

// A mesher over a volume and a mesh, taken quietly through adjacency, sampling and alphas.
// Owns all three; the mesh is deleted after the mesher, which never frees it.
struct PreparedMesher {
  PreparedMesher(AnalyticVolume materialVolume, std::unique_ptr<TetMesh> backgroundMesh)
      : volume(std::move(materialVolume)), mesh(std::move(backgroundMesh)) {
    mesher = std::make_unique<ConformingMesher>(volume.get());
    quietly([&] {
      mesher->setBackgroundMesh(mesh.get());
      mesher->buildAdjacency();
      mesher->sampleVolume(false);
      mesher->computeAlphas(false);
    });
  }
  ~PreparedMesher() {
    mesher.reset();
    quietly([&] { mesh.reset(); });
  }
  PreparedMesher(const PreparedMesher&) = delete;
  PreparedMesher& operator=(const PreparedMesher&) = delete;

  ConformingMesher& operator*() { return *mesher; }
  ConformingMesher* operator->() { return mesher.get(); }
  Vertex* vertex(int index) { return mesh->verts[index]; }
  HalfEdge* edge(int tail, int head) { return halfEdgeBetween(*mesh, tail, head); }

  AnalyticVolume volume;
  std::unique_ptr<TetMesh> mesh;
  std::unique_ptr<ConformingMesher> mesher;
};

}  // namespace MesherFixtures
