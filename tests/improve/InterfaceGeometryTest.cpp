// First-order interface distance and the Newton projection onto one or two interfaces.
#include "improve/InterfaceGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/MesherFixtures.h"

namespace {

using MesherFixtures::makeVolume;

TEST(InterfaceGeometryTest, DistanceFromPlaneIsExact) {
  const auto volume = MesherFixtures::twoMaterialsSplitAtX(1.5, 4, 4, 4);
  EXPECT_NEAR(interfaceDistance(*volume.get(), Vector3(0.25, 2, 3), 0, 1), 1.25, 1e-9);
  EXPECT_NEAR(interfaceDistance(*volume.get(), Vector3(2.0, 1, 1), 1, 0), 0.5, 1e-9);
  EXPECT_EQ(interfaceDistance(*volume.get(), Vector3(1.5, 1, 1), 0, 1), 0.0);
}

TEST(InterfaceGeometryTest, DistanceToSphereIsFirstOrder) {
  // f0 - f1 = |p - c|^2 - 4: a sphere of radius 2; first order gives (r^2 - 4) / (2 r).
  const Vector3 centre(4, 4, 4);
  const auto volume = makeVolume({[centre](const Vector3& p) { return (p - centre).dot(p - centre) - 4.0; },
                                  [](const Vector3&) { return 0.0; }},
                                 8, 8, 8);
  const double r = 2.5;
  EXPECT_NEAR(interfaceDistance(*volume.get(), centre + Vector3(r, 0, 0), 0, 1), (r * r - 4.0) / (2 * r), 1e-6);
}

TEST(InterfaceGeometryTest, ProjectionLandsOnCurvedInterfaceAndKeepsFixedAxes) {
  const Vector3 centre(4, 4, 4);
  const auto volume = makeVolume({[centre](const Vector3& p) { return (p - centre).dot(p - centre) - 4.0; },
                                  [](const Vector3&) { return 0.0; }},
                                 8, 8, 8);
  InterfaceConstraint constraint;
  constraint.labels = {0, 1};
  Vector3 p = centre + Vector3(1.7, 0.6, -0.4);
  ASSERT_TRUE(projectOntoInterfaces(*volume.get(), constraint, p));
  EXPECT_NEAR((p - centre).length(), 2.0, 1e-6);
  // With x and y held, only z may change.
  constraint.freeAxis[0] = false;
  constraint.freeAxis[1] = false;
  Vector3 q = centre + Vector3(1.0, 1.0, 0.5);
  ASSERT_TRUE(projectOntoInterfaces(*volume.get(), constraint, q));
  EXPECT_EQ(q.x, centre.x + 1.0);
  EXPECT_EQ(q.y, centre.y + 1.0);
  EXPECT_NEAR((q - centre).length(), 2.0, 1e-6);
  EXPECT_NEAR(q.z, centre.z + std::sqrt(2.0), 1e-6);
}

TEST(InterfaceGeometryTest, ProjectionOntoTripleLineSatisfiesBothInterfaces) {
  // Three sites in the plane z = 2: the triple line is vertical through their circumcentre.
  const auto volume = MesherFixtures::siteVolume({Vector3(1, 1, 2), Vector3(5, 1, 2), Vector3(3, 5, 2)}, 6, 6, 6);
  InterfaceConstraint constraint;
  constraint.labels = {0, 1, 2};
  Vector3 p(2.2, 3.4, 1.3);
  ASSERT_TRUE(projectOntoInterfaces(*volume.get(), constraint, p));
  // Circumcentre of the three sites: x = 3, y with equal distances to (1, 1) and (3, 5).
  EXPECT_NEAR(p.x, 3.0, 1e-6);
  EXPECT_NEAR(p.y, 2.5, 1e-6);
  EXPECT_NEAR(p.z, 1.3, 1e-6);
}

TEST(InterfaceGeometryTest, ProjectionFailsWhereTheInterfaceCannotBeReached) {
  // f0 - f1 = 1 everywhere: no interface, a zero gradient.
  const auto volume = makeVolume({[](const Vector3&) { return 1.0; }, [](const Vector3&) { return 0.0; }}, 4, 4, 4);
  InterfaceConstraint constraint;
  constraint.labels = {0, 1};
  Vector3 p(1, 1, 1);
  EXPECT_FALSE(projectOntoInterfaces(*volume.get(), constraint, p));
}

}  // namespace
