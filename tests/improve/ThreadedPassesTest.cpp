// The improvement passes that find their changes on several threads against the same passes on
// one: jittered grids with hundreds of tets below the target, so that the flip pass runs through
// several chunks whose commits touch the neighbourhoods of later entries of the same chunk.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "geometry/BoundingBox.h"
#include "geometry/ParallelRunner.h"
#include "improve/Improvement.h"
#include "improve/ImprovementDetail.h"
#include "meshing/MeshVolume.h"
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
  EXPECT_EQ(threaded.junctionDirty, serial.junctionDirty);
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

TEST_P(ThreadedPassesTest, VisitsInOrderOfNeighboursSeeTheSerialValues) {
  // Each visit folds the values of its vertex's star into its own: a visit that ran before an
  // earlier neighbour or after a later one would fold another value.
  IndexedTetMesh mesh = grid();
  const detail::WorkMesh work(mesh);
  // Two of every three vertices from the last one down; and a handful of neighbouring corner
  // vertices, so few that their places are looked up among the entries instead of in a table.
  const int32_t row = GetParam().cells + 1;
  const std::vector<int32_t> few = {row + 1, 1, row, 2, 0};
  ASSERT_LT(few.size() * 64, mesh.points.size());
  std::vector<int32_t> many;
  for (int32_t v = static_cast<int32_t>(mesh.points.size()) - 1; v >= 0; --v) {
    if (v % 3 != 1) many.push_back(v);
  }
  for (const std::vector<int32_t>& order : {many, few}) {
    SCOPED_TRACE(::testing::Message() << order.size() << " entries");
    auto run = [&](const Quarvel::ParallelRunner* runner) {
      std::vector<uint64_t> value(mesh.points.size());
      for (size_t v = 0; v < value.size(); ++v) value[v] = v * 0x9e3779b97f4a7c15ull + 1;
      std::vector<size_t> visits(order.size(), 0);
      detail::visitInOrderOfNeighbours(work, order, runner, [&](size_t i) {
        const int32_t v = order[i];
        uint64_t h = value[v];
        for (int32_t t : work.vertexTets[v]) {
          for (int32_t u : work.tets[t]) {
            if (u != v) h = (h ^ value[u]) * 0x100000001b3ull;
          }
        }
        // With a handful of entries, each visit holds on to what it read for a while, so that a
        // visit started too early overlaps it.
        if (order.size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        value[v] = h;
        ++visits[i];
      });
      EXPECT_EQ(visits, std::vector<size_t>(order.size(), 1));
      return value;
    };
    const std::vector<uint64_t> serial = run(nullptr);
    for (int threads : {2, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const Quarvel::ParallelRunner runner(threads);
      EXPECT_EQ(run(&runner), serial);
    }
  }
}

TEST_P(ThreadedPassesTest, BalanceAfterTheHandOverGivesTheBalanceOfTheWrittenMesh) {
  // The balance on the improvement's working mesh (dead and reused slots, cached qualities, the
  // rules made before the moves and flips) against the balance that builds everything again
  // from the improved mesh.
  const IndexedTetMesh start = grid();
  const int n = GetParam().cells;
  const auto volume = GetParam().twoMaterials ? MesherFixtures::twoMaterialsSplitAtX(n / 2, n, n, n)
                                              : MesherFixtures::oneMaterial(n, n, n);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    ImprovementSettings settings;
    settings.threads = threads;
    IndexedTetMesh fresh = start;
    const ImprovementStats freshStats = improveMesh(fresh, *volume.get(), box(), settings);
    ASSERT_GT(freshStats.edgeRemovals, 0);
    IndexedTetMesh handed = start;
    ImprovementHandOver handOver;
    improveMesh(handed, *volume.get(), box(), settings, &handOver);
    ASSERT_TRUE(handOver.carry);
    // The rules made before the improvement are those of the improved mesh.
    const ImprovementCarry& carry = *handOver.carry;
    const std::vector<detail::VertexRule> again = detail::classifyVertices(carry.work, box());
    ASSERT_EQ(again.size(), carry.rules.size());
    for (size_t v = 0; v < again.size(); ++v) {
      ASSERT_EQ(again[v].kind, carry.rules[v].kind) << "vertex " << v;
      ASSERT_EQ(again[v].constraint.labels, carry.rules[v].constraint.labels) << "vertex " << v;
      for (int axis = 0; axis < 3; ++axis) {
        ASSERT_EQ(again[v].constraint.freeAxis[axis], carry.rules[v].constraint.freeAxis[axis]) << "vertex " << v;
      }
    }
    const long long freshMoves = balanceInterfaceVolume(fresh, *volume.get(), box(), threads);
    const long long handedMoves = balanceInterfaceVolume(handed, *volume.get(), box(), threads, &handOver);
    EXPECT_FALSE(handOver.carry);
    EXPECT_EQ(handedMoves, freshMoves);
    EXPECT_EQ(handed.tets, fresh.tets);
    EXPECT_EQ(handed.labels, fresh.labels);
    EXPECT_EQ(bytesOf(handed.points), bytesOf(fresh.points));
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, ThreadedPassesTest, ::testing::ValuesIn(kGridCases),
                         [](const ::testing::TestParamInfo<GridCase>& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The junction step skips a vertex when nothing within reach of its search and attempts changed
// since its last call: rounds of it with smoothing and flips between them give the same mesh as
// the same rounds with every vertex looked at again each time, and so on four threads. The
// mesher leaves its junction vertices where its own placement would not, so that the step has
// hundreds of them to move, some of them only over several rounds.
TEST(ThreadedJunctionTest, SkippedVerticesAreThoseALookWouldLeaveAndThreadsGiveTheSerialMesh) {
  const auto volume = MesherFixtures::siteVolume(
      {Vector3(1.5, 1.7, 2.1), Vector3(6.3, 2.2, 1.6), Vector3(3.4, 5.9, 2.4), Vector3(4.1, 3.3, 6.2),
       Vector3(6.6, 6.1, 5.7)},
      8, 8, 8);
  MeshingSettings meshing;
  meshing.cellSize = 0.5;
  meshing.balanceInterfaceVolume = false;
  meshing.improvement.enabled = false;
  meshing.quality.junctionsOnMaterials = false;
  const MeshingResult meshed = meshVolume(*volume.get(), meshing);
  ASSERT_TRUE(meshed.ok);
  IndexedTetMesh mesh = meshed.mesh;
  const BoundingBox box = volume.volume->bounds();
  const Quarvel::ParallelRunner runner(4);
  detail::WorkMesh skipping(mesh);
  skipping.boxPlanes = detail::boxPlaneMasks(skipping, box);
  const std::vector<detail::VertexRule> rules = detail::classifyVertices(skipping, box);
  detail::WorkMesh looking = skipping;
  detail::WorkMesh threaded = skipping;
  const ImprovementSettings settings;
  long long moves = 0;
  long long laterMoves = 0;
  long long skipped = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::fill(looking.junctionDirty.begin(), looking.junctionDirty.end(), 1);
    looking.junctionFloor = NAN;
    for (size_t v = 0; v < rules.size(); ++v) {
      if (rules[v].constraint.labels.size() < 3 || skipping.junctionDirty[v]) continue;
      bool marked = false;
      for (int32_t t : skipping.vertexTets[v]) {
        for (int32_t u : skipping.tets[t]) marked = marked || skipping.junctionDirty[u];
      }
      if (!marked) ++skipped;
    }
    const long long one = detail::placeJunctionVertices(skipping, rules, box, *volume.get(), settings);
    EXPECT_EQ(detail::placeJunctionVertices(looking, rules, box, *volume.get(), settings), one);
    EXPECT_EQ(detail::placeJunctionVertices(threaded, rules, box, *volume.get(), settings, &runner), one);
    moves += one;
    if (round > 0) laterMoves += one;
    EXPECT_EQ(bytesOf(looking.points), bytesOf(skipping.points));
    EXPECT_EQ(bytesOf(looking.quality), bytesOf(skipping.quality));
    expectSameWorkMesh(skipping, threaded);
    for (detail::WorkMesh* work : {&skipping, &looking, &threaded}) {
      detail::smoothingPass(*work, rules, *volume.get(), settings, work == &threaded ? &runner : nullptr);
      detail::flipPass(*work, settings, work == &threaded ? &runner : nullptr);
    }
  }
  EXPECT_GT(moves, 50);
  EXPECT_GT(laterMoves, 0);
  EXPECT_GT(skipped, 0);
}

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
  // Improved first, then balanced on the improvement's working mesh or on the improved mesh.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, after the improvement");
    ImprovementSettings settings;
    settings.threads = threads;
    IndexedTetMesh fresh = start;
    improveMesh(fresh, *volume.get(), box, settings);
    const long long freshMoves = balanceInterfaceVolume(fresh, *volume.get(), box, threads);
    EXPECT_GT(freshMoves, 50);
    IndexedTetMesh handed = start;
    ImprovementHandOver handOver;
    improveMesh(handed, *volume.get(), box, settings, &handOver);
    EXPECT_EQ(balanceInterfaceVolume(handed, *volume.get(), box, threads, &handOver), freshMoves);
    EXPECT_EQ(handed.tets, fresh.tets);
    EXPECT_EQ(bytesOf(handed.points), bytesOf(fresh.points));
  }
  // Handed over by an improvement that was switched off, the working mesh has no rules yet: the
  // balance classifies the vertices itself.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, handed over");
    ImprovementSettings off;
    off.enabled = false;
    off.threads = threads;
    IndexedTetMesh handed = start;
    ImprovementHandOver handOver;
    improveMesh(handed, *volume.get(), box, off, &handOver);
    EXPECT_EQ(balanceInterfaceVolume(handed, *volume.get(), box, threads, &handOver), one);
    EXPECT_EQ(handed.tets, serial.tets);
    EXPECT_EQ(bytesOf(handed.points), bytesOf(serial.points));
  }
}

}  // namespace
