// quarvel-mesh end to end: label volumes written in code with teem and the NIfTI library, meshed
// through the app library, each output read back by VTK, meshio or gmsh; and every bad input with
// its exit status, its one-line message and an output folder left empty.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/MeshExitStatus.h"
#include "app/MeshProgram.h"
#include "tests/input/LabelVolumeFiles.h"
#include "tests/support/RealMeshReaders.h"
#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBack;
using testsupport::TemporaryFolder;

// ---- The label volume of the round trips: regions at least 8 voxels across.
// 24 x 20 x 20 voxels: label 2 a slab over the whole base (k < 8), label 4 a 12 x 12 x 8 box on
// it, label 0 (outside by default) the rest.
constexpr std::array<int64_t, 3> kSize = {24, 20, 20};
int64_t labelAt(int64_t i, int64_t j, int64_t k) {
  if (k < 8) return 2;
  if (i >= 6 && i < 18 && j >= 4 && j < 16 && k < 16) return 4;
  return 0;
}
std::vector<double> labelGrid() {
  std::vector<double> labels;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i) labels.push_back(static_cast<double>(labelAt(i, j, k)));
  return labels;
}
// Voxel counts and mean voxel index of each label, counted here from the grid.
struct Region {
  long long voxels = 0;
  Vector3 meanIndex;
};
std::map<long long, Region> regions() {
  std::map<long long, Region> found;
  for (int64_t k = 0; k < kSize[2]; ++k)
    for (int64_t j = 0; j < kSize[1]; ++j)
      for (int64_t i = 0; i < kSize[0]; ++i) {
        Region& r = found[labelAt(i, j, k)];
        r.meanIndex = r.meanIndex + Vector3(i, j, k);
        ++r.voxels;
      }
  for (auto& [label, r] : found) r.meanIndex = r.meanIndex * (1.0 / static_cast<double>(r.voxels));
  return found;
}

// The voxel-centre map the file states: world = offset + i c0 + j c1 + k c2.
struct Frame {
  Vector3 offset;
  std::array<Vector3, 3> columns;
  Vector3 world(const Vector3& index) const {
    return offset + columns[0] * index.x + columns[1] * index.y + columns[2] * index.z;
  }
  double voxelVolume() const { return std::fabs(dot(columns[0], cross(columns[1], columns[2]))); }
};

enum class Input { NrrdRaw, NrrdDetachedGzipBigEndian, NrrdSpacings, Nifti1Sform, Nifti2GzipMirrored, Nifti1FloatQform };

struct RoundTrip {
  const char* name;
  Input input;
  const char* inputFile;
  const char* outputFile;
  const char* reader;
  std::vector<std::string> options;  // before INPUT OUTPUT, after --quiet; none: the graded lattice
};

