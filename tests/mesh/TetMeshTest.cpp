// TetMesh data model: element construction, tet creation, half-edge lookup, bounds, roots and the
// adjacency queries, on small fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "geometry/GeometryHelpers.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"
#include "tests/support/QuietMesh.h"

using MeshFixtures::makeVertex;

namespace {

// Sorted corner indices of the triangle a half-face lies on.
std::array<int, 3> triangleKey(TetMesh& mesh, HalfFace* hf) {
  std::vector<Vertex*> corners = mesh.vertsAroundFace(hf);
  std::array<int, 3> key = {corners[0]->index, corners[1]->index, corners[2]->index};
  // Sorting makes the key independent of winding and starting corner, so the two half-faces of one
  // triangle give the same key. Corners running (3, 1, 2) or (2, 1, 3) both become {1, 2, 3}.
  std::sort(key.begin(), key.end());
  return key;
}

// A half-edge stores just the vertex it points to, so its start is read from the opposite
// half-edge. The mate must be set first: a record fresh from getHalfEdge has none until adjacency
// is built.
Vertex* tailOf(HalfEdge* he) { return he->mate->vertex; }

using MeshFixtures::QuietMesh;

TEST(TetMeshTest, NewVertexStartsUnlisted) {
  Vertex v(3);
  EXPECT_EQ(v.index, -1);
  EXPECT_EQ(v.order, 0);
  EXPECT_EQ(v.snappedTo, nullptr);
  EXPECT_EQ(v.conformedEdge, nullptr);
  EXPECT_EQ(v.conformedFace, nullptr);
  EXPECT_FALSE(v.exterior || v.violating || v.warped);
  EXPECT_TRUE(v.halfEdges.empty() && v.tets.empty());
  EXPECT_EQ(v.pos, Vector3(0, 0, 0));
  EXPECT_EQ(v.posNext, Vector3(0, 0, 0));
  // The bound is inclusive: a vertex built with 3 has label slots 0 to 3, four in total.
  for (int m = 0; m <= 3; ++m) EXPECT_EQ(v.labels[m], 0) << m;
}

// The flags live in the record for few materials and on the heap for many; either way every flag
// starts clear and writing all of them touches nothing else of the vertex or of another one.
TEST(TetMeshTest, LabelFlagsOfEveryMaterialCountAreOwnAndClear) {
  for (const int materials : {0, 1, 3, Vertex::kOwnLabels - 2, Vertex::kOwnLabels - 1, Vertex::kOwnLabels, 40}) {
    SCOPED_TRACE(materials);
    Vertex a(materials);
    Vertex b(materials);
    a.order = 7;
    a.pos = Vector3(1, 2, 3);
    for (int m = 0; m <= materials; ++m) EXPECT_EQ(a.labels[m], 0) << m;
    std::fill_n(a.labels, materials + 1, uint8_t{0xff});
    for (int m = 0; m <= materials; ++m) EXPECT_EQ(b.labels[m], 0) << m;
    EXPECT_EQ(a.order, 7);
    EXPECT_EQ(a.pos, Vector3(1, 2, 3));
    EXPECT_EQ(a.posNext, Vector3(0, 0, 0));
  }
}

// validate() holds for a mesh made by createTet and fails for each way a mesh can leave the
// index order the fast builds read.
TEST(TetMeshTest, ValidateNamesEveryWayOutOfIndexOrder) {
  struct Case {
    const char* name;
    void (*spoil)(TetMesh& mesh);
    bool exact;
    bool firstTetCornersExact;
  };
  const Case cases[] = {
      {"as made", [](TetMesh&) {}, true, true},
      {"tet at another index", [](TetMesh& mesh) { mesh.tets[1]->index = 0; }, false, true},
      {"tets swapped", [](TetMesh& mesh) { std::swap(mesh.tets[0], mesh.tets[1]); }, false, true},
      {"vertex at another index", [](TetMesh& mesh) { mesh.verts[0]->index = 3; }, false, false},
      {"vertex of the second tet not listed", [](TetMesh& mesh) { mesh.verts.pop_back(); }, false, true},
      {"repeated corner", [](TetMesh& mesh) { mesh.tets[0]->verts[1] = mesh.tets[0]->verts[0]; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietMesh mesh;
    MeshFixtures::addTwoTets(*mesh);
    ASSERT_EQ(mesh->verts.size(), 5u);
    Vertex* last = mesh->verts.back();
    c.spoil(*mesh);
    EXPECT_EQ(mesh->validate(), c.exact);
    EXPECT_EQ(mesh->hasExactCorners(mesh->tets[0]), c.firstTetCornersExact);
    // The mesh deletes the vertices it lists.
    if (mesh->verts.size() < 5) mesh->verts.push_back(last);
  }
}

// A mate link reads back the half-face it was given, in either direction across a block, the
// half-face itself, and null; assigning again replaces the link.
TEST(TetMeshTest, MateLinksReadBackWhatTheyWereGiven) {
  constexpr size_t kCount = 4096;
  std::unique_ptr<HalfFace[]> block(new HalfFace[kCount]);
  for (size_t k = 0; k < kCount; ++k) EXPECT_EQ(static_cast<HalfFace*>(block[k].mate), nullptr);
  for (size_t k = 0; k < kCount; ++k) block[k].mate = &block[kCount - 1 - k];
  for (size_t k = 0; k < kCount; ++k) {
    EXPECT_EQ(block[k].mate, &block[kCount - 1 - k]) << k;
    EXPECT_EQ(block[k].mate->mate, &block[k]) << k;
  }
  block[5].mate = &block[5];
  EXPECT_EQ(block[5].mate, &block[5]);
  block[5].mate = nullptr;
  EXPECT_TRUE(block[5].mate == nullptr);
  EXPECT_EQ(block[kCount - 6].mate, &block[5]);
}

// createTet fills blocks of tets one place after another and createTets makes a block of its
// own; tets of many blocks, made both ways in turn, keep what they were made with.
TEST(TetMeshTest, TetsOfManyBlocksKeepTheirCorners) {
  QuietMesh mesh;
  std::vector<Vertex*> chain;
  for (int i = 0; i < 10003; ++i) chain.push_back(makeVertex(i, i % 2, i % 3));
  auto corners = [&](size_t k) { return std::array<Vertex*, 4>{chain[k], chain[k + 1], chain[k + 2], chain[k + 3]}; };
  for (size_t k = 0; k + 3 < chain.size(); ++k) {
    const auto c = corners(k);
    if (k % 3000 == 1500) {
      TetBatch batch;
      batch.add(c[0], c[1], c[2], c[3], static_cast<int>(k % 7));
      mesh->createTets(batch, 2);
    } else {
      mesh->createTet(c[0], c[1], c[2], c[3], static_cast<int>(k % 7));
    }
  }
  ASSERT_EQ(mesh->tets.size(), chain.size() - 3);
  std::set<const Tet*> distinct(mesh->tets.begin(), mesh->tets.end());
  EXPECT_EQ(distinct.size(), mesh->tets.size());
  for (size_t k = 0; k < mesh->tets.size(); ++k) {
    const Tet* t = mesh->tets[k];
    const auto c = corners(k);
    EXPECT_TRUE(std::equal(c.begin(), c.end(), t->verts)) << k;
    EXPECT_EQ(t->index, static_cast<int32_t>(k));
    EXPECT_EQ(t->label, static_cast<int8_t>(k % 7));
    EXPECT_EQ(t->tets[0], nullptr);
  }
}

TEST(TetMeshTest, NewHalfEdgeAndFaceRecordDefaults) {
  QuietMesh mesh;
  MeshFixtures::addUnitTet(*mesh);
  HalfEdge* he = mesh->getHalfEdge(mesh->verts[0], mesh->verts[1]);
  EXPECT_EQ(he->vertex, nullptr);
  EXPECT_EQ(he->mate, nullptr);
  EXPECT_EQ(he->cut, nullptr);
  EXPECT_TRUE(mesh->halfFacesOf(he).empty());
  EXPECT_EQ(he->alpha, 0.2f);
  EXPECT_FALSE(he->evaluated());
  Face face;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(face.faceIndex[i], -1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(face.tets[i], -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(face.verts[i], -1);
}

TEST(TetMeshTest, CreateTetRegistersEachVertexOnce) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh, 3, 4);
  ASSERT_EQ(mesh->tets.size(), 2u);
  ASSERT_EQ(mesh->verts.size(), 5u);
  for (size_t i = 0; i < mesh->verts.size(); ++i) EXPECT_EQ(mesh->verts[i]->index, static_cast<int>(i));
  for (size_t i = 0; i < mesh->tets.size(); ++i) {
    Tet* t = mesh->tets[i];
    EXPECT_EQ(t->index, static_cast<int>(i));
    EXPECT_EQ(t->parent, -1);
    EXPECT_EQ(t->quad, nullptr);
    EXPECT_FALSE(t->evaluated || t->stenciled || t->flagged);
    // Neighbour links are still null because createTet leaves them alone and this test does not
    // build adjacency.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(t->tets[j], nullptr);
  }
  EXPECT_EQ(mesh->tets[0]->label, 3);
  EXPECT_EQ(mesh->tets[1]->label, 4);
  // The new fifth corner is the only vertex the second tet adds.
  EXPECT_EQ(mesh->tets[1]->verts[3]->index, 4);
  // Shared corners list the tets in creation order; the others only their own tet.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(mesh->verts[i]->tets, (std::vector<Tet*>{mesh->tets[0], mesh->tets[1]})) << i;
  }
  EXPECT_EQ(mesh->verts[0]->tets, std::vector<Tet*>{mesh->tets[0]});
  EXPECT_EQ(mesh->verts[4]->tets, std::vector<Tet*>{mesh->tets[1]});
}

// A repeated corner prints the same warning as a null one, but the tet is still made. Callers must
// tell the two cases apart by the returned pointer, not by the output.
TEST(TetMeshTest, RepeatedCornerWarnsButCreatesTet) {
  QuietMesh mesh;
  Vertex* a = makeVertex(0, 0, 0);
  Vertex* b = makeVertex(1, 0, 0);
  Vertex* c = makeVertex(0, 1, 0);
  testing::internal::CaptureStdout();
  Tet* t = mesh->createTet(a, b, a, c, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PROBLEM! Creating NULL Tet\n");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(mesh->verts.size(), 3u);
  // The tet is appended once per corner slot, not once per distinct vertex, so a, which fills
  // slots 0 and 2, lists it twice while being registered in verts once.
  EXPECT_EQ(a->tets, (std::vector<Tet*>{t, t}));
}

TEST(TetMeshTest, NullCornerWarnsAndCreatesNothing) {
  QuietMesh mesh;
  MeshFixtures::addUnitTet(*mesh);
  Vertex* fresh = makeVertex(5, 5, 5);
  const BoundingBox before = mesh->bounds;
  testing::internal::CaptureStdout();
  // The null sits in the third slot, after one registered and one new vertex. This would expose a
  // createTet that registers corners as it goes and notices the null too late: fresh would get an
  // index, or the box would stretch to (5, 5, 5).
  Tet* t = mesh->createTet(mesh->verts[0], fresh, nullptr, mesh->verts[1], 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PROBLEM! Creating NULL Tet\n");
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(mesh->tets.size(), 1u);
  EXPECT_EQ(mesh->verts.size(), 4u);
  EXPECT_EQ(fresh->index, -1);
  EXPECT_TRUE(fresh->tets.empty());
  EXPECT_EQ(mesh->verts[0]->tets.size(), 1u);
  EXPECT_EQ(mesh->bounds.origin, before.origin);
  EXPECT_EQ(mesh->bounds.size, before.size);
  // The rejected call never listed this vertex in the mesh, so the test still owns it.
  delete fresh;
}

TEST(TetMeshTest, HalfEdgeLookupIsPerOrderedPair) {
  QuietMesh mesh;
  MeshFixtures::addUnitTet(*mesh);
  Vertex* a = mesh->verts[1];
  Vertex* b = mesh->verts[2];
  HalfEdge* ab = mesh->getHalfEdge(a, b);
  EXPECT_EQ(mesh->getHalfEdge(a, b), ab);
  HalfEdge* ba = mesh->getHalfEdge(b, a);
  EXPECT_NE(ba, ab);
  // Three lookups left two records: the repeated (a, b) call found the existing one, and the
  // reversed pair got its own.
  EXPECT_EQ(mesh->halfEdges.size(), 2u);
  EXPECT_EQ(mesh->halfEdges.at({1, 2}), ab);
  EXPECT_EQ(mesh->halfEdges.at({2, 1}), ba);
}

TEST(TetMeshTest, BoundsSurroundTheCreatedVertices) {
  QuietMesh mesh;
  mesh->createTet(makeVertex(2, 3, 4), makeVertex(5, 3, 4), makeVertex(2, 7, 4), makeVertex(2, 3, 4.5), 0);
  EXPECT_EQ(mesh->bounds.origin, Vector3(2, 3, 4));
  // The corners span x 2 to 5, y 3 to 7 and z 4 to 4.5, which gives size (3, 4, 0.5). Size is an
  // extent measured from origin, not the far corner.
  EXPECT_EQ(mesh->bounds.size, Vector3(3, 4, 0.5));
  mesh->createTet(mesh->verts[1], mesh->verts[2], mesh->verts[3], makeVertex(-1, 8, 3), 0);
  // The new corner (-1, 8, 3) lowers x and z and raises y. The y origin stays 3 and the far corner
  // keeps x 5 and z 4.5 from the first tet.
  EXPECT_EQ(mesh->bounds.origin, Vector3(-1, 3, 3));
  EXPECT_EQ(mesh->bounds.maxCorner(), Vector3(5, 8, 4.5));
}

TEST(TetMeshTest, RootFollowsSnapsToTheEnd) {
  Vertex a(1);
  Vertex b(1);
  Vertex c(1);
  EXPECT_EQ(a.root(), &a);
  a.snappedTo = &b;
  b.snappedTo = &c;
  EXPECT_EQ(a.root(), &c);
  // The cast selects root() as seen through a const vertex, which must walk the same chain.
  EXPECT_EQ(static_cast<const Vertex&>(a).root(), &c);
  EXPECT_EQ(c.root(), &c);
}

TEST(TetMeshTest, SnappedVertexReportsItsRootPosition) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  Vertex* moved = mesh->verts[4];
  Vertex target(MeshFixtures::kMaterialCount);
  target.pos = Vector3(2, 2, 2);
  moved->snappedTo = &target;
  // The bounds update must read the position through snappedTo, since moved->pos itself is never
  // changed here.
  mesh->updateBounds(moved);
  EXPECT_EQ(mesh->bounds.maxCorner(), Vector3(2, 2, 2));
  // Face slot 2 of the second tet runs (v4, v1, v2): its normal must use v4's root.
  HalfFace* hf = mesh->halfFaceOf(mesh->tets[1], 2);
  // vertsAroundFace returns the vertices themselves, not their roots, so the snapped v4 still
  // appears as moved. The list starts at the face's second corner because it collects the head of
  // each half-edge.
  ASSERT_EQ(mesh->vertsAroundFace(hf), (std::vector<Vertex*>{mesh->verts[1], mesh->verts[2], moved}));
  const Vector3& a1 = mesh->verts[1]->pos;
  const Vector3& a2 = mesh->verts[2]->pos;
  EXPECT_EQ(mesh->faceNormal(hf), normalize((target.pos - a2).cross(a1 - a2)));
  // Guards the check above: the normal from v4's own position differs, so the test cannot pass if
  // the snap is ignored.
  EXPECT_NE(mesh->faceNormal(hf), normalize((moved->pos - a2).cross(a1 - a2)));
}

TEST(TetMeshTest, TetAndHalfFaceAddressEachOther) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 1, 1);
  MeshFixtures::buildAdjacency(*mesh);
  for (Tet* t : mesh->tets) {
    std::vector<HalfFace*> faces = mesh->facesAroundTet(t);
    ASSERT_EQ(faces.size(), 4u);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(faces[j], mesh->halfFaceOf(t, j));
      // Goes there and back: slot j of a tet leads to a half-face, and that half-face must lead
      // back to the same tet.
      EXPECT_EQ(mesh->tetOf(faces[j]), t);
    }
    EXPECT_EQ(mesh->vertsAroundTet(t), (std::vector<Vertex*>{t->verts[0], t->verts[1], t->verts[2], t->verts[3]}));
  }
}

