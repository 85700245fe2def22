// Quality figures of a compact tet mesh, the supersampled material measure and their summary text.
#include "improve/QualityReport.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "geometry/GeometryHelpers.h"
#include "geometry/Volume.h"
#include "improve/InterfaceGeometry.h"
#include "geometry/ParallelRunner.h"
#include "improve/TetQuality.h"

namespace {

// The two constants belong together: 36 bins of 5 degrees span 180. formatQualityReport writes the
// bin limits with a literal 5, so a new width has to be changed there as well.
constexpr int kBinCount = 36;  // 5-degree bins over 0 to 180 degrees
constexpr double kBinWidth = 5.0;

// An angle of 72.5 gives 14.5, so bin 14, which holds 70 up to 75. Exactly 180 would give 36, one
// past the end, and the clamp puts it into bin 35.
int binOf(double angle) { return std::clamp(static_cast<int>(std::floor(angle / kBinWidth)), 0, kBinCount - 1); }

// The labels of the tets around each vertex, sorted and without repeats: vertex v's are the
// first count[v] entries of labels from first[v] on.
struct VertexLabels {
  // The gap between two neighbouring entries counts a vertex's tet corners, not its distinct
  // labels, so it can be larger than count.
  std::vector<size_t> first;  // per vertex, and one past the last
  std::vector<int32_t> labels;
  std::vector<uint32_t> count;
};

// Builds one shared array instead of a vector per vertex: count the corners at each vertex, turn
// the counts into offsets, fill in the labels, then sort each vertex's stretch and drop repeats.
VertexLabels vertexLabels(const IndexedTetMesh& mesh, const Quarvel::ParallelRunner& runner) {
  VertexLabels result;
  const size_t vertexCount = mesh.points.size();
  result.first.assign(vertexCount + 1, 0);
  for (const std::array<int32_t, 4>& tet : mesh.tets) {
    for (const int32_t v : tet) ++result.first[static_cast<size_t>(v) + 1];
  }
  // The counts were stored one place further on, so the running sum leaves each vertex's start in
  // its own entry: vertices with 2 and 3 tets give 0, 2, 5.
  for (size_t v = 0; v < vertexCount; ++v) result.first[v + 1] += result.first[v];
  result.labels.resize(result.first[vertexCount]);
  // Write positions are advanced in a copy, because first must keep the starts for the sorting
  // below and for the callers.
  std::vector<size_t> next(result.first.begin(), result.first.end() - 1);
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    for (const int32_t v : mesh.tets[t]) result.labels[next[v]++] = mesh.labels[t];
  }
  result.count.assign(vertexCount, 0);
  // The stretches of different vertices don't overlap, so they can be sorted at once without
  // locking. Labels 2, 1, 2 become 1, 2 with a count of 2; what lies behind them in the stretch is
  // leftover and must not be read.
  runner.forEach(vertexCount, 512, [&result](size_t v) {
    int32_t* const begin = result.labels.data() + result.first[v];
    int32_t* const end = result.labels.data() + result.first[v + 1];
    std::sort(begin, end);
    result.count[v] = static_cast<uint32_t>(std::unique(begin, end) - begin);
  });
  return result;
}

// Newton searches of ImproveConstants::kProjectionSteps each from a junction vertex, each going on
// from where the last stopped: a vertex a cell off its junction may need more than one.
constexpr int kJunctionAttempts = 4;

// Mean, 95th percentile and largest of distances (sorted here); all 0 when there are none.
void summarise(std::vector<double>& distances, double& mean, double& p95, double& max) {
  // The outputs are not written here, so with no distances they keep the values the caller passed
  // in.
  if (distances.empty()) return;
  // Summed before the sort, in the order the caller gathered them, so the rounding of the mean
  // doesn't depend on threads.
  double sum = 0.0;
  for (const double d : distances) sum += d;
  mean = sum / static_cast<double>(distances.size());
  std::sort(distances.begin(), distances.end());
  // The smallest value that at least 95 % of the vertices do not exceed.
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(distances.size())));
  // The rank counts from 1, hence the subtraction: 30 distances give 28.5, rank 29, index 28.
  p95 = distances[std::max<size_t>(rank, 1) - 1];
  max = distances.back();
}

}  // namespace