const RoundTrip kRoundTrips[] = {
    {"NrrdMirroredToVtuByVtk", Input::NrrdRaw, "labels.nrrd", "mesh.vtu", "vtk", {}},
    {"NrrdMirroredToVtuByMeshio", Input::NrrdRaw, "labels.nrrd", "mesh.vtu", "meshio", {}},
    {"NhdrGzipBigEndianToMshByGmsh", Input::NrrdDetachedGzipBigEndian, "labels.nhdr", "mesh.msh", "gmsh", {}},
    {"NrrdSpacingsToMeditByMeshio", Input::NrrdSpacings, "labels.nrrd", "mesh.mesh", "meshio", {}},
    {"Nifti1SformToVtuByVtk", Input::Nifti1Sform, "labels.nii", "mesh.vtu", "vtk", {}},
    {"Nifti2GzipMirroredToMshByMeshio", Input::Nifti2GzipMirrored, "labels.nii.gz", "mesh.msh", "meshio", {}},
    {"Nifti2GzipMirroredToMshByGmsh", Input::Nifti2GzipMirrored, "labels.nii.gz", "mesh.msh", "gmsh", {}},
    {"Nifti1FloatQformToTetGenByMeshio", Input::Nifti1FloatQform, "labels.nii", "mesh.node", "meshio", {}},
    // The uniform lattice, with and without the improvement stage, and a graded one whose widest
    // cells are only twice the finest.
    {"UniformNrrdMirroredToVtuByVtk", Input::NrrdRaw, "labels.nrrd", "mesh.vtu", "vtk", {"--no-grading"}},
    {"UniformUnimprovedNifti2GzipMirroredToMshByGmsh", Input::Nifti2GzipMirrored, "labels.nii.gz", "mesh.msh", "gmsh",
     {"--no-grading", "--no-improve"}},
    {"UnimprovedNhdrToTetGenByMeshio", Input::NrrdDetachedGzipBigEndian, "labels.nhdr", "mesh.node", "meshio",
     {"--no-improve"}},
    {"NarrowGradingNifti1SformToMeditByMeshio", Input::Nifti1Sform, "labels.nii", "mesh.mesh", "meshio",
     {"--max-cell-size", "4"}},
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Writes the round-trip volume in the given form; returns the frame it states, or none (spacings
// only, whose voxel-centre offset the file leaves to the reader).
std::optional<Frame> writeInput(Input input, const std::string& path) {
  const std::vector<double> values = labelGrid();
  if (input == Input::NrrdRaw || input == Input::NrrdDetachedGzipBigEndian || input == Input::NrrdSpacings) {
    inputfiles::NrrdOptions options;
    // Left-handed: the j step is +x where a right-handed frame with these i and k steps has -x.
    options.directions = {{{0, 1.5, 0}, {1, 0, 0}, {0, 0, 2}}};
    options.origin = {10, 20, 30};
    if (input == Input::NrrdDetachedGzipBigEndian) {
      options.type = nrrdTypeShort;
      options.encoding = nrrdEncodingGzip;
      options.endian = airEndianBig;
      options.directions = {{{0, 1.5, 0}, {-1, 0, 0}, {0, 0, 2}}};
    }
    if (input == Input::NrrdSpacings) {
      options.spaceDirections = false;
      options.spacings = {1, 1.5, 2};
    }
    inputfiles::writeNrrd(path, values, kSize, options);
    if (input == Input::NrrdSpacings) return std::nullopt;
    Frame frame;
    frame.offset = Vector3(options.origin[0], options.origin[1], options.origin[2]);
    for (int a = 0; a < 3; ++a) {
      frame.columns[a] = Vector3(options.directions[a][0], options.directions[a][1], options.directions[a][2]);
    }
    return frame;
  }
  inputfiles::NiftiOptions options;
  options.pixdim = {1, 1.5, 2};
  const double right[3][4] = {{0, -1.5, 0, 10}, {1, 0, 0, 20}, {0, 0, 2, 30}};
  const double mirrored[3][4] = {{0, 1.5, 0, 10}, {1, 0, 0, 20}, {0, 0, 2, 30}};
  const auto& matrix = input == Input::Nifti2GzipMirrored ? mirrored : right;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) options.sform[r][c] = matrix[r][c];
  if (input == Input::Nifti2GzipMirrored) {
    options.version = 2;
    options.datatype = NIFTI_TYPE_INT16;
  }
  if (input == Input::Nifti1FloatQform) {
    options.datatype = NIFTI_TYPE_FLOAT32;
    options.transform = inputfiles::NiftiTransform::Qform;
  }
  inputfiles::writeNifti(path, values, kSize, options);
  Frame frame;
  frame.offset = Vector3(matrix[0][3], matrix[1][3], matrix[2][3]);
  for (int a = 0; a < 3; ++a) frame.columns[a] = Vector3(matrix[0][a], matrix[1][a], matrix[2][a]);
  return frame;
}

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramOutput runInProcess(std::vector<std::string> arguments, bool terminal = false) {
  arguments.insert(arguments.begin(), "quarvel-mesh");
  std::ostringstream out, err;
  ProgramOutput result;
  result.status = runMeshProgram(arguments, out, err, terminal);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The "tets" line of the summary table.
long long summaryTetCount(const std::string& summary) {
  std::smatch match;
  if (!std::regex_search(summary, match, std::regex("\ntets +([0-9]+)\n"))) return -1;
  return std::stoll(match[1]);
}

class MeshProgramRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(MeshProgramRoundTripTest, RealReaderSeesTheKeptLabelsPositiveTetsAndVoxelVolumesInWorldCoordinates) {
  const RoundTrip& c = GetParam();
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / c.inputFile).string();
  const std::optional<Frame> frame = writeInput(c.input, inputPath);
  const std::string outputPath = (output.path / c.outputFile).string();
  std::vector<std::string> arguments = {"--quiet"};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(inputPath);
  arguments.push_back(outputPath);
  const ProgramOutput run = runInProcess(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  const ReadBack read = testsupport::readWithRealReader(c.reader, outputPath);
  if (read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << c.reader << " is not installed";
  ASSERT_EQ(read.outcome, ReadBack::Outcome::Read) << read.messages;
  EXPECT_EQ(read.tets, summaryTetCount(run.out)) << run.out;
  EXPECT_EQ(read.nonpositive, 0) << "smallest signed volume " << read.minVolume;
  std::set<long long> labels;
  for (const auto& [label, count] : read.tetsPerLabel) labels.insert(label);
  EXPECT_EQ(labels, (std::set<long long>{2, 4}));  // label 0 is outside by default

  const std::map<long long, Region> expected = regions();
  const double voxelVolume = frame ? frame->voxelVolume() : 1.0 * 1.5 * 2.0;
  for (const long long label : {2LL, 4LL}) {
    SCOPED_TRACE("label " + std::to_string(label));
    const double voxelMeasure = expected.at(label).voxels * voxelVolume;
    EXPECT_NEAR(read.volumePerLabel.at(label), voxelMeasure, 0.03 * voxelMeasure);
    // The region sits where the file's frame puts its voxels.
    if (frame) {
      const Vector3 centre = frame->world(expected.at(label).meanIndex);
      EXPECT_LT((read.centroidPerLabel.at(label) - centre).length(), 0.3)
          << "centroid " << read.centroidPerLabel.at(label).x << " " << read.centroidPerLabel.at(label).y << " "
          << read.centroidPerLabel.at(label).z << " expected " << centre.x << " " << centre.y << " " << centre.z;
    }
  }
  if (std::string(c.outputFile) == "mesh.node") {
    EXPECT_EQ(TemporaryFolder::entries(output.path), (std::vector<std::string>{"mesh.ele", "mesh.node"}));
  } else {
    EXPECT_EQ(TemporaryFolder::entries(output.path), std::vector<std::string>{c.outputFile});
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, MeshProgramRoundTripTest, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

// --outside decides which labels reach the file; a kept label 0 gets the Gmsh tag after the
// largest label.
TEST(MeshProgramTest, OutsideListChoosesTheLabelsWritten) {
  TemporaryFolder input;
  const std::string inputPath = (input.path / "labels.nrrd").string();
  writeInput(Input::NrrdRaw, inputPath);
  struct Case {
    const char* outside;
    std::set<long long> labels;
  };
  const Case cases[] = {{"none", {0, 2, 4}}, {"0,2", {4}}, {"4", {0, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outside);
    TemporaryFolder output;
    const std::string outputPath = (output.path / "mesh.msh").string();
    const ProgramOutput run = runInProcess({"--quiet", "--outside", c.outside, inputPath, outputPath});
    ASSERT_EQ(run.status, 0) << run.err;
    const ReadBack read = testsupport::readWithRealReader("gmsh", outputPath);
    if (read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "gmsh is not installed";
    ASSERT_EQ(read.outcome, ReadBack::Outcome::Read) << read.messages;
    std::set<long long> labels;
    for (const auto& [label, count] : read.tetsPerLabel) labels.insert(label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(read.nonpositive, 0);
    if (c.labels.count(0) > 0) {
      EXPECT_EQ(read.physicalTags.at(0), *c.labels.rbegin() + 1);
    }
    if (c.labels.count(4) > 0) {
      EXPECT_EQ(read.physicalTags.at(4), 4);
    }
  }
}

// The tets of a run's summary table per label, and its lattice line.
std::map<long long, long long> summaryTetsPerLabel(const std::string& summary) {
  std::map<long long, long long> tets;
  const std::regex row("\n +(-?[0-9]+) +[0-9]+ +[0-9.e+]+ +([0-9]+) ");
  for (auto it = std::sregex_iterator(summary.begin(), summary.end(), row); it != std::sregex_iterator(); ++it) {
    tets[std::stoll((*it)[1])] = std::stoll((*it)[2]);
  }
  return tets;
}

// On a volume with large regions the graded lattice keeps its finest cells along the interfaces
// only: fewer tets for every label, the same labels, and both meshes valid for a real reader
// with every label's volume near its voxel volume.
TEST(MeshProgramTest, GradingGivesFewerTetsForTheSameLabelsAndVolumes) {
  // 40^3 unit voxels: label 1 fills the box but for a ball of label 2 (radius 9) and a slab of
  // label 3 (z < 6).
  constexpr std::array<int64_t, 3> size = {40, 40, 40};
  std::vector<double> values;
  std::map<long long, long long> voxels;
  for (int64_t k = 0; k < size[2]; ++k)
    for (int64_t j = 0; j < size[1]; ++j)
      for (int64_t i = 0; i < size[0]; ++i) {
        const double dx = i + 0.5 - 22.0, dy = j + 0.5 - 20.0, dz = k + 0.5 - 21.0;
        const int label = k < 6 ? 3 : (dx * dx + dy * dy + dz * dz < 81.0 ? 2 : 1);
        values.push_back(label);
        ++voxels[label];
      }
  TemporaryFolder folder;
  const std::string inputPath = (folder.path / "large.nrrd").string();
  inputfiles::NrrdOptions unitVoxels;
  unitVoxels.directions = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  inputfiles::writeNrrd(inputPath, values, size, unitVoxels);
  struct Mode {
    const char* option;
    const char* latticeLine;
    std::string path;
    ProgramOutput run;
    ReadBack read;
  };
  Mode modes[] = {{"--grading", "\nlattice           graded, cells 2 to 32\n", (folder.path / "graded.vtu").string(), {}, {}},
                  {"--no-grading", "\nlattice           uniform, cells 2\n", (folder.path / "uniform.vtu").string(), {}, {}}};
  for (Mode& mode : modes) {
    SCOPED_TRACE(mode.option);
    mode.run = runInProcess({"--quiet", mode.option, inputPath, mode.path});
    ASSERT_EQ(mode.run.status, 0) << mode.run.err;
    EXPECT_NE(mode.run.out.find(mode.latticeLine), std::string::npos) << mode.run.out;
    EXPECT_NE(mode.run.out.find("\ninverted tets     0\n"), std::string::npos) << mode.run.out;
    mode.read = testsupport::readWithRealReader("vtk", mode.path);
    if (mode.read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "VTK is not installed";
    ASSERT_EQ(mode.read.outcome, ReadBack::Outcome::Read) << mode.read.messages;
    EXPECT_EQ(mode.read.tets, summaryTetCount(mode.run.out));
    EXPECT_EQ(mode.read.nonpositive, 0) << "smallest signed volume " << mode.read.minVolume;
    EXPECT_EQ(mode.read.tetsPerLabel.size(), 3u);
    for (const auto& [label, count] : voxels) {
      SCOPED_TRACE("label " + std::to_string(label));
      EXPECT_NEAR(mode.read.volumePerLabel[label], count, 0.03 * count);
    }
  }
  const ReadBack& graded = modes[0].read;
  const ReadBack& uniform = modes[1].read;
  EXPECT_LT(graded.tets, uniform.tets / 2) << graded.tets << " graded against " << uniform.tets << " uniform";
  // Label 1, the big region, loses most; the tets it keeps are those along its interfaces.
  EXPECT_LT(graded.tetsPerLabel.at(1), uniform.tetsPerLabel.at(1) / 2);
  EXPECT_EQ(summaryTetsPerLabel(modes[0].run.out).at(1), graded.tetsPerLabel.at(1));
  for (const auto& [label, count] : voxels) {
    SCOPED_TRACE("label " + std::to_string(label));
    EXPECT_NEAR(graded.volumePerLabel.at(label), uniform.volumePerLabel.at(label), 0.01 * count);
  }
}

// --smooth reaches the material functions: the same labels come out, with other tets.
TEST(MeshProgramTest, SmoothingChangesTheMeshButNotItsLabels) {
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / "labels.nrrd").string();
  writeInput(Input::NrrdRaw, inputPath);
  const std::string plainPath = (output.path / "plain.vtu").string();
  const std::string smoothPath = (output.path / "smooth.vtu").string();
  ASSERT_EQ(runInProcess({"--quiet", inputPath, plainPath}).status, 0);
  const ProgramOutput smooth = runInProcess({"--quiet", "--smooth", "0.8", inputPath, smoothPath});
  ASSERT_EQ(smooth.status, 0) << smooth.err;
  const ReadBack plain = testsupport::readWithRealReader("vtk", plainPath);
  if (plain.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "VTK is not installed";
  const ReadBack smoothed = testsupport::readWithRealReader("vtk", smoothPath);
  ASSERT_EQ(smoothed.outcome, ReadBack::Outcome::Read) << smoothed.messages;
  EXPECT_EQ(smoothed.nonpositive, 0);
  ASSERT_EQ(smoothed.tetsPerLabel.size(), 2u);
  EXPECT_EQ(smoothed.tetsPerLabel.count(2) + smoothed.tetsPerLabel.count(4), 2u);
  EXPECT_NE(testsupport::readFile(plainPath), testsupport::readFile(smoothPath));
}

TEST(MeshProgramTest, ThreadCountDoesNotChangeTheFileWritten) {
  // A file input: the blobby volume continues one random sequence per process, so two blobby runs
  // in one test process would mesh different volumes.
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / "labels.nrrd").string();
  writeInput(Input::NrrdRaw, inputPath);
  std::vector<std::string> files;
  for (const char* threads : {"1", "4"}) {
    files.push_back((output.path / (std::string("threads") + threads + ".vtu")).string());
    const ProgramOutput run = runInProcess({"--quiet", "--threads", threads, inputPath, files.back()});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::string single = testsupport::readFile(files[0]);
  EXPECT_FALSE(single.empty());
  // Compared as a flag: a failure must not print the binary files.
  EXPECT_TRUE(single == testsupport::readFile(files[1]));
}

TEST(MeshProgramTest, BlobbyVolumeIsMeshedWithLabelsFromOne) {
  TemporaryFolder output;
  const std::string outputPath = (output.path / "blobs.vtu").string();
  const std::string reportPath = (output.path / "run.json").string();
  const ProgramOutput run = runInProcess({"--report", reportPath, "--blobby", "20", "20", "20", "2", outputPath});
  ASSERT_EQ(run.status, 0) << run.err;
  const ReadBack read = testsupport::readWithRealReader("vtk", outputPath);
  if (read.outcome == ReadBack::Outcome::ReaderMissing) GTEST_SKIP() << "VTK is not installed";
  ASSERT_EQ(read.outcome, ReadBack::Outcome::Read) << read.messages;
  EXPECT_EQ(read.tets, summaryTetCount(run.out));
  EXPECT_EQ(read.nonpositive, 0);
  // The background is material 0, label 1; no label 0 exists to be outside.
  EXPECT_EQ(read.tetsPerLabel.count(0), 0u);
  EXPECT_GT(read.tetsPerLabel.count(1), 0u);
  double total = 0.0;
  for (const auto& [label, volume] : read.volumePerLabel) total += volume;
  EXPECT_NEAR(total, 20.0 * 20.0 * 20.0, 0.005 * 8000.0);  // about the whole box of unit voxels
  // The report is JSON a script can load, with the same tet count.
  // ... and with the lattice, the interface offset and what the improvement did: a finite,
  // ordered offset over some vertices, improvement rounds that ran and angles no worse than before.
  const std::string command =
      std::string(testsupport::kSystemPython) +
      " -c \"import json,sys; r=json.load(open(sys.argv[1])); o=r['interface_offset']; i=r['improvement']; "
      "ok=r['grading'] and r['maximum_cell_size']==32 and o['vertices']>0 and 0<=o['mean']<=o['max'] and "
      "o['p95']<=o['max'] and i['rounds']>=1 and i['min_dihedral_after']>=i['min_dihedral_before'] and "
      "o['two_labels']['vertices']+o['junctions']['vertices']==o['vertices'] and "
      "o['two_labels']['p95']<=o['two_labels']['max'] and o['junctions']['p95']<=o['junctions']['max'] and "
      "i['min_dihedral_after']==r['min_dihedral']; print(r['tet_count'] if ok else -1)\" '" +
      reportPath + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char text[64] = {0};
  const size_t n = fread(text, 1, sizeof text - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::atoll(std::string(text, n).c_str()), read.tets);
}

// The summary lists each label with its voxel figures, and the quality and stage figures.
TEST(MeshProgramTest, SummaryAndProgressGoToTheirStreams) {
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / "labels.nrrd").string();
  writeInput(Input::NrrdRaw, inputPath);
  const std::string outputPath = (output.path / "mesh.vtu").string();
  const ProgramOutput plain = runInProcess({inputPath, outputPath});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::map<long long, Region> expected = regions();
  for (const long long label : {0LL, 2LL, 4LL}) {
    SCOPED_TRACE(label);
    const std::regex row("\n +" + std::to_string(label) + " +" + std::to_string(expected.at(label).voxels) + " +" +
                         std::to_string(expected.at(label).voxels * 3) + " +" + (label == 0 ? "outside" : "[0-9]+"));
    EXPECT_TRUE(std::regex_search(plain.out, row)) << plain.out;
  }
  for (const char* part : {"\ncoordinates       left-posterior-superior (NRRD space)\n", "\nvertices ",
                           "\ndihedral angles ", "\ninverted tets     0\n",
                           "\nlattice           graded, cells 2 to 32\n", "\nimprovement       ",
                           " degrees before, ", "smallest dihedral angle per tet:\n", "time per stage:\n", "  sizing ",
                           "  snap and warp ", "  improve ", "  fidelity ", "  total "}) {
    EXPECT_NE(plain.out.find(part), std::string::npos) << part << "\n" << plain.out;
  }
  // The interface offset: finite figures in order, over some vertices, and none far from their
  // interface on this volume of blocks.
  std::smatch offset;
  ASSERT_TRUE(std::regex_search(plain.out, offset,
                                std::regex("\ninterface offset  mean ([0-9.e+-]+), 95% ([0-9.e+-]+), max ([0-9.e+-]+) "
                                           "over ([0-9]+) vertices\n")))
      << plain.out;
  EXPECT_LE(std::stod(offset[1]), std::stod(offset[3]));
  EXPECT_LE(std::stod(offset[2]), std::stod(offset[3]));
  // The calibrated functions move the interfaces of the small block off the voxel faces (by a
  // fraction of a voxel, 3 units along z), and the first-order estimate grows along its edges.
  EXPECT_LT(std::stod(offset[3]), 1.0);
  EXPECT_GT(std::stoll(offset[4]), 100);
  // The two-label vertices apart, on the next line.
  std::smatch twoLabels;
  ASSERT_TRUE(std::regex_search(plain.out, twoLabels,
                                std::regex(" vertices\n  two labels      mean ([0-9.e+-]+), 95% ([0-9.e+-]+), max "
                                           "([0-9.e+-]+) over ([0-9]+) vertices\n")))
      << plain.out;
  EXPECT_LE(std::stod(twoLabels[2]), std::stod(twoLabels[3]));
  EXPECT_LE(std::stoll(twoLabels[4]), std::stoll(offset[4]));
  const ProgramOutput uniform = runInProcess({"--quiet", "--no-grading", "--no-improve", inputPath, outputPath});
  ASSERT_EQ(uniform.status, 0) << uniform.err;
  for (const char* part : {"\nlattice           uniform, cells 2\n", "\nimprovement       off\n"}) {
    EXPECT_NE(uniform.out.find(part), std::string::npos) << part << "\n" << uniform.out;
  }
  for (const char* absent : {"  sizing ", "  improve "}) {
    EXPECT_EQ(uniform.out.find(absent), std::string::npos) << absent << "\n" << uniform.out;
  }
  // Not a terminal: one plain line per stage with its time, no bar.
  EXPECT_TRUE(std::regex_search(plain.err, std::regex("quarvel-mesh: lattice +[0-9.]+ s\n"))) << plain.err;
  EXPECT_TRUE(std::regex_search(plain.err, std::regex("quarvel-mesh: writing +[0-9.]+ s\n"))) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos);

  const ProgramOutput terminal = runInProcess({inputPath, outputPath}, true);
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_NE(terminal.err.find("\r["), std::string::npos);
  EXPECT_NE(terminal.err.find("] 100%"), std::string::npos);
  EXPECT_NE(terminal.err.find("stencil"), std::string::npos);

  // A bad input on a terminal: the open bar is erased, so the error line stands alone.
  const ProgramOutput refused = runInProcess({"--outside", "0,2,4", inputPath, outputPath}, true);
  EXPECT_EQ(refused.status, 2);
  const size_t erase = refused.err.rfind("\r\033[K");
  ASSERT_NE(erase, std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.substr(erase + 4, 14), "quarvel-mesh: ") << refused.err;

  const ProgramOutput quiet = runInProcess({"--quiet", inputPath, outputPath});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out.substr(0, 20), plain.out.substr(0, 20));
}

// ---- Bad inputs: exit status 2 (1 for an output that cannot be written), one line on standard
// error naming the file, and nothing left in the output folder.

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string handNrrd(const std::string& fields, const std::string& data) { return "NRRD0004\n" + fields + "\n" + data; }

void writeGzipNrrd(const std::string& path) {
  inputfiles::NrrdOptions options;
  options.encoding = nrrdEncodingGzip;
  inputfiles::writeNrrd(path, inputfiles::noise(4096), {16, 16, 16}, options);
}

void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct BadRun {
  const char* name;
  const char* inputFile;                                  // made in the input folder; "" for none
  std::function<void(const std::string& input)> make;     // makes the input file
  std::vector<std::string> options;                       // before INPUT OUTPUT (or the whole list with --blobby)
  const char* outputFile;
  int status;
  const char* message;  // a part of the message after "quarvel-mesh: <file>: "
  bool namesOutput;     // the message names the output file rather than the input
};

const BadRun kBadRuns[] = {
    {"MissingFile", "absent.nrrd", [](const std::string&) {}, {}, "m.vtu", 2, "no such file", false},
    {"Folder", "folder.nrrd", [](const std::string& p) { fs::create_directory(p); }, {}, "m.vtu", 2, "is a folder",
     false},
    {"EmptyFile", "empty.nii", [](const std::string& p) { writeText(p, ""); }, {}, "m.vtu", 2, "is empty", false},
    {"NotAVolume", "notes.nrrd", [](const std::string& p) { writeText(p, "just some notes\n"); }, {}, "m.vtu", 2,
     "is not a NRRD file", false},
    {"TruncatedGzip", "cut.nrrd",
     [](const std::string& p) {
       writeGzipNrrd(p);
       fs::resize_file(p, fs::file_size(p) - 40);
     },
     {}, "m.vtu", 2, "compressed data are truncated or corrupt", false},
    {"CorruptGzip", "corrupt.nrrd",
     [](const std::string& p) {
       writeGzipNrrd(p);
       overwrite(p, fs::file_size(p) / 2, std::string(20, '\x55'));
     },
     {}, "m.vtu", 2, "compressed data are truncated or corrupt", false},
    {"DataShorterThanHeader", "short.nrrd",
     [](const std::string& p) { writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 4 4 4\nencoding: raw\n", "abc")); },
     {}, "m.vtu", 2, "data are shorter than the header says", false},
    {"MissingDetachedData", "detached.nhdr",
     [](const std::string& p) {
       writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\ndata file: gone.raw\n", ""));
     },
     {}, "m.vtu", 2, "detached data file", false},
    {"TypeCannotHoldLabels", "rgb.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       options.datatype = NIFTI_TYPE_RGB24;
       inputfiles::writeNifti(p, {0, 0, 0, 0}, {2, 2, 1}, options);
     },
     {}, "m.vtu", 2, "cannot hold labels", false},
    {"FractionalValues", "fraction.nii",
     [](const std::string& p) {
       inputfiles::NiftiOptions options;
       options.datatype = NIFTI_TYPE_FLOAT32;
       inputfiles::writeNifti(p, {0, 1, 2.25, 1}, {2, 2, 1}, options);
     },
     {}, "m.vtu", 2, "fractional values", false},
    {"ZeroSize", "zero.nrrd",
     [](const std::string& p) { writeText(p, handNrrd("type: uchar\ndimension: 3\nsizes: 2 0 2\nencoding: raw\n", "")); },
     {}, "m.vtu", 2, "zero or negative size", false},
    {"NegativeSize", "negative.nii",
     [](const std::string& p) {
       inputfiles::writeNifti(p, {0, 1, 0, 1}, {2, 2, 1}, inputfiles::NiftiOptions{});
       const int16_t dims[8] = {3, 2, -2, 1, 1, 1, 1, 1};
       overwrite(p, 40, std::string(reinterpret_cast<const char*>(dims), sizeof dims));
     },
     {}, "m.vtu", 2, "zero or negative size", false},
    {"BeyondTheMachinesMemory", "big.nrrd",
     [](const std::string& p) {
       writeText(p, handNrrd("type: int\ndimension: 3\nsizes: 100000 100000 1000\nendian: little\nencoding: gzip\n", "ab"));
     },
     {}, "m.vtu", 2, "of memory of this machine", false},
    {"TooManyLabels", "many.nrrd",
     [](const std::string& p) {
       std::vector<double> values;
       for (int v = 0; v <= 127; ++v) values.push_back(v);
       inputfiles::NrrdOptions options;
       options.type = nrrdTypeShort;
       inputfiles::writeNrrd(p, values, {128, 1, 1}, options);
     },
     {}, "m.vtu", 2, "more than 127 distinct labels", false},
    {"AllLabelsOutsideByDefault", "zeros.nrrd",
     [](const std::string& p) { inputfiles::writeNrrd(p, std::vector<double>(64, 0.0), {4, 4, 4}, {}); }, {}, "m.vtu",
     2, "every label present (0) is outside", false},
    {"AllLabelsOutsideByList", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); },
     {"--outside", "0,2,4"}, "m.vtu", 2, "every label present (0, 2, 4) is outside", false},
    {"MeshingBeyondTheMachinesMemory", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); },
     {"--cell-size", "0.001"}, "m.vtu", 2, "of physical memory of this machine; try a larger --cell-size", false},
    {"WidestCellBelowTheCellSize", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); },
     {"--max-cell-size", "1.5"}, "m.vtu", 2, "--max-cell-size 1.5 is below the cell size 2", false},
    {"UnknownOutputFormat", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); }, {}, "m.stl", 2,
     "unknown mesh format", true},
    {"OutputFolderMissing", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); }, {},
     "absent/m.vtu", 1, "cannot write into", true},
    {"OutputIsAFolder", "labels.nrrd", [](const std::string& p) { writeInput(Input::NrrdRaw, p); }, {}, "taken.vtu", 1,
     "is a folder", true},
};