// Each half-face's half-edges follow FACE_VERTS, and its normal is outward for a positive tet.
TEST(TetMeshTest, HalfFacesFollowTheLocalNumbering) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 3, 4);
  MeshFixtures::buildAdjacency(*mesh);
  for (Tet* t : mesh->tets) {
    ASSERT_GT(Quarvel::tetDeterminant(t->verts[0]->pos, t->verts[1]->pos, t->verts[2]->pos, t->verts[3]->pos), 0);
    for (int j = 0; j < 4; ++j) {
      HalfFace* hf = mesh->halfFaceOf(t, j);
      for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(tailOf(mesh->halfEdgeOf(hf, e)), t->verts[FACE_VERTS[j][e]]);
        EXPECT_EQ(mesh->halfEdgeOf(hf, e)->vertex, t->verts[FACE_VERTS[j][(e + 1) % 3]]);
      }
      EXPECT_EQ(mesh->vertsAroundFace(hf), (std::vector<Vertex*>{t->verts[FACE_VERTS[j][1]],
                                                                  t->verts[FACE_VERTS[j][2]],
                                                                  t->verts[FACE_VERTS[j][0]]}));
      const Vector3 n = mesh->faceNormal(hf);
      EXPECT_NEAR(n.length(), 1.0, 1e-12);
      EXPECT_LT(n.dot(t->verts[j]->pos - t->verts[FACE_VERTS[j][0]]->pos), 0) << "slot " << j;
    }
  }
}

