// Face adjacency and validation: triangle counts, neighbours and Face records, the half-face
// block and half-edges, and the fatal mesh inconsistencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "geometry/ExitStatus.h"
#include "mesh/AdjacencyDetail.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"
#include "tests/support/QuietMesh.h"

using MeshFixtures::makeVertex;
using Quarvel::ExitStatus;

namespace {

int exitCode(ExitStatus status) { return static_cast<unsigned char>(static_cast<int>(status)); }

// Runs an action with standard output captured and returns what it printed.
std::string captureStdout(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

using MeshFixtures::QuietMesh;

std::array<int, 3> sortedCorners(const Face* face) {
  std::array<int, 3> key = {face->verts[0], face->verts[1], face->verts[2]};
  std::sort(key.begin(), key.end());
  return key;
}

struct CountCase {
  const char* name;
  void (*build)(TetMesh&);
  const char* expected;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

const CountCase kCountCases[] = {
    {"OneTet", [](TetMesh& m) { MeshFixtures::addUnitTet(m); },
     "Faces with 1 adjacent tet  : 4\nFaces with 2 adjacent tets : 0\nFaces with 3+ adjacent tets: 0\n"
     "TetMesh IS VALID!\n"},
    {"TwoTets", [](TetMesh& m) { MeshFixtures::addTwoTets(m); },
     "Faces with 1 adjacent tet  : 6\nFaces with 2 adjacent tets : 1\nFaces with 3+ adjacent tets: 0\n"
     "TetMesh IS VALID!\n"},
    {"ThreeTetsOnOneTriangle", MeshFixtures::addThreeTetsOnOneTriangle,
     "Faces with 1 adjacent tet  : 9\nFaces with 2 adjacent tets : 0\nFaces with 3+ adjacent tets: 1\n"},
    {"Grid", [](TetMesh& m) { MeshFixtures::addKuhnGrid(m, 2, 3, 4); },
     // 2x3x4 cubes: 2 * (2*3 + 3*4 + 2*4) boundary squares, 2 triangles each; 6 * 24 tets.
     "Faces with 1 adjacent tet  : 104\nFaces with 2 adjacent tets : 236\nFaces with 3+ adjacent tets: 0\n"
     "TetMesh IS VALID!\n"},
    {"Empty", [](TetMesh&) {},
     "Faces with 1 adjacent tet  : 0\nFaces with 2 adjacent tets : 0\nFaces with 3+ adjacent tets: 0\n"
     "TetMesh IS VALID!\n"},
};

class FaceCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(FaceCountTest, VerifyFacesPrintsTheCounts) {
  QuietMesh mesh;
  GetParam().build(*mesh);
  EXPECT_EQ(captureStdout([&] { mesh->verifyFaces(); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Meshes, FaceCountTest, testing::ValuesIn(kCountCases),
                         [](const testing::TestParamInfo<CountCase>& param) { return param.param.name; });

// The counts by a map of sorted corner index triples.
detail::FaceShareCounts plainShareCounts(const TetMesh& mesh) {
  std::map<std::array<int32_t, 3>, int> uses;
  for (const Tet* t : mesh.tets) {
    for (int f = 0; f < 4; ++f) {
      std::array<int32_t, 3> key = {t->verts[(f + 1) % 4]->index, t->verts[(f + 2) % 4]->index,
                                    t->verts[(f + 3) % 4]->index};
      std::sort(key.begin(), key.end());
      ++uses[key];
    }
  }
  detail::FaceShareCounts counts;
  for (const auto& entry : uses) {
    if (entry.second == 1) ++counts.once;
    if (entry.second == 2) ++counts.twice;
    if (entry.second >= 3) ++counts.more;
  }
  return counts;
}

// Random tets on a few vertices, so that triangles are shared by one, two and many tets and some
// tets repeat a corner, counted against a plain map of sorted corner triples. The index layouts
// cover dense indices, one far-off index and a negative one.
TEST(AdjacencyTest, SharedFaceCountsMatchAPlainCount) {
  struct Layout {
    const char* name;
    int32_t farIndex;  // given to vertex 0; 0 keeps the indices createTet gave
  };
  const Layout layouts[] = {{"Dense", 0}, {"FarIndex", 1 << 24}, {"NegativeIndex", -5}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    QuietMesh mesh;
    std::vector<Vertex*> pool;
    for (int i = 0; i < 12; ++i) pool.push_back(makeVertex(i, i * i, 1));
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pick(0, 11);
    captureStdout([&] {
      for (int t = 0; t < 400; ++t) {
        Vertex* corners[4];
        for (Vertex*& corner : corners) corner = pool[pick(random)];
        mesh->createTet(corners[0], corners[1], corners[2], corners[3], 0);
      }
    });
    if (layout.farIndex != 0) mesh->verts[0]->index = layout.farIndex;
    const detail::FaceShareCounts expected = plainShareCounts(*mesh);
    const detail::FaceShareCounts counts = detail::countSharedFaces(*mesh);
    EXPECT_EQ(counts.once, expected.once);
    EXPECT_EQ(counts.twice, expected.twice);
    EXPECT_EQ(counts.more, expected.more);
    EXPECT_GT(expected.once * expected.twice * expected.more, 0u);
    if (layout.farIndex != 0) mesh->verts[0]->index = 0;
  }
}

TEST(AdjacencyTest, TwoTetsShareOneFaceRecord) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  const std::string out = captureStdout([&] { mesh->constructFaces(); });
  EXPECT_EQ(out, std::string(kCountCases[1].expected));
  Tet* a = mesh->tets[0];
  Tet* b = mesh->tets[1];
  ASSERT_EQ(mesh->faces.size(), 7u);
  int sharedRecords = 0;
  for (const Face* face : mesh->faces) {
    if (face->tets[1] == -1) continue;
    ++sharedRecords;
    EXPECT_EQ(face->tets[0], 0);
    EXPECT_EQ(face->faceIndex[0], 0);
    EXPECT_EQ(face->tets[1], 1);
    EXPECT_EQ(face->faceIndex[1], 3);
    // Rotated corners of slot 0 of the first tet.
    EXPECT_EQ(face->verts[0], 1);
    EXPECT_EQ(face->verts[1], 2);
    EXPECT_EQ(face->verts[2], 3);
    EXPECT_EQ(mesh->faceOf(a, 0), face);
    EXPECT_EQ(mesh->faceOf(b, 3), face);
  }
  EXPECT_EQ(sharedRecords, 1);
  EXPECT_EQ(a->tets[0], b);
  EXPECT_EQ(b->tets[3], a);
  for (int j = 1; j < 4; ++j) EXPECT_EQ(a->tets[j], nullptr);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(b->tets[j], nullptr);
}

TEST(AdjacencyTest, SingleTetNormalsPointAway) {
  QuietMesh mesh;
  Tet* t = MeshFixtures::addUnitTet(*mesh);
  captureStdout([&] { mesh->constructFaces(); });
  ASSERT_EQ(mesh->faces.size(), 4u);
  for (int f = 0; f < 4; ++f) {
    const Face* face = mesh->faces[f];
    EXPECT_EQ(face->tets[0], 0);
    EXPECT_EQ(face->tets[1], -1);
    EXPECT_EQ(face->faceIndex[0], f);
    EXPECT_EQ(mesh->faceOf(t, f), face);
    EXPECT_EQ(face->verts[0], (f + 1) % 4);
    EXPECT_EQ(face->verts[1], (f + 2) % 4);
    EXPECT_EQ(face->verts[2], (f + 3) % 4);
    EXPECT_NEAR(face->normal.length(), 1.0, 1e-12);
    const Vector3 toOpposite = t->verts[f]->pos - mesh->verts[face->verts[0]]->pos;
    EXPECT_LT(face->normal.dot(toOpposite), 0) << "slot " << f;
  }
  // The slot opposite the origin faces (1,1,1) / sqrt(3).
  EXPECT_NEAR(mesh->faces[0]->normal.x, 1 / std::sqrt(3.0), 1e-15);
}

// Every triangle of the grid gets one record, and the records and neighbours agree.
TEST(AdjacencyTest, GridRecordsAndNeighboursAgree) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 3, 4);
  // Twice: a rebuild must give the same result as the first build.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    captureStdout([&] { mesh->constructFaces(); });
    EXPECT_EQ(mesh->faces.size(), 340u);
    std::set<std::array<int, 3>> distinct;
    for (const Face* face : mesh->faces) distinct.insert(sortedCorners(face));
    EXPECT_EQ(distinct.size(), mesh->faces.size());
    for (Tet* t : mesh->tets) {
      for (int f = 0; f < 4; ++f) {
        const Face* face = mesh->faceOf(t, f);
        ASSERT_NE(face, nullptr);
        const int side = face->tets[0] == t->index ? 0 : 1;
        EXPECT_EQ(face->tets[side], t->index);
        EXPECT_EQ(face->faceIndex[side], f);
        Tet* o = t->tets[f];
        if (o == nullptr) {
          EXPECT_EQ(face->tets[1], -1);
        } else {
          EXPECT_EQ(face->tets[1 - side], o->index);
          EXPECT_EQ(o->tets[face->faceIndex[1 - side]], t);
        }
        // The normal points away from the first tet's opposite corner.
        const Tet* first = mesh->tets[face->tets[0]];
        const Vector3 toOpposite = first->verts[face->faceIndex[0]]->pos - mesh->verts[face->verts[0]]->pos;
        EXPECT_LT(face->normal.dot(toOpposite), 0);
      }
    }
  }
}

// A rebuild after the tets were reordered puts other triangles at each record position; no
// record may keep anything of the one that was there before.
TEST(AdjacencyTest, RebuiltRecordsKeepNothingOfTheEarlierOnes) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 2, 2);
  captureStdout([&] { mesh->constructFaces(); });
  std::reverse(mesh->tets.begin(), mesh->tets.end());
  for (size_t i = 0; i < mesh->tets.size(); ++i) mesh->tets[i]->index = static_cast<int32_t>(i);
  captureStdout([&] { mesh->constructFaces(); });
  size_t boundary = 0;
  for (const Face* face : mesh->faces) {
    const Tet* first = mesh->tets[face->tets[0]];
    EXPECT_EQ(mesh->faceOf(first, face->faceIndex[0]), face);
    if (face->tets[1] == -1) {
      ++boundary;
      EXPECT_EQ(face->faceIndex[1], -1);
    } else {
      EXPECT_EQ(mesh->faceOf(mesh->tets[face->tets[1]], face->faceIndex[1]), face);
    }
    const Vector3 toOpposite = first->verts[face->faceIndex[0]]->pos - mesh->verts[face->verts[0]]->pos;
    EXPECT_LT(face->normal.dot(toOpposite), 0);
  }
  EXPECT_EQ(boundary, 48u);
}

