// Tet generalization: virtual cuts, triples and quadruple points, and its failure paths.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "geometry/ExitStatus.h"
#include "tests/support/MesherFixtures.h"

using namespace MesherFixtures;

namespace {

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Material 0 below the plane value 2 of level(p), material 1 above.
AnalyticVolume splitByLevel(std::function<double(const Vector3&)> level) {
  return makeVolume({[level](const Vector3& p) { return 2.0 - level(p); },
                     [level](const Vector3& p) { return level(p) - 2.0; }},
                    4, 4, 4);
}

// Computes cuts, triples and quadruples quietly (quadruples print on standard error).
void computeInterfacesQuietly(ConformingMesher& mesher) {
  testing::internal::CaptureStderr();
  mesher.computeInterfaces(false);
  testing::internal::GetCapturedStderr();
}

HalfFace* faceOf(PreparedMesher& prepared, int tet, int slot) {
  return prepared.mesh->halfFaceOf(prepared.mesh->tets[tet], slot);
}

// --- Tets inside one material ---

struct OneMaterialCase {
  const char* name;
  Corners corners;           // vertex indices of corners 0 to 3
  int cutEnds[6];            // expected virtual cut of each edge slot, as a corner number
  int tripleCorners[4];      // expected virtual triple of each face slot, as a corner number
};

const OneMaterialCase kOneMaterialCases[] = {
    // Lower corner has the lower index: each cut is its edge's first corner; the triple of face 0
    // (corners 1, 2, 3) is corner 1 and becomes the quadruple point.
    {"IndicesIncreaseWithCorner", {0, 1, 2, 3}, {0, 0, 0, 1, 1, 2}, {1, 0, 0, 0}},
    {"IndicesDecreaseWithCorner", {3, 2, 1, 0}, {1, 2, 3, 2, 3, 3}, {3, 3, 3, 2}},
};

class OneMaterialTetTest : public testing::TestWithParam<OneMaterialCase> {};

TEST_P(OneMaterialTetTest, VirtualPointsAreTheLowestIndexCorners) {
  const OneMaterialCase& c = GetParam();
  PreparedMesher prepared(oneMaterial(4, 4, 4),
                          buildMesh({Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)},
                                    {c.corners}, 1));
  computeInterfacesQuietly(*prepared);
  testing::internal::CaptureStderr();
  prepared->generalizeTets(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  Tet* t = prepared.mesh->tets[0];
  Vertex* points[kInterfacePointCount];
  prepared.mesh->getTetInterfacePoints(t, points);
  for (int slot = 0; slot < 6; ++slot) {
    SCOPED_TRACE("edge slot " + std::to_string(slot));
    EXPECT_EQ(points[kFirstCutPoint + slot], t->verts[c.cutEnds[slot]]);
  }
  for (int slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE("face slot " + std::to_string(slot));
    EXPECT_EQ(points[kFirstTriplePoint + slot], t->verts[c.tripleCorners[slot]]);
  }
  EXPECT_EQ(t->quad, points[kFirstTriplePoint]);
  // Mates carry the same virtual cut.
  for (const auto& entry : prepared.mesh->halfEdges) EXPECT_EQ(entry.second->cut, entry.second->mate->cut);
}

INSTANTIATE_TEST_SUITE_P(Orders, OneMaterialTetTest, testing::ValuesIn(kOneMaterialCases),
                         caseName<OneMaterialCase>);

// --- Tets crossed by interfaces: the quadruple point by the number of real cuts ---

TEST(GeneralizationTest, ThreeAlikeCornersTakeTheCutOnEdgeZeroThree) {
  // Labels a, a, a, b: only corner 3 (z = 4) is above z = 2.
  PreparedMesher prepared(splitByLevel([](const Vector3& p) { return p.z; }), singleTetMesh(2, 4.0));
  computeInterfacesQuietly(*prepared);
  prepared->generalizeTets(false);
  Tet* t = prepared.mesh->tets[0];
  Vertex* cut03 = prepared.edge(0, 3)->cut;
  ASSERT_TRUE(ConformingMesher::isRealCut(cut03));
  EXPECT_TRUE(ConformingMesher::isRealCut(prepared.edge(1, 3)->cut));
  EXPECT_TRUE(ConformingMesher::isRealCut(prepared.edge(2, 3)->cut));
  EXPECT_EQ(faceOf(prepared, 0, 0)->triple, prepared.edge(1, 3)->cut);
  EXPECT_EQ(faceOf(prepared, 0, 1)->triple, cut03);
  EXPECT_EQ(faceOf(prepared, 0, 2)->triple, cut03);
  EXPECT_EQ(faceOf(prepared, 0, 3)->triple, prepared.vertex(0));
  EXPECT_EQ(t->quad, cut03);
}

TEST(GeneralizationTest, TwoPairsTakeTheFirstCutSharedByTwoTriangles) {
  // Labels a, a, b, b: corners 0 (0,0,0) and 1 (4,0,0) below level 2 of y + z - x, 2 and 3 above.
  PreparedMesher prepared(splitByLevel([](const Vector3& p) { return p.y + p.z - p.x; }), singleTetMesh(2, 4.0));
  computeInterfacesQuietly(*prepared);
  prepared->generalizeTets(false);
  Vertex* cut02 = prepared.edge(0, 2)->cut;
  ASSERT_TRUE(ConformingMesher::isRealCut(cut02));
  // Face 0 takes the cut on 1-2 and face 2 the one on 0-3; faces 1 and 3 share the cut on 0-2.
  EXPECT_EQ(faceOf(prepared, 0, 0)->triple, prepared.edge(1, 2)->cut);
  EXPECT_EQ(faceOf(prepared, 0, 1)->triple, cut02);
  EXPECT_EQ(faceOf(prepared, 0, 2)->triple, prepared.edge(0, 3)->cut);
  EXPECT_EQ(faceOf(prepared, 0, 3)->triple, cut02);
  EXPECT_EQ(prepared.mesh->tets[0]->quad, cut02);
}

TEST(GeneralizationTest, FiveRealCutsTakeTheFirstRealTriple) {
  // Labels a, a, b, c: corners 0 and 1 are nearest to (2, 0, 0); 2 and 3 to their own sites.
  PreparedMesher prepared(siteVolume({Vector3(2, 0, 0), Vector3(0, 4, 0), Vector3(0, 0, 4)}, 4, 4, 4),
                          singleTetMesh(3, 4.0));
  computeInterfacesQuietly(*prepared);
  prepared->generalizeTets(false);
  Tet* t = prepared.mesh->tets[0];
  ASSERT_TRUE(ConformingMesher::isRealTriple(faceOf(prepared, 0, 0)->triple));
  ASSERT_TRUE(ConformingMesher::isRealTriple(faceOf(prepared, 0, 1)->triple));
  EXPECT_EQ(faceOf(prepared, 0, 2)->triple, prepared.edge(0, 3)->cut);
  EXPECT_EQ(faceOf(prepared, 0, 3)->triple, prepared.edge(0, 2)->cut);
  EXPECT_EQ(t->quad, faceOf(prepared, 0, 0)->triple);
}

TEST(GeneralizationTest, TetWithARealQuadrupleIsLeftAsItIs) {
  const std::vector<Vector3> corners = {Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1), Vector3(1, 1, 3)};
  PreparedMesher prepared(siteVolume(corners, 4, 4, 4), buildMesh(corners, {{0, 1, 2, 3}}, 4));
  computeInterfacesQuietly(*prepared);
  Vertex* quad = prepared.mesh->tets[0]->quad;
  ASSERT_TRUE(ConformingMesher::isRealQuad(quad));
  prepared->generalizeTets(false);
  EXPECT_EQ(prepared.mesh->tets[0]->quad, quad);
}