// The half-edges of every half-face of the mesh, by half-face number.
std::vector<std::array<HalfEdge*, 3>> halfEdgesOfEveryHalfFace(const TetMesh& mesh) {
  std::vector<std::array<HalfEdge*, 3>> edges;
  for (size_t k = 0; k < 4 * mesh.tets.size(); ++k) edges.push_back(mesh.halfEdgesOf(&mesh.halfFaces[k]));
  return edges;
}

// A half-face's evaluated flag lives in the word of its first half-edge: setting and clearing it,
// on every other half-face, leaves every half-edge where it was, and the flags where they were set.
TEST(TetMeshTest, HalfFaceFlagLeavesItsHalfEdges) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 3);
  MeshFixtures::buildAdjacency(*mesh);
  const size_t count = 4 * mesh->tets.size();
  const std::vector<std::array<HalfEdge*, 3>> before = halfEdgesOfEveryHalfFace(*mesh);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t k = 0; k < count; ++k) mesh->halfFaces[k].setEvaluated((k + round) % 2 == 0);
    for (size_t k = 0; k < count; ++k) {
      const HalfFace& f = mesh->halfFaces[k];
      EXPECT_EQ(f.evaluated(), (k + round) % 2 == 0) << k;
      EXPECT_EQ(mesh->halfEdgesOf(&f), before[k]) << k;
      for (HalfEdge* e : before[k]) EXPECT_NE(e, nullptr);
    }
  }
}

