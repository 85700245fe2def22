// Stencil filling: the stencil table, the split of crossed tets into their non-degenerate rows,
// the keep path of uncrossed and ungeneralized tets, and the rebuilt vertex and tet lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <set>
#include <string>

#include "geometry/ExitStatus.h"
#include "geometry/GeometryHelpers.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "mesher/StencilTables.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/MesherScene.h"

namespace {

using MesherFixtures::singleTetMesh;
using MesherScene::Scene;

// The fifteen interface points of the unit corner tet with midpoint cuts, centroid triples and the
// centroid quadruple point, in interface-point order.
std::array<Vector3, kInterfacePointCount> referencePoints() {
  std::array<Vector3, kInterfacePointCount> p;
  p[0] = Vector3(0, 0, 0);
  p[1] = Vector3(1, 0, 0);
  p[2] = Vector3(0, 1, 0);
  p[3] = Vector3(0, 0, 1);
  for (int e = 0; e < 6; ++e) p[kFirstCutPoint + e] = 0.5 * (p[EDGE_VERTS[e][0]] + p[EDGE_VERTS[e][1]]);
  for (int f = 0; f < 4; ++f) {
    p[kFirstTriplePoint + f] = (p[FACE_VERTS[f][0]] + p[FACE_VERTS[f][1]] + p[FACE_VERTS[f][2]]) * (1.0 / 3.0);
  }
  p[kQuadPoint] = 0.25 * (p[0] + p[1] + p[2] + p[3]);
  return p;
}

TEST(StencilTablesTest, RowsAreCornerEdgeFaceQuadrupleAndPositive) {
  const auto p = referencePoints();
  std::set<std::array<int, 3>> combinations;
  double volume = 0.0;
  for (int r = 0; r < kStencilRowCount; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    int corner = -1, cut = -1, triple = -1, quads = 0;
    for (int k = 0; k < 4; ++k) {
      const int point = STENCIL_TETS[r][k];
      ASSERT_GE(point, 0);
      ASSERT_LT(point, kInterfacePointCount);
      if (point < kFirstCutPoint)
        corner = point;
      else if (point < kFirstTriplePoint)
        cut = point - kFirstCutPoint;
      else if (point < kQuadPoint)
        triple = point - kFirstTriplePoint;
      else
        ++quads;
    }
    ASSERT_TRUE(corner >= 0 && cut >= 0 && triple >= 0 && quads == 1);
    // The row belongs to its corner: six rows per corner, in corner order, labelled by it.
    EXPECT_EQ(corner, r / 6);
    EXPECT_EQ(STENCIL_LABELS[r], corner);
    // The edge runs from the corner; the face (opposite corner `triple`) holds the edge.
    EXPECT_TRUE(EDGE_VERTS[cut][0] == corner || EDGE_VERTS[cut][1] == corner);
    EXPECT_NE(EDGE_VERTS[cut][0], triple);
    EXPECT_NE(EDGE_VERTS[cut][1], triple);
    combinations.insert({corner, cut, triple});
    const double det = Quarvel::tetDeterminant(p[STENCIL_TETS[r][0]], p[STENCIL_TETS[r][1]], p[STENCIL_TETS[r][2]],
                                               p[STENCIL_TETS[r][3]]);
    EXPECT_GT(det, 0.0);
    volume += det;
  }
  EXPECT_EQ(combinations.size(), static_cast<size_t>(kStencilRowCount));
  EXPECT_NEAR(volume, 1.0, 1e-12);  // the rows fill the tet, whose determinant is 1
}

// Runs stencil filling and returns what it printed on standard output.
std::string fillStencils(ConformingMesher& mesher, bool verbose = true) {
  ::testing::internal::CaptureStdout();
  mesher.stencilTets(verbose);
  return ::testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StencilTest, UnitCornerTetSplitsIntoTwentyFourEqualTetsInRowOrder) {
  Scene scene(MesherFixtures::oneMaterial(4, 4, 4), singleTetMesh(4));
  Tet* t = scene.tet(0);
  scene.fillWithRealPoints(t);
  for (int i = 0; i < 4; ++i) scene.vertex(i)->label = static_cast<uint8_t>(i);
  Vertex* points[kInterfacePointCount];
  scene.mesh->getTetInterfacePoints(t, points);

  const std::string output = fillStencils(*scene.mesher);

  ASSERT_EQ(scene.mesh->tets.size(), static_cast<size_t>(kStencilRowCount));
  EXPECT_EQ(scene.mesh->tets[0], t);  // the first row reuses the split tet's record
  for (int r = 0; r < kStencilRowCount; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    Tet* sub = scene.mesh->tets[r];
    for (int k = 0; k < 4; ++k) EXPECT_EQ(sub->verts[k], points[STENCIL_TETS[r][k]]);
    const double det =
        Quarvel::tetDeterminant(sub->verts[0]->pos, sub->verts[1]->pos, sub->verts[2]->pos, sub->verts[3]->pos);
    EXPECT_NEAR(det, 1.0 / 24.0, 1e-15);
    EXPECT_EQ(sub->label, r / 6);
    EXPECT_EQ(sub->parent, 0);
    EXPECT_EQ(sub->index, r);
    EXPECT_TRUE(sub->stenciled);
  }
  EXPECT_EQ(scene.mesh->verts.size(), static_cast<size_t>(kInterfacePointCount));
  EXPECT_TRUE(contains(output, "repurposed 1 old tets.\ncreated 23 new tets.\nvert count: 15\ntet  count: 24\n"));
  EXPECT_TRUE(contains(output, "TetMesh IS VALID!"));
  EXPECT_TRUE(contains(output, "Worst Angles:\n\tmin: "));
  EXPECT_EQ(output.rfind("Filling in Stencils...", 0), 0u);
  EXPECT_EQ(output.substr(output.size() - 7), " done.\n");
}

// The unit corner tet with material 0 at corners 0 to 2 and material 1 at corner 3, taken through
// the pipeline up to generalization (cuts at the midpoints of edges 0-3, 1-3 and 2-3).
Scene aaabScene(bool generalize) {
  Scene scene(MesherFixtures::makeVolume(
                  {[](const Vector3& p) { return 0.5 - p.z; }, [](const Vector3& p) { return p.z - 0.5; }}, 1, 1, 1),
              singleTetMesh(2));
  scene.mesher->sampleVolume(false);
  scene.mesher->computeInterfaces(false);
  if (generalize) scene.mesher->generalizeTets(false);
  return scene;
}

TEST(StencilTest, ThreeToOneTetBecomesRowsTwelveThirteenFifteenEighteen) {
  Scene scene = aaabScene(true);
  Vertex* points[kInterfacePointCount];
  scene.mesh->getTetInterfacePoints(scene.tet(0), points);
  Vertex* v3 = scene.vertex(3);  // the vertex list is rebuilt by the filling
  Vertex* c23 = scene.edge(2, 3)->cut;

  const std::string output = fillStencils(*scene.mesher);

  const int rows[] = {12, 13, 15, 18};
  const int labels[] = {0, 0, 0, 1};
  ASSERT_EQ(scene.mesh->tets.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("row " + std::to_string(rows[i]));
    Tet* sub = scene.mesh->tets[i];
    for (int k = 0; k < 4; ++k) EXPECT_EQ(sub->verts[k], points[STENCIL_TETS[rows[i]][k]]->root());
    EXPECT_EQ(sub->label, labels[i]);
    EXPECT_EQ(sub->parent, 0);
  }
  // The corner region of V3 is (V3, C23, C13, C03).
  EXPECT_EQ(scene.mesh->tets[3]->verts[0], v3);
  EXPECT_EQ(scene.mesh->tets[3]->verts[1], c23);
  EXPECT_TRUE(contains(output, "repurposed 1 old tets.\ncreated 3 new tets.\nvert count: 7\ntet  count: 4\n"));
}

TEST(StencilTest, UncrossedTetsStayWithLabelOfCornerZero) {
  // Material 1 dominates everywhere; the tets were created with label 0. One listed vertex is
  // used by no tet and drops out of the rebuilt list.
  auto grid = MesherFixtures::gridMesh(1, 1, 1, 1.0, Vector3(0, 0, 0), 2);
  Vertex* unused = new Vertex(2);
  unused->pos = Vector3(3, 3, 3);
  unused->index = static_cast<int32_t>(grid->verts.size());
  grid->verts.push_back(unused);
  Scene scene(
      MesherFixtures::makeVolume({[](const Vector3&) { return 0.0; }, [](const Vector3&) { return 1.0; }}, 4, 4, 4),
      std::move(grid));
  scene.mesher->sampleVolume(false);
  scene.mesher->computeInterfaces(false);
  scene.mesher->generalizeTets(false);
  std::vector<std::array<Vertex*, 4>> before;
  for (Tet* t : scene.mesh->tets) before.push_back({t->verts[0], t->verts[1], t->verts[2], t->verts[3]});

  ::testing::internal::CaptureStderr();
  const std::string output = fillStencils(*scene.mesher);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(scene.mesh->tets.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    Tet* t = scene.mesh->tets[i];
    EXPECT_EQ((std::array<Vertex*, 4>{t->verts[0], t->verts[1], t->verts[2], t->verts[3]}), before[i]);
    EXPECT_EQ(t->label, 1);
    EXPECT_EQ(t->parent, static_cast<int>(i));
  }
  EXPECT_EQ(scene.mesh->verts.size(), 8u);
  EXPECT_EQ(unused->index, -1);
  EXPECT_TRUE(contains(output, "repurposed 6 old tets.\ncreated 0 new tets.\nvert count: 8\ntet  count: 6\n"));
  delete unused;  // no longer listed, so the mesh does not free it
}

TEST(StencilTest, UngeneralizedTetIsKeptAndReported) {
  // Without generalization the tet misses three cuts, four triples and its quadruple point. With
  // workers the case is found ahead of the walk: the messages are the same.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    Scene scene = aaabScene(false);
    scene.mesher->setThreads(threads);
    ::testing::internal::CaptureStderr();
    const std::string output = fillStencils(*scene.mesher, false);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    size_t failures = 0;
    for (size_t at = output.find("Failed Generalization\n"); at != std::string::npos;
         at = output.find("Failed Generalization\n", at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, 8u);
    EXPECT_EQ(errors,
              "Skipping ungeneralized tet with 3 cuts.\nMissing Triple T1\nMissing Triple T2\nMissing Triple T3\n"
              "Missing Triple T4\n");
    ASSERT_EQ(scene.mesh->tets.size(), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(scene.tet(0)->verts[k], scene.mesh->verts[k]);
  }
}

TEST(StencilTest, TetWithoutQuadruplePointIsKeptUnsplit) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    Scene scene = aaabScene(true);
    scene.mesher->setThreads(threads);
    scene.tet(0)->quad = nullptr;  // as left by a failed generalization
    ::testing::internal::CaptureStderr();
    const std::string output = fillStencils(*scene.mesher, false);
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(contains(output, "Failed Generalization\n"));
    EXPECT_EQ(errors, "Skipping ungeneralized tet with 3 cuts.\n");
    ASSERT_EQ(scene.mesh->tets.size(), 1u);
    EXPECT_EQ(scene.tet(0)->label, 0);
  }
}

