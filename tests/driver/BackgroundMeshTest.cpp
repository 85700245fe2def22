// The background mesh source: a lattice of cell length 2 over the volume's own box.
#include "driver/BackgroundMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "driver/Constants.h"
#include "geometry/ConstantField.h"
#include "geometry/Volume.h"
#include "mesh/BccLattice.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshChecks.h"

namespace {

// A volume of constant materials over a box; the fields outlive the volume that refers to them.
struct ConstantVolume {
  // Field m holds the value m throughout the box, so the materials can be told apart by value.
  // With a count of 0 no field is made and the volume is built from an empty list.
  ConstantVolume(int materialCount, const BoundingBox& box) {
    for (int m = 0; m < materialCount; ++m) {
      fields.push_back(std::make_unique<Quarvel::ConstantField<float>>(static_cast<float>(m), box));
    }
    std::vector<Quarvel::AbstractScalarField*> pointers;
    for (auto& f : fields) pointers.push_back(f.get());
    volume = std::make_unique<Quarvel::Volume>(pointers);
    // Assigned after construction, so the volume has exactly the box under test, even when there
    // is no field to take one from.
    volume->bounds() = box;
  }
  // Members are destroyed in reverse order of declaration. Declared first, the fields are released
  // after the volume that was built from their raw pointers; swapping these two lines would break
  // that.
  std::vector<std::unique_ptr<Quarvel::ConstantField<float>>> fields;
  std::unique_ptr<Quarvel::Volume> volume;
};

// The result follows the order of mesh.verts, so comparing two results also compares vertex
// numbering.
std::vector<Vector3> positions(const TetMesh& mesh) {
  std::vector<Vector3> result;
  for (const Vertex* v : mesh.verts) result.push_back(v->pos);
  return result;
}

// The indices refer to positions() only as long as each vertex's index is its place in mesh.verts.
std::vector<std::array<int, 4>> corners(const TetMesh& mesh) {
  std::vector<std::array<int, 4>> result;
  for (const Tet* t : mesh.tets) {
    result.push_back({t->verts[0]->index, t->verts[1]->index, t->verts[2]->index, t->verts[3]->index});
  }
  return result;
}

TEST(BackgroundMeshTest, LatticeOfCellLengthTwoOverTheVolumeBox) {
  const BoundingBox box(Vector3(0, 0, 0), Vector3(24, 16, 8));
  ConstantVolume source(3, box);
  std::unique_ptr<TetMesh> mesh(createBackgroundMesh(source.volume.get()));
  ASSERT_NE(mesh, nullptr);

  // 12 x 8 x 4 cells of length 2: four tets per cell face.
  const long long faces = 13 * 8 * 4 + 12 * 9 * 4 + 12 * 8 * 5;
  // The three products count the faces across x, y and z: 416 + 432 + 480 = 1328, so 5312 tets.
  // Across x, for instance, 13 planes each hold 8 x 4 faces.
  EXPECT_EQ(static_cast<long long>(mesh->tets.size()), 4 * faces);
  // Corners lie on even coordinates, cell and face centres on odd ones (or on the box surface).
  for (const Vertex* v : mesh->verts) {
    for (int axis = 0; axis < 3; ++axis) {
      const double c = v->pos[axis];
      EXPECT_EQ(c, std::floor(c)) << "vertex " << v->index << " axis " << axis;
      // The size can serve as the upper corner because this box starts at the origin.
      EXPECT_TRUE(c >= 0.0 && c <= box.size[axis]);
    }
  }
  MeshChecks::TetSoup soup;
  soup.points = positions(*mesh);
  soup.tets = corners(*mesh);
  const MeshChecks::SoupStats stats = MeshChecks::analyse(soup, box);
  EXPECT_EQ(stats.inverted + stats.zeroVolume + stats.overSharedTriangles + stats.pointsOutsideBox, 0u);
  // Together with the zero counts above, a total of 24 x 16 x 8 = 3072 shows that the tets fill
  // the box.
  EXPECT_NEAR(stats.signedVolume, 24.0 * 16.0 * 8.0, 1e-9);
}

TEST(BackgroundMeshTest, SameMeshAsTheLatticeWithOrWithoutSizingField) {
  // The sides 9, 7 and 5 are no multiples of the cell length 2 and the corner lies off the origin,
  // so the comparison also covers a box that the cells do not fit evenly.
  const BoundingBox box(Vector3(1.5, -2, 0), Vector3(9, 7, 5));
  ConstantVolume source(2, box);
  std::unique_ptr<TetMesh> direct(buildBccLattice(box, DriverConstants::kBackgroundTargetLength, 2));
  std::unique_ptr<TetMesh> plain(createBackgroundMesh(source.volume.get()));
  Quarvel::ConstantField<float> sizing(1.0f, box);
  // Set after plain was built and before sized is, so the sizing field is the one difference
  // between the two calls.
  source.volume->setSizingField(&sizing);
  std::unique_ptr<TetMesh> sized(createBackgroundMesh(source.volume.get()));
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(sized, nullptr);
  // Vertices and tets must agree exactly and in the same order; no tolerance is applied.
  EXPECT_EQ(positions(*plain), positions(*direct));
  EXPECT_EQ(corners(*plain), corners(*direct));
  EXPECT_EQ(positions(*sized), positions(*direct));
  EXPECT_EQ(corners(*sized), corners(*direct));
}

TEST(BackgroundMeshTest, NoMeshForNoVolumeOrAnEmptyBox) {
  EXPECT_EQ(createBackgroundMesh(nullptr), nullptr);

  ConstantVolume noMaterials(0, BoundingBox());
  EXPECT_EQ(createBackgroundMesh(noMaterials.volume.get()), nullptr);

  // One side of length zero is enough to leave no volume, though the other two are 8.
  ConstantVolume flat(1, BoundingBox(Vector3(0, 0, 0), Vector3(8, 0, 8)));
  EXPECT_EQ(createBackgroundMesh(flat.volume.get()), nullptr);

  // Here a single side is negative, so a test for zero alone would let this box through.
  ConstantVolume inverted(1, BoundingBox(Vector3(0, 0, 0), Vector3(8, 8, -8)));
  EXPECT_EQ(createBackgroundMesh(inverted.volume.get()), nullptr);
}

}  // namespace
