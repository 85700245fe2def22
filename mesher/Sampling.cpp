// Sampling phase: the dominant material of every lattice vertex (or the exterior label outside
// the volume's box), and the violation alpha of every half-edge.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "geometry/ParallelRunner.h"
#include "mesher/ConformingMesher.h"
#include "mesher/Constants.h"
#include "mesher/Progress.h"

void ConformingMesher::sampleVolume(bool verbose) {
  ProgressLine line(verbose, "Sampling Volume...");
  const BoundingBox& box = volume->bounds();
  const uint8_t outsideLabel = static_cast<uint8_t>(exteriorLabel());
  const Quarvel::ParallelRunner workers(threads);
  workers.forEach(mesh->verts.size(), MesherConstants::kThreadGrain, [&](size_t i) {
    Vertex* v = mesh->verts[i];
    const Vector3& p = v->root()->pos;
    // Looked up for exterior vertices too, then overwritten.
    v->label = static_cast<uint8_t>(volume->maxMaterialAt(p));
    if (box.contains(p)) {
      v->exterior = false;
    } else {
      v->exterior = true;
      v->label = outsideLabel;
    }
  });
  line.done();
}

void ConformingMesher::computeAlphas(bool verbose) {
  ProgressLine line(verbose, "Computing Violation Alphas...");
  if (!quality.enabled) {
    for (const auto& entry : mesh->halfEdges) entry.second->alpha = MesherConstants::kDefaultAlpha;
  } else {
    // Both halves of an edge share its direction, so both ends get the same fraction.
    const Quarvel::ParallelRunner workers(threads);
    const size_t entryCount = mesh->halfEdges.size();
    mesh->halfEdges.forEachEntry(workers, 0, entryCount, MesherConstants::kThreadGrain, [&](size_t, const auto& entry) {
      HalfEdge* e = entry.second;
      e->alpha = edgeClassAlpha(e->mate->vertex->root()->pos, e->vertex->root()->pos);
    });
  }
  line.done();
}

float ConformingMesher::edgeClassAlpha(const Vector3& from, const Vector3& to) const {
  const Vector3 d = to - from;
  const double length = d.length();
  if (!(length > 0.0)) return quality.axisEdgeAlpha;
  int spannedAxes = 0;
  for (int axis = 0; axis < 3; ++axis) {
    if (std::fabs(d[axis]) > quality.directionTolerance * length) ++spannedAxes;
  }
  if (spannedAxes <= 1) return quality.axisEdgeAlpha;
  if (spannedAxes == 2) return quality.faceDiagonalEdgeAlpha;
  return quality.bodyDiagonalEdgeAlpha;
}