void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }

class MeshProgramBadInputTest : public ::testing::TestWithParam<BadRun> {};

TEST_P(MeshProgramBadInputTest, OneLineExitStatusAndNoFile) {
  const BadRun& c = GetParam();
  TemporaryFolder input;
  TemporaryFolder output;
  const std::string inputPath = (input.path / c.inputFile).string();
  c.make(inputPath);
  if (std::string(c.name) == "OutputIsAFolder") fs::create_directory(output.path / c.outputFile);
  const std::vector<std::string> before = TemporaryFolder::entries(output.path);
  const std::string outputPath = (output.path / c.outputFile).string();
  std::vector<std::string> arguments = c.options;
  arguments.push_back(inputPath);
  arguments.push_back(outputPath);
  const ProgramOutput run = runInProcess(arguments);
  EXPECT_EQ(run.status, c.status);
  const std::string named = c.namesOutput ? outputPath : inputPath;
  const std::string prefix = "quarvel-mesh: " + named + ": ";
  EXPECT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(TemporaryFolder::entries(output.path), before);
}

INSTANTIATE_TEST_SUITE_P(Runs, MeshProgramBadInputTest, ::testing::ValuesIn(kBadRuns),
                         [](const ::testing::TestParamInfo<BadRun>& p) { return std::string(p.param.name); });

