// Cuts, triples and quadruple points of the conforming mesher, and the line-plane intersection.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "geometry/ExitStatus.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/VectorAssertions.h"

using namespace MesherFixtures;

namespace {

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Material m is minus the squared distance to sites[m]: exact nearest-site regions at any scale.
AnalyticVolume nearestSiteVolume(const std::vector<Vector3>& sites, int width, int height, int depth) {
  std::vector<MaterialFunction> functions;
  for (const Vector3& site : sites) {
    functions.push_back([site](const Vector3& p) { return -(p - site).dot(p - site); });
  }
  return makeVolume(functions, width, height, depth);
}

// --- Cuts between two interior vertices ---

struct InteriorCutCase {
  const char* name;
  double splitX;  // the interface plane; the edge runs from x = 0 (tail) to x = 5 (head)
  Vector3 position;
  bool violating;
  int closest;
};

const InteriorCutCase kInteriorCutCases[] = {
    {"NearTail", 1.0, Vector3(1, 0, 0), true, 0},
    {"AtTailAlphaViolates", 2.0, Vector3(2, 0, 0), true, 0},
    {"HalfwayTakesTheHead", 2.5, Vector3(2.5, 0, 0), false, 1},
    {"AtSixTenthsIsFree", 3.0, Vector3(3, 0, 0), false, 1},
    {"NearHead", 4.5, Vector3(4.5, 0, 0), true, 1},
};

class InteriorCutTest : public testing::TestWithParam<InteriorCutCase> {};

TEST_P(InteriorCutTest, ZeroOfTheInterpolatedDifference) {
  const InteriorCutCase& c = GetParam();
  PreparedMesher prepared(twoMaterialsSplitAtX(c.splitX, 6, 6, 6), singleTetMesh(2, 5.0));
  // Only vertex 1 (x = 5) is in material 1: edges 0-1, 1-2 and 1-3 are cut.
  EXPECT_EQ(prepared->computeCuts(), 3);
  HalfEdge* e = prepared.edge(0, 1);
  const Vertex* cut = e->cut;
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(e->mate->cut, cut);
  EXPECT_EQ(cut->order, 1);
  EXPECT_EQ(cut->snappedTo, nullptr);
  expectNear(cut->pos, c.position, 1e-12);
  EXPECT_EQ(cut->violating, c.violating);
  EXPECT_EQ(cut->closestGridVertex, prepared.vertex(c.closest));
  EXPECT_EQ(cut->labels[0], 1);
  EXPECT_EQ(cut->labels[1], 1);
  EXPECT_EQ(cut->labels[2], 0);
  EXPECT_EQ(prepared.edge(0, 2)->cut, nullptr);
  for (const auto& entry : prepared.mesh->halfEdges) EXPECT_TRUE(entry.second->evaluated());
}

INSTANTIATE_TEST_SUITE_P(Splits, InteriorCutTest, testing::ValuesIn(kInteriorCutCases),
                         caseName<InteriorCutCase>);

TEST(InterfacesTest, EdgeWithEqualEndLabelsIsNotCutEvenOverAPeak) {
  // Material 1 peaks at x = 2.5 between the two material-0 ends of edge 0-1.
  AnalyticVolume volume = makeVolume({[](const Vector3&) { return 1.0; },
                                      [](const Vector3& p) { return 1.5 - std::fabs(p.x - 2.5); }},
                                     6, 6, 6);
  ASSERT_GT(volume.get()->valueAt(Vector3(2.5, 0, 0), 1), volume.get()->valueAt(Vector3(2.5, 0, 0), 0));
  PreparedMesher prepared(std::move(volume), singleTetMesh(2, 5.0));
  EXPECT_EQ(prepared->computeCuts(), 0);
  EXPECT_EQ(prepared.edge(0, 1)->cut, nullptr);
  EXPECT_EQ(prepared.edge(1, 0)->cut, nullptr);
}

// --- Cuts on edges that leave the volume's box [0, 4]^3 ---

struct BoxCutCase {
  const char* name;
  Vector3 outside;
  bool outsideIsTail;  // the exterior vertex gets index 0 (tail of the first half-edge)
  Vector3 position;
  bool violating;
  bool closestIsOutside;
};

// The interior end is always (1, 1, 1).
const BoxCutCase kBoxCutCases[] = {
    {"ThroughFaceAboveMax", Vector3(6, 1, 1), false, Vector3(4, 1, 1), false, true},
    {"ThroughFaceBelowMin", Vector3(1, -1, 1), false, Vector3(1, 0, 1), false, true},
    {"HalfwayTakesTheExteriorEnd", Vector3(1, -1, 1), true, Vector3(1, 0, 1), false, true},
    {"ThroughEdgeSmallestParameterWins", Vector3(7, 5, 1), false, Vector3(4, 3, 1), false, true},
    {"ThroughCorner", Vector3(7, 7, 7), false, Vector3(4, 4, 4), false, true},
    {"MixedSidesSmallestWins", Vector3(9, 1, -3), false, Vector3(3, 1, 0), true, false},
    {"MixedSidesExteriorTail", Vector3(9, 1, -3), true, Vector3(3, 1, 0), true, false},
};

class BoxCutTest : public testing::TestWithParam<BoxCutCase> {};

TEST_P(BoxCutTest, CutSitsOnTheBoxSurface) {
  const BoxCutCase& c = GetParam();
  const Vector3 inside(1, 1, 1);
  std::vector<Vector3> points = {inside, c.outside, Vector3(1.5, 1.5, 1), Vector3(1.5, 1, 1.5)};
  if (c.outsideIsTail) std::swap(points[0], points[1]);
  const int insideIndex = c.outsideIsTail ? 1 : 0;
  const int outsideIndex = 1 - insideIndex;
  PreparedMesher prepared(oneMaterial(4, 4, 4), buildMesh(points, {{0, 1, 2, 3}}, 1));
  ASSERT_TRUE(prepared.vertex(outsideIndex)->exterior);
  // Exactly the three edges at the exterior vertex are cut.
  EXPECT_EQ(prepared->computeCuts(), 3);
  const Vertex* cut = prepared.edge(0, 1)->cut;
  ASSERT_NE(cut, nullptr);
  expectNear(cut->pos, c.position, 1e-12);
  EXPECT_EQ(cut->violating, c.violating);
  EXPECT_EQ(cut->closestGridVertex, prepared.vertex(c.closestIsOutside ? outsideIndex : insideIndex));
  // The exterior label (1 with one material) is flagged too.
  EXPECT_EQ(cut->labels[0], 1);
  EXPECT_EQ(cut->labels[1], 1);
}

INSTANTIATE_TEST_SUITE_P(Exits, BoxCutTest, testing::ValuesIn(kBoxCutCases), caseName<BoxCutCase>);

// --- Triples ---

TEST(InterfacesTest, InteriorTripleWhereTheThreeMaterialsAreEqual) {
  // Face slot 3 of the tet lies in z = 0; its corners are nearest to sites 0, 1 and 2, whose
  // equal-distance point in that plane is (2.5, 2.5, 0).
  PreparedMesher prepared(siteVolume({Vector3(1, 1, 0), Vector3(4, 1, 0), Vector3(1, 4, 0)}, 6, 6, 6),
                          singleTetMesh(3, 6.0));
  ASSERT_EQ(prepared->computeCuts(), 5);
  // Faces 0 (labels 1, 2, 0) and 3 (0, 2, 1) have three cut edges; faces 1 and 2 only two.
  EXPECT_EQ(prepared->computeTriples(), 2);
  Tet* t = prepared.mesh->tets[0];
  EXPECT_EQ(prepared.mesh->halfFaceOf(t, 1)->triple, nullptr);
  EXPECT_EQ(prepared.mesh->halfFaceOf(t, 2)->triple, nullptr);
  HalfFace* f = prepared.mesh->halfFaceOf(t, 3);
  Vertex* triple = f->triple;
  ASSERT_NE(triple, nullptr);
  EXPECT_EQ(triple->order, 2);
  expectNear(triple->pos, Vector3(2.5, 2.5, 0), 1e-4);
  EXPECT_EQ(triple->pos.z, 0.0);
  for (int m = 0; m < 3; ++m) EXPECT_EQ(triple->labels[m], 1);
  EXPECT_EQ(triple->labels[3], 0);
  EXPECT_FALSE(triple->violating);
  EXPECT_EQ(triple->closestGridVertex, nullptr);
  for (int slot = 0; slot < 4; ++slot) EXPECT_TRUE(prepared.mesh->halfFaceOf(t, slot)->evaluated());
}

TEST(InterfacesTest, WeightClampPullsAnOutsideSolutionOntoTheFace) {
  // The equal-distance point of these sites in z = 0 is (7, 7, 0), beyond edge 1-2 (x + y = 6):
  // its corner-0 weight is clamped to zero and the rest renormalised, giving (3, 3, 0).
  PreparedMesher prepared(siteVolume({Vector3(2, 2, 0), Vector3(6, 0, 0), Vector3(0, 6, 0)}, 6, 6, 6),
                          singleTetMesh(3, 6.0));
  prepared->computeCuts();
  prepared->computeTriples();
  const Vertex* triple = prepared.mesh->halfFaceOf(prepared.mesh->tets[0], 3)->triple;
  ASSERT_NE(triple, nullptr);
  expectNear(triple->pos, Vector3(3, 3, 0), 1e-4);
  EXPECT_NEAR(triple->pos.x + triple->pos.y, 6.0, 1e-12);
  EXPECT_EQ(triple->pos.z, 0.0);
}

TEST(InterfacesTest, BoundaryFaceTripleIsTheMidpointOfTheCutsAtItsExteriorCorner) {
  // Corner 3 lies above the box [0, 4]^3; corners 0, 1, 2 carry materials 0, 1, 2.
  PreparedMesher prepared(
      nearestSiteVolume({Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1)}, 4, 4, 4),
      buildMesh({Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1), Vector3(1, 1, 6)}, {{0, 1, 2, 3}}, 3));
  ASSERT_TRUE(prepared.vertex(3)->exterior);
  EXPECT_EQ(prepared->computeCuts(), 6);
  EXPECT_EQ(prepared->computeTriples(), 4);
  const Vertex* cut03 = prepared.edge(0, 3)->cut;
  const Vertex* cut13 = prepared.edge(1, 3)->cut;
  expectNear(cut03->pos, Vector3(1, 1, 4), 1e-12);
  expectNear(cut13->pos, Vector3(1.8, 1, 4), 1e-12);
  // Face slot 2 is the triangle (3, 0, 1).
  const Vertex* triple = prepared.mesh->halfFaceOf(prepared.mesh->tets[0], 2)->triple;
  EXPECT_EQ(triple->pos, 0.5 * (cut03->pos + cut13->pos));
  EXPECT_EQ(triple->labels[3], 1);
}

