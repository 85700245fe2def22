// The mesher object, its background mesh, the adjacency phase, the progress lines and the
// phases run in order over small meshes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "mesher/Progress.h"
#include "tests/support/MesherFixtures.h"

using namespace MesherFixtures;

namespace {

// Position of needle in text at or after from; fails the test when it is missing.
size_t expectFind(const std::string& text, const std::string& needle, size_t from) {
  const size_t found = text.find(needle, from);
  EXPECT_NE(found, std::string::npos) << "missing \"" << needle << "\" after offset " << from;
  // The result is the offset just past the match, so passing it to the next call requires the
  // pieces to appear in order and without overlap. A missing needle hands back from unchanged,
  // because npos plus the length would wrap round; the later searches then still start from a
  // usable offset.
  return found == std::string::npos ? from : found + needle.size();
}

TEST(MesherPipelineTest, ProgressLineShowsTitleThenDoneWithOptionalCount) {
  testing::internal::CaptureStdout();
  {
    ProgressLine line(true, "Working...");
    line.done();
    ProgressLine counted(true, "Counting...");
    counted.done(42);
    // With false as its first argument the line stays silent, both for its title and for either
    // form of done, so nothing of it may show in the text compared below.
    ProgressLine hidden(false, "Hidden...");
    hidden.done();
    hidden.done(7);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Working... done.\nCounting... done. [42]\n");
}

TEST(MesherPipelineTest, SettingAMeshPrintsItsSize) {
  AnalyticVolume volume = oneMaterial(4, 4, 4);
  std::unique_ptr<TetMesh> mesh = twoTetMesh(1);
  ConformingMesher mesher(volume.get());
  EXPECT_EQ(mesher.backgroundMesh(), nullptr);
  testing::internal::CaptureStdout();
  mesher.setBackgroundMesh(mesh.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "New background mesh set.\nBackground mesh contains\n\t5 verts, 2 tets.\n");
  EXPECT_EQ(mesher.backgroundMesh(), mesh.get());
  // Destroying a TetMesh prints a line of its own, so the mesh is freed inside quietly instead of
  // at the end of the scope.
  quietly([&] { mesh.reset(); });
}

TEST(MesherPipelineTest, SettingASecondMeshDestroysTheFirst) {
  AnalyticVolume volume = oneMaterial(4, 4, 4);
  std::unique_ptr<TetMesh> second = twoTetMesh(1);
  ConformingMesher mesher(volume.get());
  // The mesh is released from its unique_ptr because the mesher deletes the mesh it holds when
  // another one is set; an owner kept here would delete it a second time.
  quietly([&] { mesher.setBackgroundMesh(singleTetMesh(1).release()); });
  testing::internal::CaptureStdout();
  mesher.setBackgroundMesh(second.get());
  // The destructor's line comes first: the old mesh is gone before the new one is announced.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TetMesh Going out of scope\nNew background mesh set.\nBackground mesh contains\n\t5 verts, 2 tets.\n");
  quietly([&] { second.reset(); });
}

TEST(MesherPipelineTest, SettingTheHeldMeshAgainKeepsIt) {
  AnalyticVolume volume = oneMaterial(4, 4, 4);
  std::unique_ptr<TetMesh> mesh = twoTetMesh(1);
  ConformingMesher mesher(volume.get());
  quietly([&] { mesher.setBackgroundMesh(mesh.get()); });
  testing::internal::CaptureStdout();
  // Were the held mesh deleted without comparing pointers, the destructor's line would show up in
  // the captured text and the reads through mesh below would touch freed memory.
  mesher.setBackgroundMesh(mesh.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "New background mesh set.\nBackground mesh contains\n\t5 verts, 2 tets.\n");
  // Still alive and usable.
  EXPECT_EQ(mesh->verts.size(), 5u);
  EXPECT_EQ(mesh->verts[4]->pos, Vector3(1, 1, 1));
  quietly([&] { mesh.reset(); });
}

TEST(MesherPipelineTest, BuildAdjacencyLinksTheTetsBetweenItsProgressLine) {
  AnalyticVolume volume = oneMaterial(4, 4, 4);
  std::unique_ptr<TetMesh> mesh = twoTetMesh(1);
  ConformingMesher mesher(volume.get());
  quietly([&] { mesher.setBackgroundMesh(mesh.get()); });
  testing::internal::CaptureStdout();
  mesher.buildAdjacency();
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from offset 0 can match only at offset 0, so this checks that the output
  // starts with the title.
  EXPECT_EQ(out.rfind("Building Adjacency...", 0), 0u);
  size_t at = expectFind(out, "TetMesh IS VALID!", 0);
  at = expectFind(out, "constructing bottom up incidences", at);
  EXPECT_EQ(out.substr(out.size() - 7), " done.\n");
  EXPECT_EQ(mesh->tets[0]->tets[0], mesh->tets[1]);
  // No phase reads the background's Face records, so adjacency makes none.
  EXPECT_TRUE(mesh->faces.empty());
  EXPECT_EQ(mesh->faceOf(mesh->tets[0], 0), nullptr);
  // The two tets have 6 edges each and share the 3 of their common triangle, which leaves 9 edges;
  // with one half-edge per direction that makes 18.
  EXPECT_EQ(mesh->halfEdges.size(), 18u);
  ASSERT_NE(mesh->halfFaces, nullptr);
  // Slot 0 of the first tet faces the second, as the neighbour check above shows, so its half-face
  // must be paired with the one on the other side.
  EXPECT_NE(mesh->halfFaceOf(mesh->tets[0], 0)->mate, nullptr);
  quietly([&] { mesh.reset(); });
}

// Runs every phase up to generalization verbosely and returns standard output.
std::string runThroughGeneralization(ConformingMesher& mesher, TetMesh* mesh) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  mesher.setBackgroundMesh(mesh);
  mesher.buildAdjacency();
  mesher.sampleVolume(true);
  mesher.computeAlphas(true);
  mesher.computeInterfaces(true);
  mesher.generalizeTets(true);
  // The text is dropped, but the call is still needed: it ends the capture, and GoogleTest allows
  // just one stderr capture at a time, so a caller could not start its own otherwise.
  testing::internal::GetCapturedStderr();
  return testing::internal::GetCapturedStdout();
}

TEST(MesherPipelineTest, PhasesPrintTheirLinesInOrderWithCounts) {
  AnalyticVolume volume = fourMaterialsMeetingAt(Vector3(1.1, 1.6, 2.3), 1.0, 2, 3, 4);
  std::unique_ptr<TetMesh> mesh = gridMesh(2, 3, 4, 1.0, Vector3(0, 0, 0), 4);
  ConformingMesher mesher(volume.get());
  const std::string out = runThroughGeneralization(mesher, mesh.get());

  // The grid has 2 x 3 x 4 = 24 cells: 3 x 4 x 5 = 60 vertices, and 6 tets per cell give 144.
  size_t at = expectFind(out, "New background mesh set.\nBackground mesh contains\n\t60 verts, 144 tets.\n", 0);
  at = expectFind(out, "Building Adjacency...", at);
  // Adjacency prints other lines between its title and its end, so the title is matched separately
  // and this needle starts at the closing word. From there on the phases must follow one another
  // with nothing between them.
  at = expectFind(out, " done.\nSampling Volume... done.\nComputing Violation Alphas... done.\n", at);
  // Each geometric edge, face and tet once (the counts of the grid test of the interfaces).
  at = expectFind(out,
                  "Computing Cuts... done. [96]\nComputing Triples... done. [27]\n"
                  "Computing Quadruples... done. [1]\nGeneralizing Tets... done.\n",
                  at);
  // The last match must reach the end of the output, so extra text after generalization fails the
  // test.
  EXPECT_EQ(at, out.size());
  // Generalization has to fill all the interface points of a tet, including those of tets that no
  // interface crosses, where the earlier phases have nothing to place.
  for (Tet* t : mesh->tets) {
    Vertex* points[kInterfacePointCount];
    mesh->getTetInterfacePoints(t, points);
    for (Vertex* p : points) EXPECT_NE(p, nullptr);
  }
  quietly([&] { mesh.reset(); });
}

TEST(MesherPipelineTest, OneMaterialMeshReportsNoInterfaces) {
  AnalyticVolume volume = oneMaterial(2, 3, 4);
  std::unique_ptr<TetMesh> mesh = gridMesh(2, 3, 4, 1.0, Vector3(0, 0, 0), 1);
  ConformingMesher mesher(volume.get());
  const std::string out = runThroughGeneralization(mesher, mesh.get());
  expectFind(out, "Computing Cuts... done. [0]\nComputing Triples... done. [0]\nComputing Quadruples... done. [0]\n",
             0);
  quietly([&] { mesh.reset(); });
}

TEST(MesherPipelineTest, QuietPhasesPrintNothingButQuadrupleLines) {
  // The sites are the tet's own corners, so each corner takes a different material and the single
  // tet needs exactly one quadruple point.
  const std::vector<Vector3> corners = {Vector3(1, 1, 1), Vector3(3, 1, 1), Vector3(1, 3, 1), Vector3(1, 1, 3)};
  // Construction already runs phases that print, so it comes before the captures start.
  PreparedMesher prepared(siteVolume(corners, 4, 4, 4), buildMesh(corners, {{0, 1, 2, 3}}, 4));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  prepared->sampleVolume(false);
  prepared->computeAlphas(false);
  prepared->computeInterfaces(false);
  prepared->generalizeTets(false);
  // The quadruple message goes to stderr whatever the verbose argument is, once here for the one
  // tet.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "computing a quadruple\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MesherPipelineTest, TetsOutsideTheFirstComponentAreLeftAlone) {
  // Two tets that share no triangle: adjacency reaches only the first, so the second has no
  // half-edges; the phases must pass over it.
  testing::internal::CaptureStderr();
  // Stderr is captured around the construction because adjacency runs in it and reports the faces
  // it did not reach. Faces are numbered four to a tet, so those of the second tet are 4 to 7.
  PreparedMesher prepared(
      twoMaterialsSplitAtX(2.0, 8, 4, 4),
      buildMesh({Vector3(0, 0, 0), Vector3(3, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1), Vector3(1, 2, 2),
                 Vector3(4, 2, 2), Vector3(1, 3, 2), Vector3(1, 2, 3)},
                {{0, 1, 2, 3}, {4, 5, 6, 7}}, 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Found disconnected face! f=4\nFound disconnected face! f=5\nFound disconnected face! f=6\n"
            "Found disconnected face! f=7\n");
  ASSERT_EQ(prepared.edge(4, 5), nullptr);
  testing::internal::CaptureStderr();
  prepared->computeInterfaces(false);
  prepared->generalizeTets(false);
  testing::internal::GetCapturedStderr();
  // Edge 0-1 runs from x = 0 to x = 3 and crosses the material plane at x = 2, so its cut is a
  // real one, of order 1.
  EXPECT_EQ(prepared.edge(0, 1)->cut->order, 1);
  EXPECT_NE(prepared.mesh->tets[0]->quad, nullptr);
  // The second tet also straddles x = 2, with corners at x = 1 and x = 4, so its missing point
  // comes from its missing half-edges and not from a lack of interfaces.
  EXPECT_EQ(prepared.mesh->tets[1]->quad, nullptr);
}

TEST(MesherPipelineTest, MeshOutlivesTheMesherAndRunsToTheEnd) {
  AnalyticVolume volume = threeMaterialsByTwoPlanes(1.25, 1.5, 2, 3, 4);
  std::unique_ptr<TetMesh> mesh = gridMesh(2, 3, 4, 1.0, Vector3(0, 0, 0), 3);
  {
    // The inner scope ends the mesher's life while the mesh is still in use, so the checks after
    // it would fail if the mesher's destructor freed the mesh.
    ConformingMesher mesher(volume.get());
    runThroughGeneralization(mesher, mesh.get());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mesher.snapAndWarp();
    mesher.stencilTets(true);
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    size_t at = expectFind(out, "Beginning Snapping and Warping...\n", 0);
    at = expectFind(out, "Phase 1 Complete\nPhase 2 Complete\nPhase 3 Complete\nSnapping/warping complete.\n", at);
  }
  // The mesher is gone; the mesh is whole and every tet carries a material label.
  ASSERT_GE(mesh->tets.size(), 144u);
  // Stenciling must leave each tet with one of the three materials, 0 to 2, and with corners that
  // have an index in the mesh.
  for (Tet* t : mesh->tets) {
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->label, 0);
    EXPECT_LT(t->label, 3);
    for (Vertex* v : t->verts) EXPECT_GE(v->index, 0);
  }
  const std::string stem = testing::TempDir() + "/mesher_pipeline_result";
  quietly([&] { mesh->writeNodeEle(stem, false, true, true); });
  std::FILE* node = std::fopen((stem + ".node").c_str(), "r");
  EXPECT_NE(node, nullptr);
  // The check above does not stop the test on failure, and fclose must not be given a null
  // pointer.
  if (node != nullptr) std::fclose(node);
  std::remove((stem + ".node").c_str());
  std::remove((stem + ".ele").c_str());
  quietly([&] { mesh.reset(); });
}

}  // namespace
