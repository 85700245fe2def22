// Sampling phase: the dominant material of every lattice vertex (or the exterior label outside
// the volume's box), and the violation alpha of every half-edge.
#include <cstdint>

#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/Progress.h"

void ConformingMesher::sampleVolume(bool verbose) {
  ProgressLine line(verbose, "Sampling Volume...");
  const BoundingBox& box = volume->bounds();
  const uint8_t outsideLabel = static_cast<uint8_t>(exteriorLabel());
  for (Vertex* v : mesh->verts) {
    const Vector3& p = v->root()->pos;
    // Looked up for exterior vertices too, then overwritten.
    v->label = static_cast<uint8_t>(volume->maxMaterialAt(p));
    if (box.contains(p)) {
      v->exterior = false;
    } else {
      v->exterior = true;
      v->label = outsideLabel;
    }
  }
  line.done();
}

void ConformingMesher::computeAlphas(bool verbose) {
  ProgressLine line(verbose, "Computing Violation Alphas...");
  for (auto& entry : mesh->halfEdges) entry.second->alpha = MesherConstants::kDefaultAlpha;
  line.done();
}
