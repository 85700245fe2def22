// The meshing call's junction vertices on volumes whose junctions are known exactly, judged by
// their distance from those curves and points, with the junction placement on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "meshing/MeshVolume.h"
#include "tests/support/MesherFixtures.h"

namespace {

// The distances of the vertices with three labels around them and of those with four or more from
// the junction the volume has there, as the case gives it.
struct JunctionOffsets {
  std::vector<double> curve;
  std::vector<double> point;
};

JunctionOffsets offsetsOf(const IndexedTetMesh& mesh, const std::function<double(const Vector3&)>& fromCurve,
                          const std::function<double(const Vector3&)>& fromPoint) {
  std::vector<std::set<int32_t>> labels(mesh.points.size());
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    for (int32_t v : mesh.tets[t]) labels[v].insert(mesh.labels[t]);
  }
  JunctionOffsets offsets;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    if (labels[v].size() == 3) offsets.curve.push_back(fromCurve(mesh.points[v]));
    if (labels[v].size() >= 4) offsets.point.push_back(fromPoint(mesh.points[v]));
  }
  return offsets;
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The share of the values above limit.
double shareAbove(const std::vector<double>& values, double limit) {
  const auto above = std::count_if(values.begin(), values.end(), [limit](double v) { return v > limit; });
  return values.empty() ? 0.0 : static_cast<double>(above) / static_cast<double>(values.size());
}

MeshingResult meshQuietly(const Quarvel::Volume& volume, bool junctions) {
  MeshingSettings settings;
  settings.cellSize = 0.5;
  settings.balanceInterfaceVolume = false;
  settings.quality.junctionsOnMaterials = junctions;
  settings.improvement.junctionsOnMaterials = junctions;
  std::ostringstream diagnostics;
  std::streambuf* errors = std::cerr.rdbuf(diagnostics.rdbuf());
  MeshingResult result = meshVolume(volume, settings);
  std::cerr.rdbuf(errors);
  return result;
}

struct Case {
  const char* name;
  std::function<MesherFixtures::AnalyticVolume()> volume;
  std::function<double(const Vector3&)> fromCurve;  // distance from the nearest junction curve
  std::function<double(const Vector3&)> fromPoint;  // from the point where four materials meet
  // The share of curve vertices that may stay more than 0.01 off: on the cones' circle some stay
  // where every move onto it would take a tet below the improvement's quality floor.
  double shareOff;
};

// A constant background and two cones of radius 3 around (3, 3, 3) and (5, 3, 3): the three are
// equal on the circle of radius sqrt(1.25) around (4, 3, 3) in the plane x = 4.
MesherFixtures::AnalyticVolume twoCones() {
  auto cone = [](const Vector3& apex) { return [apex](const Vector3& p) { return 1.0 - (p - apex).length() / 3.0; }; };
  return MesherFixtures::makeVolume({[](const Vector3&) { return 0.5; }, cone(Vector3(3, 3, 3)), cone(Vector3(5, 3, 3))},
                                    8, 6, 6);
}

double fromCircle(const Vector3& p) {
  const double radial = std::sqrt((p.y - 3) * (p.y - 3) + (p.z - 3) * (p.z - 3));
  return std::hypot(p.x - 4, radial - std::sqrt(1.25));
}

// Four sites about (3.1, 2.9, 3.05): the materials are equal in threes on the six rays from that
// point that are equidistant from three sites, and in fours at the point.
const Vector3 kCentre(3.1, 2.9, 3.05);
const Vector3 kSites[4] = {kCentre + Vector3(-1, -1, -1), kCentre + Vector3(1, 1, -1), kCentre + Vector3(1, -1, 1),
                           kCentre + Vector3(-1, 1, 1)};

MesherFixtures::AnalyticVolume fourSites() { return MesherFixtures::fourMaterialsMeetingAt(kCentre, 1.0, 6, 6, 6); }

// The sites sit at the corners of a regular tet about the centre, so the points equidistant from
// three of them lie on the ray from the centre away from the fourth.
double fromRays(const Vector3& p) {
  double nearest = HUGE_VAL;
  for (const Vector3& site : kSites) {
    const Vector3 away = normalize(kCentre - site);
    const double along = std::max(0.0, dot(p - kCentre, away));
    nearest = std::min(nearest, (p - (kCentre + away * along)).length());
  }
  return nearest;
}

const Case kCases[] = {
    {"TwoConesOnABackground", twoCones, fromCircle, [](const Vector3&) { return 0.0; }, 0.4},
    {"FourSites", fourSites, fromRays, [](const Vector3& p) { return (p - kCentre).length(); }, 0.05},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class JunctionMeshingTest : public ::testing::TestWithParam<Case> {};

TEST_P(JunctionMeshingTest, JunctionVerticesLieOnTheJunctions) {
  const Case& c = GetParam();
  const MesherFixtures::AnalyticVolume volume = c.volume();
  const MeshingResult placed = meshQuietly(*volume.get(), true);
  const MeshingResult linear = meshQuietly(*volume.get(), false);
  ASSERT_TRUE(placed.ok) << placed.error;
  ASSERT_TRUE(linear.ok) << linear.error;
  const JunctionOffsets on = offsetsOf(placed.mesh, c.fromCurve, c.fromPoint);
  const JunctionOffsets off = offsetsOf(linear.mesh, c.fromCurve, c.fromPoint);
  ASSERT_GT(on.curve.size(), 10u);
  std::cout << "[ junction ] " << c.name << ": curve vertices " << on.curve.size() << ", mean " << mean(on.curve)
            << " (off " << mean(off.curve) << "), above 0.01: " << shareAbove(on.curve, 0.01) << " (off "
            << shareAbove(off.curve, 0.01) << ")" << std::endl;
  // Without the placement the junction vertices stand off the curve by a tenth of a cell and more.
  EXPECT_GT(mean(off.curve), 0.02);
  EXPECT_LT(mean(on.curve), 0.25 * mean(off.curve));
  EXPECT_LT(shareAbove(on.curve, 0.01), c.shareOff);
  EXPECT_LT(shareAbove(on.curve, 0.01), 0.6 * shareAbove(off.curve, 0.01));
  for (double d : on.point) EXPECT_LT(d, 1e-6);
  EXPECT_GE(placed.improvement.minDihedralAfter, 12.0);
  EXPECT_LE(placed.improvement.maxDihedralAfter, 160.0);
  EXPECT_EQ(placed.improvement.invertedAfter, 0);
}

INSTANTIATE_TEST_SUITE_P(Volumes, JunctionMeshingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
