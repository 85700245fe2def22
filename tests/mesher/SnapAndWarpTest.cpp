// Snapping and warping: the warp target, which points snap onto a warped vertex, the collapse rules
// around vertices and edges, the phase-2 side test, and the snap operations themselves.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/VectorAssertions.h"
#include "tests/support/MesherScene.h"

namespace {

using MesherFixtures::oneMaterial;
using MesherFixtures::singleTetMesh;
using MesherFixtures::twoTetMesh;
using MesherScene::Scene;

// Three materials, so that cuts can carry different material pairs.
MesherFixtures::AnalyticVolume threeMaterials() {
  return MesherFixtures::makeVolume(
      {[](const Vector3&) { return 1.0; }, [](const Vector3&) { return 0.0; }, [](const Vector3&) { return 0.0; }}, 4,
      4, 4);
}

// A point flagged as violating the lattice vertex v.
Vertex* violating(Vertex* point, Vertex* v) {
  point->violating = true;
  point->closestGridVertex = v;
  return point;
}

TEST(SnapAndWarpTest, UnviolatedVertexIsMarkedButNotMoved) {
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* p = scene.vertex(0);
  Vertex* cut = scene.point(1, Vector3(0.5, 0, 0), {0, 1});
  cut->posNext = Vector3(7, 7, 7);
  Scene::setCut(scene.edge(0, 1), cut);
  Vertex* quiet = scene.vertex(2);

  scene.mesher->warpVertex(p);
  scene.mesher->warpVertex(quiet);

  EXPECT_TRUE(p->warped);
  EXPECT_TRUE(quiet->warped);
  EXPECT_EQ(p->pos, Vector3(0, 0, 0));
  EXPECT_EQ(quiet->pos, Vector3(0, 1, 0));
  EXPECT_EQ(cut->root(), cut);
  EXPECT_EQ(cut->pos, Vector3(0.5, 0, 0));
  EXPECT_EQ(cut->posNext, Vector3(7, 7, 7));
}

// The warp target of V1, shared by both tets of the two-tet mesh; every point violates V1.
struct TargetCase {
  const char* name;
  bool quadInFirstTet;
  bool quadInSecondTet;
  bool tripleOnFace;
  bool cutsOnEdges;
  Vector3 expected;
};

const Vector3 kQuad0(0.3, 0.2, 0.2);
const Vector3 kQuad1(0.7, 0.4, 0.4);
const Vector3 kTriple(0.7, 0.2, 0);
const Vector3 kCut10(0.8, 0, 0);
const Vector3 kCut14(1, 0.2, 0.2);

const TargetCase kTargetCases[] = {
    {"OneQuadrupleWinsOverEverything", true, false, true, true, kQuad0},
    {"TwoQuadruplesAndOneTripleGoToTriple", true, true, true, true, kTriple},
    {"CutsOnlyGoToTheirMean", false, false, false, true, (kCut10 + kCut14) * 0.5},
    {"TwoQuadruplesOnlyGoToTheirMean", true, true, false, false, (kQuad0 + kQuad1) * 0.5},
    {"EverythingElseGoesToMeanOfAll", true, true, false, true, (kCut10 + kCut14 + kQuad0 + kQuad1) * 0.25},
};

class WarpTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(WarpTargetTest, VertexMovesToTargetAndPointsSnapOntoIt) {
  const TargetCase& c = GetParam();
  Scene scene(threeMaterials(), twoTetMesh(3));
  Vertex* p = scene.vertex(1);
  std::vector<Vertex*> points;
  if (c.quadInFirstTet) points.push_back(scene.tet(0)->quad = violating(scene.point(3, kQuad0), p));
  if (c.quadInSecondTet) points.push_back(scene.tet(1)->quad = violating(scene.point(3, kQuad1), p));
  if (c.tripleOnFace) {
    points.push_back(violating(scene.point(2, kTriple), p));
    Scene::setTriple(scene.face(0, 3), points.back());
  }
  if (c.cutsOnEdges) {
    points.push_back(violating(scene.point(1, kCut10, {0, 1}), p));
    Scene::setCut(scene.edge(1, 0), points.back());
    points.push_back(violating(scene.point(1, kCut14, {0, 1}), p));
    Scene::setCut(scene.edge(1, 4), points.back());
  }

  scene.mesher->warpVertex(p);