TEST(GeneralizationTest, NoQualifyingTripleLeavesTheTetWithoutQuadruple) {
  // Four materials but no quadruple computed: every triple is real, and with six real cuts only a
  // triple below order 2 could serve. Made on workers, the message is the same.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const std::vector<Vector3> corners = {Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1), Vector3(1, 1, 3)};
    PreparedMesher prepared(siteVolume(corners, 4, 4, 4), buildMesh(corners, {{0, 1, 2, 3}}, 4));
    prepared->setThreads(threads);
    prepared->computeCuts();
    prepared->computeTriples();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    prepared->generalizeTets(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generalizing Tets... done.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Generalization Failed!!\nproblem tet contains 6 cuts.\n");
    EXPECT_EQ(prepared.mesh->tets[0]->quad, nullptr);
  }
}

// --- Shared elements ---

TEST(GeneralizationTest, SharedEdgesAndTrianglesKeepTheFirstVirtualPoint) {
  // Element by element on workers the shared points are the same.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    PreparedMesher prepared(oneMaterial(4, 4, 4), twoTetMesh(1));
    prepared->setThreads(threads);
    computeInterfacesQuietly(*prepared);
    // As if an earlier tet had chosen the higher end of the shared edge 2-3: later tets keep it.
    HalfEdge* shared = prepared.edge(2, 3);
    shared->cut = shared->mate->cut = prepared.vertex(3);
    prepared->generalizeTets(false);
    EXPECT_EQ(shared->cut, prepared.vertex(3));
    EXPECT_EQ(shared->mate->cut, prepared.vertex(3));
    // Tet 1 (1, 2, 3, 4) sees the same cuts and the same triple on the shared triangle as tet 0.
    Vertex* first[kInterfacePointCount];
    Vertex* second[kInterfacePointCount];
    prepared.mesh->getTetInterfacePoints(prepared.mesh->tets[0], first);
    prepared.mesh->getTetInterfacePoints(prepared.mesh->tets[1], second);
    EXPECT_EQ(second[kFirstCutPoint + 0], first[kFirstCutPoint + 3]);  // edge 1-2
    EXPECT_EQ(second[kFirstCutPoint + 1], first[kFirstCutPoint + 4]);  // edge 1-3
    EXPECT_EQ(second[kFirstCutPoint + 3], prepared.vertex(3));         // edge 2-3
    HalfFace* sharedFace = faceOf(prepared, 0, 0);
    ASSERT_NE(sharedFace->mate, nullptr);
    EXPECT_EQ(sharedFace->mate->triple, sharedFace->triple);
    EXPECT_EQ(sharedFace->triple, prepared.vertex(1));
    EXPECT_EQ(prepared.mesh->tets[1]->quad, faceOf(prepared, 1, 0)->triple);
  }
}

