// Quality figures of a finished tet mesh: validity, dihedral angles, distance of the interface
// vertices from the true interface, and per-material volume against a reference measure.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include "mesh/IndexedTetMesh.h"

namespace Quarvel {
class Volume;
}

// How far the interface vertices (those whose tets carry two or more labels) lie off the interfaces
// of the material functions, the worst pair of labels counting: the first-order estimate
// |f_a - f_b| / |grad(f_a - f_b)|, volume units. The estimate only means something near the
// interface: the indicator functions of a label volume are flat a voxel away from it, where it
// becomes infinite or huge (a gradient of rounding noise). Vertices whose estimate exceeds
// farLimit (or has no finite value) are counted apart as far, so that mean, p95 and max stay
// finite and are those of the vertices near the interface.
struct OffsetFigures {
  long long vertices = 0;  // far ones included
  long long farVertices = 0;
  double mean = 0.0;  // over the near vertices; 0 when there are none
  double p95 = 0.0;
  double max = 0.0;
};

struct InterfaceDistances {
  long long vertices = 0;     // all interface vertices, far ones included
  long long farVertices = 0;
  double farLimit = 0.0;
  double mean = 0.0;  // over the near vertices; 0 when there are none
  double p95 = 0.0;
  double max = 0.0;
  // The same apart: vertices of two labels by the first-order estimate, and junction vertices
  // (three labels or more) by the distance to the point where the materials of their labels are
  // equal (the first four of them) that a Newton search from the vertex reaches. A junction vertex
  // counts as far beyond farLimit, or where the search finds no such point.
  OffsetFigures twoLabels;
  OffsetFigures junctions;
};

// The interface distances of every interface vertex of mesh (every label of the mesh counts), the
// mesh in the volume's frame. threads estimate the vertices at once; every count gives the same
// figures.
InterfaceDistances measureInterfaceDistances(const IndexedTetMesh& mesh, const Quarvel::Volume& volume,
                                             double farLimit, int threads = 1);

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
  // Left at its zero state when no volume is given.
  InterfaceDistances interfaceDistance;
  // Per material index: the mesh volume and the reference volume (negative when none was given).
  std::vector<double> meshVolume;
  std::vector<double> referenceVolume;
};

// referenceVolumes may be empty (no volume comparison); volume may be null (no interface
// distances). materialCount sizes the per-material lists. farLimit is that of
// measureInterfaceDistances: a blobby volume's smooth functions give a finite estimate everywhere,
// a label volume wants about one cell size. threads measure the tets at once; the sums still run
// in tet order, so every count gives the same figures.
QualityReport measureQuality(const IndexedTetMesh& mesh, const Quarvel::Volume* volume, int materialCount,
                             const std::vector<double>& referenceVolumes,
                             double farLimit = std::numeric_limits<double>::infinity(), int threads = 1);

// The volume's own measure of each material: the box is cut into samplesPerUnit^3 equal cells per
// unit cube (at least one per axis), and each material gets the box volume times the fraction of
// cell centres where Volume::maxMaterialAt names it.
struct MaterialMeasure {
  std::vector<double> volumes;  // per material index
  long long sampleCount = 0;
};
// threads sample slices of the box at once; the counts are whole numbers, so every count gives
// the same volumes.
MaterialMeasure measureMaterialVolumes(const Quarvel::Volume& volume, int samplesPerUnit, int threads = 1);

// A short multi-line text of the figures, for a terminal.
std::string formatQualityReport(const QualityReport& report);