  expectNear(p->pos, c.expected, 1e-15);
  for (Vertex* point : points) EXPECT_EQ(point->root(), p);
}

INSTANTIATE_TEST_SUITE_P(SnapAndWarpTest, WarpTargetTest, ::testing::ValuesIn(kTargetCases),
                         [](const ::testing::TestParamInfo<TargetCase>& caseInfo) { return caseInfo.param.name; });

// A quadruple point conformed onto the face opposite V0 (conforming drops small weights, so it can
// end there) gives V0 a target that would flatten the tet, one past that face would invert it; a
// target inside keeps it positive. Beside it, a violating cut and a cut of the same materials.
struct RefusalCase {
  const char* name;
  Vector3 quad;
  bool refused;
};

const RefusalCase kRefusalCases[] = {
    {"TargetOnOppositeFaceFlattensTheTet", Vector3(1.0 / 4, 1.0 / 4, 1.0 / 2), true},
    {"TargetPastOppositeFaceInvertsTheTet", Vector3(0.4, 0.4, 0.4), true},
    {"TargetInsideKeepsTheTetPositive", Vector3(0.2, 0.2, 0.2), false},
};

class WarpRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WarpRefusalTest, RefusedWarpLeavesVertexAndPointsAsTheyWere) {
  const RefusalCase& c = GetParam();
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* p = scene.vertex(0);
  Vertex* quad = violating(scene.point(3, c.quad, {0, 1, 2}), p);
  scene.tet(0)->quad = quad;
  Vertex* violatingCut = violating(scene.point(1, Vector3(0.3, 0, 0), {0, 1}), p);
  Scene::setCut(scene.edge(0, 1), violatingCut);
  Vertex* samePair = scene.point(1, Vector3(0, 0.5, 0), {0, 1});
  Scene::setCut(scene.edge(0, 2), samePair);

  EXPECT_EQ(scene.mesher->warpKeepsTetsPositive(p, c.quad), !c.refused);
  scene.mesher->warpVertex(p);

  EXPECT_TRUE(p->warped);
  EXPECT_EQ(scene.mesher->refusedWarpCount(), c.refused ? 1 : 0);
  if (c.refused) {
    // Nothing moved, nothing merged, and the points still record what they violate.
    EXPECT_EQ(p->pos, Vector3(0, 0, 0));
    for (Vertex* point : {quad, violatingCut, samePair}) EXPECT_EQ(point->root(), point);
    EXPECT_EQ(quad->pos, c.quad);
    EXPECT_EQ(violatingCut->pos, Vector3(0.3, 0, 0));
    EXPECT_EQ(samePair->pos, Vector3(0, 0.5, 0));
    EXPECT_TRUE(quad->violating);
    EXPECT_TRUE(violatingCut->violating);
    EXPECT_EQ(violatingCut->closestGridVertex, p);
  } else {
    EXPECT_EQ(p->pos, c.quad);
    for (Vertex* point : {quad, violatingCut, samePair}) EXPECT_EQ(point->root(), p);
  }
}

INSTANTIATE_TEST_SUITE_P(SnapAndWarpTest, WarpRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& caseInfo) { return caseInfo.param.name; });

TEST(SnapAndWarpTest, RefusedWarpMergesOnlyAPointLyingExactlyOnTheVertex) {
  // The quadruple point past the face opposite V0 makes the warp refused; the cut clamped onto V0
  // itself would give flat tets if it stayed real, the one a little along edge 0-2 stays.
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* p = scene.vertex(0);
  scene.tet(0)->quad = violating(scene.point(3, Vector3(0.4, 0.4, 0.4), {0, 1, 2}), p);
  Vertex* onVertex = violating(scene.point(1, Vector3(0, 0, 0), {0, 1}), p);
  Scene::setCut(scene.edge(0, 1), onVertex);
  Vertex* near = violating(scene.point(1, Vector3(0, 0.1, 0), {0, 2}), p);
  Scene::setCut(scene.edge(0, 2), near);

  scene.mesher->warpVertex(p);

  EXPECT_EQ(scene.mesher->refusedWarpCount(), 1);
  EXPECT_EQ(p->pos, Vector3(0, 0, 0));
  EXPECT_EQ(onVertex->root(), p);
  EXPECT_EQ(near->root(), near);
  EXPECT_EQ(near->pos, Vector3(0, 0.1, 0));
}

