// The improvement stage on small meshes built in code: smoothing, flips, what must stay where it
// is, and property checks recomputed without the stage's own code.
#include "improve/Improvement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "improve/ImprovementDetail.h"
#include "improve/InterfaceGeometry.h"
#include "improve/TetQuality.h"
#include "tests/improve/ImproveFixtures.h"
#include "tests/support/MeshChecks.h"
#include "tests/support/MesherFixtures.h"

namespace {

using ImproveFixtures::angleRange;
using ImproveFixtures::labelVolume;

// Runs the improvement stage on small tet meshes and compares the outcome with a copy taken
// beforehand, since the mesh is changed in place. Most of the larger tests jitter a Kuhn grid,
// call improveMesh, then check validity, worst quality, angles and what had to stay put. The flip
// and classification tests go one level lower: they wrap a mesh in a WorkMesh and call flipPass or
// classifyVertices alone, and the flip tests write the result back before checking it. Comparisons
// by vertex index rely on the stage keeping the number and order of the points.
double worstQuality(const IndexedTetMesh& mesh) {
  // Starting at 1.0 caps the result there, and it is also what a mesh without tets returns.
  double worst = 1.0;
  for (const auto& c : mesh.tets) {
    worst = std::min(worst, tetQuality(mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]));
  }
  return worst;
}

// Triangles between tets of two labels, as sorted corner triples.
std::set<std::array<int32_t, 3>> interfaceTriangles(const IndexedTetMesh& mesh) {
  std::multiset<std::pair<std::array<int32_t, 3>, int32_t>> faces;
  std::set<std::array<int32_t, 3>> result;
  // Maps a triangle to the labels of the tets that have it as a face. Neighbours with the same
  // label collapse to one entry, so only a triangle between two materials ends up with more than
  // one; a triangle on the outer boundary has a single label and is left out.
  std::map<std::array<int32_t, 3>, std::set<int32_t>> labels;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    for (int skip = 0; skip < 4; ++skip) {
      std::array<int32_t, 3> f{};
      int n = 0;
      for (int i = 0; i < 4; ++i) {
        if (i != skip) f[n++] = mesh.tets[t][i];
      }
      // Two tets list their common triangle in different corner orders, and sorting gives both the
      // same key. Tets {0, 1, 2, 3} and {1, 0, 2, 4} both yield {0, 1, 2}.
      std::sort(f.begin(), f.end());
      labels[f].insert(mesh.labels[t]);
    }
  }
  for (const auto& [f, set] : labels) {
    if (set.size() > 1) result.insert(f);
  }
  return result;
}

// Expects the tets to fill `box` completely, so it suits the full grids but not the small
// hand-made shapes further down, which compare with their own state before the pass.
void expectValidConformingMesh(const IndexedTetMesh& mesh, const BoundingBox& box) {
  const MeshChecks::SoupStats s = MeshChecks::analyse(ImproveFixtures::toSoup(mesh), box, 1e-12);
  EXPECT_EQ(s.inverted, 0u);
  EXPECT_EQ(s.zeroVolume, 0u);
  EXPECT_EQ(s.overSharedTriangles, 0u);
  EXPECT_EQ(s.sameSidePairs, 0u);
  EXPECT_EQ(s.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(s.boundaryPointsOffSurface, 0u);
  // With no inverted tet to cancel a surplus, a gap lowers this sum and an overlap raises it.
  EXPECT_NEAR(s.signedVolume, box.size.x * box.size.y * box.size.z, 1e-9);
}

TEST(ImprovementTest, SmoothingAndFlipsRaiseTheWorstTetInOneMaterial) {
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, [](const Vector3&) { return 0; });
  ImproveFixtures::jitter(mesh, 0.25, ImproveFixtures::keepPlanes(4));
  const IndexedTetMesh before = mesh;
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  // The jitter must leave every tet positive; otherwise this would test untangling, which has its
  // own test below.
  ASSERT_GT(worstQuality(before), 0.0);
  const auto volume = MesherFixtures::oneMaterial(4, 4, 4);
  const ImprovementStats stats = improveMesh(mesh, *volume.get(), box, ImprovementSettings());

  expectValidConformingMesh(mesh, box);
  EXPECT_GT(worstQuality(mesh), worstQuality(before));
  EXPECT_GT(angleRange(mesh).first, angleRange(before).first + 5.0);
  EXPECT_LT(angleRange(mesh).second, angleRange(before).second);
  // The reported angles are compared with ones measured from the mesh itself, so the statistics
  // cannot drift from the real result.
  EXPECT_NEAR(stats.minDihedralAfter, angleRange(mesh).first, 1e-9);
  EXPECT_NEAR(stats.minDihedralBefore, angleRange(before).first, 1e-9);
  EXPECT_GT(stats.vertexMoves, 0);
  // Box face vertices keep their plane, box edge vertices their line, corners stay.
  ASSERT_EQ(mesh.points.size(), before.points.size());
  // The exact comparison with 0 and 4 works because keepPlanes left those coordinates untouched. A
  // vertex on a box edge matches on two axes and a corner on all three.
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    for (int axis = 0; axis < 3; ++axis) {
      const double c = before.points[v][axis];
      if (c == 0.0 || c == 4.0) {
        EXPECT_EQ(mesh.points[v][axis], c) << "vertex " << v << " axis " << axis;
      }
    }
  }
}

