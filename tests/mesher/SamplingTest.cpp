// Sampling, alphas and the three violation tests of the conforming mesher.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "tests/support/MesherFixtures.h"

using namespace MesherFixtures;

namespace {

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

struct LabelCase {
  const char* name;
  Vector3 position;
  int label;
  bool exterior;
};

// Material 0 below x = 2, material 1 above, in the box [0, 4]^3 (exterior label 2).
const LabelCase kLabelCases[] = {
    {"InsideMaterialZero", Vector3(1, 1, 1), 0, false},
    {"InsideMaterialOne", Vector3(3, 1, 1), 1, false},
    {"TieGoesToLowerMaterial", Vector3(2, 1, 1), 0, false},
    {"OnBoxFaceIsInterior", Vector3(4, 2, 2), 1, false},
    {"OnBoxCornerIsInterior", Vector3(0, 0, 0), 0, false},
    {"OutsideAboveGetsExteriorLabel", Vector3(5, 1, 1), 2, true},
    {"OutsideBelowGetsExteriorLabel", Vector3(-0.5, 1, 1), 2, true},
    {"OutsideOnOneAxisOnly", Vector3(1, 1, 4.25), 2, true},
};

TEST(SamplingTest, LabelsAndExteriorFlagsFollowTheDominantMaterialAndTheBox) {
  // Each case is corner 0 of its own tet; the other corners sit well inside material 0.
  std::vector<Vector3> points;
  std::vector<Corners> tets;
  for (const LabelCase& c : kLabelCases) {
    const int first = static_cast<int>(points.size());
    points.push_back(c.position);
    points.push_back(Vector3(0.5, 0.5, 0.5));
    points.push_back(Vector3(1.5, 0.5, 0.5));
    points.push_back(Vector3(0.5, 1.5, 0.5));
    tets.push_back({first, first + 1, first + 2, first + 3});
  }
  AnalyticVolume volume = twoMaterialsSplitAtX(2.0, 4, 4, 4);
  std::unique_ptr<TetMesh> mesh = buildMesh(points, tets, volume.materialCount());
  ConformingMesher mesher(volume.get());
  quietly([&] { mesher.setBackgroundMesh(mesh.get()); });
  // A vertex that was exterior before is re-sampled from scratch.
  mesh->verts[0]->exterior = true;

  mesher.sampleVolume(false);
  for (size_t i = 0; i < std::size(kLabelCases); ++i) {
    const LabelCase& c = kLabelCases[i];
    SCOPED_TRACE(c.name);
    const Vertex* v = mesh->verts[4 * i];
    EXPECT_EQ(v->label, c.label);
    EXPECT_EQ(v->exterior, c.exterior);
  }
  EXPECT_EQ(mesher.exteriorLabel(), 2);
  quietly([&] { mesh.reset(); });
}

TEST(SamplingTest, PositionsAreReadThroughTheRoot) {
  PreparedMesher prepared(twoMaterialsSplitAtX(2.0, 4, 4, 4), singleTetMesh(2, 3.0));
  // Vertex 0 sits at the origin (material 0); snapped onto vertex 1 at x = 3 it reads material 1.
  EXPECT_EQ(prepared.vertex(0)->label, 0);
  prepared.vertex(0)->snappedTo = prepared.vertex(1);
  prepared->sampleVolume(false);
  EXPECT_EQ(prepared.vertex(0)->label, 1);
}

TEST(SamplingTest, ProgressLinesOnlyWhenVerbose) {
  PreparedMesher prepared(twoMaterialsSplitAtX(2.0, 4, 4, 4), singleTetMesh(2));
  testing::internal::CaptureStdout();
  prepared->sampleVolume(true);
  prepared->computeAlphas(true);
  prepared->sampleVolume(false);
  prepared->computeAlphas(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Sampling Volume... done.\nComputing Violation Alphas... done.\n");
}

TEST(SamplingTest, EveryHalfEdgeGetsTheSinglePrecisionDefaultAlpha) {
  AnalyticVolume volume = oneMaterial(4, 4, 4);
  std::unique_ptr<TetMesh> mesh = twoTetMesh(1);
  ConformingMesher mesher(volume.get());
  quietly([&] {
    mesher.setBackgroundMesh(mesh.get());
    mesher.buildAdjacency();
  });
  ASSERT_EQ(mesh->halfEdges.size(), 18u);
  for (const auto& entry : mesh->halfEdges) EXPECT_EQ(entry.second->alpha, 0.2f);
  mesher.computeAlphas(false);
  for (const auto& entry : mesh->halfEdges) {
    EXPECT_EQ(entry.second->alpha, 0.4f);
    EXPECT_EQ(static_cast<double>(entry.second->alpha), 0.4000000059604645);
  }
  quietly([&] { mesh.reset(); });
}

// --- Alpha of a vertex on an edge, and the alpha point ---

TEST(SamplingTest, AlphaBelongsToTheTailOfItsHalfEdge) {
  PreparedMesher prepared(oneMaterial(4, 4, 4), singleTetMesh(1, 4.0));
  HalfEdge* e = prepared.edge(0, 1);
  e->alpha = 0.25f;
  e->mate->alpha = 0.125f;
  EXPECT_EQ(prepared->alphaOf(prepared.vertex(0), e), 0.25f);         // tail
  EXPECT_EQ(prepared->alphaOf(prepared.vertex(1), e), 0.125f);        // head
  EXPECT_EQ(prepared->alphaOf(prepared.vertex(2), e), 0.0f);          // neither
  EXPECT_EQ(prepared->alphaOf(prepared.vertex(0), e->mate), 0.25f);   // head of the mate
  // From corner 0 toward corner 1 (at x = 4) the alpha point sits a quarter of the way along;
  // from corner 1 an eighth of the way back.
  EXPECT_EQ(prepared->alphaPoint(prepared.vertex(0), prepared.vertex(1)), Vector3(1, 0, 0));
  EXPECT_EQ(prepared->alphaPoint(prepared.vertex(1), prepared.vertex(0)), Vector3(3.5, 0, 0));
}

// --- Cut test ---

struct CutCase {
  const char* name;
  double parameter;  // along the edge from its tail (x = 0) to its head (x = 5)
  bool violating;
  int closest;  // vertex index, -1 when closestGridVertex must stay as it was
};

const CutCase kCutCases[] = {
    {"NearTail", 0.2, true, 0},
    {"AtTailAlphaIsInclusive", 0.4, true, 0},
    {"Halfway", 0.5, false, -1},
    // 1 - 0.4f in single precision is 0.6000000238418579, so 0.6 is still outside.
    {"AtSixTenthsIsNotViolating", 0.6, false, -1},
    {"NearHead", 0.8, true, 1},
    {"AtHead", 1.0, true, 1},
};

class CutViolationTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutViolationTest, ParameterAgainstBothAlphas) {
  const CutCase& c = GetParam();
  PreparedMesher prepared(oneMaterial(5, 5, 5), singleTetMesh(1, 5.0));
  HalfEdge* e = prepared.edge(0, 1);
  Vertex cut(1);
  cut.order = 1;
  cut.pos = Vector3(5.0 * c.parameter, 0, 0);
  cut.violating = !c.violating;
  cut.closestGridVertex = &cut;  // a marker that must survive when the cut is not violating
  e->cut = &cut;
  e->mate->cut = &cut;