TEST(SnapAndWarpTest, PointLeftByRefusedWarpMergesOntoTheUnmovedVertexWhenANeighbourMovesIt) {
  // V0's warp onto a quadruple point on the opposite face is refused; its cut on edge 0-1 stays
  // real. V1 then warps onto its own violating cut on edge 1-2, which re-places the cut on 0-1
  // along the moved edge; still within V0's alpha, it merges onto V0 where V0 stands.
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* v0 = scene.vertex(0);
  Vertex* v1 = scene.vertex(1);
  scene.tet(0)->quad = violating(scene.point(3, Vector3(0.25, 0.25, 0.5), {0, 1, 2}), v0);
  Vertex* leftCut = violating(scene.point(1, Vector3(0.3, 0, 0), {0, 1}), v0);
  Scene::setCut(scene.edge(0, 1), leftCut);
  Scene::setCut(scene.edge(1, 2), violating(scene.point(1, Vector3(0.9, 0.1, 0), {1, 2}), v1));

  scene.mesher->warpVertex(v0);
  ASSERT_EQ(scene.mesher->refusedWarpCount(), 1);
  ASSERT_EQ(leftCut->root(), leftCut);
  scene.mesher->warpVertex(v1);

  EXPECT_EQ(scene.mesher->refusedWarpCount(), 1);
  EXPECT_EQ(v1->pos, Vector3(0.9, 0.1, 0));
  EXPECT_EQ(v0->pos, Vector3(0, 0, 0));
  EXPECT_EQ(leftCut->root(), v0);
}

TEST(SnapAndWarpTest, CutOfSameMaterialsAsViolatingCutSnapsAlong) {
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* p = scene.vertex(0);
  Vertex* violatingCut = violating(scene.point(1, Vector3(0.2, 0, 0), {0, 1}), p);
  Vertex* samePair = scene.point(1, Vector3(0, 0.5, 0), {0, 1});
  Vertex* otherPair = scene.point(1, Vector3(0, 0, 0.5), {0, 2});
  Scene::setCut(scene.edge(0, 1), violatingCut);
  Scene::setCut(scene.edge(0, 2), samePair);
  Scene::setCut(scene.edge(0, 3), otherPair);

  scene.mesher->warpVertex(p);

  EXPECT_EQ(p->pos, Vector3(0.2, 0, 0));
  EXPECT_EQ(violatingCut->root(), p);
  EXPECT_EQ(samePair->root(), p);
  EXPECT_EQ(otherPair->root(), otherPair);
  EXPECT_FALSE(otherPair->violating);
}

TEST(SnapAndWarpTest, CutNowViolatingExaminedVertexSnapsThereOtherwiseWaits) {
  // V0 moves to (0.1, 0, 0); the cut at (0, 0.599, 0) on edge 0-2 is then past 0.6 of the moved
  // edge and violates V2.
  for (bool otherEndWarped : {true, false}) {
    SCOPED_TRACE(otherEndWarped ? "V2 already examined" : "V2 not yet examined");
    Scene scene(threeMaterials(), singleTetMesh(3));
    Vertex* p = scene.vertex(0);
    Vertex* v2 = scene.vertex(2);
    v2->warped = otherEndWarped;
    Scene::setCut(scene.edge(0, 1), violating(scene.point(1, Vector3(0.1, 0, 0), {0, 1}), p));
    Vertex* cut = scene.point(1, Vector3(0, 0.599, 0), {0, 2});
    Scene::setCut(scene.edge(0, 2), cut);

    scene.mesher->warpVertex(p);

    EXPECT_TRUE(cut->violating);
    EXPECT_EQ(cut->closestGridVertex, v2);
    EXPECT_EQ(cut->root(), otherEndWarped ? v2 : cut);
  }
}

TEST(SnapAndWarpTest, CutWhoseConformedPositionIsUnsetKeepsItsPlace) {
  // The violating triple beside edge 0-1 still records that edge from an earlier warp, and this
  // warp never computes its posNext, which reads (0, 0, 0). The cut must not go to the origin.
  Scene scene(threeMaterials(), singleTetMesh(3));
  Vertex* p = scene.vertex(0);
  HalfEdge* e = scene.edge(0, 1);
  Vertex* cut = scene.point(1, Vector3(0.5, 0, 0), {0, 1});
  Scene::setCut(e, cut);
  Vertex* triple = violating(scene.point(2, Vector3(0.1, 0.05, 0), {0, 1, 2}), p);
  triple->conformedEdge = e;
  Scene::setTriple(scene.face(0, 3), triple);

  ::testing::internal::CaptureStderr();
  scene.mesher->warpVertex(p);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(errors.find("Conformed Cut Problem!\n"), std::string::npos);
  EXPECT_NE(errors.find("Cut Projection Problem!\n"), std::string::npos);
  EXPECT_EQ(p->pos, Vector3(0.1, 0.05, 0));
  EXPECT_EQ(cut->pos, Vector3(0.5, 0, 0));
  EXPECT_FALSE(cut->violating);
}

