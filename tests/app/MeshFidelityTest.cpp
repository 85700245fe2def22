// quarvel-mesh never reports success for a wrong mesh: lost labels and components are warned
// about (and end the run with --strict), an empty mesh and an absent --outside label are errors,
// memory limits are honoured (--max-memory, RLIMIT_AS, the graded lattice counted before it is
// built), and the temporaries of killed runs are removed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/MeshExitStatus.h"
#include "app/MeshOptions.h"
#include "app/MeshProgram.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/PythonScript.h"
#include "tests/support/RealMeshReaders.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramOutput runInProcess(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "quarvel-mesh");
  std::ostringstream out, err;
  ProgramOutput result;
  result.status = runMeshProgram(arguments, out, err, false);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Unit voxels, labels from a function of the voxel index.
void writeLabels(const std::string& path, const std::array<int64_t, 3>& size,
                 const std::function<int(int64_t, int64_t, int64_t)>& label) {
  std::vector<double> values;
  for (int64_t k = 0; k < size[2]; ++k)
    for (int64_t j = 0; j < size[1]; ++j)
      for (int64_t i = 0; i < size[0]; ++i) values.push_back(label(i, j, k));
  inputfiles::NrrdOptions options;
  options.directions = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  options.origin = {0, 0, 0};
  inputfiles::writeNrrd(path, values, size, options);
}

// A 10^3 box of label 1 in a 20^3 volume of label 0, with one voxel of label 7 at its centre.
void oneVoxelLabel(const std::string& path) {
  writeLabels(path, {20, 20, 20}, [](int64_t i, int64_t j, int64_t k) {
    if (i == 10 && j == 10 && k == 10) return 7;
    return i >= 5 && i < 15 && j >= 5 && j < 15 && k >= 5 && k < 15 ? 1 : 0;
  });
}

// A skull only edge-connected: the voxels at L1 distance 12 from the centre (an octahedral shell
// whose voxels never share a face), label 1 inside it, label 0 outside.
void edgeConnectedShell(const std::string& path) {
  writeLabels(path, {32, 32, 32}, [](int64_t i, int64_t j, int64_t k) {
    const int64_t d = std::abs(i - 15) + std::abs(j - 15) + std::abs(k - 15);
    return d < 12 ? 1 : d == 12 ? 2 : 0;
  });
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A 12^3 box of label 1 in 16^3 voxels whose first spacing is "nan", the format's unknown.
void unknownSpacing(const std::string& path) {
  std::string data;
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) data += (i >= 2 && i < 14 && j >= 2 && j < 14 && k >= 2 && k < 14) ? '\1' : '\0';
  writeText(path, "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 16 16 16\nspacings: nan 1 1\nencoding: raw\n\n" + data);
}

struct FidelityRun {
  const char* name;
  const char* inputFile;
  std::function<void(const std::string&)> make;
  std::vector<std::string> options;  // after --quiet, before INPUT OUTPUT
  int status;
  const char* message;  // a part of standard error; "" for an empty standard error
  bool written;         // the mesh file is there afterwards
  const char* summary;  // a part of the summary, "" for none
};

