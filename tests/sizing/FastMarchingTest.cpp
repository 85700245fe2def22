// Fast marching: exact values near a source, speed scaling, the source rules, NaN entries, and
// agreement with a plain lazy-deletion march, on grids of every brick shape.
#include "sizing/FastMarching.h"
#include "sizing/FastMarchingDetail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <random>
#include <vector>

#include "sizing/VoxelMesh.h"

namespace {

// A 9 x 9 x 9 grid marched from a single source of value 0 at its centre.
void marchFromCentre(VoxelMesh& grid, double speed) {
  grid.init(9, 9, 9);
  grid.setValue(4, 4, 4, 0.0);
  fastMarch(grid, {{4, 4, 4}}, speed);
}

TEST(FastMarchingTest, SingleSourceGivesExactNearValues) {
  VoxelMesh grid;
  marchFromCentre(grid, 1.0);
  EXPECT_EQ(grid.value(4, 4, 4), 0.0);
  const VoxelTriple faces[] = {{3, 4, 4}, {5, 4, 4}, {4, 3, 4}, {4, 5, 4}, {4, 4, 3}, {4, 4, 5}};
  for (const VoxelTriple& v : faces) EXPECT_EQ(grid.value(v), 1.0);
  // Two steps along an axis: second order through a non-source voxel.
  const VoxelTriple twoSteps[] = {{2, 4, 4}, {6, 4, 4}, {4, 2, 4}, {4, 6, 4}, {4, 4, 2}, {4, 4, 6}};
  for (const VoxelTriple& v : twoSteps) EXPECT_EQ(grid.value(v), 2.0);
  const VoxelTriple diagonals[] = {{3, 3, 4}, {5, 3, 4}, {3, 5, 4}, {5, 5, 4}, {3, 4, 3}, {5, 4, 5},
                                   {4, 3, 3}, {4, 5, 5}, {4, 3, 5}, {4, 5, 3}, {3, 4, 5}, {5, 4, 3}};
  for (const VoxelTriple& v : diagonals) EXPECT_NEAR(grid.value(v), 1.0 + std::sqrt(2.0) / 2.0, 1e-12);
  // Every voxel is reached, no sooner than the straight line allows and no later than the
  // axis-aligned path.
  for (int x = 0; x < 9; ++x)
    for (int y = 0; y < 9; ++y)
      for (int z = 0; z < 9; ++z) {
        SCOPED_TRACE(::testing::Message() << x << " " << y << " " << z);
        EXPECT_TRUE(grid.isKnown(x, y, z));
        const double euclid = std::sqrt((x - 4.0) * (x - 4.0) + (y - 4.0) * (y - 4.0) + (z - 4.0) * (z - 4.0));
        const double manhattan = std::abs(x - 4.0) + std::abs(y - 4.0) + std::abs(z - 4.0);
        EXPECT_GE(grid.value(x, y, z), euclid - 1e-12);
        EXPECT_LE(grid.value(x, y, z), manhattan + 1e-12);
      }
}

TEST(FastMarchingTest, ValuesScaleWithTheInverseSpeed) {
  VoxelMesh unit;
  marchFromCentre(unit, 1.0);
  for (double speed : {5.0, 0.5, 3.0}) {
    SCOPED_TRACE(speed);
    VoxelMesh grid;
    marchFromCentre(grid, speed);
    for (std::size_t n = 0; n < grid.voxelCount(); ++n) {
      EXPECT_NEAR(grid.valueData()[n], unit.valueData()[n] / speed, 1e-12 * unit.valueData()[n]);
    }
  }
  VoxelMesh fast;
  marchFromCentre(fast, 5.0);
  EXPECT_DOUBLE_EQ(fast.value(5, 4, 4), 0.2);
}

TEST(FastMarchingTest, SourceLaterInTheQueueIsFinalisedByItsNeighbour) {
  VoxelMesh grid;
  grid.init(6, 5, 5);
  grid.setValue(2, 2, 2, 1.0);
  grid.setValue(3, 2, 2, 10.0);
  fastMarch(grid, {{2, 2, 2}, {3, 2, 2}}, 5.0);
  EXPECT_EQ(grid.value(2, 2, 2), 1.0);
  EXPECT_NEAR(grid.value(3, 2, 2), 1.2, 1e-12);
}

TEST(FastMarchingTest, NoSecondOrderThroughASource) {
  VoxelMesh row;
  row.init(5, 1, 1);
  row.setValue(0, 0, 0, 0.0);
  row.setValue(1, 0, 0, 0.9);
  fastMarch(row, {{0, 0, 0}, {1, 0, 0}}, 1.0);
  EXPECT_EQ(row.value(0, 0, 0), 0.0);
  EXPECT_EQ(row.value(1, 0, 0), 0.9);
  EXPECT_DOUBLE_EQ(row.value(2, 0, 0), 1.9);
  // One voxel further the pair (1.9, 0.9) is not a source pair: second order, about 2.9.
  EXPECT_NEAR(row.value(3, 0, 0), 2.9, 1e-12);
}

TEST(FastMarchingTest, SourcesKeepTheirValuesAndDuplicatesAreHarmless) {
  VoxelMesh grid;
  grid.init(7, 3, 3);
  grid.setValue(0, 1, 1, 0.0);
  grid.setValue(6, 1, 1, 0.5);
  fastMarch(grid, {{6, 1, 1}, {0, 1, 1}, {6, 1, 1}, {0, 1, 1}}, 1.0);
  EXPECT_EQ(grid.value(0, 1, 1), 0.0);
  EXPECT_EQ(grid.value(6, 1, 1), 0.5);
  EXPECT_EQ(grid.value(5, 1, 1), 1.5);
  EXPECT_EQ(grid.value(1, 1, 1), 1.0);
}

TEST(FastMarchingTest, SourcesOutsideTheGridAreIgnored) {
  VoxelMesh row;
  row.init(4, 1, 1);
  row.setValue(0, 0, 0, 0.0);
  fastMarch(row, {{-1, 0, 0}, {4, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, -3}}, 1.0);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(row.value(x, 0, 0), static_cast<double>(x));
}

TEST(FastMarchingTest, EmptySourceListChangesNothingAndClearsKnownMarks) {
  VoxelMesh grid;
  grid.init(3, 4, 5);
  grid.setValue(1, 1, 1, 2.5);
  grid.setKnown(2, 3, 4, true);
  fastMarch(grid, {}, 1.0);
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 4; ++y)
      for (int z = 0; z < 5; ++z) {
        EXPECT_EQ(grid.value(x, y, z), x == 1 && y == 1 && z == 1 ? 2.5 : 1e10);
        EXPECT_FALSE(grid.isKnown(x, y, z));
      }
}

