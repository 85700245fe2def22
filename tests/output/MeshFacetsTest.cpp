// The tagged triangles: which triangles are found, their tags and names, and their orientation
// checked from the positions (out of the inner cube, in world coordinates, also under a mirroring
// map); each label's triangles close up into a surface around it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "output/MeshFacets.h"
#include "tests/support/CubeRowMesh.h"

namespace {

using Quarvel::MeshFacets;

TEST(MeshFacetsTest, TagsNumberBoundariesThenPairs) {
  // Four labels: boundaries 1-4, then (1,2) (1,3) (1,4) (2,3) (2,4) (3,4).
  EXPECT_EQ(Quarvel::facetTag(4, 0, 0), 1);
  EXPECT_EQ(Quarvel::facetTag(4, 3, 3), 4);
  const int pairs[][3] = {{0, 1, 5}, {0, 2, 6}, {0, 3, 7}, {1, 2, 8}, {1, 3, 9}, {2, 3, 10}};
  for (const auto& p : pairs) {
    EXPECT_EQ(Quarvel::facetTag(4, p[0], p[1]), p[2]);
    EXPECT_EQ(Quarvel::facetTag(4, p[1], p[0]), p[2]);
  }
  EXPECT_EQ(Quarvel::facetTag(1, 0, 0), 1);
  std::set<int> seen;
  for (size_t i = 0; i < 9; ++i)
    for (size_t j = i; j < 9; ++j) EXPECT_TRUE(seen.insert(Quarvel::facetTag(9, i, j)).second);
  EXPECT_EQ(*seen.rbegin(), 9 + 36);
}

using Row = testsupport::FourCubeRow;

class MeshFacetsOrientationTest : public ::testing::TestWithParam<bool> {};

TEST_P(MeshFacetsOrientationTest, TrianglesPointOutOfTheirInnerCube) {
  const Row row(GetParam());
  const MeshFacets facets = Quarvel::tagFacets(row.content);
  ASSERT_EQ(facets.tags.size(), facets.triangles.size());
  ASSERT_EQ(facets.tets.size(), facets.triangles.size());
  ASSERT_EQ(facets.opposite.size(), facets.triangles.size());

  // Boundary: -2 is tag 1, 5 tag 2, 9 tag 3; interfaces (-2,5) tag 4 and (5,9) tag 6.
  ASSERT_EQ(facets.table.size(), 5u);
  const std::pair<int, const char*> expected[] = {
      {1, "boundary -2"}, {2, "boundary 5"}, {3, "boundary 9"}, {4, "interface -2-5"}, {6, "interface 5-9"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(facets.table[i].tag, expected[i].first);
    EXPECT_EQ(facets.table[i].name, expected[i].second);
  }
  EXPECT_TRUE(facets.table[1].boundary);
  EXPECT_EQ(facets.table[3].inner, -2);
  EXPECT_EQ(facets.table[3].outer, 5);
  EXPECT_FALSE(facets.table[4].boundary);
  EXPECT_EQ(facets.table[4].outer, 9);

  std::map<int, int> count;
  for (const int tag : facets.tags) ++count[tag];
  // Cube -2 is in the middle of two 5s: 4 side faces outside; cube 9 at the end: 5 faces.
  EXPECT_EQ(count, (std::map<int, int>{{1, 8}, {2, 18}, {3, 10}, {4, 4}, {5 + 1, 2}}));
  EXPECT_TRUE(std::is_sorted(facets.tags.begin(), facets.tags.end()));

  const auto& transform = row.content.transform;
  for (size_t f = 0; f < facets.triangles.size(); ++f) {
    SCOPED_TRACE(f);
    const auto& tri = facets.triangles[f];
    const auto& tet = row.mesh.tets[facets.tets[f]];
    // The opposite corner is the tet's only corner off the triangle.
    const int32_t off = tet[facets.opposite[f]];
    EXPECT_EQ(std::count(tri.begin(), tri.end(), off), 0);
    for (const int32_t c : tri) EXPECT_EQ(std::count(tet.begin(), tet.end(), c), 1);
    // The inner tet's label is the tag's inner label.
    const int tag = facets.tags[f];
    const auto entry = std::find_if(facets.table.begin(), facets.table.end(), [tag](const auto& e) { return e.tag == tag; });
    ASSERT_NE(entry, facets.table.end());
    EXPECT_EQ(row.content.labelValues[row.mesh.labels[facets.tets[f]]], entry->inner);
    // The world normal points away from the inner tet's opposite corner.
    const Vector3 a = transform.apply(row.mesh.points[tri[0]]);
    const Vector3 b = transform.apply(row.mesh.points[tri[1]]);
    const Vector3 c = transform.apply(row.mesh.points[tri[2]]);
    const Vector3 normal = cross(b - a, c - a);
    EXPECT_GT(dot(normal, a - transform.apply(row.mesh.points[off])), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, MeshFacetsOrientationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Mirrored" : "Plain"; });

// Each label's boundary triangles and its interfaces (turned round where it is the upper label)
// use every directed edge once and its reverse once: a closed surface.
TEST(MeshFacetsTest, EachLabelIsEnclosed) {
  const Row row(false);
  const MeshFacets facets = Quarvel::tagFacets(row.content);
  for (const int64_t label : {-2, 5, 9}) {
    SCOPED_TRACE(label);
    std::map<std::pair<int32_t, int32_t>, int> edges;
    size_t triangles = 0;
    for (size_t f = 0; f < facets.triangles.size(); ++f) {
      const auto& entry = *std::find_if(facets.table.begin(), facets.table.end(),
                                        [&](const auto& e) { return e.tag == facets.tags[f]; });
      auto tri = facets.triangles[f];
      if (entry.inner != label && entry.outer != label) continue;
      if (entry.inner != label) std::swap(tri[1], tri[2]);
      ++triangles;
      for (int k = 0; k < 3; ++k) ++edges[{tri[k], tri[(k + 1) % 3]}];
    }
    EXPECT_GT(triangles, 0u);
    for (const auto& [edge, uses] : edges) {
      EXPECT_EQ(uses, 1);
      EXPECT_EQ(edges.count({edge.second, edge.first}), 1u);
    }
  }
}

TEST(MeshFacetsTest, OneLabelHasOnlyItsBoundary) {
  const IndexedTetMesh mesh = testsupport::cubeRow({0, 0});
  Quarvel::MeshFileContent content;
  content.mesh = &mesh;
  content.labelValues = {3};
  const MeshFacets facets = Quarvel::tagFacets(content);
  EXPECT_EQ(facets.triangles.size(), 20u);
  ASSERT_EQ(facets.table.size(), 1u);
  EXPECT_EQ(facets.table[0].name, "boundary 3");
  IndexedTetMesh empty;
  content.mesh = &empty;
  EXPECT_TRUE(Quarvel::tagFacets(content).triangles.empty());
}

}  // namespace