TEST(ImprovementTest, InterfacesAndTripleLineKeepTheirPlacesAndTriangles) {
  // Material 0 for x < 2; for x > 2, material 1 below y = 2 and material 2 above.
  auto rule = [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); };
  // The planes x = 2 and y = 2 run along cube faces, so no tet straddles them and the centroid
  // decides each label clearly.
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, rule);
  ImproveFixtures::jitter(mesh, 0.25, ImproveFixtures::keepPlanes(4, {2.0}, {2.0}));
  // Two vertices of the triple line pushed far along it, so that they have to come back.
  for (Vector3& p : mesh.points) {
    // The jitter moves z by at most 0.25, so the windows around 1 and 3 pick exactly one vertex
    // each. Moving them to 1.45 and 2.55 crowds the vertex near z = 2 and leaves thin tets that
    // smoothing has to open up again.
    if (p.x == 2.0 && p.y == 2.0 && p.z > 0.5 && p.z < 1.5) p.z = 1.45;
    if (p.x == 2.0 && p.y == 2.0 && p.z > 2.5 && p.z < 3.5) p.z = 2.55;
  }
  const IndexedTetMesh before = mesh;
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  // The material planes and the box must agree with `rule` above, because the stage gets interface
  // positions from the volume and labels from the mesh.
  const auto volume = MesherFixtures::threeMaterialsByTwoPlanes(2, 2, 4, 4, 4);
  ASSERT_GT(worstQuality(before), 0.0);
  const ImprovementStats stats = improveMesh(mesh, *volume.get(), box, ImprovementSettings());

  expectValidConformingMesh(mesh, box);
  EXPECT_GT(worstQuality(mesh), worstQuality(before));
  EXPECT_GT(stats.surfaceVertices, 0);
  EXPECT_GT(stats.curveVertices, 0);
  // Compared by vertex index, so interface vertices may slide, but no flip may add, drop or
  // replace a triangle between two materials.
  EXPECT_EQ(interfaceTriangles(mesh), interfaceTriangles(before));
  // Material 0 fills 2 x 4 x 4 = 32 and the other two 2 x 2 x 4 = 16 each. Sliding within flat
  // interfaces must not change these volumes.
  EXPECT_NEAR(labelVolume(mesh, 0), 32.0, 1e-9);
  EXPECT_NEAR(labelVolume(mesh, 1), 16.0, 1e-9);
  EXPECT_NEAR(labelVolume(mesh, 2), 16.0, 1e-9);
  int interfaceMoves = 0;
  int tripleMoves = 0;
  for (size_t v = 0; v < mesh.points.size(); ++v) {
    const Vector3& p = before.points[v];
    const Vector3& q = mesh.points[v];
    const bool onX = p.x == 2.0;
    // The plane y = 2 separates materials only from x = 2 onwards. For smaller x both sides are
    // material 0, so vertices there may leave the plane.
    const bool onY = p.y == 2.0 && p.x >= 2.0;
    if (onX) {
      EXPECT_NEAR(q.x, 2.0, 1e-9) << "vertex " << v;
    }
    if (onY) {
      EXPECT_NEAR(q.y, 2.0, 1e-9) << "vertex " << v;
    }
    if ((onX || onY) && !(q == p)) ++interfaceMoves;
    if (onX && onY && !(q == p)) ++tripleMoves;
  }
  // Without these two counts the position checks above would also pass if the stage had left the
  // interfaces alone.
  EXPECT_GT(interfaceMoves, 0);
  EXPECT_GT(tripleMoves, 0);
}

TEST(ImprovementTest, ResultIsDeterministicForEveryThreadCount) {
  auto rule = [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); };
  const auto volume = MesherFixtures::threeMaterialsByTwoPlanes(2, 2, 4, 4, 4);
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  IndexedTetMesh first = ImproveFixtures::kuhnGrid(4, rule);
  ImproveFixtures::jitter(first, 0.25, ImproveFixtures::keepPlanes(4, {2.0}, {2.0}));
  IndexedTetMesh second = first;
  // Kept because improveMesh overwrites its argument; the threaded runs below have to begin from
  // the same jittered mesh.
  const IndexedTetMesh start = first;
  improveMesh(first, *volume.get(), box, ImprovementSettings());
  improveMesh(second, *volume.get(), box, ImprovementSettings());
  EXPECT_EQ(first.tets, second.tets);
  EXPECT_EQ(first.labels, second.labels);
  EXPECT_TRUE(first.points == second.points);
  // Several threads smooth vertices that share no tet at once and give the serial result, the
  // volume balance after the stage too.
  IndexedTetMesh balanced = first;
  // A result above zero shows that the balance did something here, so comparing the threaded runs
  // with `balanced` has meaning.
  EXPECT_GT(balanceInterfaceVolume(balanced, *volume.get(), box, 1), 0);
  for (int threads : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    ImprovementSettings settings;
    settings.threads = threads;
    IndexedTetMesh parallel = start;
    improveMesh(parallel, *volume.get(), box, settings);
    EXPECT_EQ(parallel.tets, first.tets);
    EXPECT_EQ(parallel.labels, first.labels);
    EXPECT_TRUE(parallel.points == first.points);
    // Runs after the comparison with `first`, because it changes `parallel` again and the expected
    // mesh is then `balanced`.
    balanceInterfaceVolume(parallel, *volume.get(), box, threads);
    EXPECT_EQ(parallel.tets, balanced.tets);
    EXPECT_TRUE(parallel.points == balanced.points);
  }
}

