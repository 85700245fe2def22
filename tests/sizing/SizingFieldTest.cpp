// The sizing-field pipeline: grid sizes, padding, modes, sizing factor, the exported field, the
// console lines, the NRRD files and the run-ending conditions.
#include "sizing/SizingField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/OutputFile.h"
#include "tests/support/SizingFixtures.h"

namespace {

using SizingFixtures::AnalyticVolume;
using SizingFixtures::FunctionVolume;
using SizingFixtures::TemporaryDirectory;

// In the order the adaptive mode writes them. The non-adaptive mode writes none of them, and
// sizing_field.nrrd stays out of the list because both modes write it.
const char* const kDiagnosticFiles[] = {"boundary.nrrd", "boundary_field.nrrd", "medial.nrrd", "feature_field.nrrd"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test runs in a fresh working directory, since the NRRD files land there.
class SizingFieldTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test writes its files outside the temporary
  // folder.
  void SetUp() override { ASSERT_TRUE(folder.isReady()); }

  // createSizingField with its console output swallowed; the field's samples are released with it.
  Quarvel::ScalarField<float>* run(const Quarvel::Volume& volume, float scale, float sizingFactor, int padding,
                                   bool adaptive, float inverseLipschitz = 5.0f) {
    ::testing::internal::CaptureStdout();
    Quarvel::ScalarField<float>* field =
        createSizingField(&volume, inverseLipschitz, scale, sizingFactor, padding, adaptive);
    output = ::testing::internal::GetCapturedStdout();
    // createSizingField hands over two allocations: deleting the field leaves its sample array
    // alone, so each has its own owner. Both live as long as the fixture, which lets one test
    // compare the fields of several runs.
    fields.emplace_back(field);
    samples.emplace_back(const_cast<float*>(field->getData()));
    return field;
  }

  // The first factor is widened before multiplying, so the product is formed in std::size_t and
  // not in the type of the extents.
  static std::size_t sampleCount(const Quarvel::ScalarField<float>& field) {
    return static_cast<std::size_t>(field.getWidth()) * field.getHeight() * field.getDepth();
  }

  TemporaryDirectory folder{true};
  std::string output;
  std::vector<std::unique_ptr<Quarvel::ScalarField<float>>> fields;
  std::vector<std::unique_ptr<float[]>> samples;
};

TEST_F(SizingFieldTest, FieldCoversTheBoxAtHalfVoxelSpacing) {
  AnalyticVolume plane(SizingFixtures::planeMaterials(5.0), Vector3(10, 10, 10));
  const Quarvel::ScalarField<float>* field = run(*plane.volume, 2.0f, 1.0f, 0, true);
  EXPECT_EQ(field->getWidth(), 20);
  EXPECT_EQ(field->getHeight(), 20);
  EXPECT_EQ(field->getDepth(), 20);
  EXPECT_EQ(field->getSpacing(), Vector3(0.5, 0.5, 0.5));
  EXPECT_EQ(field->getCenterType(), Quarvel::CenterType::Cell);
  const BoundingBox box = field->bounds();
  EXPECT_EQ(box.origin, Vector3(0, 0, 0));
  // -0.0 compares equal to 0.0, so the equality above cannot see the sign; signbit can.
  EXPECT_TRUE(std::signbit(box.origin.x));  // the padding negated
  EXPECT_EQ(box.size, Vector3(10, 10, 10));
  // Sample (i, j, k) sits at the centre of voxel (i, j, k), where the labels were taken.
  const float* data = field->getData();
  // Voxel i has its centre at (i + 0.5) x 0.5: 0.25 is voxel 0, 4.75 voxel 9, 5.25 voxel 10 and
  // 9.75 voxel 19. Rows of 20 samples follow one another, so (10, 19, 0) is index 19 x 20 + 10 =
  // 390.
  EXPECT_EQ(field->valueAt(0.25, 0.25, 0.25), data[0]);
  EXPECT_EQ(field->valueAt(4.75, 0.25, 0.25), data[9]);
  EXPECT_EQ(field->valueAt(5.25, 9.75, 0.25), data[19 * 20 + 10]);
  for (const char* name : kDiagnosticFiles) EXPECT_TRUE(std::filesystem::exists(name)) << name;
  EXPECT_TRUE(std::filesystem::exists("sizing_field.nrrd"));
}

TEST_F(SizingFieldTest, GridSizesAreTruncated) {
  struct Case {
    const char* name;
    double boxSize;
    double scale;
    int voxels;
  };
  // Box size times scale with the fraction dropped: 10.9 x 2 = 21.8 gives 21 and 3 x 0.5 = 1.5
  // gives 1. The other axes, 2 long, still get one voxel at scale 0.5, which matters because an
  // axis without voxels ends the run.
  const Case cases[] = {{"TenPointNineAtScaleOne", 10.9, 1.0, 10},
                        {"TenPointNineAtScaleTwo", 10.9, 2.0, 21},
                        {"ThreeAtScaleHalf", 3.0, 0.5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FunctionVolume volume(SizingFixtures::planeMaterials(1.0), Vector3(c.boxSize, 2, 2));
    SizingFieldBuilder builder(volume, 5.0, c.scale, 1.0, 0);
    builder.initGrids();
    EXPECT_EQ(builder.gridSizeX(), c.voxels);
    EXPECT_EQ(builder.getDistanceGrid().sizeX(), c.voxels);
    EXPECT_EQ(builder.getFeatureGrid().sizeX(), c.voxels);
  }
}

struct ConsoleCase {
  const char* name;
  bool adaptive;
  // Everything before the three release messages, whose addresses change from run to run.
  std::vector<std::string> lines;
};

// The banner shows the slope, 1 / 5 = 0.2, not the inverse that run passes. The non-adaptive mode
// goes from the banner straight to the interior sizes, without distance transform, medial search
// or diagnostic files.
const ConsoleCase kConsoleCases[] = {
    {"Adaptive",
     true,
     {"Creating sizing field at 2x resolution, with Lipschitz=0.2 and sizingFactor=1",
      "Writing file 'boundary.nrrd'", "\tComputing the distance transform", "Writing file 'boundary_field.nrrd'",
      "\tSearching for discontinuity in the distance field", "Writing file 'medial.nrrd'",
      "\tComputing the feature size at the boundary vertices", "Writing file 'feature_field.nrrd'",
      "\tComputing the sizing field in the interior vertices", "Sizing Field Creating! Returning it..",
      "Writing file 'sizing_field.nrrd'"}},
    {"NonAdaptive",
     false,
     {"Creating sizing field at 2x resolution, with Lipschitz=0.2 and sizingFactor=1",
      "\tComputing the sizing field in the interior vertices", "Sizing Field Creating! Returning it..",
      "Writing file 'sizing_field.nrrd'"}},
};

class SizingFieldConsoleTest : public SizingFieldTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(SizingFieldConsoleTest, LinesAndFilesComeInOrder) {
  const ConsoleCase& c = GetParam();
  AnalyticVolume balls(SizingFixtures::ballMaterials({Vector3(4, 4, 4)}, {2.5}), Vector3(8, 8, 8));
  // A stream left in fixed notation by an earlier writer must not change the banner.
  std::cout << std::fixed << std::setprecision(3);
  // If the stream's state leaked in, the banner would read 2.000x and Lipschitz=0.200.
  run(*balls.volume, 2.0f, 1.0f, 0, c.adaptive);
  // std::cout is shared by the whole process, so the default notation and precision are put back
  // for the tests that follow.
  std::cout << std::defaultfloat << std::setprecision(6);
  const std::vector<std::string> lines = linesOf(output);
  // Fatal, since the loops below index both lists and the last three entries are taken to be
  // release messages.
  ASSERT_EQ(lines.size(), c.lines.size() + 3) << output;
  for (std::size_t n = 0; n < c.lines.size(); ++n) EXPECT_EQ(lines[n], c.lines[n]);
  // The three voxel meshes, sizing first, each report their release.
  const std::regex release("Deallocating VoxelMesh!: 0x[0-9a-f]+");
  for (std::size_t n = c.lines.size(); n < lines.size(); ++n) EXPECT_TRUE(std::regex_match(lines[n], release)) << lines[n];
  EXPECT_NE(lines[lines.size() - 3], lines[lines.size() - 2]);
  for (const char* name : kDiagnosticFiles) EXPECT_EQ(std::filesystem::exists(name), c.adaptive) << name;
  EXPECT_TRUE(std::filesystem::exists("sizing_field.nrrd"));
}

INSTANTIATE_TEST_SUITE_P(Cases, SizingFieldConsoleTest, ::testing::ValuesIn(kConsoleCases),
                         [](const ::testing::TestParamInfo<ConsoleCase>& param) { return std::string(param.param.name); });

TEST_F(SizingFieldTest, NonAdaptiveInterfaceSizesAreOneVoxel) {
  AnalyticVolume plane(SizingFixtures::planeMaterials(5.0), Vector3(10, 4, 4));
  for (float factor : {1.0f, 0.5f}) {
    SCOPED_TRACE(factor);
    const Quarvel::ScalarField<float>* field = run(*plane.volume, 2.0f, factor, 0, false);
    ASSERT_EQ(field->getWidth(), 20);
    const float* data = field->getData();
    // The plane x = 5 lies between voxels 9 and 10; away from it the size grows by 1/5 per voxel.
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 20; ++i) {
          const float value = data[(k * 8 + j) * 20 + i];
          // Voxels 9 and 10 touch the plane and count as zero steps; voxel 0 is 9 - 0 = 9 steps
          // away and voxel 19 is 19 - 10 = 9.
          const int steps = i <= 9 ? 9 - i : i - 10;
          if (steps == 0) {
            EXPECT_EQ(value, 0.5f * factor);
          } else {
            // One voxel plus 0.2 per step, divided by the scale: voxel 4 is five steps out and
            // gets (1 + 1) / 2 = 1 before the factor. Adding up fifths is inexact in binary, hence
            // a tolerance here and exact equality at the interface.
            EXPECT_NEAR(value, (1.0 + steps / 5.0) / 2.0 * factor, 1e-6) << i;
          }
        }
  }
}

TEST_F(SizingFieldTest, SizingFactorScalesEveryValue) {
  AnalyticVolume balls(SizingFixtures::ballMaterials({Vector3(3, 3, 3), Vector3(6, 5, 5)}, {2.0, 1.5}),
                       Vector3(8, 8, 8));
  const Quarvel::ScalarField<float>* unit = run(*balls.volume, 2.0f, 1.0f, 0, true);
  const Quarvel::ScalarField<float>* half = run(*balls.volume, 2.0f, 0.5f, 0, true);
  const Quarvel::ScalarField<float>* triple = run(*balls.volume, 2.0f, 3.0f, 0, true);
  const Quarvel::ScalarField<float>* nan = run(*balls.volume, 2.0f, std::numeric_limits<float>::quiet_NaN(), 0, true);
  EXPECT_EQ(linesOf(output)[0], "Creating sizing field at 2x resolution, with Lipschitz=0.2 and sizingFactor=nan");
  ASSERT_EQ(sampleCount(*unit), 16u * 16 * 16);
  for (std::size_t n = 0; n < sampleCount(*unit); ++n) {
    // Halving is exact in binary floating point, so equality holds. Tripling can round, so that
    // check gets a tolerance relative to the value, and a NaN factor has to reach each sample
    // instead of being replaced.
    EXPECT_EQ(half->getData()[n], unit->getData()[n] * 0.5f);
    EXPECT_NEAR(triple->getData()[n], unit->getData()[n] * 3.0f, 1e-6 * unit->getData()[n]);
    EXPECT_TRUE(std::isnan(nan->getData()[n]));
  }
}

TEST_F(SizingFieldTest, PaddingWidensTheGridAroundTheFeatureValues) {
  FunctionVolume volume(SizingFixtures::planeMaterials(2.0), Vector3(4, 3, 2));
  // Padding is in volume units: 1 unit at scale 2 is two voxels on each side, so the 8 x 6 x 4
  // feature grid becomes a 12 x 10 x 8 sizing grid.
  SizingFieldBuilder builder(volume, 5.0, 2.0, 1.0, 1);
  builder.initGrids();
  builder.labelVoxels();
  builder.detectInterfaces();
  // A copy, because seedSizingGrid moves the builder's own list into the padded grid's
  // coordinates.
  const VoxelList unshifted = builder.getBoundaryVoxels();
  builder.setUniformFeatureSize();
  ::testing::internal::CaptureStdout();
  builder.seedSizingGrid();
  const VoxelMesh& feature = builder.getFeatureGrid();
  const VoxelMesh& sizing = builder.getSizingGrid();
  ASSERT_EQ(sizing.sizeX(), 8 + 4);
  ASSERT_EQ(sizing.sizeY(), 6 + 4);
  ASSERT_EQ(sizing.sizeZ(), 4 + 4);
  for (int x = 0; x < 12; ++x)
    for (int y = 0; y < 10; ++y)
      for (int z = 0; z < 8; ++z) {
        // The feature grid occupies indices 2 to 9, 2 to 7 and 2 to 5; the margin around it holds
        // the far value 1e10 until sizes are propagated.
        const bool inFeature = x >= 2 && x < 10 && y >= 2 && y < 8 && z >= 2 && z < 6;
        EXPECT_EQ(sizing.value(x, y, z), inFeature ? feature.value(x - 2, y - 2, z - 2) : 1e10);
      }
  ASSERT_EQ(builder.getBoundaryVoxels().size(), unshifted.size());
  for (std::size_t n = 0; n < unshifted.size(); ++n) {
    EXPECT_TRUE((builder.getBoundaryVoxels()[n] ==
                 VoxelTriple{unshifted[n].x + 2, unshifted[n].y + 2, unshifted[n].z + 2}));
  }
  ::testing::internal::GetCapturedStdout();

  AnalyticVolume plane(SizingFixtures::planeMaterials(2.0), Vector3(4, 3, 2));
  const Quarvel::ScalarField<float>* field = run(*plane.volume, 2.0f, 1.0f, 1, false);
  EXPECT_EQ(field->getWidth(), 12);
  EXPECT_EQ(field->getHeight(), 10);
  EXPECT_EQ(field->getDepth(), 8);
  // The origin is the negated padding and each side gains 2 x 1: (4, 3, 2) becomes (6, 5, 4).
  EXPECT_EQ(field->bounds().origin, Vector3(-1, -1, -1));
  EXPECT_EQ(field->bounds().size, Vector3(6, 5, 4));
  // The margin is reached by the propagation: no far value is left.
  for (std::size_t n = 0; n < sampleCount(*field); ++n) EXPECT_LT(field->getData()[n], 10.0f);
  // The origin is at -1, so x = 1.75 lies (1.75 + 1) / 0.5 = 5.5 voxels in: the centre of padded
  // voxel 5, which is 3 + 2.
  EXPECT_EQ(field->valueAt(1.75, 0.25, 0.25), 0.5f);  // interface voxel x = 3 of the unpadded grid
  const std::string header = SizingFixtures::splitNrrd(SizingFixtures::readFile("sizing_field.nrrd")).first;
  EXPECT_NE(header.find("\nsizes: 12 10 8\naxis mins: -1, -1, -1\nspacings: 0.5 0.5 0.5\n"), std::string::npos)
      << header;
}

TEST_F(SizingFieldTest, SingleMaterialGivesTheFarValueEverywhere) {
  AnalyticVolume single({[](double, double, double) { return 1.0; }}, Vector3(5, 4, 3));
  for (float factor : {1.0f, 0.5f}) {
    SCOPED_TRACE(factor);
    const Quarvel::ScalarField<float>* field = run(*single.volume, 2.0f, factor, 0, true);
    ASSERT_EQ(sampleCount(*field), 10u * 8 * 6);
    // Without an interface no voxel gets a starting size, so the far value 1e10 remains; divided
    // by the scale 2 it is 5e9, and with factor 0.5 it is 2.5e9.
    for (std::size_t n = 0; n < sampleCount(*field); ++n) EXPECT_EQ(field->getData()[n], 5e9f * factor);
  }
}

TEST_F(SizingFieldTest, SizeGrowsAtMostByTheLipschitzSlope) {
  AnalyticVolume balls(SizingFixtures::ballMaterials({Vector3(4, 4, 4), Vector3(7.5, 7, 6)}, {2.6, 1.2}),
                       Vector3(10, 10, 9));
  for (float inverseLipschitz : {5.0f, 2.0f}) {
    SCOPED_TRACE(inverseLipschitz);
    const Quarvel::ScalarField<float>* field = run(*balls.volume, 2.0f, 1.0f, 0, true, inverseLipschitz);
    const int w = field->getWidth(), h = field->getHeight(), d = field->getDepth();
    const float* data = field->getData();
    // In volume units: 1 / inverseLipschitz per voxel of 0.5.
    const double slope = 0.5 / inverseLipschitz;
    double smallest = 1e30;
    for (int k = 0; k < d; ++k)
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
          const float v = data[(k * h + j) * w + i];
          smallest = std::min(smallest, static_cast<double>(v));
          EXPECT_GT(v, 0.0f);
          // At the last voxel of an axis the value stands in for its missing neighbour and the
          // difference is zero. Looking only forward covers each pair of face neighbours once.
          const float next[3] = {i + 1 < w ? data[(k * h + j) * w + i + 1] : v,
                                 j + 1 < h ? data[(k * h + j + 1) * w + i] : v,
                                 k + 1 < d ? data[((k + 1) * h + j) * w + i] : v};
          for (float neighbour : next) EXPECT_LE(std::abs(neighbour - v), slope * (1 + 1e-6));
        }
    // The thin ball is smaller than the wide one: the smallest sizes are near its medial point.
    EXPECT_LT(smallest, 1.0);
  }
}