// A half-edge's evaluated flag shares the word of its half-face count: setting and clearing it
// leaves every list where it was, with the same half-faces.
TEST(TetMeshTest, HalfEdgeFlagLeavesItsHalfFaces) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 3);
  MeshFixtures::buildAdjacency(*mesh);
  std::vector<HalfEdge*> edges;
  std::vector<std::vector<HalfFace*>> before;
  for (const auto& entry : mesh->halfEdges) {
    edges.push_back(entry.second);
    before.push_back(mesh->halfFacesOf(entry.second));
    EXPECT_FALSE(before.back().empty());
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (size_t k = 0; k < edges.size(); ++k) edges[k]->setEvaluated((k + round) % 2 == 0);
    for (size_t k = 0; k < edges.size(); ++k) {
      EXPECT_EQ(edges[k]->evaluated(), (k + round) % 2 == 0) << k;
      EXPECT_EQ(std::vector<HalfFace*>(mesh->halfFacesOf(edges[k])), before[k]) << k;
    }
  }
}

// Freeing the lists before stencil filling leaves what it reads: every half-face's half-edges,
// mates and triples, and every half-edge's head, mate and cut; the map, the vertices' half-edge
// lists and the half-face lists are empty.
TEST(TetMeshTest, ReleasingTheListsKeepsTheRecords) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 2);
  MeshFixtures::buildAdjacency(*mesh);
  const std::vector<std::array<HalfEdge*, 3>> faceEdges = halfEdgesOfEveryHalfFace(*mesh);
  const size_t count = faceEdges.size();
  std::vector<HalfFace*> mates;
  for (size_t k = 0; k < count; ++k) {
    mesh->halfFaces[k].triple = mesh->verts[k % mesh->verts.size()];
    mates.push_back(mesh->halfFaces[k].mate);
  }
  std::vector<std::array<const void*, 3>> edgeFields;
  for (const auto& edges : faceEdges) {
    for (HalfEdge* e : edges) {
      e->cut = e->vertex;
      edgeFields.push_back({e->vertex, static_cast<HalfEdge*>(e->mate), e->cut});
    }
  }
  mesh->releaseIncidenceLists();
  EXPECT_TRUE(mesh->halfEdges.empty());
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    const HalfFace& f = mesh->halfFaces[k];
    EXPECT_EQ(mesh->halfEdgesOf(&f), faceEdges[k]) << k;
    EXPECT_EQ(f.mate, mates[k]) << k;
    EXPECT_EQ(f.triple, mesh->verts[k % mesh->verts.size()]) << k;
    for (HalfEdge* e : faceEdges[k]) {
      const std::array<const void*, 3> fields = {e->vertex, static_cast<HalfEdge*>(e->mate), e->cut};
      EXPECT_EQ(fields, edgeFields[at++]) << k;
      EXPECT_TRUE(mesh->halfFacesOf(e).empty()) << k;
    }
  }
  for (const Vertex* v : mesh->verts) EXPECT_TRUE(v->halfEdges.empty());
}

TEST(TetMeshTest, FixedSizeAccessorsMatchTheQueries) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 1, 1);
  MeshFixtures::buildAdjacency(*mesh);
  for (Tet* t : mesh->tets) {
    std::vector<HalfEdge*> edges = mesh->edgesAroundTet(t);
    ASSERT_EQ(edges.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(tailOf(edges[i]), t->verts[EDGE_VERTS[i][0]]) << "edge slot " << i;
      EXPECT_EQ(edges[i]->vertex, t->verts[EDGE_VERTS[i][1]]) << "edge slot " << i;
    }
    Vertex* corners[4];
    HalfEdge* tetEdges[6];
    HalfFace* faces[4];
    mesh->getTetAdjacency(t, corners, tetEdges, faces);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(corners[i], t->verts[i]);
      EXPECT_EQ(faces[i], mesh->halfFaceOf(t, i));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tetEdges[i], edges[i]);
    for (int j = 0; j < 4; ++j) {
      Vertex* faceCorners[3];
      HalfEdge* faceEdges[3];
      mesh->getFaceAdjacency(faces[j], faceCorners, faceEdges);
      for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(faceEdges[e], mesh->halfEdgeOf(faces[j], e));
        // The corner opposite an edge is neither of its ends.
        EXPECT_NE(faceCorners[e], faceEdges[e]->vertex);
        EXPECT_NE(faceCorners[e], tailOf(faceEdges[e]));
      }
      EXPECT_EQ(faceCorners[0], t->verts[FACE_VERTS[j][2]]);
      EXPECT_EQ(faceCorners[1], t->verts[FACE_VERTS[j][0]]);
      EXPECT_EQ(faceCorners[2], t->verts[FACE_VERTS[j][1]]);
    }
  }
}

TEST(TetMeshTest, InterfacePointsComeInTheFixedOrder) {
  QuietMesh mesh;
  Tet* t = MeshFixtures::addUnitTet(*mesh);
  Vertex* before[15];
  // Queried before adjacency exists, the function must still return the corners and fill the other
  // 11 slots with null rather than leave them unset.
  mesh->getTetInterfacePoints(t, before);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(before[i], t->verts[i]);
  for (int i = 4; i < 15; ++i) EXPECT_EQ(before[i], nullptr) << i;

  MeshFixtures::buildAdjacency(*mesh);
  std::vector<std::unique_ptr<Vertex>> points;
  // The 11 points stand for 6 edge cuts, 4 face triples and 1 quad. Together with the 4 corners
  // they fill the 15 slots. The vector owns them, as they are never registered with the mesh.
  for (int i = 0; i < 11; ++i) points.push_back(std::make_unique<Vertex>(1));
  std::vector<HalfEdge*> edges = mesh->edgesAroundTet(t);
  for (int i = 0; i < 6; ++i) {
    edges[i]->cut = points[i].get();
    // Both directions of the edge get the same cut point, so the result does not depend on which
    // half-edge the tet is reached through.
    edges[i]->mate->cut = points[i].get();
  }
  for (int j = 0; j < 4; ++j) mesh->halfFaceOf(t, j)->triple = points[6 + j].get();
  t->quad = points[10].get();
  Vertex* all[15];
  mesh->getTetInterfacePoints(t, all);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i], t->verts[i]);
  // Checks the layout after the corners: cuts in edge-slot order, then triples in face-slot order,
  // then the quad. Points 0 to 5, 6 to 9 and 10 were assigned to match.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(all[kFirstCutPoint + i], points[i].get()) << i;
}