TEST(InterfacesTest, SharedTriangleGetsOneTripleAndCountsOnce) {
  // Vertices 1, 2, 3 carry materials 0, 1, 2; vertices 0 and 4 are equidistant from all three
  // sites and take the lowest material, 0.
  PreparedMesher prepared(siteVolume({Vector3(3, 0, 0), Vector3(0, 3, 0), Vector3(0, 0, 3)}, 4, 4, 4),
                          twoTetMesh(3, 4.0));
  ASSERT_EQ(prepared.vertex(0)->label, 0);
  ASSERT_EQ(prepared.vertex(4)->label, 0);
  EXPECT_EQ(prepared->computeCuts(), 7);
  // Triangles (1,2,3) shared, (0,2,3) and (2,3,4).
  EXPECT_EQ(prepared->computeTriples(), 3);
  HalfFace* shared = prepared.mesh->halfFaceOf(prepared.mesh->tets[0], 0);
  ASSERT_NE(shared->mate, nullptr);
  ASSERT_NE(shared->triple, nullptr);
  EXPECT_EQ(shared->mate->triple, shared->triple);
  EXPECT_EQ(prepared->computeQuadruples(), 0);
}

struct LiftFailureCase {
  const char* name;
  Vector3 side1;  // corner offsets of a triangle too small to lift onto
  Vector3 side2;
  const char* message;
};