TEST(AdjacencyTest, NullEntryInTetListIsReportedAndSkipped) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  mesh->verts[1]->tets.insert(mesh->verts[1]->tets.begin(), nullptr);
  const std::string out = captureStdout([&] { mesh->constructFaces(); });
  EXPECT_NE(out.find("PROBLEM! NULL TET\n"), std::string::npos);
  mesh->verts[1]->tets.erase(mesh->verts[1]->tets.begin());
  EXPECT_EQ(mesh->faces.size(), 7u);
  EXPECT_EQ(mesh->tets[0]->tets[0], mesh->tets[1]);
}

TEST(AdjacencyTest, MatesAfterBottomUpIncidences) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 2, 3, 4);
  captureStdout([&] { mesh->constructFaces(); });
  EXPECT_EQ(captureStdout([&] { mesh->constructBottomUpIncidences(true); }), "constructing bottom up incidences\n");
  ASSERT_NE(mesh->halfFaces, nullptr);
  // Map order is (tail index, head index); every key names its half-edge's ends.
  std::pair<int32_t, int32_t> previous(-1, -1);
  size_t halfFaceRefs = 0;
  for (const auto& [key, he] : mesh->halfEdges) {
    EXPECT_LT(previous, key);
    previous = key;
    ASSERT_NE(he->mate, nullptr);
    EXPECT_EQ(he->mate->mate, he);
    EXPECT_EQ(he->vertex->index, key.second);
    EXPECT_EQ(he->mate->vertex->index, key.first);
    EXPECT_EQ(mesh->halfEdges.at({key.second, key.first}), he->mate);
    EXPECT_EQ(std::count(he->mate->vertex->halfEdges.begin(), he->mate->vertex->halfEdges.end(), he), 1);
    halfFaceRefs += mesh->halfFacesOf(he).size();
  }
  EXPECT_EQ(halfFaceRefs, 12 * mesh->tets.size());
  size_t boundary = 0;
  for (Tet* t : mesh->tets) {
    for (int j = 0; j < 4; ++j) {
      HalfFace* hf = mesh->halfFaceOf(t, j);
      if (hf->mate == nullptr) {
        ++boundary;
        EXPECT_EQ(t->tets[j], nullptr);
        continue;
      }
      EXPECT_EQ(hf->mate->mate, hf);
      EXPECT_EQ(mesh->tetOf(hf->mate), t->tets[j]);
      // Same three vertices, opposite orientation: each half-edge's mate is on the other side.
      for (int e = 0; e < 3; ++e) {
        HalfEdge* reversed = mesh->halfEdgeOf(hf, e)->mate;
        const auto mateEdges = mesh->halfEdgesOf(hf->mate);
        EXPECT_EQ(std::count(mateEdges.begin(), mateEdges.end(), reversed), 1);
      }
    }
  }
  EXPECT_EQ(boundary, 104u);
}

