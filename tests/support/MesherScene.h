// A mesher on a small hand-built mesh with hand-placed interface points, shared by the projection,
// snapping and stencil tests. Coordinates are small numbers that can be checked by hand.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MesherFixtures.h"

namespace MesherScene {

// Holds the volume and the mesh for a mesher that does not own them. The mesh keeps the adjacency
// built by the mesher, and alphas at their default value.
struct Scene {
  MesherFixtures::AnalyticVolume volume;
  std::unique_ptr<TetMesh> mesh;
  std::unique_ptr<ConformingMesher> mesher;

  Scene(MesherFixtures::AnalyticVolume materialVolume, std::unique_ptr<TetMesh> backgroundMesh)
      : volume(std::move(materialVolume)), mesh(std::move(backgroundMesh)) {
    mesher = std::make_unique<ConformingMesher>(volume.get());
    mesher->setBackgroundMesh(mesh.get());
    mesher->buildAdjacency();
    mesher->computeAlphas(false);
  }

  Vertex* vertex(int index) const { return mesh->verts[index]; }
  Tet* tet(int index) const { return mesh->tets[index]; }
  HalfEdge* edge(int tail, int head) const { return MesherFixtures::halfEdgeBetween(*mesh, tail, head); }
  HalfFace* face(int tetIndex, int slot) const { return mesh->halfFaceOf(mesh->tets[tetIndex], slot); }

  // A new interface point of the given order; the labels flag the listed materials.
  Vertex* point(int order, const Vector3& pos, std::initializer_list<int> labels = {}) const {
    Vertex* v = new Vertex(volume.materialCount());
    v->order = order;
    v->pos = pos;
    for (int label : labels) v->labels[label] = 1;
    return v;
  }

  // Hangs a point on an element the way interface computation does: both halves share it.
  static void setCut(HalfEdge* e, Vertex* cut) {
    e->cut = cut;
    e->mate->cut = cut;
  }
  static void setTriple(HalfFace* f, Vertex* triple) {
    f->triple = triple;
    if (f->mate != nullptr) f->mate->triple = triple;
  }

  // Every point of tet t made real: cuts at the edge midpoints, triples at the face centroids,
  // the quadruple point at the centroid. Points already present are kept.
  void fillWithRealPoints(Tet* t) const {
    Vertex* corners[4];
    HalfEdge* edges[6];
    HalfFace* faces[4];
    mesh->getTetAdjacency(t, corners, edges, faces);
    for (HalfEdge* e : edges) {
      if (e->cut != nullptr) continue;
      setCut(e, point(1, 0.5 * (e->vertex->pos + e->mate->vertex->pos)));
    }
    for (HalfFace* f : faces) {
      if (f->triple != nullptr) continue;
      Vector3 sum;
      for (HalfEdge* e : mesh->halfEdgesOf(f)) sum += e->vertex->pos;
      setTriple(f, point(2, sum * (1.0 / 3.0)));
    }
    if (t->quad == nullptr) {
      t->quad = point(3, 0.25 * (corners[0]->pos + corners[1]->pos + corners[2]->pos + corners[3]->pos));
    }
  }
};

}  // namespace MesherScene
