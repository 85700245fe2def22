// Quality figures on meshes small enough to check by hand, and the supersampled material measure.
#include "improve/QualityReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support/MesherFixtures.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Two tets of labels 0 and 1 on either side of a face: the corner tet with apex offset from the
// origin and the tet on its slanted face with apex far. The face's three corners are the interface
// vertices, the two apexes are not.
IndexedTetMesh twoTetsAcrossAFace(const Vector3& offset, const Vector3& far) {
  IndexedTetMesh mesh;
  mesh.points = {offset, offset + Vector3(1, 0, 0), offset + Vector3(0, 1, 0), offset + Vector3(0, 0, 1), far};
  mesh.tets = {{0, 1, 2, 3}, {1, 2, 3, 4}};
  mesh.labels = {0, 1};
  return mesh;
}

// The corner tet (label 0) and the regular tet on its slanted face (label 1).
IndexedTetMesh cornerAndRegular() { return twoTetsAcrossAFace(Vector3(0, 0, 0), Vector3(1, 1, 1)); }

TEST(QualityReportTest, FiguresOfTwoTetsByHand) {
  const auto volume = MesherFixtures::twoMaterialsSplitAtX(0.25, 2, 2, 2);
  const QualityReport r = measureQuality(cornerAndRegular(), volume.get(), 2, {0.2, 0.25});
  EXPECT_EQ(r.tetCount, 2);
  EXPECT_EQ(r.vertexCount, 5);
  EXPECT_EQ(r.invertedCount, 0);
  EXPECT_EQ(r.zeroVolumeCount, 0);
  const double halfRight = std::acos(1.0 / std::sqrt(3.0)) * 180.0 / kPi;  // 54.7 degrees
  const double regular = std::acos(1.0 / 3.0) * 180.0 / kPi;               // 70.5 degrees
  EXPECT_NEAR(r.minDihedral, halfRight, 1e-9);
  EXPECT_NEAR(r.maxDihedral, 90.0, 1e-9);
  ASSERT_EQ(r.smallestAngleHistogram.size(), 36u);
  ASSERT_EQ(r.largestAngleHistogram.size(), 36u);
  EXPECT_EQ(r.smallestAngleHistogram[10], 1);  // [50, 55)
  EXPECT_EQ(r.smallestAngleHistogram[14], 1);  // [70, 75)
  EXPECT_EQ(r.largestAngleHistogram[14], 1);
  long long largest = 0;
  for (long long n : r.largestAngleHistogram) largest += n;
  EXPECT_EQ(largest, 2);
  // The shared face's corners are the interface vertices: x = 1, 0, 0 from the plane x = 0.25.
  EXPECT_EQ(r.interfaceDistance.vertices, 3);
  EXPECT_EQ(r.interfaceDistance.farVertices, 0);
  EXPECT_NEAR(r.interfaceDistance.mean, (0.75 + 0.25 + 0.25) / 3.0, 1e-9);
  EXPECT_NEAR(r.interfaceDistance.p95, 0.75, 1e-9);
  EXPECT_NEAR(r.interfaceDistance.max, 0.75, 1e-9);
  ASSERT_EQ(r.meshVolume.size(), 2u);
  EXPECT_NEAR(r.meshVolume[0], 1.0 / 6.0, 1e-15);
  EXPECT_NEAR(r.meshVolume[1], 1.0 / 3.0, 1e-15);
  EXPECT_EQ(r.referenceVolume[0], 0.2);
  EXPECT_EQ(r.referenceVolume[1], 0.25);
  EXPECT_NEAR(regular, 70.5288, 1e-4);

  const std::string text = formatQualityReport(r);
  EXPECT_NE(text.find("tets 2, vertices 5, inverted 0, zero volume 0"), std::string::npos) << text;
  EXPECT_NE(text.find("material 1 volume 0.333 against 0.250 (+33.3"), std::string::npos) << text;
}

