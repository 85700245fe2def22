// NRRD writer: byte-exact header, x-fastest float data, number formatting and failure reporting.
#include "sizing/NrrdWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/ExitStatus.h"
#include "geometry/OutputFile.h"
#include "sizing/VoxelMesh.h"
#include "tests/support/SizingFixtures.h"

namespace {

using SizingFixtures::floatsOf;
using SizingFixtures::readFile;
using SizingFixtures::splitNrrd;
using SizingFixtures::TemporaryDirectory;

// Voxel (i, j, k) holds 100 i + 10 j + k.
void fillDigits(VoxelMesh& grid, int nx, int ny, int nz) {
  // With ten voxels or fewer along each axis, the three indices sit in separate decimal digits, so
  // a swapped axis shows as a different number: only voxel (1, 2, 3) holds 123.
  grid.init(nx, ny, nz);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j)
      for (int k = 0; k < nz; ++k) grid.setValue(i, j, k, 100.0 * i + 10.0 * j + k);
}

// The blank line at the end separates the header from the raw samples. It is part of the expected
// text, so splitNrrd has to return it with the header for the comparisons to match.
std::string headerWith(const std::string& sizes, const std::string& mins, const std::string& spacings) {
  return "NRRD0001\n"
         "# Complete NRRD file format specification at:\n"
         "# http://teem.sourceforge.net/nrrd/format.html\n"
         "type: float\n"
         "dimension: 3\n"
         "sizes: " + sizes + "\n"
         "axis mins: " + mins + "\n"
         "spacings: " + spacings + "\n"
         "centerings: cell cell cell\n"
         "endian: little\n"
         "encoding: raw\n"
         "\n";
}

// std::getline yields no extra entry for the final newline but does yield one for a blank line, so
// a header closing with two newlines ends in exactly one empty string.
std::vector<std::string> linesOf(const std::string& header) {
  std::vector<std::string> lines;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class NrrdWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.isReady()); }

  // Writes grid and returns the file's bytes; the console line is checked on the way.
  std::string write(const VoxelMesh& grid, double divisor, double minX, double minY, double minZ, float spacing) {
    const std::string path = folder.path("grid.nrrd");
    ::testing::internal::CaptureStdout();
    writeFloatNrrd(path, grid, divisor, minX, minY, minZ, spacing, true);
    // EXPECT and not ASSERT: the fatal macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Writing file '" + path + "'\n");
    return readFile(path);
  }

  TemporaryDirectory folder{false};
};

TEST_F(NrrdWriterTest, SmallGridIsWrittenXFastest) {
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  const auto [header, data] = splitNrrd(write(grid, 1.0, 0.0, 0.0, 0.0, 1.0f));
  EXPECT_EQ(header, headerWith("2 3 4", "0, 0, 0", "1 1 1"));
  // 2 x 3 x 4 = 24 floats of 4 bytes make 96 bytes; the check is fatal because the lines below
  // index into the values.
  ASSERT_EQ(data.size(), 96u);
  const std::vector<float> values = floatsOf(data);
  // x runs first (0, 100), then y (10, 110, 20, 120); after those 2 x 3 = 6 samples z steps to 1
  // and gives 1, 101.
  const std::vector<float> firstEight = {0, 100, 10, 110, 20, 120, 1, 101};
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 8), firstEight);
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 2; ++i) EXPECT_EQ(values[i + j * 2 + k * 6], 100.0f * i + 10.0f * j + k);
}

TEST_F(NrrdWriterTest, ValuesAreDividedInDoubleThenRounded) {
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  // Voxel (1, 2, 3) is the last sample, 1 + 2 x 2 + 3 x 6 = 23, and voxel (0, 2, 3) is the one
  // before it, 22.
  grid.setValue(1, 2, 3, 1e10);
  grid.setValue(0, 2, 3, 0.1);
  const std::vector<float> values = floatsOf(splitNrrd(write(grid, 2.0, 0.0, 0.0, 0.0, 1.0f)).second);
  ASSERT_EQ(values.size(), 24u);
  const std::vector<float> firstFour = {0, 50, 5, 55};
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 4), firstFour);
  EXPECT_EQ(values[23], 5e9f);
  EXPECT_EQ(values[22], static_cast<float>(0.1 / 2.0));

  // fillDigits left 0 here, which stays 0 under the divisor; 1 gives a quotient that has to be
  // rounded.
  grid.setValue(0, 0, 0, 1.0);
  const std::vector<float> thirds = floatsOf(splitNrrd(write(grid, 3.0, 0.0, 0.0, 0.0, 1.0f)).second);
  EXPECT_EQ(thirds[0], static_cast<float>(1.0 / 3.0));
}

struct HeaderCase {
  const char* name;
  double minimum;
  float spacing;
  const char* mins;
  const char* spacings;
};

// The builder's two uses and the formatting corners: a negated zero, six significant digits.
const HeaderCase kHeaderCases[] = {
    {"DiagnosticDump", 0.0, 1.0f, "0, 0, 0", "1 1 1"},
    {"NoPaddingScaleTwo", -0.0, 0.5f, "-0, -0, -0", "0.5 0.5 0.5"},
    {"PaddingOne", -1.0, 0.5f, "-1, -1, -1", "0.5 0.5 0.5"},
    {"ScaleThree", -0.0, static_cast<float>(1.0 / 3.0), "-0, -0, -0", "0.333333 0.333333 0.333333"},
    {"LargePadding", -1234567.0, 2.0f, "-1.23457e+06, -1.23457e+06, -1.23457e+06", "2 2 2"},
};

