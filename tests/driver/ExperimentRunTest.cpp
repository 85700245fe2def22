// The experiment end to end: runs the built program in a fresh working folder and judges the files
// it writes with readers and checks that share no code with the program.
#include "driver/ExperimentRun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/ExperimentSettings.h"
#include "driver/RandomGenerator.h"
#include "geometry/ExitStatus.h"
#include "geometry/Volume.h"
#include "mesh/TetMesh.h"
#include "tests/support/MeshChecks.h"
#include "tests/support/MeshFileReader.h"
#include "tests/support/VolumeSweep.h"

namespace fs = std::filesystem;

namespace {

const char* const kMeshStems[] = {"particlemesh", "stellarmesh", "quarvelmesh"};
const char* const kMeshSuffixes[] = {".node", ".ele", ".ply", ".info"};
const char* const kNrrdFiles[] = {"sizing_field.nrrd", "boundary.nrrd", "boundary_field.nrrd", "medial.nrrd",
                                  "feature_field.nrrd"};
// Texts of the conditions that end a run early or show a broken mesh; none may appear.
const char* const kFatalTexts[] = {"Terminating",      "HUGE PROBLEM",   "overwriting a tet", "BAD SHARED FACE",
                                   "PROBLEM with Face", "Failed Axis",   "Error Conforming",  "Bingo",
                                   "Creating NULL Tet", "disconnected face"};

// root/work is the working directory of the run, root/work/out its output folder; the console
// streams are kept in root, outside both.
struct RunFolder {
  RunFolder() {
    std::string pattern = (fs::temp_directory_path() / "quarvel-run-XXXXXX").string();
    root = mkdtemp(pattern.data());
    work = root / "work";
    out = work / "out";
    fs::create_directories(out);
  }
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root, work, out;
};

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal number
  std::string output;
  std::string errors;
};

ProgramRun runProgram(const RunFolder& folder, int x, int y, int z, int materials) {
  // The program never frees what it builds, by design; a sanitizer build must not call that a leak.
  const std::string environment = std::getenv("ASAN_OPTIONS") == nullptr ? "ASAN_OPTIONS=detect_leaks=0 " : "";
  const std::string command = "cd '" + folder.work.string() + "' && " + environment + "'" +
                              std::string(QUARVEL_EXECUTABLE) + "' " +
                              std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " " +
                              std::to_string(materials) + " out > '" + (folder.root / "stdout.txt").string() +
                              "' 2> '" + (folder.root / "stderr.txt").string() + "'";
  const int raw = std::system(command.c_str());
  ProgramRun run;
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  if (raw != -1 && WIFSIGNALED(raw)) run.status = 128 + WTERMSIG(raw);
  run.output = MeshFileReader::readFile((folder.root / "stdout.txt").string());
  run.errors = MeshFileReader::readFile((folder.root / "stderr.txt").string());
  return run;
}