TEST_F(SizingFieldTest, StandardReaderReadsAllFiveFiles) {
  const std::string tool = SizingFixtures::nrrdTool();
  if (tool.empty()) GTEST_SKIP() << "unu (teem-apps) is not installed";
  // The background and four balls, as in the default experiment, on a smaller box.
  AnalyticVolume balls(SizingFixtures::ballMaterials(
                           {Vector3(8, 8, 8), Vector3(17, 15, 9), Vector3(9, 17, 17), Vector3(16, 8, 18)},
                           {5.0, 4.0, 3.5, 2.5}),
                       Vector3(24, 24, 24));
  run(*balls.volume, 2.0f, 1.0f, 0, true);
  std::vector<std::string> names(std::begin(kDiagnosticFiles), std::end(kDiagnosticFiles));
  names.push_back("sizing_field.nrrd");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto head = SizingFixtures::runCommand(tool + " head " + name + " 2>&1");
    EXPECT_EQ(head.second, 0) << head.first;
    EXPECT_NE(head.first.find("sizes: 48 48 48"), std::string::npos) << head.first;
    const auto minmax = SizingFixtures::runCommand(tool + " minmax " + name + " 2>&1");
    ASSERT_EQ(minmax.second, 0) << minmax.first;
    const std::vector<float> values =
        SizingFixtures::floatsOf(SizingFixtures::splitNrrd(SizingFixtures::readFile(name)).second);
    ASSERT_EQ(values.size(), 48u * 48 * 48);
    const float low = *std::min_element(values.begin(), values.end());
    const float high = *std::max_element(values.begin(), values.end());
    double readLow = 0, readHigh = 0;
    ASSERT_EQ(std::sscanf(minmax.first.c_str(), "min: %lf max: %lf", &readLow, &readHigh), 2) << minmax.first;
    // The relative part allows for digits lost in the printed text; the 1e-9 keeps the tolerance
    // above zero when the extreme itself is 0.
    EXPECT_NEAR(readLow, low, 1e-5 * std::abs(low) + 1e-9);
    EXPECT_NEAR(readHigh, high, 1e-5 * std::abs(high) + 1e-9);
  }
}

