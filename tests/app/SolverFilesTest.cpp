// quarvel-mesh's solver-ready files end to end: a realistic segmentation (anisotropic voxels, an
// oblique frame, a one-voxel layer, an island and speckles) meshed into every format that holds
// the tagged triangles, each checked against its tets by the reader users run on it, with its
// label surfaces; and a layered slab solved for steady conduction by dolfinx (XDMF) and CalculiX
// (Abaqus input), whose heat flux must match the series-resistance value.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/MeshProgram.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/PythonScript.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScriptRun;

int runProgram(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "quarvel-mesh");
  std::ostringstream out, err;
  const int status = runMeshProgram(arguments, out, err, false);
  if (status != 0) ADD_FAILURE() << err.str();
  return status;
}

// 20 x 16 x 12 voxels of 0.9 x 1.1 x 1.6 in a frame turned about two axes: label 1 a slab
// (k < 4) speckled with single voxels of label 2, label 3 a one-voxel layer on it under label 2,
// a box, label 4 an island in the background (label 0, outside).
constexpr std::array<int64_t, 3> kSize = {20, 16, 12};
int64_t segmentationAt(int64_t i, int64_t j, int64_t k) {
  const bool underBox = i >= 3 && i < 16 && j >= 3 && j < 13;
  if (k < 4) return (i * 7 + j * 13 + k * 5) % 23 == 0 && k > 0 && i > 0 && j > 0 ? 2 : 1;
  if (k == 4 && underBox) return 3;
  if (k < 10 && underBox) return 2;
  if (i >= 17 && i < 19 && j >= 12 && j < 15 && k >= 7 && k < 10) return 4;
  return 0;
}

std::string writeSegmentation(const fs::path& folder) {
  std::vector<double> values;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i) values.push_back(static_cast<double>(segmentationAt(i, j, k)));
  inputfiles::NrrdOptions options;
  // Rz(30 degrees) Rx(20 degrees) times the spacings, as columns.
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6), c20 = std::cos(M_PI / 9), s20 = std::sin(M_PI / 9);
  const double rotation[3][3] = {{c30, -s30 * c20, s30 * s20}, {s30, c30 * c20, -c30 * s20}, {0, s20, c20}};
  const double spacing[3] = {0.9, 1.1, 1.6};
  for (int a = 0; a < 3; ++a)
    for (int r = 0; r < 3; ++r) options.directions[a][r] = rotation[r][a] * spacing[a];
  options.origin = {-4, 7, 12};
  const std::string path = (folder / "labels.nrrd").string();
  inputfiles::writeNrrd(path, values, kSize, options);
  return path;
}

struct FormatCase {
  const char* name;
  const char* file;
  std::vector<std::string> options;
  const char* reader;
};

const FormatCase kFormats[] = {
    {"Msh41ByGmsh", "m.msh", {}, "gmsh"},
    {"Msh41ByMeshio", "m.msh", {}, "meshio"},
    {"Msh22TextByGmsh", "m.msh", {"--msh-version", "2.2"}, "gmsh"},
    {"Msh22BinaryByMeshio", "m.msh", {"--msh-version", "2.2", "--binary"}, "meshio"},
    {"MeditByMeshio", "m.mesh", {}, "meshio"},
    {"XdmfByMeshio", "m.xdmf", {}, "meshio"},
    {"AbaqusSurfaces", "m.inp", {}, "inp"},
};

TEST(SolverFilesTest, TaggedTrianglesOfASegmentationMatchTheTetsInEveryFormat) {
  testsupport::TemporaryFolder folder;
  const std::string input = writeSegmentation(folder.path);
  std::map<std::string, long long> first;
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.name);
    const std::string output = (folder.path / c.name / c.file).string();
    fs::create_directories(folder.path / c.name);
    std::vector<std::string> arguments = {"-q", "--threads", "2", input, output};
    arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
    ASSERT_EQ(runProgram(arguments), 0);
    const ScriptRun run = testsupport::runPythonScript(QUARVEL_CHECK_FACETS_SCRIPT, {c.reader, output});
    if (run.outcome == ScriptRun::Outcome::Missing) {
      std::cout << c.reader << " is not installed: " << c.name << " skipped\n";
      continue;
    }
    ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
    EXPECT_GT(run.number("triangles"), 0);
    EXPECT_EQ(run.number("bad"), 0);
    EXPECT_EQ(run.number("untagged"), 0);
    std::map<std::string, long long> counts;
    for (const auto& line : run.lines) {
      if (line.size() == 3 && line[0] == "facet") counts[line[1]] = std::stoll(line[2]);
    }
    // The speckles, the layer and the island reach every label; label 0 is outside.
    EXPECT_EQ(counts.count("interface_1-3"), 1u);
    EXPECT_EQ(counts.count("interface_2-3"), 1u);
    EXPECT_EQ(counts.count("boundary_4"), 1u);
    EXPECT_EQ(counts.count("boundary_0"), 0u);
    // The same mesh in every format.
    if (first.empty()) first = counts;
    EXPECT_EQ(counts, first);
  }
}

