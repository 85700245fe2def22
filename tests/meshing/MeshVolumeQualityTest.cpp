// The meshing call in its default quality mode over the sweep of blobby volumes, judged by checks
// that share no code with the mesher: orientation, flat tets, triangle sharing, the box.
#include "meshing/MeshVolume.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "geometry/Volume.h"
#include "tests/support/MeshedBoxChecks.h"
#include "tests/support/VolumeSweep.h"

namespace {

using VolumeSweep::Case;

class MeshVolumeQualityTest : public ::testing::TestWithParam<Case> {};

TEST_P(MeshVolumeQualityTest, GivesAValidConformingMeshOfTheBox) {
  MeshChecks::expectValidMeshOfSweepCase(GetParam(), MeshingSettings(), "[ quality  ]");
}

INSTANTIATE_TEST_SUITE_P(Volumes, MeshVolumeQualityTest, ::testing::ValuesIn(VolumeSweep::kCases),
                         [](const ::testing::TestParamInfo<Case>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