TEST(QualityReportTest, CountsInvertedAndFlatTetsAndSkipsMissingInputs) {
  IndexedTetMesh mesh;
  mesh.points = {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(1, 1, 0)};
  mesh.tets = {{1, 0, 2, 3}, {0, 1, 2, 4}, {0, 1, 2, 3}};
  mesh.labels = {0, 0, 2};
  const QualityReport r = measureQuality(mesh, nullptr, 2, {});
  EXPECT_EQ(r.invertedCount, 1);
  EXPECT_EQ(r.zeroVolumeCount, 1);
  EXPECT_EQ(r.interfaceDistance.vertices, 0);
  // The flat tet has a zero angle; a label outside the materials counts for no material.
  EXPECT_NEAR(r.minDihedral, 0.0, 1e-9);
  EXPECT_NEAR(r.meshVolume[0], -1.0 / 6.0, 1e-15);
  EXPECT_EQ(r.meshVolume[1], 0.0);
  EXPECT_EQ(r.referenceVolume[0], -1.0);
  EXPECT_EQ(r.smallestAngleHistogram[0], 1);
}

TEST(QualityReportTest, WorstPairCountsAtTripleVertex) {
  // One vertex in tets of three labels: the farther of its interfaces counts.
  const auto volume = MesherFixtures::siteVolume({Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 4, 0)}, 4, 4, 4);
  IndexedTetMesh mesh;
  mesh.points = {Vector3(0.5, 0.5, 0), Vector3(3, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 3), Vector3(3, 3, 3),
                 Vector3(3, 0, 3)};
  mesh.tets = {{0, 1, 2, 3}, {0, 1, 3, 5}, {0, 2, 4, 3}};
  mesh.labels = {0, 1, 2};
  const QualityReport r = measureQuality(mesh, volume.get(), 3, {});
  // Interfaces: x = 1 (sites 0, 1), y = 2 (sites 0, 2) and the bisector of sites 1 and 2 (through
  // (1, 2), normal (-2, 4) / sqrt(20)). Vertices 0 and 3 are on all three labels, vertex 1 on
  // labels 0 and 1, vertex 2 on 0 and 2; vertices 4 and 5 are in one tet each.
  auto bisector12 = [](double x, double y) { return std::fabs((x - 1) * -2.0 + (y - 2) * 4.0) / std::sqrt(20.0); };
  const double vertex0 = std::max({0.5, 1.5, bisector12(0.5, 0.5)});  // 1.5
  const double vertex3 = std::max({1.0, 2.0, bisector12(0, 0)});      // 2
  const double vertex1 = 2.0;
  const double vertex2 = 1.0;
  EXPECT_EQ(r.interfaceDistance.vertices, 4);
  EXPECT_NEAR(r.interfaceDistance.mean, (vertex0 + vertex1 + vertex2 + vertex3) / 4.0, 1e-9);
  EXPECT_NEAR(r.interfaceDistance.max, 2.0, 1e-9);

  // Apart: vertices 1 and 2 by their one interface; vertices 0 and 3 by their distance from the
  // line x = 1, y = 2 where the three materials are equal.
  const OffsetFigures& two = r.interfaceDistance.twoLabels;
  EXPECT_EQ(two.vertices, 2);
  EXPECT_EQ(two.farVertices, 0);
  EXPECT_NEAR(two.mean, 1.5, 1e-9);
  EXPECT_NEAR(two.max, 2.0, 1e-9);
  const OffsetFigures& junctions = r.interfaceDistance.junctions;
  const double junction0 = std::hypot(0.5, 1.5);
  const double junction3 = std::hypot(1.0, 2.0);
  EXPECT_EQ(junctions.vertices, 2);
  EXPECT_EQ(junctions.farVertices, 0);
  EXPECT_NEAR(junctions.mean, (junction0 + junction3) / 2.0, 1e-9);
  EXPECT_NEAR(junctions.p95, junction3, 1e-9);
  EXPECT_NEAR(junctions.max, junction3, 1e-9);
  // Beyond the far limit the junction vertices count apart.
  const QualityReport limited = measureQuality(mesh, volume.get(), 3, {}, 2.0);
  EXPECT_EQ(limited.interfaceDistance.junctions.farVertices, 1);
  EXPECT_NEAR(limited.interfaceDistance.junctions.max, junction0, 1e-9);
}

