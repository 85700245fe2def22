// Dihedral angles and the biased smallest sine, against the independent angle helper.
#include "improve/TetQuality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "improve/Constants.h"
#include "tests/support/MeshChecks.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each case lists its corners so that p1 - p0, p2 - p0 and p3 - p0 form a positive triple product.
// The tests rely on that order: swapping the first two corners must give an inverted tet.
struct Case {
  const char* name;
  Vector3 p[4];
};

const Case kCases[] = {
    {"corner", {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)}},
    {"regular", {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(1, 1, 1)}},
    {"sliver", {Vector3(0, 0, 0), Vector3(1, 0, 0.05), Vector3(1, 1, 0), Vector3(0, 1, 0.05)}},
    {"needle", {Vector3(0, 0, 0), Vector3(0.1, 0, 0), Vector3(0, 0.1, 0), Vector3(0.02, 0.03, 5)}},
    {"cap", {Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(1, 1.7, 0), Vector3(1, 0.6, 0.05)}},
};

// The sine rule recomputed from independently measured angles.
double expectedQuality(const Vector3 p[4]) {
  // Each row holds an edge's two ends, then the two corners off that edge, which span the two
  // faces meeting there.
  static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                       {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
  double worst = HUGE_VAL;
  for (const auto& e : kEdges) {
    const double angle = MeshChecks::dihedralDegrees(p[e[0]], p[e[1]], p[e[2]], p[e[3]]);
    double sine = std::sin(angle * kPi / 180.0);
    // The sine alone cannot tell 60 from 120 degrees (both 0.866), so the factor applies only
    // above 90; a right angle keeps its sine of 1.
    if (angle > 90.0) sine *= ImproveConstants::kObtuseSineFactor;
    worst = std::min(worst, sine);
  }
  return worst;
}

TEST(TetQualityTest, AnglesAndQualityMatchIndependentAngles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row order matters here: angles[e] must belong to the edge in row e, from 0-1, 0-2, 0-3
    // to 2-3.
    static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                         {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
    const auto angles = dihedralAngles(c.p[0], c.p[1], c.p[2], c.p[3]);
    for (int e = 0; e < 6; ++e) {
      const auto& k = kEdges[e];
      EXPECT_NEAR(angles[e], MeshChecks::dihedralDegrees(c.p[k[0]], c.p[k[1]], c.p[k[2]], c.p[k[3]]), 1e-9);
    }
    const double q = tetQuality(c.p[0], c.p[1], c.p[2], c.p[3]);
    EXPECT_NEAR(q, expectedQuality(c.p), 1e-9);
    // The mirrored order inverts the tet: the same angles, a negative quality from the volume.
    const auto mirrored = dihedralAngles(c.p[1], c.p[0], c.p[2], c.p[3]);
    // Swapping corners 0 and 1 exchanges edge 0-2 with 1-2 and 0-3 with 1-3, so only the smallest
    // angles are compared, not entry by entry.
    EXPECT_NEAR(*std::min_element(mirrored.begin(), mirrored.end()),
                *std::min_element(angles.begin(), angles.end()), 1e-9);
    // An inverted tet is scored by its determinant over the cubed root mean square edge length,
    // which does not change with the tet's size.
    double squares = 0.0;
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) squares += (c.p[j] - c.p[i]).dot(c.p[j] - c.p[i]);
    }
    const double rms = std::sqrt(squares / 6.0);
    const double det = MeshChecks::determinant(c.p[1], c.p[0], c.p[2], c.p[3]);
    EXPECT_NEAR(tetQuality(c.p[1], c.p[0], c.p[2], c.p[3]), det * std::sqrt(2.0) / (rms * rms * rms), 1e-12);
  }
}

TEST(TetQualityTest, CornerTetHasRightAndHalfRightAngles) {
  const auto angles = dihedralAngles(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1));
  // Edges from the right corner meet at 90 degrees; the others at acos(1 / sqrt(3)).
  for (int e = 0; e < 3; ++e) EXPECT_NEAR(angles[e], 90.0, 1e-12);
  for (int e = 3; e < 6; ++e) EXPECT_NEAR(angles[e], std::acos(1.0 / std::sqrt(3.0)) * 180.0 / kPi, 1e-12);
}

TEST(TetQualityTest, RegularTetScoresAndMirroredRegularTetIsMinusOne) {
  const Vector3 p[4] = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(1, 1, 1)};
  // All six angles are about 70.5 degrees, so the obtuse factor plays no part and the score is
  // 0.943.
  EXPECT_NEAR(tetQuality(p[0], p[1], p[2], p[3]), std::sqrt(8.0) / 3.0, 1e-12);  // sin(acos(1/3))
  // Every edge is sqrt(2) long and the determinant is -2, so -2 * sqrt(2) / (2 * sqrt(2)) = -1.
  EXPECT_NEAR(tetQuality(p[1], p[0], p[2], p[3]), -1.0, 1e-12);
}

TEST(TetQualityTest, FlatTetHasZeroQuality) {
  // Four corners of a unit square: coordinates of 0 and 1 make the determinant exactly 0, so no
  // tolerance is needed.
  EXPECT_EQ(tetQuality(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(1, 1, 0)), 0.0);
  // Two corners in one place: no face normal to divide by.
  EXPECT_EQ(tetQuality(Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)), 0.0);
}

}  // namespace