struct EdgeCase {
  const char* name;
  double from[3];
  double to[3];
  // Around an interior edge the tets close into a ring, so there are as many triangles as tets.
  // Around a boundary edge the fan is open and has one triangle more, such as 3 triangles for 2
  // tets on the rim.
  size_t triangles;
  size_t tets;
  bool boundary;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// In a 2x2x2 Kuhn grid: an axis edge through the centre, the centre's diagonal, and boundary
// edges on a face and along the outer rim.
const EdgeCase kEdgeCases[] = {
    {"InteriorAxisEdge", {1, 1, 1}, {1, 1, 2}, 6, 6, false},
    {"InteriorDiagonal", {1, 1, 1}, {0, 0, 0}, 6, 6, false},
    {"BoundaryFaceEdge", {1, 1, 0}, {1, 0, 0}, 4, 3, true},
    {"RimEdge", {0, 0, 0}, {1, 0, 0}, 3, 2, true},
};

class EdgeQueryTest : public testing::TestWithParam<EdgeCase> {};

// Finds a vertex by exact position, or returns null. Exact comparison works because the cases use
// small whole-number coordinates, which doubles hold without rounding.
Vertex* vertexAt(TetMesh& mesh, const double p[3]) {
  for (Vertex* v : mesh.verts) {
    if (v->pos == Vector3(p[0], p[1], p[2])) return v;
  }
  return nullptr;
}

TEST_P(EdgeQueryTest, ListsEveryTriangleOnceAndEveryTet) {
  const EdgeCase& c = GetParam();
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 2);
  MeshFixtures::buildAdjacency(*mesh);
  Vertex* a = vertexAt(*mesh, c.from);
  Vertex* b = vertexAt(*mesh, c.to);
  ASSERT_TRUE(a && b);
  // Runs the queries from both directions of the edge, since the answer must not depend on which
  // half-edge is passed in. at() throws if adjacency lacks either direction.
  for (HalfEdge* e : {mesh->halfEdges.at({a->index, b->index}), mesh->halfEdges.at({b->index, a->index})}) {
    std::vector<HalfFace*> faces = mesh->facesAroundEdge(e);
    std::set<std::array<int, 3>> triangles;
    for (HalfFace* hf : faces) triangles.insert(triangleKey(*mesh, hf));
    // The list length and the number of distinct keys are checked separately: returning both
    // half-faces of a triangle would raise the first count but not the second.
    EXPECT_EQ(faces.size(), c.triangles);
    EXPECT_EQ(triangles.size(), c.triangles) << "a triangle listed twice";
    for (const auto& key : triangles) {
      EXPECT_TRUE(std::count(key.begin(), key.end(), a->index) && std::count(key.begin(), key.end(), b->index));
    }

    std::vector<Tet*> tets = mesh->tetsAroundEdge(e);
    std::set<Tet*> distinct(tets.begin(), tets.end());
    std::set<Tet*> expected;
    for (Tet* t : a->tets) {
      // The expected set comes from a plain search of a's tets for b, independent of the half-edge
      // links that the query follows.
      if (std::count(t->verts, t->verts + 4, b)) expected.insert(t);
    }
    EXPECT_EQ(distinct, expected);
    EXPECT_EQ(distinct.size(), c.tets);
    // A boundary edge reaches one tet from both boundary sides, so it is listed twice.
    EXPECT_EQ(tets.size(), c.boundary ? c.tets + 1 : c.tets);
  }
}

// The generator turns each case name into part of the test name, so names must be unique and use
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Grid, EdgeQueryTest, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& param) { return param.param.name; });

TEST(TetMeshTest, FacesAroundVertexTakesOneHalfFacePerTriangle) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 2);
  MeshFixtures::buildAdjacency(*mesh);
  for (Vertex* v : mesh->verts) {
    SCOPED_TRACE(v->pos.toString());
    std::set<std::array<int, 3>> expected;
    for (Tet* t : v->tets) {
      for (int j = 0; j < 4; ++j) {
        // Face j is the one without corner j, so it touches v exactly when verts[j] is some other
        // vertex. The set merges the two half-faces of an interior triangle.
        if (t->verts[j] != v) expected.insert(triangleKey(*mesh, mesh->halfFaceOf(t, j)));
      }
    }
    std::vector<HalfFace*> faces = mesh->facesAroundVertex(v);
    std::set<std::array<int, 3>> found;
    for (HalfFace* hf : faces) found.insert(triangleKey(*mesh, hf));
    // Comparing sizes catches a triangle returned through both of its half-faces, which the set
    // comparison below would hide.
    EXPECT_EQ(faces.size(), expected.size());
    EXPECT_EQ(found, expected);
  }
}

TEST(TetMeshTest, FacesAroundVertexSkipsZeroAreaInteriorTriangle) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  Vertex* v1 = mesh->verts[1];
  // Collapsing v2 onto v3 leaves the shared triangle (v1, v2, v3) without area.
  mesh->verts[2]->snappedTo = mesh->verts[3];
  std::vector<HalfFace*> faces = mesh->facesAroundVertex(v1);
  for (HalfFace* hf : faces) {
    // The keys still use the original indices, because vertsAroundFace does not follow snaps. If
    // it did, the collapsed triangle would read {1, 3, 3} and this check would miss it.
    EXPECT_NE(triangleKey(*mesh, hf), (std::array<int, 3>{1, 2, 3}));
  }
  // The four boundary triangles at v1 remain.
  EXPECT_EQ(faces.size(), 4u);
}