TEST(StencilTest, TetCountIsBackgroundPlusCreatedAfterFullPipeline) {
  Scene scene(MesherFixtures::threeMaterialsByTwoPlanes(1.3, 1.45, 2, 2, 2),
              MesherFixtures::gridMesh(2, 2, 2, 1.0, Vector3(0, 0, 0), 3));
  const size_t background = scene.mesh->tets.size();
  ::testing::internal::CaptureStderr();
  scene.mesher->sampleVolume(false);
  scene.mesher->computeInterfaces(false);
  scene.mesher->generalizeTets(false);
  scene.mesher->snapAndWarp();
  ::testing::internal::GetCapturedStderr();

  const std::string output = fillStencils(*scene.mesher);

  const size_t createdAt = output.find("created ");
  ASSERT_NE(createdAt, std::string::npos);
  const size_t created = std::stoul(output.substr(createdAt + 8));
  EXPECT_GT(created, 0u);
  EXPECT_TRUE(contains(output, "tet  count: " + std::to_string(background + created) + "\n"));
  EXPECT_EQ(scene.mesh->tets.size(), background + created);
  EXPECT_TRUE(contains(output, "vert count: " + std::to_string(scene.mesh->verts.size()) + "\n"));
  EXPECT_TRUE(contains(output, "TetMesh IS VALID!"));
  for (size_t i = 0; i < scene.mesh->verts.size(); ++i) EXPECT_EQ(scene.mesh->verts[i]->index, static_cast<int>(i));
  for (Tet* t : scene.mesh->tets) {
    const std::set<Vertex*> corners(t->verts, t->verts + 4);
    EXPECT_EQ(corners.size(), 4u);
    EXPECT_GE(t->parent, 0);
    EXPECT_LT(t->parent, static_cast<int>(background));
  }
}

TEST(StencilDeathTest, TetListedTwiceInCornerEndsRun) {
  Scene scene(MesherFixtures::oneMaterial(4, 4, 4), singleTetMesh(1));
  Tet* t = scene.tet(0);
  scene.fillWithRealPoints(t);
  // Corner 0 leaves the vertex list, so its tet list survives the unregistering, and lists the
  // tet twice.
  Vertex* v0 = scene.vertex(0);
  scene.mesh->verts.erase(scene.mesh->verts.begin());
  v0->tets.push_back(t);
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        scene.mesher->stencilTets(false);
      },
      ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::TetListedTwice)),
      "Vertex has a Tet stored TWICE in it. Bingo.");
  scene.mesh->verts.insert(scene.mesh->verts.begin(), v0);
}

}  // namespace
