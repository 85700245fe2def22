// The mesher's threaded phases (sampling, alphas, cuts, the triple and quadruple surveys; the
// surveys of snapping and warping and the stencil cases): every thread count and every survey
// chunk shape gives the same labels, fractions and cut points, and the same final mesh, as one
// thread, in the experiment's mode and in the quality mode, on a lattice with more edges than one
// chunk of the cut search and more tets than one window of the surveys. Warps there re-test
// points that then violate vertices not yet examined, and triples snap onto cuts whose root is a
// vertex whose collapse was found to have nothing to do. Snapping and warping is also compared on
// its own, on volumes where warps move corners of faces whose sides the survey read for a vertex
// examined later, so that those sides must be read again, and against the general walks that its
// first two phases shortcut.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MesherFixtures.h"

namespace {

using MesherFixtures::quietly;

// Three materials with curved interfaces, so that cuts need the quality mode's search.
MesherFixtures::AnalyticVolume curvedMaterials() {
  return MesherFixtures::makeVolume(
      {[](const Vector3& p) { return 1.0 - std::sqrt((p.x - 3) * (p.x - 3) + (p.y - 4) * (p.y - 4) + p.z * p.z) / 4; },
       [](const Vector3& p) { return 0.3 + 0.05 * p.x * std::sin(p.y); },
       [](const Vector3& p) { return 0.2 + 0.02 * p.z * p.z; }},
      8, 8, 8);
}

// A fourth material whose interfaces wind through the other three, so that many tets hold all
// four and get quadruple points.
MesherFixtures::AnalyticVolume fourCurvedMaterials() {
  return MesherFixtures::makeVolume(
      {[](const Vector3& p) { return 1.0 - std::sqrt((p.x - 3) * (p.x - 3) + (p.y - 4) * (p.y - 4) + p.z * p.z) / 4; },
       [](const Vector3& p) { return 0.3 + 0.05 * p.x * std::sin(p.y); },
       [](const Vector3& p) { return 0.2 + 0.02 * p.z * p.z; },
       [](const Vector3& p) { return 0.3 + 0.2 * std::cos(3.1 * p.x + p.z) * std::sin(2.3 * p.y); }},
      8, 8, 8);
}

// The BCC lattice over the volume's box, with cubic cells in the quality mode, as the mesher
// gets it in that mode.
TetMesh* latticeOver(const MesherFixtures::AnalyticVolume& volume, bool qualityMode, double edge) {
  BccLatticeSettings lattice;
  lattice.box = volume.get()->bounds();
  lattice.targetLength = edge;
  lattice.materialCount = volume.materialCount();
  lattice.cubicCells = qualityMode;
  return buildBccLattice(lattice);
}

MesherQualitySettings modeSettings(bool qualityMode) {
  return qualityMode ? MesherQualitySettings::qualityMode() : MesherQualitySettings();
}

// Survey chunks small enough that the test meshes cross many window ends in every walk.
const Quarvel::SurveyChunks kSmallChunks{7, 64};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the threaded phases leave on the mesh, and the final tets, read in index and map order.
struct Snapshot {
  std::vector<int> labels;
  std::vector<bool> exterior;
  std::vector<float> alphas;
  std::vector<double> cutCoordinates;  // x, y, z of each cut in map order, NaN for none
  std::vector<bool> violating;
  // Per half-face in block order, then per tet: the triple or quadruple point, NaN for none, and
  // the violation found for it and the evaluated flag.
  std::vector<double> interfacePointCoordinates;
  std::vector<bool> interfacePointFlags;
  std::vector<double> finalCoordinates;  // corners of every final tet
  std::vector<int> finalLabels;
  // What stencil filling registers and lists: every final tet's corner indices and parent, the
  // vertex list by root position, every vertex's tets by index, and the bounds' bits.
  std::vector<int32_t> finalCorners;
  std::vector<int32_t> finalParents;
  std::vector<double> vertexCoordinates;
  std::vector<std::vector<int32_t>> vertexTets;
  std::vector<double> bounds;
  size_t quadruplePoints = 0;
};

Snapshot meshWith(int threads, bool qualityMode, bool fourMaterials = false,
                  const Quarvel::SurveyChunks& chunks = Quarvel::SurveyChunks()) {
  MesherFixtures::AnalyticVolume volume = fourMaterials ? fourCurvedMaterials() : curvedMaterials();
  TetMesh* mesh = latticeOver(volume, qualityMode, 0.55);
  ConformingMesher mesher(volume.get(), modeSettings(qualityMode));
  mesher.setThreads(threads);
  mesher.setSurveyChunks(chunks);
  Snapshot s;
  quietly([&] {
    MesherFixtures::meshToInterfaces(mesher, mesh);
  });
  // More edges than one chunk of the cut search, so that chunk ends are crossed.
  EXPECT_GT(mesh->halfEdges.size(), size_t{1} << 16);
  EXPECT_GT(mesh->tets.size(), size_t{1} << 14);
  for (const Vertex* v : mesh->verts) {
    s.labels.push_back(v->label);
    s.exterior.push_back(v->exterior);
  }
  for (const auto& entry : mesh->halfEdges) {
    const HalfEdge* e = entry.second;
    s.alphas.push_back(e->alpha);
    for (int axis = 0; axis < 3; ++axis) s.cutCoordinates.push_back(e->cut != nullptr ? e->cut->pos[axis] : NAN);
    s.violating.push_back(e->cut != nullptr && e->cut->violating);
  }
  for (const Tet* t : mesh->tets) s.quadruplePoints += ConformingMesher::isRealQuad(t->quad) ? 1 : 0;
  auto notePoint = [&s](const Vertex* point, bool evaluated) {
    for (int axis = 0; axis < 3; ++axis) s.interfacePointCoordinates.push_back(point != nullptr ? point->pos[axis] : NAN);
    s.interfacePointFlags.push_back(point != nullptr && point->violating);
    s.interfacePointFlags.push_back(point != nullptr && point->closestGridVertex != nullptr);
    s.interfacePointFlags.push_back(evaluated);
  };
  for (size_t k = 0; k < 4 * mesh->tets.size(); ++k) notePoint(mesh->halfFaces[k].triple, mesh->halfFaces[k].evaluated());
  for (const Tet* t : mesh->tets) notePoint(t->quad, t->evaluated);
  quietly([&] {
    mesher.generalizeTets(false);
    mesher.snapAndWarp();
    mesher.stencilTets(false);
  });
  // Stencil filling leaves its new tets and list appends to several calls on threads, each
  // larger than one chunk of the batch.
  EXPECT_GT(mesh->tets.size(), size_t{1} << 15);
  for (const Tet* t : mesh->tets) {
    for (const Vertex* v : t->verts) {
      for (int axis = 0; axis < 3; ++axis) s.finalCoordinates.push_back(v->root()->pos[axis]);
    }
    s.finalLabels.push_back(t->label);
    for (const Vertex* v : t->verts) s.finalCorners.push_back(v->index);
    s.finalParents.push_back(t->parent);
    EXPECT_EQ(t->index, static_cast<int32_t>(s.finalParents.size()) - 1);
  }
  for (const Vertex* v : mesh->verts) {
    for (int axis = 0; axis < 3; ++axis) s.vertexCoordinates.push_back(v->root()->pos[axis]);
    s.vertexTets.emplace_back();
    for (const Tet* t : v->tets) s.vertexTets.back().push_back(t->index);
  }
  for (int axis = 0; axis < 3; ++axis) {
    s.bounds.push_back(mesh->bounds.origin[axis]);
    s.bounds.push_back(mesh->bounds.size[axis]);
  }
  quietly([&] { delete mesh; });
  return s;
}

void expectSameBits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool same = sameBits(a[i], b[i]) || (std::isnan(a[i]) && std::isnan(b[i]));
    ASSERT_TRUE(same) << what << " " << i << ": " << a[i] << " vs " << b[i];
  }
}