TEST(ImprovementTest, InvertedTetIsUntangledByItsFreeVertex) {
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(3, [](const Vector3&) { return 0; });
  // An inner vertex pushed through the far faces of some of its tets.
  for (Vector3& p : mesh.points) {
    // The grid has no jitter, so exact equality finds the vertex. It lies inside the box with one
    // material around it, so no plane or interface holds it back.
    if (p == Vector3(1, 1, 1)) p = Vector3(1.9, 0.3, 1.2);
  }
  const BoundingBox box(Vector3(0, 0, 0), Vector3(3, 3, 3));
  const auto volume = MesherFixtures::oneMaterial(3, 3, 3);
  const ImprovementStats stats = improveMesh(mesh, *volume.get(), box, ImprovementSettings());
  EXPECT_GT(stats.invertedBefore, 0);
  EXPECT_EQ(stats.invertedAfter, 0);
  // An inverted tet has negative quality, so the worst value starts below zero.
  EXPECT_LT(stats.worstQualityBefore, 0.0);
  expectValidConformingMesh(mesh, box);
}

// Two tets on one triangle from its two sides: no place of their shared free corner makes both
// positive, and where they are equal both are flat. Raising the worse one, inverted, toward that
// place would flatten the other: the corner may go only as far as the other stays positive.
TEST(ImprovementTest, SmoothingAnInvertedTetNeverFlattensAPositiveOne) {
  for (const Vector3& start : {Vector3(0.3, 0.3, -0.4), Vector3(0.2, 0.5, -0.05), Vector3(-0.5, 1.2, -0.3)}) {
    SCOPED_TRACE(::testing::Message() << "corner at " << start.toString());
    IndexedTetMesh mesh;
    mesh.points = {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), start};
    // Positive while the corner is above the triangle (z > 0), the second while it is below.
    mesh.tets = {{0, 1, 2, 3}, {0, 2, 1, 3}};
    mesh.labels = {0, 0};
    detail::WorkMesh work(mesh);
    const auto volume = MesherFixtures::oneMaterial(2, 2, 2);
    auto signedVolume = [&work](int t) {
      const auto& k = work.tets[t];
      return MeshChecks::determinant(work.points[k[0]], work.points[k[1]], work.points[k[2]], work.points[k[3]]);
    };
    ASSERT_LT(signedVolume(0), 0.0);
    ASSERT_GT(signedVolume(1), 0.0);
    const bool moved = detail::smoothVertex(work, detail::VertexRule(), *volume.get(), 3, ImprovementSettings());
    EXPECT_GT(signedVolume(1), 1e-12) << "moved " << moved << " to " << work.points[3].toString();
    EXPECT_LT(signedVolume(0), 0.0);
  }
}

// A unit cube of six tets with a flat tet on its bottom face, between the face's two triangles
// and the two of the other diagonal: the flat tet goes and the cube is whole again. Alone, with no
// tet to hand its faces to, it stays.
TEST(ImprovementTest, FlatTetBetweenTwoCoversOfABoxFaceIsRemoved) {
  const BoundingBox box(Vector3(0, 0, 0), Vector3(1, 1, 1));
  const auto volume = MesherFixtures::oneMaterial(1, 1, 1);
  IndexedTetMesh cube = ImproveFixtures::kuhnGrid(1, [](const Vector3&) { return 0; });
  int32_t corner[2][2] = {{-1, -1}, {-1, -1}};
  for (size_t v = 0; v < cube.points.size(); ++v) {
    const Vector3& p = cube.points[v];
    if (p.z == 0.0) corner[p.x > 0.5][p.y > 0.5] = static_cast<int32_t>(v);
  }
  const std::array<int32_t, 4> flat = {corner[0][0], corner[1][0], corner[1][1], corner[0][1]};
  {
    IndexedTetMesh mesh = cube;
    mesh.tets.push_back(flat);
    mesh.labels.push_back(0);
    const ImprovementStats stats = improveMesh(mesh, *volume.get(), box, ImprovementSettings());
    EXPECT_EQ(stats.flatTetsRemoved, 1);
    EXPECT_EQ(mesh.tets.size(), cube.tets.size());
    expectValidConformingMesh(mesh, box);
  }
  {
    // Alone, with no tet to hand its faces to.
    IndexedTetMesh mesh;
    mesh.points = cube.points;
    mesh.tets = {flat};
    mesh.labels = {0};
    detail::WorkMesh work(mesh);
    work.boxPlanes = detail::boxPlaneMasks(work, box);
    EXPECT_EQ(detail::removeFlatTetsInBoxPlanes(work), 0);
  }
}

