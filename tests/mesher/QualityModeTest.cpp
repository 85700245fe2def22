// The quality mode of the mesher: cuts on the volume's own functions, violation fractions by edge
// class, vertices on the box surface kept there, box-exit points, and coincident points merged.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "geometry/ExitStatus.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MesherFixtures.h"
#include "tests/support/MesherScene.h"
#include "tests/support/VectorAssertions.h"

namespace {

using MesherFixtures::quietly;

// A mesher with the given quality settings over a volume and a mesh, taken quietly through
// adjacency, sampling, alphas and interfaces.
struct QualityMesher {
  QualityMesher(MesherFixtures::AnalyticVolume materialVolume, std::unique_ptr<TetMesh> backgroundMesh,
                const MesherQualitySettings& settings)
      : volume(std::move(materialVolume)), mesh(std::move(backgroundMesh)) {
    mesher = std::make_unique<ConformingMesher>(volume.get(), settings);
    MesherFixtures::meshToInterfaces(*mesher, mesh.get());
  }
  ~QualityMesher() {
    mesher.reset();
    quietly([&] { mesh.reset(); });
  }
  HalfEdge* edge(int tail, int head) { return MesherFixtures::halfEdgeBetween(*mesh, tail, head); }

  MesherFixtures::AnalyticVolume volume;
  std::unique_ptr<TetMesh> mesh;
  std::unique_ptr<ConformingMesher> mesher;
};

// Material 0 is 1 - x^2 and material 1 is x^2: they are equal at x = 1 / sqrt(2), where the linear
// interpolation of their difference along an edge from x = 0 to x = 1 would put x = 0.5.
MesherFixtures::AnalyticVolume curvedInterface() {
  return MesherFixtures::makeVolume(
      {[](const Vector3& p) { return 1.0 - p.x * p.x; }, [](const Vector3& p) { return p.x * p.x; }}, 4, 4, 4);
}

TEST(QualityModeTest, CutsLieOnTheVolumesOwnInterfaceNotOnTheInterpolatedOne) {
  const double interfaceX = 1.0 / std::sqrt(2.0);
  for (bool quality : {true, false}) {
    SCOPED_TRACE(quality ? "quality mode" : "experiment");
    const MesherQualitySettings settings = quality ? MesherQualitySettings::qualityMode() : MesherQualitySettings();
    // Corner 1 at x = 1 is material 1, the three corners at x = 0 material 0.
    QualityMesher m(curvedInterface(), MesherFixtures::singleTetMesh(2), settings);
    for (int other : {0, 2, 3}) {
      HalfEdge* e = m.edge(other, 1);
      ASSERT_NE(e->cut, nullptr) << other;
      const double x = e->cut->pos.x;
      // Single-precision material values bound how close the search can get.
      if (quality) {
        EXPECT_NEAR(x, interfaceX, 1e-6) << other;
      } else {
        EXPECT_NEAR(x, 0.5, 1e-12) << other;
      }
    }
  }
}

TEST(QualityModeTest, TripleOfAFaceLeavingTheBoxIsWhereItsMaterialsMeetOnTheSurface) {
  // Materials 0 and 1 meet at y = 0.75. Corner 0 (material 0) and corner 2 (material 1) lie in
  // the 4-unit box, corner 1 outside it; their edges leave the box at (4, 0.5, 0) and (4, 1.5, 0).
  const auto volume = [] {
    return MesherFixtures::makeVolume(
        {[](const Vector3& p) { return 1.5 - p.y; }, [](const Vector3& p) { return p.y; }}, 4, 4, 4);
  };
  const std::vector<Vector3> corners = {{3, 0, 0}, {5, 1, 0}, {3, 2, 0}, {3, 1, 1}};
  for (bool quality : {true, false}) {
    SCOPED_TRACE(quality ? "quality mode" : "experiment");
    const MesherQualitySettings settings = quality ? MesherQualitySettings::qualityMode() : MesherQualitySettings();
    QualityMesher m(volume(), MesherFixtures::buildMesh(corners, {{0, 1, 2, 3}}, 2), settings);
    ASSERT_TRUE(m.mesh->verts[1]->exterior);
    const Vertex* triple = m.mesh->halfFaceOf(m.mesh->tets[0], 3)->triple;
    ASSERT_NE(triple, nullptr);
    // The experiment takes the midpoint of the two box-exit cuts.
    const Vector3 expected = quality ? Vector3(4, 0.75, 0) : Vector3(4, 1, 0);
    EXPECT_NEAR((triple->pos - expected).length(), 0.0, 1e-6) << triple->pos.toString();
  }
}

TEST(QualityModeTest, SearchStopsAtTheFarEndWhenTheDifferenceKeepsItsSign) {
  QualityMesher m(curvedInterface(), MesherFixtures::singleTetMesh(2), MesherQualitySettings::qualityMode());
  const double root = 1.0 / std::sqrt(2.0);
  EXPECT_EQ(m.mesher->interfaceParameter(Vector3(0, 0, 0), Vector3(root * 0.5, 0, 0), 0, 1), 1.0);
  EXPECT_NEAR(m.mesher->interfaceParameter(Vector3(0, 0, 0), Vector3(1, 0, 0), 0, 1), root, 1e-6);
  // Searched from the other side with the materials swapped, the same point.
  EXPECT_NEAR(m.mesher->interfaceParameter(Vector3(1, 0, 0), Vector3(0, 0, 0), 1, 0), 1.0 - root, 1e-6);
}

// Materials in bands along z: 0 below z = 1.5, 1 up to z = 2.5, 2 above. Material 1 is constant
// and the other two have opposite slopes, so on any face the three two-material interfaces of the
// linear model are exactly parallel: the planes meet in no point. Label volumes give such faces
// (their indicators sample to small fractions).
TEST(QualityModeTest, FaceWhoseInterfacesNeverMeetGetsItsTripleAtTheMeanOfItsCuts) {
  const auto volume = [] {
    return MesherFixtures::makeVolume({[](const Vector3& p) { return 2.0 - p.z; }, [](const Vector3&) { return 0.5; },
                                       [](const Vector3& p) { return p.z - 2.0; }},
                                      4, 4, 4);
  };
  // Corners at z = 0, 4 and 2 carry materials 0, 2 and 1; corner 3 lies outside the box, so only
  // the face of corners 0, 1, 2 (slot 3) is an interior face.
  const std::vector<Vector3> corners = {{1, 1, 0}, {1, 2, 4}, {2, 1, 2}, {10, 10, 10}};
  QualityMesher m(volume(), MesherFixtures::buildMesh(corners, {{0, 1, 2, 3}}, 3),
                  MesherQualitySettings::qualityMode());
  ASSERT_EQ(m.mesh->verts[0]->label, 0);
  ASSERT_EQ(m.mesh->verts[1]->label, 2);
  ASSERT_EQ(m.mesh->verts[2]->label, 1);
  const Vertex* triple = m.mesh->halfFaceOf(m.mesh->tets[0], 3)->triple;
  ASSERT_NE(triple, nullptr);
  const Vector3 mean = (1.0 / 3.0) * (m.edge(0, 1)->cut->pos + m.edge(1, 2)->cut->pos + m.edge(0, 2)->cut->pos);
  expectNear(triple->pos, mean, 1e-12);

  // The experiment keeps its rule: such a face ends the run (its message goes to the swallowed
  // standard output of the set-up).
  EXPECT_EXIT(QualityMesher(volume(), MesherFixtures::buildMesh(corners, {{0, 1, 2, 3}}, 3), MesherQualitySettings()),
              testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::TripleLiftFailed)), "");
}

