// The meshing call on the graded lattice over the sweep of blobby volumes, judged by checks that
// share no code with the lattice or the mesher; its sizing field writes no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "geometry/Volume.h"
#include "meshing/MeshVolume.h"
#include "tests/support/MeshedBoxChecks.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/VolumeSweep.h"

namespace {

using VolumeSweep::Case;

using MeshChecks::blobbyVolume;
using MeshChecks::soupOf;

MeshingSettings gradedSettings() {
  MeshingSettings settings;
  settings.grading = true;
  return settings;
}

class GradedMeshVolumeTest : public ::testing::TestWithParam<Case> {};

TEST_P(GradedMeshVolumeTest, GivesAValidConformingMeshOfTheBox) {
  MeshChecks::expectValidMeshOfSweepCase(GetParam(), gradedSettings(), "[ graded   ]");
}

INSTANTIATE_TEST_SUITE_P(Volumes, GradedMeshVolumeTest, ::testing::ValuesIn(VolumeSweep::kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(GradedMeshVolumeFilesTest, SizingFieldLeavesTheWorkingFolderEmpty) {
  testsupport::TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path);
  const Quarvel::Volume* volume = blobbyVolume(24, 24, 24, 3);
  const MeshingResult result = meshVolume(*volume, gradedSettings());
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(testsupport::TemporaryFolder::entries(folder.path).empty());
  bool sizingStage = false;
  for (const StageTime& stage : result.stages) sizingStage = sizingStage || stage.name == "sizing";
  EXPECT_TRUE(sizingStage);
}

TEST(GradedMeshVolumeFilesTest, CoarseWhereNoInterfaceIs) {
  // One blob in a box of 16 cells: the graded mesh has about half of the uniform one's tets (the
  // rest is the blob's surface at the finest width) and the same material volumes within 2 %.
  const Quarvel::Volume* volume = blobbyVolume(32, 32, 32, 1);
  const MeshingResult uniform = meshVolume(*volume, MeshingSettings());
  const MeshingResult graded = meshVolume(*volume, gradedSettings());
  ASSERT_TRUE(uniform.ok && graded.ok);
  EXPECT_LT(graded.mesh.tets.size(), uniform.mesh.tets.size() * 6 / 10);
  const MeshChecks::SoupStats a = MeshChecks::analyse(soupOf(uniform.mesh), volume->bounds());
  const MeshChecks::SoupStats b = MeshChecks::analyse(soupOf(graded.mesh), volume->bounds());
  EXPECT_NEAR(b.signedVolume, a.signedVolume, 1e-6 * a.signedVolume);
  double blobA = 0.0, blobB = 0.0;
  for (size_t t = 0; t < uniform.mesh.tets.size(); ++t) {
    if (uniform.mesh.labels[t] != 1) continue;
    const auto& c = uniform.mesh.tets[t];
    const auto& p = uniform.mesh.points;
    blobA += MeshChecks::determinant(p[c[0]], p[c[1]], p[c[2]], p[c[3]]) / 6.0;
  }
  for (size_t t = 0; t < graded.mesh.tets.size(); ++t) {
    if (graded.mesh.labels[t] != 1) continue;
    const auto& c = graded.mesh.tets[t];
    const auto& p = graded.mesh.points;
    blobB += MeshChecks::determinant(p[c[0]], p[c[1]], p[c[2]], p[c[3]]) / 6.0;
  }
  ASSERT_GT(blobA, 0.0);
  EXPECT_NEAR(blobB, blobA, 0.02 * blobA);
}

}  // namespace
