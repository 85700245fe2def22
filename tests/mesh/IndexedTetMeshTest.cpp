// The indexed form of a linked mesh: kept tets in mesh order, points numbered as the tets first
// reach them and read through their roots, the same on every thread count.
#include "mesh/IndexedTetMesh.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"

namespace {

// Deletes the mesh without its destructor's line in the test output.
void quietlyDelete(std::unique_ptr<TetMesh>& mesh) {
  testing::internal::CaptureStdout();
  mesh.reset();
  testing::internal::GetCapturedStdout();
}

// A lattice of more tets than one parallel chunk, with labels 0 to 2 spread over it and every
// seventh vertex snapped onto its successor, so that positions must come from the roots.
std::unique_ptr<TetMesh> labelledLattice() {
  testing::internal::CaptureStdout();
  std::unique_ptr<TetMesh> mesh(buildBccLattice(BoundingBox(Vector3(0, 0, 0), Vector3(12, 12, 12)), 1.0, 3));
  for (size_t i = 0; i < mesh->tets.size(); ++i) mesh->tets[i]->label = static_cast<int8_t>((i * 7 / 5) % 3);
  testing::internal::GetCapturedStdout();
  for (size_t v = 0; v + 1 < mesh->verts.size(); v += 7) mesh->verts[v]->snappedTo = mesh->verts[v + 1];
  return mesh;
}

// Checks the indexed mesh against the linked one with nothing of the conversion's own code.
void expectFaithful(const TetMesh& mesh, const IndexedTetMesh& indexed, int droppedLabel) {
  size_t at = 0;
  int nextPoint = 0;
  std::vector<bool> used(indexed.points.size(), false);
  for (const Tet* t : mesh.tets) {
    if (t->label == droppedLabel) continue;
    ASSERT_LT(at, indexed.tets.size());
    EXPECT_EQ(indexed.labels[at], t->label);
    for (int c = 0; c < 4; ++c) {
      const int32_t p = indexed.tets[at][c];
      ASSERT_GE(p, 0);
      ASSERT_LT(static_cast<size_t>(p), indexed.points.size());
      // A point is numbered when a kept tet first reaches it.
      if (!used[p]) {
        EXPECT_EQ(p, nextPoint++);
      }
      used[p] = true;
      const Vector3 root = t->verts[c]->root()->pos;
      EXPECT_EQ(indexed.points[p].x, root.x);
      EXPECT_EQ(indexed.points[p].y, root.y);
      EXPECT_EQ(indexed.points[p].z, root.z);
    }
    ++at;
  }
  EXPECT_EQ(at, indexed.tets.size());
  EXPECT_EQ(static_cast<size_t>(nextPoint), indexed.points.size());
}

void expectSame(const IndexedTetMesh& a, const IndexedTetMesh& b) {
  ASSERT_EQ(a.points.size(), b.points.size());
  for (size_t p = 0; p < a.points.size(); ++p) {
    EXPECT_EQ(a.points[p].x, b.points[p].x);
    EXPECT_EQ(a.points[p].y, b.points[p].y);
    EXPECT_EQ(a.points[p].z, b.points[p].z);
  }
  EXPECT_EQ(a.tets, b.tets);
  EXPECT_EQ(a.labels, b.labels);
}

TEST(IndexedTetMeshTest, KeptTetsAndFirstReachNumberingOnEveryThreadCount) {
  std::unique_ptr<TetMesh> mesh = labelledLattice();
  ASSERT_GT(mesh->tets.size(), size_t{1} << 14);
  for (const int dropped : {-1, 1}) {
    SCOPED_TRACE("dropped label " + std::to_string(dropped));
    const auto keep = [dropped](int label) { return label != dropped; };
    const IndexedTetMesh serial = toIndexedMesh(*mesh, keep);
    expectFaithful(*mesh, serial, dropped);
    for (const int threads : {2, 3, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      expectSame(serial, toIndexedMesh(*mesh, keep, threads));
    }
  }
  quietlyDelete(mesh);
}

// A corner that is not listed in the mesh's vertices cannot be numbered through its index: the
// threaded conversion hands such a mesh to the one-thread one, which numbers it by address.
TEST(IndexedTetMeshTest, UnlistedCornersGiveTheSameMeshOnThreads) {
  std::unique_ptr<TetMesh> mesh = labelledLattice();
  Vertex* unlisted = mesh->verts[mesh->verts.size() / 2];
  unlisted->index = -1;
  const auto keep = [](int label) { return label != 2; };
  const IndexedTetMesh serial = toIndexedMesh(*mesh, keep);
  expectFaithful(*mesh, serial, 2);
  expectSame(serial, toIndexedMesh(*mesh, keep, 4));
  unlisted->index = static_cast<int32_t>(mesh->verts.size() / 2);
  quietlyDelete(mesh);
}

}  // namespace