TEST(QualityModeTest, AlphasFollowTheEdgeClass) {
  // Corners (0,0,0), (1,0,0), (1,1,0), (1,1,1): edges 0-1, 1-2, 2-3 along an axis, 0-2 and 1-3
  // along a face diagonal, 0-3 along the body diagonal.
  MesherQualitySettings settings = MesherQualitySettings::qualityMode();
  settings.axisEdgeAlpha = 0.2f;
  settings.faceDiagonalEdgeAlpha = 0.3f;
  settings.bodyDiagonalEdgeAlpha = 0.45f;
  QualityMesher m(MesherFixtures::oneMaterial(2, 2, 2),
                  MesherFixtures::buildMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}, {{0, 1, 2, 3}}, 1),
                  settings);
  const struct {
    int a, b;
    float alpha;
  } kEdges[] = {{0, 1, 0.2f}, {1, 2, 0.2f}, {2, 3, 0.2f}, {0, 2, 0.3f}, {1, 3, 0.3f}, {0, 3, 0.45f}};
  for (const auto& edge : kEdges) {
    SCOPED_TRACE(std::to_string(edge.a) + "-" + std::to_string(edge.b));
    EXPECT_EQ(m.edge(edge.a, edge.b)->alpha, edge.alpha);
    EXPECT_EQ(m.edge(edge.b, edge.a)->alpha, edge.alpha);
  }
}