// The breadth-first pass fixes the list orders. For the unit tet, slot 1 (2, 0, 3) is the first
// to reach corner 0: 0->2, then 0->3, then slot 2 (3, 0, 1) brings 0->1.
TEST(AdjacencyTest, BreadthFirstOrderFixesListOrders) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  MeshFixtures::buildAdjacency(*mesh);
  std::vector<Vertex*> heads;
  for (HalfEdge* he : mesh->verts[0]->halfEdges) heads.push_back(he->vertex);
  EXPECT_EQ(heads, (std::vector<Vertex*>{mesh->verts[2], mesh->verts[3], mesh->verts[1]}));
  // v1 -> v2 lies on slot 0 of the first tet, then on slot 2 (4, 1, 2) of the second.
  HalfEdge* he = mesh->halfEdges.at({1, 2});
  EXPECT_EQ(std::vector<HalfFace*>(mesh->halfFacesOf(he)),
            (std::vector<HalfFace*>{mesh->halfFaceOf(mesh->tets[0], 0), mesh->halfFaceOf(mesh->tets[1], 2)}));
  EXPECT_EQ(mesh->halfEdges.size(), 18u);
}

TEST(AdjacencyTest, BottomUpFillsNeighboursWithoutConstructFaces) {
  QuietMesh mesh;
  MeshFixtures::addTwoTets(*mesh);
  mesh->constructBottomUpIncidences(false);
  EXPECT_EQ(mesh->tets[0]->tets[0], mesh->tets[1]);
  EXPECT_EQ(mesh->tets[1]->tets[3], mesh->tets[0]);
  EXPECT_EQ(mesh->halfFaceOf(mesh->tets[0], 0)->mate, mesh->halfFaceOf(mesh->tets[1], 3));
  EXPECT_EQ(mesh->halfFaceOf(mesh->tets[1], 3)->mate, mesh->halfFaceOf(mesh->tets[0], 0));
}

TEST(AdjacencyTest, DisconnectedTetsAreReportedOnStandardError) {
  QuietMesh mesh;
  MeshFixtures::addUnitTet(*mesh);
  MeshFixtures::addRegularTet(*mesh);
  captureStdout([&] { mesh->constructFaces(); });
  testing::internal::CaptureStderr();
  mesh->constructBottomUpIncidences(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Found disconnected face! f=4\nFound disconnected face! f=5\n"
            "Found disconnected face! f=6\nFound disconnected face! f=7\n");
  for (int j = 0; j < 4; ++j) {
    EXPECT_NE(mesh->halfEdgeOf(mesh->halfFaceOf(mesh->tets[0], j), 0), nullptr);
    EXPECT_EQ(mesh->halfEdgeOf(mesh->halfFaceOf(mesh->tets[1], j), 0), nullptr);
  }
  EXPECT_EQ(mesh->halfEdges.size(), 12u);
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(mesh->verts[i]->halfEdges.empty());
}

TEST(AdjacencyTest, EmptyMeshBuildsNothing) {
  QuietMesh mesh;
  testing::internal::CaptureStderr();
  EXPECT_EQ(captureStdout([&] { mesh->constructBottomUpIncidences(true); }), "constructing bottom up incidences\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mesh->halfFaces, nullptr);
  EXPECT_TRUE(mesh->halfEdges.empty());
  captureStdout([&] { mesh->constructFaces(); });
  EXPECT_TRUE(mesh->faces.empty());
}

TEST(AdjacencyTest, RebuildingIncidencesReplacesThem) {
  QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 1, 1, 2);
  MeshFixtures::buildAdjacency(*mesh);
  std::vector<std::pair<int32_t, int32_t>> keys;
  for (const auto& entry : mesh->halfEdges) keys.push_back(entry.first);
  const size_t listed = mesh->verts[0]->halfEdges.size();
  const std::string out = captureStdout([&] { mesh->constructBottomUpIncidences(false); });
  EXPECT_EQ(out, "freeing existing halfFaces to recompute them\n");
  std::vector<std::pair<int32_t, int32_t>> rebuilt;
  for (const auto& entry : mesh->halfEdges) rebuilt.push_back(entry.first);
  EXPECT_EQ(rebuilt, keys);
  EXPECT_EQ(mesh->verts[0]->halfEdges.size(), listed);
  for (const auto& entry : mesh->halfEdges) EXPECT_EQ(entry.second->mate->mate, entry.second);
}

// The incidences as the breadth-first rule defines them, computed on plain containers: per
// vertex the keys of its half-edges in list order, per half-edge its half-faces (block
// positions) in list order, per half-face its half-edge keys and its mate.
struct IncidenceRecord {
  using Key = std::pair<int32_t, int32_t>;
  std::map<int32_t, std::vector<Key>> vertexEdges;  // by tail index
  std::map<Key, std::vector<long>> edgeFaces;
  std::vector<std::array<Key, 3>> faceEdges;
  std::vector<long> faceMates;

  bool operator==(const IncidenceRecord& o) const {
    return vertexEdges == o.vertexEdges && edgeFaces == o.edgeFaces && faceEdges == o.faceEdges &&
           faceMates == o.faceMates;
  }
};

IncidenceRecord referenceIncidences(const TetMesh& mesh) {
  using Key = IncidenceRecord::Key;
  IncidenceRecord r;
  r.faceEdges.assign(4 * mesh.tets.size(), {Key(-1, -1), Key(-1, -1), Key(-1, -1)});
  r.faceMates.assign(4 * mesh.tets.size(), -1);
  std::set<Key> made;
  std::vector<char> done(mesh.tets.size(), 0);
  std::deque<const Tet*> queue = {mesh.tets[0]};
  while (!queue.empty()) {
    const Tet* t = queue.front();
    queue.pop_front();
    if (done[t->index]) continue;
    done[t->index] = 1;
    for (int j = 0; j < 4; ++j) {
      const long hf = 4L * t->index + j;
      const Vertex* a[3] = {t->verts[FACE_VERTS[j][0]], t->verts[FACE_VERTS[j][1]], t->verts[FACE_VERTS[j][2]]};
      for (int e = 0; e < 3; ++e) {
        const Key he(a[e]->index, a[(e + 1) % 3]->index);
        const Key mate(he.second, he.first);
        for (const Key& k : {he, mate}) {
          if (made.insert(k).second) r.vertexEdges[k.first].push_back(k);
        }
        r.faceEdges[hf][e] = he;
        r.edgeFaces[he].push_back(hf);
      }
      if (const Tet* o = t->tets[j]) {
        for (int m = 0; m < 4; ++m) {
          if (o->verts[m] != a[0] && o->verts[m] != a[1] && o->verts[m] != a[2]) {
            r.faceMates[hf] = 4L * o->index + m;
            break;
          }
        }
      }
    }
    for (const Tet* o : t->tets) {
      if (o != nullptr) queue.push_back(o);
    }
  }
  return r;
}