TEST(TetMeshTest, TetsAroundFaceAndOppositeTet) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  Tet* a = mesh->tets[0];
  Tet* b = mesh->tets[1];
  // Slot 0 leaves out v0, giving the triangle (v1, v2, v3) that both tets share. Slot 1 leaves out
  // v1 and lies on the boundary.
  HalfFace* shared = mesh->halfFaceOf(a, 0);
  HalfFace* boundary = mesh->halfFaceOf(a, 1);
  // The half-face's own tet comes first and the tet across it second, so passing the mate reverses
  // the list.
  EXPECT_EQ(mesh->tetsAroundFace(shared), (std::vector<Tet*>{a, b}));
  EXPECT_EQ(mesh->tetsAroundFace(shared->mate), (std::vector<Tet*>{b, a}));
  EXPECT_EQ(mesh->tetsAroundFace(boundary), std::vector<Tet*>{a});
  EXPECT_EQ(mesh->oppositeTet(a, shared), b);
  // Either half-face of the shared triangle is accepted, whichever tet it belongs to. The answer
  // is the tet that is not the one passed in.
  EXPECT_EQ(mesh->oppositeTet(b, shared), a);
  EXPECT_EQ(mesh->oppositeTet(b, shared->mate), a);
  EXPECT_EQ(mesh->oppositeTet(a, boundary), nullptr);
}

TEST(TetMeshTest, FacesOfTetAroundEdgeAreTheTwoContainingIt) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  Tet* t = mesh->tets[1];
  std::vector<HalfEdge*> edges = mesh->edgesAroundTet(t);
  for (int i = 0; i < 6; ++i) {
    // Edge slot i lies on the two faces opposite the corners it does not use.
    std::vector<HalfFace*> expected;
    for (int j = 0; j < 4; ++j) {
      if (j != EDGE_VERTS[i][0] && j != EDGE_VERTS[i][1]) expected.push_back(mesh->halfFaceOf(t, j));
    }
    // The vectors are compared in order, so the two faces must come back by rising slot number,
    // and for either direction of the edge.
    EXPECT_EQ(mesh->facesOfTetAroundEdge(t, edges[i]), expected) << "edge slot " << i;
    EXPECT_EQ(mesh->facesOfTetAroundEdge(t, edges[i]->mate), expected) << "edge slot " << i;
  }
  // An edge of the other tet only.
  HalfEdge* foreign = mesh->halfEdges.at({0, 1});
  EXPECT_TRUE(mesh->facesOfTetAroundEdge(t, foreign).empty());
}

TEST(TetMeshTest, VertexQueriesCopyItsLists) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  Vertex* v = mesh->verts[1];
  EXPECT_EQ(mesh->edgesAroundVertex(v), v->halfEdges);
  EXPECT_EQ(mesh->tetsAroundVertex(v), v->tets);
  // The per-vertex list holds outgoing half-edges: each one starts at v.
  for (HalfEdge* he : v->halfEdges) EXPECT_EQ(tailOf(he), v);
}

TEST(TetMeshTest, DestructorAnnouncesItself) {
  auto mesh = std::make_unique<TetMesh>();
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  testing::internal::CaptureStdout();
  // Resetting the pointer runs the destructor inside the capture, which a mesh living to the end
  // of the scope would not do.
  mesh.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TetMesh Going out of scope\n");
}

// Bulk creation against the one-by-one loop. Each case is built twice from the same numbered
// vertices: once through createTet (and, for attached records, the register-and-append loop of
// stencil filling), once through createTets; the two meshes must agree in every field, list and
// bit of the bounds.
constexpr int kNull = -1;

// One step of a case. When record is zero or more, the entry attaches that existing tet, and its
// corners, which have no default value, must not be read.
struct BatchEntry {
  std::array<int, 4> corners;  // vertex numbers, kNull for a null corner
  int label = 0;
  int record = -1;  // number of an earlier tet to attach again instead of a new tet
};

struct BatchCase {
  std::string name;
  std::vector<Vector3> positions;  // by vertex number
  // These go straight to make, which ignores record, so just new tets belong here.
  std::vector<BatchEntry> before;  // made by createTet first
  bool unregisterFirst = false;    // then every vertex is taken off the lists, as stencil filling does
  std::vector<BatchEntry> batch;
};

std::ostream& operator<<(std::ostream& out, const BatchCase& c) { return out << c.name; }

// One mesh over its own copies of the case's vertices.
struct BatchWorld {
  explicit BatchWorld(const BatchCase& c) {
    // Each world makes its own vertices because creating tets writes index and tet lists into
    // them. Sharing them would let one mesh's run alter the other's.
    for (const Vector3& p : c.positions) {
      Vertex* v = makeVertex(p.x, p.y, p.z);
      numbers[v] = static_cast<int>(pool.size());
      pool.push_back(v);
    }
    // GoogleTest allows one stdout capture at a time, so a world must not be constructed or
    // destroyed while a test is capturing.
    testing::internal::CaptureStdout();
    for (const BatchEntry& e : c.before) make(e);
    beforeOutput = testing::internal::GetCapturedStdout();
    if (c.unregisterFirst) {
      for (Vertex* v : mesh->verts) {
        v->tets.clear();
        // An index of -1 marks the vertex as unlisted, which makes it register again at its next
        // use. The tets and the box stay in the mesh, so records can still be found by number.
        v->index = -1;
      }
      // The mesh no longer owns them; the world frees the ones the batch leaves unlisted.
      mesh->verts.clear();
    }
  }
  ~BatchWorld() {
    std::vector<Vertex*> unlisted;
    for (Vertex* v : pool) {
      // Ownership has to be sorted out before the mesh is reset: the mesh frees its listed
      // vertices, and reading their index afterwards would touch freed memory.
      if (v->index < 0) unlisted.push_back(v);
    }
    testing::internal::CaptureStdout();
    mesh.reset();
    testing::internal::GetCapturedStdout();
    for (Vertex* v : unlisted) delete v;
  }
  Vertex* vertex(int n) const { return n == kNull ? nullptr : pool[static_cast<size_t>(n)]; }
  Tet* make(const BatchEntry& e) {
    return mesh->createTet(vertex(e.corners[0]), vertex(e.corners[1]), vertex(e.corners[2]), vertex(e.corners[3]),
                           e.label);
  }
  // The batch through the loop the callers use on one thread.
  void runLoop(const std::vector<BatchEntry>& entries) {
    for (const BatchEntry& e : entries) {
      if (e.record < 0) {
        make(e);
        continue;
      }
      // A record is a position in mesh->tets and must name a tet made before the batch, since
      // runBatch looks it up before createTets has run.
      Tet* t = mesh->tets[static_cast<size_t>(e.record)];
      for (Vertex* v : t->verts) {
        // Registers a vertex at its first use, while the append below runs for each corner slot,
        // so a repeated corner lists the tet again. Attaching does not touch the bounds.
        if (v->index < 0) {
          v->index = static_cast<int32_t>(mesh->verts.size());
          mesh->verts.push_back(v);
        }
        v->tets.push_back(t);
      }
    }
  }
  void runBatch(const std::vector<BatchEntry>& entries, int threads) {
    TetBatch batch;
    for (const BatchEntry& e : entries) {
      if (e.record < 0) {
        batch.add(vertex(e.corners[0]), vertex(e.corners[1]), vertex(e.corners[2]), vertex(e.corners[3]), e.label);
      } else {
        batch.attach(mesh->tets[static_cast<size_t>(e.record)]);
      }
    }
    mesh->createTets(batch, threads);
  }
  int numberOf(const Vertex* v) const {
    // at() throws for a vertex outside this world's pool, so a mesh that refers to a foreign
    // vertex fails the test instead of gaining a new number.
    return v == nullptr ? kNull : numbers.at(v);
  }