// The runs that need no input file: a blobby volume beyond the machine, and a report that cannot
// be written, both refused before any work.
TEST(MeshProgramTest, BlobbyAndReportProblemsAreRefusedBeforeAnyWork) {
  TemporaryFolder output;
  const std::string outputPath = (output.path / "m.vtu").string();
  const ProgramOutput huge = runInProcess({"--blobby", "4096", "4096", "4096", "126", outputPath});
  EXPECT_EQ(huge.status, 2);
  EXPECT_EQ(huge.err.rfind("quarvel-mesh: --blobby 4096 4096 4096 126: the volume and its meshing need an estimated ",
                           0),
            0u)
      << huge.err;
  EXPECT_NE(huge.err.find("of physical memory of this machine; try a larger --cell-size\n"), std::string::npos)
      << huge.err;

  const std::string reportPath = (output.path / "absent" / "r.json").string();
  const ProgramOutput report = runInProcess({"--report", reportPath, "--blobby", "8", "8", "8", "1", outputPath});
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.err.rfind("quarvel-mesh: " + reportPath + ": cannot write into ", 0), 0u) << report.err;
  EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1) << report.err;
  EXPECT_TRUE(TemporaryFolder::entries(output.path).empty());
}

// A written mesh with an inverted tet never ends as a success: solvers reject it, so --strict or
// not, the run says so with its own status, which also wins over --strict's.
TEST(MeshProgramStatusTest, InvertedTetsOutrankWarningsAndSuccess) {
  struct Case {
    long long inverted;
    bool warned;
    bool strict;
    MeshExitStatus status;
  };
  const Case cases[] = {
      {0, false, false, MeshExitStatus::Success},      {0, true, false, MeshExitStatus::Success},
      {0, true, true, MeshExitStatus::StrictWarnings}, {0, false, true, MeshExitStatus::Success},
      {1, true, false, MeshExitStatus::InvertedTets},  {37, true, true, MeshExitStatus::InvertedTets},
  };
  for (const Case& c : cases) {
    RunFigures figures;
    figures.quality.invertedCount = c.inverted;
    if (c.warned) figures.warnings.push_back("label 2: the mesh volume is -6.0 % off the voxel volume");
    EXPECT_EQ(statusOfWrittenMesh(figures, c.strict), c.status)
        << c.inverted << " inverted, warned " << c.warned << ", strict " << c.strict;
  }
}

