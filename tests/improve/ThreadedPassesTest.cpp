// The improvement passes that find their changes on several threads against the same passes on
// one: jittered grids with hundreds of tets below the target, so that the flip pass runs through
// several chunks whose commits touch the neighbourhoods of later entries of the same chunk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "geometry/BoundingBox.h"
#include "geometry/ParallelRunner.h"
#include "improve/Improvement.h"
#include "improve/ImprovementDetail.h"
#include "tests/improve/ImproveFixtures.h"
#include "tests/support/MesherFixtures.h"

namespace {

// The doubles' bits, so that -0 and 0 (or two NaNs) are told apart.
template <typename T>
std::vector<unsigned char> bytesOf(const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Everything a later pass reads: slots, stars, free slots, cached qualities and the dirty marks.
void expectSameWorkMesh(const detail::WorkMesh& serial, const detail::WorkMesh& threaded) {
  EXPECT_EQ(threaded.tets, serial.tets);
  EXPECT_EQ(threaded.labels, serial.labels);
  EXPECT_EQ(threaded.alive, serial.alive);
  EXPECT_EQ(threaded.vertexTets, serial.vertexTets);
  EXPECT_EQ(threaded.freeSlots, serial.freeSlots);
  EXPECT_EQ(bytesOf(threaded.quality), bytesOf(serial.quality));
  EXPECT_EQ(bytesOf(threaded.points), bytesOf(serial.points));
  EXPECT_EQ(threaded.flipDirty, serial.flipDirty);
  EXPECT_EQ(threaded.smoothingDirty, serial.smoothingDirty);
}

struct GridCase {
  const char* name;
  int cells;
  double jitter;
  bool twoMaterials;  // x < cells / 2 is material 0, the rest material 1
};

// Strong jitter leaves most tets below the target; the two-material grid adds flips refused
// across the interface.
const GridCase kGridCases[] = {
    {"one material, 6 cells", 6, 0.32, false},
    {"two materials, 6 cells", 6, 0.30, true},
    {"one material, 7 cells", 7, 0.28, false},
};

class ThreadedPassesTest : public ::testing::TestWithParam<GridCase> {
 protected:
  IndexedTetMesh grid() const {
    const GridCase& c = GetParam();
    const double half = c.cells / 2;
    IndexedTetMesh mesh = ImproveFixtures::kuhnGrid(
        c.cells, [&c, half](const Vector3& p) { return c.twoMaterials && p.x > half ? 1 : 0; });
    ImproveFixtures::jitter(mesh, c.jitter,
                            c.twoMaterials ? ImproveFixtures::keepPlanes(c.cells, {half})
                                           : ImproveFixtures::keepPlanes(c.cells));
    return mesh;
  }
  BoundingBox box() const {
    const double n = GetParam().cells;
    return BoundingBox(Vector3(0, 0, 0), Vector3(n, n, n));
  }
};

TEST_P(ThreadedPassesTest, FlipPassesGiveTheSerialMeshAndCounts) {
  IndexedTetMesh mesh = grid();
  detail::WorkMesh serial(mesh);
  serial.boxPlanes = detail::boxPlaneMasks(serial, box());
  long long below = 0;
  for (double q : serial.quality) below += q < ImprovementSettings().qualityTarget ? 1 : 0;
  // Several chunks of entries.
  ASSERT_GT(below, 300);
  detail::WorkMesh threaded = serial;
  const Quarvel::ParallelRunner runner(4);
  long long changes = 0;
  // Later passes start from the dirty marks, dead slots and reused slots the first one left.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(::testing::Message() << "pass " << pass);
    const detail::FlipCounts one = detail::flipPass(serial, ImprovementSettings());
    const detail::FlipCounts four = detail::flipPass(threaded, ImprovementSettings(), &runner);
    EXPECT_EQ(four.flips23, one.flips23);
    EXPECT_EQ(four.edgeRemovals, one.edgeRemovals);
    expectSameWorkMesh(serial, threaded);
    changes += one.flips23 + one.edgeRemovals;
  }
  EXPECT_GT(changes, 100);
}

TEST_P(ThreadedPassesTest, SmoothingAfterFlipsGivesTheSerialMesh) {
  // Flips first, so that the smoothing order is folded over stars with dead and reused slots.
  IndexedTetMesh mesh = grid();
  detail::WorkMesh serial(mesh);
  serial.boxPlanes = detail::boxPlaneMasks(serial, box());
  ASSERT_GT(detail::flipPass(serial, ImprovementSettings()).edgeRemovals, 0);
  ASSERT_NE(serial.tets, mesh.tets);
  detail::WorkMesh threaded = serial;
  const auto volume = GetParam().twoMaterials
                          ? MesherFixtures::twoMaterialsSplitAtX(GetParam().cells / 2, GetParam().cells,
                                                                GetParam().cells, GetParam().cells)
                          : MesherFixtures::oneMaterial(GetParam().cells, GetParam().cells, GetParam().cells);
  const std::vector<detail::VertexRule> rules = detail::classifyVertices(serial, box());
  const Quarvel::ParallelRunner runner(4);
  const long long one = detail::smoothingPass(serial, rules, *volume.get(), ImprovementSettings());
  const long long four = detail::smoothingPass(threaded, rules, *volume.get(), ImprovementSettings(), &runner);
  EXPECT_GT(one, 50);
  EXPECT_EQ(four, one);
  expectSameWorkMesh(serial, threaded);
}

TEST_P(ThreadedPassesTest, WorkMeshOnThreadsHasTheSerialStarsAndQualities) {
  IndexedTetMesh mesh = grid();
  const Quarvel::ParallelRunner runner(4);
  const detail::WorkMesh serial(mesh);
  const detail::WorkMesh threaded(mesh, &runner);
  expectSameWorkMesh(serial, threaded);
}

TEST_P(ThreadedPassesTest, WavesOnThreadsAreTheSerialWaves) {
  IndexedTetMesh mesh = grid();
  const detail::WorkMesh work(mesh);
  // Two of every three vertices, from the last one down, so that neighbours of an entry come
  // before and after it in the order.
  std::vector<int32_t> order;
  for (int32_t v = static_cast<int32_t>(mesh.points.size()) - 1; v >= 0; --v) {
    if (v % 3 != 1) order.push_back(v);
  }
  const Quarvel::ParallelRunner runner(4);
  const detail::Waves serial = detail::orderWaves(work, order);
  const detail::Waves threaded = detail::orderWaves(work, order, &runner);
  ASSERT_GT(serial.starts.size(), 5u);
  EXPECT_EQ(threaded.entries, serial.entries);
  EXPECT_EQ(threaded.starts, serial.starts);
}

TEST_P(ThreadedPassesTest, WholeStageGivesTheSerialMeshAndFigures) {
  const IndexedTetMesh start = grid();
  const int n = GetParam().cells;
  const auto volume = GetParam().twoMaterials ? MesherFixtures::twoMaterialsSplitAtX(n / 2, n, n, n)
                                              : MesherFixtures::oneMaterial(n, n, n);
  IndexedTetMesh serial = start;
  const ImprovementStats one = improveMesh(serial, *volume.get(), box(), ImprovementSettings());
  ASSERT_GT(one.edgeRemovals, 0);
  ImprovementSettings settings;
  settings.threads = 4;
  IndexedTetMesh threaded = start;
  const ImprovementStats four = improveMesh(threaded, *volume.get(), box(), settings);
  EXPECT_EQ(threaded.tets, serial.tets);
  EXPECT_EQ(threaded.labels, serial.labels);
  EXPECT_EQ(bytesOf(threaded.points), bytesOf(serial.points));
  const std::vector<double> figuresOne = {one.worstQualityBefore, one.worstQualityAfter, one.minDihedralBefore,
                                          one.maxDihedralBefore,  one.minDihedralAfter,  one.maxDihedralAfter};
  const std::vector<double> figuresFour = {four.worstQualityBefore, four.worstQualityAfter, four.minDihedralBefore,
                                           four.maxDihedralBefore,  four.minDihedralAfter,  four.maxDihedralAfter};
  EXPECT_EQ(bytesOf(figuresFour), bytesOf(figuresOne));
  EXPECT_EQ(bytesOf(four.worstAfterSmoothing), bytesOf(one.worstAfterSmoothing));
  EXPECT_EQ(bytesOf(four.worstAfterFlips), bytesOf(one.worstAfterFlips));
  EXPECT_EQ(four.vertexMoves, one.vertexMoves);
  EXPECT_EQ(four.flips23, one.flips23);
  EXPECT_EQ(four.edgeRemovals, one.edgeRemovals);
  EXPECT_EQ(four.roundsRun, one.roundsRun);
  EXPECT_EQ(four.invertedAfter, one.invertedAfter);
}

INSTANTIATE_TEST_SUITE_P(Grids, ThreadedPassesTest, ::testing::ValuesIn(kGridCases),
                         [](const ::testing::TestParamInfo<GridCase>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ThreadedBalanceTest, VolumeBalanceOnThreadsGivesTheSerialMesh) {
  // A ball of material 1 in an 8-cell grid: its stair-step interface vertices lie off the curved
  // interface, so many of them move, and the tets giving faces span several chunks.
  const int n = 8;
  const Vector3 centre(4.1, 3.9, 4.05);
  const double radius = 2.6;
  const auto volume = MesherFixtures::makeVolume(
      {[centre, radius](const Vector3& p) { return (p - centre).length() - radius; },
       [centre, radius](const Vector3& p) { return radius - (p - centre).length(); }},
      n, n, n);
  IndexedTetMesh start = ImproveFixtures::kuhnGrid(
      n, [centre, radius](const Vector3& p) { return (p - centre).length() < radius ? 1 : 0; });
  // Jittered, so that only a few tets hold the dihedral range's ends that the balance keeps.
  ImproveFixtures::jitter(start, 0.15, ImproveFixtures::keepPlanes(n));
  const BoundingBox box(Vector3(0, 0, 0), Vector3(n, n, n));
  IndexedTetMesh serial = start;
  const long long one = balanceInterfaceVolume(serial, *volume.get(), box, 1);
  EXPECT_GT(one, 50);
  for (int threads : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    IndexedTetMesh threaded = start;
    EXPECT_EQ(balanceInterfaceVolume(threaded, *volume.get(), box, threads), one);
    EXPECT_EQ(threaded.tets, serial.tets);
    EXPECT_EQ(bytesOf(threaded.points), bytesOf(serial.points));
  }
}

}  // namespace
