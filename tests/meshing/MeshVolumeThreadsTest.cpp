// The meshing call and the quality figures with one, two and four threads: the meshes must match
// bit for bit (positions, corners, labels) and so must every figure, down to the last bit of
// each double.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/Volume.h"
#include "improve/QualityReport.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"
#include "meshing/MeshVolume.h"

namespace {

constexpr int kThreadCounts[] = {2, 4};

uint64_t bitsOf(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<uint64_t> bitsOf(const std::vector<double>& values) {
  std::vector<uint64_t> result;
  for (double v : values) result.push_back(bitsOf(v));
  return result;
}

// Four labels, each the largest of a few overlapping bumps, so that interfaces curve, meet in
// triple lines and give the smoothing and the balance work near each other.
Quarvel::LabelVolume bumpLabels() {
  const int n[3] = {22, 18, 14};
  struct Bump {
    double x, y, z, r;
    int label;
  };
  const Bump bumps[] = {{6, 6, 5, 5.5, 1}, {15, 7, 8, 6.0, 2}, {10, 13, 7, 5.0, 3}, {17, 14, 4, 4.0, 1}};
  Quarvel::LabelVolume labels;
  labels.size = {n[0], n[1], n[2]};
  labels.voxelCounts = {0, 0, 0, 0};
  labels.labelValues = {0, 1, 2, 3};
  for (int k = 0; k < n[2]; ++k) {
    for (int j = 0; j < n[1]; ++j) {
      for (int i = 0; i < n[0]; ++i) {
        double best = 1.0;
        int label = 0;
        for (const Bump& b : bumps) {
          const double d2 = ((i - b.x) * (i - b.x) + (j - b.y) * (j - b.y) + (k - b.z) * (k - b.z)) / (b.r * b.r);
          const double value = 2.0 * std::exp(-d2);
          if (value > best) {
            best = value;
            label = b.label;
          }
        }
        labels.materialOf.push_back(static_cast<uint8_t>(label));
        labels.voxelCounts[label] += 1;
      }
    }
  }
  labels.origin = Vector3(0.5, 0.5, 0.5);
  labels.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
  return labels;
}

struct ThreadCase {
  const char* name;
  bool labelVolume;  // else a blobby volume of the experiment's settings
  bool grading;
  double cellSize;
  double farLimit;  // a label volume's indicators are flat a voxel off their interfaces
};

const ThreadCase kCases[] = {
    {"LabelVolumeUniformLattice", true, false, 1.5, 1.5},
    {"BlobbyVolumeGradedLattice", false, true, 1.0, std::numeric_limits<double>::infinity()},
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class MeshVolumeThreadsTest : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(MeshVolumeThreadsTest, EveryThreadCountGivesTheSameMeshAndFigures) {
  const ThreadCase& c = GetParam();
  const Quarvel::LabelVolume labels = bumpLabels();
  std::unique_ptr<Quarvel::LabelMaterials> labelMaterials;
  std::unique_ptr<const Quarvel::Volume> blobby;
  if (c.labelVolume) {
    labelMaterials = std::make_unique<Quarvel::LabelMaterials>(labels, 0.0);
  } else {
    ExperimentSettings experiment;
    experiment.dimensions = Vector3(16, 14, 12);
    experiment.materials = 4;
    defaultRandomGenerator().reset();
    blobby.reset(experiment.createVolume());
    // Later tests of this process expect the random sequence from its start.
    defaultRandomGenerator().reset();
  }
  const Quarvel::Volume* volume = c.labelVolume ? &labelMaterials->volume() : blobby.get();
  MeshingSettings settings;
  settings.cellSize = c.cellSize;
  settings.grading = c.grading;
  const int materials = volume->numberOfMaterials();
  // The mesher's diagnostics on standard error are not what this test is about.
  std::ostringstream diagnostics;
  std::streambuf* errors = std::cerr.rdbuf(diagnostics.rdbuf());
  settings.threads = 1;
  const MeshingResult serial = meshVolume(*volume, settings);
  std::cerr.rdbuf(errors);
  ASSERT_TRUE(serial.ok) << serial.error;
  // The parallel paths only show something when there is work for them.
  EXPECT_GT(serial.improvement.vertexMoves, 0);
  EXPECT_GT(serial.improvement.junctionMoves, 0);
  EXPECT_GT(serial.balanceMoves, 0);
  const MaterialMeasure serialMeasure = measureMaterialVolumes(*volume, 2, 1);
  const QualityReport serialReport = measureQuality(serial.mesh, volume, materials, serialMeasure.volumes, c.farLimit, 1);
  EXPECT_GT(serialReport.interfaceDistance.vertices, 0);

  for (int threads : kThreadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    settings.threads = threads;
    errors = std::cerr.rdbuf(diagnostics.rdbuf());
    // The mesher's lines, and the background mesh's last one though another thread frees it,
    // stay inside the call.
    std::ostringstream output;
    std::streambuf* standardOutput = std::cout.rdbuf(output.rdbuf());
    // The caller's side work runs once, beside the sizing field or before the lattice, on the
    // same threads, and changes nothing in the mesh.
    int sideRuns = 0;
    MaterialMeasure sideMeasure;
    settings.besideSizing = [&] {
      ++sideRuns;
      sideMeasure = measureMaterialVolumes(*volume, 2, threads);
    };
    const MeshingResult parallel = meshVolume(*volume, settings);
    settings.besideSizing = nullptr;
    EXPECT_EQ(sideRuns, 1);
    EXPECT_EQ(bitsOf(sideMeasure.volumes), bitsOf(serialMeasure.volumes));
    std::cout.rdbuf(standardOutput);
    std::cerr.rdbuf(errors);
    EXPECT_EQ(output.str(), "");
    ASSERT_TRUE(parallel.ok) << parallel.error;
    ASSERT_EQ(parallel.mesh.points.size(), serial.mesh.points.size());
    for (size_t v = 0; v < serial.mesh.points.size(); ++v) {
      const Vector3& p = serial.mesh.points[v];
      const Vector3& q = parallel.mesh.points[v];
      ASSERT_TRUE(bitsOf(p.x) == bitsOf(q.x) && bitsOf(p.y) == bitsOf(q.y) && bitsOf(p.z) == bitsOf(q.z))
          << "vertex " << v;
    }
    EXPECT_EQ(parallel.mesh.tets, serial.mesh.tets);
    EXPECT_EQ(parallel.mesh.labels, serial.mesh.labels);

    const ImprovementStats& a = serial.improvement;
    const ImprovementStats& b = parallel.improvement;
    EXPECT_EQ(bitsOf({a.worstQualityBefore, a.worstQualityAfter, a.minDihedralBefore, a.maxDihedralBefore,
                      a.minDihedralAfter, a.maxDihedralAfter}),
              bitsOf({b.worstQualityBefore, b.worstQualityAfter, b.minDihedralBefore, b.maxDihedralBefore,
                      b.minDihedralAfter, b.maxDihedralAfter}));
    EXPECT_EQ((std::vector<long long>{a.invertedBefore, a.invertedAfter, a.freeVertices, a.surfaceVertices,
                                      a.curveVertices, a.fixedVertices, a.vertexMoves, a.flips23, a.edgeRemovals}),
              (std::vector<long long>{b.invertedBefore, b.invertedAfter, b.freeVertices, b.surfaceVertices,
                                      b.curveVertices, b.fixedVertices, b.vertexMoves, b.flips23, b.edgeRemovals}));
    EXPECT_EQ(a.junctionMoves, b.junctionMoves);
    EXPECT_EQ(a.roundsRun, b.roundsRun);
    EXPECT_EQ(bitsOf(a.worstAfterSmoothing), bitsOf(b.worstAfterSmoothing));
    EXPECT_EQ(bitsOf(a.worstAfterFlips), bitsOf(b.worstAfterFlips));
    EXPECT_EQ(parallel.balanceMoves, serial.balanceMoves);

    const MaterialMeasure measure = measureMaterialVolumes(*volume, 2, threads);
    EXPECT_EQ(measure.sampleCount, serialMeasure.sampleCount);
    EXPECT_EQ(bitsOf(measure.volumes), bitsOf(serialMeasure.volumes));
    // The figures of the serial mesh, so that only the figures' own threads are judged here.
    const QualityReport report = measureQuality(serial.mesh, volume, materials, measure.volumes, c.farLimit, threads);
    EXPECT_EQ(report.invertedCount, serialReport.invertedCount);
    EXPECT_EQ(report.zeroVolumeCount, serialReport.zeroVolumeCount);
    EXPECT_EQ(bitsOf({report.minDihedral, report.maxDihedral}),
              bitsOf({serialReport.minDihedral, serialReport.maxDihedral}));
    EXPECT_EQ(report.smallestAngleHistogram, serialReport.smallestAngleHistogram);
    EXPECT_EQ(report.largestAngleHistogram, serialReport.largestAngleHistogram);
    EXPECT_EQ(bitsOf(report.meshVolume), bitsOf(serialReport.meshVolume));
    const InterfaceDistances& d = report.interfaceDistance;
    const InterfaceDistances& e = serialReport.interfaceDistance;
    EXPECT_EQ(d.vertices, e.vertices);
    EXPECT_EQ(d.farVertices, e.farVertices);
    EXPECT_EQ(bitsOf({d.mean, d.p95, d.max}), bitsOf({e.mean, e.p95, e.max}));
    for (const auto& parts : {std::make_pair(d.twoLabels, e.twoLabels), std::make_pair(d.junctions, e.junctions)}) {
      EXPECT_EQ(parts.first.vertices, parts.second.vertices);
      EXPECT_EQ(parts.first.farVertices, parts.second.farVertices);
      EXPECT_EQ(bitsOf({parts.first.mean, parts.first.p95, parts.first.max}),
                bitsOf({parts.second.mean, parts.second.p95, parts.second.max}));
    }
    EXPECT_EQ(formatQualityReport(report), formatQualityReport(serialReport));
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, MeshVolumeThreadsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ThreadCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