TEST(QualityReportTest, NearVerticesGiveTheDistancesAndFarOnesAreCountedApart) {
  // f0 - f1 = 2 (2 - x): the interface is the plane x = 2, and the distance of a point is |x - 2|.
  // The interface vertices lie at x = 2.5, 1.5, 1.5 (distances 0.5, 0.5, 0.5) before the shift
  // of the last case, at x = 2, 2, 3 (0, 0, 1) after it.
  const MesherFixtures::AnalyticVolume volume = MesherFixtures::twoMaterialsSplitAtX(2.0, 4, 4, 4);
  struct Case {
    const char* name;
    double shiftX;
    double farLimit;
    long long far;
    double mean;
    double p95;
    double max;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"all near", 1.5, 1.0, 0, 0.5, 0.5, 0.5},
      {"none near", 1.5, 0.4, 3, 0.0, 0.0, 0.0},
      {"one far", 2.0, 0.5, 1, 0.0, 0.0, 0.0},
      {"limit just above the farthest", 2.0, 1.01, 0, 1.0 / 3.0, 1.0, 1.0},
      {"no limit", 2.0, infinity, 0, 1.0 / 3.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexedTetMesh mesh = twoTetsAcrossAFace(Vector3(c.shiftX, 0, 0), Vector3(5, 4, 4));
    const InterfaceDistances d = measureInterfaceDistances(mesh, *volume.get(), c.farLimit);
    EXPECT_EQ(d.vertices, 3);
    EXPECT_EQ(d.farVertices, c.far);
    EXPECT_EQ(d.farLimit, c.farLimit);
    EXPECT_NEAR(d.mean, c.mean, 1e-6);
    EXPECT_NEAR(d.p95, c.p95, 1e-6);
    EXPECT_NEAR(d.max, c.max, 1e-6);
    // The report gives the same figures.
    const QualityReport r = measureQuality(mesh, volume.get(), 2, {}, c.farLimit);
    EXPECT_EQ(r.interfaceDistance.farVertices, c.far);
    EXPECT_NEAR(r.interfaceDistance.mean, c.mean, 1e-6);
  }
}

TEST(QualityReportTest, FlatFunctionsMakeEveryInterfaceVertexFarAndTheFiguresStayFinite) {
  // f0 = 1 and f1 = 0 everywhere, as a label volume's indicators a voxel off its interfaces: the
  // pair's difference has no gradient, so no finite distance, whatever the limit.
  const MesherFixtures::AnalyticVolume volume =
      MesherFixtures::makeVolume({[](const Vector3&) { return 1.0; }, [](const Vector3&) { return 0.0; }}, 4, 4, 4);
  const IndexedTetMesh mesh = twoTetsAcrossAFace(Vector3(2, 0, 0), Vector3(3, 1, 1));
  for (const double limit : {1.0, 1e30, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(limit);
    const QualityReport r = measureQuality(mesh, volume.get(), 2, {}, limit);
    EXPECT_EQ(r.interfaceDistance.vertices, 3);
    EXPECT_EQ(r.interfaceDistance.farVertices, 3);
    EXPECT_EQ(r.interfaceDistance.mean, 0.0);
    EXPECT_EQ(r.interfaceDistance.max, 0.0);
    EXPECT_NE(formatQualityReport(r).find("; 3 farther than"), std::string::npos) << formatQualityReport(r);
  }

  // One label only: no interface vertex at all.
  IndexedTetMesh single = mesh;
  single.labels = {1, 1};
  EXPECT_EQ(measureInterfaceDistances(single, *volume.get(), 1.0).vertices, 0);
}

TEST(QualityReportTest, MaterialMeasureOfHalfSpaces) {
  // Samples at x = 0.125, 0.375, ...: three of every eight lie below 0.75.
  const auto volume = MesherFixtures::twoMaterialsSplitAtX(0.75, 2, 1, 1);
  const MaterialMeasure m = measureMaterialVolumes(*volume.get(), 4);
  EXPECT_EQ(m.sampleCount, 8 * 4 * 4);
  ASSERT_EQ(m.volumes.size(), 2u);
  EXPECT_DOUBLE_EQ(m.volumes[0], 0.75);
  EXPECT_DOUBLE_EQ(m.volumes[1], 1.25);
}

}  // namespace