TEST(SnapAndWarpTest, SnapOperationsLinkOwnKindAndReplaceStandIns) {
  Scene scene(threeMaterials(), twoTetMesh(3));
  Vertex* target = scene.vertex(1);

  // A cut object links, whether or not it was snapped before: its own order decides.
  HalfEdge* e = scene.edge(1, 2);
  Vertex* cut = scene.point(1, Vector3(0.5, 0.5, 0));
  cut->snappedTo = scene.vertex(2);
  Scene::setCut(e, cut);
  scene.mesher->snapCut(e, target);
  EXPECT_EQ(e->cut, cut);
  EXPECT_EQ(e->mate->cut, cut);
  EXPECT_EQ(cut->snappedTo, target);

  // A cut replaced by a lattice vertex has its pointers replaced on both half-edges.
  HalfEdge* replaced = scene.edge(3, 2);
  Scene::setCut(replaced, scene.vertex(2));
  scene.mesher->snapCut(replaced, target);
  EXPECT_EQ(replaced->cut, target);
  EXPECT_EQ(replaced->mate->cut, target);
  EXPECT_EQ(scene.vertex(2)->snappedTo, nullptr);

  // A triple that is a cut stand-in is replaced on the face and its mate; a boundary face has none.
  HalfFace* shared = scene.face(0, 0);
  Vertex* standIn = scene.point(1, Vector3(0.5, 0, 0.5));
  Scene::setTriple(shared, standIn);
  scene.mesher->snapTriple(shared, target);
  EXPECT_EQ(shared->triple, target);
  EXPECT_EQ(shared->mate->triple, target);
  EXPECT_EQ(standIn->snappedTo, nullptr);
  HalfFace* boundary = scene.face(0, 3);
  Vertex* triple = scene.point(2, Vector3(0.3, 0.3, 0));
  Scene::setTriple(boundary, triple);
  scene.mesher->snapTriple(boundary, target);
  EXPECT_EQ(boundary->triple, triple);
  EXPECT_EQ(triple->snappedTo, target);

  // A quadruple: a quadruple object links, a triple stand-in is replaced.
  Vertex* quad = scene.point(3, Vector3(0.25, 0.25, 0.25));
  scene.tet(0)->quad = quad;
  scene.mesher->snapQuad(scene.tet(0), target);
  EXPECT_EQ(scene.tet(0)->quad, quad);
  EXPECT_EQ(quad->snappedTo, target);
  Vertex* quadStandIn = scene.point(2, Vector3(0.6, 0.6, 0.6));
  scene.tet(1)->quad = quadStandIn;
  scene.mesher->snapQuad(scene.tet(1), target);
  EXPECT_EQ(scene.tet(1)->quad, target);
  EXPECT_EQ(quadStandIn->snappedTo, nullptr);
}

class CollapseTest : public ::testing::Test {
 protected:
  Scene scene{threeMaterials(), singleTetMesh(3)};
  Vertex* v0 = scene.vertex(0);
  Tet* tet = scene.tet(0);

  void SetUp() override { scene.fillWithRealPoints(tet); }
  Vertex* cut(int a, int b) const { return scene.edge(a, b)->cut; }
  Vertex* triple(int slot) const { return scene.face(0, slot)->triple; }
};

TEST_F(CollapseTest, TripleFollowsTwoOfItsCutsOntoVertex) {
  cut(0, 1)->snappedTo = v0;
  cut(0, 2)->snappedTo = v0;
  scene.mesher->resolveDegeneraciesAroundVertex(v0);
  // Face slot 3 holds edges 0-1 and 0-2; the other faces hold only one of them.
  EXPECT_EQ(triple(3)->root(), v0);
  for (int slot : {0, 1, 2}) EXPECT_EQ(triple(slot)->root(), triple(slot)) << "slot " << slot;
  EXPECT_EQ(cut(0, 3)->root(), cut(0, 3));
  EXPECT_EQ(tet->quad->root(), tet->quad);
}

