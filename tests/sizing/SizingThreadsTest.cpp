// The sizing field's threaded stages: 1 and 4 threads give the same labels, interface list,
// distances and final sizes, bit for bit, over analytic fields (asked through valueAt) and over
// the float grids the sampler reads itself.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "geometry/ScalarField.h"
#include "sizing/FastMarching.h"
#include "sizing/SizingField.h"
#include "tests/support/SizingFixtures.h"

namespace {

// labels, boundary and distances are taken before the marching, sizes after the propagation, so a
// mismatch helps to tell which stage caused it.
struct Result {
  std::vector<int> labels;
  VoxelList boundary;
  std::vector<double> distances;
  std::vector<double> sizes;
};

// The builder's steps as the graded lattice runs them, with the given thread count.
Result runSizing(const Quarvel::AbstractVolume& volume, int threads) {
  SizingFieldBuilder builder(volume, 5.0, 2.0, 1.0, 0);
  builder.setThreads(threads);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  Result result;
  result.labels = builder.getMaterialLabels();
  result.boundary = builder.getBoundaryVoxels();
  const VoxelMesh& distance = builder.getDistanceGrid();
  // Copied now, because fastMarch below works on the distance grid itself; the values compared are
  // the ones present after detectInterfaces.
  result.distances.assign(distance.valueData(), distance.valueData() + distance.voxelCount());
  fastMarch(builder.getDistanceGrid(), builder.getBoundaryVoxels(), 1.0);
  // Medial voxels come from the marched distances and start the second march, over the feature
  // grid, so the two marches cannot trade places.
  builder.findMedialVoxels();
  fastMarch(builder.getFeatureGrid(), builder.getMedialVoxels(), 1.0);
  builder.seedSizingGrid();
  builder.propagateSizes();
  const VoxelMesh& sizes = builder.getSizingGrid();
  result.sizes.assign(sizes.valueData(), sizes.valueData() + sizes.voxelCount());
  return result;
}

// Stricter than ==: memcmp tells 0.0 from -0.0 and accepts equal NaN patterns. The size test comes
// first so that neither buffer is read past its end.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expectSameForThreadCounts(const Quarvel::AbstractVolume& volume) {
  const Result one = runSizing(volume, 1);
  // With an empty interface list the runs could agree without the threaded search having found
  // anything, so the helper stops here.
  ASSERT_GT(one.boundary.size(), 100u) << "the fixture must have interfaces to search";
  for (int threads : {2, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Result many = runSizing(volume, threads);
    EXPECT_EQ(many.labels, one.labels);
    // Sizes must agree before the loop indexes both lists; a fatal failure leaves this helper, and
    // the calling test goes on to its remaining lines.
    ASSERT_EQ(many.boundary.size(), one.boundary.size());
    for (std::size_t n = 0; n < one.boundary.size(); ++n) {
      ASSERT_TRUE(many.boundary[n].x == one.boundary[n].x && many.boundary[n].y == one.boundary[n].y &&
                  many.boundary[n].z == one.boundary[n].z)
          << "entry " << n;
    }
    EXPECT_TRUE(sameBits(many.distances, one.distances));
    EXPECT_TRUE(sameBits(many.sizes, one.sizes));
  }
}

const std::vector<Vector3> kCentres = {Vector3(4, 5, 3.3), Vector3(9.5, 7, 6), Vector3(6, 10, 8.2)};
const std::vector<double> kRadii = {3.1, 4.2, 2.7};

TEST(SizingThreadsTest, AnalyticFieldsGiveTheSameGridsForEveryThreadCount) {
  SizingFixtures::AnalyticVolume analytic(SizingFixtures::ballMaterials(kCentres, kRadii), Vector3(14, 13, 11));
  expectSameForThreadCounts(*analytic.volume);
}

TEST(SizingThreadsTest, FloatGridsGiveTheSameGridsForEveryThreadCount) {
  SizingFixtures::AnalyticVolume analytic(SizingFixtures::ballMaterials(kCentres, kRadii), Vector3(14, 13, 11));
  std::unique_ptr<Quarvel::Volume> grids(analytic.volume->asFloatVolume());
  expectSameForThreadCounts(*grids);
  // The samples of asFloatVolume are never freed by design; this test frees them itself.
  for (int m = 0; m < grids->numberOfMaterials(); ++m) {
    // The cast relies on asFloatVolume making each material a ScalarField<float>. The samples go
    // first, since their pointer is read from the field.
    const auto* field = static_cast<const Quarvel::ScalarField<float>*>(grids->material(m));
    delete[] field->getData();
    delete field;
  }
}

TEST(SizingThreadsTest, ThreadCountBelowOneMeansOne) {
  SizingFixtures::AnalyticVolume analytic(SizingFixtures::planeMaterials(2.0), Vector3(4, 2, 2));
  SizingFieldBuilder builder(*analytic.volume, 5.0, 1.0, 1.0, 0);
  // Zero is raised to 1 when it is set, so getThreads already returns the corrected count.
  builder.setThreads(0);
  EXPECT_EQ(builder.getThreads(), 1);
}

}  // namespace