// --- Failure: a triangle that cannot be completed ends the run with status 8 ---

struct IncompleteTriangleCase {
  const char* name;
  std::function<std::unique_ptr<PreparedMesher>()> build;  // cuts computed, no triples
  const char* message;
};

const std::vector<Vector3> kCorners = {Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1), Vector3(1, 1, 3)};

const IncompleteTriangleCase kIncompleteTriangleCases[] = {
    {"ThreeRealCutsWithoutTriple",
     [] {
       auto prepared = std::make_unique<PreparedMesher>(siteVolume(kCorners, 4, 4, 4),
                                                        buildMesh(kCorners, {{0, 1, 2, 3}}, 4));
       (*prepared)->computeCuts();
       return prepared;
     },
     "HUGE PROBLEM: virtual count = 0\n$"},
    {"ExteriorCornersAreNamed",
     [] {
       // Corner 3 lies outside the box: face 0 (corners 1, 2, 3) has one exterior corner.
       std::vector<Vector3> points = kCorners;
       points[3] = Vector3(1, 1, 6);
       auto prepared = std::make_unique<PreparedMesher>(siteVolume({kCorners[0], kCorners[1], kCorners[2]}, 4, 4, 4),
                                                        buildMesh(points, {{0, 1, 2, 3}}, 3));
       (*prepared)->computeCuts();
       return prepared;
     },
     "HUGE PROBLEM: virtual count = 0\nBut it's Exterior!\n$"},
    {"OneRealCutOnly",
     [] {
       auto prepared = std::make_unique<PreparedMesher>(oneMaterial(4, 4, 4), singleTetMesh(1));
       (*prepared)->computeCuts();
       // A lone real cut on edge 0-1: face 2 (corners 3, 0, 1) has two virtual cuts.
       HalfEdge* e = prepared->edge(0, 1);
       Vertex* cut = new Vertex(1);
       cut->order = 1;
       cut->pos = Vector3(0.5, 0, 0);
       e->cut = e->mate->cut = cut;
       return prepared;
     },
     "HUGE PROBLEM: virtual count = 2\n$"},
};