const FidelityRun kRuns[] = {
    {"OneVoxelLabelWarns", "one.nrrd", oneVoxelLabel, {}, 0,
     "quarvel-mesh: warning: label 7 (1 voxel) is not in the mesh; try --cell-size 1\n", true,
     "                  label 7: 1 in the image, 0 in the mesh, 1 lost (1 voxel)\n"},
    {"OneVoxelLabelStrict", "one.nrrd", oneVoxelLabel, {"--strict"}, 13,
     "label 7 (1 voxel) is not in the mesh; try --cell-size 1\nquarvel-mesh: ", true, ""},
    {"OneVoxelLabelMergedIsNoWarning", "one.nrrd", oneVoxelLabel, {"--strict", "--min-component", "2"}, 0, "", true,
     "\nmerged            1 image component below 2 voxels (1 voxel) into the labels around them\n"},
    {"HugeCellIsAnEmptyMesh", "one.nrrd", oneVoxelLabel, {"--cell-size", "1e9"}, 12,
     "the mesh has no tet of any label kept; try --cell-size 1\n", false, ""},
    {"OutsideLabelNotInTheVolume", "one.nrrd", oneVoxelLabel, {"--outside", "99"}, 2,
     "--outside 99: the volume has no label 99; its labels are 0, 1, 7\n", false, ""},
    {"OutsideListWithOneLabelNotInTheVolume", "one.nrrd", oneVoxelLabel, {"--outside", "0,5"}, 2,
     "--outside 5: the volume has no label 5", false, ""},
    {"HeavySmoothingLosesEveryLabel", "one.nrrd", oneVoxelLabel, {"--smooth", "50"}, 12,
     "the mesh has no tet of any label kept; try --cell-size 1 or a smaller --smooth\n", false, ""},
    {"EdgeConnectedShellStrict", "shell.nrrd", edgeConnectedShell, {"--strict"}, 13, "quarvel-mesh: warning: label 2",
     true, ""},
    {"UnknownSpacingWarnsUnderStrict", "nan.nrrd", unknownSpacing, {"--strict"}, 13,
     "nan.nrrd: the spacing along axis 0 is unknown (nan or not given); 1 is used\n", true, ""},
    {"MaxMemoryBelowTheRun", "one.nrrd", oneVoxelLabel, {"--max-memory", "1M"}, 2,
     "of memory --max-memory allows; try a larger --cell-size\n", false, ""},
    {"MaxMemoryNotASize", "one.nrrd", oneVoxelLabel, {"--max-memory", "lots"}, 2,
     "--max-memory: \"lots\" is not a size such as 6G, 1536M or 800000000\n", false, ""},
    {"LabelBeyondThirtyTwoBitsIsRefusedWhenRead", "big.nrrd",
     [](const std::string& p) {
       inputfiles::NrrdOptions options;
       options.type = nrrdTypeLLong;
       inputfiles::writeNrrd(p, {0, 1099511627776.0, 0, 1, 0, 1, 0, 1}, {2, 2, 2}, options);
     },
     {}, 2, "too large for a label (1099511627776", false, ""},
    {"FifoAsDetachedData", "labels.nhdr",
     [](const std::string& p) {
       mkfifo((fs::path(p).parent_path() / "pipe.raw").c_str(), 0600);
       writeText(p, "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\ndata file: pipe.raw\n");
     },
     {}, 2, "is a FIFO (named pipe), not a regular file\n", false, ""},
};

void PrintTo(const FidelityRun& c, std::ostream* os) { *os << c.name; }

class MeshFidelityTest : public ::testing::TestWithParam<FidelityRun> {};

TEST_P(MeshFidelityTest, StatusMessageAndFileAsTheRunDeserves) {
  const FidelityRun& c = GetParam();
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / c.inputFile).string();
  c.make(inputPath);
  const std::string outputPath = (output.path / "mesh.vtu").string();
  std::vector<std::string> arguments = {"--quiet"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(inputPath);
  arguments.push_back(outputPath);
  const ProgramOutput run = runInProcess(arguments);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (*c.message == 0) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  if (c.written) {
    EXPECT_EQ(TemporaryFolder::entries(output.path), std::vector<std::string>{"mesh.vtu"});
    const testsupport::ReadBack read = testsupport::readWithRealReader("vtk", outputPath);
    if (read.outcome != testsupport::ReadBack::Outcome::ReaderMissing) {
      EXPECT_EQ(read.outcome, testsupport::ReadBack::Outcome::Read) << read.messages;
      EXPECT_EQ(read.nonpositive, 0);
    }
  } else {
    EXPECT_TRUE(TemporaryFolder::entries(output.path).empty());
    // An error is one line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("quarvel-mesh: ", 0), 0u) << run.err;
  }
  if (*c.summary != 0) {
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, MeshFidelityTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<FidelityRun>& p) { return std::string(p.param.name); });

// What a script reads from the report: the warnings, each label's components and the lost ones.
std::string pythonOnReport(const std::string& expression, const std::string& report) {
  const std::string command = std::string(testsupport::kSystemPython) +
                              " -c \"import json,sys; r=json.load(open(sys.argv[1])); print(" + expression + ")\" '" +
                              report + "' 2>&1";
  return testsupport::commandOutput(command);
}