TEST(ImprovementTest, InvertedTetThatNothingMayMoveIsReportedAndKept) {
  // One inverted tet whose corners are all on the box corners' planes or off the box: all fixed.
  IndexedTetMesh mesh;
  mesh.points = {Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
  // Swapping the first two corners of the positive tet {0, 1, 2, 3} turns it inside out. Its four
  // points are all corners of the unit box, so none may move, and a lone tet has no neighbour to
  // flip with.
  mesh.tets = {{1, 0, 2, 3}};
  mesh.labels = {0};
  const IndexedTetMesh before = mesh;
  const auto volume = MesherFixtures::oneMaterial(1, 1, 1);
  const ImprovementStats stats = improveMesh(mesh, *volume.get(), BoundingBox(Vector3(0, 0, 0), Vector3(1, 1, 1)),
                                             ImprovementSettings());
  EXPECT_EQ(stats.invertedBefore, 1);
  // The stage must report what it could not repair instead of dropping the tet or moving a fixed
  // vertex.
  EXPECT_EQ(stats.invertedAfter, 1);
  EXPECT_EQ(stats.fixedVertices, 4);
  EXPECT_TRUE(mesh.points == before.points);
  EXPECT_EQ(mesh.tets, before.tets);
}

TEST(ImprovementTest, DisabledStageLeavesTheMesh) {
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(3, [](const Vector3&) { return 0; });
  ImproveFixtures::jitter(mesh, 0.25, ImproveFixtures::keepPlanes(3));
  const IndexedTetMesh before = mesh;
  ImprovementSettings settings;
  settings.enabled = false;
  const auto volume = MesherFixtures::oneMaterial(3, 3, 3);
  const ImprovementStats stats = improveMesh(mesh, *volume.get(), BoundingBox(Vector3(0, 0, 0), Vector3(3, 3, 3)), settings);
  EXPECT_TRUE(mesh.points == before.points);
  EXPECT_EQ(mesh.tets, before.tets);
  EXPECT_EQ(stats.vertexMoves, 0);
  // The statistics must still agree with each other when the stage is off: an unchanged mesh has
  // the same worst quality before and after.
  EXPECT_EQ(stats.worstQualityAfter, stats.worstQualityBefore);
}

// Five points around the triangle (0,0,0), (2,0,0), (1,sqrt 3,0): d above its centre, e below.
IndexedTetMesh starOfTriangle(double height, bool asTwo, const std::vector<int32_t>& labels) {
  IndexedTetMesh mesh;
  // An equilateral triangle of side 2 with both apexes on the line through its centre, whose y is
  // sqrt(3) / 3. By symmetry the three tets around the edge between the apexes have the same
  // shape.
  mesh.points = {Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(1, 1.7320508075688772, 0),
                 Vector3(1, 0.5773502691896258, height), Vector3(1, 0.5773502691896258, -height)};
  if (asTwo) {
    // The second tet lists 1 before 0 because its apex is on the other side of the shared
    // triangle; with the same order it would be inverted.
    mesh.tets = {{0, 1, 2, 3}, {1, 0, 2, 4}};
  } else {
    // One tet for each side of the triangle, all sharing the edge from vertex 4 to vertex 3. They
    // fill the same double pyramid as the two tets above.
    mesh.tets = {{0, 1, 4, 3}, {1, 2, 4, 3}, {2, 0, 4, 3}};
  }
  mesh.labels = labels;
  return mesh;
}

struct FlipCase {
  const char* name;
  double height;
  bool asTwo;
  // One label per starting tet, so two entries when asTwo is set and three otherwise.
  std::vector<int32_t> labels;
  // Expected number of changes from two tets on a shared triangle to three around a new edge; each
  // adds one tet.
  long long flips23;
  // Expected number of edges taken out. Removing the edge shared by three tets leaves two, so the
  // count drops by one.
  long long edgeRemovals;
  size_t tetsAfter;
};

// A flat pair is better as three tets around the short edge de, and a tall triple better as the
// two tets on the triangle; either change is refused when it would join tets of two labels.
const FlipCase kFlipCases[] = {
    {"flat pair, one material", 0.2, true, {0, 0}, 1, 0, 3},
    {"flat pair across an interface", 0.2, true, {0, 1}, 0, 0, 2},
    {"tall triple, one material", 2.0, false, {1, 1, 1}, 0, 1, 2},
    {"tall triple touching a second material", 2.0, false, {1, 1, 0}, 0, 0, 3},
    {"good pair stays", 1.0, true, {0, 0}, 0, 0, 2},
};

TEST(ImprovementTest, FlipsOnlyInsideOneMaterialAndOnlyWhenTheyHelp) {
  for (const FlipCase& c : kFlipCases) {
    SCOPED_TRACE(c.name);
    IndexedTetMesh mesh = starOfTriangle(c.height, c.asTwo, c.labels);
    const IndexedTetMesh before = mesh;
    detail::WorkMesh work(mesh);
    // Only the flips run, without smoothing, so the points stay put and the counts come from the
    // connectivity alone.
    const detail::FlipCounts counts = detail::flipPass(work, ImprovementSettings());
    // The outcome of the pass reaches `mesh` through this call, so the checks on `mesh` have to
    // come after it.
    work.writeBack(mesh);
    EXPECT_EQ(counts.flips23, c.flips23);
    EXPECT_EQ(counts.edgeRemovals, c.edgeRemovals);
    ASSERT_EQ(mesh.tets.size(), c.tetsAfter);
    // Equality is allowed because a refused flip leaves the mesh as it was.
    EXPECT_GE(worstQuality(mesh), worstQuality(before));
    const MeshChecks::SoupStats s = MeshChecks::analyse(ImproveFixtures::toSoup(mesh), BoundingBox(Vector3(-1, -1, -3), Vector3(4, 4, 6)));
    EXPECT_EQ(s.inverted, 0u);
    EXPECT_EQ(s.overSharedTriangles, 0u);
    // Both ways of cutting fill the same double pyramid of volume 2 * sqrt(3) * height / 3, about
    // 0.23 for height 0.2, so a flip must not change the sum.
    EXPECT_NEAR(s.signedVolume, MeshChecks::analyse(ImproveFixtures::toSoup(before), BoundingBox(Vector3(-1, -1, -3), Vector3(4, 4, 6))).signedVolume, 1e-12);
    EXPECT_EQ(interfaceTriangles(mesh), interfaceTriangles(before));
  }
}

// Two tets on the long diagonal (0,0,0)-(4,0,0) of a flat quadrilateral in the box plane z = 0,
// under the apex (2,0,1); `lift` raises one ring end off the plane.
IndexedTetMesh boundaryPair(double lift) {
  IndexedTetMesh mesh;
  mesh.points = {Vector3(0, 0, 0), Vector3(4, 0, 0), Vector3(2, -0.5, 0), Vector3(2, 0.5, lift), Vector3(2, 0, 1)};
  mesh.tets = {{0, 1, 2, 4}, {0, 1, 3, 4}};
  mesh.labels = {0, 0};
  // The tets lie on opposite sides of their shared face but list their corners in the same
  // pattern, so one of them comes out negative. Swapping two corners reverses the sign and makes
  // both positive.
  for (auto& t : mesh.tets) {
    if (MeshChecks::determinant(mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]], mesh.points[t[3]]) < 0) {
      std::swap(t[0], t[1]);
    }
  }
  return mesh;
}

