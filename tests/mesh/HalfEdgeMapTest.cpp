// The flat half-edge map against an ordered map: the same entries in the same order after any
// mix of insertions and bulk assignments, the same lookups, and the key order on a built mesh.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "mesh/HalfEdgeMap.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"

namespace {

using Key = HalfEdgeMap::key_type;
using Reference = std::map<Key, HalfEdge*>;

// Stand-in edge pointers: the map only stores and compares them.
HalfEdge* edgeNumber(size_t n) { return reinterpret_cast<HalfEdge*>((n + 1) * sizeof(void*)); }

void expectSameContents(const HalfEdgeMap& map, const Reference& reference) {
  ASSERT_EQ(map.size(), reference.size());
  EXPECT_EQ(map.empty(), reference.empty());
  auto expected = reference.begin();
  for (const auto& [key, edge] : map) {
    EXPECT_EQ(key, expected->first);
    EXPECT_EQ(edge, expected->second);
    ++expected;
  }
}

struct Case {
  const char* name;
  int keyRange;    // keys are drawn from [-keyRange / 4, keyRange) on both sides
  size_t bulk;     // entries handed to assign first, in random order with repeats
  size_t inserts;  // single insertions after that
};

const Case kCases[] = {
    {"InsertionsOnly", 6, 0, 60},
    {"BulkOnly", 40, 500, 0},
    {"BulkThenInsertions", 30, 300, 200},
    {"NegativeAndRepeatedKeys", 3, 100, 50},
};

class HalfEdgeMapOperationsTest : public testing::TestWithParam<Case> {};

TEST_P(HalfEdgeMapOperationsTest, MatchesAnOrderedMap) {
  const Case& c = GetParam();
  std::mt19937 random(11);
  std::uniform_int_distribution<int> index(-c.keyRange / 4, c.keyRange - 1);
  HalfEdgeMap map;
  Reference reference;
  size_t made = 0;

  std::vector<HalfEdgeMap::value_type> bulk;
  for (size_t i = 0; i < c.bulk; ++i) {
    const Key key(index(random), index(random));
    bulk.emplace_back(key, edgeNumber(made));
    // One insertion after another keeps the first entry of a key.
    reference.try_emplace(key, edgeNumber(made));
    ++made;
  }
  if (c.bulk > 0) map.assign(bulk);
  expectSameContents(map, reference);

  for (size_t i = 0; i < c.inserts; ++i) {
    const Key key(index(random), index(random));
    const auto added = map.try_emplace(key, edgeNumber(made));
    const auto expected = reference.try_emplace(key, edgeNumber(made));
    ++made;
    EXPECT_EQ(added.second, expected.second);
    EXPECT_EQ(added.first->first, key);
    EXPECT_EQ(added.first->second, expected.first->second);
  }
  expectSameContents(map, reference);

  for (int tail = -c.keyRange / 4 - 1; tail <= c.keyRange; ++tail) {
    for (int head = -c.keyRange / 4 - 1; head <= c.keyRange; ++head) {
      const Key key(tail, head);
      const auto found = map.find(key);
      const auto expected = reference.find(key);
      ASSERT_EQ(found == map.end(), expected == reference.end());
      EXPECT_EQ(map.count(key), reference.count(key));
      if (expected != reference.end()) {
        EXPECT_EQ(found->second, expected->second);
        EXPECT_EQ(map.at(key), expected->second);
      }
    }
  }

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
}

INSTANTIATE_TEST_SUITE_P(Operations, HalfEdgeMapOperationsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(HalfEdgeMapDeathTest, MissingKeyEndsTheRun) {
  HalfEdgeMap map;
  map.try_emplace(Key(0, 1), edgeNumber(0));
  EXPECT_DEATH(map.at(Key(1, 0)), "no half-edge \\(1, 0\\)");
}

// After the incidence build the map holds exactly the half-edges of the vertex lists, each under
// (tail index, head index), strictly increasing.
TEST(HalfEdgeMapTest, BuiltMeshIteratesInKeyOrder) {
  TetMesh* mesh = new TetMesh();
  MeshFixtures::addKuhnGrid(*mesh, 3, 2, 4);
  MeshFixtures::buildAdjacency(*mesh);
  Reference expected;
  for (const Vertex* v : mesh->verts) {
    for (HalfEdge* he : v->halfEdges) {
      EXPECT_TRUE(expected.try_emplace(Key(v->index, he->vertex->index), he).second);
    }
  }
  expectSameContents(mesh->halfEdges, expected);
  std::ostringstream sink;
  std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
  delete mesh;
  std::cout.rdbuf(saved);
}

}  // namespace