TEST(MeshFidelityReportTest, ReportCarriesTheComponentsAndTheWarnings) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "one.nrrd").string();
  oneVoxelLabel(input);
  const std::string report = (folder.path / "run.json").string();
  const ProgramOutput run = runInProcess({"--quiet", "--report", report, input, (folder.path / "m.vtu").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pythonOnReport("[(l['label'], l.get('image_components'), l.get('mesh_components'), "
                           "l.get('lost_component_voxels')) for l in r['labels']]",
                           report),
            "[(0, None, None, None), (1, 1, 1, []), (7, 1, 0, [1])]\n");
  EXPECT_EQ(pythonOnReport("r['warnings']", report),
            "['label 7 (1 voxel) is not in the mesh; try --cell-size 1']\n");
  EXPECT_EQ(pythonOnReport("r['merged_components']", report), "{'min_component': 0, 'components': 0, 'voxels': 0}\n");
}

// Two 6^3 cubes of label 1 meeting along one voxel edge: one image component (voxels join through
// edges), two mesh components (tets join through faces). The summary and the report say it is
// split where voxels meet at an edge, not across a face, and nothing else differs.
TEST(MeshFidelityReportTest, ComponentSplitAtAnEdgeContactIsToldApart) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "edge.nrrd").string();
  writeLabels(input, {20, 20, 16}, [](int64_t i, int64_t j, int64_t k) {
    const bool z = k >= 4 && k < 10;
    return z && ((i >= 4 && i < 10 && j >= 4 && j < 10) || (i >= 10 && i < 16 && j >= 10 && j < 16)) ? 1 : 0;
  });
  const std::string report = (folder.path / "run.json").string();
  const ProgramOutput run = runInProcess({"--quiet", "--report", report, input, (folder.path / "m.vtu").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\ncomponents        label 1: 1 in the image, 2 in the mesh, none lost; 1 split where voxels "
                         "meet at an edge or a corner (432 voxels)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(pythonOnReport("[(l['split_component_voxels'], l['contact_split_component_voxels'], "
                           "l['merged_component_voxels'], l['lost_leaving_pieces'], l['stray_mesh_components']) "
                           "for l in r['labels'] if not l['outside']]",
                           report),
            "[([], [432], [], 0, 0)]\n");
}

// The README's example volume meshes without a warning, so --strict passes it.
TEST(MeshFidelityReportTest, ExampleVolumePassesStrict) {
  if (access(testsupport::kSystemPython, X_OK) != 0) GTEST_SKIP() << "no " << testsupport::kSystemPython;
  TemporaryFolder folder;
  const std::string input = (folder.path / "labels.nrrd").string();
  const std::string command = std::string(testsupport::kSystemPython) + " '" + QUARVEL_EXAMPLE_SCRIPT + "' '" + input +
                              "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const ProgramOutput run = runInProcess({"--quiet", "--strict", input, (folder.path / "labels.vtu").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* line : {"components        label 1: 1 in the image, 1 in the mesh, none lost\n",
                           "                  label 3: 1 in the image, 1 in the mesh, none lost\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  }
}

// A segmentation with anisotropic voxels in an oblique frame: a slab of label 1, a one-voxel layer
// of label 3 on it, and 16 one-voxel islands of label 2, 12 in the slab and 4 in the background
// beside it. The islands are too small for any cell: the summary counts them, lost, and
// --min-component merges them into the labels around them.
TEST(MeshFidelityReportTest, IslandsInAnObliqueAnisotropicVolumeAreCountedAndMerged) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "oblique.nii.gz").string();
  constexpr std::array<int64_t, 3> size = {30, 24, 14};
  std::vector<double> values;
  int islands = 0;
  for (int64_t k = 0; k < size[2]; ++k)
    for (int64_t j = 0; j < size[1]; ++j)
      for (int64_t i = 0; i < size[0]; ++i) {
        int label = 0;
        if (k >= 2 && k < 9 && i >= 2 && i < 28 && j >= 2 && j < 22) label = 1;
        if (k == 9 && i >= 2 && i < 28 && j >= 2 && j < 22) label = 3;
        // Islands on a lattice of 6 x 6 voxels in the slab's middle plane (j = 22 is past the slab).
        if (k == 5 && i % 6 == 4 && j % 6 == 4 && i < 26) {
          label = 2;
          ++islands;
        }
        values.push_back(label);
      }
  ASSERT_EQ(islands, 16);
  inputfiles::NiftiOptions options;
  options.pixdim = {0.7, 1.1, 2.0};
  // Columns of lengths 0.7, 1.1 and 2 turned by 30 degrees about z and tilted about x.
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6), ct = std::cos(0.2), st = std::sin(0.2);
  const double matrix[3][4] = {{0.7 * c, -1.1 * s * ct, 2.0 * s * st, -12},
                               {0.7 * s, 1.1 * c * ct, -2.0 * c * st, 40},
                               {0, 1.1 * st, 2.0 * ct, 7}};
  for (int r = 0; r < 3; ++r)
    for (int q = 0; q < 4; ++q) options.sform[r][q] = matrix[r][q];
  inputfiles::writeNifti(input, values, size, options);
  const std::string output = (folder.path / "m.msh").string();

  // Calibrated material functions win some islands back (below); the plain indicators see none.
  const ProgramOutput calibrated = runInProcess({"--quiet", input, output});
  ASSERT_EQ(calibrated.status, 0) << calibrated.err;
  EXPECT_NE(calibrated.err.find("quarvel-mesh: warning: label 2"), std::string::npos) << calibrated.err;
  EXPECT_NE(calibrated.out.find("\n                  label 2: 16 in the image, "), std::string::npos) << calibrated.out;
  EXPECT_EQ(calibrated.out.find("label 2: 16 in the image, 16 in the mesh"), std::string::npos) << calibrated.out;

  const ProgramOutput kept = runInProcess({"--quiet", "--no-calibration", input, output});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.err.find("warning: label 2 (16 voxels) is not in the mesh; try --cell-size 0.7\n"), std::string::npos)
      << kept.err;
  EXPECT_NE(kept.out.find("\ncomponents        label 1: 1 in the image, 1 in the mesh, none lost\n"), std::string::npos)
      << kept.out;
  EXPECT_NE(kept.out.find("\n                  label 2: 16 in the image, 0 in the mesh, 16 lost (1, 1, 1, 1, 1, ... "
                          "voxels, 16 in all)\n"),
            std::string::npos)
      << kept.out;
  EXPECT_NE(kept.out.find("\n                  label 3: 1 in the image, "), std::string::npos) << kept.out;

  const ProgramOutput merged = runInProcess({"--quiet", "--min-component", "2", input, output});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err.find("label 2"), std::string::npos) << merged.err;
  EXPECT_NE(merged.out.find("\nmerged            16 image components below 2 voxels (16 voxels) into the labels around "
                            "them\n"),
            std::string::npos)
      << merged.out;
  // Label 2 is gone from the volume: its voxels are the slab's.
  EXPECT_EQ(merged.out.find("label 2:"), std::string::npos) << merged.out;
  const testsupport::ReadBack read = testsupport::readWithRealReader("gmsh", output);
  if (read.outcome == testsupport::ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "gmsh is not installed";
  ASSERT_EQ(read.outcome, testsupport::ReadBack::Outcome::Read) << read.messages;
  EXPECT_EQ(read.nonpositive, 0);
  EXPECT_EQ(read.tetsPerLabel.count(2), 0u);
  const double voxel = 0.7 * 1.1 * 2.0;
  EXPECT_NEAR(read.volumePerLabel.at(1), (26 * 20 * 7) * voxel, 0.03 * (26 * 20 * 7) * voxel);
}