TEST(QualityModeTest, VertexOnTheBoxSurfaceWarpsWithinIt) {
  QualityMesher m(MesherFixtures::oneMaterial(4, 4, 4), MesherFixtures::singleTetMesh(1),
                  MesherQualitySettings::qualityMode());
  // On the face x = 0 and the edge where x = 0 meets y = 4; inside, the target is kept as it is.
  EXPECT_EQ(m.mesher->keepOnBoxSurface(Vector3(0, 1, 1), Vector3(0.3, 1.2, 0.9)), Vector3(0, 1.2, 0.9));
  EXPECT_EQ(m.mesher->keepOnBoxSurface(Vector3(0, 4, 2), Vector3(0.3, 3.5, 2.5)), Vector3(0, 4, 2.5));
  EXPECT_EQ(m.mesher->keepOnBoxSurface(Vector3(1, 1, 1), Vector3(0.3, 3.5, 2.5)), Vector3(0.3, 3.5, 2.5));
}

TEST(QualityModeTest, VertexOutsideTheBoxWarpsOntoTheBoxPlaneItLiesBeyond) {
  // Corner 3 lies above the 4-unit box; its three edges leave the box at z = 4.
  const std::vector<Vector3> corners = {{1, 1, 1}, {3, 1, 1}, {1, 3, 1}, {1, 1, 5}};
  for (bool quality : {true, false}) {
    SCOPED_TRACE(quality ? "quality mode" : "experiment");
    const MesherQualitySettings settings = quality ? MesherQualitySettings::qualityMode() : MesherQualitySettings();
    QualityMesher m(MesherFixtures::oneMaterial(4, 4, 4), MesherFixtures::buildMesh(corners, {{0, 1, 2, 3}}, 1),
                    settings);
    quietly([&] { m.mesher->generalizeTets(false); });
    Vertex* outside = m.mesh->verts[3];
    ASSERT_TRUE(outside->exterior);
    // One point inside the box violates it, as an interface point next to the box surface would.
    Vertex* cut = m.edge(0, 3)->cut;
    ASSERT_NE(cut, nullptr);
    cut->pos = Vector3(1, 1, 3.5);
    cut->violating = true;
    cut->closestGridVertex = outside;
    // The box-exit cuts on its other two edges violate it too: the target is the mean of the three.
    ASSERT_TRUE(m.edge(1, 3)->cut->violating);
    ASSERT_TRUE(m.edge(2, 3)->cut->violating);
    const Vector3 mean = (1.0 / 3.0) * (cut->pos + m.edge(1, 3)->cut->pos + m.edge(2, 3)->cut->pos);
    ASSERT_LT(mean.z, 4.0);
    quietly([&] { m.mesher->warpVertex(outside); });
    // The experiment takes it into the box; the quality mode keeps it on the box's top face.
    const Vector3 expected = quality ? Vector3(mean.x, mean.y, 4.0) : mean;
    expectNear(outside->root()->pos, expected, 1e-12);
  }
}