  // Holds vertices by case number. The mesh frees those it has registered and the destructor above
  // frees the rest.
  std::vector<Vertex*> pool;
  std::unordered_map<const Vertex*, int> numbers;
  std::unique_ptr<TetMesh> mesh = std::make_unique<TetMesh>();
  std::string beforeOutput;
};

// Everything createTet fixes about a mesh, with vertices by their numbers in the case.
struct MeshRecord {
  std::vector<std::array<int, 11>> tets;  // corners, index, parent, label, three flags, pointers set
  std::vector<int> verts;
  std::vector<int> indices;                    // by vertex number
  std::vector<std::vector<int32_t>> lists;     // by vertex number: the listed tets' indices
  std::array<uint64_t, 6> boundsBits{};

  explicit MeshRecord(const BatchWorld& world) {
    const TetMesh& mesh = *world.mesh;
    for (const Tet* t : mesh.tets) {
      int pointers = t->quad != nullptr;
      for (int k = 0; k < 4; ++k) pointers += (t->tets[k] != nullptr) + (mesh.faceOf(t, k) != nullptr);
      tets.push_back({world.numberOf(t->verts[0]), world.numberOf(t->verts[1]), world.numberOf(t->verts[2]),
                      world.numberOf(t->verts[3]), t->index, t->parent, t->label, t->evaluated, t->stenciled,
                      t->flagged, pointers});
    }
    for (const Vertex* v : mesh.verts) verts.push_back(world.numberOf(v));
    for (const Vertex* v : world.pool) {
      indices.push_back(v->index);
      lists.emplace_back();
      for (const Tet* t : v->tets) lists.back().push_back(t->index);
    }
    for (int axis = 0; axis < 3; ++axis) {
      std::memcpy(&boundsBits[axis], &mesh.bounds.origin[axis], sizeof(double));
      std::memcpy(&boundsBits[3 + axis], &mesh.bounds.size[axis], sizeof(double));
    }
  }
};

void expectSameMeshes(const BatchWorld& loop, const BatchWorld& bulk) {
  const MeshRecord a(loop);
  const MeshRecord b(bulk);
  EXPECT_EQ(a.tets, b.tets);
  // Element 4 is the tet's index. Comparing the meshes with each other would not notice if both
  // were numbered wrongly in the same way, so it is checked against the position as well.
  for (size_t i = 0; i < b.tets.size(); ++i) ASSERT_EQ(b.tets[i][4], static_cast<int>(i));
  EXPECT_EQ(a.verts, b.verts);
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.lists, b.lists);
  EXPECT_EQ(a.boundsBits, b.boundsBits);
}

std::vector<Vector3> gridPositions(int n) {
  std::vector<Vector3> positions;
  // Integer division and remainder lay the points out in 3 by 3 layers: number 4 is at (1, 1, 0)
  // and number 9 starts the next layer at (0, 0, 1).
  for (int i = 0; i < n; ++i) positions.emplace_back(i % 3, (i / 3) % 3, i / 9);
  return positions;
}

// Many tets on random corners of a pool, with positions whose box sides do not survive
// origin + size - origin exactly, signed zeros and a coordinate that is not a number.
BatchCase largeCase(const std::string& name, size_t tetCount, size_t vertexCount, bool withRegistered) {
  // The fixed seed makes a failure repeatable. The drawn values may differ between standard
  // libraries, which is harmless because both worlds are built from the same stored case.
  std::mt19937 random(1234);
  BatchCase c;
  c.name = name;
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (size_t i = 0; i < vertexCount; ++i) {
    const double scale = std::ldexp(1.0, exponent(random));
    // Scales run from 2^-30 to 2^30, so rounding in the box arithmetic shows. y stays between 0.2
    // and 0.4, which leaves the two zeros set below as the lowest y values.
    c.positions.emplace_back(unit(random) * scale, unit(random) * 0.1 + 0.3, unit(random) * scale * 1e3);
  }
  // The two zeros compare equal but differ in their sign bit, so which one ends up in the box
  // depends on the order of visiting. The bulk path must reproduce that order's result.
  c.positions[vertexCount / 2].y = -0.0;
  c.positions[vertexCount / 3].y = 0.0;
  // Comparisons with NaN are false, so merging partial boxes can give a different result from
  // adding vertices one by one unless the order is respected.
  c.positions[vertexCount / 5].x = std::numeric_limits<double>::quiet_NaN();
  std::uniform_int_distribution<int> pick(0, static_cast<int>(vertexCount) - 1);
  auto entry = [&] {
    BatchEntry e;
    // Corners are drawn independently and may repeat within a tet, so these cases also produce
    // warnings whose order is compared.
    for (int& corner : e.corners) corner = pick(random);
    // Labels run from -1 to 5, so a negative label is covered as well.
    e.label = pick(random) % 7 - 1;
    return e;
  };
  if (withRegistered) {
    for (size_t i = 0; i < tetCount / 8; ++i) c.before.push_back(entry());
  }
  for (size_t i = 0; i < tetCount; ++i) c.batch.push_back(entry());
  return c;
}