TEST(SolverFilesTest, LabelSurfacesOfASegmentationAreClosedAndHoldTheLabelVolume) {
  testsupport::TemporaryFolder folder;
  const std::string input = writeSegmentation(folder.path);
  const std::string mesh = (folder.path / "m.vtu").string();
  const std::string surfaces = (folder.path / "surfaces").string();
  ASSERT_EQ(runProgram({"-q", "--threads", "2", "--surfaces", surfaces, input, mesh}), 0);
  const ScriptRun run = testsupport::runPythonScript(QUARVEL_CHECK_FACETS_SCRIPT, {"surfaces", surfaces, mesh});
  if (run.outcome == ScriptRun::Outcome::Missing) GTEST_SKIP() << "meshio is not installed";
  ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
  int labels = 0;
  for (const auto& line : run.lines) {
    ASSERT_EQ(line.size(), 7u);
    if (line[1].rfind("label_", 0) != 0) continue;
    SCOPED_TRACE(line[1]);
    ++labels;
    EXPECT_EQ(line[3], "0") << "open edges";
    EXPECT_EQ(line[4], "0") << "non-manifold edges";
    const double tets = std::stod(line[5]);
    EXPECT_NEAR(std::stod(line[6]), tets, 1e-9 * tets);
  }
  EXPECT_EQ(labels, 4);
}

TEST(SolverFilesTest, SurfacesFolderThatCannotBeMadeStopsTheRunBeforeItStarts) {
  testsupport::TemporaryFolder folder;
  const std::string input = writeSegmentation(folder.path);
  std::ofstream((folder.path / "taken").string()) << "x";
  std::ostringstream out, err;
  const int status = runMeshProgram({"quarvel-mesh", "-q", "--surfaces", (folder.path / "taken" / "s").string(), input,
                                     (folder.path / "m.vtu").string()},
                                    out, err, false);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.str().find("taken/s"), std::string::npos) << err.str();
  EXPECT_FALSE(fs::exists(folder.path / "m.vtu")) << "the run went on";
}

// ---- The slab: 6 x 5 x 8 voxels of 1 x 1.5 x 0.5, label 1 below k = 3, label 2 above, nothing
// outside, so the mesh is the box of the voxels' corners: 6 x 7.5 in x and y, z from -0.25 to 3.75,
// the interface at z = 1.25.
constexpr double kConductivity1 = 1.0;
constexpr double kConductivity2 = 10.0;

std::string writeSlab(const fs::path& folder) {
  const std::array<int64_t, 3> size = {6, 5, 8};
  std::vector<double> values;
  for (int64_t k = 0; k < size[2]; ++k)
    for (int64_t v = 0; v < size[0] * size[1]; ++v) values.push_back(k < 3 ? 1.0 : 2.0);
  inputfiles::NrrdOptions options;
  options.directions = {{{1, 0, 0}, {0, 1.5, 0}, {0, 0, 0.5}}};
  options.origin = {0, 0, 0};
  const std::string path = (folder / "slab.nrrd").string();
  inputfiles::writeNrrd(path, values, size, options);
  return path;
}

// Temperature 0 at the bottom, 1 at the top: the flux through layers in series.
double seriesFlux() { return 6.0 * 7.5 / (1.5 / kConductivity1 + 2.5 / kConductivity2); }

struct SolverCase {
  const char* name;
  const char* solver;
  const char* file;
  std::vector<std::string> layers;  // LABEL:K[:BOUNDARY_TAG]
};

const SolverCase kSolvers[] = {
    // Two labels: boundary 1 is tag 1, boundary 2 tag 2.
    {"Dolfinx", "dolfinx", "slab.xdmf", {"1:1:1", "2:10:2"}},
    {"CalculiX", "ccx", "slab.inp", {"1:1", "2:10"}},
};

void PrintTo(const SolverCase& c, std::ostream* os) { *os << c.name; }

class SolverTest : public ::testing::TestWithParam<SolverCase> {};

TEST_P(SolverTest, FluxThroughTheLayeredSlabIsTheSeriesValue) {
  const SolverCase& c = GetParam();
  testsupport::TemporaryFolder folder;
  const std::string input = writeSlab(folder.path);
  const std::string output = (folder.path / c.file).string();
  ASSERT_EQ(runProgram({"-q", "--threads", "2", "--outside", "none", input, output}), 0);
  std::vector<std::string> arguments = {c.solver, output};
  arguments.insert(arguments.end(), c.layers.begin(), c.layers.end());
  const ScriptRun run = testsupport::runPythonScript(QUARVEL_SOLVE_SLAB_SCRIPT, arguments);
  if (run.outcome == ScriptRun::Outcome::Missing) GTEST_SKIP() << c.solver << " is not installed";
  ASSERT_EQ(run.outcome, ScriptRun::Outcome::Done) << run.messages;
  EXPECT_NEAR(run.number("zmin"), -0.25, 1e-9);
  EXPECT_NEAR(run.number("zmax"), 3.75, 1e-9);
  EXPECT_NEAR(run.number("area"), 45.0, 1e-9);
  const double flux = run.number("flux");
  std::cout << c.name << ": flux " << flux << ", series value " << seriesFlux() << ", relative error "
            << (flux - seriesFlux()) / seriesFlux() << '\n';
  EXPECT_NEAR(flux, seriesFlux(), 0.01 * seriesFlux());
}

INSTANTIATE_TEST_SUITE_P(Solvers, SolverTest, ::testing::ValuesIn(kSolvers),
                         [](const ::testing::TestParamInfo<SolverCase>& p) { return std::string(p.param.name); });

}  // namespace