// Area of the boundary triangles in the plane z = 0.
double areaOnFloor(const IndexedTetMesh& mesh) {
  const std::map<std::array<int32_t, 3>, int> count = MeshChecks::triangleUses(mesh.tets);
  double area = 0.0;
  for (const auto& [f, n] : count) {
    const Vector3& a = mesh.points[f[0]];
    const Vector3& b = mesh.points[f[1]];
    const Vector3& c = mesh.points[f[2]];
    if (n == 1 && a.z == 0 && b.z == 0 && c.z == 0) area += (b - a).cross(c - a).length() / 2;
  }
  return area;
}

TEST(ImprovementTest, BoundaryEdgeGoesOnlyWhenItsRingEndsShareItsBoxPlane) {
  // The long diagonal lies in just one plane of this box, z = 0. The ring ends at y = -0.5 and 0.5
  // stay clear of the side planes, so `lift` alone decides whether they share the diagonal's
  // plane.
  const BoundingBox box(Vector3(0, -1, 0), Vector3(4, 2, 1));
  struct Case {
    const char* name;
    double lift;
    bool boxKnown;
    long long removals;
  };
  const Case cases[] = {
      {"flat quadrilateral on the box", 0.0, true, 1},
      {"ring end off the plane", 0.3, true, 0},
      {"box not known", 0.0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTetMesh mesh = boundaryPair(c.lift);
    const IndexedTetMesh before = mesh;
    detail::WorkMesh work(mesh);
    // Without the masks the pass cannot tell whether replacing a boundary edge keeps the box
    // surface flat, so the last case expects it to leave the edge alone.
    if (c.boxKnown) work.boxPlanes = detail::boxPlaneMasks(work, box);
    const detail::FlipCounts counts = detail::flipPass(work, ImprovementSettings());
    work.writeBack(mesh);
    EXPECT_EQ(counts.edgeRemovals, c.removals);
    EXPECT_EQ(counts.flips23, 0);
    // Swapping one diagonal for the other turns two tets into two, so the number of tets does not
    // show whether the edge was removed; the corner checks below do.
    ASSERT_EQ(mesh.tets.size(), 2u);
    const MeshChecks::SoupStats s = MeshChecks::analyse(ImproveFixtures::toSoup(mesh), box);
    const MeshChecks::SoupStats s0 = MeshChecks::analyse(ImproveFixtures::toSoup(before), box);
    EXPECT_EQ(s.inverted, 0u);
    // Compared with the mesh before the pass rather than with zero, because the lifted ring end is
    // off the box surface from the start.
    EXPECT_EQ(s.boundaryPointsOffSurface, s0.boundaryPointsOffSurface);
    EXPECT_NEAR(s.signedVolume, s0.signedVolume, 1e-12);
    // A swap in the flat case cuts the same quadrilateral along its other diagonal, so the floor
    // area stays 2.
    EXPECT_NEAR(areaOnFloor(mesh), areaOnFloor(before), 1e-12);
    if (c.removals > 0) {
      EXPECT_GT(worstQuality(mesh), worstQuality(before));
      // The short diagonal (vertices 2, 3) replaces the long one (0, 1).
      for (const auto& t : mesh.tets) {
        auto has = [&t](int32_t v) { return std::find(t.begin(), t.end(), v) != t.end(); };
        EXPECT_TRUE(has(2) && has(3));
        EXPECT_FALSE(has(0) && has(1));
      }
    } else {
      EXPECT_EQ(mesh.tets, before.tets);
    }
  }
}

TEST(ImprovementTest, VerticesAreClassifiedByLabelsAndBoxPlanes) {
  // Three labels around the line x = y = 2 of a 4-cube grid.
  auto rule = [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); };
  // Left without jitter so that the lookups below can find vertices by their exact grid
  // coordinates.
  IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, rule);
  detail::WorkMesh work(mesh);
  // The results are in vertex order. In the rows below the kind follows from the number of labels
  // around the vertex minus one, plus the box planes it lies on: 0 is Free, 1 Surface, 2 Curve and
  // 3 Fixed. The point (2, 1, 0) has two labels and one plane, which makes 2, a Curve.
  const auto rules = detail::classifyVertices(work, BoundingBox(Vector3(0, 0, 0), Vector3(4, 4, 4)));
  auto kindAt = [&](const Vector3& p) {
    for (size_t v = 0; v < mesh.points.size(); ++v) {
      if (mesh.points[v] == p) return rules[v].kind;
    }
    // A missing vertex fails the test here. The Fixed returned afterwards only gives the lambda a
    // value, so a row that expects Fixed cannot pass unnoticed.
    ADD_FAILURE() << "no vertex at " << p.toString();
    return detail::VertexKind::Fixed;
  };
  using detail::VertexKind;
  EXPECT_EQ(kindAt(Vector3(1, 1, 1)), VertexKind::Free);
  EXPECT_EQ(kindAt(Vector3(2, 1, 1)), VertexKind::Surface);   // interface 0-1
  EXPECT_EQ(kindAt(Vector3(3, 2, 1)), VertexKind::Surface);   // interface 1-2
  EXPECT_EQ(kindAt(Vector3(1, 0, 1)), VertexKind::Surface);   // box face
  EXPECT_EQ(kindAt(Vector3(2, 2, 1)), VertexKind::Curve);     // triple line
  EXPECT_EQ(kindAt(Vector3(2, 1, 0)), VertexKind::Curve);     // interface on a box face
  EXPECT_EQ(kindAt(Vector3(1, 0, 0)), VertexKind::Curve);     // box edge
  // Three labels count as 2 and the plane z = 0 adds 1, so nothing is left for the vertex to slide
  // along.
  EXPECT_EQ(kindAt(Vector3(2, 2, 0)), VertexKind::Fixed);     // triple line meets the box
  EXPECT_EQ(kindAt(Vector3(2, 0, 0)), VertexKind::Fixed);     // interface meets a box edge
  EXPECT_EQ(kindAt(Vector3(0, 0, 0)), VertexKind::Fixed);     // box corner
}