TEST(MesherThreadsTest, EveryThreadCountMeshesLikeOne) {
  struct Case {
    const char* name;
    bool qualityMode;
    bool fourMaterials;
  };
  // Four materials give real quadruple points: warps onto them and the quality mode's settling.
  for (const Case c : {Case{"experiment", false, false}, Case{"quality mode", true, false},
                       Case{"quality mode, four materials", true, true}}) {
    SCOPED_TRACE(c.name);
    const Snapshot one = meshWith(1, c.qualityMode, c.fourMaterials);
    // The volume has all its materials on the lattice, so that there are cuts to compare.
    size_t cuts = 0;
    for (size_t i = 0; i < one.cutCoordinates.size(); i += 3) cuts += std::isnan(one.cutCoordinates[i]) ? 0 : 1;
    EXPECT_GT(cuts, 1000u);
    if (c.fourMaterials) {
      EXPECT_GT(one.quadruplePoints, 10u);
    }
    // Three threads also survey in small chunks, so that every walk of snapping and warping and
    // stencil filling crosses many window ends, and stencil filling many createTets calls.
    struct Run {
      int threads;
      Quarvel::SurveyChunks chunks;
    };
    for (const Run run : {Run{4, Quarvel::SurveyChunks()}, Run{3, kSmallChunks}}) {
      SCOPED_TRACE(::testing::Message() << run.threads << " threads, survey task " << run.chunks.task);
      const Snapshot many = meshWith(run.threads, c.qualityMode, c.fourMaterials, run.chunks);
      EXPECT_EQ(many.labels, one.labels);
      EXPECT_EQ(many.exterior, one.exterior);
      ASSERT_EQ(many.alphas.size(), one.alphas.size());
      EXPECT_EQ(std::memcmp(many.alphas.data(), one.alphas.data(), one.alphas.size() * sizeof(float)), 0);
      expectSameBits(many.cutCoordinates, one.cutCoordinates, "cut coordinate");
      EXPECT_EQ(many.violating, one.violating);
      expectSameBits(many.interfacePointCoordinates, one.interfacePointCoordinates, "triple or quadruple coordinate");
      EXPECT_EQ(many.interfacePointFlags, one.interfacePointFlags);
      expectSameBits(many.finalCoordinates, one.finalCoordinates, "final corner coordinate");
      EXPECT_EQ(many.finalLabels, one.finalLabels);
      EXPECT_EQ(many.finalCorners, one.finalCorners);
      EXPECT_EQ(many.finalParents, one.finalParents);
      expectSameBits(many.vertexCoordinates, one.vertexCoordinates, "vertex coordinate");
      EXPECT_EQ(many.vertexTets, one.vertexTets);
      expectSameBits(many.bounds, one.bounds, "bounds");
    }
  }
}