// extra: corners of tets that are not in the mesh's vertex list.
IncidenceRecord builtIncidences(TetMesh& mesh, const std::vector<Vertex*>& extra = {}) {
  using Key = IncidenceRecord::Key;
  auto keyOf = [](const HalfEdge* he) { return Key(he->mate->vertex->index, he->vertex->index); };
  IncidenceRecord r;
  std::vector<Vertex*> all = mesh.verts;
  all.insert(all.end(), extra.begin(), extra.end());
  for (const Vertex* v : all) {
    for (const HalfEdge* he : v->halfEdges) r.vertexEdges[v->index].push_back(keyOf(he));
  }
  for (const auto& [key, he] : mesh.halfEdges) {
    EXPECT_EQ(keyOf(he), key);
    if (mesh.halfFacesOf(he).empty()) continue;
    for (const HalfFace* hf : mesh.halfFacesOf(he)) r.edgeFaces[key].push_back(hf - mesh.halfFaces);
  }
  r.faceEdges.assign(4 * mesh.tets.size(), {Key(-1, -1), Key(-1, -1), Key(-1, -1)});
  r.faceMates.assign(4 * mesh.tets.size(), -1);
  for (size_t k = 0; k < 4 * mesh.tets.size(); ++k) {
    const HalfFace& hf = mesh.halfFaces[k];
    if (hf.hasHalfEdges()) {
      for (int e = 0; e < 3; ++e) r.faceEdges[k][e] = keyOf(mesh.halfEdgeOf(&hf, e));
    }
    if (hf.mate != nullptr) r.faceMates[k] = hf.mate - mesh.halfFaces;
  }
  return r;
}

// Tets of a Kuhn grid re-created in a shuffled order with rotated corners, plus a second grid
// apart from the first that the breadth-first pass never reaches.
void addShuffledGrids(TetMesh& mesh, int nx, int ny, int nz) {
  TetMesh source;
  MeshFixtures::addKuhnGrid(source, nx, ny, nz);
  std::vector<Vertex*> copies;
  for (const Vertex* v : source.verts) copies.push_back(makeVertex(v->pos.x, v->pos.y, v->pos.z));
  std::vector<std::array<int, 4>> quads;
  for (const Tet* t : source.tets) {
    quads.push_back({t->verts[0]->index, t->verts[1]->index, t->verts[2]->index, t->verts[3]->index});
  }
  std::mt19937 random(7);
  std::shuffle(quads.begin(), quads.end(), random);
  for (size_t i = 0; i < quads.size(); ++i) {
    std::array<int, 4> q = quads[i];
    // An even permutation keeps the orientation.
    if (i % 3 == 1) q = {q[1], q[2], q[0], q[3]};
    if (i % 3 == 2) q = {q[0], q[2], q[3], q[1]};
    mesh.createTet(copies[q[0]], copies[q[1]], copies[q[2]], copies[q[3]], 0);
  }
  TetMesh apart;
  MeshFixtures::addKuhnGrid(apart, 2, 1, 1, 1.0);
  std::vector<Vertex*> far;
  for (const Vertex* v : apart.verts) far.push_back(makeVertex(v->pos.x + 10, v->pos.y, v->pos.z));
  for (const Tet* t : apart.tets) {
    mesh.createTet(far[t->verts[0]->index], far[t->verts[1]->index], far[t->verts[2]->index],
                   far[t->verts[3]->index], 0);
  }
}

// The incidence build on a thread count, with what it printed.
struct IncidenceRun {
  std::string out;
  std::string err;
};