  prepared->checkCutViolation(e);
  EXPECT_EQ(cut.violating, c.violating);
  if (c.closest < 0) {
    EXPECT_EQ(cut.closestGridVertex, &cut);
  } else {
    EXPECT_EQ(cut.closestGridVertex, prepared.vertex(c.closest));
  }
  e->cut = e->mate->cut = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Parameters, CutViolationTest, testing::ValuesIn(kCutCases),
                         caseName<CutCase>);

TEST(SamplingTest, CutTestReadsPositionsThroughRootsAndStoresTheEdgeEnds) {
  PreparedMesher prepared(oneMaterial(5, 5, 5), singleTetMesh(1, 5.0));
  HalfEdge* e = prepared.edge(0, 1);
  // The cut itself sits in the middle, but it is snapped onto a point near the head.
  Vertex target(1);
  target.pos = Vector3(4.5, 0, 0);
  Vertex cut(1);
  cut.order = 1;
  cut.pos = Vector3(2.5, 0, 0);
  cut.snappedTo = &target;
  e->cut = e->mate->cut = &cut;
  prepared->checkCutViolation(e);
  EXPECT_TRUE(cut.violating);
  EXPECT_EQ(cut.closestGridVertex, prepared.vertex(1));
  // Seen from the mate, the same point is near that half-edge's tail.
  cut.closestGridVertex = nullptr;
  prepared->checkCutViolation(e->mate);
  EXPECT_TRUE(cut.violating);
  EXPECT_EQ(cut.closestGridVertex, prepared.vertex(1));
  e->cut = e->mate->cut = nullptr;
}

TEST(SamplingTest, CutOnZeroLengthEdgeIsNotViolating) {
  PreparedMesher prepared(oneMaterial(5, 5, 5), singleTetMesh(1, 5.0));
  HalfEdge* e = prepared.edge(0, 1);
  prepared.vertex(1)->snappedTo = prepared.vertex(0);
  for (const Vector3& position : {Vector3(0, 0, 0), Vector3(1, 0, 0)}) {
    Vertex cut(1);
    cut.order = 1;
    cut.pos = position;
    cut.violating = true;
    e->cut = e->mate->cut = &cut;
    prepared->checkCutViolation(e);
    EXPECT_FALSE(cut.violating);
    e->cut = e->mate->cut = nullptr;
  }
}

// --- Triple test ---

// Face slot 3 of the unit corner tet scaled by 10 lies in z = 0; its corners in test order are
// (vertex 1, vertex 0, vertex 2).
struct TripleCase {
  const char* name;
  Vector3 position;
  float alpha;
  int closest;  // vertex index, -1 for not violating
};

const TripleCase kTripleCases[] = {
    {"CentroidIsFree", Vector3(10.0 / 3, 10.0 / 3, 0), 0.4f, -1},
    {"NearCornerZero", Vector3(1, 1, 0), 0.4f, 0},
    {"NearCornerTwo", Vector3(0.5, 9, 0), 0.4f, 2},
    {"NearCornerOne", Vector3(8.5, 1, 0), 0.4f, 1},
    // With alpha 0.25 the alpha point of corner 0 on edge 0-2 is exactly (0, 2.5, 0): a triple
    // there lies on the boundary angle seen from corner 1 (and on the edge seen from corner 2),
    // and equality counts.
    {"OnBoundaryAngleIsViolating", Vector3(0, 2.5, 0), 0.25f, 0},
    {"JustPastBoundaryAngle", Vector3(0, 2.51, 0), 0.25f, -1},
    // With large alphas the centroid lies in every corner's region: the first corner in the
    // order (the head of half-edge 1) wins.
    {"FirstCornerInOrderWins", Vector3(10.0 / 3, 10.0 / 3, 0), 0.9f, 1},
};

class TripleViolationTest : public testing::TestWithParam<TripleCase> {};

TEST_P(TripleViolationTest, AngleRegionsOfTheCorners) {
  const TripleCase& c = GetParam();
  PreparedMesher prepared(oneMaterial(10, 10, 10), singleTetMesh(1, 10.0));
  for (const auto& entry : prepared.mesh->halfEdges) entry.second->alpha = c.alpha;
  HalfFace* f = prepared.mesh->halfFaceOf(prepared.mesh->tets[0], 3);
  Vertex triple(1);
  triple.order = 2;
  triple.pos = c.position;
  triple.violating = c.closest < 0;
  triple.closestGridVertex = &triple;
  f->triple = &triple;

  prepared->checkTripleViolation(f);
  EXPECT_EQ(triple.violating, c.closest >= 0);
  EXPECT_EQ(triple.closestGridVertex, c.closest < 0 ? nullptr : prepared.vertex(c.closest));
  f->triple = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Positions, TripleViolationTest, testing::ValuesIn(kTripleCases),
                         caseName<TripleCase>);

TEST(SamplingTest, TripleOnZeroAreaFaceIsNotViolating) {
  PreparedMesher prepared(oneMaterial(10, 10, 10), singleTetMesh(1, 10.0));
  HalfFace* f = prepared.mesh->halfFaceOf(prepared.mesh->tets[0], 3);
  // Corner 2 snapped onto corner 1: the face collapses onto the edge 0-1.
  prepared.vertex(2)->snappedTo = prepared.vertex(1);
  for (const Vector3& position : {Vector3(1, 0, 0), Vector3(0, 0, 0), Vector3(5, 0, 0)}) {
    Vertex triple(1);
    triple.order = 2;
    triple.pos = position;
    triple.violating = true;
    f->triple = &triple;
    prepared->checkTripleViolation(f);
    EXPECT_FALSE(triple.violating);
    EXPECT_EQ(triple.closestGridVertex, nullptr);
    f->triple = nullptr;
  }
}

// --- Quadruple test ---

// The unit corner tet scaled by 10; with alpha a, corner 0's alpha planes pass through
// (10a,0,0), (0,10a,0) and (0,0,10a) and the opposite corners.
struct QuadCase {
  const char* name;
  Vector3 position;
  float alpha;
  int closest;  // corner, -1 for not violating
};

const QuadCase kQuadCases[] = {
    {"CentroidIsFree", Vector3(2.5, 2.5, 2.5), 0.4f, -1},
    {"NearCornerZero", Vector3(0.5, 0.5, 0.5), 0.4f, 0},
    {"NearCornerOne", Vector3(9, 0.25, 0.25), 0.4f, 1},
    {"NearCornerTwo", Vector3(0.25, 9, 0.25), 0.4f, 2},
    {"NearCornerThree", Vector3(0.5, 0.5, 9), 0.4f, 3},
    // Exactly at corner 0's alpha point on edge 0-1, so on that plane: strict, so free.
    {"OnPlaneIsNotViolating", Vector3(2.5, 0, 0), 0.25f, -1},
    {"JustInsidePlane", Vector3(2.49, 0.01, 0.01), 0.25f, 0},
    // With large alphas the centroid is in every corner's region: corner 0 is tried first.
    {"FirstCornerWins", Vector3(2.5, 2.5, 2.5), 0.9f, 0},
};

class QuadViolationTest : public testing::TestWithParam<QuadCase> {};

TEST_P(QuadViolationTest, PlanesThroughTheAlphaPoints) {
  const QuadCase& c = GetParam();
  PreparedMesher prepared(oneMaterial(10, 10, 10), singleTetMesh(1, 10.0));
  for (const auto& entry : prepared.mesh->halfEdges) entry.second->alpha = c.alpha;
  Tet* t = prepared.mesh->tets[0];
  Vertex quad(1);
  quad.order = 3;
  quad.pos = c.position;
  quad.violating = c.closest < 0;
  quad.closestGridVertex = &quad;
  t->quad = &quad;

  prepared->checkQuadViolation(t);
  EXPECT_EQ(quad.violating, c.closest >= 0);
  // Not reset by the test: a free quadruple keeps whatever it had.
  EXPECT_EQ(quad.closestGridVertex, c.closest < 0 ? static_cast<void*>(&quad) : t->verts[c.closest]);
  t->quad = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Positions, QuadViolationTest, testing::ValuesIn(kQuadCases),
                         caseName<QuadCase>);

TEST(SamplingTest, QuadInTetWithZeroLengthEdgeIsNotViolating) {
  PreparedMesher prepared(oneMaterial(10, 10, 10), singleTetMesh(1, 10.0));
  Tet* t = prepared.mesh->tets[0];
  prepared.vertex(1)->snappedTo = prepared.vertex(0);
  for (const Vector3& position : {Vector3(0, 0, 0), Vector3(0.5, 0.5, 0.5), Vector3(0.5, 0.5, 9)}) {
    Vertex quad(1);
    quad.order = 3;
    quad.pos = position;
    quad.violating = true;
    t->quad = &quad;
    prepared->checkQuadViolation(t);
    EXPECT_FALSE(quad.violating);
    t->quad = nullptr;
  }
}

}  // namespace