std::vector<BatchCase> batchCases() {
  std::vector<BatchCase> cases;
  {
    BatchCase c;
    c.name = "SharedCorners";
    c.positions = gridPositions(8);
    // Corners are registered at first use: the entries add vertices 0 to 3, then 4, then 5 and 6,
    // then 7.
    c.batch = {{{0, 1, 2, 3}, 1}, {{1, 2, 3, 4}, 2}, {{4, 3, 5, 6}, 3}, {{7, 6, 0, 1}, 0}};
    cases.push_back(c);
  }
  {
    BatchCase c;
    c.name = "RepeatedCorner";
    c.positions = gridPositions(5);
    // Vertex 3 fills three slots of the second tet and must list it three times, yet enter verts
    // once.
    c.batch = {{{0, 1, 0, 2}, 0}, {{3, 3, 3, 4}, 1}, {{1, 2, 3, 4}, 2}};
    cases.push_back(c);
  }
  {
    BatchCase c;
    c.name = "NullCorner";
    c.positions = gridPositions(7);
    // The two middle entries make no tet, so the last one gets index 1. Vertices 4, 5 and 6 must
    // be registered by that last entry and not by the rejected ones.
    c.batch = {{{0, 1, 2, 3}, 0}, {{4, kNull, 5, 1}, 1}, {{kNull, 6, 6, 2}, 1}, {{4, 5, 6, 3}, 2}};
    cases.push_back(c);
  }
  {
    BatchCase c;
    c.name = "AlreadyRegistered";
    c.positions = {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}, {5, 5, 6}, {-1, 2, 3}, {7, -2, 0.5}};
    c.before = {{{0, 1, 2, 3}, 0}};
    // Vertices 0 to 3 keep their indices and the batch adds 4 and 5. The box grows from (5, 5,
    // 5)-(6, 6, 6) to (-1, -2, 0.5)-(7, 6, 6).
    c.batch = {{{4, 2, 1, 0}, 1}, {{3, 4, 5, 1}, 2}};
    cases.push_back(c);
  }
  {
    // The mesh's first vertex comes from the batch and defines the box.
    BatchCase c;
    c.name = "FirstVertexInBatch";
    c.positions = {{-0.0, 0.0, 1.0}, {0.0, -0.0, 2.0}, {0.0, 0.0, -0.0}, {3.0, -0.0, 0.0}};
    c.batch = {{{0, 1, 2, 3}, 0}, {{3, 2, 1, 0}, 0}};
    cases.push_back(c);
  }
  {
    // Stencil filling: records taken off the lists are attached again between new tets, and the
    // first new tet grows a box the attached corners never touched.
    BatchCase c;
    c.name = "AttachedRecords";
    c.positions = gridPositions(10);
    c.positions[9] = Vector3(-4, 9, 0.25);
    c.before = {{{0, 1, 2, 3}, 0}, {{1, 2, 3, 4}, 1}, {{5, 6, 7, 8}, 2}};
    c.unregisterFirst = true;
    BatchEntry again0;
    again0.record = 1;
    BatchEntry again1;
    again1.record = 0;
    BatchEntry again2;
    again2.record = 2;
    // Attaching and creating must interleave exactly, because registration follows first use: 1,
    // 2, 3, 4 from record 1, then 9 and 8, then 0, then 6, then 5 and 7.
    c.batch = {again0, {{9, 4, 2, 8}, 3}, again1, {{2, 3, 9, 6}, 4}, again2};
    cases.push_back(c);
  }
  cases.push_back(largeCase("ManyChunks", 20000, 3000, false));
  cases.push_back(largeCase("ManyChunksAfterRegistered", 20000, 6000, true));
  {
    // Attached records and new tets mixed over several chunks.
    BatchCase c = largeCase("ManyChunksAttached", 3000, 2000, true);
    c.unregisterFirst = true;
    std::vector<BatchEntry> mixed;
    for (size_t i = 0; i < c.batch.size(); ++i) {
      if (i % 3 == 0) {
        BatchEntry again;
        // Each entry in before makes a tet, so its size bounds the valid records. With 375 of
        // them, the 1000 attachments hit 125 distinct records eight times each, so vertices list
        // the same tet repeatedly.
        again.record = static_cast<int>(i % c.before.size());
        mixed.push_back(again);
      }
      mixed.push_back(c.batch[i]);
    }
    c.batch = mixed;
    cases.push_back(c);
  }
  return cases;
}

class CreateTetsTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(CreateTetsTest, MatchesCreateTetInOrder) {
  const BatchCase& c = GetParam();
  BatchWorld loop(c);
  testing::internal::CaptureStdout();
  loop.runLoop(c.batch);
  const std::string loopOutput = testing::internal::GetCapturedStdout();
  // One thread covers the serial path, and 3 and 4 split the work differently. The result must not
  // depend on the thread count.
  for (int threads : {1, 3, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    // A new world for each thread count, because running the batch changes the mesh and its
    // vertices.
    BatchWorld bulk(c);
    testing::internal::CaptureStdout();
    bulk.runBatch(c.batch, threads);
    // Warnings must match in number and text, even when several threads do the work.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), loopOutput);
    expectSameMeshes(loop, bulk);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateTetsTest, ::testing::ValuesIn(batchCases()),
                         [](const ::testing::TestParamInfo<BatchCase>& param) { return param.param.name; });

TEST(TetMeshTest, BatchTetsAndSingleTetsAreFreedTogether) {
  // A mesh holding tets of both kinds, and a batch that makes none, end without a leak or a
  // double free (the sanitizer build checks).
  auto mesh = std::make_unique<TetMesh>();
  MeshFixtures::addUnitTet(*mesh);
  TetBatch batch;
  Tet* first = mesh->tets[0];
  // The batch reuses corners that the mesh already owns and adds one new vertex per tet, which the
  // mesh takes over when createTets registers it.
  batch.add(first->verts[1], first->verts[2], first->verts[3], makeVertex(1, 1, 1), 0);
  batch.add(first->verts[0], first->verts[2], first->verts[3], makeVertex(-1, 0, 0), 1);
  mesh->createTets(batch, 2);
  MeshFixtures::addTwoTets(*mesh);
  mesh->createTets(TetBatch(), 2);
  // createTets does not have to empty the batch, so it is cleared here; otherwise the first two
  // tets could be made again.
  batch.clear();
  batch.add(mesh->verts[0], mesh->verts[1], mesh->verts[2], makeVertex(0, 0, -1), 0);
  mesh->createTets(batch, 1);
  // One unit tet, two from the first batch, two from the fixture, none from the empty batch and
  // one from the last make six.
  EXPECT_EQ(mesh->tets.size(), 6u);
  testing::internal::CaptureStdout();
  mesh.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TetMesh Going out of scope\n");
}

}  // namespace