TEST(FastMarchingTest, NaNEntriesWaitBehindEveryNumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN source and a numeric one: the NaN voxel is reached with a number first.
  VoxelMesh row;
  row.init(5, 1, 1);
  row.setValue(0, 0, 0, nan);
  row.setValue(4, 0, 0, 0.0);
  ::testing::internal::CaptureStdout();
  fastMarch(row, {{0, 0, 0}, {4, 0, 0}}, 1.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  for (int x = 0; x < 5; ++x) EXPECT_NEAR(row.value(x, 0, 0), 4.0 - x, 1e-12);

  // A lone NaN source: every update fails twice, is reported once and queued all the same.
  VoxelMesh lone;
  lone.init(3, 1, 1);
  lone.setValue(0, 0, 0, nan);
  ::testing::internal::CaptureStdout();
  fastMarch(lone, {{0, 0, 0}}, 1.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Problem with proceed\nProblem with proceed\n");
  for (int x = 0; x < 3; ++x) {
    EXPECT_TRUE(std::isnan(lone.value(x, 0, 0)));
    EXPECT_TRUE(lone.isKnown(x, 0, 0));
  }
}

// The march as described, spelled out plainly: every update is queued, entries hold coordinates,
// and equal values go in voxel order.
void plainMarch(VoxelMesh& grid, const VoxelList& sources, double speed) {
  struct Entry {
    double value;
    std::size_t index;
    VoxelTriple voxel;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.value != b.value ? a.value > b.value : a.index > b.index;
    }
  };
  const int n[3] = {grid.sizeX(), grid.sizeY(), grid.sizeZ()};
  std::vector<bool> isSource(grid.voxelCount(), false);
  for (std::size_t i = 0; i < grid.voxelCount(); ++i) grid.flagData()[i] = 0;
  for (const VoxelTriple& s : sources) isSource[grid.indexOf(s)] = true;
  auto known = [&](int c[3]) {
    return c[0] >= 0 && c[0] < n[0] && c[1] >= 0 && c[1] < n[1] && c[2] >= 0 && c[2] < n[2] &&
           grid.isKnown(c[0], c[1], c[2]);
  };
  auto valueOf = [&](int c[3]) { return grid.value(c[0], c[1], c[2]); };
  auto update = [&](const VoxelTriple& v, bool allowSecond) {
    double a = 0, b = 0, c = -1.0 / (speed * speed);
    for (int axis = 0; axis < 3; ++axis) {
      int p1[3] = {v.x, v.y, v.z}, p2[3] = {v.x, v.y, v.z}, m1[3] = {v.x, v.y, v.z}, m2[3] = {v.x, v.y, v.z};
      p1[axis] += 1;
      p2[axis] += 2;
      m1[axis] -= 1;
      m2[axis] -= 2;
      const bool plus = known(p1), minus = known(m1);
      if (!plus && !minus) continue;
      const bool takePlus = plus && minus ? valueOf(m1) > valueOf(p1) : plus;
      int* first = takePlus ? p1 : m1;
      int* second = takePlus ? p2 : m2;
      const bool secondOk = allowSecond && known(second) && !isSource[grid.indexOf(first[0], first[1], first[2])];
      const double t1 = valueOf(first);
      if (secondOk && valueOf(second) < t1) {
        const double u = (4.0 * t1 - valueOf(second)) / 3.0;
        a += 2.25;
        b += -4.5 * u;
        c += 2.25 * u * u;
      } else {
        a += 1;
        b += -2 * t1;
        c += t1 * t1;
      }
    }
    return (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
  };
  std::priority_queue<Entry, std::vector<Entry>, Later> queue;
  for (const VoxelTriple& s : sources) queue.push({grid.value(s), grid.indexOf(s), s});
  while (!queue.empty()) {
    const Entry e = queue.top();
    queue.pop();
    if (grid.isKnown(e.voxel.x, e.voxel.y, e.voxel.z)) continue;
    grid.setKnown(e.voxel.x, e.voxel.y, e.voxel.z, true);
    grid.setValue(e.voxel, e.value);
    const int steps[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    for (const auto& s : steps) {
      const VoxelTriple nb{e.voxel.x + s[0], e.voxel.y + s[1], e.voxel.z + s[2]};
      if (!grid.containsVoxel(nb) || grid.isKnown(nb.x, nb.y, nb.z)) continue;
      double t = update(nb, true);
      if (std::isnan(t)) t = update(nb, false);
      queue.push({t, grid.indexOf(nb), nb});
    }
  }
}

TEST(FastMarchingTest, MatchesThePlainMarchBitForBit) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    const int nx = 3 + trial % 5, ny = 2 + trial % 4, nz = 4 + trial % 3;
    const double speed = trial % 3 == 0 ? 1.0 : trial % 3 == 1 ? 5.0 : 0.7;
    VoxelMesh fast, plain;
    fast.init(nx, ny, nz);
    plain.init(nx, ny, nz);
    VoxelList sources;
    const int count = 1 + trial % 4;
    for (int s = 0; s < count; ++s) {
      const VoxelTriple v{static_cast<int>(random() % nx), static_cast<int>(random() % ny),
                          static_cast<int>(random() % nz)};
      // Quarter steps make equal values, and so ties in the queue, common.
      const double value = 0.25 * static_cast<double>(random() % 8);
      sources.push_back(v);
      fast.setValue(v, value);
      plain.setValue(v, value);
    }
    fastMarch(fast, sources, speed);
    plainMarch(plain, sources, speed);
    for (std::size_t n = 0; n < fast.voxelCount(); ++n) {
      ASSERT_EQ(fast.valueData()[n], plain.valueData()[n]) << "voxel " << n;
      ASSERT_EQ(fast.flagData()[n], plain.flagData()[n]) << "voxel " << n;
    }
  }
}

// Larger grids, where the queue holds a wide front: symmetric fronts full of exact ties, many
// sources on a coarse value ladder, sources far above their surroundings, duplicates, a value
// spread much wider than one step, a grid too thin for second order on some axes, values far
// apart for the queue's bins, and negative values.
struct PlainMarchCase {
  const char* name;
  int size[3];
  double speed;
  int sourceCount;  // 0: one source of value 0 at the centre
  double valueStep;
  int valueLevels;
  bool addFarSources;
};

const PlainMarchCase kPlainMarchCases[] = {
    {"CentreOfACube", {17, 17, 17}, 1.0, 0, 0.0, 1, false},
    {"ManySourcesOnQuarterSteps", {23, 17, 11}, 5.0, 60, 0.25, 12, false},
    {"SourcesAtTheFarValue", {16, 9, 21}, 0.7, 25, 0.5, 6, true},
    {"DuplicatedEqualSources", {12, 12, 12}, 1.0, 200, 0.0, 1, false},
    {"WideValueSpread", {20, 14, 18}, 0.2, 40, 1.75, 30, false},
    {"ThinSlab", {40, 2, 1}, 3.0, 5, 0.5, 4, false},
    // The queue bins values by a width of a 32nd of a step, in a ring of 65536 bins: at
    // speed 2000 the sources spread far past the ring and wait in its overflow.
    {"ValuesFarBeyondTheBucketRing", {14, 13, 12}, 2000.0, 40, 0.75, 30, false},
    {"NegativeStartingValues", {15, 11, 9}, 1.0, 20, -0.5, 10, false},
};

// Two equal grids with one source list: one for the march under test, one for the plain march,
// whose values and flags must then agree bit for bit.
struct MarchPair {
  explicit MarchPair(const int size[3]) {
    fast.init(size[0], size[1], size[2]);
    plain.init(size[0], size[1], size[2]);
  }
  void addSource(const VoxelTriple& v, double value) {
    sources.push_back(v);
    fast.setValue(v, value);
    plain.setValue(v, value);
  }
  void marchAndCompare(double speed) {
    fastMarch(fast, sources, speed);
    plainMarch(plain, sources, speed);
    for (std::size_t n = 0; n < fast.voxelCount(); ++n) {
      ASSERT_EQ(fast.valueData()[n], plain.valueData()[n]) << "voxel " << n;
      ASSERT_EQ(fast.flagData()[n], plain.flagData()[n]) << "voxel " << n;
    }
  }

  VoxelMesh fast, plain;
  VoxelList sources;
};

TEST(FastMarchingTest, MatchesThePlainMarchOnWideFronts) {
  for (const PlainMarchCase& c : kPlainMarchCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    MarchPair pair(c.size);
    auto addSource = [&](const VoxelTriple& v, double value) { pair.addSource(v, value); };
    if (c.sourceCount == 0) addSource({c.size[0] / 2, c.size[1] / 2, c.size[2] / 2}, 0.0);
    for (int s = 0; s < c.sourceCount; ++s) {
      const VoxelTriple v{static_cast<int>(random() % c.size[0]), static_cast<int>(random() % c.size[1]),
                          static_cast<int>(random() % c.size[2])};
      const bool isFar = c.addFarSources && s % 3 == 0;
      addSource(v, isFar ? 1e10 : c.valueStep * static_cast<double>(random() % c.valueLevels));
    }
    pair.marchAndCompare(c.speed);
  }
}

// The march runs on a copy of the grid in small bricks, a side per axis that divides it (four,
// else two, else one). Grids mixing those sides, sources on brick edges and corners and inside,
// equal source values (ties) and second-order steps that cross brick faces must all give the
// plain march's values bit for bit.
struct BrickedGridCase {
  const char* name;
  int size[3];
  double speed;
};

const BrickedGridCase kBrickedGridCases[] = {
    {"WholeBricksOnEveryAxis", {12, 8, 16}, 1.0},
    {"SidesOfFourTwoAndOne", {12, 10, 9}, 1.0},
    {"SidesOfTwoOnly", {6, 14, 10}, 3.0},
    {"OddSidesEverywhere", {13, 7, 11}, 0.7},
    {"OneBrickDeep", {4, 20, 8}, 2.0},
    {"OddAcrossWholeBricks", {9, 16, 20}, 1.0},
};

TEST(FastMarchingTest, MatchesThePlainMarchOnBrickedGrids) {
  for (const BrickedGridCase& c : kBrickedGridCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(23);
    MarchPair pair(c.size);
    auto addSource = [&](const VoxelTriple& v, double value) { pair.addSource(v, value); };
    // Corners of the grid and of its first brick, a brick face, the far corner: all at 0, so
    // their fronts meet in exact ties.
    const int last[3] = {c.size[0] - 1, c.size[1] - 1, c.size[2] - 1};
    addSource({0, 0, 0}, 0.0);
    addSource({std::min(3, last[0]), std::min(3, last[1]), std::min(3, last[2])}, 0.0);
    addSource({std::min(4, last[0]), c.size[1] / 2, std::min(3, last[2])}, 0.0);
    addSource({last[0], last[1], last[2]}, 0.0);
    // Scattered sources on half steps, more ties between them.
    for (int s = 0; s < 8; ++s) {
      addSource({static_cast<int>(random() % c.size[0]), static_cast<int>(random() % c.size[1]),
                 static_cast<int>(random() % c.size[2])},
                0.5 * static_cast<double>(random() % 4));
    }
    pair.marchAndCompare(c.speed);
  }
}

// Large buckets of the queue are spread over slots by their keys and each slot sorted on its own.
// Wide fronts from one source, planes of sources whose fronts share one value per layer (every
// key of a bucket equal), near-equal values in a few slots, and values just below a power of two,
// where a bucket's keys straddle two exponents, must all pop in (value, voxel index) order.
enum class FrontShape { Centre, EqualPlane, NearlyEqualPlane, PlaneBelowPowerOfTwo };

struct LargeBucketCase {
  const char* name;
  int size[3];
  double speed;
  FrontShape shape;
};

const LargeBucketCase kLargeBucketCases[] = {
    {"WideFrontFromTheCentre", {41, 37, 34}, 1.0, FrontShape::Centre},
    {"WideFrontAtHighSpeed", {36, 40, 33}, 7.0, FrontShape::Centre},
    {"PlaneOfEqualSources", {24, 30, 31}, 1.0, FrontShape::EqualPlane},
    {"PlaneOfNearlyEqualSources", {20, 33, 29}, 0.5, FrontShape::NearlyEqualPlane},
    {"PlaneBelowAPowerOfTwo", {22, 28, 30}, 1.0, FrontShape::PlaneBelowPowerOfTwo},
};

TEST(FastMarchingTest, MatchesThePlainMarchWithLargeBuckets) {
  for (const LargeBucketCase& c : kLargeBucketCases) {
    SCOPED_TRACE(c.name);
    MarchPair pair(c.size);
    if (c.shape == FrontShape::Centre) {
      pair.addSource({c.size[0] / 2, c.size[1] / 2, c.size[2] / 2}, 0.0);
    } else {
      for (int y = 0; y < c.size[1]; ++y) {
        for (int z = 0; z < c.size[2]; ++z) {
          double value = 0.0;
          if (c.shape == FrontShape::NearlyEqualPlane) value = 1e-9 * ((y * 7 + z * 3) % 5);
          if (c.shape == FrontShape::PlaneBelowPowerOfTwo) value = 63.995 + 1e-3 * ((y + 2 * z) % 4);
          pair.addSource({1, y, z}, value);
        }
      }
    }
    pair.marchAndCompare(c.speed);
  }
}

// The queue's bucket sort against a plain sort: keys spread over the whole range or packed into a
// few units, all equal or few distinct (large slots), the doubles of one narrow value bucket,
// bucket sizes on both sides of the direct-sort limit and past the slot cap. One sorter serves
// every case in turn, as in a march, so its working room is reused at other sizes.
struct BucketSortCase {
  const char* name;
  std::size_t count;
  enum class Keys { Uniform, Narrow, Equal, FewDistinct, DoublesOfOneBucket } keys;
};

const BucketSortCase kBucketSortCases[] = {
    {"UniformOverTheWholeRange", 5000, BucketSortCase::Keys::Uniform},
    {"NarrowRangeWithTies", 3000, BucketSortCase::Keys::Narrow},
    {"AllKeysEqual", 1000, BucketSortCase::Keys::Equal},
    {"FewDistinctKeys", 2000, BucketSortCase::Keys::FewDistinct},
    {"DoublesOfOneBucket", 4000, BucketSortCase::Keys::DoublesOfOneBucket},
    {"SortedDirectly", 64, BucketSortCase::Keys::Uniform},
    {"JustAboveTheDirectLimit", 65, BucketSortCase::Keys::Narrow},
    {"Empty", 0, BucketSortCase::Keys::Uniform},
    {"One", 1, BucketSortCase::Keys::Uniform},
    {"MoreEntriesThanSlots", 150000, BucketSortCase::Keys::DoublesOfOneBucket},
};

TEST(FastMarchingTest, BucketSortMatchesAPlainSort) {
  using detail::MarchEntry;
  detail::BucketSorter sorter;
  std::mt19937_64 random(5);
  for (const BucketSortCase& c : kBucketSortCases) {
    SCOPED_TRACE(c.name);
    std::vector<MarchEntry> entries(c.count);
    std::uint64_t smallest = ~std::uint64_t{0}, largest = 0;
    for (MarchEntry& entry : entries) {
      std::uint64_t key = 0;
      switch (c.keys) {
        case BucketSortCase::Keys::Uniform: key = random(); break;
        case BucketSortCase::Keys::Narrow: key = (std::uint64_t{7} << 60) + random() % 500; break;
        case BucketSortCase::Keys::Equal: key = 12345; break;
        case BucketSortCase::Keys::FewDistinct: key = (random() % 6) << 40; break;
        case BucketSortCase::Keys::DoublesOfOneBucket: {
          // Positive doubles rank like their bit patterns; one 32nd of a step above 40.
          const double value = 40.0 + std::ldexp(static_cast<double>(random() >> 11), -53) / 32.0;
          std::memcpy(&key, &value, sizeof key);
          break;
        }
      }
      smallest = std::min(smallest, key);
      largest = std::max(largest, key);
      entry = (static_cast<MarchEntry>(key) << 64) | random();
    }
    std::vector<MarchEntry> expected = entries;
    std::sort(expected.begin(), expected.end());
    const MarchEntry* sorted = sorter.sort(entries.data(), entries.size(), smallest, largest);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_TRUE(sorted[i] == expected[i]) << "entry " << i;
  }
}

}  // namespace