const double kTiny = std::ldexp(1.0, -15);

// The normals' magnitudes tie exactly: x wins over y and z, y over z.
const LiftFailureCase kLiftFailureCases[] = {
    {"TieOfXAndYGoesToX", Vector3(kTiny, -kTiny, 0), Vector3(0, 0, kTiny), "Failed Axis==1,"},
    {"TieOfAllThreeGoesToX", Vector3(kTiny, -kTiny, 0), Vector3(0, kTiny, -kTiny), "Failed Axis==1,"},
    {"TieOfYAndZGoesToY", Vector3(0, kTiny, -kTiny), Vector3(kTiny, 0, 0), "Failed Axis==2,"},
    {"ZAlone", Vector3(kTiny, 0, 0), Vector3(0, kTiny, 0), "Failed Axis==3,"},
};

class TripleLiftDeathTest : public testing::TestWithParam<LiftFailureCase> {};

TEST_P(TripleLiftDeathTest, TooSmallInteriorFaceEndsTheRunNamingItsDominantAxis) {
  const LiftFailureCase& c = GetParam();
  const Vector3 base(1, 1, 1);
  const std::vector<Vector3> corners = {base, base + c.side1, base + c.side2};
  // Corner 3 is exterior, so the three faces at it take the midpoint rule and only the tiny
  // face (slot 3) is lifted.
  std::vector<Vector3> points = corners;
  points.push_back(Vector3(10, 10, 10));
  PreparedMesher prepared(nearestSiteVolume(corners, 4, 4, 4), buildMesh(points, {{0, 1, 2, 3}}, 3));
  ASSERT_EQ(prepared->computeCuts(), 6);
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        prepared->computeTriples();
      },
      testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::TripleLiftFailed)),
      std::string(c.message) + " the most likely candidate to succeeed\\.\\.\\.");
}