class GeneralizationDeathTest : public testing::TestWithParam<IncompleteTriangleCase> {};

TEST_P(GeneralizationDeathTest, IncompleteTriangleEndsTheRun) {
  const IncompleteTriangleCase& c = GetParam();
  std::unique_ptr<PreparedMesher> prepared = c.build();
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        (*prepared)->generalizeTets(false);
      },
      testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::GeneralizationFailed)), c.message);
}

INSTANTIATE_TEST_SUITE_P(Triangles, GeneralizationDeathTest, testing::ValuesIn(kIncompleteTriangleCases),
                         caseName<IncompleteTriangleCase>);

// --- Real and virtual points ---

TEST(GeneralizationTest, RealPointsAreJudgedByTheOrderOfTheirRoot) {
  Vertex lattice(1);
  Vertex cut(1);
  cut.order = 1;
  Vertex triple(1);
  triple.order = 2;
  Vertex quad(1);
  quad.order = 3;
  Vertex cutOnTriple(1);
  cutOnTriple.order = 1;
  cutOnTriple.snappedTo = &triple;
  Vertex tripleOnLattice(1);
  tripleOnLattice.order = 2;
  tripleOnLattice.snappedTo = &lattice;
  struct {
    const char* name;
    const Vertex* point;
    bool cut, triple, quad;
  } cases[] = {
      {"Null", nullptr, false, false, false},
      {"Lattice", &lattice, false, false, false},
      {"Cut", &cut, true, false, false},
      {"Triple", &triple, false, true, false},
      {"Quad", &quad, false, false, true},
      {"CutSnappedOntoTriple", &cutOnTriple, false, true, false},
      {"TripleSnappedOntoLattice", &tripleOnLattice, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConformingMesher::isRealCut(c.point), c.cut);
    EXPECT_EQ(ConformingMesher::isRealTriple(c.point), c.triple);
    EXPECT_EQ(ConformingMesher::isRealQuad(c.point), c.quad);
  }
}

// --- Whole grids: every tet ends with a complete set of points from its own elements ---