IncidenceRun runIncidences(TetMesh& mesh, int threads, bool verbose = true) {
  IncidenceRun run;
  testing::internal::CaptureStderr();
  run.out = captureStdout([&] { mesh.constructBottomUpIncidences(verbose, threads); });
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// The half-edges' keys in the order of their addresses, which is the order they were made in
// while they all fit in one block of the mesh's store.
std::vector<IncidenceRecord::Key> keysInMemoryOrder(const TetMesh& mesh) {
  std::vector<std::pair<const HalfEdge*, IncidenceRecord::Key>> byAddress;
  for (const auto& [key, he] : mesh.halfEdges) byAddress.emplace_back(he, key);
  std::sort(byAddress.begin(), byAddress.end(), [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
  std::vector<IncidenceRecord::Key> keys;
  for (const auto& entry : byAddress) keys.push_back(entry.second);
  return keys;
}

// The order the build must make the half-edges in: the tets the breadth-first pass reaches, in
// index order, each face slot and entry in turn; a pair not met before makes the half-edge in the
// direction met, then its mate.
std::vector<IncidenceRecord::Key> referenceCreationOrder(const TetMesh& mesh) {
  using Key = IncidenceRecord::Key;
  std::vector<char> reached(mesh.tets.size(), 0);
  std::deque<const Tet*> queue = {mesh.tets[0]};
  while (!queue.empty()) {
    const Tet* t = queue.front();
    queue.pop_front();
    if (reached[t->index]) continue;
    reached[t->index] = 1;
    for (const Tet* o : t->tets) {
      if (o != nullptr) queue.push_back(o);
    }
  }
  std::set<Key> made;
  std::vector<Key> order;
  for (const Tet* t : mesh.tets) {
    if (!reached[t->index]) continue;
    for (int j = 0; j < 4; ++j) {
      for (int e = 0; e < 3; ++e) {
        const Key he(t->verts[FACE_VERTS[j][e]]->index, t->verts[FACE_VERTS[j][(e + 1) % 3]]->index);
        if (!made.insert(he).second) continue;
        order.push_back(he);
        if (made.insert(Key(he.second, he.first)).second) order.emplace_back(he.second, he.first);
      }
    }
  }
  return order;
}

constexpr int kThreadCounts[] = {1, 4};

TEST(AdjacencyTest, IncidencesFollowTheBreadthFirstRule) {
  struct Build {
    const char* name;
    std::function<void(TetMesh&)> build;
  };
  const Build builds[] = {
      {"Grid", [](TetMesh& m) { MeshFixtures::addKuhnGrid(m, 3, 4, 5); }},
      {"ShuffledGrids", [](TetMesh& m) { addShuffledGrids(m, 3, 4, 5); }},
      {"TwoTets", [](TetMesh& m) { MeshFixtures::addTwoTets(m); }},
      // More vertices than one task of the per-vertex build takes.
      {"LargeShuffledGrids", [](TetMesh& m) { addShuffledGrids(m, 10, 10, 10); }},
      // Every tets list holds its vertex's tets, but not in index order, so the build reads the
      // lists themselves rather than its own table of the corners.
      {"TetListsOutOfIndexOrder",
       [](TetMesh& m) {
         addShuffledGrids(m, 4, 3, 3);
         for (Vertex* v : m.verts) std::reverse(v->tets.begin(), v->tets.end());
       }},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    IncidenceRun firstRun;
    std::vector<IncidenceRecord::Key> firstOrder;
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      QuietMesh mesh;
      b.build(*mesh);
      captureStdout([&] { mesh->constructFaces(); });
      const IncidenceRun run = runIncidences(*mesh, threads);
      EXPECT_TRUE(referenceIncidences(*mesh) == builtIncidences(*mesh));
      const std::vector<IncidenceRecord::Key> order = keysInMemoryOrder(*mesh);
      if (mesh->halfEdges.size() < 4096) {
        EXPECT_TRUE(order == referenceCreationOrder(*mesh));
      }
      if (threads == kThreadCounts[0]) {
        firstRun = run;
        firstOrder = order;
        continue;
      }
      EXPECT_EQ(run.out, firstRun.out);
      EXPECT_EQ(run.err, firstRun.err);
      if (mesh->halfEdges.size() < 4096) {
        EXPECT_TRUE(order == firstOrder);
      }
    }
  }
}

// Tets may name vertices whose lists do not know them: a vertex outside verts, or a corner
// whose tet list lost the tet. The incidences must still follow the breadth-first rule.
TEST(AdjacencyTest, IncidencesFollowTheRuleForVerticesOutsideTheirLists) {
  for (const int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    {
      SCOPED_TRACE("CornerMissingFromItsTetList");
      QuietMesh mesh;
      MeshFixtures::addTwoTets(*mesh);
      mesh->verts[4]->tets.clear();
      runIncidences(*mesh, threads);
      EXPECT_TRUE(referenceIncidences(*mesh) == builtIncidences(*mesh));
      EXPECT_EQ(mesh->verts[4]->halfEdges.size(), 3u);
    }
    {
      SCOPED_TRACE("CornerOutsideVerts");
      QuietMesh mesh;
      MeshFixtures::addTwoTets(*mesh);
      Vertex outside(MeshFixtures::kMaterialCount);
      outside.pos = Vector3(1, 1, 1);
      mesh->tets[1]->verts[3] = &outside;
      outside.tets.push_back(mesh->tets[1]);
      runIncidences(*mesh, threads);
      EXPECT_TRUE(referenceIncidences(*mesh) == builtIncidences(*mesh, {&outside}));
      EXPECT_EQ(mesh->halfEdges.begin()->first.first, -1);
      EXPECT_EQ(mesh->halfEdges.count({-1, 1}), 1u);
      EXPECT_EQ(outside.halfEdges.size(), 3u);
    }
    {
      // A list holding a tet twice, or a tet without the vertex, adds no half-face.
      SCOPED_TRACE("ListsWithExtraEntries");
      QuietMesh mesh;
      MeshFixtures::addKuhnGrid(*mesh, 2, 2, 2);
      captureStdout([&] { mesh->constructFaces(); });
      mesh->verts[0]->tets.push_back(mesh->verts[0]->tets[0]);
      Tet* stranger = nullptr;
      for (Tet* t : mesh->tets) {
        if (std::find(t->verts, t->verts + 4, mesh->verts[1]) == t->verts + 4) stranger = t;
      }
      ASSERT_NE(stranger, nullptr);
      mesh->verts[1]->tets.push_back(stranger);
      runIncidences(*mesh, threads);
      EXPECT_TRUE(referenceIncidences(*mesh) == builtIncidences(*mesh));
    }
  }
}

// The first tet's search for its neighbour fails, as the shared corner's list lost the second
// tet, and the second tet's search links both: a link into a tet that came earlier.
TEST(AdjacencyTest, BottomUpFillLinksIntoAnEarlierTet) {
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    QuietMesh mesh;
    MeshFixtures::addTwoTets(*mesh);
    std::vector<Tet*>& shared = mesh->tets[0]->verts[1]->tets;
    shared.erase(std::find(shared.begin(), shared.end(), mesh->tets[1]));
    mesh->constructBottomUpIncidences(false, threads);
    EXPECT_EQ(mesh->tets[0]->tets[0], mesh->tets[1]);
    EXPECT_EQ(mesh->halfFaceOf(mesh->tets[0], 0)->mate, mesh->halfFaceOf(mesh->tets[1], 3));
    EXPECT_EQ(mesh->halfFaceOf(mesh->tets[1], 3)->mate, mesh->halfFaceOf(mesh->tets[0], 0));
    EXPECT_TRUE(referenceIncidences(*mesh) == builtIncidences(*mesh));
  }
}

// The record pass on its own, for the neighbour states constructFaces never leaves behind.
TEST(AdjacencyTest, FewerRecordsThanCountedWarnsAndKeepsTheRecords) {
  QuietMesh mesh;
  MeshFixtures::addUnitTet(*mesh);
  mesh->faces.assign(6, nullptr);
  EXPECT_EQ(captureStdout([&] { detail::makeFaceRecords(*mesh, 6); }),
            "WARNING: face_count(4) differs from nFaces(6)\n");
  ASSERT_EQ(mesh->faces.size(), 4u);
  for (const Face* face : mesh->faces) EXPECT_NE(face, nullptr);
}

using AdjacencyDeathTest = testing::Test;

TEST(AdjacencyDeathTest, ThirdTetOnATriangleEndsTheRun) {
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        TetMesh mesh;
        MeshFixtures::addThreeTetsOnOneTriangle(mesh);
        mesh.constructFaces();
      },
      testing::ExitedWithCode(exitCode(ExitStatus::OverwrittenFace)),
      "Faces with 3\\+ adjacent tets: 1\n"
      "overwriting a tet!! Aborting.\n"
      "The three tets that share this face are: \n"
      "Tet1 \\(0x[0-9a-f]+\\): \\{v1\\(0\\), v2\\(0\\), v3\\(0\\), v4\\(0\\)\\}  parent = -1\n"
      "Tet2 \\(0x[0-9a-f]+\\): \\{v1\\(0\\), v2\\(0\\), v3\\(0\\), v4\\(0\\)\\} parent = -1\n"
      "Tet3 \\(0x[0-9a-f]+\\): v1\\(0\\), v2\\(0\\), v3\\(0\\), v4\\(0\\)\\} parent = -1\n$");
}

struct FatalCase {
  const char* name;
  void (*build)(TetMesh&);
  ExitStatus status;
  const char* message;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

const FatalCase kFatalCases[] = {
    {"RepeatedCorner",
     [](TetMesh& m) {
       Vertex* a = makeVertex(0, 0, 0);
       m.createTet(a, makeVertex(1, 0, 0), a, makeVertex(0, 0, 1), 0);
     },
     ExitStatus::DegenerateTet, "Degenerate Tet found while building adjacency. Terminating.\n$"},
    {"DegenerateTetAfterAGoodOne",
     [](TetMesh& m) {
       Tet* t = MeshFixtures::addUnitTet(m);
       m.createTet(t->verts[1], t->verts[2], t->verts[2], makeVertex(1, 1, 1), 0);
     },
     ExitStatus::DegenerateTet, "Degenerate Tet found while building adjacency. Terminating.\n$"},
    {"SameFourCorners",
     [](TetMesh& m) {
       Tet* t = MeshFixtures::addUnitTet(m);
       m.createTet(t->verts[1], t->verts[0], t->verts[3], t->verts[2], 0);
     },
     ExitStatus::DuplicateTet, "HUGE PROBLEM building adjacency. Two tets share all four faces!!\n$"},
};

class FatalMeshTest : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalMeshTest, ConstructFacesEndsTheRun) {
  const FatalCase& c = GetParam();
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        TetMesh mesh;
        c.build(mesh);
        mesh.constructFaces();
      },
      testing::ExitedWithCode(exitCode(c.status)), c.message);
}

INSTANTIATE_TEST_SUITE_P(AdjacencyDeathTest, FatalMeshTest, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase>& param) { return param.param.name; });

