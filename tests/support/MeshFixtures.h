// Small TetMesh fixtures built in code, with coordinates a reader can check by hand. Every
// fixture adds its tets through createTet, so the mesh owns the vertices it made.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <vector>

#include "mesh/TetMesh.h"

namespace MeshFixtures {

constexpr int kMaterialCount = 2;

inline Vertex* makeVertex(double x, double y, double z, int materialCount = kMaterialCount) {
  Vertex* v = new Vertex(materialCount);
  v->pos = Vector3(x, y, z);
  return v;
}

// The unit corner tet (0,0,0), (1,0,0), (0,1,0), (0,0,1), positively oriented.
inline Tet* addUnitTet(TetMesh& mesh, int label = 0) {
  return mesh.createTet(makeVertex(0, 0, 0), makeVertex(1, 0, 0), makeVertex(0, 1, 0), makeVertex(0, 0, 1), label);
}

// The unit tet plus (v1, v2, v3, (1,1,1)): both positive, sharing the triangle v1 v2 v3, which
// is face slot 0 of the first tet and face slot 3 of the second.
inline void addTwoTets(TetMesh& mesh, int labelA = 0, int labelB = 0) {
  Tet* a = addUnitTet(mesh, labelA);
  mesh.createTet(a->verts[1], a->verts[2], a->verts[3], makeVertex(1, 1, 1), labelB);
}

// Three tets on the triangle (1,0,0), (0,1,0), (0,0,1): the two of addTwoTets and one more
// beyond it at (2,2,2).
inline void addThreeTetsOnOneTriangle(TetMesh& mesh) {
  addTwoTets(mesh);
  Tet* a = mesh.tets[0];
  mesh.createTet(a->verts[1], a->verts[2], a->verts[3], makeVertex(2, 2, 2), 0);
}

// A regular tetrahedron of edge length 2 * sqrt(2), positively oriented.
inline Tet* addRegularTet(TetMesh& mesh, int label = 0) {
  return mesh.createTet(makeVertex(1, 1, 1), makeVertex(-1, 1, -1), makeVertex(1, -1, -1), makeVertex(-1, -1, 1),
                        label);
}

// Four corners in the plane z = 0, offset by dx: a tet with 180 degree dihedral angles.
inline Tet* addFlatTet(TetMesh& mesh, double dx = 0.0) {
  return mesh.createTet(makeVertex(dx, 0, 0), makeVertex(dx + 1, 0, 0), makeVertex(dx, 1, 0),
                        makeVertex(dx + 1, 1, 0), 0);
}

using CubeLabel = std::function<int(int i, int j, int k)>;

// An nx x ny x nz grid of unit cubes (times spacing), each split into the six tets around its
// (0,0,0)-(1,1,1) diagonal. The split is the same in every cube, so it is conforming, and every
// tet is positively oriented. Vertices are made x fastest; tets cube by cube, x fastest.
inline void addKuhnGrid(TetMesh& mesh, int nx, int ny, int nz, double spacing = 1.0,
                        const CubeLabel& label = nullptr) {
  std::vector<Vertex*> grid(static_cast<size_t>(nx + 1) * (ny + 1) * (nz + 1));
  auto at = [&](int i, int j, int k) -> Vertex*& {
    return grid[(static_cast<size_t>(k) * (ny + 1) + j) * (nx + 1) + i];
  };
  for (int k = 0; k <= nz; ++k) {
    for (int j = 0; j <= ny; ++j) {
      for (int i = 0; i <= nx; ++i) at(i, j, k) = makeVertex(i * spacing, j * spacing, k * spacing);
    }
  }
  // Axis orders of the six monotone paths from corner (0,0,0) to (1,1,1); the odd permutations
  // swap their last two path corners to stay positively oriented.
  static constexpr int kPaths[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const int cubeLabel = label ? label(i, j, k) : 0;
        for (int p = 0; p < 6; ++p) {
          int step[3] = {0, 0, 0};
          Vertex* corners[4];
          corners[0] = at(i, j, k);
          for (int s = 0; s < 3; ++s) {
            step[kPaths[p][s]] = 1;
            corners[s + 1] = at(i + step[0], j + step[1], k + step[2]);
          }
          if (p < 3) {
            mesh.createTet(corners[0], corners[1], corners[2], corners[3], cubeLabel);
          } else {
            mesh.createTet(corners[0], corners[1], corners[3], corners[2], cubeLabel);
          }
        }
      }
    }
  }
}

// constructFaces then constructBottomUpIncidences, with their console output swallowed.
inline void buildAdjacency(TetMesh& mesh) {
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  mesh.constructFaces();
  mesh.constructBottomUpIncidences(false);
  std::cout.rdbuf(saved);
}

}  // namespace MeshFixtures
