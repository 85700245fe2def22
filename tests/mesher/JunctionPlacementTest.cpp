// Junctions on the volume's own functions: the Newton searches in a face, in a tet and in space on
// material functions whose junctions are known exactly, and the triples they give the mesher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "tests/support/MesherFixtures.h"

namespace {

using MesherFixtures::quietly;

// Three sites in the plane z = 0 whose circumcentre is (2, 2): materials 0 to 2 are equal on the
// line x = y = 2. The pairwise differences are linear, so the line is exact.
MesherFixtures::AnalyticVolume threeSites() {
  return MesherFixtures::siteVolume({Vector3(0, 0, 0), Vector3(4, 0, 0), Vector3(0, 4, 0)}, 8, 8, 8);
}

// A constant background (0.5) and two cones of radius 3 around (3, 3, 3) and (5, 3, 3): the three are
// equal where both cones are 1.5 away, on the circle of radius sqrt(1.25) around (4, 3, 3) in the
// plane x = 4. The functions curve there, so no linear model finds the circle.
MesherFixtures::AnalyticVolume twoConesOnABackground() {
  auto cone = [](const Vector3& apex) {
    return [apex](const Vector3& p) { return 1.0 - (p - apex).length() / 3.0; };
  };
  return MesherFixtures::makeVolume({[](const Vector3&) { return 0.5; }, cone(Vector3(3, 3, 3)), cone(Vector3(5, 3, 3))},
                                    8, 6, 6);
}

double distanceFromCircle(const Vector3& p) {
  const double radial = std::sqrt((p.y - 3) * (p.y - 3) + (p.z - 3) * (p.z - 3));
  return std::hypot(p.x - 4, radial - std::sqrt(1.25));
}

double distanceFromLine(const Vector3& p) { return std::hypot(p.x - 2, p.y - 2); }

struct FaceCase {
  const char* name;
  bool cones;  // else the three sites
  Vector3 corners[3];
  Vector3 start;
  bool found;
  Vector3 expected;  // where the search ends when it finds the junction
};

const FaceCase kFaceCases[] = {
    {"LevelFace", false, {Vector3(0, 0, 1), Vector3(5, 0, 1), Vector3(0, 5, 1)}, Vector3(1, 1, 1), true,
     Vector3(2, 2, 1)},
    // The plane through the corners is -10x - 15y + 25z = 0, which the line meets at z = 2.
    {"SlantedFace", false, {Vector3(0, 0, 0), Vector3(5, 0, 2), Vector3(0, 5, 3)}, Vector3(1, 1, 1), true,
     Vector3(2, 2, 2)},
    {"LineMissesTheFace", false, {Vector3(3, 3, 0), Vector3(6, 3, 0), Vector3(3, 6, 0)}, Vector3(4, 4, 0), false,
     Vector3()},
    // The face lies in z = 3, which the circle crosses at (4, 3 - sqrt(1.25)), outside the face,
    // and at (4, 3 + sqrt(1.25)), inside it; the search starts off the circle and off x = 4.
    {"CurvedFunctions", true, {Vector3(3, 2, 3), Vector3(5, 2, 3), Vector3(4, 4.5, 3)}, Vector3(3.8, 3.8, 3), true,
     Vector3(4, 3 + std::sqrt(1.25), 3)},
};

class JunctionInFaceTest : public ::testing::TestWithParam<FaceCase> {};

TEST_P(JunctionInFaceTest, FindsWhereTheThreeMaterialsAreEqualInsideTheFaceOrLeavesThePoint) {
  const FaceCase& c = GetParam();
  const MesherFixtures::AnalyticVolume volume = c.cones ? twoConesOnABackground() : threeSites();
  const ConformingMesher mesher(volume.get(), MesherQualitySettings::qualityMode());
  const int labels[3] = {0, 1, 2};
  const Vector3 start = c.start;
  Vector3 x = start;
  ASSERT_EQ(mesher.junctionInSimplex(c.corners, 2, labels, x), c.found);
  if (!c.found) {
    EXPECT_EQ(x, start);
    return;
  }
  if (c.cones) {
    EXPECT_LT(distanceFromCircle(x), 1e-5);
  } else {
    EXPECT_LT(distanceFromLine(x), 1e-6);
  }
  EXPECT_LT((x - c.expected).length(), 1e-5);
  // In the face's plane.
  const Vector3 normal = cross(c.corners[1] - c.corners[0], c.corners[2] - c.corners[0]);
  EXPECT_NEAR(dot(x - c.corners[0], normal) / normal.length(), 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Faces, JunctionInFaceTest, ::testing::ValuesIn(kFaceCases),
                         [](const ::testing::TestParamInfo<FaceCase>& faceCase) { return std::string(faceCase.param.name); });

TEST(JunctionPlacementTest, QuadruplePointInATetAndJunctionsInSpace) {
  // Four materials meet exactly at the centre of their sites.
  const Vector3 centre(2.3, 1.7, 2.1);
  const MesherFixtures::AnalyticVolume four = MesherFixtures::fourMaterialsMeetingAt(centre, 1.0, 8, 8, 8);
  const ConformingMesher fourMesher(four.get(), MesherQualitySettings::qualityMode());
  const int labels[4] = {0, 1, 2, 3};
  const Vector3 tet[4] = {Vector3(0, 0, 0), Vector3(8, 0, 0), Vector3(0, 8, 0), Vector3(0, 0, 8)};
  Vector3 x(1, 1, 1);
  ASSERT_TRUE(fourMesher.junctionInSimplex(tet, 3, labels, x));
  EXPECT_LT((x - centre).length(), 1e-6);
  // A tet beside the point holds none of it.
  const Vector3 beside[4] = {Vector3(4, 4, 4), Vector3(7, 4, 4), Vector3(4, 7, 4), Vector3(4, 4, 7)};
  x = Vector3(5, 5, 5);
  EXPECT_FALSE(fourMesher.junctionInSimplex(beside, 3, labels, x));
  EXPECT_EQ(x, Vector3(5, 5, 5));
  // In space, from off the point.
  x = centre + Vector3(0.4, -0.3, 0.2);
  ASSERT_TRUE(fourMesher.junctionNear(labels, 4, 1.0, x));
  EXPECT_LT((x - centre).length(), 1e-6);

  // Three materials: from off their line, onto it, and not when the line is beyond reach.
  const MesherFixtures::AnalyticVolume three = threeSites();
  const ConformingMesher threeMesher(three.get(), MesherQualitySettings::qualityMode());
  x = Vector3(2.3, 1.6, 0.7);
  ASSERT_TRUE(threeMesher.junctionNear(labels, 3, 2.0, x));
  EXPECT_LT(distanceFromLine(x), 1e-6);
  // Least-norm steps on linear functions go straight to the nearest point of the line.
  EXPECT_NEAR(x.z, 0.7, 1e-6);
  x = Vector3(2.3, 1.6, 0.7);
  EXPECT_FALSE(threeMesher.junctionNear(labels, 3, 0.1, x));
  EXPECT_EQ(x, Vector3(2.3, 1.6, 0.7));
}

// The mesher's quality mode over a lattice of the cone volume, to the end of snapping and warping,
// with the junction placement on or off.
struct SnappedMesher {
  explicit SnappedMesher(bool junctions) : volume(twoConesOnABackground()) {
    MesherQualitySettings settings = MesherQualitySettings::qualityMode();
    settings.junctionsOnMaterials = junctions;
    mesh = MesherFixtures::gridMesh(16, 12, 12, 0.5, Vector3(0, 0, 0), volume.materialCount());
    mesher = std::make_unique<ConformingMesher>(volume.get(), settings);
    MesherFixtures::meshToInterfaces(*mesher, mesh.get());
    quietly([&] {
      mesher->generalizeTets(false);
      mesher->snapAndWarp();
    });
  }
  ~SnappedMesher() {
    mesher.reset();
    quietly([&] { mesh.reset(); });
  }

  // Where the triples ended, real or merged onto a vertex or a cut: the largest and the mean
  // distance of those places from the circle, and how many triples there are.
  struct Offsets {
    double largest = 0.0;
    double mean = 0.0;
    int count = 0;
  };
  Offsets tripleOffsets() const {
    Offsets o;
    for (size_t k = 0; k < 4 * mesh->tets.size(); ++k) {
      const Vertex* triple = mesh->halfFaces[k].triple;
      if (triple == nullptr || triple->order != 2) continue;
      const double d = distanceFromCircle(triple->root()->pos);
      o.largest = std::max(o.largest, d);
      o.mean += d;
      ++o.count;
    }
    if (o.count > 0) o.mean /= o.count;
    return o;
  }

  MesherFixtures::AnalyticVolume volume;
  std::unique_ptr<TetMesh> mesh;
  std::unique_ptr<ConformingMesher> mesher;
};

TEST(JunctionPlacementTest, TriplesEndNearerTheJunctionCurve) {
  const SnappedMesher on(true);
  const SnappedMesher off(false);
  const SnappedMesher::Offsets placed = on.tripleOffsets();
  const SnappedMesher::Offsets linear = off.tripleOffsets();
  ASSERT_GT(placed.count, 0);
  ASSERT_GT(linear.count, 0);
  EXPECT_EQ(placed.count, linear.count);
  // The linear model and the warps' projections leave triples off the circle, and lattice
  // vertices that triples merge onto stay where they were; the placement halves that.
  EXPECT_GT(linear.mean, 0.04);
  EXPECT_LT(placed.mean, 0.7 * linear.mean);
  EXPECT_LE(placed.largest, linear.largest);
}

}  // namespace