TEST(AdjacencyDeathTest, NeighbourNotPointingBackEndsTheRun) {
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        TetMesh mesh;
        MeshFixtures::addTwoTets(mesh);
        mesh.tets[0]->tets[0] = mesh.tets[1];  // one-sided link
        mesh.faces.assign(7, nullptr);
        detail::makeFaceRecords(mesh, 7);
      },
      testing::ExitedWithCode(exitCode(ExitStatus::BadSharedFace)),
      "^BAD SHARED FACE\nt1 = 0\nt2 = 1\nt1 verts: \\[0, 1, 2, 3\\]\nt2 verts: \\[1, 2, 3, 4\\]\n"
      "tets around t1: \\[1, -1, -1, -1\\]\ntets around t2: \\[-1, -1, -1, -1\\]\n\n$");
}

TEST(AdjacencyDeathTest, MoreRecordsThanCountedEndsTheRun) {
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        TetMesh mesh;
        MeshFixtures::addUnitTet(mesh);
        mesh.faces.assign(3, nullptr);
        detail::makeFaceRecords(mesh, 3);
      },
      testing::ExitedWithCode(exitCode(ExitStatus::FaceCountMismatch)),
      "^PROBLEM with Face Adjacency Construction\n$");
}

// --- The per-vertex sweep and its fallbacks, against plain implementations of the rules -------

// Triangle counts straight from the corners, as sorted index triples in a map.

// What constructFaces leaves behind, in plain values: every tet's neighbours (as pointers) and
// record positions, and every record's fields with the normal's bits.
struct AdjacencySnapshot {
  std::vector<std::array<const Tet*, 4>> neighbours;
  std::vector<std::array<int, 4>> recordOf;
  std::vector<std::array<int32_t, 7>> records;
  std::vector<std::array<uint64_t, 3>> normals;
};

std::array<uint64_t, 3> normalBits(const Vector3& n) {
  std::array<uint64_t, 3> bits;
  std::memcpy(&bits[0], &n.x, 8);
  std::memcpy(&bits[1], &n.y, 8);
  std::memcpy(&bits[2], &n.z, 8);
  return bits;
}

void addRecord(AdjacencySnapshot& s, const Face& face) {
  s.records.push_back({face.faceIndex[0], face.faceIndex[1], face.tets[0], face.tets[1], face.verts[0],
                       face.verts[1], face.verts[2]});
  s.normals.push_back(normalBits(face.normal));
}

AdjacencySnapshot snapshotOf(const TetMesh& mesh) {
  AdjacencySnapshot s;
  std::map<const Face*, int> position;
  for (const Face* face : mesh.faces) {
    position[face] = static_cast<int>(position.size());
    addRecord(s, *face);
  }
  for (const Tet* t : mesh.tets) {
    std::array<const Tet*, 4> links;
    std::array<int, 4> records;
    for (int f = 0; f < 4; ++f) {
      links[f] = t->tets[f];
      records[f] = mesh.faceOf(t, f) != nullptr ? position.at(mesh.faceOf(t, f)) : -1;
    }
    s.neighbours.push_back(links);
    s.recordOf.push_back(records);
  }
  return s;
}

const Vector3& rootPos(const Vertex* v) {
  while (v->snappedTo != nullptr) v = v->snappedTo;
  return v->pos;
}

// The neighbour walk, the record pass and the normals written out plainly from their rules, on
// copies of the links, for meshes that none of the fatal conditions applies to.
AdjacencySnapshot walkedAdjacency(const TetMesh& mesh) {
  const size_t n = mesh.tets.size();
  std::map<const Tet*, size_t> positionOf;
  for (size_t i = 0; i < n; ++i) positionOf[mesh.tets[i]] = i;
  AdjacencySnapshot s;
  s.neighbours.assign(n, {nullptr, nullptr, nullptr, nullptr});
  s.recordOf.assign(n, {-1, -1, -1, -1});
  size_t nFaces = 0;
  for (size_t i = 0; i < n; ++i) {
    const Tet* t = mesh.tets[i];
    for (int f = 0; f < 4; ++f) {
      if (s.neighbours[i][f] != nullptr) continue;
      const Vertex* a = t->verts[(f + 1) % 4];
      const Vertex* b = t->verts[(f + 2) % 4];
      const Vertex* c = t->verts[(f + 3) % 4];
      ++nFaces;
      for (const Tet* o : a->tets) {
        if (o == nullptr || o == t) continue;
        int shared = 0;
        int m = -1;
        for (int q = 0; q < 4; ++q) {
          const bool among = o->verts[q] == a || o->verts[q] == b || o->verts[q] == c;
          if (among) ++shared;
          if (!among && m < 0) m = q;
        }
        if (shared < 3) continue;
        s.neighbours[i][f] = o;
        s.neighbours[positionOf.at(o)][m] = t;
        break;
      }
    }
  }
  std::vector<Face> records;
  for (size_t i = 0; i < n && records.size() < nFaces; ++i) {
    const Tet* t = mesh.tets[i];
    for (int f = 0; f < 4 && records.size() < nFaces; ++f) {
      const Tet* o = s.neighbours[i][f];
      if (o != nullptr && s.recordOf[i][f] >= 0) continue;
      Face face;
      face.tets[0] = o != nullptr ? t->index : static_cast<int32_t>(i);
      face.faceIndex[0] = f;
      for (int c = 0; c < 3; ++c) face.verts[c] = t->verts[(f + 1 + c) % 4]->index;
      if (o != nullptr) {
        const size_t oi = positionOf.at(o);
        int m = -1;
        for (int q = 0; q < 4; ++q) {
          if (s.neighbours[oi][q] == t) m = q;
        }
        face.tets[1] = o->index;
        face.faceIndex[1] = m;
        s.recordOf[oi][m] = static_cast<int>(records.size());
      }
      s.recordOf[i][f] = static_cast<int>(records.size());
      records.push_back(face);
    }
  }
  for (Face& face : records) {
    const Vector3& p0 = rootPos(mesh.verts[face.verts[0]]);
    const Vector3& p1 = rootPos(mesh.verts[face.verts[1]]);
    const Vector3& p2 = rootPos(mesh.verts[face.verts[2]]);
    Vector3 normal = normalize((p1 - p0).cross(p2 - p0));
    const Vector3 centroid = (p0 + p1 + p2) * (1.0 / 3.0);
    const Vector3& d = rootPos(mesh.tets[face.tets[0]]->verts[face.faceIndex[0]]);
    if ((d - centroid).dot(normal) > 0) normal = Vector3(-normal.x, -normal.y, -normal.z);
    face.normal = normal;
    addRecord(s, face);
  }
  return s;
}

void expectSameAdjacency(const AdjacencySnapshot& actual, const AdjacencySnapshot& expected) {
  ASSERT_EQ(actual.records.size(), expected.records.size());
  for (size_t k = 0; k < expected.records.size(); ++k) {
    EXPECT_EQ(actual.records[k], expected.records[k]) << "record " << k;
    EXPECT_EQ(actual.normals[k], expected.normals[k]) << "normal of record " << k;
  }
  EXPECT_EQ(actual.neighbours, expected.neighbours);
  EXPECT_EQ(actual.recordOf, expected.recordOf);
}