class NrrdHeaderTest : public NrrdWriterTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(NrrdHeaderTest, HeaderIsByteExact) {
  const HeaderCase& c = GetParam();
  VoxelMesh grid;
  fillDigits(grid, 3, 1, 2);
  const auto [header, data] = splitNrrd(write(grid, 1.0, c.minimum, c.minimum, c.minimum, c.spacing));
  // The default stream format keeps six significant digits and the sign of zero: -1234567 needs
  // seven digits and becomes -1.23457e+06, and -0.0 prints as -0.
  EXPECT_EQ(header, headerWith("3 1 2", c.mins, c.spacings));
  EXPECT_EQ(data.size(), 24u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NrrdHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& param) { return std::string(param.param.name); });

TEST_F(NrrdWriterTest, HeadersDifferOnlyInSizesMinimaAndSpacings) {
  VoxelMesh small;
  fillDigits(small, 2, 3, 4);
  VoxelMesh large;
  fillDigits(large, 5, 1, 7);
  const std::vector<std::string> a = linesOf(splitNrrd(write(small, 1.0, 0.0, 0.0, 0.0, 1.0f)).first);
  const std::vector<std::string> b = linesOf(splitNrrd(write(large, 2.0, -1.0, -2.0, -3.0, 0.25f)).first);
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), 12u);
  for (std::size_t n = 0; n < a.size(); ++n) {
    SCOPED_TRACE(n + 1);
    // Zero-based 5 to 7 are the sizes, axis mins and spacings lines. The two calls differ in all
    // of these inputs and also in the divisor, which must leave no trace in the header.
    if (n >= 5 && n <= 7) {
      EXPECT_NE(a[n], b[n]);
    } else {
      EXPECT_EQ(a[n], b[n]);
    }
  }
  EXPECT_EQ(b[6], "axis mins: -1, -2, -3");
  EXPECT_EQ(b[11], "");
}

TEST_F(NrrdWriterTest, ExistingFileIsTruncated) {
  const std::string path = folder.path("grid.nrrd");
  // The temporary stream closes at the end of the statement, so all 10000 bytes are in the file
  // before the writer opens the same path. Bytes left over would make the data part longer than
  // 96.
  std::ofstream(path) << std::string(10000, 'x');
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  EXPECT_EQ(splitNrrd(write(grid, 1.0, 0.0, 0.0, 0.0, 1.0f)).second.size(), 96u);
}

TEST_F(NrrdWriterTest, StandardReaderReadsTheFile) {
  const std::string tool = SizingFixtures::nrrdTool();
  if (tool.empty()) GTEST_SKIP() << "unu (teem-apps) is not installed";
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  write(grid, 2.0, -0.0, -0.0, -0.0, 0.5f);
  const std::string path = folder.path("grid.nrrd");
  const auto head = SizingFixtures::runCommand(tool + " head '" + path + "'");
  EXPECT_EQ(head.second, 0);
  EXPECT_NE(head.first.find("sizes: 2 3 4"), std::string::npos) << head.first;
  const auto minmax = SizingFixtures::runCommand(tool + " minmax '" + path + "'");
  EXPECT_EQ(minmax.second, 0);
  // The largest digit value is 100 + 20 + 3 = 123, halved by the divisor to 61.5.
  EXPECT_EQ(minmax.first, "min: 0\nmax: 61.5\n");
}

// The statements below run in a child process, so each starts with no lost file recorded. The
// child makes its own temporary folder, so the paths are relative to it.
class NrrdWriterDeathTest : public ::testing::Test {
 protected:
  TemporaryDirectory folder{true};
};

TEST_F(NrrdWriterDeathTest, UnopenableFileIsReportedWhenAsked) {
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  const std::string path = "missing/sizing_field.nrrd";
  // Only the child's stderr is matched, so std::cout is pointed at the same buffer to check both
  // messages and their order. A process status keeps eight bits, hence the cast of the expected
  // code.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        writeFloatNrrd(path, grid, 1.0, 0.0, 0.0, 0.0, 1.0f, true);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::OutputFailed)),
      "^Writing file '" + path + "'\nFailed to open file '" + path + "' for writing.\n$");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(NrrdWriterDeathTest, UnopenableDiagnosticFileIsSilent) {
  VoxelMesh grid;
  fillDigits(grid, 2, 3, 4);
  const std::string path = "missing/boundary.nrrd";
  // With the last argument false, a failed open prints nothing and leaves the final status at 0.
  EXPECT_EXIT(
      {
        writeFloatNrrd(path, grid, 1.0, 0.0, 0.0, 0.0, 1.0f, false);
        Quarvel::endRun(Quarvel::finalExitStatus());
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(NrrdWriterDeathTest, WriteErrorAfterOpenIsReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  VoxelMesh grid;
  // /dev/full opens normally and fails on writing. The grid gives it 64 x 64 x 64 x 4 = 1,048,576
  // bytes of samples to refuse.
  fillDigits(grid, 64, 64, 64);
  // Unlike a failed open, a failed write is reported with either setting. The "Writing file" line
  // goes to stdout here and is outside the pattern.
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    EXPECT_EXIT(
        {
          writeFloatNrrd("/dev/full", grid, 1.0, 0.0, 0.0, 0.0, 1.0f, report);
          Quarvel::endRun(Quarvel::finalExitStatus());
        },
        ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::OutputFailed)),
        "^Failed to write file '/dev/full'.\n$");
  }
}

}  // namespace