TEST(QualityModeTest, BoxExitPointIsWhereTheSegmentLeavesTheBox) {
  QualityMesher m(MesherFixtures::oneMaterial(4, 4, 4), MesherFixtures::singleTetMesh(1),
                  MesherQualitySettings::qualityMode());
  EXPECT_EQ(m.mesher->boxExitPoint(Vector3(3, 2, 2), Vector3(5, 2, 2)), Vector3(4, 2, 2));
  // Leaving through an edge of the box: the nearer of the two planes wins.
  EXPECT_EQ(m.mesher->boxExitPoint(Vector3(3, 3, 2), Vector3(5, 7, 2)), Vector3(3.5, 4, 2));
  // An outer end already warped onto the surface is the exit itself.
  EXPECT_EQ(m.mesher->boxExitPoint(Vector3(3, 2, 2), Vector3(4, 2.5, 2)), Vector3(4, 2.5, 2));
}

TEST(QualityModeTest, CoincidentPointsOfATetMergeOntoTheLowerKind) {
  // Each pair alone and both together; with workers the tets without a pair to merge are found
  // first, which must leave the same merges.
  struct Case {
    bool tripleOnCut;
    bool quadOnCorner;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "triple on cut " << c.tripleOnCut << ", quadruple on corner "
                                        << c.quadOnCorner << ", " << threads << " threads");
      MesherScene::Scene scene(MesherFixtures::oneMaterial(4, 4, 4), MesherFixtures::singleTetMesh(1));
      scene.mesher->setThreads(threads);
      Tet* t = scene.tet(0);
      scene.fillWithRealPoints(t);
      Vertex* cut = scene.edge(0, 1)->cut;
      Vertex* triple = scene.face(0, 3)->triple;  // the face of corners 0, 1, 2
      Vertex* quad = t->quad;
      if (c.tripleOnCut) triple->pos = cut->pos;
      if (c.quadOnCorner) quad->pos = scene.vertex(2)->pos;
      const Vertex* untouched = scene.face(0, 0)->triple;

      EXPECT_EQ(scene.mesher->mergeCoincidentPoints(), (c.tripleOnCut ? 1 : 0) + (c.quadOnCorner ? 1 : 0));

      EXPECT_EQ(triple->root(), c.tripleOnCut ? cut : triple);
      EXPECT_EQ(quad->root(), c.quadOnCorner ? scene.vertex(2) : quad);
      EXPECT_EQ(cut->root(), cut);
      EXPECT_EQ(untouched->root(), untouched);
      EXPECT_EQ(scene.mesher->mergeCoincidentPoints(), 0);
    }
  }
}

TEST(QualityModeTest, QuadruplePointMovesTowardTheCentroidWhereItsStencilTetsAreBest) {
  // On workers each tet searches for its own point: the places are the same.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    MesherScene::Scene scene(MesherFixtures::oneMaterial(4, 4, 4), MesherFixtures::singleTetMesh(1));
    scene.mesher->setThreads(threads);
    Tet* t = scene.tet(0);
    scene.fillWithRealPoints(t);
    const Vector3 centroid(0.25, 0.25, 0.25);
    EXPECT_EQ(scene.mesher->settleQuadruplePoints(), 0);
    EXPECT_EQ(t->quad->pos, centroid);

    // On the face z = 0 its stencil tets on that face are flat; half way in they are best.
    const Vector3 onFace(0.3, 0.3, 0.0);
    t->quad->pos = onFace;
    EXPECT_EQ(scene.mesher->settleQuadruplePoints(), 1);
    expectNear(t->quad->pos, onFace + 0.5 * (centroid - onFace), 1e-15);
    // Near the triple of the face z = 0, some of the way in is better than staying.
    const Vector3 nearTriple(1.0 / 3, 1.0 / 3, 0.02);
    t->quad->pos = nearTriple;
    EXPECT_EQ(scene.mesher->settleQuadruplePoints(), 1);
    EXPECT_GT(t->quad->pos.z, 0.02);
  }
}

}  // namespace