// Three or four labels around the line x = y = 2 of a 4-cube grid: the vertex at (2, 2, 2) is held
// on their curve or at their point, unless a tet at it is inverted; then it may move to untangle
// it, no farther from their junction, and the stage takes the inverted tets out.
TEST(ImprovementTest, JunctionVertexMovesOnlyToUntangleAnInvertedTet) {
  struct Case {
    const char* name;
    std::function<int(const Vector3&)> label;
    std::vector<int> labels;
    std::vector<Vector3> sites;  // one per label, equal distances from the line
  };
  const Vector3 centre(2, 2, 2);
  const Case cases[] = {
      {"four labels", [](const Vector3& c) { return (c.x < 2 ? 0 : 1) + (c.y < 2 ? 0 : 2); }, {0, 1, 2, 3},
       {centre + Vector3(-1, -1, 0), centre + Vector3(1, -1, 0), centre + Vector3(-1, 1, 0), centre + Vector3(1, 1, 0)}},
      {"three labels", [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); }, {0, 1, 2},
       {centre + Vector3(-1.2, 0, 0), centre + Vector3(0.6, -1.0392304845413265, 0),
        centre + Vector3(0.6, 1.0392304845413265, 0)}},
  };
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, c.label);
    size_t v = 0;
    while (!(mesh.points[v] == centre)) ++v;
    {
      detail::WorkMesh work(mesh);
      EXPECT_NE(detail::classifyVertices(work, box)[v].kind, detail::VertexKind::Free);
    }
    // Pushed through the far side of some of its tets.
    mesh.points[v] = centre + Vector3(0.9, -0.7, 0.2);
    detail::WorkMesh work(mesh);
    long long invertedBefore = 0;
    for (int32_t t : work.vertexTets[v]) invertedBefore += work.quality[t] > 0.0 ? 0 : 1;
    ASSERT_GT(invertedBefore, 0);
    const auto rules = detail::classifyVertices(work, box);
    EXPECT_EQ(rules[v].kind, detail::VertexKind::Free);
    EXPECT_EQ(rules[v].nearerLabels, c.labels);

    const auto volume = MesherFixtures::siteVolume(c.sites, 4, 4, 4);
    const ImprovementStats stats = improveMesh(mesh, *volume.get(), box, ImprovementSettings());
    EXPECT_GT(stats.invertedBefore, 0);
    EXPECT_EQ(stats.invertedAfter, 0);
    expectValidConformingMesh(mesh, box);
  }
}