TEST_F(CollapseTest, QuadrupleFollowsThreeOfItsTriplesAndTakesItsCuts) {
  for (int slot : {1, 2, 3}) triple(slot)->snappedTo = v0;
  scene.mesher->resolveDegeneraciesAroundVertex(v0);
  EXPECT_EQ(tet->quad->root(), v0);
  for (int head : {1, 2, 3}) EXPECT_EQ(cut(0, head)->root(), v0) << "edge 0-" << head;
  // The face and edges away from V0 keep their points.
  EXPECT_EQ(triple(0)->root(), triple(0));
  for (auto ends : {std::pair<int, int>{1, 2}, {1, 3}, {2, 3}}) {
    EXPECT_EQ(cut(ends.first, ends.second)->root(), cut(ends.first, ends.second));
  }
}

TEST_F(CollapseTest, EdgeCollapseTakesQuadrupleWithTwoTriplesOnCut) {
  // Triples of faces 2 and 3 (the faces at edge 0-1) sit on the cut of 0-1: the tet's quadruple
  // and nothing else follows onto the cut.
  HalfEdge* e = scene.edge(0, 1);
  triple(2)->snappedTo = e->cut;
  triple(3)->snappedTo = e->cut;
  scene.mesher->resolveDegeneraciesAroundEdge(e);
  EXPECT_EQ(tet->quad->root(), e->cut);
  EXPECT_EQ(e->cut->root(), e->cut);
  EXPECT_EQ(triple(0)->root(), triple(0));
  EXPECT_EQ(triple(1)->root(), triple(1));
}

TEST_F(CollapseTest, TetWithoutQuadruplePointIsLeftOutOfQuadrupleRules) {
  // Generalization may leave a tet without a quadruple point: the collapse rules still handle its
  // cuts and triples and never give it one.
  tet->quad = nullptr;
  for (int slot : {1, 2, 3}) triple(slot)->snappedTo = v0;
  scene.mesher->resolveDegeneraciesAroundVertex(v0);
  EXPECT_EQ(tet->quad, nullptr);
  for (int head : {1, 2, 3}) EXPECT_EQ(cut(0, head)->root(), v0) << "edge 0-" << head;

  HalfEdge* e = scene.edge(1, 2);
  triple(0)->snappedTo = e->cut;
  scene.mesher->resolveDegeneraciesAroundEdge(e);
  scene.mesher->snapTetToCut(tet, e);
  EXPECT_EQ(tet->quad, nullptr);
  EXPECT_EQ(triple(0)->root(), e->cut);
}

TEST(SnapAndWarpTest, WarpAroundTetWithoutQuadruplePointMovesVertex) {
  Scene scene(threeMaterials(), singleTetMesh(3));
  scene.fillWithRealPoints(scene.tet(0));
  scene.tet(0)->quad = nullptr;
  Vertex* p = scene.vertex(0);
  Vertex* cut = scene.edge(0, 1)->cut;
  violating(cut, p)->pos = Vector3(0.1, 0, 0);

  scene.mesher->warpVertex(p);

  EXPECT_EQ(p->pos, Vector3(0.1, 0, 0));
  EXPECT_EQ(cut->root(), p);
  EXPECT_EQ(scene.tet(0)->quad, nullptr);
}

TEST(SnapAndWarpTest, TetCollapseOntoCutFollowsAcrossSharedFace) {
  // Edge 1-2 lies in both tets. The second tet's quadruple already sits on the shared triple, so
  // once that triple goes onto the cut, the collapse continues into the second tet.
  Scene scene(threeMaterials(), twoTetMesh(3));
  scene.fillWithRealPoints(scene.tet(0));
  scene.fillWithRealPoints(scene.tet(1));
  HalfEdge* e = scene.edge(1, 2);
  Vertex* x = e->cut;
  HalfFace* shared = scene.face(0, 0);
  Vertex* sharedTriple = shared->triple;
  ASSERT_EQ(shared->mate->triple, sharedTriple);
  scene.tet(1)->quad->snappedTo = sharedTriple;

  scene.mesher->snapTetToCut(scene.tet(0), e);

  EXPECT_EQ(scene.tet(0)->quad->root(), x);
  EXPECT_EQ(scene.tet(1)->quad->root(), x);
  EXPECT_EQ(sharedTriple->root(), x);
  // Every face at edge 1-2 follows, the second tet's only through the continued collapse; faces
  // away from the edge keep their triples.
  for (Tet* t : {scene.tet(0), scene.tet(1)}) {
    for (int slot = 0; slot < 4; ++slot) {
      HalfFace* f = scene.mesh->halfFaceOf(t, slot);
      const bool atEdge = scene.mesh->halfEdgeOf(f, 0)->cut == x || scene.mesh->halfEdgeOf(f, 1)->cut == x || scene.mesh->halfEdgeOf(f, 2)->cut == x;
      EXPECT_EQ(f->triple->root() == x, atEdge) << "tet " << t->index << " slot " << slot;
    }
  }
}