std::set<std::string> fileNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The face count of a PLY header, or -1 when there is none.
long long plyFaceCount(const std::string& name) {
  for (const std::string& line : MeshFileReader::readLines(name)) {
    if (line.rfind("element face ", 0) == 0) return std::atoll(line.c_str() + 13);
    if (line == "end_header") break;
  }
  return -1;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Checks a finished run of the given box and material count: the run reached its end with
// status 0 and no fatal text, the files are where they belong, and the final mesh read back is
// structurally sound. Prints the quality figures, which are reported but not judged.
void checkRun(const RunFolder& folder, const ProgramRun& run, int x, int y, int z, int materials) {
  ASSERT_EQ(run.status, 0) << run.errors.substr(0, 2000);
  for (const char* text : kFatalTexts) {
    EXPECT_EQ(run.output.find(text), std::string::npos) << text;
    EXPECT_EQ(run.errors.find(text), std::string::npos) << text;
  }

  // Twelve mesh files and the report in the output folder, the five grids beside it.
  std::set<std::string> expectedOut = {"experiment.info"};
  for (const char* stem : kMeshStems)
    for (const char* suffix : kMeshSuffixes) expectedOut.insert(std::string(stem) + suffix);
  EXPECT_EQ(fileNames(folder.out), expectedOut);
  std::set<std::string> expectedWork = {"out"};
  for (const char* nrrd : kNrrdFiles) expectedWork.insert(nrrd);
  EXPECT_EQ(fileNames(folder.work), expectedWork);

  // The improvement hook changes nothing, so both background writes agree byte for byte.
  for (const char* suffix : kMeshSuffixes) {
    const std::string particle = MeshFileReader::readFile((folder.out / "particlemesh").string() + suffix);
    const std::string stellar = MeshFileReader::readFile((folder.out / "stellarmesh").string() + suffix);
    EXPECT_FALSE(particle.empty()) << suffix;
    EXPECT_TRUE(particle == stellar) << suffix << " differs between particlemesh and stellarmesh";
  }

  const std::vector<std::string> report = MeshFileReader::readLines((folder.out / "experiment.info").string());
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[0], "Experiment Info");
  EXPECT_EQ(report[1], "Size: [" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "]");
  EXPECT_EQ(report[2], "Materials: " + std::to_string(materials));
  EXPECT_TRUE(std::regex_match(report[3], std::regex("Time: [0-9.e+]+ seconds"))) << report[3];

  const BoundingBox box(Vector3(0, 0, 0), Vector3(x, y, z));
  const double boxVolume = static_cast<double>(x) * y * z;

  // The background mesh is the lattice: sound in every respect, and exactly the box.
  const MeshFileReader::MeshFiles background = MeshFileReader::readNodeEle((folder.out / "particlemesh").string());
  ASSERT_TRUE(background.ok) << background.error;
  EXPECT_EQ(background.attributeCount, 0);
  EXPECT_EQ(MeshFileReader::readNodeEle((folder.out / "stellarmesh").string()).attributeCount, 0);
  const MeshChecks::SoupStats lattice = MeshChecks::analyse(background.soup, box);
  EXPECT_EQ(lattice.inverted + lattice.zeroVolume + lattice.tetsWithRepeatedCorner + lattice.overSharedTriangles +
                lattice.pointsOutsideBox + lattice.sameSidePairs,
            0u);
  EXPECT_NEAR(lattice.signedVolume, boxVolume, 1e-9 * boxVolume);

  const MeshFileReader::MeshFiles result = MeshFileReader::readNodeEle((folder.out / "quarvelmesh").string());
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.attributeCount, 2);
  ASSERT_FALSE(result.soup.tets.empty());
  // Labels are written as label + 1 and name a material of the run (background plus blobs);
  // parents are written as parent + 1 and name a background tet, or 0 for an unsplit tet.
  size_t badLabels = 0, badParents = 0;
  for (const auto& a : result.attributes) {
    if (a[0] < 1 || a[0] > materials + 1) ++badLabels;
    if (a[1] < 0 || a[1] > static_cast<long long>(background.soup.tets.size())) ++badParents;
  }
  EXPECT_EQ(badLabels, 0u);
  EXPECT_EQ(badParents, 0u);

  MeshChecks::TetSoup soup = result.soup;
  for (const auto& a : result.attributes) soup.labels.push_back(static_cast<int>(a[0]));
  const MeshChecks::SoupStats stats = MeshChecks::analyse(soup, box);
  // Warps that would flatten or invert a tet are refused, so none is either, even as written.
  EXPECT_EQ(stats.inverted, 0u);
  EXPECT_EQ(stats.zeroVolume, 0u);
  EXPECT_EQ(stats.tetsWithRepeatedCorner, 0u);
  EXPECT_EQ(stats.overSharedTriangles, 0u);
  EXPECT_EQ(stats.pointsOutsideBox, 0u);
  // Still one tetrahedralized ball: consistently oriented, with a closed boundary surface.
  EXPECT_EQ(stats.sameSidePairs, 0u);
  EXPECT_EQ(stats.unpairedBoundaryEdges, 0u);
  EXPECT_EQ(stats.euler(), 1);
  // The PLY file shows exactly the triangles between tets of different materials.
  EXPECT_EQ(plyFaceCount((folder.out / "quarvelmesh.ply").string()), static_cast<long long>(stats.interfaceTriangles));
  EXPECT_EQ(plyFaceCount((folder.out / "particlemesh.ply").string()), 0);
  // Warping box-surface vertices inward can only remove volume; the writers' six significant
  // digits allow a little slack.
  EXPECT_LE(stats.signedVolume, boxVolume * (1.0 + 1e-7));
  // Volume is lost only where boundary vertices have left the box surface.
  if (stats.boundaryPointsOffSurface == 0) {
    EXPECT_NEAR(stats.signedVolume, boxVolume, 1e-9 * boxVolume);
  }
  EXPECT_LE(stats.absoluteVolume, boxVolume * (1.0 + 1e-7));

  std::cout << "[ mesh     ] " << x << "x" << y << "x" << z << " materials " << materials << ": "
            << result.soup.tets.size() << " tets, " << result.soup.points.size() << " vertices; volume deficit "
            << (boxVolume - stats.signedVolume) / boxVolume << " (|volume| " << stats.absoluteVolume / boxVolume
            << " of the box, " << stats.boundaryPointsOffSurface
            << " boundary vertices off the box surface); inverted " << stats.inverted << ", zero-volume "
            << stats.zeroVolume
            << "; dihedral " << stats.minDihedral << " to " << stats.maxDihedral << " degrees; "
            << stats.interfaceTriangles << " interface triangles; inner-tet warnings "
            << occurrences(run.errors, "Failed to find Inner Tet") << std::endl;
}