// Where snapping and warping leaves every point: each element's root (its position bits and
// order), in vertex, half-edge map, half-face slot and tet order.
struct SnapState {
  std::vector<double> coordinates;
  std::vector<int> orders;
  size_t warpedVertices = 0;  // lattice vertices that moved
};

void addRoot(SnapState& s, const Vertex* point) {
  const Vertex* r = point != nullptr ? point->root() : nullptr;
  for (int axis = 0; axis < 3; ++axis) s.coordinates.push_back(r != nullptr ? r->pos[axis] : NAN);
  s.orders.push_back(r != nullptr ? r->order : -1);
}

// How a test snaps the generalized mesh.
using SnapSteps = std::function<void(ConformingMesher&, TetMesh*)>;

void wholeSnapAndWarp(ConformingMesher& mesher, TetMesh*) { mesher.snapAndWarp(); }

SnapState snapWith(const MesherFixtures::AnalyticVolume& volume, int threads, bool qualityMode, double edge,
                   const Quarvel::SurveyChunks& chunks = Quarvel::SurveyChunks(),
                   const SnapSteps& snap = wholeSnapAndWarp) {
  TetMesh* mesh = latticeOver(volume, qualityMode, edge);
  ConformingMesher mesher(volume.get(), modeSettings(qualityMode));
  mesher.setThreads(threads);
  mesher.setSurveyChunks(chunks);
  std::vector<Vector3> before;
  quietly([&] {
    MesherFixtures::meshToInterfaces(mesher, mesh);
    mesher.generalizeTets(false);
    for (const Vertex* v : mesh->verts) before.push_back(v->pos);
    snap(mesher, mesh);
  });
  SnapState s;
  for (size_t i = 0; i < mesh->verts.size(); ++i) {
    addRoot(s, mesh->verts[i]);
    s.warpedVertices += mesh->verts[i]->pos == before[i] ? 0 : 1;
  }
  for (const auto& entry : mesh->halfEdges) addRoot(s, entry.second->cut);
  for (size_t k = 0; k < 4 * mesh->tets.size(); ++k) addRoot(s, mesh->halfFaces[k].triple);
  for (const Tet* t : mesh->tets) addRoot(s, t->quad);
  quietly([&] { delete mesh; });
  return s;
}