// Two parallel passes fill one entry per vertex, and a serial loop then sorts the entries into
// three groups: all interface vertices, those with two labels and those with three or more. Far
// vertices are only counted, so they don't enter the mean, the percentile or the maximum.
InterfaceDistances measureInterfaceDistances(const IndexedTetMesh& mesh, const Quarvel::Volume& volume,
                                             double farLimit, int threads) {
  const Quarvel::ParallelRunner runner(threads);
  const VertexLabels labels = vertexLabels(mesh, runner);
  const size_t vertexCount = mesh.points.size();
  InterfaceDistances result;
  result.farLimit = farLimit;
  // Each vertex's worst estimate at once; the figures then gather them in vertex order.
  std::vector<double> worstOf(vertexCount, 0.0);
  runner.forEach(vertexCount, 512, [&](size_t v) {
    const int32_t* const list = labels.labels.data() + labels.first[v];
    const size_t size = labels.count[v];
    double worst = 0.0;
    for (size_t i = 0; i < size; ++i) {
      for (size_t j = i + 1; j < size; ++j) {
        // Every pair of labels at the vertex is tried, three pairs for three labels and six for
        // four. One infinite estimate is enough to make the vertex far.
        worst = std::max(worst, interfaceDistance(volume, mesh.points[v], list[i], list[j]));
      }
    }
    worstOf[v] = worst;
  });
  // A junction vertex's distance from its junction, also at once.
  std::vector<double> junctionOf(vertexCount, 0.0);
  runner.forEach(vertexCount, 64, [&](size_t v) {
    // The entry stays 0 for these vertices and is not used: the gathering loop skips those below
    // two labels and takes worstOf for those with two.
    if (labels.count[v] < 3) return;
    InterfaceConstraint constraint;
    const int32_t* const list = labels.labels.data() + labels.first[v];
    // Four labels give the three equations projectOntoInterfaces can solve for. With five or more,
    // the four lowest are used, as the list is sorted. All axes stay free, so the junction found
    // may lie off a box plane the vertex is on.
    constraint.labels.assign(list, list + std::min<size_t>(labels.count[v], 4));
    Vector3 junction = mesh.points[v];
    bool found = false;
    for (int attempt = 0; attempt < kJunctionAttempts && !found; ++attempt) {
      // A failed search leaves junction at its last iterate, which is where the next attempt
      // starts. If it failed on a vanishing or dependent gradient, the point did not move in that
      // step and the further attempts stop there too.
      found = projectOntoInterfaces(volume, constraint, junction);
    }
    // Infinity fails the test in near, so a vertex whose junction was not found counts as far.
    junctionOf[v] = found ? (junction - mesh.points[v]).length() : HUGE_VAL;
  });
  std::vector<double> distances;
  std::vector<double> twoLabelDistances;
  std::vector<double> junctionDistances;
  // An infinite or undefined distance counts as far even for an infinite limit.
  auto near = [farLimit](double d) { return std::isfinite(d) && d <= farLimit; };
  for (size_t v = 0; v < vertexCount; ++v) {
    // Vertices inside one material, or used by no tet, lie on no interface.
    if (labels.count[v] < 2) continue;
    const double worst = worstOf[v];
    ++result.vertices;
    if (near(worst)) {
      distances.push_back(worst);
    } else {
      ++result.farVertices;
    }
    OffsetFigures& apart = labels.count[v] == 2 ? result.twoLabels : result.junctions;
    // A junction vertex enters the overall figures with its worst pair estimate but the junction
    // figures with its distance to the point found, so it can be near in one and far in the other.
    const double d = labels.count[v] == 2 ? worst : junctionOf[v];
    ++apart.vertices;
    if (near(d)) {
      (labels.count[v] == 2 ? twoLabelDistances : junctionDistances).push_back(d);
    } else {
      ++apart.farVertices;
    }
  }
  summarise(distances, result.mean, result.p95, result.max);
  summarise(twoLabelDistances, result.twoLabels.mean, result.twoLabels.p95, result.twoLabels.max);
  summarise(junctionDistances, result.junctions.mean, result.junctions.p95, result.junctions.max);
  return result;
}