TEST(ExperimentRunTest, SmallRunWritesEveryFileAndASoundMesh) {
  RunFolder folder;
  const ProgramRun run = runProgram(folder, 24, 24, 24, 3);
  checkRun(folder, run, 24, 24, 24, 3);
  for (const char* stem : kMeshStems) {
    SCOPED_TRACE(stem);
    const std::vector<std::string> ele = MeshFileReader::readLines((folder.out / stem).string() + ".ele");
    ASSERT_GE(ele.size(), 2u);
    const char* attributes = std::string(stem) == "quarvelmesh" ? " 4 2" : " 4 0";
    EXPECT_TRUE(ele[1].size() > 4 && ele[1].compare(ele[1].size() - 4, 4, attributes) == 0) << ele[1];
  }
}

using VolumeSweep::Case;
using VolumeSweep::kCases;

class ExperimentRunVolumesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExperimentRunVolumesTest, RunsToTheEndWithASoundMesh) {
  const Case& c = GetParam();
  RunFolder folder;
  const ProgramRun run = runProgram(folder, c.x, c.y, c.z, c.materials);
  checkRun(folder, run, c.x, c.y, c.z, c.materials);
}

std::string caseName(const ::testing::TestParamInfo<Case>& caseInfo) { return caseInfo.param.name; }

INSTANTIATE_TEST_SUITE_P(Volumes, ExperimentRunVolumesTest, ::testing::ValuesIn(kCases), caseName);

// Boxes whose files held flat or inverted tets, or a vertex outside the box, as written by the
// experiment before the mends of snapping and warping; each is the smallest box that the
// random-box search (scripts/random-boxes.py) found for its cause, and the volumes of the first
// reports. Every file must now be sound.
const Case kMendedCases[] = {
    {"QuadruplePointOnItsTetsBoundary35x5x4", 35, 5, 4, 10},
    {"QuadruplePointOnAFace17Cubed", 17, 17, 17, 8},
    {"QuadruplePointOnAnEdge57x23x41", 57, 23, 41, 10},
    {"QuadruplePointOnACut12x15x32", 12, 15, 32, 6},
    {"QuadruplePointOnACut10x27x35", 10, 27, 35, 5},
    {"QuadruplePointARoundingErrorOffAFace20x9x9", 20, 9, 9, 10},
    {"TriplePastACornerOutOfTheBox36x11x4", 36, 11, 4, 10},
    {"CutARoundingErrorFromARefusedVertex11x26x16", 11, 26, 16, 10},
    {"TripleLeftOffItsMovedFace24x30x33", 24, 30, 33, 5},
    {"WarpPositiveOnlyBelowTheWrittenPrecision24x61x36", 24, 61, 36, 1},
    {"TripleLeftOffItsMovedFaceInsideTheTetAcross53x27x15", 53, 27, 15, 10},
    {"CutPastAnEndOfItsEdge67x45x17", 67, 45, 17, 8},
    {"CutARoundingErrorAlongItsEdgeFromARefusedVertex25x69x112", 25, 69, 112, 7},
};

INSTANTIATE_TEST_SUITE_P(MendedVolumes, ExperimentRunVolumesTest, ::testing::ValuesIn(kMendedCases), caseName);

// FNV-1a of a file's bytes; for a .info file without its wall-time line.
uint64_t fileHash(const fs::path& name) {
  std::string text = MeshFileReader::readFile(name.string());
  if (name.extension() == ".info") {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("mesh time", 0) != 0) kept += line + "\n";
    }
    text = kept;
  }
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

struct RecordedRun {
  const char* name;
  int x, y, z;
  int materials;
  uint64_t node, ele, ply, info;  // hashes of the quarvelmesh files
};

void PrintTo(const RecordedRun& r, std::ostream* os) { *os << r.name; }

// Hashes of the conforming mesh files that these runs wrote before warps could be refused. In
// none of them does a warp flatten or invert a tet, so refusing such warps must change nothing.
const RecordedRun kRecordedRuns[] = {
    {"Cube16FourBlobs", 16, 16, 16, 4, 0xffb9e3e046a0d796ull, 0x5fd5e2e2ae8a199dull, 0xe1911456545bb713ull,
     0xcbd54b353d9ca07dull},
    {"Box40x12x8SixBlobs", 40, 12, 8, 6, 0xdd65c06490bbc993ull, 0x5a58afeba50e125eull, 0x72c53b02603151b9ull,
     0xa7a44481c04ea69cull},
    {"LongX48", 48, 8, 8, 2, 0x4b7fda59a4c1c4c0ull, 0x2d7058de7ffc092bull, 0xfa4482c77fceb2efull,
     0x85a6b059db9ed4b8ull},
    {"LongZ48", 8, 8, 48, 4, 0xc9e69135df0f3a80ull, 0x2f679bb13a9c1511ull, 0xd832260fb1866d61ull,
     0xc3798b1af947195cull},
    {"Plate48x12x8", 48, 12, 8, 1, 0xf30623be5a371b98ull, 0x168e23995dfe66b1ull, 0x3f3643e4c1c3b703ull,
     0xdfc0b8cde8ad06ddull},
};