INSTANTIATE_TEST_SUITE_P(Axes, TripleLiftDeathTest, testing::ValuesIn(kLiftFailureCases),
                         caseName<LiftFailureCase>);

// --- Quadruples ---

TEST(InterfacesTest, FourMaterialTetGetsItsQuadrupleAtTheCentroid) {
  const std::vector<Vector3> corners = {Vector3(1, 1, 1), Vector3(5, 1, 1), Vector3(1, 5, 1), Vector3(1, 1, 5)};
  PreparedMesher prepared(siteVolume(corners, 6, 6, 6), buildMesh(corners, {{0, 1, 2, 3}}, 4));
  EXPECT_EQ(prepared->computeCuts(), 6);
  // Sites at the corners: every cut is the midpoint of its edge.
  expectNear(prepared.edge(1, 2)->cut->pos, Vector3(3, 3, 1), 1e-12);
  EXPECT_EQ(prepared->computeTriples(), 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(prepared->computeQuadruples(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "computing a quadruple\n");
  Tet* t = prepared.mesh->tets[0];
  ASSERT_NE(t->quad, nullptr);
  EXPECT_TRUE(t->evaluated);
  EXPECT_EQ(t->quad->order, 3);
  EXPECT_EQ(t->quad->pos, Vector3(2, 2, 2));
  for (int m = 0; m < 4; ++m) EXPECT_EQ(t->quad->labels[m], 1);
  EXPECT_FALSE(t->quad->violating);
  EXPECT_EQ(t->quad->closestGridVertex, nullptr);
}

TEST(InterfacesTest, TetWithFiveCutEdgesGetsNoQuadruple) {
  // Three sites at corners 0, 1, 2; corner 3 is nearest to site 0, so edge 0-3 is uncut.
  const std::vector<Vector3> corners = {Vector3(1, 1, 1), Vector3(5, 1, 1), Vector3(1, 5, 1), Vector3(1, 1, 5)};
  PreparedMesher prepared(siteVolume({corners[0], corners[1], corners[2]}, 6, 6, 6),
                          buildMesh(corners, {{0, 1, 2, 3}}, 3));
  EXPECT_EQ(prepared->computeCuts(), 5);
  EXPECT_EQ(prepared->computeTriples(), 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(prepared->computeQuadruples(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(prepared.mesh->tets[0]->quad, nullptr);
  EXPECT_TRUE(prepared.mesh->tets[0]->evaluated);
}

// --- Whole grids: each geometric element is handled and counted once ---

struct GridCase {
  const char* name;
  std::function<AnalyticVolume()> volume;
  Vector3 origin;  // the grid is 3 x 4 x 5 cubes of side 1 from here over the box [0,2]x[0,3]x[0,4]
  int nx, ny, nz;
};

const GridCase kGridCases[] = {
    {"ThreeMaterialsByTwoPlanes", [] { return threeMaterialsByTwoPlanes(1.25, 1.5, 2, 3, 4); }, Vector3(0, 0, 0),
     2, 3, 4},
    {"FourMaterialsMeetingAtAPoint", [] { return fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4); },
     Vector3(0, 0, 0), 2, 3, 4},
    {"FiveSites",
     [] {
       return siteVolume({Vector3(0.3, 0.2, 0.1), Vector3(1.7, 2.9, 0.5), Vector3(0.5, 2.5, 3.7),
                          Vector3(1.9, 0.4, 3.1), Vector3(1, 1.5, 2)},
                         2, 3, 4);
     },
     Vector3(0, 0, 0), 2, 3, 4},
    {"GridOverhangingTheBox", [] { return fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4); },
     Vector3(-0.5, -0.5, -0.5), 3, 4, 5},
};

class GridInterfacesTest : public testing::TestWithParam<GridCase> {};

TEST_P(GridInterfacesTest, CountsMatchTheGeometricElements) {
  const GridCase& c = GetParam();
  AnalyticVolume volume = c.volume();
  const int materials = volume.materialCount();
  PreparedMesher prepared(std::move(volume), gridMesh(c.nx, c.ny, c.nz, 1.0, c.origin, materials));
  TetMesh& mesh = *prepared.mesh;

  std::set<std::array<int, 2>> cutEdges;
  std::set<std::array<int, 3>> tripleFaces;
  int quadTets = 0;
  for (Tet* t : mesh.tets) {
    int labels[4];
    for (int i = 0; i < 4; ++i) labels[i] = t->verts[i]->label;
    for (const auto& pair : EDGE_VERTS) {
      if (labels[pair[0]] == labels[pair[1]]) continue;
      std::array<int, 2> key = {t->verts[pair[0]]->index, t->verts[pair[1]]->index};
      std::sort(key.begin(), key.end());
      cutEdges.insert(key);
    }
    for (const auto& face : FACE_VERTS) {
      const int a = labels[face[0]], b = labels[face[1]], d = labels[face[2]];
      if (a == b || a == d || b == d) continue;
      std::array<int, 3> key = {t->verts[face[0]]->index, t->verts[face[1]]->index, t->verts[face[2]]->index};
      std::sort(key.begin(), key.end());
      tripleFaces.insert(key);
    }
    std::set<int> distinct(labels, labels + 4);
    if (distinct.size() == 4) ++quadTets;
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(prepared->computeCuts(), static_cast<int>(cutEdges.size()));
  EXPECT_EQ(prepared->computeTriples(), static_cast<int>(tripleFaces.size()));
  EXPECT_EQ(prepared->computeQuadruples(), quadTets);
  testing::internal::GetCapturedStderr();
  ASSERT_GT(tripleFaces.size(), 0u);

  for (const auto& entry : mesh.halfEdges) {
    HalfEdge* e = entry.second;
    EXPECT_EQ(e->cut, e->mate->cut);
    if (e->cut == nullptr) continue;
    // On the segment between the two ends.
    const Vector3& u = e->mate->vertex->pos;
    const Vector3& w = e->vertex->pos;
    EXPECT_NEAR((e->cut->pos - u).length() + (w - e->cut->pos).length(), (w - u).length(), 1e-9);
  }
  for (size_t k = 0; k < 4 * mesh.tets.size(); ++k) {
    HalfFace* f = &mesh.halfFaces[k];
    if (f->mate != nullptr) {
      EXPECT_EQ(f->triple, f->mate->triple);
    }
    if (f->triple == nullptr) continue;
    // In the triangle: barycentric weights within [0, 1] up to rounding.
    double weights[3];
    Quarvel::triangleBarycentric(mesh.halfEdgeOf(f, 0)->vertex->pos, mesh.halfEdgeOf(f, 1)->vertex->pos,
                                 mesh.halfEdgeOf(f, 2)->vertex->pos, f->triple->pos, weights);
    for (double w : weights) {
      EXPECT_GE(w, -1e-9);
      EXPECT_LE(w, 1 + 1e-9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, GridInterfacesTest, testing::ValuesIn(kGridCases), caseName<GridCase>);

// --- Line-plane intersection ---

TEST(InterfacesTest, LinePlaneIntersectionMeetsThePlaneOfTheRoots) {
  PreparedMesher prepared(oneMaterial(4, 4, 4), singleTetMesh(1, 1.0));
  Vertex* v0 = prepared.vertex(0);
  Vertex* v1 = prepared.vertex(1);
  Vertex* v2 = prepared.vertex(2);
  Vector3 hit(-7, -7, -7);
  ASSERT_TRUE(prepared->linePlaneIntersection(v0, v1, v2, Vector3(0.25, 0.25, 5), Vector3(0, 0, 1), hit));
  EXPECT_EQ(hit, Vector3(0.25, 0.25, 0));
  // An oblique line.
  ASSERT_TRUE(prepared->linePlaneIntersection(v0, v1, v2, Vector3(0, 0, 2), Vector3(1, 1, -2), hit));
  expectNear(hit, Vector3(1, 1, 0), 1e-15);
  // Through a snapped corner the plane is that of the root: vertex 2 moved to (0, 1, 1) tilts it
  // to z = y.
  Vertex moved(1);
  moved.pos = Vector3(0, 1, 1);
  v2->snappedTo = &moved;
  ASSERT_TRUE(prepared->linePlaneIntersection(v0, v1, v2, Vector3(0.5, 0.5, 5), Vector3(0, 0, -1), hit));
  expectNear(hit, Vector3(0.5, 0.5, 0.5), 1e-12);
  v2->snappedTo = nullptr;
}

struct LinePlaneFailureCase {
  const char* name;
  Vector3 p1;  // the triangle is (0,0,0), p1, (0,1,0)
  Vector3 origin;
  Vector3 direction;
  bool succeeds;
};

const double kMinSide = static_cast<double>(0.0001f);

const LinePlaneFailureCase kLinePlaneCases[] = {
    {"SideOfExactlyTheMinimumPasses", Vector3(kMinSide, 0, 0), Vector3(0, 0.5, 1), Vector3(0, 0, -1), true},
    {"SideJustBelowTheMinimumFails", Vector3(std::nextafter(kMinSide, 0.0), 0, 0), Vector3(0, 0.5, 1),
     Vector3(0, 0, -1), false},
    // Shorter than 0.0001 in double but not than the single-precision threshold.
    {"SideBetweenSingleAndDoubleMinimumPasses", Vector3(9.99999985e-5, 0, 0), Vector3(0, 0.5, 1),
     Vector3(0, 0, -1), true},
    {"ParallelLineFails", Vector3(1, 0, 0), Vector3(0, 0, 5), Vector3(1, 0, 0), false},
    {"LineInThePlaneFails", Vector3(1, 0, 0), Vector3(0, 0, 0), Vector3(1, 1, 0), false},
    // Nearly parallel: the parameter overflows, every coordinate is infinite, none is NaN.
    {"InfiniteResultPasses", Vector3(1, 0, 0), Vector3(0, 0, 5), Vector3(1e-320, 1e-320, 1e-320), true},
};

class LinePlaneTest : public testing::TestWithParam<LinePlaneFailureCase> {};

TEST_P(LinePlaneTest, SideLengthAndNaNRules) {
  const LinePlaneFailureCase& c = GetParam();
  PreparedMesher prepared(oneMaterial(4, 4, 4), buildMesh({Vector3(0, 0, 0), c.p1, Vector3(0, 1, 0), Vector3(0, 0, 1)},
                                                           {{0, 1, 2, 3}}, 1));
  Vector3 hit;
  EXPECT_EQ(prepared->linePlaneIntersection(prepared.vertex(0), prepared.vertex(1), prepared.vertex(2), c.origin,
                                            c.direction, hit),
            c.succeeds);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinePlaneTest, testing::ValuesIn(kLinePlaneCases), caseName<LinePlaneFailureCase>);

TEST(InterfacesTest, LinePlaneIntersectionFailsOnSharedRoots) {
  PreparedMesher prepared(oneMaterial(4, 4, 4), singleTetMesh(1, 1.0));
  Vertex* v[3] = {prepared.vertex(0), prepared.vertex(1), prepared.vertex(2)};
  Vector3 hit;
  for (int snapped = 0; snapped < 3; ++snapped) {
    SCOPED_TRACE(snapped);
    v[snapped]->snappedTo = v[(snapped + 1) % 3];
    EXPECT_FALSE(prepared->linePlaneIntersection(v[0], v[1], v[2], Vector3(0.2, 0.2, 1), Vector3(0, 0, 1), hit));
    v[snapped]->snappedTo = nullptr;
  }
}

}  // namespace
