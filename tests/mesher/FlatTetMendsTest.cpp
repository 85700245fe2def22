// The mends that keep the experiment's mesher from writing flat or inverted tets: a quadruple point
// left on a face, an edge or a cut of its tet moves inside it; a warp that keeps a tet positive only
// below the precision of the mesh file is refused; a triple conformed past a corner of its moved
// face and out of the box is put back on the face; a cut left past an end of its edge, or a
// rounding error along it from a vertex whose warp was refused, moves onto its edge and along it.
// Each fixture is the configuration found in a
// run, reduced to one tet, and the tets are judged at the positions a six-digit file holds,
// rounded here with printf independently of the writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "mesher/MesherQualitySettings.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/MesherScene.h"
#include "tests/support/VectorAssertions.h"

namespace {

using MesherFixtures::singleTetMesh;
using MesherScene::Scene;

MesherFixtures::AnalyticVolume fourMaterials() {
  return MesherFixtures::makeVolume({[](const Vector3&) { return 1.0; }, [](const Vector3&) { return 0.0; },
                                     [](const Vector3&) { return 0.0; }, [](const Vector3&) { return 0.0; }},
                                    4, 4, 4);
}

// A coordinate as "%g" prints it and a reader parses it back.
double printed(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", value);
  return std::strtod(text, nullptr);
}

Vector3 printed(const Vector3& p) { return Vector3(printed(p.x), printed(p.y), printed(p.z)); }

double printedVolume(const Tet* t) {
  Vector3 q[4];
  for (int k = 0; k < 4; ++k) q[k] = printed(t->verts[k]->root()->pos);
  return (q[1] - q[0]).dot((q[2] - q[0]).cross(q[3] - q[0])) / 6.0;
}

// The tets stencil filling makes of the scene's mesh that are flat or inverted as printed, and the
// sum of all the printed volumes.
struct StencilOutcome {
  int nonPositive = 0;
  double volume = 0.0;
};

StencilOutcome fillStencils(Scene& scene) {
  ::testing::internal::CaptureStdout();
  scene.mesher->stencilTets(false);
  ::testing::internal::GetCapturedStdout();
  StencilOutcome outcome;
  for (const Tet* t : scene.mesh->tets) {
    const double v = printedVolume(t);
    if (!(v > 0.0)) ++outcome.nonPositive;
    outcome.volume += v;
  }
  return outcome;
}

// An interface point of the given order merged onto v (a corner or a point), as snapping leaves one.
Vertex* mergedOnto(const Scene& scene, int order, Vertex* v) {
  Vertex* point = scene.point(order, v->pos);
  point->snappedTo = v;
  return point;
}

// The corner tet in which warping has left every cut and triple on corner 0, 2 or 3 (corner 1's
// region is empty) and only the quadruple point real, as a 17 x 17 x 17 run with eight materials
// had it: the point's stencil tet over the face opposite corner 1 is flat when the point lies on
// that face.
void collapseCornerOne(Scene& scene) {
  const int cutOnto[6][3] = {{0, 1, 0}, {0, 2, 2}, {0, 3, 0}, {1, 2, 2}, {1, 3, 3}, {2, 3, 3}};
  for (const auto& c : cutOnto) Scene::setCut(scene.edge(c[0], c[1]), mergedOnto(scene, 1, scene.vertex(c[2])));
  const int tripleOnto[4] = {3, 3, 0, 2};
  for (int slot = 0; slot < 4; ++slot) {
    Scene::setTriple(scene.face(0, slot), mergedOnto(scene, 2, scene.vertex(tripleOnto[slot])));
  }
}

// The corner tet of a 10 x 27 x 35 run with five materials: one real cut, on edge 2-3, which is
// also the triple of the face opposite corner 0; every other point on a corner.
void realCutOnEdgeTwoThree(Scene& scene, const Vector3& cut) {
  const int cutOnto[5][3] = {{0, 1, 0}, {0, 2, 0}, {0, 3, 3}, {1, 2, 2}, {1, 3, 3}};
  for (const auto& c : cutOnto) Scene::setCut(scene.edge(c[0], c[1]), mergedOnto(scene, 1, scene.vertex(c[2])));
  Vertex* real = scene.point(1, cut, {0, 1});
  Scene::setCut(scene.edge(2, 3), real);
  Vertex* triple = scene.point(2, cut);
  triple->snappedTo = real;
  Scene::setTriple(scene.face(0, 0), triple);
  const int tripleOnto[4] = {-1, 0, 3, 0};
  for (int slot = 1; slot < 4; ++slot) {
    Scene::setTriple(scene.face(0, slot), mergedOnto(scene, 2, scene.vertex(tripleOnto[slot])));
  }
}

struct QuadCase {
  const char* name;
  Vector3 origin;  // of the unit corner tet
  bool onCut;      // the 10 x 27 x 35 tet instead of the 17 x 17 x 17 one
  Vector3 quad;    // from the origin
  bool moves;
};

const QuadCase kQuadCases[] = {
    {"OnTheFaceOppositeTheEmptyCorner", {0, 0, 0}, false, {0, 0.3, 0.3}, true},
    {"OnAnEdgeOfThatFace", {0, 0, 0}, false, {0, 0.5, 0}, true},
    // Positive in double precision, flat at the six digits of a coordinate near 100.
    {"ARoundingErrorOffThatFace", {100, 100, 100}, false, {1e-6, 0.3, 0.3}, true},
    {"InsideTheTet", {0, 0, 0}, false, {0.1, 0.3, 0.3}, false},
    {"ExactlyOnARealCut", {0, 0, 0}, true, {0, 0.5, 0.5}, true},
    {"BesideThatCut", {0, 0, 0}, true, {0.2, 0.4, 0.3}, false},
};

class QuadruplePointMendTest : public ::testing::TestWithParam<QuadCase> {};

TEST_P(QuadruplePointMendTest, MovesOnlyAPointWhoseStencilTetsAreFlatAndLeavesThemPositive) {
  const QuadCase& c = GetParam();
  auto makeScene = [&c](Scene& scene) {
    if (c.onCut) {
      realCutOnEdgeTwoThree(scene, c.origin + Vector3(0, 0.5, 0.5));
    } else {
      collapseCornerOne(scene);
    }
    scene.tet(0)->quad = scene.point(3, c.origin + c.quad, {0, 1, 2, 3});
  };

  // Without the mend the stencil writes a flat or inverted tet exactly when the point must move.
  Scene unmended(fourMaterials(), singleTetMesh(4, 1.0, c.origin));
  makeScene(unmended);
  EXPECT_EQ(fillStencils(unmended).nonPositive > 0, c.moves);

  Scene scene(fourMaterials(), singleTetMesh(4, 1.0, c.origin));
  makeScene(scene);
  Vertex* quad = scene.tet(0)->quad;
  EXPECT_EQ(scene.mesher->mendFlatQuadruplePoints(), c.moves ? 1 : 0);
  EXPECT_EQ(scene.mesher->mendedQuadrupleCount(), c.moves ? 1 : 0);
  if (!c.moves) {
    EXPECT_EQ(quad->pos, c.origin + c.quad);
  }
  const StencilOutcome outcome = fillStencils(scene);
  EXPECT_EQ(outcome.nonPositive, 0);
  // The stencil tets still fill the tet exactly (1/6), wherever the point went.
  EXPECT_NEAR(outcome.volume, 1.0 / 6.0, 1e-9);
  EXPECT_GT(scene.mesh->tets.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FlatTetMendsTest, QuadruplePointMendTest, ::testing::ValuesIn(kQuadCases),
                         [](const ::testing::TestParamInfo<QuadCase>& caseInfo) { return caseInfo.param.name; });

TEST(FlatTetMendsTest, QualityModeLeavesQuadruplePointsToItsOwnSettling) {
  // The quality mode settles every quadruple point by the angles of its stencil tets instead.
  Scene scene(fourMaterials(), singleTetMesh(4));
  collapseCornerOne(scene);
  scene.tet(0)->quad = scene.point(3, Vector3(0, 0.3, 0.3), {0, 1, 2, 3});
  ConformingMesher quality(scene.volume.get(), MesherQualitySettings::qualityMode());
  ::testing::internal::CaptureStdout();
  quality.setBackgroundMesh(scene.mesh.get());
  quality.snapAndWarp();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quality.mendedQuadrupleCount(), 0);
}

// The scenes that makeScene builds hold an inverted stencil tet until mendOffFaceTriples puts the
// triple of half-face (tet, slot) back onto the plane of the given corners, and none after it; the
// stencil tets fill the mesh's tets, up to the printed triple (which the six digits leave a little
// off the face) and the other printed points, within the relative tolerance.
void expectTripleMendedOntoFace(const std::function<std::unique_ptr<Scene>()>& makeScene, int tet, int slot,
                                const int (&corners)[3], double tolerance) {
  auto unmended = makeScene();
  EXPECT_GT(fillStencils(*unmended).nonPositive, 0);

  auto scene = makeScene();
  Vertex* triple = scene->face(tet, slot)->triple;
  double meshVolume = 0.0;
  for (const Tet* t : scene->mesh->tets) meshVolume += printedVolume(t);
  EXPECT_EQ(scene->mesher->mendFlatQuadruplePoints(), 0);
  EXPECT_EQ(scene->mesher->mendOffFaceTriples(), 1);
  EXPECT_EQ(scene->mesher->mendedTripleCount(), 1);
  EXPECT_EQ(scene->mesher->mendFlatCuts(), 0);
  const Vector3 a = scene->vertex(corners[0])->pos;
  const Vector3 normal = (scene->vertex(corners[1])->pos - a).cross(scene->vertex(corners[2])->pos - a);
  EXPECT_NEAR((triple->pos - a).dot(normal) / normal.length(), 0.0, 1e-12);
  const StencilOutcome outcome = fillStencils(*scene);
  EXPECT_EQ(outcome.nonPositive, 0);
  EXPECT_NEAR(outcome.volume, meshVolume, tolerance * meshVolume);
}

// The tet of a 24 x 30 x 33 run with five materials after warping: every cut and triple is on a
// corner but the triple of the face opposite corner 1, which is also the tet's quadruple point.
// Re-placed by the quadruple rule when a corner of its face warped, it stands 0.156 off that face,
// and the stencil tet over the face opposite corner 0 is inverted.
TEST(FlatTetMendsTest, TripleLeftOffItsMovedFaceGoesBackOntoIt) {
  auto makeScene = [] {
    auto scene = std::make_unique<Scene>(
        fourMaterials(), MesherFixtures::buildMesh({{14.770481, 25.4281053, 2.89653928},
                                                    {15.0726852, 24.9916949, 4.78914829},
                                                    {16.154851, 25.6414981, 3.73205638},
                                                    {14.3085857, 25.2379605, 4.18186263}},
                                                   {{0, 1, 2, 3}}, 4));
    const int cutOnto[5][3] = {{0, 1, 1}, {0, 2, 2}, {0, 3, 0}, {1, 3, 3}, {2, 3, 3}};
    for (const auto& c : cutOnto) {
      Scene::setCut(scene->edge(c[0], c[1]), mergedOnto(*scene, 1, scene->vertex(c[2])));
    }
    Scene::setCut(scene->edge(1, 2), scene->vertex(2));
    const int tripleOnto[4] = {3, -1, 3, 2};
    for (int slot : {0, 2, 3}) {
      Scene::setTriple(scene->face(0, slot), mergedOnto(*scene, 2, scene->vertex(tripleOnto[slot])));
    }
    Vertex* triple = scene->point(2, Vector3(15.1139438, 25.5957047, 3.69759546), {0, 2, 3});
    Scene::setTriple(scene->face(0, 1), triple);
    scene->tet(0)->quad = triple;
    return scene;
  };
  // Back on the face of corners 0, 2 and 3.
  expectTripleMendedOntoFace(makeScene, 0, 1, {0, 2, 3}, 1e-5);
}

// Two tets of a 53 x 27 x 15 run with ten materials after snapping, beside the face of V1, V2 and
// V3: the triple of that face is the quadruple point of tet 1 (V1, V4, V2, V3), and was left off
// the face when V2 warped, inside tet 1. There its stencil tets are sound; those of tet 0 (V0 to
// V3) are inverted. Every other point is the cut of edge 2-3 or on a corner.
TEST(FlatTetMendsTest, TripleLeftOffItsMovedFaceInsideTheTetAcrossGoesBackOntoIt) {
  auto makeScene = [] {
    auto scene = std::make_unique<Scene>(
        fourMaterials(), MesherFixtures::buildMesh({{37.94125244, 14.79491506, 8.932179584},
                                                    {38.27777778, 14.46428571, 10.3125},
                                                    {39.25925926, 14.70418345, 9.375},
                                                    {37.2962963, 14.76884624, 9.375},
                                                    {37.8928565, 16.3438394, 10.10972882}},
                                                   {{0, 1, 2, 3}, {1, 4, 2, 3}}, 4));
    const int cutOnto[8][3] = {{0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {1, 2, 2}, {1, 3, 3}, {1, 4, 1}, {4, 2, 2}, {4, 3, 4}};
    for (const auto& c : cutOnto) {
      Scene::setCut(scene->edge(c[0], c[1]), mergedOnto(*scene, 1, scene->vertex(c[2])));
    }
    Vertex* cut = scene->point(1, Vector3(38.18895194, 14.7394409, 9.375), {1, 2});
    Scene::setCut(scene->edge(2, 3), cut);
    Vertex* triple = scene->point(2, Vector3(38.22188984, 14.98532856, 9.514788068), {0, 1, 2});
    Scene::setTriple(scene->face(0, 0), triple);
    for (int slot : {1, 2, 3}) Scene::setTriple(scene->face(0, slot), mergedOnto(*scene, 2, scene->vertex(0)));
    scene->tet(0)->quad = mergedOnto(*scene, 3, scene->vertex(0));
    Scene::setTriple(scene->face(1, 0), mergedOnto(*scene, 2, cut));
    Scene::setTriple(scene->face(1, 2), mergedOnto(*scene, 2, scene->vertex(1)));
    Scene::setTriple(scene->face(1, 3), mergedOnto(*scene, 2, scene->vertex(2)));
    scene->tet(1)->quad = triple;
    return scene;
  };
  // Back on the face of V1, V2 and V3; the printed points of coordinates near 40 lie farther off.
  expectTripleMendedOntoFace(makeScene, 0, 0, {1, 2, 3}, 1e-4);
}

// The corner tet at (30, 50, 5) as a 67 x 45 x 17 run with eight materials had it after
// snapping: the cut of edge 0-3 was given the place of a triple conformed onto that edge, past its
// end V0 on the edge's line, and the warp of V3 onto it was refused. Both triples of the faces at
// that edge and the quadruple point snapped onto it; the cut of edge 2-3 is real and the triple
// of the face opposite V0 stands on it; every other point is on a corner.
std::unique_ptr<Scene> cutPastItsEdgesEnd(const Vector3& cutPosition) {
  const Vector3 origin(30, 50, 5);
  auto scene = std::make_unique<Scene>(fourMaterials(), singleTetMesh(4, 1.0, origin));
  const int cutOnto[4][3] = {{0, 1, 0}, {0, 2, 2}, {1, 2, 2}, {1, 3, 1}};
  for (const auto& onto : cutOnto) {
    Scene::setCut(scene->edge(onto[0], onto[1]), mergedOnto(*scene, 1, scene->vertex(onto[2])));
  }
  Vertex* cut = scene->point(1, cutPosition, {0, 1});
  Scene::setCut(scene->edge(0, 3), cut);
  Vertex* other = scene->point(1, origin + Vector3(0, 0.3, 0.7), {1, 2});
  Scene::setCut(scene->edge(2, 3), other);
  for (int slot : {1, 2}) Scene::setTriple(scene->face(0, slot), mergedOnto(*scene, 2, cut));
  scene->tet(0)->quad = mergedOnto(*scene, 3, cut);
  Scene::setTriple(scene->face(0, 0), mergedOnto(*scene, 2, other));
  Scene::setTriple(scene->face(0, 3), mergedOnto(*scene, 2, scene->vertex(2)));
  return scene;
}

// The tet of a 25 x 69 x 112 run with seven materials after snapping: the warp of V0 was refused,
// and the cut of edge 0-3 that violates it stays real, a little way along the edge. The cut of
// edge 0-1 holds the quadruple point and the triples of the faces at that edge, the cut of edge
// 0-2 the triple of the face opposite V1; every other point is on a corner.
std::unique_ptr<Scene> cutBesideARefusedVertex(const Vector3& cutPosition) {
  auto scene = std::make_unique<Scene>(fourMaterials(), MesherFixtures::buildMesh({{12.5, 48.3, 33},
                                                                                   {12.5, 48.3, 35},
                                                                                   {11.53846154, 47.31428571, 34.71461515},
                                                                                   {13.46153846, 47.31428571, 34.68047879}},
                                                                                  {{0, 1, 2, 3}}, 4));
  Vertex* onEdge01 = scene->point(1, Vector3(12.5, 48.3, 33.43977811), {0, 1});
  Scene::setCut(scene->edge(0, 1), onEdge01);
  Vertex* onEdge02 = scene->point(1, Vector3(12.10089869, 47.89086414, 33.71167736), {0, 2});
  Scene::setCut(scene->edge(0, 2), onEdge02);
  Scene::setCut(scene->edge(0, 3), scene->point(1, cutPosition, {0, 3}));
  const int cutOnto[3][3] = {{1, 2, 2}, {1, 3, 3}, {2, 3, 2}};
  for (const auto& onto : cutOnto) {
    Scene::setCut(scene->edge(onto[0], onto[1]), mergedOnto(*scene, 1, scene->vertex(onto[2])));
  }
  Scene::setTriple(scene->face(0, 0), mergedOnto(*scene, 2, scene->vertex(2)));
  Scene::setTriple(scene->face(0, 1), mergedOnto(*scene, 2, onEdge02));
  for (int slot : {2, 3}) Scene::setTriple(scene->face(0, slot), mergedOnto(*scene, 2, onEdge01));
  scene->tet(0)->quad = mergedOnto(*scene, 3, onEdge01);
  return scene;
}

struct CutCase {
  const char* name;
  std::unique_ptr<Scene> (*makeScene)(const Vector3& cutPosition);
  Vector3 cut;  // of edge 0-3
  bool moves;
};

const CutCase kCutCases[] = {
    {"PastAnEndOfItsEdge", cutPastItsEdgesEnd, {30, 50, 5 - 1.22}, true},
    {"OnItsEdge", cutPastItsEdgesEnd, {30, 50, 5.69}, false},
    // 4.6e-5 of the edge from V0: the file puts it on the line of V0 and the cut of edge 0-1.
    {"ARoundingErrorAlongItsEdge", cutBesideARefusedVertex, {12.50004419, 48.2999547, 33.00007723}, true},
    {"AFifthOfItsEdgeAlong", cutBesideARefusedVertex, {12.69230769, 48.10285714, 33.33609576}, false},
};

class CutMendTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutMendTest, OnlyACutWhoseStencilTetsAreFlatMovesAndOnlyOnItsEdge) {
  const CutCase& c = GetParam();
  auto unmended = c.makeScene(c.cut);
  EXPECT_EQ(fillStencils(*unmended).nonPositive > 0, c.moves);

