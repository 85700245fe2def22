// Stands in for the quality library while it is not part of the build: counts only; every
// measured figure is NaN, which the summary shows as nan and the report as null.
#include <cmath>

#include "improve/QualityReport.h"

QualityReport measureQuality(const IndexedTetMesh& mesh, const Quarvel::Volume*, int materialCount,
                             const std::vector<double>& referenceVolumes) {
  QualityReport report;
  report.tetCount = static_cast<long long>(mesh.tets.size());
  report.vertexCount = static_cast<long long>(mesh.points.size());
  report.minDihedral = NAN;
  report.maxDihedral = NAN;
  report.meshVolume.assign(materialCount, NAN);
  report.referenceVolume = referenceVolumes;
  return report;
}