struct SideCase {
  const char* name;
  Vector3 triple;
  bool violates;
  int side;  // half-edge of the face that is recorded
};

// Face slot 3 of the unit tet: corners (c0, c1, c2) = (V1, V0, V2) with the right angle at V0;
// side 0 is V0-V2, side 1 the hypotenuse V2-V1, side 2 is V1-V0.
const SideCase kSideCases[] = {
    {"CloserToFirstSide", {0.01, 0.02, 0}, true, 0},
    {"CloserToLaterSide", {0.02, 0.01, 0}, true, 2},
    {"EqualAnglesKeepEarlierSide", {0.01, 0.01, 0}, true, 0},
    {"AwayFromSides", {0.3, 0.3, 0}, false, -1},
};

TEST(SnapAndWarpTest, TripleNearTwoSidesTakesSmallerAngle) {
  Scene scene(threeMaterials(), singleTetMesh(3));
  HalfFace* f = scene.face(0, 3);
  Vertex* triple = scene.point(2, Vector3());
  Scene::setTriple(f, triple);
  HalfEdge* earlier = scene.edge(2, 3);
  for (const SideCase& c : kSideCases) {
    SCOPED_TRACE(c.name);
    triple->pos = c.triple;
    triple->violating = !c.violates;
    triple->closestGridVertex = earlier;
    scene.mesher->checkTripleEdgeViolation(f);
    EXPECT_EQ(triple->violating, c.violates);
    EXPECT_EQ(triple->closestGridVertex, c.violates ? static_cast<void*>(scene.mesh->halfEdgeOf(f, c.side)) : earlier);
  }
}

TEST(SnapAndWarpTest, TripleViolatingSideSnapsOntoItsCut) {
  Scene scene(threeMaterials(), singleTetMesh(3));
  scene.fillWithRealPoints(scene.tet(0));
  HalfFace* f = scene.face(0, 3);
  Vertex* triple = f->triple;
  triple->pos = Vector3(0.02, 0.01, 0);
  scene.mesher->checkTripleEdgeViolation(f);
  ASSERT_TRUE(triple->violating);
  HalfEdge* e = scene.edge(0, 1);  // the mate of the recorded half-edge V1 -> V0
  ASSERT_EQ(triple->closestGridVertex, e->mate);

  scene.mesher->snapTriplesToEdge(e);

  EXPECT_EQ(triple->root(), e->cut);
  EXPECT_EQ(e->cut->root(), e->cut);
  EXPECT_EQ(scene.tet(0)->quad->root(), scene.tet(0)->quad);
}

TEST(SnapAndWarpTest, PhasesPrintInOrderAndLeaveOneMaterialMeshAlone) {
  Scene scene(oneMaterial(4, 4, 4), MesherFixtures::gridMesh(1, 1, 1, 1.0, Vector3(0, 0, 0), 1));
  scene.mesher->sampleVolume(false);
  scene.mesher->computeInterfaces(false);
  scene.mesher->generalizeTets(false);
  std::vector<Vector3> before;
  for (Vertex* v : scene.mesh->verts) before.push_back(v->pos);

  ::testing::internal::CaptureStdout();
  scene.mesher->snapAndWarp();
  const std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(output,
            "Beginning Snapping and Warping...\npreparing to examine 8 verts\nPhase 1 Complete\n"
            "Phase 2 Complete\nPhase 3 Complete\nSnapping/warping complete.\n");
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(scene.mesh->verts[i]->pos, before[i]);
    EXPECT_TRUE(scene.mesh->verts[i]->warped);
  }
}

}  // namespace