  auto scene = c.makeScene(c.cut);
  Vertex* cut = scene->edge(0, 3)->cut;
  const Vector3 v0 = scene->vertex(0)->pos;
  const Vector3 edge = scene->vertex(3)->pos - v0;
  const double tetVolume = printedVolume(scene->tet(0));
  EXPECT_EQ(scene->mesher->mendFlatQuadruplePoints(), 0);
  EXPECT_EQ(scene->mesher->mendOffFaceTriples(), 0);
  EXPECT_EQ(scene->mesher->mendFlatCuts(), c.moves ? 1 : 0);
  EXPECT_EQ(scene->mesher->mendedCutCount(), c.moves ? 1 : 0);
  if (c.moves) {
    // Inside the edge from V0 to V3, short of both ends.
    const double along = (cut->pos - v0).dot(edge) / edge.dot(edge);
    EXPECT_GT(along, 0.01);
    EXPECT_LT(along, 0.99);
    EXPECT_LT((cut->pos - v0 - along * edge).length(), 1e-12);
  } else {
    EXPECT_EQ(cut->pos, c.cut);
  }
  const StencilOutcome outcome = fillStencils(*scene);
  EXPECT_EQ(outcome.nonPositive, 0);
  // The stencil tets fill the tet, up to the printed points, which the six digits leave a little
  // off their edges in the tet of coordinates near 50.
  EXPECT_NEAR(outcome.volume, tetVolume, 1e-4 * tetVolume);
  EXPECT_GT(scene->mesh->tets.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FlatTetMendsTest, CutMendTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& caseInfo) { return caseInfo.param.name; });

// A warp of V0 onto a quadruple point past the opposite face is refused; of its violating cuts,
// the one a rounding error from V0 lies on V0 in the file and merges, as one exactly on it would.
TEST(FlatTetMendsTest, RefusedWarpMergesAPointThatTheFileWouldPutOnTheVertex) {
  const Vector3 origin(100, 100, 100);
  Scene scene(fourMaterials(), singleTetMesh(4, 1.0, origin));
  Vertex* p = scene.vertex(0);
  auto violatingP = [p](Vertex* point) {
    point->violating = true;
    point->closestGridVertex = p;
    return point;
  };
  scene.tet(0)->quad = violatingP(scene.point(3, origin + Vector3(0.4, 0.4, 0.4), {0, 1, 2, 3}));
  Vertex* onPAsWritten = violatingP(scene.point(1, origin + Vector3(1e-6, 0, 0), {0, 1}));
  Scene::setCut(scene.edge(0, 1), onPAsWritten);
  Vertex* near = violatingP(scene.point(1, origin + Vector3(0, 0.001, 0), {0, 2}));
  Scene::setCut(scene.edge(0, 2), near);
  ASSERT_EQ(printed(onPAsWritten->pos), origin);
  ASSERT_NE(printed(near->pos), origin);

  scene.mesher->warpVertex(p);

  EXPECT_EQ(scene.mesher->refusedWarpCount(), 1);
  EXPECT_EQ(p->pos, origin);
  EXPECT_EQ(onPAsWritten->root(), p);
  EXPECT_EQ(near->root(), near);
}

// V0 of the corner tet at (100, 100, 100) warps to a target a little inside the face opposite it:
// the tet stays positive in double precision, but at six digits the target lies on that face.
TEST(FlatTetMendsTest, WarpThatKeepsATetPositiveOnlyBelowTheWrittenPrecisionIsRefused) {
  const Vector3 origin(100, 100, 100);
  const Vector3 belowPrecision = origin + Vector3(0.5, 0.49999, 0.000005);
  const Vector3 inside = origin + Vector3(0.2, 0.2, 0.2);
  ASSERT_LT(0.5 + 0.49999 + 0.000005, 1.0);
  ASSERT_EQ(printed(belowPrecision) - origin, Vector3(0.5, 0.5, 0));

  Scene scene(fourMaterials(), singleTetMesh(4, 1.0, origin));
  Vertex* p = scene.vertex(0);
  EXPECT_FALSE(scene.mesher->warpKeepsTetsPositive(p, belowPrecision));
  EXPECT_TRUE(scene.mesher->warpKeepsTetsPositive(p, inside));
  // The quality mode's files hold full precision: there the warp is made.
  ConformingMesher quality(scene.volume.get(), MesherQualitySettings::qualityMode());
  ::testing::internal::CaptureStdout();
  quality.setBackgroundMesh(scene.mesh.get());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(quality.warpKeepsTetsPositive(p, belowPrecision));

  Vertex* quad = scene.point(3, belowPrecision, {0, 1, 2, 3});
  quad->violating = true;
  quad->closestGridVertex = p;
  scene.tet(0)->quad = quad;
  scene.mesher->warpVertex(p);
  EXPECT_EQ(scene.mesher->refusedWarpCount(), 1);
  EXPECT_EQ(p->pos, origin);
  EXPECT_EQ(quad->root(), quad);
}

// The face of corner slots 0, 1, 2 (z = 0, on the box's floor) with V0 held at its place; the
// triple is projected past corner V1 = origin + (1, 0, 0).
struct TripleCase {
  const char* name;
  Vector3 origin;
  Vector3 projected;  // from the origin
  Vector3 settled;    // from the origin
};

const TripleCase kTripleCases[] = {
    // V1 on the box face x = 4: the first small weight alone leaves the triple outside the box.
    {"PastACornerOnTheBoxSurface", {3, 1, 0}, {1.2, -0.1, 0}, {1, 0, 0}},
    // Inside the box the triple goes where it always has, outside the face, and is soon snapped.
    {"PastACornerInsideTheBox", {1, 1, 0}, {1.2, -0.1, 0}, {1.2 / 1.1, -0.1 / 1.1, 0}},
};

class TripleConformMendTest : public ::testing::TestWithParam<TripleCase> {};

TEST_P(TripleConformMendTest, TriplePastACornerStaysOnTheFaceWhereItWouldLeaveTheBox) {
  const TripleCase& c = GetParam();
  Scene scene(fourMaterials(), singleTetMesh(4, 1.0, c.origin));
  HalfFace* f = scene.face(0, 3);
  Vertex* triple = scene.point(2, c.origin + Vector3(0.3, 0.3, 0));
  Scene::setTriple(f, triple);
  triple->posNext = c.origin + c.projected;
  scene.mesher->conformTriple(f, scene.vertex(0), scene.vertex(0)->pos);
  expectNear(triple->posNext, c.origin + c.settled, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(FlatTetMendsTest, TripleConformMendTest, ::testing::ValuesIn(kTripleCases),
                         [](const ::testing::TestParamInfo<TripleCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