QualityReport measureQuality(const IndexedTetMesh& mesh, const Quarvel::Volume* volume, int materialCount,
                             const std::vector<double>& referenceVolumes, double farLimit, int threads) {
  QualityReport report;
  report.tetCount = static_cast<long long>(mesh.tets.size());
  report.vertexCount = static_cast<long long>(mesh.points.size());
  report.smallestAngleHistogram.assign(kBinCount, 0);
  report.largestAngleHistogram.assign(kBinCount, 0);
  report.meshVolume.assign(std::max(materialCount, 0), 0.0);
  // A negative volume marks a material without a reference, and formatQualityReport then prints no
  // comparison.
  report.referenceVolume.assign(std::max(materialCount, 0), -1.0);
  for (size_t m = 0; m < report.referenceVolume.size() && m < referenceVolumes.size(); ++m) {
    report.referenceVolume[m] = referenceVolumes[m];
  }
  // Starting at 180 lets the first tet lower the minimum; an empty mesh reports 0 to 0.
  report.minDihedral = mesh.tets.empty() ? 0.0 : 180.0;
  report.maxDihedral = 0.0;
  // Each tet's determinant and angle extremes at once, then the counts and sums in tet order.
  struct TetFigures {
    double det;
    double smallest;
    double largest;
  };
  std::vector<TetFigures> perTet(mesh.tets.size());
  const Quarvel::ParallelRunner runner(threads);
  runner.forEach(mesh.tets.size(), 2048, [&mesh, &perTet](size_t t) {
    const std::array<int32_t, 4>& c = mesh.tets[t];
    const Vector3& a = mesh.points[c[0]];
    const Vector3& b = mesh.points[c[1]];
    const Vector3& e = mesh.points[c[2]];
    const Vector3& d = mesh.points[c[3]];
    // The angles and the determinant get the corners in the tet's stored order, on which the
    // determinant's sign depends.
    const std::array<double, 6> angles = dihedralAngles(a, b, e, d);
    perTet[t] = {Quarvel::tetDeterminant(a, b, e, d), *std::min_element(angles.begin(), angles.end()),
                 *std::max_element(angles.begin(), angles.end())};
  });
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const TetFigures& figures = perTet[t];
    if (figures.det < 0) ++report.invertedCount;
    if (figures.det == 0) ++report.zeroVolumeCount;
    report.minDihedral = std::min(report.minDihedral, figures.smallest);
    report.maxDihedral = std::max(report.maxDihedral, figures.largest);
    ++report.smallestAngleHistogram[binOf(figures.smallest)];
    ++report.largestAngleHistogram[binOf(figures.largest)];
    const int32_t label = mesh.labels[t];
    // The determinant is six times the signed volume, so an inverted tet subtracts from its
    // material. A tet whose label is out of range adds no volume but is still in the counts and
    // histograms.
    if (label >= 0 && label < materialCount) report.meshVolume[label] += figures.det / 6.0;
  }
  if (volume != nullptr) report.interfaceDistance = measureInterfaceDistances(mesh, *volume, farLimit, threads);
  return report;
}