// Five labels around the grid point (2, 2, 2) of a 4-cube grid, one per octant and the upper four
// octants one label: no point lies on all their interfaces. The vertex there, moved off it, goes
// back toward it to raise its worst tet, but never farther from the point where its first four
// materials are equal: the circumcentre of the first four sites, there or beside the grid point.
TEST(ImprovementTest, VertexOfFiveLabelsMovesNoFartherFromItsFirstFourJunction) {
  auto octant = [](const Vector3& c) { return std::min(4, (c.x < 2 ? 0 : 1) + (c.y < 2 ? 0 : 2) + (c.z < 2 ? 0 : 4)); };
  const Vector3 centre(2, 2, 2);
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  struct Case {
    Vector3 junction;  // where the first four materials are equal
    Vector3 start;     // where the vertex starts
    bool moves;
  };
  // Beside the grid point, the way back to it leads away from the junction: the vertex stays.
  const Case cases[] = {{centre, centre + Vector3(0.35, -0.2, 0.25), true},
                        {centre, centre + Vector3(-0.3, 0.3, -0.3), true},
                        {centre + Vector3(0.55, 0.45, 0.35), centre + Vector3(0.5, 0.4, 0.3), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start.toString());
    std::vector<Vector3> sites;
    for (const Vector3& corner : {Vector3(-1, -1, -1), Vector3(1, 1, -1), Vector3(1, -1, 1), Vector3(-1, 1, 1)}) {
      sites.push_back(c.junction + corner);
    }
    sites.push_back(Vector3(2, 2, 9));
    const auto volume = MesherFixtures::siteVolume(sites, 4, 4, 4);
    IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, octant);
    size_t v = 0;
    while (!(mesh.points[v] == centre)) ++v;
    mesh.points[v] = c.start;
    detail::WorkMesh work(mesh);
    const auto rules = detail::classifyVertices(work, box);
    ASSERT_EQ(rules[v].kind, detail::VertexKind::Free);
    ASSERT_EQ(rules[v].nearerLabels, (std::vector<int>{0, 1, 2, 3}));
    auto offsetOf = [&](const Vector3& p) {
      double worst = 0.0;
      for (int k = 1; k < 4; ++k) worst = std::max(worst, interfaceDistance(*volume.get(), p, 0, k));
      return worst;
    };
    ASSERT_LT(offsetOf(c.junction), 1e-9);
    double worstBefore = HUGE_VAL;
    for (int32_t t : work.vertexTets[v]) worstBefore = std::min(worstBefore, work.quality[t]);
    const bool moved = detail::smoothVertex(work, rules[v], *volume.get(), static_cast<int32_t>(v), ImprovementSettings());
    if (c.moves) {
      EXPECT_TRUE(moved);
      double worstAfter = HUGE_VAL;
      for (int32_t t : work.vertexTets[v]) {
        const auto& k = work.tets[t];
        worstAfter =
            std::min(worstAfter, tetQuality(work.points[k[0]], work.points[k[1]], work.points[k[2]], work.points[k[3]]));
      }
      EXPECT_GT(worstAfter, worstBefore);
    }
    EXPECT_LE(offsetOf(work.points[v]), offsetOf(c.start));
  }
  // A vertex of four labels stays where it is.
  IndexedTetMesh four = ImproveFixtures::kuhnGrid(4, [](const Vector3& c) { return (c.x < 2 ? 0 : 1) + (c.y < 2 ? 0 : 2); });
  detail::WorkMesh work(four);
  const auto rules = detail::classifyVertices(work, box);
  for (size_t v = 0; v < four.points.size(); ++v) {
    if (four.points[v] == centre) {
      EXPECT_EQ(rules[v].kind, detail::VertexKind::Fixed);
    }
  }
}

}  // namespace

