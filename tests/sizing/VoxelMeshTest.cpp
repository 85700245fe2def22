// VoxelMesh: sizing, the far value, bounds tests, per-voxel access and the release line.
#include "sizing/VoxelMesh.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "sizing/Constants.h"

namespace {

// Checks a voxel grid through meshes sized 2, 3 and 4, three different sizes so that a mixed-up
// axis changes a result. Each test builds its own meshes, so none depends on another having run.
// The checks go from the freshly sized state through bounds tests and single-voxel writes to the
// text printed on destruction.
TEST(VoxelMeshTest, InitGivesFarValuesAndClearFlags) {
  VoxelMesh mesh;
  mesh.init(2, 3, 4);
  EXPECT_EQ(mesh.voxelCount(), 24u);
  EXPECT_EQ(mesh.sizeX(), 2);
  EXPECT_EQ(mesh.sizeY(), 3);
  EXPECT_EQ(mesh.sizeZ(), 4);
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 3; ++y) {
      for (int z = 0; z < 4; ++z) {
        EXPECT_EQ(mesh.value(x, y, z), 1e10);
        EXPECT_FALSE(mesh.isKnown(x, y, z));
      }
    }
  }
  // The far value must survive a round trip through float: 1e10 is 9765625 * 2^10, and 9765625
  // fits in float's 24-bit significand.
  EXPECT_EQ(SizingConstants::kFarValue, static_cast<double>(static_cast<float>(SizingConstants::kFarValue)));
}

struct ContainsCase {
  const char* name;
  int x, y, z;
  bool inside;
};

// Upper bounds are exclusive: with x size 2, x = 1 is inside and x = 2 is not. The names become
// test name suffixes, so they must be unique and alphanumeric.
const ContainsCase kContainsCases[] = {
    {"FarCorner", 1, 2, 3, true},   {"Origin", 0, 0, 0, true},      {"NegativeX", -1, 0, 0, false},
    {"PastX", 2, 0, 0, false},      {"PastY", 0, 3, 0, false},      {"PastZ", 0, 0, 4, false},
    {"NegativeY", 0, -1, 0, false}, {"NegativeZ", 0, 0, -1, false}, {"AllPast", 2, 3, 4, false},
};

class VoxelMeshContainsTest : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(VoxelMeshContainsTest, MatchesTheGridSizes) {
  const ContainsCase& c = GetParam();
  VoxelMesh mesh;
  mesh.init(2, 3, 4);
  EXPECT_EQ(mesh.containsVoxel(c.x, c.y, c.z), c.inside);
  EXPECT_EQ(mesh.containsVoxel(VoxelTriple{c.x, c.y, c.z}), c.inside);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoxelMeshContainsTest, ::testing::ValuesIn(kContainsCases),
                         [](const ::testing::TestParamInfo<ContainsCase>& param) { return std::string(param.param.name); });

TEST(VoxelMeshTest, EmptyMeshContainsNothing) {
  VoxelMesh never;
  VoxelMesh zeroSized;
  zeroSized.init(0, 3, 4);
  VoxelMesh released;
  released.init(2, 3, 4);
  released.release();
  for (const VoxelMesh* mesh : {&never, &zeroSized, &released}) {
    EXPECT_EQ(mesh->voxelCount(), 0u);
    EXPECT_FALSE(mesh->containsVoxel(0, 0, 0));
    EXPECT_FALSE(mesh->containsVoxel(-1, -1, -1));
    // This voxel was inside the released mesh before release().
    EXPECT_FALSE(mesh->containsVoxel(1, 2, 3));
  }
}

TEST(VoxelMeshTest, AccessTouchesOnlyTheAddressedVoxel) {
  VoxelMesh mesh;
  mesh.init(2, 3, 4);
  mesh.setValue(1, 2, 3, 7.5);
  mesh.setKnown(1, 2, 3, true);
  mesh.setValue(VoxelTriple{0, 1, 2}, -2.0);
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 3; ++y) {
      for (int z = 0; z < 4; ++z) {
        SCOPED_TRACE(::testing::Message() << x << " " << y << " " << z);
        const bool isFarCorner = x == 1 && y == 2 && z == 3;
        const bool isOther = x == 0 && y == 1 && z == 2;
        EXPECT_EQ(mesh.value(x, y, z), isFarCorner ? 7.5 : isOther ? -2.0 : 1e10);
        // Voxel (0, 1, 2) had only its value set, so its flag must still be clear.
        EXPECT_EQ(mesh.isKnown(x, y, z), isFarCorner);
      }
    }
  }
  // Flat storage is x-major: z is the fastest index.
  EXPECT_EQ(mesh.indexOf(1, 2, 3), 23u);
  // (0 * 3 + 1) * 4 + 2 = 6, whereas x-fastest order would give 14; the far corner is 23 in both
  // orders.
  EXPECT_EQ(mesh.indexOf(0, 1, 2), 6u);
  EXPECT_EQ(mesh.valueData()[23], 7.5);
  mesh.setKnown(1, 2, 3, false);
  EXPECT_FALSE(mesh.isKnown(1, 2, 3));
}

TEST(VoxelMeshTest, DestructionPrintsOneReleaseLineWithTheAddress) {
  auto mesh = std::make_unique<VoxelMesh>();
  mesh->init(2, 3, 4);
  std::ostringstream expected;
  // The address is taken before reset(), after which get() returns null.
  expected << "Deallocating VoxelMesh!: " << static_cast<const void*>(mesh.get()) << "\n";
  ::testing::internal::CaptureStdout();
  mesh.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected.str());
}

}  // namespace