// A 3 x 2 x 2 grid whose tets and vertices are listed in a shuffled order, so that neither the
// tet order nor the vertex order follows the lattice, with one vertex moved through a snap.
void addShuffledGrid(TetMesh& mesh, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& /*other*/) {
  MeshFixtures::addKuhnGrid(mesh, 3, 2, 2, 0.7);
  std::mt19937 random(11);
  std::shuffle(mesh.tets.begin(), mesh.tets.end(), random);
  for (size_t i = 0; i < mesh.tets.size(); ++i) mesh.tets[i]->index = static_cast<int32_t>(i);
  std::shuffle(mesh.verts.begin(), mesh.verts.end(), random);
  for (size_t i = 0; i < mesh.verts.size(); ++i) mesh.verts[i]->index = static_cast<int32_t>(i);
  extras.push_back(std::unique_ptr<Vertex>(makeVertex(0.31, 0.77, 0.05)));
  mesh.verts[5]->snappedTo = extras.back().get();
}

// A grid whose tets and lists are in creation order, so that each vertex's list holds its tets in
// tet order; big enough for several tasks of the threaded build.
void addGridInCreationOrder(TetMesh& mesh) { MeshFixtures::addKuhnGrid(mesh, 14, 13, 12, 0.5); }

struct SweepCase {
  const char* name;
  // Builds the mesh; extras holds vertices and tets the mesh must not own.
  void (*build)(TetMesh& mesh, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other);
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

// Meshes that constructFaces finishes on: with exact tables (the sweep's own path) and with each
// kind of inexact vertex list (the fallback), which the walk may then read differently.
const SweepCase kSweepCases[] = {
    {"ShuffledGrid", addShuffledGrid},
    {"LargeShuffledGrid",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh&) {
       // More vertices than one task of the threaded sweep takes, so that triangles are counted
       // by different tasks and a tet's links are written from more than one of them.
       MeshFixtures::addKuhnGrid(m, 14, 13, 12, 0.5);
       std::mt19937 random(5);
       std::shuffle(m.verts.begin(), m.verts.end(), random);
       for (size_t i = 0; i < m.verts.size(); ++i) m.verts[i]->index = static_cast<int32_t>(i);
     }},
    {"FanAroundOneEdge",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh&) {
       // 150 tets around the axis from a to b: a's group holds hundreds of triangles.
       Vertex* a = makeVertex(0, 0, -1);
       Vertex* b = makeVertex(0, 0, 1);
       constexpr int kRing = 150;
       std::vector<Vertex*> ring;
       for (int i = 0; i < kRing; ++i) {
         const double angle = 2 * M_PI * i / kRing;
         ring.push_back(makeVertex(std::cos(angle), std::sin(angle), 0.1 * (i % 3)));
       }
       for (int i = 0; i < kRing; ++i) m.createTet(a, b, ring[i], ring[(i + 1) % kRing], 0);
     }},
    {"VertexWithoutTets",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       Vertex* lone = makeVertex(9, 9, 9);
       lone->index = static_cast<int32_t>(m.verts.size());
       m.verts.push_back(lone);
     }},
    {"TetListedTwice",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       m.verts[3]->tets.push_back(m.verts[3]->tets.front());
     }},
    {"NullInList",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       m.verts[4]->tets.insert(m.verts[4]->tets.begin() + 1, nullptr);
     }},
    {"TetMissingFromAList",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       // The walk from this vertex no longer finds the tet: its triangles there get counted twice.
       Vertex* v = m.tets[0]->verts[1];
       v->tets.erase(std::find(v->tets.begin(), v->tets.end(), m.tets[0]));
     }},
    {"TetListedAtAVertexItLacks",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       const Tet* t = m.tets[2];
       for (Vertex* v : m.verts) {
         if (std::find(std::begin(t->verts), std::end(t->verts), v) == std::end(t->verts)) {
           v->tets.push_back(m.tets[2]);
           break;
         }
       }
     }},
    {"TetOfAnotherMeshInAList",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       m.verts[0]->tets.push_back(MeshFixtures::addUnitTet(other));
     }},
    // The next three keep the number of listings right, so only the entries themselves tell.
    {"TetListedTwiceAndAnotherMissing",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       m.verts[3]->tets.push_back(m.verts[3]->tets.front());
       m.verts[8]->tets.pop_back();
     }},
    {"TetAtAVertexItLacksAndMissingFromItsOwn",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       Tet* t = m.tets[4];
       Vertex* own = t->verts[2];
       own->tets.erase(std::find(own->tets.begin(), own->tets.end(), t));
       for (Vertex* v : m.verts) {
         if (std::find(std::begin(t->verts), std::end(t->verts), v) == std::end(t->verts)) {
           v->tets.push_back(t);
           break;
         }
       }
     }},
    {"TetOfAnotherMeshInPlaceOfOne",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       m.verts[0]->tets.back() = MeshFixtures::addUnitTet(other);
     }},
    // Lists in tet order except where the case changes them: the changed lists must be told
    // apart from the rest, whether they still hold the right tets or not.
    {"OneListOutOfTetOrder",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh&) {
       addGridInCreationOrder(m);
       std::reverse(m.verts[700]->tets.begin(), m.verts[700]->tets.end());
       std::swap(m.verts[3]->tets.front(), m.verts[3]->tets.back());
     }},
    {"ForeignTetInPlaceInAnOrderedList",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh& other) {
       addGridInCreationOrder(m);
       m.verts[900]->tets[2] = MeshFixtures::addUnitTet(other);
     }},
    {"TetsTradedBetweenOrderedLists",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh&) {
       // Two far apart vertices give each other one of their tets: every list keeps its length,
       // and every tet stays listed four times.
       addGridInCreationOrder(m);
       std::vector<Tet*>& first = m.verts.front()->tets;
       std::vector<Tet*>& last = m.verts.back()->tets;
       std::swap(first.back(), last.front());
     }},
    {"NeighboursHiddenFromTheCornerTheWalkStartsAt",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>&, TetMesh&) {
       // Two tets on a triangle whose walks both start at the same corner v; v's list holds two
       // tets without v in their places instead, so every list keeps its length. The walk finds
       // neither side of the triangle, and the build must follow it.
       addGridInCreationOrder(m);
       for (Tet* t : m.tets) {
         for (int f = 0; f < 4; ++f) {
           Vertex* v = t->verts[(f + 1) % 4];
           for (Tet* o : v->tets) {
             if (o == t) continue;
             int shared = 0;
             int slot = -1;
             for (int s = 0; s < 4; ++s) {
               const bool on = o->verts[s] == t->verts[(f + 1) % 4] || o->verts[s] == t->verts[(f + 2) % 4] ||
                               o->verts[s] == t->verts[(f + 3) % 4];
               shared += on ? 1 : 0;
               if (!on) slot = s;
             }
             if (shared != 3 || o->verts[(slot + 1) % 4] != v) continue;
             std::vector<Tet*> strangers;
             for (Tet* u : m.tets) {
               if (strangers.size() < 2 && std::find(std::begin(u->verts), std::end(u->verts), v) == std::end(u->verts)) {
                 strangers.push_back(u);
               }
             }
             *std::find(v->tets.begin(), v->tets.end(), t) = strangers[0];
             *std::find(v->tets.begin(), v->tets.end(), o) = strangers[1];
             return;
           }
         }
       }
       FAIL() << "no triangle whose two walks start at one corner";
     }},
    {"TetIndicesSwapped",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       std::swap(m.tets[1]->index, m.tets[6]->index);
     }},
    {"VertexIndexOffItsPosition",
     [](TetMesh& m, std::vector<std::unique_ptr<Vertex>>& extras, TetMesh& other) {
       addShuffledGrid(m, extras, other);
       // Still distinct from every other index, so the records name the same triangles.
       Vertex* lone = makeVertex(9, 9, 9);
       lone->index = static_cast<int32_t>(m.verts.size());
       m.verts.push_back(lone);
       std::swap(m.verts[2], m.verts.back());
       std::swap(m.verts[2]->index, m.verts.back()->index);
       m.verts.back()->index = 2;
     }},
};