// Estimates volumes by asking for the winning material at the centre of each cell of a regular
// grid over the box.
MaterialMeasure measureMaterialVolumes(const Quarvel::Volume& volume, int samplesPerUnit, int threads) {
  MaterialMeasure measure;
  const int materials = volume.numberOfMaterials();
  measure.volumes.assign(std::max(materials, 0), 0.0);
  if (materials <= 0) return measure;
  const BoundingBox& box = volume.bounds();
  int counts[3];
  for (int axis = 0; axis < 3; ++axis) {
    // Rounding up keeps the spacing at or below the one asked for: a side of 2.6 at 4 samples per
    // unit gives 10.4, so 11 cells. Even a very thin box gets one.
    const double cells = std::ceil(box.size[axis] * std::max(samplesPerUnit, 1));
    counts[axis] = std::max(1, static_cast<int>(cells));
  }
  // One row of hits per slice, slices at once; whole-number sums in any order agree.
  std::vector<std::vector<long long>> sliceHits(counts[2], std::vector<long long>(materials, 0));
  Quarvel::ParallelRunner(threads).forEach(static_cast<size_t>(counts[2]), 1, [&](size_t slice) {
    const int k = static_cast<int>(slice);
    std::vector<long long>& hits = sliceHits[slice];
    // Cell centres: 4 slices over a side of 2 lie at 0.25, 0.75, 1.25 and 1.75 from the origin.
    const double z = box.origin.z + (k + 0.5) * box.size.z / counts[2];
    for (int j = 0; j < counts[1]; ++j) {
      const double y = box.origin.y + (j + 0.5) * box.size.y / counts[1];
      for (int i = 0; i < counts[0]; ++i) {
        const double x = box.origin.x + (i + 0.5) * box.size.x / counts[0];
        // The result is used directly as an index, so it must lie between 0 and materials - 1.
        ++hits[volume.maxMaterialAt(Vector3(x, y, z))];
      }
    }
  });
  std::vector<long long> hits(materials, 0);
  for (const std::vector<long long>& slice : sliceHits) {
    for (int m = 0; m < materials; ++m) hits[m] += slice[m];
  }
  // The cast comes first so that the whole product is formed in long long; 2000 cells per axis
  // already make 8,000,000,000 samples.
  measure.sampleCount = static_cast<long long>(counts[0]) * counts[1] * counts[2];
  const double boxVolume = box.size.x * box.size.y * box.size.z;
  for (int m = 0; m < materials; ++m) {
    // Each sample counts for exactly one material, so the volumes add up to the box volume apart
    // from rounding.
    measure.volumes[m] = boxVolume * static_cast<double>(hits[m]) / static_cast<double>(measure.sampleCount);
  }
  return measure;
}

// Number formats set on the stream stay in force for later lines, so the order of the output
// statements matters.
std::string formatQualityReport(const QualityReport& report) {
  std::ostringstream text;
  text << "tets " << report.tetCount << ", vertices " << report.vertexCount << ", inverted " << report.invertedCount
       << ", zero volume " << report.zeroVolumeCount << "\n";
  text << std::fixed << std::setprecision(3) << "dihedral angles " << report.minDihedral << " to "
       << report.maxDihedral << " degrees\n";
  auto histogram = [&text](const char* title, const std::vector<long long>& bins) {
    text << title;
    for (size_t b = 0; b < bins.size(); ++b) {
      if (bins[b] != 0) text << " [" << b * 5 << "," << (b + 1) * 5 << "):" << bins[b];
    }
    text << "\n";
  };
  histogram("smallest angle per tet", report.smallestAngleHistogram);
  histogram("largest angle per tet", report.largestAngleHistogram);
  const InterfaceDistances& d = report.interfaceDistance;
  text << std::setprecision(4) << "interface vertices " << d.vertices << ", distance mean " << d.mean << ", p95 "
       << d.p95 << ", max " << d.max;
  // The limit is printed without padding zeros, 0.5 rather than 0.5000, and fixed is then restored
  // for the lines that follow.
  if (d.farVertices > 0) text << "; " << d.farVertices << " farther than " << std::defaultfloat << d.farLimit << std::fixed;
  text << "\n";
  auto apart = [&text](const char* title, const OffsetFigures& figures) {
    text << title << figures.vertices << ", distance mean " << figures.mean << ", p95 " << figures.p95 << ", max "
         << figures.max;
    if (figures.farVertices > 0) text << "; " << figures.farVertices << " far";
    text << "\n";
  };
  apart("  of two labels ", d.twoLabels);
  apart("  at junctions ", d.junctions);
  for (size_t m = 0; m < report.meshVolume.size(); ++m) {
    text << "material " << m << " volume " << std::setprecision(3) << report.meshVolume[m];
    if (m < report.referenceVolume.size() && report.referenceVolume[m] >= 0) {
      const double reference = report.referenceVolume[m];
      text << " against " << reference;
      // A reference of 0 is shown but gets no percentage, which would divide by zero.
      if (reference > 0) {
        // 10.2 against 10 prints +2.000 %. The plus sign is switched off again so that it doesn't
        // appear on the next material's volume.
        text << " (" << std::showpos << std::setprecision(3) << 100.0 * (report.meshVolume[m] - reference) / reference
             << std::noshowpos << " %)";
      }
    }
    text << "\n";
  }
  return text.str();
}
