// The meshing call on small label volumes whose trilinear indicators once gave the mesher
// configurations it could not handle, judged by checks that share no code with the mesher.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "geometry/Volume.h"
#include "input/LabelMaterials.h"
#include "input/LabelVolume.h"
#include "meshing/MeshVolume.h"
#include "tests/support/MeshedBoxChecks.h"

namespace {

// Meshes small label volumes typed in as strings of digits and checks that each gives a valid mesh
// of its box. labelVolumeOf turns a case's digits into a label volume, LabelMaterials makes from
// it the volume that meshVolume reads, and the test meshes that volume first without and then with
// the improvement stage. Both meshes must pass the same box checks and carry only labels the
// volume has. The digits must fill the size exactly, which is checked before any meshing.
struct LabelCase {
  const char* name;
  int size[3];
  double cellSize;
  // One digit per voxel (the material index), i fastest, then j, then k; blanks are ignored.
  const char* voxels;
  // Goes into the trace of a failing check, so the report tells which geometry the case is there
  // for.
  const char* why;
};

const LabelCase kCases[] = {
    {"ParallelInterfacesOnAFace",
     {4, 4, 5},
     2.0,
     "2222 2222 2222 2222  0222 0222 0222 0222  0011 0011 0002 0002  0111 0011 0011 0001  0111 0111 0011 0001",
     "a face whose corners carry three materials, one of them at 3/8 on all three corners: the "
     "two-material interfaces of the linear model are parallel there and meet in no triple point, "
     "which ended the run with status 5"},
    {"QuadruplePointBesideTheBoxSurface",
     {10, 9, 9},
     6.0,
     "0000000000 0000000000 2200000000 2220000000 2222000000 2222300000 2223355500 2233355555 2535555555  "
     "0000000000 0000000000 0000000000 2000000000 2200000000 2233330000 2333335550 3333335555 3333355555  "
     "0000000000 0000000000 0000000000 0000000000 2033300000 3333333000 3333333550 3333333555 3333335555  "
     "0000000000 0000000000 0000000000 0000000000 0333330000 3333333000 3333333550 3333333555 3333335555  "
     "0000000000 0000000000 0000000000 0000000000 0333330000 3333333000 3333333550 3333333555 3333333555  "
     "0000000000 0000000000 0000000000 0000000000 0033300000 3333333000 3333333550 3333333555 3333333444  "
     "0000000000 0000000000 0000000000 0000000000 0000000000 3333330000 3333333500 3333333444 3333334444  "
     "0000000000 0000000000 0000000000 0000000000 0000000000 0033300000 3333333000 3333335440 3333334444  "
     "0000000000 0000000000 0000000000 0000000000 0000000000 0000000000 0033300000 3333334440 1333344444",
     "a tet with a corner outside the box whose two inner corners on the top face warped within it: "
     "every place on the way to the tet's centroid lay on that face or outside the box, and the "
     "quadruple point stayed on the face, in line with the two corners (a flat or inverted tet)"},
};

// GoogleTest finds this by overload when it prints a parameter; without it the listing would show
// the struct's raw bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

Quarvel::LabelVolume labelVolumeOf(const LabelCase& c) {
  Quarvel::LabelVolume labels;
  labels.size = {c.size[0], c.size[1], c.size[2]};
  for (const char* at = c.voxels; *at != '\0'; ++at) {
    if (*at == ' ') continue;
    const int material = *at - '0';
    // The table grows to the largest digit met so far: a leading 2 needs three entries, and
    // materials 0 and 1 wait there with a count of 0 until their digits come.
    if (material >= static_cast<int>(labels.voxelCounts.size())) labels.voxelCounts.resize(material + 1, 0);
    labels.voxelCounts[material] += 1;
    labels.materialOf.push_back(static_cast<uint8_t>(material));
  }
  // Label values equal the material indices, so the size of this list is also the bound for the
  // mesh's labels below.
  for (size_t m = 0; m < labels.voxelCounts.size(); ++m) labels.labelValues.push_back(static_cast<int64_t>(m));
  labels.origin = Vector3(0.5, 0.5, 0.5);
  labels.directions = {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1)};
  return labels;
}

class LabelVolumeMeshingTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelVolumeMeshingTest, GivesAValidMeshOfTheBox) {
  const LabelCase& c = GetParam();
  SCOPED_TRACE(c.why);
  const Quarvel::LabelVolume labels = labelVolumeOf(c);
  // The 4 x 4 x 5 case needs 80 digits and the 10 x 9 x 9 case 810; a digit lost or doubled in the
  // table stops the test here.
  ASSERT_EQ(labels.materialOf.size(), static_cast<size_t>(c.size[0] * c.size[1] * c.size[2]));
  const Quarvel::LabelMaterials materials(labels, 0.0);
  MeshingSettings settings;
  settings.cellSize = c.cellSize;
  // Only this flag differs between the runs. The mesher alone goes first, so a failed meshing call
  // there ends the test before the improvement stage can blur the cause.
  for (bool improve : {false, true}) {
    SCOPED_TRACE(improve ? "with the improvement stage" : "the mesher alone");
    settings.improvement.enabled = improve;
    const MeshingResult result = meshVolume(materials.volume(), settings);
    ASSERT_TRUE(result.ok) << result.error;

    // The box-exit cuts chamfer the box's edges and corners by up to a cell, which on these small
    // boxes with coarse cells (6 on a 10 x 9 x 9 box) is up to a tenth of the volume.
    MeshChecks::expectValidMeshOfBox(result.mesh, materials.volume().bounds(), 0.85);
    // Mesh labels are material indices: with the digits 0 to 2 of the first case, 0, 1 and 2 are
    // allowed.
    for (int32_t label : result.mesh.labels) {
      ASSERT_GE(label, 0);
      ASSERT_LT(label, static_cast<int32_t>(labels.labelValues.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, LabelVolumeMeshingTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LabelCase>& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