struct SnapCase {
  const char* name;
  std::function<MesherFixtures::AnalyticVolume()> volume;
  bool qualityMode;
  double edge;
};

// Slanted planes move the warped vertices off the lattice's axis-parallel faces, whose normals
// have zero components and so change side with the smallest move of a corner; the curved
// materials add triples and quadruple points that warps re-place and re-test.
std::vector<SnapCase> snapCases() {
  return {
      {"slanted plane, quality mode",
       [] { return MesherFixtures::siteVolume({Vector3(1, 2, 1), Vector3(6, 4, 5)}, 6, 6, 6); }, true, 0.45},
      {"three slanted planes",
       [] { return MesherFixtures::siteVolume({Vector3(1, 1, 1), Vector3(5, 2, 4), Vector3(2, 5, 3)}, 6, 6, 6); },
       false, 0.4},
      {"four curved materials, quality mode", fourCurvedMaterials, true, 0.55},
  };
}

TEST(MesherThreadsTest, SnappingAndWarpingOnWorkersLeavesEveryPointAsOneThread) {
  for (const SnapCase& c : snapCases()) {
    SCOPED_TRACE(c.name);
    const MesherFixtures::AnalyticVolume volume = c.volume();
    const SnapState one = snapWith(volume, 1, c.qualityMode, c.edge);
    EXPECT_GT(one.warpedVertices, 100u);
    for (int threads : {3, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const SnapState many = snapWith(volume, threads, c.qualityMode, c.edge);
      EXPECT_EQ(many.warpedVertices, one.warpedVertices);
      EXPECT_EQ(many.orders, one.orders);
      expectSameBits(many.coordinates, one.coordinates, "point coordinate");
      // Small chunks put many window ends in every walk: the warp survey's, the phase-2 triple
      // tests', active edges' and collapse answers', the merge's and the settling's.
      const SnapState small = snapWith(volume, threads, c.qualityMode, c.edge, kSmallChunks);
      EXPECT_EQ(small.orders, one.orders);
      expectSameBits(small.coordinates, one.coordinates, "point coordinate with small chunks");
    }
  }
}

// The general walks that phases 1 and 2 shortcut: every vertex examined in full in index order,
// then every real triple tested in half-face slot order and every half-edge with a cut and a
// mate pulling its triples and collapsing in map order.
void generalWalks(ConformingMesher& mesher, TetMesh* mesh) {
  for (Vertex* v : mesh->verts) mesher.warpVertex(v);
  for (size_t k = 0; k < 4 * mesh->tets.size(); ++k) mesher.checkTripleEdgeViolation(&mesh->halfFaces[k]);
  std::vector<HalfEdge*> edges;
  for (const auto& entry : mesh->halfEdges) edges.push_back(entry.second);
  for (HalfEdge* e : edges) {
    if (e->cut != nullptr && e->mate != nullptr) mesher.snapTriplesToEdge(e);
  }
}

void surveyedPhases(ConformingMesher& mesher, TetMesh*) {
  mesher.warpVertices();
  mesher.snapTriplesToEdges();
}

TEST(MesherThreadsTest, SurveyedWarpAndTripleSnapsLeaveEveryPointAsTheGeneralWalks) {
  for (const SnapCase& c : snapCases()) {
    SCOPED_TRACE(c.name);
    const MesherFixtures::AnalyticVolume volume = c.volume();
    const SnapState general = snapWith(volume, 1, c.qualityMode, c.edge, Quarvel::SurveyChunks(), generalWalks);
    EXPECT_GT(general.warpedVertices, 100u);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      for (const Quarvel::SurveyChunks chunks : {Quarvel::SurveyChunks(), kSmallChunks}) {
        const SnapState surveyed = snapWith(volume, threads, c.qualityMode, c.edge, chunks, surveyedPhases);
        EXPECT_EQ(surveyed.warpedVertices, general.warpedVertices);
        EXPECT_EQ(surveyed.orders, general.orders);
        expectSameBits(surveyed.coordinates, general.coordinates, "point coordinate");
      }
    }
  }
}

}  // namespace
