// Interface projection: the ray tests, the inner tet of a moving edge, and the re-placement of
// cuts, triples and quadruple points when a lattice vertex moves.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "mesher/StencilTables.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/VectorAssertions.h"
#include "tests/support/MesherScene.h"

namespace {

using MesherFixtures::oneMaterial;
using MesherFixtures::singleTetMesh;
using MesherFixtures::twoTetMesh;
using MesherScene::Scene;

// A standalone vertex: the ray tests only read root positions.
std::unique_ptr<Vertex> corner(const Vector3& pos) {
  auto v = std::make_unique<Vertex>(1);
  v->pos = pos;
  return v;
}

class ProjectionTest : public ::testing::Test {
 protected:
  Scene unitTet{oneMaterial(4, 4, 4), singleTetMesh(1)};
  ConformingMesher& mesher = *unitTet.mesher;
  // The triangle A = (1,0,0), B = (0,1,0), C = (0,0,0): the ray parameters u and v are x and y.
  std::unique_ptr<Vertex> cornerA = corner(Vector3(1, 0, 0));
  std::unique_ptr<Vertex> cornerB = corner(Vector3(0, 1, 0));
  std::unique_ptr<Vertex> cornerC = corner(Vector3(0, 0, 0));
};

struct RayCase {
  const char* name;
  Vector3 origin;
  Vector3 direction;
  double tolerance;
  bool hits;
};

const RayCase kRayCases[] = {
    {"Inside", {0.25, 0.25, 1}, {0, 0, -3}, 1e-8, true},
    {"WithinSlackBeforeSide", {-0.0009, 0.5, 1}, {0, 0, -1}, 1e-8, true},
    {"BeyondSlackBeforeSide", {-0.0011, 0.5, 1}, {0, 0, -1}, 1e-8, false},
    {"WithinSlackOfHypotenuse", {0.5, 0.5019, 1}, {0, 0, -1}, 1e-8, true},
    {"BeyondSlackOfHypotenuse", {0.5, 0.5021, 1}, {0, 0, -1}, 1e-8, false},
    {"HitCloserThanMinimumDistance", {0.25, 0.25, 0.005}, {0, 0, -1}, 1e-8, false},
    {"TriangleBehindOrigin", {0.25, 0.25, -1}, {0, 0, -1}, 1e-8, false},
    {"ParallelRay", {0.25, 0.25, 1}, {1, 0, 0}, 1e-8, false},
    {"SideShorterThanTolerance", {0.25, 0.25, 1}, {0, 0, -1}, 1.2, false},
};

TEST_F(ProjectionTest, RayTriangleHitUsesWidenedSlack) {
  for (const RayCase& ray : kRayCases) {
    SCOPED_TRACE(ray.name);
    Vector3 hit;
    const bool hits = mesher.rayTriangleHit(cornerA.get(), cornerB.get(), cornerC.get(), ray.origin, ray.direction,
                                            ray.tolerance, hit);
    EXPECT_EQ(hits, ray.hits);
    if (ray.hits) expectNear(hit, Vector3(ray.origin.x, ray.origin.y, 0), 1e-15);
  }
}

TEST_F(ProjectionTest, RayTriangleHitRejectsRepeatedCorner) {
  Vector3 hit;
  EXPECT_FALSE(mesher.rayTriangleHit(cornerA.get(), cornerA.get(), cornerC.get(), Vector3(0.25, 0.25, 1),
                                     Vector3(0, 0, -1), 1e-8, hit));
}

TEST_F(ProjectionTest, NearestRayPointThroughTriangleHasZeroDistance) {
  Vector3 foot;
  double distance = -1;
  ASSERT_TRUE(mesher.nearestRayPoint(cornerA.get(), cornerB.get(), cornerC.get(), Vector3(0.25, 0.25, 1),
                                     Vector3(0, 0, -2), foot, distance));
  expectNear(foot, Vector3(0.25, 0.25, 0), 1e-15);
  EXPECT_NEAR(distance, 0.0, 1e-15);
}

TEST_F(ProjectionTest, NearestRayPointUsesClampedBarycentricPoint) {
  // The line meets the plane at (3, 1, 0), weights (3, 1, -3): clamped and renormalised they give
  // (0.75, 0.25, 0), not the nearest triangle point (1, 0, 0).
  Vector3 foot;
  double distance = -1;
  ASSERT_TRUE(mesher.nearestRayPoint(cornerA.get(), cornerB.get(), cornerC.get(), Vector3(3, 1, 1), Vector3(0, 0, -1),
                                     foot, distance));
  expectNear(foot, Vector3(3, 1, 0), 1e-15);
  EXPECT_NEAR(distance, std::sqrt(2.25 * 2.25 + 0.75 * 0.75), 1e-12);
}

TEST_F(ProjectionTest, NearestRayPointRejectsSharedRootAndTinySide) {
  Vector3 foot;
  double distance;
  auto snapped = corner(Vector3(5, 5, 5));
  snapped->snappedTo = cornerA.get();
  EXPECT_FALSE(mesher.nearestRayPoint(cornerA.get(), snapped.get(), cornerC.get(), Vector3(0.25, 0.25, 1),
                                      Vector3(0, 0, -1), foot, distance));
  auto near = corner(Vector3(1, 5e-8, 0));
  EXPECT_FALSE(mesher.nearestRayPoint(cornerA.get(), near.get(), cornerC.get(), Vector3(0.25, 0.25, 1),
                                      Vector3(0, 0, -1), foot, distance));
}

TEST_F(ProjectionTest, NearestRayPointOnTriangleTooSmallForPlaneUsesOrigin) {
  // Sides of 1e-5 pass the 1e-7 test but not the plane intersection's 0.0001, so X is (0, 0, 0),
  // whose weights on this triangle in the plane x = 1 are (1, 0, 0).
  auto p = corner(Vector3(1, 0, 0));
  auto q = corner(Vector3(1, 1e-5, 0));
  auto r = corner(Vector3(1, 0, 1e-5));
  Vector3 foot;
  double distance = -1;
  ASSERT_TRUE(mesher.nearestRayPoint(p.get(), q.get(), r.get(), Vector3(5, 5, 5), Vector3(0, 0, 1), foot, distance));
  expectNear(foot, Vector3(5, 5, 0), 1e-15);
  EXPECT_NEAR(distance, std::sqrt(41.0), 1e-12);
}

TEST_F(ProjectionTest, FindInnerTetFindsTetTheEdgeMovesInto) {
  HalfEdge* e = unitTet.edge(0, 1);
  Scene::setCut(e, unitTet.point(1, Vector3(0.5, 0, 0)));
  EXPECT_EQ(mesher.findInnerTet(e, unitTet.vertex(0), Vector3(0.3, 0.3, 0.3)), unitTet.tet(0));

  Scene pair(oneMaterial(4, 4, 4), twoTetMesh(1));
  HalfEdge* shared = pair.edge(1, 2);
  Scene::setCut(shared, pair.point(1, Vector3(0.5, 0.5, 0)));
  EXPECT_EQ(pair.mesher->findInnerTet(shared, pair.vertex(1), Vector3(0.55, 0.6, 0.5)), pair.tet(1));
}

TEST_F(ProjectionTest, FindInnerTetWarnsWhenRayLeavesTheMesh) {
  HalfEdge* e = unitTet.edge(0, 1);
  Scene::setCut(e, unitTet.point(1, Vector3(0.5, 0, 0)));
  ::testing::internal::CaptureStderr();
  Tet* found = mesher.findInnerTet(e, unitTet.vertex(0), Vector3(0.5, -1, 0));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(errors, "WARNING: Failed to find Inner Tet for Edge\n");
}

TEST_F(ProjectionTest, CutOnEdgeWithExteriorEndNeverMoves) {
  HalfEdge* e = unitTet.edge(0, 1);
  Scene::setCut(e, unitTet.point(1, Vector3(0.3, 0, 0)));
  unitTet.fillWithRealPoints(unitTet.tet(0));
  unitTet.vertex(1)->exterior = true;
  for (Tet* t : {static_cast<Tet*>(nullptr), unitTet.tet(0)}) {
    EXPECT_EQ(mesher.projectCut(e, t, unitTet.vertex(0), Vector3(0.2, 0.3, 0.1)), Vector3(0.3, 0, 0));
  }
}

TEST_F(ProjectionTest, CutKeepsItsFractionWithoutInnerTet) {
  // The cut lies 30 % of the way from the fixed end (1,0,0) and stays at 30 % of the moved edge.
  HalfEdge* e = unitTet.edge(0, 1);
  Scene::setCut(e, unitTet.point(1, Vector3(0.7, 0, 0)));
  expectNear(mesher.projectCut(e, nullptr, unitTet.vertex(0), Vector3(0, 0.5, 0)), Vector3(0.7, 0.15, 0), 1e-12);
}

TEST(ProjectionClampTest, ProjectedCutIsPulledBackToOneUnitFromFixedEnd) {
  // On a tet of size 4 the nearest interface triangle lies about two units from Q along the ray;
  // the clamp allows one unit, not the edge length.
  Scene big(oneMaterial(4, 4, 4), singleTetMesh(1, 4.0));
  big.fillWithRealPoints(big.tet(0));
  const Vector3 target(0.5, 0.5, 0);
  const Vector3 q(4, 0, 0);
  const Vector3 x = big.mesher->projectCut(big.edge(0, 1), big.tet(0), big.vertex(0), target);
  EXPECT_EQ(x, q + normalize(target - q));
}

TEST_F(ProjectionTest, ProjectedCutLiesOnRayWithinOneUnit) {
  unitTet.fillWithRealPoints(unitTet.tet(0));
  const Vector3 target(0.1, 0.1, 0);
  const Vector3 q(1, 0, 0);
  const Vector3 x = mesher.projectCut(unitTet.edge(0, 1), unitTet.tet(0), unitTet.vertex(0), target);
  const Vector3 direction = normalize(target - q);
  EXPECT_NEAR((x - q).cross(direction).length(), 0.0, 1e-12);
  const double s = (x - q).dot(direction);
  EXPECT_GT(s, 0.0);
  EXPECT_LE(s, 1.0);
  EXPECT_GT((x - Vector3(0.5, 0, 0)).length(), 1e-3);
}

TEST_F(ProjectionTest, ProjectedCutIgnoresTrianglesNotTouchingIt) {
  // The ray runs below the tet, so the triangles at the moving cut of edge 0-1 are all some way
  // off it. Put the cut of edge 2-3 on the ray: its triangles would give distance 0 there, but
  // they do not touch the moving cut.
  unitTet.fillWithRealPoints(unitTet.tet(0));
  const Vector3 target(0, -0.2, 0);
  const Vector3 q(1, 0, 0);
  const Vector3 onRay = q + 0.9 * normalize(target - q);
  unitTet.edge(2, 3)->cut->pos = onRay;
  const Vector3 x = mesher.projectCut(unitTet.edge(0, 1), unitTet.tet(0), unitTet.vertex(0), target);
  EXPECT_GT((x - onRay).length(), 0.01);
}

TEST(ProjectionTowardTargetTest, ChoosesTetOnTheSideOfTarget) {
  Scene pair(oneMaterial(4, 4, 4), twoTetMesh(1));
  HalfFace* shared = pair.face(0, 0);  // triangle 1-2-3, tet 1 lies beyond it
  ASSERT_NE(shared->mate, nullptr);
  Scene::setTriple(shared, pair.point(2, Vector3(1.0 / 3, 1.0 / 3, 1.0 / 3)));
  struct Case {
    const char* name;
    HalfFace* face;
    Vector3 target;
    Tet* expected;
  };
  const Case cases[] = {
      {"TowardApexOfSecondTet", shared, {0.9, 0.9, 0.9}, pair.tet(1)},
      {"TowardOrigin", shared, {0.1, 0.1, 0.1}, pair.tet(0)},
      {"MateTowardApex", shared->mate, {0.9, 0.9, 0.9}, pair.tet(1)},
      {"MateTowardOrigin", shared->mate, {0.1, 0.1, 0.1}, pair.tet(0)},
      {"BoundaryFaceHasOneTet", pair.face(0, 3), {0, 0, -5}, pair.tet(0)},
  };
  Scene::setTriple(pair.face(0, 3), pair.point(2, Vector3(1.0 / 3, 1.0 / 3, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pair.mesher->tetTowardTarget(c.face, pair.vertex(1), c.target), c.expected);
  }
}

TEST_F(ProjectionTest, ProjectedTripleMeetsMovedFaceAlongQuadrupleDirection) {
  // Face z = 0 with V0 moved to (0, 0, 0.5): the moved plane is x + y + 2z = 1, which the line
  // from the centroid triple toward the quadruple (0.25, 0.25, 0.25) meets at the quadruple.
  HalfFace* f = unitTet.face(0, 3);
  Scene::setTriple(f, unitTet.point(2, Vector3(1.0 / 3, 1.0 / 3, 0)));
  Vertex* quad = unitTet.point(3, Vector3(0.25, 0.25, 0.25));
  expectNear(mesher.projectTriple(f, quad, unitTet.vertex(0), Vector3(0, 0, 0.5)), Vector3(0.25, 0.25, 0.25), 1e-12);
}

TEST_F(ProjectionTest, TripleNextToItsQuadrupleKeepsPosition) {
  HalfFace* f = unitTet.face(0, 3);
  const Vector3 x(1.0 / 3, 1.0 / 3, 0);
  Scene::setTriple(f, unitTet.point(2, x));
  Vertex* quad = unitTet.point(3, x + Vector3(5e-6, 0, 0));
  EXPECT_EQ(mesher.projectTriple(f, quad, unitTet.vertex(0), Vector3(0, 0, 0.5)), x);
}

struct TripleCase {
  const char* name;
  Vector3 projected;
  int edgeTail;  // vertex indices of the recorded side; -1 for none
  int edgeHead;
  Vector3 settled;
};

// Face z = 0 of the unit tet with p = V0 unmoved: A = V0, B = V1, C = V2, so wB = x and wC = y.
const TripleCase kTripleCases[] = {
    {"InsideRecordsNothing", {0.3, 0.3, 0}, -1, -1, {0.3, 0.3, 0}},
    {"NearSideOppositeA", {0.5, 0.4995, 0}, 2, 1, {0.5 / 0.9995, 0.4995 / 0.9995, 0}},
    {"NearSideOppositeB", {0.0005, 0.5, 0}, 0, 2, {0, 0.5 / 0.9995, 0}},
    {"NearTwoSidesUsesFirstInOrder", {0.0005, 0.999, 0}, 2, 1, {0.0005 / 0.9995, 0.999 / 0.9995, 0}},
};

TEST_F(ProjectionTest, ConformTripleSettlesOnFirstNearSide) {
  HalfFace* f = unitTet.face(0, 3);
  Vertex* triple = unitTet.point(2, Vector3(0.3, 0.3, 0));
  Scene::setTriple(f, triple);
  for (const TripleCase& c : kTripleCases) {
    SCOPED_TRACE(c.name);
    triple->posNext = c.projected;
    triple->conformedEdge = unitTet.edge(0, 1);
    mesher.conformTriple(f, unitTet.vertex(0), Vector3(0, 0, 0));
    expectNear(triple->posNext, c.settled, 1e-12);
    EXPECT_EQ(triple->posNext.z, 0.0);
    if (c.edgeTail < 0) {
      EXPECT_EQ(triple->conformedEdge, nullptr);
    } else {
      ASSERT_NE(triple->conformedEdge, nullptr);
      const std::set<Vertex*> ends = {triple->conformedEdge->vertex, triple->conformedEdge->mate->vertex};
      EXPECT_EQ(ends, (std::set<Vertex*>{unitTet.vertex(c.edgeTail), unitTet.vertex(c.edgeHead)}));
      // The recorded half-edge is one of the face's own.
      const bool ownEdge = triple->conformedEdge == unitTet.mesh->halfEdgeOf(f, 0) || triple->conformedEdge == unitTet.mesh->halfEdgeOf(f, 1) ||
                           triple->conformedEdge == unitTet.mesh->halfEdgeOf(f, 2);
      EXPECT_TRUE(ownEdge);
    }
  }
}

using ProjectionDeathTest = ProjectionTest;

TEST_F(ProjectionDeathTest, TripleSettlingAtOriginEndsRun) {
  HalfFace* f = unitTet.face(0, 3);
  Vertex* triple = unitTet.point(2, Vector3(0.3, 0.3, 0));
  Scene::setTriple(f, triple);
  triple->posNext = Vector3(0, 0, 0);
  EXPECT_EXIT(mesher.conformTriple(f, unitTet.vertex(0), Vector3(0, 0, 0)),
              ::testing::ExitedWithCode(static_cast<unsigned char>(-1)), "Error Conforming Triple!");
}

struct QuadCase {
  const char* name;
  int moved;  // corner p
  Vector3 target;
  Vector3 quad;
  int faceSlot;  // recorded half-face slot, -1 for none
  int edgeSlot;  // recorded edge slot (edgesAroundTet order), -1 for none
  Vector3 settled;
};

const QuadCase kQuadCases[] = {
    {"InsideRecordsNothing", 0, {0, 0, 0}, {0.25, 0.25, 0.25}, -1, -1, {0.25, 0.25, 0.25}},
    {"OnFaceWithoutFirstSlot", 0, {0, 0, 0}, {0.3, 0.3, 0.3999}, 0, -1, {0.3 / 0.9999, 0.3 / 0.9999, 0.3999 / 0.9999}},
    {"OnFaceWithoutLastSlot", 0, {0, 0, 0}, {0.3, 0.3, 0.0005}, 3, -1, {0.3 / 0.9995, 0.3 / 0.9995, 0}},
    {"OnEdgeOfSlots1And2", 0, {0, 0, 0}, {0.5, 0.4995, 0.0003}, -1, 3, {0.5 / 0.9995, 0.4995 / 0.9995, 0}},
    {"NearCornerTreatedAsEdge", 0, {0, 0, 0}, {0.999, 0.0004, 0.0004}, -1, 4, {0.999 / 0.9994, 0, 0.0004 / 0.9994}},
    // p = V2 moves to (0, 2, 0) and takes slot 0: its weight is y / 2.
    {"MovedCornerInFirstSlot", 2, {0, 2, 0}, {0.3, 0.001, 0.3}, 2, -1, {0.3 / 0.9995, 0, 0.3 / 0.9995}},
};

TEST_F(ProjectionTest, ConformQuadRecordsFaceOrEdgeByTable) {
  Tet* t = unitTet.tet(0);
  Vertex* quad = unitTet.point(3, Vector3(0.25, 0.25, 0.25));
  t->quad = quad;
  const std::vector<HalfEdge*> edges = unitTet.mesh->edgesAroundTet(t);
  for (const QuadCase& c : kQuadCases) {
    SCOPED_TRACE(c.name);
    quad->pos = c.quad;
    quad->conformedFace = unitTet.face(0, 1);
    quad->conformedEdge = edges[0];
    mesher.conformQuad(t, unitTet.vertex(c.moved), c.target);
    EXPECT_EQ(quad->conformedFace, c.faceSlot < 0 ? nullptr : unitTet.face(0, c.faceSlot));
    EXPECT_EQ(quad->conformedEdge, c.edgeSlot < 0 ? nullptr : edges[c.edgeSlot]);
    expectNear(quad->posNext, c.settled, 1e-12);
    EXPECT_EQ(quad->pos, c.quad);  // only posNext is written
  }
}

TEST(CutTriplePairsTest, EachPairIsCutWithTripleOfFaceHoldingItsEdge) {
  int uses[kInterfacePointCount] = {};
  for (const auto& pair : CUT_TRIPLE_PAIRS) {
    const int cut = pair[0];
    const int triple = pair[1];
    ASSERT_GE(cut, kFirstCutPoint);
    ASSERT_LT(cut, kFirstTriplePoint);
    ASSERT_GE(triple, kFirstTriplePoint);
    ASSERT_LT(triple, kQuadPoint);
    // Face slot j lies opposite corner j, so it holds the edge when neither end is j.
    const int* ends = EDGE_VERTS[cut - kFirstCutPoint];
    const int slot = triple - kFirstTriplePoint;
    EXPECT_NE(ends[0], slot);
    EXPECT_NE(ends[1], slot);
    ++uses[cut];
  }
  for (int cut = kFirstCutPoint; cut < kFirstTriplePoint; ++cut) EXPECT_EQ(uses[cut], 2);
}

}  // namespace