// The run-ending and file-failure paths, each in a child process with a clean failure record.
using SizingFieldDeathTest = SizingFieldTest;

// The alias keeps the fixture and gives the suite a name ending in DeathTest, which GoogleTest
// runs ahead of the other suites.
TEST_F(SizingFieldDeathTest, VolumeTooSmallForOneVoxelEndsTheRun) {
  AnalyticVolume thin(SizingFixtures::planeMaterials(0.2), Vector3(10, 10, 10));
  // The box is narrowed after the fixture has been built: 0.4 x 2 = 0.8 truncates to 0 voxels
  // along x, while y and z keep 20.
  thin.volume->bounds().size = Vector3(0.4, 10, 10);
  EXPECT_EXIT(createSizingField(thin.volume.get(), 5.0f, 2.0f, 1.0f, 0, true),
              ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::EmptySizingGrid)),
              "sizing grid of 0 x 20 x 20 voxels; every axis needs at least one voxel");
}

TEST_F(SizingFieldDeathTest, UnopenableSizingFileIsReportedAndTheFieldStillReturned) {
  AnalyticVolume plane(SizingFixtures::planeMaterials(2.0), Vector3(4, 4, 4));
  // A directory of that name makes opening the file fail.
  std::filesystem::create_directory("sizing_field.nrrd");
  // Status 99 marks a wrong field. The width is 4 x 2 = 8, and voxel 3 touches the plane x = 2, so
  // its size is one voxel, 0.5 in volume units.
  EXPECT_EXIT(
      {
        const Quarvel::ScalarField<float>* field = createSizingField(plane.volume.get(), 5.0f, 2.0f, 1.0f, 0, false);
        if (field == nullptr || field->getWidth() != 8 || field->getData()[3] != 0.5f) std::exit(99);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::OutputFailed)),
      "^Failed to open file 'sizing_field.nrrd' for writing.\n$");
}

TEST_F(SizingFieldDeathTest, UnopenableDiagnosticFileIsSkippedSilently) {
  AnalyticVolume plane(SizingFixtures::planeMaterials(2.0), Vector3(4, 4, 4));
  // medial.nrrd is the third of four diagnostic files, so finding feature_field.nrrd in the
  // child's check shows that the run carried on past the failure.
  std::filesystem::create_directory("medial.nrrd");
  // Unlike the sizing file, a lost diagnostic file leaves stderr empty and the status 0.
  EXPECT_EXIT(
      {
        const Quarvel::ScalarField<float>* field = createSizingField(plane.volume.get(), 5.0f, 2.0f, 1.0f, 0, true);
        // Released here: the process ends before the test could, and a leak would change the status.
        delete[] field->getData();
        delete field;
        if (!std::filesystem::exists("feature_field.nrrd") || !std::filesystem::is_regular_file("sizing_field.nrrd"))
          std::exit(99);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
