// Quality figures of a finished tet mesh: validity, dihedral angles, distance of the interface
// vertices from the true interface, and per-material volume against a reference measure.
#pragma once

#include <string>
#include <vector>

#include "mesh/IndexedTetMesh.h"

namespace Quarvel {
class Volume;
}

struct QualityReport {
  long long tetCount = 0;
  long long vertexCount = 0;
  long long invertedCount = 0;    // signed volume < 0
  long long zeroVolumeCount = 0;  // signed volume == 0
  double minDihedral = 0.0;       // degrees, over all tets
  double maxDihedral = 0.0;
  // Tets by their smallest (and by their largest) dihedral angle, in 5-degree bins from 0 to 180.
  std::vector<long long> smallestAngleHistogram;
  std::vector<long long> largestAngleHistogram;
  // First-order distance |f_a - f_b| / |grad(f_a - f_b)| of interface vertices (those whose tets
  // carry two or more labels; the worst pair of labels counts), volume units.
  long long interfaceVertexCount = 0;
  double interfaceDistanceMean = 0.0;
  double interfaceDistanceP95 = 0.0;
  double interfaceDistanceMax = 0.0;
  // Per material index: the mesh volume and the reference volume (negative when none was given).
  std::vector<double> meshVolume;
  std::vector<double> referenceVolume;
};

// referenceVolumes may be empty (no volume comparison); volume may be null (no interface
// distances). materialCount sizes the per-material lists.
QualityReport measureQuality(const IndexedTetMesh& mesh, const Quarvel::Volume* volume, int materialCount,
                             const std::vector<double>& referenceVolumes);

// The volume's own measure of each material: the box is cut into samplesPerUnit^3 equal cells per
// unit cube (at least one per axis), and each material gets the box volume times the fraction of
// cell centres where Volume::maxMaterialAt names it.
struct MaterialMeasure {
  std::vector<double> volumes;  // per material index
  long long sampleCount = 0;
};
MaterialMeasure measureMaterialVolumes(const Quarvel::Volume& volume, int samplesPerUnit);

// A short multi-line text of the figures, for a terminal.
std::string formatQualityReport(const QualityReport& report);