class ExperimentRunRecordedTest : public ::testing::TestWithParam<RecordedRun> {};

TEST_P(ExperimentRunRecordedTest, WritesTheRecordedFiles) {
  const RecordedRun& r = GetParam();
  RunFolder folder;
  const ProgramRun run = runProgram(folder, r.x, r.y, r.z, r.materials);
  ASSERT_EQ(run.status, 0) << run.errors.substr(0, 2000);
  const fs::path stem = folder.out / "quarvelmesh";
  EXPECT_EQ(fileHash(stem.string() + ".node"), r.node);
  EXPECT_EQ(fileHash(stem.string() + ".ele"), r.ele);
  EXPECT_EQ(fileHash(stem.string() + ".ply"), r.ply);
  EXPECT_EQ(fileHash(stem.string() + ".info"), r.info);
}

INSTANTIATE_TEST_SUITE_P(Runs, ExperimentRunRecordedTest, ::testing::ValuesIn(kRecordedRuns),
                         [](const ::testing::TestParamInfo<RecordedRun>& runInfo) {
                           return std::string(runInfo.param.name);
                         });

// In process: every stage reports in its fixed order, and each write stage has added exactly its
// own file to the output folder by the time it reports.
TEST(ExperimentRunTest, StagesRunInOrderAndWriteTheirFilesInTurn) {
  RunFolder folder;
  const fs::path previous = fs::current_path();
  fs::current_path(folder.work);
  defaultRandomGenerator().reset();

  ExperimentSettings settings;
  settings.dimensions = Vector3(10, 8, 8);
  settings.materials = 2;
  settings.path = "out";
  std::vector<std::string> stages;
  std::vector<std::set<std::string>> filesSeen;
  const StageHook hook = [&](const std::string& stage) {
    stages.push_back(stage);
    filesSeen.push_back(fileNames(folder.out));
  };
  TetMesh* mesh = runExperimentStages(settings, hook);
  const std::set<std::string> workFiles = fileNames(folder.work);
  fs::current_path(previous);
  // Later tests of this process expect the random sequence from its start.
  defaultRandomGenerator().reset();

  std::vector<std::string> expected = {"volume", "sizing field", "lattice"};
  std::vector<std::set<std::string>> expectedFiles(3);
  std::set<std::string> written;
  const auto addWrites = [&](const std::string& stem) {
    expected.push_back(stem + " .node/.ele");
    written.insert(stem + ".node");
    written.insert(stem + ".ele");
    expectedFiles.push_back(written);
    for (const char* suffix : {".ply", ".info"}) {
      expected.push_back(stem + " " + suffix);
      written.insert(stem + suffix);
      expectedFiles.push_back(written);
    }
  };
  addWrites("particlemesh");
  expected.push_back("improveMesh");
  expectedFiles.push_back(written);
  addWrites("stellarmesh");
  for (const char* phase : {"setBackgroundMesh", "buildAdjacency", "sampleVolume", "computeAlphas",
                            "computeInterfaces", "generalizeTets", "snapAndWarp", "stencilTets"}) {
    expected.push_back(phase);
    expectedFiles.push_back(written);
  }
  addWrites("quarvelmesh");

  EXPECT_EQ(stages, expected);
  EXPECT_EQ(filesSeen, expectedFiles);
  for (const char* nrrd : kNrrdFiles) EXPECT_EQ(workFiles.count(nrrd), 1u) << nrrd;
  ASSERT_NE(mesh, nullptr);
  // The mesher's own wall time goes into the final summary.
  EXPECT_GE(mesh->time, 0.0);
  const std::vector<std::string> info = MeshFileReader::readLines((folder.out / "quarvelmesh.info").string());
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[2], "tet_count = " + std::to_string(mesh->tets.size()));
}

TEST(ExperimentRunDeathTest, NoBackgroundMeshEndsTheRunBeforeTheMesher) {
  // A volume without materials has an empty box, on which no lattice can be built.
  Quarvel::Volume empty(std::vector<Quarvel::AbstractScalarField*>{});
  EXPECT_EXIT(backgroundMeshOrEndRun(&empty),
              ::testing::ExitedWithCode(static_cast<unsigned char>(Quarvel::ExitStatus::NoBackgroundMesh)),
              "No background mesh could be made for the volume box of size \\[0, 0, 0\\]");
}

}  // namespace