// Three labels around the line x = y = 2 of a 4-cube grid, one vertex moved most of the way to a
// neighbour so that the tets around their edge are slivers: the collapse takes the vertex whose
// labels the other has into the other, never the other way (which would carry a label off its
// interface), so every label keeps its volume and every vertex left its labels, the vertex that
// went is no longer written and the angles come back within the bounds.
// Whether a collapse is taken must not hang on the order of the tets at its vertex: each changed
// tet is judged against the worst of them all, not the worst of those listed before it.
TEST(ImprovementTest, ShortEdgeCollapseIsFoundWhateverTheOrderOfTheTets) {
  auto rule = [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); };
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  const IndexedTetMesh grid = ImproveFixtures::kuhnGrid(4, rule);
  const Vector3 from(1, 1, 1);
  const Vector3 into(2, 1, 1);
  const size_t tets = grid.tets.size();
  for (size_t shift = 0; shift < tets; shift += 7) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "tets shifted by " << shift << (reversed ? ", reversed" : ""));
      IndexedTetMesh mesh = grid;
      for (size_t t = 0; t < tets; ++t) {
        const size_t source = reversed ? tets - 1 - (t + shift) % tets : (t + shift) % tets;
        mesh.tets[t] = grid.tets[source];
        mesh.labels[t] = grid.labels[source];
      }
      const int32_t moved =
          static_cast<int32_t>(std::find(mesh.points.begin(), mesh.points.end(), from) - mesh.points.begin());
      mesh.points[moved] = from + (into - from) * 0.97;
      detail::WorkMesh work(mesh);
      work.boxPlanes = detail::boxPlaneMasks(work, box);
      std::vector<detail::VertexRule> rules = detail::classifyVertices(work, box);
      EXPECT_EQ(detail::collapsePass(work, rules, box, detail::VoxelCentres(), 12.0, 160.0), 1);
    }
  }
}

TEST(ImprovementTest, ShortEdgeCollapsesIntoTheEndThatHoldsEveryLabelOfTheOther) {
  auto rule = [](const Vector3& c) { return c.x < 2 ? 0 : (c.y < 2 ? 1 : 2); };
  struct Case {
    const char* name;
    Vector3 moved;  // the vertex moved toward the kept one
    Vector3 kept;
    bool eitherEnd;  // the two have the same labels: one of them goes
  };
  const Case cases[] = {
      {"free vertex into the 0-1 interface", Vector3(1, 1, 1), Vector3(2, 1, 1), false},
      {"free vertex into the triple line", Vector3(1, 1, 1), Vector3(2, 2, 1), false},
      {"triple-line vertex and the next one on the line", Vector3(2, 2, 1), Vector3(2, 2, 2), true},
  };
  const BoundingBox box(Vector3(0, 0, 0), Vector3(4, 4, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(4, rule);
    auto indexOf = [&mesh](const Vector3& p) {
      return static_cast<int32_t>(std::find(mesh.points.begin(), mesh.points.end(), p) - mesh.points.begin());
    };
    const int32_t moved = indexOf(c.moved);
    const int32_t kept = indexOf(c.kept);
    ASSERT_LT(static_cast<size_t>(moved), mesh.points.size());
    ASSERT_LT(static_cast<size_t>(kept), mesh.points.size());
    mesh.points[moved] = c.moved + (c.kept - c.moved) * 0.97;
    // Labels around each vertex, by position, before.
    auto labelsByPoint = [](const IndexedTetMesh& m) {
      std::map<std::array<double, 3>, std::set<int32_t>> result;
      for (size_t t = 0; t < m.tets.size(); ++t) {
        for (int32_t v : m.tets[t]) result[{m.points[v].x, m.points[v].y, m.points[v].z}].insert(m.labels[t]);
      }
      return result;
    };
    const auto labelsBefore = labelsByPoint(mesh);
    const double worstBefore = angleRange(mesh).first;
    ASSERT_LT(worstBefore, 12.0);
    detail::WorkMesh work(mesh);
    work.boxPlanes = detail::boxPlaneMasks(work, box);
    std::vector<detail::VertexRule> rules = detail::classifyVertices(work, box);
    EXPECT_EQ(detail::collapsePass(work, rules, box, detail::VoxelCentres(), 12.0, 160.0), 1);
    IndexedTetMesh collapsed;
    work.writeBack(collapsed);
    EXPECT_EQ(collapsed.points.size(), mesh.points.size() - 1);
    const bool movedLeft =
        std::find(collapsed.points.begin(), collapsed.points.end(), mesh.points[moved]) != collapsed.points.end();
    const bool keptLeft = std::find(collapsed.points.begin(), collapsed.points.end(), c.kept) != collapsed.points.end();
    EXPECT_NE(movedLeft, keptLeft);
    if (!c.eitherEnd) {
      EXPECT_TRUE(keptLeft);
    }
    for (int label = 0; label < 3; ++label) EXPECT_NEAR(labelVolume(collapsed, label), labelVolume(mesh, label), 1e-12);
    auto labelsAfter = labelsByPoint(collapsed);
    for (const auto& [p, labels] : labelsAfter) {
      ASSERT_EQ(labelsBefore.count(p), 1u);
      EXPECT_EQ(labels, labelsBefore.at(p));
    }
    EXPECT_GT(worstQuality(collapsed), 0.0);
    EXPECT_GT(angleRange(collapsed).first, worstBefore);
    EXPECT_GE(angleRange(collapsed).first, 12.0);
  }
}
