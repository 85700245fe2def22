// The interface offsets of the summary on hand-built meshes over analytic volumes whose distances
// are known: which vertices count, the figures over the near ones, and the far ones apart.
#include <gtest/gtest.h>

#include <cmath>

#include "app/MeshProgramDetail.h"
#include "tests/support/MesherFixtures.h"

namespace {

// Two tets on either side of the face (2,0,0) (2,1,0) (2.5,0,1), labels 0 and 1: the face's
// corners are the interface vertices, the two apexes are not.
IndexedTetMesh twoTetsAcrossAFace() {
  IndexedTetMesh mesh;
  mesh.points = {Vector3(2, 0, 0), Vector3(2, 1, 0), Vector3(2.5, 0, 1), Vector3(0, 0, 0), Vector3(4, 0, 0)};
  mesh.tets = {{3, 0, 1, 2}, {4, 0, 2, 1}};
  mesh.labels = {0, 1};
  return mesh;
}

TEST(InterfaceOffsetsTest, NearVerticesGiveTheFiguresAndFarOnesAreCountedApart) {
  // f0 - f1 = 2 (2 - x): the interface is the plane x = 2, and the offset of a point is |x - 2|.
  const MesherFixtures::AnalyticVolume volume = MesherFixtures::twoMaterialsSplitAtX(2.0, 4, 4, 4);
  const IndexedTetMesh mesh = twoTetsAcrossAFace();
  struct Case {
    double farLimit;
    long long far;
    double mean;
    double p95;
    double max;
  };
  const Case cases[] = {{1.0, 0, 0.5 / 3.0, 0.5, 0.5}, {0.4, 1, 0.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.farLimit);
    const InterfaceOffsets offsets = detail::measureInterfaceOffsets(mesh, *volume.get(), c.farLimit);
    EXPECT_EQ(offsets.vertices, 3);
    EXPECT_EQ(offsets.farVertices, c.far);
    EXPECT_EQ(offsets.farLimit, c.farLimit);
    EXPECT_NEAR(offsets.mean, c.mean, 1e-6);
    EXPECT_NEAR(offsets.p95, c.p95, 1e-6);
    EXPECT_NEAR(offsets.max, c.max, 1e-6);
  }
}

TEST(InterfaceOffsetsTest, FlatFunctionsMakeEveryInterfaceVertexFarAndTheFiguresStayFinite) {
  // f0 = 1 and f1 = 0 everywhere: the pair's difference has no gradient, so no finite offset.
  const MesherFixtures::AnalyticVolume volume =
      MesherFixtures::makeVolume({[](const Vector3&) { return 1.0; }, [](const Vector3&) { return 0.0; }}, 4, 4, 4);
  const InterfaceOffsets offsets = detail::measureInterfaceOffsets(twoTetsAcrossAFace(), *volume.get(), 1e30);
  EXPECT_EQ(offsets.vertices, 3);
  EXPECT_EQ(offsets.farVertices, 3);
  EXPECT_EQ(offsets.mean, 0.0);
  EXPECT_EQ(offsets.max, 0.0);

  // One label only: no interface vertex at all.
  IndexedTetMesh single = twoTetsAcrossAFace();
  single.labels = {1, 1};
  EXPECT_EQ(detail::measureInterfaceOffsets(single, *volume.get(), 1.0).vertices, 0);
}

}  // namespace