// The graded lattice is counted once its octree is built: a limit the uniform lattice's estimate
// exceeds still lets a graded run through, and a smaller one stops it before its tets are made.
TEST(MeshFidelityMemoryTest, GradedLatticeIsEstimatedFromItsOwnCells) {
  TemporaryFolder folder;
  const std::string input = (folder.path / "ball.nrrd").string();
  writeLabels(input, {40, 40, 40}, [](int64_t i, int64_t j, int64_t k) {
    const double dx = i + 0.5 - 22.0, dy = j + 0.5 - 20.0, dz = k + 0.5 - 21.0;
    return k < 6 ? 3 : (dx * dx + dy * dy + dz * dz < 81.0 ? 2 : 1);
  });
  const std::string output = (folder.path / "m.vtu").string();
  const ProgramOutput uniform = runInProcess({"--quiet", "--no-grading", "--max-memory", "48M", input, output});
  EXPECT_EQ(uniform.status, 2);
  EXPECT_NE(uniform.err.find("meshing with cell size 2 needs an estimated "), std::string::npos) << uniform.err;
  const ProgramOutput graded = runInProcess({"--quiet", "--max-memory", "48M", input, output});
  EXPECT_EQ(graded.status, 0) << graded.err;
  fs::remove(output);
  // Past the sizing field's estimate, stopped at the octree: the lattice stage ran, the mesher's did not.
  const ProgramOutput stopped = runInProcess({"--max-memory", "8M", input, output});
  EXPECT_EQ(stopped.status, 2);
  EXPECT_NE(stopped.err.find("quarvel-mesh: lattice "), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("quarvel-mesh: adjacency "), std::string::npos) << stopped.err;
  EXPECT_NE(stopped.err.find("more than the 8 MiB of memory --max-memory allows; try a larger --cell-size\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_FALSE(fs::exists(output));
}

// Under an address-space limit the built program ends with status 2 and one line, whether its
// estimate refuses the run or the memory runs out during it, and leaves no file.
TEST(MeshFidelityMemoryTest, AddressSpaceLimitEndsTheRunWithStatusTwo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit this test could set";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
  };
  const Case cases[] = {
      {"refused by the estimate", {"--as=700000000", QUARVEL_MESH_EXECUTABLE, "--quiet", "--no-grading", "--blobby",
                                   "100", "100", "100", "4", "m.vtu"},
       "more than the "},
      // The uniform lattice needs about 0.85 GB here whatever the thread count (the address space
      // that threads reserve is not what should run out).
      {"memory running out", {"--as=600000000", QUARVEL_MESH_EXECUTABLE, "--quiet", "--max-memory", "64G",
                              "--no-grading", "--threads", "1", "--blobby", "100", "100", "100", "4", "m.vtu"},
       "ran out of memory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder work;
    TemporaryFolder streams;
    const testsupport::ProgramRun run = testsupport::runProgram("/usr/bin/prlimit", c.arguments, work.path, streams.path);
    EXPECT_EQ(run.status, static_cast<int>(MeshExitStatus::BadInput)) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_TRUE(TemporaryFolder::entries(work.path).empty());
  }
}

// A temporary that a killed run left beside the output goes; one of a live process stays.
TEST(MeshFidelityOutputTest, RunRemovesTheTemporariesOfKilledRuns) {
  const pid_t gone = testsupport::endedProcessId();
  ASSERT_GT(gone, 0);
  TemporaryFolder folder;
  const std::string input = (folder.path / "one.nrrd").string();
  oneVoxelLabel(input);
  TemporaryFolder output;
  const std::string stale = ".mesh.node.tmp-" + std::to_string(gone) + "-Ab12Cd";
  const std::string staleEle = ".mesh.ele.tmp-" + std::to_string(gone) + "-Ef34Gh";
  const std::string live = ".mesh.node.tmp-" + std::to_string(getppid()) + "-Ij56Kl";
  for (const std::string& name : {stale, staleEle, live}) writeText((output.path / name).string(), "partial");
  const ProgramOutput run = runInProcess({"--quiet", input, (output.path / "mesh.node").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(TemporaryFolder::entries(output.path), (std::vector<std::string>{live, "mesh.ele", "mesh.node"}));
}

TEST(MeshFidelityOptionsTest, HelpNamesTheNewOptionsAndEndsTheThreadsSentence) {
  std::ostringstream out, err;
  parseMeshCommandLine({"quarvel-mesh", "--help"}, out, err);
  for (const char* part : {"--strict", "exit status 13", "--max-memory", "--min-component",
                           "stays in one fixed order on one thread\n"}) {
    EXPECT_NE(out.str().find(part), std::string::npos) << part;
  }
  for (const char* bad : {"--min-component=-1", "--max-memory=0", "--max-memory=2X"}) {
    std::ostringstream quiet, refused;
    const ParsedCommandLine parsed = parseMeshCommandLine({"quarvel-mesh", bad, "a.nrrd", "b.vtu"}, quiet, refused);
    EXPECT_FALSE(parsed.options.has_value()) << bad;
    EXPECT_EQ(parsed.exitStatus, 2) << bad;
  }
  std::ostringstream quiet, none;
  const ParsedCommandLine sized = parseMeshCommandLine({"quarvel-mesh", "--max-memory", "1.5G", "a.nrrd", "b.vtu"}, quiet, none);
  ASSERT_TRUE(sized.options.has_value());
  EXPECT_EQ(sized.options->maxMemory, 1.5 * 1024 * 1024 * 1024);
}

}  // namespace
