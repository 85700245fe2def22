// The flat half-edge map against an ordered map: the same entries in the same order after any
// mix of insertions and bulk assignments, the same lookups, and the key order on a built mesh.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/BlockArena.h"
#include "mesh/HalfEdgeMap.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshFixtures.h"
#include "tests/support/QuietMesh.h"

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

// The half-edges' store: a batch made at once gives the elements that as many single makes
// would, at the same positions, fresh or reset after reuse(), on one thread or several, across
// block boundaries and mixed with single makes.
TEST(BlockArenaTest, BatchesMakeWhatSingleMakesMake) {
  struct Element {
    int value = 7;
  };
  // Runs of makes, batched (positive) or one by one (negative), with reuse() between rounds.
  const std::vector<std::vector<long>> rounds = {{3, -2, 4096, 1, -4093, 9000}, {-5000, 20000, 2}, {1, 4095, -1, 4096}};
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const Quarvel::ParallelRunner runner(threads);
    BlockArena<Element> batched;
    BlockArena<Element> single;
    for (const std::vector<long>& round : rounds) {
      for (const long run : round) {
        const size_t count = static_cast<size_t>(run < 0 ? -run : run);
        const size_t first = batched.size();
        if (run > 0) {
          batched.makeMany(count, runner);
        } else {
          for (size_t n = 0; n < count; ++n) {
            const Element* made = batched.make();
            EXPECT_EQ(made, batched.at(first + n));
          }
        }
        for (size_t n = 0; n < count; ++n) {
          const Element* made = single.make();
          EXPECT_EQ(made, single.at(first + n));
        }
        ASSERT_EQ(batched.size(), single.size());
        for (size_t n = first; n < batched.size(); ++n) {
          ASSERT_EQ(batched.at(n)->value, 7) << n;
        }
      }
      // What the next round must not see; both arenas keep their blocks.
      for (size_t n = 0; n < batched.size(); ++n) batched.at(n)->value = n % 5;
      batched.reuse();
      single.reuse();
    }
    // A single make after a batch continues right behind it.
    batched.makeMany(4095, runner);
    for (const size_t position : {4095, 4096}) {
      const Element* made = batched.make();
      EXPECT_EQ(made, batched.at(position));
    }
  }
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

// The map a build leaves reads the vertices' lists: every lookup, random access and range walk
// on threads agrees with an ordered map of those lists, misses included, and an insertion after
// the build keeps every entry and adds its own in key order.
TEST(HalfEdgeMapTest, BuiltMapLooksUpLikeAnOrderedMap) {
  MeshFixtures::QuietMesh mesh;
  MeshFixtures::addKuhnGrid(*mesh, 3, 3, 2);
  MeshFixtures::buildAdjacency(*mesh);
  Reference expected;
  for (const Vertex* v : mesh->verts) {
    for (HalfEdge* he : v->halfEdges) expected.emplace(Key(v->index, he->vertex->index), he);
  }
  const HalfEdgeMap& map = mesh->halfEdges;
  const int vertexCount = static_cast<int>(mesh->verts.size());
  for (int tail = -2; tail <= vertexCount + 1; ++tail) {
    for (int head = -2; head <= vertexCount + 1; ++head) {
      const Key key(tail, head);
      const auto found = map.find(key);
      const auto reference = expected.find(key);
      ASSERT_EQ(found == map.end(), reference == expected.end()) << tail << " " << head;
      EXPECT_EQ(map.count(key), expected.count(key));
      if (reference == expected.end()) continue;
      EXPECT_EQ(found->first, key);
      EXPECT_EQ(found->second, reference->second);
      EXPECT_EQ(map.at(key), reference->second);
      EXPECT_EQ(found - map.begin(), std::distance(expected.begin(), reference));
    }
  }
  std::vector<HalfEdgeMap::value_type> inOrder(expected.begin(), expected.end());
  ASSERT_EQ(map.size(), inOrder.size());
  for (size_t k = 0; k < inOrder.size(); k += 7) {
    EXPECT_EQ(map.begin()[static_cast<std::ptrdiff_t>(k)], inOrder[k]);
    EXPECT_EQ(*(map.begin() + static_cast<std::ptrdiff_t>(k)), inOrder[k]);
  }
  for (const int threads : {1, 4}) {
    std::vector<HalfEdge*> visited(map.size(), nullptr);
    const size_t first = 3;
    map.forEachEntry(Quarvel::ParallelRunner(threads), first, map.size(), 5,
                     [&](size_t k, const HalfEdgeMap::value_type& entry) {
                       EXPECT_EQ(entry, inOrder[k]);
                       visited[k] = entry.second;
                     });
    for (size_t k = 0; k < inOrder.size(); ++k) {
      EXPECT_EQ(visited[k], k < first ? nullptr : inOrder[k].second) << threads << " " << k;
    }
  }

  // Corners 0 and the grid's far corner share no edge: the lookup makes a half-edge there.
  Vertex* far = mesh->verts.back();
  ASSERT_EQ(map.count(Key(0, far->index)), 0u);
  HalfEdge* made = mesh->getHalfEdge(mesh->verts[0], far);
  expected.emplace(Key(0, far->index), made);
  expectSameContents(map, expected);
}

}  // namespace