class FaceSweepTest : public testing::TestWithParam<SweepCase> {};

TEST_P(FaceSweepTest, ConstructFacesFollowsTheWalkAndCountsLikeAPlainCount) {
  QuietMesh mesh;
  QuietMesh other;
  std::vector<std::unique_ptr<Vertex>> extras;
  GetParam().build(*mesh, extras, *other);
  const detail::FaceShareCounts plain = plainShareCounts(*mesh);
  const detail::FaceShareCounts counts = detail::countSharedFaces(*mesh);
  EXPECT_EQ(counts.once, plain.once);
  EXPECT_EQ(counts.twice, plain.twice);
  EXPECT_EQ(counts.more, 0u);
  const AdjacencySnapshot expected = walkedAdjacency(*mesh);
  // Twice, the second time over the first build's links and records.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::string out = captureStdout([&] { mesh->constructFaces(); });
    EXPECT_EQ(out.rfind("Faces with 1 adjacent tet  : " + std::to_string(plain.once) + "\n", 0), 0u) << out;
    expectSameAdjacency(snapshotOf(*mesh), expected);
  }
  // On several threads, and without records: the same neighbours and messages, over the links
  // and records of the builds before, and over links that name wrong tets on every side.
  const std::string serialOut = captureStdout([&] { mesh->constructFaces(); });
  for (const bool scrambled : {false, true}) {
    for (const TetMesh::FaceBuild build : {TetMesh::FaceBuild{4, true}, TetMesh::FaceBuild{4, false},
                                           TetMesh::FaceBuild{1, false}, TetMesh::FaceBuild{3, true}}) {
      SCOPED_TRACE(testing::Message() << build.threads << " threads, records " << build.records << ", scrambled "
                                      << scrambled);
      if (scrambled) {
        const size_t count = mesh->tets.size();
        for (size_t i = 0; i < count; ++i) {
          for (size_t s = 0; s < 4; ++s) mesh->tets[i]->tets[s] = mesh->tets[(i + s + 1) % count];
        }
      }
      EXPECT_EQ(captureStdout([&] { mesh->constructFaces(build); }), serialOut);
      const AdjacencySnapshot built = snapshotOf(*mesh);
      if (build.records) {
        expectSameAdjacency(built, expected);
      } else {
        EXPECT_TRUE(mesh->faces.empty());
        EXPECT_EQ(built.neighbours, expected.neighbours);
        for (const auto& slots : built.recordOf) EXPECT_EQ(slots, (std::array<int, 4>{-1, -1, -1, -1}));
      }
    }
  }
  for (Vertex* v : mesh->verts) v->snappedTo = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Meshes, FaceSweepTest, testing::ValuesIn(kSweepCases),
                         [](const testing::TestParamInfo<SweepCase>& param) { return param.param.name; });

// Random tets with four distinct corners on a dozen vertices: triangles in one, two, three and
// more tets, and tets on the same four corners, with exact tables and with each kind of inexact
// list, counted against the plain count.
TEST(AdjacencyTest, SweepCountsMatchAPlainCountOnCrowdedTriangles) {
  using Spoil = void (*)(TetMesh&, TetMesh&);
  const std::pair<const char*, Spoil> spoils[] = {
      {"Exact", [](TetMesh&, TetMesh&) {}},
      {"Duplicate", [](TetMesh& m, TetMesh&) { m.verts[7]->tets.push_back(m.verts[7]->tets[0]); }},
      {"Null", [](TetMesh& m, TetMesh&) { m.verts[2]->tets.push_back(nullptr); }},
      {"Missing", [](TetMesh& m, TetMesh&) { m.verts[5]->tets.pop_back(); }},
      {"Foreign", [](TetMesh& m, TetMesh& other) { m.verts[1]->tets.push_back(MeshFixtures::addUnitTet(other)); }},
      {"Lacking",
       [](TetMesh& m, TetMesh&) {
         for (Tet* t : m.tets) {
           if (std::find(std::begin(t->verts), std::end(t->verts), m.verts[0]) == std::end(t->verts)) {
             m.verts[0]->tets.push_back(t);
             break;
           }
         }
       }},
  };
  for (const auto& spoil : spoils) {
    SCOPED_TRACE(spoil.first);
    QuietMesh mesh;
    QuietMesh other;
    std::vector<Vertex*> pool;
    for (int i = 0; i < 12; ++i) pool.push_back(makeVertex(i, i * i, 1));
    std::mt19937 random(9);
    for (int t = 0; t < 300; ++t) {
      std::vector<Vertex*> corners = pool;
      std::shuffle(corners.begin(), corners.end(), random);
      mesh->createTet(corners[0], corners[1], corners[2], corners[3], 0);
    }
    spoil.second(*mesh, *other);
    const detail::FaceShareCounts expected = plainShareCounts(*mesh);
    const detail::FaceShareCounts counts = detail::countSharedFaces(*mesh);
    EXPECT_EQ(counts.once, expected.once);
    EXPECT_EQ(counts.twice, expected.twice);
    EXPECT_EQ(counts.more, expected.more);
    EXPECT_GT(expected.more, 0u);
  }
}

// A triangle in three tets found by the sweep: the walk takes over and ends the run as it would
// on its own, with the same dump, whichever tet comes first.
TEST(AdjacencyDeathTest, ThirdTetFoundBySweepEndsTheRunAsTheWalkDoes) {
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        TetMesh mesh;
        MeshFixtures::addKuhnGrid(mesh, 2, 1, 1);
        const Tet* t = mesh.tets[3];
        mesh.createTet(t->verts[1], t->verts[2], t->verts[3], makeVertex(5, 5, 5), 0);
        mesh.constructFaces();
      },
      testing::ExitedWithCode(exitCode(ExitStatus::OverwrittenFace)),
      "Faces with 3\\+ adjacent tets: 1\noverwriting a tet!! Aborting.\n");
}

}  // namespace