// The executable itself: the summary alone on standard output, the statuses of main.
TEST(MeshProgramExecutableTest, ExitStatusesAndStreamsOfTheBuiltProgram) {
  TemporaryFolder work;
  TemporaryFolder streams;
  const testsupport::ProgramRun good =
      testsupport::runProgram(QUARVEL_MESH_EXECUTABLE, {"--blobby", "12", "12", "12", "1", "m.mesh"}, work.path,
                              streams.path);
  EXPECT_EQ(good.status, 0) << good.errors;
  EXPECT_EQ(good.output.rfind("     label ", 0), 0u) << good.output;
  EXPECT_EQ(good.output.find("done."), std::string::npos);  // no mesher progress lines
  EXPECT_EQ(TemporaryFolder::entries(work.path), std::vector<std::string>{"m.mesh"});

  const testsupport::ProgramRun bad =
      testsupport::runProgram(QUARVEL_MESH_EXECUTABLE, {"absent.nii.gz", "out.vtu"}, work.path, streams.path);
  EXPECT_EQ(bad.status, static_cast<int>(MeshExitStatus::BadInput));
  EXPECT_EQ(bad.errors.rfind("quarvel-mesh: absent.nii.gz: ", 0), 0u) << bad.errors;
  EXPECT_EQ(TemporaryFolder::entries(work.path), std::vector<std::string>{"m.mesh"});
}

}  // namespace
