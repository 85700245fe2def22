// ConformingMesher: holds the volume and the background mesh, builds the adjacency, and answers
// the small questions every phase asks (real interface points, the exterior label).
#include "mesher/ConformingMesher.h"

#include <iostream>

#include "mesher/Progress.h"

ConformingMesher::ConformingMesher(const Quarvel::Volume* materialVolume, const MesherQualitySettings& qualitySettings)
    : volume(materialVolume), quality(qualitySettings) {}

void ConformingMesher::setBackgroundMesh(TetMesh* newMesh) {
  // Handing the held mesh in again must not free it under the caller.
  if (mesh != nullptr && mesh != newMesh) delete mesh;
  mesh = newMesh;
  std::cout << "New background mesh set." << std::endl;
  std::cout << "Background mesh contains\n\t" << mesh->verts.size() << " verts, " << mesh->tets.size()
            << " tets." << std::endl;
}

void ConformingMesher::buildAdjacency() {
  ProgressLine line(true, "Building Adjacency...");
  // Tet neighbours, then half-faces, half-edges and per-vertex lists. No phase reads the
  // background's Face records and stencil filling makes the final mesh's, so none are made here:
  // they would be about a sixth of the peak.
  mesh->constructFaces(TetMesh::FaceBuild{threads, false});
  mesh->constructBottomUpIncidences(true, threads);
  line.done();
}

bool ConformingMesher::isRealCut(const Vertex* cut) { return cut != nullptr && cut->root()->order == 1; }

bool ConformingMesher::isRealTriple(const Vertex* triple) {
  return triple != nullptr && triple->root()->order == 2;
}

bool ConformingMesher::isRealQuad(const Vertex* quad) { return quad != nullptr && quad->root()->order == 3; }

int ConformingMesher::exteriorLabel() const { return volume->numberOfMaterials(); }