TEST(GeneralizationTest, EveryGridTetGetsFifteenPointsOfItsOwn) {
  struct GridCase {
    const char* name;
    AnalyticVolume volume;
    Vector3 origin;
    int nx, ny, nz;
  };
  GridCase cases[] = {
      {"ThreeMaterials", threeMaterialsByTwoPlanes(1.25, 1.5, 2, 3, 4), Vector3(0, 0, 0), 2, 3, 4},
      {"FourMaterials", fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4), Vector3(0, 0, 0), 2, 3, 4},
      {"OverhangingTheBox", fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4), Vector3(-0.5, -0.5, -0.5),
       3, 4, 5},
  };
  for (GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int materials = c.volume.materialCount();
    PreparedMesher prepared(std::move(c.volume), gridMesh(c.nx, c.ny, c.nz, 1.0, c.origin, materials));
    computeInterfacesQuietly(*prepared);
    testing::internal::CaptureStderr();
    prepared->generalizeTets(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    for (Tet* t : prepared.mesh->tets) {
      Vertex* p[kInterfacePointCount];
      prepared.mesh->getTetInterfacePoints(t, p);
      for (int slot = 0; slot < 6; ++slot) {
        Vertex* cut = p[kFirstCutPoint + slot];
        ASSERT_NE(cut, nullptr);
        const bool atEnd = cut == p[EDGE_VERTS[slot][0]] || cut == p[EDGE_VERTS[slot][1]];
        EXPECT_TRUE(ConformingMesher::isRealCut(cut) || atEnd);
      }
      for (int slot = 0; slot < 4; ++slot) {
        Vertex* triple = p[kFirstTriplePoint + slot];
        ASSERT_NE(triple, nullptr);
        // A virtual triple is a corner of its face or a cut of one of the face's edges.
        bool ownPoint = false;
        for (int corner : FACE_VERTS[slot]) ownPoint = ownPoint || triple == p[corner];
        for (int edge = 0; edge < 6; ++edge) {
          const bool onFace = EDGE_VERTS[edge][0] != slot && EDGE_VERTS[edge][1] != slot;
          ownPoint = ownPoint || (onFace && triple == p[kFirstCutPoint + edge]);
        }
        EXPECT_TRUE(ConformingMesher::isRealTriple(triple) || ownPoint);
      }
      Vertex* quad = p[kQuadPoint];
      ASSERT_NE(quad, nullptr);
      bool isTriple = false;
      for (int slot = 0; slot < 4; ++slot) isTriple = isTriple || quad == p[kFirstTriplePoint + slot];
      EXPECT_TRUE(ConformingMesher::isRealQuad(quad) || isTriple);
    }
  }
}

// --- Workers: element by element, the same points as the tet walk ---

// A point as something both meshes of a comparison can name: a listed lattice vertex by its
// index, an interface point by its order and position.
std::string describe(const TetMesh& mesh, const Vertex* v) {
  if (v == nullptr) return "none";
  if (v->index >= 0 && static_cast<size_t>(v->index) < mesh.verts.size() && mesh.verts[v->index] == v) {
    return "vertex " + std::to_string(v->index);
  }
  return "order " + std::to_string(v->order) + " at " + std::to_string(v->pos.x) + " " + std::to_string(v->pos.y) +
         " " + std::to_string(v->pos.z);
}

TEST(GeneralizationTest, EveryThreadCountGivesTheWalksPoints) {
  struct GridCase {
    const char* name;
    std::function<AnalyticVolume()> volume;
    Vector3 origin;
    int nx, ny, nz;
  };
  const GridCase cases[] = {
      {"ThreeMaterials", [] { return threeMaterialsByTwoPlanes(1.25, 1.5, 2, 3, 4); }, Vector3(0, 0, 0), 2, 3, 4},
      {"FourMaterials", [] { return fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4); }, Vector3(0, 0, 0),
       2, 3, 4},
      {"OverhangingTheBox", [] { return fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4); },
       Vector3(-0.5, -0.5, -0.5), 3, 4, 5},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> points[2];
    const int threadCounts[2] = {1, 4};
    for (int run = 0; run < 2; ++run) {
      AnalyticVolume volume = c.volume();
      const int materials = volume.materialCount();
      PreparedMesher prepared(std::move(volume), gridMesh(c.nx, c.ny, c.nz, 1.0, c.origin, materials));
      prepared->setThreads(threadCounts[run]);
      computeInterfacesQuietly(*prepared);
      prepared->generalizeTets(false);
      for (Tet* t : prepared.mesh->tets) {
        Vertex* p[kInterfacePointCount];
        prepared.mesh->getTetInterfacePoints(t, p);
        for (Vertex* point : p) points[run].push_back(describe(*prepared.mesh, point));
      }
      // Both halves of every edge, and both sides of every triangle, hold the same point.
      for (const auto& entry : prepared.mesh->halfEdges) EXPECT_EQ(entry.second->cut, entry.second->mate->cut);
      for (size_t k = 0; k < 4 * prepared.mesh->tets.size(); ++k) {
        const HalfFace& f = prepared.mesh->halfFaces[k];
        if (f.mate != nullptr) {
          EXPECT_EQ(f.triple, f.mate->triple);
        }
      }
    }
    EXPECT_EQ(points[1], points[0]);
  }
}

}  // namespace
